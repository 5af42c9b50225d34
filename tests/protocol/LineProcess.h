// A helper program the tests start and drive over pipes: one command per line
// on its stdin, one report per line back on its stdout. The upstream-ENet peers
// run this way because their symbols clash with the library's transport.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace linetest {

// The key=value words of a line the test host prints; other words are skipped.
inline std::map<std::string, std::string> lineFields(const std::string& line)
{
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos) {
            out[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return out;
}


class LineProcess {
public:
    // posix_spawn rather than fork: the tests that start one may already run
    // threads of their own.
    explicit LineProcess(const std::string& path, const std::vector<std::string>& arguments = {})
    {
        int toChild[2];
        int fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0) {
            return;
        }
        if (pipe2(fromChild, O_CLOEXEC) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        std::vector<std::string> copies = arguments;
        std::string program = path;
        std::vector<char*> argv;
        argv.push_back(program.data());
        for (std::string& argument : copies) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        input_ = toChild[1];
        output_ = fromChild[0];
        signal(SIGPIPE, SIG_IGN);
    }

    ~LineProcess()
    {
        if (pid_ > 0) {
            command("quit");
            close(input_);
            input_ = -1;
            int status = 0;
            for (int attempt = 0; attempt < 300 && pid_ > 0; ++attempt) {
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                }
                else {
                    usleep(10000);
                }
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        if (input_ >= 0) {
            close(input_);
        }
        if (output_ >= 0) {
            close(output_);
        }
    }

    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    bool started() const { return pid_ > 0; }

    // Stops or continues the program (SIGSTOP, SIGCONT): a host that no
    // longer answers, with its connections still open.
    void sendSignal(int number)
    {
        if (pid_ > 0) {
            kill(pid_, number);
        }
    }

    // Ends the program at once, as a crash or a pulled cable would.
    void killNow()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    // Every line read so far that starts with prefix, in order, taken out.
    std::vector<std::string> takeAll(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (auto it = lines_.begin(); it != lines_.end();) {
            if (it->compare(0, prefix.size(), prefix) == 0) {
                out.push_back(*it);
                it = lines_.erase(it);
            }
            else {
                ++it;
            }
        }
        return out;
    }

    void command(const std::string& line)
    {
        std::string text = line + "\n";
        ssize_t written = write(input_, text.data(), text.size());
        (void)written;
    }

    // Reads whatever lines the program has printed, waiting at most waitMs
    // for the first; false once it closed its output.
    bool poll(int waitMs)
    {
        struct pollfd descriptor = {output_, POLLIN, 0};
        if (::poll(&descriptor, 1, waitMs) <= 0) {
            return true;
        }
        char chunk[65536];
        ssize_t length = read(output_, chunk, sizeof(chunk));
        if (length <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(length));
        size_t newline;
        while ((newline = buffer_.find('\n')) != std::string::npos) {
            lines_.push_back(buffer_.substr(0, newline));
            buffer_.erase(0, newline + 1);
        }
        return true;
    }

    // Takes the first reported line that starts with prefix, calling pump
    // (when given) between reads.
    bool take(const std::string& prefix, std::string& line, int timeoutMs = 10000,
              const std::function<void()>& pump = nullptr)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (auto it = lines_.begin(); it != lines_.end(); ++it) {
                if (it->compare(0, prefix.size(), prefix) == 0) {
                    line = *it;
                    lines_.erase(it);
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            if (pump) {
                pump();
            }
            if (!poll(pump ? 0 : 20)) {
                return false;
            }
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::deque<std::string> lines_;
};

} // namespace linetest
