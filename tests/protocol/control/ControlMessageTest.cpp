// Generation tables, the receive-side decoding of host messages (plain and
// in the envelope), their delivery to the callbacks, termination mapping and
// the hostile-message table. No transport: packets go straight to the
// decoder and the callback queue is drained on the test thread.
#include "ControlTestSupport.h"
#include "RtspState.h"

#include <gtest/gtest.h>

using namespace controltest;

namespace {

// Checks control-message handling on the test's own thread by comparing text lines, counters and
// queue lengths with fixed expectations. In the decoding tests begin sets up the globals and the
// stream for one host version, wrap or a hand-built packet supplies the bytes, feed passes them to
// processControlPacket, and deliver drains the queue and returns what the callbacks recorded.
// Further tests cover the client's own seal, and the frame entry points that fill queues, raise
// the IDR event and judge connection quality. Conn, RtspState, controlState and rec are shared
// globals, so begin must come first, and a test that begins again must first destroy the stream
// and clear the initialized flag.
struct GenerationCase {
    const char* version;
    ControlGeneration generation;
    bool encrypted, idrUsesStartA, pingMode, tcp;
    uint16_t startA;
};

TEST(ControlGeneration, TablesAndSwitchesFollowTheHostVersion)
{
    const GenerationCase cases[] = {
        {"3.0.0.0", CTRL_GEN_3, false, true, false, true, 0x1407},
        {"4.1.2.0", CTRL_GEN_4, false, true, false, true, 0x0606},
        {"5.0.0.0", CTRL_GEN_5, false, false, false, false, 0x0305},
        {"6.9.0.0", CTRL_GEN_7, false, false, false, false, 0x0305},
        {"7.0.9.0", CTRL_GEN_7, false, false, false, false, 0x0305},
        {"7.1.414.0", CTRL_GEN_7, false, false, false, false, 0x0305},
        {"7.1.415.0", CTRL_GEN_7, false, false, true, false, 0x0305},
        {"7.1.430.0", CTRL_GEN_7, false, false, true, false, 0x0305},
        {"7.1.431.0", CTRL_GEN_7E, true, true, true, false, 0x0302},
        {"7.1.431.-1", CTRL_GEN_7E, true, true, true, false, 0x0302},
        {"7.2.0.0", CTRL_GEN_7E, true, true, true, false, 0x0302},
        {"8.0.0.0", CTRL_GEN_7E, true, true, true, false, 0x0302},
        {"2.0.0.0", CTRL_GEN_7, false, false, false, true, 0x0305},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        int quad[4];
        extractVersionQuadFromString(c.version, quad);
        const HOST_PROFILE host = computeHostProfile(quad);
        ControlProfile p = controlProfileFor(&host);
        EXPECT_EQ(p.generation, c.generation);
        EXPECT_EQ(p.encrypted, c.encrypted);
        EXPECT_EQ(p.idrUsesStartA, c.idrUsesStartA);
        EXPECT_EQ(p.pingMode, c.pingMode);
        EXPECT_EQ(p.useTcp, c.tcp);
        EXPECT_EQ(p.types[CTRL_IDX_START_A], c.startA);
        EXPECT_EQ(p.lengths[CTRL_IDX_START_A], 2);
    }

    // The payload lengths differ between the tables too, so a sender must take them from the
    // profile. Start B is 16 bytes in generation 3, with 0x0A at offset 12, but a single byte in
    // generation 7.
    int g3[4] = {3, 0, 0, 0};
    const HOST_PROFILE h3 = computeHostProfile(g3);
    ControlProfile p3 = controlProfileFor(&h3);
    EXPECT_EQ(p3.lengths[CTRL_IDX_START_B], 16);
    EXPECT_EQ(Bytes(p3.startB, p3.startB + 16), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0}));
    EXPECT_EQ(p3.lengths[CTRL_IDX_RESERVED_4], 64);
    int g7[4] = {7, 1, 0, 0};
    const HOST_PROFILE h7 = computeHostProfile(g7);
    ControlProfile p7 = controlProfileFor(&h7);
    EXPECT_EQ(p7.lengths[CTRL_IDX_START_B], 1);
    EXPECT_EQ(p7.lengths[CTRL_IDX_RESERVED_4], 80);
    // Plain generation 7 has no code for adaptive triggers. The plain-packet cases further down
    // rely on this when they feed 0x5503 and expect no callback.
    EXPECT_EQ(p7.types[CTRL_IDX_ADAPTIVE_TRIGGERS], CTRL_TYPE_NONE);
}

// There is no SetUp here because the stream's tables depend on the host version, which each test
// picks by calling begin. Several tests call it many times, once per table row.
class ControlDecoding : public ::testing::Test {
protected:
    void begin(const char* version, uint32_t encryption = 0)
    {
        rec.reset();
        setUpConnectionGlobals(version, encryption);
        // A failed ASSERT leaves only this helper, not the test that called it. The flag then
        // stays false, so TearDown does not destroy a stream that was never set up.
        ASSERT_EQ(initializeControlStream(), 0);
        initialized = true;
    }

    void TearDown() override
    {
        if (initialized) {
            destroyControlStream();
        }
        // Takes out the clock that stepWindowClock installs, so that a later test in the same
        // process does not run on a clock that stands still.
        PltSetClockForTesting(nullptr, nullptr);
    }

    // The quality window's clock, stepped by the test.
    static inline std::atomic<uint64_t> windowNowMs{0};
    // Static, with a static counter behind it, because it is handed over as a plain function
    // pointer. The counter is not reset between tests, so only differences in time mean anything.
    static uint64_t windowClock() { return windowNowMs; }
    void stepWindowClock(uint64_t ms)
    {
        PltSetClockForTesting(windowClock, nullptr);
        windowNowMs += ms;
    }

    // Feeds one packet; true when it was a termination (code in *code).
    bool feed(const Bytes& packet, int* code = nullptr)
    {
        // Gives the decoder a place to write the termination code when the caller does not want
        // it.
        int local = 0;
        return processControlPacket(packet.data(), packet.size(), code != nullptr ? code : &local);
    }

    // Wraps a host message the way this generation carries it.
    Bytes wrap(uint16_t type, const Bytes& payload, uint32_t sequence = 7)
    {
        // Reads the profile that begin has just built, so it cannot be called before begin. The
        // nonce form follows the negotiated feature bit, as a host would choose it.
        if (controlState.profile.encrypted) {
            return hostSeal(sequence, (RtspState.learned.encryptionFeaturesEnabled & SS_ENC_CONTROL_V2) != 0, type,
                            payload);
        }
        return message(type, payload);
    }

    std::vector<std::string> deliver()
    {
        // Nothing reaches the recorder from feed until this drain runs the queued callbacks. The
        // snapshot covers everything since the last rec.reset, not just this call.
        drainHostCallbackQueue();
        return rec.snapshot();
    }

    bool initialized = false;
};

Bytes adaptivePayload()
{
    // The first two bytes are the controller, 3 in little-endian order, followed by three single
    // bytes 5, 33 and 34. Two blocks of ten bytes follow, 1 to 10 and 100 to 109, with no value in
    // common, so swapped or shifted blocks would show in the expected line.
    Bytes b = {0x03, 0x00, 0x05, 0x21, 0x22};
    for (int i = 0; i < 10; i++) {
        b.push_back(static_cast<uint8_t>(i + 1));
    }
    for (int i = 0; i < 10; i++) {
        b.push_back(static_cast<uint8_t>(100 + i));
    }
    return b;
}

struct HostMessageCase {
    const char* name;
    uint16_t type;
    Bytes payload;
    const char* expected; // nullptr: no callback
};

// Fields are little-endian and rumble skips its first four bytes: 34 12 becomes 0x1234, which is
// 4660, and CD AB becomes 43981. The short rumble ends after 0x10, so that field reads 16 and the
// missing one 0. Motion carries the rate before the type, C8 00 then 02, while its expected line
// shows the type first: "motion 3 2 200".
const std::vector<HostMessageCase> kG7EMessages = {
    {"rumble", 0x010B, {9, 9, 9, 9, 0x02, 0x00, 0x34, 0x12, 0xCD, 0xAB}, "rumble 2 4660 43981"},
    {"rumbleShortReadsZero", 0x010B, {9, 9, 9, 9, 0x01, 0x00, 0x10}, "rumble 1 16 0"},
    {"triggers", 0x5500, {0x01, 0x00, 0x00, 0x10, 0xFF, 0xFF}, "triggers 1 4096 65535"},
    {"motion", 0x5501, {0x03, 0x00, 0xC8, 0x00, 0x02}, "motion 3 2 200"},
    {"led", 0x5502, {0x00, 0x01, 0x10, 0x20, 0x30}, "led 256 16 32 48"},
    {"adaptive", 0x5503, adaptivePayload(),
     "adaptive 3 5 33 34 1 2 3 4 5 6 7 8 9 10 100 101 102 103 104 105 106 107 108 109"},
    {"hdrOn", 0x010E, {0x01}, "hdr 1"},
    {"hdrOff", 0x010E, {0x00}, "hdr 0"},
    {"unknownType", 0x0777, {1, 2, 3}, nullptr},
    {"clientOnlyType", 0x0302, {0, 0}, nullptr},
};

struct GenerationVariant {
    const char* version;
    uint32_t encryption;
};

// Every host message reaches its callback with its values, plain or in the
// envelope with either nonce form.
TEST_F(ControlDecoding, HostMessagesReachTheirCallbacksPerGeneration)
{
    const GenerationVariant variants[] = {
        {"7.1.431.-1", 0}, {"7.1.431.-1", SS_ENC_CONTROL_V2}, {"7.1.431.0", 0}, {"8.0.0.0", SS_ENC_CONTROL_V2},
    };
    for (const auto& v : variants) {
        for (const auto& m : kG7EMessages) {
            SCOPED_TRACE(std::string(v.version) + " enc " + std::to_string(v.encryption) + " " + m.name);
            // A fresh stream for each message keeps queued callbacks and the HDR state of one row
            // from affecting the next.
            begin(v.version, v.encryption);
            EXPECT_FALSE(feed(wrap(m.type, m.payload)));
            auto calls = deliver();
            if (m.expected != nullptr) {
                EXPECT_EQ(calls, std::vector<std::string>{m.expected});
            }
            else {
                EXPECT_TRUE(calls.empty());
            }
            // Without this pair the next begin would initialize over a live stream. The flag must
            // be cleared with it, or TearDown would destroy the same stream a second time.
            destroyControlStream();
            initialized = false;
        }
    }

    // G7: plain packets; rumble and HDR have codes, the open-source-only
    // messages have none (0x5500..0x5503 are not host messages there).
    const HostMessageCase g7[] = {
        {"rumble", 0x010B, {0, 0, 0, 0, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00}, "rumble 1 2 3"},
        {"hdr", 0x010E, {0x01}, "hdr 1"},
        {"triggersCodeUnknown", 0x5500, {1, 0, 1, 0, 1, 0}, nullptr},
        {"adaptiveCodeUnknown", 0x5503, adaptivePayload(), nullptr},
        {"type2NotAdaptive", 0x0002, adaptivePayload(), nullptr},
    };
    for (const char* version : {"7.1.430.-1", "6.0.0.0"}) {
        for (const auto& m : g7) {
            SCOPED_TRACE(std::string(version) + " " + m.name);
            begin(version);
            EXPECT_FALSE(feed(message(m.type, m.payload)));
            auto calls = deliver();
            // The count is checked without stopping the test, so the access to the first entry
            // below needs its own guard against an empty list.
            EXPECT_EQ(calls.size(), m.expected != nullptr ? 1u : 0u);
            if (m.expected != nullptr && !calls.empty()) {
                EXPECT_EQ(calls[0], m.expected);
            }
            destroyControlStream();
            initialized = false;
        }
    }
}

struct TerminationCase {
    const char* version;
    Bytes payload;
    uint32_t frameSeen;
    int expected;
    const char* logLine;
};

TEST_F(ControlDecoding, TerminationReasonsMapToCodes)
{
    // The payload size decides how a reason is read. Four bytes or more are big-endian, so 80 03
    // 00 23 is 0x80030023 and FF FF FF FE is -2 with the fifth byte ignored. Two bytes are
    // little-endian, so 34 12 is 0x1234, and an empty payload reads as 0.
    const TerminationCase cases[] = {
        {"7.1.431.-1", {0x80, 0x03, 0x00, 0x23}, 0, TERMINATION_EARLY_HOST_EXIT,
         "Server notified termination reason: 0x80030023\n"},
        {"7.1.431.-1", {0x80, 0x03, 0x00, 0x23}, 5, TERMINATION_GRACEFUL, nullptr},
        {"7.1.431.0", {0x00, 0x01}, 0, TERMINATION_EARLY_HOST_EXIT, "Server notified termination reason: 0x0100\n"},
        {"7.1.431.0", {0x00, 0x01}, 9, TERMINATION_GRACEFUL, nullptr},
        {"7.1.431.-1", {0x80, 0x0E, 0x93, 0x02}, 0, TERMINATION_HOST_START_FAILURE, nullptr},
        {"7.1.431.-1", {0x80, 0x0E, 0x94, 0x03}, 1, TERMINATION_HOST_ENCODER_ERROR, nullptr},
        {"7.1.431.-1", {0x00, 0x00, 0x00, 0x05}, 1, 5, "Server notified termination reason: 0x00000005\n"},
        {"7.1.431.-1", {0xFF, 0xFF, 0xFF, 0xFE, 0x77}, 1, -2, nullptr},
        {"7.1.431.-1", {0x34, 0x12}, 1, 0x1234, nullptr},
        {"7.1.431.-1", {}, 1, 0, "Server notified termination reason: 0x0000\n"},
        // G7 uses 0x0100 as its termination code, in plain packets.
        {"7.0.0.0", {0x80, 0x03, 0x00, 0x23}, 0, TERMINATION_EARLY_HOST_EXIT, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + hex(c.payload));
        begin(c.version);
        // Stands in for received video. The same reason 0x80030023 means an early exit while this
        // is 0 and a graceful end once it is 5.
        controlState.latestFrameSeen = c.frameSeen;
        // A start value that none of the numeric rows expects. Starting from 0 would let the
        // empty-payload row pass even if the decoder never wrote a code.
        int code = 12345;
        EXPECT_TRUE(feed(wrap(controlState.profile.types[CTRL_IDX_TERMINATION], c.payload), &code));
        EXPECT_EQ(code, c.expected);
        if (c.logLine != nullptr) {
            EXPECT_TRUE(rec.logged(c.logLine));
        }
        destroyControlStream();
        initialized = false;
    }
}

struct HostileCase {
    const char* name;
    Bytes packet;
    std::vector<std::string> logs;
};

// Malformed and hostile packets are logged and dropped: no callback, no
// termination, no crash; the stream keeps decoding afterwards.
TEST_F(ControlDecoding, HostilePacketsAreDropped)
{
    begin("7.1.431.-1");
    // The source of the broken variants, each made on a copy so that this one stays valid for the
    // last check. Bytes 2 and 3 hold the envelope's length, which does not count the first four
    // bytes: 0xFFFF therefore needs 65535 + 4 = 65539 bytes.
    Bytes good = hostSeal(1, false, 0x010B, {0, 0, 0, 0, 1, 0, 1, 0, 1, 0});
    Bytes lengthTooBig = good;
    lengthTooBig[2] = 0xFF;
    lengthTooBig[3] = 0xFF;
    Bytes length23 = good;
    // One less than the smallest length that can be opened: 4 bytes of sequence number, 16 of tag
    // and 4 of inner header make 24.
    length23[2] = 23;
    length23[3] = 0;
    Bytes badTag = good;
    // The tag follows the 8 bytes of type, length and sequence number, so offset 10 is its third
    // byte. One flipped bit there, or in the ciphertext below, must fail authentication.
    badTag[10] ^= 0x01;
    Bytes badCipher = good;
    badCipher.back() ^= 0x80;
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes wrongKey = hostSeal(1, false, 0x010B, {0, 0, 0, 0, 1, 0, 1, 0, 1, 0},
                              reinterpret_cast<const unsigned char*>("0123456789abcdef"));
    // Sealed correctly, but with the nonce form that was not negotiated: begin was called without
    // the V2 flag, so the decoder derives another nonce and the tag does not match.
    Bytes v2Nonce = hostSeal(1, true, 0x010B, {0, 0, 0, 0, 1, 0, 1, 0, 1, 0});
    // These two pass authentication, so only the check of the inner length can refuse them. It
    // must match the payload exactly: 200 for 6 bytes is too long, and 1 for 4 bytes is too short.
    Bytes innerLonger = hostSealWithInnerLength(3, false, 0x010B, {0, 0, 0, 0, 1, 0}, 200);
    Bytes innerShorter = hostSealWithInnerLength(3, false, 0x0109, {0x80, 0x03, 0x00, 0x23}, 1);

    const std::string failed = "Failed to decrypt control packet of size ";
    const HostileCase cases[] = {
        {"empty", {}, {"Discarding runt control packet: 0 < 2\n"}},
        {"oneByte", {0x01}, {"Discarding runt control packet: 1 < 2\n"}},
        {"plainOnEncrypted",
         message(0x010B, {0, 0, 0, 0, 1, 0, 1, 0, 1, 0}),
         {"Discarding unencrypted packet on encrypted control stream: 010b\n"}},
        {"runtEnvelope", {0x01, 0x00, 0x18, 0x00, 1, 2, 3}, {"Discarding runt encrypted control packet: 7 < 8\n"}},
        {"headerOnly",
         {0x01, 0x00, 0x18, 0x00, 1, 2, 3, 4},
         {"Length exceeds packet boundary (needed 28, got 8)\n", failed + "8\n"}},
        {"lengthPastPacket",
         lengthTooBig,
         {"Length exceeds packet boundary (needed 65539, got " + std::to_string(good.size()) + ")\n",
          failed + std::to_string(good.size()) + "\n"}},
        {"length23",
         length23,
         {"Received runt packet (23). Unable to decrypt.\n", failed + std::to_string(good.size()) + "\n"}},
        {"truncated", truncated, {failed + std::to_string(truncated.size()) + "\n"}},
        {"badTag", badTag, {failed + std::to_string(good.size()) + "\n"}},
        {"badCiphertext", badCipher, {failed + std::to_string(good.size()) + "\n"}},
        {"wrongKey", wrongKey, {failed + std::to_string(good.size()) + "\n"}},
        {"otherNonceForm", v2Nonce, {failed + std::to_string(v2Nonce.size()) + "\n"}},
        {"innerLengthLonger", innerLonger, {failed + std::to_string(innerLonger.size()) + "\n"}},
        {"innerLengthShorter", innerShorter, {failed + std::to_string(innerShorter.size()) + "\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the lines of the previous case, many of which share the same text and size and
        // would otherwise satisfy this one. The check below asks only that the listed lines are
        // present; others may appear beside them.
        rec.reset();
        int code = 0;
        EXPECT_FALSE(feed(c.packet, &code));
        for (const auto& line : c.logs) {
            EXPECT_TRUE(rec.logged(line)) << line;
        }
    }
    EXPECT_FALSE(CsGetCurrentHostDisplayHdrMode());

    // Still decoding afterwards.
    rec.reset();
    EXPECT_FALSE(feed(good));
    EXPECT_EQ(deliver(), std::vector<std::string>{"rumble 1 1 1"});
}

TEST_F(ControlDecoding, PlainStreamDropsRuntsAndCrumbs)
{
    begin("7.0.0.0");
    EXPECT_FALSE(feed({0x0B}));
    EXPECT_TRUE(rec.logged("Discarding runt control packet: 1 < 2\n"));
    // A bare type code with no payload reads every field as 0.
    EXPECT_FALSE(feed({0x0B, 0x01}));
    // 0xFFFF is "no message" in every table.
    EXPECT_FALSE(feed({0xFF, 0xFF, 1, 2}));
    EXPECT_EQ(deliver(), std::vector<std::string>{"rumble 0 0 0"});
}

TEST_F(ControlDecoding, LatestStateWinsForOneControllerOnly)
{
    begin("7.1.431.-1");
    auto rumble = [](uint8_t controller, uint8_t value) {
        return Bytes{0, 0, 0, 0, controller, 0, value, 0, value, 0};
    };
    // A queued rumble is overwritten when the next message is a rumble for the same controller, so
    // values 1, 2 and 3 leave a single entry with 3.
    for (uint8_t v : {1, 2, 3}) {
        feed(wrap(0x010B, rumble(0, v)));
    }
    // The controllers alternate 1, 0, 1, 0, so the newest entry never belongs to the same one and
    // all four stay. Merging across them would change the order of delivery.
    for (uint8_t v : {5, 6, 7, 8}) {
        feed(wrap(0x010B, rumble(v % 2, v)));
    }
    feed(wrap(0x5502, {0, 0, 1, 1, 1}));
    feed(wrap(0x5502, {0, 0, 2, 2, 2}));
    // Trigger rumble for two different controllers stays as two entries.
    feed(wrap(0x5500, {1, 0, 1, 0, 1, 0}));
    feed(wrap(0x5500, {2, 0, 1, 0, 1, 0}));
    // Motion requests are not merged even for the same controller: both rates, 10 and 20, are
    // delivered.
    feed(wrap(0x5501, {0, 0, 10, 0, 1}));
    feed(wrap(0x5501, {0, 0, 20, 0, 1}));
    // HDR changes that follow each other collapse to the last state, so on, off, on gives one
    // callback.
    feed(wrap(0x010E, {1}));
    feed(wrap(0x010E, {0}));
    feed(wrap(0x010E, {1}));
    EXPECT_EQ(deliver(), (std::vector<std::string>{
                             "rumble 0 3 3",
                             "rumble 1 5 5",
                             "rumble 0 6 6",
                             "rumble 1 7 7",
                             "rumble 0 8 8",
                             "led 0 2 2 2",
                             "triggers 1 1 1",
                             "triggers 2 1 1",
                             "motion 0 1 10",
                             "motion 0 1 20",
                             "hdr 1",
                         }));
}

TEST_F(ControlDecoding, FullCallbackQueueDropsTheNewMessage)
{
    begin("7.1.431.-1");
    // Motion messages are used because they are not merged, so each one takes a slot. The queue
    // holds 30: controllers 0 to 29 stay and number 30 is refused, which leaves the older entries
    // untouched.
    for (int i = 0; i < 31; i++) {
        feed(wrap(0x5501, {static_cast<uint8_t>(i), 0, 60, 0, 1}));
    }
    EXPECT_TRUE(rec.logged("Failed to queue async callback: 2\n"));
    auto calls = deliver();
    ASSERT_EQ(calls.size(), 30u);
    EXPECT_EQ(calls.back(), "motion 29 1 60");
}

TEST_F(ControlDecoding, HdrMetadataOnlyForTheOpenSourceHost)
{
    Bytes hdr = {0x01};
    // Thirteen distinct values, 1001, 2002 and so on up to 13013, so that a swapped or skipped
    // field shows up. With the leading on/off byte the message is 27 bytes long.
    for (uint16_t v = 1; v <= 13; v++) {
        putLe16(hdr, static_cast<uint16_t>(v * 1000 + v));
    }

    begin("7.1.431.-1");
    HDR_METADATA out;
    // The pattern makes writes visible. In the last check of this test, 0xABAB in the trailing
    // value proves that a refused call left the caller's struct alone.
    memset(&out, 0xAB, sizeof(out));
    EXPECT_FALSE(CsGetHdrMetadata(&out));
    feed(wrap(0x010E, hdr));
    EXPECT_TRUE(CsGetCurrentHostDisplayHdrMode());
    ASSERT_TRUE(CsGetHdrMetadata(&out));
    EXPECT_EQ(out.displayPrimaries[0].x, 1001);
    EXPECT_EQ(out.displayPrimaries[2].y, 6006);
    EXPECT_EQ(out.whitePoint.x, 7007);
    EXPECT_EQ(out.whitePoint.y, 8008);
    EXPECT_EQ(out.maxDisplayLuminance, 9009);
    EXPECT_EQ(out.minDisplayLuminance, 10010);
    EXPECT_EQ(out.maxContentLightLevel, 11011);
    EXPECT_EQ(out.maxFrameAverageLightLevel, 12012);
    EXPECT_EQ(out.trailingValue, 13013);

    // A shorter message zeroes what it does not carry.
    feed(wrap(0x010E, {0x01, 0x05, 0x00}));
    ASSERT_TRUE(CsGetHdrMetadata(&out));
    EXPECT_EQ(out.displayPrimaries[0].x, 5);
    EXPECT_EQ(out.trailingValue, 0);

    feed(wrap(0x010E, {0x00}));
    EXPECT_FALSE(CsGetCurrentHostDisplayHdrMode());
    EXPECT_FALSE(CsGetHdrMetadata(&out));
    destroyControlStream();
    initialized = false;

    // The vendor's host never hands out metadata, even in HDR mode.
    begin("7.1.431.0");
    feed(wrap(0x010E, hdr));
    EXPECT_TRUE(CsGetCurrentHostDisplayHdrMode());
    memset(&out, 0xAB, sizeof(out));
    EXPECT_FALSE(CsGetHdrMetadata(&out));
    EXPECT_EQ(out.trailingValue, 0xABAB);
}

// The client's own envelope opens with the host-side code, with the sequence
// number and the nonce form the host expects.
TEST(ControlEnvelope, ClientSealOpensOnTheHostSide)
{
    setUpConnectionGlobals("7.1.431.-1", 0);
    PPLT_CRYPTO_CONTEXT ctx = PltCreateCryptoContext();
    for (bool v2 : {false, true}) {
        RtspState.learned.encryptionFeaturesEnabled = v2 ? SS_ENC_CONTROL_V2 : 0;
        // 255 and 256 straddle the one-byte limit, and 0x01020304 has four different bytes, so a
        // truncated or reversed sequence number would not survive the round trip.
        for (uint32_t sequence : {0u, 1u, 255u, 256u, 0x01020304u}) {
            uint8_t out[300];
            int length = 0;
            Bytes payload = {1, 2, 3, 4, 5};
            ASSERT_TRUE(sealControlMessage(ctx, sequence, true, 0x0302, payload.data(), 5, out, sizeof(out), &length));
            // The envelope adds 24 bytes and the inner type and length add 4, so 5 bytes of
            // payload give 33.
            ASSERT_EQ(length, 24 + 4 + 5);
            uint32_t seq = 0;
            uint16_t type = 0;
            Bytes opened;
            ASSERT_TRUE(clientOpen(Bytes(out, out + length), v2, &seq, &type, &opened));
            EXPECT_EQ(seq, sequence);
            EXPECT_EQ(type, 0x0302);
            EXPECT_EQ(opened, payload);
        }
    }
    // Refuses what does not fit.
    uint8_t small[20];
    int length = 0;
    // Four bytes of payload need 24 + 4 + 4 = 32 bytes of output, more than the 20 offered.
    EXPECT_FALSE(sealControlMessage(ctx, 0, true, 1, small, 4, small, sizeof(small), &length));
    PltDestroyCryptoContext(ctx);
}

// Frame feedback without the threads: what the entry points queue and when
// they fall back to one IDR request.
TEST_F(ControlDecoding, FullInvalidationQueueTurnsIntoOneIdrRequest)
{
    begin("7.1.431.-1");
    // Turns invalidation on. The next test leaves these settings as begin made them, and there a
    // loss goes straight to an IDR request.
    Conn.referenceFrameInvalidationSupported = true;
    Conn.videoCallbacks.capabilities = CAPABILITY_RFI_H264;
    for (uint32_t i = 0; i < 20; i++) {
        connectionDetectedFrameLoss(i * 2, i * 2 + 1);
    }
    EXPECT_EQ(LbqGetItemCount(&controlState.rfiRequestQueue), 20);
    EXPECT_FALSE(controlState.idrRequestEvent.signalled);
    // The 21st range finds the queue full. All the waiting ranges are thrown away with it, since
    // an IDR frame refers to no earlier frame and makes them pointless.
    connectionDetectedFrameLoss(100, 101);
    EXPECT_TRUE(rec.logged("RFI range list reached maximum size limit\n"));
    EXPECT_EQ(LbqGetItemCount(&controlState.rfiRequestQueue), 0);
    EXPECT_TRUE(controlState.idrRequestEvent.signalled);

    // The event stays signalled until cleared, so without this the check after the
    // acknowledgements would pass on the old signal.
    PltClearEvent(&controlState.idrRequestEvent);
    // Acknowledgements of long-term references share the queue and its limit of 20 with the
    // invalidation ranges, and overflow in the same way.
    for (uint32_t i = 0; i < 20; i++) {
        connectionReceivedCompleteFrame(i, true);
    }
    EXPECT_EQ(LbqGetItemCount(&controlState.rfiRequestQueue), 20);
    connectionReceivedCompleteFrame(21, true);
    EXPECT_TRUE(rec.logged("Couldn't queue LTR ACK because the list has reached maximum size limit\n"));
    EXPECT_EQ(LbqGetItemCount(&controlState.rfiRequestQueue), 0);
    EXPECT_TRUE(controlState.idrRequestEvent.signalled);
    // The newest complete frame is recorded even though its acknowledgement could not be queued.
    EXPECT_EQ(controlState.latestCompleteFrame.load(), 21u);

    // Frames that are not long-term references queue nothing.
    PltClearEvent(&controlState.idrRequestEvent);
    connectionReceivedCompleteFrame(22, false);
    EXPECT_EQ(LbqGetItemCount(&controlState.rfiRequestQueue), 0);

    // An explicit request empties the queue too.
    connectionDetectedFrameLoss(1, 2);
    CsRequestIdrFrame();
    EXPECT_EQ(LbqGetItemCount(&controlState.rfiRequestQueue), 0);
    EXPECT_TRUE(controlState.idrRequestEvent.signalled);
}

TEST_F(ControlDecoding, WithoutInvalidationLossesAskForAnIdrFrame)
{
    begin("7.1.431.-1");
    connectionDetectedFrameLoss(5, 6);
    EXPECT_EQ(LbqGetItemCount(&controlState.rfiRequestQueue), 0);
    EXPECT_TRUE(controlState.idrRequestEvent.signalled);
    // No acknowledgement without invalidation.
    connectionReceivedCompleteFrame(7, true);
    EXPECT_EQ(LbqGetItemCount(&controlState.rfiRequestQueue), 0);
}

TEST_F(ControlDecoding, FecReportsOnlyForTheOpenSourceHostAndBounded)
{
    FRAME_FEC_REPORT report = {};
    begin("7.1.431.0");
    connectionSendFrameFecStatus(&report);
    EXPECT_EQ(LbqGetItemCount(&controlState.fecReportQueue), 0);
    destroyControlStream();
    initialized = false;

    begin("7.1.431.-1");
    // The queue of reports stops at 8, so two of these ten are not kept.
    for (int i = 0; i < 10; i++) {
        connectionSendFrameFecStatus(&report);
    }
    EXPECT_EQ(LbqGetItemCount(&controlState.fecReportQueue), 8);
}

// The quality window: 3 s before the first window, then one judgement per
// 3 s, on a clock the test steps.
TEST_F(ControlDecoding, ConnectionQualityWindowWithHysteresis)
{
    begin("7.1.431.-1");
    stepWindowClock(1000);
    uint32_t frame = 1;
    // Each window: `total` frames seen of which `complete` completed (the
    // completed frame that closed the previous window is the first), then a
    // wait so that the next frame closes the window.
    auto window = [&](int total, int complete) {
        // Starts at 1 because the frame from closeWindow already counts as seen and complete. For
        // window(100, 70) the loop adds 99 frames and completes 69 of them, which makes 70 of 100.
        for (int i = 1; i < total; i++) {
            frame++;
            connectionSawFrame(frame);
            if (i < complete) {
                connectionReceivedCompleteFrame(frame, false);
            }
        }
        stepWindowClock(3050);
    };
    auto closeWindow = [&] {
        // The order matters: seeing the frame judges the window that has run out and opens the
        // next one, and only then is its completion counted, in the new window.
        connectionSawFrame(++frame);
        connectionReceivedCompleteFrame(frame, false);
    };

    connectionSawFrame(frame);
    // Frames in the first 3 s are not counted.
    window(100, 0);
    closeWindow(); // opens the first window
    // The recorder is not reset between windows, so this list grows along with it. Leaving it
    // unchanged asserts that no status was repeated.
    std::vector<std::string> expected;
    EXPECT_EQ(rec.snapshot(), expected);

    // A loss of 30 % turns the status poor in a single window, while the 20 % loss further down
    // needs a second bad window in a row.
    window(100, 70); // 70 % received: poor
    expected.push_back("status 1");
    closeWindow();
    EXPECT_EQ(rec.snapshot(), expected);

    // Recovery has a stricter limit than the drop: 94 % would not have caused a poor status, but
    // it does not end one either.
    window(100, 94); // still poor below 95 %
    closeWindow();
    EXPECT_EQ(rec.snapshot(), expected);

    window(100, 95); // back to okay
    expected.push_back("status 0");
    closeWindow();
    EXPECT_EQ(rec.snapshot(), expected);

    window(100, 80); // 80 % after a window that lost 5 %: okay
    closeWindow();
    EXPECT_EQ(rec.snapshot(), expected);

    window(100, 80); // 80 % after a window that lost 20 %: poor
    expected.push_back("status 1");
    closeWindow();
    EXPECT_EQ(rec.snapshot(), expected);
}

// A frame number that goes backwards adds nothing to the window: 60 complete
// of 100 forward frames stays 60 %, however far back a late block points.
TEST_F(ControlDecoding, BackwardFrameNumbersDoNotShrinkTheWindow)
{
    begin("7.1.431.-1");
    stepWindowClock(1000);
    uint32_t frame = 1000;
    connectionSawFrame(frame);
    stepWindowClock(3050);
    connectionSawFrame(++frame); // opens the first window
    // Frames 1002 to 1101 arrive and the first 60 of them are completed.
    for (int i = 0; i < 100; i++) {
        connectionSawFrame(++frame);
        if (i < 60) {
            connectionReceivedCompleteFrame(frame, false);
        }
    }
    // Frame 1011 lies only ten after the one that opened the window. Taken as the newest, it would
    // make 60 completed frames look like more than enough, and the poor status would be lost.
    connectionSawFrame(frame - 90);
    EXPECT_EQ(controlState.latestFrameSeen.load(), frame);
    stepWindowClock(3050);
    connectionSawFrame(frame + 1);
    EXPECT_EQ(rec.snapshot(), std::vector<std::string>{"status 1"});
}

} // namespace
