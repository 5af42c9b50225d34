/*
 * Groups incoming audio packets into blocks of four consecutive sequence numbers, fills gaps from
 * parity with Reed-Solomon decoding, and releases packets in sequence. RtpaAddPacket files a
 * packet in its block and tells the caller whether to use its own buffer at once, to fetch with
 * RtpaGetQueuedPacket, or to do nothing. The block list is sorted by base sequence number, and
 * delivery works on its head; nextRtpSequence is the next number to hand out and oldestBlockBase
 * the lowest base still accepted. RtpaInitializeQueue must run first and RtpaCleanupQueue last,
 * since blocks and the codec are heap memory owned by the queue.
 */
#include "RtpAudioQueue.h"
#include "RtspState.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// The host's fixed parity rows; they replace the codec's own matrix.
const uint8_t kParityMatrix[RTPA_FEC_SHARDS * RTPA_DATA_SHARDS] = {
    0x77, 0x40, 0x38, 0x0E, 0xC7, 0xA7, 0x0D, 0x6C,
};

// a comes before b in 16-bit circular order.
// The statistics are handed out live (CsGetRTPAudioStats) and read on other
// threads while this one counts: every field is written atomically.
void addStat(uint32_t& counter, uint32_t amount)
{
    std::atomic_ref<uint32_t>(counter).fetch_add(amount, std::memory_order_relaxed);
}

// RtpaInitializeQueue's memset stops short of the statistics, so a counter added to the struct
// must join this list to be reset.
void resetStats(RTP_AUDIO_STATS* stats)
{
    for (uint32_t* field : {&stats->dataPackets, &stats->fecPackets, &stats->recoveredPackets,
                            &stats->unrecoveredBlocks, &stats->outOfSequencePackets, &stats->invalidDataPackets,
                            &stats->invalidFecPackets}) {
        std::atomic_ref<uint32_t>(*field).store(0, std::memory_order_relaxed);
    }
}

// The signed 16-bit difference keeps the order right across the wrap: for a = 65534 and b = 2 it
// is -4, so a comes first. Equal numbers give false.
bool isBefore16(uint16_t a, uint16_t b)
{
    return static_cast<int16_t>(static_cast<uint16_t>(a - b)) < 0;
}

// One allocation holds the block and its six slots. With blockSize 100 that is the struct, 4 * 112
// bytes for data with headers, and 2 * 100 for parity. findOrCreateBlock lays out the slot
// pointers to match, so both must change together.
size_t blockAllocationSize(uint16_t blockSize)
{
    return sizeof(AUDIO_FEC_BLOCK) + RTPA_DATA_SHARDS * (sizeof(RTP_PACKET) + blockSize) +
           RTPA_FEC_SHARDS * static_cast<size_t>(blockSize);
}

void disableFec(PAUDIO_FEC_QUEUE queue)
{
    Log("Audio FEC has been disabled due to an incompatibility with your host's old software!\n");
    // From now on RtpaAddPacket returns data packets to the caller unordered and drops parity.
    // Blocks already listed are not freed here.
    queue->fecDisabled = true;
}

void unlinkBlock(PAUDIO_FEC_QUEUE queue, PAUDIO_FEC_BLOCK block)
{
    if (block->prev != nullptr) {
        block->prev->next = block->next;
    }
    else {
        queue->blockHead = block->next;
    }
    if (block->next != nullptr) {
        block->next->prev = block->prev;
    }
    else {
        queue->blockTail = block->prev;
    }
    // The spare list reuses next, so no link into the active list may remain.
    block->prev = block->next = nullptr;
}

void freeBlockList(PAUDIO_FEC_BLOCK block)
{
    while (block != nullptr) {
        PAUDIO_FEC_BLOCK next = block->next;
        free(block);
        block = next;
    }
}

// A delivered (or given up) block leaves the list; up to four are kept for reuse.
void retireBlock(PAUDIO_FEC_QUEUE queue, PAUDIO_FEC_BLOCK block)
{
    unlinkBlock(queue, block);
    // Packets below this base are refused from now on, so a late one cannot recreate the block.
    // Base 100 gives 104, and 65532 wraps to 0.
    queue->oldestBlockBase = static_cast<uint16_t>(block->baseSequenceNumber + RTPA_DATA_SHARDS);
    // While synchronizing, a base of 0 means that no start has been chosen. Clearing the flag
    // makes a 0 reached by wrapping count as a real position.
    queue->synchronizing = false;
    if (queue->freeBlockCount < RTPA_CACHED_FEC_BLOCK_LIMIT) {
        block->next = queue->freeBlockHead;
        queue->freeBlockHead = block;
        queue->freeBlockCount++;
    }
    else {
        free(block);
    }
}

// Reuses a spare only if its blockSize matches exactly, because the slots were sized for it. The
// contents are stale or uninitialised either way; findOrCreateBlock sets up the struct. Returns
// null when malloc fails.
PAUDIO_FEC_BLOCK takeBlock(PAUDIO_FEC_QUEUE queue, uint16_t blockSize)
{
    PAUDIO_FEC_BLOCK previous = nullptr;
    for (PAUDIO_FEC_BLOCK spare = queue->freeBlockHead; spare != nullptr; spare = spare->next) {
        if (spare->blockSize == blockSize) {
            if (previous != nullptr) {
                previous->next = spare->next;
            }
            else {
                queue->freeBlockHead = spare->next;
            }
            queue->freeBlockCount--;
            return spare;
        }
        previous = spare;
    }
    return static_cast<PAUDIO_FEC_BLOCK>(malloc(blockAllocationSize(blockSize)));
}

// Returns the block that starts at base, creating it in sorted position if there is none. A null
// result means the packet must be dropped: its size differs, the block needs nothing more, or
// memory ran out. The payload type, timestamp and ssrc are used only for a new block.
PAUDIO_FEC_BLOCK findOrCreateBlock(PAUDIO_FEC_QUEUE queue, uint16_t base, uint16_t blockSize,
                                   uint8_t payloadType, uint32_t baseTimestamp, uint32_t ssrc,
                                   bool isParity, bool* rejected)
{
    *rejected = false;
    PAUDIO_FEC_BLOCK insertAfter = nullptr;
    for (PAUDIO_FEC_BLOCK block = queue->blockHead; block != nullptr; block = block->next) {
        if (block->baseSequenceNumber == base) {
            if (block->blockSize != blockSize) {
                // Slots are sized from the block's first packet: anything
                // longer would overrun them, shorter ones cannot be rebuilt.
                if (isParity) {
                    addStat(queue->stats.invalidFecPackets, 1);
                }
                else {
                    addStat(queue->stats.invalidDataPackets, 1);
                }
                Log("Audio block size mismatch (got %u, expected %u)\n", blockSize, block->blockSize);
                disableFec(queue);
                *rejected = true;
                return nullptr;
            }
            // All four data packets are present by now, received or rebuilt, so another shard adds
            // nothing.
            if (block->fullyReassembled) {
                *rejected = true;
                return nullptr;
            }
            return block;
        }
        // The list is in ascending circular order, so the walk can stop at the first later block.
        // With blocks 100 and 108 listed, base 104 goes in after 100.
        if (isBefore16(block->baseSequenceNumber, base)) {
            insertAfter = block;
        }
        else {
            break;
        }
    }

    PAUDIO_FEC_BLOCK block = takeBlock(queue, blockSize);
    if (block == nullptr) {
        *rejected = true;
        return nullptr;
    }
    // Clears only the struct. The slots keep old bytes, which is why a slot may be read only once
    // its mark is 0.
    memset(block, 0, sizeof(*block));
    uint8_t* slot = reinterpret_cast<uint8_t*>(block + 1);
    for (int i = 0; i < RTPA_DATA_SHARDS; i++) {
        block->dataPackets[i] = slot;
        slot += sizeof(RTP_PACKET) + blockSize;
    }
    for (int i = 0; i < RTPA_FEC_SHARDS; i++) {
        block->fecPackets[i] = slot;
        slot += blockSize;
    }
    // Every shard starts out missing; zeroed marks would pass stale slots off as received.
    memset(block->marks, 1, sizeof(block->marks));
    // Starts the clock that RtpaAddPacket checks before it gives up on a block when packets arrive
    // out of order.
    block->queueTimeUs = PltGetMicroseconds();
    block->payloadType = payloadType;
    block->baseSequenceNumber = base;
    block->baseTimestamp = baseTimestamp;
    block->ssrc = ssrc;
    block->blockSize = blockSize;

    block->prev = insertAfter;
    if (insertAfter != nullptr) {
        block->next = insertAfter->next;
        insertAfter->next = block;
    }
    else {
        block->next = queue->blockHead;
        queue->blockHead = block;
    }
    if (block->next != nullptr) {
        block->next->prev = block;
    }
    else {
        queue->blockTail = block;
    }
    return block;
}

// RTP_PACKET is packed, so the slot may start at any address, as it does when blockSize is odd.
PRTP_PACKET dataHeaderOf(PAUDIO_FEC_BLOCK block, int index)
{
    return reinterpret_cast<PRTP_PACKET>(block->dataPackets[index]);
}

// Any four of the six shards are enough: data 0, 1 and 3 plus one parity packet rebuild data 2.
// With fewer, or when decoding fails, the block stays as it is and a later shard triggers another
// try.
void tryRecoverBlock(PAUDIO_FEC_QUEUE queue, PAUDIO_FEC_BLOCK block)
{
    if (block->fullyReassembled ||
        block->dataShardsReceived + block->fecShardsReceived < RTPA_DATA_SHARDS) {
        return;
    }
    if (block->dataShardsReceived == RTPA_DATA_SHARDS) {
        block->fullyReassembled = true;
        return;
    }

    // The order must match marks: data first, then parity. Data pointers skip the RTP header,
    // since only payloads are decoded.
    uint8_t* shards[RTPA_TOTAL_SHARDS];
    for (int i = 0; i < RTPA_DATA_SHARDS; i++) {
        shards[i] = block->dataPackets[i] + sizeof(RTP_PACKET);
    }
    for (int i = 0; i < RTPA_FEC_SHARDS; i++) {
        shards[RTPA_DATA_SHARDS + i] = block->fecPackets[i];
    }
    // The pointers lead into the block's own slots, so rebuilt payloads land in place with no
    // copy. The loop below relies on the marks still showing which packets were missing.
    if (reed_solomon_decode(queue->rs, shards, block->marks, RTPA_TOTAL_SHARDS, block->blockSize) != 0) {
        return;
    }

    for (int i = 0; i < RTPA_DATA_SHARDS; i++) {
        if (!block->marks[i]) {
            continue;
        }
        PRTP_PACKET header = dataHeaderOf(block, i);
        header->header = 0x80;
        header->packetType = block->payloadType;
        header->sequenceNumber = static_cast<uint16_t>(block->baseSequenceNumber + i);
        // Packets in a block are one duration apart: with base timestamp 1000 and duration 5,
        // index 2 gets 1010.
        header->timestamp = block->baseTimestamp + static_cast<uint32_t>(i * RtspState.learned.audioPacketDuration);
        header->ssrc = block->ssrc;
        block->marks[i] = 0;
    }
    // dataShardsReceived counts arrivals only, so three received packets add one recovered.
    addStat(queue->stats.recoveredPackets, RTPA_DATA_SHARDS - block->dataShardsReceived);
    block->fullyReassembled = true;
}

// The range test must come first: at index 4 the mark would be that of a parity shard.
bool headCanDeliver(PAUDIO_FEC_QUEUE queue, PAUDIO_FEC_BLOCK block)
{
    int index = block->nextDataIndex;
    return index < RTPA_DATA_SHARDS && !block->marks[index] &&
           dataHeaderOf(block, index)->sequenceNumber == queue->nextRtpSequence;
}

// Steps past one data packet, whether delivered or given up. After index 3 of base 100 the next
// sequence is 104 and the block is retired, which may free it, so callers must not touch the block
// afterwards.
void advanceDelivery(PAUDIO_FEC_QUEUE queue, PAUDIO_FEC_BLOCK block)
{
    block->nextDataIndex++;
    queue->nextRtpSequence = static_cast<uint16_t>(block->baseSequenceNumber + block->nextDataIndex);
    if (block->nextDataIndex == RTPA_DATA_SHARDS) {
        retireBlock(queue, block);
    }
}

} // namespace

// Blocks from an earlier use are forgotten, not freed, so a used queue must go through
// RtpaCleanupQueue first.
void RtpaInitializeQueue(PAUDIO_FEC_QUEUE queue)
{
    // The statistics (the last member) may be read at any time.
    static_assert(sizeof(AUDIO_FEC_QUEUE) - offsetof(AUDIO_FEC_QUEUE, stats) - sizeof(RTP_AUDIO_STATS) <
                      alignof(AUDIO_FEC_QUEUE),
                  "statistics are the queue's last member");
    memset(queue, 0, offsetof(AUDIO_FEC_QUEUE, stats));
    resetStats(&queue->stats);
    queue->synchronizing = true;

    if (!HostProfile.audioFec) {
        Log("Audio FEC has been disabled due to an incompatibility with your host's old software.\n");
        Log("Audio quality may suffer on unreliable network connections due to lack of FEC!\n");
        queue->fecDisabled = true;
    }

    reed_solomon_init();
    queue->rs = reed_solomon_new(RTPA_DATA_SHARDS, RTPA_FEC_SHARDS);
    if (queue->rs != nullptr) {
        memcpy(queue->rs->parity_matrix, kParityMatrix, sizeof(kParityMatrix));
    }
    else {
        // Without a codec nothing can be rebuilt: pass data straight through.
        queue->fecDisabled = true;
    }
}

// Frees listed and spare blocks and the codec. The pointers are cleared, so a second call finds
// nothing to free. The statistics keep their values.
void RtpaCleanupQueue(PAUDIO_FEC_QUEUE queue)
{
    freeBlockList(queue->blockHead);
    freeBlockList(queue->freeBlockHead);
    queue->blockHead = queue->blockTail = nullptr;
    queue->freeBlockHead = nullptr;
    queue->freeBlockCount = 0;
    if (queue->rs != nullptr) {
        reed_solomon_release(queue->rs);
        queue->rs = nullptr;
    }
}

// Works out the packet's block, stores the shard, tries to rebuild, then decides whether the head
// can move. HANDLE_NOW means the caller uses its own buffer; READY means packets or loss markers
// wait in RtpaGetQueuedPacket; CONSUMED asks for nothing.
int RtpaAddPacket(PAUDIO_FEC_QUEUE queue, PRTP_PACKET packet, uint16_t length)
{
    if (queue->fecDisabled) {
        // Shorter datagrams have no payload to hand on.
        return packet->packetType == RTPA_DATA_PAYLOAD_TYPE && length >= sizeof(RTP_PACKET)
                   ? RTPQ_RET_HANDLE_NOW
                   : RTPQ_RET_PACKET_CONSUMED;
    }

    uint16_t base;
    uint32_t baseTimestamp;
    uint32_t ssrc;
    uint8_t payloadType;
    uint16_t blockSize;
    bool isParity;

    if (packet->packetType == RTPA_FEC_PAYLOAD_TYPE) {
        if (length < sizeof(RTP_PACKET) + sizeof(AUDIO_FEC_HEADER)) {
            addStat(queue->stats.invalidFecPackets, 1);
            Log("RTP audio FEC packet too small: %u\n", length);
            return RTPQ_RET_PACKET_CONSUMED;
        }
        addStat(queue->stats.fecPackets, 1);
        PAUDIO_FEC_HEADER fec = reinterpret_cast<PAUDIO_FEC_HEADER>(packet + 1);
        if (fec->fecShardIndex >= RTPA_FEC_SHARDS) {
            addStat(queue->stats.invalidFecPackets, 1);
            Log("Too many audio FEC shards: %u\n", fec->fecShardIndex);
            return RTPQ_RET_PACKET_CONSUMED;
        }
        base = ntohs(fec->baseSequenceNumber);
        // Data packets find their block by rounding down to a multiple of four, so a parity base
        // such as 102 could never match one.
        if (base % RTPA_DATA_SHARDS != 0) {
            addStat(queue->stats.invalidFecPackets, 1);
            Log("Invalid FEC block base sequence number (got %u, expected %u)\n", base,
                base & ~(RTPA_DATA_SHARDS - 1));
            disableFec(queue);
            return RTPQ_RET_PACKET_CONSUMED;
        }
        baseTimestamp = ntohl(fec->baseTimestamp);
        ssrc = ntohl(fec->ssrc);
        payloadType = fec->payloadType;
        // The length check above keeps this from wrapping. A 124-byte datagram leaves 100 bytes of
        // parity.
        blockSize = static_cast<uint16_t>(length - sizeof(RTP_PACKET) - sizeof(AUDIO_FEC_HEADER));
        isParity = true;
    }
    else if (packet->packetType == RTPA_DATA_PAYLOAD_TYPE) {
        if (length < sizeof(RTP_PACKET)) {
            addStat(queue->stats.invalidDataPackets, 1);
            Log("RTP audio data packet too small: %u\n", length);
            return RTPQ_RET_PACKET_CONSUMED;
        }
        addStat(queue->stats.dataPackets, 1);
        uint16_t sequence = packet->sequenceNumber;
        // A packet older than the blocks still accepted shows that the network reorders, so later
        // gaps are given time before they count as lost.
        if (!queue->synchronizing && isBefore16(sequence, queue->oldestBlockBase)) {
            queue->lastOosSequence = sequence;
            addStat(queue->stats.outOfSequencePackets, 1);
            if (!queue->receivedOosData) {
                Log("Leaving fast audio recovery mode after OOS audio data (%u < %u)\n", sequence,
                    queue->oldestBlockBase);
                queue->receivedOosData = true;
            }
        }
        else if (queue->receivedOosData &&
                 isBefore16(queue->oldestBlockBase, queue->lastOosSequence)) {
            // The last late number looks newer than the current base only after half the sequence
            // range has passed: with 1000 as the late number, that is at base 33768. A new late
            // packet restarts the wait.
            Log("Entering fast audio recovery mode after sequenced audio data\n");
            queue->receivedOosData = false;
        }
        // Sequence 1003 belongs to base 1000. Its timestamp is moved back by three durations to
        // give the block's first one.
        base = static_cast<uint16_t>(sequence & ~(RTPA_DATA_SHARDS - 1));
        baseTimestamp = packet->timestamp -
                        static_cast<uint32_t>((sequence - base) * RtspState.learned.audioPacketDuration);
        ssrc = packet->ssrc;
        payloadType = packet->packetType;
        blockSize = static_cast<uint16_t>(length - sizeof(RTP_PACKET));
        isParity = false;
    }
    else {
        Log("Invalid RTP audio payload type: %u\n", packet->packetType);
        return RTPQ_RET_PACKET_CONSUMED;
    }

    if (queue->synchronizing && queue->oldestBlockBase == 0) {
        // The first block may have begun before we listened: skip it.
        queue->oldestBlockBase = static_cast<uint16_t>(base + RTPA_DATA_SHARDS);
        queue->nextRtpSequence = queue->oldestBlockBase;
        return RTPQ_RET_PACKET_CONSUMED;
    }
    // The block was already finished or skipped.
    if (isBefore16(base, queue->oldestBlockBase)) {
        return RTPQ_RET_PACKET_CONSUMED;
    }

    bool rejected;
    PAUDIO_FEC_BLOCK block = findOrCreateBlock(queue, base, blockSize, payloadType, baseTimestamp,
                                               ssrc, isParity, &rejected);
    if (block == nullptr) {
        return RTPQ_RET_PACKET_CONSUMED;
    }

    if (isParity) {
        int index = reinterpret_cast<PAUDIO_FEC_HEADER>(packet + 1)->fecShardIndex;
        // A duplicate must not raise the shard count, or recovery would start with too few
        // distinct shards.
        if (!block->marks[RTPA_DATA_SHARDS + index]) {
            return RTPQ_RET_PACKET_CONSUMED;
        }
        memcpy(block->fecPackets[index],
               reinterpret_cast<uint8_t*>(packet) + sizeof(RTP_PACKET) + sizeof(AUDIO_FEC_HEADER),
               blockSize);
        block->marks[RTPA_DATA_SHARDS + index] = 0;
        block->fecShardsReceived++;
    }
    else {
        int index = static_cast<uint16_t>(packet->sequenceNumber - base);
        if (!block->marks[index]) {
            return RTPQ_RET_PACKET_CONSUMED;
        }
        // Fits the slot exactly, because findOrCreateBlock refuses a size other than the block's
        // own.
        memcpy(block->dataPackets[index], packet, length);
        block->marks[index] = 0;
        block->dataShardsReceived++;

        if (packet->sequenceNumber == queue->nextRtpSequence) {
            // In order: the caller hands its own buffer on; the copy stays
            // for the block's recovery.
            block->nextDataIndex = static_cast<uint8_t>(index);
            // May retire and free the block, so nothing below may use it; hence the immediate
            // return.
            advanceDelivery(queue, block);
            return RTPQ_RET_HANDLE_NOW;
        }
    }

    tryRecoverBlock(queue, block);

    // Not null: the block just filled is still in the list.
    PAUDIO_FEC_BLOCK head = queue->blockHead;
    if (!headCanDeliver(queue, head) && !head->allowDiscontinuity) {
        // Nothing arrived for the blocks before the head, so delivery jumps to it without loss
        // markers. With 104 expected and a head at 108, both positions become 108, and packets of
        // block 104 are refused from then on.
        if (isBefore16(queue->nextRtpSequence, head->baseSequenceNumber)) {
            queue->nextRtpSequence = head->baseSequenceNumber;
            queue->oldestBlockBase = head->baseSequenceNumber;
        }
        else if (head->next != nullptr &&
                 (!queue->receivedOosData ||
                  PltGetMicroseconds() - head->queueTimeUs >
                      static_cast<uint64_t>(4 * RtspState.learned.audioPacketDuration + 10) * 1000)) {
            // The head is given up only when a later block exists. If late packets have been seen,
            // it must also have waited four packet durations plus 10 ms: 30 ms for a duration of
            // 5.
            addStat(queue->stats.unrecoveredBlocks, 1);
            Log("Unable to recover audio data block %u to %u (%u+%u=%u received < %u needed)\n",
                head->baseSequenceNumber,
                static_cast<uint16_t>(head->baseSequenceNumber + RTPA_DATA_SHARDS - 1),
                head->dataShardsReceived, head->fecShardsReceived,
                head->dataShardsReceived + head->fecShardsReceived, RTPA_DATA_SHARDS);
            // Lets RtpaGetQueuedPacket walk through the block, returning a marker for each gap.
            head->allowDiscontinuity = true;
        }
    }
    return headCanDeliver(queue, head) || head->allowDiscontinuity ? RTPQ_RET_PACKET_READY
                                                                    : RTPQ_RET_PACKET_CONSUMED;
}

// Hands out one packet or marker per call, so the caller repeats it until it returns null. On
// null, *length is not set.
void* RtpaGetQueuedPacket(PAUDIO_FEC_QUEUE queue, uint16_t holderHeaderSize, uint16_t* length)
{
    for (;;) {
        PAUDIO_FEC_BLOCK head = queue->blockHead;
        if (head == nullptr) {
            return nullptr;
        }
        int index = head->nextDataIndex;
        if (index >= RTPA_DATA_SHARDS) {
            retireBlock(queue, head);
            continue;
        }

        if (head->allowDiscontinuity && head->marks[index]) {
            // A marker is just the caller's header space with length 0. If allocation fails, the
            // position has not moved and the next call tries the same packet again.
            void* holder = malloc(holderHeaderSize);
            if (holder == nullptr) {
                return nullptr;
            }
            *length = 0;
            advanceDelivery(queue, head);
            return holder;
        }

        if (!head->marks[index] &&
            (dataHeaderOf(head, index)->sequenceNumber == queue->nextRtpSequence ||
             head->allowDiscontinuity)) {
            uint16_t packetLength = static_cast<uint16_t>(sizeof(RTP_PACKET) + head->blockSize);
            char* holder = static_cast<char*>(malloc(static_cast<size_t>(holderHeaderSize) + packetLength));
            if (holder == nullptr) {
                return nullptr;
            }
            // The copy must come before advanceDelivery, which may free the block holding the
            // source.
            memcpy(holder + holderHeaderSize, head->dataPackets[index], packetLength);
            *length = packetLength;
            advanceDelivery(queue, head);
            return holder;
        }
        // The head has a gap that may still be filled; RtpaAddPacket decides when to stop waiting.
        return nullptr;
    }
}
