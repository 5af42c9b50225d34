// The stream launcher against the loopback host: which application a typed
// name finds, when the running application must be quit first (asked once
// per update, not again while an accepted quit runs, bounded), and the
// session it hands over.
#include "cli/startstream.h"

#include "streaming/session.h"

#include "LauncherTestSupport.h"

#include <gtest/gtest.h>

using namespace clitest;

namespace {

// Drives a stream launcher against a loopback host that lists four applications, and checks how
// each launch ends. The host's running game and pairing are set first, then the manager is built
// over the stored record, and then the launcher is started with a recorder already attached to its
// signals. That recorder counts the search stages and keeps quit questions, failure texts and the
// session. From there a test waits for an end or a quit question, and may push further record
// updates or accept the quit. The recorder's connections hold its address, so it must stay in
// place while the launcher can emit.
struct StreamOutcomes {
    int searchingComputer = 0;
    int searchingApp = 0;
    QStringList quitRequired;
    QStringList failed;
    QString sessionApp;
    Session* session = nullptr;

    void watch(CliStartStream::Launcher& launcher)
    {
        QObject::connect(&launcher, &CliStartStream::Launcher::searchingComputer, [this]() { searchingComputer++; });
        QObject::connect(&launcher, &CliStartStream::Launcher::searchingApp, [this]() { searchingApp++; });
        QObject::connect(&launcher, &CliStartStream::Launcher::appQuitRequired,
                         [this](QString name) { quitRequired.append(name); });
        QObject::connect(&launcher, &CliStartStream::Launcher::failed, [this](QString text) { failed.append(text); });
        QObject::connect(&launcher, &CliStartStream::Launcher::sessionCreated, [this](QString name, Session* s) {
            sessionApp = name;
            session = s;
        });
    }

    // A quit question is not an end: the launch is still open then, so tests that expect one wait
    // on quitRequired instead.
    bool ended() const { return session != nullptr || !failed.isEmpty(); }

    // The session handed over has no other owner here. Each test declares its recorder after the
    // launcher, so the session is deleted before the launcher and before TearDown resets the
    // manager.
    ~StreamOutcomes() { delete session; }
};

class StreamLauncherTest : public LauncherTest {
protected:
    void SetUp() override
    {
        LauncherTest::SetUp();
        // Two names differ only in case, and DESKTOP (2) stands ahead of Desktop (3), so a typed
        // "desktop" shows which of them wins.
        host.setApps({{5, "Steam"}, {2, "DESKTOP"}, {3, "Desktop"}, {9, "Racing"}});
    }

    void start(CliStartStream::Launcher& launcher, StreamOutcomes& outcomes)
    {
        // Connected before execute, because the computer search is announced during that call:
        // RunningCases expects a count of 1 right after start, without waiting.
        outcomes.watch(launcher);
        launcher.execute(manager.get());
    }
};

struct RunningCase {
    const char* name;
    const char* typed;
    // The id of the game the host reports as running; 0 means none.
    int running;
    const char* quitAsked; // null: no question, the session is made at once
    const char* sessionApp;
};

class RunningCases : public StreamLauncherTest, public ::testing::WithParamInterface<RunningCase> {};

TEST_P(RunningCases, FindsTheAppAndAsksToQuitAnotherOne)
{
    const RunningCase& c = GetParam();
    host.setRunningGame(c.running);
    storeHost(true);
    makeManager();
    CliStartStream::Launcher launcher("sunshine-host", QString::fromUtf8(c.typed), prefs.get());
    StreamOutcomes outcomes;
    start(launcher, outcomes);
    EXPECT_EQ(outcomes.searchingComputer, 1);

    // Waiting for either result lets a wrong one fail the checks below at once instead of using up
    // the 60 seconds.
    ASSERT_TRUE(waitFor([&] { return outcomes.ended() || !outcomes.quitRequired.isEmpty(); }, 60000));
    EXPECT_EQ(outcomes.searchingApp, 1);
    EXPECT_TRUE(outcomes.failed.isEmpty()) << outcomes.failed.join("; ").toStdString();
    if (c.quitAsked == nullptr) {
        EXPECT_TRUE(outcomes.quitRequired.isEmpty());
        ASSERT_NE(outcomes.session, nullptr);
        EXPECT_EQ(outcomes.sessionApp, QString::fromUtf8(c.sessionApp));
        return;
    }
    EXPECT_EQ(outcomes.quitRequired, QStringList{QString::fromUtf8(c.quitAsked)});
    EXPECT_EQ(outcomes.session, nullptr);
    // Every later update while it still runs asks again.
    manager->clientSideAttributeUpdated(stored());
    // Checked without a wait, so the second question has to be raised within the update call
    // itself.
    EXPECT_EQ(outcomes.quitRequired.size(), 2);
    EXPECT_EQ(outcomes.session, nullptr);
}

// With 5 running and Racing (9) wanted, the question names Steam. Id 4242 is not in the host's
// list, so there is no name to show and the question says <UNKNOWN>. The first field becomes part
// of the test's name, so it must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Apps, RunningCases,
    ::testing::Values(RunningCase{"NothingRunsOtherCapitals", "sTEAM", 0, nullptr, "Steam"},
                      RunningCase{"FirstOfTwoCaseVariants", "desktop", 0, nullptr, "DESKTOP"},
                      RunningCase{"WantedAppRunsAlready", "Racing", 9, nullptr, "Racing"},
                      RunningCase{"AnotherAppRuns", "Racing", 5, "Steam", nullptr},
                      RunningCase{"AnUnlistedAppRuns", "Racing", 4242, "<UNKNOWN>", nullptr}),
    [](const ::testing::TestParamInfo<RunningCase>& info) { return std::string(info.param.name); });

TEST_F(StreamLauncherTest, AfterTheQuitTheSessionComesWithTheNextUpdate)
{
    host.setRunningGame(5);
    storeHost(true);
    makeManager();
    CliStartStream::Launcher launcher("sunshine-host", "racing", prefs.get());
    StreamOutcomes outcomes;
    start(launcher, outcomes);
    ASSERT_TRUE(waitFor([&] { return !outcomes.quitRequired.isEmpty(); }, 60000));

    // Capturing starts only now, after the launcher's polling began, so the mDNS line from that
    // start is not in the count below.
    hosttest::LogCapture log;
    launcher.quitRunningApp();
    ASSERT_TRUE(waitFor([&] { return outcomes.ended(); }, 60000));
    EXPECT_TRUE(outcomes.failed.isEmpty()) << outcomes.failed.join("; ").toStdString();
    ASSERT_NE(outcomes.session, nullptr);
    EXPECT_EQ(outcomes.sessionApp, "Racing");
    EXPECT_EQ(outcomes.quitRequired.size(), 1);
    // Only the launcher's own polling saw the host free; with the session
    // made it gave its reference back.
    manager->startPolling();
    // The line is logged only when polling starts with no reference held. A reference still kept
    // by the launcher would make this 0.
    EXPECT_EQ(log.count("mDNS is disabled by user preference"), 1);
    manager->stopPollingAsync();
    bool cancelled = false;
    // The request list shows that the quit really reached the host, and that the session was not
    // simply made over the running game.
    for (const auto& request : host.requests()) {
        cancelled = cancelled || request.path == "/cancel";
    }
    EXPECT_TRUE(cancelled);
}

TEST_F(StreamLauncherTest, AnAcceptedQuitIsNotAskedAgainAndIsBounded)
{
    host.setRunningGame(5);
    storeHost(true);
    makeManager();
    CliStartStream::Launcher launcher("sunshine-host", "Racing", prefs.get());
    StreamOutcomes outcomes;
    start(launcher, outcomes);
    ASSERT_TRUE(waitFor([&] { return !outcomes.quitRequired.isEmpty(); }, 60000));
    manager->clientSideAttributeUpdated(stored());
    // One question came from polling and one from the update just sent; 2 is the baseline for the
    // checks after the quit.
    ASSERT_EQ(outcomes.quitRequired.size(), 2);

    // The record showed nothing running when the quit was asked for, and
    // the host runs the game on: no poll ever confirms the quit.
    setCurrentGame(0);
    launcher.quitRunningApp();
    // Pool tasks must finish while the record still reads 0; otherwise one of them could see the 5
    // set next.
    QThreadPool::globalInstance()->waitForDone();
    setCurrentGame(5);
    manager->clientSideAttributeUpdated(stored());
    // Before the quit was accepted, this same update raised the count from 1 to 2; now it must not
    // make it 3.
    EXPECT_EQ(outcomes.quitRequired.size(), 2);

    // Longer than the other waits, since it has to outlast the launcher's own limit on the quit.
    ASSERT_TRUE(waitFor([&] { return outcomes.ended(); }, 90000));
    EXPECT_EQ(outcomes.failed, QStringList{"Quitting app failed, reason: timed out"});
    EXPECT_EQ(outcomes.quitRequired.size(), 2);
    EXPECT_EQ(outcomes.session, nullptr);
}

TEST_F(StreamLauncherTest, AQuitFailureEndsTheLaunch)
{
    host.setRunningGame(5);
    // With cancels ignored the quit comes back with an error, so the launch ends by that reply and
    // not by the time limit of the case above.
    host.setCancelIgnored(true);
    storeHost(true);
    makeManager();
    CliStartStream::Launcher launcher("sunshine-host", "Racing", prefs.get());
    StreamOutcomes outcomes;
    start(launcher, outcomes);
    ASSERT_TRUE(waitFor([&] { return !outcomes.quitRequired.isEmpty(); }, 60000));
    launcher.quitRunningApp();
    ASSERT_TRUE(waitFor([&] { return outcomes.ended(); }, 60000));
    ASSERT_EQ(outcomes.failed.size(), 1);
    EXPECT_TRUE(outcomes.failed[0].startsWith("Quitting app failed, reason: The running game wasn't started by this PC."))
        << outcomes.failed[0].toStdString();
    // Failed for good: further updates and outcomes change nothing.
    manager->clientSideAttributeUpdated(stored());
    // An empty QVariant carries no error text, unlike the outcome that ended this launch. It must
    // neither add a second failure nor reopen the question.
    emit manager->quitAppCompleted(QVariant());
    EXPECT_EQ(outcomes.quitRequired.size(), 1);
    EXPECT_EQ(outcomes.failed.size(), 1);
}

TEST_F(StreamLauncherTest, NotPairedOrAppMissingFails)
{
    storeHost(false);
    makeManager();
    {
        CliStartStream::Launcher launcher("sunshine-host", "Racing", prefs.get());
        StreamOutcomes outcomes;
        start(launcher, outcomes);
        ASSERT_TRUE(waitFor([&] { return outcomes.ended(); }, 60000));
        EXPECT_EQ(outcomes.failed, QStringList{"Computer sunshine-host has not been paired. Please open Quorvalen to "
                                               "pair before streaming."});
        // Pairing is checked before the application search is announced, so that stage is never
        // reached.
        EXPECT_EQ(outcomes.searchingApp, 0);
    }
    // The launcher using this manager went out of scope with the block above. The record is stored
    // again as paired, and only a manager built afterwards loads it.
    manager.reset();

    // Paired, and the host lists no such application.
    storeHost(true);
    makeManager();
    CliStartStream::Launcher launcher("sunshine-host", "Pinball", prefs.get());
    StreamOutcomes outcomes;
    start(launcher, outcomes);
    ASSERT_TRUE(waitFor([&] { return outcomes.ended(); }, 60000));
    EXPECT_EQ(outcomes.failed, QStringList{"Failed to find application Pinball"});
    // Unlike the unpaired case, the search did begin, so the failure comes from the application
    // list.
    EXPECT_EQ(outcomes.searchingApp, 1);
    EXPECT_TRUE(outcomes.quitRequired.isEmpty());
}

} // namespace
