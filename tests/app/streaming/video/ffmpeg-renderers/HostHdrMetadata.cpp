#include "HostHdrMetadata.h"

#include "ControlStreamState.h"
#include "Internal.h"

#include <cstring>
#include <vector>

namespace vttest {

bool startHostControlStream()
{
    // An open-source host (negative fourth number) of a generation whose
    // control messages travel in plain form.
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
    return initializeControlStream() == 0;
}

void stopHostControlStream()
{
    destroyControlStream();
}

bool hostSendsHdr(bool enabled, const HdrValues& values)
{
    // The type code, the enable byte, thirteen values; little-endian.
    std::vector<uint8_t> packet = {0x0E, 0x01, static_cast<uint8_t>(enabled ? 1 : 0)};
    for (uint16_t v : values) {
        packet.push_back(static_cast<uint8_t>(v));
        packet.push_back(static_cast<uint8_t>(v >> 8));
    }
    if (controlState.profile.encrypted) {
        return false;
    }
    int code = 0;
    processControlPacket(packet.data(), packet.size(), &code);
    HDR_METADATA check;
    return CsGetHdrMetadata(&check) == enabled;
}

} // namespace vttest
