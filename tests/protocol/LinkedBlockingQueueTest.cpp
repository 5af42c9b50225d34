/*
 * Checks the linked blocking queue's result codes, ordering and wake-ups. The fixture gives each
 * test a fresh queue with a bound of 30 and 64 items whose value equals their index, so what comes
 * out can be matched to what went in. Some cases call the queue from one thread; the ones about
 * waking a blocked thread start consumers and hold back the signal until those are seen waiting on
 * the queue's condition. A test that destroys the queue itself sets a flag so that the teardown
 * does not do it again.
 */
#include "LinkedBlockingQueue.h"
#include "ThreadWatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Item {
    int value;
    // Handed to the queue with each offer, so the link's storage belongs to the test and not to
    // the queue.
    LINKED_BLOCKING_QUEUE_ENTRY entry;
};

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(LbqInitializeLinkedBlockingQueue(&queue, 30), 0); }
    void TearDown() override
    {
        if (!destroyed) {
            LbqDestroyLinkedBlockingQueue(&queue);
        }
    }

    // Returns the result code instead of asserting it, since several tests expect a refusal.
    int offer(int index) { return LbqOfferQueueItem(&queue, &items[index], &items[index].entry); }

    // The thread is blocked in a wait on this queue's condition.
    bool isWaiting(pid_t thread)
    {
        // An id of 0 means the thread has not stored its id yet, so this can be polled from the
        // moment the thread is started.
        return thread != 0 && threadwatch::isWaitingOn(thread, &queue.cond, sizeof(queue.cond));
    }

    // Follows next from the head of a detached chain, so the result shows both content and order.
    // A null head gives an empty vector.
    static std::vector<int> values(LINKED_BLOCKING_QUEUE_ENTRY* head)
    {
        std::vector<int> out;
        for (auto* e = head; e != nullptr; e = e->next) {
            out.push_back(static_cast<Item*>(e->data)->value);
        }
        return out;
    }

    LINKED_BLOCKING_QUEUE queue;
    Item items[64];
    bool destroyed = false;

public:
    QueueTest()
    {
        for (int i = 0; i < 64; i++) {
            items[i].value = i;
        }
    }
};

TEST_F(QueueTest, BoundRefusesAndKeepsWhatItHolds)
{
    // Items 0 to 29 fill the bound exactly, so item 30 is the first to be refused; it must neither
    // be counted nor turn up behind 29.
    for (int i = 0; i < 30; i++) {
        ASSERT_EQ(offer(i), LBQ_SUCCESS);
    }
    EXPECT_EQ(offer(30), LBQ_BOUND_EXCEEDED);
    EXPECT_EQ(LbqGetItemCount(&queue), 30);
    void* data;
    for (int i = 0; i < 30; i++) {
        ASSERT_EQ(LbqPollQueueElement(&queue, &data), LBQ_SUCCESS);
        EXPECT_EQ(static_cast<Item*>(data)->value, i);
    }
    EXPECT_EQ(LbqPollQueueElement(&queue, &data), LBQ_NO_ELEMENT);
}

TEST_F(QueueTest, PeekLeavesHeadPollRemovesIt)
{
    offer(1);
    offer(2);
    void* data = nullptr;
    ASSERT_EQ(LbqPeekQueueElement(&queue, &data), LBQ_SUCCESS);
    EXPECT_EQ(data, &items[1]);
    ASSERT_EQ(LbqPeekQueueElement(&queue, &data), LBQ_SUCCESS);
    EXPECT_EQ(data, &items[1]);
    ASSERT_EQ(LbqPollQueueElement(&queue, &data), LBQ_SUCCESS);
    EXPECT_EQ(data, &items[1]);
    ASSERT_EQ(LbqPollQueueElement(&queue, &data), LBQ_SUCCESS);
    EXPECT_EQ(data, &items[2]);
    // The emptied queue is usable again: links were reset on removal.
    offer(3);
    EXPECT_EQ(values(LbqFlushQueueItems(&queue)), std::vector<int>({3}));
}

TEST_F(QueueTest, DrainingRefusesNewEntriesButHandsOutQueuedOnes)
{
    offer(1);
    offer(2);
    LbqSignalQueueDrain(&queue);
    EXPECT_EQ(offer(3), LBQ_INTERRUPTED);

    std::vector<int> got;
    int last = -1;
    // got and last need no lock because they are read only after the join.
    std::thread consumer([&] {
        void* data;
        while ((last = LbqWaitForQueueElement(&queue, &data)) == LBQ_SUCCESS) {
            got.push_back(static_cast<Item*>(data)->value);
        }
    });
    consumer.join();
    EXPECT_EQ(got, std::vector<int>({1, 2}));
    EXPECT_EQ(last, LBQ_INTERRUPTED);

    void* data;
    // Once a draining queue is empty, the calls that do not block report LBQ_INTERRUPTED too, not
    // LBQ_NO_ELEMENT.
    EXPECT_EQ(LbqPollQueueElement(&queue, &data), LBQ_INTERRUPTED);
    EXPECT_EQ(LbqPeekQueueElement(&queue, &data), LBQ_INTERRUPTED);
}

TEST_F(QueueTest, DrainWakesABlockedWaiter)
{
    std::atomic<int> result{-1};
    std::atomic<pid_t> consumerId{0};
    std::thread consumer([&] {
        consumerId = threadwatch::currentThreadId();
        void* data;
        result = LbqWaitForQueueElement(&queue, &data);
    });
    // A drain sent before the consumer sleeps would not test the wake-up. EXPECT instead of ASSERT
    // lets a failure still reach the drain and the join; destroying a joinable thread would end
    // the program.
    EXPECT_TRUE(threadwatch::waitUntil([&] { return isWaiting(consumerId); })) << "the consumer never blocked";
    LbqSignalQueueDrain(&queue);
    consumer.join();
    EXPECT_EQ(result, LBQ_INTERRUPTED);
}

TEST_F(QueueTest, ShutDownQueueGivesEntriesBackOnlyThroughFlushOrDestroy)
{
    offer(1);
    offer(2);
    LbqSignalQueueShutdown(&queue);
    void* data = nullptr;
    // Unlike a drain, a shutdown withholds what is still queued: wait, poll and peek are all
    // refused while the count stays at 2.
    EXPECT_EQ(LbqWaitForQueueElement(&queue, &data), LBQ_INTERRUPTED);
    EXPECT_EQ(LbqPollQueueElement(&queue, &data), LBQ_INTERRUPTED);
    EXPECT_EQ(LbqPeekQueueElement(&queue, &data), LBQ_INTERRUPTED);
    EXPECT_EQ(offer(3), LBQ_INTERRUPTED);
    EXPECT_EQ(LbqGetItemCount(&queue), 2);

    EXPECT_EQ(values(LbqDestroyLinkedBlockingQueue(&queue)), std::vector<int>({1, 2}));
    destroyed = true;
}

TEST_F(QueueTest, FlushDetachesEverything)
{
    offer(4);
    offer(5);
    offer(6);
    EXPECT_EQ(values(LbqFlushQueueItems(&queue)), std::vector<int>({4, 5, 6}));
    EXPECT_EQ(LbqGetItemCount(&queue), 0);
    EXPECT_EQ(LbqFlushQueueItems(&queue), nullptr);
    EXPECT_EQ(LbqDestroyLinkedBlockingQueue(&queue), nullptr);
    destroyed = true;
}

TEST_F(QueueTest, UserWakeWithEntriesQueuedRemovesNothing)
{
    offer(1);
    LbqSignalQueueUserWake(&queue);
    void* data = nullptr;
    // The wake is reported ahead of the queued entry and is used up by this wait, so the next wait
    // gets the entry.
    EXPECT_EQ(LbqWaitForQueueElement(&queue, &data), LBQ_USER_WAKE);
    EXPECT_EQ(LbqGetItemCount(&queue), 1);
    ASSERT_EQ(LbqWaitForQueueElement(&queue, &data), LBQ_SUCCESS);
    EXPECT_EQ(data, &items[1]);
}

// A user wake is consumed by exactly one wait, even with two waiters and
// entries arriving.
TEST_F(QueueTest, UserWakeTakenByExactlyOneWaiter)
{
    std::atomic<int> userWakes{0};
    std::atomic<int> finished{0};
    std::atomic<int> taken{0};
    std::vector<int> results(2, -1);
    std::atomic<pid_t> ids[2] = {0, 0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; i++) {
        waiters.emplace_back([&, i] {
            ids[i] = threadwatch::currentThreadId();
            void* data;
            int r;
            while ((r = LbqWaitForQueueElement(&queue, &data)) == LBQ_SUCCESS) {
                taken++;
            }
            if (r == LBQ_USER_WAKE) {
                userWakes++;
                // Leave after the wake so the other waiter sees shutdown.
            }
            // Each thread writes a slot of its own, and the slots are read after the joins.
            results[i] = r;
            finished++;
        });
    }
    // Both wait on the queue before the wake.
    EXPECT_TRUE(threadwatch::waitUntil([&] { return isWaiting(ids[0]) && isWaiting(ids[1]); }))
        << "the waiters never blocked";
    LbqSignalQueueUserWake(&queue);
    EXPECT_TRUE(threadwatch::waitUntil([&] { return finished > 0; }));
    // A wake left pending for the other waiter would be what it sees next: an
    // entry arriving now wakes it, and it must take the entry instead.
    EXPECT_EQ(offer(0), LBQ_SUCCESS);
    // Stops on either outcome: the remaining waiter took the entry, or it finished because it saw
    // a second wake.
    EXPECT_TRUE(threadwatch::waitUntil([&] { return taken > 0 || finished > 1; }));
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(userWakes, 1);

    LbqSignalQueueShutdown(&queue);
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(userWakes, 1);
    // Which thread gets the wake is up to scheduling, so both pairings pass.
    EXPECT_TRUE((results[0] == LBQ_USER_WAKE && results[1] == LBQ_INTERRUPTED) ||
                (results[1] == LBQ_USER_WAKE && results[0] == LBQ_INTERRUPTED));
}

TEST_F(QueueTest, EmptyQueuePollResults)
{
    void* data;
    EXPECT_EQ(LbqPollQueueElement(&queue, &data), LBQ_NO_ELEMENT);
    EXPECT_EQ(LbqPeekQueueElement(&queue, &data), LBQ_NO_ELEMENT);
    LbqSignalQueueDrain(&queue);
    EXPECT_EQ(LbqPollQueueElement(&queue, &data), LBQ_INTERRUPTED);
}

// Producer and consumer on two threads: everything arrives once, in order.
TEST(QueueThreads, ProducerConsumerKeepsOrder)
{
    constexpr int kCount = 5000;
    LINKED_BLOCKING_QUEUE queue;
    ASSERT_EQ(LbqInitializeLinkedBlockingQueue(&queue, 8), 0);
    // Sized up front, so no item moves while its entry is queued.
    std::vector<Item> items(kCount);

    std::thread producer([&] {
        for (int i = 0; i < kCount; i++) {
            items[i].value = i;
            // A full queue refuses instead of blocking, so the same item is tried again until the
            // consumer has made room.
            while (LbqOfferQueueItem(&queue, &items[i], &items[i].entry) == LBQ_BOUND_EXCEEDED) {
                std::this_thread::yield();
            }
        }
        // A drain and not a shutdown: the entries still queued must reach the consumer before its
        // wait reports LBQ_INTERRUPTED.
        LbqSignalQueueDrain(&queue);
    });

    int expected = 0;
    void* data;
    int r;
    while ((r = LbqWaitForQueueElement(&queue, &data)) == LBQ_SUCCESS) {
        ASSERT_EQ(static_cast<Item*>(data)->value, expected);
        expected++;
    }
    producer.join();
    EXPECT_EQ(r, LBQ_INTERRUPTED);
    // Entries missing from the end would pass the order check above; this count catches them.
    EXPECT_EQ(expected, kCount);
    EXPECT_EQ(LbqDestroyLinkedBlockingQueue(&queue), nullptr);
}

} // namespace
