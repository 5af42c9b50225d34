// The video datagram layout: fields decoded from datagrams written by hand
// byte for byte, as a host sends them.
#include "VideoWire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Checks the header accessors against fixed bytes in both directions. Each case pairs the raw
// bytes of a datagram with the values expected from them; the parameterized test decodes every
// case, and a second test encodes the first case's values and compares the resulting video header
// byte for byte.
struct DatagramCase {
    const char* name;
    std::vector<uint8_t> wire;
    int rtpHeaderLength;
    uint16_t sequence;
    uint32_t timestamp;
    uint32_t streamPacketIndex;
    uint32_t frameIndex;
    uint8_t flags;
    uint8_t extraFlags;
    uint8_t blockIndex;
    uint8_t lastBlockIndex;
    uint32_t dataShards;
    uint32_t shardIndex;
    uint32_t fecPercentage;
};

// In the first case the bytes 00 56 34 12 read as 0x12345600, and the packet index is the upper 24
// bits, 0x123456. 0xE0 holds block 2 in bits 4 and 5 and last block 3 in bits 6 and 7. The FEC
// word is 0x01407140: shifted right by 22 it gives 5 data shards, the ten bits from bit 12 give
// shard 7, the eight from bit 4 give 20 percent. Keep this case first, because the writer test
// takes it by position.
const DatagramCase kCases[] = {
    {"Plain",
     {0x80, 0x60, 0x12, 0x34, 0x00, 0x01, 0x5F, 0x90, 0x12, 0x34, 0x56, 0x78,  // RTP
      0x00, 0x56, 0x34, 0x12, 0x04, 0x03, 0x02, 0x01,                          // stream packet index, frame
      0x05, 0x01, 0x10, 0xE0,                                                  // flags, extra, multi-block
      0x40, 0x71, 0x40, 0x01},                                                 // FEC information
     12, 0x1234, 0x00015F90, 0x123456, 0x01020304, 0x05, 0x01, 2, 3, 5, 7, 20},
    {"ExtensionAndLargestFields",
     {0x90, 0x60, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x10, 0x30, 0xFF, 0xFF, 0xFF, 0xFF},
     16, 0xFFFE, 0x80000001, 0xFFFFFF, 0xFFFFFFFF, 0x02, 0x00, 3, 0, 1023, 1023, 255},
    {"BitsOutsideTheFieldsIgnored",
     {0x80, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x10, 0x0F, 0x0F, 0x00, 0x00, 0x00},
     12, 0x0001, 0, 0x000001, 0, 0x04, 0x00, 0, 0, 0, 0, 0},
};

class VideoWire : public testing::TestWithParam<DatagramCase> {};

TEST_P(VideoWire, DecodesTheHeadersWrittenByHand)
{
    const DatagramCase& c = GetParam();
    // The conversion below rewrites the RTP header in place, so it works on a copy of the constant
    // case.
    std::vector<uint8_t> packet = c.wire;
    rtpHeaderToHostOrder(packet.data());
    EXPECT_EQ(rtpSequenceOf(packet.data()), c.sequence);
    EXPECT_EQ(rtpTimestampOf(packet.data()), c.timestamp);
    // Fatal on a mismatch, since the video header is located by this length: 12 bytes, or 16 when
    // bit 0x10 of the first byte announces an extension.
    ASSERT_EQ(rtpHeaderLength(packet.data()), c.rtpHeaderLength);

    const uint8_t* vh = packet.data() + c.rtpHeaderLength;
    EXPECT_EQ(vhStreamPacketIndex(vh), c.streamPacketIndex);
    EXPECT_EQ(vhFrameIndex(vh), c.frameIndex);
    EXPECT_EQ(vh[VH_OFFSET_FLAGS], c.flags);
    EXPECT_EQ(vh[VH_OFFSET_EXTRA_FLAGS], c.extraFlags);
    EXPECT_EQ(vhBlockIndex(vh[VH_OFFSET_MULTI_FEC_BLOCKS]), c.blockIndex);
    EXPECT_EQ(vhLastBlockIndex(vh[VH_OFFSET_MULTI_FEC_BLOCKS]), c.lastBlockIndex);
    const uint32_t fecInfo = vhFecInfo(vh);
    EXPECT_EQ(fecInfoDataShards(fecInfo), c.dataShards);
    EXPECT_EQ(fecInfoShardIndex(fecInfo), c.shardIndex);
    EXPECT_EQ(fecInfoPercentage(fecInfo), c.fecPercentage);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Datagrams, VideoWire, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DatagramCase>& info) { return std::string(info.param.name); });

// The writers the test host sends with give the first case's header back.
TEST(VideoWireWriters, BuildThePlainHeader)
{
    const DatagramCase& c = kCases[0];
    std::vector<uint8_t> vh(VIDEO_HEADER_LENGTH, 0);
    // The index has to move up past the unused low byte: 0x123456 becomes 0x12345600, stored as 00
    // 56 34 12.
    WriteLe32(vh.data() + VH_OFFSET_STREAM_PACKET_INDEX, vhStreamPacketIndexField(c.streamPacketIndex));
    vhSetFrameIndex(vh.data(), c.frameIndex);
    // The two flags must combine to the 0x05 in the case.
    vh[VH_OFFSET_FLAGS] = VH_FLAG_START_OF_FRAME | VH_FLAG_PICTURE_DATA;
    vh[VH_OFFSET_EXTRA_FLAGS] = VH_EXTRA_FLAG_LTR;
    vh[VH_OFFSET_MULTI_FEC_FLAGS] = VH_MULTI_FEC_FLAGS_SINGLE;
    vh[VH_OFFSET_MULTI_FEC_BLOCKS] = vhMultiFecBlocks(c.blockIndex, c.lastBlockIndex);
    WriteLe32(vh.data() + VH_OFFSET_FEC_INFO, makeFecInfo(c.dataShards, c.shardIndex, c.fecPercentage));
    // Comparing the whole header also covers the multi-FEC flags byte, which the decoding test
    // doesn't look at.
    EXPECT_EQ(vh, std::vector<uint8_t>(c.wire.begin() + c.rtpHeaderLength, c.wire.end()));
}

} // namespace
