// The generic hardware backend and the frame mapper on FFmpeg's Vulkan
// device (lavapipe): linear images in host-visible memory are mapped,
// optimally tiled ones are copied out.
#include "streaming/video/ffmpeg-renderers/genhwaccel.h"
#include "streaming/video/ffmpeg-renderers/sdlvid.h"
#include "streaming/video/ffmpeg-renderers/swframemapper.h"

#include "RendererTestSupport.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace rendertest;
using streamtest::FramePtr;
using streamtest::ScratchDir;
using streamtest::SdlLogCapture;

// Encoder options that tag the clip as BT.709 limited range. The read-back test expects these two
// properties on the frames it gets, so changing them here means changing its expectations.
const std::vector<std::string> kBt709Limited = {"-colorspace", "bt709", "-color_range", "tv"};

// Whether two software frames hold the same picture, plane by plane.
bool samePicture(const AVFrame* a, const AVFrame* b)
{
    // Format and size must agree first, because the loops below use a's geometry to read b's
    // memory as well.
    if (a->format != b->format || a->width != b->width || a->height != b->height) {
        return false;
    }
    const auto format = static_cast<AVPixelFormat>(a->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    for (int plane = 0; plane < av_pix_fmt_count_planes(format); plane++) {
        // Counts only the bytes that hold pixels. Rows are compared one at a time because the two
        // frames may have different line sizes, and the padding bytes carry no picture. For 320
        // pixels, both NV12 planes give 320 bytes, while a YUV420P chroma plane gives 160.
        const int bytes = av_image_get_linesize(format, a->width, plane);
        // Planes after the first are treated as chroma. Rounding up keeps the last chroma row of
        // an odd height: 240 gives 120 rows, 241 gives 121.
        const int rows = plane == 0 ? a->height : AV_CEIL_RSHIFT(a->height, desc->log2_chroma_h);
        for (int row = 0; row < rows; row++) {
            if (memcmp(a->data[plane] + static_cast<ptrdiff_t>(row) * a->linesize[plane],
                       b->data[plane] + static_cast<ptrdiff_t>(row) * b->linesize[plane], bytes) != 0) {
                return false;
            }
        }
    }
    return true;
}

// The device and the decoded clip are made once and shared by the suite, while each test uploads
// its own images. Tests must therefore leave the shared frames unchanged.
class VulkanFrames : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // release() hands the reference to a raw static pointer, so TearDownTestSuite has to drop
        // it.
        s_Device = createVulkanDevice().release();
        ScratchDir dir;
        s_Decoded = new std::vector<FramePtr>(clipFrames(dir, ClipSpec{"libx264", "yuv420p", 320, 240, kBt709Limited}));
    }

    static void TearDownTestSuite()
    {
        av_buffer_unref(&s_Device);
        delete s_Decoded;
        s_Decoded = nullptr;
    }

    // Setup problems are reported here because a fatal failure in SetUp keeps the test body from
    // running, so the tests can use the device and both frames without checking again.
    void SetUp() override
    {
        ASSERT_NE(s_Device, nullptr) << "no Vulkan device (lavapipe)";
        ASSERT_EQ(s_Decoded->size(), 2u) << "ffmpeg or libavcodec failed";
    }

    // The decoded frames in swFormat, and uploaded into Vulkan images.
    void upload(AVPixelFormat swFormat, bool linear)
    {
        frames = createVulkanFrames(s_Device, swFormat, 320, 240, linear);
        ASSERT_TRUE(frames);
        for (const FramePtr& frame : *s_Decoded) {
            // Both vectors grow together, so software[i] is the picture that was uploaded as
            // hardware[i]. Calling upload twice appends; clear both first. A failed ASSERT leaves
            // only this helper, which is why callers check HasFatalFailure afterwards.
            software.push_back(convertFrame(frame.get(), swFormat));
            ASSERT_TRUE(software.back());
            hardware.push_back(uploadFrame(frames.get(), software.back().get()));
            ASSERT_TRUE(hardware.back());
        }
    }

    static inline AVBufferRef* s_Device = nullptr;
    static inline std::vector<FramePtr>* s_Decoded = nullptr;

    // Members are destroyed in reverse order, so the hardware frames go before this reference to
    // their frames context.
    BufferPtr frames;
    std::vector<FramePtr> software;
    std::vector<FramePtr> hardware;
};

// swFormat and linear describe the images to create; mapped is the expected route, true for
// mapping and false for copying.
struct ReadBackCase {
    const char* name;
    AVPixelFormat swFormat;
    bool linear;
    bool mapped;
};

// GoogleTest finds this by argument lookup and prints the case name in failures instead of raw
// bytes.
void PrintTo(const ReadBackCase& param, std::ostream* out)
{
    *out << param.name;
}

class MapperReadBack : public VulkanFrames, public ::testing::WithParamInterface<ReadBackCase> {
};

TEST_P(MapperReadBack, GivesThePictureWithItsColourProperties)
{
    const ReadBackCase& param = GetParam();
    upload(param.swFormat, param.linear);
    ASSERT_FALSE(HasFatalFailure());

    // Declared before the mapper, which holds a pointer to it, so it is destroyed after the
    // mapper.
    SdlRenderer judge;
    SwFrameMapper mapper(&judge);
    // Has to come before the first frame, since the choice of read-back format depends on it.
    mapper.setVideoFormat(VIDEO_H264);

    SdlLogCapture log;
    for (size_t i = 0; i < hardware.size(); i++) {
        // The mapper returns a raw frame owned by the caller; FramePtr frees it at the end of each
        // pass.
        FramePtr readBack(mapper.getSwFrameFromHwFrame(hardware[i].get()));
        ASSERT_TRUE(readBack) << i;
        EXPECT_TRUE(samePicture(readBack.get(), software[i].get())) << i;
        EXPECT_EQ(readBack->colorspace, AVCOL_SPC_BT709);
        EXPECT_EQ(readBack->color_range, AVCOL_RANGE_MPEG);
    }

    // The format is chosen once, on the first frame.
    const std::string chosen = "Selected hwframe->swframe format: " + std::to_string(param.swFormat) +
                               " (mapping: " + (param.mapped ? "yes" : "no") + ")";
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, chosen), 1);
    // A tiled image fails to map once although two frames are read, because the second frame
    // reuses the copy route chosen for the first.
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "av_hwframe_map() is unsupported (error: "), param.mapped ? 0 : 1);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, ""), 0);
}

// The case names become part of the test names, so they must be unique and contain only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Vulkan, MapperReadBack,
                         ::testing::Values(ReadBackCase{"LinearNv12", AV_PIX_FMT_NV12, true, true},
                                           ReadBackCase{"TiledNv12", AV_PIX_FMT_NV12, false, false},
                                           ReadBackCase{"LinearYuv420p", AV_PIX_FMT_YUV420P, true, true},
                                           ReadBackCase{"TiledYuv420p", AV_PIX_FMT_YUV420P, false, false}),
                         [](const ::testing::TestParamInfo<ReadBackCase>& info) { return info.param.name; });

// A 4:4:4 stream cannot take 4:2:0 frames: every way out is refused, nothing
// comes back, and the next frame tries again.
TEST_F(VulkanFrames, RefusedFormatsGiveNothingAndAreTriedAgain)
{
    // The two layouts fail differently: linear images can be mapped but in a refused format, tiled
    // ones cannot be mapped at all. Both then fall through to the copy route, which is refused
    // too.
    for (bool linear : {true, false}) {
        // upload() appends, so without clearing, the second pass would test the first pass's
        // linear frames again at indexes 0 and 1.
        software.clear();
        hardware.clear();
        upload(AV_PIX_FMT_NV12, linear);
        ASSERT_FALSE(HasFatalFailure());

        SdlRenderer judge;
        SwFrameMapper mapper(&judge);
        mapper.setVideoFormat(VIDEO_H264_444);

        SdlLogCapture log;
        EXPECT_EQ(mapper.getSwFrameFromHwFrame(hardware[0].get()), nullptr);
        EXPECT_EQ(mapper.getSwFrameFromHwFrame(hardware[1].get()), nullptr);

        const std::string nv12 = std::to_string(AV_PIX_FMT_NV12);
        // Two frames give two of each message, since a refusal is not remembered. Linear images
        // log a skipped mapping format, tiled ones a failed map call; the transfer messages below
        // appear twice for both.
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Skipping unsupported hwframe mapping format: " + nv12),
                  linear ? 2 : 0);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "av_hwframe_map() is unsupported (error: "), linear ? 0 : 2);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Skipping unsupported hwframe transfer format " + nv12), 2);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR,
                            "Unable to find compatible hwframe transfer format (sw_format = " + nv12 + ")"),
                  2);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Selected hwframe->swframe format"), 0);
    }
}

// The mapper answers null instead of passing a software frame through, so a caller must go on
// using its own frame.
TEST_F(VulkanFrames, SoftwareFramesAreNotReadBack)
{
    SdlRenderer judge;
    SwFrameMapper mapper(&judge);
    mapper.setVideoFormat(VIDEO_H264);
    EXPECT_EQ(mapper.getSwFrameFromHwFrame((*s_Decoded)[0].get()), nullptr);
}

// The decoder's test decode asks the SDL renderer about hardware frames; the
// answer is whether they can be read back in a format it takes.
TEST_F(VulkanFrames, SdlRendererTakesHardwareFramesItCanReadBack)
{
    // Tiled images make the renderer depend on the copy route.
    upload(AV_PIX_FMT_NV12, false);
    ASSERT_FALSE(HasFatalFailure());

    // The same hardware frame serves both passes; only the stream format differs, so the NV12
    // picture is accepted for 4:2:0 and refused for 4:4:4.
    for (int videoFormat : {VIDEO_H264, VIDEO_H264_444}) {
        SdlRenderer renderer;
        DECODER_PARAMETERS params;
        params.videoFormat = videoFormat;
        params.testOnly = true;
        ASSERT_TRUE(renderer.initialize(&params));
        EXPECT_EQ(renderer.testRenderFrame(hardware[0].get()), videoFormat == VIDEO_H264) << videoFormat;
    }
}

TEST(GenericHwAccel, HandsItsDeviceToTheDecoder)
{
    // Must precede the renderer's initialize(), and tells a machine without the driver apart from
    // a failure in the renderer.
    BufferPtr probe = createVulkanDevice(); // sets up the runtime directory
    ASSERT_TRUE(probe) << "no Vulkan device (lavapipe)";

    GenericHwAccelRenderer renderer(AV_HWDEVICE_TYPE_VULKAN);
    EXPECT_EQ(renderer.getRendererTypeName(), std::string("Unknown"));
    EXPECT_FALSE(renderer.isDirectRenderingSupported()) << "the decoder must put a front renderer before it";

    DECODER_PARAMETERS params;
    params.videoFormat = VIDEO_H264;
    ASSERT_TRUE(renderer.initialize(&params));

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    ASSERT_NE(context, nullptr);
    // Starts empty and is passed by address, so the calls below may allocate or replace it; it is
    // freed at the end.
    AVDictionary* options = nullptr;
    {
        // The scope limits the capture to prepareDecoderContext, leaving out what avcodec_open2
        // logs.
        SdlLogCapture log;
        ASSERT_TRUE(renderer.prepareDecoderContext(context, &options));
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN,
                            "Using generic FFmpeg hwaccel backend (type: " +
                                std::to_string(AV_HWDEVICE_TYPE_VULKAN) + "). Performance may not be optimal!"),
                  1);
    }
    ASSERT_NE(context->hw_device_ctx, nullptr);
    // hw_device_ctx is a buffer reference whose data is the AVHWDeviceContext, hence the cast.
    EXPECT_EQ(reinterpret_cast<AVHWDeviceContext*>(context->hw_device_ctx->data)->type, AV_HWDEVICE_TYPE_VULKAN);
    EXPECT_EQ(avcodec_open2(context, codec, &options), 0);

    // The context holds a reference of its own: it outlives the renderer.
    renderer.renderFrame(nullptr);
    // Freeing the context also drops its device reference.
    avcodec_free_context(&context);
    av_dict_free(&options);
}

TEST(GenericHwAccel, MissingDeviceTypeFailsWithItsError)
{
    // FFmpeg on Linux has no VideoToolbox.
    GenericHwAccelRenderer renderer(AV_HWDEVICE_TYPE_VIDEOTOOLBOX);
    DECODER_PARAMETERS params;
    SdlLogCapture log;
    EXPECT_FALSE(renderer.initialize(&params));
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR,
                        "av_hwdevice_ctx_create(" + std::to_string(AV_HWDEVICE_TYPE_VIDEOTOOLBOX) + ") failed: "),
              1);

    // Without a device there is nothing to hand over.
    AVCodecContext* context = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    // Refusal must leave the context untouched, so a caller sees no half-set device.
    EXPECT_FALSE(renderer.prepareDecoderContext(context, nullptr));
    EXPECT_EQ(context->hw_device_ctx, nullptr);
    avcodec_free_context(&context);
}

TEST(GenericHwAccel, CapabilitiesComeFromTheEnvironment)
{
    struct Case {
        const char* value; // null: unset
        int caps;
        const char* logged;
    };
    // The prefix decides the base of the input, but the log prints hexadecimal: "70" is decimal,
    // and 70 = 4 * 16 + 6 appears as 46. Text without a number falls back to 0 like an unset
    // variable.
    const Case cases[] = {
        {nullptr, 0, "Assuming default decoder capabilities. Set GENHWACCEL_CAPS to override."},
        {"0x20", 0x20, "Using GENHWACCEL_CAPS for decoder capabilities: 20"},
        {"70", 70, "Using GENHWACCEL_CAPS for decoder capabilities: 46"},
        {"fast", 0, "Assuming default decoder capabilities. Set GENHWACCEL_CAPS to override."},
    };
    // One renderer serves all cases, so the variable has to be read on each call and not cached.
    GenericHwAccelRenderer renderer(AV_HWDEVICE_TYPE_VULKAN);
    for (const Case& c : cases) {
        if (c.value != nullptr) {
            setenv("GENHWACCEL_CAPS", c.value, 1);
        }
        else {
            unsetenv("GENHWACCEL_CAPS");
        }
        SdlLogCapture log;
        EXPECT_EQ(renderer.getDecoderCapabilities(), c.caps) << (c.value ? c.value : "unset");
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, c.logged), 1) << (c.value ? c.value : "unset");
    }
    // The environment belongs to the whole process, and the last case leaves "fast" behind for
    // later tests.
    unsetenv("GENHWACCEL_CAPS");
}

} // namespace
