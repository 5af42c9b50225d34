// The host side of video for the loopback test host: splits encoded frames
// into RTP video datagrams with the per-frame header, FEC blocks and
// Reed-Solomon parity, as a host sends them (network byte order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace testhost {

// Computes parity[r] for r < parityShards from data[c], c < dataShards, with
// the given parity matrix (parityShards x dataShards, row-major).
using ParityEncoder = std::function<void(const uint8_t* matrix, int dataShards, int parityShards,
                                         uint8_t* const* data, uint8_t* const* parity, int length)>;

struct VideoPacketizerConfig {
    // Video header plus payload per packet; a multiple of 16.
    int packetSize = 1024;
    int fecPercentage = 20;
    // Data packets per FEC block before the frame is split (at most 4 blocks).
    int maxDataShardsPerBlock = 64;
    // Hosts before 7.1.431 send one block per frame, however large: up to
    // the 1023 data packets the header can count. Parity of a block beyond
    // the erasure code's 255 packets is sent with zero bodies (no code of
    // that shape exists, so the client can only use the data).
    bool multiBlock = true;
    // The per-frame header: 8 bytes with header type 1.
    int frameHeaderSize = 8;
    uint8_t headerType = 1;
    // AV1: the last packet is padded and its real length goes in the header.
    bool av1 = false;
    // Adds the 4-byte RTP header extension.
    bool rtpExtension = false;
    uint16_t firstSequence = 0;
    uint32_t firstFrameIndex = 1;
    uint32_t firstStreamPacketIndex = 0;
    uint32_t ssrc = 0x12345678;
    // Lowers the FEC percentage of a frame whose blocks would otherwise hold
    // more than 255 packets (as a host does for unusually large frames)
    // instead of refusing it.
    bool fitFecToBlocks = false;
    // Null: our own erasure code.
    ParityEncoder parityEncoder;
    // Called on each data packet before parity is computed (block, shard).
    std::function<void(std::vector<uint8_t>& datagram, int block, int shard)> beforeParity;
};

struct VideoDatagram {
    std::vector<uint8_t> bytes;
    uint16_t sequence = 0;
    uint32_t frameIndex = 0;
    int blockIndex = 0;
    int blockCount = 1;
    // Index within the block; data packets come first.
    int shardIndex = 0;
    int dataShards = 0;
    int parityShards = 0;
    bool parity = false;
};

class VideoPacketizer {
public:
    explicit VideoPacketizer(VideoPacketizerConfig config);

    // One frame's datagrams in sending order: per block the data packets,
    // then the parity packets. frameType: 1 P, 2 IDR, 4/5 post-invalidation.
    std::vector<VideoDatagram> packetizeFrame(const uint8_t* data, size_t length, uint8_t frameType,
                                              uint32_t rtpTimestamp, uint16_t hostLatency = 0,
                                              uint8_t extraFlags = 0);

    uint32_t nextFrameIndex() const { return frameIndex_; }
    uint16_t nextSequence() const { return sequence_; }
    void setFrameIndex(uint32_t frameIndex) { frameIndex_ = frameIndex; }
    void setStreamPacketIndex(uint32_t index) { streamPacketIndex_ = index; }

private:
    VideoPacketizerConfig config_;
    uint16_t sequence_;
    uint32_t frameIndex_;
    uint32_t streamPacketIndex_;
};

// The datagram as the receive thread hands it to the queue: RTP sequence
// number, timestamp and SSRC in host byte order.
std::vector<uint8_t> toHostOrder(const std::vector<uint8_t>& datagram);

} // namespace testhost
