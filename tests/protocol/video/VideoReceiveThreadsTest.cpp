// The video receive path with its threads, on loopback: datagrams forged
// with the host's source address and garbage arriving mid-stream, frames of
// hundreds of packets from hosts that send one FEC block per frame, an
// encrypted stream that starts counting anew, and a decoder thread asking
// for key frames while the receive thread goes on building units.
#include "VideoTestSupport.h"
#include "RtspState.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <condition_variable>
#include <functional>
#include <random>
#include <thread>

using namespace videotest;
using testhost::VideoDatagram;
using testhost::VideoPacketizer;
using testhost::VideoPacketizerConfig;

namespace {

constexpr int kRtpHeader = 12;

struct Delivered {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> frames;
    std::vector<std::string> data;
};

Delivered* delivered;

// The library's decoder thread hands every unit here.
int onSubmit(PDECODE_UNIT du)
{
    std::string data;
    for (PLENTRY e = du->buffers; e != nullptr; e = e->next) {
        data.append(e->data, (size_t)e->length);
    }
    std::lock_guard<std::mutex> g(delivered->lock);
    delivered->frames.push_back(du->frameIndex);
    delivered->data.push_back(std::move(data));
    delivered->changed.notify_all();
    return SUBMIT_OK;
}

void onTerminated(int) {}

int udpSocket()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return s;
}

uint16_t portOf(int s)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void putLe32(std::vector<uint8_t>& d, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        d[at + i] = (uint8_t)(v >> (8 * i));
    }
}

// A copy of a real packet moved elsewhere, made a whole one-packet frame.
std::vector<uint8_t> forge(const VideoDatagram& real, uint32_t frame, uint16_t sequence)
{
    std::vector<uint8_t> d = real.bytes;
    d[2] = (uint8_t)(sequence >> 8);
    d[3] = (uint8_t)sequence;
    putLe32(d, kRtpHeader + 4, frame);
    d[kRtpHeader + 8] = 0x7;
    putLe32(d, kRtpHeader + 12, 1u << 22);
    return d;
}

std::string sized(std::string frame, size_t size, char fill)
{
    while (frame.size() < size) {
        frame.push_back((char)(fill + frame.size() % 17));
    }
    return frame;
}

// AES-128-GCM as a host seals video: IV, clear frame index, tag, ciphertext.
std::vector<uint8_t> seal(const std::vector<uint8_t>& plain, uint32_t frameIndex, const char* key, uint64_t counter)
{
    std::vector<uint8_t> out(32 + plain.size());
    for (int i = 0; i < 8; i++) {
        out[(size_t)i] = (uint8_t)(counter >> (56 - 8 * i));
    }
    putLe32(out, 12, frameIndex);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    bool ok = ctx != nullptr &&
              EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key),
                                 out.data()) == 1 &&
              EVP_EncryptUpdate(ctx, out.data() + 32, &len, plain.data(), (int)plain.size()) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + 32 + len, &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 16) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    return out;
}

class VideoReceiveThreads : public testing::Test {
protected:
    void SetUp() override
    {
        delivered = &delivered_;
        clearLog();
        frameFeedbackLogReset();
        host_ = udpSocket();
        resetConnectionState();
        Conn.streamConfig.width = 1920;
        Conn.streamConfig.height = 1080;
        Conn.streamConfig.fps = 60;
        Conn.streamConfig.packetSize = 1024;
        for (int i = 0; i < 16; i++) {
            Conn.streamConfig.riKey[i] = (char)(0x30 + i);
        }
        CONNECTION_CALLBACKS listener{};
        listener.logMessage = recordLog;
        listener.connectionTerminated = onTerminated;
        VIDEO_CALLBACKS video{};
        video.submitDecodeUnit = onSubmit;
        fixupMissingCallbacks(&video, nullptr, &listener, &Conn.videoCallbacks, &Conn.audioCallbacks,
                              &Conn.listenerCallbacks);
        setVersion({7, 1, 431, -1});
        Conn.negotiatedVideoFormat = VIDEO_H264;
        auto* remote = reinterpret_cast<sockaddr_in*>(&Conn.remoteAddr);
        remote->sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &remote->sin_addr);
        Conn.addrLen = sizeof(sockaddr_in);
        Conn.localAddr.ss_family = AF_INET;
        Conn.localAddrLen = sizeof(sockaddr_in);
        Conn.videoPortNumber = portOf(host_);
    }

    void TearDown() override
    {
        if (started_) {
            stopVideoStream();
            destroyVideoStream();
        }
        close(host_);
    }

    static void setVersion(std::array<int, 4> version)
    {
        HostProfile = computeHostProfile(version.data());
    }

    // Starts the stream (the library's decoder thread hands units to
    // onSubmit) and learns the client's address from its first ping.
    void start()
    {
        initializeVideoStream();
        ASSERT_EQ(startVideoStream(nullptr, 0), 0);
        started_ = true;
        pollfd p{host_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1);
        char buf[64];
        socklen_t len = sizeof(client_);
        ASSERT_GT(recvfrom(host_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&client_), &len), 0);
    }

    void sendRaw(const std::vector<uint8_t>& datagram)
    {
        sendto(host_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&client_), sizeof(client_));
    }

    void send(const std::vector<VideoDatagram>& datagrams)
    {
        for (const auto& d : datagrams) {
            sendRaw(d.bytes);
        }
    }

    // For a condition no callback signals.
    static bool pollUntil(const std::function<bool()>& done)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Waits (bounded) until n units have been decoded.
    bool awaitUnits(size_t n)
    {
        std::unique_lock<std::mutex> g(delivered_.lock);
        return delivered_.changed.wait_for(g, std::chrono::seconds(60), [&] { return delivered_.frames.size() >= n; });
    }

    std::vector<int> frames()
    {
        std::lock_guard<std::mutex> g(delivered_.lock);
        return delivered_.frames;
    }

    Delivered delivered_;
    int host_ = -1;
    sockaddr_in client_{};
    bool started_ = false;
};

// Forged datagrams and garbage sent from the host's own address in the middle
// of frames: every real frame is still decoded, in order.
TEST_F(VideoReceiveThreads, ForgedAndGarbageDatagramsMidStreamChangeNothing)
{
    start();
    VideoPacketizer p(VideoPacketizerConfig{});
    std::mt19937 rng(99);
    std::vector<int> sent;
    for (int f = 0; f < 60; f++) {
        const bool key = f % 30 == 0;
        auto frame = frameOf(p, sized(key ? h264Idr() : h264P(), 500 + (size_t)(f % 5) * 1100, 'a'), key ? 2 : 1,
                             (uint32_t)f * 1500);
        sent.push_back((int)frame[0].frameIndex);
        const size_t half = frame.size() / 2;
        send(std::vector<VideoDatagram>(frame.begin(), frame.begin() + (long)half));
        const VideoDatagram& real = frame[half];
        sendRaw(forge(real, real.frameIndex + 1000 + (uint32_t)f, real.sequence));
        sendRaw(forge(real, real.frameIndex + 1, (uint16_t)(real.sequence + 20000)));
        sendRaw(forge(real, real.frameIndex - 5000, (uint16_t)(real.sequence + 3)));
        std::vector<uint8_t> junk(1 + rng() % 1040);
        for (auto& b : junk) {
            b = (uint8_t)rng();
        }
        sendRaw(junk);
        send(std::vector<VideoDatagram>(frame.begin() + (long)half, frame.end()));
        ASSERT_TRUE(awaitUnits((size_t)f + 1)) << "frame " << frame[0].frameIndex << " never came";
    }
    EXPECT_EQ(frames(), sent);
    EXPECT_EQ(countLogPrefix("Video stream moved"), 0);
    EXPECT_EQ(frameFeedbackLog.idrRequests.load(), 0);
}

struct OneBlockHost {
    const char* name;
    std::array<int, 4> version;
    int frameHeaderSize;
};

void PrintTo(const OneBlockHost& host, std::ostream* os) { *os << host.name; }

class OneBlockPerFrameHost : public VideoReceiveThreads, public testing::WithParamInterface<OneBlockHost> {};

// Key frames of about 350 KB at packet size 512: hundreds of packets in the
// one FEC block these hosts send per frame.
TEST_P(OneBlockPerFrameHost, LargeKeyFramesArrive)
{
    setVersion(GetParam().version);
    Conn.streamConfig.packetSize = 512;
    start();
    VideoPacketizerConfig cfg;
    cfg.packetSize = 512;
    cfg.multiBlock = false;
    cfg.frameHeaderSize = GetParam().frameHeaderSize;
    cfg.fitFecToBlocks = true;
    VideoPacketizer p(cfg);
    std::vector<std::string> sent;
    for (int f = 0; f < 6; f++) {
        const bool key = f % 2 == 0;
        std::string body = key ? sized(h264Idr(), 350000, (char)('A' + f)) : sized(h264P(), 3000, 'p');
        auto frame = frameOf(p, body, key ? 2 : 1, (uint32_t)f * 1500);
        if (key) {
            ASSERT_GT(frame[0].dataShards, 255);
            ASSERT_EQ(frame.back().blockCount, 1);
        }
        sent.push_back(body);
        send(frame);
        ASSERT_TRUE(awaitUnits((size_t)f + 1)) << "frame " << f + 1 << " never came";
    }
    std::lock_guard<std::mutex> g(delivered_.lock);
    EXPECT_EQ(delivered_.frames, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(delivered_.data.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(delivered_.data[i], sent[i]) << "frame " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, OneBlockPerFrameHost,
                         testing::Values(OneBlockHost{"host_7_1_430", {7, 1, 430, 0}, 8},
                                         OneBlockHost{"generation_4", {4, 0, 0, 0}, 0}),
                         [](const testing::TestParamInfo<OneBlockHost>& info) { return std::string(info.param.name); });

// A datagram the link loses: frame (1-based, in sending order), FEC block and
// shard index within the block (data shards first, then parity).
struct Drop {
    int frame;
    int block;
    int shard;
};

struct LossCase {
    const char* name;
    std::vector<Drop> drops;
    std::vector<int> delivered;
    uint32_t recoveredFrames;
    uint32_t idrRequests;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class VideoStatsUnderLoss : public VideoReceiveThreads, public testing::WithParamInterface<LossCase> {};

// Eight frames, key frames first and seventh, each two FEC blocks of four
// data and two parity packets, through a link that loses the case's
// datagrams: the public video statistics count the frames that arrived whole
// only because parity rebuilt them, and the key frames asked of the host.
TEST_P(VideoStatsUnderLoss, CountRecoveredFramesAndKeyFrameRequests)
{
    const LossCase& c = GetParam();
    start();
    VideoPacketizerConfig cfg;
    cfg.maxDataShardsPerBlock = 4;
    cfg.fecPercentage = 50;
    VideoPacketizer p(cfg);
    for (int f = 1; f <= 8; f++) {
        const bool key = f == 1 || f == 7;
        auto frame = frameOf(p, sized(key ? h264Idr() : h264P(), 7500, (char)('a' + f)), key ? 2 : 1,
                             (uint32_t)f * 1500);
        ASSERT_EQ(frame.size(), 12u);
        ASSERT_EQ(frame.back().blockCount, 2);
        for (const auto& d : frame) {
            const bool lost = std::any_of(c.drops.begin(), c.drops.end(), [&](const Drop& x) {
                return x.frame == f && x.block == d.blockIndex && x.shard == d.shardIndex;
            });
            if (!lost) {
                sendRaw(d.bytes);
            }
        }
        // Frame by frame: the loss of one is seen before the next is sent.
        const size_t due = (size_t)std::count_if(c.delivered.begin(), c.delivered.end(), [&](int i) { return i <= f; });
        ASSERT_TRUE(awaitUnits(due)) << "frame " << f;
    }
    // The last frame is delivered in every case: everything before it is counted.
    ASSERT_TRUE(awaitUnits(c.delivered.size()));
    EXPECT_EQ(frames(), c.delivered);
    const RTP_VIDEO_STATS* stats = CsGetRTPVideoStats();
    EXPECT_EQ(__atomic_load_n(&stats->recoveredFrames, __ATOMIC_RELAXED), c.recoveredFrames);
    EXPECT_EQ(__atomic_load_n(&stats->idrRequests, __ATOMIC_RELAXED), c.idrRequests);
    EXPECT_EQ(__atomic_load_n(&stats->dataPackets, __ATOMIC_RELAXED), 8u * 8u);
    EXPECT_EQ(__atomic_load_n(&stats->fecPackets, __ATOMIC_RELAXED), 8u * 4u);
}

const std::vector<int> kAllFrames = {1, 2, 3, 4, 5, 6, 7, 8};

INSTANTIATE_TEST_SUITE_P(
    Losses, VideoStatsUnderLoss,
    testing::Values(LossCase{"clean", {}, kAllFrames, 0, 0},
                    LossCase{"data_rebuilt_in_two_frames", {{2, 0, 1}, {5, 1, 3}}, kAllFrames, 2, 0},
                    // Both blocks of one frame rebuilt: one frame.
                    LossCase{"both_blocks_of_one_frame", {{3, 0, 0}, {3, 1, 2}, {3, 1, 3}}, kAllFrames, 1, 0},
                    // All data arrived: parity was not needed.
                    LossCase{"parity_only", {{4, 0, 4}, {4, 1, 5}}, kAllFrames, 0, 0},
                    // Frame 4's first block is rebuilt but its second lost
                    // three of four data packets: the frame is lost, the
                    // predicted frames after it wait for the next key frame.
                    // A key frame is asked for when the loss is foreseen and
                    // again when frame 5 shows the gap.
                    LossCase{"second_block_beyond_repair",
                             {{2, 1, 0}, {4, 0, 0}, {4, 1, 0}, {4, 1, 1}, {4, 1, 2}},
                             {1, 2, 3, 7, 8},
                             1,
                             2}),
    [](const testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

// With video encryption, clear-text frame indexes just behind the current
// frame are skipped undecrypted; a host counting anew from frame 1 must
// still reach the queue, which follows it and asks for a key frame.
TEST_F(VideoReceiveThreads, EncryptedStreamThatCountsAnewIsFollowed)
{
    RtspState.learned.encryptionFeaturesEnabled = SS_ENC_VIDEO;
    start();
    uint64_t counter = 1;
    auto sendSealed = [&](const std::vector<VideoDatagram>& frame) {
        for (const auto& d : frame) {
            sendRaw(seal(d.bytes, d.frameIndex, Conn.streamConfig.riKey, counter++));
        }
    };
    VideoPacketizer p(VideoPacketizerConfig{});
    sendSealed(frameOf(p, h264Idr(), 2));
    ASSERT_TRUE(awaitUnits(1));
    for (int f = 0; f < 200; f++) {
        sendSealed(frameOf(p, h264P(), 1));
        ASSERT_TRUE(awaitUnits((size_t)f + 2));
    }

    // Two one-packet frames (data and parity each) make the four packets
    // that confirm the new position; a key frame is asked for, and the host
    // answers it.
    VideoPacketizer restarted(VideoPacketizerConfig{});
    const int idrBefore = frameFeedbackLog.idrRequests;
    sendSealed(frameOf(restarted, h264P(), 1));
    sendSealed(frameOf(restarted, h264P(), 1));
    ASSERT_TRUE(pollUntil([&] { return frameFeedbackLog.idrRequests > idrBefore; }));
    const int key = (int)restarted.nextFrameIndex();
    sendSealed(frameOf(restarted, h264Idr("again"), 2));
    sendSealed(frameOf(restarted, h264P(), 1));
    ASSERT_TRUE(awaitUnits(203));
    auto got = frames();
    EXPECT_EQ(std::vector<int>(got.begin() + 201, got.end()), (std::vector<int>{key, key + 1}));
    EXPECT_EQ(key, 3);
    EXPECT_EQ(countLogPrefix("Video stream moved from frame 202 to frame "), 1);
    EXPECT_EQ(countLog("Failed to decrypt video packet!\n"), 0);
}

// The decoder's thread refuses predicted frames now and then and asks for a
// key frame while the receive side keeps completing frames. Whatever the
// interleaving, no predicted unit reaches the decoder after its request and
// before a key frame: the request is taken in by the receive side, and a
// unit it built before knowing of the request is thrown away.
TEST(VideoDecoderRequest, NoPredictedFrameFollowsAKeyFrameRequest)
{
    Harness h;
    VideoPacketizer p(VideoPacketizerConfig{});
    std::atomic<int> refusals{0};
    std::atomic<int> violations{0};
    std::atomic<int> keyUnits{0};
    std::thread decoder([&] {
        bool waitingForKey = false;
        int predicted = 0;
        FRAME_HANDLE handle;
        PDECODE_UNIT du;
        while (CsWaitForNextVideoFrame(&handle, &du)) {
            int status = SUBMIT_OK;
            if (du->frameKind == FRAME_KIND_IDR) {
                waitingForKey = false;
                keyUnits++;
            }
            else if (waitingForKey) {
                violations++;
            }
            else if (++predicted % 3 == 0) {
                status = SUBMIT_NEED_IDR;
                waitingForKey = true;
                refusals++;
            }
            CsCompleteVideoFrame(handle, status);
        }
    });

    // The host: predicted frames, and a key frame after each request.
    int answered = 0;
    h.addAll(frameOf(p, h264Idr(), 2));
    for (int i = 0; i < 100000 && refusals < 1000; i++) {
        const int asked = frameFeedbackLog.idrRequests;
        if (asked > answered) {
            answered = asked;
            h.addAll(frameOf(p, h264Idr(), 2));
        }
        else {
            h.addAll(frameOf(p, h264P(), 1));
        }
    }
    stopVideoDepacketizer();
    decoder.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_GE(refusals.load(), 20);
    EXPECT_GE(keyUnits.load(), refusals.load());
    EXPECT_EQ(countLog("Requesting IDR frame on behalf of DR\n"), refusals.load());
}

// The decoder holds this unit and refuses it from inside the log callback,
// which stands in for the decoder's thread posting its request at exactly
// that moment: in the middle of a frame the receive side is completing.
FRAME_HANDLE heldHandle;

void refuseHeldUnitOnUnrecognisedFrameType(const char* format, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    recordLog("%s", line);
    if (strncmp(line, "Unrecognized frame type", 23) == 0 && heldHandle != nullptr) {
        FRAME_HANDLE handle = heldHandle;
        heldHandle = nullptr;
        CsCompleteVideoFrame(handle, SUBMIT_NEED_IDR);
    }
}

// The unit of that frame was built without knowing of the request: it is
// thrown away when taken, and the request is taken in at the next packet.
TEST(VideoDecoderRequest, UnitBuiltBeforeTheRequestWasTakenInIsThrownAway)
{
    Harness h;
    Conn.listenerCallbacks.logMessage = refuseHeldUnitOnUnrecognisedFrameType;
    VideoPacketizer p(VideoPacketizerConfig{});
    h.addAll(frameOf(p, h264Idr(), 2));
    PDECODE_UNIT key;
    ASSERT_TRUE(CsPollNextVideoFrame(&heldHandle, &key));

    h.addAll(frameOf(p, h264P(), 3));
    EXPECT_EQ(heldHandle, nullptr);
    EXPECT_EQ(countLog("Requesting IDR frame on behalf of DR\n"), 1);
    EXPECT_EQ(CsGetPendingVideoFrames(), 1) << "queued after the decoder flushed the queue";
    FRAME_HANDLE handle;
    PDECODE_UNIT du;
    EXPECT_FALSE(CsPollNextVideoFrame(&handle, &du)) << "the predicted frame must not reach the decoder";

    h.addAll(frameOf(p, h264P(), 1));
    EXPECT_TRUE(h.drain().empty());
    h.addAll(frameOf(p, h264Idr(), 2));
    auto units = h.drain();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].frameKind, FRAME_KIND_IDR);
    EXPECT_EQ(frameFeedbackLog.idrRequests.load(), 1) << "asked once, by the decoder";
}

// Several threads wait for units (a pull renderer's own threads beside the
// library's): stopping the stream ends every wait, not only one.
TEST(VideoWaiters, StoppingEndsEveryWait)
{
    Harness h;
    VideoPacketizer p(VideoPacketizerConfig{});
    std::mutex lock;
    std::condition_variable changed;
    int taken = 0;
    int ended = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; i++) {
        waiters.emplace_back([&] {
            FRAME_HANDLE handle;
            PDECODE_UNIT du;
            while (CsWaitForNextVideoFrame(&handle, &du)) {
                CsCompleteVideoFrame(handle, SUBMIT_OK);
                std::lock_guard<std::mutex> g(lock);
                taken++;
                changed.notify_all();
            }
            std::lock_guard<std::mutex> g(lock);
            ended++;
            changed.notify_all();
        });
    }
    h.addAll(frameOf(p, h264Idr(), 2));
    for (int i = 0; i < 7; i++) {
        h.addAll(frameOf(p, h264P(), 1));
    }
    std::unique_lock<std::mutex> g(lock);
    EXPECT_TRUE(changed.wait_for(g, std::chrono::seconds(60), [&] { return taken == 8; }));
    EXPECT_EQ(ended, 0);
    g.unlock();

    stopVideoDepacketizer();
    g.lock();
    EXPECT_TRUE(changed.wait_for(g, std::chrono::seconds(60), [&] { return ended == 4; }))
        << ended << " of 4 waits ended";
    // After a failure, release the rest one stop at a time so the test can end.
    while (ended < 4) {
        g.unlock();
        stopVideoDepacketizer();
        g.lock();
        changed.wait_for(g, std::chrono::milliseconds(100), [&] { return ended == 4; });
    }
    g.unlock();
    for (auto& t : waiters) {
        t.join();
    }
}

} // namespace
