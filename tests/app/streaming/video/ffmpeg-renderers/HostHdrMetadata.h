// The host's HDR metadata as the protocol library holds it after the
// host's HDR message, so CsGetHdrMetadata answers as it does in a session.
// Kept in a file of its own: the library's internal headers stay out of the
// tests' Qt and SDL code.
#pragma once

#include <array>
#include <cstdint>

namespace vttest {

// The display metadata in the order of the HDR message: primaries red,
// green, blue (x, y), white point, max and min display luminance, MaxCLL,
// MaxFALL, the thirteenth value.
using HdrValues = std::array<uint16_t, 13>;

// The test host's display: BT.2020 primaries and D65, 1000 cd/m2 peak,
// 0.005 cd/m2 black, MaxCLL 1000, MaxFALL 400.
constexpr HdrValues kTestHostDisplay = {35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450, 1000, 50, 1000, 400, 0};

// Sets up the control stream of an open-source host; false on failure.
bool startHostControlStream();
void stopHostControlStream();
// Feeds the HDR message; true when the library then reports `enabled`.
bool hostSendsHdr(bool enabled, const HdrValues& values);

} // namespace vttest
