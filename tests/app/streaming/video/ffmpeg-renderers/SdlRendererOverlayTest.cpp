// The session's overlays as SdlRenderer draws them: the real overlay manager
// and font, a running session, a real window read back through the X server.
#include "streaming/video/ffmpeg-renderers/sdlvid.h"

#include "OverlayScenarios.h"
#include "RendererTestSupport.h"
#include "streaming/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace rendertest;
using streamtest::FramePtr;
using Overlay::OverlayPerformanceStats;
using Overlay::OverlayStatusUpdate;

// A black limited-range BT.601 picture.
FramePtr blackFrame(int width, int height)
{
    // Luma 16 is black in limited range and chroma 128 is neutral, so the picture itself matches
    // neither yellow() nor red(): such pixels in a read-back come from an overlay.
    return flatFrame(width, height, 16, 128, 128, AVCOL_RANGE_MPEG, AVCOL_SPC_SMPTE170M);
}

class SdlRendererOverlays : public DisplayTest {
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the setup would go on with no display.
        if (HasFatalFailure()) {
            return;
        }
        session = std::make_unique<Session>(nullptr, app);
        session->makeActive();
        window = createWindow(1280, 720);
        ASSERT_TRUE(window) << SDL_GetError();
        renderer = std::make_unique<SdlRenderer>();
        DECODER_PARAMETERS params;
        params.window = window.get();
        params.videoFormat = VIDEO_H264;
        params.width = 1280;
        params.height = 720;
        params.frameRate = 60;
        ASSERT_TRUE(renderer->initialize(&params));
        renderer->prepareToRender();
        frame = blackFrame(1280, 720);
        ASSERT_TRUE(frame);
        overlays().setOverlayRenderer(renderer.get());
    }

    void TearDown() override
    {
        // An early return from SetUp leaves session null, and overlays() dereferences it.
        if (session) {
            // The manager was given a raw pointer to the renderer, so it is detached before the
            // renderer is destroyed.
            overlays().setOverlayRenderer(nullptr);
            renderer.reset();
            session->releaseActive();
        }
    }

    Overlay::OverlayManager& overlays() { return session->getOverlayManager(); }

    // Redraws the same frame each time, so two pictures at one window size differ only by what the
    // overlays added.
    Picture show()
    {
        renderer->renderFrame(frame.get());
        return readWindow(window.get());
    }

    // Members are destroyed in reverse order: the renderer goes before its window, and the session
    // before app.
    NvApp app;
    std::unique_ptr<Session> session;
    WindowPtr window;
    std::unique_ptr<SdlRenderer> renderer;
    FramePtr frame;
};

TEST_F(SdlRendererOverlays, StatisticsTopLeftStatusBottomLeft)
{
    overlays().setOverlayState(OverlayPerformanceStats, true);
    overlays().updateOverlayText(OverlayPerformanceStats, "Frames 60\nLatency 5 ms");
    overlays().setOverlayState(OverlayStatusUpdate, true);
    overlays().updateOverlayText(OverlayStatusUpdate, "Poor connection");

    Picture shown = show();
    Found stats = yellow(shown);
    Found status = red(shown);
    // The counts come first because an empty Found has maxX and maxY of -1, which would pass the
    // upper bounds below.
    ASSERT_GT(stats.count, 100);
    ASSERT_GT(status.count, 100);
    // Text starts right after its 4-pixel outline.
    EXPECT_LT(stats.minX, 12);
    EXPECT_LT(stats.minY, 16);
    // Half of 1280x720: the statistics must stay within the top left quarter.
    EXPECT_LT(stats.maxX, 640);
    EXPECT_LT(stats.maxY, 360);
    EXPECT_LT(status.minX, 12);
    EXPECT_GT(status.minY, 360);
    EXPECT_GT(status.maxY, 720 - 24);

    // The window grows (handled in place): the status line follows the
    // bottom edge, the statistics stay in the corner, above the picture's
    // bars.
    WINDOW_STATE_CHANGE_INFO change;
    change.window = window.get();
    change.changeFlags = WINDOW_CHANGE_SIZE;
    SDL_SetWindowSize(window.get(), 1280, 900);
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(window.get(), &width, &height);
    // The layout checks below rely on the new height, so the resize must have taken effect.
    ASSERT_EQ(height, 900);
    ASSERT_TRUE(renderer->notifyWindowChanged(&change));

    shown = show();
    stats = yellow(shown);
    status = red(shown);
    EXPECT_LT(stats.minY, 16);
    EXPECT_GT(status.minY, 450);
    // A status line left at its old place would end at row 719 at most, well short of 876.
    EXPECT_GT(status.maxY, 900 - 24);
}

TEST_F(SdlRendererOverlays, DisabledOverlayLeavesNothingBehind)
{
    disabledOverlayLeavesNothingBehind(overlays(), [this] { return show(); }, true);
}

TEST_F(SdlRendererOverlays, UpdatesFromAnotherThreadWhileDrawing)
{
    // The drawing callback ignores its argument and skips the read-back; only the second callback
    // reads the window.
    updatesFromAnotherThreadWhileDrawing(
        overlays(), [this](int) { renderer->renderFrame(frame.get()); }, [this] { return show(); }, 300, 10);
}

} // namespace
