// The oldest hosts (major 4 and below) take input on a TCP connection of
// its own to port 35043, every packet in the chained CBC wire form. The
// port is fixed, so each case runs inside a network namespace it creates.
#include "../NetTestSupport.h"
#include "InputTestSupport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>

using namespace controltest;
using namespace inputtest;

namespace {

// Drives the client's input calls over a real loopback socket and compares what arrives, once
// decrypted, with expected packet bytes. A test passes a host version and a list of cases to
// runGeneration, which starts the client against TcpHost, makes each call, reads its packets as
// wire forms and decrypts them with an InputOpener. The cases share one connection and one cipher
// state, so their order matters and every packet a call produces must be listed. After the last
// case the connection is reset, to check how a failed send is reported and that the stream still
// stops cleanly.
bool readFully(int fd, uint8_t* out, size_t length)
{
    size_t done = 0;
    while (done < length) {
        struct pollfd p = {fd, POLLIN, 0};
        // The ten seconds limit each wait for data, not the whole read. A client that sends too
        // little fails the test instead of hanging it.
        if (poll(&p, 1, 10000) <= 0) {
            return false;
        }
        ssize_t n = recv(fd, out + done, length - done, 0);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The host end: listens on 127.0.0.1:35043 inside the namespace.
struct TcpHost {
    // A value of -1 means not open; the destructor closes only descriptors that are not negative.
    int listener = -1;
    int connection = -1;

    bool listen()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(35043);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
               ::listen(listener, 4) == 0;
    }

    bool accept()
    {
        struct pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) {
            return false;
        }
        connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return connection >= 0;
    }

    // One wire form: big-endian length and the ciphertext.
    bool receive(Bytes* wire)
    {
        uint8_t length[4];
        if (!readFully(connection, length, 4)) {
            return false;
        }
        uint32_t n = be32(length);
        // Checked before the resize, so a garbled length fails here instead of asking for up to 4
        // GiB.
        if (n > 4096) {
            return false;
        }
        // The length field stays in front because the opener checks it against the total. The
        // 14-byte key packet, for example, pads to 16, so n is 16 and the wire form is 20 bytes.
        wire->assign(length, length + 4);
        wire->resize(4 + n);
        return readFully(connection, wire->data() + 4, n);
    }

    // Drops the connection with a reset, as a host that went away.
    void reset()
    {
        // Lingering with a zero timeout makes close() send a reset. An ordinary close would let
        // the client's next send succeed.
        struct linger l = {1, 0};
        setsockopt(connection, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close(connection);
        connection = -1;
    }

    ~TcpHost()
    {
        if (connection >= 0) {
            close(connection);
        }
        if (listener >= 0) {
            close(listener);
        }
    }
};

// One client call, which must return 0, and the packets it must produce, in order. A packet left
// out of the list would be read as the next case's first.
struct Case {
    const char* what;
    std::function<int()> call;
    std::vector<Bytes> packets;
};

// Copies the first matching log line. Without a match *line is left alone, so the caller can test
// it for empty.
bool loggedPrefix(const std::string& prefix, std::string* line)
{
    std::lock_guard<std::mutex> g(rec.lock);
    for (const auto& l : rec.logs) {
        if (l.compare(0, prefix.size(), prefix) == 0) {
            *line = l;
            return true;
        }
    }
    return false;
}

// Runs the cases against a host of this version over TCP, then drops the
// connection and checks the one report of the failed send.
void runGeneration(const char* version, const std::vector<Case>& cases)
{
    setUpInputGlobals(version, 0);
    pointAtLoopback();

    TcpHost host;
    // Must come before the stream starts: the kernel completes the client's connect from the
    // backlog, so startInputStream() can return before this same thread reaches accept().
    ASSERT_TRUE(host.listen()) << strerror(errno);
    ASSERT_EQ(initializeControlStream(), 0);
    initializeInputStream();
    ASSERT_EQ(startInputStream(), 0);
    ASSERT_TRUE(host.accept());
    int noDelay = 0;
    socklen_t size = sizeof(noDelay);
    ASSERT_EQ(getsockopt(inputStream.socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);

    // One opener serves all cases, since a fresh one would restart from the first IV and garble
    // the next packet's first block.
    InputOpener opener(InputOpener::Cbc);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.call(), 0);
        for (const Bytes& expected : c.packets) {
            Bytes wire, packet;
            ASSERT_TRUE(host.receive(&wire));
            ASSERT_TRUE(opener.open(wire, &packet));
            EXPECT_EQ(hex(packet), hex(expected));
        }
    }

    // A send failure is reported once, with the platform error; later calls
    // still queue until the stop.
    host.reset();
    std::string line;
    // Calls only queue, so the failure shows up later, on the sender's side. Keys are queued every
    // 5 ms for about ten seconds at most, until the report appears.
    for (int i = 0; i < 2000 && !loggedPrefix("Input: send() failed: ", &line); i++) {
        ASSERT_EQ(CsSendKeyboardEvent(0x41, KEY_PRESS, 0), 0);
        usleep(5000);
    }
    ASSERT_FALSE(line.empty()) << "the failed send was not logged";
    // Reads the number after the prefix: on Linux "104" is ECONNRESET. EPIPE is accepted too, as a
    // write can meet a connection already torn down.
    int error = atoi(line.c_str() + strlen("Input: send() failed: "));
    EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << line;
    // The log line does not prove that the callback has been recorded yet, so wait for it before
    // comparing.
    EXPECT_TRUE(rec.waitForCalls(1));
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(CsSendKeyboardEvent(0x41, KEY_PRESS, 0), 0);
    }
    EXPECT_EQ(rec.snapshot(), std::vector<std::string>({"terminated " + std::to_string(error)}));

    EXPECT_EQ(stopInputStream(), 0);
    // The stop joined the sender after it sent what was queued: a second
    // report would be there by now.
    EXPECT_EQ(rec.snapshot(), std::vector<std::string>({"terminated " + std::to_string(error)}));
    EXPECT_EQ(inputStream.socket, INVALID_SOCKET);
    destroyInputStream();
    destroyControlStream();
}

} // namespace

TEST(InputTcp, Generation4OverTcpInChainedCbc)
{
    nettest::runInNetworkNamespace([] {
        runGeneration("4.0.0",
                      {
                          {"relative move, magic 6", [] { return CsSendMouseMoveEvent(-200, 7); },
                           {relative(6, -200, 7)}},
                          {"position", [] { return CsSendMousePositionEvent(3, 4, 800, 600); },
                           {position(3, 4, 800, 600)}},
                          {"button press, magic 7", [] { return CsSendMouseButtonEvent(MOUSE_PRESS, 1); },
                           {pkt(7, {1})}},
                          {"button release, magic 8", [] { return CsSendMouseButtonEvent(MOUSE_RELEASE, 3); },
                           {pkt(8, {3})}},
                          {"key", [] { return CsSendKeyboardEvent(static_cast<short>(0x80A4), KEY_PRESS, 0); },
                           {pkt(3, {0, 0xA4, 0x80, 0x04, 0, 0})}},
                          {"scroll, magic 9", [] { return CsSendHighResScrollEvent(-7); }, {scroll(9, -7)}},
                          {"text", [] { return CsSendUtf8TextEvent("o\xC3\xB6", 3); },
                           {pkt(0x17, {'o'}), pkt(0x17, {0xC3, 0xB6})}},
                          {"gamepad, magic 13, slot mod 4",
                           [] { return CsSendMultiControllerEvent(6, 0x44, 0x8000, 1, 2, 3, 4, 5, 6); },
                           {gamepad(13, 2, 0x4, 0x8000, 1, 2, 3, 4, 5, 6, 0)}},
                          {"arrival: zero state",
                           [] { return CsSendControllerArrivalEvent(1, 3, 1, 0, 0); },
                           {gamepad(13, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0)}},
                      });
    });
}

TEST(InputTcp, Generation3GamepadLayout)
{
    // Expected packet for this host: 20 payload bytes with no slot or mask, against 26 in
    // gamepad(). With size and magic it is 28 bytes, padded to 32 on the wire.
    auto layout3 = [](uint16_t buttons, uint8_t lt, uint8_t rt, int16_t lx, int16_t ly, int16_t rx, int16_t ry) {
        Bytes p;
        putLe16(p, 0x1400);
        putLe16(p, buttons);
        p.push_back(lt);
        p.push_back(rt);
        for (int16_t v : {lx, ly, rx, ry}) {
            putLe16(p, static_cast<uint16_t>(v));
        }
        putLe32(p, 0x9C);
        putLe16(p, 0x55);
        return pktBytes(10, p);
    };
    nettest::runInNetworkNamespace([&] {
        runGeneration("3.0.0",
                      {
                          {"gamepad", [] { return CsSendControllerEvent(0x0011, 9, 8, -1, 1, -2, 2); },
                           {layout3(0x0011, 9, 8, -1, 1, -2, 2)}},
                          // Equal buttons still give a packet each on this host.
                          {"gamepad again", [] { return CsSendControllerEvent(0x0011, 0, 0, 0, 0, 0, 0); },
                           {layout3(0x0011, 0, 0, 0, 0, 0, 0)}},
                          {"relative", [] { return CsSendMouseMoveEvent(1, 2); }, {relative(6, 1, 2)}},
                      });
    });
}
