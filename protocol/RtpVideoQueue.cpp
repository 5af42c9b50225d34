#include "RtpVideoQueue.h"

#include "RecycleList.h"
#include "VideoWire.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// How far the stream may move from where the queue is and still be followed
// at once: hosts skip frame indexes and losses skip sequence numbers, but a
// datagram far from both is more likely garbage or forged than a real jump.
constexpr int32_t kFrameWindow = 120;
constexpr int32_t kSequenceWindow = 8192;
// A position outside those windows is followed only after this many packets
// in a row agree on it, each a little after the one before.
constexpr uint32_t kConfirmingPackets = 4;
constexpr int32_t kConfirmingFrameStep = 8;
constexpr int32_t kConfirmingSequenceStep = 64;
// The erasure code works on at most 255 shards; a block may be larger (the
// header counts up to 1023 data packets), and then only its data completes it.
constexpr uint32_t kMaxCodedShards = 255;
constexpr uint32_t kMaxDataShards = 1023;
// Spare receive buffers kept for reuse: enough for the frames a 4K stream has
// in flight between the socket and the decoder, and no more than this.
constexpr int kPacketPoolBytes = 4 << 20;
constexpr int kPacketPoolMinimum = 64;

// The spares of the one video stream. poolPacketSize is 0 outside a stream:
// a buffer freed then goes back to the allocator.
RECYCLE_LIST packetPool;
std::atomic<int> poolPacketSize{0};

void releaseBuffer(void* buffer)
{
    free(buffer);
}

void drainPacketPool(void)
{
    poolPacketSize.store(0, std::memory_order_release);
    RlDrain(&packetPool, releaseBuffer);
}

// The 16-bit difference decides: b - a negative means a is older.
bool isBefore16(uint16_t a, uint16_t b)
{
    return (int16_t)(uint16_t)(a - b) < 0;
}

bool isAfter16(uint16_t a, uint16_t b)
{
    return (int16_t)(uint16_t)(a - b) > 0;
}

uint64_t presentationTimeOf(uint32_t rtpTimestamp)
{
    return (uint64_t)rtpTimestamp * 1000 / 90;
}

void addStat(uint32_t& counter, uint32_t amount)
{
    std::atomic_ref<uint32_t>(counter).fetch_add(amount, std::memory_order_relaxed);
}

void freeList(PVIDEO_PACKET_ENTRY head)
{
    while (head != nullptr) {
        PVIDEO_PACKET_ENTRY next = head->next;
        RtpvFreePacket(head);
        head = next;
    }
}

void freePending(PVIDEO_FEC_QUEUE queue)
{
    freeList(queue->pendingHead);
    queue->pendingHead = queue->pendingTail = nullptr;
    queue->pendingCount = 0;
}

void freeCompleted(PVIDEO_FEC_QUEUE queue)
{
    freeList(queue->completedHead);
    queue->completedHead = queue->completedTail = nullptr;
    queue->completedCount = 0;
}

void appendPending(PVIDEO_FEC_QUEUE queue, PVIDEO_PACKET_ENTRY entry)
{
    entry->next = nullptr;
    entry->previous = queue->pendingTail;
    if (queue->pendingTail != nullptr) {
        queue->pendingTail->next = entry;
    }
    else {
        queue->pendingHead = entry;
    }
    queue->pendingTail = entry;
    queue->pendingCount++;
}

void appendCompleted(PVIDEO_FEC_QUEUE queue, PVIDEO_PACKET_ENTRY entry)
{
    entry->next = nullptr;
    entry->previous = queue->completedTail;
    if (queue->completedTail != nullptr) {
        queue->completedTail->next = entry;
    }
    else {
        queue->completedHead = entry;
    }
    queue->completedTail = entry;
    queue->completedCount++;
}

void sendFecReport(PVIDEO_FEC_QUEUE queue)
{
    FRAME_FEC_REPORT report;
    report.frameIndex = htonl(queue->currentFrame);
    report.highestSequenceReceived = htons(queue->highestSequenceReceived);
    report.nextContiguousSequence = htons(queue->nextContiguousSequence);
    report.missingBeforeHighest = htons((uint16_t)queue->missingBeforeHighest);
    report.dataShards = htons((uint16_t)queue->dataShards);
    report.parityShards = htons((uint16_t)queue->parityShards);
    report.dataShardsReceived = htons((uint16_t)queue->dataShardsReceived);
    report.parityShardsReceived = htons((uint16_t)queue->parityShardsReceived);
    report.fecPercentage = (uint8_t)queue->fecPercentage;
    report.blockIndex = queue->blockIndex;
    report.blockCount = (uint8_t)(queue->lastBlockIndex + 1);
    connectionSendFrameFecStatus(&report);
}

void reportFrameLostOnce(PVIDEO_FEC_QUEUE queue)
{
    if (!queue->frameReportedLost) {
        queue->frameReportedLost = true;
        notifyFrameLost(queue->currentFrame, false);
    }
}

// Moves currentFrame on; the new frame has not been reported lost.
void advanceFrame(PVIDEO_FEC_QUEUE queue, uint32_t frame)
{
    queue->currentFrame = frame;
    queue->blockIndex = 0;
    queue->frameReportedLost = false;
    queue->frameRecovered = false;
}

// The ordering step shared by received and rebuilt packets: false for a
// duplicate. Sets *outOfOrder when an already pending packet is newer.
bool orderPacket(PVIDEO_FEC_QUEUE queue, uint16_t sequence, bool* outOfOrder)
{
    *outOfOrder = false;
    if (queue->inOrderFastPath && sequence == queue->nextContiguousSequence) {
        queue->nextContiguousSequence++;
        return true;
    }
    for (PVIDEO_PACKET_ENTRY e = queue->pendingHead; e != nullptr; e = e->next) {
        uint16_t pendingSequence = rtpSequenceOf(e->packet);
        if (pendingSequence == sequence) {
            return false;
        }
        if (isBefore16(sequence, pendingSequence)) {
            *outOfOrder = true;
        }
    }
    queue->inOrderFastPath = false;
    return true;
}

void fillEntry(PVIDEO_PACKET_ENTRY entry, char* packet, int length, bool isParity)
{
    entry->packet = packet;
    entry->length = length;
    entry->isParity = isParity;
    entry->rtpTimestamp = rtpTimestampOf(packet);
    entry->presentationTimeUs = presentationTimeOf(entry->rtpTimestamp);
    entry->receiveTimeUs = 0;
}

// The cached decoder of the shape, moved to the front; a new shape takes the
// place of the least recently used one.
reed_solomon* decoderFor(PVIDEO_FEC_QUEUE queue, int dataShards, int parityShards)
{
    int slot = 0;
    while (slot < RTPV_CACHED_DECODERS - 1 &&
           !(queue->decoders[slot].rs != nullptr && queue->decoders[slot].dataShards == dataShards &&
             queue->decoders[slot].parityShards == parityShards)) {
        slot++;
    }
    auto found = queue->decoders[slot];
    if (found.rs == nullptr || found.dataShards != dataShards || found.parityShards != parityShards) {
        reed_solomon* rs = reed_solomon_new(dataShards, parityShards);
        if (rs == nullptr) {
            return nullptr;
        }
        if (found.rs != nullptr) {
            reed_solomon_release(found.rs);
        }
        found.rs = rs;
        found.dataShards = dataShards;
        found.parityShards = parityShards;
    }
    for (int i = slot; i > 0; i--) {
        queue->decoders[i] = queue->decoders[i - 1];
    }
    queue->decoders[0] = found;
    return found.rs;
}

// The expected frame flags of data shard index of the block.
bool rebuiltFlagsValid(PVIDEO_FEC_QUEUE queue, uint32_t index, uint8_t flags)
{
    if (flags & ~(VH_FLAG_PICTURE_DATA | VH_FLAG_END_OF_FRAME | VH_FLAG_START_OF_FRAME)) {
        return false;
    }
    if (index == 0 && !(flags & VH_FLAG_START_OF_FRAME)) {
        return false;
    }
    if (index == queue->dataShards - 1 && !(flags & VH_FLAG_END_OF_FRAME)) {
        return false;
    }
    if (index != 0 && index != queue->dataShards - 1 && !(flags & VH_FLAG_PICTURE_DATA)) {
        return false;
    }
    return true;
}

// Rebuilds missing data packets from parity. 0 when every data packet is now
// pending; -1 decoding or a corrupt shard, -2/-3/-4 allocation failures.
int recoverBlock(PVIDEO_FEC_QUEUE queue)
{
    const int total = (int)(queue->dataShards + queue->parityShards);
    uint8_t* shards[255];
    uint8_t marks[255];
    memset(marks, 1, sizeof(marks));

    if (queue->parityScratch == nullptr) {
        queue->parityScratch = static_cast<uint8_t*>(calloc(1, (size_t)queue->shardSize));
        if (queue->parityScratch == nullptr) {
            return -2;
        }
    }

    for (PVIDEO_PACKET_ENTRY e = queue->pendingHead; e != nullptr; e = e->next) {
        uint16_t index = (uint16_t)(rtpSequenceOf(e->packet) - queue->blockFirstSequence);
        shards[index] = reinterpret_cast<uint8_t*>(e->packet);
        marks[index] = 0;
        memset(e->packet + e->length, 0, (size_t)(queue->shardSize - e->length));
    }

    int err = 0;
    for (int i = 0; i < total; i++) {
        if (!marks[i]) {
            continue;
        }
        if (i >= (int)queue->dataShards) {
            shards[i] = queue->parityScratch;
            continue;
        }
        // Decoding writes the whole shard: nothing a spare held survives.
        shards[i] = reinterpret_cast<uint8_t*>(RtpvAllocatePacketBuffer(queue->packetSize));
        if (shards[i] == nullptr) {
            err = -4;
        }
    }

    reed_solomon* rs = nullptr;
    if (err == 0) {
        rs = decoderFor(queue, (int)queue->dataShards, (int)queue->parityShards);
        if (rs == nullptr) {
            err = -3;
        }
    }
    if (err == 0) {
        err = reed_solomon_decode(rs, shards, marks, total, queue->shardSize) == 0 ? 0 : -1;
        sendFecReport(queue);
    }

    const PVIDEO_PACKET_ENTRY first = queue->pendingHead;
    for (uint32_t i = 0; i < queue->dataShards; i++) {
        if (!marks[i] || shards[i] == nullptr) {
            continue;
        }
        char* packet = reinterpret_cast<char*>(shards[i]);
        if (err != 0) {
            RtpvFreePacketBuffer(packet);
            continue;
        }

        // Parity covers the headers as the host sent them; the fields it
        // cannot restore come from the block itself.
        packet[RTP_OFFSET_FLAGS] = first->packet[RTP_OFFSET_FLAGS];
        uint16_t sequence = (uint16_t)(queue->blockFirstSequence + i);
        setRtpSequence(packet, sequence);
        // Timestamp and SSRC.
        memcpy(packet + RTP_OFFSET_TIMESTAMP, first->packet + RTP_OFFSET_TIMESTAMP,
               RTP_HEADER_LENGTH - RTP_OFFSET_TIMESTAMP);
        int headerLength = rtpHeaderLength(packet);
        char* videoHeader = packet + headerLength;
        vhSetFrameIndex(videoHeader, queue->currentFrame);
        videoHeader[VH_OFFSET_MULTI_FEC_BLOCKS] = (char)vhMultiFecBlocks(queue->blockIndex, queue->lastBlockIndex);

        if (!rebuiltFlagsValid(queue, i, (uint8_t)videoHeader[VH_OFFSET_FLAGS])) {
            Log("FEC recovery returned corrupt packet %d (frame %d)", sequence, queue->currentFrame);
            RtpvFreePacketBuffer(packet);
            err = -1;
            continue;
        }

        PVIDEO_PACKET_ENTRY entry = RtpvEntryOfBuffer(packet, queue->packetSize);
        fillEntry(entry, packet, headerLength + queue->packetSize, false);
        bool outOfOrder;
        orderPacket(queue, sequence, &outOfOrder);
        appendPending(queue, entry);
    }
    return err;
}

bool isBlockComplete(PVIDEO_FEC_QUEUE queue)
{
    if (queue->pendingCount < queue->dataShards) {
        if (!queue->frameReportedLost && !queue->speculativeRfiOff &&
            queue->missingBeforeHighest > queue->parityShards) {
            notifyFrameLost(queue->currentFrame, true);
            queue->frameReportedLost = true;
        }
        return false;
    }

    if (queue->frameReportedLost && !queue->speculativeRfiOff) {
        queue->speculativeRfiOff = true;
        queue->lastOutOfOrderPtsUs = queue->pendingHead->presentationTimeUs;
        Log("Leaving speculative RFI mode due to incorrect loss prediction of frame %u\n",
            queue->currentFrame);
    }

    if (queue->dataShardsReceived == queue->dataShards) {
        return true;
    }

    if (!queue->fecRecoverable) {
        Log("FEC recovery not supported on Gen %d servers\n", queue->hostMajorVersion);
        return false;
    }
    if (queue->dataShards + queue->parityShards > kMaxCodedShards) {
        return false;
    }

    if (recoverBlock(queue) != 0) {
        return false;
    }
    queue->frameRecovered = true;
    return true;
}

// Data packets to the completed list in sequence order; parity is freed.
void moveBlockToCompleted(PVIDEO_FEC_QUEUE queue)
{
    PVIDEO_PACKET_ENTRY byIndex[kMaxDataShards] = {};
    for (PVIDEO_PACKET_ENTRY e = queue->pendingHead; e != nullptr;) {
        PVIDEO_PACKET_ENTRY next = e->next;
        uint16_t index = (uint16_t)(rtpSequenceOf(e->packet) - queue->blockFirstSequence);
        if (e->isParity || index >= queue->dataShards) {
            RtpvFreePacket(e);
        }
        else {
            byIndex[index] = e;
        }
        e = next;
    }
    queue->pendingHead = queue->pendingTail = nullptr;
    queue->pendingCount = 0;

    for (uint32_t i = 0; i < queue->dataShards; i++) {
        if (byIndex[i] != nullptr) {
            byIndex[i]->receiveTimeUs = queue->blockReceiveTimeUs;
            appendCompleted(queue, byIndex[i]);
        }
    }
}

// A block shape from the FEC field, or false for one no host can send.
bool readBlockShape(uint32_t fecInfo, uint32_t* dataShards, uint32_t* parityShards, uint32_t* fecPercentage,
                    uint32_t* packetIndex)
{
    *dataShards = fecInfoDataShards(fecInfo);
    *fecPercentage = fecInfoPercentage(fecInfo);
    *parityShards = (*dataShards * *fecPercentage + 99) / 100;
    *packetIndex = fecInfoShardIndex(fecInfo);
    return *dataShards != 0 && *packetIndex < *dataShards + *parityShards;
}

// Whether a packet belongs where the stream is: its frame near the current
// one, its sequence number near the latest block's, and both moving the same
// way (sequence numbers grow with frame indexes). Before the first block only
// the frame can tell.
bool fitsStream(PVIDEO_FEC_QUEUE queue, uint32_t frameIndex, uint16_t sequence)
{
    const int32_t fromCurrent = (int32_t)(frameIndex - queue->currentFrame);
    if (fromCurrent > kFrameWindow || fromCurrent < -kFrameWindow) {
        return false;
    }
    if (!queue->sawFirstBlock) {
        return true;
    }
    const int32_t frames = (int32_t)(frameIndex - queue->blockFrame);
    const int32_t packets = (int16_t)(uint16_t)(sequence - (uint16_t)queue->blockFirstSequence);
    if (packets > kSequenceWindow || packets < -kSequenceWindow) {
        return false;
    }
    return !(frames > 0 && packets <= 0) && !(frames < 0 && packets >= 0);
}

// A packet that does not fit the stream: true once it is the last of enough
// packets in a row that agree with each other on where the stream now is.
bool confirmsNewPosition(PVIDEO_FEC_QUEUE queue, uint32_t frameIndex, uint16_t sequence)
{
    const int32_t frames = (int32_t)(frameIndex - queue->candidateFrame);
    const int32_t packets = (int16_t)(uint16_t)(sequence - queue->candidateSequence);
    if (queue->candidatePackets > 0 && frames >= 0 && frames <= kConfirmingFrameStep && packets > 0 &&
        packets <= kConfirmingSequenceStep) {
        queue->candidatePackets++;
    }
    else {
        queue->candidatePackets = 1;
    }
    queue->candidateFrame = frameIndex;
    queue->candidateSequence = sequence;
    return queue->candidatePackets >= kConfirmingPackets;
}

// The stream really is somewhere else now: drop what was collected and take
// the packet's frame and block as the new position.
void followNewPosition(PVIDEO_FEC_QUEUE queue, uint32_t frameIndex, uint16_t blockFirstSequence,
                       uint64_t presentationTimeUs)
{
    Log("Video stream moved from frame %u to frame %u; following it\n", queue->currentFrame, frameIndex);
    freePending(queue);
    freeCompleted(queue);
    advanceFrame(queue, frameIndex);
    queue->candidatePackets = 0;
    queue->sawFirstBlock = true;
    queue->blockFrame = frameIndex;
    queue->blockFirstSequence = blockFirstSequence;
    queue->nextContiguousSequence = blockFirstSequence;
    // The host's clock may have started anew too: measure in-order time from here.
    if (queue->speculativeRfiOff) {
        queue->lastOutOfOrderPtsUs = presentationTimeUs;
    }
    notifyVideoStreamJump(frameIndex);
}

void submitCompletedFrame(PVIDEO_FEC_QUEUE queue)
{
    PVIDEO_PACKET_ENTRY e = queue->completedHead;
    queue->completedHead = queue->completedTail = nullptr;
    queue->completedCount = 0;
    while (e != nullptr) {
        PVIDEO_PACKET_ENTRY next = e->next;
        queueRtpPacket(e);
        e = next;
    }
}

} // namespace

int RtpvPacketBufferSize(int packetSize)
{
    int datagram = (packetSize + 16 + 15) & ~15;
    return datagram + (int)sizeof(VIDEO_PACKET_ENTRY);
}

PVIDEO_PACKET_ENTRY RtpvEntryOfBuffer(char* buffer, int packetSize)
{
    return reinterpret_cast<PVIDEO_PACKET_ENTRY>(buffer + ((packetSize + 16 + 15) & ~15));
}

void RtpvFreePacket(PVIDEO_PACKET_ENTRY entry)
{
    RtpvFreePacketBuffer(entry->packet);
}

char* RtpvAllocatePacketBuffer(int packetSize)
{
    if (packetSize == poolPacketSize.load(std::memory_order_relaxed)) {
        void* spare = RlTake(&packetPool);
        if (spare != nullptr) {
            return static_cast<char*>(spare);
        }
    }
    return static_cast<char*>(malloc((size_t)RtpvPacketBufferSize(packetSize)));
}

void RtpvFreePacketBuffer(void* buffer)
{
    if (buffer == nullptr) {
        return;
    }
    if (poolPacketSize.load(std::memory_order_acquire) == 0 || !RlGive(&packetPool, buffer)) {
        free(buffer);
    }
}

void RtpvInitializeQueue(PVIDEO_FEC_QUEUE queue)
{
    reed_solomon_init();
    memset(queue, 0, sizeof(*queue));
    drainPacketPool();
    const int bufferSize = RtpvPacketBufferSize(Conn.streamConfig.packetSize);
    const int limit = kPacketPoolBytes / bufferSize;
    RlInitialize(&packetPool, limit > kPacketPoolMinimum ? limit : kPacketPoolMinimum);
    poolPacketSize.store(Conn.streamConfig.packetSize, std::memory_order_release);
    queue->currentFrame = 1;
    queue->multiBlockCapable = HostProfile.multiBlockFec;
    queue->packetSize = Conn.streamConfig.packetSize;
    queue->shardSize = Conn.streamConfig.packetSize + 16;
    queue->fecRecoverable = HostProfile.videoFecRecovery;
    queue->hostMajorVersion = HostProfile.majorVersion;
}

uint32_t RtpvGetCurrentFrameNumber(PVIDEO_FEC_QUEUE queue)
{
    return queue->currentFrame;
}

bool RtpvIsStaleFrame(PVIDEO_FEC_QUEUE queue, uint32_t frameIndex)
{
    const int32_t fromCurrent = (int32_t)(frameIndex - queue->currentFrame);
    return fromCurrent < 0 && fromCurrent >= -kFrameWindow;
}

int RtpvShardsStillNeeded(PVIDEO_FEC_QUEUE queue)
{
    if (queue->pendingCount == 0 || queue->pendingCount >= queue->dataShards) {
        return 0;
    }
    return (int)(queue->dataShards - queue->pendingCount);
}

void RtpvCleanupQueue(PVIDEO_FEC_QUEUE queue)
{
    freePending(queue);
    freeCompleted(queue);
    drainPacketPool();
    for (auto& decoder : queue->decoders) {
        reed_solomon_release(decoder.rs);
        decoder.rs = nullptr;
    }
    free(queue->parityScratch);
    queue->parityScratch = nullptr;
}

int RtpvAddPacket(PVIDEO_FEC_QUEUE queue, char* packet, int length, PVIDEO_PACKET_ENTRY entry)
{
    if (length < RTP_HEADER_LENGTH + VIDEO_HEADER_LENGTH || length < rtpHeaderLength(packet) + VIDEO_HEADER_LENGTH ||
        length > queue->shardSize) {
        return 1;
    }
    const int headerLength = rtpHeaderLength(packet);
    const uint16_t sequence = rtpSequenceOf(packet);
    char* videoHeader = packet + headerLength;
    if (!queue->multiBlockCapable) {
        videoHeader[VH_OFFSET_MULTI_FEC_FLAGS] = VH_MULTI_FEC_FLAGS_SINGLE;
        videoHeader[VH_OFFSET_MULTI_FEC_BLOCKS] = 0x00;
    }
    const uint32_t frameIndex = vhFrameIndex(videoHeader);
    const uint32_t fecInfo = vhFecInfo(videoHeader);
    const uint8_t multiFecBlocks = (uint8_t)videoHeader[VH_OFFSET_MULTI_FEC_BLOCKS];
    const uint8_t packetBlockIndex = vhBlockIndex(multiFecBlocks);

    // One datagram must not move the queue far away: every real packet after
    // it would look stale. The real stream resets the count of agreeing
    // packets, so scattered garbage never adds up to a move.
    if (fitsStream(queue, frameIndex, sequence)) {
        queue->candidatePackets = 0;
    }
    else {
        uint32_t dataShards, parityShards, fecPercentage, packetIndex;
        if (!readBlockShape(fecInfo, &dataShards, &parityShards, &fecPercentage, &packetIndex) ||
            !confirmsNewPosition(queue, frameIndex, sequence)) {
            return 1;
        }
        followNewPosition(queue, frameIndex, (uint16_t)(sequence - packetIndex),
                          presentationTimeOf(rtpTimestampOf(packet)));
    }

    if (queue->sawFirstBlock && isBefore16(sequence, queue->nextContiguousSequence)) {
        return 1;
    }
    if (isBefore16((uint16_t)frameIndex, (uint16_t)queue->currentFrame)) {
        return 1;
    }
    if (frameIndex == queue->currentFrame && packetBlockIndex < queue->blockIndex) {
        return 1;
    }

    const bool sameBlock = queue->pendingCount > 0 && frameIndex == queue->currentFrame &&
                           packetBlockIndex == queue->blockIndex;
    if (!sameBlock) {
        // The block's shape comes from the packet: refuse shapes no host can
        // send before they touch any state. Blocks beyond the erasure code
        // are fine: hosts that send a frame as one block do so for big frames.
        uint32_t dataShards, parityShards, fecPercentage, packetIndex;
        if (!readBlockShape(fecInfo, &dataShards, &parityShards, &fecPercentage, &packetIndex)) {
            return 1;
        }

        if (queue->pendingCount > 0) {
            sendFecReport(queue);
            const uint32_t received = queue->dataShardsReceived + queue->parityShardsReceived;
            if (queue->lastBlockIndex > 0) {
                Log("Unrecoverable frame %d (block %d of %d): %d+%d=%d received < %d needed\n",
                    queue->currentFrame, queue->blockIndex + 1, queue->lastBlockIndex + 1,
                    queue->dataShardsReceived, queue->parityShardsReceived, received, queue->dataShards);
            }
            else {
                Log("Unrecoverable frame %d: %d+%d=%d received < %d needed\n", queue->currentFrame,
                    queue->dataShardsReceived, queue->parityShardsReceived, received, queue->dataShards);
            }
            if (queue->lastBlockIndex > 0 && frameIndex == queue->currentFrame) {
                freePending(queue);
                freeCompleted(queue);
                reportFrameLostOnce(queue);
                advanceFrame(queue, queue->currentFrame + 1);
                return 1;
            }
        }

        const uint8_t expectedBlockIndex = frameIndex == queue->currentFrame ? queue->blockIndex : 0;
        if (packetBlockIndex != expectedBlockIndex) {
            sendFecReport(queue);
            Log("Unrecoverable frame %d: lost FEC blocks %d to %d\n", frameIndex, expectedBlockIndex + 1,
                packetBlockIndex);
            freePending(queue);
            freeCompleted(queue);
            reportFrameLostOnce(queue);
            advanceFrame(queue, frameIndex + 1);
            return 1;
        }

        freePending(queue);
        if (frameIndex != queue->currentFrame) {
            freeCompleted(queue);
            if (!(frameIndex == queue->currentFrame + 1 && queue->frameReportedLost)) {
                notifyFrameLost(frameIndex - 1, false);
            }
            advanceFrame(queue, frameIndex);
        }
        connectionSawFrame(queue->currentFrame);

        queue->blockReceiveTimeUs = PltGetMicroseconds();
        queue->blockFirstSequence = (uint16_t)(sequence - packetIndex);
        queue->nextContiguousSequence = (uint16_t)queue->blockFirstSequence;
        queue->dataShards = dataShards;
        queue->parityShards = parityShards;
        queue->fecPercentage = fecPercentage;
        queue->firstParitySequence = (uint16_t)(queue->blockFirstSequence + dataShards);
        queue->blockLastSequence = (uint16_t)(queue->blockFirstSequence + dataShards + parityShards - 1);
        queue->dataShardsReceived = 0;
        queue->parityShardsReceived = 0;
        queue->highestSequenceReceived = 0;
        queue->missingBeforeHighest = 0;
        queue->inOrderFastPath = true;
        queue->frameReportedLost = false;
        queue->blockIndex = packetBlockIndex;
        queue->lastBlockIndex = vhLastBlockIndex(multiFecBlocks);
        queue->sawFirstBlock = true;
        queue->blockFrame = queue->currentFrame;
        addStat(queue->stats.dataPackets, dataShards);
        addStat(queue->stats.fecPackets, parityShards);
    }

    if (isAfter16(sequence, (uint16_t)queue->blockLastSequence)) {
        return 1;
    }
    const bool isParity = !isBefore16(sequence, (uint16_t)queue->firstParitySequence);

    bool outOfOrder;
    if (!orderPacket(queue, sequence, &outOfOrder)) {
        return 1;
    }

    const bool firstOfBlock = queue->pendingCount == 0;
    fillEntry(entry, packet, length, isParity);
    appendPending(queue, entry);

    if (outOfOrder) {
        queue->lastOutOfOrderPtsUs = entry->presentationTimeUs;
        if (!queue->speculativeRfiOff) {
            Log("Leaving speculative RFI mode after OOS video data at frame %u\n", queue->currentFrame);
            queue->speculativeRfiOff = true;
        }
    }
    else if (queue->speculativeRfiOff &&
             entry->presentationTimeUs > queue->lastOutOfOrderPtsUs + 300000000ULL) {
        Log("Entering speculative RFI mode after sequenced video data at frame %u\n", queue->currentFrame);
        queue->speculativeRfiOff = false;
    }

    if (firstOfBlock) {
        queue->missingBeforeHighest += (uint16_t)(sequence - queue->blockFirstSequence);
        queue->highestSequenceReceived = sequence;
    }
    else if (isAfter16(sequence, queue->highestSequenceReceived)) {
        queue->missingBeforeHighest += (uint16_t)(sequence - queue->highestSequenceReceived - 1);
        queue->highestSequenceReceived = sequence;
    }
    else {
        queue->missingBeforeHighest--;
    }
    if (isParity) {
        queue->parityShardsReceived++;
    }
    else {
        queue->dataShardsReceived++;
    }

    if (!isBlockComplete(queue)) {
        return 0;
    }

    moveBlockToCompleted(queue);
    if (queue->blockIndex < queue->lastBlockIndex) {
        queue->blockIndex++;
    }
    else {
        if (queue->frameRecovered) {
            addStat(queue->stats.recoveredFrames, 1);
        }
        submitCompletedFrame(queue);
        advanceFrame(queue, queue->currentFrame + 1);
    }
    return 0;
}
