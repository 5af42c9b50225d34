// The host end of the control stream for the tests, on the distribution's
// upstream ENet (its own process: both ENet libraries export the same
// symbols). It knows nothing of the message formats: the test hands it the
// bytes to send and gets back the bytes it received, both in hex.
//
// Usage: control_host. One command per line on stdin, one report per line on
// stdout:
//   listen <ipv4>                  -> "LISTENING <port>" (a free port, 48 channels)
//   send <channel> <flags> <hex>   queues one packet and flushes
//   rawdisconnect [bundled]        sends a lone 12-byte unsequenced DISCONNECT datagram;
//                                  bundled: a PING rides in front of it (16 bytes)
//   stats                          -> "STATS <state>"
//   quit
// Events: "CONNECT <data> <channelCount>", "RECEIVE <channel> <flags> <hex>",
//         "DISCONNECT <data>".
#include <enet/enet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../UpstreamHelper.h"

namespace {

using linetest::report;

ENetHost* host = nullptr;
ENetPeer* peer = nullptr;

std::string toHex(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out.empty() ? "-" : out;
}

std::vector<uint8_t> fromHex(const char* text)
{
    std::vector<uint8_t> out;
    if (strcmp(text, "-") == 0)
        return out;
    for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
        char byte[3] = {text[i], text[i + 1], 0};
        out.push_back(static_cast<uint8_t>(strtoul(byte, nullptr, 16)));
    }
    return out;
}

// A DISCONNECT command alone in a datagram, as a host sends it just before
// its termination message. Bundled, it shares the datagram with a command in
// front of it, as when acknowledgements ride along: then it is not a lone
// 12-byte DISCONNECT.
void sendRawDisconnect(bool bundled)
{
    uint8_t datagram[16];
    uint16_t peerId = static_cast<uint16_t>(peer->outgoingPeerID |
                                            (peer->outgoingSessionID << ENET_PROTOCOL_HEADER_SESSION_SHIFT) |
                                            ENET_PROTOCOL_HEADER_FLAG_SENT_TIME);
    uint16_t sentTime = static_cast<uint16_t>(enet_time_get());
    datagram[0] = static_cast<uint8_t>(peerId >> 8);
    datagram[1] = static_cast<uint8_t>(peerId);
    datagram[2] = static_cast<uint8_t>(sentTime >> 8);
    datagram[3] = static_cast<uint8_t>(sentTime);
    size_t length = 4;
    if (bundled) {
        // An unacknowledged PING: the command header alone.
        datagram[length++] = static_cast<uint8_t>(ENET_PROTOCOL_COMMAND_PING);
        datagram[length++] = 0xFF;
        datagram[length++] = 0;
        datagram[length++] = 0;
    }
    datagram[length++] = static_cast<uint8_t>(static_cast<int>(ENET_PROTOCOL_COMMAND_DISCONNECT) |
                                              static_cast<int>(ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED));
    datagram[length++] = 0xFF;
    datagram[length++] = 0;
    datagram[length++] = 0;
    memset(datagram + length, 0, 4);
    length += 4;
    ENetBuffer buffer;
    buffer.data = datagram;
    buffer.dataLength = length;
    if (enet_socket_send(host->socket, &peer->address, &buffer, 1) != static_cast<int>(length))
        report("ERROR rawdisconnect");
}

bool handleCommand(const std::string& line)
{
    char verb[32] = {0};
    char argument[8192] = {0};
    unsigned long a = 0, b = 0;
    sscanf(line.c_str(), "%31s", verb);
    std::string command = verb;
    if (command == "listen") {
        sscanf(line.c_str(), "%*s %63s", argument);
        ENetAddress address;
        enet_address_set_host_ip(&address, argument);
        address.port = 0;
        host = enet_host_create(&address, 1, 48, 0, 0);
        if (host == nullptr) {
            report("ERROR listen");
            return true;
        }
        ENetAddress bound;
        enet_socket_get_address(host->socket, &bound);
        report("LISTENING %u", bound.port);
    } else if (command == "send") {
        if (sscanf(line.c_str(), "%*s %lu %lu %8191s", &a, &b, argument) != 3 || peer == nullptr) {
            report("ERROR send");
            return true;
        }
        std::vector<uint8_t> bytes = fromHex(argument);
        ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), static_cast<enet_uint32>(b));
        if (enet_peer_send(peer, static_cast<enet_uint8>(a), packet) < 0) {
            enet_packet_destroy(packet);
            report("ERROR send");
        }
        enet_host_flush(host);
    } else if (command == "rawdisconnect") {
        sscanf(line.c_str(), "%*s %63s", argument);
        if (peer != nullptr)
            sendRawDisconnect(strcmp(argument, "bundled") == 0);
    } else if (command == "stats") {
        report("STATS %d", peer != nullptr ? static_cast<int>(peer->state) : -1);
    } else if (command == "quit") {
        return false;
    }
    return true;
}

void reportReceive(const ENetEvent& event)
{
    report("RECEIVE %u %u %s", event.channelID, event.packet->flags,
           toHex(event.packet->data, event.packet->dataLength).c_str());
}

} // namespace

int main()
{
    return linetest::runUpstreamHelper(host, peer, handleCommand, reportReceive);
}
