// An X server of the test's own for real SDL windows: Xvfb started on a
// free display number and made the process's DISPLAY, stopped at the end.
// The factories start servers the caller points clients at itself: Xvfb
// with several screens, or Xorg with its dummy driver where a display must
// report a real refresh rate (Xvfb's report 0 Hz).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace streamtest {

class XvfbServer {
public:
    // screen is Xvfb's WxHxDepth.
    explicit XvfbServer(const std::string& screen = "1280x720x24")
    {
        launch({"Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
        if (!display_.empty()) {
            setenv("DISPLAY", display_.c_str(), 1);
        }
    }

    // Xvfb with one screen per entry (WxHxDepth), in order; DISPLAY is left
    // alone. Check running().
    static std::unique_ptr<XvfbServer> withScreens(const std::vector<std::string>& screens)
    {
        std::vector<std::string> args = {"Xvfb"};
        for (size_t i = 0; i < screens.size(); i++) {
            args.insert(args.end(), {"-screen", std::to_string(i), screens[i]});
        }
        args.insert(args.end(), {"-nolisten", "tcp", "-noreset"});
        std::unique_ptr<XvfbServer> server(new XvfbServer(Unstarted{}));
        server->launch(args);
        return server;
    }

    // Xorg with the dummy video driver showing one width x height display
    // whose only mode of that size runs at refreshHz, so clients read that
    // rate back (also when they take the highest rate of the size). Its
    // configuration and log are written into dir; DISPLAY is left alone.
    // Needs root (or a setuid Xorg). Check running().
    static std::unique_ptr<XvfbServer> dummyXorg(const std::string& dir, int width, int height, int refreshHz)
    {
        // Fixed blanking (as in CEA-861's 1080p): no reduced-blanking mode,
        // which the server refuses without a monitor that announces it.
        const long hTotal = width + 88 + 44 + 148;
        const long vTotal = height + 4 + 5 + 36;
        // The clock rounded up to the kHz the server keeps, so the rate
        // derived from it is refreshHz whether a client rounds or truncates.
        const long clockKhz = (hTotal * vTotal * refreshHz + 999) / 1000;
        char modeline[256];
        std::snprintf(modeline, sizeof(modeline), "Modeline \"qv%dx%d\" %ld.%03ld %d %d %d %ld %d %d %d %ld +hsync +vsync",
                      width, height, clockKhz / 1000, clockKhz % 1000, width, width + 88, width + 88 + 44, hTotal,
                      height, height + 4, height + 9, vTotal);
        // The clock limit just above this mode's keeps out the server's
        // built-in modes of the same size at higher rates (all need more).
        const long videoRamKb = static_cast<long>(width) * height * 4 / 1024 + 1024;
        const std::string config =
            "Section \"ServerFlags\"\n"
            "    Option \"AutoAddDevices\" \"off\"\n"
            "    Option \"AutoEnableDevices\" \"off\"\n"
            "    Option \"DontVTSwitch\" \"true\"\n"
            "EndSection\n"
            "Section \"Device\"\n"
            "    Identifier \"qvdummy\"\n"
            "    Driver \"dummy\"\n"
            "    VideoRam " + std::to_string(videoRamKb) + "\n"
            "    DacSpeed " + std::to_string(clockKhz / 1000 + 1) + "\n"
            "EndSection\n"
            "Section \"Monitor\"\n"
            "    Identifier \"qvmonitor\"\n"
            "    HorizSync 1.0 - 1000.0\n"
            "    VertRefresh 1.0 - 1000.0\n"
            "    " + modeline + "\n"
            "EndSection\n"
            "Section \"Screen\"\n"
            "    Identifier \"qvscreen\"\n"
            "    Device \"qvdummy\"\n"
            "    Monitor \"qvmonitor\"\n"
            "    DefaultDepth 24\n"
            "    SubSection \"Display\"\n"
            "        Depth 24\n"
            "        Modes \"qv" + std::to_string(width) + "x" + std::to_string(height) + "\"\n"
            "        Virtual " + std::to_string(width) + " " + std::to_string(height) + "\n"
            "    EndSubSection\n"
            "EndSection\n";
        std::unique_ptr<XvfbServer> server(new XvfbServer(Unstarted{}));
        const std::string configPath = dir + "/xorg.conf";
        FILE* file = std::fopen(configPath.c_str(), "w");
        if (file == nullptr) {
            return server;
        }
        const bool written = std::fwrite(config.data(), 1, config.size(), file) == config.size();
        if (std::fclose(file) != 0 || !written) {
            return server;
        }
        // Sharing the console's VT without switching to it: the server
        // never takes over a terminal of the machine.
        server->launch({"Xorg", "-config", configPath, "-logfile", dir + "/xorg.log", "-nolisten", "tcp", "-noreset",
                        "-novtswitch", "-sharevts"},
                       dir);
        return server;
    }

    ~XvfbServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool running() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    struct Unstarted {};
    explicit XvfbServer(Unstarted) {}

    // Runs the server on a display number it picks, waiting until it
    // accepts connections.
    void launch(std::vector<std::string> args, const std::string& workingDir = std::string())
    {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        // Only the write end reaches the server, which prints its display
        // number there once it accepts connections.
        fcntl(ready[0], F_SETFD, FD_CLOEXEC);
        args.insert(args.begin() + 1, {"-displayfd", std::to_string(ready[1])});
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // The server must not outlive a test that crashes, nor hold the
        // test's output open (a runner waits for that to close).
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) {
                _exit(127);
            }
            if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) {
                _exit(127);
            }
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(ready[1]);

        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{ready[0], POLLIN, 0};
            if (poll(&fd, 1, 200) <= 0) {
                continue;
            }
            char c = 0;
            if (read(ready[0], &c, 1) != 1) {
                break;
            }
            if (c == '\n') {
                display_ = ":" + number;
                break;
            }
            number.push_back(c);
        }
        close(ready[0]);
    }

    pid_t pid_ = -1;
    std::string display_;
};

} // namespace streamtest
