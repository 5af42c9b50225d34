/*
 * Supplies what a renderer inherits when it overrides nothing: empty hooks, permissive answers, no
 * capability bits, and BT.601 at full range as the colour request. Several defaults call other
 * virtual methods, so overriding a preference also changes the answers built on it. The rest works
 * out the pixel layout behind a frame and remembers the last frame's properties, so that a change
 * of format can be noticed.
 */
#include "renderer.h"

#include "qvapple/vtframe.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

namespace {

// Display names of the renderer types, indexed by type.
const char* const kRendererTypeNames[] = {
    "Unknown",
    "Vulkan (libplacebo)",
    "CUDA",
    "D3D11VA",
    "DRM",
    "DXVA2 (D3D9)",
    "EGL/GLES",
    "MMAL",
    "SDL",
    "VAAPI",
    "VDPAU",
    "VideoToolbox (AVSampleBufferDisplayLayer)",
    "VideoToolbox (Metal)",
};

} // namespace

IFFmpegRenderer::IFFmpegRenderer(RendererType type)
    : rendererType(type)
{
}

void IFFmpegRenderer::notifyOverlayUpdated(Overlay::OverlayType)
{
}

int IFFmpegRenderer::getInitFailureReason()
{
    return initFailureReason;
}

void IFFmpegRenderer::waitToRender()
{
}

void IFFmpegRenderer::cleanupRenderContext()
{
}

bool IFFmpegRenderer::testRenderFrame(AVFrame*)
{
    return true;
}

int IFFmpegRenderer::getDecoderCapabilities()
{
    return 0;
}

int IFFmpegRenderer::getRendererAttributes()
{
    return 0;
}

int IFFmpegRenderer::getDecoderColorspace()
{
    return COLORSPACE_BT601;
}

int IFFmpegRenderer::getDecoderColorRange()
{
    return COLORRANGE_FULL;
}

int IFFmpegRenderer::getFrameColorspace(const AVFrame* frame)
{
    // BT470BG and SMPTE170M share the BT.601 matrix, and both BT.2020 variants map to one value,
    // so callers cannot tell constant from non-constant luminance.
    switch (frame->colorspace) {
    case AVCOL_SPC_BT709:
        return COLORSPACE_BT709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return COLORSPACE_BT601;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return COLORSPACE_BT2020;
    default:
        // Untagged frames are in whatever the renderer asked the host for.
        return getDecoderColorspace();
    }
}

bool IFFmpegRenderer::isFrameFullRange(const AVFrame* frame)
{
    switch (frame->color_range) {
    case AVCOL_RANGE_JPEG:
        return true;
    case AVCOL_RANGE_MPEG:
        return false;
    // An untagged frame takes the requested range; with the inherited getDecoderColorRange that
    // means full range.
    default:
        return getDecoderColorRange() == COLORRANGE_FULL;
    }
}

bool IFFmpegRenderer::isRenderThreadSupported()
{
    return true;
}

bool IFFmpegRenderer::isDirectRenderingSupported()
{
    return true;
}

int IFFmpegRenderer::getPreferredPixelFormat(int videoFormat)
{
    // The masks test bits, so one format can match both: 10-bit 4:4:4 gives planar YUV444P10LE,
    // while 10-bit 4:2:0 gives semi-planar P010LE.
    if (videoFormat & VIDEO_MASK_10BIT) {
        return (videoFormat & VIDEO_MASK_444) ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_P010LE;
    }
    return (videoFormat & VIDEO_MASK_444) ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
}

bool IFFmpegRenderer::isPixelFormatSupported(int videoFormat, AVPixelFormat pixelFormat)
{
    // Exactly one format passes: for 8-bit 4:2:0 the defaults accept YUV420P and refuse NV12. A
    // renderer that takes more layouts must override this.
    return pixelFormat == getPreferredPixelFormat(videoFormat);
}

void IFFmpegRenderer::setHdrMode(bool)
{
}

bool IFFmpegRenderer::prepareDecoderContextForFormat(AVCodecContext*, AVPixelFormat)
{
    return true;
}

bool IFFmpegRenderer::notifyWindowChanged(PWINDOW_STATE_CHANGE_INFO)
{
    return false;
}

void IFFmpegRenderer::prepareToRender()
{
}

const char* IFFmpegRenderer::getRendererTypeName()
{
    const int count = static_cast<int>(sizeof(kRendererTypeNames) / sizeof(kRendererTypeNames[0]));
    // The table is indexed by the enum's value, so a new type needs its name at the same position.
    // The 13 names cover 0 to 12; a type of 13 would read past the end without this check.
    if (rendererType < 0 || rendererType >= count) {
        return kRendererTypeNames[RendererUnknown];
    }
    return kRendererTypeNames[rendererType];
}

int IFFmpegRenderer::getFrameSoftwareFormat(const AVFrame* frame)
{
    // A hardware frame's own format only names the API; what the renderer
    // must handle is the layout of the surfaces behind it.
    if (frame->hw_frames_ctx != nullptr) {
        auto* framesContext = reinterpret_cast<const AVHWFramesContext*>(frame->hw_frames_ctx->data);
        return framesContext->sw_format;
    }
    if (frame->format == AV_PIX_FMT_VIDEOTOOLBOX) {
        // If the pixel buffer's type has no known equivalent, control falls through and the caller
        // gets AV_PIX_FMT_VIDEOTOOLBOX itself, so the result is not always a software format.
        const AVPixelFormat bufferFormat = qvapple::videoToolboxFrameSoftwareFormat(frame);
        if (bufferFormat != AV_PIX_FMT_NONE) {
            return bufferFormat;
        }
    }
    return frame->format;
}

// The answer depends on the previous call: asking twice about the same frame gives true, then
// false. Ask once per frame and act on the result. The remembered size starts at 0x0, so the first
// real frame counts as changed.
bool IFFmpegRenderer::frameFormatChanged(const AVFrame* frame)
{
    const int pixelFormat = getFrameSoftwareFormat(frame);

    // Any single difference is enough: a stream that stays 1920x1080 P010 but switches its
    // transfer function from BT.709 to PQ returns true.
    if (frame->width == lastFrameWidth && frame->height == lastFrameHeight &&
        pixelFormat == lastFramePixelFormat && frame->color_range == lastFrameColorRange &&
        frame->color_primaries == lastFrameColorPrimaries && frame->color_trc == lastFrameColorTrc &&
        frame->colorspace == lastFrameColorSpace && frame->chroma_location == lastFrameChromaLocation) {
        return false;
    }

    // All fields are stored together, so the next comparison is against one whole frame and not a
    // mix of several.
    lastFrameWidth = frame->width;
    lastFrameHeight = frame->height;
    lastFramePixelFormat = pixelFormat;
    lastFrameColorRange = frame->color_range;
    lastFrameColorPrimaries = frame->color_primaries;
    lastFrameColorTrc = frame->color_trc;
    lastFrameColorSpace = frame->colorspace;
    lastFrameChromaLocation = frame->chroma_location;
    return true;
}
