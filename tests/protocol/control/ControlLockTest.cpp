// The control stream never calls out of the library while it holds its
// transport lock, and its connect does not hold that lock: a log callback
// may ask for the round-trip time at any moment, and the RTT getter answers
// at once while a host takes its time to accept the connection. The host is
// upstream ENet in its own process on loopback; a relay in front of it holds
// the client's connect until the test lets it through.
#include "ControlTestSupport.h"
#include "RtspState.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <future>
#include <memory>

using namespace controltest;

namespace {

// A library thread that deadlocked cannot be joined: end the process with
// the reason, rather than hang until the test's time-out.
void requireOrExit(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "FATAL: %s\n", what);
        fflush(stderr);
        _exit(1);
    }
}

// Forwards datagrams between the client and the host, holding back
// everything from the client until released.
class ConnectRelay {
public:
    ~ConnectRelay()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (int fd : {clientSide_, hostSide_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    bool start(uint16_t hostPort)
    {
        clientSide_ = loopbackSocket();
        hostSide_ = loopbackSocket();
        if (clientSide_ < 0 || hostSide_ < 0) {
            return false;
        }
        struct sockaddr_in host = {};
        host.sin_family = AF_INET;
        host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        host.sin_port = htons(hostPort);
        if (connect(hostSide_, reinterpret_cast<sockaddr*>(&host), sizeof(host)) != 0) {
            return false;
        }
        struct sockaddr_in bound = {};
        socklen_t length = sizeof(bound);
        getsockname(clientSide_, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
        thread_ = std::thread([this] { run(); });
        return true;
    }

    uint16_t port() const { return port_; }

    // The client's first datagram (its connect) has arrived.
    bool waitForClient(int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return clientSeen_; });
    }

    void release()
    {
        std::lock_guard<std::mutex> g(lock_);
        released_ = true;
    }

private:
    static int loopbackSocket()
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    void run()
    {
        std::vector<Bytes> held;
        struct sockaddr_in client = {};
        while (!stop_) {
            bool released;
            {
                std::lock_guard<std::mutex> g(lock_);
                released = released_;
            }
            if (released) {
                for (const Bytes& datagram : held) {
                    send(hostSide_, datagram.data(), datagram.size(), 0);
                }
                held.clear();
            }

            struct pollfd fds[2] = {{clientSide_, POLLIN, 0}, {hostSide_, POLLIN, 0}};
            if (poll(fds, 2, 10) <= 0) {
                continue;
            }
            uint8_t buffer[4096];
            if (fds[0].revents & POLLIN) {
                socklen_t length = sizeof(client);
                ssize_t n = recvfrom(clientSide_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&client),
                                     &length);
                if (n > 0) {
                    {
                        std::lock_guard<std::mutex> g(lock_);
                        clientSeen_ = true;
                    }
                    changed_.notify_all();
                    if (released) {
                        send(hostSide_, buffer, static_cast<size_t>(n), 0);
                    }
                    else {
                        held.emplace_back(buffer, buffer + n);
                    }
                }
            }
            if (fds[1].revents & POLLIN) {
                ssize_t n = recv(hostSide_, buffer, sizeof(buffer), 0);
                if (n > 0 && client.sin_family == AF_INET) {
                    sendto(clientSide_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                           sizeof(client));
                }
            }
        }
    }

    int clientSide_ = -1;
    int hostSide_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable changed_;
    bool clientSeen_ = false;
    bool released_ = false;
};

// The log callback of these tests: asks for the RTT before it records the
// line, so a line that never appears means the query never returned.
std::atomic<int> rttQueries;
std::atomic<int> rttAnswered;

void logAndAskForRtt(const char* format, ...)
{
    uint32_t rtt = 0;
    uint32_t variance = 0;
    if (CsGetEstimatedRttInfo(&rtt, &variance)) {
        rttAnswered++;
    }
    rttQueries++;

    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    rec.log(line);
}

class ControlLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        rec.reset();
        rttQueries = 0;
        rttAnswered = 0;
        setUpConnectionGlobals("7.1.431.-1", 0);
        Conn.listenerCallbacks.logMessage = logAndAskForRtt;
        RtspState.learned.controlConnectData = 0x1234ABCD;

        host = std::make_unique<HostProcess>();
        ASSERT_TRUE(listenOnLoopback(*host));
        relay = std::make_unique<ConnectRelay>();
        ASSERT_TRUE(relay->start(Conn.controlPortNumber));
        Conn.controlPortNumber = relay->port();

        ASSERT_EQ(enet_initialize(), 0);
        ASSERT_EQ(initializeControlStream(), 0);
        initialized = true;
    }

    void TearDown() override
    {
        if (starting.valid()) {
            finishStart();
        }
        if (started) {
            stopControlStream();
        }
        if (initialized) {
            destroyControlStream();
            enet_deinitialize();
        }
        relay.reset();
        host.reset();
    }

    // startControlStream on a thread of its own; the result comes from finish().
    void beginStart()
    {
        std::promise<int> result;
        starting = result.get_future();
        starter = std::thread([result = std::move(result)]() mutable { result.set_value(startControlStream()); });
    }

    int finishStart()
    {
        requireOrExit(starting.wait_for(std::chrono::seconds(60)) == std::future_status::ready,
                      "the control stream start never returned (a callback under the transport lock?)");
        int result = starting.get();
        starter.join();
        started = result == 0;
        return result;
    }

    std::unique_ptr<HostProcess> host;
    std::unique_ptr<ConnectRelay> relay;
    std::thread starter;
    std::future<int> starting;
    bool initialized = false;
    bool started = false;
};

// While the host has not yet answered the connect, the RTT getter answers
// false at once. The relay lets the connect through only after that answer:
// had the getter waited for the connect to end (its 10 s time-out), the
// connect would have failed by then.
TEST_F(ControlLock, RttGetterDoesNotWaitForTheConnect)
{
    // A plain logger: this case is about the getter alone.
    Conn.listenerCallbacks.logMessage = onLog;
    beginStart();
    ASSERT_TRUE(relay->waitForClient());

    // Asked on a thread of its own: a getter stuck on the lock must end the
    // run, not hang it.
    std::promise<bool> answer;
    std::future<bool> answered = answer.get_future();
    std::thread asker([&answer] { answer.set_value(CsGetEstimatedRttInfo(nullptr, nullptr)); });
    requireOrExit(answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready,
                  "the RTT getter never returned");
    asker.join();
    EXPECT_FALSE(answered.get());
    relay->release();

    ASSERT_EQ(finishStart(), 0);
    std::string line;
    ASSERT_TRUE(host->take("CONNECT ", line));
    EXPECT_TRUE(CsGetEstimatedRttInfo(nullptr, nullptr));
}

// A connect given up on an interrupt logs "ENet wait interrupted"; the log
// callback that asks for the RTT from inside that line gets its answer
// (false: nothing is connected) and the start fails with EINTR.
TEST_F(ControlLock, LogCallbackAsksForTheRttWhileTheConnectIsInterrupted)
{
    beginStart();
    ASSERT_TRUE(relay->waitForClient());
    Conn.connectionInterrupted = true;

    EXPECT_EQ(finishStart(), EINTR);
    EXPECT_TRUE(rec.logged("ENet wait interrupted\n"));
    EXPECT_GT(rttQueries.load(), 0);
    EXPECT_EQ(rttAnswered.load(), 0);
}

struct ReceiveCase {
    const char* name;
    // What makes the library log on one of its own threads.
    void (*provoke)(HostProcess& host);
    const char* line;
};
void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class ControlLockReceive : public ControlLock, public ::testing::WithParamInterface<ReceiveCase> {};

// Once connected, lines the stream's own threads log while they service the
// transport (a held-back DISCONNECT, the interrupt that a stop raises) reach
// a log callback that asks for the RTT, and the stream still stops.
TEST_P(ControlLockReceive, LogCallbackOnTheStreamThreadsAsksForTheRtt)
{
    relay->release();
    beginStart();
    ASSERT_EQ(finishStart(), 0);
    std::string line;
    ASSERT_TRUE(host->take("CONNECT ", line));

    GetParam().provoke(*host);
    requireOrExit(rec.waitForLog(GetParam().line, 30000), "the log line never arrived (a callback under the lock?)");
    EXPECT_GT(rttQueries.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ControlLockReceive,
    ::testing::Values(ReceiveCase{"held_disconnect",
                                  [](HostProcess& host) {
                                      host.command("rawdisconnect");
                                      // The termination reason right behind it.
                                      host.send(0, hostSeal(0, false, 0x0109, {0x80, 0x0E, 0x94, 0x03}));
                                  },
                                  "ENet disconnect event pending\n"},
                      ReceiveCase{"interrupt", [](HostProcess&) { Conn.connectionInterrupted = true; },
                                  "ENet wait interrupted\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
