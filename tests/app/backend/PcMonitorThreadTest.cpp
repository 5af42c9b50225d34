// The host polling thread against the loopback control host: which address
// answers, hosts that are not the one looked for, failing application
// lists, the offline rule, and how fast a stop request is honoured.
#include "backend/computerpollingentry.h"
#include "backend/nvcomputer.h"
#include "backend/pcmonitorthread.h"

#include "ControlHost.h"
#include "HostTestSupport.h"
#include "ThreadWatch.h"

#include <QReadLocker>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace hosttest;
using testhost::ControlHost;
using testhost::HostGeneration;
using testhost::HttpReply;
using testhost::HttpRequest;

namespace {

const std::string kFailedReply = "<root status_code=\"503\" status_message=\"Host is shutting down\"/>";

class PcMonitorThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.start());
    }
    void TearDown() override
    {
        stopPolling();
        host.stop();
    }

    void stopPolling()
    {
        if (thread) {
            thread->requestInterruption();
            thread->wait();
        }
    }

    // Ends the polling, and so every request and log line of it, when it goes
    // out of scope: kept in a test body after the locals that the host's
    // handlers and the log capture use, it ends before they do.
    struct Polling {
        explicit Polling(PcMonitorThreadTest* owner) : test(owner) {}
        Polling(const Polling&) = delete;
        ~Polling() { test->stopPolling(); }
        PcMonitorThreadTest* test;
    };

    // Polls with 100 ms between cycles; records the state at every signal.
    [[nodiscard]] Polling startPolling(NvComputer* record, int sleepSlices = 1)
    {
        computer.reset(record);
        thread = std::make_unique<PcMonitorThread>(computer.get(), sleepSlices);
        QObject::connect(
            thread.get(), &PcMonitorThread::computerStateChanged, thread.get(),
            [this](NvComputer* c) {
                QReadLocker locker(&c->lock);
                std::lock_guard<std::mutex> guard(mutex);
                signalled.push_back(c->state);
                signalledAtServerInfo.push_back(serverInfoCalls.load());
            },
            Qt::DirectConnection);
        thread->start();
        return Polling(this);
    }

    std::vector<NvComputer::ComputerState> signals_() const
    {
        std::lock_guard<std::mutex> guard(mutex);
        return signalled;
    }
    int signalCount(NvComputer::ComputerState state) const
    {
        int n = 0;
        for (auto s : signals_()) {
            n += s == state ? 1 : 0;
        }
        return n;
    }

    ControlHost host;
    std::unique_ptr<NvComputer> computer;
    std::unique_ptr<PcMonitorThread> thread;
    mutable std::mutex mutex;
    std::vector<NvComputer::ComputerState> signalled;
    std::vector<int> signalledAtServerInfo;
    std::atomic<int> serverInfoCalls{0};
};

TEST_F(PcMonitorThreadTest, FindsHostAtItsSecondAddress)
{
    LogCapture log;
    NvComputer* record = makeRecord(host, false);
    record->activeAddress = NvAddress("127.0.0.1", closedPort());
    record->state = NvComputer::ComputerState::Offline;
    auto polling = startPolling(record);

    ASSERT_TRUE(waitFor([&] { return signalCount(NvComputer::ComputerState::Online) > 0; }));
    {
        QReadLocker locker(&computer->lock);
        EXPECT_EQ(computer->activeAddress, NvAddress("127.0.0.1", host.httpPort()));
        EXPECT_EQ(computer->state, NvComputer::ComputerState::Online);
    }
    EXPECT_EQ(log.count(QString("\"sunshine-host\" is now online at \"127.0.0.1:%1\"").arg(host.httpPort())), 1)
        << log.lines().join("\n").toStdString();
}

TEST_F(PcMonitorThreadTest, AnotherHostAtTheAddressIsSkipped)
{
    LogCapture log;
    // Two addresses, both answered by a host with another unique id.
    NvComputer* record = makeRecord(host, false, "SOMEONE-ELSE");
    record->hostName = "my-pc";
    record->localAddress = NvAddress("localhost", host.httpPort());
    auto polling = startPolling(record);

    // A host never seen becomes offline after one pass, with one signal.
    ASSERT_TRUE(waitFor([&] { return signalCount(NvComputer::ComputerState::Offline) == 1; }));
    ASSERT_TRUE(waitFor([&] { return log.count("Found unexpected PC") >= 4; }));
    EXPECT_EQ(signals_().size(), 1u);
    EXPECT_GE(log.count("Found unexpected PC \"sunshine-host\" looking for \"my-pc\""), 4);
    EXPECT_EQ(log.count("is now offline"), 1);
    QReadLocker locker(&computer->lock);
    EXPECT_TRUE(computer->activeAddress.isNull());
}

TEST_F(PcMonitorThreadTest, OnlineHostGetsASecondPassBeforeGoingOffline)
{
    LogCapture log;
    std::atomic<int> failNext{0};
    std::atomic<bool> failAll{false};
    host.setCommandHandler("serverinfo", [&](const HttpRequest&) {
        serverInfoCalls++;
        HttpReply reply;
        if (failAll || failNext > 0) {
            failNext--;
            reply.body = kFailedReply;
        }
        else {
            reply.body = ControlHost::serverInfoFor(HostGeneration::Sunshine, "", false, 0, host.httpsPort());
        }
        return reply;
    });
    auto polling = startPolling(makeRecord(host, false));

    ASSERT_TRUE(waitFor([&] { return signalCount(NvComputer::ComputerState::Online) == 1; }));

    // One failed probe: the second pass finds the host, nothing changes.
    int before = serverInfoCalls;
    failNext = 1;
    ASSERT_TRUE(waitFor([&] { return serverInfoCalls >= before + 4; }));
    EXPECT_EQ(signalCount(NvComputer::ComputerState::Offline), 0);
    EXPECT_EQ(log.count("is now offline"), 0);

    // Both passes fail: offline once, after exactly two probes.
    before = serverInfoCalls;
    failAll = true;
    ASSERT_TRUE(waitFor([&] { return signalCount(NvComputer::ComputerState::Offline) == 1; }));
    {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(signalledAtServerInfo.back() - before, 2);
    }
    // Staying offline is silent.
    int offlineAt = serverInfoCalls;
    ASSERT_TRUE(waitFor([&] { return serverInfoCalls >= offlineAt + 3; }));
    EXPECT_EQ(signalCount(NvComputer::ComputerState::Offline), 1);
    EXPECT_EQ(log.count("\"sunshine-host\" is now offline"), 1);

    // Back again.
    failAll = false;
    ASSERT_TRUE(waitFor([&] { return signalCount(NvComputer::ComputerState::Online) == 2; }));
    EXPECT_EQ(log.count("\"sunshine-host\" is now online at"), 2);
}

TEST_F(PcMonitorThreadTest, AppListRetriedEveryCycleUntilItWorksThenEveryTenth)
{
    pairWith(host);
    std::atomic<int> appListCalls{0};
    // Cycle number (counted by plain-HTTP serverinfo probes) of each list request.
    std::mutex cyclesMutex;
    std::vector<int> listCycles;
    std::atomic<int> cycle{0};
    host.setCommandHandler("serverinfo", [&](const HttpRequest& request) {
        if (!request.https) {
            cycle++;
        }
        HttpReply reply;
        reply.body = ControlHost::serverInfoFor(HostGeneration::Sunshine, "", request.https && request.clientVerified,
                                                0, host.httpsPort());
        return reply;
    });
    host.setCommandHandler("applist", [&](const HttpRequest&) {
        {
            std::lock_guard<std::mutex> guard(cyclesMutex);
            listCycles.push_back(cycle);
        }
        HttpReply reply;
        if (appListCalls++ < 3) {
            reply.body = "<root status_code=\"500\" status_message=\"busy\"/>";
        }
        else {
            reply.body = "<root status_code=\"200\"><App><IsHdrSupported>0</IsHdrSupported>"
                         "<AppTitle>Desktop</AppTitle><ID>881448767</ID></App></root>";
        }
        return reply;
    });
    auto polling = startPolling(makeRecord(host, true));

    ASSERT_TRUE(waitFor([&] { return appListCalls >= 6; }, 60000));
    std::vector<int> firstSix;
    {
        std::lock_guard<std::mutex> guard(cyclesMutex);
        firstSix.assign(listCycles.begin(), listCycles.begin() + 6);
    }
    EXPECT_EQ(firstSix, (std::vector<int>{1, 2, 3, 4, 14, 24}));
    QReadLocker locker(&computer->lock);
    ASSERT_EQ(computer->appList.size(), 1);
    EXPECT_EQ(computer->appList[0].name, "Desktop");
    EXPECT_EQ(computer->pairStatus, NvComputer::PairStatus::Paired);
}

// The polling thread (its name as the system shortens it) asleep between
// cycles.
bool pollingThreadAsleep()
{
    for (pid_t id : threadwatch::liveThreads()) {
        if (threadwatch::threadName(id).rfind("Polling thread", 0) == 0 && threadwatch::isSleeping(id)) {
            return true;
        }
    }
    return false;
}

TEST_F(PcMonitorThreadTest, StopDuringSleepIsHonouredWithinOneStep)
{
    // An hour between cycles: only a stop seen within a slice ends the
    // sleep before the wait below gives up.
    const int hourOfSlices = 3600 * 1000 / PcMonitorThread::kSleepSliceMs;
    auto polling = startPolling(makeRecord(host, false), hourOfSlices);
    ASSERT_TRUE(waitFor([&] { return !signals_().empty(); }));

    ASSERT_TRUE(waitFor([] { return pollingThreadAsleep(); })) << "the thread never went to sleep";
    thread->requestInterruption();
    EXPECT_TRUE(thread->wait(60000)) << "the stop waited for the whole sleep";
}

TEST_F(PcMonitorThreadTest, StopSeenBetweenAddressesLeavesTheHostAsItWas)
{
    // The handler owns what it uses: the host's connection thread may still
    // be inside it when this body has returned (it ends in the tear-down).
    auto calls = std::make_shared<std::atomic<int>>(0);
    HttpReply silent;
    silent.silent = true;
    host.setCommandHandler("serverinfo", [calls, silent](const HttpRequest&) {
        (*calls)++;
        return silent;
    });
    NvComputer* record = makeRecord(host, false);
    record->localAddress = NvAddress("localhost", host.httpPort());
    record->state = NvComputer::ComputerState::Online;
    auto polling = startPolling(record);

    // Stop while the first address is being asked: the request finishes
    // (fast-fail time-out), then the thread ends before the next address.
    ASSERT_TRUE(waitFor([&] { return *calls == 1; }));
    thread->requestInterruption();
    ASSERT_TRUE(thread->wait(20000));
    EXPECT_EQ(*calls, 1);
    EXPECT_TRUE(signals_().empty());
    QReadLocker locker(&computer->lock);
    EXPECT_EQ(computer->state, NvComputer::ComputerState::Online);
}

TEST(ComputerPollingEntryTest, InterruptReapsAndDestructorWaitsForThreads)
{
    std::mutex releaseMutex;
    std::condition_variable releaseChanged;
    bool release = false;
    ComputerPollingEntry* entry = new ComputerPollingEntry();
    EXPECT_FALSE(entry->isActive());
    entry->interrupt();  // without an active thread: nothing to stop

    std::atomic<bool> busyEnded{false};
    QThread* busy = QThread::create([&] {
        std::unique_lock<std::mutex> lock(releaseMutex);
        releaseChanged.wait(lock, [&] { return release; });
        busyEnded = true;
    });
    busy->start();
    entry->setActiveThread(busy);
    EXPECT_TRUE(entry->isActive());
    entry->interrupt();
    EXPECT_FALSE(entry->isActive());
    EXPECT_TRUE(busy->isInterruptionRequested());

    QThread* quick = QThread::create([] {});
    quick->start();
    entry->setActiveThread(quick);

    // The busy thread is let go only once this thread waits inside the
    // destructor (or, should it not wait, once the destructor returned).
    const pid_t self = threadwatch::currentThreadId();
    std::atomic<bool> deleted{false};
    std::thread releaser([&] {
        threadwatch::waitUntil([&] { return deleted || threadwatch::isWaitingWithoutDeadline(self); });
        std::lock_guard<std::mutex> lock(releaseMutex);
        release = true;
        releaseChanged.notify_all();
    });
    delete entry;  // waits for the busy thread
    deleted = true;
    EXPECT_TRUE(busyEnded) << "the destructor did not wait for the busy thread";
    {
        std::lock_guard<std::mutex> lock(releaseMutex);
        EXPECT_TRUE(release);
    }
    releaser.join();
}

} // namespace
