// The SDL audio renderer on SDL's disk audio driver: the device it asks for,
// what it plays, how it waits while the device is full, how it reports a
// device that stopped, and that it leaves SDL's audio subsystem to the session.
#include "AudioTestSupport.h"
#include "AudioStreamRig.h"
#include "CaptureMatch.h"
#include "SdlLogCapture.h"
#include "ThreadWatch.h"
#include "streaming/audio/renderers/sdlaud.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

using namespace audiotest;
using streamtest::SdlLogCapture;

namespace {

OPUS_MULTISTREAM_CONFIGURATION layout(int channels, int samplesPerFrame)
{
    OPUS_MULTISTREAM_CONFIGURATION config = {};
    config.sampleRate = 48000;
    config.channelCount = channels;
    config.samplesPerFrame = samplesPerFrame;
    return config;
}

class SdlAudioRendererTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = scratchDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
        capture = dir + "/capture.raw";
        useDiskAudio(capture, 5);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    }

    void TearDown() override
    {
        renderer.reset();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    std::string dir;
    std::string capture;
    std::unique_ptr<SdlAudioRenderer> renderer;
};

struct BufferCase {
    const char* name;
    int channels;
    int samplesPerFrame;
    unsigned deviceSamples;
};

class SdlAudioDeviceBuffer : public SdlAudioRendererTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(SdlAudioDeviceBuffer, HoldsThreeFramesAndAtLeast480Samples)
{
    const BufferCase& c = GetParam();
    SdlLogCapture logs;
    renderer = std::make_unique<SdlAudioRenderer>();
    OPUS_MULTISTREAM_CONFIGURATION config = layout(c.channels, c.samplesPerFrame);
    ASSERT_TRUE(renderer->prepareForPlayback(&config));

    const unsigned bytes = c.deviceSamples * static_cast<unsigned>(c.channels) * 4;
    const std::string desired =
        "Desired audio buffer: " + std::to_string(c.deviceSamples) + " samples (" + std::to_string(bytes) + " bytes)";
    const std::string obtained =
        "Obtained audio buffer: " + std::to_string(c.deviceSamples) + " samples (" + std::to_string(bytes) + " bytes)";
    EXPECT_EQ(logs.count(SDL_LOG_PRIORITY_INFO, desired), 1) << desired;
    EXPECT_EQ(logs.count(SDL_LOG_PRIORITY_INFO, obtained), 1) << obtained;
    EXPECT_EQ(logs.count(SDL_LOG_PRIORITY_INFO, "SDL audio driver: disk"), 1);
    EXPECT_EQ(renderer->getAudioBufferFormat(), IAudioRenderer::SampleF32);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SdlAudioDeviceBuffer,
                         ::testing::Values(BufferCase{"stereo_5ms", 2, 240, 720},
                                           BufferCase{"stereo_10ms", 2, 480, 1440},
                                           BufferCase{"stereo_2500us", 2, 120, 480},
                                           BufferCase{"surround51_5ms", 6, 240, 720},
                                           BufferCase{"surround71_10ms", 8, 480, 1440}),
                         [](const ::testing::TestParamInfo<BufferCase>& info) { return std::string(info.param.name); });

// Eight channels of 240 float samples fill a 7680-byte frame; every byte of
// it reaches the device in order (AddressSanitizer checks the buffer holds it).
TEST_F(SdlAudioRendererTest, PlaysTheWholeFrameItIsGiven)
{
    renderer = std::make_unique<SdlAudioRenderer>();
    OPUS_MULTISTREAM_CONFIGURATION config = layout(8, 240);
    ASSERT_TRUE(renderer->prepareForPlayback(&config));

    int size = 7680;
    auto* buffer = static_cast<float*>(renderer->getAudioBuffer(&size));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(size, 7680) << "the renderer takes the whole frame";
    for (int i = 0; i < 1920; i++) {
        buffer[i] = static_cast<float>(i + 1) / 4096.0f;
    }
    EXPECT_TRUE(renderer->submitAudio(0)) << "nothing decoded is nothing to play";
    ASSERT_TRUE(renderer->submitAudio(7680));

    CaptureFollower follower(capture, 8);
    ASSERT_TRUE(pollUntil([&] { return follower.nonZeroSampleFrames() >= 240; }))
        << follower.nonZeroSampleFrames() << " sample frames played";
    renderer.reset();

    std::vector<float> played = readCapture(capture);
    size_t first = 0;
    while (first < played.size() && played[first] == 0.0f) {
        first++;
    }
    ASSERT_GE(played.size(), first + 1920);
    for (size_t i = 0; i < 1920; i++) {
        ASSERT_EQ(played[first + i], static_cast<float>(i + 1) / 4096.0f) << "sample " << i;
    }
    for (size_t i = first + 1920; i < played.size(); i++) {
        ASSERT_EQ(played[i], 0.0f) << "only silence after the one frame, at " << i;
    }
}

// Opening and closing devices never touches SDL's audio subsystem: the
// session owns it, on the main thread.
TEST_F(SdlAudioRendererTest, LeavesTheAudioSubsystemToItsOwner)
{
    OPUS_MULTISTREAM_CONFIGURATION config = layout(2, 240);
    renderer = std::make_unique<SdlAudioRenderer>();
    ASSERT_TRUE(renderer->prepareForPlayback(&config));
    renderer.reset();
    EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "deleting a renderer quit the subsystem";

    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    ASSERT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    SdlLogCapture logs;
    renderer = std::make_unique<SdlAudioRenderer>();
    EXPECT_FALSE(renderer->prepareForPlayback(&config)) << "no subsystem, no device";
    EXPECT_EQ(logs.count(SDL_LOG_PRIORITY_ERROR, "Failed to open audio device: "), 1);
    renderer.reset();
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "a renderer initialised the subsystem";
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0); // for TearDown
}

TEST_F(SdlAudioRendererTest, RefusesALayoutItCannotPlay)
{
    SdlLogCapture logs;
    for (OPUS_MULTISTREAM_CONFIGURATION config : {layout(0, 240), layout(9, 240), layout(2, 0)}) {
        renderer = std::make_unique<SdlAudioRenderer>();
        EXPECT_FALSE(renderer->prepareForPlayback(&config)) << config.channelCount << " channels, "
                                                             << config.samplesPerFrame << " samples";
    }
    OPUS_MULTISTREAM_CONFIGURATION slow = layout(2, 240);
    slow.sampleRate = 500;
    renderer = std::make_unique<SdlAudioRenderer>();
    EXPECT_FALSE(renderer->prepareForPlayback(&slow));
    EXPECT_EQ(logs.count(SDL_LOG_PRIORITY_ERROR, "Unsupported audio layout: "), 4);
}

// A device whose output fails is stopped by SDL; the next frame says so.
TEST_F(SdlAudioRendererTest, ReportsAStoppedDevice)
{
    const std::string link = dir + "/device";
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
    useDiskAudio(link, 5);
    renderer = std::make_unique<SdlAudioRenderer>();
    OPUS_MULTISTREAM_CONFIGURATION config = layout(2, 240);
    ASSERT_TRUE(renderer->prepareForPlayback(&config)) << "the device opens; its writes fail";

    int size = 1920;
    memset(renderer->getAudioBuffer(&size), 0, 1920);
    EXPECT_TRUE(pollUntil([&] { return !renderer->submitAudio(1920); }))
        << "the renderer never noticed the device stopped";
}

// While the device's queue holds 51 ms or more the frame waits, 1 ms at a
// time, and is queued all the same after at most 100 waits.
TEST_F(SdlAudioRendererTest, WaitsWhileTheDeviceQueueIsFull)
{
    // A device that takes one buffer every two seconds.
    setenv("SDL_DISKAUDIODELAY", "2000", 1);
    renderer = std::make_unique<SdlAudioRenderer>();
    OPUS_MULTISTREAM_CONFIGURATION config = layout(2, 240);
    ASSERT_TRUE(renderer->prepareForPlayback(&config));
    int size = 1920;
    memset(renderer->getAudioBuffer(&size), 0, 1920);

    std::atomic<pid_t> submitter{0};
    std::atomic<int> submitted{0};
    std::thread feeder([&] {
        submitter = threadwatch::currentThreadId();
        // 11 frames of 5 ms stay below 51 ms once the device took its first
        // buffer; the next ones find the queue full.
        for (int i = 0; i < 16; i++) {
            EXPECT_TRUE(renderer->submitAudio(1920));
            submitted++;
        }
    });
    EXPECT_TRUE(threadwatch::waitUntil(
        [&] { return submitter != 0 && submitted >= 11 && threadwatch::isSleeping(submitter); },
        std::chrono::seconds(60)))
        << "the frame after a full queue did not wait (" << submitted << " queued)";
    feeder.join();
    EXPECT_EQ(submitted, 16) << "every frame is queued once the waits run out";
}

} // namespace
