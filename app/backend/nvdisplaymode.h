#pragma once

// One display mode a host offers.
struct NvDisplayMode {
    int width = 0;
    int height = 0;
    int refreshRate = 0;

    bool operator==(const NvDisplayMode& other) const
    {
        return width == other.width && height == other.height && refreshRate == other.refreshRate;
    }
};
