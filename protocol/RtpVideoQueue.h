// The video RTP queue: collects the packets of one FEC block, rebuilds missing
// data packets from parity, and hands each complete frame's data packets in
// sequence order to the depacketizer. Runs on the video receive thread only.
#pragma once

#include "Internal.h"
#include "fec/rs.h"

#include <cstdint>

// Block shapes whose decoders the queue keeps.
#define RTPV_CACHED_DECODERS 4

// Lives right after the datagram in the same allocation (see
// RtpvPacketBufferSize); the depacketizer reuses its memory as a LENTRY.
typedef struct _VIDEO_PACKET_ENTRY {
    struct _VIDEO_PACKET_ENTRY* next;
    struct _VIDEO_PACKET_ENTRY* previous;
    // The datagram; also the start of the allocation.
    char* packet;
    uint64_t receiveTimeUs;
    uint64_t presentationTimeUs;
    uint32_t rtpTimestamp;
    int32_t length;
    bool isParity;
} VIDEO_PACKET_ENTRY, *PVIDEO_PACKET_ENTRY;

static_assert(sizeof(VIDEO_PACKET_ENTRY) >= sizeof(LENTRY), "the entry doubles as a LENTRY");

typedef struct _VIDEO_FEC_QUEUE {
    PVIDEO_PACKET_ENTRY pendingHead;
    PVIDEO_PACKET_ENTRY pendingTail;
    uint32_t pendingCount;
    PVIDEO_PACKET_ENTRY completedHead;
    PVIDEO_PACKET_ENTRY completedTail;
    uint32_t completedCount;

    uint64_t blockReceiveTimeUs;
    uint32_t blockFirstSequence;
    uint32_t blockLastSequence;
    uint32_t firstParitySequence;
    uint32_t dataShards;
    uint32_t parityShards;
    uint32_t dataShardsReceived;
    uint32_t parityShardsReceived;
    uint16_t highestSequenceReceived;
    uint32_t fecPercentage;
    uint16_t nextContiguousSequence;
    uint32_t missingBeforeHighest;
    bool inOrderFastPath;
    bool frameReportedLost;
    // Parity rebuilt data of the current frame.
    bool frameRecovered;
    uint32_t currentFrame;
    bool multiBlockCapable;
    uint8_t blockIndex;
    uint8_t lastBlockIndex;
    uint64_t lastOutOfOrderPtsUs;
    bool speculativeRfiOff;
    RTP_VIDEO_STATS stats;

    // Fixed at initialisation: the largest video payload and the shard size
    // (packetSize + 16), whether the host can do FEC recovery at all, and its
    // major version for the log line that says it cannot.
    int packetSize;
    int shardSize;
    bool fecRecoverable;
    int hostMajorVersion;
    // False until the first block began: nothing is stale before that.
    bool sawFirstBlock;
    // Where the stream is: the frame of the latest block begun (its first
    // sequence number is blockFirstSequence). Packets far from it, or whose
    // frame and sequence number disagree about the direction, are not trusted
    // until several of them agree with each other (see RtpvAddPacket).
    uint32_t blockFrame;
    uint32_t candidateFrame;
    uint16_t candidateSequence;
    uint32_t candidatePackets;
    // Decoders of the latest block shapes, kept between recoveries: a frame
    // split in blocks has a last block of its own shape, and the shapes
    // come back frame after frame. Slot 0 is the most recently used.
    struct {
        reed_solomon* rs;
        int dataShards;
        int parityShards;
    } decoders[RTPV_CACHED_DECODERS];
    // Stands in for missing parity shards, which decoding never writes.
    uint8_t* parityScratch;
} VIDEO_FEC_QUEUE, *PVIDEO_FEC_QUEUE;

// Bytes of one receive buffer for the given packetSize: the datagram
// (packetSize + 16 bytes) followed by its entry.
int RtpvPacketBufferSize(int packetSize);
// Where the entry sits inside a receive buffer.
PVIDEO_PACKET_ENTRY RtpvEntryOfBuffer(char* buffer, int packetSize);
// Frees a packet held by the queue or the depacketizer (its whole buffer).
void RtpvFreePacket(PVIDEO_PACKET_ENTRY entry);

// Receive buffers are recycled: from RtpvInitializeQueue to RtpvCleanupQueue,
// a freed buffer goes to a bounded list of spares and the next allocation of
// the same packetSize takes it back. Every buffer the queue is given must be
// malloc'd and at least RtpvPacketBufferSize(Conn.streamConfig.packetSize) bytes.
// A recycled buffer holds whatever its last packet left: only the bytes a
// receive writes (its length) may be read.
// On the video receive thread only: a spare buffer, else a new one; NULL when
// allocation fails.
char* RtpvAllocatePacketBuffer(int packetSize);
// A buffer from RtpvAllocatePacketBuffer or one given to the queue (the start
// of its allocation), on any thread.
void RtpvFreePacketBuffer(void* buffer);

// Uses Conn.streamConfig.packetSize and HostProfile as they are now.
void RtpvInitializeQueue(PVIDEO_FEC_QUEUE queue);
// 0: the queue kept the buffer; 1: rejected, the caller keeps it. The RTP
// sequence number, timestamp and SSRC must already be in host byte order.
int RtpvAddPacket(PVIDEO_FEC_QUEUE queue, char* packet, int length, PVIDEO_PACKET_ENTRY entry);
uint32_t RtpvGetCurrentFrameNumber(PVIDEO_FEC_QUEUE queue);
// True for a frame index a little behind the current frame: such a packet
// would be refused anyway, so an encrypted one need not be decrypted. Frames
// far behind are not stale: they may be a host that started counting anew.
bool RtpvIsStaleFrame(PVIDEO_FEC_QUEUE queue, uint32_t frameIndex);
// Shards the block being assembled still needs before it can be rebuilt; 0
// when no block is under way.
int RtpvShardsStillNeeded(PVIDEO_FEC_QUEUE queue);
void RtpvCleanupQueue(PVIDEO_FEC_QUEUE queue);

// The depacketizer side (VideoDepacketizer.cpp).
// 0, or the error of the decode-unit queue that could not be made.
int initializeVideoDepacketizer(int packetSize);
void stopVideoDepacketizer(void);
void destroyVideoDepacketizer(void);
// Takes ownership of the entry (one data packet of a complete frame, in order).
void queueRtpPacket(PVIDEO_PACKET_ENTRY entry);
void notifyFrameLost(uint32_t frameNumber, bool speculative);
// The stream went on at a frame that loss does not explain (the host started
// counting anew, or a long gap): everything before frameNumber is gone, the
// stream packet index starts afresh, and only a key frame can follow.
void notifyVideoStreamJump(uint32_t frameNumber);
