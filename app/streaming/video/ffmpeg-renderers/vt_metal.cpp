/*
 * Draws frames and overlays with Metal, from VideoToolbox buffers or software-decoded planes.
 * renderFrame rebuilds whatever depends on the frame's format or size and takes a DrawState
 * snapshot. It then draws at once into the next drawable or, with a display link, parks frame and
 * snapshot in a one-place slot that drawableNeedsUpdate empties on the main thread. Layer and link
 * changes go to the main queue through the shared MainThreadState, whose alive flag turns late
 * blocks into no-ops. As the layer changes later than the frames, drawables are compared with the
 * snapshot first. frameMutex guards the slot, overlayLock the overlay textures.
 */
#include "vt_metal.h"

#include "settings/path.h"
#include "streaming/session.h"
#include "streaming/streamutils.h"

#include <dispatch/dispatch.h>

#ifndef __APPLE__
#include <platform/apple/avframepixelbuffer.h>
#include <qvapple/osversion.h>
#include <qvapple/sdlmetal.h>
#endif

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

namespace {

// SDL's Metal view calls and the OS check, by their Mac names in one place.
namespace mac {

#ifdef __APPLE__
SDL_MetalView createView(SDL_Window* window)
{
    return SDL_Metal_CreateView(window);
}
void destroyView(SDL_MetalView view)
{
    SDL_Metal_DestroyView(view);
}
CAMetalLayer* getLayer(SDL_MetalView view)
{
    // The bridge cast moves no ownership: the layer stays with SDL's view, so it must not be used
    // after destroyView.
    return (__bridge CAMetalLayer*)SDL_Metal_GetLayer(view);
}
void getDrawableSize(SDL_Window* window, int* width, int* height)
{
    SDL_Metal_GetDrawableSize(window, width, height);
}
bool isMacOS14()
{
    if (@available(macOS 14.0, *)) {
        return true;
    }
    return false;
}
#else
SDL_MetalView createView(SDL_Window* window)
{
    return qvapple::metalCreateView(window);
}
void destroyView(SDL_MetalView view)
{
    qvapple::metalDestroyView(view);
}
CAMetalLayer* getLayer(SDL_MetalView view)
{
    return static_cast<CAMetalLayer*>(qvapple::metalGetLayer(view));
}
void getDrawableSize(SDL_Window* window, int* width, int* height)
{
    qvapple::metalGetDrawableSize(window, width, height);
}
bool isMacOS14()
{
    return qvapple::isMacOSAtLeast(14, 0);
}
#endif

}  // namespace mac

// Rounds to half precision and returns the raw bits for a shader's half values: 1.0 gives 0x3C00.
// memcpy reads the bits without breaking the aliasing rules.
uint16_t toHalf(float value)
{
    const _Float16 half = static_cast<_Float16>(value);
    uint16_t bits;
    std::memcpy(&bits, &half, sizeof(bits));
    return bits;
}

// Posts the event on which the session recreates decoder and renderer. renderFrame uses it when
// the state for a frame cannot be built. SDL copies the event, so a local one will do.
void pushRenderDeviceReset()
{
    SDL_Event event{};
    event.type = SDL_RENDER_DEVICE_RESET;
    SDL_PushEvent(&event);
}

// Position takes 16 bytes and texCoords 8; the padding fills the struct up to 32, the multiple of
// 16 that a four-float vector's alignment asks for in a Metal array.
struct Vertex {
    float position[4];
    float texCoords[2];
    float padding[2];
};
static_assert(sizeof(Vertex) == 32, "Vertex must have Metal's layout");

// The four vertices of a triangle strip over a rectangle in normalised
// device coordinates (y up), the texture upright on it.
void quadVertices(const SDL_FRect& rect, Vertex out[4])
{
    const float left = rect.x;
    const float bottom = rect.y;
    const float right = rect.x + rect.w;
    const float top = rect.y + rect.h;
    // Texture rows count downwards while y points up, so the bottom corners take v = 1 and the top
    // ones v = 0. The order left bottom, left top, right bottom, right top gives two triangles
    // sharing a diagonal. A rectangle of {-1, -1, 2, 2} covers the whole target.
    out[0] = {{left, bottom, 0, 1}, {0, 1}, {0, 0}};
    out[1] = {{left, top, 0, 1}, {0, 0}, {0, 0}};
    out[2] = {{right, bottom, 0, 1}, {1, 1}, {0, 0}};
    out[3] = {{right, top, 0, 1}, {1, 0}, {0, 0}};
}

// A reference the main-thread blocks hold on a retained object.
template <typename T>
std::shared_ptr<T> holdMetal(T* object)
{
    // Takes over the caller's reference and adds none, so the caller must not release the object
    // as well. shared_ptr runs a custom deleter for a null pointer too.
    return std::shared_ptr<T>(object, [](T* p) { QvRelease(p); });
}

std::shared_ptr<std::remove_pointer_t<CGColorSpaceRef>> holdColorSpace(CGColorSpaceRef space)
{
    return {space, [](CGColorSpaceRef p) { CGColorSpaceRelease(p); }};
}

}  // namespace

// Hands on the link's drawable and the time it is meant to appear. drawableNeedsUpdate does not
// release that drawable, unlike the one renderFrame gets from nextDrawable.
void DisplayLinkDelegate::metalDisplayLinkNeedsUpdate(CAMetalDisplayLink*, const CAMetalDisplayLinkUpdate& update)
{
    _renderer->drawableNeedsUpdate(update.drawable, update.targetTimestamp);
}

// Balances the retains in currentDrawState. The renderer may replace its buffers and pipelines
// while a parked frame still needs the old ones; they go when the last holder of the snapshot
// does.
VTMetalRenderer::DrawState::~DrawState()
{
    QvRelease(cscParamsBuffer);
    QvRelease(videoPipelineState);
    QvRelease(overlayPipelineState);
    QvRelease(videoVertexBuffer);
}

IFFmpegRenderer* VTMetalRendererFactory::createRenderer(bool hwAccel)
{
    return new VTMetalRenderer(hwAccel);
}

VTMetalRenderer::VTMetalRenderer(bool hwAccel)
    : VTBaseRenderer(RendererVtMetal), hwAccel(hwAccel), mainThread(std::make_shared<MainThreadState>())
{
    // The state sits in a shared_ptr so that queued blocks can hold it beyond the renderer's life.
    // This raw pointer back is for use only while alive is true.
    mainThread->renderer = this;
    frameMutex = SDL_CreateMutex();
    frameCond = SDL_CreateCond();
}

// The link, its delegate and the layer pointer are also used by main-queue blocks, with no lock,
// so destruction belongs on the main thread.
VTMetalRenderer::~VTMetalRenderer()
{
    // Blocks still queued for the main thread find the renderer gone.
    mainThread->alive = false;
    // The link goes first: its callback reaches the delegate, the frame slot and the mutex, all of
    // which are freed below.
    if (mac::isMacOS14() && mainThread->metalDisplayLink != nullptr) {
        mainThread->metalDisplayLink->invalidate();
        mainThread->metalDisplayLink->release();
        mainThread->metalDisplayLink = nullptr;
    }
    delete mainThread->delegate;
    mainThread->delegate = nullptr;
    mainThread->layer = nullptr;

    // Frees a frame that was parked but never drawn, and does nothing when the slot is empty.
    av_frame_free(&nextFrame);
    nextFrameState.reset();
    SDL_DestroyCond(frameCond);
    SDL_DestroyMutex(frameMutex);

    av_buffer_unref(&hwDeviceContext);
    // Gives up the cached snapshot's references; the renderer's own references to the same objects
    // are released one by one below.
    drawState.reset();
    QvRelease(cscParamsBuffer);
    QvRelease(videoVertexBuffer);
    QvRelease(videoPipelineState);
    for (MTLTexture*& texture : overlayTextures) {
        QvRelease(texture);
        texture = nullptr;
    }
    for (MTLTexture*& texture : softwareTextures) {
        QvRelease(texture);
        texture = nullptr;
    }
    QvRelease(overlayPipelineState);
    QvRelease(shaderLibrary);
    QvRelease(commandQueue);
    if (textureCache != nullptr) {
        CFRelease(textureCache);
    }
    if (metalView != nullptr) {
        mac::destroyView(metalView);
    }
    QvRelease(device);
}

// Prefers the first GPU that is low-power or shares memory with the CPU, then the first that is
// not removable, then the system default. On a Mac with an integrated and a discrete GPU the
// integrated one is taken. The caller owns the returned reference; null makes initialize fail as
// unusable.
MTLDevice* VTMetalRenderer::selectMetalDevice()
{
    const char* force = getenv("VT_FORCE_METAL");
    if (force != nullptr && strcmp(force, "0") == 0) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Avoiding Metal renderer due to VT_FORCE_METAL=0 override.");
        return nullptr;
    }

    std::vector<MTLDevice*> devices = MTLCopyAllDevices();
    if (devices.empty()) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "No Metal device found!");
        return nullptr;
    }

    MTLDevice* chosen = nullptr;
    for (MTLDevice* candidate : devices) {
        if (candidate->isLowPower() || candidate->hasUnifiedMemory()) {
            chosen = candidate;
            break;
        }
    }
    if (chosen == nullptr) {
        for (MTLDevice* candidate : devices) {
            if (!candidate->isRemovable()) {
                chosen = candidate;
                break;
            }
        }
    }
    // Taken before the loop below drops the references that came with the list, so the chosen
    // device outlives it.
    QvRetain(chosen);
    for (MTLDevice* candidate : devices) {
        candidate->release();
    }
    return chosen != nullptr ? chosen : MTLCreateSystemDefaultDevice();
}

bool VTMetalRenderer::initialize(PDECODER_PARAMETERS params)
{
    window = params->window;
    // Minimum, maximum and preferred rate are all the stream's own, so the display link is asked
    // for exactly that rate.
    frameRateRange = CAFrameRateRangeMake(float(params->frameRate), float(params->frameRate), float(params->frameRate));

    device = selectMetalDevice();
    if (device == nullptr) {
        initFailureReason = InitFailureUnusable;
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Selected Metal device: %s", device->name().c_str());

    // Only hardware decoding depends on what VideoToolbox and the GPU can decode; a software
    // decoder just needs a device to draw with.
    if (hwAccel && !checkDecoderCapabilities(device, params)) {
        return false;
    }

    const int err = createHwDeviceContext(&hwDeviceContext);
    if (err < 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "av_hwdevice_ctx_create() failed for VT decoder: %d", err);
        initFailureReason = InitFailureUnusable;
        return false;
    }

    // The cache's textures are only ever read by shaders (kCVMetalTextureUsage
    // 1); the stand-in has no dictionaries to say so and reads them anyway.
    const CVReturn cvErr = CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, device, nullptr, &textureCache);
    if (cvErr != kCVReturnSuccess) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "CVMetalTextureCacheCreate() failed: %d", cvErr);
        return false;
    }

    // The shaders are compiled from source at start-up and looked up by name in
    // updateColorSpaceIfNeeded, so a function renamed in the file has to be renamed there as well.
    const QByteArray source = Path::readDataFile("vt_renderer.metal");
    std::string compileError;
    shaderLibrary = device->newLibraryWithSource(source.toStdString(), nullptr, &compileError);
    if (shaderLibrary == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to compile shaders");
        return false;
    }
    commandQueue = device->newCommandQueue();

    // A test instance gets no view and no layer. renderFrame then returns at once, while
    // testRenderFrame still works, as it needs just the texture cache.
    if (!params->testOnly) {
        metalView = mac::createView(window);
        if (metalView == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_Metal_CreateView() failed: %s", SDL_GetError());
            return false;
        }
        metalLayer = mac::getLayer(metalView);
        metalLayer->setDevice(device);
        // Follows the negotiated 10-bit format, before any frame has shown whether it really
        // carries HDR.
        metalLayer->setWantsExtendedDynamicRangeContent((params->videoFormat & VIDEO_MASK_10BIT) != 0);
        metalLayer->setDisplaySyncEnabled(params->enableVsync);
        displaySyncEnabled = params->enableVsync;
        layerPixelFormat = metalLayer->pixelFormat();
        mainThread->layer = metalLayer;
    }
    return true;
}

bool VTMetalRenderer::prepareDecoderContext(AVCodecContext* context, AVDictionary**)
{
    // Without a device context libavcodec decodes on the CPU, which is what software mode wants.
    if (hwAccel) {
        context->hw_device_ctx = av_buffer_ref(hwDeviceContext);
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using Metal renderer with %s decoding",
                hwAccel ? "hardware" : "software");
    return true;
}

// Names the sample layout behind a frame. For a VideoToolbox frame it comes from the frames
// context or, without one, from the pixel buffer's type; a software frame's format already is the
// layout.
AVPixelFormat VTMetalRenderer::softwareFormatOf(const AVFrame* frame)
{
    if (frame->format == AV_PIX_FMT_VIDEOTOOLBOX) {
        if (frame->hw_frames_ctx != nullptr) {
            return reinterpret_cast<AVHWFramesContext*>(frame->hw_frames_ctx->data)->sw_format;
        }
        auto buffer = reinterpret_cast<CVPixelBufferRef>(frame->data[3]);
        return qvapple::softwareFormatForPixelFormatType(CVPixelBufferGetPixelFormatType(buffer));
    }
    return static_cast<AVPixelFormat>(frame->format);
}

// Works out the matrix and offsets that turn sampled YCbCr into RGB. Limited-range 8-bit video has
// max 255 and step 1: yOff is 16, yScale 255/219 or about 1.164, and cScale 255/224 or about
// 1.138. At 10 bits step is 4, so black lies at 64 and the chroma midpoint at 512.
VTMetalRenderer::CscParams VTMetalRenderer::computeCscParams(const AVFrame* frame)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(softwareFormatOf(frame));
    // An unknown layout is treated as 8-bit.
    const int bits = desc != nullptr ? desc->comp[0].depth : 8;
    const bool full = isFrameFullRange(frame);
    const double max = std::ldexp(1.0, bits) - 1;
    const double step = std::ldexp(1.0, bits - 8);

    const double yOff = full ? 0 : 16 * step;
    const double cOff = std::ldexp(1.0, bits - 1);
    const double yScale = max / ((full ? max : 235 * step) - yOff);
    // Limited-range chroma runs from 16 to 240 and so shares its lower end with luma, which is why
    // yOff appears here as well. In full range both scales come out as 1.
    const double cScale = max / ((full ? max : 240 * step) - yOff);

    double crToR;
    double cbToG;
    double crToG;
    double cbToB;
    // The red and blue factors are 2 * (1 - Kr) and 2 * (1 - Kb) of each standard: for BT.709, 2 *
    // (1 - 0.2126) = 1.5748. The default case serves BT.601 and any value not listed.
    switch (getFrameColorspace(frame)) {
    case COLORSPACE_BT2020:
        crToR = 1.4746;
        cbToG = -0.1646;
        crToG = -0.5714;
        cbToB = 1.8814;
        break;
    case COLORSPACE_BT709:
        crToR = 1.5748;
        cbToG = -0.1873;
        crToG = -0.4681;
        cbToB = 1.8556;
        break;
    default:
        crToR = 1.4020;
        cbToG = -0.3441;
        crToG = -0.7141;
        cbToB = 1.7720;
        break;
    }

    // Rows Y, Cb, Cr of each output column R, G, B.
    const double matrix[3][3] = {
        {yScale, 0, crToR * cScale},
        {yScale, cbToG * cScale, crToG * cScale},
        {yScale, cbToB * cScale, 0},
    };

    CscParams params{};
    for (int column = 0; column < 3; column++) {
        for (int row = 0; row < 3; row++) {
            params.matrix[column][row] = toHalf(float(matrix[column][row]));
        }
    }
    // Offsets are fractions of full scale, as a normalised texture returns them: in 8-bit limited
    // range 16/255 or about 0.063 for luma, and 128/255 or about 0.502 for both chroma channels.
    params.offsets[0] = toHalf(float(yOff / max));
    params.offsets[1] = toHalf(float(cOff / max));
    params.offsets[2] = toHalf(float(cOff / max));
    return params;
}

// Rebuilds what depends on the frame's format: layer properties, conversion parameters and both
// pipelines. The last layout and the HDR flag are updated before anything is built, so a failed
// rebuild is not repeated by itself; on false renderFrame asks for a device reset instead.
bool VTMetalRenderer::updateColorSpaceIfNeeded(const AVFrame* frame)
{
    const bool formatChanged = frameFormatChanged(frame);
    // A VideoToolbox frame without a frames context carries its layout in
    // its buffer type, which the cache above does not see.
    const AVPixelFormat softwareFormat = softwareFormatOf(frame);
    const bool layoutChanged = softwareFormat != lastSoftwareFormat;
    lastSoftwareFormat = softwareFormat;
    // Taken before the blobs are read: a setHdrMode in between is seen at
    // the next frame.
    const bool hdrChanged = hdrMetadataChanged.exchange(false);
    // The layout and HDR checks above have side effects, storing the new layout and clearing the
    // flag. They run in full before this test, since a chained condition could skip one and cause
    // a second rebuild on the next frame.
    if (!formatChanged && !layoutChanged && !hdrChanged) {
        return true;
    }

    const int colorspace = getFrameColorspace(frame);

    // A new link comes with the new format (setupDisplayLink).
    if (mac::isMacOS14()) {
        // Makes setupDisplayLink, called later for this same frame, queue a new link. Its block
        // runs after the one queued below, which removes the old link, because the main queue
        // works in order.
        displayLinkRequested = false;
    }

    MTLPixelFormat pixelFormat;
    CFStringRef colorSpaceName;
    // BT.2020 gets a 10-bit target, with the PQ colour space only if the frame's transfer function
    // is PQ. Everything else is drawn in 8 bits, with sRGB standing for whatever is not BT.709.
    if (colorspace == COLORSPACE_BT2020) {
        pixelFormat = MTLPixelFormatBGR10A2Unorm;
        colorSpaceName = frame->color_trc == AVCOL_TRC_SMPTE2084 ? kCGColorSpaceITUR_2100_PQ : kCGColorSpaceITUR_2020;
    }
    else {
        pixelFormat = MTLPixelFormatBGRA8Unorm;
        colorSpaceName = colorspace == COLORSPACE_BT709 ? kCGColorSpaceITUR_709 : kCGColorSpaceSRGB;
    }

    CscParams params = computeCscParams(frame);

    float chromaX;
    float chromaY;
    // The shift follows where the chroma samples sit: x is 0.5 for left-sited ones, y is 0.5 for
    // top and -0.5 for bottom, and 0 means centred. An unspecified location falls to the default
    // and is taken as left-sited, (0.5, 0).
    switch (frame->chroma_location) {
    case AVCHROMA_LOC_CENTER:
        chromaX = 0;
        chromaY = 0;
        break;
    case AVCHROMA_LOC_TOPLEFT:
        chromaX = 0.5f;
        chromaY = 0.5f;
        break;
    case AVCHROMA_LOC_TOP:
        chromaX = 0;
        chromaY = 0.5f;
        break;
    case AVCHROMA_LOC_BOTTOMLEFT:
        chromaX = 0.5f;
        chromaY = -0.5f;
        break;
    case AVCHROMA_LOC_BOTTOM:
        chromaX = 0;
        chromaY = -0.5f;
        break;
    default:
        chromaX = 0.5f;
        chromaY = 0;
        break;
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(softwareFormat);
    if (desc == nullptr) {
        chromaX = 0;
        chromaY = 0;
    }
    else {
        // An axis without subsampling has a chroma sample for each luma sample and needs no shift.
        // 4:4:4 thus ends at (0, 0), and 4:2:2 loses just its vertical part.
        if (desc->log2_chroma_w == 0) {
            chromaX = 0;
        }
        if (desc->log2_chroma_h == 0) {
            chromaY = 0;
        }
    }
    params.chromaOffset[0] = toHalf(chromaX);
    params.chromaOffset[1] = toHalf(chromaY);

    CFDataRef mastering = nullptr;
    CFDataRef light = nullptr;
    copyHdrMetadata(&mastering, &light);
    CAEDRMetadata* edrMetadata = nullptr;
    // Needs a PQ frame and the mastering blob; light levels alone are not enough. Otherwise
    // edrMetadata stays null, and the block below clears what the layer had before.
    if (frame->color_trc == AVCOL_TRC_SMPTE2084 && mastering != nullptr) {
        edrMetadata = CAEDRMetadata::HDR10MetadataWithDisplayInfo(mastering, light, 203.0f);
    }
    if (mastering != nullptr) {
        CFRelease(mastering);
    }
    if (light != nullptr) {
        CFRelease(light);
    }

    // The samples' scale in their words: 10-bit values at the bottom of
    // 16-bit words read as a 64th of full scale, MSB-aligned ones as full
    // scale. VideoToolbox keeps its samples at the top.
    double bitnessScaleFactor = 1.0;
    // For yuv420p10le, step 2, depth 10 and shift 0 give 2^(16 - 10) = 64. P010 has a shift of 6
    // and gives 1, as does any 8-bit planar format.
    if (frame->format != AV_PIX_FMT_VIDEOTOOLBOX && desc != nullptr) {
        const AVComponentDescriptor& luma = desc->comp[0];
        bitnessScaleFactor = std::ldexp(1.0, 8 * luma.step - luma.depth - luma.shift);
    }
    params.bitnessScaleFactor = toHalf(float(bitnessScaleFactor));

    // The layer's properties change on the main thread, in order with the
    // link's replacement; frames drawn before then keep their own format.
    {
        // The block captures the shared state and never this: it may run after the renderer is
        // gone, and then finds alive false and stops.
        auto state = mainThread;
        auto space = holdColorSpace(CGColorSpaceCreateWithName(colorSpaceName));
        auto edr = holdMetal(edrMetadata);
        const bool invalidateLink = mac::isMacOS14();
        dispatch_async(dispatch_get_main_queue(), [state, pixelFormat, space, edr, invalidateLink] {
            if (!state->alive || state->layer == nullptr) {
                return;
            }
            // The old link goes before the layer changes; setupDisplayLink's block, queued later,
            // attaches a fresh one to the layer in its new format.
            if (invalidateLink && state->metalDisplayLink != nullptr) {
                state->metalDisplayLink->invalidate();
                state->metalDisplayLink->release();
                state->metalDisplayLink = nullptr;
            }
            state->layer->setPixelFormat(pixelFormat);
            state->layer->setColorspace(space.get());
            state->layer->setEDRMetadata(edr.get());
        });
    }

    // The new buffer is made before the old one is released, so after a failure the member still
    // points to a live object. Both pipelines below are replaced in the same way.
    MTLBuffer* newParams = device->newBufferWithBytes(&params, sizeof(params),
                                                      MTLResourceCPUCacheModeWriteCombined |
                                                          MTLResourceStorageModeManaged);
    if (newParams == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create CSC parameters buffer");
        return false;
    }
    QvRelease(cscParamsBuffer);
    cscParamsBuffer = newParams;

    int planes;
    if (frame->format == AV_PIX_FMT_VIDEOTOOLBOX) {
        planes = int(CVPixelBufferGetPlaneCount(reinterpret_cast<CVPixelBufferRef>(frame->data[3])));
    }
    else {
        planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(frame->format));
    }

    std::string error;
    MTLFunction* vertexFunction = shaderLibrary->newFunctionWithName("vs_draw");
    // Two planes mean luma plus interleaved chroma; any other count uses the shader that reads
    // three separate planes.
    MTLFunction* videoFunction =
        shaderLibrary->newFunctionWithName(planes == 2 ? "ps_draw_biplanar" : "ps_draw_triplanar");
    MTLRenderPipelineDescriptor videoDescriptor;
    videoDescriptor.vertexFunction = vertexFunction;
    videoDescriptor.fragmentFunction = videoFunction;
    // Metal requires a pipeline's attachment format to equal that of the texture it draws into.
    // This is what the pixel format comparisons in renderFrame and drawableNeedsUpdate protect.
    videoDescriptor.colorAttachments[0].pixelFormat = pixelFormat;
    MTLRenderPipelineState* newVideoPipeline = device->newRenderPipelineStateWithDescriptor(videoDescriptor, &error);
    QvRelease(videoFunction);
    if (newVideoPipeline == nullptr) {
        QvRelease(vertexFunction);
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create video pipeline state");
        return false;
    }
    QvRelease(videoPipelineState);
    videoPipelineState = newVideoPipeline;

    MTLFunction* overlayFunction = shaderLibrary->newFunctionWithName("ps_draw_rgb");
    MTLRenderPipelineDescriptor overlayDescriptor;
    overlayDescriptor.vertexFunction = vertexFunction;
    overlayDescriptor.fragmentFunction = overlayFunction;
    auto& attachment = overlayDescriptor.colorAttachments[0];
    attachment.pixelFormat = pixelFormat;
    // Lays the overlay over the video by its alpha: result = source * a + video * (1 - a). White
    // at alpha 0.5 over black gives 0.5.
    attachment.blendingEnabled = true;
    attachment.rgbBlendOperation = MTLBlendOperationAdd;
    attachment.alphaBlendOperation = MTLBlendOperationAdd;
    attachment.sourceRGBBlendFactor = MTLBlendFactorSourceAlpha;
    attachment.sourceAlphaBlendFactor = MTLBlendFactorSourceAlpha;
    attachment.destinationRGBBlendFactor = MTLBlendFactorOneMinusSourceAlpha;
    attachment.destinationAlphaBlendFactor = MTLBlendFactorOneMinusSourceAlpha;
    MTLRenderPipelineState* newOverlayPipeline =
        device->newRenderPipelineStateWithDescriptor(overlayDescriptor, &error);
    QvRelease(overlayFunction);
    QvRelease(vertexFunction);
    if (newOverlayPipeline == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create overlay pipeline state");
        return false;
    }
    QvRelease(overlayPipelineState);
    overlayPipelineState = newOverlayPipeline;

    layerPixelFormat = pixelFormat;
    // Forgets the cached snapshot so that currentDrawState builds one from the new objects. A
    // parked frame keeps the old snapshot and is still drawn with matching state.
    drawState.reset();
    return true;
}

// Keeps the video's quad in step with the frame size and the drawable size. Both are compared on
// each call, so a resized window is picked up at the next frame without any notification.
bool VTMetalRenderer::updateVideoVertices(const AVFrame* frame)
{
    int width = 0;
    int height = 0;
    mac::getDrawableSize(window, &width, &height);
    if (videoVertexBuffer != nullptr && frame->width == vertexFrameWidth && frame->height == vertexFrameHeight &&
        width == drawableWidth && height == drawableHeight) {
        return true;
    }

    // dst starts out as the whole drawable; the first helper fits the frame into it, and the
    // second turns the result into the coordinates quadVertices takes.
    SDL_Rect src = {0, 0, frame->width, frame->height};
    SDL_Rect dst = {0, 0, width, height};
    StreamUtils::scaleSourceToDestinationSurface(&src, &dst);
    SDL_FRect rect;
    StreamUtils::screenSpaceToNormalizedDeviceCoords(&dst, &rect, width, height);

    Vertex vertices[4];
    quadVertices(rect, vertices);
    MTLBuffer* buffer = device->newBufferWithBytes(vertices, sizeof(vertices), MTLResourceCPUCacheModeWriteCombined |
                                                                                    MTLResourceStorageModeManaged);
    if (buffer == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create video vertex buffer");
        return false;
    }
    QvRelease(videoVertexBuffer);
    videoVertexBuffer = buffer;

    // Recorded only once the buffer exists, so after a failure the sizes still differ and the next
    // call tries again. The drawable size also goes into the snapshot.
    vertexFrameWidth = frame->width;
    vertexFrameHeight = frame->height;
    drawableWidth = width;
    drawableHeight = height;
    drawState.reset();
    return true;
}

// Returns one snapshot for all frames until a format or size change resets it. It is const once
// built, so the main thread can read it without a lock while this side prepares the next.
std::shared_ptr<const VTMetalRenderer::DrawState> VTMetalRenderer::currentDrawState()
{
    if (!drawState) {
        auto state = std::make_shared<DrawState>();
        // Each object is retained for the snapshot, which must survive the renderer replacing its
        // own pointer.
        state->cscParamsBuffer = QvRetain(cscParamsBuffer);
        state->videoPipelineState = QvRetain(videoPipelineState);
        state->overlayPipelineState = QvRetain(overlayPipelineState);
        state->videoVertexBuffer = QvRetain(videoVertexBuffer);
        state->pixelFormat = layerPixelFormat;
        state->drawableWidth = drawableWidth;
        state->drawableHeight = drawableHeight;
        drawState = std::move(state);
    }
    return drawState;
}

// Asks for a display link where one is wanted: macOS 14, Apple silicon, V-sync on and a layer to
// attach to. In other cases displayLinkRequested stays false and renderFrame draws directly.
void VTMetalRenderer::setupDisplayLink()
{
    if (!mac::isMacOS14() || displayLinkRequested || metalLayer == nullptr || !displaySyncEnabled ||
        !isAppleSilicon()) {
        return;
    }
    // Set at once, although the link appears only when the main queue gets there. From this frame
    // on renderFrame parks its frames, and the newest waits for the link's first callback.
    displayLinkRequested = true;

    auto state = mainThread;
    const CAFrameRateRange range = frameRateRange;
    dispatch_async(dispatch_get_main_queue(), [state, range] {
        // Checked when the block runs, not when it is queued: the renderer may have gone by then,
        // or a link may already be in place.
        if (!state->alive || state->layer == nullptr || state->metalDisplayLink != nullptr) {
            return;
        }
        if (state->delegate == nullptr) {
            // One delegate serves each later link as well and is deleted in the renderer's
            // destructor, after the link has been invalidated.
            state->delegate = new DisplayLinkDelegate(state->renderer);
        }
        auto* link = new CAMetalDisplayLink(state->layer);
        link->setPreferredFrameLatency(1.0f);
        link->setPreferredFrameRateRange(range);
        link->setDelegate(state->delegate);
        // The main run loop brings the callbacks, and with them drawableNeedsUpdate, onto the main
        // thread.
        link->addToMainRunLoop();
        state->metalDisplayLink = link;
    });
}

void VTMetalRenderer::renderFrame(AVFrame* frame)
{
    if (metalLayer == nullptr) {
        return;
    }
    if (!updateColorSpaceIfNeeded(frame) || !updateVideoVertices(frame)) {
        pushRenderDeviceReset();
        return;
    }

    setupDisplayLink();

    // Taken after both updates above, so the snapshot describes this very frame; it then travels
    // with the frame to wherever it is drawn.
    std::shared_ptr<const DrawState> state = currentDrawState();
    if (displayLinkRequested) {
        AVFrame* moved = av_frame_alloc();
        if (moved == nullptr) {
            return;
        }
        // Moves the buffers into a frame of our own, because the picture is drawn after this call
        // returns. The caller keeps its AVFrame, now empty.
        av_frame_move_ref(moved, frame);
        AVFrame* replaced;
        std::shared_ptr<const DrawState> replacedState;
        SDL_LockMutex(frameMutex);
        // The slot holds one frame. A newer one pushes out a frame not yet drawn, so slow drawing
        // costs frames and does not build up delay. The old frame is freed after unlocking, to
        // keep the main thread's wait short.
        replaced = nextFrame;
        replacedState = std::move(nextFrameState);
        nextFrame = moved;
        nextFrameState = std::move(state);
        SDL_CondSignal(frameCond);
        SDL_UnlockMutex(frameMutex);
        av_frame_free(&replaced);
        return;
    }

    CAMetalDrawable* drawable = metalLayer->nextDrawable();
    // The layer can run out of drawables and return null after a timeout; the frame is then
    // dropped.
    if (drawable == nullptr) {
        return;
    }
    // Until the main thread has switched the layer, its drawables still
    // have the old format; this frame is dropped rather than drawn wrong.
    MTLTexture* target = drawable->texture();
    // The size has to match as well, since the video quad and the overlay positions were worked
    // out for the snapshot's drawable size.
    if (target->pixelFormat() == state->pixelFormat && int(target->width()) == state->drawableWidth &&
        int(target->height()) == state->drawableHeight) {
        renderFrameIntoDrawable(frame, drawable, state);
    }
    // Reached whether or not the frame was drawn; a drawable kept here would be missing from the
    // layer's small pool.
    drawable->release();
}

void VTMetalRenderer::drawableNeedsUpdate(CAMetalDrawable* drawable, CFTimeInterval targetTimestamp)
{
    // Allows half the time left until the target for waiting and leaves the rest for drawing: 16
    // ms ahead gives a wait of 8 ms. The cast truncates towards zero, so a target less than 2 ms
    // past still yields 0, and a frame already parked is drawn.
    const int budgetMs = int((targetTimestamp - CACurrentMediaTime()) * 1000 * 0.5);
    if (budgetMs < 0) {
        return;
    }

    SDL_LockMutex(frameMutex);
    // Sleeps only when the slot is empty; SDL releases the mutex meanwhile, so renderFrame can
    // fill it. A non-zero result means timeout or error, and this refresh is skipped.
    if (nextFrame == nullptr && SDL_CondWaitTimeout(frameCond, frameMutex, Uint32(budgetMs)) != 0) {
        SDL_UnlockMutex(frameMutex);
        return;
    }
    // Emptying the slot under the lock makes this thread the frame's owner and lets renderFrame
    // park the next one during drawing.
    AVFrame* frame = nextFrame;
    std::shared_ptr<const DrawState> state = std::move(nextFrameState);
    nextFrame = nullptr;
    SDL_UnlockMutex(frameMutex);
    // A wake-up does not prove that a frame has arrived, so an empty slot is still possible here.
    if (frame == nullptr) {
        return;
    }

    MTLTexture* target = drawable->texture();
    if (target->pixelFormat() != state->pixelFormat || int(target->width()) != state->drawableWidth ||
        int(target->height()) != state->drawableHeight) {
        // A drawable of the layer before the frame's format or size took
        // effect: the frame waits for a drawable that fits, unless a newer
        // one has arrived meanwhile.
        SDL_LockMutex(frameMutex);
        if (nextFrame == nullptr) {
            nextFrame = frame;
            nextFrameState = std::move(state);
            frame = nullptr;
        }
        SDL_UnlockMutex(frameMutex);
        // frame is null if it went back into the slot, and the call does nothing. Otherwise a
        // newer frame holds the slot and this one is dropped.
        av_frame_free(&frame);
        return;
    }

    renderFrameIntoDrawable(frame, drawable, state);
    // renderFrameIntoDrawable returns only after the GPU has finished, so the pixel buffer is no
    // longer being read.
    av_frame_free(&frame);
}

// Wraps the planes of a VideoToolbox buffer as Metal textures without copying them. The array must
// have room for each plane and start out null. On success the caller releases the non-null
// entries; on failure none are left to release.
bool VTMetalRenderer::mapFrameToTextures(const AVFrame* frame, CVMetalTextureRef textures[])
{
    auto buffer = reinterpret_cast<CVPixelBufferRef>(frame->data[3]);
    const OSType type = CVPixelBufferGetPixelFormatType(buffer);
    MTLPixelFormat lumaFormat;
    MTLPixelFormat chromaFormat;
    switch (type) {
    // The 8-bit types have one byte of luma per pixel and interleaved pairs of chroma bytes. The
    // 10-bit ones hold each sample in a 16-bit word, hence the wider formats. Any other type is
    // refused.
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
    case kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange:
    case kCVPixelFormatType_444YpCbCr8BiPlanarFullRange:
        lumaFormat = MTLPixelFormatR8Unorm;
        chromaFormat = MTLPixelFormatRG8Unorm;
        break;
    case kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange:
    case kCVPixelFormatType_420YpCbCr10BiPlanarFullRange:
    case kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange:
    case kCVPixelFormatType_444YpCbCr10BiPlanarFullRange:
        lumaFormat = MTLPixelFormatR16Unorm;
        chromaFormat = MTLPixelFormatRG16Unorm;
        break;
    default:
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unknown pixel format: %x", type);
        return false;
    }

    const size_t planes = CVPixelBufferGetPlaneCount(buffer);
    for (size_t i = 0; i < planes; i++) {
        const CVReturn err = CVMetalTextureCacheCreateTextureFromImage(
            kCFAllocatorDefault, textureCache, buffer, nullptr, i == 0 ? lumaFormat : chromaFormat,
            CVPixelBufferGetWidthOfPlane(buffer, i), CVPixelBufferGetHeightOfPlane(buffer, i), i, &textures[i]);
        if (err != kCVReturnSuccess) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "CVMetalTextureCacheCreateTextureFromImage() failed: %d", err);
            // Plane i produced nothing, so only the planes before it are released.
            for (size_t j = 0; j < i; j++) {
                CFRelease(textures[j]);
                textures[j] = nullptr;
            }
            return false;
        }
    }
    return true;
}

// Uploads one plane of a software frame into a texture kept per plane. The texture still belongs
// to the renderer: callers must not release it. Null means an unknown format or a failed
// allocation.
MTLTexture* VTMetalRenderer::updateSoftwareFrameTexture(const AVFrame* frame, int plane)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (desc == nullptr) {
        return nullptr;
    }
    size_t width = size_t(frame->width);
    size_t height = size_t(frame->height);
    if (plane != 0) {
        // Rounds up, so an odd size keeps its last chroma row or column: 1081 rows with 4:2:0
        // chroma have 541 chroma rows, where a plain shift would give 540.
        width = size_t(AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w));
        height = size_t(AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h));
    }

    // The distance in bytes between samples picks the texture format: 1 for 8-bit planes, 2 for
    // samples in 16-bit words. Interleaved 8-bit chroma also has a step of 2, which is one reason
    // why isPixelFormatSupported accepts three-plane formats only. A plane with no component
    // leaves 0 and is refused.
    int step = 0;
    for (int c = 0; c < desc->nb_components; c++) {
        if (desc->comp[c].plane == plane) {
            step = desc->comp[c].step;
            break;
        }
    }
    MTLPixelFormat format;
    if (step == 1) {
        format = MTLPixelFormatR8Unorm;
    }
    else if (step == 2) {
        format = MTLPixelFormatR16Unorm;
    }
    else {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unhandled plane step: %d (plane: %d)", step, plane);
        return nullptr;
    }

    // Reused while it fits: the same size and the same sample size (an
    // 8-bit texture would take only half of each row of 10-bit samples).
    MTLTexture*& texture = softwareTextures[plane];
    if (texture != nullptr &&
        (texture->width() != width || texture->height() != height || texture->pixelFormat() != format)) {
        texture->release();
        texture = nullptr;
    }
    if (texture == nullptr) {
        MTLTextureDescriptor descriptor =
            MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(format, width, height, false);
        descriptor.cpuCacheMode = MTLCPUCacheModeWriteCombined;
        descriptor.storageMode = MTLStorageModeManaged;
        descriptor.usage = MTLTextureUsageShaderRead;
        texture = device->newTextureWithDescriptor(descriptor);
        if (texture == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to allocate software frame texture");
            return nullptr;
        }
    }

    // linesize is the source stride and may exceed the visible width because of padding. The
    // texture can be overwritten for each frame because renderFrameIntoDrawable waits for the GPU
    // before it returns; without that wait the previous frame could still be reading it.
    texture->replaceRegion(MTLRegionMake2D(0, 0, width, height), 0, frame->data[plane], size_t(frame->linesize[plane]));
    return texture;
}

// Draws the video quad and then the overlays in one render pass, presents the drawable and blocks
// until the GPU is done. Pipelines, buffers and sizes come from the snapshot and not from the
// members, which may already belong to a later frame.
void VTMetalRenderer::renderFrameIntoDrawable(AVFrame* frame, CAMetalDrawable* drawable,
                                              const std::shared_ptr<const DrawState>& state)
{
    CVMetalTextureRef cvTextures[3] = {};
    const bool videoToolbox = frame->format == AV_PIX_FMT_VIDEOTOOLBOX;
    if (videoToolbox && !mapFrameToTextures(frame, cvTextures)) {
        return;
    }

    MTLRenderPassDescriptor pass = MTLRenderPassDescriptor::renderPassDescriptor();
    pass.colorAttachments[0].texture = drawable->texture();
    // Clearing gives the area around a letterboxed video a defined content; the quad covers only
    // the video itself.
    pass.colorAttachments[0].loadAction = MTLLoadActionClear;
    pass.colorAttachments[0].clearColor = MTLClearColorMake(0, 0, 0, 0);
    pass.colorAttachments[0].storeAction = MTLStoreActionStore;

    MTLCommandBuffer* commandBuffer = commandQueue->commandBuffer();
    MTLRenderCommandEncoder* encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);

    encoder->setRenderPipelineState(state->videoPipelineState);
    if (videoToolbox) {
        for (int i = 0; i < 3; i++) {
            if (cvTextures[i] != nullptr) {
                encoder->setFragmentTexture(CVMetalTextureGetTexture(cvTextures[i]), size_t(i));
            }
        }
        // The CoreVideo textures go once the GPU is done with them.
        commandBuffer->addCompletedHandler([cvTextures](MTLCommandBuffer*) {
            for (CVMetalTextureRef texture : cvTextures) {
                if (texture != nullptr) {
                    CFRelease(texture);
                }
            }
        });
    }
    else {
        // Software planes are uploaded here, just before the draw; textures past the third would
        // have no slot.
        const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(frame->format));
        for (int i = 0; i < planes && i < 3; i++) {
            encoder->setFragmentTexture(updateSoftwareFrameTexture(frame, i), size_t(i));
        }
    }
    encoder->setFragmentBuffer(state->cscParamsBuffer, 0, 0);
    encoder->setVertexBuffer(state->videoVertexBuffer, 0, 0);
    encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);

    for (int type = 0; type < Overlay::OverlayMax; type++) {
        MTLTexture* texture;
        // The texture is retained under the lock because notifyOverlayUpdated can take it out and
        // release it as soon as the lock is free. The extra reference is dropped once the draw has
        // been encoded.
        SDL_AtomicLock(&overlayLock);
        texture = QvRetain(overlayTextures[type]);
        SDL_AtomicUnlock(&overlayLock);
        if (texture == nullptr) {
            continue;
        }

        // Overlays are drawn at their texture's own pixel size. In a drawable 1080 pixels high, a
        // statistics overlay of 200 rows starts at y = 880, counted from the bottom.
        SDL_FRect rect;
        rect.x = 0;
        rect.w = float(texture->width());
        rect.h = float(texture->height());
        // From the bottom: statistics at the top left, status at the bottom
        // left.
        rect.y = type == Overlay::OverlayPerformanceStats ? float(state->drawableHeight) - rect.h : 0;
        StreamUtils::screenSpaceToNormalizedDeviceCoords(&rect, state->drawableWidth, state->drawableHeight);

        Vertex vertices[4];
        quadVertices(rect, vertices);
        encoder->setRenderPipelineState(state->overlayPipelineState);
        encoder->setFragmentTexture(texture, 0);
        // Copies the vertices into the command stream, so the array may go out of scope before the
        // GPU runs; no buffer is needed for these 128 bytes.
        encoder->setVertexBytes(vertices, sizeof(vertices), 0);
        encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4);
        texture->release();
    }

    encoder->endEncoding();
    encoder->release();
    // Presentation has to be scheduled before commit, as a committed command buffer takes no more
    // work.
    commandBuffer->presentDrawable(drawable);
    commandBuffer->commit();
    // Callers rely on this wait: on return they free the frame and release the drawable, and the
    // next frame overwrites the software textures.
    commandBuffer->waitUntilCompleted();
    commandBuffer->release();
}

// Checks only that the buffer's planes can become Metal textures, which needs neither a window nor
// a draw. Software frames pass, as isPixelFormatSupported judges their format.
bool VTMetalRenderer::testRenderFrame(AVFrame* frame)
{
    if (frame->format != AV_PIX_FMT_VIDEOTOOLBOX) {
        return true;
    }
    CVMetalTextureRef textures[3] = {};
    if (!mapFrameToTextures(frame, textures)) {
        return false;
    }
    for (CVMetalTextureRef texture : textures) {
        if (texture != nullptr) {
            CFRelease(texture);
        }
    }
    return true;
}

void VTMetalRenderer::notifyOverlayUpdated(Overlay::OverlayType type)
{
    if (type < 0 || type >= Overlay::OverlayMax) {
        return;
    }
    Session::ActiveRef session = Session::active();
    if (!session) {
        return;
    }
    Overlay::OverlayManager& manager = session->getOverlayManager();
    SDL_Surface* surface = manager.getUpdatedOverlaySurface(type);
    const bool enabled = manager.isOverlayEnabled(type);
    // No new surface while the overlay is on means nothing to upload, so the texture in use stays.
    // When the overlay is off, the code goes on to remove its texture.
    if (surface == nullptr && enabled) {
        return;
    }

    MTLTexture* removed;
    // The spin lock covers just the exchange of pointers; releasing and uploading happen outside
    // it, so the drawing thread never spins for long. Until the new texture is stored, frames are
    // drawn without this overlay.
    SDL_AtomicLock(&overlayLock);
    removed = overlayTextures[type];
    overlayTextures[type] = nullptr;
    SDL_AtomicUnlock(&overlayLock);
    QvRelease(removed);

    if (!enabled || device == nullptr) {
        // surface may be null here when the overlay is off; SDL_FreeSurface ignores that.
        SDL_FreeSurface(surface);
        return;
    }

    // surface is not null from here on: null with the overlay on returned early, and an overlay
    // that is off has returned just above.
    MTLTextureDescriptor descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(
        MTLPixelFormatBGRA8Unorm, size_t(surface->w), size_t(surface->h), false);
    descriptor.cpuCacheMode = MTLCPUCacheModeWriteCombined;
    descriptor.storageMode = MTLStorageModeManaged;
    descriptor.usage = MTLTextureUsageShaderRead;
    MTLTexture* texture = device->newTextureWithDescriptor(descriptor);
    if (texture != nullptr) {
        // Copies the pixels with the surface's own row pitch, after which the surface is no longer
        // needed.
        texture->replaceRegion(MTLRegionMake2D(0, 0, size_t(surface->w), size_t(surface->h)), 0, surface->pixels,
                               size_t(surface->pitch));
    }
    SDL_FreeSurface(surface);
    if (texture == nullptr) {
        return;
    }

    SDL_AtomicLock(&overlayLock);
    removed = overlayTextures[type];
    overlayTextures[type] = texture;
    SDL_AtomicUnlock(&overlayLock);
    // Another notification may have stored one in between.
    QvRelease(removed);
}

int VTMetalRenderer::getDecoderCapabilities()
{
    return CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1;
}

int VTMetalRenderer::getRendererAttributes()
{
    return RENDERER_ATTR_HDR;
}

int VTMetalRenderer::getDecoderColorspace()
{
    return COLORSPACE_BT601;
}

bool VTMetalRenderer::isPixelFormatSupported(int videoFormat, AVPixelFormat pixelFormat)
{
    // With hardware decoding, frames must arrive as VideoToolbox buffers; any other format means
    // the decoder did not use the hardware.
    if (hwAccel) {
        return pixelFormat == AV_PIX_FMT_VIDEOTOOLBOX;
    }
    if (pixelFormat == AV_PIX_FMT_VIDEOTOOLBOX) {
        return true;
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pixelFormat);
    if (desc == nullptr) {
        return false;
    }
    // Each plane of a software frame becomes a one-channel texture: only
    // formats with Y, Cb and Cr on planes of their own, in this machine's
    // byte order, draw right.
    if (av_pix_fmt_count_planes(pixelFormat) != 3) {
        return false;
    }
    const bool bigEndian = (desc->flags & AV_PIX_FMT_FLAG_BE) != 0;
    // Byte order matters only for samples wider than a byte, so 8-bit formats pass whatever their
    // flag says.
    if (bigEndian != (SDL_BYTEORDER == SDL_BIG_ENDIAN) && desc->comp[0].depth > 8) {
        return false;
    }
    // The depth must be the stream's exactly, 10 or 8; a 12-bit format is refused even for 10-bit
    // video.
    if (desc->comp[0].depth != ((videoFormat & VIDEO_MASK_10BIT) ? 10 : 8)) {
        return false;
    }
    // 4:4:4 video needs full-size chroma and all other video needs 4:2:0. A 4:2:2 format, halved
    // in width only, fails both tests.
    if (videoFormat & VIDEO_MASK_444) {
        return desc->log2_chroma_w == 0 && desc->log2_chroma_h == 0;
    }
    return desc->log2_chroma_w == 1 && desc->log2_chroma_h == 1;
}

// True means the renderer can stay in place. Size and display bits are masked out, and whatever
// remains makes the answer false: a resize alone leaves 0, a resize together with another change
// does not. New sizes are picked up by updateVideoVertices at the next frame.
bool VTMetalRenderer::notifyWindowChanged(PWINDOW_STATE_CHANGE_INFO info)
{
    return (info->changeFlags & ~uint32_t(WINDOW_CHANGE_SIZE | WINDOW_CHANGE_DISPLAY)) == 0;
}
