// The looped video clip of the test host: a test pattern encoded once with the
// ffmpeg command line (H.264, HEVC or AV1, low-latency, no B-frames, a single
// key frame at the start), kept in a cache directory and split into frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testhost {

struct ClipSpec {
    int format = 0; // VIDEO_H264, VIDEO_HEVC or VIDEO_AV1 from Quorvalen.h, or their 4:4:4 variant
    int width = 640;
    int height = 360;
    int fps = 60;
    int bitrateKbps = 5000;
    double seconds = 2;
    std::string cacheDir;
};

struct ClipFrame {
    // H.264/HEVC: Annex B access unit with parameter sets in key frames,
    // without delimiters and SEI (the client drops those, so these bytes are
    // what it hands to its decoder). AV1: the temporal unit as IVF stores it
    // (OBUs with sizes, temporal delimiter first, sequence header in key frames).
    std::vector<uint8_t> bytes;
    bool key = false;
    std::string md5; // 32 hex of bytes
};

// Encodes the test pattern with the ffmpeg command line (or loads it from the
// cache) and splits it into frames.
bool loadClip(const ClipSpec& spec, std::vector<ClipFrame>* frames, std::string* error);

// The cache file name of a clip (without directory), e.g. "h264-640x360-60fps-5000k-2s-v2.h264"
// (the suffix changes whenever the encoder settings do).
std::string clipCacheName(const ClipSpec& spec);

// The default cache directory: $XDG_CACHE_HOME/quorvalen-testhost, else
// $HOME/.cache/quorvalen-testhost, else /tmp/quorvalen-testhost.
std::string defaultClipCacheDir();

// 32 lower-case hex digits of the MD5 of the bytes.
std::string md5Hex(const uint8_t* data, size_t length);

} // namespace testhost
