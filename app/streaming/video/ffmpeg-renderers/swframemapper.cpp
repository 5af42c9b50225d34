#include "swframemapper.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/mem.h>
}

#include <SDL.h>

SwFrameMapper::SwFrameMapper(IFFmpegRenderer* renderer)
    : renderer(renderer)
{
}

void SwFrameMapper::setVideoFormat(int videoFormat)
{
    this->videoFormat = videoFormat;
}

bool SwFrameMapper::initializeReadBackFormat(AVBufferRef* hwFramesContext, AVFrame* hwFrame)
{
    auto* framesContext = reinterpret_cast<AVHWFramesContext*>(hwFramesContext->data);

    swFormat = AV_PIX_FMT_NONE;
    useMapping = false;

    // Mapping avoids a copy, so it is tried first.
    AVFrame* mapped = av_frame_alloc();
    if (mapped != nullptr) {
        const int err = av_hwframe_map(mapped, hwFrame, AV_HWFRAME_MAP_READ);
        if (err >= 0) {
            // Some devices map without naming the layout: the planes are
            // then those of the frames' own software format.
            const AVPixelFormat mappedFormat = mapped->format != AV_PIX_FMT_NONE
                                                   ? static_cast<AVPixelFormat>(mapped->format)
                                                   : framesContext->sw_format;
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
        av_frame_free(&mapped);
    }

    if (swFormat == AV_PIX_FMT_NONE) {
        AVPixelFormat* formats = nullptr;
        const int err = av_hwframe_transfer_get_formats(hwFramesContext, AV_HWFRAME_TRANSFER_DIRECTION_FROM,
                                                        &formats, 0);
        if (err >= 0) {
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

    if (swFormat == AV_PIX_FMT_NONE) {
        if (renderer->isPixelFormatSupported(videoFormat, framesContext->sw_format)) {
            swFormat = framesContext->sw_format;
        }
        else {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                         "Unable to find compatible hwframe transfer format (sw_format = %d)",
                         framesContext->sw_format);
            return false;
        }
    }

    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Selected hwframe->swframe format: %d (mapping: %s)", swFormat,
                useMapping ? "yes" : "no");
    return true;
}

AVFrame* SwFrameMapper::getSwFrameFromHwFrame(AVFrame* hwFrame)
{
    if (hwFrame->hw_frames_ctx == nullptr) {
        return nullptr;
    }

    if (swFormat == AV_PIX_FMT_NONE && !initializeReadBackFormat(hwFrame->hw_frames_ctx, hwFrame)) {
        return nullptr;
    }

    AVFrame* swFrame = av_frame_alloc();
    if (swFrame == nullptr) {
        return nullptr;
    }
    swFrame->format = swFormat;

    if (useMapping) {
        const int err = av_hwframe_map(swFrame, hwFrame, AV_HWFRAME_MAP_READ);
        if (err < 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_hwframe_map() failed: %d", err);
            av_frame_free(&swFrame);
            return nullptr;
        }
    }
    else {
        const int err = av_hwframe_transfer_data(swFrame, hwFrame, 0);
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
