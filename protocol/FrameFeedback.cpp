// Frame feedback: what the client tells the host about the video it receives
// (IDR requests, reference-frame invalidations, long-term-reference
// acknowledgements, loss statistics or pings, per-block FEC reports) and the
// connection-quality judgement made from frame arrivals.
#include "ControlStreamState.h"
#include "Endian.h"
#include "FrameFeedbackLog.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// An entry of rfiRequestQueue, which carries two kinds of work: isRange 1 asks for firstFrame to
// lastFrame to be invalidated, and 0 acknowledges the one long-term reference frame held in both
// fields. The queue link is embedded, so a single free releases the item and its link.
struct RfiItem {
    uint32_t firstFrame;
    uint32_t lastFrame;
    uint8_t isRange;
    LINKED_BLOCKING_QUEUE_ENTRY entry;
};

// Holds the report by value, so it outlives the caller's buffer until the loss statistics thread
// sends it.
struct FecReportItem {
    FRAME_FEC_REPORT report;
    LINKED_BLOCKING_QUEUE_ENTRY entry;
};

// The feedback half's state; resetFrameFeedbackState clears it at the
// control stream's start.
struct FrameFeedbackState {
    PLT_THREAD lossStatsThread;
    PLT_THREAD idrThread;
    PLT_THREAD invalidationThread;
    // Each started flag is set only once its thread was created, so shutdown neither interrupts
    // nor joins a thread that doesn't exist.
    bool lossStatsStarted;
    bool idrStarted;
    bool invalidationStarted;

    // The quality window; written on the video receive thread only.
    std::atomic<uint64_t> firstFrameSeenMs;
    std::atomic<uint64_t> windowStartMs;
    std::atomic<int32_t> windowCompleteFrames;
    std::atomic<int32_t> windowTotalFrames;
    // Loss of the last window that counted any frames; an empty window leaves it unchanged.
    int32_t previousWindowLossPercent;
    // Stays true from a poor report until a window reaches 95 percent, so the listener hears of
    // changes and not of every window.
    bool reportedPoor;
};

FrameFeedbackState feedback;

constexpr uint64_t kQualityWindowMs = 3000;

// Frees a flushed list. The next pointer is read first because each entry lies inside the block
// that its data pointer frees.
void freeEntries(LINKED_BLOCKING_QUEUE_ENTRY* entry)
{
    while (entry != nullptr) {
        LINKED_BLOCKING_QUEUE_ENTRY* next = entry->next;
        free(entry->data);
        entry = next;
    }
}

// One IDR request replaces every pending invalidation.
void fallBackToIdrRequest()
{
    freeRfiQueueItems();
    PltSetEvent(&controlState.idrRequestEvent);
}

// Widens both 32-bit frame numbers to little-endian 64-bit fields and zeroes the last eight bytes.
// Callers clear errno beforehand, since they ask for the last error when this returns false.
bool sendInvalidation(uint32_t firstFrame, uint32_t lastFrame, uint8_t channel)
{
    uint8_t payload[24];
    WriteLe64(payload, firstFrame);
    WriteLe64(payload + 8, lastFrame);
    WriteLe64(payload + 16, 0);
    return sendControlMessageAndDiscardReply(controlTypeOf(CTRL_IDX_INVALIDATE_REFS), sizeof(payload), payload,
                                             channel);
}

// The profile picks one of two loops: ping mode drains the FEC reports and then pings about every
// 100 ms, the other sends loss statistics about every 50 ms. A failed send is reported and ends
// the thread.
void lossStatsThreadProc(void*)
{
    if (controlState.profile.pingMode) {
        while (!PltIsThreadInterrupted(&feedback.lossStatsThread)) {
            if (HostProfile.openSource) {
                void* data = nullptr;
                while (LbqPollQueueElement(&controlState.fecReportQueue, &data) == LBQ_SUCCESS) {
                    auto* item = static_cast<FecReportItem*>(data);
                    // Read after the poll has removed this item, so it tells whether further
                    // reports wait behind it.
                    bool more = LbqGetItemCount(&controlState.fecReportQueue) > 0;
                    errno = 0;
                    bool ok = sendControlMessageEnet(CTRL_MSG_FRAME_FEC_REPORT, sizeof(FRAME_FEC_REPORT),
                                                     &item->report, 0, ENET_PACKET_FLAG_UNSEQUENCED, more);
                    // Freed before the result is checked, so the failure return needs no cleanup
                    // of its own.
                    free(item);
                    if (!ok) {
                        int err = controlLastError();
                        Log("Loss Stats: Sending frame FEC status message failed: %d\n", err);
                        reportControlSendFailure(err);
                        return;
                    }
                }
            }

            uint8_t ping[8] = {4, 0, 0, 0, 0, 0, 0, 0};
            errno = 0;
            if (!sendControlMessage(CTRL_MSG_PING, sizeof(ping), ping, 0, ENET_PACKET_FLAG_RELIABLE, false)) {
                int err = controlLastError();
                Log("Loss Stats: Transaction failed: %d\n", err);
                reportControlSendFailure(err);
                return;
            }
            PltSleepMsInterruptible(&feedback.lossStatsThread, 100);
        }
        return;
    }

    // The fields written below end at byte 32, so the profile's length must be at least 32; a
    // longer tail stays zero.
    int16_t length = controlState.profile.lengths[CTRL_IDX_LOSS_STATS];
    auto* payload = static_cast<uint8_t*>(malloc(static_cast<size_t>(length)));
    if (payload == nullptr) {
        Log("Loss Stats: malloc() failed\n");
        Conn.listenerCallbacks.connectionTerminated(-1);
        return;
    }
    while (!PltIsThreadInterrupted(&feedback.lossStatsThread)) {
        memset(payload, 0, static_cast<size_t>(length));
        WriteLe32(payload, 0);
        WriteLe32(payload + 4, 50);
        WriteLe32(payload + 8, 1000);
        WriteLe64(payload + 12, controlState.latestCompleteFrame);
        WriteLe32(payload + 20, 0);
        WriteLe32(payload + 24, 0);
        WriteLe32(payload + 28, 20);
        errno = 0;
        if (!sendControlMessage(controlTypeOf(CTRL_IDX_LOSS_STATS), length, payload, 0, 0, false)) {
            int err = controlLastError();
            Log("Loss Stats: Transaction failed: %d\n", err);
            reportControlSendFailure(err);
            // Leaves by break, not return, so that the payload is freed below.
            break;
        }
        PltSleepMsInterruptible(&feedback.lossStatsThread, 50);
    }
    free(payload);
}

// Sleeps until the event is set, so several requests made before it wakes become one message. A
// failed send is reported, but the loop goes on to serve later requests.
void idrThreadProc(void*)
{
    for (;;) {
        PltWaitForEvent(&controlState.idrRequestEvent);
        // Cleared before the work starts, so a request arriving during the send sets the event
        // again and gets its own pass.
        PltClearEvent(&controlState.idrRequestEvent);
        // Shutdown sets the same event, so this check tells a wake-up to exit from a real request.
        if (controlState.stopping || PltIsThreadInterrupted(&feedback.idrThread)) {
            return;
        }

        // Invalidations may have been queued since the request was raised; the IDR frame makes
        // these needless too.
        freeRfiQueueItems();

        bool ok;
        errno = 0;
        if (controlState.profile.idrUsesStartA) {
            ok = sendControlMessageAndDiscardReply(controlTypeOf(CTRL_IDX_START_A),
                                                   controlState.profile.lengths[CTRL_IDX_START_A], kStartAPayload, 1);
        }
        else {
            // Asks for the latest frame and the 32 before it to be invalidated: 68 to 100 when 100
            // was seen. With only 10 seen the range is 0 to 10, as the subtraction would wrap.
            uint32_t seen = controlState.latestFrameSeen;
            ok = sendInvalidation(seen >= 32 ? seen - 32 : 0, seen, 1);
        }
        if (ok) {
            Log("IDR frame request sent\n");
        }
        else {
            int err = controlLastError();
            Log("Request IDR Frame: Transaction failed: %d\n", err);
            reportControlSendFailure(err);
        }
    }
}

// Blocks for one item, then polls until the queue is empty. Acknowledgements go out one by one
// during the drain, while all ranges found are merged into one request sent after it.
void invalidationThreadProc(void*)
{
    while (!PltIsThreadInterrupted(&feedback.invalidationThread)) {
        void* data = nullptr;
        if (LbqWaitForQueueElement(&controlState.rfiRequestQueue, &data) != LBQ_SUCCESS) {
            return;
        }

        bool haveRange = false;
        uint32_t firstFrame = 0;
        uint32_t lastFrame = 0;
        do {
            auto* item = static_cast<RfiItem*>(data);
            if (item->isRange) {
                // The first range sets the start and the latest sets the end, so 10-12 followed by
                // 20-21 is sent as 10-21, including the frames between. This relies on ranges
                // being queued in ascending order.
                if (!haveRange) {
                    firstFrame = item->firstFrame;
                    haveRange = true;
                }
                lastFrame = item->lastFrame;
            }
            else {
                uint8_t ack[8];
                WriteLe32(ack, item->firstFrame);
                WriteLe32(ack + 4, 0);
                errno = 0;
                if (!sendControlMessageEnet(CTRL_MSG_LTR_ACK, sizeof(ack), ack, 1, ENET_PACKET_FLAG_RELIABLE,
                                            false)) {
                    int err = controlLastError();
                    Log("LTR frame ACK: Transaction failed: %d\n", err);
                    reportControlSendFailure(err);
                }
            }
            free(item);
        } while (LbqPollQueueElement(&controlState.rfiRequestQueue, &data) == LBQ_SUCCESS);

        if (haveRange) {
            errno = 0;
            if (sendInvalidation(firstFrame, lastFrame, 1)) {
                Log("Invalidate reference frame request sent (%d to %d)\n", static_cast<int>(firstFrame),
                    static_cast<int>(lastFrame));
            }
            else {
                int err = controlLastError();
                Log("Request Invalidate Reference Frames: Transaction failed: %d\n", err);
                reportControlSendFailure(err);
            }
        }
    }
}

} // namespace

void freeRfiQueueItems(void)
{
    freeEntries(LbqFlushQueueItems(&controlState.rfiRequestQueue));
}

void freeFecReportQueueItems(void)
{
    freeEntries(LbqFlushQueueItems(&controlState.fecReportQueue));
}

// Must run before the threads start: it clears the started flags without joining, so a thread
// still running could no longer be stopped.
void resetFrameFeedbackState(void)
{
    controlState.latestCompleteFrame = 0;
    // Zero means no frame seen yet, which makes connectionSawFrame begin a new start-up period.
    controlState.latestFrameSeen = 0;
    feedback.firstFrameSeenMs = 0;
    feedback.windowStartMs = 0;
    feedback.windowCompleteFrames = 0;
    feedback.windowTotalFrames = 0;
    feedback.previousWindowLossPercent = 0;
    feedback.reportedPoor = false;
    feedback.lossStatsStarted = false;
    feedback.idrStarted = false;
    feedback.invalidationStarted = false;
}

// Creates each thread only if the one before succeeded, and the invalidation thread only where
// that feature is enabled. On failure it stops those already running and returns the error.
int startFrameFeedbackThreads(void)
{
    int err = PltCreateThread("LossStats", lossStatsThreadProc, nullptr, &feedback.lossStatsThread);
    if (err == 0) {
        feedback.lossStatsStarted = true;
        err = PltCreateThread("ReqIdrFrame", idrThreadProc, nullptr, &feedback.idrThread);
    }
    if (err == 0) {
        feedback.idrStarted = true;
        if (isReferenceFrameInvalidationEnabled()) {
            err = PltCreateThread("InvRefFrames", invalidationThreadProc, nullptr, &feedback.invalidationThread);
            feedback.invalidationStarted = err == 0;
        }
    }
    if (err != 0) {
        // Set before the event wakes the IDR thread, which could otherwise take the wake-up for a
        // request, clear it and wait again.
        controlState.stopping = true;
        wakeFrameFeedbackThreads();
        interruptFrameFeedbackThreads();
        joinFrameFeedbackThreads();
        stopInvalidationThread();
    }
    return err;
}

// Releases threads blocked on a queue or the event so they can reach their exit checks. It has to
// come before the joins, which could otherwise wait forever.
void wakeFrameFeedbackThreads(void)
{
    LbqSignalQueueShutdown(&controlState.rfiRequestQueue);
    LbqSignalQueueShutdown(&controlState.fecReportQueue);
    PltSetEvent(&controlState.idrRequestEvent);
}

void interruptFrameFeedbackThreads(void)
{
    if (feedback.lossStatsStarted) {
        PltInterruptThread(&feedback.lossStatsThread);
    }
    if (feedback.idrStarted) {
        PltInterruptThread(&feedback.idrThread);
    }
}

// Clearing each flag after its join makes a repeated call do nothing.
void joinFrameFeedbackThreads(void)
{
    if (feedback.lossStatsStarted) {
        PltJoinThread(&feedback.lossStatsThread);
        feedback.lossStatsStarted = false;
    }
    if (feedback.idrStarted) {
        PltJoinThread(&feedback.idrThread);
        feedback.idrStarted = false;
    }
}

// Interrupts and joins in one call. The thread may be blocked on an empty queue, so
// wakeFrameFeedbackThreads should have run already.
void stopInvalidationThread(void)
{
    if (feedback.invalidationStarted) {
        PltInterruptThread(&feedback.invalidationThread);
        PltJoinThread(&feedback.invalidationThread);
        feedback.invalidationStarted = false;
    }
}

// The notification and the log entry happen even before the control stream is initialized; only
// the request itself needs it.
void CsRequestIdrFrame(void)
{
    notifyKeyFrameRequested();
    if (frameFeedbackLog.recording.load(std::memory_order_relaxed)) {
        frameFeedbackLog.idrRequests++;
    }
    if (!controlState.initialized) {
        return;
    }
    fallBackToIdrRequest();
}

// Adds the advance in frame numbers to the window total, and judges the window when a call comes
// at least 3000 ms after it began. There is no timer, so no frames means no judgement.
void connectionSawFrame(uint32_t frameIndex)
{
    if (frameFeedbackLog.recording.load(std::memory_order_relaxed)) {
        frameFeedbackLog.framesSeen++;
        frameFeedbackLog.lastFrameSeen = frameIndex;
    }

    uint64_t now = PltGetMillis();
    uint32_t seen = controlState.latestFrameSeen;

    if (seen == 0) {
        controlState.latestFrameSeen = frameIndex;
        feedback.firstFrameSeenMs = now;
        return;
    }
    // Frames in the first three seconds move the latest number but don't count towards quality.
    if (now - feedback.firstFrameSeenMs < kQualityWindowMs) {
        controlState.latestFrameSeen = frameIndex;
        return;
    }

    // The window start is still 0 after the start-up period, so the first call past it lands here
    // with a total of 0. That skips the judgement but discards the complete frames counted
    // meanwhile.
    if (now - feedback.windowStartMs >= kQualityWindowMs) {
        int32_t total = feedback.windowTotalFrames;
        if (total != 0) {
            // Whole percent, rounded down: 171 of 180 frames give 95, while 170 give 94 and don't
            // end a poor status.
            int32_t received = feedback.windowCompleteFrames * 100 / total;
            int32_t loss = 100 - received;
            // Below 71 percent is poor at once; 71 to 85 is poor only if the previous counted
            // window lost at least 15, so two windows at 80 report on the second. Recovery needs
            // 95, which keeps the status from flickering.
            if (feedback.reportedPoor) {
                if (received >= 95) {
                    Conn.listenerCallbacks.connectionStatusUpdate(CONNECTION_STATUS_OKAY);
                    feedback.reportedPoor = false;
                }
            }
            else if (received < 71 || (received <= 85 && feedback.previousWindowLossPercent > 14)) {
                Conn.listenerCallbacks.connectionStatusUpdate(CONNECTION_STATUS_POOR);
                feedback.reportedPoor = true;
            }
            feedback.previousWindowLossPercent = loss;
        }
        feedback.windowStartMs = now;
        feedback.windowCompleteFrames = 0;
        feedback.windowTotalFrames = 0;
    }

    // Only forward progress counts: a frame number that goes backwards (a
    // reordered block) must not add a huge unsigned difference to the window.
    int32_t advance = static_cast<int32_t>(frameIndex - seen);
    // Going from 100 to 103 adds 3, so the two skipped frames lower the percentage unless they
    // complete. A repeated number adds nothing.
    if (advance > 0) {
        feedback.windowTotalFrames += advance;
        controlState.latestFrameSeen = frameIndex;
    }
}

void connectionReceivedCompleteFrame(uint32_t frameIndex, bool isLongTermReference)
{
    if (frameFeedbackLog.recording.load(std::memory_order_relaxed)) {
        frameFeedbackLog.framesCompleted++;
        frameFeedbackLog.lastCompleteFrame = frameIndex;
        if (isLongTermReference) {
            frameFeedbackLog.longTermReferences++;
        }
    }

    controlState.latestCompleteFrame = frameIndex;
    // Counted ahead of the checks below, so quality is judged whatever the host or control stream
    // state.
    feedback.windowCompleteFrames++;

    if (!controlState.initialized || !HostProfile.openSource || !isReferenceFrameInvalidationEnabled() ||
        !isLongTermReference) {
        return;
    }
    auto* item = static_cast<RfiItem*>(malloc(sizeof(RfiItem)));
    if (item == nullptr) {
        fallBackToIdrRequest();
        return;
    }
    item->firstFrame = frameIndex;
    item->lastFrame = frameIndex;
    item->isRange = 0;
    // On success the queue holds the item and whoever removes it frees it; on failure it is still
    // ours to free. A full queue falls back to an IDR request, while other errors just drop the
    // acknowledgement.
    int err = LbqOfferQueueItem(&controlState.rfiRequestQueue, item, &item->entry);
    if (err != LBQ_SUCCESS) {
        free(item);
        if (err == LBQ_BOUND_EXCEEDED) {
            Log("Couldn't queue LTR ACK because the list has reached maximum size limit\n");
            fallBackToIdrRequest();
        }
    }
}

// Queues the lost range for the invalidation thread. Where invalidation is disabled, memory runs
// out or the queue is full, an IDR request takes its place, so the loss still gets an answer.
void connectionDetectedFrameLoss(uint32_t startFrame, uint32_t endFrame)
{
    frameFeedbackLogRecordLossRange(startFrame, endFrame);
    if (!controlState.initialized) {
        return;
    }
    if (!isReferenceFrameInvalidationEnabled()) {
        fallBackToIdrRequest();
        return;
    }
    auto* item = static_cast<RfiItem*>(malloc(sizeof(RfiItem)));
    if (item == nullptr) {
        fallBackToIdrRequest();
        return;
    }
    item->firstFrame = startFrame;
    item->lastFrame = endFrame;
    item->isRange = 1;
    int err = LbqOfferQueueItem(&controlState.rfiRequestQueue, item, &item->entry);
    if (err != LBQ_SUCCESS) {
        free(item);
        if (err == LBQ_BOUND_EXCEEDED) {
            Log("RFI range list reached maximum size limit\n");
            fallBackToIdrRequest();
        }
    }
}

// Copies the report for the loss statistics thread. If memory or queue space runs out the report
// is simply dropped, with no IDR request.
void connectionSendFrameFecStatus(PFRAME_FEC_REPORT report)
{
    frameFeedbackLogRecordFecReport(report);
    if (!controlState.initialized || !HostProfile.openSource) {
        return;
    }
    auto* item = static_cast<FecReportItem*>(malloc(sizeof(FecReportItem)));
    if (item == nullptr) {
        return;
    }
    memcpy(&item->report, report, sizeof(FRAME_FEC_REPORT));
    if (LbqOfferQueueItem(&controlState.fecReportQueue, item, &item->entry) != LBQ_SUCCESS) {
        free(item);
    }
}
