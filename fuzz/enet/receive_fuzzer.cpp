// Feeds arbitrary datagrams to a host of the reliable-UDP transport over
// loopback. Each input first connects a hand-driven peer, so most datagrams
// reach the command handlers of a live connection rather than the header checks.
//
// Input: one option byte (bit 0: CRC-32 on both ends; bit 1: skip the
// handshake), then chunks of [flags][length high][length low][bytes]. Chunk
// flag bit 0 puts a valid header for the connected peer in front of the bytes
// (sealed with the checksum when on); bit 1 sends from a second address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "enet/enet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copied to the wire and into the checksum seed in native byte order both times, so the two agree
// on any machine.
constexpr uint32_t kConnectID = 0x01EFCDAB;

// High byte first, as the wire wants it: 0x1234 is appended as 12 34.
void put16(Bytes& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void put32(Bytes& out, uint32_t value)
{
    put16(out, static_cast<uint16_t>(value >> 16));
    put16(out, static_cast<uint16_t>(value));
}

// The port stays 0, so the kernel picks a free one and the two sockets get different source
// addresses. The caller closes the descriptor.
int boundSocket()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local));
    return fd;
}

// Plays the remote end by hand against a real host. Until connect() succeeds, peerID stays 0xFFF,
// the protocol's value for no assigned peer. It has no destructor; the entry point releases the
// host and sockets.
struct Harness {
    ENetHost* host = nullptr;
    int peerSocket = -1;
    int strangerSocket = -1;
    bool checksum = false;
    uint16_t peerID = 0xFFF;
    uint8_t session = 0;

    // Header with sent time, and a checksum field when on.
    Bytes header(uint16_t peerIDWord) const
    {
        Bytes out;
        // The top bit announces the sent time that follows. Peer 0 in session 1 gives 0x1000,
        // which goes out as 0x9000.
        put16(out, static_cast<uint16_t>(peerIDWord | 0x8000));
        put16(out, static_cast<uint16_t>(enet_time_get()));
        if (checksum)
            put32(out, 0);
        return out;
    }

    // The CRC is taken over the whole datagram with the seed in the checksum field, then
    // overwrites that seed. It must therefore run last, after all bytes are appended.
    void seal(Bytes& datagram, uint32_t seed) const
    {
        if (!checksum || datagram.size() < 8)
            return;
        // Offset 4 is the field header() reserved, behind two bytes of peer word and two of time.
        memcpy(&datagram[4], &seed, 4);
        ENetBuffer buffer{datagram.data(), datagram.size()};
        uint32_t crc = enet_crc32(&buffer, 1);
        memcpy(&datagram[4], &crc, 4);
    }

    void send(int fd, const Bytes& datagram)
    {
        // The result is ignored: a datagram over the UDP limit is not sent, and the input goes on.
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const struct sockaddr*>(&host->address.address),
               host->address.addressLength);
    }

    void service()
    {
        ENetEvent event;
        // A zero timeout handles what has arrived without waiting. Received packets belong to the
        // caller and would leak if not destroyed here.
        while (enet_host_service(host, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE)
                enet_packet_destroy(event.packet);
        }
    }

    // Sends a connect command, reads the host's choice of IDs straight from its peer table, then
    // acknowledges the host's reply without receiving it.
    void connect()
    {
        Bytes datagram = header(0xFFF);
        datagram.push_back(0x82);
        datagram.push_back(0xFF);
        put16(datagram, 1);
        put16(datagram, 0);
        datagram.push_back(1);
        datagram.push_back(2);
        put32(datagram, 1400);
        put32(datagram, 65536);
        put32(datagram, 4);
        put32(datagram, 0);
        put32(datagram, 0);
        put32(datagram, 5000);
        put32(datagram, 2);
        put32(datagram, 2);
        const uint8_t* id = reinterpret_cast<const uint8_t*>(&kConnectID);
        datagram.insert(datagram.end(), id, id + 4);
        put32(datagram, 0);
        // The host has no connect ID for this sender yet, so the seed is 0; later datagrams use
        // kConnectID.
        seal(datagram, 0);
        send(peerSocket, datagram);
        service();

        // The host is new, so the first connection takes slot 0.
        ENetPeer* peer = &host->peers[0];
        if (peer->state != ENET_PEER_STATE_ACKNOWLEDGING_CONNECT)
            return;
        // Later headers must carry the IDs the host assigned, which may differ from those offered
        // above.
        peerID = peer->incomingPeerID;
        session = peer->incomingSessionID;

        Bytes ack = header(static_cast<uint16_t>(peerID | session << 12));
        ack.push_back(0x01);
        ack.push_back(0xFF);
        put16(ack, 1);
        put16(ack, 1);
        // Echoes the host's own clock, cut to 16 bits, as the sent time being acknowledged.
        put16(ack, static_cast<uint16_t>(host->serviceTime));
        seal(ack, kConnectID);
        send(peerSocket, ack);
        service();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;

    const uint8_t options = data[0];
    ++data;
    --size;

    Harness harness;
    ENetAddress bindAddress;
    memset(&bindAddress, 0, sizeof(bindAddress));
    struct sockaddr_in loopback;
    memset(&loopback, 0, sizeof(loopback));
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    enet_address_set_address(&bindAddress, reinterpret_cast<struct sockaddr*>(&loopback), sizeof(loopback));

    // Two peers, four channels and no bandwidth limits. A new host for each input keeps results
    // independent of earlier inputs.
    harness.host = enet_host_create(AF_INET, &bindAddress, 2, 4, 0, 0);
    if (harness.host == nullptr)
        return 0;
    // Both ends must agree before the first datagram, since this setting decides whether header()
    // reserves the checksum field.
    harness.checksum = (options & 1) != 0;
    if (harness.checksum)
        harness.host->checksum = enet_crc32;
    harness.peerSocket = boundSocket();
    harness.strangerSocket = boundSocket();

    if (!(options & 2))
        harness.connect();

    // One or two trailing bytes cannot form a chunk header and are ignored.
    while (size >= 3) {
        const uint8_t flags = data[0];
        size_t length = static_cast<size_t>(data[1]) << 8 | data[2];
        data += 3;
        size -= 3;
        // A length beyond the input is cut to what is left: 01 00 asks for 256 bytes, but with 10
        // remaining it takes 10.
        if (length > size)
            length = size;

        Bytes datagram;
        if (flags & 1)
            datagram = harness.header(static_cast<uint16_t>(harness.peerID | harness.session << 12));
        datagram.insert(datagram.end(), data, data + length);
        if (flags & 1)
            harness.seal(datagram, kConnectID);
        data += length;
        size -= length;

        // A valid header sent from the second socket tests a known peer ID arriving from the wrong
        // address. Servicing after each send lets the host act on one datagram before the next is
        // built.
        harness.send((flags & 2) ? harness.strangerSocket : harness.peerSocket, datagram);
        harness.service();
    }

    enet_host_destroy(harness.host);
    close(harness.peerSocket);
    close(harness.strangerSocket);
    return 0;
}
