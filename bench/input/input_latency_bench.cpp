// Input latency through a whole stream: from the moment a real input event
// is made (an XTest key, button or motion on the benchmark's own X server, or
// a button or axis of an SDL virtual pad) to the moment the loopback test host
// has decoded its packet (the host stamps each INPUT line with
// CLOCK_MONOTONIC, the clock this side reads too). The stream is a real
// Session in an SDL window under Xvfb, so the session's own event loop
// dispatches the events to the input handler.
//
// Each event is made only after the previous one reached the host, after a
// random pause of 0-2 ms so the events fall at every phase of SDL's polling.
// The first events of each kind warm the path up and are not counted. The
// figures also split the time at the moment SDL queued the event (an event
// watch on the main thread): before it is the X server or SDL's pad polling,
// after it the handler, the library and the loopback transport.
//
// Also the main thread's CPU over an idle stream, with and without a pad
// (SDL polls every millisecond while a pad is attached).
//
//   input_latency_bench [--events=N] [--idle-seconds=S] [benchmark flags]
#include "SessionStreamSupport.h"
#include "XTestInput.h"
#include "../../tests/support/VirtualPadDesc.h"

#include "settings/mappingfetcher.h"
#include "streaming/input/input.h"

#include <Quorvalen.h>

#include <benchmark/benchmark.h>

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <SDL.h>

#include <linux/input-event-codes.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

using namespace streamtest;

namespace {

constexpr const char* kTitle = "qv-input-bench";
constexpr int kWarmUpEvents = 100;

int g_Events = 10000;
double g_IdleSeconds = 5;
pthread_t g_MainThread;

uint64_t monotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t mainThreadCpuNs()
{
    clockid_t clock;
    struct timespec ts;
    if (pthread_getcpuclockid(g_MainThread, &clock) != 0 || clock_gettime(clock, &ts) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

double percentileOf(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t at = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// The time SDL queued the last event of the kinds watched (0: none yet).
struct QueueWatch {
    std::atomic<uint64_t> queuedNs{0};
    std::atomic<Uint32> first{0};
    std::atomic<Uint32> second{0};

    static int watch(void* data, SDL_Event* event)
    {
        auto* self = static_cast<QueueWatch*>(data);
        if (event->type == self->first || event->type == self->second) {
            self->queuedNs = monotonicNs();
        }
        return 1;
    }
};
QueueWatch g_Queue;

// An SDL virtual game controller in this process.
class VirtualPad {
public:
    VirtualPad()
    {
        SDL_VirtualJoystickDesc desc = virtualControllerDesc("Bench Pad", 0x045e, 0x028e);
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        if (index >= 0) {
            instance_ = SDL_JoystickGetDeviceInstanceID(index);
            joystick_ = SDL_JoystickOpen(index);
        }
    }

    ~VirtualPad()
    {
        if (joystick_ == nullptr) {
            return;
        }
        SDL_JoystickClose(joystick_);
        for (int i = 0; i < SDL_NumJoysticks(); i++) {
            if (SDL_JoystickGetDeviceInstanceID(i) == instance_) {
                SDL_JoystickDetachVirtual(i);
                break;
            }
        }
    }

    bool attached() const { return joystick_ != nullptr; }
    void button(SDL_GameControllerButton b, bool down)
    {
        SDL_JoystickSetVirtualButton(joystick_, b, down ? SDL_PRESSED : SDL_RELEASED);
    }
    void axis(SDL_GameControllerAxis a, Sint16 value) { SDL_JoystickSetVirtualAxis(joystick_, a, value); }

private:
    SDL_Joystick* joystick_ = nullptr;
    SDL_JoystickID instance_ = -1;
};

// The host's INPUT lines as they come, with their arrival stamps.
class HostInputs {
public:
    explicit HostInputs(TestHost& host) : host_(host) {}

    // The next INPUT line's text (without "INPUT " and the stamp) and its
    // stamp; false when none came in time.
    bool next(std::string* text, uint64_t* atNs, int timeoutMs)
    {
        const uint64_t deadline = monotonicNs() + static_cast<uint64_t>(timeoutMs) * 1000000ull;
        while (pending_.empty()) {
            if (monotonicNs() >= deadline || !host_.process->poll(20)) {
                return false;
            }
            // Everything else the host says is dropped, so the buffer stays short.
            for (const std::string& line : host_.process->takeAll("")) {
                if (line.rfind("INPUT ", 0) == 0) {
                    pending_.push_back(line.substr(6));
                }
            }
        }
        const std::string line = pending_.front();
        pending_.pop_front();
        const size_t at = line.rfind(" at=");
        *text = line.substr(0, at);
        *atNs = at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + 4, nullptr, 10);
        return true;
    }

    // Waits for a line starting with prefix; others are skipped.
    bool waitFor(const std::string& prefix, uint64_t* atNs = nullptr, int timeoutMs = 30000)
    {
        const uint64_t deadline = monotonicNs() + static_cast<uint64_t>(timeoutMs) * 1000000ull;
        std::string text;
        uint64_t at = 0;
        while (monotonicNs() < deadline) {
            if (next(&text, &at, 200) && text.rfind(prefix, 0) == 0) {
                if (atNs != nullptr) {
                    *atNs = at;
                }
                return true;
            }
        }
        return false;
    }

    void drain()
    {
        std::string text;
        uint64_t at = 0;
        while (next(&text, &at, 50)) {
        }
    }

private:
    TestHost& host_;
    std::deque<std::string> pending_;
};

struct StreamContext {
    HostInputs& inputs;
    XWindowProbe& probe;
    XWindow window;
    XTestInput& x;
    VirtualPad* pad;
    int wx, wy;
};

void setPreferences(bool absoluteMouse)
{
    StreamingPreferences* prefs = StreamingPreferences::get();
    prefs->width = 640;
    prefs->height = 360;
    prefs->fps = 30;
    prefs->bitrateKbps = 1000;
    prefs->packetSize = 0;
    prefs->windowMode = StreamingPreferences::WM_WINDOWED;
    prefs->videoCodecConfig = StreamingPreferences::VCC_FORCE_H264;
    prefs->videoDecoderSelection = StreamingPreferences::VDS_AUTO;
    prefs->rendererSelection = StreamingPreferences::RS_AUTO;
    prefs->enableHdr = false;
    prefs->enableYUV444 = false;
    prefs->quitAppAfter = false;
    prefs->muteOnFocusLoss = false;
    prefs->keepAwake = false;
    prefs->richPresence = false;
    prefs->showPerformanceOverlay = false;
    prefs->enableVsync = false;
    prefs->framePacing = false;
    prefs->absoluteMouseMode = absoluteMouse;
    prefs->swapMouseButtons = false;
    prefs->reverseScrollDirection = false;
    prefs->captureSysKeysMode = StreamingPreferences::CSK_OFF;
    prefs->multiController = true;
    prefs->gamepadMouse = false;
    prefs->backgroundGamepad = true;
}

// Runs one stream against a fresh test host; body gets it once frames flow,
// the window has the focus and (when asked) a pad has arrived at the host.
void withStream(benchmark::State& state, bool pad, const std::function<void(StreamContext&)>& body)
{
    QTemporaryDir cache(QDir::tempPath() + "/qv-input-bench-XXXXXX");
    TestHost host({"--input-times"}, cache.filePath("clips").toStdString());
    if (!host.connect()) {
        state.SkipWithError("the test host could not be reached");
        return;
    }
    setPreferences(true);
    Session session(host.computer.get(), host.app, StreamingPreferences::get());
    Record record;
    watch(session, record);
    if (!session.initialize(nullptr)) {
        state.SkipWithError("initialize failed");
        return;
    }
    std::string failure;
    const bool ran = runStream(
        session, record,
        [&] {
            const bool connected = hostSays(host, "CONTROL connected");
            for (int i = 0; connected && i < 3; i++) {
                hostSays(host, "FRAME");
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!record.started && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            XWindowProbe probe;
            XTestInput x;
            const XWindow window = connected ? probe.find(kTitle) : 0;
            HostInputs inputs(host);
            int wx = 0, wy = 0, ww = 0, wh = 0;
            if (window == 0 || !x.open() || !probe.geometry(window, &wx, &wy, &ww, &wh)) {
                failure = "no stream window";
            }
            else {
                probe.focus(window);
                // SDL drops its watches when its event loop stops with a
                // stream, so each stream adds its own.
                SDL_AddEventWatch(QueueWatch::watch, &g_Queue);
                std::unique_ptr<VirtualPad> virtualPad;
                if (pad) {
                    virtualPad = std::make_unique<VirtualPad>();
                    if (!virtualPad->attached() || !inputs.waitFor("arrival")) {
                        failure = "the pad never reached the host";
                    }
                }
                if (failure.empty()) {
                    inputs.drain();
                    StreamContext context{inputs, probe, window, x, virtualPad.get(), wx, wy};
                    body(context);
                }
                SDL_DelEventWatch(QueueWatch::watch, &g_Queue);
            }
            SDL_Event quit = {};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
        },
        24 * 3600 * 1000);
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
    }
    else if (!ran || !record.started) {
        state.SkipWithError("the stream did not run");
    }
}

enum class Kind { Key, MouseButton, MouseMotion, PadButton, PadAxis };

void InputLatency(benchmark::State& state, Kind kind)
{
    const bool pad = kind == Kind::PadButton || kind == Kind::PadAxis;
    std::vector<double> total;
    std::vector<double> fromQueue;
    int lost = 0;
    switch (kind) {
    case Kind::Key: g_Queue.first = SDL_KEYDOWN; g_Queue.second = SDL_KEYUP; break;
    case Kind::MouseButton: g_Queue.first = SDL_MOUSEBUTTONDOWN; g_Queue.second = SDL_MOUSEBUTTONUP; break;
    case Kind::MouseMotion: g_Queue.first = SDL_MOUSEMOTION; g_Queue.second = SDL_MOUSEMOTION; break;
    case Kind::PadButton:
        g_Queue.first = SDL_CONTROLLERBUTTONDOWN;
        g_Queue.second = SDL_CONTROLLERBUTTONUP;
        break;
    case Kind::PadAxis: g_Queue.first = SDL_CONTROLLERAXISMOTION; g_Queue.second = SDL_CONTROLLERAXISMOTION; break;
    }

    for (auto _ : state) {
        withStream(state, pad, [&](StreamContext& s) {
            // The pointer rests on the video, which fills the window (moved
            // there from elsewhere: the last stream's window was at the same place).
            s.x.moveTo(s.wx + 10, s.wy + 10);
            s.x.moveTo(s.wx + 320, s.wy + 180);
            if (!s.inputs.waitFor("position 320 180 ")) {
                state.SkipWithError("the pointer never reached the host");
                return;
            }
            s.inputs.drain();
            std::mt19937 random(12345);
            std::uniform_int_distribution<int> pauseUs(0, 2000);
            const int count = g_Events + kWarmUpEvents;
            for (int i = 0; i < count && lost < 100; i++) {
                const bool on = i % 2 == 0;
                std::string expected;
                g_Queue.queuedNs = 0;
                const uint64_t madeNs = monotonicNs();
                switch (kind) {
                case Kind::Key:
                    s.x.key(KEY_A + 8, on);
                    expected = on ? "key down code=0x8041 " : "key up code=0x8041 ";
                    break;
                case Kind::MouseButton:
                    s.x.button(1, on);
                    expected = on ? "button down 1" : "button up 1";
                    break;
                case Kind::MouseMotion:
                    s.x.moveTo(s.wx + (on ? 300 : 340), s.wy + 180);
                    expected = on ? "position 300 180 " : "position 340 180 ";
                    break;
                case Kind::PadButton:
                    s.pad->button(SDL_CONTROLLER_BUTTON_A, on);
                    expected = on ? "pad 0 buttons=0x1000 " : "pad 0 buttons=0x0 ";
                    break;
                case Kind::PadAxis:
                    s.pad->axis(SDL_CONTROLLER_AXIS_LEFTX, on ? 20000 : -20000);
                    expected = "pad 0 buttons=0x0 lt=0 rt=0 lx=" + std::string(on ? "20000 " : "-20000 ");
                    break;
                }
                uint64_t arrivedNs = 0;
                if (!s.inputs.waitFor(expected, &arrivedNs, 5000) || arrivedNs == 0) {
                    lost++;
                    continue;
                }
                const uint64_t queuedNs = g_Queue.queuedNs.load();
                if (i >= kWarmUpEvents) {
                    total.push_back(static_cast<double>(arrivedNs - madeNs) / 1e6);
                    if (queuedNs != 0) {
                        fromQueue.push_back(static_cast<double>(static_cast<int64_t>(arrivedNs - queuedNs)) / 1e6);
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
            }
        });
    }
    g_Queue.first = 0;
    g_Queue.second = 0;
    if (lost >= 100) {
        state.SkipWithError("too many events never reached the host");
    }
    state.counters["events"] = static_cast<double>(total.size());
    state.counters["lost"] = lost;
    state.counters["median_ms"] = percentileOf(total, 50);
    state.counters["p99_ms"] = percentileOf(total, 99);
    state.counters["max_ms"] = percentileOf(total, 100);
    state.counters["queued_to_host_median_ms"] = percentileOf(fromQueue, 50);
    state.counters["queued_to_host_p99_ms"] = percentileOf(fromQueue, 99);
}
BENCHMARK_CAPTURE(InputLatency, xtest_key, Kind::Key)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(InputLatency, xtest_mouse_button, Kind::MouseButton)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(InputLatency, xtest_mouse_motion, Kind::MouseMotion)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(InputLatency, pad_button, Kind::PadButton)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(InputLatency, pad_axis, Kind::PadAxis)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The main thread's share of one core while the stream runs with no input.
void IdleMainThreadCpu(benchmark::State& state, bool pad)
{
    double percent = -1;
    for (auto _ : state) {
        withStream(state, pad, [&](StreamContext&) {
            // Let the start of the stream settle, then measure.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const uint64_t cpu0 = mainThreadCpuNs();
            const uint64_t wall0 = monotonicNs();
            std::this_thread::sleep_for(std::chrono::duration<double>(g_IdleSeconds));
            const uint64_t cpu1 = mainThreadCpuNs();
            const uint64_t wall1 = monotonicNs();
            percent = 100.0 * static_cast<double>(cpu1 - cpu0) / static_cast<double>(wall1 - wall0);
        });
    }
    state.counters["main_thread_cpu_percent"] = percent;
}
BENCHMARK_CAPTURE(IdleMainThreadCpu, with_pad, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(IdleMainThreadCpu, without_pad, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Takes this program's own flags out of argv.
void takeOwnFlags(int* argc, char** argv)
{
    int kept = 1;
    for (int i = 1; i < *argc; i++) {
        if (strncmp(argv[i], "--events=", 9) == 0) {
            g_Events = std::max(1, atoi(argv[i] + 9));
        }
        else if (strncmp(argv[i], "--idle-seconds=", 15) == 0) {
            g_IdleSeconds = std::max(0.1, atof(argv[i] + 15));
        }
        else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
}

} // namespace

int main(int argc, char** argv)
{
    takeOwnFlags(&argc, argv);
    g_MainThread = pthread_self();
    QTemporaryDir home(QDir::tempPath() + "/qv-input-bench-home-XXXXXX");
    const QByteArray root = QFile::encodeName(home.path());
    setenv("HOME", root.constData(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").constData(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SDL_VULKAN_LIBRARY", "/nonexistent/libvulkan.so.1", 1);
    setenv("HAS_DESKTOP_ENVIRONMENT", "1", 1);
    setenv("REROVO1_WINDOW_TITLE", kTitle, 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-bench-bus", 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-bench-bus", 1);
    XvfbServer xvfb("1280x720x24");
    if (!xvfb.running()) {
        fprintf(stderr, "input_latency_bench: Xvfb did not start\n");
        return 1;
    }
    ignoreVanishedWindows();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("Quorvalen");
    IdentityManager::get();
    // The connectivity test after an end and the gamepad mapping download
    // both go to closed loopback ports.
    CsSetConnectivityTestServer("127.0.0.1", 1);
    QSettings().setValue(MappingFetcher::kServerSettingKey, "https://127.0.0.1:1");

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    SDL_Quit();
    return 0;
}
