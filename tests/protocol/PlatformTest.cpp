#include "Platform.h"

#include <gtest/gtest.h>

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
    Clock::time_point woke;
};

void sleepLong(void* context)
{
    auto* probe = static_cast<SleepProbe*>(context);
    PltSleepMsInterruptible(probe->self, 1000);
    probe->woke = Clock::now();
}

TEST(PlatformThreads, InterruptibleSleepEndsWithinOneSlice)
{
    PLT_THREAD thread;
    SleepProbe probe;
    probe.self = &thread;
    ASSERT_EQ(PltCreateThread("Sleeper", sleepLong, &probe, &thread), 0);
    EXPECT_FALSE(PltIsThreadInterrupted(&thread));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    auto interruptedAt = Clock::now();
    PltInterruptThread(&thread);
    PltJoinThread(&thread);
    EXPECT_TRUE(PltIsThreadInterrupted(&thread));
    // It slept until the interrupt, then woke within one 50 ms slice plus
    // scheduling slack for loaded sanitizer runs; an unsliced sleep would
    // run on for the rest of its second.
    EXPECT_GE(probe.woke, interruptedAt);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(probe.woke - interruptedAt).count(), 500);
}

struct EventProbe {
    PLT_EVENT* event;
    std::atomic<bool> woke{false};
};

void waitForEvent(void* context)
{
    auto* probe = static_cast<EventProbe*>(context);
    PltWaitForEvent(probe->event);
    probe->woke = true;
}

TEST(PlatformEvents, StaysSignalledUntilCleared)
{
    PLT_EVENT event;
    ASSERT_EQ(PltCreateEvent(&event), 0);

    EventProbe probe;
    probe.event = &event;
    PLT_THREAD thread;
    ASSERT_EQ(PltCreateThread("Waiter", waitForEvent, &probe, &thread), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(probe.woke);
    PltSetEvent(&event);
    PltJoinThread(&thread);
    EXPECT_TRUE(probe.woke);

    // Still signalled: later waits return at once.
    EXPECT_EQ(PltWaitForEvent(&event), 0);
    EXPECT_EQ(PltWaitForEvent(&event), 0);

    PltClearEvent(&event);
    probe.woke = false;
    ASSERT_EQ(PltCreateThread("Waiter", waitForEvent, &probe, &thread), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
