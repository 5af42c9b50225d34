// The socket layer's receive path: the destination address of every datagram
// comes from its packet-information control message, and a datagram without
// one leaves the caller's local record exactly as it was.
#include <gtest/gtest.h>

#include <cstring>

#include "EnetTestSupport.h"

using namespace enettest;

namespace {

constexpr uint32_t kWaitMs = 5000;

struct LocalAddressCase {
    const char* name;
    int socketFamily;
    const char* bindText;
    int senderFamily;
    const char* destinationText;
    int expectedLocalFamily;
    const char* expectedLocal;  // also the family the peer record ends up in
    int expectedPeerFamily;
};

const LocalAddressCase kCases[] = {
    {"Ipv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", AF_INET},
    {"Ipv6", AF_INET6, "::1", AF_INET6, "::1", AF_INET6, "::1", AF_INET6},
    // An IPv4 sender reaching a dual-stack socket is seen in v4-mapped form on both records.
    {"Ipv4ToDualStack", AF_INET6, "::", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1", AF_INET6},
};

// Sends `payload` from a fresh socket of senderFamily to `to`, and returns the sender's port.
uint16_t sendFrom(int senderFamily, const ENetAddress& to, const std::string& payload)
{
    int sender = ::socket(senderFamily, SOCK_DGRAM, 0);
    ENetAddress local = makeAddress(senderFamily, senderFamily == AF_INET6 ? "::1" : "127.0.0.1", 0);
    bind(sender, reinterpret_cast<struct sockaddr*>(&local.address), local.addressLength);
    sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<const struct sockaddr*>(&to.address),
           to.addressLength);
    ENetAddress bound{};
    socklen_t length = sizeof(bound.address);
    getsockname(sender, reinterpret_cast<struct sockaddr*>(&bound.address), &length);
    close(sender);
    return portOf(bound);
}

int receiveOne(ENetSocket socket, ENetAddress* peer, ENetAddress* local, std::string& payload)
{
    uint32_t condition = ENET_SOCKET_WAIT_RECEIVE;
    if (enet_socket_wait(socket, &condition, kWaitMs) != 0 || condition != ENET_SOCKET_WAIT_RECEIVE)
        return -1;
    char data[64] = {0};
    ENetBuffer buffer{data, sizeof(data)};
    int length = enet_socket_receive(socket, peer, local, &buffer, 1);
    if (length > 0)
        payload.assign(data, static_cast<size_t>(length));
    return length;
}

class LocalAddressTest : public ::testing::TestWithParam<LocalAddressCase> {};

TEST_P(LocalAddressTest, ReceiveReportsDestinationAndSource)
{
    const LocalAddressCase& c = GetParam();
    ENetSocket socket = enet_socket_create(c.socketFamily, ENET_SOCKET_TYPE_DATAGRAM);
    ASSERT_NE(socket, ENET_SOCKET_NULL);
    ENetAddress bindAddress = makeAddress(c.socketFamily, c.bindText, 0);
    ASSERT_EQ(enet_socket_bind(socket, &bindAddress), 0);
    ENetAddress bound{};
    ASSERT_EQ(enet_socket_get_address(socket, &bound), 0);

    ENetAddress destination = makeAddress(c.senderFamily, c.destinationText, portOf(bound));
    uint16_t senderPort = sendFrom(c.senderFamily, destination, "hello");

    // Pre-fill the local record with the bound port: only family, address and length may change.
    ENetAddress peer{};
    ENetAddress local = bound;
    std::string payload;
    ASSERT_EQ(receiveOne(socket, &peer, &local, payload), 5);
    EXPECT_EQ(payload, "hello");

    EXPECT_EQ(local.address.ss_family, c.expectedLocalFamily);
    EXPECT_EQ(addressText(local), c.expectedLocal);
    EXPECT_EQ(local.addressLength, c.expectedLocalFamily == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    EXPECT_EQ(portOf(local), portOf(bound));

    EXPECT_EQ(peer.address.ss_family, c.expectedPeerFamily);
    EXPECT_EQ(addressText(peer), c.expectedLocal);
    EXPECT_EQ(portOf(peer), senderPort);
    EXPECT_EQ(peer.addressLength, c.expectedPeerFamily == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));

    enet_socket_destroy(socket);
}

INSTANTIATE_TEST_SUITE_P(Loopback, LocalAddressTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LocalAddressCase>& info) { return info.param.name; });

// A socket that never asked for packet information gets no control messages:
// the walk finds nothing and the local record keeps every byte.
TEST(SocketReceive, WithoutPacketInformationLeavesLocalRecordUntouched)
{
    int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(socket, 0);
    ENetAddress bindAddress = ipv4Address("127.0.0.1", 0);
    ASSERT_EQ(bind(socket, reinterpret_cast<struct sockaddr*>(&bindAddress.address), bindAddress.addressLength), 0);
    ENetAddress bound{};
    ASSERT_EQ(enet_socket_get_address(socket, &bound), 0);

    sendFrom(AF_INET, bound, "x");

    ENetAddress local;
    memset(&local, 0xA5, sizeof(local));
    ENetAddress before = local;
    ENetAddress peer{};
    std::string payload;
    ASSERT_EQ(receiveOne(socket, &peer, &local, payload), 1);
    EXPECT_EQ(memcmp(&local, &before, sizeof(local)), 0);
    EXPECT_EQ(addressText(peer), "127.0.0.1");
    close(socket);
}

TEST(SocketReceive, OversizedDatagramIsDroppedAndEmptySocketReadsNothing)
{
    ENetSocket socket = enet_socket_create(AF_INET, ENET_SOCKET_TYPE_DATAGRAM);
    ENetAddress bindAddress = ipv4Address("127.0.0.1", 0);
    ASSERT_EQ(enet_socket_bind(socket, &bindAddress), 0);
    ASSERT_EQ(enet_socket_set_option(socket, ENET_SOCKOPT_NONBLOCK, 1), 0);
    ENetAddress bound{};
    ASSERT_EQ(enet_socket_get_address(socket, &bound), 0);

    sendFrom(AF_INET, bound, std::string(200, 'z'));

    uint32_t condition = ENET_SOCKET_WAIT_RECEIVE;
    ASSERT_EQ(enet_socket_wait(socket, &condition, kWaitMs), 0);
    char small[16];
    ENetBuffer buffer{small, sizeof(small)};
    EXPECT_EQ(enet_socket_receive(socket, nullptr, nullptr, &buffer, 1), -2);
    EXPECT_EQ(enet_socket_receive(socket, nullptr, nullptr, &buffer, 1), 0);
    enet_socket_destroy(socket);
}

}  // namespace
