// Our transport against upstream ENet 1.3.17 (the distribution's libenet in a
// separate process) on 127.0.0.1, in both roles, with and without CRC-32.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "EnetTestSupport.h"
#include "Payload.h"
#include "ThreadWatch.h"

using namespace enettest;

namespace {

// Channel ids run from 0 to 47, so the table's message on channel 47 uses the last one.
constexpr size_t kChannels = 48;
constexpr uint32_t kConnectData = 0x5AFE1234;
constexpr uint32_t kDisconnectData = 0xD15C0;
// Limits each single wait; a test makes many of them in a row.
constexpr int kTimeoutMs = 5000;

// One message of the table that both directions send.
struct Message {
    uint8_t channel;
    // What the sender asks for. It differs from receivedFlags for the 2000-byte message on channel
    // 6: sent with 0, it is too big for one datagram and lacks the unreliable-fragment flag, so
    // ENet sends it as reliable fragments and it arrives marked reliable.
    uint32_t flags;
    size_t size;
    uint32_t receivedFlags;  // what the receiver sees on the packet
};

// Sizes straddle one datagram (872 payload bytes at MTU 900) and reach several MTUs.
const Message kMessages[] = {
    {0, ENET_PACKET_FLAG_RELIABLE, 32, ENET_PACKET_FLAG_RELIABLE},
    {1, ENET_PACKET_FLAG_RELIABLE, 872, ENET_PACKET_FLAG_RELIABLE},
    {1, ENET_PACKET_FLAG_RELIABLE, 873, ENET_PACKET_FLAG_RELIABLE},
    {7, ENET_PACKET_FLAG_RELIABLE, 5000, ENET_PACKET_FLAG_RELIABLE},
    {3, 0, 100, 0},
    {3, 0, 200, 0},
    {47, ENET_PACKET_FLAG_UNSEQUENCED, 50, ENET_PACKET_FLAG_UNSEQUENCED},
    {5, ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT, 3000, ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT},
    {6, 0, 2000, ENET_PACKET_FLAG_RELIABLE},
    {0, ENET_PACKET_FLAG_RELIABLE, 1, ENET_PACKET_FLAG_RELIABLE},
};

// What a receiver reports about one message. The digest stands in for the bytes, since upstream
// describes each packet in a single line of text.
struct Received {
    unsigned channel;
    unsigned flags;
    size_t size;
    uint32_t digest;
    // Gives std::sort a total order over all four fields, so two lists with the same receipts end
    // up identical.
    bool operator<(const Received& other) const
    {
        return std::tie(channel, flags, size, digest) < std::tie(other.channel, other.flags, other.size, other.digest);
    }
    bool operator==(const Received& other) const = default;
};

// Seeds count up from seedBase in table order, so base 100 gives 100 to 109 for the ten messages.
// A sender must number its payloads in the same way or the digests differ.
std::vector<Received> expectedReceipts(uint32_t seedBase)
{
    std::vector<Received> expected;
    uint32_t seed = seedBase;
    for (const Message& message : kMessages) {
        std::vector<uint8_t> payload = makePayload(seed++, message.size);
        expected.push_back({message.channel, message.receivedFlags, message.size, digest(payload.data(), payload.size())});
    }
    // ENet keeps no order between channels, so arrival order is not fixed and both sides of the
    // comparison are sorted.
    std::sort(expected.begin(), expected.end());
    return expected;
}

// Runs each test against a fresh upstream process; the bool parameter turns CRC-32 on for both
// ends.
class InteropTest : public ::testing::TestWithParam<bool> {
protected:
    // Tests send commands as soon as this returns, so it waits for the READY line first. If an
    // ASSERT fails here, GoogleTest skips the test body but still runs TearDown().
    void SetUp() override
    {
        ASSERT_EQ(enet_initialize(), 0);
        std::vector<std::string> arguments;
        if (checksum())
            arguments.push_back("--checksum");
        upstream_ = std::make_unique<UpstreamPeer>(arguments);
        ASSERT_TRUE(upstream_->started());
        std::string line;
        ASSERT_TRUE(upstream_->take("READY", line, kTimeoutMs));
    }

    void TearDown() override
    {
        // The library is shut down last, because the host and its socket must be released while it
        // is still initialised.
        upstream_.reset();
        enet_host_destroy(host_);
        enet_deinitialize();
    }

    bool checksum() const { return GetParam(); }

    // The checksum is set before any datagram is exchanged and has to match the --checksum
    // argument given to upstream: ENet discards datagrams when only one end uses a checksum.
    void createHost(const ENetAddress* bindAddress, size_t peers)
    {
        host_ = enet_host_create(AF_INET, bindAddress, peers, kChannels, 0, 0);
        ASSERT_NE(host_, nullptr);
        if (checksum())
            host_->checksum = enet_crc32;
    }

    void pump() { drainHost(host_, events_, 1); }

    // Removes and returns the first recorded event of the type, leaving others such as an early
    // DISCONNECT for later calls. It looks before it pumps, since events may have been collected
    // while an earlier step waited for upstream's output.
    bool waitForEvent(ENetEventType type, Recorded& found)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
        while (Clock::now() < deadline) {
            auto it = std::find_if(events_.begin(), events_.end(), [&](const Recorded& e) { return e.type == type; });
            if (it != events_.end()) {
                found = *it;
                events_.erase(it);
                return true;
            }
            pump();
            upstream_->poll(0);
        }
        return false;
    }

    // Sends the table from our peer and checks what upstream reports.
    void sendOursToUpstream(ENetPeer* peer)
    {
        // Must equal the base passed to expectedReceipts() below.
        uint32_t seed = 100;
        for (const Message& message : kMessages) {
            std::vector<uint8_t> payload = makePayload(seed++, message.size);
            ENetPacket* packet = enet_packet_create(payload.data(), payload.size(), message.flags);
            ASSERT_EQ(enet_peer_send(peer, message.channel, packet), 0);
            // Unreliable data goes out at once, so a slow reader cannot lose it to throttling.
            enet_host_flush(host_);
        }

        std::vector<Received> received;
        std::string line;
        for (size_t index = 0; index < std::size(kMessages); ++index) {
            // The host makes progress only while it is serviced, so the pump runs during the wait;
            // without it, acknowledgements would go unread and lost or still queued fragments
            // would not be sent.
            ASSERT_TRUE(upstream_->take("RECEIVE", line, kTimeoutMs, [&] { pump(); })) << "after " << index;
            Received entry{};
            // Channel, flags and size are decimal and the digest is hexadecimal; fewer than four
            // converted fields means the line has another form.
            ASSERT_EQ(sscanf(line.c_str(), "RECEIVE %u %u %zu %x", &entry.channel, &entry.flags, &entry.size,
                             &entry.digest),
                      4);
            received.push_back(entry);
        }
        std::sort(received.begin(), received.end());
        EXPECT_EQ(received, expectedReceipts(100));
    }

    // The reverse direction: upstream builds each payload from the size and seed in its command,
    // here seeds 200 to 209, and our host's events are checked against the same table.
    void sendUpstreamToOurs()
    {
        uint32_t seed = 200;
        for (const Message& message : kMessages) {
            upstream_->command("send " + std::to_string(message.channel) + " " + std::to_string(message.flags) + " " +
                               std::to_string(message.size) + " " + std::to_string(seed++));
            upstream_->command("flush");
        }

        std::vector<Received> received;
        // One deadline covers all ten messages. If it passes, the list stays short and the
        // comparison below fails.
        const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
        while (received.size() < std::size(kMessages) && Clock::now() < deadline) {
            pump();
            // Only RECEIVE events are taken; the others stay in events_ for waitForEvent().
            for (auto it = events_.begin(); it != events_.end();) {
                if (it->type == ENET_EVENT_TYPE_RECEIVE) {
                    received.push_back({it->channelID, it->flags, it->payload.size(),
                                        digest(it->payload.data(), it->payload.size())});
                    it = events_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        std::sort(received.begin(), received.end());
        EXPECT_EQ(received, expectedReceipts(200));
    }

    // A ping is answered by an acknowledgement: nothing reliable stays in flight.
    void pingAndExpectAnswer(ENetPeer* peer)
    {
        // ENet time counts in milliseconds. If the last receive was at 5000 and the answer also
        // came at 5000, the EXPECT_NE below could not tell them apart, hence the wait for the
        // clock to move on.
        uint32_t before = peer->lastReceiveTime;
        // The answer must arrive at a later ENet time than the last receive.
        ASSERT_TRUE(threadwatch::waitUntil([&] { return ENET_TIME_DIFFERENCE(enet_time_get(), before) > 0; }));
        enet_peer_ping(peer);
        // Sending moves the ping to the sent list, where it stays until its acknowledgement is
        // processed. A flush does not read the socket, so the list cannot be empty again on the
        // next line.
        enet_host_flush(host_);
        ASSERT_FALSE(enet_list_empty(&peer->sentReliableCommands));
        const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
        while (!enet_list_empty(&peer->sentReliableCommands) && Clock::now() < deadline)
            pump();
        EXPECT_TRUE(enet_list_empty(&peer->sentReliableCommands));
        EXPECT_NE(peer->lastReceiveTime, before);
        // ENet starts a peer's round-trip estimate at 500 ms, so a lower value shows that
        // acknowledgements have been measured.
        EXPECT_LT(peer->roundTripTime, 500U);
    }

    std::unique_ptr<UpstreamPeer> upstream_;
    ENetHost* host_ = nullptr;
    // Filled by pump() and shared by the helpers: what one of them leaves here, the next one
    // finds.
    std::vector<Recorded> events_;
};

TEST_P(InteropTest, OurClientTalksToUpstreamServer)
{
    std::string line;
    // Upstream listens on a port of the system's choosing and reports it in the LISTENING line.
    upstream_->command("listen 0");
    ASSERT_TRUE(upstream_->take("LISTENING", line, kTimeoutMs));
    unsigned port = 0;
    ASSERT_EQ(sscanf(line.c_str(), "LISTENING %u", &port), 1);

    createHost(nullptr, 1);
    ENetAddress server = ipv4Address("127.0.0.1", static_cast<uint16_t>(port));
    ENetPeer* peer = enet_host_connect(host_, &server, kChannels, kConnectData);
    ASSERT_NE(peer, nullptr);

    Recorded connected{};
    ASSERT_TRUE(waitForEvent(ENET_EVENT_TYPE_CONNECT, connected));
    EXPECT_EQ(connected.peer, peer);
    EXPECT_EQ(peer->state, ENET_PEER_STATE_CONNECTED);
    EXPECT_EQ(peer->channelCount, kChannels);
    // The sizes in kMessages depend on this value: at MTU 900 a message of 872 bytes goes out
    // whole and one of 873 is split.
    EXPECT_EQ(peer->mtu, 900U);
    // Upstream, as the server, reports the connection only after our acknowledgement of its reply
    // arrives, so our host must still be serviced although its own CONNECT has been seen.
    ASSERT_TRUE(upstream_->take("CONNECT", line, kTimeoutMs, [&] { pump(); }));
    EXPECT_EQ(line, "CONNECT " + std::to_string(kConnectData) + " " + std::to_string(kChannels));

    sendOursToUpstream(peer);
    sendUpstreamToOurs();
    pingAndExpectAnswer(peer);

    // Graceful disconnect after queued data: the data arrives first, then the disconnect with its data.
    std::vector<uint8_t> last = makePayload(7, 4000);
    // 4000 bytes need several fragments, so data is still outstanding when the disconnect is
    // requested.
    ASSERT_EQ(enet_peer_send(peer, 2, enet_packet_create(last.data(), last.size(), ENET_PACKET_FLAG_RELIABLE)), 0);
    enet_peer_disconnect_later(peer, kDisconnectData);
    // The peer keeps this state until its queued data is acknowledged; only then does the
    // disconnect itself go out.
    EXPECT_EQ(peer->state, ENET_PEER_STATE_DISCONNECT_LATER);

    ASSERT_TRUE(upstream_->take("RECEIVE", line, kTimeoutMs, [&] { pump(); }));
    char expected[64];
    // Channel 2, flags 1 for reliable, 4000 bytes, and the digest padded to eight hexadecimal
    // digits, as upstream prints it.
    snprintf(expected, sizeof(expected), "RECEIVE 2 1 4000 %08x", digest(last.data(), last.size()));
    EXPECT_EQ(line, expected);
    ASSERT_TRUE(upstream_->take("DISCONNECT", line, kTimeoutMs, [&] { pump(); }));
    EXPECT_EQ(line, "DISCONNECT " + std::to_string(kDisconnectData));

    Recorded disconnected{};
    ASSERT_TRUE(waitForEvent(ENET_EVENT_TYPE_DISCONNECT, disconnected));
    // The side that asked for the disconnect gets 0; kDisconnectData goes to the other side only.
    EXPECT_EQ(disconnected.data, 0U);
    EXPECT_EQ(peer->state, ENET_PEER_STATE_DISCONNECTED);
}

TEST_P(InteropTest, UpstreamClientTalksToOurServer)
{
    ENetAddress bindAddress = ipv4Address("127.0.0.1", 0);
    createHost(&bindAddress, 4);
    // The host was bound to port 0, so the real port has to be read back before upstream can be
    // told where to connect.
    uint16_t port = portOf(host_->address);
    ASSERT_NE(port, 0);

    upstream_->command("connect " + std::to_string(port) + " " + std::to_string(kChannels) + " " +
                       std::to_string(kConnectData));

    Recorded connected{};
    ASSERT_TRUE(waitForEvent(ENET_EVENT_TYPE_CONNECT, connected));
    EXPECT_EQ(connected.data, kConnectData);
    // A server has no peer of its own choosing; the CONNECT event is where it learns which one was
    // assigned.
    ENetPeer* peer = connected.peer;
    EXPECT_EQ(peer->channelCount, kChannels);
    std::string line;
    ASSERT_TRUE(upstream_->take("CONNECT", line, kTimeoutMs, [&] { pump(); }));

    sendOursToUpstream(peer);
    sendUpstreamToOurs();
    pingAndExpectAnswer(peer);

    // Their graceful disconnect carries its data to us after the data queued before it.
    upstream_->command("send 9 1 3000 77");
    upstream_->command("disconnect_later " + std::to_string(kDisconnectData));

    Recorded received{};
    // sendUpstreamToOurs() has already taken its RECEIVE events out of events_, so the first one
    // found here is the 3000-byte message.
    ASSERT_TRUE(waitForEvent(ENET_EVENT_TYPE_RECEIVE, received));
    std::vector<uint8_t> expectedPayload = makePayload(77, 3000);
    EXPECT_EQ(received.payload, expectedPayload);
    Recorded disconnected{};
    ASSERT_TRUE(waitForEvent(ENET_EVENT_TYPE_DISCONNECT, disconnected));
    EXPECT_EQ(disconnected.peer, peer);
    EXPECT_EQ(disconnected.data, kDisconnectData);
    ASSERT_TRUE(upstream_->take("DISCONNECT", line, kTimeoutMs, [&] { pump(); }));
    // Upstream started this disconnect, so its own event carries 0.
    EXPECT_EQ(line, "DISCONNECT 0");
    // The peer no longer counts as connected once its disconnect has been handled.
    EXPECT_EQ(host_->connectedPeers, 0U);
}

// Our immediate disconnect reaches upstream as one unacknowledged DISCONNECT.
TEST_P(InteropTest, DisconnectNowReachesUpstream)
{
    std::string line;
    upstream_->command("listen 0");
    ASSERT_TRUE(upstream_->take("LISTENING", line, kTimeoutMs));
    unsigned port = 0;
    ASSERT_EQ(sscanf(line.c_str(), "LISTENING %u", &port), 1);

    createHost(nullptr, 1);
    ENetAddress server = ipv4Address("127.0.0.1", static_cast<uint16_t>(port));
    ENetPeer* peer = enet_host_connect(host_, &server, 1, 0);
    ASSERT_NE(peer, nullptr);
    Recorded connected{};
    ASSERT_TRUE(waitForEvent(ENET_EVENT_TYPE_CONNECT, connected));
    ASSERT_TRUE(upstream_->take("CONNECT", line, kTimeoutMs, [&] { pump(); }));

    // Sends the notice at once and resets the peer, with no local DISCONNECT event to wait for.
    // That is why the state is checked directly and the wait for upstream needs no pump.
    enet_peer_disconnect_now(peer, 42);
    EXPECT_EQ(peer->state, ENET_PEER_STATE_DISCONNECTED);
    ASSERT_TRUE(upstream_->take("DISCONNECT", line, kTimeoutMs));
    EXPECT_EQ(line, "DISCONNECT 42");
}

// Upstream's packet and then its DISCONNECT, both waiting in our socket for
// one receive pass: the packet is still handed out, ahead of the disconnect
// event. Also when that pass ran without an event to fill (as a send from
// another thread services the host), with the events taken afterwards.
TEST_P(InteropTest, PacketAheadOfDisconnectIsDelivered)
{
    std::string line;
    upstream_->command("listen 0");
    ASSERT_TRUE(upstream_->take("LISTENING", line, kTimeoutMs));
    unsigned port = 0;
    ASSERT_EQ(sscanf(line.c_str(), "LISTENING %u", &port), 1);
    createHost(nullptr, 1);
    ENetAddress server = ipv4Address("127.0.0.1", static_cast<uint16_t>(port));

    // Both rounds share a host with a single peer slot, so the second can connect only because the
    // first ends with the peer disconnected.
    for (const bool firstPassWithoutEvent : {false, true}) {
        SCOPED_TRACE(firstPassWithoutEvent ? "first pass without an event" : "first pass with an event");
        ENetPeer* peer = enet_host_connect(host_, &server, kChannels, kConnectData);
        ASSERT_NE(peer, nullptr);
        Recorded connected{};
        ASSERT_TRUE(waitForEvent(ENET_EVENT_TYPE_CONNECT, connected));
        ASSERT_TRUE(upstream_->take("CONNECT", line, kTimeoutMs, [&] { pump(); }));

        // We do not service until both have left upstream.
        upstream_->command("send 3 1 64 55");
        upstream_->command("disconnect " + std::to_string(kDisconnectData));
        // Serves as a barrier: the STATS answer follows the two commands before it. The wait gets
        // no pump, since servicing here could read the packet in an earlier pass than the
        // disconnect.
        upstream_->command("stats");
        ASSERT_TRUE(upstream_->take("STATS", line, kTimeoutMs));

        if (firstPassWithoutEvent) {
            // Without an event to fill, the host reads the socket but hands nothing out; what it
            // found must stay queued for the pumps below.
            ASSERT_GE(enet_host_service(host_, nullptr, 0), 0);
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
        // Pumps until the DISCONNECT is recorded; the packet must already be in the list by then.
        while (Clock::now() < deadline &&
               std::none_of(events_.begin(), events_.end(),
                            [](const Recorded& e) { return e.type == ENET_EVENT_TYPE_DISCONNECT; })) {
            pump();
        }
        // waitForEvent() removed the CONNECT, so exactly the packet and the disconnect remain, and
        // their positions show the order of delivery.
        ASSERT_EQ(events_.size(), 2U);
        EXPECT_EQ(events_[0].type, ENET_EVENT_TYPE_RECEIVE);
        EXPECT_EQ(events_[0].channelID, 3);
        EXPECT_EQ(events_[0].payload, makePayload(55, 64));
        EXPECT_EQ(events_[1].type, ENET_EVENT_TYPE_DISCONNECT);
        EXPECT_EQ(events_[1].data, kDisconnectData);
        EXPECT_EQ(peer->state, ENET_PEER_STATE_DISCONNECTED);
        // Needed for the next round, which again expects exactly two events.
        events_.clear();
    }
}

// Runs every test twice, with test names ending in Plain and Crc32.
INSTANTIATE_TEST_SUITE_P(Checksum, InteropTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Crc32" : "Plain"; });

}  // namespace
