#pragma once

#include "renderer.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
}

// A backend for hardware device types that have no renderer of their own:
// it hands libavcodec the device and leaves presenting to a front renderer
// that reads the frames back.
class GenericHwAccelRenderer : public IFFmpegRenderer
{
public:
    explicit GenericHwAccelRenderer(AVHWDeviceType hwDeviceType);
    ~GenericHwAccelRenderer() override;

    GenericHwAccelRenderer(const GenericHwAccelRenderer&) = delete;
    GenericHwAccelRenderer& operator=(const GenericHwAccelRenderer&) = delete;

    bool initialize(PDECODER_PARAMETERS params) override;
    bool prepareDecoderContext(AVCodecContext* context, AVDictionary** options) override;
    void renderFrame(AVFrame* frame) override;
    bool isDirectRenderingSupported() override;
    int getDecoderCapabilities() override;

private:
    AVHWDeviceType hwDeviceType;
    AVBufferRef* hwDeviceContext = nullptr;
};
