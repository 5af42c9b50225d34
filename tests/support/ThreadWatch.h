// What this process's threads are doing, read from /proc, so a test can wait
// for the very state it needs ("blocked in its wait", "asleep", "ended")
// rather than sleeping a while and hoping the other thread got there.
#pragma once

#include <dirent.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace threadwatch {

using Clock = std::chrono::steady_clock;

inline pid_t currentThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// The ids of this process's threads alive now.
inline std::set<pid_t> liveThreads()
{
    std::set<pid_t> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return ids;
    }
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ids.insert(static_cast<pid_t>(atoi(entry->d_name)));
        }
    }
    closedir(dir);
    return ids;
}

inline std::string taskFile(pid_t tid, const char* name)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The thread's name as the kernel knows it (15 characters at most).
inline std::string threadName(pid_t tid)
{
    std::string name = taskFile(tid, "comm");
    if (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

// The system call a sleeping thread is blocked in, with its arguments.
struct BlockedCall {
    long number = -1;
    unsigned long args[6] = {};
};

// True when the thread is asleep inside a system call (not running, not
// merely woken and waiting for a processor).
inline bool blockedIn(pid_t tid, BlockedCall* call)
{
    std::string stat = taskFile(tid, "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') {
        return false;
    }
    std::istringstream fields(taskFile(tid, "syscall"));
    std::string number;
    if (!(fields >> number) || number == "running" || number == "-1") {
        return false;
    }
    call->number = std::strtol(number.c_str(), nullptr, 10);
    for (unsigned long& arg : call->args) {
        std::string text;
        if (!(fields >> text)) {
            return false;
        }
        arg = std::strtoul(text.c_str(), nullptr, 16);
    }
    return true;
}

inline bool isFutexWait(const BlockedCall& call)
{
    if (call.number != SYS_futex) {
        return false;
    }
    unsigned long op = call.args[1] & FUTEX_CMD_MASK;
    return op == FUTEX_WAIT || op == FUTEX_WAIT_BITSET;
}

// Blocked on a futex word inside [object, object + size): waiting on that
// very condition variable or lock.
inline bool isWaitingOn(pid_t tid, const void* object, size_t size)
{
    BlockedCall call;
    if (!blockedIn(tid, &call) || !isFutexWait(call)) {
        return false;
    }
    auto begin = reinterpret_cast<unsigned long>(object);
    return call.args[0] >= begin && call.args[0] < begin + size;
}

// Blocked on some futex with no time limit: a wait that only another thread
// can end (a timed wait, such as an idle pool thread's, does not count).
inline bool isWaitingWithoutDeadline(pid_t tid)
{
    BlockedCall call;
    return blockedIn(tid, &call) && isFutexWait(call) && call.args[3] == 0;
}

// Inside a sleep (nanosleep or clock_nanosleep).
inline bool isSleeping(pid_t tid)
{
    BlockedCall call;
    return blockedIn(tid, &call) && (call.number == SYS_nanosleep || call.number == SYS_clock_nanosleep);
}

// Polls until done() holds or the bound runs out; the bound only ends a
// failing test, it never decides a passing one.
template <typename Done>
bool waitUntil(Done done, std::chrono::milliseconds bound = std::chrono::seconds(20))
{
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Waits until the threads that are alive now but were not in `before` have
// ended: whatever such a thread was started to do, it has done.
inline bool waitForThreadsStartedSince(const std::set<pid_t>& before,
                                       std::chrono::milliseconds bound = std::chrono::seconds(20))
{
    std::set<pid_t> started;
    for (pid_t tid : liveThreads()) {
        if (before.count(tid) == 0) {
            started.insert(tid);
        }
    }
    return waitUntil(
        [&] {
            std::set<pid_t> alive = liveThreads();
            for (pid_t tid : started) {
                if (alive.count(tid) != 0) {
                    return false;
                }
            }
            return true;
        },
        bound);
}

} // namespace threadwatch
