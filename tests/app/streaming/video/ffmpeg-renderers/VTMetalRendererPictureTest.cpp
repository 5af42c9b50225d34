// The Metal renderer's pictures in real windows of an X server the tests
// start, read back through the X server: clips of real encoders decoded by
// libavcodec, drawn as software and as VideoToolbox frames, compared with
// libswscale's conversion of the same frames; the layer's HDR state from the
// host's HDR message; overlays after a resize; a display-link refresh that
// comes too late.
#include "VTMetalHostHdr.h"
#include "VTMetalTestSupport.h"

#include "OverlayScenarios.h"
#include "RendererTestSupport.h"
#include "streaming/session.h"

#include <mach/machine.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <qvapple/decodestandin.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace {

using namespace rendertest;
using namespace vtmetaltest;

// The frame's chroma brought to full size by libswscale (bilinear, with the
// frame's siting), luma as it is.
FramePtr upsampleChroma(const AVFrame* frame)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    // The target keeps the source's depth and range family, so the bilinear step changes only the
    // chroma resolution. A yuv420p10le frame becomes yuv444p10le, and yuvj420p becomes yuvj444p.
    AVPixelFormat full = desc->comp[0].depth > 8 ? AV_PIX_FMT_YUV444P10LE
                         : frame->format == AV_PIX_FMT_YUVJ420P ? AV_PIX_FMT_YUVJ444P
                                                                : AV_PIX_FMT_YUV444P;
    FramePtr out(av_frame_alloc());
    out->format = full;
    out->width = frame->width;
    out->height = frame->height;
    // The buffer is sized from the format, width and height set above, so those must come first. A
    // null result reaches swscaleReference, which turns it into an empty picture.
    if (av_frame_get_buffer(out.get(), 0) != 0) {
        return nullptr;
    }
    // Positions are in 1/256 of a luma pixel: 0 sits on a luma sample, 128 halfway to the next.
    // The starting pair 0 and 128 is left siting, which the default branch keeps, also for frames
    // with no siting set.
    int hPos = 0;
    int vPos = 128;
    switch (frame->chroma_location) {
    case AVCHROMA_LOC_CENTER:
        hPos = 128;
        break;
    case AVCHROMA_LOC_TOPLEFT:
        vPos = 0;
        break;
    case AVCHROMA_LOC_TOP:
        hPos = 128;
        vPos = 0;
        break;
    default:
        break;
    }
    // The chroma positions can only be given as options, and sws_init_context builds its filters
    // from them, so every option is set before that call. The output positions are 0 because 4:4:4
    // chroma lies on the luma samples.
    SwsContext* sws = sws_alloc_context();
    av_opt_set_int(sws, "srcw", frame->width, 0);
    av_opt_set_int(sws, "srch", frame->height, 0);
    av_opt_set_int(sws, "src_format", frame->format, 0);
    av_opt_set_int(sws, "dstw", frame->width, 0);
    av_opt_set_int(sws, "dsth", frame->height, 0);
    av_opt_set_int(sws, "dst_format", full, 0);
    av_opt_set_int(sws, "sws_flags", SWS_BILINEAR | SWS_ACCURATE_RND, 0);
    av_opt_set_int(sws, "src_h_chr_pos", hPos, 0);
    av_opt_set_int(sws, "src_v_chr_pos", vPos, 0);
    av_opt_set_int(sws, "dst_h_chr_pos", 0, 0);
    av_opt_set_int(sws, "dst_v_chr_pos", 0, 0);
    if (sws_init_context(sws, nullptr, nullptr) < 0) {
        sws_freeContext(sws);
        return nullptr;
    }
    // Values stay as they are: no range or matrix change on the way.
    const bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
    const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    // The same coefficients and range on both sides cancel out. Brightness 0 and 1 << 16, which is
    // 1.0 in 16.16 fixed point, leave contrast and saturation alone.
    sws_setColorspaceDetails(sws, coefficients, fullRange, coefficients, fullRange, 0, 1 << 16, 1 << 16);
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, out->data, out->linesize);
    sws_freeContext(sws);
    // Luma untouched: libswscale's bilinear filter is no identity at 1:1.
    av_image_copy_plane(out->data[0], out->linesize[0], frame->data[0], frame->linesize[0],
                        frame->width * (desc->comp[0].depth > 8 ? 2 : 1), frame->height);
    // Carries the colour tags and other properties over to the new frame; format and size are not
    // among them and were set by hand above.
    av_frame_copy_props(out.get(), frame);
    return out;
}

// libswscale's RGB picture of the frame with the frame's matrix, range and
// chroma siting.
Picture swscaleReference(const AVFrame* frame, int swsColorspace, bool fullRange)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    FramePtr upsampled;
    // A 4:4:4 frame has both shifts at 0 and goes straight to the RGB step.
    if (desc->log2_chroma_w != 0 || desc->log2_chroma_h != 0) {
        upsampled = upsampleChroma(frame);
        if (!upsampled) {
            return {};
        }
        // From here on the parameter points into upsampled, which is declared outside this block
        // so that the frame lives until the conversion below is done.
        frame = upsampled.get();
    }
    // Chroma is already at full size and the output has the frame's size, so point sampling adds
    // no second interpolation.
    return referencePicture(frame, swsColorspace, fullRange, frame->width, frame->height, SWS_POINT);
}

// Peak signal-to-noise ratio in dB over the three colour bytes; the fourth byte of each pixel is
// padding and is skipped. Both pictures must have the same size, since b is indexed by a's length.
// Identical pictures would divide by zero, so they give 99. A mean squared error of 6.5 gives 10 *
// log10(65025 / 6.5), about 40 dB.
double psnr(const Picture& a, const Picture& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.bgrx.size(); i++) {
        if (i % 4 == 3) {
            continue;
        }
        const double d = double(a.bgrx[i]) - double(b.bgrx[i]);
        sum += d * d;
    }
    const double mse = sum / (3.0 * a.width * a.height);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The largest difference where the reference is flat (a 5x5 neighbourhood
// within 1 of its centre), and how many such pixels there are.
std::pair<int, int> worstOnFlatPatches(const Picture& got, const Picture& reference)
{
    int worst = 0;
    int flat = 0;
    // The two-pixel margin keeps the 5x5 neighbourhood inside the picture.
    for (int y = 2; y < reference.height - 2; y++) {
        for (int x = 2; x < reference.width - 2; x++) {
            const uint8_t* centre = reference.pixel(x, y);
            bool isFlat = true;
            for (int dy = -2; dy <= 2 && isFlat; dy++) {
                for (int dx = -2; dx <= 2 && isFlat; dx++) {
                    const uint8_t* p = reference.pixel(x + dx, y + dy);
                    // One channel of one neighbour that is more than 1 away settles it, and the
                    // conditions of both outer loops then end the search.
                    for (int c = 0; c < 3; c++) {
                        isFlat = isFlat && std::abs(int(p[c]) - int(centre[c])) <= 1;
                    }
                }
            }
            if (!isFlat) {
                continue;
            }
            flat++;
            for (int c = 0; c < 3; c++) {
                worst = std::max(worst, std::abs(int(got.pixel(x, y)[c]) - int(centre[c])));
            }
        }
    }
    // Without a flat pixel the worst difference stays 0, which looks like a perfect match, so
    // callers have to check the count as well.
    return {worst, flat};
}

// Owns one window and one renderer. A test calls open first, then show for each picture it wants
// to read back. The test's own thread plays the main thread, so work queued for that thread runs
// only when the test drains the queue.
class MetalWindowTest : public DisplayTest {
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        // A value inherited from the shell would otherwise reach the renderer and make results
        // depend on who runs the tests.
        unsetenv("VT_FORCE_METAL");
        qvapple::setMetalDevices({{"Apple M2", true, true, false}});
        // The stand-in's VideoToolbox device context, which the renderer
        // asks for even for software frames.
        qvapple::setVideoToolboxDecodeEnabled(true);
        // Blocks queued by an earlier test are run here, before this test has a renderer or
        // window.
        qvapple::markMainThread();
        qvapple::drainMainQueue();
    }

    void TearDown() override
    {
        // The renderer draws into the window, so it goes first and the window last.
        renderer.reset();
        // Blocks the renderer left for the main thread find it gone.
        qvapple::drainMainQueue();
        window.reset();
        // These settings are global to the process and would leak into the next test.
        qvapple::setVideoToolboxDecodeEnabled(false);
        qvapple::clearMetalDevices();
        qvapple::clearForcedCpuType();
    }

    // Returns void because the ASSERT macros need it. The order matters: the window exists before
    // the decoder parameters name it, and prepareToRender follows a successful initialize.
    void open(int width, int height, int videoFormat, bool enableVsync = false)
    {
        window = createWindow(width, height);
        ASSERT_TRUE(window) << SDL_GetError();
        renderer = std::make_unique<TestableRenderer>(false);
        DECODER_PARAMETERS params = decoderParameters(window.get(), videoFormat, width, height);
        params.enableVsync = enableVsync;
        ASSERT_TRUE(renderer->initialize(&params));
        renderer->prepareToRender();
    }

    // Draws the frame (again after the main thread has switched the layer's
    // format) and reads the window back.
    Picture show(const AVFrame* frame)
    {
        for (int pass = 0; pass < 2; pass++) {
            // The clone shares the pixel buffers, so each pass hands over a frame of its own
            // without copying pixels, and the caller's frame stays usable for the reference.
            AVFrame* copy = av_frame_clone(frame);
            renderer->renderFrame(copy);
            av_frame_free(&copy);
            // Runs the layer change the first pass queued. Without it the second pass would meet
            // the same old format as the first.
            qvapple::drainMainQueue();
        }
        return readWindow(window.get());
    }

    void resize(int width, int height)
    {
        // This only asks for the new size; the X server answers later through events. The loop
        // below pumps them until the size in pixels matches or three seconds are over.
        SDL_SetWindowSize(window.get(), width, height);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int w = 0;
        int h = 0;
        do {
            SDL_PumpEvents();
            SDL_GetWindowSizeInPixels(window.get(), &w, &h);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while ((w != width || h != height) && std::chrono::steady_clock::now() < deadline);
        ASSERT_EQ(w, width);
        ASSERT_EQ(h, height);
    }

    // Members are destroyed in reverse order, so even without TearDown the renderer goes before
    // the window.
    WindowPtr window;
    std::unique_ptr<TestableRenderer> renderer;
};

// One row of the table: the clip to encode, the colour tags of its frame, the path it is drawn by
// and the coefficients for the reference. The space is checked against the decoded frame, while
// range and location are written onto it. The space and swsColorspace must name the same matrix,
// or the reference is wrong.
struct PictureCase {
    const char* name;
    ClipSpec clip;
    AVColorSpace space;
    AVColorRange range;
    AVChromaLocation location;
    bool videoToolbox;
    int swsColorspace;
    int videoFormat;
};

// Builds the encoder's colour options. Most matrix names also serve as primaries and transfer
// names, but bt2020nc does not: it becomes bt2020 primaries with the smpte2084 (PQ) transfer.
std::vector<std::string> tags(const char* space, const char* range, const char* location)
{
    return {"-colorspace", space, "-color_primaries", std::string(space) == "bt2020nc" ? "bt2020" : space,
            "-color_trc", std::string(space) == "bt2020nc" ? "smpte2084" : space, "-color_range", range,
            "-chroma_sample_location", location};
}

// In each row the strings given to tags and the enum values say the same thing: tv goes with MPEG
// range, pc with JPEG range. Names become part of the test names, so they must be unique and hold
// only letters, digits and underscores.
const PictureCase kPictureCases[] = {
    {"H264Bt709LimitedLeft", {"libx264", "yuv420p", 160, 90, tags("bt709", "tv", "left")}, AVCOL_SPC_BT709,
     AVCOL_RANGE_MPEG, AVCHROMA_LOC_LEFT, false, SWS_CS_ITU709, VIDEO_H264},
    {"H264Bt709LimitedLeftVt", {"libx264", "yuv420p", 160, 90, tags("bt709", "tv", "left")}, AVCOL_SPC_BT709,
     AVCOL_RANGE_MPEG, AVCHROMA_LOC_LEFT, true, SWS_CS_ITU709, VIDEO_H264},
    {"H264Bt601FullCenter", {"libx264", "yuvj420p", 160, 90, tags("smpte170m", "pc", "center")},
     AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG, AVCHROMA_LOC_CENTER, false, SWS_CS_ITU601, VIDEO_H264},
    {"H264Bt601LimitedTopLeftVt", {"libx264", "yuv420p", 160, 90, tags("smpte170m", "tv", "topleft")},
     AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, AVCHROMA_LOC_TOPLEFT, true, SWS_CS_ITU601, VIDEO_H264},
    {"H264Bt709Full444Vt", {"libx264", "yuv444p", 160, 90, tags("bt709", "pc", "left")}, AVCOL_SPC_BT709,
     AVCOL_RANGE_JPEG, AVCHROMA_LOC_LEFT, true, SWS_CS_ITU709, VIDEO_H264_444},
    {"HevcBt2020Pq10Bit",
     {"libx265", "yuv420p10le", 160, 90, tags("bt2020nc", "tv", "topleft")}, AVCOL_SPC_BT2020_NCL,
     AVCOL_RANGE_MPEG, AVCHROMA_LOC_TOPLEFT, false, SWS_CS_BT2020, VIDEO_HEVC_MAIN10},
    {"HevcBt2020Pq10BitVt",
     {"libx265", "yuv420p10le", 160, 90, tags("bt2020nc", "tv", "left")}, AVCOL_SPC_BT2020_NCL,
     AVCOL_RANGE_MPEG, AVCHROMA_LOC_LEFT, true, SWS_CS_BT2020, VIDEO_HEVC_MAIN10},
    {"HevcBt709Limited444_10Bit", {"libx265", "yuv444p10le", 160, 90, tags("bt709", "tv", "left")},
     AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AVCHROMA_LOC_LEFT, false, SWS_CS_ITU709, VIDEO_HEVC_444_10BIT},
    {"HevcBt709Full444_10BitVt", {"libx265", "yuv444p10le", 160, 90, tags("bt709", "pc", "left")},
     AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, AVCHROMA_LOC_LEFT, true, SWS_CS_ITU709, VIDEO_HEVC_444_10BIT},
};

class MetalPictures : public MetalWindowTest, public ::testing::WithParamInterface<PictureCase> {};

// Two measures complement each other: PSNR judges the whole picture, edges included, while the
// flat patches leave out chroma interpolation and so expose a small error in matrix or range.
TEST_P(MetalPictures, MatchSwscale)
{
    const PictureCase& c = GetParam();
    static streamtest::ScratchDir s_Dir;
    // The parameter is const and shared, so the extra libx265 options go onto a copy.
    ClipSpec clip = c.clip;
    if (clip.codec == "libx265") {
        clip.colourOptions.insert(clip.colourOptions.end(), {"-preset", "ultrafast", "-x265-params", "log-level=error"});
    }
    std::vector<FramePtr> frames = clipFrames(s_Dir, clip);
    ASSERT_FALSE(frames.empty()) << "ffmpeg could not make the clip";
    // Points into frames, which has to stay alive for the rest of the test.
    AVFrame* decoded = frames.back().get();
    // The tags as the stream says them; libavcodec's frame carries them.
    EXPECT_EQ(decoded->colorspace, c.space);
    // Range and siting come from the table, so the renderer and the reference work from the same
    // values whatever the decoder filled in.
    decoded->color_range = c.range;
    decoded->chroma_location = c.location;

    open(decoded->width, decoded->height, c.videoFormat);
    Frame vt;
    if (c.videoToolbox) {
        vt = videoToolboxFrame(decoded);
        ASSERT_TRUE(vt);
    }
    std::atomic<int> tenBitPresents{0};
    renderer->layer()->setPresentObserver([&](const MTLTexture* texture) {
        tenBitPresents += texture->pixelFormat() == MTLPixelFormatBGR10A2Unorm ? 1 : 0;
    });
    const Picture got = show(c.videoToolbox ? vt.get() : decoded);
    // Comes before psnr, which relies on equal sizes.
    ASSERT_EQ(got.width, decoded->width);
    const Picture reference = swscaleReference(decoded, c.swsColorspace, c.range == AVCOL_RANGE_JPEG);
    ASSERT_EQ(reference.width, got.width);

    EXPECT_GE(psnr(got, reference), 40.0);
    const auto [worst, flat] = worstOnFlatPatches(got, reference);
    // For 160x90 this asks for more than 720 flat pixels; with none, the limit of 2 below would
    // pass without testing anything.
    EXPECT_GT(flat, decoded->width * decoded->height / 20) << "too few flat patches to judge";
    EXPECT_LE(worst, 2);
    // BT.2020 is drawn with 10 bits.
    EXPECT_EQ(tenBitPresents.load() > 0, c.space == AVCOL_SPC_BT2020_NCL);
}

INSTANTIATE_TEST_SUITE_P(Clips, MetalPictures, ::testing::ValuesIn(kPictureCases),
                         [](const ::testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

class MetalHdr : public MetalWindowTest {};

TEST_F(MetalHdr, PqWithMasteringMetadataGetsTenBitsPqAndEdrAt203)
{
    HostHdr host;
    ASSERT_TRUE(host.start());
    // The message has to be in before setHdrMode, which builds its blobs from the library's answer
    // at that time.
    ASSERT_TRUE(host.send(true, kHdrDisplay));
    open(64, 36, VIDEO_HEVC_MAIN10);
    CAMetalLayer* layer = renderer->layer();
    // Already true before any frame is drawn; the 8-bit HEVC format in the next test gives false.
    EXPECT_TRUE(layer->wantsExtendedDynamicRangeContent());

    renderer->setHdrMode(true);
    Frame pq = flatYuvFrame(AV_PIX_FMT_YUV420P10LE, 64, 36, 500, 512, 512, AVCOL_RANGE_MPEG, AVCOL_SPC_BT2020_NCL,
                            AVCOL_TRC_SMPTE2084);
    show(pq.get());
    EXPECT_EQ(layer->pixelFormat(), MTLPixelFormatBGR10A2Unorm);
    ASSERT_NE(layer->colorspace(), nullptr);
    EXPECT_TRUE(CFEqual(CGColorSpaceGetName(layer->colorspace()), kCGColorSpaceITUR_2100_PQ));
    CAEDRMetadata* edr = layer->EDRMetadata();
    ASSERT_NE(edr, nullptr);
    // 203 cd/m2 is the usual reference white for HDR video.
    EXPECT_EQ(edr->opticalOutputScale(), 203.0f);
    CFDataRef mastering = nullptr;
    CFDataRef light = nullptr;
    // Both blobs come back as references the test owns, hence the two releases below. CFEqual
    // compares their contents, so the layer may hold different objects with the same bytes.
    renderer->copyHdrMetadata(&mastering, &light);
    ASSERT_NE(mastering, nullptr);
    ASSERT_NE(light, nullptr);
    EXPECT_TRUE(CFEqual(edr->displayInfo(), mastering));
    EXPECT_TRUE(CFEqual(edr->contentInfo(), light));
    CFRelease(mastering);
    CFRelease(light);

    // The same frame once the host has turned HDR off: no blob, no EDR
    // metadata, still the PQ layer.
    ASSERT_TRUE(host.send(false, kHdrDisplay));
    renderer->setHdrMode(false);
    show(pq.get());
    EXPECT_EQ(layer->EDRMetadata(), nullptr);
    EXPECT_TRUE(CFEqual(CGColorSpaceGetName(layer->colorspace()), kCGColorSpaceITUR_2100_PQ));
    EXPECT_EQ(layer->pixelFormat(), MTLPixelFormatBGR10A2Unorm);
}

struct LayerFormatCase {
    AVColorSpace space;
    AVColorTransferCharacteristic trc;
    MTLPixelFormat format;
    CFStringRef colorSpace;
};

// One renderer takes all rows in turn, so each row after the first also has to undo the pixel
// format of the row before. The frames are 8-bit throughout, which shows that the depth of the
// samples does not choose the layer's format.
TEST_F(MetalHdr, LayerFormatFollowsTheFrame)
{
    open(64, 36, VIDEO_HEVC);
    EXPECT_FALSE(renderer->layer()->wantsExtendedDynamicRangeContent());
    // The matrix comes first: PQ with a BT.709 matrix stays an 8-bit BT.709 layer. Only with
    // BT.2020 does the transfer choose between the 2020 and the PQ colour space.
    const LayerFormatCase cases[] = {
        {AVCOL_SPC_BT709, AVCOL_TRC_SMPTE2084, MTLPixelFormatBGRA8Unorm, kCGColorSpaceITUR_709},
        {AVCOL_SPC_BT2020_NCL, AVCOL_TRC_BT2020_10, MTLPixelFormatBGR10A2Unorm, kCGColorSpaceITUR_2020},
        {AVCOL_SPC_SMPTE170M, AVCOL_TRC_SMPTE170M, MTLPixelFormatBGRA8Unorm, kCGColorSpaceSRGB},
        {AVCOL_SPC_BT2020_NCL, AVCOL_TRC_SMPTE2084, MTLPixelFormatBGR10A2Unorm, kCGColorSpaceITUR_2100_PQ},
    };
    for (const LayerFormatCase& c : cases) {
        Frame frame = flatYuvFrame(AV_PIX_FMT_YUV420P, 64, 36, 100, 128, 128, AVCOL_RANGE_MPEG, c.space, c.trc);
        show(frame.get());
        EXPECT_EQ(renderer->layer()->pixelFormat(), c.format) << av_color_space_name(c.space);
        EXPECT_TRUE(CFEqual(CGColorSpaceGetName(renderer->layer()->colorspace()), c.colorSpace))
            << av_color_space_name(c.space);
        // Holds for the PQ row too, since no host message was sent and setHdrMode was not called.
        EXPECT_EQ(renderer->layer()->EDRMetadata(), nullptr);
    }
}

TEST_F(MetalHdr, SoftwarePlanesFollowTheSampleSizeAtTheSameFrameSize)
{
    // 8-bit, then 10-bit, then 8-bit frames of one size: the plane textures
    // must change with the sample size, not only with the frame size.
    open(64, 36, VIDEO_HEVC_MAIN10);
    struct Step {
        AVPixelFormat format;
        int y;
        AVColorSpace space;
    };
    // The first two steps are the same grey at two depths, 126 and 504, and should both read about
    // 128. The third, 180, should read about 191, so a picture left over from an earlier step
    // would show.
    const Step steps[] = {
        {AV_PIX_FMT_YUV420P, 126, AVCOL_SPC_BT709},
        {AV_PIX_FMT_YUV420P10LE, 126 * 4, AVCOL_SPC_BT2020_NCL},
        {AV_PIX_FMT_YUV420P, 180, AVCOL_SPC_BT709},
    };
    for (const Step& step : steps) {
        Frame frame = flatYuvFrame(step.format, 64, 36, step.y, step.format == AV_PIX_FMT_YUV420P ? 128 : 512,
                                   step.format == AV_PIX_FMT_YUV420P ? 128 : 512, AVCOL_RANGE_MPEG, step.space);
        const Picture shown = show(frame.get());
        ASSERT_EQ(shown.width, 64);
        const int luma = step.format == AV_PIX_FMT_YUV420P ? step.y : step.y / 4;
        // With neutral chroma, red, green and blue depend on luma alone, so green is enough.
        // Limited range puts black at 16 and white 219 steps above: (126 - 16) * 255 / 219 is
        // about 128.
        EXPECT_NEAR(shown.pixel(32, 18)[1], (luma - 16) * 255.0 / 219, 2) << av_get_pix_fmt_name(step.format);
    }
}

// Adds an active session, whose overlay manager sends its overlays to the renderer.
class MetalOverlays : public MetalWindowTest {
protected:
    void SetUp() override
    {
        MetalWindowTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so it is checked
        // here. TearDown then finds session null and skips its part.
        if (HasFatalFailure()) {
            return;
        }
        session = std::make_unique<Session>(nullptr, app);
        session->makeActive();
    }
    void TearDown() override
    {
        if (session) {
            // The manager lets go of the renderer before it is destroyed, and the renderer goes
            // while the session is still active. The base TearDown then resets an already empty
            // pointer, which does nothing.
            session->getOverlayManager().setOverlayRenderer(nullptr);
            renderer.reset();
            session->releaseActive();
        }
        MetalWindowTest::TearDown();
    }

    NvApp app;
    std::unique_ptr<Session> session;
};

TEST_F(MetalOverlays, StayInTheirCornersAfterAResize)
{
    open(320, 180, VIDEO_H264);
    Overlay::OverlayManager& overlays = session->getOverlayManager();
    overlays.setOverlayRenderer(renderer.get());
    overlays.setOverlayState(Overlay::OverlayPerformanceStats, true);
    overlays.updateOverlayText(Overlay::OverlayPerformanceStats, "Frames 60");
    overlays.setOverlayState(Overlay::OverlayStatusUpdate, true);
    overlays.updateOverlayText(Overlay::OverlayStatusUpdate, "Poor connection");
    // Luma 16 with neutral chroma is limited-range black, so any yellow or red in the picture
    // belongs to an overlay.
    Frame black = flatYuvFrame(AV_PIX_FMT_YUV420P, 160, 90, 16, 128, 128, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709);

    Picture before = show(black.get());
    Found stats = yellow(before);
    Found status = red(before);
    ASSERT_GT(stats.count, 50);
    ASSERT_GT(status.count, 50);
    EXPECT_LT(stats.minX, 10);
    EXPECT_LT(stats.minY, 10);
    EXPECT_GT(status.maxY, 180 - 20);
    EXPECT_GT(status.minY, 180 / 2);
    // Kept only to compare addresses after the resize; they are not read through again, as the
    // renderer may have replaced the buffers by then.
    const MTLBuffer* params = renderer->cscBuffer();
    const MTLBuffer* vertices = renderer->vertexBuffer();

    // The new shape is no longer 16:9. The video fits as 480x270 with bars of 65 rows above and
    // below, so overlays placed against the video instead of the window would miss the limits
    // below.
    resize(480, 400);
    WINDOW_STATE_CHANGE_INFO info{};
    info.window = window.get();
    info.changeFlags = WINDOW_CHANGE_SIZE;
    info.width = 480;
    info.height = 400;
    // True lets the test go on with the same renderer at the new size.
    ASSERT_TRUE(renderer->notifyWindowChanged(&info));
    Picture after = show(black.get());
    ASSERT_EQ(after.height, 400);
    stats = yellow(after);
    status = red(after);
    ASSERT_GT(stats.count, 50);
    EXPECT_LT(stats.minX, 10);
    EXPECT_LT(stats.minY, 10);
    EXPECT_GT(status.maxY, 400 - 20);
    EXPECT_GT(status.minY, 400 / 2);
    EXPECT_LT(status.minX, 10);
    // Only the vertices follow the drawable.
    EXPECT_EQ(renderer->cscBuffer(), params);
    EXPECT_NE(renderer->vertexBuffer(), vertices);
}

TEST_F(MetalOverlays, DisabledOverlayLeavesNothingBehind)
{
    open(320, 180, VIDEO_H264);
    session->getOverlayManager().setOverlayRenderer(renderer.get());
    Frame black = flatYuvFrame(AV_PIX_FMT_YUV420P, 320, 180, 16, 128, 128, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709);
    // The scenario gets a callback that draws the same black frame and reads the window, so it can
    // take a picture at each stage it needs.
    disabledOverlayLeavesNothingBehind(
        session->getOverlayManager(), [&] { return show(black.get()); }, false);
}

class MetalDisplayLinkRefresh : public MetalWindowTest {};

TEST_F(MetalDisplayLinkRefresh, PastTargetDrawsNothingAndKeepsTheFrame)
{
    // Apple silicon with display sync: frames wait for the display link.
    qvapple::forceCpuType(CPU_TYPE_ARM);
    open(160, 90, VIDEO_H264, true);
    std::atomic<int> presents{0};
    renderer->layer()->setPresentObserver([&](const MTLTexture*) { presents++; });
    Frame grey = flatYuvFrame(AV_PIX_FMT_YUV420P, 160, 90, 180, 128, 128, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709);
    AVFrame* copy = av_frame_clone(grey.get());
    renderer->renderFrame(copy);
    // The test gives up its clone while the frame is still waiting, so the renderer must hold a
    // reference of its own.
    av_frame_free(&copy);
    EXPECT_EQ(presents.load(), 0);
    ASSERT_TRUE(renderer->frameWaiting());

    CAMetalDrawable* drawable = renderer->layer()->nextDrawable();
    ASSERT_NE(drawable, nullptr);
    // The target time passed 10 ms ago. The drawable is not presented, which is why the same one
    // can be offered again below.
    renderer->drawableNeedsUpdate(drawable, CACurrentMediaTime() - 0.010);
    EXPECT_EQ(presents.load(), 0);
    EXPECT_TRUE(renderer->frameWaiting());

    // With 40 ms left, the waiting frame is drawn exactly once and no longer waits.
    renderer->drawableNeedsUpdate(drawable, CACurrentMediaTime() + 0.040);
    EXPECT_EQ(presents.load(), 1);
    EXPECT_FALSE(renderer->frameWaiting());
    drawable->release();
    const Picture shown = readWindow(window.get());
    ASSERT_EQ(shown.width, 160);
    // Integer division gives 190 where the exact value is 190.96; the tolerance of 2 covers that
    // and rounding in the renderer.
    EXPECT_NEAR(shown.pixel(80, 45)[1], (180 - 16) * 255 / 219, 2);

    // Nothing waiting: the refresh is skipped after half the time left.
    drawable = renderer->layer()->nextDrawable();
    const auto start = std::chrono::steady_clock::now();
    renderer->drawableNeedsUpdate(drawable, CACurrentMediaTime() + 0.060);
    const auto waited = std::chrono::steady_clock::now() - start;
    drawable->release();
    EXPECT_EQ(presents.load(), 1);
    // Half of 60 ms is 30 ms; the bound is 25 because part of the time has gone by when the
    // renderer reads the clock. The upper bound is wide for slow machines and only catches a wait
    // that does not end.
    EXPECT_GE(waited, std::chrono::milliseconds(25));
    EXPECT_LT(waited, std::chrono::milliseconds(500));
}

}  // namespace
