// The frame pacer between a decoding thread and a renderer the test scripts:
// on the pacer's render thread, with the renderer's speed set by the test
// (a gate that holds each render, and the cost each render adds to the
// pipeline clock), and on the main thread through SDL's real event queue.
#include "streaming/video/pacer.h"

#include "streaming/session.h"
#include "streaming/streamutils.h"

#include "../SdlLogCapture.h"
#include "../XvfbServer.h"
#include "ManualPipelineClock.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using streamtest::ManualPipelineClock;
using streamtest::SdlLogCapture;
using streamtest::XvfbServer;

// Bound on every wait for the pacer's threads; only reached when something
// is wrong.
constexpr auto kDeadline = std::chrono::seconds(30);

// Everything the renderer and the frames report, behind one lock so a test
// can wait for any combination of it.
struct TraceState {
    // Frame ids in the order their renders began, with the rendering thread.
    std::vector<int> rendered;
    std::vector<SDL_threadID> renderThreads;
    std::vector<std::string> renderThreadNames;
    int rendersFinished = 0;
    // waitToRender calls: one when the render thread starts, then one after
    // each completed render, drops included.
    int waits = 0;
    SDL_threadID waitThread = 0;
    int cleanups = 0;
    SDL_threadID cleanupThread = 0;
    // Frame ids in the order their memory was released.
    std::vector<int> freed;

    // While gated, each render waits for a permit.
    bool gated = false;
    int permits = 0;
    // What each render adds to the pipeline clock.
    uint64_t renderCostUs = 0;

    bool wasFreed(int id) const { return std::find(freed.begin(), freed.end(), id) != freed.end(); }
};

std::string currentThreadName()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

class Trace {
public:
    template <typename Pred>
    bool waitUntil(Pred pred)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Changed.wait_for(lock, kDeadline, [&] { return pred(m_State); });
    }

    TraceState snapshot()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_State;
    }

    void hold() { change([](TraceState& s) { s.gated = true; }); }
    void allow(int renders) { change([renders](TraceState& s) { s.permits += renders; }); }
    void open() { change([](TraceState& s) { s.gated = false; }); }
    void setRenderCost(uint64_t us) { change([us](TraceState& s) { s.renderCostUs = us; }); }

    void frameFreed(int id) { change([id](TraceState& s) { s.freed.push_back(id); }); }

    void renderFrame(int id)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_State.rendered.push_back(id);
        m_State.renderThreads.push_back(SDL_ThreadID());
        m_State.renderThreadNames.push_back(currentThreadName());
        m_Changed.notify_all();
        // The renderer is as slow as the test says: no gate, no wait.
        m_Changed.wait(lock, [this] { return !m_State.gated || m_State.permits > 0; });
        if (m_State.gated) {
            m_State.permits--;
        }
        ManualPipelineClock::advance(m_State.renderCostUs);
        m_State.rendersFinished++;
        m_Changed.notify_all();
    }

    void waitToRender()
    {
        change([](TraceState& s) {
            s.waits++;
            s.waitThread = SDL_ThreadID();
        });
    }

    void cleanupRenderContext()
    {
        change([](TraceState& s) {
            s.cleanups++;
            s.cleanupThread = SDL_ThreadID();
        });
    }

private:
    template <typename Fn>
    void change(Fn fn)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        fn(m_State);
        m_Changed.notify_all();
    }

    std::mutex m_Lock;
    std::condition_variable m_Changed;
    TraceState m_State;
};

class ScriptedRenderer : public IFFmpegRenderer {
public:
    ScriptedRenderer(Trace& trace, bool renderThread, int attributes)
        : IFFmpegRenderer(RendererUnknown)
        , m_Trace(trace)
        , m_RenderThread(renderThread)
        , m_Attributes(attributes)
    {
    }

    bool initialize(PDECODER_PARAMETERS) override { return true; }
    bool prepareDecoderContext(AVCodecContext*, AVDictionary**) override { return true; }
    void renderFrame(AVFrame* frame) override { m_Trace.renderFrame(static_cast<int>(frame->pts)); }
    void waitToRender() override { m_Trace.waitToRender(); }
    void cleanupRenderContext() override { m_Trace.cleanupRenderContext(); }
    int getRendererAttributes() override { return m_Attributes; }
    bool isRenderThreadSupported() override { return m_RenderThread; }

private:
    Trace& m_Trace;
    bool m_RenderThread;
    int m_Attributes;
};

// A frame's buffer reports its id to the trace when its last reference goes.
struct FrameTag {
    Trace* trace;
    int id;
};

void releaseFrameTag(void*, uint8_t* data)
{
    auto* tag = reinterpret_cast<FrameTag*>(data);
    tag->trace->frameFreed(tag->id);
    delete tag;
}

AVFrame* makeFrame(Trace& trace, int id, int64_t decodedAtUs)
{
    AVFrame* frame = av_frame_alloc();
    auto* tag = new FrameTag{&trace, id};
    frame->buf[0] = av_buffer_create(reinterpret_cast<uint8_t*>(tag), sizeof(*tag), &releaseFrameTag, nullptr, 0);
    frame->pts = id;
    frame->pkt_dts = decodedAtUs;
    return frame;
}

struct Completion {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
};

enum class RenderOn { RenderThread, MainThread };

class PacerTest : public ::testing::Test {
protected:
    virtual const char* videoDriver() const { return "dummy"; }

    void SetUp() override
    {
        // Raising the render thread's priority may ask rtkit over D-Bus;
        // keep SDL off the machine's buses.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus", 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus", 1);
        SDL_SetHint(SDL_HINT_VIDEODRIVER, videoDriver());
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        m_Window = SDL_CreateWindow("pacer", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 320, 240,
                                    SDL_WINDOW_HIDDEN);
        ASSERT_NE(m_Window, nullptr) << SDL_GetError();
        SDL_FlushEvents(SDL_USEREVENT, SDL_LASTEVENT);
    }

    void TearDown() override
    {
        // A failed test may leave a render held at the gate.
        m_Trace.open();
        destroyPacer();
        m_Renderer.reset();
        SDL_FlushEvents(SDL_USEREVENT, SDL_LASTEVENT);
        if (m_Window != nullptr) {
            SDL_DestroyWindow(m_Window);
        }
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    bool makePacer(RenderOn where, int attributes = 0, int fps = 60, bool pacing = false)
    {
        m_Renderer = std::make_unique<ScriptedRenderer>(m_Trace, where == RenderOn::RenderThread, attributes);
        m_Pacer = std::make_unique<Pacer>(m_Renderer.get(), &m_Stats);
        return m_Pacer->initialize(m_Window, fps, pacing);
    }

    // Destroys the pacer on a thread of its own while meanwhile runs here;
    // a destruction that hangs ends the test program rather than the run.
    void destroyPacer(const std::function<void()>& meanwhile = {})
    {
        if (!m_Pacer) {
            return;
        }
        Pacer* pacer = m_Pacer.release();
        auto completion = std::make_shared<Completion>();
        std::thread destroyer([pacer, completion] {
            delete pacer;
            std::lock_guard<std::mutex> lock(completion->lock);
            completion->finished = true;
            completion->done.notify_all();
        });
        if (meanwhile) {
            meanwhile();
        }
        std::unique_lock<std::mutex> lock(completion->lock);
        if (!completion->done.wait_for(lock, kDeadline, [&] { return completion->finished; })) {
            std::fprintf(stderr, "The pacer's destructor did not return\n");
            std::abort();
        }
        lock.unlock();
        destroyer.join();
    }

    void submit(int id) { submit(id, static_cast<int64_t>(ManualPipelineClock::now())); }
    void submit(int id, int64_t decodedAtUs) { m_Pacer->submitFrame(makeFrame(m_Trace, id, decodedAtUs)); }

    bool waitRenderBegan(int id)
    {
        return m_Trace.waitUntil([id](const TraceState& s) { return !s.rendered.empty() && s.rendered.back() == id; });
    }

    bool waitForWaits(int waits)
    {
        return m_Trace.waitUntil([waits](const TraceState& s) { return s.waits >= waits; });
    }

    std::vector<int> rendered() { return m_Trace.snapshot().rendered; }
    std::vector<int> freed() { return m_Trace.snapshot().freed; }

    // Takes the render events off SDL's queue and hands each to the pacer, as
    // the session's event loop does; returns how many there were.
    int dispatchRenderEvents()
    {
        int count = 0;
        SDL_Event event;
        while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_USEREVENT, SDL_USEREVENT) == 1) {
            EXPECT_EQ(event.user.code, SessionEventRenderFrame);
            EXPECT_EQ(event.user.data1, nullptr);
            EXPECT_EQ(event.user.data2, nullptr);
            m_Pacer->renderOnMainThread();
            count++;
        }
        return count;
    }

    ManualPipelineClock m_Clock;
    Trace m_Trace;
    VIDEO_STATS m_Stats;
    SDL_Window* m_Window = nullptr;
    std::unique_ptr<ScriptedRenderer> m_Renderer;
    std::unique_ptr<Pacer> m_Pacer;
};

using PacerRenderThread = PacerTest;
using PacerMainThread = PacerTest;
using PacerInitialize = PacerTest;

TEST_F(PacerRenderThread, QueueHoldsThreeFramesAndBacklogDrainsToTwo)
{
    ASSERT_TRUE(makePacer(RenderOn::RenderThread));
    m_Trace.hold();

    // A render after which the queue is empty: it has been empty lately.
    submit(1);
    ASSERT_TRUE(waitRenderBegan(1));
    m_Trace.allow(1);
    ASSERT_TRUE(waitForWaits(2));

    submit(2);
    ASSERT_TRUE(waitRenderBegan(2));
    for (int id = 3; id <= 7; id++) {
        submit(id);
    }
    // A full queue drops its oldest on the submitting thread at once; frame
    // 1 stays alive while 2 is being rendered.
    EXPECT_EQ(freed(), (std::vector<int>{3, 4}));

    // With a render thread running, render events are not the pacer's.
    m_Pacer->renderOnMainThread();
    EXPECT_EQ(rendered(), (std::vector<int>{1, 2}));
    EXPECT_EQ(freed(), (std::vector<int>{3, 4}));

    // After 2: three wait, two may stay, so 5 goes.
    m_Trace.allow(1);
    ASSERT_TRUE(waitRenderBegan(6));
    EXPECT_EQ(freed(), (std::vector<int>{3, 4, 1, 5}));
    m_Trace.allow(2);
    ASSERT_TRUE(waitForWaits(5));
    EXPECT_EQ(rendered(), (std::vector<int>{1, 2, 6, 7}));
    EXPECT_EQ(freed(), (std::vector<int>{3, 4, 1, 5, 2, 6}));

    const TraceState state = m_Trace.snapshot();
    for (size_t i = 0; i < state.rendered.size(); i++) {
        EXPECT_EQ(state.renderThreadNames[i], "PacerRender");
        EXPECT_NE(state.renderThreads[i], SDL_ThreadID());
    }

    // Drops on a full queue count like drops after a render.
    m_Pacer->foldStatistics();
    EXPECT_EQ(m_Stats.framesRendered, 4u);
    EXPECT_EQ(m_Stats.framesDroppedPacer, 3u);
    // Taken by exchange: a second fold adds nothing.
    m_Pacer->foldStatistics();
    EXPECT_EQ(m_Stats.framesRendered, 4u);
    EXPECT_EQ(m_Stats.framesDroppedPacer, 3u);
}

struct BacklogCase {
    const char* name;
    int fps;
    // Renders in half a second of the stream's frames.
    int historyLength;
};

void PrintTo(const BacklogCase& c, std::ostream* os)
{
    *os << c.name;
}

class PacerBacklog : public PacerTest, public ::testing::WithParamInterface<BacklogCase> {};

// The renderer stays behind: at every render two frames wait. As long as the
// queue was empty at one of the last half second of renders they may stay;
// the render after that drops them both.
TEST_P(PacerBacklog, BacklogForHalfASecondDrainsQueueToZero)
{
    const BacklogCase& c = GetParam();
    ASSERT_TRUE(makePacer(RenderOn::RenderThread, 0, c.fps));
    m_Trace.hold();

    int next = 1;
    submit(next);
    ASSERT_TRUE(waitRenderBegan(next));
    m_Trace.allow(1);
    ASSERT_TRUE(waitForWaits(2));

    int rendering = ++next;
    submit(rendering);
    ASSERT_TRUE(waitRenderBegan(rendering));
    std::deque<int> queued;
    for (int step = 1; step <= c.historyLength + 1; step++) {
        while (queued.size() < 2) {
            queued.push_back(++next);
            submit(next);
        }
        const int waitsBefore = m_Trace.snapshot().waits;
        m_Trace.allow(1);
        ASSERT_TRUE(waitForWaits(waitsBefore + 1)) << "step " << step;
        const TraceState state = m_Trace.snapshot();
        if (step <= c.historyLength) {
            ASSERT_FALSE(state.wasFreed(queued[0]) || state.wasFreed(queued[1])) << "step " << step;
            rendering = queued.front();
            queued.pop_front();
            ASSERT_TRUE(waitRenderBegan(rendering)) << "step " << step;
        }
        else {
            EXPECT_TRUE(state.wasFreed(queued[0]) && state.wasFreed(queued[1]));
        }
    }

    m_Pacer->foldStatistics();
    EXPECT_EQ(m_Stats.framesRendered, static_cast<uint32_t>(c.historyLength + 2));
    EXPECT_EQ(m_Stats.framesDroppedPacer, 2u);

    // Nothing was left behind: the next frame is the next one rendered.
    submit(++next);
    ASSERT_TRUE(waitRenderBegan(next));
}

INSTANTIATE_TEST_SUITE_P(StreamRates, PacerBacklog,
                         ::testing::Values(BacklogCase{"Fps60", 60, 30}, BacklogCase{"Fps25", 25, 12},
                                           BacklogCase{"Fps1", 1, 1}),
                         [](const ::testing::TestParamInfo<BacklogCase>& info) { return info.param.name; });

TEST_F(PacerRenderThread, QueueTimeAndRenderTimeComeFromThePipelineClock)
{
    ASSERT_TRUE(makePacer(RenderOn::RenderThread));
    m_Trace.setRenderCost(2000);
    ASSERT_TRUE(waitForWaits(1));

    submit(1, static_cast<int64_t>(ManualPipelineClock::now()) - 700);
    ASSERT_TRUE(waitForWaits(2));
    submit(2, static_cast<int64_t>(ManualPipelineClock::now()) - 300);
    ASSERT_TRUE(waitForWaits(3));
    // A frame without a decode stamp adds render time but no queue time.
    submit(3, AV_NOPTS_VALUE);
    ASSERT_TRUE(waitForWaits(4));

    m_Pacer->foldStatistics();
    EXPECT_EQ(m_Stats.framesRendered, 3u);
    EXPECT_EQ(m_Stats.pacerTimeSumUs, 1000u);
    EXPECT_EQ(m_Stats.renderTimeSumUs, 6000u);
    EXPECT_EQ(m_Stats.framesDroppedPacer, 0u);
}

// The decoder thread folds the pacer's counts into its window at its
// rollovers while the render thread is counting: each fold below runs with no
// ordering against the render it has just let go, so ThreadSanitizer sees any
// shared write. No count is lost or counted twice.
TEST_F(PacerRenderThread, FoldingWhileRenderingLosesNoCount)
{
    constexpr int kIterations = 60;
    ASSERT_TRUE(makePacer(RenderOn::RenderThread));
    m_Trace.setRenderCost(10);
    m_Trace.hold();
    // The render thread's first wait comes before any render: counted
    // before the first iteration, it cannot be taken for that render's end
    // (which would leave a permit over and let a later iteration wait for a
    // render with nothing queued).
    ASSERT_TRUE(waitForWaits(1));

    // Two frames in, one render out: the queue overflows and drains.
    int submitted = 0;
    for (int i = 0; i < kIterations; i++) {
        submit(++submitted);
        submit(++submitted);
        const int waitsBefore = m_Trace.snapshot().waits;
        m_Trace.allow(1);
        m_Pacer->foldStatistics();
        ASSERT_TRUE(waitForWaits(waitsBefore + 1)) << "iteration " << i;
    }
    m_Trace.open();

    // Every frame rendered or thrown away, and every render's cycle complete.
    ASSERT_TRUE(m_Trace.waitUntil([submitted](const TraceState& s) {
        std::vector<bool> seen(submitted + 1, false);
        for (int id : s.rendered) {
            seen[id] = true;
        }
        for (int id : s.freed) {
            seen[id] = true;
        }
        return std::count(seen.begin() + 1, seen.end(), true) == submitted &&
               s.rendersFinished == static_cast<int>(s.rendered.size()) && s.waits == s.rendersFinished + 1;
    }));

    m_Pacer->foldStatistics();
    const TraceState state = m_Trace.snapshot();
    EXPECT_EQ(m_Stats.framesRendered, state.rendered.size());
    EXPECT_EQ(m_Stats.framesRendered + m_Stats.framesDroppedPacer, static_cast<uint32_t>(submitted));
    EXPECT_EQ(m_Stats.renderTimeSumUs, 10u * state.rendered.size());
}

TEST_F(PacerRenderThread, DestroyedWhileWaitingEndsRenderThreadAndCleansUpOnIt)
{
    ASSERT_TRUE(makePacer(RenderOn::RenderThread));
    submit(1);
    ASSERT_TRUE(waitForWaits(2));

    destroyPacer();

    const TraceState state = m_Trace.snapshot();
    EXPECT_EQ(state.cleanups, 1);
    EXPECT_EQ(state.cleanupThread, state.waitThread);
    EXPECT_EQ(state.cleanupThread, state.renderThreads.at(0));
    EXPECT_NE(state.cleanupThread, SDL_ThreadID());
    // The last rendered frame was still held.
    EXPECT_EQ(state.freed, (std::vector<int>{1}));
}

TEST_F(PacerRenderThread, DestroyedWhileRenderingFreesEveryFrameOnce)
{
    ASSERT_TRUE(makePacer(RenderOn::RenderThread));
    m_Trace.hold();
    submit(1);
    ASSERT_TRUE(waitRenderBegan(1));
    submit(2);
    submit(3);

    // The render may finish before or after the destructor asks the thread
    // to stop; either way it ends.
    destroyPacer([this] { m_Trace.open(); });

    const TraceState state = m_Trace.snapshot();
    EXPECT_EQ(state.cleanups, 1);
    EXPECT_EQ(state.cleanupThread, state.renderThreads.at(0));
    std::vector<int> freedSorted = state.freed;
    std::sort(freedSorted.begin(), freedSorted.end());
    EXPECT_EQ(freedSorted, (std::vector<int>{1, 2, 3}));
}

TEST_F(PacerMainThread, EachQueuedFramePostsOneRenderEvent)
{
    ASSERT_TRUE(makePacer(RenderOn::MainThread));

    submit(1);
    EXPECT_EQ(dispatchRenderEvents(), 1);
    EXPECT_EQ(rendered(), (std::vector<int>{1}));

    std::thread decoder([this] {
        for (int id = 2; id <= 6; id++) {
            submit(id);
        }
    });
    decoder.join();
    // One event per frame, even for the two the full queue dropped.
    EXPECT_EQ(freed(), (std::vector<int>{2, 3}));
    // Three frames for five events: the surplus events find the queue empty.
    EXPECT_EQ(dispatchRenderEvents(), 5);
    EXPECT_EQ(rendered(), (std::vector<int>{1, 4, 5, 6}));
    EXPECT_EQ(freed(), (std::vector<int>{2, 3, 1, 4, 5}));

    const TraceState state = m_Trace.snapshot();
    for (SDL_threadID thread : state.renderThreads) {
        EXPECT_EQ(thread, SDL_ThreadID());
    }
    EXPECT_EQ(state.waits, 0);

    m_Pacer->foldStatistics();
    EXPECT_EQ(m_Stats.framesRendered, 4u);
    EXPECT_EQ(m_Stats.framesDroppedPacer, 2u);
}

// Beyond half a second of backlog, where other renderers drain to zero.
TEST_F(PacerMainThread, SingleQueuedFrameRendererKeepsOneFrameQueued)
{
    constexpr int kFps = 10;
    constexpr int kRenders = 3 * kFps / 2;
    ASSERT_TRUE(makePacer(RenderOn::MainThread, RENDERER_ATTR_SINGLE_QUEUED_FRAME, kFps));

    std::deque<int> queued;
    int next = 0;
    for (int render = 1; render <= kRenders; render++) {
        while (queued.size() < 3) {
            queued.push_back(++next);
            submit(next);
        }
        m_Pacer->renderOnMainThread();
        const TraceState state = m_Trace.snapshot();
        ASSERT_EQ(state.rendered.back(), queued[0]) << "render " << render;
        // Of the two behind it, the older goes and the newer stays.
        EXPECT_TRUE(state.wasFreed(queued[1])) << "render " << render;
        EXPECT_FALSE(state.wasFreed(queued[2])) << "render " << render;
        queued.pop_front();
        queued.pop_front();
    }
}

TEST_F(PacerMainThread, DestroyedCleansUpOnceOnTheDestroyingThread)
{
    ASSERT_TRUE(makePacer(RenderOn::MainThread));
    submit(1);
    EXPECT_EQ(dispatchRenderEvents(), 1);
    submit(2);
    submit(3);

    m_Pacer.reset();

    const TraceState state = m_Trace.snapshot();
    EXPECT_EQ(state.cleanups, 1);
    EXPECT_EQ(state.cleanupThread, SDL_ThreadID());
    std::vector<int> freedSorted = state.freed;
    std::sort(freedSorted.begin(), freedSorted.end());
    EXPECT_EQ(freedSorted, (std::vector<int>{1, 2, 3}));
}

TEST_F(PacerInitialize, PacingFailsWhenTheWindowSystemInformationCannotBeRead)
{
    SdlLogCapture log;
    // The dummy video driver has no window-system information to give.
    EXPECT_FALSE(makePacer(RenderOn::RenderThread, 0, 60, true));

    const std::string target = "Frame pacing: target " + std::to_string(StreamUtils::getDisplayRefreshRate(m_Window)) +
                               " Hz with 60 FPS stream";
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, target), 1);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "SDL_GetWindowWMInfo() failed: "), 1);

    // No render thread was started: the clean-up runs where the pacer dies.
    m_Pacer.reset();
    const TraceState state = m_Trace.snapshot();
    EXPECT_EQ(state.cleanups, 1);
    EXPECT_EQ(state.cleanupThread, SDL_ThreadID());
    EXPECT_EQ(state.waits, 0);
}

TEST_F(PacerInitialize, WithoutPacingLogsThatPacingIsOff)
{
    SdlLogCapture log;
    EXPECT_TRUE(makePacer(RenderOn::MainThread, 0, 30, false));

    const std::string disabled = "Frame pacing disabled: target " +
                                 std::to_string(StreamUtils::getDisplayRefreshRate(m_Window)) +
                                 " Hz with 30 FPS stream";
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, disabled), 1);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, ""), 0);
}

// A real window on an X server of the test's own, whose system information
// SDL can read.
class PacerInitializeX11 : public PacerTest {
protected:
    static void SetUpTestSuite() { s_Xvfb = new XvfbServer(); }
    static void TearDownTestSuite()
    {
        delete s_Xvfb;
        s_Xvfb = nullptr;
    }

    const char* videoDriver() const override { return "x11"; }

    void SetUp() override
    {
        ASSERT_TRUE(s_Xvfb->running()) << "Xvfb did not start";
        PacerTest::SetUp();
    }

    static XvfbServer* s_Xvfb;
};

XvfbServer* PacerInitializeX11::s_Xvfb = nullptr;

TEST_F(PacerInitializeX11, PacingWithAReadableWindowSucceeds)
{
    SdlLogCapture log;
    ASSERT_TRUE(makePacer(RenderOn::RenderThread, 0, 60, true));

    const std::string target = "Frame pacing: target " + std::to_string(StreamUtils::getDisplayRefreshRate(m_Window)) +
                               " Hz with 60 FPS stream";
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, target), 1);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, ""), 0);

    submit(1);
    ASSERT_TRUE(waitRenderBegan(1));
    EXPECT_EQ(m_Trace.snapshot().renderThreadNames.at(0), "PacerRender");
}

} // namespace
