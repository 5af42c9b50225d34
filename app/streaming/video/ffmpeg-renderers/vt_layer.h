#pragma once

#include "vt_base.h"

#include <AVFoundation/AVFoundation.h>
#include <AppKit/AppKit.h>
#include <CoreGraphics/CoreGraphics.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CVDisplayLink.h>
#include <dispatch/dispatch.h>

#include <SDL.h>

// Xlib's macros come with SDL_syswm.h: kept out of headers that Qt code
// includes.
struct SDL_SysWMinfo;

// The view hosting the display layer over the SDL window. It never takes
// mouse events: they belong to the SDL window under it.
class VTView : public NSView
{
public:
    static VTView* create(NSRect frame) { return new VTView(frame); }
    NSView* hitTest(NSPoint point) override;

protected:
    explicit VTView(NSRect frame) : NSView(frame) {}
};

// Hands each decoded CVPixelBuffer to an AVSampleBufferDisplayLayer, which
// converts, scales and presents it; waits for V-sync on a CVDisplayLink and
// shows the overlays as text fields over the video.
class VTRenderer : public VTBaseRenderer
{
public:
    VTRenderer();
    ~VTRenderer() override;

    // Any thread: the text fields are updated on the main queue.
    void notifyOverlayUpdated(Overlay::OverlayType type) override;
    bool initialize(PDECODER_PARAMETERS params) override;
    bool prepareDecoderContext(AVCodecContext* context, AVDictionary** options) override;
    void renderFrame(AVFrame* frame) override;
    // Up to 100 ms for the display link's next refresh; at once without one.
    void waitToRender() override;
    int getDecoderCapabilities() override;
    int getRendererAttributes() override;
    int getDecoderColorspace() override;
    int getDecoderColorRange() override;
    bool isDirectRenderingSupported() override;

private:
    void updateOverlayOnMainThread(Overlay::OverlayType type);
    bool initializeDisplayLink(const SDL_SysWMinfo& info);
    static CVReturn displayLinkOutputCallback(CVDisplayLinkRef displayLink, const CVTimeStamp* now,
                                              const CVTimeStamp* outputTime, CVOptionFlags flagsIn,
                                              CVOptionFlags* flagsOut, void* displayLinkContext);

    AVBufferRef* hwDeviceContext = nullptr;
    AVSampleBufferDisplayLayer* displayLayer = nullptr;
    CMVideoFormatDescriptionRef formatDescription = nullptr;
    VTView* view = nullptr;
    dispatch_block_t overlayUpdateBlocks[Overlay::OverlayMax] = {};
    NSTextField* overlayTextFields[Overlay::OverlayMax] = {};
    CVDisplayLinkRef displayLink = nullptr;
    int cachedColorspace = -1;
    CGColorSpaceRef cachedCgColorSpace = nullptr;
    SDL_mutex* vsyncMutex = nullptr;
    SDL_cond* vsyncCond = nullptr;
    bool directRendering = false;
};

namespace VTRendererFactory {

IFFmpegRenderer* createRenderer();

}  // namespace VTRendererFactory
