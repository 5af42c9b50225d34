// Threads, locks, events, clock and strings: the only place the library
// touches the operating system's threading and time interfaces.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

typedef void (*ThreadEntry)(void* context);

typedef struct _PLT_THREAD {
    pthread_t handle;
    std::atomic<bool> interrupted;
} PLT_THREAD;

typedef pthread_mutex_t PLT_MUTEX;
// A process-wide mutex needs no PltCreateMutex: it starts unlocked with this
// and is usable from the first call, before any connection exists.
#define PLT_MUTEX_INITIALIZER PTHREAD_MUTEX_INITIALIZER
typedef pthread_cond_t PLT_COND;

typedef struct _PLT_EVENT {
    PLT_MUTEX mutex;
    PLT_COND cond;
    std::atomic<bool> signalled;
} PLT_EVENT;

int PltCreateThread(const char* name, ThreadEntry entry, void* context, PLT_THREAD* thread);
void PltJoinThread(PLT_THREAD* thread);
void PltDetachThread(PLT_THREAD* thread);
void PltInterruptThread(PLT_THREAD* thread);
bool PltIsThreadInterrupted(PLT_THREAD* thread);
// Through the test clock when one is set (PltSetClockForTesting).
void PltSleepMs(int ms);
// A pause while the system makes progress (a packet leaving): always real
// time, since a test clock that skips it would turn the wait into a spin.
void PltPauseMs(int ms);
// The same for a pause of microseconds, kept close to what was asked: the
// calling thread's timer slack is narrowed to 1 us on its first pause.
void PltPauseUs(int us);
void PltSleepMsInterruptible(PLT_THREAD* thread, int ms);

int PltCreateMutex(PLT_MUTEX* mutex);
void PltDeleteMutex(PLT_MUTEX* mutex);
void PltLockMutex(PLT_MUTEX* mutex);
void PltUnlockMutex(PLT_MUTEX* mutex);

int PltCreateConditionVariable(PLT_COND* cond);
void PltDeleteConditionVariable(PLT_COND* cond);
void PltSignalConditionVariable(PLT_COND* cond);
// Wakes every waiter: for conditions that end all waits, not hand out one item.
void PltBroadcastConditionVariable(PLT_COND* cond);
void PltWaitForConditionVariable(PLT_COND* cond, PLT_MUTEX* mutex);

int PltCreateEvent(PLT_EVENT* event);
void PltCloseEvent(PLT_EVENT* event);
void PltSetEvent(PLT_EVENT* event);
void PltClearEvent(PLT_EVENT* event);
int PltWaitForEvent(PLT_EVENT* event);

// The library clock: monotonic, not advancing while the machine sleeps where
// the platform allows, with one process-wide origin taken at first use.
void PltTicksInit(void);
uint64_t PltGetMillis(void);
uint64_t PltGetMicroseconds(void);

// A test's clock in place of the library's: while set, PltGetMillis returns
// nowMs() and PltSleepMs calls sleepMs (NULL keeps the platform's for that
// one). The timing logic (input pacing, the no-key-frame watch, the quality
// window) reads and sleeps through these two. PltGetMicroseconds (the stamps
// handed out) and PltSleepMsInterruptible (background threads' rounds, which
// must notice an interrupt in real time) stay on the platform clock. Set and
// cleared (NULL, NULL) by tests only.
void PltSetClockForTesting(uint64_t (*nowMs)(void), void (*sleepMs)(int ms));

// Copies source when it fits with its terminator; otherwise stores "" and returns false.
bool PltSafeStrcpy(char* destination, size_t destinationSize, const char* source);

// Platform start and stop for a connection (first stage and last step of a stop).
int initializePlatform(void);
void cleanupPlatform(void);
