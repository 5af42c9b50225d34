// The VideoToolbox device context: FFmpeg's answer, or the stand-in's own.
#include <qvapple/videotoolboxdevice.h>

extern "C" {
#include <libavutil/hwcontext.h>
}

#include <atomic>

namespace {

// Relaxed access is enough, since no other data is published through this flag.
std::atomic<bool> s_available{false};

}  // namespace

namespace qvapple {

// The output is cleared first, so it stays null if the allocation below fails. On success the
// caller owns the returned reference.
int createVideoToolboxDeviceContext(AVBufferRef** deviceOut)
{
    *deviceOut = nullptr;
    if (!s_available.load(std::memory_order_relaxed)) {
        return av_hwdevice_ctx_create(deviceOut, AV_HWDEVICE_TYPE_VIDEOTOOLBOX, nullptr, nullptr, 0);
    }
    AVBufferRef* device = av_buffer_allocz(sizeof(AVHWDeviceContext));
    if (device == nullptr) {
        return AVERROR(ENOMEM);
    }
    // The rest of the context stays zeroed; only the type is filled in.
    reinterpret_cast<AVHWDeviceContext*>(device->data)->type = AV_HWDEVICE_TYPE_VIDEOTOOLBOX;
    *deviceOut = device;
    return 0;
}

void setVideoToolboxDeviceAvailable(bool available)
{
    s_available.store(available, std::memory_order_relaxed);
}

}  // namespace qvapple
