/*
 * Supplies do-nothing callbacks and completes the caller's tables with them, so the rest of the
 * program can call through any slot without a null check. The initializers zero the public
 * structures, which leaves each callback null; fixupMissingCallbacks later copies the tables and
 * fills those nulls. The global connection state is defined here too, with a listener table that
 * already works before the first connection.
 */
#include "Internal.h"

#include <string.h>

namespace {

// Returns 0 because that is the success value; a nonzero result from an init callback fails the
// stage, as startAudioStream shows.
int noopSetup(int, int, int, int, void*, int) { return 0; }
void noopVoid(void) {}
// Stands in when the caller gives no submit function, as a pull renderer must, and accepts each
// unit without looking at it.
int noopSubmitDecodeUnit(PDECODE_UNIT) { return SUBMIT_OK; }

int noopAudioInit(int, const POPUS_MULTISTREAM_CONFIGURATION, void*, int) { return 0; }
void noopDecodeAndPlaySample(char*, int) {}

void noopStage(int) {}
void noopStageFailed(int, int) {}
void noopTerminated(int) {}
void noopLog(const char*, ...) {}
void noopRumble(uint16_t, uint16_t, uint16_t) {}
void noopStatusUpdate(int) {}
void noopSetHdrMode(bool) {}
void noopRumbleTriggers(uint16_t, uint16_t, uint16_t) {}
void noopSetMotionEventState(uint16_t, uint8_t, uint16_t) {}
void noopSetControllerLed(uint16_t, uint8_t, uint8_t, uint8_t) {}
void noopSetAdaptiveTriggers(uint16_t, uint8_t, uint8_t, uint8_t, uint8_t*, uint8_t*) {}

// T is deduced from both arguments, so a replacement with the wrong signature does not compile. A
// slot the caller has set is left alone.
template <typename T>
void fillIfNull(T& slot, T noop)
{
    if (slot == nullptr) {
        slot = noop;
    }
}

} // namespace

// Defined here with the no-op listener table: it is valid before and between
// connections, so logging is always safe. Everything else starts empty, as
// resetConnectionState() leaves it.
constinit CONNECTION_STATE Conn = {
    .streamConfig = {},
    .listenerCallbacks =
        {
            noopStage,        noopStage,          noopStageFailed,       noopVoid,
            noopTerminated,   noopLog,            noopRumble,            noopStatusUpdate,
            noopSetHdrMode,   noopRumbleTriggers, noopSetMotionEventState, noopSetControllerLed,
            noopSetAdaptiveTriggers,
        },
    .videoCallbacks = {},
    .audioCallbacks = {},
    .callerConnectionTerminated = nullptr,
    .terminationReported = false,
    .connectionStage = 0,
    .remoteAddrString = nullptr,
    .remoteAddr = {},
    .addrLen = 0,
    .localAddr = {},
    .localAddrLen = 0,
    .rtspPortNumber = 0,
    .videoPortNumber = 0,
    .controlPortNumber = 0,
    .audioPortNumber = 0,
    .negotiatedVideoFormat = 0,
    .referenceFrameInvalidationSupported = false,
    .sunshineFeatureFlags = 0,
    .connectionInterrupted = false,
};


// Used as a whole when the caller passes no audio table. Its capabilities are 0, so packets go
// through the queue and decoder thread and are then discarded.
AUDIO_CALLBACKS fakeArCallbacks = {
    noopAudioInit, noopVoid, noopVoid, noopVoid, noopDecodeAndPlaySample, 0,
};

void CsInitializeServerInformation(PSERVER_INFORMATION serverInfo)
{
    memset(serverInfo, 0, sizeof(*serverInfo));
}

void CsInitializeStreamConfiguration(PSTREAM_CONFIGURATION streamConfig)
{
    memset(streamConfig, 0, sizeof(*streamConfig));
}

void CsInitializeConnectionCallbacks(PCONNECTION_CALLBACKS clCallbacks)
{
    memset(clCallbacks, 0, sizeof(*clCallbacks));
}

void CsInitializeVideoCallbacks(PVIDEO_CALLBACKS drCallbacks)
{
    memset(drCallbacks, 0, sizeof(*drCallbacks));
}

void CsInitializeAudioCallbacks(PAUDIO_CALLBACKS arCallbacks)
{
    memset(arCallbacks, 0, sizeof(*arCallbacks));
}

// Writes only to the output copies, never to the caller's tables, which therefore need not outlive
// the call. The copies hide which callbacks were missing, so a check such as the pull renderer
// test in checkAndPrepare must look at the caller's table.
void fixupMissingCallbacks(const VIDEO_CALLBACKS* drCallbacks, const AUDIO_CALLBACKS* arCallbacks,
                           const CONNECTION_CALLBACKS* clCallbacks, PVIDEO_CALLBACKS drOut,
                           PAUDIO_CALLBACKS arOut, PCONNECTION_CALLBACKS clOut)
{
    if (drCallbacks != nullptr) {
        *drOut = *drCallbacks;
    }
    else {
        // Zeroing makes each slot null for the fills below and leaves the capabilities at 0.
        memset(drOut, 0, sizeof(*drOut));
    }
    fillIfNull(drOut->setup, noopSetup);
    fillIfNull(drOut->start, noopVoid);
    fillIfNull(drOut->stop, noopVoid);
    fillIfNull(drOut->cleanup, noopVoid);
    fillIfNull(drOut->submitDecodeUnit, noopSubmitDecodeUnit);

    *arOut = arCallbacks != nullptr ? *arCallbacks : fakeArCallbacks;
    fillIfNull(arOut->init, noopAudioInit);
    fillIfNull(arOut->start, noopVoid);
    fillIfNull(arOut->stop, noopVoid);
    fillIfNull(arOut->cleanup, noopVoid);
    fillIfNull(arOut->decodeAndPlaySample, noopDecodeAndPlaySample);

    if (clCallbacks != nullptr) {
        *clOut = *clCallbacks;
    }
    else {
        memset(clOut, 0, sizeof(*clOut));
    }
    // A callback added to the listener structure needs a line here and an entry in the initial
    // table above; without them a caller that leaves it null crashes the first use.
    fillIfNull(clOut->stageStarting, noopStage);
    fillIfNull(clOut->stageComplete, noopStage);
    fillIfNull(clOut->stageFailed, noopStageFailed);
    fillIfNull(clOut->connectionStarted, noopVoid);
    fillIfNull(clOut->connectionTerminated, noopTerminated);
    fillIfNull(clOut->logMessage, noopLog);
    fillIfNull(clOut->rumble, noopRumble);
    fillIfNull(clOut->connectionStatusUpdate, noopStatusUpdate);
    fillIfNull(clOut->setHdrMode, noopSetHdrMode);
    fillIfNull(clOut->rumbleTriggers, noopRumbleTriggers);
    fillIfNull(clOut->setMotionEventState, noopSetMotionEventState);
    fillIfNull(clOut->setControllerLED, noopSetControllerLed);
    fillIfNull(clOut->setAdaptiveTriggers, noopSetAdaptiveTriggers);
}
