// AVFoundation's sample-buffer display layer, on a stand-in: a counted
// object (Foundation.h) that records every sample buffer enqueued on it
// (qvapple/layerstandin.h reads the record) and shows the newest in the SDL
// window of the view hosting it.
//
// Showing converts the picture with libswscale: the YCbCr matrix follows the
// colour space attached to the buffer (kCVImageBufferCGColorSpaceKey: BT.709
// for kCGColorSpaceITUR_709, BT.2020 for kCGColorSpaceITUR_2020 and
// kCGColorSpaceITUR_2100_PQ, BT.601 for sRGB or none), the range the buffer
// type. There is no colour management and no tone mapping. The picture
// fills the layer's frame (its bounds around its position, in the view)
// letterboxed for AVLayerVideoGravityResizeAspect, stretched for
// AVLayerVideoGravityResize; the rest of the frame is black. Rasterisation
// is only recorded. Enqueueing may come from any thread; the layer shows the
// picture before it returns.
#pragma once

#include <CoreGraphics/CoreGraphics.h>
#include <CoreMedia/CoreMedia.h>
#include <Foundation/Foundation.h>

#include <deque>
#include <mutex>

typedef CFStringRef AVLayerVideoGravity;
extern const AVLayerVideoGravity AVLayerVideoGravityResizeAspect;
extern const AVLayerVideoGravity AVLayerVideoGravityResize;

typedef long AVQueuedSampleBufferRenderingStatus;
enum : AVQueuedSampleBufferRenderingStatus {
    AVQueuedSampleBufferRenderingStatusUnknown = 0,
    AVQueuedSampleBufferRenderingStatusRendering = 1,
    AVQueuedSampleBufferRenderingStatusFailed = 2,
};

struct QvLayerPresenter;

namespace qvapple {
struct EnqueuedSampleBuffer;
struct DisplayLayerAccess;
}  // namespace qvapple

class AVSampleBufferDisplayLayer : public NSObject {
public:
    // alloc/init: one reference, the caller's.
    static AVSampleBufferDisplayLayer* create();

    CGRect bounds() const;
    void setBounds(CGRect bounds);
    CGPoint position() const;
    void setPosition(CGPoint position);
    AVLayerVideoGravity videoGravity() const;
    void setVideoGravity(AVLayerVideoGravity gravity);
    bool isOpaque() const;
    void setOpaque(bool opaque);
    bool shouldRasterize() const;
    void setShouldRasterize(bool shouldRasterize);
    CGFloat rasterizationScale() const;
    void setRasterizationScale(CGFloat scale);

    // Unknown until the first enqueue, then rendering; failed once a test
    // says so (qvapple::setDisplayLayerFailed). A failed layer shows nothing
    // more.
    AVQueuedSampleBufferRenderingStatus status() const;

    // Records the buffer (retained) and shows its picture.
    void enqueueSampleBuffer(CMSampleBufferRef sampleBuffer);

private:
    AVSampleBufferDisplayLayer() = default;
    ~AVSampleBufferDisplayLayer() override;
    friend struct qvapple::DisplayLayerAccess;

    mutable std::mutex mutex_;
    CGRect bounds_{{0, 0}, {0, 0}};
    CGPoint position_{0, 0};
    AVLayerVideoGravity videoGravity_;
    bool opaque_ = false;
    bool shouldRasterize_ = false;
    CGFloat rasterizationScale_ = 1.0;
    AVQueuedSampleBufferRenderingStatus status_ = AVQueuedSampleBufferRenderingStatusUnknown;
    int enqueueCount_ = 0;
    std::deque<qvapple::EnqueuedSampleBuffer*> records_;
    // One enqueue shows at a time.
    std::mutex presentMutex_;
    QvLayerPresenter* presenter_ = nullptr;
};
