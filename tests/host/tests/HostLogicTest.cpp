/*
 * Checks the building blocks of the test host against input made by hand: decoding input packets
 * to text, sealing control messages, reading a stream announcement, loading credentials and
 * keeping the audio packet log. The decoder tests wrap a payload with packet and compare the
 * resulting text, and the announcement test wraps its attributes with sdpOf. The tests share these
 * helpers but no state, so they can run in any order. Only the credentials test starts a control
 * host.
 */
#include "AudioPacketLog.h"
#include "ControlHost.h"
#include "ControlStreamHost.h"
#include "InputDecoder.h"
#include "StreamHost.h"

#include <Quorvalen.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// size (big-endian, counting magic and payload), magic (little-endian), payload.
Bytes packet(uint32_t magic, const Bytes& payload)
{
    Bytes b;
    // Magic 0x08 with payload 01 gives size 5 and the bytes 00 00 00 05 08 00 00 00 01. An empty
    // payload still has size 4.
    uint32_t size = 4 + static_cast<uint32_t>(payload.size());
    for (int i = 3; i >= 0; i--) {
        b.push_back(static_cast<uint8_t>(size >> (8 * i)));
    }
    for (int i = 0; i < 4; i++) {
        b.push_back(static_cast<uint8_t>(magic >> (8 * i)));
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

std::string describe(const Bytes& b)
{
    return testhost::describeInputPacket(b.data(), b.size());
}

// One row of a decoder table. The wire bytes come from packet, or are written out by hand where
// the header itself has to be wrong, and text is the whole expected line.
struct Case {
    const char* name;
    Bytes wire;
    const char* text;
};

// Each wire form the client sends to a host of 7.1.431 and its INPUT text.
TEST(InputDecoder, EveryNamedKindAndRawFallback)
{
    // The rows pin down a byte order for each field. A key code is little-endian, so 41 80 reads
    // 0x8041, while mouse values are big-endian: FF F6 is -10 and 01 2C is 300. The position row
    // sends 07 7F and 04 37, which are 1919 and 1079, and expects 1920 and 1080, one more than on
    // the wire. The pad's buttons come from two places: 00 10 gives the low half 0x1000 and 20 00
    // the high half 0x0020, together 0x201000.
    const Case cases[] = {
        {"key down", packet(0x03, {0x00, 0x41, 0x80, 0x03, 0x00, 0x00}), "key down code=0x8041 mods=0x03"},
        {"key up with flags", packet(0x04, {0x01, 0xA0, 0x80, 0x00, 0x00, 0x00}), "key up code=0x80a0 mods=0x00 flags=0x01"},
        {"button down", packet(0x08, {0x01}), "button down 1"},
        {"button up", packet(0x09, {0x05}), "button up 5"},
        {"move", packet(0x07, {0xFF, 0xF6, 0x01, 0x2C}), "move -10 300"},
        {"position", packet(0x05, {0x00, 0x64, 0x00, 0xC8, 0x00, 0x00, 0x07, 0x7F, 0x04, 0x37}),
         "position 100 200 1920 1080"},
        {"scroll", packet(0x0A, {0xFF, 0x88, 0xFF, 0x88, 0x00, 0x00}), "scroll -120"},
        {"hscroll", packet(0x55000001, {0x00, 0x78}), "hscroll 120"},
        {"pad",
         packet(0x0C, {0x1A, 0x00, 0x02, 0x00, 0x04, 0x00, 0x14, 0x00, 0x00, 0x10, 0x40, 0xFF, 0x00, 0x80, 0xFF, 0x7F,
                       0x01, 0x00, 0xFF, 0xFF, 0x9C, 0x00, 0x20, 0x00, 0x55, 0x00}),
         "pad 2 buttons=0x201000 lt=64 rt=255 lx=-32768 ly=32767 rx=1 ry=-1"},
        {"text", packet(0x17, {0xC3, 0xA9, 0x0A}), "text len=3 hex=c3a90a"},
        {"empty text", packet(0x17, {}), "text len=0 hex="},
        {"touch",
         packet(0x55000002, {0x01, 0x00, 0xFF, 0xFF, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80,
                             0x3E, 0x00, 0x00, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0}),
         "touch type=1 id=7 rotation=65535 x=0.5000 y=0.2500 pressure=1.000"},
        {"pen",
         packet(0x55000003, {0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x40, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0x3F, 0xFF, 0xFF, 0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}),
         "pen type=3 tool=1 buttons=0 x=0.7500 y=0.0000 pressure=0.500 rotation=65535 tilt=255"},
        {"truncated touch", packet(0x55000002, {0x01, 0x00}), "raw magic=0x55000002 0100"},
        {"unknown magic", packet(0x12345678, {0xDE, 0xAD}), "raw magic=0x12345678 dead"},
        {"empty payload", packet(0x0D, {}), "raw magic=0x0000000d -"},
        // Too short for its kind: shown raw, nothing read past the end.
        {"truncated key", packet(0x03, {0x00, 0x41}), "raw magic=0x00000003 0041"},
        {"truncated pad", packet(0x0C, {0x1A, 0x00}), "raw magic=0x0000000c 1a00"},
        // A size field promising more than arrived: raw with what is there.
        {"size beyond data", Bytes{0x00, 0x00, 0x00, 0x40, 0x07, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02},
         "raw magic=0x00000007 00010002"},
        // Bytes after the announced packet are not part of it.
        {"trailing bytes", Bytes{0x00, 0x00, 0x00, 0x05, 0x08, 0x00, 0x00, 0x00, 0x03, 0xEE, 0xEE}, "button down 3"},
        {"header only half there", Bytes{0x00, 0x00, 0x00, 0x08, 0x03, 0x00}, "raw magic=0x00000003 -"},
        {"nothing", Bytes{}, "raw magic=0x00000000 -"},
    };
    for (const Case& c : cases) {
        // Adds the row's name to a failure message, since every row fails on the same source line.
        SCOPED_TRACE(c.name);
        // A copy of exactly the right size, so a read past the end shows up under ASan.
        Bytes exact(c.wire);
        exact.shrink_to_fit();
        // Compares the full line, so a missing field, an extra one or a different number format
        // fails too.
        EXPECT_EQ(describe(exact), c.text);
    }
}

// The gamepad packets beyond the plain state, as the client sends them to
// the open-source host.
TEST(InputDecoder, ControllerArrivalTouchMotionBattery)
{
    // Little-endian IEEE floats: 1.0 is 0x3F800000, so its bytes run 00 00 80 3F. In the same way
    // 0.5 is 0x3F000000 and -2.0 is 0xC0000000.
    const Bytes one = {0x00, 0x00, 0x80, 0x3F};
    const Bytes half = {0x00, 0x00, 0x00, 0x3F};
    const Bytes minusTwo = {0x00, 0x00, 0x00, 0xC0};
    // Glues byte groups together so that the float constants can stand inside a payload next to
    // plain bytes.
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& part : parts) {
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    // Multi-byte integers are little-endian here: FF 01 reads 0x1ff and 3F F7 1F 00 reads
    // 0x1ff73f. The two truncated rows keep a valid magic but too few bytes, and must come out raw
    // with exactly the bytes that arrived.
    const Case cases[] = {
        {"arrival", packet(0x55000004, {0x03, 0x02, 0xFF, 0x01, 0x3F, 0xF7, 0x1F, 0x00}),
         "arrival pad=3 type=2 caps=0x1ff buttons=0x1ff73f"},
        {"touchpad contact",
         packet(0x55000005, join({{0x01, 0x01, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00}, half, one, half})),
         "ctouch pad=1 event=1 touchpad=1 pointer=2 x=0.5000 y=1.0000 pressure=0.5000"},
        {"motion", packet(0x55000006, join({{0x00, 0x02, 0x00, 0x00}, one, minusTwo, half})),
         "motion pad=0 type=2 x=1.0000 y=-2.0000 z=0.5000"},
        {"battery", packet(0x55000007, {0x02, 0x03, 0xFF, 0x00}), "battery pad=2 state=3 percent=255"},
        {"truncated arrival", packet(0x55000004, {0x03, 0x02}), "raw magic=0x55000004 0302"},
        {"truncated motion", packet(0x55000006, {0x00, 0x02, 0x00, 0x00}), "raw magic=0x55000006 00020000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes exact(c.wire);
        exact.shrink_to_fit();
        EXPECT_EQ(describe(exact), c.text);
    }
}

// Every prefix of every kind decodes without reading past the end.
TEST(InputDecoder, EveryPrefixIsSafe)
{
    // The header takes 8 bytes and the payload 26, so the loop runs from 0 to 34 bytes and
    // includes both the empty input and the complete packet.
    const Bytes full = packet(0x0C, Bytes(26, 0x7F));
    for (size_t n = 0; n <= full.size(); n++) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[n + 1]);
        std::copy(full.begin(), full.begin() + static_cast<long>(n), exact.get());
        std::string text = testhost::describeInputPacket(exact.get(), n);
        // Searching backwards from position 0 can only match at the start, which makes this a test
        // for a prefix. Just the full 34 bytes may decode as a pad; 33 must still give a raw line.
        EXPECT_EQ(text.rfind(n == full.size() ? "pad " : "raw ", 0), 0u) << n << ": " << text;
    }
}

TEST(ControlEnvelope, SealedByOneSideOpensOnlyOnTheOther)
{
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Both envelope forms must meet the same size and round-trip rules; they differ in what the
    // refusals below can detect.
    for (bool v2 : {false, true}) {
        SCOPED_TRACE(v2 ? "v2" : "v1");
        Bytes payload = {0x80, 0x03, 0x00, 0x23};
        Bytes sealed = testhost::sealControlMessage(key, v2, false, 300, 0x0109, payload);
        // Sealing adds 28 bytes, so the 4-byte payload becomes 32. This is an ASSERT because the
        // next line indexes into the result.
        ASSERT_EQ(sealed.size(), payload.size() + 28);
        // The little-endian length at bytes 2 and 3 leaves out the first four bytes of the
        // message: 28 for a total of 32.
        EXPECT_EQ(sealed[2] | (sealed[3] << 8), static_cast<int>(payload.size() + 24));
        uint16_t type = 0;
        Bytes opened;
        ASSERT_TRUE(testhost::openControlMessage(key, v2, false, sealed.data(), sealed.size(), &type, &opened));
        EXPECT_EQ(type, 0x0109);
        EXPECT_EQ(opened, payload);
        // The other direction (only the 12-byte IV names it), the other IV
        // form, a flipped bit or a cut: refused.
        if (v2) {
            // Limited to v2, since in the v1 form nothing in the message tells the two directions
            // apart.
            EXPECT_FALSE(testhost::openControlMessage(key, v2, true, sealed.data(), sealed.size(), &type, &opened));
        }
        EXPECT_FALSE(testhost::openControlMessage(key, !v2, false, sealed.data(), sealed.size(), &type, &opened));
        // Changes one bit in a copy, so that the cut-off case below still starts from the intact
        // message.
        Bytes flipped = sealed;
        flipped.back() ^= 1;
        EXPECT_FALSE(testhost::openControlMessage(key, v2, false, flipped.data(), flipped.size(), &type, &opened));
        // Passes a length one byte short over unchanged data, so the length field no longer agrees
        // with what arrived.
        EXPECT_FALSE(testhost::openControlMessage(key, v2, false, sealed.data(), sealed.size() - 1, &type, &opened));
    }
}

std::string sdpOf(const std::vector<std::string>& attributes)
{
    std::string text = "v=0\r\no=android 0 14 IN IPv4 127.0.0.1\r\ns=NVIDIA Streaming Client\r\n";
    for (const std::string& a : attributes) {
        // Each attribute ends with a space before the line break, so a parser that kept the space
        // in the value would fail these tests.
        text += "a=" + a + " \r\n";
    }
    return text + "t=0 0\r\nm=video 47998  \r\n";
}

TEST(Announce, ReadsWhatTheStreamNeeds)
{
    // The attributes every variant starts from. Their order matters: the refusal cases below
    // change entries by position, with the width at 0 and the frame rate at 2.
    const std::vector<std::string> base = {
        "x-nv-video[0].clientViewportWd:1280", "x-nv-video[0].clientViewportHt:720", "x-nv-video[0].maxFPS:60",
        "x-nv-video[0].packetSize:1360",       "x-nv-video[0].initialBitrateKbps:8000"};

    // A vendor host: no open-source attributes, bitrate as the encoder's share.
    auto gfe = base;
    // Format 1 has to come out as HEVC, and the audio attributes carry values that differ from the
    // 2 channels and 5 ms expected when they are absent.
    gfe.insert(gfe.end(), {"x-nv-general.featureFlags:135", "x-nv-vqos[0].bitStreamFormat:1",
                           "x-nv-audio.surround.numChannels:6", "x-nv-aqos.packetDuration:10"});
    testhost::AnnouncedStream s;
    std::string error;
    ASSERT_TRUE(testhost::parseAnnounce(sdpOf(gfe), &s, &error)) << error;
    EXPECT_EQ(s.format, VIDEO_HEVC);
    EXPECT_EQ(s.width, 1280);
    EXPECT_EQ(s.height, 720);
    EXPECT_EQ(s.fps, 60);
    EXPECT_EQ(s.packetSize, 1360);
    // Without a configured bitrate the initial one, 8000, is what counts.
    EXPECT_EQ(s.bitrateKbps, 8000);
    EXPECT_FALSE(s.videoEncrypted || s.audioEncrypted || s.controlV2);
    EXPECT_EQ(s.channels, 6);
    EXPECT_EQ(s.packetDurationMs, 10);

    // The open-source host: configured bitrate and the agreed encryption.
    auto sunshine = base;
    // These go in front of the base attributes and the rest behind them, so the result may not
    // depend on where an attribute stands.
    sunshine.insert(sunshine.begin(), {"x-qv-general.featureFlags:3", "x-ss-general.encryptionEnabled:3"});
    sunshine.insert(sunshine.end(), {"x-qv-video.configuredBitrateKbps:10000", "x-nv-general.featureFlags:167",
                                     "x-nv-vqos[0].bitStreamFormat:2"});
    ASSERT_TRUE(testhost::parseAnnounce(sdpOf(sunshine), &s, &error)) << error;
    EXPECT_EQ(s.format, VIDEO_AV1);
    // The configured bitrate wins over the initial 8000 that is still among the attributes.
    EXPECT_EQ(s.bitrateKbps, 10000);
    EXPECT_TRUE(s.controlV2);
    EXPECT_TRUE(s.videoEncrypted);
    EXPECT_TRUE(s.audioEncrypted);
    // This announcement has no audio attributes, so the defaults apply. The same struct held 6
    // channels and 10 ms from the parse before, so this also shows that old values don't linger.
    EXPECT_EQ(s.channels, 2);
    EXPECT_EQ(s.packetDurationMs, 5);

    // 4:4:4 of each codec family when the client asks for full chroma.
    const std::pair<const char*, int> chroma[] = {{"0", VIDEO_H264_444}, {"1", VIDEO_HEVC_444}, {"2", VIDEO_AV1_444}};
    // The format number still picks the codec, and the chroma attribute moves it to the 4:4:4
    // variant: 1 meant plain HEVC above and means VIDEO_HEVC_444 here.
    for (const auto& [bitStreamFormat, expected] : chroma) {
        auto full = base;
        full.insert(full.end(), {std::string("x-nv-vqos[0].bitStreamFormat:") + bitStreamFormat,
                                 "x-ss-video[0].chromaSamplingType:1"});
        ASSERT_TRUE(testhost::parseAnnounce(sdpOf(full), &s, &error)) << error;
        EXPECT_EQ(s.format, expected) << bitStreamFormat;
    }
    // With HEVC off, its 4:4:4 bit has to be missing as well, although full chroma is on for the
    // other two codecs.
    EXPECT_EQ(testhost::codecModeSupport(true, false, true, true),
              CODEC_MODE_H264 | CODEC_MODE_AV1 | CODEC_MODE_H264_444 | CODEC_MODE_AV1_444);

    // Missing or absurd values are refused with the attribute's name.
    auto noFps = base;
    // Removes the entry at index 2, the frame rate, so the error is expected to name maxFPS.
    noFps.erase(noFps.begin() + 2);
    EXPECT_FALSE(testhost::parseAnnounce(sdpOf(noFps), &s, &error));
    EXPECT_NE(error.find("maxFPS"), std::string::npos);
    auto zeroWidth = base;
    // The attribute is present and numeric but useless, so testing for presence alone would not be
    // enough.
    zeroWidth[0] = "x-nv-video[0].clientViewportWd:0";
    EXPECT_FALSE(testhost::parseAnnounce(sdpOf(zeroWidth), &s, &error));
    auto fourChannels = base;
    // Four is a real channel count but not an accepted one, unlike the 2 and 6 that passed above.
    fourChannels.push_back("x-nv-audio.surround.numChannels:4");
    EXPECT_FALSE(testhost::parseAnnounce(sdpOf(fourChannels), &s, &error));
}

// The host's own certificate and key are checked: a pair that does not load
// or does not match is refused at start instead of failing every handshake.
TEST(ControlHostCredentials, UnusableCertificateOrKeyIsRefused)
{
    // Two separate pairs are needed so that one row can join a valid certificate to a valid key
    // that doesn't belong to it.
    const testhost::TlsCredentials& a = testhost::selfSignedCredentials("credentials check a");
    const testhost::TlsCredentials& b = testhost::selfSignedCredentials("credentials check b");
    struct Case {
        const char* name;
        testhost::TlsCredentials credentials;
        bool usable;
    };
    const Case cases[] = {
        {"matching pair", a, true},
        {"key of another certificate", {a.certPem, b.keyPem}, false},
        {"certificate that is not PEM", {"not a certificate", a.keyPem}, false},
        {"no key", {a.certPem, ""}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new context for each row, so that a certificate or key loaded by an earlier row can't
        // influence the result.
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(testhost::useCredentials(ctx, c.credentials), c.usable);
        SSL_CTX_free(ctx);

        testhost::ControlHost host;
        // The credentials have to be set before start, since start is where they are judged. The
        // host must reach the same verdict as the direct call above.
        host.setServerCredentials(c.credentials);
        EXPECT_EQ(host.start(), c.usable);
        if (!c.usable) {
            // Asks for the cause as well, because a start that failed for another reason, such as
            // its port, would otherwise pass as a correct refusal.
            EXPECT_NE(host.startError().find("certificate or key"), std::string::npos) << host.startError();
        }
        // Runs after a refused start too, so stop has to cope with a host that never ran.
        host.stop();
    }
}

// The audio packet log: what the host writes reads back the same, a line it
// is still writing is left out, and damaged lines are refused.
TEST(AudioPacketLog, ReadsBackWhatItWrites)
{
    // A layout whose numbers fit together: 4 streams of which 2 are coupled decode to 4 + 2 = 6
    // channels, and the mapping has one entry for each.
    testhost::AudioStreamRecord layout;
    layout.channels = 6;
    layout.streams = 4;
    layout.coupledStreams = 2;
    layout.mapping = {0, 1, 4, 5, 2, 3};
    layout.packetDurationMs = 5;
    testhost::AudioPacketRecord packet;
    // Values chosen at the edges: the highest 16-bit sequence number, a timestamp too large for a
    // signed 32-bit integer and a time that needs 64 bits.
    packet.sequence = 65535;
    packet.timestamp = 4000000000u;
    packet.sentNs = 123456789012345ull;
    packet.lost = true;
    // The length is given explicitly because the data starts with a zero byte, where a plain C
    // string would end at once.
    packet.payload = std::string("\x00\xff\x10\x7f", 4);

    // The process id keeps test runs that share a temporary directory from writing to the same
    // file.
    const std::string path = ::testing::TempDir() + "audio-log-" + std::to_string(getpid());
    {
        // The stream lives in its own block so that it is flushed and closed before the log is
        // read back.
        std::ofstream out(path);
        // A foreign first line has to be skipped rather than fail the read. The last line is cut
        // after 20 characters and has no line break, like one still being written.
        out << "something else\n"
            << testhost::formatAudioStreamLine(layout) << "\n"
            << testhost::formatAudioPacketLine(packet) << "\n"
            << testhost::formatAudioPacketLine(packet).substr(0, 20);
    }
    testhost::AudioStreamRecord readLayout;
    std::vector<testhost::AudioPacketRecord> packets;
    std::string error;
    ASSERT_TRUE(testhost::readAudioPacketLog(path, &readLayout, &packets, &error)) << error;
    remove(path.c_str());
    EXPECT_EQ(readLayout.channels, 6);
    EXPECT_EQ(readLayout.streams, 4);
    EXPECT_EQ(readLayout.coupledStreams, 2);
    EXPECT_EQ(readLayout.mapping, layout.mapping);
    EXPECT_EQ(readLayout.packetDurationMs, 5);
    // Stops the test here on a wrong count, because the lines below access the first packet.
    ASSERT_EQ(packets.size(), 1u) << "the unfinished last line is left out";
    EXPECT_EQ(packets[0].sequence, 65535);
    EXPECT_EQ(packets[0].timestamp, 4000000000u);
    EXPECT_EQ(packets[0].sentNs, 123456789012345ull);
    EXPECT_TRUE(packets[0].lost);
    EXPECT_EQ(packets[0].payload, packet.payload);

    testhost::AudioPacketRecord out;
    // In turn: an odd number of hex digits, digits that are not hex, a sequence number above
    // 65535, a lost flag that is neither 0 nor 1, and a missing "sent" field.
    for (const char* bad : {"AUDIOPACKET seq=1 ts=0 sent=0 lost=0 data=abc",
                            "AUDIOPACKET seq=1 ts=0 sent=0 lost=0 data=zz", "AUDIOPACKET seq=70000 ts=0 sent=0 lost=0 data=",
                            "AUDIOPACKET seq=1 ts=0 sent=0 lost=2 data=", "AUDIOPACKET seq=1 ts=0 lost=0 data="}) {
        EXPECT_FALSE(testhost::parseAudioPacketLine(bad, &out)) << bad;
    }
    testhost::AudioStreamRecord outLayout;
    // In turn: one mapping entry for two channels, nine channels with only two entries, and a
    // mapping entry of 300, which doesn't fit in a byte.
    for (const char* bad : {"AUDIOSTREAM channels=2 streams=1 coupled=1 mapping=0 duration=5",
                            "AUDIOSTREAM channels=9 streams=1 coupled=1 mapping=0,1 duration=5",
                            "AUDIOSTREAM channels=2 streams=1 coupled=1 mapping=0,300 duration=5"}) {
        EXPECT_FALSE(testhost::parseAudioStreamLine(bad, &outLayout)) << bad;
    }
}

} // namespace
