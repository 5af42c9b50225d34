// The CoreFoundation part of the stand-in: data blobs and equality.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A blob is a copy: changing the source afterwards changes nothing.
TEST(CFDataTest, CreateCopiesTheBytes)
{
    UInt8 bytes[] = {0x33, 0xC2, 0x86, 0xC4, 0x1D, 0x4C};
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, bytes, sizeof(bytes));
    ASSERT_NE(data, nullptr);
    // Wiping the source makes the memcmp below decisive: a blob that only pointed at `bytes` would
    // now read as six zeros.
    std::memset(bytes, 0, sizeof(bytes));
    ASSERT_EQ(CFDataGetLength(data), 6);
    const UInt8 expected[] = {0x33, 0xC2, 0x86, 0xC4, 0x1D, 0x4C};
    EXPECT_EQ(std::memcmp(CFDataGetBytePtr(data), expected, 6), 0);
    EXPECT_EQ(CFGetTypeID(data), CFDataGetTypeID());
    EXPECT_EQ(CFGetRetainCount(data), 1);
    // CFRetain hands back its argument, so it can be used inside an expression. The count goes 1,
    // 2, 1, and the final CFRelease gives back the reference from CFDataCreate; `data` must not be
    // touched after it.
    EXPECT_EQ(CFRetain(data), data);
    EXPECT_EQ(CFGetRetainCount(data), 2);
    CFRelease(data);
    EXPECT_EQ(CFGetRetainCount(data), 1);
    CFRelease(data);
}

TEST(CFDataTest, RefusesNegativeLengthsAndMissingBytes)
{
    const UInt8 byte = 1;
    EXPECT_EQ(CFDataCreate(nullptr, &byte, -1), nullptr);
    EXPECT_EQ(CFDataCreate(nullptr, nullptr, 4), nullptr);
    // Null bytes are refused only when there is something to copy. With length 0 the result is a
    // real, empty object, which needs its own release.
    CFDataRef empty = CFDataCreate(nullptr, nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(CFDataGetLength(empty), 0);
    CFRelease(empty);
}

// Equality is by value within a type, never across types.
TEST(CFEqualTest, ComparesValuesOfTheSameType)
{
    const UInt8 a[] = {1, 2, 3, 4};
    const UInt8 b[] = {1, 2, 3, 5};
    CFDataRef d1 = CFDataCreate(nullptr, a, 4);
    CFDataRef d2 = CFDataCreate(nullptr, a, 4);
    CFDataRef d3 = CFDataCreate(nullptr, b, 4);
    // A prefix of `a`: its three bytes all match d1, so only the length tells the two apart.
    CFDataRef d4 = CFDataCreate(nullptr, a, 3);
    EXPECT_TRUE(CFEqual(d1, d1));
    EXPECT_TRUE(CFEqual(d1, d2));
    EXPECT_FALSE(CFEqual(d1, d3));
    EXPECT_FALSE(CFEqual(d1, d4));
    EXPECT_FALSE(CFEqual(d1, kCVImageBufferCGColorSpaceKey));

    EXPECT_EQ(CFGetTypeID(kCVImageBufferCGColorSpaceKey), CFStringGetTypeID());
    EXPECT_TRUE(CFEqual(kCVImageBufferCGColorSpaceKey, kCVImageBufferCGColorSpaceKey));
    EXPECT_FALSE(CFEqual(kCVImageBufferCGColorSpaceKey, kCVImageBufferContentLightLevelInfoKey));
    // d1 and d2 compare equal, yet each create gave its own reference, so each is released
    // separately.
    for (CFDataRef d : {d1, d2, d3, d4}) {
        CFRelease(d);
    }
}

// Constant keys survive any number of releases.
TEST(CFStringTest, ConstantKeysIgnoreRetainAndRelease)
{
    // The starting count is read rather than assumed. Three releases and one retain would leave an
    // ordinary counted object two lower, while here the count has to come back unchanged.
    CFIndex before = CFGetRetainCount(kCVImageBufferPixelAspectRatioKey);
    for (int i = 0; i < 3; i++) {
        CFRelease(kCVImageBufferPixelAspectRatioKey);
    }
    CFRetain(kCVImageBufferPixelAspectRatioKey);
    EXPECT_EQ(CFGetRetainCount(kCVImageBufferPixelAspectRatioKey), before);
    EXPECT_TRUE(CFEqual(kCVImageBufferPixelAspectRatioKey, kCVImageBufferPixelAspectRatioKey));
}

}  // namespace
