// The video stream on loopback: the socket, the receive, decoder and ping
// threads, encrypted datagrams (sealed by Python's cryptography AESGCM), a
// sender that is not the host, and the no-video / no-key-frame terminations.
#include "VideoTestSupport.h"
#include "../NetTestSupport.h"
#include "ThreadWatch.h"
#include "RtspState.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

// Runs a video stream against a UDP socket that plays the host, and checks the frames, callbacks,
// log lines and terminations that come out. The fixture fills Conn before a stream starts. A test
// then calls start(), and awaitPing() both reads a ping and stores its sender in client_, the
// address that send() and sendFrom() need as their target. The stream's callbacks record into the
// current test's Events through a global pointer, and waitFor() sleeps on its condition variable
// until the expected state appears.
extern int videoStreamNoVideoTimeoutLimit;

using namespace videotest;
using testhost::VideoDatagram;
using testhost::VideoPacketizer;
using testhost::VideoPacketizerConfig;

namespace {

struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> calls;
    int terminations = 0;
    int terminationCode = 0;
    // One number per submitted frame, frameIndex * 100000 + totalLength, so frame 1 with 20 bytes
    // is 100020. The two parts stay readable as long as a frame is shorter than 100000 bytes.
    std::vector<int> submitted;

    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(call);
        changed.notify_all();
    }
};

// The callbacks are plain functions and can't capture the fixture, so SetUp points this at the
// running test's Events before a stream can call them.
Events* events;
// Atomic because the test moves the time forward while the stream's threads may be reading it.
std::atomic<uint64_t> fakeNowMs{0};

int onSetup(int format, int width, int height, int fps, void*, int)
{
    events->add("setup " + std::to_string(format) + " " + std::to_string(width) + "x" + std::to_string(height) +
                "@" + std::to_string(fps));
    return 0;
}
void onStart() { events->add("start"); }
void onStop() { events->add("stop"); }
void onCleanup() { events->add("cleanup"); }
int onSubmit(PDECODE_UNIT du)
{
    std::lock_guard<std::mutex> g(events->lock);
    // Frame number and size: tells the host's frames from a stranger's.
    events->submitted.push_back(du->frameIndex * 100000 + du->totalLength);
    events->changed.notify_all();
    return SUBMIT_OK;
}
void onTerminated(int code)
{
    std::lock_guard<std::mutex> g(events->lock);
    events->terminations++;
    events->terminationCode = code;
    events->changed.notify_all();
}

int udpSocket(const char* address)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    // The port is left at 0, so the kernel picks a free one; portOf() reads it back afterwards.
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

class VideoStreamTest : public testing::Test {
protected:
    void SetUp() override
    {
        events = &events_;
        clearLog();
        frameFeedbackLogReset();
        // Goes back to the default clock, in case a fake one is still installed; TearDown does the
        // same.
        PltSetClockForTesting(nullptr, nullptr);
        videoStreamNoVideoTimeoutLimit = 100;

        host_ = udpSocket("127.0.0.1");
        // The reset comes before the assignments below, so that they are what the stream starts
        // with.
        resetConnectionState();
        Conn.streamConfig.width = 1280;
        Conn.streamConfig.height = 720;
        Conn.streamConfig.fps = 60;
        Conn.streamConfig.packetSize = 1024;
        for (int i = 0; i < 16; i++) {
            // Gives the key bytes 0xA0 to 0xAF. EncryptedDatagrams reads the same 16 bytes back
            // from Conn to seal its datagrams.
            Conn.streamConfig.riKey[i] = (char)(0xA0 + i);
        }
        CONNECTION_CALLBACKS listener{};
        listener.logMessage = recordLog;
        listener.connectionTerminated = onTerminated;
        VIDEO_CALLBACKS video{};
        video.setup = onSetup;
        video.start = onStart;
        video.stop = onStop;
        video.cleanup = onCleanup;
        // With a pull renderer the test itself takes frames through CsWaitForNextVideoFrame, so no
        // submit callback is set here. A test that wants the decoder thread changes the
        // capabilities before it calls start().
        video.capabilities = CAPABILITY_PULL_RENDERER;
        fixupMissingCallbacks(&video, nullptr, &listener, &Conn.videoCallbacks, &Conn.audioCallbacks,
                              &Conn.listenerCallbacks);
        int version[4] = {7, 1, 431, -1};
        HostProfile = computeHostProfile(version);
        Conn.negotiatedVideoFormat = VIDEO_H264;

        auto* remote = reinterpret_cast<sockaddr_in*>(&Conn.remoteAddr);
        remote->sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &remote->sin_addr);
        Conn.addrLen = sizeof(sockaddr_in);
        Conn.localAddr.ss_family = AF_INET;
        Conn.localAddrLen = sizeof(sockaddr_in);
        // Directs the stream's pings to host_, where awaitPing() reads them.
        Conn.videoPortNumber = portOf(host_);
    }

    void TearDown() override
    {
        // True only while a stream started by start() still runs. A test that stops the stream
        // itself clears the flag, otherwise it would be stopped and destroyed a second time here.
        if (started_) {
            stopVideoStream();
            destroyVideoStream();
        }
        close(host_);
        PltSetClockForTesting(nullptr, nullptr);
        videoStreamNoVideoTimeoutLimit = 100;
    }

    void start()
    {
        initializeVideoStream();
        // A failed ASSERT leaves this helper but not the calling test. started_ is then still
        // false, so TearDown doesn't stop a stream that failed to start.
        ASSERT_EQ(startVideoStream(nullptr, 0), 0);
        started_ = true;
    }

    // The first ping tells the host where the client's video socket is.
    std::string awaitPing()
    {
        pollfd p{host_, POLLIN, 0};
        // Gives up after ten seconds and returns an empty string, with client_ left as it was.
        if (poll(&p, 1, 10000) != 1) {
            return "";
        }
        char buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(host_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Later datagrams go to this address, so a test has to call awaitPing() before it sends
        // anything.
        client_ = from;
        return std::string(buf, n > 0 ? (size_t)n : 0);
    }

    void sendFrom(int s, const std::vector<uint8_t>& datagram)
    {
        // The socket decides the source address the stream sees, which lets a test send as the
        // host or as somebody else.
        sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&client_), sizeof(client_));
    }

    void send(const std::vector<VideoDatagram>& datagrams)
    {
        for (const auto& d : datagrams) {
            sendFrom(host_, d.bytes);
        }
    }

    // For conditions no callback signals.
    static bool pollUntil(const std::function<bool()>& done)
    {
        // The condition is checked again every 2 ms for at most 20 seconds. It runs without the
        // lock of events_, so it suits values that are not guarded by it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    bool waitFor(const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> g(events_.lock);
        // done runs with events_.lock held: it may read the recorded fields directly, but taking
        // the lock again would deadlock. The result is false if the condition still fails after 20
        // seconds.
        return events_.changed.wait_for(g, std::chrono::seconds(20), done);
    }

    Events events_;
    int host_ = -1;
    sockaddr_in client_{};
    bool started_ = false;
};

TEST_F(VideoStreamTest, PullRendererGetsFramesAndStopReleasesWaiters)
{
    start();
    EXPECT_EQ(awaitPing(), "PING");
    // The ping has arrived by now, and setup and start must already have been called, in this
    // order and with nothing else recorded.
    EXPECT_EQ(events_.calls, (std::vector<std::string>{"setup 1 1280x720@60", "start"}));

    VideoPacketizer p(VideoPacketizerConfig{});
    // The key frame has 16 bytes of headers and 3000 of body. Its 3016 bytes are expected as three
    // data packets and one parity packet, the small second frame as one of each; the statistics
    // below add these up.
    send(frameOf(p, h264Idr(std::string(3000, 'i')), 2));
    send(frameOf(p, h264P(), 1));
    std::vector<int> frames;
    while (frames.size() < 2) {
        FRAME_HANDLE handle;
        PDECODE_UNIT du;
        ASSERT_TRUE(CsWaitForNextVideoFrame(&handle, &du));
        // The index is read before the completion hands the unit back.
        frames.push_back(du->frameIndex);
        CsCompleteVideoFrame(handle, SUBMIT_OK);
    }
    EXPECT_EQ(frames, (std::vector<int>{1, 2}));
    EXPECT_EQ(CsGetRTPVideoStats()->dataPackets, 3u + 1u);
    EXPECT_EQ(CsGetRTPVideoStats()->fecPackets, 1u + 1u);

    // A user wake ends one wait; stopping ends every wait.
    std::thread waker([] { CsWakeWaitForVideoFrame(); });
    // The waker thread may run before the wait below begins, so the wake has to be remembered
    // until a wait consumes it.
    FRAME_HANDLE handle;
    PDECODE_UNIT du;
    EXPECT_FALSE(CsWaitForNextVideoFrame(&handle, &du));
    waker.join();
    // Zero means the waiter thread hasn't published its id yet; the condition below tests for that
    // first.
    std::atomic<pid_t> waiterId{0};
    std::thread waiter([&waiterId] {
        waiterId = threadwatch::currentThreadId();
        FRAME_HANDLE h;
        PDECODE_UNIT d;
        EXPECT_FALSE(CsWaitForNextVideoFrame(&h, &d));
    });
    // The stop comes while the waiter is blocked in its wait.
    EXPECT_TRUE(threadwatch::waitUntil(
        [&] { return waiterId != 0 && threadwatch::isWaitingWithoutDeadline(waiterId); }));
    // Has to make the blocked wait return false; otherwise the join below would hang.
    stopVideoStream();
    waiter.join();
    destroyVideoStream();
    started_ = false;
    EXPECT_EQ(events_.calls.back(), "cleanup");
    EXPECT_EQ(countLog("No video traffic was ever received from the host!\n"), 0);
    // Matched by prefix because the rest of the line holds a measured time.
    EXPECT_EQ(countLogPrefix("Received first video packet after "), 1);
}

TEST_F(VideoStreamTest, PingCarriesPayloadAndCounter)
{
    // Set before start(), since the ping thread may send as soon as the stream runs. With no
    // payload set, the ping is the text PING, as the test above expects.
    memcpy(RtspState.learned.videoPingPayload, "0123456789ABCDEF", 16);
    start();
    std::string first = awaitPing();
    // 16 bytes of payload and a 4-byte counter make 20. The counter starts at 1 and has its high
    // byte first, so the second ping ends in 0, 0, 0, 2.
    ASSERT_EQ(first.size(), 20u);
    EXPECT_EQ(first.substr(0, 16), "0123456789ABCDEF");
    EXPECT_EQ(first.substr(16), bytes({0, 0, 0, 1}));
    std::string second = awaitPing();
    EXPECT_EQ(second.substr(16), bytes({0, 0, 0, 2}));
}

TEST_F(VideoStreamTest, DecoderThreadSubmitsAndOnlyTheHostIsHeard)
{
    // Overrides the fixture's pull renderer before the stream starts, so frames arrive through
    // onSubmit instead of a wait in the test.
    Conn.videoCallbacks.capabilities = 0;
    Conn.videoCallbacks.submitDecodeUnit = onSubmit;
    start();
    awaitPing();
    int stranger = udpSocket("127.0.0.2");
    VideoPacketizer p(VideoPacketizerConfig{});
    // The stranger sends a well-formed frame 1 first. It has 24 bytes and would be recorded as
    // 100024, while the host's frame 1 has 20 bytes and gives 100020, so the final comparison
    // shows whose frame got through.
    for (const auto& d : frameOf(p, h264Idr(), 2)) {
        sendFrom(stranger, d.bytes);
    }
    close(stranger);
    VideoPacketizer hostSide(VideoPacketizerConfig{});
    send(frameOf(hostSide, h264Idr("HOST"), 2));
    ASSERT_TRUE(waitFor([&] { return !events_.submitted.empty(); }));
    send(frameOf(hostSide, h264P(), 1));
    ASSERT_TRUE(waitFor([&] { return events_.submitted.size() >= 2; }));
    EXPECT_EQ(events_.submitted,
              (std::vector<int>{100000 + (int)h264Idr("HOST").size(), 200000 + (int)h264P().size()}));
}

TEST_F(VideoStreamTest, NoVideoEndsTheConnection)
{
    // Lowered before the start so the test ends soon; SetUp and TearDown put it back to 100.
    // Nothing is sent to the client in this test.
    videoStreamNoVideoTimeoutLimit = 3;
    start();
    ASSERT_TRUE(waitFor([&] { return events_.terminations > 0; }));
    EXPECT_EQ(events_.terminationCode, TERMINATION_NO_VIDEO_RECEIVED);
    EXPECT_EQ(countLog("Terminating connection due to lack of video traffic\n"), 1);
    stopVideoStream();
    destroyVideoStream();
    started_ = false;
    EXPECT_EQ(countLog("No video traffic was ever received from the host!\n"), 1);
    // Stopping a stream that has already ended the connection must not report a second
    // termination.
    EXPECT_EQ(events_.terminations, 1);
}

TEST_F(VideoStreamTest, NoKeyFrameEndsTheConnectionAtTheNextDatagram)
{
    fakeNowMs = 5000;
    // Installed before start(), so the stream's first reading of the time is already 5000.
    PltSetClockForTesting([] { return fakeNowMs.load(); }, nullptr);
    start();
    awaitPing();
    VideoPacketizer p(VideoPacketizerConfig{});
    send(frameOf(p, h264P(), 1));
    // The first frame must be handled while the clock still says 5000. Moving the clock earlier
    // would shift the start of the measured interval.
    ASSERT_TRUE(pollUntil([&] { return frameFeedbackLog.framesSeen > 0; }));
    // 9999 ms after the first frame the stream must still be alive; one millisecond more, at
    // 15000, ends it. Moving the clock alone is not enough: the limit is tested with another
    // datagram each time, again without a key frame.
    fakeNowMs = 5000 + 9999;
    send(frameOf(p, h264P(), 1));
    ASSERT_TRUE(pollUntil([&] { return frameFeedbackLog.framesSeen > 1; }));
    EXPECT_EQ(events_.terminations, 0);
    fakeNowMs = 5000 + 10000;
    send(frameOf(p, h264P(), 1));
    ASSERT_TRUE(waitFor([&] { return events_.terminations > 0; }));
    EXPECT_EQ(events_.terminationCode, TERMINATION_NO_COMPLETE_FRAME);
    EXPECT_EQ(countLog("Terminating connection due to lack of a successful video frame\n"), 1);
}

// Hosts of generation 3 get a TCP connection to port 47996 that is opened and
// closed while the stream starts; without it the start fails. Runs in a
// network namespace of its own, since the port is fixed.
TEST_F(VideoStreamTest, GenerationThreeHostGetsFirstFrameConnection)
{
    nettest::runInNetworkNamespace([&] {
        const int version[4] = {3, 0, 0, 0};
        HostProfile = computeHostProfile(version);

        initializeVideoStream();
        // Calls the stream directly and not through start(), because a failure is expected here.
        // started_ stays false, so TearDown leaves the stream alone.
        int refused = startVideoStream(nullptr, 0);
        EXPECT_NE(refused, 0) << "nothing listens on 47996";
        // A failed start has to undo the decoder setup itself; only the destroy follows, without a
        // stop.
        EXPECT_EQ(events_.calls.back(), "cleanup");
        destroyVideoStream();

        int listener = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(47996);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ASSERT_EQ(listen(listener, 4), 0);

        initializeVideoStream();
        ASSERT_EQ(startVideoStream(nullptr, 0), 0);
        // The kernel completes a connection into the listen backlog, so the start can finish on
        // this thread before accept is called.
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        int connection = accept(listener, nullptr, nullptr);
        ASSERT_GE(connection, 0);
        char byte;
        // A result of 0 is the end of the stream: the peer closed without sending a byte.
        EXPECT_EQ(recv(connection, &byte, 1, 0), 0) << "closed again before the start returned";
        close(connection);
        close(listener);
        stopVideoStream();
        destroyVideoStream();
    });
}

// Seals datagrams with the reference AES-GCM peer: {iv, plaintext} ->
// {ciphertext, tag}.
std::vector<std::pair<std::string, std::string>>
sealWithPython(const std::vector<std::pair<std::string, std::string>>& in, const std::string& key)
{
    auto hex = [](const std::string& s) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned char c : s) {
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
        // Fields in the request line are separated by spaces, so an empty one needs a visible
        // placeholder to keep its position.
        return out.empty() ? std::string("-") : out;
    };
    auto unhex = [](const std::string& s) {
        std::string out;
        // Takes two digits at a time and ignores a single leftover character, which turns the
        // placeholder "-" back into an empty string.
        for (size_t i = 0; i + 1 < s.size(); i += 2) {
            out.push_back((char)std::stoi(s.substr(i, 2), nullptr, 16));
        }
        return out;
    };
    const char* src = getenv("QV_SOURCE_DIR");
    std::string dir = testing::TempDir();
    // The process id keeps test programs that run at the same time from sharing these files.
    std::string req = dir + "/video-gcm-req-" + std::to_string(getpid());
    std::string resp = req + ".out";
    {
        // The inner block closes the stream, which flushes the requests to disk before the command
        // below reads them.
        std::ofstream r(req);
        for (const auto& [iv, plain] : in) {
            r << "enc " << hex(key) << " " << hex(iv) << " " << hex(plain) << "\n";
        }
    }
    std::string cmd = std::string("/usr/bin/python3 ") + (src ? src : "/work/main") +
                      "/tests/protocol/aesgcm_peer.py < " + req + " > " + resp;
    std::vector<std::pair<std::string, std::string>> out;
    // A failed command gives an empty result; the caller sees the differing size and skips the
    // test.
    if (system(cmd.c_str()) != 0) {
        return out;
    }
    std::ifstream r(resp);
    std::string ct, tag;
    while (r >> ct >> tag) {
        out.emplace_back(unhex(ct), unhex(tag));
    }
    unlink(req.c_str());
    unlink(resp.c_str());
    return out;
}

TEST_F(VideoStreamTest, EncryptedDatagrams)
{
    RtspState.learned.encryptionFeaturesEnabled = SS_ENC_VIDEO;
    start();
    awaitPing();
    VideoPacketizer p(VideoPacketizerConfig{});
    // 1516 bytes can't fit one packet of 1024, so the key frame has a second datagram, which the
    // stale case below reuses.
    auto idr = frameOf(p, h264Idr(std::string(1500, 'e')), 2);
    auto pframe = frameOf(p, h264P("second"), 1);
    std::vector<VideoDatagram> all = idr;
    all.insert(all.end(), pframe.begin(), pframe.end());

    std::vector<std::pair<std::string, std::string>> requests;
    for (size_t i = 0; i < all.size(); i++) {
        std::string iv(12, '\0');
        // GCM needs a different IV for each message under one key; the datagram's index in the
        // first byte provides that.
        iv[0] = (char)i;
        iv[11] = 0x5A;
        requests.emplace_back(iv, std::string(all[i].bytes.begin(), all[i].bytes.end()));
    }
    std::string key(Conn.streamConfig.riKey, 16);
    auto sealed = sealWithPython(requests, key);
    if (sealed.size() != requests.size()) {
        GTEST_SKIP() << "python3 cryptography is not available";
    }
    // Builds the datagram from 12 bytes of IV, 4 of frame index with the low byte first, 16 of
    // tag, then the ciphertext. Index 2 becomes 2, 0, 0, 0. This index travels in clear text and
    // is chosen by the caller, independent of the one sealed inside.
    auto wrap = [&](size_t i, uint32_t frameIndex) {
        std::vector<uint8_t> d;
        d.insert(d.end(), requests[i].first.begin(), requests[i].first.end());
        for (int b = 0; b < 4; b++) {
            d.push_back((uint8_t)(frameIndex >> (8 * b)));
        }
        d.insert(d.end(), sealed[i].second.begin(), sealed[i].second.end());
        d.insert(d.end(), sealed[i].first.begin(), sealed[i].first.end());
        return d;
    };

    // A forged tag is refused; frame index 0 in clear text is always decrypted.
    std::vector<uint8_t> forged = wrap(0, 0);
    // Bytes 16 to 31 hold the tag, so flipping a bit in byte 20 makes authentication fail and
    // leaves IV, index and ciphertext intact.
    forged[20] ^= 1;
    sendFrom(host_, forged);
    for (size_t i = 0; i < idr.size(); i++) {
        // The first datagram is sent again, this time with its real tag: the forged copy must not
        // have used up its place in the frame.
        sendFrom(host_, wrap(i, i == 0 ? 0 : 1));
    }
    FRAME_HANDLE handle;
    PDECODE_UNIT du;
    ASSERT_TRUE(CsWaitForNextVideoFrame(&handle, &du));
    EXPECT_EQ(du->frameIndex, 1);
    EXPECT_EQ(du->totalLength, (int)h264Idr(std::string(1500, 'e')).size());
    CsCompleteVideoFrame(handle, SUBMIT_OK);
    EXPECT_EQ(countLog("Failed to decrypt video packet!\n"), 1);

    // A stale clear-text frame index is skipped without decrypting, even
    // when its tag is forged.
    std::vector<uint8_t> stale = wrap(1, 1);
    // Frame 1 is already complete, so its index is stale. Had this datagram been decrypted, the
    // forged tag would have raised the failure count to 2.
    stale[20] ^= 1;
    sendFrom(host_, stale);
    for (size_t i = idr.size(); i < all.size(); i++) {
        sendFrom(host_, wrap(i, 2));
    }
    ASSERT_TRUE(CsWaitForNextVideoFrame(&handle, &du));
    EXPECT_EQ(du->frameIndex, 2);
    CsCompleteVideoFrame(handle, SUBMIT_OK);
    // The stale datagram was sent ahead of frame 2 on the same socket, so it has been dealt with
    // by the time frame 2 comes out.
    EXPECT_EQ(countLog("Failed to decrypt video packet!\n"), 1);

    // Too short to hold the prefix and a header: ignored.
    sendFrom(host_, std::vector<uint8_t>(43, 0));
    EXPECT_EQ(countLog("Failed to decrypt video packet!\n"), 1);
}

} // namespace
