// PlVkRenderer's swapchain frames on lavapipe with a real window: the open
// frame always goes out (after a failed mapping, or when no frame came), GPU
// and surface loss hand recovery to the session, delayed presentations move
// to a two-deep swapchain once, and the output colour follows the frames.
#include "PlVkTestSupport.h"

extern "C" {
#include <libavutil/mastering_display_metadata.h>
}

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace plvktest;
using streamtest::FramePtr;

enum class Colour { Red, Green, Blue };

// A full-range BT.709 frame of one colour.
FramePtr solidFrame(Colour colour, int width = 320, int height = 180)
{
    struct Yuv {
        uint8_t y, u, v;
    };
    static const Yuv kValues[] = {{54, 99, 255}, {182, 30, 12}, {18, 255, 116}};
    const Yuv value = kValues[static_cast<int>(colour)];
    return flatFrame(width, height, value.y, value.u, value.v, AVCOL_RANGE_JPEG);
}

bool centreIs(const Picture& picture, Colour colour)
{
    if (picture.width == 0) {
        return false;
    }
    const uint8_t* p = picture.pixel(picture.width / 2, picture.height / 2);
    const int rgb[3] = {p[2], p[1], p[0]};
    const int wanted = static_cast<int>(colour);
    for (int c = 0; c < 3; c++) {
        if ((c == wanted) != (rgb[c] > 150)) {
            return false;
        }
        if (c != wanted && rgb[c] > 90) {
            return false;
        }
    }
    return true;
}

// A frame no mapping can take: VideoToolbox frames need a Metal texture
// cache this platform lacks.
FramePtr videoToolboxFrame()
{
    FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_VIDEOTOOLBOX;
    frame->width = 320;
    frame->height = 180;
    return frame;
}

// A software frame libplacebo cannot map (palette formats have no planes it
// knows).
FramePtr paletteFrame()
{
    FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_PAL8;
    frame->width = 320;
    frame->height = 180;
    if (av_frame_get_buffer(frame.get(), 0) != 0) {
        return nullptr;
    }
    return frame;
}

// Counts the swapchain's colour hints while alive.
struct RecordedHints {
    RecordedHints() { plvk_record_hints(true); }
    ~RecordedHints() { plvk_record_hints(false); }
    int take(pl_color_space* last = nullptr) { return plvk_take_recorded_hints(last); }
};

class PlVkRendererFrames : public PlVkRendererSetup {
protected:
    void SetUp() override
    {
        PlVkRendererSetup::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        takeDeviceResets();
        renderer_ = std::make_unique<PlVkRenderer>(AV_HWDEVICE_TYPE_NONE, nullptr);
        DECODER_PARAMETERS params = parametersFor(window_.get(), VIDEO_H264);
        ASSERT_TRUE(renderer_->initialize(&params));
    }

    void TearDown() override
    {
        renderer_.reset();
        window_.reset();
        settleXErrors();
        takeDeviceResets();
        PlVkRendererSetup::TearDown();
    }

    void show(const AVFrame* frame)
    {
        renderer_->waitToRender();
        renderer_->renderFrame(const_cast<AVFrame*>(frame));
    }

    bool windowShows(Colour colour)
    {
        return centreIs(waitForWindow(window_.get(), [&](const Picture& p) { return centreIs(p, colour); }), colour);
    }

    PlVkRendererInspector inspector() { return PlVkRendererInspector(*renderer_); }

    std::unique_ptr<PlVkRenderer> renderer_;
};

TEST_F(PlVkRendererFrames, FramesAreDrawnOnlyIntoAFrameOpenedByWaitToRender)
{
    FramePtr red = solidFrame(Colour::Red);
    FramePtr green = solidFrame(Colour::Green);
    show(red.get());
    EXPECT_FALSE(inspector().frameOpen());
    EXPECT_TRUE(windowShows(Colour::Red));

    // No frame open: nothing is drawn, the window keeps its picture.
    renderer_->renderFrame(green.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(centreIs(readWindow(window_.get()), Colour::Red));

    // Stopping with a frame open submits it and closes it.
    renderer_->waitToRender();
    EXPECT_TRUE(inspector().frameOpen());
    renderer_->cleanupRenderContext();
    EXPECT_FALSE(inspector().frameOpen());
    show(green.get());
    EXPECT_TRUE(windowShows(Colour::Green));
}

// A frame that fails to map is dropped, but its swapchain frame still goes
// out: left open, every later acquisition failed and the picture froze.
TEST_F(PlVkRendererFrames, FailedMappingsLeaveNoFrameOpen)
{
    struct Case {
        const char* name;
        FramePtr (*make)();
        const char* error;
    };
    const Case cases[] = {
        {"VideoToolbox", videoToolboxFrame, "Unable to map VT frames without Metal texture cache"},
        {"Palette", paletteFrame, "pl_map_avframe_ex() failed"},
    };
    const Colour colours[] = {Colour::Red, Colour::Green, Colour::Blue};
    int shown = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramePtr bad = c.make();
        ASSERT_TRUE(bad);
        SdlLogCapture log;
        EXPECT_FALSE(renderer_->testRenderFrame(bad.get()));
        for (int i = 0; i < 4; i++) {
            show(bad.get());
            EXPECT_FALSE(inspector().frameOpen());
        }
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, c.error), 5);
        // Frames keep showing after it, the last one in the window.
        const Colour colour = colours[shown++ % 3];
        FramePtr good = solidFrame(colour);
        for (int i = 0; i < 100; i++) {
            show(good.get());
        }
        EXPECT_TRUE(windowShows(colour));
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "pl_swapchain_submit_frame() failed"), 0);
    }
    EXPECT_EQ(takeDeviceResets(), 0);
}

// waitToRender without a frame after it (the pacer dropped one): the stale
// open frame is presented first, and the next frame still shows.
TEST_F(PlVkRendererFrames, StaleOpenFrameIsPresentedBeforeTheNext)
{
    SdlLogCapture log;
    const Colour colours[] = {Colour::Red, Colour::Blue, Colour::Green};
    for (Colour colour : colours) {
        renderer_->waitToRender();
        renderer_->waitToRender();
        renderer_->waitToRender();
        FramePtr frame = solidFrame(colour);
        renderer_->renderFrame(frame.get());
        EXPECT_TRUE(windowShows(colour));
    }
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, ""), 0);
}

TEST_F(PlVkRendererFrames, LostGpuHandsRecoveryToTheSession)
{
    SdlLogCapture log;
    {
        ForcedFailures lost(PLVK_TEST_FAIL_GPU_LOST);
        renderer_->waitToRender();
        EXPECT_FALSE(inspector().frameOpen());
        renderer_->waitToRender();
    }
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "GPU is in failed state. Recreating renderer."), 2);
    EXPECT_EQ(takeDeviceResets(), 2);
}

// At 60 frames a second more than 18 ms (1100 / 60) is slow. Half a
// second's worth of slow frames more than fast ones switches to a two-deep
// swapchain once, at the next presented frame.
TEST_F(PlVkRendererFrames, DelayedPresentationsSwitchToATwoDeepSwapchainOnce)
{
    struct Step {
        uint32_t elapsedMs;
        int count;
        int slowAfter;
    };
    const Step steps[] = {
        {18, 3, 0},  // at the limit: fast, and the count stays at 0
        {19, 10, 10},
        {5, 4, 6},   // fast ones take slow ones back
        {40, 23, 29},
    };
    for (const Step& step : steps) {
        for (int i = 0; i < step.count; i++) {
            inspector().timeRender(step.elapsedMs);
        }
        EXPECT_EQ(inspector().slowPresentCount(), step.slowAfter) << step.elapsedMs << " ms";
    }

    SdlLogCapture log;
    FramePtr red = solidFrame(Colour::Red);
    renderer_->waitToRender();
    // The real timed render of the open frame may itself count either way:
    // set the count to one below the switch.
    while (inspector().slowPresentCount() < 29) {
        inspector().timeRender(40);
    }
    while (inspector().slowPresentCount() > 29) {
        inspector().timeRender(0);
    }
    renderer_->renderFrame(red.get());
    EXPECT_EQ(inspector().swapchainDepth(), 1);

    renderer_->waitToRender();
    while (inspector().slowPresentCount() < 30) {
        inspector().timeRender(40);
    }
    RecordedHints hints;
    renderer_->renderFrame(red.get());
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "Switching to triple-buffered swapchain after delayed presentations"),
              1);
    EXPECT_EQ(inspector().swapchainDepth(), 2);
    ASSERT_NE(inspector().swapchain(), nullptr);
    // The new swapchain is told the stream's colour at once.
    pl_color_space hinted;
    EXPECT_EQ(hints.take(&hinted), 1);
    EXPECT_TRUE(pl_color_space_equal(&hinted, &pl_color_space_srgb));

    // It never switches again, and frames keep showing.
    for (int i = 0; i < 40; i++) {
        inspector().timeRender(40);
    }
    FramePtr blue = solidFrame(Colour::Blue);
    show(blue.get());
    show(blue.get());
    EXPECT_TRUE(windowShows(Colour::Blue));
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "Switching to triple-buffered swapchain after delayed presentations"),
              1);
    EXPECT_EQ(takeDeviceResets(), 0);
}

// A failed switch leaves no swapchain: the session is asked to rebuild the
// renderer, and until then nothing is drawn (it crashed on the next wait).
TEST_F(PlVkRendererFrames, FailedSwapchainSwitchRendersNothingUntilRebuilt)
{
    FramePtr red = solidFrame(Colour::Red);
    renderer_->waitToRender();
    while (inspector().slowPresentCount() < 30) {
        inspector().timeRender(40);
    }
    SdlLogCapture log;
    {
        ForcedFailures noSwapchain(PLVK_TEST_FAIL_SWAPCHAIN);
        renderer_->renderFrame(red.get());
    }
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "pl_vulkan_create_swapchain() failed"), 1);
    EXPECT_EQ(takeDeviceResets(), 1);
    EXPECT_EQ(inspector().swapchain(), nullptr);

    for (int i = 0; i < 3; i++) {
        show(red.get());
        EXPECT_FALSE(inspector().frameOpen());
    }
    renderer_->cleanupRenderContext();
    EXPECT_EQ(takeDeviceResets(), 0);
}

// The window's surface is gone (its X window destroyed): frames can no
// longer start. After a second's worth of failures on a shown window of
// non-zero size, the session is asked once to rebuild the renderer.
TEST_F(PlVkRendererFrames, LostSurfaceAsksForARebuildOnce)
{
    FramePtr red = solidFrame(Colour::Red);
    show(red.get());
    ASSERT_TRUE(destroyXWindow(window_.get()));

    SdlLogCapture log;
    int resetAt = -1;
    for (int i = 1; i <= 150; i++) {
        show(red.get());
        ASSERT_FALSE(inspector().frameOpen()) << "frame " << i;
        if (resetAt < 0 && takeDeviceResets() > 0) {
            resetAt = i;
        }
    }
    // A frame or two may still start on the old images.
    EXPECT_GE(resetAt, 60);
    EXPECT_LE(resetAt, 62);
    EXPECT_EQ(takeDeviceResets(), 0);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "Vulkan swapchain frames keep failing. Recreating renderer."), 1);
}

TEST_F(PlVkRendererFrames, HiddenWindowWithFailingFramesIsNotRebuilt)
{
    FramePtr red = solidFrame(Colour::Red);
    show(red.get());
    SDL_HideWindow(window_.get());
    ASSERT_TRUE(destroyXWindow(window_.get()));
    for (int i = 0; i < 150; i++) {
        show(red.get());
    }
    EXPECT_EQ(takeDeviceResets(), 0);
}

// The output colour space follows the frames: BT.709 SDR frames are shown
// as sRGB, HDR10 frames are drawn (lavapipe's surface has no HDR10, so the
// output stays SDR) and SDR frames after them switch back.
TEST_F(PlVkRendererFrames, OutputColourFollowsTheFrames)
{
    RecordedHints hints;
    pl_color_space hinted;
    FramePtr sdr = solidFrame(Colour::Green);
    show(sdr.get());
    EXPECT_TRUE(pl_color_space_equal(&inspector().lastColorspace(), &pl_color_space_bt709));
    // BT.709 video is shown as sRGB, hinted once while it does not change.
    EXPECT_EQ(hints.take(&hinted), 1);
    EXPECT_TRUE(pl_color_space_equal(&hinted, &pl_color_space_srgb));
    show(sdr.get());
    show(sdr.get());
    EXPECT_EQ(hints.take(), 0);

    FramePtr hdr(av_frame_alloc());
    hdr->format = AV_PIX_FMT_YUV420P10LE;
    hdr->width = 320;
    hdr->height = 180;
    hdr->color_range = AVCOL_RANGE_JPEG;
    hdr->colorspace = AVCOL_SPC_BT2020_NCL;
    hdr->color_primaries = AVCOL_PRI_BT2020;
    hdr->color_trc = AVCOL_TRC_SMPTE2084;
    ASSERT_EQ(av_frame_get_buffer(hdr.get(), 0), 0);
    for (int plane = 0; plane < 3; plane++) {
        const int rows = plane == 0 ? 180 : 90;
        const int columns = plane == 0 ? 320 : 160;
        for (int y = 0; y < rows; y++) {
            auto* row = reinterpret_cast<uint16_t*>(hdr->data[plane] + static_cast<ptrdiff_t>(y) * hdr->linesize[plane]);
            for (int x = 0; x < columns; x++) {
                row[x] = plane == 0 ? 400 : 512;
            }
        }
    }
    AVMasteringDisplayMetadata* mastering = av_mastering_display_metadata_create_side_data(hdr.get());
    ASSERT_NE(mastering, nullptr);
    mastering->has_luminance = 1;
    mastering->min_luminance = av_make_q(0, 10000);
    mastering->max_luminance = av_make_q(1000, 1);

    DECODER_PARAMETERS params = parametersFor(window_.get(), VIDEO_HEVC_MAIN10);
    renderer_.reset();
    renderer_ = std::make_unique<PlVkRenderer>(AV_HWDEVICE_TYPE_NONE, nullptr);
    SdlLogCapture log;
    ASSERT_TRUE(renderer_->initialize(&params));
    // A 10-bit stream starts from a wide-gamut hint before any frame.
    EXPECT_EQ(hints.take(&hinted), 1);
    EXPECT_TRUE(pl_color_space_equal(&hinted, &pl_color_space_hdr10) ||
                (hinted.primaries == PL_COLOR_PRIM_BT_709 && hinted.transfer != PL_COLOR_TRC_BT_1886));
    show(hdr.get());
    EXPECT_EQ(inspector().lastColorspace().transfer, PL_COLOR_TRC_PQ);
    EXPECT_EQ(inspector().lastColorspace().primaries, PL_COLOR_PRIM_BT_2020);
    EXPECT_EQ(hints.take(&hinted), 1);
    EXPECT_EQ(hinted.transfer, PL_COLOR_TRC_PQ);
    // The mastering black level of 0 reached the swapchain as 1e-6.
    EXPECT_FLOAT_EQ(hinted.hdr.min_luma, 1e-6f);
    show(hdr.get());
    EXPECT_EQ(hints.take(), 0);
    // A grey picture, not black: the PQ signal was tone-mapped for SDR.
    const Picture grey = waitForWindow(window_.get(), [](const Picture& p) {
        return p.width > 0 && p.pixel(p.width / 2, p.height / 2)[1] > 40;
    });
    EXPECT_GT(grey.pixel(grey.width / 2, grey.height / 2)[1], 40);

    show(sdr.get());
    EXPECT_TRUE(pl_color_space_equal(&inspector().lastColorspace(), &pl_color_space_bt709));
    EXPECT_EQ(hints.take(&hinted), 1);
    EXPECT_TRUE(pl_color_space_equal(&hinted, &pl_color_space_srgb));
    EXPECT_TRUE(windowShows(Colour::Green));
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "Unknown colour space"), 0);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "pl_render_image() failed"), 0);
}

// An HDR10 frame (PQ, BT.2020, 10 bits) as the renderer maps it, drawn into
// an offscreen target of its own colour space, where no tone or gamut
// mapping applies: only the BT.2020 matrix, compared with libswscale's.
TEST_F(PlVkRendererSetup, Hdr10FramesMapWithTheirOwnMatrix)
{
    static streamtest::ScratchDir dir;
    const ClipSpec clip{"libx265", "yuv420p10le", 320, 180,
                        {"-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "smpte2084",
                         "-color_range", "pc", "-x265-params", "log-level=error"},
                        1};
    std::vector<FramePtr> frames = clipFrames(dir, clip);
    ASSERT_FALSE(frames.empty()) << "ffmpeg could not make the HDR10 clip";
    const AVFrame* frame = frames[0].get();
    ASSERT_EQ(frame->format, AV_PIX_FMT_YUV420P10LE);
    ASSERT_EQ(frame->color_trc, AVCOL_TRC_SMPTE2084);

    PlVkRenderer renderer(AV_HWDEVICE_TYPE_NONE, nullptr);
    DECODER_PARAMETERS params = parametersFor(window_.get(), VIDEO_HEVC_MAIN10);
    ASSERT_TRUE(renderer.initialize(&params));
    PlVkRendererInspector inspector(renderer);
    pl_gpu gpu = inspector.vulkan()->gpu;

    pl_frame image;
    AVFrame* readBack = nullptr;
    ASSERT_TRUE(inspector.map(frame, &image, &readBack));
    PlVkRendererInspector::fixUp(frame, &image);
    EXPECT_EQ(image.color.transfer, PL_COLOR_TRC_PQ);
    EXPECT_EQ(image.repr.sys, PL_COLOR_SYSTEM_BT_2020_NC);

    pl_tex_params texParams = {};
    texParams.w = frame->width;
    texParams.h = frame->height;
    texParams.format = pl_find_named_fmt(gpu, "rgba8");
    ASSERT_NE(texParams.format, nullptr);
    texParams.renderable = true;
    texParams.host_readable = true;
    pl_tex target = pl_tex_create(gpu, &texParams);
    ASSERT_NE(target, nullptr);
    pl_frame out = {};
    out.num_planes = 1;
    out.planes[0].texture = target;
    out.planes[0].components = 4;
    out.planes[0].component_mapping[0] = PL_CHANNEL_R;
    out.planes[0].component_mapping[1] = PL_CHANNEL_G;
    out.planes[0].component_mapping[2] = PL_CHANNEL_B;
    out.planes[0].component_mapping[3] = PL_CHANNEL_A;
    out.repr = pl_color_repr_rgb;
    out.color = image.color;
    pl_render_params renderParams = pl_render_fast_params;
    renderParams.skip_anti_aliasing = true;
    EXPECT_TRUE(pl_render_image(inspector.renderer(), &image, &out, &renderParams));

    std::vector<uint8_t> rgba(static_cast<size_t>(frame->width) * frame->height * 4);
    pl_tex_transfer_params download = {};
    download.tex = target;
    download.ptr = rgba.data();
    EXPECT_TRUE(pl_tex_download(gpu, &download));
    pl_tex_destroy(gpu, &target);
    inspector.unmap(frame, &image, &readBack);

    Picture shown;
    shown.width = frame->width;
    shown.height = frame->height;
    shown.bgrx.resize(rgba.size());
    for (size_t i = 0; i < rgba.size(); i += 4) {
        shown.bgrx[i] = rgba[i + 2];
        shown.bgrx[i + 1] = rgba[i + 1];
        shown.bgrx[i + 2] = rgba[i];
    }
    const double same = meanDifference(shown, referencePicture(frame, SWS_CS_BT2020, true, frame->width,
                                                               frame->height));
    const double wrongMatrix = meanDifference(shown, referencePicture(frame, SWS_CS_ITU709, true, frame->width,
                                                                      frame->height));
    const double wrongRange = meanDifference(shown, referencePicture(frame, SWS_CS_BT2020, false, frame->width,
                                                                     frame->height));
    // The test pattern's sharp chroma edges cost about 2.3 to a different
    // chroma filter; the BT.709 matrix costs about 6, limited range 11.
    EXPECT_LT(same, 3.0) << "BT.709 " << wrongMatrix << ", limited " << wrongRange;
    EXPECT_GT(wrongMatrix, same + 3.0);
    EXPECT_GT(wrongRange, same + 6.0);
}

// A mastering black level of exactly 0 becomes 1e-6 cd/m² (libplacebo's
// tone mapping needs a positive one); every frame is taken as full range.
TEST(PlVkRendererFixUps, MasteringBlackLevelAndFullRange)
{
    struct Case {
        const char* name;
        bool mastering;
        int minLuminanceTenThousandths;
        float expectedMinLuma;
    };
    const Case cases[] = {
        {"zero black level", true, 0, 1e-6f},
        {"positive black level", true, 500, 0.05f},
        {"no mastering metadata", false, 0, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramePtr frame = solidFrame(Colour::Red);
        frame->color_range = AVCOL_RANGE_MPEG;
        frame->color_trc = AVCOL_TRC_SMPTE2084;
        frame->color_primaries = AVCOL_PRI_BT2020;
        if (c.mastering) {
            AVMasteringDisplayMetadata* mastering = av_mastering_display_metadata_create_side_data(frame.get());
            ASSERT_NE(mastering, nullptr);
            mastering->has_luminance = 1;
            mastering->min_luminance = av_make_q(c.minLuminanceTenThousandths, 10000);
            mastering->max_luminance = av_make_q(1000, 1);
        }
        pl_frame mapped;
        plvk_frame_from_avframe(&mapped, frame.get());
        EXPECT_EQ(mapped.repr.levels, PL_COLOR_LEVELS_LIMITED);
        PlVkRendererInspector::fixUp(frame.get(), &mapped);
        EXPECT_FLOAT_EQ(mapped.color.hdr.min_luma, c.expectedMinLuma);
        EXPECT_EQ(mapped.repr.levels, PL_COLOR_LEVELS_FULL);
    }
}

} // namespace
