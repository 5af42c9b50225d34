// Arbitrary datagrams into the video RTP queue and the depacketizer, as the
// receive thread hands them over. The input is cut into datagrams by a
// two-byte length prefix; the first byte picks the codec and host generation.
#include "FrameFeedbackLog.h"
#include "RtpVideoQueue.h"

#include <cstdlib>
#include <cstring>

namespace {

void quietLog(const char*, ...) {}

void setUp(uint8_t selector)
{
    static const int formats[] = {VIDEO_H264, VIDEO_HEVC, VIDEO_AV1};
    static const int versions[][4] = {{7, 1, 431, -1}, {7, 1, 446, 0}, {7, 1, 350, 0}, {5, 0, 0, 0}, {4, 0, 0, 0}};
    resetConnectionState();
    Conn.streamConfig.packetSize = 256;
    CONNECTION_CALLBACKS listener{};
    listener.logMessage = quietLog;
    VIDEO_CALLBACKS video{};
    // No submitDecodeUnit is supplied: the polling loop in the entry point pulls the frames
    // instead.
    video.capabilities = CAPABILITY_PULL_RENDERER | ((selector & 0x80) ? 0x46 : 0);
    fixupMissingCallbacks(&video, nullptr, &listener, &Conn.videoCallbacks, &Conn.audioCallbacks,
                          &Conn.listenerCallbacks);
    Conn.referenceFrameInvalidationSupported = (selector & 0x80) != 0;
    Conn.negotiatedVideoFormat = formats[selector % 3];
    HostProfile = computeHostProfile(versions[(selector / 3) % 5]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    setUp(data[0]);
    initializeVideoDepacketizer(Conn.streamConfig.packetSize);
    VIDEO_FEC_QUEUE queue;
    RtpvInitializeQueue(&queue);

    const int bufferSize = RtpvPacketBufferSize(Conn.streamConfig.packetSize);
    size_t offset = 1;
    while (offset + 2 <= size) {
        size_t length = (size_t)data[offset] | ((size_t)data[offset + 1] << 8);
        offset += 2;
        // With packetSize 256 the modulus is 273, so lengths run from 0 to 272 and include empty
        // and slightly oversized datagrams.
        length = length % (size_t)(Conn.streamConfig.packetSize + 17);
        if (length > size - offset) {
            length = size - offset;
        }
        char* buffer = static_cast<char*>(malloc((size_t)bufferSize));
        memcpy(buffer, data + offset, length);
        offset += length;
        // A nonzero result leaves the buffer with this loop, which frees it; after 0 it must not
        // be touched here.
        if (RtpvAddPacket(&queue, buffer, (int)length, RtpvEntryOfBuffer(buffer, Conn.streamConfig.packetSize)) != 0) {
            free(buffer);
        }
        FRAME_HANDLE handle;
        PDECODE_UNIT unit;
        while (CsPollNextVideoFrame(&handle, &unit)) {
            int total = 0;
            for (PLENTRY e = unit->buffers; e != nullptr; e = e->next) {
                // Touch every byte so the sanitizers see the buffers' bounds.
                for (int i = 0; i < e->length; i++) {
                    total += (unsigned char)e->data[i];
                }
            }
            // The parity of the byte sum picks the answer, so the input itself steers between
            // plain completion and a request for an IDR frame.
            CsCompleteVideoFrame(handle, (total & 1) ? SUBMIT_NEED_IDR : SUBMIT_OK);
        }
    }

    RtpvCleanupQueue(&queue);
    destroyVideoDepacketizer();
    return 0;
}
