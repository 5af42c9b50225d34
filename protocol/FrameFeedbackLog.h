// A test-visible record of the frame feedback the video path gives the
// control stream (an IDR request, an invalidation range, a completed frame,
// an FEC report). The control stream's entry points write it as they are
// called, once a test has reset it; the video tests read it.
#pragma once

#include "Internal.h"

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

struct FrameFeedbackLog {
    // Off in a real stream, so the per-block feedback path takes no lock
    // for it; the first reset (tests only) turns it on.
    std::atomic<bool> recording{false};
    std::atomic<int> idrRequests{0};
    std::atomic<int> framesSeen{0};
    std::atomic<uint32_t> lastFrameSeen{0};
    std::atomic<int> framesCompleted{0};
    std::atomic<uint32_t> lastCompleteFrame{0};
    std::atomic<int> longTermReferences{0};
    std::atomic<int> lossReports{0};
    std::atomic<int> fecReports{0};
};

extern FrameFeedbackLog frameFeedbackLog;

// Clears every counter and the recorded ranges and reports.
void frameFeedbackLogReset(void);
// Called by connectionDetectedFrameLoss and connectionSendFrameFecStatus.
void frameFeedbackLogRecordLossRange(uint32_t startFrame, uint32_t endFrame);
void frameFeedbackLogRecordFecReport(const FRAME_FEC_REPORT* report);
// Every {first, last} given to connectionDetectedFrameLoss since the reset.
std::vector<std::pair<uint32_t, uint32_t>> frameFeedbackLogLossRanges(void);
// Every report given to connectionSendFrameFecStatus since the reset (the
// first 4096).
std::vector<FRAME_FEC_REPORT> frameFeedbackLogFecReports(void);
