// The input stream: the public CsSend* functions turn events into packets of
// the host generation's format, coalesce motion, and queue holders for the
// "InputSend" thread (InputSend.cpp).
#include "InputStream.h"

#include "Endian.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

// Holders circulate between two queues: takeStandardHolder draws one from freeHolderQueue or
// allocates it, the event is written into it and offered to queue, and releaseInputPacketHolder
// puts it back after sending. batchingLock guards the coalescing state, through which a mouse,
// gamepad or motion-sensor event can update a packet still waiting instead of queuing another. The
// stages run in the order initializeInputStream, startInputStream, stopInputStream,
// destroyInputStream. The running flag opens and closes the public calls, and the sending thread
// must be joined before the queues, lock and cipher are torn down.
INPUT_STREAM inputStream;

namespace {

constexpr uint16_t kInputTcpPort = 35043;
constexpr int kInputConnectTimeoutSec = 10;
// Longer texts would make the size field and the holder arithmetic wrap.
constexpr uint32_t kMaxTextLength = 0x100000;

// Little-endian and big-endian writers over a packet payload.
struct Writer {
    // Advances past what it writes and checks no bounds, so the bytes written must match the
    // payload length given to startPacket.
    uint8_t* p;
    void u8(uint8_t v) { *p++ = v; }
    void le16(uint16_t v) { WriteLe16(p, v); p += 2; }
    void be16(uint16_t v) { WriteBe16(p, v); p += 2; }
    void le32(uint32_t v) { WriteLe32(p, v); p += 4; }
    void be32(uint32_t v) { WriteBe32(p, v); p += 4; }
    void f32(float v)
    {
        uint32_t bits;
        // Copies the bits rather than converting the value: 1.0f goes out as 00 00 80 3F.
        memcpy(&bits, &v, sizeof(bits));
        le32(bits);
    }
};

PINPUT_PACKET_HOLDER allocateHolder(uint32_t capacity)
{
    size_t size = sizeof(INPUT_PACKET_HOLDER) + INPUT_HEADER_SIZE + capacity;
    auto* holder = static_cast<PINPUT_PACKET_HOLDER>(malloc(size));
    if (holder == nullptr) {
        return nullptr;
    }
    memset(holder, 0, size);
    holder->capacity = capacity;
    holder->packet = reinterpret_cast<uint8_t*>(holder + 1);
    return holder;
}

// Writes the header and returns a writer at the payload.
Writer startPacket(PINPUT_PACKET_HOLDER holder, uint32_t magic, uint32_t payloadLength, uint8_t channelId,
                   int enetFlags)
{
    holder->channelId = channelId;
    holder->enetFlags = enetFlags;
    Writer w{holder->packet};
    // The size counts the magic and the payload but not itself: a 28-byte payload gives 32. The
    // size is big-endian, the magic little-endian.
    w.be32(4 + payloadLength);
    w.le32(magic);
    return w;
}

int queueHolder(PINPUT_PACKET_HOLDER holder)
{
    // Sealing and queuing under one lock: no motion can slip in between.
    PltLockMutex(&inputStream.batchingLock);
    // Without this seal, a move of 5, a click and a move of 3 would reach the host as a move of 8
    // before the click.
    sealLiveMouseMotion();
    // The queue links the holder through its own queueEntry, so a holder can sit in one queue at a
    // time and must stay allocated while it waits.
    int err = LbqOfferQueueItem(&inputStream.queue, holder, &holder->queueEntry);
    PltUnlockMutex(&inputStream.batchingLock);
    if (err != LBQ_SUCCESS) {
        Log("Input queue reached maximum size limit\n");
        // The holder belongs to the queue on success and is released here on failure, so callers
        // must not use it after this call either way.
        releaseInputPacketHolder(holder);
        return err;
    }
    return 0;
}

// The common case: a packet whose whole payload is known now.
template <typename Fill>
int queuePacket(uint32_t magic, uint32_t payloadLength, uint8_t channelId, int enetFlags, Fill fill)
{
    int err;
    PINPUT_PACKET_HOLDER holder = takeStandardHolder(&err);
    if (holder == nullptr) {
        return err;
    }
    Writer w = startPacket(holder, magic, payloadLength, channelId, enetFlags);
    // The fill runs before this function returns, so lambdas may capture the caller's locals by
    // reference. It must write payloadLength bytes, unless the sender completes the payload later,
    // as it does for controller motion.
    fill(w);
    return queueHolder(holder);
}

// Hovers and moves repeat, so a lost one is replaced by the next and may go unreliably; callers
// send the other touch events reliably.
bool isTouchMotion(uint8_t eventType)
{
    return eventType == TOUCH_HOVER || eventType == TOUCH_MOVE;
}

// At the stage's start: everything the queue, lock and cipher initializers
// do not set.
void resetInputStream(void)
{
    memset(&inputStream.coalescing, 0, sizeof(inputStream.coalescing));
    inputStream.onEncryptedControl = HostProfile.inputOnEncryptedControl;
    inputStream.socket = INVALID_SOCKET;
    inputStream.cipher = nullptr;
    // sendInputPacket may overwrite this IV as packets go out, so the stream works on its own copy
    // and Conn keeps the starting value.
    memcpy(inputStream.currentIv, Conn.streamConfig.riIv, sizeof(inputStream.currentIv));
    inputStream.running = false;
    inputStream.lastPenButtons = 0;
    inputStream.wholeNotchScroll = HostProfile.inputWholeNotchScroll;
    inputStream.scrollAccumulator = 0;
    inputStream.normalizedX = 0.5f;
    inputStream.normalizedY = 0.5f;
    inputStream.initialized = false;
}

// The amount is written twice, followed by a zero word: 6 bytes in all.
int sendVerticalScroll(int16_t amount)
{
    return queuePacket(HostProfile.inputOldMagics ? 9 : 10, 6, CHANNEL_MOUSE, ENET_PACKET_FLAG_RELIABLE,
                       [&](Writer& w) {
                           w.be16(static_cast<uint16_t>(amount));
                           w.be16(static_cast<uint16_t>(amount));
                           w.le16(0);
                       });
}

} // namespace

// Reads back the size field written by startPacket; take off 4 for the magic to get the payload
// bytes.
uint32_t inputPacketSize(const INPUT_PACKET_HOLDER* holder)
{
    return ReadBe32(holder->packet);
}

uint32_t inputPacketMagic(const INPUT_PACKET_HOLDER* holder)
{
    return ReadLe32(holder->packet + 4);
}

// The sender picks its handling by this number, so relative moves must be built and recognised
// through the same function.
uint32_t relativeMouseMagic(void) { return HostProfile.inputOldMagics ? 6 : 7; }
uint32_t gamepadMagic(void) { return HostProfile.inputOldMagics ? 13 : 12; }

void freeInputPacketHolder(PINPUT_PACKET_HOLDER holder) { free(holder); }

PINPUT_PACKET_HOLDER takeStandardHolder(int* error)
{
    void* data;
    // An empty pool falls through to a fresh allocation, while a pool that has been shut down
    // refuses, so an event racing with the stop gets an error. The error is written only when null
    // is returned.
    int err = LbqPollQueueElement(&inputStream.freeHolderQueue, &data);
    if (err == LBQ_SUCCESS) {
        return static_cast<PINPUT_PACKET_HOLDER>(data);
    }
    if (err == LBQ_INTERRUPTED) {
        *error = INPUT_NO_MEMORY;
        return nullptr;
    }
    PINPUT_PACKET_HOLDER holder = allocateHolder(INPUT_STANDARD_PAYLOAD);
    if (holder == nullptr) {
        *error = INPUT_NO_MEMORY;
    }
    return holder;
}

void releaseInputPacketHolder(PINPUT_PACKET_HOLDER holder)
{
    // A text holder may be smaller than a standard one: reusing it for a
    // larger packet would overrun it, so only standard holders go back.
    if (holder->capacity != INPUT_STANDARD_PAYLOAD || inputPacketSize(holder) > INPUT_REUSE_SIZE_LIMIT ||
        LbqOfferQueueItem(&inputStream.freeHolderQueue, holder, &holder->queueEntry) != LBQ_SUCCESS) {
        // A refused offer, as from a full or shut-down pool, ends here too, so the holder is not
        // leaked.
        freeInputPacketHolder(holder);
    }
}

int initializeInputStream(void)
{
    // Clears initialized before anything can fail, so destroyInputStream does nothing after a
    // failed initialisation.
    resetInputStream();
    // A failure fails the stage, and destroyInputStream is never called for
    // it: what was made is undone here.
    int err = LbqInitializeLinkedBlockingQueue(&inputStream.queue, INPUT_QUEUE_BOUND);
    if (err != 0) {
        return err;
    }
    err = LbqInitializeLinkedBlockingQueue(&inputStream.freeHolderQueue, INPUT_QUEUE_BOUND);
    if (err != 0) {
        LbqDestroyLinkedBlockingQueue(&inputStream.queue);
        return err;
    }
    err = PltCreateMutex(&inputStream.batchingLock);
    if (err != 0) {
        LbqDestroyLinkedBlockingQueue(&inputStream.freeHolderQueue);
        LbqDestroyLinkedBlockingQueue(&inputStream.queue);
        return err;
    }
    inputStream.cipher = PltCreateCryptoContext();
    if (inputStream.cipher == nullptr) {
        PltDeleteMutex(&inputStream.batchingLock);
        LbqDestroyLinkedBlockingQueue(&inputStream.freeHolderQueue);
        LbqDestroyLinkedBlockingQueue(&inputStream.queue);
        return -1;
    }

    inputStream.initialized = true;
    return 0;
}

int startInputStream(void)
{
    if (HostProfile.inputOverTcp) {
        inputStream.socket = connectTcpSocket(&Conn.remoteAddr, Conn.addrLen, kInputTcpPort, kInputConnectTimeoutSec);
        if (inputStream.socket == INVALID_SOCKET) {
            // If errno is 0 after a failed connect, -1 keeps the failure from looking like
            // success.
            return errno != 0 ? errno : -1;
        }
        enableNoDelay(inputStream.socket);
    }

    // The thread gets its own PLT_THREAD as context, so that it can ask whether it has been
    // interrupted.
    int err = PltCreateThread("InputSend", inputSendThreadProc, &inputStream.sendThread, &inputStream.sendThread);
    if (err != 0) {
        if (inputStream.socket != INVALID_SOCKET) {
            closeSocket(inputStream.socket);
            inputStream.socket = INVALID_SOCKET;
        }
        return err;
    }

    // Events are accepted from here on; until then the CsSend functions return INPUT_NOT_STARTED.
    // The start message below does not pass through that check.
    inputStream.running = true;

    if (HostProfile.inputStartMessage) {
        // Tells newer hosts that input may begin.
        queuePacket(MAGIC_INPUT_START, 2, CHANNEL_GENERIC, ENET_PACKET_FLAG_RELIABLE, [](Writer& w) { w.le16(1); });
    }
    return 0;
}

int stopInputStream(void)
{
    // New events are refused first. The pool is shut next, so that a call already past the check
    // gets no holder from it, and then the queue drains.
    inputStream.running = false;
    LbqSignalQueueShutdown(&inputStream.freeHolderQueue);
    // The sender sends what is queued, then ends.
    LbqSignalQueueDrain(&inputStream.queue);
    // The sender still uses the socket and the cipher, so neither may go before this join returns.
    PltJoinThread(&inputStream.sendThread);
    if (inputStream.socket != INVALID_SOCKET) {
        shutdownTcpSocket(inputStream.socket);
        closeSocket(inputStream.socket);
        inputStream.socket = INVALID_SOCKET;
    }
    return 0;
}

void destroyInputStream(void)
{
    if (!inputStream.initialized) {
        return;
    }
    PltDestroyCryptoContext(inputStream.cipher);
    inputStream.cipher = nullptr;
    for (LINKED_BLOCKING_QUEUE* queue : {&inputStream.queue, &inputStream.freeHolderQueue}) {
        LINKED_BLOCKING_QUEUE_ENTRY* entry = LbqDestroyLinkedBlockingQueue(queue);
        while (entry != nullptr) {
            // The entry lies inside the holder that is freed next, so its link must be read first.
            LINKED_BLOCKING_QUEUE_ENTRY* next = entry->next;
            freeInputPacketHolder(static_cast<PINPUT_PACKET_HOLDER>(entry->data));
            entry = next;
        }
    }
    // Anything still named here was in one of the queues and is gone now.
    memset(inputStream.coalescing.pendingControllerPackets, 0, sizeof(inputStream.coalescing.pendingControllerPackets));
    inputStream.coalescing.liveMove = nullptr;
    inputStream.coalescing.livePosition = nullptr;
    PltDeleteMutex(&inputStream.batchingLock);
    inputStream.initialized = false;
}

int CsSendMouseMoveEvent(short deltaX, short deltaY)
{
    if (!inputStream.running) {
        return INPUT_NOT_STARTED;
    }
    if (deltaX == 0 && deltaY == 0) {
        return 0;
    }

    PltLockMutex(&inputStream.batchingLock);
    // A move packet is still waiting, so the delta joins its sums. A packet queued for 5 that is
    // then joined by 3 and -2 goes out as one move of 6.
    if (inputStream.coalescing.liveMove != nullptr) {
        inputStream.coalescing.accumulatedDeltaX += deltaX;
        inputStream.coalescing.accumulatedDeltaY += deltaY;
        PltUnlockMutex(&inputStream.batchingLock);
        return 0;
    }
    PltUnlockMutex(&inputStream.batchingLock);

    int err;
    PINPUT_PACKET_HOLDER holder = takeStandardHolder(&err);
    if (holder == nullptr) {
        return err;
    }
    // The sender writes the sums when it takes the packet.
    startPacket(holder, relativeMouseMagic(), 4, CHANNEL_MOUSE, ENET_PACKET_FLAG_RELIABLE);
    PltLockMutex(&inputStream.batchingLock);
    // The lock was released to get a holder, so another thread may have made a packet live
    // meanwhile. Sealing writes that packet's sums and zeroes them before this delta is added.
    sealLiveMouseMotion();
    // A refused move stays in the sums and goes with the next one.
    inputStream.coalescing.accumulatedDeltaX += deltaX;
    // If 5 is refused, the next accepted move of 3 goes out as 8.
    inputStream.coalescing.accumulatedDeltaY += deltaY;
    err = LbqOfferQueueItem(&inputStream.queue, holder, &holder->queueEntry);
    // Only a packet that is in the queue may become live; otherwise later moves would join one
    // that does not go out.
    if (err == LBQ_SUCCESS) {
        inputStream.coalescing.liveMove = holder;
    }
    PltUnlockMutex(&inputStream.batchingLock);
    if (err != LBQ_SUCCESS) {
        Log("Input queue reached maximum size limit\n");
        releaseInputPacketHolder(holder);
    }
    return err;
}

int CsSendMousePositionEvent(short x, short y, short referenceWidth, short referenceHeight)
{
    if (!inputStream.running) {
        return INPUT_NOT_STARTED;
    }
    // The position is normalised by referenceWidth - 1: a smaller area has
    // no positions to scale.
    if (referenceWidth < 2 || referenceHeight < 2) {
        return INPUT_BAD_ARGUMENT;
    }

    int result = 0;
    PltLockMutex(&inputStream.batchingLock);
    // A waiting position is replaced, not summed: the newest coordinates win, along with the area
    // they refer to.
    bool joined = inputStream.coalescing.livePosition != nullptr;
    if (joined) {
        inputStream.coalescing.pendingX = x;
        inputStream.coalescing.pendingY = y;
        inputStream.coalescing.pendingWidth = referenceWidth;
        inputStream.coalescing.pendingHeight = referenceHeight;
    }
    PltUnlockMutex(&inputStream.batchingLock);

    if (!joined) {
        int err;
        PINPUT_PACKET_HOLDER holder = takeStandardHolder(&err);
        if (holder == nullptr) {
            return INPUT_NO_MEMORY;
        }
        startPacket(holder, MAGIC_MOUSE_POSITION, 10, CHANNEL_MOUSE, ENET_PACKET_FLAG_RELIABLE);
        PltLockMutex(&inputStream.batchingLock);
        // Closes a live move or position before the pending fields are overwritten; the other
        // order would put the new coordinates into the older packet.
        sealLiveMouseMotion();
        inputStream.coalescing.pendingX = x;
        inputStream.coalescing.pendingY = y;
        inputStream.coalescing.pendingWidth = referenceWidth;
        inputStream.coalescing.pendingHeight = referenceHeight;
        result = LbqOfferQueueItem(&inputStream.queue, holder, &holder->queueEntry);
        if (result == LBQ_SUCCESS) {
            inputStream.coalescing.livePosition = holder;
        }
        PltUnlockMutex(&inputStream.batchingLock);
        if (result != LBQ_SUCCESS) {
            Log("Input queue reached maximum size limit\n");
            releaseInputPacketHolder(holder);
        }
    }

    // Held to 0..referenceWidth - 1 for the stored fraction alone; the packet carries x and y as
    // given. With width 1920, an x of 2500 counts as 1919 and is stored as 1.0.
    float fx = x < 0 ? 0.0f : static_cast<float>(x < referenceWidth - 1 ? x : referenceWidth - 1);
    float fy = y < 0 ? 0.0f : static_cast<float>(y < referenceHeight - 1 ? y : referenceHeight - 1);
    PltLockMutex(&inputStream.batchingLock);
    inputStream.normalizedX = fx / static_cast<float>(referenceWidth - 1);
    inputStream.normalizedY = fy / static_cast<float>(referenceHeight - 1);
    PltUnlockMutex(&inputStream.batchingLock);
    return result;
}

namespace {

// normalized x reference, truncated and held to the int16 range, plus delta,
// then held to 0..reference.
short scaledPosition(float normalized, short delta, short reference)
{
    // 0.5 of 1920 is 960; a delta of 10 gives 970, and a delta of -1000 gives -40, which is held
    // to 0.
    float scaled = normalized * static_cast<float>(reference);
    int32_t base;
    // Converting NaN or an out-of-range float to an integer is undefined in C++, so these cases
    // are settled before the cast.
    if (std::isnan(scaled)) {
        base = 0;
    }
    else if (scaled >= 32767.0f) {
        base = 32767;
    }
    else if (scaled <= -32768.0f) {
        base = -32768;
    }
    else {
        base = static_cast<int32_t>(scaled);
    }
    // The sum is made in 32 bits, so a base of 32767 plus a positive delta does not overflow
    // before it is held to the range.
    int32_t value = base + delta;
    if (value < 0) {
        value = 0;
    }
    else if (value > reference) {
        value = reference;
    }
    return static_cast<short>(value);
}

} // namespace

int CsSendMouseMoveAsMousePositionEvent(short deltaX, short deltaY, short referenceWidth, short referenceHeight)
{
    if (!inputStream.running) {
        return INPUT_NOT_STARTED;
    }
    if (referenceWidth < 2 || referenceHeight < 2) {
        return INPUT_BAD_ARGUMENT;
    }
    // Works from the last stored position, or the centre (0.5) at the start.
    // CsSendMousePositionEvent stores the result as the new fraction, so successive moves build on
    // each other. The lock is released first because that function takes it too.
    PltLockMutex(&inputStream.batchingLock);
    float nx = inputStream.normalizedX;
    float ny = inputStream.normalizedY;
    PltUnlockMutex(&inputStream.batchingLock);
    return CsSendMousePositionEvent(scaledPosition(nx, deltaX, referenceWidth),
                                    scaledPosition(ny, deltaY, referenceHeight), referenceWidth, referenceHeight);
}

int CsSendMouseButtonEvent(uint8_t action, int button)
{
    if (!inputStream.running) {
        return INPUT_NOT_STARTED;
    }
    // An action of 8 is sent as 8 with the old magics and as 9 otherwise.
    uint32_t magic = HostProfile.inputOldMagics ? action : action + 1u;
    return queuePacket(magic, 1, CHANNEL_MOUSE, ENET_PACKET_FLAG_RELIABLE,
                       [&](Writer& w) { w.u8(static_cast<uint8_t>(button)); });
}

int CsSendKeyboardEvent2(short keyCode, uint8_t keyAction, uint8_t modifiers, uint8_t flags)
{
    if (!inputStream.running) {
        return INPUT_NOT_STARTED;
    }
    if (!HostProfile.openSource) {
        // Other hosts want the modifier state as it is after this key.
        flags = 0;
        // The low byte alone selects the case, so 0x80A0 matches 0xA0. keyCode itself is sent
        // unchanged, high byte included.
        switch (keyCode & 0xFF) {
        case 0x5B:
        case 0x5C:
            modifiers &= ~KEY_MODIFIER_META;
            break;
        case 0xA0:
            modifiers |= KEY_MODIFIER_SHIFT;
            break;
        case 0xA1:
            modifiers &= ~KEY_MODIFIER_SHIFT;
            break;
        case 0xA2:
            modifiers |= KEY_MODIFIER_CTRL;
            break;
        case 0xA3:
            modifiers &= ~KEY_MODIFIER_CTRL;
            break;
        case 0xA4:
            modifiers |= KEY_MODIFIER_ALT;
            break;
        case 0xA5:
            modifiers &= ~KEY_MODIFIER_ALT;
            break;
        default:
            break;
        }
    }
    // The action is widened with its sign: 0x83 becomes 0xFFFFFF83, while 0x03 stays 3. The
    // little-endian magic then has the action as its first byte.
    uint32_t magic = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(keyAction)));
    return queuePacket(magic, 6, CHANNEL_KEYBOARD, ENET_PACKET_FLAG_RELIABLE, [&](Writer& w) {
        w.u8(flags);
        w.le16(static_cast<uint16_t>(keyCode));
        w.u8(modifiers);
        w.le16(0);
    });
}

int CsSendKeyboardEvent(short keyCode, uint8_t keyAction, uint8_t modifiers)
{
    return CsSendKeyboardEvent2(keyCode, keyAction, modifiers, 0);
}

int CsSendUtf8TextEvent(const char* text, uint32_t length)
{
    if (!inputStream.running) {
        return INPUT_NOT_STARTED;
    }
    if (length > kMaxTextLength || (length != 0 && text == nullptr)) {
        return INPUT_BAD_ARGUMENT;
    }
    int err = INPUT_NO_MEMORY;
    // Text gets a holder of its exact size, since it may be longer than a standard payload. Empty
    // text borrows a standard holder. err starts as INPUT_NO_MEMORY because allocateHolder reports
    // failure by null alone.
    PINPUT_PACKET_HOLDER holder = length == 0 ? takeStandardHolder(&err) : allocateHolder(length);
    if (holder == nullptr) {
        return err;
    }
    Writer w = startPacket(holder, MAGIC_UTF8_TEXT, length, CHANNEL_UTF8, ENET_PACKET_FLAG_RELIABLE);
    if (length != 0) {
        // Copied without a terminator; the size field tells the sender where the text ends.
        memcpy(w.p, text, length);
    }
    return queueHolder(holder);
}

int CsSendHighResScrollEvent(short amount)
{
    if (!inputStream.running) {
        return INPUT_NOT_STARTED;
    }
    if (amount == 0) {
        return 0;
    }
    if (!inputStream.wholeNotchScroll) {
        return sendVerticalScroll(amount);
    }

    PltLockMutex(&inputStream.batchingLock);
    // Turning the wheel the other way drops the part of a notch collected so far, so that it need
    // not be undone first.
    if ((inputStream.scrollAccumulator > 0 && amount < 0) || (inputStream.scrollAccumulator < 0 && amount > 0)) {
        inputStream.scrollAccumulator = 0;
    }
    inputStream.scrollAccumulator += amount;
    int result = 0;
    while (std::abs(inputStream.scrollAccumulator) >= SCROLL_UNITS_PER_NOTCH) {
        int16_t step = inputStream.scrollAccumulator > 0 ? SCROLL_UNITS_PER_NOTCH : -SCROLL_UNITS_PER_NOTCH;
        // The step is taken off before unlocking, so a call on another thread cannot send the same
        // notch.
        inputStream.scrollAccumulator -= step;
        // sendVerticalScroll ends in queueHolder, which takes batchingLock itself, so the lock
        // must be free here.
        PltUnlockMutex(&inputStream.batchingLock);
        result = sendVerticalScroll(step);
        PltLockMutex(&inputStream.batchingLock);
        if (result != 0) {
            // The step that did not go out stays for a later call.
            inputStream.scrollAccumulator += step;
            break;
        }
    }
    PltUnlockMutex(&inputStream.batchingLock);
    return result;
}

// An int8 times 120 stays within -15360..15240, so the cast to short loses nothing.
int CsSendScrollEvent(int8_t clicks) { return CsSendHighResScrollEvent(static_cast<short>(clicks * 120)); }

int CsSendHighResHScrollEvent(short amount)
{
    if (!inputStream.running) {
        return INPUT_NOT_STARTED;
    }
    // Checked before the zero test, so other hosts report INPUT_UNSUPPORTED even for an amount of
    // 0.
    if (!HostProfile.openSource) {
        return INPUT_UNSUPPORTED;
    }
    if (amount == 0) {
        return 0;
    }
    return queuePacket(MAGIC_HSCROLL, 2, CHANNEL_MOUSE, ENET_PACKET_FLAG_RELIABLE,
                       [&](Writer& w) { w.be16(static_cast<uint16_t>(amount)); });
}

int CsSendHScrollEvent(int8_t clicks) { return CsSendHighResHScrollEvent(static_cast<short>(clicks * 120)); }

int CsSendTouchEvent(uint8_t eventType, uint32_t pointerId, uint16_t rotation, float x, float y,
                     float pressureOrDistance, float contactAreaMajor, float contactAreaMinor)
{
    if (!inputStream.running) {
        return INPUT_NOT_STARTED;
    }
    if (!(Conn.sunshineFeatureFlags & HOST_FEATURE_TOUCH_AND_PEN)) {
        return INPUT_UNSUPPORTED;
    }
    return queuePacket(MAGIC_TOUCH, 28, CHANNEL_TOUCH, isTouchMotion(eventType) ? 0 : ENET_PACKET_FLAG_RELIABLE,
                       [&](Writer& w) {
                           w.u8(eventType);
                           w.u8(0);
                           w.le16(rotation);
                           w.le32(pointerId);
                           w.f32(x);
                           w.f32(y);
                           w.f32(pressureOrDistance);
                           w.f32(contactAreaMajor);
                           w.f32(contactAreaMinor);
                       });
}

int CsSendPenEvent(uint8_t eventType, uint8_t toolType, uint8_t penButtons, uint16_t rotation, uint8_t tilt,
                   float x, float y, float pressureOrDistance, float contactAreaMajor, float contactAreaMinor)
{
    if (!inputStream.running) {
        return INPUT_NOT_STARTED;
    }
    if (!(Conn.sunshineFeatureFlags & HOST_FEATURE_TOUCH_AND_PEN)) {
        return INPUT_UNSUPPORTED;
    }
    int err;
    PINPUT_PACKET_HOLDER holder = takeStandardHolder(&err);
    if (holder == nullptr) {
        return err;
    }
    // A changed button state makes even a move reliable, because it is news and not just a fresher
    // position. With lastPenButtons at 0, a move with 1 is reliable and the next move with 1 is
    // not.
    bool reliable = !isTouchMotion(eventType) || penButtons != inputStream.lastPenButtons.load();
    inputStream.lastPenButtons = penButtons;
    Writer w = startPacket(holder, MAGIC_PEN, 28, CHANNEL_PEN, reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    w.u8(eventType);
    w.u8(toolType);
    w.u8(penButtons);
    w.u8(0);
    w.f32(x);
    w.f32(y);
    w.f32(pressureOrDistance);
    w.le16(rotation);
    w.u8(tilt);
    w.u8(0);
    w.f32(contactAreaMajor);
    w.f32(contactAreaMinor);
    return queueHolder(holder);
}

namespace {

int queueControllerEvent(short controllerNumber, short activeGamepadMask, int buttonFlags, uint8_t leftTrigger,
                         uint8_t rightTrigger, short leftStickX, short leftStickY, short rightStickX,
                         short rightStickY)
{
    if (!inputStream.running) {
        return INPUT_NOT_STARTED;
    }
    bool openSource = HostProfile.openSource;
    // Masking keeps a negative number inside the slot table.
    int slot = controllerNumber & (openSource ? 0xF : 0x3);
    uint32_t buttons = static_cast<uint32_t>(buttonFlags);
    // A negative value has its upper bits set, as 16-bit flags do after sign extension, so the low
    // half alone is kept: -32768 becomes 0x8000.
    if (buttonFlags < 0) {
        buttons &= 0xFFFF;
    }
    if (!openSource && (buttons & GAMEPAD_BUTTON_MISC)) {
        buttons |= GAMEPAD_BUTTON_GUIDE;
    }
    // Other hosts get a four-bit controller mask and no high button word.
    uint16_t mask = static_cast<uint16_t>(openSource ? activeGamepadMask : (activeGamepadMask & 0xF));
    uint16_t lowButtons = static_cast<uint16_t>(buttons);
    uint16_t highButtons = openSource ? static_cast<uint16_t>(buttons >> 16) : 0;
    bool generation3 = HostProfile.inputGeneration3Gamepad;

    // Only the payload is written here: the header of a queued packet is
    // read by the sender without the lock.
    auto fillPayload = [&](PINPUT_PACKET_HOLDER holder) {
        Writer w{holder->packet + INPUT_HEADER_SIZE};
        // This form has no controller number, mask or high buttons and is 20 bytes long, against
        // 26 for the other. The lengths given to startPacket below must match.
        if (generation3) {
            w.le16(0x1400);
            w.le16(lowButtons);
            w.u8(leftTrigger);
            w.u8(rightTrigger);
            w.le16(static_cast<uint16_t>(leftStickX));
            w.le16(static_cast<uint16_t>(leftStickY));
            w.le16(static_cast<uint16_t>(rightStickX));
            w.le16(static_cast<uint16_t>(rightStickY));
            w.le32(0x9C);
            w.le16(0x55);
            return;
        }
        w.le16(0x1A);
        w.le16(static_cast<uint16_t>(slot));
        w.le16(mask);
        w.le16(0x14);
        w.le16(lowButtons);
        w.u8(leftTrigger);
        w.u8(rightTrigger);
        w.le16(static_cast<uint16_t>(leftStickX));
        w.le16(static_cast<uint16_t>(leftStickY));
        w.le16(static_cast<uint16_t>(rightStickX));
        w.le16(static_cast<uint16_t>(rightStickY));
        w.le16(0x9C);
        w.le16(highButtons);
        w.le16(0x55);
    };

    PltLockMutex(&inputStream.batchingLock);
    PINPUT_PACKET_HOLDER pending = inputStream.coalescing.pendingControllerPackets[slot];
    // In the generation 3 form the buttons sit at another offset, so its packets are neither
    // compared nor merged.
    if (pending != nullptr && !generation3) {
        // Words 4 and 12 of the payload hold the low and high button words.
        const uint8_t* payload = pending->packet + INPUT_HEADER_SIZE;
        uint16_t pendingLow = ReadLe16(payload + 8);
        uint16_t pendingHigh = ReadLe16(payload + 22);
        // Sticks and triggers may be overwritten in place, but a change of buttons gets its own
        // packet: a press and a release before the sender runs still go out as two packets.
        if (pendingLow == lowButtons && pendingHigh == highButtons) {
            fillPayload(pending);
            PltUnlockMutex(&inputStream.batchingLock);
            return 0;
        }
    }
    PltUnlockMutex(&inputStream.batchingLock);

    int err;
    PINPUT_PACKET_HOLDER holder = takeStandardHolder(&err);
    if (holder == nullptr) {
        return err;
    }
    startPacket(holder, generation3 ? MAGIC_GAMEPAD_GEN3 : gamepadMagic(), generation3 ? 20 : 26,
                static_cast<uint8_t>(CHANNEL_GAMEPAD_BASE + slot), ENET_PACKET_FLAG_RELIABLE);

    PltLockMutex(&inputStream.batchingLock);
    fillPayload(holder);
    if (!generation3) {
        // Filled before the packet is offered, because the sender clears the slot on taking the
        // packet. Filled afterwards, it could name a holder already sent and released.
        inputStream.coalescing.pendingControllerPackets[slot] = holder;
    }
    PltUnlockMutex(&inputStream.batchingLock);

    // Offered without sealLiveMouseMotion, so a mouse packet already waiting can go on merging
    // moves across gamepad packets.
    err = LbqOfferQueueItem(&inputStream.queue, holder, &holder->queueEntry);
    if (err != LBQ_SUCCESS) {
        Log("Input queue reached maximum size limit\n");
        // Nothing may keep naming a holder that is about to be released.
        PltLockMutex(&inputStream.batchingLock);
        if (inputStream.coalescing.pendingControllerPackets[slot] == holder) {
            inputStream.coalescing.pendingControllerPackets[slot] = nullptr;
        }
        PltUnlockMutex(&inputStream.batchingLock);
        releaseInputPacketHolder(holder);
        return err;
    }
    return 0;
}

} // namespace

int CsSendMultiControllerEvent(short controllerNumber, short activeGamepadMask, int buttonFlags, uint8_t leftTrigger,
                               uint8_t rightTrigger, short leftStickX, short leftStickY, short rightStickX,
                               short rightStickY)
{
    return queueControllerEvent(controllerNumber, activeGamepadMask, buttonFlags, leftTrigger, rightTrigger,
                                leftStickX, leftStickY, rightStickX, rightStickY);
}

int CsSendControllerEvent(int buttonFlags, uint8_t leftTrigger, uint8_t rightTrigger, short leftStickX,
                          short leftStickY, short rightStickX, short rightStickY)
{
    return queueControllerEvent(0, 1, buttonFlags, leftTrigger, rightTrigger, leftStickX, leftStickY, rightStickX,
                                rightStickY);
}

int CsSendControllerArrivalEvent(uint8_t controllerNumber, uint16_t activeGamepadMask, uint8_t type,
                                 uint32_t supportedButtonFlags, uint16_t capabilities)
{
    if (!inputStream.running) {
        return INPUT_NOT_STARTED;
    }
    // Kept within 0..15 for the channel number; queueControllerEvent narrows it to 0..3 for other
    // hosts, so 5 becomes 1 there.
    controllerNumber &= 0xF;
    if (HostProfile.openSource) {
        // Several touchpads imply at least one, so the plain touchpad bit is set as well.
        if (capabilities & CONTROLLER_CAP_MULTIPLE_TOUCHPADS) {
            capabilities |= CONTROLLER_CAP_TOUCHPAD;
        }
        int err =
            queuePacket(MAGIC_CONTROLLER_ARRIVAL, 8, static_cast<uint8_t>(CHANNEL_GAMEPAD_BASE + controllerNumber),
                        ENET_PACKET_FLAG_RELIABLE, [&](Writer& w) {
                            w.u8(controllerNumber);
                            w.u8(type);
                            w.le16(capabilities);
                            w.le32(supportedButtonFlags);
                        });
        if (err != 0) {
            return err;
        }
    }
    // An idle gamepad packet with the new mask follows on both kinds of host. For hosts that are
    // not open source it is the whole announcement.
    return queueControllerEvent(controllerNumber, static_cast<short>(activeGamepadMask), 0, 0, 0, 0, 0, 0, 0);
}

int CsSendControllerTouchEvent2(uint8_t controllerNumber, uint8_t eventType, uint8_t touchpadIndex,
                                uint32_t pointerId, float x, float y, float pressure)
{
    if (!inputStream.running) {
        return INPUT_NOT_STARTED;
    }
    if (!(Conn.sunshineFeatureFlags & HOST_FEATURE_CONTROLLER_TOUCH_AND_MOTION)) {
        return INPUT_UNSUPPORTED;
    }
    controllerNumber &= 0xF;
    return queuePacket(MAGIC_CONTROLLER_TOUCH, 20, static_cast<uint8_t>(CHANNEL_GAMEPAD_BASE + controllerNumber),
                       isTouchMotion(eventType) ? 0 : ENET_PACKET_FLAG_RELIABLE, [&](Writer& w) {
                           w.u8(controllerNumber);
                           w.u8(eventType);
                           w.u8(0);
                           w.u8(touchpadIndex);
                           w.le32(pointerId);
                           w.f32(x);
                           w.f32(y);
                           w.f32(pressure);
                       });
}

int CsSendControllerTouchEvent(uint8_t controllerNumber, uint8_t eventType, uint32_t pointerId, float x, float y,
                               float pressure)
{
    return CsSendControllerTouchEvent2(controllerNumber, eventType, 0, pointerId, x, y, pressure);
}

int CsSendControllerMotionEvent(uint8_t controllerNumber, uint8_t motionType, float x, float y, float z)
{
    if (!inputStream.running) {
        return INPUT_NOT_STARTED;
    }
    // Must come before the slot lookup, because motionType - 1 is used there as an index.
    if (motionType != MOTION_ACCELEROMETER && motionType != MOTION_GYROSCOPE) {
        return INPUT_BAD_ARGUMENT;
    }
    if (!(Conn.sunshineFeatureFlags & HOST_FEATURE_CONTROLLER_TOUCH_AND_MOTION)) {
        return INPUT_UNSUPPORTED;
    }
    controllerNumber &= 0xF;
    auto& slot = inputStream.coalescing.motionSlots[controllerNumber][motionType - 1];

    PltLockMutex(&inputStream.batchingLock);
    slot.x = x;
    slot.y = y;
    slot.z = z;
    // The slot was updated above even if a packet is already waiting, so of three samples taken
    // before the sender runs, the third is the one sent.
    if (slot.pending) {
        PltUnlockMutex(&inputStream.batchingLock);
        return 0;
    }
    slot.pending = true;
    // Released before queuePacket, because queueHolder takes the same lock.
    PltUnlockMutex(&inputStream.batchingLock);

    // The sender copies the newest sample in when it takes the packet.
    int err = queuePacket(MAGIC_CONTROLLER_MOTION, 16, static_cast<uint8_t>(CHANNEL_SENSOR_BASE + controllerNumber), 0,
                          [&](Writer& w) {
                              w.u8(controllerNumber);
                              w.u8(motionType);
                              w.le16(0);
                          });
    if (err != 0) {
        PltLockMutex(&inputStream.batchingLock);
        // Without this the slot would go on looking queued, and no further motion of this sensor
        // would be sent.
        slot.pending = false;
        PltUnlockMutex(&inputStream.batchingLock);
    }
    return err;
}

int CsSendControllerBatteryEvent(uint8_t controllerNumber, uint8_t batteryState, uint8_t batteryPercentage)
{
    if (!inputStream.running) {
        return INPUT_NOT_STARTED;
    }
    if (!HostProfile.openSource) {
        return INPUT_UNSUPPORTED;
    }
    controllerNumber &= 0xF;
    return queuePacket(MAGIC_CONTROLLER_BATTERY, 4, static_cast<uint8_t>(CHANNEL_GAMEPAD_BASE + controllerNumber),
                       ENET_PACKET_FLAG_RELIABLE, [&](Writer& w) {
                           w.u8(controllerNumber);
                           w.u8(batteryState);
                           w.u8(batteryPercentage);
                           w.u8(0);
                       });
}
