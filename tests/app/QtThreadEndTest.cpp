// A QThread's end seen through QThread::wait. Qt's threads are detached
// and wait() is a condition wait inside Qt, which ThreadSanitizer does not
// see: the tests' lock shim reports the end. Without it, an object a thread
// last used, rebuilt at the same address after the wait, is reported as
// raced with the ended thread whenever the thread ends before wait() is
// called. Under the other sanitizers this only checks that the thread ran.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <chrono>
#include <optional>
#include <thread>

namespace {

// What the thread uses to its last step: a lock and a condition it waits
// on, as a worker told to stop.
struct Shared {
    QMutex mutex;
    QWaitCondition woken;
    bool stop = false;
    int rounds = 0;
};

class Worker : public QThread {
public:
    explicit Worker(Shared& shared) : shared_(shared) {}

protected:
    void run() override
    {
        QMutexLocker locker(&shared_.mutex);
        while (!shared_.stop) {
            shared_.woken.wait(&shared_.mutex);
        }
        shared_.rounds++;
    }

private:
    Shared& shared_;
};

struct EndCase {
    const char* name;
    // The thread has ended before wait() is called (seen through Qt alone,
    // which orders nothing for the sanitizer).
    bool endedBeforeWait;
};

class QtThreadEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(QtThreadEnd, WhatTheThreadDidComesBeforeWhatFollowsTheWait)
{
    std::optional<Shared> shared;
    shared.emplace();
    for (int round = 0; round < 3; round++) {
        Worker worker(*shared);
        worker.start();
        {
            QMutexLocker locker(&shared->mutex);
            shared->stop = true;
            shared->woken.wakeOne();
        }
        if (GetParam().endedBeforeWait) {
            QElapsedTimer timer;
            timer.start();
            while (!worker.isFinished() && timer.elapsed() < 60000) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_TRUE(worker.isFinished());
        }
        ASSERT_TRUE(worker.wait());
        EXPECT_EQ(shared->rounds, 1);
        // A new lock and record where the thread's were.
        shared.reset();
        shared.emplace();
    }
}

INSTANTIATE_TEST_SUITE_P(Waits, QtThreadEnd,
                         ::testing::Values(EndCase{"EndedBeforeTheWait", true}, EndCase{"WaitedForAtOnce", false}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

} // namespace
