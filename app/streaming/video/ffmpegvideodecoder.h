#pragma once

#include "streaming/video/decoder.h"

// The video decoder built on libavcodec. For now it holds the statistics
// arithmetic that the overlay, the per-second rollover and the stream totals
// share; decoding itself comes with the decoder.
class FFmpegVideoDecoder : public IVideoDecoder
{
public:
    // Adds src's counters and time sums into dst, merges the host latency
    // range, refreshes the round-trip estimate and recomputes dst's rates
    // over the time since dst's interval began.
    static void addVideoStats(const VIDEO_STATS& src, PVIDEO_STATS dst);
};
