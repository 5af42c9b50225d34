// The behaviour every renderer inherits, on frames decoded by libavcodec from
// clips that Debian's ffmpeg tags with real colour properties.
#include "streaming/video/ffmpeg-renderers/renderer.h"

#include "DecodedClips.h"
#include "MesaDrivers.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using streamtest::decodeH264;
using streamtest::FramePtr;
using streamtest::makeClip;
using streamtest::readFile;
using streamtest::ScratchDir;

// A renderer that overrides only what it must.
class TestRenderer : public IFFmpegRenderer {
public:
    // Takes a plain int so that a test can store values outside the named renderer types, such as
    // INT_MIN. The base is built as RendererUnknown and the field is overwritten afterwards.
    explicit TestRenderer(int type = RendererUnknown)
        : IFFmpegRenderer(RendererUnknown)
    {
        rendererType = type;
    }

    // The recorded reason and the return value both follow failOnInitialize, so they agree. The
    // parameters are never read, and a caller may pass a struct it hasn't filled in.
    bool initialize(PDECODER_PARAMETERS) override
    {
        initFailureReason = failOnInitialize ? InitFailureUnusable : InitFailureNone;
        return !failOnInitialize;
    }
    bool prepareDecoderContext(AVCodecContext*, AVDictionary**) override { return true; }
    void renderFrame(AVFrame*) override {}

    // These two expose what the inherited frameFormatChanged() remembered, so tests can check the
    // stored state as well as the returned answer.
    int cachedPixelFormat() const { return lastFramePixelFormat; }
    int cachedWidth() const { return lastFrameWidth; }

    // Read when initialize() runs, so it has to be set before that call.
    bool failOnInitialize = false;
};

// Asks the host for BT.2020 in limited range: untagged frames are taken as
// that, through the virtual getters.
class Bt2020LimitedRenderer : public TestRenderer {
public:
    int getDecoderColorspace() override { return COLORSPACE_BT2020; }
    int getDecoderColorRange() override { return COLORRANGE_LIMITED; }
};

// Overrides the preference alone and leaves isPixelFormatSupported() inherited, which shows
// whether the inherited check asks the virtual getter.
class Nv12Renderer : public TestRenderer {
public:
    int getPreferredPixelFormat(int) override { return AV_PIX_FMT_NV12; }
};

TEST(RendererDefaults, WhatEveryRendererInherits)
{
    TestRenderer renderer;
    EXPECT_EQ(renderer.getInitFailureReason(), IFFmpegRenderer::InitFailureNone);
    EXPECT_EQ(renderer.getDecoderCapabilities(), 0);
    EXPECT_EQ(renderer.getRendererAttributes(), 0);
    EXPECT_EQ(renderer.getDecoderColorspace(), COLORSPACE_BT601);
    EXPECT_EQ(renderer.getDecoderColorRange(), COLORRANGE_FULL);
    EXPECT_TRUE(renderer.isRenderThreadSupported());
    EXPECT_TRUE(renderer.isDirectRenderingSupported());
    EXPECT_TRUE(renderer.prepareDecoderContextForFormat(nullptr, AV_PIX_FMT_YUV420P));
    // Allocated but without picture buffers, so the default answer can't depend on any picture
    // content.
    FramePtr frame(av_frame_alloc());
    EXPECT_TRUE(renderer.testRenderFrame(frame.get()));

    // No window change is handled in place unless a renderer says so, least
    // of all one with bits nobody defined.
    for (uint32_t flags : {0x0u, 0x1u, 0x2u, 0x3u, 0x4u, 0x7u}) {
        // Only changeFlags is set. The values cover no bits, each of the three lowest bits alone,
        // the lower two together and all three together.
        WINDOW_STATE_CHANGE_INFO info;
        info.changeFlags = flags;
        EXPECT_FALSE(renderer.notifyWindowChanged(&info)) << "flags " << flags;
    }

    TestRenderer failing;
    failing.failOnInitialize = true;
    DECODER_PARAMETERS params;
    EXPECT_FALSE(failing.initialize(&params));
    EXPECT_EQ(failing.getInitFailureReason(), IFFmpegRenderer::InitFailureUnusable);
}

TEST(RendererDefaults, TypeNames)
{
    // The keys are bare numbers, not enumerator names, so renumbering the renderer types makes
    // this test fail. 13 is one past the last named type and -1 is one below the first.
    const std::map<int, std::string> names = {
        {0, "Unknown"},
        {1, "Vulkan (libplacebo)"},
        {2, "CUDA"},
        {3, "D3D11VA"},
        {4, "DRM"},
        {5, "DXVA2 (D3D9)"},
        {6, "EGL/GLES"},
        {7, "MMAL"},
        {8, "SDL"},
        {9, "VAAPI"},
        {10, "VDPAU"},
        {11, "VideoToolbox (AVSampleBufferDisplayLayer)"},
        {12, "VideoToolbox (Metal)"},
        // Outside the named range.
        {13, "Unknown"},
        {-1, "Unknown"},
        {INT_MIN, "Unknown"},
        {INT_MAX, "Unknown"},
    };
    for (const auto& [type, name] : names) {
        TestRenderer renderer(type);
        EXPECT_EQ(renderer.getRendererTypeName(), name) << "type " << type;
    }
}

TEST(RendererDefaults, PreferredPixelFormatPerVideoFormat)
{
    // The pattern across codecs: 8-bit 4:2:0 gives YUV420P, 10-bit 4:2:0 gives P010LE, and 4:4:4
    // gives the planar format of matching depth.
    const std::map<int, AVPixelFormat> preferred = {
        {VIDEO_H264, AV_PIX_FMT_YUV420P},
        {VIDEO_H264_444, AV_PIX_FMT_YUV444P},
        {VIDEO_HEVC, AV_PIX_FMT_YUV420P},
        {VIDEO_HEVC_MAIN10, AV_PIX_FMT_P010LE},
        {VIDEO_HEVC_444, AV_PIX_FMT_YUV444P},
        {VIDEO_HEVC_444_10BIT, AV_PIX_FMT_YUV444P10LE},
        {VIDEO_AV1, AV_PIX_FMT_YUV420P},
        {VIDEO_AV1_MAIN10, AV_PIX_FMT_P010LE},
        {VIDEO_AV1_444, AV_PIX_FMT_YUV444P},
        {VIDEO_AV1_444_10BIT, AV_PIX_FMT_YUV444P10LE},
    };
    // Holds the four preferred formats plus two that no row prefers. NV12 and YUVJ420P are also
    // 8-bit 4:2:0, so they show that support means the exact format and not just the same
    // sampling.
    const AVPixelFormat candidates[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P, AV_PIX_FMT_P010LE,
                                        AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_NV12, AV_PIX_FMT_YUVJ420P};
    TestRenderer renderer;
    for (const auto& [videoFormat, format] : preferred) {
        EXPECT_EQ(renderer.getPreferredPixelFormat(videoFormat), format) << "video format " << videoFormat;
        for (AVPixelFormat candidate : candidates) {
            // Exactly one candidate may pass for each video format. For VIDEO_H264 that is
            // YUV420P, and the other five must be refused.
            EXPECT_EQ(renderer.isPixelFormatSupported(videoFormat, candidate), candidate == format)
                << "video format " << videoFormat << ", pixel format " << av_get_pix_fmt_name(candidate);
        }
    }

    // Support follows a renderer's own preference.
    Nv12Renderer nv12;
    // The answers for these two formats are the reverse of what the plain renderer gave for
    // VIDEO_H264 above.
    EXPECT_TRUE(nv12.isPixelFormatSupported(VIDEO_H264, AV_PIX_FMT_NV12));
    EXPECT_FALSE(nv12.isPixelFormatSupported(VIDEO_H264, AV_PIX_FMT_YUV420P));
}

// One row ties the ffmpeg arguments for a clip to the tags expected on its decoded frames and to
// the answers of two renderers. The name is also the lookup key and the file name in stream(), so
// it has to be unique.
struct ClipCase {
    const char* name;
    const char* size;
    // Handed to makeClip() unchanged; an empty list gives a clip with no colour tags.
    std::vector<std::string> options;
    // What libavcodec reports for the clip's frames.
    AVColorSpace colorspace;
    AVColorRange range;
    // What the default renderer and the BT.2020/limited renderer answer.
    int defaultColorspace;
    bool defaultFullRange;
    int bt2020LimitedColorspace;
    bool bt2020LimitedFullRange;
};

// Colour space and range are resolved separately. FullRangeOnly shows it: the BT.2020/limited
// renderer supplies BT.2020 for the missing matrix, yet the tagged full range wins over its
// limited request. Other tests fetch rows by name and rely on their differences, such as
// Bt709Limited and Bt709LimitedLarger differing only in size.
const ClipCase kClips[] = {
    {"Bt709Limited", "64x48",
     {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"},
     AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, COLORSPACE_BT709, false, COLORSPACE_BT709, false},
    {"Bt709LimitedLarger", "96x64",
     {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"},
     AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, COLORSPACE_BT709, false, COLORSPACE_BT709, false},
    {"Smpte170mFull", "64x48",
     {"-colorspace", "smpte170m", "-color_primaries", "smpte170m", "-color_trc", "smpte170m", "-color_range",
      "pc"},
     AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG, COLORSPACE_BT601, true, COLORSPACE_BT601, true},
    {"Bt470bgLimited", "64x48",
     {"-colorspace", "bt470bg", "-color_primaries", "bt470bg", "-color_trc", "gamma28", "-color_range", "tv"},
     AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG, COLORSPACE_BT601, false, COLORSPACE_BT601, false},
    {"Bt2020Limited", "80x64",
     {"-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "bt2020-10", "-color_range", "tv"},
     AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, COLORSPACE_BT2020, false, COLORSPACE_BT2020, false},
    // Untagged: the renderer's own request decides.
    {"Unspecified", "64x48", {}, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, COLORSPACE_BT601, true,
     COLORSPACE_BT2020, false},
    {"FullRangeOnly", "64x48", {"-color_range", "pc"}, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_JPEG, COLORSPACE_BT601,
     true, COLORSPACE_BT2020, true},
};

// FormatChangesOnlyWhereTheStreamChanges spells out its expected pattern and its indexes 2 and 3
// for this value, so they have to change together.
const int kFramesPerClip = 3;

class RendererOnDecodedFrames : public ::testing::Test {
protected:
    // Runs once per suite, so tests in a suite share the clips already made. The derived Vulkan
    // fixture is a suite of its own and gets a new directory and an empty cache.
    static void SetUpTestSuite()
    {
        s_Dir = new ScratchDir();
        s_Streams = new std::map<std::string, std::vector<uint8_t>>();
    }

    static void TearDownTestSuite()
    {
        delete s_Streams;
        s_Streams = nullptr;
        delete s_Dir;
        s_Dir = nullptr;
    }

    // The named clip's stream, made by ffmpeg on first use; empty on failure.
    static const std::vector<uint8_t>& stream(const std::string& name)
    {
        auto it = s_Streams->find(name);
        if (it != s_Streams->end()) {
            return it->second;
        }
        // The entry is created before the clip is made, so a failed attempt stays cached as empty
        // and isn't repeated. Later insertions into a std::map don't move it, which keeps the
        // returned reference valid until the suite is torn down.
        std::vector<uint8_t>& made = (*s_Streams)[name];
        for (const ClipCase& clip : kClips) {
            const std::string path = s_Dir->path() + "/" + clip.name + ".h264";
            // The name is compared first, so ffmpeg runs only for the matching row. An unknown
            // name or a missing scratch directory leaves the entry empty.
            if (clip.name == name && !s_Dir->path().empty() &&
                makeClip(path, clip.size, kFramesPerClip, clip.options)) {
                made = readFile(path);
            }
        }
        return made;
    }

    // The frames of the named clips, decoded as one stream in that order.
    static std::vector<FramePtr> decode(const std::vector<std::string>& names)
    {
        std::vector<uint8_t> joined;
        for (const std::string& name : names) {
            const std::vector<uint8_t>& clip = stream(name);
            // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning
            // void. The empty result tells the caller to stop.
            EXPECT_FALSE(clip.empty()) << "ffmpeg could not make clip " << name;
            if (clip.empty()) {
                return {};
            }
            // Joining the raw streams puts the format change in the middle of one decoding run,
            // where a single decoder meets it.
            joined.insert(joined.end(), clip.begin(), clip.end());
        }
        std::vector<FramePtr> frames = decodeH264(joined);
        // Two names must give 2 * 3 = 6 frames. A mismatch is recorded but the frames are still
        // returned, so a caller that indexes into them has to check the size itself.
        EXPECT_EQ(frames.size(), names.size() * kFramesPerClip);
        return frames;
    }

    static ScratchDir* s_Dir;
    static std::map<std::string, std::vector<uint8_t>>* s_Streams;
};

ScratchDir* RendererOnDecodedFrames::s_Dir = nullptr;
std::map<std::string, std::vector<uint8_t>>* RendererOnDecodedFrames::s_Streams = nullptr;

TEST_F(RendererOnDecodedFrames, ColourspaceAndRangeOfTaggedAndUntaggedFrames)
{
    for (const ClipCase& clip : kClips) {
        SCOPED_TRACE(clip.name);
        std::vector<FramePtr> frames = decode({clip.name});
        ASSERT_FALSE(frames.empty());
        for (const FramePtr& frame : frames) {
            // These check the input, not the renderer: if the decoder reported other tags, the
            // expectations below would mean nothing. A mismatch ends the whole test, including the
            // remaining clips.
            ASSERT_EQ(frame->colorspace, clip.colorspace);
            ASSERT_EQ(frame->color_range, clip.range);

            TestRenderer plain;
            EXPECT_EQ(plain.getFrameColorspace(frame.get()), clip.defaultColorspace);
            EXPECT_EQ(plain.isFrameFullRange(frame.get()), clip.defaultFullRange);

            Bt2020LimitedRenderer bt2020Limited;
            EXPECT_EQ(bt2020Limited.getFrameColorspace(frame.get()), clip.bt2020LimitedColorspace);
            EXPECT_EQ(bt2020Limited.isFrameFullRange(frame.get()), clip.bt2020LimitedFullRange);
        }
    }
}

TEST_F(RendererOnDecodedFrames, BT2020ConstantLuminanceCountsAsBT2020)
{
    // x264 cannot signal constant luminance in a way libavcodec keeps, so
    // the tag is set on a decoded frame.
    std::vector<FramePtr> frames = decode({"Bt2020Limited"});
    ASSERT_FALSE(frames.empty());
    // Changes only this test's copy, since decode() builds new frames on each call and the cached
    // stream bytes stay as they were.
    frames[0]->colorspace = AVCOL_SPC_BT2020_CL;
    TestRenderer renderer;
    EXPECT_EQ(renderer.getFrameColorspace(frames[0].get()), COLORSPACE_BT2020);
}

// Which frames of a decoded sequence a fresh renderer sees as a change.
std::vector<bool> changesSeen(IFFmpegRenderer& renderer, const std::vector<FramePtr>& frames)
{
    // Order matters: each call also stores the frame's format, so every answer is relative to the
    // frame before it. Only with a renderer that has seen nothing does the first answer mean "no
    // format yet".
    std::vector<bool> changes;
    for (const FramePtr& frame : frames) {
        changes.push_back(renderer.frameFormatChanged(frame.get()));
    }
    return changes;
}

TEST_F(RendererOnDecodedFrames, FormatChangesOnlyWhereTheStreamChanges)
{
    // Index 0 is true because a new renderer has nothing to compare with, and index 3 because it
    // is the first frame of the second clip.
    const std::vector<bool> changeAtEachClip = {true, false, false, true, false, false};

    // The stream switches size mid-way, as after a host resolution change.
    std::vector<FramePtr> resized = decode({"Bt709Limited", "Bt709LimitedLarger"});
    // Guards the indexing below, as decode() may return fewer frames.
    ASSERT_EQ(resized.size(), 6u);
    ASSERT_EQ(resized[2]->width, 64);
    ASSERT_EQ(resized[3]->width, 96);
    TestRenderer sizeRenderer;
    EXPECT_EQ(changesSeen(sizeRenderer, resized), changeAtEachClip);
    EXPECT_EQ(sizeRenderer.cachedWidth(), 96);

    // Same size and pixel format, other colour tags.
    std::vector<FramePtr> retagged = decode({"Bt709Limited", "Bt470bgLimited"});
    ASSERT_EQ(retagged.size(), 6u);
    // Rules out the pixel format as the cause, so the change at index 3 has to come from the
    // colour tags.
    ASSERT_EQ(retagged[2]->format, retagged[3]->format);
    TestRenderer colourRenderer;
    EXPECT_EQ(changesSeen(colourRenderer, retagged), changeAtEachClip);
}

TEST_F(RendererOnDecodedFrames, EachPropertyAloneIsAChange)
{
    std::vector<FramePtr> frames = decode({"Bt709Limited"});
    ASSERT_FALSE(frames.empty());
    const AVFrame* base = frames[0].get();

    struct Change {
        const char* property;
        void (*apply)(AVFrame*);
    };
    // Each entry alters one field to a value the base frame doesn't have, for instance width 64 to
    // 66 or limited range to full. An entry that left the value as it was would fail the test.
    const Change changes[] = {
        {"width", [](AVFrame* f) { f->width += 2; }},
        {"height", [](AVFrame* f) { f->height += 2; }},
        {"pixel format", [](AVFrame* f) { f->format = AV_PIX_FMT_YUVJ420P; }},
        {"colour range", [](AVFrame* f) { f->color_range = AVCOL_RANGE_JPEG; }},
        {"colour primaries", [](AVFrame* f) { f->color_primaries = AVCOL_PRI_BT2020; }},
        {"transfer characteristic", [](AVFrame* f) { f->color_trc = AVCOL_TRC_SMPTE2084; }},
        {"colour space", [](AVFrame* f) { f->colorspace = AVCOL_SPC_BT2020_NCL; }},
        {"chroma location", [](AVFrame* f) { f->chroma_location = AVCHROMA_LOC_TOPLEFT; }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.property);
        TestRenderer renderer;
        // The first call fills the renderer's memory and the second proves that an identical frame
        // is no change. Without the second, a renderer that always answered true would get past
        // the next check.
        ASSERT_TRUE(renderer.frameFormatChanged(base));
        ASSERT_FALSE(renderer.frameFormatChanged(base));

        // The clone has its own fields but shares the picture buffers, so base keeps its
        // properties for the next entry.
        FramePtr changed(av_frame_clone(base));
        ASSERT_TRUE(changed);
        change.apply(changed.get());
        EXPECT_TRUE(renderer.frameFormatChanged(changed.get()));
        // The new format has been remembered, so repeating it is quiet and returning to base
        // counts as another change.
        EXPECT_FALSE(renderer.frameFormatChanged(changed.get()));
        EXPECT_TRUE(renderer.frameFormatChanged(base));
    }
}

// Frames on a Vulkan device (lavapipe), uploaded from decoded frames.
class RendererOnVulkanFrames : public RendererOnDecodedFrames {
protected:
    void SetUp() override
    {
        // The Vulkan loader wants a runtime directory even without a display.
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        // A value that is already set and not empty is kept. Otherwise the suite's scratch
        // directory stands in.
        if (runtime == nullptr || runtime[0] == '\0') {
            setenv("XDG_RUNTIME_DIR", s_Dir->path().c_str(), 1);
        }
        testsupport::keepMesaDriversLoaded();
        testsupport::disableMesaShaderCache();
        const int result = av_hwdevice_ctx_create(&device_, AV_HWDEVICE_TYPE_VULKAN, nullptr, nullptr, 0);
        char error[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(result, error, sizeof(error));
        // A fatal failure here makes gtest skip the test body, though TearDown() still runs.
        ASSERT_EQ(result, 0) << "no Vulkan device: " << error;
    }

    // av_buffer_unref() accepts a null reference, so this also works when no device was created.
    void TearDown() override { av_buffer_unref(&device_); }

    // A frame of a new frames context with this software format, holding
    // the picture and colour properties of source.
    FramePtr upload(const AVFrame* source, AVPixelFormat softwareFormat)
    {
        // The frames context takes its own reference to the device, so device_ stays owned by the
        // fixture.
        AVBufferRef* framesRef = av_hwframe_ctx_alloc(device_);
        if (framesRef == nullptr) {
            return nullptr;
        }
        auto* frames = reinterpret_cast<AVHWFramesContext*>(framesRef->data);
        // These fields have to be set before av_hwframe_ctx_init(), which sets up the pool from
        // them.
        frames->format = AV_PIX_FMT_VULKAN;
        frames->sw_format = softwareFormat;
        frames->width = source->width;
        frames->height = source->height;
        FramePtr hardware(av_frame_alloc());
        bool ok = av_hwframe_ctx_init(framesRef) == 0 && av_hwframe_get_buffer(framesRef, hardware.get(), 0) == 0;
        // A frame from av_hwframe_get_buffer() holds its own reference to the context, so this one
        // can go on success and failure alike.
        av_buffer_unref(&framesRef);
        // The picture is copied only when the layouts match. An NV12 frame made from a YUV420P
        // source keeps unset contents, which is enough for tests that compare formats and tags.
        if (ok && softwareFormat == source->format) {
            ok = av_hwframe_transfer_data(hardware.get(), source, 0) == 0;
        }
        // A new hardware frame has no colour tags. Without this copy it would differ from its
        // source in more than the layout.
        ok = ok && av_frame_copy_props(hardware.get(), source) == 0;
        if (!ok) {
            return nullptr;
        }
        return hardware;
    }

    AVBufferRef* device_ = nullptr;
};

TEST_F(RendererOnVulkanFrames, HardwareFramesCompareTheirSoftwareFormat)
{
    std::vector<FramePtr> frames = decode({"Bt709Limited"});
    ASSERT_FALSE(frames.empty());
    const AVFrame* decoded = frames[0].get();
    // Makes sure the first upload below has the source's own layout and so takes the copying path
    // in upload().
    ASSERT_EQ(decoded->format, AV_PIX_FMT_YUV420P);

    FramePtr yuv420p = upload(decoded, AV_PIX_FMT_YUV420P);
    ASSERT_TRUE(yuv420p);
    // The frame's own format now names only Vulkan; the layout is found through its frames
    // context.
    ASSERT_EQ(yuv420p->format, AV_PIX_FMT_VULKAN);
    ASSERT_EQ(yuv420p->colorspace, AVCOL_SPC_BT709);

    // A fresh renderer remembers the layout behind the frame, not the API.
    TestRenderer fresh;
    EXPECT_TRUE(fresh.frameFormatChanged(yuv420p.get()));
    EXPECT_EQ(fresh.cachedPixelFormat(), AV_PIX_FMT_YUV420P);

    // Going between the software frame and its upload changes nothing.
    TestRenderer renderer;
    EXPECT_TRUE(renderer.frameFormatChanged(decoded));
    EXPECT_FALSE(renderer.frameFormatChanged(yuv420p.get()));
    EXPECT_FALSE(renderer.frameFormatChanged(decoded));

    // Another surface layout on the same device is a change.
    FramePtr nv12 = upload(decoded, AV_PIX_FMT_NV12);
    ASSERT_TRUE(nv12);
    // Both uploads report AV_PIX_FMT_VULKAN with the same size and tags, so only the software
    // format can make this true.
    EXPECT_TRUE(renderer.frameFormatChanged(nv12.get()));
    EXPECT_EQ(renderer.cachedPixelFormat(), AV_PIX_FMT_NV12);
    EXPECT_FALSE(renderer.frameFormatChanged(nv12.get()));
    // NV12 is the remembered layout by now, so the earlier YUV420P upload counts as a change
    // again.
    EXPECT_TRUE(renderer.frameFormatChanged(yuv420p.get()));
}

} // namespace
