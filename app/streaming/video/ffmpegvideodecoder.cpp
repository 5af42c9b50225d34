#include "ffmpegvideodecoder.h"

#include <algorithm>

void FFmpegVideoDecoder::addVideoStats(const VIDEO_STATS& src, PVIDEO_STATS dst)
{
    dst->framesReceived += src.framesReceived;
    dst->framesDecoded += src.framesDecoded;
    dst->framesRendered += src.framesRendered;
    dst->framesTotal += src.framesTotal;
    dst->framesDroppedNetwork += src.framesDroppedNetwork;
    dst->framesDroppedPacer += src.framesDroppedPacer;
    dst->hostLatencySum += src.hostLatencySum;
    dst->hostLatencyFrames += src.hostLatencyFrames;
    dst->reassemblyTimeSumUs += src.reassemblyTimeSumUs;
    dst->decodeTimeSumUs += src.decodeTimeSumUs;
    dst->pacerTimeSumUs += src.pacerTimeSumUs;
    dst->renderTimeSumUs += src.renderTimeSumUs;

    // A minimum of 0 means no latency was seen, not a latency of 0.
    if (dst->hostLatencyMin == 0) {
        dst->hostLatencyMin = src.hostLatencyMin;
    }
    else if (src.hostLatencyMin != 0) {
        dst->hostLatencyMin = std::min(dst->hostLatencyMin, src.hostLatencyMin);
    }
    dst->hostLatencyMax = std::max(dst->hostLatencyMax, src.hostLatencyMax);

    uint32_t rtt = 0;
    uint32_t rttVariance = 0;
    if (!CsGetEstimatedRttInfo(&rtt, &rttVariance)) {
        rtt = 0;
        rttVariance = 0;
    }
    dst->rttMs = rtt;
    dst->rttVarianceMs = rttVariance;

    if (dst->windowStartUs == 0) {
        dst->windowStartUs = src.windowStartUs;
    }

    // An interval that has not begun yet (or began this very microsecond)
    // has no rate; dividing by it would give infinities or negative rates.
    const uint64_t now = CsGetMicroseconds();
    if (now <= dst->windowStartUs) {
        dst->fpsTotal = 0;
        dst->fpsReceived = 0;
        dst->fpsDecoded = 0;
        dst->fpsRendered = 0;
        return;
    }
    const double elapsedSeconds = static_cast<double>(now - dst->windowStartUs) / 1000000.0;
    dst->fpsTotal = dst->framesTotal / elapsedSeconds;
    dst->fpsReceived = dst->framesReceived / elapsedSeconds;
    dst->fpsDecoded = dst->framesDecoded / elapsedSeconds;
    dst->fpsRendered = dst->framesRendered / elapsedSeconds;
}
