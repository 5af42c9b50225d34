// The decoder's statistics: what each unit counts, the one-second rollover
// into the overlay text, and the text itself with its limits. Units are fed
// straight to a probe decoder; its clock is the test's.
#include "DecoderTestSupport.h"
#include "ManualPipelineClock.h"

#include "backend/nvapp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace decodertest;
using streamtest::ManualPipelineClock;
using streamtest::SdlLogCapture;

namespace {

class DecoderStats : public SdlVideoTest
{
protected:
    void SetUp() override
    {
        SdlVideoTest::SetUp();
        DECODER_PARAMETERS params = streamParams(nullptr, VIDEO_H264, 640, 360, true);
        ASSERT_TRUE(decoder.initialize(&params));
        avcodec_flush_buffers(DecoderInspector::context(decoder));
        if (units().empty()) {
            const char* dir = getenv("QV_BINARY_DIR");
            units() = encodeClip(std::string(dir != nullptr ? dir : "/tmp") + "/decoder-stats.h264", "640x360", 4,
                                 h264Encoder());
        }
        ASSERT_GE(units().size(), 4u);
    }

    static std::vector<AccessUnit>& units()
    {
        static std::vector<AccessUnit> clip;
        return clip;
    }

    // Clip unit `which` as frame `frameIndex`, with the times and latency given.
    int submit(size_t which, int frameIndex, uint16_t hostLatency = 0, uint64_t firstPacketUs = 0,
               uint64_t queuedUs = 0)
    {
        Unit unit(frameIndex, units()[which].key);
        splitAccessUnit(units()[which].bytes, false, unit);
        unit.fields().hostLatency = hostLatency;
        unit.fields().firstPacketTimeUs = firstPacketUs;
        unit.fields().queuedTimeUs = queuedUs;
        const int result = decoder.submitDecodeUnit(unit.get());
        // Take the frame out, as the decoder thread does before the next unit.
        AVFrame* frame = av_frame_alloc();
        while (avcodec_receive_frame(DecoderInspector::context(decoder), frame) == 0) {
            av_frame_unref(frame);
        }
        av_frame_free(&frame);
        return result;
    }

    ManualPipelineClock clock{50000000};
    FFmpegVideoDecoder decoder{true};
};

// Frames 5, 6 and 9: two missing from the numbering count as sent and lost.
TEST_F(DecoderStats, GapsInTheNumberingCountAsNetworkDrops)
{
    ASSERT_EQ(submit(0, 5, 0, 1000, 1400), SUBMIT_OK);
    ASSERT_EQ(submit(1, 6, 35, 2000, 2300), SUBMIT_OK);
    ASSERT_EQ(submit(2, 9, 20, 3000, 3100), SUBMIT_OK);
    const VIDEO_STATS& s = DecoderInspector::active(decoder);
    EXPECT_EQ(s.framesReceived, 3u);
    EXPECT_EQ(s.framesTotal, 5u);
    EXPECT_EQ(s.framesDroppedNetwork, 2u);
    EXPECT_EQ(s.hostLatencyMin, 20);
    EXPECT_EQ(s.hostLatencyMax, 35);
    EXPECT_EQ(s.hostLatencySum, 55u);
    EXPECT_EQ(s.hostLatencyFrames, 2u);
    EXPECT_EQ(s.reassemblyTimeSumUs, 400u + 300u + 100u);
    EXPECT_EQ(s.windowStartUs, 50000000u);
}

// Before the first accepted key frame nothing is decoded and nothing counts.
TEST_F(DecoderStats, PredictedFrameBeforeAnyKeyFrameIsRefusedUncounted)
{
    EXPECT_EQ(submit(1, 3), SUBMIT_NEED_IDR);
    const VIDEO_STATS& s = DecoderInspector::active(decoder);
    EXPECT_EQ(s.framesReceived, 0u);
    EXPECT_EQ(s.framesTotal, 0u);
    EXPECT_EQ(DecoderInspector::framesIn(decoder), 0u);
    EXPECT_EQ(submit(0, 4), SUBMIT_OK);
    EXPECT_EQ(DecoderInspector::active(decoder).framesTotal, 1u) << "the refused frame is not counted as a gap";
}

// A unit more than a second into the window closes it: its counts go to
// the stream's total and become the last window, and the statistics overlay
// shows the last one to two seconds.
TEST_F(DecoderStats, RolloverAfterASecondFeedsTheOverlayAndTheTotal)
{
    NvApp app;
    Session session(nullptr, app);
    session.makeActive();
    session.getOverlayManager().setOverlayState(Overlay::OverlayPerformanceStats, true);

    ASSERT_EQ(submit(0, 1, 50), SUBMIT_OK);
    ASSERT_EQ(submit(1, 2, 70), SUBMIT_OK);
    clock.advance(1000000);
    ASSERT_EQ(submit(2, 3), SUBMIT_OK);
    EXPECT_EQ(session.getOverlayManager().getOverlayText(Overlay::OverlayPerformanceStats), "")
        << "exactly one second is not yet more than one";

    clock.advance(250000);
    ASSERT_EQ(submit(3, 4), SUBMIT_OK);
    EXPECT_EQ(DecoderInspector::last(decoder).framesReceived, 3u);
    EXPECT_EQ(DecoderInspector::global(decoder).framesReceived, 3u);
    EXPECT_EQ(DecoderInspector::active(decoder).framesReceived, 1u);
    EXPECT_EQ(DecoderInspector::active(decoder).windowStartUs, 51250000u);

    // Three frames over 1.25 s; host latency 5.0 and 7.0 ms.
    const std::string text = session.getOverlayManager().getOverlayText(Overlay::OverlayPerformanceStats);
    EXPECT_EQ(text, "Video stream: 640x360 2.40 FPS (Codec: H.264)\n"
                    "Incoming frame rate from network: 2.40 FPS\n"
                    "Decoding frame rate: 0.00 FPS\n"
                    "Rendering frame rate: 0.00 FPS\n"
                    "Host processing latency min/max/average: 5.0/7.0/6.0 ms\n");

    // With the overlay off nothing is written, but the windows still roll.
    session.getOverlayManager().setOverlayState(Overlay::OverlayPerformanceStats, false);
    clock.advance(2000000);
    ASSERT_EQ(submit(0, 5), SUBMIT_OK);
    EXPECT_EQ(session.getOverlayManager().getOverlayText(Overlay::OverlayPerformanceStats), "");
    EXPECT_EQ(DecoderInspector::global(decoder).framesReceived, 4u);
}

VIDEO_STATS renderedStats()
{
    VIDEO_STATS s;
    s.framesReceived = 60;
    s.framesDecoded = 58;
    s.framesRendered = 57;
    s.framesTotal = 62;
    s.framesDroppedNetwork = 2;
    s.framesDroppedPacer = 1;
    s.hostLatencyMin = 31;
    s.hostLatencyMax = 75;
    s.hostLatencySum = 3000;
    s.hostLatencyFrames = 60;
    s.decodeTimeSumUs = 116000;
    s.pacerTimeSumUs = 57000;
    s.renderTimeSumUs = 285000;
    s.rttMs = 12;
    s.rttVarianceMs = 3;
    s.fpsTotal = 62;
    s.fpsReceived = 60;
    s.fpsDecoded = 58;
    s.fpsRendered = 57;
    return s;
}

TEST_F(DecoderStats, TextOfAWholeWindow)
{
    // The stream's size is the decoder's, known once a frame was decoded.
    ASSERT_EQ(submit(0, 1), SUBMIT_OK);
    char text[1024];
    decoder.stringifyVideoStats(renderedStats(), text, sizeof(text));
    EXPECT_STREQ(text, "Video stream: 640x360 62.00 FPS (Codec: H.264)\n"
                       "Incoming frame rate from network: 60.00 FPS\n"
                       "Decoding frame rate: 58.00 FPS\n"
                       "Rendering frame rate: 57.00 FPS\n"
                       "Host processing latency min/max/average: 3.1/7.5/5.0 ms\n"
                       "Frames dropped by your network connection: 3.23%\n"
                       "Frames dropped due to network jitter: 1.72%\n"
                       "Average network latency: 12 ms (variance: 3 ms)\n"
                       "Average decoding time: 2.00 ms\n"
                       "Average frame queue delay: 1.00 ms\n"
                       "Average rendering time (including monitor V-sync latency): 5.00 ms\n");
}

// Zero divisors give 0 rather than infinities or not-a-number, and a record
// without a round trip says N/A.
TEST_F(DecoderStats, ZeroDivisorsAndNoRoundTrip)
{
    VIDEO_STATS s;
    s.framesRendered = 3;
    s.pacerTimeSumUs = 3000;
    s.renderTimeSumUs = 6000;
    char text[1024];
    decoder.stringifyVideoStats(s, text, sizeof(text));
    EXPECT_STREQ(text, "Frames dropped by your network connection: 0.00%\n"
                       "Frames dropped due to network jitter: 0.00%\n"
                       "Average network latency: N/A\n"
                       "Average decoding time: 0.00 ms\n"
                       "Average frame queue delay: 1.00 ms\n"
                       "Average rendering time (including monitor V-sync latency): 2.00 ms\n");
    // Nothing to say at all.
    text[0] = 'x';
    decoder.stringifyVideoStats(VIDEO_STATS{}, text, sizeof(text));
    EXPECT_STREQ(text, "");
}

// Whatever the length, the text with its terminator fits, and it is the
// full text cut at one point: a part that does not fit ends it.
TEST_F(DecoderStats, TextNeverExceedsItsLength)
{
    char full[1024];
    decoder.stringifyVideoStats(renderedStats(), full, sizeof(full));
    const size_t fullLength = strlen(full);
    for (int length = 1; length <= static_cast<int>(fullLength) + 2; length++) {
        std::vector<char> out(static_cast<size_t>(length) + 16, '#');
        decoder.stringifyVideoStats(renderedStats(), out.data(), length);
        const size_t used = strnlen(out.data(), out.size());
        ASSERT_LT(used, static_cast<size_t>(length)) << "length " << length;
        EXPECT_EQ(std::string(full, used), std::string(out.data(), used)) << "length " << length;
        EXPECT_EQ(out[static_cast<size_t>(length)], '#') << "wrote past the length " << length;
        if (length > static_cast<int>(fullLength)) {
            EXPECT_EQ(used, fullLength);
        }
    }
}

TEST_F(DecoderStats, CodecLabels)
{
    const std::pair<int, const char*> labels[] = {
        {VIDEO_H264, "H.264"},
        {VIDEO_H264_444, "H.264 4:4:4"},
        {VIDEO_HEVC, "HEVC"},
        {VIDEO_HEVC_MAIN10, "HEVC 10-bit SDR"},
        {VIDEO_HEVC_444, "HEVC 4:4:4"},
        {VIDEO_HEVC_444_10BIT, "HEVC 10-bit SDR 4:4:4"},
        {VIDEO_AV1, "AV1"},
        {VIDEO_AV1_MAIN10, "AV1 10-bit SDR"},
        {VIDEO_AV1_444, "AV1 4:4:4"},
        {VIDEO_AV1_444_10BIT, "AV1 10-bit SDR 4:4:4"},
        {0x0002, "UNKNOWN"},
    };
    for (const auto& [format, label] : labels) {
        DecoderInspector::setStreamVideoFormat(decoder, format);
        char text[256];
        decoder.stringifyVideoStats(renderedStats(), text, sizeof(text));
        EXPECT_NE(strstr(text, (std::string("(Codec: ") + label + ")\n").c_str()), nullptr) << text;
    }
}

TEST_F(DecoderStats, LogOnlyWhenSomethingWasRendered)
{
    SdlLogCapture log;
    decoder.logVideoStats(VIDEO_STATS{}, "Global video stats");
    EXPECT_EQ(log.total(), 0);
    decoder.logVideoStats(renderedStats(), "Global video stats");
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "\nGlobal video stats\n------------------\nVideo stream: "), 1);
}

} // namespace
