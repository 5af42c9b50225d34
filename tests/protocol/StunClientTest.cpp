// STUN binding query against coturn and against a scripted responder that
// sends malformed answers; the reply parser on exact-size buffers.
#include "NetTestSupport.h"
#include "StunClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using nettest::LogCapture;
using Bytes = std::vector<unsigned char>;

// Held in host byte order; put32() and htonl() bring it into wire order.
constexpr uint32_t kCookie = 0x2112A442;
// Put into the output variable before a query, so that a write on a failing path shows up. None of
// the addresses in the replies has this value.
constexpr uint32_t kUntouched = 0xA5A5A5A5;

// Appends the high byte first whatever the byte order of the machine, as STUN fields are
// big-endian.
void put16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

// The high half goes first, so the cookie becomes 21 12 A4 42, the bytes ScriptedResponder
// compares with.
void put32(Bytes& b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

// Builds the 20 bytes that start a message: type, length, cookie and the 12-byte transaction ID.
// The length stays 0 until finish() is called, which is already right for a message without
// attributes.
Bytes header(uint16_t type, const unsigned char* transactionId, uint32_t cookie = kCookie)
{
    Bytes b;
    put16(b, type);
    put16(b, 0); // fixed up by finish()
    put32(b, cookie);
    b.insert(b.end(), transactionId, transactionId + STUN_TRANSACTION_ID_LENGTH);
    return b;
}

// The length field counts the value without its padding: 13 bytes are declared as 13 and followed
// by three zeros. Padding is measured on the whole message, which works because the header is 20
// bytes long and padded attributes before this one end on a multiple of four.
void attribute(Bytes& b, uint16_t type, const Bytes& value, bool pad = true)
{
    put16(b, type);
    put16(b, static_cast<uint16_t>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    while (pad && b.size() % 4 != 0) {
        b.push_back(0);
    }
}

// Call it after the last attribute, and only on a buffer that holds at least the header, since the
// subtraction is unsigned. It stores the number of bytes after the header, for example 12 for one
// attribute with an 8-byte value.
Bytes finish(Bytes b)
{
    uint16_t length = static_cast<uint16_t>(b.size() - STUN_MESSAGE_HEADER_LENGTH);
    b[2] = static_cast<unsigned char>(length >> 8);
    b[3] = static_cast<unsigned char>(length);
    return b;
}

// The result is in network byte order. The text must be a valid address, because the result of
// inet_pton is not checked.
uint32_t ipv4(const char* text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// An XOR-MAPPED-ADDRESS value (8 bytes) for an address in network byte order.
Bytes xorMapped(uint32_t networkOrderAddress, uint8_t family = 0x01)
{
    Bytes v = {0x00, family};
    // Port 40000 is 0x9C40; combined with 0x2112, the upper half of the cookie, it becomes 0xBD52.
    // The query hands back only the address, so no test looks at the port.
    put16(v, static_cast<uint16_t>(40000 ^ (kCookie >> 16)));
    uint32_t x = networkOrderAddress ^ htonl(kCookie);
    const auto* p = reinterpret_cast<const unsigned char*>(&x);
    v.insert(v.end(), p, p + 4);
    return v;
}

// The replies the scripted responder can give, built around the request's
// transaction ID. An empty reply means "stay silent".
struct ReplyCase {
    const char* name;
    std::function<Bytes(const unsigned char* tid)> build;
    // 0 is success. In the table below -3 stands for a header that does not fit the request, -4
    // for another message type, -5 for a bad attribute and -6 for a reply without an XOR-mapped
    // address.
    int expectedResult;
    // Null means that the log is not checked.
    const char* expectedLog;
    // Null marks a failure, after which the output must still hold kUntouched.
    const char* expectedAddress;
};

const unsigned char kOtherTid[STUN_TRANSACTION_ID_LENGTH] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Used both over a socket and directly on the parser, so a builder may depend on nothing but the
// transaction ID it is given.
std::vector<ReplyCase> replyCases()
{
    return {
        {"xor-mapped-address",
         [](const unsigned char* t) {
             Bytes b = header(0x0101, t);
             attribute(b, 0x0020, xorMapped(ipv4("203.0.113.7")));
             return finish(b);
         },
         0, nullptr, "203.0.113.7"},
        {"old xor-mapped-address type",
         [](const unsigned char* t) {
             // 0x8020 is an older type number for the same kind of value, and it has to be decoded
             // alike.
             Bytes b = header(0x0101, t);
             attribute(b, 0x8020, xorMapped(ipv4("198.51.100.1")));
             return finish(b);
         },
         0, nullptr, "198.51.100.1"},
        {"padded 13-byte SOFTWARE before the address",
         [](const unsigned char* t) {
             // The parser has to step over 16 bytes, not the declared 13, to land on the next
             // attribute.
             Bytes b = header(0x0101, t);
             attribute(b, 0x8022, Bytes(13, 'q'));
             attribute(b, 0x0020, xorMapped(ipv4("192.0.2.200")));
             return finish(b);
         },
         0, nullptr, "192.0.2.200"},
        {"MAPPED-ADDRESS only",
         [](const unsigned char* t) {
             Bytes b = header(0x0101, t);
             // A plain address and port, 0x9C40 being 40000. Only the XOR form is accepted, so
             // this still counts as no address.
             Bytes v = {0x00, 0x01, 0x9c, 0x40, 203, 0, 113, 7};
             attribute(b, 0x0001, v);
             return finish(b);
         },
         -6, "No XOR mapped address found in STUN response!\n", nullptr},
        {"wrong family",
         [](const unsigned char* t) {
             Bytes b = header(0x0101, t);
             attribute(b, 0x0020, xorMapped(ipv4("203.0.113.7"), 0x02));
             return finish(b);
         },
         -5, "STUN address family mismatch: 2\n", nullptr},
        {"IPv6-sized address",
         [](const unsigned char* t) {
             Bytes b = header(0x0101, t);
             // The family is 2 here as well, yet the expected log names the length, so the length
             // has to be checked before the family.
             Bytes v = {0x00, 0x02, 0x9c, 0x40};
             v.resize(20, 0x11);
             attribute(b, 0x0020, v);
             return finish(b);
         },
         -5, "STUN address length mismatch: 20\n", nullptr},
        {"attribute running past the end",
         [](const unsigned char* t) {
             Bytes b = header(0x0101, t);
             // Written by hand, because attribute() cannot declare more bytes than it appends.
             // Without finish() the header's length stays 0, so the expected -5 requires the
             // parser to go by the received size.
             put16(b, 0x0020);
             put16(b, 8);
             b.insert(b.end(), {0x00, 0x01, 0x9c, 0x40}); // 4 of the 8 value bytes
             return b;
         },
         -5, "STUN attribute out of bounds: 8\n", nullptr},
        {"unpadded SOFTWARE as the last attribute",
         [](const unsigned char* t) {
             Bytes b = header(0x0101, t);
             // The message ends after 20 + 4 + 13 = 37 bytes. Rounding 13 up to 16 leads past that
             // end, which must finish the search and not be reported as out of bounds.
             attribute(b, 0x8022, Bytes(13, 'q'), false);
             return b;
         },
         -6, "No XOR mapped address found in STUN response!\n", nullptr},
        {"header only",
         [](const unsigned char* t) { return finish(header(0x0101, t)); },
         -6, "No XOR mapped address found in STUN response!\n", nullptr},
        {"bad cookie",
         [](const unsigned char* t) {
             // Everything but the cookie is valid, so no other check can be the cause of the
             // failure.
             Bytes b = header(0x0101, t, 0xDEADBEEF);
             attribute(b, 0x0020, xorMapped(ipv4("203.0.113.7")));
             return finish(b);
         },
         -3, "Bad STUN cookie value: deadbeef\n", nullptr},
        {"other transaction",
         [](const unsigned char*) {
             Bytes b = header(0x0101, kOtherTid);
             attribute(b, 0x0020, xorMapped(ipv4("203.0.113.7")));
             return finish(b);
         },
         -3, "STUN transaction ID mismatch\n", nullptr},
        {"error response",
         [](const unsigned char* t) {
             // 0x0111 is a Binding error response, here with class 4 and number 0, that is code
             // 400. Cookie and transaction ID are right, so the type check is reached.
             Bytes b = header(0x0111, t);
             attribute(b, 0x0009, {0, 0, 4, 0});
             return finish(b);
         },
         -4, "STUN message type mismatch: 111\n", nullptr},
        {"truncated",
         [](const unsigned char* t) {
             Bytes b = header(0x0101, t);
             // One byte short of a full header, so the cut falls inside the transaction ID.
             b.resize(19);
             return b;
         },
         -3, "STUN message truncated: 19\n", nullptr},
    };
}

// Answers each well-formed Binding Request on 127.0.0.1 with what build()
// makes of it; records the transaction IDs it saw.
class ScriptedResponder {
public:
    explicit ScriptedResponder(std::function<Bytes(const unsigned char*)> build)
        : build_(std::move(build))
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)), 0);
        // The port was left at 0, so the kernel picked a free one, which is read back here for the
        // client to use.
        socklen_t len = sizeof(sin);
        getsockname(fd_, reinterpret_cast<struct sockaddr*>(&sin), &len);
        port_ = ntohs(sin.sin_port);
        // Started last, when the socket is bound and port_ is set. A request that arrives before
        // the thread first polls waits in the socket's buffer.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the thread uses fd_ until it has ended, so the socket is closed only
    // after the join. The thread notices the flag after at most one poll timeout.
    ~ScriptedResponder()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    int badRequests() const { return badRequests_; }
    std::vector<Bytes> transactionIds() const
    {
        // Returns a copy made under the lock, since the thread may still be adding entries.
        std::lock_guard<std::mutex> guard(lock_);
        return tids_;
    }

private:
    void serve()
    {
        struct pollfd p = {fd_, POLLIN, 0};
        while (!stop_) {
            // The timeout of 20 ms brings the loop back to stop_ when nothing arrives.
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            unsigned char data[2048];
            struct sockaddr_storage from;
            socklen_t fromLen = sizeof(from);
            ssize_t n = recvfrom(fd_, data, sizeof(data), 0, reinterpret_cast<struct sockaddr*>(&from),
                                 &fromLen);
            // A Binding Request: type 1, length 0, the magic cookie, 20 bytes.
            if (n != 20 || data[0] != 0 || data[1] != 1 || data[2] != 0 || data[3] != 0 ||
                memcmp(data + 4, "\x21\x12\xA4\x42", 4) != 0) {
                // A bad request gets no reply; it shows up only in this count.
                badRequests_++;
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(lock_);
                // Recorded before the reply goes out, so a test that has its answer also finds the
                // ID in the list.
                tids_.emplace_back(data + 8, data + 20);
            }
            Bytes reply = build_(data + 8);
            if (!reply.empty()) {
                sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<struct sockaddr*>(&from),
                       fromLen);
            }
        }
    }

    std::function<Bytes(const unsigned char*)> build_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> badRequests_{0};
    // Mutable so that the const accessor can lock it.
    mutable std::mutex lock_;
    std::vector<Bytes> tids_;
    std::thread thread_;
};

std::string addressText(uint32_t networkOrder)
{
    char text[INET_ADDRSTRLEN];
    struct in_addr a;
    a.s_addr = networkOrder;
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

TEST(StunClient, ScriptedRepliesGiveTheirResults)
{
    nettest::runInNetworkNamespace([] {
        for (const auto& c : replyCases()) {
            SCOPED_TRACE(c.name);
            LogCapture log;
            uint32_t wan = kUntouched;
            int result;
            {
                // Each case has its own socket and port. The closing brace joins the thread before
                // the result is compared.
                ScriptedResponder responder(c.build);
                result = CsFindExternalAddressIP4("127.0.0.1", responder.port(), &wan);
                EXPECT_EQ(responder.badRequests(), 0);
                // A single request shows that a faulty reply ends the query at once and does not
                // lead to another attempt.
                EXPECT_EQ(responder.transactionIds().size(), 1u);
            }
            EXPECT_EQ(result, c.expectedResult) << log.all();
            if (c.expectedAddress != nullptr) {
                EXPECT_EQ(addressText(wan), c.expectedAddress);
            }
            else {
                EXPECT_EQ(wan, kUntouched) << "the address must be left alone on failure";
            }
            if (c.expectedLog != nullptr) {
                EXPECT_TRUE(log.contains(c.expectedLog)) << log.all();
            }
        }
    });
}

TEST(StunClient, SilenceAndUnknownNames)
{
    nettest::runInNetworkNamespace([] {
        ASSERT_TRUE(nettest::setHosts("127.0.0.1 stun.test\n"));
        // The configured server is used when the caller names none.
        ScriptedResponder silent([](const unsigned char*) { return Bytes(); });
        // The responder has to exist first, because its port is known only after the bind.
        CsSetStunServer("stun.test", silent.port());
        LogCapture log;
        uint32_t wan = kUntouched;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CsFindExternalAddressIP4(nullptr, 0, &wan), -2);
        auto elapsed = std::chrono::steady_clock::now() - start;
        // The lower bound shows that the query really waited for an answer; the upper one leaves
        // room for a slow machine.
        EXPECT_GE(elapsed, std::chrono::milliseconds(2800));
        EXPECT_LT(elapsed, std::chrono::milliseconds(8000));
        EXPECT_EQ(wan, kUntouched);
        EXPECT_TRUE(log.contains("No response from STUN server\n")) << log.all();
        // Sent in rounds 0, 10 and 20, each time with the same fresh ID.
        std::vector<Bytes> tids = silent.transactionIds();
        // An ASSERT, because the next lines index the list and would read past its end if there
        // were fewer entries.
        ASSERT_EQ(tids.size(), 3u);
        EXPECT_EQ(tids[0], tids[1]);
        EXPECT_EQ(tids[0], tids[2]);
        EXPECT_NE(tids[0], Bytes(STUN_TRANSACTION_ID_LENGTH, 0));

        // The .invalid domain is reserved and never resolves, so this failure does not depend on a
        // real server.
        int err = CsFindExternalAddressIP4("nonexistent.invalid", 3478, &wan);
        // The code comes from name resolution and can differ between systems, so the test asks
        // only for a nonzero value and for the same number in the log.
        EXPECT_NE(err, 0);
        EXPECT_TRUE(log.contains("Failed to resolve STUN server: " + std::to_string(err) + "\n"))
            << log.all();
        EXPECT_EQ(wan, kUntouched);
    });
}

// coturn's answer to a Binding Request, waited for up to a few seconds while
// the server starts.
bool stunServerAnswers(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bare header is a complete Binding Request, as length 0 is right when there are no
    // attributes.
    Bytes request = header(0x0001, kOtherTid);
    bool answered = false;
    // The request is sent again in every round, because a datagram that arrives before the server
    // listens is lost. 50 rounds of 100 ms make about five seconds.
    for (int i = 0; i < 50 && !answered; i++) {
        sendto(fd, request.data(), request.size(), 0, reinterpret_cast<struct sockaddr*>(&sin),
               sizeof(sin));
        struct pollfd p = {fd, POLLIN, 0};
        // Any datagram counts as an answer; its content is left to the real query.
        answered = poll(&p, 1, 100) > 0;
    }
    close(fd);
    return answered;
}

TEST(StunClient, CoturnReportsTheLoopbackAddress)
{
    if (access("/usr/bin/turnserver", X_OK) != 0) {
        GTEST_SKIP() << "coturn (turnserver) is not installed; scripts/install-deps adds it";
    }
    nettest::runInNetworkNamespace([] {
        const uint16_t port = 3478;
        // The process ID keeps runs at the same time from sharing a file.
        std::string pidFile = "/tmp/qv-turnserver-" + std::to_string(getpid()) + ".pid";
        std::string portText = std::to_string(port);
        std::vector<std::string> args = {"turnserver", "--stun-only", "--no-cli",
                                         "--listening-ip", "127.0.0.1", "--listening-port",
                                         portText, "--no-tls", "--no-dtls", "--log-file",
                                         "stdout", "--pidfile", pidFile};
        // These pointers lead into the strings in args, which must stay unchanged until execv. The
        // list is built before the fork and ends with the null pointer that execv needs.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);

        pid_t server = fork();
        ASSERT_GE(server, 0);
        if (server == 0) {
            // Ends with the test even when the test dies first.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
            execv("/usr/bin/turnserver", argv.data());
            // Reached only when execv fails. _exit leaves out the exit handlers and buffered
            // output inherited from the test process; the parent then gets no answer and reports
            // the failure.
            _exit(127);
        }

        if (stunServerAnswers(port)) {
            LogCapture log;
            uint32_t wan = kUntouched;
            EXPECT_EQ(CsFindExternalAddressIP4("127.0.0.1", port, &wan), 0) << log.all();
            EXPECT_EQ(addressText(wan), "127.0.0.1");
        }
        else {
            // ADD_FAILURE does not return, so the server is still stopped and reaped below. An
            // ASSERT in this part would skip that.
            ADD_FAILURE() << "turnserver did not answer on 127.0.0.1:" << port;
        }

        kill(server, SIGTERM);
        int status = 0;
        waitpid(server, &status, 0);
        // Removed only after waitpid, when the server can no longer write the file.
        unlink(pidFile.c_str());
    });
}

// The parser on heap buffers of exactly the received size: every malformed
// reply and every truncation of a good one stays inside the bytes (an overread
// is an AddressSanitizer report) and ends in one of the query's codes.
TEST(StunClient, ParserStaysInsideTheReceivedBytes)
{
    const unsigned char tid[STUN_TRANSACTION_ID_LENGTH] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    LogCapture log;
    for (const auto& c : replyCases()) {
        SCOPED_TRACE(c.name);
        Bytes reply = c.build(tid);
        for (size_t length = 0; length <= reply.size(); length++) {
            // A new buffer for each length ends exactly at the last received byte. A shortened
            // view of the full reply would let an overread go unnoticed.
            std::vector<unsigned char> exact(reply.begin(), reply.begin() + static_cast<long>(length));
            uint32_t wan = kUntouched;
            // Length 0 is passed with a null pointer, so the parser must look at the length before
            // it reads.
            int result = parseStunBindingResponse(exact.empty() ? nullptr : exact.data(),
                                                  static_cast<int>(length), tid, &wan);
            // Only the complete reply has a known result. A shorter one may stop at any of the
            // checks and needs only to give one of the codes below.
            if (length == reply.size()) {
                EXPECT_EQ(result, c.expectedResult);
            }
            // -2 is not accepted here, because it reports that no response came at all, which the
            // parser cannot find out.
            EXPECT_TRUE(result == 0 || result == -3 || result == -4 || result == -5 || result == -6)
                << "length " << length << " gave " << result;
            if (result != 0) {
                EXPECT_EQ(wan, kUntouched);
            }
        }
    }
}

TEST(StunClient, ServerSettingRoundTrip)
{
    char host[256];
    // Expects the default still to be in force, so a test that changes the server in the same
    // process has to put it back.
    EXPECT_EQ(CsGetStunServer(host, sizeof(host)), CS_DEFAULT_STUN_PORT);
    EXPECT_STREQ(host, CS_DEFAULT_STUN_SERVER);
    CsSetStunServer("stun.example.org", 19302);
    EXPECT_EQ(CsGetStunServer(host, sizeof(host)), 19302);
    EXPECT_STREQ(host, "stun.example.org");
    // Null and 0 restore the default host and port, which also leaves the setting as this test
    // found it.
    CsSetStunServer(nullptr, 0);
    EXPECT_EQ(CsGetStunServer(host, sizeof(host)), CS_DEFAULT_STUN_PORT);
    EXPECT_STREQ(host, CS_DEFAULT_STUN_SERVER);
}

} // namespace
