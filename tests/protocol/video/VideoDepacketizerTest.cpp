// The depacketizer: NAL splitting, frame headers, corruption and loss
// recovery states, the decode-unit queue and the pull functions.
#include "VideoTestSupport.h"

using namespace videotest;
using testhost::VideoPacketizer;
using testhost::VideoPacketizerConfig;

namespace {

// Up to 200 data packets fit in a block, so each frame built from this configuration stays in a
// single one.
VideoPacketizerConfig plain(int packetSize = 1024)
{
    VideoPacketizerConfig c;
    c.packetSize = packetSize;
    c.maxDataShardsPerBlock = 200;
    return c;
}

// Delivers one key frame so that later frames count as a running stream.
void deliverIdr(Harness& h, VideoPacketizer& p)
{
    // The key frame is drained at once, so the units a test collects afterwards come from its own
    // frames.
    h.addAll(frameOf(p, h264Idr(), 2));
    ASSERT_EQ(h.drain().size(), 1u);
}

// The access unit delimiter and the SEI are dropped, the parameter sets get a buffer each, and the
// slice becomes the picture data. Start codes stay in the buffers, so each one begins with its
// own.
TEST(VideoDepacketizer, H264KeyFrameSplitsParameterSets)
{
    Harness h;
    VideoPacketizer p(plain());
    std::string frame = bytes({0, 0, 0, 1, 0x09, 0xF0}) +                     // AUD
                        bytes({0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80}) +         // SEI
                        bytes({0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F}) +         // SPS
                        bytes({0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80}) +         // PPS
                        bytes({0, 0, 0, 1, 0x65, 0x88, 0x84}) + "slicebytes"; // IDR
    h.addAll(frameOf(p, frame, 2));
    auto units = h.drain();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].frameKind, FRAME_KIND_IDR);
    EXPECT_EQ(units[0].kinds, (std::vector<int>{BUFFER_SPS, BUFFER_PPS, BUFFER_PICTURE_DATA}));
    EXPECT_EQ(units[0].buffers[0], bytes({0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F}));
    EXPECT_EQ(units[0].buffers[1], bytes({0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80}));
    EXPECT_EQ(units[0].buffers[2], bytes({0, 0, 0, 1, 0x65, 0x88, 0x84}) + "slicebytes");
}

TEST(VideoDepacketizer, HevcKeyFrameAndPFrameStartingWithPps)
{
    // HEVC keeps the NAL type in bits 1 to 6 of the first header byte, so 0x46 is 35 and 0x26 is
    // 19. The low five bits, which hold the type in H.264, would give 6 for both.
    Harness h({.format = VIDEO_HEVC});
    VideoPacketizer p(plain());
    std::string idr = bytes({0, 0, 0, 1, 0x46, 0x01, 0x50}) +   // AUD (35)
                      bytes({0, 0, 0, 1, 0x40, 0x01, 0x0C}) +   // VPS (32)
                      bytes({0, 0, 0, 1, 0x4E, 0x01, 0x05}) +   // SEI (39) inside
                      bytes({0, 0, 0, 1, 0x42, 0x01, 0x01}) +   // SPS (33)
                      bytes({0, 0, 0, 1, 0x44, 0x01, 0xC1}) +   // PPS (34)
                      bytes({0, 0, 0, 1, 0x26, 0x01, 0xAF}) + "idr"; // IDR_W_RADL (19)
    h.addAll(frameOf(p, idr, 2));
    // A PPS in front does not turn this into a key frame: it is dropped, the frame stays a
    // P-frame, and its one buffer begins with the slice's own 3-byte start code.
    std::string pframe = bytes({0, 0, 0, 1, 0x44, 0x01, 0xC1}) + bytes({0, 0, 1, 0x02, 0x01, 0xD0}) + "trail";
    h.addAll(frameOf(p, pframe, 1));
    auto units = h.drain();
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].kinds, (std::vector<int>{BUFFER_VPS, BUFFER_SPS, BUFFER_PPS, BUFFER_PICTURE_DATA}));
    EXPECT_EQ(units[0].frameKind, FRAME_KIND_IDR);
    EXPECT_EQ(units[1].kinds, (std::vector<int>{BUFFER_PICTURE_DATA}));
    EXPECT_EQ(units[1].buffers[0], bytes({0, 0, 1, 0x02, 0x01, 0xD0}) + "trail");
    EXPECT_EQ(units[1].frameKind, FRAME_KIND_P);
}

// Start codes of 3 and 4 bytes, one too close to the end to count, and a
// first packet with none at all.
TEST(VideoDepacketizer, StartCodeTable)
{
    struct Case {
        const char* name;
        std::string frame;
        std::vector<std::string> buffers;
    } cases[] = {
        {"3-byte", "junk" + bytes({0, 0, 1, 0x41, 0x9A}), {bytes({0, 0, 1, 0x41, 0x9A})}},
        {"4-byte", "junk" + bytes({0, 0, 0, 1, 0x41, 0x9A}), {bytes({0, 0, 0, 1, 0x41, 0x9A})}},
        {"4-byte needs 5 bytes", "junk" + bytes({0, 0, 0, 1}), {""}},
        {"3-byte at the last 4 bytes", "junk" + bytes({0, 0, 1, 0x41}), {bytes({0, 0, 1, 0x41})}},
        {"no start code", "nothing here at all", {""}},
        {"AUD then slice", bytes({0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x41, 0x77}), {bytes({0, 0, 1, 0x41, 0x77})}},
        {"AUD alone", bytes({0, 0, 0, 1, 0x09, 0x10}), {""}},
        {"PPS then slice", bytes({0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x41, 0x77}), {bytes({0, 0, 1, 0x41, 0x77})}},
    };
    // Bytes before the first start code are dropped. A start code counts only with a byte behind
    // it: in the frame that ends in 0 0 0 1, neither the 4-byte code nor the 3-byte one inside it
    // has any, while 0 0 1 0x41 does. Where nothing is left, the unit still comes out, with one
    // empty buffer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        VideoPacketizer p(plain());
        deliverIdr(h, p);
        h.addAll(frameOf(p, c.frame, 1));
        auto units = h.drain();
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0].buffers, c.buffers);
        EXPECT_EQ(units[0].frameKind, FRAME_KIND_P);
    }
}

TEST(VideoDepacketizer, FirstPacketWithoutStartCodeThenMorePackets)
{
    Harness h({.packetSize = 64});
    VideoPacketizer p(plain(64));
    deliverIdr(h, p);
    // A 64-byte packet carries 48 bytes and the frame header takes 8 of the first, so the 40 'x'
    // fill it exactly and the start code opens the second packet. The first packet yields the
    // empty buffer, the other two are passed on whole.
    std::string frame(40, 'x');
    frame += h264P(std::string(60, 'y'));
    h.addAll(frameOf(p, frame, 1));
    auto units = h.drain();
    ASSERT_EQ(units.size(), 1u);
    ASSERT_EQ(units[0].buffers.size(), 3u);
    EXPECT_EQ(units[0].buffers[0], "");
    EXPECT_EQ(units[0].data, frame.substr(40));
}

// Frame header size by host generation: the unit starts at the SPS marker
// only when exactly that many bytes were stripped (a decoy start code sits
// just before it, and stripping more would miss the SPS).
TEST(VideoDepacketizer, FrameHeaderSizeByHostVersion)
{
    // The size depends on the version and, for 7.1.446, also on the first header byte: 41 bytes
    // for type 2 but 8 for type 1. It does not simply grow with the version either: 7.1.320 has
    // 12, 7.1.350 has 8 and 7.1.415 has 24.
    struct Case {
        std::array<int, 4> version;
        uint8_t headerType;
        int size;
    } cases[] = {
        {{7, 1, 446, 0}, 2, 41}, {{7, 1, 446, 0}, 1, 8},  {{7, 1, 450, 0}, 2, 44}, {{7, 2, 0, 0}, 0, 44},
        {{8, 0, 0, 0}, 2, 44},   {{7, 1, 415, 0}, 2, 24}, {{7, 1, 350, 0}, 2, 8},  {{7, 1, 320, 0}, 2, 12},
        {{7, 0, 0, 0}, 2, 8},    {{6, 0, 0, 0}, 2, 8},    {{5, 0, 0, 0}, 2, 8},    {{4, 0, 0, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version[0] << "." << c.version[1] << "." << c.version[2]
                                        << " type " << (int)c.headerType);
        Harness h({.version = c.version});
        VideoPacketizerConfig cfg = plain();
        // The packetizer adds no header, so the payload carries its own: the header type in byte 0
        // and, in byte 3, the 2 that these tests give to key frames.
        cfg.frameHeaderSize = 0;
        // Block positions are sent from 7.1.431 on, and the packets have to agree with what the
        // receiver expects of the version.
        cfg.multiBlock = c.version[0] > 7 || (c.version[0] == 7 && (c.version[1] > 1 || c.version[2] >= 431));
        VideoPacketizer p(cfg);
        std::string payload(64, (char)0xEE);
        payload[0] = (char)c.headerType;
        payload[3] = 2;
        // Size 0 has no room for a decoy, and the unsigned size minus 4 would become a huge
        // offset. For size 44 the decoy takes bytes 40 to 43 and the SPS starts at 44.
        if (c.size >= 4) {
            payload.replace((size_t)c.size - 4, 4, bytes({0, 0, 1, 0x61}));
        }
        std::string sps = bytes({0, 0, 1, 0x67, 0x5A});
        // For size 0 this overwrites the header bytes 0 and 3 set above, which fits a host that
        // sends no frame header.
        payload.replace((size_t)c.size, sps.size(), sps);
        payload += bytes({0, 0, 1, 0x65}) + "slice";
        h.addAll(frameOf(p, payload, 2));
        auto units = h.drain();
        ASSERT_EQ(units.size(), 1u);
        // The 0xEE filler behind the SPS belongs to the same buffer, up to the start code of the
        // slice, so only the first five bytes are compared.
        EXPECT_EQ(units[0].buffers[0].substr(0, sps.size()), sps);
        EXPECT_EQ(units[0].kinds[0], BUFFER_SPS);
    }
}

TEST(VideoDepacketizer, HostLatencyAndPresentationTimes)
{
    Harness h;
    VideoPacketizer p(plain());
    std::string f = h264Idr();
    // The last argument, 123, is the latency the host states, and it must arrive in the unit
    // unchanged.
    h.addAll(p.packetizeFrame(reinterpret_cast<const uint8_t*>(f.data()), f.size(), 2, 0, 123));
    std::string g = h264P();
    h.addAll(p.packetizeFrame(reinterpret_cast<const uint8_t*>(g.data()), g.size(), 1, 0));
    h.addAll(p.packetizeFrame(reinterpret_cast<const uint8_t*>(g.data()), g.size(), 1, 90000));
    auto units = h.drain();
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].hostLatency, 123);
    EXPECT_EQ(units[0].ptsUs, 0u);
    // The second frame has the timestamp 0 again, so its presentation time comes from the
    // difference in arrival times. The third has 90000 ticks of the 90 kHz clock, which is 1000000
    // microseconds whenever it arrives.
    EXPECT_EQ(units[1].ptsUs, units[1].firstPacketTimeUs - units[0].firstPacketTimeUs);
    EXPECT_EQ(units[2].ptsUs, 1000000u);
    EXPECT_EQ(units[2].rtpTimestamp, 90000u);
}

TEST(VideoDepacketizer, StreamPacketIndexJumpInsideFrameIsCorrupt)
{
    for (bool rfi : {false, true}) {
        SCOPED_TRACE(rfi);
        Harness h({.packetSize = 64, .rfi = rfi});
        VideoPacketizer p(plain(64));
        deliverIdr(h, p);
        // All data packets arrive and their RTP sequence has no gap, so the queue passes the frame
        // on and it is left to the depacketizer to notice the jump.
        auto dgs = dataOnly(frameOf(p, h264P(std::string(100, 'z')), 1));
        ASSERT_GE(dgs.size(), 3u);
        // Second packet claims an index two ahead.
        uint32_t index;
        memcpy(&index, &dgs[1].bytes[12], 4);
        // The index fills the upper 24 bits of the word, so two steps are 2 << 8.
        index += 2u << 8;
        memcpy(&dgs[1].bytes[12], &index, 4);
        int idrBefore = frameFeedbackLog.idrRequests;
        h.addAll(dgs);
        EXPECT_EQ(countLog("Depacketizer detected corrupt frame: 2"), 1);
        EXPECT_TRUE(h.drain().empty());
        // With invalidation the damage is reported as the frame range 2 to 2; without it, recovery
        // takes an IDR frame, requested once.
        if (rfi) {
            EXPECT_EQ(frameFeedbackLogLossRanges(), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 2}}));
        }
        else {
            EXPECT_EQ(frameFeedbackLog.idrRequests - idrBefore, 1);
        }
    }
}

TEST(VideoDepacketizer, StreamPacketIndexWrapsAt24Bits)
{
    Harness h({.packetSize = 64});
    VideoPacketizer p(plain(64));
    std::vector<int> delivered;
    // Each start is less than half the 24-bit range (0x800000) ahead of the one before, so it
    // reads as a step forward; a single leap from 0 to 0xFFFFFE would look like a step back. From
    // 0xFFFFFE the frame's third packet carries index 0, which must not pass for corruption.
    for (uint32_t start : {0x000000u, 0x600000u, 0xC00000u, 0xFFFFFEu}) {
        p.setStreamPacketIndex(start);
        h.addAll(frameOf(p, h264Idr(std::string(120, 'w')), 2));
        for (const auto& u : h.drain()) {
            delivered.push_back(u.frameIndex);
        }
    }
    // This frame gets no new start: it continues from the wrapped index, as in a running stream.
    h.addAll(frameOf(p, h264P(std::string(120, 'v')), 1));
    for (const auto& u : h.drain()) {
        delivered.push_back(u.frameIndex);
    }
    EXPECT_EQ(delivered, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(countLogPrefix("Depacketizer detected corrupt frame"), 0);
}

TEST(VideoDepacketizer, DecoderNeedsIdrDropsPredictedFrames)
{
    Harness h;
    VideoPacketizer p(plain());
    h.addAll(frameOf(p, h264Idr(), 2));
    h.addAll(frameOf(p, h264P(), 1));
    // The first refusal also frees the queued predicted frame.
    EXPECT_EQ(h.drain(SUBMIT_NEED_IDR).size(), 1u);
    EXPECT_EQ(CsGetPendingVideoFrames(), 0);
    EXPECT_EQ(countLog("Requesting IDR frame on behalf of DR\n"), 1);
    EXPECT_EQ(frameFeedbackLog.idrRequests.load(), 1);
    // Predicted frames have no valid picture to refer to until a key frame comes, so these three
    // are dropped on arrival.
    for (int i = 0; i < 3; i++) {
        h.addAll(frameOf(p, h264P(), 1));
    }
    EXPECT_TRUE(h.drain().empty());
    h.addAll(frameOf(p, h264Idr(), 2));
    auto units = h.drain();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].frameKind, FRAME_KIND_IDR);
}

TEST(VideoDepacketizer, ConsecutiveDropLimitRequestsIdrOnce)
{
    Harness h;
    VideoPacketizer p(plain());
    h.addAll(frameOf(p, h264Idr(), 2));
    ASSERT_EQ(h.drain(SUBMIT_NEED_IDR).size(), 1u);
    // The refusal above has already asked for an IDR frame; counting from here leaves just the
    // request made at the drop limit.
    int before = frameFeedbackLog.idrRequests;
    // 125 dropped frames pass the limit once, and the frames dropped after it must not bring a
    // further request.
    for (int i = 0; i < 125; i++) {
        h.addAll(frameOf(p, h264P(), 1));
    }
    EXPECT_EQ(countLog("Reached consecutive drop limit\n"), 1);
    EXPECT_EQ(frameFeedbackLog.idrRequests - before, 1);
    EXPECT_TRUE(h.drain().empty());
}

TEST(VideoDepacketizer, FullDecodeUnitQueueFlushesAndRequestsIdr)
{
    Harness h;
    VideoPacketizer p(plain());
    h.addAll(frameOf(p, h264Idr(), 2));
    // The key frame and 14 predicted frames make 15 units, which the queue holds without loss.
    for (int i = 0; i < 14; i++) {
        h.addAll(frameOf(p, h264P(), 1));
    }
    EXPECT_EQ(CsGetPendingVideoFrames(), 15);
    PDECODE_UNIT head = nullptr;
    // Peeking takes nothing out: the next frame still finds 15 units waiting and overflows the
    // queue.
    ASSERT_TRUE(CsPeekNextVideoFrame(&head));
    EXPECT_EQ(head->frameIndex, 1);
    h.addAll(frameOf(p, h264P(), 1));
    EXPECT_EQ(countLog("Video decode unit queue overflow\n"), 1);
    // The flush discards frames the decoder has not seen, so later predicted frames would refer to
    // missing pictures. The next P-frame is therefore dropped, and the key frame after it gets
    // through.
    EXPECT_EQ(CsGetPendingVideoFrames(), 0);
    EXPECT_EQ(frameFeedbackLog.idrRequests.load(), 1);
    h.addAll(frameOf(p, h264P(), 1));
    EXPECT_TRUE(h.drain().empty());
    h.addAll(frameOf(p, h264Idr(), 2));
    EXPECT_EQ(h.drain().size(), 1u);
}

// Invalidation off: a speculative loss report while FEC still repairs the
// frame. The stream waits for an IDR frame, so one is asked for at once
// instead of after the drop limit.
TEST(VideoDepacketizer, SpeculativeLossWithoutInvalidationRequestsIdr)
{
    Harness h({.packetSize = 64});
    VideoPacketizerConfig cfg = plain(64);
    VideoPacketizer p(cfg);
    h.addAll(frameOf(p, h264Idr(std::string(400, 'k')), 2));
    ASSERT_EQ(h.drain().size(), 1u);
    auto dgs = frameOf(p, h264P(std::string(440, 'q')), 1);
    ASSERT_EQ(dgs.size(), 12u);
    // Twelve packets are 10 data and 2 parity. Shards 1 to 3 are missing below shard 9, one more
    // than parity can replace, so the loss is predicted here.
    for (int i : {0, 4, 5, 6, 7, 8, 9}) {
        h.add(dgs[i].bytes);
    }
    EXPECT_EQ(frameFeedbackLog.idrRequests.load(), 1) << "requested with the predicted loss";
    // Shards 1 and 2 arrive late, and the parity packet stands in for shard 3: 9 + 1 makes the 10
    // needed.
    for (int i : {1, 2, 10}) {
        h.add(dgs[i].bytes);
    }
    EXPECT_EQ(RtpvGetCurrentFrameNumber(&h.queue), 3u) << "FEC repaired the frame";
    EXPECT_EQ(countLog("Waiting for IDR frame\n"), 1);
    for (int i = 0; i < 3; i++) {
        h.addAll(frameOf(p, h264P(), 1));
    }
    EXPECT_EQ(frameFeedbackLog.idrRequests.load(), 1) << "once per loss";
    h.addAll(frameOf(p, h264Idr(), 2));
    // The drain finds this key frame alone: frame 2 was dropped although FEC had repaired it, and
    // so were the three after it.
    EXPECT_EQ(h.drain().size(), 1u);
}

TEST(VideoDepacketizer, InvalidationRecoversOnPostInvalidationFrame)
{
    // Each of the types 4, 5 and 2 ends the wait; 5 is logged as a P-frame, the other two as
    // I-frames.
    for (int type : {4, 5, 2}) {
        SCOPED_TRACE(type);
        Harness h({.rfi = true});
        VideoPacketizer p(plain());
        deliverIdr(h, p);
        // Packetizing without adding uses up frame number 2 and its packet numbers, so the
        // receiver sees a gap. Frame 3 reveals it and is dropped, and frame 4 is the first that
        // can be shown.
        frameOf(p, h264P(), 1); // lost in the network
        h.addAll(frameOf(p, h264P(), 1));
        EXPECT_EQ(countLog("Sending RFI request for unrecoverable frame 2\n"), 1);
        EXPECT_EQ(countLog("Waiting for RFI frame\n"), 1);
        h.addAll(frameOf(p, h264P(), (uint8_t)type));
        const char* kind = type == 5 ? "P" : "I";
        EXPECT_EQ(countLog(std::string("Next post-invalidation frame is: 4 (") + kind + "-frame)\n"), 1);
        auto units = h.drain();
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0].frameIndex, 4);
        // Invalidation alone brings the stream back, with no IDR frame requested.
        EXPECT_EQ(frameFeedbackLog.idrRequests.load(), 0);
        EXPECT_FALSE(frameFeedbackLogLossRanges().empty());
    }
}

TEST(VideoDepacketizer, Av1LastPacketLength)
{
    struct Case {
        const char* name;
        int stated; // -1: as the host states it
        const char* log;
    } cases[] = {
        {"valid", -1, nullptr},
        {"not above the header", 8, "Invalid last payload length for header on frame 2: 8 <= 8"},
        {"past the payload", 60000, "Invalid last payload length for packet size on frame 2: 59992 > 1008"},
    };
    // The frame header states how much of the last packet is real data. A length of 8 leaves
    // nothing behind the 8-byte frame header; 60000 less those 8 is 59992, more than the 1008
    // bytes a 1024-byte packet carries behind its video header.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h({.format = VIDEO_AV1});
        VideoPacketizerConfig cfg = plain();
        cfg.av1 = true;
        VideoPacketizer p(cfg);
        std::string key(300, 'K');
        h.addAll(frameOf(p, key, 2));
        auto units = h.drain();
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0].data, key) << "padding cut off";
        EXPECT_EQ(units[0].frameKind, FRAME_KIND_IDR);

        std::string frame(1500, 'F');
        auto dgs = frameOf(p, frame, 1);
        if (c.stated >= 0) {
            // The length sits in bytes 4 and 5 of the frame header, low byte first, behind 12
            // bytes of RTP header and 16 of video header. Parity was computed before this change,
            // so only the data packets are sent on; they complete the frame without it.
            dgs[0].bytes[12 + 16 + 4] = (uint8_t)c.stated;
            dgs[0].bytes[12 + 16 + 5] = (uint8_t)(c.stated >> 8);
        }
        h.addAll(dataOnly(dgs));
        units = h.drain();
        if (c.log == nullptr) {
            ASSERT_EQ(units.size(), 1u);
            EXPECT_EQ(units[0].data, frame);
        }
        else {
            EXPECT_TRUE(units.empty());
            EXPECT_EQ(countLog(c.log), 1);
            EXPECT_EQ(frameFeedbackLog.idrRequests.load(), 1);
        }
    }
}

TEST(VideoDepacketizer, DirectSubmitHandsUnitsOverOnTheReceiveThread)
{
    // The callback is a plain function pointer, so the lambda cannot capture and the list has to
    // be static. It outlives one run of the test and is cleared for the next.
    static std::vector<int> submitted;
    submitted.clear();
    Harness h;
    // With this capability the callback runs inside h.addAll, so the units bypass the queue and
    // the test never drains it.
    Conn.videoCallbacks.capabilities = CAPABILITY_DIRECT_SUBMIT;
    Conn.videoCallbacks.submitDecodeUnit = [](PDECODE_UNIT du) {
        submitted.push_back(du->frameIndex);
        return du->frameIndex == 2 ? SUBMIT_NEED_IDR : SUBMIT_OK;
    };
    VideoPacketizer p(plain());
    h.addAll(frameOf(p, h264Idr(), 2));
    h.addAll(frameOf(p, h264P(), 1));
    h.addAll(frameOf(p, h264P(), 1));
    h.addAll(frameOf(p, h264Idr(), 2));
    // Refusing frame 2 makes the stream wait for a key frame at once: frame 3 is dropped without
    // reaching the callback, and frame 4 is submitted again.
    EXPECT_EQ(submitted, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(CsGetPendingVideoFrames(), 0);
}

} // namespace
