// Pixel buffers in CPU memory: the formats the renderers map, their plane
// geometry, and the planes in one zeroed allocation.
#include "cvbuffer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Rows start on this boundary, as texture uploads and copies want.
constexpr size_t kRowAlignment = 64;
// The largest width or height a buffer is made with; a negative size passed
// as size_t lands far above it.
constexpr size_t kMaxDimension = 65536;
// Sizes the plane arrays of the format table and of each buffer, so a format with a third plane
// needs this raised first.
constexpr size_t kMaxPlanes = 2;

struct PlaneLayout {
    // For a plane of interleaved chroma this covers the Cb and Cr pair: 2 bytes at 8 bits, 4 bytes
    // at 10 bits, where each sample takes two bytes.
    size_t bytesPerPixel;
    // Chroma subsampling: the plane's size is the buffer's divided by
    // 2^shift, a partial pixel counting as a whole one.
    unsigned widthShift;
    unsigned heightShift;
};

struct PixelFormat {
    OSType type;
    // 0 for a non-planar format, whose one layout is in planes[0].
    size_t planeCount;
    PlaneLayout planes[kMaxPlanes];
};

// Reading an entry: {2, 1, 1} is a plane of 2 bytes per pixel, halved in both directions. Video
// and full range types share one layout and differ just in the type code. A format added here also
// needs a case in the texture cache's planeFormat() before its planes can become textures.
constexpr PixelFormat kFormats[] = {
    {kCVPixelFormatType_32BGRA, 0, {{4, 0, 0}}},
    {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 2, {{1, 0, 0}, {2, 1, 1}}},
    {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 2, {{1, 0, 0}, {2, 1, 1}}},
    {kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange, 2, {{1, 0, 0}, {2, 0, 0}}},
    {kCVPixelFormatType_444YpCbCr8BiPlanarFullRange, 2, {{1, 0, 0}, {2, 0, 0}}},
    {kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 2, {{2, 0, 0}, {4, 1, 1}}},
    {kCVPixelFormatType_420YpCbCr10BiPlanarFullRange, 2, {{2, 0, 0}, {4, 1, 1}}},
    {kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange, 2, {{2, 0, 0}, {4, 0, 0}}},
    {kCVPixelFormatType_444YpCbCr10BiPlanarFullRange, 2, {{2, 0, 0}, {4, 0, 0}}},
};

// The pointer leads into the static table, so buffers can keep it for their whole life without
// owning it.
const PixelFormat* findFormat(OSType type)
{
    for (const PixelFormat& format : kFormats) {
        if (format.type == type) {
            return &format;
        }
    }
    return nullptr;
}

size_t roundUp(size_t value, size_t multiple)
{
    // Integer division drops the remainder: with a multiple of 64, 65 becomes 128 and 64 stays 64.
    return (value + multiple - 1) / multiple * multiple;
}

// The memory comes from std::aligned_alloc, which must be paired with std::free; the default
// deleter of unique_ptr would call delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

// `planes` point into `memory`, which frees them all at once. Format, sizes and planes are filled
// in by CVPixelBufferCreate before the buffer is handed out and do not change afterwards, so the
// getters read them without a lock.
struct QvCVPixelBuffer final : QvCVBuffer {
    QvCVPixelBuffer() : QvCVBuffer(qvapple::kTypeIdPixelBuffer) {}

    struct Plane {
        UInt8* base = nullptr;
        size_t width = 0;
        size_t height = 0;
        size_t bytesPerRow = 0;
    };

    const PixelFormat* format = nullptr;
    size_t width = 0;
    size_t height = 0;
    // Planes of a planar buffer; a non-planar one keeps its pixels in [0].
    Plane planes[kMaxPlanes];
    std::unique_ptr<UInt8, FreeDeleter> memory;
    // A balance of lock and unlock calls. It gates nothing: the address getters answer the same
    // whether it is zero or not.
    std::atomic<int> lockCount{0};

    const Plane* plane(size_t index) const
    {
        // Null for each index of a non-planar buffer, 0 included, because its planeCount is 0.
        // Code that wants those pixels reads planes[0] directly.
        return index < format->planeCount ? &planes[index] : nullptr;
    }
};

namespace {

QvCVPixelBuffer* asPixelBuffer(CVPixelBufferRef buffer)
{
    return qvapple::cast<QvCVPixelBuffer>(buffer, qvapple::kTypeIdPixelBuffer);
}

}  // namespace

extern "C" {

CFTypeID CVPixelBufferGetTypeID(void)
{
    return qvapple::kTypeIdPixelBuffer;
}

CVReturn CVPixelBufferCreate(CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType,
                             CFDictionaryRef, CVPixelBufferRef* pixelBufferOut)
{
    if (pixelBufferOut == nullptr) {
        return kCVReturnInvalidArgument;
    }
    *pixelBufferOut = nullptr;
    const PixelFormat* format = findFormat(pixelFormatType);
    if (format == nullptr) {
        return kCVReturnInvalidPixelFormat;
    }
    // The limit also keeps the size arithmetic below from overflowing a 64-bit size_t: the largest
    // BGRA buffer takes 65536 * 4 * 65536 bytes, which is 2^34.
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
        return kCVReturnInvalidSize;
    }

    auto* buffer = new (std::nothrow) QvCVPixelBuffer;
    if (buffer == nullptr) {
        return kCVReturnAllocationFailed;
    }
    buffer->format = format;
    buffer->width = width;
    buffer->height = height;

    // A non-planar format has a count of 0 but still one layout to allocate.
    size_t layoutCount = format->planeCount == 0 ? 1 : format->planeCount;
    size_t offsets[kMaxPlanes] = {};
    size_t total = 0;
    // The first pass works out sizes and offsets alone; base addresses have to wait until the
    // total is known and the memory exists.
    for (size_t i = 0; i < layoutCount; i++) {
        const PlaneLayout& layout = format->planes[i];
        QvCVPixelBuffer::Plane& plane = buffer->planes[i];
        // Adding 2^shift - 1 before the shift rounds up: a width of 1919 with shift 1 gives 1920
        // >> 1 = 960, so the last odd column keeps its chroma. With shift 0 the size is unchanged.
        plane.width = (width + (size_t(1) << layout.widthShift) - 1) >> layout.widthShift;
        plane.height = (height + (size_t(1) << layout.heightShift) - 1) >> layout.heightShift;
        // A BGRA row of 100 pixels is 400 bytes and becomes 448.
        plane.bytesPerRow = roundUp(plane.width * layout.bytesPerPixel, kRowAlignment);
        // Each plane's size is a multiple of the row alignment, so the offsets are too, and every
        // plane starts aligned like the block itself. For 1920x1080 8-bit 4:2:0, plane 1 begins at
        // 1920 * 1080 = 2073600 and the total is 3110400.
        offsets[i] = total;
        total += plane.bytesPerRow * plane.height;
    }

    // std::aligned_alloc wants a size that is a multiple of the alignment, which the row rounding
    // ensures.
    buffer->memory.reset(static_cast<UInt8*>(std::aligned_alloc(kRowAlignment, total)));
    if (buffer->memory == nullptr) {
        // Deleted directly, since no one else has seen the buffer yet.
        delete buffer;
        return kCVReturnAllocationFailed;
    }
    std::memset(buffer->memory.get(), 0, total);
    for (size_t i = 0; i < layoutCount; i++) {
        buffer->planes[i].base = buffer->memory.get() + offsets[i];
    }

    *pixelBufferOut = buffer;
    return kCVReturnSuccess;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef pixelBuffer)
{
    return CVBufferRetain(pixelBuffer);
}

void CVPixelBufferRelease(CVPixelBufferRef pixelBuffer)
{
    CVBufferRelease(pixelBuffer);
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags)
{
    QvCVPixelBuffer* buffer = asPixelBuffer(pixelBuffer);
    if (buffer == nullptr) {
        return kCVReturnInvalidArgument;
    }
    // The flags are ignored and nothing is waited for: the memory is plain CPU memory, mapped all
    // the time. Several threads can hold the lock at once, so it gives no exclusive access.
    buffer->lockCount.fetch_add(1, std::memory_order_acquire);
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags)
{
    QvCVPixelBuffer* buffer = asPixelBuffer(pixelBuffer);
    if (buffer == nullptr) {
        return kCVReturnInvalidArgument;
    }
    // A plain decrement could take the count below zero. The loop subtracts only from the value it
    // has checked; when another thread changes the count in between, the exchange fails, reloads
    // `count`, and the zero test runs again. An unlock without a matching lock gets
    // kCVReturnError.
    int count = buffer->lockCount.load(std::memory_order_relaxed);
    do {
        if (count == 0) {
            return kCVReturnError;
        }
    } while (!buffer->lockCount.compare_exchange_weak(count, count - 1, std::memory_order_release,
                                                      std::memory_order_relaxed));
    return kCVReturnSuccess;
}

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer)
{
    QvCVPixelBuffer* buffer = asPixelBuffer(pixelBuffer);
    return buffer != nullptr ? buffer->format->type : 0;
}

size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer)
{
    QvCVPixelBuffer* buffer = asPixelBuffer(pixelBuffer);
    return buffer != nullptr ? buffer->width : 0;
}

size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer)
{
    QvCVPixelBuffer* buffer = asPixelBuffer(pixelBuffer);
    return buffer != nullptr ? buffer->height : 0;
}

Boolean CVPixelBufferIsPlanar(CVPixelBufferRef pixelBuffer)
{
    QvCVPixelBuffer* buffer = asPixelBuffer(pixelBuffer);
    return buffer != nullptr && buffer->format->planeCount > 0;
}

size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef pixelBuffer)
{
    QvCVPixelBuffer* buffer = asPixelBuffer(pixelBuffer);
    // 0 for a BGRA buffer, although it has pixels; callers must not loop over this count to reach
    // them.
    return buffer != nullptr ? buffer->format->planeCount : 0;
}

size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex)
{
    QvCVPixelBuffer* buffer = asPixelBuffer(pixelBuffer);
    // 0 stands for an object of another type, an index out of range and a non-planar buffer alike.
    // The three plane getters that follow work the same way.
    const QvCVPixelBuffer::Plane* plane = buffer != nullptr ? buffer->plane(planeIndex) : nullptr;
    return plane != nullptr ? plane->width : 0;
}

size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex)
{
    QvCVPixelBuffer* buffer = asPixelBuffer(pixelBuffer);
    const QvCVPixelBuffer::Plane* plane = buffer != nullptr ? buffer->plane(planeIndex) : nullptr;
    return plane != nullptr ? plane->height : 0;
}

size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex)
{
    QvCVPixelBuffer* buffer = asPixelBuffer(pixelBuffer);
    const QvCVPixelBuffer::Plane* plane = buffer != nullptr ? buffer->plane(planeIndex) : nullptr;
    return plane != nullptr ? plane->bytesPerRow : 0;
}

void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex)
{
    QvCVPixelBuffer* buffer = asPixelBuffer(pixelBuffer);
    const QvCVPixelBuffer::Plane* plane = buffer != nullptr ? buffer->plane(planeIndex) : nullptr;
    return plane != nullptr ? plane->base : nullptr;
}

size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer)
{
    QvCVPixelBuffer* buffer = asPixelBuffer(pixelBuffer);
    // For a planar buffer this is the row length of plane 0, not of the buffer as a whole.
    return buffer != nullptr ? buffer->planes[0].bytesPerRow : 0;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer)
{
    QvCVPixelBuffer* buffer = asPixelBuffer(pixelBuffer);
    // For a planar buffer this is plane 0, which is also the start of the allocation holding the
    // other plane.
    return buffer != nullptr ? buffer->planes[0].base : nullptr;
}

}  // extern "C"
