// Attachments of CoreVideo buffers: the buffer holds a reference to every
// value it carries, and gives it back when the value is replaced, removed or
// the buffer goes.
#include <CoreVideo/CoreVideo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class CVBufferAttachmentTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CVPixelBufferCreate(nullptr, 64, 32, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, nullptr,
                                      &buffer),
                  kCVReturnSuccess);
    }
    void TearDown() override
    {
        if (buffer != nullptr) {
            CVPixelBufferRelease(buffer);
        }
    }

    static CFDataRef blob(UInt8 first, CFIndex length = 24)
    {
        UInt8 bytes[24] = {first};
        return CFDataCreate(nullptr, bytes, length);
    }

    CVPixelBufferRef buffer = nullptr;
};

// Set, read, replace, remove: every step leaves each value with exactly the
// references its holders own.
TEST_F(CVBufferAttachmentTest, ValuesAreRetainedWhileAttachedAndReleasedWhenReplacedOrRemoved)
{
    CFDataRef first = blob(1);
    CFDataRef second = blob(2);

    CVBufferSetAttachment(buffer, kCVImageBufferMasteringDisplayColorVolumeKey, first,
                          kCVAttachmentMode_ShouldPropagate);
    EXPECT_EQ(CFGetRetainCount(first), 2);

    CVAttachmentMode mode = kCVAttachmentMode_ShouldNotPropagate;
    EXPECT_EQ(CVBufferGetAttachment(buffer, kCVImageBufferMasteringDisplayColorVolumeKey, &mode), first);
    EXPECT_EQ(mode, CVAttachmentMode(kCVAttachmentMode_ShouldPropagate));
    EXPECT_EQ(CFGetRetainCount(first), 2) << "Get does not retain";

    CFTypeRef copied = CVBufferCopyAttachment(buffer, kCVImageBufferMasteringDisplayColorVolumeKey, nullptr);
    EXPECT_EQ(copied, first);
    EXPECT_EQ(CFGetRetainCount(first), 3) << "Copy retains for the caller";
    CFRelease(copied);

    // The caller's own reference may go: the attached value lives on.
    CFRetain(first);  // kept only to watch the count
    CFRelease(first);
    EXPECT_EQ(CFGetRetainCount(first), 2);

    // Replacing under the same key, with another mode.
    CVBufferSetAttachment(buffer, kCVImageBufferMasteringDisplayColorVolumeKey, second,
                          kCVAttachmentMode_ShouldNotPropagate);
    EXPECT_EQ(CFGetRetainCount(first), 1);
    EXPECT_EQ(CFGetRetainCount(second), 2);
    EXPECT_EQ(CVBufferGetAttachment(buffer, kCVImageBufferMasteringDisplayColorVolumeKey, &mode), second);
    EXPECT_EQ(mode, CVAttachmentMode(kCVAttachmentMode_ShouldNotPropagate));

    // Setting the value that is already there keeps one reference for it.
    CVBufferSetAttachment(buffer, kCVImageBufferMasteringDisplayColorVolumeKey, second,
                          kCVAttachmentMode_ShouldPropagate);
    EXPECT_EQ(CFGetRetainCount(second), 2);

    CVBufferRemoveAttachment(buffer, kCVImageBufferMasteringDisplayColorVolumeKey);
    EXPECT_EQ(CFGetRetainCount(second), 1);
    EXPECT_EQ(CVBufferGetAttachment(buffer, kCVImageBufferMasteringDisplayColorVolumeKey, nullptr), nullptr);
    // Removing what is not there changes nothing.
    CVBufferRemoveAttachment(buffer, kCVImageBufferMasteringDisplayColorVolumeKey);
    EXPECT_EQ(CFGetRetainCount(second), 1);

    CFRelease(first);
    CFRelease(second);
}

// Keys are independent, and the last release of the buffer releases every
// value it still carries.
TEST_F(CVBufferAttachmentTest, KeysAreIndependentAndTheBuffersEndReleasesAllValues)
{
    const CFStringRef keys[] = {kCVImageBufferPixelAspectRatioKey, kCVImageBufferCGColorSpaceKey,
                                kCVImageBufferMasteringDisplayColorVolumeKey, kCVImageBufferContentLightLevelInfoKey};
    CFDataRef values[4];
    for (int i = 0; i < 4; i++) {
        values[i] = blob(UInt8(i + 1), 4);
        CVBufferSetAttachment(buffer, keys[i], values[i], kCVAttachmentMode_ShouldPropagate);
    }
    CVBufferRemoveAttachment(buffer, kCVImageBufferPixelAspectRatioKey);
    EXPECT_EQ(CFGetRetainCount(values[0]), 1);
    for (int i = 1; i < 4; i++) {
        SCOPED_TRACE(i);
        CFTypeRef value = CVBufferGetAttachment(buffer, keys[i], nullptr);
        ASSERT_EQ(value, values[i]);
        EXPECT_EQ(CFDataGetBytePtr(static_cast<CFDataRef>(value))[0], i + 1);
        EXPECT_EQ(CFGetRetainCount(values[i]), 2);
    }

    // Another holder keeps the buffer alive: its values stay.
    CVPixelBufferRetain(buffer);
    CVPixelBufferRelease(buffer);
    EXPECT_EQ(CFGetRetainCount(values[3]), 2);

    CVPixelBufferRelease(buffer);
    buffer = nullptr;
    for (CFDataRef value : values) {
        EXPECT_EQ(CFGetRetainCount(value), 1);
        CFRelease(value);
    }
}

// Null arguments change nothing and find nothing.
TEST_F(CVBufferAttachmentTest, NullArgumentsAreIgnored)
{
    CFDataRef value = blob(7);
    CVBufferSetAttachment(nullptr, kCVImageBufferCGColorSpaceKey, value, kCVAttachmentMode_ShouldPropagate);
    CVBufferSetAttachment(buffer, nullptr, value, kCVAttachmentMode_ShouldPropagate);
    CVBufferSetAttachment(buffer, kCVImageBufferCGColorSpaceKey, nullptr, kCVAttachmentMode_ShouldPropagate);
    EXPECT_EQ(CFGetRetainCount(value), 1);
    EXPECT_EQ(CVBufferGetAttachment(buffer, kCVImageBufferCGColorSpaceKey, nullptr), nullptr);
    EXPECT_EQ(CVBufferCopyAttachment(nullptr, kCVImageBufferCGColorSpaceKey, nullptr), nullptr);
    CVBufferRemoveAttachment(nullptr, kCVImageBufferCGColorSpaceKey);
    CFRelease(value);
}

// One thread replaces and removes a blob while another copies it out and
// reads it, as a renderer attaches the HDR blobs while the metadata changes:
// a copied value stays valid however the buffer changes meanwhile.
TEST_F(CVBufferAttachmentTest, CopiedValuesSurviveConcurrentReplacement)
{
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 5000; i++) {
            CFDataRef value = blob(UInt8(i), 4);
            CVBufferSetAttachment(buffer, kCVImageBufferContentLightLevelInfoKey, value,
                                  kCVAttachmentMode_ShouldPropagate);
            CFRelease(value);
            if (i % 3 == 0) {
                CVBufferRemoveAttachment(buffer, kCVImageBufferContentLightLevelInfoKey);
            }
        }
        done = true;
    });
    unsigned sum = 0;
    while (!done) {
        CFTypeRef value = CVBufferCopyAttachment(buffer, kCVImageBufferContentLightLevelInfoKey, nullptr);
        if (value != nullptr) {
            auto data = static_cast<CFDataRef>(value);
            EXPECT_EQ(CFDataGetLength(data), 4);
            sum += CFDataGetBytePtr(data)[0];
            CFRelease(value);
        }
    }
    writer.join();
    (void)sum;
}

}  // namespace
