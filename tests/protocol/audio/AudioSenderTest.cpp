// The test host's audio sender against the client's own audio stream on
// loopback: the client's ping shows the way, then real-time Opus with the
// host's FEC, optional CBC encryption and injected loss; the client's samples
// must be the sender's packets in order, and decode to the tone with libopus.
#include "AudioSender.h"
#include "NetTestSupport.h"
#include "RtpAudioQueue.h"
#include "RtspState.h"

#include <gtest/gtest.h>
#include <opus/opus_multistream.h>

#include <arpa/inet.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Filled by onSample while the stream runs and read by the test body. Both sides take lock, and
// changed is signalled after every push so a waiting test can look at the size again.
struct Samples {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> packets; // "" marks a packet the client could not get back
};

Samples samples;

int onInit(int, const POPUS_MULTISTREAM_CONFIGURATION, void*, int)
{
    return 0;
}

// data is null when the client gives a packet up as lost. That is stored as an empty string, so a
// gap still takes one place in packets and later positions stay aligned with the sender's. The
// bytes are copied so they can be compared after the stream has ended.
void onSample(char* data, int length)
{
    std::lock_guard<std::mutex> g(samples.lock);
    samples.packets.push_back(data != nullptr ? std::string(data, (size_t)length) : std::string());
    samples.changed.notify_all();
}

// One run of the parameterized test. loss is a percentage, so 8 means 8 in 100, and it goes to the
// sender as lossPercent.
struct Case {
    const char* name;
    int durationMs;
    bool encrypt;
    double loss;
    bool reorder;
    bool garbage;
};

// The test parameter is an index into this table. name becomes part of the test's name, so it must
// be unique and use only letters, digits and underscores.
const Case kCases[] = {
    {"clean_10ms", 10, false, 0, false, false},
    {"encrypted_lossy_reordered_5ms", 5, true, 8, true, false},
    {"encrypted_garbage_5ms", 5, true, 0, false, true},
};

class AudioSenderTest : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(samples.lock);
            samples.packets.clear();
        }
        // Comes before any write to Conn or RtspState, so that settings from an earlier case do
        // not leak into this one.
        resetConnectionState();
        CONNECTION_CALLBACKS cl;
        CsInitializeConnectionCallbacks(&cl);
        AUDIO_CALLBACKS ar;
        CsInitializeAudioCallbacks(&ar);
        ar.init = onInit;
        ar.decodeAndPlaySample = onSample;
        fixupMissingCallbacks(nullptr, &ar, &cl, &Conn.videoCallbacks, &Conn.audioCallbacks, &Conn.listenerCallbacks);
        logs = std::make_unique<nettest::LogCapture>();

        const int version[4] = {7, 1, 431, 0};
        HostProfile = computeHostProfile(version);
        // The same layout as the decoder at the end of the test: 48 kHz, two channels in one
        // coupled stream.
        RtspState.learned.normalQualityOpusConfig.sampleRate = 48000;
        RtspState.learned.normalQualityOpusConfig.channelCount = 2;
        RtspState.learned.normalQualityOpusConfig.streams = 1;
        RtspState.learned.normalQualityOpusConfig.coupledStreams = 1;
        RtspState.learned.normalQualityOpusConfig.mapping[1] = 1;
        Conn.streamConfig.audioConfiguration = AUDIO_CONFIG_STEREO;
        for (int i = 0; i < 16; i++) {
            Conn.streamConfig.riKey[i] = (char)(0x77 - 3 * i);
        }
        // Big-endian bytes of 0x0000FFE0, the number the test gives the sender as keyId. Both ends
        // must hold the same value or encrypted packets will not decrypt. Adding a sequence number
        // of 0x20 already gives 0x00010000, so the carry out of the low 16 bits is exercised.
        const unsigned char keyId[4] = {0x00, 0x00, 0xFF, 0xE0};
        memcpy(Conn.streamConfig.riIv, keyId, 4);

        auto* sin = reinterpret_cast<struct sockaddr_in*>(&Conn.remoteAddr);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &sin->sin_addr);
        Conn.addrLen = sizeof(struct sockaddr_in);
    }

    void TearDown() override
    {
        // The sender stops first, then the client is stopped and destroyed, the reverse of
        // bringing them up. The two flags tell how far the test got, because a failed ASSERT
        // leaves the body early. The log capture goes last and so covers the shutdown too.
        sender.stop();
        if (started) {
            stopAudioStream();
        }
        if (initialized) {
            destroyAudioStream();
        }
        logs.reset();
    }

    testhost::AudioSender sender;
    std::unique_ptr<nettest::LogCapture> logs;
    bool initialized = false;
    bool started = false;
};

TEST_P(AudioSenderTest, ClientGetsTheSendersPacketsInOrderAndTheyDecodeToTheTone)
{
    const Case& c = kCases[GetParam()];
    // The duration and encryption settings must be in place before initializeAudioStream, and must
    // match what the sender is given below.
    RtspState.learned.audioPacketDuration = c.durationMs;
    RtspState.learned.audioEncryptionEnabled = c.encrypt;

    testhost::AudioSendParams params;
    params.packetDurationMs = c.durationMs;
    params.encrypt = c.encrypt;
    memcpy(params.key, Conn.streamConfig.riKey, 16);
    params.keyId = 0x0000FFE0; // the IV's sequence part carries into byte 2
    params.lossPercent = c.loss;
    params.reorder = c.reorder;
    params.seed = 5;
    params.garbage = c.garbage;
    // The port is known only after bind, and the client needs it before it starts. The sender is
    // started ahead of the client so that it is already waiting when the first ping comes.
    ASSERT_TRUE(sender.bind("127.0.0.1"));
    Conn.audioPortNumber = sender.port();
    ASSERT_TRUE(sender.start(params));

    ASSERT_EQ(initializeAudioStream(), 0);
    initialized = true;
    notifyAudioPortNegotiationComplete();
    ASSERT_EQ(startAudioStream(nullptr, 0), 0);
    started = true;

    // The client skips its first 500 ms; then take 600 ms more.
    const size_t wanted = (size_t)(600 / c.durationMs);
    {
        // 60 entries for 10 ms packets and 120 for 5 ms ones, with loss markers counted as
        // entries.
        std::unique_lock<std::mutex> g(samples.lock);
        ASSERT_TRUE(samples.changed.wait_for(g, std::chrono::seconds(60),
                                             [&] { return samples.packets.size() >= wanted; }))
            << samples.packets.size() << "\n"
            << logs->all();
    }
    // After both ends have stopped, neither the samples nor the sender's counters move any more.
    // Clearing started keeps TearDown from stopping the stream twice, while initialized stays set
    // so that it still destroys it.
    sender.stop();
    stopAudioStream();
    started = false;
    std::vector<std::string> got;
    {
        std::lock_guard<std::mutex> g(samples.lock);
        got = samples.packets;
    }

    // The packets the sender made, from an encoder set up the same way.
    testhost::AudioToneEncoder tone(params);
    ASSERT_TRUE(tone.ok());
    const testhost::AudioSendStats stats = sender.stats();
    std::vector<std::string> expected;
    // Blocks are appended whole, so this ends with at least eight packets more than the sender
    // counted. The comparison below relies on both encoders giving identical bytes for the same
    // parameters.
    while (expected.size() < stats.packets + 8) {
        std::vector<std::string> block;
        ASSERT_TRUE(tone.nextBlock(&block));
        expected.insert(expected.end(), block.begin(), block.end());
    }

    // Aligned on the first packet delivered, every later one is the next
    // packet of the sender; a loss marker stands for one packet.
    size_t first = 0;
    // Leading markers have no bytes to search for, so alignment starts at the first real packet.
    while (first < got.size() && got[first].empty()) {
        first++;
    }
    ASSERT_LT(first, got.size());
    size_t k = 0;
    while (k < expected.size() && expected[k] != got[first]) {
        k++;
    }
    ASSERT_LT(k, expected.size()) << "the first sample is none of the sender's packets";
    // k counts the packets before the first one delivered. Skipping 500 ms would be 50 packets of
    // 10 ms or 100 of 5 ms; the bound asks for 40 or 80 and so allows 100 ms of slack.
    EXPECT_GE(k, (size_t)(400 / c.durationMs)) << "the client's first half second is skipped";
    int markers = 0;
    // i and k advance together, also past a marker. A missing, repeated or swapped packet
    // therefore shows as a mismatch at the next real one.
    for (size_t i = first; i < got.size(); i++, k++) {
        ASSERT_LT(k, expected.size());
        if (got[i].empty()) {
            markers++;
            continue;
        }
        ASSERT_EQ(got[i], expected[k]) << "sample " << i;
    }
    EXPECT_LE((uint64_t)markers, stats.lost);

    // The counters: data packets sent, drops only when asked for.
    EXPECT_GE(stats.packets, got.size());
    EXPECT_EQ(stats.dropped > 0, c.loss > 0);
    // Four data packets travel with two parity packets, and an unfinished block has no parity yet:
    // 123 packets make 30 * 6 + 3 = 183 datagrams. The same sum is expected under loss, so
    // datagrams dropped on purpose count as well.
    EXPECT_EQ(stats.datagrams, stats.packets / 4 * 6 + stats.packets % 4);
    if (c.loss > 0) {
        EXPECT_LT(stats.lost, stats.dropped);
        EXPECT_GT(CsGetRTPAudioStats()->recoveredPackets, 0u) << "parity repaired the drops";
    }
    else {
        EXPECT_EQ(stats.lost, 0u);
        EXPECT_EQ(markers, 0);
    }

    // Real Opus of a tone: loud, every packet a whole frame.
    int err = 0;
    const unsigned char mapping[2] = {0, 1};
    OpusMSDecoder* dec = opus_multistream_decoder_create(48000, 2, 1, 1, mapping, &err);
    ASSERT_NE(dec, nullptr);
    // Samples per channel: 480 for 10 ms, 240 for 5 ms. The buffer is twice that for interleaved
    // stereo.
    const int frameSamples = 48 * c.durationMs;
    std::vector<int16_t> pcm((size_t)frameSamples * 2);
    double energy = 0;
    size_t count = 0;
    for (size_t i = first; i < got.size(); i++) {
        // Null data with length 0 asks libopus to conceal a lost frame, and it then fills exactly
        // frameSamples. Skipping the call would leave the decoder's state one frame behind.
        const auto* data = got[i].empty() ? nullptr : reinterpret_cast<const unsigned char*>(got[i].data());
        int n = opus_multistream_decode(dec, data, (opus_int32)got[i].size(), pcm.data(), frameSamples, 0);
        ASSERT_EQ(n, frameSamples);
        // The decoder joins the tone in the middle, so the first four frames are left out of the
        // energy while its state settles.
        if (i >= first + 4) {
            for (int16_t v : pcm) {
                energy += (double)v * v;
            }
            count += pcm.size();
        }
    }
    opus_multistream_decoder_destroy(dec);
    ASSERT_GT(count, 0u);
    const double rms = std::sqrt(energy / (double)count);
    // One sine of amplitude 8000 has an RMS of about 5657, and two of different pitch mixed
    // together about 8000. Silence or full-scale noise falls outside these bounds.
    EXPECT_GT(rms, 3000.0) << "two sines of amplitude 8000";
    EXPECT_LT(rms, 9000.0);
}

// Range excludes its upper end, so the indices follow the size of kCases and a new row is run
// without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, AudioSenderTest, testing::Range(0, (int)(sizeof(kCases) / sizeof(kCases[0]))),
                         [](const testing::TestParamInfo<int>& info) { return std::string(kCases[info.param].name); });

TEST(AudioSender, RefusesBadParametersAndStopsWithoutAPing)
{
    testhost::AudioSender unbound;
    EXPECT_FALSE(unbound.start({}));
    testhost::AudioSender sender;
    EXPECT_FALSE(sender.bind("not an address"));
    ASSERT_TRUE(sender.bind("127.0.0.1"));
    EXPECT_NE(sender.port(), 0);
    EXPECT_FALSE(sender.bind("127.0.0.1")) << "one socket per sender";
    testhost::AudioSendParams bad;
    bad.packetDurationMs = 7;
    EXPECT_FALSE(sender.start(bad));
    // Back to the defaults, so that coupledStreams alone can be the cause of the refusal.
    bad = {};
    bad.coupledStreams = 2;
    EXPECT_FALSE(sender.start(bad));
    // Also shows that the refused starts above leave the sender usable.
    ASSERT_TRUE(sender.start({}));
    EXPECT_FALSE(sender.start({})) << "started once";
    sender.stop(); // no ping ever came: the wait ends at once
    sender.stop();
    EXPECT_FALSE(sender.sending());
    EXPECT_EQ(sender.stats().packets, 0u);
}

} // namespace
