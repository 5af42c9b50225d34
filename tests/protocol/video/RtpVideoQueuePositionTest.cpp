// Where the video RTP queue is in the stream: datagrams far from it (garbage,
// or forged with the host's source address) never move it, scattered garbage
// never adds up to a move, and a real jump (a host counting anew, a long
// outage) is followed once consecutive packets agree on it.
#include "VideoTestSupport.h"

#include <random>

using namespace videotest;
using testhost::VideoDatagram;
using testhost::VideoPacketizer;
using testhost::VideoPacketizerConfig;

namespace {

constexpr int kPacketSize = 112; // 96 bytes of frame per packet
constexpr int kRtpHeader = 12;

VideoPacketizerConfig smallPackets()
{
    VideoPacketizerConfig c;
    c.packetSize = kPacketSize;
    c.fecPercentage = 20;
    c.maxDataShardsPerBlock = 255;
    return c;
}

// A frame of exactly n data packets (8 bytes of frame header in the first).
std::string frameBody(bool key, int packets, char fill)
{
    std::string s = key ? h264Idr() : h264P();
    s.resize((size_t)(96 * packets - 8), fill);
    return s;
}

void putLe32(std::vector<uint8_t>& d, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        d[at + i] = (uint8_t)(v >> (8 * i));
    }
}

uint32_t frameOfDatagram(const std::vector<uint8_t>& d)
{
    return (uint32_t)d[kRtpHeader + 4] | ((uint32_t)d[kRtpHeader + 5] << 8) |
           ((uint32_t)d[kRtpHeader + 6] << 16) | ((uint32_t)d[kRtpHeader + 7] << 24);
}

uint16_t sequenceOfDatagram(const std::vector<uint8_t>& d)
{
    return (uint16_t)((d[2] << 8) | d[3]);
}

// What a forger sends: a copy of a real packet moved to another frame and
// sequence number, made a whole one-packet frame (it would complete at once).
std::vector<uint8_t> forge(const std::vector<uint8_t>& real, uint32_t frame, uint16_t sequence)
{
    std::vector<uint8_t> d = real;
    d[2] = (uint8_t)(sequence >> 8);
    d[3] = (uint8_t)sequence;
    putLe32(d, kRtpHeader + 4, frame);
    d[kRtpHeader + 8] = 0x7;                           // start, end, picture data
    putLe32(d, kRtpHeader + 12, (1u << 22) | (0u << 12)); // one data packet, no parity
    return d;
}

// A host streaming into one queue; every delivered frame index is kept.
struct Stream {
    explicit Stream(HarnessOptions options = {.packetSize = kPacketSize},
                    VideoPacketizerConfig config = smallPackets())
        : h(options), p(config)
    {
    }

    std::vector<VideoDatagram> next(bool key, int packets = 3)
    {
        char fill = (char)('a' + p.nextFrameIndex() % 26);
        return frameOf(p, frameBody(key, packets, fill), key ? 2 : 1, p.nextFrameIndex() * 1500);
    }

    void send(const std::vector<VideoDatagram>& datagrams)
    {
        h.addAll(datagrams);
        collect();
    }

    // Sends one frame; returns its index.
    uint32_t frame(bool key, int packets = 3)
    {
        uint32_t index = p.nextFrameIndex();
        send(next(key, packets));
        return index;
    }

    void collect()
    {
        for (const auto& u : h.drain()) {
            delivered.push_back(u.frameIndex);
        }
    }

    Harness h;
    VideoPacketizer p;
    std::vector<int> delivered;
};

std::vector<int> range(int first, int last)
{
    std::vector<int> v;
    for (int i = first; i <= last; i++) {
        v.push_back(i);
    }
    return v;
}

// One forged datagram arrives in the middle of a frame; the stream goes on
// and every frame still arrives, with nothing reported lost.
TEST(RtpVideoQueuePosition, ForgedDatagramFarFromTheStreamChangesNothing)
{
    struct Case {
        const char* name;
        int64_t frameDelta;   // from the frame being received
        int32_t sequenceDelta; // from the packet that would come next
    } cases[] = {
        {"later frame", 5000, 0},
        {"later frame by the 16-bit comparison", 30000, 0},
        {"frame just beyond the window", 121, 0},
        {"frame far behind", -5000, 0},
        {"later sequence number", 1, 20000},
        {"sequence number far behind", 1, -20000},
        {"later frame and sequence number", 1000, 20000},
        {"later frame with an earlier sequence number", 2, -3},
        {"same frame with an earlier frame's sequence number", -1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stream s;
        s.frame(true);
        s.frame(false);
        s.frame(false);

        auto fourth = s.next(false, 6);
        s.send({fourth[0], fourth[1]});
        const uint32_t frame = (uint32_t)((int64_t)frameOfDatagram(fourth[2].bytes) + c.frameDelta);
        const uint16_t sequence = (uint16_t)(sequenceOfDatagram(fourth[2].bytes) + c.sequenceDelta);
        EXPECT_EQ(s.h.add(forge(fourth[2].bytes, frame, sequence)), 1);
        s.send(std::vector<VideoDatagram>(fourth.begin() + 2, fourth.end()));
        for (int i = 0; i < 6; i++) {
            s.frame(false);
        }

        EXPECT_EQ(s.delivered, range(1, 10));
        EXPECT_EQ(frameFeedbackLog.idrRequests.load(), 0);
        EXPECT_TRUE(frameFeedbackLogLossRanges().empty());
        EXPECT_EQ(countLogPrefix("Unrecoverable frame"), 0);
        EXPECT_EQ(countLogPrefix("Video stream moved"), 0);
    }
}

// Bursts of random datagrams, raw bytes or well-formed headers with random
// positions and block shapes, between and inside real frames.
TEST(RtpVideoQueuePosition, GarbageBurstsNeverMoveTheQueue)
{
    std::mt19937 rng(20240518);
    auto raw = [&] {
        std::vector<uint8_t> d(std::uniform_int_distribution<size_t>(28, kPacketSize + 16)(rng));
        for (auto& b : d) {
            b = (uint8_t)rng();
        }
        return d;
    };
    auto wellFormed = [&](const std::vector<uint8_t>& real) {
        std::vector<uint8_t> d = real;
        d[2] = (uint8_t)rng();
        d[3] = (uint8_t)rng();
        putLe32(d, kRtpHeader + 4, (uint32_t)rng());
        uint32_t data = 1 + (uint32_t)rng() % 1023;
        uint32_t index = (uint32_t)rng() % data;
        putLe32(d, kRtpHeader + 12, (data << 22) | (index << 12) | ((uint32_t)(rng() % 50) << 4));
        return d;
    };

    Stream s;
    std::vector<int> sent;
    for (int f = 0; f < 60; f++) {
        auto frame = s.next(f % 20 == 0, 1 + f % 7);
        sent.push_back((int)frame[0].frameIndex);
        for (size_t i = 0; i < frame.size(); i++) {
            if (rng() % 3 == 0) {
                int burst = 1 + (int)(rng() % 20);
                for (int g = 0; g < burst; g++) {
                    s.h.add(g % 2 ? raw() : wellFormed(frame[i].bytes));
                }
            }
            s.h.add(frame[i].bytes);
        }
        s.collect();
    }
    EXPECT_EQ(s.delivered, sent);
    EXPECT_EQ(countLogPrefix("Video stream moved"), 0);
    EXPECT_EQ(countLogPrefix("Unrecoverable frame"), 0);
}

// The host jumps for real: the first packets at the new position are held
// back until four agree, then the queue follows, asks for a key frame, and
// the stream goes on from it.
TEST(RtpVideoQueuePosition, RealJumpIsFollowedOnceConfirmed)
{
    struct Case {
        const char* name;
        int64_t frameDelta;    // new first frame, from the next one expected
        int32_t sequenceDelta; // new first sequence number, from the next one
        bool restart;          // frame 1, sequence 0, stream packet index 0
    } cases[] = {
        {"host counts anew", 0, 0, true},
        {"far later frame", 100000, 0, false},
        {"long outage", 500, 20000, false},
        {"sequence numbers start elsewhere", 0, 30000, false},
        {"frame far behind, sequence going on", -1000, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stream s;
        s.frame(true);
        for (int i = 0; i < 199; i++) {
            s.frame(false, 1);
        }
        ASSERT_EQ(s.delivered.size(), 200u);

        VideoPacketizerConfig cfg = smallPackets();
        if (!c.restart) {
            cfg.firstFrameIndex = (uint32_t)((int64_t)s.p.nextFrameIndex() + c.frameDelta);
            cfg.firstSequence = (uint16_t)(s.p.nextSequence() + c.sequenceDelta);
            cfg.firstStreamPacketIndex = 5000;
        }
        s.p = VideoPacketizer(cfg);
        const uint32_t first = s.p.nextFrameIndex();
        const int idrBefore = frameFeedbackLog.idrRequests;

        // One-packet frames: four of them (two datagrams each) confirm the move.
        s.frame(false, 1);
        EXPECT_EQ(countLogPrefix("Video stream moved"), 0);
        s.frame(false, 1);
        EXPECT_EQ(countLog("Video stream moved from frame 201 to frame " + std::to_string(first + 1) +
                           "; following it\n"),
                  1);
        EXPECT_EQ(RtpvGetCurrentFrameNumber(&s.h.queue), first + 2);
        EXPECT_GT(frameFeedbackLog.idrRequests, idrBefore) << "a key frame is asked for";
        s.frame(false, 1);
        EXPECT_EQ(s.delivered.size(), 200u) << "predicted frames wait for the key frame";

        const int key = (int)s.frame(true, 4);
        for (int i = 0; i < 5; i++) {
            s.frame(false, 2);
        }
        EXPECT_EQ(std::vector<int>(s.delivered.begin() + 200, s.delivered.end()), range(key, key + 5));
        EXPECT_EQ(countLogPrefix("Video stream moved"), 1);
        EXPECT_EQ(countLogPrefix("Depacketizer detected corrupt frame"), 0);
    }
}

// A key frame big enough for parity: the packets spent confirming the jump
// are holes that parity fills, so the first frame there is not lost.
TEST(RtpVideoQueuePosition, ParityRebuildsThePacketsSpentConfirmingAJump)
{
    Stream s;
    s.frame(true);
    for (int i = 0; i < 150; i++) {
        s.frame(false, 1);
    }
    s.p = VideoPacketizer(smallPackets()); // the host counts anew
    const int key = (int)s.frame(true, 20);
    ASSERT_EQ(key, 1);
    EXPECT_EQ(countLogPrefix("Video stream moved"), 1);
    s.frame(false);
    ASSERT_EQ(s.delivered.size(), 153u);
    EXPECT_EQ(s.delivered[151], 1);
    EXPECT_EQ(s.delivered[152], 2);
}

// A forger (or a second sender) keeps up a run of agreeing packets: the
// queue goes there, and comes back when the real stream goes on.
TEST(RtpVideoQueuePosition, RealStreamWinsBackFromAForgedRun)
{
    Stream s;
    s.frame(true);
    s.frame(false);

    VideoPacketizerConfig forgedCfg = smallPackets();
    forgedCfg.firstFrameIndex = 900000;
    forgedCfg.firstSequence = 40000;
    VideoPacketizer forger(forgedCfg);
    for (int i = 0; i < 3; i++) {
        s.h.addAll(frameOf(forger, frameBody(false, 4, 'f'), 1, 0));
    }
    EXPECT_EQ(countLogPrefix("Video stream moved from frame 3 to frame 900000"), 1);

    const int idrBefore = frameFeedbackLog.idrRequests;
    s.frame(false, 2);
    s.frame(false, 2);
    EXPECT_EQ(countLogPrefix("Video stream moved from frame 900003 to frame"), 1);
    EXPECT_GT(frameFeedbackLog.idrRequests, idrBefore);
    const int key = (int)s.frame(true, 3);
    s.frame(false);
    s.frame(false);
    EXPECT_EQ(s.delivered, (std::vector<int>{1, 2, key, key + 1, key + 2}));
}

// Moves the queue cannot tell from loss stay as they were: skipped frames
// and small gaps are followed at once and reported as lost frames.
TEST(RtpVideoQueuePosition, SkippedFramesWithinTheWindowAreFollowedAtOnce)
{
    for (uint32_t skipped : {1u, 3u, 119u}) {
        SCOPED_TRACE(skipped);
        Stream s({.packetSize = kPacketSize, .rfi = true});
        s.frame(true);
        s.frame(false);
        s.p.setFrameIndex(s.p.nextFrameIndex() + skipped);
        auto next = s.next(false);
        EXPECT_EQ(s.h.add(next[0].bytes), 0) << "taken at once";
        EXPECT_EQ(RtpvGetCurrentFrameNumber(&s.h.queue), next[0].frameIndex);
        EXPECT_EQ(countLogPrefix("Video stream moved"), 0);
        auto ranges = frameFeedbackLogLossRanges();
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0], std::make_pair(3u, 2u + skipped));
    }
}

// Sequence numbers wrap at 16 bits and frame indexes cross 65535 while
// forged datagrams keep arriving; nothing is lost.
TEST(RtpVideoQueuePosition, WrapAroundWithForgeriesAround)
{
    VideoPacketizerConfig cfg = smallPackets();
    cfg.firstSequence = 65000;
    Stream s({.packetSize = kPacketSize}, cfg);
    std::vector<int> sent;
    auto sendWithForgeries = [&](int frames) {
        for (int f = 0; f < frames; f++) {
            auto frame = s.next(f == 0, 2 + f % 9);
            sent.push_back((int)frame[0].frameIndex);
            const uint16_t seq = frame[0].sequence;
            const uint32_t index = frame[0].frameIndex;
            s.h.add(frame[0].bytes);
            s.h.add(forge(frame[0].bytes, index + 40000, seq));
            s.h.add(forge(frame[0].bytes, index + 1, (uint16_t)(seq + 30000)));
            s.h.add(forge(frame[0].bytes, index - 300, (uint16_t)(seq - 1)));
            s.send(std::vector<VideoDatagram>(frame.begin() + 1, frame.end()));
        }
    };
    sendWithForgeries(120); // about 850 sequence numbers: wraps past 65535
    ASSERT_LT(s.p.nextSequence(), 1000);

    // A host whose frame index is near 65535 already (confirmed), then across.
    s.p.setFrameIndex(65520);
    s.frame(true);
    s.frame(true);
    ASSERT_EQ(countLogPrefix("Video stream moved"), 1);
    sent.push_back(65521);
    sendWithForgeries(40);
    EXPECT_EQ(s.delivered, sent);
    EXPECT_EQ(countLogPrefix("Video stream moved"), 1);
}

// The encrypted path skips decryption only for packets that are stale
// anyway; one far behind may be a host counting anew and must get through.
TEST(RtpVideoQueuePosition, OnlyFramesJustBehindAreStale)
{
    Stream s;
    for (int i = 0; i < 300; i++) {
        s.frame(i == 0, 1);
    }
    ASSERT_EQ(RtpvGetCurrentFrameNumber(&s.h.queue), 301u);
    struct Case {
        uint32_t frame;
        bool stale;
    } cases[] = {{300, true}, {181, true}, {180, false}, {1, false}, {301, false}, {302, false}, {100000, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(RtpvIsStaleFrame(&s.h.queue, c.frame), c.stale) << c.frame;
    }
}

} // namespace
