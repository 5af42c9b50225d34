// CoreVideo's display link, on a stand-in: a thread of its own that calls
// the output callback once per refresh of the link's display, at the rate
// SDL reports for it (60 Hz when SDL reports 0, as Xvfb does). There is no
// real V-sync behind the ticks. A tick calls the callback and does nothing
// else (it wakes no event loop).
//
// A link is a CoreFoundation object; releasing the last reference stops it.
// The last release must not come from the link's own callback.
#pragma once

#include <CoreGraphics/CoreGraphics.h>
#include <CoreVideo/CoreVideo.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kCVReturnInvalidDisplay = -6670,
    kCVReturnDisplayLinkAlreadyRunning = -6671,
    kCVReturnDisplayLinkNotRunning = -6672,
    kCVReturnDisplayLinkCallbacksNotSet = -6673,
};

typedef struct QvCVDisplayLink* CVDisplayLinkRef;

enum : uint64_t {
    kCVTimeStampVideoTimeValid = 1u << 0,
    kCVTimeStampHostTimeValid = 1u << 1,
};

// A moment of the link: host time in mach_absolute_time() units; video time
// counts refreshes in units of videoTimeScale.
typedef struct CVTimeStamp {
    uint32_t version;
    int32_t videoTimeScale;
    int64_t videoTime;
    uint64_t hostTime;
    double rateScalar;
    int64_t videoRefreshPeriod;
    uint64_t flags;
    uint64_t reserved;
} CVTimeStamp;

typedef CVReturn (*CVDisplayLinkOutputCallback)(CVDisplayLinkRef displayLink, const CVTimeStamp* inNow,
                                               const CVTimeStamp* inOutputTime, CVOptionFlags flagsIn,
                                               CVOptionFlags* flagsOut, void* displayLinkContext);

// A stopped link (retain count 1) for the display, whose rate is read from
// SDL now. A display SDL does not have gives kCVReturnInvalidDisplay.
CVReturn CVDisplayLinkCreateWithCGDisplay(CGDirectDisplayID displayID, CVDisplayLinkRef* displayLinkOut);
// A link for the first display.
CVReturn CVDisplayLinkCreateWithActiveCGDisplays(CVDisplayLinkRef* displayLinkOut);
// May be changed while the link runs; the next tick calls the new one.
CVReturn CVDisplayLinkSetOutputCallback(CVDisplayLinkRef displayLink, CVDisplayLinkOutputCallback callback,
                                        void* userInfo);
// Starts the thread: kCVReturnDisplayLinkCallbacksNotSet without a callback,
// kCVReturnDisplayLinkAlreadyRunning when it runs.
CVReturn CVDisplayLinkStart(CVDisplayLinkRef displayLink);
// Stops the thread and returns once a callback that was running has
// returned; no callback starts afterwards. Stopping a stopped link gives
// kCVReturnDisplayLinkNotRunning.
CVReturn CVDisplayLinkStop(CVDisplayLinkRef displayLink);
Boolean CVDisplayLinkIsRunning(CVDisplayLinkRef displayLink);
CGDirectDisplayID CVDisplayLinkGetCurrentCGDisplay(CVDisplayLinkRef displayLink);
// Seconds between ticks.
double CVDisplayLinkGetActualOutputVideoRefreshPeriod(CVDisplayLinkRef displayLink);
// Null-safe.
CVDisplayLinkRef CVDisplayLinkRetain(CVDisplayLinkRef displayLink);
void CVDisplayLinkRelease(CVDisplayLinkRef displayLink);

#ifdef __cplusplus
}
#endif
