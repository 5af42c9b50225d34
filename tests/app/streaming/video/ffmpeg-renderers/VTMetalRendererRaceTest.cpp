// The Metal renderer under the real pacer, its render thread racing the
// main thread: setHdrMode toggled from another thread while frames render,
// and the display link (Apple silicon forced) drawing on the main thread
// while the render thread flips between SDR and PQ frames and the window is
// resized. Every drawable must show its own frame in its own format and
// letterboxing. Threaded, so it also runs under ThreadSanitizer.
#include "VTMetalHostHdr.h"
#include "VTMetalTestSupport.h"

#include "RendererTestSupport.h"
#include "streaming/video/pacer.h"
#include "streaming/video/pipelineclock.h"

#include <mach/machine.h>

#include <qvapple/decodestandin.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace rendertest;
using namespace vtmetaltest;

class MetalRaces : public DisplayTest {
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        qvapple::setMetalDevices({{"Apple M2", true, true, false}});
        // The stand-in's VideoToolbox device context, which the renderer
        // asks for even for software frames.
        qvapple::setVideoToolboxDecodeEnabled(true);
        qvapple::markMainThread();
        qvapple::drainMainQueue();
    }

    void TearDown() override
    {
        pacer.reset();
        renderer.reset();
        qvapple::drainMainQueue();
        window.reset();
        qvapple::setVideoToolboxDecodeEnabled(false);
        qvapple::clearMetalDevices();
        qvapple::clearForcedCpuType();
    }

    void open(int width, int height, bool enableVsync)
    {
        window = createWindow(width, height);
        ASSERT_TRUE(window) << SDL_GetError();
        renderer = std::make_unique<TestableRenderer>(false);
        DECODER_PARAMETERS params = decoderParameters(window.get(), VIDEO_HEVC_MAIN10, width, height);
        params.enableVsync = enableVsync;
        ASSERT_TRUE(renderer->initialize(&params));
        renderer->prepareToRender();
        pacer = std::make_unique<Pacer>(renderer.get(), &stats);
        ASSERT_TRUE(pacer->initialize(window.get(), 60, false));
    }

    void submit(const AVFrame* frame)
    {
        AVFrame* copy = av_frame_clone(frame);
        copy->pkt_dts = static_cast<int64_t>(PipelineClock::getMicroseconds());
        pacer->submitFrame(copy);
    }

    // The main thread's turn of the session loop, for a while.
    void serviceMainThread(std::chrono::milliseconds duration)
    {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            SDL_PumpEvents();
            qvapple::drainMainQueue();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    template <typename Predicate>
    bool serviceUntil(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done() && std::chrono::steady_clock::now() < end) {
            serviceMainThread(std::chrono::milliseconds(5));
        }
        return done();
    }

    VIDEO_STATS stats{};
    WindowPtr window;
    std::unique_ptr<TestableRenderer> renderer;
    std::unique_ptr<Pacer> pacer;
};

TEST_F(MetalRaces, SetHdrModeTogglesWhileFramesRender)
{
    HostHdr host;
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.send(true, kHdrDisplay));
    open(160, 90, false);
    std::atomic<int> presents{0};
    renderer->layer()->setPresentObserver([&](const MTLTexture*) { presents++; });
    Frame pq = flatYuvFrame(AV_PIX_FMT_YUV420P10LE, 160, 90, 400, 512, 512, AVCOL_RANGE_MPEG, AVCOL_SPC_BT2020_NCL,
                            AVCOL_TRC_SMPTE2084);

    std::atomic<bool> stop{false};
    std::thread toggler([&] {
        for (int i = 0; !stop.load(); i++) {
            renderer->setHdrMode(i % 2 == 0);
            std::this_thread::yield();
        }
    });
    // Until enough frames have been drawn under the toggling (slow builds
    // draw slowly).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (presents.load() < 20 && std::chrono::steady_clock::now() < deadline) {
        submit(pq.get());
        serviceMainThread(std::chrono::milliseconds(4));
    }
    stop = true;
    toggler.join();

    // The last word wins at the next frame drawn. A frame may be dropped
    // while the main thread applies the layer's new format, so frames keep
    // coming as in a stream.
    renderer->setHdrMode(true);
    const int before = presents.load();
    ASSERT_TRUE(serviceUntil([&] {
        if (presents.load() > before) {
            return true;
        }
        submit(pq.get());
        return false;
    }));
    serviceMainThread(std::chrono::milliseconds(20));
    EXPECT_GE(before, 20);
    CAEDRMetadata* edr = renderer->layer()->EDRMetadata();
    ASSERT_NE(edr, nullptr);
    EXPECT_EQ(edr->opticalOutputScale(), 203.0f);
}

// What one presented drawable showed.
struct Shown {
    MTLPixelFormat format;
    size_t width;
    size_t height;
    float centre;  // red, normalised
    float top;     // red at the top middle: black when letterboxed
};

TEST_F(MetalRaces, DisplayLinkDrawsEachFrameInItsOwnFormatThroughFlipsAndResizes)
{
    // Apple silicon with display sync: the display link draws on the main
    // thread.
    qvapple::forceCpuType(CPU_TYPE_ARM);
    open(320, 180, true);
    std::mutex shownLock;
    std::vector<Shown> shown;
    renderer->layer()->setPresentObserver([&](const MTLTexture* texture) {
        Shown s{texture->pixelFormat(), texture->width(), texture->height(),
                texture->read(texture->width() / 2, texture->height() / 2).r,
                texture->read(texture->width() / 2, 5).r};
        std::lock_guard<std::mutex> guard(shownLock);
        shown.push_back(s);
    });

    // Frame i is grey with luma 40 + 8i: even frames SDR BT.709 (8-bit),
    // odd frames PQ BT.2020 (10-bit). Both read back as (Y - 16) / 219.
    constexpr int kFrames = 24;
    std::vector<Frame> frames;
    for (int i = 0; i < kFrames; i++) {
        const int y = 40 + 8 * i;
        frames.push_back(i % 2 == 0 ? flatYuvFrame(AV_PIX_FMT_YUV420P, 160, 90, y, 128, 128, AVCOL_RANGE_MPEG,
                                                   AVCOL_SPC_BT709, AVCOL_TRC_BT709)
                                    : flatYuvFrame(AV_PIX_FMT_YUV420P10LE, 160, 90, y * 4, 512, 512,
                                                   AVCOL_RANGE_MPEG, AVCOL_SPC_BT2020_NCL, AVCOL_TRC_SMPTE2084));
    }
    for (int i = 0; i < kFrames; i++) {
        if (i % 5 == 4) {
            // 16:9 video in a 4:3 window gets bars above and below.
            SDL_SetWindowSize(window.get(), 320, (i / 5) % 2 == 0 ? 240 : 180);
        }
        submit(frames[i].get());
        serviceMainThread(std::chrono::milliseconds(40));
    }
    serviceMainThread(std::chrono::milliseconds(100));

    std::lock_guard<std::mutex> guard(shownLock);
    ASSERT_GE(shown.size(), size_t(kFrames / 2));
    bool sawTenBit = false;
    bool sawEightBit = false;
    bool sawBars = false;
    for (const Shown& s : shown) {
        const double luma = s.centre * 219 + 16;
        const int index = int(std::lround((luma - 40) / 8));
        ASSERT_GE(index, 0);
        ASSERT_LT(index, kFrames);
        EXPECT_NEAR(luma, 40 + 8 * index, 1.5) << "drew a frame no one sent";
        EXPECT_EQ(s.format, index % 2 == 0 ? MTLPixelFormatBGRA8Unorm : MTLPixelFormatBGR10A2Unorm)
            << "frame " << index << " in another frame's format";
        EXPECT_EQ(s.width, 320u);
        if (s.height == 240) {
            EXPECT_EQ(s.top, 0.0f) << "frame " << index << " stretched over a 4:3 drawable";
            sawBars = true;
        }
        else {
            EXPECT_EQ(s.height, 180u);
            EXPECT_NEAR(s.top, s.centre, 0.01) << "frame " << index << " letterboxed in a 16:9 drawable";
        }
        sawTenBit = sawTenBit || s.format == MTLPixelFormatBGR10A2Unorm;
        sawEightBit = sawEightBit || s.format == MTLPixelFormatBGRA8Unorm;
    }
    EXPECT_TRUE(sawTenBit);
    EXPECT_TRUE(sawEightBit);
    EXPECT_TRUE(sawBars);
}

}  // namespace
