// Host control packets into the receive-side decoder, for a plain and an
// encrypted generation (first byte picks which), with the callbacks queued
// and delivered. Nothing may crash, read past the packet or leak.
#include "ControlStream.h"
#include "RtspState.h"

#include <cstring>

namespace {

void quietLog(const char*, ...) {}

void setUp(const char* version, uint32_t encryption)
{
    CONNECTION_CALLBACKS cl;
    CsInitializeConnectionCallbacks(&cl);
    cl.logMessage = quietLog;
    fixupMissingCallbacks(nullptr, nullptr, &cl, &Conn.videoCallbacks, &Conn.audioCallbacks, &Conn.listenerCallbacks);
    int quad[4];
    extractVersionQuadFromString(version, quad);
    HostProfile = computeHostProfile(quad);
    resetConnectionState();
    RtspState.learned.encryptionFeaturesEnabled = encryption;
    memcpy(Conn.streamConfig.riKey, "0123456789abcdef", 16);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static const char* const versions[] = {"7.1.431.-1", "7.1.431.-1", "7.1.430.0", "8.0.0.0"};
    uint8_t selector = data[0] & 3;
    setUp(versions[selector], selector == 1 ? SS_ENC_CONTROL_V2 : 0);
    if (initializeControlStream() != 0) {
        return 0;
    }
    // The rest is split into packets at 0xFE 0xFE markers.
    const uint8_t* packet = data + 1;
    const uint8_t* end = data + size;
    while (packet <= end) {
        const uint8_t* cut = packet;
        while (cut + 1 < end && !(cut[0] == 0xFE && cut[1] == 0xFE)) {
            cut++;
        }
        if (cut + 1 >= end) {
            cut = end;
        }
        int code = 0;
        processControlPacket(packet, static_cast<size_t>(cut - packet), &code);
        packet = cut + 2;
    }
    drainHostCallbackQueue();
    HDR_METADATA metadata;
    CsGetHdrMetadata(&metadata);
    destroyControlStream();
    return 0;
}
