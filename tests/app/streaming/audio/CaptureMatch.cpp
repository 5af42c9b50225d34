/*
 * Replays the host's logged packets through libopus and finds where each decoded frame sits in the
 * captured sound, so that every non-zero sample frame is accounted for. The search moves forward
 * through capture and packets together, carrying the decoder state, the next packet and the end of
 * the last match from one step to the next. Decoding changes that state, so each guess runs on a
 * copy which is kept only when the frame fits. The other functions lay matched frames out in
 * packet time, measure tones in them, describe the breaks, or count sound in a file still being
 * written.
 */
#include "CaptureMatch.h"

#include "AudioSender.h"

#include <opus/opus_multistream.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace audiotest {

namespace {

// A multistream decoder in memory of our own, so it can be copied to try a
// packet and keep or drop the result (libopus keeps no pointers into it).
class Decoder {
public:
    // libopus gives a size of 0 for stream counts it cannot use. The memory is then empty and the
    // && below stops before init could write to it.
    explicit Decoder(const testhost::AudioStreamRecord& layout)
        : memory_(static_cast<size_t>(opus_multistream_decoder_get_size(layout.streams, layout.coupledStreams)))
    {
        ok_ = !memory_.empty() &&
              opus_multistream_decoder_init(get(), 48000, layout.channels, layout.streams, layout.coupledStreams,
                                            layout.mapping.data()) == OPUS_OK;
    }

    bool ok() const { return ok_; }
    OpusMSDecoder* get() { return reinterpret_cast<OpusMSDecoder*>(memory_.data()); }

    // Decodes one packet (null: lost) into out; false on a decoder error.
    bool decode(const std::string* payload, int frameSamples, std::vector<float>& out)
    {
        // Null data with length 0 asks libopus to conceal a lost packet, and frameSamples then
        // sets how much sound it makes up. out must hold frameSamples times the channel count.
        const unsigned char* data =
            payload != nullptr ? reinterpret_cast<const unsigned char*>(payload->data()) : nullptr;
        const opus_int32 length = payload != nullptr ? static_cast<opus_int32>(payload->size()) : 0;
        int decoded = opus_multistream_decode_float(get(), data, length, out.data(), frameSamples, 0);
        // A packet of another duration counts as a failure too, since out would not hold exactly
        // one frame.
        return decoded == frameSamples;
    }

private:
    std::vector<unsigned char> memory_;
    bool ok_ = false;
};

// Holds references, so capture, layout and packets must outlive it. out is the scratch frame
// between the two halves of a try: Decoder::decode fills it and placeAt reads it, with no other
// decode in between.
struct Matcher {
    const std::vector<float>& capture;
    const testhost::AudioStreamRecord& layout;
    const std::vector<testhost::AudioPacketRecord>& packets;
    const size_t channels;
    const size_t frameSamples;
    const size_t total; // sample frames in the capture
    std::vector<float> out;

    // Members initialise in declaration order, so channels and frameSamples are ready for total
    // and out. At 48 samples per millisecond, 5 ms of stereo gives 240 sample frames and 480
    // floats. channels must not be 0 because total divides by it.
    Matcher(const std::vector<float>& c, const testhost::AudioStreamRecord& l,
            const std::vector<testhost::AudioPacketRecord>& p)
        : capture(c), layout(l), packets(p), channels(static_cast<size_t>(l.channels)),
          frameSamples(static_cast<size_t>(48 * l.packetDurationMs)), total(c.size() / channels),
          out(frameSamples * channels)
    {
    }

    bool zeroAt(size_t sampleFrame) const
    {
        for (size_t c = 0; c < channels; c++) {
            if (capture[sampleFrame * channels + c] != 0.0f) {
                return false;
            }
        }
        return true;
    }

    const std::string* payloadOf(size_t packet) const
    {
        return packets[packet].lost ? nullptr : &packets[packet].payload;
    }

    // Where the decoded frame in out sits in the capture, given that pos is
    // the first non-zero sample frame at or after runStart; SIZE_MAX when it
    // does not (or when the frame is silent and cannot be told apart).
    size_t placeAt(size_t pos, size_t runStart) const
    {
        // Zeros at the head of a decoded frame look just like the silence before it, so the frame
        // starts that many sample frames before pos. With pos 1000 and 3 leading zeros it starts
        // at 997.
        size_t leadingZeros = 0;
        while (leadingZeros < frameSamples) {
            bool zero = true;
            for (size_t c = 0; c < channels && zero; c++) {
                zero = out[leadingZeros * channels + c] == 0.0f;
            }
            if (!zero) {
                break;
            }
            leadingZeros++;
        }
        // The order matters: leadingZeros > pos is ruled out before the unsigned subtraction could
        // wrap. A start before runStart would overlap the frame already matched.
        if (leadingZeros == frameSamples || leadingZeros > pos || pos - leadingZeros < runStart) {
            return SIZE_MAX;
        }
        const size_t start = pos - leadingZeros;
        // The capture may end inside the last frame.
        const size_t length = std::min(frameSamples, total - start) * channels;
        // Comparing bytes demands the same bits, so close values do not pass. If the capture has
        // 1000 sample frames and a stereo frame starts at 900, only 200 floats are compared.
        if (memcmp(&capture[start * channels], out.data(), length * sizeof(float)) != 0) {
            return SIZE_MAX;
        }
        return start;
    }
};

} // namespace

// A file that cannot be opened gives an empty vector. Integer division drops the tail: 10 bytes
// become 2 floats.
std::vector<float> readCapture(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// The first candidate that fits wins, tried in this order: the decoder carried on, the same
// decoder after a jump, a new decoder. On failure the frames and counts gathered so far stay in
// the result. A capture with only zeros succeeds with no frames.
CaptureMatch matchCapture(const std::vector<float>& capture, const testhost::AudioStreamRecord& layout,
                          const std::vector<testhost::AudioPacketRecord>& packets, size_t firstPacket)
{
    CaptureMatch result;
    // Must come before the Matcher, whose constructor divides by the channel count.
    if (layout.channels < 1 || layout.packetDurationMs < 1) {
        result.error = "no layout";
        return result;
    }
    Matcher m(capture, layout, packets);
    result.sampleFrames = m.total;
    for (size_t i = 0; i < m.total; i++) {
        result.nonZeroSampleFrames += m.zeroAt(i) ? 0 : 1;
    }

    // How far the decoder may have run ahead of the last played frame.
    constexpr size_t kMaxDecodedNotPlayed = 2000;
    const int frameSamples = static_cast<int>(m.frameSamples);

    // Never decoded with, only copied, so each copy stands for a decoder that has seen no packet.
    Decoder fresh(layout);
    if (!fresh.ok()) {
        result.error = "libopus refused the layout";
        return result;
    }
    Decoder decoder = fresh; // state after the last matched frame
    bool haveState = false;
    size_t next = firstPacket; // the packet after the last matched one
    size_t runStart = 0;       // the capture after the last matched frame

    for (;;) {
        // The zeros passed here may be a gap or the head of the next frame. runStart stays put so
        // that placeAt can reach back into them.
        size_t pos = runStart;
        while (pos < m.total && m.zeroAt(pos)) {
            pos++;
        }
        if (pos >= m.total) {
            break;
        }

        MatchedFrame frame;
        size_t at = SIZE_MAX;
        size_t skipped = 0;

        // The same decoder, the packets after the last frame decoded in turn
        // (some maybe not played); each tried as sent and as concealed. At
        // the stream's start that decoder is the fresh one: the first
        // packets may have been decoded and their output dropped while the
        // library held too much.
        const bool streamStart = !haveState && result.frames.empty();
        if (haveState || streamStart) {
            Decoder walk = decoder;
            // walk has decoded everything from next up to j. If next is 10 and packet 12 fits,
            // skipped is 2 and the kept decoder has seen 10, 11 and 12.
            for (size_t j = next; j < packets.size() && j - next <= kMaxDecodedNotPlayed && at == SIZE_MAX; j++) {
                Decoder asSent = walk;
                if (asSent.decode(m.payloadOf(j), frameSamples, m.out) && (at = m.placeAt(pos, runStart)) != SIZE_MAX) {
                    decoder = asSent;
                    frame.packet = j;
                    frame.concealed = packets[j].lost;
                    skipped = j - next;
                    break;
                }
                // A packet the host sent may still have been concealed by the client. One marked
                // lost was already tried that way, as payloadOf gave null for it.
                if (!packets[j].lost) {
                    Decoder asLost = walk;
                    if (asLost.decode(nullptr, frameSamples, m.out) &&
                        (at = m.placeAt(pos, runStart)) != SIZE_MAX) {
                        decoder = asLost;
                        frame.packet = j;
                        frame.concealed = true;
                        skipped = j - next;
                        break;
                    }
                }
                // Packets passed over are taken as received unless marked lost; only the frame
                // being placed is also tried as concealed.
                walk = asSent;
            }
            frame.start = streamStart ? FrameStart::FreshDecoder : FrameStart::Continued;

            // The same decoder after packets it never saw (at the start, the
            // fresh decoder's search below).
            for (size_t b = next + 1; !streamStart && b < packets.size() && at == SIZE_MAX; b++) {
                Decoder jumped = decoder;
                if (jumped.decode(m.payloadOf(b), frameSamples, m.out) && (at = m.placeAt(pos, runStart)) != SIZE_MAX) {
                    decoder = jumped;
                    frame.packet = b;
                    frame.concealed = packets[b].lost;
                    frame.start = FrameStart::SkippedPackets;
                }
            }
        }

        // A new decoder.
        for (size_t b = haveState ? next : firstPacket; b < packets.size() && at == SIZE_MAX; b++) {
            Decoder started = fresh;
            if (started.decode(m.payloadOf(b), frameSamples, m.out) && (at = m.placeAt(pos, runStart)) != SIZE_MAX) {
                decoder = started;
                frame.packet = b;
                frame.concealed = packets[b].lost;
                frame.start = FrameStart::FreshDecoder;
            }
        }

        if (at == SIZE_MAX) {
            char text[160];
            snprintf(text, sizeof(text),
                     "sample frame %zu (%.3f s) of the capture is no decoded packet (after packet %zu of %zu, %zu "
                     "frames matched)",
                     pos, static_cast<double>(pos) / 48000.0, next, packets.size(), result.frames.size());
            result.error = text;
            return result;
        }

        frame.sampleFrame = at;
        result.frames.push_back(frame);
        result.decodedNotPlayed += skipped;
        result.freshStarts += frame.start == FrameStart::FreshDecoder ? 1 : 0;
        result.skipStarts += frame.start == FrameStart::SkippedPackets ? 1 : 0;
        result.concealedFrames += frame.concealed ? 1 : 0;
        haveState = true;
        next = frame.packet + 1;
        // When the capture ends inside this frame, runStart lies beyond total and the next round
        // ends the loop.
        runStart = at + m.frameSamples;
    }

    result.ok = true;
    return result;
}

// Runs the Goertzel recurrence over every stride-th sample, starting at channel. At 12000 Hz and
// 48000 samples per second the coefficient is about 0, and the samples 1, 0, -1, 0 give a power of
// about 4. Powers are not divided by length, so compare only those taken from the same samples.
std::vector<double> tonePowers(const std::vector<float>& capture, int channels, int channel,
                               const std::vector<double>& frequencies, double sampleRate)
{
    std::vector<double> powers;
    const size_t stride = static_cast<size_t>(channels);
    for (double f : frequencies) {
        const double coefficient = 2.0 * std::cos(2.0 * M_PI * f / sampleRate);
        double s1 = 0, s2 = 0;
        for (size_t i = static_cast<size_t>(channel); i < capture.size(); i += stride) {
            const double s0 = capture[i] + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        powers.push_back(s1 * s1 + s2 * s2 - coefficient * s1 * s2);
    }
    return powers;
}

std::string describeStarts(const CaptureMatch& match)
{
    std::string text;
    for (size_t i = 0; i < match.frames.size(); i++) {
        const MatchedFrame& f = match.frames[i];
        if (f.start == FrameStart::FreshDecoder) {
            text += "new decoder at packet " + std::to_string(f.packet);
        }
        else if (f.start == FrameStart::SkippedPackets) {
            // Reading frames[i - 1] relies on matchCapture never giving the first frame this
            // start. Packet 9 followed by packet 14 reads as packets 10 to 13.
            text += "packets " + std::to_string(match.frames[i - 1].packet + 1) + " to " + std::to_string(f.packet - 1) +
                    " not decoded";
        }
        else {
            continue;
        }
        text += " (frame " + std::to_string(i) + ", " + std::to_string(static_cast<double>(f.sampleFrame) / 48000.0) +
                " s); ";
    }
    return text;
}

std::vector<float> packetTimeline(const std::vector<float>& capture, const testhost::AudioStreamRecord& layout,
                                  const CaptureMatch& match)
{
    std::vector<float> timeline;
    if (match.frames.empty()) {
        return timeline;
    }
    const size_t channels = static_cast<size_t>(layout.channels);
    const size_t frameSamples = static_cast<size_t>(48 * layout.packetDurationMs);
    const size_t first = match.frames.front().packet;
    // Relies on frames being in ascending packet order, so front and back bound the range. Packets
    // 7 to 10 with 480 floats each need 1920 floats, and packet 9 goes to offset 960.
    timeline.assign((match.frames.back().packet - first + 1) * frameSamples * channels, 0.0f);
    for (const MatchedFrame& f : match.frames) {
        const size_t from = f.sampleFrame * channels;
        // The last frame may be cut off by the end of the capture; what is missing stays zero.
        const size_t length = std::min(frameSamples * channels, capture.size() - from);
        std::copy_n(capture.begin() + static_cast<std::ptrdiff_t>(from), length,
                    timeline.begin() + static_cast<std::ptrdiff_t>((f.packet - first) * frameSamples * channels));
    }
    return timeline;
}

std::string channelToneMismatch(const std::vector<float>& samples, const std::vector<int>& sources, double ratio)
{
    const int channels = static_cast<int>(sources.size());
    std::vector<double> tones;
    for (int source : sources) {
        // tones follows the order of sources, so powers[j] below belongs to the source expected on
        // played channel j. Sources must differ, or two equal tones would be compared with each
        // other.
        tones.push_back(testhost::audioToneHz(source));
    }
    std::string mismatch;
    for (int channel = 0; channel < channels; channel++) {
        const std::vector<double> powers = tonePowers(samples, channels, channel, tones);
        for (int other = 0; other < channels; other++) {
            const size_t own = static_cast<size_t>(channel);
            // Written as a negated > so that a silent channel, with 0 against 0, is reported too.
            // At ratio 100, an own power of 5000 against 60 fails because 6000 is needed.
            if (other != channel && !(powers[own] > ratio * powers[static_cast<size_t>(other)])) {
                mismatch += "channel " + std::to_string(channel) + " has the tone of source channel " +
                            std::to_string(sources[static_cast<size_t>(other)]) + " (" +
                            std::to_string(powers[static_cast<size_t>(other)]) + " against its own " +
                            std::to_string(powers[own]) + "); ";
            }
        }
    }
    return mismatch;
}

size_t CaptureFollower::nonZeroSampleFrames()
{
    std::ifstream in(path_, std::ios::binary);
    // The device may not have created the file yet, so the count so far is returned and a later
    // call tries again.
    if (!in) {
        return nonZero_;
    }
    in.seekg(static_cast<std::streamoff>(offset_));
    const size_t frameBytes = static_cast<size_t>(channels_) * sizeof(float);
    std::vector<char> chunk(frameBytes * 4096);
    for (;;) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const size_t got = static_cast<size_t>(in.gcount());
        // Only whole sample frames are counted; the rest is read again next time. With 8 channels
        // a frame is 32 bytes, so of 100 bytes read 96 count and offset_ moves by 96.
        const size_t whole = got / frameBytes * frameBytes;
        for (size_t at = 0; at < whole; at += frameBytes) {
            bool zero = true;
            for (size_t c = 0; c < static_cast<size_t>(channels_) && zero; c++) {
                float sample;
                memcpy(&sample, &chunk[at + c * sizeof(float)], sizeof(float));
                zero = sample == 0.0f;
            }
            nonZero_ += zero ? 0 : 1;
        }
        offset_ += whole;
        // The chunk is a whole number of sample frames, so anything less means the end of what is
        // written so far.
        if (whole < chunk.size()) {
            break;
        }
    }
    return nonZero_;
}

} // namespace audiotest
