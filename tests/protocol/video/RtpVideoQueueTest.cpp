// The video RTP queue: block geometry, rejection, recovery with header
// rebuild, speculative loss reports, multi-block frames, hostile geometry.
#include "VideoTestSupport.h"

using namespace videotest;
using testhost::VideoDatagram;
using testhost::VideoPacketizer;
using testhost::VideoPacketizerConfig;

namespace {

// Pads the key frame of h264Idr() up to n bytes; a frame already that long comes back as it is,
// never cut. With the default seed the filler runs through the 23 letters 'a' to 'w', so it holds
// no zero byte and cannot form a start code by chance.
std::string payloadOfSize(size_t n, char seed = 'a')
{
    std::string s = h264Idr();
    while (s.size() < n) {
        s.push_back((char)(seed + s.size() % 23));
    }
    return s;
}

// One block takes up to 255 data packets, so a frame stays in a single block unless a test lowers
// maxDataShardsPerBlock.
VideoPacketizerConfig smallPackets(int fecPercentage = 20)
{
    VideoPacketizerConfig c;
    c.packetSize = 112;
    c.fecPercentage = fecPercentage;
    c.maxDataShardsPerBlock = 255;
    return c;
}

// A frame of exactly n data packets at packet size 112 (96 payload bytes each).
std::string frameOfPackets(int n)
{
    // 112 bytes less the 16-byte video header leave 96 per packet, and the 8 bytes held back make
    // room for the frame header in the first one. For n = 10 that is 952 bytes of frame, 960 with
    // the header: exactly ten full packets.
    return payloadOfSize((size_t)(96 * n - 8));
}

// Just the first datagram of each frame is added: the counts must be known from its header alone.
// Parity is the percentage rounded up: 7 at 50% gives 3.5, so 4; 1 at 20% gives 0.2, so 1; 212 at
// 20% gives 42.4, so 43, which fills the block to 255 shards.
TEST(RtpVideoQueue, BlockGeometryFromHeader)
{
    struct Case {
        int data, percentage, parity;
    } cases[] = {{10, 20, 2}, {7, 50, 4}, {1, 20, 1}, {212, 20, 43}, {5, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.data << " data at " << c.percentage << "%");
        Harness h({.packetSize = 112});
        VideoPacketizer p(smallPackets(c.percentage));
        auto dgs = frameOf(p, frameOfPackets(c.data), 2);
        ASSERT_EQ((int)dgs.size(), c.data + c.parity);
        // With 1 data packet this call already completes the block, and the counts must still be
        // readable afterwards.
        h.add(dgs[0].bytes);
        EXPECT_EQ(h.queue.stats.dataPackets, (uint32_t)c.data);
        EXPECT_EQ(h.queue.stats.fecPackets, (uint32_t)c.parity);
        EXPECT_EQ(h.queue.dataShards, (uint32_t)c.data);
        EXPECT_EQ(h.queue.parityShards, (uint32_t)c.parity);
    }
}

TEST(RtpVideoQueue, CompletesWithoutDecodingWhenAllDataArrives)
{
    Harness h({.packetSize = 112});
    VideoPacketizer p(smallPackets());
    const std::string frame = frameOfPackets(10);
    auto dgs = frameOf(p, frame, 2);
    // Nine of ten data packets leave frame 1 current; the tenth moves the queue on without waiting
    // for parity.
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(h.add(dgs[i].bytes), 0);
        EXPECT_EQ(RtpvGetCurrentFrameNumber(&h.queue), 1u);
    }
    EXPECT_EQ(h.add(dgs[9].bytes), 0);
    EXPECT_EQ(RtpvGetCurrentFrameNumber(&h.queue), 2u);
    EXPECT_EQ(frameFeedbackLog.fecReports.load(), 0) << "no decoding attempt";
    auto units = h.drain();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].frameKind, FRAME_KIND_IDR);
    // The parity that follows a completed block is stale.
    EXPECT_EQ(h.add(dgs[10].bytes), 1);
    EXPECT_EQ(frameFeedbackLog.framesCompleted.load(), 1);
}

// The receive thread waits for more datagrams only while a block is far from
// whole: the count must fall with data and parity alike and end with the block.
TEST(RtpVideoQueue, ShardsStillNeededCountsDownWithTheBlock)
{
    Harness h({.packetSize = 112});
    VideoPacketizer p(smallPackets());
    auto dgs = frameOf(p, frameOfPackets(10), 2);
    ASSERT_EQ(dgs.size(), 12u);
    EXPECT_EQ(RtpvShardsStillNeeded(&h.queue), 0) << "no block under way";
    ASSERT_EQ(h.add(dgs[0].bytes), 0);
    EXPECT_EQ(RtpvShardsStillNeeded(&h.queue), 9);
    ASSERT_EQ(h.add(dgs[10].bytes), 0);
    EXPECT_EQ(RtpvShardsStillNeeded(&h.queue), 8) << "parity counts as much as data";
    ASSERT_EQ(h.add(dgs[0].bytes), 1) << "a duplicate";
    EXPECT_EQ(RtpvShardsStillNeeded(&h.queue), 8) << "a duplicate counts nothing";
    // Seven more data packets make 8 data and 1 parity, 9 of the 10 shards a decode needs, so one
    // is left.
    for (int i = 1; i < 8; i++) {
        ASSERT_EQ(h.add(dgs[i].bytes), 0);
    }
    EXPECT_EQ(RtpvShardsStillNeeded(&h.queue), 1);
    ASSERT_EQ(h.add(dgs[11].bytes), 0);
    EXPECT_EQ(RtpvGetCurrentFrameNumber(&h.queue), 2u) << "rebuilt from 8 data and 2 parity";
    EXPECT_EQ(RtpvShardsStillNeeded(&h.queue), 0);
}

// Missing data packets are rebuilt, with the RTP and video headers the host
// sent (sequence, timestamp, SSRC, frame index, block position).
TEST(RtpVideoQueue, RecoveryRebuildsPacketsAndHeaders)
{
    // At 20% a block of 10 has 2 parity packets, so two losses are the most it can repair. Shards
    // 0 and 9 are the ends of the data: a neighbour is missing on one side, and their sequence
    // numbers must still come out right.
    struct Case {
        std::vector<int> lost;
        bool extension;
    } cases[] = {{{3}, false}, {{0}, false}, {{9}, true}, {{2, 7}, false}, {{0, 9}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "lost " << c.lost.size() << " ext " << c.extension);
        Harness h({.packetSize = 112});
        VideoPacketizerConfig cfg = smallPackets();
        cfg.rtpExtension = c.extension;
        cfg.maxDataShardsPerBlock = 10;
        cfg.firstSequence = 700;
        VideoPacketizer p(cfg);
        // Two blocks: block 0 stays in the completed list until block 1 ends.
        auto dgs = frameOf(p, frameOfPackets(20), 2, 0xABCDEF01);
        ASSERT_EQ(dgs[0].blockCount, 2);
        // The datagrams come block by block, data before parity, so the loop ends with block 0's
        // last parity packet, and dgs[i] further down is data shard i.
        for (const auto& d : dgs) {
            if (d.blockIndex == 0 && !d.parity &&
                std::find(c.lost.begin(), c.lost.end(), d.shardIndex) != c.lost.end()) {
                continue;
            }
            if (d.blockIndex == 1) {
                break;
            }
            h.add(d.bytes);
        }
        ASSERT_EQ(h.queue.completedCount, 10u) << "block 0 recovered";
        int i = 0;
        for (PVIDEO_PACKET_ENTRY e = h.queue.completedHead; e != nullptr; e = e->next, i++) {
            std::vector<uint8_t> want = testhost::toHostOrder(dgs[i].bytes);
            // The RTP header takes 12 bytes, or 16 with the extension; the video header offsets
            // below count from its end.
            int header = c.extension ? 16 : 12;
            // A rebuilt packet may be longer than the one sent, so the length has only a lower
            // bound and the comparison covers the sent bytes.
            ASSERT_GE(e->length, (int)want.size());
            // Every byte the client relies on; the payload type, byte 10 and
            // the FEC field are parity bytes the host overwrote.
            for (size_t b = 0; b < want.size(); b++) {
                if (b == 1 || b == (size_t)header + 10 || (b >= (size_t)header + 12 && b < (size_t)header + 16)) {
                    continue;
                }
                ASSERT_EQ((uint8_t)e->packet[b], want[b]) << "shard " << i << " byte " << b;
            }
            EXPECT_EQ(e->rtpTimestamp, 0xABCDEF01u);
            // Byte 11 holds the block position; 0x40 is its value for block 0 of a two-block
            // frame, in rebuilt packets as in received ones.
            EXPECT_EQ((uint8_t)e->packet[header + 11], 0x40);
        }
        for (const auto& d : dgs) {
            if (d.blockIndex == 1) {
                h.add(d.bytes);
            }
        }
        auto units = h.drain();
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0].frameIndex, 1);
    }
}

// Refused packets must leave no trace in the counts: shards 0, 1 and 5 are accepted, and the log
// line at the end states just those 3 of the 10 needed.
TEST(RtpVideoQueue, RejectsStaleDuplicateAndMalformedPackets)
{
    Harness h({.packetSize = 112});
    VideoPacketizer p(smallPackets());
    auto dgs = frameOf(p, frameOfPackets(10), 2);
    EXPECT_EQ(h.add(dgs[0].bytes), 0);
    EXPECT_EQ(h.add(dgs[1].bytes), 0);
    EXPECT_EQ(h.add(dgs[1].bytes), 1) << "duplicate on the fast path";
    EXPECT_EQ(h.add(dgs[5].bytes), 0);
    EXPECT_EQ(h.add(dgs[5].bytes), 1) << "duplicate of a pending packet";
    // The least a packet can have is 28 bytes, 12 of RTP header and 16 of video header; this one
    // is a byte short.
    std::vector<uint8_t> tooShort(dgs[2].bytes.begin(), dgs[2].bytes.begin() + 27);
    EXPECT_EQ(h.add(tooShort), 1);
    std::vector<uint8_t> tooLong = dgs[2].bytes;
    // 129 bytes is one more than a 112-byte shard behind the longer, 16-byte RTP header, so no
    // header form makes this length acceptable.
    tooLong.resize(112 + 17);
    EXPECT_EQ(h.add(tooLong), 1) << "longer than a shard";
    std::vector<uint8_t> extShort = dgs[2].bytes;
    // Bit 0x10 announces the RTP extension, which raises the minimum to 16 + 16 = 32 bytes. 31
    // would pass the plain limit of 28, so the flag has to be taken into account when the length
    // is judged.
    extShort[0] |= 0x10;
    extShort.resize(31);
    EXPECT_EQ(h.add(extShort), 1) << "shorter than the extended header";
    // A later frame's block abandons this one; packets of the old block are stale.
    auto next = frameOf(p, frameOfPackets(2), 1);
    EXPECT_EQ(h.add(next[0].bytes), 0);
    EXPECT_EQ(h.add(dgs[3].bytes), 1) << "older than the next contiguous sequence";
    EXPECT_EQ(countLog("Unrecoverable frame 1: 3+0=3 received < 10 needed\n"), 1);
}

// Geometry comes from the packet: shapes the codec cannot have are refused
// before they touch the queue.
TEST(RtpVideoQueue, HostileFecGeometryIsRefused)
{
    struct Case {
        const char* name;
        uint32_t fecInfo;
    } cases[] = {
        {"no data shards", (0u << 22) | (0u << 12) | (20u << 4)},
        {"index past the block", (10u << 22) | (12u << 12) | (20u << 4)},
        {"index past a block beyond 255 shards", (250u << 22) | (300u << 12) | (20u << 4)},
    };
    // The word packs the data shard count from bit 22, the shard index from bit 12 and the
    // percentage from bit 4. 10 data at 20% make 12 shards numbered 0 to 11, so index 12 is the
    // first outside; 250 at 20% make 300 shards, beyond the 255 a block can have.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h({.packetSize = 112});
        VideoPacketizer p(smallPackets());
        auto dgs = frameOf(p, frameOfPackets(3), 2);
        std::vector<uint8_t> hostile = dgs[0].bytes;
        // The FEC word sits 12 bytes into the video header, behind 12 bytes of RTP header, lowest
        // byte first.
        for (int i = 0; i < 4; i++) {
            hostile[12 + 12 + i] = (uint8_t)(c.fecInfo >> (8 * i));
        }
        // Refusal has to come before any state changes. Otherwise the true first packet, which has
        // the same sequence number, could be taken for a duplicate or measured against the false
        // geometry.
        EXPECT_EQ(h.add(hostile), 1);
        EXPECT_EQ(frameFeedbackLog.framesSeen.load(), 0);
        EXPECT_EQ(h.queue.stats.dataPackets, 0u);
        // The honest stream still goes through.
        h.addAll(dgs);
        EXPECT_EQ(h.drain().size(), 1u);
    }
}

TEST(RtpVideoQueue, SequenceNumbersWrapInsideABlock)
{
    // A frame takes 12 sequence numbers. From 65530 the first block runs to 65535 and then from 0
    // to 5, from 65535 it wraps after one packet, and 40000 is the case without a wrap.
    for (uint16_t first : {65530, 65535, 40000}) {
        SCOPED_TRACE(first);
        Harness h({.packetSize = 112});
        VideoPacketizerConfig cfg = smallPackets();
        cfg.firstSequence = first;
        VideoPacketizer p(cfg);
        for (int f = 0; f < 3; f++) {
            auto dgs = frameOf(p, frameOfPackets(10), f == 0 ? 2 : 1);
            for (const auto& d : dgs) {
                // Without shards 4 and 6 there are 8 data packets, so both parity packets are
                // needed. In the first block from 65530 the lost ones are numbers 65534 and 0, one
                // on each side of the wrap.
                if (d.shardIndex != 4 && d.shardIndex != 6) {
                    EXPECT_EQ(h.add(d.bytes), 0);
                }
            }
        }
        EXPECT_EQ(h.drain().size(), 3u);
    }
}

TEST(RtpVideoQueue, FrameIndexCrossesSixteenBits)
{
    Harness h({.packetSize = 112});
    VideoPacketizer p(smallPackets());
    std::vector<int> delivered;
    // Far from frame 1: followed once four packets agree on it (the last of
    // them is the first of the second frame).
    p.setFrameIndex(65530);
    // Two data packets at 20% get one parity packet, so a frame is three packets. Those of frame
    // 65530 are one short of the four that make the queue follow the jump; the first of 65531 is
    // the fourth, and delivery starts with that frame.
    for (int i = 0; i < 9; i++) {
        h.addAll(frameOf(p, frameOfPackets(2), 2));
        for (const auto& u : h.drain()) {
            delivered.push_back(u.frameIndex);
        }
    }
    EXPECT_EQ(delivered, (std::vector<int>{65531, 65532, 65533, 65534, 65535, 65536, 65537, 65538}));
    // Frames behind by the 16-bit comparison are stale.
    p.setFrameIndex(65537);
    // The queue now stands at frame 65539, which is 3 in 16 bits; 65537 is 1 and so lies behind
    // it.
    EXPECT_EQ(h.add(frameOf(p, frameOfPackets(1), 2)[0].bytes), 1);
}

TEST(RtpVideoQueue, SpeculativeLossReportThenWrongPredictionSwitchesItOff)
{
    Harness h({.packetSize = 112, .rfi = true});
    VideoPacketizer p(smallPackets());
    h.addAll(frameOf(p, frameOfPackets(10), 2, 0));
    ASSERT_EQ(h.drain().size(), 1u);

    // 3 holes below the highest with 2 parity: predicted lost, but the holes
    // fill in late and the block completes.
    auto dgs = frameOf(p, frameOfPackets(10), 1, 9000);
    for (int i : {0, 4, 5, 6, 7, 8, 9}) {
        h.add(dgs[i].bytes);
    }
    EXPECT_EQ(countLog("Sending speculative RFI request for predicted loss of frame 2\n"), 1);
    auto ranges = frameFeedbackLogLossRanges();
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0], std::make_pair(2u, 2u));
    // Two of the three holes fill and one parity packet arrives: 9 data and 1 parity make 10, and
    // shard 3 is rebuilt. That proves the prediction wrong, which turns speculation off.
    for (int i : {1, 2, 10}) {
        h.add(dgs[i].bytes);
    }
    EXPECT_EQ(RtpvGetCurrentFrameNumber(&h.queue), 3u);
    EXPECT_TRUE(h.queue.speculativeRfiOff);

    // Off: holes make no report; 300 s of in-order data switch it back on.
    auto holes = frameOf(p, frameOfPackets(10), 1, 18000);
    // These are the same three holes that led to a report for frame 2, yet the number of reports
    // stays at 1.
    for (int i : {0, 4, 5, 6}) {
        h.add(holes[i].bytes);
    }
    EXPECT_EQ(countLogPrefix("Sending speculative RFI request"), 1);
    // Video timestamps run at 90 kHz, so 300 * 90000 ticks are the 300 s, and the extra 90 ticks,
    // 1 ms, put the packet past the limit.
    auto later = frameOf(p, frameOfPackets(2), 1, 18000 + 300u * 90000u + 90);
    h.add(later[0].bytes);
    EXPECT_EQ(countLog("Entering speculative RFI mode after sequenced video data at frame 4\n"), 1);
    EXPECT_FALSE(h.queue.speculativeRfiOff);
}

TEST(RtpVideoQueue, LaterBlockOfIncompleteFrameAbandonsIt)
{
    Harness h({.packetSize = 112});
    VideoPacketizerConfig cfg = smallPackets();
    // Ten packets in blocks of five give two blocks, each with one parity packet (5 at 20%).
    cfg.maxDataShardsPerBlock = 5;
    VideoPacketizer p(cfg);
    h.addAll(frameOf(p, frameOfPackets(10), 2));
    ASSERT_EQ(h.drain().size(), 1u);

    auto dgs = frameOf(p, frameOfPackets(10), 1);
    ASSERT_EQ(dgs.back().blockIndex, 1);
    h.add(dgs[0].bytes);
    h.add(dgs[1].bytes);
    for (const auto& d : dgs) {
        if (d.blockIndex == 1) {
            // The packet that shows block 0 to be over is itself refused, since its frame can no
            // longer be completed. The queue moves on to frame 3, which makes the rest of frame 2
            // stale.
            EXPECT_EQ(h.add(d.bytes), 1);
            break;
        }
    }
    EXPECT_EQ(countLog("Unrecoverable frame 2 (block 1 of 2): 2+0=2 received < 5 needed\n"), 1);
    EXPECT_EQ(RtpvGetCurrentFrameNumber(&h.queue), 3u);
    // Lost without invalidation: an IDR frame is asked for.
    EXPECT_EQ(frameFeedbackLog.idrRequests.load(), 1);
}

TEST(RtpVideoQueue, OldHostIsSingleBlockWhateverByte11Says)
{
    Harness h({.version = {7, 1, 430, 0}, .packetSize = 112});
    VideoPacketizerConfig cfg = smallPackets();
    cfg.multiBlock = false;
    VideoPacketizer p(cfg);
    auto dgs = frameOf(p, frameOfPackets(4), 2);
    for (auto& d : dgs) {
        // On a newer host this byte tells of further blocks (a two-block frame has 0x40 in its
        // block 0), and the frame would wait for them. Here it must be ignored, so that four data
        // packets make the whole frame.
        d.bytes[12 + 11] = 0xC0;
    }
    h.addAll(dgs);
    EXPECT_EQ(h.drain().size(), 1u);
}

TEST(RtpVideoQueue, RebuiltShardWithWrongFlagsIsCorrupt)
{
    Harness h({.packetSize = 112});
    VideoPacketizerConfig cfg = smallPackets();
    // The flag bit is cleared before parity is computed, so the decode itself works and gives back
    // shard 0 with the wrong flags. Only a check of the rebuilt header can catch that.
    cfg.beforeParity = [](std::vector<uint8_t>& d, int, int shard) {
        if (shard == 0) {
            d[12 + 8] &= (uint8_t)~0x4;
        }
    };
    VideoPacketizer p(cfg);
    auto dgs = frameOf(p, frameOfPackets(10), 2);
    for (const auto& d : dgs) {
        if (d.shardIndex != 0) {
            h.add(d.bytes);
        }
    }
    // Each parity packet brings one more decoding attempt, each refused.
    EXPECT_EQ(countLogPrefix("FEC recovery returned corrupt packet 0 (frame 1)"), 2);
    // A refused block does not count as completed: the queue stays on frame 1 and no unit is made
    // from it.
    EXPECT_EQ(h.drain().size(), 0u);
    EXPECT_EQ(RtpvGetCurrentFrameNumber(&h.queue), 1u);
}

TEST(RtpVideoQueue, OldHostsCannotRecover)
{
    Harness h({.version = {4, 0, 0, 0}, .packetSize = 112});
    VideoPacketizerConfig cfg = smallPackets();
    cfg.multiBlock = false;
    // Without a frame header the 472 bytes still need five packets, as 4 * 96 = 384 is too little.
    // One loss leaves 4 data and 1 parity, enough for a decode, so it is the host version that
    // rules recovery out.
    cfg.frameHeaderSize = 0;
    VideoPacketizer p(cfg);
    auto dgs = frameOf(p, frameOfPackets(5), 2);
    for (const auto& d : dgs) {
        if (d.shardIndex != 1) {
            h.add(d.bytes);
        }
    }
    EXPECT_EQ(countLog("FEC recovery not supported on Gen 4 servers\n"), 1);
    EXPECT_EQ(h.drain().size(), 0u);
}

TEST(RtpVideoQueue, FecReportForOpenSourceHostAfterDecoding)
{
    Harness h({.packetSize = 112});
    VideoPacketizer p(smallPackets());
    auto dgs = frameOf(p, frameOfPackets(10), 2);
    // Nine data packets and the first parity packet make the 10 needed, which starts the decode
    // and its report. The second parity packet comes after the block is complete, hence 1 parity
    // packet received and shard 10, the first parity, as the highest.
    for (const auto& d : dgs) {
        if (d.shardIndex != 3) {
            h.add(d.bytes);
        }
    }
    auto reports = frameFeedbackLogFecReports();
    ASSERT_EQ(reports.size(), 1u);
    const FRAME_FEC_REPORT& r = reports[0];
    // The 16-bit and 32-bit fields are in network byte order; the single-byte percentage and block
    // count need no conversion.
    EXPECT_EQ(ntohl(r.frameIndex), 1u);
    EXPECT_EQ(ntohs(r.dataShards), 10);
    EXPECT_EQ(ntohs(r.parityShards), 2);
    EXPECT_EQ(ntohs(r.dataShardsReceived), 9);
    EXPECT_EQ(ntohs(r.parityShardsReceived), 1);
    EXPECT_EQ(ntohs(r.missingBeforeHighest), 1);
    EXPECT_EQ(ntohs(r.highestSequenceReceived), 10);
    EXPECT_EQ(r.fecPercentage, 20);
    EXPECT_EQ(r.blockCount, 1);
}

} // namespace
