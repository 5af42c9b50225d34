// QuartzCore on the stand-in: the Metal layer with its three drawables,
// presenting into the SDL window, the display link ticking onto the main
// queue, EDR metadata that is only recorded, and the media clock.
#include <QuartzCore/QuartzCore.h>
#include <dispatch/dispatch.h>
#include <qvapple/window.h>

#include <chrono>
#include <cmath>
#include <type_traits>
#include <vector>

namespace {

// How long nextDrawable waits for a drawable to come back.
constexpr auto kDrawableTimeout = std::chrono::seconds(1);

}  // namespace

// Seconds on a steady clock, so wall clock changes don't disturb it. The epoch is arbitrary; only
// differences between two values mean something.
CFTimeInterval CACurrentMediaTime()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// EDR metadata

CAEDRMetadata* CAEDRMetadata::HDR10MetadataWithDisplayInfo(CFDataRef displayInfo, CFDataRef contentInfo,
                                                           float opticalOutputScale)
{
    auto* metadata = new CAEDRMetadata;
    // The metadata takes its own references, which the destructor gives back. Null is kept as
    // null, since CFRetain must not be given a null pointer.
    metadata->displayInfo_ = displayInfo != nullptr ? static_cast<CFDataRef>(CFRetain(displayInfo)) : nullptr;
    metadata->contentInfo_ = contentInfo != nullptr ? static_cast<CFDataRef>(CFRetain(contentInfo)) : nullptr;
    metadata->opticalOutputScale_ = opticalOutputScale;
    return metadata;
}

CAEDRMetadata::~CAEDRMetadata()
{
    if (displayInfo_ != nullptr) {
        CFRelease(displayInfo_);
    }
    if (contentInfo_ != nullptr) {
        CFRelease(contentInfo_);
    }
}

// Drawables

CAMetalDrawable::CAMetalDrawable(CAMetalLayer* layer, int slot, MTLTexture* texture)
    : layer_(QvRetain(layer)), slot_(slot), texture_(QvRetain(texture))
{
}

// Runs when the last reference to the drawable goes, and this is what frees its slot for
// nextDrawable. The layer is released last because returnSlot still uses it, and this reference
// may be the one keeping it alive.
CAMetalDrawable::~CAMetalDrawable()
{
    texture_->release();
    layer_->returnSlot(slot_);
    layer_->release();
}

void CAMetalDrawable::present()
{
    // The atomic exchange lets just the first call through, even if two threads present the same
    // drawable at once.
    if (presented_.exchange(true)) {
        return;
    }
    layer_->presentTexture(texture_);
}

// The layer

CAMetalLayer::CAMetalLayer() = default;

// Each drawable retains its layer, so by now no drawable exists and no slot is in use.
CAMetalLayer::~CAMetalLayer()
{
    QvRelease(device_);
    CGColorSpaceRelease(colorspace_);
    QvRelease(edrMetadata_);
    for (MTLTexture* texture : textures_) {
        QvRelease(texture);
    }
}

MTLDevice* CAMetalLayer::device() const
{
    return locked(device_);
}

void CAMetalLayer::setDevice(MTLDevice* device)
{
    setRetained<MTLDevice>(device_, device, [](MTLDevice* o) { QvRetain(o); }, [](MTLDevice* o) { QvRelease(o); });
}

MTLPixelFormat CAMetalLayer::pixelFormat() const
{
    return locked(pixelFormat_);
}

// Existing textures stay as they are; nextDrawable notices the different format and replaces each
// slot's texture when that slot is next handed out.
void CAMetalLayer::setPixelFormat(MTLPixelFormat format)
{
    setLocked(pixelFormat_, format);
}

CGColorSpaceRef CAMetalLayer::colorspace() const
{
    return locked(colorspace_);
}

void CAMetalLayer::setColorspace(CGColorSpaceRef space)
{
    // The helper is given the pointee type and the retain and release calls, because a color space
    // is counted with the CGColorSpace functions and not with QvRetain.
    setRetained<std::remove_pointer_t<CGColorSpaceRef>>(
        colorspace_, space, [](CGColorSpaceRef o) { CGColorSpaceRetain(o); },
        [](CGColorSpaceRef o) { CGColorSpaceRelease(o); });
}

bool CAMetalLayer::wantsExtendedDynamicRangeContent() const
{
    return locked(wantsEdr_);
}

void CAMetalLayer::setWantsExtendedDynamicRangeContent(bool wants)
{
    setLocked(wantsEdr_, wants);
}

CAEDRMetadata* CAMetalLayer::EDRMetadata() const
{
    return locked(edrMetadata_);
}

void CAMetalLayer::setEDRMetadata(CAEDRMetadata* metadata)
{
    setRetained<CAEDRMetadata>(edrMetadata_, metadata, [](CAEDRMetadata* o) { QvRetain(o); },
                               [](CAEDRMetadata* o) { QvRelease(o); });
}

bool CAMetalLayer::displaySyncEnabled() const
{
    return locked(displaySync_);
}

void CAMetalLayer::setDisplaySyncEnabled(bool enabled)
{
    setLocked(displaySync_, enabled);
}

CGSize CAMetalLayer::drawableSize() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // A size set by hand wins over the window. Otherwise the window is asked on every call, so a
    // resize shows up in the next drawable.
    if (explicitSize_ || window_ == nullptr) {
        return size_;
    }
    int width = 0;
    int height = 0;
    SDL_GetWindowSizeInPixels(window_, &width, &height);
    return {double(width), double(height)};
}

// From here on the window's size is ignored, even if the given size is zero, in which case
// nextDrawable returns null.
void CAMetalLayer::setDrawableSize(CGSize size)
{
    std::lock_guard<std::mutex> guard(lock_);
    explicitSize_ = true;
    size_ = size;
}

void CAMetalLayer::setWindow(SDL_Window* window)
{
    setLocked(window_, window);
}

SDL_Window* CAMetalLayer::window() const
{
    return locked(window_);
}

// Takes the lock that presentTexture holds while it calls the observer, so this waits for a
// running call to end. An observer must not call this or present a drawable itself: the mutex is
// not recursive.
void CAMetalLayer::setPresentObserver(std::function<void(const MTLTexture*)> observer)
{
    std::lock_guard<std::mutex> guard(presentLock_);
    observer_ = std::move(observer);
}

int CAMetalLayer::drawablesInUse() const
{
    std::lock_guard<std::mutex> guard(lock_);
    int count = 0;
    for (bool used : inUse_) {
        count += used ? 1 : 0;
    }
    return count;
}

// Hands out a free slot's texture wrapped in a new drawable that the caller must release. Returns
// null for an empty size, or when no slot comes free within kDrawableTimeout, so it can block the
// calling thread for that long.
CAMetalDrawable* CAMetalLayer::nextDrawable()
{
    // Read before lock_ is taken, because drawableSize locks the same mutex.
    const CGSize size = drawableSize();
    const size_t width = size_t(std::lround(size.width));
    const size_t height = size_t(std::lround(size.height));
    if (width == 0 || height == 0) {
        return nullptr;
    }

    std::unique_lock<std::mutex> guard(lock_);
    int slot = -1;
    // Besides answering the wait, this records which slot it found. It runs with lock_ held, so
    // the slot is still free when it is marked below.
    auto findFree = [&] {
        for (int i = 0; i < kDrawableCount; i++) {
            if (!inUse_[i]) {
                slot = i;
                return true;
            }
        }
        return false;
    };
    if (!slotFreed_.wait_for(guard, kDrawableTimeout, findFree)) {
        return nullptr;
    }
    // A reference, so that a replacement lands in the slot. Textures are reused while size and
    // format match; after a change from 1920x1080 to 1280x720 each slot gets a new one at its next
    // use. No drawable still holds the old one, since a drawable releases its texture before
    // returning its slot.
    MTLTexture*& texture = textures_[slot];
    if (texture == nullptr || texture->width() != width || texture->height() != height ||
        texture->pixelFormat() != pixelFormat_) {
        QvRelease(texture);
        texture = new MTLTexture(pixelFormat_, width, height);
    }
    inUse_[slot] = true;
    // Copied while locked, as textures_ must not be read after the unlock. The slot is already
    // marked in use, so no other thread can replace this texture before the drawable retains it.
    MTLTexture* drawableTexture = texture;
    guard.unlock();
    return new CAMetalDrawable(this, slot, drawableTexture);
}

void CAMetalLayer::returnSlot(int slot)
{
    std::lock_guard<std::mutex> guard(lock_);
    inUse_[slot] = false;
    // One slot came free, so waking one waiter is enough.
    slotFreed_.notify_one();
}

// Presents are serialized by presentLock_, separate from lock_, so a slow observer or window
// update does not hold up nextDrawable. The observer runs first and therefore sees the texture
// even when the layer has no window.
void CAMetalLayer::presentTexture(const MTLTexture* texture)
{
    std::lock_guard<std::mutex> guard(presentLock_);
    if (observer_) {
        observer_(texture);
    }
    SDL_Window* target = window();
    if (target == nullptr) {
        return;
    }
    const int width = int(texture->width());
    const int height = int(texture->height());
    if (texture->pixelFormat() == MTLPixelFormatBGRA8Unorm) {
        // The memory already has the window's byte order, so it goes over uncopied with the
        // texture's own row stride.
        qvapple::presentToWindow(target, texture->memory(), width, height, int(texture->bytesPerRow()));
        return;
    }
    // 10-bit drawables are shown with 8 bits.
    std::vector<uint8_t> bgra(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const MTLFloat4 c = texture->read(size_t(x), size_t(y));
            uint8_t* p = &bgra[(size_t(y) * size_t(width) + size_t(x)) * 4];
            // Bytes are stored in B, G, R, A order. A 10-bit value of 512 reads as 512 / 1023,
            // about 0.5005, and becomes lround(127.6) = 128.
            p[0] = uint8_t(std::lround(c.b * 255));
            p[1] = uint8_t(std::lround(c.g * 255));
            p[2] = uint8_t(std::lround(c.r * 255));
            p[3] = uint8_t(std::lround(c.a * 255));
        }
    }
    qvapple::presentToWindow(target, bgra.data(), width, height, width * 4);
}

// The display link

CAMetalDisplayLink::CAMetalDisplayLink(CAMetalLayer* layer) : ticket_(std::make_shared<Ticket>()), layer_(QvRetain(layer))
{
    // Blocks queued on the main queue share the ticket and can outlive the link. They may follow
    // this pointer only while the ticket is not invalidated.
    ticket_->link = this;
}

CAMetalDisplayLink::~CAMetalDisplayLink()
{
    // Stops and joins the timer thread first, since that thread uses this object's members.
    invalidate();
    layer_->release();
}

void CAMetalDisplayLink::addToMainRunLoop()
{
    std::lock_guard<std::mutex> guard(timerLock_);
    // At most one timer thread is ever started, and an invalidated link cannot be started again.
    if (timer_.joinable() || ticket_->invalidated.load()) {
        return;
    }
    timer_ = std::thread([this, ticket = ticket_] {
        using namespace std::chrono;
        std::unique_lock<std::mutex> lock(timerLock_);
        auto next = steady_clock::now();
        while (!stopTimer_) {
            // Read again for every tick, so a changed range applies from the next period. Without
            // a preference the rate is 60, a period of about 16.7 ms.
            const float rate = range_.preferred > 0 ? range_.preferred : 60.0f;
            const auto period = duration_cast<steady_clock::duration>(duration<double>(1.0 / rate));
            // Counts from the previous deadline and not from now, so late wakeups don't add up to
            // drift.
            next += period;
            // The wait gives up timerLock_ while sleeping, which lets invalidate set the flag. It
            // returns true only for a stop; a timeout is the normal tick.
            if (timerCond_.wait_until(lock, next, [this] { return stopTimer_; })) {
                break;
            }
            // The refresh after this one is when the drawable is due.
            nextTarget_.store(CACurrentMediaTime() + duration<double>(period).count());
            dispatch_async(dispatch_get_main_queue(), [ticket] {
                // The check and the tick run in one block on the main queue, so an invalidate made
                // on the main thread cannot fall between them.
                if (!ticket->invalidated.load()) {
                    ticket->link->tickOnMainThread();
                }
            });
        }
    });
}

// The ticket is marked first so that ticks already queued do nothing. A second call is harmless,
// because after the join the thread is no longer joinable.
void CAMetalDisplayLink::invalidate()
{
    ticket_->invalidated.store(true);
    {
        std::lock_guard<std::mutex> guard(timerLock_);
        stopTimer_ = true;
        timerCond_.notify_all();
    }
    // Joined outside the lock, because the thread must retake timerLock_ to wake up and leave. A
    // thread cannot join itself, hence the id check.
    if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) {
        timer_.join();
    }
}

void CAMetalDisplayLink::tickOnMainThread()
{
    // Checked before asking for a drawable, so that no slot is taken when there is nobody to draw
    // into it.
    if (delegate_ == nullptr) {
        return;
    }
    CAMetalDrawable* drawable = layer_->nextDrawable();
    // With every drawable still in use, this tick is dropped after the wait.
    if (drawable == nullptr) {
        return;
    }
    // The timer thread overwrites this at each tick, so a block that runs late gets the newest
    // target and not the one it was queued with.
    const CFTimeInterval target = nextTarget_.load();
    delivered_.fetch_add(1);
    delegate_->metalDisplayLinkNeedsUpdate(this, {drawable, target, target});
    // Drops the link's reference. A delegate that needs the drawable beyond the callback must have
    // retained it.
    drawable->release();
}
