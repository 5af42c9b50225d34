// The part of QuartzCore the Metal renderer uses, on a stand-in: the Metal
// layer of an SDL window with its drawables, the Metal display link, EDR
// metadata and the media clock.
//
// CAMetalLayer keeps three drawables. nextDrawable hands out a free one (its
// texture sized to the layer's window at that moment, in the layer's pixel
// format), waiting at most one second for one to come back; nil after that.
// A drawable comes back when its last reference goes. Presenting shows the
// drawable's texture in the SDL window (10-bit textures converted to 8 bits
// for showing). Colour space, EDR flag and metadata are only recorded: there
// is no colour management here.
//
// CAMetalDisplayLink ticks on a timer thread of its own at the preferred
// rate; each tick queues a block on the main dispatch queue (which wakes the
// session's loop), and the block, run on the main thread, takes a drawable
// and calls the delegate. A link invalidated before its block runs calls
// nothing.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <Metal/Metal.h>

#include <SDL.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

typedef double CFTimeInterval;

// Seconds on the host's monotonic clock.
CFTimeInterval CACurrentMediaTime();

struct CAFrameRateRange {
    float minimum;
    float maximum;
    float preferred;
};
inline CAFrameRateRange CAFrameRateRangeMake(float minimum, float maximum, float preferred)
{
    return {minimum, maximum, preferred};
}

class CAMetalLayer;

// HDR10 metadata for a layer: the blobs as given, and the optical output
// scale; only recorded.
class CAEDRMetadata : public MTLObject {
public:
    // A new object (count 1) holding its own references to the blobs;
    // `contentInfo` may be null.
    static CAEDRMetadata* HDR10MetadataWithDisplayInfo(CFDataRef displayInfo, CFDataRef contentInfo,
                                                       float opticalOutputScale);
    ~CAEDRMetadata() override;

    CFDataRef displayInfo() const { return displayInfo_; }
    CFDataRef contentInfo() const { return contentInfo_; }
    float opticalOutputScale() const { return opticalOutputScale_; }

private:
    CAEDRMetadata() = default;
    CFDataRef displayInfo_ = nullptr;
    CFDataRef contentInfo_ = nullptr;
    float opticalOutputScale_ = 0;
};

class CAMetalDrawable : public MTLObject {
public:
    CAMetalDrawable(CAMetalLayer* layer, int slot, MTLTexture* texture);
    // Gives the slot back to the layer.
    ~CAMetalDrawable() override;

    MTLTexture* texture() const { return texture_; }
    CAMetalLayer* layer() const { return layer_; }
    // Shows the texture in the layer's window.
    void present();
    bool presented() const { return presented_.load(); }

private:
    CAMetalLayer* layer_;  // retained
    int slot_;
    MTLTexture* texture_;  // retained
    std::atomic<bool> presented_{false};
};

class CAMetalLayer : public MTLObject {
public:
    // Every property is guarded by the layer's lock: whichever thread sets
    // them, nextDrawable sees one consistent state.
    CAMetalLayer();
    ~CAMetalLayer() override;

    MTLDevice* device() const;
    void setDevice(MTLDevice* device);  // retained
    MTLPixelFormat pixelFormat() const;
    void setPixelFormat(MTLPixelFormat format);
    CGColorSpaceRef colorspace() const;  // not retained for the caller
    void setColorspace(CGColorSpaceRef space);  // retained
    bool wantsExtendedDynamicRangeContent() const;
    void setWantsExtendedDynamicRangeContent(bool wants);
    CAEDRMetadata* EDRMetadata() const;  // not retained for the caller
    void setEDRMetadata(CAEDRMetadata* metadata);  // retained
    bool displaySyncEnabled() const;
    void setDisplaySyncEnabled(bool enabled);
    // The window's size in pixels, unless set explicitly.
    CGSize drawableSize() const;
    void setDrawableSize(CGSize size);

    // A drawable (count 1) or null after waiting one second for a free one.
    CAMetalDrawable* nextDrawable();

    // Stand-in plumbing: the window the layer shows in (set by the view).
    void setWindow(SDL_Window* window);
    SDL_Window* window() const;
    // Tests: called on the presenting thread with every presented texture,
    // before it reaches the window.
    void setPresentObserver(std::function<void(const MTLTexture*)> observer);
    // Drawables handed out and not yet returned.
    int drawablesInUse() const;

private:
    friend class CAMetalDrawable;
    void returnSlot(int slot);
    void presentTexture(const MTLTexture* texture);

    // A property read or written under the layer's lock; an object one
    // holds a retain, the old value released outside the lock.
    template <class T>
    T locked(const T& field) const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return field;
    }
    template <class T>
    void setLocked(T& field, T value)
    {
        std::lock_guard<std::mutex> guard(lock_);
        field = value;
    }
    template <class T>
    void setRetained(T*& field, T* value, void (*retain)(T*), void (*release)(T*))
    {
        retain(value);
        T* old;
        {
            std::lock_guard<std::mutex> guard(lock_);
            old = field;
            field = value;
        }
        release(old);
    }

    static constexpr int kDrawableCount = 3;

    mutable std::mutex lock_;
    std::condition_variable slotFreed_;
    MTLDevice* device_ = nullptr;
    MTLPixelFormat pixelFormat_ = MTLPixelFormatBGRA8Unorm;
    CGColorSpaceRef colorspace_ = nullptr;
    bool wantsEdr_ = false;
    CAEDRMetadata* edrMetadata_ = nullptr;
    bool displaySync_ = true;
    bool explicitSize_ = false;
    CGSize size_ = {0, 0};
    SDL_Window* window_ = nullptr;
    bool inUse_[kDrawableCount] = {};
    MTLTexture* textures_[kDrawableCount] = {};
    std::function<void(const MTLTexture*)> observer_;
    std::mutex presentLock_;
};

class CAMetalDisplayLink;

struct CAMetalDisplayLinkUpdate {
    CAMetalDrawable* drawable;  // valid during the callback
    CFTimeInterval targetTimestamp;
    CFTimeInterval targetPresentationTimestamp;
};

class CAMetalDisplayLinkDelegate {
public:
    virtual ~CAMetalDisplayLinkDelegate() = default;
    virtual void metalDisplayLinkNeedsUpdate(CAMetalDisplayLink* link, const CAMetalDisplayLinkUpdate& update) = 0;
};

class CAMetalDisplayLink : public MTLObject {
public:
    // The link retains the layer; the delegate is not retained.
    explicit CAMetalDisplayLink(CAMetalLayer* layer);
    ~CAMetalDisplayLink() override;

    void setPreferredFrameLatency(float latency) { preferredFrameLatency_ = latency; }
    float preferredFrameLatency() const { return preferredFrameLatency_; }
    void setPreferredFrameRateRange(CAFrameRateRange range) { range_ = range; }
    CAFrameRateRange preferredFrameRateRange() const { return range_; }
    void setDelegate(CAMetalDisplayLinkDelegate* delegate) { delegate_ = delegate; }
    CAMetalDisplayLinkDelegate* delegate() const { return delegate_; }

    // Starts ticking, delivering on the main thread ([link addToRunLoop:
    // NSRunLoop.mainRunLoop forMode:NSRunLoopCommonModes]).
    void addToMainRunLoop();
    // Stops ticking; blocks already queued call nothing. Main thread.
    void invalidate();
    bool isInvalidated() const { return ticket_->invalidated.load(); }
    // Ticks delivered to the delegate so far (tests).
    int deliveredUpdates() const { return delivered_.load(); }

    // What a queued tick needs: it may run after the link is gone.
    struct Ticket {
        std::atomic<bool> invalidated{false};
        CAMetalDisplayLink* link = nullptr;
    };

private:
    void tickOnMainThread();

    std::shared_ptr<Ticket> ticket_;
    CAMetalLayer* layer_;
    CAMetalDisplayLinkDelegate* delegate_ = nullptr;
    float preferredFrameLatency_ = 2;
    CAFrameRateRange range_ = {60, 60, 60};
    std::atomic<int> delivered_{0};
    std::mutex timerLock_;
    std::condition_variable timerCond_;
    bool stopTimer_ = false;
    std::thread timer_;
    std::atomic<CFTimeInterval> nextTarget_{0};
};
