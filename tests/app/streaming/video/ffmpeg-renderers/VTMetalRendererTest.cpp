// The Metal renderer without a window: device choice and the ways its
// initialisation fails, the formats it takes, and the colour-conversion
// parameters it hands the shaders, byte for byte.
#include "VTMetalTestSupport.h"

#include "../../SdlLogCapture.h"

#include "settings/path.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <qvapple/decodestandin.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using streamtest::SdlLogCapture;
using namespace vtmetaltest;

namespace {

// Runs the Metal renderer against a simulated Apple platform and checks return values, failure
// reasons, log lines and parameter bytes. The fixture puts one device, VideoToolbox and hardware
// H.264 in place before a test and clears them afterwards, since this state is process-wide and
// outlives a renderer. Tests that need other conditions change that state before they construct
// the renderer. The colour tests build a flat frame, wrap it as a VideoToolbox frame where the
// case asks for it, pass it to updateColorSpaceIfNeeded and compare the resulting buffer with half
// floats computed on the test's side.
class MetalRendererSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A value of 0 inherited from the surrounding environment would make the renderer refuse
        // to initialise in tests that expect success.
        unsetenv("VT_FORCE_METAL");
        // Read against the device-choice table further down, the three flags are low power,
        // unified memory and removable.
        qvapple::setMetalDevices({{"Apple M2", true, true, false}});
        // The stand-in's VideoToolbox device context, which the renderer
        // asks for even for software frames.
        qvapple::setVideoToolboxDecodeEnabled(true);
        // The H.264 stream of the VideoToolbox cases decodes in hardware.
        qvapple::setHardwareDecodeSupported(kCMVideoCodecType_H264, true);
    }
    // Runs even after a failed ASSERT in the test body, so a device list or codec that one test
    // set does not leak into the next.
    void TearDown() override
    {
        unsetenv("VT_FORCE_METAL");
        qvapple::setVideoToolboxDecodeEnabled(false);
        qvapple::clearMetalDevices();
        qvapple::resetHardwareDecode();
    }

    // A probe-only initialisation: no window needed.
    bool initialize(VTMetalRenderer& renderer, int videoFormat = VIDEO_H264)
    {
        // These parameters end with the helper, so the tests rely on the renderer not reading them
        // after initialize returns.
        DECODER_PARAMETERS params = decoderParameters(nullptr, videoFormat, 64, 32, true);
        return renderer.initialize(&params);
    }
};

// The override works in one direction: 0 refuses the renderer as unusable, while 1 gives the same
// success as the unset variable does in the other tests.
TEST_F(MetalRendererSetup, ForcedOffIsUnusableAndOnChangesNothing)
{
    SdlLogCapture log;
    setenv("VT_FORCE_METAL", "0", 1);
    VTMetalRenderer off(false);
    EXPECT_FALSE(initialize(off));
    EXPECT_EQ(off.getInitFailureReason(), IFFmpegRenderer::InitFailureUnusable);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Avoiding Metal renderer due to VT_FORCE_METAL=0 override."), 1);

    setenv("VT_FORCE_METAL", "1", 1);
    VTMetalRenderer on(false);
    EXPECT_TRUE(initialize(on));
    EXPECT_EQ(on.getInitFailureReason(), IFFmpegRenderer::InitFailureNone);
}

// Goes through the factory instead of the constructor, so it also covers the object the factory
// returns. The type query comes after the failed initialisation on purpose: it has to answer on a
// renderer that never got a device.
TEST_F(MetalRendererSetup, NoDeviceIsUnusable)
{
    qvapple::clearMetalDevices();
    SdlLogCapture log;
    std::unique_ptr<IFFmpegRenderer> renderer(VTMetalRendererFactory::createRenderer(false));
    DECODER_PARAMETERS params = decoderParameters(nullptr, VIDEO_H264, 64, 32, true);
    EXPECT_FALSE(renderer->initialize(&params));
    EXPECT_EQ(renderer->getInitFailureReason(), IFFmpegRenderer::InitFailureUnusable);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "No Metal device found!"), 1);
    EXPECT_EQ(renderer->getRendererType(), IFFmpegRenderer::RendererVtMetal);
}

struct DeviceChoice {
    const char* name;
    std::vector<qvapple::MetalDeviceSpec> devices;
    const char* chosen;
};

// In the first three cases a less suitable device leads the list, so simply taking the first entry
// would fail: the Radeon precedes the Intel UHD, yet the latter is expected. With two removable
// devices neither has a better claim, and the first one wins.
TEST_F(MetalRendererSetup, ChoosesLowPowerOrUnifiedThenBuiltInThenTheDefault)
{
    const DeviceChoice cases[] = {
        {"LowPowerFirst", {{"Radeon Pro", false, false, false}, {"Intel UHD", true, false, false}}, "Intel UHD"},
        {"UnifiedMemory", {{"eGPU", false, false, true}, {"Apple M1", false, true, false}}, "Apple M1"},
        {"BuiltInOverRemovable", {{"eGPU", false, false, true}, {"Radeon Pro", false, false, false}}, "Radeon Pro"},
        {"OnlyRemovable", {{"eGPU A", false, false, true}, {"eGPU B", false, false, true}}, "eGPU A"},
    };
    for (const DeviceChoice& c : cases) {
        qvapple::setMetalDevices(c.devices);
        SdlLogCapture log;
        VTMetalRenderer renderer(false);
        EXPECT_TRUE(initialize(renderer)) << c.name;
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, std::string("Selected Metal device: ") + c.chosen), 1) << c.name;
    }
}

TEST_F(MetalRendererSetup, HardwareDecodingNeedsTheCodecInHardware)
{
    // SetUp enabled hardware decoding for H.264 alone, so HEVC is refused here until the test
    // switches it on below.
    VTMetalRenderer without(true);
    EXPECT_FALSE(initialize(without, VIDEO_HEVC));
    // A codec refusal leaves the reason at None, which sets it apart from a missing device or the
    // override, both reported as Unusable.
    EXPECT_EQ(without.getInitFailureReason(), IFFmpegRenderer::InitFailureNone);

    qvapple::setHardwareDecodeSupported(kCMVideoCodecType_HEVC, true);
    VTMetalRenderer with(true);
    ASSERT_TRUE(initialize(with, VIDEO_HEVC));

    SdlLogCapture log;
    // A context without a codec is enough, as only the device reference that prepareDecoderContext
    // stores in it is examined.
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    EXPECT_TRUE(with.prepareDecoderContext(context, nullptr));
    EXPECT_NE(context->hw_device_ctx, nullptr);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Using Metal renderer with hardware decoding"), 1);
    // Also drops the device reference held by the context and nulls the pointer, so the variable
    // can be reused for the software case.
    avcodec_free_context(&context);

    // Software decoding needs no hardware and hands the codec no device.
    VTMetalRenderer software(false);
    ASSERT_TRUE(initialize(software, VIDEO_AV1));
    context = avcodec_alloc_context3(nullptr);
    EXPECT_TRUE(software.prepareDecoderContext(context, nullptr));
    EXPECT_EQ(context->hw_device_ctx, nullptr);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Using Metal renderer with software decoding"), 1);
    avcodec_free_context(&context);
}

TEST_F(MetalRendererSetup, ShaderSourceMissingAFunctionFailsToCompile)
{
    // A data file in the cache directory wins over the built-in one.
    Path::initialize(false);
    const QString cacheDir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    // QFile creates a missing file but not a missing directory, and the cache directory may not
    // exist yet.
    QDir().mkpath(cacheDir);
    QFile builtIn(":/data/vt_renderer.metal");
    ASSERT_TRUE(builtIn.open(QIODevice::ReadOnly));
    QByteArray source = builtIn.readAll();
    // Guards the edit below: if the function had another name, the replacement would change
    // nothing and the renderer would initialise normally.
    ASSERT_TRUE(source.contains("ps_draw_triplanar("));
    // Renames every occurrence, so the source stays well-formed and lacks just the one function
    // name.
    source.replace("ps_draw_triplanar(", "ps_draw_threeplanes(");
    QFile broken(cacheDir + "/vt_renderer.metal");
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write(source);
    // Closing flushes the text to disk before the renderer reads it.
    broken.close();

    SdlLogCapture log;
    VTMetalRenderer renderer(false);
    EXPECT_FALSE(initialize(renderer));
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "Failed to compile shaders"), 1);
    EXPECT_EQ(renderer.getInitFailureReason(), IFFmpegRenderer::InitFailureNone);

    // The file outlives the test and would break later renderers. The checks on the broken source
    // are EXPECTs, so this removal is reached even when they fail.
    ASSERT_TRUE(QFile::remove(cacheDir + "/vt_renderer.metal"));
    // Success after the removal shows that the cached copy caused the failure, not the setup.
    VTMetalRenderer builtInSource(false);
    EXPECT_TRUE(initialize(builtInSource));
}

// Nothing is initialised here: a renderer that has merely been constructed must already give these
// answers.
TEST_F(MetalRendererSetup, AnswersTheDecoder)
{
    VTMetalRenderer renderer(false);
    EXPECT_EQ(renderer.getDecoderCapabilities(), CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1);
    EXPECT_EQ(renderer.getRendererAttributes(), RENDERER_ATTR_HDR);
    EXPECT_EQ(renderer.getDecoderColorspace(), COLORSPACE_BT601);
    EXPECT_EQ(renderer.getDecoderColorRange(), COLORRANGE_FULL);
    // Bits 0x1 and 0x2 are accepted alone, together or absent.
    for (uint32_t flags : {0u, 0x1u, 0x2u, 0x3u}) {
        WINDOW_STATE_CHANGE_INFO info{};
        info.changeFlags = flags;
        EXPECT_TRUE(renderer.notifyWindowChanged(&info)) << flags;
    }
    // One other bit is enough for a refusal: 0x5 combines the accepted 0x1 with 0x4 and still
    // returns false.
    for (uint32_t flags : {0x4u, 0x5u, 0x80000000u}) {
        WINDOW_STATE_CHANGE_INFO info{};
        info.changeFlags = flags;
        EXPECT_FALSE(renderer.notifyWindowChanged(&info)) << flags;
    }
}

TEST_F(MetalRendererSetup, TestRenderMapsVideoToolboxPlanes)
{
    VTMetalRenderer renderer(true);
    ASSERT_TRUE(initialize(renderer));
    SdlLogCapture log;

    // Limited-range black in ten bits: luma 64 and neutral chroma 512. The 16x8 picture has 8x4
    // chroma samples.
    Frame software = flatYuvFrame(AV_PIX_FMT_YUV420P10LE, 16, 8, 64, 512, 512, AVCOL_RANGE_MPEG, AVCOL_SPC_BT2020_NCL);
    Frame mappable = videoToolboxFrame(software.get());
    ASSERT_TRUE(mappable);
    EXPECT_TRUE(renderer.testRenderFrame(mappable.get()));
    // The textures went at once: the buffer has only the frame's reference.
    EXPECT_EQ(CFGetRetainCount(reinterpret_cast<CVPixelBufferRef>(mappable->data[3])), 1);

    // A BGRA buffer has no planes the shaders read.
    Frame bgraSoftware(av_frame_alloc());
    // flatYuvFrame writes Y, Cb and Cr, so the BGRA frame is made by hand. Its samples stay unset
    // because only the format matters.
    bgraSoftware->format = AV_PIX_FMT_BGRA;
    bgraSoftware->width = 16;
    bgraSoftware->height = 8;
    // Format and size must be set before this call, which derives the allocation from them.
    ASSERT_EQ(av_frame_get_buffer(bgraSoftware.get(), 0), 0);
    Frame bgra = videoToolboxFrame(bgraSoftware.get());
    ASSERT_TRUE(bgra);
    EXPECT_FALSE(renderer.testRenderFrame(bgra.get()));
    // The number is the four-character code BGRA in hexadecimal: B is 42, G is 47, R is 52 and A
    // is 41.
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "Unknown pixel format: 42475241"), 1);

    // Software frames are not mapped.
    EXPECT_TRUE(renderer.testRenderFrame(software.get()));
}

struct FormatCase {
    bool hwAccel;
    int videoFormat;
    AVPixelFormat format;
    bool supported;
};

// In software, a planar format has to match both the chroma subsampling and the bit depth of the
// video format: HEVC Main10 takes YUV420P10LE but not the 8-bit YUV420P, and 4:4:4 H.264 refuses
// 4:2:0. With hardware decoding even a matching software format is refused.
TEST(MetalRendererFormats, AdmitsVideoToolboxAndThreePlaneSoftwareFormats)
{
    const FormatCase cases[] = {
        {true, VIDEO_H264, AV_PIX_FMT_VIDEOTOOLBOX, true},
        {true, VIDEO_H264, AV_PIX_FMT_YUV420P, false},
        {true, VIDEO_HEVC_MAIN10, AV_PIX_FMT_P010LE, false},
        {false, VIDEO_H264, AV_PIX_FMT_VIDEOTOOLBOX, true},
        {false, VIDEO_H264, AV_PIX_FMT_YUV420P, true},
        {false, VIDEO_H264, AV_PIX_FMT_YUVJ420P, true},
        {false, VIDEO_H264, AV_PIX_FMT_YUV444P, false},
        {false, VIDEO_H264_444, AV_PIX_FMT_YUV444P, true},
        {false, VIDEO_H264_444, AV_PIX_FMT_YUV420P, false},
        {false, VIDEO_HEVC_MAIN10, AV_PIX_FMT_YUV420P10LE, true},
        {false, VIDEO_HEVC_MAIN10, AV_PIX_FMT_YUV420P, false},
        {false, VIDEO_HEVC_444_10BIT, AV_PIX_FMT_YUV444P10LE, true},
        {false, VIDEO_AV1_MAIN10, AV_PIX_FMT_YUV420P10BE, false},
        // Interleaved chroma would be read as one channel: not admitted.
        {false, VIDEO_H264, AV_PIX_FMT_NV12, false},
        {false, VIDEO_HEVC_MAIN10, AV_PIX_FMT_P010LE, false},
        {false, VIDEO_AV1_444_10BIT, AV_PIX_FMT_P410LE, false},
        {false, VIDEO_H264, AV_PIX_FMT_YUYV422, false},
        {false, VIDEO_H264, AV_PIX_FMT_NONE, false},
    };
    for (const FormatCase& c : cases) {
        // The answer depends on the constructor's flag and the arguments, so neither a device nor
        // the fixture is needed.
        VTMetalRenderer renderer(c.hwAccel);
        EXPECT_EQ(renderer.isPixelFormatSupported(c.videoFormat, c.format), c.supported)
            << (c.hwAccel ? "hw " : "sw ") << c.videoFormat << " " << av_get_pix_fmt_name(c.format);
    }
}

// The colour-conversion parameters

constexpr double kFull8 = 255.0;
// The largest code of each depth turns a sample into its normalised value: 128 / 255 is about
// 0.502 and 512 / 1023 about 0.5005.
constexpr double kFull10 = 1023.0;

// The expected parameters for one kind of frame, kept as separate factors. The test itself
// multiplies the chroma coefficients by cScale.
struct CscCase {
    const char* name;
    AVPixelFormat format;
    bool videoToolbox;
    AVColorRange range;
    AVColorSpace space;
    // Limited-range luma spans 16 to 235, or 219 steps, so 255 / 219 (about 1.164) stretches it to
    // full scale. Ten bits give 1023 / 876, about 1.168.
    double yScale;
    // Limited-range chroma spans 16 to 240, or 224 steps, hence 255 / 224, about 1.138.
    double cScale;
    // Normalised codes of black and neutral chroma in the order Y, Cb, Cr.
    double offsets[3];
    // The outer two follow from the luma weights: for BT.709, 2 * (1 - 0.2126) = 1.5748 for Cr to
    // red and 2 * (1 - 0.0722) = 1.8556 for Cb to blue.
    double crToR, cbToG, crToG, cbToB;
    double chromaX;
    // A 10-bit 1023 at the bottom of a 16-bit word reads as 1023 / 65535, about 0.0156. Multiplied
    // by 64 it comes to about 0.999.
    double bitness;
};

// Half floats between 1 and 2 lie 1/1024 apart, so four decimals are finer than the comparison,
// though a value close to a midpoint may round either way.
const CscCase kCscCases[] = {
    {"Full8Bt709", AV_PIX_FMT_YUV420P, false, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709, 1, 1,
     {0, 128 / kFull8, 128 / kFull8}, 1.5748, -0.1873, -0.4681, 1.8556, 0.5, 1},
    {"Limited8Bt709", AV_PIX_FMT_YUV420P, false, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709, 255 / 219.0, 255 / 224.0,
     {16 / kFull8, 128 / kFull8, 128 / kFull8}, 1.5748, -0.1873, -0.4681, 1.8556, 0.5, 1},
    {"Limited8Bt601On444", AV_PIX_FMT_YUV444P, false, AVCOL_RANGE_MPEG, AVCOL_SPC_SMPTE170M, 255 / 219.0,
     255 / 224.0, {16 / kFull8, 128 / kFull8, 128 / kFull8}, 1.4020, -0.3441, -0.7141, 1.7720, 0, 1},
    // Untagged: the renderer's BT.601 and full range.
    {"Untagged", AV_PIX_FMT_YUV420P, false, AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, 1, 1,
     {0, 128 / kFull8, 128 / kFull8}, 1.4020, -0.3441, -0.7141, 1.7720, 0.5, 1},
    {"VideoToolboxLimited8Bt709", AV_PIX_FMT_YUV420P, true, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709, 255 / 219.0,
     255 / 224.0, {16 / kFull8, 128 / kFull8, 128 / kFull8}, 1.5748, -0.1873, -0.4681, 1.8556, 0.5, 1},
    // 10-bit samples sit at the top of VideoToolbox's words: factor 1.
    {"VideoToolboxFull10Bt2020", AV_PIX_FMT_YUV420P10LE, true, AVCOL_RANGE_JPEG, AVCOL_SPC_BT2020_NCL, 1, 1,
     {0, 512 / kFull10, 512 / kFull10}, 1.4746, -0.1646, -0.5714, 1.8814, 0.5, 1},
    {"VideoToolboxLimited10On444", AV_PIX_FMT_YUV444P10LE, true, AVCOL_RANGE_MPEG, AVCOL_SPC_BT2020_NCL,
     1023 / 876.0, 1023 / 896.0, {64 / kFull10, 512 / kFull10, 512 / kFull10}, 1.4746, -0.1646, -0.5714, 1.8814, 0,
     1},
    // At the bottom of 16-bit words in software frames: 64.
    {"Software10Bt2020", AV_PIX_FMT_YUV420P10LE, false, AVCOL_RANGE_MPEG, AVCOL_SPC_BT2020_NCL, 1023 / 876.0,
     1023 / 896.0, {64 / kFull10, 512 / kFull10, 512 / kFull10}, 1.4746, -0.1646, -0.5714, 1.8814, 0.5, 64},
    // MSB-aligned software samples (P010) read as full scale: the shift
    // counts, so 1 and not 64.
    {"SoftwareP010", AV_PIX_FMT_P010LE, false, AVCOL_RANGE_MPEG, AVCOL_SPC_BT2020_NCL, 1023 / 876.0, 1023 / 896.0,
     {64 / kFull10, 512 / kFull10, 512 / kFull10}, 1.4746, -0.1646, -0.5714, 1.8814, 0.5, 1},
};

class MetalRendererCsc : public MetalRendererSetup, public ::testing::WithParamInterface<CscCase> {};

TEST_P(MetalRendererCsc, ParamsHaveMetalsLayout)
{
    const CscCase& c = GetParam();
    TestableRenderer renderer(c.videoToolbox);
    ASSERT_TRUE(initialize(renderer));
    Frame software = flatYuvFrame(c.format, 16, 8, 0, 0, 0, c.range, c.space);
    ASSERT_TRUE(software);
    // In the software case this empties the first pointer, so only frame may be used from here on.
    Frame frame = c.videoToolbox ? videoToolboxFrame(software.get()) : std::move(software);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(renderer.updateColorSpaceIfNeeded(frame.get()));

    // One column per output colour. Red has no Cb term and blue no Cr term. For limited 8-bit
    // BT.709 the Cr entry of red is 1.5748 * 255 / 224, about 1.793.
    const double columns[3][3] = {
        {c.yScale, 0, c.crToR * c.cScale},
        {c.yScale, c.cbToG * c.cScale, c.crToG * c.cScale},
        {c.yScale, c.cbToB * c.cScale, 0},
    };
    // All 40 bytes count, so the padding words must be zero as well. The vertical offset is 0
    // because no case sets a chroma location.
    EXPECT_EQ(renderer.cscBytes(), cscBytes(columns, c.offsets, c.chromaX, 0, c.bitness));
}

// The row's name becomes part of the test name, so it must be unique and consist of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Frames, MetalRendererCsc, ::testing::ValuesIn(kCscCases),
                         [](const ::testing::TestParamInfo<CscCase>& info) { return std::string(info.param.name); });

struct ChromaCase {
    AVChromaLocation location;
    double x420;
    double y420;
};

// Left siting gives x 0.5, top gives y 0.5 and bottom y -0.5, while an unspecified location counts
// as left. With 4:4:4 both offsets are 0 whatever the tag says.
TEST_F(MetalRendererSetup, ChromaOffsetFollowsTheSitingOnSubsampledAxesOnly)
{
    const ChromaCase cases[] = {
        {AVCHROMA_LOC_CENTER, 0, 0},     {AVCHROMA_LOC_TOPLEFT, 0.5, 0.5},    {AVCHROMA_LOC_TOP, 0, 0.5},
        {AVCHROMA_LOC_BOTTOMLEFT, 0.5, -0.5}, {AVCHROMA_LOC_BOTTOM, 0, -0.5}, {AVCHROMA_LOC_LEFT, 0.5, 0},
        {AVCHROMA_LOC_UNSPECIFIED, 0.5, 0},
    };
    for (const ChromaCase& c : cases) {
        for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P}) {
            for (bool videoToolbox : {false, true}) {
                TestableRenderer renderer(videoToolbox);
                ASSERT_TRUE(initialize(renderer));
                Frame software = flatYuvFrame(format, 16, 8, 0, 0, 0, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709);
                // Must be set before the wrapping, which copies the frame's properties.
                software->chroma_location = c.location;
                Frame frame = videoToolbox ? videoToolboxFrame(software.get()) : std::move(software);
                ASSERT_TRUE(renderer.updateColorSpaceIfNeeded(frame.get()));
                const std::vector<uint8_t> bytes = renderer.cscBytes();
                ASSERT_EQ(bytes.size(), 40u);
                uint16_t offset[2];
                // Three columns of four halves take 24 bytes and the padded offsets 8 more, so the
                // chroma offset starts at byte 32.
                std::memcpy(offset, bytes.data() + 32, sizeof(offset));
                const bool subsampled = format == AV_PIX_FMT_YUV420P;
                // Bit patterns are compared, so a negative zero would not pass for 0.
                EXPECT_EQ(offset[0], half(subsampled ? c.x420 : 0))
                    << av_chroma_location_name(c.location) << " " << av_get_pix_fmt_name(format) << videoToolbox;
                EXPECT_EQ(offset[1], half(subsampled ? c.y420 : 0))
                    << av_chroma_location_name(c.location) << " " << av_get_pix_fmt_name(format) << videoToolbox;
            }
        }
    }
}

TEST_F(MetalRendererSetup, RebuildsOnlyWhenTheFormatOrTheHdrStateChanges)
{
    TestableRenderer renderer(false);
    ASSERT_TRUE(initialize(renderer));
    Frame first = flatYuvFrame(AV_PIX_FMT_YUV420P, 16, 8, 0, 0, 0, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709);
    ASSERT_TRUE(renderer.updateColorSpaceIfNeeded(first.get()));
    const MTLBuffer* params = renderer.cscBuffer();
    const MTLRenderPipelineState* pipeline = renderer.videoPipeline();

    // Same format and tags but other sample values: picture content must not cause a rebuild.
    Frame same = flatYuvFrame(AV_PIX_FMT_YUV420P, 16, 8, 50, 60, 70, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709);
    ASSERT_TRUE(renderer.updateColorSpaceIfNeeded(same.get()));
    EXPECT_EQ(renderer.cscBuffer(), params);
    EXPECT_EQ(renderer.videoPipeline(), pipeline);

    // HDR was never switched on here, so the call alone has to force the rebuild.
    renderer.setHdrMode(false);
    ASSERT_TRUE(renderer.updateColorSpaceIfNeeded(same.get()));
    EXPECT_NE(renderer.cscBuffer(), params);

    // A VideoToolbox buffer of another type with the same tags: 10-bit now.
    TestableRenderer vt(true);
    ASSERT_TRUE(initialize(vt));
    Frame eight = videoToolboxFrame(first.get());
    ASSERT_TRUE(vt.updateColorSpaceIfNeeded(eight.get()));
    const std::vector<uint8_t> eightBit = vt.cscBytes();
    // Range and matrix equal those of the 8-bit frame, and both wrapped frames have the format
    // AV_PIX_FMT_VIDEOTOOLBOX. Only the pixel buffer's own type tells them apart.
    Frame tenSoftware = flatYuvFrame(AV_PIX_FMT_YUV420P10LE, 16, 8, 0, 0, 0, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709);
    Frame ten = videoToolboxFrame(tenSoftware.get());
    ASSERT_TRUE(vt.updateColorSpaceIfNeeded(ten.get()));
    // The contents must differ, not just the buffer: the luma scale goes from about 1.164 to about
    // 1.168.
    EXPECT_NE(vt.cscBytes(), eightBit);
}

}  // namespace
