// The display link on the stand-in, on an X server the test starts: ticks
// at the display's rate (Xvfb reports none: 60 Hz), stopping waits for a
// running callback, and nothing runs after a stop or the last release.
#include <CoreVideo/CVDisplayLink.h>

#include "streaming/video/ffmpeg-renderers/RendererTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Ticks {
    std::atomic<int> count{0};
    std::atomic<bool> inCallback{false};
    std::atomic<int> slowTick{-1};  // the tick that takes 100 ms
    std::atomic<bool> slowStarted{false};
    std::atomic<uint64_t> lastHostTime{0};
    std::atomic<bool> hostTimesIncrease{true};
};

CVReturn countTick(CVDisplayLinkRef, const CVTimeStamp* now, const CVTimeStamp* output, CVOptionFlags,
                   CVOptionFlags*, void* context)
{
    auto* ticks = static_cast<Ticks*>(context);
    ticks->inCallback = true;
    if (now->hostTime <= ticks->lastHostTime.load() || output->hostTime <= now->hostTime) {
        ticks->hostTimesIncrease = false;
    }
    ticks->lastHostTime = now->hostTime;
    const int tick = ticks->count.fetch_add(1);
    if (tick == ticks->slowTick.load()) {
        ticks->slowStarted = true;
        std::this_thread::sleep_for(100ms);
    }
    ticks->inCallback = false;
    return kCVReturnSuccess;
}

class CVDisplayLinkTest : public rendertest::DisplayTest {};

// Xvfb reports 0 Hz: the link ticks at 60 Hz, about 30 times in half a
// second, with host times that grow.
TEST_F(CVDisplayLinkTest, TicksAtSixtyHertzWhereSdlReportsNoRate)
{
    CVDisplayLinkRef link = nullptr;
    ASSERT_EQ(CVDisplayLinkCreateWithCGDisplay(1, &link), kCVReturnSuccess);
    EXPECT_EQ(CVDisplayLinkGetCurrentCGDisplay(link), 1u);
    EXPECT_DOUBLE_EQ(CVDisplayLinkGetActualOutputVideoRefreshPeriod(link), 1.0 / 60);
    EXPECT_FALSE(CVDisplayLinkIsRunning(link));
    EXPECT_EQ(CVDisplayLinkStart(link), kCVReturnDisplayLinkCallbacksNotSet);

    Ticks ticks;
    ASSERT_EQ(CVDisplayLinkSetOutputCallback(link, countTick, &ticks), kCVReturnSuccess);
    ASSERT_EQ(CVDisplayLinkStart(link), kCVReturnSuccess);
    EXPECT_EQ(CVDisplayLinkStart(link), kCVReturnDisplayLinkAlreadyRunning);
    EXPECT_TRUE(CVDisplayLinkIsRunning(link));
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(CVDisplayLinkStop(link), kCVReturnSuccess);
    // Loose bounds: a loaded machine delays ticks, and late ones are not
    // made up for.
    EXPECT_GE(ticks.count.load(), 10);
    EXPECT_LE(ticks.count.load(), 31);
    EXPECT_TRUE(ticks.hostTimesIncrease.load());
    EXPECT_EQ(CVDisplayLinkStop(link), kCVReturnDisplayLinkNotRunning);

    // Started again, it ticks again.
    const int stopped = ticks.count.load();
    ASSERT_EQ(CVDisplayLinkStart(link), kCVReturnSuccess);
    std::this_thread::sleep_for(100ms);
    CVDisplayLinkRelease(link);
    EXPECT_GT(ticks.count.load(), stopped);
}

// A display that reports its rate (Xorg's dummy driver at 30 Hz) sets the
// link's: SDL's video is moved to that server for the test and back.
TEST_F(CVDisplayLinkTest, TicksAtTheRateSdlReports)
{
    streamtest::ScratchDir dir;
    std::unique_ptr<streamtest::XvfbServer> xorg = streamtest::XvfbServer::dummyXorg(dir.path(), 640, 480, 30);
    if (!xorg->running()) {
        GTEST_SKIP() << "Xorg with the dummy driver did not start (it needs root)";
    }
    const std::string previous = getenv("DISPLAY");
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    setenv("DISPLAY", xorg->display().c_str(), 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_DisplayMode mode;
    ASSERT_EQ(SDL_GetCurrentDisplayMode(0, &mode), 0);
    EXPECT_EQ(mode.refresh_rate, 30);

    CVDisplayLinkRef link = nullptr;
    ASSERT_EQ(CVDisplayLinkCreateWithCGDisplay(1, &link), kCVReturnSuccess);
    EXPECT_DOUBLE_EQ(CVDisplayLinkGetActualOutputVideoRefreshPeriod(link), 1.0 / 30);
    Ticks ticks;
    CVDisplayLinkSetOutputCallback(link, countTick, &ticks);
    CVDisplayLinkStart(link);
    std::this_thread::sleep_for(500ms);
    CVDisplayLinkRelease(link);
    EXPECT_GE(ticks.count.load(), 5);
    EXPECT_LE(ticks.count.load(), 16);

    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    setenv("DISPLAY", previous.c_str(), 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
}

// Stop returns only after the callback that runs has returned, and no tick
// follows it.
TEST_F(CVDisplayLinkTest, StopWaitsForTheRunningCallback)
{
    CVDisplayLinkRef link = nullptr;
    ASSERT_EQ(CVDisplayLinkCreateWithActiveCGDisplays(&link), kCVReturnSuccess);
    EXPECT_EQ(CVDisplayLinkGetCurrentCGDisplay(link), 1u);
    Ticks ticks;
    ticks.slowTick = 1;
    CVDisplayLinkSetOutputCallback(link, countTick, &ticks);
    CVDisplayLinkStart(link);
    while (!ticks.slowStarted.load()) {
        std::this_thread::yield();
    }
    CVDisplayLinkStop(link);
    EXPECT_FALSE(ticks.inCallback.load());
    const int count = ticks.count.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ticks.count.load(), count);
    CVDisplayLinkRelease(link);
}

// The last release stops a running link: its context may go right after.
TEST_F(CVDisplayLinkTest, LastReleaseStopsTheLink)
{
    CVDisplayLinkRef link = nullptr;
    ASSERT_EQ(CVDisplayLinkCreateWithCGDisplay(1, &link), kCVReturnSuccess);
    auto* ticks = new Ticks;
    CVDisplayLinkSetOutputCallback(link, countTick, ticks);
    CVDisplayLinkStart(link);
    while (ticks->count.load() == 0) {
        std::this_thread::yield();
    }
    CVDisplayLinkRetain(link);
    CVDisplayLinkRelease(link);
    EXPECT_TRUE(CVDisplayLinkIsRunning(link));
    CVDisplayLinkRelease(link);
    // A tick after this would write freed memory (AddressSanitizer).
    delete ticks;
    std::this_thread::sleep_for(50ms);
}

// Displays SDL does not have are refused.
TEST_F(CVDisplayLinkTest, UnknownDisplaysRefused)
{
    CVDisplayLinkRef link = nullptr;
    EXPECT_EQ(CVDisplayLinkCreateWithCGDisplay(0, &link), kCVReturnInvalidDisplay);
    EXPECT_EQ(CVDisplayLinkCreateWithCGDisplay(SDL_GetNumVideoDisplays() + 1, &link), kCVReturnInvalidDisplay);
    EXPECT_EQ(link, nullptr);
}

}  // namespace
