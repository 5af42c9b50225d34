// StreamUtils against real SDL windows on an X server the test starts.
#include "streaming/streamutils.h"

#include "SdlLogCapture.h"
#include "XvfbServer.h"

#include <SDL_vulkan.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

using streamtest::SdlLogCapture;
using streamtest::XvfbServer;

// The server's screen is built from these two numbers and the native mode test expects them back,
// so a change here carries through to both.
const int kScreenWidth = 1600;
const int kScreenHeight = 900;

// A unique_ptr skips its deleter when it holds null, so a failed SDL_CreateWindow can be wrapped
// first and asserted on afterwards. Windows die at the end of their test, while SDL is still up.
struct WindowDeleter {
    void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
};
using WindowPtr = std::unique_ptr<SDL_Window, WindowDeleter>;

// Starts one X server and one SDL video session for the whole suite, since both are slow to set up
// and keep process-wide state. Tests therefore share SDL's state, and any change to it or to the
// environment lasts into the next test unless undone.
class StreamUtilsDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_Xvfb = new XvfbServer(std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24");
        // Returning early leaves s_VideoReady false, so SDL_Init never runs without the server and
        // teardown skips SDL_Quit.
        if (!s_Xvfb->running()) {
            return;
        }
        // SDL picks its video driver during SDL_Init, so the environment has to be complete before
        // that call. The final 1 overwrites a value inherited from the shell.
        setenv("SDL_VIDEODRIVER", "x11", 1);
        // SDL's X11 driver opens a D-Bus connection (screen saver, input
        // methods) that it never shuts down. This X server has no bus of its
        // own; keep SDL off the machine's buses.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus", 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus", 1);
        s_VideoReady = SDL_Init(SDL_INIT_VIDEO) == 0;
    }

    static void TearDownTestSuite()
    {
        // SDL holds a connection to the X server, so it has to quit before the server is deleted.
        if (s_VideoReady) {
            SDL_Quit();
        }
        delete s_Xvfb;
        s_Xvfb = nullptr;
    }

    // A failed assertion here keeps the test body from running, so a broken setup is reported once
    // per test instead of as misleading display errors.
    void SetUp() override
    {
        ASSERT_TRUE(s_Xvfb->running()) << "Xvfb did not start";
        ASSERT_TRUE(s_VideoReady) << SDL_GetError();
    }

    static XvfbServer* s_Xvfb;
    static bool s_VideoReady;
};

XvfbServer* StreamUtilsDisplay::s_Xvfb = nullptr;
bool StreamUtilsDisplay::s_VideoReady = false;

TEST_F(StreamUtilsDisplay, UnknownRefreshRateCountsAsSixtyWithAWarning)
{
    // Xvfb has no refresh rate: every mode it reports says 0 Hz.
    SDL_DisplayMode current;
    ASSERT_EQ(SDL_GetCurrentDisplayMode(0, &current), 0);
    // Guards the premise: with a real rate reported, the fallback to 60 would not be exercised.
    ASSERT_EQ(current.refresh_rate, 0);

    WindowPtr windowed(SDL_CreateWindow("windowed", 0, 0, 640, 480, 0));
    ASSERT_TRUE(windowed) << SDL_GetError();
    {
        // The capture opens after the window exists, so messages from creating it cannot disturb
        // the total of 1.
        SdlLogCapture log;
        EXPECT_EQ(StreamUtils::getDisplayRefreshRate(windowed.get()), 60);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "Refresh rate unknown; assuming 60 Hz"), 1);
        EXPECT_EQ(log.total(), 1);
    }

    // Exclusive full screen reads the window's own mode, also at 0 Hz.
    WindowPtr fullscreen(SDL_CreateWindow("fullscreen", 0, 0, 640, 480, SDL_WINDOW_FULLSCREEN));
    ASSERT_TRUE(fullscreen) << SDL_GetError();
    // SDL_WINDOW_FULLSCREEN_DESKTOP contains the SDL_WINDOW_FULLSCREEN bit plus one more (0x1001
    // against 0x0001). Masking with the larger value and comparing with the smaller proves
    // exclusive full screen; testing the single bit would accept both.
    ASSERT_EQ(SDL_GetWindowFlags(fullscreen.get()) & SDL_WINDOW_FULLSCREEN_DESKTOP, SDL_WINDOW_FULLSCREEN);
    {
        SdlLogCapture log;
        EXPECT_EQ(StreamUtils::getDisplayRefreshRate(fullscreen.get()), 60);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "Refresh rate unknown; assuming 60 Hz"), 1);
    }
}

TEST_F(StreamUtilsDisplay, WindowWithoutADisplayFallsBackToTheFirst)
{
    SdlLogCapture log;
    // Two fallbacks run in a row: the failed lookup logs an error and display 0 is used, then its
    // 0 Hz gives the warning and 60.
    EXPECT_EQ(StreamUtils::getDisplayRefreshRate(nullptr), 60);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "Failed to get current display: Invalid window"), 1);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "Refresh rate unknown; assuming 60 Hz"), 1);
}

TEST_F(StreamUtilsDisplay, TestWindowIsHiddenAndReadyForVulkan)
{
    // Text input is switched on first so that finding it inactive below shows it was turned off in
    // between.
    SDL_StartTextInput();
    ASSERT_EQ(StreamUtils::getPlatformWindowFlags(), static_cast<int>(SDL_WINDOW_VULKAN));

    WindowPtr window(StreamUtils::createTestWindow());
    ASSERT_TRUE(window) << SDL_GetError();
    const Uint32 flags = SDL_GetWindowFlags(window.get());
    EXPECT_TRUE(flags & SDL_WINDOW_HIDDEN);
    EXPECT_FALSE(flags & SDL_WINDOW_SHOWN);
    EXPECT_TRUE(flags & SDL_WINDOW_VULKAN);
    EXPECT_FALSE(flags & SDL_WINDOW_FULLSCREEN);
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(window.get(), &width, &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
    EXPECT_FALSE(SDL_IsTextInputActive());

    // The flag is what a Vulkan renderer needs from the window.
    unsigned int extensionCount = 0;
    // A null name array asks SDL for the count alone.
    EXPECT_TRUE(SDL_Vulkan_GetInstanceExtensions(window.get(), &extensionCount, nullptr)) << SDL_GetError();
    EXPECT_GT(extensionCount, 0u);
}

TEST_F(StreamUtilsDisplay, WithoutAVulkanLoaderWindowsGetNoPlatformFlags)
{
    // SDL reads the loader's path from here each time it loads it.
    setenv("SDL_VULKAN_LIBRARY", "/nonexistent/libvulkan.so.1", 1);
    EXPECT_EQ(StreamUtils::getPlatformWindowFlags(), 0);
    WindowPtr window(StreamUtils::createTestWindow());
    // Unset before the assertion, because a failing ASSERT leaves the function at once and the bad
    // path would then reach later tests.
    unsetenv("SDL_VULKAN_LIBRARY");
    ASSERT_TRUE(window) << SDL_GetError();
    EXPECT_FALSE(SDL_GetWindowFlags(window.get()) & SDL_WINDOW_VULKAN);
    EXPECT_TRUE(SDL_GetWindowFlags(window.get()) & SDL_WINDOW_HIDDEN);
}

TEST_F(StreamUtilsDisplay, NativeModeIsTheDisplaysLargest)
{
    SDL_DisplayMode mode;
    // Starting from -1 shows that the zero offsets expected below were really written.
    SDL_Rect safeArea = {-1, -1, -1, -1};
    ASSERT_TRUE(StreamUtils::getNativeDesktopMode(0, &mode, &safeArea));
    EXPECT_EQ(mode.w, kScreenWidth);
    EXPECT_EQ(mode.h, kScreenHeight);
    SDL_DisplayMode first;
    // SDL sorts a display's modes from largest to smallest, so index 0 is the one to compare with.
    ASSERT_EQ(SDL_GetDisplayMode(0, 0, &first), 0);
    EXPECT_EQ(mode.format, first.format);
    EXPECT_EQ(mode.refresh_rate, first.refresh_rate);
    EXPECT_EQ(safeArea.x, 0);
    EXPECT_EQ(safeArea.y, 0);
    EXPECT_EQ(safeArea.w, kScreenWidth);
    EXPECT_EQ(safeArea.h, kScreenHeight);
}

TEST_F(StreamUtilsDisplay, NativeModeOfAnUnknownDisplayLeavesBothUntouched)
{
    // Valid indexes end at the count minus one. With one display this tries 1, 6 and -1: just past
    // the end, far past it, and negative.
    for (int index : {SDL_GetNumVideoDisplays(), SDL_GetNumVideoDisplays() + 5, -1}) {
        SDL_DisplayMode mode = {};
        mode.w = 11;
        mode.h = 22;
        mode.refresh_rate = 33;
        SDL_Rect safeArea = {1, 2, 3, 4};
        EXPECT_FALSE(StreamUtils::getNativeDesktopMode(index, &mode, &safeArea)) << "display " << index;
        EXPECT_EQ(mode.w, 11);
        EXPECT_EQ(mode.h, 22);
        EXPECT_EQ(mode.refresh_rate, 33);
        EXPECT_EQ(safeArea.x, 1);
        EXPECT_EQ(safeArea.y, 2);
        EXPECT_EQ(safeArea.w, 3);
        EXPECT_EQ(safeArea.h, 4);
    }
}

// Uses plain TEST, so the fixture's SDL session is not started for it; the assertion below
// confirms that no video subsystem is left running.
TEST(StreamUtilsWithoutVideo, NoNativeModeAndNoPlatformFlags)
{
    ASSERT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
    SDL_DisplayMode mode = {};
    mode.w = 11;
    SDL_Rect safeArea = {1, 2, 3, 4};
    EXPECT_FALSE(StreamUtils::getNativeDesktopMode(0, &mode, &safeArea));
    EXPECT_EQ(mode.w, 11);
    EXPECT_EQ(safeArea.w, 3);
    EXPECT_EQ(StreamUtils::getPlatformWindowFlags(), 0);
}

} // namespace
