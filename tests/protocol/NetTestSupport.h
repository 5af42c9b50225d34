// Helpers for the network tests: capturing the library's log lines, and running
// a test body inside network and mount namespaces of its own (so fixed port
// numbers, hosts-file entries and interfaces never touch the machine's).
#pragma once

#include "Internal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nettest {

// Collects every log line while alive; restores the previous logger after.
class LogCapture {
public:
    LogCapture()
    {
        previous_ = Conn.listenerCallbacks.logMessage;
        {
            std::lock_guard<std::mutex> guard(lock());
            lines().clear();
        }
        Conn.listenerCallbacks.logMessage = record;
    }
    ~LogCapture() { Conn.listenerCallbacks.logMessage = previous_; }

    std::vector<std::string> snapshot() const
    {
        std::lock_guard<std::mutex> guard(lock());
        return lines();
    }

    bool contains(const std::string& line) const
    {
        for (const auto& l : snapshot()) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }

    std::string all() const
    {
        std::string text;
        for (const auto& l : snapshot()) {
            text += l;
        }
        return text;
    }

private:
    static std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> v;
        return v;
    }
    __attribute__((format(printf, 1, 2))) static void record(const char* format, ...)
    {
        char text[1024];
        va_list ap;
        va_start(ap, format);
        vsnprintf(text, sizeof(text), format, ap);
        va_end(ap);
        std::lock_guard<std::mutex> guard(lock());
        lines().push_back(text);
    }

    ConnListenerLogMessage previous_;
};

inline bool runCommand(const std::string& command)
{
    int status = system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool writeFile(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_TRUNC | O_CREAT, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// The namespace's hosts file; rewrite it with setHosts().
constexpr const char* kHostsPath = "/etc/hosts";

inline bool setHosts(const std::string& text)
{
    return writeFile(kHostsPath, text);
}

constexpr int kUnavailableExit = 77;

// Inside the child: new network and mount namespaces (directly as root, else
// through a user namespace), mounts kept private, a private /etc/hosts, and
// interfaces: lo up, plus a veth pair qv0/qv1 with 10.9.0.1/24 and 10.9.0.2/24
// on qv0 so that address-configuration lookups see a configured IPv4 address.
// Returns a reason on failure.
inline std::string enterNamespace(uid_t uid, gid_t gid, const std::string& hostsCopy)
{
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
            return "unshare() refused: namespaces not permitted";
        }
        std::string uidMap = "0 " + std::to_string(uid) + " 1\n";
        std::string gidMap = "0 " + std::to_string(gid) + " 1\n";
        if (!writeFile("/proc/self/setgroups", "deny") ||
            !writeFile("/proc/self/uid_map", uidMap) || !writeFile("/proc/self/gid_map", gidMap)) {
            return "user namespace id maps refused";
        }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "cannot make mounts private";
    }
    if (mount(hostsCopy.c_str(), kHostsPath, nullptr, MS_BIND, nullptr) != 0) {
        return "cannot bind-mount a hosts file";
    }

    std::string path = "/usr/sbin:/sbin:/usr/bin:/bin";
    if (const char* old = getenv("PATH")) {
        path += std::string(":") + old;
    }
    setenv("PATH", path.c_str(), 1);
    if (!runCommand("ip link set lo up") ||
        !runCommand("ip link add qv0 type veth peer name qv1") ||
        !runCommand("ip addr add 10.9.0.1/24 dev qv0") ||
        !runCommand("ip addr add 10.9.0.2/24 dev qv0") || !runCommand("ip link set qv1 up") ||
        !runCommand("ip link set qv0 up")) {
        return "cannot configure interfaces in the namespace (iproute2 missing?)";
    }
    return "";
}

// Runs body in a forked child inside namespaces of its own and reports the
// child's assertions back as this test's result. Skips the test when the
// system does not permit namespaces.
inline void runInNetworkNamespace(const std::function<void()>& body)
{
    char hostsCopy[] = "/tmp/qv-hosts-XXXXXX";
    int fd = mkstemp(hostsCopy);
    ASSERT_GE(fd, 0);
    close(fd);
    chmod(hostsCopy, 0644);

    uid_t uid = getuid();
    gid_t gid = getgid();
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string reason = enterNamespace(uid, gid, hostsCopy);
        if (!reason.empty()) {
            fprintf(stderr, "%s\n", reason.c_str());
            fflush(stderr);
            _exit(kUnavailableExit);
        }
        body();
        fflush(stdout);
        fflush(stderr);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }

    int status = 0;
    waitpid(pid, &status, 0);
    unlink(hostsCopy);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kUnavailableExit) {
        GTEST_SKIP() << "network namespaces are not available here";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the part run inside the namespace failed (its messages are above), status "
        << status;
}

} // namespace nettest
