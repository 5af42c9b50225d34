// Windows, screens, views and text fields. The view tree is read by the
// layers' presenting threads too, so its links (superview, subviews, layer,
// window) change under one lock.
#include "appkitinternal.h"

#include <dispatch/dispatch.h>
#include <qvapple/layerstandin.h>

#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

namespace {

// Recursive: a release under the lock may destroy a view, whose destructor
// takes it again.
std::recursive_mutex treeLock;

// Calls off the main thread are counted and carried out all the same; appKitCallsOffMainThread
// reads the total.
std::atomic<int> offMainThreadCalls{0};

// The NSWindows by X display and window. X window ids are not handed out
// again while the connection lives, so an NSWindow once made stays the one
// of its X window.
std::mutex windowsLock;
// Never destroyed: windows and screens live for the whole process, also
// through the leak checker's run at exit.
auto& windows = *new std::map<std::pair<const void*, unsigned long>, NSWindow*>;
// One factor shared by all screens. Relaxed access is enough here, as no other data is published
// along with the value.
std::atomic<double> backingScale{1.0};

// Reports and counts a wrong thread but does not stop the call, which is why the methods below
// still take treeLock after it.
void checkMainThread(const char* call)
{
    if (!qvapple::isMainThread()) {
        offMainThreadCalls.fetch_add(1, std::memory_order_relaxed);
        std::fprintf(stderr, "AppKit stand-in: %s called off the main thread\n", call);
    }
}

// SDL numbers its windows from 1; this many ids are searched for the
// window of an X window.
constexpr Uint32 kMaxSdlWindowId = 65536;

// Tries the ids in turn until one belongs to the given X window. Gaps are normal, since ids of
// destroyed windows are not filled again, so a missing id must not end the search. Null means that
// video is not running or that the X window was not made known to SDL.
SDL_Window* findSdlWindow(unsigned long xWindow)
{
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
        return nullptr;
    }
    for (Uint32 id = 1; id < kMaxSdlWindowId; id++) {
        SDL_Window* window = SDL_GetWindowFromID(id);
        if (window == nullptr) {
            continue;
        }
        SDL_SysWMinfo info;
        // SDL reads the version from the struct before filling it and refuses the query when it is
        // not set.
        SDL_VERSION(&info.version);
        if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11 &&
            info.info.x11.window == xWindow) {
            return window;
        }
    }
    return nullptr;
}

}  // namespace

const NSRect NSZeroRect = {{0, 0}, {0, 0}};

NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h)
{
    return NSRect{{x, y}, {w, h}};
}

// Screens

CGFloat NSScreen::backingScaleFactor() const
{
    return backingScale.load(std::memory_order_relaxed);
}

// The number is the SDL display index plus one, as NSWindow::screen() assigns it.
std::map<std::string, unsigned long long> NSScreen::deviceDescription() const
{
    return {{"NSScreenNumber", display_}};
}

// Views

NSView* NSView::create(NSRect frame)
{
    checkMainThread("-[NSView initWithFrame:]");
    return new NSView(frame);
}

NSView::NSView(NSRect frame) : frame_(frame) {}

// Detaches everything under the lock and releases it afterwards. A child that somebody else still
// holds outlives this view, so its superview link is cleared first and cannot point to freed
// memory.
NSView::~NSView()
{
    std::vector<NSView*> children;
    NSObject* layer = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(treeLock);
        children.swap(subviews_);
        for (NSView* child : children) {
            child->superview_ = nullptr;
        }
        std::swap(layer, layer_);
    }
    // Outside this function's own lock scope, because a release may run further destructors of
    // views or layers.
    for (NSView* child : children) {
        child->release();
    }
    QvRelease(layer);
}

// The position is relative to the superview. The lock matters even on the main thread:
// placementOfLayer reads frames from other threads.
NSRect NSView::frame() const
{
    checkMainThread("-[NSView frame]");
    std::lock_guard<std::recursive_mutex> lock(treeLock);
    return frame_;
}

void NSView::setFrame(NSRect frame)
{
    checkMainThread("-[NSView setFrame:]");
    std::lock_guard<std::recursive_mutex> lock(treeLock);
    frame_ = frame;
}

// The view's own coordinate space, so the origin is zero whatever the position: a frame of {10,
// 20, 300, 200} gives bounds of {0, 0, 300, 200}.
NSRect NSView::bounds() const
{
    checkMainThread("-[NSView bounds]");
    std::lock_guard<std::recursive_mutex> lock(treeLock);
    return NSRect{{0, 0}, frame_.size};
}

// A copy of the list, which stays valid while views are added or removed. The pointers in it are
// not retained for the caller.
std::vector<NSView*> NSView::subviews() const
{
    checkMainThread("-[NSView subviews]");
    std::lock_guard<std::recursive_mutex> lock(treeLock);
    return subviews_;
}

NSView* NSView::superview() const
{
    checkMainThread("-[NSView superview]");
    std::lock_guard<std::recursive_mutex> lock(treeLock);
    return superview_;
}

// Only a content view carries a window link, so the walk goes up to the root and asks there. A
// tree that hangs under no content view gives null.
NSWindow* NSView::window() const
{
    checkMainThread("-[NSView window]");
    std::lock_guard<std::recursive_mutex> lock(treeLock);
    const NSView* view = this;
    while (view->superview_ != nullptr) {
        view = view->superview_;
    }
    return view->window_;
}

// Adds the view as the topmost child. A view has one parent at a time, so it leaves its old one
// first; adding it again to the same parent therefore just moves it to the top.
void NSView::addSubview(NSView* view)
{
    checkMainThread("-[NSView addSubview:]");
    if (view == nullptr || view == this) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(treeLock);
    // Before the removal below, which drops the old parent's reference. If that were the last one,
    // the view would be destroyed in the middle of the move. This retain then serves as the new
    // parent's reference.
    view->retain();
    if (view->superview_ != nullptr) {
        view->removeFromSuperview();
    }
    view->superview_ = this;
    subviews_.push_back(view);
}

void NSView::removeFromSuperview()
{
    checkMainThread("-[NSView removeFromSuperview]");
    std::lock_guard<std::recursive_mutex> lock(treeLock);
    NSView* parent = superview_;
    if (parent == nullptr) {
        return;
    }
    auto it = std::find(parent->subviews_.begin(), parent->subviews_.end(), this);
    if (it != parent->subviews_.end()) {
        parent->subviews_.erase(it);
    }
    superview_ = nullptr;
    // Gives up the parent's reference and comes last, since it may destroy this view; no member
    // may be touched after it.
    release();
}

NSObject* NSView::layer() const
{
    checkMainThread("-[NSView layer]");
    std::lock_guard<std::recursive_mutex> lock(treeLock);
    return layer_;
}

// The new layer is retained before the old one is released, so setting the layer a view already
// has is harmless: its count goes from 1 to 2 and back to 1.
void NSView::setLayer(NSObject* layer)
{
    checkMainThread("-[NSView setLayer:]");
    NSObject* previous = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(treeLock);
        previous = layer_;
        layer_ = QvRetain(layer);
    }
    // After the lock is dropped, so that a layer destroyed here does not hold up the threads
    // waiting to read the tree.
    QvRelease(previous);
}

bool NSView::wantsLayer() const
{
    checkMainThread("-[NSView wantsLayer]");
    std::lock_guard<std::recursive_mutex> lock(treeLock);
    return wantsLayer_;
}

// Only stores the flag. No layer is made, and layer() keeps returning what setLayer was given.
void NSView::setWantsLayer(bool wantsLayer)
{
    checkMainThread("-[NSView setWantsLayer:]");
    std::lock_guard<std::recursive_mutex> lock(treeLock);
    wantsLayer_ = wantsLayer;
}

bool NSView::isHidden() const
{
    checkMainThread("-[NSView isHidden]");
    std::lock_guard<std::recursive_mutex> lock(treeLock);
    return hidden_;
}

// Takes the view and its subviews out of hit testing. The search for a layer's placement does not
// look at this flag.
void NSView::setHidden(bool hidden)
{
    checkMainThread("-[NSView setHidden:]");
    std::lock_guard<std::recursive_mutex> lock(treeLock);
    hidden_ = hidden;
}

// The point is in the superview's coordinates. With a frame of {10, 20, 100, 50}, the point {30,
// 40} becomes {20, 20} for the children. Children are asked only when the point is inside this
// view, so parts of them sticking out cannot be hit.
NSView* NSView::hitTest(NSPoint point)
{
    checkMainThread("-[NSView hitTest:]");
    std::vector<NSView*> children;
    NSRect frame;
    {
        std::lock_guard<std::recursive_mutex> lock(treeLock);
        if (hidden_) {
            return nullptr;
        }
        frame = frame_;
        children = subviews_;
    }
    // Left and top edges count as inside, right and bottom ones do not, so two views side by side
    // never both claim a point. An empty frame contains no point.
    if (point.x < frame.origin.x || point.y < frame.origin.y || point.x >= frame.origin.x + frame.size.width ||
        point.y >= frame.origin.y + frame.size.height) {
        return nullptr;
    }
    const NSPoint local{point.x - frame.origin.x, point.y - frame.origin.y};
    // The last subview is drawn on top.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        // The first hit from the end is the topmost one. When no child takes the point, it belongs
        // to this view.
        if (NSView* hit = (*it)->hitTest(local)) {
            return hit;
        }
    }
    return this;
}

// Text fields

NSTextField* NSTextField::create(NSRect frame)
{
    checkMainThread("-[NSTextField initWithFrame:]");
    return new NSTextField(frame);
}

// Defines a getter and a setter that check the thread and access the member under treeLock. The
// method names are turned into text for the thread report, so isBezeled appears there as
// "-[NSTextField isBezeled]".
#define QV_TEXT_FIELD_PROPERTY(Type, getter, setter, member)                  \
    Type NSTextField::getter() const                                         \
    {                                                                        \
        checkMainThread("-[NSTextField " #getter "]");                       \
        std::lock_guard<std::recursive_mutex> lock(treeLock);                \
        return member;                                                       \
    }                                                                        \
    void NSTextField::setter(Type value)                                     \
    {                                                                        \
        checkMainThread("-[NSTextField " #setter ":]");                      \
        std::lock_guard<std::recursive_mutex> lock(treeLock);                \
        member = value;                                                      \
    }

QV_TEXT_FIELD_PROPERTY(bool, isBezeled, setBezeled, bezeled_)
QV_TEXT_FIELD_PROPERTY(bool, drawsBackground, setDrawsBackground, drawsBackground_)
QV_TEXT_FIELD_PROPERTY(bool, isEditable, setEditable, editable_)
QV_TEXT_FIELD_PROPERTY(bool, isSelectable, setSelectable, selectable_)
QV_TEXT_FIELD_PROPERTY(NSTextAlignment, alignment, setAlignment, alignment_)
QV_TEXT_FIELD_PROPERTY(NSColor, textColor, setTextColor, textColor_)
QV_TEXT_FIELD_PROPERTY(NSFont, font, setFont, font_)

#undef QV_TEXT_FIELD_PROPERTY

std::string NSTextField::stringValue() const
{
    checkMainThread("-[NSTextField stringValue]");
    std::lock_guard<std::recursive_mutex> lock(treeLock);
    // The copy is complete before the lock is let go, so a setter on another thread cannot change
    // the text halfway through.
    return string_;
}

void NSTextField::setStringValue(const std::string& value)
{
    checkMainThread("-[NSTextField setStringValue:]");
    std::lock_guard<std::recursive_mutex> lock(treeLock);
    string_ = value;
}

// Windows

NSWindow::NSWindow(SDL_Window* window) : sdlWindow_(window), contentView_(new NSView(NSZeroRect))
{
    // The only place where a view gets a window link; NSView::window() finds it from any depth
    // below.
    contentView_->window_ = this;
}

// Gives up the reference the constructor got by creating the view.
NSWindow::~NSWindow()
{
    contentView_->release();
}

// Brings the frame up to date with the SDL window on each call, so sizes and hit tests based on it
// are as fresh as the last call. Without an SDL window the size is 0 by 0. SDL is asked before
// treeLock is taken, which keeps its call out of the locked part.
NSView* NSWindow::contentView()
{
    checkMainThread("-[NSWindow contentView]");
    int width = 0;
    int height = 0;
    if (sdlWindow_ != nullptr) {
        SDL_GetWindowSize(sdlWindow_, &width, &height);
    }
    std::lock_guard<std::recursive_mutex> lock(treeLock);
    contentView_->frame_ = NSRect{{0, 0}, {CGFloat(width), CGFloat(height)}};
    return contentView_;
}

// Null while the window is hidden or has no SDL window. Otherwise each display has one NSScreen
// for the life of the process, so screens can be compared by pointer.
NSScreen* NSWindow::screen()
{
    checkMainThread("-[NSWindow screen]");
    if (sdlWindow_ == nullptr || (SDL_GetWindowFlags(sdlWindow_) & SDL_WINDOW_SHOWN) == 0) {
        return nullptr;
    }
    const int index = SDL_GetWindowDisplayIndex(sdlWindow_);
    if (index < 0) {
        return nullptr;
    }
    static std::mutex screensLock;
    static auto& screens = *new std::map<CGDirectDisplayID, NSScreen*>;
    // SDL counts from 0 and the ids here from 1: display index 0 becomes id 1, which leaves 0
    // unused.
    const auto display = CGDirectDisplayID(index + 1);
    std::lock_guard<std::mutex> lock(screensLock);
    // A missing entry is inserted as null, and the reference lets the new screen be stored
    // straight into the map.
    NSScreen*& screen = screens[display];
    if (screen == nullptr) {
        screen = new NSScreen(display);
    }
    return screen;
}

namespace qvapple {

// Returns the same NSWindow for the same X window each time. The display is part of the key
// because window ids are unique only within one X server. The SDL window is searched for on the
// first call only, and its result is kept, null included.
NSWindow* windowForWMInfo(const SDL_SysWMinfo* info)
{
    if (info == nullptr || info->subsystem != SDL_SYSWM_X11) {
        return nullptr;
    }
    const std::pair<const void*, unsigned long> key(info->info.x11.display, info->info.x11.window);
    std::lock_guard<std::mutex> lock(windowsLock);
    NSWindow*& window = windows[key];
    if (window == nullptr) {
        window = new NSWindow(findSdlWindow(info->info.x11.window));
    }
    return window;
}

int appKitCallsOffMainThread()
{
    return offMainThreadCalls.load(std::memory_order_relaxed);
}

void setBackingScaleFactor(double scale)
{
    backingScale.store(scale, std::memory_order_relaxed);
}

// Holds the functions that reach into private members of views and windows for placementOfLayer.
struct AppKitAccess {
    // The view hosting the layer under `view`, with its origin added to
    // `origin`. Under treeLock.
    static const NSView* find(const NSView* view, const NSObject* layer, CGPoint origin, CGPoint* found)
    {
        // The origin is passed by value, so each sibling starts again from its parent's position.
        // A view at {5, 5} inside one at {10, 20} ends up at {15, 25} in the window.
        origin.x += view->frame_.origin.x;
        origin.y += view->frame_.origin.y;
        if (view->layer_ == layer) {
            *found = origin;
            return view;
        }
        for (const NSView* child : view->subviews_) {
            if (const NSView* hit = find(child, layer, origin, found)) {
                return hit;
            }
        }
        return nullptr;
    }

    // Reads the member directly: NSWindow::contentView() would report a call off the main thread
    // and query SDL for the size.
    static NSView* contentViewOf(NSWindow* window) { return window->contentView_; }
};

bool placementOfLayer(const NSObject* layer, SDL_Window** window, CGPoint* viewOrigin)
{
    // Without this check a null layer would match the first view that has no layer.
    if (layer == nullptr) {
        return false;
    }
    // A layer knows nothing of the view hosting it: it is looked for in
    // every window's view tree (a handful of views).
    std::lock_guard<std::mutex> windowsGuard(windowsLock);
    // Always taken after windowsLock here; code that needs both has to keep this order or two
    // threads could block each other.
    std::lock_guard<std::recursive_mutex> lock(treeLock);
    for (const auto& entry : windows) {
        NSWindow* candidate = entry.second;
        // There would be no SDL window to report for a match in this tree.
        if (candidate->sdlWindow() == nullptr) {
            continue;
        }
        CGPoint origin{0, 0};
        if (AppKitAccess::find(AppKitAccess::contentViewOf(candidate), layer, CGPoint{0, 0}, &origin) != nullptr) {
            *window = candidate->sdlWindow();
            *viewOrigin = origin;
            return true;
        }
    }
    // Both outputs are left as they were.
    return false;
}

}  // namespace qvapple
