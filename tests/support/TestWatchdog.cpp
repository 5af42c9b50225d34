// Runs one test command and, when it is still running shortly before CTest's
// time-out would kill it, prints the stack of every thread of the test and of
// the project's programs it started, then ends it. A hang is then readable
// from the CI log alone instead of showing only "Timeout".
//
//   qvtestwatchdog COMMAND [ARGS...]
//
// QV_TEST_TIMEOUT (seconds, the test's CTest time-out) arms it; without it
// the command simply runs. QV_BINARY_DIR limits the descendants whose stacks
// are printed to the build tree's own programs (X servers, avahi and the
// like are left out). The exit status is the command's, or 124 when the
// watchdog ended it.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kWatchdogExit = 124;
// Longest a single stack dump may take (gdb reading a sanitizer build's
// symbols is slow on a loaded machine).
constexpr int kDumpSeconds = 40;

pid_t g_Child = -1;

void forwardSignal(int signal)
{
    if (g_Child > 0) {
        kill(g_Child, signal);
    }
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string commandLine(pid_t pid)
{
    std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    return raw.size() > 300 ? raw.substr(0, 300) + "..." : raw;
}

std::string executable(pid_t pid)
{
    char path[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = readlink(link.c_str(), path, sizeof(path) - 1);
    if (length <= 0) {
        return {};
    }
    path[length] = '\0';
    return path;
}

// Every process below root, parents before children.
std::vector<pid_t> descendants(pid_t root)
{
    std::vector<std::pair<pid_t, pid_t>> parentOf; // (pid, ppid)
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
            if (pid <= 0) {
                continue;
            }
            // Field 4 of stat, after the parenthesised name (which may hold spaces).
            const std::string stat = readFile("/proc/" + std::string(entry->d_name) + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            std::istringstream fields(stat.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            fields >> state >> parent;
            parentOf.emplace_back(pid, parent);
        }
        closedir(proc);
    }
    std::vector<pid_t> found{root};
    for (size_t i = 0; i < found.size(); i++) {
        for (const auto& [pid, parent] : parentOf) {
            if (parent == found[i]) {
                found.push_back(pid);
            }
        }
    }
    return found;
}

void dumpStacks(pid_t pid)
{
    fprintf(stderr, "\n--- qvtestwatchdog: threads of process %d: %s\n", pid, commandLine(pid).c_str());
    fflush(stderr);
    const pid_t gdb = fork();
    if (gdb == 0) {
        // gdb's output goes where the test's went, so CTest shows it.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        const std::string target = std::to_string(pid);
        execlp("gdb", "gdb", "-nx", "-batch", "-p", target.c_str(), "-ex", "set pagination off", "-ex",
               "thread apply all bt", static_cast<char*>(nullptr));
        fprintf(stderr, "qvtestwatchdog: cannot run gdb: %s\n", strerror(errno));
        _exit(127);
    }
    if (gdb < 0) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDumpSeconds);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(gdb, &status, WNOHANG);
        if (done == gdb || (done < 0 && errno != EINTR)) {
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(gdb, SIGKILL);
            waitpid(gdb, &status, 0);
            fprintf(stderr, "qvtestwatchdog: gdb gave no stack within %d s\n", kDumpSeconds);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool ownProgram(pid_t pid, const std::string& binaryDir)
{
    if (binaryDir.empty()) {
        return true;
    }
    const std::string exe = executable(pid);
    return exe.compare(0, binaryDir.size(), binaryDir) == 0;
}

// How long before CTest's limit the watchdog acts: room for the dumps.
int armSeconds(int timeout)
{
    return timeout - std::min(60, std::max(5, timeout / 5));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: qvtestwatchdog COMMAND [ARGS...]\n");
        return 2;
    }
    const char* timeoutText = getenv("QV_TEST_TIMEOUT");
    const int timeout = timeoutText != nullptr ? atoi(timeoutText) : 0;
    if (timeout <= 0) {
        execvp(argv[1], argv + 1);
        fprintf(stderr, "qvtestwatchdog: cannot run %s: %s\n", argv[1], strerror(errno));
        return 127;
    }

    g_Child = fork();
    if (g_Child < 0) {
        perror("qvtestwatchdog: fork");
        return 127;
    }
    if (g_Child == 0) {
        execvp(argv[1], argv + 1);
        fprintf(stderr, "qvtestwatchdog: cannot run %s: %s\n", argv[1], strerror(errno));
        _exit(127);
    }
    signal(SIGTERM, forwardSignal);
    signal(SIGINT, forwardSignal);
    signal(SIGHUP, forwardSignal);

    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    bool fired = false;
    const int arm = armSeconds(timeout);
    std::thread watcher([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (ended.wait_for(guard, std::chrono::seconds(arm), [&] { return done; })) {
            return;
        }
        fired = true;
        guard.unlock();
        fprintf(stderr,
                "\nqvtestwatchdog: the test is still running after %d s of its %d s limit; "
                "the stacks of its threads follow, then it is ended.\n",
                arm, timeout);
        const char* binaryDir = getenv("QV_BINARY_DIR");
        for (const pid_t pid : descendants(g_Child)) {
            if (pid == g_Child || ownProgram(pid, binaryDir != nullptr ? binaryDir : "")) {
                dumpStacks(pid);
            }
        }
        // Children first, so none is left running when the test goes.
        std::vector<pid_t> all = descendants(g_Child);
        std::reverse(all.begin(), all.end());
        for (const pid_t pid : all) {
            kill(pid, SIGKILL);
        }
        fprintf(stderr, "qvtestwatchdog: ended the test after %d s\n", arm);
    });

    int status = 0;
    while (waitpid(g_Child, &status, 0) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    ended.notify_all();
    watcher.join();

    if (fired) {
        return kWatchdogExit;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        // Die the same way, so CTest reports the crash as it would have.
        const int sig = WTERMSIG(status);
        signal(sig, SIG_DFL);
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        raise(sig);
        return 128 + sig;
    }
    return 1;
}
