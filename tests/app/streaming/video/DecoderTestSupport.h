// What the decoder tests share: access to the decoder's private state, decode
// units built from bytes, clips encoded with Debian's ffmpeg and split into
// access units, a renderer that records what reaches it, and the SDL event
// loop of a stream.
#pragma once

#include "streaming/session.h"
#include "streaming/video/ffmpeg-renderers/renderer.h"
#include "streaming/video/ffmpegvideodecoder.h"
#include "streaming/video/pacer.h"

#include "../SdlLogCapture.h"
#include "../XvfbServer.h"

#include <SDL.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/md5.h>
}

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

// The decoder's private state, reached the way its own thread reaches it.
// Only touched while the decoder thread is not running (or, for the
// arming, before it starts).
class DecoderInspector
{
public:
    static VIDEO_STATS& active(FFmpegVideoDecoder& d) { return d.activeWindowVideoStats; }
    static VIDEO_STATS& last(FFmpegVideoDecoder& d) { return d.lastWindowVideoStats; }
    static VIDEO_STATS& global(FFmpegVideoDecoder& d) { return d.globalVideoStats; }
    static const QByteArray& decodeBuffer(FFmpegVideoDecoder& d) { return d.decodeBuffer; }
    static AVPacket* packet(FFmpegVideoDecoder& d) { return d.packet; }
    static AVCodecContext* context(FFmpegVideoDecoder& d) { return d.codecContext; }
    static const AVCodecHWConfig* hwConfig(FFmpegVideoDecoder& d) { return d.hwDecodeConfig; }
    static IFFmpegRenderer* frontend(FFmpegVideoDecoder& d) { return d.frontendRenderer; }
    static IFFmpegRenderer* backend(FFmpegVideoDecoder& d) { return d.backendRenderer; }
    static const std::set<int>& failedRenderers(FFmpegVideoDecoder& d) { return d.failedRenderers; }
    static bool needsSpsFixup(FFmpegVideoDecoder& d) { return d.needsSpsFixup; }
    static void setNeedsSpsFixup(FFmpegVideoDecoder& d, bool on) { d.needsSpsFixup = on; }
    static void setStreamVideoFormat(FFmpegVideoDecoder& d, int format) { d.streamVideoFormat = format; }
    static int consecutiveFailedDecodes(FFmpegVideoDecoder& d) { return d.consecutiveFailedDecodes; }
    static uint32_t framesIn(FFmpegVideoDecoder& d) { return d.framesIn; }
    static uint32_t framesOut(FFmpegVideoDecoder& d) { return d.framesOut; }
    static size_t pendingFrameInfo(FFmpegVideoDecoder& d) { return d.frameInfoQueue.size(); }
    static bool threadRunning(FFmpegVideoDecoder& d) { return d.decoderThread != nullptr; }
    static bool threadToldToQuit(FFmpegVideoDecoder& d) { return d.decoderThreadShouldQuit.load() != 0; }

    // Turns a decoder that has only been tested into a running one whose
    // frames go through a real pacer to `renderer` (which outlives the
    // decoder): the decode loop, the pacer and the statistics exactly as in
    // a stream, with a renderer that shows what reached it.
    static bool arm(FFmpegVideoDecoder& d, IFFmpegRenderer* renderer, SDL_Window* window)
    {
        if (d.codecContext == nullptr || d.decoderThread != nullptr) {
            return false;
        }
        avcodec_flush_buffers(d.codecContext);
        d.pacer = new Pacer(renderer, &d.activeWindowVideoStats);
        if (!d.pacer->initialize(window, d.streamFrameRate > 0 ? d.streamFrameRate : 60, false)) {
            return false;
        }
        d.decoderThread = SDL_CreateThread(FFmpegVideoDecoder::decoderThreadProcThunk, "FFDecoder", &d);
        return d.decoderThread != nullptr;
    }

    // Stops the decoder thread as reset() does, leaving everything else.
    static void stopThread(FFmpegVideoDecoder& d)
    {
        if (d.decoderThread != nullptr) {
            d.decoderThreadShouldQuit.store(1);
            CsWakeWaitForVideoFrame();
            SDL_WaitThread(d.decoderThread, nullptr);
            d.decoderThread = nullptr;
            d.decoderThreadShouldQuit.store(0);
        }
    }

    // One attempt of the decoder's selection with the hardware configuration
    // and renderer factory given, as its own walk makes it.
    static bool tryRenderer(FFmpegVideoDecoder& d, const AVCodec* codec, PDECODER_PARAMETERS params,
                            const AVCodecHWConfig* config, const std::function<IFFmpegRenderer*()>& factory)
    {
        return d.tryInitializeRenderer(codec, AV_PIX_FMT_NONE, params, config, factory);
    }

    // The pacer's rendering counters folded into the active window.
    static void foldPacer(FFmpegVideoDecoder& d)
    {
        if (d.pacer != nullptr) {
            d.pacer->foldStatistics();
        }
    }
};

namespace decodertest {

using Bytes = std::vector<uint8_t>;

// Sets an environment variable (or removes it, for a null value) for the
// object's life, then puts back what was there.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        }
        else {
            unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        }
        else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

// One decode unit as the protocol library hands it over: a chain of buffers.
class Unit
{
public:
    Unit(int frameIndex, bool idr) : unit_{}
    {
        unit_.frameIndex = frameIndex;
        unit_.frameKind = idr ? FRAME_KIND_IDR : FRAME_KIND_P;
    }
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    Unit& add(const Bytes& data, int kind = BUFFER_PICTURE_DATA)
    {
        buffers_.push_back(data);
        kinds_.push_back(kind);
        return *this;
    }

    // The unit, its chain linked over the buffers as they are now.
    PDECODE_UNIT get()
    {
        entries_.assign(buffers_.size(), LENTRY{});
        int total = 0;
        for (size_t i = 0; i < buffers_.size(); i++) {
            entries_[i].data = reinterpret_cast<char*>(buffers_[i].data());
            entries_[i].length = static_cast<int32_t>(buffers_[i].size());
            entries_[i].bufferKind = kinds_[i];
            entries_[i].next = i + 1 < buffers_.size() ? &entries_[i + 1] : nullptr;
            total += entries_[i].length;
        }
        unit_.buffers = entries_.empty() ? nullptr : &entries_[0];
        unit_.totalLength = total;
        return &unit_;
    }

    DECODE_UNIT& fields() { return unit_; }

private:
    DECODE_UNIT unit_;
    std::vector<Bytes> buffers_;
    std::vector<int> kinds_;
    std::vector<LENTRY> entries_;
};

// Start codes (3 or 4 bytes) of an Annex B stream: offsets of their first byte.
inline std::vector<size_t> startCodes(const Bytes& b)
{
    std::vector<size_t> out;
    for (size_t i = 0; i + 3 <= b.size();) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            out.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
            i += 3;
        }
        else {
            i++;
        }
    }
    return out;
}

// An H.264 or HEVC access unit split as the protocol library splits it:
// each parameter set in a buffer of its own, the rest as picture data.
inline void splitAccessUnit(const Bytes& au, bool hevc, Unit& unit)
{
    const std::vector<size_t> starts = startCodes(au);
    Bytes picture;
    for (size_t n = 0; n < starts.size(); n++) {
        const size_t begin = starts[n];
        const size_t end = n + 1 < starts.size() ? starts[n + 1] : au.size();
        size_t header = begin;
        while (header < end && au[header] == 0) {
            header++;
        }
        header++;
        int kind = BUFFER_PICTURE_DATA;
        if (header < end) {
            const int type = hevc ? (au[header] >> 1) & 0x3F : au[header] & 0x1F;
            if (hevc) {
                kind = type == 32 ? BUFFER_VPS : type == 33 ? BUFFER_SPS : type == 34 ? BUFFER_PPS : kind;
            }
            else {
                kind = type == 7 ? BUFFER_SPS : type == 8 ? BUFFER_PPS : kind;
            }
        }
        if (kind != BUFFER_PICTURE_DATA && picture.empty()) {
            unit.add(Bytes(au.begin() + static_cast<long>(begin), au.begin() + static_cast<long>(end)), kind);
        }
        else {
            picture.insert(picture.end(), au.begin() + static_cast<long>(begin),
                           au.begin() + static_cast<long>(end));
        }
    }
    if (!picture.empty()) {
        unit.add(picture);
    }
}

// Runs a program found on PATH and waits for it; true when it exited with 0.
inline bool runProgram(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct AccessUnit {
    Bytes bytes;
    bool key = false;
};

// The access units of an elementary stream (H.264, HEVC) or IVF file (AV1),
// as libavformat splits them; empty on any error.
inline std::vector<AccessUnit> readAccessUnits(const std::string& path)
{
    std::vector<AccessUnit> units;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) {
        return units;
    }
    AVPacket* packet = av_packet_alloc();
    while (packet != nullptr && av_read_frame(format, packet) >= 0) {
        units.push_back({Bytes(packet->data, packet->data + packet->size), (packet->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return units;
}

// Encodes `frames` frames of ffmpeg's moving test pattern at `size` with the
// encoder arguments given into path, then splits it. Empty on failure.
inline std::vector<AccessUnit> encodeClip(const std::string& path, const std::string& size, int frames,
                                          const std::vector<std::string>& encoder)
{
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                     "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30",
                                     "-frames:v", std::to_string(frames)};
    args.insert(args.end(), encoder.begin(), encoder.end());
    // Test processes run side by side: each writes its own file and renames
    // it into place, so nobody reads a half-written clip.
    const std::string temp = path + ".tmp." + std::to_string(getpid());
    args.push_back(temp);
    if (!runProgram(args) || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return {};
    }
    return readAccessUnits(path);
}

// The usual H.264 stream of the tests: no B-frames, one key frame first.
inline std::vector<std::string> h264Encoder(const std::string& x264Params = "")
{
    std::vector<std::string> args = {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                                     "-pix_fmt", "yuv420p", "-bf", "0", "-g", "1000"};
    if (!x264Params.empty()) {
        args.insert(args.end(), {"-x264-params", x264Params});
    }
    args.insert(args.end(), {"-f", "h264"});
    return args;
}

// MD5 of a decoded frame's picture (its planes packed without padding).
inline std::string frameMd5(const AVFrame* frame)
{
    const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(frame->format), frame->width,
                                              frame->height, 1);
    if (size <= 0) {
        return "";
    }
    Bytes packed(static_cast<size_t>(size));
    av_image_copy_to_buffer(packed.data(), size, frame->data, frame->linesize,
                            static_cast<AVPixelFormat>(frame->format), frame->width, frame->height, 1);
    uint8_t digest[16];
    av_md5_sum(digest, packed.data(), size);
    char hex[33];
    for (int i = 0; i < 16; i++) {
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return std::string(hex, 32);
}

// Decodes the units with a plain libavcodec decoder: one MD5 per frame.
inline std::vector<std::string> referenceMd5s(const std::vector<Bytes>& units, AVCodecID codecId)
{
    std::vector<std::string> md5s;
    const AVCodec* codec = avcodec_find_decoder(codecId);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (context != nullptr && avcodec_open2(context, codec, nullptr) == 0) {
        auto drain = [&]() {
            while (avcodec_receive_frame(context, frame) == 0) {
                md5s.push_back(frameMd5(frame));
                av_frame_unref(frame);
            }
        };
        for (const Bytes& unit : units) {
            av_new_packet(packet, static_cast<int>(unit.size()));
            memcpy(packet->data, unit.data(), unit.size());
            avcodec_send_packet(context, packet);
            av_packet_unref(packet);
            drain();
        }
        avcodec_send_packet(context, nullptr);
        drain();
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return md5s;
}

// What reached the renderer of one frame.
struct RenderedFrame {
    int width = 0;
    int height = 0;
    int format = -1;
    int64_t pts = 0;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    bool hasMastering = false;
    AVMasteringDisplayMetadata mastering{};
    bool hasLight = false;
    AVContentLightMetadata light{};
    std::string md5;
};

// A renderer that shows nothing and records every frame it is given, on
// whichever thread renders.
class RecordingRenderer : public IFFmpegRenderer
{
public:
    RecordingRenderer() : IFFmpegRenderer(RendererUnknown) {}

    bool initialize(PDECODER_PARAMETERS) override { return true; }
    bool prepareDecoderContext(AVCodecContext*, AVDictionary**) override { return true; }

    void renderFrame(AVFrame* frame) override
    {
        RenderedFrame r;
        r.width = frame->width;
        r.height = frame->height;
        r.format = frame->format;
        r.pts = frame->pts;
        r.range = frame->color_range;
        r.space = frame->colorspace;
        r.primaries = frame->color_primaries;
        r.transfer = frame->color_trc;
        if (const AVFrameSideData* side = av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
            r.hasMastering = true;
            memcpy(&r.mastering, side->data, sizeof(r.mastering));
        }
        if (const AVFrameSideData* side = av_frame_get_side_data(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
            r.hasLight = true;
            memcpy(&r.light, side->data, sizeof(r.light));
        }
        r.md5 = frameMd5(frame);
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(r);
        changed_.notify_all();
    }

    // Waits until at least count frames were rendered; false at the bound.
    bool waitForFrames(size_t count, int timeoutMs = 60000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return frames_.size() >= count; });
    }

    std::vector<RenderedFrame> frames()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RenderedFrame> frames_;
};

// A stream's SDL event loop on the calling (main) thread: render events go
// to the decoder, device resets are counted.
class EventLoop
{
public:
    int renderEvents = 0;
    int deviceResets = 0;

    // Handles events until done() holds or timeoutMs pass; done()'s result.
    bool runUntil(IVideoDecoder* decoder, const std::function<bool()>& done, int timeoutMs = 60000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return done();
            }
            SDL_Event event;
            if (SDL_WaitEventTimeout(&event, 20) == 0) {
                continue;
            }
            handle(decoder, event);
        }
        return true;
    }

    // Handles what is queued now, without waiting.
    void drain(IVideoDecoder* decoder)
    {
        SDL_Event event;
        while (SDL_PollEvent(&event) != 0) {
            handle(decoder, event);
        }
    }

private:
    void handle(IVideoDecoder* decoder, const SDL_Event& event)
    {
        if (event.type == SDL_USEREVENT && event.user.code == SessionEventRenderFrame) {
            renderEvents++;
            if (decoder != nullptr) {
                decoder->renderFrameOnMainThread();
            }
        }
        else if (event.type == SDL_RENDER_DEVICE_RESET) {
            deviceResets++;
        }
    }
};

// Tests with real SDL windows on an X server of their own, started once per
// process. SDL is never shut down: that unloads its OpenGL driver, and what
// the driver still holds would then show as leaks.
class SdlVideoTest : public ::testing::Test
{
protected:
    struct Video {
        Video() : xvfb("1280x720x24")
        {
            if (!xvfb.running()) {
                return;
            }
            setenv("SDL_VIDEODRIVER", "x11", 1);
            // SDL's X11 driver opens a D-Bus connection it never shuts down;
            // keep it off the machine's buses.
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus", 1);
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus", 1);
            ready = SDL_Init(SDL_INIT_VIDEO) == 0;
        }
        streamtest::XvfbServer xvfb;
        bool ready = false;
    };

    static Video& video()
    {
        static Video v;
        return v;
    }

    void SetUp() override
    {
        ASSERT_TRUE(video().xvfb.running()) << "Xvfb did not start";
        ASSERT_TRUE(video().ready) << SDL_GetError();
    }

    void TearDown() override
    {
        for (SDL_Window* window : windows_) {
            SDL_DestroyWindow(window);
        }
        windows_.clear();
        // Nothing of one test's stream reaches the next.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }

    // A shown window of the given size, destroyed after the test.
    SDL_Window* makeWindow(int width, int height)
    {
        SDL_Window* window = SDL_CreateWindow("decoder test", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width,
                                              height, SDL_WINDOW_SHOWN);
        if (window != nullptr) {
            windows_.push_back(window);
        }
        return window;
    }

private:
    std::vector<SDL_Window*> windows_;
};

// Decoder parameters of a stream (or a probe, with testOnly).
inline DECODER_PARAMETERS streamParams(SDL_Window* window, int format, int width, int height, bool testOnly,
                                       int decoderSelection = 0)
{
    DECODER_PARAMETERS params;
    params.window = window;
    params.decoderSelection = decoderSelection;
    params.rendererSelection = testOnly ? -1 : 0;
    params.videoFormat = format;
    params.width = width;
    params.height = height;
    params.frameRate = 60;
    params.enableVsync = false;
    params.enableFramePacing = false;
    params.testOnly = testOnly;
    return params;
}

inline std::string formatName(int format)
{
    switch (format) {
    case VIDEO_H264:
        return "H264";
    case VIDEO_H264_444:
        return "H264_444";
    case VIDEO_HEVC:
        return "HEVC";
    case VIDEO_HEVC_MAIN10:
        return "HEVC_Main10";
    case VIDEO_HEVC_444:
        return "HEVC_444";
    case VIDEO_HEVC_444_10BIT:
        return "HEVC_444_10bit";
    case VIDEO_AV1:
        return "AV1";
    case VIDEO_AV1_MAIN10:
        return "AV1_Main10";
    case VIDEO_AV1_444:
        return "AV1_444";
    case VIDEO_AV1_444_10BIT:
        return "AV1_444_10bit";
    default:
        return "unknown";
    }
}

} // namespace decodertest
