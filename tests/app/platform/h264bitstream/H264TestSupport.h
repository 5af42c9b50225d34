// Helpers for the H.264 bitstream tests: an independent bit writer and
// Annex B splitter (so tests do not check the library against itself), the
// ffmpeg command line, and its trace_headers output read back into fields.
#pragma once

#include "h264_stream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace h264test {

// Writes RBSP bits; escaped() adds emulation prevention bytes the way
// 7.4.1 describes, written here independently of the library.
class BitWriter {
public:
    void u(int bits, uint64_t value);
    // Exp-Golomb with any value up to 2^33, and with extra leading zeros
    // (a code longer than the value needs) when asked.
    void ue(uint64_t value);
    void se(int64_t value);
    void trailingBits();
    const std::vector<uint8_t>& rbsp() const { return bytes_; }
    std::vector<uint8_t> escaped() const;

private:
    std::vector<uint8_t> bytes_;
    int bitPos_ = 0;
};

std::vector<uint8_t> escape(const std::vector<uint8_t>& rbsp);

struct NalSpan {
    size_t begin = 0;  // first byte of the start code (leading zeros included)
    size_t header = 0; // first byte of the NAL unit
    size_t end = 0;    // one past its last byte
};

// Splits an Annex B byte stream at its start codes.
std::vector<NalSpan> splitAnnexB(const std::vector<uint8_t>& stream);

// The SPS NAL units of a stream (without start codes).
std::vector<std::vector<uint8_t>> spsUnits(const std::vector<uint8_t>& stream);

// Replaces every SPS of the stream by what rewrite returns for it.
template <class Rewrite> std::vector<uint8_t> replaceSps(const std::vector<uint8_t>& stream, Rewrite rewrite)
{
    std::vector<uint8_t> out;
    for (const NalSpan& span : splitAnnexB(stream)) {
        out.insert(out.end(), stream.begin() + (long)span.begin, stream.begin() + (long)span.header);
        std::vector<uint8_t> nal(stream.begin() + (long)span.header, stream.begin() + (long)span.end);
        if (!nal.empty() && (nal[0] & 0x1F) == NAL_UNIT_TYPE_SPS) {
            nal = rewrite(nal);
        }
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

// The whole SPS rewrite the video decoder does on one buffer entry (start
// code plus SPS): read, and unless both values are already 1, set one
// reference frame, a DPB of one frame and, when absent, a bitstream
// restriction; write back behind the entry's own start code. An entry that
// cannot be read or written comes back unchanged.
std::vector<uint8_t> decoderSpsFixup(const std::vector<uint8_t>& entry);

// The fix-up on the structure alone.
void applyDecoderFixup(sps_t* sps);

// Reads one SPS (no start code) into a fresh stream; null on failure.
struct StreamDeleter {
    void operator()(h264_stream_t* h) const { h264_free(h); }
};
using StreamPtr = std::unique_ptr<h264_stream_t, StreamDeleter>;
StreamPtr readSps(const std::vector<uint8_t>& nal, int* result = nullptr);

// write_nal_unit into a buffer of the given room; the NAL unit without the
// leading zero byte, empty on failure (the code in *result).
std::vector<uint8_t> writeSps(h264_stream_t* h, int* result = nullptr, int room = 8192);

// --- files and processes ----------------------------------------------------

std::string makeTempDir();
void removeTree(const std::string& path);
std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

struct ProcessResult {
    int exitCode = -1; // -1 when it could not run or did not exit normally
    std::string out;
    std::string err;
};

// Runs a program without a shell, stdin from /dev/null.
ProcessResult run(const std::vector<std::string>& args, const std::string& scratchDir);

// Encodes frames of the lavfi test pattern with libx264 into a raw H.264 file.
bool encodeX264(const std::string& path, const std::string& size, const std::string& pixFmt,
                const std::vector<std::string>& extra, int frames, const std::string& scratchDir,
                std::string* error);

// One syntax element as trace_headers prints it.
struct TraceField {
    std::string name;
    int64_t value = 0;
};
using TraceBlock = std::vector<TraceField>;

// Every SPS block that trace_headers prints for the stream, in order (the
// extradata copy first). *exitCode gets ffmpeg's exit code.
std::vector<TraceBlock> traceSps(const std::string& path, const std::string& scratchDir, int* exitCode);

// The value of the first element of that name; INT64_MIN when absent.
int64_t traceValue(const TraceBlock& block, const std::string& name);

// Compares the fields of a traced SPS with ours; returns the mismatches
// (empty when all agree). Every element trace_headers names must be one we
// know.
std::vector<std::string> compareWithTrace(const h264_stream_t& h, const TraceBlock& trace);

// The frame hashes of ffmpeg's framemd5 for a raw H.264 file (comments
// dropped); empty when decoding failed.
std::vector<std::string> frameMd5(const std::string& path, const std::string& scratchDir);

} // namespace h264test
