// IPv6 and dual-stack connections between two of our hosts: IPv6 sockets
// accept IPv4 peers as v4-mapped addresses, and a host bound to the
// any-address answers from the address the peer's datagrams arrived at.
#include <gtest/gtest.h>

#include "EnetTestSupport.h"
#include "Payload.h"

using namespace enettest;

namespace {

// Limits each waitFor() call separately, not the test as a whole.
constexpr int kTimeoutMs = 5000;

// One row of the parameter table: how both hosts are opened, where the client connects, and which
// client address the server must then report.
struct DualStackCase {
    const char* name;
    int serverFamily;
    const char* serverBind;
    int clientFamily;
    // How the client names the server; the port is filled in.
    int targetFamily;
    const char* target;
    // What the server sees as the client's address family and text.
    const char* expectedClientAddress;
};

const DualStackCase kCases[] = {
    {"Ipv6ToWildcard", AF_INET6, "::", AF_INET6, AF_INET6, "::1", "::1"},
    {"Ipv6ToLoopback", AF_INET6, "::1", AF_INET6, AF_INET6, "::1", "::1"},
    {"Ipv4ToDualStackWildcard", AF_INET6, "::", AF_INET, AF_INET, "127.0.0.1", "::ffff:127.0.0.1"},
    {"MappedTargetToDualStack", AF_INET6, "::", AF_INET6, AF_INET6, "::ffff:127.0.0.1", "::ffff:127.0.0.1"},
    // The client's socket reports the IPv4 server's replies in v4-mapped form;
    // they must still count as coming from the peer it named in plain IPv4.
    {"DualStackClientToIpv4", AF_INET, "127.0.0.1", AF_INET6, AF_INET, "127.0.0.1", "127.0.0.1"},
};

class DualStackTest : public ::testing::TestWithParam<DualStackCase> {
protected:
    // GoogleTest runs this even after a failed ASSERT has ended the body early, so either pointer
    // can still be null here.
    void TearDown() override
    {
        enet_host_destroy(client_);
        enet_host_destroy(server_);
    }

    // Only the client's call may block, for up to 1 ms, which keeps waitFor() from spinning
    // without holding up the server.
    void pump()
    {
        drainHost(server_, serverEvents_, 0);
        drainHost(client_, clientEvents_, 1);
    }

    // Takes the first recorded event of the wanted type out of the list and leaves the others for
    // later calls. The list is searched before pumping, because a wait on one host also records
    // events of the other.
    bool waitFor(std::vector<Recorded>& events, ENetEventType type, Recorded& found)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
        while (Clock::now() < deadline) {
            for (auto it = events.begin(); it != events.end(); ++it) {
                if (it->type == type) {
                    found = *it;
                    events.erase(it);
                    return true;
                }
            }
            pump();
        }
        return false;
    }

    ENetHost* server_ = nullptr;
    ENetHost* client_ = nullptr;
    std::vector<Recorded> serverEvents_, clientEvents_;
};

TEST_P(DualStackTest, ConnectsExchangesAndDisconnects)
{
    const DualStackCase& c = GetParam();
    ENetAddress bindAddress = makeAddress(c.serverFamily, c.serverBind, 0);
    // Port 0 in the bind address lets the system choose a free port, which portOf() reads back
    // below for the client's target.
    server_ = enet_host_create(c.serverFamily, &bindAddress, 2, 2, 0, 0);
    ASSERT_NE(server_, nullptr);
    client_ = enet_host_create(c.clientFamily, nullptr, 1, 2, 0, 0);
    ASSERT_NE(client_, nullptr);
    EXPECT_EQ(server_->wildcardBound, strcmp(c.serverBind, "::") == 0 ? 1 : 0);

    ENetAddress target = makeAddress(c.targetFamily, c.target, portOf(server_->address));
    ENetPeer* clientPeer = enet_host_connect(client_, &target, 2, 99);
    ASSERT_NE(clientPeer, nullptr);

    Recorded accepted{}, connected{};
    ASSERT_TRUE(waitFor(serverEvents_, ENET_EVENT_TYPE_CONNECT, accepted));
    ASSERT_TRUE(waitFor(clientEvents_, ENET_EVENT_TYPE_CONNECT, connected));
    EXPECT_EQ(accepted.data, 99U);
    ENetPeer* serverPeer = accepted.peer;
    EXPECT_EQ(addressText(serverPeer->address), c.expectedClientAddress);
    // The length must follow the family: a v4-mapped client is still stored as a sockaddr_in6.
    EXPECT_EQ(serverPeer->address.addressLength,
              serverPeer->address.address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    if (c.serverFamily == AF_INET6) {
        EXPECT_EQ(serverPeer->localAddress.address.ss_family, AF_INET6);
    }

    // 3000 bytes exceed one datagram, so the upward message also covers fragmentation and
    // reassembly; the 40 bytes going down do not.
    std::vector<uint8_t> up = makePayload(1, 3000), down = makePayload(2, 40);
    ASSERT_EQ(enet_peer_send(clientPeer, 1, enet_packet_create(up.data(), up.size(), ENET_PACKET_FLAG_RELIABLE)), 0);
    ASSERT_EQ(enet_peer_send(serverPeer, 0, enet_packet_create(down.data(), down.size(), 0)), 0);

    Recorded atServer{}, atClient{};
    ASSERT_TRUE(waitFor(serverEvents_, ENET_EVENT_TYPE_RECEIVE, atServer));
    ASSERT_TRUE(waitFor(clientEvents_, ENET_EVENT_TYPE_RECEIVE, atClient));
    EXPECT_EQ(atServer.payload, up);
    EXPECT_EQ(atServer.channelID, 1);
    EXPECT_EQ(atClient.payload, down);

    // The 7 travels to the server; the client's own event only confirms the disconnect and carries
    // 0.
    enet_peer_disconnect(clientPeer, 7);
    Recorded gone{}, closed{};
    ASSERT_TRUE(waitFor(serverEvents_, ENET_EVENT_TYPE_DISCONNECT, gone));
    ASSERT_TRUE(waitFor(clientEvents_, ENET_EVENT_TYPE_DISCONNECT, closed));
    EXPECT_EQ(gone.data, 7U);
    EXPECT_EQ(closed.data, 0U);
}

// The row's name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Loopback, DualStackTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DualStackCase>& info) { return info.param.name; });

}  // namespace
