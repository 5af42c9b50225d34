#include "pacer.h"

#include "streaming/session.h"
#include "streaming/streamutils.h"
#include "streaming/video/pipelineclock.h"

#include <algorithm>

// Last: on X11 systems it brings in Xlib and its macros.
#include <SDL_syswm.h>

namespace {

// Frames that may wait in the queue; a full queue drops its oldest.
constexpr size_t kMaxQueuedFrames = 3;
// Frames that may stay queued after a render while the queue has been empty
// at some render of the last half second.
constexpr size_t kBacklogFramesAllowed = 2;
// What a renderer with RENDERER_ATTR_SINGLE_QUEUED_FRAME keeps queued.
constexpr size_t kSingleQueuedFrame = 1;

} // namespace

Pacer::Pacer(IFFmpegRenderer* renderer, PVIDEO_STATS videoStats)
    : m_Renderer(renderer)
    , m_VideoStats(videoStats)
{
}

Pacer::~Pacer()
{
    {
        std::lock_guard<std::mutex> lock(m_FrameQueueLock);
        m_Stopping = true;
        m_RenderQueueNotEmpty.notify_all();
    }

    if (m_RenderThreadHandle != nullptr) {
        // The render thread cleans up its render context itself.
        SDL_WaitThread(m_RenderThreadHandle, nullptr);
        m_RenderThreadHandle = nullptr;
    }
    else {
        m_Renderer->cleanupRenderContext();
    }

    for (AVFrame* frame : m_RenderQueue) {
        av_frame_free(&frame);
    }
    m_RenderQueue.clear();
    av_frame_free(&m_LastRenderedFrame);
}

bool Pacer::initialize(SDL_Window* window, int maxVideoFps, bool enablePacing)
{
    m_MaxVideoFps = maxVideoFps;
    m_DisplayFps = StreamUtils::getDisplayRefreshRate(window);
    m_RendererAttributes = m_Renderer->getRendererAttributes();
    m_FrameTimes = FrameTimes::fromEnvironment();

    if (enablePacing) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Frame pacing: target %d Hz with %d FPS stream", m_DisplayFps,
                    m_MaxVideoFps);

        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!SDL_GetWindowWMInfo(window, &info)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetWindowWMInfo() failed: %s", SDL_GetError());
            return false;
        }
    }
    else {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Frame pacing disabled: target %d Hz with %d FPS stream",
                    m_DisplayFps, m_MaxVideoFps);
    }

    if (m_Renderer->isRenderThreadSupported()) {
        m_RenderThreadHandle = SDL_CreateThread(Pacer::renderThread, "PacerRender", this);
        if (m_RenderThreadHandle == nullptr) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to create render thread; rendering on the main thread: %s",
                        SDL_GetError());
        }
    }

    return true;
}

void Pacer::submitFrame(AVFrame* frame)
{
    std::unique_lock<std::mutex> lock(m_FrameQueueLock);
    enqueueFrameForRenderingAndUnlock(frame, lock);
}

void Pacer::enqueueFrameForRenderingAndUnlock(AVFrame* frame, std::unique_lock<std::mutex>& lock)
{
    AVFrame* dropped = nullptr;
    if (m_RenderQueue.size() >= kMaxQueuedFrames) {
        dropped = m_RenderQueue.front();
        m_RenderQueue.pop_front();
    }
    m_RenderQueue.push_back(frame);
    lock.unlock();

    if (dropped != nullptr) {
        // Counted like the drops after a render, so that every decoded frame
        // is either rendered or shows up as dropped.
        m_PendingFramesDropped.fetch_add(1);
        av_frame_free(&dropped);
    }

    if (m_RenderThreadHandle != nullptr) {
        m_RenderQueueNotEmpty.notify_one();
    }
    else {
        SDL_Event event = {};
        event.type = SDL_USEREVENT;
        event.user.code = SessionEventRenderFrame;
        SDL_PushEvent(&event);
    }
}

int Pacer::renderThread(void* context)
{
    static_cast<Pacer*>(context)->renderLoop();
    return 0;
}

void Pacer::renderLoop()
{
    if (SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH) < 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to set render thread to high priority: %s", SDL_GetError());
    }

    while (!m_Stopping) {
        // The renderer may block here until its display's next V-sync.
        m_Renderer->waitToRender();

        std::unique_lock<std::mutex> lock(m_FrameQueueLock);
        m_RenderQueueNotEmpty.wait(lock, [this] { return m_Stopping || !m_RenderQueue.empty(); });
        if (m_Stopping) {
            break;
        }
        AVFrame* frame = m_RenderQueue.front();
        m_RenderQueue.pop_front();
        lock.unlock();

        renderFrame(frame);
    }

    m_Renderer->cleanupRenderContext();
}

void Pacer::renderOnMainThread()
{
    if (m_RenderThreadHandle != nullptr) {
        return;
    }

    std::unique_lock<std::mutex> lock(m_FrameQueueLock);
    if (m_RenderQueue.empty()) {
        // A surplus event: its frame was dropped or rendered already.
        return;
    }
    AVFrame* frame = m_RenderQueue.front();
    m_RenderQueue.pop_front();
    lock.unlock();

    renderFrame(frame);
}

void Pacer::renderFrame(AVFrame* frame)
{
    const uint64_t renderStartUs = PipelineClock::getMicroseconds();
    // A frame without a decode stamp (or a stamp ahead of the clock) adds no
    // queue time rather than a wrapped-around one.
    if (frame->pkt_dts != AV_NOPTS_VALUE && frame->pkt_dts >= 0 &&
        static_cast<uint64_t>(frame->pkt_dts) <= renderStartUs) {
        m_PendingPacerTimeSumUs.fetch_add(renderStartUs - static_cast<uint64_t>(frame->pkt_dts));
    }

    m_Renderer->renderFrame(frame);

    const uint64_t renderEndUs = PipelineClock::getMicroseconds();
    // After the render time is read, so that recording adds nothing to it.
    if (m_FrameTimes != nullptr) {
        m_FrameTimes->presented(frame->pts);
    }
    if (renderEndUs >= renderStartUs) {
        m_PendingRenderTimeSumUs.fetch_add(renderEndUs - renderStartUs);
    }
    m_PendingFramesRendered.fetch_add(1);

    // The renderer is done with the previous frame only now.
    av_frame_free(&m_LastRenderedFrame);
    m_LastRenderedFrame = frame;

    std::unique_lock<std::mutex> lock(m_FrameQueueLock);
    size_t target;
    if (m_RendererAttributes & RENDERER_ATTR_SINGLE_QUEUED_FRAME) {
        target = kSingleQueuedFrame;
    }
    else {
        // A queue that has been empty at some render of the last half second
        // may hold a little backlog; one that never emptied is drained.
        const bool emptiedRecently =
            std::find(m_RenderQueueHistory.begin(), m_RenderQueueHistory.end(), 0) != m_RenderQueueHistory.end();
        target = emptiedRecently ? kBacklogFramesAllowed : 0;

        const size_t historyLength = static_cast<size_t>(std::max(1, m_MaxVideoFps / 2));
        while (m_RenderQueueHistory.size() >= historyLength) {
            m_RenderQueueHistory.pop_front();
        }
        m_RenderQueueHistory.push_back(static_cast<int>(m_RenderQueue.size()));
    }

    while (m_RenderQueue.size() > target) {
        AVFrame* dropped = m_RenderQueue.front();
        m_RenderQueue.pop_front();
        lock.unlock();

        m_PendingFramesDropped.fetch_add(1);
        av_frame_free(&dropped);

        lock.lock();
    }
}

void Pacer::foldStatistics()
{
    m_VideoStats->framesRendered += m_PendingFramesRendered.exchange(0);
    m_VideoStats->framesDroppedPacer += m_PendingFramesDropped.exchange(0);
    m_VideoStats->pacerTimeSumUs += m_PendingPacerTimeSumUs.exchange(0);
    m_VideoStats->renderTimeSumUs += m_PendingRenderTimeSumUs.exchange(0);
}
