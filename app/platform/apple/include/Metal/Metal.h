// The part of Metal the VideoToolbox renderers use, on a stand-in that draws
// on the CPU.
//
// Objective-C classes become small counted C++ classes: every object is a
// heap object with an atomic count (one reference at creation: "new..." and
// "Copy" calls hand the caller that reference), released with release(), so
// a use after the last release is a use after free AddressSanitizer sees.
// Descriptors are plain values.
//
// Devices: MTLCopyAllDevices and MTLCreateSystemDefaultDevice find none
// unless a test enables some (qvapple::setMetalDevices in standin.h).
// Buffers and textures live in CPU memory. A command buffer runs its encoded
// draws on the CPU when it is committed (triangle strips of a vertex function
// reading positions in normalised device coordinates and texture coordinates,
// fragment functions sampling with a linear clamp-to-edge sampler, blending
// as the pipeline says), then presents its drawables and calls its completion
// handlers on another thread. A library "compiled" from source holds the
// functions the source defines, run as CPU code.
#pragma once

#include <Foundation/Foundation.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

typedef long MTLGPUFamily;
enum : MTLGPUFamily {
    MTLGPUFamilyApple1 = 1001,
    MTLGPUFamilyMac1 = 2001,
    MTLGPUFamilyMac2 = 2002,
};

// Apple's numbers, so logs read the same.
typedef unsigned long MTLPixelFormat;
enum : MTLPixelFormat {
    MTLPixelFormatInvalid = 0,
    MTLPixelFormatR8Unorm = 10,
    MTLPixelFormatR16Unorm = 20,
    MTLPixelFormatRG8Unorm = 30,
    MTLPixelFormatRG16Unorm = 60,
    MTLPixelFormatBGRA8Unorm = 80,
    MTLPixelFormatBGR10A2Unorm = 94,
};

typedef unsigned long MTLResourceOptions;
enum : MTLResourceOptions {
    MTLResourceCPUCacheModeDefaultCache = 0,
    MTLResourceCPUCacheModeWriteCombined = 1,
    MTLResourceStorageModeShared = 0,
    MTLResourceStorageModeManaged = 1 << 4,
    MTLResourceStorageModePrivate = 2 << 4,
};

typedef unsigned long MTLStorageMode;
enum : MTLStorageMode {
    MTLStorageModeShared = 0,
    MTLStorageModeManaged = 1,
    MTLStorageModePrivate = 2,
};

typedef unsigned long MTLCPUCacheMode;
enum : MTLCPUCacheMode {
    MTLCPUCacheModeDefaultCache = 0,
    MTLCPUCacheModeWriteCombined = 1,
};

typedef unsigned long MTLTextureUsage;
enum : MTLTextureUsage {
    MTLTextureUsageUnknown = 0,
    MTLTextureUsageShaderRead = 1,
    MTLTextureUsageShaderWrite = 2,
    MTLTextureUsageRenderTarget = 4,
};

typedef unsigned long MTLLoadAction;
enum : MTLLoadAction { MTLLoadActionDontCare = 0, MTLLoadActionLoad = 1, MTLLoadActionClear = 2 };
typedef unsigned long MTLStoreAction;
enum : MTLStoreAction { MTLStoreActionDontCare = 0, MTLStoreActionStore = 1 };

typedef unsigned long MTLPrimitiveType;
enum : MTLPrimitiveType {
    MTLPrimitiveTypeTriangle = 3,
    MTLPrimitiveTypeTriangleStrip = 4,
};

typedef unsigned long MTLBlendOperation;
enum : MTLBlendOperation { MTLBlendOperationAdd = 0 };
typedef unsigned long MTLBlendFactor;
enum : MTLBlendFactor {
    MTLBlendFactorZero = 0,
    MTLBlendFactorOne = 1,
    MTLBlendFactorSourceAlpha = 4,
    MTLBlendFactorOneMinusSourceAlpha = 5,
};

typedef unsigned long MTLCommandBufferStatus;
enum : MTLCommandBufferStatus {
    MTLCommandBufferStatusNotEnqueued = 0,
    MTLCommandBufferStatusCommitted = 2,
    MTLCommandBufferStatusCompleted = 4,
    MTLCommandBufferStatusError = 5,
};

struct MTLClearColor {
    double red, green, blue, alpha;
};
inline MTLClearColor MTLClearColorMake(double red, double green, double blue, double alpha)
{
    return {red, green, blue, alpha};
}

struct MTLOrigin {
    size_t x, y, z;
};
struct MTLSize {
    size_t width, height, depth;
};
struct MTLRegion {
    MTLOrigin origin;
    MTLSize size;
};
inline MTLRegion MTLRegionMake2D(size_t x, size_t y, size_t width, size_t height)
{
    return {{x, y, 0}, {width, height, 1}};
}

// The base of every Metal object: the stand-in's counted object.
using MTLObject = NSObject;

class MTLBuffer;
class MTLTexture;
class MTLLibrary;
class MTLFunction;
class MTLCommandQueue;
class MTLRenderPipelineState;
class MTLCommandBuffer;
class MTLRenderCommandEncoder;
class CAMetalDrawable;

struct MTLTextureDescriptor {
    MTLPixelFormat pixelFormat = MTLPixelFormatInvalid;
    size_t width = 0;
    size_t height = 0;
    size_t mipmapLevelCount = 1;
    MTLStorageMode storageMode = MTLStorageModeShared;
    MTLCPUCacheMode cpuCacheMode = MTLCPUCacheModeDefaultCache;
    MTLTextureUsage usage = MTLTextureUsageShaderRead;

    static MTLTextureDescriptor texture2DDescriptorWithPixelFormat(MTLPixelFormat format, size_t width,
                                                                   size_t height, bool mipmapped);
};

struct MTLRenderPipelineColorAttachmentDescriptor {
    MTLPixelFormat pixelFormat = MTLPixelFormatInvalid;
    bool blendingEnabled = false;
    MTLBlendOperation rgbBlendOperation = MTLBlendOperationAdd;
    MTLBlendOperation alphaBlendOperation = MTLBlendOperationAdd;
    MTLBlendFactor sourceRGBBlendFactor = MTLBlendFactorOne;
    MTLBlendFactor sourceAlphaBlendFactor = MTLBlendFactorOne;
    MTLBlendFactor destinationRGBBlendFactor = MTLBlendFactorZero;
    MTLBlendFactor destinationAlphaBlendFactor = MTLBlendFactorZero;
};

// Holds no references: the functions must live until the pipeline state is
// made (which takes its own).
struct MTLRenderPipelineDescriptor {
    MTLFunction* vertexFunction = nullptr;
    MTLFunction* fragmentFunction = nullptr;
    MTLRenderPipelineColorAttachmentDescriptor colorAttachments[1];
};

struct MTLRenderPassColorAttachmentDescriptor {
    MTLTexture* texture = nullptr;
    MTLLoadAction loadAction = MTLLoadActionDontCare;
    MTLStoreAction storeAction = MTLStoreActionDontCare;
    MTLClearColor clearColor = {0, 0, 0, 1};
};

struct MTLRenderPassDescriptor {
    MTLRenderPassColorAttachmentDescriptor colorAttachments[1];
    static MTLRenderPassDescriptor renderPassDescriptor() { return {}; }
};

class MTLDevice : public MTLObject {
public:
    // A device of the given name and GPU families; tests make them to
    // pretend a machine.
    MTLDevice(std::string name, std::vector<MTLGPUFamily> families, bool lowPower = false,
              bool unifiedMemory = false, bool removable = false)
        : name_(std::move(name)), families_(std::move(families)), lowPower_(lowPower),
          unifiedMemory_(unifiedMemory), removable_(removable)
    {
    }

    const std::string& name() const { return name_; }
    bool supportsFamily(MTLGPUFamily family) const
    {
        for (MTLGPUFamily f : families_) {
            if (f == family) {
                return true;
            }
        }
        return false;
    }
    bool isLowPower() const { return lowPower_; }
    bool hasUnifiedMemory() const { return unifiedMemory_; }
    bool isRemovable() const { return removable_; }

    // New objects (count 1), or null on failure.
    MTLBuffer* newBufferWithLength(size_t length, MTLResourceOptions options);
    MTLBuffer* newBufferWithBytes(const void* bytes, size_t length, MTLResourceOptions options);
    MTLTexture* newTextureWithDescriptor(const MTLTextureDescriptor& descriptor);
    MTLCommandQueue* newCommandQueue();
    // "Compiles" MSL source: the library has every one of the renderer's
    // functions the source defines (vs_draw, ps_draw_biplanar,
    // ps_draw_triplanar, ps_draw_rgb); one missing fails with an error.
    // `options` is not used.
    MTLLibrary* newLibraryWithSource(const std::string& source, const void* options, std::string* error);
    MTLRenderPipelineState* newRenderPipelineStateWithDescriptor(const MTLRenderPipelineDescriptor& descriptor,
                                                                 std::string* error);

private:
    std::string name_;
    std::vector<MTLGPUFamily> families_;
    bool lowPower_;
    bool unifiedMemory_;
    bool removable_;
};

// Every device, each retained for the caller. Empty unless a test enabled
// devices.
std::vector<MTLDevice*> MTLCopyAllDevices();
// The first enabled device, retained for the caller, or null.
MTLDevice* MTLCreateSystemDefaultDevice();

class MTLBuffer : public MTLObject {
public:
    explicit MTLBuffer(size_t length) : bytes_(new uint8_t[length == 0 ? 1 : length]()), length_(length) {}
    void* contents() { return bytes_.get(); }
    const void* contents() const { return bytes_.get(); }
    size_t length() const { return length_; }
    // Managed storage: a no-op here, memory is shared.
    void didModifyRange(size_t, size_t) {}

private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t length_;
};

// One texel's components in the order r, g, b, a.
struct MTLFloat4 {
    float r, g, b, a;
};

class MTLTexture : public MTLObject {
public:
    // A texture with memory of its own (zeroed).
    MTLTexture(MTLPixelFormat format, size_t width, size_t height);
    // A texture over memory it does not own; `keepAlive` holds that memory
    // for as long as the texture lives.
    MTLTexture(MTLPixelFormat format, size_t width, size_t height, uint8_t* memory, size_t bytesPerRow,
               std::shared_ptr<void> keepAlive);

    MTLPixelFormat pixelFormat() const { return format_; }
    size_t width() const { return width_; }
    size_t height() const { return height_; }
    size_t bytesPerRow() const { return bytesPerRow_; }
    // Where the texels are: the texture's own memory or the memory it wraps.
    uint8_t* memory() const { return memory_; }

    void replaceRegion(MTLRegion region, size_t mipmapLevel, const void* bytes, size_t bytesPerRow);
    void getBytes(void* bytes, size_t bytesPerRow, MTLRegion region, size_t mipmapLevel) const;

    // The texel, normalised.
    MTLFloat4 read(size_t x, size_t y) const;
    void write(size_t x, size_t y, MTLFloat4 value);
    // The sampler of the renderer's shaders: normalised coordinates, clamp
    // to edge, linear filtering.
    MTLFloat4 sample(float u, float v) const;

    static size_t bytesPerPixel(MTLPixelFormat format);

private:
    MTLPixelFormat format_;
    size_t width_;
    size_t height_;
    size_t bytesPerRow_;
    std::unique_ptr<uint8_t[]> own_;
    uint8_t* memory_;
    std::shared_ptr<void> keepAlive_;
};

// What a fragment function sees: its textures and buffer 0.
struct MTLFragmentInputs {
    const MTLTexture* textures[3] = {nullptr, nullptr, nullptr};
    const uint8_t* buffer0 = nullptr;
    size_t buffer0Length = 0;
};

class MTLFunction : public MTLObject {
public:
    enum class Kind { Vertex, Fragment };
    using FragmentCode = MTLFloat4 (*)(const MTLFragmentInputs& inputs, float u, float v);

    MTLFunction(std::string name, Kind kind, FragmentCode code) : name_(std::move(name)), kind_(kind), code_(code) {}
    const std::string& name() const { return name_; }
    Kind kind() const { return kind_; }
    FragmentCode fragmentCode() const { return code_; }

private:
    std::string name_;
    Kind kind_;
    FragmentCode code_;
};

class MTLLibrary : public MTLObject {
public:
    explicit MTLLibrary(std::vector<std::string> names) : names_(std::move(names)) {}
    // A new function (count 1) or null when the library has none of that name.
    MTLFunction* newFunctionWithName(const std::string& name) const;
    const std::vector<std::string>& functionNames() const { return names_; }

private:
    std::vector<std::string> names_;
};

class MTLRenderPipelineState : public MTLObject {
public:
    MTLRenderPipelineState(MTLFunction* vertex, MTLFunction* fragment,
                           const MTLRenderPipelineColorAttachmentDescriptor& attachment);
    ~MTLRenderPipelineState() override;
    MTLFunction* vertexFunction() const { return vertex_; }
    MTLFunction* fragmentFunction() const { return fragment_; }
    const MTLRenderPipelineColorAttachmentDescriptor& colorAttachment() const { return attachment_; }

private:
    MTLFunction* vertex_;
    MTLFunction* fragment_;
    MTLRenderPipelineColorAttachmentDescriptor attachment_;
};

class MTLCommandQueue : public MTLObject {
public:
    // A new command buffer (count 1).
    MTLCommandBuffer* commandBuffer();
};

// One recorded draw with what was bound for it (all retained).
struct QvMTLDraw {
    MTLRenderPipelineState* pipeline = nullptr;
    std::vector<uint8_t> vertexBytes;  // setVertexBytes data, or
    MTLBuffer* vertexBuffer = nullptr;  // a vertex buffer
    size_t vertexOffset = 0;
    MTLBuffer* fragmentBuffer = nullptr;
    size_t fragmentOffset = 0;
    MTLTexture* textures[3] = {nullptr, nullptr, nullptr};
    MTLPrimitiveType primitive = MTLPrimitiveTypeTriangleStrip;
    size_t vertexStart = 0;
    size_t vertexCount = 0;
};

struct QvMTLPass {
    MTLRenderPassDescriptor descriptor;  // its texture retained
    std::vector<QvMTLDraw> draws;
};

class MTLRenderCommandEncoder : public MTLObject {
public:
    explicit MTLRenderCommandEncoder(MTLCommandBuffer* owner) : owner_(owner) {}
    ~MTLRenderCommandEncoder() override;

    void setRenderPipelineState(MTLRenderPipelineState* state);
    void setVertexBuffer(MTLBuffer* buffer, size_t offset, size_t index);
    void setVertexBytes(const void* bytes, size_t length, size_t index);
    void setFragmentBuffer(MTLBuffer* buffer, size_t offset, size_t index);
    void setFragmentTexture(MTLTexture* texture, size_t index);
    void drawPrimitives(MTLPrimitiveType type, size_t vertexStart, size_t vertexCount);
    void endEncoding();

private:
    friend class MTLCommandBuffer;
    MTLCommandBuffer* owner_;  // not retained: the buffer outlives encoding
    QvMTLDraw bound_;
    bool ended_ = false;
};

class MTLCommandBuffer : public MTLObject {
public:
    using Handler = std::function<void(MTLCommandBuffer*)>;

    ~MTLCommandBuffer() override;

    // A new encoder (count 1) drawing into the pass's texture.
    MTLRenderCommandEncoder* renderCommandEncoderWithDescriptor(const MTLRenderPassDescriptor& pass);
    // Presents the drawable once the draws have run.
    void presentDrawable(CAMetalDrawable* drawable);
    void addCompletedHandler(Handler handler);
    // Runs the draws on this thread, presents, then completes on another
    // thread (handlers first, then waiters are woken).
    void commit();
    void waitUntilCompleted();
    MTLCommandBufferStatus status() const;
    // Why the buffer ended in MTLCommandBufferStatusError.
    std::string error() const;

private:
    friend class MTLRenderCommandEncoder;
    void execute();
    void complete();

    std::vector<QvMTLPass> passes_;
    std::vector<CAMetalDrawable*> drawables_;  // retained
    std::vector<Handler> handlers_;
    mutable std::mutex statusLock_;
    mutable std::condition_variable statusCond_;
    MTLCommandBufferStatus status_ = MTLCommandBufferStatusNotEnqueued;
    std::string error_;
};
