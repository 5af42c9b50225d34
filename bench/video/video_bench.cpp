// Packets per second through the video RTP queue, FEC recovery and the
// depacketizer on one core: 1392-byte packets, 20 % parity, 0 % and 5 %
// random loss, and the latency added between the last packet of a frame going
// in and its decode unit coming out (median and p99, in microseconds).
//
// Each datagram is copied into a fresh receive buffer first, as the receive
// thread receives it; the socket itself is not part of the measurement.
#include "RtpVideoQueue.h"
#include "VideoPacketizer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kPacketSize = 1392;
constexpr int kFrames = 400;
constexpr int kDataPacketsPerFrame = 50;

void quietLog(const char*, ...) {}

struct Stream {
    std::vector<std::vector<uint8_t>> datagrams;
};

// An H.264 stream in host byte order: a key frame, then predicted frames,
// each kDataPacketsPerFrame packets in one FEC block; lossPercent of the
// datagrams dropped at random (fixed seed).
Stream makeStream(int lossPercent)
{
    testhost::VideoPacketizerConfig cfg;
    cfg.packetSize = kPacketSize;
    cfg.fecPercentage = 20;
    cfg.maxDataShardsPerBlock = 200;
    testhost::VideoPacketizer packetizer(cfg);
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> percent(0, 99);
    Stream s;
    const size_t frameBytes = (size_t)kDataPacketsPerFrame * (kPacketSize - 16) - 8;
    for (int f = 0; f < kFrames; f++) {
        std::vector<uint8_t> frame(frameBytes, 0xAB);
        const uint8_t key[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65};
        const uint8_t predicted[] = {0, 0, 1, 0x41};
        if (f == 0) {
            memcpy(frame.data(), key, sizeof(key));
        }
        else {
            memcpy(frame.data(), predicted, sizeof(predicted));
        }
        for (const auto& d : packetizer.packetizeFrame(frame.data(), frame.size(), f == 0 ? 2 : 1, (uint32_t)f * 1500)) {
            if (f > 0 && percent(rng) < lossPercent) {
                continue;
            }
            s.datagrams.push_back(testhost::toHostOrder(d.bytes));
        }
    }
    return s;
}

void setUpConnection()
{
    memset(&StreamConfig, 0, sizeof(StreamConfig));
    StreamConfig.packetSize = kPacketSize;
    CONNECTION_CALLBACKS listener{};
    listener.logMessage = quietLog;
    VIDEO_CALLBACKS video{};
    video.capabilities = CAPABILITY_PULL_RENDERER;
    fixupMissingCallbacks(&video, nullptr, &listener, &VideoCallbacks, &AudioCallbacks, &ListenerCallbacks);
    const int version[4] = {7, 1, 431, -1};
    HostProfile = computeHostProfile(version);
    NegotiatedVideoFormat = VIDEO_H264;
    ReferenceFrameInvalidationSupported = false;
}

void BM_VideoReceivePath(benchmark::State& state)
{
    const int lossPercent = (int)state.range(0);
    const Stream stream = makeStream(lossPercent);
    setUpConnection();
    const int bufferSize = RtpvPacketBufferSize(kPacketSize);
    std::vector<double> latenciesUs;
    latenciesUs.reserve((size_t)kFrames * 64);
    int64_t packets = 0;
    int64_t frames = 0;

    for (auto _ : state) {
        state.PauseTiming();
        VIDEO_FEC_QUEUE queue;
        initializeVideoDepacketizer(kPacketSize);
        RtpvInitializeQueue(&queue);
        state.ResumeTiming();

        for (const auto& d : stream.datagrams) {
            auto start = std::chrono::steady_clock::now();
            char* buffer = static_cast<char*>(malloc((size_t)bufferSize));
            memcpy(buffer, d.data(), d.size());
            if (RtpvAddPacket(&queue, buffer, (int)d.size(), RtpvEntryOfBuffer(buffer, kPacketSize)) != 0) {
                free(buffer);
            }
            FRAME_HANDLE handle;
            PDECODE_UNIT unit;
            while (CsPollNextVideoFrame(&handle, &unit)) {
                auto end = std::chrono::steady_clock::now();
                latenciesUs.push_back(std::chrono::duration<double, std::micro>(end - start).count());
                benchmark::DoNotOptimize(unit->totalLength);
                CsCompleteVideoFrame(handle, SUBMIT_OK);
                frames++;
            }
        }
        packets += (int64_t)stream.datagrams.size();

        state.PauseTiming();
        RtpvCleanupQueue(&queue);
        destroyVideoDepacketizer();
        state.ResumeTiming();
    }

    state.SetItemsProcessed(packets);
    state.counters["packets/s"] = benchmark::Counter((double)packets, benchmark::Counter::kIsRate);
    state.counters["frames"] = (double)frames;
    if (!latenciesUs.empty()) {
        std::sort(latenciesUs.begin(), latenciesUs.end());
        state.counters["latency_median_us"] = latenciesUs[latenciesUs.size() / 2];
        state.counters["latency_p99_us"] = latenciesUs[latenciesUs.size() * 99 / 100];
    }
}

BENCHMARK(BM_VideoReceivePath)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
