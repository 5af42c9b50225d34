// Several threads waiting on one queue: shutdown and drain must end every
// wait, and entries offered back to back must reach as many waiters.
#include "LinkedBlockingQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Item {
    int value;
    LINKED_BLOCKING_QUEUE_ENTRY entry;
};

// Threads blocked in pthread_cond_wait on cond: glibc counts each waiter as 8
// in __wrefs from before it releases the mutex until it has woken, so once
// the count is reached every waiter is asleep and is woken by a later signal.
unsigned waitersOn(pthread_cond_t* cond)
{
    return __atomic_load_n(&cond->__data.__wrefs, __ATOMIC_ACQUIRE) >> 3;
}

// A set of threads each making one LbqWaitForQueueElement call.
class Waiters {
public:
    Waiters(PLINKED_BLOCKING_QUEUE queue, int count) : queue_(queue)
    {
        for (int i = 0; i < count; i++) {
            threads_.emplace_back([this] {
                void* data = nullptr;
                int result = LbqWaitForQueueElement(queue_, &data);
                std::lock_guard<std::mutex> g(lock_);
                results_.push_back(result);
                taken_.push_back(result == LBQ_SUCCESS ? static_cast<Item*>(data)->value : -1);
                changed_.notify_all();
            });
        }
    }

    ~Waiters()
    {
        // Waits a fault left blocked are ended one by one (a user wake is
        // consumed by exactly one wait), so the threads can be joined.
        while (!allReturned(std::chrono::milliseconds(50))) {
            LbqSignalQueueUserWake(queue_);
        }
        for (std::thread& t : threads_) {
            t.join();
        }
    }

    // Every thread has blocked inside its wait.
    bool allBlocked()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (waitersOn(&queue_->cond) < threads_.size()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

    bool allReturned(std::chrono::milliseconds within = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, within, [&] { return results_.size() == threads_.size(); });
    }

    std::vector<int> results()
    {
        std::lock_guard<std::mutex> g(lock_);
        return results_;
    }

    std::vector<int> taken()
    {
        std::lock_guard<std::mutex> g(lock_);
        return taken_;
    }

private:
    PLINKED_BLOCKING_QUEUE queue_;
    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int> results_;
    std::vector<int> taken_;
};

class QueueWake : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(LbqInitializeLinkedBlockingQueue(&queue, 30), 0); }
    void TearDown() override { LbqDestroyLinkedBlockingQueue(&queue); }

    LINKED_BLOCKING_QUEUE queue;
};

struct EndCase {
    const char* name;
    void (*signal)(PLINKED_BLOCKING_QUEUE);
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class QueueWakeEnd : public QueueWake, public ::testing::WithParamInterface<EndCase> {};

// Four threads asleep on an empty queue: one shutdown or drain ends all
// four waits with LBQ_INTERRUPTED.
TEST_P(QueueWakeEnd, EndsEveryWait)
{
    constexpr int kWaiters = 4;
    Waiters waiters(&queue, kWaiters);
    ASSERT_TRUE(waiters.allBlocked());

    GetParam().signal(&queue);

    ASSERT_TRUE(waiters.allReturned()) << "only " << waiters.results().size() << " of " << kWaiters << " woke";
    EXPECT_EQ(waiters.results(), std::vector<int>(kWaiters, LBQ_INTERRUPTED));
}

INSTANTIATE_TEST_SUITE_P(Signals, QueueWakeEnd,
                         ::testing::Values(EndCase{"shutdown", LbqSignalQueueShutdown},
                                           EndCase{"drain", LbqSignalQueueDrain}),
                         [](const auto& info) { return std::string(info.param.name); });

// Entries offered back to back while several threads sleep: only the offer
// into the empty queue wakes anyone, so the waiter that takes the first
// must pass the wake-up on; each entry reaches its own waiter.
TEST_F(QueueWake, EntriesOfferedTogetherReachEveryWaiter)
{
    constexpr int kWaiters = 3;
    Item items[kWaiters];
    for (int round = 0; round < 20; round++) {
        Waiters waiters(&queue, kWaiters);
        ASSERT_TRUE(waiters.allBlocked()) << "round " << round;

        for (int i = 0; i < kWaiters; i++) {
            items[i].value = i;
            ASSERT_EQ(LbqOfferQueueItem(&queue, &items[i], &items[i].entry), LBQ_SUCCESS);
        }

        ASSERT_TRUE(waiters.allReturned()) << "round " << round << ": only " << waiters.results().size()
                                           << " of " << kWaiters << " woke";
        std::vector<int> taken = waiters.taken();
        std::sort(taken.begin(), taken.end());
        EXPECT_EQ(taken, (std::vector<int>{0, 1, 2})) << "round " << round;
        EXPECT_EQ(LbqGetItemCount(&queue), 0);
    }
}

// Drain with entries left and several waiters: the entries are handed out
// once each, every other wait ends with LBQ_INTERRUPTED.
TEST_F(QueueWake, DrainHandsOutWhatIsLeftThenEndsTheRest)
{
    constexpr int kWaiters = 4;
    Item items[2];
    {
        Waiters waiters(&queue, kWaiters);
        ASSERT_TRUE(waiters.allBlocked());
        for (int i = 0; i < 2; i++) {
            items[i].value = i;
            ASSERT_EQ(LbqOfferQueueItem(&queue, &items[i], &items[i].entry), LBQ_SUCCESS);
        }
        LbqSignalQueueDrain(&queue);

        ASSERT_TRUE(waiters.allReturned());
        std::vector<int> results = waiters.results();
        EXPECT_EQ(std::count(results.begin(), results.end(), LBQ_SUCCESS), 2);
        EXPECT_EQ(std::count(results.begin(), results.end(), LBQ_INTERRUPTED), kWaiters - 2);
        std::vector<int> taken = waiters.taken();
        std::sort(taken.begin(), taken.end());
        EXPECT_EQ(taken, (std::vector<int>{-1, -1, 0, 1}));
    }
}

} // namespace
