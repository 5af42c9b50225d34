// Client connectivity test against a loopback test server in a network
// namespace of the test's own (the probed port numbers are fixed).
#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using nettest::LogCapture;

constexpr unsigned short kReferencePort = 4430;
constexpr int kProbeLength = 1040;

int bound(int type, unsigned short port)
{
    int fd = socket(AF_INET, type, 0);
    EXPECT_GE(fd, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)), 0)
        << "port " << port << ": " << strerror(errno);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(listen(fd, 16), 0);
    }
    return fd;
}

bool isProbe(const char* data, ssize_t length)
{
    if (length != kProbeLength || memcmp(data, "quorvalen-ctest", 15) != 0) {
        return false;
    }
    for (ssize_t i = 15; i < length; i++) {
        if (data[i] != 0) {
            return false;
        }
    }
    return true;
}

// The test server: TCP listeners and UDP responders on 127.0.0.1 for every
// port of the table except the closed one. A UDP port listed in
// answerFromElsewhere replies from another socket (another source port).
class TestServer {
public:
    TestServer(uint32_t closedFlag, uint32_t answerFromElsewhere)
    {
        reference_ = bound(SOCK_STREAM, kReferencePort);
        elsewhere_ = bound(SOCK_DGRAM, 0);
        for (int i = 0; i < 32; i++) {
            uint32_t flag = 1u << i;
            unsigned short port = CsGetPortFromPortFlagIndex(i);
            if (port == 0 || flag == closedFlag) {
                continue;
            }
            if (CsGetProtocolFromPortFlagIndex(i) == IPPROTO_TCP) {
                tcp_.push_back(bound(SOCK_STREAM, port));
            }
            else {
                int fd = bound(SOCK_DGRAM, port);
                udp_.push_back(fd);
                replyFromElsewhere_[fd] = (answerFromElsewhere & flag) != 0;
                probes_[port] = 0;
                udpPorts_[fd] = port;
            }
        }
        thread_ = std::thread([this] { serve(); });
    }

    ~TestServer()
    {
        stop();
        for (int fd : tcp_) {
            close(fd);
        }
        for (int fd : udp_) {
            close(fd);
        }
        close(elsewhere_);
        close(reference_);
    }

    // Stops serving; probes still queued are counted without an answer.
    void stop()
    {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
            for (int fd : udp_) {
                while (handle(fd, false)) {
                }
            }
        }
    }

    // Valid probes received per UDP port; call after stop().
    std::map<unsigned short, int> probes() const { return probes_; }

private:
    // Takes one datagram off fd; false when there was none.
    bool handle(int fd, bool answer)
    {
        char data[2048];
        struct sockaddr_storage from;
        socklen_t fromLen = sizeof(from);
        ssize_t n = recvfrom(fd, data, sizeof(data), MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr*>(&from), &fromLen);
        if (n < 0) {
            return false;
        }
        if (isProbe(data, n)) {
            probes_[udpPorts_[fd]]++;
            if (answer) {
                int replyFd = replyFromElsewhere_[fd] ? elsewhere_ : fd;
                sendto(replyFd, "ok", 2, 0, reinterpret_cast<struct sockaddr*>(&from), fromLen);
            }
        }
        return true;
    }

    void serve()
    {
        std::vector<struct pollfd> fds;
        for (int fd : udp_) {
            fds.push_back({fd, POLLIN, 0});
        }
        while (!stop_) {
            if (poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            for (auto& p : fds) {
                if (p.revents & POLLIN) {
                    handle(p.fd, true);
                }
            }
        }
    }

    int reference_ = -1;
    int elsewhere_ = -1;
    std::vector<int> tcp_;
    std::vector<int> udp_;
    std::map<int, bool> replyFromElsewhere_;
    std::map<int, unsigned short> udpPorts_;
    std::map<unsigned short, int> probes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ConnectivityTest, PortsOutsideTheTableAreNotTested)
{
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CsTestClientConnectivity("nonexistent.invalid", 443, 0x1000), 0u);
    EXPECT_EQ(CsTestClientConnectivity("nonexistent.invalid", 443, 0), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(log.snapshot().empty()) << log.all();
}

TEST(ConnectivityTest, ResultNamesExactlyTheBlockedPort)
{
    nettest::runInNetworkNamespace([] {
        ASSERT_TRUE(nettest::setHosts("127.0.0.1 ctest.test\n"));
        // The caller's setting supplies server and reference port.
        CsSetConnectivityTestServer("ctest.test", kReferencePort);

        struct Case {
            uint32_t closed;
            uint32_t answerFromElsewhere;
            uint32_t asked;
            uint32_t expected;
            std::string expectedLog;
        };
        const Case cases[] = {
            {0, 0, PORT_FLAGS_ALL, 0, "UDP port 47998 test successful\n"},
            {PORT_FLAG_HTTPS, 0, PORT_FLAGS_ALL, PORT_FLAG_HTTPS, "TCP port 47984 test failed: " + std::to_string(ECONNREFUSED) + "\n"},
            {PORT_FLAG_HTTP, 0, PORT_FLAGS_ALL, PORT_FLAG_HTTP, ""},
            {PORT_FLAG_RTSP_TCP, 0, PORT_FLAGS_ALL, PORT_FLAG_RTSP_TCP, ""},
            {PORT_FLAG_VIDEO, 0, PORT_FLAGS_ALL, PORT_FLAG_VIDEO, ""},
            {PORT_FLAG_CONTROL, 0, PORT_FLAGS_ALL, PORT_FLAG_CONTROL, ""},
            {PORT_FLAG_AUDIO, 0, PORT_FLAGS_ALL, PORT_FLAG_AUDIO, ""},
            {PORT_FLAG_RTSP_UDP, 0, PORT_FLAGS_ALL, PORT_FLAG_RTSP_UDP, ""},
            // A closed port that was not asked about does not show.
            {PORT_FLAG_HTTP, 0, PORT_FLAG_HTTPS | PORT_FLAG_VIDEO, 0, ""},
            // Only the test server's own answer counts: one from another
            // source port leaves the port failed once the wait runs out.
            {0, PORT_FLAG_VIDEO, PORT_FLAGS_ALL, PORT_FLAG_VIDEO,
             "Connection timed out after 3 seconds\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << "closed 0x" << c.closed << " elsewhere 0x"
                                            << c.answerFromElsewhere << " asked 0x" << c.asked);
            std::map<unsigned short, int> probes;
            uint32_t result;
            LogCapture log;
            {
                TestServer server(c.closed, c.answerFromElsewhere);
                result = CsTestClientConnectivity(nullptr, 0, c.asked);
                server.stop();
                probes = server.probes();
            }
            EXPECT_EQ(result, c.expected) << log.all();
            if (!c.expectedLog.empty()) {
                EXPECT_TRUE(log.contains(c.expectedLog)) << log.all();
            }
            if (c.closed == 0 && c.asked == PORT_FLAGS_ALL) {
                // Each UDP port got the three well-formed probes.
                for (unsigned short port : {47998, 47999, 48000, 48010}) {
                    EXPECT_EQ(probes[port], 3) << "UDP " << port;
                }
            }
        }
    });
}

TEST(ConnectivityTest, InconclusiveWhenTheServerCannotBeReached)
{
    nettest::runInNetworkNamespace([] {
        ASSERT_TRUE(nettest::setHosts("127.0.0.1 ctest.test\n"));
        // The name does not resolve.
        EXPECT_EQ(CsTestClientConnectivity("nonexistent.invalid", kReferencePort, PORT_FLAGS_ALL),
                  CONNECTIVITY_TEST_INCONCLUSIVE);
        // The name resolves but nothing accepts on the reference port, so no
        // port result would mean anything.
        LogCapture log;
        EXPECT_EQ(CsTestClientConnectivity("ctest.test", kReferencePort, PORT_FLAGS_ALL),
                  CONNECTIVITY_TEST_INCONCLUSIVE);
        EXPECT_TRUE(log.contains("No working addresses found for host: ctest.test\n")) << log.all();
    });
}

TEST(ConnectivityTest, ServerSettingRoundTrip)
{
    char host[256];
    CsSetConnectivityTestServer(nullptr, 0);
    EXPECT_EQ(CsGetConnectivityTestServer(host, sizeof(host)), CS_DEFAULT_CONNECTIVITY_TEST_PORT);
    EXPECT_STREQ(host, CS_DEFAULT_CONNECTIVITY_TEST_SERVER);

    CsSetConnectivityTestServer("ctest.example.org", 8443);
    EXPECT_EQ(CsGetConnectivityTestServer(host, sizeof(host)), 8443);
    EXPECT_STREQ(host, "ctest.example.org");
    // A short buffer gets a cut, terminated copy.
    char small[6];
    EXPECT_EQ(CsGetConnectivityTestServer(small, sizeof(small)), 8443);
    EXPECT_STREQ(small, "ctest");
    // Too long a name is refused; the setting stays.
    CsSetConnectivityTestServer(std::string(300, 'a').c_str(), 1);
    EXPECT_EQ(CsGetConnectivityTestServer(host, sizeof(host)), 8443);
    EXPECT_STREQ(host, "ctest.example.org");

    CsSetConnectivityTestServer("", 0);
    EXPECT_EQ(CsGetConnectivityTestServer(host, sizeof(host)), CS_DEFAULT_CONNECTIVITY_TEST_PORT);
    EXPECT_STREQ(host, CS_DEFAULT_CONNECTIVITY_TEST_SERVER);
}

} // namespace
