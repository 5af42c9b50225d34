// A reliable-UDP host of our own transport listening on an IPv4 address at
// a free port, for the host-side endpoints of the test host.
#pragma once

#include "enet/enet.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace testhost {

// Null when the address is not IPv4 text or the socket cannot be set up.
inline ENetHost* listenEnet(const std::string& address, size_t peers, size_t channels, uint16_t* port)
{
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1) {
        return nullptr;
    }
    ENetAddress enetAddress;
    enet_address_set_address(&enetAddress, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    ENetHost* host = enet_host_create(AF_INET, &enetAddress, peers, channels, 0, 0);
    if (host == nullptr) {
        return nullptr;
    }
    ENetAddress bound;
    if (enet_socket_get_address(host->socket, &bound) != 0) {
        enet_host_destroy(host);
        return nullptr;
    }
    *port = ntohs(reinterpret_cast<sockaddr_in*>(&bound.address)->sin_port);
    return host;
}

} // namespace testhost
