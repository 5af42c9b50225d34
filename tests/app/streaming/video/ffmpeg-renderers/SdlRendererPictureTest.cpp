// What SdlRenderer shows, read back from a real window on the test's own X
// server and compared with libswscale's conversion of the same decoded frame
// by mean difference (a different chroma filter costs about 1.6, a wrong
// matrix or range 13 to 15).
#include "streaming/video/ffmpeg-renderers/sdlvid.h"

#include "RendererTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace rendertest;
using streamtest::FramePtr;
using streamtest::ScratchDir;

// Above the filter differences of a correct picture, well below those of a
// wrong matrix or range.
const double kSameTolerance = 3.5;
const double kWrongAtLeast = 6.0;

enum class Route { Software, VulkanMapped, VulkanTransferred };

struct PictureCase {
    const char* name;
    ClipSpec clip;
    int videoFormat;
    // The frame as the renderer gets it: NONE keeps the decoded format.
    AVPixelFormat convertTo;
    Route route;
    // The matrix and range the picture was tagged with.
    int swsColorspace;
    bool fullRange;
    // A matrix that must visibly differ (-1: only the range is checked).
    int otherColorspace;
};

const std::vector<std::string> kBt601Limited = {"-colorspace", "smpte170m", "-color_primaries", "smpte170m",
                                                "-color_trc", "smpte170m", "-color_range", "tv"};
const std::vector<std::string> kBt601Full = {"-colorspace", "smpte170m", "-color_primaries", "smpte170m",
                                             "-color_trc", "smpte170m", "-color_range", "pc"};
const std::vector<std::string> kBt709Limited = {"-colorspace", "bt709", "-color_primaries", "bt709",
                                                "-color_trc", "bt709", "-color_range", "tv"};
const std::vector<std::string> kBt709Full = {"-colorspace", "bt709", "-color_primaries", "bt709",
                                             "-color_trc", "bt709", "-color_range", "pc"};
const std::vector<std::string> kBt2020Limited = {"-colorspace", "bt2020nc", "-color_primaries", "bt2020",
                                                 "-color_trc", "bt709", "-color_range", "tv"};

const ClipSpec kH264(const std::vector<std::string>& colour, const std::string& pixelFormat = "yuv420p")
{
    return ClipSpec{"libx264", pixelFormat, 1280, 720, colour};
}

// AV1 keeps odd sizes in 4:2:0, which H.264 encoders refuse.
const ClipSpec kOddAv1{"libaom-av1", "yuv420p", 641, 361, kBt709Limited};

const PictureCase kCases[] = {
    {"Bt601Limited", kH264(kBt601Limited), VIDEO_H264, AV_PIX_FMT_NONE, Route::Software, SWS_CS_ITU601, false,
     SWS_CS_ITU709},
    {"Bt601Full", kH264(kBt601Full), VIDEO_H264, AV_PIX_FMT_NONE, Route::Software, SWS_CS_ITU601, true,
     SWS_CS_ITU709},
    {"Bt709Limited", kH264(kBt709Limited), VIDEO_H264, AV_PIX_FMT_NONE, Route::Software, SWS_CS_ITU709, false,
     SWS_CS_ITU601},
    {"Bt709Full", kH264(kBt709Full), VIDEO_H264, AV_PIX_FMT_NONE, Route::Software, SWS_CS_ITU709, true,
     SWS_CS_ITU601},
    {"Bt2020Limited", kH264(kBt2020Limited), VIDEO_H264, AV_PIX_FMT_NONE, Route::Software, SWS_CS_BT2020, false,
     SWS_CS_ITU601},
    {"Yuv444Bt709", kH264(kBt709Limited, "yuv444p"), VIDEO_H264_444, AV_PIX_FMT_NONE, Route::Software,
     SWS_CS_ITU709, false, SWS_CS_ITU601},
    {"Nv12Bt709", kH264(kBt709Limited), VIDEO_H264, AV_PIX_FMT_NV12, Route::Software, SWS_CS_ITU709, false,
     SWS_CS_ITU601},
    {"Nv21Bt601Full", kH264(kBt601Full), VIDEO_H264, AV_PIX_FMT_NV21, Route::Software, SWS_CS_ITU601, true,
     SWS_CS_ITU709},
    {"OddSizeYuv420", kOddAv1, VIDEO_AV1, AV_PIX_FMT_NONE, Route::Software, SWS_CS_ITU709, false, SWS_CS_ITU601},
    {"OddSizeYuv444", ClipSpec{"libx264", "yuv444p", 641, 361, kBt601Limited}, VIDEO_H264_444, AV_PIX_FMT_NONE,
     Route::Software, SWS_CS_ITU601, false, SWS_CS_ITU709},
    {"Nv12MappedFromVulkan", kH264(kBt709Limited), VIDEO_H264, AV_PIX_FMT_NV12, Route::VulkanMapped,
     SWS_CS_ITU709, false, SWS_CS_ITU601},
    {"Nv12TransferredFromVulkan", kH264(kBt601Full), VIDEO_H264, AV_PIX_FMT_NV12, Route::VulkanTransferred,
     SWS_CS_ITU601, true, SWS_CS_ITU709},
    {"OddSizeNv12MappedFromVulkan", kOddAv1, VIDEO_AV1, AV_PIX_FMT_NV12, Route::VulkanMapped, SWS_CS_ITU709, false,
     SWS_CS_ITU601},
    {"Bt709FullMappedFromVulkan", kH264(kBt709Full), VIDEO_H264, AV_PIX_FMT_NV12, Route::VulkanMapped,
     SWS_CS_ITU709, true, SWS_CS_ITU601},
};

void PrintTo(const PictureCase& param, std::ostream* out)
{
    *out << param.name;
}

class SdlRendererPicture : public DisplayTest, public ::testing::WithParamInterface<PictureCase> {
};

// The renderer on a window of the frame's size; the picture fills it.
TEST_P(SdlRendererPicture, ShowsWhatLibswscaleComputes)
{
    const PictureCase& param = GetParam();
    ScratchDir dir;
    std::vector<FramePtr> decoded = clipFrames(dir, param.clip);
    ASSERT_EQ(decoded.size(), 2u) << "ffmpeg or libavcodec failed for " << param.name;

    // The clip really carries the colour tags the case is about.
    const AVFrame* first = decoded[0].get();
    ASSERT_EQ(first->color_range == AVCOL_RANGE_JPEG, param.fullRange);

    BufferPtr device;
    BufferPtr frames;
    std::vector<FramePtr> input;
    for (FramePtr& frame : decoded) {
        FramePtr converted(param.convertTo == AV_PIX_FMT_NONE ? av_frame_clone(frame.get())
                                                              : convertFrame(frame.get(), param.convertTo).release());
        ASSERT_TRUE(converted);
        if (param.route != Route::Software) {
            if (!device) {
                device = createVulkanDevice();
                ASSERT_TRUE(device) << "no Vulkan device (lavapipe)";
                frames = createVulkanFrames(device.get(), param.convertTo, converted->width, converted->height,
                                            param.route == Route::VulkanMapped);
                ASSERT_TRUE(frames);
            }
            converted = uploadFrame(frames.get(), converted.get());
            ASSERT_TRUE(converted);
        }
        input.push_back(std::move(converted));
    }

    // The reference comes from the decoded frame itself (before any
    // conversion made for the test).
    const int width = first->width;
    const int height = first->height;
    const Picture expected = referencePicture(first, param.swsColorspace, param.fullRange, width, height);
    const Picture otherRange = referencePicture(first, param.swsColorspace, !param.fullRange, width, height);
    const Picture otherMatrix = referencePicture(first, param.otherColorspace, param.fullRange, width, height);

    WindowPtr window = createWindow(width, height);
    ASSERT_TRUE(window) << SDL_GetError();
    {
        SdlRenderer renderer;
        DECODER_PARAMETERS params;
        params.window = window.get();
        params.videoFormat = param.videoFormat;
        params.width = width;
        params.height = height;
        params.frameRate = 60;
        ASSERT_TRUE(renderer.initialize(&params));
        renderer.prepareToRender();

        // The first frame is the one compared; the second one, of the same
        // format, goes through the texture made for the first, and a
        // stale or garbled texture would show.
        renderer.renderFrame(input[1].get());
        renderer.renderFrame(input[0].get());
        const Picture shown = readWindow(window.get());
        ASSERT_EQ(shown.width, width);

        const double same = meanDifference(shown, expected);
        EXPECT_LT(same, kSameTolerance);
        EXPECT_GT(meanDifference(shown, otherRange), kWrongAtLeast) << "the range makes no difference";
        EXPECT_GT(meanDifference(shown, otherMatrix), kWrongAtLeast) << "the matrix makes no difference";
        // The last rows are where a short chroma copy would show.
        EXPECT_LT(meanDifference(shown, expected, height - 4, height), kSameTolerance * 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SdlRendererPicture, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PictureCase>& info) { return info.param.name; });

} // namespace
