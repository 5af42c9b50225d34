// The session's audio path driven the way the protocol library drives it
// (init, one decode call per packet, clean-up), fed with the test host's own
// Opus packets and played through SDL's disk audio driver. What was played is
// compared with libopus's decode of the same packets, bit for bit.
#include "AudioStreamRig.h"
#include "AudioTestSupport.h"
#include "CaptureMatch.h"
#include "SdlLogCapture.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <set>

using namespace audiotest;
using streamtest::SdlLogCapture;

namespace {

std::string testName()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
        c = c == '/' ? '_' : c;
    }
    return name;
}

TEST(SessionAudio, LetsTheLibraryChooseThePacketDuration)
{
    for (int configuration : {AUDIO_CONFIG_STEREO, AUDIO_CONFIG_51, AUDIO_CONFIG_71}) {
        EXPECT_EQ(Session::getAudioRendererCapabilities(configuration), CAPABILITY_ANY_AUDIO_DURATION);
    }
}

class SessionAudioDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("QV_AUDIO");
        dir = scratchDirectory(testName());
        capture = dir + "/capture.raw";
        useDiskAudio(capture, 5);
    }

    void TearDown() override
    {
        unsetenv("QV_AUDIO");
        session.quitAudioSubsystem();
    }

    std::string dir;
    std::string capture;
    NvApp app;
    Session session{nullptr, app};
};

// The session holds SDL's audio subsystem from before the launch checks until
// after the clean-up; opening test devices leaves it as it is.
TEST_F(SessionAudioDevice, HoldsTheAudioSubsystemItself)
{
    ASSERT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    EXPECT_FALSE(session.testAudio(AUDIO_CONFIG_STEREO)) << "no subsystem, no device";

    ASSERT_TRUE(session.initializeAudioSubsystem());
    EXPECT_TRUE(session.initializeAudioSubsystem()) << "taken once per session";
    for (int configuration : {AUDIO_CONFIG_STEREO, AUDIO_CONFIG_51, AUDIO_CONFIG_71}) {
        EXPECT_TRUE(session.testAudio(configuration)) << std::hex << configuration;
        EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "a test device quit the subsystem";
    }

    session.quitAudioSubsystem();
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "one take, one quit";
    session.quitAudioSubsystem();
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

// An audio driver that does not exist: no subsystem, so no device, and the
// launch check says so.
TEST_F(SessionAudioDevice, UnknownDriverMeansNoDevice)
{
    setenv("SDL_AUDIODRIVER", "nonexistent", 1);
    SdlLogCapture logs;
    EXPECT_FALSE(session.initializeAudioSubsystem());
    EXPECT_EQ(logs.count(SDL_LOG_PRIORITY_ERROR, "SDL_InitSubSystem(SDL_INIT_AUDIO) failed: "), 1);
    EXPECT_FALSE(session.testAudio(AUDIO_CONFIG_STEREO));
    EXPECT_EQ(logs.count(SDL_LOG_PRIORITY_ERROR, "Failed to open audio device: "), 1);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

struct BackendCase {
    const char* name;
    const char* value; // null: unset
    bool sdl;
};

class SessionAudioBackend : public SessionAudioDevice, public ::testing::WithParamInterface<BackendCase> {};

// The backend variable is compared after lower-casing; anything but the SDL
// backend is no audio, with the variable's own text in the error.
TEST_P(SessionAudioBackend, ChoosesTheRendererByName)
{
    const BackendCase& c = GetParam();
    if (c.value != nullptr) {
        setenv("QV_AUDIO", c.value, 1);
    }
    ASSERT_TRUE(session.initializeAudioSubsystem());
    SdlLogCapture logs;
    EXPECT_EQ(session.testAudio(AUDIO_CONFIG_71), c.sdl);
    EXPECT_EQ(logs.count(SDL_LOG_PRIORITY_ERROR, "Unknown audio backend: "), c.sdl ? 0 : 1);
    if (!c.sdl) {
        EXPECT_EQ(logs.count(SDL_LOG_PRIORITY_ERROR, std::string("Unknown audio backend: ") + c.value), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, SessionAudioBackend,
                         ::testing::Values(BackendCase{"unset", nullptr, true}, BackendCase{"empty", "", true},
                                           BackendCase{"lower", "sdl", true}, BackendCase{"upper", "SDL", true},
                                           BackendCase{"mixed", "sDl", true}, BackendCase{"other", "PulseAudio", false},
                                           BackendCase{"near", "sdl2", false}),
                         [](const ::testing::TestParamInfo<BackendCase>& info) { return std::string(info.param.name); });

// The session made the running one, its callbacks called as the library
// calls them, one packet at a time on this thread.
class SessionAudioDirect : public SessionAudioDevice {
protected:
    void SetUp() override
    {
        SessionAudioDevice::SetUp();
        ASSERT_TRUE(session.initializeAudioSubsystem());
        session.makeActive();
    }

    void TearDown() override
    {
        Session::arCleanup();
        session.releaseActive();
        SessionAudioDevice::TearDown();
    }

    void init(const testhost::AudioStreamRecord& layout)
    {
        OPUS_MULTISTREAM_CONFIGURATION config = opusConfigFor(layout);
        EXPECT_EQ(Session::arInit(audioConfigurationFor(layout.channels), &config, nullptr, 0), 0)
            << "the audio stage never fails";
    }

    // Waits until the frame of the given packet was played into the file,
    // then closes the device (what is still queued is thrown away on close).
    CaptureMatch playedUpTo(const std::string& file, const testhost::AudioStreamRecord& layout,
                            const std::vector<testhost::AudioPacketRecord>& packets, size_t lastPacket,
                            size_t firstPacket = 0)
    {
        CaptureMatch match;
        pollUntil([&] {
            match = matchCapture(readCapture(file), layout, packets, firstPacket);
            return match.ok && !match.frames.empty() && match.frames.back().packet >= lastPacket;
        });
        Session::arCleanup();
        return matchCapture(readCapture(file), layout, packets, firstPacket);
    }
};

struct LayoutCase {
    const char* name;
    int channels;
    int packetDurationMs;
};

class SessionAudioLayouts : public SessionAudioDirect, public ::testing::WithParamInterface<LayoutCase> {};

// Every packet is decoded into the renderer's buffer and played whole and in
// order; a packet lost on the network is concealed and played too. Each
// channel carries its own tone.
TEST_P(SessionAudioLayouts, PlaysEveryPacketBitExact)
{
    const LayoutCase& c = GetParam();
    useDiskAudio(capture, c.packetDurationMs);
    const testhost::AudioStreamRecord layout = layoutFor(c.channels, c.packetDurationMs);
    const std::vector<size_t> lost = {37, 38, 90};
    const auto packets = tonePackets(layout, 160, lost);
    ASSERT_EQ(packets.size(), 160u);

    SdlLogCapture logs;
    init(layout);
    EXPECT_EQ(logs.count(SDL_LOG_PRIORITY_INFO, "Audio stream has " + std::to_string(c.channels) + " channels"), 1);
    for (const auto& packet : packets) {
        feedPacket(packet);
    }
    EXPECT_EQ(SessionAudioProbe::sampleCount(session), 160);

    CaptureMatch match = playedUpTo(capture, layout, packets, 159);
    ASSERT_TRUE(match.ok) << match.error;
    ASSERT_EQ(match.frames.size(), 160u) << "every packet played";
    EXPECT_EQ(match.freshStarts, 1u);
    EXPECT_EQ(match.skipStarts, 0u);
    EXPECT_EQ(match.decodedNotPlayed, 0u);
    for (size_t i = 0; i < match.frames.size(); i++) {
        EXPECT_EQ(match.frames[i].packet, i);
        EXPECT_EQ(match.frames[i].concealed, packets[i].lost) << "packet " << i;
    }

    EXPECT_EQ(channelToneMismatch(packetTimeline(readCapture(capture), layout, match),
                                  sourceChannelsOf(c.channels, false)),
              "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, SessionAudioLayouts,
                         ::testing::Values(LayoutCase{"stereo_5ms", 2, 5}, LayoutCase{"stereo_10ms", 2, 10},
                                           LayoutCase{"surround51_5ms", 6, 5}, LayoutCase{"surround71_10ms", 8, 10}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// While muted (the window lost focus) packets are counted but not decoded;
// the decoder goes on with the next packet once the sound is back.
TEST_F(SessionAudioDirect, MutedPacketsAreCountedButNotDecoded)
{
    const testhost::AudioStreamRecord layout = layoutFor(2, 5);
    const auto packets = tonePackets(layout, 250);
    init(layout);
    for (size_t i = 0; i < packets.size(); i++) {
        SessionAudioProbe::setMuted(session, i >= 100 && i < 150);
        feedPacket(packets[i]);
    }
    EXPECT_EQ(SessionAudioProbe::sampleCount(session), 250);

    CaptureMatch match = playedUpTo(capture, layout, packets, 249);
    ASSERT_TRUE(match.ok) << match.error;
    ASSERT_EQ(match.frames.size(), 200u) << describeStarts(match);
    EXPECT_EQ(match.frames[99].packet, 99u);
    EXPECT_EQ(match.frames[100].packet, 150u);
    EXPECT_EQ(match.frames[100].start, FrameStart::SkippedPackets) << "the muted packets reached the decoder";
    EXPECT_EQ(match.freshStarts, 1u);
    EXPECT_EQ(match.skipStarts, 1u);
}

// No renderer (an unknown backend here): every 200th packet tries again,
// with the same error each time; nothing is played meanwhile.
TEST_F(SessionAudioDirect, WithoutARendererRetriesEvery200Packets)
{
    setenv("QV_AUDIO", "nothing", 1);
    const testhost::AudioStreamRecord layout = layoutFor(2, 5);
    const auto packets = tonePackets(layout, 450);
    SdlLogCapture logs;
    init(layout);
    EXPECT_EQ(logs.count(SDL_LOG_PRIORITY_ERROR, "Unknown audio backend: nothing"), 1);
    std::vector<int> retriedAt;
    for (const auto& packet : packets) {
        const int before = logs.count(SDL_LOG_PRIORITY_ERROR, "Unknown audio backend: nothing");
        feedPacket(packet);
        if (logs.count(SDL_LOG_PRIORITY_ERROR, "Unknown audio backend: nothing") != before) {
            retriedAt.push_back(SessionAudioProbe::sampleCount(session));
        }
    }
    EXPECT_EQ(retriedAt, (std::vector<int>{200, 400}));
    EXPECT_FALSE(SessionAudioProbe::hasRenderer(session));
}

// A layout libopus refuses (as a host's stream description could give):
// the renderer is dropped with the decoder and nothing is decoded.
TEST_F(SessionAudioDirect, UndecodableLayoutLeavesNoRenderer)
{
    testhost::AudioStreamRecord layout = layoutFor(2, 5);
    layout.streams = 0;
    SdlLogCapture logs;
    init(layout);
    EXPECT_EQ(logs.count(SDL_LOG_PRIORITY_ERROR, "Failed to create decoder: "), 1);
    EXPECT_FALSE(SessionAudioProbe::hasRenderer(session));
    for (const auto& packet : tonePackets(layoutFor(2, 5), 200)) {
        feedPacket(packet);
    }
    EXPECT_EQ(logs.count(SDL_LOG_PRIORITY_ERROR, "Failed to create decoder: "), 2) << "tried again at 200";
}

// The output device stops (its writes fail): the renderer and the decoder
// are dropped; every 200th packet a new one is tried; while the device is
// missing that fails; once it is back a new decoder starts after a drop
// window as long as the re-creation took, and plays bit-exact from there.
TEST_F(SessionAudioDirect, LostDeviceIsRecreatedAfterADropWindow)
{
    const std::string link = dir + "/device";
    const std::string regained = dir + "/regained.raw";
    auto pointDeviceAt = [&](const std::string& target) {
        const std::string temp = link + ".new";
        unlink(temp.c_str());
        ASSERT_EQ(symlink(target.c_str(), temp.c_str()), 0);
        ASSERT_EQ(rename(temp.c_str(), link.c_str()), 0);
    };
    pointDeviceAt("/dev/full");
    useDiskAudio(link, 5);

    const testhost::AudioStreamRecord layout = layoutFor(2, 5);
    const auto packets = tonePackets(layout, 800);
    SdlLogCapture logs;
    init(layout);
    ASSERT_TRUE(SessionAudioProbe::hasRenderer(session)) << "the device opens; its writes fail";

    const char* kFailure = "Reinitializing audio renderer after failure";
    const char* kOpenFailed = "Failed to open audio device: ";
    const char* kRecreated = "Audio reinitialization took ";
    const char* kWindowEnded = "Audio drop window has ended";
    size_t next = 0;
    auto feedUntil = [&](SDL_LogPriority priority, const char* prefix) {
        const int before = logs.count(priority, prefix);
        while (next < packets.size()) {
            feedPacket(packets[next++]);
            if (logs.count(priority, prefix) > before) {
                return true;
            }
        }
        return false;
    };

    // Lost: noticed by the first frame after SDL stopped the device.
    ASSERT_TRUE(feedUntil(SDL_LOG_PRIORITY_WARN, kFailure)) << "the stopped device went unnoticed";
    EXPECT_FALSE(SessionAudioProbe::hasRenderer(session));

    // Missing: the next multiple of 200 packets tries and fails.
    pointDeviceAt(dir + "/no-such-directory/device.raw");
    const int openFailuresBefore = logs.count(SDL_LOG_PRIORITY_ERROR, kOpenFailed);
    ASSERT_TRUE(feedUntil(SDL_LOG_PRIORITY_ERROR, kOpenFailed));
    EXPECT_EQ(SessionAudioProbe::sampleCount(session) % 200, 0) << "tried at packet "
                                                                 << SessionAudioProbe::sampleCount(session);
    EXPECT_EQ(logs.count(SDL_LOG_PRIORITY_ERROR, kOpenFailed), openFailuresBefore + 1);

    // Back: re-created at the next multiple of 200, then a drop window.
    pointDeviceAt(regained);
    const int countBefore = SessionAudioProbe::sampleCount(session);
    ASSERT_TRUE(feedUntil(SDL_LOG_PRIORITY_INFO, kRecreated));
    const int recreatedAt = SessionAudioProbe::sampleCount(session);
    EXPECT_EQ(recreatedAt, countBefore + 200) << "re-created at packet " << recreatedAt;
    const size_t recreatedPacket = next - 1;
    const Uint32 windowEnd = SessionAudioProbe::dropWindowEnd(session);
    // Packets are dropped uncounted until the window's end; one per tick of
    // SDL's clock is fed meanwhile.
    size_t firstPlayed = 0;
    for (;;) {
        ASSERT_LT(next, packets.size());
        const int ended = logs.count(SDL_LOG_PRIORITY_INFO, kWindowEnded);
        feedPacket(packets[next++]);
        const Uint32 after = SDL_GetTicks();
        if (logs.count(SDL_LOG_PRIORITY_INFO, kWindowEnded) > ended) {
            firstPlayed = next - 1;
            break;
        }
        if (!SDL_TICKS_PASSED(after, windowEnd)) {
            EXPECT_EQ(SessionAudioProbe::sampleCount(session), recreatedAt) << "a packet in the drop window counted";
        }
        pollUntil([&] { return SDL_GetTicks() != after; });
    }
    EXPECT_TRUE(SDL_TICKS_PASSED(SDL_GetTicks(), windowEnd)) << "the window ended early";
    EXPECT_EQ(SessionAudioProbe::dropWindowEnd(session), 0u);
    EXPECT_EQ(SessionAudioProbe::sampleCount(session), recreatedAt + 1)
        << "packets in the drop window are not counted";
    const size_t lastFed = std::min(packets.size() - 1, firstPlayed + 100);
    while (next <= lastFed) {
        feedPacket(packets[next++]);
    }

    CaptureMatch match = playedUpTo(regained, layout, packets, lastFed, recreatedPacket + 1);
    ASSERT_TRUE(match.ok) << match.error;
    ASSERT_FALSE(match.frames.empty());
    EXPECT_EQ(match.frames.front().packet, firstPlayed) << "the first packet after the drop window";
    EXPECT_EQ(match.frames.front().start, FrameStart::FreshDecoder);
    EXPECT_EQ(match.frames.size(), lastFed - firstPlayed + 1);
    EXPECT_EQ(match.freshStarts, 1u);
    EXPECT_EQ(match.skipStarts, 0u);
}

} // namespace
