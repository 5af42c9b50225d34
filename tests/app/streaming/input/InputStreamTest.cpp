// The input handler inside real streams against the loopback test host, in
// an SDL window on the test's own X server: keys and mouse come from XTest
// or are put into SDL's queue, touch comes through the touch-device seam
// (this machine has no touch hardware), and every check reads what the host
// decoded from the packets it received.

#include "../SdlLogCapture.h"
#include "../SessionStreamSupport.h"
#include "VirtualPad.h"
#include "XTestInput.h"

#include "settings/mappingfetcher.h"
#include "streaming/input/input.h"

#include <Quorvalen.h>

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <linux/input-event-codes.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

using namespace streamtest;

// Reaches the running session's state from the test.
struct SessionProbe {
    static bool shouldExit(Session& s) { return s.shouldExit; }
    static bool hasDecoder(Session& s)
    {
        SDL_LockMutex(s.decoderLock);
        const bool has = s.videoDecoder != nullptr;
        SDL_UnlockMutex(s.decoderLock);
        return has;
    }
};

namespace {

constexpr const char* kTitle = "qv-input-test";
constexpr Uint16 kCombo = KMOD_LCTRL | KMOD_LALT | KMOD_LSHIFT;

class SdlShutdown : public ::testing::Environment
{
public:
    void TearDown() override { SDL_Quit(); }
};
const auto* const g_SdlShutdown = ::testing::AddGlobalTestEnvironment(new SdlShutdown);

XvfbServer* g_Xvfb = nullptr;

// X key code of a kernel key code.
constexpr unsigned xkey(unsigned linuxKey)
{
    return linuxKey + 8;
}

// ---- SDL events the test puts into the queue ----

SDL_Event keyEvent(bool down, SDL_Scancode scancode, SDL_Keycode sym = SDLK_UNKNOWN, Uint16 mod = 0)
{
    SDL_Event e = {};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.timestamp = SDL_GetTicks();
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = scancode;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    return e;
}

SDL_Event motionEvent(int x, int y, int xrel = 0, int yrel = 0)
{
    SDL_Event e = {};
    e.type = SDL_MOUSEMOTION;
    e.motion.timestamp = SDL_GetTicks();
    e.motion.x = x;
    e.motion.y = y;
    e.motion.xrel = xrel;
    e.motion.yrel = yrel;
    return e;
}

SDL_Event buttonEvent(bool down, int x, int y, Uint8 button = SDL_BUTTON_LEFT)
{
    SDL_Event e = {};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.timestamp = SDL_GetTicks();
    e.button.button = button;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = x;
    e.button.y = y;
    return e;
}

SDL_Event wheelEvent(float preciseX, float preciseY)
{
    SDL_Event e = {};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.timestamp = SDL_GetTicks();
    e.wheel.preciseX = preciseX;
    e.wheel.preciseY = preciseY;
    e.wheel.x = static_cast<Sint32>(preciseX);
    e.wheel.y = static_cast<Sint32>(preciseY);
    return e;
}

// An event the handler never sees: it keeps motion events apart in the queue.
SDL_Event separator()
{
    SDL_Event e = {};
    e.type = SDL_KEYMAPCHANGED;
    return e;
}

SDL_Event fingerEvent(Uint32 type, SDL_TouchID device, SDL_FingerID finger, float x, float y, Uint32 timestamp,
                      float dx = 0, float dy = 0, float pressure = 1.0f)
{
    SDL_Event e = {};
    e.type = type;
    e.tfinger.timestamp = timestamp;
    e.tfinger.touchId = device;
    e.tfinger.fingerId = finger;
    e.tfinger.x = x;
    e.tfinger.y = y;
    e.tfinger.dx = dx;
    e.tfinger.dy = dy;
    e.tfinger.pressure = pressure;
    return e;
}

// All of them enter the queue at once, so the loop finds them together.
bool push(std::vector<SDL_Event> events)
{
    return SDL_PeepEvents(events.data(), static_cast<int>(events.size()), SDL_ADDEVENT, SDL_FIRSTEVENT,
                          SDL_LASTEVENT) == static_cast<int>(events.size());
}

// ---- The touch device that this machine lacks ----

constexpr SDL_TouchID kTouchScreen = 41;
constexpr SDL_TouchID kPen = 42;
constexpr SDL_TouchID kTrackpad = 43;

struct FakeTouch {
    std::mutex lock;
    std::vector<SDL_Finger> fingers;
};
FakeTouch g_Touch;

int fakeNumDevices()
{
    return 3;
}
SDL_TouchID fakeDevice(int index)
{
    return index == 0 ? kTouchScreen : index == 1 ? kPen : index == 2 ? kTrackpad : 0;
}
const char* fakeName(int index)
{
    return index == 0 ? "touchscreen" : index == 1 ? "pen" : index == 2 ? "trackpad" : nullptr;
}
SDL_TouchDeviceType fakeType(SDL_TouchID id)
{
    return id == kTrackpad ? SDL_TOUCH_DEVICE_INDIRECT_RELATIVE
                           : (id == kTouchScreen || id == kPen) ? SDL_TOUCH_DEVICE_DIRECT : SDL_TOUCH_DEVICE_INVALID;
}
int fakeNumFingers(SDL_TouchID)
{
    std::lock_guard<std::mutex> guard(g_Touch.lock);
    return static_cast<int>(g_Touch.fingers.size());
}
SDL_Finger* fakeFinger(SDL_TouchID, int index)
{
    // The handler reads the finger at once on the main thread; the test
    // changes the list only between scenes.
    static thread_local SDL_Finger copy;
    std::lock_guard<std::mutex> guard(g_Touch.lock);
    if (index < 0 || index >= static_cast<int>(g_Touch.fingers.size())) {
        return nullptr;
    }
    copy = g_Touch.fingers[static_cast<size_t>(index)];
    return &copy;
}
const SdlInputHandler::TouchDeviceQueries kFakeTouch = {fakeNumDevices, fakeDevice,     fakeName,
                                                        fakeType,       fakeNumFingers, fakeFinger};

void setFingers(std::vector<SDL_FingerID> ids)
{
    std::lock_guard<std::mutex> guard(g_Touch.lock);
    g_Touch.fingers.clear();
    for (SDL_FingerID id : ids) {
        SDL_Finger finger = {};
        finger.id = id;
        g_Touch.fingers.push_back(finger);
    }
}

// ---- Reading the host ----

// The next input the host decoded, without "INPUT ".
std::string nextInput(TestHost& h, int timeoutMs = 30000)
{
    std::string line;
    if (!hostSays(h, "INPUT ", &line, timeoutMs)) {
        return "<none>";
    }
    return line.substr(6);
}

// Every input up to the marker key's release (Scroll Lock through XTest,
// F24 put into the queue), the marker's own lines left out: what the host
// got from everything done before it.
std::vector<std::string> untilMarker(TestHost& h, XTestInput* x = nullptr)
{
    if (x != nullptr) {
        x->tap(xkey(KEY_SCROLLLOCK));
    }
    else {
        push({keyEvent(true, SDL_SCANCODE_F24), keyEvent(false, SDL_SCANCODE_F24)});
    }
    const std::string marker = x != nullptr ? "code=0x8091" : "code=0x8087";
    std::vector<std::string> lines;
    for (;;) {
        const std::string line = nextInput(h);
        if (line == "<none>" || line.rfind("key up " + marker, 0) == 0) {
            break;
        }
        if (line.rfind("key down " + marker, 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines) {
        all += line + "\n";
    }
    return all;
}

// Waits (bounded) until the handler's capture is on: a motion is put into
// the queue until the host reports one.
bool captureActive(TestHost& h, bool absolute, int x = 320, int y = 180)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        push({absolute ? motionEvent(x, y) : motionEvent(x, y, 1, 0)});
        const std::vector<std::string> lines = untilMarker(h);
        for (const std::string& line : lines) {
            if (line.rfind(absolute ? "position " : "move ", 0) == 0) {
                return true;
            }
        }
    }
    return false;
}

// Starts a tool that keeps running; its process id, -1 on failure.
pid_t spawnTool(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& arg : copy) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Runs a shell tool against the test's X server; true when it exits 0.
bool runTool(const std::vector<std::string>& args)
{
    const pid_t pid = spawnTool(args);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}



class InputStream : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (g_Xvfb == nullptr) {
            g_Xvfb = new XvfbServer("1280x720x24");
        }
        setenv("SDL_VIDEODRIVER", "x11", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus", 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus", 1);
        setenv("SDL_VULKAN_LIBRARY", "/nonexistent/libvulkan.so.1", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("REROVO1_WINDOW_TITLE", kTitle, 1);
        SdlInputHandler::setTouchDeviceQueries(&kFakeTouch);
        ignoreVanishedWindows();
    }

    void SetUp() override
    {
        ASSERT_TRUE(g_Xvfb->running());
        ASSERT_TRUE(cache_.isValid());
        setenv("HAS_DESKTOP_ENVIRONMENT", "1", 1);
        CsSetConnectivityTestServer("127.0.0.1", 1);
        // So does the stream's gamepad mapping download.
        QSettings().setValue(MappingFetcher::kServerSettingKey, "https://127.0.0.1:1");
        IdentityManager::get();
        SdlInputHandler::setTouchTimerIntervals({});

        prefs_ = StreamingPreferences::get();
        useStreamTestPreferences(prefs_, 1000);
        prefs_->absoluteMouseMode = false;
        prefs_->absoluteTouchMode = true;
        prefs_->swapMouseButtons = false;
        prefs_->reverseScrollDirection = false;
        prefs_->captureSysKeysMode = StreamingPreferences::CSK_OFF;
        prefs_->multiController = true;
        prefs_->gamepadMouse = false;
    }

    void TearDown() override
    {
        CsSetConnectivityTestServer(nullptr, 0);
        SdlInputHandler::setTouchTimerIntervals({});
    }

    std::unique_ptr<TestHost> host(const std::vector<std::string>& extra = {})
    {
        auto h = std::make_unique<TestHost>(extra, cache_.filePath("clips").toStdString());
        EXPECT_TRUE(h->connect());
        return h;
    }

    // Runs one stream; driver gets the host, the stream's X window and the
    // X input, once frames flow and the input stream runs. The driver ends
    // the stream itself (or the stream is interrupted).
    void stream(TestHost& h, const std::function<void(XWindowProbe&, XWindow, XTestInput&)>& driver,
                bool* endedByItself = nullptr)
    {
        Session session(h.computer.get(), h.app, prefs_);
        Record record;
        watch(session, record);
        ASSERT_TRUE(session.initialize(nullptr));
        session_ = &session;
        bool interrupted = false;
        ASSERT_TRUE(runStream(session, record, [&] {
            // The window is looked for once the stream runs: the decoder
            // probes' short-lived windows are gone by then.
            const bool connected = hostSays(h, "CONTROL connected");
            for (int i = 0; connected && i < 3; i++) {
                hostSays(h, "FRAME");
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!record.started && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // The decoder is made on the event loop after the start, and SDL's
            // OpenGL renderer then makes the window anew under another X id:
            // an id found before that would name a window already gone.
            while (!SessionProbe::hasDecoder(session) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            XWindowProbe probe;
            XTestInput x;
            const XWindow window = connected ? probe.find(kTitle) : 0;
            if (window == 0 || !x.open()) {
                ADD_FAILURE() << "no stream window";
                session.interrupt();
                return;
            }
            probe.focus(window);
            // What the connection sent before (its start packet, the gamepads'
            // arrivals) is not the driver's to compare.
            startInputs_ = untilMarker(h);
            driver(probe, window, x);
            if (!record.ready) {
                // Whatever the driver queued is handled before the quit.
                SDL_Event quit = {};
                quit.type = SDL_QUIT;
                push({quit});
                interrupted = true;
            }
        }));
        session_ = nullptr;
        if (endedByItself != nullptr) {
            *endedByItself = !interrupted;
        }
        EXPECT_TRUE(record.errorTexts().isEmpty()) << record.errorTexts().join("|").toStdString();
    }

    QTemporaryDir cache_{QDir::tempPath() + "/qv-input-XXXXXX"};
    StreamingPreferences* prefs_ = nullptr;
    // The running stream's session, for the driver.
    Session* session_ = nullptr;
    // What the host decoded before the driver started.
    std::vector<std::string> startInputs_;
};

// ---------------------------------------------------------------------------
// Keyboard

struct KeyRow {
    const char* name;
    unsigned linuxKey;      // the kernel key of the row (0: a row left out)
    SDL_Scancode scancode;
    const char* host;       // the host's reading of the press, "" for nothing
};

TEST_F(InputStream, EveryScancodeRowReachesTheHostAsItsVirtualKey)
{
    // Each row of the translation, as SDL queues a key (the X server of
    // the test is left out here: the real keyboard path is exercised by the
    // tests below). Modifier keys carry their own modifier bit.
    const std::vector<KeyRow> rows = {
        {"A", KEY_A, SDL_SCANCODE_A, "key down code=0x8041 mods=0x00"},
        {"M", KEY_M, SDL_SCANCODE_M, "key down code=0x804d mods=0x00"},
        {"Z", KEY_Z, SDL_SCANCODE_Z, "key down code=0x805a mods=0x00"},
        {"1", KEY_1, SDL_SCANCODE_1, "key down code=0x8031 mods=0x00"},
        {"9", KEY_9, SDL_SCANCODE_9, "key down code=0x8039 mods=0x00"},
        {"0", KEY_0, SDL_SCANCODE_0, "key down code=0x8030 mods=0x00"},
        {"Return", KEY_ENTER, SDL_SCANCODE_RETURN, "key down code=0x800d mods=0x00"},
        {"KP Enter", KEY_KPENTER, SDL_SCANCODE_KP_ENTER, "key down code=0x800d mods=0x00"},
        {"Escape", KEY_ESC, SDL_SCANCODE_ESCAPE, "key down code=0x801b mods=0x00"},
        {"Backspace", KEY_BACKSPACE, SDL_SCANCODE_BACKSPACE, "key down code=0x8008 mods=0x00"},
        {"Tab", KEY_TAB, SDL_SCANCODE_TAB, "key down code=0x8009 mods=0x00"},
        {"Space", KEY_SPACE, SDL_SCANCODE_SPACE, "key down code=0x8020 mods=0x00"},
        {"Minus", KEY_MINUS, SDL_SCANCODE_MINUS, "key down code=0x80bd mods=0x00"},
        {"Equals", KEY_EQUAL, SDL_SCANCODE_EQUALS, "key down code=0x80bb mods=0x00"},
        {"LeftBracket", KEY_LEFTBRACE, SDL_SCANCODE_LEFTBRACKET, "key down code=0x80db mods=0x00"},
        {"RightBracket", KEY_RIGHTBRACE, SDL_SCANCODE_RIGHTBRACKET, "key down code=0x80dd mods=0x00"},
        {"Backslash", KEY_BACKSLASH, SDL_SCANCODE_BACKSLASH, "key down code=0x80dc mods=0x00"},
        {"Semicolon", KEY_SEMICOLON, SDL_SCANCODE_SEMICOLON, "key down code=0x80ba mods=0x00"},
        {"Apostrophe", KEY_APOSTROPHE, SDL_SCANCODE_APOSTROPHE, "key down code=0x80de mods=0x00"},
        {"Grave", KEY_GRAVE, SDL_SCANCODE_GRAVE, "key down code=0x80c0 mods=0x00"},
        {"Comma", KEY_COMMA, SDL_SCANCODE_COMMA, "key down code=0x80bc mods=0x00"},
        {"Period", KEY_DOT, SDL_SCANCODE_PERIOD, "key down code=0x80be mods=0x00"},
        {"Slash", KEY_SLASH, SDL_SCANCODE_SLASH, "key down code=0x80bf mods=0x00"},
        {"F1", KEY_F1, SDL_SCANCODE_F1, "key down code=0x8070 mods=0x00"},
        {"F12", KEY_F12, SDL_SCANCODE_F12, "key down code=0x807b mods=0x00"},
        {"PrintScreen", KEY_SYSRQ, SDL_SCANCODE_PRINTSCREEN, "key down code=0x802c mods=0x00"},
        {"ScrollLock", KEY_SCROLLLOCK, SDL_SCANCODE_SCROLLLOCK, "key down code=0x8091 mods=0x00"},
        {"Pause", KEY_PAUSE, SDL_SCANCODE_PAUSE, "key down code=0x8013 mods=0x00"},
        {"Insert", KEY_INSERT, SDL_SCANCODE_INSERT, "key down code=0x802d mods=0x00"},
        {"Home", KEY_HOME, SDL_SCANCODE_HOME, "key down code=0x8024 mods=0x00"},
        {"PageUp", KEY_PAGEUP, SDL_SCANCODE_PAGEUP, "key down code=0x8021 mods=0x00"},
        {"Delete", KEY_DELETE, SDL_SCANCODE_DELETE, "key down code=0x802e mods=0x00"},
        {"End", KEY_END, SDL_SCANCODE_END, "key down code=0x8023 mods=0x00"},
        {"PageDown", KEY_PAGEDOWN, SDL_SCANCODE_PAGEDOWN, "key down code=0x8022 mods=0x00"},
        {"Right", KEY_RIGHT, SDL_SCANCODE_RIGHT, "key down code=0x8027 mods=0x00"},
        {"Left", KEY_LEFT, SDL_SCANCODE_LEFT, "key down code=0x8025 mods=0x00"},
        {"Down", KEY_DOWN, SDL_SCANCODE_DOWN, "key down code=0x8028 mods=0x00"},
        {"Up", KEY_UP, SDL_SCANCODE_UP, "key down code=0x8026 mods=0x00"},
        {"KP Divide", KEY_KPSLASH, SDL_SCANCODE_KP_DIVIDE, "key down code=0x806f mods=0x00"},
        {"KP Multiply", KEY_KPASTERISK, SDL_SCANCODE_KP_MULTIPLY, "key down code=0x806a mods=0x00"},
        {"KP Minus", KEY_KPMINUS, SDL_SCANCODE_KP_MINUS, "key down code=0x806d mods=0x00"},
        {"KP Plus", KEY_KPPLUS, SDL_SCANCODE_KP_PLUS, "key down code=0x806b mods=0x00"},
        {"NonUsBackslash", KEY_102ND, SDL_SCANCODE_NONUSBACKSLASH, "key down code=0x80e2 mods=0x00"},
        {"Application", KEY_COMPOSE, SDL_SCANCODE_APPLICATION, "key down code=0x805d mods=0x00"},
        {"F13", KEY_F13, SDL_SCANCODE_F13, "key down code=0x807c mods=0x00"},
        {"F24 is the marker", 0, SDL_SCANCODE_UNKNOWN, ""},
        {"Help", KEY_HELP, SDL_SCANCODE_HELP, "key down code=0x802f mods=0x00"},
        {"KP Comma", KEY_KPCOMMA, SDL_SCANCODE_KP_COMMA, "key down code=0x806c mods=0x00"},
        {"International1", KEY_RO, SDL_SCANCODE_INTERNATIONAL1, "key down code=0x80e2 mods=0x00 flags=0x01"},
        {"International3", KEY_YEN, SDL_SCANCODE_INTERNATIONAL3, "key down code=0x80dc mods=0x00 flags=0x01"},
        {"Lang1", KEY_HANGEUL, SDL_SCANCODE_LANG1, "key down code=0x801c mods=0x00"},
        {"Lang2", KEY_HANJA, SDL_SCANCODE_LANG2, "key down code=0x801d mods=0x00"},
        {"LCtrl", KEY_LEFTCTRL, SDL_SCANCODE_LCTRL, "key down code=0x80a2 mods=0x02"},
        {"LShift", KEY_LEFTSHIFT, SDL_SCANCODE_LSHIFT, "key down code=0x80a0 mods=0x01"},
        {"LAlt", KEY_LEFTALT, SDL_SCANCODE_LALT, "key down code=0x80a4 mods=0x04"},
        {"RCtrl", KEY_RIGHTCTRL, SDL_SCANCODE_RCTRL, "key down code=0x80a3 mods=0x02"},
        {"RShift", KEY_RIGHTSHIFT, SDL_SCANCODE_RSHIFT, "key down code=0x80a1 mods=0x01"},
        {"RAlt", KEY_RIGHTALT, SDL_SCANCODE_RALT, "key down code=0x80a5 mods=0x04"},
        // Not captured: the desktop keeps the GUI keys.
        {"LGui dropped", KEY_LEFTMETA, SDL_SCANCODE_LGUI, ""},
        {"RGui dropped", KEY_RIGHTMETA, SDL_SCANCODE_RGUI, ""},
        {"AC Search", KEY_SEARCH, SDL_SCANCODE_AC_SEARCH, "key down code=0x80aa mods=0x00"},
        {"AC Home", KEY_HOMEPAGE, SDL_SCANCODE_AC_HOME, "key down code=0x80ac mods=0x00"},
        {"AC Back", KEY_BACK, SDL_SCANCODE_AC_BACK, "key down code=0x80a6 mods=0x00"},
        {"AC Forward", KEY_FORWARD, SDL_SCANCODE_AC_FORWARD, "key down code=0x80a7 mods=0x00"},
        {"AC Refresh", KEY_REFRESH, SDL_SCANCODE_AC_REFRESH, "key down code=0x80a8 mods=0x00"},
        {"AC Bookmarks", KEY_BOOKMARKS, SDL_SCANCODE_AC_BOOKMARKS, "key down code=0x80ab mods=0x00"},
    };
    // More rows, and scancodes the table does not list.
    struct PushedRow {
        const char* name;
        SDL_Scancode scancode;
        const char* host;
    };
    const std::vector<PushedRow> pushed = {
        {"Execute", SDL_SCANCODE_EXECUTE, "key down code=0x802b mods=0x00"},
        {"Select", SDL_SCANCODE_SELECT, "key down code=0x8029 mods=0x00"},
        {"Clear", SDL_SCANCODE_CLEAR, "key down code=0x800c mods=0x00"},
        {"AC Stop", SDL_SCANCODE_AC_STOP, "key down code=0x80a9 mods=0x00"},
        {"NumLock", SDL_SCANCODE_NUMLOCKCLEAR, "key down code=0x8090 mods=0x00"},
        {"CapsLock", SDL_SCANCODE_CAPSLOCK, "key down code=0x8014 mods=0x00"},
        {"KP 1", SDL_SCANCODE_KP_1, "key down code=0x8061 mods=0x00"},
        {"KP 9", SDL_SCANCODE_KP_9, "key down code=0x8069 mods=0x00"},
        {"KP 0", SDL_SCANCODE_KP_0, "key down code=0x8060 mods=0x00"},
        {"KP Period", SDL_SCANCODE_KP_PERIOD, "key down code=0x806e mods=0x00"},
        {"F23", SDL_SCANCODE_F23, "key down code=0x8086 mods=0x00"},
        // Unlisted scancodes: nothing reaches the host.
        {"NonUsHash unlisted", SDL_SCANCODE_NONUSHASH, ""},
        {"Power unlisted", SDL_SCANCODE_POWER, ""},
        {"KP Equals unlisted", SDL_SCANCODE_KP_EQUALS, ""},
        {"Stop unlisted", SDL_SCANCODE_STOP, ""},
        {"International2 unlisted", SDL_SCANCODE_INTERNATIONAL2, ""},
        {"Lang3 unlisted", SDL_SCANCODE_LANG3, ""},
        {"KP 00 unlisted", SDL_SCANCODE_KP_00, ""},
        {"Mode unlisted", SDL_SCANCODE_MODE, ""},
        {"Audio next unlisted", SDL_SCANCODE_AUDIONEXT, ""},
    };

    // SDL reports a modifier key's press with its own modifier bit set.
    auto modOf = [](SDL_Scancode scancode) -> Uint16 {
        switch (scancode) {
        case SDL_SCANCODE_LCTRL: return KMOD_LCTRL;
        case SDL_SCANCODE_RCTRL: return KMOD_RCTRL;
        case SDL_SCANCODE_LSHIFT: return KMOD_LSHIFT;
        case SDL_SCANCODE_RSHIFT: return KMOD_RSHIFT;
        case SDL_SCANCODE_LALT: return KMOD_LALT;
        case SDL_SCANCODE_RALT: return KMOD_RALT;
        case SDL_SCANCODE_LGUI: return KMOD_LGUI;
        case SDL_SCANCODE_RGUI: return KMOD_RGUI;
        default: return 0;
        }
    };
    std::map<std::string, std::vector<std::string>> got;
    auto h = host();
    ASSERT_TRUE(h->computer);
    stream(*h, [&](XWindowProbe&, XWindow, XTestInput&) {
        for (const KeyRow& row : rows) {
            if (row.linuxKey == 0) {
                continue;
            }
            push({keyEvent(true, row.scancode, SDLK_UNKNOWN, modOf(row.scancode)), keyEvent(false, row.scancode)});
            got[row.name] = untilMarker(*h);
        }
        for (const PushedRow& row : pushed) {
            push({keyEvent(true, row.scancode), keyEvent(false, row.scancode)});
            got[row.name] = untilMarker(*h);
        }
    });

    for (const KeyRow& row : rows) {
        if (row.linuxKey == 0) {
            continue;
        }
        SCOPED_TRACE(row.name);
        const std::vector<std::string>& lines = got[row.name];
        if (row.host[0] == '\0') {
            EXPECT_TRUE(lines.empty()) << joined(lines);
            continue;
        }
        // The release: action up, no modifier left.
        if (lines.size() != 2u) {
            ADD_FAILURE() << joined(lines);
            continue;
        }
        EXPECT_EQ(lines[0], row.host);
        std::string up = row.host;
        up.replace(4, 4, "up");
        up.replace(up.find("mods=0x") + 7, 2, "00");
        EXPECT_EQ(lines[1], up);
    }
    for (const PushedRow& row : pushed) {
        SCOPED_TRACE(row.name);
        const std::vector<std::string>& lines = got[row.name];
        if (row.host[0] == '\0') {
            EXPECT_TRUE(lines.empty()) << joined(lines);
            continue;
        }
        if (lines.size() != 2u) {
            ADD_FAILURE() << joined(lines);
            continue;
        }
        EXPECT_EQ(lines[0], row.host);
    }
}

} // namespace

namespace {

// Presses Ctrl+Alt+Shift, taps the key, lets go again.
void combo(XTestInput& x, unsigned linuxKey)
{
    x.key(xkey(KEY_LEFTCTRL), true);
    x.key(xkey(KEY_LEFTALT), true);
    x.key(xkey(KEY_LEFTSHIFT), true);
    x.tap(xkey(linuxKey));
    x.key(xkey(KEY_LEFTSHIFT), false);
    x.key(xkey(KEY_LEFTALT), false);
    x.key(xkey(KEY_LEFTCTRL), false);
}

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

int countPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    int n = 0;
    for (const std::string& line : lines) {
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

// Counts SDL's repeated presses of one key as SDL queues them.
struct RepeatWatch {
    std::atomic<int> repeats{0};
    static int watch(void* data, SDL_Event* event)
    {
        if (event->type == SDL_KEYDOWN && event->key.repeat != 0 && event->key.keysym.scancode == SDL_SCANCODE_J) {
            static_cast<RepeatWatch*>(data)->repeats++;
        }
        return 1;
    }
};

} // namespace

TEST_F(InputStream, RepeatsCombosPasteAndTheQuitCombo)
{
    SdlLogCapture log;
    RepeatWatch repeat;
    SDL_AddEventWatch(RepeatWatch::watch, &repeat);
    std::vector<std::string> held, withW, raised, paste;
    pid_t clipboardOwner = -1;
    bool repeated = false;
    bool quitEnded = false;
    auto h = host();
    ASSERT_TRUE(h->computer);
    // A clipboard owner of its own, as another program would be.
    const QString clip = cache_.filePath("clip.txt");
    {
        FILE* f = fopen(clip.toUtf8().constData(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("a\r\nb\rc\xc3\xa9", f);
        fclose(f);
    }
    stream(
        *h,
        [&](XWindowProbe&, XWindow, XTestInput& x) {
            // Held long enough for the server's auto-repeat: one press only.
            x.key(xkey(KEY_J), true);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (repeat.repeats < 3 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            repeated = repeat.repeats >= 3;
            x.key(xkey(KEY_J), false);
            held = untilMarker(*h, &x);

            // No entry for W: the key goes out with all three modifiers.
            combo(x, KEY_W);
            withW = untilMarker(*h, &x);

            // The capture toggle lets go of every held key exactly as it was
            // pressed: both 0xE2 keys, one with the alternate flag.
            x.key(xkey(KEY_102ND), true);
            x.key(xkey(KEY_RO), true);
            combo(x, KEY_Z);
            raised = untilMarker(*h, &x);
            x.key(xkey(KEY_RO), false);
            x.key(xkey(KEY_102ND), false);
            untilMarker(*h, &x);

            // Paste: CR LF becomes LF, the lone CR stays, one text event.
            clipboardOwner = spawnTool({"xclip", "-quiet", "-selection", "clipboard", "-i", clip.toStdString()});
            const auto owned = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!runTool({"sh", "-c", "xclip -o -selection clipboard 2>/dev/null | grep -q b"}) &&
                   std::chrono::steady_clock::now() < owned) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            combo(x, KEY_V);
            paste = untilMarker(*h, &x);

            // The quit combination ends the stream and sends no Q.
            combo(x, KEY_Q);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (log.count(SDL_LOG_PRIORITY_INFO, "Quit event received") == 0 &&
                   std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            quitEnded = log.count(SDL_LOG_PRIORITY_INFO, "Quit event received") == 1;
        },
        nullptr);
    SDL_DelEventWatch(RepeatWatch::watch, &repeat);
    if (clipboardOwner > 0) {
        kill(clipboardOwner, SIGTERM);
        waitpid(clipboardOwner, nullptr, 0);
    }

    EXPECT_TRUE(repeated) << "the key never repeated";
    EXPECT_EQ(held, (std::vector<std::string>{"key down code=0x804a mods=0x00", "key up code=0x804a mods=0x00"}));

    EXPECT_TRUE(contains(withW, "key down code=0x8057 mods=0x07")) << joined(withW);
    EXPECT_TRUE(contains(withW, "key up code=0x8057 mods=0x07")) << joined(withW);

    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Detected mouse capture toggle combo"), 1);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Raising 5 keys"), 1);
    EXPECT_TRUE(contains(raised, "key up code=0x80e2 mods=0x00")) << joined(raised);
    EXPECT_TRUE(contains(raised, "key up code=0x80e2 mods=0x00 flags=0x01")) << joined(raised);
    for (const char* modifier : {"key up code=0x80a2 mods=0x00", "key up code=0x80a4 mods=0x00",
                                 "key up code=0x80a0 mods=0x00"}) {
        EXPECT_TRUE(contains(raised, modifier)) << joined(raised);
    }
    EXPECT_EQ(countPrefix(raised, "key down code=0x805a"), 0) << joined(raised);

    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Detected type clipboard text combo"), 1);
    // One text call; the library may cut it into packets, in order.
    std::string pasted;
    for (const std::string& line : paste) {
        const size_t at = line.find(" hex=");
        if (line.rfind("text ", 0) == 0 && at != std::string::npos) {
            pasted += line.substr(at + 5);
        }
    }
    EXPECT_EQ(pasted, "610a620d63c3a9") << joined(paste);
    EXPECT_EQ(countPrefix(paste, "key down code=0x8056"), 0) << joined(paste);

    EXPECT_TRUE(quitEnded);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Detected quit key combo"), 1);
    EXPECT_FALSE(hostSays(*h, "INPUT key down code=0x8051", nullptr, 1)) << "Q reached the host";
}

// The host lines between two markers after a combination on a layout, and
// which combination SDL's letters triggered.
TEST_F(InputStream, CombosFollowTheLayoutsLetterThenThePhysicalKey)
{
    // French layout: the key at Q's place types 'a', the one at A's place
    // types 'q', the one at W's place 'z' and the one at Z's place 'w'.
    ASSERT_TRUE(runTool({"setxkbmap", "fr"}));
    SdlLogCapture log;
    std::vector<std::string> atW, atZ;
    bool quitByA = false;
    auto h = host();
    ASSERT_TRUE(h->computer);
    stream(*h, [&](XWindowProbe&, XWindow, XTestInput& x) {
        // 'z' matches the capture toggle by its letter.
        combo(x, KEY_W);
        atW = untilMarker(*h, &x);
        // 'w' has no entry: the physical Z position triggers it.
        combo(x, KEY_Z);
        atZ = untilMarker(*h, &x);
        // 'q' at A's place quits.
        combo(x, KEY_A);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (log.count(SDL_LOG_PRIORITY_INFO, "Detected quit key combo") == 0 &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        quitByA = log.count(SDL_LOG_PRIORITY_INFO, "Detected quit key combo") == 1;
    });
    runTool({"setxkbmap", "us"});
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Detected mouse capture toggle combo"), 2);
    EXPECT_EQ(countPrefix(atW, "key down code=0x8057"), 0) << joined(atW);
    EXPECT_EQ(countPrefix(atZ, "key down code=0x805a"), 0) << joined(atZ);
    EXPECT_TRUE(quitByA);
}

TEST_F(InputStream, WithoutADesktopTheDesktopCombosAreOrdinaryKeys)
{
    setenv("HAS_DESKTOP_ENVIRONMENT", "0", 1);
    SdlLogCapture log;
    std::map<int, std::vector<std::string>> got;
    auto h = host();
    ASSERT_TRUE(h->computer);
    stream(*h, [&](XWindowProbe&, XWindow, XTestInput& x) {
        for (int key : {KEY_Z, KEY_X, KEY_D, KEY_K}) {
            combo(x, static_cast<unsigned>(key));
            got[key] = untilMarker(*h, &x);
        }
    });
    setenv("HAS_DESKTOP_ENVIRONMENT", "1", 1);
    EXPECT_TRUE(contains(got[KEY_Z], "key down code=0x805a mods=0x07")) << joined(got[KEY_Z]);
    EXPECT_TRUE(contains(got[KEY_X], "key down code=0x8058 mods=0x07")) << joined(got[KEY_X]);
    EXPECT_TRUE(contains(got[KEY_D], "key down code=0x8044 mods=0x07")) << joined(got[KEY_D]);
    EXPECT_TRUE(contains(got[KEY_K], "key down code=0x804b mods=0x07")) << joined(got[KEY_K]);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Detected mouse capture toggle combo"), 0);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Detected full-screen toggle combo"), 0);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Detected minimize combo"), 0);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Detected keyboard grab toggle combo"), 0);
}

TEST_F(InputStream, FocusLossReleasesEachHeldKeyOnce)
{
    std::vector<std::string> lines;
    auto h = host();
    ASSERT_TRUE(h->computer);
    stream(*h, [&](XWindowProbe& probe, XWindow window, XTestInput& x) {
        x.key(xkey(KEY_A), true);
        x.key(xkey(KEY_102ND), true);
        x.key(xkey(KEY_RO), true);
        untilMarker(*h, &x);
        probe.focusAway();
        // Released away from the window: this window never sees these.
        x.key(xkey(KEY_A), false);
        x.key(xkey(KEY_102ND), false);
        x.key(xkey(KEY_RO), false);
        probe.focus(window);
        lines = untilMarker(*h, &x);
    });
    EXPECT_EQ(countPrefix(lines, "key up code=0x8041"), 1) << joined(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "key up code=0x80e2 mods=0x00"), 1) << joined(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "key up code=0x80e2 mods=0x00 flags=0x01"), 1)
        << joined(lines);
    EXPECT_EQ(countPrefix(lines, "key down"), 0) << joined(lines);
}

// ---------------------------------------------------------------------------
// System keys

namespace {

// Both GUI keys, the left one held over A; the keys the host got of them
// (a window going full screen under the pointer may add a position).
std::vector<std::string> guiKeys(TestHost& h, XTestInput& x)
{
    x.key(xkey(KEY_LEFTMETA), true);
    x.tap(xkey(KEY_A));
    x.key(xkey(KEY_LEFTMETA), false);
    x.tap(xkey(KEY_RIGHTMETA));
    std::vector<std::string> keys;
    for (const std::string& line : untilMarker(h, &x)) {
        if (line.rfind("key ", 0) == 0) {
            keys.push_back(line);
        }
    }
    return keys;
}

const std::vector<std::string> kGuiCaptured = {
    "key down code=0x805b mods=0x08", "key down code=0x8041 mods=0x08", "key up code=0x8041 mods=0x08",
    "key up code=0x805b mods=0x00",   "key down code=0x805c mods=0x08", "key up code=0x805c mods=0x00",
};
const std::vector<std::string> kGuiDropped = {"key down code=0x8041 mods=0x00", "key up code=0x8041 mods=0x00"};

struct SysKeysCase {
    const char* name;
    StreamingPreferences::CaptureSysKeysMode mode;
    StreamingPreferences::WindowMode window;
    bool mouseCaptured; // an absolute-mouse stream captures from its start
    // Captured at first, after the grab combination and after it again.
    bool before, toggled, back;
};

constexpr auto kWindowed = StreamingPreferences::WM_WINDOWED;
constexpr auto kFullScreen = StreamingPreferences::WM_FULLSCREEN_DESKTOP;

class InputSysKeys : public InputStream, public ::testing::WithParamInterface<SysKeysCase>
{
};

} // namespace

// The GUI keys reach the host (and make every key carry the meta modifier)
// only while system keys are captured; the grab combination flips that, and
// flips it back.
TEST_P(InputSysKeys, GuiKeysReachTheHostOnlyWhileCaptured)
{
    const SysKeysCase& c = GetParam();
    prefs_->captureSysKeysMode = c.mode;
    prefs_->windowMode = c.window;
    prefs_->absoluteMouseMode = c.mouseCaptured;
    SdlLogCapture log;
    std::vector<std::string> before, toggled, back;
    auto h = host();
    ASSERT_TRUE(h->computer);
    stream(*h, [&](XWindowProbe&, XWindow, XTestInput& x) {
        before = guiKeys(*h, x);
        combo(x, KEY_K);
        untilMarker(*h, &x);
        toggled = guiKeys(*h, x);
        combo(x, KEY_K);
        untilMarker(*h, &x);
        back = guiKeys(*h, x);
    });
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Detected keyboard grab toggle combo"), 2);
    EXPECT_EQ(before, c.before ? kGuiCaptured : kGuiDropped) << joined(before);
    EXPECT_EQ(toggled, c.toggled ? kGuiCaptured : kGuiDropped) << joined(toggled);
    EXPECT_EQ(back, c.back ? kGuiCaptured : kGuiDropped) << joined(back);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, InputSysKeys,
    ::testing::Values(
        SysKeysCase{"off", StreamingPreferences::CSK_OFF, kWindowed, true, false, true, false},
        SysKeysCase{"always", StreamingPreferences::CSK_ALWAYS, kWindowed, true, true, false, true},
        SysKeysCase{"fullscreen_only_in_a_window", StreamingPreferences::CSK_FULLSCREEN, kWindowed, true, false, true,
                    false},
        SysKeysCase{"fullscreen_only_in_full_screen", StreamingPreferences::CSK_FULLSCREEN, kFullScreen, true, true,
                    false, true},
        // Nothing is grabbed while the mouse is not captured, whatever the mode.
        SysKeysCase{"always_without_mouse_capture", StreamingPreferences::CSK_ALWAYS, kWindowed, false, false, false,
                    false}),
    [](const ::testing::TestParamInfo<SysKeysCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Combinations with an effect of their own

namespace {

// Waits (bounded) until the condition holds.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

// Each combination is taken (its letter never reaches the host), logged once
// and does its own part, seen at the host, the session or the log; the quit-
// and-exit combination ends the stream and asks the client to exit.
TEST_F(InputStream, CombosWithAnEffectDoTheirPart)
{
    prefs_->absoluteMouseMode = true;
    prefs_->showPerformanceOverlay = false;
    SdlLogCapture log;
    auto h = host();
    ASSERT_TRUE(h->computer);
    const std::string cursorWarning = "Cursor can only be shown in remote desktop mouse mode";
    auto statsShown = [this] {
        return session_->getOverlayManager().isOverlayEnabled(Overlay::OverlayPerformanceStats);
    };
    // What a motion put into the queue gives the host now.
    auto motionGives = [&h](const std::string& wanted) {
        push({motionEvent(100, 100, 3, 4)});
        const std::vector<std::string> lines = untilMarker(*h);
        return contains(lines, wanted) ? std::string() : "no \"" + wanted + "\" in:\n" + joined(lines);
    };
    // The stream's window and a probe of it, set by the driver.
    XWindowProbe* probe = nullptr;
    XWindow window = 0;
    struct Row {
        const char* name;
        unsigned key;
        const char* letterDown; // the letter's press as the host would read it
        const char* message;
        // "" when the combination did its part, else what went wrong.
        std::function<std::string()> effect;
    };
    const std::vector<Row> rows = {
        {"stats overlay on", KEY_S, "key down code=0x8053", "Detected stats toggle combo",
         [&] { return waitFor(statsShown) ? "" : "the statistics overlay stayed off"; }},
        {"stats overlay off", KEY_S, "key down code=0x8053", "Detected stats toggle combo",
         [&] { return waitFor([&] { return !statsShown(); }) ? "" : "the statistics overlay stayed on"; }},
        {"cursor in absolute mode", KEY_C, "key down code=0x8043", "Detected show mouse combo",
         [&] { return log.count(SDL_LOG_PRIORITY_WARN, cursorWarning) == 0 ? "" : "warned in absolute mode"; }},
        {"mouse mode to relative", KEY_M, "key down code=0x804d", "Detected mouse mode toggle combo",
         [&] { return motionGives("move 3 4"); }},
        {"cursor in relative mode", KEY_C, "key down code=0x8043", "Detected show mouse combo",
         [&] { return log.count(SDL_LOG_PRIORITY_WARN, cursorWarning) == 1 ? "" : "no warning in relative mode"; }},
        {"mouse mode back to absolute", KEY_M, "key down code=0x804d", "Detected mouse mode toggle combo",
         [&] { return motionGives("position 100 100 640 360"); }},
        {"minimize", KEY_D, "key down code=0x8044", "Detected minimize combo",
         [&] { return probe->iconifyRequested(window) ? "" : "the window manager was not asked to iconify"; }},
    };
    std::vector<std::string> problems(rows.size());
    bool exitAsked = false;
    bool quitReceived = false;
    stream(
        *h,
        [&](XWindowProbe& streamProbe, XWindow streamWindow, XTestInput& x) {
            probe = &streamProbe;
            window = streamWindow;
            probe->watchManagerRequests();
            // The real pointer where the queued motions put it: SDL's own
            // motion events may be folded in with them.
            int wx = 0, wy = 0, ww = 0, wh = 0;
            probe->geometry(window, &wx, &wy, &ww, &wh);
            x.moveTo(wx + 100, wy + 100);
            untilMarker(*h, &x);
            for (size_t i = 0; i < rows.size(); i++) {
                const Row& row = rows[i];
                const int seen = log.count(SDL_LOG_PRIORITY_INFO, row.message);
                combo(x, row.key);
                const std::vector<std::string> lines = untilMarker(*h, &x);
                if (countPrefix(lines, row.letterDown) != 0) {
                    problems[i] += "the letter reached the host. ";
                }
                if (log.count(SDL_LOG_PRIORITY_INFO, row.message) != seen + 1) {
                    problems[i] += "not detected once. ";
                }
                problems[i] += row.effect();
            }
            // The stream ends by itself, the client is to exit after it.
            combo(x, KEY_E);
            quitReceived =
                waitFor([&] { return log.count(SDL_LOG_PRIORITY_INFO, "Quit event received") == 1; }, 60000);
            exitAsked = SessionProbe::shouldExit(*session_);
        });
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(problems[i], "") << rows[i].name;
    }
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Detected quitAndExit key combo"), 1);
    EXPECT_TRUE(quitReceived);
    EXPECT_TRUE(exitAsked);
    EXPECT_FALSE(hostSays(*h, "INPUT key down code=0x8045", nullptr, 1)) << "E reached the host";
}

// ---------------------------------------------------------------------------
// Mouse

namespace {

int sumMoves(const std::vector<std::string>& lines, int* count)
{
    int sum = 0;
    *count = 0;
    for (const std::string& line : lines) {
        int dx = 0;
        int dy = 0;
        if (sscanf(line.c_str(), "move %d %d", &dx, &dy) == 2) {
            sum += dx;
            (*count)++;
        }
    }
    return sum;
}

// The combination's key release goes out (only its press is taken).
std::vector<std::string> withoutKeys(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        if (line.rfind("key ", 0) != 0) {
            out.push_back(line);
        }
    }
    return out;
}

SDL_Event captureToggle(bool down)
{
    return keyEvent(down, SDL_SCANCODE_Z, SDLK_z, kCombo);
}

} // namespace

TEST_F(InputStream, RelativeMouseCaptureClickBurstsAndMoveClickMove)
{
    std::vector<std::string> firstClick, click, burst, bigBurst, moveClickMove, wheel;
    int activated = 0;
    auto h = host();
    ASSERT_TRUE(h->computer);
    SdlLogCapture log;
    prefs_->reverseScrollDirection = true;
    stream(*h, [&](XWindowProbe& probe, XWindow window, XTestInput& x) {
        int wx = 0, wy = 0, ww = 0, wh = 0;
        probe.geometry(window, &wx, &wy, &ww, &wh);
        // Capture is off in a windowed relative stream: the click only
        // starts it, the host sees none of it.
        x.moveTo(wx + ww / 2, wy + wh / 2);
        x.button(1, true);
        x.button(1, false);
        firstClick = untilMarker(*h, &x);
        activated = captureActive(*h, false) ? 1 : 0;

        push({buttonEvent(true, 10, 10), buttonEvent(false, 10, 10)});
        click = untilMarker(*h);

        // Ten motion events waiting together: one relative motion.
        std::vector<SDL_Event> events;
        for (int i = 0; i < 10; i++) {
            events.push_back(motionEvent(0, 0, 5, -3));
        }
        push(events);
        burst = untilMarker(*h);

        // A sum beyond 16 bits still arrives whole.
        push({motionEvent(0, 0, 20000, 0), motionEvent(0, 0, 20000, 0), motionEvent(0, 0, 20000, 0)});
        bigBurst = untilMarker(*h);

        // Wheel, reversed by the preference, clamped to one notch.
        push({wheelEvent(0, 1.0f), separator(), wheelEvent(0, 3.5f), separator(), wheelEvent(0.5f, 0)});
        wheel = untilMarker(*h);

        // The second motion is behind the click (and behind the capture
        // toggle that makes it unsendable): only the first may go out, and
        // before the click.
        push({motionEvent(0, 0, 10, 5), buttonEvent(true, 0, 0), buttonEvent(false, 0, 0), captureToggle(true),
              captureToggle(false), motionEvent(0, 0, 50, 50)});
        moveClickMove = withoutKeys(untilMarker(*h));
    });
    EXPECT_EQ(activated, 1);
    EXPECT_EQ(countPrefix(firstClick, "button"), 0) << joined(firstClick);
    EXPECT_EQ(click, (std::vector<std::string>{"button down 1", "button up 1"}));
    EXPECT_EQ(burst, (std::vector<std::string>{"move 50 -30"}));
    int count = 0;
    EXPECT_EQ(sumMoves(bigBurst, &count), 60000) << joined(bigBurst);
    EXPECT_EQ(wheel, (std::vector<std::string>{"scroll -120", "scroll -120", "hscroll -60"}));
    EXPECT_EQ(moveClickMove, (std::vector<std::string>{"move 10 5", "button down 1", "button up 1"}));
}

TEST_F(InputStream, AbsoluteMouseLetterboxDragAndWheel)
{
    prefs_->absoluteMouseMode = true;
    std::vector<std::vector<std::string>> letterbox;
    std::vector<std::string> burst, barClick, drag, wheel, moveClickMove;
    bool draggedOff = false;
    bool draggedFurther = false;
    bool resized = false;
    bool active = false;
    auto h = host();
    ASSERT_TRUE(h->computer);
    struct SizeWatch {
        std::atomic<bool> seen{false};
        static int watch(void* data, SDL_Event* event)
        {
            if (event->type == SDL_WINDOWEVENT && event->window.event == SDL_WINDOWEVENT_SIZE_CHANGED &&
                event->window.data1 == 640 && event->window.data2 == 480) {
                static_cast<SizeWatch*>(data)->seen = true;
            }
            return 1;
        }
    } size;
    SDL_AddEventWatch(SizeWatch::watch, &size);
    // Each row: a pointer position in the 640x480 window (the 640x360 video
    // between bars of 60 above and below) and what the host gets.
    struct Row {
        int x, y;
        const char* host;
    };
    const std::vector<Row> rows = {
        {320, 240, "position 320 180 640 360"},
        {10, 70, "position 10 10 640 360"},
        {320, 30, "position 320 0 640 360"},   // leaving: the edge, once
        {320, 20, nullptr},                    // still off the video
        {639, 420, "position 639 360 640 360"}, // the bottom edge is on it
        {320, 470, "position 320 360 640 360"},
        {0, 60, "position 0 0 640 360"},
    };
    stream(*h, [&](XWindowProbe& probe, XWindow window, XTestInput& x) {
        probe.resize(window, 640, 480);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!size.seen && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        resized = size.seen;
        int wx = 0, wy = 0, ww = 0, wh = 0;
        probe.geometry(window, &wx, &wy, &ww, &wh);
        x.moveTo(wx + 320, wy + 240);
        active = captureActive(*h, true, 320, 240);
        // The real pointer's motion may reach the stream after the pushed
        // one: a real key behind it on the X connection drains it.
        untilMarker(*h, &x);
        for (const Row& row : rows) {
            push({motionEvent(row.x, row.y)});
            letterbox.push_back(untilMarker(*h));
        }

        // A burst: one position, the last.
        std::vector<SDL_Event> events;
        for (int i = 0; i < 10; i++) {
            events.push_back(motionEvent(100 + i, 160 + i));
        }
        push(events);
        burst = untilMarker(*h);

        // A press on the bar is not sent; its release is.
        push({buttonEvent(true, 320, 30), buttonEvent(false, 320, 30)});
        barClick = untilMarker(*h);

        // A real drag from the video onto the bar: clamped positions until
        // the button is up, nothing after.
        // Each step is waited for: SDL reports the buttons as they are when
        // the motion is handled.
        x.moveTo(wx + 200, wy + 200);
        x.button(1, true);
        hostSays(*h, "INPUT button down 1");
        x.moveTo(wx + 200, wy + 30);
        draggedOff = hostSays(*h, "INPUT position 200 0 640 360");
        x.moveTo(wx + 210, wy + 10);
        draggedFurther = hostSays(*h, "INPUT position 210 0 640 360");
        x.button(1, false);
        x.moveTo(wx + 220, wy + 5);
        drag = untilMarker(*h, &x);

        // Wheel over the video.
        x.moveTo(wx + 320, wy + 240);
        untilMarker(*h, &x);
        push({wheelEvent(0, 1.0f), separator(), wheelEvent(0, 3.5f), separator(), wheelEvent(0, -0.5f),
              separator(), wheelEvent(1.0f, 0), separator(), wheelEvent(-2.0f, 0)});
        wheel = untilMarker(*h);

        // The click keeps its own position; the later motion is behind the
        // capture toggle and never goes out.
        push({motionEvent(100, 160), buttonEvent(true, 100, 160), buttonEvent(false, 100, 160), captureToggle(true),
              captureToggle(false), motionEvent(500, 300)});
        moveClickMove = withoutKeys(untilMarker(*h));
    });
    SDL_DelEventWatch(SizeWatch::watch, &size);
    ASSERT_TRUE(resized);
    ASSERT_TRUE(active);
    ASSERT_EQ(letterbox.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(i);
        if (rows[i].host == nullptr) {
            EXPECT_TRUE(letterbox[i].empty()) << joined(letterbox[i]);
        }
        else {
            EXPECT_EQ(letterbox[i], std::vector<std::string>{rows[i].host});
        }
    }
    EXPECT_EQ(burst, std::vector<std::string>{"position 109 109 640 360"});
    EXPECT_EQ(barClick, std::vector<std::string>{"button up 1"});
    EXPECT_TRUE(draggedOff);
    EXPECT_TRUE(draggedFurther);
    ASSERT_FALSE(drag.empty());
    EXPECT_EQ(drag.back(), "button up 1") << joined(drag);
    EXPECT_EQ(wheel, (std::vector<std::string>{"scroll 120", "scroll 120", "scroll -60", "hscroll 120",
                                               "hscroll -120"}));
    EXPECT_EQ(moveClickMove, (std::vector<std::string>{"position 100 100 640 360", "button down 1", "button up 1"}));
}

TEST_F(InputStream, SwappedButtonsExchangeOnlyLeftAndRight)
{
    prefs_->absoluteMouseMode = true;
    prefs_->swapMouseButtons = true;
    struct Row {
        Uint8 button;
        int host; // the button the host gets
    };
    const std::vector<Row> rows = {{SDL_BUTTON_LEFT, 3},
                                   {SDL_BUTTON_MIDDLE, 2},
                                   {SDL_BUTTON_RIGHT, 1},
                                   {SDL_BUTTON_X1, 4},
                                   {SDL_BUTTON_X2, 5}};
    std::vector<std::vector<std::string>> got;
    auto h = host();
    ASSERT_TRUE(h->computer);
    stream(*h, [&](XWindowProbe&, XWindow, XTestInput&) {
        for (const Row& row : rows) {
            push({buttonEvent(true, 320, 180, row.button), buttonEvent(false, 320, 180, row.button)});
            got.push_back(untilMarker(*h));
        }
    });
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(static_cast<int>(rows[i].button));
        const std::string b = std::to_string(rows[i].host);
        EXPECT_EQ(got[i], (std::vector<std::string>{"button down " + b, "button up " + b}));
    }
}

namespace {

struct RegionLockCase {
    const char* name;
    StreamingPreferences::WindowMode window;
    int streamWidth, streamHeight;
    bool lockedAtStart; // the automatic rule: full screen on the only display
    // The window covers the screen. No window manager here grants that to the
    // X window, so the test does (the pointer then never leaves the window).
    bool coversTheScreen;
};

class InputRegionLock : public InputStream, public ::testing::WithParamInterface<RegionLockCase>
{
};

} // namespace

// While locked (and capture is on) the real pointer cannot leave the video,
// pushed however far past its edges; the combination flips the lock, and
// flips it back.
TEST_P(InputRegionLock, PointerStaysOnTheVideoWhileLocked)
{
    const RegionLockCase& c = GetParam();
    prefs_->absoluteMouseMode = true;
    prefs_->windowMode = c.window;
    prefs_->width = c.streamWidth;
    prefs_->height = c.streamHeight;
    SdlLogCapture log;
    const std::string message = "Detected pointer region lock toggle combo";
    int wx = 0, wy = 0, ww = 0, wh = 0;
    struct Push {
        const char* name;
        int dx, dy;
    };
    // Far past every edge, from the middle of the window.
    const std::vector<Push> pushes = {
        {"left", -3000, 0}, {"right", 3000, 0}, {"up", 0, -3000}, {"down", 0, 3000}, {"corner", -3000, 3000}};
    // Where each push ended: at the start, after the combination, after it again.
    std::vector<std::vector<std::pair<int, int>>> phases(3);
    bool toggled = false;
    auto h = host();
    ASSERT_TRUE(h->computer);
    stream(*h, [&](XWindowProbe& probe, XWindow window, XTestInput& x) {
        if (c.coversTheScreen) {
            probe.place(window, 0, 0, 1280, 720);
            waitFor([&] { return probe.geometry(window, &wx, &wy, &ww, &wh) && ww == 1280 && wh == 720; });
        }
        probe.geometry(window, &wx, &wy, &ww, &wh);
        for (size_t phase = 0; phase < phases.size(); phase++) {
            if (phase > 0) {
                x.moveTo(wx + ww / 2, wy + wh / 2);
                combo(x, KEY_L);
                untilMarker(*h, &x);
            }
            for (const Push& push : pushes) {
                x.moveTo(wx + ww / 2, wy + wh / 2);
                x.moveBy(push.dx, push.dy);
                std::pair<int, int> at{-1, -1};
                x.pointer(&at.first, &at.second);
                phases[phase].push_back(at);
            }
        }
        toggled = log.count(SDL_LOG_PRIORITY_INFO, message) == 2;
    });
    ASSERT_TRUE(toggled);
    ASSERT_GT(ww, 0);
    // The video, fitted into the window and centred.
    const double scale = std::min(static_cast<double>(ww) / c.streamWidth, static_cast<double>(wh) / c.streamHeight);
    const int vw = static_cast<int>(c.streamWidth * scale);
    const int vh = static_cast<int>(c.streamHeight * scale);
    const int vx = wx + (ww - vw) / 2;
    const int vy = wy + (wh - vh) / 2;
    // Away from the screen's left edge, the video's is the lock's own.
    ASSERT_GT(vx, 0);
    for (size_t phase = 0; phase < phases.size(); phase++) {
        SCOPED_TRACE("phase " + std::to_string(phase));
        ASSERT_EQ(phases[phase].size(), pushes.size());
        const bool locked = phase == 1 ? !c.lockedAtStart : c.lockedAtStart;
        if (!locked) {
            // Free: the pointer reaches the screen's edges.
            EXPECT_EQ(phases[phase][0].first, 0);
            EXPECT_EQ(phases[phase][1].first, 1279);
            continue;
        }
        for (size_t i = 0; i < pushes.size(); i++) {
            SCOPED_TRACE(pushes[i].name);
            EXPECT_GE(phases[phase][i].first, vx);
            EXPECT_LE(phases[phase][i].first, vx + vw);
            EXPECT_GE(phases[phase][i].second, vy);
            EXPECT_LE(phases[phase][i].second, vy + vh);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, InputRegionLock,
    ::testing::Values(
        // A window: free until the combination locks it; the window is the video.
        RegionLockCase{"windowed", kWindowed, 640, 360, false, false},
        // Full screen on the only display: locked from the start; the video
        // has bars beside it.
        RegionLockCase{"full_screen_letterboxed", kFullScreen, 640, 480, true, true}),
    [](const ::testing::TestParamInfo<RegionLockCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Touch, through the touch-device seam

namespace {

std::vector<std::string> buttonsOnly(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        if (line.rfind("button ", 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

SdlInputHandler::TouchTimerIntervals intervals(Uint32 longPress, Uint32 drag, Uint32 release)
{
    SdlInputHandler::TouchTimerIntervals i;
    i.longPressMs = longPress;
    i.dragMs = drag;
    i.buttonReleaseMs = release;
    return i;
}

constexpr Uint32 kNever = 600000;

} // namespace

TEST_F(InputStream, AbsoluteTouchSendsTouchAndPenEvents)
{
    prefs_->absoluteTouchMode = true;
    std::vector<std::string> finger, pen, wide, trackpad;
    auto h = host();
    ASSERT_TRUE(h->computer);
    const SDL_FingerID wideId = static_cast<SDL_FingerID>(0x1234567800000001ll);
    stream(*h, [&](XWindowProbe&, XWindow, XTestInput&) {
        setFingers({7});
        push({fingerEvent(SDL_FINGERDOWN, kTouchScreen, 7, 0.5f, 0.25f, 1000),
              fingerEvent(SDL_FINGERMOTION, kTouchScreen, 7, 0.75f, 0.5f, 1010),
              fingerEvent(SDL_FINGERUP, kTouchScreen, 7, 0.75f, 0.5f, 1020, 0, 0, 0)});
        finger = untilMarker(*h);
        push({fingerEvent(SDL_FINGERDOWN, kPen, 3, 0.25f, 1.0f, 1100, 0, 0, 0.5f)});
        pen = untilMarker(*h);
        push({fingerEvent(SDL_FINGERDOWN, kTouchScreen, wideId, 0.0f, 0.0f, 1200)});
        wide = untilMarker(*h);
        push({fingerEvent(SDL_FINGERDOWN, kTrackpad, 1, 0.5f, 0.5f, 1300)});
        trackpad = untilMarker(*h);
    });
    EXPECT_EQ(finger, (std::vector<std::string>{
                          "touch type=1 id=7 rotation=65535 x=0.5000 y=0.2500 pressure=1.000",
                          "touch type=3 id=7 rotation=65535 x=0.7500 y=0.5000 pressure=1.000",
                          "touch type=2 id=7 rotation=65535 x=0.7500 y=0.5000 pressure=0.000",
                      }));
    EXPECT_EQ(pen, (std::vector<std::string>{
                       "pen type=1 tool=1 buttons=0 x=0.2500 y=1.0000 pressure=0.500 rotation=65535 tilt=255"}));
    char bytes[8];
    memcpy(bytes, &wideId, sizeof(bytes));
    const unsigned crc = qChecksum(QByteArrayView(bytes, 8), Qt::ChecksumIso3309);
    EXPECT_EQ(wide, (std::vector<std::string>{"touch type=1 id=" + std::to_string(crc) +
                                              " rotation=65535 x=0.0000 y=0.0000 pressure=1.000"}));
    EXPECT_TRUE(trackpad.empty()) << joined(trackpad);
}

TEST_F(InputStream, EmulatedTouchForHostsWithoutTouch)
{
    prefs_->absoluteTouchMode = true;
    std::vector<std::string> tap, doubleTap, longPress, lift;
    auto h = host({"--generation", "gfe"});
    ASSERT_TRUE(h->computer);
    stream(*h, [&](XWindowProbe&, XWindow, XTestInput&) {
        SdlInputHandler::setTouchTimerIntervals(intervals(kNever, kNever, kNever));
        setFingers({5});
        push({fingerEvent(SDL_FINGERDOWN, kTouchScreen, 5, 0.5f, 0.5f, 5000),
              fingerEvent(SDL_FINGERUP, kTouchScreen, 5, 0.5f, 0.5f, 5050)});
        tap = untilMarker(*h);
        // Again within 250 ms and 0.025: the press lands where the first did.
        push({fingerEvent(SDL_FINGERDOWN, kTouchScreen, 6, 0.51f, 0.51f, 5200),
              fingerEvent(SDL_FINGERUP, kTouchScreen, 6, 0.51f, 0.51f, 5210)});
        doubleTap = untilMarker(*h);
        // Held still: the left press turns into a right one.
        SdlInputHandler::setTouchTimerIntervals(intervals(20, kNever, kNever));
        push({fingerEvent(SDL_FINGERDOWN, kTouchScreen, 8, 0.25f, 0.25f, 9000)});
        std::string line;
        hostSays(*h, "INPUT button down 3", &line);
        longPress = untilMarker(*h);
        push({fingerEvent(SDL_FINGERUP, kTouchScreen, 8, 0.25f, 0.25f, 9800)});
        lift = untilMarker(*h);
    });
    EXPECT_EQ(tap.front(), "position 320 180 640 360") << joined(tap);
    EXPECT_EQ(buttonsOnly(tap), (std::vector<std::string>{"button down 1", "button up 1", "button up 3"}));
    EXPECT_EQ(doubleTap.front(), "button down 1") << joined(doubleTap);
    EXPECT_EQ(buttonsOnly(doubleTap), (std::vector<std::string>{"button down 1", "button up 1", "button up 3"}));
    EXPECT_EQ(buttonsOnly(lift), (std::vector<std::string>{"button up 1", "button up 3"}));
}

TEST_F(InputStream, RelativeTouchTapsAndDrag)
{
    prefs_->absoluteTouchMode = false;
    std::vector<std::string> tap, twoFingerTap, secondLift, motion, drag;
    bool tapReleased = false;
    bool rightReleased = false;
    auto h = host();
    ASSERT_TRUE(h->computer);
    stream(*h, [&](XWindowProbe&, XWindow, XTestInput&) {
        SdlInputHandler::setTouchTimerIntervals(intervals(kNever, kNever, 1));
        setFingers({9});
        push({fingerEvent(SDL_FINGERDOWN, kTouchScreen, 9, 0.5f, 0.5f, 20000),
              fingerEvent(SDL_FINGERUP, kTouchScreen, 9, 0.5f, 0.5f, 20100)});
        tap = untilMarker(*h);
        tapReleased = contains(tap, "button up 1") || hostSays(*h, "INPUT button up 1");

        setFingers({9, 10});
        push({fingerEvent(SDL_FINGERDOWN, kTouchScreen, 9, 0.5f, 0.5f, 21000),
              fingerEvent(SDL_FINGERDOWN, kTouchScreen, 10, 0.6f, 0.5f, 21010),
              fingerEvent(SDL_FINGERUP, kTouchScreen, 10, 0.6f, 0.5f, 21050)});
        twoFingerTap = untilMarker(*h);
        rightReleased = contains(twoFingerTap, "button up 3") || hostSays(*h, "INPUT button up 3");
        setFingers({9});
        push({fingerEvent(SDL_FINGERUP, kTouchScreen, 9, 0.5f, 0.5f, 21060)});
        secondLift = untilMarker(*h);

        // Moving finger: the pointer follows by the stream's size, no tap.
        push({fingerEvent(SDL_FINGERDOWN, kTouchScreen, 9, 0.5f, 0.5f, 22000),
              fingerEvent(SDL_FINGERMOTION, kTouchScreen, 9, 0.55f, 0.6f, 22010, 0.05f, 0.1f),
              fingerEvent(SDL_FINGERUP, kTouchScreen, 9, 0.55f, 0.6f, 22020)});
        motion = untilMarker(*h);

        // Held: a left drag that the lift ends.
        SdlInputHandler::setTouchTimerIntervals(intervals(kNever, 20, 1));
        push({fingerEvent(SDL_FINGERDOWN, kTouchScreen, 9, 0.5f, 0.5f, 23000)});
        hostSays(*h, "INPUT button down 1");
        push({fingerEvent(SDL_FINGERUP, kTouchScreen, 9, 0.5f, 0.5f, 24000)});
        drag = untilMarker(*h);
    });
    EXPECT_EQ(buttonsOnly(tap).front(), "button down 1") << joined(tap);
    EXPECT_TRUE(tapReleased);
    EXPECT_EQ(buttonsOnly(twoFingerTap).front(), "button down 3") << joined(twoFingerTap);
    EXPECT_TRUE(rightReleased);
    EXPECT_TRUE(secondLift.empty()) << joined(secondLift);
    EXPECT_EQ(motion, (std::vector<std::string>{"move 32 36"}));
    EXPECT_EQ(drag, (std::vector<std::string>{"button up 1"}));
}

// Lifts racing drag timers that are due at once, and a handler destroyed
// with its timers due: the host is left with the button released, and
// nothing runs after the end.
TEST_F(InputStream, LiftsRacingDragsLeaveNoButtonHeld)
{
    prefs_->absoluteTouchMode = false;
    bool released = false;
    int presses = 0;
    auto h = host();
    ASSERT_TRUE(h->computer);
    stream(*h, [&](XWindowProbe&, XWindow, XTestInput&) {
        SdlInputHandler::setTouchTimerIntervals(intervals(kNever, 1, 1));
        setFingers({9});
        Uint32 t = 30000;
        // Each lift is queued while the drag timer of its press is due:
        // whichever comes first, the press must end released.
        for (int i = 0; i < 60; i++) {
            push({fingerEvent(SDL_FINGERDOWN, kTouchScreen, 9, 0.5f, 0.5f, t)});
            push({fingerEvent(SDL_FINGERUP, kTouchScreen, 9, 0.5f, 0.5f, t + (i % 2 == 0 ? 10u : 400u))});
            t += 1000;
        }
        const std::vector<std::string> lines = untilMarker(*h);
        bool down = false;
        for (const std::string& line : lines) {
            if (line == "button down 1") {
                down = true;
                presses++;
            }
            else if (line == "button up 1") {
                down = false;
            }
        }
        // A tap's release may still be due.
        released = !down || hostSays(*h, "INPUT button up 1", nullptr, 30000);
        // The stream ends with a drag and a tap release due.
        SdlInputHandler::setTouchTimerIntervals(intervals(1, 1, 1));
        SDL_Event quit = {};
        quit.type = SDL_QUIT;
        push({fingerEvent(SDL_FINGERDOWN, kTouchScreen, 9, 0.5f, 0.5f, t),
              fingerEvent(SDL_FINGERUP, kTouchScreen, 9, 0.5f, 0.5f, t + 10),
              fingerEvent(SDL_FINGERDOWN, kTouchScreen, 9, 0.5f, 0.5f, t + 20), quit});
    });
    EXPECT_GE(presses, 30);
    EXPECT_TRUE(released);
}

// ---------------------------------------------------------------------------
// Host feedback through the stream's event loop

// What the host asks of a gamepad travels as the session's user events to
// the handler on the main thread and on to the pad; a request for a
// controller number without a pad goes nowhere.
TEST_F(InputStream, HostFeedbackReachesAPadInTheStream)
{
    using gamepadtest::VirtualPad;
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    bool arrived = false;
    bool fed = false;
    std::vector<std::pair<Uint16, Uint16>> rumbles, triggerRumbles;
    std::vector<std::array<Uint8, 3>> leds;
    std::vector<std::vector<Uint8>> effects;
    {
        VirtualPad pad({"Quorvalen Test DualSense", 0x054c, 0x0ce6});
        ASSERT_NE(pad.joystick, nullptr);
        auto h = host();
        ASSERT_TRUE(h->computer);
        stream(*h, [&](XWindowProbe&, XWindow, XTestInput&) {
            arrived = countPrefix(startInputs_, "arrival pad=0 ") == 1 || hostSays(*h, "INPUT arrival pad=0 ");
            if (!arrived) {
                return;
            }
            // Pad 1 does not exist: only pad 0's requests arrive.
            for (const char* command : {"led 1 9 9 9", "rumble 1 9 9", "rumbletriggers 1 9 9", "adaptive 1 12 1 2",
                                        "rumble 0 1000 2000", "rumbletriggers 0 3000 4000", "adaptive 0 12 1 2",
                                        "led 0 10 20 30"}) {
                h->process->command(command);
            }
            // The last request is the LED's: by then the others are through.
            fed = waitFor([&] {
                std::lock_guard<std::mutex> guard(pad.feedback.lock);
                return !pad.feedback.leds.empty();
            });
            std::lock_guard<std::mutex> guard(pad.feedback.lock);
            rumbles = pad.feedback.rumbles;
            triggerRumbles = pad.feedback.triggerRumbles;
            leds = pad.feedback.leds;
            effects = pad.feedback.effects;
        });
    }
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    ASSERT_TRUE(arrived) << joined(startInputs_);
    ASSERT_TRUE(fed);
    EXPECT_EQ(rumbles, (std::vector<std::pair<Uint16, Uint16>>{{1000, 2000}}));
    EXPECT_EQ(triggerRumbles, (std::vector<std::pair<Uint16, Uint16>>{{3000, 4000}}));
    EXPECT_EQ(leds, (std::vector<std::array<Uint8, 3>>{{10, 20, 30}}));
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_EQ(effects[0].size(), 47u);
}
