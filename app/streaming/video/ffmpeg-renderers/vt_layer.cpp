/*
 * Shows decoded frames by wrapping each CVPixelBuffer in a sample buffer and enqueueing it on an
 * AVSampleBufferDisplayLayer. initialize checks the codec and creates the device context, then,
 * unless it only tests or indirect rendering is forced, builds the view, the layer and the
 * optional display link. waitToRender sleeps until the link's callback signals; renderFrame
 * attaches colour space and HDR data to the buffer before it is enqueued. Overlay changes travel
 * as dispatch blocks to the main queue, where the text fields live. The destructor cancels those
 * blocks and stops the link first, because both use members it frees afterwards.
 */
#include "vt_layer.h"

#include "streaming/session.h"

#include <CoreVideo/CoreVideo.h>
#include <Metal/Metal.h>
#include <mach/mach_time.h>

#include <SDL_syswm.h>

extern "C" {
#include <libavutil/hwcontext.h>
}

#include <cstdlib>
#include <cstring>

namespace {

// Bounds the sleep in waitToRender, so a display link that stops firing slows rendering to about
// ten frames a second instead of hanging it. The log message there repeats the figure.
constexpr Uint32 kVsyncWaitTimeoutMs = 100;

}  // namespace

// Null tells AppKit that neither this view nor a subview was hit, so the overlay text fields
// inside it let clicks through as well.
NSView* VTView::hitTest(NSPoint)
{
    return nullptr;
}

VTRenderer::VTRenderer() : VTBaseRenderer(RendererVtLayer)
{
    for (int type = 0; type < Overlay::OverlayMax; type++) {
        const auto overlayType = static_cast<Overlay::OverlayType>(type);
        // One block per type is made up front and dispatched again for each update. It captures
        // this without keeping the renderer alive, which is why the destructor has to cancel it.
        overlayUpdateBlocks[type] =
            dispatch_block_create(DISPATCH_BLOCK_DETACHED, [this, overlayType] { updateOverlayOnMainThread(overlayType); });
    }
}

VTRenderer::~VTRenderer()
{
    // A queued update that has not started never runs after this.
    for (dispatch_block_t& block : overlayUpdateBlocks) {
        // dispatch_async holds its own reference to a queued block, so the release here does not
        // pull it away; the cancelled block simply does nothing when its turn comes. Cancelling
        // does not wait for a block that is already running.
        dispatch_block_cancel(block);
        Block_release(block);
        block = nullptr;
    }

    // Stopping waits for a running callback, which uses the V-sync lock.
    if (displayLink != nullptr) {
        CVDisplayLinkStop(displayLink);
        CVDisplayLinkRelease(displayLink);
    }
    // Lock and condition are null when initializeDisplayLink was not reached or failed early.
    if (vsyncCond != nullptr) {
        SDL_DestroyCond(vsyncCond);
    }
    if (vsyncMutex != nullptr) {
        SDL_DestroyMutex(vsyncMutex);
    }

    // Drops only this renderer's reference; the codec context set up in prepareDecoderContext has
    // its own.
    av_buffer_unref(&hwDeviceContext);
    if (formatDescription != nullptr) {
        CFRelease(formatDescription);
    }
    // Accepts null, which is what the cache holds before the first frame or after an unlisted
    // colour space.
    CGColorSpaceRelease(cachedCgColorSpace);

    for (NSTextField*& field : overlayTextFields) {
        if (field != nullptr) {
            field->removeFromSuperview();
            field->release();
            field = nullptr;
        }
    }
    if (view != nullptr) {
        view->removeFromSuperview();
        view->release();
    }

    QvRelease(displayLayer);
    // Lets the window system take in the view's removal.
    SDL_PumpEvents();
}

// Repeated notifications queue the same block again. Each run reads the overlay's present text and
// state, so the last run shows the latest values whatever the order of the calls. A type outside
// the array is ignored.
void VTRenderer::notifyOverlayUpdated(Overlay::OverlayType type)
{
    if (type < 0 || type >= Overlay::OverlayMax) {
        return;
    }
    dispatch_async(dispatch_get_main_queue(), overlayUpdateBlocks[type]);
}

// Runs from the blocks made in the constructor, because AppKit views may be touched on the main
// thread only. The session can end between the notification and this call, hence the check.
void VTRenderer::updateOverlayOnMainThread(Overlay::OverlayType type)
{
    Session::ActiveRef session = Session::active();
    if (!session) {
        return;
    }
    Overlay::OverlayManager& overlays = session->getOverlayManager();

    NSTextField*& field = overlayTextFields[type];
    // The first update of a type creates its field. Alignment, colour and font are fixed at that
    // point; text and visibility are set again on each call.
    if (field == nullptr) {
        field = NSTextField::create(view != nullptr ? view->bounds() : NSZeroRect);
        field->setBezeled(false);
        field->setDrawsBackground(false);
        field->setEditable(false);
        field->setSelectable(false);
        field->setAlignment(type == Overlay::OverlayStatusUpdate ? NSTextAlignmentRight : NSTextAlignmentLeft);
        const SDL_Color color = overlays.getOverlayColor(type);
        // SDL's channels run from 0 to 255 and AppKit's from 0 to 1, so 128 becomes about 0.5. The
        // divisor 255.0 keeps the division from being done in integers.
        field->setTextColor(NSColor::colorWithSRGBRed(color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0));
        field->setFont(NSFont::messageFontOfSize(overlays.getOverlayFontSize(type)));
        if (view != nullptr) {
            view->addSubview(field);
        }
    }

    field->setStringValue(overlays.getOverlayText(type));
    field->setHidden(!overlays.isOverlayEnabled(type));
}

bool VTRenderer::initialize(PDECODER_PARAMETERS params)
{
    // The system's default Metal device, for the HEVC Main10 checks.
    MTLDevice* device = MTLCreateSystemDefaultDevice();
    // The device serves this check alone and is released right after it, whatever the outcome.
    const bool capable = checkDecoderCapabilities(device, params);
    if (device != nullptr) {
        device->release();
    }
    if (!capable) {
        return false;
    }

    const int err = createHwDeviceContext(&hwDeviceContext);
    if (err < 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "av_hwdevice_ctx_create() failed for VT decoder: %d", err);
        initFailureReason = InitFailureUnusable;
        return false;
    }

    const char* forceIndirect = getenv("VT_FORCE_INDIRECT");
    // Tested before testOnly, so a test run reports the forced mode too. In this mode no view,
    // layer or display link is created, and isDirectRenderingSupported returns false.
    if (forceIndirect != nullptr && strcmp(forceIndirect, "1") == 0) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using indirect rendering due to environment variable");
        directRendering = false;
        return true;
    }
    directRendering = true;
    if (params->testOnly) {
        return true;
    }

    SDL_SysWMinfo info;
    // SDL reads this version to learn which struct layout the caller was built with, so it must be
    // set before SDL_GetWindowWMInfo.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(params->window, &info)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetWindowWMInfo() failed: %s", SDL_GetError());
        return false;
    }

    // Messages to a window system without an NSWindow go nowhere, as they
    // would to nil.
    NSWindow* window = qvapple::windowForWMInfo(&info);
    NSView* contentView = window != nullptr ? window->contentView() : nullptr;
    view = VTView::create(contentView != nullptr ? contentView->bounds() : NSZeroRect);

    displayLayer = AVSampleBufferDisplayLayer::create();
    const NSRect bounds = view->bounds();
    displayLayer->setBounds(bounds);
    // A layer's position refers to its anchor point, by default its middle: bounds of 1280x720 at
    // the origin give (640, 360).
    displayLayer->setPosition(CGPoint{CGRectGetMidX(bounds), CGRectGetMidY(bounds)});
    displayLayer->setVideoGravity(AVLayerVideoGravityResizeAspect);
    displayLayer->setOpaque(true);

    // Applies to 8-bit video on Apple silicon. A rasterized layer is cached at a scale of 1 unless
    // told otherwise, which would blur it on a Retina screen, so the scale follows the screen's
    // backing factor.
    if (isAppleSilicon() && !(params->videoFormat & VIDEO_MASK_10BIT)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using layer rasterization workaround");
        NSScreen* screen = window != nullptr ? window->screen() : nullptr;
        if (screen != nullptr) {
            displayLayer->setShouldRasterize(true);
            displayLayer->setRasterizationScale(screen->backingScaleFactor());
        }
        else {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to rasterize layer due to missing NSScreen");
        }
    }

    // The layer is set before setWantsLayer, which makes this a layer-hosting view. In the other
    // order AppKit would first create a backing layer of its own.
    view->setLayer(displayLayer);
    view->setWantsLayer(true);
    if (contentView != nullptr) {
        contentView->addSubview(view);
    }

    if (params->enableFramePacing && !initializeDisplayLink(info)) {
        return false;
    }

    return true;
}

// Ties the link to the display the window is on at this moment, or to all active displays when the
// window has no screen. Each failure returns false with displayLink possibly already set; the
// destructor stops and releases it.
bool VTRenderer::initializeDisplayLink(const SDL_SysWMinfo& info)
{
    NSWindow* window = qvapple::windowForWMInfo(&info);
    NSScreen* screen = window != nullptr ? window->screen() : nullptr;
    CVReturn status;
    if (screen != nullptr) {
        // NSScreenNumber carries the screen's CGDirectDisplayID; without the entry, 0 is passed
        // on, the null display.
        const auto description = screen->deviceDescription();
        const auto number = description.find("NSScreenNumber");
        const CGDirectDisplayID displayId =
            number != description.end() ? static_cast<CGDirectDisplayID>(number->second) : 0;
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "NSWindow on display: %x", displayId);
        status = CVDisplayLinkCreateWithCGDisplay(displayId, &displayLink);
    }
    else {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "NSWindow is not visible on any display");
        status = CVDisplayLinkCreateWithActiveCGDisplays(&displayLink);
    }
    if (status != kCVReturnSuccess) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create CVDisplayLink: %d", status);
        return false;
    }

    status = CVDisplayLinkSetOutputCallback(displayLink, displayLinkOutputCallback, this);
    if (status != kCVReturnSuccess) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "CVDisplayLinkSetOutputCallback() failed: %d", status);
        return false;
    }

    // Must exist before the link starts: the callback runs on the link's own thread and can lock
    // the mutex as soon as CVDisplayLinkStart is called.
    vsyncMutex = SDL_CreateMutex();
    vsyncCond = SDL_CreateCond();

    status = CVDisplayLinkStart(displayLink);
    if (status != kCVReturnSuccess) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "CVDisplayLinkStart() failed: %d", status);
        return false;
    }
    return true;
}

// Called on the display link's thread at each refresh, with the renderer as its context. A signal
// with nobody waiting is lost, so waitToRender wakes at the next refresh and not for one already
// past.
CVReturn VTRenderer::displayLinkOutputCallback(CVDisplayLinkRef, const CVTimeStamp*, const CVTimeStamp*,
                                               CVOptionFlags, CVOptionFlags*, void* displayLinkContext)
{
    auto* me = static_cast<VTRenderer*>(displayLinkContext);
    SDL_LockMutex(me->vsyncMutex);
    SDL_CondSignal(me->vsyncCond);
    SDL_UnlockMutex(me->vsyncMutex);
    return kCVReturnSuccess;
}

bool VTRenderer::prepareDecoderContext(AVCodecContext* context, AVDictionary**)
{
    // A new reference, which libavcodec drops with the codec context; the renderer keeps its own
    // until it is destroyed.
    context->hw_device_ctx = av_buffer_ref(hwDeviceContext);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using VideoToolbox AVSampleBufferDisplayLayer renderer");
    return true;
}

void VTRenderer::renderFrame(AVFrame* frame)
{
    // FFmpeg keeps the CVPixelBufferRef of a VideoToolbox frame in data[3]. It is borrowed from
    // the frame, so nothing here releases it.
    auto* pixBuf = reinterpret_cast<CVPixelBufferRef>(frame->data[3]);

    if (displayLayer->status() == AVQueuedSampleBufferRenderingStatusFailed) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Resetting failed AVSampleBufferDisplay layer");
        // The session recreates decoder and renderer on this event.
        SDL_Event event = {};
        event.type = SDL_RENDER_DEVICE_RESET;
        SDL_PushEvent(&event);
        return;
    }

    // The layer would scale by the buffer's aspect ratio; the stream's
    // pixels are square.
    CVBufferRemoveAttachment(pixBuf, kCVImageBufferPixelAspectRatioKey);

    const int colorspace = getFrameColorspace(frame);
    // cachedColorspace starts at -1, so the first frame builds the object and later frames with
    // the same colour space reuse it.
    if (colorspace != cachedColorspace) {
        CGColorSpaceRelease(cachedCgColorSpace);
        switch (colorspace) {
        case COLORSPACE_BT709:
            cachedCgColorSpace = CGColorSpaceCreateWithName(kCGColorSpaceITUR_709);
            break;
        case COLORSPACE_BT2020:
            // Decided on the first frame of the new colour space only.
            cachedCgColorSpace = CGColorSpaceCreateWithName(
                frame->color_trc == AVCOL_TRC_SMPTE2084 ? kCGColorSpaceITUR_2100_PQ : kCGColorSpaceITUR_2020);
            break;
        case COLORSPACE_BT601:
            cachedCgColorSpace = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
            break;
        default:
            // With no colour space of ours the attachment step below is skipped, and the buffer
            // keeps what it came with.
            cachedCgColorSpace = nullptr;
            break;
        }
        cachedColorspace = colorspace;
    }

    if (cachedCgColorSpace != nullptr) {
        CVBufferSetAttachment(pixBuf, kCVImageBufferCGColorSpaceKey, cachedCgColorSpace,
                              kCVAttachmentMode_ShouldPropagate);
    }

    // Our own references: setHdrMode may replace the blobs meanwhile.
    CFDataRef masteringDisplayColorVolume = nullptr;
    CFDataRef contentLightLevelInfo = nullptr;
    copyHdrMetadata(&masteringDisplayColorVolume, &contentLightLevelInfo);
    if (masteringDisplayColorVolume != nullptr) {
        CVBufferSetAttachment(pixBuf, kCVImageBufferMasteringDisplayColorVolumeKey, masteringDisplayColorVolume,
                              kCVAttachmentMode_ShouldPropagate);
        // The attachment retains its value, so the reference taken by copyHdrMetadata can be given
        // back at once.
        CFRelease(masteringDisplayColorVolume);
    }
    if (contentLightLevelInfo != nullptr) {
        CVBufferSetAttachment(pixBuf, kCVImageBufferContentLightLevelInfoKey, contentLightLevelInfo,
                              kCVAttachmentMode_ShouldPropagate);
        CFRelease(contentLightLevelInfo);
    }

    // The description is reused from frame to frame while it fits. This test has to follow the
    // attachments above, as the match covers them too: new HDR data or a new colour space calls
    // for a new description.
    if (formatDescription == nullptr || !CMVideoFormatDescriptionMatchesImageBuffer(formatDescription, pixBuf)) {
        if (formatDescription != nullptr) {
            CFRelease(formatDescription);
            // Cleared at once, so that a failure below does not leave a released pointer for the
            // next frame or the destructor.
            formatDescription = nullptr;
        }
        const OSStatus status =
            CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixBuf, &formatDescription);
        if (status != 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "CMVideoFormatDescriptionCreateForImageBuffer() failed: %d",
                         status);
            return;
        }
    }

    // Stamped with the current host time, so the frame is due straight away; duration and decode
    // time are marked as not given.
    const CMSampleTimingInfo timingInfo = {
        .duration = kCMTimeInvalid,
        .presentationTimeStamp = CMClockMakeHostTimeFromSystemUnits(mach_absolute_time()),
        .decodeTimeStamp = kCMTimeInvalid,
    };
    CMSampleBufferRef sampleBuffer = nullptr;
    const OSStatus status = CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixBuf, formatDescription,
                                                                     &timingInfo, &sampleBuffer);
    if (status != 0) {
        // Nothing to enqueue: the frame is dropped.
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "CMSampleBufferCreateReadyWithImageBuffer() failed: %d", status);
        return;
    }

    displayLayer->enqueueSampleBuffer(sampleBuffer);
    // The layer keeps its own reference to the queued sample.
    CFRelease(sampleBuffer);
}

void VTRenderer::waitToRender()
{
    if (displayLink == nullptr) {
        return;
    }
    SDL_LockMutex(vsyncMutex);
    // The mutex must be held here; SDL gives it up during the sleep, which lets the callback in.
    // No condition is checked again afterwards, so a spurious wake-up merely ends the wait early.
    const int result = SDL_CondWaitTimeout(vsyncCond, vsyncMutex, kVsyncWaitTimeoutMs);
    SDL_UnlockMutex(vsyncMutex);
    if (result == SDL_MUTEX_TIMEDOUT) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "V-sync wait timed out after 100 ms");
    }
}

int VTRenderer::getDecoderCapabilities()
{
    return CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1;
}

int VTRenderer::getRendererAttributes()
{
    return RENDERER_ATTR_HDR;
}

int VTRenderer::getDecoderColorspace()
{
    return COLORSPACE_BT601;
}

int VTRenderer::getDecoderColorRange()
{
    return COLORRANGE_LIMITED;
}

// Settled in initialize; false until that has got as far as choosing the mode.
bool VTRenderer::isDirectRenderingSupported()
{
    return directRendering;
}

IFFmpegRenderer* VTRendererFactory::createRenderer()
{
    return new VTRenderer();
}
