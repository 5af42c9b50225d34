// Arbitrary bytes as one NAL unit (and as a byte stream for find_nal_unit).
// Whatever reads as an SPS must write back byte for byte and read back the
// same; the decoder's fix-up, written into the room it gives, must read back
// as written; nothing may write past the size it is given.
#include "h264_stream.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition) {
        abort();
    }
}

bool sameStream(const h264_stream_t* a, const h264_stream_t* b)
{
    return memcmp(a->nal, b->nal, sizeof(nal_t)) == 0 && memcmp(a->sps, b->sps, sizeof(sps_t)) == 0;
}

// Writes into a heap buffer of exactly room bytes and reads the result back.
// A changed structure may hold fields of branches that are not written, so
// the re-read one is compared by what it writes.
void writeAndReread(h264_stream_t* h, int room, bool unchanged)
{
    std::vector<uint8_t> out((size_t)room);
    const int written = write_nal_unit(h, out.data(), room);
    if (written < 0) {
        check(written == H264_ERR_BUFFER_TOO_SMALL);
        return;
    }
    check(written >= 2 && written <= room && out[0] == 0);
    h264_stream_t* again = h264_new();
    check(read_nal_unit(again, out.data() + 1, written - 1) == written - 1);
    if (unchanged) {
        check(sameStream(h, again));
    }
    check(again->sps->num_ref_frames == h->sps->num_ref_frames);
    std::vector<uint8_t> rewritten((size_t)room);
    check(write_nal_unit(again, rewritten.data(), room) == written);
    check(memcmp(out.data(), rewritten.data(), (size_t)written) == 0);
    h264_free(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > INT_MAX / 2) {
        return 0;
    }
    const int length = (int)size;
    int start = -1;
    int end = -1;
    const int found = find_nal_unit(data, length, &start, &end);
    if (found > 0) {
        check(start >= 3 && start < end && end <= length && found == end - start);
    }

    h264_stream_t* h = h264_new();
    const int read = read_nal_unit(h, data, length);
    if (read < 0 || h->nal->nal_unit_type != NAL_UNIT_TYPE_SPS) {
        h264_free(h);
        return 0;
    }
    check(read == length);

    // Unchanged: the same bytes, behind the leading zero byte.
    std::vector<uint8_t> out(size + 1);
    check(write_nal_unit(h, out.data(), length + 1) == length + 1);
    check(out[0] == 0 && memcmp(out.data() + 1, data, size) == 0);
    std::vector<uint8_t> tight(size);
    check(write_nal_unit(h, tight.data(), length) == H264_ERR_BUFFER_TOO_SMALL);
    writeAndReread(h, length + 1, true);

    // The decoder's fix-up, in the room it gives the writer.
    h->sps->num_ref_frames = 1;
    h->sps->vui.max_dec_frame_buffering = 1;
    if (!h->sps->vui.bitstream_restriction_flag) {
        h->sps->vui.bitstream_restriction_flag = 1;
        h->sps->vui.motion_vectors_over_pic_boundaries_flag = 1;
        h->sps->vui.max_bytes_per_pic_denom = 2;
        h->sps->vui.max_bits_per_mb_denom = 1;
        h->sps->vui.log2_max_mv_length_horizontal = 16;
        h->sps->vui.log2_max_mv_length_vertical = 16;
        h->sps->vui.num_reorder_frames = 0;
    }
    writeAndReread(h, length + 16, false);
    h264_free(h);
    return 0;
}
