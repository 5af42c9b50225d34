// What tests may change in the Apple stand-in: the hardware it pretends to
// have. Without a call here it pretends nothing: no hardware decoding, and
// the CPU type of the machine it runs on.
#pragma once

#include <Metal/Metal.h>
#include <VideoToolbox/VideoToolbox.h>
#include <mach/machine.h>

#include <string>
#include <vector>

namespace qvapple {

// Makes VTIsHardwareDecodeSupported answer `supported` for the codec.
void setHardwareDecodeSupported(CMVideoCodecType codec, bool supported);
// Every codec back to "not supported".
void resetHardwareDecode();

// hw.cputype answers `type` from now on.
void forceCpuType(cpu_type_t type);
// hw.cputype fails with errno `error` from now on.
void failCpuType(int error);
// hw.cputype tells the truth again.
void clearForcedCpuType();

}  // namespace qvapple

namespace qvapple {

// A Metal device the stand-in pretends to have.
struct MetalDeviceSpec {
    std::string name;
    bool lowPower = false;
    bool unifiedMemory = false;
    bool removable = false;
    std::vector<MTLGPUFamily> families = {MTLGPUFamilyMac2};
};

// MTLCopyAllDevices lists these (in order) from now on, and
// MTLCreateSystemDefaultDevice gives the first.
void setMetalDevices(const std::vector<MetalDeviceSpec>& devices);
// No Metal device again.
void clearMetalDevices();

}  // namespace qvapple
