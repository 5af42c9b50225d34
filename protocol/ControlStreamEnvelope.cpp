// The control stream's AES-GCM envelope: every message of the newest vendor
// hosts and of the open-source host travels sealed, numbered by the sender.
#include "ControlStreamState.h"

#include "Endian.h"
#include "RtspState.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Wraps outgoing control messages in an authenticated envelope and unwraps incoming ones. On the
// wire an envelope is a 16-bit outer type, a 16-bit length, a 32-bit sequence, the tag and then
// the ciphertext, whose plaintext starts with an inner type and length. Sealing and opening share
// one key and one nonce builder, so both have to derive the nonce from the same sequence and
// direction. The two cipher contexts live in controlState and must exist before the first message
// and until the last.
constexpr int kTagLength = 16;

// 12-byte nonce with the direction marker when the host agreed to the second
// control encryption scheme; otherwise the hosts' 16-byte form that carries
// only the low byte of the sequence number.
int buildIv(uint8_t* iv, uint32_t sequence, bool clientToHost)
{
    // The 16-byte form sets only byte 0 and the 12-byte form leaves bytes 4 to 9 unset, so the
    // rest must be zero for both ends to compute the same nonce.
    memset(iv, 0, 16);
    if (RtspState.learned.encryptionFeaturesEnabled & SS_ENC_CONTROL_V2) {
        WriteLe32(iv, sequence);
        // Both directions use the same key and may reach the same sequence number; this byte keeps
        // their nonces apart.
        iv[10] = clientToHost ? 0x43 : 0x48;
        iv[11] = 0x43;
        return 12;
    }
    iv[0] = static_cast<uint8_t>(sequence);
    return 16;
}

const unsigned char* streamKey()
{
    return reinterpret_cast<const unsigned char*>(Conn.streamConfig.riKey);
}

} // namespace

bool createControlCiphers(void)
{
    controlState.sendCipher = PltCreateCryptoContext();
    // Separate contexts let the receive thread open packets without the transport lock while
    // senders seal under it.
    controlState.receiveCipher = PltCreateCryptoContext();
    if (controlState.sendCipher == nullptr || controlState.receiveCipher == nullptr) {
        destroyControlCiphers();
        return false;
    }
    return true;
}

void destroyControlCiphers(void)
{
    PltDestroyCryptoContext(controlState.sendCipher);
    PltDestroyCryptoContext(controlState.receiveCipher);
    controlState.sendCipher = controlState.receiveCipher = nullptr;
}

// Removes the envelope. On success plain holds uint16 type and the payload.
bool openControlEnvelope(const uint8_t* data, size_t length, uint8_t* plain, int* plainLength)
{
    // Reads the length before any check here, so the caller must pass at least 4 bytes;
    // processControlPacket guarantees 8.
    uint16_t lengthField = ReadLe16(data + 2);
    // The field counts what follows its own end at offset 4: a field of 40 needs a packet of 44
    // bytes.
    if (static_cast<size_t>(lengthField) + 4 > length) {
        Log("Length exceeds packet boundary (needed %d, got %d)\n", lengthField + 4,
            static_cast<int>(length));
        return false;
    }
    // Passing this leaves at least 4 bytes of ciphertext, just enough for the inner type and
    // length.
    if (lengthField < CTRL_ENCRYPTED_HEADER_LENGTH) {
        Log("Received runt packet (%d). Unable to decrypt.\n", lengthField);
        return false;
    }

    uint32_t sequence = ReadLe32(data + 4);
    uint8_t iv[16];
    int ivLength = buildIv(iv, sequence, false);
    const uint8_t* tag = data + 8;
    const uint8_t* ciphertext = data + CTRL_ENCRYPTED_HEADER_LENGTH;
    // The sequence and tag are counted in the field but are not ciphertext, so they come off here.
    int ciphertextLength = lengthField - (CTRL_ENCRYPTED_HEADER_LENGTH - 4);

    int decrypted = 0;
    if (!PltDecryptMessage(controlState.receiveCipher, CRYPTO_AES_128_GCM, CRYPTO_FLAG_RESET, streamKey(), 16, iv,
                           ivLength, tag, kTagLength, ciphertext, ciphertextLength, plain,
                           ciphertextLength, &decrypted)) {
        return false;
    }

    // The inner length must describe exactly what was decrypted; anything
    // else is not a message we can frame.
    if (decrypted < 4 || ReadLe16(plain + 2) != decrypted - 4) {
        return false;
    }
    // Closes the gap left by the inner length; the ranges overlap, hence memmove. With 10 bytes
    // decrypted the inner length must be 6, those 6 bytes move from offset 4 to 2, and plainLength
    // becomes 8.
    memmove(plain + 2, plain + 4, static_cast<size_t>(decrypted - 4));
    *plainLength = decrypted - 2;
    return true;
}

bool sealControlMessage(PPLT_CRYPTO_CONTEXT ctx, uint32_t sequence, bool clientToHost, uint16_t type,
                        const uint8_t* payload, int length, uint8_t* out, int outCapacity, int* outLength)
{
    // Keeps the whole envelope within 65535 bytes, so that neither 16-bit length field can be cut
    // short, and within the caller's buffer.
    if (length < 0 || length > 0xFFFF - 4 - CTRL_ENCRYPTED_HEADER_LENGTH ||
        outCapacity < CTRL_ENCRYPTED_HEADER_LENGTH + 4 + length) {
        return false;
    }
    uint8_t plainStack[4 + CTRL_MAX_CLIENT_PAYLOAD];
    // Payloads up to the client maximum stay on the stack; only a longer one is allocated, and
    // only that one is freed below.
    uint8_t* plain =
        length <= CTRL_MAX_CLIENT_PAYLOAD ? plainStack : static_cast<uint8_t*>(malloc(4 + static_cast<size_t>(length)));
    if (plain == nullptr) {
        return false;
    }
    WriteLe16(plain, type);
    WriteLe16(plain + 2, static_cast<uint16_t>(length));
    // An empty message may come with a null payload, which memcpy must not be given.
    if (length > 0) {
        memcpy(plain + 4, payload, static_cast<size_t>(length));
    }

    uint8_t iv[16];
    int ivLength = buildIv(iv, sequence, clientToHost);
    int ciphertextLength = 0;
    bool ok = PltEncryptMessage(ctx, CRYPTO_AES_128_GCM, CRYPTO_FLAG_RESET, streamKey(), 16, iv, ivLength,
                                out + 8, kTagLength, plain, length + 4, out + CTRL_ENCRYPTED_HEADER_LENGTH,
                                outCapacity - CTRL_ENCRYPTED_HEADER_LENGTH, &ciphertextLength);
    // Freed before the result is looked at, so a failed encryption does not leak the buffer.
    if (plain != plainStack) {
        free(plain);
    }
    if (!ok) {
        return false;
    }
    WriteLe16(out, CTRL_MSG_ENCRYPTED);
    // Total size minus the 4 bytes of type and length. With a 24-byte header and a 10-byte payload
    // the envelope is 24 + 4 + 10 = 38 bytes and the field is 34.
    WriteLe16(out + 2, static_cast<uint16_t>(length + CTRL_ENCRYPTED_HEADER_LENGTH));
    WriteLe32(out + 4, sequence);
    *outLength = CTRL_ENCRYPTED_HEADER_LENGTH + ciphertextLength;
    return true;
}

bool sealNextControlMessage(uint16_t type, const uint8_t* payload, int length, uint8_t* out, int outCapacity,
                            int* outLength)
{
    // Held from reading the number to advancing it, so two senders can neither seal with the same
    // sequence nor use the send context at once.
    PltLockMutex(&controlState.transportLock);
    bool ok = sealControlMessage(controlState.sendCipher, controlState.sendSequence, true, type, payload, length, out,
                                 outCapacity, outLength);
    if (ok) {
        controlState.sendSequence++;
    }
    PltUnlockMutex(&controlState.transportLock);
    return ok;
}
