/*
 * Turns one encoded frame into the RTP datagrams of a video stream: it puts the frame header in
 * front, cuts the result into data packets, groups these into FEC blocks and adds the configured
 * share of Reed-Solomon parity. packetizeFrame first settles the block layout for the whole frame,
 * then builds one block after another and records each datagram as soon as it is finished.
 * Sequence number, frame index and stream packet index live in the object and run on from frame to
 * frame, so frames must be passed in stream order.
 */
#include "VideoPacketizer.h"

#include "VideoWire.h"
#include "fec/rs.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testhost {

namespace {

// Rounds up, so a small block still gets parity: 1 data packet at 20 percent gives 119 / 100 = 1,
// and 11 give 319 / 100 = 3. A percentage of 0 gives 99 / 100 = 0.
int parityFor(int dataShards, int percentage)
{
    return (dataShards * percentage + 99) / 100;
}

} // namespace

VideoPacketizer::VideoPacketizer(VideoPacketizerConfig config)
    : config_(std::move(config)), sequence_(config_.firstSequence), frameIndex_(config_.firstFrameIndex),
      streamPacketIndex_(config_.firstStreamPacketIndex)
{
}

std::vector<VideoDatagram> VideoPacketizer::packetizeFrame(const uint8_t* data, size_t length,
                                                           uint8_t frameType, uint32_t rtpTimestamp,
                                                           uint16_t hostLatency, uint8_t extraFlags)
{
    const int rtpHeader = config_.rtpExtension ? RTP_EXTENDED_HEADER_LENGTH : RTP_HEADER_LENGTH;
    const int capacity = config_.packetSize - VIDEO_HEADER_LENGTH;
    // Room for the 12-byte RTP header and its 4-byte extension in front of packetSize bytes. The
    // erasure code needs shards of equal length, so shorter packets are filled up to this size.
    const int shardSize = config_.packetSize + 16;

    // The frame header travels in front of the frame's bytes.
    std::vector<uint8_t> frame(config_.frameHeaderSize + length);
    // A field is written if the configured header is long enough to hold it; with a size of 0 the
    // payload starts with the frame's own bytes.
    if (config_.frameHeaderSize > FH_OFFSET_HEADER_TYPE) {
        frame[FH_OFFSET_HEADER_TYPE] = config_.headerType;
    }
    if (config_.frameHeaderSize >= FH_OFFSET_HOST_LATENCY + 2) {
        WriteLe16(&frame[FH_OFFSET_HOST_LATENCY], hostLatency);
    }
    if (config_.frameHeaderSize > FH_OFFSET_FRAME_TYPE) {
        frame[FH_OFFSET_FRAME_TYPE] = frameType;
    }
    if (length > 0) {
        memcpy(frame.data() + config_.frameHeaderSize, data, length);
    }
    const int total = (int)frame.size();
    const int dataPackets = std::max(1, (total + capacity - 1) / capacity);
    // The stated length includes the frame header either way: a single packet's chunk already
    // contains it, otherwise it is added. With 1008 bytes per packet, an 8-byte header and 2009
    // frame bytes, total is 2017, giving three packets, a last chunk of 1 and a stated length of
    // 9.
    if (config_.av1 && config_.frameHeaderSize >= FH_OFFSET_LAST_PAYLOAD_LENGTH + 2) {
        int lastChunk = total - (dataPackets - 1) * capacity;
        int stated = dataPackets == 1 ? lastChunk : lastChunk + config_.frameHeaderSize;
        WriteLe16(&frame[FH_OFFSET_LAST_PAYLOAD_LENGTH], (uint16_t)stated);
    }

    int blocks = 1;
    if (config_.multiBlock) {
        // 130 data packets at 64 per block need three blocks; perBlock becomes 44 and the blocks
        // get 44, 44 and 42. The cap of 4 can push perBlock above maxDataShardsPerBlock, so the
        // size is checked again below.
        blocks = std::min(4, (dataPackets + config_.maxDataShardsPerBlock - 1) / config_.maxDataShardsPerBlock);
    }
    const int perBlock = (dataPackets + blocks - 1) / blocks;
    int fecPercentage = config_.fecPercentage;
    if (config_.fitFecToBlocks) {
        // With 220 data packets per block, 20 percent would make 264 packets; the loop stops at 15
        // percent, where 33 parity packets make 253. The lowered value applies to this frame alone
        // and is what its headers state.
        while (fecPercentage > 0 && perBlock + parityFor(perBlock, fecPercentage) > 255) {
            fecPercentage--;
        }
    }
    // The header counts at most 1023 data packets in a block; hosts that
    // split frames keep every block within the erasure code.
    const bool coded = perBlock + parityFor(perBlock, fecPercentage) <= 255;
    // Thrown before any counter moves, so the caller has to advance the frame index itself if the
    // refused frame should leave a gap.
    if (perBlock > 1023 || (!coded && config_.multiBlock)) {
        throw std::runtime_error("frame too large for the FEC blocks");
    }

    std::vector<VideoDatagram> out;
    // The RTP header of every packet, data or parity.
    auto writeRtpHeader = [&](std::vector<uint8_t>& p) {
        p[RTP_OFFSET_FLAGS] = (uint8_t)(0x80 | (config_.rtpExtension ? RTP_FLAG_EXTENSION : 0));
        p[1] = 0x60;
        WriteBe16(&p[RTP_OFFSET_SEQUENCE], sequence_);
        WriteBe32(&p[RTP_OFFSET_TIMESTAMP], rtpTimestamp);
        WriteBe32(&p[RTP_OFFSET_SSRC], config_.ssrc);
    };
    int offset = 0;
    int packetNumber = 0;
    for (int block = 0; block < blocks; block++) {
        const int dataShards = std::min(perBlock, dataPackets - packetNumber);
        const int parityShards = parityFor(dataShards, fecPercentage);
        const uint8_t blockByte = vhMultiFecBlocks((uint32_t)block, (uint32_t)(blocks - 1));
        std::vector<std::vector<uint8_t>> shards;
        // The host writes its own headers over the parity bytes it cannot use.
        auto writeParityHeaders = [&](std::vector<uint8_t>& p, int r) {
            writeRtpHeader(p);
            uint8_t* vh = &p[rtpHeader];
            vhSetFrameIndex(vh, frameIndex_);
            vh[VH_OFFSET_MULTI_FEC_FLAGS] = VH_MULTI_FEC_FLAGS_SINGLE;
            vh[VH_OFFSET_MULTI_FEC_BLOCKS] = blockByte;
            WriteLe32(vh + VH_OFFSET_FEC_INFO,
                      makeFecInfo((uint32_t)dataShards, (uint32_t)(dataShards + r), (uint32_t)fecPercentage));
        };
        // Records a finished packet of this block; it takes the next sequence number.
        auto emit = [&](const std::vector<uint8_t>& bytes, int shardIndex, bool parity) {
            VideoDatagram dg;
            dg.bytes = bytes;
            dg.sequence = sequence_++;
            dg.frameIndex = frameIndex_;
            dg.blockIndex = block;
            dg.blockCount = blocks;
            dg.shardIndex = shardIndex;
            dg.dataShards = dataShards;
            dg.parityShards = parityShards;
            dg.parity = parity;
            out.push_back(dg);
        };

        for (int i = 0; i < dataShards; i++, packetNumber++) {
            int chunk = std::min(capacity, total - offset);
            bool padded = config_.av1 && packetNumber == dataPackets - 1;
            std::vector<uint8_t> d(rtpHeader + VIDEO_HEADER_LENGTH + (padded ? capacity : chunk));
            writeRtpHeader(d);
            uint8_t* vh = &d[rtpHeader];
            WriteLe32(vh + VH_OFFSET_STREAM_PACKET_INDEX, vhStreamPacketIndexField(streamPacketIndex_));
            vhSetFrameIndex(vh, frameIndex_);
            uint8_t flags = VH_FLAG_PICTURE_DATA;
            // Start and end are marked per block, not per frame: in a frame of three blocks each
            // block has both flags, and a block with one data packet carries them together.
            if (i == 0) {
                flags |= VH_FLAG_START_OF_FRAME;
            }
            if (i == dataShards - 1) {
                flags |= VH_FLAG_END_OF_FRAME;
            }
            vh[VH_OFFSET_FLAGS] = flags;
            vh[VH_OFFSET_EXTRA_FLAGS] = extraFlags;
            vh[VH_OFFSET_MULTI_FEC_FLAGS] = VH_MULTI_FEC_FLAGS_SINGLE;
            vh[VH_OFFSET_MULTI_FEC_BLOCKS] = blockByte;
            WriteLe32(vh + VH_OFFSET_FEC_INFO, makeFecInfo((uint32_t)dataShards, (uint32_t)i, (uint32_t)fecPercentage));
            memcpy(vh + VIDEO_HEADER_LENGTH, frame.data() + offset, (size_t)chunk);
            offset += chunk;
            // Runs before the packet is recorded and before it becomes a shard, so a change made
            // here shows up in both the sent datagram and the parity.
            if (config_.beforeParity) {
                config_.beforeParity(d, block, i);
            }

            emit(d, i, false);
            streamPacketIndex_++;

            // Filled up after emit: the datagram goes out at its own length, while the erasure
            // code sees zeros behind it.
            d.resize((size_t)shardSize, 0);
            shards.push_back(d);
        }

        if (parityShards == 0) {
            continue;
        }
        // Parity packets the 10-bit packet index can still number.
        const int sentParity = std::min(parityShards, 1024 - dataShards);
        std::vector<std::vector<uint8_t>> parity(sentParity, std::vector<uint8_t>((size_t)shardSize));
        if (dataShards + parityShards > 255) {
            for (int r = 0; r < sentParity; r++) {
                writeParityHeaders(parity[r], r);
                emit(parity[r], dataShards + r, true);
            }
            continue;
        }
        reed_solomon* rs = reed_solomon_new(dataShards, parityShards);
        if (rs == nullptr) {
            throw std::runtime_error("reed_solomon_new failed");
        }
        std::vector<uint8_t*> ptrs;
        // The encoder gets data shards first, then parity, as raw pointers; neither vector may
        // grow until encoding is done.
        for (auto& s : shards) {
            ptrs.push_back(s.data());
        }
        std::vector<uint8_t*> parityPtrs;
        for (auto& p : parity) {
            ptrs.push_back(p.data());
            parityPtrs.push_back(p.data());
        }
        if (config_.parityEncoder) {
            config_.parityEncoder(rs->parity_matrix, dataShards, parityShards, ptrs.data(), parityPtrs.data(),
                                  shardSize);
        }
        else {
            reed_solomon_encode(rs, ptrs.data(), (int)ptrs.size(), shardSize);
        }
        reed_solomon_release(rs);

        // Encoding fills whole shards, RTP header included, so the headers must be written after
        // it. A coded block has at most 255 packets, so sentParity equals parityShards here.
        for (int r = 0; r < parityShards; r++) {
            writeParityHeaders(parity[r], r);
            emit(parity[r], dataShards + r, true);
        }
    }
    frameIndex_++;
    return out;
}

std::vector<uint8_t> toHostOrder(const std::vector<uint8_t>& datagram)
{
    std::vector<uint8_t> out = datagram;
    // A datagram too short for an RTP header is returned unchanged.
    if (out.size() >= RTP_HEADER_LENGTH) {
        rtpHeaderToHostOrder(out.data());
    }
    return out;
}

} // namespace testhost
