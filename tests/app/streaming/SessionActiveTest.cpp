// The running session as other threads reach it: a reference keeps it alive
// until released, and the end of a stream waits for every reference.

#include "streaming/session.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

constexpr auto kBound = std::chrono::seconds(30);

struct SessionFixture : ::testing::Test {
    NvApp app;
    Session first{nullptr, app};
    Session second{nullptr, app};
};

TEST_F(SessionFixture, OnlyTheRunningSessionIsHandedOut)
{
    EXPECT_FALSE(Session::active());

    first.makeActive();
    {
        Session::ActiveRef ref = Session::active();
        ASSERT_TRUE(ref);
        EXPECT_EQ(ref.get(), &first);
    }
    first.releaseActive();
    EXPECT_FALSE(Session::active());

    // Releasing a session that is not the running one leaves the running one.
    second.makeActive();
    first.releaseActive();
    EXPECT_EQ(Session::active().get(), &second);
    second.releaseActive();
    EXPECT_FALSE(Session::active());
}

TEST_F(SessionFixture, SerialsTellSessionsApart)
{
    EXPECT_NE(first.serial(), second.serial());
    NvApp other;
    auto* later = new Session(nullptr, other);
    uint64_t laterSerial = later->serial();
    delete later;
    Session reused(nullptr, other);
    EXPECT_NE(reused.serial(), laterSerial) << "a session at a reused address is another session";
}

TEST_F(SessionFixture, EndOfStreamWaitsForEveryReference)
{
    first.makeActive();
    std::promise<void> taken;
    std::promise<void> mayRelease;
    std::atomic<bool> releasedActive{false};
    std::atomic<bool> sawReleaseFinished{true};

    std::thread holder([&] {
        Session::ActiveRef ref = Session::active();
        taken.set_value();
        mayRelease.get_future().wait();
        sawReleaseFinished = releasedActive.load();
    });
    taken.get_future().wait();

    std::thread cleanup([&] {
        first.releaseActive();
        releasedActive = true;
    });

    // Once the clean-up has stopped handing the session out it is waiting
    // for the holder; it must still be waiting when the holder lets go.
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (Session::active() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_FALSE(Session::active());
    mayRelease.set_value();
    holder.join();
    cleanup.join();

    EXPECT_FALSE(sawReleaseFinished) << "the clean-up ended while a reference was held";
    EXPECT_TRUE(releasedActive);
}

TEST_F(SessionFixture, MovedReferencesReleaseOnce)
{
    first.makeActive();
    {
        Session::ActiveRef a = Session::active();
        Session::ActiveRef b = std::move(a);
        EXPECT_FALSE(a);
        Session::ActiveRef c;
        c = std::move(b);
        EXPECT_EQ(c.get(), &first);
    }
    // Every reference is gone: the clean-up returns at once.
    auto done = std::async(std::launch::async, [&] { first.releaseActive(); });
    EXPECT_EQ(done.wait_for(kBound), std::future_status::ready);
}

TEST(SessionLifetime, DestroyedRunningSessionIsNoLongerHandedOut)
{
    NvApp app;
    auto* session = new Session(nullptr, app);
    session->makeActive();
    delete session;
    EXPECT_FALSE(Session::active());
}

} // namespace

namespace {

// SDL's event queue without a video driver: barriers are counted only when
// they reach the queue.
TEST(SessionFlushBarrier, CountedOnlyWhenQueued)
{
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    NvApp app;
    Session session(nullptr, app);

    session.flushWindowEvents();
    EXPECT_EQ(session.pendingFlushBarriers(), 1);
    SDL_Event event;
    ASSERT_EQ(SDL_PollEvent(&event), 1);
    EXPECT_EQ(event.type, static_cast<Uint32>(SDL_USEREVENT));
    EXPECT_EQ(event.user.code, SessionEventFlushBarrier);
    session.consumeFlushBarrier();
    EXPECT_EQ(session.pendingFlushBarriers(), 0);

    // A refused barrier is never consumed: nothing may wait for it.
    SDL_SetEventFilter([](void*, SDL_Event*) { return 0; }, nullptr);
    session.flushWindowEvents();
    EXPECT_EQ(session.pendingFlushBarriers(), 0);
    SDL_SetEventFilter(nullptr, nullptr);
    session.consumeFlushBarrier();
    EXPECT_EQ(session.pendingFlushBarriers(), 0);
    SDL_Quit();
}

} // namespace
