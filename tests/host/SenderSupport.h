// Small helpers both media senders share: the monotonic clock, waiting on an
// absolute schedule, and the garbage datagrams of --garbage.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

namespace testhost {

inline uint64_t monotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Sleeps until the monotonic time deadlineNs, waking now and then to notice
// stop; false when stop was set.
inline bool sleepUntilNs(uint64_t deadlineNs, const std::atomic<bool>& stop)
{
    constexpr uint64_t kSlice = 50000000ull;
    for (;;) {
        if (stop.load()) {
            return false;
        }
        uint64_t now = monotonicNs();
        if (now >= deadlineNs) {
            return true;
        }
        uint64_t until = deadlineNs - now > kSlice ? now + kSlice : deadlineNs;
        struct timespec ts;
        ts.tv_sec = (time_t)(until / 1000000000ull);
        ts.tv_nsec = (long)(until % 1000000000ull);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
}

// Random bytes of random length 1..1500, now and then: for the whole stream,
// or as a burst that ends durationNs after the first one.
class GarbageSource {
public:
    explicit GarbageSource(uint32_t seed, uint64_t durationNs = 0) : rng_(seed ^ 0x9E3779B9u), durationNs_(durationNs)
    {
    }

    // The next garbage datagram when its time has come, else empty.
    std::vector<uint8_t> due(uint64_t nowNs)
    {
        std::vector<uint8_t> out;
        if (startNs_ == 0) {
            startNs_ = nowNs;
        }
        if (nowNs < nextNs_ || finished(nowNs)) {
            return out;
        }
        nextNs_ = nowNs + kIntervalNs;
        out.resize(std::uniform_int_distribution<size_t>(1, 1500)(rng_));
        for (auto& b : out) {
            b = (uint8_t)rng_();
        }
        return out;
    }

    // True once a burst is over (never for garbage that lasts the stream).
    bool finished(uint64_t nowNs) const { return durationNs_ != 0 && startNs_ != 0 && nowNs - startNs_ >= durationNs_; }

    // A number in [low, high] from the same repeatable sequence.
    uint32_t between(uint32_t low, uint32_t high) { return std::uniform_int_distribution<uint32_t>(low, high)(rng_); }

private:
    static constexpr uint64_t kIntervalNs = 50000000ull;
    std::mt19937 rng_;
    uint64_t durationNs_ = 0;
    uint64_t startNs_ = 0;
    uint64_t nextNs_ = 0;
};

} // namespace testhost
