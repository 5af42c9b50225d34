// Software frames copied into pixel buffers: every sample lands where the
// buffer type puts it, whatever the layout of the frame it came from.
#include "platform/apple/avframepixelbuffer.h"

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvapple::createPixelBufferFromFrame;
using qvapple::pixelFormatTypeForFrameFormat;
using qvapple::softwareFormatForPixelFormatType;

// av_frame_free wants the address of a pointer and sets it to null. Here that is the local copy,
// which is enough because unique_ptr gives up its own pointer itself.
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Format and size must be set before av_frame_get_buffer, which computes the planes from them.
// Alignment 0 lets FFmpeg choose, so a row may be longer than its samples and code that ignores
// linesize shows up. Returns null when allocation fails, which callers assert against.
FramePtr makeFrame(AVPixelFormat format, int width, int height, AVColorRange range = AVCOL_RANGE_UNSPECIFIED)
{
    FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->color_range = range;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return nullptr;
    }
    // FFmpeg's component writer ORs its bits into the words: start from zero.
    for (int p = 0; p < AV_NUM_DATA_POINTERS && frame->buf[p] != nullptr; p++) {
        // Clears whole allocations, padding included. It walks buf and not data, since several
        // planes may lie in one allocation.
        memset(frame->buf[p]->data, 0, frame->buf[p]->size);
    }
    return frame;
}

// The picture's logical samples, spread over the whole range of the depth.
unsigned lumaAt(int x, int y, unsigned mask) { return unsigned(x * 37 + y * 91 + 5) & mask; }
// Each component has its own factors and offset, so swapped planes, pairs or rows give wrong
// values. At (0,0) luma is 5, Cb 100 and Cr 200. At (3,0) Cb is 259, which stays 259 under a
// 10-bit mask and wraps to 3 under an 8-bit one.
unsigned cbAt(int x, int y, unsigned mask) { return unsigned(x * 53 + y * 29 + 100) & mask; }
unsigned crAt(int x, int y, unsigned mask) { return unsigned(x * 17 + y * 71 + 200) & mask; }

// Puts the highest byte first, so a mismatch prints as readable text: 0x34323076 becomes "420v".
std::string fourCc(OSType type)
{
    return {char(type >> 24), char(type >> 16), char(type >> 8), char(type)};
}

// One source format and range with the buffer type they must produce; the test compares that type
// and derives everything else from the format's descriptor.
struct CopyCase {
    AVPixelFormat format;
    AVColorRange range;
    OSType expected;
};

// Subsampling and depth carry over to the type, while planar and swapped-chroma sources share the
// type of their biplanar relative. An unspecified range counts as video range, except for
// YUVJ420P, where the format itself means full range.
const CopyCase kCopyCases[] = {
    {AV_PIX_FMT_NV12, AVCOL_RANGE_MPEG, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
    {AV_PIX_FMT_NV12, AVCOL_RANGE_JPEG, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange},
    {AV_PIX_FMT_NV21, AVCOL_RANGE_UNSPECIFIED, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
    {AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
    {AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_UNSPECIFIED, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange},
    {AV_PIX_FMT_NV24, AVCOL_RANGE_MPEG, kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange},
    {AV_PIX_FMT_YUV444P, AVCOL_RANGE_JPEG, kCVPixelFormatType_444YpCbCr8BiPlanarFullRange},
    {AV_PIX_FMT_P010LE, AVCOL_RANGE_MPEG, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange},
    {AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_JPEG, kCVPixelFormatType_420YpCbCr10BiPlanarFullRange},
    {AV_PIX_FMT_P410LE, AVCOL_RANGE_MPEG, kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange},
    {AV_PIX_FMT_YUV444P10LE, AVCOL_RANGE_JPEG, kCVPixelFormatType_444YpCbCr10BiPlanarFullRange},
};

// Holds no state; it only ties the parameter type to the suite.
class AVFramePixelBufferCopyTest : public testing::TestWithParam<CopyCase> {};

// The frame is written through FFmpeg's own component writer; the buffer is
// read as the type's layout: luma words, then Cb, Cr pairs, 10-bit values
// on top of 16-bit words with zero below.
TEST_P(AVFramePixelBufferCopyTest, EverySampleLandsInTheTypesLayout)
{
    const CopyCase& c = GetParam();
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(c.format);
    // Component 0 speaks for all three, as the listed formats have one depth throughout. Depth 8
    // gives mask 255 and one byte per sample in the buffer, depth 10 gives mask 1023 and two
    // bytes.
    const int depth = desc->comp[0].depth;
    const unsigned mask = (1u << depth) - 1;
    const int bytes = depth > 8 ? 2 : 1;

    // An even size, an odd one and the smallest possible. Odd sizes check that chroma is rounded
    // up: with 4:2:0, 33x17 has 17x9 chroma samples, and 1x1 still has one.
    for (const auto& size : {std::pair{34, 18}, std::pair{33, 17}, std::pair{1, 1}}) {
        const int width = size.first, height = size.second;
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        FramePtr frame = makeFrame(c.format, width, height, c.range);
        ASSERT_NE(frame, nullptr);
        const int chromaWidth = AV_CEIL_RSHIFT(width, desc->log2_chroma_w);
        const int chromaHeight = AV_CEIL_RSHIFT(height, desc->log2_chroma_h);
        // Sized for a luma row and reused for chroma, which is never wider.
        std::vector<uint16_t> line(static_cast<size_t>(width));
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                line[size_t(x)] = uint16_t(lumaAt(x, y, mask));
            }
            // The final 2 is the size in bytes of a source element, matching uint16_t even for
            // 8-bit formats. Samples go in as plain values; the descriptor supplies the shift,
            // step and offset, so P010's high-bit placement needs no handling here.
            av_write_image_line2(line.data(), frame->data, frame->linesize, desc, 0, y, 0, width, 2);
        }
        for (int y = 0; y < chromaHeight; y++) {
            for (int x = 0; x < chromaWidth; x++) {
                line[size_t(x)] = uint16_t(cbAt(x, y, mask));
            }
            // Components 1 and 2 are Cb and Cr whatever their order in memory, so NV21 takes the
            // same path as NV12. The row is counted in chroma rows, not picture rows.
            av_write_image_line2(line.data(), frame->data, frame->linesize, desc, 0, y, 1, chromaWidth, 2);
            for (int x = 0; x < chromaWidth; x++) {
                line[size_t(x)] = uint16_t(crAt(x, y, mask));
            }
            av_write_image_line2(line.data(), frame->data, frame->linesize, desc, 0, y, 2, chromaWidth, 2);
        }

        // On success the caller owns one reference to the buffer, given back at the end of each
        // size.
        CVPixelBufferRef buffer = nullptr;
        ASSERT_EQ(createPixelBufferFromFrame(frame.get(), &buffer), kCVReturnSuccess);
        EXPECT_EQ(fourCc(CVPixelBufferGetPixelFormatType(buffer)), fourCc(c.expected));
        EXPECT_EQ(CVPixelBufferGetWidth(buffer), size_t(width));
        EXPECT_EQ(CVPixelBufferGetHeight(buffer), size_t(height));
        // Asserted, not merely expected, because the chroma loops below index plane 1 by these
        // dimensions.
        ASSERT_EQ(CVPixelBufferGetWidthOfPlane(buffer, 1), size_t(chromaWidth));
        ASSERT_EQ(CVPixelBufferGetHeightOfPlane(buffer, 1), size_t(chromaHeight));

        // A sample of the buffer as its logical value; the bits below a
        // 10-bit value must be zero.
        auto sample = [&](const uint8_t* p) -> unsigned {
            if (bytes == 1) {
                return *p;
            }
            // Reads the word as little-endian on any host. The value 5 is stored as 0x0140: its
            // low six bits are zero, and shifting right by 6 gives 5 back. The check is an EXPECT
            // because ASSERT returns without a value, which this lambda cannot do.
            unsigned word = AV_RL16(p);
            EXPECT_EQ(word & 0x3F, 0u);
            return word >> 6;
        };
        // The base addresses may be used by the CPU only while the buffer is locked, and the
        // unlock must pass the same read-only flag.
        CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
        auto* luma = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
        // Rows are stepped by the buffer's own pitch, which can exceed width times bytes and need
        // not equal the frame's linesize.
        size_t lumaPitch = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                // Stops at the first wrong sample; a misplaced plane would otherwise report up to
                // 612 failures at 34x18.
                ASSERT_EQ(sample(luma + size_t(y) * lumaPitch + size_t(x * bytes)), lumaAt(x, y, mask))
                    << "luma at " << x << "," << y;
            }
        }
        auto* chroma = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
        size_t chromaPitch = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
        for (int y = 0; y < chromaHeight; y++) {
            for (int x = 0; x < chromaWidth; x++) {
                // Each pair takes two samples: for x = 3, Cb is at byte 6 and Cr at 7 with 8 bits,
                // at bytes 12 and 14 with 10 bits.
                const uint8_t* pair = chroma + size_t(y) * chromaPitch + size_t(2 * x * bytes);
                ASSERT_EQ(sample(pair), cbAt(x, y, mask)) << "Cb at " << x << "," << y;
                ASSERT_EQ(sample(pair + bytes), crAt(x, y, mask)) << "Cr at " << x << "," << y;
            }
        }
        CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
        CVPixelBufferRelease(buffer);
    }
}

// Test names must be unique, and NV12 appears with two ranges, so the range is appended:
// nv12_limited and nv12_full.
INSTANTIATE_TEST_SUITE_P(Formats, AVFramePixelBufferCopyTest, testing::ValuesIn(kCopyCases),
                         [](const testing::TestParamInfo<CopyCase>& info) {
                             std::string name = av_get_pix_fmt_name(info.param.format);
                             name += info.param.range == AVCOL_RANGE_JPEG   ? "_full"
                                     : info.param.range == AVCOL_RANGE_MPEG ? "_limited"
                                                                            : "_unspecified";
                             return name;
                         });

TEST(AVFramePixelBufferTest, BgraRowsAreCopied)
{
    FramePtr frame = makeFrame(AV_PIX_FMT_BGRA, 5, 3);
    ASSERT_NE(frame, nullptr);
    // Five pixels of four bytes make 20 bytes a row. The rows hold 0 to 19, 40 to 59 and 80 to 99,
    // so no value occurs twice and a shifted row or byte cannot pass. Padding after a row is left
    // out of the comparison.
    for (int y = 0; y < 3; y++) {
        for (int i = 0; i < 5 * 4; i++) {
            frame->data[0][y * frame->linesize[0] + i] = uint8_t(y * 40 + i);
        }
    }
    CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(createPixelBufferFromFrame(frame.get(), &buffer), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), OSType(kCVPixelFormatType_32BGRA));
    auto* pixels = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    size_t pitch = CVPixelBufferGetBytesPerRow(buffer);
    for (int y = 0; y < 3; y++) {
        for (int i = 0; i < 5 * 4; i++) {
            ASSERT_EQ(pixels[size_t(y) * pitch + size_t(i)], uint8_t(y * 40 + i)) << i << "," << y;
        }
    }
    CVPixelBufferRelease(buffer);
}

// Formats without a buffer type, and frames that cannot be copied.
TEST(AVFramePixelBufferTest, RefusesWhatNoBufferTypeHolds)
{
    // Near relatives of the accepted formats: 4:2:2 subsampling, no chroma, big-endian words, 12
    // or 9 bits, an added alpha plane, and RGB in another packing or in planes. A lookup that
    // checks only some of these properties would let one through.
    const AVPixelFormat noType[] = {AV_PIX_FMT_YUV422P, AV_PIX_FMT_NV16,     AV_PIX_FMT_GRAY8,
                                    AV_PIX_FMT_RGB24,   AV_PIX_FMT_P010BE,   AV_PIX_FMT_YUV420P12LE,
                                    AV_PIX_FMT_YUVA420P, AV_PIX_FMT_YUV420P9LE, AV_PIX_FMT_GBRP};
    for (AVPixelFormat format : noType) {
        SCOPED_TRACE(av_get_pix_fmt_name(format));
        // Zero is the answer for "no type".
        EXPECT_EQ(pixelFormatTypeForFrameFormat(format, AVCOL_RANGE_MPEG), 0u);
        FramePtr frame = makeFrame(format, 16, 16);
        ASSERT_NE(frame, nullptr);
        CVPixelBufferRef buffer = nullptr;
        // The frame is complete, with planes and a valid size, so only its format can be the
        // reason for the refusal.
        EXPECT_EQ(createPixelBufferFromFrame(frame.get(), &buffer), kCVReturnInvalidPixelFormat);
        EXPECT_EQ(buffer, nullptr);
    }
    // Only the mapping is checked: such frames refer to a hardware buffer and have no sample
    // planes for makeFrame to allocate.
    EXPECT_EQ(pixelFormatTypeForFrameFormat(AV_PIX_FMT_VIDEOTOOLBOX, AVCOL_RANGE_MPEG), 0u);

    // Shared by the three refusals below; the last line checks that none of them stored anything
    // in it.
    CVPixelBufferRef buffer = nullptr;
    EXPECT_EQ(createPixelBufferFromFrame(nullptr, &buffer), kCVReturnInvalidArgument);

    FramePtr empty(av_frame_alloc());  // a format but no planes
    // Format and size are acceptable, which leaves the missing planes as the only cause of the
    // error.
    empty->format = AV_PIX_FMT_NV12;
    empty->width = 16;
    empty->height = 16;
    EXPECT_EQ(createPixelBufferFromFrame(empty.get(), &buffer), kCVReturnInvalidArgument);

    FramePtr zero = makeFrame(AV_PIX_FMT_NV12, 16, 16);
    // Zeroed after allocation, since av_frame_get_buffer refuses a zero width. The planes exist,
    // so the size error is told apart from the missing-data one above.
    zero->width = 0;
    EXPECT_EQ(createPixelBufferFromFrame(zero.get(), &buffer), kCVReturnInvalidSize);
    EXPECT_EQ(buffer, nullptr);
}

// Each buffer type reads back as the software format of its own layout, and
// that format with the type's range maps to the type again.
TEST(AVFramePixelBufferTest, SoftwareFormatOfEachTypeHasItsLayout)
{
    // Starts from the types because several frame formats lead to one type: YUV420P also gives a
    // biplanar buffer, but that buffer reads back as NV12. BGRA has a single type, so its range
    // makes no difference to the result.
    const struct {
        OSType type;
        AVPixelFormat format;
        AVColorRange range;
    } cases[] = {
        {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, AV_PIX_FMT_NV12, AVCOL_RANGE_MPEG},
        {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, AV_PIX_FMT_NV12, AVCOL_RANGE_JPEG},
        {kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange, AV_PIX_FMT_NV24, AVCOL_RANGE_MPEG},
        {kCVPixelFormatType_444YpCbCr8BiPlanarFullRange, AV_PIX_FMT_NV24, AVCOL_RANGE_JPEG},
        {kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, AV_PIX_FMT_P010LE, AVCOL_RANGE_MPEG},
        {kCVPixelFormatType_420YpCbCr10BiPlanarFullRange, AV_PIX_FMT_P010LE, AVCOL_RANGE_JPEG},
        {kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange, AV_PIX_FMT_P410LE, AVCOL_RANGE_MPEG},
        {kCVPixelFormatType_444YpCbCr10BiPlanarFullRange, AV_PIX_FMT_P410LE, AVCOL_RANGE_JPEG},
        {kCVPixelFormatType_32BGRA, AV_PIX_FMT_BGRA, AVCOL_RANGE_JPEG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fourCc(c.type));
        EXPECT_EQ(softwareFormatForPixelFormatType(c.type), c.format);
        // The software format alone does not carry the range: both 8-bit 4:2:0 types give NV12,
        // and only the range passed here leads back to the right one.
        EXPECT_EQ(pixelFormatTypeForFrameFormat(c.format, c.range), c.type);
    }
    // A planar type and the "no type" value 0 have no software format here, so a failed lookup fed
    // back in stays a failure.
    EXPECT_EQ(softwareFormatForPixelFormatType(QV_CV_FOURCC('y', '4', '2', '0')), AV_PIX_FMT_NONE);
    EXPECT_EQ(softwareFormatForPixelFormatType(0), AV_PIX_FMT_NONE);
}

}  // namespace
