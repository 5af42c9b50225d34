// VideoToolbox frames as FFmpeg's hwaccel gives them: format
// AV_PIX_FMT_VIDEOTOOLBOX, data[3] the CVPixelBufferRef, buf[0] owning one
// retain of it. The stand-in's frames have no hw_frames_ctx (this FFmpeg has
// no VideoToolbox frames context), so their software layout comes from the
// buffer's type, and reading them back goes through the buffer, never through
// av_hwframe_transfer_data or av_hwframe_map.
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace qvapple {

// Fills dst (a blank frame) with a VideoToolbox frame of src's software
// picture: a new pixel buffer of the matching type holding a copy of it
// (NV12-style for 4:2:0, NV24-style for 4:4:4, 8 or 10 bits, full range for
// full-range frames), with src's size and properties (timestamps, colour
// fields, side data such as HDR metadata). 0, or an AVERROR with dst left
// blank: AVERROR(ENOSYS) for a format without a buffer type.
int createVideoToolboxFrame(AVFrame* dst, const AVFrame* src);

// The software format of a VideoToolbox frame's buffer (NV12, NV24, P010LE,
// P410LE or BGRA); AV_PIX_FMT_NONE for any other frame.
AVPixelFormat videoToolboxFrameSoftwareFormat(const AVFrame* frame);

// Fills dst (a blank frame) with src's picture in its buffer's software
// format, without copying: dst's planes are the buffer's, and dst keeps the
// buffer retained and locked until its last reference goes. Size and
// properties are src's. 0 or an AVERROR (AVERROR(EINVAL) for a frame that is
// not a VideoToolbox frame of a known buffer type).
int mapVideoToolboxFrame(AVFrame* dst, const AVFrame* src);

// As mapVideoToolboxFrame, into dst's own newly allocated planes (a copy).
int transferVideoToolboxFrame(AVFrame* dst, const AVFrame* src);

}  // namespace qvapple
