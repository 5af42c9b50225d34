// The log sink with four threads logging at once into a real file:
// - deferred mode (a stream is running): what one log call costs the calling
//   thread, median and p99 in microseconds, through SDL's logging (as the
//   streaming threads log) and through the sink alone, back to back; and one
//   thread logging a line every 50 us, so the pool's thread is asleep when
//   each line arrives, as in a real stream;
// - direct mode: whole lines written and flushed per second.
//
// The sink stops writing after 10 MiB per run, so every case logs a fixed,
// modest number of lines (one iteration each, about 7.5 MiB in all); a case
// that crossed the limit reports an error instead of a figure.
#include "main/logging.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 4;
constexpr int kLinesPerThread = 6000;

enum class Path { SdlLog, Sink };

struct Sink {
    Sink()
        : file(dir.filePath("Quorvalen-bench.log"))
    {
        file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate);
        LogSink::setOutputDevice(&file);
        LogSink::limitPoolToOneThread();
        LogSink::startClock();
        LogSink::installHandlers();
    }
    ~Sink()
    {
        LogSink::restoreHandlers();
        LogSink::drainPool();
        LogSink::setOutputDevice(nullptr);
    }
    bool reachedLimit()
    {
        LogSink::drainPool();
        QFile f(file.fileName());
        f.open(QIODevice::ReadOnly);
        return f.readAll().endsWith("Log size limit reached!");
    }

    QTemporaryDir dir;
    QFile file;
};

void logOne(Path path, int thread, int i)
{
    if (path == Path::SdlLog) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Video decode thread %d: frame %d took %d us", thread, i, 1234);
    }
    else {
        QString line = QStringLiteral("00:00:01 - SDL Info (0): Video decode thread %1: frame %2 took 1234 us\n")
                           .arg(thread)
                           .arg(i);
        logToLoggerStream(line);
    }
}

void BM_DeferredCallerCost(benchmark::State& state)
{
    const Path path = static_cast<Path>(state.range(0));
    const int threadCount = static_cast<int>(state.range(1));
    const auto gap = std::chrono::microseconds(state.range(2));
    const int linesPerThread = kLinesPerThread * kThreads / threadCount / (gap.count() > 0 ? 4 : 1);
    Sink sink;
    std::vector<double> costsUs;
    for (auto _ : state) {
        g_AsyncLoggingEnabled.fetch_add(1);
        std::vector<std::vector<double>> perThread(threadCount);
        std::vector<std::thread> threads;
        const auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < threadCount; t++) {
            threads.emplace_back([t, path, gap, linesPerThread, &perThread] {
                auto& costs = perThread[t];
                costs.reserve(linesPerThread);
                for (int i = 0; i < linesPerThread; i++) {
                    const auto before = std::chrono::steady_clock::now();
                    logOne(path, t, i);
                    const auto after = std::chrono::steady_clock::now();
                    costs.push_back(std::chrono::duration<double, std::micro>(after - before).count());
                    // Busy-waits: a sleep would hand the core to the pool's thread.
                    while (std::chrono::steady_clock::now() < after + gap) {
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        g_AsyncLoggingEnabled.fetch_sub(1);
        LogSink::drainPool();
        for (const auto& costs : perThread) {
            costsUs.insert(costsUs.end(), costs.begin(), costs.end());
        }
    }
    if (sink.reachedLimit()) {
        state.SkipWithError("the run reached the log size limit");
        return;
    }
    std::sort(costsUs.begin(), costsUs.end());
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(costsUs.size()), benchmark::Counter::kIsRate);
    state.counters["caller_median_us"] = costsUs[costsUs.size() / 2];
    state.counters["caller_p99_us"] = costsUs[costsUs.size() * 99 / 100];
    state.counters["caller_max_us"] = costsUs.back();
}

void BM_DirectLines(benchmark::State& state)
{
    const Path path = static_cast<Path>(state.range(0));
    Sink sink;
    int64_t lines = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        const auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([t, path] {
                for (int i = 0; i < kLinesPerThread; i++) {
                    logOne(path, t, i);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        lines += static_cast<int64_t>(kThreads) * kLinesPerThread;
    }
    if (sink.reachedLimit()) {
        state.SkipWithError("the run reached the log size limit");
        return;
    }
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_DeferredCallerCost)
    ->ArgNames({"sdl0_sink1", "threads", "gap_us"})
    ->Args({static_cast<int>(Path::SdlLog), kThreads, 0})
    ->Args({static_cast<int>(Path::Sink), kThreads, 0})
    ->Args({static_cast<int>(Path::Sink), 1, 50})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectLines)
    ->ArgName("sdl0_sink1")
    ->Arg(static_cast<int>(Path::SdlLog))
    ->Arg(static_cast<int>(Path::Sink))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
