// The part of a Metal device the VideoToolbox renderers ask about: its name
// and the GPU families it supports. Tests make one with the name and
// families of the machine they pretend to be.
#pragma once

#include <string>
#include <utility>
#include <vector>

typedef long MTLGPUFamily;
enum : MTLGPUFamily {
    MTLGPUFamilyApple1 = 1001,
    MTLGPUFamilyMac1 = 2001,
    MTLGPUFamilyMac2 = 2002,
};

class MTLDevice {
public:
    MTLDevice(std::string name, std::vector<MTLGPUFamily> families)
        : name_(std::move(name)), families_(std::move(families))
    {
    }

    const std::string& name() const { return name_; }
    bool supportsFamily(MTLGPUFamily family) const
    {
        for (MTLGPUFamily f : families_) {
            if (f == family) {
                return true;
            }
        }
        return false;
    }

private:
    std::string name_;
    std::vector<MTLGPUFamily> families_;
};
