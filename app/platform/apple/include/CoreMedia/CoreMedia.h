// The CoreMedia the layer renderer uses, on a stand-in: times on the host
// clock, video format descriptions of image buffers and ready sample
// buffers wrapping one image buffer.
//
// A format description records an image buffer's size, pixel format type
// and colour extensions: the attachments under kCVImageBufferCGColorSpaceKey,
// kCVImageBufferMasteringDisplayColorVolumeKey and
// kCVImageBufferContentLightLevelInfoKey that are set to propagate (those
// keys also name the extensions). A description matches a buffer when all of
// these are equal (CFEqual), an extension being absent on both sides
// counting as equal. Descriptions and sample buffers are CoreFoundation
// objects (CFRetain, CFRelease).
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef SInt32 OSStatus;

typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef uint32_t CMTimeFlags;
typedef int64_t CMTimeEpoch;

enum : CMTimeFlags {
    kCMTimeFlags_Valid = 1u << 0,
};

typedef struct {
    CMTimeValue value;
    CMTimeScale timescale;
    CMTimeFlags flags;
    CMTimeEpoch epoch;
} CMTime;

#define CMTIME_IS_VALID(time) (((time).flags & kCMTimeFlags_Valid) != 0)

extern const CMTime kCMTimeInvalid;

// A time on the host clock from mach_absolute_time() units (nanoseconds).
CMTime CMClockMakeHostTimeFromSystemUnits(uint64_t hostTime);

typedef struct {
    CMTime duration;
    CMTime presentationTimeStamp;
    CMTime decodeTimeStamp;
} CMSampleTimingInfo;

enum : OSStatus {
    kCMFormatDescriptionError_InvalidParameter = -12710,
    kCMFormatDescriptionError_AllocationFailed = -12711,
    kCMSampleBufferError_AllocationFailed = -12730,
    kCMSampleBufferError_RequiredParameterMissing = -12731,
    kCMSampleBufferError_InvalidMediaFormat = -12743,
};

typedef FourCharCode CMMediaType;
enum : CMMediaType {
    kCMMediaType_Video = QV_CV_FOURCC('v', 'i', 'd', 'e'),
};

typedef struct {
    int32_t width;
    int32_t height;
} CMVideoDimensions;

typedef struct QvCMFormatDescription* CMFormatDescriptionRef;
typedef CMFormatDescriptionRef CMVideoFormatDescriptionRef;
typedef struct QvCMSampleBuffer* CMSampleBufferRef;

CFTypeID CMFormatDescriptionGetTypeID(void);
// A new description (retain count 1) of a pixel buffer. A null or
// non-pixel buffer or a null `formatDescriptionOut` gives
// kCMFormatDescriptionError_InvalidParameter.
OSStatus CMVideoFormatDescriptionCreateForImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
                                                      CMVideoFormatDescriptionRef* formatDescriptionOut);
// False when either is null.
Boolean CMVideoFormatDescriptionMatchesImageBuffer(CMVideoFormatDescriptionRef videoDesc,
                                                   CVImageBufferRef imageBuffer);
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef videoDesc);
CMMediaType CMFormatDescriptionGetMediaType(CMFormatDescriptionRef desc);
// The pixel format type.
FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc);
// The extension under one of the three keys, not retained (valid while the
// description lives), or null.
CFTypeRef CMFormatDescriptionGetExtension(CMFormatDescriptionRef desc, CFStringRef extensionKey);

CFTypeID CMSampleBufferGetTypeID(void);
// A new sample buffer (retain count 1) holding the image buffer, the
// description (both retained) and one timing. Missing arguments give
// kCMSampleBufferError_RequiredParameterMissing; a description that does
// not match the buffer gives kCMSampleBufferError_InvalidMediaFormat. On
// failure `sampleBufferOut` is null.
OSStatus CMSampleBufferCreateReadyWithImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
                                                  CMVideoFormatDescriptionRef formatDescription,
                                                  const CMSampleTimingInfo* sampleTiming,
                                                  CMSampleBufferRef* sampleBufferOut);
// Not retained for the caller: valid while the sample buffer lives.
CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sbuf);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf);
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf);
CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sbuf);
CMTime CMSampleBufferGetDuration(CMSampleBufferRef sbuf);

#ifdef __cplusplus
}
#endif
