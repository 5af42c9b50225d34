// A gamepad for the tours, loaded into the program with LD_PRELOAD: SDL's
// virtual joysticks exist only inside the process that makes them, and this
// machine has no uinput. A thread started at load reads commands, one a
// line, from the FIFO named by QV_TOUR_PAD_FIFO:
//   attach                  plugs in the pad once SDL's joysticks are up
//   button NAME 0|1         a button as SDL's game controllers name it (a, b, start...)
//   axis NAME VALUE         an axis likewise (leftx, righty, triggerleft...)
//   detach                  unplugs the pad
// What it did, or why it could not, goes to standard error after "tour pad: ".
#include "../../../support/VirtualPadDesc.h"

#include <SDL.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// An Xbox 360 pad's ids: SDL knows its type from them.
constexpr Uint16 kVendor = 0x045e;
constexpr Uint16 kProduct = 0x028e;
// How long "attach" waits for the program to bring up SDL's joysticks.
constexpr Uint32 kAttachWaitMs = 60000;

SDL_JoystickID padId = -1;
SDL_Joystick* pad = nullptr;

void say(const char* what, const char* detail = "")
{
    fprintf(stderr, "tour pad: %s%s\n", what, detail);
}

void attach()
{
    if (pad != nullptr) {
        say("already attached");
        return;
    }
    Uint32 waited = 0;
    while (SDL_WasInit(SDL_INIT_JOYSTICK) == 0) {
        if (waited >= kAttachWaitMs) {
            say("SDL's joysticks never came up");
            return;
        }
        SDL_Delay(20);
        waited += 20;
    }
    SDL_VirtualJoystickDesc desc = virtualControllerDesc("Tour Pad", kVendor, kProduct);
    // SDL takes its joystick lock inside each of these calls; the program's
    // thread sees the pad at its next event pump.
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    if (index < 0) {
        say("attach failed: ", SDL_GetError());
        return;
    }
    pad = SDL_JoystickOpen(index);
    if (pad == nullptr) {
        say("open failed: ", SDL_GetError());
        return;
    }
    padId = SDL_JoystickInstanceID(pad);
    say("attached");
}

void detach()
{
    if (pad == nullptr) {
        say("nothing to detach");
        return;
    }
    SDL_LockJoysticks();
    // Gone already when the program shut SDL's joysticks down.
    if (SDL_Joystick* joystick = SDL_JoystickFromInstanceID(padId)) {
        SDL_JoystickClose(joystick);
    }
    pad = nullptr;
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (SDL_JoystickGetDeviceInstanceID(i) == padId) {
            SDL_JoystickDetachVirtual(i);
            break;
        }
    }
    SDL_UnlockJoysticks();
    padId = -1;
    say("detached");
}

// The pad is looked up again for every command: the program may have shut
// SDL's joysticks down, and the pad with them, since it was attached.
void apply(const char* kind, const char* name, long value)
{
    SDL_LockJoysticks();
    SDL_Joystick* joystick = pad != nullptr ? SDL_JoystickFromInstanceID(padId) : nullptr;
    int result = -1;
    if (joystick == nullptr) {
        SDL_UnlockJoysticks();
        say("no pad for ", kind);
        return;
    }
    if (strcmp(kind, "button") == 0) {
        const SDL_GameControllerButton button = SDL_GameControllerGetButtonFromString(name);
        if (button != SDL_CONTROLLER_BUTTON_INVALID) {
            result = SDL_JoystickSetVirtualButton(joystick, button, value != 0 ? SDL_PRESSED : SDL_RELEASED);
        }
    }
    else {
        const SDL_GameControllerAxis axis = SDL_GameControllerGetAxisFromString(name);
        if (axis != SDL_CONTROLLER_AXIS_INVALID) {
            result = SDL_JoystickSetVirtualAxis(joystick, axis, static_cast<Sint16>(value));
        }
    }
    SDL_UnlockJoysticks();
    say(result == 0 ? "set " : "could not set ", name);
}

void command(char* line)
{
    char* save = nullptr;
    const char* verb = strtok_r(line, " \t", &save);
    if (verb == nullptr) {
        return;
    }
    if (strcmp(verb, "attach") == 0) {
        attach();
    }
    else if (strcmp(verb, "detach") == 0) {
        detach();
    }
    else if (strcmp(verb, "button") == 0 || strcmp(verb, "axis") == 0) {
        const char* name = strtok_r(nullptr, " \t", &save);
        const char* value = strtok_r(nullptr, " \t", &save);
        if (name == nullptr || value == nullptr) {
            say("incomplete command: ", verb);
            return;
        }
        apply(verb, name, strtol(value, nullptr, 10));
    }
    else {
        say("unknown command: ", verb);
    }
}

void* readCommands(void* path)
{
    // Read and write: the reader never sees an end of file while no test
    // holds the other end, and opening never waits for one.
    const int fd = open(static_cast<const char*>(path), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        say("cannot open ", static_cast<const char*>(path));
        return nullptr;
    }
    static char line[256];
    size_t used = 0;
    for (;;) {
        char c;
        const ssize_t got = read(fd, &c, 1);
        if (got <= 0) {
            break;
        }
        if (c != '\n') {
            if (used + 1 < sizeof(line)) {
                line[used++] = c;
            }
            continue;
        }
        line[used] = '\0';
        used = 0;
        command(line);
    }
    close(fd);
    return nullptr;
}

__attribute__((constructor)) void startPad()
{
    const char* path = getenv("QV_TOUR_PAD_FIFO");
    if (path == nullptr || *path == '\0') {
        return;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, readCommands, const_cast<char*>(path)) == 0) {
        pthread_detach(thread);
    }
}

} // namespace
