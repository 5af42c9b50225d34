// The AppKit the layer renderer uses, on a stand-in: the NSWindow of an SDL
// window, its content view and screen, views that host layers, and text
// fields that only record what they are told (there is no text drawing).
//
// Views are counted objects (Foundation.h). A view retains its subviews and
// its layer; a superview pointer is not a reference. Views belong to the
// main thread (qvapple::isMainThread of <dispatch/dispatch.h>), as AppKit's
// do: a call from another thread is counted (qvapple::appKitCallsOffMainThread)
// and reported on standard error, like AppKit's main-thread checker. The
// stand-in's views are flipped: y grows downwards, as in the SDL window.
#pragma once

#include <CoreGraphics/CoreGraphics.h>
#include <Foundation/Foundation.h>

#include <map>
#include <string>
#include <vector>

struct SDL_Window;
struct SDL_SysWMinfo;

namespace qvapple {
struct AppKitAccess;
}

typedef CGRect NSRect;
typedef CGPoint NSPoint;
typedef CGSize NSSize;

extern const NSRect NSZeroRect;
NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h);

// One of SDL's displays. Screens live for the whole process.
class NSScreen : public NSObject {
public:
    CGFloat backingScaleFactor() const;
    // "NSScreenNumber": the display's CGDirectDisplayID.
    std::map<std::string, unsigned long long> deviceDescription() const;

    explicit NSScreen(CGDirectDisplayID display) : display_(display) {}

private:
    const CGDirectDisplayID display_;
};

class NSWindow;

class NSView : public NSObject {
public:
    // initWithFrame: (one reference, the caller's).
    static NSView* create(NSRect frame);

    NSRect frame() const;
    void setFrame(NSRect frame);
    // The frame's size at the origin.
    NSRect bounds() const;

    // Not retained for the caller: valid while they stay subviews.
    std::vector<NSView*> subviews() const;
    NSView* superview() const;
    // The window whose content view this view is, or is inside of.
    NSWindow* window() const;
    // Retains the view, after taking it from a previous superview.
    void addSubview(NSView* view);
    // Drops the superview's reference.
    void removeFromSuperview();

    // Retained; replaces and releases the previous layer.
    NSObject* layer() const;
    void setLayer(NSObject* layer);
    bool wantsLayer() const;
    void setWantsLayer(bool wantsLayer);

    bool isHidden() const;
    void setHidden(bool hidden);

    // The deepest visible view under the point (in the superview's
    // coordinates), this view when no subview is, null when the point is
    // outside.
    virtual NSView* hitTest(NSPoint point);

protected:
    explicit NSView(NSRect frame);
    ~NSView() override;

private:
    friend class NSWindow;
    friend struct qvapple::AppKitAccess;
    NSRect frame_;
    NSView* superview_ = nullptr;
    std::vector<NSView*> subviews_;
    NSObject* layer_ = nullptr;
    bool wantsLayer_ = false;
    bool hidden_ = false;
    NSWindow* window_ = nullptr;  // set on content views only
};

enum NSTextAlignment : long {
    NSTextAlignmentLeft = 0,
    NSTextAlignmentRight = 1,
    NSTextAlignmentCenter = 2,
    NSTextAlignmentJustified = 3,
    NSTextAlignmentNatural = 4,
};

// Colours and fonts are immutable; the stand-in passes them as values.
struct NSColor {
    CGFloat red;
    CGFloat green;
    CGFloat blue;
    CGFloat alpha;
    static NSColor colorWithSRGBRed(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha)
    {
        return NSColor{red, green, blue, alpha};
    }
};

struct NSFont {
    CGFloat pointSize;
    // The message font; 0 asks for the system's default size (13 points).
    static NSFont messageFontOfSize(CGFloat fontSize) { return NSFont{fontSize > 0 ? fontSize : 13.0}; }
};

// Records its text and looks; draws nothing.
class NSTextField : public NSView {
public:
    static NSTextField* create(NSRect frame);

    std::string stringValue() const;
    void setStringValue(const std::string& value);
    bool isBezeled() const;
    void setBezeled(bool bezeled);
    bool drawsBackground() const;
    void setDrawsBackground(bool drawsBackground);
    bool isEditable() const;
    void setEditable(bool editable);
    bool isSelectable() const;
    void setSelectable(bool selectable);
    NSTextAlignment alignment() const;
    void setAlignment(NSTextAlignment alignment);
    NSColor textColor() const;
    void setTextColor(NSColor color);
    NSFont font() const;
    void setFont(NSFont font);

protected:
    explicit NSTextField(NSRect frame) : NSView(frame) {}

private:
    // As AppKit makes a new text field.
    std::string string_;
    bool bezeled_ = true;
    bool drawsBackground_ = true;
    bool editable_ = true;
    bool selectable_ = true;
    NSTextAlignment alignment_ = NSTextAlignmentNatural;
    NSColor textColor_{0, 0, 0, 1};
    NSFont font_{13.0};
};

// The NSWindow of an SDL window. Windows live for the whole process.
class NSWindow : public NSObject {
public:
    // The content view: its frame follows the window's client size (read
    // when asked). Not retained for the caller.
    NSView* contentView();
    // The screen of the display the window is on; null while the window is
    // not shown.
    NSScreen* screen();

    // The SDL window behind it (the stand-in's own addition), or null.
    SDL_Window* sdlWindow() const { return sdlWindow_; }

    explicit NSWindow(SDL_Window* window);

private:
    friend struct qvapple::AppKitAccess;
    ~NSWindow() override;
    SDL_Window* const sdlWindow_;
    NSView* contentView_;
};

namespace qvapple {

// The NSWindow of a window's native handles (as info.info.cocoa.window
// gives it on a Mac): on this OS the handles are X11's, and the window is
// found by its X window. Null for handles of another window system.
NSWindow* windowForWMInfo(const SDL_SysWMinfo* info);

// AppKit calls made off the main thread so far.
int appKitCallsOffMainThread();

}  // namespace qvapple
