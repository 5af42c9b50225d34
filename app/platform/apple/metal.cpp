// Metal on the CPU: devices the tests enable, buffers and textures in CPU
// memory, libraries "compiled" by finding the renderer's functions in the
// source, and command buffers that rasterise their draws when committed.
#include <Metal/Metal.h>
#include <QuartzCore/QuartzCore.h>

#include "metalshaders.h"
#include "standin.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <deque>
#include <thread>

namespace {

// Guards devices. The vector owns one reference to each device in it, so a pointer taken from it
// must be retained before the lock is released.
std::mutex devicesLock;
std::vector<MTLDevice*> devices;  // retained

// Largest width or height newTextureWithDescriptor accepts, in pixels; a descriptor of exactly
// 16384 still passes.
constexpr size_t kMaxTextureSize = 16384;

// Completion runs on one thread of its own, as Metal calls its handlers on
// a thread of the driver's.
class CompletionThread {
public:
    static CompletionThread& instance()
    {
        // Never destroyed: the thread waits for work for the whole process.
        static CompletionThread* s_Instance = new CompletionThread;
        return *s_Instance;
    }

    // May be called from any thread, also from work that is running. Work runs one item at a time
    // in the order posted, so a slow handler delays the completion of every command buffer
    // committed after it.
    void post(std::function<void()> work)
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(std::move(work));
        cond_.notify_one();
    }

private:
    // The members are initialised before the constructor's body runs, so the new thread finds the
    // lock and the queue ready. It is detached because run() never returns and nothing joins it.
    CompletionThread()
    {
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock<std::mutex> guard(lock_);
                // The predicate is checked before sleeping, so work posted before the thread first
                // gets here is not missed, and a spurious wakeup just waits again.
                cond_.wait(guard, [this] { return !queue_.empty(); });
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // Called with the lock released: the work runs completion handlers, and one that
            // commits another command buffer comes back into post(), which would deadlock if the
            // lock were still held.
            work();
        }
    }

    // Guards queue_; cond_ is signalled once for each item added.
    std::mutex lock_;
    std::condition_variable cond_;
    std::deque<std::function<void()>> queue_;
};

// The comments of MSL source (C++ style) blanked, so a function only
// mentioned in a comment does not count as defined.
std::string withoutComments(const std::string& source)
{
    // Characters are overwritten and none removed, and newlines stay, so the result has the length
    // and lines of the source. A name on either side of a comment cannot merge with its neighbour.
    std::string out = source;
    size_t i = 0;
    while (i < out.size()) {
        if (out.compare(i, 2, "//") == 0) {
            while (i < out.size() && out[i] != '\n') {
                out[i++] = ' ';
            }
        }
        else if (out.compare(i, 2, "/*") == 0) {
            const size_t end = out.find("*/", i + 2);
            const size_t stop = end == std::string::npos ? out.size() : end + 2;
            for (; i < stop; i++) {
                if (out[i] != '\n') {
                    out[i] = ' ';
                }
            }
        }
        else {
            i++;
        }
    }
    return out;
}

bool isIdentifierChar(char c)
{
    // The cast matters: isalnum takes an int that must be an unsigned char value or EOF, and a
    // plain char may be negative for bytes above 127.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

size_t skipSpace(const std::string& text, size_t i)
{
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
        i++;
    }
    return i;
}

// The name, its parameter list (attributes but no statements), a body.
bool definesFunction(const std::string& source, const std::string& name)
{
    // Tries each occurrence of the name until one is a definition, since the name may first appear
    // in a call or a forward declaration.
    for (size_t at = source.find(name); at != std::string::npos; at = source.find(name, at + 1)) {
        const size_t end = at + name.size();
        // Only whole identifiers count: looking for "draw" must not match inside "vs_draw" or
        // "draw2".
        if ((at > 0 && isIdentifierChar(source[at - 1])) || (end < source.size() && isIdentifierChar(source[end]))) {
            continue;
        }
        size_t i = skipSpace(source, end);
        if (i >= source.size() || source[i] != '(') {
            continue;
        }
        int depth = 0;
        bool statement = false;
        for (; i < source.size(); i++) {
            const char c = source[i];
            if (c == ';' || c == '{' || c == '}') {
                statement = true;
                break;
            }
            // Nested parentheses, as in an attribute like [[buffer(0)]], raise the depth to 2 and
            // bring it back to 1, so the scan stops only at the parenthesis that closes the
            // parameter list.
            depth += c == '(' ? 1 : c == ')' ? -1 : 0;
            if (depth == 0) {
                break;
            }
        }
        if (statement || i >= source.size()) {
            continue;
        }
        i = skipSpace(source, i + 1);
        // A body must follow the list directly. A declaration has ';' here and a call has an
        // operator, ')' or ';', so neither counts.
        if (i < source.size() && source[i] == '{') {
            return true;
        }
    }
    return false;
}

uint16_t readLe16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void writeLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint8_t toUnorm8(float v)
{
    v = std::clamp(v, 0.0f, 1.0f);
    // Rounds to nearest, halves upward: 0.5 gives 127.5 and so 128. Clamping comes first because
    // blending can leave values above 1, which would wrap in the cast.
    return static_cast<uint8_t>(std::lround(v * 255.0f));
}

// As toUnorm8 for a channel whose largest code is max: 1023 for 10 bits, 3 for the 2-bit alpha,
// 65535 for 16 bits.
uint32_t toUnorm(float v, uint32_t max)
{
    v = std::clamp(v, 0.0f, 1.0f);
    return static_cast<uint32_t>(std::lround(v * float(max)));
}

// The four factors named here are the ones told apart; any other value acts as One. Both alpha
// factors read the source's alpha, also when the result weighs the destination.
float blendFactor(MTLBlendFactor factor, const MTLFloat4& source)
{
    switch (factor) {
    case MTLBlendFactorZero:
        return 0;
    case MTLBlendFactorSourceAlpha:
        return source.a;
    case MTLBlendFactorOneMinusSourceAlpha:
        return 1 - source.a;
    case MTLBlendFactorOne:
    default:
        return 1;
    }
}

// Source and destination are weighted and added, colour and alpha with factors of their own. With
// SourceAlpha and OneMinusSourceAlpha, a source red of 1 at alpha 0.25 over a red of 0.5 gives
// 0.25 + 0.375 = 0.625. The sum is not clamped here; MTLTexture::write does that.
MTLFloat4 blend(const MTLRenderPipelineColorAttachmentDescriptor& a, const MTLFloat4& src, const MTLFloat4& dst)
{
    if (!a.blendingEnabled) {
        return src;
    }
    const float sRgb = blendFactor(a.sourceRGBBlendFactor, src);
    const float dRgb = blendFactor(a.destinationRGBBlendFactor, src);
    const float sA = blendFactor(a.sourceAlphaBlendFactor, src);
    const float dA = blendFactor(a.destinationAlphaBlendFactor, src);
    return {src.r * sRgb + dst.r * dRgb, src.g * sRgb + dst.g * dRgb, src.b * sRgb + dst.b * dRgb,
            src.a * sA + dst.a * dA};
}

struct ScreenVertex {
    float x, y;  // pixels, y down
    float u, v;
};

// One edge's test: inside is positive; a pixel centre exactly on an edge
// belongs to one of the two triangles that share it (the rule flips with
// the edge's direction, and neighbours walk a shared edge both ways).
bool insideEdge(const ScreenVertex& a, const ScreenVertex& b, float px, float py, float* weight)
{
    // Twice the signed area of the triangle a, b, p, which makes it both the side test and the
    // barycentric weight the caller needs.
    const float e = (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
    *weight = e;
    if (e != 0) {
        return e > 0;
    }
    // Example: with y down, the edge from (4,0) to (0,4) passes through the pixel centre
    // (1.5,2.5). Walked that way b.y is larger and the pixel is inside; the neighbour walks it
    // from (0,4) to (4,0) and leaves it out. Without this rule a blended quad would show a seam or
    // a doubled line along its diagonal.
    return b.y > a.y || (b.y == a.y && b.x < a.x);
}

void rasterizeTriangle(ScreenVertex v0, ScreenVertex v1, ScreenVertex v2, MTLTexture* target,
                       const MTLRenderPipelineState* pipeline, const MTLFragmentInputs& inputs)
{
    // Twice the signed area, the same measure insideEdge returns, so the three weights of a point
    // add up to it. For (0,0), (4,0), (0,4) it is 16; the centre (1.5,1.5) gets the weights 4, 6
    // and 6.
    float area = (v1.x - v0.x) * (v2.y - v0.y) - (v1.y - v0.y) * (v2.x - v0.x);
    if (area == 0) {
        return;
    }
    // insideEdge expects a positive area, so the other winding is turned round by swapping two
    // vertices, texture coordinates included. Both windings are therefore drawn and nothing is
    // culled; strips depend on this, since their triangles alternate.
    if (area < 0) {
        std::swap(v1, v2);
        area = -area;
    }
    const int width = int(target->width());
    const int height = int(target->height());
    // The bounding box is cut to the target. This is what keeps read() and write() below inside
    // the texture, as neither checks its coordinates.
    const int minX = std::max(0, int(std::floor(std::min({v0.x, v1.x, v2.x}))));
    const int maxX = std::min(width - 1, int(std::ceil(std::max({v0.x, v1.x, v2.x}))));
    const int minY = std::max(0, int(std::floor(std::min({v0.y, v1.y, v2.y}))));
    const int maxY = std::min(height - 1, int(std::ceil(std::max({v0.y, v1.y, v2.y}))));
    const MTLFunction::FragmentCode code = pipeline->fragmentFunction()->fragmentCode();
    const auto& attachment = pipeline->colorAttachment();
    for (int y = minY; y <= maxY; y++) {
        // Coverage and texture coordinates are taken at the pixel's centre, which makes a texture
        // drawn at its own size hit texel centres in sample().
        const float py = float(y) + 0.5f;
        for (int x = minX; x <= maxX; x++) {
            const float px = float(x) + 0.5f;
            float w0;
            float w1;
            float w2;
            // w0 weighs v0: the edge opposite it, and so on.
            if (!insideEdge(v1, v2, px, py, &w0) || !insideEdge(v2, v0, px, py, &w1) ||
                !insideEdge(v0, v1, px, py, &w2)) {
                continue;
            }
            // Linear interpolation in screen space: the vertices' w is not carried this far, so
            // there is no perspective correction.
            const float u = (w0 * v0.u + w1 * v1.u + w2 * v2.u) / area;
            const float v = (w0 * v0.v + w1 * v1.v + w2 * v2.v) / area;
            const MTLFloat4 color = code(inputs, u, v);
            // The destination is read back for every pixel, so overlapping triangles blend in the
            // order they are drawn.
            target->write(size_t(x), size_t(y), blend(attachment, color, target->read(size_t(x), size_t(y))));
        }
    }
}

}  // namespace

// Devices

namespace qvapple {

// Replaces the whole list. References callers already hold to the old devices stay valid; only the
// list's own are dropped.
void setMetalDevices(const std::vector<MetalDeviceSpec>& specs)
{
    std::vector<MTLDevice*> created;
    for (const MetalDeviceSpec& spec : specs) {
        created.push_back(new MTLDevice(spec.name, spec.families, spec.lowPower, spec.unifiedMemory, spec.removable));
    }
    std::vector<MTLDevice*> old;
    {
        std::lock_guard<std::mutex> guard(devicesLock);
        old.swap(devices);
        devices = std::move(created);
    }
    // Released after the lock is gone, so a device destroyed here does not run its destructor with
    // devicesLock held.
    for (MTLDevice* device : old) {
        device->release();
    }
}

void clearMetalDevices()
{
    setMetalDevices({});
}

}  // namespace qvapple

// The caller owns one reference to each returned device and must release them all. They are
// retained under the lock, so setMetalDevices on another thread cannot drop the last reference
// before the caller has its own.
std::vector<MTLDevice*> MTLCopyAllDevices()
{
    std::lock_guard<std::mutex> guard(devicesLock);
    for (MTLDevice* device : devices) {
        device->retain();
    }
    return devices;
}

MTLDevice* MTLCreateSystemDefaultDevice()
{
    std::lock_guard<std::mutex> guard(devicesLock);
    // The first device of the list is the default one, so the order given to setMetalDevices
    // matters. The caller releases the result; an empty list gives null.
    return devices.empty() ? nullptr : QvRetain(devices.front());
}

MTLBuffer* MTLDevice::newBufferWithLength(size_t length, MTLResourceOptions)
{
    return new MTLBuffer(length);
}

MTLBuffer* MTLDevice::newBufferWithBytes(const void* bytes, size_t length, MTLResourceOptions options)
{
    // Null bytes are accepted only for an empty buffer; with a length there would be nothing to
    // copy from.
    if (bytes == nullptr && length > 0) {
        return nullptr;
    }
    MTLBuffer* buffer = newBufferWithLength(length, options);
    if (buffer != nullptr && length > 0) {
        std::memcpy(buffer->contents(), bytes, length);
    }
    return buffer;
}

MTLTexture* MTLDevice::newTextureWithDescriptor(const MTLTextureDescriptor& d)
{
    // A format is usable when bytesPerPixel knows it. The descriptor's mipmapLevelCount is not
    // used: a texture holds its base level only.
    if (MTLTexture::bytesPerPixel(d.pixelFormat) == 0 || d.width == 0 || d.height == 0 ||
        d.width > kMaxTextureSize || d.height > kMaxTextureSize) {
        return nullptr;
    }
    return new MTLTexture(d.pixelFormat, d.width, d.height);
}

MTLCommandQueue* MTLDevice::newCommandQueue()
{
    return new MTLCommandQueue;
}

// Succeeds only when the source defines every name in kShaderFunctionNames. The first missing one
// fails the whole library with null and a message naming it; error may be null. The functions'
// bodies are not looked at.
MTLLibrary* MTLDevice::newLibraryWithSource(const std::string& source, const void*, std::string* error)
{
    const std::string code = withoutComments(source);
    std::vector<std::string> names;
    for (const char* name : qvapple::kShaderFunctionNames) {
        if (!definesFunction(code, name)) {
            if (error != nullptr) {
                *error = std::string("use of undeclared identifier '") + name + "'";
            }
            return nullptr;
        }
        names.emplace_back(name);
    }
    return new MTLLibrary(std::move(names));
}

MTLRenderPipelineState* MTLDevice::newRenderPipelineStateWithDescriptor(const MTLRenderPipelineDescriptor& d,
                                                                        std::string* error)
{
    auto fail = [error](const char* why) -> MTLRenderPipelineState* {
        if (error != nullptr) {
            *error = why;
        }
        return nullptr;
    };
    if (d.vertexFunction == nullptr || d.vertexFunction->kind() != MTLFunction::Kind::Vertex) {
        return fail("vertex function missing or not a vertex function");
    }
    if (d.fragmentFunction == nullptr || d.fragmentFunction->kind() != MTLFunction::Kind::Fragment) {
        return fail("fragment function missing or not a fragment function");
    }
    const MTLPixelFormat format = d.colorAttachments[0].pixelFormat;
    // The two formats a pipeline can render to. Whether this format also matches the actual target
    // is known only when the draw runs, so execute() checks that.
    if (format != MTLPixelFormatBGRA8Unorm && format != MTLPixelFormatBGR10A2Unorm) {
        return fail("colour attachment 0 has no renderable pixel format");
    }
    return new MTLRenderPipelineState(d.vertexFunction, d.fragmentFunction, d.colorAttachments[0]);
}

// Textures

MTLTextureDescriptor MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormat format, size_t width,
                                                                              size_t height, bool mipmapped)
{
    MTLTextureDescriptor d;
    d.pixelFormat = format;
    d.width = width;
    d.height = height;
    d.mipmapLevelCount = 1;
    if (mipmapped) {
        // One level for each halving of the longer side down to 1: 16 by 4 gives 5 levels (16, 8,
        // 4, 2, 1).
        while ((std::max(width, height) >> d.mipmapLevelCount) > 0) {
            d.mipmapLevelCount++;
        }
    }
    return d;
}

// Zero marks an unsupported format, which newTextureWithDescriptor relies on to refuse it. A
// format added here needs its cases in read() and write() too.
size_t MTLTexture::bytesPerPixel(MTLPixelFormat format)
{
    switch (format) {
    case MTLPixelFormatR8Unorm:
        return 1;
    case MTLPixelFormatR16Unorm:
    case MTLPixelFormatRG8Unorm:
        return 2;
    case MTLPixelFormatRG16Unorm:
    case MTLPixelFormatBGRA8Unorm:
    case MTLPixelFormatBGR10A2Unorm:
        return 4;
    default:
        return 0;
    }
}

// Owns its memory, with tightly packed rows. The parentheses after the array zero it, so a new
// texture reads as zero bytes. The initialisers build on one another: bytesPerRow_ must stay
// declared before own_, and own_ before memory_.
MTLTexture::MTLTexture(MTLPixelFormat format, size_t width, size_t height)
    : format_(format), width_(width), height_(height), bytesPerRow_(width * bytesPerPixel(format)),
      own_(new uint8_t[bytesPerRow_ * height]()), memory_(own_.get())
{
}

// Wraps memory that belongs to something else, without copying: writes go straight to it.
// keepAlive holds the owner for as long as the texture lives, and bytesPerRow may be larger than
// the pixels need.
MTLTexture::MTLTexture(MTLPixelFormat format, size_t width, size_t height, uint8_t* memory, size_t bytesPerRow,
                       std::shared_ptr<void> keepAlive)
    : format_(format), width_(width), height_(height), bytesPerRow_(bytesPerRow), memory_(memory),
      keepAlive_(std::move(keepAlive))
{
}

void MTLTexture::replaceRegion(MTLRegion region, size_t, const void* bytes, size_t bytesPerRow)
{
    const size_t bpp = bytesPerPixel(format_);
    // A region that reaches outside the texture is ignored as a whole, not clipped.
    if (region.origin.x + region.size.width > width_ || region.origin.y + region.size.height > height_) {
        return;
    }
    const auto* src = static_cast<const uint8_t*>(bytes);
    for (size_t row = 0; row < region.size.height; row++) {
        // Copied row by row because the two pitches may differ. bytes points at the region's first
        // pixel, not at the texture's, so only the destination is offset by the origin.
        std::memcpy(memory_ + (region.origin.y + row) * bytesPerRow_ + region.origin.x * bpp, src + row * bytesPerRow,
                    region.size.width * bpp);
    }
}

void MTLTexture::getBytes(void* bytes, size_t bytesPerRow, MTLRegion region, size_t) const
{
    const size_t bpp = bytesPerPixel(format_);
    if (region.origin.x + region.size.width > width_ || region.origin.y + region.size.height > height_) {
        return;
    }
    auto* dst = static_cast<uint8_t*>(bytes);
    for (size_t row = 0; row < region.size.height; row++) {
        std::memcpy(dst + row * bytesPerRow, memory_ + (region.origin.y + row) * bytesPerRow_ + region.origin.x * bpp,
                    region.size.width * bpp);
    }
}

// Channels the format lacks read as 0 and a lacking alpha as 1. The coordinates are not checked: x
// must be below the width and y below the height.
MTLFloat4 MTLTexture::read(size_t x, size_t y) const
{
    const uint8_t* p = memory_ + y * bytesPerRow_ + x * bytesPerPixel(format_);
    switch (format_) {
    case MTLPixelFormatR8Unorm:
        return {p[0] / 255.0f, 0, 0, 1};
    case MTLPixelFormatR16Unorm:
        return {readLe16(p) / 65535.0f, 0, 0, 1};
    case MTLPixelFormatRG8Unorm:
        return {p[0] / 255.0f, p[1] / 255.0f, 0, 1};
    case MTLPixelFormatRG16Unorm:
        return {readLe16(p) / 65535.0f, readLe16(p + 2) / 65535.0f, 0, 1};
    case MTLPixelFormatBGRA8Unorm:
        return {p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f, p[3] / 255.0f};
    case MTLPixelFormatBGR10A2Unorm: {
        // A little-endian word with blue in the low 10 bits, then green, red and 2 bits of alpha
        // on top. Opaque red is 0xFFF00000, stored as the bytes 00 00 F0 FF.
        const uint32_t w = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
        return {((w >> 20) & 0x3FF) / 1023.0f, ((w >> 10) & 0x3FF) / 1023.0f, (w & 0x3FF) / 1023.0f,
                (w >> 30) / 3.0f};
    }
    default:
        return {0, 0, 0, 0};
    }
}

// The inverse of read(), with the same need for valid coordinates. Values are clamped to 0..1 and
// channels the format lacks are dropped.
void MTLTexture::write(size_t x, size_t y, MTLFloat4 c)
{
    uint8_t* p = memory_ + y * bytesPerRow_ + x * bytesPerPixel(format_);
    switch (format_) {
    case MTLPixelFormatR8Unorm:
        p[0] = toUnorm8(c.r);
        break;
    case MTLPixelFormatR16Unorm:
        writeLe16(p, uint16_t(toUnorm(c.r, 65535)));
        break;
    case MTLPixelFormatRG8Unorm:
        p[0] = toUnorm8(c.r);
        p[1] = toUnorm8(c.g);
        break;
    case MTLPixelFormatRG16Unorm:
        writeLe16(p, uint16_t(toUnorm(c.r, 65535)));
        writeLe16(p + 2, uint16_t(toUnorm(c.g, 65535)));
        break;
    case MTLPixelFormatBGRA8Unorm:
        p[0] = toUnorm8(c.b);
        p[1] = toUnorm8(c.g);
        p[2] = toUnorm8(c.r);
        p[3] = toUnorm8(c.a);
        break;
    case MTLPixelFormatBGR10A2Unorm: {
        const uint32_t w =
            toUnorm(c.b, 1023) | (toUnorm(c.g, 1023) << 10) | (toUnorm(c.r, 1023) << 20) | (toUnorm(c.a, 3) << 30);
        for (int i = 0; i < 4; i++) {
            p[i] = static_cast<uint8_t>(w >> (8 * i));
        }
        break;
    }
    default:
        break;
    }
}

// Bilinear filtering with edges clamped. For a width of 4, u = 0.5 gives x = 1.5, an even mix of
// texels 1 and 2; u = 0 gives x = -0.5, where both neighbours clamp to texel 0.
MTLFloat4 MTLTexture::sample(float u, float v) const
{
    // Texel centres sit at (i + 0.5) / size.
    const float x = u * float(width_) - 0.5f;
    const float y = v * float(height_) - 0.5f;
    const float fx = std::floor(x);
    const float fy = std::floor(y);
    const float ax = x - fx;
    const float ay = y - fy;
    // Clamped while still a float, because converting a negative float to size_t is undefined.
    auto clampX = [this](float i) { return size_t(std::clamp(i, 0.0f, float(width_ - 1))); };
    auto clampY = [this](float i) { return size_t(std::clamp(i, 0.0f, float(height_ - 1))); };
    const size_t x0 = clampX(fx);
    const size_t x1 = clampX(fx + 1);
    const size_t y0 = clampY(fy);
    const size_t y1 = clampY(fy + 1);
    const MTLFloat4 t00 = read(x0, y0);
    const MTLFloat4 t10 = read(x1, y0);
    const MTLFloat4 t01 = read(x0, y1);
    const MTLFloat4 t11 = read(x1, y1);
    auto mix = [ax, ay](float a, float b, float c, float d) {
        return (a * (1 - ax) + b * ax) * (1 - ay) + (c * (1 - ax) + d * ax) * ay;
    };
    return {mix(t00.r, t10.r, t01.r, t11.r), mix(t00.g, t10.g, t01.g, t11.g), mix(t00.b, t10.b, t01.b, t11.b),
            mix(t00.a, t10.a, t01.a, t11.a)};
}

// Library and pipelines

MTLFunction* MTLLibrary::newFunctionWithName(const std::string& name) const
{
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
        return nullptr;
    }
    return qvapple::newShaderFunction(name);
}

// Holds a reference to each function, so the caller may release its own once the pipeline exists.
// Neither may be null: the destructor calls release on both directly, and
// newRenderPipelineStateWithDescriptor has checked them.
MTLRenderPipelineState::MTLRenderPipelineState(MTLFunction* vertex, MTLFunction* fragment,
                                               const MTLRenderPipelineColorAttachmentDescriptor& attachment)
    : vertex_(QvRetain(vertex)), fragment_(QvRetain(fragment)), attachment_(attachment)
{
}

MTLRenderPipelineState::~MTLRenderPipelineState()
{
    vertex_->release();
    fragment_->release();
}

// Command buffers

MTLCommandBuffer* MTLCommandQueue::commandBuffer()
{
    return new MTLCommandBuffer;
}

MTLRenderCommandEncoder::~MTLRenderCommandEncoder()
{
    // An encoder dropped without endEncoding leaves nothing bound behind.
    QvRelease(bound_.pipeline);
    QvRelease(bound_.vertexBuffer);
    QvRelease(bound_.fragmentBuffer);
    for (MTLTexture* texture : bound_.textures) {
        QvRelease(texture);
    }
}

void MTLRenderCommandEncoder::setRenderPipelineState(MTLRenderPipelineState* state)
{
    // The new object is retained before the old one is released, here and in the other setters:
    // binding the same object again could otherwise drop its last reference in between.
    QvRetain(state);
    QvRelease(bound_.pipeline);
    bound_.pipeline = state;
}

void MTLRenderCommandEncoder::setVertexBuffer(MTLBuffer* buffer, size_t offset, size_t index)
{
    if (index != 0) {
        return;
    }
    QvRetain(buffer);
    QvRelease(bound_.vertexBuffer);
    bound_.vertexBuffer = buffer;
    bound_.vertexOffset = offset;
    // Vertices come either from a buffer or from inline bytes. Each of the two setters clears the
    // other's source, so the latest call wins.
    bound_.vertexBytes.clear();
}

void MTLRenderCommandEncoder::setVertexBytes(const void* bytes, size_t length, size_t index)
{
    if (index != 0) {
        return;
    }
    QvRelease(bound_.vertexBuffer);
    bound_.vertexBuffer = nullptr;
    bound_.vertexOffset = 0;
    const auto* p = static_cast<const uint8_t*>(bytes);
    // Copied at once, so the caller may reuse its memory as soon as this returns.
    bound_.vertexBytes.assign(p, p + length);
}

void MTLRenderCommandEncoder::setFragmentBuffer(MTLBuffer* buffer, size_t offset, size_t index)
{
    if (index != 0) {
        return;
    }
    QvRetain(buffer);
    QvRelease(bound_.fragmentBuffer);
    bound_.fragmentBuffer = buffer;
    bound_.fragmentOffset = offset;
}

void MTLRenderCommandEncoder::setFragmentTexture(MTLTexture* texture, size_t index)
{
    if (index >= 3) {
        return;
    }
    QvRetain(texture);
    QvRelease(bound_.textures[index]);
    bound_.textures[index] = texture;
}

// Records the draw and renders nothing yet. Draws after endEncoding are dropped. They go to the
// command buffer's newest pass, so one pass must be finished before the next encoder is made.
void MTLRenderCommandEncoder::drawPrimitives(MTLPrimitiveType type, size_t vertexStart, size_t vertexCount)
{
    if (ended_ || owner_->passes_.empty()) {
        return;
    }
    // A snapshot of the bindings, with references of its own: later set calls do not change it,
    // and the caller may release its objects. Buffer contents are not copied, so they must stay
    // unchanged until commit() has returned.
    QvMTLDraw draw = bound_;
    QvRetain(draw.pipeline);
    QvRetain(draw.vertexBuffer);
    QvRetain(draw.fragmentBuffer);
    for (MTLTexture* texture : draw.textures) {
        QvRetain(texture);
    }
    draw.primitive = type;
    draw.vertexStart = vertexStart;
    draw.vertexCount = vertexCount;
    owner_->passes_.back().draws.push_back(std::move(draw));
}

void MTLRenderCommandEncoder::endEncoding()
{
    ended_ = true;
}

// Gives back the references taken while recording: the target of each pass, the bindings of each
// draw and the drawables. They are held until here, not merely until the commands have run.
MTLCommandBuffer::~MTLCommandBuffer()
{
    for (QvMTLPass& pass : passes_) {
        QvRelease(pass.descriptor.colorAttachments[0].texture);
        for (QvMTLDraw& draw : pass.draws) {
            QvRelease(draw.pipeline);
            QvRelease(draw.vertexBuffer);
            QvRelease(draw.fragmentBuffer);
            for (MTLTexture* texture : draw.textures) {
                QvRelease(texture);
            }
        }
    }
    for (CAMetalDrawable* drawable : drawables_) {
        drawable->release();
    }
}

MTLRenderCommandEncoder* MTLCommandBuffer::renderCommandEncoderWithDescriptor(const MTLRenderPassDescriptor& pass)
{
    if (pass.colorAttachments[0].texture == nullptr) {
        return nullptr;
    }
    QvMTLPass recorded;
    // The descriptor is copied, so the caller may change it for its next pass. Its target is
    // retained because it is first touched in commit().
    recorded.descriptor = pass;
    QvRetain(recorded.descriptor.colorAttachments[0].texture);
    passes_.push_back(std::move(recorded));
    return new MTLRenderCommandEncoder(this);
}

void MTLCommandBuffer::presentDrawable(CAMetalDrawable* drawable)
{
    // Only noted here; commit() presents it after the draws have run. A null drawable is ignored.
    if (drawable != nullptr) {
        drawables_.push_back(QvRetain(drawable));
    }
}

// Handlers must be added before commit(): afterwards the completion thread walks and clears this
// list without a lock.
void MTLCommandBuffer::addCompletedHandler(Handler handler)
{
    handlers_.push_back(std::move(handler));
}

// Runs the passes in the order recorded, on the thread that calls commit(). A draw that cannot run
// sets error_ and is skipped while the rest go on, so error_ ends up with the last failure.
void MTLCommandBuffer::execute()
{
    for (QvMTLPass& pass : passes_) {
        const auto& attachment = pass.descriptor.colorAttachments[0];
        MTLTexture* target = attachment.texture;
        // With any other load action the target keeps what it held, and the draws blend over that.
        if (attachment.loadAction == MTLLoadActionClear) {
            const MTLFloat4 clear = {float(attachment.clearColor.red), float(attachment.clearColor.green),
                                     float(attachment.clearColor.blue), float(attachment.clearColor.alpha)};
            for (size_t y = 0; y < target->height(); y++) {
                for (size_t x = 0; x < target->width(); x++) {
                    target->write(x, y, clear);
                }
            }
        }
        for (const QvMTLDraw& draw : pass.draws) {
            if (draw.pipeline == nullptr) {
                error_ = "draw without a pipeline state";
                continue;
            }
            if (draw.pipeline->colorAttachment().pixelFormat != target->pixelFormat()) {
                // Metal's validation stops here; the draw is lost.
                error_ = "pipeline pixel format does not match the render target";
                continue;
            }
            const uint8_t* vertices = nullptr;
            size_t length = 0;
            if (draw.vertexBuffer != nullptr) {
                vertices = static_cast<const uint8_t*>(draw.vertexBuffer->contents()) + draw.vertexOffset;
                // An offset past the end leaves a length of 0 instead of wrapping below zero, and
                // the size check then rejects the draw. With 128 bytes and an offset of 32, 96
                // remain: enough for 3 vertices, not for a strip of 4.
                length = draw.vertexBuffer->length() - std::min(draw.vertexOffset, draw.vertexBuffer->length());
            }
            else {
                vertices = draw.vertexBytes.data();
                length = draw.vertexBytes.size();
            }
            // vs_draw: 32 bytes a vertex, float4 position then float2
            // texture coordinates.
            if ((draw.vertexStart + draw.vertexCount) * qvapple::kShaderVertexSize > length) {
                error_ = "vertex buffer too short for the draw";
                continue;
            }
            std::vector<ScreenVertex> screen;
            for (size_t i = draw.vertexStart; i < draw.vertexStart + draw.vertexCount; i++) {
                // Only the first 24 of each vertex's 32 bytes are used. They are copied out
                // because the offset need not be aligned for floats.
                float f[6];
                std::memcpy(f, vertices + i * qvapple::kShaderVertexSize, sizeof(f));
                const float w = f[3] != 0 ? f[3] : 1;
                // From clip space, -1 to 1 with y up, to pixels with y down. On a 200 by 100
                // target (-0.5, 0.5) lands at (50, 25). A w of 0 counts as 1 to avoid dividing by
                // zero.
                screen.push_back({(f[0] / w + 1) * 0.5f * float(target->width()),
                                  (1 - f[1] / w) * 0.5f * float(target->height()), f[4], f[5]});
            }
            MTLFragmentInputs inputs;
            for (int t = 0; t < 3; t++) {
                inputs.textures[t] = draw.textures[t];
            }
            // An offset at or past the end binds no buffer at all; fragmentInputsValid then
            // decides whether the function can do without one.
            if (draw.fragmentBuffer != nullptr && draw.fragmentOffset < draw.fragmentBuffer->length()) {
                inputs.buffer0 = static_cast<const uint8_t*>(draw.fragmentBuffer->contents()) + draw.fragmentOffset;
                inputs.buffer0Length = draw.fragmentBuffer->length() - draw.fragmentOffset;
            }
            if (!qvapple::fragmentInputsValid(draw.pipeline->fragmentFunction()->name(), inputs)) {
                error_ = "fragment function inputs missing";
                continue;
            }
            if (draw.primitive == MTLPrimitiveTypeTriangleStrip) {
                // Each vertex after the second adds a triangle with the two before it, so 4
                // vertices give 0-1-2 and 1-2-3. Writing i + 2 < size keeps the unsigned
                // arithmetic from wrapping when there are fewer than 3.
                for (size_t i = 0; i + 2 < screen.size(); i++) {
                    rasterizeTriangle(screen[i], screen[i + 1], screen[i + 2], target, draw.pipeline, inputs);
                }
            }
            else {
                // Every other primitive type is drawn as separate triangles; one or two vertices
                // left over at the end are ignored.
                for (size_t i = 0; i + 2 < screen.size(); i += 3) {
                    rasterizeTriangle(screen[i], screen[i + 1], screen[i + 2], target, draw.pipeline, inputs);
                }
            }
        }
    }
}

// The rendering is finished when this returns; only the handlers and the final status come later,
// from the completion thread.
void MTLCommandBuffer::commit()
{
    {
        std::lock_guard<std::mutex> guard(statusLock_);
        // Test and change happen under one lock, so of several commits only the first renders and
        // presents.
        if (status_ != MTLCommandBufferStatusNotEnqueued) {
            return;
        }
        status_ = MTLCommandBufferStatusCommitted;
    }
    execute();
    // After execute(), so a drawable is shown with its finished picture. Drawables are presented
    // even when a draw failed.
    for (CAMetalDrawable* drawable : drawables_) {
        drawable->present();
    }
    // Kept alive until its handlers have run.
    retain();
    CompletionThread::instance().post([this] {
        complete();
        // Must come last: it may drop the final reference and destroy this buffer.
        release();
    });
}

void MTLCommandBuffer::complete()
{
    // Runs without statusLock_, so a handler may call status() or error(). It must not wait for
    // this same buffer, because the status that ends the wait is set only after the handlers
    // return.
    for (Handler& handler : handlers_) {
        handler(this);
    }
    // Clearing frees what the handlers captured, before any waiter wakes up.
    handlers_.clear();
    std::lock_guard<std::mutex> guard(statusLock_);
    // error_ was last written in execute(), before this work was posted, so it is final when the
    // status tells others to read it.
    status_ = error_.empty() ? MTLCommandBufferStatusCompleted : MTLCommandBufferStatusError;
    statusCond_.notify_all();
}

void MTLCommandBuffer::waitUntilCompleted()
{
    std::unique_lock<std::mutex> guard(statusLock_);
    // A buffer that was never committed would never complete, so this returns at once instead of
    // blocking for good.
    if (status_ == MTLCommandBufferStatusNotEnqueued) {
        return;
    }
    statusCond_.wait(guard, [this] {
        return status_ == MTLCommandBufferStatusCompleted || status_ == MTLCommandBufferStatusError;
    });
}

MTLCommandBufferStatus MTLCommandBuffer::status() const
{
    std::lock_guard<std::mutex> guard(statusLock_);
    return status_;
}

// Empty until the buffer has ended in failure: a draw that failed during commit() shows here only
// after the handlers have run.
std::string MTLCommandBuffer::error() const
{
    std::lock_guard<std::mutex> guard(statusLock_);
    return status_ == MTLCommandBufferStatusError ? error_ : std::string();
}
