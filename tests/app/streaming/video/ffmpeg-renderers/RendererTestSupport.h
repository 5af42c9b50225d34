// What the renderer tests share: clips made by Debian's ffmpeg and decoded by
// libavcodec, reference pictures converted by libswscale, real SDL windows on
// an X server of the test's own read back through the X server, and frames
// on FFmpeg's Vulkan device (lavapipe).
#pragma once

#include "../../SdlLogCapture.h"
#include "../../XvfbServer.h"
#include "../DecodedClips.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vulkan.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <SDL.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace rendertest {

using streamtest::FramePtr;

// A clip as ffmpeg makes it: encoder, pixel format, size and the colour
// options it is tagged with.
struct ClipSpec {
    std::string codec;
    std::string pixelFormat;
    int width;
    int height;
    std::vector<std::string> colourOptions;
    int frames = 2;
};

// Every frame of a media file, decoded in order; empty on any error.
inline std::vector<FramePtr> decodeFile(const std::string& path)
{
    std::vector<FramePtr> frames;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) {
        return frames;
    }
    AVCodecContext* context = nullptr;
    AVPacket* packet = av_packet_alloc();
    bool ok = packet != nullptr && avformat_find_stream_info(format, nullptr) >= 0;
    const int stream = ok ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
    ok = ok && stream >= 0;
    if (ok) {
        const AVCodec* codec = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
        context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
        ok = context != nullptr && avcodec_parameters_to_context(context, format->streams[stream]->codecpar) >= 0 &&
             avcodec_open2(context, codec, nullptr) == 0;
    }

    auto drain = [&]() {
        while (ok) {
            FramePtr frame(av_frame_alloc());
            const int result = avcodec_receive_frame(context, frame.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
                return;
            }
            ok = result >= 0;
            if (ok) {
                frames.push_back(std::move(frame));
            }
        }
    };

    while (ok && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream) {
            ok = avcodec_send_packet(context, packet) == 0;
            drain();
        }
        av_packet_unref(packet);
    }
    if (ok) {
        ok = avcodec_send_packet(context, nullptr) == 0;
        drain();
    }

    av_packet_free(&packet);
    avcodec_free_context(&context);
    avformat_close_input(&format);
    if (!ok) {
        frames.clear();
    }
    return frames;
}

// Makes the clip in dir and decodes it.
inline std::vector<FramePtr> clipFrames(const streamtest::ScratchDir& dir, const ClipSpec& spec)
{
    static int s_Serial = 0;
    const std::string path = dir.path() + "/clip" + std::to_string(s_Serial++) + ".mkv";
    // The pattern source makes even sizes only: an odd size is cut out of
    // the next even one while still in RGB.
    const std::string source = "testsrc2=size=" + std::to_string(spec.width + spec.width % 2) + "x" +
                               std::to_string(spec.height + spec.height % 2) + ":rate=10,format=rgb24,crop=" +
                               std::to_string(spec.width) + ":" + std::to_string(spec.height) + ":0:0";
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                     "-f", "lavfi", "-i", source,
                                     "-frames:v", std::to_string(spec.frames), "-c:v", spec.codec,
                                     "-pix_fmt", spec.pixelFormat};
    if (spec.codec == "libx264") {
        args.insert(args.end(), {"-preset", "ultrafast"});
    }
    else if (spec.codec == "libaom-av1") {
        args.insert(args.end(), {"-cpu-used", "8", "-b:v", "2M"});
    }
    args.insert(args.end(), spec.colourOptions.begin(), spec.colourOptions.end());
    args.push_back(path);
    if (!streamtest::runProgram(args)) {
        return {};
    }
    std::vector<FramePtr> frames = decodeFile(path);
    for (const FramePtr& frame : frames) {
        if (frame->width != spec.width || frame->height != spec.height) {
            return {};
        }
    }
    return frames;
}

// The frame in another software format of the same size, with its colour
// properties (libswscale keeps matrix and range when told them).
inline FramePtr convertFrame(const AVFrame* frame, AVPixelFormat format)
{
    FramePtr out(av_frame_alloc());
    out->format = format;
    out->width = frame->width;
    out->height = frame->height;
    if (av_frame_get_buffer(out.get(), 0) != 0) {
        return nullptr;
    }
    SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                     frame->width, frame->height, format, SWS_POINT, nullptr, nullptr, nullptr);
    if (sws == nullptr) {
        return nullptr;
    }
    // Values stay as they are: no range or matrix change on the way.
    const bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
    const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    sws_setColorspaceDetails(sws, coefficients, fullRange ? 1 : 0, coefficients, fullRange ? 1 : 0, 0, 1 << 16,
                             1 << 16);
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, out->data, out->linesize);
    sws_freeContext(sws);
    av_frame_copy_props(out.get(), frame);
    return out;
}

// An RGB picture, 4 bytes a pixel (B, G, R, unused), rows without padding.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgrx;

    const uint8_t* pixel(int x, int y) const { return &bgrx[(static_cast<size_t>(y) * width + x) * 4]; }
};

// libswscale's RGB picture of a YUV frame with the given matrix
// (SWS_CS_ITU601, SWS_CS_ITU709, SWS_CS_BT2020) and range, scaled to
// width x height.
inline Picture referencePicture(const AVFrame* frame, int swsColorspace, bool fullRange, int width, int height,
                                int scaleFlags = SWS_BILINEAR)
{
    Picture picture;
    SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), width,
                                     height, AV_PIX_FMT_BGR0, scaleFlags | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT,
                                     nullptr, nullptr, nullptr);
    if (sws == nullptr) {
        return picture;
    }
    const int* coefficients = sws_getCoefficients(swsColorspace);
    sws_setColorspaceDetails(sws, coefficients, fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    picture.width = width;
    picture.height = height;
    picture.bgrx.resize(static_cast<size_t>(width) * height * 4);
    uint8_t* dst[4] = {picture.bgrx.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {width * 4, 0, 0, 0};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    sws_freeContext(sws);
    return picture;
}

// The rectangle (x, y, w, h) of a picture.
inline Picture crop(const Picture& picture, int x, int y, int w, int h)
{
    Picture out;
    out.width = w;
    out.height = h;
    out.bgrx.resize(static_cast<size_t>(w) * h * 4);
    for (int row = 0; row < h; row++) {
        memcpy(&out.bgrx[static_cast<size_t>(row) * w * 4], picture.pixel(x, y + row), static_cast<size_t>(w) * 4);
    }
    return out;
}

// Mean absolute difference of the colour components, rows [firstRow,
// lastRow) only when given.
inline double meanDifference(const Picture& a, const Picture& b, int firstRow = 0, int lastRow = -1)
{
    if (a.width != b.width || a.height != b.height || a.width == 0) {
        return 1e9;
    }
    if (lastRow < 0) {
        lastRow = a.height;
    }
    double sum = 0;
    for (int y = firstRow; y < lastRow; y++) {
        for (int x = 0; x < a.width; x++) {
            for (int c = 0; c < 3; c++) {
                sum += std::abs(static_cast<int>(a.pixel(x, y)[c]) - static_cast<int>(b.pixel(x, y)[c]));
            }
        }
    }
    return sum / (3.0 * a.width * (lastRow - firstRow));
}

// Where pixels of one colour are in a picture.
struct Found {
    int count = 0;
    int minX = INT32_MAX;
    int minY = INT32_MAX;
    int maxX = -1;
    int maxY = -1;
};

template <typename Predicate>
Found find(const Picture& picture, Predicate matches)
{
    Found found;
    for (int y = 0; y < picture.height; y++) {
        for (int x = 0; x < picture.width; x++) {
            const uint8_t* p = picture.pixel(x, y);
            if (matches(p[2], p[1], p[0])) {
                found.count++;
                found.minX = std::min(found.minX, x);
                found.minY = std::min(found.minY, y);
                found.maxX = std::max(found.maxX, x);
                found.maxY = std::max(found.maxY, y);
            }
        }
    }
    return found;
}

// The session's overlays as drawn: statistics yellow, the status line red.
inline Found yellow(const Picture& picture)
{
    return find(picture, [](int r, int g, int b) { return r > 150 && g > 150 && b < 100; });
}

inline Found red(const Picture& picture)
{
    return find(picture, [](int r, int g, int b) { return r > 150 && g < 80 && b < 80; });
}

// A YUV420P frame of one colour, tagged BT.709 (BT.601 when told) in the
// given range.
inline FramePtr flatFrame(int width, int height, uint8_t y, uint8_t u, uint8_t v, AVColorRange range,
                          AVColorSpace space = AVCOL_SPC_BT709)
{
    FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    frame->color_range = range;
    frame->colorspace = space;
    if (space == AVCOL_SPC_BT709) {
        frame->color_primaries = AVCOL_PRI_BT709;
        frame->color_trc = AVCOL_TRC_BT709;
    }
    if (av_frame_get_buffer(frame.get(), 0) != 0) {
        return nullptr;
    }
    memset(frame->data[0], y, static_cast<size_t>(frame->linesize[0]) * height);
    memset(frame->data[1], u, static_cast<size_t>(frame->linesize[1]) * ((height + 1) / 2));
    memset(frame->data[2], v, static_cast<size_t>(frame->linesize[2]) * ((height + 1) / 2));
    return frame;
}

// The window's contents as the X server shows them (SDL's drawing so far
// included).
Picture readWindow(SDL_Window* window);

// Destroys the window's X window under SDL, as a lost surface would leave
// it; false when it is not an X window.
bool destroyXWindow(SDL_Window* window);
// Takes in the errors SDL's requests on such a window caused, while they
// are still ignored (SDL_Quit restores Xlib's handler, which would end the
// program on them).
void settleXErrors();

struct WindowDeleter {
    void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
};
using WindowPtr = std::unique_ptr<SDL_Window, WindowDeleter>;

struct BufferDeleter {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
using BufferPtr = std::unique_ptr<AVBufferRef, BufferDeleter>;

// FFmpeg's Vulkan device on this machine (lavapipe), or null.
inline BufferPtr createVulkanDevice()
{
    // The Vulkan loader and lavapipe want a runtime directory.
    if (getenv("XDG_RUNTIME_DIR") == nullptr) {
        static streamtest::ScratchDir s_RuntimeDir;
        setenv("XDG_RUNTIME_DIR", s_RuntimeDir.path().c_str(), 1);
    }
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VULKAN, nullptr, nullptr, 0) < 0) {
        return nullptr;
    }
    return BufferPtr(device);
}

// A Vulkan frames context for software frames of swFormat; linear images
// live in host-visible memory and can be mapped, optimally tiled ones
// cannot.
inline BufferPtr createVulkanFrames(AVBufferRef* device, AVPixelFormat swFormat, int width, int height, bool linear)
{
    AVBufferRef* frames = av_hwframe_ctx_alloc(device);
    if (frames == nullptr) {
        return nullptr;
    }
    auto* framesContext = reinterpret_cast<AVHWFramesContext*>(frames->data);
    framesContext->format = AV_PIX_FMT_VULKAN;
    framesContext->sw_format = swFormat;
    framesContext->width = width;
    framesContext->height = height;
    if (linear) {
        static_cast<AVVulkanFramesContext*>(framesContext->hwctx)->tiling = VK_IMAGE_TILING_LINEAR;
    }
    if (av_hwframe_ctx_init(frames) < 0) {
        av_buffer_unref(&frames);
        return nullptr;
    }
    return BufferPtr(frames);
}

// The software frame uploaded into a new frame of the frames context, with
// its colour properties.
inline FramePtr uploadFrame(AVBufferRef* frames, const AVFrame* frame)
{
    FramePtr hwFrame(av_frame_alloc());
    if (av_hwframe_get_buffer(frames, hwFrame.get(), 0) < 0 ||
        av_hwframe_transfer_data(hwFrame.get(), frame, 0) < 0) {
        return nullptr;
    }
    // FFmpeg 5.1 does not wait for uploads into tiled images, which may
    // still read the software frame after this returns. A read-back waits
    // for the image's previous work.
    FramePtr settled(av_frame_alloc());
    settled->format = frame->format;
    if (av_hwframe_transfer_data(settled.get(), hwFrame.get(), 0) < 0) {
        return nullptr;
    }
    av_frame_copy_props(hwFrame.get(), frame);
    return hwFrame;
}

// An X server and SDL's video subsystem, started by the first test that
// needs them and kept for the whole test program. SDL is never shut down:
// Mesa's GL driver, unloaded with SDL's X connection, would leave its
// still-referenced shader objects behind as leaks.
class DisplayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (s_Xvfb != nullptr) {
            return;
        }
        s_Xvfb = new streamtest::XvfbServer("1920x1200x24");
        if (!s_Xvfb->running()) {
            return;
        }
        setenv("SDL_VIDEODRIVER", "x11", 1);
        // SDL's X11 driver opens a D-Bus connection it never closes; keep
        // it off the machine's buses.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus", 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus", 1);
        s_VideoReady = SDL_Init(SDL_INIT_VIDEO) == 0;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_Xvfb->running()) << "Xvfb did not start";
        ASSERT_TRUE(s_VideoReady) << SDL_GetError();
    }

    static WindowPtr createWindow(int width, int height)
    {
        return WindowPtr(SDL_CreateWindow("renderer test", 0, 0, width, height, SDL_WINDOW_SHOWN));
    }

    // Stops the X server once every test has run.
    class Environment : public ::testing::Environment {
    public:
        void TearDown() override
        {
            // Closing SDL's display joins Mesa's render threads; left running,
            // they race the leak checker's stop of every thread at exit.
            SDL_Quit();
            delete s_Xvfb;
            s_Xvfb = nullptr;
        }
    };

    static inline streamtest::XvfbServer* s_Xvfb = nullptr;
    static inline bool s_VideoReady = false;
    static inline ::testing::Environment* const s_Environment =
        ::testing::AddGlobalTestEnvironment(new Environment);
};

} // namespace rendertest
