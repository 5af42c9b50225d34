// Reliable delivery through a UDP relay that drops and reorders datagrams in a
// fixed pattern: every reliable message arrives exactly once and in order on
// its channel, between two of our hosts and between ours and upstream ENet.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "EnetTestSupport.h"
#include "Payload.h"

using namespace enettest;

namespace {

// Longer than in the other tests, because each dropped datagram is made good only after a
// retransmission timeout.
constexpr int kTimeoutMs = 20000;
// Per direction: 60 messages on each of the two channels, and each of the six sizes 20 times.
constexpr uint32_t kMessages = 120;

// Forwards between one client and one server, dropping every seventh datagram
// of each direction (from the third on) and swapping each fifth with the next.
class LossyRelay {
public:
    // The client talks to the front socket and the server sees the back socket as its peer, so
    // both directions pass through here. The sockets are bound to port 0, and getsockname()
    // supplies the front port for address().
    explicit LossyRelay(const ENetAddress& server) : server_(server)
    {
        front_ = bound();
        back_ = bound();
        socklen_t length = sizeof(frontAddress_.address);
        getsockname(front_, reinterpret_cast<struct sockaddr*>(&frontAddress_.address), &length);
        frontAddress_.addressLength = length;
    }
    ~LossyRelay()
    {
        close(front_);
        close(back_);
    }

    const ENetAddress& address() const { return frontAddress_; }
    // Counts both directions together, as does reordered().
    unsigned dropped() const { return dropped_; }
    unsigned reordered() const { return reordered_; }

    // Has no thread of its own: datagrams move only while this is called, so each wait loop must
    // include it. The client's direction goes first, because its datagrams supply the address that
    // replies are sent to.
    void pump()
    {
        forward(front_, back_, toServer_, /*towardsServer=*/true);
        forward(back_, front_, toClient_, /*towardsServer=*/false);
    }

private:
    // Each direction has its own count, so its pattern does not depend on traffic the other way.
    // At most one datagram is held, and an empty vector means none.
    struct Direction {
        unsigned count = 0;
        std::vector<uint8_t> held;
        Clock::time_point heldSince;
    };

    // The socket must not block, since forward() reads until nothing is left.
    static int bound()
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        ENetAddress local = ipv4Address("127.0.0.1", 0);
        bind(fd, reinterpret_cast<struct sockaddr*>(&local.address), local.addressLength);
        return fd;
    }

    // fd is the socket facing the receiver, so a reply comes back to that same socket.
    void send(int fd, bool towardsServer, const std::vector<uint8_t>& datagram)
    {
        const ENetAddress& to = towardsServer ? server_ : client_;
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const struct sockaddr*>(&to.address),
               to.addressLength);
    }

    // Counting from 0, index 2 is dropped, 4 is held and 5 overtakes it, so the far side gets 0,
    // 1, 3, 5, 4, 6. Dropped and held datagrams count too, which keeps the pattern fixed.
    void forward(int from, int to, Direction& direction, bool towardsServer)
    {
        for (;;) {
            std::vector<uint8_t> datagram(4096);
            ENetAddress source{};
            socklen_t length = sizeof(source.address);
            ssize_t received = recvfrom(from, datagram.data(), datagram.size(), 0,
                                        reinterpret_cast<struct sockaddr*>(&source.address), &length);
            // Usually just means that the socket is empty; any other error ends this pass as well.
            if (received < 0)
                break;
            datagram.resize(static_cast<size_t>(received));
            if (towardsServer) {
                source.addressLength = length;
                // Learned from the traffic, as the client's port is not known beforehand.
                client_ = source;
            }

            unsigned index = direction.count++;
            // Tested before holding, so index 9, which fits both patterns, is dropped. A drop does
            // not release a held datagram: 29 is held, 30 is dropped, and 31 is the one that
            // overtakes 29.
            if (index >= 2 && index % 7 == 2) {
                ++dropped_;
                continue;
            }
            // The check for an empty slot keeps a datagram that is already held from being
            // overwritten and lost.
            if (index % 5 == 4 && direction.held.empty()) {
                direction.held = datagram;
                direction.heldSince = Clock::now();
                continue;
            }
            send(to, towardsServer, datagram);
            if (!direction.held.empty()) {
                send(to, towardsServer, direction.held);
                direction.held.clear();
                // Counts real swaps only; a datagram released by the timer below was not overtaken
                // by another.
                ++reordered_;
            }
        }
        // Nothing came after a held datagram for a while: let it go late.
        if (!direction.held.empty() && Clock::now() - direction.heldSince > std::chrono::milliseconds(30)) {
            // Without this, the last datagram of an exchange could stay here until a
            // retransmission pushed it out.
            send(to, towardsServer, direction.held);
            direction.held.clear();
        }
    }

    ENetAddress server_;
    // All zero until the client's first datagram arrives.
    ENetAddress client_{};
    ENetAddress frontAddress_{};
    int front_ = -1;
    int back_ = -1;
    Direction toServer_;
    Direction toClient_;
    unsigned dropped_ = 0;
    unsigned reordered_ = 0;
};

// 872 bytes still fit in one datagram at MTU 900, 873 need two fragments and 2500 need three, so
// losses hit both whole messages and parts of them.
size_t messageSize(uint32_t index)
{
    static const size_t sizes[] = {16, 300, 872, 873, 2500, 64};
    return sizes[index % std::size(sizes)];
}

// Even indexes use channel 0 and odd ones channel 1. With six sizes in rotation, channel 0 carries
// 16, 872 and 2500 bytes, and channel 1 carries 300, 873 and 64.
uint8_t messageChannel(uint32_t index) { return static_cast<uint8_t>(index % 2); }

// Only queues the messages; they leave as the host is serviced. Seeds run from seedBase upwards,
// as in expectedDigests().
void queueMessages(ENetPeer* peer, uint32_t seedBase)
{
    for (uint32_t index = 0; index < kMessages; ++index) {
        std::vector<uint8_t> payload = makePayload(seedBase + index, messageSize(index));
        ENetPacket* packet = enet_packet_create(payload.data(), payload.size(), ENET_PACKET_FLAG_RELIABLE);
        ASSERT_EQ(enet_peer_send(peer, messageChannel(index), packet), 0);
    }
}

// What must arrive on each channel, in order.
std::map<unsigned, std::vector<uint32_t>> expectedDigests(uint32_t seedBase)
{
    std::map<unsigned, std::vector<uint32_t>> expected;
    for (uint32_t index = 0; index < kMessages; ++index) {
        std::vector<uint8_t> payload = makePayload(seedBase + index, messageSize(index));
        expected[messageChannel(index)].push_back(digest(payload.data(), payload.size()));
    }
    return expected;
}

class LossRelayTest : public ::testing::Test {
protected:
    // The test against upstream creates no server of ours, so server_ is still null there.
    void TearDown() override
    {
        enet_host_destroy(client_);
        enet_host_destroy(server_);
    }

    ENetHost* server_ = nullptr;
    ENetHost* client_ = nullptr;
};

TEST_F(LossRelayTest, OurHostsDeliverEveryReliableMessageOnceInOrder)
{
    ENetAddress bindAddress = ipv4Address("127.0.0.1", 0);
    server_ = enet_host_create(AF_INET, &bindAddress, 1, 2, 0, 0);
    client_ = enet_host_create(AF_INET, nullptr, 1, 2, 0, 0);
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(client_, nullptr);
    LossyRelay relay(server_->address);

    // The client is given the relay's address and never learns the server's.
    ENetPeer* clientPeer = enet_host_connect(client_, &relay.address(), 2, 0);
    ASSERT_NE(clientPeer, nullptr);

    std::vector<Recorded> serverEvents, clientEvents;
    ENetPeer* serverPeer = nullptr;
    bool queued = false;
    std::map<unsigned, std::vector<uint32_t>> atServer, atClient;

    const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    // Compares complete lists in order, so a duplicate or a swapped message keeps this false and
    // the loop runs to its deadline, after which the checks below fail.
    auto done = [&] {
        return atServer == expectedDigests(1000) && atClient == expectedDigests(5000);
    };
    while (Clock::now() < deadline && !done()) {
        drainHost(server_, serverEvents, 0);
        drainHost(client_, clientEvents, 1);
        relay.pump();

        // Turns the collected events into digests per channel; clearing the lists afterwards keeps
        // an event from being counted again in the next round.
        for (const Recorded& event : serverEvents) {
            if (event.type == ENET_EVENT_TYPE_CONNECT)
                serverPeer = event.peer;
            if (event.type == ENET_EVENT_TYPE_RECEIVE)
                atServer[event.channelID].push_back(digest(event.payload.data(), event.payload.size()));
        }
        for (const Recorded& event : clientEvents)
            if (event.type == ENET_EVENT_TYPE_RECEIVE)
                atClient[event.channelID].push_back(digest(event.payload.data(), event.payload.size()));
        serverEvents.clear();
        clientEvents.clear();

        // Both ends must be connected before either queues data, and queued keeps the messages
        // from being sent again every round.
        if (!queued && serverPeer != nullptr && clientPeer->state == ENET_PEER_STATE_CONNECTED) {
            queueMessages(clientPeer, 1000);
            queueMessages(serverPeer, 5000);
            queued = true;
        }
    }

    EXPECT_EQ(atServer, expectedDigests(1000));
    EXPECT_EQ(atClient, expectedDigests(5000));
    // Guards against a pass without disturbance: the relay must really have dropped and swapped
    // datagrams.
    EXPECT_GT(relay.dropped(), 10U);
    EXPECT_GT(relay.reordered(), 10U);
    // At least one side must have noticed a loss. serverPeer is null if the connection never came
    // about, and then only the client's count is used.
    EXPECT_GT(clientPeer->packetsLost + (serverPeer ? serverPeer->packetsLost : 0), 0U);
}

TEST_F(LossRelayTest, UpstreamAndOursDeliverEveryReliableMessageOnceInOrder)
{
    UpstreamPeer upstream({});
    ASSERT_TRUE(upstream.started());
    std::string line;
    ASSERT_TRUE(upstream.take("READY", line, 5000));
    upstream.command("listen 0");
    ASSERT_TRUE(upstream.take("LISTENING", line, 5000));
    unsigned port = 0;
    ASSERT_EQ(sscanf(line.c_str(), "LISTENING %u", &port), 1);

    client_ = enet_host_create(AF_INET, nullptr, 1, 2, 0, 0);
    ASSERT_NE(client_, nullptr);
    LossyRelay relay(ipv4Address("127.0.0.1", static_cast<uint16_t>(port)));
    ENetPeer* peer = enet_host_connect(client_, &relay.address(), 2, 0);
    ASSERT_NE(peer, nullptr);

    std::vector<Recorded> events;
    // Moves both our host and the relay. It is passed to every wait for upstream that depends on
    // network traffic, since upstream's datagrams also have to pass through the relay.
    auto pump = [&] {
        drainHost(client_, events, 1);
        relay.pump();
    };
    ASSERT_TRUE(upstream.take("CONNECT", line, kTimeoutMs, pump));
    const auto connectDeadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    // Upstream's CONNECT line alone does not say that our side is ready, so our own state is
    // awaited before anything is queued.
    while (peer->state != ENET_PEER_STATE_CONNECTED && Clock::now() < connectDeadline)
        pump();
    ASSERT_EQ(peer->state, ENET_PEER_STATE_CONNECTED);

    // Our payloads use seeds 1000 to 1119 and upstream's 5000 to 5119, so the two directions
    // cannot be mistaken for each other.
    queueMessages(peer, 1000);
    for (uint32_t index = 0; index < kMessages; ++index)
        upstream.command("send " + std::to_string(messageChannel(index)) + " 1 " + std::to_string(messageSize(index)) +
                         " " + std::to_string(5000 + index));

    std::map<unsigned, std::vector<uint32_t>> atUpstream, atOurs;
    // Reads exactly one line per message. Meanwhile the pump gathers upstream's messages in
    // events, which the loop after this one works through.
    for (uint32_t index = 0; index < kMessages; ++index) {
        ASSERT_TRUE(upstream.take("RECEIVE", line, kTimeoutMs, pump)) << "message " << index;
        unsigned channel = 0, flags = 0, digestValue = 0;
        size_t size = 0;
        ASSERT_EQ(sscanf(line.c_str(), "RECEIVE %u %u %zu %x", &channel, &flags, &size, &digestValue), 4);
        atUpstream[channel].push_back(digestValue);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (Clock::now() < deadline && atOurs != expectedDigests(5000)) {
        pump();
        for (const Recorded& event : events)
            if (event.type == ENET_EVENT_TYPE_RECEIVE)
                atOurs[event.channelID].push_back(digest(event.payload.data(), event.payload.size()));
        events.clear();
    }

    EXPECT_EQ(atUpstream, expectedDigests(1000));
    EXPECT_EQ(atOurs, expectedDigests(5000));
    EXPECT_GT(relay.dropped(), 10U);
    // Nothing arrives twice: no further messages turn up.
    for (int round = 0; round < 20; ++round)
        pump();
    // The loop above emptied events after its last round, so a RECEIVE found now would be one
    // message too many.
    EXPECT_TRUE(std::none_of(events.begin(), events.end(),
                             [](const Recorded& event) { return event.type == ENET_EVENT_TYPE_RECEIVE; }));
    // The same check for upstream: all 120 lines have been read, so another within 50 ms would be
    // a duplicate.
    EXPECT_FALSE(upstream.take("RECEIVE", line, 50, pump));
}

}  // namespace
