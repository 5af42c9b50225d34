// Library-wide connection state and the internal entry points the streams
// offer each other. One connection exists at a time.
#pragma once

#include "HostProfile.h"
#include "Platform.h"
#include "PlatformSockets.h"
#include "Quorvalen.h"
#include "enet/enet.h"

#include <atomic>

// Every diagnostic goes through the caller's logMessage (never NULL: the
// table always holds at least no-ops).
#define Log(...) Conn.listenerCallbacks.logMessage(__VA_ARGS__)

// The one connection's state: what the caller gave and what every stream
// reads (what the handshake learned lives in the RTSP module's record). The
// listener table holds no-ops before the first connection, so logging is
// always safe.
typedef struct _CONNECTION_STATE {
    STREAM_CONFIGURATION streamConfig;
    CONNECTION_CALLBACKS listenerCallbacks;
    VIDEO_CALLBACKS videoCallbacks;
    AUDIO_CALLBACKS audioCallbacks;
    // The caller's connectionTerminated: the listener table holds the
    // library's once-only wrapper (asyncConnectionTerminated).
    ConnListenerConnectionTerminated callerConnectionTerminated;
    // One atomic exchange decides which report wins when two streams detect
    // the end at the same moment.
    std::atomic<bool> terminationReported;
    // The stages completed so far; the unwind counts it back to STAGE_NONE,
    // so the reset leaves it alone.
    int connectionStage;

    char* remoteAddrString;
    struct sockaddr_storage remoteAddr;
    socklen_t addrLen;
    struct sockaddr_storage localAddr;
    socklen_t localAddrLen;
    uint16_t rtspPortNumber;
    uint16_t videoPortNumber;
    uint16_t controlPortNumber;
    uint16_t audioPortNumber;
    int negotiatedVideoFormat;
    bool referenceFrameInvalidationSupported;
    uint32_t sunshineFeatureFlags;
    std::atomic<bool> connectionInterrupted;
} CONNECTION_STATE;

extern CONNECTION_STATE Conn;

// Frees what the record owns and gives every field but the callbacks and the
// stage count its value from before any connection, and resets the RTSP
// module's record with it. CsStartConnection calls it once the caller's
// arguments are accepted; the callback tables are filled
// from the caller's before that (fixupMissingCallbacks), so that a refusal is
// logged through the caller's logMessage.
void resetConnectionState(void);

// The RTSP record (RtspState.h: what the handshake learned and the SDP offer
// decided) as before any handshake; the handshake starts with it.
void resetRtspState(void);

// No-op audio callbacks: the table a caller without audio gets.
extern AUDIO_CALLBACKS fakeArCallbacks;

// Encryption feature bits agreed with the open-source host.
#define SS_ENC_CONTROL_V2 0x01
#define SS_ENC_VIDEO 0x02
#define SS_ENC_AUDIO 0x04

// Parses up to four dot-separated decimal integers. Returns 0, or -1 for a
// text that is not a version (the quad is then all zero).
int extractVersionQuadFromString(const char* string, int* quad);

// Copies the caller's tables into the library's (a NULL table becomes all
// no-ops) and fills every NULL slot with a no-op. The caller's tables are
// left as they are.
void fixupMissingCallbacks(const VIDEO_CALLBACKS* drCallbacks, const AUDIO_CALLBACKS* arCallbacks,
                           const CONNECTION_CALLBACKS* clCallbacks, PVIDEO_CALLBACKS drOut,
                           PAUDIO_CALLBACKS arOut, PCONNECTION_CALLBACKS clOut);

bool isReferenceFrameInvalidationSupportedByDecoder(void);
bool isReferenceFrameInvalidationEnabled(void);

// Resizes a block; on failure frees the old block and returns NULL.
void* extendBuffer(void* ptr, size_t newSize);

// The library's connectionTerminated wrapper: reports at most once per
// connection, on a detached "AsyncTerm" thread.
void asyncConnectionTerminated(int errorCode);

// Services the transport in slices of at most 100 ms so an interrupt is
// noticed quickly; -1 with errno EINTR when interrupted.
int serviceEnetHost(ENetHost* client, ENetEvent* event, uint32_t timeoutMs);
// The same without the log line: *interrupted tells the caller, who holds a
// library lock and logs once it has released it (the logger is the caller's
// code and may call back into the library).
int serviceEnetHostQuietly(ENetHost* client, ENetEvent* event, uint32_t timeoutMs, bool* interrupted);
// Asks the peer to disconnect after its queued data and waits for the
// acknowledgement; 0 or -1.
int gracefullyDisconnectEnetPeer(ENetHost* host, ENetPeer* peer, uint32_t lingerTimeoutMs);

// Nonzero entries make the connection stage of that index fail with that
// value before doing its work; only the lifecycle tests set them.
extern int stageFailureForTesting[STAGE_MAX];

// Stream entry points driven by the connection stages.
int initializeAudioStream(void);
void destroyAudioStream(void);
int startAudioStream(void* audioContext, int arFlags);
void stopAudioStream(void);

int performRtspHandshake(PSERVER_INFORMATION serverInfo);
// Find name, then the first ':' after it, and read the number there
// (hexadecimal after "0x", else decimal); false when either is missing.
bool parseSdpAttributeToUInt(const char* payload, const char* name, unsigned int* val);
bool parseSdpAttributeToInt(const char* payload, const char* name, int* val);
// The number at text by the same rules (also an RTSP header value's form).
bool parseNumberToUInt(const char* text, unsigned int* val);
// The ANNOUNCE body; the caller frees it. NULL when it cannot be built.
char* getSdpPayloadForStreamConfig(int rtspClientVersion, int* length);
// Told by the handshake once the audio port is known.
void notifyAudioPortNegotiationComplete(void);

int initializeControlStream(void);
void destroyControlStream(void);
int startControlStream(void);
int stopControlStream(void);
// Input over the control stream (hosts of major 5 and later): one input
// message, sent at once or batched with moreData; 0 or -1.
int sendInputPacketOnControlStream(const void* data, int16_t length, uint8_t channelId, int enetFlags,
                                   bool moreData);
// Transmits input batched with moreData (nothing on TCP hosts).
void flushInputOnControlStream(void);
// Ends the stream for a control message that could not be sent, unless the
// transport has already seen the host's peer go: the receive thread reports
// that end itself, after what the host sent before going (its termination
// reason wins over the failed send).
void reportControlSendFailure(int errorCode);
// The control peer has reliable data not yet acknowledged.
bool isControlDataInTransit(void);

int initializeVideoStream(void);
void destroyVideoStream(void);
int startVideoStream(void* rendererContext, int drFlags);
void stopVideoStream(void);
// The depacketizer completed an IDR unit (ends the no-key-frame watch).
void notifyKeyFrameReceived(void);
// A key frame was asked of the host (counted in the video statistics).
void notifyKeyFrameRequested(void);

// Per-block error-correction report for the open-source host: 21 bytes, every
// multi-byte field big-endian, filled by the video RTP queue.
#pragma pack(push, 1)
typedef struct _FRAME_FEC_REPORT {
    uint32_t frameIndex;
    uint16_t highestSequenceReceived;
    uint16_t nextContiguousSequence;
    uint16_t missingBeforeHighest;
    uint16_t dataShards;
    uint16_t parityShards;
    uint16_t dataShardsReceived;
    uint16_t parityShardsReceived;
    uint8_t fecPercentage;
    uint8_t blockIndex;
    uint8_t blockCount;
} FRAME_FEC_REPORT, *PFRAME_FEC_REPORT;
#pragma pack(pop)

// Frame feedback the video path gives the control stream.
void connectionSawFrame(uint32_t frameIndex);
void connectionReceivedCompleteFrame(uint32_t frameIndex, bool isLongTermReference);
void connectionDetectedFrameLoss(uint32_t startFrame, uint32_t endFrame);
void connectionSendFrameFecStatus(PFRAME_FEC_REPORT report);

// 0, or the error of a queue, lock or cipher that could not be made.
int initializeInputStream(void);
void destroyInputStream(void);
int startInputStream(void);
int stopInputStream(void);

// Input sent right after the last stage (a nudge that sums to no movement).
int CsSendMouseMoveEvent(short deltaX, short deltaY);
