// The test-visible record of frame feedback (see FrameFeedbackLog.h).
#include "FrameFeedbackLog.h"


// Keeps counters that can be read without a lock, plus two vectors that logLock guards. Once
// frameFeedbackLogReset turns recording on, the two record functions append an entry and raise a
// counter, and the two getters hand back copies taken under the lock. Until then both record
// functions return before they touch the lock.
FrameFeedbackLog frameFeedbackLog;

namespace {

PLT_MUTEX logLock = PLT_MUTEX_INITIALIZER;
std::vector<std::pair<uint32_t, uint32_t>> lossRanges;
std::vector<FRAME_FEC_REPORT> fecReports;
// Bounded so long runs (benchmarks, whole streams) do not grow without limit.
constexpr size_t kMaxRecorded = 4096;

} // namespace

void frameFeedbackLogReset(void)
{
    PltLockMutex(&logLock);
    lossRanges.clear();
    fecReports.clear();
    frameFeedbackLog.idrRequests = 0;
    frameFeedbackLog.framesSeen = 0;
    frameFeedbackLog.lastFrameSeen = 0;
    frameFeedbackLog.framesCompleted = 0;
    frameFeedbackLog.lastCompleteFrame = 0;
    frameFeedbackLog.longTermReferences = 0;
    frameFeedbackLog.lossReports = 0;
    frameFeedbackLog.fecReports = 0;
    // Switched on after the clearing and inside the lock, so new entries do not mix with old ones.
    frameFeedbackLog.recording = true;
    PltUnlockMutex(&logLock);
}

void frameFeedbackLogRecordLossRange(uint32_t startFrame, uint32_t endFrame)
{
    if (!frameFeedbackLog.recording.load(std::memory_order_relaxed)) {
        return;
    }
    PltLockMutex(&logLock);
    // The counter goes on past the cap: after 5000 calls lossRanges holds the first 4096 and
    // lossReports says 5000.
    if (lossRanges.size() < kMaxRecorded) {
        lossRanges.emplace_back(startFrame, endFrame);
    }
    frameFeedbackLog.lossReports++;
    PltUnlockMutex(&logLock);
}

void frameFeedbackLogRecordFecReport(const FRAME_FEC_REPORT* report)
{
    if (!frameFeedbackLog.recording.load(std::memory_order_relaxed)) {
        return;
    }
    PltLockMutex(&logLock);
    if (fecReports.size() < kMaxRecorded) {
        // The struct is copied out of the pointer, so report must not be null.
        fecReports.push_back(*report);
    }
    frameFeedbackLog.fecReports++;
    PltUnlockMutex(&logLock);
}

std::vector<std::pair<uint32_t, uint32_t>> frameFeedbackLogLossRanges(void)
{
    PltLockMutex(&logLock);
    std::vector<std::pair<uint32_t, uint32_t>> copy = lossRanges;
    PltUnlockMutex(&logLock);
    return copy;
}

std::vector<FRAME_FEC_REPORT> frameFeedbackLogFecReports(void)
{
    PltLockMutex(&logLock);
    std::vector<FRAME_FEC_REPORT> copy = fecReports;
    PltUnlockMutex(&logLock);
    return copy;
}
