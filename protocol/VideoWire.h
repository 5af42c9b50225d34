// The layout of a video datagram, declared once for the receive thread, the
// RTP queue, the depacketizer and the test host that writes them:
//
//   RTP header     12 bytes, or 16 with the extension bit; sequence number,
//                  timestamp and SSRC big-endian on the wire (the receive
//                  thread turns them to host order before the queue sees them)
//   video header   16 bytes of little-endian fields (offsets VH_*)
//   payload        the first packet of a frame opens with the frame header
//                  (offsets FH_*)
#pragma once

#include "Endian.h"

#include <cstdint>

// ---------------------------------------------------------------------------
// RTP header

constexpr int RTP_HEADER_LENGTH = 12;
constexpr int RTP_EXTENDED_HEADER_LENGTH = 16;
constexpr uint8_t RTP_FLAG_EXTENSION = 0x10;
constexpr int RTP_OFFSET_FLAGS = 0;
constexpr int RTP_OFFSET_SEQUENCE = 2;
constexpr int RTP_OFFSET_TIMESTAMP = 4;
constexpr int RTP_OFFSET_SSRC = 8;

// ---------------------------------------------------------------------------
// Video packet header

constexpr int VIDEO_HEADER_LENGTH = 16;
constexpr int VH_OFFSET_STREAM_PACKET_INDEX = 0;
constexpr int VH_OFFSET_FRAME_INDEX = 4;
constexpr int VH_OFFSET_FLAGS = 8;
constexpr int VH_OFFSET_EXTRA_FLAGS = 9;
constexpr int VH_OFFSET_MULTI_FEC_FLAGS = 10;
constexpr int VH_OFFSET_MULTI_FEC_BLOCKS = 11;
constexpr int VH_OFFSET_FEC_INFO = 12;

// The stream packet index is a 24-bit counter in the upper bits of its field.
constexpr int STREAM_PACKET_INDEX_SHIFT = 8;
constexpr uint32_t STREAM_PACKET_INDEX_MASK = 0xFFFFFF;

// Flags byte.
constexpr uint8_t VH_FLAG_PICTURE_DATA = 0x1;
constexpr uint8_t VH_FLAG_END_OF_FRAME = 0x2;
constexpr uint8_t VH_FLAG_START_OF_FRAME = 0x4;
// Extra flags byte: a long-term reference frame.
constexpr uint8_t VH_EXTRA_FLAG_LTR = 0x1;
// Multi-block flags as a host that sends one block per frame implies them.
constexpr uint8_t VH_MULTI_FEC_FLAGS_SINGLE = 0x10;

// Multi-block position byte: this block's index and the frame's last one.
constexpr int VH_BLOCK_INDEX_SHIFT = 4;
constexpr int VH_LAST_BLOCK_INDEX_SHIFT = 6;
constexpr uint8_t VH_BLOCK_INDEX_MASK = 0x3;

// FEC information: parity percentage, the packet's index within its block and
// the number of data packets in the block.
constexpr int FEC_PERCENTAGE_SHIFT = 4;
constexpr uint32_t FEC_PERCENTAGE_MASK = 0xFF;
constexpr int FEC_SHARD_INDEX_SHIFT = 12;
constexpr uint32_t FEC_SHARD_INDEX_MASK = 0x3FF;
constexpr int FEC_DATA_SHARDS_SHIFT = 22;
constexpr uint32_t FEC_DATA_SHARDS_MASK = 0x3FF;

// ---------------------------------------------------------------------------
// Frame header at the front of a frame's first payload

constexpr int FH_OFFSET_HEADER_TYPE = 0;
constexpr int FH_OFFSET_HOST_LATENCY = 1;
constexpr int FH_OFFSET_FRAME_TYPE = 3;
constexpr int FH_OFFSET_LAST_PAYLOAD_LENGTH = 4;

// ---------------------------------------------------------------------------
// Accessors. The RTP ones read the header as the queue holds it (host order).

inline const uint8_t* wireAt(const void* p, int offset) { return static_cast<const uint8_t*>(p) + offset; }
inline uint8_t* wireAt(void* p, int offset) { return static_cast<uint8_t*>(p) + offset; }

inline int rtpHeaderLength(const void* packet)
{
    return (*wireAt(packet, RTP_OFFSET_FLAGS) & RTP_FLAG_EXTENSION) ? RTP_EXTENDED_HEADER_LENGTH : RTP_HEADER_LENGTH;
}
inline uint16_t rtpSequenceOf(const void* packet) { return EndianLoadRaw<uint16_t>(wireAt(packet, RTP_OFFSET_SEQUENCE)); }
inline void setRtpSequence(void* packet, uint16_t value) { EndianStoreRaw(wireAt(packet, RTP_OFFSET_SEQUENCE), value); }
inline uint32_t rtpTimestampOf(const void* packet) { return EndianLoadRaw<uint32_t>(wireAt(packet, RTP_OFFSET_TIMESTAMP)); }

// Sequence number, timestamp and SSRC from network to host order, in place.
inline void rtpHeaderToHostOrder(void* packet)
{
    EndianStoreRaw(wireAt(packet, RTP_OFFSET_SEQUENCE), ReadBe16(wireAt(packet, RTP_OFFSET_SEQUENCE)));
    EndianStoreRaw(wireAt(packet, RTP_OFFSET_TIMESTAMP), ReadBe32(wireAt(packet, RTP_OFFSET_TIMESTAMP)));
    EndianStoreRaw(wireAt(packet, RTP_OFFSET_SSRC), ReadBe32(wireAt(packet, RTP_OFFSET_SSRC)));
}

inline uint32_t vhStreamPacketIndex(const void* videoHeader)
{
    return ReadLe32(wireAt(videoHeader, VH_OFFSET_STREAM_PACKET_INDEX)) >> STREAM_PACKET_INDEX_SHIFT;
}
inline uint32_t vhStreamPacketIndexField(uint32_t streamPacketIndex)
{
    return (streamPacketIndex & STREAM_PACKET_INDEX_MASK) << STREAM_PACKET_INDEX_SHIFT;
}
inline uint32_t vhFrameIndex(const void* videoHeader) { return ReadLe32(wireAt(videoHeader, VH_OFFSET_FRAME_INDEX)); }
inline void vhSetFrameIndex(void* videoHeader, uint32_t frameIndex)
{
    WriteLe32(wireAt(videoHeader, VH_OFFSET_FRAME_INDEX), frameIndex);
}
inline uint32_t vhFecInfo(const void* videoHeader) { return ReadLe32(wireAt(videoHeader, VH_OFFSET_FEC_INFO)); }

// The multi-block position byte.
inline uint8_t vhBlockIndex(uint8_t multiFecBlocks)
{
    return static_cast<uint8_t>((multiFecBlocks >> VH_BLOCK_INDEX_SHIFT) & VH_BLOCK_INDEX_MASK);
}
inline uint8_t vhLastBlockIndex(uint8_t multiFecBlocks)
{
    return static_cast<uint8_t>((multiFecBlocks >> VH_LAST_BLOCK_INDEX_SHIFT) & VH_BLOCK_INDEX_MASK);
}
inline uint8_t vhMultiFecBlocks(uint32_t blockIndex, uint32_t lastBlockIndex)
{
    return static_cast<uint8_t>((lastBlockIndex << VH_LAST_BLOCK_INDEX_SHIFT) | (blockIndex << VH_BLOCK_INDEX_SHIFT));
}

// The FEC information field.
inline uint32_t fecInfoDataShards(uint32_t info) { return (info >> FEC_DATA_SHARDS_SHIFT) & FEC_DATA_SHARDS_MASK; }
inline uint32_t fecInfoShardIndex(uint32_t info) { return (info >> FEC_SHARD_INDEX_SHIFT) & FEC_SHARD_INDEX_MASK; }
inline uint32_t fecInfoPercentage(uint32_t info) { return (info >> FEC_PERCENTAGE_SHIFT) & FEC_PERCENTAGE_MASK; }
inline uint32_t makeFecInfo(uint32_t dataShards, uint32_t shardIndex, uint32_t percentage)
{
    return (dataShards << FEC_DATA_SHARDS_SHIFT) | (shardIndex << FEC_SHARD_INDEX_SHIFT) |
           (percentage << FEC_PERCENTAGE_SHIFT);
}
