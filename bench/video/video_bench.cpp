// Packets per second through the video RTP queue, FEC recovery and the
// depacketizer on one core: 1392-byte packets, 20 % parity, 0 % and 5 %
// random loss, and the latency added between the last packet of a frame going
// in and its decode unit coming out (median and p99, in microseconds), and
// the allocations the path makes per packet once warm (the first
// kWarmUpFrames frames of each pass fill the spare lists).
//
// Each datagram is copied into a receive buffer taken as the receive thread
// takes it; the socket itself is not part of the measurement.
#include "RtpVideoQueue.h"
#include "VideoPacketizer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {

// Allocations are counted while the receive path runs, on any thread.
thread_local bool t_counting = false;
std::atomic<uint64_t> g_allocations{0};

void countAllocation()
{
    if (t_counting) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

constexpr int kPacketSize = 1392;
constexpr int kWarmUpFrames = 20;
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
        for (const auto& d :
             packetizer.packetizeFrame(frame.data(), frame.size(), f == 0 ? 2 : 1, (uint32_t)f * 1500)) {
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
    resetConnectionState();
    Conn.streamConfig.packetSize = kPacketSize;
    CONNECTION_CALLBACKS listener{};
    listener.logMessage = quietLog;
    VIDEO_CALLBACKS video{};
    video.capabilities = CAPABILITY_PULL_RENDERER;
    fixupMissingCallbacks(&video, nullptr, &listener, &Conn.videoCallbacks, &Conn.audioCallbacks,
                          &Conn.listenerCallbacks);
    const int version[4] = {7, 1, 431, -1};
    HostProfile = computeHostProfile(version);
    Conn.negotiatedVideoFormat = VIDEO_H264;
    Conn.referenceFrameInvalidationSupported = false;
}

void BM_VideoReceivePath(benchmark::State& state)
{
    const int lossPercent = (int)state.range(0);
    const Stream stream = makeStream(lossPercent);
    setUpConnection();
    std::vector<double> latenciesUs;
    latenciesUs.reserve((size_t)kFrames * 64);
    int64_t packets = 0;
    int64_t frames = 0;
    int64_t warmPackets = 0;
    uint64_t warmAllocations = 0;
    uint64_t warmUpAllocations = 0;

    for (auto _ : state) {
        state.PauseTiming();
        VIDEO_FEC_QUEUE queue;
        initializeVideoDepacketizer(kPacketSize);
        RtpvInitializeQueue(&queue);
        state.ResumeTiming();

        g_allocations = 0;
        int64_t passFrames = 0;
        int64_t passWarmPackets = 0;
        uint64_t allocationsWhenWarm = 0;
        for (const auto& d : stream.datagrams) {
            const bool warm = passFrames >= kWarmUpFrames;
            if (warm && passWarmPackets++ == 0) {
                allocationsWhenWarm = g_allocations.load();
            }
            auto start = std::chrono::steady_clock::now();
            t_counting = true;
            char* buffer = RtpvAllocatePacketBuffer(kPacketSize);
            memcpy(buffer, d.data(), d.size());
            if (RtpvAddPacket(&queue, buffer, (int)d.size(), RtpvEntryOfBuffer(buffer, kPacketSize)) != 0) {
                RtpvFreePacketBuffer(buffer);
            }
            FRAME_HANDLE handle;
            PDECODE_UNIT unit;
            while (CsPollNextVideoFrame(&handle, &unit)) {
                auto end = std::chrono::steady_clock::now();
                t_counting = false;
                latenciesUs.push_back(std::chrono::duration<double, std::micro>(end - start).count());
                t_counting = true;
                benchmark::DoNotOptimize(unit->totalLength);
                CsCompleteVideoFrame(handle, SUBMIT_OK);
                frames++;
                passFrames++;
            }
            t_counting = false;
        }
        packets += (int64_t)stream.datagrams.size();
        warmPackets += passWarmPackets;
        warmAllocations += g_allocations.load() - allocationsWhenWarm;
        warmUpAllocations += allocationsWhenWarm;

        state.PauseTiming();
        RtpvCleanupQueue(&queue);
        destroyVideoDepacketizer();
        state.ResumeTiming();
    }

    state.SetItemsProcessed(packets);
    state.counters["packets/s"] = benchmark::Counter((double)packets, benchmark::Counter::kIsRate);
    state.counters["frames"] = (double)frames;
    state.counters["allocs_per_packet"] = warmPackets > 0 ? (double)warmAllocations / (double)warmPackets : -1;
    state.counters["allocs_in_warmup"] =
        benchmark::Counter((double)warmUpAllocations, benchmark::Counter::kAvgIterations);
    if (!latenciesUs.empty()) {
        std::sort(latenciesUs.begin(), latenciesUs.end());
        state.counters["latency_median_us"] = latenciesUs[latenciesUs.size() / 2];
        state.counters["latency_p99_us"] = latenciesUs[latenciesUs.size() * 99 / 100];
    }
}

BENCHMARK(BM_VideoReceivePath)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

extern "C" {
void* malloc(size_t size)
{
    countAllocation();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    countAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size)
{
    countAllocation();
    return __libc_realloc(pointer, size);
}

int posix_memalign(void** pointer, size_t alignment, size_t size)
{
    countAllocation();
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    *pointer = p;
    return 0;
}

void free(void* pointer)
{
    __libc_free(pointer);
}
}

BENCHMARK_MAIN();
