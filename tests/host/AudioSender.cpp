/*
 * Plays a synthetic tone to one client in real time from a worker thread. The caller binds, starts
 * and stops; State::run waits for a ping, then block by block encodes four packets, packetizes
 * them, hands the datagrams to the lossy link on schedule, and logs and counts the outcome. Both
 * threads share State: the flags are atomic, the counters sit behind statsLock, params are set
 * before the thread exists, and the socket is released after it is joined. Neither started nor
 * stopping is ever reset, so an object serves one run.
 */
#include "AudioSender.h"

#include "AudioHost.h"
#include "AudioPacketLog.h"
#include "LossyLink.h"
#include "SenderSupport.h"

#include <opus/opus_multistream.h>
#include <openssl/evp.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testhost {

namespace {

// AES-128-CBC with PKCS#7 padding; the IV is the key id plus the RTP sequence
// number, big-endian, in the first 4 bytes (the rest zero), as the client's
// audio path opens it.
std::string sealAudio(const unsigned char* key, uint32_t keyId, uint16_t sequence, const std::string& plain)
{
    unsigned char iv[16] = {};
    uint32_t ivSequence = htonl(keyId + sequence);
    memcpy(iv, &ivSequence, 4);
    // PKCS#7 adds 1 to 16 bytes, so 16 spare bytes are enough: 80 bytes become 96. The sealed
    // length depends only on the plain length, so payloads padded to one length stay equal, as
    // parity needs.
    std::string out(plain.size() + 16, '\0');
    int len = 0;
    int fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
              EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                reinterpret_cast<const unsigned char*>(plain.data()), (int)plain.size()) == 1 &&
              EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // Trims to the bytes written; an OpenSSL failure gives an empty string.
    out.resize(ok ? (size_t)(len + fin) : 0);
    return out;
}

} // namespace

double audioToneHz(int channel)
{
    // Whole hundredths of a hertz: the sound repeats only every 100 s, so no
    // two packets of a test's stream are alike.
    static const double kPitches[8] = {251.13, 317.29, 397.41, 461.53, 547.67, 613.71, 701.83, 787.97};
    // The mask keeps the index inside the table; channel 8 would get channel 0's pitch.
    return kPitches[channel & 7];
}

// At 48 kHz a millisecond is 48 samples, so a 5 ms packet has 240 per channel. If libopus refuses
// the layout, encoder_ stays null, ok() is false and nextBlock fails.
AudioToneEncoder::AudioToneEncoder(const AudioSendParams& params)
    : channels_(params.channels), streams_(params.streams), frameSamples_(48 * params.packetDurationMs)
{
    int err = 0;
    OpusMSEncoder* encoder =
        opus_multistream_encoder_create(48000, params.channels, params.streams, params.coupledStreams,
                                        params.mapping.data(), OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
    if (encoder == nullptr || err != OPUS_OK) {
        return;
    }
    // Two channels give 128000 bit/s, about 80 bytes for a 5 ms packet.
    opus_multistream_encoder_ctl(encoder, OPUS_SET_BITRATE(64000 * params.channels));
    opus_multistream_encoder_ctl(encoder, OPUS_SET_VBR(0));
    encoder_ = encoder;
}

AudioToneEncoder::~AudioToneEncoder()
{
    if (encoder_ != nullptr) {
        opus_multistream_encoder_destroy(encoder_);
    }
}

// sample_ and the encoder's state carry over between calls, so the tone runs on without a break.
// To make the same packets again, take a new encoder with the same parameters and call it from the
// first block. After a failure, payloads may hold an incomplete or unpadded block.
bool AudioToneEncoder::nextBlock(std::vector<std::string>* payloads)
{
    payloads->clear();
    if (encoder_ == nullptr) {
        return false;
    }
    std::vector<int16_t> pcm((size_t)(frameSamples_ * channels_));
    size_t longest = 0;
    for (int p = 0; p < 4; p++) {
        for (int i = 0; i < frameSamples_; i++, sample_++) {
            double t = (double)sample_ / 48000.0;
            for (int c = 0; c < channels_; c++) {
                // Samples are interleaved by channel, and a peak of 8000 stays well inside
                // int16_t.
                pcm[(size_t)(i * channels_ + c)] = (int16_t)(8000 * std::sin(2 * M_PI * audioToneHz(c) * t));
            }
        }
        unsigned char out[1275 * 8];
        int n = opus_multistream_encode(encoder_, pcm.data(), frameSamples_, out, sizeof(out));
        if (n <= 0) {
            return false;
        }
        payloads->emplace_back(reinterpret_cast<char*>(out), (size_t)n);
        longest = std::max(longest, (size_t)n);
    }
    for (auto& p : *payloads) {
        // Padding works in place, so the copy is first grown to the full length and the call is
        // told the old one. Sizes of 78, 80, 79 and 80 all become 80. Opus padding keeps the
        // packet decodable, which bare zero bytes at the end would not ensure.
        std::string padded = p;
        padded.resize(longest);
        if (opus_multistream_packet_pad(reinterpret_cast<unsigned char*>(padded.data()), (opus_int32)p.size(),
                                        (opus_int32)longest, streams_) != OPUS_OK) {
            return false;
        }
        p = padded;
    }
    return true;
}

// port is a copy of the host's, so port() still answers after stop has released host.
struct AudioSender::State {
    std::unique_ptr<AudioHost> host;
    uint16_t port = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> sending{false};
    bool started = false;
    AudioSendParams params;
    mutable std::mutex statsLock;
    AudioSendStats stats;

    void run();
};

AudioSender::AudioSender() : state_(std::make_unique<State>()) {}

// The worker holds a bare reference to State, and destroying a joinable std::thread ends the
// program, so it is joined before state_ is freed.
AudioSender::~AudioSender()
{
    stop();
}

// host is stored only once its socket is bound, so a failed bind can be tried again with another
// address. While one is held, a second bind is refused.
bool AudioSender::bind(const char* address)
{
    if (state_->host || address == nullptr) {
        return false;
    }
    auto host = std::make_unique<AudioHost>();
    if (!host->start(address)) {
        return false;
    }
    state_->port = host->port();
    state_->host = std::move(host);
    return true;
}

uint16_t AudioSender::port() const
{
    return state_->port;
}

bool AudioSender::start(AudioSendParams params)
{
    State& s = *state_;
    // Eight channels is the size of both mapping and the pitch table; the stream limits are those
    // of Opus. Six channels in 4 streams, 2 of them coupled, pass: 2 <= 4 and 4 + 2 <= 255. After
    // a refusal started is unchanged, so other values can be tried.
    if (!s.host || s.started || params.channels < 1 || params.channels > 8 || params.streams < 1 ||
        params.coupledStreams < 0 || params.coupledStreams > params.streams ||
        params.streams + params.coupledStreams > 255 ||
        (params.packetDurationMs != 5 && params.packetDurationMs != 10 && params.packetDurationMs != 20)) {
        return false;
    }
    // Has to precede the thread's creation, because the worker reads params without a lock.
    s.params = params;
    s.started = true;
    s.thread = std::thread([&s] { s.run(); });
    return true;
}

// The order matters: raise the flag, join, then release host, which the worker uses without a
// lock. A second call finds nothing to join or release.
void AudioSender::stop()
{
    State& s = *state_;
    s.stopping = true;
    if (s.thread.joinable()) {
        s.thread.join();
    }
    s.host.reset();
}

AudioSendStats AudioSender::stats() const
{
    std::lock_guard<std::mutex> g(state_->statsLock);
    return state_->stats;
}

bool AudioSender::sending() const
{
    return state_->sending;
}

void AudioSender::State::run()
{
    // A negative timeout counts as 0, and the loop below then ends before its first wait.
    const uint64_t deadline = monotonicNs() + (uint64_t)std::max(0, params.pingTimeoutMs) * 1000000ull;
    bool pinged = false;
    // Waiting in slices of 50 ms lets stop be noticed soon, not after the whole timeout.
    while (!stopping && !pinged && monotonicNs() < deadline) {
        pinged = !host->receivePing(50).empty();
    }
    if (!pinged) {
        return;
    }

    AudioToneEncoder tone(params);
    if (!tone.ok()) {
        return;
    }
    // log is called on this worker thread, so the callback has to cope with that.
    if (params.log) {
        AudioStreamRecord layout;
        layout.channels = params.channels;
        layout.streams = params.streams;
        layout.coupledStreams = params.coupledStreams;
        layout.mapping = params.mapping;
        layout.packetDurationMs = params.packetDurationMs;
        params.log(formatAudioStreamLine(layout));
    }

    AudioPacketizerConfig config;
    config.durationMs = params.packetDurationMs;
    if (params.encrypt) {
        // The lambda reads the key through this; config is local to run, so it cannot outlive
        // State.
        config.seal = [this](uint16_t sequence, const std::string& payload) {
            return sealAudio(params.key, params.keyId, sequence, payload);
        };
    }

    LossyLink link(params.lossPercent, params.reorder, params.seed);
    GarbageSource garbage(params.seed, (uint64_t)(std::max(0.0, params.garbageSeconds) * 1e9));
    const LossyLink::SendFn send = [this](const uint8_t* data, size_t length) {
        host->send(std::string(reinterpret_cast<const char*>(data), length));
    };

    sending = true;
    const uint64_t periodNs = (uint64_t)params.packetDurationMs * 1000000ull;
    // Send times are counted from this one point, so a late packet does not push back those after
    // it: at 5 ms, packet 200 is due 1 s later.
    const uint64_t anchor = monotonicNs();
    uint64_t packetNumber = 0;
    uint16_t base = 0;
    while (!stopping) {
        // A block's four packets are encoded together (the tone is known
        // ahead) so they can be padded to one length, as parity needs.
        std::vector<std::string> payloads;
        if (!tone.nextBlock(&payloads)) {
            break;
        }
        // base is a multiple of four, so each call starts at slot 0 and yields six datagrams, with
        // payloadIndex equal to slot for the data.
        config.firstSequence = base;
        // Timestamps count milliseconds, not samples: packet 12 at 5 ms gets 60.
        config.firstTimestamp = (uint32_t)(packetNumber * (uint64_t)params.packetDurationMs);
        std::vector<AudioDatagram> datagrams = packetizeAudio(payloads, config);

        // Indexed by slot, with parity at 4 and 5. Slots not reached before a stop stay false.
        bool arrived[6] = {};
        uint64_t sentNs[4] = {};
        uint64_t dropped = 0;
        uint64_t dataSent = 0;
        uint64_t dataDropped = 0;
        bool complete = true;
        for (const AudioDatagram& d : datagrams) {
            // Parity has payloadIndex -1, so it skips the wait and follows the fourth data packet
            // at once.
            if (d.payloadIndex >= 0) {
                // Each data packet leaves at its own time.
                if (!sleepUntilNs(anchor + (packetNumber + (uint64_t)d.payloadIndex) * periodNs, stopping)) {
                    complete = false;
                    break;
                }
                // Throws away pings queued since the last packet; the address learned from the
                // first one stays in use.
                host->drain();
                sentNs[d.payloadIndex] = monotonicNs();
            }
            bool kept = link.submit(reinterpret_cast<const uint8_t*>(d.bytes.data()), d.bytes.size(), send);
            arrived[d.slot] = kept;
            // dropped counts parity as well, while dataDropped below counts data alone.
            dropped += kept ? 0 : 1;
            if (d.payloadIndex >= 0) {
                dataSent++;
                dataDropped += kept ? 0 : 1;
            }
            // Garbage goes straight to the host, past the link, and is in none of the counters.
            if (params.garbage) {
                std::vector<uint8_t> junk = garbage.due(monotonicNs());
                if (!junk.empty()) {
                    host->send(std::string(junk.begin(), junk.end()));
                }
            }
        }
        link.flush(send);
        if (params.log) {
            // A block cut short by stop never gets its parity.
            int arrivedCount = 0;
            for (bool a : arrived) {
                arrivedCount += a ? 1 : 0;
            }
            // dataSent limits the records to packets that reached the link: a stop after two gives
            // two lines.
            for (int i = 0; i < 4 && i < (int)dataSent; i++) {
                AudioPacketRecord record;
                record.sequence = (uint16_t)(base + i);
                record.timestamp = config.firstTimestamp + (uint32_t)(i * params.packetDurationMs);
                record.sentNs = sentNs[i];
                // Any four of the six shards count as enough to rebuild a block. Drops at slots 1
                // and 4 leave four, so packet 1 is not lost; drops at 1, 2 and 5 leave three, so
                // packets 1 and 2 are.
                record.lost = !arrived[i] && (!complete || arrivedCount < 4);
                record.payload = payloads[(size_t)i];
                params.log(formatAudioPacketLine(record));
            }
        }
        {
            // One update per block under the lock, so stats() cannot see a block half counted.
            std::lock_guard<std::mutex> g(statsLock);
            stats.packets += dataSent;
            // A block cut short by stop never gets its parity: its drops are final.
            stats.lost += complete ? (uint64_t)audioDataLost(arrived) : dataDropped;
            // Counts what was offered to the link, drops included: 4 + 2 = 6 for a full block.
            stats.datagrams += dataSent + (complete ? 2 : 0);
            stats.dropped += dropped;
        }
        // Tested after the log and the counters, so a block cut short is still accounted for.
        if (!complete) {
            break;
        }
        packetNumber += 4;
        // Wraps from 65532 to 0, still a multiple of four, while packetNumber runs on in 64 bits
        // for send times and timestamps.
        base = (uint16_t)(base + 4);
    }
    // Reached after a stop and after an encoding failure alike.
    sending = false;
}

} // namespace testhost
