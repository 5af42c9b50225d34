// Gamepads as the input handler sees them: SDL virtual joysticks in this
// process, the handler fed from SDL's own queue on the test's thread, and the
// protocol library connected to the loopback test host, whose INPUT lines
// show what reached it. The test holds SDL's joystick subsystem only: holding
// the game-controller one would keep the handler from seeing the pads that
// are already there.
#pragma once

#include "LoopbackStream.h"
#include "VirtualPad.h"

#include "../SdlLogCapture.h"

#include "settings/mappingfetcher.h"
#include "settings/path.h"
#include "settings/streamingpreferences.h"
#include "streaming/input/input.h"
#include "streaming/session.h"

#include <QSettings>

#include <SDL.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gamepadtest {

// One connection to the test host for the whole test program.
class HostLink {
public:
    static HostLink& get()
    {
        static HostLink link;
        return link;
    }

    bool ready() const { return connected_; }
    const std::string& error() const { return error_; }

    // The next INPUT line, or "" when none came in time.
    std::string nextInput(int timeoutMs = 30000)
    {
        std::string line;
        if (!host_->waitFor("INPUT ", &line, timeoutMs)) {
            return std::string();
        }
        return line.substr(6);
    }

    // Every INPUT line up to a marker this sends now: exactly what reached the
    // host before it, in order.
    std::vector<std::string> inputsUntilMarker()
    {
        CsSendHighResHScrollEvent(7777);
        std::vector<std::string> out;
        for (;;) {
            std::string line = nextInput();
            if (line.empty()) {
                ADD_FAILURE() << "the marker never reached the host";
                return out;
            }
            if (line == "hscroll 7777") {
                return out;
            }
            out.push_back(line);
        }
    }

    // The INPUT lines up to the marker that start with prefix.
    std::vector<std::string> inputsUntilMarker(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const std::string& line : inputsUntilMarker()) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

private:
    HostLink()
    {
        decodertest::identity();
        host_ = std::make_unique<decodertest::LoopbackHost>(std::vector<std::string>{});
        if (!host_->ready()) {
            error_ = "the test host did not start";
            return;
        }
        connected_ = connection_.start(*host_, VIDEO_H264, 640, 360, 30, 0, &error_) == 0;
    }

    std::unique_ptr<decodertest::LoopbackHost> host_;
    decodertest::PullConnection connection_;
    bool connected_ = false;
    std::string error_;
};

class GamepadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Path::initialize(false);
        // The run's mapping download fails at once on loopback.
        QSettings().setValue(MappingFetcher::kServerSettingKey, "https://127.0.0.1:1");
    }

    void SetUp() override
    {
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
        ASSERT_TRUE(HostLink::get().ready()) << HostLink::get().error();
        prefs = StreamingPreferences::get();
        prefs->multiController = false;
        prefs->gamepadMouse = true;
        prefs->swapFaceButtons = false;
        prefs->backgroundGamepad = true;
        unsetenv("NO_GAMEPAD_QUIT");
    }

    void TearDown() override
    {
        handler.reset();
        pads.clear();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    }

    VirtualPad& attach(const PadSpec& spec)
    {
        pads.push_back(std::make_unique<VirtualPad>(spec));
        return *pads.back();
    }

    void startHandler() { handler = std::make_unique<SdlInputHandler>(*prefs, 640, 360); }

    // Hands SDL's queue to the handler, as the stream's event loop does.
    void pump()
    {
        SDL_PumpEvents();
        SDL_Event event;
        while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
            dispatch(event);
        }
    }

    void dispatch(SDL_Event& event)
    {
        switch (event.type) {
        case SDL_JOYDEVICEADDED:
            handler->handleJoystickArrivalEvent(&event.jdevice);
            break;
        case SDL_JOYBATTERYUPDATED:
            handler->handleJoystickBatteryEvent(&event.jbattery);
            break;
        case SDL_CONTROLLERAXISMOTION:
            handler->handleControllerAxisEvent(&event.caxis);
            break;
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP:
            handler->handleControllerButtonEvent(&event.cbutton);
            break;
        case SDL_CONTROLLERDEVICEADDED:
        case SDL_CONTROLLERDEVICEREMOVED:
            handler->handleControllerDeviceEvent(&event.cdevice);
            break;
        case SDL_CONTROLLERTOUCHPADDOWN:
        case SDL_CONTROLLERTOUCHPADMOTION:
        case SDL_CONTROLLERTOUCHPADUP:
            handler->handleControllerTouchpadEvent(&event.ctouchpad);
            break;
        case SDL_CONTROLLERSENSORUPDATE:
            handler->handleControllerSensorEvent(&event.csensor);
            break;
        case SDL_QUIT:
            quits++;
            break;
        default:
            break;
        }
    }

    // Pumps until the host has count INPUT lines starting with prefix and
    // returns them (fewer when they did not come in time). Other lines are
    // dropped.
    std::vector<std::string> pumpUntilInputs(const std::string& prefix, size_t count, int timeoutMs = 30000)
    {
        std::vector<std::string> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            pump();
            for (const std::string& line : HostLink::get().inputsUntilMarker()) {
                if (line.compare(0, prefix.size(), prefix) == 0 && out.size() < count) {
                    out.push_back(line);
                }
            }
        }
        return out;
    }

    // Pumps until the host has the very line given; false when it never came.
    bool pumpUntilLine(const std::string& wanted, int timeoutMs = 30000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            pump();
            for (const std::string& line : HostLink::get().inputsUntilMarker()) {
                if (line == wanted) {
                    return true;
                }
            }
        }
        return false;
    }

    std::string pumpUntilInput(const std::string& prefix, int timeoutMs = 30000)
    {
        std::vector<std::string> lines = pumpUntilInputs(prefix, 1, timeoutMs);
        return lines.empty() ? std::string() : lines[0];
    }

    StreamingPreferences* prefs = nullptr;
    std::vector<std::unique_ptr<VirtualPad>> pads;
    std::unique_ptr<SdlInputHandler> handler;
    int quits = 0;
};

} // namespace gamepadtest
