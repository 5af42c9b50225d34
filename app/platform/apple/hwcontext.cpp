// The VideoToolbox device context and decoder configuration of the stand-in,
// behind the switch tests turn on.
#include "qvapple/decodestandin.h"
#include "qvapple/hwcontext.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/version.h>
}

#include <atomic>
#include <cstring>

namespace {

std::atomic<bool> g_decodeEnabled{false};

// Names the context in FFmpeg's log lines, as libavutil's own contexts do.
AVClass makeDeviceClass()
{
    AVClass deviceClass{};
    deviceClass.class_name = "AVHWDeviceContext";
    deviceClass.item_name = av_default_item_name;
    deviceClass.version = LIBAVUTIL_VERSION_INT;
    return deviceClass;
}

const AVClass kDeviceClass = makeDeviceClass();

void freeDeviceContext(void*, uint8_t* data)
{
    av_free(data);
}

// VideoToolbox hands frames to FFmpeg through a device context only (no
// frames context exists here).
const AVCodecHWConfig kVideoToolboxConfig = {
    AV_PIX_FMT_VIDEOTOOLBOX,
    AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX,
    AV_HWDEVICE_TYPE_VIDEOTOOLBOX,
};

}  // namespace

namespace qvapple {

void setVideoToolboxDecodeEnabled(bool enabled)
{
    g_decodeEnabled.store(enabled);
}

bool isVideoToolboxDecodeEnabled()
{
    return g_decodeEnabled.load();
}

const AVCodecHWConfig* videoToolboxStandInHwConfig(const AVCodec* codec)
{
    if (!isVideoToolboxDecodeEnabled() || codec == nullptr || !av_codec_is_decoder(codec) ||
        (codec->capabilities & AV_CODEC_CAP_HARDWARE) != 0) {
        return nullptr;
    }
    if (codec->id != AV_CODEC_ID_H264 && codec->id != AV_CODEC_ID_HEVC && codec->id != AV_CODEC_ID_AV1) {
        return nullptr;
    }
    // FFmpeg's own AV1 decoder only parses: without a real hwaccel it gives
    // no picture to wrap. AV1 goes through the other software decoders.
    if (std::strcmp(codec->name, "av1") == 0) {
        return nullptr;
    }
    return &kVideoToolboxConfig;
}

bool isVideoToolboxStandInHwConfig(const AVCodecHWConfig* config)
{
    return config == &kVideoToolboxConfig;
}

int createVideoToolboxDeviceContext(AVBufferRef** out)
{
    if (out == nullptr) {
        return AVERROR(EINVAL);
    }
    *out = nullptr;
    if (!isVideoToolboxDecodeEnabled()) {
        return AVERROR(ENOSYS);
    }

    auto* device = static_cast<AVHWDeviceContext*>(av_mallocz(sizeof(AVHWDeviceContext)));
    if (device == nullptr) {
        return AVERROR(ENOMEM);
    }
    device->av_class = &kDeviceClass;
    device->type = AV_HWDEVICE_TYPE_VIDEOTOOLBOX;

    AVBufferRef* ref = av_buffer_create(reinterpret_cast<uint8_t*>(device), sizeof(*device), freeDeviceContext,
                                        nullptr, 0);
    if (ref == nullptr) {
        av_free(device);
        return AVERROR(ENOMEM);
    }
    *out = ref;
    return 0;
}

}  // namespace qvapple
