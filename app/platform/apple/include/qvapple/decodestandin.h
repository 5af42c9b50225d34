// The switch tests use to pretend that FFmpeg can decode with VideoToolbox.
// Off by default: then no VideoToolbox device context can be made and no
// decoder offers a VideoToolbox configuration, so a normal run never reaches
// the VideoToolbox renderers' decoding path.
//
// On: the device context exists (see hwcontext.h), and the software decoders
// of H.264, HEVC and AV1 offer one more hardware configuration, VideoToolbox
// through a device context. Decoding with it stays software decoding; the
// decoder hands each picture on as the VideoToolbox frame the hardware would
// give (vtframe.h).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace qvapple {

void setVideoToolboxDecodeEnabled(bool enabled);
bool isVideoToolboxDecodeEnabled();

// The VideoToolbox configuration the decoder offers after its own ones, or
// null: while the switch is off, and for decoders VideoToolbox would not
// accelerate (hardware decoders, other codecs, FFmpeg's native AV1 decoder,
// which decodes nothing without a real hwaccel).
const AVCodecHWConfig* videoToolboxStandInHwConfig(const AVCodec* codec);

// Whether config is that configuration: its pictures come out of the
// decoder in software and are to be wrapped as VideoToolbox frames.
bool isVideoToolboxStandInHwConfig(const AVCodecHWConfig* config);

}  // namespace qvapple
