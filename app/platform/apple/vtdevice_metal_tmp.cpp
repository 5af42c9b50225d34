// Until the decode path's device context lands: FFmpeg on this OS has no
// VideoToolbox device type, so the context is a placeholder buffer that the
// renderers only hold and hand to the codec context.
extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
}

namespace qvapple {

int createVideoToolboxDeviceContext(AVBufferRef** deviceContext)
{
    if (deviceContext == nullptr) {
        return AVERROR(EINVAL);
    }
    *deviceContext = av_buffer_allocz(1);
    return *deviceContext != nullptr ? 0 : AVERROR(ENOMEM);
}

}  // namespace qvapple
