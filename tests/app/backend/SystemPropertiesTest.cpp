// System properties on X servers the tests start (SDL's x11 driver): the
// displays as the server has them, the decoder probe on its thread (held
// at a gate by a stand-in decoder where a test needs it running), and the
// joystick query with SDL's virtual joysticks.
#include "backend/systemproperties.h"

#include "settings/mappingfetcher.h"
#include "streaming/session.h"
#include "streaming/video/decoder.h"

#include "../streaming/SdlLogCapture.h"
#include "../streaming/XvfbServer.h"

#include <QCoreApplication>
#include <QSettings>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using streamtest::SdlLogCapture;
using streamtest::XvfbServer;

// A decoder that waits at a gate until the test opens it, then answers with
// fixed facts; it records the thread and window it was probed with.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool timedOut = false;
    int entered = 0;
    std::thread::id thread;
    Uint32 windowId = 0;

    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
        timedOut = false;
        entered = 0;
        thread = {};
        windowId = 0;
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }

    bool waitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [this] { return entered > 0; });
    }
};

Gate g_Gate;

class GatedDecoder : public IVideoDecoder
{
public:
    bool initialize(PDECODER_PARAMETERS params) override
    {
        std::unique_lock<std::mutex> lock(g_Gate.mutex);
        g_Gate.entered++;
        g_Gate.thread = std::this_thread::get_id();
        g_Gate.windowId = SDL_GetWindowID(params->window);
        g_Gate.changed.notify_all();
        if (!g_Gate.changed.wait_for(lock, std::chrono::seconds(60), [] { return g_Gate.open; })) {
            g_Gate.timedOut = true;
        }
        return true;
    }
    bool isHardwareAccelerated() override { return true; }
    bool isAlwaysFullScreen() override { return true; }
    bool isHdrSupported() override { return false; }
    int getDecoderCapabilities() override { return CAPABILITY_PULL_RENDERER; }
    int getDecoderColorspace() override { return COLORSPACE_BT709; }
    int getDecoderColorRange() override { return COLORRANGE_LIMITED; }
    QSize getDecoderMaxResolution() override { return {4096, 2304}; }
    int submitDecodeUnit(PDECODE_UNIT) override { return SUBMIT_OK; }
    void renderFrameOnMainThread() override {}
    void setHdrMode(bool) override {}
    bool notifyWindowChanged(PWINDOW_STATE_CHANGE_INFO) override { return false; }
    IFFmpegRenderer* getBackendRenderer() override { return nullptr; }
};

// Counts a signal's emissions (connected for the object's life).
class SignalCount
{
public:
    template <typename Signal> SignalCount(SystemProperties* object, Signal signal)
    {
        QObject::connect(object, signal, [this] { m_Count++; });
    }
    int count() const { return m_Count; }

private:
    int m_Count = 0;
};

IVideoDecoder* makeGatedDecoder(bool)
{
    return new GatedDecoder();
}

void startX11(XvfbServer*& xvfb, const std::string& screen)
{
    xvfb = new XvfbServer(screen);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    // SDL's X11 driver opens D-Bus connections it never closes: keep it off
    // the machine's buses.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus", 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus", 1);
    // The joystick query builds the gamepad mappings, whose first use starts
    // the run's database download: it fails at once here.
    QSettings().setValue(MappingFetcher::kServerSettingKey, "https://127.0.0.1:1");
}

QThread* probeThread(SystemProperties& properties)
{
    for (QThread* thread : properties.findChildren<QThread*>()) {
        if (thread->objectName() == "System Properties Async Query Thread") {
            return thread;
        }
    }
    return nullptr;
}

// Every posted event of the main thread, the queued probe results among them.
void drainPostedEvents()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

class SystemPropertiesX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startX11(s_Xvfb, "1600x900x24"); }

    static void TearDownTestSuite()
    {
        delete s_Xvfb;
        s_Xvfb = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_Xvfb->running()) << "Xvfb did not start";
        // Held by the test, so a surplus release of the subsystem shows.
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        g_Gate.reset();
    }

    void TearDown() override
    {
        g_Gate.release();
        Session::setDecoderFactory(nullptr);
        // Everything gone, so the next suite's X server starts from scratch.
        SDL_Quit();
    }

    static XvfbServer* s_Xvfb;
};

XvfbServer* SystemPropertiesX11::s_Xvfb = nullptr;

TEST_F(SystemPropertiesX11, FixedFactsOfThisMachine)
{
    SystemProperties properties;
    EXPECT_FALSE(properties.property("isRunningWayland").toBool());
    EXPECT_FALSE(properties.property("isDarwin").toBool());
    EXPECT_EQ(properties.property("hasBrowser"), properties.property("hasDesktopEnvironment"));
    EXPECT_TRUE(properties.property("hasDiscordIntegration").toBool());
    EXPECT_FALSE(properties.property("usesMaterial3Theme").toBool()) << "Qt here is 6.4";
    EXPECT_EQ(properties.property("versionString").toString(), "6.1.0");
    // Before any probe: decoder assumed able, nothing limited.
    EXPECT_TRUE(properties.property("hasHardwareAcceleration").toBool());
    EXPECT_FALSE(properties.property("rendererAlwaysFullScreen").toBool());
    EXPECT_EQ(properties.property("maximumResolution").toSize(), QSize(0, 0));
    EXPECT_TRUE(properties.property("supportsHdr").toBool());
    EXPECT_EQ(properties.property("unmappedGamepads").toString(), "");
}

TEST_F(SystemPropertiesX11, DisplaysAsTheServerHasThem)
{
    SystemProperties properties;
    properties.waitForAsyncLoad(); // nothing started: returns at once
    EXPECT_TRUE(properties.getNativeResolution(0).isNull());

    properties.refreshDisplays();
    EXPECT_EQ(properties.getNativeResolution(0), QRect(0, 0, 1600, 900));
    EXPECT_EQ(properties.getSafeAreaResolution(0), QRect(0, 0, 1600, 900));
    // Xvfb gives its modes no refresh rate.
    EXPECT_EQ(properties.getRefreshRate(0), 0);
    for (int index : {-1, 1, 1000}) {
        const QRect none = properties.getNativeResolution(index);
        EXPECT_TRUE(none.x() == 0 && none.y() == 0 && none.width() == 0 && none.height() == 0) << index;
        EXPECT_TRUE(properties.getSafeAreaResolution(index).isNull()) << index;
        EXPECT_EQ(properties.getRefreshRate(index), 0) << index;
    }
    EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u) << "the lists give the subsystem back once, no more";
}

TEST_F(SystemPropertiesX11, RefreshRatesNearSixtyAndThirtySnap)
{
    const std::pair<int, int> cases[] = {{57, 57}, {58, 60}, {59, 60}, {60, 60}, {62, 60}, {63, 63},
                                         {27, 27}, {28, 30}, {29, 30}, {32, 30}, {33, 33}, {144, 144},
                                         {0, 0}};
    for (const auto& [rate, expected] : cases) {
        EXPECT_EQ(SystemProperties::normalizeRefreshRate(rate), expected) << rate;
    }
}

// The real decoders of this machine: none of them is hardware.
TEST_F(SystemPropertiesX11, ProbeWithTheRealDecoders)
{
    SystemProperties properties;
    SignalCount hardware(&properties, &SystemProperties::hasHardwareAccelerationChanged);
    properties.startAsyncLoad();
    QThread* thread = probeThread(properties);
    ASSERT_NE(thread, nullptr);
    properties.waitForAsyncLoad();
    EXPECT_TRUE(thread->isFinished());
    EXPECT_FALSE(properties.property("hasHardwareAcceleration").toBool());
    EXPECT_EQ(hardware.count(), 1);
    EXPECT_FALSE(properties.property("rendererAlwaysFullScreen").toBool());
    EXPECT_EQ(properties.getNativeResolution(0), QRect(0, 0, 1600, 900));
}

TEST_F(SystemPropertiesX11, ProbeOnItsThreadAndWaitFreesTheWindow)
{
    Session::setDecoderFactory(makeGatedDecoder);
    SystemProperties properties;
    SignalCount hardware(&properties, &SystemProperties::hasHardwareAccelerationChanged);
    SignalCount fullScreen(&properties, &SystemProperties::rendererAlwaysFullScreenChanged);
    SignalCount maxResolution(&properties, &SystemProperties::maximumResolutionChanged);
    SignalCount hdr(&properties, &SystemProperties::supportsHdrChanged);

    properties.startAsyncLoad();
    QThread* thread = probeThread(properties);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(g_Gate.waitEntered());
    EXPECT_NE(g_Gate.thread, std::this_thread::get_id());
    const Uint32 windowId = g_Gate.windowId;
    ASSERT_NE(windowId, 0u);
    ASSERT_NE(SDL_GetWindowFromID(windowId), nullptr);

    // A second start does nothing.
    properties.startAsyncLoad();
    EXPECT_EQ(probeThread(properties), thread);

    g_Gate.release();
    properties.waitForAsyncLoad();
    EXPECT_FALSE(g_Gate.timedOut);
    EXPECT_EQ(g_Gate.entered, 1);

    // Applied before the wait returned, not at some later turn of the event
    // loop: a stream may use SDL's video subsystem right away.
    EXPECT_EQ(SDL_GetWindowFromID(windowId), nullptr) << "the test window is gone";
    EXPECT_TRUE(properties.property("hasHardwareAcceleration").toBool());
    EXPECT_TRUE(properties.property("rendererAlwaysFullScreen").toBool());
    EXPECT_EQ(properties.property("maximumResolution").toSize(), QSize(4096, 2304));
    EXPECT_FALSE(properties.property("supportsHdr").toBool());
    EXPECT_EQ(hardware.count(), 0) << "unchanged";
    EXPECT_EQ(fullScreen.count(), 1);
    EXPECT_EQ(maxResolution.count(), 1);
    EXPECT_EQ(hdr.count(), 1);

    // The queued results arrive later and change nothing; the subsystem is
    // given back once.
    drainPostedEvents();
    EXPECT_EQ(fullScreen.count(), 1);
    EXPECT_EQ(maxResolution.count(), 1);
    EXPECT_EQ(hdr.count(), 1);
    EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

TEST_F(SystemPropertiesX11, QueuedResultsAloneFinishTheProbe)
{
    Session::setDecoderFactory(makeGatedDecoder);
    SystemProperties properties;
    SignalCount fullScreen(&properties, &SystemProperties::rendererAlwaysFullScreenChanged);
    properties.startAsyncLoad();
    ASSERT_TRUE(g_Gate.waitEntered());
    const Uint32 windowId = g_Gate.windowId;
    g_Gate.release();

    QThread* thread = probeThread(properties);
    ASSERT_TRUE(thread->wait(60000));
    drainPostedEvents();
    EXPECT_EQ(fullScreen.count(), 1);
    EXPECT_EQ(SDL_GetWindowFromID(windowId), nullptr);
    properties.waitForAsyncLoad();
    EXPECT_EQ(fullScreen.count(), 1);
    EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

TEST_F(SystemPropertiesX11, RefreshDuringAProbeReturnsWithTheListsItHas)
{
    Session::setDecoderFactory(makeGatedDecoder);
    SystemProperties properties;
    properties.startAsyncLoad();
    ASSERT_TRUE(g_Gate.waitEntered());
    EXPECT_EQ(properties.getNativeResolution(0), QRect(0, 0, 1600, 900));

    // Returns while the probe is held at the gate: it did not wait for the
    // probe, and made no SDL call beside it. The lists read just before the
    // probe stay.
    properties.refreshDisplays();
    EXPECT_EQ(properties.getNativeResolution(0), QRect(0, 0, 1600, 900));
    EXPECT_FALSE(g_Gate.timedOut);

    g_Gate.release();
    properties.waitForAsyncLoad();
    EXPECT_FALSE(g_Gate.timedOut);
    EXPECT_EQ(properties.getNativeResolution(0), QRect(0, 0, 1600, 900));
    properties.refreshDisplays();
    EXPECT_EQ(properties.getNativeResolution(0), QRect(0, 0, 1600, 900));
}

TEST_F(SystemPropertiesX11, DestroyedWhileProbing)
{
    Session::setDecoderFactory(makeGatedDecoder);
    Uint32 windowId = 0;
    {
        SystemProperties properties;
        properties.startAsyncLoad();
        ASSERT_TRUE(g_Gate.waitEntered());
        windowId = g_Gate.windowId;
        g_Gate.release();
    }
    EXPECT_EQ(SDL_GetWindowFromID(windowId), nullptr);
    drainPostedEvents();
    EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

struct JoystickCase {
    const char* name;
    SDL_JoystickType type;
    int axes;
    int buttons;
    bool listed;
};

void PrintTo(const JoystickCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnmappedGamepads : public SystemPropertiesX11, public ::testing::WithParamInterface<JoystickCase> {};

TEST_P(UnmappedGamepads, ListedAndAnnouncedOnlyWhenOneLooksLikeAPad)
{
    const JoystickCase& c = GetParam();
    Session::setDecoderFactory(makeGatedDecoder);
    g_Gate.release();
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = static_cast<Uint16>(c.type);
    desc.naxes = static_cast<Uint16>(c.axes);
    desc.nbuttons = static_cast<Uint16>(c.buttons);
    desc.name = "Quorvalen Test Stick";
    desc.vendor_id = 0x1209;
    desc.product_id = 0x0007;
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(index, 0) << SDL_GetError();
    const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);

    {
        SystemProperties properties;
        SignalCount changed(&properties, &SystemProperties::unmappedGamepadsChanged);
        properties.startAsyncLoad();
        EXPECT_EQ(properties.property("unmappedGamepads").toString(), c.listed ? "Quorvalen Test Stick" : "");
        EXPECT_EQ(changed.count(), c.listed ? 1 : 0);
        properties.waitForAsyncLoad();
    }

    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (SDL_JoystickGetDeviceInstanceID(i) == id) {
            SDL_JoystickDetachVirtual(i);
        }
    }
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
}

const JoystickCase kJoystickCases[] = {
    {"PadShapedWithoutMapping", SDL_JOYSTICK_TYPE_UNKNOWN, 6, 12, true},
    {"MappedGamepad", SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, false},
    {"TooFewButtons", SDL_JOYSTICK_TYPE_UNKNOWN, 6, 7, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnmappedGamepads, ::testing::ValuesIn(kJoystickCases),
                         [](const ::testing::TestParamInfo<JoystickCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A screen larger than 8K

class SystemPropertiesOver8K : public SystemPropertiesX11 {
protected:
    static void SetUpTestSuite() { startX11(s_Xvfb, "8200x4608x24"); }
};

TEST_F(SystemPropertiesOver8K, ScreenSkippedAndNoCallBesideTheProbe)
{
    Session::setDecoderFactory(makeGatedDecoder);
    SdlLogCapture log;
    const std::string skipped = "Skipping resolution over 8K: 8200x4608";
    SystemProperties properties;
    properties.startAsyncLoad();
    ASSERT_TRUE(g_Gate.waitEntered());
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, skipped), 1);
    EXPECT_TRUE(properties.getNativeResolution(0).isNull());
    EXPECT_TRUE(properties.getSafeAreaResolution(0).isNull());

    // The display lists are not read on this thread while the probe holds
    // the video subsystem: no second warning yet.
    properties.refreshDisplays();
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, skipped), 1);

    // Read again once the probe has ended, before the wait returns.
    g_Gate.release();
    properties.waitForAsyncLoad();
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, skipped), 2);
    EXPECT_TRUE(properties.getNativeResolution(0).isNull());

    properties.refreshDisplays();
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, skipped), 3);
    EXPECT_TRUE(properties.getNativeResolution(0).isNull());
}

// ---------------------------------------------------------------------------
// No video at all

TEST(SystemPropertiesNoVideo, FailureKeepsTheInitialFacts)
{
    setenv("SDL_VIDEODRIVER", "no-such-driver", 1);
    QSettings().setValue(MappingFetcher::kServerSettingKey, "https://127.0.0.1:1");
    SdlLogCapture log;
    SystemProperties properties;
    properties.startAsyncLoad();
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "SDL_InitSubSystem(SDL_INIT_VIDEO) failed: "), 1);
    EXPECT_EQ(probeThread(properties), nullptr);
    properties.waitForAsyncLoad();
    EXPECT_TRUE(properties.property("hasHardwareAcceleration").toBool());
    EXPECT_TRUE(properties.property("supportsHdr").toBool());
    EXPECT_EQ(properties.property("maximumResolution").toSize(), QSize(0, 0));

    properties.refreshDisplays();
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_ERROR, "SDL_InitSubSystem(SDL_INIT_VIDEO) failed: "), 2);
    EXPECT_TRUE(properties.getNativeResolution(0).isNull());
    SDL_Quit();
}

} // namespace
