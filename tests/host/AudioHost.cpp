/*
 * Builds audio datagrams and moves them through a UDP socket, two jobs that share no state.
 * packetizeAudio numbers the payloads, seals them when asked, and collects them until a block of
 * four is full; the configured encoder then fills two parity shards from the sealed bytes.
 * AudioHost keeps one socket and one peer address: start comes first, then receivePing, whose
 * sender becomes the target of both send and sendFrom. Until a ping has come in, both refuse to
 * send.
 */
#include "AudioHost.h"

#include "fec/rs.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace testhost {

const uint8_t kAudioParityMatrix[8] = {0x77, 0x40, 0x38, 0x0E, 0xC7, 0xA7, 0x0D, 0x6C};

// Overwrites the parity rows of the new coder with the 8 bytes given, two rows of four, before
// encoding. The shard order matters: the four inputs come first, then the two buffers that get
// written.
void encodeAudioParityWithLibrary(const uint8_t* matrix, uint8_t* const* data, uint8_t* const* parity,
                                  int length)
{
    reed_solomon_init();
    reed_solomon* rs = reed_solomon_new(4, 2);
    memcpy(rs->parity_matrix, matrix, 8);
    uint8_t* shards[6] = {data[0], data[1], data[2], data[3], parity[0], parity[1]};
    reed_solomon_encode(rs, shards, 6, length);
    reed_solomon_release(rs);
}

namespace {

// Casting to char keeps the low byte, so 0x1234 goes out as 0x12, 0x34.
void putBe16(std::string& out, uint16_t v)
{
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void putBe32(std::string& out, uint32_t v)
{
    putBe16(out, static_cast<uint16_t>(v >> 16));
    putBe16(out, static_cast<uint16_t>(v));
}

// The fixed 12-byte RTP header: 1 + 1 + 2 + 4 + 4 bytes. 0x80 is RTP version 2 with no padding,
// extension or CSRC entries. payloadType has to stay below 128, since the top bit of its byte is
// the marker.
std::string rtpHeader(uint8_t payloadType, uint16_t sequence, uint32_t timestamp, uint32_t ssrc)
{
    std::string h;
    h.push_back(static_cast<char>(0x80));
    h.push_back(static_cast<char>(payloadType));
    putBe16(h, sequence);
    putBe32(h, timestamp);
    putBe32(h, ssrc);
    return h;
}

} // namespace

std::vector<AudioDatagram> packetizeAudio(const std::vector<std::string>& payloads,
                                          const AudioPacketizerConfig& config)
{
    std::vector<AudioDatagram> out;
    std::vector<std::string> blockPayloads;
    int blockFirstIndex = -1;
    for (size_t i = 0; i < payloads.size(); i++) {
        // 65535 is followed by 0, and as 65536 is a multiple of four, the blocks stay aligned
        // across the wrap.
        uint16_t sequence = static_cast<uint16_t>(config.firstSequence + i);
        uint32_t timestamp = config.firstTimestamp + static_cast<uint32_t>(i * config.durationMs);
        std::string wire = config.seal ? config.seal(sequence, payloads[i]) : payloads[i];
        // Blocks follow the sequence number, not the index in payloads: sequence 14 has base 12
        // and slot 2.
        uint16_t base = static_cast<uint16_t>(sequence & ~3u);
        int slot = sequence & 3;

        out.push_back({rtpHeader(97, sequence, timestamp, config.ssrc) + wire, static_cast<int>(i), base, slot});

        // Only slot 0 opens a block. With firstSequence 6, packets 6 and 7 go out while
        // blockFirstIndex is still -1 and get no parity; collecting starts at 8.
        if (slot == 0) {
            blockPayloads.clear();
            blockFirstIndex = static_cast<int>(i);
        }
        if (blockFirstIndex >= 0) {
            blockPayloads.push_back(wire);
        }
        if (slot == 3 && blockPayloads.size() == 4) {
            // The first packet's length is used for all four, so a shorter one would be read past
            // its end.
            int length = static_cast<int>(blockPayloads[0].size());
            std::vector<std::string> parity(2, std::string(static_cast<size_t>(length), '\0'));
            uint8_t* data[4];
            for (int d = 0; d < 4; d++) {
                data[d] = reinterpret_cast<uint8_t*>(blockPayloads[d].data());
            }
            uint8_t* par[2] = {reinterpret_cast<uint8_t*>(parity[0].data()),
                               reinterpret_cast<uint8_t*>(parity[1].data())};
            config.parity(kAudioParityMatrix, data, par, length);
            // timestamp belongs to the fourth packet, so three durations back is the first: 75 - 3
            // * 5 = 60. Unsigned arithmetic keeps this right across a wrap.
            uint32_t baseTimestamp = timestamp - 3u * static_cast<uint32_t>(config.durationMs);
            for (int p = 0; p < 2; p++) {
                // Parity takes the two sequence numbers after the block, which the next block's
                // data uses as well: after data 12 to 15 come parity 16 and 17, then data 16.
                // Payload type 127 against 97 tells them apart.
                std::string d = rtpHeader(127, static_cast<uint16_t>(sequence + 1 + p), timestamp, config.ssrc);
                // Twelve more bytes precede the parity: shard number, the data's payload type,
                // then the block's first sequence, its timestamp and the SSRC. With the RTP
                // header, a parity datagram is 24 bytes longer than its shard.
                d.push_back(static_cast<char>(p));
                d.push_back(static_cast<char>(97));
                putBe16(d, base);
                putBe32(d, baseTimestamp);
                putBe32(d, config.ssrc);
                d += parity[static_cast<size_t>(p)];
                out.push_back({d, -1, base, 4 + p});
            }
            blockFirstIndex = -1;
        }
    }
    return out;
}

AudioHost::~AudioHost()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool AudioHost::start(const char* bindAddress)
{
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) {
        return false;
    }
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one, for port().
    addr.sin_port = 0;
    if (inet_pton(AF_INET, bindAddress, &addr.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        // The socket stays in fd_, and the destructor closes it.
        return false;
    }
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<struct sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    return true;
}

// Whoever sent the datagram becomes the client; its content is not checked. A timeout or a poll
// error leaves the remembered address as it was.
std::string AudioHost::receivePing(int timeoutMs)
{
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) {
        return "";
    }
    char buffer[2048];
    // recvfrom takes this as the room available and replaces it with the address's real size, so
    // it is set afresh for each ping. A nonzero value also tells send that a client is known.
    clientLen_ = sizeof(client_);
    ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<struct sockaddr*>(&client_), &clientLen_);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Reads without blocking until the queue is empty. Using recv, not recvfrom, leaves client_ alone.
// A zero-length datagram also ends the loop.
void AudioHost::drain()
{
    char buffer[2048];
    while (recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
    }
}

bool AudioHost::send(const std::string& datagram)
{
    if (clientLen_ == 0) {
        return false;
    }
    return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr*>(&client_),
                  clientLen_) == static_cast<ssize_t>(datagram.size());
}

bool AudioHost::sendFrom(const char* fromAddress, const std::string& datagram)
{
    if (clientLen_ == 0) {
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    // The port in addr is still 0, so this socket gets a free port of its own. The chain stops at
    // the first failure, and the socket is closed below either way.
    bool ok = fd >= 0 && inet_pton(AF_INET, fromAddress, &addr.sin_addr) == 1 &&
              bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0 &&
              sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr*>(&client_),
                     clientLen_) == static_cast<ssize_t>(datagram.size());
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

} // namespace testhost
