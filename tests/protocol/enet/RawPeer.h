// A hand-driven remote peer: a plain UDP socket that speaks the wire format
// byte by byte, so tests can send exactly the datagrams they mean, including
// malformed ones, and read exactly what our host sends back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "EnetTestSupport.h"

namespace enettest {

using Bytes = std::vector<uint8_t>;

inline void put8(Bytes& out, uint8_t value) { out.push_back(value); }
// High byte first: 0x1234 is stored as 0x12, 0x34.
inline void put16(Bytes& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}
inline void put32(Bytes& out, uint32_t value)
{
    put16(out, static_cast<uint16_t>(value >> 16));
    put16(out, static_cast<uint16_t>(value));
}
// Does no bounds check; the caller must make sure that offset + 1 is inside the buffer, or offset
// + 3 for get32().
inline uint16_t get16(const Bytes& in, size_t offset) { return static_cast<uint16_t>(in[offset] << 8 | in[offset + 1]); }
inline uint32_t get32(const Bytes& in, size_t offset)
{
    // The cast comes before the shift, so a high half of 0x8000 or more is not shifted into the
    // sign bit of an int.
    return static_cast<uint32_t>(get16(in, offset)) << 16 | get16(in, offset + 2);
}

// Command builders; every multi-byte field big-endian.
inline Bytes sendReliable(uint8_t channel, uint16_t sequence, const Bytes& payload)
{
    // Six bytes come before the payload: command, channel, sequence number at 2 and length at 4.
    // The malformed cases patch these bytes by position.
    Bytes out;
    put8(out, 0x86);
    put8(out, channel);
    put16(out, sequence);
    put16(out, static_cast<uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline Bytes sendFragment(uint8_t commandByte, uint8_t channel, uint16_t sequence, uint16_t startSequence,
                          uint16_t dataLength, uint32_t count, uint32_t number, uint32_t total, uint32_t offset,
                          const Bytes& payload)
{
    // The 24-byte fragment header takes dataLength as given and does not derive it from payload,
    // so a caller can make the two disagree.
    Bytes out;
    put8(out, commandByte);
    put8(out, channel);
    put16(out, sequence);
    put16(out, startSequence);
    put16(out, dataLength);
    put32(out, count);
    put32(out, number);
    put32(out, total);
    put32(out, offset);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline Bytes acknowledge(uint8_t channel, uint16_t sequence, uint16_t sentTime)
{
    // The sequence number is written twice: once as the command's own number and once as the
    // number being acknowledged. The sent time is the peer's own, returned unchanged.
    Bytes out;
    put8(out, 0x01);
    put8(out, channel);
    put16(out, sequence);
    put16(out, sequence);
    put16(out, sentTime);
    return out;
}

inline Bytes disconnectCommand(uint8_t commandByte, uint32_t data)
{
    // The caller supplies the flags as part of commandByte; 0x44, for example, is an unsequenced
    // disconnect.
    Bytes out;
    put8(out, commandByte);
    put8(out, 0xFF);
    put16(out, 0);
    put32(out, data);
    return out;
}

// Owns the socket and the little state that headers depend on. A datagram is made in a fixed
// order: header(), then the commands, then seal(), then sendTo(), which changes nothing.
class RawPeer {
public:
    // Binding to loopback with port 0 gives the socket a concrete address from the start, so
    // getsockname() returns one that can be sent to.
    explicit RawPeer(int family = AF_INET)
    {
        socket_ = ::socket(family, SOCK_DGRAM, 0);
        if (family == AF_INET) {
            ENetAddress local = ipv4Address("127.0.0.1", 0);
            bind(socket_, reinterpret_cast<struct sockaddr*>(&local.address), local.addressLength);
        } else {
            ENetAddress local = ipv6Address("::1", 0);
            bind(socket_, reinterpret_cast<struct sockaddr*>(&local.address), local.addressLength);
        }
    }
    ~RawPeer() { close(socket_); }
    // A copy would close the same descriptor a second time.
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    void sendTo(const ENetAddress& to, const Bytes& datagram)
    {
        sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<const struct sockaddr*>(&to.address),
               to.addressLength);
    }

    // Waits for one datagram, servicing `pump` meanwhile.
    bool receive(Bytes& datagram, int timeoutMs, const std::function<void()>& pump)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            if (pump)
                pump();
            struct pollfd descriptor = {socket_, POLLIN, 0};
            // Waits at most 1 ms per round so that pump keeps running while nothing arrives.
            if (::poll(&descriptor, 1, 1) > 0) {
                // recv() writes into existing elements, so the buffer is enlarged first and then
                // cut to the real length. A datagram over 4096 bytes would be truncated.
                datagram.resize(4096);
                ssize_t length = recv(socket_, datagram.data(), datagram.size(), 0);
                if (length >= 0) {
                    datagram.resize(static_cast<size_t>(length));
                    return true;
                }
            }
        }
        return false;
    }

    int socket() const { return socket_; }

    // Handshake state, learnt from VERIFY_CONNECT.
    uint16_t remotePeerID = 0xFFF;
    uint8_t outgoingSession = 0;
    uint32_t connectID = 0;
    // Must match the host's setting, since it adds four bytes to each header.
    bool withChecksum = false;

    // Header for our next datagram to the host: peer ID word with session and sent time.
    Bytes header(uint16_t sentTime = 0x1234, bool withSentTime = true) const
    {
        Bytes out;
        // Peer ID in bits 0 to 11, session in 12 and 13, sent-time flag in bit 15. ID 0 with
        // session 3 gives 0x3000, or 0xB000 with a sent time.
        uint16_t word = static_cast<uint16_t>(remotePeerID | (outgoingSession << 12));
        if (withSentTime)
            word |= 0x8000;
        put16(out, word);
        if (withSentTime)
            put16(out, sentTime);
        // Only reserves the space; seal() fills it in.
        if (withChecksum)
            put32(out, 0);
        return out;
    }

    // Fills in the CRC-32 field of a datagram built with header(): seeded with
    // the connect ID once the host knows us, with 0 before.
    void seal(Bytes& datagram, bool withSentTime = true) const
    {
        if (!withChecksum)
            return;
        // withSentTime must be the same as in the header() call, or the CRC lands on the wrong
        // bytes.
        size_t offset = withSentTime ? 4 : 2;
        uint32_t seed = remotePeerID == 0xFFF ? 0 : connectID;
        // The seed sits in the CRC field while the sum is taken and is then overwritten by the
        // result. Because it is written anew each time, a datagram can be changed and sealed
        // again.
        memcpy(&datagram[offset], &seed, 4);
        ENetBuffer buffer{datagram.data(), datagram.size()};
        uint32_t crc = enet_crc32(&buffer, 1);
        memcpy(&datagram[offset], &crc, 4);
    }

private:
    int socket_ = -1;
};

}  // namespace enettest
