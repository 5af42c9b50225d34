/*
 * These tests pin down how FFmpegVideoDecoder::addVideoStats folds one block of statistics into
 * another. Each test fills a source and a destination, makes the call and inspects the
 * destination, since the result is written there in place. Counters and time sums add, the host
 * latency range widens, round-trip figures are replaced, and frame rates are recomputed from the
 * merged counts. The rates depend on the running library clock, so they are checked against bounds
 * taken around the call, not against fixed numbers.
 */
#include "streaming/video/ffmpegvideodecoder.h"

#include <gtest/gtest.h>

namespace {

// Each field set here is proportional to scale, so adding two samples must equal one sample of the
// summed scales. The latency range, round trip, window start and rates are not assigned; tests
// that need them set them afterwards.
VIDEO_STATS sample(uint32_t scale)
{
    VIDEO_STATS stats;
    stats.framesReceived = 10 * scale;
    stats.framesDecoded = 9 * scale;
    stats.framesRendered = 8 * scale;
    stats.framesTotal = 12 * scale;
    stats.framesDroppedNetwork = 2 * scale;
    stats.framesDroppedPacer = 1 * scale;
    stats.hostLatencySum = 300 * scale;
    stats.hostLatencyFrames = 10 * scale;
    stats.reassemblyTimeSumUs = 1000ull * scale;
    stats.decodeTimeSumUs = 2000ull * scale;
    stats.pacerTimeSumUs = 3000ull * scale;
    stats.renderTimeSumUs = 4000ull * scale;
    return stats;
}

TEST(VideoStats, CountersAndTimeSumsAdd)
{
    const VIDEO_STATS src = sample(1);
    // Starting from scale 3 tells adding apart from overwriting: framesReceived must become 30 +
    // 10 = 40, where a plain copy would leave 10.
    VIDEO_STATS dst = sample(3);
    FFmpegVideoDecoder::addVideoStats(src, &dst);
    const VIDEO_STATS expected = sample(4);
    EXPECT_EQ(dst.framesReceived, expected.framesReceived);
    EXPECT_EQ(dst.framesDecoded, expected.framesDecoded);
    EXPECT_EQ(dst.framesRendered, expected.framesRendered);
    EXPECT_EQ(dst.framesTotal, expected.framesTotal);
    EXPECT_EQ(dst.framesDroppedNetwork, expected.framesDroppedNetwork);
    EXPECT_EQ(dst.framesDroppedPacer, expected.framesDroppedPacer);
    EXPECT_EQ(dst.hostLatencySum, expected.hostLatencySum);
    EXPECT_EQ(dst.hostLatencyFrames, expected.hostLatencyFrames);
    EXPECT_EQ(dst.reassemblyTimeSumUs, expected.reassemblyTimeSumUs);
    EXPECT_EQ(dst.decodeTimeSumUs, expected.decodeTimeSumUs);
    EXPECT_EQ(dst.pacerTimeSumUs, expected.pacerTimeSumUs);
    EXPECT_EQ(dst.renderTimeSumUs, expected.renderTimeSumUs);
}

TEST(VideoStats, HostLatencyRangeTreatsZeroAsNoneSeen)
{
    struct Case {
        uint16_t dstMin, dstMax, srcMin, srcMax;
        uint16_t expectedMin, expectedMax;
    };
    // A plain minimum would turn {35, 50} merged with {0, 0} into a minimum of 0. Zero has to be
    // skipped on either side, so the first row keeps 35 and the third takes 35 from the source.
    const Case cases[] = {
        {35, 50, 0, 0, 35, 50},
        {35, 50, 20, 40, 20, 50},
        {0, 0, 35, 60, 35, 60},
        {20, 40, 35, 60, 20, 60},
        {0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        VIDEO_STATS src;
        src.hostLatencyMin = c.srcMin;
        src.hostLatencyMax = c.srcMax;
        VIDEO_STATS dst;
        dst.hostLatencyMin = c.dstMin;
        dst.hostLatencyMax = c.dstMax;
        FFmpegVideoDecoder::addVideoStats(src, &dst);
        EXPECT_EQ(dst.hostLatencyMin, c.expectedMin) << "src " << c.srcMin << " into dst " << c.dstMin;
        EXPECT_EQ(dst.hostLatencyMax, c.expectedMax) << "src " << c.srcMax << " into dst " << c.dstMax;
    }
}

TEST(VideoStats, RoundTripIsZeroWithoutAConnection)
{
    // A stale estimate must not outlive the control channel.
    VIDEO_STATS dst;
    dst.rttMs = 25;
    dst.rttVarianceMs = 4;
    // The source brings no round-trip figures, so 25 and 4 must be overwritten, not kept or
    // summed.
    FFmpegVideoDecoder::addVideoStats(VIDEO_STATS{}, &dst);
    EXPECT_EQ(dst.rttMs, 0u);
    EXPECT_EQ(dst.rttVarianceMs, 0u);
}

TEST(VideoStats, RatesOverTheIntervalSinceItsStart)
{
    const uint64_t twoSeconds = 2000000;
    // The library clock starts near 0 at its first use.
    uint64_t now = CsGetMicroseconds();
    // Waiting for at least 2 keeps the fallback start of 1 below strictly positive and still
    // earlier than now.
    while (now < 2) {
        now = CsGetMicroseconds();
    }

    // An empty total takes the start of the first interval added to it.
    VIDEO_STATS src = sample(100);
    // The subtraction is unsigned and would wrap on a young clock. A reading of 5000000 gives
    // 3000000, while 500 gives 1.
    src.windowStartUs = now > twoSeconds ? now - twoSeconds : 1;
    VIDEO_STATS dst;
    FFmpegVideoDecoder::addVideoStats(src, &dst);
    EXPECT_EQ(dst.windowStartUs, src.windowStartUs);

    // The rates divide by the time from the start to a moment between the
    // two readings of the clock around the call.
    const double elapsedAtMost = static_cast<double>(CsGetMicroseconds() - dst.windowStartUs) / 1e6;
    // The reading before the call gives the shortest possible interval and therefore the highest
    // rate. With exactly 2 s, 1200 total frames allow at most 600 per second; if the later reading
    // gives 2.5 s, at least 480.
    const double elapsedAtLeast = static_cast<double>(now - dst.windowStartUs) / 1e6;
    ASSERT_GT(elapsedAtLeast, 0.0);
    EXPECT_LE(dst.fpsTotal, dst.framesTotal / elapsedAtLeast);
    EXPECT_GE(dst.fpsTotal, dst.framesTotal / elapsedAtMost);
    EXPECT_LE(dst.fpsReceived, dst.framesReceived / elapsedAtLeast);
    EXPECT_GE(dst.fpsReceived, dst.framesReceived / elapsedAtMost);
    EXPECT_LE(dst.fpsDecoded, dst.framesDecoded / elapsedAtLeast);
    EXPECT_GE(dst.fpsDecoded, dst.framesDecoded / elapsedAtMost);
    EXPECT_LE(dst.fpsRendered, dst.framesRendered / elapsedAtLeast);
    EXPECT_GE(dst.fpsRendered, dst.framesRendered / elapsedAtMost);

    // All four share one interval.
    EXPECT_DOUBLE_EQ(dst.fpsTotal / dst.fpsRendered, 12.0 / 8.0);

    // A total keeps its own start when more is added.
    const uint64_t firstStart = dst.windowStartUs;
    VIDEO_STATS later = sample(1);
    // This start is later than the total's, so taking over the newer value would be noticed.
    later.windowStartUs = CsGetMicroseconds();
    FFmpegVideoDecoder::addVideoStats(later, &dst);
    EXPECT_EQ(dst.windowStartUs, firstStart);
}

TEST(VideoStats, IntervalNotYetBegunHasNoRates)
{
    // A start in the future (or this very microsecond) gives no interval
    // to divide by: rates are 0, not infinite or negative.
    VIDEO_STATS dst = sample(1);
    // One hour ahead, in microseconds. An unsigned elapsed time computed from it would wrap to a
    // huge value.
    dst.windowStartUs = CsGetMicroseconds() + 3600ull * 1000000ull;
    // A leftover rate shows that the call writes 0 and does not merely skip the calculation.
    dst.fpsTotal = 99;
    FFmpegVideoDecoder::addVideoStats(sample(1), &dst);
    EXPECT_EQ(dst.fpsTotal, 0.0);
    EXPECT_EQ(dst.fpsReceived, 0.0);
    EXPECT_EQ(dst.fpsDecoded, 0.0);
    EXPECT_EQ(dst.fpsRendered, 0.0);
    // Counts still add without an interval: 12 + 12 = 24.
    EXPECT_EQ(dst.framesTotal, sample(2).framesTotal);
}

} // namespace
