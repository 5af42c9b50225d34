// The audio packet log of the test host: one line for the stream's layout,
// then one line per Opus packet sent (its payload as the client decodes it,
// when it left, and whether the host's own drops lost it for good), so a test
// can decode the very packets with libopus and compare what the client played.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testhost {

struct AudioStreamRecord {
    int channels = 0;
    int streams = 0;
    int coupledStreams = 0;
    std::array<uint8_t, 8> mapping{};
    int packetDurationMs = 0;
};

struct AudioPacketRecord {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    // CLOCK_MONOTONIC (ns) when its data datagram was handed to the socket
    // (or would have been, when the link dropped it).
    uint64_t sentNs = 0;
    // Lost for good: dropped and not recoverable from its block's parity.
    bool lost = false;
    // The Opus packet (padded as sent, before any encryption).
    std::string payload;
};

// "AUDIOSTREAM channels=6 streams=4 coupled=2 mapping=0,1,4,5,2,3 duration=5"
std::string formatAudioStreamLine(const AudioStreamRecord& stream);
// "AUDIOPACKET seq=12 ts=60 sent=123456789 lost=0 data=<hex>"
std::string formatAudioPacketLine(const AudioPacketRecord& packet);

bool parseAudioStreamLine(const std::string& line, AudioStreamRecord* stream);
bool parseAudioPacketLine(const std::string& line, AudioPacketRecord* packet);

// Reads a whole log: the first AUDIOSTREAM line (false when there is none)
// and every AUDIOPACKET line, in order. Lines of other kinds are skipped; a
// malformed line of these kinds fails the read.
bool readAudioPacketLog(const std::string& path, AudioStreamRecord* stream, std::vector<AudioPacketRecord>* packets,
                        std::string* error);

} // namespace testhost
