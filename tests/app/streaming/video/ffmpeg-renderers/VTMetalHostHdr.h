// The protocol library's control stream fed the open-source host's HDR
// message, so CsGetHdrMetadata answers as it does in a session and
// setHdrMode builds its blobs from it.
#pragma once

#include "ControlStream.h"
#include "Internal.h"

#include <array>
#include <cstring>
#include <vector>

namespace vtmetaltest {

class HostHdr
{
public:
    // An open-source host (negative fourth number) of a generation whose
    // control messages travel in plain form. False when the control stream
    // does not start.
    bool start()
    {
        CONNECTION_CALLBACKS callbacks;
        CsInitializeConnectionCallbacks(&callbacks);
        fixupMissingCallbacks(nullptr, nullptr, &callbacks, &Conn.videoCallbacks, &Conn.audioCallbacks,
                              &Conn.listenerCallbacks);
        int quad[4];
        if (extractVersionQuadFromString("7.1.430.-1", quad) != 0) {
            return false;
        }
        HostProfile = computeHostProfile(quad);
        resetConnectionState();
        started_ = initializeControlStream() == 0;
        return started_;
    }

    ~HostHdr()
    {
        if (started_) {
            destroyControlStream();
        }
    }

    // The message: type, enable byte, thirteen little-endian values
    // (primaries R, G, B, white point, max and min luminance, MaxCLL,
    // MaxFALL, one more). True when the library took it.
    bool send(bool enabled, const std::array<uint16_t, 13>& values)
    {
        std::vector<uint8_t> packet = {0x0E, 0x01, static_cast<uint8_t>(enabled ? 1 : 0)};
        for (uint16_t v : values) {
            packet.push_back(static_cast<uint8_t>(v));
            packet.push_back(static_cast<uint8_t>(v >> 8));
        }
        int code = 0;
        processControlPacket(packet.data(), packet.size(), &code);
        HDR_METADATA check;
        return CsGetHdrMetadata(&check) == enabled;
    }

private:
    bool started_ = false;
};

// A BT.2020 mastering display of 1000 cd/m2, MaxCLL 1000, MaxFALL 400.
constexpr std::array<uint16_t, 13> kHdrDisplay = {35400, 14600, 8500, 39850, 6550, 2300, 15635,
                                                  16450, 1000,  50,    1000, 400,  0};

}  // namespace vtmetaltest
