// A scriptable ENet peer built on the distribution's libenet, used as the
// reference implementation the transport must interoperate with. It is its own
// process because both libraries export the same symbols.
//
// Usage: enet_upstream_peer [--checksum] [--mtu N]
// Reads one command per line on stdin and reports on stdout, one line each:
//   listen <port>                       -> "LISTENING <port>" (port 0 picks one)
//   connect <port> <channels> <data>    -> later "CONNECT <data>"
//   send <channel> <flags> <size> <seed>
//   ping | stats | flush
//   disconnect <data> | disconnect_later <data> | disconnect_now <data>
//   quit
// Events: "CONNECT <data> <channelCount>", "RECEIVE <channel> <flags> <size> <digest>",
//         "DISCONNECT <data>", "STATS <rtt> <state>".
#include <enet/enet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../UpstreamHelper.h"
#include "Payload.h"

using linetest::report;

static ENetHost* host = nullptr;
static ENetPeer* peer = nullptr;
static bool useChecksum = false;
static size_t mtu = 0;

static void configure(ENetHost* newHost)
{
    if (useChecksum)
        newHost->checksum = enet_crc32;
    if (mtu != 0)
        newHost->mtu = static_cast<enet_uint32>(mtu);
}

static bool handleCommand(const std::string& line)
{
    char verb[32] = {0};
    unsigned long a = 0, b = 0, c = 0, d = 0;
    int fields = sscanf(line.c_str(), "%31s %lu %lu %lu %lu", verb, &a, &b, &c, &d);
    if (fields < 1)
        return true;

    std::string command = verb;
    if (command == "listen") {
        ENetAddress address;
        address.host = ENET_HOST_ANY;
        enet_address_set_host_ip(&address, "127.0.0.1");
        address.port = static_cast<enet_uint16>(a);
        host = enet_host_create(&address, 4, 255, 0, 0);
        if (host == nullptr) {
            report("ERROR listen");
            return true;
        }
        configure(host);
        report("LISTENING %u", host->address.port);
    } else if (command == "connect") {
        if (host == nullptr) {
            host = enet_host_create(nullptr, 1, 255, 0, 0);
            configure(host);
        }
        ENetAddress address;
        enet_address_set_host_ip(&address, "127.0.0.1");
        address.port = static_cast<enet_uint16>(a);
        peer = enet_host_connect(host, &address, b, static_cast<enet_uint32>(c));
        if (peer == nullptr)
            report("ERROR connect");
    } else if (command == "send") {
        if (peer == nullptr) {
            report("ERROR send");
            return true;
        }
        std::vector<uint8_t> payload = enettest::makePayload(static_cast<uint32_t>(d), c);
        ENetPacket* packet = enet_packet_create(payload.data(), payload.size(), static_cast<enet_uint32>(b));
        if (enet_peer_send(peer, static_cast<enet_uint8>(a), packet) < 0) {
            enet_packet_destroy(packet);
            report("ERROR send");
        }
    } else if (command == "flush") {
        enet_host_flush(host);
    } else if (command == "ping") {
        if (peer != nullptr)
            enet_peer_ping(peer);
    } else if (command == "stats") {
        report("STATS %u %d", peer != nullptr ? peer->roundTripTime : 0, peer != nullptr ? peer->state : -1);
    } else if (command == "disconnect") {
        if (peer != nullptr)
            enet_peer_disconnect(peer, static_cast<enet_uint32>(a));
    } else if (command == "disconnect_later") {
        if (peer != nullptr)
            enet_peer_disconnect_later(peer, static_cast<enet_uint32>(a));
    } else if (command == "disconnect_now") {
        if (peer != nullptr) {
            enet_peer_disconnect_now(peer, static_cast<enet_uint32>(a));
            peer = nullptr;
        }
    } else if (command == "quit") {
        return false;
    }
    return true;
}

static void reportReceive(const ENetEvent& event)
{
    report("RECEIVE %u %u %zu %08x", event.channelID, event.packet->flags, event.packet->dataLength,
           enettest::digest(event.packet->data, event.packet->dataLength));
}

int main(int argc, char** argv)
{
    for (int index = 1; index < argc; ++index) {
        if (strcmp(argv[index], "--checksum") == 0)
            useChecksum = true;
        else if (strcmp(argv[index], "--mtu") == 0 && index + 1 < argc)
            mtu = strtoul(argv[++index], nullptr, 10);
    }

    return linetest::runUpstreamHelper(host, peer, handleCommand, reportReceive);
}
