// Gamepad navigation on a real QML window (Xvfb, xcb) driven by SDL virtual
// pads in this process. An application-wide event filter records every key
// the windows and the page's focused item receive.
//
// Synchronising with the 50 ms polling: a user event pushed onto SDL's queue
// is taken off by the next poll, so once it is gone a whole poll has run
// after the push (its joystick update saw every pad change made before the
// push, and its key handlers have returned).
#include "gui/sdlgamepadkeynavigation.h"
#include "settings/mappingfetcher.h"
#include "settings/mappingmanager.h"
#include "settings/path.h"
#include "settings/streamingpreferences.h"

#include "../streaming/input/VirtualPad.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRasterWindow>
#include <QSettings>
#include <QTimer>

#include <SDL.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using gamepadtest::PadSpec;
using gamepadtest::VirtualPad;

const PadSpec kPad{"Quorvalen Nav Pad", 0x1209, 0x0101};
const PadSpec kSecondPad{"Quorvalen Nav Pad Two", 0x1209, 0x0102};
// SDL makes no mapping of its own for an arcade stick.
const PadSpec kArcadeStick{"Quorvalen Nav Arcade", 0x1209, 0x0103, SDL_JOYSTICK_TYPE_ARCADE_STICK};

struct SeenKey {
    QEvent::Type type;
    int key;
    Qt::KeyboardModifiers modifiers;
    bool autoRepeat;
    int count;
    QString text;
    Uint32 ticks;
    QObject* receiver;
};

std::string describe(const std::vector<SeenKey>& keys)
{
    std::string out;
    for (const SeenKey& k : keys) {
        out += (k.type == QEvent::KeyPress ? "press " : "release ") + std::to_string(k.key) + "/" +
               std::to_string(k.modifiers.toInt()) + "; ";
    }
    return out.empty() ? "(none)" : out;
}

// Every key event that reaches a window (where the navigation sends them)
// and the page's focused item (where Qt Quick delivers them).
class KeyLog : public QObject
{
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
            const auto* k = static_cast<QKeyEvent*>(event);
            const SeenKey seen{event->type(), k->key(),     k->modifiers(), k->isAutoRepeat(),
                               k->count(),    k->text(),    SDL_GetTicks(), watched};
            if (watched->isWindowType()) {
                windowKeys.push_back(seen);
            }
            else if (watched->objectName() == QLatin1String("recorder")) {
                itemKeys.push_back(seen);
            }
        }
        return false;
    }

    void clear()
    {
        windowKeys.clear();
        itemKeys.clear();
    }

    std::vector<SeenKey> windowKeys;
    std::vector<SeenKey> itemKeys;
};

// Runs the event loop until pred holds or the deadline passes. The short
// timer only wakes the loop to look at the deadline.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 30000)
{
    QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    wake.start(20);
    while (!pred()) {
        if (deadline.hasExpired()) {
            return pred();
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

constexpr Sint32 kPollMarkerCode = 0x4e6176;

class SdlGamepadKeyNavigationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Path::initialize(false);
        // The run's mapping download fails at once on loopback.
        QSettings().setValue(MappingFetcher::kServerSettingKey, "https://127.0.0.1:1");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();

        s_Log = new KeyLog;
        QCoreApplication::instance()->installEventFilter(s_Log);

        s_Engine = new QQmlEngine;
        QQmlComponent component(s_Engine, QUrl(QStringLiteral("qrc:/navtest/KeyRecorder.qml")));
        s_Page = qobject_cast<QQuickWindow*>(component.create());
        ASSERT_NE(s_Page, nullptr) << component.errorString().toStdString();
        s_Page->show();
        s_Page->requestActivate();
        ASSERT_TRUE(waitUntil([] { return s_Page->isActive(); })) << "the page never became the active window";
    }

    static void TearDownTestSuite()
    {
        delete s_Page;
        s_Page = nullptr;
        delete s_Engine;
        s_Engine = nullptr;
        if (s_Log != nullptr) {
            QCoreApplication::instance()->removeEventFilter(s_Log);
            delete s_Log;
            s_Log = nullptr;
        }
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    }

    void SetUp() override
    {
        ASSERT_NE(s_Page, nullptr);
        prefs = StreamingPreferences::get();
        prefs->swapFaceButtons = false;
        s_Page->setProperty("disableOnKey", 0);
        if (!s_Page->isActive()) {
            s_Page->requestActivate();
            ASSERT_TRUE(waitUntil([] { return s_Page->isActive(); }));
        }
    }

    void TearDown() override
    {
        if (s_Page != nullptr) {
            s_Page->setProperty("navigation", QVariant::fromValue<QObject*>(nullptr));
        }
        nav.reset();
        pads.clear();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        QSettings().remove(MappingManager::kSettingsArray);
        s_Log->clear();
    }

    VirtualPad& attach(const PadSpec& spec)
    {
        pads.push_back(std::make_unique<VirtualPad>(spec));
        return *pads.back();
    }

    // A fresh navigation, enabled, reported focused by the page, and past its
    // first poll.
    void start()
    {
        nav = std::make_unique<SdlGamepadKeyNavigation>(prefs);
        nav->enable();
        s_Page->setProperty("navigation", QVariant::fromValue<QObject*>(nav.get()));
        ASSERT_TRUE(polled()) << "the navigation never polled";
        s_Log->clear();
    }

    // True once a whole poll has run after this call.
    static bool polled()
    {
        SDL_Event marker;
        SDL_zero(marker);
        marker.type = SDL_USEREVENT;
        marker.user.code = kPollMarkerCode;
        if (SDL_PushEvent(&marker) != 1) {
            ADD_FAILURE() << SDL_GetError();
            return false;
        }
        return waitUntil([] { return !SDL_HasEvent(SDL_USEREVENT); });
    }

    bool pollingTimerRuns() const
    {
        auto* timer = nav->findChild<QTimer*>();
        return timer != nullptr && timer->isActive();
    }

    static bool waitForItemKeys(size_t count)
    {
        return waitUntil([count] { return s_Log->itemKeys.size() >= count; });
    }

    // Press and release of the button give exactly one press and one release
    // of the key, at the page.
    void expectOnePressOf(VirtualPad& pad, SDL_GameControllerButton button, int key,
                          Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        s_Log->clear();
        pad.button(button, true);
        ASSERT_TRUE(waitForItemKeys(1)) << "no key for the press";
        pad.button(button, false);
        ASSERT_TRUE(waitForItemKeys(2)) << "no key for the release";
        ASSERT_TRUE(polled());
        ASSERT_EQ(s_Log->itemKeys.size(), 2u) << describe(s_Log->itemKeys);
        EXPECT_EQ(s_Log->itemKeys[0].type, QEvent::KeyPress);
        EXPECT_EQ(s_Log->itemKeys[1].type, QEvent::KeyRelease);
        for (const SeenKey& k : s_Log->itemKeys) {
            EXPECT_EQ(k.key, key) << describe(s_Log->itemKeys);
            EXPECT_EQ(k.modifiers, modifiers);
        }
    }

    static inline KeyLog* s_Log = nullptr;
    static inline QQmlEngine* s_Engine = nullptr;
    static inline QQuickWindow* s_Page = nullptr;

    StreamingPreferences* prefs = nullptr;
    std::vector<std::unique_ptr<VirtualPad>> pads;
    std::unique_ptr<SdlGamepadKeyNavigation> nav;
};

// ---------------------------------------------------------------------------
// Buttons: the key of every button in both modes, with and without the
// face-button swap.

struct Want {
    int key = 0; // 0: the button gives no key
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
};

struct ButtonRow {
    const char* name;
    SDL_GameControllerButton button;
    Want normal;
    Want settings;
    Want normalSwapped;
    Want settingsSwapped;
};

const Want kShiftTab{Qt::Key_Tab, Qt::ShiftModifier};

const ButtonRow kButtonRows[] = {
    {"A", SDL_CONTROLLER_BUTTON_A, {Qt::Key_Return}, {Qt::Key_Space}, {Qt::Key_Escape}, {Qt::Key_Escape}},
    {"B", SDL_CONTROLLER_BUTTON_B, {Qt::Key_Escape}, {Qt::Key_Escape}, {Qt::Key_Return}, {Qt::Key_Space}},
    {"X", SDL_CONTROLLER_BUTTON_X, {Qt::Key_Menu}, {Qt::Key_Menu}, {Qt::Key_Hangup}, {Qt::Key_Hangup}},
    {"Y", SDL_CONTROLLER_BUTTON_Y, {Qt::Key_Hangup}, {Qt::Key_Hangup}, {Qt::Key_Menu}, {Qt::Key_Menu}},
    {"Start", SDL_CONTROLLER_BUTTON_START, {Qt::Key_Hangup}, {Qt::Key_Hangup}, {Qt::Key_Hangup}, {Qt::Key_Hangup}},
    {"DpadUp", SDL_CONTROLLER_BUTTON_DPAD_UP, {Qt::Key_Up}, kShiftTab, {Qt::Key_Up}, kShiftTab},
    {"DpadDown", SDL_CONTROLLER_BUTTON_DPAD_DOWN, {Qt::Key_Down}, {Qt::Key_Tab}, {Qt::Key_Down}, {Qt::Key_Tab}},
    {"DpadLeft", SDL_CONTROLLER_BUTTON_DPAD_LEFT, {Qt::Key_Left}, {Qt::Key_Left}, {Qt::Key_Left}, {Qt::Key_Left}},
    {"DpadRight", SDL_CONTROLLER_BUTTON_DPAD_RIGHT, {Qt::Key_Right}, {Qt::Key_Right}, {Qt::Key_Right},
     {Qt::Key_Right}},
    {"Back", SDL_CONTROLLER_BUTTON_BACK, {}, {}, {}, {}},
    {"Guide", SDL_CONTROLLER_BUTTON_GUIDE, {}, {}, {}, {}},
    {"LeftShoulder", SDL_CONTROLLER_BUTTON_LEFTSHOULDER, {}, {}, {}, {}},
    {"RightStick", SDL_CONTROLLER_BUTTON_RIGHTSTICK, {}, {}, {}, {}},
};

using ButtonCase = std::tuple<int, bool, bool>; // row, settings mode, swap

class ButtonKeyTest : public SdlGamepadKeyNavigationTest, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(ButtonKeyTest, PressAndReleaseGiveTheTableKey)
{
    const auto [rowIndex, settingsMode, swap] = GetParam();
    const ButtonRow& row = kButtonRows[rowIndex];
    const Want want = settingsMode ? (swap ? row.settingsSwapped : row.settings)
                                   : (swap ? row.normalSwapped : row.normal);

    VirtualPad& pad = attach(kPad);
    start();
    nav->setUiNavMode(settingsMode);
    prefs->swapFaceButtons = swap;

    if (want.key == 0) {
        pad.button(row.button, true);
        ASSERT_TRUE(polled());
        pad.button(row.button, false);
        ASSERT_TRUE(polled());
        EXPECT_TRUE(s_Log->windowKeys.empty()) << describe(s_Log->windowKeys);
        return;
    }

    expectOnePressOf(pad, row.button, want.key, want.modifiers);
    // Sent to the focused window as plain key events.
    ASSERT_EQ(s_Log->windowKeys.size(), 2u) << describe(s_Log->windowKeys);
    for (const SeenKey& k : s_Log->windowKeys) {
        EXPECT_EQ(k.receiver, s_Page);
        EXPECT_TRUE(k.text.isEmpty());
        EXPECT_FALSE(k.autoRepeat);
        EXPECT_EQ(k.count, 1);
    }
}

std::string buttonCaseName(const ::testing::TestParamInfo<ButtonCase>& info)
{
    return std::string(kButtonRows[std::get<0>(info.param)].name) +
           (std::get<1>(info.param) ? "_Settings" : "_Normal") + (std::get<2>(info.param) ? "_Swapped" : "");
}

INSTANTIATE_TEST_SUITE_P(Buttons, ButtonKeyTest,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kButtonRows))),
                                            ::testing::Bool(), ::testing::Bool()),
                         buttonCaseName);

// The swap preference is read at each press, not when navigation starts.
TEST_F(SdlGamepadKeyNavigationTest, SwapPreferenceIsReadAtEachPress)
{
    VirtualPad& pad = attach(kPad);
    start();
    expectOnePressOf(pad, SDL_CONTROLLER_BUTTON_A, Qt::Key_Return);
    prefs->swapFaceButtons = true;
    expectOnePressOf(pad, SDL_CONTROLLER_BUTTON_A, Qt::Key_Escape);
    expectOnePressOf(pad, SDL_CONTROLLER_BUTTON_B, Qt::Key_Return);
}

// ---------------------------------------------------------------------------
// The left stick.

struct StickRow {
    const char* name;
    Sint16 x;
    Sint16 y;
    bool settingsMode;
    Want want;
};

const StickRow kStickRows[] = {
    {"UpNormal", 0, -32768, false, {Qt::Key_Up}},
    {"UpSettings", 0, -32768, true, kShiftTab},
    {"DownNormal", 0, 32767, false, {Qt::Key_Down}},
    {"DownSettings", 0, 32767, true, {Qt::Key_Tab}},
    {"LeftNormal", -32768, 0, false, {Qt::Key_Left}},
    {"LeftSettings", -32768, 0, true, {Qt::Key_Left}},
    {"RightSettings", 32767, 0, true, {Qt::Key_Right}},
    {"UpBeforeLeft", -32768, -32768, false, {Qt::Key_Up}},
    {"DownBeforeRight", 32767, 32767, true, {Qt::Key_Tab}},
    {"JustPastUp", 0, -30001, false, {Qt::Key_Up}},
    {"JustPastRight", 30001, 0, false, {Qt::Key_Right}},
    {"JustInsideDownLeft", -30000, 30000, false, {}},
    {"JustInsideUpRight", 30000, -30000, true, {}},
};

class StickKeyTest : public SdlGamepadKeyNavigationTest, public ::testing::WithParamInterface<int> {};

TEST_P(StickKeyTest, StickGivesTheKeyOfItsDirection)
{
    const StickRow& row = kStickRows[GetParam()];
    VirtualPad& pad = attach(kPad);
    start();
    nav->setUiNavMode(row.settingsMode);
    // A fresh navigation made no stick key yet: its first one may come as
    // soon as SDL's clock has passed the repeat interval.
    ASSERT_TRUE(waitUntil([] { return SDL_GetTicks() > 200; }));

    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, row.x);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTY, row.y);
    if (row.want.key == 0) {
        ASSERT_TRUE(polled());
        EXPECT_TRUE(s_Log->windowKeys.empty()) << describe(s_Log->windowKeys);
        return;
    }

    ASSERT_TRUE(waitForItemKeys(2));
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 0);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTY, 0);
    ASSERT_TRUE(polled());
    const std::vector<SeenKey>& keys = s_Log->itemKeys;
    // Held while the test looked, the stick may have repeated: every key is
    // the same one, in press and release pairs.
    ASSERT_EQ(keys.size() % 2, 0u) << describe(keys);
    for (size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(keys[i].type, i % 2 == 0 ? QEvent::KeyPress : QEvent::KeyRelease) << describe(keys);
        EXPECT_EQ(keys[i].key, row.want.key) << describe(keys);
        EXPECT_EQ(keys[i].modifiers, row.want.modifiers) << describe(keys);
    }
}

INSTANTIATE_TEST_SUITE_P(Stick, StickKeyTest, ::testing::Range(0, static_cast<int>(std::size(kStickRows))),
                         [](const ::testing::TestParamInfo<int>& info) { return kStickRows[info.param].name; });

// Two pads hold their sticks up: the repeat interval is shared, so the keys
// of both together come no closer than 150 ms apart (by SDL's clock, at the
// page), each press followed by its release.
TEST_F(SdlGamepadKeyNavigationTest, HeldSticksRepeatNoFasterThanTheSharedInterval)
{
    VirtualPad& first = attach(kPad);
    VirtualPad& second = attach(kSecondPad);
    start();
    nav->setUiNavMode(true);

    first.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);
    second.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);
    ASSERT_TRUE(waitForItemKeys(8)) << describe(s_Log->itemKeys);
    first.axis(SDL_CONTROLLER_AXIS_LEFTY, 0);
    second.axis(SDL_CONTROLLER_AXIS_LEFTY, 0);
    ASSERT_TRUE(polled());

    const std::vector<SeenKey>& keys = s_Log->itemKeys;
    ASSERT_EQ(keys.size() % 2, 0u) << describe(keys);
    Uint32 lastPress = 0;
    for (size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(keys[i].key, Qt::Key_Tab);
        EXPECT_EQ(keys[i].modifiers, Qt::ShiftModifier);
        EXPECT_EQ(keys[i].type, i % 2 == 0 ? QEvent::KeyPress : QEvent::KeyRelease) << describe(keys);
        if (i % 2 == 0) {
            if (i > 0) {
                EXPECT_GE(keys[i].ticks - lastPress, 150u) << "stick keys " << i / 2 - 1 << " and " << i / 2;
            }
            lastPress = keys[i].ticks;
        }
    }
}

// ---------------------------------------------------------------------------
// Focus: while the page is not the active window, polling stops; presses
// made meanwhile are dropped, not delivered when the focus comes back.

struct PauseCase {
    const char* name;
    bool pumpedMeanwhile; // something else ran SDL's joystick update during the pause
    bool releasedMeanwhile;
};

const PauseCase kPauseCases[] = {
    {"HeldThroughThePause", false, false},
    {"HeldAndSeenBySdlDuringThePause", true, false},
    {"PressedAndReleasedDuringThePause", true, true},
};

class FocusPauseTest : public SdlGamepadKeyNavigationTest, public ::testing::WithParamInterface<int> {};

TEST_P(FocusPauseTest, PressesDuringThePauseAreDropped)
{
    const PauseCase& pause = kPauseCases[GetParam()];
    VirtualPad& pad = attach(kPad);
    start();

    QRasterWindow other;
    other.resize(100, 100);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(waitUntil([&] { return other.isActive() && !s_Page->isActive(); }));
    EXPECT_FALSE(pollingTimerRuns());

    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTY, 32767);
    if (pause.pumpedMeanwhile) {
        SDL_JoystickUpdate();
    }
    if (pause.releasedMeanwhile) {
        pad.button(SDL_CONTROLLER_BUTTON_A, false);
        SDL_JoystickUpdate();
    }
    pad.axis(SDL_CONTROLLER_AXIS_LEFTY, 0);
    if (pause.pumpedMeanwhile) {
        SDL_JoystickUpdate();
    }

    s_Page->requestActivate();
    ASSERT_TRUE(waitUntil([] { return s_Page->isActive(); }));
    EXPECT_TRUE(pollingTimerRuns());
    ASSERT_TRUE(polled());
    // Nothing reached any window: not during the pause, not after it.
    EXPECT_TRUE(s_Log->windowKeys.empty()) << describe(s_Log->windowKeys);

    if (!pause.releasedMeanwhile) {
        pad.button(SDL_CONTROLLER_BUTTON_A, false);
        ASSERT_TRUE(polled());
        for (const SeenKey& k : s_Log->windowKeys) {
            EXPECT_NE(k.type, QEvent::KeyPress) << "a press from the pause: " << describe(s_Log->windowKeys);
        }
    }
    // Navigation works again.
    expectOnePressOf(pad, SDL_CONTROLLER_BUTTON_X, Qt::Key_Menu);
}

INSTANTIATE_TEST_SUITE_P(Focus, FocusPauseTest, ::testing::Range(0, static_cast<int>(std::size(kPauseCases))),
                         [](const ::testing::TestParamInfo<int>& info) { return kPauseCases[info.param].name; });

// ---------------------------------------------------------------------------
// Devices.

// One pad reported again while open, another plugged in while enabled, and
// navigation disabled and enabled again: every press gives one key, and
// disabling gives back every reference to the controllers it opened.
TEST_F(SdlGamepadKeyNavigationTest, PadReportedTwiceGivesOneKeyPerPress)
{
    // Held here so that the controllers outlive the navigation's use of the
    // subsystem only if it keeps references.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();

    VirtualPad& first = attach(kPad);
    start();
    EXPECT_EQ(nav->getConnectedGamepads(), 1);

    int firstIndex = -1;
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (SDL_JoystickGetDeviceInstanceID(i) == first.instanceId) {
            firstIndex = i;
        }
    }
    ASSERT_GE(firstIndex, 0);
    for (int n = 0; n < 2; n++) {
        SDL_Event added;
        SDL_zero(added);
        added.type = SDL_CONTROLLERDEVICEADDED;
        added.cdevice.which = firstIndex;
        ASSERT_EQ(SDL_PushEvent(&added), 1) << SDL_GetError();
    }
    ASSERT_TRUE(polled());
    expectOnePressOf(first, SDL_CONTROLLER_BUTTON_A, Qt::Key_Return);

    // Opened on the poll after it arrives.
    VirtualPad& second = attach(kSecondPad);
    ASSERT_TRUE(polled());
    EXPECT_EQ(nav->getConnectedGamepads(), 2);
    expectOnePressOf(second, SDL_CONTROLLER_BUTTON_A, Qt::Key_Return);
    expectOnePressOf(first, SDL_CONTROLLER_BUTTON_B, Qt::Key_Escape);

    nav->disable();
    EXPECT_FALSE(pollingTimerRuns());
    EXPECT_EQ(SDL_GameControllerFromInstanceID(first.instanceId), nullptr) << "a reference was kept";
    EXPECT_EQ(SDL_GameControllerFromInstanceID(second.instanceId), nullptr) << "a reference was kept";

    nav->enable();
    EXPECT_TRUE(pollingTimerRuns());
    ASSERT_TRUE(polled());
    expectOnePressOf(first, SDL_CONTROLLER_BUTTON_A, Qt::Key_Return);
    expectOnePressOf(second, SDL_CONTROLLER_BUTTON_X, Qt::Key_Menu);

    nav->disable();
    EXPECT_EQ(SDL_GameControllerFromInstanceID(first.instanceId), nullptr) << "a reference was kept";
    EXPECT_EQ(SDL_GameControllerFromInstanceID(second.instanceId), nullptr) << "a reference was kept";
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

// Disabled and enabled again while something else (here the test) holds
// SDL's joystick subsystem: SDL then announces every button change once per
// restart of its game-controller subsystem, and each press must still give
// one key.
TEST_F(SdlGamepadKeyNavigationTest, ReenabledNavigationGivesOneKeyPerPress)
{
    VirtualPad& pad = attach(kPad);
    start();
    for (int restart = 0; restart < 3; restart++) {
        nav->disable();
        nav->enable();
    }
    ASSERT_TRUE(polled());
    expectOnePressOf(pad, SDL_CONTROLLER_BUTTON_A, Qt::Key_Return);
    expectOnePressOf(pad, SDL_CONTROLLER_BUTTON_DPAD_DOWN, Qt::Key_Down);
}

// A stick SDL knows only from the user's saved mappings counts as a gamepad
// and drives navigation: enabling applies the mappings before it opens the
// controllers.
TEST_F(SdlGamepadKeyNavigationTest, SavedUserMappingMakesAStickAGamepad)
{
    attach(kPad);
    VirtualPad& stick = attach(kArcadeStick);
    int stickIndex = -1;
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (SDL_JoystickGetDeviceInstanceID(i) == stick.instanceId) {
            stickIndex = i;
        }
    }
    ASSERT_GE(stickIndex, 0);
    ASSERT_FALSE(SDL_IsGameController(stickIndex));
    char guid[33];
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(stickIndex), guid, sizeof(guid));
    {
        QSettings settings;
        settings.beginWriteArray(MappingManager::kSettingsArray);
        settings.setArrayIndex(0);
        settings.setValue("guid", QString::fromLatin1(guid));
        settings.setValue("mapping", "Quorvalen Nav Arcade,a:b0,b:b1,x:b2,y:b3,leftx:a0,lefty:a1,platform:Linux,");
        settings.endArray();
    }

    nav = std::make_unique<SdlGamepadKeyNavigation>(prefs);
    EXPECT_EQ(nav->getConnectedGamepads(), 1);
    start();
    EXPECT_EQ(nav->getConnectedGamepads(), 2);
    expectOnePressOf(stick, SDL_CONTROLLER_BUTTON_A, Qt::Key_Return);
}

// ---------------------------------------------------------------------------
// Key handlers that act on navigation.

// The stream page disables navigation in a key handler before the stream
// takes the controllers: the rest of that poll (a second button queued
// behind, a held stick) must not reach the page.
TEST_F(SdlGamepadKeyNavigationTest, DisablingInAKeyHandlerEndsThePoll)
{
    VirtualPad& pad = attach(kPad);
    VirtualPad& other = attach(kSecondPad);
    start();
    s_Page->setProperty("disableOnKey", static_cast<int>(Qt::Key_Return));

    // Both presses in SDL's queue before the navigation's next poll.
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    pad.button(SDL_CONTROLLER_BUTTON_X, true);
    other.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);
    SDL_JoystickUpdate();

    ASSERT_TRUE(waitForItemKeys(1));
    EXPECT_FALSE(pollingTimerRuns());
    ASSERT_EQ(s_Log->itemKeys.size(), 1u) << describe(s_Log->itemKeys);
    EXPECT_EQ(s_Log->itemKeys[0].key, Qt::Key_Return);
    EXPECT_EQ(s_Log->itemKeys[0].type, QEvent::KeyPress);
    // SDL's queue is left as it was for the stream.
    EXPECT_TRUE(SDL_HasEvent(SDL_CONTROLLERBUTTONDOWN));
}

// A quit request in SDL's queue ends the application's event loop.
TEST_F(SdlGamepadKeyNavigationTest, SdlQuitEndsTheEventLoop)
{
    start();
    SDL_Event quit;
    SDL_zero(quit);
    quit.type = SDL_QUIT;
    ASSERT_EQ(SDL_PushEvent(&quit), 1);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    deadline.start(30000);
    EXPECT_EQ(QCoreApplication::exec(), 0) << "the loop ran until the test's deadline";
}

} // namespace
