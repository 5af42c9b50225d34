// The video depacketizer: turns the in-order data packets of complete frames
// into decode units, and runs the loss recovery (reference-frame invalidation
// or an IDR frame) after lost and corrupt frames.
#include "LinkedBlockingQueue.h"
#include "RecycleList.h"
#include "RtpVideoQueue.h"
#include "VideoWire.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kDecodeUnitQueueBound = 15;
constexpr int kConsecutiveDropLimit = 120;
// Spare decode units: the queue's worth, the one being decoded and one being built.
constexpr int kSpareUnitLimit = kDecodeUnitQueueBound + 2;

// The depacketizer of the one connection's video stream.
typedef struct _VIDEO_DEPACKETIZER {
    LINKED_BLOCKING_QUEUE decodeUnitQueue;
    std::atomic<bool> decodeUnitQueueReady;

    // The recovery state belongs to the receive thread alone: it is changed in
    // steps that must not interleave with another thread's.
    uint32_t expectedFrameIndex;
    uint32_t lossRangeStart;
    bool awaitingIdr;
    bool awaitingRfiFrame;
    bool networkDropPending;
    bool decoderWantsIdr;
    // An IDR frame has been asked for (or is coming anyway, as at the stream
    // start) and has not arrived yet: a new wait for one needs no new request.
    bool idrRequestOutstanding;
    bool rfiOff;
    uint32_t lastStreamPacketIndex;
    // False after the stream moved somewhere loss does not explain: the next
    // packet's stream packet index is taken as it is.
    bool streamPacketIndexKnown;
    int consecutiveDrops;

    // What the decoder's thread tells the receive thread. Each SUBMIT_NEED_IDR
    // adds one to decoderIdrRequests; the receive thread takes the requests in
    // at its next packet (decoderIdrRequestsSeen) and stamps every queued unit
    // with the count it had taken in, so a unit built before it knew of the
    // latest request is thrown away when taken instead of being decoded.
    std::atomic<uint32_t> decoderIdrRequests;
    uint32_t decoderIdrRequestsSeen;
    // Only ever set (by the decoder's thread) once an IDR unit was decoded.
    std::atomic<bool> idrDelivered;

    // The frame being assembled.
    uint64_t streamStartTimeUs;
    uint64_t frameReceiveTimeUs;
    uint64_t framePtsUs;
    uint32_t frameRtpTimestamp;
    uint16_t frameHostLatency;
    uint16_t lastPacketPayloadLength;
    int frameHeaderStripped;
    bool frameMarkedIdr;
    PLENTRY pendingHead;
    PLENTRY pendingTail;
    int32_t pendingLength;

    // Finished units come back here from the decoder's thread; the receive
    // thread builds the next ones in them.
    RECYCLE_LIST spareUnits;
} VIDEO_DEPACKETIZER;

VIDEO_DEPACKETIZER depacketizer;

// At the stream's start, once the queues are made: everything else.
void resetDepacketizer(void)
{
    depacketizer.decoderIdrRequests = 0;
    depacketizer.decoderIdrRequestsSeen = 0;
    depacketizer.expectedFrameIndex = 1;
    depacketizer.lossRangeStart = 0;
    depacketizer.awaitingIdr = true;
    depacketizer.awaitingRfiFrame = false;
    depacketizer.networkDropPending = false;
    depacketizer.decoderWantsIdr = false;
    depacketizer.idrDelivered = false;
    // The host opens every stream with an IDR frame.
    depacketizer.idrRequestOutstanding = true;
    depacketizer.rfiOff = !isReferenceFrameInvalidationEnabled();
    depacketizer.lastStreamPacketIndex = STREAM_PACKET_INDEX_MASK;
    depacketizer.streamPacketIndexKnown = true;
    depacketizer.streamStartTimeUs = 0;
    depacketizer.frameReceiveTimeUs = 0;
    depacketizer.framePtsUs = 0;
    depacketizer.frameRtpTimestamp = 0;
    depacketizer.frameHostLatency = 0;
    depacketizer.lastPacketPayloadLength = 0;
    depacketizer.frameHeaderStripped = 0;
    depacketizer.frameMarkedIdr = false;
    depacketizer.pendingHead = depacketizer.pendingTail = nullptr;
    depacketizer.pendingLength = 0;
    depacketizer.consecutiveDrops = 0;
}

// A queued unit and the decoder requests its builder had taken in. The
// handle given out is the unit's address, which is also this record's.
struct QueuedUnit {
    DECODE_UNIT unit;
    uint32_t decoderIdrRequestsSeen;
};


void releaseUnit(void* unit)
{
    free(unit);
}

QueuedUnit* allocateUnit(void)
{
    void* spare = RlTake(&depacketizer.spareUnits);
    return static_cast<QueuedUnit*>(spare != nullptr ? spare : malloc(sizeof(QueuedUnit)));
}

void recycleUnit(PDECODE_UNIT unit)
{
    if (!RlGive(&depacketizer.spareUnits, unit)) {
        free(unit);
    }
}

bool isH264(void) { return (Conn.negotiatedVideoFormat & VIDEO_MASK_H264) != 0; }
bool isHevc(void) { return (Conn.negotiatedVideoFormat & VIDEO_MASK_HEVC) != 0; }
bool isAv1(void) { return (Conn.negotiatedVideoFormat & VIDEO_MASK_AV1) != 0; }

void requestIdrFrame(void)
{
    depacketizer.idrRequestOutstanding = true;
    CsRequestIdrFrame();
}

void freeBufferChain(PLENTRY entry)
{
    while (entry != nullptr) {
        PLENTRY next = entry->next;
        // A copied buffer is its own allocation; any other lives in a packet's.
        if (entry->allocation == entry) {
            free(entry);
        }
        else {
            RtpvFreePacketBuffer(entry->allocation);
        }
        entry = next;
    }
}

void freePendingChain(void)
{
    freeBufferChain(depacketizer.pendingHead);
    depacketizer.pendingHead = depacketizer.pendingTail = nullptr;
    depacketizer.pendingLength = 0;
}

void freeDecodeUnit(PDECODE_UNIT unit)
{
    freeBufferChain(unit->buffers);
    recycleUnit(unit);
}

// Built before the receive thread knew that the decoder needs an IDR frame.
bool builtBeforeLatestIdrRequest(PDECODE_UNIT unit)
{
    return reinterpret_cast<QueuedUnit*>(unit)->decoderIdrRequestsSeen !=
           depacketizer.decoderIdrRequests.load(std::memory_order_acquire);
}

void freeQueuedUnits(LINKED_BLOCKING_QUEUE_ENTRY* entry)
{
    while (entry != nullptr) {
        LINKED_BLOCKING_QUEUE_ENTRY* next = entry->next;
        freeDecodeUnit(static_cast<PDECODE_UNIT>(entry->data));
        entry = next;
    }
}

void appendBuffer(PLENTRY buffer)
{
    buffer->next = nullptr;
    if (depacketizer.pendingTail != nullptr) {
        depacketizer.pendingTail->next = buffer;
    }
    else {
        depacketizer.pendingHead = buffer;
    }
    depacketizer.pendingTail = buffer;
    depacketizer.pendingLength += buffer->length;
}

int bufferKindOf(const uint8_t* nal)
{
    if (isH264()) {
        switch (nal[0] & 0x1F) {
        case 7: return BUFFER_SPS;
        case 8: return BUFFER_PPS;
        default: return BUFFER_PICTURE_DATA;
        }
    }
    if (isHevc()) {
        switch ((nal[0] >> 1) & 0x3F) {
        case 32: return BUFFER_VPS;
        case 33: return BUFFER_SPS;
        case 34: return BUFFER_PPS;
        default: return BUFFER_PICTURE_DATA;
        }
    }
    return BUFFER_PICTURE_DATA;
}

// The packet's own memory becomes the buffer; its entry turns into the LENTRY.
void appendPacketBuffer(PVIDEO_PACKET_ENTRY entry, char* data, int length, int kind)
{
    void* allocation = entry->packet;
    PLENTRY buffer = new (entry) LENTRY;
    buffer->data = data;
    buffer->length = length;
    buffer->bufferKind = kind;
    buffer->allocation = allocation;
    appendBuffer(buffer);
}

void appendCopiedBuffer(const char* data, int length, int kind)
{
    auto* block = static_cast<char*>(malloc(sizeof(LENTRY) + (size_t)length));
    if (block == nullptr) {
        return;
    }
    PLENTRY buffer = new (block) LENTRY;
    buffer->data = block + sizeof(LENTRY);
    memcpy(buffer->data, data, (size_t)length);
    buffer->length = length;
    buffer->bufferKind = kind;
    buffer->allocation = block;
    appendBuffer(buffer);
}

// Start codes: 00 00 01, or 00 00 00 01 when at least 5 bytes remain; looked
// for only while at least 4 bytes remain, so the NAL header byte is present.
int findStartCode(const uint8_t* data, int length, int from, int* codeLength)
{
    for (int i = from; length - i >= 4; i++) {
        if (data[i] != 0 || data[i + 1] != 0) {
            continue;
        }
        if (data[i + 2] == 1) {
            *codeLength = 3;
            return i;
        }
        if (data[i + 2] == 0 && data[i + 3] == 1 && length - i >= 5) {
            *codeLength = 4;
            return i;
        }
    }
    return -1;
}

int nalTypeAt(const uint8_t* data, int position, int codeLength)
{
    uint8_t header = data[position + codeLength];
    return isH264() ? (header & 0x1F) : ((header >> 1) & 0x3F);
}

bool isAud(int type) { return isH264() ? type == 9 : type == 35; }
bool isSei(int type) { return isH264() ? type == 6 : type == 39; }
bool isIdrSlice(int type) { return isH264() ? type == 5 : (type >= 16 && type <= 21); }
bool startsParameterSets(int type) { return isH264() ? type == 7 : type == 32; }
bool isPps(int type) { return isH264() ? type == 8 : type == 34; }

// A key frame arrived: every recovery wait ends.
void markIdrFrame(void)
{
    depacketizer.awaitingIdr = false;
    depacketizer.awaitingRfiFrame = false;
    depacketizer.networkDropPending = false;
    depacketizer.idrRequestOutstanding = false;
    depacketizer.frameMarkedIdr = true;
}

// The first packet of an H.264/HEVC frame: parameter sets get buffers of their
// own, delimiters and SEI at the front are dropped. Returns whether the
// packet's memory became a buffer.
bool splitFirstPacket(PVIDEO_PACKET_ENTRY entry, char* payload, int length)
{
    const auto* data = reinterpret_cast<const uint8_t*>(payload);
    int codeLength = 0;
    int position = findStartCode(data, length, 0, &codeLength);
    int type = position >= 0 ? nalTypeAt(data, position, codeLength) : -1;

    if (position >= 0 && isAud(type)) {
        position = findStartCode(data, length, position + codeLength, &codeLength);
        type = position >= 0 ? nalTypeAt(data, position, codeLength) : -1;
    }
    while (position >= 0 && isSei(type)) {
        position = findStartCode(data, length, position + codeLength, &codeLength);
        type = position >= 0 ? nalTypeAt(data, position, codeLength) : -1;
    }
    if (position < 0) {
        appendPacketBuffer(entry, payload + length, 0, BUFFER_PICTURE_DATA);
        return true;
    }

    if (startsParameterSets(type)) {
        while (position >= 0) {
            int nextLength = 0;
            int next = findStartCode(data, length, position + codeLength, &nextLength);
            type = nalTypeAt(data, position, codeLength);
            if (isIdrSlice(type)) {
                markIdrFrame();
                appendPacketBuffer(entry, payload + position, length - position, BUFFER_PICTURE_DATA);
                return true;
            }
            if (!isAud(type) && !isSei(type)) {
                int end = next >= 0 ? next : length;
                appendCopiedBuffer(payload + position, end - position,
                                   bufferKindOf(data + position + codeLength));
            }
            position = next;
            codeLength = nextLength;
        }
        return false;
    }

    if (isPps(type)) {
        position = findStartCode(data, length, position + codeLength, &codeLength);
        if (position < 0) {
            appendPacketBuffer(entry, payload + length, 0, BUFFER_PICTURE_DATA);
            return true;
        }
    }
    appendPacketBuffer(entry, payload + position, length - position,
                       bufferKindOf(data + position + codeLength));
    return true;
}

// Frame header size by host generation; byte 0 of 1 picks the short header
// on hosts that have two.
int frameHeaderSize(uint8_t headerType)
{
    return headerType == 1 ? HostProfile.frameHeaderSizeShort : HostProfile.frameHeaderSize;
}

// Every loss goes through here.
void dropFrame(void)
{
    depacketizer.decoderWantsIdr = false;
    if (!depacketizer.rfiOff && depacketizer.idrDelivered && !depacketizer.awaitingIdr) {
        depacketizer.awaitingRfiFrame = true;
    }
    else {
        depacketizer.awaitingIdr = true;
    }
    if (++depacketizer.consecutiveDrops >= kConsecutiveDropLimit) {
        Log("Reached consecutive drop limit\n");
        depacketizer.consecutiveDrops = 0;
        depacketizer.awaitingIdr = true;
        requestIdrFrame();
    }
    freePendingChain();
}

// A corrupt or undeliverable frame: skip it and ask for recovery.
void abandonFrame(uint32_t frameIndex)
{
    depacketizer.expectedFrameIndex = frameIndex + 1;
    dropFrame();
    if (depacketizer.awaitingIdr) {
        requestIdrFrame();
    }
    else {
        connectionDetectedFrameLoss(depacketizer.lossRangeStart, frameIndex);
    }
}

// On the receive thread: takes in the IDR requests the decoder posted.
void applyDecoderRequests(void)
{
    const uint32_t posted = depacketizer.decoderIdrRequests.load(std::memory_order_acquire);
    if (posted == depacketizer.decoderIdrRequestsSeen) {
        return;
    }
    depacketizer.decoderIdrRequestsSeen = posted;
    // The decoder asked the host already. A key frame being assembled right
    // now answers the request; anything else waits for the next one.
    depacketizer.idrRequestOutstanding = true;
    depacketizer.decoderWantsIdr = true;
    if (!(depacketizer.pendingHead != nullptr && depacketizer.frameMarkedIdr)) {
        depacketizer.awaitingIdr = true;
    }
    if (depacketizer.decodeUnitQueueReady) {
        freeQueuedUnits(LbqFlushQueueItems(&depacketizer.decodeUnitQueue));
    }
}

// On the decoder's thread (or the receive thread for direct submission): the
// recovery state is the receive thread's, so a request is only posted.
void completeFrame(PDECODE_UNIT unit, int drStatus, bool directlySubmitted)
{
    if (drStatus == SUBMIT_NEED_IDR) {
        // The queue is emptied before the request is posted: once posted,
        // the receive thread may queue the key frame that answers it, and
        // a flush after that would throw the answer away. What is queued
        // between the two is thrown away when taken (built before).
        if (depacketizer.decodeUnitQueueReady) {
            freeQueuedUnits(LbqFlushQueueItems(&depacketizer.decodeUnitQueue));
        }
        depacketizer.decoderIdrRequests.fetch_add(1, std::memory_order_acq_rel);
        // Logged once the queue is emptied: a frame that arrives after the
        // line is never thrown away with the ones before it.
        Log("Requesting IDR frame on behalf of DR\n");
        CsRequestIdrFrame();
    }
    else if (drStatus == SUBMIT_OK && unit->frameKind == FRAME_KIND_IDR) {
        depacketizer.idrDelivered.store(true, std::memory_order_release);
    }

    freeBufferChain(unit->buffers);
    unit->buffers = nullptr;
    if (!directlySubmitted) {
        recycleUnit(unit);
    }
}

// The last packet of a frame arrived: deliver the unit or keep waiting.
void finishFrame(uint32_t frameIndex, uint8_t extraFlags)
{
    depacketizer.expectedFrameIndex = frameIndex + 1;

    if (depacketizer.awaitingIdr) {
        Log("Waiting for IDR frame\n");
        // Every wait for an IDR frame asks for one: without a request the
        // host's next periodic IDR frame (or the drop limit) would end it.
        if (depacketizer.networkDropPending || !depacketizer.idrRequestOutstanding) {
            requestIdrFrame();
        }
        depacketizer.networkDropPending = false;
        dropFrame();
        return;
    }
    if (depacketizer.awaitingRfiFrame) {
        Log("Waiting for RFI frame\n");
        connectionDetectedFrameLoss(depacketizer.lossRangeStart, frameIndex);
        depacketizer.networkDropPending = false;
        dropFrame();
        return;
    }
    if (depacketizer.decoderWantsIdr) {
        if (depacketizer.pendingHead == nullptr || !depacketizer.frameMarkedIdr) {
            dropFrame();
            return;
        }
        depacketizer.decoderWantsIdr = false;
    }
    if (depacketizer.pendingHead == nullptr) {
        return;
    }

    const bool direct = (Conn.videoCallbacks.capabilities & CAPABILITY_DIRECT_SUBMIT) != 0;
    DECODE_UNIT stackUnit;
    QueuedUnit* queued = direct ? nullptr : allocateUnit();
    PDECODE_UNIT unit = direct ? &stackUnit : queued != nullptr ? &queued->unit : nullptr;
    if (unit == nullptr) {
        freePendingChain();
        return;
    }
    memset(unit, 0, sizeof(*unit));
    if (queued != nullptr) {
        queued->decoderIdrRequestsSeen = depacketizer.decoderIdrRequestsSeen;
    }
    unit->frameIndex = (int32_t)frameIndex;
    unit->frameKind = (depacketizer.pendingHead->bufferKind != BUFFER_PICTURE_DATA || depacketizer.frameMarkedIdr)
                          ? FRAME_KIND_IDR
                          : FRAME_KIND_P;
    unit->hostLatency = depacketizer.frameHostLatency;
    unit->firstPacketTimeUs = depacketizer.frameReceiveTimeUs;
    unit->queuedTimeUs = PltGetMicroseconds();
    unit->ptsUs = depacketizer.framePtsUs;
    unit->rtpTimestamp = depacketizer.frameRtpTimestamp;
    unit->totalLength = depacketizer.pendingLength;
    unit->buffers = depacketizer.pendingHead;
    unit->hdrEnabled = CsGetCurrentHostDisplayHdrMode();
    unit->colorSpace = unit->hdrEnabled ? COLORSPACE_BT2020 : (uint8_t)Conn.streamConfig.colorSpace;
    if (unit->frameKind == FRAME_KIND_IDR) {
        notifyKeyFrameReceived();
    }
    depacketizer.pendingHead = depacketizer.pendingTail = nullptr;
    depacketizer.pendingLength = 0;

    if (direct) {
        completeFrame(unit, Conn.videoCallbacks.submitDecodeUnit(unit), true);
    }
    else {
        int err = depacketizer.decodeUnitQueueReady
                      ? LbqOfferQueueItem(&depacketizer.decodeUnitQueue, unit, &unit->entry)
                      : LBQ_INTERRUPTED;
        if (err == LBQ_BOUND_EXCEEDED) {
            Log("Video decode unit queue overflow\n");
            depacketizer.pendingHead = unit->buffers;
            unit->buffers = nullptr;
            recycleUnit(unit);
            depacketizer.decoderWantsIdr = false;
            depacketizer.awaitingIdr = true;
            if (++depacketizer.consecutiveDrops >= kConsecutiveDropLimit) {
                Log("Reached consecutive drop limit\n");
                depacketizer.consecutiveDrops = 0;
            }
            freePendingChain();
            freeQueuedUnits(LbqFlushQueueItems(&depacketizer.decodeUnitQueue));
            requestIdrFrame();
            return;
        }
        if (err != LBQ_SUCCESS) {
            freeDecodeUnit(unit);
        }
    }

    connectionReceivedCompleteFrame(frameIndex, (extraFlags & VH_EXTRA_FLAG_LTR) != 0);
    depacketizer.consecutiveDrops = 0;
    depacketizer.lossRangeStart = depacketizer.expectedFrameIndex;
}

} // namespace

int initializeVideoDepacketizer(int)
{
    int err = LbqInitializeLinkedBlockingQueue(&depacketizer.decodeUnitQueue, kDecodeUnitQueueBound);
    if (err != 0) {
        return err;
    }
    RlDrain(&depacketizer.spareUnits, releaseUnit);
    RlInitialize(&depacketizer.spareUnits, kSpareUnitLimit);
    depacketizer.decodeUnitQueueReady = true;
    resetDepacketizer();
    return 0;
}

void stopVideoDepacketizer(void)
{
    if (depacketizer.decodeUnitQueueReady) {
        LbqSignalQueueShutdown(&depacketizer.decodeUnitQueue);
    }
}

void destroyVideoDepacketizer(void)
{
    if (depacketizer.decodeUnitQueueReady.exchange(false)) {
        freeQueuedUnits(LbqDestroyLinkedBlockingQueue(&depacketizer.decodeUnitQueue));
    }
    freePendingChain();
    RlDrain(&depacketizer.spareUnits, releaseUnit);
}

void notifyFrameLost(uint32_t frameNumber, bool speculative)
{
    applyDecoderRequests();
    dropFrame();
    if (!depacketizer.awaitingIdr) {
        if (speculative) {
            Log("Sending speculative RFI request for predicted loss of frame %d\n", frameNumber);
        }
        else {
            Log("Sending RFI request for unrecoverable frame %d\n", frameNumber);
        }
        depacketizer.expectedFrameIndex = frameNumber + 1;
        connectionDetectedFrameLoss(depacketizer.lossRangeStart, frameNumber);
    }
    else if (!depacketizer.idrRequestOutstanding) {
        // Entering the wait for an IDR frame: ask for it now rather than when
        // (or if) a later frame shows a gap.
        requestIdrFrame();
    }
}

void notifyVideoStreamJump(uint32_t frameNumber)
{
    applyDecoderRequests();
    freePendingChain();
    depacketizer.expectedFrameIndex = frameNumber;
    depacketizer.lossRangeStart = frameNumber;
    depacketizer.streamPacketIndexKnown = false;
    // Nothing received before refers to what comes now: start from a key frame.
    depacketizer.awaitingRfiFrame = false;
    depacketizer.networkDropPending = false;
    depacketizer.decoderWantsIdr = false;
    depacketizer.awaitingIdr = true;
    requestIdrFrame();
}

void queueRtpPacket(PVIDEO_PACKET_ENTRY entry)
{
    applyDecoderRequests();
    char* packet = entry->packet;
    const int length = entry->length;
    const int headerLength = rtpHeaderLength(packet);
    if (length < headerLength + VIDEO_HEADER_LENGTH) {
        RtpvFreePacket(entry);
        return;
    }

    const auto* videoHeader = reinterpret_cast<const uint8_t*>(packet + headerLength);
    const uint32_t streamPacketIndex = vhStreamPacketIndex(videoHeader);
    const uint32_t frameIndex = vhFrameIndex(videoHeader);
    const uint8_t flags = videoHeader[VH_OFFSET_FLAGS];
    const uint8_t extraFlags = videoHeader[VH_OFFSET_EXTRA_FLAGS];
    const uint8_t blockIndex = vhBlockIndex(videoHeader[VH_OFFSET_MULTI_FEC_BLOCKS]);
    const uint8_t lastBlockIndex = vhLastBlockIndex(videoHeader[VH_OFFSET_MULTI_FEC_BLOCKS]);
    // Start of frame with nothing but the end-of-frame and picture flags beside it.
    const bool firstPacket =
        (flags & ~(VH_FLAG_END_OF_FRAME | VH_FLAG_PICTURE_DATA)) == VH_FLAG_START_OF_FRAME && blockIndex == 0;
    const bool lastPacket = (flags & VH_FLAG_END_OF_FRAME) && blockIndex == lastBlockIndex;
    char* payload = packet + headerLength + VIDEO_HEADER_LENGTH;
    int payloadLength = length - headerLength - VIDEO_HEADER_LENGTH;

    if ((int32_t)(frameIndex - depacketizer.expectedFrameIndex) < 0) {
        RtpvFreePacket(entry);
        return;
    }

    const uint32_t nextIndex = (depacketizer.lastStreamPacketIndex + 1) & STREAM_PACKET_INDEX_MASK;
    const bool indexBehind = (((streamPacketIndex - nextIndex) & STREAM_PACKET_INDEX_MASK) & 0x800000) != 0;
    if (depacketizer.streamPacketIndexKnown &&
        (indexBehind || (!(flags & VH_FLAG_START_OF_FRAME) && streamPacketIndex != nextIndex))) {
        Log("Depacketizer detected corrupt frame: %d", frameIndex);
        abandonFrame(frameIndex);
        RtpvFreePacket(entry);
        return;
    }
    depacketizer.lastStreamPacketIndex = streamPacketIndex;
    depacketizer.streamPacketIndexKnown = true;

    if (firstPacket) {
        if ((int32_t)(frameIndex - depacketizer.expectedFrameIndex) > 0) {
            uint32_t count = frameIndex - depacketizer.expectedFrameIndex;
            if (count == 1) {
                Log("Network dropped 1 frame (frame %d)\n", frameIndex - 1);
            }
            else {
                Log("Network dropped %d frames (frames %d to %d)\n", count, depacketizer.expectedFrameIndex,
                    frameIndex - 1);
            }
            depacketizer.expectedFrameIndex = frameIndex;
            depacketizer.networkDropPending = true;
            dropFrame();
        }

        depacketizer.frameMarkedIdr = false;
        depacketizer.frameReceiveTimeUs = entry->receiveTimeUs;
        if (depacketizer.streamStartTimeUs == 0) {
            depacketizer.streamStartTimeUs = depacketizer.frameReceiveTimeUs;
        }
        depacketizer.framePtsUs = entry->presentationTimeUs != 0 ? entry->presentationTimeUs
                                                    : depacketizer.frameReceiveTimeUs - depacketizer.streamStartTimeUs;
        depacketizer.frameRtpTimestamp = entry->rtpTimestamp;

        const auto* header = reinterpret_cast<const uint8_t*>(payload);
        if (HostProfile.frameTypeInHeader) {
            if (payloadLength >= FH_OFFSET_FRAME_TYPE + 1) {
                const int frameType = header[FH_OFFSET_FRAME_TYPE];
                switch (frameType) {
                case 2:
                case 4:
                case 5:
                    if (frameType == 2 && isAv1()) {
                        depacketizer.awaitingIdr = false;
                        depacketizer.networkDropPending = false;
                        depacketizer.idrRequestOutstanding = false;
                        depacketizer.frameMarkedIdr = true;
                    }
                    if (depacketizer.awaitingRfiFrame) {
                        Log("Next post-invalidation frame is: %d (%s-frame)\n", frameIndex,
                            frameType == 5 ? "P" : "I");
                        depacketizer.awaitingRfiFrame = false;
                        depacketizer.networkDropPending = false;
                    }
                    break;
                case 1:
                case 104:
                    break;
                default:
                    Log("Unrecognized frame type: %d", frameType);
                    break;
                }
            }
        }
        else if (depacketizer.awaitingRfiFrame) {
            connectionDetectedFrameLoss(depacketizer.lossRangeStart, frameIndex - 1);
            depacketizer.awaitingRfiFrame = false;
            depacketizer.networkDropPending = false;
        }

        depacketizer.frameHostLatency = (HostProfile.openSource && payloadLength >= FH_OFFSET_HOST_LATENCY + 2)
                               ? ReadLe16(header + FH_OFFSET_HOST_LATENCY)
                               : 0;
        if (isAv1() && payloadLength >= FH_OFFSET_LAST_PAYLOAD_LENGTH + 2) {
            depacketizer.lastPacketPayloadLength = ReadLe16(header + FH_OFFSET_LAST_PAYLOAD_LENGTH);
        }
        depacketizer.frameHeaderStripped = 0;
        if (payloadLength >= FH_OFFSET_HEADER_TYPE + 1) {
            const int headerSize = frameHeaderSize(header[FH_OFFSET_HEADER_TYPE]);
            if (payloadLength >= headerSize) {
                payload += headerSize;
                payloadLength -= headerSize;
                depacketizer.frameHeaderStripped = headerSize;
            }
        }
    }

    bool entryUsed = false;
    if (firstPacket && (isH264() || isHevc())) {
        entryUsed = splitFirstPacket(entry, payload, payloadLength);
    }
    else {
        if (isAv1() && lastPacket) {
            // Every length from the packet is checked against the bytes present.
            if (depacketizer.lastPacketPayloadLength <= depacketizer.frameHeaderStripped) {
                Log("Invalid last payload length for header on frame %u: %u <= %u", frameIndex,
                    (unsigned)depacketizer.lastPacketPayloadLength, (unsigned)depacketizer.frameHeaderStripped);
                abandonFrame(frameIndex);
                RtpvFreePacket(entry);
                return;
            }
            const int cut = depacketizer.lastPacketPayloadLength - depacketizer.frameHeaderStripped;
            if (cut > payloadLength) {
                Log("Invalid last payload length for packet size on frame %u: %u > %u", frameIndex,
                    (unsigned)cut, (unsigned)payloadLength);
                abandonFrame(frameIndex);
                RtpvFreePacket(entry);
                return;
            }
            payloadLength = cut;
        }
        appendPacketBuffer(entry, payload, payloadLength, BUFFER_PICTURE_DATA);
        entryUsed = true;
    }

    if (lastPacket) {
        // The entry's memory may be a buffer now: nothing below reads it.
        finishFrame(frameIndex, extraFlags);
    }
    if (!entryUsed) {
        RtpvFreePacket(entry);
    }
}

namespace {

// Wait or poll: hands out the next unit the decoder may use, throwing away
// the ones built before the receive thread took in its latest IDR request.
bool takeNextUnit(int (*take)(PLINKED_BLOCKING_QUEUE, void**), FRAME_HANDLE* frameHandle, PDECODE_UNIT* decodeUnit)
{
    for (;;) {
        void* data = nullptr;
        if (!depacketizer.decodeUnitQueueReady || take(&depacketizer.decodeUnitQueue, &data) != LBQ_SUCCESS) {
            return false;
        }
        auto* unit = static_cast<PDECODE_UNIT>(data);
        if (builtBeforeLatestIdrRequest(unit)) {
            freeDecodeUnit(unit);
            continue;
        }
        *frameHandle = data;
        *decodeUnit = unit;
        return true;
    }
}

} // namespace

bool CsWaitForNextVideoFrame(FRAME_HANDLE* frameHandle, PDECODE_UNIT* decodeUnit)
{
    return takeNextUnit(LbqWaitForQueueElement, frameHandle, decodeUnit);
}

bool CsPollNextVideoFrame(FRAME_HANDLE* frameHandle, PDECODE_UNIT* decodeUnit)
{
    return takeNextUnit(LbqPollQueueElement, frameHandle, decodeUnit);
}

// May show a unit that a wait or poll then throws away (one built just
// before the decoder asked for an IDR frame).
bool CsPeekNextVideoFrame(PDECODE_UNIT* decodeUnit)
{
    void* data = nullptr;
    if (!depacketizer.decodeUnitQueueReady ||
        LbqPeekQueueElement(&depacketizer.decodeUnitQueue, &data) != LBQ_SUCCESS) {
        return false;
    }
    *decodeUnit = static_cast<PDECODE_UNIT>(data);
    return true;
}

void CsWakeWaitForVideoFrame(void)
{
    if (depacketizer.decodeUnitQueueReady) {
        LbqSignalQueueUserWake(&depacketizer.decodeUnitQueue);
    }
}

void CsCompleteVideoFrame(FRAME_HANDLE handle, int drStatus)
{
    if (handle != nullptr) {
        completeFrame(static_cast<PDECODE_UNIT>(handle), drStatus, false);
    }
}

int CsGetPendingVideoFrames(void)
{
    return depacketizer.decodeUnitQueueReady ? LbqGetItemCount(&depacketizer.decodeUnitQueue) : 0;
}
