// Small helpers the audio tests share: looking at a session's audio counters,
// making the test host's own Opus packets in process, and waiting on a
// condition with a bound.
#pragma once

#include "AudioPacketLog.h"
#include "AudioSender.h"
#include "streaming/session.h"

#include <Quorvalen.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// Friend of Session: reads the counters of its audio path and sets the mute
// flag as the event loop does.
struct SessionAudioProbe {
    static int sampleCount(Session& session) { return session.audioSampleCount; }
    static bool hasRenderer(Session& session) { return session.audioRenderer != nullptr; }
    static Uint32 dropWindowEnd(Session& session) { return session.dropAudioEndTime; }
    static void setMuted(Session& session, bool muted) { session.audioMuted = muted; }
};

namespace audiotest {

// The layouts the test host streams (its SDP surround parameters).
inline testhost::AudioStreamRecord layoutFor(int channels, int packetDurationMs)
{
    testhost::AudioStreamRecord layout;
    layout.channels = channels;
    layout.packetDurationMs = packetDurationMs;
    if (channels == 6) {
        layout.streams = 4;
        layout.coupledStreams = 2;
        layout.mapping = {0, 1, 4, 5, 2, 3};
    }
    else if (channels == 8) {
        layout.streams = 5;
        layout.coupledStreams = 3;
        layout.mapping = {0, 1, 4, 5, 6, 7, 2, 3};
    }
    else {
        layout.streams = 1;
        layout.coupledStreams = 1;
        layout.mapping = {0, 1};
    }
    return layout;
}

// The layout the protocol library hands the client for the host's: the host
// lists 5.1 and 7.1 channels in another order, and the library moves the
// host's last channel to the fourth place.
inline testhost::AudioStreamRecord clientLayoutOf(const testhost::AudioStreamRecord& host)
{
    testhost::AudioStreamRecord client = host;
    if (host.channels == 6 || host.channels == 8) {
        const size_t last = static_cast<size_t>(host.channels - 1);
        client.mapping[3] = host.mapping[last];
        for (size_t j = 4; j <= last; j++) {
            client.mapping[j] = host.mapping[j - 1];
        }
    }
    return client;
}

// Which of the host's channels each played channel carries under that layout.
inline std::vector<int> sourceChannelsOf(int channels, bool reordered)
{
    std::vector<int> sources;
    for (int j = 0; j < channels; j++) {
        sources.push_back(!reordered || j < 3 ? j : j == 3 ? channels - 1 : j - 1);
    }
    return sources;
}

inline OPUS_MULTISTREAM_CONFIGURATION opusConfigFor(const testhost::AudioStreamRecord& layout)
{
    OPUS_MULTISTREAM_CONFIGURATION config = {};
    config.sampleRate = 48000;
    config.channelCount = layout.channels;
    config.streams = layout.streams;
    config.coupledStreams = layout.coupledStreams;
    config.samplesPerFrame = 48 * layout.packetDurationMs;
    for (size_t i = 0; i < 8; i++) {
        config.mapping[i] = layout.mapping[i];
    }
    return config;
}

inline int audioConfigurationFor(int channels)
{
    return channels == 8 ? AUDIO_CONFIG_71 : channels == 6 ? AUDIO_CONFIG_51 : AUDIO_CONFIG_STEREO;
}

// The test host's tone (one pitch per channel) as its sender encodes it; the
// packets at the given indices are marked lost.
inline std::vector<testhost::AudioPacketRecord> tonePackets(const testhost::AudioStreamRecord& layout, size_t count,
                                                            const std::vector<size_t>& lost = {})
{
    testhost::AudioSendParams params;
    params.channels = layout.channels;
    params.streams = layout.streams;
    params.coupledStreams = layout.coupledStreams;
    params.mapping = layout.mapping;
    params.packetDurationMs = layout.packetDurationMs;
    testhost::AudioToneEncoder tone(params);
    std::vector<testhost::AudioPacketRecord> packets;
    std::vector<std::string> block;
    while (tone.ok() && packets.size() < count && tone.nextBlock(&block)) {
        for (std::string& payload : block) {
            testhost::AudioPacketRecord record;
            record.sequence = static_cast<uint16_t>(packets.size());
            record.payload = payload;
            packets.push_back(record);
        }
    }
    packets.resize(std::min(count, packets.size()));
    for (size_t index : lost) {
        if (index < packets.size()) {
            packets[index].lost = true;
        }
    }
    return packets;
}

// Hands one packet to the session's decode callback as the library does
// (null data for a lost one).
inline void feedPacket(const testhost::AudioPacketRecord& packet)
{
    if (packet.lost) {
        Session::arDecodeAndPlaySample(nullptr, 0);
        return;
    }
    std::string copy = packet.payload;
    Session::arDecodeAndPlaySample(copy.data(), static_cast<int>(copy.size()));
}

// Polls done() every few milliseconds until it holds or the bound runs out;
// the bound only ends a failing test.
template <typename Done>
bool pollUntil(Done done, std::chrono::milliseconds bound = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace audiotest
