// Input stream internals shared by the event functions and the "InputSend"
// thread: the packet holder, the packet kinds and the coalescing state.
#pragma once

#include "Internal.h"
#include "LinkedBlockingQueue.h"
#include "PlatformCrypto.h"

// Header: big-endian size of what follows it, then the little-endian magic.
#define INPUT_HEADER_SIZE 8
// A standard holder has room for this much payload.
#define INPUT_STANDARD_PAYLOAD 35
// Released holders with a larger size field are freed, not reused.
#define INPUT_REUSE_SIZE_LIMIT 68
// The most the CBC form pads a packet into.
#define INPUT_MAX_PADDED_PACKET 128

#define INPUT_QUEUE_BOUND 150

#define MAGIC_INPUT_START 0x0D
#define MAGIC_UTF8_TEXT 0x17
#define MAGIC_MOUSE_POSITION 5
#define MAGIC_HSCROLL 0x55000001
#define MAGIC_TOUCH 0x55000002
#define MAGIC_PEN 0x55000003
#define MAGIC_CONTROLLER_ARRIVAL 0x55000004
#define MAGIC_CONTROLLER_TOUCH 0x55000005
#define MAGIC_CONTROLLER_MOTION 0x55000006
#define MAGIC_CONTROLLER_BATTERY 0x55000007
#define MAGIC_GAMEPAD_GEN3 10

#define CHANNEL_GENERIC 0
#define CHANNEL_KEYBOARD 2
#define CHANNEL_MOUSE 3
#define CHANNEL_PEN 4
#define CHANNEL_TOUCH 5
#define CHANNEL_UTF8 6
#define CHANNEL_GAMEPAD_BASE 16
#define CHANNEL_SENSOR_BASE 32

#define INPUT_MAX_CONTROLLERS 16

typedef struct _INPUT_PACKET_HOLDER {
    LINKED_BLOCKING_QUEUE_ENTRY queueEntry;
    int enetFlags;
    uint8_t channelId;
    // Payload bytes this holder has room for: only standard holders are reused.
    uint32_t capacity;
    // INPUT_HEADER_SIZE + capacity bytes, in the same allocation.
    uint8_t* packet;
    // A relative-motion packet's sums once later motion may no longer join
    // it; the sender splits them into int16 steps.
    int32_t deltaX, deltaY;
} INPUT_PACKET_HOLDER, *PINPUT_PACKET_HOLDER;

// Size field (bytes after it) and magic of a holder's packet.
uint32_t inputPacketSize(const INPUT_PACKET_HOLDER* holder);
uint32_t inputPacketMagic(const INPUT_PACKET_HOLDER* holder);
void freeInputPacketHolder(PINPUT_PACKET_HOLDER holder);

// Magic numbers that depend on the host generation.
uint32_t relativeMouseMagic(void);
uint32_t gamepadMagic(void);

// State shared with the sender (guarded by batchingLock where noted).
struct InputCoalescingState {
    // Sums for liveMove, the queued relative-motion packet later moves still
    // join; NULL when none may.
    int32_t accumulatedDeltaX;
    int32_t accumulatedDeltaY;
    PINPUT_PACKET_HOLDER liveMove;
    // The newest position, for livePosition, the queued position packet
    // later positions still rewrite.
    int32_t pendingX, pendingY, pendingWidth, pendingHeight;
    PINPUT_PACKET_HOLDER livePosition;
    struct {
        float x, y, z;
        bool pending;
    } motionSlots[INPUT_MAX_CONTROLLERS][2];
    PINPUT_PACKET_HOLDER pendingControllerPackets[INPUT_MAX_CONTROLLERS];
};

// The input stream of the one connection, shared by the event functions and
// the sender.
typedef struct _INPUT_STREAM {
    // Holders on their way to the sender, and spare standard holders.
    LINKED_BLOCKING_QUEUE queue;
    LINKED_BLOCKING_QUEUE freeHolderQueue;
    PLT_MUTEX batchingLock;
    InputCoalescingState coalescing;
    bool onEncryptedControl;
    // The TCP connection of the hosts that take input over TCP.
    SOCKET socket = INVALID_SOCKET;
    PPLT_CRYPTO_CONTEXT cipher;
    unsigned char currentIv[16];

    std::atomic<bool> running;
    std::atomic<uint8_t> lastPenButtons;
    bool wholeNotchScroll;
    // The following are guarded by batchingLock.
    int32_t scrollAccumulator;
    // The last position sent, for the moves sent as positions.
    float normalizedX;
    float normalizedY;

    PLT_THREAD sendThread;
    bool initialized;
} INPUT_STREAM;

extern INPUT_STREAM inputStream;

// Fixes the live motion packets' contents (batchingLock held): once anything
// is queued behind them, later motion must not reach the host before it.
void sealLiveMouseMotion(void);
// Writes a position packet's payload.
void writeMousePosition(uint8_t* payload, int32_t x, int32_t y, int32_t width, int32_t height);

// Takes a standard holder (reused or new); NULL when none can be had.
PINPUT_PACKET_HOLDER takeStandardHolder(int* error);
// Gives a holder back: standard ones to the free queue, others freed.
void releaseInputPacketHolder(PINPUT_PACKET_HOLDER holder);

// The "InputSend" thread body and its one send.
void inputSendThreadProc(void* context);
bool sendInputPacket(PINPUT_PACKET_HOLDER holder, bool moreData);
