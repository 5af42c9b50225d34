// The spare-block list: bounded, and blocks given on other threads come back
// to the taking thread exactly once.
#include "RecycleList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(RecycleList, KeepsAtMostItsLimit)
{
    for (int limit : {1, 3, 17}) {
        SCOPED_TRACE(limit);
        RECYCLE_LIST list;
        RlInitialize(&list, limit);
        std::vector<void*> blocks(static_cast<size_t>(limit) + 4);
        for (auto& b : blocks) {
            b = malloc(32);
        }
        std::set<void*> kept;
        for (void* b : blocks) {
            if (RlGive(&list, b)) {
                kept.insert(b);
            }
            else {
                free(b);
            }
        }
        EXPECT_EQ(kept.size(), static_cast<size_t>(limit));

        // Taking makes room again.
        void* one = RlTake(&list);
        ASSERT_NE(one, nullptr);
        EXPECT_TRUE(kept.count(one));
        EXPECT_TRUE(RlGive(&list, one));
        void* extra = malloc(32);
        EXPECT_FALSE(RlGive(&list, extra));
        free(extra);

        std::set<void*> taken;
        for (void* b = RlTake(&list); b != nullptr; b = RlTake(&list)) {
            EXPECT_TRUE(taken.insert(b).second) << "taken twice";
        }
        EXPECT_EQ(taken, kept);
        for (void* b : taken) {
            free(b);
        }
    }
}

// Threads give while the taker takes and gives back, as the decoder and
// receive threads do: no block is lost, duplicated or kept past the limit.
TEST(RecycleList, GivingThreadsAndOneTaker)
{
    constexpr int kLimit = 64;
    constexpr int kGivers = 3;
    constexpr int kPerGiver = 2000;
    RECYCLE_LIST list;
    RlInitialize(&list, kLimit);
    std::atomic<int> freed{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> givers;
    for (int g = 0; g < kGivers; g++) {
        givers.emplace_back([&] {
            for (int i = 0; i < kPerGiver; i++) {
                void* b = malloc(16);
                if (!RlGive(&list, b)) {
                    free(b);
                    freed++;
                }
            }
            finished++;
        });
    }
    int taken = 0;
    int givenBack = 0;
    while (taken < 1000) {
        void* b = RlTake(&list);
        if (b == nullptr) {
            if (finished.load() == kGivers) {
                break;
            }
            std::this_thread::yield();
            continue;
        }
        taken++;
        if (taken % 2 == 0 && RlGive(&list, b)) {
            givenBack++;
        }
        else {
            free(b);
        }
    }
    for (auto& t : givers) {
        t.join();
    }
    int left = 0;
    std::set<void*> seen;
    for (void* b = RlTake(&list); b != nullptr; b = RlTake(&list)) {
        EXPECT_TRUE(seen.insert(b).second);
        free(b);
        left++;
    }
    EXPECT_LE(left, kLimit);
    // Every block given was kept or refused, and every kept one taken once.
    EXPECT_EQ(kGivers * kPerGiver + givenBack, freed.load() + taken + left);
    EXPECT_EQ(list.count.load(), 0);
}

} // namespace
