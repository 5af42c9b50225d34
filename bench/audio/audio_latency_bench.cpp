// The latency the client's audio path adds: from the moment the test host
// hands an Opus packet to its socket to the moment SDL's disk audio device
// has written the decoded frame to its file (inotify stamps on the capture,
// aligned with the host's audio packet log by decoding the logged packets;
// resolution about one device buffer). Median and 99th percentile over a
// stream of 5 ms and of 10 ms packets, and the allocations the session's
// decode callback makes per packet once the stream runs.
//
// Runs against qvtesthost on loopback, like the tests; takes
// QV_AUDIO_BENCH_SECONDS (default 10) of sound per packet duration.
#include "AudioStreamRig.h"
#include "AudioTestSupport.h"
#include "CaptureMatch.h"

#include <benchmark/benchmark.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
}

namespace {

// Allocations are counted while the session's decode callback runs.
thread_local bool t_inDecodeCallback = false;
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_packets{0};
std::atomic<uint64_t> g_allocationsAtWarm{0};
std::atomic<uint64_t> g_packetsAtWarm{0};
// The first packets open the device and grow SDL's queue to its working size.
constexpr uint64_t kWarmUpPackets = 200;

void countingDecode(char* data, int length)
{
    t_inDecodeCallback = true;
    Session::arDecodeAndPlaySample(data, length);
    t_inDecodeCallback = false;
    if (++g_packets == kWarmUpPackets) {
        g_allocationsAtWarm = g_allocations.load();
        g_packetsAtWarm = kWarmUpPackets;
    }
}

uint64_t monotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Stamps every growth of the capture file with the monotonic clock.
class CaptureStamps {
public:
    explicit CaptureStamps(const std::string& path) : path_(path)
    {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        FILE* touch = fopen(path.c_str(), "w");
        if (touch != nullptr) {
            fclose(touch);
        }
        if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_MODIFY) >= 0) {
            thread_ = std::thread([this] { run(); });
        }
    }

    ~CaptureStamps()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    // (time, size) pairs since the file was last truncated.
    std::vector<std::pair<uint64_t, uint64_t>> stamps()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stamps_;
    }

private:
    void run()
    {
        char events[4096];
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            const uint64_t now = monotonicNs();
            while (read(fd_, events, sizeof(events)) > 0) {
            }
            struct stat st;
            if (stat(path_.c_str(), &st) != 0) {
                continue;
            }
            const uint64_t size = static_cast<uint64_t>(st.st_size);
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stamps_.empty() && size < stamps_.back().second) {
                stamps_.clear(); // the device was opened anew
            }
            if (stamps_.empty() || size > stamps_.back().second) {
                stamps_.emplace_back(now, size);
            }
        }
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<uint64_t, uint64_t>> stamps_;
};

double percentileOf(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t at = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void AudioLatency(benchmark::State& state)
{
    using namespace audiotest;
    const int packetMs = static_cast<int>(state.range(0));
    const char* secondsText = getenv("QV_AUDIO_BENCH_SECONDS");
    const double seconds = secondsText != nullptr ? atof(secondsText) : 10.0;
    std::vector<double> latencies;
    size_t played = 0;
    size_t decodedNotPlayed = 0;

    for (auto _ : state) {
        if (identity().certPem.empty()) {
            state.SkipWithError("openssl could not make a client certificate");
            return;
        }
        const std::string dir = scratchDirectory("bench-" + std::to_string(packetMs) + "ms");
        const std::string capture = dir + "/capture.raw";
        const std::string hostLog = dir + "/audio.log";
        useDiskAudio(capture, packetMs);
        CaptureStamps stamps(capture);

        NvApp app;
        Session session(nullptr, app);
        if (!session.initializeAudioSubsystem() || !session.testAudio(AUDIO_CONFIG_STEREO)) {
            state.SkipWithError("no audio device");
            return;
        }
        session.makeActive();
        HostProcess host(hostLog);
        AudioConnection connection;
        std::string error;
        g_allocations = 0;
        g_packets = 0;
        g_allocationsAtWarm = 0;
        g_packetsAtWarm = 0;
        if (!host.ready() ||
            !connection.start(host, AUDIO_CONFIG_STEREO, packetMs == 10 ? 2000 : 6000, &error, countingDecode)) {
            state.SkipWithError(("no stream: " + error).c_str());
            return;
        }
        CaptureFollower follower(capture, 2);
        host.waitUntil([&] { return follower.nonZeroSampleFrames() >= static_cast<size_t>(seconds * 48000); },
                       static_cast<int>(seconds * 1000) + 60000);
        connection.stop();
        session.releaseActive();
        session.quitAudioSubsystem();
        host.quit();

        const uint64_t packets = g_packets.load() - g_packetsAtWarm.load();
        const uint64_t allocations = g_allocations.load() - g_allocationsAtWarm.load();
        state.counters["allocs_per_packet"] =
            packets > 0 ? static_cast<double>(allocations) / static_cast<double>(packets) : -1;
        state.counters["allocs_after_warmup"] = static_cast<double>(allocations);
        // Shows the counting works: opening the queue's first blocks allocates.
        state.counters["allocs_in_warmup"] = static_cast<double>(g_allocationsAtWarm.load());

        testhost::AudioStreamRecord layout;
        std::vector<testhost::AudioPacketRecord> logged;
        if (!testhost::readAudioPacketLog(hostLog, &layout, &logged, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        const CaptureMatch match = matchCapture(readCapture(capture), layout, logged);
        if (!match.ok) {
            state.SkipWithError(match.error.c_str());
            return;
        }
        const auto written = stamps.stamps();
        const uint64_t frameBytes = static_cast<uint64_t>(48 * packetMs) * 2 * sizeof(float);
        for (const MatchedFrame& frame : match.frames) {
            const uint64_t end = static_cast<uint64_t>(frame.sampleFrame) * 2 * sizeof(float) + frameBytes;
            auto at = std::find_if(written.begin(), written.end(), [&](const auto& s) { return s.second >= end; });
            if (at != written.end() && !logged[frame.packet].lost) {
                latencies.push_back(static_cast<double>(at->first - logged[frame.packet].sentNs) / 1e6);
            }
        }
        played += match.frames.size();
        decodedNotPlayed += match.decodedNotPlayed;
    }

    state.counters["median_ms"] = percentileOf(latencies, 50);
    state.counters["p99_ms"] = percentileOf(latencies, 99);
    state.counters["max_ms"] = percentileOf(latencies, 100);
    state.counters["frames"] = static_cast<double>(played);
    state.counters["dropped_for_latency"] = static_cast<double>(decodedNotPlayed);
}

BENCHMARK(AudioLatency)->Arg(5)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

extern "C" {
void* malloc(size_t size)
{
    if (t_inDecodeCallback) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    if (t_inDecodeCallback) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size)
{
    if (t_inDecodeCallback) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return __libc_realloc(pointer, size);
}

void free(void* pointer)
{
    __libc_free(pointer);
}
}

int main(int argc, char** argv)
{
    // The identity, clips and files go to the build directory, as the tests'.
    setenv("QV_BINARY_DIR", QV_BENCH_BINARY_DIR, 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
