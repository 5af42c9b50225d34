// Quorvalen streaming protocol library: the one public header.
//
// A flat procedural interface: plain records, integers and NUL-terminated UTF-8
// text at the border, three caller-supplied callback tables, and functions with
// the Cs prefix. One connection exists at a time.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Host description and stream parameters

typedef struct _SERVER_INFORMATION {
    // IP literal or host name; resolved in the name-resolution stage.
    const char* address;
    // Four dot-separated integers such as "7.1.431.-1"; a negative fourth
    // number marks the open-source host.
    const char* appVersion;
    // Host software version text; carried, not interpreted.
    const char* gfeVersion;
    // From the host's launch or resume reply; may be NULL.
    const char* rtspSessionUrl;
    // CODEC_MODE_* bits; 0 is refused.
    int32_t serverCodecModeSupport;
} SERVER_INFORMATION, *PSERVER_INFORMATION;

#define STREAMING_LOCAL 0
#define STREAMING_REMOTE 1
#define STREAMING_AUTO 2

// (channel mask << 16) | (channel count << 8) | AUDIO_CONFIG_MAGIC
#define AUDIO_CONFIG_MAGIC 0xCA
#define AUDIO_CONFIG_MAX_CHANNELS 8
#define MAKE_AUDIO_CONFIGURATION(channelCount, channelMask) \
    (((channelMask) << 16) | ((channelCount) << 8) | AUDIO_CONFIG_MAGIC)
#define AUDIO_CONFIG_STEREO MAKE_AUDIO_CONFIGURATION(2, 0x3)
#define AUDIO_CONFIG_51 MAKE_AUDIO_CONFIGURATION(6, 0x3F)
#define AUDIO_CONFIG_71 MAKE_AUDIO_CONFIGURATION(8, 0x63F)
#define CHANNEL_COUNT_FROM_AUDIO_CONFIGURATION(x) (((x) >> 8) & 0xFF)
#define CHANNEL_MASK_FROM_AUDIO_CONFIGURATION(x) (((x) >> 16) & 0xFFFF)

#define COLORSPACE_BT601 0
#define COLORSPACE_BT709 1
#define COLORSPACE_BT2020 2
#define COLORRANGE_LIMITED 0
#define COLORRANGE_FULL 1

#define ENCRYPT_NONE 0x00000000u
#define ENCRYPT_AUDIO 0x00000001u
#define ENCRYPT_VIDEO 0x00000002u
#define ENCRYPT_ALL 0xFFFFFFFFu

typedef struct _STREAM_CONFIGURATION {
    int32_t width;
    // An odd height is rounded down.
    int32_t height;
    int32_t fps;
    // kbit/s
    int32_t bitrate;
    // Largest video payload in bytes; rounded down to a multiple of 16, 0 is refused.
    int32_t packetSize;
    // STREAMING_LOCAL, STREAMING_REMOTE or STREAMING_AUTO
    int32_t remoteStreaming;
    int32_t audioConfiguration;
    // VIDEO_* bits the client can decode
    int32_t videoFormats;
    // Hundredths of Hz; 0 when not given.
    int32_t clientRefreshRateX100;
    int32_t colorSpace;
    int32_t colorRange;
    // ENCRYPT_* bits
    uint32_t encryptedStreams;
    char riKey[16];
    // First 4 bytes (big-endian) form the key id; the other 12 are zero.
    char riIv[16];
} STREAM_CONFIGURATION, *PSTREAM_CONFIGURATION;

// ---------------------------------------------------------------------------
// Constants that cross the border

#define STAGE_NONE 0
#define STAGE_PLATFORM_INITIALIZATION 1
#define STAGE_NAME_RESOLUTION 2
#define STAGE_AUDIO_STREAM_INITIALIZATION 3
#define STAGE_RTSP_HANDSHAKE 4
#define STAGE_CONTROL_STREAM_INITIALIZATION 5
#define STAGE_VIDEO_STREAM_INITIALIZATION 6
#define STAGE_INPUT_STREAM_INITIALIZATION 7
#define STAGE_CONTROL_STREAM_ESTABLISHMENT 8
#define STAGE_VIDEO_STREAM_ESTABLISHMENT 9
#define STAGE_AUDIO_STREAM_ESTABLISHMENT 10
#define STAGE_INPUT_STREAM_ESTABLISHMENT 11
#define STAGE_MAX 12

#define TERMINATION_GRACEFUL 0
#define TERMINATION_NO_VIDEO_RECEIVED (-100)
#define TERMINATION_NO_COMPLETE_FRAME (-101)
#define TERMINATION_EARLY_HOST_EXIT (-102)
#define TERMINATION_HOST_START_FAILURE (-103)
#define TERMINATION_HOST_ENCODER_ERROR (-104)

#define CONNECTION_STATUS_OKAY 0
#define CONNECTION_STATUS_POOR 1

#define SUBMIT_OK 0
#define SUBMIT_NEED_IDR (-1)

#define FRAME_KIND_P 0
#define FRAME_KIND_IDR 1

#define BUFFER_PICTURE_DATA 0
#define BUFFER_SPS 1
#define BUFFER_PPS 2
#define BUFFER_VPS 3

#define VIDEO_H264 0x0001
#define VIDEO_H264_444 0x0004
#define VIDEO_HEVC 0x0100
#define VIDEO_HEVC_MAIN10 0x0200
#define VIDEO_HEVC_444 0x0400
#define VIDEO_HEVC_444_10BIT 0x0800
#define VIDEO_AV1 0x1000
#define VIDEO_AV1_MAIN10 0x2000
#define VIDEO_AV1_444 0x4000
#define VIDEO_AV1_444_10BIT 0x8000

#define VIDEO_MASK_H264 0x000F
#define VIDEO_MASK_HEVC 0x0F00
#define VIDEO_MASK_AV1 0xF000
#define VIDEO_MASK_10BIT 0xAA00
#define VIDEO_MASK_444 0xCC04

#define CODEC_MODE_H264 0x000001
#define CODEC_MODE_HEVC 0x000100
#define CODEC_MODE_HEVC_MAIN10 0x000200
#define CODEC_MODE_AV1 0x010000
#define CODEC_MODE_AV1_MAIN10 0x020000
#define CODEC_MODE_H264_444 0x040000
#define CODEC_MODE_HEVC_444 0x080000
#define CODEC_MODE_HEVC_444_10BIT 0x100000
#define CODEC_MODE_AV1_444 0x200000
#define CODEC_MODE_AV1_444_10BIT 0x400000

#define CAPABILITY_DIRECT_SUBMIT 0x01
#define CAPABILITY_RFI_H264 0x02
#define CAPABILITY_RFI_HEVC 0x04
#define CAPABILITY_SLOW_AUDIO_DECODE 0x08
#define CAPABILITY_ANY_AUDIO_DURATION 0x10
#define CAPABILITY_PULL_RENDERER 0x20
#define CAPABILITY_RFI_AV1 0x40
#define CAPABILITY_SLICE_COUNT(n) ((uint32_t)(n) << 24)

#define HOST_FEATURE_TOUCH_AND_PEN 0x1u
#define HOST_FEATURE_CONTROLLER_TOUCH_AND_MOTION 0x2u

// ---------------------------------------------------------------------------
// Records that travel with the streams

typedef struct _LENTRY {
    struct _LENTRY* next;
    // For H.264/HEVC every buffer starts at a start code.
    char* data;
    int32_t length;
    // BUFFER_*
    int32_t bufferKind;
    // Library-private: the allocation that holds the bytes.
    void* allocation;
} LENTRY, *PLENTRY;

// Library-private queue link carried inside each decode unit.
typedef struct _LINKED_BLOCKING_QUEUE_ENTRY LINKED_BLOCKING_QUEUE_ENTRY;
struct _LINKED_BLOCKING_QUEUE_ENTRY {
    LINKED_BLOCKING_QUEUE_ENTRY* next;
    LINKED_BLOCKING_QUEUE_ENTRY* previous;
    void* data;
};

// A caller that keeps a copy of a unit past CsCompleteVideoFrame may rely only
// on its scalar fields: buffers and entry point into memory freed there.
typedef struct _DECODE_UNIT {
    int32_t frameIndex;
    // FRAME_KIND_*
    int32_t frameKind;
    // Host processing time in 0.1 ms; 0 when not reported.
    uint16_t hostLatency;
    uint64_t firstPacketTimeUs;
    uint64_t queuedTimeUs;
    uint64_t ptsUs;
    uint32_t rtpTimestamp;
    int32_t totalLength;
    PLENTRY buffers;
    bool hdrEnabled;
    uint8_t colorSpace;
    // Library-private; the caller must not touch it.
    LINKED_BLOCKING_QUEUE_ENTRY entry;
} DECODE_UNIT, *PDECODE_UNIT;

// Opaque handle of a pulled decode unit, given back to CsCompleteVideoFrame.
typedef void* FRAME_HANDLE;

typedef struct _OPUS_MULTISTREAM_CONFIGURATION {
    int32_t sampleRate;
    int32_t channelCount;
    int32_t streams;
    int32_t coupledStreams;
    int32_t samplesPerFrame;
    uint8_t mapping[8];
} OPUS_MULTISTREAM_CONFIGURATION, *POPUS_MULTISTREAM_CONFIGURATION;

// The host's display metadata, 13 little-endian uint16 on the wire.
typedef struct _HDR_METADATA {
    struct {
        uint16_t x;
        uint16_t y;
    } displayPrimaries[3];
    struct {
        uint16_t x;
        uint16_t y;
    } whitePoint;
    uint16_t maxDisplayLuminance;
    uint16_t minDisplayLuminance;
    uint16_t maxContentLightLevel;
    uint16_t maxFrameAverageLightLevel;
    uint16_t trailingValue;
} HDR_METADATA, *PHDR_METADATA;

// ---------------------------------------------------------------------------
// Callback tables. NULL slots are filled with no-ops by CsStartConnection.

typedef int (*DecoderRendererSetup)(int videoFormat, int width, int height, int redrawRate,
                                    void* renderContext, int drFlags);
typedef void (*DecoderRendererStart)(void);
typedef void (*DecoderRendererStop)(void);
typedef void (*DecoderRendererCleanup)(void);
typedef int (*DecoderRendererSubmitDecodeUnit)(PDECODE_UNIT decodeUnit);

typedef struct _VIDEO_CALLBACKS {
    DecoderRendererSetup setup;
    DecoderRendererStart start;
    DecoderRendererStop stop;
    DecoderRendererCleanup cleanup;
    DecoderRendererSubmitDecodeUnit submitDecodeUnit;
    int32_t capabilities;
} VIDEO_CALLBACKS, *PVIDEO_CALLBACKS;

typedef int (*AudioRendererInit)(int audioConfiguration,
                                 const POPUS_MULTISTREAM_CONFIGURATION opusConfig,
                                 void* audioContext, int arFlags);
typedef void (*AudioRendererStart)(void);
typedef void (*AudioRendererStop)(void);
typedef void (*AudioRendererCleanup)(void);
typedef void (*AudioRendererDecodeAndPlaySample)(char* sampleData, int sampleLength);

typedef struct _AUDIO_CALLBACKS {
    AudioRendererInit init;
    AudioRendererStart start;
    AudioRendererStop stop;
    AudioRendererCleanup cleanup;
    AudioRendererDecodeAndPlaySample decodeAndPlaySample;
    int32_t capabilities;
} AUDIO_CALLBACKS, *PAUDIO_CALLBACKS;

typedef void (*ConnListenerStageStarting)(int stage);
typedef void (*ConnListenerStageComplete)(int stage);
typedef void (*ConnListenerStageFailed)(int stage, int errorCode);
typedef void (*ConnListenerConnectionStarted)(void);
typedef void (*ConnListenerConnectionTerminated)(int errorCode);
typedef void (*ConnListenerLogMessage)(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
typedef void (*ConnListenerRumble)(uint16_t controllerNumber, uint16_t lowFreqMotor,
                                   uint16_t highFreqMotor);
typedef void (*ConnListenerConnectionStatusUpdate)(int connectionStatus);
typedef void (*ConnListenerSetHdrMode)(bool hdrEnabled);
typedef void (*ConnListenerRumbleTriggers)(uint16_t controllerNumber, uint16_t leftTriggerMotor,
                                           uint16_t rightTriggerMotor);
typedef void (*ConnListenerSetMotionEventState)(uint16_t controllerNumber, uint8_t motionType,
                                                uint16_t reportRateHz);
typedef void (*ConnListenerSetControllerLED)(uint16_t controllerNumber, uint8_t r, uint8_t g,
                                             uint8_t b);
typedef void (*ConnListenerSetAdaptiveTriggers)(uint16_t controllerNumber, uint8_t eventFlags,
                                                uint8_t typeLeft, uint8_t typeRight,
                                                uint8_t* left, uint8_t* right);

typedef struct _CONNECTION_CALLBACKS {
    ConnListenerStageStarting stageStarting;
    ConnListenerStageComplete stageComplete;
    ConnListenerStageFailed stageFailed;
    ConnListenerConnectionStarted connectionStarted;
    ConnListenerConnectionTerminated connectionTerminated;
    ConnListenerLogMessage logMessage;
    ConnListenerRumble rumble;
    ConnListenerConnectionStatusUpdate connectionStatusUpdate;
    ConnListenerSetHdrMode setHdrMode;
    ConnListenerRumbleTriggers rumbleTriggers;
    ConnListenerSetMotionEventState setMotionEventState;
    ConnListenerSetControllerLED setControllerLED;
    ConnListenerSetAdaptiveTriggers setAdaptiveTriggers;
} CONNECTION_CALLBACKS, *PCONNECTION_CALLBACKS;

// ---------------------------------------------------------------------------
// Record fillers: every field zero, every pointer NULL.

void CsInitializeServerInformation(PSERVER_INFORMATION serverInfo);
void CsInitializeStreamConfiguration(PSTREAM_CONFIGURATION streamConfig);
void CsInitializeConnectionCallbacks(PCONNECTION_CALLBACKS clCallbacks);
void CsInitializeVideoCallbacks(PVIDEO_CALLBACKS drCallbacks);
void CsInitializeAudioCallbacks(PAUDIO_CALLBACKS arCallbacks);

// ---------------------------------------------------------------------------
// Connection lifecycle

// Blocks until the connection is up (0) or has failed (the failing stage's
// error, or -1 for refused arguments). Any table pointer may be NULL.
int CsStartConnection(PSERVER_INFORMATION serverInfo, PSTREAM_CONFIGURATION streamConfig,
                      PCONNECTION_CALLBACKS clCallbacks, PVIDEO_CALLBACKS drCallbacks,
                      PAUDIO_CALLBACKS arCallbacks, void* renderContext, int drFlags,
                      void* audioContext, int arFlags);
// Undoes every completed stage, newest first. Safe when nothing was started.
void CsStopConnection(void);
// Makes a start in progress give up; callable from any thread.
void CsInterruptConnection(void);
// The stage's text for 0 to 11, "unknown" otherwise.
const char* CsGetStageName(int stage);
// Appended by the caller to its launch and resume requests.
const char* CsGetLaunchUrlQueryParameters(void);
// The library clock: monotonic, near zero at first use.
uint64_t CsGetMillis(void);
uint64_t CsGetMicroseconds(void);
// HOST_FEATURE_* bits from the latest RTSP handshake.
uint32_t CsGetHostFeatureFlags(void);

// Video frames for pull renderers (CAPABILITY_PULL_RENDERER)

// Blocks until a decode unit is queued: true with both out values set; false
// when woken by CsWakeWaitForVideoFrame or when the stream is stopping.
bool CsWaitForNextVideoFrame(FRAME_HANDLE* frameHandle, PDECODE_UNIT* decodeUnit);
// As CsWaitForNextVideoFrame, but false at once when nothing is queued.
bool CsPollNextVideoFrame(FRAME_HANDLE* frameHandle, PDECODE_UNIT* decodeUnit);
// The head unit without taking it.
bool CsPeekNextVideoFrame(PDECODE_UNIT* decodeUnit);
// Makes one blocked (or the next) CsWaitForNextVideoFrame return false: the
// wake is latched until a wait consumes it, so a decoder resetting itself can
// release its own thread even when it was not yet waiting.
void CsWakeWaitForVideoFrame(void);
// Gives back every unit taken by wait or poll, with SUBMIT_OK or
// SUBMIT_NEED_IDR; frees the unit.
void CsCompleteVideoFrame(FRAME_HANDLE handle, int drStatus);
// Units waiting in the decode-unit queue.
int CsGetPendingVideoFrames(void);

// Asks the host for an IDR frame; returns at once.
void CsRequestIdrFrame(void);
// Whether the host's display is in HDR mode.
bool CsGetCurrentHostDisplayHdrMode(void);
// The open-source host's display metadata while its HDR mode is on: copies it
// and returns true; otherwise false with metadata untouched.
bool CsGetHdrMetadata(PHDR_METADATA metadata);
// The control connection's round-trip time and its variance in ms (either
// pointer may be NULL); false when there is no connected reliable-UDP peer.
bool CsGetEstimatedRttInfo(uint32_t* estimatedRtt, uint32_t* estimatedRttVariance);

// Live video counters (not a copy), zeroed when a connection's video stream
// is set up and kept after it stops. Each field is updated with an atomic add
// while the stream runs; read a field with an atomic load too (see
// RTP_AUDIO_STATS).
typedef struct _RTP_VIDEO_STATS {
    // Data packets of every FEC block begun.
    uint32_t dataPackets;
    // Parity packets of every FEC block begun.
    uint32_t fecPackets;
    // Frames handed on whole only because parity rebuilt some of their data
    // packets (a frame of several blocks counts once).
    uint32_t recoveredFrames;
    // Key frames asked of the host (CsRequestIdrFrame, whether the library's
    // video path or the application called it).
    uint32_t idrRequests;
} RTP_VIDEO_STATS, *PRTP_VIDEO_STATS;
const RTP_VIDEO_STATS* CsGetRTPVideoStats(void);

// Audio

// Packets waiting in the library's audio decode queue, and that as
// milliseconds of sound; callable from any thread.
int CsGetPendingAudioFrames(void);
int CsGetPendingAudioDuration(void);

// Live audio packet counters of the audio receive thread (not a copy). The
// thread updates each field with an atomic add while the stream runs; read
// a field with an atomic load too (in C++ std::atomic_ref, in C
// __atomic_load_n(&stats->dataPackets, __ATOMIC_RELAXED)). Fields are
// counted independently: two fields read one after the other may come from
// different moments.
typedef struct _RTP_AUDIO_STATS {
    uint32_t dataPackets;
    uint32_t fecPackets;
    uint32_t recoveredPackets;
    uint32_t unrecoveredBlocks;
    uint32_t outOfSequencePackets;
    uint32_t invalidDataPackets;
    uint32_t invalidFecPackets;
} RTP_AUDIO_STATS, *PRTP_AUDIO_STATS;
const RTP_AUDIO_STATS* CsGetRTPAudioStats(void);

// Input. Every CsSend* function may be called from any thread and never
// blocks on the network. Results: 0 queued (or merged, or nothing to send),
// one of the INPUT_* codes, or 1/2 when the input queue refused the packet
// (stopping or full).

#define INPUT_NO_MEMORY (-1)
#define INPUT_NOT_STARTED (-2)
#define INPUT_BAD_ARGUMENT (-3)
#define INPUT_UNSUPPORTED (-5501)

#define MOUSE_PRESS 0x07
#define MOUSE_RELEASE 0x08
#define MOUSE_BUTTON_LEFT 1
#define MOUSE_BUTTON_MIDDLE 2
#define MOUSE_BUTTON_RIGHT 3
#define MOUSE_BUTTON_X1 4
#define MOUSE_BUTTON_X2 5

#define KEY_PRESS 0x03
#define KEY_RELEASE 0x04
#define KEY_MODIFIER_SHIFT 0x01
#define KEY_MODIFIER_CTRL 0x02
#define KEY_MODIFIER_ALT 0x04
#define KEY_MODIFIER_META 0x08
// The virtual-key code comes from a second physical key that shares it
// (open-source host only).
#define KEY_FLAG_ALTERNATE_KEY 0x01
// ORed by the caller into every Windows virtual-key code.
#define KEY_CODE_MARKER 0x8000
#define SCROLL_UNITS_PER_NOTCH 120

// Bits 16 and up reach only the open-source host.
#define GAMEPAD_BUTTON_DPAD_UP 0x000001
#define GAMEPAD_BUTTON_DPAD_DOWN 0x000002
#define GAMEPAD_BUTTON_DPAD_LEFT 0x000004
#define GAMEPAD_BUTTON_DPAD_RIGHT 0x000008
#define GAMEPAD_BUTTON_START 0x000010
#define GAMEPAD_BUTTON_BACK 0x000020
#define GAMEPAD_BUTTON_LEFT_STICK 0x000040
#define GAMEPAD_BUTTON_RIGHT_STICK 0x000080
#define GAMEPAD_BUTTON_LEFT_SHOULDER 0x000100
#define GAMEPAD_BUTTON_RIGHT_SHOULDER 0x000200
#define GAMEPAD_BUTTON_GUIDE 0x000400
#define GAMEPAD_BUTTON_A 0x001000
#define GAMEPAD_BUTTON_B 0x002000
#define GAMEPAD_BUTTON_X 0x004000
#define GAMEPAD_BUTTON_Y 0x008000
#define GAMEPAD_BUTTON_PADDLE1 0x010000
#define GAMEPAD_BUTTON_PADDLE2 0x020000
#define GAMEPAD_BUTTON_PADDLE3 0x040000
#define GAMEPAD_BUTTON_PADDLE4 0x080000
#define GAMEPAD_BUTTON_TOUCHPAD 0x100000
#define GAMEPAD_BUTTON_MISC 0x200000

#define CONTROLLER_TYPE_UNKNOWN 0
#define CONTROLLER_TYPE_XBOX 1
#define CONTROLLER_TYPE_PLAYSTATION 2
#define CONTROLLER_TYPE_NINTENDO 3

#define CONTROLLER_CAP_ANALOG_TRIGGERS 0x01
#define CONTROLLER_CAP_RUMBLE 0x02
#define CONTROLLER_CAP_TRIGGER_RUMBLE 0x04
#define CONTROLLER_CAP_TOUCHPAD 0x08
#define CONTROLLER_CAP_ACCELEROMETER 0x10
#define CONTROLLER_CAP_GYROSCOPE 0x20
#define CONTROLLER_CAP_BATTERY_STATE 0x40
#define CONTROLLER_CAP_RGB_LED 0x80
#define CONTROLLER_CAP_MULTIPLE_TOUCHPADS 0x100

// The bits of a setAdaptiveTriggers event's eventFlags that name the triggers
// whose effect it sets (0x04 right, 0x08 left), as a DualSense effect report
// carries them.
#define ADAPTIVE_TRIGGER_FLAGS_MASK 0x0C

#define TOUCH_HOVER 0
#define TOUCH_DOWN 1
#define TOUCH_UP 2
#define TOUCH_MOVE 3
#define PEN_TOOL_PEN 1
#define ROTATION_UNKNOWN 0xFFFF
#define TILT_UNKNOWN 0xFF
#define BATTERY_UNKNOWN 0
#define BATTERY_DISCHARGING 2
#define BATTERY_CHARGING 3
#define BATTERY_PERCENT_UNKNOWN 0xFF
// Values in m/s2.
#define MOTION_ACCELEROMETER 1
// Values in degrees per second.
#define MOTION_GYROSCOPE 2

int CsSendMouseMoveEvent(short deltaX, short deltaY);
int CsSendMousePositionEvent(short x, short y, short referenceWidth, short referenceHeight);
int CsSendMouseMoveAsMousePositionEvent(short deltaX, short deltaY, short referenceWidth,
                                        short referenceHeight);
int CsSendMouseButtonEvent(uint8_t action, int button);
int CsSendKeyboardEvent2(short keyCode, uint8_t keyAction, uint8_t modifiers, uint8_t flags);
int CsSendKeyboardEvent(short keyCode, uint8_t keyAction, uint8_t modifiers);
// length bytes of UTF-8, no terminator needed.
int CsSendUtf8TextEvent(const char* text, uint32_t length);
// Wheel units, SCROLL_UNITS_PER_NOTCH a notch.
int CsSendHighResScrollEvent(short amount);
int CsSendScrollEvent(int8_t clicks);
int CsSendHighResHScrollEvent(short amount);
int CsSendHScrollEvent(int8_t clicks);
// x and y are fractions (0 to 1) of the video area.
int CsSendTouchEvent(uint8_t eventType, uint32_t pointerId, uint16_t rotation, float x, float y,
                     float pressureOrDistance, float contactAreaMajor, float contactAreaMinor);
int CsSendPenEvent(uint8_t eventType, uint8_t toolType, uint8_t penButtons, uint16_t rotation,
                   uint8_t tilt, float x, float y, float pressureOrDistance,
                   float contactAreaMajor, float contactAreaMinor);
// activeGamepadMask has bit n set for each connected controller n.
int CsSendControllerArrivalEvent(uint8_t controllerNumber, uint16_t activeGamepadMask,
                                 uint8_t type, uint32_t supportedButtonFlags,
                                 uint16_t capabilities);
int CsSendMultiControllerEvent(short controllerNumber, short activeGamepadMask, int buttonFlags,
                               uint8_t leftTrigger, uint8_t rightTrigger, short leftStickX,
                               short leftStickY, short rightStickX, short rightStickY);
int CsSendControllerEvent(int buttonFlags, uint8_t leftTrigger, uint8_t rightTrigger,
                          short leftStickX, short leftStickY, short rightStickX,
                          short rightStickY);
int CsSendControllerTouchEvent2(uint8_t controllerNumber, uint8_t eventType,
                                uint8_t touchpadIndex, uint32_t pointerId, float x, float y,
                                float pressure);
int CsSendControllerTouchEvent(uint8_t controllerNumber, uint8_t eventType, uint32_t pointerId,
                               float x, float y, float pressure);
int CsSendControllerMotionEvent(uint8_t controllerNumber, uint8_t motionType, float x, float y,
                                float z);
int CsSendControllerBatteryEvent(uint8_t controllerNumber, uint8_t batteryState,
                                 uint8_t batteryPercentage);

// Port flags, connectivity test and STUN

// Bit index -> protocol and host port: 0 to 7 TCP, 8 and above UDP.
#define PORT_INDEX_HTTPS 0
#define PORT_INDEX_HTTP 1
#define PORT_INDEX_RTSP_TCP 2
#define PORT_INDEX_VIDEO 8
#define PORT_INDEX_CONTROL 9
#define PORT_INDEX_AUDIO 10
#define PORT_INDEX_RTSP_UDP 11

#define PORT_FLAG_HTTPS (1u << PORT_INDEX_HTTPS)
#define PORT_FLAG_HTTP (1u << PORT_INDEX_HTTP)
#define PORT_FLAG_RTSP_TCP (1u << PORT_INDEX_RTSP_TCP)
#define PORT_FLAG_VIDEO (1u << PORT_INDEX_VIDEO)
#define PORT_FLAG_CONTROL (1u << PORT_INDEX_CONTROL)
#define PORT_FLAG_AUDIO (1u << PORT_INDEX_AUDIO)
#define PORT_FLAG_RTSP_UDP (1u << PORT_INDEX_RTSP_UDP)

// Every port; the connectivity test keeps those of the table above.
#define PORT_FLAGS_ALL 0xFFFFFFFFu
// CsTestClientConnectivity could not run (-1 as a signed value).
#define CONNECTIVITY_TEST_INCONCLUSIVE 0xFFFFFFFFu

// The ports a failed stage or a termination code points to (0 for none).
uint32_t CsGetPortFlagsFromStage(int stage);
uint32_t CsGetPortFlagsFromTerminationErrorCode(int errorCode);
// IPPROTO_TCP below index 8, IPPROTO_UDP otherwise.
int CsGetProtocolFromPortFlagIndex(int portFlagIndex);
// The host port of an index; 0 for indexes without one.
unsigned short CsGetPortFromPortFlagIndex(int portFlagIndex);
// Writes the set flags as "TCP 48010" entries joined by separator (NULL: none),
// never more than bufferLength bytes including the terminator; the last entry
// may be cut.
void CsStringifyPortFlags(uint32_t portFlags, const char* separator, char* outputBuffer,
                          int outputBufferLength);

// Probes the test server on the ports in portFlags (after resolving it and
// reaching it on TCP referencePort). Returns the flags of the ports that did
// not get through, 0 when all did or none was asked, or
// CONNECTIVITY_TEST_INCONCLUSIVE. A NULL testServer takes the configured
// server, a referencePort of 0 the configured port.
uint32_t CsTestClientConnectivity(const char* testServer, uint16_t referencePort,
                                  uint32_t portFlags);

// Asks a STUN server for the client's public IPv4 address. 0 with *wanAddr set
// (network byte order); otherwise a resolver error, a system error number, -1,
// or -2 (no reply), -3 (truncated reply, wrong cookie or transaction ID), -4
// (not a Binding Success Response), -5 (malformed address attribute), -6 (no
// XOR-MAPPED-ADDRESS); *wanAddr is then untouched. A NULL stunServer takes the
// configured server, a stunPort of 0 the configured port.
int CsFindExternalAddressIP4(const char* stunServer, uint16_t stunPort, uint32_t* wanAddr);

// The servers the two diagnostics use when the caller names none; the
// application sets them from its settings. Host names are copied (longer than
// 255 bytes are refused); a NULL or empty host, or port 0, restores the default.
// The getters copy the host (cut to fit hostSize) and return the port; all four
// are callable from any thread.
#define CS_DEFAULT_CONNECTIVITY_TEST_SERVER "ctest.quorvalen.net"
#define CS_DEFAULT_CONNECTIVITY_TEST_PORT 443
#define CS_DEFAULT_STUN_SERVER "stun.quorvalen.net"
#define CS_DEFAULT_STUN_PORT 3478
void CsSetConnectivityTestServer(const char* host, uint16_t referencePort);
uint16_t CsGetConnectivityTestServer(char* host, size_t hostSize);
void CsSetStunServer(const char* host, uint16_t port);
uint16_t CsGetStunServer(char* host, size_t hostSize);
