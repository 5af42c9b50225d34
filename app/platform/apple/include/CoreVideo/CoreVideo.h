// The CoreVideo calls the VideoToolbox renderers make, on a stand-in: pixel
// buffers in CPU memory with their attachments.
//
// A pixel buffer is a CoreFoundation object (CFRetain, CFRelease work on it)
// holding its planes in one allocation, each row padded to a multiple of 64
// bytes. Bi-planar types have a luma plane and a plane of interleaved Cb, Cr
// pairs; 10-bit types keep each sample in a 16-bit little-endian word with
// the value in the top 10 bits (as FFmpeg's P010 and P410 do). The memory is
// zeroed at creation. Attachments map a key to a retained value: the value
// lives at least as long as it is attached.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t CVReturn;
enum {
    kCVReturnSuccess = 0,
    kCVReturnError = -6660,
    kCVReturnInvalidArgument = -6661,
    kCVReturnAllocationFailed = -6662,
    kCVReturnUnsupported = -6663,
    kCVReturnInvalidPixelFormat = -6680,
    kCVReturnInvalidSize = -6681,
};

typedef uint64_t CVOptionFlags;

typedef struct QvCVBuffer* CVBufferRef;
typedef CVBufferRef CVImageBufferRef;
typedef CVImageBufferRef CVPixelBufferRef;

// Attachments

typedef uint32_t CVAttachmentMode;
enum {
    kCVAttachmentMode_ShouldNotPropagate = 0,
    kCVAttachmentMode_ShouldPropagate = 1,
};

extern const CFStringRef kCVImageBufferPixelAspectRatioKey;
extern const CFStringRef kCVImageBufferCGColorSpaceKey;
extern const CFStringRef kCVImageBufferMasteringDisplayColorVolumeKey;
extern const CFStringRef kCVImageBufferContentLightLevelInfoKey;

// Null-safe retain and release of any buffer.
CVBufferRef CVBufferRetain(CVBufferRef buffer);
void CVBufferRelease(CVBufferRef buffer);

// Attaches `value` (retained) under `key`, replacing and releasing what was
// there. A null buffer, key or value changes nothing.
void CVBufferSetAttachment(CVBufferRef buffer, CFStringRef key, CFTypeRef value,
                           CVAttachmentMode attachmentMode);
// The value under `key` or null, not retained for the caller: it stays valid
// only while it is attached. `attachmentMode` (may be null) receives its mode.
CFTypeRef CVBufferGetAttachment(CVBufferRef buffer, CFStringRef key, CVAttachmentMode* attachmentMode);
// As CVBufferGetAttachment, with the value retained for the caller.
CFTypeRef CVBufferCopyAttachment(CVBufferRef buffer, CFStringRef key, CVAttachmentMode* attachmentMode);
// Detaches and releases the value under `key`, if any.
void CVBufferRemoveAttachment(CVBufferRef buffer, CFStringRef key);

// Pixel buffers

// Pixel format types are four characters read as a big-endian number
// ('420v'); spelled out, as multi-character literals draw warnings.
#define QV_CV_FOURCC(a, b, c, d) \
    (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

enum {
    kCVPixelFormatType_32BGRA = QV_CV_FOURCC('B', 'G', 'R', 'A'),
    kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = QV_CV_FOURCC('4', '2', '0', 'v'),
    kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = QV_CV_FOURCC('4', '2', '0', 'f'),
    kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange = QV_CV_FOURCC('4', '4', '4', 'v'),
    kCVPixelFormatType_444YpCbCr8BiPlanarFullRange = QV_CV_FOURCC('4', '4', '4', 'f'),
    kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange = QV_CV_FOURCC('x', '4', '2', '0'),
    kCVPixelFormatType_420YpCbCr10BiPlanarFullRange = QV_CV_FOURCC('x', 'f', '2', '0'),
    kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange = QV_CV_FOURCC('x', '4', '4', '4'),
    kCVPixelFormatType_444YpCbCr10BiPlanarFullRange = QV_CV_FOURCC('x', 'f', '4', '4'),
};

typedef CVOptionFlags CVPixelBufferLockFlags;
enum {
    kCVPixelBufferLock_ReadOnly = 0x00000001,
};

CFTypeID CVPixelBufferGetTypeID(void);

// A new buffer (retain count 1) of one of the types above. An unknown type
// gives kCVReturnInvalidPixelFormat; a width or height of 0 or above 65536
// (a negative size passed as size_t) gives kCVReturnInvalidSize; a null
// `pixelBufferOut` gives kCVReturnInvalidArgument. `allocator` and
// `pixelBufferAttributes` are not used and may be null.
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, size_t width, size_t height, OSType pixelFormatType,
                             CFDictionaryRef pixelBufferAttributes, CVPixelBufferRef* pixelBufferOut);

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef pixelBuffer);
void CVPixelBufferRelease(CVPixelBufferRef pixelBuffer);

// Locks are counted, each needing one unlock (the flags are not checked);
// unlocking a buffer that is not locked gives kCVReturnError. The memory stays readable
// and writable whether locked or not.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags lockFlags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags unlockFlags);

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer);
Boolean CVPixelBufferIsPlanar(CVPixelBufferRef pixelBuffer);

// Planar buffers have 2 planes; a non-planar one (BGRA) has none and is
// reached through the calls without "OfPlane". Plane calls on a plane the
// buffer does not have answer 0 or null.
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
// For a non-planar buffer its pixels; for a planar one the first plane.
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer);
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer);

#ifdef __cplusplus
}
#endif
