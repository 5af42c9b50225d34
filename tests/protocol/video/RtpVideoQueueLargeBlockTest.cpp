// Blocks beyond the erasure code: hosts that send a frame as one FEC block
// (before 7.1.431, and generation 4) do so for frames of up to 1023 packets.
// Such a block completes when its data packets are all there; parity is used
// only where the code has the shape (255 packets at most).
#include "VideoTestSupport.h"

using namespace videotest;
using testhost::VideoDatagram;
using testhost::VideoPacketizer;
using testhost::VideoPacketizerConfig;

namespace {

constexpr int kPacketSize = 512; // the packet size the fault was found with

struct Host {
    const char* name;
    std::array<int, 4> version;
    int frameHeaderSize;
};

struct Shape {
    int dataPackets;
    int fecPercentage;
};

enum class Loss { None, ParityLost, Reordered, OneDataPacketLost };

const Host kHosts[] = {{"host_7_1_430", {7, 1, 430, 0}, 8}, {"generation_4", {4, 0, 0, 0}, 0}};
// 220 data packets fit the header's count but not the code once parity is added.
const Shape kShapes[] = {{220, 20}, {256, 20}, {600, 0}, {1023, 20}};
const Loss kLosses[] = {Loss::None, Loss::ParityLost, Loss::Reordered, Loss::OneDataPacketLost};

const char* lossName(Loss loss)
{
    switch (loss) {
    case Loss::None: return "no_loss";
    case Loss::ParityLost: return "parity_lost";
    case Loss::Reordered: return "reordered";
    case Loss::OneDataPacketLost: return "one_data_packet_lost";
    }
    return "";
}

// A key frame of exactly n data packets.
std::string keyFrameOf(int packets, int frameHeaderSize, char fill)
{
    std::string s = h264Idr();
    for (size_t i = s.size(); i < (size_t)((kPacketSize - 16) * packets - frameHeaderSize); i++) {
        s.push_back((char)(fill + i % 13));
    }
    return s;
}

std::vector<VideoDatagram> withLoss(const std::vector<VideoDatagram>& frame, Loss loss)
{
    std::vector<VideoDatagram> out;
    for (const auto& d : frame) {
        if (loss == Loss::ParityLost && d.parity) {
            continue;
        }
        if (loss == Loss::OneDataPacketLost && !d.parity && d.shardIndex == d.dataShards / 2) {
            continue;
        }
        out.push_back(d);
    }
    if (loss == Loss::Reordered) {
        for (size_t i = 0; i + 1 < out.size(); i += 2) {
            std::swap(out[i], out[i + 1]);
        }
    }
    return out;
}

// Readable parameters in test output.
void PrintTo(const Host& host, std::ostream* os) { *os << host.name; }
void PrintTo(const Shape& shape, std::ostream* os)
{
    *os << shape.dataPackets << " packets at " << shape.fecPercentage << "%";
}
void PrintTo(Loss loss, std::ostream* os) { *os << lossName(loss); }

using Param = std::tuple<Host, Shape, Loss>;

std::string caseName(const Param& param)
{
    const auto& [host, shape, loss] = param;
    return std::string(host.name) + "_" + std::to_string(shape.dataPackets) + "_packets_fec_" +
           std::to_string(shape.fecPercentage) + "_" + lossName(loss);
}

class LargeSingleBlockFrame : public testing::TestWithParam<Param> {};

TEST_P(LargeSingleBlockFrame, IsDeliveredUnlessDataIsMissing)
{
    const auto& [host, shape, loss] = GetParam();
    Harness h({.version = host.version, .packetSize = kPacketSize});
    VideoPacketizerConfig cfg;
    cfg.packetSize = kPacketSize;
    cfg.multiBlock = false;
    cfg.fecPercentage = shape.fecPercentage;
    cfg.frameHeaderSize = host.frameHeaderSize;
    VideoPacketizer p(cfg);

    h.addAll(frameOf(p, h264Idr("small"), 2));
    const std::string big = keyFrameOf(shape.dataPackets, host.frameHeaderSize, 'A');
    auto frame = frameOf(p, big, 2);
    ASSERT_EQ(frame[0].dataShards, shape.dataPackets);
    ASSERT_EQ(frame.back().blockCount, 1);
    ASSERT_GT(frame[0].dataShards + frame[0].parityShards, 255);
    h.addAll(withLoss(frame, loss));
    h.addAll(frameOf(p, h264P("after"), 1));
    const std::string repair = keyFrameOf(shape.dataPackets, host.frameHeaderSize, 'a');
    h.addAll(frameOf(p, repair, 2));
    h.addAll(frameOf(p, h264P("then"), 1));

    auto units = h.drain();
    std::vector<int> indexes;
    for (const auto& u : units) {
        indexes.push_back(u.frameIndex);
    }
    if (loss == Loss::OneDataPacketLost) {
        // Lost for good; the frame after it waits for the next key frame,
        // which is just as large and comes through whole.
        EXPECT_EQ(indexes, (std::vector<int>{1, 4, 5}));
        EXPECT_EQ(countLogPrefix("Unrecoverable frame 2: "), 1);
        EXPECT_GE(frameFeedbackLog.idrRequests.load(), 1);
        ASSERT_EQ(units.size(), 3u);
        EXPECT_EQ(units[1].data, repair);
    }
    else {
        EXPECT_EQ(indexes, (std::vector<int>{1, 2, 3, 4, 5}));
        ASSERT_EQ(units.size(), 5u);
        EXPECT_EQ(units[1].data, big);
        EXPECT_EQ(units[1].frameKind, FRAME_KIND_IDR);
        EXPECT_EQ(units[3].data, repair);
    }
    // No decoding is tried (each attempt would send a report): the only
    // report is the one for the abandoned block.
    EXPECT_EQ(frameFeedbackLog.fecReports.load(), loss == Loss::OneDataPacketLost ? 1 : 0);
    EXPECT_EQ(countLogPrefix("FEC recovery returned corrupt packet"), 0);
}

INSTANTIATE_TEST_SUITE_P(OneBlockPerFrameHosts, LargeSingleBlockFrame,
                         testing::Combine(testing::ValuesIn(kHosts), testing::ValuesIn(kShapes),
                                          testing::ValuesIn(kLosses)),
                         [](const testing::TestParamInfo<Param>& info) { return caseName(info.param); });

// Whatever the header can say about a block is taken, on every host: here a
// 7.1.431 host declares 255 % parity. Every parity packet arriving does not
// make up for a missing data packet, since no code of that shape exists.
TEST(RtpVideoQueueLargeBlock, ParityBeyondTheCodeIsNeverDecoded)
{
    for (bool lose : {false, true}) {
        SCOPED_TRACE(lose);
        Harness h({.packetSize = kPacketSize});
        VideoPacketizerConfig cfg;
        cfg.packetSize = kPacketSize;
        cfg.multiBlock = false;
        cfg.fecPercentage = 255;
        VideoPacketizer p(cfg);
        const std::string frame = keyFrameOf(100, 8, 'k');
        auto dgs = frameOf(p, frame, 2);
        ASSERT_EQ(dgs.size(), 355u);
        for (const auto& d : dgs) {
            if (!(lose && !d.parity && d.shardIndex == 40)) {
                // Parity after a completed block is stale.
                EXPECT_EQ(h.add(d.bytes), lose || !d.parity ? 0 : 1);
            }
        }
        EXPECT_EQ(h.queue.stats.fecPackets, 255u);
        auto units = h.drain();
        if (lose) {
            EXPECT_TRUE(units.empty());
            EXPECT_EQ(h.queue.pendingCount, 354u) << "kept until a later frame abandons it";
        }
        else {
            ASSERT_EQ(units.size(), 1u);
            EXPECT_EQ(units[0].data, frame);
        }
        EXPECT_EQ(frameFeedbackLog.fecReports.load(), 0) << "no decoding attempt";
    }
}

// The 10-bit fields bound what is accepted: a packet index past the block
// the header describes is still refused.
TEST(RtpVideoQueueLargeBlock, IndexPastALargeBlockIsRefused)
{
    Harness h({.packetSize = kPacketSize});
    VideoPacketizerConfig cfg;
    cfg.packetSize = kPacketSize;
    VideoPacketizer p(cfg);
    auto dgs = frameOf(p, h264Idr(), 2);
    std::vector<uint8_t> hostile = dgs[0].bytes;
    const uint32_t fecInfo = (300u << 22) | (400u << 12) | (20u << 4); // 300 + 60 packets
    for (int i = 0; i < 4; i++) {
        hostile[12 + 12 + i] = (uint8_t)(fecInfo >> (8 * i));
    }
    EXPECT_EQ(h.add(hostile), 1);
    EXPECT_EQ(h.queue.stats.dataPackets, 0u);
    h.addAll(dgs);
    EXPECT_EQ(h.drain().size(), 1u);
}

} // namespace
