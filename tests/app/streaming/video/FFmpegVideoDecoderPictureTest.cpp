// Whole pictures: the loopback test host streams its clip, the decoder pulls
// it over a real connection, decodes it and the SDL renderer draws it into a
// window on an X server of the test's own; what the X server shows is
// compared with the host's clip decoded by libavcodec and converted by
// libswscale the way the decoder describes the frames (what the stream does
// not say is full-range BT.601, what the SDL renderer asks the host for). The
// window shows whichever clip frame came last, so the closest frame of the
// clip is the one compared.
#include "DecoderTestSupport.h"
#include "LoopbackStream.h"
#include "ffmpeg-renderers/RendererTestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dispatch/dispatch.h>
#include <qvapple/decodestandin.h>
#include "platform/apple/standin.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

using namespace decodertest;

namespace {

// What libswscale differs in (chroma filtering, rounding) stays well below
// this; a wrong matrix or range costs 13 to 15.
constexpr double kSameTolerance = 3.5;
constexpr double kWrongAtLeast = 6.0;

struct PictureCase {
    const char* name;
    int format;
    // The host's clip file name starts with this (VideoClip.cpp).
    const char* clipPrefix;
};

void PrintTo(const PictureCase& c, std::ostream* out)
{
    *out << c.name;
}

class StreamPictures : public SdlVideoTest
{
protected:
    // `untaggedFullRange`: the range the renderer asks the host for, which
    // is what a stream that does not say means.
    void streamAndCompare(const PictureCase& c, int rendererSelection, const std::string& renderers,
                          bool untaggedFullRange = true);
};

class DecoderPictures : public StreamPictures, public ::testing::WithParamInterface<PictureCase>
{
};

std::string findClip(const std::string& dir, const std::string& prefix)
{
    DIR* listing = opendir(dir.c_str());
    std::string found;
    while (listing != nullptr) {
        struct dirent* entry = readdir(listing);
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0 && name.find(".tmp.") == std::string::npos) {
            found = dir + "/" + name;
        }
    }
    if (listing != nullptr) {
        closedir(listing);
    }
    return found;
}

// The renderers the decoder settled on, as "front/back" type names.
std::string renderersOf(FFmpegVideoDecoder& decoder)
{
    IFFmpegRenderer* front = DecoderInspector::frontend(decoder);
    IFFmpegRenderer* back = DecoderInspector::backend(decoder);
    return std::string(front != nullptr ? front->getRendererTypeName() : "none") + "/" +
           (back != nullptr ? back->getRendererTypeName() : "none");
}

// Streams the host's clip into a window through the renderers the decoder
// picks for these parameters and compares what the X server shows with the
// clip; `renderers` is what the decoder must have picked.
void StreamPictures::streamAndCompare(const PictureCase& c, int rendererSelection, const std::string& renderers,
                                      bool untaggedFullRange)
{
    ASSERT_FALSE(identity().certPem.empty()) << "openssl could not make a client certificate";
    std::vector<std::string> hostOptions;
    if (c.format & VIDEO_MASK_444) {
        hostOptions.push_back("--yuv444");
    }
    LoopbackHost host(hostOptions);
    ASSERT_TRUE(host.ready());

    const int width = 640;
    const int height = 360;
    SDL_Window* window = makeWindow(width, height);
    ASSERT_NE(window, nullptr);
    auto decoder = std::make_unique<FFmpegVideoDecoder>(false);
    DECODER_PARAMETERS params = streamParams(window, c.format, width, height, false);
    params.rendererSelection = rendererSelection;
    ASSERT_TRUE(decoder->initialize(&params));
    EXPECT_EQ(renderersOf(*decoder), renderers);

    PullConnection connection;
    std::string error;
    ASSERT_EQ(connection.start(host, c.format, width, height, 30, decoder->getDecoderCapabilities(), &error), 0)
        << error;
    std::string line;
    ASSERT_TRUE(host.waitFor("STREAM ", &line));
    EXPECT_EQ(fields(line)["codec"], c.clipPrefix);

    // Main-thread renderers are asked through render events; the others
    // draw on the pacer's thread, so the window itself tells when the
    // stream has been showing for a while.
    EventLoop events;
    const auto start = std::chrono::steady_clock::now();
    auto lastLook = start;
    const bool shown = events.runUntil(decoder.get(), [&] {
        host.drain();
        qvapple::drainMainQueue();
        if (events.renderEvents >= 20) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - start < std::chrono::seconds(3) || now - lastLook < std::chrono::milliseconds(500)) {
            return false;
        }
        lastLook = now;
        const rendertest::Picture showing = rendertest::readWindow(window);
        return std::any_of(showing.bgrx.begin(), showing.bgrx.end(), [](uint8_t v) { return v > 16; });
    }, 120000);
    const rendertest::Picture picture = rendertest::readWindow(window);
    decoder.reset();
    connection.stop();
    ASSERT_TRUE(shown) << events.renderEvents << " frames rendered";
    ASSERT_EQ(picture.width, width);
    ASSERT_EQ(picture.height, height);

    const std::string clip =
        findClip(binaryDir() + "/decoder-clips", std::string(c.clipPrefix) + "-" + std::to_string(width) + "x" +
                                                     std::to_string(height) + "-30fps-");
    ASSERT_FALSE(clip.empty()) << "the host's clip is not in its cache";
    const auto frames = rendertest::decodeFile(clip);
    ASSERT_FALSE(frames.empty());

    // The clip's frames as the decoder describes them: what the stream says
    // of itself stands, what it leaves open is what the renderer asked for
    // (BT.601; full range from the SDL renderer).
    auto matrixOf = [](const AVFrame* frame) {
        return frame->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    };
    auto fullRangeOf = [untaggedFullRange](const AVFrame* frame) {
        return frame->color_range == AVCOL_RANGE_UNSPECIFIED ? untaggedFullRange
                                                             : frame->color_range == AVCOL_RANGE_JPEG;
    };
    double best = std::numeric_limits<double>::max();
    const AVFrame* closest = nullptr;
    for (const auto& frame : frames) {
        const double difference = rendertest::meanDifference(
            picture, rendertest::referencePicture(frame.get(), matrixOf(frame.get()), fullRangeOf(frame.get()),
                                                  width, height));
        if (difference < best) {
            best = difference;
            closest = frame.get();
        }
    }
    EXPECT_LT(best, kSameTolerance) << c.name;
    // The comparison would see the wrong range or matrix.
    EXPECT_GT(rendertest::meanDifference(picture, rendertest::referencePicture(closest, matrixOf(closest),
                                                                               !fullRangeOf(closest), width, height)),
              kWrongAtLeast);
    const int otherMatrix = matrixOf(closest) == SWS_CS_ITU601 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    EXPECT_GT(rendertest::meanDifference(
                  picture, rendertest::referencePicture(closest, otherMatrix, fullRangeOf(closest), width, height)),
              kWrongAtLeast);
}

TEST_P(DecoderPictures, StreamedPictureMatchesTheClip)
{
    streamAndCompare(GetParam(), 0, "SDL/SDL");
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, DecoderPictures,
    ::testing::Values(PictureCase{"H264", VIDEO_H264, "h264"}, PictureCase{"HEVC", VIDEO_HEVC, "hevc"},
                      PictureCase{"AV1", VIDEO_AV1, "av1"}, PictureCase{"H264_444", VIDEO_H264_444, "h264-444"},
                      PictureCase{"HEVC_444", VIDEO_HEVC_444, "hevc-444"},
                      PictureCase{"AV1_444", VIDEO_AV1_444, "av1-444"}),
    [](const ::testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

// The VideoToolbox renderers on the Apple stand-in, pretending a Mac that
// decodes H.264 in hardware and has a Metal GPU: each, chosen for its
// renderer selection, shows the stream itself; told to render indirectly,
// the layer renderer has the SDL renderer in front show the frames it hands
// over.
class VideoToolboxPictures : public StreamPictures
{
protected:
    void SetUp() override
    {
        StreamPictures::SetUp();
        qvapple::setHardwareDecodeSupported(kCMVideoCodecType_H264, true);
        qvapple::setVideoToolboxDecodeEnabled(true);
        qvapple::setMetalDevices({{"Apple M2", true, true, false}});
    }
    void TearDown() override
    {
        qvapple::clearMetalDevices();
        qvapple::setVideoToolboxDecodeEnabled(false);
        qvapple::resetHardwareDecode();
        StreamPictures::TearDown();
    }
};

TEST_F(VideoToolboxPictures, TheLayerShowsTheStream)
{
    // The layer renderer asks for limited range.
    streamAndCompare(PictureCase{"H264", VIDEO_H264, "h264"}, 3,
                     "VideoToolbox (AVSampleBufferDisplayLayer)/VideoToolbox (AVSampleBufferDisplayLayer)", false);
}

TEST_F(VideoToolboxPictures, TheMetalRendererShowsTheStream)
{
    streamAndCompare(PictureCase{"H264", VIDEO_H264, "h264"}, 2, "VideoToolbox (Metal)/VideoToolbox (Metal)");
}

TEST_F(VideoToolboxPictures, IndirectlyTheSdlRendererShowsTheStream)
{
    ScopedEnv indirect("VT_FORCE_INDIRECT", "1");
    streamAndCompare(PictureCase{"H264", VIDEO_H264, "h264"}, 3, "SDL/VideoToolbox (AVSampleBufferDisplayLayer)");
}

} // namespace
