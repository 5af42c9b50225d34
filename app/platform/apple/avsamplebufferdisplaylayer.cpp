// The sample-buffer display layer: the record of what was enqueued, and the
// newest picture converted by libswscale into the window of the view that
// hosts the layer.
#include "appkitinternal.h"
#include "avframepixelbuffer.h"
#include "cfobject.h"

#include <AVFoundation/AVFoundation.h>
#include <qvapple/layerstandin.h>
#include <qvapple/window.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Enqueuing a sample buffer builds a record that retains it and its colour attachments, tries to
// draw its picture, and then adds the record to a bounded queue. Drawing needs a layer that has
// not failed and that placementOfLayer can place in a window; the picture is scaled into a BGRA
// canvas, which goes to presentToWindow. mutex_ guards the properties, the status and the records,
// while presentMutex_ guards the scaler and canvas; enqueueSampleBuffer takes them one after the
// other, not nested. The layer owns its records until they leave the front of the queue or the
// layer is destroyed.
constinit QvCFString s_resizeAspect("AVLayerVideoGravityResizeAspect");
constinit QvCFString s_resize("AVLayerVideoGravityResize");

// imageBuffer and formatDescription are borrowed from the sample buffer, so they are not released
// here. The null tests matter because CFRelease aborts on null, while CGColorSpaceRelease accepts
// it.
void releaseRecord(qvapple::EnqueuedSampleBuffer* record)
{
    CFRelease(record->sampleBuffer);
    CGColorSpaceRelease(record->colorSpace);
    if (record->masteringDisplayColorVolume != nullptr) {
        CFRelease(record->masteringDisplayColorVolume);
    }
    if (record->contentLightLevelInfo != nullptr) {
        CFRelease(record->contentLightLevelInfo);
    }
    delete record;
}

// A retained attachment and its mode, or null.
CFTypeRef copyAttachment(CVBufferRef buffer, CFStringRef key, CVAttachmentMode* mode)
{
    return CVBufferCopyAttachment(buffer, key, mode);
}

// The libswscale matrix for a colour space's name.
int swsColorspaceOf(CGColorSpaceRef space)
{
    // A picture without a colour space attachment gets the BT.601 matrix, as does a space with a
    // name not tested below, such as sRGB.
    if (space == nullptr) {
        return SWS_CS_ITU601;
    }
    // The name comes back retained, so the CFRelease at the end must stay on the single way out.
    CFStringRef name = CGColorSpaceCopyName(space);
    int result = SWS_CS_ITU601;
    if (CFEqual(name, kCGColorSpaceITUR_709)) {
        result = SWS_CS_ITU709;
    } else if (CFEqual(name, kCGColorSpaceITUR_2020) || CFEqual(name, kCGColorSpaceITUR_2100_PQ)) {
        // PQ differs from plain BT.2020 in its transfer function, not its matrix, and only the
        // matrix is chosen here.
        result = SWS_CS_BT2020;
    }
    CFRelease(name);
    return result;
}

// Tells libswscale how to read the source samples. BGRA counts as full range because its channels
// use all of 0 to 255; the video-range YUV types fall to the default.
bool isFullRangeType(OSType type)
{
    switch (type) {
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
    case kCVPixelFormatType_444YpCbCr8BiPlanarFullRange:
    case kCVPixelFormatType_420YpCbCr10BiPlanarFullRange:
    case kCVPixelFormatType_444YpCbCr10BiPlanarFullRange:
    case kCVPixelFormatType_32BGRA:
        return true;
    default:
        return false;
    }
}

// Whole window pixels, with x and y at the corner from which width and height extend.
struct Rect {
    int x;
    int y;
    int width;
    int height;
};

// Where a picture of the given size goes in the layer's frame.
Rect placePicture(const Rect& frame, int width, int height, bool keepAspect)
{
    if (!keepAspect) {
        return frame;
    }
    Rect placed = frame;
    // Whole pixels, the picture centred: bars of equal size on both sides
    // (the odd pixel after them).
    if (int64_t(width) * frame.height > int64_t(height) * frame.width) {
        // The picture is wider in shape than the frame, so the width stays. For 1920x1080 in
        // 800x600 the height becomes 800 * 1080 / 1920 = 450, and y moves by (600 - 450) / 2 = 75.
        placed.height = int(std::lround(double(frame.width) * height / width));
    } else {
        // Here the height stays: 640x480 in 800x450 gets a width of 450 * 640 / 480 = 600 and x
        // moves by 100. Equal shapes also come here and fill the frame.
        placed.width = int(std::lround(double(frame.height) * width / height));
    }
    // An extreme shape can round to nothing: 4000x1 in 100x100 gives a height of 0.025, rounded to
    // 0, and the scaler needs at least one pixel.
    placed.width = std::max(placed.width, 1);
    placed.height = std::max(placed.height, 1);
    placed.x = frame.x + (frame.width - placed.width) / 2;
    placed.y = frame.y + (frame.height - placed.height) / 2;
    // For a frame of at least 1x1 the result lies wholly inside it. showPicture relies on this,
    // since it writes to the canvas at this place without clipping.
    return placed;
}

}  // namespace

const AVLayerVideoGravity AVLayerVideoGravityResizeAspect = &s_resizeAspect;
const AVLayerVideoGravity AVLayerVideoGravityResize = &s_resize;

// Scaler and canvas live across pictures, so a run of equal sizes needs no new set-up. The
// destructor frees the raw context, so a copied presenter would free it twice; the layer holds one
// by pointer.
struct QvLayerPresenter {
    ~QvLayerPresenter() { sws_freeContext(sws); }
    SwsContext* sws = nullptr;
    std::vector<uint8_t> canvas;
};

namespace {

// Converts the buffer's picture into the frame (window coordinates) and
// puts the canvas, from the window's corner to the frame's far corner, into
// the window.
bool showPicture(QvLayerPresenter& presenter, const Rect& frame, bool keepAspect, SDL_Window* window,
                 CVPixelBufferRef buffer, CGColorSpaceRef colorSpace)
{
    const OSType type = CVPixelBufferGetPixelFormatType(buffer);
    const AVPixelFormat format = qvapple::softwareFormatForPixelFormatType(type);
    const int width = int(CVPixelBufferGetWidth(buffer));
    const int height = int(CVPixelBufferGetHeight(buffer));
    // A negative origin is refused because the canvas starts at the window's corner, and the
    // destination pointer would fall before its first byte.
    if (format == AV_PIX_FMT_NONE || width <= 0 || height <= 0 || frame.x < 0 || frame.y < 0 || frame.width <= 0 ||
        frame.height <= 0) {
        return false;
    }
    const Rect placed = placePicture(frame, width, height, keepAspect);
    // The canvas also covers the strip between the window's corner and the frame: a 300x200 frame
    // at (10, 20) needs 310x220 pixels and a pitch of 1240 bytes.
    const int canvasWidth = frame.x + frame.width;
    const int canvasHeight = frame.y + frame.height;
    const size_t pitch = size_t(canvasWidth) * 4;
    // Clearing everything removes the previous picture from the bars, which the scaler does not
    // write. With the alpha bytes set below, they become opaque black.
    presenter.canvas.assign(pitch * size_t(canvasHeight), 0);
    for (size_t i = 3; i < presenter.canvas.size(); i += 4) {
        presenter.canvas[i] = 0xFF;
    }

    // The call returns the old context when all parameters match and otherwise frees it and makes
    // another, so its result must replace the stored pointer, even when it is null.
    presenter.sws = sws_getCachedContext(presenter.sws, width, height, format, placed.width, placed.height,
                                         AV_PIX_FMT_BGRA, SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT,
                                         nullptr, nullptr, nullptr);
    if (presenter.sws == nullptr) {
        return false;
    }
    const int* coefficients = sws_getCoefficients(swsColorspaceOf(colorSpace));
    // Set for each picture, because a reused context may carry the matrix or range of the one
    // before. The output is full range, with brightness 0 and contrast and saturation at 1.0 in
    // 16.16 fixed point.
    sws_setColorspaceDetails(presenter.sws, coefficients, isFullRangeType(type) ? 1 : 0, coefficients, 1, 0, 1 << 16,
                             1 << 16);

    // Plane addresses are valid for reading only between lock and unlock, so they are fetched
    // after this and used before the unlock.
    CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    const uint8_t* src[4] = {};
    int srcStride[4] = {};
    if (CVPixelBufferIsPlanar(buffer)) {
        for (size_t plane = 0; plane < CVPixelBufferGetPlaneCount(buffer) && plane < 4; plane++) {
            src[plane] = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, plane));
            srcStride[plane] = int(CVPixelBufferGetBytesPerRowOfPlane(buffer, plane));
        }
    } else {
        src[0] = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
        srcStride[0] = int(CVPixelBufferGetBytesPerRow(buffer));
    }
    // The first pixel of the placed picture. With a pitch of 3200 and a picture at (0, 75) this is
    // byte 240000; stepping by the full canvas pitch then leaves the side bars untouched.
    uint8_t* dst[4] = {presenter.canvas.data() + size_t(placed.y) * pitch + size_t(placed.x) * 4, nullptr, nullptr,
                       nullptr};
    const int dstStride[4] = {int(pitch), 0, 0, 0};
    sws_scale(presenter.sws, src, srcStride, 0, height, dst, dstStride);
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);

    return qvapple::presentToWindow(window, presenter.canvas.data(), canvasWidth, canvasHeight, int(pitch));
}

}  // namespace

namespace qvapple {

// Gives the functions below access to the layer's members. Nothing here locks, so a caller must
// hold mutex() before using the other accessors and for as long as it uses their references.
struct DisplayLayerAccess {
    static std::mutex& mutex(AVSampleBufferDisplayLayer* layer) { return layer->mutex_; }
    static AVQueuedSampleBufferRenderingStatus& status(AVSampleBufferDisplayLayer* layer) { return layer->status_; }
    static int enqueueCount(AVSampleBufferDisplayLayer* layer) { return layer->enqueueCount_; }
    static const std::deque<EnqueuedSampleBuffer*>& records(AVSampleBufferDisplayLayer* layer)
    {
        return layer->records_;
    }
};

void setDisplayLayerFailed(AVSampleBufferDisplayLayer* layer)
{
    std::lock_guard<std::mutex> lock(DisplayLayerAccess::mutex(layer));
    // enqueueSampleBuffer leaves this status in place: later buffers are still counted and
    // recorded, but not drawn.
    DisplayLayerAccess::status(layer) = AVQueuedSampleBufferRenderingStatusFailed;
}

// Counts every non-null enqueue, including those whose records have since been dropped, so it can
// exceed the number of records.
int enqueuedSampleBufferCount(AVSampleBufferDisplayLayer* layer)
{
    std::lock_guard<std::mutex> lock(DisplayLayerAccess::mutex(layer));
    return DisplayLayerAccess::enqueueCount(layer);
}

std::vector<EnqueuedSampleBuffer> enqueuedSampleBuffers(AVSampleBufferDisplayLayer* layer)
{
    std::lock_guard<std::mutex> lock(DisplayLayerAccess::mutex(layer));
    std::vector<EnqueuedSampleBuffer> copies;
    for (const EnqueuedSampleBuffer* record : DisplayLayerAccess::records(layer)) {
        // No references are taken for the copy. Its pointers are good only while the layer keeps
        // the record, unless the caller retains the objects.
        copies.push_back(*record);
    }
    return copies;
}

}  // namespace qvapple

AVSampleBufferDisplayLayer* AVSampleBufferDisplayLayer::create()
{
    auto* layer = new AVSampleBufferDisplayLayer;
    // Must be set before the first enqueue, which passes the gravity to CFEqual, and that aborts
    // on null.
    layer->videoGravity_ = AVLayerVideoGravityResizeAspect;
    return layer;
}

// Takes no lock, so no other thread may still be using the layer. presenter_ is null if no picture
// ever reached the drawing step.
AVSampleBufferDisplayLayer::~AVSampleBufferDisplayLayer()
{
    for (qvapple::EnqueuedSampleBuffer* record : records_) {
        releaseRecord(record);
    }
    delete presenter_;
}

// Each accessor locks separately, so an enqueue between setBounds and setPosition sees the new
// bounds with the old position. A setter does not redraw; the next enqueue picks the value up.
#define QV_LAYER_PROPERTY(Type, getter, setter, member)             \
    Type AVSampleBufferDisplayLayer::getter() const                \
    {                                                              \
        std::lock_guard<std::mutex> lock(mutex_);                  \
        return member;                                             \
    }                                                              \
    void AVSampleBufferDisplayLayer::setter(Type value)            \
    {                                                              \
        std::lock_guard<std::mutex> lock(mutex_);                  \
        member = value;                                            \
    }

QV_LAYER_PROPERTY(CGRect, bounds, setBounds, bounds_)
QV_LAYER_PROPERTY(CGPoint, position, setPosition, position_)
QV_LAYER_PROPERTY(AVLayerVideoGravity, videoGravity, setVideoGravity, videoGravity_)
QV_LAYER_PROPERTY(bool, isOpaque, setOpaque, opaque_)
QV_LAYER_PROPERTY(bool, shouldRasterize, setShouldRasterize, shouldRasterize_)
QV_LAYER_PROPERTY(CGFloat, rasterizationScale, setRasterizationScale, rasterizationScale_)

#undef QV_LAYER_PROPERTY

AVQueuedSampleBufferRenderingStatus AVSampleBufferDisplayLayer::status() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void AVSampleBufferDisplayLayer::enqueueSampleBuffer(CMSampleBufferRef sampleBuffer)
{
    // A null buffer leaves no trace: neither the count nor the status changes.
    if (sampleBuffer == nullptr) {
        return;
    }
    auto* record = new qvapple::EnqueuedSampleBuffer;
    // This reference also keeps alive the image buffer and format description, which the record
    // only borrows.
    CFRetain(sampleBuffer);
    record->sampleBuffer = sampleBuffer;
    record->imageBuffer = CMSampleBufferGetImageBuffer(sampleBuffer);
    record->formatDescription = CMSampleBufferGetFormatDescription(sampleBuffer);
    CVPixelBufferRef buffer = record->imageBuffer;
    record->colorSpace = static_cast<CGColorSpaceRef>(
        const_cast<void*>(copyAttachment(buffer, kCVImageBufferCGColorSpaceKey, &record->colorSpaceMode)));
    record->masteringDisplayColorVolume = static_cast<CFDataRef>(copyAttachment(
        buffer, kCVImageBufferMasteringDisplayColorVolumeKey, &record->masteringDisplayColorVolumeMode));
    record->contentLightLevelInfo = static_cast<CFDataRef>(
        copyAttachment(buffer, kCVImageBufferContentLightLevelInfoKey, &record->contentLightLevelInfoMode));
    record->hasPixelAspectRatio = CVBufferGetAttachment(buffer, kCVImageBufferPixelAspectRatioKey, nullptr) != nullptr;
    record->presentationTimeStamp = CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
    record->decodeTimeStamp = CMSampleBufferGetDecodeTimeStamp(sampleBuffer);
    record->duration = CMSampleBufferGetDuration(sampleBuffer);

    CGRect bounds;
    CGPoint position;
    bool keepAspect;
    bool failed;
    {
        // The geometry is copied out so that scaling runs without mutex_, and property calls on
        // other threads need not wait for it.
        std::lock_guard<std::mutex> lock(mutex_);
        bounds = bounds_;
        position = position_;
        // Any gravity other than AVLayerVideoGravityResize keeps the picture's shape.
        keepAspect = !CFEqual(videoGravity_, AVLayerVideoGravityResize);
        failed = status_ == AVQueuedSampleBufferRenderingStatusFailed;
        if (!failed) {
            status_ = AVQueuedSampleBufferRenderingStatusRendering;
        }
    }

    bool shown = false;
    SDL_Window* window = nullptr;
    CGPoint viewOrigin{0, 0};
    if (!failed && qvapple::placementOfLayer(this, &window, &viewOrigin)) {
        // position is the layer's centre, so half the size is taken off. Bounds of 800x600 at
        // position (400, 300) in a view at (10, 20) give a frame at (10, 20).
        const Rect frame{int(std::lround(viewOrigin.x + position.x - bounds.size.width / 2)),
                         int(std::lround(viewOrigin.y + position.y - bounds.size.height / 2)),
                         int(std::lround(bounds.size.width)), int(std::lround(bounds.size.height))};
        // Scaler and canvas serve one picture at a time, so this lock is held until the picture
        // has been presented.
        std::lock_guard<std::mutex> lock(presentMutex_);
        if (presenter_ == nullptr) {
            presenter_ = new QvLayerPresenter;
        }
        shown = showPicture(*presenter_, frame, keepAspect, window, buffer, record->colorSpace);
    }
    // Stays false for a failed layer, a layer without a window, or a picture that showPicture
    // could not present.
    record->shown = shown;

    qvapple::EnqueuedSampleBuffer* dropped = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++enqueueCount_;
        // From here another thread's enqueue may drop and delete the record, so it must be
        // complete by now and not be touched after the lock is released.
        records_.push_back(record);
        // Each call adds one record, so removing one is enough to hold the limit. It is released
        // after the lock, since that may destroy a whole picture.
        if (int(records_.size()) > qvapple::kKeptEnqueueRecords) {
            dropped = records_.front();
            records_.pop_front();
        }
    }
    if (dropped != nullptr) {
        releaseRecord(dropped);
    }
}
