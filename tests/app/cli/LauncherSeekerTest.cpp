// The host seeker: which typed texts name a host, a stored host found once
// it is online (woken off the main thread), an unknown address added and
// found, one polling reference per search, and found or timed out, never
// both.
#include "cli/computerseeker.h"

#include "LauncherTestSupport.h"

#include <QMutex>
#include <QMutexLocker>

#include <gtest/gtest.h>

using namespace clitest;

namespace {

// The log lines of every thread, each with whether the main thread wrote it.
class ThreadLog {
public:
    ThreadLog()
    {
        {
            QMutexLocker locker(&lock());
            current() = this;
        }
        previous_ = qInstallMessageHandler(&ThreadLog::handler);
    }
    ~ThreadLog()
    {
        qInstallMessageHandler(previous_);
        QMutexLocker locker(&lock());
        current() = nullptr;
    }
    // How often the text appeared, and how often on the main thread.
    std::pair<int, int> count(const QString& needle)
    {
        QMutexLocker locker(&lock());
        int all = 0;
        int main = 0;
        for (const auto& line : lines_) {
            if (line.first.contains(needle)) {
                all++;
                main += line.second ? 1 : 0;
            }
        }
        return {all, main};
    }

private:
    static ThreadLog*& current()
    {
        static ThreadLog* log = nullptr;
        return log;
    }
    static QMutex& lock()
    {
        static QMutex mutex;
        return mutex;
    }
    static void handler(QtMsgType, const QMessageLogContext&, const QString& msg)
    {
        const bool onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
        QMutexLocker locker(&lock());
        if (ThreadLog* log = current()) {
            log->lines_.append({msg, onMain});
        }
    }
    QList<QPair<QString, bool>> lines_;
    QtMessageHandler previous_ = nullptr;
};

struct Outcomes {
    QList<NvComputer*> found;
    int timeouts = 0;

    void watch(ComputerSeeker& seeker)
    {
        QObject::connect(&seeker, &ComputerSeeker::computerFound, [this](NvComputer* c) { found.append(c); });
        QObject::connect(&seeker, &ComputerSeeker::errorTimeout, [this]() { timeouts++; });
    }
};

class SeekerTest : public LauncherTest {};

TEST_F(SeekerTest, MatchesNameUuidAndAddressesAsWholeTexts)
{
    makeManager();
    NvComputer record;
    record.hostName = "Living-Room-PC";
    record.uuid = "9F6C1D1E-2B3A-4C5D-8E9F-0A1B2C3D4E5F";
    record.localAddress = NvAddress("192.168.1.20", 47989);
    record.remoteAddress = NvAddress("gaming.example.net", 48000);
    record.ipv6Address = NvAddress("2001:db8::7", 47989);

    struct Case {
        const char* typed;
        bool matches;
    };
    const Case cases[] = {
        {"Living-Room-PC", true},
        {"living-room-pc", true},
        {"LIVING-ROOM-PC", true},
        {"9f6c1d1e-2b3a-4c5d-8e9f-0a1b2c3d4e5f", true},
        {"192.168.1.20", true},
        {"192.168.1.20:47989", true},
        {"GAMING.example.NET:48000", true},
        {"gaming.example.net", true},
        {"2001:db8::7", true},
        {"2001:DB8::7", true},
        {"[2001:db8::7]:47989", true},
        // No partial texts, no other ports, no brackets without the port.
        {"Living", false},
        {"living-room-pc2", false},
        {"9F6C1D1E", false},
        {"192.168.1.2", false},
        {"192.168.1.20:47990", false},
        {"gaming.example.net:47989", false},
        {"[2001:db8::7]", false},
        {"2001:db8::7:47989", false},
        {"", false},
    };
    for (const Case& c : cases) {
        ComputerSeeker seeker(manager.get(), QString::fromUtf8(c.typed), nullptr);
        EXPECT_EQ(seeker.matchComputer(&record), c.matches) << c.typed;
    }
}

TEST_F(SeekerTest, FindsAStoredHostOnceOnlineAndGivesItsPollingBack)
{
    storeHost(false);
    makeManager();
    ThreadLog log;
    // The test's own reference: the seeker's comes on top of it.
    manager->startPolling();
    ASSERT_EQ(log.count("mDNS is disabled by user preference").first, 1);

    Outcomes outcomes;
    ComputerSeeker seeker(manager.get(), "SUNSHINE-HOST", nullptr);
    outcomes.watch(seeker);
    seeker.start(60000);
    ASSERT_TRUE(waitFor([&] { return !outcomes.found.isEmpty(); }, 60000));
    EXPECT_EQ(outcomes.found.size(), 1);
    EXPECT_EQ(outcomes.found[0], stored());
    {
        QReadLocker locker(&stored()->lock);
        EXPECT_EQ(stored()->state, NvComputer::ComputerState::Online);
    }

    // The stored host was known, so it was woken (it has no MAC to wake
    // by) and not added again; the wake ran off the main thread.
    ASSERT_TRUE(waitFor([&] { return log.count("has no MAC address stored").first == 1; }));
    EXPECT_EQ(log.count("has no MAC address stored").second, 0);
    EXPECT_EQ(manager->getComputers().size(), 1);

    // Still one reference from the test: no extra stop from the seeker.
    manager->startPolling();
    EXPECT_EQ(log.count("mDNS is disabled by user preference").first, 1);
    manager->stopPollingAsync();
    manager->stopPollingAsync();
    // None left: the seeker's own was given back.
    manager->startPolling();
    EXPECT_EQ(log.count("mDNS is disabled by user preference").first, 2);
    manager->stopPollingAsync();

    // Later updates change nothing.
    manager->clientSideAttributeUpdated(stored());
    EXPECT_EQ(outcomes.found.size(), 1);
    EXPECT_EQ(outcomes.timeouts, 0);
}

TEST_F(SeekerTest, AddsAnUnknownAddressAndFindsIt)
{
    makeManager();
    ASSERT_TRUE(manager->getComputers().isEmpty());
    Outcomes outcomes;
    ComputerSeeker seeker(manager.get(), QString("127.0.0.1:%1").arg(host.httpPort()), nullptr);
    outcomes.watch(seeker);
    seeker.start(60000);
    ASSERT_TRUE(waitFor([&] { return !outcomes.found.isEmpty(); }, 60000));
    ASSERT_EQ(manager->getComputers().size(), 1);
    EXPECT_EQ(outcomes.found[0], manager->getComputers()[0]);
    EXPECT_EQ(outcomes.timeouts, 0);
}

TEST_F(SeekerTest, AHostOnlineAfterTheTimeLimitIsNotReported)
{
    storeHost(false);
    testhost::HttpReply busy;
    busy.httpStatus = 503;
    busy.body = "busy";
    host.setOverride("serverinfo", busy);
    makeManager();
    manager->startPolling();

    Outcomes outcomes;
    ComputerSeeker seeker(manager.get(), "sunshine-host", nullptr);
    outcomes.watch(seeker);
    seeker.start(500);
    ASSERT_TRUE(waitFor([&] { return outcomes.timeouts == 1; }, 60000));

    // Now the host answers: the update the seeker sees first changes nothing.
    bool online = false;
    QObject::connect(manager.get(), &ComputerManager::computerStateChanged, [&](NvComputer* c) {
        QReadLocker locker(&c->lock);
        online = online || c->state == NvComputer::ComputerState::Online;
    });
    host.clearOverrides();
    ASSERT_TRUE(waitFor([&] { return online; }, 60000));
    EXPECT_TRUE(outcomes.found.isEmpty());
    EXPECT_EQ(outcomes.timeouts, 1);
    manager->stopPollingAsync();
}

// A paired host that presents another certificate ends the search at once
// (waiting would change nothing) with a text that says so, not "Failed to
// connect"; the record keeps its pinned certificate.
TEST_F(SeekerTest, AHostWhoseIdentityChangedEndsTheSearchSayingSo)
{
    storeHost(true);
    host.setServerCredentials(testhost::selfSignedCredentials("Reinstalled host"));
    makeManager();

    Outcomes outcomes;
    ComputerSeeker seeker(manager.get(), "sunshine-host", nullptr);
    outcomes.watch(seeker);
    EXPECT_EQ(seeker.failureText("Failed to connect to sunshine-host"), "Failed to connect to sunshine-host");
    seeker.start(10 * 60 * 1000);
    ASSERT_TRUE(waitFor([&] { return outcomes.timeouts == 1; }, 60000));
    EXPECT_TRUE(outcomes.found.isEmpty());
    EXPECT_EQ(seeker.failureText("Failed to connect to sunshine-host"),
              "sunshine-host presented a different certificate than the one it was paired with: its identity has "
              "changed. If its host software was reinstalled or reset, remove the PC in Quorvalen and pair it "
              "again.");
    QReadLocker locker(&stored()->lock);
    EXPECT_EQ(stored()->serverCert, hosttest::certOf(testhost::selfSignedCredentials("Quorvalen Test Host")));
}

} // namespace
