// Host discovery: choosing the addresses of a resolved host, resolving in
// windows, and a host that a real avahi-daemon publishes appearing in the
// host list through the add job, without an address being typed.
#include "backend/computermanager.h"
#include "backend/mdnspendingcomputer.h"
#include "backend/qmdnsengine/server.h"
#include "settings/path.h"
#include "settings/streamingpreferences.h"

#include "AvahiPeer.h"
#include "ControlHost.h"
#include "HostTestSupport.h"
#include "MdnsNamespace.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

using namespace hosttest;

namespace {

QList<QHostAddress> addressList(const QStringList& texts)
{
    QList<QHostAddress> out;
    for (const QString& text : texts) {
        out.append(QHostAddress(text));
    }
    return out;
}

class MdnsDiscoveryTest : public ManagerTestBase {};

} // namespace

TEST_F(MdnsDiscoveryTest, PicksTheBestGlobalIpv6Address)
{
    struct Case {
        QStringList addresses;
        const char* best; // empty: none
        QStringList logged;
    };
    const Case cases[] = {
        {{"192.168.1.10", "fe80::1"}, "", {}},
        // 2001:db8:: lies outside 2001::/32, whose second group is 0.
        {{"fd00::5", "2001:db8::1"}, "2001:db8::1", {"Ignoring ULA:"}},
        {{"2001:0:1::1", "2002:c000:204::1"}, "", {"Ignoring Teredo address:", "Ignoring 6to4 address:"}},
        {{"fec0::1", "10.0.0.1", "2a00::1", "2a00::2"}, "2a00::1", {"Ignoring site-local address:"}},
    };
    ComputerManager manager(prefs.get());
    for (const Case& c : cases) {
        LogCapture log;
        QList<QHostAddress> addresses = addressList(c.addresses);
        const QHostAddress best = manager.getBestGlobalAddressV6(addresses);
        EXPECT_EQ(best, QHostAddress(QString::fromLatin1(c.best))) << c.addresses.join(' ').toStdString();
        EXPECT_EQ(best.isNull(), *c.best == '\0');
        for (const QString& line : c.logged) {
            EXPECT_EQ(log.count(line), 1) << line.toStdString();
        }
    }
}

TEST_F(MdnsDiscoveryTest, StaysIdleWithoutAServer)
{
    QMdnsEngine::Service service;
    service.setHostname("gone.local.");
    service.setPort(47989);
    QSharedPointer<QMdnsEngine::Server> none;
    LogCapture log;
    MdnsPendingComputer pending(none, service);
    bool reported = false;
    QObject::connect(&pending, &MdnsPendingComputer::resolvedHost, [&] { reported = true; });
    // A first resolve window would end 2 s after the start, or up to 5 per
    // cent later as a coarse timer: a precise timer started after it and set
    // a little beyond fires after it.
    QTimer windowOver;
    windowOver.setTimerType(Qt::PreciseTimer);
    windowOver.setSingleShot(true);
    bool over = false;
    QObject::connect(&windowOver, &QTimer::timeout, [&] { over = true; });
    windowOver.start(2150);
    ASSERT_TRUE(waitFor([&] { return over || reported; }, 30000));
    EXPECT_FALSE(reported);
    EXPECT_EQ(log.count("timed out"), 0) << "a resolve window ran";
    EXPECT_EQ(pending.hostname, "gone.local.");
    EXPECT_EQ(pending.port, 47989);
}

class MdnsAvahiDiscoveryTest : public MdnsDiscoveryTest {
protected:
    void SetUp() override
    {
        MdnsDiscoveryTest::SetUp();
#if defined(__SANITIZE_THREAD__)
        // Once Qt has started avahi here, ThreadSanitizer takes this process
        // for a forked child and stops it at the next thread it starts (the
        // polling and the jobs start many).
        GTEST_SKIP() << "starts a daemon through Qt: not under ThreadSanitizer";
#endif
        if (!mdnstest::AvahiPeer::installed()) {
            GTEST_SKIP() << "avahi-daemon or unshare is not installed";
        }
        if (!mdnstest::enterPrivateNetwork()) {
            GTEST_SKIP() << "no network namespace allowed here";
        }
        // In the namespace: the host listens on its loopback, and avahi
        // publishes the host's HTTP port.
        ASSERT_TRUE(host.start());
        const QString failure = avahi.start(host.httpPort());
        if (!failure.isEmpty()) {
            GTEST_SKIP() << failure.toStdString();
        }
    }

    testhost::ControlHost host;
    mdnstest::AvahiPeer avahi;
};

TEST_F(MdnsAvahiDiscoveryTest, PendingComputerResolvesThePublishedName)
{
    auto server = QSharedPointer<QMdnsEngine::Server>::create();
    QMdnsEngine::Service service;
    service.setHostname("qvtest.local.");
    service.setPort(host.httpPort());
    MdnsPendingComputer pending(server, service);
    QList<QHostAddress> resolved;
    QObject::connect(&pending, &MdnsPendingComputer::resolvedHost,
                     [&](MdnsPendingComputer* computer, QList<QHostAddress>& addresses) {
                         EXPECT_EQ(computer, &pending);
                         resolved = addresses;
                     });
    // avahi may still be probing its name at first: later windows retry.
    ASSERT_TRUE(waitFor([&] { return !resolved.isEmpty(); }, 20000));
    EXPECT_TRUE(resolved.contains(QHostAddress::LocalHost));
}

TEST_F(MdnsAvahiDiscoveryTest, PublishedHostIsAddedWhilePolling)
{
    prefs->enableMdns = true;
    LogCapture log;
    {
        ComputerManager manager(prefs.get());
        manager.startPolling();
        auto found = [&] {
            for (NvComputer* computer : manager.getComputers()) {
                if (computer->uuid == kSunshineUuid) {
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(waitFor(found, 25000)) << log.lines().join('\n').toStdString();
        EXPECT_EQ(log.count("Discovered mDNS host: \"qvtest.local.\""), 1) << log.lines().join('\n').toStdString();
        EXPECT_EQ(log.count("mDNS is disabled"), 0);
        manager.stopPollingAsync();
        QThreadPool::globalInstance()->waitForDone();
    }
}

namespace {

// floodpeer.py in the test's namespace: announces as many hosts as it is
// told to, resolvable to an address or never.
class FloodPeer {
public:
    ~FloodPeer()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }

    static bool installed()
    {
        return QProcess::execute("/usr/bin/python3", {"-c", "import dns.message"}) == 0;
    }

    // ADDRESS ("-": never resolves), then PREFIX COUNT PORT triples.
    bool start(const QStringList& args)
    {
        const QString script =
            QString::fromLocal8Bit(qgetenv("QV_SOURCE_DIR")) + "/tests/app/mdns/floodpeer.py";
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start("/usr/bin/python3", QStringList{script} + args);
        QElapsedTimer timer;
        timer.start();
        while (!output_.contains("READY\n")) {
            if (timer.elapsed() > 30000 || process_.state() == QProcess::NotRunning) {
                return false;
            }
            process_.waitForReadyRead(100);
            output_ += process_.readAllStandardOutput();
        }
        return true;
    }

private:
    QProcess process_;
    QByteArray output_;
};

// What discovery had in hand at its busiest.
struct Peak {
    int resolving = 0;
    int waiting = 0;
    int adding = 0;

    void sample(const ComputerManager& manager)
    {
        const ComputerManager::MdnsLoad load = manager.mdnsLoad();
        resolving = std::max(resolving, load.resolving);
        waiting = std::max(waiting, load.waiting);
        adding = std::max(adding, load.adding);
    }
};

bool idle(const ComputerManager& manager)
{
    const ComputerManager::MdnsLoad load = manager.mdnsLoad();
    return load.resolving == 0 && load.waiting == 0 && load.adding == 0;
}

QStringList uuidsOf(ComputerManager& manager)
{
    QStringList uuids;
    for (NvComputer* computer : manager.getComputers()) {
        uuids.append(computer->uuid);
    }
    uuids.sort();
    return uuids;
}

class MdnsFloodTest : public MdnsDiscoveryTest {
protected:
    void SetUp() override
    {
        MdnsDiscoveryTest::SetUp();
#if defined(__SANITIZE_THREAD__)
        // As with avahi: a process Qt starts makes ThreadSanitizer stop this
        // one at its next thread.
        GTEST_SKIP() << "starts a peer through Qt: not under ThreadSanitizer";
#endif
        if (!FloodPeer::installed()) {
            GTEST_SKIP() << "python3 with dnspython is not installed";
        }
        if (!mdnstest::enterPrivateNetwork()) {
            GTEST_SKIP() << "no network namespace allowed here";
        }
        prefs->enableMdns = true;
        // Each test counts the hosts it finds.
        QSettings settings;
        settings.remove("hosts");
        settings.remove("hostsbackup");
    }

    // Runs the event loop while discovery works, noting its peak, until
    // done holds (false at the limit).
    bool runUntil(ComputerManager& manager, const std::function<bool()>& done, int limitMs = 120000)
    {
        return waitFor(
            [&] {
                peak.sample(manager);
                return done();
            },
            limitMs);
    }

    Peak peak;
};

} // namespace

// A real user's few hosts: each is resolved and added at once, none waits
// behind another.
TEST_F(MdnsFloodTest, AFewHostsAreAllAddedWithoutWaiting)
{
    const testhost::HostGeneration generations[] = {testhost::HostGeneration::Gfe, testhost::HostGeneration::Sunshine,
                                                    testhost::HostGeneration::GfeLegacy};
    std::vector<std::unique_ptr<testhost::ControlHost>> hosts;
    QStringList args{"127.0.0.1"};
    int n = 0;
    for (testhost::HostGeneration generation : generations) {
        hosts.push_back(std::make_unique<testhost::ControlHost>());
        hosts.back()->setGeneration(generation);
        ASSERT_TRUE(hosts.back()->start());
        args << QString("pc%1").arg(n++) << "1" << QString::number(hosts.back()->httpPort());
    }
    FloodPeer peer;
    ASSERT_TRUE(peer.start(args));

    LogCapture log;
    ComputerManager manager(prefs.get());
    manager.startPolling();
    const QStringList expected = {"00112233445566778899AABBCCDDEEFF", "0A1B2C3D4E5F60718293A4B5C6D7E8F9",
                                  QString::fromLatin1(kSunshineUuid)};
    EXPECT_TRUE(runUntil(manager, [&] { return uuidsOf(manager) == expected && idle(manager); }))
        << uuidsOf(manager).join(' ').toStdString() << "\n" << log.lines().join('\n').toStdString();
    EXPECT_EQ(peak.waiting, 0);
    EXPECT_EQ(log.count("Ignoring mDNS hosts"), 0);
    manager.stopPollingAsync();
    finishPoolTasks();
}

// Hundreds of names that resolve, each to a "host" with a new unique id:
// discovery holds a bounded number at any time, and the list grows by at
// most kMaxDiscoveredHosts, in memory and in the settings file.
TEST_F(MdnsFloodTest, ResolvableFloodAddsABoundedNumberOfHosts)
{
    testhost::ControlHost host;
    std::atomic<int> served{0};
    host.setCommandHandler("serverinfo", [&](const testhost::HttpRequest&) {
        std::string xml = testhost::ControlHost::serverInfoFor(testhost::HostGeneration::Sunshine, "", false, 0,
                                                               host.httpsPort());
        const std::string uuid = kSunshineUuid;
        xml.replace(xml.find(uuid), uuid.size(), "FLOOD-" + std::to_string(served++));
        testhost::HttpReply reply;
        reply.body = xml;
        return reply;
    });
    ASSERT_TRUE(host.start());
    FloodPeer peer;
    ASSERT_TRUE(peer.start({"127.0.0.1", "flood", "300", QString::number(host.httpPort())}));

    LogCapture log;
    {
        ComputerManager manager(prefs.get());
        manager.startPolling();
        // Every name that was taken in has been resolved and handed to an
        // add job, and every add job has ended.
        EXPECT_TRUE(runUntil(manager, [&] {
            return manager.getComputers().size() >= ComputerManager::kMaxDiscoveredHosts && idle(manager);
        })) << log.lines().join('\n').toStdString();
        EXPECT_EQ(manager.getComputers().size(), ComputerManager::kMaxDiscoveredHosts);
        EXPECT_LE(peak.resolving, ComputerManager::kMaxMdnsResolutions);
        EXPECT_LE(peak.waiting, ComputerManager::kMaxMdnsWaiting);
        EXPECT_LE(peak.adding, ComputerManager::kMaxMdnsAdds);
        EXPECT_LE(log.count("Discovered mDNS host:"), ComputerManager::kMaxMdnsResolutions +
                                                          ComputerManager::kMaxMdnsWaiting);
        EXPECT_GE(log.count("Ignoring mDNS hosts"), 1);
        manager.stopPollingAsync();
        EXPECT_TRUE(manager.saveHostsNow().isEmpty());
        finishPoolTasks();
    }
    QSettings settings;
    EXPECT_EQ(settings.beginReadArray("hosts"), ComputerManager::kMaxDiscoveredHosts);
    settings.endArray();
}

// Names that never resolve are given up on and make room, so a host
// announced behind them is still found; nothing stays behind.
TEST_F(MdnsFloodTest, NamesThatNeverResolveExpireAndARealHostBehindThemIsAdded)
{
    const auto window = MdnsPendingComputer::setResolveWindow(std::chrono::milliseconds(50));
    auto restore = qScopeGuard([window] { MdnsPendingComputer::setResolveWindow(window); });

    testhost::ControlHost host;
    ASSERT_TRUE(host.start());
    FloodPeer ghosts;
    ASSERT_TRUE(ghosts.start({"-", "ghost", "60", QString::number(host.httpPort())}));

    LogCapture log;
    ComputerManager manager(prefs.get());
    manager.startPolling();
    // The ghosts fill the resolutions and wait behind them.
    ASSERT_TRUE(runUntil(manager, [&] { return manager.mdnsLoad().waiting > 0; }))
        << log.lines().join('\n').toStdString();
    FloodPeer real;
    ASSERT_TRUE(real.start({"127.0.0.1", "real", "1", QString::number(host.httpPort())}));

    EXPECT_TRUE(runUntil(manager, [&] {
        return uuidsOf(manager) == QStringList{QString::fromLatin1(kSunshineUuid)} && idle(manager);
    })) << log.lines().join('\n').toStdString();
    EXPECT_EQ(peak.resolving, ComputerManager::kMaxMdnsResolutions);
    EXPECT_LE(peak.waiting, ComputerManager::kMaxMdnsWaiting);
    EXPECT_EQ(log.count("Discovered mDNS host:"), 61);
    EXPECT_EQ(log.count("Giving up on resolving"), 60);
    manager.stopPollingAsync();
    finishPoolTasks();
}
