// Copying software frames into pixel buffers. The layout of the source is
// read from FFmpeg's pixel format descriptor, so one path serves NV12-style
// (two planes) and YUV420P-style (three planes) frames of either depth.
#include "avframepixelbuffer.h"

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/pixdesc.h>
}

#include <cstddef>
#include <cstring>

namespace {

// Where one component's samples are in a frame.
struct ComponentSource {
    // Start of the plane, which two components may share.
    const uint8_t* data;
    // Bytes from one row to the next. FFmpeg allows a negative value for frames stored bottom up.
    int linesize;
    // Bytes from one sample to the next of the same component: 1 for planar 8-bit chroma, 2 for
    // NV12 chroma.
    int step;
    // Bytes before the first sample; in NV12 it is 0 for U and 1 for V.
    int offset;
    // Unused low bits below the value: 6 for P010, 0 for YUV420P10.
    int shift;
};

// The components of a YUV format this path reads, or null when the format
// is not one: three components, 8 or 10 bits in native little-endian words,
// 4:2:0 or 4:4:4, chroma on planes of its own (one or two).
const AVPixFmtDescriptor* yuvDescriptor(AVPixelFormat format)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (desc == nullptr || desc->nb_components != 3 ||
        (desc->flags & (AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL |
                        AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_BITSTREAM)) != 0) {
        return nullptr;
    }
    // The logarithms are 1 and 1 for 4:2:0 and 0 and 0 for 4:4:4. 4:2:2 has 1 and 0 and is refused
    // here.
    if (desc->log2_chroma_w != desc->log2_chroma_h || desc->log2_chroma_w > 1) {
        return nullptr;
    }
    int depth = desc->comp[0].depth;
    // Bytes per sample word; 0 marks a depth that is not handled, such as 12.
    int bytes = depth == 8 ? 1 : depth == 10 ? 2 : 0;
    if (bytes == 0) {
        return nullptr;
    }
    // The value has to fit its word as well: P010 has 10 bits shifted by 6, which just fills 16.
    for (int c = 0; c < 3; c++) {
        const AVComponentDescriptor& comp = desc->comp[c];
        // Each sample in a word of its own (not packed like v210).
        if (comp.depth != depth || comp.offset % bytes != 0 || comp.step % bytes != 0 ||
            comp.shift + comp.depth > bytes * 8) {
            return nullptr;
        }
    }
    // The two chroma components may share a plane or have one each; readSample copes with both
    // through step and offset.
    if (desc->comp[0].plane != 0 || desc->comp[1].plane == 0 || desc->comp[2].plane == 0) {
        return nullptr;
    }
    return desc;
}

// The YUVJ formats mean full range by their name alone, whatever the frame's range field says. For
// the others an unspecified range counts as video range.
bool isFullRange(AVPixelFormat format, AVColorRange range)
{
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ444P:
        return true;
    default:
        return range == AVCOL_RANGE_JPEG;
    }
}

// Finds the sample by row, step and offset, then shifts and masks it to a plain number. In P010
// the word 0xFFC0 gives 1023, and in YUV420P10 the word 0x03FF gives the same. Rows are computed
// as ptrdiff_t so that negative line sizes and large frames work.
unsigned readSample(const ComponentSource& src, int bytes, int depth, int x, int y)
{
    const uint8_t* p = src.data + ptrdiff_t(y) * src.linesize + ptrdiff_t(x) * src.step + src.offset;
    unsigned word = bytes == 1 ? *p : AV_RL16(p);
    return (word >> src.shift) & ((1u << depth) - 1);
}

// Writes a sample of `depth` bits into a 16-bit word with the value on top,
// or into a byte.
void writeSample(uint8_t* p, int bytes, int depth, unsigned value)
{
    // One-byte samples are 8 bits deep, so there is nothing to shift.
    if (bytes == 1) {
        *p = uint8_t(value);
    } else {
        // A 10-bit value moves up by 6: 1023 is stored as 0xFFC0.
        AV_WL16(p, value << (16 - depth));
    }
}

}  // namespace

namespace qvapple {

// Only subsampling, depth and range decide the type, so NV12 and YUV420P lead to the same one. 0
// means the format cannot be copied.
OSType pixelFormatTypeForFrameFormat(AVPixelFormat format, AVColorRange range)
{
    // Handled first, because yuvDescriptor turns away RGB formats. The range plays no part for it.
    if (format == AV_PIX_FMT_BGRA) {
        return kCVPixelFormatType_32BGRA;
    }
    const AVPixFmtDescriptor* desc = yuvDescriptor(format);
    if (desc == nullptr) {
        return 0;
    }
    bool full = isFullRange(format, range);
    bool subsampled = desc->log2_chroma_w == 1;
    if (desc->comp[0].depth == 8) {
        if (subsampled) {
            return full ? kCVPixelFormatType_420YpCbCr8BiPlanarFullRange
                        : kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
        }
        return full ? kCVPixelFormatType_444YpCbCr8BiPlanarFullRange : kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange;
    }
    if (subsampled) {
        return full ? kCVPixelFormatType_420YpCbCr10BiPlanarFullRange
                    : kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange;
    }
    return full ? kCVPixelFormatType_444YpCbCr10BiPlanarFullRange : kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange;
}

// On success the caller gets a new buffer and owns its reference; on failure the output is null.
// All checks on the frame come before the buffer is created, so no early return has one to
// release.
CVReturn createPixelBufferFromFrame(const AVFrame* frame, CVPixelBufferRef* pixelBufferOut)
{
    if (pixelBufferOut == nullptr) {
        return kCVReturnInvalidArgument;
    }
    *pixelBufferOut = nullptr;
    if (frame == nullptr) {
        return kCVReturnInvalidArgument;
    }
    auto format = AVPixelFormat(frame->format);
    OSType type = pixelFormatTypeForFrameFormat(format, frame->color_range);
    if (type == 0) {
        return kCVReturnInvalidPixelFormat;
    }
    // Not null here: a nonzero type means the format is one FFmpeg describes.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    // Looks only at planes the format uses. The four BGRA components all sit on plane 0, while
    // YUV420P needs three planes.
    for (int c = 0; c < desc->nb_components; c++) {
        if (frame->data[desc->comp[c].plane] == nullptr) {
            return kCVReturnInvalidArgument;
        }
    }
    if (frame->width <= 0 || frame->height <= 0) {
        return kCVReturnInvalidSize;
    }

    CVPixelBufferRef buffer = nullptr;
    CVReturn status = CVPixelBufferCreate(kCFAllocatorDefault, size_t(frame->width), size_t(frame->height), type,
                                          nullptr, &buffer);
    if (status != kCVReturnSuccess) {
        return status;
    }
    // The base addresses may be used by the CPU only between this call and the unlock at the end.
    CVPixelBufferLockBaseAddress(buffer, 0);

    if (type == kCVPixelFormatType_32BGRA) {
        auto* dst = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
        size_t pitch = CVPixelBufferGetBytesPerRow(buffer);
        // Row by row, since either side may pad its rows to more than width times 4 bytes.
        for (int y = 0; y < frame->height; y++) {
            std::memcpy(dst + size_t(y) * pitch, frame->data[0] + ptrdiff_t(y) * frame->linesize[0],
                        size_t(frame->width) * 4);
        }
    } else {
        int depth = desc->comp[0].depth;
        // The same word size applies to source and destination, as yuvDescriptor lets only 8 and
        // 10 bits through.
        int bytes = depth == 8 ? 1 : 2;
        ComponentSource src[3];
        for (int c = 0; c < 3; c++) {
            const AVComponentDescriptor& comp = desc->comp[c];
            src[c] = {frame->data[comp.plane], frame->linesize[comp.plane], comp.step, comp.offset, comp.shift};
        }

        auto* luma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
        size_t lumaPitch = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
        for (int y = 0; y < frame->height; y++) {
            uint8_t* row = luma + size_t(y) * lumaPitch;
            for (int x = 0; x < frame->width; x++) {
                writeSample(row + x * bytes, bytes, depth, readSample(src[0], bytes, depth, x, y));
            }
        }

        auto* chroma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
        size_t chromaPitch = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
        // The size comes from the destination plane, so one loop serves both layouts: a 1920x1080
        // frame has 960x540 chroma samples in 4:2:0 and 1920x1080 in 4:4:4.
        int chromaWidth = int(CVPixelBufferGetWidthOfPlane(buffer, 1));
        int chromaHeight = int(CVPixelBufferGetHeightOfPlane(buffer, 1));
        for (int y = 0; y < chromaHeight; y++) {
            uint8_t* row = chroma + size_t(y) * chromaPitch;
            for (int x = 0; x < chromaWidth; x++) {
                // U and V alternate in the destination. For x = 3 they go to bytes 6 and 7 with 8
                // bits, and to the words at bytes 12 and 14 with 10 bits. The order follows the
                // component numbers, so a source that stores V first still comes out as U, V.
                writeSample(row + 2 * x * bytes, bytes, depth, readSample(src[1], bytes, depth, x, y));
                writeSample(row + (2 * x + 1) * bytes, bytes, depth, readSample(src[2], bytes, depth, x, y));
            }
        }
    }

    CVPixelBufferUnlockBaseAddress(buffer, 0);
    *pixelBufferOut = buffer;
    return kCVReturnSuccess;
}

// Names the FFmpeg format with the same memory layout as the pixel buffer. It does not restore the
// source format: a YUV420P frame copied above comes back as NV12. The range is not part of the
// result and has to be carried separately.
AVPixelFormat softwareFormatForPixelFormatType(OSType type)
{
    switch (type) {
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
        return AV_PIX_FMT_NV12;
    case kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange:
    case kCVPixelFormatType_444YpCbCr8BiPlanarFullRange:
        return AV_PIX_FMT_NV24;
    case kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange:
    case kCVPixelFormatType_420YpCbCr10BiPlanarFullRange:
        return AV_PIX_FMT_P010LE;
    case kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange:
    case kCVPixelFormatType_444YpCbCr10BiPlanarFullRange:
        return AV_PIX_FMT_P410LE;
    case kCVPixelFormatType_32BGRA:
        return AV_PIX_FMT_BGRA;
    default:
        return AV_PIX_FMT_NONE;
    }
}

}  // namespace qvapple
