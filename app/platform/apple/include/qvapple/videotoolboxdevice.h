// FFmpeg's VideoToolbox device context where the renderers need one. FFmpeg
// on this OS has no VideoToolbox device type, so av_hwdevice_ctx_create
// fails for it, and so does this call unless a test makes the stand-in's
// device available: then it hands out a device context of its own (an
// AVHWDeviceContext of type AV_HWDEVICE_TYPE_VIDEOTOOLBOX that nothing in
// FFmpeg can use; decoding stays in software).
#pragma once

extern "C" {
#include <libavutil/buffer.h>
}

namespace qvapple {

// 0 and a new reference in *deviceOut, or a negative AVERROR code and null.
int createVideoToolboxDeviceContext(AVBufferRef** deviceOut);

// Whether createVideoToolboxDeviceContext succeeds (off unless set).
void setVideoToolboxDeviceAvailable(bool available);

}  // namespace qvapple
