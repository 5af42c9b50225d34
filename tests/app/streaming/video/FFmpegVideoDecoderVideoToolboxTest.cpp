// The decoder's VideoToolbox attempt on the Apple stand-in: with the
// stand-in's decoding switched on, a software decoder runs under the
// VideoToolbox configuration, the backend gets the device context and is
// asked for VideoToolbox frames, and every picture (the test frame and the
// stream's, from the "FFDecoder" thread through a real pacer) reaches the
// renderer as a VideoToolbox frame whose read-back equals ffmpeg's own
// conversion of the stream. With the switch off, selection is as before.
#include "DecoderTestSupport.h"
#include "VideoSender.h"
#include "video/VideoTestSupport.h"

#include "qvapple/decodestandin.h"
#include "qvapple/hwcontext.h"
#include "qvapple/vtframe.h"

#include <CoreVideo/CoreVideo.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

using namespace decodertest;

namespace {

// Holds the process-wide decode switch on for a scope. The destructor also runs when a failed
// ASSERT returns early from a test, so the switch does not leak into the test that asserts it is
// off. It sets the switch off rather than back to an earlier value, so an inner instance would end
// the effect of an outer one; copying is deleted because a copy's destructor would do the same.
class DecodeEnabled
{
public:
    DecodeEnabled() { qvapple::setVideoToolboxDecodeEnabled(true); }
    ~DecodeEnabled() { qvapple::setVideoToolboxDecodeEnabled(false); }
    DecodeEnabled(const DecodeEnabled&) = delete;
    DecodeEnabled& operator=(const DecodeEnabled&) = delete;
};

// What the backend of the VideoToolbox attempt saw; outlives the renderer,
// which the decoder deletes.
struct BackendRecord {
    std::mutex lock;
    int created = 0;
    bool gotDevice = false;
    std::vector<AVPixelFormat> askedFormats;
    // One entry per testRenderFrame call, so comparing the whole vector with a single format also
    // checks that exactly one test frame was rendered.
    std::vector<int> testFrameFormats;
    std::vector<int> testFrameSoftwareFormats;
};

// The backend a VideoToolbox renderer is to the decoder: it makes the
// device context, hands it to the codec context and takes only VideoToolbox
// frames.
class StandInVideoToolboxBackend : public IFFmpegRenderer
{
public:
    // The backend passes RendererUnknown to its base, and the test without the switch looks for
    // that type among the decoder's failed renderers. The record is borrowed and counts
    // constructions, so a second attempt would show.
    explicit StandInVideoToolboxBackend(BackendRecord* record) : IFFmpegRenderer(RendererUnknown), record_(record)
    {
        std::lock_guard<std::mutex> guard(record_->lock);
        record_->created++;
    }
    // Drops the backend's own reference; av_buffer_unref accepts a null buffer, which is what
    // device_ still is after a failed initialize. The destructor must leave record_ alone: in the
    // parameterised test the record is a local of the test body, while the decoder is reset later,
    // in TearDown.
    ~StandInVideoToolboxBackend() override { av_buffer_unref(&device_); }

    bool initialize(PDECODER_PARAMETERS) override
    {
        // Fails with a negative value while the switch is off. The reason is set before returning
        // false, so the decoder can read it from the failed backend.
        if (qvapple::createVideoToolboxDeviceContext(&device_) < 0) {
            initFailureReason = InitFailureUnusable;
            return false;
        }
        return true;
    }

    bool prepareDecoderContext(AVCodecContext* context, AVDictionary**) override
    {
        // The codec context gets a reference of its own, which libavcodec releases with the
        // context, so the backend and the context can go in either order. av_buffer_ref returns
        // null when it cannot allocate, and then gotDevice stays false and the preparation fails.
        context->hw_device_ctx = av_buffer_ref(device_);
        std::lock_guard<std::mutex> guard(record_->lock);
        record_->gotDevice = context->hw_device_ctx != nullptr;
        return record_->gotDevice;
    }

    // Accepts whatever is offered and just notes it, in order, so the test can check which format
    // was asked for first.
    bool prepareDecoderContextForFormat(AVCodecContext*, AVPixelFormat format) override
    {
        std::lock_guard<std::mutex> guard(record_->lock);
        record_->askedFormats.push_back(format);
        return true;
    }

    bool testRenderFrame(AVFrame* frame) override
    {
        std::lock_guard<std::mutex> guard(record_->lock);
        record_->testFrameFormats.push_back(frame->format);
        // The frame's own format says VideoToolbox whatever the pixel layout; the software format
        // beneath it is what tells nv12 from p010le.
        record_->testFrameSoftwareFormats.push_back(getFrameSoftwareFormat(frame));
        return frame->format == AV_PIX_FMT_VIDEOTOOLBOX;
    }

    bool isPixelFormatSupported(int, AVPixelFormat format) override { return format == AV_PIX_FMT_VIDEOTOOLBOX; }
    void renderFrame(AVFrame*) override {}

private:
    BackendRecord* record_;
    AVBufferRef* device_ = nullptr;
};

// Copies of what the test checks, taken while the frame is valid, since the frame is not the
// recorder's to keep. The defaults match no good result: -1 is no pixel format, and an empty
// readBackMd5 means the frame was not VideoToolbox or could not be mapped, so the comparison with
// ffmpeg's checksums fails.
struct ShownFrame {
    int format = -1;
    int softwareFormat = -1;
    OSType bufferType = 0;
    std::string readBackMd5;
    int64_t pts = 0;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
    bool hasMastering = false;
    bool hasLight = false;
    AVContentLightMetadata light{};
};

// The pacer's renderer: reads each VideoToolbox frame back through its
// buffer, on the render thread.
class VideoToolboxRecorder : public IFFmpegRenderer
{
public:
    VideoToolboxRecorder() : IFFmpegRenderer(RendererUnknown) {}

    bool initialize(PDECODER_PARAMETERS) override { return true; }
    bool prepareDecoderContext(AVCodecContext*, AVDictionary**) override { return true; }

    // Reads and hashes the frame before taking the lock, so a test thread waiting on the recorder
    // is not held up by the read-back.
    void renderFrame(AVFrame* frame) override
    {
        ShownFrame shown;
        shown.format = frame->format;
        shown.softwareFormat = getFrameSoftwareFormat(frame);
        if (frame->format == AV_PIX_FMT_VIDEOTOOLBOX) {
            // FFmpeg keeps the CVPixelBufferRef of a VideoToolbox frame in data[3]; the cast takes
            // no reference, so the buffer is used only during this call.
            shown.bufferType = CVPixelBufferGetPixelFormatType(reinterpret_cast<CVPixelBufferRef>(frame->data[3]));
            AVFrame* mapped = av_frame_alloc();
            // A failed mapping leaves the checksum empty instead of stopping the render thread;
            // the test reports it later as a mismatch. The mapped frame is freed either way.
            if (qvapple::mapVideoToolboxFrame(mapped, frame) == 0) {
                shown.readBackMd5 = frameMd5(mapped);
            }
            av_frame_free(&mapped);
        }
        shown.pts = frame->pts;
        shown.range = frame->color_range;
        shown.primaries = frame->color_primaries;
        shown.transfer = frame->color_trc;
        shown.space = frame->colorspace;
        shown.hasMastering = av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA) != nullptr;
        if (const AVFrameSideData* side = av_frame_get_side_data(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
            shown.hasLight = true;
            memcpy(&shown.light, side->data, sizeof(shown.light));
        }
        std::lock_guard<std::mutex> guard(lock_);
        frames_.push_back(shown);
        changed_.notify_all();
    }

    // Waits for a total since the recorder was made, not for new frames: frames that arrived
    // before the call count, and it returns at once if there are enough. False means the timeout
    // passed first.
    bool waitForFrames(size_t count, int timeoutMs = 60000)
    {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return frames_.size() >= count; });
    }

    // Returns a copy, so the caller can walk it without the lock while the render thread may still
    // be adding frames.
    std::vector<ShownFrame> frames()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return frames_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<ShownFrame> frames_;
};

// What `ffmpeg -f framemd5` gives for the file decoded to pixelFormat.
std::vector<std::string> ffmpegFrameMd5s(const std::string& clip, const std::string& pixelFormat)
{
    // The process id keeps test processes that run at the same time from writing the same output
    // file.
    const std::string out = clip + "." + pixelFormat + ".framemd5." + std::to_string(getpid());
    std::vector<std::string> md5s;
    // If ffmpeg fails, the list stays empty and the caller's check for six checksums stops the
    // test.
    if (runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", clip, "-pix_fmt",
                    pixelFormat, "-f", "framemd5", out})) {
        std::ifstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] != '#') {
                // Header lines start with '#'; in the others the checksum is the last
                // comma-separated field. A line ending in "86400, 0a1b" gives " 0a1b" here, and
                // the erase below strips the leading space.
                std::string md5 = line.substr(line.rfind(',') + 1);
                md5.erase(0, md5.find_first_not_of(' '));
                md5s.push_back(md5);
            }
        }
    }
    unlink(out.c_str());
    return md5s;
}

// What the protocol library logged, for failure messages.
std::string libraryLog()
{
    std::lock_guard<std::mutex> lock(videotest::logLock());
    std::string text;
    for (const std::string& line : videotest::logLines()) {
        text += line;
    }
    return text;
}

std::string clipPath(const std::string& name)
{
    const char* binary = getenv("QV_BINARY_DIR");
    return std::string(binary != nullptr ? binary : "/tmp") + "/decoder-vt-" + name;
}

// One stream to run through the attempt. readBackFormat serves twice: as the format ffmpeg
// converts the clip to for the expected checksums, and as the software format expected under the
// VideoToolbox frames, so it has to agree with bufferType.
struct AttemptCase {
    const char* name;
    int videoFormat;
    const char* clip;
    std::vector<std::string> encoder;
    const char* decoder;
    const char* readBackFormat;
    OSType bufferType;
    // libdav1d sets its output format itself, without get_format.
    bool negotiates;
    // Chooses the colour checks at the end of the test: the BT.2020 and PQ tags the encoder wrote,
    // or the fallback for untagged streams.
    bool hdr;
};

// The x265 and AV1 settings ask for a key frame interval of 1000, far beyond the six frames
// encoded, which fits the test marking only the first unit as a key frame. The HDR case also turns
// B-frames off, so no picture waits for a later unit; the test needs that, as it sends a unit only
// after the previous picture was shown.
const AttemptCase kAttemptCases[] = {
    {"H264", VIDEO_H264, "h264.h264", h264Encoder(), "h264", "nv12",
     kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, true, false},
    {"HevcMain10Hdr10", VIDEO_HEVC_MAIN10, "hevc-hdr10-noinfo.hevc",
     {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-x265-params",
      "log-level=error:info=0:bframes=0:keyint=1000:range=limited:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:"
      "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400",
      "-f", "hevc"},
     "hevc", "p010le", kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, true, true},
    {"Av1", VIDEO_AV1, "av1.ivf",
     {"-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime", "-pix_fmt", "yuv420p", "-g", "1000", "-f",
      "ivf"},
     "libdav1d", "nv12", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, false, false},
};

// The harness, packetizer and decoder depend on the case and are made in the test body, so after
// an early failure some are still null, which reset() accepts. The recorder is a plain member and
// so outlives the decoder whose pacer renders into it.
class VideoToolboxAttempt : public SdlVideoTest, public testing::WithParamInterface<AttemptCase>
{
protected:
    void TearDown() override
    {
        // The decoder thread pulls from the harness's queue: it goes first.
        decoder.reset();
        packetizer.reset();
        harness.reset();
        SdlVideoTest::TearDown();
    }

    // Cuts one encoded frame into packets and adds them all to the harness, from whose queue the
    // decoder thread pulls. The timestamp comes back as the pts of the shown frame.
    void send(const Bytes& frame, bool key, uint32_t rtpTimestamp)
    {
        harness->addAll(
            videotest::frameOf(*packetizer, std::string(frame.begin(), frame.end()), key ? 2 : 1, rtpTimestamp));
    }

    std::unique_ptr<videotest::Harness> harness;
    std::unique_ptr<testhost::VideoPacketizer> packetizer;
    std::unique_ptr<FFmpegVideoDecoder> decoder;
    VideoToolboxRecorder recorder;
};

// Runs in two stages: the attempt itself, in which the backend sees the decoder's test frame, and
// then the six units sent through the harness, whose pictures go to the recorder. The expected
// checksums are made first from the same clip.
TEST_P(VideoToolboxAttempt, PicturesReachTheRendererAsVideoToolboxFrames)
{
    const AttemptCase& c = GetParam();
    const std::string path = clipPath(c.clip);
    const auto units = encodeClip(path, "320x180", 6, c.encoder);
    ASSERT_EQ(units.size(), 6u);
    const std::vector<std::string> expected = ffmpegFrameMd5s(path, c.readBackFormat);
    ASSERT_EQ(expected.size(), 6u);

    // Has to come before the configuration lookup, which gives null while the switch is off, and
    // lasts to the end of the test body, so the stream is decoded with the switch on as well.
    DecodeEnabled enabled;
    const AVCodec* codec = avcodec_find_decoder_by_name(c.decoder);
    ASSERT_NE(codec, nullptr);
    const AVCodecHWConfig* config = qvapple::videoToolboxStandInHwConfig(codec);
    ASSERT_NE(config, nullptr);

    harness = std::make_unique<videotest::Harness>(videotest::HarnessOptions{.format = c.videoFormat});
    testhost::VideoPacketizerConfig packetizerConfig;
    packetizerConfig.packetSize = 1024;
    packetizerConfig.maxDataShardsPerBlock = 200;
    packetizerConfig.av1 = (c.videoFormat & VIDEO_MASK_AV1) != 0;
    packetizer = std::make_unique<testhost::VideoPacketizer>(packetizerConfig);

    BackendRecord record;
    decoder = std::make_unique<FFmpegVideoDecoder>(true);
    DECODER_PARAMETERS params = streamParams(nullptr, c.videoFormat, 320, 180, true);
    // The backend is built inside the attempt through this factory, so the record is the test's
    // only view of it.
    ASSERT_TRUE(DecoderInspector::tryRenderer(*decoder, codec, &params, config,
                                              [&]() { return new StandInVideoToolboxBackend(&record); }));
    EXPECT_EQ(DecoderInspector::hwConfig(*decoder), config);
    EXPECT_TRUE(decoder->isHardwareAccelerated());
    {
        std::lock_guard<std::mutex> guard(record.lock);
        EXPECT_TRUE(record.gotDevice);
        // A decoder that does not negotiate may leave the list empty, so nothing is asserted for
        // it. The ASSERT guards the index on the next line.
        if (c.negotiates) {
            ASSERT_FALSE(record.askedFormats.empty());
            EXPECT_EQ(record.askedFormats[0], AV_PIX_FMT_VIDEOTOOLBOX);
        }
        EXPECT_EQ(record.testFrameFormats, std::vector<int>{AV_PIX_FMT_VIDEOTOOLBOX}) << "the test frame too";
        ASSERT_EQ(record.testFrameSoftwareFormats.size(), 1u);
        EXPECT_EQ(av_get_pix_fmt_name(static_cast<AVPixelFormat>(record.testFrameSoftwareFormats[0])),
                  std::string(c.readBackFormat));
    }

    SDL_Window* window = makeWindow(64, 64);
    ASSERT_NE(window, nullptr);
    // From here on pictures go to the recorder; the backend has done its part with the test frame.
    ASSERT_TRUE(DecoderInspector::arm(*decoder, &recorder, window));
    // One unit at a time, each once the previous frame was shown, so the
    // pacer drops none.
    for (size_t i = 0; i < units.size(); i++) {
        // Timestamps run 1000, 4000, 7000 and so on to 16000 for the sixth unit, so each picture
        // can be matched to its unit by pts.
        send(units[i].bytes, i == 0, 1000 + 3000 * static_cast<uint32_t>(i));
        ASSERT_TRUE(recorder.waitForFrames(i + 1)) << recorder.frames().size() << " frames shown; the library logged:\n"
                                                    << libraryLog();
    }
    // Stopped before the frames are read, so that the decoder thread feeds no more pictures while
    // the results are checked.
    DecoderInspector::stopThread(*decoder);

    const std::vector<ShownFrame> shown = recorder.frames();
    ASSERT_EQ(shown.size(), 6u);
    std::vector<std::string> md5s;
    for (size_t i = 0; i < shown.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shown[i].format, AV_PIX_FMT_VIDEOTOOLBOX);
        EXPECT_EQ(shown[i].bufferType, c.bufferType);
        EXPECT_EQ(av_get_pix_fmt_name(static_cast<AVPixelFormat>(shown[i].softwareFormat)),
                  std::string(c.readBackFormat));
        EXPECT_EQ(shown[i].pts, 1000 + 3000 * static_cast<int64_t>(i)) << "the unit's RTP time";
        md5s.push_back(shown[i].readBackMd5);
    }
    // Comparing the whole lists checks content and order at once: a repeated, swapped or
    // unreadable picture fails here even if its format and pts are right.
    EXPECT_EQ(md5s, expected);

    if (c.hdr) {
        EXPECT_EQ(shown[0].range, AVCOL_RANGE_MPEG);
        EXPECT_EQ(shown[0].primaries, AVCOL_PRI_BT2020);
        EXPECT_EQ(shown[0].transfer, AVCOL_TRC_SMPTE2084);
        EXPECT_EQ(shown[0].space, AVCOL_SPC_BT2020_NCL);
        // The protocol library drops the stream's SEI: HDR metadata comes
        // with the host's HDR message, which no host sends here.
        EXPECT_FALSE(shown[0].hasMastering);
        // The clip was encoded with max-cll and master-display values, so finding neither on the
        // frame shows that they did not come through from the stream.
        EXPECT_FALSE(shown[0].hasLight);
    }
    else {
        // Untagged streams get the colour space the renderer asked the
        // host for, on the VideoToolbox frame as on any other.
        EXPECT_EQ(shown[0].space, AVCOL_SPC_SMPTE170M);
        EXPECT_FALSE(shown[0].hasMastering);
    }
}

// The case name becomes the test's suffix, as in
// Streams/VideoToolboxAttempt.PicturesReachTheRendererAsVideoToolboxFrames/H264, so names in the
// table must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Streams, VideoToolboxAttempt, testing::ValuesIn(kAttemptCases),
                         [](const testing::TestParamInfo<AttemptCase>& info) { return info.param.name; });

// Without the switch the stand-in's device context cannot be made: a
// backend that needs it fails as unusable.
TEST_F(SdlVideoTest, VideoToolboxBackendUnusableWithoutTheSwitch)
{
    // The test means nothing if the switch was left on earlier, so it stops here in that case.
    ASSERT_FALSE(qvapple::isVideoToolboxDecodeEnabled());
    const AVCodec* codec = avcodec_find_decoder_by_name("h264");
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(qvapple::videoToolboxStandInHwConfig(codec), nullptr);

    BackendRecord record;
    FFmpegVideoDecoder decoder(true);
    DECODER_PARAMETERS params = streamParams(nullptr, VIDEO_H264, 320, 180, true);
    // The configuration is fetched in a short scope with the switch on, and the attempt runs after
    // it is off again. That way the attempt gets as far as the backend and fails in its
    // initialize, not for want of a configuration.
    const AVCodecHWConfig* config = nullptr;
    {
        DecodeEnabled enabled;
        config = qvapple::videoToolboxStandInHwConfig(codec);
    }
    ASSERT_NE(config, nullptr);
    EXPECT_FALSE(DecoderInspector::tryRenderer(decoder, codec, &params, config,
                                               [&]() { return new StandInVideoToolboxBackend(&record); }));
    // The backend was built once and never reached the point of handing over a device; its type is
    // then listed as failed and no codec context is left behind.
    EXPECT_EQ(record.created, 1);
    EXPECT_FALSE(record.gotDevice);
    EXPECT_EQ(DecoderInspector::failedRenderers(decoder).count(IFFmpegRenderer::RendererUnknown), 1u);
    EXPECT_EQ(DecoderInspector::context(decoder), nullptr);
}

// The switch changes nothing where no VideoToolbox renderer answers: the
// same probe decoder comes out of the selection with it on as with it off,
// decoding in software.
TEST_F(SdlVideoTest, SelectionEndsWhereItDidWithoutVideoToolboxRenderers)
{
    // Both settings hold for every probe below, so the switch is the only thing that differs
    // between the two results compared.
    ScopedEnv vulkanSlow("VULKAN_IS_SLOW", "1");
    ScopedEnv glSlow("GL_IS_SLOW", "0");
    // Builds a fresh decoder for each probe, so nothing carries over, and sums the outcome up as
    // one string. With no front-end renderer the last part is left out, so a failed selection
    // could read "failed hw=no".
    auto probe = [](int rendererSelection) {
        FFmpegVideoDecoder decoder(true);
        DECODER_PARAMETERS params = streamParams(nullptr, VIDEO_H264, 1280, 720, true);
        params.rendererSelection = rendererSelection;
        std::string result = decoder.initialize(&params) ? "ok" : "failed";
        result += std::string(" hw=") + (DecoderInspector::hwConfig(decoder) != nullptr ? "yes" : "no");
        if (IFFmpegRenderer* front = DecoderInspector::frontend(decoder)) {
            result += std::string(" front=") + front->getRendererTypeName();
        }
        return result;
    };
    for (int selection : {-1, 0, 2, 3}) {
        SCOPED_TRACE(selection);
        const std::string off = probe(selection);
        // Checked against a literal first; otherwise two probes that failed alike would pass the
        // comparison below.
        EXPECT_EQ(off, "ok hw=no front=SDL");
        // Ends with the loop iteration, so the next selection's first probe runs with the switch
        // off again.
        DecodeEnabled enabled;
        EXPECT_EQ(probe(selection), off);
    }
}

}  // namespace
