#pragma once

#include "streaming/video/decoder.h"
#include "streaming/video/overlaymanager.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

// The renderer can only show full-screen.
#define RENDERER_ATTR_FULLSCREEN_ONLY 0x1
// Decoding is limited to 1920x1080.
#define RENDERER_ATTR_MAX_1080P 0x2
// The renderer can present HDR.
#define RENDERER_ATTR_HDR 0x4
// The pacer keeps one queued frame instead of draining to zero.
#define RENDERER_ATTR_SINGLE_QUEUED_FRAME 0x8
// With V-sync on, frame pacing is switched on as well.
#define RENDERER_ATTR_PACING_WITH_VSYNC 0x10

// What the decoder and the pacer ask of every renderer. The virtual
// operations that are not pure carry the behaviour a renderer inherits.
class IFFmpegRenderer : public Overlay::IOverlayRenderer
{
public:
    enum RendererType {
        RendererUnknown = 0,
        RendererVulkan = 1,
        RendererCuda = 2,
        RendererD3d11va = 3,
        RendererDrm = 4,
        RendererDxva2 = 5,
        RendererEgl = 6,
        RendererMmal = 7,
        RendererSdl = 8,
        RendererVaapi = 9,
        RendererVdpau = 10,
        RendererVtLayer = 11,
        RendererVtMetal = 12,
    };

    enum InitFailureReason {
        InitFailureNone = 0,
        // This kind of renderer cannot work on this system; the decoder does
        // not try it again.
        InitFailureUnusable = 2,
    };

    explicit IFFmpegRenderer(RendererType type);
    ~IFFmpegRenderer() override = default;

    void notifyOverlayUpdated(Overlay::OverlayType type) override;
    virtual bool initialize(PDECODER_PARAMETERS params) = 0;
    // Called once the codec context is configured, before it is opened;
    // false aborts this attempt.
    virtual bool prepareDecoderContext(AVCodecContext* context, AVDictionary** options) = 0;
    // Presents one frame; the caller keeps ownership of it.
    virtual void renderFrame(AVFrame* frame) = 0;
    virtual int getInitFailureReason();
    // Called on the render thread before each frame is taken, so a renderer
    // can wait there for its display's V-sync.
    virtual void waitToRender();
    // Called once, on the thread that rendered, when rendering ends.
    virtual void cleanupRenderContext();
    // Whether this decoded frame can be rendered (asked by the test decode).
    virtual bool testRenderFrame(AVFrame* frame);
    // CAPABILITY_RFI_* bits.
    virtual int getDecoderCapabilities();
    // RENDERER_ATTR_* bits.
    virtual int getRendererAttributes();
    // COLORSPACE_* to ask of the host; also asked for every decoded frame.
    virtual int getDecoderColorspace();
    // COLORRANGE_* to ask of the host; also asked for every decoded frame.
    virtual int getDecoderColorRange();
    // The frame's COLORSPACE_*, falling back to getDecoderColorspace().
    virtual int getFrameColorspace(const AVFrame* frame);
    // The frame's range, falling back to getDecoderColorRange().
    virtual bool isFrameFullRange(const AVFrame* frame);
    // False makes the pacer render on the main thread.
    virtual bool isRenderThreadSupported();
    // False makes the decoder put an SDL renderer in front of this one.
    virtual bool isDirectRenderingSupported();
    // An AVPixelFormat for a VIDEO_* format.
    virtual int getPreferredPixelFormat(int videoFormat);
    virtual bool isPixelFormatSupported(int videoFormat, AVPixelFormat pixelFormat);
    virtual void setHdrMode(bool enabled);
    // Asked during format negotiation before a format is accepted.
    virtual bool prepareDecoderContextForFormat(AVCodecContext* context, AVPixelFormat pixelFormat);
    // True when the change was handled in place.
    virtual bool notifyWindowChanged(PWINDOW_STATE_CHANGE_INFO info);
    // Called once after a successful initialisation, before decoding starts.
    virtual void prepareToRender();

    // rendererType, for the decoder's list of renderers not to try again.
    int getRendererType() const { return rendererType; }
    // The display name of rendererType, "Unknown" for anything unnamed.
    const char* getRendererTypeName();
    // Whether the frame's size, pixel format (a hardware frame's software
    // format) or colour properties differ from the last frame seen here;
    // remembers the frame's when they do.
    bool frameFormatChanged(const AVFrame* frame);
    // The layout of the frame's picture as an AVPixelFormat: a software
    // frame's own format; for a hardware frame the software format of its
    // frames context, or for a VideoToolbox frame without one (the Apple
    // stand-in's), that of its pixel buffer's type.
    static int getFrameSoftwareFormat(const AVFrame* frame);
    // Whether the picture lives behind a hardware API and must be mapped or
    // read back: a frame with a frames context, or a VideoToolbox frame
    // (the Apple stand-in's have none).
    static bool isHardwareFrame(const AVFrame* frame)
    {
        return frame->hw_frames_ctx != nullptr || frame->format == AV_PIX_FMT_VIDEOTOOLBOX;
    }

protected:
    int initFailureReason = InitFailureNone;
    int rendererType;

    // The last frame seen by frameFormatChanged.
    int lastFrameWidth = 0;
    int lastFrameHeight = 0;
    int lastFramePixelFormat = AV_PIX_FMT_NONE;
    int lastFrameColorRange = AVCOL_RANGE_UNSPECIFIED;
    int lastFrameColorPrimaries = AVCOL_PRI_UNSPECIFIED;
    int lastFrameColorTrc = AVCOL_TRC_UNSPECIFIED;
    int lastFrameColorSpace = AVCOL_SPC_UNSPECIFIED;
    int lastFrameChromaLocation = AVCHROMA_LOC_UNSPECIFIED;
};
