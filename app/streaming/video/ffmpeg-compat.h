#pragma once

// The few FFmpeg interfaces the video pipeline uses that older FFmpeg
// releases (Debian 12 ships 5.1) lack, in the form newer releases give them.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/version.h>
}

#if LIBAVCODEC_VERSION_INT < AV_VERSION_INT(61, 13, 100)
// Only the pixel-format kind is used here.
enum AVCodecConfig {
    AV_CODEC_CONFIG_PIX_FORMAT,
};

// The codec's own list of pixel formats; *num_configs 0 and a null list when
// it declares none.
static inline int avcodec_get_supported_config(const AVCodecContext*, const AVCodec* codec,
                                               enum AVCodecConfig config, unsigned,
                                               const void** out_configs, int* out_num_configs)
{
    if (codec == nullptr || out_configs == nullptr || config != AV_CODEC_CONFIG_PIX_FORMAT) {
        return AVERROR(EINVAL);
    }
    int count = 0;
    if (codec->pix_fmts != nullptr) {
        while (codec->pix_fmts[count] != AV_PIX_FMT_NONE) {
            count++;
        }
    }
    *out_configs = count > 0 ? codec->pix_fmts : nullptr;
    if (out_num_configs != nullptr) {
        *out_num_configs = count;
    }
    return 0;
}
#endif

#ifndef AV_CODEC_RECEIVE_FRAME_FLAG_SYNCHRONOUS
#define AV_CODEC_RECEIVE_FRAME_FLAG_SYNCHRONOUS (1 << 0)
// Without the flag interface a receive is as synchronous as the decoder's
// threading makes it; the decoders opened here use slice threads, which
// finish a frame before the send returns.
static inline int avcodec_receive_frame_flags(AVCodecContext* context, AVFrame* frame, unsigned)
{
    return avcodec_receive_frame(context, frame);
}
#endif

// AV_HWDEVICE_TYPE_D3D12VA exists from libavutil 59 on.
#if LIBAVUTIL_VERSION_MAJOR >= 59
#define QV_HAVE_HWDEVICE_TYPE_D3D12VA 1
#else
#define QV_HAVE_HWDEVICE_TYPE_D3D12VA 0
#endif
