// Between FFmpeg's software frames and CoreVideo pixel buffers, for the
// decode path: a decoded picture copied into a buffer of the matching type,
// and the software format a buffer type corresponds to.
#pragma once

#include <CoreVideo/CoreVideo.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace qvapple {

// The buffer type for a software format and colour range: 8-bit or 10-bit,
// 4:2:0 or 4:4:4 YUV with two or three planes ('420v', 'xf44'...), full
// range for AVCOL_RANGE_JPEG and the YUVJ formats; BGRA. 0 for any other.
OSType pixelFormatTypeForFrameFormat(AVPixelFormat format, AVColorRange range);

// A new pixel buffer (retain count 1) holding a copy of the frame's picture,
// with Cb and Cr interleaved and 10-bit samples moved to the top of their
// words. A format without a buffer type gives kCVReturnInvalidPixelFormat;
// a null frame, or one whose planes are missing, kCVReturnInvalidArgument;
// sizes are refused as CVPixelBufferCreate refuses them.
CVReturn createPixelBufferFromFrame(const AVFrame* frame, CVPixelBufferRef* pixelBufferOut);

// The software format whose layout a buffer type has, for reading the buffer
// back as a frame: NV12, NV24, P010, P410 or BGRA; AV_PIX_FMT_NONE for any
// other type.
AVPixelFormat softwareFormatForPixelFormatType(OSType type);

}  // namespace qvapple
