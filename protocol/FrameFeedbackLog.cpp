// The test-visible record of frame feedback (see FrameFeedbackLog.h).
#include "FrameFeedbackLog.h"

#include <mutex>

FrameFeedbackLog frameFeedbackLog;

namespace {

std::mutex logLock;
std::vector<std::pair<uint32_t, uint32_t>> lossRanges;
std::vector<FRAME_FEC_REPORT> fecReports;
// Bounded so long runs (benchmarks, whole streams) do not grow without limit.
constexpr size_t kMaxRecorded = 4096;

} // namespace

void frameFeedbackLogReset(void)
{
    std::lock_guard<std::mutex> guard(logLock);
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
    frameFeedbackLog.recording = true;
}

void frameFeedbackLogRecordLossRange(uint32_t startFrame, uint32_t endFrame)
{
    if (!frameFeedbackLog.recording.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard<std::mutex> guard(logLock);
    if (lossRanges.size() < kMaxRecorded) {
        lossRanges.emplace_back(startFrame, endFrame);
    }
    frameFeedbackLog.lossReports++;
}

void frameFeedbackLogRecordFecReport(const FRAME_FEC_REPORT* report)
{
    if (!frameFeedbackLog.recording.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard<std::mutex> guard(logLock);
    if (fecReports.size() < kMaxRecorded) {
        fecReports.push_back(*report);
    }
    frameFeedbackLog.fecReports++;
}

std::vector<std::pair<uint32_t, uint32_t>> frameFeedbackLogLossRanges(void)
{
    std::lock_guard<std::mutex> guard(logLock);
    return lossRanges;
}

std::vector<FRAME_FEC_REPORT> frameFeedbackLogFecReports(void)
{
    std::lock_guard<std::mutex> guard(logLock);
    return fecReports;
}
