// The overlay behaviour every renderer owes the session, as scenarios the
// renderers' tests run with their own way of drawing a frame.
#pragma once

#include "RendererTestSupport.h"
#include "streaming/video/overlaymanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace rendertest {

// A disabled overlay is gone at the next frame; enabled again it shows
// nothing until a new text arrives, also when switched off and on between
// two frames. With emptyTextClears, an empty text removes it too.
inline void disabledOverlayLeavesNothingBehind(Overlay::OverlayManager& overlays,
                                               const std::function<Picture()>& show, bool emptyTextClears)
{
    using Overlay::OverlayPerformanceStats;
    overlays.setOverlayState(OverlayPerformanceStats, true);
    overlays.updateOverlayText(OverlayPerformanceStats, "Frames 60");
    ASSERT_GT(yellow(show()).count, 100);

    overlays.setOverlayState(OverlayPerformanceStats, false);
    EXPECT_EQ(yellow(show()).count, 0);

    overlays.setOverlayState(OverlayPerformanceStats, true);
    EXPECT_EQ(yellow(show()).count, 0);
    overlays.updateOverlayText(OverlayPerformanceStats, "Frames 59");
    EXPECT_GT(yellow(show()).count, 100);

    overlays.setOverlayState(OverlayPerformanceStats, false);
    overlays.setOverlayState(OverlayPerformanceStats, true);
    EXPECT_EQ(yellow(show()).count, 0);
    overlays.updateOverlayText(OverlayPerformanceStats, "Frames 58");
    EXPECT_GT(yellow(show()).count, 100);

    if (emptyTextClears) {
        overlays.updateOverlayText(OverlayPerformanceStats, "");
        EXPECT_EQ(yellow(show()).count, 0);
    }

    // The other overlay was never touched.
    EXPECT_EQ(red(show()).count, 0);
}

// The statistics change on another thread (the decoder's) while frames are
// drawn here: every surface and texture is freed exactly once (the
// sanitizers watch), and the last state is what shows.
inline void updatesFromAnotherThreadWhileDrawing(Overlay::OverlayManager& overlays,
                                                 const std::function<void(int)>& draw,
                                                 const std::function<Picture()>& show, int updates, int minFrames)
{
    using Overlay::OverlayPerformanceStats;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        const int togglePeriod = updates / 6;
        for (int i = 0; i < updates; i++) {
            if (i % togglePeriod == 0) {
                overlays.setOverlayState(OverlayPerformanceStats, i % (2 * togglePeriod) == 0);
            }
            overlays.updateOverlayText(OverlayPerformanceStats, ("Frame " + std::to_string(i)).c_str());
        }
        done = true;
    });
    int drawn = 0;
    while (!done.load() || drawn < minFrames) {
        draw(drawn++);
    }
    writer.join();

    overlays.setOverlayState(OverlayPerformanceStats, true);
    overlays.updateOverlayText(OverlayPerformanceStats, "Final");
    EXPECT_GT(yellow(show()).count, 50);
    overlays.setOverlayState(OverlayPerformanceStats, false);
    EXPECT_EQ(yellow(show()).count, 0);
}

} // namespace rendertest
