// H.264 NAL units in Annex B byte streams: finding them, reading their header
// and, for a sequence parameter set, every field (VUI, HRD parameters and
// scaling lists included); writing a sequence parameter set back.
//
// Field names follow the syntax tables of ITU-T H.264 (7.3.1, 7.3.2.1.1,
// E.1.1, E.1.2); the names of older editions are kept where the calling code
// uses them (num_ref_frames, num_reorder_frames).
//
// Reading is strict: every read is bounds-checked, every value the standard
// gives a range for is checked against it, and anything that could not be
// written back byte for byte is refused. So an SPS that reads successfully
// and is not changed is written back identically.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Results: a byte count (>= 0) or one of these.
enum {
    H264_ERR_NO_START_CODE = -1,    // the buffer does not start with a start code
    H264_ERR_TRUNCATED = -2,        // the data ends before the syntax does
    H264_ERR_OUT_OF_RANGE = -3,     // a value outside the range the standard allows
    H264_ERR_SYNTAX = -4,           // a forbidden bit or byte pattern, bad trailing bits
    H264_ERR_UNSUPPORTED = -5,      // writing a NAL unit type other than an SPS
    H264_ERR_BUFFER_TOO_SMALL = -6, // the output does not fit the given size
    H264_ERR_INVALID_ARGUMENT = -7, // null pointers, negative sizes
};

enum {
    NAL_UNIT_TYPE_UNSPECIFIED = 0,
    NAL_UNIT_TYPE_CODED_SLICE_NON_IDR = 1,
    NAL_UNIT_TYPE_CODED_SLICE_IDR = 5,
    NAL_UNIT_TYPE_SEI = 6,
    NAL_UNIT_TYPE_SPS = 7,
    NAL_UNIT_TYPE_PPS = 8,
    NAL_UNIT_TYPE_AUD = 9,
};

#define H264_EXTENDED_SAR 255
#define H264_MAX_CPB_CNT 32
#define H264_MAX_REF_FRAMES_IN_PIC_ORDER_CNT_CYCLE 255
#define H264_MAX_SCALING_LISTS 12

typedef struct {
    int forbidden_zero_bit;
    int nal_ref_idc;
    int nal_unit_type;
} nal_t;

// hrd_parameters() (E.1.2).
typedef struct {
    int cpb_cnt_minus1; // 0..31
    int bit_rate_scale;
    int cpb_size_scale;
    uint32_t bit_rate_value_minus1[H264_MAX_CPB_CNT];
    uint32_t cpb_size_value_minus1[H264_MAX_CPB_CNT];
    int cbr_flag[H264_MAX_CPB_CNT];
    int initial_cpb_removal_delay_length_minus1;
    int cpb_removal_delay_length_minus1;
    int dpb_output_delay_length_minus1;
    int time_offset_length;
} hrd_t;

// vui_parameters() (E.1.1).
typedef struct {
    int aspect_ratio_info_present_flag;
    int aspect_ratio_idc;
    int sar_width;
    int sar_height;
    int overscan_info_present_flag;
    int overscan_appropriate_flag;
    int video_signal_type_present_flag;
    int video_format;
    int video_full_range_flag;
    int colour_description_present_flag;
    int colour_primaries;
    int transfer_characteristics;
    int matrix_coefficients;
    int chroma_loc_info_present_flag;
    int chroma_sample_loc_type_top_field;    // 0..5
    int chroma_sample_loc_type_bottom_field; // 0..5
    int timing_info_present_flag;
    uint32_t num_units_in_tick; // > 0
    uint32_t time_scale;        // > 0
    int fixed_frame_rate_flag;
    int nal_hrd_parameters_present_flag;
    hrd_t nal_hrd_parameters;
    int vcl_hrd_parameters_present_flag;
    hrd_t vcl_hrd_parameters;
    int low_delay_hrd_flag;
    int pic_struct_present_flag;
    int bitstream_restriction_flag;
    int motion_vectors_over_pic_boundaries_flag;
    int max_bytes_per_pic_denom;       // 0..16
    int max_bits_per_mb_denom;         // 0..16
    int log2_max_mv_length_horizontal; // 0..16
    int log2_max_mv_length_vertical;   // 0..16
    int num_reorder_frames;            // max_num_reorder_frames, 0..16
    int max_dec_frame_buffering;       // 0..16
} vui_t;

// seq_parameter_set_data() (7.3.2.1.1). A field whose syntax element is not
// present reads as 0, except chroma_format_idc, which reads as the value the
// standard infers (1).
typedef struct {
    int profile_idc;
    int constraint_set0_flag;
    int constraint_set1_flag;
    int constraint_set2_flag;
    int constraint_set3_flag;
    int constraint_set4_flag;
    int constraint_set5_flag;
    int reserved_zero_2bits;
    int level_idc;
    int seq_parameter_set_id; // 0..31
    int chroma_format_idc;    // 0..3
    int separate_colour_plane_flag;
    int bit_depth_luma_minus8;   // 0..6
    int bit_depth_chroma_minus8; // 0..6
    int qpprime_y_zero_transform_bypass_flag;
    int seq_scaling_matrix_present_flag;
    // Lists 0..5 are 4x4 (16 entries), 6..11 are 8x8 (64 entries); 4:4:4
    // streams carry all 12, others the first 8. delta_scale (-128..127) is
    // kept as coded: the list ends at the first delta that makes nextScale
    // 0, and the entries after it are 0 and not written.
    int seq_scaling_list_present_flag[H264_MAX_SCALING_LISTS];
    int delta_scale[H264_MAX_SCALING_LISTS][64];
    int log2_max_frame_num_minus4; // 0..12
    int pic_order_cnt_type;        // 0..2
    int log2_max_pic_order_cnt_lsb_minus4; // 0..12
    int delta_pic_order_always_zero_flag;
    int offset_for_non_ref_pic;         // -(2^31-1)..2^31-1
    int offset_for_top_to_bottom_field; // -(2^31-1)..2^31-1
    int num_ref_frames_in_pic_order_cnt_cycle; // 0..255
    int offset_for_ref_frame[H264_MAX_REF_FRAMES_IN_PIC_ORDER_CNT_CYCLE];
    int num_ref_frames; // max_num_ref_frames, 0..16
    int gaps_in_frame_num_value_allowed_flag;
    uint32_t pic_width_in_mbs_minus1;
    uint32_t pic_height_in_map_units_minus1;
    int frame_mbs_only_flag;
    int mb_adaptive_frame_field_flag;
    int direct_8x8_inference_flag;
    int frame_cropping_flag;
    // The cropped picture must keep at least one sample in each direction.
    uint32_t frame_crop_left_offset;
    uint32_t frame_crop_right_offset;
    uint32_t frame_crop_top_offset;
    uint32_t frame_crop_bottom_offset;
    int vui_parameters_present_flag;
    vui_t vui;
} sps_t;

typedef struct {
    nal_t* nal;
    sps_t* sps;
} h264_stream_t;

// A zeroed stream; null when memory runs out. h264_free accepts null.
h264_stream_t* h264_new(void);
void h264_free(h264_stream_t* h);

// Finds the NAL unit at the start of buf: optional zero bytes, a start code
// 00 00 01, then the NAL unit, which ends before the next 00 00 00 or 00 00 01
// or at the end of the buffer, trailing zero bytes excluded. *nal_start is the
// offset of its first byte (the start code's length, leading zeros included),
// *nal_end the offset just past its last byte. Returns the NAL unit's length
// (> 0), or H264_ERR_NO_START_CODE when buf does not begin with zero bytes
// and a start code, or the NAL unit would be empty.
int find_nal_unit(const uint8_t* buf, int size, int* nal_start, int* nal_end);

// Reads one NAL unit (without start code, emulation prevention bytes still
// in) of exactly size bytes. The header goes to h->nal; an SPS also goes to
// h->sps. Other NAL unit types are read for their header only; their payload
// is not looked at. Returns size, or an error; on error h is left unchanged.
int read_nal_unit(h264_stream_t* h, const uint8_t* buf, int size);

// Writes h->nal and h->sps as one NAL unit with emulation prevention bytes
// inserted, after a single zero byte that is counted in the result (callers
// overwrite it with their start code). Only SPS units can be written; other
// types give H264_ERR_UNSUPPORTED. Returns the number of bytes written, or an
// error when a field is out of range or the output does not fit; it never
// writes past buf + size.
int write_nal_unit(h264_stream_t* h, uint8_t* buf, int size);

#ifdef __cplusplus
}
#endif
