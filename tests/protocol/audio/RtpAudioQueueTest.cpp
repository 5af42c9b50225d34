// The audio RTP queue against real Opus packets cut into blocks by the test
// host's packetizer, with parity from our erasure code or from ISA-L.
#include "AudioHost.h"
#include "NetTestSupport.h"
#include "OpusSource.h"
#include "RtpAudioQueue.h"
#include "fec/isal_peer.h"
#include "RtspState.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using audiotest::OpusStream;

// Feeds audio datagrams to the RTP audio queue and checks what comes out, in which order, and
// which counters and log lines change. The table test encodes Opus, packetizes it, drops or
// reorders datagrams, and compares the queue's output with a prediction made from the same source
// packets. The later tests build small datagrams by hand to reach malformed input, FEC shutdown,
// the out-of-order wait and block reuse. They all go through QueueHarness, which records each
// delivery as a Delivered. RtspState and HostProfile are globals, so tests set the packet duration
// before they build a harness, and the harness sets the host profile before it initializes its
// queue.
struct Delivered {
    bool lost;
    std::string payload;
    uint16_t sequence;
    uint32_t timestamp;

    bool operator==(const Delivered& o) const
    {
        return lost == o.lost && payload == o.payload && sequence == o.sequence && timestamp == o.timestamp;
    }
};

// Prints the payload's length rather than its bytes, so two entries that differ only in content
// look alike in a failure message.
std::ostream& operator<<(std::ostream& os, const Delivered& d)
{
    return d.lost ? os << "LOST" : os << "seq " << d.sequence << " ts " << d.timestamp << " len " << d.payload.size();
}

// Room the queue leaves in front of each packet it hands out. The same value must be passed to
// RtpaGetQueuedPacket and skipped before the packet is read.
constexpr uint16_t kHolderHeader = 16;

// What "AudioRecv" does with the queue, without the socket.
class QueueHarness {
public:
    explicit QueueHarness(std::vector<int> version = {7, 1, 431, 0})
    {
        // Must come before the queue is initialized: whether FEC starts out disabled depends on
        // the host version, as FecNeedsHostVersion7_1_415 checks.
        HostProfile = computeHostProfile(version.data());
        RtpaInitializeQueue(&queue);
    }
    ~QueueHarness() { RtpaCleanupQueue(&queue); }

    int feed(const std::string& wire)
    {
        // The header is converted in place, so this works on a copy and leaves the caller's
        // datagram in wire order.
        std::string d = wire;
        // Anything shorter than an RTP header is passed on unconverted, since swapping its fields
        // would touch bytes past the end. The malformed-packet test relies on this with a 4-byte
        // datagram.
        if (d.size() >= sizeof(RTP_PACKET)) {
            PRTP_PACKET rtp = reinterpret_cast<PRTP_PACKET>(d.data());
            rtp->sequenceNumber = ntohs(rtp->sequenceNumber);
            rtp->timestamp = ntohl(rtp->timestamp);
            rtp->ssrc = ntohl(rtp->ssrc);
        }
        int result = RtpaAddPacket(&queue, reinterpret_cast<PRTP_PACKET>(d.data()), static_cast<uint16_t>(d.size()));
        // The queue kept nothing back, so the packet is taken straight from the local buffer.
        if (result == RTPQ_RET_HANDLE_NOW) {
            take(d.data(), static_cast<uint16_t>(d.size()));
        }
        else if (result == RTPQ_RET_PACKET_READY) {
            uint16_t length = 0xFFFF;
            // One datagram can release several packets, for instance when it completes a block
            // that held up later ones, so the queue is drained until it returns null. Each holder
            // belongs to the caller and is freed here.
            while (char* holder = static_cast<char*>(RtpaGetQueuedPacket(&queue, kHolderHeader, &length))) {
                take(holder + kHolderHeader, length);
                free(holder);
            }
        }
        return result;
    }

    // Public so that tests can read the counters and, in the out-of-order test, backdate a block.
    AUDIO_FEC_QUEUE queue;
    std::vector<Delivered> out;

private:
    // Length 0 is the queue's marker for a lost packet and carries no header to read. Any other
    // length includes the RTP header, which is cut off so that payload can be compared with the
    // encoder's packet. The sequence number and timestamp are read as host-order values.
    void take(const char* packet, uint16_t length)
    {
        if (length == 0) {
            out.push_back({true, "", 0, 0});
            return;
        }
        const RTP_PACKET* rtp = reinterpret_cast<const RTP_PACKET*>(packet);
        out.push_back({false, std::string(packet + sizeof(RTP_PACKET), length - sizeof(RTP_PACKET)),
                       rtp->sequenceNumber, rtp->timestamp});
    }
};

// kLost means a marker is delivered in the packet's place; kSkipped means nothing is delivered for
// it at all.
enum Outcome { kDelivered, kLost, kSkipped };

struct LossCase {
    const char* name;
    int channels;
    int durationMs;
    // A multiple of four in each case, because FEC blocks start at such sequence numbers.
    uint16_t firstSequence;
    int blocks;
    bool isal;
    // Whether the datagram of a block (counted from 0) and slot (0-3 data, 4-5 parity) is lost.
    std::function<bool(int block, int slot)> drop;
    // Moves some datagrams later in the send order.
    std::function<void(std::vector<testhost::AudioDatagram>&)> reorder;
    // Delivery of each data slot; block 0 is always skipped (the queue starts
    // at the first whole block it sees).
    std::function<Outcome(int block, int slot)> expect;
    // Counts packets, whereas unrecovered counts blocks: three lost packets in one block give
    // three markers but one unrecovered block.
    uint32_t recovered;
    uint32_t unrecovered;
};

// Fits ISA-L to the packetizer's parity callback, with the block shape fixed at 4 data and 2
// parity shards.
void isalEncoder(const uint8_t* matrix, uint8_t* const* data, uint8_t* const* parity, int length)
{
    isal_encode(matrix, 4, 2, data, parity, length);
}

void swapDataSlots(std::vector<testhost::AudioDatagram>& d, int a, int b)
{
    // Looks for runs of six datagrams that begin with slot 0 and end with slot 5, swaps two
    // positions within each, then jumps past the run. Swapping 3 and 4 sends the first parity
    // packet ahead of the last data packet.
    for (size_t i = 0; i + 5 < d.size(); i++) {
        if (d[i].slot == 0 && d[i + 5].slot == 5 && d[i].blockBase != 0xFFFF) {
            std::swap(d[i + static_cast<size_t>(a)], d[i + static_cast<size_t>(b)]);
            i += 5;
        }
    }
}

const auto kNoDrop = [](int, int) { return false; };
const auto kAllDelivered = [](int, int) { return kDelivered; };

class AudioLossTable : public ::testing::TestWithParam<LossCase> {};

TEST_P(AudioLossTable, DeliversInOrderRebuildsWhatParityAllowsAndMarksTheRest)
{
    const LossCase& c = GetParam();
    nettest::LogCapture logs;
    RtspState.learned.audioPacketDuration = c.durationMs;
    OpusStream source = audiotest::encodeTone(c.channels, c.durationMs, c.blocks * 4);
    // Catches an encoder failure, which encodeTone reports only through a short packet list.
    ASSERT_EQ(source.packets.size(), static_cast<size_t>(c.blocks * 4));

    testhost::AudioPacketizerConfig config;
    config.firstSequence = c.firstSequence;
    // Close to the 32-bit limit, so the 10 ms cases wrap: packet 26 is 260 ms in and gets
    // timestamp 4. The expected timestamps below wrap the same way through unsigned arithmetic.
    config.firstTimestamp = 0xFFFFFF00u;
    config.durationMs = c.durationMs;
    if (c.isal) {
        config.parity = isalEncoder;
    }
    auto datagrams = testhost::packetizeAudio(source.packets, config);
    if (c.reorder) {
        c.reorder(datagrams);
    }

    QueueHarness harness;
    for (const auto& d : datagrams) {
        // The cast to 16 bits keeps the block number right across a sequence wrap: with first
        // sequence 0xFFE0, block base 0 gives 32 / 4 = block 8.
        int block = static_cast<uint16_t>(d.blockBase - c.firstSequence) / 4;
        if (!c.drop(block, d.slot)) {
            harness.feed(d.bytes);
        }
    }

    std::vector<Delivered> expected;
    std::vector<const std::string*> expectedPackets;
    for (int i = 0; i < c.blocks * 4; i++) {
        // Block 0 is overridden here, so the expect functions of the cases need not deal with it.
        Outcome o = i < 4 ? kSkipped : c.expect(i / 4, i % 4);
        if (o == kDelivered) {
            expected.push_back({false, source.packets[static_cast<size_t>(i)],
                                static_cast<uint16_t>(c.firstSequence + i),
                                config.firstTimestamp + static_cast<uint32_t>(i * c.durationMs)});
            expectedPackets.push_back(&source.packets[static_cast<size_t>(i)]);
        }
        else if (o == kLost) {
            expected.push_back({true, "", 0, 0});
            expectedPackets.push_back(nullptr);
        }
    }
    EXPECT_EQ(harness.out, expected);

    // What the renderer hears: the delivered packets (markers concealed) must
    // decode exactly as the source with the same gaps.
    std::vector<const std::string*> deliveredPackets;
    for (const auto& d : harness.out) {
        deliveredPackets.push_back(d.lost ? nullptr : &d.payload);
    }
    // A marker costs one concealed frame and a skipped packet costs none, so a wrong number of
    // markers changes the length of the PCM.
    EXPECT_EQ(audiotest::decode(source, deliveredPackets), audiotest::decode(source, expectedPackets));

    EXPECT_EQ(harness.queue.stats.recoveredPackets, c.recovered);
    EXPECT_EQ(harness.queue.stats.unrecoveredBlocks, c.unrecovered);
    EXPECT_EQ(harness.queue.stats.invalidDataPackets + harness.queue.stats.invalidFecPackets, 0u);
}

// Four of a block's six packets are enough to rebuild it. With 12 blocks, block 0 skipped and two
// data packets lost in each of the others, 11 x 2 = 22 are recovered. Losing three data packets
// leaves 1 + 2 = 3, and losing one data and both parity packets also leaves 3, so those blocks get
// markers. A block lost whole leaves no trace in the counters. In LastPacketAfterParityIsRebuilt
// nothing is dropped, yet 9 packets count as recovered, because three data and one parity packet
// complete each block before the real one arrives.
INSTANTIATE_TEST_SUITE_P(
    Losses, AudioLossTable,
    ::testing::Values(
        LossCase{"NoLossStereo5ms", 2, 5, 0, 12, false, kNoDrop, nullptr, kAllDelivered, 0, 0},
        LossCase{"OnePerBlockSurround51_10ms", 6, 10, 400, 12, false,
                 [](int b, int s) { return b >= 1 && s == 2; }, nullptr, kAllDelivered, 11, 0},
        LossCase{"TwoPerBlockSurround71_5ms", 8, 5, 96, 12, false,
                 [](int b, int s) { return b >= 1 && (s == 0 || s == 3); }, nullptr, kAllDelivered, 22, 0},
        LossCase{"TwoPerBlockIsalParity", 2, 10, 0, 10, true,
                 [](int b, int s) { return b >= 1 && (s == 1 || s == 2); }, nullptr, kAllDelivered, 18, 0},
        LossCase{"ThreeInOneBlockBecomeMarkers", 2, 5, 0, 10, false,
                 [](int b, int s) { return b == 5 && s <= 2; }, nullptr,
                 [](int b, int s) { return b == 5 && s <= 2 ? kLost : kDelivered; }, 0, 1},
        LossCase{"DataAndBothParityLost", 6, 5, 0, 10, false,
                 [](int b, int s) { return b == 4 && (s == 1 || s >= 4); }, nullptr,
                 [](int b, int s) { return b == 4 && s == 1 ? kLost : kDelivered; }, 0, 1},
        LossCase{"WholeBlockIsSkipped", 2, 10, 0, 10, false, [](int b, int) { return b == 5; }, nullptr,
                 [](int b, int) { return b == 5 ? kSkipped : kDelivered; }, 0, 0},
        LossCase{"SwappedNeighbours", 2, 5, 0, 10, false, kNoDrop,
                 [](std::vector<testhost::AudioDatagram>& d) { swapDataSlots(d, 1, 2); }, kAllDelivered, 0, 0},
        LossCase{"LastPacketAfterParityIsRebuilt", 2, 5, 0, 10, false, kNoDrop,
                 [](std::vector<testhost::AudioDatagram>& d) { swapDataSlots(d, 3, 4); }, kAllDelivered, 9, 0},
        LossCase{"SequenceWrapWithLoss", 8, 10, 0xFFE0, 16, false,
                 [](int b, int s) { return b >= 1 && s == 1; }, nullptr, kAllDelivered, 15, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A hand-made datagram in wire order.
std::string datagram(uint8_t type, uint16_t sequence, uint32_t timestamp, const std::string& rest)
{
    // Builds the 12-byte RTP header field by field: flags, type, sequence number, timestamp and
    // SSRC. feed later turns the last three back into host order.
    std::string d;
    d.push_back(static_cast<char>(0x80));
    d.push_back(static_cast<char>(type));
    uint16_t s = htons(sequence);
    uint32_t t = htonl(timestamp);
    uint32_t ssrc = htonl(7);
    d.append(reinterpret_cast<char*>(&s), 2)
        .append(reinterpret_cast<char*>(&t), 4)
        .append(reinterpret_cast<char*>(&ssrc), 4);
    return d + rest;
}

// Puts a 12-byte FEC header behind the RTP header, so parity bytes start at offset 24. The header
// names the shard index, the payload type of the protected data (97) and the block's first
// sequence number.
std::string parity(uint16_t sequence, uint8_t index, uint16_t base, const std::string& bytes)
{
    std::string h;
    h.push_back(static_cast<char>(index));
    h.push_back(97);
    uint16_t b = htons(base);
    uint32_t z = 0;
    h.append(reinterpret_cast<char*>(&b), 2)
        .append(reinterpret_cast<char*>(&z), 4)
        .append(reinterpret_cast<char*>(&z), 4);
    return datagram(127, sequence, 0, h + bytes);
}

TEST(RtpAudioQueue, MalformedPacketsAreCountedLoggedAndDropped)
{
    nettest::LogCapture logs;
    RtspState.learned.audioPacketDuration = 5;
    QueueHarness h;
    // 12 header bytes plus 10 make 22, two short of the RTP and FEC headers together.
    EXPECT_EQ(h.feed(datagram(127, 1, 0, "0123456789")), 0);
    EXPECT_TRUE(logs.contains("RTP audio FEC packet too small: 22\n"));
    // Shard indices are 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(h.feed(parity(2, 2, 4, "abcd")), 0);
    EXPECT_TRUE(logs.contains("Too many audio FEC shards: 2\n"));
    EXPECT_EQ(h.feed(datagram(96, 3, 0, "abcd")), 0);
    EXPECT_TRUE(logs.contains("Invalid RTP audio payload type: 96\n"));
    // The explicit length is needed because the third byte is zero and would otherwise end the
    // string.
    EXPECT_EQ(h.feed(std::string("\x80\x61\x00\x01", 4)), 0);
    EXPECT_TRUE(logs.contains("RTP audio data packet too small: 4\n"));
    EXPECT_EQ(h.queue.stats.invalidFecPackets, 2u);
    // Two bad data packets were fed, but only one of them adds to this counter.
    EXPECT_EQ(h.queue.stats.invalidDataPackets, 1u);
    EXPECT_EQ(h.queue.stats.fecPackets, 1u);
    EXPECT_TRUE(h.out.empty());
    // Malformed packets alone leave FEC on, unlike the misaligned base and the length mismatch
    // tested below.
    EXPECT_FALSE(h.queue.fecDisabled);
}

TEST(RtpAudioQueue, MisalignedParityBaseDisablesFecAndDataThenPassesStraightThrough)
{
    nettest::LogCapture logs;
    RtspState.learned.audioPacketDuration = 5;
    QueueHarness h;
    // 0x0102 is 258, and the nearest multiple of four below it is 256, hence the two numbers in
    // the log line.
    EXPECT_EQ(h.feed(parity(0x0103, 0, 0x0102, "abcd")), 0);
    EXPECT_TRUE(logs.contains("Invalid FEC block base sequence number (got 258, expected 256)\n"));
    EXPECT_TRUE(
        logs.contains("Audio FEC has been disabled due to an incompatibility with your host's old software!\n"));
    EXPECT_TRUE(h.queue.fecDisabled);
    EXPECT_EQ(h.feed(datagram(97, 9, 0, "abcd")), RTPQ_RET_HANDLE_NOW);
    // Base 8 is aligned, but FEC is already off, so the parity packet yields nothing.
    EXPECT_EQ(h.feed(parity(10, 0, 8, "abcd")), 0);
}

TEST(RtpAudioQueue, FecNeedsHostVersion7_1_415)
{
    struct VersionCase {
        std::vector<int> version;
        bool disabled;
    };
    // The cases around 7.1.415 show that the parts are compared in order: 7.0.999 is too old
    // despite its larger third number, and 7.2.0 is new enough despite its smaller one.
    for (const auto& v : {VersionCase{{7, 1, 414, 0}, true}, VersionCase{{7, 1, 415, 0}, false},
                          VersionCase{{7, 0, 999, 0}, true}, VersionCase{{6, 9, 999, 0}, true},
                          VersionCase{{7, 2, 0, 0}, false}}) {
        nettest::LogCapture logs;
        QueueHarness h(v.version);
        EXPECT_EQ(h.queue.fecDisabled, v.disabled) << v.version[2];
        EXPECT_EQ(
            logs.contains("Audio FEC has been disabled due to an incompatibility with your host's old software.\n"),
            v.disabled);
        EXPECT_EQ(logs.contains("Audio quality may suffer on unreliable network connections due to lack of FEC!\n"),
                  v.disabled);
    }
}

// Slots are sized from a block's first packet; a longer data or parity packet
// for the same block must neither overrun them nor be taken.
TEST(RtpAudioQueue, PacketOfAnotherLengthInABlockIsRefusedAndDisablesFec)
{
    for (bool longParity : {false, true}) {
        nettest::LogCapture logs;
        RtspState.learned.audioPacketDuration = 5;
        QueueHarness h;
        h.feed(datagram(97, 0, 0, "aaaa"));                    // first packet: block 0 skipped
        // Sequence 5 is the second slot of block 4. With packet 4 missing it can't be delivered
        // yet, so the block stays queued with its slot size set to 4 bytes.
        EXPECT_EQ(h.feed(datagram(97, 5, 5, "bbbb")), 0);      // block 4 created, 4 bytes, out of order
        std::string big(600, 'x');
        if (longParity) {
            // Base 4 and index 1 place this parity packet in the queued block, so its length is
            // checked against that block's 4 bytes.
            EXPECT_EQ(h.feed(parity(9, 1, 4, big)), 0);
            EXPECT_EQ(h.queue.stats.invalidFecPackets, 1u);
        }
        else {
            EXPECT_EQ(h.feed(datagram(97, 6, 10, big)), 0);
            EXPECT_EQ(h.queue.stats.invalidDataPackets, 1u);
        }
        EXPECT_TRUE(logs.contains("Audio block size mismatch (got 600, expected 4)\n"));
        EXPECT_TRUE(h.queue.fecDisabled);
    }
}

// In fast recovery a gap is given up as soon as a later block exists; after
// out-of-order data the queue waits (4 x duration + 10) ms for the late packet.
TEST(RtpAudioQueue, OutOfOrderDataSwitchesFastRecoveryOffUntilTheWaitHasPassed)
{
    nettest::LogCapture logs;
    RtspState.learned.audioPacketDuration = 5;
    QueueHarness h;
    std::string p(8, 'p');
    h.feed(datagram(97, 0, 0, p)); // skips block 0
    // Completes block 4 in order, which moves the next expected sequence number to 8, the number
    // in the log line below.
    for (uint16_t s = 4; s < 8; s++) {
        h.feed(datagram(97, s, s * 5u, p));
    }
    // A straggler of the skipped block is out of sequence.
    h.feed(datagram(97, 3, 15, p));
    EXPECT_TRUE(logs.contains("Leaving fast audio recovery mode after OOS audio data (3 < 8)\n"));
    EXPECT_EQ(h.queue.stats.outOfSequencePackets, 1u);

    // Block 8 misses packet 8; block 12 arrives: the queue keeps waiting.
    size_t before = h.out.size();
    // Packets 9 to 11 fill three of block 8's four slots, and 12 and 13 open block 12. In fast
    // recovery, packet 12 would already have ended the wait.
    for (uint16_t s = 9; s < 14; s++) {
        h.feed(datagram(97, s, s * 5u, p));
    }
    EXPECT_EQ(h.out.size(), before);
    EXPECT_EQ(h.queue.stats.unrecoveredBlocks, 0u);

    // Once the block is older than the wait, the next packet gives it up.
    h.queue.blockHead->queueTimeUs -= (4 * 5 + 10) * 1000 + 1;
    h.feed(datagram(97, 14, 70, p));
    EXPECT_TRUE(logs.contains("Unable to recover audio data block 8 to 11 (3+0=3 received < 4 needed)\n"));
    // Stops the test before out[before] is read if nothing was released. Giving up block 8 yields
    // a marker for packet 8, then 9 to 11, then the waiting packets up to 14.
    ASSERT_GE(h.out.size(), before + 1);
    EXPECT_TRUE(h.out[before].lost);
    EXPECT_EQ(h.out.back().sequence, 14);
}

TEST(RtpAudioQueue, RetiredBlocksAreReusedAndCleanupFreesEverything)
{
    nettest::LogCapture logs;
    RtspState.learned.audioPacketDuration = 5;
    QueueHarness h;
    std::string p(16, 'q');
    // 64 packets make 16 blocks, and the first is skipped, which leaves the 60 deliveries expected
    // below.
    for (uint16_t s = 0; s < 64; s++) {
        h.feed(datagram(97, s, s * 5u, p));
    }
    EXPECT_EQ(h.out.size(), 60u);
    // Retired blocks are kept for reuse only up to this limit, so the spare list doesn't grow with
    // the length of the stream.
    EXPECT_LE(h.queue.freeBlockCount, RTPA_CACHED_FEC_BLOCK_LIMIT);
    EXPECT_GE(h.queue.freeBlockCount, 1);
    // A block of another payload length takes no spare of the wrong size.
    std::string longer(32, 'r');
    for (uint16_t s = 64; s < 68; s++) {
        h.feed(datagram(97, s, s * 5u, longer));
    }
    // The spare blocks were sized for 16-byte payloads. Getting all 32 bytes back shows that the
    // new block was given slots of its own size.
    EXPECT_EQ(h.out.back().payload, longer);
}

} // namespace
