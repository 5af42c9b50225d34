// A pipeline clock the test moves by hand, put in place of CsGetMicroseconds
// for as long as the object lives.
#pragma once

#include "streaming/video/pipelineclock.h"

#include <atomic>
#include <cstdint>

namespace streamtest {

class ManualPipelineClock {
public:
    explicit ManualPipelineClock(uint64_t startUs = 1000000)
    {
        s_NowUs.store(startUs);
        PipelineClock::setTestSource(&ManualPipelineClock::read);
    }

    ~ManualPipelineClock() { PipelineClock::setTestSource(nullptr); }

    ManualPipelineClock(const ManualPipelineClock&) = delete;
    ManualPipelineClock& operator=(const ManualPipelineClock&) = delete;

    // Safe from any thread, like the clock it stands in for.
    static uint64_t now() { return s_NowUs.load(); }
    static void set(uint64_t us) { s_NowUs.store(us); }
    static void advance(uint64_t us) { s_NowUs.fetch_add(us); }

private:
    static uint64_t read() { return s_NowUs.load(); }

    static inline std::atomic<uint64_t> s_NowUs{0};
};

} // namespace streamtest
