// The retransmission timeout and the disconnection rule of the send pass, and
// the service loop's sleep while a reliable command waits for its
// acknowledgement.
#include <gtest/gtest.h>

#include <time.h>

#include "EnetTestSupport.h"

using namespace enettest;

namespace {

// A client host whose one peer has sent CONNECT towards a socket that never answers.
class SilentRemote : public ::testing::Test {
protected:
    void SetUp() override
    {
        silent_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        ENetAddress local = ipv4Address("127.0.0.1", 0);
        ASSERT_EQ(bind(silent_, reinterpret_cast<struct sockaddr*>(&local.address), local.addressLength), 0);
        socklen_t length = sizeof(remote_.address);
        getsockname(silent_, reinterpret_cast<struct sockaddr*>(&remote_.address), &length);
        remote_.addressLength = length;

        host_ = enet_host_create(AF_INET, nullptr, 1, 1, 0, 0);
        ASSERT_NE(host_, nullptr);
        peer_ = enet_host_connect(host_, &remote_, 1, 0);
        ASSERT_NE(peer_, nullptr);
        enet_host_flush(host_);
        ASSERT_FALSE(enet_list_empty(&peer_->sentReliableCommands));
    }

    void TearDown() override
    {
        enet_host_destroy(host_);
        close(silent_);
    }

    ENetOutgoingCommand* sentCommand()
    {
        return static_cast<ENetOutgoingCommand*>(enet_list_front(&peer_->sentReliableCommands));
    }

    int silent_ = -1;
    ENetAddress remote_{};
    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
};

struct TimeoutCase {
    const char* name;
    uint32_t limit, minimum, maximum;  // enet_peer_timeout
    uint32_t roundTripTime, variance;
    uint16_t sendAttempts;
    uint32_t silenceMs;  // since the command was sent
    bool disconnects;
    uint32_t nextTimeout;  // the new retransmission timeout when it does not
};

// Defaults: limit 32, minimum 5000, maximum 30000; base = RTT + min(RTT, 4 variances or 4), at most maximum / 5.
const TimeoutCase kTimeoutCases[] = {
    {"LinearBackOff", 0, 0, 0, 500, 0, 3, 6000, false, 504 * 3},
    {"SmallRoundTrip", 0, 0, 0, 50, 0, 1, 100, false, 54},
    {"CappedBase", 2, 10000, 10000, 3000, 0, 1, 2500, false, 2000},
    {"MultiplierCappedAtLimit", 2, 10000, 10000, 3000, 0, 5, 2500, false, 4000},
    {"AttemptsReachLimit", 0, 0, 0, 500, 0, 6, 6000, true, 0},
    // Far past 31 attempts the power of two no longer fits any integer type.
    {"AttemptsFarPastWordWidth", 0, 0, 0, 500, 0, 40, 6000, true, 0},
    {"AttemptsAtMaximum", 0, 0, 0, 500, 0, 65535, 6000, true, 0},
    {"ManyAttemptsButBelowMinimum", 0, 0, 0, 500, 0, 40, 1000, false, 504 * 32},
    {"SilenceReachesMaximum", 0, 0, 0, 500, 0, 1, 30000, true, 0},
};

class TimeoutRuleTest : public SilentRemote, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutRuleTest, RetransmitsOrDisconnects)
{
    const TimeoutCase& c = GetParam();
    enet_peer_timeout(peer_, c.limit, c.minimum, c.maximum);
    peer_->roundTripTime = c.roundTripTime;
    peer_->roundTripTimeVariance = c.variance;

    host_->serviceTime = enet_time_get();
    ENetOutgoingCommand* command = sentCommand();
    command->sendAttempts = c.sendAttempts;
    command->sentTime = host_->serviceTime - c.silenceMs;
    command->roundTripTimeout = 1;
    peer_->nextTimeout = command->sentTime + 1;
    peer_->earliestTimeout = 0;

    ENetEvent event{};
    int result = enet_host_send_outgoing(host_, &event, 1);

    if (c.disconnects) {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(event.type, ENET_EVENT_TYPE_DISCONNECT);
        EXPECT_EQ(event.peer, peer_);
        EXPECT_EQ(event.data, 0U);
        EXPECT_EQ(peer_->state, ENET_PEER_STATE_DISCONNECTED);
        return;
    }

    EXPECT_EQ(result, 0);
    EXPECT_EQ(event.type, ENET_EVENT_TYPE_NONE);
    EXPECT_EQ(peer_->state, ENET_PEER_STATE_CONNECTING);
    ASSERT_FALSE(enet_list_empty(&peer_->sentReliableCommands));
    command = sentCommand();
    // Sent again in the same pass, with the new timeout.
    EXPECT_EQ(command->sendAttempts, c.sendAttempts + 1);
    EXPECT_EQ(command->sentTime, host_->serviceTime);
    EXPECT_EQ(command->roundTripTimeout, c.nextTimeout);
    EXPECT_EQ(peer_->nextTimeout, host_->serviceTime + c.nextTimeout);
    EXPECT_EQ(peer_->packetsLost, 1U);
}

INSTANTIATE_TEST_SUITE_P(SendPass, TimeoutRuleTest, ::testing::ValuesIn(kTimeoutCases),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) { return info.param.name; });

double threadCpuMs()
{
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Once a ping interval has passed with a reliable command still unacknowledged,
// no ping may go (one is already in flight in effect) and nothing else is due
// before the retransmission: the service loop must sleep, not spin.
TEST(ServiceWait, SleepsWhileReliableDataAwaitsAcknowledgement)
{
    ENetAddress bindAddress = ipv4Address("127.0.0.1", 0);
    ENetHost* server = enet_host_create(AF_INET, &bindAddress, 1, 1, 0, 0);
    ENetHost* client = enet_host_create(AF_INET, nullptr, 1, 1, 0, 0);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);

    ENetAddress target = ipv4Address("127.0.0.1", portOf(server->address));
    ENetPeer* peer = enet_host_connect(client, &target, 1, 0);
    ASSERT_NE(peer, nullptr);
    std::vector<Recorded> serverEvents, clientEvents;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (peer->state != ENET_PEER_STATE_CONNECTED && Clock::now() < deadline) {
        drainHost(server, serverEvents, 0);
        drainHost(client, clientEvents, 1);
    }
    ASSERT_EQ(peer->state, ENET_PEER_STATE_CONNECTED);
    // Let the server send its last acknowledgements, then leave it silent.
    drainHost(server, serverEvents, 10);

    // A round trip long enough that each retransmission waits longer than the
    // ping interval: the case where the loop used to go round without sleeping.
    peer->roundTripTime = 1000;
    peer->roundTripTimeVariance = 250;
    uint8_t byte = 1;
    ASSERT_EQ(enet_peer_send(peer, 0, enet_packet_create(&byte, 1, ENET_PACKET_FLAG_RELIABLE)), 0);

    const double cpuBefore = threadCpuMs();
    const auto wallBefore = Clock::now();
    ENetEvent event;
    while (Clock::now() - wallBefore < std::chrono::milliseconds(2500)) {
        ASSERT_GE(enet_host_service(client, &event, 200), 0);
        if (event.type == ENET_EVENT_TYPE_RECEIVE)
            enet_packet_destroy(event.packet);
    }
    const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - wallBefore).count();
    const double cpuMs = threadCpuMs() - cpuBefore;
    RecordProperty("cpu_percent", static_cast<int>(100.0 * cpuMs / wallMs));

    EXPECT_EQ(peer->state, ENET_PEER_STATE_CONNECTED);
    EXPECT_GE(static_cast<ENetOutgoingCommand*>(enet_list_front(&peer->sentReliableCommands))->sendAttempts, 2);
    // A sleeping loop uses a few milliseconds; a spinning one most of the wall time.
    EXPECT_LT(cpuMs, wallMs * 0.25) << "cpu " << cpuMs << " ms over " << wallMs << " ms";

    enet_host_destroy(client);
    enet_host_destroy(server);
}

}  // namespace
