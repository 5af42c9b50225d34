// Real Opus packets from libopus for the audio tests, and decoding back to PCM.
#pragma once

#include <opus/opus_multistream.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace audiotest {

// Encodes a synthetic chord into Opus packets and turns packets back into PCM, so that tests can
// compare what a queue delivered with what went in. encodeTone fills an OpusStream with the
// packets and the layout libopus chose for them. decode needs that same stream description to
// build a matching decoder, so a stream that encodeTone gave up on is no use to it. The two share
// no other state.
struct OpusStream {
    int channels = 2;
    int streams = 1;
    int coupled = 1;
    unsigned char mapping[8] = {};
    int frameSamples = 240;
    std::vector<std::string> packets;
};

// count frames of a chord, durationMs each (5 or 10), every packet padded to
// the length of the longest so a block's payloads are equally long, as the
// host's constant-bitrate encoder makes them.
inline OpusStream encodeTone(int channels, int durationMs, int count)
{
    // A failure shows only as missing packets: none if the encoder can't be created, fewer than
    // count if an encode call fails. Callers must check packets.size().
    OpusStream s;
    s.channels = channels;
    // Opus runs at 48 kHz here, so 5 ms gives 240 samples per channel and 10 ms gives 480.
    s.frameSamples = 48 * durationMs;
    int err = 0;
    // Mapping family 1 is the surround layout, needed above two channels. libopus writes streams,
    // coupled and mapping, and the decoder must get the same values.
    OpusMSEncoder* enc = opus_multistream_surround_encoder_create(
        48000, channels, channels > 2 ? 1 : 0, &s.streams, &s.coupled, s.mapping,
        OPUS_APPLICATION_AUDIO, &err);
    if (enc == nullptr || err != OPUS_OK) {
        return s;
    }
    opus_multistream_encoder_ctl(enc, OPUS_SET_BITRATE(64000 * channels));
    opus_multistream_encoder_ctl(enc, OPUS_SET_VBR(0));

    std::vector<int16_t> pcm(static_cast<size_t>(s.frameSamples * channels));
    size_t longest = 0;
    for (int f = 0; f < count; f++) {
        for (int i = 0; i < s.frameSamples; i++) {
            // Time runs on across frames, so the sine has no phase jump at packet borders. Each
            // channel gets its own pitch (220 Hz, 330 Hz and so on), so swapped channels would
            // change the decoded PCM.
            double t = (f * s.frameSamples + i) / 48000.0;
            for (int c = 0; c < channels; c++) {
                pcm[static_cast<size_t>(i * channels + c)] =
                    static_cast<int16_t>(8000 * std::sin(2 * M_PI * (220.0 + 110.0 * c) * t));
            }
        }
        unsigned char out[1275 * 8];
        int n = opus_multistream_encode(enc, pcm.data(), s.frameSamples, out, sizeof(out));
        if (n <= 0) {
            break;
        }
        s.packets.emplace_back(reinterpret_cast<char*>(out), static_cast<size_t>(n));
        longest = std::max(longest, static_cast<size_t>(n));
    }
    opus_multistream_encoder_destroy(enc);

    for (auto& p : s.packets) {
        // Padding works in place and needs a buffer already as long as the target, so it runs on a
        // resized copy while p still holds the original length. If it fails, p keeps its unpadded
        // bytes.
        std::string padded = p;
        padded.resize(longest);
        if (opus_multistream_packet_pad(reinterpret_cast<unsigned char*>(padded.data()),
                                        static_cast<opus_int32>(p.size()),
                                        static_cast<opus_int32>(longest), s.streams) == OPUS_OK) {
            p = padded;
        }
    }
    return s;
}

// Decodes packets in order with one decoder; a null entry asks for concealment.
inline std::vector<int16_t> decode(const OpusStream& s, const std::vector<const std::string*>& packets)
{
    // The decoder carries state from packet to packet, so the result depends on order and gaps as
    // well as on the packets themselves.
    int err = 0;
    OpusMSDecoder* dec = opus_multistream_decoder_create(48000, s.channels, s.streams, s.coupled,
                                                         s.mapping, &err);
    std::vector<int16_t> all;
    if (dec == nullptr) {
        return all;
    }
    std::vector<int16_t> pcm(static_cast<size_t>(s.frameSamples * s.channels));
    for (const std::string* p : packets) {
        int n = p != nullptr
                    ? opus_multistream_decode(dec, reinterpret_cast<const unsigned char*>(p->data()),
                                              static_cast<opus_int32>(p->size()), pcm.data(),
                                              s.frameSamples, 0)
                    : opus_multistream_decode(dec, nullptr, 0, pcm.data(), s.frameSamples, 0);
        // Adds one sample instead of a whole frame, so the total length is off as well.
        if (n != s.frameSamples) {
            all.push_back(INT16_MIN); // makes a comparison fail visibly
            continue;
        }
        all.insert(all.end(), pcm.begin(), pcm.end());
    }
    opus_multistream_decoder_destroy(dec);
    return all;
}

} // namespace audiotest
