// The stand-in's Metal, QuartzCore and CoreVideo texture cache: half floats
// against the compiler's own, "compiling" shader source, textures over pixel
// buffers without copies, command buffers drawing on the CPU (a shared
// triangle edge drawn once, blending, completion on another thread), the
// bounded nextDrawable and display-link ticks delivered on the main thread.
#include <CoreVideo/CVMetalTextureCache.h>
#include <Metal/Metal.h>
#include <QuartzCore/QuartzCore.h>
#include <dispatch/dispatch.h>
#include <qvapple/half.h>

#include "platform/apple/standin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

struct HalfCase {
    float value;
    uint16_t bits;
};

TEST(MetalHalf, ConvertsEdgeValues)
{
    // A half has a sign bit, five exponent bits with bias 15 and ten fraction bits, so 1.0 is 15
    // << 10 = 0x3C00. 65504 is the largest finite half; 65520 lies midway to 65536 and rounds to
    // infinity. 2^-14 is the smallest normal value and 2^-24 the smallest subnormal; 1e-8 is under
    // half of that and becomes zero.
    const HalfCase cases[] = {
        {0.0f, 0x0000},     {-0.0f, 0x8000},    {1.0f, 0x3C00},     {-2.0f, 0xC000},
        {65504.0f, 0x7BFF}, {65520.0f, 0x7C00}, {1e-8f, 0x0000},    {std::ldexp(1.0f, -24), 0x0001},
        {0.1f, 0x2E66},     {1.0f / 3, 0x3555}, {64.0f, 0x5400},    {std::ldexp(1.0f, -14), 0x0400},
    };
    for (const HalfCase& c : cases) {
        EXPECT_EQ(qvapple::floatToHalf(c.value), c.bits) << c.value;
    }
    EXPECT_EQ(qvapple::halfToFloat(0x3C00), 1.0f);
    EXPECT_EQ(qvapple::halfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(qvapple::halfToFloat(0x7C00), INFINITY);
    // 0x3555 has exponent 13 and fraction 341: 2^-2 * (1 + 341/1024) = 0.333251953125, which is
    // the nearest half to a third and not the float that went in.
    EXPECT_EQ(qvapple::halfToFloat(0x3555), 0.333251953125f);
    // NaN has many bit patterns, so the round trip need only stay NaN.
    EXPECT_TRUE(std::isnan(qvapple::halfToFloat(qvapple::floatToHalf(NAN))));
}

// Walks all 65536 bit patterns. Half to float is exact and compared as a value; the way back
// rounds and is compared as bits.
TEST(MetalHalf, AgreesWithTheCompilersHalfEverywhere)
{
    // Every half back and forth, and floats between them rounding as the
    // compiler rounds.
    for (uint32_t bits = 0; bits < 0x10000; bits++) {
        // memcpy moves the raw bits into the half; a cast would convert the number instead.
        _Float16 h;
        const uint16_t b = uint16_t(bits);
        std::memcpy(&h, &b, 2);
        const float expected = float(h);
        const float got = qvapple::halfToFloat(b);
        // NaN compares unequal even to itself, so it gets its own check and skips the nudged
        // values.
        if (std::isnan(expected)) {
            ASSERT_TRUE(std::isnan(got)) << bits;
            continue;
        }
        ASSERT_EQ(got, expected) << bits;
        // Halves between 1 and 2 are 1/1024 apart. 1.0004 moves 1.0 by less than half a step, so
        // it rounds back; the last factor moves it one whole step. The same factor takes 1.5 up by
        // one and a half steps, exactly midway between two halves, where the tie must go to the
        // even one, 0x3E02.
        for (float nudge : {0.999f, 1.0004f, 1.0009765625f}) {
            const float f = expected * nudge;
            const _Float16 rounded = static_cast<_Float16>(f);
            uint16_t roundedBits;
            std::memcpy(&roundedBits, &rounded, 2);
            ASSERT_EQ(qvapple::floatToHalf(f), roundedBits) << f;
        }
    }
}

// A file that cannot be opened gives an empty string and no error here; the failure shows up
// later, in the test that compiles or edits the text.
std::string shaderSource()
{
    std::ifstream file(QV_SHADER_SOURCE);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The device list is global state: SetUp installs a single device that is low-power, has unified
// memory and is not removable, and TearDown clears the list so that later tests start without one.
class MetalDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvapple::setMetalDevices({{"Test GPU", true, true, false}});
        device = MTLCreateSystemDefaultDevice();
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override
    {
        QvRelease(device);
        qvapple::clearMetalDevices();
    }

    // The fixture owns this reference and TearDown releases it; tests only borrow it.
    MTLDevice* device = nullptr;
};

TEST(MetalDevices, NoneUnlessEnabled)
{
    // Starts from an empty list, whatever ran before in the same process.
    qvapple::clearMetalDevices();
    EXPECT_TRUE(MTLCopyAllDevices().empty());
    EXPECT_EQ(MTLCreateSystemDefaultDevice(), nullptr);

    qvapple::setMetalDevices({{"Removable", false, false, true}, {"Built-in", true, true, false}});
    // The list keeps the order it was set in, which the indexed checks rely on. Each device comes
    // with a reference for the caller, released in the loop below.
    std::vector<MTLDevice*> devices = MTLCopyAllDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->name(), "Removable");
    EXPECT_TRUE(devices[0]->isRemovable());
    EXPECT_TRUE(devices[1]->isLowPower());
    EXPECT_TRUE(devices[1]->hasUnifiedMemory());
    for (MTLDevice* d : devices) {
        d->release();
    }
    qvapple::clearMetalDevices();
}

TEST_F(MetalDevice, CompilesTheShaderSourceAndNamesItsFunctions)
{
    std::string error;
    MTLLibrary* library = device->newLibraryWithSource(shaderSource(), nullptr, &error);
    ASSERT_NE(library, nullptr) << error;
    for (const char* name : {"vs_draw", "ps_draw_biplanar", "ps_draw_triplanar", "ps_draw_rgb"}) {
        MTLFunction* function = library->newFunctionWithName(name);
        ASSERT_NE(function, nullptr) << name;
        function->release();
    }
    // Asking for a name the library does not have gives null, not an error.
    EXPECT_EQ(library->newFunctionWithName("ps_draw_yuv"), nullptr);
    library->release();
}

// One edit to the shader source: the first occurrence of the text to find is swapped for the
// replacement.
struct BrokenSource {
    const char* name;
    const char* find;
    const char* replace;
};

TEST_F(MetalDevice, RefusesSourceMissingAFunction)
{
    // The trailing parenthesis picks the function's name where it takes parameters. In the
    // prototype case the replacement ends the declaration at once and hands the old parameters and
    // body to a function called unused, so the wanted name still appears in the text but has no
    // body.
    const BrokenSource cases[] = {
        {"Renamed", "ps_draw_rgb(", "ps_draw_rgba("},
        // Only a prototype left: declared, not defined.
        {"PrototypeOnly", "ps_draw_triplanar(", "ps_draw_triplanar();\nfloat4 unused("},
        // Mentioned in a comment only.
        {"CommentedOut", "vertex Vertex vs_draw(", "// vertex Vertex vs_draw(...) {}\nvertex Vertex vs_drawn("},
    };
    const std::string source = shaderSource();
    for (const BrokenSource& c : cases) {
        std::string broken = source;
        const size_t at = broken.find(c.find);
        // The search text must be in the source. If the shader's wording changes this stops the
        // test with the case's name, where replace would throw out_of_range.
        ASSERT_NE(at, std::string::npos) << c.name;
        broken.replace(at, strlen(c.find), c.replace);
        std::string error;
        EXPECT_EQ(device->newLibraryWithSource(broken, nullptr, &error), nullptr) << c.name;
        // The message is checked too, so a refusal for some other reason does not pass.
        EXPECT_NE(error.find("undeclared identifier"), std::string::npos) << c.name << ": " << error;
    }
}

TEST_F(MetalDevice, TextureCacheWrapsPlanesWithoutCopying)
{
    CVMetalTextureCacheRef cache = nullptr;
    ASSERT_EQ(CVMetalTextureCacheCreate(nullptr, nullptr, device, nullptr, &cache), kCVReturnSuccess);
    CVPixelBufferRef buffer = nullptr;
    // Ten-bit 4:2:0 in two planes: plane 0 is 6x4 with one 16-bit channel, plane 1 is 3x2 with
    // two. The four refusals below each break one of these facts.
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 6, 4, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, nullptr, &buffer),
              kCVReturnSuccess);

    CVMetalTextureRef wrong = nullptr;
    // Eight bits per channel where the plane stores sixteen.
    EXPECT_EQ(CVMetalTextureCacheCreateTextureFromImage(nullptr, cache, buffer, nullptr, MTLPixelFormatR8Unorm, 6, 4,
                                                        0, &wrong),
              kCVReturnInvalidPixelFormat);
    EXPECT_EQ(wrong, nullptr);
    // The channel width is right, but plane 0 has one channel and this format has two.
    EXPECT_EQ(CVMetalTextureCacheCreateTextureFromImage(nullptr, cache, buffer, nullptr, MTLPixelFormatRG16Unorm, 6,
                                                        4, 0, &wrong),
              kCVReturnInvalidPixelFormat);
    // The format fits plane 1, but the size given is that of the luma plane; chroma is 3x2.
    EXPECT_EQ(CVMetalTextureCacheCreateTextureFromImage(nullptr, cache, buffer, nullptr, MTLPixelFormatRG16Unorm, 6,
                                                        4, 1, &wrong),
              kCVReturnInvalidSize);
    // There is no plane 2. This is reported as a wrong pixel format, although format and size
    // would suit plane 1.
    EXPECT_EQ(CVMetalTextureCacheCreateTextureFromImage(nullptr, cache, buffer, nullptr, MTLPixelFormatRG16Unorm, 3,
                                                        2, 2, &wrong),
              kCVReturnInvalidPixelFormat);

    CVMetalTextureRef chroma = nullptr;
    ASSERT_EQ(CVMetalTextureCacheCreateTextureFromImage(nullptr, cache, buffer, nullptr, MTLPixelFormatRG16Unorm, 3,
                                                        2, 1, &chroma),
              kCVReturnSuccess);
    // The getter only lends the Metal texture, so it is retained here to stay usable after the
    // CoreVideo wrapper is released.
    MTLTexture* texture = QvRetain(CVMetalTextureGetTexture(chroma));
    ASSERT_NE(texture, nullptr);
    // The same address as the plane's, so nothing was copied.
    EXPECT_EQ(texture->memory(), CVPixelBufferGetBaseAddressOfPlane(buffer, 1));

    // Written after wrapping: the texture reads the buffer itself.
    auto* row = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1)) +
                CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
    // Ten-bit samples sit in the upper bits of each 16-bit word: 1023 << 6 = 0xFFC0 and 512 << 6 =
    // 0x8000. The texture still divides by 65535, so full scale reads slightly below 1.
    const uint16_t cb = 0xFFC0;
    const uint16_t cr = 0x8000;
    // A texel takes two channels of two bytes, so texel 1 starts at byte 4. Cb lands in red and
    // Cr, two bytes on, in green.
    std::memcpy(row + 4, &cb, 2);
    std::memcpy(row + 6, &cr, 2);
    const MTLFloat4 texel = texture->read(1, 1);
    EXPECT_FLOAT_EQ(texel.r, 0xFFC0 / 65535.0f);
    EXPECT_FLOAT_EQ(texel.g, 0x8000 / 65535.0f);

    // The Metal texture outlives the CoreVideo one and the caller's buffer
    // reference: it keeps the memory (AddressSanitizer watches).
    CFRelease(chroma);
    CVPixelBufferRelease(buffer);
    EXPECT_FLOAT_EQ(texture->read(1, 1).r, 0xFFC0 / 65535.0f);
    texture->release();
    CFRelease(cache);
}

// A pipeline of the renderer's overlay kind: vs_draw, ps_draw_rgb, blending
// source-alpha over one-minus-source-alpha.
MTLRenderPipelineState* overlayPipeline(MTLDevice* device, MTLPixelFormat format, bool blending)
{
    // The caller owns the returned state. Functions and library are released only after it is
    // made, because the descriptor refers to the functions until then.
    std::string error;
    MTLLibrary* library = device->newLibraryWithSource(shaderSource(), nullptr, &error);
    MTLFunction* vs = library->newFunctionWithName("vs_draw");
    MTLFunction* ps = library->newFunctionWithName("ps_draw_rgb");
    MTLRenderPipelineDescriptor d;
    d.vertexFunction = vs;
    d.fragmentFunction = ps;
    // Must equal the format of the texture drawn into; a later test uses a mismatch to make a draw
    // fail.
    d.colorAttachments[0].pixelFormat = format;
    d.colorAttachments[0].blendingEnabled = blending;
    d.colorAttachments[0].sourceRGBBlendFactor = MTLBlendFactorSourceAlpha;
    // Alpha is blended with the same factors as colour, so source alpha is multiplied by itself:
    // about 0.5 over an opaque target gives 0.25 + 0.5 = 0.75, not 1.
    d.colorAttachments[0].sourceAlphaBlendFactor = MTLBlendFactorSourceAlpha;
    d.colorAttachments[0].destinationRGBBlendFactor = MTLBlendFactorOneMinusSourceAlpha;
    d.colorAttachments[0].destinationAlphaBlendFactor = MTLBlendFactorOneMinusSourceAlpha;
    MTLRenderPipelineState* state = device->newRenderPipelineStateWithDescriptor(d, &error);
    vs->release();
    ps->release();
    library->release();
    return state;
}

// A full-target quad as the renderer builds it: (left, bottom), (left, top),
// (right, bottom), (right, top).
const float kFullQuad[4][8] = {
    {-1, -1, 0, 1, 0, 1, 0, 0},
    {-1, 1, 0, 1, 0, 0, 0, 0},
    {1, -1, 0, 1, 1, 1, 0, 0},
    {1, 1, 0, 1, 1, 0, 0, 0},
};

// A one-texel texture of the colour, as an overlay's.
MTLTexture* texel(MTLDevice* device, const uint8_t (&bgra)[4])
{
    MTLTexture* texture = device->newTextureWithDescriptor(
        MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatBGRA8Unorm, 1, 1, false));
    // The bytes are blue, green, red, alpha, and one row of one texel is 4 bytes long. The caller
    // owns the texture.
    texture->replaceRegion(MTLRegionMake2D(0, 0, 1, 1), 0, bgra, 4);
    return texture;
}

// A command buffer (not committed) that clears the target and draws the
// source over all of it, as the renderer draws an overlay.
MTLCommandBuffer* encodeFullQuad(MTLCommandQueue* queue, MTLRenderPipelineState* pipeline, MTLTexture* source,
                                 MTLTexture* target, MTLClearColor clear)
{
    MTLCommandBuffer* commands = queue->commandBuffer();
    MTLRenderPassDescriptor pass;
    pass.colorAttachments[0].texture = target;
    // The clear gives every pixel a known starting colour, so a test can work out the blended
    // result or recognise a draw that did not happen.
    pass.colorAttachments[0].loadAction = MTLLoadActionClear;
    pass.colorAttachments[0].clearColor = clear;
    MTLRenderCommandEncoder* encoder = commands->renderCommandEncoderWithDescriptor(pass);
    encoder->setRenderPipelineState(pipeline);
    encoder->setFragmentTexture(source, 0);
    // Each vertex is eight floats: position x, y, 0, 1, then the texture coordinates, then two
    // zeros. As a strip the four vertices make two triangles that share the edge from (left, top)
    // to (right, bottom).
    encoder->setVertexBytes(kFullQuad, sizeof(kFullQuad), 0);
    encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
    // Encoding has to end before the command buffer may be committed. The encoder is then
    // released, while the command buffer goes to the caller, who commits and releases it.
    encoder->endEncoding();
    encoder->release();
    return commands;
}

TEST_F(MetalDevice, DrawsEachPixelOfAQuadOnceWithTheBlendAndCompletesElsewhere)
{
    MTLRenderPipelineState* pipeline = overlayPipeline(device, MTLPixelFormatBGRA8Unorm, true);
    ASSERT_NE(pipeline, nullptr);
    // Half-transparent white over opaque blue: a pixel blended twice (on the
    // quad's diagonal) would come out lighter.
    MTLTexture* source = texel(device, {255, 255, 255, 128});
    MTLTexture* target = device->newTextureWithDescriptor(
        MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatBGRA8Unorm, 8, 8, false));

    MTLCommandQueue* queue = device->newCommandQueue();
    MTLCommandBuffer* commands = encodeFullQuad(queue, pipeline, source, target, MTLClearColorMake(0, 0, 1, 1));

    // Atomic because the handler writes them on another thread.
    std::atomic<bool> handlerOnOtherThread{false};
    std::atomic<int> handlerRuns{0};
    const auto committer = std::this_thread::get_id();
    // Handlers must be added before the commit. This one captures locals by reference, so the test
    // may not return before it has run.
    commands->addCompletedHandler([&](MTLCommandBuffer*) {
        handlerOnOtherThread = std::this_thread::get_id() != committer;
        handlerRuns++;
    });
    // The encoder's references are the command buffer's now.
    pipeline->release();
    source->release();
    commands->commit();
    // Returns only once the handler has run as well, which the run count read on the next line
    // depends on.
    commands->waitUntilCompleted();
    EXPECT_EQ(handlerRuns.load(), 1);
    EXPECT_TRUE(handlerOnOtherThread.load());
    EXPECT_EQ(commands->status(), MTLCommandBufferStatusCompleted);
    commands->release();

    for (size_t y = 0; y < 8; y++) {
        for (size_t x = 0; x < 8; x++) {
            const MTLFloat4 c = target->read(x, y);
            // Red is 1 * 128/255 over 0, about 0.502. A pixel covered by both triangles would be
            // blended again and reach about 0.75, far outside the tolerance. Blue is 1 in source
            // and target, so it stays 1 either way and shows that the clear colour arrived.
            ASSERT_NEAR(c.r, 128 / 255.0f, 1.5 / 255) << x << "," << y;
            ASSERT_NEAR(c.b, 1.0f, 0.5 / 255) << x << "," << y;
        }
    }
    target->release();
    queue->release();
}

// The pipeline is built for BGRA8 and the target is BGR10A2. The mismatch comes out as an error
// status after completion, not when the draw is encoded.
TEST_F(MetalDevice, ADrawIntoATargetOfAnotherFormatIsLost)
{
    MTLRenderPipelineState* pipeline = overlayPipeline(device, MTLPixelFormatBGRA8Unorm, false);
    MTLTexture* source = texel(device, {255, 255, 255, 255});
    MTLTexture* target = device->newTextureWithDescriptor(
        MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatBGR10A2Unorm, 4, 4, false));
    MTLCommandQueue* queue = device->newCommandQueue();
    MTLCommandBuffer* commands = encodeFullQuad(queue, pipeline, source, target, MTLClearColorMake(0, 0, 0, 0));
    commands->commit();
    commands->waitUntilCompleted();
    EXPECT_EQ(commands->status(), MTLCommandBufferStatusError);
    // The clear colour is 0 and the source is opaque white, so a draw that went through would read
    // 1 here.
    EXPECT_EQ(target->read(2, 2).r, 0.0f);
    commands->release();
    pipeline->release();
    source->release();
    target->release();
    queue->release();
}

TEST(MetalLayer, NextDrawableWaitsBoundedForAFreeOne)
{
    auto* layer = new CAMetalLayer;
    layer->setDrawableSize({16, 8});
    layer->setPixelFormat(MTLPixelFormatBGR10A2Unorm);
    CAMetalDrawable* held[3];
    // The loop variable is a reference to the pointer, so each drawable is stored in the array.
    // Three of them use up the layer's supply.
    for (CAMetalDrawable*& drawable : held) {
        drawable = layer->nextDrawable();
        ASSERT_NE(drawable, nullptr);
        EXPECT_EQ(drawable->texture()->pixelFormat(), MTLPixelFormatBGR10A2Unorm);
        EXPECT_EQ(drawable->texture()->width(), 16u);
    }
    EXPECT_EQ(layer->drawablesInUse(), 3);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(layer->nextDrawable(), nullptr);
    const auto waited = std::chrono::steady_clock::now() - start;
    // With none free the call waits about a second and then returns null. The lower bound shows
    // that it really waited, the upper one that it does not hang.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(3));

    // One coming back on another thread ends a wait.
    std::thread giver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Happens while the main thread is inside nextDrawable. This reference is now spent, so
        // held[0] is not released again below.
        held[0]->release();
    });
    CAMetalDrawable* next = layer->nextDrawable();
    giver.join();
    ASSERT_NE(next, nullptr);
    next->release();
    held[1]->release();
    held[2]->release();
    // All four drawables handed out are back: one through the other thread, three released here.
    EXPECT_EQ(layer->drawablesInUse(), 0);
    layer->release();
}

// The flags start true and stay false after the first bad tick, so they speak for every call. With
// no calls they would still be true, which is why the test also checks the count.
class CountingDelegate : public CAMetalDisplayLinkDelegate {
public:
    void metalDisplayLinkNeedsUpdate(CAMetalDisplayLink*, const CAMetalDisplayLinkUpdate& update) override
    {
        calls++;
        onMainThread = onMainThread && qvapple::isMainThread();
        hadDrawable = hadDrawable && update.drawable != nullptr;
        // A tick can sit in the main queue for a while before it is drained, so its target time
        // may already have passed; half a second of slack allows for that.
        targetAhead = targetAhead && update.targetTimestamp > CACurrentMediaTime() - 0.5;
    }
    int calls = 0;
    bool onMainThread = true;
    bool hadDrawable = true;
    bool targetAhead = true;
};

// Gives up silently after five seconds, so a link that never ticks fails the caller's own checks
// and does not hang the test. Nothing is drained here; the blocks are only counted.
void waitForQueuedBlocks(int count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (qvapple::pendingMainQueueBlocks() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST(MetalDisplayLink, TicksReachTheDelegateOnTheMainThreadUntilInvalidated)
{
    qvapple::markMainThread();
    // Blocks left by earlier tests would count towards the waits below.
    qvapple::drainMainQueue();
    auto* layer = new CAMetalLayer;
    layer->setDrawableSize({8, 8});
    // Declared before the link and on the stack: it outlives the link, which is released before
    // the test ends.
    CountingDelegate delegate;
    auto* link = new CAMetalDisplayLink(layer);
    // 200 ticks a second is one every 5 ms, so two of them are queued quickly.
    link->setPreferredFrameRateRange(CAFrameRateRangeMake(200, 200, 200));
    link->setDelegate(&delegate);
    link->addToMainRunLoop();

    waitForQueuedBlocks(2);
    EXPECT_EQ(delegate.calls, 0) << "ticks wait for the main thread";
    qvapple::drainMainQueue();
    EXPECT_GE(delegate.calls, 2);
    EXPECT_TRUE(delegate.onMainThread);
    EXPECT_TRUE(delegate.hadDrawable);
    EXPECT_TRUE(delegate.targetAhead);
    // Every drawable given to a tick went back once its call was over; one kept per tick would
    // soon exhaust the layer.
    EXPECT_EQ(layer->drawablesInUse(), 0);

    // Ticks queued before invalidate call nothing, even once the link is
    // gone.
    waitForQueuedBlocks(2);
    // Ticks may still arrive, but they are only queued: no drain happens between reading the count
    // and invalidating.
    const int before = delegate.calls;
    link->invalidate();
    link->release();
    // Runs the blocks still queued for a link that has been released. They must neither reach the
    // delegate nor touch the link.
    qvapple::drainMainQueue();
    EXPECT_EQ(delegate.calls, before);
    layer->release();
}

}  // namespace
