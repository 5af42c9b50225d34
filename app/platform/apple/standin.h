// What tests may change in the Apple stand-in: the hardware it pretends to
// have. Without a call here it pretends nothing: no hardware decoding, and
// the CPU type of the machine it runs on.
#pragma once

#include <VideoToolbox/VideoToolbox.h>
#include <mach/machine.h>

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
