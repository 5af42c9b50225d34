// The RTSP request/reply transaction over plain TCP (one connection per
// request), AES-GCM framed TCP or the reliable-UDP transport.
#include "Endian.h"
#include "Internal.h"
#include "PlatformCrypto.h"
#include "Rtsp.h"
#include "RtspState.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int kReplyTimeoutMs = 15000;
constexpr int kReplyWaitSliceMs = 100;
constexpr int kConnectTimeoutSec = 10;
constexpr int kEnetConnectTimeoutMs = 10000;
constexpr int kReadChunk = 16384;
// With 500 ms between attempts, a host that keeps refusing is given 20 pauses, 10 seconds in all.
constexpr int kConnectAttempts = 21;
// Length word (4 bytes), sequence (4) and GCM tag (16); the ciphertext follows.
constexpr int kFrameHeaderSize = 24;
// The top bit of the length word; the other 31 bits are the length.
constexpr uint32_t kEncryptedFlag = 0x80000000u;

// resetRtspState assigns to the record in place, so this reference stays valid across handshakes.
RTSP_HANDSHAKE& hs = RtspState.handshake;

// GCM must not see the same IV twice under one key. The direction byte separates the two sides
// when their sequences match: sequence 1 gives 01 00 00 00, six zero bytes, then "CR" from the
// client or "HR" from the host.
void makeFrameIv(unsigned char iv[12], uint32_t sequence, bool fromClient)
{
    memset(iv, 0, 12);
    WriteLe32(iv, sequence);
    iv[10] = fromClient ? 'C' : 'H';
    iv[11] = 'R';
}

// Wraps plaintext into one encrypted frame; NULL on failure.
unsigned char* sealFrame(const char* plaintext, int length, int* frameLength)
{
    unsigned char* frame = static_cast<unsigned char*>(malloc(static_cast<size_t>(length) + kFrameHeaderSize));
    if (frame == nullptr) {
        return nullptr;
    }
    // The first frame of the process gets 1. A failed encryption still uses up its number, so no
    // later frame can take it again.
    uint32_t sequence = ++RtspState.encryptedSequence;
    unsigned char iv[12];
    makeFrameIv(iv, sequence, true);
    int written = 0;
    // The tag goes to bytes 8 to 23 and the ciphertext starts at byte 24. GCM adds no padding, so
    // any other output length counts as a failure.
    if (!PltEncryptMessage(hs.encryptCtx, CRYPTO_AES_128_GCM, 0,
                           reinterpret_cast<const unsigned char*>(Conn.streamConfig.riKey), 16, iv, sizeof(iv),
                           frame + 8, 16, reinterpret_cast<const unsigned char*>(plaintext), length,
                           frame + kFrameHeaderSize, length, &written) ||
        written != length) {
        free(frame);
        return nullptr;
    }
    // Both header words are big-endian, while the IV holds the sequence little-endian. A 100-byte
    // message has the first word 0x80000064.
    WriteBe32(frame, static_cast<uint32_t>(length) | kEncryptedFlag);
    WriteBe32(frame + 4, sequence);
    *frameLength = length + kFrameHeaderSize;
    return frame;
}

// Unwraps the host's single frame in place of the received bytes.
bool openFrame(char** bytes, int* length)
{
    const unsigned char* frame = reinterpret_cast<const unsigned char*>(*bytes);
    // A bare header without ciphertext is refused as well.
    if (*length <= kFrameHeaderSize) {
        Log("RTSP encrypted header too small\n");
        return false;
    }
    uint32_t typeAndLength = ReadBe32(frame);
    if (!(typeAndLength & kEncryptedFlag)) {
        Log("Rejecting unencrypted RTSP message\n");
        return false;
    }
    // The 64-bit type holds the full 31-bit length, and the comparisons below need no casts.
    int64_t plainLength = typeAndLength & ~kEncryptedFlag;
    int64_t available = *length - kFrameHeaderSize;
    // The sizes must match exactly: a stated length of 100 needs 124 received bytes.
    if (available < plainLength) {
        Log("Rejecting partial encrypted RTSP message\n");
        return false;
    }
    if (available > plainLength) {
        Log("Rejecting encrypted RTSP message with excess data\n");
        return false;
    }

    unsigned char iv[12];
    // The sequence comes from the host's header, and false selects the host's direction byte; a
    // frame sealed by this client would fail to decrypt here.
    makeFrameIv(iv, ReadBe32(frame + 4), false);
    char* plaintext = static_cast<char*>(malloc(static_cast<size_t>(plainLength) + 1));
    int written = 0;
    if (plaintext == nullptr ||
        !PltDecryptMessage(hs.decryptCtx, CRYPTO_AES_128_GCM, 0,
                           reinterpret_cast<const unsigned char*>(Conn.streamConfig.riKey), 16, iv, sizeof(iv),
                           frame + 8, 16, frame + kFrameHeaderSize, static_cast<int>(plainLength),
                           reinterpret_cast<unsigned char*>(plaintext), static_cast<int>(plainLength),
                           &written)) {
        Log("Failed to decrypt RTSP response\n");
        free(plaintext);
        return false;
    }
    // The received bytes are replaced only after decryption succeeded. On each failure above the
    // caller still holds its old buffer and has to free it.
    free(*bytes);
    *bytes = plaintext;
    *length = written;
    return true;
}

// The parser works on its own copy, so bytes stays with the caller whether this succeeds or not.
bool parseReply(PRTSP_MESSAGE response, const char* bytes, int length, int* error)
{
    if (parseRtspMessage(response, bytes, length) != RTSP_ERROR_SUCCESS) {
        Log("Failed to parse RTSP response\n");
        *error = -1;
        return false;
    }
    return true;
}

// Waits for one received packet; false after logging failureFormat.
bool receiveEnetPacket(ENetPacket** packet, const char* failureFormat, int* error)
{
    ENetEvent event;
    int ret = serviceEnetHost(hs.enetHost, &event, kReplyTimeoutMs);
    // A timeout and any other event, such as a disconnect, both count as failure. On success the
    // packet passes to the caller, who must destroy it.
    if (ret <= 0 || event.type != ENET_EVENT_TYPE_RECEIVE) {
        *error = errno != 0 ? errno : -1;
        Log(failureFormat, *error);
        if (ret > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
            enet_packet_destroy(event.packet);
        }
        return false;
    }
    *packet = event.packet;
    return true;
}

bool sendEnetPacket(const char* data, int length, int* error)
{
    ENetPacket* packet = enet_packet_create(data, static_cast<size_t>(length), ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr) {
        *error = -1;
        return false;
    }
    // After a successful send ENet owns the packet; only a refused one is still ours to destroy.
    if (enet_peer_send(hs.enetPeer, 0, packet) < 0) {
        enet_packet_destroy(packet);
        *error = -1;
        return false;
    }
    // Sending merely queues the packet. The flush puts it on the wire now, before the caller
    // starts waiting for the answer.
    enet_host_flush(hs.enetHost);
    return true;
}

bool transactEnet(PRTSP_MESSAGE request, PRTSP_MESSAGE response, bool expectingPayload, int* error)
{
    // The payload goes as its own packet after the header text.
    char* payload = request->payload;
    int payloadLength = request->payloadLength;
    // With the payload detached the serializer writes the header text alone. It is put back before
    // any return, so freeMessage on the request can still find it.
    request->payload = nullptr;
    request->payloadLength = 0;
    int length = 0;
    char* text = serializeRtspMessage(request, &length);
    request->payload = payload;
    request->payloadLength = payloadLength;
    if (text == nullptr) {
        *error = -1;
        return false;
    }
    bool sent = sendEnetPacket(text, length, error);
    free(text);
    if (!sent || (payload != nullptr && payloadLength > 0 && !sendEnetPacket(payload, payloadLength, error))) {
        return false;
    }

    ENetPacket* packet;
    if (!receiveEnetPacket(&packet, "Failed to receive RTSP reply: %d\n", error)) {
        return false;
    }
    if (packet->dataLength > RTSP_MAX_RESPONSE_SIZE) {
        Log("RTSP response exceeded maximum allowed size\n");
        enet_packet_destroy(packet);
        *error = EMSGSIZE;
        return false;
    }
    size_t replyLength = packet->dataLength;
    char* reply = static_cast<char*>(malloc(replyLength));
    if (reply == nullptr) {
        enet_packet_destroy(packet);
        *error = -1;
        return false;
    }
    memcpy(reply, packet->data, replyLength);
    enet_packet_destroy(packet);

    // The body arrives as a second packet, and the caller has to say whether to expect one. If it
    // never comes, the transaction fails after the reply timeout even though the header text
    // arrived.
    if (expectingPayload) {
        if (!receiveEnetPacket(&packet, "Failed to receive RTSP reply payload: %d\n", error)) {
            free(reply);
            return false;
        }
        // replyLength passed the limit above, so this subtraction cannot go below zero, and the
        // two packets together stay within the same limit.
        if (packet->dataLength > RTSP_MAX_RESPONSE_SIZE - replyLength) {
            Log("RTSP response exceeded maximum allowed size\n");
            enet_packet_destroy(packet);
            free(reply);
            *error = EMSGSIZE;
            return false;
        }
        char* grown = static_cast<char*>(extendBuffer(reply, replyLength + packet->dataLength));
        if (grown == nullptr) {
            Log("Failed to extend RTSP response buffer\n");
            enet_packet_destroy(packet);
            *error = -1;
            return false;
        }
        reply = grown;
        // The body goes right behind the header text, so the parser sees one continuous message,
        // just as over TCP.
        memcpy(reply + replyLength, packet->data, packet->dataLength);
        replyLength += packet->dataLength;
        enet_packet_destroy(packet);
    }

    bool ok = parseReply(response, reply, static_cast<int>(replyLength), error);
    free(reply);
    return ok;
}

SOCKET connectRtspTcp(int* error)
{
    for (int attempt = 0; attempt < kConnectAttempts; attempt++) {
        // The first attempt starts without a pause. An interrupt is noticed before each pause and
        // ends the loop with the last refusal still in *error.
        if (attempt > 0) {
            if (Conn.connectionInterrupted) {
                break;
            }
            PltSleepMs(500);
        }
        SOCKET sock = connectTcpSocket(&Conn.remoteAddr, Conn.addrLen, Conn.rtspPortNumber, kConnectTimeoutSec);
        if (sock != INVALID_SOCKET) {
            return sock;
        }
        *error = errno != 0 ? errno : -1;
        // A host that is still starting its RTSP listener refuses for a while.
        if (*error != ECONNREFUSED) {
            break;
        }
    }
    return INVALID_SOCKET;
}

// Waits up to the reply timeout for the host's next bytes, in slices as the
// reliable-UDP wait does: an interrupt (a quit, a page left) ends the wait at
// once instead of after a slow host's whole timeout. poll()'s result, or -1
// with *interrupted set.
int waitForReply(SOCKET sock, bool* interrupted)
{
    // 15000 ms in slices of 100 ms makes at most 150 polls. A ready socket and a poll error both
    // end the loop; 0 is returned only when the whole time has passed.
    for (int waited = 0; waited < kReplyTimeoutMs; waited += kReplyWaitSliceMs) {
        if (Conn.connectionInterrupted) {
            *interrupted = true;
            return -1;
        }
        struct pollfd pfd = {sock, POLLIN, 0};
        const int slice = kReplyTimeoutMs - waited < kReplyWaitSliceMs ? kReplyTimeoutMs - waited : kReplyWaitSliceMs;
        const int ready = pollSockets(&pfd, 1, slice);
        if (ready != 0) {
            return ready;
        }
    }
    return 0;
}

// Each exit after the connect goes through out, which frees the buffers and closes the socket, so
// new steps must leave that way too.
bool transactTcp(PRTSP_MESSAGE request, PRTSP_MESSAGE response, int* error)
{
    SOCKET sock = connectRtspTcp(error);
    if (sock == INVALID_SOCKET) {
        return false;
    }

    bool ok = false;
    char* reply = nullptr;
    int replyLength = 0;
    int length = 0;
    char* text = serializeRtspMessage(request, &length);
    // Without encryption toSend and text are the same pointer; with it they are two buffers. The
    // cleanup compares them to avoid a double free.
    char* toSend = text;
    if (text != nullptr && hs.transport == RtspTransport::EncryptedTcp) {
        int frameLength = 0;
        toSend = reinterpret_cast<char*>(sealFrame(text, length, &frameLength));
        length = frameLength;
    }
    // Covers a failed serialization as well as a failed encryption.
    if (toSend == nullptr) {
        *error = -1;
        goto out;
    }

    enableNoDelay(sock);
    if (sendMtuSafe(sock, toSend, length) < 0) {
        *error = errno != 0 ? errno : -1;
        Log("Failed to send RTSP message: %d\n", *error);
        goto out;
    }

    // The host closes the connection after its reply.
    {
        int capacity = 0;
        for (;;) {
            // Growing a full buffer first means recv is never asked for 0 bytes, whose result of 0
            // would look like the host closing the connection.
            if (replyLength == capacity) {
                char* grown = static_cast<char*>(extendBuffer(reply, static_cast<size_t>(capacity) + kReadChunk));
                if (grown == nullptr) {
                    // Clearing reply keeps the cleanup at out from freeing the old pointer.
                    reply = nullptr;
                    *error = -1;
                    goto out;
                }
                reply = grown;
                capacity += kReadChunk;
            }

            bool interrupted = false;
            // The timeout starts afresh for each read, so it limits the silence between two pieces
            // of the reply, not the whole transfer.
            int ready = waitForReply(sock, &interrupted);
            if (interrupted) {
                Log("RTSP wait interrupted\n");
                *error = EINTR;
                goto out;
            }
            if (ready == 0) {
                Log("RTSP request timed out\n");
                *error = ETIMEDOUT;
                goto out;
            }
            if (ready < 0) {
                *error = errno != 0 ? errno : -1;
                Log("Failed to wait for RTSP response: %d\n", *error);
                goto out;
            }

            ssize_t got = recv(sock, reply + replyLength, static_cast<size_t>(capacity - replyLength), 0);
            if (got < 0) {
                *error = errno != 0 ? errno : -1;
                Log("Failed to read RTSP response: %d\n", *error);
                goto out;
            }
            if (got == 0) {
                break;
            }
            replyLength += static_cast<int>(got);
            // Checked after each read, so the size stays bounded however long the host keeps
            // sending.
            if (replyLength > RTSP_MAX_RESPONSE_SIZE) {
                Log("RTSP response exceeded maximum allowed size\n");
                *error = EMSGSIZE;
                goto out;
            }
        }
    }
    // The host closed the connection without sending anything.
    if (replyLength == 0) {
        Log("Failed to read RTSP response: %d\n", -1);
        *error = -1;
        goto out;
    }

    // The tag covers the whole frame, so decryption has to wait for the end of the reply.
    // openFrame exchanges reply for the plaintext, and the cleanup frees whichever of the two it
    // holds.
    if (hs.transport == RtspTransport::EncryptedTcp && !openFrame(&reply, &replyLength)) {
        *error = -1;
        goto out;
    }
    ok = parseReply(response, reply, replyLength, error);

out:
    if (toSend != text) {
        free(toSend);
    }
    free(text);
    free(reply);
    closeSocket(sock);
    return ok;
}

// A failure after the ENet host was created destroys it and clears both fields, so
// closeRtspTransport does not touch them again.
int connectReliableUdp()
{
    ENetAddress address;
    if (enet_address_set_address(&address, reinterpret_cast<struct sockaddr*>(&Conn.remoteAddr), Conn.addrLen) != 0 ||
        enet_address_set_port(&address, Conn.rtspPortNumber) != 0) {
        return -1;
    }
    // One peer and one channel are enough for a single conversation; the zeros set no bandwidth
    // limit.
    hs.enetHost = enet_host_create(Conn.remoteAddr.ss_family, nullptr, 1, 1, 0, 0);
    if (hs.enetHost == nullptr) {
        return -1;
    }
    // No reply may grow past what the reply parser accepts.
    hs.enetHost->maximumPacketSize = RTSP_MAX_RESPONSE_SIZE;
    hs.enetPeer = enet_host_connect(hs.enetHost, &address, 1, 0);
    if (hs.enetPeer == nullptr) {
        enet_host_destroy(hs.enetHost);
        hs.enetHost = nullptr;
        return -1;
    }

    ENetEvent event;
    // enet_host_connect only starts the connection; the CONNECT event shows that the host has
    // answered.
    int ret = serviceEnetHost(hs.enetHost, &event, kEnetConnectTimeoutMs);
    if (ret <= 0 || event.type != ENET_EVENT_TYPE_CONNECT) {
        Log("RTSP: Failed to connect to UDP port %u: error %d\n", static_cast<unsigned>(Conn.rtspPortNumber),
            errno != 0 ? errno : -1);
        // A packet delivered with an event belongs to the receiver and would leak here.
        if (ret > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
            enet_packet_destroy(event.packet);
        }
        // The peer is part of the ENet host's memory, so it must be reset before the host is
        // destroyed.
        enet_peer_reset(hs.enetPeer);
        enet_host_destroy(hs.enetHost);
        hs.enetPeer = nullptr;
        hs.enetHost = nullptr;
        return -1;
    }
    // Sends what ENet has queued now, instead of at the next service call.
    enet_host_flush(hs.enetHost);
    return 0;
}

} // namespace

// After true the caller must release response with freeMessage; after false it was not filled in.
// expectingPayload matters only for reliable UDP, since TCP reads until the host closes.
bool transactRtspMessage(PRTSP_MESSAGE request, PRTSP_MESSAGE response, bool expectingPayload, int* error)
{
    if (Conn.connectionInterrupted) {
        *error = -1;
        return false;
    }
    if (hs.transport == RtspTransport::ReliableUdp) {
        return transactEnet(request, response, expectingPayload, error);
    }
    return transactTcp(request, response, error);
}

// hs.transport must be set before this call. On -1 one of the contexts may already exist, and
// closeRtspTransport releases it.
int openRtspTransport(void)
{
    hs.encryptCtx = PltCreateCryptoContext();
    hs.decryptCtx = PltCreateCryptoContext();
    if (hs.encryptCtx == nullptr || hs.decryptCtx == nullptr) {
        return -1;
    }
    return hs.transport == RtspTransport::ReliableUdp ? connectReliableUdp() : 0;
}

// Each handle is tested and then cleared, so this also works after a partly failed open, and a
// second call does nothing. Resetting the peer drops the connection without telling the host.
void closeRtspTransport(void)
{
    if (hs.enetHost != nullptr) {
        if (hs.enetPeer != nullptr) {
            enet_peer_reset(hs.enetPeer);
        }
        enet_host_destroy(hs.enetHost);
    }
    hs.enetHost = nullptr;
    hs.enetPeer = nullptr;
    if (hs.encryptCtx != nullptr) {
        PltDestroyCryptoContext(hs.encryptCtx);
    }
    if (hs.decryptCtx != nullptr) {
        PltDestroyCryptoContext(hs.decryptCtx);
    }
    hs.encryptCtx = nullptr;
    hs.decryptCtx = nullptr;
}
