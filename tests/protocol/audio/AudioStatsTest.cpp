// The live audio statistics read on another thread while a real stream on
// loopback counts into them: every read sees counters that only grow, and
// (under ThreadSanitizer) the counting and the reading never race.
#include "AudioHost.h"
#include "NetTestSupport.h"
#include "RtpAudioQueue.h"
#include "RtspState.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex sampleLock;
std::condition_variable sampleArrived;
size_t samples = 0;

void onSample(char*, int)
{
    std::lock_guard<std::mutex> g(sampleLock);
    samples++;
    sampleArrived.notify_all();
}

bool waitForSamples(size_t count)
{
    std::unique_lock<std::mutex> g(sampleLock);
    return sampleArrived.wait_for(g, std::chrono::seconds(30), [&] { return samples >= count; });
}

using Counters = std::array<uint32_t, 7>;

// The statistics as a reader outside the library takes them: one atomic
// load per field, as the public header asks.
Counters readLive(const RTP_AUDIO_STATS* stats)
{
    return {__atomic_load_n(&stats->dataPackets, __ATOMIC_RELAXED),
            __atomic_load_n(&stats->fecPackets, __ATOMIC_RELAXED),
            __atomic_load_n(&stats->recoveredPackets, __ATOMIC_RELAXED),
            __atomic_load_n(&stats->unrecoveredBlocks, __ATOMIC_RELAXED),
            __atomic_load_n(&stats->outOfSequencePackets, __ATOMIC_RELAXED),
            __atomic_load_n(&stats->invalidDataPackets, __ATOMIC_RELAXED),
            __atomic_load_n(&stats->invalidFecPackets, __ATOMIC_RELAXED)};
}

TEST(AudioStats, ReadWhileTheReceiveThreadCounts)
{
    {
        std::lock_guard<std::mutex> g(sampleLock);
        samples = 0;
    }
    resetConnectionState();
    CONNECTION_CALLBACKS cl;
    CsInitializeConnectionCallbacks(&cl);
    AUDIO_CALLBACKS ar;
    CsInitializeAudioCallbacks(&ar);
    ar.decodeAndPlaySample = onSample;
    ar.capabilities = CAPABILITY_DIRECT_SUBMIT;
    fixupMissingCallbacks(nullptr, &ar, &cl, &Conn.videoCallbacks, &Conn.audioCallbacks, &Conn.listenerCallbacks);
    nettest::LogCapture logs;

    const int version[4] = {7, 1, 431, 0};
    HostProfile = computeHostProfile(version);
    RtspState.learned.audioPacketDuration = 5;
    Conn.streamConfig.audioConfiguration = AUDIO_CONFIG_STEREO;

    testhost::AudioHost host;
    ASSERT_TRUE(host.start());
    struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(&Conn.remoteAddr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sin->sin_addr);
    Conn.addrLen = sizeof(struct sockaddr_in);
    Conn.audioPortNumber = host.port();

    ASSERT_EQ(initializeAudioStream(), 0);
    notifyAudioPortNegotiationComplete();
    ASSERT_FALSE(host.receivePing(10000).empty());
    ASSERT_EQ(startAudioStream(nullptr, 0), 0);

    const RTP_AUDIO_STATS* stats = CsGetRTPAudioStats();
    // Nothing orders the reader's loads after the receive thread's adds
    // (no lock or join between them), which is what ThreadSanitizer checks.
    std::atomic<bool> stopReading{false};
    std::atomic<bool> sawCounts{false};
    std::atomic<bool> wentBackwards{false};
    std::thread reader([&] {
        Counters last = readLive(stats);
        while (!stopReading) {
            Counters now = readLive(stats);
            for (size_t i = 0; i < now.size(); i++) {
                if (now[i] < last[i]) {
                    wentBackwards = true;
                }
            }
            if (now[0] != 0) {
                sawCounts = true;
            }
            last = now;
        }
    });

    // 100 packets of resync, then 400 counted ones; one data packet of every
    // block travels only as parity, so repairs are counted too.
    constexpr int kResync = 100;
    constexpr int kCounted = 400;
    std::vector<std::string> payloads;
    for (int i = 0; i < kResync + kCounted; i++) {
        payloads.push_back(std::string(40, static_cast<char>('a' + i % 26)));
    }
    size_t sentData = 0;
    for (const auto& d : testhost::packetizeAudio(payloads, testhost::AudioPacketizerConfig())) {
        if (d.payloadIndex >= kResync + 4 && d.slot == 2) {
            continue;
        }
        // Never far ahead of the renderer, so the socket's buffer never overflows.
        {
            std::unique_lock<std::mutex> g(sampleLock);
            sampleArrived.wait_for(g, std::chrono::seconds(5), [&] {
                return d.payloadIndex - kResync - static_cast<int>(samples) <= 12;
            });
        }
        ASSERT_TRUE(host.send(d.bytes));
        if (d.payloadIndex >= kResync && d.slot < 4) {
            sentData++;
        }
    }
    // The first block after the resync may be skipped while the queue synchronises.
    EXPECT_TRUE(waitForSamples(kCounted - 8)) << logs.all();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!sawCounts && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    stopReading = true;
    reader.join();
    stopAudioStream();
    destroyAudioStream();

    EXPECT_TRUE(sawCounts);
    EXPECT_FALSE(wentBackwards);
    EXPECT_GT(stats->dataPackets, 0u);
    EXPECT_LE(stats->dataPackets, sentData);
    EXPECT_GT(stats->fecPackets, 0u);
    EXPECT_GT(stats->recoveredPackets, 0u);
}

} // namespace
