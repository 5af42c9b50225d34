// The video stream: the UDP socket the host's video arrives on, its receive,
// decoder and ping threads, and the watches for a stream that never starts.
#include "PlatformCrypto.h"
#include "RtpVideoQueue.h"
#include "VideoWire.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Test hooks: the clock of the no-key-frame watch and the number of 100 ms
// receive time-outs that make up the no-video watch.
uint64_t (*videoStreamClockForTesting)(void) = nullptr;
int videoStreamNoVideoTimeoutLimit = 100;

namespace {

constexpr int kEncryptedPrefix = 32; // IV 12, frame index 4, tag 16
constexpr int kFirstFramePort = 47996;
// Datagrams taken from the socket per system call: at 4K and 120 frames per
// second one call per datagram is most of the stream's processor time.
constexpr int kReceiveBatch = 32;

SOCKET videoSocket = INVALID_SOCKET;
SOCKET firstFrameSocket = INVALID_SOCKET;
PPLT_CRYPTO_CONTEXT videoCipher;
std::atomic<bool> receivedFirstPacket;
uint64_t firstPacketMs;
std::atomic<bool> keyFrameReceived;
VIDEO_FEC_QUEUE rtpQueue;
PLT_THREAD receiveThread;
PLT_THREAD decoderThread;
PLT_THREAD pingThread;
bool receiveThreadStarted;
bool decoderThreadStarted;
bool pingThreadStarted;

uint64_t streamMillis(void)
{
    return videoStreamClockForTesting != nullptr ? videoStreamClockForTesting() : PltGetMillis();
}

bool videoEncrypted(void)
{
    return (EncryptionFeaturesEnabled & SS_ENC_VIDEO) != 0;
}

int lastError(void)
{
    return errno != 0 ? errno : -1;
}

// False when the stream must end: no video arrived within the limit.
bool noteEmptyReceive(int* timeouts)
{
    if (!receivedFirstPacket) {
        if (++*timeouts >= videoStreamNoVideoTimeoutLimit) {
            Log("Terminating connection due to lack of video traffic\n");
            ListenerCallbacks.connectionTerminated(TERMINATION_NO_VIDEO_RECEIVED);
            return false;
        }
    }
    return true;
}

void receiveThreadProc(void*)
{
    const int packetSize = StreamConfig.packetSize;
    const int datagramSize = packetSize + 16;
    const bool encrypted = videoEncrypted();
    const bool useSelect = setNonFatalRecvTimeoutMs(videoSocket, 100) < 0;
    const int receiveSize = encrypted ? datagramSize + kEncryptedPrefix : datagramSize;

    // Plain datagrams land in the packet buffers themselves; encrypted ones
    // in staging, and are opened into the packet buffers.
    char* staging = nullptr;
    char* stagingSlots[kReceiveBatch];
    if (encrypted) {
        staging = static_cast<char*>(malloc((size_t)receiveSize * kReceiveBatch));
        if (staging == nullptr) {
            Log("Video Receive: malloc() failed\n");
            ListenerCallbacks.connectionTerminated(-1);
            return;
        }
        for (int i = 0; i < kReceiveBatch; i++) {
            stagingSlots[i] = staging + (size_t)i * (size_t)receiveSize;
        }
    }

    char* buffers[kReceiveBatch] = {};
    int lengths[kReceiveBatch];
    int timeouts = 0;
    bool running = true;
    while (running && !PltIsThreadInterrupted(&receiveThread)) {
        // The slots whose packets the queue kept need buffers again.
        for (int i = 0; i < kReceiveBatch && running; i++) {
            if (buffers[i] == nullptr) {
                buffers[i] = RtpvAllocatePacketBuffer(packetSize);
                if (buffers[i] == nullptr) {
                    Log("Video Receive: malloc() failed\n");
                    ListenerCallbacks.connectionTerminated(-1);
                    running = false;
                }
            }
        }
        if (!running) {
            break;
        }

        int received = recvUdpSocketBatchFromHost(videoSocket, encrypted ? stagingSlots : buffers, receiveSize,
                                                  lengths, kReceiveBatch, useSelect, &RemoteAddr);
        if (received < 0) {
            int err = lastError();
            Log("Video Receive: recvUdpSocket() failed: %d\n", err);
            ListenerCallbacks.connectionTerminated(err);
            break;
        }
        if (received == 0) {
            running = noteEmptyReceive(&timeouts);
            continue;
        }

        for (int i = 0; i < received && running; i++) {
            if (i > 0 && PltIsThreadInterrupted(&receiveThread)) {
                break;
            }
            // An empty datagram counts as no datagram.
            if (lengths[i] == 0) {
                running = noteEmptyReceive(&timeouts);
                continue;
            }

            if (!receivedFirstPacket) {
                Log("Received first video packet after %d ms\n", timeouts * 100);
                firstPacketMs = streamMillis();
                receivedFirstPacket = true;
            }
            if (!keyFrameReceived && streamMillis() - firstPacketMs >= 10000) {
                Log("Terminating connection due to lack of a successful video frame\n");
                ListenerCallbacks.connectionTerminated(TERMINATION_NO_COMPLETE_FRAME);
                running = false;
                break;
            }

            char* buffer = buffers[i];
            int length = lengths[i];
            if (encrypted) {
                const char* sealed = stagingSlots[i];
                if (lengths[i] < RTP_HEADER_LENGTH + kEncryptedPrefix) {
                    continue;
                }
                const uint32_t frameIndex = ReadLe32(sealed + 12);
                if (frameIndex != 0 && RtpvIsStaleFrame(&rtpQueue, frameIndex)) {
                    continue;
                }
                if (!PltDecryptMessage(videoCipher, CRYPTO_AES_128_GCM, 0,
                                       reinterpret_cast<const unsigned char*>(StreamConfig.riKey), 16,
                                       reinterpret_cast<const unsigned char*>(sealed), 12,
                                       reinterpret_cast<const unsigned char*>(sealed + 16), 16,
                                       reinterpret_cast<const unsigned char*>(sealed + kEncryptedPrefix),
                                       lengths[i] - kEncryptedPrefix, reinterpret_cast<unsigned char*>(buffer),
                                       datagramSize, &length)) {
                    Log("Failed to decrypt video packet!\n");
                    continue;
                }
            }
            if (length < RTP_HEADER_LENGTH) {
                continue;
            }
            rtpHeaderToHostOrder(buffer);

            if (RtpvAddPacket(&rtpQueue, buffer, length, RtpvEntryOfBuffer(buffer, packetSize)) == 0) {
                buffers[i] = nullptr;
            }
        }
    }

    for (char* buffer : buffers) {
        RtpvFreePacketBuffer(buffer);
    }
    free(staging);
}

void decoderThreadProc(void*)
{
    while (!PltIsThreadInterrupted(&decoderThread)) {
        FRAME_HANDLE handle;
        PDECODE_UNIT unit;
        if (!CsWaitForNextVideoFrame(&handle, &unit)) {
            return;
        }
        CsCompleteVideoFrame(handle, VideoCallbacks.submitDecodeUnit(unit));
    }
}

void pingThreadProc(void*)
{
    struct sockaddr_storage target = RemoteAddr;
    if (target.ss_family == AF_INET6) {
        reinterpret_cast<struct sockaddr_in6*>(&target)->sin6_port = htons(VideoPortNumber);
    }
    else {
        reinterpret_cast<struct sockaddr_in*>(&target)->sin_port = htons(VideoPortNumber);
    }

    char ping[20];
    uint32_t counter = 0;
    while (!PltIsThreadInterrupted(&pingThread)) {
        int length;
        if (VideoPingPayload[0] != 0) {
            counter++;
            memcpy(ping, VideoPingPayload, 16);
            WriteBe32(ping + 16, counter);
            length = 20;
        }
        else {
            memcpy(ping, "PING", 4);
            length = 4;
        }
        // A lost ping is made up by the next one.
        (void)sendto(videoSocket, ping, (size_t)length, 0, reinterpret_cast<struct sockaddr*>(&target), AddrLen);
        PltSleepMsInterruptible(&pingThread, 500);
    }
}

void stopThread(PLT_THREAD* thread, bool* started)
{
    if (*started) {
        PltInterruptThread(thread);
        PltJoinThread(thread);
        *started = false;
    }
}

void closeVideoSockets(void)
{
    if (firstFrameSocket != INVALID_SOCKET) {
        closeSocket(firstFrameSocket);
        firstFrameSocket = INVALID_SOCKET;
    }
    if (videoSocket != INVALID_SOCKET) {
        closeSocket(videoSocket);
        videoSocket = INVALID_SOCKET;
    }
}

} // namespace

int initializeVideoStream(void)
{
    int err = initializeVideoDepacketizer(StreamConfig.packetSize);
    if (err != 0) {
        return err;
    }
    videoCipher = PltCreateCryptoContext();
    if (videoCipher == nullptr) {
        destroyVideoDepacketizer();
        return -1;
    }
    RtpvInitializeQueue(&rtpQueue);
    receivedFirstPacket = false;
    firstPacketMs = 0;
    keyFrameReceived = false;
    return 0;
}

void destroyVideoStream(void)
{
    PltDestroyCryptoContext(videoCipher);
    videoCipher = nullptr;
    destroyVideoDepacketizer();
    RtpvCleanupQueue(&rtpQueue);
}

void notifyKeyFrameReceived(void)
{
    keyFrameReceived = true;
}

void notifyKeyFrameRequested(void)
{
    std::atomic_ref<uint32_t>(rtpQueue.stats.idrRequests).fetch_add(1, std::memory_order_relaxed);
}

const RTP_VIDEO_STATS* CsGetRTPVideoStats(void)
{
    return &rtpQueue.stats;
}

int startVideoStream(void* rendererContext, int drFlags)
{
    int err = VideoCallbacks.setup(NegotiatedVideoFormat, StreamConfig.width, StreamConfig.height,
                                   StreamConfig.fps, rendererContext, drFlags);
    if (err != 0) {
        return err;
    }

    if (videoEncrypted() && videoCipher == nullptr) {
        VideoCallbacks.cleanup();
        return -1;
    }

    errno = 0;
    videoSocket = bindUdpSocket(RemoteAddr.ss_family, &LocalAddr, LocalAddrLen,
                                StreamConfig.packetSize * 2048 + 32768, SOCK_QOS_TYPE_VIDEO);
    if (videoSocket == INVALID_SOCKET) {
        err = lastError();
        VideoCallbacks.cleanup();
        return err;
    }

    VideoCallbacks.start();

    err = PltCreateThread("VideoRecv", receiveThreadProc, nullptr, &receiveThread);
    if (err != 0) {
        VideoCallbacks.stop();
        closeVideoSockets();
        VideoCallbacks.cleanup();
        return err;
    }
    receiveThreadStarted = true;

    if (!(VideoCallbacks.capabilities & (CAPABILITY_DIRECT_SUBMIT | CAPABILITY_PULL_RENDERER))) {
        err = PltCreateThread("VideoDec", decoderThreadProc, nullptr, &decoderThread);
        if (err != 0) {
            VideoCallbacks.stop();
            stopThread(&receiveThread, &receiveThreadStarted);
            closeVideoSockets();
            VideoCallbacks.cleanup();
            return err;
        }
        decoderThreadStarted = true;
    }

    auto unwind = [](void) {
        VideoCallbacks.stop();
        stopVideoDepacketizer();
        stopThread(&receiveThread, &receiveThreadStarted);
        stopThread(&decoderThread, &decoderThreadStarted);
        closeVideoSockets();
        VideoCallbacks.cleanup();
    };

    if (HostProfile.firstFrameOverTcp) {
        errno = 0;
        firstFrameSocket = connectTcpSocket(&RemoteAddr, AddrLen, kFirstFramePort, 10);
        if (firstFrameSocket == INVALID_SOCKET) {
            err = lastError();
            unwind();
            return err;
        }
    }

    err = PltCreateThread("VideoPing", pingThreadProc, nullptr, &pingThread);
    if (err != 0) {
        unwind();
        return err;
    }
    pingThreadStarted = true;

    if (firstFrameSocket != INVALID_SOCKET) {
        closeSocket(firstFrameSocket);
        firstFrameSocket = INVALID_SOCKET;
    }
    return 0;
}

void stopVideoStream(void)
{
    if (!receivedFirstPacket) {
        Log("No video traffic was ever received from the host!\n");
    }
    VideoCallbacks.stop();
    stopVideoDepacketizer();

    if (pingThreadStarted) {
        PltInterruptThread(&pingThread);
    }
    if (receiveThreadStarted) {
        PltInterruptThread(&receiveThread);
    }
    if (decoderThreadStarted) {
        PltInterruptThread(&decoderThread);
    }
    if (firstFrameSocket != INVALID_SOCKET) {
        shutdownTcpSocket(firstFrameSocket);
    }
    stopThread(&pingThread, &pingThreadStarted);
    stopThread(&receiveThread, &receiveThreadStarted);
    stopThread(&decoderThread, &decoderThreadStarted);
    closeVideoSockets();
    VideoCallbacks.cleanup();
}
