// FFmpeg's VideoToolbox device context, which the VideoToolbox renderers hand
// to the decoder (av_hwdevice_ctx_create where VideoToolbox exists).
//
// The FFmpeg of this OS has no VideoToolbox device type, so the context is
// made here: a reference-counted buffer holding the public part of a device
// context (its type says VideoToolbox) and nothing behind it. It can be set
// as a software decoder's hw_device_ctx, referenced and unreferenced; it must
// not be given to libavutil's hwcontext calls (frames contexts, transfers),
// which have no VideoToolbox backend here.
#pragma once

extern "C" {
#include <libavutil/buffer.h>
}

namespace qvapple {

// A new reference in *out and 0; or an AVERROR and *out null. Fails with
// AVERROR(ENOSYS) unless a test switched the stand-in's decoding on
// (decodestandin.h), as creating the device fails on a machine without
// VideoToolbox.
int createVideoToolboxDeviceContext(AVBufferRef** out);

}  // namespace qvapple
