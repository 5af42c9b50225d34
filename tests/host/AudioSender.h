// The host's audio stream: waits for the client's ping, then sends Opus
// packets of a sine tone in real time with the host's audio FEC (and
// encryption when agreed) through a LossyLink.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct OpusMSEncoder; // libopus

namespace testhost {

struct AudioSendParams {
    int channels = 2;
    int streams = 1;
    int coupledStreams = 1;
    std::array<uint8_t, 8> mapping{0, 1};
    int packetDurationMs = 5;
    bool encrypt = false;
    unsigned char key[16] = {};
    uint32_t keyId = 0;
    double lossPercent = 0;
    bool reorder = false;
    uint32_t seed = 2;
    bool garbage = false;
    // How long the garbage lasts from the first packet; 0: the whole stream.
    double garbageSeconds = 0;
    // How long to wait for the client's ping before giving up (the thread ends).
    int pingTimeoutMs = 60000;
    // Gets the audio packet log's lines (AudioPacketLog.h): the layout once
    // the client has pinged, then each packet once its block is settled.
    std::function<void(const std::string& line)> log;
};

struct AudioSendStats {
    uint64_t packets = 0, lost = 0, datagrams = 0, dropped = 0;
};

// The pitch of channel c's tone: one per channel, none a harmonic of
// another's, so a capture shows which channel ended up where; and no packet
// repeats an earlier one, so a decoded frame tells which packet it was.
double audioToneHz(int channel);

// The sender's payloads: a tone (one pitch per channel) through the libopus
// multistream encoder at constant bitrate, a block of four packets at a time,
// padded to one length as the block's parity needs. Deterministic, so a test
// can make the same packets.
class AudioToneEncoder {
public:
    explicit AudioToneEncoder(const AudioSendParams& params);
    ~AudioToneEncoder();
    AudioToneEncoder(const AudioToneEncoder&) = delete;
    AudioToneEncoder& operator=(const AudioToneEncoder&) = delete;

    bool ok() const { return encoder_ != nullptr; }
    // The next four packets; false when encoding failed.
    bool nextBlock(std::vector<std::string>* payloads);

private:
    OpusMSEncoder* encoder_ = nullptr;
    int channels_;
    int streams_;
    int frameSamples_;
    uint64_t sample_ = 0;
};

class AudioSender {
public:
    AudioSender();
    ~AudioSender();
    AudioSender(const AudioSender&) = delete;
    AudioSender& operator=(const AudioSender&) = delete;

    bool bind(const char* address);
    uint16_t port() const;
    // Waits for the ping on its own thread, then sends Opus (libopus, a tone) in real time.
    bool start(AudioSendParams params);
    void stop(); // joins; safe to call twice; closes the socket
    AudioSendStats stats() const;

    bool sending() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace testhost
