// What the Metal renderer's tests share: a renderer whose inner state the
// tests may read, VideoToolbox frames made as the decode path makes them
// (a software picture copied into a CoreVideo pixel buffer), half floats as
// the compiler converts them, and flat frames of any YUV format.
#pragma once

#include "streaming/video/ffmpeg-renderers/vt_metal.h"

#include "platform/apple/avframepixelbuffer.h"
#include "platform/apple/standin.h"

#include <dispatch/dispatch.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <SDL.h>

#include <cstring>
#include <memory>
#include <vector>

namespace vtmetaltest {

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

// The renderer with its inner state open to the tests.
class TestableRenderer : public VTMetalRenderer
{
public:
    using VTMetalRenderer::VTMetalRenderer;
    using VTMetalRenderer::updateColorSpaceIfNeeded;
    using VTMetalRenderer::updateVideoVertices;

    std::vector<uint8_t> cscBytes() const
    {
        if (cscParamsBuffer == nullptr) {
            return {};
        }
        const auto* p = static_cast<const uint8_t*>(cscParamsBuffer->contents());
        return {p, p + cscParamsBuffer->length()};
    }
    const MTLBuffer* cscBuffer() const { return cscParamsBuffer; }
    const MTLBuffer* vertexBuffer() const { return videoVertexBuffer; }
    const MTLRenderPipelineState* videoPipeline() const { return videoPipelineState; }
    CAMetalLayer* layer() const { return metalLayer; }
    bool frameWaiting()
    {
        SDL_LockMutex(frameMutex);
        const bool waiting = nextFrame != nullptr;
        SDL_UnlockMutex(frameMutex);
        return waiting;
    }
};

inline uint16_t half(double value)
{
    const _Float16 h = static_cast<_Float16>(float(value));
    uint16_t bits;
    std::memcpy(&bits, &h, sizeof(bits));
    return bits;
}

// CscParams bytes with Metal's layout: columns R, G, B of rows Y, Cb, Cr.
inline std::vector<uint8_t> cscBytes(const double columns[3][3], const double offsets[3], double chromaX,
                                     double chromaY, double bitness)
{
    uint16_t words[20] = {};
    for (int column = 0; column < 3; column++) {
        for (int row = 0; row < 3; row++) {
            words[column * 4 + row] = half(columns[column][row]);
        }
    }
    for (int i = 0; i < 3; i++) {
        words[12 + i] = half(offsets[i]);
    }
    words[16] = half(chromaX);
    words[17] = half(chromaY);
    words[18] = half(bitness);
    std::vector<uint8_t> bytes(40);
    std::memcpy(bytes.data(), words, sizeof(words));
    return bytes;
}

// A frame of one colour in any planar or semi-planar YUV format: every
// sample of a component holds its value, moved into place as the format
// keeps it (10-bit values at the bottom of their words, or at the top for
// P010-style formats).
inline Frame flatYuvFrame(AVPixelFormat format, int width, int height, int y, int cb, int cr, AVColorRange range,
                          AVColorSpace space, AVColorTransferCharacteristic trc = AVCOL_TRC_UNSPECIFIED)
{
    Frame frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->color_range = range;
    frame->colorspace = space;
    frame->color_trc = trc;
    if (av_frame_get_buffer(frame.get(), 0) != 0) {
        return nullptr;
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    const int values[3] = {y, cb, cr};
    for (int c = 0; c < 3; c++) {
        const AVComponentDescriptor& comp = desc->comp[c];
        const int w = c == 0 ? width : AV_CEIL_RSHIFT(width, desc->log2_chroma_w);
        const int h = c == 0 ? height : AV_CEIL_RSHIFT(height, desc->log2_chroma_h);
        for (int row = 0; row < h; row++) {
            uint8_t* line = frame->data[comp.plane] + ptrdiff_t(row) * frame->linesize[comp.plane];
            for (int x = 0; x < w; x++) {
                uint8_t* p = line + x * comp.step + comp.offset;
                if (comp.depth == 8) {
                    *p = uint8_t(values[c]);
                }
                else {
                    const uint16_t word = uint16_t(values[c] << comp.shift);
                    std::memcpy(p, &word, 2);
                }
            }
        }
    }
    return frame;
}

// The frame as the VideoToolbox decode path hands it over: format
// AV_PIX_FMT_VIDEOTOOLBOX, the pixel buffer in data[3] and owned by buf[0],
// no frames context, the colour properties copied.
inline Frame videoToolboxFrame(const AVFrame* software)
{
    CVPixelBufferRef buffer = nullptr;
    if (qvapple::createPixelBufferFromFrame(software, &buffer) != kCVReturnSuccess) {
        return nullptr;
    }
    Frame frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_VIDEOTOOLBOX;
    frame->width = software->width;
    frame->height = software->height;
    frame->buf[0] = av_buffer_create(
        reinterpret_cast<uint8_t*>(buffer), 1,
        [](void*, uint8_t* data) { CVPixelBufferRelease(reinterpret_cast<CVPixelBufferRef>(data)); }, nullptr, 0);
    frame->data[3] = reinterpret_cast<uint8_t*>(buffer);
    av_frame_copy_props(frame.get(), software);
    return frame;
}

inline DECODER_PARAMETERS decoderParameters(SDL_Window* window, int videoFormat, int width, int height,
                                            bool testOnly = false)
{
    DECODER_PARAMETERS params{};
    params.window = window;
    params.videoFormat = videoFormat;
    params.width = width;
    params.height = height;
    params.frameRate = 60;
    params.testOnly = testOnly;
    return params;
}

}  // namespace vtmetaltest
