// VideoToolbox frames over the stand-in's pixel buffers: made from software
// pictures, read back through the buffer's planes.
#include "qvapple/vtframe.h"

#include "avframepixelbuffer.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
}

#include <cstddef>

namespace {

// FFmpeg keeps the CVPixelBufferRef of a VideoToolbox frame in data[3], as a handle and not as
// pixel data.
CVPixelBufferRef pixelBufferOf(const AVFrame* frame)
{
    return reinterpret_cast<CVPixelBufferRef>(frame->data[3]);
}

// buf[0] of a VideoToolbox frame: its one retain of the buffer.
void releasePixelBuffer(void*, uint8_t* data)
{
    CVPixelBufferRelease(reinterpret_cast<CVPixelBufferRef>(data));
}

// buf[0] of a mapped frame: the lock and retain taken for its planes.
void unmapPixelBuffer(void*, uint8_t* data)
{
    auto buffer = reinterpret_cast<CVPixelBufferRef>(data);
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    CVPixelBufferRelease(buffer);
}

int errorForStatus(CVReturn status)
{
    switch (status) {
    case kCVReturnInvalidPixelFormat:
        return AVERROR(ENOSYS);
    case kCVReturnAllocationFailed:
        return AVERROR(ENOMEM);
    default:
        return AVERROR(EINVAL);
    }
}

}  // namespace

namespace qvapple {

// Copies the picture into a new pixel buffer and makes dst a frame that owns it. dst must come in
// blank, since its buf[0] is overwritten without being released.
int createVideoToolboxFrame(AVFrame* dst, const AVFrame* src)
{
    if (dst == nullptr || src == nullptr) {
        return AVERROR(EINVAL);
    }
    CVPixelBufferRef buffer = nullptr;
    CVReturn status = createPixelBufferFromFrame(src, &buffer);
    if (status != kCVReturnSuccess) {
        return errorForStatus(status);
    }
    // The buffer's data is the pixel buffer reference itself, and the size is just that of a
    // pointer. From here the single reference belongs to owner, so later failures unref owner and
    // do not release the pixel buffer directly.
    AVBufferRef* owner = av_buffer_create(reinterpret_cast<uint8_t*>(buffer), sizeof(buffer), releasePixelBuffer,
                                          nullptr, AV_BUFFER_FLAG_READONLY);
    if (owner == nullptr) {
        CVPixelBufferRelease(buffer);
        return AVERROR(ENOMEM);
    }
    int err = av_frame_copy_props(dst, src);
    if (err < 0) {
        // owner is not in dst yet, so unreferencing dst alone would leak it; dst is unreferenced
        // too, to drop the properties copied so far.
        av_buffer_unref(&owner);
        av_frame_unref(dst);
        return err;
    }
    dst->format = AV_PIX_FMT_VIDEOTOOLBOX;
    dst->width = src->width;
    dst->height = src->height;
    dst->buf[0] = owner;
    dst->data[3] = reinterpret_cast<uint8_t*>(buffer);
    return 0;
}

// Also serves as the validity test for mapVideoToolboxFrame: a null frame, another format or a
// missing pixel buffer all give AV_PIX_FMT_NONE.
AVPixelFormat videoToolboxFrameSoftwareFormat(const AVFrame* frame)
{
    if (frame == nullptr || frame->format != AV_PIX_FMT_VIDEOTOOLBOX || frame->data[3] == nullptr) {
        return AV_PIX_FMT_NONE;
    }
    return softwareFormatForPixelFormatType(CVPixelBufferGetPixelFormatType(pixelBufferOf(frame)));
}

// Points dst at the planes of src's pixel buffer without copying pixels. The planes stay locked
// and retained until the last reference to dst's buf[0] goes, so dst may outlive src. Like above,
// dst must be blank.
int mapVideoToolboxFrame(AVFrame* dst, const AVFrame* src)
{
    if (dst == nullptr) {
        return AVERROR(EINVAL);
    }
    AVPixelFormat format = videoToolboxFrameSoftwareFormat(src);
    if (format == AV_PIX_FMT_NONE) {
        return AVERROR(EINVAL);
    }
    CVPixelBufferRef buffer = pixelBufferOf(src);
    // A cropped frame is smaller than its buffer, never larger.
    if (src->width <= 0 || src->height <= 0 || size_t(src->width) > CVPixelBufferGetWidth(buffer) ||
        size_t(src->height) > CVPixelBufferGetHeight(buffer)) {
        return AVERROR(EINVAL);
    }

    CVPixelBufferRetain(buffer);
    // The plane addresses read below are valid only while the base address is locked.
    CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    AVBufferRef* hold = av_buffer_create(reinterpret_cast<uint8_t*>(buffer), sizeof(buffer), unmapPixelBuffer,
                                         nullptr, AV_BUFFER_FLAG_READONLY);
    if (hold == nullptr) {
        // Without hold nothing would run the callback later, so it is called by hand to undo both
        // the lock and the retain.
        unmapPixelBuffer(nullptr, reinterpret_cast<uint8_t*>(buffer));
        return AVERROR(ENOMEM);
    }
    int err = av_frame_copy_props(dst, src);
    if (err < 0) {
        av_buffer_unref(&hold);
        av_frame_unref(dst);
        return err;
    }

    dst->format = format;
    // The size comes from the frame and the strides from the buffer. A 1920x1080 frame in a
    // 1920x1088 buffer thus maps as 1080 rows, leaving out the last 8.
    dst->width = src->width;
    dst->height = src->height;
    // The per-plane calls apply to planar buffers; a packed one has just its base address and a
    // single stride.
    if (CVPixelBufferIsPlanar(buffer)) {
        for (size_t plane = 0; plane < CVPixelBufferGetPlaneCount(buffer); plane++) {
            dst->data[plane] = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, plane));
            dst->linesize[plane] = int(CVPixelBufferGetBytesPerRowOfPlane(buffer, plane));
        }
    } else {
        dst->data[0] = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
        dst->linesize[0] = int(CVPixelBufferGetBytesPerRow(buffer));
    }
    dst->buf[0] = hold;
    return 0;
}

// Makes an independent copy: src is mapped into a temporary frame, and the pixels are copied into
// memory allocated for dst, which must have no buffers yet.
int transferVideoToolboxFrame(AVFrame* dst, const AVFrame* src)
{
    if (dst == nullptr) {
        return AVERROR(EINVAL);
    }
    AVFrame* mapped = av_frame_alloc();
    if (mapped == nullptr) {
        return AVERROR(ENOMEM);
    }
    int err = mapVideoToolboxFrame(mapped, src);
    if (err >= 0) {
        // av_frame_get_buffer works out the planes from format, width and height, so these must be
        // set before it.
        dst->format = mapped->format;
        dst->width = mapped->width;
        dst->height = mapped->height;
        err = av_frame_get_buffer(dst, 0);
    }
    if (err >= 0) {
        err = av_frame_copy(dst, mapped);
    }
    if (err >= 0) {
        err = av_frame_copy_props(dst, src);
    }
    // Freeing the temporary frame also unlocks and releases the pixel buffer, on success and on
    // failure alike.
    av_frame_free(&mapped);
    if (err < 0) {
        // Leaves no half-filled picture behind on an error.
        av_frame_unref(dst);
    }
    return err;
}

}  // namespace qvapple
