#pragma once

// Stands between the decoder thread, which produces decoded frames, and the
// front renderer, which presents them: a short queue that is rendered on a
// render thread of its own or, for renderers that must stay on the main
// thread, through render events to the session's event loop; frames are
// thrown away whenever the queue keeps a backlog, so latency cannot build up.

#include "streaming/video/decoder.h"
#include "streaming/video/ffmpeg-renderers/renderer.h"
#include "streaming/video/frametimes.h"

#include <SDL.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

class Pacer
{
public:
    // renderer and videoStats are the decoder's and outlive the pacer.
    Pacer(IFFmpegRenderer* renderer, PVIDEO_STATS videoStats);
    // Stops rendering (cleanupRenderContext runs once, on the thread that
    // rendered) and frees every frame still held. The decoder thread must
    // have stopped: no submitFrame may race with this.
    ~Pacer();

    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

    // Called once, before frames arrive. With pacing on, false when the
    // window's system information cannot be read.
    bool initialize(SDL_Window* window, int maxVideoFps, bool enablePacing);

    // Decoder thread: queues a decoded frame, whose pkt_dts holds the
    // pipeline-clock time it left the decoder. The pacer owns it from here.
    // Never blocks on rendering: a full queue drops its oldest frame.
    void submitFrame(AVFrame* frame);

    // Main thread, once per render event (SessionEventRenderFrame): renders
    // the oldest queued frame, if any. Does nothing while a render thread runs.
    void renderOnMainThread();

    // Decoder thread: moves what rendering has counted since the last call
    // (framesRendered, framesDroppedPacer, pacerTimeSumUs, renderTimeSumUs)
    // into the statistics window given to the constructor. The render side
    // only ever adds to counters of the pacer's own, which this takes by
    // atomic exchange, so the window has one writer: call this on the thread
    // that owns the window, before reading it or rolling it over.
    void foldStatistics();

private:
    static int renderThread(void* context);
    void renderLoop();
    void renderFrame(AVFrame* frame);
    // Entered with the queue lock held; leaves it released.
    void enqueueFrameForRenderingAndUnlock(AVFrame* frame, std::unique_lock<std::mutex>& lock);

    // Decoded frames waiting to be rendered, oldest first; at most three.
    std::deque<AVFrame*> m_RenderQueue;
    // The queue's length after each render, newest last; at most half a
    // second of frames.
    std::deque<int> m_RenderQueueHistory;
    // Guards both queues; never held while rendering or freeing a frame.
    std::mutex m_FrameQueueLock;
    std::condition_variable m_RenderQueueNotEmpty;
    // "PacerRender", or null when frames are rendered on the main thread.
    SDL_Thread* m_RenderThreadHandle = nullptr;
    // Kept alive until the next frame has been rendered: a renderer may
    // still show it.
    AVFrame* m_LastRenderedFrame = nullptr;
    std::atomic<bool> m_Stopping{false};
    IFFmpegRenderer* m_Renderer;
    int m_MaxVideoFps = 0;
    int m_DisplayFps = 0;
    PVIDEO_STATS m_VideoStats;
    int m_RendererAttributes = 0;
    // Null unless the stream's present times are being recorded.
    std::unique_ptr<FrameTimes> m_FrameTimes;

    // Counted by the rendering thread (and by the decoder thread for drops
    // on a full queue), taken by foldStatistics.
    std::atomic<uint32_t> m_PendingFramesRendered{0};
    std::atomic<uint32_t> m_PendingFramesDropped{0};
    std::atomic<uint64_t> m_PendingPacerTimeSumUs{0};
    std::atomic<uint64_t> m_PendingRenderTimeSumUs{0};
};
