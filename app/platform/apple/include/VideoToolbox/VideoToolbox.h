// The VideoToolbox calls the renderers make. This OS has no video decoding
// hardware behind VideoToolbox, so the answer is "not supported" for every
// codec unless a test enables one (qvapple::setHardwareDecodeSupported).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

// A codec's four-character code ('avc1', 'hvc1', 'av01').
typedef FourCharCode CMVideoCodecType;

enum : CMVideoCodecType {
    kCMVideoCodecType_H264 = 0x61766331,  // 'avc1'
    kCMVideoCodecType_HEVC = 0x68766331,  // 'hvc1'
    kCMVideoCodecType_AV1 = 0x61763031,   // 'av01'
};

Boolean VTIsHardwareDecodeSupported(CMVideoCodecType codecType);

#ifdef __cplusplus
}
#endif
