// The input stream against a real host end: the control stream runs to the
// upstream-ENet host process on loopback, and the host's received bytes are
// opened here with OpenSSL (chained CBC, GCM with the IV taken from the
// previous ciphertext, or the control envelope of the newest hosts).
#include "InputTestSupport.h"
#include "ThreadWatch.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

using namespace controltest;
using namespace inputtest;

namespace {

struct Received {
    int channel = -1;
    uint32_t flags = 0;
    Bytes wire;   // the control message payload as it arrived
    Bytes packet; // the input packet, decrypted
    bool marker = false; // the search ended at the marker message
};

// A control message type nothing else uses: sent after everything else, it
// tells the reader that no earlier message is still on its way.
constexpr uint16_t kMarkerType = 0x7E7E;

class InputPeer : public ::testing::Test {
public:
    void SetUp() override { FakeClock::get().install(); }

    // Control stream to a fresh host process, then the input stream.
    void connect(const char* version, uint32_t features = 0)
    {
        setUpInputGlobals(version, features);
        host = std::make_unique<HostProcess>();
        ASSERT_TRUE(listenOnLoopback(*host));
        std::string line;

        ASSERT_EQ(enet_initialize(), 0);
        ASSERT_EQ(initializeControlStream(), 0);
        controlInitializedHere = true;
        ASSERT_EQ(startControlStream(), 0);
        controlStarted = true;
        ASSERT_TRUE(host->take("CONNECT ", line));

        if (controlState.profile.encrypted) {
            opener.reset();
        }
        else {
            opener = std::make_unique<InputOpener>(HostProfile.inputGcm ? InputOpener::Gcm : InputOpener::Cbc);
        }
        initializeInputStream();
        inputInitialized = true;
        ASSERT_EQ(startInputStream(), 0);
        inputStarted = true;
    }

    void stopInput()
    {
        if (inputStarted) {
            stopInputStream();
            inputStarted = false;
        }
    }

    void TearDown() override
    {
        FakeClock::get().release();
        stopInput();
        if (controlStarted) {
            stopControlStream();
        }
        if (inputInitialized) {
            destroyInputStream();
        }
        if (controlInitializedHere) {
            destroyControlStream();
            enet_deinitialize();
        }
        host.reset();
        FakeClock::uninstall();
    }

    // The next input message the host received, opened.
    // With a marker sent (sendMarker), the search ends there instead.
    bool next(Received* r, int timeoutMs = 10000)
    {
        uint16_t inputType = controlState.profile.types[CTRL_IDX_INPUT];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            Bytes bytes;
            if (!host->receive(&r->channel, &bytes, timeoutMs, &r->flags)) {
                return false;
            }
            uint16_t type = 0;
            Bytes payload;
            if (controlState.profile.encrypted) {
                uint32_t sequence = 0;
                if (!clientOpen(bytes, false, &sequence, &type, &payload)) {
                    ADD_FAILURE() << "control envelope did not open";
                    return false;
                }
            }
            else {
                if (bytes.size() < 2) {
                    continue;
                }
                type = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
                payload.assign(bytes.begin() + 2, bytes.end());
            }
            if (type == kMarkerType) {
                r->marker = true;
                return false;
            }
            if (type != inputType) {
                continue; // loss statistics, pings, Start A and B
            }
            r->wire = payload;
            if (opener == nullptr) {
                r->packet = payload;
                return true;
            }
            return opener->open(payload, &r->packet);
        }
        return false;
    }

    // Sends the marker behind everything the client has sent: the host gets
    // the control messages in the order they went out.
    void sendMarker()
    {
        const uint8_t payload[1] = {0};
        ASSERT_TRUE(sendControlMessage(kMarkerType, sizeof(payload), payload, 0, ENET_PACKET_FLAG_RELIABLE, false));
    }

    // The next packet must be exactly this one.
    void expectPacket(const Bytes& expected, const std::string& what)
    {
        Received r;
        ASSERT_TRUE(next(&r)) << what << ": nothing received";
        EXPECT_EQ(hex(r.packet), hex(expected)) << what;
    }

    // Stops the sender inside a rate-limit pause: a first position goes
    // out, a second one is taken and waits there until release().
    void holdSender()
    {
        FakeClock::get().hold();
        // Far enough from the last send that the first position never waits.
        FakeClock::get().advance(10);
        ASSERT_EQ(CsSendMousePositionEvent(1, 1, 100, 100), 0);
        Received r;
        ASSERT_TRUE(next(&r));
        ASSERT_EQ(CsSendMousePositionEvent(2, 2, 100, 100), 0);
        ASSERT_TRUE(FakeClock::get().waitUntilSleeping());
    }

    // Lets the sender go; the held position is delivered first.
    void releaseSender()
    {
        FakeClock::get().release();
        expectPacket(position(2, 2, 100, 100), "held position");
    }

    std::unique_ptr<HostProcess> host;
    std::unique_ptr<InputOpener> opener;
    bool controlInitializedHere = false;
    bool controlStarted = false;
    bool inputInitialized = false;
    bool inputStarted = false;
};

struct Case {
    const char* what;
    std::function<int()> call;
    std::vector<Bytes> packets; // what the host receives, in order
    int result = 0;
};

void runTable(InputPeer* test, const std::vector<Case>& table,
              const std::function<void(InputPeer*, const std::string&, const Bytes&)>& expect)
{
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.result);
        for (const Bytes& p : c.packets) {
            expect(test, c.what, p);
        }
    }
}

} // namespace

// Generation 5: every kind that host takes, each decrypted from the CBC
// chain; a kind it lacks is refused before anything is queued.
TEST_F(InputPeer, Generation5PacketsInChainedCbc)
{
    connect("5.0.0");
    const std::vector<Case> table = {
        {"relative move", [] { return CsSendMouseMoveEvent(-3, 300); }, {relative(7, -3, 300)}},
        {"position", [] { return CsSendMousePositionEvent(640, -5, 1280, 720); }, {position(640, -5, 1280, 720)}},
        {"button press", [] { return CsSendMouseButtonEvent(MOUSE_PRESS, MOUSE_BUTTON_LEFT); }, {pkt(8, {1})}},
        {"button release", [] { return CsSendMouseButtonEvent(MOUSE_RELEASE, MOUSE_BUTTON_X2); }, {pkt(9, {5})}},
        {"key press shift", [] { return CsSendKeyboardEvent2(static_cast<short>(0x80A0), KEY_PRESS, 0, 1); },
         {pkt(3, {0, 0xA0, 0x80, 0x01, 0, 0})}},
        {"key release win", [] { return CsSendKeyboardEvent(static_cast<short>(0x805B), KEY_RELEASE, 0x08); },
         {pkt(4, {0, 0x5B, 0x80, 0x00, 0, 0})}},
        {"key release rshift", [] { return CsSendKeyboardEvent(static_cast<short>(0x80A1), KEY_RELEASE, 0x03); },
         {pkt(4, {0, 0xA1, 0x80, 0x02, 0, 0})}},
        {"key ctrl alt", [] { return CsSendKeyboardEvent(static_cast<short>(0x80A2), KEY_PRESS, 0); },
         {pkt(3, {0, 0xA2, 0x80, 0x02, 0, 0})}},
        {"key ralt up", [] { return CsSendKeyboardEvent(static_cast<short>(0x80A5), KEY_RELEASE, 0x04); },
         {pkt(4, {0, 0xA5, 0x80, 0x00, 0, 0})}},
        {"scroll, every amount as it comes", [] { return CsSendHighResScrollEvent(50); }, {scroll(10, 50)}},
        {"scroll clicks", [] { return CsSendScrollEvent(-2); }, {scroll(10, -240)}},
        {"text", [] { return CsSendUtf8TextEvent("h\xC3\xA9", 3); },
         {pkt(0x17, {'h'}), pkt(0x17, {0xC3, 0xA9})}},
        {"gamepad, misc adds guide", [] { return CsSendMultiControllerEvent(5, 0x21, 0x201000, 10, 20, -1, 2, -3, 4); },
         {gamepad(12, 1, 0x1, 0x1400, 10, 20, -1, 2, -3, 4, 0)}},
        {"arrival gives the zero state only",
         [] { return CsSendControllerArrivalEvent(2, 0x7, 1, 0xFFFF, 0x100); },
         {gamepad(12, 2, 0x7, 0, 0, 0, 0, 0, 0, 0, 0)}},
        {"hscroll refused", [] { return CsSendHighResHScrollEvent(0); }, {}, INPUT_UNSUPPORTED},
        {"touch refused", [] { return CsSendTouchEvent(TOUCH_DOWN, 1, 0, 0.5f, 0.5f, 0, 0, 0); }, {},
         INPUT_UNSUPPORTED},
        {"pen refused", [] { return CsSendPenEvent(TOUCH_DOWN, 1, 0, 0, 0, 0.5f, 0.5f, 0, 0, 0); }, {},
         INPUT_UNSUPPORTED},
        {"battery refused", [] { return CsSendControllerBatteryEvent(0, 2, 50); }, {}, INPUT_UNSUPPORTED},
        {"motion type checked first", [] { return CsSendControllerMotionEvent(0, 3, 0, 0, 0); }, {},
         INPUT_BAD_ARGUMENT},
        {"motion refused", [] { return CsSendControllerMotionEvent(0, MOTION_GYROSCOPE, 0, 0, 0); }, {},
         INPUT_UNSUPPORTED},
        {"controller touch refused", [] { return CsSendControllerTouchEvent(0, TOUCH_DOWN, 1, 0, 0, 0); }, {},
         INPUT_UNSUPPORTED},
    };
    runTable(this, table, [](InputPeer* t, const std::string& what, const Bytes& p) {
        SCOPED_TRACE(what);
        Received r;
        ASSERT_TRUE(t->next(&r));
        EXPECT_EQ(hex(r.packet), hex(p));
        EXPECT_EQ(r.wire.size() % 16, 4u);
    });

    // The chain runs on: the same packet twice is two different ciphertexts.
    ASSERT_EQ(CsSendKeyboardEvent(0x41, KEY_PRESS, 0), 0);
    ASSERT_EQ(CsSendKeyboardEvent(0x41, KEY_PRESS, 0), 0);
    Received a, b;
    ASSERT_TRUE(next(&a));
    ASSERT_TRUE(next(&b));
    EXPECT_EQ(hex(a.packet), hex(b.packet));
    EXPECT_NE(hex(a.wire), hex(b.wire));
}

// 7.1.430: GCM with the IV from the previous ciphertext. Packets under 16
// bytes leave the IV as it was; every kind opens only if the client moved
// its IV exactly as the host does.
TEST_F(InputPeer, Generation71GcmPacketsAndIvChain)
{
    connect("7.1.430");
    Received start;
    ASSERT_TRUE(next(&start));
    EXPECT_EQ(hex(start.packet), hex(pkt(0x0D, {1, 0})));
    EXPECT_EQ(be32(start.wire.data()), 16u + 10u);

    ASSERT_EQ(CsSendKeyboardEvent(0x41, KEY_PRESS, 0), 0);
    Received key;
    ASSERT_TRUE(next(&key));
    EXPECT_EQ(be32(key.wire.data()), 30u);
    ASSERT_EQ(CsSendMousePositionEvent(10, 20, 1920, 1080), 0);
    Received pos;
    ASSERT_TRUE(next(&pos));
    EXPECT_EQ(be32(pos.wire.data()), 34u);
    EXPECT_EQ(hex(pos.packet), hex(position(10, 20, 1920, 1080)));

    const std::vector<Case> table = {
        {"key after the IV moved", [] { return CsSendKeyboardEvent(0x41, KEY_RELEASE, 0); },
         {pkt(4, {0, 0x41, 0, 0, 0, 0})}},
        {"relative", [] { return CsSendMouseMoveEvent(1, -1); }, {relative(7, 1, -1)}},
        {"button", [] { return CsSendMouseButtonEvent(MOUSE_PRESS, MOUSE_BUTTON_RIGHT); }, {pkt(8, {3})}},
        {"whole notches: 60 waits", [] { return CsSendHighResScrollEvent(60); }, {}},
        {"whole notches: 60 more sends 120", [] { return CsSendHighResScrollEvent(60); }, {scroll(10, 120)}},
        {"gamepad", [] { return CsSendControllerEvent(0x1000, 255, 0, 32767, -32768, 0, 0); },
         {gamepad(12, 0, 1, 0x1000, 255, 0, 32767, -32768, 0, 0, 0)}},
        {"text of four widths",
         [] { return CsSendUtf8TextEvent("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 10); },
         {pkt(0x17, {'a'}), pkt(0x17, {0xC3, 0xA9}), pkt(0x17, {0xE2, 0x82, 0xAC}),
          pkt(0x17, {0xF0, 0x9F, 0x98, 0x80})}},
    };
    runTable(this, table, [](InputPeer* t, const std::string& what, const Bytes& p) {
        SCOPED_TRACE(what);
        Received r;
        ASSERT_TRUE(t->next(&r));
        EXPECT_EQ(hex(r.packet), hex(p));
        EXPECT_EQ(be32(r.wire.data()), 16 + p.size());
    });
}

// 7.1.431 and later: plain packets inside the control envelope.
TEST_F(InputPeer, Generation71EnvelopePackets)
{
    connect("7.1.431");
    expectPacket(pkt(0x0D, {1, 0}), "input start");
    const std::vector<Case> table = {
        {"relative", [] { return CsSendMouseMoveEvent(100, 0); }, {relative(7, 100, 0)}},
        {"button", [] { return CsSendMouseButtonEvent(MOUSE_RELEASE, MOUSE_BUTTON_MIDDLE); }, {pkt(9, {2})}},
        {"key, flags cleared", [] { return CsSendKeyboardEvent2(0x41, KEY_PRESS, 0x01, KEY_FLAG_ALTERNATE_KEY); },
         {pkt(3, {0, 0x41, 0, 0x01, 0, 0})}},
        {"scroll 250 sends two notches", [] { return CsSendHighResScrollEvent(250); },
         {scroll(10, 120), scroll(10, 120)}},
        {"gamepad negative buttons keep the low word", [] { return CsSendControllerEvent(-1, 0, 0, 0, 0, 0, 0); },
         {gamepad(12, 0, 1, 0xFFFF, 0, 0, 0, 0, 0, 0, 0)}},
    };
    runTable(this, table, [](InputPeer* t, const std::string& what, const Bytes& p) { t->expectPacket(p, what); });
}

// The open-source host: every kind, on its own channel and with its
// reliability (which only this host's transport honours).
TEST_F(InputPeer, OpenSourceHostEveryKindWithChannelAndReliability)
{
    connect("7.1.431.-1", HOST_FEATURE_TOUCH_AND_PEN | HOST_FEATURE_CONTROLLER_TOUCH_AND_MOTION);
    expectPacket(pkt(0x0D, {1, 0}), "input start");

    auto touch = [](uint8_t type) {
        Bytes p = {type, 0};
        putLe16(p, 0x1234);
        putLe32(p, 77);
        for (float v : {0.25f, 0.75f, 1.5f, 0.1f, 0.2f}) {
            putF32(p, v);
        }
        return pktBytes(0x55000002, p);
    };
    auto pen = [](uint8_t type, uint8_t buttons) {
        Bytes p = {type, PEN_TOOL_PEN, buttons, 0};
        for (float v : {0.5f, 0.25f, 0.9f}) {
            putF32(p, v);
        }
        putLe16(p, 90);
        p.push_back(45);
        p.push_back(0);
        putF32(p, 0.01f);
        putF32(p, 0.02f);
        return pktBytes(0x55000003, p);
    };
    Bytes ctouch = {3, TOUCH_MOVE, 0, 1};
    putLe32(ctouch, 9);
    for (float v : {0.1f, 0.2f, 0.3f}) {
        putF32(ctouch, v);
    }
    Bytes motion = {4, MOTION_ACCELEROMETER, 0, 0};
    for (float v : {1.0f, -9.81f, 0.5f}) {
        putF32(motion, v);
    }
    Bytes gyroZero = {4, MOTION_GYROSCOPE, 0, 0};
    for (int i = 0; i < 3; i++) {
        putF32(gyroZero, 0.0f);
    }
    Bytes arrival = {6, 2};
    putLe16(arrival, 0x108);
    putLe32(arrival, 0x3FFFFF);
    Bytes hscroll;
    putBe16(hscroll, static_cast<uint16_t>(-240));

    struct Row {
        const char* what;
        std::function<int()> call;
        std::vector<Bytes> packets;
        int channel;
        uint32_t flags;
    };
    const std::vector<Row> table = {
        {"relative", [] { return CsSendMouseMoveEvent(2, 3); }, {relative(7, 2, 3)}, 3, 1},
        {"key keeps flags and modifiers",
         [] { return CsSendKeyboardEvent2(static_cast<short>(0x80A0), KEY_PRESS, 0, KEY_FLAG_ALTERNATE_KEY); },
         {pkt(3, {1, 0xA0, 0x80, 0, 0, 0})}, 2, 1},
        {"scroll not in notches", [] { return CsSendHighResScrollEvent(30); }, {scroll(10, 30)}, 3, 1},
        {"hscroll", [] { return CsSendHScrollEvent(-2); }, {pktBytes(0x55000001, hscroll)}, 3, 1},
        {"touch down reliable", [] { return CsSendTouchEvent(TOUCH_DOWN, 77, 0x1234, 0.25f, 0.75f, 1.5f, 0.1f, 0.2f); },
         {touch(TOUCH_DOWN)}, 5, 1},
        {"touch move unreliable",
         [] { return CsSendTouchEvent(TOUCH_MOVE, 77, 0x1234, 0.25f, 0.75f, 1.5f, 0.1f, 0.2f); },
         {touch(TOUCH_MOVE)}, 5, 0},
        {"pen down", [] { return CsSendPenEvent(TOUCH_DOWN, PEN_TOOL_PEN, 1, 90, 45, 0.5f, 0.25f, 0.9f, 0.01f, 0.02f); },
         {pen(TOUCH_DOWN, 1)}, 4, 1},
        {"pen hover, buttons changed: reliable",
         [] { return CsSendPenEvent(TOUCH_HOVER, PEN_TOOL_PEN, 0, 90, 45, 0.5f, 0.25f, 0.9f, 0.01f, 0.02f); },
         {pen(TOUCH_HOVER, 0)}, 4, 1},
        {"pen hover, buttons again: unreliable",
         [] { return CsSendPenEvent(TOUCH_HOVER, PEN_TOOL_PEN, 0, 90, 45, 0.5f, 0.25f, 0.9f, 0.01f, 0.02f); },
         {pen(TOUCH_HOVER, 0)}, 4, 0},
        {"arrival adds the touchpad bit, then the zero state",
         [] { return CsSendControllerArrivalEvent(0x16, 0x41, 2, 0x3FFFFF, 0x100); },
         {pktBytes(0x55000004, arrival), gamepad(12, 6, 0x41, 0, 0, 0, 0, 0, 0, 0, 0)}, 22, 1},
        {"gamepad misc goes high", [] { return CsSendMultiControllerEvent(5, 0x20, GAMEPAD_BUTTON_MISC, 0, 0, 0, 0, 0, 0); },
         {gamepad(12, 5, 0x20, 0, 0, 0, 0, 0, 0, 0, 0x20)}, 21, 1},
        {"controller touch move", [] { return CsSendControllerTouchEvent2(0x13, TOUCH_MOVE, 1, 9, 0.1f, 0.2f, 0.3f); },
         {pktBytes(0x55000005, ctouch)}, 19, 0},
        {"accelerometer", [] { return CsSendControllerMotionEvent(0x14, MOTION_ACCELEROMETER, 1.0f, -9.81f, 0.5f); },
         {pktBytes(0x55000006, motion)}, 36, 0},
        {"gyroscope at rest is reliable",
         [] { return CsSendControllerMotionEvent(4, MOTION_GYROSCOPE, 0.0f, 0.0f, 0.0f); },
         {pktBytes(0x55000006, gyroZero)}, 36, 1},
        {"battery", [] { return CsSendControllerBatteryEvent(0x17, BATTERY_CHARGING, 80); },
         {pkt(0x55000007, {7, BATTERY_CHARGING, 80, 0})}, 23, 1},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.call(), 0);
        for (const Bytes& p : row.packets) {
            Received r;
            ASSERT_TRUE(next(&r));
            EXPECT_EQ(hex(r.packet), hex(p));
            EXPECT_EQ(r.channel, row.channel);
            EXPECT_EQ(r.flags & 1u, row.flags);
        }
    }
}

// Coalescing while the sender is busy, and its one-send-per-millisecond
// pace on the controllable clock.
TEST_F(InputPeer, CoalescingWhileTheSenderIsBusy)
{
    connect("7.1.431.-1", HOST_FEATURE_TOUCH_AND_PEN | HOST_FEATURE_CONTROLLER_TOUCH_AND_MOTION);
    expectPacket(pkt(0x0D, {1, 0}), "input start");

    holdSender();
    // Three moves of +5 ride in one packet; a move that cancels out sends
    // nothing. Gamepad states with equal buttons share a packet, a button
    // change gets its own. Motion keeps the newest sample. Pen hovers with
    // equal buttons merge, a pen down between them never does.
    EXPECT_EQ(CsSendMouseMoveEvent(0, 0), 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(CsSendMouseMoveEvent(5, 0), 0);
    }
    EXPECT_EQ(CsSendMultiControllerEvent(1, 3, 0x1000, 1, 1, 1, 1, 1, 1), 0);
    EXPECT_EQ(CsSendMultiControllerEvent(1, 3, 0x1000, 2, 2, 2, 2, 2, 2), 0);
    EXPECT_EQ(CsSendMultiControllerEvent(1, 3, 0x3000, 3, 3, 3, 3, 3, 3), 0);
    EXPECT_EQ(CsSendControllerMotionEvent(2, MOTION_GYROSCOPE, 1, 2, 3), 0);
    EXPECT_EQ(CsSendControllerMotionEvent(2, MOTION_GYROSCOPE, 4, 5, 6), 0);
    for (float x : {0.1f, 0.2f}) {
        EXPECT_EQ(CsSendPenEvent(TOUCH_HOVER, 1, 0, 0, 0, x, 0, 0, 0, 0), 0);
    }
    EXPECT_EQ(CsSendPenEvent(TOUCH_DOWN, 1, 0, 0, 0, 0.3f, 0, 0, 0, 0), 0);
    for (float x : {0.4f, 0.5f, 0.6f}) {
        EXPECT_EQ(CsSendPenEvent(TOUCH_HOVER, 1, 0, 0, 0, x, 0, 0, 0, 0), 0);
    }
    EXPECT_EQ(CsSendKeyboardEvent(0x41, KEY_PRESS, 0), 0);
    releaseSender();

    auto penX = [](uint8_t type, float x) {
        Bytes p = {type, 1, 0, 0};
        for (float v : {x, 0.0f, 0.0f}) {
            putF32(p, v);
        }
        putLe16(p, 0);
        p.push_back(0);
        p.push_back(0);
        putF32(p, 0);
        putF32(p, 0);
        return pktBytes(0x55000003, p);
    };
    Bytes motion = {2, MOTION_GYROSCOPE, 0, 0};
    for (float v : {4.0f, 5.0f, 6.0f}) {
        putF32(motion, v);
    }
    expectPacket(relative(7, 15, 0), "three moves in one");
    expectPacket(gamepad(12, 1, 3, 0x1000, 2, 2, 2, 2, 2, 2, 0), "second state in the first packet");
    expectPacket(gamepad(12, 1, 3, 0x3000, 3, 3, 3, 3, 3, 3, 0), "button change");
    expectPacket(pktBytes(0x55000006, motion), "newest motion sample");
    expectPacket(penX(TOUCH_HOVER, 0.2f), "merged hovers before the down");
    expectPacket(penX(TOUCH_DOWN, 0.3f), "pen down");
    expectPacket(penX(TOUCH_HOVER, 0.6f), "merged hovers after the down");
    expectPacket(pkt(3, {0, 0x41, 0, 0, 0, 0}), "key");

    // Motion that sums to nothing by the time the sender looks is dropped,
    // and the next move starts a packet of its own.
    holdSender();
    EXPECT_EQ(CsSendMouseMoveEvent(7, -2), 0);
    EXPECT_EQ(CsSendMouseMoveEvent(-7, 2), 0);
    EXPECT_EQ(CsSendKeyboardEvent(0x42, KEY_PRESS, 0), 0);
    releaseSender();
    expectPacket(pkt(3, {0, 0x42, 0, 0, 0, 0}), "nothing for the cancelled move");
    EXPECT_EQ(CsSendMouseMoveEvent(1, 1), 0);
    expectPacket(relative(7, 1, 1), "a new move after the cancelled one");

    // Relative sums beyond int16 go out in steps.
    struct Split {
        int16_t part;
        int16_t first;
        int16_t second;
    };
    for (Split s : {Split{20000, 32767, 7233}, Split{-20000, -32768, -7232}}) {
        holdSender();
        EXPECT_EQ(CsSendMouseMoveEvent(s.part, 0), 0);
        EXPECT_EQ(CsSendMouseMoveEvent(s.part, 0), 0);
        releaseSender();
        expectPacket(relative(7, s.first, 0), "first step");
        expectPacket(relative(7, s.second, 0), "remainder");
    }

    // Positions ride in the newest queued packet while nothing is queued
    // behind it; a move queued behind the held position fixes it.
    holdSender();
    EXPECT_EQ(CsSendMouseMoveEvent(1, 0), 0);
    EXPECT_EQ(CsSendMousePositionEvent(30, 40, 100, 100), 0);
    EXPECT_EQ(CsSendMousePositionEvent(50, 60, 1000, 600), 0);
    EXPECT_EQ(CsSendKeyboardEvent(0x43, KEY_PRESS, 0), 0);
    releaseSender();
    expectPacket(relative(7, 1, 0), "move");
    expectPacket(position(50, 60, 1000, 600), "the later positions in one");
    expectPacket(pkt(3, {0, 0x43, 0, 0, 0, 0}), "key");
}

// Motion never reaches the host ahead of what was queued after it: a click
// between two positions or two moves lands where the pointer was.
TEST_F(InputPeer, MotionNeverOvertakesInputQueuedBehindIt)
{
    connect("7.1.431.-1");
    expectPacket(pkt(0x0D, {1, 0}), "input start");
    const Bytes press = pkt(8, {1});
    const Bytes release = pkt(9, {1});
    auto click = [] { return CsSendMouseButtonEvent(MOUSE_PRESS, MOUSE_BUTTON_LEFT); };
    auto unclick = [] { return CsSendMouseButtonEvent(MOUSE_RELEASE, MOUSE_BUTTON_LEFT); };
    struct Step {
        const char* what;
        std::vector<std::function<int()>> calls; // while the sender is held
        std::vector<Bytes> packets;              // from the held position on
    };
    const std::vector<Step> table = {
        {"position, click, position",
         {[] { return CsSendMousePositionEvent(10, 10, 100, 100); }, click,
          [] { return CsSendMousePositionEvent(20, 20, 100, 100); }},
         {position(10, 10, 100, 100), press, position(20, 20, 100, 100)}},
        {"move, click, move",
         {[] { return CsSendMouseMoveEvent(3, 0); }, click, [] { return CsSendMouseMoveEvent(4, 0); }},
         {position(2, 2, 100, 100), relative(7, 3, 0), press, relative(7, 4, 0)}},
        {"moves beyond int16 before a click go out whole first",
         {[] { return CsSendMouseMoveEvent(20000, 0); }, [] { return CsSendMouseMoveEvent(20000, 0); }, click,
          [] { return CsSendMouseMoveEvent(0, -5); }},
         {position(2, 2, 100, 100), relative(7, 32767, 0), relative(7, 7233, 0), press, relative(7, 0, -5)}},
        {"drag: press, moves, release",
         {click, [] { return CsSendMouseMoveEvent(1, 1); }, [] { return CsSendMouseMoveEvent(1, 1); }, unclick,
          [] { return CsSendMouseMoveEvent(9, 9); }},
         {position(2, 2, 100, 100), press, relative(7, 2, 2), release, relative(7, 9, 9)}},
        {"position then move then position",
         {[] { return CsSendMousePositionEvent(5, 5, 100, 100); }, [] { return CsSendMouseMoveEvent(1, 0); },
          [] { return CsSendMousePositionEvent(7, 7, 100, 100); }, click},
         {position(5, 5, 100, 100), relative(7, 1, 0), position(7, 7, 100, 100), press}},
    };
    for (const Step& step : table) {
        SCOPED_TRACE(step.what);
        holdSender();
        for (const auto& call : step.calls) {
            EXPECT_EQ(call(), 0);
        }
        FakeClock::get().release();
        for (const Bytes& packet : step.packets) {
            expectPacket(packet, step.what);
        }
        // Nothing else: the marker comes next.
        sendMarker();
        Received r;
        EXPECT_FALSE(next(&r));
        EXPECT_TRUE(r.marker);
    }
}

// The pace: a mouse send in the same millisecond as the last one waits
// (t + 1 - now) ms after a flush; the pen keeps a timer of its own.
TEST_F(InputPeer, RateLimitOnTheControllableClock)
{
    connect("7.1.431.-1", HOST_FEATURE_TOUCH_AND_PEN);
    expectPacket(pkt(0x0D, {1, 0}), "input start");
    FakeClock& clock = FakeClock::get();

    ASSERT_EQ(CsSendMousePositionEvent(1, 1, 10, 10), 0);
    expectPacket(position(1, 1, 10, 10), "first: no wait");
    EXPECT_TRUE(clock.sleeps().empty());
    ASSERT_EQ(CsSendMouseMoveEvent(1, 0), 0);
    expectPacket(relative(7, 1, 0), "same millisecond");
    EXPECT_EQ(clock.sleeps(), std::vector<int>({1}));
    uint64_t afterWait = clock.now();
    EXPECT_EQ(afterWait, 1001u);

    // A pen hover in that millisecond has its own timer: no wait.
    ASSERT_EQ(CsSendPenEvent(TOUCH_HOVER, 1, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    Received r;
    ASSERT_TRUE(next(&r));
    EXPECT_EQ(clock.sleeps().size(), 1u);
    ASSERT_EQ(CsSendPenEvent(TOUCH_HOVER, 1, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    ASSERT_TRUE(next(&r));
    EXPECT_EQ(clock.sleeps(), std::vector<int>({1, 1}));

    // Once the clock has moved on, nothing waits; a pen down is never paced.
    clock.advance(5);
    ASSERT_EQ(CsSendMousePositionEvent(2, 2, 10, 10), 0);
    expectPacket(position(2, 2, 10, 10), "later");
    ASSERT_EQ(CsSendPenEvent(TOUCH_DOWN, 1, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(CsSendPenEvent(TOUCH_UP, 1, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    ASSERT_TRUE(next(&r));
    ASSERT_TRUE(next(&r));
    EXPECT_EQ(clock.sleeps().size(), 2u);
}

// Whole-notch scrolling on the hosts that want it: the sum resets when the
// direction turns, a remainder waits, each notch is a packet of +-120.
TEST_F(InputPeer, ScrollSignTable)
{
    connect("7.1.431");
    expectPacket(pkt(0x0D, {1, 0}), "input start");
    struct Step {
        int16_t amount;
        std::vector<int16_t> sent;
    };
    const std::vector<Step> steps = {
        {60, {}},         {60, {120}},       // +60 then +60: one notch on the second call
        {100, {}},        {-30, {}},         // the turn resets: the sum is -30
        {-90, {-120}},                       // -30 - 90
        {250, {120, 120}},                   // two notches, 10 waits
        {110, {120}},                        // 10 + 110
        {0, {}},                             // nothing at all
        {-119, {}},       {-1, {-120}},      // exactly one notch
        {-12050, std::vector<int16_t>(100, -120)}, // 100 notches, -50 stays
        {-70, {-120}},
        {1, {}},          {-1, {}},          // +1 then -1: reset twice, nothing
    };
    int index = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(index++) + " amount " + std::to_string(s.amount));
        // A long run of notches would outgrow the queue: keep the sender
        // busy-free by reading as we go.
        ASSERT_EQ(CsSendHighResScrollEvent(s.amount), 0);
        for (int16_t v : s.sent) {
            expectPacket(scroll(10, v), "notch");
        }
        // Nothing else may follow: a key marks the end of this step.
        ASSERT_EQ(CsSendKeyboardEvent(0x41, KEY_PRESS, 0), 0);
        expectPacket(pkt(3, {0, 0x41, 0, 0, 0, 0}), "end of step");
    }
}

// Text: one packet per character; a text that ends inside a multi-byte
// sequence sends its whole characters and nothing of the cut one; an invalid
// lead byte ends the walk with a log line.
TEST_F(InputPeer, TextSplittingTruncationAndInvalidBytes)
{
    connect("7.1.431");
    expectPacket(pkt(0x0D, {1, 0}), "input start");
    struct TextCase {
        const char* what;
        std::string text;
        std::vector<Bytes> packets;
        const char* log;
    };
    const std::vector<TextCase> cases = {
        {"cut 3-byte sequence", std::string("a\xC3\xA9\xE2\x82", 5), {pkt(0x17, {'a'}), pkt(0x17, {0xC3, 0xA9})}, nullptr},
        {"cut 4-byte sequence", std::string("\xF0\x9F\x98", 3), {}, nullptr},
        {"lone 2-byte lead", std::string("xy\xC3", 3), {pkt(0x17, {'x'}), pkt(0x17, {'y'})}, nullptr},
        {"invalid lead in the middle", std::string("ab\xFF" "cd", 5), {pkt(0x17, {'a'}), pkt(0x17, {'b'})},
         "Invalid unicode code point starting byte: ff\n"},
        {"continuation byte as lead", std::string("\x80z", 2), {}, "Invalid unicode code point starting byte: 80\n"},
        {"empty", std::string(), {}, nullptr},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(CsSendUtf8TextEvent(c.text.data(), static_cast<uint32_t>(c.text.size())), 0);
        for (const Bytes& p : c.packets) {
            expectPacket(p, c.what);
        }
        ASSERT_EQ(CsSendKeyboardEvent(0x41, KEY_PRESS, 0), 0);
        expectPacket(pkt(3, {0, 0x41, 0, 0, 0, 0}), "nothing more of the text");
        if (c.log != nullptr) {
            EXPECT_TRUE(rec.logged(c.log));
        }
    }
}

// Mends: the slot of a negative controller number stays in the table; a
// refused gamepad packet leaves no reference behind; a full queue refuses
// the 151st packet with its code and log line.
TEST_F(InputPeer, FullQueueRefusalsAndNegativeControllerNumbers)
{
    connect("7.1.431.-1");
    expectPacket(pkt(0x0D, {1, 0}), "input start");

    EXPECT_EQ(CsSendMultiControllerEvent(-1, 1, 0, 0, 0, 0, 0, 0, 0), 0);
    Received r;
    ASSERT_TRUE(next(&r));
    EXPECT_EQ(hex(r.packet), hex(gamepad(12, 15, 1, 0, 0, 0, 0, 0, 0, 0, 0)));
    EXPECT_EQ(r.channel, 31);
    EXPECT_EQ(CsSendMultiControllerEvent(-16, 1, 0x1000, 0, 0, 0, 0, 0, 0), 0);
    ASSERT_TRUE(next(&r));
    EXPECT_EQ(hex(r.packet), hex(gamepad(12, 0, 1, 0x1000, 0, 0, 0, 0, 0, 0, 0)));

    holdSender();
    for (int i = 0; i < INPUT_QUEUE_BOUND; i++) {
        ASSERT_EQ(CsSendKeyboardEvent(static_cast<short>(i), KEY_PRESS, 0), 0) << i;
    }
    EXPECT_EQ(CsSendKeyboardEvent(0x41, KEY_PRESS, 0), LBQ_BOUND_EXCEEDED);
    EXPECT_TRUE(rec.logged("Input queue reached maximum size limit\n"));
    EXPECT_EQ(CsSendMultiControllerEvent(3, 8, 0x1000, 0, 0, 0, 0, 0, 0), LBQ_BOUND_EXCEEDED);
    PltLockMutex(&inputStream.batchingLock);
    EXPECT_EQ(inputStream.coalescing.pendingControllerPackets[3], nullptr);
    PltUnlockMutex(&inputStream.batchingLock);
    // Refused moves and motion do not stay marked as queued.
    EXPECT_EQ(CsSendMouseMoveEvent(1, 0), LBQ_BOUND_EXCEEDED);
    releaseSender();
    for (int i = 0; i < INPUT_QUEUE_BOUND; i++) {
        expectPacket(pkt(3, {0, static_cast<uint8_t>(i), 0, 0, 0, 0}), "queued key");
    }
    // Equal buttons again: a new packet, not a write into a released one.
    EXPECT_EQ(CsSendMultiControllerEvent(3, 8, 0x1000, 9, 9, 9, 9, 9, 9), 0);
    expectPacket(gamepad(12, 3, 8, 0x1000, 9, 9, 9, 9, 9, 9, 0), "gamepad after the refusal");
    EXPECT_EQ(CsSendMouseMoveEvent(1, 0), 0);
    // The refused +1 stayed in the sum: refused moves keep accumulating.
    expectPacket(relative(7, 2, 0), "move after the refusal");
}

// Mends on arguments: reference sizes below 2, a text length beyond 1 MiB,
// and the position arithmetic at its edges.
TEST_F(InputPeer, ArgumentChecksAndPositionEdges)
{
    connect("7.1.431");
    expectPacket(pkt(0x0D, {1, 0}), "input start");

    struct Bad {
        short w, h;
    };
    for (Bad b : {Bad{1, 100}, Bad{100, 1}, Bad{0, 0}, Bad{-5, 100}, Bad{100, -32768}}) {
        SCOPED_TRACE(std::to_string(b.w) + "x" + std::to_string(b.h));
        EXPECT_EQ(CsSendMousePositionEvent(0, 0, b.w, b.h), INPUT_BAD_ARGUMENT);
        EXPECT_EQ(CsSendMouseMoveAsMousePositionEvent(1, 1, b.w, b.h), INPUT_BAD_ARGUMENT);
    }
    char byte = 'a';
    EXPECT_EQ(CsSendUtf8TextEvent(&byte, 0x100001), INPUT_BAD_ARGUMENT);
    EXPECT_EQ(CsSendUtf8TextEvent(&byte, UINT32_MAX), INPUT_BAD_ARGUMENT);
    EXPECT_EQ(CsSendUtf8TextEvent(nullptr, 1), INPUT_BAD_ARGUMENT);

    struct Move {
        std::function<int()> call;
        Bytes sent;
    };
    const std::vector<Move> moves = {
        // From the initial centre: 0.5 x 1920 + 10.
        {[] { return CsSendMouseMoveAsMousePositionEvent(10, 0, 1920, 1080); }, position(970, 540, 1920, 1080)},
        {[] { return CsSendMousePositionEvent(-3, 2000, 1920, 1080); }, position(-3, 2000, 1920, 1080)},
        // x = -3 is 0, y beyond the area is 1.0.
        {[] { return CsSendMouseMoveAsMousePositionEvent(5, 5, 1920, 1080); }, position(5, 1080, 1920, 1080)},
        {[] { return CsSendMousePositionEvent(32767, 32767, 32767, 2); }, position(32767, 32767, 32767, 2)},
        // Fully right and down in the largest area, pushed further: held there.
        {[] { return CsSendMouseMoveAsMousePositionEvent(32767, -32768, 32767, 32767); },
         position(32767, 0, 32767, 32767)},
    };
    for (const Move& m : moves) {
        EXPECT_EQ(m.call(), 0);
        expectPacket(m.sent, "position");
    }
}

// Mends on sending: standard holders alone are reused (a short text holder
// would be overrun by the next packet); padding beyond 128 bytes ends the
// connection with its log line instead of overrunning the copy.
TEST_F(InputPeer, OnlyStandardHoldersAreReused)
{
    connect("7.1.431", HOST_FEATURE_TOUCH_AND_PEN);
    expectPacket(pkt(0x0D, {1, 0}), "input start");
    for (size_t length : {1u, 3u, 34u, 35u, 36u, 64u, 65u, 100u}) {
        std::string text(length, 'q');
        ASSERT_EQ(CsSendUtf8TextEvent(text.data(), static_cast<uint32_t>(length)), 0);
        for (size_t i = 0; i < length; i++) {
            expectPacket(pkt(0x17, {'q'}), "text");
        }
        // Packets of every size through whatever holders came back.
        ASSERT_EQ(CsSendTouchEvent(TOUCH_DOWN, 1, 0, 0, 0, 0, 0, 0), 0);
        ASSERT_EQ(CsSendMultiControllerEvent(0, 1, static_cast<int>(length), 0, 0, 0, 0, 0, 0), 0);
        Received r;
        ASSERT_TRUE(next(&r));
        ASSERT_TRUE(next(&r));
    }
    stopInput();
    int count = 0;
    void* data;
    while (LbqPollQueueElement(&inputStream.freeHolderQueue, &data) == LBQ_SUCCESS) {
        count++;
    }
    EXPECT_EQ(count, 0) << "a shut-down free queue hands nothing out";
    LINKED_BLOCKING_QUEUE_ENTRY* entry = LbqFlushQueueItems(&inputStream.freeHolderQueue);
    for (; entry != nullptr;) {
        LINKED_BLOCKING_QUEUE_ENTRY* nextEntry = entry->next;
        auto* holder = static_cast<PINPUT_PACKET_HOLDER>(entry->data);
        EXPECT_EQ(holder->capacity, static_cast<uint32_t>(INPUT_STANDARD_PAYLOAD));
        freeInputPacketHolder(holder);
        entry = nextEntry;
    }
}

namespace {

// A holder built by hand, for sizes no public call produces.
PINPUT_PACKET_HOLDER bigHolder(uint32_t packetLength)
{
    auto* holder = static_cast<PINPUT_PACKET_HOLDER>(calloc(1, sizeof(INPUT_PACKET_HOLDER) + packetLength));
    holder->capacity = packetLength - INPUT_HEADER_SIZE;
    holder->packet = reinterpret_cast<uint8_t*>(holder + 1);
    uint32_t size = htonl(packetLength - 4);
    memcpy(holder->packet, &size, 4);
    holder->packet[4] = 0x17;
    for (uint32_t i = INPUT_HEADER_SIZE; i < packetLength; i++) {
        holder->packet[i] = static_cast<uint8_t>(i);
    }
    holder->enetFlags = 1;
    return holder;
}

} // namespace

TEST_F(InputPeer, PaddingBeyondTheCopyEndsTheConnection)
{
    for (const char* version : {"6.0.0", "7.0.0"}) {
        SCOPED_TRACE(version);
        connect(version);
        // The sender has not encrypted anything yet: this thread may use the
        // cipher until it queues a packet.
        PINPUT_PACKET_HOLDER fits = bigHolder(INPUT_MAX_PADDED_PACKET);
        ASSERT_TRUE(sendInputPacket(fits, false));
        Received r;
        ASSERT_TRUE(next(&r));
        EXPECT_EQ(hex(r.packet), hex(Bytes(fits->packet, fits->packet + INPUT_MAX_PADDED_PACKET)));
        free(fits);

        PINPUT_PACKET_HOLDER tooLong = bigHolder(INPUT_MAX_PADDED_PACKET + 1);
        EXPECT_FALSE(sendInputPacket(tooLong, false));
        free(tooLong);
        EXPECT_TRUE(rec.logged("Input: Encryption failed: -1\n"));
        EXPECT_TRUE(rec.waitForCalls(1));
        EXPECT_EQ(rec.snapshot(), std::vector<std::string>({"terminated -1"}));
        TearDown();
        controlInitializedHere = controlStarted = inputInitialized = inputStarted = false;
        FakeClock::get().install();
    }
}

// Outside the running state every call is refused with -2, and the stream
// can be stopped and destroyed with input still queued behind a held sender.
TEST_F(InputPeer, CallsOutsideTheRunningStateAndStopWithQueuedInput)
{
    auto everyCall = [] {
        return std::vector<int>{
            CsSendMouseMoveEvent(1, 1),
            CsSendMousePositionEvent(1, 1, 10, 10),
            CsSendMouseMoveAsMousePositionEvent(1, 1, 10, 10),
            CsSendMouseButtonEvent(MOUSE_PRESS, 1),
            CsSendKeyboardEvent2(0x41, KEY_PRESS, 0, 0),
            CsSendKeyboardEvent(0x41, KEY_PRESS, 0),
            CsSendUtf8TextEvent("a", 1),
            CsSendHighResScrollEvent(120),
            CsSendScrollEvent(1),
            CsSendHighResHScrollEvent(120),
            CsSendHScrollEvent(1),
            CsSendTouchEvent(TOUCH_DOWN, 0, 0, 0, 0, 0, 0, 0),
            CsSendPenEvent(TOUCH_DOWN, 1, 0, 0, 0, 0, 0, 0, 0, 0),
            CsSendControllerArrivalEvent(0, 1, 1, 0, 0),
            CsSendMultiControllerEvent(0, 1, 0, 0, 0, 0, 0, 0, 0),
            CsSendControllerEvent(0, 0, 0, 0, 0, 0, 0),
            CsSendControllerTouchEvent2(0, TOUCH_DOWN, 0, 0, 0, 0, 0),
            CsSendControllerTouchEvent(0, TOUCH_DOWN, 0, 0, 0, 0),
            CsSendControllerMotionEvent(0, MOTION_GYROSCOPE, 0, 0, 0),
            CsSendControllerBatteryEvent(0, 0, 0),
        };
    };
    setUpInputGlobals("7.1.431.-1", 3);
    for (int r : everyCall()) {
        EXPECT_EQ(r, INPUT_NOT_STARTED);
    }
    connect("7.1.431.-1", 3);
    expectPacket(pkt(0x0D, {1, 0}), "input start");
    holdSender();
    for (int r : everyCall()) {
        EXPECT_EQ(r, 0);
    }
    // Stopping lets the sender finish what is queued, then ends it.
    std::thread stopper([this] { stopInput(); });
    FakeClock::get().release();
    stopper.join();
    for (int r : everyCall()) {
        EXPECT_EQ(r, INPUT_NOT_STARTED);
    }
    // The held position, then one packet per queued kind (two for the
    // arrival, two for each scroll pair, the key twice, the text's one
    // character), merged calls adding none; the position queued behind the
    // move cannot ride in the held one.
    Received r;
    for (int i = 0; i < 19; i++) {
        ASSERT_TRUE(next(&r)) << "packet " << i << " of the queued input";
    }
    sendMarker();
    Received after;
    EXPECT_FALSE(next(&after)) << "one packet more than queued";
    EXPECT_TRUE(after.marker) << "the marker never came";
}

// Eight threads send every kind while the stream stops: each call returns
// one of the documented codes, no holder is lost or used after release (ASan), and
// nothing races (TSan).
TEST_F(InputPeer, EightThreadsSendingDuringStop)
{
    connect("7.1.431.-1", HOST_FEATURE_TOUCH_AND_PEN | HOST_FEATURE_CONTROLLER_TOUCH_AND_MOTION);
    FakeClock::uninstall();

    std::atomic<int> calls{0};
    std::atomic<bool> unexpected{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([t, &calls, &unexpected] {
            int notStarted = 0;
            for (int i = 0; notStarted < 20 && i < 200000; i++) {
                int r = 0;
                switch ((i + t) % 11) {
                case 0: r = CsSendMouseMoveEvent(static_cast<short>(t + 1), -1); break;
                case 1: r = CsSendMousePositionEvent(static_cast<short>(i % 100), 5, 100, 100); break;
                case 2: r = CsSendKeyboardEvent(0x41, KEY_PRESS, 0); break;
                case 3: r = CsSendMultiControllerEvent(static_cast<short>(t), 0xFF, (i / 7) % 2 ? 0x1000 : 0, 1, 2, 3, 4, 5, 6); break;
                case 4: r = CsSendControllerMotionEvent(static_cast<uint8_t>(t), MOTION_ACCELEROMETER, 1, 2, 3); break;
                case 5: r = CsSendPenEvent(TOUCH_HOVER, 1, static_cast<uint8_t>(i % 2), 0, 0, 0.5f, 0.5f, 0, 0, 0); break;
                case 6: r = CsSendHighResScrollEvent(static_cast<short>(i % 2 ? 70 : -70)); break;
                case 7: r = CsSendTouchEvent(TOUCH_MOVE, 1, 0, 0.1f, 0.1f, 0, 0, 0); break;
                case 8: r = CsSendControllerArrivalEvent(static_cast<uint8_t>(t), 0xFF, 1, 0, 0x100); break;
                case 9: r = CsSendMouseMoveAsMousePositionEvent(1, 1, 100, 100); break;
                default:
                    // One text only: each costs the sender a 50 ms pause.
                    r = t == 0 && i == 10 ? CsSendUtf8TextEvent("\xC3\xA9", 2) : CsSendControllerBatteryEvent(1, 2, 3);
                    break;
                }
                if (r == INPUT_NOT_STARTED) {
                    notStarted++;
                }
                else if (r != 0 && r != INPUT_NO_MEMORY && r != LBQ_INTERRUPTED && r != LBQ_BOUND_EXCEEDED) {
                    unexpected = true;
                }
                calls++;
            }
        });
    }
    threadwatch::waitUntil([&] { return calls >= 4000; }, std::chrono::seconds(10));
    stopInput();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(unexpected);
    EXPECT_GE(calls.load(), 4000);
    EXPECT_TRUE(rec.snapshot().empty()) << "no termination was reported";
}
