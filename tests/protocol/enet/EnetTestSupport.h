// Helpers for the transport tests: loopback addresses, a host that is
// serviced until a condition holds, and the upstream peer as a subprocess.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../LineProcess.h"
#include "enet/enet.h"

namespace enettest {

// Takes the port in host byte order. Both structures are zeroed first, so no stray stack bytes
// remain in the parts that are not filled in.
inline ENetAddress ipv4Address(const char* text, uint16_t port)
{
    struct sockaddr_in v4;
    memset(&v4, 0, sizeof(v4));
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, text, &v4.sin_addr);

    ENetAddress address;
    memset(&address, 0, sizeof(address));
    enet_address_set_address(&address, reinterpret_cast<struct sockaddr*>(&v4), sizeof(v4));
    return address;
}

// Same steps as ipv4Address(); zeroing here also leaves the flow information and scope id at 0.
inline ENetAddress ipv6Address(const char* text, uint16_t port)
{
    struct sockaddr_in6 v6;
    memset(&v6, 0, sizeof(v6));
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &v6.sin6_addr);

    ENetAddress address;
    memset(&address, 0, sizeof(address));
    enet_address_set_address(&address, reinterpret_cast<struct sockaddr*>(&v6), sizeof(v6));
    return address;
}

// Any family other than AF_INET6 is treated as IPv4.
inline ENetAddress makeAddress(int family, const char* text, uint16_t port)
{
    return family == AF_INET6 ? ipv6Address(text, port) : ipv4Address(text, port);
}

// The address part alone, as text ("" for neither family).
inline std::string addressText(const ENetAddress& address)
{
    // This size also has room for IPv4 text, and the zero fill is what yields "" when neither
    // branch runs.
    char text[INET6_ADDRSTRLEN] = {0};
    if (address.address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6*>(&address.address)->sin6_addr, text,
                  sizeof(text));
    else if (address.address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(&address.address)->sin_addr, text,
                  sizeof(text));
    return text;
}

// Returns the port in host byte order. Tests that bind to port 0 use this on the host's address to
// learn which port the system chose.
inline uint16_t portOf(const ENetAddress& address)
{
    if (address.address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&address.address)->sin6_port);
    return ntohs(reinterpret_cast<const struct sockaddr_in*>(&address.address)->sin_port);
}

using Clock = std::chrono::steady_clock;

// Events collected from one of our hosts.
struct Recorded {
    ENetEventType type;
    // Belongs to the host that reported the event, so it must not be used after that host is
    // destroyed.
    ENetPeer* peer;
    uint8_t channelID;
    uint32_t data;
    // Packet flags of a RECEIVE event; 0 for other event types.
    uint32_t flags;
    // A copy of the packet's bytes, which stays valid after the packet is destroyed; empty for
    // other event types.
    std::vector<uint8_t> payload;
};

// Only the first service call may wait, for up to timeout ms; the following ones just collect what
// is ready. An error result below 0 ends the loop in the same way as 0, with no event recorded.
inline void drainHost(ENetHost* host, std::vector<Recorded>& events, uint32_t timeout)
{
    ENetEvent event;
    int result = enet_host_service(host, &event, timeout);
    while (result > 0) {
        Recorded recorded{event.type, event.peer, event.channelID, event.data, 0, {}};
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            recorded.flags = event.packet->flags;
            recorded.payload.assign(event.packet->data, event.packet->data + event.packet->dataLength);
            // A received packet belongs to the receiver, so it is freed here, once its flags and
            // bytes have been copied.
            enet_packet_destroy(event.packet);
        }
        events.push_back(std::move(recorded));
        result = enet_host_service(host, &event, 0);
    }
}

// The upstream peer program, talked to over its stdin and stdout.
class UpstreamPeer : public linetest::LineProcess {
public:
    explicit UpstreamPeer(const std::vector<std::string>& arguments) : LineProcess(UPSTREAM_PEER_PATH, arguments) {}
};

}  // namespace enettest
