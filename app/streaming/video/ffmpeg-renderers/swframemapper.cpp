/*
 * Reads hardware frames back into host memory as newly allocated software frames. The first frame
 * settles a pixel format and a method, mapping or copying, by asking the renderer's
 * isPixelFormatSupported about each candidate; later frames reuse that choice through swFormat and
 * useMapping. While swFormat is AV_PIX_FMT_NONE nothing has been chosen, so a failed selection
 * runs again on the next frame. The two file-local helpers send each frame either to libavutil or
 * to the qvapple functions, so the class handles both kinds alike.
 */
#include "swframemapper.h"

#include "qvapple/vtframe.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/mem.h>
}

#include <SDL.h>

namespace {

// VideoToolbox frames of the Apple stand-in carry no frames context, and
// libavutil's hwframe calls dereference the one they expect; their picture
// is read through the pixel buffer instead.
bool isVideoToolboxFrameWithoutContext(const AVFrame* frame)
{
    // Both conditions matter: a VideoToolbox frame that does have a frames context still takes the
    // libavutil path.
    return frame->hw_frames_ctx == nullptr && frame->format == AV_PIX_FMT_VIDEOTOOLBOX;
}

// The libavutil mapping is requested for reading only, so the mapped planes must not be written
// to. Callers treat a negative result as failure.
int mapFrame(AVFrame* dst, AVFrame* src)
{
    return isVideoToolboxFrameWithoutContext(src) ? qvapple::mapVideoToolboxFrame(dst, src)
                                                  : av_hwframe_map(dst, src, AV_HWFRAME_MAP_READ);
}

int transferFrame(AVFrame* dst, AVFrame* src)
{
    return isVideoToolboxFrameWithoutContext(src) ? qvapple::transferVideoToolboxFrame(dst, src)
                                                  : av_hwframe_transfer_data(dst, src, 0);
}

} // namespace

SwFrameMapper::SwFrameMapper(IFFmpegRenderer* renderer)
    : renderer(renderer)
{
}

// Must be called before the first frame is read back, because the selection judges formats against
// this value. A later call does not reopen a choice already made.
void SwFrameMapper::setVideoFormat(int videoFormat)
{
    this->videoFormat = videoFormat;
}

// Tries three sources in turn: a trial mapping, the list of transfer formats, then the frames' own
// software format. Each later one runs only while swFormat is still AV_PIX_FMT_NONE.
bool SwFrameMapper::initializeReadBackFormat(AVBufferRef* hwFramesContext, AVFrame* hwFrame)
{
    // The layout behind the frames: the frames context's, or the buffer's
    // for a VideoToolbox frame without one (hwFramesContext is then null).
    const AVPixelFormat framesSwFormat =
        hwFramesContext != nullptr ? reinterpret_cast<AVHWFramesContext*>(hwFramesContext->data)->sw_format
                                   : qvapple::videoToolboxFrameSoftwareFormat(hwFrame);

    swFormat = AV_PIX_FMT_NONE;
    useMapping = false;

    // Mapping avoids a copy, so it is tried first.
    AVFrame* mapped = av_frame_alloc();
    // A failed allocation only skips the trial mapping; the transfer formats are still tried.
    if (mapped != nullptr) {
        const int err = mapFrame(mapped, hwFrame);
        if (err >= 0) {
            // Some devices map without naming the layout: the planes are
            // then those of the frames' own software format.
            const AVPixelFormat mappedFormat = mapped->format != AV_PIX_FMT_NONE
                                                   ? static_cast<AVPixelFormat>(mapped->format)
                                                   : framesSwFormat;
            if (renderer->isPixelFormatSupported(videoFormat, mappedFormat)) {
                swFormat = mappedFormat;
                useMapping = true;
            }
            else {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Skipping unsupported hwframe mapping format: %d",
                            mappedFormat);
            }
        }
        else {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "av_hwframe_map() is unsupported (error: %d)", err);
        }
        // The trial mapping is released here; getSwFrameFromHwFrame maps the same frame again for
        // its result.
        av_frame_free(&mapped);
    }

    if (swFormat == AV_PIX_FMT_NONE) {
        AVPixelFormat* formats = nullptr;
        int err = 0;
        if (hwFramesContext != nullptr) {
            err = av_hwframe_transfer_get_formats(hwFramesContext, AV_HWFRAME_TRANSFER_DIRECTION_FROM, &formats, 0);
        }
        else {
            // A pixel buffer is copied out in its own layout only.
            formats = static_cast<AVPixelFormat*>(av_malloc_array(2, sizeof(AVPixelFormat)));
            if (formats != nullptr) {
                formats[0] = framesSwFormat;
                formats[1] = AV_PIX_FMT_NONE;
            }
            else {
                err = AVERROR(ENOMEM);
            }
        }
        if (err >= 0) {
            // The first format the renderer accepts wins. With SdlRenderer and VIDEO_H264, a list
            // of P010 then NV12 logs and skips P010 at index 0 and picks NV12 at index 1.
            for (int i = 0; formats[i] != AV_PIX_FMT_NONE; i++) {
                if (renderer->isPixelFormatSupported(videoFormat, formats[i])) {
                    swFormat = formats[i];
                    break;
                }
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Skipping unsupported hwframe transfer format %d",
                            formats[i]);
            }
            av_freep(&formats);
        }
        else {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_hwframe_transfer_get_formats() failed: %d", err);
        }
    }

    // Reached with useMapping still false, so a format accepted here is copied out, not mapped.
    if (swFormat == AV_PIX_FMT_NONE) {
        if (framesSwFormat != AV_PIX_FMT_NONE && renderer->isPixelFormatSupported(videoFormat, framesSwFormat)) {
            swFormat = framesSwFormat;
        }
        else {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                         "Unable to find compatible hwframe transfer format (sw_format = %d)", framesSwFormat);
            return false;
        }
    }

    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Selected hwframe->swframe format: %d (mapping: %s)", swFormat,
                useMapping ? "yes" : "no");
    return true;
}

AVFrame* SwFrameMapper::getSwFrameFromHwFrame(AVFrame* hwFrame)
{
    if (hwFrame->hw_frames_ctx == nullptr && !isVideoToolboxFrameWithoutContext(hwFrame)) {
        return nullptr;
    }

    if (swFormat == AV_PIX_FMT_NONE && !initializeReadBackFormat(hwFrame->hw_frames_ctx, hwFrame)) {
        return nullptr;
    }

    AVFrame* swFrame = av_frame_alloc();
    if (swFrame == nullptr) {
        return nullptr;
    }
    // Set before the call so that mapping or transfer aims at the chosen format instead of picking
    // its own.
    swFrame->format = swFormat;

    if (useMapping) {
        const int err = mapFrame(swFrame, hwFrame);
        if (err < 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_hwframe_map() failed: %d", err);
            // Only this frame is given up: the chosen format and method stay, and copying is not
            // tried in place of a failed mapping.
            av_frame_free(&swFrame);
            return nullptr;
        }
    }
    else {
        const int err = transferFrame(swFrame, hwFrame);
        if (err < 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_hwframe_transfer_data() failed: %d", err);
            av_frame_free(&swFrame);
            return nullptr;
        }
    }

    // Neither path carries the colour properties over, and the renderer
    // picks its conversion from them.
    av_frame_copy_props(swFrame, hwFrame);
    return swFrame;
}
