/*
 * Creates an FFmpeg hardware device of the given type and lends it to the decoder, drawing nothing
 * itself. The device made in initialize is what prepareDecoderContext attaches to the codec
 * context, so initialize has to succeed first. Device and codec context are tied together only by
 * FFmpeg's reference counting.
 */
#include "genhwaccel.h"

#include <QtGlobal>

#include <SDL.h>

GenericHwAccelRenderer::GenericHwAccelRenderer(AVHWDeviceType hwDeviceType)
    : IFFmpegRenderer(RendererUnknown),
      hwDeviceType(hwDeviceType)
{
}

GenericHwAccelRenderer::~GenericHwAccelRenderer()
{
    av_buffer_unref(&hwDeviceContext);
}

bool GenericHwAccelRenderer::initialize(PDECODER_PARAMETERS)
{
    const int err = av_hwdevice_ctx_create(&hwDeviceContext, hwDeviceType, nullptr, nullptr, 0);
    if (err < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_hwdevice_ctx_create(%u) failed: %d",
                     static_cast<unsigned>(hwDeviceType), err);
        return false;
    }
    return true;
}

bool GenericHwAccelRenderer::prepareDecoderContext(AVCodecContext* context, AVDictionary**)
{
    // Without a device (initialize failed or was skipped) there is nothing
    // to decode on.
    if (hwDeviceContext == nullptr) {
        return false;
    }
    // The codec context gets a reference of its own, so the device lives until both it and this
    // renderer have let go. Taking it before the old one is dropped leaves the context unchanged
    // when the allocation fails.
    AVBufferRef* reference = av_buffer_ref(hwDeviceContext);
    if (reference == nullptr) {
        return false;
    }
    av_buffer_unref(&context->hw_device_ctx);
    context->hw_device_ctx = reference;

    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                "Using generic FFmpeg hwaccel backend (type: %u). Performance may not be optimal!",
                static_cast<unsigned>(hwDeviceType));
    return true;
}

void GenericHwAccelRenderer::renderFrame(AVFrame*)
{
    // The front renderer presents; this one only owns the device.
}

bool GenericHwAccelRenderer::isDirectRenderingSupported()
{
    return false;
}

int GenericHwAccelRenderer::getDecoderCapabilities()
{
    bool ok = false;
    // Base 0: "0x20" and "32" both work.
    const int caps = qEnvironmentVariableIntValue("GENHWACCEL_CAPS", &ok);
    // ok is false when the variable is unset or not a number, so an explicit "0" still takes this
    // branch.
    if (ok) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using GENHWACCEL_CAPS for decoder capabilities: %x", caps);
        return caps;
    }

    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                "Assuming default decoder capabilities. Set GENHWACCEL_CAPS to override.");
    return 0;
}
