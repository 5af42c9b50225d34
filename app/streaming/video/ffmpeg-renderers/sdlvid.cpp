#include "sdlvid.h"

#include "streaming/session.h"
#include "streaming/streamutils.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <SDL_syswm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Marks an overlay whose picture is to be removed. Never dereferenced.
char g_ClearedOverlayTag;
SDL_Surface* const kClearedOverlay = reinterpret_cast<SDL_Surface*>(&g_ClearedOverlayTag);

const int kMaxConversionThreads = 4;

void freePendingOverlay(SDL_Surface* surface)
{
    if (surface != nullptr && surface != kClearedOverlay) {
        SDL_FreeSurface(surface);
    }
}

// The frame's own pixels are never freed through this reference.
void freeNothing(void*, uint8_t*)
{
}

int swsColorspaceFor(int colorspace)
{
    switch (colorspace) {
    case COLORSPACE_BT709:
        return SWS_CS_ITU709;
    case COLORSPACE_BT2020:
        return SWS_CS_BT2020;
    default:
        return SWS_CS_ITU601;
    }
}

// Copies rows of a plane; one block when both sides have the same layout.
void copyPlane(uint8_t* dst, int dstPitch, const uint8_t* src, int srcLinesize, int rows)
{
    if (srcLinesize == dstPitch) {
        memcpy(dst, src, static_cast<size_t>(dstPitch) * rows);
        return;
    }
    const int rowBytes = std::min(std::abs(srcLinesize), dstPitch);
    for (int row = 0; row < rows; row++) {
        memcpy(dst + static_cast<ptrdiff_t>(row) * dstPitch, src + static_cast<ptrdiff_t>(row) * srcLinesize,
               rowBytes);
    }
}

} // namespace

SdlRenderer::SdlRenderer()
    : IFFmpegRenderer(RendererSdl),
      swFrame(av_frame_alloc()),
      swFrameMapper(this)
{
}

SdlRenderer::~SdlRenderer()
{
    for (int i = 0; i < Overlay::OverlayMax; i++) {
        if (overlayTextures[i] != nullptr) {
            SDL_DestroyTexture(overlayTextures[i]);
        }
        freePendingOverlay(pendingOverlays[i].exchange(nullptr));
    }

    av_frame_free(&swFrame);
    sws_freeContext(swsContext);

    if (texture != nullptr) {
        SDL_DestroyTexture(texture);
    }
    if (renderer != nullptr) {
        SDL_DestroyRenderer(renderer);
    }
}

void SdlRenderer::notifyOverlayUpdated(Overlay::OverlayType type)
{
    if (type < 0 || type >= Overlay::OverlayMax) {
        return;
    }

    // The surface is taken here, together with the news that the overlay
    // changed: a null one (disabled, emptied, or failed to render) must
    // remove what is shown, which the render thread could not tell apart
    // from "nothing new" if it only polled the manager.
    Session::ActiveRef session = Session::active();
    if (!session) {
        return;
    }
    SDL_Surface* surface = session->getOverlayManager().getUpdatedOverlaySurface(type);
    freePendingOverlay(pendingOverlays[type].exchange(surface != nullptr ? surface : kClearedOverlay));
}

bool SdlRenderer::initialize(PDECODER_PARAMETERS params)
{
    videoFormat = params->videoFormat;
    swFrameMapper.setVideoFormat(videoFormat);

    // SDL's textures hold 8 bits per component.
    if (videoFormat & VIDEO_MASK_10BIT) {
        return false;
    }

    if (params->testOnly) {
        return true;
    }

    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(params->window, &info)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetWindowWMInfo() failed: %s", SDL_GetError());
        return false;
    }

    Uint32 rendererFlags = SDL_RENDERER_ACCELERATED;
    if (params->enableVsync) {
        if (info.subsystem == SDL_SYSWM_WAYLAND) {
            // The compositor paces presentation; blocking here only adds
            // latency.
        }
        else if (info.subsystem == SDL_SYSWM_WINDOWS) {
            // Only exclusive full-screen presents without the compositor's
            // own V-sync on top.
            if ((SDL_GetWindowFlags(params->window) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN) {
                rendererFlags |= SDL_RENDERER_PRESENTVSYNC;
            }
        }
        else {
            rendererFlags |= SDL_RENDERER_PRESENTVSYNC;
        }
    }

    renderer = SDL_CreateRenderer(params->window, -1, rendererFlags);
    if (renderer == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateRenderer() failed: %s", SDL_GetError());
    }

    // Creating a renderer can resize or recreate parts of the window; those
    // events describe nothing the user did.
    Session::ActiveRef session = Session::active();
    if (session) {
        session->flushWindowEvents();
    }
    else {
        SDL_PumpEvents();
        SDL_FlushEvent(SDL_WINDOWEVENT);
    }

    if (renderer == nullptr) {
        initFailureReason = InitFailureUnusable;
        return false;
    }
    return true;
}

bool SdlRenderer::prepareDecoderContext(AVCodecContext*, AVDictionary**)
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using SDL renderer");
    return true;
}

void SdlRenderer::prepareToRender()
{
    // A black window until the first frame arrives.
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, SDL_ALPHA_OPAQUE);
    SDL_RenderClear(renderer);
    SDL_RenderPresent(renderer);
}

int SdlRenderer::getDecoderColorspace()
{
    return COLORSPACE_BT601;
}

int SdlRenderer::getDecoderColorRange()
{
    return COLORRANGE_FULL;
}

bool SdlRenderer::isRenderThreadSupported()
{
    if (renderer == nullptr) {
        return false;
    }

    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(renderer, &info) != 0) {
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL renderer backend: %s", info.name);

    // Only these backends may be driven from a thread other than the one
    // that owns the window.
    if (strcmp(info.name, "direct3d11") == 0 || strcmp(info.name, "direct3d12") == 0 ||
        strcmp(info.name, "metal") == 0) {
        return true;
    }

    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL renderer backend requires main thread rendering");
    return false;
}

bool SdlRenderer::isPixelFormatSupported(int videoFormat, AVPixelFormat pixelFormat)
{
    if (videoFormat == VIDEO_H264 || videoFormat == VIDEO_HEVC || videoFormat == VIDEO_AV1) {
        // The formats SDL takes as textures of their own.
        return pixelFormat == AV_PIX_FMT_YUV420P || pixelFormat == AV_PIX_FMT_YUVJ420P ||
               pixelFormat == AV_PIX_FMT_NV12 || pixelFormat == AV_PIX_FMT_NV21;
    }

    // Anything else of the stream's depth and subsampling goes through the
    // CPU conversion.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pixelFormat);
    if (desc == nullptr) {
        return false;
    }
    const int depth = (videoFormat & VIDEO_MASK_10BIT) ? 10 : 8;
    if (desc->comp[0].depth != depth) {
        return false;
    }
    const int chromaShift = (videoFormat & VIDEO_MASK_444) ? 0 : 1;
    return desc->log2_chroma_w == chromaShift && desc->log2_chroma_h == desc->log2_chroma_w;
}

bool SdlRenderer::notifyWindowChanged(PWINDOW_STATE_CHANGE_INFO info)
{
    // Every frame is fitted to the output size it is drawn at, so size and
    // display changes need nothing; anything else is unknown.
    return (info->changeFlags & ~static_cast<uint32_t>(WINDOW_CHANGE_SIZE | WINDOW_CHANGE_DISPLAY)) == 0;
}

bool SdlRenderer::testRenderFrame(AVFrame* frame)
{
    if (isHardwareFrame(frame)) {
        AVFrame* readBack = swFrameMapper.getSwFrameFromHwFrame(frame);
        if (readBack == nullptr) {
            return false;
        }
        av_frame_free(&readBack);
        return true;
    }

    if (!isPixelFormatSupported(videoFormat, static_cast<AVPixelFormat>(frame->format))) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Swframe pixel format unsupported: %d", frame->format);
        return false;
    }
    return true;
}

bool SdlRenderer::initializeSoftwareConversion(const AVFrame* frame, bool fullRange, int colorspace)
{
    if (swFrame == nullptr) {
        return false;
    }
    swFrame->width = frame->width;
    swFrame->height = frame->height;
    swFrame->format = AV_PIX_FMT_BGR0;

    sws_freeContext(swsContext);
    swsContext = sws_alloc_context();
    if (swsContext == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "sws_alloc_context() failed");
        return false;
    }

    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "srcw", frame->width, 0);
    av_dict_set_int(&options, "srch", frame->height, 0);
    av_dict_set_int(&options, "src_format", frame->format, 0);
    av_dict_set_int(&options, "src_range", fullRange ? 1 : 0, 0);
    av_dict_set_int(&options, "dstw", swFrame->width, 0);
    av_dict_set_int(&options, "dsth", swFrame->height, 0);
    av_dict_set_int(&options, "dst_format", swFrame->format, 0);
    av_dict_set_int(&options, "dst_range", 1, 0);
    av_dict_set_int(&options, "threads", std::min(SDL_GetCPUCount(), kMaxConversionThreads), 0);

    int err = av_opt_set_dict(swsContext, &options);
    av_dict_free(&options);
    if (err < 0) {
        char message[AV_ERROR_MAX_STRING_SIZE];
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_opt_set_dict() failed: %s",
                     av_make_error_string(message, sizeof(message), err));
        sws_freeContext(swsContext);
        swsContext = nullptr;
        return false;
    }

    err = sws_init_context(swsContext, nullptr, nullptr);
    if (err < 0) {
        char message[AV_ERROR_MAX_STRING_SIZE];
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "sws_init_context() failed: %s",
                     av_make_error_string(message, sizeof(message), err));
        sws_freeContext(swsContext);
        swsContext = nullptr;
        return false;
    }

    // libswscale assumes BT.601 unless told the frame's matrix.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (desc != nullptr && !(desc->flags & AV_PIX_FMT_FLAG_RGB)) {
        const int* coefficients = sws_getCoefficients(swsColorspaceFor(colorspace));
        if (sws_setColorspaceDetails(swsContext, coefficients, fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16,
                                     1 << 16) < 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "sws_setColorspaceDetails() failed");
        }
    }
    return true;
}

bool SdlRenderer::createTextureForFrame(const AVFrame* frame)
{
    Uint32 textureFormat = SDL_PIXELFORMAT_UNKNOWN;
    switch (frame->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        textureFormat = SDL_PIXELFORMAT_YV12;
        break;
    case AV_PIX_FMT_NV12:
        textureFormat = SDL_PIXELFORMAT_NV12;
        break;
    case AV_PIX_FMT_NV21:
        textureFormat = SDL_PIXELFORMAT_NV21;
        break;
    default:
        break;
    }

    const int colorspace = getFrameColorspace(frame);
    const bool fullRange = isFrameFullRange(frame);

    if (textureFormat != SDL_PIXELFORMAT_UNKNOWN) {
        // SDL converts full and limited range BT.601 and limited range
        // BT.709 only; the rest would show with the wrong matrix or range.
        bool sdlConverts = true;
        if (colorspace == COLORSPACE_BT601) {
            SDL_SetYUVConversionMode(fullRange ? SDL_YUV_CONVERSION_JPEG : SDL_YUV_CONVERSION_BT601);
        }
        else if (colorspace == COLORSPACE_BT709 && !fullRange) {
            SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT709);
        }
        else {
            sdlConverts = false;
        }

        if (sdlConverts) {
            swFrameNeedsConversion = false;
        }
        else {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "Performing color conversion on CPU due to lack of SDL support for colorspace %d in %s range",
                        colorspace, fullRange ? "full" : "limited");
            textureFormat = SDL_PIXELFORMAT_UNKNOWN;
        }
    }
    else {
        const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "Performing color conversion on CPU due to lack of SDL support for format: %s",
                    name != nullptr ? name : "unknown");
    }

    if (textureFormat == SDL_PIXELFORMAT_UNKNOWN) {
        swFrameNeedsConversion = true;
        if (!initializeSoftwareConversion(frame, fullRange, colorspace)) {
            return false;
        }
        textureFormat = SDL_PIXELFORMAT_XRGB8888;
    }

    texture = SDL_CreateTexture(renderer, textureFormat, SDL_TEXTUREACCESS_STREAMING, frame->width, frame->height);
    if (texture == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateTexture() failed: %s", SDL_GetError());
        return false;
    }
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
    return true;
}

bool SdlRenderer::copyNvFrameToTexture(SDL_Texture* texture, const AVFrame* frame)
{
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(texture, nullptr, &pixels, &pitch) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_LockTexture() failed: %s", SDL_GetError());
        return false;
    }

    auto* luma = static_cast<uint8_t*>(pixels);
    copyPlane(luma, pitch, frame->data[0], frame->linesize[0], frame->height);

    // The interleaved chroma plane follows the luma rows; an odd height has
    // one more chroma row than height / 2, and an odd pitch is rounded up to
    // whole chroma pairs.
    uint8_t* chroma = luma + static_cast<ptrdiff_t>(pitch) * frame->height;
    const int chromaPitch = 2 * ((pitch + 1) / 2);
    copyPlane(chroma, chromaPitch, frame->data[1], frame->linesize[1], (frame->height + 1) / 2);

    SDL_UnlockTexture(texture);
    return true;
}

bool SdlRenderer::uploadFrame(AVFrame* frame)
{
    if (swFrameNeedsConversion) {
        void* pixels = nullptr;
        int pitch = 0;
        if (SDL_LockTexture(texture, nullptr, &pixels, &pitch) != 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_LockTexture() failed: %s", SDL_GetError());
            return false;
        }

        // libswscale writes straight into the texture: the reference keeps
        // it from allocating a picture of its own, and frees nothing.
        swFrame->data[0] = static_cast<uint8_t*>(pixels);
        swFrame->linesize[0] = pitch;
        swFrame->buf[0] = av_buffer_create(static_cast<uint8_t*>(pixels), static_cast<size_t>(pitch) * swFrame->height,
                                           freeNothing, nullptr, 0);
        int err = AVERROR(ENOMEM);
        if (swFrame->buf[0] != nullptr) {
            err = sws_scale_frame(swsContext, swFrame, frame);
        }
        av_buffer_unref(&swFrame->buf[0]);
        swFrame->data[0] = nullptr;
        swFrame->linesize[0] = 0;

        SDL_UnlockTexture(texture);

        if (err < 0) {
            char message[AV_ERROR_MAX_STRING_SIZE];
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "sws_scale_frame() failed: %s",
                         av_make_error_string(message, sizeof(message), err));
            return false;
        }
        return true;
    }

    switch (frame->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        if (SDL_UpdateYUVTexture(texture, nullptr, frame->data[0], frame->linesize[0], frame->data[1],
                                 frame->linesize[1], frame->data[2], frame->linesize[2]) != 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_UpdateYUVTexture() failed: %s", SDL_GetError());
            return false;
        }
        return true;
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_NV21:
        if (SDL_UpdateNVTexture(texture, nullptr, frame->data[0], frame->linesize[0], frame->data[1],
                                frame->linesize[1]) == 0) {
            return true;
        }
        return copyNvFrameToTexture(texture, frame);
    default:
        return false;
    }
}

void SdlRenderer::renderFrame(AVFrame* frame)
{
    // Hardware frames of every kind are read back into host memory first;
    // that frame is ours to free.
    AVFrame* readBack = nullptr;
    if (isHardwareFrame(frame)) {
        readBack = swFrameMapper.getSwFrameFromHwFrame(frame);
        if (readBack == nullptr) {
            return;
        }
        frame = readBack;
    }

    if (frameFormatChanged(frame) && texture != nullptr) {
        SDL_DestroyTexture(texture);
        texture = nullptr;
    }

    if ((texture != nullptr || createTextureForFrame(frame)) && uploadFrame(frame)) {
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, SDL_ALPHA_OPAQUE);
        SDL_RenderClear(renderer);

        // The picture keeps its aspect ratio inside whatever size the window
        // has now; the rest stays black.
        SDL_Rect src = {0, 0, frame->width, frame->height};
        SDL_Rect dst = {0, 0, 0, 0};
        SDL_GetRendererOutputSize(renderer, &dst.w, &dst.h);
        StreamUtils::scaleSourceToDestinationSurface(&src, &dst);

        SDL_RenderSetViewport(renderer, &dst);
        SDL_RenderCopy(renderer, texture, nullptr, nullptr);
        SDL_RenderSetViewport(renderer, nullptr);

        renderOverlay(Overlay::OverlayPerformanceStats);
        renderOverlay(Overlay::OverlayStatusUpdate);

        SDL_RenderPresent(renderer);
    }

    av_frame_free(&readBack);
}

void SdlRenderer::renderOverlay(Overlay::OverlayType type)
{
    // Only what the manager handed over in notifyOverlayUpdated counts:
    // taking surfaces here as well could take one whose notification is
    // still on its way, which would then read as "cleared".
    SDL_Surface* surface = pendingOverlays[type].exchange(nullptr);
    if (surface != nullptr) {
        if (overlayTextures[type] != nullptr) {
            SDL_DestroyTexture(overlayTextures[type]);
            overlayTextures[type] = nullptr;
        }

        if (surface != kClearedOverlay) {
            overlayRects[type] = {0, 0, surface->w, surface->h};
            overlayTextures[type] = SDL_CreateTextureFromSurface(renderer, surface);
            SDL_FreeSurface(surface);
            if (overlayTextures[type] == nullptr) {
                SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateTextureFromSurface() failed: %s",
                             SDL_GetError());
            }
            else {
                SDL_SetTextureScaleMode(overlayTextures[type], SDL_ScaleModeNearest);
            }
        }
    }

    // A disabled overlay shows nothing, and nothing of its old text when it
    // is enabled again.
    Session::ActiveRef session = Session::active();
    if (session && !session->getOverlayManager().isOverlayEnabled(type)) {
        if (overlayTextures[type] != nullptr) {
            SDL_DestroyTexture(overlayTextures[type]);
            overlayTextures[type] = nullptr;
        }
        return;
    }

    if (overlayTextures[type] == nullptr) {
        return;
    }

    // Statistics in the top-left corner, the status line along the bottom
    // left, placed at each frame since the window may have been resized.
    if (type == Overlay::OverlayStatusUpdate) {
        SDL_Rect viewport;
        SDL_RenderGetViewport(renderer, &viewport);
        overlayRects[type].y = viewport.h - overlayRects[type].h;
    }
    SDL_RenderCopy(renderer, overlayTextures[type], nullptr, &overlayRects[type]);
}
