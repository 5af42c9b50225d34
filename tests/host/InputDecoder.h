// The test host's reading of the client's input packets: one packet (big-endian
// size, little-endian magic, payload) as the text of its INPUT line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testhost {

// The text after "INPUT " for one decrypted input packet. Kinds the host
// reports by name come out as such; any other packet, and a packet too short
// for its kind, comes out as "raw magic=0x<8 hex> <payload hex>" ("-" for an
// empty payload). Never reads beyond length.
std::string describeInputPacket(const uint8_t* data, size_t length);

} // namespace testhost
