// The H.264 bitstream module on its own: start codes, reading and writing an
// SPS through every branch of its syntax, the writer's bounds, and hostile
// input. Streams from the ffmpeg command line are in H264FfmpegTest.cpp.
#include "H264TestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace h264test;

namespace {

// Takes two digits at a time, so an odd last digit is dropped and an empty text gives an empty
// vector: "00000165" becomes the four bytes 00 00 01 65.
std::vector<uint8_t> hex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back((uint8_t)std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// Joins the parts in the order given and adds nothing between them, so a start code followed by a
// unit gives a well-formed buffer entry.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// SPS units written by Debian's x264 through the ffmpeg command line. The
// first three carry emulation prevention bytes.
struct RealSps {
    const char* name;
    // The whole unit from its header byte 67 on, without a start code, which is the form
    // read_nal_unit takes.
    const char* hex;
};
// Tests pick entries by index (0 for the baseline unit, 1 and 3 for their field values), and the
// byte offsets in EmulationPreventionAndTrailingBits depend on entry 0. Keep the order and add new
// entries at the end.
const RealSps kRealSps[] = {
    {"Baseline176x144", "6742c00bd902c4ec0440000003004000000f03c50a92"},
    {"High444", "67f4000d919b28283f6022000003000200000300781e28532c"},
    {"High10", "676e000da6cd94141fb0110000030001000003003c0f142996"},
    {"HighInterlacedCroppedHrd", "67640015acd9474f3d6034a0220136e000007d20001d4c0c0400249e000927f261807c50a658"},
};

// An SPS that takes every branch of the syntax with values at the edges of
// their ranges.
StreamPtr richSps()
{
    // Every call builds a new, independent stream, so a caller may change the result freely. The
    // refusal tests rely on these values being valid as a whole: they change one thing and expect
    // the error to come from there.
    StreamPtr h(h264_new());
    h->nal->nal_ref_idc = 3;
    h->nal->nal_unit_type = NAL_UNIT_TYPE_SPS;
    sps_t& s = *h->sps;
    s.profile_idc = 244;
    s.constraint_set1_flag = 1;
    s.constraint_set3_flag = 1;
    s.reserved_zero_2bits = 2;
    s.level_idc = 52;
    s.seq_parameter_set_id = 31;
    // 4:4:4 lets the SPS carry all 12 scaling lists and a separate_colour_plane_flag, and makes
    // one horizontal crop unit equal to one column.
    s.chroma_format_idc = 3;
    s.bit_depth_luma_minus8 = 6;
    s.bit_depth_chroma_minus8 = 2;
    s.qpprime_y_zero_transform_bypass_flag = 1;
    s.seq_scaling_matrix_present_flag = 1;
    // The lists go by i % 3: 0 is written in full, 1 stops at its first delta and 2 stops at its
    // sixth. Lists 0 to 5 are 4x4 with 16 entries, the later ones 8x8 with 64.
    for (int i = 0; i < H264_MAX_SCALING_LISTS; i++) {
        // List 4 is flagged as absent but still gets a delta below, since 4 % 3 is 1. That delta
        // does not reach the bitstream, so a test that compares the structs after a round trip has
        // to clear it first.
        s.seq_scaling_list_present_flag[i] = i != 4;
        const int size = i < 6 ? 16 : 64;
        if (i % 3 == 0) {
            // A full list, deltas at both ends of their range included.
            for (int j = 0; j < size; j++) {
                // The running scale starts at 8: 8 + 127 = 135, 135 - 128 = 7, and from there the
                // pattern 0, 1, 2, -2, -1 keeps it between 7 and 10. It must not become 0, because
                // that would end the list early.
                s.delta_scale[i][j] = j == 0 ? 127 : (j == 1 ? -128 : (j % 5) - 2);
            }
        }
        else if (i % 3 == 1) {
            // The scale starts at 8, so 8 - 8 = 0 on the first entry, and no further delta of this
            // list is coded.
            s.delta_scale[i][0] = -8; // the default list
        }
        else {
            // Five steps of 1 take the scale from 8 to 13, which is the value the sixth delta has
            // to cancel.
            for (int j = 0; j < 5; j++) {
                s.delta_scale[i][j] = 1;
            }
            s.delta_scale[i][5] = -13; // ends the list: 13 - 13 = 0
        }
    }
    s.log2_max_frame_num_minus4 = 12;
    // Type 1 is the branch that codes the offsets and the cycle below. Type 0 would code
    // log2_max_pic_order_cnt_lsb_minus4 in their place, and type 2 neither.
    s.pic_order_cnt_type = 1;
    s.delta_pic_order_always_zero_flag = 1;
    // A signed Exp-Golomb code reaches from -(2^31 - 1) to 2^31 - 1, so -INT_MAX is the lowest
    // value that can be written and INT_MIN is refused.
    s.offset_for_non_ref_pic = -INT_MAX;
    s.offset_for_top_to_bottom_field = INT_MAX;
    s.num_ref_frames_in_pic_order_cnt_cycle = H264_MAX_REF_FRAMES_IN_PIC_ORDER_CNT_CYCLE;
    for (int i = 0; i < H264_MAX_REF_FRAMES_IN_PIC_ORDER_CNT_CYCLE; i++) {
        // Even entries are positive and odd ones negative, growing with the index. The largest
        // factor must keep the product within int: 254 * 8388607 = 2130706178, just below INT_MAX.
        s.offset_for_ref_frame[i] = (i % 2 ? -1 : 1) * i * 8388607;
    }
    s.num_ref_frames = 16;
    s.gaps_in_frame_num_value_allowed_flag = 1;
    // 119 stands for 120 macroblocks, or 1920 columns. The height of 33 stands for 34 map units,
    // which cover two macroblock rows each because frame_mbs_only_flag is 0: 34 * 2 * 16 = 1088
    // rows. The crop cases in RefusesValuesOutsideTheStandardsRange are computed from these two
    // sizes.
    s.pic_width_in_mbs_minus1 = 119;
    s.pic_height_in_map_units_minus1 = 33;
    s.frame_mbs_only_flag = 0;
    s.mb_adaptive_frame_field_flag = 1;
    s.direct_8x8_inference_flag = 1;
    // With 4:4:4 and field coding a unit is one column or two rows, so these offsets remove 1 + 2
    // = 3 columns and (3 + 4) * 2 = 14 rows.
    s.frame_cropping_flag = 1;
    s.frame_crop_left_offset = 1;
    s.frame_crop_right_offset = 2;
    s.frame_crop_top_offset = 3;
    s.frame_crop_bottom_offset = 4;
    s.vui_parameters_present_flag = 1;
    vui_t& v = s.vui;
    v.aspect_ratio_info_present_flag = 1;
    // This value is what brings sar_width and sar_height into the bitstream; with another
    // aspect_ratio_idc they are neither written nor checked.
    v.aspect_ratio_idc = H264_EXTENDED_SAR;
    v.sar_width = 65535;
    v.sar_height = 1;
    v.overscan_info_present_flag = 1;
    v.overscan_appropriate_flag = 1;
    v.video_signal_type_present_flag = 1;
    v.video_format = 5;
    v.video_full_range_flag = 1;
    v.colour_description_present_flag = 1;
    v.colour_primaries = 9;
    v.transfer_characteristics = 16;
    v.matrix_coefficients = 9;
    v.chroma_loc_info_present_flag = 1;
    v.chroma_sample_loc_type_top_field = 5;
    v.chroma_sample_loc_type_bottom_field = 4;
    v.timing_info_present_flag = 1;
    v.num_units_in_tick = 1001;
    v.time_scale = 0xFFFFFFFFu;
    v.fixed_frame_rate_flag = 1;
    v.nal_hrd_parameters_present_flag = 1;
    hrd_t& nal = v.nal_hrd_parameters;
    nal.cpb_cnt_minus1 = H264_MAX_CPB_CNT - 1;
    nal.bit_rate_scale = 15;
    nal.cpb_size_scale = 15;
    for (int i = 0; i < H264_MAX_CPB_CNT; i++) {
        // The first entry is 2^32 - 2, the largest value an unsigned Exp-Golomb field of this
        // syntax can hold. The entries differ from one another, so a mixed-up index shows when two
        // streams are compared.
        nal.bit_rate_value_minus1[i] = 0xFFFFFFFEu - (uint32_t)i;
        nal.cpb_size_value_minus1[i] = (uint32_t)i;
        nal.cbr_flag[i] = i % 2;
    }
    // The length fields are stored minus one, so 31 means 32 bits and 0 means a single bit.
    // time_offset_length below is stored as it is, with 31 as its maximum.
    nal.initial_cpb_removal_delay_length_minus1 = 31;
    nal.cpb_removal_delay_length_minus1 = 0;
    nal.dpb_output_delay_length_minus1 = 17;
    nal.time_offset_length = 31;
    v.vcl_hrd_parameters_present_flag = 1;
    v.vcl_hrd_parameters.bit_rate_value_minus1[0] = 4686;
    v.vcl_hrd_parameters.cpb_size_value_minus1[0] = 9374;
    v.vcl_hrd_parameters.time_offset_length = 24;
    // This flag is in the bitstream only when NAL or VCL HRD parameters are present; here both
    // are.
    v.low_delay_hrd_flag = 1;
    v.pic_struct_present_flag = 1;
    v.bitstream_restriction_flag = 1;
    v.max_bytes_per_pic_denom = 16;
    v.max_bits_per_mb_denom = 16;
    v.log2_max_mv_length_horizontal = 16;
    v.log2_max_mv_length_vertical = 16;
    v.num_reorder_frames = 3;
    v.max_dec_frame_buffering = 16;
    return h;
}

// Compares the raw memory of both structs, so fields of branches that were not taken count as
// well. Two streams that write the same bytes can still differ here, and a test has to clear such
// leftovers before it compares.
bool sameStream(const h264_stream_t& a, const h264_stream_t& b)
{
    return memcmp(a.nal, b.nal, sizeof(nal_t)) == 0 && memcmp(a.sps, b.sps, sizeof(sps_t)) == 0;
}

// No byte pattern a NAL unit must not contain (7.4.1).
bool validNalBytes(const std::vector<uint8_t>& nal)
{
    for (size_t i = 0; i + 2 < nal.size(); i++) {
        if (nal[i] == 0 && nal[i + 1] == 0) {
            // After two zero bytes, 00 and 01 would look like a start code or the zeros around it,
            // and 02 is reserved. The writer has to put a 03 in between.
            if (nal[i + 2] <= 2) {
                return false;
            }
            // A 03 behind two zeros is an emulation prevention byte, and the only bytes that call
            // for one are 00 to 03, so a larger byte after it is invalid.
            if (nal[i + 2] == 3 && i + 3 < nal.size() && nal[i + 3] > 3) {
                return false;
            }
        }
    }
    // A zero as the last byte could not be told from the zeros that may stand before the next
    // start code. The stop bit of the trailing bits keeps a well-formed SPS from ending that way.
    return !nal.empty() && nal.back() != 0;
}

// An SPS written bit by bit without the library, for bit patterns the
// library's writer would never produce. Hooks replace one part each.
struct Craft {
    // 100 brings in the chroma, bit depth and scaling fields, 66 leaves them out. craftRbsp tests
    // for 100 itself, so use that or a profile without these fields.
    int profile = 100;
    // The counts and ids are 64 bits wide so that a case can ask for a code beyond the 32-bit
    // range, such as 2^33.
    uint64_t spsId = 0;
    uint64_t chromaFormat = 1;
    // When set, the hook has to write the present flag itself before any list; when empty,
    // craftRbsp writes a single 0 bit.
    std::function<void(BitWriter&)> scaling; // seq_scaling_matrix_present_flag and the lists
    uint64_t numRefFrames = 1;
    uint64_t widthMinus1 = 10;
    uint64_t heightMinus1 = 8;
    uint64_t numUnitsInTick = 1;
    uint64_t timeScale = 60;
    // When set, the hook has to write the present flag as 1 and then the parameters, since
    // craftRbsp adds a low_delay_hrd_flag whenever a hook is there.
    std::function<void(BitWriter&)> nalHrd; // nal_hrd_parameters_present_flag and the parameters
};

// Returns the bytes before emulation prevention, header byte included. The values go out
// unchecked, so the result can be an SPS that a reader must refuse.
std::vector<uint8_t> craftRbsp(const Craft& c)
{
    BitWriter w;
    // 67 is nal_ref_idc 3 and unit type 7, an SPS. The profile, a byte of constraint flags and the
    // level follow as whole bytes, so the first Exp-Golomb code starts at byte 4.
    w.u(8, 0x67);
    w.u(8, (uint64_t)c.profile);
    w.u(8, 0);
    w.u(8, 40);
    w.ue(c.spsId);
    if (c.profile == 100) {
        w.ue(c.chromaFormat);
        // Only 4:4:4 carries separate_colour_plane_flag. Leaving the bit out, or writing it for
        // another format, would shift all the fields behind it.
        if (c.chromaFormat == 3) {
            w.u(1, 0);
        }
        // Both bit depths are 8, written as 0, and qpprime_y_zero_transform_bypass_flag is off.
        w.ue(0);
        w.ue(0);
        w.u(1, 0);
        if (c.scaling) {
            c.scaling(w);
        }
        else {
            w.u(1, 0);
        }
    }
    w.ue(0); // log2_max_frame_num_minus4
    // Type 2 has no fields of its own, so num_ref_frames follows directly.
    w.ue(2); // pic_order_cnt_type
    w.ue(c.numRefFrames);
    w.u(1, 0);
    w.ue(c.widthMinus1);
    w.ue(c.heightMinus1);
    w.u(1, 1); // frame_mbs_only_flag
    w.u(1, 1); // direct_8x8_inference_flag
    w.u(1, 0); // frame_cropping_flag
    w.u(1, 1); // vui_parameters_present_flag
    w.u(4, 0); // aspect ratio, overscan, video signal, chroma location: absent
    w.u(1, 1); // timing_info_present_flag
    // For profile 66 with the default values, this field starts exactly at byte 8.
    // EmulationPreventionRemovedOnReadInsertedOnWrite needs that alignment, so a field added or
    // resized before this point breaks its byte patterns.
    w.u(32, c.numUnitsInTick);
    w.u(32, c.timeScale);
    w.u(1, 0);
    if (c.nalHrd) {
        c.nalHrd(w);
    }
    else {
        w.u(1, 0);
    }
    w.u(1, 0); // vcl_hrd_parameters_present_flag
    // The syntax has this flag only if at least one of the two HRD blocks is present, and the VCL
    // block is absent here, so it depends on the NAL hook alone.
    if (c.nalHrd) {
        w.u(1, 0); // low_delay_hrd_flag
    }
    w.u(2, 0); // pic_struct_present_flag, bitstream_restriction_flag
    w.trailingBits();
    return w.rbsp();
}

// Adds the emulation prevention bytes, which turns the crafted payload into a unit that
// read_nal_unit accepts as far as its byte patterns go.
std::vector<uint8_t> craftSps(const Craft& c)
{
    return escape(craftRbsp(c));
}

// ---------------------------------------------------------------------------

TEST(H264FindNalUnit, StartCodesEndsAndRefusals)
{
    // A positive result is the length of the unit, and it equals end - start. Both offsets count
    // from the start of the buffer, and end is the first byte behind the unit.
    struct Case {
        const char* name;
        const char* bytes;
        int result;
        int start;
        int end;
    };
    // Only zero bytes may come before the start code. The unit ends at the next 00 00 01 or 00 00
    // 00, or at the end of the buffer without its trailing zeros. In "leading zero bytes" the unit
    // starts at 6 and ends at 9, so the result is 3.
    const Case cases[] = {
        {"three-byte start code", "000001670102", 3, 3, 6},
        {"four-byte start code", "00000001670102", 3, 4, 7},
        {"leading zero bytes", "000000000001670102", 3, 6, 9},
        {"ends before the next start code", "0000016701020000016801", 3, 3, 6},
        {"ends before 00 00 00", "00000167010200000001", 3, 3, 6},
        {"trailing zeros at the end are not part of it", "0000016701020000", 3, 3, 6},
        {"emulation prevention byte at the end stays", "000001670000030000016801", 4, 3, 7},
        {"one-byte unit", "00000165", 1, 3, 4},
        {"no start code", "670102", H264_ERR_NO_START_CODE, 0, 0},
        {"one zero only", "0001670102", H264_ERR_NO_START_CODE, 0, 0},
        {"data before the start code", "ff000001670102", H264_ERR_NO_START_CODE, 0, 0},
        {"start code without unit", "000001", H264_ERR_NO_START_CODE, 0, 0},
        {"empty unit before the next", "000001000001670102", H264_ERR_NO_START_CODE, 0, 0},
        {"only zeros", "00000000", H264_ERR_NO_START_CODE, 0, 0},
        {"empty buffer", "", H264_ERR_NO_START_CODE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> buf = hex(c.bytes);
        // -1 is no valid offset, so it shows below whether a refused search left the outputs
        // untouched.
        int start = -1;
        int end = -1;
        EXPECT_EQ(find_nal_unit(buf.data(), (int)buf.size(), &start, &end), c.result);
        if (c.result > 0) {
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(end, c.end);
        }
        else {
            EXPECT_EQ(start, -1);
            EXPECT_EQ(end, -1);
        }
    }
    int start = 0;
    int end = 0;
    // A valid start code with a one-byte unit, so that the bad argument is the one thing left to
    // refuse.
    const uint8_t sc[] = {0, 0, 1, 0x67};
    EXPECT_EQ(find_nal_unit(sc, -1, &start, &end), H264_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(find_nal_unit(nullptr, 4, &start, &end), H264_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(find_nal_unit(sc, 4, nullptr, &end), H264_ERR_INVALID_ARGUMENT);
}

TEST(H264FindNalUnit, WalksManySpsInOneBuffer)
{
    const std::vector<uint8_t> sps = hex(kRealSps[0].hex);
    std::vector<uint8_t> buffer;
    const int count = 1000;
    for (int i = 0; i < count; i++) {
        // Builds start codes of four bytes for even units and three bytes for odd ones, so the
        // walk has to cope with both in turn.
        buffer.insert(buffer.end(), {0, 0});
        if (i % 2 == 0) {
            buffer.push_back(0);
        }
        buffer.push_back(1);
        buffer.insert(buffer.end(), sps.begin(), sps.end());
    }
    StreamPtr h(h264_new());
    int offset = 0;
    int found = 0;
    while (offset < (int)buffer.size()) {
        int start = 0;
        int end = 0;
        // start and end are relative to the pointer passed in, not to the whole buffer, which is
        // why offset is added again for the read.
        ASSERT_EQ(find_nal_unit(buffer.data() + offset, (int)buffer.size() - offset, &start, &end), (int)sps.size());
        ASSERT_EQ(read_nal_unit(h.get(), buffer.data() + offset + start, end - start), (int)sps.size());
        // Moves to the first byte behind the unit, where the next start code begins. Adding the
        // unit's length alone would leave out the start code and end inside the unit.
        offset += end;
        found++;
    }
    EXPECT_EQ(found, count);
    // Two units (the first behind a four-byte start code, the second behind
    // a three-byte one) are never read as one.
    EXPECT_EQ(read_nal_unit(h.get(), buffer.data() + 4, (int)(sps.size() + 3 + sps.size())), H264_ERR_SYNTAX);
}

TEST(H264ReadWrite, RealSpsRoundTripsByteIdentical)
{
    for (const RealSps& r : kRealSps) {
        SCOPED_TRACE(r.name);
        const std::vector<uint8_t> nal = hex(r.hex);
        int result = 0;
        StreamPtr h = readSps(nal, &result);
        ASSERT_TRUE(h) << result;
        EXPECT_EQ(result, (int)nal.size());
        // The writer puts one zero byte in front of the unit, so the buffer and the returned count
        // are both one larger than nal.
        std::vector<uint8_t> out(nal.size() + 1);
        ASSERT_EQ(write_nal_unit(h.get(), out.data(), (int)out.size()), (int)nal.size() + 1);
        EXPECT_EQ(out[0], 0) << "the leading zero byte";
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), nal);
    }
}

// Checks the parsed values against literals. A round trip alone would not notice a field that is
// read into the wrong member and written back from there.
TEST(H264ReadWrite, RealSpsFields)
{
    StreamPtr h = readSps(hex(kRealSps[1].hex));
    ASSERT_TRUE(h);
    const sps_t& s = *h->sps;
    EXPECT_EQ(h->nal->nal_ref_idc, 3);
    EXPECT_EQ(s.profile_idc, 244);
    EXPECT_EQ(s.level_idc, 13);
    EXPECT_EQ(s.chroma_format_idc, 3);
    EXPECT_EQ(s.log2_max_pic_order_cnt_lsb_minus4, 2);
    EXPECT_EQ(s.num_ref_frames, 4);
    // Sizes are stored minus one in macroblocks: 19 means 20 * 16 = 320 columns.
    EXPECT_EQ(s.pic_width_in_mbs_minus1, 19u);
    EXPECT_EQ(s.pic_height_in_map_units_minus1, 14u);
    EXPECT_EQ(s.vui.aspect_ratio_idc, 1);
    EXPECT_EQ(s.vui.num_units_in_tick, 1u);
    EXPECT_EQ(s.vui.time_scale, 60u);
    EXPECT_EQ(s.vui.log2_max_mv_length_horizontal, 9);
    EXPECT_EQ(s.vui.num_reorder_frames, 2);
    EXPECT_EQ(s.vui.max_dec_frame_buffering, 4);

    h = readSps(hex(kRealSps[3].hex));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sps->frame_mbs_only_flag, 0);
    EXPECT_EQ(h->sps->mb_adaptive_frame_field_flag, 1);
    EXPECT_EQ(h->sps->frame_crop_right_offset, 6u);
    EXPECT_EQ(h->sps->frame_crop_bottom_offset, 1u);
    EXPECT_EQ(h->sps->vui.nal_hrd_parameters.bit_rate_value_minus1[0], 4686u);
    EXPECT_EQ(h->sps->vui.nal_hrd_parameters.cpb_size_value_minus1[0], 9374u);
    EXPECT_EQ(h->sps->vui.nal_hrd_parameters.initial_cpb_removal_delay_length_minus1, 18);
    EXPECT_EQ(h->sps->vui.transfer_characteristics, 16);
    EXPECT_EQ(h->sps->vui.chroma_sample_loc_type_top_field, 2);
    EXPECT_EQ(h->sps->vui.pic_struct_present_flag, 1);

    // Profiles without the chroma branch read as 4:2:0.
    h = readSps(hex(kRealSps[0].hex));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sps->profile_idc, 66);
    // The baseline unit has no chroma_format_idc, so the reader has to fill in 1 itself; a plain 0
    // would mean monochrome.
    EXPECT_EQ(h->sps->chroma_format_idc, 1);
}

TEST(H264ReadWrite, EveryBranchRoundTrips)
{
    StreamPtr rich = richSps();
    // The second stream covers the branches that exclude those of the first: separate colour
    // planes, no scaling matrix and picture order count type 0.
    StreamPtr separatePlanes = richSps();
    separatePlanes->sps->separate_colour_plane_flag = 1;
    separatePlanes->sps->seq_scaling_matrix_present_flag = 0;
    // From here on, fields that are no longer coded are set to 0. The reader returns them as 0,
    // and sameStream compares them even though they are not in the bitstream.
    memset(separatePlanes->sps->seq_scaling_list_present_flag, 0, sizeof(separatePlanes->sps->seq_scaling_list_present_flag));
    memset(separatePlanes->sps->delta_scale, 0, sizeof(separatePlanes->sps->delta_scale));
    separatePlanes->sps->pic_order_cnt_type = 0;
    separatePlanes->sps->log2_max_pic_order_cnt_lsb_minus4 = 12;
    separatePlanes->sps->delta_pic_order_always_zero_flag = 0;
    separatePlanes->sps->offset_for_non_ref_pic = 0;
    separatePlanes->sps->offset_for_top_to_bottom_field = 0;
    separatePlanes->sps->num_ref_frames_in_pic_order_cnt_cycle = 0;
    memset(separatePlanes->sps->offset_for_ref_frame, 0, sizeof(separatePlanes->sps->offset_for_ref_frame));
    // List 4 is not present: its deltas read as 0.
    memset(rich->sps->delta_scale[4], 0, sizeof(rich->sps->delta_scale[4]));

    for (h264_stream_t* h : {rich.get(), separatePlanes.get()}) {
        int result = 0;
        const std::vector<uint8_t> bytes = writeSps(h, &result);
        ASSERT_GT(result, 0);
        EXPECT_TRUE(validNalBytes(bytes));
        StreamPtr back = readSps(bytes, &result);
        ASSERT_TRUE(back) << result;
        EXPECT_TRUE(sameStream(*back, *h));
        // Writing the stream that was read has to give the same bytes again, so reader and writer
        // agree in both directions.
        EXPECT_EQ(writeSps(back.get()), bytes);
    }
}

TEST(H264ReadWrite, ScalingListEndsAtTheFirstZeroNextScale)
{
    StreamPtr h = richSps();
    // The reference bytes, taken with zeros behind the end of list 2. That list ends at entry 5,
    // where the scale reaches 0.
    const std::vector<uint8_t> clean = [&] {
        for (int j = 6; j < 64; j++) {
            h->sps->delta_scale[2][j] = 0;
        }
        return writeSps(h.get());
    }();
    // Entries past the end are not written, whatever they hold.
    for (int j = 6; j < 64; j++) {
        // 99 is a delta the writer would accept, so only the end of the list keeps it out of the
        // output.
        h->sps->delta_scale[2][j] = 99;
    }
    EXPECT_EQ(writeSps(h.get()), clean);
    StreamPtr back = readSps(clean);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sps->delta_scale[2][5], -13);
    EXPECT_EQ(back->sps->delta_scale[2][6], 0);
    EXPECT_EQ(back->sps->delta_scale[1][0], -8);
    EXPECT_EQ(back->sps->delta_scale[0][1], -128);
}

TEST(H264ReadWrite, EmulationPreventionRemovedOnReadInsertedOnWrite)
{
    // A baseline SPS whose timing fields start on a byte boundary, so their
    // bytes make every pattern that needs an emulation prevention byte.
    struct Case {
        const char* name;
        uint64_t numUnitsInTick;
        uint64_t timeScale;
    };
    // The two fields lie next to each other as eight bytes. The first case gives 00 00 00 01 00 00
    // 01 00, which is escaped to 00 00 03 00 01 00 00 03 01 00.
    const Case cases[] = {
        {"00 00 00 and 00 00 01", 0x00000001, 0x00000100},
        {"00 00 02 and 00 00 03", 0x00000203, 0x01000003},
        {"00 00 03 in the data", 0x03000003, 0x00000300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Craft craft;
        // Without the chroma fields, the bits after the four fixed bytes add up to 32
        // (1+1+3+3+1+7+7 for the codes up to the height, then 9 flags), so num_units_in_tick
        // begins on a byte boundary.
        craft.profile = 66;
        craft.numUnitsInTick = c.numUnitsInTick;
        craft.timeScale = c.timeScale;
        const std::vector<uint8_t> rbsp = craftRbsp(craft);
        const std::vector<uint8_t> nal = escape(rbsp);
        // Each case has two places that need a 03. With fewer, the escaping would not be exercised
        // as the case name says.
        ASSERT_GE(nal.size(), rbsp.size() + 2) << "the case needs emulation prevention";
        int result = 0;
        StreamPtr h = readSps(nal, &result);
        ASSERT_TRUE(h) << result;
        EXPECT_EQ(h->sps->vui.num_units_in_tick, c.numUnitsInTick);
        EXPECT_EQ(h->sps->vui.time_scale, c.timeScale);
        EXPECT_EQ(writeSps(h.get()), nal);
    }
}

TEST(H264ReadWrite, OtherUnitTypesReadForTheirHeaderOnly)
{
    StreamPtr h = readSps(hex(kRealSps[0].hex));
    ASSERT_TRUE(h);
    sps_t before;
    // A copy of the SPS to compare with, since the same stream is used for all three units and
    // none of them may disturb what it holds.
    memcpy(&before, h->sps, sizeof(before));
    // A PPS, an IDR slice header with a start code pattern of its payload's
    // own, and an access unit delimiter.
    const std::vector<uint8_t> units[] = {hex("68ce3880"), hex("6588840000030001ff"), hex("09f0")};
    const int types[] = {NAL_UNIT_TYPE_PPS, NAL_UNIT_TYPE_CODED_SLICE_IDR, NAL_UNIT_TYPE_AUD};
    for (int i = 0; i < 3; i++) {
        // The whole length is returned although the payload is not parsed, so a caller can step
        // over such units like over an SPS.
        EXPECT_EQ(read_nal_unit(h.get(), units[i].data(), (int)units[i].size()), (int)units[i].size());
        EXPECT_EQ(h->nal->nal_unit_type, types[i]);
        EXPECT_EQ(memcmp(&before, h->sps, sizeof(before)), 0);
        std::vector<uint8_t> out(64, 0xEE);
        // The header just read replaced the unit type, so the stream no longer describes an SPS to
        // write, even though the old one is still in it. The fill of EE shows that a refusal
        // writes nothing.
        EXPECT_EQ(write_nal_unit(h.get(), out.data(), (int)out.size()), H264_ERR_UNSUPPORTED);
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
    }
    // The last unit's header is 09, which is nal_ref_idc 0 and type 9.
    EXPECT_EQ(h->nal->nal_ref_idc, 0);
}

TEST(H264ReadWrite, DecoderFixupRewritesBehindTheEntrysStartCode)
{
    // num_ref_frames 4 and no bitstream restriction.
    StreamPtr h = readSps(hex(kRealSps[1].hex));
    ASSERT_TRUE(h);
    // Without the restriction block, the fixup has to add the fields and not just change their
    // values.
    h->sps->vui.bitstream_restriction_flag = 0;
    const std::vector<uint8_t> sps = writeSps(h.get());
    ASSERT_FALSE(sps.empty());
    // The fixup gets the entry with its start code and must return it with the same one, three or
    // four bytes long.
    for (const std::vector<uint8_t>& startCode : {hex("000001"), hex("00000001")}) {
        const std::vector<uint8_t> entry = concat({startCode, sps});
        const std::vector<uint8_t> fixed = decoderSpsFixup(entry);
        ASSERT_GT(fixed.size(), startCode.size());
        EXPECT_TRUE(std::equal(startCode.begin(), startCode.end(), fixed.begin()));
        // readSps takes a bare unit, so the start code is cut off first.
        StreamPtr back = readSps(std::vector<uint8_t>(fixed.begin() + (long)startCode.size(), fixed.end()));
        ASSERT_TRUE(back);
        const vui_t& v = back->sps->vui;
        EXPECT_EQ(back->sps->num_ref_frames, 1);
        EXPECT_EQ(v.max_dec_frame_buffering, 1);
        EXPECT_EQ(v.bitstream_restriction_flag, 1);
        EXPECT_EQ(v.motion_vectors_over_pic_boundaries_flag, 1);
        EXPECT_EQ(v.max_bytes_per_pic_denom, 2);
        EXPECT_EQ(v.max_bits_per_mb_denom, 1);
        EXPECT_EQ(v.log2_max_mv_length_horizontal, 16);
        EXPECT_EQ(v.log2_max_mv_length_vertical, 16);
        EXPECT_EQ(v.num_reorder_frames, 0);
        // Everything else as it was.
        applyDecoderFixup(h->sps);
        // h gets the same fixup in place and stays fixed for the second start code, while sps
        // still holds the bytes from before. The comparison therefore also needs the fixup to
        // leave a fixed SPS as it is.
        EXPECT_TRUE(sameStream(*back, *h));
        // A fixed SPS is left alone, byte for byte.
        EXPECT_EQ(decoderSpsFixup(fixed), fixed);
    }
}

// ---------------------------------------------------------------------------

TEST(H264Write, NeverWritesPastTheGivenSize)
{
    std::vector<StreamPtr> streams;
    streams.push_back(richSps());
    streams.push_back(readSps(hex(kRealSps[0].hex)));
    for (const StreamPtr& h : streams) {
        ASSERT_TRUE(h);
        // writeSps returns the unit without the leading zero byte that write_nal_unit puts in
        // front, hence the 1.
        const int needed = (int)writeSps(h.get()).size() + 1;
        // Tries every size that is too small, 0 included, so the bound is checked wherever the
        // output can run out, inside an escape sequence too.
        for (int size = 0; size < needed; size++) {
            // Exactly size bytes on the heap, so the address sanitizer sees
            // any write past them; and a guarded copy for the plain build.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[(size_t)std::max(size, 1)]);
            EXPECT_EQ(write_nal_unit(h.get(), exact.get(), size), H264_ERR_BUFFER_TOO_SMALL) << size;
            std::vector<uint8_t> guarded((size_t)size + 32, 0xEE);
            EXPECT_EQ(write_nal_unit(h.get(), guarded.data(), size), H264_ERR_BUFFER_TOO_SMALL);
            // Only the 32 bytes behind the given size are compared. The bytes before them belong
            // to the writer, which may have filled some before it gave up.
            EXPECT_EQ(std::vector<uint8_t>(guarded.begin() + size, guarded.end()), std::vector<uint8_t>(32, 0xEE));
        }
        std::vector<uint8_t> fits((size_t)needed);
        // Exactly the needed size has to be enough, so the writer may not ask for spare room.
        EXPECT_EQ(write_nal_unit(h.get(), fits.data(), needed), needed);
    }
}

TEST(H264Write, RefusesValuesOutsideTheStandardsRange)
{
    struct Case {
        const char* name;
        // Turns the valid stream of richSps into one with a single fault. The field has to lie in
        // a branch that richSps takes, or the writer would not look at it.
        std::function<void(h264_stream_t&)> change;
        int result;
    };
    const Case cases[] = {
        {"forbidden_zero_bit", [](h264_stream_t& h) { h.nal->forbidden_zero_bit = 1; }, H264_ERR_SYNTAX},
        {"nal_ref_idc 4", [](h264_stream_t& h) { h.nal->nal_ref_idc = 4; }, H264_ERR_OUT_OF_RANGE},
        {"profile_idc 256", [](h264_stream_t& h) { h.sps->profile_idc = 256; }, H264_ERR_OUT_OF_RANGE},
        {"a flag of 2", [](h264_stream_t& h) { h.sps->constraint_set0_flag = 2; }, H264_ERR_OUT_OF_RANGE},
        {"seq_parameter_set_id 32", [](h264_stream_t& h) { h.sps->seq_parameter_set_id = 32; }, H264_ERR_OUT_OF_RANGE},
        {"chroma_format_idc 4", [](h264_stream_t& h) { h.sps->chroma_format_idc = 4; }, H264_ERR_OUT_OF_RANGE},
        {"bit_depth_luma_minus8 7", [](h264_stream_t& h) { h.sps->bit_depth_luma_minus8 = 7; }, H264_ERR_OUT_OF_RANGE},
        {"delta_scale 128", [](h264_stream_t& h) { h.sps->delta_scale[0][3] = 128; }, H264_ERR_OUT_OF_RANGE},
        {"delta_scale -129", [](h264_stream_t& h) { h.sps->delta_scale[6][0] = -129; }, H264_ERR_OUT_OF_RANGE},
        {"log2_max_frame_num_minus4 13", [](h264_stream_t& h) { h.sps->log2_max_frame_num_minus4 = 13; },
         H264_ERR_OUT_OF_RANGE},
        {"pic_order_cnt_type 3", [](h264_stream_t& h) { h.sps->pic_order_cnt_type = 3; }, H264_ERR_OUT_OF_RANGE},
        {"offset_for_ref_frame INT_MIN", [](h264_stream_t& h) { h.sps->offset_for_ref_frame[254] = INT_MIN; },
         H264_ERR_OUT_OF_RANGE},
        {"num_ref_frames_in_pic_order_cnt_cycle 256",
         [](h264_stream_t& h) { h.sps->num_ref_frames_in_pic_order_cnt_cycle = 256; }, H264_ERR_OUT_OF_RANGE},
        {"num_ref_frames 17", [](h264_stream_t& h) { h.sps->num_ref_frames = 17; }, H264_ERR_OUT_OF_RANGE},
        {"num_ref_frames -1", [](h264_stream_t& h) { h.sps->num_ref_frames = -1; }, H264_ERR_OUT_OF_RANGE},
        {"pic_width_in_mbs_minus1 2^32-1", [](h264_stream_t& h) { h.sps->pic_width_in_mbs_minus1 = 0xFFFFFFFFu; },
         H264_ERR_OUT_OF_RANGE},
        {"crop leaves no column",
         [](h264_stream_t& h) {
             // 1000 + 920 = 1920 removes every column. The sum has to stay below the width, so one
             // unit less would leave one column and pass.
             h.sps->frame_crop_left_offset = 1000;
             h.sps->frame_crop_right_offset = 920; // 4:4:4: one unit per column, 1920 columns
         },
         H264_ERR_OUT_OF_RANGE},
        {"crop leaves no row",
         [](h264_stream_t& h) {
             // (500 + 44) * 2 = 1088 removes every row.
             h.sps->frame_crop_top_offset = 500;
             h.sps->frame_crop_bottom_offset = 44; // fields: two rows per unit, 1088 rows
         },
         H264_ERR_OUT_OF_RANGE},
        {"aspect_ratio_idc 256", [](h264_stream_t& h) { h.sps->vui.aspect_ratio_idc = 256; }, H264_ERR_OUT_OF_RANGE},
        {"sar_width 65536", [](h264_stream_t& h) { h.sps->vui.sar_width = 65536; }, H264_ERR_OUT_OF_RANGE},
        {"video_format 8", [](h264_stream_t& h) { h.sps->vui.video_format = 8; }, H264_ERR_OUT_OF_RANGE},
        {"chroma_sample_loc_type_top_field 6",
         [](h264_stream_t& h) { h.sps->vui.chroma_sample_loc_type_top_field = 6; }, H264_ERR_OUT_OF_RANGE},
        {"num_units_in_tick 0", [](h264_stream_t& h) { h.sps->vui.num_units_in_tick = 0; }, H264_ERR_OUT_OF_RANGE},
        {"time_scale 0", [](h264_stream_t& h) { h.sps->vui.time_scale = 0; }, H264_ERR_OUT_OF_RANGE},
        {"cpb_cnt_minus1 32", [](h264_stream_t& h) { h.sps->vui.nal_hrd_parameters.cpb_cnt_minus1 = 32; },
         H264_ERR_OUT_OF_RANGE},
        {"cpb_cnt_minus1 -1", [](h264_stream_t& h) { h.sps->vui.vcl_hrd_parameters.cpb_cnt_minus1 = -1; },
         H264_ERR_OUT_OF_RANGE},
        {"bit_rate_value_minus1 2^32-1",
         [](h264_stream_t& h) { h.sps->vui.nal_hrd_parameters.bit_rate_value_minus1[31] = 0xFFFFFFFFu; },
         H264_ERR_OUT_OF_RANGE},
        {"time_offset_length 32", [](h264_stream_t& h) { h.sps->vui.nal_hrd_parameters.time_offset_length = 32; },
         H264_ERR_OUT_OF_RANGE},
        {"max_bytes_per_pic_denom 17", [](h264_stream_t& h) { h.sps->vui.max_bytes_per_pic_denom = 17; },
         H264_ERR_OUT_OF_RANGE},
        {"log2_max_mv_length_vertical 17", [](h264_stream_t& h) { h.sps->vui.log2_max_mv_length_vertical = 17; },
         H264_ERR_OUT_OF_RANGE},
        {"num_reorder_frames 17", [](h264_stream_t& h) { h.sps->vui.num_reorder_frames = 17; }, H264_ERR_OUT_OF_RANGE},
        {"max_dec_frame_buffering 17", [](h264_stream_t& h) { h.sps->vui.max_dec_frame_buffering = 17; },
         H264_ERR_OUT_OF_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPtr h = richSps();
        c.change(*h);
        // Much larger than the rich SPS needs, so a refusal comes from the value and not from the
        // size of the buffer.
        std::vector<uint8_t> out(8192);
        EXPECT_EQ(write_nal_unit(h.get(), out.data(), (int)out.size()), c.result);
    }
    // Fields of branches that are not taken are not looked at.
    StreamPtr h = richSps();
    // 1 is a predefined ratio, so the negative sar_width below is not part of the syntax and must
    // not cause a refusal.
    h->sps->vui.aspect_ratio_idc = 1;
    h->sps->vui.sar_width = -5;
    // 0 means one entry, so the value in entry 1 is out of range but not coded.
    h->sps->vui.nal_hrd_parameters.cpb_cnt_minus1 = 0;
    h->sps->vui.nal_hrd_parameters.bit_rate_value_minus1[1] = 0xFFFFFFFFu;
    int result = 0;
    writeSps(h.get(), &result);
    EXPECT_GT(result, 0);
}

TEST(H264Write, RefusesBadArguments)
{
    StreamPtr h = richSps();
    uint8_t out[16];
    EXPECT_EQ(write_nal_unit(nullptr, out, 16), H264_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(write_nal_unit(h.get(), nullptr, 16), H264_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(write_nal_unit(h.get(), out, -1), H264_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(read_nal_unit(nullptr, out, 16), H264_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(read_nal_unit(h.get(), nullptr, 16), H264_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(read_nal_unit(h.get(), out, -1), H264_ERR_INVALID_ARGUMENT);
    // Freeing a null stream has to be harmless, as with free.
    h264_free(nullptr);
}

// ---------------------------------------------------------------------------

// Reads a hostile unit into a stream that already holds an SPS and checks
// that a refusal leaves it exactly as it was.
int readHostile(const std::vector<uint8_t>& nal)
{
    StreamPtr h = richSps();
    // A second stream from the same builder is the reference. Copying the struct would share its
    // nal and sps pointers, and a change would then show on both sides.
    StreamPtr before = richSps();
    const int result = read_nal_unit(h.get(), nal.data(), (int)nal.size());
    // An accepted unit is meant to replace the SPS, so the comparison is for refusals only.
    if (result < 0) {
        EXPECT_TRUE(sameStream(*h, *before)) << "a refused unit changed the stream";
    }
    return result;
}

TEST(H264Hostile, TruncatedAtEveryByte)
{
    std::vector<std::vector<uint8_t>> units;
    for (const RealSps& r : kRealSps) {
        units.push_back(hex(r.hex));
    }
    units.push_back(writeSps(richSps().get()));
    for (const std::vector<uint8_t>& nal : units) {
        // The whole unit has to be accepted first, so that the failures below come from the cut
        // alone.
        ASSERT_GT(readHostile(nal), 0);
        // Starts with an empty unit. A cut may fall behind a zero byte or right after 00 00 03,
        // and that still has to count as truncated, although the same bytes behind a complete SPS
        // are a syntax error.
        for (size_t length = 0; length < nal.size(); length++) {
            // On the heap at its exact size, so any read past it shows.
            std::unique_ptr<uint8_t[]> cut(new uint8_t[std::max<size_t>(length, 1)]);
            memcpy(cut.get(), nal.data(), length);
            StreamPtr h(h264_new());
            EXPECT_EQ(read_nal_unit(h.get(), cut.get(), (int)length), H264_ERR_TRUNCATED) << length;
            // The same cut again, now into a stream that holds an SPS, to check that the refusal
            // leaves it alone.
            EXPECT_EQ(readHostile(std::vector<uint8_t>(nal.begin(), nal.begin() + (long)length)), H264_ERR_TRUNCATED);
        }
    }
}

TEST(H264Hostile, ExpGolombValuesAtAndBeyondTheirLimits)
{
    struct Case {
        const char* name;
        std::function<void(Craft&)> change;
        int result;
    };
    // 2^32 - 2 is coded as 2^32 - 1, with 31 zeros in front of 32 bits. The next value, 2^32 - 1,
    // needs 32 zeros and is the first one refused.
    const uint64_t maxUe = 0xFFFFFFFEull;
    const Case cases[] = {
        {"seq_parameter_set_id 31", [](Craft& c) { c.spsId = 31; }, 0},
        {"seq_parameter_set_id 32", [](Craft& c) { c.spsId = 32; }, H264_ERR_OUT_OF_RANGE},
        {"seq_parameter_set_id 2^32-1", [](Craft& c) { c.spsId = 0xFFFFFFFFull; }, H264_ERR_OUT_OF_RANGE},
        {"seq_parameter_set_id 2^33", [](Craft& c) { c.spsId = 1ull << 33; }, H264_ERR_OUT_OF_RANGE},
        {"width 2^32-2", [=](Craft& c) { c.widthMinus1 = maxUe; }, 0},
        {"width 2^32-1", [](Craft& c) { c.widthMinus1 = 0xFFFFFFFFull; }, H264_ERR_OUT_OF_RANGE},
        {"num_ref_frames 16", [](Craft& c) { c.numRefFrames = 16; }, 0},
        {"num_ref_frames 17", [](Craft& c) { c.numRefFrames = 17; }, H264_ERR_OUT_OF_RANGE},
        {"chroma_format_idc 4", [](Craft& c) { c.chromaFormat = 4; }, H264_ERR_OUT_OF_RANGE},
        {"num_units_in_tick 0", [](Craft& c) { c.numUnitsInTick = 0; }, H264_ERR_OUT_OF_RANGE},
        {"cpb_cnt_minus1 31 with 2^32-2 rates",
         [=](Craft& c) {
             // The hook writes the present flag, the entry count, 8 bits for the two scales, the
             // entries and at last 20 bits for the four length fields of 5 bits each.
             c.nalHrd = [=](BitWriter& w) {
                 w.u(1, 1);
                 w.ue(31);
                 w.u(8, 0);
                 for (int i = 0; i < 32; i++) {
                     w.ue(maxUe);
                     w.ue(maxUe);
                     w.u(1, 1);
                 }
                 w.u(20, 0);
             };
         },
         0},
        {"cpb_cnt_minus1 32",
         [](Craft& c) {
             c.nalHrd = [](BitWriter& w) {
                 w.u(1, 1);
                 w.ue(32);
                 w.u(8, 0);
                 // 33 entries match the count of 32 plus one, so the unit is consistent in itself
                 // and the count is the only reason to refuse it.
                 for (int i = 0; i < 33; i++) {
                     w.ue(1);
                     w.ue(1);
                     w.u(1, 1);
                 }
                 w.u(20, 0);
             };
         },
         H264_ERR_OUT_OF_RANGE},
        {"cpb_cnt_minus1 2^32-2",
         [=](Craft& c) {
             c.nalHrd = [=](BitWriter& w) {
                 w.u(1, 1);
                 // No entries follow the count, so the reader has to refuse it before it uses it
                 // as a loop bound or an array size.
                 w.ue(maxUe);
                 w.u(8, 0);
             };
         },
         H264_ERR_OUT_OF_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Craft craft;
        c.change(craft);
        const std::vector<uint8_t> nal = craftSps(craft);
        const int result = readHostile(nal);
        // 0 stands for "accepted": the reader then returns the length of the unit, and writing the
        // SPS back has to give the same bytes.
        if (c.result == 0) {
            EXPECT_EQ(result, (int)nal.size());
            StreamPtr h = readSps(nal);
            ASSERT_TRUE(h);
            EXPECT_EQ(writeSps(h.get()), nal);
        }
        else {
            EXPECT_EQ(result, c.result);
        }
    }

    // A run of zero bits longer than any code (escaped zero bytes) ends the
    // search after 32 bits.
    std::vector<uint8_t> zeros = {0x67, 0x42, 0x00, 0x28};
    // Each group adds two zero bytes to the payload, its 03 being removed on reading.
    // seq_parameter_set_id, the first code, meets nothing but zeros, and the refusal has to come
    // from the length of the run and not from the end of the data.
    for (int i = 0; i < 2000; i++) {
        zeros.insert(zeros.end(), {0x00, 0x00, 0x03});
    }
    EXPECT_EQ(readHostile(zeros), H264_ERR_OUT_OF_RANGE);
}

TEST(H264Hostile, ScalingListsOutOfShape)
{
    struct Case {
        const char* name;
        uint64_t chromaFormat;
        std::function<void(BitWriter&)> scaling;
        // 0 means accepted and -1 means refused with whatever error comes first, since surplus
        // bits are read as other fields. Any other value is the exact error expected.
        int result;
    };
    // A 4x4 list: 16 deltas of +1 never reach nextScale 0.
    const auto fullList = [](BitWriter& w, int size) {
        // The scale climbs from 8 to 24 in a 4x4 list and to 72 in an 8x8 one, so all the deltas
        // are coded.
        for (int j = 0; j < size; j++) {
            w.se(1);
        }
    };
    const Case cases[] = {
        {"8 lists, 4:2:0", 1,
         [=](BitWriter& w) {
             w.u(1, 1);
             // Formats other than 4:4:4 have 8 lists, six 4x4 and two 8x8.
             for (int i = 0; i < 8; i++) {
                 w.u(1, 1);
                 fullList(w, i < 6 ? 16 : 64);
             }
         },
         0},
        {"12 lists, 4:4:4", 3,
         [=](BitWriter& w) {
             w.u(1, 1);
             // 4:4:4 has four more 8x8 lists, 12 in all.
             for (int i = 0; i < 12; i++) {
                 w.u(1, 1);
                 fullList(w, i < 6 ? 16 : 64);
             }
         },
         0},
        {"delta_scale 128", 1,
         [](BitWriter& w) {
             // The first bit announces the matrix and the second list 0, so the bad delta is the
             // first one read.
             w.u(1, 1);
             w.u(1, 1);
             w.se(128);
         },
         H264_ERR_OUT_OF_RANGE},
        {"delta_scale -129", 1,
         [](BitWriter& w) {
             w.u(1, 1);
             w.u(1, 1);
             w.se(-129);
         },
         H264_ERR_OUT_OF_RANGE},
        // 64 deltas where 16 belong: the surplus is read as the fields that
        // follow, here as ue codes of 1 bit and flags that break the trailing bits.
        {"64 entries in a 4x4 list", 1,
         [=](BitWriter& w) {
             w.u(1, 1);
             w.u(1, 1);
             // The reader takes 16 deltas for list 0, and the other 48, three bits each, run into
             // the flags and fields behind it.
             fullList(w, 64);
             for (int i = 1; i < 8; i++) {
                 w.u(1, 0);
             }
         },
         -1},
        {"12 lists for 4:2:0", 1,
         [=](BitWriter& w) {
             w.u(1, 1);
             // The reader stops after 8 lists for this format, so the bits of the last four are
             // taken for the fields after the matrix.
             for (int i = 0; i < 12; i++) {
                 w.u(1, 1);
                 fullList(w, i < 6 ? 16 : 64);
             }
         },
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Craft craft;
        craft.chromaFormat = c.chromaFormat;
        craft.scaling = c.scaling;
        const std::vector<uint8_t> nal = craftSps(craft);
        const int result = readHostile(nal);
        if (c.result == 0) {
            ASSERT_EQ(result, (int)nal.size());
            StreamPtr h = readSps(nal);
            ASSERT_TRUE(h);
            // Entry 15 is the last of a 4x4 list, so a 1 there shows that the list was read to its
            // end.
            EXPECT_EQ(h->sps->delta_scale[0][15], 1);
            EXPECT_EQ(writeSps(h.get()), nal);
        }
        else if (c.result == -1) {
            EXPECT_LT(result, 0);
        }
        else {
            EXPECT_EQ(result, c.result);
        }
    }
}

TEST(H264Hostile, EmulationPreventionAndTrailingBits)
{
    // Baseline176x144 holds "40 00 00 03 00 40" at bytes 9..14.
    const std::vector<uint8_t> sps = hex(kRealSps[0].hex);
    // The cases below edit fixed offsets of this unit; this check stops the test if the sample no
    // longer has its 03 there.
    ASSERT_EQ(sps[12], 0x03);
    // Replaces count bytes from at on, and the two lengths may differ. with(12, {}, 1) drops the
    // 03 and leaves 00 00 00 40, while with(12, {0x01}, 2) puts 01 in place of 03 00 and makes a
    // start code inside the unit.
    auto with = [&](size_t at, std::vector<uint8_t> replace, size_t count) {
        std::vector<uint8_t> out(sps.begin(), sps.begin() + (long)at);
        out.insert(out.end(), replace.begin(), replace.end());
        out.insert(out.end(), sps.begin() + (long)(at + count), sps.end());
        return out;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> nal;
        int result;
    };
    // The unit ends in 92, binary 10010010, where the last 1 is the stop bit and the 0 behind it
    // the alignment. 90 takes the stop bit away and 93 sets the alignment bit. E7 is the header 67
    // with its top bit set.
    const Case cases[] = {
        {"00 00 03 at the end", concat({sps, hex("000003")}), H264_ERR_SYNTAX},
        {"00 00 03 03 at the end", concat({sps, hex("00000303")}), H264_ERR_SYNTAX},
        {"a zero byte at the end", concat({sps, hex("00")}), H264_ERR_SYNTAX},
        {"a byte after the trailing bits", concat({sps, hex("80")}), H264_ERR_SYNTAX},
        {"cut right after 00 00 03", std::vector<uint8_t>(sps.begin(), sps.begin() + 13), H264_ERR_TRUNCATED},
        {"00 00 03 followed by 04", with(13, {0x04}, 1), H264_ERR_SYNTAX},
        {"00 00 00 without prevention byte", with(12, {}, 1), H264_ERR_SYNTAX},
        {"00 00 01 inside", with(12, {0x01}, 2), H264_ERR_SYNTAX},
        {"00 00 02 inside", with(12, {0x02}, 2), H264_ERR_SYNTAX},
        {"stop bit missing", with(sps.size() - 1, {0x90}, 1), H264_ERR_SYNTAX},
        {"alignment bit set", with(sps.size() - 1, {0x93}, 1), H264_ERR_SYNTAX},
        {"forbidden_zero_bit", with(0, {0xE7}, 1), H264_ERR_SYNTAX},
        {"an empty unit", {}, H264_ERR_TRUNCATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Goes through readHostile, so each of these refusals is also checked for leaving the SPS
        // already held unchanged.
        EXPECT_EQ(readHostile(c.nal), c.result);
    }
}

} // namespace
