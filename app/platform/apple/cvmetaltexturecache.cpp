// CoreVideo's Metal texture cache: planes of pixel buffers as textures over
// the buffers' own memory.
#include <CoreVideo/CVMetalTextureCache.h>

#include "cvbuffer.h"

#include <memory>

namespace {

// Beyond the ids of cfobject.h, so no other type takes them.
constexpr CFTypeID kTypeIdMetalTextureCache = 0x102;
constexpr CFTypeID kTypeIdMetalTexture = 0x103;

constinit QvCFString s_metalTextureUsage("MetalTextureUsage");

// The one Metal format each plane of each buffer type is read as.
MTLPixelFormat planeFormat(OSType type, size_t plane)
{
    // Returns MTLPixelFormatInvalid for an unlisted type or a plane the type does not have. The
    // 8-bit 4:2:0 types, for example, give R8 for plane 0, RG8 for plane 1 and invalid for plane
    // 2. The 10-bit types store each sample in two bytes, hence the 16-bit formats.
    switch (type) {
    case kCVPixelFormatType_32BGRA:
        return plane == 0 ? MTLPixelFormatBGRA8Unorm : MTLPixelFormatInvalid;
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
    case kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange:
    case kCVPixelFormatType_444YpCbCr8BiPlanarFullRange:
        return plane == 0 ? MTLPixelFormatR8Unorm : plane == 1 ? MTLPixelFormatRG8Unorm : MTLPixelFormatInvalid;
    case kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange:
    case kCVPixelFormatType_420YpCbCr10BiPlanarFullRange:
    case kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange:
    case kCVPixelFormatType_444YpCbCr10BiPlanarFullRange:
        return plane == 0 ? MTLPixelFormatR16Unorm : plane == 1 ? MTLPixelFormatRG16Unorm : MTLPixelFormatInvalid;
    default:
        return MTLPixelFormatInvalid;
    }
}

}  // namespace

// Holds a reference to the device and nothing else: textures made through the cache are not
// remembered in it.
struct QvCVMetalTextureCache final : qvapple::CFObject {
    explicit QvCVMetalTextureCache(MTLDevice* device) : CFObject(kTypeIdMetalTextureCache), device(QvRetain(device)) {}
    ~QvCVMetalTextureCache() override { device->release(); }
    MTLDevice* device;
};

// Takes over the reference the creator has to `texture`, without a retain, and releases it at the
// end. Deriving from QvCVBuffer lets a texture carry attachments and go through the CVBuffer
// functions.
struct QvCVMetalTexture final : QvCVBuffer {
    explicit QvCVMetalTexture(MTLTexture* texture) : QvCVBuffer(kTypeIdMetalTexture), texture(texture) {}
    ~QvCVMetalTexture() override { texture->release(); }
    MTLTexture* texture;
};

extern "C" {

const CFStringRef kCVMetalTextureUsage = &s_metalTextureUsage;

CVReturn CVMetalTextureCacheCreate(CFAllocatorRef, CFDictionaryRef, MTLDevice* metalDevice, CFDictionaryRef,
                                   CVMetalTextureCacheRef* cacheOut)
{
    if (cacheOut == nullptr) {
        return kCVReturnInvalidArgument;
    }
    *cacheOut = nullptr;
    if (metalDevice == nullptr) {
        return kCVReturnInvalidArgument;
    }
    *cacheOut = new QvCVMetalTextureCache(metalDevice);
    return kCVReturnSuccess;
}

// Wraps one plane without copying pixels, so writes to the buffer show in the texture. Each call
// makes a new texture, even for a plane wrapped before; the cache argument is checked for its type
// but otherwise unused.
CVReturn CVMetalTextureCacheCreateTextureFromImage(CFAllocatorRef, CVMetalTextureCacheRef textureCache,
                                                   CVImageBufferRef sourceImage, CFDictionaryRef,
                                                   MTLPixelFormat pixelFormat, size_t width, size_t height,
                                                   size_t planeIndex, CVMetalTextureRef* textureOut)
{
    if (textureOut == nullptr) {
        return kCVReturnInvalidArgument;
    }
    *textureOut = nullptr;
    // The type checks come first because the pixel buffer getters below answer 0 or null for other
    // objects, and the failure would then surface as a misleading format or size error.
    if (qvapple::cast<QvCVMetalTextureCache>(textureCache, kTypeIdMetalTextureCache) == nullptr ||
        sourceImage == nullptr || CFGetTypeID(sourceImage) != CVPixelBufferGetTypeID()) {
        return kCVReturnInvalidArgument;
    }
    const OSType type = CVPixelBufferGetPixelFormatType(sourceImage);
    // The caller cannot reinterpret a plane: RG8 passes for plane 1 of an 8-bit 4:2:0 buffer, R8
    // does not.
    if (planeFormat(type, planeIndex) != pixelFormat) {
        return kCVReturnInvalidPixelFormat;
    }
    // A non-planar buffer has a plane count of 0, so its per-plane getters return 0 and null even
    // for index 0. The whole-buffer getters have to be used for it.
    const bool planar = CVPixelBufferIsPlanar(sourceImage);
    const size_t planeWidth = planar ? CVPixelBufferGetWidthOfPlane(sourceImage, planeIndex)
                                     : CVPixelBufferGetWidth(sourceImage);
    const size_t planeHeight = planar ? CVPixelBufferGetHeightOfPlane(sourceImage, planeIndex)
                                      : CVPixelBufferGetHeight(sourceImage);
    // The size must be that of the plane, not of the image: for a 1920x1080 4:2:0 buffer, plane 1
    // is 960x540. No partial views are made.
    if (width != planeWidth || height != planeHeight) {
        return kCVReturnInvalidSize;
    }
    auto* memory = static_cast<uint8_t*>(planar ? CVPixelBufferGetBaseAddressOfPlane(sourceImage, planeIndex)
                                                : CVPixelBufferGetBaseAddress(sourceImage));
    // Rows are padded for alignment, so the texture must step by this value rather than by width
    // times pixel size.
    const size_t bytesPerRow = planar ? CVPixelBufferGetBytesPerRowOfPlane(sourceImage, planeIndex)
                                      : CVPixelBufferGetBytesPerRow(sourceImage);
    // The texture keeps the buffer (and so its memory) while it lives, also
    // in command buffers after the CoreVideo texture is gone.
    CVPixelBufferRef buffer = CVPixelBufferRetain(sourceImage);
    // Pairs with the retain just above: when the last copy of this pointer goes, the deleter gives
    // that reference back, whichever of texture or caller lets go last.
    std::shared_ptr<void> keepAlive(buffer, [](void* p) { CVPixelBufferRelease(static_cast<CVPixelBufferRef>(p)); });
    auto* texture = new MTLTexture(pixelFormat, width, height, memory, bytesPerRow, std::move(keepAlive));
    *textureOut = new QvCVMetalTexture(texture);
    return kCVReturnSuccess;
}

MTLTexture* CVMetalTextureGetTexture(CVMetalTextureRef image)
{
    QvCVMetalTexture* texture = qvapple::cast<QvCVMetalTexture>(image, kTypeIdMetalTexture);
    // The result is borrowed from the CoreVideo texture; a caller that needs it for longer has to
    // retain it.
    return texture != nullptr ? texture->texture : nullptr;
}

// Nothing to do, as the cache holds no textures.
void CVMetalTextureCacheFlush(CVMetalTextureCacheRef, CVOptionFlags) {}

}  // extern "C"
