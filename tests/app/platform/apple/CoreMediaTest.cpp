// CoreMedia and CoreGraphics on the stand-in: a format description matches
// an image buffer exactly while size, pixel type and the propagated colour
// attachments stay; sample buffers hold their buffer and description and
// refuse a description that does not fit; host times; named colour spaces.
#include <CoreGraphics/CoreGraphics.h>
#include <CoreMedia/CoreMedia.h>
#include <mach/mach_time.h>
#include <qvapple/layerstandin.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace {

// Gives back the one reference CVPixelBufferCreate handed out, so a buffer goes at the end of its
// scope even when an ASSERT leaves the test early. unique_ptr does not call the deleter for a null
// pointer.
struct BufferDeleter {
    void operator()(QvCVBuffer* buffer) const { CVPixelBufferRelease(buffer); }
};
using Buffer = std::unique_ptr<QvCVBuffer, BufferDeleter>;

// A failed creation is reported but does not end the helper: ASSERT macros need a function
// returning void. The caller owns the returned buffer, whose retain count starts at 1; the count
// checks below build on that.
Buffer makeBuffer(size_t width, size_t height, OSType type)
{
    CVPixelBufferRef buffer = nullptr;
    EXPECT_EQ(CVPixelBufferCreate(nullptr, width, height, type, nullptr, &buffer), kCVReturnSuccess);
    return Buffer(buffer);
}

// Only byte 0 takes the given value, the rest are zero. blob(1, 24) and blob(9, 24) therefore
// differ in a single byte, and two calls with the same arguments give equal data in separate
// objects. The length must not exceed the 24 bytes of the array. The caller owns the result.
CFDataRef blob(UInt8 first, CFIndex length)
{
    UInt8 bytes[24] = {first};
    return CFDataCreate(nullptr, bytes, length);
}

// Takes over the caller's reference: the buffer retains the value when it is set, and the release
// drops the one from the Create call, which leaves the buffer as sole holder. Pass only a freshly
// created, non-null value; a borrowed one would lose a reference it never gained, and CFRelease
// does not accept null.
void attach(CVPixelBufferRef buffer, CFStringRef key, CFTypeRef value,
            CVAttachmentMode mode = kCVAttachmentMode_ShouldPropagate)
{
    CVBufferSetAttachment(buffer, key, value, mode);
    CFRelease(value);
}

// The reference buffer: 640x360 '420v', BT.709, HDR10 blobs.
Buffer referenceBuffer()
{
    Buffer buffer = makeBuffer(640, 360, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    attach(buffer.get(), kCVImageBufferCGColorSpaceKey, CGColorSpaceCreateWithName(kCGColorSpaceITUR_709));
    attach(buffer.get(), kCVImageBufferMasteringDisplayColorVolumeKey, blob(1, 24));
    attach(buffer.get(), kCVImageBufferContentLightLevelInfoKey, blob(2, 4));
    return buffer;
}

// The buffer comes from a function, so it is built while the test runs and not during static
// initialisation. The expected answer holds for both directions of the comparison.
struct MatchCase {
    const char* name;
    std::function<Buffer()> make;
    bool matches;
};

// Each case that must not match departs from the reference buffer in one property, so the name of
// a failing case tells which property the comparison got wrong.
const MatchCase kMatchCases[] = {
    {"SameEverything", referenceBuffer, true},
    // Equal values in new objects are equal extensions.
    {"EqualValuesNewObjects", [] {
         Buffer b = referenceBuffer();
         // Setting a key a second time replaces its value. The comparison must then go by value,
         // as no pointer in this buffer equals one in the description.
         attach(b.get(), kCVImageBufferCGColorSpaceKey, CGColorSpaceCreateWithName(kCGColorSpaceITUR_709));
         attach(b.get(), kCVImageBufferMasteringDisplayColorVolumeKey, blob(1, 24));
         return b;
     }, true},
    // The aspect ratio is no colour extension.
    {"AspectRatioIsNoExtension", [] {
         Buffer b = makeBuffer(640, 360, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
         attach(b.get(), kCVImageBufferCGColorSpaceKey, CGColorSpaceCreateWithName(kCGColorSpaceITUR_709));
         attach(b.get(), kCVImageBufferMasteringDisplayColorVolumeKey, blob(1, 24));
         attach(b.get(), kCVImageBufferContentLightLevelInfoKey, blob(2, 4));
         // The bytes are no meaningful aspect ratio; the case needs only the presence of the key
         // to show that the comparison passes over it.
         attach(b.get(), kCVImageBufferPixelAspectRatioKey, blob(3, 8));
         return b;
     }, true},
    {"Width", [] {
         // Size and type are fixed at creation, so this case and the next two build their buffer
         // from scratch. 642 is still even, which suits 4:2:0 chroma at half the width.
         Buffer b = makeBuffer(642, 360, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
         attach(b.get(), kCVImageBufferCGColorSpaceKey, CGColorSpaceCreateWithName(kCGColorSpaceITUR_709));
         attach(b.get(), kCVImageBufferMasteringDisplayColorVolumeKey, blob(1, 24));
         attach(b.get(), kCVImageBufferContentLightLevelInfoKey, blob(2, 4));
         return b;
     }, false},
    {"Height", [] {
         Buffer b = makeBuffer(640, 362, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
         attach(b.get(), kCVImageBufferCGColorSpaceKey, CGColorSpaceCreateWithName(kCGColorSpaceITUR_709));
         attach(b.get(), kCVImageBufferMasteringDisplayColorVolumeKey, blob(1, 24));
         attach(b.get(), kCVImageBufferContentLightLevelInfoKey, blob(2, 4));
         return b;
     }, false},
    {"PixelType", [] {
         // Same planes and same size as the video-range type; only the type code tells the two
         // buffers apart.
         Buffer b = makeBuffer(640, 360, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
         attach(b.get(), kCVImageBufferCGColorSpaceKey, CGColorSpaceCreateWithName(kCGColorSpaceITUR_709));
         attach(b.get(), kCVImageBufferMasteringDisplayColorVolumeKey, blob(1, 24));
         attach(b.get(), kCVImageBufferContentLightLevelInfoKey, blob(2, 4));
         return b;
     }, false},
    {"ColourSpaceName", [] {
         Buffer b = referenceBuffer();
         attach(b.get(), kCVImageBufferCGColorSpaceKey, CGColorSpaceCreateWithName(kCGColorSpaceITUR_2020));
         return b;
     }, false},
    {"ColourSpaceMissing", [] {
         Buffer b = referenceBuffer();
         // Removal tests both directions: first the description has an extension the buffer lacks,
         // then, in the swapped check, the buffer has one the description lacks. A comparison
         // walking only the description's extensions would miss the second.
         CVBufferRemoveAttachment(b.get(), kCVImageBufferCGColorSpaceKey);
         return b;
     }, false},
    {"ColourSpaceNotPropagated", [] {
         Buffer b = referenceBuffer();
         // The value equals the reference's and only the mode differs. An attachment that does not
         // propagate counts as absent, so the result is the same as for the removed colour space.
         attach(b.get(), kCVImageBufferCGColorSpaceKey, CGColorSpaceCreateWithName(kCGColorSpaceITUR_709),
                kCVAttachmentMode_ShouldNotPropagate);
         return b;
     }, false},
    {"MasteringBytes", [] {
         Buffer b = referenceBuffer();
         // The length stays 24 and only the first byte changes from 1 to 9, so comparing sizes
         // alone would wrongly report a match.
         attach(b.get(), kCVImageBufferMasteringDisplayColorVolumeKey, blob(9, 24));
         return b;
     }, false},
    {"LightLevelMissing", [] {
         Buffer b = referenceBuffer();
         CVBufferRemoveAttachment(b.get(), kCVImageBufferContentLightLevelInfoKey);
         return b;
     }, false},
};

class FormatDescriptionMatch : public testing::TestWithParam<MatchCase> {};

// Describes the reference buffer, compares it with the changed one, then swaps the roles. Both
// answers must agree, which catches a comparison that looks at one side only.
TEST_P(FormatDescriptionMatch, MatchesExactlyWhenSizeTypeAndColourExtensionsAreEqual)
{
    Buffer reference = referenceBuffer();
    CMVideoFormatDescriptionRef desc = nullptr;
    ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, reference.get(), &desc), 0);
    Buffer other = GetParam().make();
    EXPECT_EQ(bool(CMVideoFormatDescriptionMatchesImageBuffer(desc, other.get())), GetParam().matches);
    // The description must still fit its own source, so a comparison that refuses everything
    // cannot pass the cases expecting false.
    EXPECT_TRUE(CMVideoFormatDescriptionMatchesImageBuffer(desc, reference.get()));

    // A description of the other buffer answers the same way round.
    CMVideoFormatDescriptionRef otherDesc = nullptr;
    ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, other.get(), &otherDesc), 0);
    EXPECT_EQ(bool(CMVideoFormatDescriptionMatchesImageBuffer(otherDesc, reference.get())), GetParam().matches);
    CFRelease(otherDesc);
    CFRelease(desc);
}

// The case name becomes the end of the test name, as in
// Changes/FormatDescriptionMatch.<test>/Width. GoogleTest needs these names unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Changes, FormatDescriptionMatch, testing::ValuesIn(kMatchCases),
                         [](const testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

// A description keeps its own references to the extensions: the buffer may
// change or go.
TEST(FormatDescription, RecordsTheBufferAndKeepsItsExtensions)
{
    CMVideoFormatDescriptionRef desc = nullptr;
    CFTypeRef colourSpace = nullptr;
    {
        // The inner scope destroys the buffer before the description is examined, so whatever is
        // read afterwards must be held by the description.
        Buffer buffer = referenceBuffer();
        ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, buffer.get(), &desc), 0);
        // A borrowed pointer: the test takes no reference. It stays valid past this scope only
        // through the description's own reference.
        colourSpace = CVBufferGetAttachment(buffer.get(), kCVImageBufferCGColorSpaceKey, nullptr);
        // One reference from the buffer's attachment and one from the description; attach() has
        // already dropped the creator's.
        EXPECT_EQ(CFGetRetainCount(colourSpace), 2);
        CVBufferRemoveAttachment(buffer.get(), kCVImageBufferCGColorSpaceKey);
    }
    // Compares pointers, so the description must hand out the very object it retained, not an
    // equal copy.
    EXPECT_EQ(CMFormatDescriptionGetExtension(desc, kCVImageBufferCGColorSpaceKey), colourSpace);
    // Down from 2 to 1, since removing the attachment dropped the buffer's reference.
    EXPECT_EQ(CFGetRetainCount(colourSpace), 1);
    EXPECT_EQ(CFDataGetLength(static_cast<CFDataRef>(
                  CMFormatDescriptionGetExtension(desc, kCVImageBufferContentLightLevelInfoKey))),
              4);
    // The reference buffer never had this attachment, and asking for an absent extension gives
    // null.
    EXPECT_EQ(CMFormatDescriptionGetExtension(desc, kCVImageBufferPixelAspectRatioKey), nullptr);
    const CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(desc);
    EXPECT_EQ(dims.width, 640);
    EXPECT_EQ(dims.height, 360);
    EXPECT_EQ(CMFormatDescriptionGetMediaType(desc), CMMediaType(kCMMediaType_Video));
    EXPECT_EQ(CMFormatDescriptionGetMediaSubType(desc), FourCharCode(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange));
    EXPECT_EQ(CFGetTypeID(desc), CMFormatDescriptionGetTypeID());
    CFRelease(desc);

    // Nothing to describe.
    desc = reinterpret_cast<CMVideoFormatDescriptionRef>(1);
    // The pointer is preset to a non-null value, so finding null afterwards proves that the
    // failing call cleared it.
    EXPECT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, nullptr, &desc),
              kCMFormatDescriptionError_InvalidParameter);
    EXPECT_EQ(desc, nullptr);
    // The temporary buffer lives until the end of the full expression, long enough for the call. A
    // null description matches nothing.
    EXPECT_FALSE(CMVideoFormatDescriptionMatchesImageBuffer(nullptr, referenceBuffer().get()));
}

// The sample buffer holds its buffer and description until it goes, with
// the timing it was given; a description of another buffer is refused.
TEST(SampleBuffer, HoldsBufferDescriptionAndTiming)
{
    Buffer buffer = referenceBuffer();
    CMVideoFormatDescriptionRef desc = nullptr;
    ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, buffer.get(), &desc), 0);
    // The fields are duration, presentation time and decode time, in that order. Only the middle
    // one is valid, so a mix-up of the three shows in the checks below.
    const CMSampleTimingInfo timing = {kCMTimeInvalid, CMClockMakeHostTimeFromSystemUnits(123456789), kCMTimeInvalid};
    CMSampleBufferRef sample = nullptr;
    ASSERT_EQ(CMSampleBufferCreateReadyWithImageBuffer(nullptr, buffer.get(), desc, &timing, &sample), 0);
    // The sample buffer adds one reference to each object beside the test's own; releasing the
    // sample must bring both back to 1.
    EXPECT_EQ(CFGetRetainCount(buffer.get()), 2);
    EXPECT_EQ(CFGetRetainCount(desc), 2);
    EXPECT_EQ(CMSampleBufferGetImageBuffer(sample), buffer.get());
    EXPECT_EQ(CMSampleBufferGetFormatDescription(sample), desc);
    const CMTime pts = CMSampleBufferGetPresentationTimeStamp(sample);
    // Host units are nanoseconds here, so 123456789 units at a timescale of 1000000000 is
    // 0.123456789 seconds.
    EXPECT_EQ(pts.value, 123456789);
    EXPECT_EQ(pts.timescale, 1000000000);
    EXPECT_TRUE(CMTIME_IS_VALID(pts));
    EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetDuration(sample)));
    EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetDecodeTimeStamp(sample)));
    CFRelease(sample);
    EXPECT_EQ(CFGetRetainCount(buffer.get()), 1);
    EXPECT_EQ(CFGetRetainCount(desc), 1);

    // The colour space changed since the description was made.
    attach(buffer.get(), kCVImageBufferCGColorSpaceKey, CGColorSpaceCreateWithName(kCGColorSpaceSRGB));
    // Preset to a non-null value, so that the null check shows the refused call wrote to it.
    sample = reinterpret_cast<CMSampleBufferRef>(1);
    EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(nullptr, buffer.get(), desc, &timing, &sample),
              kCMSampleBufferError_InvalidMediaFormat);
    EXPECT_EQ(sample, nullptr);
    // A missing description is reported with a different error from one that does not fit.
    EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(nullptr, buffer.get(), nullptr, &timing, &sample),
              kCMSampleBufferError_RequiredParameterMissing);
    // Neither refused call may leave a reference on the buffer behind.
    EXPECT_EQ(CFGetRetainCount(buffer.get()), 1);
    CFRelease(desc);
}

// Tests can make the next calls fail; later calls work again.
TEST(SampleBuffer, FailuresTestsAskFor)
{
    Buffer buffer = referenceBuffer();
    // The argument is the number of calls to fail: with 1, the first creation fails and the second
    // succeeds.
    qvapple::failFormatDescriptionCreation(1);
    CMVideoFormatDescriptionRef desc = nullptr;
    EXPECT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, buffer.get(), &desc),
              kCMFormatDescriptionError_AllocationFailed);
    EXPECT_EQ(desc, nullptr);
    ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, buffer.get(), &desc), 0);

    // With 2, both turns of the loop fail and the third call succeeds. The count must be used up
    // exactly, or the ASSERT after the loop fails.
    qvapple::failSampleBufferCreation(2);
    const CMSampleTimingInfo timing = {kCMTimeInvalid, kCMTimeInvalid, kCMTimeInvalid};
    CMSampleBufferRef sample = nullptr;
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(nullptr, buffer.get(), desc, &timing, &sample),
                  kCMSampleBufferError_AllocationFailed);
        EXPECT_EQ(sample, nullptr);
    }
    ASSERT_EQ(CMSampleBufferCreateReadyWithImageBuffer(nullptr, buffer.get(), desc, &timing, &sample), 0);
    CFRelease(sample);
    CFRelease(desc);
}

// Host times count nanoseconds of a clock that never goes back.
TEST(HostTime, NanosecondsOfTheMonotonicClock)
{
    const uint64_t first = mach_absolute_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t second = mach_absolute_time();
    // sleep_for blocks for at least the time asked, so 20 ms must show as 20000000 or more. The
    // upper bound of 2 s leaves room for a busy machine; it also catches a clock running
    // backwards, as the unsigned difference would wrap to a huge number.
    EXPECT_GE(second - first, 20000000u);
    EXPECT_LT(second - first, 2000000000u);
    const CMTime time = CMClockMakeHostTimeFromSystemUnits(second);
    // The conversion is one to one: the unit count becomes the value unchanged.
    EXPECT_EQ(uint64_t(time.value), second);
    EXPECT_EQ(time.timescale, 1000000000);
    EXPECT_FALSE(CMTIME_IS_VALID(kCMTimeInvalid));
}

// Colour spaces exist for the four names, carry their name back and equal
// others of the same name.
TEST(ColorSpace, NamedSpacesOnly)
{
    for (CFStringRef name : {kCGColorSpaceSRGB, kCGColorSpaceITUR_709, kCGColorSpaceITUR_2020,
                             kCGColorSpaceITUR_2100_PQ}) {
        CGColorSpaceRef a = CGColorSpaceCreateWithName(name);
        CGColorSpaceRef b = CGColorSpaceCreateWithName(name);
        ASSERT_NE(a, nullptr);
        // Two separate objects, so the equality below has to come from the name and not from the
        // pointer.
        ASSERT_NE(a, b);
        EXPECT_TRUE(CFEqual(a, b));
        CFStringRef copied = CGColorSpaceCopyName(a);
        EXPECT_TRUE(CFEqual(copied, name));
        // A Copy function returns an owned reference, which the caller must release.
        CFRelease(copied);
        EXPECT_EQ(CFGetTypeID(a), CGColorSpaceGetTypeID());
        CGColorSpaceRelease(b);
        CGColorSpaceRelease(a);
    }
    CGColorSpaceRef srgb = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
    CGColorSpaceRef pq = CGColorSpaceCreateWithName(kCGColorSpaceITUR_2100_PQ);
    EXPECT_FALSE(CFEqual(srgb, pq));
    CGColorSpaceRelease(srgb);
    CGColorSpaceRelease(pq);
    // A valid string that names no colour space gives null, just as a null name does.
    EXPECT_EQ(CGColorSpaceCreateWithName(kCVImageBufferCGColorSpaceKey), nullptr);
    EXPECT_EQ(CGColorSpaceCreateWithName(nullptr), nullptr);
    // Unlike CFRelease, CGColorSpaceRelease accepts null and does nothing.
    CGColorSpaceRelease(nullptr);
}

}  // namespace
