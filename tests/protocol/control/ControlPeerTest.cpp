// The control stream against a real host end: upstream ENet in its own
// process on loopback (and an in-process TCP host for the oldest hosts).
// Checks the bytes the host receives and the callbacks its messages cause.
#include "ControlTestSupport.h"
#include "ThreadWatch.h"
#include "RtspState.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <random>

using namespace controltest;

namespace {

// Holds the receive thread inside the log call for a runt packet, as a
// thread the scheduler left behind would be, until the test lets it go.
struct ReceiveStall {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false;
    bool stalled = false;

    void arm()
    {
        std::lock_guard<std::mutex> g(lock);
        armed = true;
        stalled = false;
    }

    bool waitStalled(int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return stalled; });
    }

    void release()
    {
        std::lock_guard<std::mutex> g(lock);
        armed = false;
        changed.notify_all();
    }

    void maybeStall(const char* line)
    {
        char name[16] = {0};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        if (strncmp(line, "Discarding runt control packet", 30) != 0 || strcmp(name, "ControlRecv") != 0) {
            return;
        }
        std::unique_lock<std::mutex> g(lock);
        if (!armed) {
            return;
        }
        stalled = true;
        changed.notify_all();
        changed.wait(g, [&] { return !armed; });
    }
};

ReceiveStall receiveStall;

void stallingLog(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    rec.log(line);
    receiveStall.maybeStall(line);
}

struct ClientMessage {
    int channel = -1;
    uint32_t flags = 0;
    uint32_t sequence = 0;
    uint16_t type = 0;
    Bytes payload;
};

class ControlPeer : public ::testing::Test {
protected:
    // Starts a host process and the control stream of a host of this version.
    void connect(const char* version, uint32_t encryption = 0, bool invalidation = false)
    {
        rec.reset();
        setUpConnectionGlobals(version, encryption);
        Conn.listenerCallbacks.logMessage = stallingLog;
        Conn.referenceFrameInvalidationSupported = invalidation;
        Conn.videoCallbacks.capabilities = invalidation ? CAPABILITY_RFI_H264 : 0;

        host = std::make_unique<HostProcess>();
        ASSERT_TRUE(listenOnLoopback(*host));
        std::string line;
        RtspState.learned.controlConnectData = 0x1234ABCD;

        ASSERT_EQ(enet_initialize(), 0);
        ASSERT_EQ(initializeControlStream(), 0);
        initialized = true;
        ASSERT_EQ(startControlStream(), 0);
        started = true;
        ASSERT_TRUE(host->take("CONNECT ", line));
        EXPECT_EQ(line, "CONNECT " + std::to_string(0x1234ABCDu) + " 48");
    }

    void TearDown() override
    {
        receiveStall.release();
        if (started) {
            stopControlStream();
        }
        if (initialized) {
            destroyControlStream();
            enet_deinitialize();
        }
        host.reset();
    }

    // The next message the host received, out of its envelope when encrypted.
    bool next(ClientMessage* m, int timeoutMs = 10000)
    {
        Bytes bytes;
        if (!host->receive(&m->channel, &bytes, timeoutMs, &m->flags)) {
            return false;
        }
        if (controlState.profile.encrypted) {
            return clientOpen(bytes, (RtspState.learned.encryptionFeaturesEnabled & SS_ENC_CONTROL_V2) != 0,
                              &m->sequence, &m->type, &m->payload);
        }
        if (bytes.size() < 2) {
            return false;
        }
        m->type = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
        m->payload.assign(bytes.begin() + 2, bytes.end());
        return true;
    }

    // The next message of this type, passing over the periodic loss
    // statistics and pings.
    bool nextOfType(uint16_t type, ClientMessage* m, int timeoutMs = 10000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!next(m, timeoutMs)) {
                return false;
            }
            if (m->type == type) {
                return true;
            }
        }
        return false;
    }

    // Sends a host message the way this generation carries it.
    void hostSends(uint16_t type, const Bytes& payload)
    {
        if (controlState.profile.encrypted) {
            host->send(0,
                       hostSeal(hostSequence++, (RtspState.learned.encryptionFeaturesEnabled & SS_ENC_CONTROL_V2) != 0,
                                type, payload));
        }
        else {
            host->send(0, message(type, payload));
        }
    }

    std::unique_ptr<HostProcess> host;
    bool initialized = false;
    bool started = false;
    uint32_t hostSequence = 0;
};

struct PeerVariant {
    const char* version;
    uint32_t encryption;
    uint16_t startA;
};

// Start A and Start B arrive first with their fixed bytes, numbered 0 and 1
// in the envelope; the host's feedback messages reach their callbacks on
// "CtrlAsyncCb" in order; the termination message ends the stream with its
// mapped code.
TEST_F(ControlPeer, StartMessagesHostEventsAndTerminationPerGeneration)
{
    const PeerVariant variants[] = {
        {"7.1.431.-1", 0, 0x0302},
        {"7.1.431.-1", SS_ENC_CONTROL_V2, 0x0302},
        {"7.1.431.0", 0, 0x0302},
        {"7.1.430.0", 0, 0x0305},
        {"6.0.0.0", 0, 0x0305},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(std::string(v.version) + " enc " + std::to_string(v.encryption));
        connect(v.version, v.encryption);
        bool encrypted = controlState.profile.encrypted;
        bool fullSet = controlState.profile.generation == CTRL_GEN_7E;

        ClientMessage a, b;
        ASSERT_TRUE(next(&a));
        ASSERT_TRUE(next(&b));
        EXPECT_EQ(a.type, v.startA);
        EXPECT_EQ(a.payload, (Bytes{0, 0}));
        EXPECT_EQ(a.channel, 0);
        EXPECT_EQ(b.type, 0x0307);
        EXPECT_EQ(b.payload, (Bytes{0}));
        if (encrypted) {
            EXPECT_EQ(a.sequence, 0u);
            EXPECT_EQ(b.sequence, 1u);
        }

        std::vector<std::string> expected;
        hostSends(0x010B, {0, 0, 0, 0, 1, 0, 0x10, 0x00, 0x20, 0x00});
        expected.push_back("rumble 1 16 32");
        if (fullSet) {
            hostSends(0x5500, {2, 0, 3, 0, 4, 0});
            expected.push_back("triggers 2 3 4");
            hostSends(0x5502, {3, 0, 0xFF, 0x80, 0x01});
            expected.push_back("led 3 255 128 1");
            hostSends(0x5501, {1, 0, 0xF4, 0x01, 2});
            expected.push_back("motion 1 2 500");
            Bytes adaptive = {0, 0, 1, 2, 3};
            adaptive.resize(25, 7);
            hostSends(0x5503, adaptive);
            expected.push_back("adaptive 0 1 2 3 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7");
        }
        Bytes hdr = {1};
        for (uint16_t i = 1; i <= 13; i++) {
            putLe16(hdr, i);
        }
        hostSends(0x010E, hdr);
        expected.push_back("hdr 1");
        ASSERT_TRUE(rec.waitForCalls(expected.size()));
        EXPECT_EQ(rec.snapshot(), expected);
        {
            std::lock_guard<std::mutex> g(rec.lock);
            for (const auto& t : rec.threads) {
                EXPECT_EQ(t, "CtrlAsyncCb");
            }
        }
        HDR_METADATA metadata;
        EXPECT_EQ(CsGetHdrMetadata(&metadata), HostProfile.openSource);
        if (HostProfile.openSource) {
            EXPECT_EQ(metadata.trailingValue, 13);
        }

        uint32_t rtt = 0;
        EXPECT_TRUE(CsGetEstimatedRttInfo(&rtt, nullptr));

        // The termination message, before any frame was seen.
        hostSends(controlState.profile.types[CTRL_IDX_TERMINATION], {0x80, 0x03, 0x00, 0x23});
        ASSERT_TRUE(rec.waitForCalls(expected.size() + 1));
        EXPECT_EQ(rec.snapshot()[expected.size()], "terminated -102");

        stopControlStream();
        started = false;
        destroyControlStream();
        enet_deinitialize();
        initialized = false;
        host.reset();
    }
}

// A host that sends DISCONNECT right before its termination message: the
// DISCONNECT is held back and the reason wins.
TEST_F(ControlPeer, DisconnectHeldBackForTheTerminationMessage)
{
    connect("7.1.431.-1");
    ClientMessage m;
    ASSERT_TRUE(nextOfType(0x0307, &m));
    controlState.latestFrameSeen = 50;
    host->command("rawdisconnect");
    hostSends(0x0109, {0x80, 0x0E, 0x94, 0x03});
    ASSERT_TRUE(rec.waitForCalls(1));
    EXPECT_EQ(rec.snapshot().front(), "terminated -104");
    EXPECT_TRUE(rec.logged("ENet disconnect event pending\n"));
}

// A DISCONNECT with nothing after it ends the stream with -1 once the host
// stayed silent.
TEST_F(ControlPeer, LoneDisconnectEndsTheStreamAfterTheHoldBack)
{
    connect("7.1.431.-1");
    ClientMessage m;
    ASSERT_TRUE(nextOfType(0x0307, &m));
    host->command("rawdisconnect");
    ASSERT_TRUE(rec.waitForCalls(1));
    EXPECT_EQ(rec.snapshot().front(), "terminated -1");
    EXPECT_TRUE(rec.logged("ENet disconnect event pending\n"));
    EXPECT_TRUE(rec.logged("Disconnect event timeout expired\n"));
}

// A host that closes the connection ends the stream with -1.
TEST_F(ControlPeer, HostDisconnectEndsTheStream)
{
    connect("7.1.430.0");
    ClientMessage m;
    ASSERT_TRUE(nextOfType(0x0307, &m));
    // The first DISCONNECT is held back; once 100 ms of silence ended the
    // hold-back, a repeated one is accepted. Repeating every 250 ms leaves
    // room for that silence but never for the 1000 ms give-up.
    host->command("rawdisconnect");
    ASSERT_TRUE(rec.waitForLog("ENet disconnect event pending\n"));
    for (int i = 0; i < 40 && !rec.waitForCalls(1, 250); i++) {
        host->command("rawdisconnect");
    }
    ASSERT_TRUE(rec.waitForCalls(1));
    EXPECT_EQ(rec.snapshot().front(), "terminated -1");
    // The receive thread is the one that sees the DISCONNECT and reports it.
    EXPECT_TRUE(rec.waitForLog("Control stream received unexpected disconnect event\n"));
}

// After the host's termination message its code is the only end reported:
// the client drops the peer once it has read the message, and the senders
// that then fail on the dropped peer (the next ping, an IDR request) stay
// silent, so none of them can report a loss ahead of the host's code.
TEST_F(ControlPeer, HostTerminationIsTheOnlyEndReported)
{
    connect("7.1.431.-1");
    ClientMessage m;
    ASSERT_TRUE(nextOfType(0x0307, &m));
    hostSends(0x0109, {0x00, 0x00, 0x03, 0xE8});
    ASSERT_TRUE(rec.waitForCalls(1));
    ASSERT_TRUE(rec.waitForLog("Loss Stats: Transaction failed: -1\n"));
    CsRequestIdrFrame();
    ASSERT_TRUE(rec.waitForLog("Request IDR Frame: Transaction failed: -1\n"));
    EXPECT_EQ(rec.snapshot(), std::vector<std::string>{"terminated 1000"});
}

// The host's termination message followed by its DISCONNECT in a datagram
// shared with another command (the hold-back knows only a lone DISCONNECT,
// so this one goes straight to the transport). Whichever thread reads the
// two, the message that came first is read and its code is the one reported:
// both waiting in the socket for one receive pass, or read by the pinger
// while the receive thread is held up elsewhere (the pinger then fails on
// the departed peer before the receive thread gets to the message).
TEST_F(ControlPeer, TerminationAheadOfABundledDisconnectIsReported)
{
    for (const bool receiveThreadHeldUp : {false, true}) {
        SCOPED_TRACE(receiveThreadHeldUp ? "pinger reads them" : "one receive pass");
        connect("7.1.431.-1");
        ClientMessage m;
        ASSERT_TRUE(nextOfType(0x0307, &m));
        std::string line;
        if (receiveThreadHeldUp) {
            receiveStall.arm();
            host->send(0, Bytes{0x01});
            ASSERT_TRUE(receiveStall.waitStalled());
            hostSends(0x0109, {0x00, 0x00, 0x03, 0xE8});
            host->command("rawdisconnect bundled");
            ASSERT_TRUE(rec.waitForLog("Loss Stats: Transaction failed: -1\n"));
            receiveStall.release();
        }
        else {
            PltLockMutex(&controlState.transportLock);
            hostSends(0x0109, {0x00, 0x00, 0x03, 0xE8});
            host->command("rawdisconnect bundled");
            // Both datagrams have left the host.
            host->command("stats");
            bool sent = host->take("STATS ", line);
            PltUnlockMutex(&controlState.transportLock);
            ASSERT_TRUE(sent);
            ASSERT_TRUE(rec.waitForLog("Loss Stats: Transaction failed: -1\n"));
        }
        ASSERT_TRUE(rec.waitForCalls(1));
        EXPECT_EQ(rec.snapshot(), std::vector<std::string>{"terminated 1000"});

        stopControlStream();
        started = false;
        destroyControlStream();
        enet_deinitialize();
        initialized = false;
        host.reset();
    }
}

// Older hosts get loss statistics every 50 ms with the latest complete frame;
// newer ones get pings instead.
TEST_F(ControlPeer, LossStatisticsOrPingsByGeneration)
{
    connect("7.1.414.0");
    connectionReceivedCompleteFrame(0x01020304, false);
    ClientMessage m;
    Bytes expected = {0, 0, 0, 0, 50, 0, 0, 0, 0xE8, 0x03, 0, 0, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0,
                      0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0};
    bool found = false;
    for (int i = 0; i < 50 && !found; i++) {
        ASSERT_TRUE(nextOfType(0x0201, &m));
        found = m.payload == expected;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(m.channel, 0);
    stopControlStream();
    started = false;
    destroyControlStream();
    enet_deinitialize();
    initialized = false;
    host.reset();

    connect("7.1.415.-1");
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(next(&m));
        if (i < 2) {
            continue; // Start A and B
        }
        EXPECT_EQ(m.type, 0x0200);
        EXPECT_EQ(m.payload, (Bytes{4, 0, 0, 0, 0, 0, 0, 0}));
    }
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(next(&m));
        EXPECT_EQ(m.type, 0x0200);
    }
}

// IDR requests: the Start A form on G7E, a 32-frame invalidation range on
// G7, sent on channel 1 (kept only for the open-source host).
TEST_F(ControlPeer, IdrRequestsPerGeneration)
{
    connect("7.1.431.-1");
    CsRequestIdrFrame();
    ClientMessage m;
    ASSERT_TRUE(nextOfType(0x0302, &m));
    ASSERT_TRUE(nextOfType(0x0302, &m));
    EXPECT_EQ(m.payload, (Bytes{0, 0}));
    EXPECT_EQ(m.channel, 1);
    ASSERT_TRUE(rec.waitForLog("IDR frame request sent\n"));
    stopControlStream();
    started = false;
    destroyControlStream();
    enet_deinitialize();
    initialized = false;
    host.reset();

    connect("7.1.430.0");
    auto range = [](uint64_t first, uint64_t last) {
        Bytes b;
        for (uint64_t v : {first, last, uint64_t{0}}) {
            for (int i = 0; i < 8; i++) {
                b.push_back(static_cast<uint8_t>(v >> (8 * i)));
            }
        }
        return b;
    };
    connectionSawFrame(20);
    CsRequestIdrFrame();
    ASSERT_TRUE(nextOfType(0x0301, &m));
    EXPECT_EQ(m.payload, range(0, 20));
    EXPECT_EQ(m.channel, 0);
    connectionSawFrame(100);
    CsRequestIdrFrame();
    ASSERT_TRUE(nextOfType(0x0301, &m));
    EXPECT_EQ(m.payload, range(68, 100));
}

// Invalidations, long-term-reference acknowledgements and per-block FEC
// reports of the open-source host arrive with their bytes.
TEST_F(ControlPeer, InvalidationAcknowledgementAndFecReport)
{
    connect("7.1.431.-1", SS_ENC_CONTROL_V2, true);
    ClientMessage m;
    ASSERT_TRUE(nextOfType(0x0307, &m));

    connectionDetectedFrameLoss(10, 12);
    connectionDetectedFrameLoss(15, 15);
    ASSERT_TRUE(nextOfType(0x0301, &m));
    EXPECT_EQ(m.channel, 1);
    ASSERT_EQ(m.payload.size(), 24u);
    EXPECT_EQ(m.payload[0], 10);
    if (m.payload[8] != 15) {
        // The thread woke between the two: the second range comes alone.
        EXPECT_EQ(m.payload[8], 12);
        ASSERT_TRUE(nextOfType(0x0301, &m));
        EXPECT_EQ(m.payload[0], 15);
        EXPECT_EQ(m.payload[8], 15);
    }
    ASSERT_TRUE(rec.waitForLog("Invalidate reference frame request sent (10 to 15)\n") ||
                rec.logged("Invalidate reference frame request sent (15 to 15)\n"));

    connectionReceivedCompleteFrame(0x21, true);
    ASSERT_TRUE(nextOfType(0x0350, &m));
    EXPECT_EQ(m.payload, (Bytes{0x21, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m.channel, 1);

    FRAME_FEC_REPORT report;
    report.frameIndex = htonl(0x0A0B0C0D);
    report.highestSequenceReceived = htons(0x0102);
    report.nextContiguousSequence = htons(0x0304);
    report.missingBeforeHighest = htons(5);
    report.dataShards = htons(10);
    report.parityShards = htons(2);
    report.dataShardsReceived = htons(9);
    report.parityShardsReceived = htons(1);
    report.fecPercentage = 20;
    report.blockIndex = 1;
    report.blockCount = 3;
    connectionSendFrameFecStatus(&report);
    ASSERT_TRUE(nextOfType(0x5502, &m));
    EXPECT_EQ(m.payload, (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02, 0x03, 0x04, 0, 5, 0, 10, 0, 2, 0, 9, 0, 1,
                                20, 1, 3}));
    EXPECT_EQ(m.channel, 0);
    EXPECT_EQ(m.flags & 2u, 2u) << "unsequenced";
}

// The RTT getter racing the stop that tears the peer down.
TEST_F(ControlPeer, RttInfoRacingStop)
{
    connect("7.1.431.-1");
    ClientMessage m;
    ASSERT_TRUE(nextOfType(0x0307, &m));
    uint32_t rtt = 0, variance = 0;
    EXPECT_TRUE(CsGetEstimatedRttInfo(&rtt, &variance));

    std::atomic<bool> done{false};
    std::atomic<int> trueCount{0};
    std::thread reader([&] {
        while (!done) {
            uint32_t r = 0;
            if (CsGetEstimatedRttInfo(&r, nullptr)) {
                trueCount++;
            }
        }
    });
    // The reader is under way (it has seen the live peer) when the stop comes.
    EXPECT_TRUE(threadwatch::waitUntil([&] { return trueCount > 0; }));
    stopControlStream();
    started = false;
    EXPECT_FALSE(CsGetEstimatedRttInfo(&rtt, &variance));
    destroyControlStream();
    initialized = false;
    enet_deinitialize();
    EXPECT_FALSE(CsGetEstimatedRttInfo(nullptr, nullptr));
    done = true;
    reader.join();
    EXPECT_GT(trueCount.load(), 0);
}

// A host that does not answer on the control port: the stage fails with
// the time-out error after the wait, and nothing is left running.
TEST_F(ControlPeer, SilentPortTimesOut)
{
    rec.reset();
    setUpConnectionGlobals("7.1.431.-1", 0);
    // A bound UDP socket that never answers.
    int silent = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    Conn.controlPortNumber = ntohs(addr.sin_port);
    memset(&Conn.remoteAddr, 0, sizeof(Conn.remoteAddr));
    addr.sin_port = 0;
    memcpy(&Conn.remoteAddr, &addr, sizeof(addr));
    Conn.addrLen = sizeof(addr);
    memset(&Conn.localAddr, 0, sizeof(Conn.localAddr));
    ASSERT_EQ(enet_initialize(), 0);
    ASSERT_EQ(initializeControlStream(), 0);
    initialized = true;
    // An interrupt makes the wait give up early. It comes once the client's
    // connect request has reached the silent port: the wait is under way.
    std::thread interrupter([silent] {
        struct pollfd request = {silent, POLLIN, 0};
        EXPECT_EQ(poll(&request, 1, 20000), 1) << "no connect request came";
        Conn.connectionInterrupted = true;
    });
    EXPECT_EQ(startControlStream(), EINTR);
    interrupter.join();
    EXPECT_TRUE(rec.logged("Failed to establish ENet connection on UDP port " + std::to_string(Conn.controlPortNumber) +
                           ": error " + std::to_string(EINTR) + "\n"));
    EXPECT_FALSE(CsGetEstimatedRttInfo(nullptr, nullptr));
    close(silent);
}

// Hosts below major 5: TCP to port 47995, framed with a length, each start
// message answered by a reply that is read and thrown away, however long.
TEST_F(ControlPeer, OldHostOverTcp)
{
    rec.reset();
    setUpConnectionGlobals("4.1.2.0", 0);

    // A random loopback address keeps parallel runs off each other's port.
    std::random_device seed;
    std::mt19937 random(seed());
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(47995);
    addr.sin_addr.s_addr = htonl(0x7F000000u | (random() % 0xFFFEu + 1) << 8 | (random() % 250 + 2));
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(listener);
        GTEST_SKIP() << "port 47995 busy on the chosen loopback address";
    }
    ASSERT_EQ(listen(listener, 1), 0);
    memset(&Conn.remoteAddr, 0, sizeof(Conn.remoteAddr));
    memcpy(&Conn.remoteAddr, &addr, sizeof(addr));
    Conn.addrLen = sizeof(addr);

    std::vector<Bytes> received;
    std::thread hostThread([&] {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        auto readAll = [&](uint8_t* p, size_t n) {
            size_t got = 0;
            while (got < n) {
                ssize_t r = recv(fd, p + got, n - got, 0);
                if (r <= 0) {
                    return false;
                }
                got += static_cast<size_t>(r);
            }
            return true;
        };
        for (int i = 0; i < 2; i++) {
            uint8_t header[4];
            if (!readAll(header, 4)) {
                break;
            }
            Bytes msg(header, header + 4);
            size_t length = header[2] | (header[3] << 8);
            msg.resize(4 + length);
            if (!readAll(msg.data() + 4, length)) {
                break;
            }
            received.push_back(msg);
            // A reply far longer than any client buffer.
            Bytes reply = {0x00, 0x00, 0xFF, 0xFF};
            reply.resize(4 + 0xFFFF, 0x5A);
            send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        // Keep the connection until the client closes it.
        uint8_t sink[256];
        while (recv(fd, sink, sizeof(sink), 0) > 0) {
        }
        close(fd);
    });

    ASSERT_EQ(initializeControlStream(), 0);
    initialized = true;
    ASSERT_EQ(startControlStream(), 0);
    started = true;
    EXPECT_FALSE(CsGetEstimatedRttInfo(nullptr, nullptr));
    stopControlStream();
    started = false;
    hostThread.join();
    close(listener);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], (Bytes{0x06, 0x06, 0x02, 0x00, 0x00, 0x00}));
    EXPECT_EQ(received[1], (Bytes{0x09, 0x06, 0x01, 0x00, 0x00}));
}

} // namespace
