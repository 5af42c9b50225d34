// The VideoToolbox layer renderer on the Apple stand-in, in real windows of
// an X server the tests start: decoded pictures (x264, x265) wrapped as
// VideoToolbox frames reach the display layer unchanged, with the colour
// space and HDR attachments the frame calls for and a format description
// reused while it fits; the layer's picture in the window against
// libswscale's; a failed layer, a failed description or sample buffer; the
// set-up (views, rasterisation on Apple silicon, indirect rendering), the
// display link's V-sync wait and the overlay text fields on the main queue.
//
// The test program pretends Apple silicon from its start (the answer is read
// once per process).
#include "streaming/video/ffmpeg-renderers/vt_layer.h"

#include "HostHdrMetadata.h"
#include "RendererTestSupport.h"
#include "VideoToolboxFrames.h"
#include "streaming/session.h"

#include "platform/apple/standin.h"

#include <dispatch/dispatch.h>
#include <mach/mach_time.h>
#include <qvapple/layerstandin.h>
#include <qvapple/decodestandin.h>

#include <SDL_syswm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace rendertest;
using streamtest::FramePtr;
using streamtest::SdlLogCapture;
using vttest::pixelBufferOf;
using vttest::videoToolboxFrame;

class AppleSiliconEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        qvapple::forceCpuType(CPU_TYPE_ARM64);
        ASSERT_TRUE(VTBaseRenderer::isAppleSilicon());
    }
};
::testing::Environment* const s_AppleSilicon = ::testing::AddGlobalTestEnvironment(new AppleSiliconEnvironment);

// The pictures, made once: 8-bit 4:2:0 BT.709 and 4:4:4 BT.601 by x264,
// 10-bit 4:2:0 BT.2020 PQ and 4:4:4 by x265.
struct Clips {
    std::vector<FramePtr> bt709;
    std::vector<FramePtr> yuv444;
    std::vector<FramePtr> hdr10;
    std::vector<FramePtr> yuv444p10;
};

const Clips& clips()
{
    static streamtest::ScratchDir s_Dir;
    static Clips* s_Clips = [] {
        auto* made = new Clips;
        made->bt709 = clipFrames(s_Dir, {"libx264", "yuv420p", 640, 360,
                                         {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"}});
        made->yuv444 = clipFrames(s_Dir, {"libx264", "yuv444p", 320, 240, {"-colorspace", "smpte170m"}});
        made->hdr10 = clipFrames(s_Dir, {"libx265", "yuv420p10le", 480, 270,
                                         {"-x265-params", "log-level=error", "-colorspace", "bt2020nc",
                                          "-color_primaries", "bt2020", "-color_trc", "smpte2084"}});
        made->yuv444p10 = clipFrames(s_Dir, {"libx265", "yuv444p10le", 320, 180,
                                             {"-x265-params", "log-level=error", "-colorspace", "bt709"}});
        return made;
    }();
    return *s_Clips;
}

// A copy of a decoded picture with other colour tags.
FramePtr retagged(const AVFrame* source, AVColorSpace space, AVColorTransferCharacteristic trc)
{
    FramePtr frame(av_frame_clone(source));
    frame->colorspace = space;
    frame->color_trc = trc;
    return frame;
}

NSWindow* nsWindowOf(SDL_Window* window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    return SDL_GetWindowWMInfo(window, &info) ? qvapple::windowForWMInfo(&info) : nullptr;
}

VTView* vtViewOf(SDL_Window* window)
{
    NSWindow* nsWindow = nsWindowOf(window);
    if (nsWindow == nullptr) {
        return nullptr;
    }
    for (NSView* view : nsWindow->contentView()->subviews()) {
        if (auto* vtView = dynamic_cast<VTView*>(view)) {
            return vtView;
        }
    }
    return nullptr;
}

AVSampleBufferDisplayLayer* layerOf(SDL_Window* window)
{
    VTView* view = vtViewOf(window);
    return view != nullptr ? dynamic_cast<AVSampleBufferDisplayLayer*>(view->layer()) : nullptr;
}

class VTLayerTest : public DisplayTest {
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        qvapple::markMainThread();
        enableHardwareDecoding();
        qvapple::setVideoToolboxDecodeEnabled(true);
        unsetenv("VT_FORCE_INDIRECT");
        offMainThreadBefore = qvapple::appKitCallsOffMainThread();
    }

    void TearDown() override
    {
        renderer.reset();
        window.reset();
        qvapple::drainMainQueue();
        qvapple::resetHardwareDecode();
        qvapple::setVideoToolboxDecodeEnabled(false);
        qvapple::failFormatDescriptionCreation(0);
        qvapple::failSampleBufferCreation(0);
        qvapple::setBackingScaleFactor(1.0);
        unsetenv("VT_FORCE_INDIRECT");
        // Every AppKit call came from the main thread.
        EXPECT_EQ(qvapple::appKitCallsOffMainThread(), offMainThreadBefore);
    }

    static void enableHardwareDecoding()
    {
        for (CMVideoCodecType codec : {kCMVideoCodecType_H264, kCMVideoCodecType_HEVC, kCMVideoCodecType_AV1}) {
            qvapple::setHardwareDecodeSupported(codec, true);
        }
    }

    DECODER_PARAMETERS parameters(int videoFormat, bool framePacing = false)
    {
        DECODER_PARAMETERS params;
        params.window = window.get();
        params.videoFormat = videoFormat;
        params.width = 640;
        params.height = 360;
        params.frameRate = 60;
        params.enableFramePacing = framePacing;
        return params;
    }

    // A shown window and an initialised renderer on it.
    void start(int videoFormat = VIDEO_H264, bool framePacing = false, int width = 800, int height = 600)
    {
        window = createWindow(width, height);
        ASSERT_TRUE(window) << SDL_GetError();
        renderer = std::make_unique<VTRenderer>();
        DECODER_PARAMETERS params = parameters(videoFormat, framePacing);
        ASSERT_TRUE(renderer->initialize(&params));
        layer = layerOf(window.get());
        ASSERT_NE(layer, nullptr);
    }

    // Renders a VideoToolbox copy of the picture; the frame is kept so its
    // buffer can be compared with what the layer got.
    AVFrame* render(const AVFrame* software)
    {
        FramePtr frame = videoToolboxFrame(software);
        EXPECT_TRUE(frame);
        if (!frame) {
            return nullptr;
        }
        renderer->renderFrame(frame.get());
        rendered.push_back(std::move(frame));
        return rendered.back().get();
    }

    std::optional<qvapple::EnqueuedSampleBuffer> lastEnqueue()
    {
        std::vector<qvapple::EnqueuedSampleBuffer> records = qvapple::enqueuedSampleBuffers(layer);
        if (records.empty()) {
            return std::nullopt;
        }
        return records.back();
    }

    WindowPtr window;
    std::unique_ptr<VTRenderer> renderer;
    AVSampleBufferDisplayLayer* layer = nullptr;
    std::vector<FramePtr> rendered;
    int offMainThreadBefore = 0;
};

// ---- Frames reach the layer ----

struct PlaneCase {
    const char* name;
    const std::vector<FramePtr> Clips::*clip;
    OSType type;
};

class VTLayerPlanes : public VTLayerTest, public ::testing::WithParamInterface<PlaneCase> {};

// The decoded buffer itself is enqueued, its planes holding the decoder's
// picture bit for bit; the sample buffer is stamped with the host clock.
TEST_P(VTLayerPlanes, DecodedBufferReachesTheLayerUnchanged)
{
    const std::vector<FramePtr>& frames = clips().*(GetParam().clip);
    ASSERT_FALSE(frames.empty());
    start();
    for (const FramePtr& source : frames) {
        const uint64_t before = mach_absolute_time();
        AVFrame* frame = render(source.get());
        ASSERT_NE(frame, nullptr);
        const std::optional<qvapple::EnqueuedSampleBuffer> enqueued = lastEnqueue();
        ASSERT_TRUE(enqueued);
        EXPECT_EQ(enqueued->imageBuffer, pixelBufferOf(frame));
        EXPECT_EQ(CVPixelBufferGetPixelFormatType(enqueued->imageBuffer), GetParam().type);
        EXPECT_TRUE(vttest::planesEqual(enqueued->imageBuffer, source.get()));
        EXPECT_EQ(CMFormatDescriptionGetMediaSubType(enqueued->formatDescription), GetParam().type);

        EXPECT_TRUE(CMTIME_IS_VALID(enqueued->presentationTimeStamp));
        EXPECT_EQ(enqueued->presentationTimeStamp.timescale, 1000000000);
        EXPECT_GE(uint64_t(enqueued->presentationTimeStamp.value), before);
        EXPECT_LE(uint64_t(enqueued->presentationTimeStamp.value), mach_absolute_time());
        EXPECT_FALSE(CMTIME_IS_VALID(enqueued->duration));
        EXPECT_FALSE(CMTIME_IS_VALID(enqueued->decodeTimeStamp));
        EXPECT_TRUE(enqueued->shown);
    }
    EXPECT_EQ(qvapple::enqueuedSampleBufferCount(layer), static_cast<int>(frames.size()));
    EXPECT_EQ(layer->status(), AVQueuedSampleBufferRenderingStatusRendering);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, VTLayerPlanes,
    ::testing::Values(PlaneCase{"H264_420_8bit", &Clips::bt709, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
                      PlaneCase{"H264_444_8bit", &Clips::yuv444, kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange},
                      PlaneCase{"HEVC_420_10bit", &Clips::hdr10, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange},
                      PlaneCase{"HEVC_444_10bit", &Clips::yuv444p10,
                                kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange}),
    [](const ::testing::TestParamInfo<PlaneCase>& info) { return std::string(info.param.name); });

// ---- Colour space attachments ----

struct Tags {
    AVColorSpace space;
    AVColorTransferCharacteristic trc;
    CFStringRef expected;
};

struct ColourCase {
    const char* name;
    std::vector<Tags> frames;
};

class VTLayerColourSpaces : public VTLayerTest, public ::testing::WithParamInterface<ColourCase> {};

// Each frame gets the colour space of its colour space value, attached to
// propagate; the PQ choice is made only when the value changes. The pixel
// aspect ratio never reaches the layer.
TEST_P(VTLayerColourSpaces, FramesCarryTheColourSpaceOfTheirValue)
{
    ASSERT_FALSE(clips().bt709.empty());
    start();
    for (size_t i = 0; i < GetParam().frames.size(); i++) {
        const Tags& tags = GetParam().frames[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        FramePtr source = retagged(clips().bt709[0].get(), tags.space, tags.trc);
        FramePtr frame = videoToolboxFrame(source.get());
        ASSERT_TRUE(frame);
        const uint8_t ratio[8] = {0, 0, 0, 4, 0, 0, 0, 3};
        CFDataRef aspect = CFDataCreate(kCFAllocatorDefault, ratio, sizeof(ratio));
        CVBufferSetAttachment(pixelBufferOf(frame.get()), kCVImageBufferPixelAspectRatioKey, aspect,
                              kCVAttachmentMode_ShouldPropagate);
        CFRelease(aspect);

        renderer->renderFrame(frame.get());
        const std::optional<qvapple::EnqueuedSampleBuffer> enqueued = lastEnqueue();
        ASSERT_TRUE(enqueued);
        ASSERT_NE(enqueued->colorSpace, nullptr);
        CFStringRef name = CGColorSpaceCopyName(enqueued->colorSpace);
        EXPECT_TRUE(CFEqual(name, tags.expected))
            << static_cast<const char*>(nullptr == name ? "none" : "another colour space");
        CFRelease(name);
        EXPECT_EQ(enqueued->colorSpaceMode, kCVAttachmentMode_ShouldPropagate);
        EXPECT_FALSE(enqueued->hasPixelAspectRatio);
        EXPECT_TRUE(CFEqual(CMFormatDescriptionGetExtension(enqueued->formatDescription, kCVImageBufferCGColorSpaceKey),
                            enqueued->colorSpace));
        // No HDR metadata from the host: no blobs.
        EXPECT_EQ(enqueued->masteringDisplayColorVolume, nullptr);
        EXPECT_EQ(enqueued->contentLightLevelInfo, nullptr);
        rendered.push_back(std::move(frame));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tags, VTLayerColourSpaces,
    ::testing::Values(
        ColourCase{"Bt709", {{AVCOL_SPC_BT709, AVCOL_TRC_BT709, kCGColorSpaceITUR_709}}},
        ColourCase{"Bt709TaggedPq", {{AVCOL_SPC_BT709, AVCOL_TRC_SMPTE2084, kCGColorSpaceITUR_709}}},
        ColourCase{"Smpte170m", {{AVCOL_SPC_SMPTE170M, AVCOL_TRC_SMPTE170M, kCGColorSpaceSRGB}}},
        ColourCase{"Bt470bg", {{AVCOL_SPC_BT470BG, AVCOL_TRC_GAMMA28, kCGColorSpaceSRGB}}},
        // Untagged frames take the renderer's colour space, BT.601.
        ColourCase{"Unspecified", {{AVCOL_SPC_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED, kCGColorSpaceSRGB}}},
        ColourCase{"Bt2020Pq", {{AVCOL_SPC_BT2020_NCL, AVCOL_TRC_SMPTE2084, kCGColorSpaceITUR_2100_PQ}}},
        ColourCase{"Bt2020Sdr", {{AVCOL_SPC_BT2020_NCL, AVCOL_TRC_BT2020_10, kCGColorSpaceITUR_2020}}},
        ColourCase{"Bt2020Cl", {{AVCOL_SPC_BT2020_CL, AVCOL_TRC_BT2020_10, kCGColorSpaceITUR_2020}}},
        // PQ arriving after the first BT.2020 frame changes nothing; after
        // another colour space it counts; leaving PQ within BT.2020 does not.
        ColourCase{"PqOnlyOnChange",
                   {{AVCOL_SPC_BT2020_NCL, AVCOL_TRC_BT2020_10, kCGColorSpaceITUR_2020},
                    {AVCOL_SPC_BT2020_NCL, AVCOL_TRC_SMPTE2084, kCGColorSpaceITUR_2020},
                    {AVCOL_SPC_BT709, AVCOL_TRC_SMPTE2084, kCGColorSpaceITUR_709},
                    {AVCOL_SPC_BT2020_NCL, AVCOL_TRC_SMPTE2084, kCGColorSpaceITUR_2100_PQ},
                    {AVCOL_SPC_BT2020_NCL, AVCOL_TRC_BT709, kCGColorSpaceITUR_2100_PQ},
                    {AVCOL_SPC_SMPTE170M, AVCOL_TRC_SMPTE2084, kCGColorSpaceSRGB}}}),
    [](const ::testing::TestParamInfo<ColourCase>& info) { return std::string(info.param.name); });

// ---- HDR blobs ----

class VTLayerHdr : public VTLayerTest {
protected:
    void SetUp() override
    {
        VTLayerTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(vttest::startHostControlStream());
        controlStream = true;
    }

    void TearDown() override
    {
        VTLayerTest::TearDown();
        if (controlStream) {
            vttest::stopHostControlStream();
        }
    }

    bool controlStream = false;
};

struct BlobCase {
    const char* name;
    bool enabled;
    vttest::HdrValues values;
    bool mastering;
    bool light;
};

// The blobs the renderer holds are attached to every frame, to propagate;
// MaxFALL 0 leaves the light level out; HDR off attaches none.
TEST_F(VTLayerHdr, BlobsAttachedAsTheHostSendsThem)
{
    vttest::HdrValues noFall = vttest::kTestHostDisplay;
    noFall[11] = 0;
    const BlobCase cases[] = {
        {"TestHostDisplay", true, vttest::kTestHostDisplay, true, true},
        {"MaxFallZero", true, noFall, true, false},
        {"Disabled", false, vttest::kTestHostDisplay, false, false},
        {"EnabledAgain", true, vttest::kTestHostDisplay, true, true},
    };
    ASSERT_FALSE(clips().hdr10.empty());
    start(VIDEO_AV1_MAIN10);
    for (const BlobCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(vttest::hostSendsHdr(c.enabled, c.values));
        renderer->setHdrMode(c.enabled);
        render(clips().hdr10[0].get());
        const std::optional<qvapple::EnqueuedSampleBuffer> enqueued = lastEnqueue();
        ASSERT_TRUE(enqueued);

        CFDataRef mastering = nullptr;
        CFDataRef light = nullptr;
        renderer->copyHdrMetadata(&mastering, &light);
        ASSERT_EQ(mastering != nullptr, c.mastering);
        ASSERT_EQ(light != nullptr, c.light);
        ASSERT_EQ(enqueued->masteringDisplayColorVolume != nullptr, c.mastering);
        ASSERT_EQ(enqueued->contentLightLevelInfo != nullptr, c.light);
        if (c.mastering) {
            EXPECT_TRUE(CFEqual(enqueued->masteringDisplayColorVolume, mastering));
            EXPECT_EQ(CFDataGetLength(enqueued->masteringDisplayColorVolume), 24);
            EXPECT_EQ(enqueued->masteringDisplayColorVolumeMode, kCVAttachmentMode_ShouldPropagate);
            EXPECT_TRUE(CFEqual(CMFormatDescriptionGetExtension(enqueued->formatDescription,
                                                                kCVImageBufferMasteringDisplayColorVolumeKey),
                                mastering));
            CFRelease(mastering);
        }
        if (c.light) {
            EXPECT_TRUE(CFEqual(enqueued->contentLightLevelInfo, light));
            const UInt8* bytes = CFDataGetBytePtr(enqueued->contentLightLevelInfo);
            EXPECT_EQ((bytes[0] << 8) | bytes[1], 1000);
            EXPECT_EQ((bytes[2] << 8) | bytes[3], 400);
            EXPECT_EQ(enqueued->contentLightLevelInfoMode, kCVAttachmentMode_ShouldPropagate);
            CFRelease(light);
        }
        ASSERT_NE(enqueued->colorSpace, nullptr);
        CFStringRef name = CGColorSpaceCopyName(enqueued->colorSpace);
        EXPECT_TRUE(CFEqual(name, kCGColorSpaceITUR_2100_PQ));
        CFRelease(name);
    }
}

// The host switches HDR on and off on a protocol thread while frames are
// rendered: the blobs being attached are never freed under the renderer
// (AddressSanitizer), nor read unguarded (ThreadSanitizer).
TEST_F(VTLayerHdr, SetHdrModeRacingRenderFrame)
{
    ASSERT_FALSE(clips().hdr10.empty());
    start(VIDEO_AV1_MAIN10, false, 160, 90);
    ASSERT_TRUE(vttest::hostSendsHdr(true, vttest::kTestHostDisplay));
    std::atomic<bool> done{false};
    std::thread host([&] {
        for (int i = 0; !done.load(); i++) {
            renderer->setHdrMode(i % 2 == 0);
        }
    });
    for (int i = 0; i < 60; i++) {
        render(clips().hdr10[i % clips().hdr10.size()].get());
        rendered.clear();
    }
    done = true;
    host.join();
    EXPECT_EQ(qvapple::enqueuedSampleBufferCount(layer), 60);
}

// ---- Format descriptions ----

// One description serves while size, type and colour extensions stay; any
// change makes a new one (the old one stays alive in the layer's record, so
// a new object has a new address).
TEST_F(VTLayerTest, FormatDescriptionReusedWhileItMatches)
{
    ASSERT_FALSE(clips().bt709.empty());
    ASSERT_FALSE(clips().yuv444.empty());
    ASSERT_FALSE(clips().hdr10.empty());
    start();
    std::vector<CMVideoFormatDescriptionRef> descriptions;
    auto renderAndTake = [&](const AVFrame* source) {
        render(source);
        descriptions.push_back(lastEnqueue()->formatDescription);
    };
    const AVFrame* bt709 = clips().bt709[0].get();
    renderAndTake(bt709);
    renderAndTake(clips().bt709[1].get());
    renderAndTake(bt709);
    FramePtr bt2020 = retagged(bt709, AVCOL_SPC_BT2020_NCL, AVCOL_TRC_BT2020_10);
    renderAndTake(bt2020.get());
    renderAndTake(bt2020.get());
    renderAndTake(clips().yuv444[0].get());
    renderAndTake(clips().hdr10[0].get());

    EXPECT_EQ(descriptions[1], descriptions[0]);
    EXPECT_EQ(descriptions[2], descriptions[0]);
    // The colour space extension changed.
    EXPECT_NE(descriptions[3], descriptions[2]);
    EXPECT_EQ(descriptions[4], descriptions[3]);
    // Size and type changed.
    EXPECT_NE(descriptions[5], descriptions[4]);
    EXPECT_NE(descriptions[6], descriptions[5]);
    const CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(descriptions[6]);
    EXPECT_EQ(dims.width, 480);
    EXPECT_EQ(dims.height, 270);
    EXPECT_EQ(CMFormatDescriptionGetMediaSubType(descriptions[6]), kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange);
}

struct DropCase {
    const char* name;
    void (*fail)(int);
    const char* error;
    OSStatus status;
};

class VTLayerDrops : public VTLayerTest, public ::testing::WithParamInterface<DropCase> {};

// A failed description or sample buffer drops that frame with its error;
// nothing null is enqueued or released; the next frame goes through.
TEST_P(VTLayerDrops, FailedCoreMediaCallDropsTheFrame)
{
    ASSERT_FALSE(clips().bt709.empty());
    start();
    SdlLogCapture log;
    GetParam().fail(1);
    render(clips().bt709[0].get());
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, std::string(GetParam().error) + std::to_string(GetParam().status)), 1);
    EXPECT_EQ(qvapple::enqueuedSampleBufferCount(layer), 0);

    render(clips().bt709[1].get());
    EXPECT_EQ(qvapple::enqueuedSampleBufferCount(layer), 1);
    EXPECT_EQ(lastEnqueue()->imageBuffer, pixelBufferOf(rendered.back().get()));
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, ""), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, VTLayerDrops,
    ::testing::Values(DropCase{"FormatDescription", qvapple::failFormatDescriptionCreation,
                               "CMVideoFormatDescriptionCreateForImageBuffer() failed: ",
                               kCMFormatDescriptionError_AllocationFailed},
                      DropCase{"SampleBuffer", qvapple::failSampleBufferCreation,
                               "CMSampleBufferCreateReadyWithImageBuffer() failed: ",
                               kCMSampleBufferError_AllocationFailed}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

// A failed layer makes every frame ask the session for a new renderer and
// enqueues nothing more.
TEST_F(VTLayerTest, FailedLayerAsksForAReset)
{
    ASSERT_FALSE(clips().bt709.empty());
    start();
    render(clips().bt709[0].get());
    ASSERT_EQ(qvapple::enqueuedSampleBufferCount(layer), 1);

    SDL_FlushEvent(SDL_RENDER_DEVICE_RESET);
    qvapple::setDisplayLayerFailed(layer);
    SdlLogCapture log;
    render(clips().bt709[1].get());
    render(clips().bt709[0].get());
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "Resetting failed AVSampleBufferDisplay layer"), 2);
    SDL_PumpEvents();
    SDL_Event events[4];
    EXPECT_EQ(SDL_PeepEvents(events, 4, SDL_GETEVENT, SDL_RENDER_DEVICE_RESET, SDL_RENDER_DEVICE_RESET), 2);
    EXPECT_EQ(qvapple::enqueuedSampleBufferCount(layer), 1);
}

// ---- The picture in the window ----

struct PictureCase {
    const char* name;
    const std::vector<FramePtr> Clips::*clip;
    int swsColorspace;
    int windowWidth;
    int windowHeight;
};

class VTLayerPictures : public VTLayerTest, public ::testing::WithParamInterface<PictureCase> {};

// The window shows libswscale's picture of the frame with the matrix of its
// colour space, letterboxed: scaled to fit, centred, black bars.
TEST_P(VTLayerPictures, WindowShowsTheLetterboxedPicture)
{
    const PictureCase& c = GetParam();
    const std::vector<FramePtr>& frames = clips().*(c.clip);
    ASSERT_FALSE(frames.empty());
    start(VIDEO_H264, false, c.windowWidth, c.windowHeight);
    const AVFrame* source = frames[0].get();
    render(source);

    // The fitted rectangle, centred.
    int width = c.windowWidth;
    int height = c.windowHeight;
    if (static_cast<int64_t>(source->width) * c.windowHeight > static_cast<int64_t>(source->height) * c.windowWidth) {
        height = static_cast<int>(std::lround(static_cast<double>(c.windowWidth) * source->height / source->width));
    } else {
        width = static_cast<int>(std::lround(static_cast<double>(c.windowHeight) * source->width / source->height));
    }
    const int x = (c.windowWidth - width) / 2;
    const int y = (c.windowHeight - height) / 2;

    const Picture shown = readWindow(window.get());
    ASSERT_EQ(shown.width, c.windowWidth);
    const Picture expected = referencePicture(source, c.swsColorspace, source->color_range == AVCOL_RANGE_JPEG,
                                              width, height);
    EXPECT_LT(meanDifference(crop(shown, x, y, width, height), expected), 1.0);
    // The same picture with another matrix is visibly different: the matrix
    // really follows the colour space.
    const Picture otherMatrix = referencePicture(
        source, c.swsColorspace == SWS_CS_ITU601 ? SWS_CS_ITU709 : SWS_CS_ITU601, false, width, height);
    EXPECT_GT(meanDifference(crop(shown, x, y, width, height), otherMatrix), 1.5);

    const Found bars = find(shown, [](int r, int g, int b) { return r == 0 && g == 0 && b == 0; });
    const Found picture = find(crop(shown, x, y, width, height), [](int r, int g, int b) {
        return r == 0 && g == 0 && b == 0;
    });
    EXPECT_EQ(bars.count - picture.count, c.windowWidth * c.windowHeight - width * height);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, VTLayerPictures,
    ::testing::Values(PictureCase{"Bt709BarsTopAndBottom", &Clips::bt709, SWS_CS_ITU709, 480, 400},
                      PictureCase{"Bt601BarsLeftAndRight", &Clips::yuv444, SWS_CS_ITU601, 500, 300},
                      PictureCase{"Bt2020Pq10bit", &Clips::hdr10, SWS_CS_BT2020, 480, 270}),
    [](const ::testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

// ---- Set-up ----

// The view fills the content view and hosts the layer, centred on it,
// letterboxing and opaque; it never takes the mouse. The destructor takes
// the view away.
TEST_F(VTLayerTest, ViewAndLayerCoverTheWindow)
{
    start(VIDEO_H264, false, 640, 480);
    NSView* contentView = nsWindowOf(window.get())->contentView();
    ASSERT_EQ(contentView->subviews().size(), 1u);
    VTView* view = vtViewOf(window.get());
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(CGRectEqualToRect(view->frame(), CGRectMake(0, 0, 640, 480)));
    EXPECT_TRUE(view->wantsLayer());
    EXPECT_EQ(view->layer(), layer);
    EXPECT_TRUE(CGRectEqualToRect(layer->bounds(), CGRectMake(0, 0, 640, 480)));
    EXPECT_EQ(layer->position().x, 320);
    EXPECT_EQ(layer->position().y, 240);
    EXPECT_TRUE(CFEqual(layer->videoGravity(), AVLayerVideoGravityResizeAspect));
    EXPECT_TRUE(layer->isOpaque());
    EXPECT_EQ(view->hitTest(NSPoint{320, 240}), nullptr);
    EXPECT_EQ(contentView->hitTest(NSPoint{320, 240}), contentView);

    renderer.reset();
    EXPECT_TRUE(contentView->subviews().empty());
}

struct RasterCase {
    const char* name;
    int videoFormat;
    bool shown;
    int workaroundLogs;
    int missingScreenWarnings;
    bool rasterized;
};

class VTLayerRasterization : public VTLayerTest, public ::testing::WithParamInterface<RasterCase> {};

// On Apple silicon an 8-bit stream rasterises the layer at the screen's
// scale; a 10-bit one does not; a window on no screen cannot.
TEST_P(VTLayerRasterization, EightBitStreamsRasterizeTheLayer)
{
    const RasterCase& c = GetParam();
    qvapple::setBackingScaleFactor(2.0);
    window.reset(SDL_CreateWindow("renderer test", 0, 0, 320, 240, c.shown ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN));
    ASSERT_TRUE(window);
    SdlLogCapture log;
    renderer = std::make_unique<VTRenderer>();
    DECODER_PARAMETERS params = parameters(c.videoFormat);
    ASSERT_TRUE(renderer->initialize(&params));
    layer = layerOf(window.get());
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Using layer rasterization workaround"), c.workaroundLogs);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "Unable to rasterize layer due to missing NSScreen"),
              c.missingScreenWarnings);
    EXPECT_EQ(layer->shouldRasterize(), c.rasterized);
    EXPECT_EQ(layer->rasterizationScale(), c.rasterized ? 2.0 : 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, VTLayerRasterization,
    ::testing::Values(RasterCase{"H264", VIDEO_H264, true, 1, 0, true},
                      RasterCase{"Hevc", VIDEO_HEVC, true, 1, 0, true},
                      RasterCase{"Av1Main10", VIDEO_AV1_MAIN10, true, 0, 0, false},
                      RasterCase{"H264HiddenWindow", VIDEO_H264, false, 1, 1, false}),
    [](const ::testing::TestParamInfo<RasterCase>& info) { return std::string(info.param.name); });

struct IndirectCase {
    const char* name;
    const char* value;  // null: unset
    bool direct;
};

class VTLayerIndirect : public VTLayerTest, public ::testing::WithParamInterface<IndirectCase> {};

// Only "1" asks for indirect rendering; then no view is made.
TEST_P(VTLayerIndirect, ForceIndirectTakesExactlyOne)
{
    if (GetParam().value != nullptr) {
        setenv("VT_FORCE_INDIRECT", GetParam().value, 1);
    }
    window = createWindow(320, 240);
    ASSERT_TRUE(window);
    SdlLogCapture log;
    renderer = std::make_unique<VTRenderer>();
    DECODER_PARAMETERS params = parameters(VIDEO_H264);
    ASSERT_TRUE(renderer->initialize(&params));
    EXPECT_EQ(renderer->isDirectRenderingSupported(), GetParam().direct);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Using indirect rendering due to environment variable"),
              GetParam().direct ? 0 : 1);
    EXPECT_EQ(vtViewOf(window.get()) != nullptr, GetParam().direct);
}

INSTANTIATE_TEST_SUITE_P(Values, VTLayerIndirect,
                         ::testing::Values(IndirectCase{"One", "1", false}, IndirectCase{"True", "true", true},
                                           IndirectCase{"Zero", "0", true}, IndirectCase{"Unset", nullptr, true}),
                         [](const ::testing::TestParamInfo<IndirectCase>& info) {
                             return std::string(info.param.name);
                         });

// Without hardware decoding the renderer refuses quietly (the decoder tries
// other configurations); without a VideoToolbox device, as on this OS's
// FFmpeg, it is unusable; a probe stops before the window.
TEST_F(VTLayerTest, InitializationFailuresAndProbes)
{
    window = createWindow(320, 240);
    ASSERT_TRUE(window);
    {
        qvapple::resetHardwareDecode();
        SdlLogCapture log;
        VTRenderer noHardware;
        DECODER_PARAMETERS params = parameters(VIDEO_HEVC);
        EXPECT_FALSE(noHardware.initialize(&params));
        EXPECT_EQ(noHardware.getInitFailureReason(), IFFmpegRenderer::InitFailureNone);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "No HW accelerated HEVC decode via VT"), 1);
        enableHardwareDecoding();
    }
    {
        qvapple::setVideoToolboxDecodeEnabled(false);
        SdlLogCapture log;
        VTRenderer noDevice;
        DECODER_PARAMETERS params = parameters(VIDEO_HEVC);
        EXPECT_FALSE(noDevice.initialize(&params));
        EXPECT_EQ(noDevice.getInitFailureReason(), IFFmpegRenderer::InitFailureUnusable);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "av_hwdevice_ctx_create() failed for VT decoder: "), 1);
        qvapple::setVideoToolboxDecodeEnabled(true);
    }
    {
        VTRenderer probe;
        DECODER_PARAMETERS params = parameters(VIDEO_AV1);
        params.testOnly = true;
        EXPECT_TRUE(probe.initialize(&params));
        EXPECT_TRUE(probe.isDirectRenderingSupported());
        EXPECT_EQ(vtViewOf(window.get()), nullptr);
    }
}

// The codec context gets its own reference to the device context, which
// outlives the renderer.
TEST_F(VTLayerTest, DecoderContextSharesTheDevice)
{
    start();
    AVCodecContext* context = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    ASSERT_NE(context, nullptr);
    {
        SdlLogCapture log;
        EXPECT_TRUE(renderer->prepareDecoderContext(context, nullptr));
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Using VideoToolbox AVSampleBufferDisplayLayer renderer"), 1);
    }
    ASSERT_NE(context->hw_device_ctx, nullptr);
    renderer.reset();
    EXPECT_EQ(reinterpret_cast<AVHWDeviceContext*>(context->hw_device_ctx->data)->type, AV_HWDEVICE_TYPE_VIDEOTOOLBOX);
    avcodec_free_context(&context);
}

// ---- V-sync ----

// Without frame pacing there is no display link: waiting returns at once.
TEST_F(VTLayerTest, NoFramePacingNoWait)
{
    start(VIDEO_H264, false);
    SdlLogCapture log;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; i++) {
        renderer->waitToRender();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(50));
    EXPECT_EQ(log.total(), 0);
}

// With frame pacing each wait ends at the display link's next refresh
// (60 Hz on Xvfb), well before the 100 ms limit, also for a window on no
// screen, whose link follows the active displays.
TEST_F(VTLayerTest, DisplayLinkEndsEachWaitWithinATick)
{
    for (bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "shown" : "hidden");
        renderer.reset();
        window.reset(SDL_CreateWindow("renderer test", 0, 0, 320, 240, shown ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN));
        ASSERT_TRUE(window);
        SdlLogCapture log;
        renderer = std::make_unique<VTRenderer>();
        DECODER_PARAMETERS params = parameters(VIDEO_H264, true);
        ASSERT_TRUE(renderer->initialize(&params));
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "NSWindow on display: 1"), shown ? 1 : 0);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "NSWindow is not visible on any display"), shown ? 0 : 1);

        constexpr int kWaits = 30;
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kWaits; i++) {
            renderer->waitToRender();
        }
        const auto elapsed = std::chrono::steady_clock::now() - begin;
        // A link that ticked for nobody would time out every wait; a
        // loaded machine (sanitizers, parallel tests) may starve the link's
        // thread past the limit once or twice.
        EXPECT_LE(log.count(SDL_LOG_PRIORITY_WARN, "V-sync wait timed out after 100 ms"), 2);
        // Each wait really waited for a refresh (about 500 ms in all).
        EXPECT_GT(elapsed, std::chrono::milliseconds(kWaits * 1000 / 60 / 2));
    }
}

// ---- Overlay text fields ----

class VTLayerOverlays : public VTLayerTest {
protected:
    void SetUp() override
    {
        VTLayerTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        session = std::make_unique<Session>(nullptr, app);
        session->makeActive();
        start(VIDEO_H264, false, 640, 360);
        overlays().setOverlayRenderer(renderer.get());
    }

    void TearDown() override
    {
        if (session) {
            overlays().setOverlayRenderer(nullptr);
            renderer.reset();
            session->releaseActive();
        }
        VTLayerTest::TearDown();
    }

    Overlay::OverlayManager& overlays() { return session->getOverlayManager(); }

    NSTextField* field(int index)
    {
        std::vector<NSView*> subviews = vtViewOf(window.get())->subviews();
        return index < static_cast<int>(subviews.size()) ? dynamic_cast<NSTextField*>(subviews[index]) : nullptr;
    }

    NvApp app;
    std::unique_ptr<Session> session;
};

// Text set on another thread reaches the text field at the main thread's
// next drain, not before; each field is made once, over the whole view,
// with the overlay's looks.
TEST_F(VTLayerOverlays, TextFieldsFollowTheOverlaysOnTheMainThread)
{
    std::thread decoder([this] {
        overlays().setOverlayState(Overlay::OverlayPerformanceStats, true);
        overlays().updateOverlayText(Overlay::OverlayPerformanceStats, "Frames 60");
    });
    decoder.join();
    EXPECT_EQ(field(0), nullptr);
    EXPECT_GE(qvapple::drainMainQueue(), 1);
    NSTextField* stats = field(0);
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->stringValue(), "Frames 60");
    EXPECT_FALSE(stats->isHidden());
    EXPECT_TRUE(CGRectEqualToRect(stats->frame(), CGRectMake(0, 0, 640, 360)));
    EXPECT_EQ(stats->alignment(), NSTextAlignmentLeft);
    EXPECT_FALSE(stats->isBezeled());
    EXPECT_FALSE(stats->drawsBackground());
    EXPECT_FALSE(stats->isEditable());
    EXPECT_FALSE(stats->isSelectable());
    const SDL_Color yellowColour = overlays().getOverlayColor(Overlay::OverlayPerformanceStats);
    EXPECT_DOUBLE_EQ(stats->textColor().red, yellowColour.r / 255.0);
    EXPECT_DOUBLE_EQ(stats->textColor().green, yellowColour.g / 255.0);
    EXPECT_DOUBLE_EQ(stats->textColor().blue, yellowColour.b / 255.0);
    EXPECT_DOUBLE_EQ(stats->textColor().alpha, yellowColour.a / 255.0);
    EXPECT_EQ(stats->font().pointSize, overlays().getOverlayFontSize(Overlay::OverlayPerformanceStats));

    overlays().setOverlayState(Overlay::OverlayStatusUpdate, true);
    overlays().updateOverlayText(Overlay::OverlayStatusUpdate, "Poor connection");
    overlays().updateOverlayText(Overlay::OverlayPerformanceStats, "Frames 59");
    overlays().updateOverlayText(Overlay::OverlayPerformanceStats, "Frames 58");
    qvapple::drainMainQueue();
    ASSERT_EQ(vtViewOf(window.get())->subviews().size(), 2u);
    EXPECT_EQ(field(0), stats);
    EXPECT_EQ(stats->stringValue(), "Frames 58");
    NSTextField* status = field(1);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->stringValue(), "Poor connection");
    EXPECT_EQ(status->alignment(), NSTextAlignmentRight);

    overlays().setOverlayState(Overlay::OverlayPerformanceStats, false);
    qvapple::drainMainQueue();
    EXPECT_TRUE(stats->isHidden());
    EXPECT_FALSE(status->isHidden());
}

// An update queued before the renderer goes never runs afterwards.
TEST_F(VTLayerOverlays, QueuedUpdateCancelledWithTheRenderer)
{
    overlays().setOverlayState(Overlay::OverlayPerformanceStats, true);
    overlays().updateOverlayText(Overlay::OverlayPerformanceStats, "Frames 60");
    ASSERT_GE(qvapple::pendingMainQueueBlocks(), 1);
    overlays().setOverlayRenderer(nullptr);
    renderer.reset();
    EXPECT_EQ(qvapple::drainMainQueue(), 0);
    EXPECT_TRUE(nsWindowOf(window.get())->contentView()->subviews().empty());
}

} // namespace
