// Receive buffers and decoders the video queue keeps for reuse: a recycled
// buffer's old bytes never reach a frame, and decoders of several block
// shapes serve the blocks of split frames in turn.
#include "VideoTestSupport.h"

using namespace videotest;
using testhost::VideoDatagram;
using testhost::VideoPacketizer;
using testhost::VideoPacketizerConfig;

namespace {

constexpr int kPacketSize = 112;

// As the receive thread: the datagram goes into a buffer from the spares.
int addRecycled(Harness& h, const std::vector<uint8_t>& wire)
{
    std::vector<uint8_t> host = testhost::toHostOrder(wire);
    char* buffer = RtpvAllocatePacketBuffer(kPacketSize);
    if (buffer == nullptr) {
        ADD_FAILURE() << "no buffer";
        return 1;
    }
    memcpy(buffer, host.data(), host.size());
    int r = RtpvAddPacket(&h.queue, buffer, (int)host.size(), RtpvEntryOfBuffer(buffer, kPacketSize));
    if (r != 0) {
        RtpvFreePacketBuffer(buffer);
    }
    return r;
}

// Fills spare buffers with junk: the next packets land in them.
void soilSpares(int count)
{
    std::vector<char*> taken;
    for (int i = 0; i < count; i++) {
        char* buffer = RtpvAllocatePacketBuffer(kPacketSize);
        ASSERT_NE(buffer, nullptr);
        memset(buffer, 0xEE, (size_t)RtpvPacketBufferSize(kPacketSize));
        taken.push_back(buffer);
    }
    for (char* buffer : taken) {
        RtpvFreePacketBuffer(buffer);
    }
}

std::string bodyOf(size_t n, char seed)
{
    std::string s;
    while (s.size() < n) {
        s.push_back((char)(seed + s.size() % 19));
    }
    return s;
}

VideoPacketizerConfig config(int maxDataShardsPerBlock)
{
    VideoPacketizerConfig c;
    c.packetSize = kPacketSize;
    c.fecPercentage = 20;
    c.maxDataShardsPerBlock = maxDataShardsPerBlock;
    return c;
}

// Frames of full packets, then frames whose packets are short or rebuilt,
// all in soiled spares: each unit holds exactly its frame's bytes.
TEST(RecycledBuffers, OldBytesNeverReachAFrame)
{
    struct Case {
        const char* name;
        size_t bodyBytes;
        std::vector<int> lost;
        // A rebuilt last packet is as long as a full one: zeros stand for the
        // bytes its sender did not have.
        bool zeroPadded;
    } cases[] = {
        {"one short packet", 20, {}, false},
        {"short last packet", 96 * 3 + 5, {}, false},
        {"rebuilt middle packets", 96 * 5 + 40, {1, 3}, false},
        {"rebuilt short last packet", 96 * 5 + 40, {5}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h({.packetSize = kPacketSize});
        VideoPacketizer p(config(64));
        const std::string key = h264Idr(bodyOf(96 * 8, 'A'));
        for (const auto& d : frameOf(p, key, 2)) {
            addRecycled(h, d.bytes);
        }
        auto units = h.drain();
        ASSERT_EQ(units.size(), 1u);
        soilSpares(40);

        for (int frame = 0; frame < 3; frame++) {
            const std::string data = h264P(bodyOf(c.bodyBytes, (char)('a' + frame)));
            for (const auto& d : frameOf(p, data)) {
                if (!d.parity && std::find(c.lost.begin(), c.lost.end(), d.shardIndex) != c.lost.end()) {
                    continue;
                }
                addRecycled(h, d.bytes);
            }
            units = h.drain();
            ASSERT_EQ(units.size(), 1u) << "frame " << frame;
            std::string want = data;
            if (c.zeroPadded) {
                ASSERT_GT(units[0].data.size(), data.size());
                want.resize(units[0].data.size(), '\0');
            }
            EXPECT_EQ(units[0].data, want) << "frame " << frame;
            soilSpares(40);
        }
    }
}

// A frame split into blocks of 10, 10 and 4 data packets has two block
// shapes; with a loss in every block each shape's decoder is used in turn,
// frame after frame, and every frame comes out whole.
TEST(RecycledBuffers, DecodersOfEachBlockShapeServeSplitFrames)
{
    Harness h({.packetSize = kPacketSize});
    VideoPacketizer p(config(10));
    std::string previous;
    for (int frame = 0; frame < 4; frame++) {
        const std::string data = frame == 0 ? h264Idr(bodyOf(96 * 24 - 30, 'K'))
                                            : h264P(bodyOf(96 * 24 - 20, (char)('a' + frame)));
        auto dgs = frameOf(p, data, frame == 0 ? 2 : 1);
        ASSERT_EQ(dgs.front().blockCount, 3);
        for (const auto& d : dgs) {
            // One lost data packet per block, a different one each frame.
            if (!d.parity && d.shardIndex == (frame + d.blockIndex) % (d.blockIndex == 2 ? 4 : 10)) {
                continue;
            }
            addRecycled(h, d.bytes);
        }
        auto units = h.drain();
        ASSERT_EQ(units.size(), 1u) << "frame " << frame;
        EXPECT_EQ(units[0].data, data) << "frame " << frame;
        if (frame == 0) {
            EXPECT_EQ(units[0].frameKind, FRAME_KIND_IDR);
        }
    }
    EXPECT_EQ(frameFeedbackLog.fecReports.load(), 12);
}

} // namespace
