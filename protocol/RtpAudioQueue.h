// Audio RTP queue: orders the host's Opus packets, rebuilds lost ones from the
// two parity packets of each block of four, and turns what cannot be rebuilt
// into lost-packet markers. Used by "AudioRecv" alone; takes no locks. Only
// the statistics are read elsewhere, and they are written atomically.
#pragma once

#include "Internal.h"
#include "fec/rs.h"

#define RTPA_DATA_SHARDS 4
#define RTPA_FEC_SHARDS 2
#define RTPA_TOTAL_SHARDS (RTPA_DATA_SHARDS + RTPA_FEC_SHARDS)
#define RTPA_CACHED_FEC_BLOCK_LIMIT 4

#define RTPA_DATA_PAYLOAD_TYPE 97
#define RTPA_FEC_PAYLOAD_TYPE 127

// Results of RtpaAddPacket.
#define RTPQ_RET_PACKET_CONSUMED 0
#define RTPQ_RET_PACKET_READY 2
#define RTPQ_RET_HANDLE_NOW 4

// Largest audio datagram the host sends.
#define RTPA_MAX_DATAGRAM 1400

#pragma pack(push, 1)
// The RTP header; the receive path converts its fields to host order before
// the queue sees them, and the queue builds rebuilt headers in host order.
typedef struct _RTP_PACKET {
    uint8_t header;
    uint8_t packetType;
    uint16_t sequenceNumber;
    uint32_t timestamp;
    uint32_t ssrc;
} RTP_PACKET, *PRTP_PACKET;

// Follows the RTP header of a parity datagram; big-endian as it arrived.
typedef struct _AUDIO_FEC_HEADER {
    uint8_t fecShardIndex;
    uint8_t payloadType;
    uint16_t baseSequenceNumber;
    uint32_t baseTimestamp;
    uint32_t ssrc;
} AUDIO_FEC_HEADER, *PAUDIO_FEC_HEADER;
#pragma pack(pop)

static_assert(sizeof(RTP_PACKET) == 12, "RTP header is 12 bytes");
static_assert(sizeof(AUDIO_FEC_HEADER) == 12, "audio parity header is 12 bytes");

typedef struct _AUDIO_FEC_BLOCK {
    struct _AUDIO_FEC_BLOCK* prev;
    struct _AUDIO_FEC_BLOCK* next;
    // Header and payload of each data packet; payload only for parity.
    uint8_t* dataPackets[RTPA_DATA_SHARDS];
    uint8_t* fecPackets[RTPA_FEC_SHARDS];
    // 1 = missing; data shards first, then parity shards.
    uint8_t marks[RTPA_TOTAL_SHARDS];
    uint8_t payloadType;
    uint16_t baseSequenceNumber;
    uint32_t baseTimestamp;
    uint32_t ssrc;
    uint64_t queueTimeUs;
    uint8_t dataShardsReceived;
    uint8_t fecShardsReceived;
    bool fullyReassembled;
    uint8_t nextDataIndex;
    bool allowDiscontinuity;
    uint16_t blockSize;
} AUDIO_FEC_BLOCK, *PAUDIO_FEC_BLOCK;

typedef struct _AUDIO_FEC_QUEUE {
    PAUDIO_FEC_BLOCK blockHead;
    PAUDIO_FEC_BLOCK blockTail;
    reed_solomon* rs;
    PAUDIO_FEC_BLOCK freeBlockHead;
    int freeBlockCount;

    uint16_t nextRtpSequence;
    uint16_t oldestBlockBase;
    uint16_t lastOosSequence;
    bool receivedOosData;
    bool synchronizing;
    bool fecDisabled;

    RTP_AUDIO_STATS stats;
} AUDIO_FEC_QUEUE, *PAUDIO_FEC_QUEUE;

void RtpaInitializeQueue(PAUDIO_FEC_QUEUE queue);
// packet holds length bytes: an RTP header in host order and its payload.
int RtpaAddPacket(PAUDIO_FEC_QUEUE queue, PRTP_PACKET packet, uint16_t length);
// A malloc'd block: holderHeaderSize bytes for the caller, then the packet
// (*length bytes, 0 for a lost-packet marker). NULL when nothing is ready.
void* RtpaGetQueuedPacket(PAUDIO_FEC_QUEUE queue, uint16_t holderHeaderSize, uint16_t* length);
void RtpaCleanupQueue(PAUDIO_FEC_QUEUE queue);
