/*
 * Implements threads, locks, events, sleeps and the clock on pthreads and Linux calls, plus the
 * start and stop of the platform layer. A new thread enters through a trampoline that names it,
 * runs its entry function and frees the start record its creator allocated. Clock readings are
 * measured from one shared base; the millisecond clock and PltSleepMs try a test hook first.
 * Starting takes the clock base, then brings up sockets and ENet, stopping at the first failure.
 */
#include "Platform.h"

#include "Internal.h"
#include "enet/enet.h"

#include <errno.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include <cstdlib>
#include <mutex>

namespace {

// Carries the start arguments through the single pointer pthread_create accepts. It lives on the
// heap because PltCreateThread may return before the new thread reads it.
struct ThreadStart {
    ThreadEntry entry;
    void* context;
    const char* name;
};

void* threadTrampoline(void* arg)
{
    ThreadStart* start = static_cast<ThreadStart*>(arg);

    // Linux limits thread names to 15 characters plus the terminator.
    char name[16];
    // A longer name is cut, since pthread_setname_np rejects it outright; strncpy then leaves no
    // terminator, so the next line writes one.
    strncpy(name, start->name, sizeof(name) - 1);
    name[sizeof(name) - 1] = '\0';
    pthread_setname_np(pthread_self(), name);

    start->entry(start->context);
    free(start);
    return nullptr;
}

// CLOCK_BOOTTIME counts suspend; CLOCK_MONOTONIC does not, as the library expects.
uint64_t nowNanoseconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Written only inside the call_once below, which also makes the value visible to every thread that
// passes it.
uint64_t tickBase;
std::once_flag tickBaseOnce;

uint64_t ticksSinceBase()
{
    // The clock is public (CsGetMillis), so its first use may race: take the
    // base exactly once whichever thread gets here first.
    std::call_once(tickBaseOnce, [] { tickBase = nowNanoseconds(); });
    return nowNanoseconds() - tickBase;
}

// Unset but in tests; read on every clock call, so one load and a branch.
std::atomic<uint64_t (*)(void)> testNowMs{nullptr};
std::atomic<void (*)(int)> testSleepMs{nullptr};

void platformSleepMs(int ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    // tv_nsec must stay below one billion, hence the split: 1500 ms becomes 1 s and 500000000 ns.
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    // After a signal, nanosleep has stored the time left in ts, so the loop sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

} // namespace

int PltCreateThread(const char* name, ThreadEntry entry, void* context, PLT_THREAD* thread)
{
    ThreadStart* start = static_cast<ThreadStart*>(malloc(sizeof(ThreadStart)));
    if (start == nullptr) {
        return -1;
    }
    start->entry = entry;
    start->context = context;
    // Only the pointer is kept and the new thread reads it later, so the name must outlive this
    // call, as a string literal does.
    start->name = name;

    // Cleared before the thread exists, so that it cannot wipe out an interrupt sent once the
    // thread runs.
    thread->interrupted = false;

    int err = pthread_create(&thread->handle, nullptr, threadTrampoline, start);
    if (err != 0) {
        // The trampoline never ran, so the record is still ours to free.
        free(start);
        return err;
    }
    return 0;
}

void PltJoinThread(PLT_THREAD* thread)
{
    pthread_join(thread->handle, nullptr);
}

void PltDetachThread(PLT_THREAD* thread)
{
    pthread_detach(thread->handle);
}

void PltInterruptThread(PLT_THREAD* thread)
{
    // Only a flag: it wakes nobody blocked on a condition variable, and the thread notices at its
    // next check.
    thread->interrupted = true;
}

bool PltIsThreadInterrupted(PLT_THREAD* thread)
{
    return thread->interrupted;
}

void PltSleepMs(int ms)
{
    // Loaded once, so a hook cleared between the test and the call cannot turn into a null call.
    void (*sleep)(int) = testSleepMs.load(std::memory_order_acquire);
    if (sleep != nullptr) [[unlikely]] {
        sleep(ms);
        return;
    }
    platformSleepMs(ms);
}

void PltPauseMs(int ms)
{
    platformSleepMs(ms);
}

void PltPauseUs(int us)
{
    // The default timer slack (50 us) would double a pause this short; it is
    // narrowed once for the calling thread.
    static thread_local bool slackNarrowed = false;
    if (!slackNarrowed) {
        prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
        slackNarrowed = true;
    }
    struct timespec ts;
    ts.tv_sec = us / 1000000;
    ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

void PltSleepMsInterruptible(PLT_THREAD* thread, int ms)
{
    // Sliced so an interrupt is noticed within one slice.
    while (ms > 0 && !PltIsThreadInterrupted(thread)) {
        // 120 ms is slept as 50, 50 and 20, with the interrupt flag checked before each slice.
        int slice = ms < 50 ? ms : 50;
        platformSleepMs(slice);
        ms -= slice;
    }
}

int PltCreateMutex(PLT_MUTEX* mutex)
{
    return pthread_mutex_init(mutex, nullptr);
}

void PltDeleteMutex(PLT_MUTEX* mutex)
{
    pthread_mutex_destroy(mutex);
}

void PltLockMutex(PLT_MUTEX* mutex)
{
    pthread_mutex_lock(mutex);
}

void PltUnlockMutex(PLT_MUTEX* mutex)
{
    pthread_mutex_unlock(mutex);
}

int PltCreateConditionVariable(PLT_COND* cond)
{
    return pthread_cond_init(cond, nullptr);
}

void PltDeleteConditionVariable(PLT_COND* cond)
{
    pthread_cond_destroy(cond);
}

void PltSignalConditionVariable(PLT_COND* cond)
{
    pthread_cond_signal(cond);
}

void PltBroadcastConditionVariable(PLT_COND* cond)
{
    pthread_cond_broadcast(cond);
}

void PltWaitForConditionVariable(PLT_COND* cond, PLT_MUTEX* mutex)
{
    // The caller holds the mutex; it is released during the wait and held again on return.
    // Wake-ups can be spurious, so callers recheck their condition in a loop.
    pthread_cond_wait(cond, mutex);
}

int PltCreateEvent(PLT_EVENT* event)
{
    if (PltCreateMutex(&event->mutex) != 0) {
        return -1;
    }
    if (PltCreateConditionVariable(&event->cond) != 0) {
        PltDeleteMutex(&event->mutex);
        return -1;
    }
    event->signalled = false;
    return 0;
}

void PltCloseEvent(PLT_EVENT* event)
{
    PltDeleteConditionVariable(&event->cond);
    PltDeleteMutex(&event->mutex);
}

void PltSetEvent(PLT_EVENT* event)
{
    PltLockMutex(&event->mutex);
    // Set under the mutex although atomic: otherwise the signal could fall between a waiter's
    // check and its sleep, and be lost.
    event->signalled = true;
    PltUnlockMutex(&event->mutex);
    PltSignalConditionVariable(&event->cond);
}

void PltClearEvent(PLT_EVENT* event)
{
    event->signalled = false;
}

int PltWaitForEvent(PLT_EVENT* event)
{
    PltLockMutex(&event->mutex);
    // The flag is left set, so later waits return at once until PltClearEvent.
    while (!event->signalled) {
        PltWaitForConditionVariable(&event->cond, &event->mutex);
    }
    PltUnlockMutex(&event->mutex);
    return 0;
}

void PltTicksInit(void)
{
    (void)ticksSinceBase();
}

uint64_t PltGetMillis(void)
{
    uint64_t (*now)(void) = testNowMs.load(std::memory_order_acquire);
    if (now != nullptr) [[unlikely]] {
        return now();
    }
    return ticksSinceBase() / 1000000ull;
}

uint64_t PltGetMicroseconds(void)
{
    return ticksSinceBase() / 1000ull;
}

void PltSetClockForTesting(uint64_t (*nowMs)(void), void (*sleepMs)(int ms))
{
    testNowMs.store(nowMs, std::memory_order_release);
    testSleepMs.store(sleepMs, std::memory_order_release);
}

bool PltSafeStrcpy(char* destination, size_t destinationSize, const char* source)
{
    if (destinationSize == 0) {
        return false;
    }
    size_t length = strlen(source);
    // Strictly less, to leave room for the terminator: a 16-byte destination takes at most 15
    // characters.
    if (length < destinationSize) {
        memcpy(destination, source, length + 1);
        return true;
    }
    destination[0] = '\0';
    return false;
}

namespace {

// Latency hooks: nothing to switch on this platform.
void enterLowLatencyMode(void) {}
void exitLowLatencyMode(void) {}

} // namespace

int initializePlatform(void)
{
    PltTicksInit();

    int err = initializePlatformSockets();
    if (err != 0) {
        return err;
    }

    err = enet_initialize();
    if (err != 0) {
        return err;
    }

    enterLowLatencyMode();
    return 0;
}

void cleanupPlatform(void)
{
    exitLowLatencyMode();
    cleanupPlatformSockets();
    enet_deinitialize();
}
