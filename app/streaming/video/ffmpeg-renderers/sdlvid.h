#pragma once

#include "renderer.h"
#include "swframemapper.h"

#include <SDL.h>

#include <atomic>

struct SwsContext;

// Presents frames with an SDL 2D renderer: the renderer for software
// decoding, and the front renderer of backends that cannot present their
// frames themselves (their frames are read back through the mapper).
class SdlRenderer : public IFFmpegRenderer
{
public:
    SdlRenderer();
    ~SdlRenderer() override;

    SdlRenderer(const SdlRenderer&) = delete;
    SdlRenderer& operator=(const SdlRenderer&) = delete;

    void notifyOverlayUpdated(Overlay::OverlayType type) override;
    bool initialize(PDECODER_PARAMETERS params) override;
    bool prepareDecoderContext(AVCodecContext* context, AVDictionary** options) override;
    void renderFrame(AVFrame* frame) override;
    bool testRenderFrame(AVFrame* frame) override;
    int getDecoderColorspace() override;
    int getDecoderColorRange() override;
    bool isRenderThreadSupported() override;
    bool isPixelFormatSupported(int videoFormat, AVPixelFormat pixelFormat) override;
    bool notifyWindowChanged(PWINDOW_STATE_CHANGE_INFO info) override;
    void prepareToRender() override;

    // Copies an NV12 or NV21 frame into a streaming texture of its size and
    // format by hand, for renderers that refuse the planes as they are.
    static bool copyNvFrameToTexture(SDL_Texture* texture, const AVFrame* frame);

private:
    void renderOverlay(Overlay::OverlayType type);
    // Makes the video texture (and the CPU conversion, when SDL cannot
    // convert this frame itself) for the frame's format.
    bool createTextureForFrame(const AVFrame* frame);
    bool initializeSoftwareConversion(const AVFrame* frame, bool fullRange, int colorspace);
    bool uploadFrame(AVFrame* frame);

    int videoFormat = 0;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    SDL_Texture* overlayTextures[Overlay::OverlayMax] = {};
    SDL_Rect overlayRects[Overlay::OverlayMax] = {};
    bool swFrameNeedsConversion = false;
    SwsContext* swsContext = nullptr;
    AVFrame* swFrame = nullptr;
    SwFrameMapper swFrameMapper;

    // Each overlay's newest state handed over by the overlay manager's
    // thread: a surface to show, the "cleared" marker (disabled, or nothing
    // to show), or null when nothing changed since the last frame.
    std::atomic<SDL_Surface*> pendingOverlays[Overlay::OverlayMax] = {};
};
