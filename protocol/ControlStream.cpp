// The control stream: the two-way message channel with the host. Reliable UDP
// for hosts of major 5 and later, TCP to port 47995 for older ones, and an
// AES-GCM envelope around every message for the newest vendor hosts and the
// open-source host. Here: its state record and its lifecycle (initialise,
// start, stop, destroy) with the threads it starts. The message tables, the
// envelope, the host messages and the transports have files of their own.
#include "ControlStreamState.h"

#include <errno.h>
#include <string.h>

// ---------------------------------------------------------------------------
// State

ControlStreamState controlState;

// The locks are made once with the global object and outlive single connections, which is why
// resetControlStreamState leaves them alone.
ControlStreamState::ControlStreamState()
    : profile(defaultControlProfile()), tcpSocket(INVALID_SOCKET)
{
    PltCreateMutex(&transportLock);
    PltCreateMutex(&tcpExchangeLock);
    PltCreateMutex(&hdrLock);
}

// Puts the per-connection fields back to their starting values. The socket and ENet pointers are
// overwritten, not closed, so the previous transport must already be gone when this runs.
void resetControlStreamState(void)
{
    controlState.stopping = false;
    controlState.hostDisconnectHeld = false;
    controlState.disconnectNoticePending = false;
    controlState.sendSequence = 0;
    controlState.hostHdrMode = false;
    // The metadata is a multi-byte record, so it is cleared under its lock to keep a reader from
    // seeing it half erased.
    PltLockMutex(&controlState.hdrLock);
    memset(&controlState.hostHdrMetadata, 0, sizeof(controlState.hostHdrMetadata));
    PltUnlockMutex(&controlState.hdrLock);
    controlState.tcpSocket = INVALID_SOCKET;
    controlState.enetHost = nullptr;
    controlState.enetPeer = nullptr;
    controlState.receiveThreadStarted = false;
    controlState.callbackThreadStarted = false;
    controlState.latestCompleteFrame = 0;
    controlState.latestFrameSeen = 0;
    resetFrameFeedbackState();
}

// ---------------------------------------------------------------------------
// Lifecycle

int initializeControlStream(void)
{
    // Chosen first because the start and stop code takes the transport, message types and payload
    // lengths from this profile.
    controlState.profile = controlProfileFor(&HostProfile);

    int err = PltCreateEvent(&controlState.idrRequestEvent);
    if (err != 0) {
        return err;
    }

    // What was made is undone in reverse when a later step fails; the stage
    // then fails and destroyControlStream is never called for it.
    LINKED_BLOCKING_QUEUE* const queues[] = {&controlState.rfiRequestQueue, &controlState.fecReportQueue,
                                             &controlState.hostCallbackQueue};
    // Capacities in the order of queues[]: 20 invalidation requests, 8 FEC reports, 30 host
    // callbacks. The two arrays must stay in step.
    const int bounds[] = {20, 8, 30};
    int queuesMade = 0;
    // queuesMade counts only the successes. If the third queue fails it stays at 2, and the
    // rollback below destroys index 1, then index 0.
    for (; queuesMade < 3; queuesMade++) {
        err = LbqInitializeLinkedBlockingQueue(queues[queuesMade], bounds[queuesMade]);
        if (err != 0) {
            break;
        }
    }

    // The ciphers are attempted only when all queues exist. Their creation reports just true or
    // false, so -1 stands in for an error number.
    if (err == 0 && !createControlCiphers()) {
        err = -1;
    }
    if (err != 0) {
        while (queuesMade > 0) {
            LbqDestroyLinkedBlockingQueue(queues[--queuesMade]);
        }
        PltCloseEvent(&controlState.idrRequestEvent);
        return err;
    }

    resetControlStreamState();
    controlState.initialized = true;
    return 0;
}

// Releases what initializeControlStream made. The flag turns a repeated call, or one without a
// successful initialisation, into a no-op. The threads must have been stopped before, since they
// use the event and the queues freed here.
void destroyControlStream(void)
{
    if (!controlState.initialized) {
        return;
    }
    controlState.initialized = false;
    destroyControlCiphers();
    PltCloseEvent(&controlState.idrRequestEvent);

    // Queued items own memory, so they are freed along with their queues. The first two queues are
    // emptied before being destroyed; the callback queue hands back its leftover items when it is
    // destroyed.
    freeRfiQueueItems();
    freeFecReportQueueItems();
    freeHostCallbackItems(LbqDestroyLinkedBlockingQueue(&controlState.hostCallbackQueue));
    LbqDestroyLinkedBlockingQueue(&controlState.rfiRequestQueue);
    LbqDestroyLinkedBlockingQueue(&controlState.fecReportQueue);
}

namespace {

// Undoes a start that failed after the receive thread was started.
void unwindStart(bool idrStarted, bool callbacksStarted, PLT_THREAD* const* started, int startedCount)
{
    // Set before anything is woken, so that a thread coming out of its wait already finds the stop
    // flag.
    controlState.stopping = true;
    if (idrStarted) {
        PltSetEvent(&controlState.idrRequestEvent);
    }
    if (callbacksStarted) {
        LbqSignalQueueShutdown(&controlState.hostCallbackQueue);
    }
    if (controlState.profile.useTcp) {
        shutdownTcpSocket(controlState.tcpSocket);
    }
    else {
        Conn.connectionInterrupted = true;
    }
    // All threads are interrupted before the first join, so they wind down side by side. With
    // startedCount 0 both loops do nothing.
    for (int i = 0; i < startedCount; i++) {
        PltInterruptThread(started[i]);
    }
    for (int i = 0; i < startedCount; i++) {
        PltJoinThread(started[i]);
    }
    // Comes after the joins because the receive thread may use the transport until it ends.
    abortControlTransport();
    controlState.receiveThreadStarted = false;
    controlState.callbackThreadStarted = false;
}

} // namespace

// Brings the stream up in order: transport, receive thread, the two start messages, feedback
// threads, callback thread. Returns 0, or the error of the step that failed after undoing the
// earlier ones.
int startControlStream(void)
{
    int err = connectControlTransport();
    if (err != 0) {
        return err;
    }

    // Lists the threads that unwindStart has to interrupt and join; a thread is entered only once
    // its creation has succeeded.
    PLT_THREAD* started[2] = {nullptr, nullptr};
    int startedCount = 0;

    err = PltCreateThread("ControlRecv", controlReceiveThreadProc, nullptr, &controlState.receiveThread);
    if (err != 0) {
        unwindStart(false, false, started, startedCount);
        return err;
    }
    started[startedCount++] = &controlState.receiveThread;
    controlState.receiveThreadStarted = true;

    // Cleared so that controlLastError cannot pick up a stale number from an earlier call; if the
    // send fails without setting errno, it yields -1.
    errno = 0;
    if (!sendControlMessageAndDiscardReply(controlTypeOf(CTRL_IDX_START_A),
                                           controlState.profile.lengths[CTRL_IDX_START_A], kStartAPayload, 0)) {
        err = controlLastError();
        Log("Start A failed: %d\n", err);
        unwindStart(false, false, started, startedCount);
        return err;
    }
    errno = 0;
    if (!sendControlMessageAndDiscardReply(controlTypeOf(CTRL_IDX_START_B),
                                           controlState.profile.lengths[CTRL_IDX_START_B], controlState.profile.startB,
                                           0)) {
        err = controlLastError();
        Log("Start B failed: %d\n", err);
        unwindStart(false, false, started, startedCount);
        return err;
    }

    err = startFrameFeedbackThreads();
    if (err != 0) {
        // The feedback half stopped what it had started.
        unwindStart(false, false, started, startedCount);
        return err;
    }

    err = PltCreateThread("CtrlAsyncCb", controlCallbackThreadProc, nullptr, &controlState.callbackThread);
    if (err != 0) {
        // The feedback threads are running by now and are not in started[], so they are stopped
        // here before unwindStart takes down the transport they send on. The flag has to be set
        // before they are woken.
        controlState.stopping = true;
        wakeFrameFeedbackThreads();
        interruptFrameFeedbackThreads();
        joinFrameFeedbackThreads();
        unwindStart(false, false, started, startedCount);
        return err;
    }
    controlState.callbackThreadStarted = true;
    return 0;
}

// Stops in three phases: raise the flag and wake the waiters, interrupt the threads, then join
// them. The transport is closed only after that. Queues and ciphers stay until
// destroyControlStream.
int stopControlStream(void)
{
    controlState.stopping = true;
    wakeFrameFeedbackThreads();
    // Draining, unlike the shutdown in unwindStart, refuses new items but still lets the callback
    // thread deliver those already queued.
    LbqSignalQueueDrain(&controlState.hostCallbackQueue);
    // Shutting the socket down releases a thread blocked on it, while the descriptor itself stays
    // open until closeControlTransport, after the joins.
    if (controlState.tcpSocket != INVALID_SOCKET) {
        shutdownTcpSocket(controlState.tcpSocket);
    }

    interruptFrameFeedbackThreads();
    if (controlState.receiveThreadStarted) {
        PltInterruptThread(&controlState.receiveThread);
    }
    if (controlState.callbackThreadStarted) {
        PltInterruptThread(&controlState.callbackThread);
    }
    joinFrameFeedbackThreads();
    // The flag is cleared after the join, so a second stop does not join the same thread again.
    if (controlState.receiveThreadStarted) {
        PltJoinThread(&controlState.receiveThread);
        controlState.receiveThreadStarted = false;
    }
    if (controlState.callbackThreadStarted) {
        PltJoinThread(&controlState.callbackThread);
        controlState.callbackThreadStarted = false;
    }
    // The invalidation thread is not covered by the interrupt and join helpers above, so it needs
    // this call of its own before the transport closes.
    stopInvalidationThread();

    // Every sender has ended.
    closeControlTransport();
    return 0;
}

