/*
 * Streams a looped clip over UDP from a background thread to the address that first sends a
 * datagram to the bound port. The calls go bind, start, stop; in between, requestIdr, stats and
 * sending may be used while the thread runs. For each frame the thread waits for its due time,
 * cuts the frame into datagrams, encrypts them if asked, passes them through a link that can lose
 * or reorder them, then updates the counters and reports the frame. Caller and thread meet in
 * State, through atomics for the flags and a mutex for the counters.
 */
#include "VideoSender.h"

#include "LossyLink.h"
#include "Quorvalen.h"
#include "SenderSupport.h"
#include "VideoPacketizer.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testhost {

namespace {

// Compares the first three numbers in order and ignores the fourth: against 7.1.431, version
// 7.1.430 is too old and 7.2.0 is new enough, whatever its patch number.
bool versionAtLeast(const std::array<int, 4>& v, int major, int minor, int patch)
{
    if (v[0] != major) {
        return v[0] > major;
    }
    if (v[1] != minor) {
        return v[1] > minor;
    }
    return v[2] >= patch;
}

// The frame header (type 1, the short form) each host generation puts in
// front of a frame, as the client expects it.
int shortFrameHeaderSize(const std::array<int, 4>& v)
{
    const bool v71 = v[0] == 7 && v[1] == 1;
    // The upper bound is exclusive: 7.1.349 gets 12 bytes, while 7.1.319 and 7.1.350 fall through
    // to 8.
    if (v71 && v[2] >= 320 && v[2] < 350) {
        return 12;
    }
    if (v[0] >= 5) {
        return 8;
    }
    return 0;
}

// AES-128-GCM as the client's video receive path opens it: IV (12), frame
// index (4, little-endian, clear text), tag (16), ciphertext.
class VideoSealer {
public:
    explicit VideoSealer(const unsigned char* key)
    {
        // Cipher and key are set once here; seal then changes just the IV for each datagram.
        ctx_ = EVP_CIPHER_CTX_new();
        if (ctx_ == nullptr || EVP_EncryptInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key, nullptr) != 1) {
            throw std::runtime_error("AES-GCM setup failed");
        }
    }
    ~VideoSealer() { EVP_CIPHER_CTX_free(ctx_); }

    bool seal(const std::vector<uint8_t>& plain, uint32_t frameIndex, std::vector<uint8_t>* out)
    {
        out->resize(32 + plain.size());
        uint8_t* iv = out->data();
        // A counter never repeats an IV under one key.
        uint64_t n = counter_++;
        // The counter goes in big-endian, so the first IV starts with seven zero bytes and a 1. It
        // was advanced before encrypting, so a failed attempt does not hand its IV to the next
        // datagram.
        for (int i = 0; i < 8; i++) {
            iv[i] = (uint8_t)(n >> (56 - 8 * i));
        }
        memcpy(iv + 8, "QVv1", 4);
        for (int i = 0; i < 4; i++) {
            (*out)[12 + (size_t)i] = (uint8_t)(frameIndex >> (8 * i));
        }
        int len = 0;
        int fin = 0;
        // Null cipher and key keep those from the constructor. The tag can be fetched only after
        // EVP_EncryptFinal_ex, so the order of these calls is fixed.
        if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv) != 1 ||
            EVP_EncryptUpdate(ctx_, out->data() + 32, &len, plain.data(), (int)plain.size()) != 1 ||
            EVP_EncryptFinal_ex(ctx_, out->data() + 32 + len, &fin) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, out->data() + 16) != 1) {
            return false;
        }
        out->resize(32 + (size_t)len + (size_t)fin);
        return true;
    }

private:
    EVP_CIPHER_CTX* ctx_ = nullptr;
    uint64_t counter_ = 1;
};

} // namespace

// Owned by VideoSender through a unique_ptr, so its address stays the same while the thread holds
// a reference. Once the thread runs, params and client belong to it; stats needs statsLock.
struct VideoSender::State {
    int fd = -1;
    uint16_t port = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> idr{false};
    std::atomic<bool> sending{false};
    // Set by start and not cleared again, even by stop, so one object streams at most once.
    bool started = false;
    VideoSendParams params;
    mutable std::mutex statsLock;
    VideoSendStats stats;
    sockaddr_storage client{};
    socklen_t clientLen = 0;

    void run();
    bool awaitPing();
    void sendDatagram(const uint8_t* data, size_t length);
    void sendForgedDatagram(const VideoPacketizerConfig& cfg, uint32_t nextFrame, uint16_t nextSequence,
                            GarbageSource& garbage);
};

VideoSender::VideoSender() : state_(std::make_unique<State>()) {}

VideoSender::~VideoSender()
{
    // The thread must be joined before State is destroyed: it works on State, and destroying a
    // joinable std::thread ends the program.
    stop();
}

bool VideoSender::bind(const char* address)
{
    if (state_->fd >= 0) {
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // Whole 4K frames leave in one burst.
    int size = 32 * 1024 * 1024;
    // SO_SNDBUFFORCE may exceed the system's buffer limit but needs a privilege; without it the
    // plain option asks for the same size and the kernel caps it.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof(addr);
    // The port was left at 0, so the kernel picks a free one and getsockname reads it back for
    // port().
    if (address == nullptr || inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return false;
    }
    state_->fd = fd;
    state_->port = ntohs(addr.sin_port);
    return true;
}

uint16_t VideoSender::port() const
{
    return state_->port;
}

bool VideoSender::start(VideoSendParams params)
{
    State& s = *state_;
    // A key frame must come first because the stream and each IDR request start at clip position
    // 0. An fps of 0 would divide by zero in the schedule, and a packet size of at least 64 leaves
    // 48 payload bytes after the 16-byte video header.
    if (s.fd < 0 || s.started || !params.clip || params.clip->empty() || !params.clip->front().key ||
        params.fps <= 0 || params.packetSize < 64 || params.fecPercent < 0 || params.fecPercent > 255) {
        return false;
    }
    s.params = std::move(params);
    s.started = true;
    s.thread = std::thread([&s] { s.run(); });
    return true;
}

void VideoSender::requestIdr()
{
    // Sets a flag that the thread picks up at its next frame; several requests before then result
    // in one restart of the clip.
    state_->idr = true;
}

void VideoSender::stop()
{
    State& s = *state_;
    // The socket is closed after the join because the thread still uses it until then. A second
    // call finds nothing to join or close.
    s.stopping = true;
    if (s.thread.joinable()) {
        s.thread.join();
    }
    if (s.fd >= 0) {
        close(s.fd);
        s.fd = -1;
    }
}

VideoSendStats VideoSender::stats() const
{
    // The copy is made under the lock, so the counters in it belong to the same moment between two
    // frames.
    std::lock_guard<std::mutex> g(state_->statsLock);
    return state_->stats;
}

bool VideoSender::sending() const
{
    return state_->sending;
}

bool VideoSender::State::awaitPing()
{
    // A negative timeout counts as 0, and then the call fails without waiting.
    const uint64_t deadline = monotonicNs() + (uint64_t)std::max(0, params.pingTimeoutMs) * 1000000ull;
    while (!stopping && monotonicNs() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in steps of 50 ms lets stop() take effect long before the deadline.
        if (poll(&p, 1, 50) != 1) {
            continue;
        }
        uint8_t buffer[2048];
        // recvfrom overwrites the length with the sender's address size, so it is reset before
        // each call. Any datagram counts as a ping, even an empty one; its content is not looked
        // at.
        clientLen = sizeof(client);
        ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&client), &clientLen);
        if (n >= 0) {
            return true;
        }
    }
    return false;
}

void VideoSender::State::sendDatagram(const uint8_t* data, size_t length)
{
    // A full send queue is retried up to 100 times with a wait of about 1 ms at most; after that
    // the datagram is dropped without telling the caller.
    for (int attempt = 0; attempt < 100; attempt++) {
        if (sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&client), clientLen) >= 0) {
            return;
        }
        if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
            return; // e.g. the client's port is gone (ICMP refused): the datagram is lost
        }
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 1);
    }
}

// A well-formed unencrypted video datagram (the first data packet of a junk
// frame of three) whose frame index and RTP sequence number lie 1000 to
// 30000 ahead of the real stream's: later in the client's 16-bit view, so a
// receiver that believes one datagram would jump there and find every real
// packet after it old. It never completes a frame.
void VideoSender::State::sendForgedDatagram(const VideoPacketizerConfig& cfg, uint32_t nextFrame,
                                            uint16_t nextSequence, GarbageSource& garbage)
{
    VideoPacketizerConfig forged = cfg;
    forged.fecPercentage = 20;
    forged.fitFecToBlocks = false;
    forged.firstFrameIndex = nextFrame + garbage.between(1000, 30000);
    // The sum wraps at 16 bits: 65000 plus 1000 becomes 464. The largest step, 30000, stays below
    // half the range of 65536, so the number still counts as later.
    forged.firstSequence = (uint16_t)(nextSequence + garbage.between(1000, 30000));
    forged.firstStreamPacketIndex = garbage.between(0, 0xFFFFFF);
    // A separate packetizer, so the counters of the real stream do not move.
    VideoPacketizer packetizer(forged);
    std::vector<uint8_t> junk((size_t)(3 * (cfg.packetSize - 16)));
    for (uint8_t& b : junk) {
        b = (uint8_t)garbage.between(0, 255);
    }
    std::vector<VideoDatagram> datagrams = packetizer.packetizeFrame(junk.data(), junk.size(), 1, nextFrame * 1500u);
    if (!datagrams.empty()) {
        sendDatagram(datagrams.front().bytes.data(), datagrams.front().bytes.size());
    }
}

// H.264/HEVC frames are padded with trailing zero bytes (valid in the byte
// stream) to fill their last packet: a last packet rebuilt from parity comes
// out full length, so only then is what the client hands its decoder the same
// bytes whether or not FEC was needed. AV1 states the last packet's length
// instead. Done once per stream, not per frame sent: the clip loops.
static std::vector<ClipFrame> framesToSend(const std::vector<ClipFrame>& clip, const VideoPacketizerConfig& cfg)
{
    std::vector<ClipFrame> out = clip;
    if (cfg.av1) {
        return out;
    }
    const size_t capacity = (size_t)cfg.packetSize - 16;
    for (ClipFrame& frame : out) {
        const size_t total = (size_t)cfg.frameHeaderSize + frame.bytes.size();
        // Has to round as packetizeFrame does, or the padding would miss the packet boundary. With
        // 1008 bytes per packet and an 8-byte header, 2009 bytes need three packets and grow to 3
        // * 1008 - 8 = 3016.
        const size_t packets = std::max<size_t>(1, (total + capacity - 1) / capacity);
        const size_t paddedLength = packets * capacity - (size_t)cfg.frameHeaderSize;
        if (paddedLength != frame.bytes.size()) {
            frame.bytes.resize(paddedLength, 0);
            // The reported MD5 must describe the padded bytes, since those are sent.
            frame.md5 = md5Hex(frame.bytes.data(), frame.bytes.size());
        }
    }
    return out;
}

// Damages a frame's content but keeps its length, its start codes and the two bytes after each; an
// HEVC NAL header takes both, an H.264 one the first. Zero bytes stay zero, padding included.
std::vector<uint8_t> scrambledFrame(const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> out = bytes;
    std::vector<bool> keep(out.size(), false);
    for (size_t i = 0; i + 3 <= out.size(); i++) {
        if (out[i] == 0 && out[i + 1] == 0 && out[i + 2] == 1) {
            for (size_t k = i; k < i + 5 && k < out.size(); k++) {
                keep[k] = true;
            }
        }
    }
    for (size_t i = 0; i < out.size(); i++) {
        if (!keep[i] && out[i] != 0) {
            // 0x5A would turn into 0, so it becomes 0xFF instead and no new zero bytes appear.
            out[i] ^= 0x5A;
            if (out[i] == 0) {
                out[i] = 0xFF;
            }
        }
    }
    return out;
}

void VideoSender::State::run()
{
    const std::array<int, 4>& v = params.hostVersion;

    VideoPacketizerConfig cfg;
    cfg.packetSize = params.packetSize;
    cfg.fecPercentage = params.fecPercent;
    cfg.multiBlock = versionAtLeast(v, 7, 1, 431);
    cfg.frameHeaderSize = shortFrameHeaderSize(v);
    cfg.headerType = 1;
    // Without a frame header there is no place to state the last packet's length, so such a stream
    // is filled with zeros by framesToSend like the other formats.
    cfg.av1 = (params.format & VIDEO_MASK_AV1) != 0 && cfg.frameHeaderSize >= 6;
    cfg.fitFecToBlocks = true;
    cfg.firstFrameIndex = 1;
    VideoPacketizer packetizer(cfg);
    // Padding and hashing the clip happen before the wait for the ping, so they do not delay the
    // first frame.
    const std::vector<ClipFrame> clip = framesToSend(*params.clip, cfg);
    if (!awaitPing()) {
        return;
    }

    std::unique_ptr<VideoSealer> sealer;
    if (params.encrypt) {
        sealer = std::make_unique<VideoSealer>(params.key);
    }
    LossyLink link(params.lossPercent, params.reorder, params.seed);
    // A negative duration is raised to 0 first, as it could not be converted to an unsigned count
    // of nanoseconds.
    GarbageSource garbage(params.seed, (uint64_t)(std::max(0.0, params.garbageSeconds) * 1e9));
    bool garbageEnded = false;
    uint32_t lastFrameWithGarbage = 0;
    const LossyLink::SendFn send = [this](const uint8_t* data, size_t length) { sendDatagram(data, length); };

    sending = true;
    const uint64_t periodNum = 1000000000ull;
    uint64_t anchor = monotonicNs();
    uint64_t scheduled = 0; // frames since anchor
    uint64_t sent = 0;      // frames since the stream began (RTP time)
    size_t position = 0;
    std::vector<uint8_t> sealed;
    while (!stopping) {
        // Computed from the anchor instead of adding up rounded periods, so errors do not
        // accumulate: at 60 fps frame 3 is due at exactly 50000000 ns, while three periods of
        // 16666666 would give 49999998.
        uint64_t due = anchor + scheduled * periodNum / (uint64_t)params.fps;
        if (!sleepUntilNs(due, stopping)) {
            break;
        }
        // Far behind (the machine stalled): start a new schedule rather than
        // sending a long burst of stale frames.
        uint64_t now = monotonicNs();
        // A delay of up to one second is caught up by sending the late frames back to back. The
        // restart leaves sent alone, so RTP timestamps go on in frame steps.
        if (now > due + 1000000000ull) {
            anchor = now;
            scheduled = 0;
        }
        scheduled++;

        // Pings keep arriving; nothing in them matters here.
        uint8_t sink[2048];
        // Emptying the socket without blocking keeps old pings from piling up in its receive
        // buffer.
        while (recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
        }

        // Reading and clearing in one step means that a request arriving at this moment is kept
        // for the next frame, not lost.
        if (idr.exchange(false)) {
            position = 0;
        }
        const ClipFrame& frame = clip[position];
        position = (position + 1) % clip.size();
        // Video RTP runs on a 90 kHz clock: at 60 fps each frame adds 1500. Deriving it from the
        // frame count avoids drift at rates that do not divide 90000.
        const uint32_t rtpTimestamp = (uint32_t)(sent * 90000ull / (uint64_t)params.fps);
        sent++;

        const uint8_t* bytes = frame.bytes.data();
        const size_t length = frame.bytes.size();
        const std::string* md5 = &frame.md5;
        std::vector<uint8_t> corrupted;
        std::string corruptedMd5;
        // Negative damages each frame, 0 none, and N the first N, since sent is already 1 for the
        // first frame. The damage goes into a copy because the clip is used again on the next
        // loop.
        if (params.corruptFrames < 0 || sent <= (uint64_t)params.corruptFrames) {
            corrupted = scrambledFrame(frame.bytes);
            corruptedMd5 = md5Hex(corrupted.data(), corrupted.size());
            bytes = corrupted.data();
            md5 = &corruptedMd5;
        }

        // Read before packetizeFrame, which moves the index on.
        const uint32_t frameIndex = packetizer.nextFrameIndex();
        std::vector<VideoDatagram> datagrams;
        try {
            datagrams = packetizer.packetizeFrame(bytes, length, frame.key ? 2 : 1, rtpTimestamp);
        }
        catch (const std::exception&) {
            // Too large for four FEC blocks: skipped (and not reported).
            packetizer.setFrameIndex(frameIndex + 1);
            continue;
        }

        std::map<int, FecBlockTally> blocks;
        uint64_t dropped = 0;
        for (const VideoDatagram& d : datagrams) {
            FecBlockTally& t = blocks[d.blockIndex];
            t.dataShards = d.dataShards;
            const std::vector<uint8_t>* wire = &d.bytes;
            if (sealer) {
                // A datagram that cannot be sealed counts as dropped and does not add to its
                // block's arrivals.
                if (!sealer->seal(d.bytes, frameIndex, &sealed)) {
                    dropped++;
                    continue;
                }
                wire = &sealed;
            }
            if (link.submit(wire->data(), wire->size(), send)) {
                t.arrived++;
            }
            else {
                dropped++;
            }
        }
        link.flush(send);
        const uint64_t sentNs = monotonicNs();

        std::vector<FecBlockTally> tallies;
        for (const auto& [index, t] : blocks) {
            tallies.push_back(t);
        }
        // Worked out from what the link let through per block, not from anything the client
        // answers.
        const bool lost = frameUnrecoverable(tallies);
        {
            // The lock covers just the additions, so stats() does not have to wait for network
            // calls.
            std::lock_guard<std::mutex> g(statsLock);
            stats.frames++;
            stats.keyFrames += frame.key ? 1 : 0;
            stats.lostFrames += lost ? 1 : 0;
            stats.datagrams += datagrams.size();
            stats.dropped += dropped;
        }
        // The callback runs on the sender thread, so a slow one delays the next frame. The byte
        // count and MD5 cover the frame's padded or damaged bytes without the frame header.
        if (params.report) {
            char line[256];
            snprintf(line, sizeof(line), "FRAME index=%" PRIu32 " key=%d bytes=%zu md5=%s lost=%d sentns=%" PRIu64,
                     frameIndex, frame.key ? 1 : 0, length, md5->c_str(), lost ? 1 : 0, sentNs);
            params.report(line);
        }

        if (params.garbage && !garbageEnded) {
            const uint64_t now = monotonicNs();
            std::vector<uint8_t> junk = garbage.due(now);
            if (!junk.empty()) {
                // Junk bypasses the link and the encryption, and the counters do not include it.
                sendDatagram(junk.data(), junk.size());
                sendForgedDatagram(cfg, packetizer.nextFrameIndex(), packetizer.nextSequence(), garbage);
                lastFrameWithGarbage = frameIndex;
            }
            else if (garbage.finished(now)) {
                garbageEnded = true;
                if (params.notice) {
                    params.notice("GARBAGE ended video frame=" + std::to_string(lastFrameWithGarbage));
                }
            }
        }
    }
    sending = false;
}

} // namespace testhost
