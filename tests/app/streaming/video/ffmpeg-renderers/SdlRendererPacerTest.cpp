// The frame pacer in front of the SDL renderer on a real window: this renderer
// draws on the main thread, so every submitted frame becomes a render event on
// SDL's queue, and the window shows which frame the pacer kept. Frames are
// decoded from an ffmpeg clip; each carries a tag that records when the pacer
// lets it go.
#include "streaming/video/ffmpeg-renderers/sdlvid.h"
#include "streaming/video/pacer.h"

#include "RendererTestSupport.h"
#include "streaming/session.h"
#include "streaming/video/pipelineclock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace rendertest;
using streamtest::FramePtr;
using streamtest::ScratchDir;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
// The shown picture against libswscale's, unscaled.
constexpr double kSameTolerance = 3.5;

const std::vector<std::string> kBt601Limited = {"-colorspace", "smpte170m", "-color_range", "tv"};

// Frame ids in the order the pacer released them, from whichever thread.
class ReleaseLog {
public:
    void add(int id)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Ids.push_back(id);
    }

    std::vector<int> ids()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Ids;
    }

private:
    std::mutex m_Lock;
    std::vector<int> m_Ids;
};

struct FrameTag {
    ReleaseLog* log;
    int id;
};

void releaseFrameTag(void*, uint8_t* data)
{
    auto* tag = reinterpret_cast<FrameTag*>(data);
    tag->log->add(tag->id);
    delete tag;
}

// Keeps one frame queued behind the one on screen, as renderers that present
// ahead of time ask; the SDL renderer still draws every frame it is given.
class SingleQueuedFrameSdlRenderer : public SdlRenderer {
public:
    int getRendererAttributes() override
    {
        return SdlRenderer::getRendererAttributes() | RENDERER_ATTR_SINGLE_QUEUED_FRAME;
    }
};

class SdlRendererPacer : public DisplayTest {
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        frames = clipFrames(dir, ClipSpec{"libx264", "yuv420p", kWidth, kHeight, kBt601Limited, 8});
        ASSERT_EQ(frames.size(), 8u);
        for (const FramePtr& frame : frames) {
            references.push_back(referencePicture(frame.get(), SWS_CS_ITU601, false, kWidth, kHeight));
        }
        window = createWindow(kWidth, kHeight);
        ASSERT_TRUE(window) << SDL_GetError();
        SDL_FlushEvent(SDL_USEREVENT);
    }

    void TearDown() override
    {
        pacer.reset();
        renderer.reset();
        SDL_FlushEvent(SDL_USEREVENT);
    }

    void start(std::unique_ptr<SdlRenderer> sdl, int fps = 60)
    {
        renderer = std::move(sdl);
        DECODER_PARAMETERS params;
        params.window = window.get();
        params.videoFormat = VIDEO_H264;
        params.width = kWidth;
        params.height = kHeight;
        params.frameRate = fps;
        ASSERT_TRUE(renderer->initialize(&params));
        renderer->prepareToRender();
        // Xvfb's GL renderer must stay on the thread that owns the window.
        ASSERT_FALSE(renderer->isRenderThreadSupported());
        pacer = std::make_unique<Pacer>(renderer.get(), &stats);
        ASSERT_TRUE(pacer->initialize(window.get(), fps, false));
    }

    // A new reference to clip frame id, tagged, handed to the pacer as the
    // decoder thread does.
    void submit(int id)
    {
        AVFrame* frame = av_frame_clone(frames.at(static_cast<size_t>(id)).get());
        ASSERT_NE(frame, nullptr);
        auto* tag = new FrameTag{&released, id};
        av_buffer_unref(&frame->opaque_ref);
        frame->opaque_ref =
            av_buffer_create(reinterpret_cast<uint8_t*>(tag), sizeof(*tag), &releaseFrameTag, nullptr, 0);
        frame->pkt_dts = static_cast<int64_t>(PipelineClock::getMicroseconds());
        pacer->submitFrame(frame);
    }

    static int pendingRenderEvents()
    {
        SDL_PumpEvents();
        return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_USEREVENT, SDL_USEREVENT);
    }

    // Hands the queued render events to the pacer one by one, as the
    // session's event loop does; returns how many there were.
    int dispatchRenderEvents(int limit = 1000)
    {
        int count = 0;
        SDL_Event event;
        while (count < limit && SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_USEREVENT, SDL_USEREVENT) == 1) {
            EXPECT_EQ(event.user.code, SessionEventRenderFrame);
            EXPECT_EQ(event.user.data1, nullptr);
            EXPECT_EQ(event.user.data2, nullptr);
            pacer->renderOnMainThread();
            count++;
        }
        return count;
    }

    // The clip frame the window shows: the closest reference, which must
    // also be close in itself; -1 when none is.
    int shownFrame()
    {
        const Picture shown = readWindow(window.get());
        int best = -1;
        double bestDifference = kSameTolerance;
        for (size_t i = 0; i < references.size(); i++) {
            const double difference = meanDifference(shown, references[i]);
            if (difference < bestDifference) {
                best = static_cast<int>(i);
                bestDifference = difference;
            }
        }
        return best;
    }

    ScratchDir dir;
    std::vector<FramePtr> frames;
    std::vector<Picture> references;
    WindowPtr window;
    ReleaseLog released;
    VIDEO_STATS stats;
    std::unique_ptr<SdlRenderer> renderer;
    std::unique_ptr<Pacer> pacer;
};

TEST_F(SdlRendererPacer, ClipFramesCanBeToldApart)
{
    // The checks below name frames by their picture: no two may look alike.
    for (size_t i = 0; i < references.size(); i++) {
        for (size_t j = i + 1; j < references.size(); j++) {
            EXPECT_GT(meanDifference(references[i], references[j]), kSameTolerance) << i << " and " << j;
        }
    }
}

// One event per submitted frame, dropped ones included; the surplus events
// find the queue empty and change nothing on screen.
TEST_F(SdlRendererPacer, EachSubmittedFramePostsOneRenderEvent)
{
    start(std::make_unique<SdlRenderer>());

    submit(0);
    EXPECT_EQ(pendingRenderEvents(), 1);
    EXPECT_EQ(dispatchRenderEvents(), 1);
    EXPECT_EQ(shownFrame(), 0);

    // Five frames from a decoder thread with no render in between: the queue
    // holds three, so the two oldest go at once.
    std::thread decoder([this] {
        for (int id = 1; id <= 5; id++) {
            submit(id);
        }
    });
    decoder.join();
    EXPECT_EQ(released.ids(), (std::vector<int>{1, 2}));
    EXPECT_EQ(pendingRenderEvents(), 5);

    // The queue was empty after the first render: a backlog of two may stay,
    // so 3, 4 and 5 are each drawn by an event of their own.
    EXPECT_EQ(dispatchRenderEvents(1), 1);
    EXPECT_EQ(shownFrame(), 3);
    EXPECT_EQ(dispatchRenderEvents(1), 1);
    EXPECT_EQ(shownFrame(), 4);
    EXPECT_EQ(dispatchRenderEvents(), 3);
    EXPECT_EQ(shownFrame(), 5);
    // Each drawn frame lives until the next one is drawn.
    EXPECT_EQ(released.ids(), (std::vector<int>{1, 2, 0, 3, 4}));

    pacer->foldStatistics();
    EXPECT_EQ(stats.framesRendered, 4u);
    EXPECT_EQ(stats.framesDroppedPacer, 2u);
}

// A queue that never emptied over half a second of renders is drained: the
// frames behind the one drawn are dropped, their events find nothing.
TEST_F(SdlRendererPacer, BacklogThatNeverEmptiesIsDrainedToZero)
{
    // Two frames a second: the last half second is one render.
    start(std::make_unique<SdlRenderer>(), 2);
    for (int id = 0; id <= 2; id++) {
        submit(id);
    }
    EXPECT_EQ(dispatchRenderEvents(1), 1);
    EXPECT_EQ(shownFrame(), 0);
    // Two were waiting and none of the renders saw an empty queue.
    EXPECT_EQ(released.ids(), (std::vector<int>{1, 2}));
    EXPECT_EQ(dispatchRenderEvents(), 2);
    EXPECT_EQ(shownFrame(), 0);

    pacer->foldStatistics();
    EXPECT_EQ(stats.framesRendered, 1u);
    EXPECT_EQ(stats.framesDroppedPacer, 2u);
}

// With three frames waiting at every render, the renderer that asks for a
// single queued frame gets the oldest drawn and the newest kept; the one in
// between goes.
TEST_F(SdlRendererPacer, SingleQueuedFrameRendererKeepsTheNewestQueued)
{
    start(std::make_unique<SingleQueuedFrameSdlRenderer>());

    submit(0);
    submit(1);
    submit(2);
    EXPECT_EQ(dispatchRenderEvents(1), 1);
    EXPECT_EQ(shownFrame(), 0);
    EXPECT_EQ(released.ids(), (std::vector<int>{1}));

    submit(3);
    submit(4);
    EXPECT_EQ(dispatchRenderEvents(1), 1);
    EXPECT_EQ(shownFrame(), 2);
    EXPECT_EQ(released.ids(), (std::vector<int>{1, 0, 3}));

    // The kept frame is drawn by the next event; the rest find nothing.
    EXPECT_EQ(dispatchRenderEvents(), 3);
    EXPECT_EQ(shownFrame(), 4);
    EXPECT_EQ(released.ids(), (std::vector<int>{1, 0, 3, 2}));

    pacer->foldStatistics();
    EXPECT_EQ(stats.framesRendered, 3u);
    EXPECT_EQ(stats.framesDroppedPacer, 2u);
}

// Destroyed with frames waiting and their events still queued: each frame is
// freed once, the picture on screen stays, and the events left behind are
// only the session's to flush.
TEST_F(SdlRendererPacer, DestroyedWithFramesWaitingFreesEachOnce)
{
    start(std::make_unique<SdlRenderer>());
    submit(0);
    EXPECT_EQ(dispatchRenderEvents(), 1);
    submit(1);
    submit(2);

    pacer.reset();

    std::vector<int> ids = released.ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(pendingRenderEvents(), 2);
    EXPECT_EQ(shownFrame(), 0);
}

} // namespace
