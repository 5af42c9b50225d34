// Datagrams a hostile or broken sender might produce, fed to a host with one
// connected peer that a raw socket drives by hand. Each must be dropped (or
// stop its datagram) without touching the connection, and the connection must
// carry the next good datagram afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "Payload.h"
#include "RawPeer.h"

using namespace enettest;

namespace {

// Upper bound for a wait, not a fixed delay: the loops that use it stop as soon as the datagram,
// event or payload they wait for is there.
constexpr int kTimeoutMs = 3000;
constexpr uint8_t kChannels = 4;
// Copied into CONNECT in memory order instead of through put32(). seal() copies its seed from the
// same value in the same way, so both uses show the host identical bytes.
constexpr uint32_t kConnectID = 0x01EFCDAB;
constexpr uint32_t kConnectData = 0xC0FFEE;
// The two sessions differ on purpose in value: the host answers each with the next number modulo
// 4, so 1 becomes 2 and 2 becomes 3, and a mix-up of the two directions shows in the results.
constexpr uint8_t kConnectIncomingSession = 1;
constexpr uint8_t kConnectOutgoingSession = 2;

// Holds one real host and one RawPeer that talk over loopback. A test first calls handshake(),
// which fills in the session state of raw_ that later headers need, then usually settle(), so that
// old acknowledgements are not mistaken for new traffic. The host only works while drainHost()
// runs, so sending to it has no effect until a later pump or deliveredWithin(). The bool parameter
// selects whether both ends use the CRC-32 field.
class RawPeerFixture : public ::testing::TestWithParam<bool> {
protected:
    // Port 0 lets the system pick a free port, and address_ is read back from the host afterwards
    // so that raw_ knows where to send. Two peer slots are made but raw_ connects only once, which
    // leaves one slot free for the free-slot case. The checksum setting has to match on both ends
    // before the first datagram, since it changes the header length.
    void SetUp() override
    {
        ENetAddress bindAddress = ipv4Address("127.0.0.1", 0);
        host_ = enet_host_create(AF_INET, &bindAddress, 2, kChannels, 0, 0);
        ASSERT_NE(host_, nullptr);
        if (checksum())
            host_->checksum = enet_crc32;
        raw_.withChecksum = checksum();
        address_ = host_->address;
    }

    // Peer pointers taken from events_ point into the host, so none may be used after this.
    void TearDown() override { enet_host_destroy(host_); }

    bool checksum() const { return GetParam(); }

public:
    // Length of a header with a sent time: 2 bytes of peer ID word and 2 of sent time, plus 4 of
    // CRC when checksums are on. It is public, like connectDatagram(), because the case builders
    // reach the fixture through a plain RawPeerFixture reference.
    size_t headerSize() const { return checksum() ? 8 : 4; }

protected:
    // One pass without waiting, for use as the callback of RawPeer::receive(), which does the
    // waiting itself.
    void pump() { drainHost(host_, events_, 0); }

public:
    // Builds a whole CONNECT datagram: header, then a 48-byte command. Before the handshake the
    // header carries peer ID 0xFFF and the checksum seed is 0; afterwards it carries the learnt
    // values, so a caller that wants only the command must skip headerSize() bytes.
    Bytes connectDatagram()
    {
        Bytes datagram = raw_.header(0x0100);
        // Command number 2 with the 0x80 flag, which asks for an acknowledgement. Channel 0xFF is
        // used for commands that belong to the connection and not to a channel.
        put8(datagram, 0x82);
        put8(datagram, 0xFF);
        put16(datagram, 1);
        put16(datagram, 0);  // our index for the connection
        put8(datagram, kConnectIncomingSession);
        put8(datagram, kConnectOutgoingSession);
        // The requested MTU is larger than the 900 that the host's peer is expected to end up
        // with, so the test can see that the host's lower value wins.
        put32(datagram, 1400);
        put32(datagram, 65536);
        put32(datagram, kChannels);
        put32(datagram, 0);
        put32(datagram, 0);
        put32(datagram, 5000);
        put32(datagram, 2);
        put32(datagram, 2);
        datagram.insert(datagram.end(), reinterpret_cast<const uint8_t*>(&kConnectID),
                        reinterpret_cast<const uint8_t*>(&kConnectID) + 4);
        put32(datagram, kConnectData);
        raw_.seal(datagram);
        return datagram;
    }

protected:
    // Runs the handshake by hand and returns the VERIFY_CONNECT datagram.
    Bytes handshake()
    {
        raw_.sendTo(address_, connectDatagram());
        Bytes verify;
        EXPECT_TRUE(raw_.receive(verify, kTimeoutMs, [&] { pump(); }));
        // The host's reply uses the same header layout as ours, so the command starts at byte 4,
        // or at byte 8 with a checksum.
        size_t offset = headerSize();
        EXPECT_GE(verify.size(), offset + 44);
        // EXPECT_GE does not stop the function, so this return keeps the reads below inside the
        // buffer. Callers that index into the result check its size again.
        if (verify.size() < offset + 44)
            return verify;
        EXPECT_EQ(verify[offset], 0x83);

        // These three must be set before the acknowledgement is built: header() uses the peer ID
        // and session, and seal() switches its seed from 0 to the connect ID once the peer ID is
        // no longer 0xFFF. Byte 7 of the command is the session the host expects from us, byte 6
        // the one it sends with.
        raw_.remotePeerID = get16(verify, offset + 4);
        raw_.outgoingSession = verify[offset + 7];
        raw_.connectID = kConnectID;

        Bytes ack = raw_.header();
        // Acknowledges sequence number 1 on channel 0xFF and echoes the sent time, which is at
        // bytes 2 and 3 of the host's datagram.
        Bytes command = acknowledge(0xFF, 1, get16(verify, 2));
        ack.insert(ack.end(), command.begin(), command.end());
        raw_.seal(ack);
        raw_.sendTo(address_, ack);

        // The host reports the connection only after it has handled the acknowledgement, so it is
        // serviced in steps of 1 ms until the CONNECT event is recorded or the time is up. Tests
        // check connectedPeer() for null afterwards.
        const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
        while (Clock::now() < deadline && connectedPeer() == nullptr)
            drainHost(host_, events_, 1);
        return verify;
    }

    // Sends the raw peer a marker from the host's own socket: it arrives
    // after everything the host sent before it.
    Bytes sendMarker()
    {
        struct sockaddr_storage peer;
        socklen_t length = sizeof(peer);
        // The raw socket is bound to loopback, so its own name is the address at which the host's
        // socket can reach it.
        EXPECT_EQ(getsockname(raw_.socket(), reinterpret_cast<struct sockaddr*>(&peer), &length), 0);
        const Bytes marker = {'m', 'a', 'r', 'k'};
        EXPECT_EQ(sendto(host_->socket, marker.data(), marker.size(), 0, reinterpret_cast<struct sockaddr*>(&peer),
                         length),
                  static_cast<ssize_t>(marker.size()));
        return marker;
    }

    // Nothing more went out to the raw peer: the marker is the very next
    // datagram it gets.
    void expectNothingMoreSent()
    {
        Bytes marker = sendMarker();
        Bytes next;
        // No pump is passed, so the host is not serviced during the wait and cannot add datagrams
        // of its own. Only what was sent before the marker can come first.
        ASSERT_TRUE(raw_.receive(next, kTimeoutMs, nullptr));
        EXPECT_EQ(next, marker) << "one more datagram was sent";
    }

    // Lets the host send what it owes, then drops everything it has sent the
    // raw peer so far: the next datagram the peer reads is a fresh one.
    void settle()
    {
        // Servicing the host first lets pending acknowledgements go out ahead of the marker; sent
        // later, they would be read as fresh datagrams by the test.
        drainHost(host_, events_, 0);
        Bytes marker = sendMarker();
        Bytes next;
        // Ends at the marker or on a timeout. After a timeout, next still holds an older datagram
        // or is empty, so the comparison below fails.
        while (raw_.receive(next, kTimeoutMs, nullptr) && next != marker) {
        }
        EXPECT_EQ(next, marker) << "the marker never came";
    }

    // Finds the first recorded CONNECT, or null if there is none yet. This keeps working for the
    // whole test because deliveredWithin() removes only RECEIVE events.
    ENetPeer* connectedPeer()
    {
        for (const Recorded& event : events_)
            if (event.type == ENET_EVENT_TYPE_CONNECT)
                return event.peer;
        return nullptr;
    }

    // The header takes the current state of raw_, and sealing comes last because the CRC covers
    // the commands too.
    Bytes datagramWith(const Bytes& commands)
    {
        Bytes datagram = raw_.header();
        datagram.insert(datagram.end(), commands.begin(), commands.end());
        raw_.seal(datagram);
        return datagram;
    }

    // Collects the payloads delivered until `wanted` have arrived or waitMs has
    // passed, whichever is first. Datagrams from loopback are handled in the
    // order they were sent, so anything sent before the last wanted one has
    // been handled by the time it arrives.
    std::vector<Bytes> deliveredWithin(int waitMs, size_t wanted = SIZE_MAX)
    {
        std::vector<Bytes> delivered;
        const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        // Counts over all of events_, so payloads recorded by an earlier drain, for example during
        // settle(), count towards wanted as well.
        auto receivedCount = [&] {
            return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [](const Recorded& event) {
                return event.type == ENET_EVENT_TYPE_RECEIVE;
            }));
        };
        while (Clock::now() < deadline && receivedCount() < wanted) {
            drainHost(host_, events_, 1);
            Bytes ignored;
            struct pollfd descriptor = {raw_.socket(), POLLIN, 0};
            // Throws away the host's replies so that they do not pile up in the raw socket. A
            // zero-length recv() still takes one whole datagram off a UDP socket, and poll() with
            // timeout 0 keeps the loop from blocking.
            while (::poll(&descriptor, 1, 0) > 0 && recv(raw_.socket(), ignored.data(), 0, 0) >= 0) {
            }
        }
        // Takes the RECEIVE events out so that the next call starts from zero, and leaves the
        // others for connectedPeer(). erase() returns the next valid position, hence no increment
        // in that branch.
        for (auto it = events_.begin(); it != events_.end();) {
            if (it->type == ENET_EVENT_TYPE_RECEIVE) {
                delivered.push_back(it->payload);
                it = events_.erase(it);
            } else {
                ++it;
            }
        }
        return delivered;
    }

    ENetHost* host_ = nullptr;
    ENetAddress address_{};
    RawPeer raw_;
    // Grows with each drain of the host; deliveredWithin() is the one place that removes entries.
    std::vector<Recorded> events_;
};

// The accepting side answers with the session it will send with at offset 6
// (derived from CONNECT's incoming session) and the one it expects at offset 7.
TEST_P(RawPeerFixture, VerifyConnectCarriesSessionsInOrder)
{
    Bytes verify = handshake();
    ASSERT_GE(verify.size(), headerSize() + 44);
    size_t offset = headerSize();
    EXPECT_EQ(verify[offset + 6], (kConnectIncomingSession + 1) & 3);
    EXPECT_EQ(verify[offset + 7], (kConnectOutgoingSession + 1) & 3);

    ENetPeer* peer = connectedPeer();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->outgoingSessionID, (kConnectIncomingSession + 1) & 3);
    EXPECT_EQ(peer->incomingSessionID, (kConnectOutgoingSession + 1) & 3);
    EXPECT_EQ(peer->channelCount, kChannels);
    EXPECT_EQ(peer->mtu, 900U);
    // The first event is the CONNECT, and its data is the last field of our CONNECT command.
    EXPECT_EQ(events_.front().data, kConnectData);
    // The VERIFY_CONNECT header carries our session and our index for the connection.
    EXPECT_EQ(get16(verify, 0) & 0x0FFF, 0);
    // Bits 12 and 13 of the peer ID word hold the session, the low 12 bits the peer index. With
    // session 2 and index 0 those bits give 0x2000.
    EXPECT_EQ((get16(verify, 0) >> 12) & 3, (kConnectIncomingSession + 1) & 3);
}

// Relies on settle() to empty the raw socket, so that the next datagram read is the one
// enet_peer_disconnect_now() caused. The host is not serviced after the call, so the datagram must
// have gone out during the call itself.
TEST_P(RawPeerFixture, DisconnectNowSendsOneUnsequencedDisconnect)
{
    handshake();
    ENetPeer* peer = connectedPeer();
    ASSERT_NE(peer, nullptr);
    settle();

    enet_peer_disconnect_now(peer, 0xABCD);
    EXPECT_EQ(peer->state, ENET_PEER_STATE_DISCONNECTED);

    Bytes datagram;
    ASSERT_TRUE(raw_.receive(datagram, kTimeoutMs, nullptr));
    size_t offset = checksum() ? 6 : 2;  // no sent time: nothing in it wants an acknowledgement
    // A disconnect command is 8 bytes, so the exact size shows that it travels alone: 10 bytes in
    // all without a checksum, 14 with one.
    ASSERT_EQ(datagram.size(), offset + 8);
    // Command number 4 with the 0x40 flag for unsequenced, and without the 0x80 flag that would
    // ask for an acknowledgement.
    EXPECT_EQ(datagram[offset], 0x44);
    EXPECT_EQ(get32(datagram, offset + 4), 0xABCDU);
    expectNothingMoreSent();

    // Disconnecting an already disconnected peer sends nothing.
    enet_peer_disconnect_now(peer, 1);
    expectNothingMoreSent();
}

// An incomplete unreliable packet that a newer one overtakes is freed
// undelivered; the room it took in the waiting-data budget must come back, or
// enough such drops would refuse every later command and stall the stream.
TEST_P(RawPeerFixture, DroppedIncomingCommandsGiveBackTheirWaitingRoom)
{
    handshake();
    ENetPeer* peer = connectedPeer();
    ASSERT_NE(peer, nullptr);
    settle();
    // Starting from zero makes the later check meaningful: any rest found there comes from the
    // dropped fragment.
    ASSERT_EQ(peer->totalWaitingData, 0U);

    // Half of a 900-byte unreliable packet (unreliable number 1), then a whole
    // unreliable packet numbered 2, which makes the first one stale.
    Bytes half = sendFragment(0x0C, 0, 0, 1, 450, 2, 0, 900, 0, Bytes(450, 0x11));
    Bytes whole;
    put8(whole, 0x07);
    put8(whole, 0);
    put16(whole, 0);
    put16(whole, 2);
    put16(whole, 5);
    Bytes small = makePayload(7, 5);
    whole.insert(whole.end(), small.begin(), small.end());
    raw_.sendTo(address_, datagramWith(half));
    raw_.sendTo(address_, datagramWith(whole));

    // Waiting for the whole packet also proves that the fragment, sent before it, has been
    // handled.
    std::vector<Bytes> delivered = deliveredWithin(kTimeoutMs, 1);
    ASSERT_EQ(delivered.size(), 1U);
    EXPECT_EQ(delivered[0], small);
    EXPECT_EQ(peer->totalWaitingData, 0U);

    // With a budget of exactly the dropped packet's size, a reliable message
    // still gets through.
    host_->maximumWaitingData = 900;
    Bytes payload = makePayload(8, 40);
    raw_.sendTo(address_, datagramWith(sendReliable(0, 1, payload)));
    delivered = deliveredWithin(kTimeoutMs, 1);
    ASSERT_EQ(delivered.size(), 1U);
    EXPECT_EQ(delivered[0], payload);
}

// One bad datagram with the way to build and send it. Cases with checksumOnly are skipped in the
// run without checksums, where the field they damage does not exist.
struct MalformedCase {
    const char* name;
    bool checksumOnly;
    // Builds the bad datagram; `good` is a valid SEND_RELIABLE that follows in the
    // same datagram where the case allows, and must not be delivered.
    std::function<Bytes(RawPeerFixture&, RawPeer&, const Bytes& good, uint16_t sequence)> build;
    // Sends the built bytes from a second socket. They carry the right peer ID, session and CRC,
    // so the source address is the one thing that is wrong.
    bool fromStranger;
};

// Adds no sent time, checksum field or seal of its own, so the result can be shorter than the
// header its flag bits announce.
Bytes withHeaderWord(uint16_t word, const Bytes& rest)
{
    Bytes datagram;
    put16(datagram, word);
    datagram.insert(datagram.end(), rest.begin(), rest.end());
    return datagram;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Reads the peer ID and session from raw at the time of the call, so a case can change them,
// build, and put them back.
Bytes sealed(RawPeer& raw, const Bytes& commands)
{
    Bytes datagram = raw.header();
    datagram.insert(datagram.end(), commands.begin(), commands.end());
    raw.seal(datagram);
    return datagram;
}

// Uses length for both the length field and the payload, on channel 0. The command's size is
// therefore consistent, and only the fragment fields chosen by the caller are wrong.
Bytes fragment(uint8_t commandByte, uint16_t sequence, uint16_t start, uint32_t count, uint32_t number, uint32_t total,
               uint32_t offset, size_t length)
{
    return sendFragment(commandByte, 0, sequence, start, static_cast<uint16_t>(length), count, number, total, offset,
                        Bytes(length, 0x5A));
}

// Adds nothing; it gives the malformed cases a suite of their own.
class MalformedDatagramTest : public RawPeerFixture {};

// Runs the cases one after another over a single connection, so harm done by one would also show
// in those after it. After each bad datagram a good one must arrive with its payload intact, the
// peer must still be connected and no waiting data may remain.
TEST_P(MalformedDatagramTest, IsDroppedAndConnectionSurvives)
{
    handshake();
    ENetPeer* peer = connectedPeer();
    ASSERT_NE(peer, nullptr);
    settle();

    const MalformedCase cases[] = {
        {"one byte", false, [](auto&, RawPeer&, const Bytes&, uint16_t) { return Bytes{0x80}; }, false},
        {"sent time announced, not present", false,
         [](auto&, RawPeer& raw, const Bytes&, uint16_t) { return withHeaderWord(static_cast<uint16_t>(0x8000 | raw.remotePeerID | raw.outgoingSession << 12), {0x12}); },
         false},
        {"checksum announced, not present", true,
         [](auto&, RawPeer& raw, const Bytes&, uint16_t) {
             // Six bytes: the ID word, a sent time and two more. The header needs eight when a
             // checksum is in use, so the CRC field is cut in half.
             return withHeaderWord(static_cast<uint16_t>(0x8000 | raw.remotePeerID | raw.outgoingSession << 12), {0x12, 0x34, 0, 0});
         },
         false},
        {"peer ID beyond the peer array", false,
         [](auto&, RawPeer& raw, const Bytes& good, [[maybe_unused]] uint16_t seq) {
             // raw_ is shared with the good datagrams that follow, so the real ID has to be
             // restored. The CRC is still seeded with the connect ID, since 100 is not 0xFFF.
             uint16_t saved = raw.remotePeerID;
             raw.remotePeerID = 100;
             Bytes datagram = sealed(raw, good);
             raw.remotePeerID = saved;
             return datagram;
         },
         false},
        {"peer ID of a free slot", false,
         [](auto&, RawPeer& raw, const Bytes& good, [[maybe_unused]] uint16_t seq) {
             uint16_t saved = raw.remotePeerID;
             raw.remotePeerID = 1;
             Bytes datagram = sealed(raw, good);
             raw.remotePeerID = saved;
             return datagram;
         },
         false},
        {"wrong session", false,
         [](auto&, RawPeer& raw, const Bytes& good, [[maybe_unused]] uint16_t seq) {
             // Sessions are two bits wide, so the next one wraps: 3 becomes 0.
             uint8_t saved = raw.outgoingSession;
             raw.outgoingSession = static_cast<uint8_t>((saved + 1) & 3);
             Bytes datagram = sealed(raw, good);
             raw.outgoingSession = saved;
             return datagram;
         },
         false},
        {"compressed without a compressor", false,
         [](auto&, RawPeer& raw, const Bytes& good, [[maybe_unused]] uint16_t seq) {
             Bytes datagram = sealed(raw, good);
             // 0x40 in the first byte is bit 14 of the ID word, the flag for a compressed
             // datagram. The CRC covers this byte, so the datagram is sealed again; otherwise the
             // checksum run would test a bad checksum instead.
             datagram[0] |= 0x40;
             raw.seal(datagram);
             return datagram;
         },
         false},
        {"checksum mismatch", true,
         [](auto&, RawPeer& raw, const Bytes& good, [[maybe_unused]] uint16_t seq) {
             Bytes datagram = sealed(raw, good);
             // Byte 4 is the first byte of the CRC field, after the ID word and the sent time.
             datagram[4] ^= 0x01;
             return datagram;
         },
         false},
        {"datagram from another address", false,
         [](auto&, RawPeer& raw, const Bytes& good, [[maybe_unused]] uint16_t seq) { return sealed(raw, concat({good, disconnectCommand(0x44, 9)})); },
         true},
        {"command header cut short", false,
         [](auto&, RawPeer& raw, const Bytes&, uint16_t) { return sealed(raw, Bytes{0x86, 0x00, 0x00}); }, false},
        {"invalid command number", false,
         [](auto&, RawPeer& raw, const Bytes& good, [[maybe_unused]] uint16_t seq) { return sealed(raw, concat({Bytes{0x0D, 0, 0, 0}, good})); }, false},
        {"command longer than the datagram", false,
         [](auto&, RawPeer& raw, const Bytes&, uint16_t) { return sealed(raw, Bytes{0x8B, 0xFF, 0, 1, 0, 0}); }, false},
        {"payload length past the end", false,
         [](auto&, RawPeer& raw, const Bytes& good, [[maybe_unused]] uint16_t seq) {
             // Byte 4 of SEND_RELIABLE is the high byte of the length. A 40-byte payload has
             // 0x0028 there, which becomes 0x1028, or 4136.
             Bytes bad = good;
             bad[4] = 0x10;  // claims 4096 + n bytes
             return sealed(raw, bad);
         },
         false},
        {"channel beyond the peer's channels", false,
         [](auto&, RawPeer& raw, const Bytes& good, [[maybe_unused]] uint16_t seq) {
             Bytes bad = good;
             // Channels count from 0, so kChannels is the first number out of range.
             bad[1] = kChannels;
             return sealed(raw, concat({bad, good}));
         },
         false},
        {"fragment number not below count", false,
         [](auto&, RawPeer& raw, const Bytes& good, [[maybe_unused]] uint16_t seq) { return sealed(raw, concat({fragment(0x88, seq, seq, 2, 2, 100, 0, 50), good})); },
         false},
        {"fragment offset past total", false,
         [](auto&, RawPeer& raw, const Bytes& good, [[maybe_unused]] uint16_t seq) { return sealed(raw, concat({fragment(0x88, seq, seq, 2, 1, 100, 100, 50), good})); },
         false},
        {"fragment runs past total", false,
         [](auto&, RawPeer& raw, const Bytes& good, [[maybe_unused]] uint16_t seq) { return sealed(raw, concat({fragment(0x88, seq, seq, 2, 1, 100, 60, 50), good})); },
         false},
        {"fragment total below count", false,
         [](auto&, RawPeer& raw, const Bytes& good, [[maybe_unused]] uint16_t seq) { return sealed(raw, concat({fragment(0x88, seq, seq, 1000000, 0, 1, 0, 1), good})); },
         false},
        {"fragment count above the limit", false,
         [](auto&, RawPeer& raw, const Bytes& good, [[maybe_unused]] uint16_t seq) {
             // The total is larger than the count here, so the count is at fault and not the
             // relation between the two, which has its own case.
             return sealed(raw, concat({fragment(0x88, seq, seq, 2000000, 0, 4000000, 0, 8), good}));
         },
         false},
        {"empty fragment", false,
         [](auto&, RawPeer& raw, const Bytes& good, [[maybe_unused]] uint16_t seq) { return sealed(raw, concat({fragment(0x88, seq, seq, 2, 0, 100, 0, 0), good})); },
         false},
        {"unreliable fragment total below count", false,
         [](auto&, RawPeer& raw, const Bytes& good, [[maybe_unused]] uint16_t seq) { return sealed(raw, concat({fragment(0x0C, static_cast<uint16_t>(seq - 1), 1, 1000000, 0, 1, 0, 1), good})); },
         false},
        {"unreliable fragment count above the limit", false,
         [](auto&, RawPeer& raw, const Bytes& good, [[maybe_unused]] uint16_t seq) {
             // The unreliable cases use seq - 1, the number of the last good reliable message, or
             // 0 for the first. The fragment then does not refer to a reliable message that has
             // yet to arrive.
             return sealed(raw, concat({fragment(0x0C, static_cast<uint16_t>(seq - 1), 1, 2000000, 0, 4000000, 0, 8), good}));
         },
         false},
        {"unreliable fragment runs past total", false,
         [](auto&, RawPeer& raw, const Bytes& good, [[maybe_unused]] uint16_t seq) { return sealed(raw, concat({fragment(0x0C, static_cast<uint16_t>(seq - 1), 1, 2, 1, 100, 60, 50), good})); },
         false},
        {"second CONNECT on a known peer", false,
         [](RawPeerFixture& fixture, RawPeer& raw, const Bytes& good, uint16_t) {
             // Cuts off the header that connectDatagram() made and puts the bare CONNECT command
             // behind a header with the known peer ID.
             Bytes connect = fixture.connectDatagram();
             return sealed(raw, concat({Bytes(connect.begin() + static_cast<long>(fixture.headerSize()), connect.end()), good}));
         },
         false},
    };

    RawPeer stranger;
    // Reliable numbers start at 1 and must have no gaps. A skipped case leaves the loop body
    // before the increment, so it uses up no number.
    uint16_t sequence = 1;
    for (const MalformedCase& malformed : cases) {
        SCOPED_TRACE(malformed.name);
        if (malformed.checksumOnly && !checksum())
            continue;

        // The sequence number is also the seed, so each round expects a different payload.
        Bytes payload = makePayload(sequence, 40);
        Bytes good = sendReliable(0, sequence, payload);
        Bytes bad = malformed.build(*this, raw_, good, sequence);
        if (malformed.fromStranger) {
            stranger.remotePeerID = raw_.remotePeerID;
            stranger.outgoingSession = raw_.outgoingSession;
            stranger.connectID = raw_.connectID;
            stranger.withChecksum = raw_.withChecksum;
            stranger.sendTo(address_, bad);
        } else {
            raw_.sendTo(address_, bad);
        }

        // The good command goes out under the same sequence number as the copy given to the
        // builder, so the stream continues without a gap.
        raw_.sendTo(address_, datagramWith(good));
        std::vector<Bytes> delivered = deliveredWithin(kTimeoutMs, 1);
        EXPECT_EQ(peer->state, ENET_PEER_STATE_CONNECTED);
        // Stops the test at once, because the next line needs an element to read.
        ASSERT_EQ(delivered.size(), 1U);
        EXPECT_EQ(delivered[0], payload);
        EXPECT_EQ(peer->totalWaitingData, 0U);
        ++sequence;
    }
}

INSTANTIATE_TEST_SUITE_P(Checksum, RawPeerFixture, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Crc32" : "Plain"; });
// Instantiation goes by suite, so the derived fixture needs its own; the one above does not cover
// it.
INSTANTIATE_TEST_SUITE_P(Checksum, MalformedDatagramTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Crc32" : "Plain"; });

}  // namespace
