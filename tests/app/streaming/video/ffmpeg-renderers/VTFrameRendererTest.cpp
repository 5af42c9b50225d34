// VideoToolbox frames of the Apple stand-in (no frames context) in the
// renderer base and the frame mapper: they compare and report colour like
// the software format of their buffer, and the mapper reads them back
// through the buffer to the picture they were made from.
#include "streaming/video/ffmpeg-renderers/renderer.h"
#include "streaming/video/ffmpeg-renderers/sdlvid.h"
#include "streaming/video/ffmpeg-renderers/swframemapper.h"

#include "qvapple/vtframe.h"

#include <CoreVideo/CoreVideo.h>

#include "../../SdlLogCapture.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using streamtest::SdlLogCapture;

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A software picture whose samples differ everywhere, so a misplaced plane
// or row shows.
FramePtr patternFrame(AVPixelFormat format, int width, int height, AVColorRange range = AVCOL_RANGE_MPEG,
                      AVColorSpace space = AVCOL_SPC_BT709)
{
    FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->color_range = range;
    frame->colorspace = space;
    frame->color_primaries = AVCOL_PRI_BT709;
    frame->color_trc = AVCOL_TRC_BT709;
    frame->chroma_location = AVCHROMA_LOC_LEFT;
    frame->pts = 4242;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return nullptr;
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    const int depth = desc->comp[0].depth;
    for (int plane = 0; plane < 3; plane++) {
        const int w = plane == 0 ? width : AV_CEIL_RSHIFT(width, desc->log2_chroma_w);
        const int h = plane == 0 ? height : AV_CEIL_RSHIFT(height, desc->log2_chroma_h);
        for (int y = 0; y < h; y++) {
            uint8_t* row = frame->data[plane] + y * frame->linesize[plane];
            for (int x = 0; x < w; x++) {
                const unsigned value = unsigned(x * 7 + y * 13 + plane * 50) & ((1u << depth) - 1);
                if (depth > 8) {
                    AV_WL16(row + 2 * x, value);
                }
                else {
                    row[x] = uint8_t(value);
                }
            }
        }
    }
    return frame;
}

FramePtr wrap(const AVFrame* sw)
{
    FramePtr vt(av_frame_alloc());
    if (qvapple::createVideoToolboxFrame(vt.get(), sw) < 0) {
        return nullptr;
    }
    return vt;
}

// The source converted by libswscale (an exact reshuffle for these formats).
FramePtr converted(const AVFrame* src, AVPixelFormat format)
{
    FramePtr dst(av_frame_alloc());
    dst->format = format;
    dst->width = src->width;
    dst->height = src->height;
    if (av_frame_get_buffer(dst.get(), 0) < 0) {
        return nullptr;
    }
    SwsContext* sws = sws_getContext(src->width, src->height, static_cast<AVPixelFormat>(src->format), src->width,
                                     src->height, format, SWS_POINT, nullptr, nullptr, nullptr);
    const bool ok = sws != nullptr && sws_scale(sws, src->data, src->linesize, 0, src->height, dst->data,
                                                dst->linesize) == src->height;
    sws_freeContext(sws);
    return ok ? std::move(dst) : nullptr;
}

bool samePicture(const AVFrame* a, const AVFrame* b)
{
    if (a->format != b->format || a->width != b->width || a->height != b->height) {
        return false;
    }
    const auto format = static_cast<AVPixelFormat>(a->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    for (int plane = 0; plane < av_pix_fmt_count_planes(format); plane++) {
        const int bytes = av_image_get_linesize(format, a->width, plane);
        const int rows = plane == 0 ? a->height : AV_CEIL_RSHIFT(a->height, desc->log2_chroma_h);
        for (int y = 0; y < rows; y++) {
            if (memcmp(a->data[plane] + y * a->linesize[plane], b->data[plane] + y * b->linesize[plane],
                       static_cast<size_t>(bytes)) != 0) {
                return false;
            }
        }
    }
    return true;
}

struct MapperCase {
    const char* name;
    int videoFormat;
    AVPixelFormat source;
    AVPixelFormat readBack;
    bool accepted;
};

const MapperCase kMapperCases[] = {
    {"H264", VIDEO_H264, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, true},
    {"Hevc444", VIDEO_HEVC_444, AV_PIX_FMT_YUV444P, AV_PIX_FMT_NV24, true},
    {"HevcMain10", VIDEO_HEVC_MAIN10, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_P010LE, true},
    {"Hevc444Main10", VIDEO_HEVC_444_10BIT, AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_P410LE, true},
    // The SDL renderer's 8-bit answer refuses a 10-bit buffer.
    {"TenBitInEightBitStream", VIDEO_H264, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_P010LE, false},
};

class VTFrameMapperTest : public testing::TestWithParam<MapperCase> {};

// The SDL renderer judges the formats, as when it is the front of a
// VideoToolbox backend. The picture comes back through a mapping of the
// buffer (no copy), with the frame's properties; a refused layout gives no
// frame (libavutil's hwframe calls are never made on the frame).
TEST_P(VTFrameMapperTest, ReadsTheBufferBackAsTheSourcePicture)
{
    const MapperCase& c = GetParam();
    SdlLogCapture log;
    SdlRenderer judge;
    SwFrameMapper mapper(&judge);
    mapper.setVideoFormat(c.videoFormat);

    FramePtr source = patternFrame(c.source, 98, 54);
    ASSERT_NE(source, nullptr);
    FramePtr vt = wrap(source.get());
    ASSERT_NE(vt, nullptr);

    FramePtr back(mapper.getSwFrameFromHwFrame(vt.get()));
    if (!c.accepted) {
        EXPECT_EQ(back, nullptr);
        const std::string format = std::to_string(c.readBack);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Skipping unsupported hwframe mapping format: " + format), 1);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Skipping unsupported hwframe transfer format " + format), 1);
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR,
                            "Unable to find compatible hwframe transfer format (sw_format = " + format + ")"),
                  1);
        return;
    }
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO,
                        "Selected hwframe->swframe format: " + std::to_string(c.readBack) + " (mapping: yes)"),
              1);
    EXPECT_EQ(back->format, c.readBack);
    EXPECT_EQ(back->data[0], CVPixelBufferGetBaseAddressOfPlane(reinterpret_cast<CVPixelBufferRef>(vt->data[3]), 0));
    EXPECT_EQ(back->pts, 4242);
    EXPECT_EQ(back->color_range, AVCOL_RANGE_MPEG);
    EXPECT_EQ(back->colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(back->chroma_location, AVCHROMA_LOC_LEFT);

    FramePtr expected = converted(source.get(), c.readBack);
    ASSERT_NE(expected, nullptr);
    // The read-back keeps the buffer: it outlives the VideoToolbox frame.
    vt.reset();
    EXPECT_TRUE(samePicture(back.get(), expected.get()));

    // The format stays chosen: the next frame is read back without a new
    // choice.
    FramePtr next = wrap(source.get());
    FramePtr nextBack(mapper.getSwFrameFromHwFrame(next.get()));
    ASSERT_NE(nextBack, nullptr);
    EXPECT_TRUE(samePicture(nextBack.get(), expected.get()));
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Selected hwframe->swframe format"), 1);
}

INSTANTIATE_TEST_SUITE_P(Formats, VTFrameMapperTest, testing::ValuesIn(kMapperCases),
                         [](const testing::TestParamInfo<MapperCase>& info) { return info.param.name; });

class BareRenderer : public IFFmpegRenderer
{
public:
    BareRenderer() : IFFmpegRenderer(RendererUnknown) {}
    bool initialize(PDECODER_PARAMETERS) override { return true; }
    bool prepareDecoderContext(AVCodecContext*, AVDictionary**) override { return true; }
    void renderFrame(AVFrame*) override {}
};

// VideoToolbox frames compare by their buffer's layout: different buffer
// types are a change, the same type is not, and a software frame of that
// layout with the same properties is the same format.
TEST(VTFrameRendererTest, FormatChangesFollowTheBufferType)
{
    BareRenderer renderer;
    FramePtr sw8 = patternFrame(AV_PIX_FMT_YUV420P, 64, 48);
    FramePtr sw10 = patternFrame(AV_PIX_FMT_YUV420P10LE, 64, 48);
    FramePtr sw444 = patternFrame(AV_PIX_FMT_YUV444P, 64, 48);
    FramePtr nv12 = converted(sw8.get(), AV_PIX_FMT_NV12);
    ASSERT_TRUE(sw8 && sw10 && sw444 && nv12);
    av_frame_copy_props(nv12.get(), sw8.get());

    struct Step {
        const char* what;
        FramePtr frame;
        bool changed;
    };
    Step steps[] = {
        {"first 4:2:0 8-bit buffer", wrap(sw8.get()), true},
        {"another 4:2:0 8-bit buffer", wrap(sw8.get()), false},
        {"software NV12, same properties", std::move(nv12), false},
        {"4:2:0 10-bit buffer", wrap(sw10.get()), true},
        {"another 4:2:0 10-bit buffer", wrap(sw10.get()), false},
        {"4:4:4 8-bit buffer", wrap(sw444.get()), true},
        {"back to 4:2:0 8-bit", wrap(sw8.get()), true},
    };
    for (Step& step : steps) {
        ASSERT_NE(step.frame, nullptr) << step.what;
        EXPECT_EQ(renderer.frameFormatChanged(step.frame.get()), step.changed) << step.what;
    }
}

TEST(VTFrameRendererTest, SoftwareFormatAndColourOfVideoToolboxFrames)
{
    BareRenderer renderer;
    FramePtr sw = patternFrame(AV_PIX_FMT_YUV444P10LE, 32, 32, AVCOL_RANGE_JPEG, AVCOL_SPC_BT2020_NCL);
    FramePtr vt = wrap(sw.get());
    ASSERT_NE(vt, nullptr);
    EXPECT_EQ(IFFmpegRenderer::getFrameSoftwareFormat(vt.get()), AV_PIX_FMT_P410LE);
    EXPECT_EQ(IFFmpegRenderer::getFrameSoftwareFormat(sw.get()), AV_PIX_FMT_YUV444P10LE);
    // The pixel-format descriptor of the hardware format has no depth; the
    // software format's has the buffer's.
    EXPECT_EQ(av_pix_fmt_desc_get(AV_PIX_FMT_VIDEOTOOLBOX)->comp[0].depth, 0);
    EXPECT_EQ(av_pix_fmt_desc_get(static_cast<AVPixelFormat>(IFFmpegRenderer::getFrameSoftwareFormat(vt.get())))
                  ->comp[0]
                  .depth,
              10);
    EXPECT_EQ(renderer.getFrameColorspace(vt.get()), COLORSPACE_BT2020);
    EXPECT_TRUE(renderer.isFrameFullRange(vt.get()));

    // A VideoToolbox frame without a buffer has no layout to tell.
    FramePtr empty(av_frame_alloc());
    empty->format = AV_PIX_FMT_VIDEOTOOLBOX;
    EXPECT_EQ(IFFmpegRenderer::getFrameSoftwareFormat(empty.get()), AV_PIX_FMT_VIDEOTOOLBOX);
}

}  // namespace
