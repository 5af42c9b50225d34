// AppKit and the sample-buffer display layer on the stand-in, in real
// windows of an X server the test starts: the NSWindow of an SDL window and
// its content view, screen and view tree; text fields that record; the
// layer's record of what was enqueued, its status, and its picture in the
// window against libswscale's, placed where its view is.
#include <AVFoundation/AVFoundation.h>
#include <AppKit/AppKit.h>
#include <dispatch/dispatch.h>
#include <qvapple/layerstandin.h>

#include "platform/apple/avframepixelbuffer.h"
#include "streaming/video/ffmpeg-renderers/RendererTestSupport.h"

#include <SDL_syswm.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace rendertest;
using streamtest::FramePtr;

NSWindow* nsWindowOf(SDL_Window* window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    return SDL_GetWindowWMInfo(window, &info) ? qvapple::windowForWMInfo(&info) : nullptr;
}

class AppKitTest : public DisplayTest {
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        qvapple::markMainThread();
        offMainBefore = qvapple::appKitCallsOffMainThread();
    }
    void TearDown() override { EXPECT_EQ(qvapple::appKitCallsOffMainThread(), offMainBefore); }

    int offMainBefore = 0;
};

// One NSWindow per SDL window; its content view follows the client size;
// it has a screen (SDL's display, numbered from 1) only while shown.
TEST_F(AppKitTest, WindowContentViewAndScreen)
{
    WindowPtr shown = createWindow(320, 200);
    WindowPtr hidden(SDL_CreateWindow("hidden", 0, 0, 100, 80, SDL_WINDOW_HIDDEN));
    ASSERT_TRUE(shown && hidden);
    NSWindow* window = nsWindowOf(shown.get());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(nsWindowOf(shown.get()), window);
    EXPECT_EQ(window->sdlWindow(), shown.get());
    NSWindow* other = nsWindowOf(hidden.get());
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, window);

    NSView* content = window->contentView();
    EXPECT_TRUE(CGRectEqualToRect(content->bounds(), CGRectMake(0, 0, 320, 200)));
    EXPECT_EQ(content->window(), window);
    SDL_SetWindowSize(shown.get(), 400, 300);
    EXPECT_TRUE(CGRectEqualToRect(window->contentView()->bounds(), CGRectMake(0, 0, 400, 300)));

    qvapple::setBackingScaleFactor(2.0);
    NSScreen* screen = window->screen();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->deviceDescription().at("NSScreenNumber"), 1u);
    EXPECT_EQ(screen->backingScaleFactor(), 2.0);
    qvapple::setBackingScaleFactor(1.0);
    EXPECT_EQ(other->screen(), nullptr);

    // Handles of another window system have no NSWindow.
    SDL_SysWMinfo info{};
    info.subsystem = SDL_SYSWM_WAYLAND;
    EXPECT_EQ(qvapple::windowForWMInfo(&info), nullptr);
}

class PassThroughView : public NSView {
public:
    static PassThroughView* create(NSRect frame) { return new PassThroughView(frame); }
    NSView* hitTest(NSPoint) override { return nullptr; }

private:
    using NSView::NSView;
};

// Superviews hold their subviews, views their layer; hit tests find the
// deepest view under the point unless it passes the mouse on.
TEST_F(AppKitTest, ViewTreeOwnershipAndHitTesting)
{
    NSView* root = NSView::create(NSMakeRect(0, 0, 200, 100));
    NSView* child = NSView::create(NSMakeRect(10, 10, 50, 50));
    PassThroughView* overlay = PassThroughView::create(NSMakeRect(0, 0, 200, 100));
    root->addSubview(child);
    root->addSubview(overlay);
    EXPECT_EQ(child->retainCount(), 2);
    EXPECT_EQ(child->superview(), root);
    ASSERT_EQ(root->subviews().size(), 2u);

    EXPECT_EQ(root->hitTest(NSPoint{20, 20}), child);
    EXPECT_EQ(root->hitTest(NSPoint{100, 80}), root);
    EXPECT_EQ(root->hitTest(NSPoint{300, 80}), nullptr);
    child->setHidden(true);
    EXPECT_EQ(root->hitTest(NSPoint{20, 20}), root);

    AVSampleBufferDisplayLayer* layer = AVSampleBufferDisplayLayer::create();
    child->setLayer(layer);
    EXPECT_EQ(layer->retainCount(), 2);
    layer->release();

    child->removeFromSuperview();
    EXPECT_EQ(child->retainCount(), 1);
    EXPECT_EQ(child->superview(), nullptr);
    EXPECT_EQ(root->subviews().size(), 1u);
    child->release();  // frees the layer too (AddressSanitizer watches)
    overlay->release();
    root->release();    // frees the overlay
}

// Text fields start as AppKit makes them and keep what they are told; a call
// from another thread is counted.
TEST_F(AppKitTest, TextFieldsRecordAndOffMainCallsAreCounted)
{
    NSTextField* field = NSTextField::create(NSMakeRect(0, 0, 100, 20));
    EXPECT_TRUE(field->isBezeled());
    EXPECT_TRUE(field->drawsBackground());
    EXPECT_TRUE(field->isEditable());
    EXPECT_TRUE(field->isSelectable());
    field->setStringValue("Frames 60");
    field->setAlignment(NSTextAlignmentRight);
    field->setTextColor(NSColor::colorWithSRGBRed(1, 0.5, 0, 1));
    field->setFont(NSFont::messageFontOfSize(20));
    field->setBezeled(false);
    EXPECT_EQ(field->stringValue(), "Frames 60");
    EXPECT_EQ(field->alignment(), NSTextAlignmentRight);
    EXPECT_EQ(field->textColor().green, 0.5);
    EXPECT_EQ(field->font().pointSize, 20);
    EXPECT_EQ(NSFont::messageFontOfSize(0).pointSize, 13);
    EXPECT_FALSE(field->isBezeled());

    std::thread([field] { field->setStringValue("elsewhere"); }).join();
    EXPECT_EQ(qvapple::appKitCallsOffMainThread(), offMainBefore + 1);
    offMainBefore++;
    field->release();
}

// ---- The display layer ----

struct SampleDeleter {
    void operator()(QvCMSampleBuffer* sample) const { CFRelease(sample); }
};
using Sample = std::unique_ptr<QvCMSampleBuffer, SampleDeleter>;

// A sample buffer of the picture, tagged with the named colour space.
Sample sampleOf(const AVFrame* frame, CFStringRef colourSpace)
{
    CVPixelBufferRef buffer = nullptr;
    EXPECT_EQ(qvapple::createPixelBufferFromFrame(frame, &buffer), kCVReturnSuccess);
    if (buffer == nullptr) {
        return nullptr;
    }
    if (colourSpace != nullptr) {
        CGColorSpaceRef space = CGColorSpaceCreateWithName(colourSpace);
        CVBufferSetAttachment(buffer, kCVImageBufferCGColorSpaceKey, space, kCVAttachmentMode_ShouldPropagate);
        CGColorSpaceRelease(space);
    }
    CMVideoFormatDescriptionRef desc = nullptr;
    CMVideoFormatDescriptionCreateForImageBuffer(nullptr, buffer, &desc);
    const CMSampleTimingInfo timing = {kCMTimeInvalid, CMClockMakeHostTimeFromSystemUnits(42), kCMTimeInvalid};
    CMSampleBufferRef sample = nullptr;
    CMSampleBufferCreateReadyWithImageBuffer(nullptr, buffer, desc, &timing, &sample);
    CFRelease(desc);
    CVPixelBufferRelease(buffer);
    return Sample(sample);
}

class DisplayLayerTest : public AppKitTest {
protected:
    void SetUp() override
    {
        AppKitTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        window = createWindow(400, 300);
        ASSERT_TRUE(window);
        // Grey everywhere first, so what the layer leaves alone shows.
        SDL_Surface* surface = SDL_GetWindowSurface(window.get());
        ASSERT_NE(surface, nullptr);
        SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 128, 128, 128));
        SDL_UpdateWindowSurface(window.get());
        layer = AVSampleBufferDisplayLayer::create();
    }

    void TearDown() override
    {
        if (view != nullptr) {
            view->removeFromSuperview();
            view->release();
        }
        QvRelease(layer);
        window.reset();
        AppKitTest::TearDown();
    }

    // Hosts the layer in a view at `frame` of the content view, the layer
    // covering the view.
    void host(NSRect frame)
    {
        view = NSView::create(frame);
        view->setLayer(layer);
        layer->setBounds(CGRectMake(0, 0, frame.size.width, frame.size.height));
        layer->setPosition(CGPoint{frame.size.width / 2, frame.size.height / 2});
        nsWindowOf(window.get())->contentView()->addSubview(view);
    }

    WindowPtr window;
    AVSampleBufferDisplayLayer* layer = nullptr;
    NSView* view = nullptr;
};

// Every enqueue is recorded with the buffer's attachments at that moment;
// the status moves to rendering, and to failed when a test says so; a
// failed layer still records but shows nothing.
TEST_F(DisplayLayerTest, RecordsEnqueuesAndStatus)
{
    host(NSMakeRect(0, 0, 400, 300));
    FramePtr frame = flatFrame(64, 48, 81, 90, 240, AVCOL_RANGE_MPEG);
    EXPECT_EQ(layer->status(), AVQueuedSampleBufferRenderingStatusUnknown);
    Sample sample = sampleOf(frame.get(), kCGColorSpaceITUR_709);
    ASSERT_TRUE(sample);
    layer->enqueueSampleBuffer(sample.get());
    EXPECT_EQ(layer->status(), AVQueuedSampleBufferRenderingStatusRendering);
    std::vector<qvapple::EnqueuedSampleBuffer> records = qvapple::enqueuedSampleBuffers(layer);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sampleBuffer, sample.get());
    EXPECT_EQ(records[0].imageBuffer, CMSampleBufferGetImageBuffer(sample.get()));
    EXPECT_EQ(records[0].formatDescription, CMSampleBufferGetFormatDescription(sample.get()));
    EXPECT_NE(records[0].colorSpace, nullptr);
    EXPECT_EQ(records[0].presentationTimeStamp.value, 42);
    EXPECT_TRUE(records[0].shown);

    // The record keeps what it saw, whatever happens to the buffer later.
    CVBufferRemoveAttachment(records[0].imageBuffer, kCVImageBufferCGColorSpaceKey);
    EXPECT_NE(qvapple::enqueuedSampleBuffers(layer)[0].colorSpace, nullptr);

    qvapple::setDisplayLayerFailed(layer);
    EXPECT_EQ(layer->status(), AVQueuedSampleBufferRenderingStatusFailed);
    layer->enqueueSampleBuffer(sampleOf(frame.get(), nullptr).get());
    EXPECT_EQ(qvapple::enqueuedSampleBufferCount(layer), 2);
    EXPECT_FALSE(qvapple::enqueuedSampleBuffers(layer)[1].shown);

    // Only the newest records are kept; the count goes on.
    for (int i = 0; i < qvapple::kKeptEnqueueRecords + 2; i++) {
        layer->enqueueSampleBuffer(sampleOf(frame.get(), nullptr).get());
    }
    EXPECT_EQ(qvapple::enqueuedSampleBufferCount(layer), qvapple::kKeptEnqueueRecords + 4);
    EXPECT_EQ(qvapple::enqueuedSampleBuffers(layer).size(), static_cast<size_t>(qvapple::kKeptEnqueueRecords));
}

// A layer on no view, or on a view outside any window, shows nothing.
TEST_F(DisplayLayerTest, UnhostedLayerShowsNothing)
{
    FramePtr frame = flatFrame(64, 48, 81, 90, 240, AVCOL_RANGE_MPEG);
    layer->enqueueSampleBuffer(sampleOf(frame.get(), nullptr).get());
    NSView* loose = NSView::create(NSMakeRect(0, 0, 64, 48));
    loose->setLayer(layer);
    layer->enqueueSampleBuffer(sampleOf(frame.get(), nullptr).get());
    loose->release();
    for (const qvapple::EnqueuedSampleBuffer& record : qvapple::enqueuedSampleBuffers(layer)) {
        EXPECT_FALSE(record.shown);
    }
    const Picture shown = readWindow(window.get());
    EXPECT_EQ(find(shown, [](int r, int g, int b) { return r == 128 && g == 128 && b == 128; }).count, 400 * 300);
}

struct PlacementCase {
    const char* name;
    NSRect viewFrame;
    bool resize;       // AVLayerVideoGravityResize instead of ResizeAspect
    NSRect picture;    // where the picture lands in the window
    CFStringRef colourSpace;
    int swsColorspace;
    AVColorRange range;
};

class DisplayLayerPictures : public DisplayLayerTest, public ::testing::WithParamInterface<PlacementCase> {};

// The picture lands in the layer's frame within its view, fitted or
// stretched, converted with the matrix of its colour space and the range of
// its type; the rest of the frame is black, the window outside it
// untouched.
TEST_P(DisplayLayerPictures, PictureWhereTheViewIs)
{
    const PlacementCase& c = GetParam();
    host(c.viewFrame);
    if (c.resize) {
        layer->setVideoGravity(AVLayerVideoGravityResize);
    }
    // A real picture: ffmpeg's test pattern, 160x90.
    streamtest::ScratchDir dir;
    std::vector<FramePtr> frames = clipFrames(dir, {"libx264", "yuv420p", 160, 90, {}, 1});
    ASSERT_EQ(frames.size(), 1u);
    frames[0]->color_range = c.range;
    const AVFrame* frame = frames[0].get();
    layer->enqueueSampleBuffer(sampleOf(frame, c.colourSpace).get());
    ASSERT_TRUE(qvapple::enqueuedSampleBuffers(layer).back().shown);

    const Picture shown = readWindow(window.get());
    const int x = static_cast<int>(c.picture.origin.x);
    const int y = static_cast<int>(c.picture.origin.y);
    const int w = static_cast<int>(c.picture.size.width);
    const int h = static_cast<int>(c.picture.size.height);
    const Picture expected = referencePicture(frame, c.swsColorspace, c.range == AVCOL_RANGE_JPEG, w, h);
    EXPECT_LT(meanDifference(crop(shown, x, y, w, h), expected), 1.0);

    // Black inside the view's frame around the picture.
    const int vx = static_cast<int>(c.viewFrame.origin.x);
    const int vy = static_cast<int>(c.viewFrame.origin.y);
    const int vw = static_cast<int>(c.viewFrame.size.width);
    const int vh = static_cast<int>(c.viewFrame.size.height);
    const Picture viewArea = crop(shown, vx, vy, vw, vh);
    const Found black = find(viewArea, [](int r, int g, int b) { return r == 0 && g == 0 && b == 0; });
    const Found blackInPicture =
        find(crop(shown, x, y, w, h), [](int r, int g, int b) { return r == 0 && g == 0 && b == 0; });
    EXPECT_EQ(black.count - blackInPicture.count, vw * vh - w * h);
    // Beyond the canvas (from the window's corner to the frame's far
    // corner) the window keeps its grey.
    auto isGrey = [](int r, int g, int b) { return r == 128 && g == 128 && b == 128; };
    const Found grey = find(shown, isGrey);
    const Found greyInCanvas = find(crop(shown, 0, 0, vx + vw, vy + vh), isGrey);
    EXPECT_EQ(grey.count - greyInCanvas.count, 400 * 300 - (vx + vw) * (vy + vh));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DisplayLayerPictures,
    ::testing::Values(
        PlacementCase{"FullWindowBt709", NSMakeRect(0, 0, 400, 300), false, NSMakeRect(0, 37, 400, 225),
                      kCGColorSpaceITUR_709, SWS_CS_ITU709, AVCOL_RANGE_MPEG},
        PlacementCase{"OffsetViewSrgbIsBt601", NSMakeRect(40, 20, 200, 200), false, NSMakeRect(40, 63, 200, 113),
                      kCGColorSpaceSRGB, SWS_CS_ITU601, AVCOL_RANGE_MPEG},
        PlacementCase{"NoColourSpaceIsBt601FullRange", NSMakeRect(0, 0, 320, 180), false,
                      NSMakeRect(0, 0, 320, 180), nullptr, SWS_CS_ITU601, AVCOL_RANGE_JPEG},
        PlacementCase{"StretchedBt2020", NSMakeRect(10, 10, 300, 100), true, NSMakeRect(10, 10, 300, 100),
                      kCGColorSpaceITUR_2100_PQ, SWS_CS_BT2020, AVCOL_RANGE_MPEG}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.name); });

}  // namespace
