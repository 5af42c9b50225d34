// The "FFDecoder" thread at work: units come from the protocol library's own
// decode-unit queue (filled in-process from packetized frames, or by a
// connection to the loopback test host), frames go through a real pacer to a
// renderer that records what reached it, or to the SDL renderer of a full
// decoder with the stream's event loop on this thread.
#include "DecoderTestSupport.h"
#include "LoopbackStream.h"
#include "ThreadWatch.h"
#include "VideoSender.h"
#include "video/VideoTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace decodertest;
using streamtest::SdlLogCapture;

namespace {

std::string asString(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The live "FFDecoder" thread, or 0.
pid_t decoderThreadId()
{
    for (pid_t tid : threadwatch::liveThreads()) {
        if (threadwatch::threadName(tid) == "FFDecoder") {
            return tid;
        }
    }
    return 0;
}

class DecoderLoop : public SdlVideoTest
{
protected:
    void TearDown() override
    {
        decoder.reset();
        SdlVideoTest::TearDown();
    }

    // A probe decoder for the format and size, turned into a running one
    // whose frames reach the recorder.
    void start(int format, int width, int height)
    {
        decoder = std::make_unique<FFmpegVideoDecoder>(true);
        DECODER_PARAMETERS params = streamParams(nullptr, format, width, height, true);
        ASSERT_TRUE(decoder->initialize(&params));
        SDL_Window* window = makeWindow(64, 64);
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(DecoderInspector::arm(*decoder, &recorder, window));
    }

    static std::string clipPath(const std::string& name)
    {
        return binaryDir() + "/decoder-loop-" + name;
    }

    RecordingRenderer recorder;
    std::unique_ptr<FFmpegVideoDecoder> decoder;
};

// In-process units: the library's depacketizer and queue without a network.
class DecoderLoopQueue : public DecoderLoop
{
protected:
    void startQueue(int format, int width, int height)
    {
        harness = std::make_unique<videotest::Harness>(videotest::HarnessOptions{.format = format});
        testhost::VideoPacketizerConfig config;
        config.packetSize = 1024;
        config.maxDataShardsPerBlock = 200;
        packetizer = std::make_unique<testhost::VideoPacketizer>(config);
        start(format, width, height);
    }

    void TearDown() override
    {
        // The decoder thread pulls from the harness's queue: it goes first.
        decoder.reset();
        packetizer.reset();
        harness.reset();
        DecoderLoop::TearDown();
    }

    void send(const Bytes& frame, bool key, uint32_t rtpTimestamp)
    {
        harness->addAll(videotest::frameOf(*packetizer, asString(frame), key ? 2 : 1, rtpTimestamp));
    }

    // How many units the decoder gave back asking for a key frame.
    static int refusals() { return videotest::countLogPrefix("Requesting IDR frame on behalf of DR"); }

    // What the protocol library logged, for failure messages.
    static std::string libraryLog()
    {
        std::lock_guard<std::mutex> lock(videotest::logLock());
        std::string text;
        for (const std::string& line : videotest::logLines()) {
            text += line;
        }
        return text;
    }

    std::unique_ptr<videotest::Harness> harness;
    std::unique_ptr<testhost::VideoPacketizer> packetizer;
};

// A unit of parameter sets only (an HEVC unit of VPS, SPS and PPS: libavcodec
// takes it and gives no frame) holds nothing back: the frames after it carry
// their own units' times, and the thread goes back to blocking for input
// instead of polling every 2 ms for a frame that never comes. Each unit is
// sent once the previous frame was shown, so the pacer drops none.
TEST_F(DecoderLoopQueue, UnitWithoutAPictureHoldsNothingBack)
{
    const auto units = encodeClip(clipPath("params.hevc"), "640x360", 8,
                                  {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-x265-params",
                                   "bframes=0:keyint=1000:info=0:log-level=error", "-f", "hevc"});
    ASSERT_EQ(units.size(), 8u);
    startQueue(VIDEO_HEVC, 640, 360);

    send(units[0].bytes, true, 100);
    ASSERT_TRUE(recorder.waitForFrames(1)) << libraryLog();

    // The key frame's parameter sets, alone.
    Unit split(0, true);
    splitAccessUnit(units[0].bytes, true, split);
    Bytes parameterSets;
    for (PLENTRY e = split.get()->buffers; e != nullptr; e = e->next) {
        if (e->bufferKind != BUFFER_PICTURE_DATA) {
            parameterSets.insert(parameterSets.end(), e->data, e->data + e->length);
        }
    }
    ASSERT_FALSE(parameterSets.empty());
    send(parameterSets, false, 777);

    std::vector<int64_t> expected = {100};
    for (size_t i = 1; i < units.size(); i++) {
        const uint32_t rtp = 100 + 3000 * static_cast<uint32_t>(i);
        send(units[i].bytes, false, rtp);
        expected.push_back(rtp);
        ASSERT_TRUE(recorder.waitForFrames(i + 1))
            << recorder.frames().size() << " frames shown; the library logged:\n" << libraryLog();
    }

    std::vector<int64_t> shown;
    for (const RenderedFrame& frame : recorder.frames()) {
        shown.push_back(frame.pts);
    }
    EXPECT_EQ(shown, expected) << "each frame carries its own unit's RTP time";

    // Nothing is left inside libavcodec: the thread waits for the next unit.
    pid_t tid = decoderThreadId();
    ASSERT_NE(tid, 0);
    EXPECT_TRUE(threadwatch::waitUntil([&] { return threadwatch::isWaitingWithoutDeadline(tid); }))
        << "the decoder thread keeps polling";
    DecoderInspector::stopThread(*decoder);
    EXPECT_EQ(DecoderInspector::framesIn(*decoder), DecoderInspector::framesOut(*decoder));
    EXPECT_EQ(DecoderInspector::pendingFrameInfo(*decoder), 0u);
    EXPECT_EQ(DecoderInspector::active(*decoder).framesReceived, 9u);
    EXPECT_EQ(DecoderInspector::active(*decoder).framesDecoded, 8u);
    EXPECT_EQ(refusals(), 0) << "the unit was taken, not refused";
}

// Nineteen failures in a row, then a decoded frame: the count starts over.
// Twenty in a row ask the session for one rebuild and end the thread.
TEST_F(DecoderLoopQueue, TwentyFailuresInARowAskForOneRebuild)
{
    const auto units = encodeClip(clipPath("failures.h264"), "640x360", 2, h264Encoder());
    ASSERT_FALSE(units.empty());
    // Still a key frame to the library, garbage to libavcodec.
    const Bytes corrupt = testhost::scrambledFrame(units[0].bytes);
    startQueue(VIDEO_H264, 640, 360);
    SdlLogCapture log;
    EventLoop events;

    auto fail = [&](int times) {
        for (int i = 0; i < times; i++) {
            const int before = refusals();
            send(corrupt, true, 0);
            // One unit at a time: a refusal throws away whatever is queued.
            ASSERT_TRUE(threadwatch::waitUntil([&] { return refusals() == before + 1; }))
                << "failure " << i + 1 << " never came back; the library logged:\n" << libraryLog();
        }
    };

    fail(19);
    send(units[0].bytes, true, 0);
    ASSERT_TRUE(recorder.waitForFrames(1));
    fail(19);
    events.drain(decoder.get());
    EXPECT_EQ(events.deviceResets, 0);
    EXPECT_FALSE(DecoderInspector::threadToldToQuit(*decoder));

    fail(1);
    EXPECT_TRUE(events.runUntil(decoder.get(), [&] { return events.deviceResets >= 1; }));
    // The thread ends by itself; nothing can push a second reset after that.
    EXPECT_TRUE(threadwatch::waitUntil([] { return decoderThreadId() == 0; }));
    events.drain(decoder.get());
    EXPECT_EQ(events.deviceResets, 1);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "Resetting decoder due to consistent failure"), 1);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "avcodec_send_packet() failed: ") +
                  log.count(SDL_LOG_PRIORITY_WARN, "avcodec_receive_frame() failed: "),
              39);
}

// Rows and columns a decoder adds to reach its block size are cut off; a
// frame smaller than the stream is left alone.
TEST_F(DecoderLoopQueue, PaddedFramesAreCroppedToTheStream)
{
    struct Case {
        const char* size;
        int width;
        int height;
        int expectedWidth;
        int expectedHeight;
        int warnings;
    } cases[] = {{"1920x1088", 1920, 1088, 1920, 1080, 1}, {"1280x720", 1280, 720, 1280, 720, 0}};
    for (const Case& c : cases) {
        std::vector<std::string> encoder = h264Encoder();
        encoder.insert(encoder.end() - 2, {"-crf", "40"});
        const auto units = encodeClip(clipPath(std::string(c.size) + ".h264"), c.size, 3, encoder);
        ASSERT_EQ(units.size(), 3u);
        RecordingRenderer shown;
        harness.reset();
        harness = std::make_unique<videotest::Harness>(videotest::HarnessOptions{.format = VIDEO_H264});
        testhost::VideoPacketizerConfig config;
        config.packetSize = 1024;
        config.maxDataShardsPerBlock = 200;
        packetizer = std::make_unique<testhost::VideoPacketizer>(config);
        auto cropping = std::make_unique<FFmpegVideoDecoder>(true);
        DECODER_PARAMETERS params = streamParams(nullptr, VIDEO_H264, 1920, 1080, true);
        ASSERT_TRUE(cropping->initialize(&params));
        ASSERT_TRUE(DecoderInspector::arm(*cropping, &shown, makeWindow(64, 64)));

        SdlLogCapture log;
        for (size_t i = 0; i < units.size(); i++) {
            send(units[i].bytes, i == 0, 0);
            ASSERT_TRUE(shown.waitForFrames(i + 1))
                << c.size << ": " << shown.frames().size() << " frames shown; the library logged:\n" << libraryLog();
        }
        for (const RenderedFrame& frame : shown.frames()) {
            EXPECT_EQ(frame.width, c.expectedWidth) << c.size;
            EXPECT_EQ(frame.height, c.expectedHeight) << c.size;
        }
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "Cropping incoming frames from (" + std::to_string(c.width) + ", " +
                                                       std::to_string(c.height) + ") to (1920, 1080)"),
                  c.warnings)
            << c.size;
        cropping.reset();
    }
}

// Colour the decoder leaves unspecified comes from what the renderer asked
// the host for (full-range BT.601 for the SDL renderer).
TEST_F(DecoderLoopQueue, UnspecifiedColourFollowsTheRenderersRequest)
{
    const auto units = encodeClip(clipPath("colour.h264"), "640x360", 2, h264Encoder());
    ASSERT_EQ(units.size(), 2u);
    startQueue(VIDEO_H264, 640, 360);
    send(units[0].bytes, true, 0);
    ASSERT_TRUE(recorder.waitForFrames(1));
    send(units[1].bytes, false, 1500);
    ASSERT_TRUE(recorder.waitForFrames(2));
    for (const RenderedFrame& frame : recorder.frames()) {
        EXPECT_EQ(frame.range, AVCOL_RANGE_JPEG);
        EXPECT_EQ(frame.space, AVCOL_SPC_SMPTE170M);
        EXPECT_EQ(frame.primaries, AVCOL_PRI_SMPTE170M);
        EXPECT_EQ(frame.transfer, AVCOL_TRC_SMPTE170M);
        EXPECT_FALSE(frame.hasMastering);
    }

    // What the stream says itself is kept.
    std::vector<std::string> encoder = h264Encoder();
    encoder.insert(encoder.end() - 2, {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                                       "-color_range", "tv"});
    const auto bt709 = encodeClip(clipPath("bt709.h264"), "640x360", 1, encoder);
    ASSERT_EQ(bt709.size(), 1u);
    decoder.reset();
    harness.reset();
    startQueue(VIDEO_H264, 640, 360);
    send(bt709[0].bytes, true, 0);
    ASSERT_TRUE(recorder.waitForFrames(3));
    const RenderedFrame frame = recorder.frames().back();
    EXPECT_EQ(frame.range, AVCOL_RANGE_MPEG);
    EXPECT_EQ(frame.space, AVCOL_SPC_BT709);
    EXPECT_EQ(frame.primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(frame.transfer, AVCOL_TRC_BT709);
}

// With the host in HDR mode, frames get BT.2020 with PQ and the host's
// display metadata, unless they carry their own.
TEST_F(DecoderLoop, HostHdrMetadataReachesTheFrames)
{
    ASSERT_FALSE(identity().certPem.empty()) << "openssl could not make a client certificate";
    LoopbackHost host({"--hdr"});
    ASSERT_TRUE(host.ready());
    start(VIDEO_H264, 640, 360);
    PullConnection connection;
    std::string error;
    ASSERT_EQ(connection.start(host, VIDEO_H264, 640, 360, 30, decoder->getDecoderCapabilities(), &error), 0)
        << error;

    // The HDR message may come after the first frames.
    RenderedFrame hdr;
    const bool found = threadwatch::waitUntil(
        [&] {
            host.drain();
            for (const RenderedFrame& frame : recorder.frames()) {
                if (frame.hasMastering) {
                    hdr = frame;
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(120));
    decoder.reset();
    connection.stop();
    ASSERT_TRUE(found) << recorder.frames().size() << " frames, none with HDR metadata";

    EXPECT_EQ(hdr.space, AVCOL_SPC_BT2020_NCL);
    EXPECT_EQ(hdr.primaries, AVCOL_PRI_BT2020);
    EXPECT_EQ(hdr.transfer, AVCOL_TRC_SMPTE2084);
    const uint16_t primaries[3][2] = {{35400, 14600}, {8500, 39850}, {6550, 2300}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(av_cmp_q(hdr.mastering.display_primaries[i][0], av_make_q(primaries[i][0], 50000)), 0);
        EXPECT_EQ(av_cmp_q(hdr.mastering.display_primaries[i][1], av_make_q(primaries[i][1], 50000)), 0);
    }
    EXPECT_EQ(av_cmp_q(hdr.mastering.white_point[0], av_make_q(15635, 50000)), 0);
    EXPECT_EQ(av_cmp_q(hdr.mastering.white_point[1], av_make_q(16450, 50000)), 0);
    EXPECT_EQ(av_cmp_q(hdr.mastering.max_luminance, av_make_q(1000, 1)), 0);
    EXPECT_EQ(av_cmp_q(hdr.mastering.min_luminance, av_make_q(50, 10000)), 0);
    EXPECT_TRUE(hdr.mastering.has_primaries);
    EXPECT_TRUE(hdr.mastering.has_luminance);
    ASSERT_TRUE(hdr.hasLight);
    EXPECT_EQ(hdr.light.MaxCLL, 1000u);
    EXPECT_EQ(hdr.light.MaxFALL, 400u);
}

// A host whose encoder sends nothing decodable: the full decoder (SDL
// renderer, pacer, the stream's event loop here) asks for exactly one
// rebuild after twenty failures, and its thread ends.
TEST_F(DecoderLoop, BrokenHostStreamAsksForOneRebuild)
{
    ASSERT_FALSE(identity().certPem.empty()) << "openssl could not make a client certificate";
    LoopbackHost host({"--corrupt-video", "all"});
    ASSERT_TRUE(host.ready());
    SDL_Window* window = makeWindow(640, 360);
    ASSERT_NE(window, nullptr);
    decoder = std::make_unique<FFmpegVideoDecoder>(false);
    DECODER_PARAMETERS params = streamParams(window, VIDEO_H264, 640, 360, false);
    ASSERT_TRUE(decoder->initialize(&params));

    SdlLogCapture log;
    EventLoop events;
    PullConnection connection;
    std::string error;
    ASSERT_EQ(connection.start(host, VIDEO_H264, 640, 360, 30, decoder->getDecoderCapabilities(), &error), 0)
        << error;
    const bool reset = events.runUntil(decoder.get(), [&] {
        host.drain();
        return events.deviceResets >= 1;
    }, 120000);
    EXPECT_TRUE(threadwatch::waitUntil([] { return decoderThreadId() == 0; }));
    events.drain(decoder.get());
    decoder.reset();
    connection.stop();
    ASSERT_TRUE(reset);
    EXPECT_EQ(events.deviceResets, 1);
    EXPECT_EQ(events.renderEvents, 0) << "nothing decoded";
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "Resetting decoder due to consistent failure"), 1);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "avcodec_send_packet() failed: ") +
                  log.count(SDL_LOG_PRIORITY_WARN, "avcodec_receive_frame() failed: "),
              20);
}

} // namespace
