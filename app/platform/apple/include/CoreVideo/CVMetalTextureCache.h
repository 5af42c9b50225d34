// CoreVideo's Metal texture cache on the stand-in: a plane of a pixel buffer
// wrapped as a Metal texture without copying. The texture reads the buffer's
// own memory and keeps the buffer alive while it lives. A pixel format that
// does not fit the plane (R8 on a 10-bit plane, RG on a luma plane), a plane
// the buffer lacks or a size other than the plane's is refused.
#pragma once

#include <CoreVideo/CoreVideo.h>
#include <Metal/Metal.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QvCVMetalTextureCache* CVMetalTextureCacheRef;
// A CoreVideo buffer: CFRelease and CVBufferRelease free it.
typedef CVImageBufferRef CVMetalTextureRef;

extern const CFStringRef kCVMetalTextureUsage;

// A new cache (count 1) on the device. A null device or output gives
// kCVReturnInvalidArgument. The attributes are not used.
CVReturn CVMetalTextureCacheCreate(CFAllocatorRef allocator, CFDictionaryRef cacheAttributes, MTLDevice* metalDevice,
                                   CFDictionaryRef textureAttributes, CVMetalTextureCacheRef* cacheOut);
// A new texture (count 1) over plane `planeIndex` of the image (plane 0 of
// a non-planar one). Mismatches give kCVReturnInvalidPixelFormat or
// kCVReturnInvalidSize with a null texture.
CVReturn CVMetalTextureCacheCreateTextureFromImage(CFAllocatorRef allocator, CVMetalTextureCacheRef textureCache,
                                                   CVImageBufferRef sourceImage, CFDictionaryRef textureAttributes,
                                                   MTLPixelFormat pixelFormat, size_t width, size_t height,
                                                   size_t planeIndex, CVMetalTextureRef* textureOut);
// The Metal texture, not retained for the caller.
MTLTexture* CVMetalTextureGetTexture(CVMetalTextureRef image);
void CVMetalTextureCacheFlush(CVMetalTextureCacheRef textureCache, CVOptionFlags options);

#ifdef __cplusplus
}
#endif
