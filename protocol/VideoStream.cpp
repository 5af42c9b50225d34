// The video stream: the UDP socket the host's video arrives on, its receive,
// decoder and ping threads, and the watches for a stream that never starts.
#include "PlatformCrypto.h"
#include "RtpVideoQueue.h"
#include "VideoWire.h"
#include "RtspState.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Test hook: the number of 100 ms receive time-outs that make up the
// no-video watch.
int videoStreamNoVideoTimeoutLimit = 100;

namespace {

constexpr int kEncryptedPrefix = 32; // IV 12, frame index 4, tag 16
constexpr int kFirstFramePort = 47996;
// Datagrams taken from the socket per system call: at 4K and 120 frames per
// second one call per datagram is most of the stream's processor time.
constexpr int kReceiveBatch = 32;
// On a fast link the host's datagrams come one system call apart, so each
// receive finds one or two and every few datagrams cost a wake-up. When a
// receive did not fill the batch (no backlog) and the block under way is still
// far from whole, the thread waits a moment for the rest to gather; a block
// close to whole is never kept waiting, so frames are not delayed.
constexpr int kFarFromWholeShards = 8;
constexpr int kGatherPauseUs = 50;

// The video stream of the one connection.
typedef struct _VIDEO_STREAM {
    // closeVideoSockets tests for INVALID_SOCKET, so this value marks a descriptor that was never
    // opened or is already closed.
    SOCKET socket = INVALID_SOCKET;
    // Open only while the stream starts, on hosts that want it.
    SOCKET firstFrameSocket = INVALID_SOCKET;
    // Lives from initializeVideoStream to destroyVideoStream, and so outlasts the receive thread
    // that decrypts with it.
    PPLT_CRYPTO_CONTEXT cipher;
    // Atomic because the receive thread sets it while stopVideoStream reads it from another
    // thread.
    std::atomic<bool> receivedFirstPacket;
    // After the reset only the receive thread touches this, so it needs no atomic.
    uint64_t firstPacketMs;
    std::atomic<bool> keyFrameReceived;
    VIDEO_FEC_QUEUE rtpQueue;
    PLT_THREAD receiveThread;
    PLT_THREAD decoderThread;
    PLT_THREAD pingThread;
    // Each started flag is set only once PltCreateThread has succeeded, and tells stopThread
    // whether there is a thread to join.
    bool receiveThreadStarted;
    bool decoderThreadStarted;
    bool pingThreadStarted;
} VIDEO_STREAM;

VIDEO_STREAM videoStream;

// At the stage's start: everything the depacketizer, cipher and queue
// initializers do not set.
void resetVideoStream(void)
{
    videoStream.socket = INVALID_SOCKET;
    videoStream.firstFrameSocket = INVALID_SOCKET;
    videoStream.cipher = nullptr;
    videoStream.receivedFirstPacket = false;
    videoStream.firstPacketMs = 0;
    videoStream.keyFrameReceived = false;
    videoStream.receiveThreadStarted = false;
    videoStream.decoderThreadStarted = false;
    videoStream.pingThreadStarted = false;
}

uint64_t streamMillis(void)
{
    return PltGetMillis();
}

// receiveThreadProc asks once at its start, so a change of the feature bits during a stream does
// not alter how datagrams are read.
bool videoEncrypted(void)
{
    return (RtspState.learned.encryptionFeaturesEnabled & SS_ENC_VIDEO) != 0;
}

// Falls back to -1 so that a failure is never reported as 0, which callers take for success.
int lastError(void)
{
    return errno != 0 ? errno : -1;
}

// False when the stream must end: no video arrived within the limit.
bool noteEmptyReceive(int* timeouts)
{
    // Time-outs count only until the first packet. At the default limit of 100, the hundredth
    // empty receive of 100 ms ends the stream, after about 10 seconds.
    if (!videoStream.receivedFirstPacket) {
        if (++*timeouts >= videoStreamNoVideoTimeoutLimit) {
            Log("Terminating connection due to lack of video traffic\n");
            Conn.listenerCallbacks.connectionTerminated(TERMINATION_NO_VIDEO_RECEIVED);
            return false;
        }
    }
    return true;
}

// Each pass refills empty buffer slots, receives a batch, then opens, checks and queues the
// datagrams one by one. A slot's buffer belongs to this thread until RtpvAddPacket returns 0;
// otherwise the slot keeps it for the next receive. Fatal errors are reported through
// connectionTerminated and end the loop.
void receiveThreadProc(void*)
{
    const int packetSize = Conn.streamConfig.packetSize;
    const int datagramSize = packetSize + 16;
    const bool encrypted = videoEncrypted();
    // The thread must wake regularly to notice an interrupt and to count time-outs. If the socket
    // does not accept a receive time-out, the batch receive is told to use select instead.
    const bool useSelect = setNonFatalRecvTimeoutMs(videoStream.socket, 100) < 0;
    // With a packetSize of 1024, a plain datagram may take 1040 bytes and an encrypted one 1072.
    const int receiveSize = encrypted ? datagramSize + kEncryptedPrefix : datagramSize;

    // Plain datagrams land in the packet buffers themselves; encrypted ones
    // in staging, and are opened into the packet buffers.
    char* staging = nullptr;
    char* stagingSlots[kReceiveBatch];
    if (encrypted) {
        // One allocation is cut into equal slots, so a single free at the end releases them
        // together.
        staging = static_cast<char*>(malloc((size_t)receiveSize * kReceiveBatch));
        if (staging == nullptr) {
            Log("Video Receive: malloc() failed\n");
            Conn.listenerCallbacks.connectionTerminated(-1);
            return;
        }
        for (int i = 0; i < kReceiveBatch; i++) {
            stagingSlots[i] = staging + (size_t)i * (size_t)receiveSize;
        }
    }

    // A null slot means "needs a buffer", so the first pass allocates the whole set.
    char* buffers[kReceiveBatch] = {};
    int lengths[kReceiveBatch];
    int timeouts = 0;
    bool running = true;
    while (running && !PltIsThreadInterrupted(&videoStream.receiveThread)) {
        // The slots whose packets the queue kept need buffers again.
        for (int i = 0; i < kReceiveBatch && running; i++) {
            if (buffers[i] == nullptr) {
                buffers[i] = RtpvAllocatePacketBuffer(packetSize);
                if (buffers[i] == nullptr) {
                    Log("Video Receive: malloc() failed\n");
                    Conn.listenerCallbacks.connectionTerminated(-1);
                    running = false;
                }
            }
        }
        // Leaves by break rather than return, so the buffers already allocated are still freed
        // below.
        if (!running) {
            break;
        }

        int received = recvUdpSocketBatchFromHost(videoStream.socket, encrypted ? stagingSlots : buffers, receiveSize,
                                                  lengths, kReceiveBatch, useSelect, &Conn.remoteAddr);
        if (received < 0) {
            // Fetched before Log runs, since later library calls may change errno.
            int err = lastError();
            Log("Video Receive: recvUdpSocket() failed: %d\n", err);
            Conn.listenerCallbacks.connectionTerminated(err);
            break;
        }
        if (received == 0) {
            running = noteEmptyReceive(&timeouts);
            continue;
        }

        for (int i = 0; i < received && running; i++) {
            // Tested again between datagrams so that a stop need not wait for a whole batch to be
            // processed.
            if (i > 0 && PltIsThreadInterrupted(&videoStream.receiveThread)) {
                break;
            }
            // An empty datagram counts as no datagram.
            if (lengths[i] == 0) {
                running = noteEmptyReceive(&timeouts);
                continue;
            }

            // This time is an estimate from the count of empty receives: 7 of them log 700 ms. It
            // is stored before the flag is raised, and the key frame check below measures from it.
            if (!videoStream.receivedFirstPacket) {
                Log("Received first video packet after %d ms\n", timeouts * 100);
                videoStream.firstPacketMs = streamMillis();
                videoStream.receivedFirstPacket = true;
            }
            // The host gets 10 seconds from the first packet to deliver a key frame. The check
            // runs as datagrams arrive and stops mattering once notifyKeyFrameReceived has been
            // called.
            if (!videoStream.keyFrameReceived && streamMillis() - videoStream.firstPacketMs >= 10000) {
                Log("Terminating connection due to lack of a successful video frame\n");
                Conn.listenerCallbacks.connectionTerminated(TERMINATION_NO_COMPLETE_FRAME);
                running = false;
                break;
            }

            char* buffer = buffers[i];
            int length = lengths[i];
            if (encrypted) {
                const char* sealed = stagingSlots[i];
                // Below 44 bytes (32 of prefix, 12 of RTP header) there is no full packet inside.
                // This also keeps the prefix reads in bounds and the ciphertext length positive.
                if (lengths[i] < RTP_HEADER_LENGTH + kEncryptedPrefix) {
                    continue;
                }
                const uint32_t frameIndex = ReadLe32(sealed + 12);
                // The frame index travels outside the ciphertext, so packets of stale frames are
                // dropped without paying for decryption. Index 0 is exempt from the test.
                if (frameIndex != 0 && RtpvIsStaleFrame(&videoStream.rtpQueue, frameIndex)) {
                    continue;
                }
                // The IV is at offset 0, the tag at 16 and the ciphertext at 32. A 1072-byte
                // datagram thus carries 1040 bytes of ciphertext, which fit the datagramSize given
                // as the output limit.
                if (!PltDecryptMessage(videoStream.cipher, CRYPTO_AES_128_GCM, 0,
                                       reinterpret_cast<const unsigned char*>(Conn.streamConfig.riKey), 16,
                                       reinterpret_cast<const unsigned char*>(sealed), 12,
                                       reinterpret_cast<const unsigned char*>(sealed + 16), 16,
                                       reinterpret_cast<const unsigned char*>(sealed + kEncryptedPrefix),
                                       lengths[i] - kEncryptedPrefix, reinterpret_cast<unsigned char*>(buffer),
                                       datagramSize, &length)) {
                    Log("Failed to decrypt video packet!\n");
                    continue;
                }
            }
            // The byte-order conversion below rewrites bytes 2 to 11, so a shorter packet must not
            // reach it.
            if (length < RTP_HEADER_LENGTH) {
                continue;
            }
            // Must run exactly once per packet and only after decryption; on a little-endian
            // machine a second pass would swap the fields back.
            rtpHeaderToHostOrder(buffer);

            // A return of 0 means the queue kept the buffer. Clearing the slot stops this thread
            // from overwriting or freeing it.
            if (RtpvAddPacket(&videoStream.rtpQueue, buffer, length, RtpvEntryOfBuffer(buffer, packetSize)) == 0) {
                buffers[i] = nullptr;
            }
        }
        // With 12 datagrams received and 20 shards missing the thread pauses; with 8 missing, or a
        // full batch of 32, it goes straight back to the socket.
        if (received < kReceiveBatch && RtpvShardsStillNeeded(&videoStream.rtpQueue) > kFarFromWholeShards) {
            PltPauseUs(kGatherPauseUs);
        }
    }

    // Buffers the queue kept were cleared from their slots, so they are not freed here a second
    // time.
    for (char* buffer : buffers) {
        RtpvFreePacketBuffer(buffer);
    }
    free(staging);
}

// Hands frames from the depacketizer to the renderer one at a time. A false return from the wait
// ends the thread, as does an interrupt seen between frames.
void decoderThreadProc(void*)
{
    while (!PltIsThreadInterrupted(&videoStream.decoderThread)) {
        FRAME_HANDLE handle;
        PDECODE_UNIT unit;
        if (!CsWaitForNextVideoFrame(&handle, &unit)) {
            return;
        }
        // The renderer's result is evaluated first and passed on, so each frame is completed once,
        // after it was submitted.
        CsCompleteVideoFrame(handle, Conn.videoCallbacks.submitDecodeUnit(unit));
    }
}

void pingThreadProc(void*)
{
    // Works on a copy, so setting the port leaves the shared Conn.remoteAddr as it was.
    struct sockaddr_storage target = Conn.remoteAddr;
    if (target.ss_family == AF_INET6) {
        reinterpret_cast<struct sockaddr_in6*>(&target)->sin6_port = htons(Conn.videoPortNumber);
    }
    else {
        reinterpret_cast<struct sockaddr_in*>(&target)->sin_port = htons(Conn.videoPortNumber);
    }

    char ping[20];
    uint32_t counter = 0;
    while (!PltIsThreadInterrupted(&videoStream.pingThread)) {
        int length;
        // A non-zero first byte selects the 20-byte ping: the 16 payload bytes, then a big-endian
        // counter. The counter is raised before use, so the first ping ends in 00 00 00 01.
        if (RtspState.learned.videoPingPayload[0] != 0) {
            counter++;
            memcpy(ping, RtspState.learned.videoPingPayload, 16);
            WriteBe32(ping + 16, counter);
            length = 20;
        }
        else {
            memcpy(ping, "PING", 4);
            length = 4;
        }
        // A lost ping is made up by the next one.
        (void)sendto(videoStream.socket, ping, (size_t)length, 0, reinterpret_cast<struct sockaddr*>(&target),
                     Conn.addrLen);
        // Interruptible, so that stopping does not have to sit out the half second.
        PltSleepMsInterruptible(&videoStream.pingThread, 500);
    }
}

// Interrupts and waits for the thread, then clears the flag, which makes a repeated call do
// nothing.
void stopThread(PLT_THREAD* thread, bool* started)
{
    if (*started) {
        PltInterruptThread(thread);
        PltJoinThread(thread);
        *started = false;
    }
}

// Call it once the threads using the sockets have been joined; a closed descriptor number can be
// reused by the system. Repeated calls are harmless because each socket is marked closed.
void closeVideoSockets(void)
{
    if (videoStream.firstFrameSocket != INVALID_SOCKET) {
        closeSocket(videoStream.firstFrameSocket);
        videoStream.firstFrameSocket = INVALID_SOCKET;
    }
    if (videoStream.socket != INVALID_SOCKET) {
        closeSocket(videoStream.socket);
        videoStream.socket = INVALID_SOCKET;
    }
}

} // namespace

// Must succeed before startVideoStream, which refuses an encrypted stream without a cipher. On
// failure it undoes its own steps, so the caller has nothing to destroy.
int initializeVideoStream(void)
{
    resetVideoStream();
    int err = initializeVideoDepacketizer(Conn.streamConfig.packetSize);
    if (err != 0) {
        return err;
    }
    videoStream.cipher = PltCreateCryptoContext();
    if (videoStream.cipher == nullptr) {
        destroyVideoDepacketizer();
        return -1;
    }
    RtpvInitializeQueue(&videoStream.rtpQueue);
    return 0;
}

// Belongs after stopVideoStream, because the receive thread uses both the cipher and the queue.
void destroyVideoStream(void)
{
    PltDestroyCryptoContext(videoStream.cipher);
    videoStream.cipher = nullptr;
    destroyVideoDepacketizer();
    RtpvCleanupQueue(&videoStream.rtpQueue);
}

void notifyKeyFrameReceived(void)
{
    videoStream.keyFrameReceived = true;
}

void notifyKeyFrameRequested(void)
{
    // The counter is a plain integer in the stats struct, so atomic_ref makes just this increment
    // atomic. Relaxed order is enough, as no other data depends on it.
    std::atomic_ref<uint32_t>(videoStream.rtpQueue.stats.idrRequests).fetch_add(1, std::memory_order_relaxed);
}

// Returns a pointer to the live counters, not a snapshot, so values can change between two reads.
const RTP_VIDEO_STATS* CsGetRTPVideoStats(void)
{
    return &videoStream.rtpQueue.stats;
}

// Brings up renderer, socket, receive thread, optional decoder thread, optional first-frame
// connection and pings, in that order. Each failure takes down what was already up and returns a
// non-zero error.
int startVideoStream(void* rendererContext, int drFlags)
{
    int err = Conn.videoCallbacks.setup(Conn.negotiatedVideoFormat, Conn.streamConfig.width, Conn.streamConfig.height,
                                   Conn.streamConfig.fps, rendererContext, drFlags);
    if (err != 0) {
        return err;
    }

    if (videoEncrypted() && videoStream.cipher == nullptr) {
        Conn.videoCallbacks.cleanup();
        return -1;
    }

    // Cleared so that lastError cannot return a stale value from an earlier call.
    errno = 0;
    // For a packetSize of 1024 the requested buffer is 1024 * 2048 + 32768 = 2129920 bytes.
    videoStream.socket = bindUdpSocket(Conn.remoteAddr.ss_family, &Conn.localAddr, Conn.localAddrLen,
                                Conn.streamConfig.packetSize * 2048 + 32768, SOCK_QOS_TYPE_VIDEO);
    if (videoStream.socket == INVALID_SOCKET) {
        err = lastError();
        Conn.videoCallbacks.cleanup();
        return err;
    }

    // Started ahead of the threads, so the renderer is running before the first frame can reach
    // it.
    Conn.videoCallbacks.start();

    err = PltCreateThread("VideoRecv", receiveThreadProc, nullptr, &videoStream.receiveThread);
    if (err != 0) {
        Conn.videoCallbacks.stop();
        closeVideoSockets();
        Conn.videoCallbacks.cleanup();
        return err;
    }
    videoStream.receiveThreadStarted = true;

    // A renderer with either capability gets no decoder thread, and decoderThreadStarted then
    // stays false.
    if (!(Conn.videoCallbacks.capabilities & (CAPABILITY_DIRECT_SUBMIT | CAPABILITY_PULL_RENDERER))) {
        err = PltCreateThread("VideoDec", decoderThreadProc, nullptr, &videoStream.decoderThread);
        if (err != 0) {
            Conn.videoCallbacks.stop();
            stopThread(&videoStream.receiveThread, &videoStream.receiveThreadStarted);
            closeVideoSockets();
            Conn.videoCallbacks.cleanup();
            return err;
        }
        videoStream.decoderThreadStarted = true;
    }

    // Shared by the failures from here on. Sockets are closed after the joins because the receive
    // thread still reads from one, and the renderer is cleaned up last because the decoder thread
    // calls into it.
    auto unwind = [](void) {
        Conn.videoCallbacks.stop();
        stopVideoDepacketizer();
        stopThread(&videoStream.receiveThread, &videoStream.receiveThreadStarted);
        stopThread(&videoStream.decoderThread, &videoStream.decoderThreadStarted);
        closeVideoSockets();
        Conn.videoCallbacks.cleanup();
    };

    if (HostProfile.firstFrameOverTcp) {
        errno = 0;
        videoStream.firstFrameSocket = connectTcpSocket(&Conn.remoteAddr, Conn.addrLen, kFirstFramePort, 10);
        if (videoStream.firstFrameSocket == INVALID_SOCKET) {
            err = lastError();
            unwind();
            return err;
        }
    }

    // Started after the receive thread, so the socket already has a reader when the first ping
    // asks for video.
    err = PltCreateThread("VideoPing", pingThreadProc, nullptr, &videoStream.pingThread);
    if (err != 0) {
        unwind();
        return err;
    }
    videoStream.pingThreadStarted = true;

    // Nothing is read from this connection here; it is only held open until the ping thread has
    // been created.
    if (videoStream.firstFrameSocket != INVALID_SOCKET) {
        closeSocket(videoStream.firstFrameSocket);
        videoStream.firstFrameSocket = INVALID_SOCKET;
    }
    return 0;
}

// Interrupts the threads together before joining them, so they wind down in parallel instead of
// one after another. Sockets and renderer are released only after the joins, since the threads use
// both.
void stopVideoStream(void)
{
    if (!videoStream.receivedFirstPacket) {
        Log("No video traffic was ever received from the host!\n");
    }
    Conn.videoCallbacks.stop();
    stopVideoDepacketizer();

    if (videoStream.pingThreadStarted) {
        PltInterruptThread(&videoStream.pingThread);
    }
    if (videoStream.receiveThreadStarted) {
        PltInterruptThread(&videoStream.receiveThread);
    }
    if (videoStream.decoderThreadStarted) {
        PltInterruptThread(&videoStream.decoderThread);
    }
    if (videoStream.firstFrameSocket != INVALID_SOCKET) {
        shutdownTcpSocket(videoStream.firstFrameSocket);
    }
    stopThread(&videoStream.pingThread, &videoStream.pingThreadStarted);
    stopThread(&videoStream.receiveThread, &videoStream.receiveThreadStarted);
    stopThread(&videoStream.decoderThread, &videoStream.decoderThreadStarted);
    closeVideoSockets();
    Conn.videoCallbacks.cleanup();
}
