// The pair and quit launchers against the loopback host: the PIN given or
// made is the one paired with, an already paired host, a host never found,
// a pairing that waits for the PIN ended at once when the program quits,
// and a quit that ends the program with 0 or fails with a bounded wait.
#include "cli/pair.h"
#include "cli/quitstream.h"

#include "LauncherTestSupport.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace clitest;

namespace {

struct PairOutcomes {
    int searching = 0;
    QList<QPair<QString, QString>> pairing;
    QStringList failed;
    int success = 0;

    void watch(CliPair::Launcher& launcher)
    {
        QObject::connect(&launcher, &CliPair::Launcher::searchingComputer, [this]() { searching++; });
        QObject::connect(&launcher, &CliPair::Launcher::pairing,
                         [this](QString pc, QString pin) { pairing.append({pc, pin}); });
        QObject::connect(&launcher, &CliPair::Launcher::failed, [this](QString text) { failed.append(text); });
        QObject::connect(&launcher, &CliPair::Launcher::success, [this]() { success++; });
    }
};

struct QuitOutcomes {
    int searching = 0;
    int quitting = 0;
    QStringList failed;

    void watch(CliQuitStream::Launcher& launcher)
    {
        QObject::connect(&launcher, &CliQuitStream::Launcher::searchingComputer, [this]() { searching++; });
        QObject::connect(&launcher, &CliQuitStream::Launcher::quittingApp, [this]() { quitting++; });
        QObject::connect(&launcher, &CliQuitStream::Launcher::failed, [this](QString text) { failed.append(text); });
    }
};

bool hostSaw(const testhost::ControlHost& host, const std::string& command)
{
    for (const auto& request : host.requests()) {
        if (request.path == "/" + command) {
            return true;
        }
    }
    return false;
}

class PairLauncherTest : public LauncherTest {
protected:
    // A host that holds stage 1 until a PIN is typed on it, like a real one.
    void holdPairing()
    {
        pairingHost = std::make_unique<testhost::PairingHost>(host);
        pairingHost->setHoldForPin(true);
        pairingHost->setReporter([this](const std::string& line) {
            if (line == "PAIRING waiting for pin") {
                waitingForPin = true;
            }
        });
    }

    std::atomic<bool> waitingForPin{false};
};

class PairPinCases : public PairLauncherTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PairPinCases, PairsWithThePinItShows)
{
    const QString given = QString::fromUtf8(GetParam());
    holdPairing();
    storeHost(false);
    makeManager();

    CliPair::Launcher launcher("sunshine-host", given);
    PairOutcomes outcomes;
    outcomes.watch(launcher);
    // The user types the PIN the page shows on the host.
    QObject::connect(&launcher, &CliPair::Launcher::pairing,
                     [this](QString, QString pin) { pairingHost->enterPin(pin.toStdString()); });
    EXPECT_FALSE(launcher.isExecuted());
    launcher.execute(manager.get());
    EXPECT_TRUE(launcher.isExecuted());
    EXPECT_EQ(outcomes.searching, 1);

    ASSERT_TRUE(waitFor([&] { return outcomes.success + outcomes.failed.size() > 0; }, 90000));
    EXPECT_TRUE(outcomes.failed.isEmpty()) << outcomes.failed.join("; ").toStdString();
    EXPECT_EQ(outcomes.success, 1);
    ASSERT_EQ(outcomes.pairing.size(), 1);
    EXPECT_EQ(outcomes.pairing[0].first, "sunshine-host");
    if (given.isEmpty()) {
        EXPECT_TRUE(QRegularExpression("^[0-9]{4}$").match(outcomes.pairing[0].second).hasMatch())
            << outcomes.pairing[0].second.toStdString();
    }
    else {
        EXPECT_EQ(outcomes.pairing[0].second, given);
    }
    // The host checked the client's proof made from that PIN.
    EXPECT_TRUE(pairingHost->clientProofVerified());
}

INSTANTIATE_TEST_SUITE_P(Pins, PairPinCases, ::testing::Values("4826", "0042", ""),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] ? "Given" : "Generated") + std::to_string(info.index);
                         });

TEST_F(PairLauncherTest, AlreadyPairedHostFailsAndLateEventsAreIgnored)
{
    storeHost(true);
    makeManager();
    CliPair::Launcher launcher("sunshine-host", "1234");
    PairOutcomes outcomes;
    outcomes.watch(launcher);
    launcher.execute(manager.get());
    ASSERT_TRUE(waitFor([&] { return !outcomes.failed.isEmpty(); }, 60000));
    EXPECT_EQ(outcomes.failed, QStringList{"sunshine-host is already paired"});
    EXPECT_TRUE(outcomes.pairing.isEmpty());
    EXPECT_FALSE(hostSaw(host, "pair"));

    // A completion and a second start after the failure change nothing.
    emit manager->pairingCompleted(stored(), QString());
    launcher.execute(manager.get());
    EXPECT_EQ(outcomes.success, 0);
    EXPECT_EQ(outcomes.failed.size(), 1);
    EXPECT_EQ(outcomes.searching, 1);
}

TEST_F(PairLauncherTest, HostNeverFoundNamesTheTypedText)
{
    // Pair and quit wait side by side: the one limit covers both.
    makeManager();
    const QString typed = QString("127.0.0.1:%1").arg(hosttest::closedPort());
    CliPair::Launcher pair(typed, "1234");
    CliQuitStream::Launcher quit(typed);
    PairOutcomes pairOutcomes;
    pairOutcomes.watch(pair);
    QuitOutcomes quitOutcomes;
    quitOutcomes.watch(quit);
    pair.execute(manager.get());
    quit.execute(manager.get());
    ASSERT_TRUE(waitFor([&] { return !pairOutcomes.failed.isEmpty() && !quitOutcomes.failed.isEmpty(); }, 60000));
    EXPECT_EQ(pairOutcomes.failed, QStringList{"Failed to connect to " + typed});
    EXPECT_EQ(quitOutcomes.failed, QStringList{"Failed to connect to " + typed});
    EXPECT_EQ(quitOutcomes.quitting, 0);
}

class PairingQuitCases : public PairLauncherTest, public ::testing::WithParamInterface<bool> {};

// The user presses Escape while the host waits for the PIN: the program's
// event loop ends and the host manager goes. The pairing job must end with
// them rather than wait minutes for a PIN nobody will type.
TEST_P(PairingQuitCases, PairingWaitingForThePinEndsAtOnce)
{
    const bool applicationQuits = GetParam();
    holdPairing();
    storeHost(false);
    makeManager();
    CliPair::Launcher launcher("sunshine-host", "4826");
    PairOutcomes outcomes;
    outcomes.watch(launcher);
    launcher.execute(manager.get());
    ASSERT_TRUE(waitFor([&] { return waitingForPin.load(); }, 60000));

    if (applicationQuits) {
        EXPECT_EQ(runApplication([]() { QCoreApplication::exit(0); }), 0);
    }
    else {
        manager.reset();
    }
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(20000)) << "the pairing job still waits for the PIN";
    EXPECT_EQ(outcomes.success, 0);
}

INSTANTIATE_TEST_SUITE_P(Quits, PairingQuitCases, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ApplicationQuits" : "ManagerGoes");
                         });

class QuitLauncherTest : public LauncherTest {
protected:
    void SetUp() override
    {
        LauncherTest::SetUp();
        host.setApps({{7, "Steam"}, {8, "Desktop"}});
    }
};

TEST_F(QuitLauncherTest, QuittingTheRunningAppEndsTheProgramWithZero)
{
    host.setRunningGame(7);
    storeHost(true);
    makeManager();
    CliQuitStream::Launcher launcher("sunshine-host");
    QuitOutcomes outcomes;
    outcomes.watch(launcher);
    hosttest::LogCapture log;
    EXPECT_EQ(runApplication([&]() { launcher.execute(manager.get()); }), 0);
    EXPECT_EQ(outcomes.searching, 1);
    // The launcher kept polling on until the quit was confirmed and then
    // gave its reference back: the next start is the first one again.
    EXPECT_EQ(log.count("mDNS is disabled by user preference"), 1);
    manager->startPolling();
    EXPECT_EQ(log.count("mDNS is disabled by user preference"), 2);
    manager->stopPollingAsync();
    EXPECT_EQ(outcomes.quitting, 1);
    EXPECT_TRUE(outcomes.failed.isEmpty());
    EXPECT_TRUE(hostSaw(host, "cancel"));
}

enum class QuitFault { NotPaired, CancelIgnored, NeverConfirmed };

struct QuitFailureCase {
    const char* name;
    QuitFault fault;
    const char* text;
};

class QuitFailureCases : public QuitLauncherTest, public ::testing::WithParamInterface<QuitFailureCase> {};

TEST_P(QuitFailureCases, FailureIsReportedOnce)
{
    const QuitFailureCase& c = GetParam();
    host.setRunningGame(7);
    host.setCancelIgnored(c.fault == QuitFault::CancelIgnored);
    storeHost(c.fault != QuitFault::NotPaired);
    makeManager();
    CliQuitStream::Launcher launcher("sunshine-host");
    QuitOutcomes outcomes;
    outcomes.watch(launcher);
    if (c.fault == QuitFault::NeverConfirmed) {
        // The host accepts the quit and shows no game to the check that
        // follows it, then runs the game again: no poll ever confirms the
        // quit. (Polls come 3 s apart; the check follows the request at once.)
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        auto checked = std::make_shared<std::atomic<bool>>(false);
        host.setCommandHandler("cancel", [cancelled](const testhost::HttpRequest&) {
            cancelled->store(true);
            testhost::HttpReply reply;
            reply.body = "<root status_code=\"200\"><cancel>1</cancel></root>";
            return reply;
        });
        host.setCommandHandler("serverinfo", [this, cancelled, checked](const testhost::HttpRequest& request) {
            const bool quitCheck = cancelled->load() && !checked->exchange(true);
            testhost::HttpReply reply;
            reply.body = testhost::ControlHost::serverInfoFor(testhost::HostGeneration::Sunshine, "",
                                                              request.https && request.clientVerified,
                                                              quitCheck ? 0 : 7, host.httpsPort());
            return reply;
        });
    }
    launcher.execute(manager.get());
    ASSERT_TRUE(waitFor([&] { return !outcomes.failed.isEmpty(); }, 90000));
    ASSERT_EQ(outcomes.failed.size(), 1);
    EXPECT_TRUE(outcomes.failed[0].startsWith(QString::fromUtf8(c.text))) << outcomes.failed[0].toStdString();
    EXPECT_EQ(outcomes.quitting, c.fault == QuitFault::NotPaired ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, QuitFailureCases,
    ::testing::Values(
        QuitFailureCase{"NotPaired", QuitFault::NotPaired,
                        "Computer sunshine-host has not been paired. Please open Quorvalen to pair before streaming."},
        QuitFailureCase{"CancelIgnored", QuitFault::CancelIgnored,
                        "Quitting app failed, reason: The running game wasn't started by this PC."},
        QuitFailureCase{"NeverConfirmed", QuitFault::NeverConfirmed, "Quitting app failed, reason: timed out"}),
    [](const ::testing::TestParamInfo<QuitFailureCase>& info) { return std::string(info.param.name); });

} // namespace
