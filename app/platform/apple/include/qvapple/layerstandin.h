// What tests may change or read in the stand-in frameworks of the layer
// renderer: failures of CoreMedia calls, the screen's scale, a display
// layer's status and what was enqueued on it.
#pragma once

#include <AVFoundation/AVFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>

#include <vector>

namespace qvapple {

// The next `count` calls of CMVideoFormatDescriptionCreateForImageBuffer
// (with valid arguments) fail with kCMFormatDescriptionError_AllocationFailed.
void failFormatDescriptionCreation(int count);
// The next `count` calls of CMSampleBufferCreateReadyWithImageBuffer (with
// valid, matching arguments) fail with kCMSampleBufferError_AllocationFailed.
void failSampleBufferCreation(int count);

// Every NSScreen's backingScaleFactor (1 unless set).
void setBackingScaleFactor(double scale);

// The layer's status becomes AVQueuedSampleBufferRenderingStatusFailed.
void setDisplayLayerFailed(AVSampleBufferDisplayLayer* layer);

// One enqueue as the layer saw it. The references are the record's: they
// stay valid while the layer keeps the record (its newest
// kKeptEnqueueRecords) and the layer lives.
struct EnqueuedSampleBuffer {
    CMSampleBufferRef sampleBuffer = nullptr;
    CVPixelBufferRef imageBuffer = nullptr;
    CMVideoFormatDescriptionRef formatDescription = nullptr;
    // The buffer's attachments at the time of the enqueue, with their modes.
    CGColorSpaceRef colorSpace = nullptr;
    CVAttachmentMode colorSpaceMode = kCVAttachmentMode_ShouldNotPropagate;
    CFDataRef masteringDisplayColorVolume = nullptr;
    CVAttachmentMode masteringDisplayColorVolumeMode = kCVAttachmentMode_ShouldNotPropagate;
    CFDataRef contentLightLevelInfo = nullptr;
    CVAttachmentMode contentLightLevelInfoMode = kCVAttachmentMode_ShouldNotPropagate;
    bool hasPixelAspectRatio = false;
    CMTime presentationTimeStamp{};
    CMTime decodeTimeStamp{};
    CMTime duration{};
    // Whether its picture reached the window.
    bool shown = false;
};

constexpr int kKeptEnqueueRecords = 8;

// How many sample buffers were enqueued on the layer in all.
int enqueuedSampleBufferCount(AVSampleBufferDisplayLayer* layer);
// The kept records, oldest first (copies of the record's fields).
std::vector<EnqueuedSampleBuffer> enqueuedSampleBuffers(AVSampleBufferDisplayLayer* layer);

}  // namespace qvapple
