// The main dispatch queue: what runs, when, and on which thread; and the wake
// event that gets the session's SDL loop to drain it.
#include <dispatch/dispatch.h>

#include <SDL.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class MainQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvapple::markMainThread();
        qvapple::drainMainQueue();
    }
    void TearDown() override { qvapple::drainMainQueue(); }
};

TEST_F(MainQueueTest, RunsBlocksInOrderOnlyWhenDrained)
{
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        dispatch_async(dispatch_get_main_queue(), [&order, i] { order.push_back(i); });
    }
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(qvapple::pendingMainQueueBlocks(), 5);
    EXPECT_EQ(qvapple::drainMainQueue(), 5);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(qvapple::drainMainQueue(), 0);
}

// A block that queues another must not keep the drain going forever: the
// new one waits for the next turn of the loop.
TEST_F(MainQueueTest, WorkQueuedWhileDrainingWaitsForTheNextDrain)
{
    int runs = 0;
    bool stop = false;
    std::function<void()> again = [&] {
        ++runs;
        if (!stop) {
            dispatch_async(dispatch_get_main_queue(), again);
        }
    };
    dispatch_async(dispatch_get_main_queue(), again);
    EXPECT_EQ(qvapple::drainMainQueue(), 1);
    EXPECT_EQ(qvapple::drainMainQueue(), 1);
    EXPECT_EQ(runs, 2);
    stop = true;
    EXPECT_EQ(qvapple::drainMainQueue(), 1);
    EXPECT_EQ(qvapple::pendingMainQueueBlocks(), 0);
}

// The overlay update blocks of a renderer being destroyed are cancelled:
// whatever was queued must not run afterwards, and the block's last
// reference may be the queue's.
TEST_F(MainQueueTest, CancelledBlocksNeverRunAndAreFreed)
{
    auto ran = std::make_shared<int>(0);
    dispatch_block_t block = dispatch_block_create(DISPATCH_BLOCK_DETACHED, [ran] { ++*ran; });
    dispatch_async(dispatch_get_main_queue(), block);
    dispatch_async(dispatch_get_main_queue(), block);
    EXPECT_EQ(qvapple::drainMainQueue(), 2);
    EXPECT_EQ(*ran, 2);

    dispatch_async(dispatch_get_main_queue(), block);
    EXPECT_EQ(dispatch_block_testcancel(block), 0);
    dispatch_block_cancel(block);
    EXPECT_NE(dispatch_block_testcancel(block), 0);
    Block_release(block);  // the queue holds the last reference now
    EXPECT_EQ(ran.use_count(), 2);
    EXPECT_EQ(qvapple::drainMainQueue(), 0);
    EXPECT_EQ(*ran, 2);
    EXPECT_EQ(ran.use_count(), 1);
}

// Many threads queue at once (overlay notifications, display-link ticks)
// while the main thread drains; every block runs once, on the main thread.
TEST_F(MainQueueTest, BlocksFromOtherThreadsRunOnceOnTheMainThread)
{
    constexpr int threads = 4, perThread = 500;
    std::atomic<int> ran{0}, offMain{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                dispatch_async(dispatch_get_main_queue(), [&] {
                    ran.fetch_add(1);
                    if (!qvapple::isMainThread()) {
                        offMain.fetch_add(1);
                    }
                });
            }
        });
    }
    std::thread joiner([&] {
        for (auto& sender : senders) {
            sender.join();
        }
        done = true;
    });
    while (!done) {
        qvapple::drainMainQueue();
    }
    joiner.join();
    qvapple::drainMainQueue();
    EXPECT_EQ(ran.load(), threads * perThread);
    EXPECT_EQ(offMain.load(), 0);
}

TEST_F(MainQueueTest, SyncFromAnotherThreadWaitsForTheMainThread)
{
    std::atomic<bool> returned{false};
    bool ranOnMain = false;
    std::thread caller([&] {
        dispatch_sync(dispatch_get_main_queue(), [&] { ranOnMain = qvapple::isMainThread(); });
        returned = true;
    });
    while (qvapple::pendingMainQueueBlocks() == 0) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(returned.load());
    qvapple::drainMainQueue();
    caller.join();
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(ranOnMain);

    bool ranInline = false;
    dispatch_sync(dispatch_get_main_queue(), [&] { ranInline = true; });
    EXPECT_TRUE(ranInline);
}

// The session's loop waits up to a second for an event; queued work must
// wake it at once, with an event type the loop does not mistake for its own
// SDL_USEREVENT codes.
TEST_F(MainQueueTest, QueuingWakesAWaitingSdlLoop)
{
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    const uint32_t wakeType = qvapple::mainQueueWakeEventType();
    EXPECT_NE(wakeType, 0u);
    EXPECT_NE(wakeType, uint32_t(SDL_USEREVENT));

    std::thread sender([] {
        SDL_Delay(50);
        dispatch_async(dispatch_get_main_queue(), [] {});
    });
    SDL_Event event;
    const Uint32 start = SDL_GetTicks();
    ASSERT_EQ(SDL_WaitEventTimeout(&event, 5000), 1);
    EXPECT_LT(SDL_GetTicks() - start, 4000u);
    EXPECT_EQ(event.type, wakeType);
    sender.join();
    EXPECT_EQ(qvapple::drainMainQueue(), 1);
    SDL_Quit();
}

}  // namespace
