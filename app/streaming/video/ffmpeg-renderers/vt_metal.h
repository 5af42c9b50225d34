#pragma once

#include "vt_base.h"

#include <CoreVideo/CVMetalTextureCache.h>
#include <CoreVideo/CoreVideo.h>
#include <Metal/Metal.h>
#include <QuartzCore/QuartzCore.h>

#include <SDL.h>
#include <SDL_metal.h>

#include <cstdint>
#include <memory>

class VTMetalRenderer;

// The display link's delegate: hands each refresh to the renderer, which it
// does not own.
class DisplayLinkDelegate : public CAMetalDisplayLinkDelegate
{
public:
    explicit DisplayLinkDelegate(VTMetalRenderer* renderer) : _renderer(renderer) {}
    void metalDisplayLinkNeedsUpdate(CAMetalDisplayLink* link, const CAMetalDisplayLinkUpdate& update) override;

private:
    VTMetalRenderer* _renderer;
};

// Draws VideoToolbox and software-decoded frames with Metal into the stream
// window's layer: YUV to RGB in its own shaders, SDR or HDR (EDR) layer
// formats, letterboxing, the two overlays, and on Apple silicon presentation
// paced by a display link.
//
// Threads: renderFrame runs on the render thread and builds the colour
// conversion state, pipelines and vertices. Each frame is drawn with an
// immutable snapshot of that state, published with the frame under
// frameMutex and kept by the drawing side until its command buffer has
// completed, so a rebuild never changes what a running draw uses. The
// display link and the layer's properties are touched on the main thread
// only: the render thread queues those changes on the main queue.
class VTMetalRenderer : public VTBaseRenderer
{
public:
    // Bytes of the shaders' CscParams, in Metal's layout: three matrix
    // columns of four halves (the fourth pads), offsets as four halves,
    // chromaOffset, bitnessScaleFactor, two bytes of padding.
    struct CscParams {
        uint16_t matrix[3][4];  // [column R, G, B][row Y, Cb, Cr]
        uint16_t offsets[4];
        uint16_t chromaOffset[2];
        uint16_t bitnessScaleFactor;
        uint16_t padding;
    };
    static_assert(sizeof(CscParams) == 40, "CscParams must have Metal's layout");

    // What one frame is drawn with (all retained by the snapshot).
    struct DrawState {
        DrawState() = default;
        DrawState(const DrawState&) = delete;
        DrawState& operator=(const DrawState&) = delete;
        ~DrawState();

        MTLBuffer* cscParamsBuffer = nullptr;
        MTLRenderPipelineState* videoPipelineState = nullptr;
        MTLRenderPipelineState* overlayPipelineState = nullptr;
        MTLBuffer* videoVertexBuffer = nullptr;
        MTLPixelFormat pixelFormat = MTLPixelFormatInvalid;
        int drawableWidth = 0;
        int drawableHeight = 0;
    };

    explicit VTMetalRenderer(bool hwAccel);
    ~VTMetalRenderer() override;

    void notifyOverlayUpdated(Overlay::OverlayType type) override;
    bool initialize(PDECODER_PARAMETERS params) override;
    bool prepareDecoderContext(AVCodecContext* context, AVDictionary** options) override;
    void renderFrame(AVFrame* frame) override;
    bool testRenderFrame(AVFrame* frame) override;
    int getDecoderCapabilities() override;
    int getRendererAttributes() override;
    int getDecoderColorspace() override;
    bool isPixelFormatSupported(int videoFormat, AVPixelFormat pixelFormat) override;
    bool notifyWindowChanged(PWINDOW_STATE_CHANGE_INFO info) override;

    // Draws the frame into the drawable with the state published with it,
    // presents and waits for the GPU.
    virtual void renderFrameIntoDrawable(AVFrame* frame, CAMetalDrawable* drawable,
                                         const std::shared_ptr<const DrawState>& state);

    // The Metal device to draw on, retained for the caller, or null.
    static MTLDevice* selectMetalDevice();

    // Main thread, from the display link: draws the newest waiting frame if
    // one arrives within half the time left before the drawable is due.
    void drawableNeedsUpdate(CAMetalDrawable* drawable, CFTimeInterval targetTimestamp);

protected:
    bool updateColorSpaceIfNeeded(const AVFrame* frame);
    CscParams computeCscParams(const AVFrame* frame);
    bool updateVideoVertices(const AVFrame* frame);
    void setupDisplayLink();
    // One CoreVideo texture per plane of the frame's pixel buffer (released
    // by the caller).
    bool mapFrameToTextures(const AVFrame* frame, CVMetalTextureRef textures[]);
    // The plane's texture with the frame's pixels, owned by softwareTextures.
    MTLTexture* updateSoftwareFrameTexture(const AVFrame* frame, int plane);
    // The software layout of the frame: its own format, the buffer type's for
    // a VideoToolbox frame.
    static AVPixelFormat softwareFormatOf(const AVFrame* frame);

    // The snapshot of the current state (render thread).
    std::shared_ptr<const DrawState> currentDrawState();

    // Shared with blocks queued on the main thread; they may run after the
    // renderer is gone and then do nothing. Main thread only.
    struct MainThreadState {
        bool alive = true;
        VTMetalRenderer* renderer = nullptr;
        CAMetalLayer* layer = nullptr;  // not retained: the view owns it
        CAMetalDisplayLink* metalDisplayLink = nullptr;
        DisplayLinkDelegate* delegate = nullptr;
    };

    bool hwAccel;
    SDL_Window* window = nullptr;
    AVBufferRef* hwDeviceContext = nullptr;
    CAMetalLayer* metalLayer = nullptr;
    std::shared_ptr<MainThreadState> mainThread;
    CAFrameRateRange frameRateRange = {0, 0, 0};
    AVFrame* nextFrame = nullptr;
    std::shared_ptr<const DrawState> nextFrameState;
    SDL_mutex* frameMutex = nullptr;
    SDL_cond* frameCond = nullptr;
    CVMetalTextureCacheRef textureCache = nullptr;
    MTLBuffer* cscParamsBuffer = nullptr;
    MTLBuffer* videoVertexBuffer = nullptr;
    MTLTexture* overlayTextures[Overlay::OverlayMax] = {};
    SDL_SpinLock overlayLock = 0;
    MTLRenderPipelineState* videoPipelineState = nullptr;
    MTLRenderPipelineState* overlayPipelineState = nullptr;
    MTLLibrary* shaderLibrary = nullptr;
    MTLCommandQueue* commandQueue = nullptr;
    MTLTexture* softwareTextures[3] = {};
    SDL_MetalView metalView = nullptr;
    int vertexFrameWidth = -1;
    int vertexFrameHeight = -1;
    int drawableWidth = -1;
    int drawableHeight = -1;

    // The device everything is made on, retained.
    MTLDevice* device = nullptr;
    // Render thread: the layer format the current state draws in, whether
    // it asked for a display link, display sync as initialised, the
    // software layout of the last frame, and the snapshot.
    MTLPixelFormat layerPixelFormat = MTLPixelFormatBGRA8Unorm;
    bool displayLinkRequested = false;
    bool displaySyncEnabled = false;
    int lastSoftwareFormat = AV_PIX_FMT_NONE;
    std::shared_ptr<const DrawState> drawState;
};

class VTMetalRendererFactory
{
public:
    static IFFmpegRenderer* createRenderer(bool hwAccel);
};
