// Milliseconds per frame of the two software-frame renderers, in one run on
// an X server of the program's own (Xvfb):
//   PlVkRenderer  libplacebo on Vulkan, Mesa's lavapipe CPU device
//                 (PLVK_ALLOW_SOFTWARE=1); per frame waitToRender() then
//                 renderFrame(), as the pacer's render thread calls them
//   SdlRenderer   SDL's OpenGL renderer on llvmpipe; per frame renderFrame(),
//                 as the pacer calls it on the main thread (prepareToRender()
//                 once before the first frame)
// Frames are full-range BT.709 YUV420P software frames with a pattern that
// moves from frame to frame (a cycle of kDistinctFrames), drawn into a
// window of the frame's size, V-sync off, 60 fps stream.
//
// Each iteration is one frame, back to back; the first kWarmupFrames frames
// of a renderer (shader compilation, texture set-up) are not timed. The
// Vulkan work is asynchronous: the frame submitted by renderFrame() is
// waited for in the next waitToRender() (the swapchain's swap), so only
// their sum is the cost of a frame; the parts are reported apart:
//   median_ms / p95_ms            the whole frame
//   wait_median_ms / wait_p95_ms  waitToRender()
//     swap_median_ms              of it, pl_swapchain_swap_buffers()
//     timed_median_ms / _p95_ms   of it, the timed render the renderer uses
//                                 to notice delayed presentations
//   render_median_ms / _p95_ms    renderFrame()
//     draw_median_ms              of it, the frame's pl_render_image()
//     submit_median_ms            of it, pl_swapchain_submit_frame()
//                                 (the rest is mostly the mapping and
//                                 upload of the planes)
// SdlRenderer converts full-range BT.709 to RGB on the CPU (libswscale)
// before its upload: SDL's own conversion lacks that matrix in full range.
// lp_threads: the rasterizer threads of lavapipe and llvmpipe
// (LP_NUM_THREADS, by default one per core).
//
// QV_BENCH_VERBOSE=1 prints the renderers' log. Measured runs; never part of
// the test run.
#include "streaming/video/ffmpeg-renderers/plvk.h"
#include "streaming/video/ffmpeg-renderers/sdlvid.h"

#include "../BenchDisplay.h"

#include <Quorvalen.h>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kDistinctFrames = 8;
const int kWarmupFrames = 10;
const bool g_Verbose = getenv("QV_BENCH_VERBOSE") != nullptr;

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Time spent in the interposed libplacebo calls since the last reset.
double g_SwapMs = 0;
double g_RenderImageMs = 0;
double g_SubmitMs = 0;

} // namespace

// These definitions take the renderer's calls (the program's own symbols
// come first) and pass them on to libplacebo's, timed.
extern "C" void pl_swapchain_swap_buffers(pl_swapchain sw)
{
    using Swap = void (*)(pl_swapchain);
    static const Swap real = reinterpret_cast<Swap>(dlsym(RTLD_NEXT, "pl_swapchain_swap_buffers"));
    const Clock::time_point start = Clock::now();
    real(sw);
    g_SwapMs += msSince(start);
}

extern "C" bool pl_swapchain_submit_frame(pl_swapchain sw)
{
    using Submit = bool (*)(pl_swapchain);
    static const Submit real = reinterpret_cast<Submit>(dlsym(RTLD_NEXT, "pl_swapchain_submit_frame"));
    const Clock::time_point start = Clock::now();
    const bool ok = real(sw);
    g_SubmitMs += msSince(start);
    return ok;
}

extern "C" bool pl_render_image(pl_renderer rr, const struct pl_frame* image, const struct pl_frame* target,
                                const struct pl_render_params* params)
{
    using Render = bool (*)(pl_renderer, const struct pl_frame*, const struct pl_frame*,
                            const struct pl_render_params*);
    static const Render real = reinterpret_cast<Render>(dlsym(RTLD_NEXT, "pl_render_image"));
    const Clock::time_point start = Clock::now();
    const bool ok = real(rr, image, target, params);
    g_RenderImageMs += msSince(start);
    return ok;
}

namespace {

void quietLog(void*, int, SDL_LogPriority, const char*)
{
}

bool videoReady()
{
    static const bool ready = [] {
        setenv("PLVK_ALLOW_SOFTWARE", "1", 1);
        // The Vulkan loader and lavapipe want a runtime directory.
        if (getenv("XDG_RUNTIME_DIR") == nullptr) {
            static char runtimeDir[] = "/tmp/qv-renderer-bench-XXXXXX";
            if (mkdtemp(runtimeDir) != nullptr) {
                setenv("XDG_RUNTIME_DIR", runtimeDir, 1);
            }
        }
        if (!g_Verbose) {
            SDL_LogSetOutputFunction(quietLog, nullptr);
        }
        return benchdisplay::videoReady();
    }();
    return ready;
}

int rasterizerThreads()
{
    if (const char* threads = getenv("LP_NUM_THREADS")) {
        return atoi(threads);
    }
    return static_cast<int>(std::thread::hardware_concurrency());
}

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Full-range BT.709 frames: diagonal luma stripes and a chroma gradient,
// both shifted by index, so every frame differs from the one before.
std::vector<FramePtr> makeFrames(int width, int height)
{
    std::vector<FramePtr> frames;
    for (int index = 0; index < kDistinctFrames; index++) {
        FramePtr frame(av_frame_alloc());
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width;
        frame->height = height;
        if (av_frame_get_buffer(frame.get(), 0) != 0) {
            return {};
        }
        frame->color_range = AVCOL_RANGE_JPEG;
        frame->colorspace = AVCOL_SPC_BT709;
        frame->color_primaries = AVCOL_PRI_BT709;
        frame->color_trc = AVCOL_TRC_BT709;
        frame->pts = index;
        const int shift = index * 24;
        for (int y = 0; y < height; y++) {
            uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
            for (int x = 0; x < width; x++) {
                row[x] = static_cast<uint8_t>((x + y + shift) & 0xff);
            }
        }
        for (int y = 0; y < height / 2; y++) {
            uint8_t* u = frame->data[1] + static_cast<ptrdiff_t>(y) * frame->linesize[1];
            uint8_t* v = frame->data[2] + static_cast<ptrdiff_t>(y) * frame->linesize[2];
            for (int x = 0; x < width / 2; x++) {
                u[x] = static_cast<uint8_t>((x * 256 / (width / 2) + shift) & 0xff);
                v[x] = static_cast<uint8_t>((y * 256 / (height / 2) + 2 * shift) & 0xff);
            }
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Nearest-rank percentile.
double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, rank > 0 ? rank - 1 : 0)];
}

struct WindowDeleter {
    void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
};
using WindowPtr = std::unique_ptr<SDL_Window, WindowDeleter>;

DECODER_PARAMETERS parametersFor(SDL_Window* window, int width, int height)
{
    DECODER_PARAMETERS params;
    params.window = window;
    params.videoFormat = VIDEO_H264;
    params.width = width;
    params.height = height;
    params.frameRate = 60;
    params.enableVsync = false;
    return params;
}

void setCounters(benchmark::State& state, const char* prefix, const std::vector<double>& times, bool withP95 = true)
{
    const std::string name(prefix);
    state.counters[name + "median_ms"] = percentile(times, 0.5);
    if (withP95) {
        state.counters[name + "p95_ms"] = percentile(times, 0.95);
    }
}

void BM_PlVk(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    if (!videoReady()) {
        state.SkipWithError("no X server or SDL video");
        return;
    }
    const std::vector<FramePtr> frames = makeFrames(width, height);
    WindowPtr window(SDL_CreateWindow("renderer bench", 0, 0, width, height, SDL_WINDOW_SHOWN | SDL_WINDOW_VULKAN));
    if (frames.empty() || !window) {
        state.SkipWithError("no frames or window");
        return;
    }
    auto renderer = std::make_unique<PlVkRenderer>(AV_HWDEVICE_TYPE_NONE, nullptr);
    DECODER_PARAMETERS params = parametersFor(window.get(), width, height);
    if (!renderer->initialize(&params)) {
        state.SkipWithError("PlVkRenderer did not initialize");
        return;
    }

    size_t next = 0;
    for (int i = 0; i < kWarmupFrames; i++) {
        SDL_PumpEvents();
        renderer->waitToRender();
        renderer->renderFrame(frames[next++ % frames.size()].get());
    }

    std::vector<double> total;
    std::vector<double> wait;
    std::vector<double> swap;
    std::vector<double> timed;
    std::vector<double> render;
    std::vector<double> draw;
    std::vector<double> submit;
    for (auto _ : state) {
        SDL_PumpEvents();
        AVFrame* frame = frames[next++ % frames.size()].get();
        g_SwapMs = 0;
        g_RenderImageMs = 0;
        const Clock::time_point start = Clock::now();
        renderer->waitToRender();
        const double waitMs = msSince(start);
        const double swapMs = g_SwapMs;
        const double timedMs = g_RenderImageMs;
        g_RenderImageMs = 0;
        g_SubmitMs = 0;
        const Clock::time_point renderStart = Clock::now();
        renderer->renderFrame(frame);
        const double renderMs = msSince(renderStart);
        draw.push_back(g_RenderImageMs);
        submit.push_back(g_SubmitMs);
        const double totalMs = msSince(start);
        state.SetIterationTime(totalMs / 1000.0);
        total.push_back(totalMs);
        wait.push_back(waitMs);
        swap.push_back(swapMs);
        timed.push_back(timedMs);
        render.push_back(renderMs);
    }
    renderer->cleanupRenderContext();
    renderer.reset();

    setCounters(state, "", total);
    setCounters(state, "wait_", wait);
    setCounters(state, "swap_", swap, false);
    setCounters(state, "timed_", timed);
    setCounters(state, "render_", render);
    setCounters(state, "draw_", draw, false);
    setCounters(state, "submit_", submit, false);
    state.counters["lp_threads"] = rasterizerThreads();
}

void BM_Sdl(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    if (!videoReady()) {
        state.SkipWithError("no X server or SDL video");
        return;
    }
    const std::vector<FramePtr> frames = makeFrames(width, height);
    WindowPtr window(SDL_CreateWindow("renderer bench", 0, 0, width, height, SDL_WINDOW_SHOWN));
    if (frames.empty() || !window) {
        state.SkipWithError("no frames or window");
        return;
    }
    auto renderer = std::make_unique<SdlRenderer>();
    DECODER_PARAMETERS params = parametersFor(window.get(), width, height);
    if (!renderer->initialize(&params)) {
        state.SkipWithError("SdlRenderer did not initialize");
        return;
    }
    renderer->prepareToRender();

    size_t next = 0;
    for (int i = 0; i < kWarmupFrames; i++) {
        SDL_PumpEvents();
        renderer->renderFrame(frames[next++ % frames.size()].get());
    }

    std::vector<double> total;
    for (auto _ : state) {
        SDL_PumpEvents();
        AVFrame* frame = frames[next++ % frames.size()].get();
        const Clock::time_point start = Clock::now();
        renderer->renderFrame(frame);
        const double totalMs = msSince(start);
        state.SetIterationTime(totalMs / 1000.0);
        total.push_back(totalMs);
    }
    renderer.reset();

    setCounters(state, "", total);
    state.counters["lp_threads"] = rasterizerThreads();
}

} // namespace

// Arguments: width, height; iterations are frames.
BENCHMARK(BM_PlVk)->Name("PlVkRenderer/1080p")->Args({1920, 1080})->Iterations(150)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sdl)->Name("SdlRenderer/1080p")->Args({1920, 1080})->Iterations(300)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlVk)->Name("PlVkRenderer/4K")->Args({3840, 2160})->Iterations(50)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sdl)->Name("SdlRenderer/4K")->Args({3840, 2160})->Iterations(100)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
