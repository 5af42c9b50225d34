#pragma once

namespace Overlay {

enum OverlayType {
    OverlayPerformanceStats = 0,
    OverlayStatusUpdate = 1,
    OverlayMax
};

// What the overlay manager tells a renderer: a new surface for an overlay is
// ready and is to be taken from the manager at the next draw.
class IOverlayRenderer
{
public:
    virtual ~IOverlayRenderer() = default;

    virtual void notifyOverlayUpdated(Overlay::OverlayType type) = 0;
};

} // namespace Overlay
