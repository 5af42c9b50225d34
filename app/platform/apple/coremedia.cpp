// Format descriptions, sample buffers and host times; the host clock
// itself (mach_absolute_time).
#include "layerobjects.h"

#include <CoreMedia/CoreMedia.h>
#include <mach/mach_time.h>
#include <qvapple/layerstandin.h>

#include <atomic>
#include <ctime>
#include <new>

namespace {

// The attachments that become extensions of a description.
const CFStringRef* const kExtensionKeys[] = {
    &kCVImageBufferCGColorSpaceKey,
    &kCVImageBufferMasteringDisplayColorVolumeKey,
    &kCVImageBufferContentLightLevelInfoKey,
};
// A pixel buffer is wrapped in two steps: a format description is made from its size, type and
// propagated attachments, then a sample buffer from the pixel buffer, that description and the
// timing. The second step compares description and buffer again, so the attachments it covers must
// be set before the first step and left unchanged between the two. Both objects are reference
// counted and retain what they hold. Two atomic counters let tests make the next creations fail,
// and host times are nanoseconds of the monotonic clock.
constexpr int kExtensionCount = 3;

std::atomic<int> s_failingDescriptions{0};
std::atomic<int> s_failingSampleBuffers{0};

// Takes one of the failures a test asked for, if any is left.
bool takeFailure(std::atomic<int>& counter)
{
    // A failed exchange reloads left, so the loop tests the current value again and the counter
    // cannot be taken below zero. With a count of 2, exactly two calls fail, even when threads
    // compete. Relaxed order is enough because the counter guards no other data.
    int left = counter.load(std::memory_order_relaxed);
    while (left > 0) {
        if (counter.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

// The propagated attachment under a key, not retained, or null.
CFTypeRef propagatedAttachment(CVImageBufferRef buffer, CFStringRef key)
{
    CVAttachmentMode mode = kCVAttachmentMode_ShouldNotPropagate;
    CFTypeRef value = CVBufferGetAttachment(buffer, key, &mode);
    // An attachment that is present but marked as not propagating counts as absent, both when a
    // description is made and when it is matched.
    return value != nullptr && mode == kCVAttachmentMode_ShouldPropagate ? value : nullptr;
}

bool sameValue(CFTypeRef a, CFTypeRef b)
{
    // Two absent values are the same, and one absent value differs from any present one. The null
    // tests come first because CFEqual aborts on null; it compares contents, so separate data
    // objects with equal bytes match.
    return a == b || (a != nullptr && b != nullptr && CFEqual(a, b));
}

}  // namespace

struct QvCMFormatDescription final : qvapple::CFObject {
    QvCMFormatDescription() : CFObject(qvapple::kTypeIdFormatDescription) {}
    ~QvCMFormatDescription() override
    {
        for (CFTypeRef extension : extensions) {
            if (extension != nullptr) {
                CFRelease(extension);
            }
        }
    }

    int32_t width = 0;
    int32_t height = 0;
    FourCharCode pixelFormat = 0;
    // Slot i belongs to kExtensionKeys[i], and null means the attachment was absent. A new key
    // needs kExtensionCount raised with it.
    CFTypeRef extensions[kExtensionCount] = {};  // retained
};

struct QvCMSampleBuffer final : qvapple::CFObject {
    QvCMSampleBuffer() : CFObject(qvapple::kTypeIdSampleBuffer) {}
    ~QvCMSampleBuffer() override
    {
        CVBufferRelease(imageBuffer);
        // CFRelease aborts on null, so a sample buffer must have its description before it can be
        // destroyed; the create function sets it right after construction.
        CFRelease(description);
    }

    CVImageBufferRef imageBuffer = nullptr;         // retained
    CMVideoFormatDescriptionRef description = nullptr;  // retained
    CMSampleTimingInfo timing{};
};

namespace qvapple {

void failFormatDescriptionCreation(int count)
{
    // Replaces what is left of an earlier request instead of adding to it; 0 cancels it.
    s_failingDescriptions.store(count, std::memory_order_relaxed);
}

void failSampleBufferCreation(int count)
{
    s_failingSampleBuffers.store(count, std::memory_order_relaxed);
}

}  // namespace qvapple

extern "C" {

uint64_t mach_absolute_time(void)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened to 64 bits before multiplying: 2 seconds and 5 nanoseconds give 2000000005.
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

const CMTime kCMTimeInvalid = {0, 0, 0, 0};

CMTime CMClockMakeHostTimeFromSystemUnits(uint64_t hostTime)
{
    // The timescale matches the nanosecond unit of mach_absolute_time, so 1500000000 stands for
    // 1.5 seconds. Changing the unit there means changing it here.
    return CMTime{CMTimeValue(hostTime), 1000000000, kCMTimeFlags_Valid, 0};
}

CFTypeID CMFormatDescriptionGetTypeID(void)
{
    return qvapple::kTypeIdFormatDescription;
}

OSStatus CMVideoFormatDescriptionCreateForImageBuffer(CFAllocatorRef, CVImageBufferRef imageBuffer,
                                                      CMVideoFormatDescriptionRef* formatDescriptionOut)
{
    if (formatDescriptionOut == nullptr) {
        return kCMFormatDescriptionError_InvalidParameter;
    }
    *formatDescriptionOut = nullptr;
    // The output is already null at this point, so a caller never finds an old pointer in it after
    // an error.
    if (imageBuffer == nullptr || CFGetTypeID(imageBuffer) != CVPixelBufferGetTypeID()) {
        return kCMFormatDescriptionError_InvalidParameter;
    }
    // Taken only once the arguments have passed, so an invalid call does not use up a requested
    // failure.
    if (takeFailure(s_failingDescriptions)) {
        return kCMFormatDescriptionError_AllocationFailed;
    }
    auto* desc = new (std::nothrow) QvCMFormatDescription;
    if (desc == nullptr) {
        return kCMFormatDescriptionError_AllocationFailed;
    }
    desc->width = int32_t(CVPixelBufferGetWidth(imageBuffer));
    desc->height = int32_t(CVPixelBufferGetHeight(imageBuffer));
    desc->pixelFormat = CVPixelBufferGetPixelFormatType(imageBuffer);
    for (int i = 0; i < kExtensionCount; i++) {
        CFTypeRef value = propagatedAttachment(imageBuffer, *kExtensionKeys[i]);
        // The description holds its own references, so its extensions outlive the pixel buffer and
        // later changes to the buffer's set of attachments.
        desc->extensions[i] = value != nullptr ? CFRetain(value) : nullptr;
    }
    *formatDescriptionOut = desc;
    return 0;
}

Boolean CMVideoFormatDescriptionMatchesImageBuffer(CMVideoFormatDescriptionRef videoDesc, CVImageBufferRef imageBuffer)
{
    // The null tests must precede CFGetTypeID, which aborts on a null object.
    if (videoDesc == nullptr || imageBuffer == nullptr || CFGetTypeID(imageBuffer) != CVPixelBufferGetTypeID()) {
        return false;
    }
    if (videoDesc->width != int32_t(CVPixelBufferGetWidth(imageBuffer)) ||
        videoDesc->height != int32_t(CVPixelBufferGetHeight(imageBuffer)) ||
        videoDesc->pixelFormat != CVPixelBufferGetPixelFormatType(imageBuffer)) {
        return false;
    }
    for (int i = 0; i < kExtensionCount; i++) {
        // Works in both directions: an attachment added, removed or given another value since the
        // description was made ends the match.
        if (!sameValue(videoDesc->extensions[i], propagatedAttachment(imageBuffer, *kExtensionKeys[i]))) {
            return false;
        }
    }
    return true;
}

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef videoDesc)
{
    return videoDesc != nullptr ? CMVideoDimensions{videoDesc->width, videoDesc->height} : CMVideoDimensions{0, 0};
}

CMMediaType CMFormatDescriptionGetMediaType(CMFormatDescriptionRef desc)
{
    return desc != nullptr ? CMMediaType(kCMMediaType_Video) : CMMediaType(0);
}

FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc)
{
    return desc != nullptr ? desc->pixelFormat : 0;
}

CFTypeRef CMFormatDescriptionGetExtension(CMFormatDescriptionRef desc, CFStringRef extensionKey)
{
    if (desc == nullptr || extensionKey == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < kExtensionCount; i++) {
        if (CFEqual(extensionKey, *kExtensionKeys[i])) {
            // Borrowed from the description, so a caller that keeps it longer must retain it. It
            // is null if the picture had no such propagated attachment.
            return desc->extensions[i];
        }
    }
    return nullptr;
}

CFTypeID CMSampleBufferGetTypeID(void)
{
    return qvapple::kTypeIdSampleBuffer;
}

OSStatus CMSampleBufferCreateReadyWithImageBuffer(CFAllocatorRef, CVImageBufferRef imageBuffer,
                                                  CMVideoFormatDescriptionRef formatDescription,
                                                  const CMSampleTimingInfo* sampleTiming,
                                                  CMSampleBufferRef* sampleBufferOut)
{
    if (sampleBufferOut == nullptr) {
        return kCMSampleBufferError_RequiredParameterMissing;
    }
    *sampleBufferOut = nullptr;
    if (imageBuffer == nullptr || formatDescription == nullptr || sampleTiming == nullptr) {
        return kCMSampleBufferError_RequiredParameterMissing;
    }
    // A description made for an earlier picture can be reused as long as size, type and extensions
    // still match; otherwise the caller must make a new one.
    if (!CMVideoFormatDescriptionMatchesImageBuffer(formatDescription, imageBuffer)) {
        return kCMSampleBufferError_InvalidMediaFormat;
    }
    if (takeFailure(s_failingSampleBuffers)) {
        return kCMSampleBufferError_AllocationFailed;
    }
    auto* sample = new (std::nothrow) QvCMSampleBuffer;
    if (sample == nullptr) {
        return kCMSampleBufferError_AllocationFailed;
    }
    // The sample buffer takes its own references, and the caller still has to release the ones it
    // holds.
    sample->imageBuffer = CVBufferRetain(imageBuffer);
    CFRetain(formatDescription);
    sample->description = formatDescription;
    sample->timing = *sampleTiming;
    *sampleBufferOut = sample;
    return 0;
}

CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sbuf)
{
    // Not retained: the image buffer is sure to live only as long as the sample buffer, as is the
    // description returned below.
    return sbuf != nullptr ? sbuf->imageBuffer : nullptr;
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf)
{
    return sbuf != nullptr ? sbuf->description : nullptr;
}

CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf)
{
    // A null sample buffer gives a time whose flags are 0, so callers can tell it from a real time
    // of zero by the valid flag.
    return sbuf != nullptr ? sbuf->timing.presentationTimeStamp : kCMTimeInvalid;
}

CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sbuf)
{
    return sbuf != nullptr ? sbuf->timing.decodeTimeStamp : kCMTimeInvalid;
}

CMTime CMSampleBufferGetDuration(CMSampleBufferRef sbuf)
{
    return sbuf != nullptr ? sbuf->timing.duration : kCMTimeInvalid;
}

}  // extern "C"
