// Whole connections to the loopback test host, its audio played by a
// Session's audio callbacks through SDL's disk audio driver. The capture must
// be the host's logged packets as libopus decodes them: each frame bit-exact
// and in order, only silence between frames. Mute, host loss and a device that
// is lost and comes back are checked the same way.
#include "AudioStreamRig.h"
#include "AudioTestSupport.h"
#include "CaptureMatch.h"
#include "SdlLogCapture.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>

using namespace audiotest;
using streamtest::SdlLogCapture;

namespace {

// Bounds of the waits; reached only when something is wrong.
constexpr int kStreamStartMs = 120000;
constexpr int kProgressMs = 60000;

std::string testName()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
        c = c == '/' ? '_' : c;
    }
    return name;
}

std::map<std::string, std::string> fields(const std::string& line)
{
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) {
            out[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return out;
}

// The library chooses 10 ms packets below 5000 kb/s, 5 ms from there on.
int bitrateFor(int packetDurationMs)
{
    return packetDurationMs == 10 ? 2000 : 6000;
}

uint32_t audioPacketsReceived()
{
    const RTP_AUDIO_STATS* stats = CsGetRTPAudioStats();
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(stats->dataPackets)).load();
}

struct HostLog {
    testhost::AudioStreamRecord layout;
    std::vector<testhost::AudioPacketRecord> packets;
};

void readHostLog(const std::string& path, HostLog* log)
{
    std::string error;
    ASSERT_TRUE(testhost::readAudioPacketLog(path, &log->layout, &log->packets, &error)) << error;
}

// One stream: the session holds the audio subsystem, passes the launch check
// and is the running one while the connection lasts.
class AudioStreamFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(identity().certPem.empty()) << "openssl could not make a client certificate";
        dir = scratchDirectory(testName());
        capture = dir + "/capture.raw";
        hostLog = dir + "/audio.log";
        unsetenv("QV_AUDIO");
    }

    // Starts host and connection; the device file must be set up already.
    void startStream(int channels, int packetDurationMs, std::vector<std::string> hostOptions = {})
    {
        ASSERT_TRUE(session.initializeAudioSubsystem());
        ASSERT_TRUE(session.testAudio(audioConfigurationFor(channels)));
        session.makeActive();
        host = std::make_unique<HostProcess>(hostLog, hostOptions);
        ASSERT_TRUE(host->ready());
        std::string error;
        ASSERT_TRUE(connection.start(*host, audioConfigurationFor(channels), bitrateFor(packetDurationMs), &error))
            << error;
        std::string line;
        ASSERT_TRUE(host->waitFor("STREAM ", &line, kStreamStartMs));
        EXPECT_EQ(fields(line)["channels"], std::to_string(channels));
    }

    // Stops as the clean-up does (the audio clean-up callback runs in the
    // connection's stop), then ends the host so its log is complete.
    void stopStream()
    {
        connection.stop();
        session.releaseActive();
        session.quitAudioSubsystem();
        EXPECT_EQ(connection.terminations(), 0);
        host->quit();
    }

    std::string dir;
    std::string capture;
    std::string hostLog;
    NvApp app;
    Session session{nullptr, app};
    std::unique_ptr<HostProcess> host;
    AudioConnection connection;
};

struct StreamCase {
    const char* name;
    int channels;
    int packetDurationMs;
    int lossPercent;
};

class AudioStream : public AudioStreamFixture, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(AudioStream, PlaysTheHostsPacketsBitExact)
{
    const StreamCase& c = GetParam();
    useDiskAudio(capture, c.packetDurationMs);
    startStream(c.channels, c.packetDurationMs, {"--loss", std::to_string(c.lossPercent), "--seed", "11"});
    if (HasFatalFailure()) {
        return;
    }

    // Two seconds of sound played.
    CaptureFollower follower(capture, c.channels);
    ASSERT_TRUE(host->waitUntil([&] { return follower.nonZeroSampleFrames() >= 2 * 48000; }, kProgressMs))
        << follower.nonZeroSampleFrames() << " sample frames played";
    stopStream();

    HostLog log;
    readHostLog(hostLog, &log);
    ASSERT_EQ(log.layout.channels, c.channels);
    ASSERT_EQ(log.layout.packetDurationMs, c.packetDurationMs);
    const testhost::AudioStreamRecord layout = clientLayoutOf(log.layout);
    const std::vector<float> played = readCapture(capture);
    CaptureMatch match = matchCapture(played, layout, log.packets);
    ASSERT_TRUE(match.ok) << match.error;

    const size_t frameSamples = static_cast<size_t>(48 * c.packetDurationMs);
    EXPECT_GE(match.frames.size() * frameSamples, 2u * 48000 - frameSamples);
    EXPECT_EQ(match.freshStarts, 1u) << "one decoder for the stream: " << describeStarts(match);
    EXPECT_LE(match.skipStarts, static_cast<size_t>(connection.audioQueueOverflows()))
        << "packets that never reached the decoder, beyond the library's overflows: " << describeStarts(match);
    if (c.lossPercent > 0) {
        size_t lostInRange = 0;
        for (size_t i = match.frames.front().packet; i <= match.frames.back().packet; i++) {
            lostInRange += log.packets[i].lost ? 1 : 0;
        }
        EXPECT_GT(lostInRange, 0u) << "the host's drops lost nothing for good";
        EXPECT_GT(match.concealedFrames, 0u) << "no lost packet was concealed and played";
    }
    // Each channel plays where it belongs.
    EXPECT_EQ(channelToneMismatch(packetTimeline(played, layout, match), sourceChannelsOf(c.channels, true)), "");
}

INSTANTIATE_TEST_SUITE_P(Streams, AudioStream,
                         ::testing::Values(StreamCase{"stereo_5ms", 2, 5, 0}, StreamCase{"stereo_10ms", 2, 10, 0},
                                           StreamCase{"surround51_10ms", 6, 10, 0},
                                           StreamCase{"surround71_5ms", 8, 5, 0},
                                           StreamCase{"surround71_10ms", 8, 10, 0},
                                           StreamCase{"stereo_5ms_loss20", 2, 5, 20}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// Muted (the event loop does this when the window loses focus): nothing is
// decoded or played; with the sound back the same decoder goes on with the
// next packet.
TEST_F(AudioStreamFixture, MuteSilencesUntilTheSoundIsBack)
{
    useDiskAudio(capture, 5);
    startStream(2, 5);
    if (HasFatalFailure()) {
        return;
    }
    CaptureFollower follower(capture, 2);
    ASSERT_TRUE(host->waitUntil([&] { return follower.nonZeroSampleFrames() >= 48000 / 2; }, kProgressMs));

    SessionAudioProbe::setMuted(session, true);
    const uint32_t mutedAt = audioPacketsReceived();
    ASSERT_TRUE(host->waitUntil([&] { return audioPacketsReceived() >= mutedAt + 100; }, kProgressMs));
    SessionAudioProbe::setMuted(session, false);
    const size_t beforeUnmute = follower.nonZeroSampleFrames();
    ASSERT_TRUE(host->waitUntil([&] { return follower.nonZeroSampleFrames() >= beforeUnmute + 48000 / 2; },
                                kProgressMs));
    stopStream();

    HostLog log;
    readHostLog(hostLog, &log);
    CaptureMatch match = matchCapture(readCapture(capture), clientLayoutOf(log.layout), log.packets);
    ASSERT_TRUE(match.ok) << match.error;
    EXPECT_EQ(match.freshStarts, 1u) << describeStarts(match);
    size_t longestSkip = 0;
    for (size_t i = 1; i < match.frames.size(); i++) {
        if (match.frames[i].start == FrameStart::SkippedPackets) {
            longestSkip = std::max(longestSkip, match.frames[i].packet - match.frames[i - 1].packet - 1);
        }
    }
    EXPECT_GE(longestSkip, 50u) << "the muted packets went through the decoder";
    EXPECT_LE(match.skipStarts, 1u + static_cast<size_t>(connection.audioQueueOverflows())) << describeStarts(match);
}

// The output device is lost (its writes fail, SDL stops it), then missing,
// then back: the stream goes on throughout, and once the device is back a new
// decoder plays the host's packets bit-exact after a drop window.
TEST_F(AudioStreamFixture, LostDeviceComesBack)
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
    useDiskAudio(link, 10);
    SdlLogCapture logs;
    startStream(2, 10);
    if (HasFatalFailure()) {
        return;
    }

    ASSERT_TRUE(host->waitUntil(
        [&] { return logs.count(SDL_LOG_PRIORITY_WARN, "Reinitializing audio renderer after failure") > 0; },
        kProgressMs))
        << "the stopped device went unnoticed";
    pointDeviceAt(dir + "/no-such-directory/device.raw");
    ASSERT_TRUE(host->waitUntil(
        [&] { return logs.count(SDL_LOG_PRIORITY_ERROR, "Failed to open audio device: ") > 0; }, kProgressMs))
        << "a missing device was not tried again";
    pointDeviceAt(regained);
    CaptureFollower follower(regained, 2);
    ASSERT_TRUE(host->waitUntil([&] { return follower.nonZeroSampleFrames() >= 48000; }, kProgressMs))
        << "the device never came back";
    EXPECT_GE(logs.count(SDL_LOG_PRIORITY_INFO, "Audio reinitialization took "), 1);
    EXPECT_GE(logs.count(SDL_LOG_PRIORITY_INFO, "Audio drop window has ended"), 1);
    stopStream();

    HostLog log;
    readHostLog(hostLog, &log);
    CaptureMatch match = matchCapture(readCapture(regained), clientLayoutOf(log.layout), log.packets);
    ASSERT_TRUE(match.ok) << match.error;
    ASSERT_FALSE(match.frames.empty());
    EXPECT_EQ(match.frames.front().start, FrameStart::FreshDecoder);
    EXPECT_EQ(match.freshStarts, 1u) << describeStarts(match);
    EXPECT_LE(match.skipStarts, static_cast<size_t>(connection.audioQueueOverflows())) << describeStarts(match);
    EXPECT_GE(match.frames.size(), 90u);
}

} // namespace
