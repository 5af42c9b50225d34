// The H.264 bitstream module against streams and readers it does not share
// code with: SPS units from Debian's x264 (through the ffmpeg command line),
// FFmpeg's trace_headers as an independent SPS reader, FFmpeg's h264_metadata
// as an independent SPS writer, and framemd5 for what a decoder makes of a
// rewritten stream.
#include "H264TestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace h264test;

namespace {

// Checks how SPS units are read, written and fixed up for the decoder, with ffmpeg run as a
// separate process to judge the result. A table of x264 settings gives small clips, encoded on
// demand into a shared scratch directory. Their SPS units are parsed and rewritten, then compared
// byte for byte with FFmpeg's writer or field by field with its trace. Other tests take the same
// clips as a base, patch fields in the parsed SPS, and have the new stream traced or decoded.
struct Variant {
    const char* name;
    const char* size;
    const char* pixFmt;
    std::vector<std::string> extra;
    // SetUp asserts this on the first SPS, so an encoder that stops producing the wanted syntax
    // fails the test instead of leaving the branch untested.
    std::function<bool(const sps_t&)> exercises; // the branch the clip is here for
    // A few frames are enough where the SPS is what matters; OneRef asks for 30 because its
    // pictures are compared after decoding.
    int frames = 3;
};

// gtest prints parameters in its messages: the name, not the bytes.
void PrintTo(const Variant& v, std::ostream* os)
{
    *os << v.name;
}

// The list is a function-local static, built on the first call, so it does not depend on the order
// in which globals are initialized. References handed out by variant() stay good for the rest of
// the run.
const std::vector<Variant>& variants()
{
    // Crop values in the predicates are in chroma samples. Cropped is 100 wide but coded as 7
    // macroblocks, 112 samples; the 12 spare ones make a right offset of 6. In the same way the
    // left 2 of CropRect becomes 1.
    static const std::vector<Variant> list = {
        {"Baseline", "176x144", "yuv420p", {"-profile:v", "baseline"},
         [](const sps_t& s) { return s.profile_idc == 66; }},
        // B-frames: x264 announces one reference more than asked for, and reordering.
        {"MainBframes", "176x144", "yuv420p", {"-profile:v", "main", "-refs", "3", "-bf", "2"},
         [](const sps_t& s) {
             return s.profile_idc == 77 && s.num_ref_frames == 4 && s.vui.num_reorder_frames == 2;
         }},
        {"High16Refs", "176x144", "yuv420p", {"-profile:v", "high", "-refs", "16"},
         [](const sps_t& s) { return s.profile_idc == 100 && s.num_ref_frames == 16; }},
        {"High10", "176x144", "yuv420p10le", {"-profile:v", "high10"},
         [](const sps_t& s) { return s.profile_idc == 110 && s.bit_depth_luma_minus8 == 2; }},
        {"High422", "176x144", "yuv422p", {"-profile:v", "high422"},
         [](const sps_t& s) { return s.profile_idc == 122 && s.chroma_format_idc == 2; }},
        {"High444", "176x144", "yuv444p", {"-profile:v", "high444"},
         [](const sps_t& s) { return s.profile_idc == 244 && s.chroma_format_idc == 3; }},
        {"Lossless444", "176x144", "yuv444p", {"-qp", "0"},
         [](const sps_t& s) { return s.qpprime_y_zero_transform_bypass_flag == 1; }},
        // x264 sends its matrices in the PPS; the SPS must still round-trip.
        {"CqmJvt", "176x144", "yuv420p", {"-x264-params", "cqm=jvt"},
         [](const sps_t& s) { return s.profile_idc == 100; }},
        {"Interlaced", "176x144", "yuv420p", {"-x264-params", "interlaced=1:tff=1"},
         [](const sps_t& s) { return !s.frame_mbs_only_flag && s.mb_adaptive_frame_field_flag; }},
        {"FakeInterlaced", "176x144", "yuv420p", {"-x264-params", "fake-interlaced=1"},
         [](const sps_t& s) { return !s.frame_mbs_only_flag && !s.mb_adaptive_frame_field_flag; }},
        {"Cropped", "100x58", "yuv420p", {},
         [](const sps_t& s) { return s.frame_cropping_flag && s.frame_crop_right_offset == 6; }},
        {"CropRect", "176x144", "yuv420p", {"-x264-params", "crop-rect=2,4,6,8"},
         [](const sps_t& s) { return s.frame_cropping_flag && s.frame_crop_left_offset == 1; }},
        {"VuiExtendedSar", "176x144", "yuv420p",
         {"-vf", "setsar=5/7", "-r", "30000/1001", "-color_range", "pc", "-x264-params",
          "colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:chromaloc=2:overscan=show:videoformat=pal"},
         [](const sps_t& s) {
             // The values follow from the options above: 5/7 is not among the predefined aspect
             // ratios and needs the extended form, bt2020 primaries are 9, smpte2084 is 16, and
             // the rate 30000/1001 gives 1001 units per tick.
             const vui_t& v = s.vui;
             return v.aspect_ratio_idc == H264_EXTENDED_SAR && v.sar_width == 5 && v.sar_height == 7 &&
                    v.overscan_info_present_flag && v.video_full_range_flag && v.colour_primaries == 9 &&
                    v.transfer_characteristics == 16 && v.chroma_sample_loc_type_top_field == 2 &&
                    v.num_units_in_tick == 1001;
         }},
        {"HrdCbr", "176x144", "yuv420p",
         {"-b:v", "300k", "-maxrate", "300k", "-bufsize", "300k", "-x264-params", "nal-hrd=cbr"},
         [](const sps_t& s) {
             // Tells this clip from HrdVbrPicStruct, where the same HRD block is present but the
             // flag of its first entry is clear.
             return s.vui.nal_hrd_parameters_present_flag && s.vui.nal_hrd_parameters.cbr_flag[0];
         }},
        {"HrdVbrPicStruct", "176x144", "yuv420p",
         {"-b:v", "300k", "-maxrate", "400k", "-bufsize", "200k", "-x264-params", "nal-hrd=vbr:pic-struct=1"},
         [](const sps_t& s) {
             return s.vui.nal_hrd_parameters_present_flag && !s.vui.nal_hrd_parameters.cbr_flag[0] &&
                    s.vui.pic_struct_present_flag;
         }},
        {"OneRef", "176x144", "yuv420p", {"-refs", "1", "-bf", "0"},
         [](const sps_t& s) { return s.num_ref_frames == 1; }, 30},
    };
    return list;
}

// An unknown name throws, which gtest reports as a failure of the calling test, so a misspelt name
// cannot quietly select another clip.
const Variant& variant(const std::string& name)
{
    for (const Variant& v : variants()) {
        if (name == v.name) {
            return v;
        }
    }
    throw std::runtime_error("no variant " + name);
}

// One scratch directory per test process; clips are encoded on first use.
class Scratch : public ::testing::Environment {
public:
    // gtest takes ownership of the environment and deletes it, so only a plain pointer is kept.
    // The static makes sure it is registered once.
    static Scratch& get()
    {
        static Scratch* scratch = static_cast<Scratch*>(::testing::AddGlobalTestEnvironment(new Scratch));
        return *scratch;
    }

    // Creates the directory on the first request. Once set, dir_ is not changed again, so the
    // returned reference can be used after the lock is released.
    const std::string& dir()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (dir_.empty()) {
            dir_ = makeTempDir();
        }
        return dir_;
    }

    std::string clip(const Variant& v)
    {
        // dir() has to be called before the lock is taken: it locks the same mutex, which is not
        // recursive.
        const std::string path = dir() + "/" + v.name + ".h264";
        // Held during the encoding as well, so a second caller waits for the finished clip rather
        // than writing to the same path.
        std::lock_guard<std::mutex> lock(mutex_);
        if (encoded_.count(v.name) == 0) {
            std::string error;
            // A failure is recorded without stopping the test, and the empty path tells the caller
            // to give up. Because encoded_ is set only after success, the next request for the
            // clip tries again.
            if (!encodeX264(path, v.size, v.pixFmt, v.extra, v.frames, dir_, &error)) {
                ADD_FAILURE() << v.name << ": " << error;
                return std::string();
            }
            encoded_[v.name] = true;
        }
        return path;
    }

    // The directory is still unset when no test that ran needed it, for instance under a filter.
    void TearDown() override
    {
        if (!dir_.empty()) {
            removeTree(dir_);
        }
    }

private:
    std::mutex mutex_;
    std::string dir_;
    // Keyed by variant name, which is also the file name, so two variants must not share a name.
    std::map<std::string, bool> encoded_;
};

// Registered before main runs, so the directory goes at the end.
const Scratch& kScratch = Scratch::get();

std::string scratchPath(const std::string& name)
{
    return Scratch::get().dir() + "/" + name;
}

// Turns a bare unit into the byte-stream form that decoderSpsFixup and ffmpeg take as input; the
// unit itself is not altered.
std::vector<uint8_t> withStartCode(const std::vector<uint8_t>& nal)
{
    std::vector<uint8_t> out = {0, 0, 0, 1};
    out.insert(out.end(), nal.begin(), nal.end());
    return out;
}

// The decoder's fix-up on one SPS unit, with a four-byte start code as the
// host sends it.
std::vector<uint8_t> fixupUnit(const std::vector<uint8_t>& nal)
{
    const std::vector<uint8_t> fixed = decoderSpsFixup(withStartCode(nal));
    // Removes the four start code bytes again, because replaceSps works on bare units.
    return std::vector<uint8_t>(fixed.begin() + 4, fixed.end());
}

// Traces a stream written to the scratch directory; the blocks with
// ffmpeg's exit code.
std::vector<TraceBlock> traceBytes(const std::string& name, const std::vector<uint8_t>& stream, int* exitCode)
{
    // Goes through a file because ffmpeg opens its input by path.
    const std::string path = scratchPath(name);
    writeFile(path, stream);
    return traceSps(path, Scratch::get().dir(), exitCode);
}

// Gives one string for each decoded frame, so comparing two results also compares the number of
// frames.
std::vector<std::string> frameMd5Bytes(const std::string& name, const std::vector<uint8_t>& stream)
{
    const std::string path = scratchPath(name);
    writeFile(path, stream);
    return frameMd5(path, Scratch::get().dir());
}

// An empty list becomes an empty string. Comparing the joined differences with "" thus passes only
// if there are none, and otherwise prints them all in the failure message.
std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& l : lines) {
        text += l + "\n";
    }
    return text;
}

// Encodes or reuses the clip of one variant and parses its first SPS. A fatal failure in SetUp
// keeps the test body from running, so the bodies can use units_[0] and first_ without checking
// them again.
class X264Stream : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override
    {
        path_ = Scratch::get().clip(GetParam());
        ASSERT_FALSE(path_.empty());
        stream_ = readFile(path_);
        units_ = spsUnits(stream_);
        ASSERT_FALSE(units_.empty());
        first_ = readSps(units_[0]);
        ASSERT_TRUE(first_);
        ASSERT_TRUE(GetParam().exercises(*first_->sps)) << "the clip does not have what it is here for";
    }

    std::string path_;
    std::vector<uint8_t> stream_;
    // Kept without start codes, so they can be compared directly with the output of writeSps.
    std::vector<std::vector<uint8_t>> units_;
    StreamPtr first_;
};

TEST_P(X264Stream, EverySpsRoundTripsAndReadsAsTraceHeadersDoes)
{
    // A stream may carry its SPS more than once, so each copy is checked and not just the first.
    for (const std::vector<uint8_t>& unit : units_) {
        int result = 0;
        StreamPtr h = readSps(unit, &result);
        ASSERT_TRUE(h) << result;
        // Byte equality is stricter than equal fields: it also covers the coding of the values and
        // the end of the unit.
        EXPECT_EQ(writeSps(h.get()), unit);
    }
    // Starts at -1, so the check for 0 cannot pass unless the call really stored an exit code.
    int exitCode = -1;
    const std::vector<TraceBlock> blocks = traceSps(path_, Scratch::get().dir(), &exitCode);
    EXPECT_EQ(exitCode, 0);
    ASSERT_FALSE(blocks.empty());
    for (const TraceBlock& block : blocks) {
        // All blocks are held against the first SPS, which also requires the repeated ones to have
        // the same values.
        EXPECT_EQ(joined(compareWithTrace(*first_, block)), "");
    }
}

TEST_P(X264Stream, DecoderFixupIsWhatTraceHeadersReads)
{
    // Only the SPS units go through the fix-up; comparing the whole stream further down relies on
    // the rest being carried over unchanged.
    const std::vector<uint8_t> fixed = replaceSps(stream_, fixupUnit);
    StreamPtr expected = readSps(units_[0]);
    // Has to be worked out before applyDecoderFixup, which overwrites both of these values.
    const bool alreadyFixed = expected->sps->num_ref_frames == 1 && expected->sps->vui.max_dec_frame_buffering == 1;
    applyDecoderFixup(expected->sps);
    for (const std::vector<uint8_t>& unit : spsUnits(fixed)) {
        StreamPtr h = readSps(unit);
        ASSERT_TRUE(h);
        // Compares the complete struct, so fields that the bitstream does not carry have to match
        // as well.
        EXPECT_EQ(memcmp(h->sps, expected->sps, sizeof(sps_t)), 0);
    }
    if (alreadyFixed) {
        EXPECT_EQ(fixed, stream_) << "an SPS with both values at 1 is copied byte for byte";
    }
    int exitCode = -1;
    const std::vector<TraceBlock> blocks = traceBytes(std::string(GetParam().name) + "-fixed.h264", fixed, &exitCode);
    EXPECT_EQ(exitCode, 0);
    ASSERT_FALSE(blocks.empty());
    for (const TraceBlock& block : blocks) {
        // Every field, the rewritten ones and all the others.
        EXPECT_EQ(joined(compareWithTrace(*expected, block)), "");
        // Checked against plain numbers too, so a mistake made alike in applyDecoderFixup and in
        // the decoder's fix-up would still show.
        EXPECT_EQ(traceValue(block, "max_num_ref_frames"), 1);
        EXPECT_EQ(traceValue(block, "bitstream_restriction_flag"), 1);
        EXPECT_EQ(traceValue(block, "max_dec_frame_buffering"), 1);
    }
}

TEST_P(X264Stream, H264MetadataChangingNothingWritesOurBytes)
{
    const std::string out = scratchPath(std::string(GetParam().name) + "-metadata.h264");
    // The coded pictures are copied, but the filter parses each SPS and writes it anew even
    // without options, so the output shows FFmpeg's own encoding of the same values.
    ProcessResult r = run({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "h264", "-i", path_, "-c",
                           "copy", "-bsf:v", "h264_metadata", "-f", "h264", out},
                          Scratch::get().dir());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::vector<uint8_t>> theirs = spsUnits(readFile(out));
    ASSERT_FALSE(theirs.empty());
    for (const std::vector<uint8_t>& unit : theirs) {
        EXPECT_EQ(unit, writeSps(first_.get()));
    }
}

// Supplies the last part of the test name, as in Libx264/X264Stream.<test>/Baseline, so variant
// names must be unique and made of letters and digits.
std::string variantName(const ::testing::TestParamInfo<Variant>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Libx264, X264Stream, ::testing::ValuesIn(variants()), variantName);

// Changes h264_metadata can make to an SPS, made by it and by us: the bytes
// must agree.
TEST(H264Metadata, SameChangesGiveTheSameBytes)
{
    // Each option here has its counterpart in the assignments below; changing one side alone makes
    // the bytes differ.
    const char* options = "video_format=5:video_full_range_flag=1:colour_primaries=9:transfer_characteristics=16:"
                          "matrix_coefficients=9:chroma_sample_loc_type=3:sample_aspect_ratio=5/7:level=31:"
                          "crop_left=4:crop_right=8:crop_top=4:crop_bottom=8";
    // These bases differ in what the change meets: other chroma formats and field coding alter the
    // crop units, while the rest already have a filled VUI, an HRD or a crop.
    for (const char* name : {"Baseline", "High444", "Interlaced", "VuiExtendedSar", "HrdCbr", "Cropped"}) {
        SCOPED_TRACE(name);
        const std::string in = Scratch::get().clip(variant(name));
        ASSERT_FALSE(in.empty());
        const std::string out = scratchPath(std::string(name) + "-changed.h264");
        ProcessResult r =
            run({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "h264", "-i", in, "-c", "copy",
                 "-bsf:v", std::string("h264_metadata=") + options, "-f", "h264", out},
                Scratch::get().dir());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::vector<std::vector<uint8_t>> theirs = spsUnits(readFile(out));
        ASSERT_FALSE(theirs.empty());

        StreamPtr h = readSps(spsUnits(readFile(in))[0]);
        ASSERT_TRUE(h);
        sps_t& s = *h->sps;
        vui_t& v = s.vui;
        s.level_idc = 31;
        // The presence flags are set together with the values, since the syntax writes a group of
        // fields only when its flag is on.
        s.vui_parameters_present_flag = 1;
        v.video_signal_type_present_flag = 1;
        v.video_format = 5;
        v.video_full_range_flag = 1;
        v.colour_description_present_flag = 1;
        v.colour_primaries = 9;
        v.transfer_characteristics = 16;
        v.matrix_coefficients = 9;
        v.chroma_loc_info_present_flag = 1;
        v.chroma_sample_loc_type_top_field = 3;
        // The single chroma_sample_loc_type option covers both fields, so the bottom one gets the
        // same value.
        v.chroma_sample_loc_type_bottom_field = 3;
        v.aspect_ratio_info_present_flag = 1;
        v.aspect_ratio_idc = H264_EXTENDED_SAR;
        v.sar_width = 5;
        v.sar_height = 7;
        // Crop offsets count chroma samples (fields: pairs of them).
        const int unitX = s.chroma_format_idc == 3 ? 1 : 2;
        // For progressive 4:2:0 both units are 2, so 4 and 8 become 2 and 4. For 4:4:4 both are 1
        // and the numbers stay. For interlaced 4:2:0 the vertical unit is 4, giving 1 and 2. The
        // option values divide evenly by all of these.
        const int unitY = (s.chroma_format_idc == 1 ? 2 : 1) * (s.frame_mbs_only_flag ? 1 : 2);
        s.frame_cropping_flag = 1;
        s.frame_crop_left_offset = 4 / unitX;
        s.frame_crop_right_offset = 8 / unitX;
        s.frame_crop_top_offset = 4 / unitY;
        s.frame_crop_bottom_offset = 8 / unitY;
        const std::vector<uint8_t> ours = writeSps(h.get());
        ASSERT_FALSE(ours.empty());
        for (const std::vector<uint8_t>& unit : theirs) {
            EXPECT_EQ(unit, ours);
        }
    }
}

// A clip that uses one reference frame, with an SPS announcing four: after
// the fix-up it decodes to exactly the same pictures.
TEST(H264Fixup, RefOneClipAnnouncingFourDecodesBitExact)
{
    const std::string path = Scratch::get().clip(variant("OneRef"));
    ASSERT_FALSE(path.empty());
    const std::vector<uint8_t> clip = readFile(path);
    const std::vector<std::string> reference = frameMd5(path, Scratch::get().dir());
    // Makes sure the reference covers the full clip before anything is compared with it.
    ASSERT_EQ(reference.size(), 30u);

    // Runs once with the restriction block present, where the fix-up has a value to change, and
    // once without it, where the block has to be added.
    for (bool restriction : {true, false}) {
        SCOPED_TRACE(restriction ? "with bitstream restriction" : "without bitstream restriction");
        const std::vector<uint8_t> announced = replaceSps(clip, [&](const std::vector<uint8_t>& nal) {
            StreamPtr h = readSps(nal);
            EXPECT_TRUE(h);
            // A fatal assertion needs a function returning void, so this lambda records the
            // failure and hands back the unit unchanged.
            if (!h) {
                return nal;
            }
            h->sps->num_ref_frames = 4;
            h->sps->vui.max_dec_frame_buffering = 4;
            // With the flag off the buffering value set above stays in the struct but is not
            // written.
            h->sps->vui.bitstream_restriction_flag = restriction;
            return writeSps(h.get());
        });
        int exitCode = -1;
        const std::vector<TraceBlock> announcedTrace = traceBytes("announced.h264", announced, &exitCode);
        ASSERT_EQ(exitCode, 0);
        ASSERT_FALSE(announcedTrace.empty());
        // Shows that the patched stream really announces four frames; otherwise the fix-up would
        // have nothing to do and the test would prove little.
        EXPECT_EQ(traceValue(announcedTrace[0], "max_num_ref_frames"), 4);
        EXPECT_EQ(traceValue(announcedTrace[0], "bitstream_restriction_flag"), restriction ? 1 : 0);

        const std::vector<uint8_t> fixed = replaceSps(announced, fixupUnit);
        const std::vector<TraceBlock> fixedTrace = traceBytes("fixed.h264", fixed, &exitCode);
        ASSERT_EQ(exitCode, 0);
        ASSERT_FALSE(fixedTrace.empty());
        EXPECT_EQ(traceValue(fixedTrace[0], "max_num_ref_frames"), 1);
        EXPECT_EQ(traceValue(fixedTrace[0], "max_dec_frame_buffering"), 1);
        // An existing restriction block keeps the clip's own 9. A block that was added has to
        // carry 16, the value the standard assumes when it is absent, so that nothing narrower is
        // promised.
        EXPECT_EQ(traceValue(fixedTrace[0], "log2_max_mv_length_horizontal"), restriction ? 9 : 16);

        // The reference comes from the untouched clip, so neither the false announcement nor its
        // correction may alter a single picture.
        EXPECT_EQ(frameMd5Bytes("fixed.h264", fixed), reference);
    }
}

// Branches of the syntax x264 never writes, written by us and read by
// trace_headers. An SPS alone is enough for it to trace (ffmpeg then fails
// for want of pictures, which does not matter here).
TEST(H264Synthetic, BranchesX264NeverWritesReadAsTraceHeadersDoes)
{
    // Names a clip whose parsed SPS serves as the starting point and a change that patches it, so
    // each case sets only the fields its branch needs.
    struct Case {
        const char* name;
        const char* base;
        std::function<void(sps_t&)> change;
    };
    const Case cases[] = {
        {"pic_order_cnt_type 1", "High16Refs",
         [](sps_t& s) {
             s.pic_order_cnt_type = 1;
             // The struct read back is compared as a whole. This field is not written for type 1,
             // so a value left over from the base clip would make the two differ.
             s.log2_max_pic_order_cnt_lsb_minus4 = 0; // type 0 only
             s.delta_pic_order_always_zero_flag = 1;
             // The two offsets take the lowest and highest values the syntax allows; INT_MIN lies
             // outside that range.
             s.offset_for_non_ref_pic = -INT_MAX;
             s.offset_for_top_to_bottom_field = INT_MAX;
             s.num_ref_frames_in_pic_order_cnt_cycle = 255;
             for (int i = 0; i < 255; i++) {
                 // Signs alternate while the size grows. The largest, at i = 254, is
                 // 2,032,000,000, still below INT_MAX, so the multiplication does not overflow.
                 s.offset_for_ref_frame[i] = (i % 2 ? -1 : 1) * i * 8000000;
             }
         }},
        {"8 scaling lists", "High16Refs",
         [](sps_t& s) {
             s.seq_scaling_matrix_present_flag = 1;
             for (int i = 0; i < 8; i++) {
                 if (i == 2) {
                     continue; // absent
                 }
                 s.seq_scaling_list_present_flag[i] = 1;
                 // A scale starts from 8, so -8 brings list 1 to 0 at once, which selects the
                 // default list and ends it after a single delta. The others start at 108.
                 s.delta_scale[i][0] = i == 1 ? -8 : 100;
                 // The first six lists have 16 entries and the last two 64. The deltas wrap modulo
                 // 256: 108 - 127 gives 237, and 237 + 127 gives 108 again. The scale never
                 // reaches 0, so every delta is written.
                 for (int j = 1; i != 1 && j < (i < 6 ? 16 : 64); j++) {
                     s.delta_scale[i][j] = j % 2 ? -127 : 127;
                 }
             }
         }},
        {"12 scaling lists", "High444",
         [](sps_t& s) {
             s.seq_scaling_matrix_present_flag = 1;
             for (int i = 0; i < 12; i++) {
                 s.seq_scaling_list_present_flag[i] = 1;
                 // The first delta makes the scale 8 + i and the second brings it to 0. For i = 3
                 // that is 11, then 0, so the list stops after two deltas and the remaining ones
                 // stay unwritten.
                 s.delta_scale[i][0] = i;
                 s.delta_scale[i][1] = -8 - i; // ends the list
             }
         }},
        {"separate colour planes", "High444", [](sps_t& s) { s.separate_colour_plane_flag = 1; }},
        {"two HRDs of 32 entries", "HrdCbr",
         [](sps_t& s) {
             for (hrd_t* hrd : {&s.vui.nal_hrd_parameters, &s.vui.vcl_hrd_parameters}) {
                 // 31 stands for 32 entries, the most an HRD can have.
                 hrd->cpb_cnt_minus1 = 31;
                 hrd->bit_rate_scale = 15;
                 hrd->cpb_size_scale = 14;
                 for (int i = 0; i < 32; i++) {
                     // Rates have to rise from entry to entry. They run from 0xFFFFFFDF at i = 0
                     // to 0xFFFFFFFE at i = 31, the largest value allowed, which needs the longest
                     // codes.
                     hrd->bit_rate_value_minus1[i] = 0xFFFFFFFEu - (uint32_t)(31 - i);
                     hrd->cpb_size_value_minus1[i] = (uint32_t)i * 1000;
                     hrd->cbr_flag[i] = i % 3 == 0;
                 }
                 hrd->time_offset_length = 31;
             }
             // The base clip already announces its NAL HRD, so only the VCL one needs its flag
             // set.
             s.vui.vcl_hrd_parameters_present_flag = 1;
         }},
        {"every VUI field", "Baseline",
         [](sps_t& s) {
             vui_t& v = s.vui;
             v.aspect_ratio_info_present_flag = 1;
             v.aspect_ratio_idc = H264_EXTENDED_SAR;
             // The width is the largest a 16-bit field holds. The height is one less, so that
             // swapping the two would be noticed.
             v.sar_width = 65535;
             v.sar_height = 65534;
             v.overscan_info_present_flag = 1;
             v.overscan_appropriate_flag = 1;
             v.video_signal_type_present_flag = 1;
             v.video_format = 7;
             v.video_full_range_flag = 1;
             v.colour_description_present_flag = 1;
             v.colour_primaries = 255;
             v.transfer_characteristics = 18;
             v.matrix_coefficients = 14;
             v.chroma_loc_info_present_flag = 1;
             // Top and bottom differ, at the two ends of the range, so that mixing them up cannot
             // go unseen.
             v.chroma_sample_loc_type_top_field = 5;
             v.chroma_sample_loc_type_bottom_field = 0;
             v.timing_info_present_flag = 1;
             v.num_units_in_tick = 0xFFFFFFFFu;
             v.time_scale = 1;
             v.fixed_frame_rate_flag = 1;
             // The Baseline clip is encoded without HRD options, so a block with one entry is
             // filled in here.
             v.nal_hrd_parameters_present_flag = 1;
             v.nal_hrd_parameters.cpb_cnt_minus1 = 0;
             v.nal_hrd_parameters.bit_rate_value_minus1[0] = 1000;
             v.nal_hrd_parameters.cpb_size_value_minus1[0] = 2000;
             v.nal_hrd_parameters.initial_cpb_removal_delay_length_minus1 = 23;
             v.nal_hrd_parameters.cpb_removal_delay_length_minus1 = 23;
             v.nal_hrd_parameters.dpb_output_delay_length_minus1 = 23;
             // Present in the syntax only if at least one HRD is, which the NAL flag above takes
             // care of.
             v.low_delay_hrd_flag = 1;
             v.pic_struct_present_flag = 1;
             v.bitstream_restriction_flag = 1;
             v.motion_vectors_over_pic_boundaries_flag = 0;
             v.max_bytes_per_pic_denom = 16;
             v.max_bits_per_mb_denom = 16;
             v.log2_max_mv_length_horizontal = 16;
             v.log2_max_mv_length_vertical = 0;
             v.num_reorder_frames = 0;
             v.max_dec_frame_buffering = 16;
         }},
        {"largest crop", "Cropped",
         [](sps_t& s) {
             // Counts in crop units of two luma samples, which fits this progressive 4:2:0 base.
             // At 100x58 it is coded as 7 by 4 macroblocks, so width is 56 and height 32. Offsets
             // of 55 and 31 leave one unit in each direction, the smallest picture that remains.
             const uint32_t width = 16 * (s.pic_width_in_mbs_minus1 + 1) / 2;
             const uint32_t height = 16 * (s.pic_height_in_map_units_minus1 + 1) / 2;
             s.frame_crop_left_offset = width - 1;
             s.frame_crop_right_offset = 0;
             s.frame_crop_top_offset = 0;
             s.frame_crop_bottom_offset = height - 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = Scratch::get().clip(variant(c.base));
        ASSERT_FALSE(base.empty());
        StreamPtr h = readSps(spsUnits(readFile(base))[0]);
        ASSERT_TRUE(h);
        c.change(*h->sps);
        int result = 0;
        const std::vector<uint8_t> nal = writeSps(h.get(), &result);
        // writeSps reports success as a positive result, so a refused change stops here and not in
        // the trace.
        ASSERT_GT(result, 0);
        StreamPtr back = readSps(nal);
        ASSERT_TRUE(back);
        // Reading our own output back comes first; the trace afterwards guards against a reader
        // and a writer that share the same error.
        EXPECT_EQ(memcmp(back->sps, h->sps, sizeof(sps_t)), 0);
        int exitCode = -1;
        const std::vector<TraceBlock> blocks = traceBytes("synthetic.h264", withStartCode(nal), &exitCode);
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(joined(compareWithTrace(*h, blocks[0])), "");
    }
}

// Scaling lists in the SPS as FFmpeg's decoder applies them: an explicit
// flat list changes nothing; default lists announced in the SPS match what
// a PPS that falls back to the defaults gives; on a flat stream they change
// the pictures.
TEST(H264Synthetic, SpsScalingListsDecodeAsWritten)
{
    // Gives every SPS in the stream eight explicit scaling lists, either flat or default, and
    // leaves the rest of the stream to replaceSps.
    auto withLists = [](const std::vector<uint8_t>& stream, bool flat) {
        return replaceSps(stream, [&](const std::vector<uint8_t>& nal) {
            StreamPtr h = readSps(nal);
            EXPECT_TRUE(h);
            if (!h) {
                return nal;
            }
            sps_t& s = *h->sps;
            s.seq_scaling_matrix_present_flag = 1;
            // Eight lists are what the syntax has for the 4:2:0 clips used here; only 4:4:4 has
            // twelve.
            for (int i = 0; i < 8; i++) {
                s.seq_scaling_list_present_flag[i] = 1;
                // Flat: 8 + 8 = 16, then unchanged to the end. Default: -8
                // makes nextScale 0 at once.
                s.delta_scale[i][0] = flat ? 8 : -8;
            }
            return writeSps(h.get());
        });
    };
    const std::string flatPath = Scratch::get().clip(variant("High16Refs"));
    const std::string jvtPath = Scratch::get().clip(variant("CqmJvt"));
    ASSERT_FALSE(flatPath.empty());
    ASSERT_FALSE(jvtPath.empty());
    const std::vector<uint8_t> flatClip = readFile(flatPath);
    const std::vector<uint8_t> jvtClip = readFile(jvtPath);
    const std::vector<std::string> flatFrames = frameMd5(flatPath, Scratch::get().dir());
    const std::vector<std::string> jvtFrames = frameMd5(jvtPath, Scratch::get().dir());
    ASSERT_EQ(flatFrames.size(), 3u);
    ASSERT_EQ(jvtFrames.size(), 3u);

    EXPECT_EQ(frameMd5Bytes("flat-explicit.h264", withLists(flatClip, true)), flatFrames);
    EXPECT_EQ(frameMd5Bytes("jvt-in-sps.h264", withLists(jvtClip, false)), jvtFrames);
    const std::vector<std::string> changed = frameMd5Bytes("flat-with-defaults.h264", withLists(flatClip, false));
    // Without this check, a decode that lost frames would also count as different below.
    ASSERT_EQ(changed.size(), 3u);
    // The counterpart to the two equal results: it shows that the decoder does apply lists from
    // the SPS, since ignoring them would satisfy the comparisons above.
    EXPECT_NE(changed, flatFrames);
}

} // namespace
