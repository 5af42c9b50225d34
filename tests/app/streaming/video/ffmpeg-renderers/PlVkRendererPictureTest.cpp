// What PlVkRenderer shows on lavapipe, read back from a real window on the
// test's own X server: decoded frames compared with libswscale's conversion
// of the same frame, letterboxing, the session's overlays in window
// coordinates, 10-bit frames of FFmpeg's own Vulkan device read back, and
// frames drawn without an open swapchain frame.
#include "OverlayScenarios.h"
#include "PlVkTestSupport.h"

#include "streaming/session.h"

#include <gtest/gtest.h>
#include <qvapple/vtframe.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace plvktest;
using streamtest::FramePtr;
using streamtest::ScratchDir;
using Overlay::OverlayPerformanceStats;
using Overlay::OverlayStatusUpdate;

// A correct picture costs about 1.2 in mean difference (libplacebo's
// bilinear sampling against libswscale's filters), a wrong matrix 13, a
// wrong range 9.
const double kSameTolerance = 2.5;
const double kWrongAtLeast = 6.0;

const std::vector<std::string> kBt709Full = {"-colorspace", "bt709", "-color_primaries", "bt709",
                                             "-color_trc", "bt709", "-color_range", "pc"};
// The BT.601 matrix on BT.709 primaries: only the matrix differs.
const std::vector<std::string> kBt601Full = {"-colorspace", "smpte170m", "-color_primaries", "bt709",
                                             "-color_trc", "bt709", "-color_range", "pc"};

// Each clip is made once per program: ffmpeg and the encoders are the slow
// part.
const std::vector<FramePtr>& clip(const ClipSpec& spec)
{
    static ScratchDir s_Dir;
    static std::map<std::string, std::vector<FramePtr>> s_Clips;
    std::string key = spec.codec + "/" + spec.pixelFormat + "/" + std::to_string(spec.width) + "x" +
                      std::to_string(spec.height);
    for (const std::string& option : spec.colourOptions) {
        key += " " + option;
    }
    auto found = s_Clips.find(key);
    if (found == s_Clips.end()) {
        found = s_Clips.emplace(key, clipFrames(s_Dir, spec)).first;
    }
    return found->second;
}

ClipSpec h264(int width, int height, const std::vector<std::string>& colour, const std::string& pixelFormat = "yuv420p")
{
    return ClipSpec{"libx264", pixelFormat, width, height, colour};
}

ClipSpec hevcMain10()
{
    std::vector<std::string> options = kBt709Full;
    options.insert(options.end(), {"-preset", "ultrafast", "-x265-params", "log-level=error"});
    return ClipSpec{"libx265", "yuv420p10le", 1280, 720, options};
}

// A full-range BT.709 frame of one grey level.
FramePtr greyFrame(int width, int height, uint8_t level)
{
    return flatFrame(width, height, level, 128, 128, AVCOL_RANGE_JPEG);
}

bool isGrey(const uint8_t* pixel, int level, int tolerance = 3)
{
    for (int c = 0; c < 3; c++) {
        if (std::abs(pixel[c] - level) > tolerance) {
            return false;
        }
    }
    return true;
}

// The largest component anywhere in the rectangle (0 when all black).
int brightest(const Picture& picture, int x, int y, int w, int h)
{
    int most = 0;
    for (int row = y; row < y + h; row++) {
        for (int column = x; column < x + w; column++) {
            const uint8_t* p = picture.pixel(column, row);
            most = std::max({most, static_cast<int>(p[0]), static_cast<int>(p[1]), static_cast<int>(p[2])});
        }
    }
    return most;
}

// Opens a swapchain frame and draws the frame into it.
void present(PlVkRenderer& renderer, AVFrame* frame)
{
    renderer.waitToRender();
    renderer.renderFrame(frame);
}

class PlVkPictures : public PlVkRendererSetup {
protected:
    std::unique_ptr<PlVkRenderer> makeRenderer(int videoFormat, IFFmpegRenderer* backend = nullptr)
    {
        auto renderer = std::make_unique<PlVkRenderer>(AV_HWDEVICE_TYPE_NONE, backend);
        DECODER_PARAMETERS params = parametersFor(window_.get(), videoFormat);
        if (!renderer->initialize(&params)) {
            return nullptr;
        }
        return renderer;
    }

    // Draws the frame and waits until the window shows what libswscale makes
    // of reference (the software frame it came from) at the window's size.
    void expectShows(PlVkRenderer& renderer, AVFrame* frame, const AVFrame* reference, int swsColorspace,
                     int otherColorspace)
    {
        int width = 0;
        int height = 0;
        SDL_GetWindowSize(window_.get(), &width, &height);
        const Picture expected = referencePicture(reference, swsColorspace, true, width, height);
        const Picture otherMatrix = referencePicture(reference, otherColorspace, true, width, height);
        const Picture otherRange = referencePicture(reference, swsColorspace, false, width, height);
        present(renderer, frame);
        auto matches = [&](const Picture& p) { return meanDifference(p, expected) < kSameTolerance; };
        const Picture shown = waitForWindow(window_.get(), matches);
        ASSERT_EQ(shown.width, width);
        EXPECT_LT(meanDifference(shown, expected), kSameTolerance);
        EXPECT_GT(meanDifference(shown, otherMatrix), kWrongAtLeast) << "the matrix makes no difference";
        EXPECT_GT(meanDifference(shown, otherRange), kWrongAtLeast) << "shown as limited range";
        // The last rows are where a short chroma plane would show.
        EXPECT_LT(meanDifference(shown, expected, height - 4, height), kSameTolerance * 2);
    }
};

// ---------------------------------------------------------------------------
// Pictures

struct PictureCase {
    const char* name;
    ClipSpec clip;
    int videoFormat;
    // The frame as the renderer gets it: NONE keeps the decoded format.
    AVPixelFormat convertTo;
    int swsColorspace;
    // A matrix that must visibly differ.
    int otherColorspace;
    // Handed over tagged as limited range: still shown as full range, which
    // the host was asked for.
    bool taggedLimited = false;
};

const PictureCase kPictureCases[] = {
    {"Yuv420Bt709", h264(1280, 720, kBt709Full), VIDEO_H264, AV_PIX_FMT_NONE, SWS_CS_ITU709, SWS_CS_ITU601},
    {"Yuv420Bt601", h264(1280, 720, kBt601Full), VIDEO_H264, AV_PIX_FMT_NONE, SWS_CS_ITU601, SWS_CS_ITU709},
    {"Nv12Bt709", h264(1280, 720, kBt709Full), VIDEO_H264, AV_PIX_FMT_NV12, SWS_CS_ITU709, SWS_CS_ITU601},
    {"Yuv444Bt709", h264(1280, 720, kBt709Full, "yuv444p"), VIDEO_H264_444, AV_PIX_FMT_NONE, SWS_CS_ITU709,
     SWS_CS_ITU601},
    {"TenBitYuv420", hevcMain10(), VIDEO_HEVC_MAIN10, AV_PIX_FMT_NONE, SWS_CS_ITU709, SWS_CS_ITU601},
    {"TenBitP010", hevcMain10(), VIDEO_HEVC_MAIN10, AV_PIX_FMT_P010LE, SWS_CS_ITU709, SWS_CS_ITU601},
    // AV1 keeps odd sizes in 4:2:0, which H.264 encoders refuse.
    {"OddSize", ClipSpec{"libaom-av1", "yuv420p", 641, 361, kBt709Full}, VIDEO_AV1, AV_PIX_FMT_NONE, SWS_CS_ITU709,
     SWS_CS_ITU601},
    {"TaggedLimitedShownFull", h264(1280, 720, kBt709Full), VIDEO_H264, AV_PIX_FMT_NONE, SWS_CS_ITU709,
     SWS_CS_ITU601, true},
};

void PrintTo(const PictureCase& param, std::ostream* out)
{
    *out << param.name;
}

class PlVkPicture : public PlVkPictures, public ::testing::WithParamInterface<PictureCase> {
};

// Frames scaled to the 640x360 window.
TEST_P(PlVkPicture, ShowsWhatLibswscaleComputes)
{
    const PictureCase& param = GetParam();
    const std::vector<FramePtr>& decoded = clip(param.clip);
    ASSERT_EQ(decoded.size(), 2u) << "ffmpeg or libavcodec failed for " << param.name;
    ASSERT_EQ(decoded[0]->color_range, AVCOL_RANGE_JPEG);

    std::vector<FramePtr> input;
    for (const FramePtr& frame : decoded) {
        input.emplace_back(param.convertTo == AV_PIX_FMT_NONE ? av_frame_clone(frame.get())
                                                              : convertFrame(frame.get(), param.convertTo).release());
        ASSERT_TRUE(input.back());
        if (param.taggedLimited) {
            input.back()->color_range = AVCOL_RANGE_MPEG;
        }
    }

    std::unique_ptr<PlVkRenderer> renderer = makeRenderer(param.videoFormat);
    ASSERT_TRUE(renderer);
    // The second frame goes first: the first one then goes through the
    // textures made for it, and a stale texture would show.
    present(*renderer, input[1].get());
    expectShows(*renderer, input[0].get(), decoded[0].get(), param.swsColorspace, param.otherColorspace);
}

INSTANTIATE_TEST_SUITE_P(Formats, PlVkPicture, ::testing::ValuesIn(kPictureCases),
                         [](const ::testing::TestParamInfo<PictureCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Letterboxing

struct LetterboxCase {
    const char* name;
    int windowWidth;
    int windowHeight;
    ClipSpec clip;
    // The largest centred rectangle of the frame's aspect ratio.
    SDL_Rect picture;
};

const LetterboxCase kLetterboxCases[] = {
    {"FourByThreeInWideWindow", 640, 360, h264(640, 480, kBt709Full), {80, 0, 480, 360}},
    {"WideInFourByThreeWindow", 480, 360, h264(1280, 720, kBt709Full), {0, 45, 480, 270}},
};

void PrintTo(const LetterboxCase& param, std::ostream* out)
{
    *out << param.name;
}

class PlVkLetterbox : public PlVkPictures, public ::testing::WithParamInterface<LetterboxCase> {
};

TEST_P(PlVkLetterbox, BlackBarsAroundTheCentredPicture)
{
    const LetterboxCase& param = GetParam();
    const std::vector<FramePtr>& decoded = clip(param.clip);
    ASSERT_EQ(decoded.size(), 2u);
    SDL_SetWindowSize(window_.get(), param.windowWidth, param.windowHeight);
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(window_.get(), &width, &height);
    ASSERT_EQ(width, param.windowWidth);
    ASSERT_EQ(height, param.windowHeight);

    std::unique_ptr<PlVkRenderer> renderer = makeRenderer(VIDEO_H264);
    ASSERT_TRUE(renderer);
    const SDL_Rect& r = param.picture;
    const Picture expected = referencePicture(decoded[0].get(), SWS_CS_ITU709, true, r.w, r.h);
    present(*renderer, decoded[0].get());
    const Picture shown = waitForWindow(window_.get(), [&](const Picture& p) {
        return p.width == width && meanDifference(crop(p, r.x, r.y, r.w, r.h), expected) < kSameTolerance;
    });
    ASSERT_EQ(shown.width, width);
    EXPECT_LT(meanDifference(crop(shown, r.x, r.y, r.w, r.h), expected), kSameTolerance);
    // The picture's own edges are not black: the bars end where it starts.
    EXPECT_GT(brightest(shown, r.x, r.y, 1, r.h) + brightest(shown, r.x, r.y, r.w, 1), 40);
    // Bars: left and right, or top and bottom.
    EXPECT_LE(brightest(shown, 0, 0, r.x, height), 2);
    EXPECT_LE(brightest(shown, r.x + r.w, 0, width - r.x - r.w, height), 2);
    EXPECT_LE(brightest(shown, 0, 0, width, r.y), 2);
    EXPECT_LE(brightest(shown, 0, r.y + r.h, width, height - r.y - r.h), 2);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PlVkLetterbox, ::testing::ValuesIn(kLetterboxCases),
                         [](const ::testing::TestParamInfo<LetterboxCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Frames drawn without an open swapchain frame

TEST_F(PlVkPictures, RenderFrameWithoutWaitToRenderDrawsNothing)
{
    std::unique_ptr<PlVkRenderer> renderer = makeRenderer(VIDEO_H264);
    ASSERT_TRUE(renderer);
    FramePtr dark = greyFrame(640, 360, 60);
    FramePtr light = greyFrame(640, 360, 200);
    ASSERT_TRUE(dark && light);
    auto centreIs = [](int level) { return [level](const Picture& p) { return isGrey(p.pixel(320, 180), level); }; };

    present(*renderer, dark.get());
    ASSERT_TRUE(centreIs(60)(waitForWindow(window_.get(), centreIs(60))));

    // Never opened, and after the frame the open one took: neither shows.
    renderer->renderFrame(light.get());
    EXPECT_FALSE(PlVkRendererInspector(*renderer).frameOpen());
    present(*renderer, dark.get());
    renderer->renderFrame(light.get());
    const Picture kept = waitForWindow(window_.get(), centreIs(200), std::chrono::milliseconds(600));
    EXPECT_TRUE(isGrey(kept.pixel(320, 180), 60));

    // The same frame with an open swapchain frame shows.
    present(*renderer, light.get());
    EXPECT_TRUE(centreIs(200)(waitForWindow(window_.get(), centreIs(200))));
}

// ---------------------------------------------------------------------------
// 10-bit frames of FFmpeg's own Vulkan device

// Stands behind the renderer for a decoder handing out Vulkan frames.
class VulkanFramesBackend : public IFFmpegRenderer {
public:
    VulkanFramesBackend() : IFFmpegRenderer(RendererUnknown) {}
    bool initialize(PDECODER_PARAMETERS) override { return true; }
    bool prepareDecoderContext(AVCodecContext*, AVDictionary**) override { return true; }
    void renderFrame(AVFrame*) override {}
    int getPreferredPixelFormat(int) override { return AV_PIX_FMT_VULKAN; }
    bool isPixelFormatSupported(int, AVPixelFormat pixelFormat) override { return pixelFormat == AV_PIX_FMT_VULKAN; }
};

struct DeviceFrameCase {
    const char* name;
    AVPixelFormat swFormat;
    bool linear;
};

const DeviceFrameCase kDeviceFrameCases[] = {
    {"P010Linear", AV_PIX_FMT_P010LE, true},
    {"P010Optimal", AV_PIX_FMT_P010LE, false},
    {"Yuv420p10Linear", AV_PIX_FMT_YUV420P10LE, true},
    {"Yuv420p10Optimal", AV_PIX_FMT_YUV420P10LE, false},
};

void PrintTo(const DeviceFrameCase& param, std::ostream* out)
{
    *out << param.name;
}

class PlVkDeviceFrames : public PlVkPictures, public ::testing::WithParamInterface<DeviceFrameCase> {
};

// The frames live on another VkDevice than the renderer's: they are read
// back, never wrapped as they are.
TEST_P(PlVkDeviceFrames, AreReadBackAndShown)
{
    const DeviceFrameCase& param = GetParam();
    const std::vector<FramePtr>& decoded = clip(hevcMain10());
    ASSERT_EQ(decoded.size(), 2u);
    BufferPtr device = createVulkanDevice();
    ASSERT_TRUE(device) << "no Vulkan device (lavapipe)";
    BufferPtr frames = createVulkanFrames(device.get(), param.swFormat, 1280, 720, param.linear);
    ASSERT_TRUE(frames) << "FFmpeg's Vulkan frames refuse " << av_get_pix_fmt_name(param.swFormat);
    FramePtr software = decoded[0]->format == param.swFormat ? FramePtr(av_frame_clone(decoded[0].get()))
                                                             : convertFrame(decoded[0].get(), param.swFormat);
    ASSERT_TRUE(software);
    FramePtr hwFrame = uploadFrame(frames.get(), software.get());
    ASSERT_TRUE(hwFrame);

    VulkanFramesBackend backend;
    std::unique_ptr<PlVkRenderer> renderer = makeRenderer(VIDEO_HEVC_MAIN10, &backend);
    ASSERT_TRUE(renderer);
    EXPECT_TRUE(renderer->testRenderFrame(hwFrame.get()));
    expectShows(*renderer, hwFrame.get(), decoded[0].get(), SWS_CS_ITU709, SWS_CS_ITU601);
}

INSTANTIATE_TEST_SUITE_P(Formats, PlVkDeviceFrames, ::testing::ValuesIn(kDeviceFrameCases),
                         [](const ::testing::TestParamInfo<DeviceFrameCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// VideoToolbox frames of a backend (the Apple stand-in's, as the layer
// renderer told to render indirectly hands them over)

class VideoToolboxFramesBackend : public IFFmpegRenderer {
public:
    VideoToolboxFramesBackend() : IFFmpegRenderer(RendererVtLayer) {}
    bool initialize(PDECODER_PARAMETERS) override { return true; }
    bool prepareDecoderContext(AVCodecContext*, AVDictionary**) override { return true; }
    void renderFrame(AVFrame*) override {}
    int getPreferredPixelFormat(int) override { return AV_PIX_FMT_VIDEOTOOLBOX; }
    bool isPixelFormatSupported(int, AVPixelFormat pixelFormat) override
    {
        return pixelFormat == AV_PIX_FMT_VIDEOTOOLBOX;
    }
};

// No Vulkan driver here wraps Metal textures: in front of a backend the
// 10-bit pixel buffers are read back and shown; on its own the renderer
// refuses them.
TEST_F(PlVkPictures, VideoToolboxFramesOfABackendAreReadBackAndShown)
{
    const std::vector<FramePtr>& decoded = clip(hevcMain10());
    ASSERT_EQ(decoded.size(), 2u);
    FramePtr videoToolbox(av_frame_alloc());
    ASSERT_EQ(qvapple::createVideoToolboxFrame(videoToolbox.get(), decoded[0].get()), 0);
    ASSERT_EQ(qvapple::videoToolboxFrameSoftwareFormat(videoToolbox.get()), AV_PIX_FMT_P010LE);

    VideoToolboxFramesBackend backend;
    std::unique_ptr<PlVkRenderer> front = makeRenderer(VIDEO_HEVC_MAIN10, &backend);
    ASSERT_TRUE(front);
    EXPECT_TRUE(front->testRenderFrame(videoToolbox.get()));
    expectShows(*front, videoToolbox.get(), decoded[0].get(), SWS_CS_ITU709, SWS_CS_ITU601);
    front.reset();

    SdlLogCapture log;
    std::unique_ptr<PlVkRenderer> alone = makeRenderer(VIDEO_HEVC_MAIN10);
    ASSERT_TRUE(alone);
    EXPECT_FALSE(alone->testRenderFrame(videoToolbox.get()));
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "Unable to map VT frames without Metal texture cache"), 1);
}

// ---------------------------------------------------------------------------
// Overlays

// A running session with its overlay manager, the renderer attached to it,
// and a 4:3 picture letterboxed into the 640x360 window (x 80 to 560).
class PlVkOverlays : public PlVkPictures {
protected:
    void SetUp() override
    {
        PlVkPictures::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        session = std::make_unique<Session>(nullptr, app);
        session->makeActive();
        renderer = makeRenderer(VIDEO_H264);
        ASSERT_TRUE(renderer);
        for (int i = 0; i < 2; i++) {
            frames[i] = greyFrame(640, 480, kLevels[i]);
            ASSERT_TRUE(frames[i]);
        }
        overlays().setOverlayRenderer(renderer.get());
    }

    void TearDown() override
    {
        if (session) {
            overlays().setOverlayRenderer(nullptr);
            renderer.reset();
            session->releaseActive();
        }
        PlVkPictures::TearDown();
    }

    Overlay::OverlayManager& overlays() { return session->getOverlayManager(); }

    // Draws the next frame (the two grey levels alternate) and waits until
    // the window shows it.
    Picture show()
    {
        next = 1 - next;
        const int level = kLevels[next];
        present(*renderer, frames[next].get());
        return waitForWindow(window_.get(), [level](const Picture& p) { return isGrey(p.pixel(320, 180), level); });
    }

    static constexpr uint8_t kLevels[2] = {70, 110};
    NvApp app;
    std::unique_ptr<Session> session;
    std::unique_ptr<PlVkRenderer> renderer;
    FramePtr frames[2];
    int next = 0;
};

// Unscaled, in window coordinates: the statistics in the window's corner
// (inside the left bar, not the picture's corner), the status line on the
// window's bottom edge.
TEST_F(PlVkOverlays, StatisticsTopLeftStatusBottomLeftInWindowCoordinates)
{
    overlays().setOverlayState(OverlayPerformanceStats, true);
    overlays().updateOverlayText(OverlayPerformanceStats, "Frames 60");
    overlays().setOverlayState(OverlayStatusUpdate, true);
    overlays().updateOverlayText(OverlayStatusUpdate, "Poor connection");

    const Picture shown = show();
    const Found stats = yellow(shown);
    const Found status = red(shown);
    ASSERT_GT(stats.count, 100);
    ASSERT_GT(status.count, 100);
    PlVkRendererInspector inspector(*renderer);
    const auto statsSlot = inspector.slot(OverlayPerformanceStats);
    const auto statusSlot = inspector.slot(OverlayStatusUpdate);
    ASSERT_TRUE(statsSlot.shown);
    ASSERT_TRUE(statusSlot.shown);

    // Text starts right after its 4-pixel outline.
    EXPECT_LT(stats.minX, 12);
    EXPECT_LT(stats.minY, 12);
    EXPECT_LT(stats.maxX, statsSlot.width);
    EXPECT_LT(stats.maxY, statsSlot.height);
    // Unscaled: the text spans its texture less the outline.
    EXPECT_GT(stats.maxX - stats.minX, statsSlot.width - 24);
    EXPECT_GT(stats.maxY - stats.minY, statsSlot.height - 24);

    EXPECT_LT(status.minX, 12);
    EXPECT_GE(status.minY, 360 - statusSlot.height);
    EXPECT_GT(status.maxY, 360 - 16);
    EXPECT_GT(status.maxX - status.minX, statusSlot.width - 24);
}

// A status text taller than the window starts at its top.
TEST_F(PlVkOverlays, StatusTallerThanTheWindowSitsAtTheTop)
{
    std::string text;
    for (int line = 0; line < 14; line++) {
        text += "Line " + std::to_string(line) + "\n";
    }
    overlays().setOverlayState(OverlayStatusUpdate, true);
    overlays().updateOverlayText(OverlayStatusUpdate, text.c_str());
    const Picture shown = show();
    ASSERT_GT(PlVkRendererInspector(*renderer).slot(OverlayStatusUpdate).height, 360);
    const Found status = red(shown);
    ASSERT_GT(status.count, 100);
    EXPECT_LT(status.minY, 12);
    EXPECT_LT(status.minX, 12);
}

// An empty text while enabled is "nothing new" for this renderer: the
// program only ever disables an overlay to clear it.
TEST_F(PlVkOverlays, DisabledOverlayLeavesNothingBehind)
{
    disabledOverlayLeavesNothingBehind(overlays(), [this] { return show(); }, false);
}

TEST_F(PlVkOverlays, UpdatesFromAnotherThreadWhileDrawing)
{
    updatesFromAnotherThreadWhileDrawing(
        overlays(), [this](int drawn) { present(*renderer, frames[drawn % 2].get()); }, [this] { return show(); },
        200, 20);
}

} // namespace

