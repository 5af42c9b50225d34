// Decoded pictures as VideoToolbox hands them to a renderer: an
// AV_PIX_FMT_VIDEOTOOLBOX frame whose fourth data pointer is a CVPixelBuffer
// (a copy of the picture made by the Apple stand-in) owned by buf[0], with
// the picture's colour fields and side data.
#pragma once

#include "../DecodedClips.h"

#include "platform/apple/avframepixelbuffer.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <cstring>

namespace vttest {

using streamtest::FramePtr;

inline void releasePixelBuffer(void*, uint8_t* data)
{
    CVPixelBufferRelease(reinterpret_cast<CVPixelBufferRef>(data));
}

// Null when the stand-in cannot hold the picture's format.
inline FramePtr videoToolboxFrame(const AVFrame* software)
{
    CVPixelBufferRef buffer = nullptr;
    if (qvapple::createPixelBufferFromFrame(software, &buffer) != kCVReturnSuccess) {
        return nullptr;
    }
    FramePtr frame(av_frame_alloc());
    frame->buf[0] = av_buffer_create(reinterpret_cast<uint8_t*>(buffer), 0, releasePixelBuffer, nullptr, 0);
    if (frame->buf[0] == nullptr) {
        CVPixelBufferRelease(buffer);
        return nullptr;
    }
    if (av_frame_copy_props(frame.get(), software) < 0) {
        return nullptr;
    }
    frame->format = AV_PIX_FMT_VIDEOTOOLBOX;
    frame->width = software->width;
    frame->height = software->height;
    frame->data[3] = reinterpret_cast<uint8_t*>(buffer);
    return frame;
}

inline CVPixelBufferRef pixelBufferOf(const AVFrame* frame)
{
    return reinterpret_cast<CVPixelBufferRef>(frame->data[3]);
}

// Whether the buffer holds the planar YUV picture sample for sample: luma,
// then Cb and Cr interleaved; 10-bit samples in the top bits of their words.
inline ::testing::AssertionResult planesEqual(CVPixelBufferRef buffer, const AVFrame* software)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(software->format));
    const int depth = desc->comp[0].depth;
    const int bytes = depth > 8 ? 2 : 1;
    auto sample = [&](int plane, int x, int y) -> unsigned {
        const uint8_t* p = software->data[plane] + static_cast<ptrdiff_t>(y) * software->linesize[plane] + x * bytes;
        return bytes == 1 ? *p : (AV_RL16(p) & ((1u << depth) - 1));
    };
    auto stored = [&](const uint8_t* row, int index) -> unsigned {
        return bytes == 1 ? row[index] : AV_RL16(row + 2 * index) >> (16 - depth);
    };
    if (CVPixelBufferGetWidth(buffer) != static_cast<size_t>(software->width) ||
        CVPixelBufferGetHeight(buffer) != static_cast<size_t>(software->height)) {
        return ::testing::AssertionFailure() << "size differs";
    }
    CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    for (int y = 0; y < software->height && result; y++) {
        const auto* row = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0)) +
                          y * CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
        for (int x = 0; x < software->width; x++) {
            if (stored(row, x) != sample(0, x, y)) {
                result = ::testing::AssertionFailure() << "luma differs at " << x << "," << y;
                break;
            }
        }
    }
    const int chromaWidth = AV_CEIL_RSHIFT(software->width, desc->log2_chroma_w);
    const int chromaHeight = AV_CEIL_RSHIFT(software->height, desc->log2_chroma_h);
    for (int y = 0; y < chromaHeight && result; y++) {
        const auto* row = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1)) +
                          y * CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
        for (int x = 0; x < chromaWidth; x++) {
            if (stored(row, 2 * x) != sample(1, x, y) || stored(row, 2 * x + 1) != sample(2, x, y)) {
                result = ::testing::AssertionFailure() << "chroma differs at " << x << "," << y;
                break;
            }
        }
    }
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    return result;
}

} // namespace vttest
