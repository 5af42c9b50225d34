#include "Platform.h"
#include "ThreadWatch.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct NameProbe {
    char name[32];
};

void recordName(void* context)
{
    auto* probe = static_cast<NameProbe*>(context);
    pthread_getname_np(pthread_self(), probe->name, sizeof(probe->name));
}

TEST(PlatformThreads, NamesItselfTruncatedToTheSystemLimit)
{
    struct Case {
        const char* given;
        const char* seen;
    };
    const Case cases[] = {
        {"AsyncTerm", "AsyncTerm"},
        {"ReqIdrFrame", "ReqIdrFrame"},
        {"AVeryLongThreadNameIndeed", "AVeryLongThread"},
    };
    for (const Case& c : cases) {
        NameProbe probe = {};
        PLT_THREAD thread;
        ASSERT_EQ(PltCreateThread(c.given, recordName, &probe, &thread), 0);
        PltJoinThread(&thread);
        EXPECT_STREQ(probe.name, c.seen);
    }
}

struct SleepProbe {
    PLT_THREAD* self;
    std::atomic<pid_t> id{0};
    std::atomic<bool> done{false};
    Clock::time_point woke;
};

// Two minutes: far longer than any wait below, so only an honoured
// interrupt can end it in time.
constexpr int kLongSleepMs = 120 * 1000;

void sleepLong(void* context)
{
    auto* probe = static_cast<SleepProbe*>(context);
    probe->id = threadwatch::currentThreadId();
    PltSleepMsInterruptible(probe->self, kLongSleepMs);
    probe->woke = Clock::now();
    probe->done = true;
}

TEST(PlatformThreads, InterruptibleSleepEndsWithinOneSlice)
{
    PLT_THREAD thread;
    SleepProbe probe;
    probe.self = &thread;
    ASSERT_EQ(PltCreateThread("Sleeper", sleepLong, &probe, &thread), 0);
    EXPECT_FALSE(PltIsThreadInterrupted(&thread));
    // The interrupt reaches the thread inside its sleep.
    EXPECT_TRUE(threadwatch::waitUntil([&] { return probe.id != 0 && threadwatch::isSleeping(probe.id); }));
    auto interruptedAt = Clock::now();
    PltInterruptThread(&thread);
    // It wakes within a slice; an unsliced sleep would run on for minutes,
    // far past this bound.
    EXPECT_TRUE(threadwatch::waitUntil([&] { return probe.done.load(); }, std::chrono::seconds(60)))
        << "the sleep ran on after the interrupt";
    PltJoinThread(&thread);
    EXPECT_TRUE(PltIsThreadInterrupted(&thread));
    // It slept until the interrupt.
    EXPECT_GE(probe.woke, interruptedAt);
}

struct EventProbe {
    PLT_EVENT* event;
    std::atomic<pid_t> id{0};
    std::atomic<bool> woke{false};
};

void waitForEvent(void* context)
{
    auto* probe = static_cast<EventProbe*>(context);
    probe->id = threadwatch::currentThreadId();
    PltWaitForEvent(probe->event);
    probe->woke = true;
}

// The waiter is blocked on the event's condition (it did not return).
bool blockedOnEvent(EventProbe& probe)
{
    return probe.id != 0 && threadwatch::isWaitingOn(probe.id, &probe.event->cond, sizeof(probe.event->cond));
}

TEST(PlatformEvents, StaysSignalledUntilCleared)
{
    PLT_EVENT event;
    ASSERT_EQ(PltCreateEvent(&event), 0);

    EventProbe probe;
    probe.event = &event;
    PLT_THREAD thread;
    ASSERT_EQ(PltCreateThread("Waiter", waitForEvent, &probe, &thread), 0);
    EXPECT_TRUE(threadwatch::waitUntil([&] { return blockedOnEvent(probe) || probe.woke; }));
    EXPECT_FALSE(probe.woke);
    PltSetEvent(&event);
    PltJoinThread(&thread);
    EXPECT_TRUE(probe.woke);

    // Still signalled: later waits return at once.
    EXPECT_EQ(PltWaitForEvent(&event), 0);
    EXPECT_EQ(PltWaitForEvent(&event), 0);

    PltClearEvent(&event);
    probe.woke = false;
    probe.id = 0;
    ASSERT_EQ(PltCreateThread("Waiter", waitForEvent, &probe, &thread), 0);
    EXPECT_TRUE(threadwatch::waitUntil([&] { return blockedOnEvent(probe) || probe.woke; }));
    EXPECT_FALSE(probe.woke);
    PltSetEvent(&event);
    PltJoinThread(&thread);
    EXPECT_TRUE(probe.woke);
    PltCloseEvent(&event);
}

TEST(PlatformStrings, SafeStrcpy)
{
    struct Case {
        const char* source;
        size_t size;
        bool copied;
    };
    const Case cases[] = {
        {"1234567", 8, true},
        {"12345678", 8, false},
        {"", 1, true},
        {"x", 1, false},
        {"x", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        char dest[16];
        memset(dest, 'Z', sizeof(dest));
        EXPECT_EQ(PltSafeStrcpy(dest, c.size, c.source), c.copied);
        if (c.copied) {
            EXPECT_STREQ(dest, c.source);
        }
        else if (c.size > 0) {
            EXPECT_EQ(dest[0], '\0');
        }
        else {
            EXPECT_EQ(dest[0], 'Z');
        }
    }
}

TEST(PlatformClock, MillisAndMicrosShareOneOrigin)
{
    uint64_t us1 = PltGetMicroseconds();
    uint64_t ms = PltGetMillis();
    uint64_t us2 = PltGetMicroseconds();
    EXPECT_LE(us1 / 1000, ms);
    EXPECT_LE(ms, us2 / 1000);
    PltTicksInit();
    // A second init never moves the origin.
    EXPECT_GE(PltGetMicroseconds(), us2);
}

namespace testclock {
constexpr uint64_t kFakeNowMs = 1ull << 50;
std::atomic<int> sleepCalls{0};
std::atomic<int> lastSleepMs{0};
uint64_t now() { return kFakeNowMs; }
void sleep(int ms)
{
    sleepCalls++;
    lastSleepMs = ms;
}
} // namespace testclock

struct InterruptibleProbe {
    PLT_THREAD* self;
    int64_t sleptMs = 0;
};

void sleepInterruptibly(void* context)
{
    auto* probe = static_cast<InterruptibleProbe*>(context);
    auto start = Clock::now();
    PltSleepMsInterruptible(probe->self, 60);
    probe->sleptMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A test clock stands in for the millisecond clock and the plain sleep, and
// for nothing else; cleared, the platform's clock and sleep are back.
TEST(PlatformClock, TestClockTakesMillisAndSleepOnly)
{
    // Cleared however the test ends, so no later test runs on it.
    struct Clear {
        ~Clear() { PltSetClockForTesting(nullptr, nullptr); }
    } clear;
    PltSetClockForTesting(testclock::now, testclock::sleep);
    EXPECT_EQ(PltGetMillis(), testclock::kFakeNowMs);
    auto before = Clock::now();
    PltSleepMs(5000);
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(4)) << "the platform slept instead of the test clock";
    EXPECT_EQ(testclock::sleepCalls, 1);
    EXPECT_EQ(testclock::lastSleepMs, 5000);
    // Stamps handed out stay on the platform clock.
    EXPECT_LT(PltGetMicroseconds() / 1000, testclock::kFakeNowMs);
    // A background thread's round waits in real time and notices interrupts.
    PLT_THREAD thread;
    InterruptibleProbe probe;
    probe.self = &thread;
    ASSERT_EQ(PltCreateThread("Sleeper", sleepInterruptibly, &probe, &thread), 0);
    PltJoinThread(&thread);
    EXPECT_GE(probe.sleptMs, 60);
    EXPECT_EQ(testclock::sleepCalls, 1);

    // The millisecond clock alone: the sleep stays the platform's.
    PltSetClockForTesting(testclock::now, nullptr);
    EXPECT_EQ(PltGetMillis(), testclock::kFakeNowMs);
    before = Clock::now();
    PltSleepMs(20);
    EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(20));
    EXPECT_EQ(testclock::sleepCalls, 1);

    PltSetClockForTesting(nullptr, nullptr);
    uint64_t us1 = PltGetMicroseconds();
    uint64_t ms = PltGetMillis();
    uint64_t us2 = PltGetMicroseconds();
    EXPECT_LE(us1 / 1000, ms);
    EXPECT_LE(ms, us2 / 1000);
    PltSleepMs(1);
    EXPECT_EQ(testclock::sleepCalls, 1);
}

// A short pause is real time whatever the test clock says, lasts at least what
// was asked, and narrows only the calling thread's timer slack (the default
// 50 us would make a 50 us pause last twice as long).
TEST(PlatformClock, MicrosecondPauseIsRealTimeWithNarrowSlack)
{
    struct Clear {
        ~Clear() { PltSetClockForTesting(nullptr, nullptr); }
    } clear;
    PltSetClockForTesting(testclock::now, testclock::sleep);
    const int sleepsBefore = testclock::sleepCalls;
    std::thread pauser([&] {
        const long slackBefore = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        EXPECT_GT(slackBefore, 1000) << "a new thread starts with the default slack";
        for (int us : {0, 50, 2000, 1000500}) {
            SCOPED_TRACE(us);
            const auto before = Clock::now();
            PltPauseUs(us);
            EXPECT_GE(Clock::now() - before, std::chrono::microseconds(us));
        }
        EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1000);
    });
    pauser.join();
    EXPECT_EQ(testclock::sleepCalls, sleepsBefore) << "the pause went through the test clock";
    EXPECT_GT(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1000) << "another thread's slack changed";
}

// In a fresh process many threads race for the clock's first use; they must
// all see one origin (a re-taken base would make some read near zero again).
TEST(PlatformClockDeathTest, FirstUseRaceTakesOneOrigin)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; i++) {
                threads.emplace_back([&] {
                    while (!go) {
                    }
                    (void)PltGetMicroseconds();
                });
            }
            go = true;
            for (auto& t : threads) {
                t.join();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            uint64_t ms = PltGetMillis();
            // The origin was taken about 30 ms ago, not now.
            exit(ms >= 25 && ms < 5000 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
