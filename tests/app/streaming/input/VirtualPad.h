// SDL virtual gamepads in the test process, each recording what the host's
// feedback asked of it at its callbacks (SDL calls them on the thread that
// asks). The test holds SDL's joystick subsystem while a pad exists.
#pragma once

#include "../../../support/VirtualPadDesc.h"

#include <SDL.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace gamepadtest {

// What the host asked of one virtual pad, recorded by its callbacks.
struct PadFeedback {
    // Guards the four vectors below, which the callbacks append to. A test reading them while the
    // host may still send feedback has to hold it too. playerIndex is atomic and is written
    // without it.
    std::mutex lock;
    std::vector<std::pair<Uint16, Uint16>> rumbles;
    std::vector<std::pair<Uint16, Uint16>> triggerRumbles;
    std::vector<std::array<Uint8, 3>> leds;
    std::vector<std::vector<Uint8>> effects;
    // Starts at -100 so that "never called" differs from SDL's -1, which means no player.
    std::atomic<int> playerIndex{-100};
};

struct PadSpec {
    const char* name;
    Uint16 vendor;
    Uint16 product;
    SDL_JoystickType type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
};

class VirtualPad {
public:
    explicit VirtualPad(const PadSpec& spec)
    {
        SDL_VirtualJoystickDesc desc = virtualControllerDesc(spec.name, spec.vendor, spec.product, spec.type);
        // SDL hands this address back to each callback, so the pad must stay where it was built.
        // The mutex and the atomic in PadFeedback already rule out copying and moving it.
        desc.userdata = &feedback;
        desc.Rumble = [](void* user, Uint16 low, Uint16 high) {
            auto* f = static_cast<PadFeedback*>(user);
            std::lock_guard<std::mutex> guard(f->lock);
            f->rumbles.emplace_back(low, high);
            return 0;
        };
        desc.RumbleTriggers = [](void* user, Uint16 left, Uint16 right) {
            auto* f = static_cast<PadFeedback*>(user);
            std::lock_guard<std::mutex> guard(f->lock);
            f->triggerRumbles.emplace_back(left, right);
            return 0;
        };
        desc.SetLED = [](void* user, Uint8 r, Uint8 g, Uint8 b) {
            auto* f = static_cast<PadFeedback*>(user);
            std::lock_guard<std::mutex> guard(f->lock);
            f->leds.push_back({r, g, b});
            return 0;
        };
        desc.SendEffect = [](void* user, const void* data, int size) {
            auto* f = static_cast<PadFeedback*>(user);
            std::lock_guard<std::mutex> guard(f->lock);
            const auto* bytes = static_cast<const Uint8*>(data);
            // Copies the bytes, since the caller's buffer need not outlive the call.
            f->effects.emplace_back(bytes, bytes + size);
            return 0;
        };
        desc.SetPlayerIndex = [](void* user, int index) { static_cast<PadFeedback*>(user)->playerIndex = index; };
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        // Not fatal: after a failed attach the constructor returns with joystick null, and
        // detach() then does nothing.
        EXPECT_GE(index, 0) << SDL_GetError();
        if (index >= 0) {
            // Device indices shift as joysticks come and go; the instance ID does not, so detach()
            // searches by it. A pad attached at index 1 moves to index 0 once the pad before it is
            // gone.
            instanceId = SDL_JoystickGetDeviceInstanceID(index);
            joystick = SDL_JoystickOpen(index);
        }
    }

    ~VirtualPad() { detach(); }

    // Clearing joystick makes a second call a no-op, so a test may unplug the pad early and leave
    // the destructor to run later.
    void detach()
    {
        if (joystick == nullptr) {
            return;
        }
        SDL_JoystickClose(joystick);
        joystick = nullptr;
        for (int i = 0; i < SDL_NumJoysticks(); i++) {
            if (SDL_JoystickGetDeviceInstanceID(i) == instanceId) {
                SDL_JoystickDetachVirtual(i);
                break;
            }
        }
    }

    void button(SDL_GameControllerButton b, bool down)
    {
        // The controller enum value is passed as the raw joystick button number, so the
        // description has to number its buttons the same way. SDL applies the new state at its
        // next joystick update.
        SDL_JoystickSetVirtualButton(joystick, b, down ? SDL_PRESSED : SDL_RELEASED);
    }
    void axis(SDL_GameControllerAxis a, Sint16 value) { SDL_JoystickSetVirtualAxis(joystick, a, value); }

    PadFeedback feedback;
    SDL_Joystick* joystick = nullptr;
    SDL_JoystickID instanceId = -1;
};

} // namespace gamepadtest
