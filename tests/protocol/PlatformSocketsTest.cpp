// Sockets and addresses on real loopback sockets; name resolution and NAT64
// detection inside a network namespace with its own hosts file.
#include "NetTestSupport.h"
#include "PlatformSockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// The receive-buffer fallback can only be seen when the system refuses a size;
// Linux never does (it caps silently), so this test binary stands in front of
// setsockopt and refuses SO_RCVBUF sizes above a limit while armed.
namespace rcvbuf {
bool armed = false;
int acceptedMax = 0;
std::vector<int> requests;
} // namespace rcvbuf

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) __THROW
{
    using Real = int (*)(int, int, int, const void*, socklen_t);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "setsockopt"));
    if (rcvbuf::armed && level == SOL_SOCKET && name == SO_RCVBUF) {
        int requested = *static_cast<const int*>(value);
        rcvbuf::requests.push_back(requested);
        if (requested > rcvbuf::acceptedMax) {
            errno = ENOBUFS;
            return -1;
        }
    }
    return real(fd, level, name, value, length);
}

// No resolver here synthesises IPv6 addresses for IPv4 literals the way a
// DNS64 network's does, so while armed this binary answers an any-family
// lookup of an IPv4 literal with its 64:ff9b::/96 form only.
namespace nat64 {
bool armed = false;
} // namespace nat64

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res)
{
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    struct in_addr literal;
    if (nat64::armed && node != nullptr && hints != nullptr && hints->ai_family == AF_UNSPEC &&
        inet_pton(AF_INET, node, &literal) == 1) {
        struct in6_addr synthesized = {};
        synthesized.s6_addr[1] = 0x64;
        synthesized.s6_addr[2] = 0xff;
        synthesized.s6_addr[3] = 0x9b;
        memcpy(&synthesized.s6_addr[12], &literal, 4);
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &synthesized, text, sizeof(text));
        struct addrinfo numeric = *hints;
        numeric.ai_family = AF_INET6;
        numeric.ai_flags = AI_NUMERICHOST;
        return real(text, service, &numeric, res);
    }
    return real(node, service, hints, res);
}

namespace {

using nettest::LogCapture;

struct sockaddr_storage makeAddress(const char* text, unsigned short port = 0)
{
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
    auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, text, &sin->sin_addr) == 1) {
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
    }
    else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &sin6->sin6_addr), 1) << text;
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
    }
    return ss;
}

socklen_t lengthOf(const struct sockaddr_storage& ss)
{
    return ss.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

std::string addressText(const struct sockaddr_storage& ss)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6*>(&ss)->sin6_addr, text,
                  sizeof(text));
    }
    else {
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(&ss)->sin_addr, text,
                  sizeof(text));
    }
    return text;
}

unsigned short portOf(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
}

// A socket bound to addr:port (0 = any free port); TCP ones listen.
int boundSocket(const char* addr, int type, unsigned short port = 0, int backlog = 16)
{
    struct sockaddr_storage ss = makeAddress(addr, port);
    int fd = socket(ss.ss_family, type, 0);
    EXPECT_GE(fd, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&ss), lengthOf(ss)), 0)
        << addr << ":" << port << " " << strerror(errno);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(listen(fd, backlog), 0);
    }
    return fd;
}

void sendTo(int fd, const char* text, const char* addr, unsigned short port)
{
    struct sockaddr_storage ss = makeAddress(addr, port);
    ASSERT_GT(sendto(fd, text, strlen(text), 0, reinterpret_cast<struct sockaddr*>(&ss), lengthOf(ss)), 0);
}

// ---------------------------------------------------------------------------
// bindUdpSocket


// SIGPIPE at its default action, so a send that raises it ends the process;
// the caller puts *previous back.
::testing::AssertionResult sigpipeToDefault(struct sigaction* previous)
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    if (sigaction(SIGPIPE, nullptr, previous) != 0 || sigaction(SIGPIPE, &dfl, nullptr) != 0) {
        return ::testing::AssertionFailure() << "sigaction: " << strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

TEST(BindUdpSocket, ReceiveBufferFallsBackToSmallerSizes)
{
    struct Case {
        int requested;
        int acceptedMax;
        std::vector<int> expectedRequests;
        bool expectFailureLog;
    };
    const Case cases[] = {
        {0, 0, {}, false},
        {100000, 1 << 30, {100000}, false},
        {100000, 40000, {100000, 83616, 67232, 50848, 34464}, false},
        {40000, 32767, {40000, 32767}, false},
        {100000, 1000, {100000, 83616, 67232, 50848, 34464, 32767}, true},
        {20000, 1000, {20000}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "request " << c.requested << " limit " << c.acceptedMax);
        LogCapture log;
        rcvbuf::requests.clear();
        rcvbuf::acceptedMax = c.acceptedMax;
        rcvbuf::armed = true;
        SOCKET s = bindUdpSocket(AF_INET, nullptr, 0, c.requested, SOCK_QOS_TYPE_BEST_EFFORT);
        rcvbuf::armed = false;

        ASSERT_NE(s, INVALID_SOCKET) << "the socket is returned whatever the buffer size";
        EXPECT_EQ(rcvbuf::requests, c.expectedRequests);
        EXPECT_EQ(log.contains("Set rcv buffer size failed: " + std::to_string(ENOBUFS) + "\n"),
                  c.expectFailureLog)
            << log.all();
        closeSocket(s);
    }
}

TEST(BindUdpSocket, QosClassBecomesTrafficClass)
{
    struct Case {
        int family;
        int qos;
        int expectedTrafficClass;
        const char* expectedLog;
    };
    const Case cases[] = {
        {AF_INET, SOCK_QOS_TYPE_BEST_EFFORT, 0, nullptr},
        {AF_INET, SOCK_QOS_TYPE_AUDIO, 46 << 2, nullptr},
        {AF_INET, SOCK_QOS_TYPE_VIDEO, 34 << 2, nullptr},
        {AF_INET6, SOCK_QOS_TYPE_AUDIO, 46 << 2, nullptr},
        {AF_INET6, SOCK_QOS_TYPE_VIDEO, 34 << 2, nullptr},
        {AF_INET, 7, 0, "Unknown QoS type: 7\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << " qos " << c.qos);
        LogCapture log;
        SOCKET s = bindUdpSocket(c.family, nullptr, 0, 0, c.qos);
        ASSERT_NE(s, INVALID_SOCKET);
        int value = -1;
        socklen_t len = sizeof(value);
        if (c.family == AF_INET6) {
            ASSERT_EQ(getsockopt(s, IPPROTO_IPV6, IPV6_TCLASS, &value, &len), 0);
        }
        else {
            ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_TOS, &value, &len), 0);
        }
        EXPECT_EQ(value, c.expectedTrafficClass);
        if (c.expectedLog != nullptr) {
            EXPECT_TRUE(log.contains(c.expectedLog)) << log.all();
        }
        else {
            EXPECT_TRUE(log.snapshot().empty()) << log.all();
        }
        closeSocket(s);
    }
}

TEST(BindUdpSocket, BindsTheGivenAddressOnAnyPort)
{
    for (const char* text : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(text);
        // Holding the port the caller's record names shows it is not used.
        int holder = boundSocket(text, SOCK_DGRAM);
        struct sockaddr_storage local = makeAddress(text, portOf(holder));
        SOCKET s = bindUdpSocket(local.ss_family, &local, lengthOf(local), 0, 0);
        ASSERT_NE(s, INVALID_SOCKET);
        struct sockaddr_storage bound;
        socklen_t len = sizeof(bound);
        ASSERT_EQ(getsockname(s, reinterpret_cast<struct sockaddr*>(&bound), &len), 0);
        EXPECT_EQ(addressText(bound), text);
        EXPECT_NE(portOf(s), portOf(holder));
        closeSocket(s);
        close(holder);
    }

    LogCapture log;
    struct sockaddr_storage foreign = makeAddress("192.0.2.77");
    errno = 0;
    EXPECT_EQ(bindUdpSocket(AF_INET, &foreign, lengthOf(foreign), 0, 0), INVALID_SOCKET);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    EXPECT_TRUE(log.contains("bind() failed: " + std::to_string(EADDRNOTAVAIL) + "\n")) << log.all();
}

// ---------------------------------------------------------------------------
// connectTcpSocket

TEST(ConnectTcpSocket, ConnectsRefusesAndTimesOut)
{
    // Connected: handed back in blocking mode.
    int listener = boundSocket("127.0.0.1", SOCK_STREAM);
    struct sockaddr_storage target = makeAddress("127.0.0.1");
    SOCKET s = connectTcpSocket(&target, lengthOf(target), portOf(listener), 3);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    closeSocket(s);

    // Refused: the connect error, logged and left in errno.
    unsigned short closedPort = portOf(listener);
    close(listener);
    {
        LogCapture log;
        errno = 0;
        EXPECT_EQ(connectTcpSocket(&target, lengthOf(target), closedPort, 3), INVALID_SOCKET);
        EXPECT_EQ(errno, ECONNREFUSED);
        EXPECT_TRUE(log.contains("connect() failed: " + std::to_string(ECONNREFUSED) + "\n")) << log.all();
    }

    // Dropped: a listener whose accept queue is full drops further SYNs.
    int full = boundSocket("127.0.0.1", SOCK_STREAM, 0, 0);
    unsigned short fullPort = portOf(full);
    std::vector<int> fillers;
    for (int i = 0; i < 2; i++) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_storage ss = makeAddress("127.0.0.1", fullPort);
        connect(f, reinterpret_cast<struct sockaddr*>(&ss), lengthOf(ss));
        fillers.push_back(f);
        if (i == 0) {
            // Once the first is established the queue (backlog 0) is full.
            struct pollfd p = {f, POLLOUT, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1);
        }
    }
    {
        LogCapture log;
        auto start = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(connectTcpSocket(&target, lengthOf(target), fullPort, 1), INVALID_SOCKET);
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_GE(elapsed, std::chrono::milliseconds(900));
        EXPECT_TRUE(log.contains("Connection timed out after 1 seconds (TCP port " +
                                 std::to_string(fullPort) + ")\n"))
            << log.all();
    }
    for (int f : fillers) {
        close(f);
    }
    close(full);
}

// ---------------------------------------------------------------------------
// Sending and receiving

TEST(SendMtuSafe, SendsPiecesOfAtMost536Bytes)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    std::vector<char> data(1200);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<char>(i);
    }
    EXPECT_EQ(sendMtuSafe(pair[0], data.data(), 1200), 1200);

    // Each send call is one record on a sequenced-packet socket.
    std::vector<char> received;
    std::vector<ssize_t> pieces;
    char buffer[2048];
    while (isSocketReadable(pair[1])) {
        ssize_t n = recv(pair[1], buffer, sizeof(buffer), 0);
        ASSERT_GT(n, 0);
        pieces.push_back(n);
        received.insert(received.end(), buffer, buffer + n);
    }
    EXPECT_EQ(pieces, (std::vector<ssize_t>{536, 536, 128}));
    EXPECT_EQ(received, data);

    // A closed peer fails the send (and raises no SIGPIPE).
    close(pair[1]);
    EXPECT_EQ(sendMtuSafe(pair[0], data.data(), 1200), -1);
    close(pair[0]);
}

// While a stream send is blocked on a full socket, signals whose handler was
// installed without SA_RESTART cut it short (a partial count, or EINTR when
// nothing went yet): the send goes on until every byte is taken, in order.
TEST(SendSocketAll, StreamSendCarriesOnThroughInterruptions)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);

    struct sigaction interrupting;
    memset(&interrupting, 0, sizeof(interrupting));
    interrupting.sa_handler = [](int) {};
    sigemptyset(&interrupting.sa_mask);
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &previous), 0);

    std::vector<char> data(1 << 20);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<char>(i * 7 + i / 251);
    }
    std::atomic<bool> done{false};
    int result = 1;
    std::thread sender([&] {
        result = sendSocketAll(pair[0], data.data(), data.size(), nullptr, 0);
        done = true;
    });

    // A slow reader: the sender keeps blocking, and is signalled between reads.
    std::vector<char> received;
    char buffer[1024];
    int signals = 0;
    while (received.size() < data.size()) {
        if (!done) {
            pthread_kill(sender.native_handle(), SIGUSR1);
            signals++;
        }
        pollfd p{pair[1], POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) {
            ADD_FAILURE() << "the send stopped after " << received.size() << " bytes";
            break;
        }
        ssize_t n = recv(pair[1], buffer, sizeof(buffer), 0);
        ASSERT_GT(n, 0);
        received.insert(received.end(), buffer, buffer + n);
    }
    sender.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GT(signals, 100);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(received == data) << received.size() << " bytes of " << data.size() << " arrived, or out of order";
    close(pair[0]);
    close(pair[1]);
}

// A datagram goes whole, to the connected peer or to the address given; a
// stream whose peer has gone fails with EPIPE and raises no SIGPIPE (the
// default action, which would end this process, is in force meanwhile).
TEST(SendSocketAll, DatagramsWholeAndNoSigpipe)
{
    int receiver = boundSocket("127.0.0.1", SOCK_DGRAM);
    struct sockaddr_storage to = makeAddress("127.0.0.1", portOf(receiver));
    std::vector<char> datagram(1400);
    for (size_t i = 0; i < datagram.size(); i++) {
        datagram[i] = static_cast<char>(i);
    }

    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "addressed");
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(s, 0);
        if (connected) {
            ASSERT_EQ(connect(s, reinterpret_cast<struct sockaddr*>(&to), lengthOf(to)), 0);
            EXPECT_EQ(sendSocketAll(s, datagram.data(), datagram.size(), nullptr, 0), 0);
        }
        else {
            EXPECT_EQ(sendSocketAll(s, datagram.data(), datagram.size(), reinterpret_cast<struct sockaddr*>(&to),
                                    lengthOf(to)),
                      0);
        }
        char buffer[2048];
        pollfd p{receiver, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ssize_t n = recv(receiver, buffer, sizeof(buffer), 0);
        ASSERT_EQ(n, static_cast<ssize_t>(datagram.size()));
        EXPECT_EQ(memcmp(buffer, datagram.data(), datagram.size()), 0);
        close(s);
    }
    close(receiver);

    struct sigaction previous;
    ASSERT_TRUE(sigpipeToDefault(&previous));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    errno = 0;
    EXPECT_EQ(sendSocketAll(pair[0], "x", 1, nullptr, 0), -1);
    EXPECT_EQ(errno, EPIPE);
    close(pair[0]);
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(RecvUdpSocket, TimesOutInBothWaitModes)
{
    for (bool usePoll : {false, true}) {
        SCOPED_TRACE(usePoll ? "poll" : "receive timeout");
        int s = boundSocket("127.0.0.1", SOCK_DGRAM);
        if (!usePoll) {
            ASSERT_EQ(setNonFatalRecvTimeoutMs(s, 100), 0);
        }
        char buffer[64];
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(recvUdpSocket(s, buffer, sizeof(buffer), usePoll), 0);
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, std::chrono::milliseconds(80));
        EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
        close(s);
    }
}

// A client socket with a port-unreachable report queued (for a send to a
// closed port), then "hello" from a server bound to that port.
static void queueUnreachableThenHello(int* client, int* server)
{
    int reserve = boundSocket("127.0.0.1", SOCK_DGRAM);
    unsigned short port = portOf(reserve);
    close(reserve);

    *client = boundSocket("127.0.0.1", SOCK_DGRAM);
    struct sockaddr_storage peer = makeAddress("127.0.0.1", port);
    ASSERT_EQ(connect(*client, reinterpret_cast<struct sockaddr*>(&peer), lengthOf(peer)), 0);
    ASSERT_EQ(send(*client, "x", 1, 0), 1);
    // Wait until the port-unreachable report is queued on the socket.
    struct pollfd p = {*client, 0, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_TRUE(p.revents & POLLERR);

    *server = boundSocket("127.0.0.1", SOCK_DGRAM, port);
    sendTo(*server, "hello", "127.0.0.1", portOf(*client));
}

// A port-unreachable report for an earlier send is not a receive failure.
TEST(RecvUdpSocket, SkipsPortUnreachableReports)
{
    int client = -1;
    int server = -1;
    queueUnreachableThenHello(&client, &server);
    ASSERT_FALSE(HasFatalFailure());
    char buffer[64];
    EXPECT_EQ(recvUdpSocket(client, buffer, sizeof(buffer), true), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    close(server);
    close(client);
}

// The host's datagrams get through; anyone else's are dropped, and a stream
// of foreign datagrams cannot hold the receiver much past its usual wait.
TEST(RecvUdpSocket, SourceFilterDropsDatagramsFromOthers)
{
    struct Case {
        const char* receiverAddress;
        const char* expectedSource;
        bool foreignOnly;
        const char* expected;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", false, "good"},
        {"127.0.0.1", nullptr, false, "evil"},
        {"127.0.0.1", "127.0.0.1", true, ""},
        // A dual-stack socket sees the IPv4 host as ::ffff:127.0.0.1.
        {"::", "127.0.0.1", false, "good"},
        {"::", "::ffff:127.0.0.1", false, "good"},
    };
    for (bool usePoll : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.receiverAddress << " expecting "
                                            << (c.expectedSource ? c.expectedSource : "anyone")
                                            << (usePoll ? " poll" : " timeout"));
            int receiver = boundSocket(c.receiverAddress, SOCK_DGRAM);
            if (!usePoll) {
                ASSERT_EQ(setNonFatalRecvTimeoutMs(receiver, 100), 0);
            }
            int host = boundSocket("127.0.0.1", SOCK_DGRAM);
            int stranger = boundSocket("127.0.0.2", SOCK_DGRAM);
            for (int i = 0; i < 20; i++) {
                sendTo(stranger, "evil", "127.0.0.1", portOf(receiver));
            }
            if (!c.foreignOnly) {
                sendTo(host, "good", "127.0.0.1", portOf(receiver));
            }

            struct sockaddr_storage expected;
            if (c.expectedSource != nullptr) {
                expected = makeAddress(c.expectedSource, 12345);
            }
            char buffer[64];
            auto start = std::chrono::steady_clock::now();
            int n = recvUdpSocketFromHost(receiver, buffer, sizeof(buffer), usePoll,
                                          c.expectedSource != nullptr ? &expected : nullptr);
            auto elapsed = std::chrono::steady_clock::now() - start;
            ASSERT_GE(n, 0);
            EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), c.expected);
            EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
            close(stranger);
            close(host);
            close(receiver);
        }
    }
}

// Foreign datagrams arriving without pause do not keep the receiver from
// returning to its caller about as often as a plain wait would.
TEST(RecvUdpSocket, ForeignFloodCannotHoldTheReceiver)
{
    for (bool usePoll : {false, true}) {
        SCOPED_TRACE(usePoll ? "poll" : "receive timeout");
        int receiver = boundSocket("127.0.0.1", SOCK_DGRAM);
        if (!usePoll) {
            ASSERT_EQ(setNonFatalRecvTimeoutMs(receiver, 100), 0);
        }
        unsigned short port = portOf(receiver);
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            int stranger = boundSocket("127.0.0.2", SOCK_DGRAM);
            struct sockaddr_storage to = makeAddress("127.0.0.1", port);
            while (!stop) {
                sendto(stranger, "evil", 4, 0, reinterpret_cast<struct sockaddr*>(&to), lengthOf(to));
                usleep(200);
            }
            close(stranger);
        });
        // The flood is arriving before the receive starts.
        struct pollfd arriving = {receiver, POLLIN, 0};
        EXPECT_EQ(poll(&arriving, 1, 10000), 1);

        struct sockaddr_storage host = makeAddress("127.0.0.1");
        char buffer[64];
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(recvUdpSocketFromHost(receiver, buffer, sizeof(buffer), usePoll, &host), 0);
        auto elapsed = std::chrono::steady_clock::now() - start;
        stop = true;
        flood.join();
        EXPECT_GE(elapsed, std::chrono::milliseconds(90));
        // Bounded by the wait and one receive timeout, not by the flood.
        EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
        close(receiver);
    }
}

// Batches: every datagram of the host in the order sent, each with its own
// length (an empty one too), one longer than the buffers cut to their size as
// a single receive cuts it, foreign datagrams between them dropped, across
// several batches; and an empty socket times out in both wait modes.
TEST(RecvUdpSocketBatch, DeliversTheHostsDatagramsInOrder)
{
    constexpr int kSize = 64;
    constexpr int kBatch = 4;
    const std::vector<std::string> sent = {
        "first", std::string(kSize, 'x'), "", std::string(kSize + 40, 'y'), "fifth", "6", std::string(30, 'z'),
        "eighth", "ninth",
    };
    for (bool usePoll : {false, true}) {
        SCOPED_TRACE(usePoll ? "poll" : "receive timeout");
        int receiver = boundSocket("127.0.0.1", SOCK_DGRAM);
        if (!usePoll) {
            ASSERT_EQ(setNonFatalRecvTimeoutMs(receiver, 100), 0);
        }
        int host = boundSocket("127.0.0.1", SOCK_DGRAM);
        int stranger = boundSocket("127.0.0.2", SOCK_DGRAM);
        struct sockaddr_storage to = makeAddress("127.0.0.1", portOf(receiver));
        for (size_t i = 0; i < sent.size(); i++) {
            if (i % 3 == 1) {
                sendTo(stranger, "evil", "127.0.0.1", portOf(receiver));
            }
            ASSERT_EQ(sendto(host, sent[i].data(), sent[i].size(), 0, reinterpret_cast<struct sockaddr*>(&to),
                             lengthOf(to)),
                      static_cast<ssize_t>(sent[i].size()));
        }

        // Stale bytes in the buffers must not show through a short datagram.
        std::vector<std::vector<char>> storage(kBatch, std::vector<char>(kSize, '#'));
        char* buffers[kBatch];
        for (int k = 0; k < kBatch; k++) {
            buffers[k] = storage[static_cast<size_t>(k)].data();
        }
        struct sockaddr_storage expected = makeAddress("127.0.0.1", 1);
        std::vector<std::string> received;
        int batches = 0;
        while (received.size() < sent.size() && batches < 20) {
            int lengths[kBatch];
            int n = recvUdpSocketBatchFromHost(receiver, buffers, kSize, lengths, kBatch, usePoll, &expected);
            ASSERT_GE(n, 0);
            ASSERT_LE(n, kBatch);
            for (int k = 0; k < n; k++) {
                ASSERT_GE(lengths[k], 0);
                ASSERT_LE(lengths[k], kSize);
                received.emplace_back(buffers[k], static_cast<size_t>(lengths[k]));
            }
            batches++;
        }
        ASSERT_EQ(received.size(), sent.size());
        for (size_t i = 0; i < sent.size(); i++) {
            EXPECT_EQ(received[i], sent[i].substr(0, kSize)) << "datagram " << i;
        }
        EXPECT_GE(batches, static_cast<int>((sent.size() + kBatch - 1) / kBatch));

        int lengths[kBatch];
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(recvUdpSocketBatchFromHost(receiver, buffers, kSize, lengths, kBatch, usePoll, &expected), 0);
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, std::chrono::milliseconds(80));
        EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
        close(stranger);
        close(host);
        close(receiver);
    }
}

// A port-unreachable report for an earlier send neither fails a batch nor
// costs a datagram.
TEST(RecvUdpSocketBatch, SkipsPortUnreachableReports)
{
    int client = -1;
    int server = -1;
    queueUnreachableThenHello(&client, &server);
    ASSERT_FALSE(HasFatalFailure());
    char first[16];
    char second[16];
    char* buffers[] = {first, second};
    int lengths[2];
    ASSERT_EQ(recvUdpSocketBatchFromHost(client, buffers, sizeof(first), lengths, 2, true, nullptr), 1);
    EXPECT_EQ(std::string(first, static_cast<size_t>(lengths[0])), "hello");
    close(server);
    close(client);
}

TEST(GetLocalAddressByUdpConnect, FindsTheRouteWithoutSending)
{
    for (const char* text : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(text);
        int remote = boundSocket(text, SOCK_DGRAM);
        struct sockaddr_storage target = makeAddress(text);
        struct sockaddr_storage local;
        socklen_t localLen = 0;
        ASSERT_EQ(getLocalAddressByUdpConnect(&target, lengthOf(target), portOf(remote), &local,
                                              &localLen),
                  0);
        EXPECT_EQ(localLen, lengthOf(target));
        EXPECT_EQ(addressText(local), text);
        // A datagram it sent would be queued ahead of one sent after it
        // returned: once that marker is in, the first datagram tells.
        int marker = boundSocket(text, SOCK_DGRAM);
        sendTo(marker, "marker", text, portOf(remote));
        struct pollfd arrived = {remote, POLLIN, 0};
        ASSERT_EQ(poll(&arrived, 1, 10000), 1);
        char first[64];
        ssize_t n = recv(remote, first, sizeof(first), 0);
        EXPECT_EQ(std::string(first, n > 0 ? static_cast<size_t>(n) : 0), "marker") << "a datagram was sent";
        EXPECT_FALSE(isSocketReadable(remote)) << "a datagram was sent";
        close(marker);
        close(remote);
    }
}

// ---------------------------------------------------------------------------
// Addresses

TEST(Addresses, PrivateNetworkTable)
{
    struct Case {
        const char* address;
        bool isPrivate;
    };
    const Case cases[] = {
        {"10.0.0.0", true},        {"10.255.255.255", true},  {"9.255.255.255", false},
        {"172.16.0.0", true},      {"172.31.255.255", true},  {"172.15.255.255", false},
        {"172.32.0.1", false},     {"192.168.0.1", true},     {"192.169.0.1", false},
        {"169.254.1.1", true},     {"169.255.0.1", false},    {"100.64.0.1", false},
        {"127.0.0.1", false},      {"8.8.8.8", false},        {"fd00::1", true},
        {"fc00::1", true},         {"fdff:ffff::1", true},    {"fe80::1", true},
        {"febf::1", true},         {"fec0::1", false},        {"fb00::1", false},
        {"2001:db8::1", false},    {"2606:4700::1111", false}, {"::1", false},
        {"::ffff:10.0.0.1", false},
    };
    for (const auto& c : cases) {
        struct sockaddr_storage ss = makeAddress(c.address);
        EXPECT_EQ(isPrivateNetworkAddress(&ss), c.isPrivate) << c.address;
    }
    struct sockaddr_storage unixAddress;
    memset(&unixAddress, 0, sizeof(unixAddress));
    unixAddress.ss_family = AF_UNIX;
    EXPECT_FALSE(isPrivateNetworkAddress(&unixAddress));
}

TEST(Addresses, SubnetPrefixBitsRunFromTheTopOfEachByte)
{
    struct Case {
        const char* address;
        const char* subnet;
        int prefixLength;
        bool expected;
    };
    const Case cases[] = {
        {"fe80::1", "fe80::", 10, true},    {"febf::1", "fe80::", 10, true},
        {"fec0::1", "fe80::", 10, false},   {"fe00::1", "fe80::", 10, false},
        {"2001:db8::1", "2001:db8::", 32, true}, {"2001:db9::1", "2001:db8::", 32, false},
        {"::1", "::1", 128, true},          {"::2", "::1", 128, false},
        {"1234::", "::", 0, true},          {"fd00::1", "fc00::", 7, true},
        {"fe00::1", "fc00::", 7, false},    {"::1", "::1", 129, false},
    };
    for (const auto& c : cases) {
        struct sockaddr_storage address = makeAddress(c.address);
        struct sockaddr_storage subnet = makeAddress(c.subnet);
        EXPECT_EQ(isInSubnetV6(reinterpret_cast<struct sockaddr_in6*>(&address),
                               reinterpret_cast<struct sockaddr_in6*>(&subnet)->sin6_addr.s6_addr,
                               c.prefixLength),
                  c.expected)
            << c.address << " in " << c.subnet << "/" << c.prefixLength;
    }
}

TEST(Addresses, UrlSafeText)
{
    char text[64];
    struct sockaddr_storage v4 = makeAddress("192.168.1.20");
    addrToUrlSafeString(&v4, text, sizeof(text));
    EXPECT_STREQ(text, "192.168.1.20");
    struct sockaddr_storage v6 = makeAddress("fe80::1:2");
    addrToUrlSafeString(&v6, text, sizeof(text));
    EXPECT_STREQ(text, "[fe80::1:2]");
}

TEST(PlatformSockets, InitializationIgnoresSigpipe)
{
    struct sigaction previous;
    ASSERT_TRUE(sigpipeToDefault(&previous));

    EXPECT_EQ(initializePlatformSockets(), 0);
    struct sigaction now;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    EXPECT_EQ(initializePlatformSockets(), 0);
    sigaction(SIGPIPE, &previous, nullptr);
}

// ---------------------------------------------------------------------------
// Name resolution and NAT64 detection, inside a namespace with its own hosts
// file: 10.9.0.1 and 10.9.0.2 are the namespace's own addresses.

// The order getaddrinfo gives the addresses of a name (it may sort them).
std::vector<std::string> lookupOrder(const char* name)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    struct addrinfo* res = nullptr;
    std::vector<std::string> order;
    if (getaddrinfo(name, nullptr, &hints, &res) == 0) {
        for (auto* cur = res; cur != nullptr; cur = cur->ai_next) {
            struct sockaddr_storage ss;
            memcpy(&ss, cur->ai_addr, cur->ai_addrlen);
            order.push_back(addressText(ss));
        }
        freeaddrinfo(res);
    }
    return order;
}

TEST(ResolveHostName, TestsAddressesOnlyWhenItMust)
{
    nettest::runInNetworkNamespace([] {
        ASSERT_TRUE(nettest::setHosts("10.9.0.1 one.test\n"
                                      "10.9.0.1 two.test\n"
                                      "10.9.0.2 two.test\n"));
        std::vector<std::string> order = lookupOrder("two.test");
        ASSERT_EQ(order.size(), 2u) << "the hosts file should give two addresses";

        int reserve = boundSocket("10.9.0.1", SOCK_STREAM);
        unsigned short port = portOf(reserve);
        close(reserve);

        struct sockaddr_storage addr;
        socklen_t len = 0;

        // One address, no test asked: taken without any connection attempt.
        {
            LogCapture log;
            ASSERT_EQ(resolveHostName("one.test", AF_UNSPEC, port, &addr, &len), 0);
            EXPECT_EQ(addressText(addr), "10.9.0.1");
            EXPECT_EQ(len, sizeof(struct sockaddr_in));
            EXPECT_TRUE(log.snapshot().empty()) << log.all();
        }
        // The same with bit 16: tested, and nothing listens.
        {
            LogCapture log;
            EXPECT_EQ(resolveHostName("one.test", AF_UNSPEC, port | TCP_PORT_FLAG_ALWAYS_TEST, &addr,
                                      &len),
                      -1);
            EXPECT_TRUE(log.contains("No working addresses found for host: one.test\n")) << log.all();
        }
        // Two addresses: tested in order, the first that accepts is taken.
        int second = boundSocket(order[1].c_str(), SOCK_STREAM, port);
        ASSERT_EQ(resolveHostName("two.test", AF_UNSPEC, port, &addr, &len), 0);
        EXPECT_EQ(addressText(addr), order[1]);
        int first = boundSocket(order[0].c_str(), SOCK_STREAM, port);
        ASSERT_EQ(resolveHostName("two.test", AF_UNSPEC, port, &addr, &len), 0);
        EXPECT_EQ(addressText(addr), order[0]);
        close(first);
        close(second);
        // Test port 0: the first result, untested.
        ASSERT_EQ(resolveHostName("two.test", AF_UNSPEC, 0, &addr, &len), 0);
        EXPECT_EQ(addressText(addr), order[0]);

        // A name that does not resolve returns the resolver's error.
        {
            LogCapture log;
            int err = resolveHostName("nonexistent.invalid", AF_UNSPEC, 0, &addr, &len);
            EXPECT_NE(err, 0);
            EXPECT_NE(err, -1);
            EXPECT_TRUE(log.contains("getaddrinfo(nonexistent.invalid) failed: " +
                                     std::to_string(err) + "\n"))
                << log.all();
        }
    });
}

// Adding an IPv6 address puts its prefix route on the device at once, but its
// local route comes later, from a kernel worker (also with nodad). A
// connection made in between goes out of the device, fails neighbour
// discovery and is refused after about 3 s. Waits until the kernel delivers
// to the address locally.
bool waitForLocalRoute(const std::string& address)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!nettest::runCommand("ip -6 route get " + address + " | grep -q '^local '")) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A private IPv4 literal that comes back only as a synthesised IPv6 address
// is tested even alone; when that address does not work, the literal is
// resolved again as IPv4.
TEST(ResolveHostName, Nat64FallbackToTheIpv4Literal)
{
    nettest::runInNetworkNamespace([] {
        // 10.9.0.1 through the NAT64 prefix is reachable here; other
        // synthesised addresses have no route.
        ASSERT_TRUE(nettest::runCommand("ip -6 addr add 64:ff9b::a09:1/128 dev qv0 nodad"));
        ASSERT_TRUE(waitForLocalRoute("64:ff9b::a09:1"));
        int reserve = boundSocket("64:ff9b::a09:1", SOCK_STREAM);
        unsigned short port = portOf(reserve);
        close(reserve);

        struct Case {
            const char* host;
            bool listen; // on the synthesised address
            int testPort;
            const char* expected;
        };
        const Case cases[] = {
            {"10.9.0.1", true, port, "64:ff9b::a09:1"},
            {"10.9.0.1", false, port, "10.9.0.1"},
            {"100.64.0.1", false, port, "100.64.0.1"},
            // Test port 0: the first result as it is.
            {"10.9.0.1", false, 0, "64:ff9b::a09:1"},
            // Not a private literal: one result, taken untested.
            {"198.51.100.1", false, port, "64:ff9b::c633:6401"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.host << (c.listen ? " listening" : "") << " port "
                                            << c.testPort);
            int listener = c.listen ? boundSocket("64:ff9b::a09:1", SOCK_STREAM, port) : -1;
            struct sockaddr_storage addr;
            socklen_t len = 0;
            LogCapture log;
            nat64::armed = true;
            int err = resolveHostName(c.host, AF_UNSPEC, c.testPort, &addr, &len);
            nat64::armed = false;
            ASSERT_EQ(err, 0) << log.all();
            EXPECT_EQ(addressText(addr), c.expected) << log.all();
            EXPECT_EQ(len, lengthOf(addr));
            if (listener >= 0) {
                close(listener);
            }
        }
    });
}

TEST(IsNat64SynthesizedAddress, FindsThePrefixOfEachAddressFormat)
{
    nettest::runInNetworkNamespace([] {
        struct Case {
            const char* ipv4OnlyArpa; // what the NAT64 resolver synthesises
            const char* address;
            bool expected;
        };
        // 10.9.0.1 embedded is 0a 09 00 01.
        const Case cases[] = {
            {"64:ff9b::c000:aa", "64:ff9b::a09:1", true},      // /96, well-known prefix
            {"64:ff9b::c000:ab", "64:ff9b::a09:1", true},      // 192.0.0.171
            {"64:ff9b::c000:aa", "64:ff9b:1::a09:1", false},   // other prefix
            {"2001:db8:c000:aa::", "2001:db8:a09:1::", true},  // /32
            {"2001:db8:c000:aa::", "2001:db9:a09:1::", false},
            {"2001:db8:c000:aa::", "2001:db8:a09:1::1", false}, // suffix differs
            {"2001:db8:1:c000:0:aa00::", "2001:db8:1:a09:0:100::", true}, // /48
            {"2001:db8:1:2:c0:0:aa00:0", "2001:db8:1:2:a:900:100:0", true}, // /64
            {"2001:db8:1:2:c0:0:aa00:0", "2001:db8:1:3:a:900:100:0", false},
            {"2001:db8:1:2:c0:0:aa00:0", "2001:db8:1:2:a:900:100:5", false},
            {"2001:db8::5", "2001:db8::a09:1", false},          // no well-known address in it
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.ipv4OnlyArpa << " / " << c.address);
            ASSERT_TRUE(nettest::setHosts(std::string(c.ipv4OnlyArpa) + " ipv4only.arpa\n"));
            struct sockaddr_storage ss = makeAddress(c.address);
            EXPECT_EQ(isNat64SynthesizedAddress(&ss), c.expected);
        }

        // No NAT64 resolver: the name does not resolve.
        ASSERT_TRUE(nettest::setHosts("10.9.0.1 one.test\n"));
        LogCapture log;
        struct sockaddr_storage v6 = makeAddress("64:ff9b::a09:1");
        EXPECT_FALSE(isNat64SynthesizedAddress(&v6));
        bool logged = false;
        for (const auto& line : log.snapshot()) {
            logged |= line.rfind("Client is not running in NAT64 environment (", 0) == 0;
        }
        EXPECT_TRUE(logged) << log.all();

        // IPv4 addresses are never synthesised; no lookup is made.
        ASSERT_TRUE(nettest::setHosts("64:ff9b::c000:aa ipv4only.arpa\n"));
        struct sockaddr_storage v4 = makeAddress("10.9.0.1");
        EXPECT_FALSE(isNat64SynthesizedAddress(&v4));
    });
}

} // namespace
