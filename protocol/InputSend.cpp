// The "InputSend" thread: takes queued input holders in order, completes the
// coalesced ones at the moment of sending, paces pointer motion, splits text
// into characters and encrypts each packet as the host generation requires.
#include "InputStream.h"

#include "Endian.h"

#include <cerrno>
#include <cstring>

namespace {

// One timer per kind: at most one send per millisecond; what arrives while
// we wait is merged into the packet about to go.
void rateLimit(uint64_t* lastSendMs)
{
    uint64_t now = PltGetMillis();
    // True when the last send fell in this same millisecond: with last 1000 and now 1000 the sleep
    // is 1 ms. The first call has last 0 and passes at once.
    if (now < *lastSendMs + 1) {
        // Earlier packets sent with moreData set may still be held in a batch, so they are pushed
        // out before the sleep rather than delayed by it.
        flushInputOnControlStream();
        PltSleepMs(static_cast<int>(*lastSendMs + 1 - now));
        *lastSendMs = PltGetMillis();
    }
    else {
        *lastSendMs = now;
    }
}

// Cuts off the largest piece that fits an int16 and leaves the rest in remaining. 70000 comes out
// as 32767, 32767 and 4466 over three calls; once the rest is 0 it yields 0.
int16_t takeStep(int32_t* remaining)
{
    int32_t v = *remaining;
    if (v < -32768) {
        *remaining = v + 32768;
        return -32768;
    }
    if (v > 32767) {
        *remaining = v - 32767;
        return 32767;
    }
    *remaining = 0;
    return static_cast<int16_t>(v);
}

bool moreQueued() { return LbqGetItemCount(&inputStream.queue) > 0; }

// Reads the length from the top bits of the lead byte: 0xE2 gives 3. Continuation bytes (0x80 to
// 0xBF) and values from 0xF8 up match no pattern and give 0.
int utf8Length(uint8_t lead)
{
    if ((lead & 0x80) == 0) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 0;
}

// Length of the character at offset when it is valid and whole inside the
// text, else 0.
int wholeCharacterAt(const uint8_t* text, uint32_t textLength, uint32_t offset)
{
    if (offset >= textLength) {
        return 0;
    }
    int length = utf8Length(text[offset]);
    // The offset is below textLength here, so the subtraction cannot wrap. An invalid lead byte
    // has length 0 and comes back as 0.
    return static_cast<uint32_t>(length) <= textLength - offset ? length : 0;
}

void failSend(int code)
{
    Conn.listenerCallbacks.connectionTerminated(code);
}

bool sendOnControlStream(const void* data, int length, PINPUT_PACKET_HOLDER holder, bool moreData)
{
    int err = sendInputPacketOnControlStream(data, static_cast<int16_t>(length), holder->channelId, holder->enetFlags,
                                             moreData);
    if (err < 0) {
        Log("Input: sendInputPacketOnControlStream() failed: %d\n", err);
        reportControlSendFailure(err);
        return false;
    }
    return true;
}

} // namespace

// Fills the 10-byte payload. Width and height go out as the highest coordinate, so 1920 is sent as
// 1919, while x and y are not clamped: -1 becomes 0xFFFF.
void writeMousePosition(uint8_t* payload, int32_t x, int32_t y, int32_t width, int32_t height)
{
    WriteBe16(payload, static_cast<uint16_t>(x));
    WriteBe16(payload + 2, static_cast<uint16_t>(y));
    WriteBe16(payload + 4, 0);
    WriteBe16(payload + 6, static_cast<uint16_t>(width - 1));
    WriteBe16(payload + 8, static_cast<uint16_t>(height - 1));
}

// The caller must hold batchingLock. Writes the newest merged motion into its packet and clears
// the live pointer, so later events cannot alter a packet that the sender is about to read or that
// other input is queued behind. With nothing live it does nothing, and sums left by a refused move
// stay.
void sealLiveMouseMotion(void)
{
    InputCoalescingState& c = inputStream.coalescing;
    if (c.livePosition != nullptr) {
        writeMousePosition(c.livePosition->packet + INPUT_HEADER_SIZE, c.pendingX, c.pendingY, c.pendingWidth,
                           c.pendingHeight);
        c.livePosition = nullptr;
    }
    if (c.liveMove != nullptr) {
        c.liveMove->deltaX = c.accumulatedDeltaX;
        c.liveMove->deltaY = c.accumulatedDeltaY;
        c.accumulatedDeltaX = 0;
        c.accumulatedDeltaY = 0;
        c.liveMove = nullptr;
    }
}

bool sendInputPacket(PINPUT_PACKET_HOLDER holder, bool moreData)
{
    // The size field does not count its own 4 bytes: a relative move has size 8 and is 12 bytes
    // long.
    int packetLength = static_cast<int>(inputPacketSize(holder)) + 4;

    if (inputStream.onEncryptedControl) {
        return sendOnControlStream(holder->packet, packetLength, holder, moreData);
    }

    // Wire form: big-endian length, then (GCM) the tag, then the ciphertext.
    unsigned char wire[4 + 16 + INPUT_MAX_PADDED_PACKET + 16];
    int wireLength;
    bool encrypted;
    if (!HostProfile.inputGcm) {
        // Rounds up to whole 16-byte blocks: 12 becomes 16, and 34 becomes 48.
        int padded = (packetLength + 15) / 16 * 16;
        int cipherLength = 0;
        // The padded packet must fit the copy the hosts expect.
        encrypted = padded <= INPUT_MAX_PADDED_PACKET &&
                    PltEncryptMessage(inputStream.cipher, CRYPTO_AES_128_CBC, CRYPTO_FLAG_PAD_TO_BLOCK,
                                      reinterpret_cast<const unsigned char*>(Conn.streamConfig.riKey), 16,
                                      inputStream.currentIv, 16, nullptr, 0, holder->packet, packetLength, wire + 4,
                                      static_cast<int>(sizeof(wire)) - 4, &cipherLength);
        WriteBe32(wire, static_cast<uint32_t>(cipherLength));
        wireLength = 4 + cipherLength;
    }
    else {
        // The tag takes wire bytes 4 to 19 and the ciphertext starts at 20. A 34-byte gamepad
        // packet gives a length field of 50 and 54 bytes on the wire.
        int cipherLength = 0;
        encrypted = packetLength <= INPUT_MAX_PADDED_PACKET &&
                    PltEncryptMessage(inputStream.cipher, CRYPTO_AES_128_GCM, 0,
                                      reinterpret_cast<const unsigned char*>(Conn.streamConfig.riKey), 16,
                                      inputStream.currentIv, 16, wire + 4, 16, holder->packet, packetLength, wire + 20,
                                      static_cast<int>(sizeof(wire)) - 20, &cipherLength);
        uint32_t length = static_cast<uint32_t>(16 + cipherLength);
        WriteBe32(wire, length);
        wireLength = 20 + cipherLength;
        if (encrypted && length >= 32) {
            // The hosts take the next IV from the end of this ciphertext.
            memcpy(inputStream.currentIv, wire + wireLength - 16, 16);
        }
    }
    if (!encrypted) {
        Log("Input: Encryption failed: %d\n", -1);
        failSend(-1);
        return false;
    }

    if (HostProfile.inputOverTcp) {
        if (sendSocketAll(inputStream.socket, wire, static_cast<size_t>(wireLength), nullptr, 0) < 0) {
            // Copied before Log runs, since later library calls may change errno. A zero is
            // reported as -1, so the listener does not get a success code.
            int err = errno;
            Log("Input: send() failed: %d\n", err);
            failSend(err != 0 ? err : -1);
            return false;
        }
        return true;
    }

    return sendOnControlStream(wire, wireLength, holder, moreData);
}

namespace {

// false when the thread must end.
bool sendRelativeMotion(PINPUT_PACKET_HOLDER holder, uint64_t* lastMouseSendMs)
{
    rateLimit(lastMouseSendMs);
    // From here on, later moves start a packet of their own.
    PltLockMutex(&inputStream.batchingLock);
    // The packet may have been sealed already and a later one may be live by now, so motion is
    // closed only when it belongs to this holder.
    if (inputStream.coalescing.liveMove == holder) {
        sealLiveMouseMotion();
    }
    PltUnlockMutex(&inputStream.batchingLock);

    int32_t remainingX = holder->deltaX;
    int32_t remainingY = holder->deltaY;
    // Moves that cancel out to zero send nothing. A long move reuses the same packet for each
    // step, and an axis that has finished sends 0 while the other goes on.
    while (remainingX != 0 || remainingY != 0) {
        int16_t x = takeStep(&remainingX);
        int16_t y = takeStep(&remainingY);
        WriteBe16(holder->packet + INPUT_HEADER_SIZE, static_cast<uint16_t>(x));
        WriteBe16(holder->packet + INPUT_HEADER_SIZE + 2, static_cast<uint16_t>(y));
        bool remainder = remainingX != 0 || remainingY != 0;
        if (!sendInputPacket(holder, remainder)) {
            releaseInputPacketHolder(holder);
            return false;
        }
    }
    releaseInputPacketHolder(holder);
    return true;
}

bool sendText(PINPUT_PACKET_HOLDER textHolder, PLT_THREAD* self)
{
    // Input queued before the text reaches the host first.
    flushInputOnControlStream();
    while (!PltIsThreadInterrupted(self) && isControlDataInTransit()) {
        PltSleepMs(10);
    }
    PltSleepMs(50);

    // The size field counts the 4-byte magic too, so that is taken off to get the number of text
    // bytes. Empty text skips the loop.
    uint32_t textLength = inputPacketSize(textHolder) - 4;
    const uint8_t* text = textHolder->packet + INPUT_HEADER_SIZE;
    uint32_t offset = 0;
    while (offset < textLength && !PltIsThreadInterrupted(self)) {
        int length = utf8Length(text[offset]);
        // The rest of the text is dropped at a bad lead byte, but the function still returns true,
        // so the thread goes on with the next input.
        if (length == 0) {
            Log("Invalid unicode code point starting byte: %02x\n", text[offset]);
            break;
        }
        // A character cut off by the end of the text is not sent.
        if (static_cast<uint32_t>(length) > textLength - offset) {
            break;
        }

        // Built in place, not in a pooled holder: the pool is shut down at
        // the stop, and a text queued before it must still go out whole.
        struct {
            INPUT_PACKET_HOLDER holder;
            uint8_t bytes[INPUT_HEADER_SIZE + 4];
        } character = {};
        character.holder.packet = character.bytes;
        character.holder.capacity = 4;
        character.holder.channelId = textHolder->channelId;
        character.holder.enetFlags = textHolder->enetFlags;
        // Builds the header sendInputPacket expects: a 3-byte character has size 7 and makes an
        // 11-byte packet before encryption. The magic is copied as raw bytes, which keeps its byte
        // order.
        WriteBe32(character.bytes, 4 + static_cast<uint32_t>(length));
        memcpy(character.bytes + 4, textHolder->packet + 4, 4);
        memcpy(character.bytes + INPUT_HEADER_SIZE, text + offset, static_cast<size_t>(length));
        offset += static_cast<uint32_t>(length);

        // Only a character that will really be sent counts as more data: a
        // batch left open behind the last one would wait for unrelated input.
        bool ok = sendInputPacket(&character.holder, wholeCharacterAt(text, textLength, offset) != 0);
        if (!ok) {
            releaseInputPacketHolder(textHolder);
            return false;
        }
    }
    releaseInputPacketHolder(textHolder);
    return true;
}

} // namespace

void inputSendThreadProc(void* context)
{
    PLT_THREAD* self = static_cast<PLT_THREAD*>(context);
    uint64_t lastMouseSendMs = 0;
    uint64_t lastPenSendMs = 0;

    if (PltIsThreadInterrupted(self)) {
        return;
    }
    for (;;) {
        void* data;
        // Fails once a signalled queue has been emptied, which is how a normal stop ends the
        // thread.
        if (LbqWaitForQueueElement(&inputStream.queue, &data) != LBQ_SUCCESS) {
            return;
        }
        PINPUT_PACKET_HOLDER holder = static_cast<PINPUT_PACKET_HOLDER>(data);
        uint32_t magic = inputPacketMagic(holder);
        uint8_t* payload = holder->packet + INPUT_HEADER_SIZE;

        // sendRelativeMotion and sendText release the holder on success and on failure, so it must
        // not be touched after these calls.
        if (magic == relativeMouseMagic()) {
            if (!sendRelativeMotion(holder, &lastMouseSendMs)) {
                return;
            }
        }
        else if (magic == MAGIC_UTF8_TEXT) {
            if (!sendText(holder, self)) {
                return;
            }
        }
        else {
            if (magic == gamepadMagic()) {
                // Callers may still be rewriting this packet's payload: find
                // it by address under the lock, never by reading the slot.
                PltLockMutex(&inputStream.batchingLock);
                // A slot may already name a newer packet of the same controller, and the
                // comparison leaves that alone. Clearing our own entry stops callers from writing
                // into a holder that is about to be sent and recycled.
                for (PINPUT_PACKET_HOLDER& pending : inputStream.coalescing.pendingControllerPackets) {
                    if (pending == holder) {
                        pending = nullptr;
                    }
                }
                PltUnlockMutex(&inputStream.batchingLock);
            }
            else if (magic == MAGIC_CONTROLLER_MOTION) {
                uint8_t controller = payload[0] & 0xF;
                uint8_t type = payload[1];
                if (type == MOTION_ACCELEROMETER || type == MOTION_GYROSCOPE) {
                    PltLockMutex(&inputStream.batchingLock);
                    // Copying the sample and clearing pending happen under one lock: a sample
                    // stored before it goes out in this packet, and one stored after it queues a
                    // packet of its own.
                    auto& slot = inputStream.coalescing.motionSlots[controller][type - 1];
                    uint8_t* p = payload + 4;
                    for (float v : {slot.x, slot.y, slot.z}) {
                        memcpy(p, &v, 4); // little-endian host
                        p += 4;
                    }
                    // An all-zero gyroscope reading means that rotation has stopped. If it were
                    // lost, no later sample might come to correct it, so it is sent reliably.
                    holder->enetFlags = type == MOTION_GYROSCOPE && slot.x == 0 && slot.y == 0 && slot.z == 0
                                            ? ENET_PACKET_FLAG_RELIABLE
                                            : 0;
                    slot.pending = false;
                    PltUnlockMutex(&inputStream.batchingLock);
                }
            }
            else if (magic == MAGIC_PEN && (payload[0] == TOUCH_HOVER || payload[0] == TOUCH_MOVE)) {
                rateLimit(&lastPenSendMs);
                void* next;
                // Skips to the newest of a run of pen motions with the same event type and
                // buttons. The first packet that differs ends the run, so a button change or a
                // lift keeps its place in the order.
                while (LbqPeekQueueElement(&inputStream.queue, &next) == LBQ_SUCCESS) {
                    PINPUT_PACKET_HOLDER newer = static_cast<PINPUT_PACKET_HOLDER>(next);
                    const uint8_t* newerPayload = newer->packet + INPUT_HEADER_SIZE;
                    if (inputPacketMagic(newer) != MAGIC_PEN || newerPayload[0] != payload[0] ||
                        newerPayload[2] != payload[2]) {
                        break;
                    }
                    if (LbqPollQueueElement(&inputStream.queue, &next) != LBQ_SUCCESS) {
                        break;
                    }
                    releaseInputPacketHolder(holder);
                    holder = static_cast<PINPUT_PACKET_HOLDER>(next);
                    payload = holder->packet + INPUT_HEADER_SIZE;
                }
            }
            else if (magic == MAGIC_MOUSE_POSITION) {
                // Positions and relative moves share this timer, so a recent send of one kind also
                // delays the other.
                rateLimit(&lastMouseSendMs);
                // A sealed position already carries its own.
                PltLockMutex(&inputStream.batchingLock);
                if (inputStream.coalescing.livePosition == holder) {
                    sealLiveMouseMotion();
                }
                PltUnlockMutex(&inputStream.batchingLock);
            }

            bool ok = sendInputPacket(holder, moreQueued());
            releaseInputPacketHolder(holder);
            if (!ok) {
                return;
            }
        }

        if (PltIsThreadInterrupted(self)) {
            return;
        }
    }
}
