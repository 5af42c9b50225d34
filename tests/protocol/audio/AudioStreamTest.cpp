// The audio stream end to end on loopback: the test host answers the client's
// pings with real Opus packets in RTP, the stream's threads repair and hand
// them to the renderer callbacks.
#include "AudioHost.h"
#include "NetTestSupport.h"
#include "OpusSource.h"
#include "RtpAudioQueue.h"
#include "ThreadWatch.h"
#include "RtspState.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// State shared between the stream's callbacks and the test body, guarded by lock. changed serves
// two kinds of waiter: the test waiting for samples, and onSample waiting for holdDecoder to
// clear. Each waits on its own condition, so a wakeup meant for the other does no harm.
struct Renderer {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> samples; // "" for a lost-packet marker
    OPUS_MULTISTREAM_CONFIGURATION config = {};
    int initConfiguration = 0;
    // While true, onSample does not return, which keeps the calling thread busy and lets packets
    // pile up behind it.
    bool holdDecoder = false;

    void reset()
    {
        std::lock_guard<std::mutex> g(lock);
        samples.clear();
        config = {};
        holdDecoder = false;
    }

    // Loss markers count towards count. Returns false if 20 seconds pass first.
    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(20), [&] { return samples.size() >= count; });
    }
};

Renderer renderer;

int onInit(int audioConfiguration, const POPUS_MULTISTREAM_CONFIGURATION config, void*, int)
{
    std::lock_guard<std::mutex> g(renderer.lock);
    // Copied by value, so the test can look at it after the callback has returned.
    renderer.config = *config;
    renderer.initConfiguration = audioConfiguration;
    return 0;
}

void onSample(char* data, int length)
{
    std::unique_lock<std::mutex> g(renderer.lock);
    // The sample is recorded and announced before the hold below, so waitFor(1) succeeds while
    // this thread is still blocked. The wait releases lock, which leaves the test free to read
    // samples or clear holdDecoder.
    renderer.samples.push_back(data != nullptr ? std::string(data, static_cast<size_t>(length)) : std::string());
    renderer.changed.notify_all();
    renderer.changed.wait(g, [] { return !renderer.holdDecoder; });
}

std::string hex(const unsigned char* bytes, size_t n)
{
    std::string s;
    // Two digits and the terminator. Leading zeros are kept, so 16 bytes always make the 32 digits
    // openssl expects for a key or IV.
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", bytes[i]);
        s += b;
    }
    return s;
}

// AES-128-CBC by the openssl command line, as an independent sealer.
std::string opensslCbc(const unsigned char* key, const unsigned char* iv, const std::string& plain)
{
    // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char in[] = "/tmp/qv-audio-plain-XXXXXX";
    int fd = mkstemp(in);
    if (fd < 0 || write(fd, plain.data(), plain.size()) != static_cast<ssize_t>(plain.size())) {
        return "";
    }
    close(fd);
    std::string out = std::string(in) + ".enc";
    // With the raw key and IV given, openssl derives nothing from a password and writes no salt
    // header, so the output is the ciphertext alone, padded to a multiple of 16 bytes.
    std::string cmd = "openssl enc -aes-128-cbc -K " + hex(key, 16) + " -iv " + hex(iv, 16) + " -in " + in +
                      " -out " + out;
    bool ok = nettest::runCommand(cmd);
    std::ifstream f(out, std::ios::binary);
    std::string cipher((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Both files go whether or not the command worked. An empty result tells the caller that it
    // failed, since padding makes even an empty plaintext 16 bytes long.
    unlink(in);
    unlink(out.c_str());
    return ok ? cipher : "";
}

class AudioStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        renderer.reset();
        resetConnectionState();
        CONNECTION_CALLBACKS cl;
        CsInitializeConnectionCallbacks(&cl);
        AUDIO_CALLBACKS ar;
        CsInitializeAudioCallbacks(&ar);
        ar.init = onInit;
        ar.decodeAndPlaySample = onSample;
        // Read here once, so a derived fixture must set capabilities before it calls this SetUp.
        ar.capabilities = capabilities;
        fixupMissingCallbacks(nullptr, &ar, &cl, &Conn.videoCallbacks, &Conn.audioCallbacks, &Conn.listenerCallbacks);
        logs = std::make_unique<nettest::LogCapture>();

        const int version[4] = {7, 1, 431, 0};
        HostProfile = computeHostProfile(version);
        // A default that a test may replace, as long as it does so before bringUp.
        RtspState.learned.audioPacketDuration = 5;
        RtspState.learned.normalQualityOpusConfig.sampleRate = 48000;
        RtspState.learned.normalQualityOpusConfig.channelCount = 2;
        RtspState.learned.normalQualityOpusConfig.streams = 1;
        RtspState.learned.normalQualityOpusConfig.coupledStreams = 1;
        RtspState.learned.normalQualityOpusConfig.mapping[1] = 1;
        Conn.streamConfig.audioConfiguration = AUDIO_CONFIG_STEREO;
        for (int i = 0; i < 16; i++) {
            Conn.streamConfig.riKey[i] = static_cast<char>(0x30 + i);
        }
        // Big-endian 0x1234FFF0, the base that the decryption test adds sequence numbers to when
        // it builds its IVs.
        const unsigned char keyId[4] = {0x12, 0x34, 0xFF, 0xF0};
        memcpy(Conn.streamConfig.riIv, keyId, 4);

        // The host must be running before its port can be handed to the client below.
        ASSERT_TRUE(host.start());
        struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(&Conn.remoteAddr);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &sin->sin_addr);
        Conn.addrLen = sizeof(struct sockaddr_in);
        Conn.audioPortNumber = host.port();
    }

    void TearDown() override
    {
        {
            // Must come before the stream is stopped. Stopping joins the stream's threads, and one
            // still held inside onSample would never finish, so the test would hang.
            std::lock_guard<std::mutex> g(renderer.lock);
            renderer.holdDecoder = false;
            renderer.changed.notify_all();
        }
        if (started) {
            stopAudioStream();
        }
        if (initialized) {
            destroyAudioStream();
        }
        logs.reset();
    }

    // Brings the client up in the order it needs, and takes the first ping before the stream
    // starts. A failed ASSERT only leaves this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE. started and initialized record each step for TearDown.
    void bringUp()
    {
        ASSERT_EQ(initializeAudioStream(), 0);
        initialized = true;
        notifyAudioPortNegotiationComplete();
        ASSERT_FALSE(host.receivePing(10000).empty());
        ASSERT_EQ(startAudioStream(nullptr, 0), 0);
        started = true;
    }

    // Sends the datagrams; lets the renderer catch up so the bounded packet
    // queue never overflows in the test (overflow drops the backlog).
    void sendAll(const std::vector<testhost::AudioDatagram>& datagrams, int firstCounted)
    {
        for (const auto& d : datagrams) {
            // At most 4000 waits of 5 ms, about 20 seconds; after that the datagram is sent anyway
            // and the test's own checks report the trouble.
            for (int w = 0; w < 4000; w++) {
                std::unique_lock<std::mutex> g(renderer.lock);
                // Lets the sender run at most 12 packets ahead. With firstCounted 100 and 30
                // samples delivered, indices up to 142 go out at once. Resync packets give a
                // negative difference and never wait, which matters because they produce no
                // samples.
                if (d.payloadIndex - firstCounted - static_cast<int>(renderer.samples.size()) <= 12) {
                    break;
                }
                renderer.changed.wait_for(g, std::chrono::milliseconds(5));
            }
            ASSERT_TRUE(host.send(d.bytes));
        }
    }

    // Waits for the source's last packet to reach the renderer, then stops
    // the stream: its threads are joined, so every sample it was going to
    // deliver is there to be read.
    std::vector<std::string> samplesThroughTheEnd(const audiotest::OpusStream& source)
    {
        // An equal packet earlier in the source would end the wait below too soon. These checks
        // are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_EQ(std::count(source.packets.begin(), source.packets.end(), source.packets.back()), 1)
            << "the last packet must mark the end";
        {
            std::unique_lock<std::mutex> g(renderer.lock);
            EXPECT_TRUE(renderer.changed.wait_for(g, std::chrono::seconds(20), [&] {
                return !renderer.samples.empty() && renderer.samples.back() == source.packets.back();
            })) << "the last packet never arrived";
        }
        stopAudioStream();
        // The stream is already stopped, so TearDown must only destroy it.
        started = false;
        std::lock_guard<std::mutex> g(renderer.lock);
        return renderer.samples;
    }

    // The first 500 ms of data packets are dropped by the client.
    std::vector<std::string> resyncPackets(const audiotest::OpusStream& s)
    {
        // 100 packets at 5 ms, 50 at 10 ms. Their content does not matter since they are never
        // delivered, so the source's first packet is repeated; the source must not be empty.
        return std::vector<std::string>(static_cast<size_t>(500 / RtspState.learned.audioPacketDuration), s.packets[0]);
    }

    int capabilities = 0;
    testhost::AudioHost host;
    std::unique_ptr<nettest::LogCapture> logs;
    bool initialized = false;
    bool started = false;
};

// The samples must be a tail of the source that reaches at least from the
// second whole block after the resync to the end.
void expectTailOfSource(const std::vector<std::string>& got, const std::vector<std::string>& source,
                        size_t mustStartBy)
{
    // Both size checks must come before the tail is built, since a longer got would put the start
    // iterator before the beginning of source. With 200 source packets and mustStartBy 8, 192 to
    // 200 samples pass; 196 samples are compared with the source from index 4 on.
    ASSERT_GE(got.size(), source.size() - mustStartBy);
    ASSERT_LE(got.size(), source.size());
    std::vector<std::string> tail(source.end() - static_cast<long>(got.size()), source.end());
    EXPECT_TRUE(got == tail);
}

TEST_F(AudioStreamTest, PingsThenRepairsAndDeliversOpusThroughTheDecoderThread)
{
    ASSERT_NO_FATAL_FAILURE(bringUp());
    // 48 samples per millisecond times 5 ms.
    EXPECT_EQ(renderer.config.samplesPerFrame, 240);
    EXPECT_EQ(renderer.config.channelCount, 2);
    EXPECT_EQ(renderer.initConfiguration, AUDIO_CONFIG_STEREO);
    EXPECT_EQ(host.receivePing(10000), "PING");

    audiotest::OpusStream source = audiotest::encodeTone(2, 5, 200);
    ASSERT_EQ(source.packets.size(), 200u);
    std::vector<std::string> all = resyncPackets(source);
    all.insert(all.end(), source.packets.begin(), source.packets.end());

    testhost::AudioPacketizerConfig config;
    // Close enough to the top that the 16-bit sequence wraps during the run: packet 256 of the 300
    // gets number 0, well after the resync, so ordering and repair are checked across the wrap.
    config.firstSequence = 0xFF00;
    auto datagrams = testhost::packetizeAudio(all, config);
    std::vector<testhost::AudioDatagram> sent;
    for (const auto& d : datagrams) {
        // One data packet per block after the resync travels only as parity.
        if (!(d.payloadIndex >= 108 && d.slot == 1)) {
            sent.push_back(d);
        }
    }
    sendAll(sent, 100);

    // The client may begin up to two blocks of four late, so 192 of the 200 packets are enough
    // here. The exact content is checked once the stream has stopped.
    ASSERT_TRUE(renderer.waitFor(200 - 8)) << renderer.samples.size() << "\n" << logs->all();
    std::vector<std::string> got = samplesThroughTheEnd(source);
    expectTailOfSource(got, source.packets, 8);
    // Packets 108 to 299 make 48 blocks with one data packet missing in each, so more than 40
    // repairs leaves a little room.
    EXPECT_GT(CsGetRTPAudioStats()->recoveredPackets, 40u);
    EXPECT_TRUE(logs->contains("Initial audio resync period: 500 milliseconds\n"));
}

TEST_F(AudioStreamTest, PingCarriesTheHostPayloadAndACounterFromOne)
{
    memcpy(RtspState.learned.audioPingPayload, "0123456789ABCDEF", 16);
    ASSERT_NO_FATAL_FAILURE(bringUp());
    // The first ping was taken by bringUp; the next carries counter 2.
    std::string ping = host.receivePing(10000);
    ASSERT_EQ(ping.size(), 20u);
    EXPECT_EQ(ping.substr(0, 16), "0123456789ABCDEF");
    // The length is given because the string starts with zero bytes. The counter is four bytes,
    // big-endian, after the 16 payload bytes.
    EXPECT_EQ(ping.substr(16), std::string("\0\0\0\x02", 4));
}

// Decryption with the key id + sequence IV, checked against the openssl tool;
// datagrams from any address but the host's never reach the renderer.
class DirectAudioStreamTest : public AudioStreamTest {
protected:
    void SetUp() override
    {
        // Set before the base SetUp, which passes it on to the client with the callbacks.
        capabilities = CAPABILITY_DIRECT_SUBMIT;
        AudioStreamTest::SetUp();
    }
};

TEST_F(DirectAudioStreamTest, DecryptsCbcPacketsAndIgnoresStrangers)
{
    // Both settings replace those of SetUp and have to come before bringUp, which starts the
    // client with them.
    RtspState.learned.audioPacketDuration = 10;
    RtspState.learned.audioEncryptionEnabled = true;
    ASSERT_NO_FATAL_FAILURE(bringUp());
    EXPECT_EQ(renderer.config.samplesPerFrame, 480);

    audiotest::OpusStream source = audiotest::encodeTone(2, 10, 40);
    std::vector<std::string> all = resyncPackets(source);
    all.insert(all.end(), source.packets.begin(), source.packets.end());

    testhost::AudioPacketizerConfig config;
    config.firstSequence = 0xFFF0; // key id + sequence carries into byte 2 of the IV
    config.durationMs = 10;
    size_t sealed = 0;
    config.seal = [&](uint16_t sequence, const std::string& payload) {
        // Counts the calls, so the first 50 are the 500 ms of 10 ms packets that the client skips.
        // A filler of the length CBC padding would give saves running openssl for them: 100 bytes
        // become 112, and 32 become 48.
        if (sealed++ < 50) {
            return std::string(payload.size() + 16 - payload.size() % 16, 'r'); // resync: not checked
        }
        unsigned char iv[16] = {};
        // The sequence has wrapped by the first packet really sealed: index 50 has sequence 0xFFF0
        // + 50 = 0x0022 in 16 bits, and 0x1234FFF0 + 0x22 = 0x12350012. Those four bytes go first
        // in network order, and the other twelve stay zero.
        uint32_t ivSequence = htonl(0x1234FFF0u + sequence);
        memcpy(iv, &ivSequence, 4);
        return opensslCbc(reinterpret_cast<const unsigned char*>(Conn.streamConfig.riKey), iv, payload);
    };
    auto datagrams = testhost::packetizeAudio(all, config);

    std::string stranger = datagrams[60].bytes;
    for (const auto& d : datagrams) {
        if (d.payloadIndex == 70) {
            // A forged copy of a later packet from another address.
            ASSERT_TRUE(host.sendFrom("127.0.0.2", datagrams[80].bytes));
        }
        // Index 58 is the third packet of the block 56 to 59. From there on one data packet per
        // block is left out, so the client must rebuild it from parity and still decrypt it
        // correctly.
        if (!(d.payloadIndex >= 58 && d.slot == 2)) {
            ASSERT_TRUE(host.send(d.bytes));
        }
    }

    ASSERT_TRUE(renderer.waitFor(40 - 8));
    std::vector<std::string> got = samplesThroughTheEnd(source);
    expectTailOfSource(got, source.packets, 8);
    // A correct tail alone would not show a packet that failed and was passed over before delivery
    // began, so the log is searched as well.
    for (const auto& line : logs->snapshot()) {
        EXPECT_EQ(line.find("Failed to decrypt"), std::string::npos) << line;
        EXPECT_EQ(line.find("Network dropped"), std::string::npos) << line;
    }
}

TEST_F(AudioStreamTest, PendingDurationCountsQueuedPacketsTimesDuration)
{
    ASSERT_NO_FATAL_FAILURE(bringUp());
    audiotest::OpusStream source = audiotest::encodeTone(2, 5, 12);
    std::vector<std::string> all = resyncPackets(source);
    all.insert(all.end(), source.packets.begin(), source.packets.end());
    auto datagrams = testhost::packetizeAudio(all, {});

    {
        std::lock_guard<std::mutex> g(renderer.lock);
        // Set before anything is sent, so that the very first delivery blocks. TearDown releases
        // it.
        renderer.holdDecoder = true;
    }
    for (const auto& d : datagrams) {
        // Leaves the parity out; no data packet is missing, so nothing needs repair.
        if (d.slot < 4) {
            ASSERT_TRUE(host.send(d.bytes));
        }
    }
    // The decoder holds the first delivered packet (seq 104); 7 wait behind it.
    ASSERT_TRUE(renderer.waitFor(1));
    // The packets arrive on another thread, so the count is polled until it gets there; the exact
    // check below then catches one too many. Indices 104 to 111 are eight packets: one held in the
    // renderer and seven queued, 7 * 5 = 35 ms.
    threadwatch::waitUntil([] { return CsGetPendingAudioFrames() >= 7; });
    EXPECT_EQ(CsGetPendingAudioFrames(), 7);
    EXPECT_EQ(CsGetPendingAudioDuration(), 35);
}

TEST_F(AudioStreamTest, StopWithoutTrafficSaysSo)
{
    ASSERT_NO_FATAL_FAILURE(bringUp());
    stopAudioStream();
    started = false;
    // Looked for after the stop because bringUp sends no audio, and the message is expected once
    // the stream ends without having received a packet.
    EXPECT_TRUE(logs->contains("No audio traffic was ever received from the host!\n"));
}

} // namespace
