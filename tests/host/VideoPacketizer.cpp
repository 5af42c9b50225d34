#include "VideoPacketizer.h"

#include "fec/rs.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testhost {

namespace {

void putLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}

void putBe16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

void putBe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = (uint8_t)(v >> (24 - 8 * i));
    }
}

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
    const int rtpHeader = config_.rtpExtension ? 16 : 12;
    const int capacity = config_.packetSize - 16;
    const int shardSize = config_.packetSize + 16;

    // The frame header travels in front of the frame's bytes.
    std::vector<uint8_t> frame(config_.frameHeaderSize + length);
    if (config_.frameHeaderSize > 0) {
        frame[0] = config_.headerType;
    }
    if (config_.frameHeaderSize >= 3) {
        frame[1] = (uint8_t)hostLatency;
        frame[2] = (uint8_t)(hostLatency >> 8);
    }
    if (config_.frameHeaderSize >= 4) {
        frame[3] = frameType;
    }
    if (length > 0) {
        memcpy(frame.data() + config_.frameHeaderSize, data, length);
    }
    const int total = (int)frame.size();
    const int dataPackets = std::max(1, (total + capacity - 1) / capacity);
    if (config_.av1 && config_.frameHeaderSize >= 6) {
        int lastChunk = total - (dataPackets - 1) * capacity;
        int stated = dataPackets == 1 ? lastChunk : lastChunk + config_.frameHeaderSize;
        frame[4] = (uint8_t)stated;
        frame[5] = (uint8_t)(stated >> 8);
    }

    int blocks = 1;
    if (config_.multiBlock) {
        blocks = std::min(4, (dataPackets + config_.maxDataShardsPerBlock - 1) / config_.maxDataShardsPerBlock);
    }
    const int perBlock = (dataPackets + blocks - 1) / blocks;
    int fecPercentage = config_.fecPercentage;
    if (config_.fitFecToBlocks) {
        while (fecPercentage > 0 && perBlock + parityFor(perBlock, fecPercentage) > 255) {
            fecPercentage--;
        }
    }
    // The header counts at most 1023 data packets in a block; hosts that
    // split frames keep every block within the erasure code.
    const bool coded = perBlock + parityFor(perBlock, fecPercentage) <= 255;
    if (perBlock > 1023 || (!coded && config_.multiBlock)) {
        throw std::runtime_error("frame too large for the FEC blocks");
    }

    std::vector<VideoDatagram> out;
    // The RTP header of every packet, data or parity.
    auto writeRtpHeader = [&](std::vector<uint8_t>& p) {
        p[0] = (uint8_t)(0x80 | (config_.rtpExtension ? 0x10 : 0));
        p[1] = 0x60;
        putBe16(&p[2], sequence_);
        putBe32(&p[4], rtpTimestamp);
        putBe32(&p[8], config_.ssrc);
    };
    int offset = 0;
    int packetNumber = 0;
    for (int block = 0; block < blocks; block++) {
        const int dataShards = std::min(perBlock, dataPackets - packetNumber);
        const int parityShards = parityFor(dataShards, fecPercentage);
        const uint8_t blockByte = (uint8_t)(((blocks - 1) << 6) | (block << 4));
        std::vector<std::vector<uint8_t>> shards;
        // The host writes its own headers over the parity bytes it cannot use.
        auto writeParityHeaders = [&](std::vector<uint8_t>& p, int r) {
            writeRtpHeader(p);
            uint8_t* vh = &p[rtpHeader];
            putLe32(vh + 4, frameIndex_);
            vh[10] = 0x10;
            vh[11] = blockByte;
            putLe32(vh + 12, ((uint32_t)dataShards << 22) | ((uint32_t)(dataShards + r) << 12) |
                                 ((uint32_t)fecPercentage << 4));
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
            std::vector<uint8_t> d(rtpHeader + 16 + (padded ? capacity : chunk));
            writeRtpHeader(d);
            uint8_t* vh = &d[rtpHeader];
            putLe32(vh, (streamPacketIndex_ & 0xFFFFFF) << 8);
            putLe32(vh + 4, frameIndex_);
            uint8_t flags = 0x1;
            if (i == 0) {
                flags |= 0x4;
            }
            if (i == dataShards - 1) {
                flags |= 0x2;
            }
            vh[8] = flags;
            vh[9] = extraFlags;
            vh[10] = 0x10;
            vh[11] = blockByte;
            putLe32(vh + 12, ((uint32_t)dataShards << 22) | ((uint32_t)i << 12) |
                                 ((uint32_t)fecPercentage << 4));
            memcpy(vh + 16, frame.data() + offset, (size_t)chunk);
            offset += chunk;
            if (config_.beforeParity) {
                config_.beforeParity(d, block, i);
            }

            emit(d, i, false);
            streamPacketIndex_++;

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
    if (out.size() >= 12) {
        uint16_t seq;
        uint32_t ts, ssrc;
        memcpy(&seq, &out[2], 2);
        memcpy(&ts, &out[4], 4);
        memcpy(&ssrc, &out[8], 4);
        seq = ntohs(seq);
        ts = ntohl(ts);
        ssrc = ntohl(ssrc);
        memcpy(&out[2], &seq, 2);
        memcpy(&out[4], &ts, 4);
        memcpy(&out[8], &ssrc, 4);
    }
    return out;
}

} // namespace testhost
