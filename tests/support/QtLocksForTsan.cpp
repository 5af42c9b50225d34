// Linked into the application tests of the ThreadSanitizer build only.
//
// The Qt library is not built for ThreadSanitizer, so the sanitizer cannot
// see what happens to a lock inside it: a QReadWriteLock looks like no lock
// at all (every record it guards would be reported as raced), and a QMutex
// that QWaitCondition::wait releases and takes back inside Qt looks as if it
// were still held (reported as locked twice, with the records it guards
// reported as raced). QMutex's own lock and unlock need nothing: Qt's inline
// code already reports them. Nor does the sanitizer see a QThread's end
// reach QThread::wait (Qt's threads are detached, and wait() is a condition
// wait inside Qt), so everything a thread did looked unordered with what its
// waiter does next: a new object at the address of one the thread used was
// reported as raced with the ended thread.
//
// These definitions take the place of the Qt functions for calls from this
// program, call the real ones, and tell the sanitizer what each did to the
// lock or the thread. They add no synchronisation and hide no access: a
// record touched without its lock is still reported.
#include <QDeadlineTimer>
#include <QMutex>
#include <QReadWriteLock>
#include <QThread>
#include <QWaitCondition>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>

namespace {

template <typename Function>
Function real(const char* name)
{
    void* function = dlsym(RTLD_NEXT, name);
    if (function == nullptr) {
        fprintf(stderr, "QtLocksForTsan: %s not found in the Qt library\n", name);
        abort();
    }
    return reinterpret_cast<Function>(function);
}

// A read-write lock as the sanitizer sees it: taking it (in either mode)
// acquires what every earlier release published, releasing publishes.
void taken(QReadWriteLock* lock)
{
    __tsan_acquire(lock);
}

void released(QReadWriteLock* lock)
{
    __tsan_release(lock);
}

bool tried(QReadWriteLock* lock, bool locked)
{
    if (locked) {
        taken(lock);
    }
    return locked;
}

// The same steps Qt's inline QMutex code reports for an unlock and a lock.
void mutexReleased(QMutex* mutex)
{
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
}

void mutexTaken(QMutex* mutex)
{
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
}

} // namespace

void QReadWriteLock::lockForRead()
{
    static auto call = real<void (*)(QReadWriteLock*)>("_ZN14QReadWriteLock11lockForReadEv");
    call(this);
    taken(this);
}

void QReadWriteLock::lockForWrite()
{
    static auto call = real<void (*)(QReadWriteLock*)>("_ZN14QReadWriteLock12lockForWriteEv");
    call(this);
    taken(this);
}

bool QReadWriteLock::tryLockForRead()
{
    static auto call = real<bool (*)(QReadWriteLock*)>("_ZN14QReadWriteLock14tryLockForReadEv");
    return tried(this, call(this));
}

bool QReadWriteLock::tryLockForRead(int timeout)
{
    static auto call = real<bool (*)(QReadWriteLock*, int)>("_ZN14QReadWriteLock14tryLockForReadEi");
    return tried(this, call(this, timeout));
}

bool QReadWriteLock::tryLockForWrite()
{
    static auto call = real<bool (*)(QReadWriteLock*)>("_ZN14QReadWriteLock15tryLockForWriteEv");
    return tried(this, call(this));
}

bool QReadWriteLock::tryLockForWrite(int timeout)
{
    static auto call = real<bool (*)(QReadWriteLock*, int)>("_ZN14QReadWriteLock15tryLockForWriteEi");
    return tried(this, call(this, timeout));
}

void QReadWriteLock::unlock()
{
    static auto call = real<void (*)(QReadWriteLock*)>("_ZN14QReadWriteLock6unlockEv");
    released(this);
    call(this);
}

bool QWaitCondition::wait(QMutex* lockedMutex, QDeadlineTimer deadline)
{
    static auto call =
        real<bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer)>("_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    mutexReleased(lockedMutex);
    bool woken = call(this, lockedMutex, deadline);
    mutexTaken(lockedMutex);
    return woken;
}

bool QWaitCondition::wait(QMutex* lockedMutex, unsigned long time)
{
    static auto call = real<bool (*)(QWaitCondition*, QMutex*, unsigned long)>("_ZN14QWaitCondition4waitEP6QMutexm");
    mutexReleased(lockedMutex);
    bool woken = call(this, lockedMutex, time);
    mutexTaken(lockedMutex);
    return woken;
}

bool QWaitCondition::wait(QReadWriteLock* lockedReadWriteLock, QDeadlineTimer deadline)
{
    static auto call = real<bool (*)(QWaitCondition*, QReadWriteLock*, QDeadlineTimer)>(
        "_ZN14QWaitCondition4waitEP14QReadWriteLock14QDeadlineTimer");
    released(lockedReadWriteLock);
    bool woken = call(this, lockedReadWriteLock, deadline);
    taken(lockedReadWriteLock);
    return woken;
}

bool QWaitCondition::wait(QReadWriteLock* lockedReadWriteLock, unsigned long time)
{
    static auto call = real<bool (*)(QWaitCondition*, QReadWriteLock*, unsigned long)>(
        "_ZN14QWaitCondition4waitEP14QReadWriteLockm");
    released(lockedReadWriteLock);
    bool woken = call(this, lockedReadWriteLock, time);
    taken(lockedReadWriteLock);
    return woken;
}

// A thread started from this program publishes what it did when it emits
// finished() (on itself, after run() and before Qt lets wait() return);
// a wait that saw the end acquires it. What Qt does on the thread after
// finished() (its deferred deletions) stays unordered, as before.
void QThread::start(Priority priority)
{
    static auto call = real<void (*)(QThread*, Priority)>("_ZN7QThread5startENS_8PriorityE");
    // Connected at each start: a thread started again releases more than
    // once at its end, which is harmless.
    QObject::connect(
        this, &QThread::finished, this, [this] { __tsan_release(this); }, Qt::DirectConnection);
    call(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline)
{
    static auto call = real<bool (*)(QThread*, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    bool ended = call(this, deadline);
    if (ended) {
        __tsan_acquire(this);
    }
    return ended;
}
