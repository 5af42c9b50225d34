// Pixel buffers of the CoreVideo stand-in: the geometry of every type, the
// refusals, and memory the planes really own.
#include <CoreVideo/CoreVideo.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Splits the code into its four characters, highest byte first: 0x42475241 becomes "BGRA". The
// result serves as a test name suffix, where GoogleTest accepts only letters, digits and
// underscores.
std::string fourCc(OSType type)
{
    return {char(type >> 24), char(type >> 16), char(type >> 8), char(type)};
}

// One parameter of the two-plane test: the layout expected of a type, stated here independently of
// what the buffer's getters report.
struct FormatCase {
    OSType type;
    size_t lumaBytes;    // bytes per luma sample
    size_t chromaBytes;  // bytes per Cb, Cr pair
    bool subsampled;     // 4:2:0 rather than 4:4:4
};

// A 10-bit sample occupies a 16-bit word, hence 2 bytes for luma and 4 for a Cb, Cr pair. Video
// and full range differ in the meaning of the values, not in layout, so their rows carry the same
// numbers.
const FormatCase kBiPlanar[] = {
    {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 1, 2, true},
    {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 1, 2, true},
    {kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange, 1, 2, false},
    {kCVPixelFormatType_444YpCbCr8BiPlanarFullRange, 1, 2, false},
    {kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 2, 4, true},
    {kCVPixelFormatType_420YpCbCr10BiPlanarFullRange, 2, 4, true},
    {kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange, 2, 4, false},
    {kCVPixelFormatType_444YpCbCr10BiPlanarFullRange, 2, 4, false},
};

// Even, odd in one direction, odd in both, a single pixel.
const struct {
    size_t width, height;
} kSizes[] = {{64, 36}, {1920, 1080}, {1279, 720}, {33, 17}, {1, 1}};

class CVPixelBufferBiPlanarTest : public testing::TestWithParam<FormatCase> {};

// Each plane has the size the type gives (a partial chroma sample counts
// whole), rows at least as long as their samples, and memory of its own:
// every byte of every plane can be written without touching another plane.
TEST_P(CVPixelBufferBiPlanarTest, PlanesHaveTheTypesGeometryAndDisjointMemory)
{
    const FormatCase& c = GetParam();
    // Sizes are looped inside the test instead of being parameters, so one buffer is created and
    // released per size and the trace names the size that failed.
    for (const auto& size : kSizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        CVPixelBufferRef buffer = nullptr;
        ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, size.width, size.height, c.type, nullptr, &buffer),
                  kCVReturnSuccess);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(CFGetTypeID(buffer), CVPixelBufferGetTypeID());
        EXPECT_EQ(CFGetRetainCount(buffer), 1);
        EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), c.type);
        EXPECT_EQ(CVPixelBufferGetWidth(buffer), size.width);
        EXPECT_EQ(CVPixelBufferGetHeight(buffer), size.height);
        EXPECT_TRUE(CVPixelBufferIsPlanar(buffer));
        ASSERT_EQ(CVPixelBufferGetPlaneCount(buffer), 2u);

        // Adding 1 before halving rounds up: 33x17 gives 17x9 chroma samples. Plain division would
        // give 16x8, and for 1x1 no chroma at all.
        size_t chromaWidth = c.subsampled ? (size.width + 1) / 2 : size.width;
        size_t chromaHeight = c.subsampled ? (size.height + 1) / 2 : size.height;
        const size_t widths[] = {size.width, chromaWidth};
        const size_t heights[] = {size.height, chromaHeight};
        const size_t sampleBytes[] = {c.lumaBytes, c.chromaBytes};

        // CoreVideo asks for the base address to be locked before the CPU reads or writes pixels.
        // Flags 0 means the lock is for writing as well, which the fill below needs; the unlock
        // has to pass the same flags.
        ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
        for (size_t p = 0; p < 2; p++) {
            SCOPED_TRACE("plane " + std::to_string(p));
            EXPECT_EQ(CVPixelBufferGetWidthOfPlane(buffer, p), widths[p]);
            EXPECT_EQ(CVPixelBufferGetHeightOfPlane(buffer, p), heights[p]);
            // The pitch may exceed the samples' bytes, so rows are addressed with it and never
            // with the width. For 33 luma samples of 2 bytes the row needs 66 bytes, and the
            // 16-byte rule makes the pitch at least 80.
            size_t pitch = CVPixelBufferGetBytesPerRowOfPlane(buffer, p);
            EXPECT_GE(pitch, widths[p] * sampleBytes[p]);
            EXPECT_EQ(pitch % 16, 0u) << "rows start on a 16-byte boundary at least";
            auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, p));
            ASSERT_NE(base, nullptr);
            // Zeroed at creation; then filled with the plane's own mark.
            for (size_t y = 0; y < heights[p]; y++) {
                // Only sample bytes are checked for zero, as nothing here is expected of the
                // padding. Plane 1 is checked after plane 0 was filled, so an overlap would show
                // up as 0xA0 where zero is due.
                for (size_t x = 0; x < widths[p] * sampleBytes[p]; x++) {
                    ASSERT_EQ(base[y * pitch + x], 0) << "at " << x << "," << y;
                }
                // Fills the whole row, padding included, with 0xA0 for plane 0 and 0xA1 for plane
                // 1. Padding thus has to belong to the plane too.
                std::memset(base + y * pitch, int(0xA0 + p), pitch);
            }
        }
        // The first plane's bytes survived the second plane's writing.
        auto* luma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
        size_t lumaPitch = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
        for (size_t y = 0; y < size.height; y++) {
            // The last byte of each row is the one looked at, padding where there is any. It has
            // to wait until both planes are filled: 0xA1 here would mean that chroma rows reach
            // into luma.
            ASSERT_EQ(luma[y * lumaPitch + lumaPitch - 1], 0xA0);
        }
        EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer), CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
        EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnSuccess);

        // A plane the buffer does not have.
        EXPECT_EQ(CVPixelBufferGetWidthOfPlane(buffer, 2), 0u);
        EXPECT_EQ(CVPixelBufferGetHeightOfPlane(buffer, 2), 0u);
        EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(buffer, 2), 0u);
        EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buffer, 2), nullptr);
        CVPixelBufferRelease(buffer);
    }
}

// Runs the test once per entry of kBiPlanar, named after its type. GoogleTest needs these names to
// be unique, so a type may be listed only once.
INSTANTIATE_TEST_SUITE_P(Types, CVPixelBufferBiPlanarTest, testing::ValuesIn(kBiPlanar),
                         [](const testing::TestParamInfo<FormatCase>& info) { return fourCc(info.param.type); });

// BGRA has no planes: its pixels are reached without "OfPlane".
TEST(CVPixelBufferTest, BgraIsNonPlanarWithFourBytesPerPixel)
{
    CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 33, 7, kCVPixelFormatType_32BGRA, nullptr, &buffer), kCVReturnSuccess);
    EXPECT_FALSE(CVPixelBufferIsPlanar(buffer));
    EXPECT_EQ(CVPixelBufferGetPlaneCount(buffer), 0u);
    // Even index 0 is refused: a buffer without planes doesn't present its pixels as a first
    // plane.
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buffer, 0), nullptr);
    EXPECT_EQ(CVPixelBufferGetWidthOfPlane(buffer, 0), 0u);
    size_t pitch = CVPixelBufferGetBytesPerRow(buffer);
    // 33 pixels of 4 bytes need 132 bytes; the pitch may be longer.
    EXPECT_GE(pitch, 33u * 4);
    auto* pixels = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    ASSERT_NE(pixels, nullptr);
    // Writes seven full rows, so a last row allocated without its padding would be overrun here.
    std::memset(pixels, 0xFF, pitch * 7);  // all of it is the buffer's
    CVPixelBufferRelease(buffer);
}

// Refusals come with CoreVideo's codes and leave no buffer behind.
TEST(CVPixelBufferTest, RefusesUnknownTypesAndSizesWithCoreVideoCodes)
{
    // Each case has a single flaw: the type cases use a valid size and the size cases a known
    // type, so the expected code can have only one cause. A negative number turned into size_t
    // wraps to a huge value, which makes "negative width" a test of the upper bound rather than of
    // the sign.
    const struct {
        const char* what;
        size_t width, height;
        OSType type;
        CVReturn expected;
    } cases[] = {
        {"unknown type", 64, 64, QV_CV_FOURCC('y', 'u', 'v', 's'), kCVReturnInvalidPixelFormat},
        {"three-plane 4:2:0 type", 64, 64, QV_CV_FOURCC('y', '4', '2', '0'), kCVReturnInvalidPixelFormat},
        {"type 0", 64, 64, 0, kCVReturnInvalidPixelFormat},
        {"zero width", 0, 64, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kCVReturnInvalidSize},
        {"zero height", 64, 0, kCVPixelFormatType_32BGRA, kCVReturnInvalidSize},
        {"negative width", size_t(-1920), 1080, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange,
         kCVReturnInvalidSize},
        {"negative height", 1920, size_t(-1), kCVPixelFormatType_444YpCbCr8BiPlanarFullRange,
         kCVReturnInvalidSize},
        {"too wide", 65537, 1, kCVPixelFormatType_32BGRA, kCVReturnInvalidSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A non-null marker that is never dereferenced. Starting from null, the check below would
        // pass even if the failed call left the output untouched.
        CVPixelBufferRef buffer = reinterpret_cast<CVPixelBufferRef>(uintptr_t(1));
        EXPECT_EQ(CVPixelBufferCreate(nullptr, c.width, c.height, c.type, nullptr, &buffer), c.expected);
        EXPECT_EQ(buffer, nullptr);
    }
    // Size and type are valid here, so the missing output pointer alone causes the refusal.
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 64, 64, kCVPixelFormatType_32BGRA, nullptr, nullptr),
              kCVReturnInvalidArgument);
}

// Locks are counted; an unlock without a lock is an error. Other objects are
// not pixel buffers.
TEST(CVPixelBufferTest, LocksAreCountedAndOtherObjectsAreRefused)
{
    CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 16, 16, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &buffer),
              kCVReturnSuccess);
    // Two locks take two unlocks, and the third finds the count at zero. The flags are the same
    // throughout, as an unlock has to match its lock.
    EXPECT_EQ(CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly), kCVReturnError);
    CVPixelBufferRelease(buffer);

    const UInt8 bytes[] = {1, 2, 3};
    CFDataRef data = CFDataCreate(nullptr, bytes, 3);
    // The cast only satisfies the compiler; the object is still a CFData. The calls below have to
    // recognise that from the object itself, since the pointer's type no longer tells.
    auto notABuffer = reinterpret_cast<CVPixelBufferRef>(const_cast<void*>(static_cast<const void*>(data)));
    EXPECT_EQ(CVPixelBufferLockBaseAddress(notABuffer, 0), kCVReturnInvalidArgument);
    // Where there is a CVReturn the refusal is a code; these getters can only answer with 0 or
    // null.
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(notABuffer), 0u);
    EXPECT_EQ(CVPixelBufferGetPlaneCount(notABuffer), 0u);
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(notABuffer, 0), nullptr);
    EXPECT_EQ(CVPixelBufferLockBaseAddress(nullptr, 0), kCVReturnInvalidArgument);
    CFRelease(data);
}

}  // namespace
