// The connection spine: argument checks, the eleven stages, the unwind, the
// interrupt and the once-only termination report.
#include "Internal.h"
#include "enet/enet.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <climits>

// Lifecycle tests set an entry to make that stage fail with that error
// before it does any work; always zero otherwise.
int stageFailureForTesting[STAGE_MAX];

namespace {

constexpr uint16_t kDefaultRtspPort = 48010;
// The longest single wait inside ENet, and so about how long an interrupt can go unnoticed in
// serviceEnetHostQuietly.
constexpr int kServicePollSliceMs = 100;

const char* const kStageNames[STAGE_MAX] = {
    "none",
    "platform initialization",
    "name resolution",
    "audio stream initialization",
    "RTSP handshake",
    "control stream initialization",
    "video stream initialization",
    "input stream initialization",
    "control stream establishment",
    "video stream establishment",
    "audio stream establishment",
    "input stream establishment",
};

// The detached "AsyncTerm" thread may run after the caller has stopped this
// connection and started the next one (which replaces the callback table),
// so it carries the callback and the code it reports.
struct TerminationReport {
    ConnListenerConnectionTerminated callback;
    int errorCode;
};

// Takes ownership of the report and frees it after the callback. It reads nothing from Conn, which
// may belong to another connection by now.
void terminationThreadProc(void* context)
{
    TerminationReport* report = static_cast<TerminationReport*>(context);
    report->callback(report->errorCode);
    free(report);
}

void parseRtspPort(const char* url)
{
    const char* colon = url != nullptr ? strrchr(url, ':') : nullptr;
    if (colon != nullptr) {
        const char* digits = colon + 1;
        char* end = nullptr;
        errno = 0;
        long port = strtol(digits, &end, 10);
        // end == digits means no number was found, and errno catches one too large for long. The
        // range check comes before the cast, which would turn 65537 into 1.
        if (end != digits && errno == 0 && port >= 1 && port <= 65535) {
            Conn.rtspPortNumber = static_cast<uint16_t>(port);
            Log("RTSP port: %u\n", static_cast<unsigned>(Conn.rtspPortNumber));
            return;
        }
    }
    Conn.rtspPortNumber = kDefaultRtspPort;
    Log("RTSP port: %u (RTSP URL parsing failed)\n", static_cast<unsigned>(Conn.rtspPortNumber));
}

// With the default port three ports are tried in turn and the first success wins. With another
// port only that one counts, so it gets a second attempt after a second. The error returned is
// that of the last attempt.
int resolveRemoteAddress()
{
    int err;
    if (Conn.rtspPortNumber == kDefaultRtspPort) {
        // Any of the host's well-known ports proves the address reachable.
        err = resolveHostName(Conn.remoteAddrString, AF_UNSPEC, 47984, &Conn.remoteAddr, &Conn.addrLen);
        if (err != 0) {
            err = resolveHostName(Conn.remoteAddrString, AF_UNSPEC, 47989, &Conn.remoteAddr, &Conn.addrLen);
        }
        if (err != 0) {
            err = resolveHostName(Conn.remoteAddrString, AF_UNSPEC, kDefaultRtspPort, &Conn.remoteAddr, &Conn.addrLen);
        }
    }
    else {
        err = resolveHostName(Conn.remoteAddrString, AF_UNSPEC, Conn.rtspPortNumber, &Conn.remoteAddr, &Conn.addrLen);
        if (err != 0) {
            PltSleepMs(1000);
            err =
                resolveHostName(Conn.remoteAddrString, AF_UNSPEC, Conn.rtspPortNumber, &Conn.remoteAddr, &Conn.addrLen);
        }
    }
    return err;
}

// Both caps in use, 1024 and 1184, are multiples of 16, so they keep the rounding checkAndPrepare
// has already applied to the packet size.
void capPacketSize(int cap, const char* message)
{
    if (Conn.streamConfig.packetSize > cap) {
        Conn.streamConfig.packetSize = cap;
    }
    Log("%s", message);
}

void applyStreamingMode()
{
    // A mode chosen by the caller is left alone, together with its packet size.
    if (Conn.streamConfig.remoteStreaming != STREAMING_AUTO) {
        return;
    }

    // Tested first because such an address belongs to the IPv6 family although the traffic goes on
    // to an IPv4 host. Further down it would get the larger IPv6 cap of 1184.
    if (isNat64SynthesizedAddress(&Conn.remoteAddr)) {
        Conn.streamConfig.remoteStreaming = STREAMING_REMOTE;
        capPacketSize(1024, "Packet size capped at 1024 bytes for remote IPv4 streaming\n");
    }
    else if (isPrivateNetworkAddress(&Conn.remoteAddr)) {
        Conn.streamConfig.remoteStreaming = STREAMING_LOCAL;
    }
    else {
        Conn.streamConfig.remoteStreaming = STREAMING_REMOTE;
        if (Conn.remoteAddr.ss_family == AF_INET6) {
            capPacketSize(1184, "Packet size capped at 1184 bytes for remote IPv6 streaming\n");
        }
        else {
            capPacketSize(1024, "Packet size capped at 1024 bytes for remote IPv4 streaming\n");
        }
    }
}

int resolveStage()
{
    int err = resolveRemoteAddress();
    if (err != 0) {
        Log("failed: %d\n", err);
        return err;
    }

    // Set to the full size of the storage before the call, which also receives the pointer to this
    // length.
    Conn.localAddrLen = sizeof(Conn.localAddr);
    err = getLocalAddressByUdpConnect(&Conn.remoteAddr, Conn.addrLen, Conn.rtspPortNumber, &Conn.localAddr,
                                      &Conn.localAddrLen);
    if (err != 0) {
        Log("failed to resolve local addr: %d\n", err);
        return err;
    }

    // Needs the resolved remote address, so it cannot run any earlier.
    applyStreamingMode();
    return 0;
}

// The low byte must carry the marker value, which rejects a bare channel count or a zeroed field.
// Only an upper limit is set for the channels.
bool audioConfigurationValid(int config)
{
    return (config & 0xFF) == AUDIO_CONFIG_MAGIC &&
           CHANNEL_COUNT_FROM_AUDIO_CONFIGURATION(config) <= AUDIO_CONFIG_MAX_CHANNELS;
}

// Returns false when the caller's arguments are refused (already logged).
bool checkAndPrepare(PSERVER_INFORMATION serverInfo, PSTREAM_CONFIGURATION streamConfig,
                     PCONNECTION_CALLBACKS clCallbacks, PVIDEO_CALLBACKS drCallbacks,
                     PAUDIO_CALLBACKS arCallbacks)
{
    // The tables are completed first so that refusals below are logged
    // through the caller's logMessage, whatever the caller left NULL.
    fixupMissingCallbacks(drCallbacks, arCallbacks, clCallbacks, &Conn.videoCallbacks, &Conn.audioCallbacks,
                          &Conn.listenerCallbacks);
    // The caller's callback is saved before its slot is replaced. Stream code calling
    // connectionTerminated then reaches the once-only report, which uses the saved one. It is
    // never null, as the tables were completed first.
    Conn.callerConnectionTerminated = Conn.listenerCallbacks.connectionTerminated;
    Conn.listenerCallbacks.connectionTerminated = asyncConnectionTerminated;

    if (drCallbacks != nullptr && (drCallbacks->capabilities & CAPABILITY_PULL_RENDERER)) {
        // Looks at the caller's own table: in the completed copy this slot is always filled.
        if (drCallbacks->submitDecodeUnit != nullptr) {
            Log("CAPABILITY_PULL_RENDERER cannot be set with a submitDecodeUnit callback\n");
            return false;
        }
        if (drCallbacks->capabilities & CAPABILITY_DIRECT_SUBMIT) {
            Log("CAPABILITY_PULL_RENDERER and CAPABILITY_DIRECT_SUBMIT cannot be set together\n");
            return false;
        }
    }

    if (serverInfo == nullptr || streamConfig == nullptr || serverInfo->address == nullptr) {
        Log("SERVER_INFORMATION and STREAM_CONFIGURATION with a host address are required\n");
        return false;
    }

    if (serverInfo->serverCodecModeSupport == 0) {
        Log("serverCodecModeSupport field in SERVER_INFORMATION must be set!\n");
        return false;
    }

    // Every version decision of this connection is made here, once (a text
    // that is not a version leaves the profile of version 0).
    int versionQuad[4];
    // On failure the four numbers are all 0, so the profile below is computed from defined values
    // even for a refused start.
    const int versionParsed = extractVersionQuadFromString(serverInfo->appVersion, versionQuad);
    HostProfile = computeHostProfile(versionQuad);
    if (versionParsed != 0) {
        Log("Invalid appVersion in SERVER_INFORMATION: %s\n",
            serverInfo->appVersion != nullptr ? serverInfo->appVersion : "(null)");
        return false;
    }

    // A start refused above leaves the last connection's state as it was.
    // An interrupt that came before this start is kept: it stops the start
    // (the caller may interrupt before or while the start begins).
    const bool interruptPending = Conn.connectionInterrupted;
    // Clears the interrupt flag, which is why it was saved above, and re-arms the termination
    // report. It has to come before the fields of this connection are filled in.
    resetConnectionState();
    Conn.connectionInterrupted = interruptPending;
    // A copy, so the rounding, caps and streaming mode set later never reach the caller's
    // structure.
    Conn.streamConfig = *streamConfig;
    // Owned by Conn and freed by CsStopConnection or the next reset, so the caller may release its
    // string.
    Conn.remoteAddrString = strdup(serverInfo->address);
    if (Conn.remoteAddrString == nullptr) {
        Log("Out of memory\n");
        return false;
    }

    parseRtspPort(serverInfo->rtspSessionUrl);

    if (!audioConfigurationValid(Conn.streamConfig.audioConfiguration)) {
        Log("Invalid audio configuration specified\n");
        return false;
    }

    // Rounds down to a multiple of 16: 1400 becomes 1392. A size of 10 becomes 0, and the check
    // below refuses it.
    Conn.streamConfig.packetSize &= ~15;
    if (Conn.streamConfig.packetSize <= 0) {
        Log("Invalid packet size specified\n");
        return false;
    }

    // Clearing the lowest bit rounds down, so 1081 becomes 1080.
    if (Conn.streamConfig.height & 1) {
        int rounded = Conn.streamConfig.height & ~1;
        Log("Encoder height must not be odd. Rounding %d to %d\n", Conn.streamConfig.height, rounded);
        Conn.streamConfig.height = rounded;
    }

    if (Conn.streamConfig.videoFormats < 0x10 && (Conn.streamConfig.width > 4096 || Conn.streamConfig.height > 4096)) {
        Log("WARNING: Streaming at resolutions above 4K using H.264 will likely fail! Trying anyway!\n");
    }
    else if (Conn.streamConfig.width > 8192 || Conn.streamConfig.height > 8192) {
        Log("WARNING: Streaming at resolutions above 8K will likely fail! Trying anyway!\n");
    }

    // Clears the flag only in Conn's copy of the table. The HEVC and AV1 flags are untouched.
    if (Conn.streamConfig.width == 3840 && Conn.streamConfig.height == 2160 &&
        (Conn.videoCallbacks.capabilities & CAPABILITY_RFI_H264) && !HostProfile.openSource) {
        Log("Disabling reference frame invalidation for 4K streaming with GFE\n");
        Conn.videoCallbacks.capabilities &= ~CAPABILITY_RFI_H264;
    }

    return true;
}

// Stage runner: progress text, stageStarting, work; on failure the failure
// line, stageFailed and the unwind; on success the stage count goes up,
// stageComplete and "done".
#define RUN_STAGE_BODY(stage, progressText, work, logFailure)  \
    do {                                                       \
        Log(progressText);                                     \
        Conn.listenerCallbacks.stageStarting(stage);                \
        int stageErr_ = stageFailureForTesting[stage];         \
        if (stageErr_ == 0 && Conn.connectionInterrupted) {    \
            /* An interrupt ends the start before its next stage. */ \
            stageErr_ = -1;                                    \
        }                                                      \
        if (stageErr_ == 0) {                                  \
            stageErr_ = (work);                                \
        }                                                      \
        if (stageErr_ != 0) {                                  \
            logFailure;                                        \
            Conn.listenerCallbacks.stageFailed(stage, stageErr_);   \
            CsStopConnection();                                \
            return stageErr_;                                  \
        }                                                      \
        Conn.connectionStage++;                                \
        Conn.listenerCallbacks.stageComplete(stage);                \
        Log("done\n");                                         \
    } while (0)

// The failure format is used with stageErr_, the variable declared inside RUN_STAGE_BODY, so it
// needs one integer placeholder. The work is pasted in as text and runs only if no test failure
// and no interrupt came first.
#define RUN_STAGE(stage, progressText, failureFormat, work) \
    RUN_STAGE_BODY(stage, progressText, work, Log(failureFormat, stageErr_))

// For stages that log their own failure lines, or cannot fail.
#define RUN_STAGE_SELF_LOGGED(stage, progressText, work) \
    RUN_STAGE_BODY(stage, progressText, work, (void)0)

} // namespace

// Leaves the callback tables, the saved termination callback and connectionStage alone:
// checkAndPrepare has already filled the tables when it calls this. The termination flag is
// cleared last, as from then on a report can go out again.
void resetConnectionState(void)
{
    free(Conn.remoteAddrString);
    Conn.remoteAddrString = nullptr;
    memset(&Conn.streamConfig, 0, sizeof(Conn.streamConfig));
    memset(&Conn.remoteAddr, 0, sizeof(Conn.remoteAddr));
    Conn.addrLen = 0;
    memset(&Conn.localAddr, 0, sizeof(Conn.localAddr));
    Conn.localAddrLen = 0;
    Conn.rtspPortNumber = 0;
    Conn.videoPortNumber = 0;
    Conn.controlPortNumber = 0;
    Conn.audioPortNumber = 0;
    Conn.negotiatedVideoFormat = 0;
    Conn.referenceFrameInvalidationSupported = false;
    Conn.sunshineFeatureFlags = 0;
    Conn.connectionInterrupted = false;
    resetRtspState();
    Conn.terminationReported = false;
}

// The output is zeroed first and filled only when the whole text is accepted, so a failure never
// leaves a partial version. "7.1.431.-1" gives 7, 1, 431, -1 and "7.1" gives 7, 1, 0, 0, while
// "7." and "7.1.2.3.4" are refused.
int extractVersionQuadFromString(const char* string, int* quad)
{
    quad[0] = quad[1] = quad[2] = quad[3] = 0;
    if (string == nullptr) {
        return -1;
    }

    // Up to four decimal integers (optional sign) separated by dots; missing
    // parts read as 0. Anything else is not a version.
    int parsed[4] = {0, 0, 0, 0};
    const char* p = string;
    for (int i = 0; i < 4; i++) {
        const char* start = p;
        if (*p == '-' || *p == '+') {
            p++;
        }
        // strtol would skip leading spaces by itself; demanding a digit here refuses them, and
        // empty parts too.
        if (*p < '0' || *p > '9') {
            return -1;
        }
        char* end = nullptr;
        errno = 0;
        // Parses from before the sign, so that a leading minus counts.
        long value = strtol(start, &end, 10);
        // errno catches what does not fit a long, and the comparison what fits a long but not an
        // int.
        if (errno != 0 || value < INT_MIN || value > INT_MAX) {
            return -1;
        }
        parsed[i] = static_cast<int>(value);
        p = end;
        if (*p == '\0') {
            break;
        }
        // After the fourth number even a dot is an error.
        if (*p != '.' || i == 3) {
            return -1;
        }
        p++;
    }

    memcpy(quad, parsed, sizeof(parsed));
    return 0;
}

// The flag has to match the negotiated codec: a decoder that can do this only for HEVC gets false
// on an H.264 stream. The answer is meaningful only after negotiation, since the format is 0
// before that and gives false.
bool isReferenceFrameInvalidationSupportedByDecoder(void)
{
    int caps = Conn.videoCallbacks.capabilities;
    return ((Conn.negotiatedVideoFormat & VIDEO_MASK_H264) && (caps & CAPABILITY_RFI_H264)) ||
           ((Conn.negotiatedVideoFormat & VIDEO_MASK_HEVC) && (caps & CAPABILITY_RFI_HEVC)) ||
           ((Conn.negotiatedVideoFormat & VIDEO_MASK_AV1) && (caps & CAPABILITY_RFI_AV1));
}

bool isReferenceFrameInvalidationEnabled(void)
{
    // Needs both sides: the flag kept in Conn and the decoder's capability for the codec in use.
    return Conn.referenceFrameInvalidationSupported && isReferenceFrameInvalidationSupportedByDecoder();
}

// Unlike plain realloc, a failure frees the old block. The caller must overwrite its pointer with
// the result and must not free the old one after a null.
void* extendBuffer(void* ptr, size_t newSize)
{
    void* resized = realloc(ptr, newSize);
    if (resized == nullptr) {
        free(ptr);
    }
    return resized;
}

// Reports the end of the connection from a thread of its own. The callback may call
// CsStopConnection, which joins the stream threads; run directly on one of them, it would wait for
// itself.
void asyncConnectionTerminated(int errorCode)
{
    // exchange returns the old value, so when several threads fail together only the first gets
    // past this line. An interrupted connection reports nothing.
    if (Conn.connectionInterrupted || Conn.terminationReported.exchange(true)) {
        return;
    }

    // Read here, on a stream thread the stop joins, never on the detached thread.
    TerminationReport* report = static_cast<TerminationReport*>(malloc(sizeof(TerminationReport)));
    if (report == nullptr) {
        Log("Failed to create termination thread: %d\n", -1);
        return;
    }
    report->callback = Conn.callerConnectionTerminated;
    report->errorCode = errorCode;

    PLT_THREAD terminationThread;
    int err = PltCreateThread("AsyncTerm", terminationThreadProc, report, &terminationThread);
    if (err != 0) {
        // The thread never ran, so the report is still owned here; after a successful start the
        // thread frees it.
        free(report);
        Log("Failed to create termination thread: %d\n", err);
        return;
    }
    // Nobody joins this thread, so it is detached to release its resources when it ends.
    PltDetachThread(&terminationThread);
}

// Runs the stages in order and returns from inside the stage macro at the first failure, after the
// unwind. The result is 0, the error of the failed stage, or -1 for refused arguments or an
// interrupt. The caller need not call CsStopConnection after a failure.
int CsStartConnection(PSERVER_INFORMATION serverInfo, PSTREAM_CONFIGURATION streamConfig,
                      PCONNECTION_CALLBACKS clCallbacks, PVIDEO_CALLBACKS drCallbacks,
                      PAUDIO_CALLBACKS arCallbacks, void* renderContext, int drFlags,
                      void* audioContext, int arFlags)
{
    if (!checkAndPrepare(serverInfo, streamConfig, clCallbacks, drCallbacks, arCallbacks)) {
        // No stage has run yet for this start, but the call still frees the copied address and
        // clears a pending interrupt.
        CsStopConnection();
        return -1;
    }

    RUN_STAGE(STAGE_PLATFORM_INITIALIZATION, "Initializing platform...", "failed: %d\n",
              initializePlatform());
    RUN_STAGE_SELF_LOGGED(STAGE_NAME_RESOLUTION, "Resolving host name...", resolveStage());
    RUN_STAGE(STAGE_AUDIO_STREAM_INITIALIZATION, "Initializing audio stream...", "failed: %d\n",
              initializeAudioStream());
    // Comes after the audio initialization, which resets the audio socket. Run the other way
    // round, a socket bound when the handshake learned the audio port would be forgotten.
    RUN_STAGE(STAGE_RTSP_HANDSHAKE, "Starting RTSP handshake...", "failed: %d\n",
              performRtspHandshake(serverInfo));
    RUN_STAGE(STAGE_CONTROL_STREAM_INITIALIZATION, "Initializing control stream...", "failed: %d\n",
              initializeControlStream());
    RUN_STAGE(STAGE_VIDEO_STREAM_INITIALIZATION, "Initializing video stream...", "failed: %d\n",
              initializeVideoStream());
    RUN_STAGE(STAGE_INPUT_STREAM_INITIALIZATION, "Initializing input stream...", "failed: %d\n",
              initializeInputStream());
    RUN_STAGE(STAGE_CONTROL_STREAM_ESTABLISHMENT, "Starting control stream...", "failed: %d\n",
              startControlStream());
    RUN_STAGE(STAGE_VIDEO_STREAM_ESTABLISHMENT, "Starting video stream...",
              "Video stream start failed: %d\n", startVideoStream(renderContext, drFlags));
    RUN_STAGE(STAGE_AUDIO_STREAM_ESTABLISHMENT, "Starting audio stream...",
              "Audio stream start failed: %d\n", startAudioStream(audioContext, arFlags));
    RUN_STAGE(STAGE_INPUT_STREAM_ESTABLISHMENT, "Starting input stream...",
              "Input stream start failed: %d\n", startInputStream());

    // A nudge that sums to no movement.
    CsSendMouseMoveEvent(1, 1);
    PltSleepMs(10);
    CsSendMouseMoveEvent(-1, -1);
    PltSleepMs(10);

    Conn.listenerCallbacks.connectionStarted();
    return 0;
}

// Undoes the completed stages from the last to the first. It serves both the caller's stop and a
// failed start, and with no stage completed it only resets flags and frees the address.
void CsStopConnection(void)
{
    // No termination report may start once a stop has begun.
    Conn.terminationReported = true;
    // Makes waits in serviceEnetHostQuietly give up, so threads sitting in one can be joined soon.
    Conn.connectionInterrupted = true;

    // Every stream is stopped before any is destroyed.
    struct UnwindStep {
        const char* text;
        void (*work)(void);
    };
    // Indexed by stage number, so the order must match the stage constants. If video establishment
    // (9) fails, the count is 8: the control stream is stopped, then input, video, control and
    // audio are destroyed, and the platform is cleaned up last. Name resolution and the handshake
    // have nothing to undo.
    static const UnwindStep steps[STAGE_MAX] = {
        {nullptr, nullptr},
        {"Cleaning up platform...", cleanupPlatform},
        {nullptr, nullptr},
        {"Cleaning up audio stream...", destroyAudioStream},
        {nullptr, nullptr},
        {"Cleaning up control stream...", destroyControlStream},
        {"Cleaning up video stream...", destroyVideoStream},
        {"Cleaning up input stream...", destroyInputStream},
        {"Stopping control stream...", [] { stopControlStream(); }},
        {"Stopping video stream...", stopVideoStream},
        {"Stopping audio stream...", stopAudioStream},
        {"Stopping input stream...", [] { stopInputStream(); }},
    };

    while (Conn.connectionStage > STAGE_NONE) {
        const UnwindStep& step = steps[Conn.connectionStage];
        if (step.work != nullptr) {
            Log("%s", step.text);
            step.work();
            // Lowered after the work, so a stage still counts as present while it is being undone.
            Conn.connectionStage--;
            Log("done\n");
        }
        else {
            Conn.connectionStage--;
        }
    }

    free(Conn.remoteAddrString);
    // Nulled because resetConnectionState frees the same pointer at the next start.
    Conn.remoteAddrString = nullptr;

    // The interrupt ends with the connection it was meant for; the next
    // start begins without one. The stop flag stays set, so nothing of this
    // connection reports its end any more.
    Conn.connectionInterrupted = false;
}

// Only sets a flag and returns at once. A running start fails with -1 before its next stage, and a
// sliced ENet wait ends at its next check. It unwinds nothing: an established connection still
// needs CsStopConnection.
void CsInterruptConnection(void)
{
    Conn.connectionInterrupted = true;
}

const char* CsGetStageName(int stage)
{
    // Out-of-range numbers, negative ones included, get a fixed text instead of reading outside
    // the table.
    if (stage < 0 || stage >= STAGE_MAX) {
        return "unknown";
    }
    return kStageNames[stage];
}

const char* CsGetLaunchUrlQueryParameters(void)
{
    return "&corever=1";
}

uint64_t CsGetMillis(void)
{
    return PltGetMillis();
}

uint64_t CsGetMicroseconds(void)
{
    return PltGetMicroseconds();
}

uint32_t CsGetHostFeatureFlags(void)
{
    return Conn.sunshineFeatureFlags;
}

// Waits for an ENet event in short slices and checks for an interrupt before each. Returns what
// enet_host_service returned, 0 after a timeout, or -1. As an ENet error is negative too, the
// separate interrupted flag tells the two apart.
int serviceEnetHostQuietly(ENetHost* client, ENetEvent* event, uint32_t timeoutMs, bool* interrupted)
{
    *interrupted = false;
    errno = 0;
    for (;;) {
        if (Conn.connectionInterrupted) {
            *interrupted = true;
            errno = EINTR;
            return -1;
        }

        // A timeout of 250 ms is spent as 100, 100 and 50, followed by a last poll that does not
        // wait. A timeout of 0 makes just that one poll.
        uint32_t slice = timeoutMs < kServicePollSliceMs ? timeoutMs : kServicePollSliceMs;
        int ret = enet_host_service(client, event, slice);
        if (ret != 0 || timeoutMs == 0) {
            return ret;
        }
        // Cannot go below zero, as the slice is never larger than the time left.
        timeoutMs -= slice;
    }
}

int serviceEnetHost(ENetHost* client, ENetEvent* event, uint32_t timeoutMs)
{
    bool interrupted = false;
    int ret = serviceEnetHostQuietly(client, event, timeoutMs, &interrupted);
    if (interrupted) {
        Log("ENet wait interrupted\n");
        // The caller's logger may have changed errno.
        errno = EINTR;
    }
    return ret;
}

// Polls ENet directly, not through serviceEnetHostQuietly, which gives up at once while
// connectionInterrupted is set, as it is from the start of CsStopConnection. Returns 0 when the
// peer acknowledged or was not connected, and -1 on timeout or error.
int gracefullyDisconnectEnetPeer(ENetHost* host, ENetPeer* peer, uint32_t lingerTimeoutMs)
{
    if (peer->state != ENET_PEER_STATE_CONNECTED) {
        Log("ENet peer is already disconnected\n");
        // Without a connection no acknowledgement can come, so the peer is reset at once without
        // waiting.
        enet_peer_disconnect_now(peer, 0);
        return 0;
    }

    // Lets packets already queued go out before the disconnect.
    enet_peer_disconnect_later(peer, 0);

    for (;;) {
        // Every event other than the acknowledgement restarts the full wait.
        ENetEvent event;
        uint32_t remaining = lingerTimeoutMs;
        int ret = 0;
        // Cleared so that the message below does not show an error left over from earlier; with
        // nothing set it prints -1.
        errno = 0;
        while (ret == 0) {
            uint32_t slice = remaining < kServicePollSliceMs ? remaining : kServicePollSliceMs;
            ret = enet_host_service(host, &event, slice);
            if (ret != 0 || remaining == 0) {
                break;
            }
            remaining -= slice;
        }

        if (ret == 0) {
            Log("Timed out waiting for ENet peer to acknowledge disconnection\n");
            return -1;
        }
        if (ret < 0) {
            Log("Failed to receive ENet peer disconnection acknowledgement: %d\n",
                errno != 0 ? errno : -1);
            return -1;
        }

        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            // A received packet belongs to the receiver and would leak if it were only skipped.
            // Its content no longer matters.
            enet_packet_destroy(event.packet);
        }
        else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
            Log("ENet peer acknowledged disconnection\n");
            return 0;
        }
    }
}
