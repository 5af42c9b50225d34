#pragma once

#include "renderer.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

// Turns hardware frames into software frames that a renderer can upload,
// by mapping them into host memory when the device allows it and by copying
// them out otherwise. The read-back format is chosen on the first frame that
// succeeds and kept.
class SwFrameMapper
{
public:
    // renderer judges which software formats it can take; not owned.
    explicit SwFrameMapper(IFFmpegRenderer* renderer);

    void setVideoFormat(int videoFormat);

    // A new software frame with hwFrame's picture and properties, which the
    // caller frees; null when the frame cannot be read back.
    AVFrame* getSwFrameFromHwFrame(AVFrame* hwFrame);

private:
    bool initializeReadBackFormat(AVBufferRef* hwFramesContext, AVFrame* hwFrame);

    IFFmpegRenderer* renderer;
    int videoFormat = 0;
    AVPixelFormat swFormat = AV_PIX_FMT_NONE;
    bool useMapping = false;
};
