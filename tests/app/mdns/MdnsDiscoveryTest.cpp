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

#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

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
