// Display links: one ticking thread per running link, at the display's
// refresh rate as SDL reports it.
#include "layerobjects.h"

#include <CoreVideo/CVDisplayLink.h>
#include <mach/mach_time.h>

#include <SDL.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace {

// SDL reports 0 for displays that do not know their rate (Xvfb's).
constexpr int kDefaultRefreshRate = 60;

}  // namespace

// `mutex` guards callback, context, running, generation and thread, which the API functions and
// the tick thread share. `display` and `refreshRate` are const and so are read without it.
struct QvCVDisplayLink final : qvapple::CFObject {
    QvCVDisplayLink(CGDirectDisplayID display, int rate)
        : CFObject(qvapple::kTypeIdDisplayLink), display(display), refreshRate(rate)
    {
    }
    ~QvCVDisplayLink() override { stop(); }

    CVReturn start()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Checked before `running`, so a link whose callback was cleared reports the missing
        // callback even while it ticks.
        if (callback == nullptr) {
            return kCVReturnDisplayLinkCallbacksNotSet;
        }
        if (running) {
            return kCVReturnDisplayLinkAlreadyRunning;
        }
        // A thread left over from a stop inside a callback has finished
        // its last tick by now or will on its own.
        if (thread.joinable()) {
            thread.detach();
        }
        running = true;
        // Tells threads of successive runs apart. If a callback stops the link and it is started
        // again before that callback returns, `running` is true once more, but the old thread
        // holds generation 1 while the link is at 2, so it quits instead of ticking alongside the
        // new one.
        ++generation;
        // The mutex is still held here, so run() blocks at its own lock until start() returns, and
        // stop() cannot look at `thread` before it is assigned.
        thread = std::thread(&QvCVDisplayLink::run, this, generation);
        return kCVReturnSuccess;
    }

    CVReturn stop()
    {
        std::thread ticking;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!running) {
                return kCVReturnDisplayLinkNotRunning;
            }
            running = false;
            wake.notify_all();
            // The handle is moved out so the join can happen without the mutex. The tick thread
            // needs that mutex to wake up and see `running` false; joining while holding it would
            // deadlock.
            ticking = std::move(thread);
        }
        // Joining waits for a callback that is running; from the callback
        // itself the thread ends after it returns.
        if (ticking.get_id() == std::this_thread::get_id()) {
            // A thread cannot join itself, so a stop from inside the callback lets go of the
            // handle instead.
            ticking.detach();
        } else if (ticking.joinable()) {
            ticking.join();
        }
        return kCVReturnSuccess;
    }

    void run(unsigned myGeneration)
    {
        using Clock = std::chrono::steady_clock;
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / refreshRate));
        // Whole nanoseconds with the fraction dropped: 16666666 at 60 Hz.
        const int64_t periodNs = int64_t(1e9 / refreshRate);
        int64_t videoTime = 0;
        // The first tick comes one full period after the start, not at once.
        auto next = Clock::now() + period;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // True means the link was stopped or restarted, which ends this thread; false means
            // the deadline passed and a tick is due. The mutex is released while waiting.
            if (wake.wait_until(lock, next, [&] { return !running || generation != myGeneration; })) {
                return;
            }
            // Both are copied under the lock so a callback is never paired with another one's
            // context. The call itself runs unlocked, because the callback may stop the link or
            // set a new callback, and both take this non-recursive mutex.
            CVDisplayLinkOutputCallback tickCallback = callback;
            void* tickContext = context;
            lock.unlock();

            CVTimeStamp now{};
            now.videoTimeScale = 1000000000;
            now.videoTime = videoTime;
            now.hostTime = mach_absolute_time();
            now.rateScalar = 1.0;
            now.videoRefreshPeriod = periodNs;
            now.flags = kCVTimeStampVideoTimeValid | kCVTimeStampHostTimeValid;
            // The output stamp lies one period after `now` on both clocks. Adding nanoseconds to
            // hostTime relies on mach_absolute_time() counting in nanoseconds.
            CVTimeStamp output = now;
            output.videoTime += periodNs;
            output.hostTime += uint64_t(periodNs);
            CVOptionFlags flagsOut = 0;
            // The callback can be set to null while the link runs; the thread then keeps time
            // without calling anything.
            if (tickCallback != nullptr) {
                tickCallback(this, &now, &output, 0, &flagsOut, tickContext);
            }
            videoTime += periodNs;

            lock.lock();
            next += period;
            // A late tick is not made up for: the next one keeps the rhythm.
            const auto current = Clock::now();
            // With a period of 16 and a tick due at 100 that ends at 140, `next` goes from 116
            // over 132 to 148. videoTime moved on by just one period, so it counts delivered
            // ticks, not elapsed time.
            while (next <= current) {
                next += period;
            }
        }
    }

    const CGDirectDisplayID display;
    const int refreshRate;

    std::mutex mutex;
    std::condition_variable wake;
    CVDisplayLinkOutputCallback callback = nullptr;
    void* context = nullptr;
    bool running = false;
    unsigned generation = 0;
    std::thread thread;
};

namespace {

// `displayIndex` is SDL's zero-based index. The out parameter is cleared before the checks, so it
// is null after each later failure.
CVReturn createLink(int displayIndex, CVDisplayLinkRef* displayLinkOut)
{
    if (displayLinkOut == nullptr) {
        return kCVReturnInvalidArgument;
    }
    *displayLinkOut = nullptr;
    int rate = kDefaultRefreshRate;
    // Without SDL video there is nothing to ask, so index 0 alone is accepted and gets the default
    // rate. A failed mode query or a rate of 0 also leaves the default.
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
        if (displayIndex < 0 || displayIndex >= SDL_GetNumVideoDisplays()) {
            return kCVReturnInvalidDisplay;
        }
        SDL_DisplayMode mode;
        if (SDL_GetCurrentDisplayMode(displayIndex, &mode) == 0 && mode.refresh_rate > 0) {
            rate = mode.refresh_rate;
        }
    } else if (displayIndex != 0) {
        return kCVReturnInvalidDisplay;
    }
    // Display ids are the SDL index plus one, which keeps 0 free to mean no display.
    auto* link = new (std::nothrow) QvCVDisplayLink(CGDirectDisplayID(displayIndex + 1), rate);
    if (link == nullptr) {
        return kCVReturnAllocationFailed;
    }
    *displayLinkOut = link;
    return kCVReturnSuccess;
}

}  // namespace

extern "C" {

CVReturn CVDisplayLinkCreateWithCGDisplay(CGDirectDisplayID displayID, CVDisplayLinkRef* displayLinkOut)
{
    if (displayID == 0) {
        if (displayLinkOut != nullptr) {
            *displayLinkOut = nullptr;
        }
        return kCVReturnInvalidDisplay;
    }
    return createLink(int(displayID) - 1, displayLinkOut);
}

CVReturn CVDisplayLinkCreateWithActiveCGDisplays(CVDisplayLinkRef* displayLinkOut)
{
    return createLink(0, displayLinkOut);
}

CVReturn CVDisplayLinkSetOutputCallback(CVDisplayLinkRef displayLink, CVDisplayLinkOutputCallback callback,
                                        void* userInfo)
{
    if (displayLink == nullptr) {
        return kCVReturnInvalidArgument;
    }
    // A running link picks the new pair up at its next tick. A tick that has already copied the
    // old pair may still call it, so the old context must outlive that call; a stop from another
    // thread waits for it.
    std::lock_guard<std::mutex> lock(displayLink->mutex);
    displayLink->callback = callback;
    displayLink->context = userInfo;
    return kCVReturnSuccess;
}

CVReturn CVDisplayLinkStart(CVDisplayLinkRef displayLink)
{
    return displayLink != nullptr ? displayLink->start() : kCVReturnInvalidArgument;
}

CVReturn CVDisplayLinkStop(CVDisplayLinkRef displayLink)
{
    return displayLink != nullptr ? displayLink->stop() : kCVReturnInvalidArgument;
}

Boolean CVDisplayLinkIsRunning(CVDisplayLinkRef displayLink)
{
    if (displayLink == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(displayLink->mutex);
    return displayLink->running;
}

CGDirectDisplayID CVDisplayLinkGetCurrentCGDisplay(CVDisplayLinkRef displayLink)
{
    return displayLink != nullptr ? displayLink->display : 0;
}

double CVDisplayLinkGetActualOutputVideoRefreshPeriod(CVDisplayLinkRef displayLink)
{
    // Derived from the rate read at creation, not measured from ticks; the rate is not updated if
    // the display changes mode later.
    return displayLink != nullptr ? 1.0 / displayLink->refreshRate : 0.0;
}

CVDisplayLinkRef CVDisplayLinkRetain(CVDisplayLinkRef displayLink)
{
    if (displayLink != nullptr) {
        displayLink->retain();
    }
    return displayLink;
}

void CVDisplayLinkRelease(CVDisplayLinkRef displayLink)
{
    if (displayLink != nullptr) {
        displayLink->release();
    }
}

}  // extern "C"
