// The five rich-presence calls against a real Unix-socket peer speaking the
// chat client's local IPC (presencepeer.py), started in a temporary
// $XDG_RUNTIME_DIR.
#include "platform/discord-rpc/discord_rpc.h"

#include "PresencePeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <unistd.h>

using namespace PresenceTest;

namespace {

// Runs the rich-presence client against a scripted peer process and compares what the two sides
// saw. The client's callbacks append to one file-wide list, the peer's reports are read through
// Peer, and a test pumps both until a condition over them holds. Each test has a peer listening
// before it initializes the client, and fixture tests then make updates through show. The list
// outlives a single test, so it is cleared before a test relies on it.
struct Heard {
    std::string kind;
    int code;
    std::string text;
};
// The handlers receive no context argument, so what they hear is gathered at file scope, in the
// order of the calls.
std::vector<Heard> s_Heard;

// Copies the name, so the entry does not depend on the user object once the callback has returned.
// Ready carries no code, hence the 0.
void onReady(const DiscordUser* user)
{
    s_Heard.push_back({"ready", 0, user->username});
}
// Builds a std::string from message, as onErrored does, so the client must pass a non-null
// pointer.
void onDisconnected(int code, const char* message)
{
    s_Heard.push_back({"disconnected", code, message});
}
void onErrored(int code, const char* message)
{
    s_Heard.push_back({"errored", code, message});
}

// Returns a number rather than a yes or no, so that tests also notice a callback that came twice.
int countHeard(const std::string& kind)
{
    int count = 0;
    for (const Heard& h : s_Heard) {
        count += h.kind == kind;
    }
    return count;
}

// m_Dir is destroyed after TearDown, so $XDG_RUNTIME_DIR still names the temporary directory while
// Discord_Shutdown runs. The Peer is a local of the test body and is already gone by then.
class DiscordRpcPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        s_Heard.clear();
    }
    void TearDown() override { Discord_Shutdown(); }

    static void initialize()
    {
        // The empty braces null every handler that is not set below.
        DiscordEventHandlers handlers = {};
        handlers.ready = onReady;
        handlers.disconnected = onDisconnected;
        handlers.errored = onErrored;
        // HandshakeFirstAndNothingElseBeforeReady expects this same id in the handshake; change
        // both together.
        Discord_Initialize("123456", &handlers, 0, nullptr);
    }

    // Only the state differs between updates, because Peer::showing tells them apart by it. The
    // presence borrows the string's characters, so state has to live until the call returns.
    static void show(const std::string& state)
    {
        DiscordRichPresence presence = {};
        presence.state = state.c_str();
        presence.startTimestamp = 1700000000;
        presence.largeImageKey = "icon";
        Discord_UpdatePresence(&presence);
    }

    // Each round runs the callbacks, then reads the reports, then asks done, so done may combine
    // s_Heard with the peer's reports. False means the deadline passed or the peer exited with
    // done still unmet.
    bool pumpUntil(Peer& peer, const std::function<bool()>& done)
    {
        return peer.waitFor(done, [] { Discord_RunCallbacks(); });
    }

    RuntimeDir m_Dir;
};

TEST_F(DiscordRpcPeer, HandshakeFirstAndNothingElseBeforeReady)
{
    Peer peer(m_Dir, 0, "holdready");
    ASSERT_TRUE(peer.start());
    initialize();
    show("Streaming Early");
    ASSERT_TRUE(pumpUntil(peer, [&] { return !peer.matching("waiting").isEmpty(); }));

    // Everything the client writes is in the peer's socket once the call
    // returns; the peer looks at it before it sends READY.
    show("Streaming Later");
    // Several rounds give the client every chance to send the presence too early, which
    // before_ready would then reveal.
    for (int i = 0; i < 5; ++i) {
        Discord_RunCallbacks();
    }
    peer.sendLine();
    ASSERT_TRUE(pumpUntil(peer, [&] { return countHeard("ready") == 1 && peer.showing("Streaming Later"); }));

    const QList<QJsonObject> handshakes = peer.frames(0);
    ASSERT_EQ(handshakes.size(), 1);
    // Compares the whole object, so an additional key in the handshake fails as well.
    EXPECT_EQ(handshakes[0].value("json").toObject(), (QJsonObject{{"v", 1}, {"client_id", "123456"}}));
    for (const QJsonObject& frame : peer.matching("frame")) {
        EXPECT_FALSE(frame.value("before_ready").toBool()) << frame.value("raw").toString().toStdString();
    }
    // Index 0 exists because the wait above saw a ready; it must also be the first callback heard.
    EXPECT_EQ(s_Heard[0].text, "tester");
    EXPECT_EQ(peer.setActivities().size(), 1) << "only the newest presence is sent after READY";
}

TEST_F(DiscordRpcPeer, PingIsAnsweredWithTheSamePayload)
{
    Peer peer(m_Dir, 0, "ping");
    ASSERT_TRUE(peer.start());
    initialize();
    show("Streaming Pinged");
    ASSERT_TRUE(pumpUntil(peer, [&] { return !peer.matching("pong").isEmpty() && peer.showing("Streaming Pinged"); }));
    EXPECT_TRUE(peer.matching("pong").first().value("match").toBool());
    EXPECT_EQ(countHeard("disconnected"), 0);
    // Connection 0 matches all connections, so equal counts mean that no update arrived on a
    // second one.
    EXPECT_EQ(peer.setActivities(1).size(), peer.setActivities().size()) << "still on the first connection";
}

TEST_F(DiscordRpcPeer, FramesWrittenByteByByteAreReassembled)
{
    Peer peer(m_Dir, 0, "split");
    ASSERT_TRUE(peer.start());
    initialize();
    show("Streaming Split");
    ASSERT_TRUE(pumpUntil(peer, [&] { return countHeard("ready") == 1 && peer.showing("Streaming Split"); }));
    // The reply to SET_ACTIVITY trickles in too; a second update needs both
    // to have been read without complaint.
    show("Streaming Split 2");
    ASSERT_TRUE(pumpUntil(peer, [&] { return peer.showing("Streaming Split 2"); }));
    EXPECT_EQ(countHeard("disconnected"), 0);
    EXPECT_EQ(peer.matching("accepted").size(), 1);
}

// One way for the peer to misbehave, passed to its script by name, and the code onDisconnected
// must then receive.
struct BadPeerCase {
    const char* scenario;
    int code;
};

void PrintTo(const BadPeerCase& c, std::ostream* out)
{
    *out << c.scenario;
}

// WithParamInterface adds GetParam to the existing fixture; TestWithParam would bring in a second
// ::testing::Test base.
class DiscordRpcBadPeer : public DiscordRpcPeer, public ::testing::WithParamInterface<BadPeerCase>
{
};

TEST_P(DiscordRpcBadPeer, DisconnectsThenReconnectsAndShowsAgain)
{
    Peer peer(m_Dir, 0, GetParam().scenario);
    ASSERT_TRUE(peer.start());
    initialize();
    show("Streaming Game");
    // show was called just once, so seeing the state on connection 2 means the client kept the
    // presence and sent it again by itself.
    ASSERT_TRUE(pumpUntil(peer, [&] { return countHeard("disconnected") == 1 && peer.showing("Streaming Game", 2); }));
    EXPECT_TRUE(peer.closed(1));
    // Points into s_Heard, which is fine as long as no callback runs after the wait and makes the
    // vector grow.
    const Heard* dropped = nullptr;
    for (const Heard& h : s_Heard) {
        if (h.kind == "disconnected") {
            dropped = &h;
        }
    }
    ASSERT_NE(dropped, nullptr);
    EXPECT_EQ(dropped->code, GetParam().code);
    EXPECT_FALSE(dropped->text.empty());
    EXPECT_EQ(countHeard("ready"), 2);
}

INSTANTIATE_TEST_SUITE_P(Frames, DiscordRpcBadPeer,
                         ::testing::Values(BadPeerCase{"huge", DISCORD_ERR_PROTOCOL},
                                           BadPeerCase{"unknown_opcode", DISCORD_ERR_PROTOCOL},
                                           BadPeerCase{"bad_json", DISCORD_ERR_PROTOCOL},
                                           BadPeerCase{"not_object", DISCORD_ERR_PROTOCOL},
                                           BadPeerCase{"garbage", DISCORD_ERR_PROTOCOL},
                                           BadPeerCase{"pingflood", DISCORD_ERR_PEER_STALLED}),
                         [](const ::testing::TestParamInfo<BadPeerCase>& info) {
                             // Test names should be free of underscores in gtest, so bad_json
                             // becomes badjson.
                             std::string name = info.param.scenario;
                             name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                             return name;
                         });

TEST_F(DiscordRpcPeer, StalledPeerNeverBlocksAndGetsTheNewestPresence)
{
    Peer peer(m_Dir, 0, "stall");
    ASSERT_TRUE(peer.start());
    initialize();
    // Waits for the stall report too, so that the updates meet a peer that has already stalled.
    ASSERT_TRUE(pumpUntil(peer, [&] { return countHeard("ready") == 1 && !peer.matching("stalled").isEmpty(); }));

    // Far more than the socket holds: were any call to wait for the peer,
    // this would never finish.
    const int updates = 3000;
    for (int i = 0; i < updates; ++i) {
        // The dots make each state at least 106 characters long, so 3000 updates carry over
        // 300,000 bytes of state text alone.
        show("Game " + std::to_string(i) + std::string(100, '.'));
        Discord_RunCallbacks();
    }
    peer.sendLine();
    const QString newest = QString("Game %1").arg(updates - 1) + QString(100, '.');
    ASSERT_TRUE(pumpUntil(peer, [&] { return peer.showing(newest); }));
    EXPECT_EQ(countHeard("disconnected"), 0);
}

TEST_F(DiscordRpcPeer, ShutdownWithAStalledPeerReturns)
{
    Peer peer(m_Dir, 0, "stall");
    ASSERT_TRUE(peer.start());
    initialize();
    ASSERT_TRUE(pumpUntil(peer, [&] { return countHeard("ready") == 1 && !peer.matching("stalled").isEmpty(); }));
    for (int i = 0; i < 3000; ++i) {
        show("Game " + std::to_string(i) + std::string(100, '.'));
    }
    Discord_ClearPresence();
    // TearDown calls Discord_Shutdown once more, so a second shutdown has to be harmless.
    Discord_Shutdown();
    peer.sendLine();
    ASSERT_TRUE(pumpUntil(peer, [&] { return peer.closed(1); }));
    for (const QJsonObject& frame : peer.matching("frame")) {
        EXPECT_TRUE(frame.value("utf8").toBool());
        EXPECT_FALSE(frame.value("bad_json").toBool());
    }
}

TEST_F(DiscordRpcPeer, SocketOfAnotherUserIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the peer as another user";
    }
    if (access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "setpriv is not installed";
    }
    ASSERT_TRUE(m_Dir.openToEveryone());
    const uid_t nobody = 65534;
    Peer foreign(m_Dir, 0, "normal", nobody);
    ASSERT_TRUE(foreign.start());
    // Confirms that the change of user took effect; otherwise the refusal below would be tested
    // against the wrong owner.
    ASSERT_EQ(foreign.matching("listening").first().value("uid").toInt(), int(nobody));

    initialize();
    show("Streaming Private");
    ASSERT_TRUE(foreign.waitFor([&] { return foreign.closed(1); }, [] { Discord_RunCallbacks(); }));
    EXPECT_TRUE(foreign.matching("frame").isEmpty()) << "nothing may be written to another user's socket";

    // The next socket is ours: the client moves on to it.
    Peer own(m_Dir, 1, "normal");
    ASSERT_TRUE(own.start());
    ASSERT_TRUE(pumpUntil(own, [&] { return countHeard("ready") == 1 && own.showing("Streaming Private"); }));
    // Whatever the foreign peer accepted meanwhile got nothing either.
    foreign.waitFor([] { return true; }, [] {});
    // The waitFor above is true at once but still reads pending reports; waiting on own never
    // reads those of foreign.
    EXPECT_TRUE(foreign.matching("frame").isEmpty());
}

// Uses no fixture, so the directory, the clearing of s_Heard and the last shutdown are handled
// here.
TEST(DiscordRpc, CallsWithoutInitializeDoNothing)
{
    RuntimeDir dir;
    ASSERT_TRUE(dir.isValid());
    Peer peer(dir, 0, "normal");
    ASSERT_TRUE(peer.start());

    DiscordRichPresence presence = {};
    presence.state = "Streaming Nothing";
    Discord_UpdatePresence(&presence);
    Discord_RunCallbacks();
    Discord_ClearPresence();
    Discord_Shutdown();

    // Connections are made inside the calls: had any of them connected, the
    // peer would have accepted that connection before this one.
    s_Heard.clear();
    DiscordEventHandlers handlers = {};
    handlers.ready = onReady;
    Discord_Initialize("1", &handlers, 0, nullptr);
    ASSERT_TRUE(peer.waitFor([&] { return countHeard("ready") == 1 && !peer.matching("accepted").isEmpty(); },
                             [] { Discord_RunCallbacks(); }));
    Discord_Shutdown();
    EXPECT_EQ(peer.matching("accepted").size(), 1);
    // The update made before Discord_Initialize must not be stored and sent once a connection
    // exists.
    EXPECT_TRUE(peer.setActivities().isEmpty());
}

} // namespace
