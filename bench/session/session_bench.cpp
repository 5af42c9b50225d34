// Time from the end of a stream's event loop (the quit event it reads) to
// readyForDeletion, over whole streams against the loopback test host in an
// SDL window on a private X server. Each iteration is one stream; only the
// teardown is timed.
#include "SessionStreamSupport.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Timed by hand: end is stamped just before interrupt(), ready when readyForDeletion fires, and
// their difference is the iteration's time. One host serves all iterations, while the session is
// built anew.
void BM_LoopEndToReadyForDeletion(benchmark::State& state)
{
    QTemporaryDir cache(QDir::tempPath() + "/qv-session-bench-XXXXXX");
    streamtest::TestHost host({}, cache.filePath("clips").toStdString());
    if (!host.connect()) {
        state.SkipWithError("the test host could not be reached");
        return;
    }
    StreamingPreferences* prefs = StreamingPreferences::get();
    prefs->width = 640;
    prefs->height = 360;
    prefs->fps = 30;
    prefs->bitrateKbps = 1500;
    prefs->windowMode = StreamingPreferences::WM_WINDOWED;
    prefs->videoCodecConfig = StreamingPreferences::VCC_FORCE_H264;
    prefs->quitAppAfter = false;

    std::vector<double> teardownMs;
    for (auto _ : state) {
        Session session(host.computer.get(), host.app, prefs);
        streamtest::Record record;
        streamtest::watch(session, record);
        Clock::time_point end;
        Clock::time_point ready;
        // A direct connection stamps the time inside the emit itself; a queued one would add the
        // wait for the event loop.
        QObject::connect(&session, &Session::readyForDeletion, &session, [&ready] { ready = Clock::now(); },
                         Qt::DirectConnection);
        if (!session.initialize(nullptr)) {
            state.SkipWithError("initialize failed");
            return;
        }
        const bool ran = streamtest::runStream(session, record, [&] {
            // Two FRAME reports must come before the interrupt, so a running stream is what gets
            // torn down.
            if (streamtest::hostSays(host, "FRAME") && streamtest::hostSays(host, "FRAME")) {
                end = Clock::now();
                session.interrupt();
            }
        });
        if (!ran || !record.started) {
            state.SkipWithError("the stream did not run");
            return;
        }
        // The library takes seconds, the median list milliseconds: 0.25 here is 250 there.
        state.SetIterationTime(std::chrono::duration<double>(ready - end).count());
        teardownMs.push_back(std::chrono::duration<double, std::milli>(ready - end).count());
        // The host outlives the session, so a leftover FRAME could end the next stream's wait too
        // early.
        host.process->takeAll("FRAME");
    }
    // Each stream's own figure next to the mean Google Benchmark reports.
    std::sort(teardownMs.begin(), teardownMs.end());
    if (!teardownMs.empty()) {
        // With 20 sorted values this is index 10, the upper of the two middle ones.
        state.counters["median_ms"] = teardownMs[teardownMs.size() / 2];
        state.counters["max_ms"] = teardownMs.back();
    }
}
// The fixed count keeps the library from choosing its own number of whole streams to run.
BENCHMARK(BM_LoopEndToReadyForDeletion)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home(QDir::tempPath() + "/qv-session-bench-home-XXXXXX");
    const QByteArray root = QFile::encodeName(home.path());
    // The environment must be set before Qt, SDL and the singletons start, since they may read it
    // once and keep it. The final 1 replaces inherited values.
    setenv("HOME", root.constData(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").constData(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("HAS_DESKTOP_ENVIRONMENT", "1", 1);
    // No socket exists at this path, so a bus connection fails instead of reaching the desktop's
    // services.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-bench-bus", 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-bench-bus", 1);
    streamtest::XvfbServer xvfb;
    if (!xvfb.running()) {
        fprintf(stderr, "session_bench: Xvfb did not start\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("Quorvalen");
    // Comes after the home directories and application name are set, because Qt derives
    // per-application paths from them.
    IdentityManager::get();
    // The connectivity test after an end runs against a closed loopback port.
    CsSetConnectivityTestServer("127.0.0.1", 1);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // SDL lets go of its display while xvfb, destroyed on return, is still alive.
    SDL_Quit();
    return 0;
}
