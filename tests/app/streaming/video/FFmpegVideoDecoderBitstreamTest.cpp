// What submitDecodeUnit hands libavcodec: the unit's buffers in order, the
// H.264 SPS rewritten for renderers that need it, and room for every byte
// however the host fills the unit. Probe decoders (no thread) are fed
// directly and drained the way the decoder thread drains them.
#include "DecoderTestSupport.h"

#include "h264_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace decodertest;
using streamtest::SdlLogCapture;

namespace {

using H264Stream = std::unique_ptr<h264_stream_t, void (*)(h264_stream_t*)>;

H264Stream newStream()
{
    return H264Stream(h264_new(), h264_free);
}

// Reads the SPS in an Annex B buffer (start code first); null when it does
// not read.
H264Stream readSps(const Bytes& nal)
{
    H264Stream h = newStream();
    int start = 0;
    int end = 0;
    if (find_nal_unit(nal.data(), static_cast<int>(nal.size()), &start, &end) <= 0 ||
        read_nal_unit(h.get(), nal.data() + start, end - start) < 0 || h->nal->nal_unit_type != NAL_UNIT_TYPE_SPS) {
        return H264Stream(nullptr, h264_free);
    }
    return h;
}

// The SPS written back after changes, behind the given start code.
Bytes writeSps(h264_stream_t* h, const Bytes& startCode)
{
    Bytes out(512);
    const int written = write_nal_unit(h, out.data(), static_cast<int>(out.size()));
    if (written <= 0) {
        return {};
    }
    Bytes nal = startCode;
    nal.insert(nal.end(), out.begin() + 1, out.begin() + written);
    return nal;
}

const Bytes kLongStartCode = {0, 0, 0, 1};
const Bytes kShortStartCode = {0, 0, 1};

class DecoderBitstream : public SdlVideoTest
{
protected:
    void SetUp() override
    {
        SdlVideoTest::SetUp();
        DECODER_PARAMETERS params = streamParams(nullptr, VIDEO_H264, 640, 360, true);
        ASSERT_TRUE(decoder.initialize(&params));
        // A probe decoder stops before deciding on the rewrite.
        DecoderInspector::setNeedsSpsFixup(decoder, true);
        // The key frame the probe decoded is not part of the streams below.
        avcodec_flush_buffers(DecoderInspector::context(decoder));
    }

    // What the last submitted unit handed to libavcodec.
    Bytes packetBytes()
    {
        AVPacket* packet = DecoderInspector::packet(decoder);
        return Bytes(packet->data, packet->data + packet->size);
    }

    // Frames libavcodec has for the decoder now, as the decoder thread takes
    // them (MD5 of each).
    std::vector<std::string> receive()
    {
        std::vector<std::string> md5s;
        AVFrame* frame = av_frame_alloc();
        while (avcodec_receive_frame(DecoderInspector::context(decoder), frame) == 0) {
            md5s.push_back(frameMd5(frame));
            av_frame_unref(frame);
        }
        av_frame_free(&frame);
        return md5s;
    }

    // An x264 key frame at 640x360 and the SPS in it.
    static const std::vector<AccessUnit>& clip(const std::string& params)
    {
        static std::map<std::string, std::vector<AccessUnit>> clips;
        auto found = clips.find(params);
        if (found == clips.end()) {
            const std::string path = binaryDir() + "/decoder-bitstream-" + std::to_string(clips.size()) + ".h264";
            found = clips.emplace(params, encodeClip(path, "640x360", 12, h264Encoder(params))).first;
        }
        return found->second;
    }

    static std::string binaryDir()
    {
        const char* dir = getenv("QV_BINARY_DIR");
        return dir != nullptr ? dir : "/tmp";
    }

    static Bytes firstSps(const AccessUnit& au)
    {
        Unit split(0, true);
        splitAccessUnit(au.bytes, false, split);
        for (PLENTRY e = split.get()->buffers; e != nullptr; e = e->next) {
            if (e->bufferKind == BUFFER_SPS) {
                return Bytes(e->data, e->data + e->length);
            }
        }
        return {};
    }

    FFmpegVideoDecoder decoder{true};
};

// An SPS with four references and no bitstream restriction comes out with
// one reference, one frame of buffering and the restriction's values, behind
// the entry's own start code; the rest of the unit follows unchanged.
TEST_F(DecoderBitstream, SpsIsRewrittenBehindItsOwnStartCode)
{
    const auto& units = clip("ref=4");
    ASSERT_FALSE(units.empty());
    H264Stream original = readSps(firstSps(units[0]));
    ASSERT_TRUE(original) << "x264's SPS does not read";
    original->sps->num_ref_frames = 4;
    original->sps->vui.bitstream_restriction_flag = 0;

    for (const Bytes& startCode : {kLongStartCode, kShortStartCode}) {
        const Bytes sps = writeSps(original.get(), startCode);
        ASSERT_FALSE(sps.empty());
        const Bytes pps = {0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
        const Bytes picture = {0, 0, 1, 0x65, 0x88, 0x84, 0x21};
        Unit unit(1, true);
        unit.add(sps, BUFFER_SPS).add(pps, BUFFER_PPS).add(picture);
        decoder.submitDecodeUnit(unit.get());

        const Bytes out = packetBytes();
        ASSERT_GT(out.size(), startCode.size());
        EXPECT_TRUE(std::equal(startCode.begin(), startCode.end(), out.begin())) << "the entry's own start code";
        H264Stream rewritten = readSps(out);
        ASSERT_TRUE(rewritten) << "the rewritten SPS does not read";
        EXPECT_EQ(rewritten->sps->num_ref_frames, 1);
        EXPECT_EQ(rewritten->sps->vui_parameters_present_flag, 1);
        EXPECT_EQ(rewritten->sps->vui.bitstream_restriction_flag, 1);
        EXPECT_EQ(rewritten->sps->vui.max_dec_frame_buffering, 1);
        EXPECT_EQ(rewritten->sps->vui.motion_vectors_over_pic_boundaries_flag, 1);
        EXPECT_EQ(rewritten->sps->vui.max_bytes_per_pic_denom, 2);
        EXPECT_EQ(rewritten->sps->vui.max_bits_per_mb_denom, 1);
        EXPECT_EQ(rewritten->sps->vui.log2_max_mv_length_horizontal, 16);
        EXPECT_EQ(rewritten->sps->vui.log2_max_mv_length_vertical, 16);
        EXPECT_EQ(rewritten->sps->vui.num_reorder_frames, 0);
        // Nothing else of the SPS changed.
        EXPECT_EQ(rewritten->sps->profile_idc, original->sps->profile_idc);
        EXPECT_EQ(rewritten->sps->level_idc, original->sps->level_idc);
        EXPECT_EQ(rewritten->sps->pic_width_in_mbs_minus1, original->sps->pic_width_in_mbs_minus1);
        EXPECT_EQ(rewritten->sps->frame_cropping_flag, original->sps->frame_cropping_flag);
        EXPECT_EQ(rewritten->sps->vui.timing_info_present_flag, original->sps->vui.timing_info_present_flag);

        // The other buffers follow the rewritten SPS byte for byte.
        Bytes tail = pps;
        tail.insert(tail.end(), picture.begin(), picture.end());
        ASSERT_GE(out.size(), tail.size());
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), out.end() - static_cast<long>(tail.size())));
        receive();
    }
}

// Buffers go through byte for byte when nothing is to change: an SPS that
// already says one reference and one frame of buffering, any SPS when the
// renderer needs no rewrite, and every buffer that is not an SPS.
TEST_F(DecoderBitstream, BuffersThatNeedNoRewriteAreCopiedUnchanged)
{
    const auto& units = clip("ref=1");
    ASSERT_FALSE(units.empty());
    H264Stream ready = readSps(firstSps(units[0]));
    ASSERT_TRUE(ready);
    ready->sps->num_ref_frames = 1;
    ready->sps->vui.bitstream_restriction_flag = 1;
    ready->sps->vui.max_dec_frame_buffering = 1;
    const Bytes readySps = writeSps(ready.get(), kLongStartCode);
    const Bytes x264Sps = firstSps(clip("ref=4")[0]);

    struct Case {
        const char* name;
        Bytes sps;
        bool fixup;
    } cases[] = {{"already one reference", readySps, true}, {"no rewrite wanted", x264Sps, false}};
    for (const Case& c : cases) {
        DecoderInspector::setNeedsSpsFixup(decoder, c.fixup);
        Unit unit(1, true);
        const Bytes picture = {0, 0, 1, 0x65, 0x88, 0x84, 0x21};
        unit.add(c.sps, BUFFER_SPS).add(picture);
        decoder.submitDecodeUnit(unit.get());
        Bytes expected = c.sps;
        expected.insert(expected.end(), picture.begin(), picture.end());
        EXPECT_EQ(packetBytes(), expected) << c.name;
        receive();
    }
}

// A clip encoded with one reference frame, whose SPS was made to announce
// four, decodes to the very pictures of the original after the rewrite.
TEST_F(DecoderBitstream, RewrittenStreamDecodesBitExact)
{
    const auto& units = clip("ref=1");
    ASSERT_GE(units.size(), 10u);
    std::vector<Bytes> original;
    for (const AccessUnit& au : units) {
        original.push_back(au.bytes);
    }
    const std::vector<std::string> expected = referenceMd5s(original, AV_CODEC_ID_H264);
    ASSERT_EQ(expected.size(), units.size());

    std::vector<std::string> decoded;
    int frameIndex = 1;
    for (const AccessUnit& au : units) {
        Unit unit(frameIndex++, au.key);
        splitAccessUnit(au.bytes, false, unit);
        // The SPS claims four references (and four frames of buffering).
        PDECODE_UNIT du = unit.get();
        for (PLENTRY e = du->buffers; e != nullptr; e = e->next) {
            if (e->bufferKind != BUFFER_SPS) {
                continue;
            }
            H264Stream sps = readSps(Bytes(e->data, e->data + e->length));
            ASSERT_TRUE(sps);
            ASSERT_EQ(sps->sps->num_ref_frames, 1);
            sps->sps->num_ref_frames = 4;
            sps->sps->vui.max_dec_frame_buffering = 4;
            const Bytes claimed = writeSps(sps.get(), kLongStartCode);
            ASSERT_FALSE(claimed.empty());
            Unit replaced(du->frameIndex, au.key);
            for (PLENTRY f = du->buffers; f != nullptr; f = f->next) {
                replaced.add(f == e ? claimed : Bytes(f->data, f->data + f->length), f->bufferKind);
            }
            ASSERT_EQ(decoder.submitDecodeUnit(replaced.get()), SUBMIT_OK);
            H264Stream sent = readSps(packetBytes());
            ASSERT_TRUE(sent);
            EXPECT_EQ(sent->sps->num_ref_frames, 1);
            EXPECT_EQ(sent->sps->vui.max_dec_frame_buffering, 1);
            du = nullptr;
            break;
        }
        if (du != nullptr) {
            ASSERT_EQ(decoder.submitDecodeUnit(du), SUBMIT_OK);
        }
        for (const std::string& md5 : receive()) {
            decoded.push_back(md5);
        }
    }
    EXPECT_EQ(decoded, expected);
}

// Whatever the host puts in a unit, every copy has room: many SPS in one unit
// (key frame or not) that each grow, SPS that do not read (truncated, absurd
// values) and go through unchanged, an SPS buffer with more behind it, and a
// unit far larger than the first buffer.
TEST_F(DecoderBitstream, HostileUnitsNeverWritePastTheBuffer)
{
    const Bytes x264Sps = firstSps(clip("ref=4")[0]);
    ASSERT_FALSE(x264Sps.empty());
    // An SPS the rewrite makes longer: it gains the bitstream restriction.
    H264Stream unrestricted = readSps(x264Sps);
    ASSERT_TRUE(unrestricted);
    unrestricted->sps->vui.bitstream_restriction_flag = 0;
    const Bytes growing = writeSps(unrestricted.get(), kLongStartCode);
    ASSERT_FALSE(growing.empty());

    // One rewritten SPS, for the sizes below.
    {
        Unit single(1, true);
        single.add(growing, BUFFER_SPS);
        decoder.submitDecodeUnit(single.get());
    }
    const Bytes rewritten = packetBytes();
    ASSERT_GT(rewritten.size(), growing.size());

    // A unit that fills the first megabyte of the buffer, then hundreds of
    // SPS that each grow, as a key frame and as a predicted frame.
    for (bool idr : {true, false}) {
        Bytes filler(1024 * 1024 - 64, 0xAB);
        filler[0] = 0;
        filler[1] = 0;
        filler[2] = 1;
        filler[3] = 0x0C; // filler data
        Unit many(2, idr);
        many.add(filler);
        for (int i = 0; i < 300; i++) {
            many.add(growing, BUFFER_SPS);
        }
        decoder.submitDecodeUnit(many.get());
        const Bytes out = packetBytes();
        ASSERT_EQ(out.size(), filler.size() + 300 * rewritten.size()) << (idr ? "key frame" : "predicted frame");
        EXPECT_TRUE(std::equal(filler.begin(), filler.end(), out.begin()));
        EXPECT_TRUE(std::equal(rewritten.begin(), rewritten.end(), out.end() - static_cast<long>(rewritten.size())));
    }

    // Truncated anywhere, or with values no SPS may hold: not read, copied.
    std::vector<Bytes> unreadable;
    for (size_t length = 5; length < x264Sps.size(); length += 3) {
        unreadable.emplace_back(x264Sps.begin(), x264Sps.begin() + static_cast<long>(length));
    }
    // seq_parameter_set_id coded with 47 leading zero bits.
    unreadable.push_back({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x01,
                          0xFF});
    // Not an SPS at all, though the host says it is.
    unreadable.push_back({0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0});
    // No start code.
    unreadable.push_back({0x67, 0x64, 0x00, 0x1F});
    unreadable.push_back({});
    for (const Bytes& sps : unreadable) {
        Unit unit(3, true);
        unit.add(sps, BUFFER_SPS);
        decoder.submitDecodeUnit(unit.get());
        EXPECT_EQ(packetBytes(), sps) << "an SPS of " << sps.size() << " bytes";
    }

    // What follows the SPS inside its buffer stays.
    Bytes spsAndPps = growing;
    const Bytes pps = {0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
    spsAndPps.insert(spsAndPps.end(), pps.begin(), pps.end());
    {
        Unit unit(4, true);
        unit.add(spsAndPps, BUFFER_SPS);
        decoder.submitDecodeUnit(unit.get());
        Bytes expected = rewritten;
        expected.insert(expected.end(), pps.begin(), pps.end());
        EXPECT_EQ(packetBytes(), expected);
    }

    // Three megabytes of picture in one unit.
    {
        Bytes big(3 * 1024 * 1024, 0xAB);
        big[0] = 0;
        big[1] = 0;
        big[2] = 1;
        big[3] = 0x0C; // filler data
        Unit unit(5, true);
        unit.add(growing, BUFFER_SPS).add(big);
        decoder.submitDecodeUnit(unit.get());
        const Bytes out = packetBytes();
        ASSERT_EQ(out.size(), rewritten.size() + big.size());
        EXPECT_TRUE(std::equal(big.begin(), big.end(), out.begin() + static_cast<long>(rewritten.size())));
    }
}

// A unit larger than any stream can carry is refused, so the host is asked
// for a key frame instead of the decoder taking the memory.
TEST_F(DecoderBitstream, UnitBeyondTheLimitIsRefused)
{
    SdlLogCapture log;
    Bytes huge(64 * 1024 * 1024 + 1, 0);
    Unit unit(9, true);
    unit.add(huge);
    EXPECT_EQ(decoder.submitDecodeUnit(unit.get()), SUBMIT_NEED_IDR);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "Frame 9 does not fit the decode buffer"), 1);
}

} // namespace
