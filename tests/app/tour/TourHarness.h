// What the tour tests use to drive a real program as a person would: an X
// server of their own, programs started with an environment of their own,
// keys typed through xdotool, screenshots read back from the X server and
// text read off them with tesseract.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tour {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- programs ------------------------------------------------------------

struct RunResult {
    bool finished = false; // false: killed at the time limit
    int status = -1;       // exit status, or 128 + signal
    std::string output;    // stdout
};

// Runs a program to its end with its stdout captured; the environment is
// this process's with `env` laid over it.
RunResult run(const std::vector<std::string>& argv, milliseconds limit,
              const std::map<std::string, std::string>& env = {});

// Whether a program is found on PATH.
bool installed(const std::string& program);

// A program that runs beside the test (the client under test, a window
// manager): output to a log file, ended with SIGTERM and then SIGKILL when
// the test lets go of it.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& logPath);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The exit status (128 + signal when killed by one) once the program
    // ended within the limit; nothing while it still runs.
    std::optional<int> waitExit(milliseconds limit);
    bool running();
    std::string log() const;

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
    std::string logPath_;
};

// Waits until check() holds, calling it again every step; false at the limit.
bool waitUntil(const std::function<bool()>& check, milliseconds limit, milliseconds step = milliseconds(100));

// ---- X server ------------------------------------------------------------

// The X server: streamtest::XvfbServer (../streaming/XvfbServer.h).

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    int right() const { return x + w; }
    int bottom() const { return y + h; }
    bool empty() const { return w <= 0 || h <= 0; }
    int centerX() const { return x + w / 2; }
    int centerY() const { return y + h / 2; }
};

// 0xRRGGBB per pixel, row by row.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;

    bool empty() const { return pixels.empty(); }
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    Image crop(Rect r) const;
    // Rows and columns clipped to the image.
    Rect clip(Rect r) const;
    // A P6 file, for a look at what a failing test saw.
    bool writePpm(const std::string& path) const;
};

// The largest difference of one channel.
int colorDistance(uint32_t a, uint32_t b);
// The colour most pixels of the region have.
uint32_t dominantColor(const Image& image, Rect region);
// How many pixels of the region lie within tolerance of the colour.
int countNear(const Image& image, Rect region, uint32_t color, int tolerance);
// The smallest rectangle holding every pixel within tolerance of the colour.
Rect boundsOf(const Image& image, Rect region, uint32_t color, int tolerance);

// Whether the host tile above the name at `name` shows a known host, online
// and paired: its monitor's screen holds neither the spinner of an unknown
// state nor the lock or the warning.
bool hostMonitorIsEmpty(const Image& shot, Rect name);
// The white pixels inside that monitor's screen: the lock of a host online
// and not yet paired is drawn white there; -1 when no monitor is seen.
int whiteInsideHostMonitor(const Image& shot, Rect name);
// The share (0..1) of pixels that differ by more than tolerance.
double differingShare(const Image& a, const Image& b, Rect region, int tolerance);

// One connection to the test's X server.
enum class CloseRequest { Sent, NotTaken, Failed };

class XSession {
public:
    explicit XSession(const std::string& display);
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    bool open() const { return display_ != nullptr; }
    // The program's visible top-level window (by its _NET_WM_PID), waiting
    // for it to be mapped; 0 at the limit.
    unsigned long windowOf(pid_t pid, milliseconds limit);
    // Asks the window to close as a window manager would (WM_DELETE_WINDOW),
    // through this session's own connection.
    CloseRequest requestClose(unsigned long window);
    // What the window shows now, in its own coordinates.
    Image grab(unsigned long window);
    // The window that has the keyboard focus.
    unsigned long focused();

private:
    void* display_ = nullptr;
};

// xdotool against the test's X server. Keys go through XTEST to the window
// with the focus, as a keyboard's would.
class Keyboard {
public:
    explicit Keyboard(std::string display) : display_(std::move(display)) {}
    // Gives the window the input focus and waits until it has it.
    bool focus(unsigned long window);
    // Key names as xdotool takes them: "ctrl+n", "Return", "Escape", "Right".
    bool key(const std::string& keys);
    bool type(const std::string& text);

private:
    bool xdotool(const std::vector<std::string>& args);
    std::string display_;
};

// ---- text on the screen ---------------------------------------------------

struct Word {
    std::string text;
    Rect box; // in the coordinates of the image read
    int confidence = 0;
    int line = 0; // words of one line share this number
};

// Reads the words of an image with tesseract: greyed, made dark-on-light,
// scaled up (text of a user interface is small for it). workDir takes the
// image file. charWhitelist limits the characters read (digits, say);
// singleLine reads the image as one line of text.
std::vector<Word> readWords(const Image& image, const std::string& workDir, int scale = 3,
                            const std::string& charWhitelist = "", bool singleLine = false);
// The words joined, one line of text per line read.
std::string joinWords(const std::vector<Word>& words);
// The image with only its light text kept (the pages' names, menus and
// dialogs), everything darker black: the tiles' borders and shades around
// the text put the reader off.
Image lightTextOnly(Image image);
// The bounding box of the words of the first line holding every given word in
// order, or an empty box.
Rect findPhrase(const std::vector<Word>& words, const std::vector<std::string>& phrase);

// The four-digit PIN of a pairing dialog's text ("Please enter NNNN on your
// host PC"), read off the image; empty when it is not there. Digits that the
// first reading gets wrong (O for 0, l for 1) are read again on their own.
std::string readPin(const Image& image, const std::string& workDir);

// The popup drawn over the window's middle (a dialog): the extent of its
// background colour around the window's centre; empty when none is seen.
Rect dialogBounds(const Image& image);

} // namespace tour
