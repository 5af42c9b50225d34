/*
 * Converts between H.264 NAL units and C structures. The syntax templates take a reader or a
 * writer as rw and walk the header and the sequence parameter set in coded order; u, ue and se
 * check a field's range and move its bits, and the first non-zero result ends the walk. The order
 * of fields matters, because earlier ones decide whether later ones exist and how long arrays are.
 * Emulation prevention bytes are handled below the bit level, so the templates never see them. The
 * extern "C" functions check arguments and run the templates.
 */
#include "h264_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// One description of the syntax (the templates below the two bit classes)
// drives both the reader, which fills the structures, and the writer, which
// gets them as const; so the two cannot drift apart and every range check
// applies in both directions.

namespace {

// Leaves the enclosing function with the first non-zero result, so that function must return int
// and hold nothing that needs manual release. The expression is evaluated once, which matters
// because it moves the bit position.
#define H264_TRY(expr)                                                                                                 \
    do {                                                                                                               \
        int result_ = (expr);                                                                                          \
        if (result_ != 0) {                                                                                            \
            return result_;                                                                                            \
        }                                                                                                              \
    } while (0)

constexpr uint32_t kMaxUe = 0xFFFFFFFEu;          // ue(v) values the standard allows: 0..2^32-2
constexpr int32_t kMaxSe = 0x7FFFFFFF;            // se(v) values: -(2^31-1)..2^31-1
constexpr int kMaxExpGolombLeadingZeros = 31;     // enough for kMaxUe
constexpr int kEmulationPreventionByte = 0x03;
constexpr int kMaxDpbFrames = 16;                 // the largest DPB of any level
constexpr int kMaxLog2MvLength = 16;              // editions before 2016 allow 16 and callers write it
constexpr int kMaxChromaSampleLocType = 5;
constexpr int kScalingListSize4x4 = 16;
constexpr int kScalingListSize8x8 = 64;

// Reads an RBSP bit by bit from the escaped NAL unit bytes, removing
// emulation prevention bytes and refusing the byte patterns a NAL unit must
// not contain.
class RbspReader {
public:
    RbspReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // Takes the next bit, most significant first: with 0x67 just loaded, bitsLeft_ drops from 8 to
    // 7 and bit 7, a 0, comes out. A byte is fetched only when a bit of it is needed.
    int bit(uint32_t* out)
    {
        if (bitsLeft_ == 0) {
            H264_TRY(fetch());
        }
        bitsLeft_--;
        *out = (current_ >> bitsLeft_) & 1u;
        return 0;
    }

    int bits(int count, uint64_t* out)
    {
        uint64_t value = 0;
        for (int i = 0; i < count; i++) {
            uint32_t b = 0;
            H264_TRY(bit(&b));
            value = (value << 1) | b;
        }
        *out = value;
        return 0;
    }

    // Decodes the code behind ue(v) and se(v): n zeros, a one, then n more bits. 00101 has two
    // zeros and the rest 01, giving 4 - 1 + 1 = 4.
    int expGolomb(uint64_t* out)
    {
        int leadingZeros = 0;
        for (;;) {
            uint32_t b = 0;
            H264_TRY(bit(&b));
            if (b != 0) {
                break;
            }
            // Stopping at 31 keeps the largest result at (2^31 - 1) + (2^31 - 1) = 2^32 - 2, which
            // is kMaxUe.
            if (++leadingZeros > kMaxExpGolombLeadingZeros) {
                return H264_ERR_OUT_OF_RANGE;
            }
        }
        uint64_t rest = 0;
        H264_TRY(bits(leadingZeros, &rest));
        *out = ((uint64_t)1 << leadingZeros) - 1 + rest;
        return 0;
    }

    template <class T> int u(int count, T& field, uint64_t min, uint64_t max)
    {
        uint64_t value = 0;
        H264_TRY(bits(count, &value));
        // The check comes before the store, so a rejected value never reaches the field. The
        // caller's max must fit T for the cast to be exact.
        if (value < min || value > max) {
            return H264_ERR_OUT_OF_RANGE;
        }
        field = (T)value;
        return 0;
    }

    template <class T> int ue(T& field, uint64_t min, uint64_t max)
    {
        uint64_t value = 0;
        H264_TRY(expGolomb(&value));
        if (value < min || value > max) {
            return H264_ERR_OUT_OF_RANGE;
        }
        field = (T)value;
        return 0;
    }

    int se(int& field, int64_t min, int64_t max)
    {
        uint64_t k = 0;
        H264_TRY(expGolomb(&k));
        // Odd code numbers are positive, even ones zero or negative: k = 3 gives 2 and k = 4 gives
        // -2. The largest k, 2^32 - 2, gives -(2^31 - 1), so the result fits an int.
        const int64_t value = (k & 1) ? (int64_t)((k + 1) / 2) : -(int64_t)(k / 2);
        if (value < min || value > max) {
            return H264_ERR_OUT_OF_RANGE;
        }
        field = (int)value;
        return 0;
    }

    // rbsp_trailing_bits(), and nothing after them: bytes past the trailing
    // bits (cabac_zero_words, stray data) could not be written back.
    int trailingBits()
    {
        uint32_t b = 0;
        H264_TRY(bit(&b));
        if (b != 1) {
            return H264_ERR_SYNTAX;
        }
        // The stop bit may sit inside a byte or open a new one; the bits left in that byte must be
        // zero, seven of them for 0x80.
        while (bitsLeft_ > 0) {
            H264_TRY(bit(&b));
            if (b != 0) {
                return H264_ERR_SYNTAX;
            }
        }
        return pos_ == size_ ? 0 : H264_ERR_SYNTAX;
    }

private:
    // Loads the next payload byte into current_. zeros_ counts the zero bytes directly before it,
    // and after two of them an emulation prevention byte is dropped: 00 00 03 01 delivers 00 00
    // 01.
    int fetch()
    {
        if (pos_ >= size_) {
            return H264_ERR_TRUNCATED;
        }
        uint8_t b = data_[pos_++];
        if (zeros_ >= 2 && b == kEmulationPreventionByte) {
            // Only 00..03 may follow an emulation prevention byte.
            if (pos_ < size_ && data_[pos_] > 3) {
                return H264_ERR_SYNTAX;
            }
            // The dropped byte breaks the run, so a 00 after it counts as the first of a new one.
            zeros_ = 0;
            if (pos_ >= size_) {
                return H264_ERR_TRUNCATED;
            }
            b = data_[pos_++];
        }
        else if (zeros_ >= 2 && b < kEmulationPreventionByte) {
            // 00 00 00, 00 00 01 and 00 00 02 never occur inside a NAL unit.
            return H264_ERR_SYNTAX;
        }
        zeros_ = b == 0 ? zeros_ + 1 : 0;
        current_ = b;
        bitsLeft_ = 8;
        return 0;
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    int zeros_ = 0;
    uint32_t current_ = 0;
    int bitsLeft_ = 0;
};

// Writes an RBSP bit by bit as escaped NAL unit bytes into a buffer of fixed
// capacity, inserting emulation prevention bytes; never past the capacity.
class RbspWriter {
public:
    RbspWriter(uint8_t* out, size_t capacity) : out_(out), capacity_(capacity) {}

    // Counts the bytes emitted, emulation prevention bytes included. Up to seven bits can still
    // wait in pending_, so the total is final only after trailingBits.
    size_t size() const { return pos_; }

    // Sends the low count bits of value, highest first, and passes a byte on once eight have
    // gathered. Higher bits of value are ignored, so callers check the range first.
    int bits(int count, uint64_t value)
    {
        for (int i = count - 1; i >= 0; i--) {
            pending_ = (pending_ << 1) | (uint32_t)((value >> i) & 1u);
            if (++pendingBits_ == 8) {
                H264_TRY(putByte((uint8_t)pending_));
                pending_ = 0;
                pendingBits_ = 0;
            }
        }
        return 0;
    }

    // Inverse of the reader's expGolomb. A value of 4 gives codeNum 5, binary 101, and length 2,
    // so two zeros and then three bits go out: 00101. A value of 0 becomes the single bit 1.
    int expGolomb(uint64_t value)
    {
        const uint64_t codeNum = value + 1;
        int length = 0;
        while (length < 64 && (codeNum >> length) > 1) {
            length++;
        }
        H264_TRY(bits(length, 0));
        return bits(length + 1, codeNum);
    }

    template <class T> int u(int count, const T& field, uint64_t min, uint64_t max)
    {
        // The signed 64-bit type serves int and uint32_t fields alike: -1 in an int is refused
        // instead of turning into a huge unsigned number, and 0xFFFFFFFF in a uint32_t stays
        // positive.
        const int64_t value = (int64_t)field;
        if (value < 0 || (uint64_t)value < min || (uint64_t)value > max) {
            return H264_ERR_OUT_OF_RANGE;
        }
        return bits(count, (uint64_t)value);
    }

    template <class T> int ue(const T& field, uint64_t min, uint64_t max)
    {
        const int64_t value = (int64_t)field;
        if (value < 0 || (uint64_t)value < min || (uint64_t)value > max) {
            return H264_ERR_OUT_OF_RANGE;
        }
        return expGolomb((uint64_t)value);
    }

    int se(const int& field, int64_t min, int64_t max)
    {
        const int64_t value = field;
        if (value < min || value > max) {
            return H264_ERR_OUT_OF_RANGE;
        }
        // Positive values take odd code numbers, the others even ones: 2 becomes 3, -2 becomes 4,
        // 0 stays 0.
        return expGolomb(value > 0 ? (uint64_t)(2 * value - 1) : (uint64_t)(-2 * value));
    }

    // Appends the stop bit and zeros up to a whole byte, which also pushes out the pending bits. A
    // payload that ends on a byte boundary gains the byte 0x80.
    int trailingBits()
    {
        H264_TRY(bits(1, 1));
        while (pendingBits_ != 0) {
            H264_TRY(bits(1, 0));
        }
        // A NAL unit never ends in a zero byte.
        if (lastByte_ == 0) {
            H264_TRY(emit(kEmulationPreventionByte));
        }
        return 0;
    }

private:
    // Inserts 03 where 00 to 03 would follow two zero bytes: payload 00 00 01 leaves as 00 00 03
    // 01. Resetting zeros_ mirrors fetch, so four zero payload bytes become 00 00 03 00 00.
    int putByte(uint8_t b)
    {
        if (zeros_ >= 2 && b <= kEmulationPreventionByte) {
            H264_TRY(emit(kEmulationPreventionByte));
            zeros_ = 0;
        }
        H264_TRY(emit(b));
        zeros_ = b == 0 ? zeros_ + 1 : 0;
        return 0;
    }

    int emit(uint8_t b)
    {
        if (pos_ >= capacity_) {
            return H264_ERR_BUFFER_TOO_SMALL;
        }
        out_[pos_++] = b;
        lastByte_ = b;
        return 0;
    }

    uint8_t* out_;
    size_t capacity_;
    size_t pos_ = 0;
    int zeros_ = 0;
    uint32_t pending_ = 0;
    int pendingBits_ = 0;
    int lastByte_ = -1;
};

// When writing, a field holding anything but 0 or 1 is refused, so other non-zero values cannot
// stand for true.
template <class Rw, class Flag> int flag(Rw& rw, Flag& field)
{
    return rw.u(1, field, 0, 1);
}

// Profiles whose SPS carries chroma format, bit depths and scaling matrices.
bool hasChromaFormatInfo(int profileIdc)
{
    static const int profiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    for (int p : profiles) {
        if (p == profileIdc) {
            return true;
        }
    }
    return false;
}

// The values in effect: for other profiles the standard infers 4:2:0 and no
// separate colour planes, whatever the structure holds.
int effectiveChromaFormatIdc(const sps_t& s)
{
    return hasChromaFormatInfo(s.profile_idc) ? s.chroma_format_idc : 1;
}

// Separate colour planes are coded like monochrome pictures, so 4:4:4 with that flag counts as
// type 0.
int chromaArrayType(const sps_t& s)
{
    const int chromaFormat = effectiveChromaFormatIdc(s);
    const bool separatePlanes = chromaFormat == 3 && s.separate_colour_plane_flag != 0;
    return separatePlanes ? 0 : chromaFormat;
}

// The cropped frame keeps at least one sample each way (7.4.2.1.1).
int checkCropping(const sps_t& s)
{
    static const int subWidthC[] = {1, 2, 2, 1};
    static const int subHeightC[] = {1, 2, 1, 1};
    const int chromaType = chromaArrayType(s);
    // When frame_mbs_only_flag is 0, a map unit covers two macroblock rows and a vertical crop
    // step is twice as large.
    const uint64_t fieldFactor = s.frame_mbs_only_flag ? 1 : 2;
    const uint64_t cropUnitX = chromaType == 0 ? 1 : (uint64_t)subWidthC[chromaType];
    const uint64_t cropUnitY = chromaType == 0 ? fieldFactor : (uint64_t)subHeightC[chromaType] * fieldFactor;
    const uint64_t width = 16 * ((uint64_t)s.pic_width_in_mbs_minus1 + 1);
    const uint64_t height = 16 * fieldFactor * ((uint64_t)s.pic_height_in_map_units_minus1 + 1);
    // The sums need 64 bits, since two large offsets would wrap in 32 bits and look small to the
    // comparison below.
    const uint64_t horizontal = (uint64_t)s.frame_crop_left_offset + s.frame_crop_right_offset;
    const uint64_t vertical = (uint64_t)s.frame_crop_top_offset + s.frame_crop_bottom_offset;
    // For 1920x1080 in 4:2:0 with frame_mbs_only_flag set, 68 map units give a height of 1088 and
    // a bottom offset of 4 removes 2 * 4 = 8 rows. A crop equal to the full size leaves nothing
    // and is refused.
    if (cropUnitX * horizontal >= width || cropUnitY * vertical >= height) {
        return H264_ERR_OUT_OF_RANGE;
    }
    return 0;
}

// The header fills one byte: 0x67 splits into forbidden_zero_bit 0, nal_ref_idc 3 and
// nal_unit_type 7, an SPS.
template <class Rw, class Nal> int nalHeader(Rw& rw, Nal& nal)
{
    H264_TRY(flag(rw, nal.forbidden_zero_bit));
    if (nal.forbidden_zero_bit != 0) {
        return H264_ERR_SYNTAX;
    }
    H264_TRY(rw.u(2, nal.nal_ref_idc, 0, 3));
    return rw.u(5, nal.nal_unit_type, 0, 31);
}

// scaling_list() (7.3.2.1.1.1): deltas are coded until one makes nextScale 0.
template <class Rw, class Delta> int scalingList(Rw& rw, Delta* deltaScale, int size)
{
    int lastScale = 8;
    for (int j = 0; j < size; j++) {
        H264_TRY(rw.se(deltaScale[j], -128, 127));
        // Adding 256 keeps the remainder from going negative: 8 with a delta of -16 gives 248. A
        // first delta of -8 gives 0 and ends the list after one coded entry.
        const int nextScale = (lastScale + deltaScale[j] + 256) % 256;
        if (nextScale == 0) {
            break;
        }
        lastScale = nextScale;
    }
    return 0;
}

template <class Rw, class Hrd> int hrdParameters(Rw& rw, Hrd& hrd)
{
    // The count is checked against the array size before the loop uses it, also when writing,
    // where it comes from the caller's structure.
    H264_TRY(rw.ue(hrd.cpb_cnt_minus1, 0, H264_MAX_CPB_CNT - 1));
    H264_TRY(rw.u(4, hrd.bit_rate_scale, 0, 15));
    H264_TRY(rw.u(4, hrd.cpb_size_scale, 0, 15));
    for (int i = 0; i <= hrd.cpb_cnt_minus1; i++) {
        H264_TRY(rw.ue(hrd.bit_rate_value_minus1[i], 0, kMaxUe));
        H264_TRY(rw.ue(hrd.cpb_size_value_minus1[i], 0, kMaxUe));
        H264_TRY(flag(rw, hrd.cbr_flag[i]));
    }
    H264_TRY(rw.u(5, hrd.initial_cpb_removal_delay_length_minus1, 0, 31));
    H264_TRY(rw.u(5, hrd.cpb_removal_delay_length_minus1, 0, 31));
    H264_TRY(rw.u(5, hrd.dpb_output_delay_length_minus1, 0, 31));
    return rw.u(5, hrd.time_offset_length, 0, 31);
}

template <class Rw, class Vui> int vuiParameters(Rw& rw, Vui& v)
{
    H264_TRY(flag(rw, v.aspect_ratio_info_present_flag));
    if (v.aspect_ratio_info_present_flag) {
        H264_TRY(rw.u(8, v.aspect_ratio_idc, 0, 255));
        if (v.aspect_ratio_idc == H264_EXTENDED_SAR) {
            H264_TRY(rw.u(16, v.sar_width, 0, 0xFFFF));
            H264_TRY(rw.u(16, v.sar_height, 0, 0xFFFF));
        }
    }
    H264_TRY(flag(rw, v.overscan_info_present_flag));
    if (v.overscan_info_present_flag) {
        H264_TRY(flag(rw, v.overscan_appropriate_flag));
    }
    H264_TRY(flag(rw, v.video_signal_type_present_flag));
    if (v.video_signal_type_present_flag) {
        H264_TRY(rw.u(3, v.video_format, 0, 7));
        H264_TRY(flag(rw, v.video_full_range_flag));
        H264_TRY(flag(rw, v.colour_description_present_flag));
        if (v.colour_description_present_flag) {
            H264_TRY(rw.u(8, v.colour_primaries, 0, 255));
            H264_TRY(rw.u(8, v.transfer_characteristics, 0, 255));
            H264_TRY(rw.u(8, v.matrix_coefficients, 0, 255));
        }
    }
    H264_TRY(flag(rw, v.chroma_loc_info_present_flag));
    if (v.chroma_loc_info_present_flag) {
        H264_TRY(rw.ue(v.chroma_sample_loc_type_top_field, 0, kMaxChromaSampleLocType));
        H264_TRY(rw.ue(v.chroma_sample_loc_type_bottom_field, 0, kMaxChromaSampleLocType));
    }
    H264_TRY(flag(rw, v.timing_info_present_flag));
    if (v.timing_info_present_flag) {
        // A clock tick lasts num_units_in_tick / time_scale seconds, so zero is refused for
        // either.
        H264_TRY(rw.u(32, v.num_units_in_tick, 1, 0xFFFFFFFFu));
        H264_TRY(rw.u(32, v.time_scale, 1, 0xFFFFFFFFu));
        H264_TRY(flag(rw, v.fixed_frame_rate_flag));
    }
    H264_TRY(flag(rw, v.nal_hrd_parameters_present_flag));
    if (v.nal_hrd_parameters_present_flag) {
        H264_TRY(hrdParameters(rw, v.nal_hrd_parameters));
    }
    H264_TRY(flag(rw, v.vcl_hrd_parameters_present_flag));
    if (v.vcl_hrd_parameters_present_flag) {
        H264_TRY(hrdParameters(rw, v.vcl_hrd_parameters));
    }
    if (v.nal_hrd_parameters_present_flag || v.vcl_hrd_parameters_present_flag) {
        H264_TRY(flag(rw, v.low_delay_hrd_flag));
    }
    H264_TRY(flag(rw, v.pic_struct_present_flag));
    H264_TRY(flag(rw, v.bitstream_restriction_flag));
    if (v.bitstream_restriction_flag) {
        H264_TRY(flag(rw, v.motion_vectors_over_pic_boundaries_flag));
        H264_TRY(rw.ue(v.max_bytes_per_pic_denom, 0, 16));
        H264_TRY(rw.ue(v.max_bits_per_mb_denom, 0, 16));
        H264_TRY(rw.ue(v.log2_max_mv_length_horizontal, 0, kMaxLog2MvLength));
        H264_TRY(rw.ue(v.log2_max_mv_length_vertical, 0, kMaxLog2MvLength));
        H264_TRY(rw.ue(v.num_reorder_frames, 0, kMaxDpbFrames));
        H264_TRY(rw.ue(v.max_dec_frame_buffering, 0, kMaxDpbFrames));
    }
    return 0;
}

template <class Rw, class Sps> int seqParameterSetData(Rw& rw, Sps& s)
{
    H264_TRY(rw.u(8, s.profile_idc, 0, 255));
    H264_TRY(flag(rw, s.constraint_set0_flag));
    H264_TRY(flag(rw, s.constraint_set1_flag));
    H264_TRY(flag(rw, s.constraint_set2_flag));
    H264_TRY(flag(rw, s.constraint_set3_flag));
    H264_TRY(flag(rw, s.constraint_set4_flag));
    H264_TRY(flag(rw, s.constraint_set5_flag));
    H264_TRY(rw.u(2, s.reserved_zero_2bits, 0, 3));
    H264_TRY(rw.u(8, s.level_idc, 0, 255));
    H264_TRY(rw.ue(s.seq_parameter_set_id, 0, 31));
    // For a profile outside the list nothing in this block is read or written, so
    // chroma_format_idc keeps its earlier value, which read_nal_unit presets to 1.
    if (hasChromaFormatInfo(s.profile_idc)) {
        H264_TRY(rw.ue(s.chroma_format_idc, 0, 3));
        if (s.chroma_format_idc == 3) {
            H264_TRY(flag(rw, s.separate_colour_plane_flag));
        }
        H264_TRY(rw.ue(s.bit_depth_luma_minus8, 0, 6));
        H264_TRY(rw.ue(s.bit_depth_chroma_minus8, 0, 6));
        H264_TRY(flag(rw, s.qpprime_y_zero_transform_bypass_flag));
        H264_TRY(flag(rw, s.seq_scaling_matrix_present_flag));
        if (s.seq_scaling_matrix_present_flag) {
            // The test uses chroma_format_idc and not chromaArrayType, so 4:4:4 with separate
            // planes still carries 12 lists.
            const int lists = s.chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists; i++) {
                H264_TRY(flag(rw, s.seq_scaling_list_present_flag[i]));
                if (s.seq_scaling_list_present_flag[i]) {
                    H264_TRY(scalingList(rw, s.delta_scale[i], i < 6 ? kScalingListSize4x4 : kScalingListSize8x8));
                }
            }
        }
    }
    H264_TRY(rw.ue(s.log2_max_frame_num_minus4, 0, 12));
    H264_TRY(rw.ue(s.pic_order_cnt_type, 0, 2));
    if (s.pic_order_cnt_type == 0) {
        H264_TRY(rw.ue(s.log2_max_pic_order_cnt_lsb_minus4, 0, 12));
    }
    else if (s.pic_order_cnt_type == 1) {
        H264_TRY(flag(rw, s.delta_pic_order_always_zero_flag));
        // The range leaves out -2^31, which a code with 31 leading zeros cannot express; writing a
        // field that holds it fails here.
        H264_TRY(rw.se(s.offset_for_non_ref_pic, -kMaxSe, kMaxSe));
        H264_TRY(rw.se(s.offset_for_top_to_bottom_field, -kMaxSe, kMaxSe));
        H264_TRY(rw.ue(s.num_ref_frames_in_pic_order_cnt_cycle, 0, H264_MAX_REF_FRAMES_IN_PIC_ORDER_CNT_CYCLE));
        for (int i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; i++) {
            H264_TRY(rw.se(s.offset_for_ref_frame[i], -kMaxSe, kMaxSe));
        }
    }
    H264_TRY(rw.ue(s.num_ref_frames, 0, kMaxDpbFrames));
    H264_TRY(flag(rw, s.gaps_in_frame_num_value_allowed_flag));
    // Any size the code can express passes, so users of these fields need 64 bits when they
    // multiply them into samples.
    H264_TRY(rw.ue(s.pic_width_in_mbs_minus1, 0, kMaxUe));
    H264_TRY(rw.ue(s.pic_height_in_map_units_minus1, 0, kMaxUe));
    H264_TRY(flag(rw, s.frame_mbs_only_flag));
    if (!s.frame_mbs_only_flag) {
        H264_TRY(flag(rw, s.mb_adaptive_frame_field_flag));
    }
    H264_TRY(flag(rw, s.direct_8x8_inference_flag));
    H264_TRY(flag(rw, s.frame_cropping_flag));
    if (s.frame_cropping_flag) {
        H264_TRY(rw.ue(s.frame_crop_left_offset, 0, kMaxUe));
        H264_TRY(rw.ue(s.frame_crop_right_offset, 0, kMaxUe));
        H264_TRY(rw.ue(s.frame_crop_top_offset, 0, kMaxUe));
        H264_TRY(rw.ue(s.frame_crop_bottom_offset, 0, kMaxUe));
        // This has to wait until the chroma format, the picture size, frame_mbs_only_flag and all
        // four offsets are known and range-checked.
        H264_TRY(checkCropping(s));
    }
    H264_TRY(flag(rw, s.vui_parameters_present_flag));
    if (s.vui_parameters_present_flag) {
        H264_TRY(vuiParameters(rw, s.vui));
    }
    return 0;
}

} // namespace

extern "C" {

h264_stream_t* h264_new(void)
{
    h264_stream_t* h = static_cast<h264_stream_t*>(calloc(1, sizeof(h264_stream_t)));
    if (h == nullptr) {
        return nullptr;
    }
    h->nal = static_cast<nal_t*>(calloc(1, sizeof(nal_t)));
    h->sps = static_cast<sps_t*>(calloc(1, sizeof(sps_t)));
    // A failed calloc leaves its pointer null and free accepts null, so h264_free can release a
    // half-built stream whichever allocation failed.
    if (h->nal == nullptr || h->sps == nullptr) {
        h264_free(h);
        return nullptr;
    }
    return h;
}

void h264_free(h264_stream_t* h)
{
    if (h == nullptr) {
        return;
    }
    free(h->nal);
    free(h->sps);
    free(h);
}

// For 00 00 00 01 67 42 00 00 01 this gives nal_start 4, nal_end 6 and the result 2. The next
// search can begin at buf + nal_end, where the following start code lies.
int find_nal_unit(const uint8_t* buf, int size, int* nal_start, int* nal_end)
{
    if (size < 0 || (buf == nullptr && size > 0) || nal_start == nullptr || nal_end == nullptr) {
        return H264_ERR_INVALID_ARGUMENT;
    }
    int i = 0;
    while (i < size && buf[i] == 0) {
        i++;
    }
    // Counting all leading zeros accepts three-byte and four-byte start codes alike. The test of i
    // against size must precede buf[i], or a buffer of only zeros would be read past its end.
    if (i < 2 || i >= size || buf[i] != 1) {
        return H264_ERR_NO_START_CODE;
    }
    const int start = i + 1;
    int end = size;
    for (int j = start; j + 2 < size; j++) {
        if (buf[j] == 0 && buf[j + 1] == 0 && buf[j + 2] <= 1) {
            end = j;
            break;
        }
    }
    // Zero bytes at the end of the buffer belong to the byte stream
    // (trailing_zero_8bits), not to the NAL unit.
    while (end > start && buf[end - 1] == 0) {
        end--;
    }
    if (end == start) {
        return H264_ERR_NO_START_CODE;
    }
    *nal_start = start;
    *nal_end = end;
    return end - start;
}

int read_nal_unit(h264_stream_t* h, const uint8_t* buf, int size)
{
    if (h == nullptr || h->nal == nullptr || h->sps == nullptr || size < 0 || (buf == nullptr && size > 0)) {
        return H264_ERR_INVALID_ARGUMENT;
    }
    RbspReader reader(buf, (size_t)size);
    // Parsing fills local structures, and h is updated only after the last check, which is what
    // keeps it unchanged on failure.
    nal_t nal{};
    H264_TRY(nalHeader(reader, nal));
    if (nal.nal_unit_type == NAL_UNIT_TYPE_SPS) {
        sps_t sps;
        memset(&sps, 0, sizeof(sps));
        sps.chroma_format_idc = 1;
        H264_TRY(seqParameterSetData(reader, sps));
        H264_TRY(reader.trailingBits());
        memcpy(h->sps, &sps, sizeof(sps));
    }
    *h->nal = nal;
    return size;
}

int write_nal_unit(h264_stream_t* h, uint8_t* buf, int size)
{
    if (h == nullptr || h->nal == nullptr || h->sps == nullptr || size < 0 || (buf == nullptr && size > 0)) {
        return H264_ERR_INVALID_ARGUMENT;
    }
    if (h->nal->nal_unit_type != NAL_UNIT_TYPE_SPS) {
        return H264_ERR_UNSUPPORTED;
    }
    if (size < 1) {
        return H264_ERR_BUFFER_TOO_SMALL;
    }
    // This byte lies outside the writer, so it does not count as a preceding zero for emulation
    // prevention.
    buf[0] = 0;
    RbspWriter writer(buf + 1, (size_t)size - 1);
    const nal_t& nal = *h->nal;
    const sps_t& sps = *h->sps;
    // On an error from here on, buf can already hold part of the unit, so its contents count only
    // when the result is positive.
    H264_TRY(nalHeader(writer, nal));
    H264_TRY(seqParameterSetData(writer, sps));
    H264_TRY(writer.trailingBits());
    return 1 + (int)writer.size();
}

} // extern "C"
