// Real keyboard and mouse input for the X server of the test: XTest events,
// each flushed to the server before the call returns (Xlib stays in its own
// file: its macros clash with Qt's and GoogleTest's names).
#pragma once

namespace streamtest {

// Windows that vanish while a probe walks the window tree (the decoder
// probes' short-lived ones) are skipped instead of ending the process:
// installs an Xlib error handler that ignores BadWindow and passes every
// other error to the handler it replaces. Call before SDL starts.
void ignoreVanishedWindows();

class XTestInput {
public:
    XTestInput();
    ~XTestInput();
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    bool open() const { return display_ != nullptr; }
    // X key codes (evdev numbering: the kernel's key code plus 8).
    void key(unsigned keycode, bool press);
    void tap(unsigned keycode)
    {
        key(keycode, true);
        key(keycode, false);
    }
    // The pointer to a screen position, or by a distance.
    void moveTo(int x, int y);
    void moveBy(int dx, int dy);
    void button(unsigned button, bool press);
    // Where the pointer is on the screen; false without a display.
    bool pointer(int* x, int* y);

private:
    void* display_;
};

} // namespace streamtest
