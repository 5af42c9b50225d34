// The host jobs against the loopback control host: adding with a busy
// host, the outcomes an add reports, pairing and quitting.
#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "backend/pendingaddtask.h"
#include "gui/computermodel.h"
#include "settings/path.h"
#include "settings/streamingpreferences.h"

#include "ControlHost.h"
#include "HostTestSupport.h"
#include "PairingHost.h"

#include <Quorvalen.h>

#include <QReadLocker>
#include <QScopeGuard>
#include <QSettings>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <QTcpServer>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

using namespace hosttest;
using testhost::ControlHost;
using testhost::HostGeneration;
using testhost::HttpReply;
using testhost::HttpRequest;
using testhost::PairingHost;

namespace {

// The fixture for tests that need the loopback host. SetUp leaves the manager out: each test first
// writes the stored host list, installs its handlers and sets its preferences, then calls
// makeManager, which loads the list at once. What an add reports lands in addResults as a pair of
// success and blocked ports, and tests wait for it with waitFor, which keeps the event loop
// running.
class HostTasksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        keepDownloadsLocal();
        Path::initialize(false);
        // The diagnostics servers stay on loopback, where nothing answers.
        CsSetStunServer("127.0.0.1", closedPort());
        CsSetConnectivityTestServer("127.0.0.1", closedPort());
        prefs = std::make_unique<StreamingPreferences>();
        // With mDNS off, hosts come just from the settings and from the adds a test makes. With
        // blocking detection off, a failed add reports without a connectivity test unless a test
        // turns it on.
        prefs->enableMdns = false;
        prefs->detectNetworkBlocking = false;
        ASSERT_TRUE(host.start());
    }
    void TearDown() override
    {
        // Pool jobs may still use the manager and talk to the host, so they end first, then the
        // manager goes, and the host that answers them stops last.
        QThreadPool::globalInstance()->waitForDone();
        manager.reset();
        host.stop();
    }

    // Call it once the stored list is written. Assigning over a live manager would build the new
    // one before the old one is destroyed, so the tests that loop reset it themselves before they
    // come here again.
    void makeManager()
    {
        manager = std::make_unique<ComputerManager>(prefs.get());
        QObject::connect(manager.get(), &ComputerManager::computerAddCompleted,
                         [this](QVariant success, QVariant blocked) { addResults.append({success, blocked}); });
    }

    // Serves serverinfo normally after `failures` replies with this status.
    void failServerInfo(int failures, int httpStatus)
    {
        // The count runs over all serverinfo requests, whoever sends them. With failures = 1,
        // request 0 gets the failing status and request 1 and later ones a normal answer. A test
        // that installs this again must set serverInfoCalls back to 0 first.
        host.setCommandHandler("serverinfo", [this, failures, httpStatus](const HttpRequest& request) {
            HttpReply reply;
            if (serverInfoCalls++ < failures) {
                reply.httpStatus = httpStatus;
                reply.body = "busy";
            }
            else {
                // The third argument holds just for a request over TLS whose client certificate
                // was verified; a plain HTTP request gets the answer meant for a stranger.
                reply.body = ControlHost::serverInfoFor(HostGeneration::Sunshine, "",
                                                        request.https && request.clientVerified, 0, host.httpsPort());
            }
            return reply;
        });
    }

    // Members are destroyed in reverse order: the manager goes before the preferences it points
    // to, and both before the host.
    ControlHost host;
    std::unique_ptr<StreamingPreferences> prefs;
    std::unique_ptr<ComputerManager> manager;
    QList<QPair<QVariant, QVariant>> addResults;
    // Atomic because the host's handler counts while the test thread sets it back.
    std::atomic<int> serverInfoCalls{0};
};

// With one failure the first request gets 503 and the retry succeeds, so the host is added. With
// two the retry gets 503 as well and the add fails: there is no third attempt, though it would
// have been answered.
TEST_F(HostTasksTest, AddRetriesOnceAfterServiceUnavailable)
{
    // The wait before the retry is not what is tested here.
    const auto realDelay = PendingAddTask::setServiceUnavailableRetryDelay(std::chrono::milliseconds(0));
    // The delay is static and outlives the test, so the guard puts it back on every way out, a
    // failed ASSERT included.
    auto restoreDelay = qScopeGuard([realDelay] { PendingAddTask::setServiceUnavailableRetryDelay(realDelay); });
    struct Case {
        int failures;
        bool added;
    };
    for (Case c : {Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(c.failures);
        serverInfoCalls = 0;
        addResults.clear();
        failServerInfo(c.failures, 503);
        makeManager();
        LogCapture log;
        manager->addNewHostManually(QString("127.0.0.1:%1").arg(host.httpPort()));
        ASSERT_TRUE(waitFor([&] { return !addResults.isEmpty(); }, 30000));
        // The wait above ends at the first result. Draining the pool and the posted events lets a
        // second one arrive too, so that the size check below can catch a double report.
        finishPoolTasks();

        EXPECT_EQ(addResults.size(), 1);
        EXPECT_EQ(addResults[0].first, QVariant(c.added));
        EXPECT_EQ(addResults[0].second, QVariant(false));
        // The line names its five seconds as fixed text, whatever delay was set above. One such
        // line in both cases shows that a second 503 starts no further retry.
        EXPECT_EQ(log.count("Retrying request in 5 seconds after ServiceUnavailableError"), 1);
        EXPECT_EQ(log.count("Retry successful"), c.added ? 1 : 0);
        EXPECT_EQ(manager->getComputers().size(), c.added ? 1 : 0);
        if (c.added) {
            NvComputer* added = manager->getComputers()[0];
            // Other threads may write to a record, so its fields are read under its lock.
            QReadLocker locker(&added->lock);
            EXPECT_EQ(added->manualAddress, NvAddress("127.0.0.1", host.httpPort()));
            EXPECT_EQ(added->uuid, kSunshineUuid);
            EXPECT_EQ(added->state, NvComputer::ComputerState::Online);
        }
        // The manager goes before the stored list is cleared, so that no save of its own can
        // follow the removal. The next case then starts without a host.
        manager.reset();
        QSettings().remove("hosts");
    }
}

TEST_F(HostTasksTest, FailedAddReportsPortBlockingOnlyWhenDetected)
{
    // Nothing listens at the address; the connectivity test cannot reach its
    // server either, so it is inconclusive and blames no port.
    for (bool detect : {false, true}) {
        SCOPED_TRACE(detect);
        // An add takes this preference as it stands when it is queued, so it has to be set before
        // the call below.
        prefs->detectNetworkBlocking = detect;
        addResults.clear();
        makeManager();
        manager->addNewHostManually(QString("127.0.0.1:%1").arg(closedPort()));
        ASSERT_TRUE(waitFor([&] { return !addResults.isEmpty(); }, 30000));
        finishPoolTasks();
        ASSERT_EQ(addResults.size(), 1);
        EXPECT_EQ(addResults[0].first, QVariant(false));
        EXPECT_EQ(addResults[0].second, QVariant(false));
        EXPECT_TRUE(manager->getComputers().isEmpty());
        manager.reset();
    }
}

// The stored record and the loopback host share one uuid, so an add by address must end in the
// record already loaded. The pointer comparisons show that the manager keeps that very object
// instead of replacing it or listing a second one.
TEST_F(HostTasksTest, AddingAStoredHostMergesIntoIt)
{
    {
        QSettings settings;
        settings.beginWriteArray("hosts");
        settings.setArrayIndex(0);
        std::unique_ptr<NvComputer> record(makeRecord(host, false));
        // makeRecord fills in the host's address. It is cleared here so that the first add has
        // something to change.
        record->manualAddress = NvAddress();
        record->serialize(settings, false);
        settings.endArray();
    }
    makeManager();
    NvComputer* stored = manager->getComputers().value(0);
    ASSERT_NE(stored, nullptr);
    int changes = 0;
    QObject::connect(manager.get(), &ComputerManager::computerStateChanged, [&](NvComputer* c) {
        EXPECT_EQ(c, stored);
        changes++;
    });
    LogCapture log;

    // Round 0 gives the record its manual address and signals one change. Round 1 finds the same
    // address there: it still reports success, but must signal and log nothing.
    for (int round = 0; round < 2; round++) {
        addResults.clear();
        manager->addNewHostManually(QString("127.0.0.1:%1").arg(host.httpPort()));
        ASSERT_TRUE(waitFor([&] { return !addResults.isEmpty(); }));
        finishPoolTasks();
        EXPECT_EQ(addResults[0].first, QVariant(true));
        EXPECT_EQ(manager->getComputers(), QVector<NvComputer*>{stored});
    }
    // Only the first add changed the record.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(log.count(QString("\"sunshine-host\" is now at \"127.0.0.1:%1\"").arg(host.httpPort())), 1);
    QReadLocker locker(&stored->lock);
    EXPECT_EQ(stored->manualAddress, NvAddress("127.0.0.1", host.httpPort()));
}

// A quit ends in one of two ways. An error is reported as soon as the job knows it, while success
// sets quitPending and is reported once the record shows no running game.
TEST_F(HostTasksTest, QuitReportsFailureOrCompletesOnTheNextStateChange)
{
    // The host knows the client's certificate and the record below pins the host's, so the two
    // count as paired from both sides.
    pairWith(host);
    host.setRunningGame(881448767);
    {
        std::unique_ptr<NvComputer> record(makeRecord(host, true));
        storeHostList({record.get()});
    }
    makeManager();
    NvComputer* computer = manager->getComputers().value(0);
    ASSERT_NE(computer, nullptr);
    {
        // Polling is not started in this test, so the fields that a poll would have filled in are
        // set by hand.
        QWriteLocker locker(&computer->lock);
        computer->activeAddress = NvAddress("127.0.0.1", host.httpPort());
        computer->httpsPort = host.httpsPort();
        computer->currentGame = 881448767;
    }
    QList<QVariant> quits;
    QObject::connect(manager.get(), &ComputerManager::quitAppCompleted, [&](QVariant e) { quits.append(e); });

    // The host keeps the game: it was not started by us.
    host.setCancelIgnored(true);
    manager->quitRunningApp(computer);
    ASSERT_TRUE(waitFor([&] { return !quits.isEmpty(); }, 60000));
    EXPECT_TRUE(quits[0].toString().startsWith("The running game wasn't started by this PC."));
    {
        // A failed quit must clear the flag as well. If it stayed set, the next state change
        // without a game would report a completion for a quit that had already failed.
        QReadLocker locker(&computer->lock);
        EXPECT_FALSE(computer->quitPending);
    }

    // The host quits: nothing is reported until a poll shows no game.
    quits.clear();
    host.setCancelIgnored(false);
    manager->quitRunningApp(computer);
    // After this the cancel request has been answered and its signals delivered, so an empty list
    // means that success is really being held back, not just late.
    finishPoolTasks();
    EXPECT_TRUE(quits.isEmpty());
    {
        QWriteLocker locker(&computer->lock);
        EXPECT_TRUE(computer->quitPending);
        // Plays the part of the poll that finds the game gone. The lock is released before the
        // manager is told, since the manager looks at the same record.
        computer->currentGame = 0;
    }
    manager->clientSideAttributeUpdated(computer);
    // The second call must find quitPending already cleared; otherwise the same quit would be
    // reported twice.
    manager->clientSideAttributeUpdated(computer);
    ASSERT_EQ(quits.size(), 1);
    // A null value means success; a failure carries its text.
    EXPECT_TRUE(quits[0].isNull());
}

// Keeps every thread of the shared pool busy, so that a job started
// meanwhile waits in the pool's queue until the hold is released.
class PoolHold {
public:
    // Starts one blocking task for each thread the pool may have: with four threads, four tasks.
    // Should some threads still be busy, the remaining blockers queue ahead of any job started
    // later with the same priority. Each task holds its own reference to the state, so it may
    // outlive this object.
    PoolHold()
    {
        QThreadPool* pool = QThreadPool::globalInstance();
        for (int i = 0; i < pool->maxThreadCount(); i++) {
            pool->start([state = state_] {
                std::unique_lock<std::mutex> lock(state->mutex);
                state->changed.wait(lock, [&] { return state->released; });
            });
        }
    }
    // Keeps a test that ends early from leaving the pool blocked, which would hang every later
    // waitForDone. Releasing twice does no harm.
    ~PoolHold() { release(); }
    void release()
    {
        {
            // The flag changes under the mutex, or a task that has just read it as false and is
            // about to sleep could miss the notification and wait for good.
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->released = true;
        }
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs an action when the manager says it waits for its jobs: the moment a
// stalled job may go on. Any thread may log meanwhile.
class OnJobWait {
public:
    explicit OnJobWait(std::function<void()> action)
    {
        {
            // The action is in place before the handler is installed, so that the first message
            // already finds it.
            std::lock_guard<std::mutex> lock(mutex());
            current() = std::move(action);
        }
        previous_ = qInstallMessageHandler(&OnJobWait::handler);
    }
    ~OnJobWait()
    {
        // The handler is taken out first, then the state is cleared under the lock, which waits
        // for a thread still inside the handler. Since this also resets the flag, waited() has to
        // be asked while the object lives.
        qInstallMessageHandler(previous_);
        std::lock_guard<std::mutex> lock(mutex());
        current() = nullptr;
        seen() = false;
    }
    static bool waited()
    {
        std::lock_guard<std::mutex> lock(mutex());
        return seen();
    }

private:
    // Qt takes a plain function as its message handler, so the state is static and one object at a
    // time can use it.
    static std::mutex& mutex()
    {
        static std::mutex lock;
        return lock;
    }
    static std::function<void()>& current()
    {
        static std::function<void()> action;
        return action;
    }
    static bool& seen()
    {
        static bool value = false;
        return value;
    }
    static void handler(QtMsgType, const QMessageLogContext&, const QString& msg)
    {
        // The action runs with this mutex held, and the mutex is not recursive: an action that
        // logs through Qt or calls waited() would deadlock. Messages are not passed on to the
        // previous handler.
        std::lock_guard<std::mutex> lock(mutex());
        if (msg.contains("host job(s) to end") && current()) {
            seen() = true;
            current()();
        }
    }
    QtMessageHandler previous_ = nullptr;
};

// The manager goes (the program ends, or the list verb is done) while a job
// still uses it: a host that stalls an add or a quit past the pool's wait, or
// a wake still queued behind busy pool threads. The job goes on only once
// the manager has started to go; the manager waits for it instead of leaving
// it freed memory (the sanitizer's report shows the fault).
TEST_F(HostTasksTest, AManagerThatGoesWaitsForTheJobsThatUseIt)
{
    pairWith(host);
    host.setRunningGame(881448767);
    enum class Job { Add, Quit, Wake };
    for (Job job : {Job::Add, Job::Quit, Job::Wake}) {
        SCOPED_TRACE(static_cast<int>(job));
        {
            std::unique_ptr<NvComputer> record(makeRecord(host, true));
            storeHostList({record.get()});
        }
        makeManager();
        NvComputer* computer = manager->getComputers().value(0);
        ASSERT_NE(computer, nullptr);
        {
            QWriteLocker locker(&computer->lock);
            computer->activeAddress = NvAddress("127.0.0.1", host.httpPort());
            computer->httpsPort = host.httpsPort();
            computer->currentGame = 881448767;
        }

        // Shared with the handlers: polling may still ask after the case.
        auto gate = std::make_shared<Gate>();
        auto stall = [gate](const HttpRequest&) {
            gate->pass();
            HttpReply reply;
            reply.body = "<root status_code=\"599\" status_message=\"Invalid\"/>";
            return reply;
        };
        std::unique_ptr<PoolHold> poolHold;
        // Brings each job to a point where it cannot finish. Add and Quit count as stalled once
        // their request has reached the gate, so a pool thread is inside the request. The wake
        // stays in the queue, because PoolHold has taken the threads beforehand.
        switch (job) {
        case Job::Add:
            host.setCommandHandler("serverinfo", [this, gate](const HttpRequest& request) {
                gate->pass();
                HttpReply reply;
                reply.body = ControlHost::serverInfoFor(HostGeneration::Sunshine, "",
                                                        request.https && request.clientVerified, 0, host.httpsPort());
                return reply;
            });
            manager->addNewHostManually(QString("127.0.0.1:%1").arg(host.httpPort()));
            ASSERT_TRUE(waitFor([&] { return gate->passed() > 0; }));
            break;
        case Job::Quit:
            host.setCommandHandler("cancel", stall);
            manager->quitRunningApp(computer);
            ASSERT_TRUE(waitFor([&] { return gate->passed() > 0; }));
            break;
        case Job::Wake:
            poolHold = std::make_unique<PoolHold>();
            QThreadPool::globalInstance()->start(new DeferredWakeHostTask(manager.get(), computer));
            break;
        }

        {
            // The manager's own waiting message is what lets the job go on. Opening the gate any
            // earlier could let the job end first, and the test would then pass without any wait.
            OnJobWait onWait([&] {
                gate->open();
                if (poolHold) {
                    poolHold->release();
                }
            });
            manager.reset();
            EXPECT_TRUE(OnJobWait::waited());
        }
        // Where the manager did not wait, the job goes on now.
        gate->open();
        // Handlers are removed once the jobs have ended, so that no job of this round gets the
        // default answer in place of the stalled one.
        poolHold.reset();
        finishPoolTasks();
        host.setCommandHandler("serverinfo", nullptr);
        host.setCommandHandler("cancel", nullptr);
        QSettings().remove("hosts");
    }
}

TEST_F(HostTasksTest, PairingStoresTheHostCertificateAndSaves)
{
    PairingHost pairing(host);
    // The host accepts this PIN. The first attempt below uses another one, and must fail without
    // spoiling the second.
    pairing.setPin("4826");
    {
        // Stored without a certificate, so the one found at the end can come from nowhere but the
        // pairing.
        std::unique_ptr<NvComputer> record(makeRecord(host, false));
        storeHostList({record.get()});
    }
    makeManager();
    NvComputer* computer = manager->getComputers().value(0);
    ASSERT_NE(computer, nullptr);
    {
        QWriteLocker locker(&computer->lock);
        computer->activeAddress = NvAddress("127.0.0.1", host.httpPort());
        computer->httpsPort = host.httpsPort();
        computer->appVersion = "7.1.431.-1";
    }
    QList<QString> errors;
    QObject::connect(manager.get(), &ComputerManager::pairingCompleted, [&](NvComputer* c, QString error) {
        EXPECT_EQ(c, computer);
        errors.append(error);
    });

    manager->pairHost(computer, "1111");
    ASSERT_TRUE(waitFor([&] { return errors.size() == 1; }, 60000));
    EXPECT_EQ(errors[0], "The PIN from the PC didn't match. Please try again.");

    manager->pairHost(computer, "4826");
    ASSERT_TRUE(waitFor([&] { return errors.size() == 2; }, 60000));
    EXPECT_EQ(errors[1], QString());
    {
        QReadLocker locker(&computer->lock);
        EXPECT_EQ(computer->serverCert, certOf(host.serverCredentials()));
    }
    QThreadPool::globalInstance()->waitForDone();
    // The stored list is read once the pool is idle and the manager is gone, when the save that
    // pairing asked for is behind us.
    manager.reset();
    QSettings settings;
    ASSERT_EQ(settings.beginReadArray("hosts"), 1);
    settings.setArrayIndex(0);
    EXPECT_EQ(settings.value("srvcert").toByteArray(), certOf(host.serverCredentials()).toPem());
    settings.endArray();
}

TEST_F(HostTasksTest, HostsFoundWithoutUserActionGetBoundedPolling)
{
    // Every serverinfo names a new host, as a flood of mDNS answers would.
    // Polling threads still ask after this test body returns (stopping is
    // asynchronous): the handler owns its counter.
    auto next = std::make_shared<std::atomic<int>>(0);
    // The answers count up: FLOOD-0, FLOOD-1 and so on. All the adds below use one address, yet
    // each becomes a host of its own because its uuid is new.
    host.setCommandHandler("serverinfo", [this, next](const HttpRequest&) {
        HttpReply reply;
        reply.body = ControlHost::serverInfoFor(HostGeneration::Sunshine,
                                                "<uniqueid>FLOOD-" + std::to_string((*next)++) + "</uniqueid>", false, 0,
                                                host.httpsPort());
        return reply;
    });
    makeManager();
    manager->startPolling();
    LogCapture log;
    // Two more than the limit, so exactly two hosts stay unpolled and are logged as such, while
    // all of them are still listed.
    const int hosts = ComputerManager::kMaxUnrequestedPolledHosts + 2;
    for (int i = 0; i < hosts; i++) {
        manager->addNewHost(NvAddress("127.0.0.1", host.httpPort()), true, QString("pc-%1.local").arg(i), NvAddress());
    }
    ASSERT_TRUE(waitFor([&] { return manager->getComputers().size() == hosts; }, 60000));
    QThreadPool::globalInstance()->waitForDone();
    // mDNS adds report nothing; the STUN query fails on loopback and is logged.
    EXPECT_TRUE(addResults.isEmpty());
    EXPECT_EQ(log.count("STUN failed to get WAN address:"), hosts);
    EXPECT_EQ(log.count("hosts that were found without user action"), 2) << log.lines().join("\n").toStdString();
    manager->stopPollingAsync();
}

// The connectivity test probes the host's fixed ports: the tests that reach
// it run where nobody else can hold them. False when no namespace can be made.
bool enterPortTestNetwork()
{
    // The checks run from left to right: without root no namespace is tried. unshare moves the
    // calling thread alone, and threads started later inherit its namespace, so this must come
    // before any thread that uses the network. Loopback is down in a new namespace and has to be
    // brought up.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
        return false;
    }
    // Comes after the switch, because it looks for a closed port, and that must be one of the new
    // namespace.
    keepDownloadsLocal();
    return true;
}

TEST(HostTasksNamespaceTest, FailedAddReportsBlockedPorts)
{
    if (!enterPortTestNetwork()) {
        GTEST_SKIP() << "cannot make a network namespace here";
    }
    // Listening is enough: the kernel completes connections without an accept here. Unlike in the
    // fixture, the connectivity test reaches its server and can blame the host's ports, where
    // nothing answers.
    QTcpServer testServer;
    ASSERT_TRUE(testServer.listen(QHostAddress::LocalHost, 0));
    CsSetConnectivityTestServer("127.0.0.1", testServer.serverPort());
    StreamingPreferences prefs;
    prefs.enableMdns = false;
    prefs.detectNetworkBlocking = true;
    ComputerManager manager(&prefs);
    QList<QPair<QVariant, QVariant>> results;
    QObject::connect(&manager, &ComputerManager::computerAddCompleted,
                     [&](QVariant success, QVariant blocked) { results.append({success, blocked}); });
    manager.addNewHostManually(QString("127.0.0.1:%1").arg(closedPort()));
    ASSERT_TRUE(waitFor([&] { return !results.isEmpty(); }, 30000));
    EXPECT_EQ(results[0].first, QVariant(false));
    EXPECT_EQ(results[0].second, QVariant(true));
    QThreadPool::globalInstance()->waitForDone();
}

TEST(HostTasksNamespaceTest, FailedAddDetectsBlockingAsChosenWhenQueued)
{
    if (!enterPortTestNetwork()) {
        GTEST_SKIP() << "cannot make a network namespace here";
    }
    QTcpServer testServer;
    ASSERT_TRUE(testServer.listen(QHostAddress::LocalHost, 0));
    CsSetConnectivityTestServer("127.0.0.1", testServer.serverPort());
    // The settings page changes the preference on the main thread while the
    // add waits for a pool thread.
    for (bool detect : {true, false}) {
        SCOPED_TRACE(detect);
        StreamingPreferences prefs;
        prefs.enableMdns = false;
        prefs.detectNetworkBlocking = detect;
        // Declared before the manager, so that the list outlives the object whose signals append
        // to it.
        QList<QPair<QVariant, QVariant>> results;
        ComputerManager manager(&prefs);
        QObject::connect(&manager, &ComputerManager::computerAddCompleted,
                         [&](QVariant success, QVariant blocked) { results.append({success, blocked}); });
        {
            // The hold fills the pool, the add is queued, and then the preference flips. The end
            // of the scope lets the add run. With detect = true it runs while the preference says
            // false and must still report blocked ports.
            PoolHold hold;
            manager.addNewHostManually(QString("127.0.0.1:%1").arg(closedPort()));
            prefs.detectNetworkBlocking = !detect;
        }
        ASSERT_TRUE(waitFor([&] { return !results.isEmpty(); }, 30000));
        QThreadPool::globalInstance()->waitForDone();
        EXPECT_EQ(results[0].first, QVariant(false));
        EXPECT_EQ(results[0].second, QVariant(detect));
    }
}

} // namespace
