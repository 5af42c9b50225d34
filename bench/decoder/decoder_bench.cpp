// The software video pipeline at stream rates: the test host's clip (H.264,
// HEVC, AV1 at 1080p60, 1080p120 and 4K60) packetized, fed at the stream's
// frame rate into the protocol library's depacketizer and decode-unit queue,
// pulled and decoded by FFmpegVideoDecoder's own thread, paced by the real
// Pacer and drawn by SdlRenderer into a window on an X server of its own
// (Xvfb, SDL's OpenGL renderer on llvmpipe, main-thread rendering through the
// stream's render events, as a session runs it).
//
// Per frame, on the pipeline's clock (CsGetMicroseconds):
//   decode       unit complete -> frame out of libavcodec
//   unit_render  unit complete -> renderFrame called (decode + pacer queue)
//   overhead     frame out of libavcodec -> renderFrame called
//   upload_draw  renderFrame called -> SDL_RenderPresent called
//   present      inside SDL_RenderPresent (Xvfb's software GL: reported apart)
//   latency      unit complete -> present returned; jitter is its standard
//                deviation
// drops: frames fed that never reached the renderer; pacer_drops: of them,
// frames decoded but thrown away by the pacer because rendering fell behind.
//
// On Xvfb the present is a software buffer swap copied into the X server
// (about 15 ms at 1080p) that holds the main thread, so frames also wait for
// other frames' presents. The *_ex_present figures take the time the main
// thread spent presenting other frames out of each frame's wait. (Flushing
// without a swap does not help: llvmpipe then draws while the next texture
// upload waits.)
//
// The figures leave out the first half second (decoder and texture set-up,
// the key frame); drops count every frame.
//
// Like a host, the feeder answers the library's key-frame requests (a full
// decode-unit queue, a unit the decoder refused) by starting the clip over
// from its key frame at the next frame time; each restart is counted.
// QV_BENCH_VERBOSE=1 prints the library's log.
//
// Measured runs, one stream per benchmark; never part of the test run.
#include "streaming/video/ffmpeg-renderers/sdlvid.h"
#include "streaming/video/ffmpegvideodecoder.h"
#include "streaming/video/pacer.h"

#include "RtpVideoQueue.h"
#include "VideoClip.h"
#include "VideoPacketizer.h"

#include "../BenchDisplay.h"

#include <Quorvalen.h>

#include <benchmark/benchmark.h>

#include <SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The decoder's private state, reached to put a timing renderer in front.
class DecoderInspector
{
public:
    static bool arm(FFmpegVideoDecoder& d, IFFmpegRenderer* renderer, SDL_Window* window, int fps)
    {
        if (d.codecContext == nullptr || d.decoderThread != nullptr) {
            return false;
        }
        avcodec_flush_buffers(d.codecContext);
        d.pacer = new Pacer(renderer, &d.activeWindowVideoStats);
        if (!d.pacer->initialize(window, fps, false)) {
            return false;
        }
        d.decoderThread = SDL_CreateThread(FFmpegVideoDecoder::decoderThreadProcThunk, "FFDecoder", &d);
        return d.decoderThread != nullptr;
    }

    // Stops the decoder's thread and gives the whole stream's counts.
    static VIDEO_STATS stopAndTotal(FFmpegVideoDecoder& d)
    {
        if (d.decoderThread != nullptr) {
            d.decoderThreadShouldQuit.store(1);
            CsWakeWaitForVideoFrame();
            SDL_WaitThread(d.decoderThread, nullptr);
            d.decoderThread = nullptr;
            d.decoderThreadShouldQuit.store(0);
        }
        if (d.pacer != nullptr) {
            d.pacer->foldStatistics();
        }
        VIDEO_STATS total = d.globalVideoStats;
        FFmpegVideoDecoder::addVideoStats(d.activeWindowVideoStats, &total);
        return total;
    }
};

namespace {

std::atomic<bool> g_Timing{false};
// A key frame was asked for since the last one was sent.
std::atomic<bool> g_KeyFrameWanted{false};
const bool g_Verbose = getenv("QV_BENCH_VERBOSE") != nullptr;
std::atomic<uint64_t> g_PresentStartUs{0};
std::atomic<uint64_t> g_PresentEndUs{0};

} // namespace

// Times SDL's present from inside the renderer: this definition takes the
// calls of the program, and passes them on to SDL's own.
extern "C" void SDL_RenderPresent(SDL_Renderer* renderer)
{
    using Present = void (*)(SDL_Renderer*);
    static const Present real = reinterpret_cast<Present>(dlsym(RTLD_NEXT, "SDL_RenderPresent"));
    const uint64_t start = CsGetMicroseconds();
    real(renderer);
    if (g_Timing.load()) {
        g_PresentStartUs.store(start);
        g_PresentEndUs.store(CsGetMicroseconds());
    }
}

namespace {

constexpr int kPacketSize = 1392;

struct FrameTimes {
    uint64_t decodedUs = 0;
    uint64_t renderUs = 0;
    uint64_t presentStartUs = 0;
    uint64_t presentEndUs = 0;
};

// The SDL renderer with a stopwatch around its renderFrame.
class TimingRenderer : public IFFmpegRenderer
{
public:
    TimingRenderer() : IFFmpegRenderer(RendererSdl) {}

    bool initialize(PDECODER_PARAMETERS params) override { return inner.initialize(params); }
    bool prepareDecoderContext(AVCodecContext* context, AVDictionary** options) override
    {
        return inner.prepareDecoderContext(context, options);
    }
    bool isRenderThreadSupported() override { return inner.isRenderThreadSupported(); }
    int getRendererAttributes() override { return inner.getRendererAttributes(); }
    void prepareToRender() override { inner.prepareToRender(); }

    void renderFrame(AVFrame* frame) override
    {
        FrameTimes t;
        t.decodedUs = static_cast<uint64_t>(frame->pkt_dts);
        t.renderUs = CsGetMicroseconds();
        g_Timing = true;
        inner.renderFrame(frame);
        g_Timing = false;
        t.presentStartUs = g_PresentStartUs.load();
        t.presentEndUs = g_PresentEndUs.load();
        std::lock_guard<std::mutex> lock(mutex);
        times[frame->pts] = t;
    }

    SdlRenderer inner;
    std::mutex mutex;
    // By RTP time stamp.
    std::map<int64_t, FrameTimes> times;
};

// The library's log: every path that ends in a key-frame request logs it.
void libraryLog(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (strstr(line, "Requesting IDR frame") != nullptr || strstr(line, "Waiting for IDR frame") != nullptr ||
        strstr(line, "decode unit queue overflow") != nullptr) {
        g_KeyFrameWanted = true;
    }
    if (g_Verbose) {
        fputs(line, stderr);
    }
}

// The library's connection state for the depacketizer alone.
void setUpConnection(int format)
{
    resetConnectionState();
    Conn.streamConfig.packetSize = kPacketSize;
    CONNECTION_CALLBACKS listener;
    CsInitializeConnectionCallbacks(&listener);
    listener.logMessage = libraryLog;
    VIDEO_CALLBACKS video;
    CsInitializeVideoCallbacks(&video);
    video.capabilities = CAPABILITY_PULL_RENDERER;
    fixupMissingCallbacks(&video, nullptr, &listener, &Conn.videoCallbacks, &Conn.audioCallbacks,
                          &Conn.listenerCallbacks);
    const int version[4] = {7, 1, 431, -1};
    HostProfile = computeHostProfile(version);
    Conn.negotiatedVideoFormat = format;
    Conn.referenceFrameInvalidationSupported = false;
}

using benchdisplay::videoReady;

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

double deviation(const std::vector<double>& values)
{
    if (values.size() < 2) {
        return 0;
    }
    double mean = 0;
    for (double v : values) {
        mean += v;
    }
    mean /= static_cast<double>(values.size());
    double sum = 0;
    for (double v : values) {
        sum += (v - mean) * (v - mean);
    }
    return std::sqrt(sum / static_cast<double>(values.size() - 1));
}

// Of the span [from, to], the part the main thread spent inside the
// presents of other frames.
double presentOverlapMs(uint64_t from, uint64_t to, const std::vector<std::pair<uint64_t, uint64_t>>& presents,
                        uint64_t ownPresentStart)
{
    uint64_t overlap = 0;
    for (const auto& p : presents) {
        if (p.first == ownPresentStart) {
            continue;
        }
        const uint64_t start = std::max(from, p.first);
        const uint64_t end = std::min(to, p.second);
        if (end > start) {
            overlap += end - start;
        }
    }
    return static_cast<double>(overlap) / 1000.0;
}

void BM_SoftwarePipeline(benchmark::State& state, int format, int width, int height, int fps, int kbps)
{
    if (!videoReady()) {
        state.SkipWithError("no X server or SDL video");
        return;
    }
    testhost::ClipSpec spec;
    spec.format = format;
    spec.width = width;
    spec.height = height;
    spec.fps = fps;
    spec.bitrateKbps = kbps;
    spec.seconds = 3;
    // The test host's clip cache.
    spec.cacheDir = testhost::defaultClipCacheDir();
    std::vector<testhost::ClipFrame> clip;
    std::string error;
    if (!testhost::loadClip(spec, &clip, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }

    for (auto _ : state) {
        SDL_Window* window = SDL_CreateWindow("decoder bench", 0, 0, width, height, SDL_WINDOW_SHOWN);
        setUpConnection(format);
        initializeVideoDepacketizer(kPacketSize);
        VIDEO_FEC_QUEUE queue;
        RtpvInitializeQueue(&queue);

        TimingRenderer timing;
        DECODER_PARAMETERS params;
        params.window = window;
        params.videoFormat = format;
        params.width = width;
        params.height = height;
        params.frameRate = fps;
        params.rendererSelection = -1;
        params.testOnly = true;
        auto decoder = std::make_unique<FFmpegVideoDecoder>(true);
        DECODER_PARAMETERS streamParams = params;
        streamParams.testOnly = false;
        streamParams.rendererSelection = 0;
        if (window == nullptr || !decoder->initialize(&params) || !timing.initialize(&streamParams) ||
            !DecoderInspector::arm(*decoder, &timing, window, fps)) {
            state.SkipWithError("the pipeline did not start");
            break;
        }
        timing.prepareToRender();

        testhost::VideoPacketizerConfig config;
        config.packetSize = kPacketSize;
        config.fecPercentage = 0;
        config.maxDataShardsPerBlock = 1000;
        config.multiBlock = true;
        // AV1 frames state their last packet's length instead of padding it.
        config.av1 = (format & VIDEO_MASK_AV1) != 0;
        testhost::VideoPacketizer packetizer(config);

        // Units complete at the stream's rate, on a thread of their own as
        // the receive thread completes them. Frame i of the stream carries
        // RTP time i; its picture is the clip's frame i - restartedAt.
        std::vector<uint64_t> completedUs(clip.size(), 0);
        std::atomic<bool> fed{false};
        int restarts = 0;
        g_KeyFrameWanted = false;
        std::thread feeder([&] {
            const int bufferSize = RtpvPacketBufferSize(kPacketSize);
            const auto start = std::chrono::steady_clock::now();
            size_t restartedAt = 0;
            for (size_t i = 0; i < clip.size(); i++) {
                if (i > 0 && g_KeyFrameWanted.exchange(false)) {
                    restartedAt = i;
                    restarts++;
                }
                const testhost::ClipFrame& picture = clip[i - restartedAt];
                std::vector<std::vector<uint8_t>> datagrams;
                for (const auto& d : packetizer.packetizeFrame(picture.bytes.data(), picture.bytes.size(),
                                                               picture.key ? 2 : 1,
                                                               static_cast<uint32_t>(i * 90000 / fps))) {
                    datagrams.push_back(testhost::toHostOrder(d.bytes));
                }
                std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / fps));
                for (const auto& d : datagrams) {
                    char* buffer = static_cast<char*>(malloc(static_cast<size_t>(bufferSize) + d.size()));
                    memcpy(buffer, d.data(), d.size());
                    if (RtpvAddPacket(&queue, buffer, static_cast<int>(d.size()),
                                      RtpvEntryOfBuffer(buffer, kPacketSize)) != 0) {
                        free(buffer);
                    }
                }
                completedUs[i] = CsGetMicroseconds();
                if (picture.key) {
                    // Requests made before this key frame are answered by it.
                    g_KeyFrameWanted = false;
                }
            }
            fed = true;
        });

        // The stream's event loop: render events render on this thread.
        auto quietSince = std::chrono::steady_clock::now();
        size_t rendered = 0;
        for (;;) {
            SDL_Event event;
            if (SDL_WaitEventTimeout(&event, 5) != 0) {
                if (event.type == SDL_USEREVENT && event.user.code == 0) {
                    decoder->renderFrameOnMainThread();
                }
                continue;
            }
            size_t now;
            {
                std::lock_guard<std::mutex> lock(timing.mutex);
                now = timing.times.size();
            }
            if (now != rendered) {
                rendered = now;
                quietSince = std::chrono::steady_clock::now();
            }
            // Everything fed and nothing new for a second: the rest was dropped.
            if (fed && (rendered == clip.size() ||
                        std::chrono::steady_clock::now() - quietSince > std::chrono::seconds(1))) {
                break;
            }
        }
        feeder.join();
        const VIDEO_STATS total = DecoderInspector::stopAndTotal(*decoder);
        decoder.reset();

        std::vector<std::pair<uint64_t, uint64_t>> presents;
        for (const auto& entry : timing.times) {
            if (entry.second.presentStartUs >= entry.second.renderUs) {
                presents.emplace_back(entry.second.presentStartUs, entry.second.presentEndUs);
            }
        }
        std::vector<double> decode, unitRender, overhead, uploadDraw, present, latency;
        std::vector<double> unitRenderExPresent, overheadExPresent, latencyExPresent;
        size_t reached = 0;
        for (size_t i = 0; i < clip.size(); i++) {
            const auto found = timing.times.find(static_cast<int64_t>(i * 90000 / fps));
            if (found == timing.times.end()) {
                continue;
            }
            reached++;
            if (i < static_cast<size_t>(fps / 2)) {
                continue;
            }
            const FrameTimes& t = found->second;
            const double unit = static_cast<double>(completedUs[i]);
            decode.push_back((static_cast<double>(t.decodedUs) - unit) / 1000.0);
            unitRender.push_back((static_cast<double>(t.renderUs) - unit) / 1000.0);
            overhead.push_back((static_cast<double>(t.renderUs) - static_cast<double>(t.decodedUs)) / 1000.0);
            const double waitedInPresents = presentOverlapMs(t.decodedUs, t.renderUs, presents, t.presentStartUs);
            unitRenderExPresent.push_back(unitRender.back() - waitedInPresents);
            overheadExPresent.push_back(overhead.back() - waitedInPresents);
            if (t.presentStartUs >= t.renderUs) {
                uploadDraw.push_back(static_cast<double>(t.presentStartUs - t.renderUs) / 1000.0);
                present.push_back(static_cast<double>(t.presentEndUs - t.presentStartUs) / 1000.0);
                latency.push_back((static_cast<double>(t.presentEndUs) - unit) / 1000.0);
                // Without any present: unit complete to the drawing handed over.
                latencyExPresent.push_back((static_cast<double>(t.presentStartUs) - unit) / 1000.0 -
                                           waitedInPresents);
            }
        }
        state.counters["frames"] = static_cast<double>(clip.size());
        state.counters["drops"] = static_cast<double>(clip.size() - reached);
        state.counters["key_frame_restarts"] = restarts;
        // Of the drops: frames decoded that the pacer threw away (the
        // renderer fell behind); the rest never left the decoder (queue
        // overflow, waits for a key frame).
        state.counters["decoded"] = total.framesDecoded;
        state.counters["pacer_drops"] = total.framesDroppedPacer;
        state.counters["decode_p50_ms"] = percentile(decode, 0.5);
        state.counters["decode_p99_ms"] = percentile(decode, 0.99);
        state.counters["unit_render_p50_ms"] = percentile(unitRender, 0.5);
        state.counters["unit_render_p99_ms"] = percentile(unitRender, 0.99);
        state.counters["overhead_p50_ms"] = percentile(overhead, 0.5);
        state.counters["overhead_p99_ms"] = percentile(overhead, 0.99);
        state.counters["unit_render_ex_present_p50_ms"] = percentile(unitRenderExPresent, 0.5);
        state.counters["unit_render_ex_present_p99_ms"] = percentile(unitRenderExPresent, 0.99);
        state.counters["overhead_ex_present_p50_ms"] = percentile(overheadExPresent, 0.5);
        state.counters["overhead_ex_present_p99_ms"] = percentile(overheadExPresent, 0.99);
        state.counters["jitter_ex_present_ms"] = deviation(latencyExPresent);
        state.counters["upload_draw_p50_ms"] = percentile(uploadDraw, 0.5);
        state.counters["upload_draw_p99_ms"] = percentile(uploadDraw, 0.99);
        state.counters["present_p50_ms"] = percentile(present, 0.5);
        state.counters["present_p99_ms"] = percentile(present, 0.99);
        state.counters["latency_p50_ms"] = percentile(latency, 0.5);
        state.counters["jitter_ms"] = deviation(latency);

        RtpvCleanupQueue(&queue);
        destroyVideoDepacketizer();
        SDL_DestroyWindow(window);
    }
}

BENCHMARK_CAPTURE(BM_SoftwarePipeline, h264_1080p60, VIDEO_H264, 1920, 1080, 60, 20000)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SoftwarePipeline, h264_1080p120, VIDEO_H264, 1920, 1080, 120, 30000)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SoftwarePipeline, h264_4k60, VIDEO_H264, 3840, 2160, 60, 60000)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SoftwarePipeline, hevc_1080p60, VIDEO_HEVC, 1920, 1080, 60, 20000)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SoftwarePipeline, hevc_1080p120, VIDEO_HEVC, 1920, 1080, 120, 30000)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SoftwarePipeline, hevc_4k60, VIDEO_HEVC, 3840, 2160, 60, 60000)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SoftwarePipeline, av1_1080p60, VIDEO_AV1, 1920, 1080, 60, 20000)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SoftwarePipeline, av1_1080p120, VIDEO_AV1, 1920, 1080, 120, 30000)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SoftwarePipeline, av1_4k60, VIDEO_AV1, 3840, 2160, 60, 60000)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
