// Feeds the audio RTP queue a stream of datagrams cut from the input: each
// record is a 2-byte length and that many bytes, converted to host order as
// the receive thread does, with every ready packet drained.
#include "RtpAudioQueue.h"
#include "RtspState.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

void quietLog(const char*, ...) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Conn.listenerCallbacks.logMessage = quietLog;
    const int version[4] = {7, 1, 431, 0};
    HostProfile = computeHostProfile(version);
    RtspState.learned.audioPacketDuration = size > 0 && (data[0] & 1) ? 10 : 5;

    AUDIO_FEC_QUEUE queue;
    RtpaInitializeQueue(&queue);
    size_t offset = size > 0 ? 1 : 0;
    while (offset + 2 <= size) {
        size_t length = (static_cast<size_t>(data[offset]) << 8 | data[offset + 1]) % (RTPA_MAX_DATAGRAM + 1);
        offset += 2;
        if (length > size - offset) {
            length = size - offset;
        }
        // A buffer of exactly the datagram's size, as the receive path's
        // length says; the queue must not read past it.
        uint8_t* packet = static_cast<uint8_t*>(malloc(length > 0 ? length : 1));
        memcpy(packet, data + offset, length);
        offset += length;
        if (length < sizeof(RTP_PACKET)) {
            free(packet);
            continue;
        }
        PRTP_PACKET rtp = reinterpret_cast<PRTP_PACKET>(packet);
        rtp->sequenceNumber = ntohs(rtp->sequenceNumber);
        rtp->timestamp = ntohl(rtp->timestamp);
        rtp->ssrc = ntohl(rtp->ssrc);
        if (RtpaAddPacket(&queue, rtp, static_cast<uint16_t>(length)) == RTPQ_RET_PACKET_READY) {
            uint16_t out;
            while (void* holder = RtpaGetQueuedPacket(&queue, 16, &out)) {
                free(holder);
            }
        }
        free(packet);
    }
    RtpaCleanupQueue(&queue);
    return 0;
}
