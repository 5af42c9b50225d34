// An X server of the test's own (Xvfb) for real SDL windows: started on a
// free display number, made the process's DISPLAY, stopped at the end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace streamtest {

class XvfbServer {
public:
    // screen is Xvfb's WxHxDepth.
    explicit XvfbServer(const std::string& screen = "1280x720x24")
    {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        // Only the write end reaches Xvfb, which prints its display number
        // there once it accepts connections.
        fcntl(ready[0], F_SETFD, FD_CLOEXEC);
        std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", screen,
                                         "-nolisten", "tcp", "-noreset"};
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
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
            execvp("Xvfb", argv.data());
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
        if (!display_.empty()) {
            setenv("DISPLAY", display_.c_str(), 1);
        }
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
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace streamtest
