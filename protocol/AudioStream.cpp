// The audio stream: the UDP socket the host's Opus packets arrive on, the
// pings that keep the host's audio path open, the receive thread that feeds
// the audio RTP queue, and the decoder thread that hands packets to the
// renderer.
#include "Endian.h"
#include "Internal.h"
#include "LinkedBlockingQueue.h"
#include "PlatformCrypto.h"
#include "RtpAudioQueue.h"
#include "RtspState.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Every received packet lives in one of these, the datagram right after it.
typedef struct _QUEUED_AUDIO_PACKET {
    // The queue link is part of the packet, so queuing needs no allocation, and the link dies with
    // the packet: nothing may follow it after the free.
    LINKED_BLOCKING_QUEUE_ENTRY entry;
    // Datagram length; 0 marks a packet lost on the network.
    uint16_t size;
} QUEUED_AUDIO_PACKET, *PQUEUED_AUDIO_PACKET;

// Distance from the holder to its datagram. RtpaGetQueuedPacket gets the same value, so packets
// coming out of the RTP queue have room for the holder in front as well.
constexpr int kHolderHeaderSize = static_cast<int>(sizeof(QUEUED_AUDIO_PACKET));
// In packets, not milliseconds: with 5 ms packets a full queue holds 30 * 5 = 150 ms of audio.
constexpr int kPacketQueueBound = 30;
constexpr int kPingIntervalMs = 500;
// Also bounds how long the receive thread takes to notice an interrupt, and is the step in which
// the wait for the first packet is measured.
constexpr int kReceiveTimeoutMs = 100;

// The audio stream of the one connection.
typedef struct _AUDIO_STREAM {
    // INVALID_SOCKET means no socket was bound; startAudioStream relies on it to refuse a start.
    SOCKET socket = INVALID_SOCKET;
    PPLT_CRYPTO_CONTEXT cipher;
    // Received packets on their way to the decoder thread.
    LINKED_BLOCKING_QUEUE packetQueue;
    // True only while both the queue and the cipher exist. It guards the pending-frame query and
    // the teardown.
    std::atomic<bool> packetQueueCreated;
    AUDIO_FEC_QUEUE rtpQueue;
    uint16_t lastSequence;
    // Atomic because the receive thread sets it while stopAudioStream reads it before joining that
    // thread.
    std::atomic<bool> receivedFirstAudio;
    bool pingThreadStarted;
    bool decoderThreadStarted;
    // A packet's IV starts with this plus its sequence number.
    uint32_t ivBase;

    PLT_THREAD pingThread;
    PLT_THREAD receiveThread;
    PLT_THREAD decoderThread;
} AUDIO_STREAM;

AUDIO_STREAM audioStream;

// At the stage's start: everything the queue and cipher initializers do not
// set.
void resetAudioStream(void)
{
    audioStream.socket = INVALID_SOCKET;
    audioStream.cipher = nullptr;
    audioStream.packetQueueCreated = false;
    audioStream.lastSequence = 0;
    audioStream.receivedFirstAudio = false;
    audioStream.pingThreadStarted = false;
    audioStream.decoderThreadStarted = false;
    // The first four bytes of riIv as a big-endian number, so the stream configuration must be
    // filled in before this runs.
    audioStream.ivBase = ReadBe32(Conn.streamConfig.riIv);
}
char* datagramOf(PQUEUED_AUDIO_PACKET packet)
{
    return reinterpret_cast<char*>(packet) + kHolderHeaderSize;
}

// With direct submit the receive thread decodes by itself: no decoder thread is started and
// packetQueue stays unused.
bool directSubmit()
{
    return (Conn.audioCallbacks.capabilities & CAPABILITY_DIRECT_SUBMIT) != 0;
}

void freePacketList(LINKED_BLOCKING_QUEUE_ENTRY* entry)
{
    while (entry != nullptr) {
        // The link lies inside the block that is about to be freed, so the next pointer has to be
        // read first.
        LINKED_BLOCKING_QUEUE_ENTRY* next = entry->next;
        free(entry->data);
        entry = next;
    }
}

// Works on its own copy of the host address and changes only the port, whose place depends on the
// address family. Runs until destroyAudioStream interrupts and joins it, which is after the other
// audio threads have ended.
void pingThreadProc(void*)
{
    struct sockaddr_storage target = Conn.remoteAddr;
    if (target.ss_family == AF_INET6) {
        reinterpret_cast<struct sockaddr_in6*>(&target)->sin6_port = htons(Conn.audioPortNumber);
    }
    else {
        reinterpret_cast<struct sockaddr_in*>(&target)->sin_port = htons(Conn.audioPortNumber);
    }

    uint32_t counter = 0;
    while (!PltIsThreadInterrupted(&audioStream.pingThread)) {
        // A first byte of 0 means no ping payload was learned, and the plain four-byte ping is
        // sent instead.
        if (RtspState.learned.audioPingPayload[0] != 0) {
            char ping[20];
            memcpy(ping, RtspState.learned.audioPingPayload, 16);
            // The 20 bytes are the 16-byte payload and a big-endian counter. It is incremented
            // before use, so the first ping carries 1.
            WriteBe32(ping + 16, ++counter);
            sendto(audioStream.socket, ping, sizeof(ping), 0, reinterpret_cast<struct sockaddr*>(&target),
                   Conn.addrLen);
        }
        else {
            sendto(audioStream.socket, "PING", 4, 0, reinterpret_cast<struct sockaddr*>(&target), Conn.addrLen);
        }
        // An interruptible sleep lets the teardown join this thread without sitting out the rest
        // of the interval.
        PltSleepMsInterruptible(&audioStream.pingThread, kPingIntervalMs);
    }
}

// Runs on the receive thread with direct submit and on the decoder thread otherwise, never on
// both, so lastSequence needs no lock. The RTP header must already be in host byte order. The
// packet stays with the caller.
void decodeInputData(PQUEUED_AUDIO_PACKET packet)
{
    if (packet->size == 0) {
        // Lost on the network: the renderer conceals it.
        Conn.audioCallbacks.decodeAndPlaySample(nullptr, 0);
        return;
    }

    PRTP_PACKET rtp = reinterpret_cast<PRTP_PACKET>(datagramOf(packet));
    // The cast makes the check follow the 16-bit wrap: after 65535 the sum 65536 becomes 0, which
    // is the next number expected. A lastSequence of 0 means there is nothing to compare with. A
    // gap is only logged, and the packet is still played.
    if (audioStream.lastSequence != 0 && static_cast<uint16_t>(audioStream.lastSequence + 1) != rtp->sequenceNumber) {
        Log("Network dropped audio data (expected %d, but received %d)\n", audioStream.lastSequence + 1,
            rtp->sequenceNumber);
    }
    audioStream.lastSequence = rtp->sequenceNumber;

    char* payload = datagramOf(packet) + sizeof(RTP_PACKET);
    int payloadLength = packet->size - static_cast<int>(sizeof(RTP_PACKET));
    if (RtspState.learned.audioEncryptionEnabled) {
        unsigned char iv[16] = {};
        // Only the first four IV bytes vary and the other twelve stay zero. With ivBase 0x10 and
        // sequence number 5 the IV begins 00 00 00 15. The sum wraps at 32 bits.
        WriteBe32(iv, audioStream.ivBase + rtp->sequenceNumber);

        // Holds a whole datagram; CBC decryption yields no more bytes than it is given, and the
        // payload is shorter than its datagram.
        unsigned char plaintext[RTPA_MAX_DATAGRAM];
        int plaintextLength = 0;
        // Reset and finish on every call make each packet decrypt on its own, so a lost packet
        // does not spoil the ones after it.
        if (!PltDecryptMessage(audioStream.cipher, CRYPTO_AES_128_CBC, CRYPTO_FLAG_RESET | CRYPTO_FLAG_FINISH,
                               reinterpret_cast<const unsigned char*>(Conn.streamConfig.riKey), 16, iv,
                               sizeof(iv), nullptr, 0, reinterpret_cast<unsigned char*>(payload),
                               payloadLength, plaintext, sizeof(plaintext), &plaintextLength)) {
            Log("Failed to decrypt audio packet (sequence number: %u)\n", rtp->sequenceNumber);
            return;
        }
        Conn.audioCallbacks.decodeAndPlaySample(reinterpret_cast<char*>(plaintext), plaintextLength);
    }
    else {
        Conn.audioCallbacks.decodeAndPlaySample(payload, payloadLength);
    }
}

// Hands one packet on; false when the thread must end (the queue shut down).
// Takes ownership of the packet unless it is decoded here.
bool queuePacket(PQUEUED_AUDIO_PACKET packet)
{
    for (;;) {
        int err = LbqOfferQueueItem(&audioStream.packetQueue, packet, &packet->entry);
        if (err == LBQ_SUCCESS) {
            return true;
        }
        if (err == LBQ_BOUND_EXCEEDED) {
            // Latency is worse than a gap: drop the backlog.
            Log("Audio packet queue overflow\n");
            // Empties the whole queue, then the loop offers the same packet again, so the newest
            // audio survives and the older packets are lost.
            freePacketList(LbqFlushQueueItems(&audioStream.packetQueue));
            continue;
        }
        // Any other result ends the thread. The packet is freed here, so the caller must not use
        // it after either outcome.
        free(packet);
        return false;
    }
}

// Owns one receive buffer at a time and reuses it until the buffer is handed to the decoder queue;
// only then is a new one allocated. Datagrams pass the resync skip, then the RTP queue, which
// decides whether this packet can go on at once or whether queued ones are ready.
void receiveThreadProc(void*)
{
    // Number of data packets to discard at the start, worth about 500 ms: 100 packets of 5 ms, or
    // 50 of 10 ms.
    int resyncCount = 500 / RtspState.learned.audioPacketDuration;
    uint32_t waitingForAudioMs = 0;
    PQUEUED_AUDIO_PACKET packet = nullptr;

    setNonFatalRecvTimeoutMs(audioStream.socket, kReceiveTimeoutMs);

    while (!PltIsThreadInterrupted(&audioStream.receiveThread)) {
        if (packet == nullptr) {
            packet = static_cast<PQUEUED_AUDIO_PACKET>(malloc(kHolderHeaderSize + RTPA_MAX_DATAGRAM));
            if (packet == nullptr) {
                Log("Audio Receive: malloc() failed\n");
                asyncConnectionTerminated(-1);
                break;
            }
        }

        // Datagrams from anyone but the host are dropped by the receive.
        int received = recvUdpSocketFromHost(audioStream.socket, datagramOf(packet), RTPA_MAX_DATAGRAM,
                                             false, &Conn.remoteAddr);
        if (received < 0) {
            // Saved before logging, because the listener's log function may change errno.
            int err = errno;
            Log("Audio Receive: recvUdpSocket() failed: %d\n", err);
            asyncConnectionTerminated(err != 0 ? err : -1);
            break;
        }
        if (received == 0) {
            // A timeout, not an error. Three of them before the first packet make the log report
            // 300 ms.
            if (!audioStream.receivedFirstAudio) {
                waitingForAudioMs += kReceiveTimeoutMs;
            }
            else {
                // The host paused: what comes next is already current.
                resyncCount = 0;
            }
            continue;
        }
        if (received < static_cast<int>(sizeof(RTP_PACKET))) {
            continue;
        }

        PRTP_PACKET rtp = reinterpret_cast<PRTP_PACKET>(datagramOf(packet));
        if (!audioStream.receivedFirstAudio) {
            audioStream.receivedFirstAudio = true;
            Log("Received first audio packet after %d ms\n", static_cast<int>(waitingForAudioMs));
            Log("Initial audio resync period: %d milliseconds\n", resyncCount * RtspState.learned.audioPacketDuration);
        }
        if (resyncCount > 0) {
            // Other payload types are discarded too but do not count, since only data packets
            // stand for playing time.
            if (rtp->packetType == RTPA_DATA_PAYLOAD_TYPE) {
                resyncCount--;
            }
            continue;
        }

        // Converted in place, once, after the skip: the RTP queue and decodeInputData read these
        // fields in host order.
        rtp->sequenceNumber = ntohs(rtp->sequenceNumber);
        rtp->timestamp = ntohl(rtp->timestamp);
        rtp->ssrc = ntohl(rtp->ssrc);
        // Never 0 here, as shorter datagrams than the RTP header were dropped above, so a real
        // packet cannot look like the loss marker.
        packet->size = static_cast<uint16_t>(received);

        int result = RtpaAddPacket(&audioStream.rtpQueue, rtp, static_cast<uint16_t>(received));
        if (result == RTPQ_RET_HANDLE_NOW) {
            if (directSubmit()) {
                decodeInputData(packet);
            }
            else {
                PQUEUED_AUDIO_PACKET handedOn = packet;
                // Cleared before the call because queuePacket takes the packet even when it fails;
                // otherwise the free at the end would release it twice.
                packet = nullptr;
                if (!queuePacket(handedOn)) {
                    break;
                }
            }
        }
        else if (result == RTPQ_RET_PACKET_READY) {
            bool stop = false;
            uint16_t length;
            PQUEUED_AUDIO_PACKET queued;
            // One arrival can release several packets, so the queue is drained until it returns
            // null. Each returned block belongs to this loop, and a length of 0 reaches the
            // decoder as a lost packet.
            while ((queued = static_cast<PQUEUED_AUDIO_PACKET>(
                        RtpaGetQueuedPacket(&audioStream.rtpQueue, kHolderHeaderSize, &length))) != nullptr) {
                queued->size = length;
                if (directSubmit()) {
                    decodeInputData(queued);
                    free(queued);
                }
                else if (!queuePacket(queued)) {
                    stop = true;
                    break;
                }
            }
            // The break above leaves only the inner loop; this one ends the thread.
            if (stop) {
                break;
            }
        }
    }

    free(packet);
}

void decoderThreadProc(void*)
{
    while (!PltIsThreadInterrupted(&audioStream.decoderThread)) {
        void* data;
        // Blocks until a packet arrives. The shutdown signal from stopAudioStream is what gets the
        // thread out of an empty queue.
        if (LbqWaitForQueueElement(&audioStream.packetQueue, &data) != LBQ_SUCCESS) {
            return;
        }
        PQUEUED_AUDIO_PACKET packet = static_cast<PQUEUED_AUDIO_PACKET>(data);
        decodeInputData(packet);
        free(packet);
    }
}

void closeAudioSocket()
{
    if (audioStream.socket != INVALID_SOCKET) {
        closeSocket(audioStream.socket);
        audioStream.socket = INVALID_SOCKET;
    }
}

} // namespace

int initializeAudioStream(void)
{
    resetAudioStream();
    // A failure fails the stage, and destroyAudioStream is never called for
    // it: what was made is undone here.
    int err = LbqInitializeLinkedBlockingQueue(&audioStream.packetQueue, kPacketQueueBound);
    if (err != 0) {
        return err;
    }
    audioStream.cipher = PltCreateCryptoContext();
    if (audioStream.cipher == nullptr) {
        LbqDestroyLinkedBlockingQueue(&audioStream.packetQueue);
        return -1;
    }
    // Set last, so that nobody sees the queue as usable while this function can still fail.
    audioStream.packetQueueCreated = true;
    RtpaInitializeQueue(&audioStream.rtpQueue);
    return 0;
}

// Binds the socket and starts the pings once the audio port is known, before the receive thread
// exists. A repeated call does nothing. It reports no error: startAudioStream finds out from the
// socket.
void notifyAudioPortNegotiationComplete(void)
{
    if (audioStream.socket != INVALID_SOCKET) {
        return;
    }
    audioStream.socket =
        bindUdpSocket(Conn.remoteAddr.ss_family, &Conn.localAddr, Conn.localAddrLen, 0, SOCK_QOS_TYPE_AUDIO);
    if (audioStream.socket == INVALID_SOCKET) {
        // Nothing to ping from; the stream then simply receives nothing.
        return;
    }
    // Without the ping thread the socket is kept, and the stream can still start.
    if (PltCreateThread("AudioPing", pingThreadProc, nullptr, &audioStream.pingThread) != 0) {
        return;
    }
    audioStream.pingThreadStarted = true;
}

void destroyAudioStream(void)
{
    if (audioStream.socket != INVALID_SOCKET) {
        if (audioStream.pingThreadStarted) {
            // The ping thread sends on this socket, so it has to be joined before the socket is
            // closed.
            PltInterruptThread(&audioStream.pingThread);
            PltJoinThread(&audioStream.pingThread);
            audioStream.pingThreadStarted = false;
        }
        closeAudioSocket();
    }
    if (audioStream.cipher != nullptr) {
        PltDestroyCryptoContext(audioStream.cipher);
        audioStream.cipher = nullptr;
    }
    if (audioStream.packetQueueCreated) {
        // Destroying the queue hands back the packets nobody decoded, and they are freed here.
        freePacketList(LbqDestroyLinkedBlockingQueue(&audioStream.packetQueue));
        audioStream.packetQueueCreated = false;
    }
    RtpaCleanupQueue(&audioStream.rtpQueue);
}

int startAudioStream(void* audioContext, int arFlags)
{
    OPUS_MULTISTREAM_CONFIGURATION chosen = RtspState.learned.highQualitySurroundEnabled
                                                ? RtspState.learned.highQualityOpusConfig
                                                : RtspState.learned.normalQualityOpusConfig;
    // Opus runs at 48 kHz, which is 48 samples per millisecond: 5 ms packets give 240 samples. The
    // change is made to a copy, so the learned configuration stays as it was.
    chosen.samplesPerFrame = 48 * RtspState.learned.audioPacketDuration;

    int err = Conn.audioCallbacks.init(Conn.streamConfig.audioConfiguration, &chosen, audioContext, arFlags);
    // A renderer whose init failed is neither stopped nor cleaned up.
    if (err != 0) {
        return err;
    }
    Conn.audioCallbacks.start();

    if (audioStream.socket == INVALID_SOCKET) {
        // The handshake never told us the port, or the bind failed there.
        Conn.audioCallbacks.stop();
        Conn.audioCallbacks.cleanup();
        return -1;
    }

    // The renderer is running by now, so each failure from here on stops and cleans it up itself:
    // a failed stage is not counted, and stopAudioStream runs only for a counted one.
    err = PltCreateThread("AudioRecv", receiveThreadProc, nullptr, &audioStream.receiveThread);
    if (err != 0) {
        Conn.audioCallbacks.stop();
        closeAudioSocket();
        Conn.audioCallbacks.cleanup();
        return err;
    }

    if (!directSubmit()) {
        err = PltCreateThread("AudioDec", decoderThreadProc, nullptr, &audioStream.decoderThread);
        if (err != 0) {
            Conn.audioCallbacks.stop();
            PltInterruptThread(&audioStream.receiveThread);
            PltJoinThread(&audioStream.receiveThread);
            closeAudioSocket();
            Conn.audioCallbacks.cleanup();
            return err;
        }
        audioStream.decoderThreadStarted = true;
    }
    return 0;
}

void stopAudioStream(void)
{
    if (!audioStream.receivedFirstAudio) {
        Log("No audio traffic was ever received from the host!\n");
    }
    Conn.audioCallbacks.stop();

    PltInterruptThread(&audioStream.receiveThread);
    if (audioStream.decoderThreadStarted) {
        // Wakes a decoder thread waiting on an empty queue and makes further offers fail. Both
        // threads are told to end before either is joined.
        LbqSignalQueueShutdown(&audioStream.packetQueue);
        PltInterruptThread(&audioStream.decoderThread);
    }
    PltJoinThread(&audioStream.receiveThread);
    if (audioStream.decoderThreadStarted) {
        PltJoinThread(&audioStream.decoderThread);
        audioStream.decoderThreadStarted = false;
    }

    // Must follow the joins, because either thread may be inside decodeAndPlaySample until then.
    Conn.audioCallbacks.cleanup();
}

int CsGetPendingAudioFrames(void)
{
    return audioStream.packetQueueCreated ? LbqGetItemCount(&audioStream.packetQueue) : 0;
}

int CsGetPendingAudioDuration(void)
{
    // Four waiting packets of 5 ms are 20 ms. With direct submit nothing is queued and the result
    // is 0.
    return CsGetPendingAudioFrames() * RtspState.learned.audioPacketDuration;
}

const RTP_AUDIO_STATS* CsGetRTPAudioStats(void)
{
    // Points into the live queue, so the numbers keep changing while the stream runs. The caller
    // must not free it.
    return &audioStream.rtpQueue.stats;
}
