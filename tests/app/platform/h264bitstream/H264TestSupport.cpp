/*
 * Builds, cuts up, parses and rewrites H.264 parameter sets for tests, then checks the parser
 * against FFmpeg. A bit writer assembles raw payloads and escapes them; Annex B streams are split
 * into spans, from which SPS units go to the parser and back through the writer. In parallel,
 * FFmpeg runs as a child process to encode sample streams, log its own reading of the headers, or
 * hash decoded frames. The two paths meet in the comparison, which walks FFmpeg's log in bitstream
 * order and looks up the parsed value for each element.
 */
#include "H264TestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

// POSIX leaves this declaration to the program. It is handed to the spawn call so that the child
// inherits the environment of the tests.
extern char** environ;

namespace h264test {

// Appends the low bits of value, highest first, and a count of 0 writes nothing. On an empty
// writer, u(3, 5) stores 101 at the top of a fresh byte, giving 0xA0.
void BitWriter::u(int bits, uint64_t value)
{
    for (int i = bits - 1; i >= 0; i--) {
        // bitPos_ counts the bits already used in the last byte, so 0 means that byte is full or
        // none exists yet. The push has to precede the write to back().
        if (bitPos_ == 0) {
            bytes_.push_back(0);
        }
        if ((value >> i) & 1u) {
            bytes_.back() |= (uint8_t)(0x80u >> bitPos_);
        }
        bitPos_ = (bitPos_ + 1) % 8;
    }
}

// Exp-Golomb code: value + 1 in binary, preceded by one zero fewer than it has digits. For value 3
// the code is 4, length stops at 2, and the output is 00 then 100. Value 0 gives the single bit 1.
void BitWriter::ue(uint64_t value)
{
    const uint64_t code = value + 1;
    int length = 0;
    while ((code >> length) > 1) {
        length++;
    }
    u(length, 0);
    u(length + 1, code);
}

// Folds signed values onto the unsigned code: positives take the odd numbers, zero and negatives
// the even ones. So 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
void BitWriter::se(int64_t value)
{
    ue(value > 0 ? (uint64_t)(2 * value - 1) : (uint64_t)(-2 * value));
}

// Ends the payload with a stop bit and pads to a byte boundary. If the writer is already aligned,
// this still adds a whole byte, 0x80, because the stop bit is mandatory.
void BitWriter::trailingBits()
{
    u(1, 1);
    while (bitPos_ != 0) {
        u(1, 0);
    }
}

// Works on a copy, so bytes_ stays unescaped and writing may continue afterwards.
std::vector<uint8_t> BitWriter::escaped() const
{
    return escape(bytes_);
}

// Inserts emulation prevention bytes so that the payload can't contain a start code. 00 00 01
// becomes 00 00 03 01.
std::vector<uint8_t> escape(const std::vector<uint8_t>& rbsp)
{
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // Only bytes 0 to 3 are ambiguous after two zeros. The count restarts after the inserted
        // 3, and the current byte is then counted anew, so zeros never exceeds 2. Four zero bytes
        // come out as 00 00 03 00 00, before the end rule below.
        if (zeros == 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    // A unit must not end in a zero byte, since that zero would be taken for part of the next
    // start code. A closing 3 keeps it apart.
    if (!out.empty() && out.back() == 0) {
        out.push_back(3);
    }
    return out;
}

// Finds the three-byte start codes and returns one span per unit: where its start code begins,
// where its header byte lies, and where the unit ends. For 00 00 00 01 67 00 00 01 68 the spans
// are {0, 4, 5} and {5, 8, 9}. Bytes before the first start code, other than zeros touching it,
// belong to no span.
std::vector<NalSpan> splitAnnexB(const std::vector<uint8_t>& s)
{
    std::vector<NalSpan> spans;
    // Written as i + 2 < size because size - 2 would wrap around for streams shorter than two
    // bytes.
    for (size_t i = 0; i + 2 < s.size(); i++) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            size_t begin = i;
            // Extra zeros ahead of a start code are counted with that start code, not with the
            // previous unit. The bound on the previous header keeps that unit's end from falling
            // before its header.
            while (begin > 0 && s[begin - 1] == 0 && (spans.empty() || begin - 1 >= spans.back().header)) {
                begin--;
            }
            if (!spans.empty()) {
                spans.back().end = begin;
            }
            // The end is provisional: it reaches to the end of the stream until a later start code
            // shortens it.
            spans.push_back({begin, i + 3, s.size()});
            // Together with the loop's own increment this resumes at the header byte.
            i += 2;
        }
    }
    return spans;
}

// Copies out the SPS units without their start codes, header byte first and still escaped, which
// is the form readSps takes.
std::vector<std::vector<uint8_t>> spsUnits(const std::vector<uint8_t>& stream)
{
    std::vector<std::vector<uint8_t>> units;
    for (const NalSpan& span : splitAnnexB(stream)) {
        // A start code at the very end of the stream leaves an empty span whose header index
        // equals the stream size, so the length test must come before the read. The low five bits
        // of the header byte hold the unit type.
        if (span.end > span.header && (stream[span.header] & 0x1F) == NAL_UNIT_TYPE_SPS) {
            units.emplace_back(stream.begin() + (long)span.header, stream.begin() + (long)span.end);
        }
    }
    return units;
}

// Limits the stream to one reference frame and one buffered frame. The other restriction fields
// are filled in only when the stream carried none; values it did carry are kept.
void applyDecoderFixup(sps_t* sps)
{
    sps->num_ref_frames = 1;
    sps->vui.max_dec_frame_buffering = 1;
    if (!sps->vui.bitstream_restriction_flag) {
        sps->vui.bitstream_restriction_flag = 1;
        sps->vui.motion_vectors_over_pic_boundaries_flag = 1;
        sps->vui.max_bytes_per_pic_denom = 2;
        sps->vui.max_bits_per_mb_denom = 1;
        sps->vui.log2_max_mv_length_horizontal = 16;
        sps->vui.log2_max_mv_length_vertical = 16;
        sps->vui.num_reorder_frames = 0;
    }
}

// Rewrites the first unit of entry with the low-delay limits and keeps the bytes in front of it.
// If the unit can't be found, parsed or written, or already has both limits, entry comes back byte
// for byte. Bytes of entry beyond the unit's end are not carried over.
std::vector<uint8_t> decoderSpsFixup(const std::vector<uint8_t>& entry)
{
    // The decode buffer: the entry plus the padding and the room for a
    // rewritten SPS the decoder reserves.
    std::vector<uint8_t> buffer(entry.size() + 64 + 16, 0xEE);
    const int length = (int)entry.size();
    int offset = 0;
    int s = 0;
    int end = 0;
    if (find_nal_unit(entry.data(), length, &s, &end) < 0) {
        return entry;
    }
    StreamPtr h(h264_new());
    if (read_nal_unit(h.get(), entry.data() + s, end - s) < 0) {
        return entry;
    }
    if (h->sps->num_ref_frames == 1 && h->sps->vui.max_dec_frame_buffering == 1) {
        return entry;
    }
    applyDecoderFixup(h->sps);
    // The writer puts one extra byte ahead of the unit, so it starts one byte early to make the
    // header land at s. The room allows the rewritten SPS to grow by up to 16 bytes over what
    // followed s, well inside the buffer.
    const int r = write_nal_unit(h.get(), buffer.data() + offset + s - 1, length - s + 16);
    if (r < 0) {
        return entry;
    }
    // Must follow the write: copying the first s bytes restores the start code's last byte, which
    // the writer's extra leading byte has just overwritten.
    memcpy(buffer.data() + offset, entry.data(), (size_t)s);
    // The count r includes that extra byte. With s = 4 and r = 20, the unit fills bytes 4 to 22
    // and the result is 23 bytes long.
    offset += s + r - 1;
    buffer.resize((size_t)offset);
    return buffer;
}

// Expects a unit without start code, beginning at its header byte. The result is null when parsing
// fails or the unit is of another type; in the latter case *result still holds the non-negative
// return value, which tells the two apart. Passing null for result is allowed.
StreamPtr readSps(const std::vector<uint8_t>& nal, int* result)
{
    StreamPtr h(h264_new());
    const int r = read_nal_unit(h.get(), nal.data(), (int)nal.size());
    if (result != nullptr) {
        *result = r;
    }
    if (r < 0 || h->nal->nal_unit_type != NAL_UNIT_TYPE_SPS) {
        return nullptr;
    }
    return h;
}

// Serialises into a buffer of room bytes, which must not be negative, and returns the unit without
// start code so that it can go straight back into readSps. An empty vector means failure or no
// payload; *result keeps the writer's raw return value.
std::vector<uint8_t> writeSps(h264_stream_t* h, int* result, int room)
{
    std::vector<uint8_t> buffer((size_t)room);
    const int r = write_nal_unit(h, buffer.data(), room);
    if (result != nullptr) {
        *result = r;
    }
    if (r < 1) {
        return {};
    }
    // Byte 0 is the writer's extra leading byte, not part of the unit.
    return std::vector<uint8_t>(buffer.begin() + 1, buffer.begin() + r);
}

// --- files and processes ----------------------------------------------------

std::string makeTempDir()
{
    const char* tmp = getenv("TMPDIR");
    // An unset and an empty TMPDIR are treated alike, otherwise an empty one would place the
    // directory at the file system root.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qvh264-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy. On
    // failure the function returns an empty string.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    return mkdtemp(name.data()) != nullptr ? std::string(name.data()) : std::string();
}

void removeTree(const std::string& path)
{
    // The error_code overload reports failure through ec instead of throwing, and ec is ignored,
    // so cleanup can't fail a test.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// A file that can't be opened yields an empty vector, the same as an empty file.
std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

namespace {

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// Runs a program found through PATH, waits for it and returns its exit code and both outputs. args
// must hold at least the program name. Output goes to files, not pipes, so a child that writes a
// lot to both streams can't block on a full pipe while the parent waits.
ProcessResult run(const std::vector<std::string>& args, const std::string& scratchDir)
{
    // Shared by all calls in the process, so concurrent runs in one scratch directory get
    // different file names.
    static std::atomic<unsigned> counter{0};
    const std::string base = scratchDir + "/run" + std::to_string(counter++);
    const std::string outPath = base + ".out";
    const std::string errPath = base + ".err";
    // argv needs writable char pointers, and these point into copy, which must therefore stay
    // alive and unchanged until the spawn.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With empty input, a child that reads stdin sees end of file at once instead of waiting on
    // the terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ProcessResult result;
    pid_t pid = -1;
    int status = 0;
    // The exit code is set only after a normal exit. If the spawn fails or a signal ends the
    // child, result.exitCode keeps its initial value.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
        waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read after the wait, when the child has finished writing. Files that were never created read
    // as empty text.
    result.out = readText(outPath);
    result.err = readText(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return result;
}

// Encodes a generated test pattern to a raw H.264 file at path, replacing an existing one. error
// must not be null, but is written only on failure.
bool encodeX264(const std::string& path, const std::string& size, const std::string& pixFmt,
                const std::vector<std::string>& extra, int frames, const std::string& scratchDir,
                std::string* error)
{
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y",
                                     "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30",
                                     "-frames:v", std::to_string(frames), "-pix_fmt", pixFmt, "-c:v", "libx264"};
    // FFmpeg applies options to the next file named, so the extra ones have to stand before path.
    // Coming after the codec choice, they can also override earlier options.
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-f", "h264", path});
    ProcessResult r = run(args, scratchDir);
    if (r.exitCode != 0) {
        *error = "ffmpeg failed (" + std::to_string(r.exitCode) + "): " + r.err;
        return false;
    }
    return true;
}

// Has FFmpeg log the headers while copying the stream, and collects one block of fields per SPS in
// log order. Blocks are returned even when the exit code is not zero, so callers need to look at
// both.
std::vector<TraceBlock> traceSps(const std::string& path, const std::string& scratchDir, int* exitCode)
{
    // The trace is printed at info level, so a quieter setting would leave nothing to parse. It
    // arrives on stderr, hence r.err below.
    ProcessResult r = run({"ffmpeg", "-nostdin", "-hide_banner", "-v", "info", "-f", "h264", "-i", path, "-c", "copy",
                           "-bsf:v", "trace_headers", "-f", "null", "-"},
                          scratchDir);
    *exitCode = r.exitCode;
    std::vector<TraceBlock> blocks;
    bool inSps = false;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        const size_t tag = line.find("[trace_headers @ ");
        const size_t close = line.find("] ", tag == std::string::npos ? 0 : tag);
        // A line from another source closes the current block; later fields are skipped until the
        // next SPS heading.
        if (tag == std::string::npos || close == std::string::npos) {
            inSps = false;
            continue;
        }
        const std::string text = line.substr(close + 2);
        if (text == "Sequence Parameter Set") {
            blocks.emplace_back();
            inSps = true;
            continue;
        }
        if (!inSps) {
            continue;
        }
        // A field line has five words: position, name, bits, an equals sign and the value, as in
        // "24 level_idc 00011110 = 30". Anything else, such as the heading of another header type,
        // ends the block.
        std::istringstream words(text);
        std::string position, name, bits, equals, value;
        if (!(words >> position >> name >> bits >> equals >> value) || equals != "=" ||
            position.find_first_not_of("0123456789") != std::string::npos) {
            inSps = false;
            continue;
        }
        blocks.back().push_back({name, std::stoll(value)});
    }
    return blocks;
}

// Returns the first field of that exact name, subscript included. INT64_MIN stands for absent, so
// a real 0 stays distinguishable.
int64_t traceValue(const TraceBlock& block, const std::string& name)
{
    for (const TraceField& f : block) {
        if (f.name == name) {
            return f.value;
        }
    }
    return INT64_MIN;
}

namespace {

using Getter = std::function<int64_t(const sps_t&)>;

// Maps FFmpeg's element names to readers of the parsed SPS. Widening to int64_t lets fields of
// different types be compared with the logged values in one way. The table is built on the first
// call and then reused.
const std::map<std::string, Getter>& scalarFields()
{
    static const std::map<std::string, Getter> fields = {
        {"profile_idc", [](const sps_t& s) { return s.profile_idc; }},
        {"constraint_set0_flag", [](const sps_t& s) { return s.constraint_set0_flag; }},
        {"constraint_set1_flag", [](const sps_t& s) { return s.constraint_set1_flag; }},
        {"constraint_set2_flag", [](const sps_t& s) { return s.constraint_set2_flag; }},
        {"constraint_set3_flag", [](const sps_t& s) { return s.constraint_set3_flag; }},
        {"constraint_set4_flag", [](const sps_t& s) { return s.constraint_set4_flag; }},
        {"constraint_set5_flag", [](const sps_t& s) { return s.constraint_set5_flag; }},
        {"reserved_zero_2bits", [](const sps_t& s) { return s.reserved_zero_2bits; }},
        {"level_idc", [](const sps_t& s) { return s.level_idc; }},
        {"seq_parameter_set_id", [](const sps_t& s) { return s.seq_parameter_set_id; }},
        {"chroma_format_idc", [](const sps_t& s) { return s.chroma_format_idc; }},
        {"separate_colour_plane_flag", [](const sps_t& s) { return s.separate_colour_plane_flag; }},
        {"bit_depth_luma_minus8", [](const sps_t& s) { return s.bit_depth_luma_minus8; }},
        {"bit_depth_chroma_minus8", [](const sps_t& s) { return s.bit_depth_chroma_minus8; }},
        {"qpprime_y_zero_transform_bypass_flag", [](const sps_t& s) { return s.qpprime_y_zero_transform_bypass_flag; }},
        {"seq_scaling_matrix_present_flag", [](const sps_t& s) { return s.seq_scaling_matrix_present_flag; }},
        {"log2_max_frame_num_minus4", [](const sps_t& s) { return s.log2_max_frame_num_minus4; }},
        {"pic_order_cnt_type", [](const sps_t& s) { return s.pic_order_cnt_type; }},
        {"log2_max_pic_order_cnt_lsb_minus4", [](const sps_t& s) { return s.log2_max_pic_order_cnt_lsb_minus4; }},
        {"delta_pic_order_always_zero_flag", [](const sps_t& s) { return s.delta_pic_order_always_zero_flag; }},
        {"offset_for_non_ref_pic", [](const sps_t& s) { return s.offset_for_non_ref_pic; }},
        {"offset_for_top_to_bottom_field", [](const sps_t& s) { return s.offset_for_top_to_bottom_field; }},
        {"num_ref_frames_in_pic_order_cnt_cycle",
         [](const sps_t& s) { return s.num_ref_frames_in_pic_order_cnt_cycle; }},
        // FFmpeg uses the names of the current edition for these three.
        {"max_num_ref_frames", [](const sps_t& s) { return s.num_ref_frames; }},
        {"gaps_in_frame_num_allowed_flag", [](const sps_t& s) { return s.gaps_in_frame_num_value_allowed_flag; }},
        {"max_num_reorder_frames", [](const sps_t& s) { return s.vui.num_reorder_frames; }},
        {"pic_width_in_mbs_minus1", [](const sps_t& s) { return s.pic_width_in_mbs_minus1; }},
        {"pic_height_in_map_units_minus1", [](const sps_t& s) { return s.pic_height_in_map_units_minus1; }},
        {"frame_mbs_only_flag", [](const sps_t& s) { return s.frame_mbs_only_flag; }},
        {"mb_adaptive_frame_field_flag", [](const sps_t& s) { return s.mb_adaptive_frame_field_flag; }},
        {"direct_8x8_inference_flag", [](const sps_t& s) { return s.direct_8x8_inference_flag; }},
        {"frame_cropping_flag", [](const sps_t& s) { return s.frame_cropping_flag; }},
        {"frame_crop_left_offset", [](const sps_t& s) { return s.frame_crop_left_offset; }},
        {"frame_crop_right_offset", [](const sps_t& s) { return s.frame_crop_right_offset; }},
        {"frame_crop_top_offset", [](const sps_t& s) { return s.frame_crop_top_offset; }},
        {"frame_crop_bottom_offset", [](const sps_t& s) { return s.frame_crop_bottom_offset; }},
        {"vui_parameters_present_flag", [](const sps_t& s) { return s.vui_parameters_present_flag; }},
        {"aspect_ratio_info_present_flag", [](const sps_t& s) { return s.vui.aspect_ratio_info_present_flag; }},
        {"aspect_ratio_idc", [](const sps_t& s) { return s.vui.aspect_ratio_idc; }},
        {"sar_width", [](const sps_t& s) { return s.vui.sar_width; }},
        {"sar_height", [](const sps_t& s) { return s.vui.sar_height; }},
        {"overscan_info_present_flag", [](const sps_t& s) { return s.vui.overscan_info_present_flag; }},
        {"overscan_appropriate_flag", [](const sps_t& s) { return s.vui.overscan_appropriate_flag; }},
        {"video_signal_type_present_flag", [](const sps_t& s) { return s.vui.video_signal_type_present_flag; }},
        {"video_format", [](const sps_t& s) { return s.vui.video_format; }},
        {"video_full_range_flag", [](const sps_t& s) { return s.vui.video_full_range_flag; }},
        {"colour_description_present_flag", [](const sps_t& s) { return s.vui.colour_description_present_flag; }},
        {"colour_primaries", [](const sps_t& s) { return s.vui.colour_primaries; }},
        {"transfer_characteristics", [](const sps_t& s) { return s.vui.transfer_characteristics; }},
        {"matrix_coefficients", [](const sps_t& s) { return s.vui.matrix_coefficients; }},
        {"chroma_loc_info_present_flag", [](const sps_t& s) { return s.vui.chroma_loc_info_present_flag; }},
        {"chroma_sample_loc_type_top_field", [](const sps_t& s) { return s.vui.chroma_sample_loc_type_top_field; }},
        {"chroma_sample_loc_type_bottom_field",
         [](const sps_t& s) { return s.vui.chroma_sample_loc_type_bottom_field; }},
        {"timing_info_present_flag", [](const sps_t& s) { return s.vui.timing_info_present_flag; }},
        {"num_units_in_tick", [](const sps_t& s) { return s.vui.num_units_in_tick; }},
        {"time_scale", [](const sps_t& s) { return s.vui.time_scale; }},
        {"fixed_frame_rate_flag", [](const sps_t& s) { return s.vui.fixed_frame_rate_flag; }},
        {"nal_hrd_parameters_present_flag", [](const sps_t& s) { return s.vui.nal_hrd_parameters_present_flag; }},
        {"vcl_hrd_parameters_present_flag", [](const sps_t& s) { return s.vui.vcl_hrd_parameters_present_flag; }},
        {"low_delay_hrd_flag", [](const sps_t& s) { return s.vui.low_delay_hrd_flag; }},
        {"pic_struct_present_flag", [](const sps_t& s) { return s.vui.pic_struct_present_flag; }},
        {"bitstream_restriction_flag", [](const sps_t& s) { return s.vui.bitstream_restriction_flag; }},
        {"motion_vectors_over_pic_boundaries_flag",
         [](const sps_t& s) { return s.vui.motion_vectors_over_pic_boundaries_flag; }},
        {"max_bytes_per_pic_denom", [](const sps_t& s) { return s.vui.max_bytes_per_pic_denom; }},
        {"max_bits_per_mb_denom", [](const sps_t& s) { return s.vui.max_bits_per_mb_denom; }},
        {"log2_max_mv_length_horizontal", [](const sps_t& s) { return s.vui.log2_max_mv_length_horizontal; }},
        {"log2_max_mv_length_vertical", [](const sps_t& s) { return s.vui.log2_max_mv_length_vertical; }},
        {"max_dec_frame_buffering", [](const sps_t& s) { return s.vui.max_dec_frame_buffering; }},
    };
    return fields;
}

// Looks up an element in one HRD set. For an unknown name or a subscript outside the arrays it
// returns false and leaves *value alone, so the caller can go on to other tables.
bool hrdField(const hrd_t& hrd, const std::string& name, int index, int64_t* value)
{
    if (name == "cpb_cnt_minus1") {
        *value = hrd.cpb_cnt_minus1;
    }
    else if (name == "bit_rate_scale") {
        *value = hrd.bit_rate_scale;
    }
    else if (name == "cpb_size_scale") {
        *value = hrd.cpb_size_scale;
    }
    else if (name == "initial_cpb_removal_delay_length_minus1") {
        *value = hrd.initial_cpb_removal_delay_length_minus1;
    }
    else if (name == "cpb_removal_delay_length_minus1") {
        *value = hrd.cpb_removal_delay_length_minus1;
    }
    else if (name == "dpb_output_delay_length_minus1") {
        *value = hrd.dpb_output_delay_length_minus1;
    }
    else if (name == "time_offset_length") {
        *value = hrd.time_offset_length;
    }
    else if (index >= 0 && index < H264_MAX_CPB_CNT && name == "bit_rate_value_minus1") {
        *value = hrd.bit_rate_value_minus1[index];
    }
    else if (index >= 0 && index < H264_MAX_CPB_CNT && name == "cpb_size_value_minus1") {
        *value = hrd.cpb_size_value_minus1[index];
    }
    else if (index >= 0 && index < H264_MAX_CPB_CNT && name == "cbr_flag") {
        *value = hrd.cbr_flag[index];
    }
    else {
        return false;
    }
    return true;
}

} // namespace

// Checks the parsed SPS against one trace block; an empty result means agreement. The walk is
// driven by the trace, so fields it doesn't mention are not compared. Order matters, because some
// names repeat and get their meaning from an element seen earlier: list and hrd carry that
// context.
std::vector<std::string> compareWithTrace(const h264_stream_t& h, const TraceBlock& trace)
{
    std::vector<std::string> mismatches;
    const sps_t& s = *h.sps;
    const hrd_t* hrd = &s.vui.nal_hrd_parameters;
    int list = -1;
    for (const TraceField& f : trace) {
        std::string name = f.name;
        int index = -1;
        const size_t bracket = name.find('[');
        if (bracket != std::string::npos) {
            // Splits a subscripted name: "cbr_flag[2]" gives index 2 and name "cbr_flag". atoi
            // stops at the closing bracket. Names without a subscript keep index -1.
            index = std::atoi(name.c_str() + bracket + 1);
            name = name.substr(0, bracket);
        }
        int64_t ours = 0;
        bool known = true;
        if (name == "forbidden_zero_bit") {
            ours = h.nal->forbidden_zero_bit;
        }
        else if (name == "nal_ref_idc") {
            ours = h.nal->nal_ref_idc;
        }
        else if (name == "nal_unit_type") {
            ours = h.nal->nal_unit_type;
        }
        else if (name == "rbsp_stop_one_bit") {
            ours = 1;
        }
        else if (name == "rbsp_alignment_zero_bit") {
            ours = 0;
        }
        else if (name == "seq_scaling_list_present_flag" && index >= 0 && index < H264_MAX_SCALING_LISTS) {
            // The delta_scale entries that follow name only their position within a list, so the
            // list number has to be remembered here.
            list = index;
            ours = s.seq_scaling_list_present_flag[index];
        }
        else if (name == "delta_scale" && list >= 0 && index >= 0 && index < 64) {
            ours = s.delta_scale[list][index];
        }
        else if (name == "offset_for_ref_frame" && index >= 0 &&
                 index < H264_MAX_REF_FRAMES_IN_PIC_ORDER_CNT_CYCLE) {
            ours = s.offset_for_ref_frame[index];
        }
        else if (hrdField(*hrd, name, index, &ours)) {
        }
        else if (index < 0 && scalarFields().count(name) != 0) {
            // Reached only without a subscript, so an indexed element can't be matched to a scalar
            // by mistake.
            ours = scalarFields().at(name)(s);
        }
        else {
            known = false;
        }
        // The HRD fields that follow belong to the VCL set.
        if (name == "vcl_hrd_parameters_present_flag") {
            hrd = &s.vui.vcl_hrd_parameters;
        }
        if (!known) {
            // Unknown names count as mismatches; otherwise an element without a lookup would go
            // unchecked unnoticed.
            mismatches.push_back("unknown element " + f.name);
        }
        else if (ours != f.value) {
            mismatches.push_back(f.name + ": trace " + std::to_string(f.value) + ", ours " + std::to_string(ours));
        }
    }
    // A parse that stopped early could agree on what it had read, so the block must reach the end
    // of the payload. Either name may come last: if the stop bit fills the final byte, no
    // alignment zeros follow.
    if (trace.empty() ||
        (trace.back().name != "rbsp_alignment_zero_bit" && trace.back().name != "rbsp_stop_one_bit")) {
        mismatches.push_back("trace does not reach the trailing bits");
    }
    return mismatches;
}

// Decodes the stream and returns one line per frame, each with timing and size as well as the
// hash. An empty result means failure or no frames, so callers should rule it out before comparing
// two results, which would otherwise match.
std::vector<std::string> frameMd5(const std::string& path, const std::string& scratchDir)
{
    ProcessResult r =
        run({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-f", "h264", "-i", path, "-f", "framemd5", "-"},
            scratchDir);
    std::vector<std::string> frames;
    if (r.exitCode != 0) {
        return frames;
    }
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // Lines starting with # are the format's own header, not frames.
        if (!line.empty() && line[0] != '#') {
            frames.push_back(line);
        }
    }
    return frames;
}

} // namespace h264test
