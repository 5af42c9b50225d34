// State and helpers shared by the control stream (transport, envelope,
// receive path) and its frame feedback half. One connection at a time.
#pragma once

#include "Internal.h"
#include "LinkedBlockingQueue.h"
#include "PlatformCrypto.h"

#include <cstddef>
#include <cstdint>

// Message indexes into the per-generation type tables.
enum {
    CTRL_IDX_START_A = 0,
    CTRL_IDX_START_B = 1,
    CTRL_IDX_INVALIDATE_REFS = 2,
    CTRL_IDX_LOSS_STATS = 3,
    CTRL_IDX_RESERVED_4 = 4,
    CTRL_IDX_INPUT = 5,
    CTRL_IDX_RUMBLE = 6,
    CTRL_IDX_TERMINATION = 7,
    CTRL_IDX_HDR_MODE = 8,
    CTRL_IDX_RUMBLE_TRIGGERS = 9,
    CTRL_IDX_MOTION_EVENT = 10,
    CTRL_IDX_RGB_LED = 11,
    CTRL_IDX_ADAPTIVE_TRIGGERS = 12,
    CTRL_IDX_COUNT = 13
};

// Type codes that are the same in every generation.
#define CTRL_TYPE_NONE 0xFFFF
#define CTRL_MSG_ENCRYPTED 0x0001
#define CTRL_MSG_PING 0x0200
#define CTRL_MSG_LTR_ACK 0x0350
#define CTRL_MSG_FRAME_FEC_REPORT 0x5502

// The largest payload a client message may carry.
#define CTRL_MAX_CLIENT_PAYLOAD 252
// type, length, sequence number and tag in front of the ciphertext.
#define CTRL_ENCRYPTED_HEADER_LENGTH 24

// The generation's tables and switches, as the host profile chose them.
struct ControlProfile {
    ControlGeneration generation;
    const uint16_t* types;
    const int16_t* lengths;
    const uint8_t* startB;
    bool encrypted;
    bool idrUsesStartA;
    bool pingMode;
    bool useTcp;
};
ControlProfile controlProfileFor(const HOST_PROFILE* host);

extern const uint8_t kStartAPayload[2];

// Senders (any thread; serialised on the transport lock).
bool sendControlMessage(uint16_t type, int16_t length, const void* payload, uint8_t channelId,
                        int enetFlags, bool moreData);
bool sendControlMessageAndDiscardReply(uint16_t type, int16_t length, const void* payload,
                                       uint8_t channelId);
bool sendControlMessageEnet(uint16_t type, int16_t length, const void* payload, uint8_t channelId,
                            int enetFlags, bool moreData);

// The platform error number of the last failure, or -1 when none is set.
int controlLastError(void);

// Frame feedback half: state reset, thread start and stop.
void resetFrameFeedbackState(void);
int startFrameFeedbackThreads(void);
// Wakes the feedback threads for a stop (queues shut down, event signalled).
void wakeFrameFeedbackThreads(void);
// "LossStats" and "ReqIdrFrame"; "InvRefFrames" is stopped on its own, last.
void interruptFrameFeedbackThreads(void);
void joinFrameFeedbackThreads(void);
void stopInvalidationThread(void);
// Frees every queued invalidation and acknowledgement.
void freeRfiQueueItems(void);
void freeFecReportQueueItems(void);

// Receive-side decoding, shared with the fuzzer. Takes one packet as it came
// off the transport; logs and drops what is malformed. Returns true when the
// packet was the host's termination message, with the mapped code.
bool processControlPacket(const uint8_t* data, size_t length, int* terminationCode);
// Termination reason mapping (4-byte reasons as read big-endian, 2-byte ones
// little-endian).
int mapTerminationReason(uint32_t reason, bool fourBytes);
// Encrypted envelope, exposed for the tests and the fuzzer. seal writes at
// most CTRL_ENCRYPTED_HEADER_LENGTH + 4 + length bytes.
bool sealControlMessage(PPLT_CRYPTO_CONTEXT ctx, uint32_t sequence, bool clientToHost,
                        uint16_t type, const uint8_t* payload, int length, uint8_t* out,
                        int outCapacity, int* outLength);
// Marks the host callback queue as draining and delivers what it holds on
// the calling thread (the fuzzer and the decoding tests use this in place of
// the "CtrlAsyncCb" thread). The queue takes no more items afterwards.
void drainHostCallbackQueue(void);
