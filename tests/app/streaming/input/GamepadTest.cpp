/*
 * Plays virtual SDL pads against the real input handler and checks, as text, what the protocol
 * library delivered to the loopback host. A test sets its preferences, attaches pads and then
 * builds the handler; from there a pad change travels through SDL's queue, pump() and the handler
 * to the host, whose INPUT lines come back through HostLink. The host connection is shared by the
 * whole program, so a line left unread by one step would turn up in the next; that is why steps
 * read up to a marker, often only to throw the result away. Feedback in the other direction is
 * checked on the callbacks' records in each VirtualPad.
 */
#include "GamepadRig.h"

#include <Quorvalen.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using namespace gamepadtest;

// The two numbers are the USB vendor and product ids. The arrival test expects a different
// controller type for each of these four pairs.
const PadSpec kXbox360 = {"Quorvalen Test X360", 0x045e, 0x028e};
const PadSpec kDualSense = {"Quorvalen Test DualSense", 0x054c, 0x0ce6};
const PadSpec kSwitchPro = {"Quorvalen Test Switch Pro", 0x057e, 0x2009};
const PadSpec kUnknownMaker = {"Quorvalen Test Generic", 0x1209, 0x0001};

// The 99s keep a number that was not parsed from passing for pad 0 or for a real type.
struct Arrival {
    unsigned pad = 99;
    unsigned type = 99;
    unsigned caps = 0;
    unsigned buttons = 0;
};

// True only when all four numbers were converted. The empty string that stands for a timeout gives
// false, so an ASSERT on this also catches an arrival that did not come. Fields ahead of a
// mismatch may already be overwritten.
bool parseArrival(const std::string& line, Arrival* out)
{
    return sscanf(line.c_str(), "arrival pad=%u type=%u caps=0x%x buttons=0x%x", &out->pad, &out->type, &out->caps,
                  &out->buttons) == 4;
}

// Builds the host's text for the complete state of one pad, not for a change. The defaults are a
// pad at rest, so padLine(0, 0) means that pad 0 has everything released and centred.
std::string padLine(unsigned pad, unsigned buttons, unsigned lt = 0, unsigned rt = 0, int lx = 0, int ly = 0,
                    int rx = 0, int ry = 0)
{
    // With every number at its widest the text is 121 characters, so nothing is cut off.
    char text[160];
    snprintf(text, sizeof(text), "pad %u buttons=0x%x lt=%u rt=%u lx=%d ly=%d rx=%d ry=%d", pad, buttons, lt, rt, lx,
             ly, rx, ry);
    return text;
}

// Makes an event that can go straight to the handler, past SDL's own mapping and queue, so that a
// test chooses the exact value and instance id.
SDL_ControllerAxisEvent axisEvent(SDL_JoystickID which, SDL_GameControllerAxis axis, Sint16 value)
{
    SDL_ControllerAxisEvent event;
    SDL_zero(event);
    event.type = SDL_CONTROLLERAXISMOTION;
    event.which = which;
    event.axis = static_cast<Uint8>(axis);
    event.value = value;
    return event;
}

// The timestamp is the test's own, in milliseconds, which lets the rate tests jump through time
// without waiting. The three values are in radians per second, as SDL reports them.
SDL_ControllerSensorEvent gyroEvent(SDL_JoystickID which, Uint32 timestamp, float x, float y, float z)
{
    SDL_ControllerSensorEvent event;
    SDL_zero(event);
    event.type = SDL_CONTROLLERSENSORUPDATE;
    event.timestamp = timestamp;
    event.which = which;
    event.sensor = SDL_SENSOR_GYRO;
    event.data[0] = x;
    event.data[1] = y;
    event.data[2] = z;
    return event;
}

// Each pad gets a handler of its own and is gone before the next one comes, which is why the
// expected pad number is 0 every time.
TEST_F(GamepadTest, ArrivalTellsTheHostTypeButtonsAndCapabilities)
{
    struct Case {
        PadSpec spec;
        unsigned type;
    };
    const Case cases[] = {
        {kXbox360, CONTROLLER_TYPE_XBOX},
        {kDualSense, CONTROLLER_TYPE_PLAYSTATION},
        {kSwitchPro, CONTROLLER_TYPE_NINTENDO},
        {kUnknownMaker, CONTROLLER_TYPE_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec.name);
        attach(c.spec);
        startHandler();
        Arrival arrival;
        ASSERT_TRUE(parseArrival(pumpUntilInput("arrival"), &arrival));
        EXPECT_EQ(arrival.pad, 0u);
        EXPECT_EQ(arrival.type, c.type);
        // Virtual pads rumble (motors and triggers), light up and have
        // analog triggers; they have no sensors and no touchpad.
        EXPECT_EQ(arrival.caps, unsigned(CONTROLLER_CAP_ANALOG_TRIGGERS | CONTROLLER_CAP_RUMBLE |
                                         CONTROLLER_CAP_TRIGGER_RUMBLE | CONTROLLER_CAP_BATTERY_STATE |
                                         CONTROLLER_CAP_RGB_LED));
        // The mask has 15 bits, one for each button named in the message. Bit 0x0800 and the bits
        // above 0xFFFF are left out, so extra buttons neither help nor hurt.
        EXPECT_EQ(arrival.buttons & 0xF7FFu, 0xF7FFu) << "face, d-pad, sticks, shoulders, start, back, guide";
        // The handler goes before the pads it may have open, in the same order as in TearDown. The
        // flush then removes the events still queued for the old pad, which the next handler would
        // otherwise be given.
        handler.reset();
        pads.clear();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
}

// The arcade-stick type leaves the joystick without a game-controller mapping, so SDL announces it
// as a joystick only. The log capture starts before the attach so that the one warning cannot be
// missed.
TEST_F(GamepadTest, UnmappedJoystickIsOnlyLogged)
{
    streamtest::SdlLogCapture log;
    attach({"Quorvalen Test Arcade", 0x1209, 0x0002, SDL_JOYSTICK_TYPE_ARCADE_STICK});
    startHandler();
    pump();
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "Joystick discovered with no mapping: Quorvalen Test Arcade"), 1);
    // The marker's arrival proves that nothing came before it, without sitting out a timeout.
    EXPECT_TRUE(HostLink::get().inputsUntilMarker("arrival").empty());
}

// The query is static and looks at SDL's device list, so no handler is started. Both sticks lack a
// mapping; only the one with enough controls may be named.
TEST_F(GamepadTest, UnmappedGamepadQueryNamesLikelyPads)
{
    // An arcade stick with a pad's controls, and one with too few buttons.
    VirtualPad& likely = attach({"Quorvalen Test Stick A", 0x1209, 0x0003, SDL_JOYSTICK_TYPE_ARCADE_STICK});
    ASSERT_NE(likely.joystick, nullptr);
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_ARCADE_STICK;
    desc.naxes = 4;
    desc.nbuttons = 4;
    desc.name = "Quorvalen Test Stick B";
    desc.vendor_id = 0x1209;
    desc.product_id = 0x0004;
    // Attached directly, because the test needs its own axis and button counts. The fixture
    // therefore does not own this stick, and the loop at the end has to detach it.
    const int small = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(small, 0);
    // The attach call returned a device index, which shifts when other devices come or go. The
    // instance id stays the same, so that is what gets remembered.
    const SDL_JoystickID smallId = SDL_JoystickGetDeviceInstanceID(small);

    EXPECT_EQ(SdlInputHandler::getUnmappedGamepads(), "Quorvalen Test Stick A");

    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (SDL_JoystickGetDeviceInstanceID(i) == smallId) {
            SDL_JoystickDetachVirtual(i);
        }
    }
}

// Free slots hold instance id 0, a real id too: an event for a pad in no
// slot never reaches the host as one of them.
TEST_F(GamepadTest, EventsOfAPadInNoSlotAreDropped)
{
    // The pad's id is not 0: a joystick came and went before it.
    attach({"Quorvalen Test Placeholder", 0x1209, 0x0005, SDL_JOYSTICK_TYPE_ARCADE_STICK}).detach();
    VirtualPad& pad = attach(kXbox360);
    // With id 0 the events below would rightly belong to this pad and the test would prove
    // nothing.
    ASSERT_NE(pad.instanceId, 0);
    startHandler();
    ASSERT_FALSE(pumpUntilInput("arrival").empty());
    HostLink::get().inputsUntilMarker();

    // Id 0 is tried on two ways in: the battery event goes through SDL's queue, the axis event
    // directly to the handler.
    SDL_Event battery;
    SDL_zero(battery);
    battery.jbattery.type = SDL_JOYBATTERYUPDATED;
    battery.jbattery.which = 0;
    battery.jbattery.level = SDL_JOYSTICK_POWER_LOW;
    ASSERT_EQ(SDL_PushEvent(&battery), 1);
    SDL_ControllerAxisEvent axis = axisEvent(0, SDL_CONTROLLER_AXIS_LEFTX, 1000);
    handler->handleControllerAxisEvent(&axis);
    pump();
    // No prefix here: any line at all, for any pad, is a failure.
    EXPECT_TRUE(HostLink::get().inputsUntilMarker().empty());
}

TEST_F(GamepadTest, ButtonsAndAxesAsTheHostSeesThem)
{
    // With the preference on, a Start press held for more than 750 ms while the test waits for the
    // host would switch to mouse emulation and end the pad lines.
    prefs->gamepadMouse = false;
    VirtualPad& pad = attach(kXbox360);
    startHandler();
    ASSERT_FALSE(pumpUntilInput("arrival").empty());
    HostLink::get().inputsUntilMarker();

    // The index is SDL's button number, so the order must follow SDL_GameControllerButton: entry 0
    // is A, entry 5 Guide, entry 14 d-pad right.
    static const int kFlags[] = {GAMEPAD_BUTTON_A,          GAMEPAD_BUTTON_B,           GAMEPAD_BUTTON_X,
                                 GAMEPAD_BUTTON_Y,          GAMEPAD_BUTTON_BACK,        GAMEPAD_BUTTON_GUIDE,
                                 GAMEPAD_BUTTON_START,      GAMEPAD_BUTTON_LEFT_STICK,  GAMEPAD_BUTTON_RIGHT_STICK,
                                 GAMEPAD_BUTTON_LEFT_SHOULDER, GAMEPAD_BUTTON_RIGHT_SHOULDER, GAMEPAD_BUTTON_DPAD_UP,
                                 GAMEPAD_BUTTON_DPAD_DOWN,  GAMEPAD_BUTTON_DPAD_LEFT,   GAMEPAD_BUTTON_DPAD_RIGHT};
    for (int b = 0; b < static_cast<int>(sizeof(kFlags) / sizeof(kFlags[0])); b++) {
        SCOPED_TRACE(b);
        pad.button(static_cast<SDL_GameControllerButton>(b), true);
        pump();
        // Comparing the whole list shows that one press makes exactly one line and that the
        // previous button is no longer held.
        EXPECT_EQ(HostLink::get().inputsUntilMarker("pad "), std::vector<std::string>{padLine(0, kFlags[b])});
        // SDL holds a quick Guide release back until 250 ms after the press.
        pad.button(static_cast<SDL_GameControllerButton>(b), false);
        // Waits and pumps repeatedly, where a single pump would do for the other buttons, because
        // of that late Guide release.
        EXPECT_EQ(pumpUntilInput("pad "), padLine(0, 0));
    }

    // A real stick movement through SDL.
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 12345);
    pump();
    EXPECT_EQ(HostLink::get().inputsUntilMarker("pad "), std::vector<std::string>{padLine(0, 0, 0, 0, 12345)});
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 0);
    pump();
    HostLink::get().inputsUntilMarker();

    // The value table, on the handler's own events.
    struct AxisCase {
        SDL_GameControllerAxis axis;
        Sint16 value;
        std::string expected;
    };
    // The rows build on each other: an axis is brought back to rest before the next one moves,
    // since every line carries the whole pad. Y changes sign, and -32768 becomes 32767 because
    // 32768 does not fit in 16 bits. Triggers shrink from 0..32767 to 0..255, rounded down: 16384
    // * 255 / 32767 is 127.5 and gives 127, while 128 gives 0.996 and so 0.
    const AxisCase cases[] = {
        {SDL_CONTROLLER_AXIS_LEFTY, -32768, padLine(0, 0, 0, 0, 0, 32767)},
        {SDL_CONTROLLER_AXIS_LEFTY, 32767, padLine(0, 0, 0, 0, 0, -32767)},
        {SDL_CONTROLLER_AXIS_LEFTY, 0, padLine(0, 0)},
        {SDL_CONTROLLER_AXIS_RIGHTX, -32768, padLine(0, 0, 0, 0, 0, 0, -32768)},
        {SDL_CONTROLLER_AXIS_RIGHTX, 0, padLine(0, 0)},
        {SDL_CONTROLLER_AXIS_RIGHTY, -32768, padLine(0, 0, 0, 0, 0, 0, 0, 32767)},
        {SDL_CONTROLLER_AXIS_RIGHTY, 0, padLine(0, 0)},
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767, padLine(0, 0, 255)},
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 128, padLine(0, 0, 0)},
        {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 16384, padLine(0, 0, 0, 127)},
        {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0, padLine(0, 0)},
    };
    for (const AxisCase& c : cases) {
        SCOPED_TRACE(c.expected);
        SDL_ControllerAxisEvent event = axisEvent(pad.instanceId, c.axis, c.value);
        handler->handleControllerAxisEvent(&event);
        EXPECT_EQ(HostLink::get().inputsUntilMarker("pad "), std::vector<std::string>{c.expected});
    }

    // Motion queued at the head is sent once, with its last values; motion
    // queued behind a button press is not taken ahead of it.
    SDL_Event queued[3];
    // Clears the whole array, so the fields not set below are zero.
    SDL_zero(queued);
    queued[0].caxis = axisEvent(pad.instanceId, SDL_CONTROLLER_AXIS_LEFTX, 200);
    queued[1].cbutton.type = SDL_CONTROLLERBUTTONDOWN;
    queued[1].cbutton.which = pad.instanceId;
    queued[1].cbutton.button = SDL_CONTROLLER_BUTTON_A;
    queued[1].cbutton.state = SDL_PRESSED;
    queued[2].caxis = axisEvent(pad.instanceId, SDL_CONTROLLER_AXIS_LEFTX, 300);
    ASSERT_EQ(SDL_PeepEvents(queued, 3, SDL_ADDEVENT, 0, 0), 3);
    // This one is not queued. It plays the event the loop has just taken out, with the other three
    // still waiting behind it.
    SDL_ControllerAxisEvent first = axisEvent(pad.instanceId, SDL_CONTROLLER_AXIS_LEFTX, 100);
    handler->handleControllerAxisEvent(&first);
    SDL_Event event;
    // Unlike pump(), this does not call SDL_PumpEvents, so SDL cannot mix fresh pad events into
    // the prepared sequence.
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
        dispatch(event);
    }
    // (The library may update the press's unsent packet with the later
    // motion in place; the state before the press is what shows the order.)
    const auto lines = HostLink::get().inputsUntilMarker("pad ");
    // Two or three lines are both right, depending on whether the press and the last motion were
    // merged on the way.
    ASSERT_GE(lines.size(), 2u);
    // Has 200 and not 100, because the queued motion at the head was folded in, and no 300,
    // because that one waits behind the press.
    EXPECT_EQ(lines.front(), padLine(0, 0, 0, 0, 200));
    EXPECT_EQ(lines.back(), padLine(0, GAMEPAD_BUTTON_A, 0, 0, 300));
}

// With multi-controller off both pads act as controller 0: their input is combined into one state,
// and feedback for number 0 goes to both.
TEST_F(GamepadTest, PadsMergeWithoutMultiControllerAndFeedbackFollowsTheirNumber)
{
    prefs->gamepadMouse = false;
    VirtualPad& first = attach(kXbox360);
    VirtualPad& second = attach(kXbox360);
    startHandler();
    // Asked before any event was pumped, so the mask must come from the pads already attached. Two
    // pads still make only bit 0.
    EXPECT_EQ(handler->getAttachedGamepadMask(), 1);
    const auto arrivals = pumpUntilInputs("arrival", 2);
    ASSERT_EQ(arrivals.size(), 2u);
    Arrival a1;
    Arrival a2;
    ASSERT_TRUE(parseArrival(arrivals[0], &a1));
    ASSERT_TRUE(parseArrival(arrivals[1], &a2));
    EXPECT_EQ(a1.pad, 0u);
    EXPECT_EQ(a2.pad, 0u);
    HostLink::get().inputsUntilMarker();

    first.button(SDL_CONTROLLER_BUTTON_A, true);
    second.button(SDL_CONTROLLER_BUTTON_B, true);
    first.axis(SDL_CONTROLLER_AXIS_LEFTX, 1000);
    second.axis(SDL_CONTROLLER_AXIS_LEFTX, -20000);
    pump();
    const auto lines = HostLink::get().inputsUntilMarker("pad ");
    ASSERT_FALSE(lines.empty());
    // The buttons of both pads are joined, while the stick shows -20000 and not the sum of -19000.
    // Only the last line is compared, as the states on the way there do not matter.
    EXPECT_EQ(lines.back(), padLine(0, GAMEPAD_BUTTON_A | GAMEPAD_BUTTON_B, 0, 0, -20000));

    handler->rumble(0, 0x1111, 0x2222);
    EXPECT_EQ(first.feedback.rumbles.size(), 1u);
    EXPECT_EQ(second.feedback.rumbles.size(), 1u);

    // The first pad leaves: the one left in slot 1 is still controller 0
    // for the host, and still rumbles.
    first.detach();
    // The handler learns of the removal only from the queue, so this has to come before the next
    // rumble.
    pump();
    handler->rumble(0, 0x3333, 0x4444);
    ASSERT_EQ(second.feedback.rumbles.size(), 2u);
    EXPECT_EQ(second.feedback.rumbles[1], std::make_pair(Uint16(0x3333), Uint16(0x4444)));
    // Neither 1 nor 16 is a controller number in use, so the count stays at 2, even though the
    // remaining pad sits in slot 1.
    handler->rumble(1, 0x5555, 0x6666);
    handler->rumble(16, 0x5555, 0x6666);
    EXPECT_EQ(second.feedback.rumbles.size(), 2u);
}

// With multi-controller on each pad has its own number: three pads give mask 0x7 (bits 0, 1 and
// 2), and feedback for a number reaches that pad alone.
TEST_F(GamepadTest, MultiControllerSlotsMaskPlayerIndexAndRemoval)
{
    prefs->multiController = true;
    prefs->gamepadMouse = false;
    attach(kXbox360);
    attach(kXbox360);
    VirtualPad& third = attach(kXbox360);
    startHandler();
    EXPECT_EQ(handler->getAttachedGamepadMask(), 0x7);
    std::vector<unsigned> numbers;
    for (const std::string& line : pumpUntilInputs("arrival", 3)) {
        Arrival arrival;
        ASSERT_TRUE(parseArrival(line, &arrival));
        numbers.push_back(arrival.pad);
    }
    // Also fails when an arrival is missing, since the list is then shorter than three.
    EXPECT_EQ(numbers, (std::vector<unsigned>{0, 1, 2}));
    EXPECT_EQ(third.feedback.playerIndex.load(), 2);
    EXPECT_EQ(SDL_JoystickGetPlayerIndex(third.joystick), 2);

    handler->rumble(2, 0x0102, 0x0304);
    EXPECT_EQ(third.feedback.rumbles.size(), 1u);
    EXPECT_TRUE(pads[0]->feedback.rumbles.empty());
    HostLink::get().inputsUntilMarker();

    // Three pads' arrival states may still be on their way (each pad has a
    // channel of its own): wait for the very lines.
    third.button(SDL_CONTROLLER_BUTTON_Y, true);
    EXPECT_TRUE(pumpUntilLine(padLine(2, GAMEPAD_BUTTON_Y)));

    third.detach();
    // Y was still held when the pad left, so the removal itself must send the released state.
    EXPECT_TRUE(pumpUntilLine(padLine(2, 0)));
    // The number of a removed pad must not pass to one of the pads that stayed.
    handler->rumble(2, 0x0102, 0x0304);
    EXPECT_TRUE(pads[1]->feedback.rumbles.empty());
}

// Back, both shoulders and Start held together ask the program to quit, which shows up as an
// SDL_QUIT event that dispatch() counts.
TEST_F(GamepadTest, QuitComboUnlessDisabledOrAFifthButtonIsHeld)
{
    prefs->gamepadMouse = false;
    VirtualPad& pad = attach(kXbox360);
    startHandler();
    ASSERT_FALSE(pumpUntilInput("arrival").empty());

    const SDL_GameControllerButton combo[] = {SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_LEFTSHOULDER,
                                              SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, SDL_CONTROLLER_BUTTON_START};
    // Presses the combination, notes the quits seen while it is held, then releases everything so
    // that the next call starts from rest. The extra button goes down first, so the four are at no
    // moment held alone.
    auto press = [&](bool extra) {
        quits = 0;
        if (extra) {
            pad.button(SDL_CONTROLLER_BUTTON_A, true);
            pump();
        }
        // One pump per button lets the handler see each state in between; the combination is
        // complete only with Start, the last one.
        for (SDL_GameControllerButton b : combo) {
            pad.button(b, true);
            pump();
        }
        pump();
        const int seen = quits;
        for (SDL_GameControllerButton b : combo) {
            pad.button(b, false);
        }
        pad.button(SDL_CONTROLLER_BUTTON_A, false);
        pump();
        return seen;
    };

    HostLink::get().inputsUntilMarker();
    EXPECT_EQ(press(false), 1);
    // The host is left with nothing held.
    auto lines = HostLink::get().inputsUntilMarker("pad ");
    EXPECT_NE(std::find(lines.begin(), lines.end(), padLine(0, 0)), lines.end());

    EXPECT_EQ(press(true), 0);
    // Set while the handler already exists, so the variable has to be read when the combination is
    // pressed and not only at construction.
    setenv("NO_GAMEPAD_QUIT", "1", 1);
    EXPECT_EQ(press(false), 0);
    unsetenv("NO_GAMEPAD_QUIT");
}

// Relies on the gamepadMouse preference that SetUp turns on. The same long press switches the
// emulation on and off again.
TEST_F(GamepadTest, MouseEmulationAfterALongStartPress)
{
    VirtualPad& pad = attach(kXbox360);
    startHandler();
    ASSERT_FALSE(pumpUntilInput("arrival").empty());
    HostLink::get().inputsUntilMarker();

    // The pump before the delay matters: the handler has to see the press at the start of the 800
    // ms, not together with the release.
    auto longStart = [&] {
        pad.button(SDL_CONTROLLER_BUTTON_START, true);
        pump();
        // The press must last longer than 750 ms: that is the gesture.
        SDL_Delay(800);
        pad.button(SDL_CONTROLLER_BUTTON_START, false);
        pump();
    };

    {
        streamtest::SdlLogCapture log;
        longStart();
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Mouse emulation active"), 1);
    }
    HostLink::get().inputsUntilMarker();

    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    pump();
    pad.button(SDL_CONTROLLER_BUTTON_A, false);
    pad.button(SDL_CONTROLLER_BUTTON_DPAD_UP, true);
    pump();
    pad.button(SDL_CONTROLLER_BUTTON_DPAD_UP, false);
    pump();
    // No prefix, so a pad line slipping through during the emulation would fail too. A is the left
    // mouse button, with a down and an up; the d-pad scrolls one notch of 120 on the press and
    // sends nothing on the release.
    EXPECT_EQ(HostLink::get().inputsUntilMarker(),
              (std::vector<std::string>{"button down 1", "button up 1", "scroll 120"}));

    // The stick moves the pointer, right and up.
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 32767);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);
    pump();
    // Keeps pumping because the moves come from a timer and not directly from the stick event.
    // SDL's stick and the pointer both count upwards as negative, hence dy below zero.
    const std::string move = pumpUntilInput("move ");
    int dx = 0;
    int dy = 0;
    ASSERT_EQ(sscanf(move.c_str(), "move %d %d", &dx, &dy), 2) << move;
    EXPECT_GT(dx, 0);
    EXPECT_LT(dy, 0);
    // Without centring the stick the timer would go on sending moves into the checks that follow.
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 0);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTY, 0);
    pump();

    {
        streamtest::SdlLogCapture log;
        longStart();
        EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Mouse emulation deactivated"), 1);
    }
    HostLink::get().inputsUntilMarker();
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    pump();
    // After the second long press the same button arrives as pad input again.
    EXPECT_EQ(HostLink::get().inputsUntilMarker(), std::vector<std::string>{padLine(0, GAMEPAD_BUTTON_A)});
    pad.button(SDL_CONTROLLER_BUTTON_A, false);
    pump();

    // Once more, and the handler goes away with the timer running.
    longStart();
    pad.axis(SDL_CONTROLLER_AXIS_RIGHTX, -32768);
    pump();
    // Makes sure the timer really is running before the handler is destroyed.
    ASSERT_FALSE(pumpUntilInput("move ").empty());
    handler.reset();
    // The first read takes the moves that were already on their way when the handler went; only
    // the second one can show a timer that outlived it.
    HostLink::get().inputsUntilMarker();
    EXPECT_TRUE(HostLink::get().inputsUntilMarker("move ").empty()) << "the removed timer still acted";
}

TEST_F(GamepadTest, LongStartWithoutTheGamepadMousePreferenceIsJustStart)
{
    prefs->gamepadMouse = false;
    VirtualPad& pad = attach(kXbox360);
    startHandler();
    ASSERT_FALSE(pumpUntilInput("arrival").empty());
    streamtest::SdlLogCapture log;
    pad.button(SDL_CONTROLLER_BUTTON_START, true);
    pump();
    SDL_Delay(800);
    pad.button(SDL_CONTROLLER_BUTTON_START, false);
    pump();
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Mouse emulation active"), 0);
    // Discards the lines of the Start press, so that the check below sees the A press alone.
    HostLink::get().inputsUntilMarker();
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    pump();
    EXPECT_EQ(HostLink::get().inputsUntilMarker("pad "), std::vector<std::string>{padLine(0, GAMEPAD_BUTTON_A)});
}

// Back and Guide together stand for the missing button: with both held the host sees Misc in place
// of the two, and once Guide is released the Back that is still held shows again.
TEST_F(GamepadTest, PlayStationPadWithoutTouchpadButtonReportsMisc)
{
    prefs->gamepadMouse = false;
    VirtualPad& pad = attach(kDualSense);
    startHandler();
    ASSERT_FALSE(pumpUntilInput("arrival").empty());
    HostLink::get().inputsUntilMarker();

    pad.button(SDL_CONTROLLER_BUTTON_BACK, true);
    pump();
    pad.button(SDL_CONTROLLER_BUTTON_GUIDE, true);
    pump();
    EXPECT_EQ(HostLink::get().inputsUntilMarker("pad "),
              (std::vector<std::string>{padLine(0, GAMEPAD_BUTTON_BACK), padLine(0, GAMEPAD_BUTTON_MISC)}));
    // SDL holds a quick Guide release back until 250 ms after the press.
    pad.button(SDL_CONTROLLER_BUTTON_GUIDE, false);
    EXPECT_EQ(pumpUntilInput("pad "), padLine(0, GAMEPAD_BUTTON_BACK));
}

TEST_F(GamepadTest, GyroIsThinnedToTheHostsRate)
{
    VirtualPad& pad = attach(kDualSense);
    startHandler();
    ASSERT_FALSE(pumpUntilInput("arrival").empty());
    HostLink::get().inputsUntilMarker();

    // Reads the very next line of any kind, so a sample sent too often fails here just as a
    // missing one does. The host gets degrees: 0.04 rad/s is expected as 2.2918. Only the start is
    // compared, because the line goes on after x.
    auto expectSent = [](float x) {
        char text[64];
        snprintf(text, sizeof(text), "motion pad=0 type=2 x=%.4f", static_cast<double>(x * 57.29578f));
        const std::string line = HostLink::get().nextInput();
        EXPECT_EQ(line.compare(0, strlen(text), text), 0) << line << " vs " << text;
    };

    // Off until the host asks.
    SDL_ControllerSensorEvent off = gyroEvent(pad.instanceId, 1000, 1, 2, 3);
    handler->handleControllerSensorEvent(&off);
    EXPECT_TRUE(HostLink::get().inputsUntilMarker("motion").empty());

    // 250 Hz: one sample per 4 ms; samples 1 ms apart. Each expected one is
    // read back before the next goes in, so nothing merges on the way.
    handler->setMotionEventState(0, MOTION_GYROSCOPE, 250);
    // Of the 40 samples the ten at 2000, 2004 and so on up to 2036 go out. Each has a different x,
    // so a wrong choice shows in the value.
    for (Uint32 t = 2000; t < 2040; t++) {
        const float x = static_cast<float>(t - 2000) / 100.0f;
        SDL_ControllerSensorEvent event = gyroEvent(pad.instanceId, t, x, 0.5f, -0.5f);
        handler->handleControllerSensorEvent(&event);
        if ((t - 2000) % 4 == 0) {
            expectSent(x);
        }
    }
    // An unchanged sample is never sent again, however late it comes.
    SDL_ControllerSensorEvent same = gyroEvent(pad.instanceId, 2100, 0.36f, 0.5f, -0.5f);
    handler->handleControllerSensorEvent(&same);
    EXPECT_TRUE(HostLink::get().inputsUntilMarker("motion").empty());

    // 2 Hz would need a 500 ms period, which the 8-bit field cannot hold:
    // the longest one there is.
    handler->setMotionEventState(0, MOTION_GYROSCOPE, 2);
    SDL_ControllerSensorEvent base = gyroEvent(pad.instanceId, 10000, 1, 1, 1);
    handler->handleControllerSensorEvent(&base);
    expectSent(1);
    // 244 ms after the base is chosen on purpose: 500 cut down to 8 bits is 244, so a period that
    // wrapped around would let this sample through. With the longest period, 255 ms, it is too
    // early, and the one at 10255 is just due.
    SDL_ControllerSensorEvent early = gyroEvent(pad.instanceId, 10244, 2, 1, 1);
    handler->handleControllerSensorEvent(&early);
    SDL_ControllerSensorEvent due = gyroEvent(pad.instanceId, 10255, 3, 1, 1);
    handler->handleControllerSensorEvent(&due);
    expectSent(3);
    EXPECT_TRUE(HostLink::get().inputsUntilMarker("motion").empty());

    // A rate of 0 switches the sensor off, so even a changed sample almost ten seconds later is
    // not sent.
    handler->setMotionEventState(0, MOTION_GYROSCOPE, 0);
    SDL_ControllerSensorEvent stopped = gyroEvent(pad.instanceId, 20000, 4, 4, 4);
    handler->handleControllerSensorEvent(&stopped);
    EXPECT_TRUE(HostLink::get().inputsUntilMarker("motion").empty());
}

// Each event is pushed into SDL's queue with the pad's instance id and has to arrive under the
// pad's number for the host, 0.
TEST_F(GamepadTest, TouchpadAndBatteryEventsOfThePad)
{
    VirtualPad& pad = attach(kDualSense);
    startHandler();
    ASSERT_FALSE(pumpUntilInput("arrival").empty());
    HostLink::get().inputsUntilMarker();

    // Virtual pads have no touchpad: SDL's event with the pad's id.
    SDL_Event touch;
    SDL_zero(touch);
    touch.ctouchpad.type = SDL_CONTROLLERTOUCHPADDOWN;
    touch.ctouchpad.which = pad.instanceId;
    touch.ctouchpad.touchpad = 0;
    touch.ctouchpad.finger = 1;
    touch.ctouchpad.x = 0.25f;
    touch.ctouchpad.y = 0.75f;
    touch.ctouchpad.pressure = 0.5f;
    ASSERT_EQ(SDL_PushEvent(&touch), 1);
    // The queue holds a copy of the first event, so the struct can be reused with only its type
    // changed.
    touch.ctouchpad.type = SDL_CONTROLLERTOUCHPADUP;
    ASSERT_EQ(SDL_PushEvent(&touch), 1);
    pump();
    EXPECT_EQ(HostLink::get().inputsUntilMarker("ctouch"),
              (std::vector<std::string>{
                  "ctouch pad=0 event=1 touchpad=0 pointer=1 x=0.2500 y=0.7500 pressure=0.5000",
                  "ctouch pad=0 event=2 touchpad=0 pointer=1 x=0.2500 y=0.7500 pressure=0.5000"}));

    struct Level {
        SDL_JoystickPowerLevel level;
        const char* expected;
    };
    // The four charge levels share state 2 and differ in percent. Wired and unknown have no charge
    // to tell: both give 255, which is no percentage, and only the state separates them.
    const Level levels[] = {
        {SDL_JOYSTICK_POWER_EMPTY, "battery pad=0 state=2 percent=5"},
        {SDL_JOYSTICK_POWER_LOW, "battery pad=0 state=2 percent=20"},
        {SDL_JOYSTICK_POWER_MEDIUM, "battery pad=0 state=2 percent=50"},
        {SDL_JOYSTICK_POWER_FULL, "battery pad=0 state=2 percent=90"},
        {SDL_JOYSTICK_POWER_WIRED, "battery pad=0 state=3 percent=255"},
        {SDL_JOYSTICK_POWER_UNKNOWN, "battery pad=0 state=0 percent=255"},
    };
    for (const Level& l : levels) {
        SDL_Event battery;
        SDL_zero(battery);
        battery.jbattery.type = SDL_JOYBATTERYUPDATED;
        battery.jbattery.which = pad.instanceId;
        battery.jbattery.level = l.level;
        ASSERT_EQ(SDL_PushEvent(&battery), 1);
        pump();
        EXPECT_EQ(HostLink::get().inputsUntilMarker("battery"), std::vector<std::string>{l.expected});
    }
}

// The attach order gives the numbers: the first pad is controller 0, the DualSense controller 1.
TEST_F(GamepadTest, HostFeedbackReachesThePadsCallbacks)
{
    VirtualPad& xbox = attach(kXbox360);
    VirtualPad& dualSense = attach(kDualSense);
    prefs->multiController = true;
    startHandler();
    ASSERT_EQ(pumpUntilInputs("arrival", 2).size(), 2u);

    handler->setControllerLED(1, 0x10, 0x20, 0x30);
    handler->rumbleTriggers(1, 0xAAAA, 0x5555);
    handler->rumbleTriggers(0, 0x1234, 0x4321);
    ASSERT_EQ(dualSense.feedback.leds.size(), 1u);
    EXPECT_EQ(dualSense.feedback.leds[0], (std::array<Uint8, 3>{0x10, 0x20, 0x30}));
    EXPECT_TRUE(xbox.feedback.leds.empty());
    ASSERT_EQ(dualSense.feedback.triggerRumbles.size(), 1u);
    EXPECT_EQ(dualSense.feedback.triggerRumbles[0], std::make_pair(Uint16(0xAAAA), Uint16(0x5555)));
    ASSERT_EQ(xbox.feedback.triggerRumbles.size(), 1u);

    // Adaptive triggers: the whole report to a DualSense; every report is
    // freed (the sanitizer build would see a leak).
    for (uint16_t controller : {uint16_t(1), uint16_t(0), uint16_t(7), uint16_t(16)}) {
        // The report belongs to the handler once it is passed on and must not be touched here
        // afterwards. The four numbers stand for a DualSense, another kind of pad, an empty slot
        // and a number beyond the slots.
        auto* report = static_cast<DualSenseOutputReport*>(SDL_malloc(sizeof(DualSenseOutputReport)));
        for (int i = 0; i < 47; i++) {
            report->bytes[i] = static_cast<uint8_t>(i + controller);
        }
        handler->setAdaptiveTriggers(controller, report);
    }
    ASSERT_EQ(dualSense.feedback.effects.size(), 1u);
    ASSERT_EQ(dualSense.feedback.effects[0].size(), 47u);
    // The last byte is 46 + 1 = 47, which shows both that the report arrived to its end and that
    // it was the one for controller 1.
    EXPECT_EQ(dualSense.feedback.effects[0][46], 47);
    EXPECT_TRUE(xbox.feedback.effects.empty());
}

} // namespace
