// The host side of the audio stream for the loopback test host: cuts Opus
// packets into RTP data datagrams with two parity datagrams per block of four
// (as the host software does), and sends them over UDP to the client once the
// client's first ping has shown where it listens.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testhost {

// The host's two fixed parity rows over 4 data shards.
extern const uint8_t kAudioParityMatrix[8];

// parity[r] = sum over c of matrix[r*4 + c] * data[c] in GF(2^8), length bytes.
using AudioParityEncoder =
    std::function<void(const uint8_t* matrix, uint8_t* const* data, uint8_t* const* parity, int length)>;

// The library's own erasure code fed the fixed rows.
void encodeAudioParityWithLibrary(const uint8_t* matrix, uint8_t* const* data, uint8_t* const* parity,
                                  int length);

struct AudioPacketizerConfig {
    uint16_t firstSequence = 0;
    uint32_t firstTimestamp = 0;
    int durationMs = 5;
    uint32_t ssrc = 0x11223344;
    AudioParityEncoder parity = encodeAudioParityWithLibrary;
    // Turns a payload into what goes on the wire (encryption); identity when empty.
    std::function<std::string(uint16_t sequence, const std::string& payload)> seal;
};

struct AudioDatagram {
    std::string bytes;
    // Index of the source payload for data datagrams, -1 for parity.
    int payloadIndex;
    // Block base sequence number and slot: 0-3 data, 4-5 parity.
    uint16_t blockBase;
    int slot;
};

// Data datagrams in order; after the fourth data packet of a block whose four
// packets were all produced here, its two parity datagrams. Payloads of one
// block must have equal length after sealing.
std::vector<AudioDatagram> packetizeAudio(const std::vector<std::string>& payloads,
                                          const AudioPacketizerConfig& config);

class AudioHost {
public:
    AudioHost() = default;
    ~AudioHost();
    AudioHost(const AudioHost&) = delete;
    AudioHost& operator=(const AudioHost&) = delete;

    // Binds UDP on bindAddress (IPv4 text) at a free port; false on failure.
    bool start(const char* bindAddress = "127.0.0.1");
    uint16_t port() const { return port_; }

    // Waits for the next datagram from the client (a ping), remembers its
    // address and returns the bytes; empty after timeoutMs.
    std::string receivePing(int timeoutMs);
    bool send(const std::string& datagram);
    // Sends to the client from another socket bound to fromAddress, as a
    // stranger on the network would.
    bool sendFrom(const char* fromAddress, const std::string& datagram);
    // Discards what has queued up (older pings).
    void drain();

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    struct sockaddr_storage client_ = {};
    socklen_t clientLen_ = 0;
};

} // namespace testhost
