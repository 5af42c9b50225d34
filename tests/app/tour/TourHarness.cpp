/*
 * Starts external programs with time limits and inspects what they draw on an X display. Program
 * starts go through ExecArgs, fork and execChild, and their ends are collected by waitPid; run()
 * does this for short tools and captures their output, while Child keeps a longer-lived process
 * and its exit status. XSession finds a process's window and turns its pixels into an Image, which
 * the colour functions measure directly. For text, readWords writes an enlarged greymap, passes it
 * to tesseract through run(), and maps the word boxes back to image coordinates for findPhrase and
 * readPin. Keyboard also works through run(), calling xdotool once per action. Failures come back
 * as empty or false results, not as exceptions thrown by this code.
 */
#include "TourHarness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tour {

namespace {

// argv and environment as exec takes them, built before fork: between fork
// and exec the child may only make async-signal-safe calls.
struct ExecArgs {
    // These strings own the bytes that argv and envp point into, so they must not change once the
    // pointers are taken, and a copy of the struct would still point into its source.
    std::vector<std::string> args;
    std::vector<std::string> envs;
    std::vector<char*> argv;
    std::vector<char*> envp;

    ExecArgs(const std::vector<std::string>& command, const std::map<std::string, std::string>& env)
        : args(command)
    {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            // Inherited variables that env overrides are left out, so each overridden name reaches
            // the program once, with the value from env.
            if (env.find(name) == env.end()) {
                envs.push_back(entry);
            }
        }
        for (const auto& [name, value] : env) {
            envs.push_back(name + "=" + value);
        }
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // Pointers are taken only after envs is complete: a later push_back could reallocate the
        // vector and move the strings, leaving the earlier pointers dangling.
        for (std::string& e : envs) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
    }
};

// The child side: dies with the test, stdin from /dev/null, stdout and
// stderr where asked (-1: /dev/null).
[[noreturn]] void execChild(ExecArgs& exec, pid_t parent, int out, int err)
{
    // The death signal only covers a parent that dies after this call. If the parent was gone
    // before it, getppid() no longer matches the pid taken ahead of the fork, and the child leaves
    // by itself.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(127);
    }
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    // dup2 gives the copy no close-on-exec flag, so the program keeps descriptors 0 to 2 while the
    // O_CLOEXEC originals of the pipe or log close at exec.
    dup2(out >= 0 ? out : null, STDOUT_FILENO);
    dup2(err >= 0 ? err : null, STDERR_FILENO);
    // Signals the test blocked or ignored must not reach the program so.
    sigset_t none;
    // The signal mask and ignored signals both survive exec, which is why they are reset here and
    // not left to the program.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // The program is looked up on the PATH of this process; a PATH given in env only changes what
    // the started program sees.
    execvpe(exec.argv[0], exec.argv.data(), exec.envp.data());
    // Reached only when exec fails. _exit skips the atexit handlers and stdio buffers copied from
    // the parent, and 127 is the status shells use for a command not found.
    _exit(127);
}

// Folds a wait status into one number: exit(3) gives 3, an end by SIGKILL (9) gives 137, by
// SIGTERM (15) 143.
int decodeStatus(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Goes through syscall() directly. A failure gives -1, which callers keep and test for before they
// poll or close it.
int pidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Waits for the process's end through its pidfd; the status once it ended.
std::optional<int> waitPid(pid_t pid, int pidfd, milliseconds limit)
{
    if (pidfd >= 0) {
        // A pidfd becomes readable when its process ends, so poll can wait for the exit with a
        // timeout, which waitpid itself does not offer.
        pollfd fd{pidfd, POLLIN, 0};
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            // Clamped at zero because poll takes a negative timeout as "wait forever". With zero
            // it still checks once, which is what Child::running() relies on.
            const int ready = poll(&fd, 1, static_cast<int>(std::max<long long>(left, 0)));
            if (ready > 0) {
                break;
            }
            // An interrupted poll goes round again with the time left worked out anew, so signals
            // do not stretch the limit.
            if (ready == 0 || (ready < 0 && errno != EINTR)) {
                return std::nullopt;
            }
        }
    }
    int status = 0;
    // After poll has reported the end, this returns without a real wait. It also reaps the
    // process, so the status can be fetched only once and the caller has to keep it.
    if (waitpid(pid, &status, pidfd >= 0 ? 0 : WNOHANG) != pid) {
        return std::nullopt;
    }
    return decodeStatus(status);
}

} // namespace

// Reads stdout until end of file, then waits for the exit, both against one deadline: with a limit
// of 30000 ms and output that ends after 10000 ms, 20000 ms remain for the exit. An empty argv, or
// a failed pipe or fork, gives the default result with finished false and status -1.
RunResult run(const std::vector<std::string>& argv, milliseconds limit, const std::map<std::string, std::string>& env)
{
    RunResult result;
    int out[2];
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) {
        return result;
    }
    ExecArgs exec(argv, env);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        execChild(exec, parent, out[1], -1);
    }
    // The parent must drop its own write end, otherwise the pipe would never report end of file.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return result;
    }
    const int pidfd = pidfdOpen(pid);
    const auto deadline = Clock::now() + limit;
    bool open = true;
    while (open) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        // Leaving before poll when no time is left also keeps a negative, endless timeout from
        // reaching it.
        if (left <= 0) {
            break;
        }
        pollfd fd{out[0], POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char chunk[8192];
        const ssize_t got = read(out[0], chunk, sizeof(chunk));
        // End of file comes once every holder of the write end has closed it, including processes
        // the program itself started; a read error ends the loop too.
        if (got <= 0) {
            open = false;
        }
        else {
            result.output.append(chunk, static_cast<size_t>(got));
        }
    }
    close(out[0]);
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // When the reading used up the limit, this is a single check without waiting, so a program
    // that has already exited still counts as finished.
    std::optional<int> status = waitPid(pid, pidfd, std::max(left, milliseconds(0)));
    if (!status) {
        // SIGKILL cannot be caught, so the blocking waitpid below returns once the kernel has
        // ended the process and leaves no zombie. Output read up to then stays in the result.
        kill(pid, SIGKILL);
        int raw = 0;
        waitpid(pid, &raw, 0);
    }
    else {
        result.finished = true;
        result.status = *status;
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    return result;
}

bool installed(const std::string& program)
{
    const char* path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    // /usr/sbin is tried last because the PATH of an ordinary user often lacks it.
    return access(("/usr/sbin/" + program).c_str(), X_OK) == 0;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& logPath)
    : logPath_(logPath)
{
    // O_TRUNC starts the log afresh, and stdout and stderr share this one descriptor, so their
    // output lands in the file in the order written.
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0 || argv.empty()) {
        if (log >= 0) {
            close(log);
        }
        // pid_ stays -1, so started() and running() report false and the destructor has no process
        // to end. A failed fork leaves the same state.
        return;
    }
    ExecArgs exec(argv, env);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        execChild(exec, parent, log, log);
    }
    close(log);
    if (pid_ > 0) {
        pidfd_ = pidfdOpen(pid_);
    }
}

Child::~Child()
{
    // Once status_ is set the process has been reaped and its pid may belong to another one, so no
    // signal may be sent any more.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGTERM);
        // The program gets up to 20 seconds to shut down after SIGTERM; waitExit returns as soon
        // as it ends.
        if (!waitExit(milliseconds(20000))) {
            kill(pid_, SIGKILL);
            int raw = 0;
            waitpid(pid_, &raw, 0);
        }
    }
    if (pidfd_ >= 0) {
        close(pidfd_);
    }
}

std::optional<int> Child::waitExit(milliseconds limit)
{
    // The first status obtained is kept, since the process can be reaped only once; later calls
    // return it whatever their limit.
    if (!status_ && pid_ > 0) {
        status_ = waitPid(pid_, pidfd_, limit);
    }
    return status_;
}

bool Child::running()
{
    // A zero limit makes this a poll without waiting. If the program has just ended, the call also
    // reaps it and stores its status for waitExit.
    return pid_ > 0 && !waitExit(milliseconds(0));
}

std::string Child::log() const
{
    std::ifstream in(logPath_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool waitUntil(const std::function<bool()>& check, milliseconds limit, milliseconds step)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // The check comes before the deadline test, so it runs at least once even with a zero
        // limit, and once more after the last sleep. With a limit of 250 ms, steps of 100 ms and a
        // quick check, it runs at about 0, 100, 200 and 300 ms.
        if (check()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
}

// ---- X server ------------------------------------------------------------

Image Image::crop(Rect r) const
{
    // Clipping first keeps at() inside the pixel vector, which it does not check itself. The
    // result may therefore be smaller than the rectangle asked for, or empty.
    r = clip(r);
    Image out;
    if (r.empty()) {
        return out;
    }
    out.width = r.w;
    out.height = r.h;
    out.pixels.reserve(static_cast<size_t>(r.w) * r.h);
    for (int y = r.y; y < r.bottom(); y++) {
        for (int x = r.x; x < r.right(); x++) {
            out.pixels.push_back(at(x, y));
        }
    }
    return out;
}

Rect Image::clip(Rect r) const
{
    // Both edges are clamped, not the size: in an image 100 wide, x = -10 with w = 30 becomes x0 =
    // 0 and x1 = 20, so 20 columns remain. A rectangle wholly outside ends with zero width or
    // height.
    const int x0 = std::clamp(r.x, 0, width);
    const int y0 = std::clamp(r.y, 0, height);
    const int x1 = std::clamp(r.right(), 0, width);
    const int y1 = std::clamp(r.bottom(), 0, height);
    return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

bool Image::writePpm(const std::string& path) const
{
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (uint32_t p : pixels) {
        const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
        out.write(rgb, 3);
    }
    // The stream remembers a failed open or write, so this one test covers everything sent to it
    // so far.
    return static_cast<bool>(out);
}

int colorDistance(uint32_t a, uint32_t b)
{
    int most = 0;
    for (int shift : {16, 8, 0}) {
        // Compares channel by channel and keeps the largest gap: 0x102030 against 0x152830 differs
        // by 5, 8 and 0, which gives 8.
        most = std::max(most, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
    }
    return most;
}

uint32_t dominantColor(const Image& image, Rect region)
{
    region = image.clip(region);
    std::map<uint32_t, int> counts;
    for (int y = region.y; y < region.bottom(); y++) {
        for (int x = region.x; x < region.right(); x++) {
            counts[image.at(x, y)]++;
        }
    }
    uint32_t best = 0;
    int bestCount = -1;
    for (const auto& [color, count] : counts) {
        // The map runs in ascending colour order and only a higher count replaces the best, so a
        // tie goes to the numerically smaller colour. An empty region gives 0, the same value as
        // black.
        if (count > bestCount) {
            best = color;
            bestCount = count;
        }
    }
    return best;
}

int countNear(const Image& image, Rect region, uint32_t color, int tolerance)
{
    region = image.clip(region);
    int count = 0;
    for (int y = region.y; y < region.bottom(); y++) {
        for (int x = region.x; x < region.right(); x++) {
            count += colorDistance(image.at(x, y), color) <= tolerance ? 1 : 0;
        }
    }
    return count;
}

Rect boundsOf(const Image& image, Rect region, uint32_t color, int tolerance)
{
    region = image.clip(region);
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
    for (int y = region.y; y < region.bottom(); y++) {
        for (int x = region.x; x < region.right(); x++) {
            if (colorDistance(image.at(x, y), color) <= tolerance) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x);
                y1 = std::max(y1, y);
            }
        }
    }
    // x1 is still -1 when no pixel matched, which gives the empty rectangle. The maxima are the
    // last matching pixels themselves, hence the + 1: columns 5 to 9 make a width of 5.
    return x1 < 0 ? Rect{} : Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

bool hostMonitorIsEmpty(const Image& shot, Rect name)
{
    // Searches a strip 240 wide, centred on the name and ending 5 pixels above it: for a name
    // centred at 500 with y = 400, that is x 380 to 620 and y 140 to 395.
    const Rect above = shot.clip({name.centerX() - 120, name.y - 260, 240, 255});
    const Rect icon = boundsOf(shot, above, 0xFFFFFF, 40);
    // Too small a white area means no monitor was recognised, and that must not pass for an empty
    // one.
    if (icon.w < 100 || icon.h < 80) {
        return false;
    }
    // The inner part of the monitor, clear of its white frame. An icon of 200 x 160 at (400, 200)
    // gives x = 440, y = 220, w = 120, h = 72.
    const Rect screen{icon.x + icon.w / 5, icon.y + icon.h / 8, icon.w * 3 / 5, icon.h * 9 / 20};
    const uint32_t ground = dominantColor(shot, screen);
    // Whatever is not close to the commonest colour counts as something drawn on the screen; fewer
    // than 30 such pixels are tolerated.
    return screen.w * screen.h - countNear(shot, screen, ground, 40) < 30;
}

int whiteInsideHostMonitor(const Image& shot, Rect name)
{
    const Rect above = shot.clip({name.centerX() - 120, name.y - 260, 240, 255});
    const Rect icon = boundsOf(shot, above, 0xFFFFFF, 40);
    if (icon.w < 100 || icon.h < 80) {
        return -1;
    }
    // The strip, the size test and these fractions are the same as in hostMonitorIsEmpty; change
    // them together, or the two will judge different areas.
    const Rect screen{icon.x + icon.w / 5, icon.y + icon.h / 8, icon.w * 3 / 5, icon.h * 9 / 20};
    return countNear(shot, screen, 0xFFFFFF, 40);
}

double differingShare(const Image& a, const Image& b, Rect region, int tolerance)
{
    // Images of different size count as wholly different, whatever the region; this also allows b
    // to be read below with coordinates clipped to a.
    if (a.width != b.width || a.height != b.height) {
        return 1.0;
    }
    region = a.clip(region);
    if (region.empty()) {
        return 0.0;
    }
    long differing = 0;
    for (int y = region.y; y < region.bottom(); y++) {
        for (int x = region.x; x < region.right(); x++) {
            differing += colorDistance(a.at(x, y), b.at(x, y)) > tolerance ? 1 : 0;
        }
    }
    return static_cast<double>(differing) / (static_cast<double>(region.w) * region.h);
}

namespace {

// A window that goes away between two calls must not end the test.
int ignoreXErrors(Display*, XErrorEvent*)
{
    // Xlib's default handler ends the process on a protocol error. With this one the failing call
    // returns its own failure value, which the callers test.
    return 0;
}

unsigned long pidOf(Display* display, Window window)
{
    // True asks only for an existing atom: if nobody has created the name yet, no window can carry
    // the property.
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    if (pidAtom == None) {
        return 0;
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long pid = 0;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr) {
        if (type == XA_CARDINAL && format == 32 && items == 1) {
            // Xlib hands format 32 data over as an array of long, even where long has 64 bits, so
            // it must be read as unsigned long and not as a 32-bit integer.
            pid = *reinterpret_cast<unsigned long*>(data);
        }
    }
    if (data != nullptr) {
        XFree(data);
    }
    return pid;
}

// Depth first, two levels down: a window manager puts the program's window
// into a frame of its own.
Window findViewable(Display* display, Window parent, pid_t pid, int depth)
{
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) {
        return 0;
    }
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; i++) {
        XWindowAttributes attributes;
        // A window is tested before its children, and the search stops at the first match.
        // IsViewable requires all ancestors to be mapped too. A window without a pid yields 0 from
        // pidOf, which never equals a real process id.
        if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
            attributes.width > 1 && attributes.height > 1 && pidOf(display, children[i]) == static_cast<unsigned long>(pid)) {
            found = children[i];
        }
        else if (depth > 0) {
            found = findViewable(display, children[i], pid, depth - 1);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

} // namespace

XSession::XSession(const std::string& display)
{
    // The handler applies to the whole process, not just to this connection, and stays in place
    // after the session is closed.
    XSetErrorHandler(ignoreXErrors);
    display_ = XOpenDisplay(display.c_str());
}

XSession::~XSession()
{
    if (display_ != nullptr) {
        XCloseDisplay(static_cast<Display*>(display_));
    }
}

unsigned long XSession::windowOf(pid_t pid, milliseconds limit)
{
    Display* display = static_cast<Display*>(display_);
    if (display == nullptr) {
        return 0;
    }
    Window found = 0;
    waitUntil(
        [&] {
            // Depth 2 covers the root's children, their children and one level below. The whole
            // tree is searched anew on each try, as the window may appear or be reparented in
            // between.
            found = findViewable(display, DefaultRootWindow(display), pid, 2);
            return found != 0;
        },
        limit);
    return found;
}

Image XSession::grab(unsigned long window)
{
    Image out;
    Display* display = static_cast<Display*>(display_);
    XWindowAttributes attributes;
    if (display == nullptr || XGetWindowAttributes(display, window, &attributes) == 0) {
        return out;
    }
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    // XGetImage fails, for instance, when the window is not viewable or lies partly off the
    // screen; the caller then gets an empty image.
    if (image == nullptr) {
        return out;
    }
    out.width = image->width;
    out.height = image->height;
    out.pixels.resize(static_cast<size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; y++) {
        for (int x = 0; x < out.width; x++) {
            const unsigned long p = XGetPixel(image, x, y);
            const auto channel = [p](unsigned long mask) -> uint32_t {
                // Without this test a zero mask would keep the loop below searching for a set bit
                // without end.
                if (mask == 0) {
                    return 0;
                }
                int shift = 0;
                while (((mask >> shift) & 1) == 0) {
                    shift++;
                }
                // Stretches a channel of any width to 0..255: with the 5-bit mask 0xF800 the shift
                // is 11 and max is 31, so a value of 16 becomes 16 * 255 / 31 = 131. Channels of 8
                // bits stay as they are.
                const unsigned long max = mask >> shift;
                return static_cast<uint32_t>(((p & mask) >> shift) * 255 / max);
            };
            out.pixels[static_cast<size_t>(y) * out.width + x] =
                channel(image->red_mask) << 16 | channel(image->green_mask) << 8 | channel(image->blue_mask);
        }
    }
    XDestroyImage(image);
    return out;
}

CloseRequest XSession::requestClose(unsigned long window)
{
    Display* display = static_cast<Display*>(display_);
    if (display == nullptr) {
        return CloseRequest::Failed;
    }
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Atom* taken = nullptr;
    int count = 0;
    if (XGetWMProtocols(display, window, &taken, &count) == 0) {
        // No such window, or no WM_PROTOCOLS on it.
        return CloseRequest::Failed;
    }
    // Only a window that lists WM_DELETE_WINDOW has agreed to handle the message; any other gets
    // none, and the caller learns that as NotTaken.
    const bool takesDelete = std::find(taken, taken + count, deleteWindow) != taken + count;
    XFree(taken);
    if (!takesDelete) {
        return CloseRequest::NotTaken;
    }
    XEvent message = {};
    message.xclient.type = ClientMessage;
    message.xclient.window = window;
    message.xclient.message_type = protocols;
    message.xclient.format = 32;
    message.xclient.data.l[0] = static_cast<long>(deleteWindow);
    message.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window. Sent means only that the request went out; whether the program closes is for the
    // caller to wait for.
    const Status sent = XSendEvent(display, window, False, NoEventMask, &message);
    // Pushes the buffered event out and waits until the server has processed it; otherwise it
    // could sit in Xlib's queue until a later call.
    XSync(display, False);
    return sent != 0 ? CloseRequest::Sent : CloseRequest::Failed;
}

unsigned long XSession::focused()
{
    Display* display = static_cast<Display*>(display_);
    if (display == nullptr) {
        return 0;
    }
    Window window = 0;
    int revert = 0;
    XGetInputFocus(display, &window, &revert);
    // X may also report None (0) or PointerRoot (1) here, which are not windows of any program.
    return window;
}

bool Keyboard::xdotool(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult result = run(argv, milliseconds(30000), {{"DISPLAY", display_}});
    // Both tests are needed: finished is false when xdotool ran out of time, and a non-zero status
    // means it reported an error.
    return result.finished && result.status == 0;
}

bool Keyboard::focus(unsigned long window)
{
    // With --sync, xdotool itself waits for the focus to arrive; if it never does, the time limit
    // in xdotool() turns that into false.
    return xdotool({"windowfocus", "--sync", std::to_string(window)});
}

bool Keyboard::key(const std::string& keys)
{
    return xdotool({"key", keys});
}

bool Keyboard::type(const std::string& text)
{
    // A pause between keys: a loaded machine must not see them out of order
    // or merged into repeats.
    return xdotool({"type", "--delay", "60", text});
}

// ---- text on the screen ---------------------------------------------------

namespace {

std::string lower(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Letters of the word, lower case, without the punctuation around it.
std::string bare(const std::string& word)
{
    size_t start = 0;
    size_t end = word.size();
    // Only the ends are trimmed: "Enter," becomes "enter", while "don't" keeps its apostrophe and
    // a word of nothing but punctuation becomes empty. The casts matter because ispunct is
    // undefined for negative char values.
    while (start < end && std::ispunct(static_cast<unsigned char>(word[start]))) {
        start++;
    }
    while (end > start && std::ispunct(static_cast<unsigned char>(word[end - 1]))) {
        end--;
    }
    return lower(word.substr(start, end - start));
}

// Dark text on a light ground, scaled up smoothly, with a margin: what
// tesseract reads best. Written as a binary greymap.
bool writeForReading(const Image& image, int scale, const std::string& path)
{
    std::vector<int> grey(image.pixels.size());
    long total = 0;
    for (size_t i = 0; i < image.pixels.size(); i++) {
        const uint32_t p = image.pixels[i];
        // The weights add up to 1000, so the grey value stays within 0..255.
        grey[i] = static_cast<int>((((p >> 16) & 0xFF) * 299 + ((p >> 8) & 0xFF) * 587 + (p & 0xFF) * 114) / 1000);
        total += grey[i];
    }
    // A mean below the middle is taken as light text on a dark ground, and the image is inverted
    // while it is scaled.
    const bool invert = !grey.empty() && total / static_cast<long>(grey.size()) < 128;
    constexpr int kMargin = 16;
    const int width = image.width * scale + 2 * kMargin;
    const int height = image.height * scale + 2 * kMargin;
    std::vector<unsigned char> out(static_cast<size_t>(width) * height, 255);
    for (int y = 0; y < image.height * scale; y++) {
        // Maps the centre of an output row back to source rows for bilinear blending. At scale 3,
        // row 4 gives 4.5 / 3 - 0.5 = 1.0, exactly source row 1, and row 5 gives 1.33, a third of
        // the way to row 2. The clamps repeat the edge rows where no neighbour exists.
        const double sy = std::max(0.0, (y + 0.5) / scale - 0.5);
        const int y0 = std::min(static_cast<int>(sy), image.height - 1);
        const int y1 = std::min(y0 + 1, image.height - 1);
        const double fy = sy - y0;
        for (int x = 0; x < image.width * scale; x++) {
            const double sx = std::max(0.0, (x + 0.5) / scale - 0.5);
            const int x0 = std::min(static_cast<int>(sx), image.width - 1);
            const int x1 = std::min(x0 + 1, image.width - 1);
            const double fx = sx - x0;
            const auto g = [&](int gx, int gy) { return grey[static_cast<size_t>(gy) * image.width + gx]; };
            double v = (g(x0, y0) * (1 - fx) + g(x1, y0) * fx) * (1 - fy) + (g(x0, y1) * (1 - fx) + g(x1, y1) * fx) * fy;
            if (invert) {
                v = 255 - v;
            }
            out[static_cast<size_t>(y + kMargin) * width + x + kMargin] = static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
        }
    }
    std::ofstream file(path, std::ios::binary);
    file << "P5\n" << width << " " << height << "\n255\n";
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(file);
}

std::string digitsFor(const std::string& word)
{
    // What a reader mistakes digits for in this font.
    std::string out;
    // Replaces character by character, so the length is kept for fourDigits to test: "l2o4"
    // becomes "1204".
    for (char c : word) {
        switch (c) {
        case 'O': case 'o': case 'D': case 'Q': out += '0'; break;
        case 'l': case 'I': case '|': case 'i': case '!': out += '1'; break;
        case 'Z': case 'z': out += '2'; break;
        case 'S': case 's': out += '5'; break;
        case 'B': out += '8'; break;
        case 'G': case 'b': out += '6'; break;
        case 'g': case 'q': out += '9'; break;
        case 'T': out += '7'; break;
        default: out += c;
        }
    }
    return out;
}

bool fourDigits(const std::string& text)
{
    return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::vector<Word> readWords(const Image& image, const std::string& workDir, int scale,
                            const std::string& charWhitelist, bool singleLine)
{
    std::vector<Word> words;
    if (image.empty()) {
        return words;
    }
    static int serial = 0;
    // The pid keeps processes that share workDir apart, and the serial keeps the calls within one
    // process apart.
    const std::string path = workDir + "/ocr-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".pgm";
    if (!writeForReading(image, scale, path)) {
        return words;
    }
    // Page segmentation mode 7 treats the image as a single text line, 6 as one uniform block of
    // text.
    std::vector<std::string> argv = {"tesseract", path, "stdout", "--psm", singleLine ? "7" : "6"};
    if (!charWhitelist.empty()) {
        argv.push_back("-c");
        argv.push_back("tessedit_char_whitelist=" + charWhitelist);
    }
    argv.push_back("tsv");
    // One thread: the machine is shared.
    const RunResult result = run(argv, milliseconds(120000), {{"OMP_THREAD_LIMIT", "1"}});
    if (!result.finished || result.status != 0) {
        // An empty list can thus mean a failed reading as well as an image without words.
        return words;
    }
    std::istringstream lines(result.output);
    std::string line;
    std::getline(lines, line); // the header
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::stringstream columns(line);
        std::string field;
        while (std::getline(columns, field, '\t')) {
            fields.push_back(field);
        }
        // level page block paragraph line word left top width height confidence text
        if (fields.size() < 12 || fields[0] != "5" || fields[11].find_first_not_of(' ') == std::string::npos) {
            // Rows of other levels describe pages, blocks, paragraphs and lines, not words. A row
            // whose text column is empty has only eleven fields, as getline yields nothing after
            // the last tab.
            continue;
        }
        // Must equal the margin in writeForReading, or every box is shifted.
        constexpr int kMargin = 16;
        Word word;
        word.text = fields[11];
        // Undoes margin and scale: at scale 3 a left edge of 76 becomes (76 - 16) / 3 = 20. Sizes
        // round up, so a width of 100 becomes 34 and not 33.
        word.box = {(std::stoi(fields[6]) - kMargin) / scale, (std::stoi(fields[7]) - kMargin) / scale,
                    (std::stoi(fields[8]) + scale - 1) / scale, (std::stoi(fields[9]) + scale - 1) / scale};
        word.confidence = static_cast<int>(std::stod(fields[10]));
        word.line = std::stoi(fields[2]) * 10000 + std::stoi(fields[3]) * 100 + std::stoi(fields[4]);
        words.push_back(word);
    }
    unlink(path.c_str());
    return words;
}

Image lightTextOnly(Image image)
{
    for (uint32_t& p : image.pixels) {
        // The darkest channel decides, so a strong colour counts as dark: 0xFF4000 has a minimum
        // of 0 and turns black, while 0xC8D2DC has 200 and becomes the grey 0xC8C8C8.
        const uint32_t light = std::min({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF});
        p = light < 120 ? 0 : light * 0x010101;
    }
    return image;
}

std::string joinWords(const std::vector<Word>& words)
{
    std::string out;
    for (size_t i = 0; i < words.size(); i++) {
        if (i > 0) {
            out += words[i].line == words[i - 1].line ? " " : "\n";
        }
        out += words[i].text;
    }
    return out;
}

Rect findPhrase(const std::vector<Word>& words, const std::vector<std::string>& phrase)
{
    // Adding on the left avoids the unsigned wrap that words.size() - phrase.size() would have
    // when the phrase is longer than the list.
    for (size_t i = 0; i + phrase.size() <= words.size(); i++) {
        bool match = true;
        for (size_t j = 0; j < phrase.size() && match; j++) {
            // The words must follow one another directly on the same line; case and surrounding
            // punctuation are ignored on both sides.
            match = words[i + j].line == words[i].line && bare(words[i + j].text) == bare(phrase[j]);
        }
        if (match && !phrase.empty()) {
            Rect box = words[i].box;
            for (size_t j = 1; j < phrase.size(); j++) {
                const Rect& b = words[i + j].box;
                // The far edges are taken before box.x and box.y move, because right() and
                // bottom() are computed from them. {10, 5, 30, 12} joined with {45, 4, 20, 14}
                // gives {10, 4, 55, 14}.
                const int x1 = std::max(box.right(), b.right());
                const int y1 = std::max(box.bottom(), b.bottom());
                box.x = std::min(box.x, b.x);
                box.y = std::min(box.y, b.y);
                box.w = x1 - box.x;
                box.h = y1 - box.y;
            }
            return box;
        }
    }
    return {};
}

std::string readPin(const Image& image, const std::string& workDir)
{
    const Rect dialog = dialogBounds(image);
    // Word boxes from here on are relative to this cropped image, so the second reading has to
    // crop from text and not from image.
    const Image text = dialog.empty() ? image : image.crop(dialog);
    const std::vector<Word> words = readWords(text, workDir);
    for (size_t i = 0; i + 1 < words.size(); i++) {
        if (bare(words[i].text) != "enter") {
            continue;
        }
        const Word& pin = words[i + 1];
        const std::string guess = digitsFor(bare(pin.text));
        // A confident first reading is enough; anything else costs a second tesseract run on the
        // word alone.
        if (fourDigits(guess) && pin.confidence >= 80) {
            return guess;
        }
        // Read the word again on its own, digits only.
        const Rect box{pin.box.x - 4, pin.box.y - 4, pin.box.w + 8, pin.box.h + 8};
        const std::vector<Word> again = readWords(text.crop(box), workDir, 5, "0123456789", true);
        std::string digits;
        for (const Word& w : again) {
            // The reader may split the number into several words, so the pieces are joined before
            // the length is tested.
            digits += w.text;
        }
        if (fourDigits(digits)) {
            return digits;
        }
        // If the second reading fails too, the first guess is still used when it has the right
        // form. Only the first "enter" that has a word after it is considered.
        return fourDigits(guess) ? guess : std::string();
    }
    return {};
}

Rect dialogBounds(const Image& image)
{
    if (image.empty()) {
        return {};
    }
    // Text covers little of a dialog: the colour most of the middle has is its
    // ground.
    const Rect middle{image.width / 2 - image.width / 8, image.height / 2 - image.height / 12, image.width / 4,
                      image.height / 6};
    // Samples a centred box a quarter of the width and a sixth of the height: for 1600 x 900 that
    // is 400 x 150 at (600, 375).
    const uint32_t ground = dominantColor(image, middle);
    const Rect bounds = boundsOf(image, {0, 0, image.width, image.height}, ground, 2);
    // The page itself: no popup over it.
    if (bounds.w >= image.width * 9 / 10 && bounds.h >= image.height * 9 / 10) {
        // An empty rectangle makes readPin read the whole image. A popup may fill 90% of one
        // dimension, but not of both.
        return {};
    }
    return bounds;
}

} // namespace tour
