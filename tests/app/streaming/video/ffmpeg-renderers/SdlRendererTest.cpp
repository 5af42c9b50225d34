// SdlRenderer's set-up, its answers to the decoder and its handling of
// format and size changes, on real windows of the test's own X server.
#include "streaming/video/ffmpeg-renderers/sdlvid.h"

#include "RendererTestSupport.h"
#include "streaming/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace rendertest;
using streamtest::FramePtr;
using streamtest::ScratchDir;
using streamtest::SdlLogCapture;

// A correct picture against libswscale's: unscaled, and scaled with a
// different filter.
const double kSameTolerance = 3.5;
const double kScaledTolerance = 6.0;

// Each list names the matrix and the range but neither primaries nor transfer. Element 3 is the
// range word, which the colour test below prints to label a failing step, so the order of the four
// strings matters.
const std::vector<std::string> kBt601Limited = {"-colorspace", "smpte170m", "-color_range", "tv"};
const std::vector<std::string> kBt601Full = {"-colorspace", "smpte170m", "-color_range", "pc"};
const std::vector<std::string> kBt709Limited = {"-colorspace", "bt709", "-color_range", "tv"};
const std::vector<std::string> kBt709Full = {"-colorspace", "bt709", "-color_range", "pc"};

// The window may be null, for probes and for set-ups that are expected to fail. The default size
// is that of the stream and need not match the window: several tests pair it with a 640x360 one.
// Fields such as testOnly and enableVsync are not set here, so a test that depends on one sets it
// on the returned value.
DECODER_PARAMETERS parametersFor(SDL_Window* window, int videoFormat, int width = 1280, int height = 720)
{
    DECODER_PARAMETERS params;
    params.window = window;
    params.videoFormat = videoFormat;
    params.width = width;
    params.height = height;
    params.frameRate = 60;
    return params;
}

class SdlRendererSetup : public DisplayTest {
};

TEST_F(SdlRendererSetup, TenBitFormatsAreRefusedBeforeAnythingIsCreated)
{
    // Each format is tried both as a probe and as a real set-up, because testOnly changes what
    // initialize does: a null window is fine for an 8-bit probe, but makes a real 8-bit set-up
    // fail with an error.
    for (int videoFormat : {VIDEO_HEVC_MAIN10, VIDEO_HEVC_444_10BIT, VIDEO_AV1_MAIN10, VIDEO_AV1_444_10BIT}) {
        for (bool testOnly : {true, false}) {
            // No window at all: a refusal must come before it is looked at.
            SdlRenderer renderer;
            DECODER_PARAMETERS params = parametersFor(nullptr, videoFormat);
            params.testOnly = testOnly;
            SdlLogCapture log;
            EXPECT_FALSE(renderer.initialize(&params)) << std::hex << videoFormat;
            EXPECT_EQ(renderer.getInitFailureReason(), IFFmpegRenderer::InitFailureNone)
                << "a 10-bit stream must not rule out the SDL renderer for other streams";
            EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, ""), 0);
        }
    }

    // An 8-bit probe succeeds without creating anything either.
    SdlRenderer renderer;
    DECODER_PARAMETERS params = parametersFor(nullptr, VIDEO_HEVC);
    params.testOnly = true;
    EXPECT_TRUE(renderer.initialize(&params));
}

TEST_F(SdlRendererSetup, RendersOnTheMainThreadWithOpenGl)
{
    WindowPtr window = createWindow(640, 360);
    ASSERT_TRUE(window);
    SdlRenderer renderer;
    DECODER_PARAMETERS params = parametersFor(window.get(), VIDEO_H264);
    params.enableVsync = true;
    ASSERT_TRUE(renderer.initialize(&params));
    EXPECT_EQ(renderer.getRendererTypeName(), std::string("SDL"));

    // The capture starts after initialize, so the counts below cover only what the queries
    // themselves log. The backend is reported by isRenderThreadSupported, which therefore has to
    // be called before these messages can be expected.
    SdlLogCapture log;
    EXPECT_FALSE(renderer.isRenderThreadSupported());
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "SDL renderer backend: opengl"), 1);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "SDL renderer backend requires main thread rendering"), 1);

    // Both arguments are null, so the renderer has to accept the decoder without touching its
    // context or options.
    EXPECT_TRUE(renderer.prepareDecoderContext(nullptr, nullptr));
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Using SDL renderer"), 1);
    // Together the two answers ask for BT.601 at full range, a combination that SDL converts
    // itself in its JPEG mode, as the first step of the colour test below shows. No CPU conversion
    // is then needed for 4:2:0 frames.
    EXPECT_EQ(renderer.getDecoderColorspace(), COLORSPACE_BT601);
    EXPECT_EQ(renderer.getDecoderColorRange(), COLORRANGE_FULL);
}

TEST_F(SdlRendererSetup, FailuresToSetUpAreReportedWithTheirCause)
{
    // A window without window-system information (none at all here).
    {
        SdlRenderer renderer;
        DECODER_PARAMETERS params = parametersFor(nullptr, VIDEO_H264);
        SdlLogCapture log;
        EXPECT_FALSE(renderer.initialize(&params));
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "SDL_GetWindowWMInfo() failed: "), 1);
        // A failed window query leaves the reason at None, while the failed renderer creation
        // below sets Unusable. A caller can tell a problem with this one attempt from a renderer
        // type that will not work.
        EXPECT_EQ(renderer.getInitFailureReason(), IFFmpegRenderer::InitFailureNone);
    }

    // A window that already has a renderer gets no second one: this kind of
    // renderer is then unusable.
    WindowPtr window = createWindow(640, 360);
    ASSERT_TRUE(window);
    // SDL allows one renderer per window, so this one, made by hand, forces SDL_CreateRenderer to
    // fail inside initialize.
    SDL_Renderer* other = SDL_CreateRenderer(window.get(), -1, 0);
    ASSERT_NE(other, nullptr) << SDL_GetError();
    {
        SdlRenderer renderer;
        DECODER_PARAMETERS params = parametersFor(window.get(), VIDEO_H264);
        SdlLogCapture log;
        EXPECT_FALSE(renderer.initialize(&params));
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "SDL_CreateRenderer() failed: "), 1);
        EXPECT_EQ(renderer.getInitFailureReason(), IFFmpegRenderer::InitFailureUnusable);
    }
    SDL_DestroyRenderer(other);
}

TEST_F(SdlRendererSetup, WindowEventsCausedBySetUpAreDropped)
{
    WindowPtr window = createWindow(640, 360);
    ASSERT_TRUE(window);
    // Creating the window queues events of its own. Pumping brings them into SDL's queue and
    // flushing empties it, so that what is found later was either pushed by this test or caused by
    // the set-up.
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);

    // Without a session: window events go, everything else stays.
    SDL_Event event = {};
    event.type = SDL_WINDOWEVENT;
    event.window.event = SDL_WINDOWEVENT_RESIZED;
    event.window.windowID = SDL_GetWindowID(window.get());
    ASSERT_EQ(SDL_PushEvent(&event), 1);
    SDL_Event user = {};
    user.type = SDL_USEREVENT;
    // The code is only a marker by which the event is recognised after initialize.
    user.user.code = 7;
    ASSERT_EQ(SDL_PushEvent(&user), 1);
    {
        SdlRenderer renderer;
        DECODER_PARAMETERS params = parametersFor(window.get(), VIDEO_H264);
        ASSERT_TRUE(renderer.initialize(&params));
        EXPECT_FALSE(SDL_HasEvent(SDL_WINDOWEVENT));
        SDL_Event left;
        // SDL_GETEVENT also removes the event. If it stayed queued, the session half of this test
        // would fetch it in place of the barrier, since both are of type SDL_USEREVENT.
        ASSERT_EQ(SDL_PeepEvents(&left, 1, SDL_GETEVENT, SDL_USEREVENT, SDL_USEREVENT), 1);
        EXPECT_EQ(left.user.code, 7);
    }

    // With a running session its own barrier does the dropping, in its event
    // loop.
    NvApp app;
    Session session(nullptr, app);
    // Until the session is active, initialize behaves as in the half above and flushes window
    // events itself.
    session.makeActive();
    {
        SdlRenderer renderer;
        DECODER_PARAMETERS params = parametersFor(window.get(), VIDEO_H264);
        ASSERT_TRUE(renderer.initialize(&params));
        // The barrier is counted by the session and also travels through SDL's queue as a user
        // event. Both sides are checked, because the session's loop can only act on a barrier that
        // really reaches the queue.
        EXPECT_EQ(session.pendingFlushBarriers(), 1);
        SDL_Event barrier;
        ASSERT_EQ(SDL_PeepEvents(&barrier, 1, SDL_GETEVENT, SDL_USEREVENT, SDL_USEREVENT), 1);
        EXPECT_EQ(barrier.user.code, SessionEventFlushBarrier);
    }
    session.releaseActive();
}

struct PixelFormatCase {
    int videoFormat;
    AVPixelFormat pixelFormat;
    bool supported;
};

// The same pixel format can be right for one stream and wrong for another: YUV444P fits
// VIDEO_H264_444 but not VIDEO_H264. The 10-bit rows may answer true although initialize refuses
// those streams, so the answer is about the match between format and stream, not about whether the
// stream can be shown.
TEST(SdlRendererFormats, PixelFormatsFollowTheStreamsDepthAndSubsampling)
{
    const PixelFormatCase cases[] = {
        // SDL's own YUV textures for plain 4:2:0.
        {VIDEO_H264, AV_PIX_FMT_YUV420P, true},
        {VIDEO_HEVC, AV_PIX_FMT_YUVJ420P, true},
        {VIDEO_AV1, AV_PIX_FMT_NV12, true},
        {VIDEO_H264, AV_PIX_FMT_NV21, true},
        {VIDEO_H264, AV_PIX_FMT_YUV444P, false},
        {VIDEO_H264, AV_PIX_FMT_YUV420P10LE, false},
        {VIDEO_H264, AV_PIX_FMT_VULKAN, false},
        // Everything else goes through the CPU conversion when its depth and
        // subsampling fit.
        {VIDEO_H264_444, AV_PIX_FMT_YUV444P, true},
        {VIDEO_AV1_444, AV_PIX_FMT_NV24, true},
        {VIDEO_HEVC_444, AV_PIX_FMT_YUV420P, false},
        {VIDEO_HEVC_444, AV_PIX_FMT_YUV422P, false},
        {VIDEO_HEVC_444, AV_PIX_FMT_YUV444P10LE, false},
        {VIDEO_HEVC_MAIN10, AV_PIX_FMT_P010LE, true},
        {VIDEO_AV1_MAIN10, AV_PIX_FMT_YUV420P10LE, true},
        {VIDEO_AV1_MAIN10, AV_PIX_FMT_YUV420P, false},
        {VIDEO_HEVC_444_10BIT, AV_PIX_FMT_YUV444P10LE, true},
        {VIDEO_HEVC_444_10BIT, AV_PIX_FMT_VULKAN, false},
        {VIDEO_HEVC_444_10BIT, AV_PIX_FMT_NONE, false},
    };
    // The renderer is never initialised here, so the answer may depend only on the two arguments
    // and not on a window or on stored stream parameters.
    SdlRenderer renderer;
    for (const PixelFormatCase& c : cases) {
        EXPECT_EQ(renderer.isPixelFormatSupported(c.videoFormat, c.pixelFormat), c.supported)
            << std::hex << c.videoFormat << " " << av_get_pix_fmt_name(c.pixelFormat);
    }
}

TEST(SdlRendererFormats, SizeAndDisplayChangesAreHandledInPlace)
{
    SdlRenderer renderer;
    // Only the two lowest bits are accepted, alone, together (3) or absent (0). The value 5 is 4
    // plus 1: a known bit does not make up for an unknown one. The highest bit checks that large
    // values are refused as well.
    for (uint32_t flags : {0u, 1u, 2u, 3u, 4u, 5u, 0x80000000u}) {
        WINDOW_STATE_CHANGE_INFO info;
        info.changeFlags = flags;
        EXPECT_EQ(renderer.notifyWindowChanged(&info), flags < 4) << flags;
    }
}

class SdlRendererFrames : public DisplayTest {
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so without this check
        // the window would be created on a display that did not come up.
        if (HasFatalFailure()) {
            return;
        }
        window = createWindow(1280, 720);
        ASSERT_TRUE(window) << SDL_GetError();
    }

    // Kept apart from SetUp because the video format differs from test to test and one test needs
    // a probe instead. prepareToRender follows a successful initialize and comes before the first
    // renderFrame.
    void start(int videoFormat)
    {
        DECODER_PARAMETERS params = parametersFor(window.get(), videoFormat);
        ASSERT_TRUE(renderer.initialize(&params));
        renderer.prepareToRender();
    }

    ScratchDir dir;
    WindowPtr window;
    // Members are destroyed in reverse order, so the renderer is gone before the window it draws
    // on. Keep it declared after the window.
    SdlRenderer renderer;
};

TEST_F(SdlRendererFrames, SoftwareFramesAreTestedAgainstTheStreamsFormat)
{
    DECODER_PARAMETERS params = parametersFor(nullptr, VIDEO_H264);
    params.testOnly = true;
    ASSERT_TRUE(renderer.initialize(&params));

    std::vector<FramePtr> yuv420 = clipFrames(dir, ClipSpec{"libx264", "yuv420p", 320, 240, kBt709Limited});
    std::vector<FramePtr> yuv444 = clipFrames(dir, ClipSpec{"libx264", "yuv444p", 320, 240, kBt709Limited});
    ASSERT_FALSE(yuv420.empty());
    ASSERT_FALSE(yuv444.empty());

    // Captured only from here on, so that total() counts what testRenderFrame logs and nothing
    // from the set-up or the clips.
    SdlLogCapture log;
    EXPECT_TRUE(renderer.testRenderFrame(yuv420[0].get()));
    EXPECT_EQ(log.total(), 0);
    EXPECT_FALSE(renderer.testRenderFrame(yuv444[0].get()));
    // The message carries the numeric value of the AVPixelFormat, not its name.
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN,
                        "Swframe pixel format unsupported: " + std::to_string(AV_PIX_FMT_YUV444P)),
              1);
}

// SDL's conversion mode follows the frame's colour properties; what SDL
// cannot convert goes through the CPU, announced once per format.
TEST_F(SdlRendererFrames, ConversionFollowsTheFramesColourProperties)
{
    // One renderer runs through all the steps, so each step also checks that the mode left by the
    // previous one is replaced.
    start(VIDEO_H264);
    struct Step {
        std::vector<std::string> colour;
        bool cpu;
        // SDL's matrix, when SDL converts.
        SDL_YUV_CONVERSION_MODE mode;
    };
    const Step steps[] = {
        {kBt601Full, false, SDL_YUV_CONVERSION_JPEG},
        {kBt601Limited, false, SDL_YUV_CONVERSION_BT601},
        {kBt709Limited, false, SDL_YUV_CONVERSION_BT709},
        {kBt709Full, true, SDL_YUV_CONVERSION_AUTOMATIC},
    };
    for (const Step& step : steps) {
        // Three frames per step, so that a warning logged for each frame would be counted three
        // times instead of once.
        std::vector<FramePtr> frames = clipFrames(dir, ClipSpec{"libx264", "yuv420p", 320, 240, step.colour, 3});
        ASSERT_EQ(frames.size(), 3u);
        SdlLogCapture log;
        for (FramePtr& frame : frames) {
            renderer.renderFrame(frame.get());
        }
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "Performing color conversion on CPU"), step.cpu ? 1 : 0)
            << step.colour[3];
        // SDL keeps this mode globally, so it is read right after the step's last frame. In the
        // CPU step it is not checked, and AUTOMATIC in the table is only a filler.
        if (!step.cpu) {
            EXPECT_EQ(SDL_GetYUVConversionMode(), step.mode) << step.colour[3];
        }
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, ""), 0);
    }
}

TEST_F(SdlRendererFrames, NewSizeGetsANewTextureSameSizeKeepsIt)
{
    // A 4:4:4 stream takes the CPU conversion at either size, so its warning can serve to count
    // how often the conversion is set up.
    start(VIDEO_H264_444);
    std::vector<FramePtr> large = clipFrames(dir, ClipSpec{"libx264", "yuv444p", 1280, 720, kBt601Limited, 3});
    std::vector<FramePtr> small = clipFrames(dir, ClipSpec{"libx264", "yuv444p", 641, 361, kBt601Limited, 3});
    ASSERT_EQ(large.size(), 3u);
    ASSERT_EQ(small.size(), 3u);

    SdlLogCapture log;
    for (FramePtr& frame : large) {
        renderer.renderFrame(frame.get());
    }
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN,
                        "Performing color conversion on CPU due to lack of SDL support for format: yuv444p"),
              1);
    Picture shown = readWindow(window.get());
    EXPECT_LT(meanDifference(shown, referencePicture(large[2].get(), SWS_CS_ITU601, false, 1280, 720)),
              kSameTolerance);

    for (FramePtr& frame : small) {
        renderer.renderFrame(frame.get());
    }
    // The capture is still the one from before the large frames, so the count is cumulative: one
    // warning for the three large frames and one for the three small ones. A set-up repeated for
    // each frame would give six.
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "Performing color conversion on CPU"), 2);

    // 641x361 fitted into 1280x720 is 1279x720 at the left edge.
    shown = readWindow(window.get());
    // The height is the limit: 720 * 641 / 361 is about 1278.4, which becomes 1279 columns. The
    // one column left over halves to 0 in whole numbers, hence no offset on the left. SWS_POINT
    // takes the nearest source pixel, and the wider tolerance covers edges where the two scalers
    // choose different neighbours.
    const Picture expected = referencePicture(small[2].get(), SWS_CS_ITU601, false, 1279, 720, SWS_POINT);
    const double difference = meanDifference(crop(shown, 0, 0, 1279, 720), expected);
    EXPECT_LT(difference, kScaledTolerance);
}

TEST_F(SdlRendererFrames, PictureKeepsItsAspectRatioBetweenBlackBars)
{
    start(VIDEO_H264);
    std::vector<FramePtr> frames = clipFrames(dir, ClipSpec{"libx264", "yuv420p", 1280, 720, kBt709Limited});
    ASSERT_FALSE(frames.empty());
    const Picture reference = referencePicture(frames[0].get(), SWS_CS_ITU709, false, 1280, 720);

    struct Layout {
        int windowWidth, windowHeight;
        // Where the picture must lie. For a 1280x900 window 180 rows are left over, 90 on each
        // side; for 1600x720 it is 320 columns, 160 on each side. The picture itself stays at
        // 1280x720, unscaled, so the strict tolerance applies.
        SDL_Rect picture;
    };
    // Taller windows get bars above and below, wider ones at the sides.
    const Layout layouts[] = {
        {1280, 900, {0, 90, 1280, 720}},
        {1600, 720, {160, 0, 1280, 720}},
    };
    for (const Layout& layout : layouts) {
        // SDL takes the new size at once; the renderer draws at that size.
        SDL_SetWindowSize(window.get(), layout.windowWidth, layout.windowHeight);
        int width = 0;
        int height = 0;
        SDL_GetWindowSize(window.get(), &width, &height);
        ASSERT_EQ(width, layout.windowWidth);
        ASSERT_EQ(height, layout.windowHeight);
        // No notifyWindowChanged call comes before this, so the renderer has to find the new
        // window size while drawing.
        renderer.renderFrame(frames[0].get());

        const Picture shown = readWindow(window.get());
        ASSERT_EQ(shown.width, layout.windowWidth);
        int lit = 0;
        for (int y = 0; y < shown.height; y++) {
            for (int x = 0; x < shown.width; x++) {
                const bool inside = x >= layout.picture.x && x < layout.picture.x + layout.picture.w &&
                                    y >= layout.picture.y && y < layout.picture.y + layout.picture.h;
                const uint8_t* p = shown.pixel(x, y);
                // Each channel may be up to 2 and still pass as black. The pixels are counted
                // rather than checked one by one, so a wrong layout gives one failure and not
                // thousands.
                if (!inside && (p[0] > 2 || p[1] > 2 || p[2] > 2)) {
                    lit++;
                }
            }
        }
        EXPECT_EQ(lit, 0) << "bars of a " << layout.windowWidth << "x" << layout.windowHeight << " window";
        const Picture inside =
            crop(shown, layout.picture.x, layout.picture.y, layout.picture.w, layout.picture.h);
        EXPECT_LT(meanDifference(inside, reference), kSameTolerance);
    }
}

// The copy for renderers that refuse NV planes: the whole picture, down to
// the last chroma row of an odd height, with padded and unpadded rows.
TEST_F(SdlRendererFrames, HandCopiedNvFramesKeepEveryRow)
{
    struct Size {
        int width;
        int height;
        std::string codec;
    };
    // At 641x361 the chroma plane has (361 + 1) / 2 = 181 rows of 321 pairs, or 642 bytes, which
    // is wider than the luma row. Plain halving would give 180 rows and 640 bytes and lose the
    // last row and column.
    for (const Size& size : {Size{641, 361, "libaom-av1"}, Size{1280, 720, "libx264"}}) {
        std::vector<FramePtr> decoded =
            clipFrames(dir, ClipSpec{size.codec, "yuv420p", size.width, size.height, kBt601Limited, 1});
        ASSERT_EQ(decoded.size(), 1u);
        const AVFrame* source = decoded[0].get();
        for (AVPixelFormat format : {AV_PIX_FMT_NV12, AV_PIX_FMT_NV21}) {
            FramePtr frame = convertFrame(source, format);
            ASSERT_TRUE(frame);

            WindowPtr own = createWindow(frame->width, frame->height);
            ASSERT_TRUE(own);
            // A bare SDL renderer is used so that the static copy function is tested directly,
            // whatever way SdlRenderer would choose for such a frame on this backend.
            SDL_Renderer* sdl = SDL_CreateRenderer(own.get(), -1, 0);
            ASSERT_NE(sdl, nullptr);
            // The mode is global and an earlier test may have left another one, so it is set to
            // match the BT.601 limited clips.
            SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT601);
            SDL_Texture* texture =
                SDL_CreateTexture(sdl, format == AV_PIX_FMT_NV12 ? SDL_PIXELFORMAT_NV12 : SDL_PIXELFORMAT_NV21,
                                  SDL_TEXTUREACCESS_STREAMING, frame->width, frame->height);
            ASSERT_NE(texture, nullptr);

            EXPECT_TRUE(SdlRenderer::copyNvFrameToTexture(texture, frame.get()));
            // Null rectangles draw the whole texture over the whole window. Both have the frame's
            // size, so nothing is scaled.
            SDL_RenderCopy(sdl, texture, nullptr, nullptr);
            SDL_RenderPresent(sdl);
            const Picture shown = readWindow(own.get());
            // The texture goes first, because SDL_DestroyRenderer also frees the textures that
            // belong to it.
            SDL_DestroyTexture(texture);
            SDL_DestroyRenderer(sdl);

            // The reference is made from the decoded planar frame, not from the NV copy, so a
            // mistake in the test's own conversion would show too. For 361 rows the second
            // comparison covers rows 359 and 360; row 360 alone uses the last chroma row, and over
            // the whole picture its error would be averaged away.
            const Picture expected = referencePicture(source, SWS_CS_ITU601, false, source->width, source->height);
            EXPECT_LT(meanDifference(shown, expected), kSameTolerance) << size.width;
            // A missing last chroma row turns the bottom row green.
            EXPECT_LT(meanDifference(shown, expected, source->height - 2, source->height), kSameTolerance * 2)
                << size.width;
        }
    }
}

} // namespace
