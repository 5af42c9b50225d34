// What the host sends on the control stream: decoding its messages (rumble,
// triggers, motion, LEDs, HDR mode, termination) and handing them to the
// caller's callbacks on a thread of their own, so a slow callback never holds
// up the receive path.
#include "ControlStreamState.h"

#include "Endian.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Turns packets from the host into state changes, queued callbacks or a termination code. The
// receive thread enters at processControlPacket, which opens the envelope if the profile calls for
// one and matches the type against the connection's table. Callback messages are decoded into heap
// items and queued; the delivery loop takes them off, merges outdated ones, calls the listener and
// frees them. HDR state is also kept in controlState for the getters. A termination message skips
// the queue and is returned to the receive thread, which ends the connection.
struct HostCallbackItem {
    int kind;
    uint16_t controllerNumber;
    // Decoded by kind: the two strengths of a rumble or trigger rumble, or in value1 alone the
    // 16-bit field of a motion event.
    uint16_t value1;
    uint16_t value2;
    uint8_t byte1;
    uint8_t byte2;
    uint8_t byte3;
    uint8_t eventFlags;
    uint8_t typeLeft;
    uint8_t typeRight;
    uint8_t left[10];
    uint8_t right[10];
    // Embedded so that queueing needs no second allocation; freeing the item therefore frees its
    // queue entry too.
    LINKED_BLOCKING_QUEUE_ENTRY entry;
};

// Reads little-endian fields; a field past the end of the payload reads as 0.
struct PayloadReader {
    const uint8_t* data;
    size_t length;
    // May run past length; u8 compares it before touching data.
    size_t position;

    uint8_t u8()
    {
        uint8_t v = position < length ? data[position] : 0;
        // Advances even past the end, so every later field reads as 0 as well.
        position++;
        return v;
    }
    uint16_t u16()
    {
        // Byte by byte: a field cut short by the end keeps the bytes it has.
        const uint8_t field[2] = {u8(), u8()};
        // A braced list is evaluated left to right, so the first byte read is the low one. If only
        // 0x34 is left, the result is 0x0034.
        return ReadLe16(field);
    }
    void bytes(uint8_t* out, size_t count)
    {
        for (size_t i = 0; i < count; i++) {
            out[i] = u8();
        }
    }
    void skip(size_t count) { position += count; }
};

// Decodes on the receive thread, so the item holds its own copy and the packet buffer can be
// reused at once.
void queueHostCallback(int kind, const uint8_t* payload, size_t length)
{
    // Zeroed, so the fields a kind does not fill are 0 when delivered or compared.
    auto* item = static_cast<HostCallbackItem*>(calloc(1, sizeof(HostCallbackItem)));
    if (item == nullptr) {
        // Out of memory drops this one message; the connection goes on.
        return;
    }
    item->kind = kind;
    PayloadReader r{payload, length, 0};
    switch (kind) {
    case CTRL_IDX_RUMBLE:
        // Four leading bytes are passed over: the controller number is at offset 4 and the
        // strengths at 6 and 8.
        r.skip(4);
        item->controllerNumber = r.u16();
        item->value1 = r.u16();
        item->value2 = r.u16();
        break;
    case CTRL_IDX_RUMBLE_TRIGGERS:
        item->controllerNumber = r.u16();
        item->value1 = r.u16();
        item->value2 = r.u16();
        break;
    case CTRL_IDX_MOTION_EVENT:
        item->controllerNumber = r.u16();
        item->value1 = r.u16();
        item->byte1 = r.u8();
        break;
    case CTRL_IDX_RGB_LED:
        item->controllerNumber = r.u16();
        item->byte1 = r.u8();
        item->byte2 = r.u8();
        item->byte3 = r.u8();
        break;
    case CTRL_IDX_ADAPTIVE_TRIGGERS:
        item->controllerNumber = r.u16();
        item->eventFlags = r.u8();
        item->typeLeft = r.u8();
        item->typeRight = r.u8();
        // Five bytes come before this, so the left block covers offsets 5 to 14 and the right one
        // 15 to 24, 25 bytes in a full message.
        r.bytes(item->left, sizeof(item->left));
        r.bytes(item->right, sizeof(item->right));
        break;
    // Nothing to decode: delivery reads the mode from controlState instead.
    case CTRL_IDX_HDR_MODE:
    default:
        break;
    }

    // Once the offer succeeds the item belongs to the delivering thread, which may already have
    // freed it; only a refused item is still ours to free.
    int err = LbqOfferQueueItem(&controlState.hostCallbackQueue, item, &item->entry);
    if (err != LBQ_SUCCESS) {
        Log("Failed to queue async callback: %d\n", err);
        free(item);
    }
}

void handleHdrMode(const uint8_t* payload, size_t length)
{
    PayloadReader r{payload, length, 0};
    bool enabled = r.u8() != 0;
    if (HostProfile.openSource) {
        PltLockMutex(&controlState.hdrLock);
        // Values of an earlier message must not survive, and the reads below follow the wire
        // order, so they cannot be rearranged.
        memset(&controlState.hostHdrMetadata, 0, sizeof(controlState.hostHdrMetadata));
        for (auto& primary : controlState.hostHdrMetadata.displayPrimaries) {
            primary.x = r.u16();
            primary.y = r.u16();
        }
        controlState.hostHdrMetadata.whitePoint.x = r.u16();
        controlState.hostHdrMetadata.whitePoint.y = r.u16();
        controlState.hostHdrMetadata.maxDisplayLuminance = r.u16();
        controlState.hostHdrMetadata.minDisplayLuminance = r.u16();
        controlState.hostHdrMetadata.maxContentLightLevel = r.u16();
        controlState.hostHdrMetadata.maxFrameAverageLightLevel = r.u16();
        controlState.hostHdrMetadata.trailingValue = r.u16();
        PltUnlockMutex(&controlState.hdrLock);
    }
    // Set after the metadata, so a getter that sees HDR switched on by this message also finds the
    // metadata that came with it.
    controlState.hostHdrMode = enabled;
}

// Host messages arrive one per packet: uint16 type, then the payload.
bool handleHostMessage(const uint8_t* message, size_t length, int* terminationCode)
{
    // Needs at least 2 bytes: processControlPacket checks this for plain packets, and an opened
    // envelope holds at least the type.
    uint16_t type = ReadLe16(message);
    const uint8_t* payload = message + 2;
    size_t payloadLength = length - 2;

    // The tables use this value for messages a generation lacks, so without this test such a
    // packet would match the first missing entry below.
    if (type == CTRL_TYPE_NONE) {
        return false;
    }

    if (type == controlTypeOf(CTRL_IDX_HDR_MODE)) {
        // The state is stored before the callback is queued, because the callback thread reads it
        // from there.
        handleHdrMode(payload, payloadLength);
        queueHostCallback(CTRL_IDX_HDR_MODE, payload, payloadLength);
    }
    else if (type == controlTypeOf(CTRL_IDX_RUMBLE)) {
        queueHostCallback(CTRL_IDX_RUMBLE, payload, payloadLength);
    }
    else if (type == controlTypeOf(CTRL_IDX_RUMBLE_TRIGGERS)) {
        queueHostCallback(CTRL_IDX_RUMBLE_TRIGGERS, payload, payloadLength);
    }
    else if (type == controlTypeOf(CTRL_IDX_MOTION_EVENT)) {
        queueHostCallback(CTRL_IDX_MOTION_EVENT, payload, payloadLength);
    }
    else if (type == controlTypeOf(CTRL_IDX_RGB_LED)) {
        queueHostCallback(CTRL_IDX_RGB_LED, payload, payloadLength);
    }
    else if (type == controlTypeOf(CTRL_IDX_ADAPTIVE_TRIGGERS)) {
        queueHostCallback(CTRL_IDX_ADAPTIVE_TRIGGERS, payload, payloadLength);
    }
    else if (type == controlTypeOf(CTRL_IDX_TERMINATION)) {
        // The payload size tells the two forms apart: four bytes or more hold a big-endian 32-bit
        // reason, fewer a little-endian 16-bit one.
        if (payloadLength >= 4) {
            uint32_t reason = ReadBe32(payload);
            Log("Server notified termination reason: 0x%08x\n", reason);
            *terminationCode = mapTerminationReason(reason, true);
        }
        else {
            PayloadReader r{payload, payloadLength, 0};
            uint16_t reason = r.u16();
            Log("Server notified termination reason: 0x%04x\n", reason);
            *terminationCode = mapTerminationReason(reason, false);
        }
        // The only true result; it makes the receive thread drop the peer and report the code.
        return true;
    }
    return false;
}

// Runs on the callback thread and, at a drain, on the thread that asks for it. It ends when the
// queue wait stops yielding items.
void deliverHostCallbacks()
{
    for (;;) {
        void* data = nullptr;
        if (LbqWaitForQueueElement(&controlState.hostCallbackQueue, &data) != LBQ_SUCCESS) {
            return;
        }
        auto* item = static_cast<HostCallbackItem*>(data);

        // Only the newest state of one motor set, LED or HDR mode matters.
        bool mergeable = item->kind == CTRL_IDX_RUMBLE || item->kind == CTRL_IDX_RUMBLE_TRIGGERS ||
                         item->kind == CTRL_IDX_RGB_LED || item->kind == CTRL_IDX_HDR_MODE;
        // Only neighbours merge, which keeps the order between kinds and controllers. With rumble
        // A and B for controller 0 and then C for controller 1, A is dropped and B and C are
        // delivered.
        while (mergeable) {
            void* nextData = nullptr;
            if (LbqPeekQueueElement(&controlState.hostCallbackQueue, &nextData) != LBQ_SUCCESS) {
                break;
            }
            auto* next = static_cast<HostCallbackItem*>(nextData);
            // HDR items carry no controller number, so their kind alone decides.
            bool same = next->kind == item->kind &&
                        (item->kind == CTRL_IDX_HDR_MODE || next->controllerNumber == item->controllerNumber);
            // The poll must remove the very item just peeked at, so nobody else may take from the
            // queue meanwhile.
            if (!same || LbqPollQueueElement(&controlState.hostCallbackQueue, &nextData) != LBQ_SUCCESS) {
                break;
            }
            free(item);
            item = static_cast<HostCallbackItem*>(nextData);
        }

        switch (item->kind) {
        case CTRL_IDX_RUMBLE:
            Conn.listenerCallbacks.rumble(item->controllerNumber, item->value1, item->value2);
            break;
        case CTRL_IDX_RUMBLE_TRIGGERS:
            Conn.listenerCallbacks.rumbleTriggers(item->controllerNumber, item->value1, item->value2);
            break;
        case CTRL_IDX_RGB_LED:
            Conn.listenerCallbacks.setControllerLED(item->controllerNumber, item->byte1, item->byte2,
                                               item->byte3);
            break;
        case CTRL_IDX_HDR_MODE:
            // Passes the mode as it is now, which may be newer than the message that queued this
            // item.
            Conn.listenerCallbacks.setHdrMode(controlState.hostHdrMode);
            break;
        case CTRL_IDX_MOTION_EVENT:
            Conn.listenerCallbacks.setMotionEventState(item->controllerNumber, item->byte1, item->value1);
            break;
        case CTRL_IDX_ADAPTIVE_TRIGGERS:
            Conn.listenerCallbacks.setAdaptiveTriggers(item->controllerNumber, item->eventFlags,
                                                  item->typeLeft, item->typeRight, item->left,
                                                  item->right);
            break;
        default:
            break;
        }
        // Not before the callback returns: the adaptive trigger blocks it receives point into the
        // item.
        free(item);
    }
}

} // namespace

void freeHostCallbackItems(LINKED_BLOCKING_QUEUE_ENTRY* entry)
{
    while (entry != nullptr) {
        // Read first, because the entry lies inside the item that the next line frees.
        LINKED_BLOCKING_QUEUE_ENTRY* next = entry->next;
        free(entry->data);
        entry = next;
    }
}

int mapTerminationReason(uint32_t reason, bool fourBytes)
{
    if ((fourBytes && reason == 0x80030023u) || (!fourBytes && reason == 0x0100u)) {
        // The same reason counts as a normal end once a frame has been seen, and as an early exit
        // if none has.
        return controlState.latestFrameSeen != 0 ? TERMINATION_GRACEFUL : TERMINATION_EARLY_HOST_EXIT;
    }
    if (reason == 0x800E9302u) {
        return TERMINATION_HOST_START_FAILURE;
    }
    if (reason == 0x800E9403u) {
        return TERMINATION_HOST_ENCODER_ERROR;
    }
    // Other reasons pass through unchanged; those above 0x7FFFFFFF come out negative.
    return static_cast<int>(reason);
}

// Returns true only for a termination, and only then writes the code. A packet that is discarded
// gives false, so the receive loop carries on.
bool processControlPacket(const uint8_t* data, size_t length, int* terminationCode)
{
    if (length < 2) {
        Log("Discarding runt control packet: %d < %d\n", static_cast<int>(length), 2);
        return false;
    }

    if (!controlState.profile.encrypted) {
        return handleHostMessage(data, length, terminationCode);
    }

    uint16_t outerType = ReadLe16(data);
    if (outerType != CTRL_MSG_ENCRYPTED) {
        Log("Discarding unencrypted packet on encrypted control stream: %04x\n", outerType);
        return false;
    }
    // The type, length and sequence take 8 bytes, and openControlEnvelope reads the length before
    // checking anything.
    if (length <= 7) {
        Log("Discarding runt encrypted control packet: %d < %d\n", static_cast<int>(length), 8);
        return false;
    }

    int plainLength = 0;
    if (!openControlEnvelope(data, length, controlState.receivePlain, &plainLength)) {
        Log("Failed to decrypt control packet of size %d\n", static_cast<int>(length));
        return false;
    }
    // The buffer is overwritten by the next packet, so handlers copy what they keep.
    return handleHostMessage(controlState.receivePlain, static_cast<size_t>(plainLength), terminationCode);
}

void drainHostCallbackQueue(void)
{
    // Must come first: the loop below runs on the calling thread and ends only when the wait stops
    // returning items.
    LbqSignalQueueDrain(&controlState.hostCallbackQueue);
    deliverHostCallbacks();
}

// The "CtrlAsyncCb" thread.
void controlCallbackThreadProc(void*)
{
    deliverHostCallbacks();
}

bool CsGetCurrentHostDisplayHdrMode(void)
{
    return controlState.hostHdrMode;
}

bool CsGetHdrMetadata(PHDR_METADATA metadata)
{
    // On false the caller's structure is left untouched.
    if (!HostProfile.openSource || !controlState.hostHdrMode) {
        return false;
    }
    PltLockMutex(&controlState.hdrLock);
    *metadata = controlState.hostHdrMetadata;
    PltUnlockMutex(&controlState.hdrLock);
    return true;
}
