/*
 * Checks RTSP message parsing and writing and SDP number reading on plain strings, then runs the
 * whole client handshake against a scripted host on the loopback address. The handshake tests
 * share one fixture, which resets the library's globals and fills a host configuration; a test
 * adjusts these, calls startHost, then handshake. Results are read from three places: the requests
 * the host recorded, the globals the handshake filled in, and the captured log lines. As the
 * connection state, host profile and log are process-wide, two of these tests cannot run at once
 * in one process.
 */
#include "Internal.h"
#include "Rtsp.h"
#include "RtspHost.h"
#include "RtspState.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testhost::RtspHost;
using testhost::RtspHostConfig;
using testhost::RtspRequest;
// The host side's name: the library has a transport enumeration of its own.
using HostTransport = testhost::RtspTransport;

namespace {

// Guards logLines, since some tests run the handshake or wait for a log line on a second thread.
std::mutex logLock;
std::condition_variable logChanged;
std::vector<std::string> logLines;

// Stands in for the library's printf-style log callback. A line longer than 1023 characters is cut
// by vsnprintf, so an exact comparison with such a line would fail.
void recordLog(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // Formatting is finished before the lock is taken, so the lock covers just the shared vector
    // and the wake-up.
    std::lock_guard<std::mutex> g(logLock);
    logLines.push_back(line);
    logChanged.notify_all();
}

// Waits until the line has been logged `times` times.
bool waitForLogged(const std::string& text, size_t times)
{
    // The count includes lines logged before the call, because wait_for tests the condition before
    // it sleeps. After 20 seconds without enough matches the result is false, so a missing line
    // cannot hang the test.
    std::unique_lock<std::mutex> g(logLock);
    return logChanged.wait_for(g, std::chrono::seconds(20), [&] {
        return static_cast<size_t>(std::count(logLines.begin(), logLines.end(), text)) >= times;
    });
}

// The whole line has to match, including its closing newline, so expected texts in the tables end
// in \n.
bool logged(const std::string& text)
{
    std::lock_guard<std::mutex> g(logLock);
    for (const auto& l : logLines) {
        if (l == text) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Messages

struct ParseCase {
    const char* name;
    // A std::string, so the parser is given an exact length and the empty message is an ordinary
    // case.
    std::string text;
    // 0 for success or the parser's error. The members below it are compared just for successful
    // cases, so the failing rows fill them with placeholders.
    int result;
    int statusCode;
    const char* statusString;
    // -1 is what a reply without a CSeq header yields.
    int sequenceNumber;
    int payloadLength;
};

class RtspParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RtspParse, Table)
{
    const ParseCase& c = GetParam();
    RTSP_MESSAGE msg;
    ASSERT_EQ(parseRtspMessage(&msg, c.text.data(), static_cast<int>(c.text.size())), c.result);
    // After a failed parse the message is neither read nor freed here.
    if (c.result != RTSP_ERROR_SUCCESS) {
        return;
    }
    EXPECT_EQ(msg.type, RTSP_RESPONSE);
    EXPECT_EQ(msg.message.response.statusCode, c.statusCode);
    EXPECT_STREQ(msg.message.response.statusString, c.statusString);
    EXPECT_EQ(msg.sequenceNumber, c.sequenceNumber);
    EXPECT_EQ(msg.payloadLength, c.payloadLength);
    // The payload pointer is null exactly when the length is 0, so a message without a body has no
    // pointer to an empty string.
    EXPECT_EQ(msg.payload == nullptr, c.payloadLength == 0);
    freeMessage(&msg);
}

const std::string kSdp500(500, 'x');

// The rows fix what the parser tolerates: a missing final blank line, no space after the colon,
// header names in other case and no CSeq. At least one complete header line is required, so a
// status line followed directly by the blank line is malformed. 99999999999 is refused because it
// does not fit a 32-bit int. The row's name becomes the test's name, so it must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, RtspParse,
    ::testing::Values(
        ParseCase{"Ok", "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n", 0, 200, "OK", 3, 0},
        ParseCase{"WithBody", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 500\r\n\r\n" + kSdp500, 0, 200, "OK",
                  2, 500},
        ParseCase{"EndsAfterHeader", "RTSP/1.0 200 OK\r\nCSeq: 4\r\n", 0, 200, "OK", 4, 0},
        ParseCase{"StatusWithSpaces", "RTSP/1.0 454 Session Not Found\r\nCSeq: 5\r\n\r\n", 0, 454,
                  "Session Not Found", 5, 0},
        ParseCase{"NoSpaceAfterColon", "RTSP/1.0 200 OK\r\nCSeq:7\r\n\r\n", 0, 200, "OK", 7, 0},
        ParseCase{"LowerCaseName", "RTSP/1.0 200 OK\r\ncseq: 8\r\n\r\n", 0, 200, "OK", 8, 0},
        ParseCase{"NoCSeq", "RTSP/1.0 200 OK\r\nSession: x\r\n\r\n", 0, 200, "OK", -1, 0},
        ParseCase{"WrongProtocol", "RTSP/1.1 200 OK\r\nCSeq: 3\r\n\r\n", RTSP_ERROR_MALFORMED, 0, "", 0, 0},
        ParseCase{"NoHeader", "RTSP/1.0 200 OK\r\n\r\n", RTSP_ERROR_MALFORMED, 0, "", 0, 0},
        ParseCase{"HeaderWithoutColon", "RTSP/1.0 200 OK\r\nCSeq 3\r\n\r\n", RTSP_ERROR_MALFORMED, 0, "", 0, 0},
        ParseCase{"NameWithInnerText", "RTSP/1.0 200 OK\r\nC Seq: 3\r\n\r\n", RTSP_ERROR_MALFORMED, 0, "", 0, 0},
        ParseCase{"Truncated", "RTSP/1.0 200 OK\r\nCSeq: 3", RTSP_ERROR_MALFORMED, 0, "", 0, 0},
        ParseCase{"NoLineEnd", "RTSP/1.0 200 OK", RTSP_ERROR_MALFORMED, 0, "", 0, 0},
        ParseCase{"Empty", "", RTSP_ERROR_MALFORMED, 0, "", 0, 0},
        ParseCase{"StatusNotANumber", "RTSP/1.0 abc OK\r\nCSeq: 3\r\n\r\n", RTSP_ERROR_MALFORMED, 0, "", 0, 0},
        ParseCase{"CSeqNotANumber", "RTSP/1.0 200 OK\r\nCSeq: x3\r\n\r\n", RTSP_ERROR_MALFORMED, 0, "", 0, 0},
        ParseCase{"CSeqTooLarge", "RTSP/1.0 200 OK\r\nCSeq: 99999999999\r\n\r\n", RTSP_ERROR_MALFORMED, 0, "", 0,
                  0},
        ParseCase{"NotRtspAtAll", "HELLO\r\n\r\n", RTSP_ERROR_MALFORMED, 0, "", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Header names compare without regard to case, so "session: b" replaces "Session: a" and three
// header lines leave two list entries.
TEST(RtspMessage, RequestParsesAndRepeatedHeaderKeepsLastValue)
{
    std::string text = "OPTIONS rtsp://10.0.0.1:48010 RTSP/1.0\r\nCSeq: 1\r\nSession: a\r\nsession: b\r\n\r\n";
    RTSP_MESSAGE msg;
    ASSERT_EQ(parseRtspMessage(&msg, text.data(), static_cast<int>(text.size())), 0);
    EXPECT_EQ(msg.type, RTSP_REQUEST);
    EXPECT_STREQ(msg.message.request.command, "OPTIONS");
    EXPECT_STREQ(msg.message.request.target, "rtsp://10.0.0.1:48010");
    EXPECT_STREQ(getOptionContent(msg.options, "Session"), "b");
    int count = 0;
    for (POPTION_ITEM item = msg.options; item != nullptr; item = item->next) {
        count++;
    }
    EXPECT_EQ(count, 2);
    freeMessage(&msg);
}

TEST(RtspMessage, SerializesRequestLineHeadersAndPayload)
{
    RTSP_MESSAGE msg;
    // The parameters are plain char pointers, so the literals need a cast; they must not be
    // written through.
    createRtspRequest(&msg, nullptr, 0, const_cast<char*>("OPTIONS"), const_cast<char*>("rtsp://10.0.0.1:48010"),
                      const_cast<char*>("RTSP/1.0"), 1, nullptr, nullptr, 0);
    ASSERT_TRUE(addRtspOption(&msg, "CSeq", "1"));
    ASSERT_TRUE(addRtspOption(&msg, "X-GS-ClientVersion", "14"));
    ASSERT_TRUE(addRtspOption(&msg, "Host", "10.0.0.1"));
    ASSERT_TRUE(addRtspOption(&msg, "Session", "first"));
    // Adding a name that is already present replaces its value, so the text below has one Session
    // line.
    ASSERT_TRUE(addRtspOption(&msg, "Session", "second"));
    int length = 0;
    char* text = serializeRtspMessage(&msg, &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)),
              "OPTIONS rtsp://10.0.0.1:48010 RTSP/1.0\r\nCSeq: 1\r\nX-GS-ClientVersion: 14\r\nHost: "
              "10.0.0.1\r\nSession: second\r\n\r\n");
    // The serialized text is a separate allocation that the caller releases with free, apart from
    // freeMessage.
    free(text);

    char body[] = "v=0\r\n";
    // The payload is a local array of five characters without its terminator, and the reported
    // length has to include them.
    msg.payload = body;
    msg.payloadLength = 5;
    text = serializeRtspMessage(&msg, &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text + length - 5, 5), "v=0\r\n");
    free(text);
    // Detached first, so that freeMessage is not handed a pointer to the stack.
    msg.payload = nullptr;
    freeMessage(&msg);
}

TEST(RtspMessage, AppendStringNeedsRoomForTheTerminator)
{
    // "1234" leaves 4 of the 8 bytes. "5678" would need 5 with its terminator and is refused, with
    // the text left as it was. "567" needs exactly 4 and fits. After that a single free byte
    // remains, too little for "8" and a terminator.
    char buffer[8];
    size_t position = 0;
    size_t space = sizeof(buffer);
    EXPECT_TRUE(appendString(buffer, &position, &space, "1234"));
    EXPECT_FALSE(appendString(buffer, &position, &space, "5678"));
    EXPECT_STREQ(buffer, "1234");
    EXPECT_TRUE(appendString(buffer, &position, &space, "567"));
    EXPECT_STREQ(buffer, "1234567");
    EXPECT_EQ(position, 7u);
    EXPECT_FALSE(appendString(buffer, &position, &space, "8"));
}

// A leading zero does not mean octal: 010 reads as 10, not 8. A 0x prefix selects hex, and a blank
// before the number is skipped. The attribute name may be given with or without its "a=" prefix.
TEST(SdpAttributes, NumbersAreDecimalOrHex)
{
    const char* sdp = "a=x-ss-general.featureFlags:010\r\na=x-ss-general.encryptionSupported: 0x7\r\n"
                      "a=neg:-12\r\na=big:4294967296\r\na=none:\r\n";
    unsigned int u = 0;
    int i = 0;
    ASSERT_TRUE(parseSdpAttributeToUInt(sdp, "x-ss-general.featureFlags", &u));
    EXPECT_EQ(u, 10u);
    ASSERT_TRUE(parseSdpAttributeToUInt(sdp, "x-ss-general.encryptionSupported", &u));
    EXPECT_EQ(u, 7u);
    ASSERT_TRUE(parseSdpAttributeToInt(sdp, "a=neg", &i));
    EXPECT_EQ(i, -12);
    // The unsigned reader must refuse a minus sign, where wrapping would turn -12 into a very
    // large number.
    EXPECT_FALSE(parseSdpAttributeToUInt(sdp, "a=neg", &u));
    // 4294967296 is 2 to the power of 32, one more than a 32-bit unsigned value can hold.
    EXPECT_FALSE(parseSdpAttributeToUInt(sdp, "a=big", &u));
    EXPECT_FALSE(parseSdpAttributeToUInt(sdp, "a=none", &u));
    EXPECT_FALSE(parseSdpAttributeToUInt(sdp, "missing", &u));
}

// ---------------------------------------------------------------------------
// Handshake against the scripted host

class Handshake : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            // The inner block ends the lock before the library calls below, because recordLog
            // takes the same non-recursive mutex.
            std::lock_guard<std::mutex> g(logLock);
            logLines.clear();
        }
        CONNECTION_CALLBACKS cl;
        CsInitializeConnectionCallbacks(&cl);
        cl.logMessage = recordLog;
        fixupMissingCallbacks(nullptr, nullptr, &cl, &Conn.videoCallbacks, &Conn.audioCallbacks,
                              &Conn.listenerCallbacks);
        // The connection state outlives a single test, so it is reset here and the stream settings
        // are written afresh. A test that needs other values changes them after SetUp.
        resetConnectionState();
        CsInitializeStreamConfiguration(&Conn.streamConfig);
        Conn.streamConfig.width = 1920;
        Conn.streamConfig.height = 1080;
        Conn.streamConfig.fps = 60;
        Conn.streamConfig.bitrate = 20000;
        Conn.streamConfig.packetSize = 1392;
        Conn.streamConfig.audioConfiguration = AUDIO_CONFIG_STEREO;
        Conn.streamConfig.videoFormats = VIDEO_H264 | VIDEO_HEVC;
        // Client and host get the same key, bytes 0x10 to 0x1f. kKey and the Python script further
        // down repeat these bytes, so a change here has to be made there too.
        for (int i = 0; i < 16; i++) {
            Conn.streamConfig.riKey[i] = static_cast<char>(0x10 + i);
            config.key[i] = static_cast<unsigned char>(0x10 + i);
        }
        // Offers HEVC but not AV1, marks reference frame invalidation as supported and adds the
        // feature flags value that the generation test expects to find again.
        config.describeBody = testhost::describeBodyFor(true, false, true,
                                                        "a=x-ss-general.featureFlags: 3\r\n");
        // These ports differ from the defaults 48000, 47998 and 47999, so a learned port cannot be
        // mistaken for a default.
        config.audioPort = 48101;
        config.videoPort = 48102;
        config.controlPort = 48103;
        // Both payloads are exactly 16 characters, the length that the checks read back.
        config.audioPing = "0123456789abcdef";
        config.videoPing = "fedcba9876543210";
        config.connectData = "0x1234";
        ASSERT_EQ(enet_initialize(), 0);
    }

    void TearDown() override
    {
        // The host goes first, because ENet has to stay initialized for as long as anything may
        // still use it.
        host.reset();
        enet_deinitialize();
    }

    // Starts the host and points the library's globals at it.
    void startHost(const char* appVersion)
    {
        host = std::make_unique<RtspHost>(config);
        ASSERT_TRUE(host->start());
        int quad[4];
        ASSERT_EQ(extractVersionQuadFromString(appVersion, quad), 0);
        // The four version numbers decide the host profile, which selects the request sequence and
        // transport. It is global and has to be set before the handshake begins.
        HostProfile = computeHostProfile(quad);
        sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&Conn.remoteAddr);
        memset(&Conn.remoteAddr, 0, sizeof(Conn.remoteAddr));
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Conn.addrLen = sizeof(sockaddr_in);
        // The port is read once the host has started, and both the handshake and the expected URLs
        // use it.
        Conn.rtspPortNumber = host->port();
    }

    // Takes a URL prefix ending in a colon and appends the host's port. With null the session URL
    // stays as initialized, and the library builds the target itself.
    int handshake(const char* sessionUrl)
    {
        SERVER_INFORMATION server;
        CsInitializeServerInformation(&server);
        server.address = "127.0.0.1";
        server.serverCodecModeSupport = CODEC_MODE_H264 | CODEC_MODE_HEVC | CODEC_MODE_HEVC_MAIN10;
        // Declared outside the branch because the server record keeps just a pointer into it,
        // which must stay valid until the handshake returns.
        std::string url;
        if (sessionUrl != nullptr) {
            url = std::string(sessionUrl) + std::to_string(host->port());
            server.rtspSessionUrl = url.c_str();
        }
        return performRtspHandshake(&server);
    }

    // Gives each recorded request as "COMMAND target", in the order the host received them, so a
    // whole sequence can be compared at once.
    std::vector<std::string> commands()
    {
        std::vector<std::string> out;
        for (const auto& r : host->requests()) {
            out.push_back(r.command + " " + r.target);
        }
        return out;
    }

    // Filled before startHost, which builds the host from it.
    RtspHostConfig config;
    // Held by pointer so that a test can stop one host and start another with changed settings.
    std::unique_ptr<RtspHost> host;
};

// One host version with the exact conversation expected from it.
struct GenerationCase {
    const char* name;
    const char* appVersion;
    const char* sessionUrl;
    HostTransport transport;
    int clientVersion;
    // Each entry is a command and a target; an @ at the end stands for the full session URL, whose
    // port is not known until the host runs.
    std::vector<std::string> requests;
    // Compared as a whole, so the single blank expected from the oldest versions counts.
    const char* setupTransportHeader;
};

// The fixture is already a test class, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second test base.
class HandshakeGenerations : public Handshake, public ::testing::WithParamInterface<GenerationCase> {};

TEST_P(HandshakeGenerations, RequestsAndWhatIsLearned)
{
    const GenerationCase& c = GetParam();
    config.transport = c.transport;
    startHost(c.appVersion);
    // With no session URL the client picks the scheme from the transport: rtspru for reliable UDP
    // and rtsp for plain TCP.
    std::string url = std::string(c.transport == HostTransport::ReliableUdp ? "rtspru" : "rtsp") +
                      "://127.0.0.1:" + std::to_string(host->port());
    if (c.sessionUrl != nullptr) {
        url = std::string(c.sessionUrl) + std::to_string(host->port());
    }

    ASSERT_EQ(handshake(c.sessionUrl), 0);

    std::vector<std::string> expected;
    for (std::string r : c.requests) {
        if (r.back() == '@') {
            r.pop_back();
            r += url;
        }
        expected.push_back(r);
    }
    EXPECT_EQ(commands(), expected);

    // Numbering begins at 1 for each handshake and rises by one per request without gaps, whatever
    // the command.
    int cseq = 1;
    for (const RtspRequest& r : host->requests()) {
        SCOPED_TRACE(r.command + " " + r.target);
        EXPECT_EQ(r.protocol, "RTSP/1.0");
        ASSERT_NE(r.header("CSeq"), nullptr);
        EXPECT_EQ(*r.header("CSeq"), std::to_string(cseq++));
        ASSERT_NE(r.header("X-GS-ClientVersion"), nullptr);
        EXPECT_EQ(*r.header("X-GS-ClientVersion"), std::to_string(c.clientVersion));
        // The reliable-UDP transport sends no Host header.
        EXPECT_EQ(r.header("Host") != nullptr, c.transport != HostTransport::ReliableUdp);
        if (r.header("Host") != nullptr) {
            EXPECT_EQ(*r.header("Host"), "127.0.0.1");
        }
        if (r.command == "SETUP") {
            ASSERT_NE(r.header("Transport"), nullptr);
            EXPECT_EQ(*r.header("Transport"), c.setupTransportHeader);
            // The session id comes with the reply to the audio SETUP, which is the first one. That
            // request therefore has no Session header, and the later SETUPs must have it.
            EXPECT_EQ(r.header("Session") != nullptr, r.target.find("audio") == std::string::npos);
        }
        if (r.command == "ANNOUNCE") {
            ASSERT_NE(r.header("Content-length"), nullptr);
            EXPECT_EQ(*r.header("Content-length"), std::to_string(r.body.size()));
            // rfind with start position 0 tests for a prefix, so the rest of the announced body is
            // left open.
            EXPECT_EQ(r.body.rfind("v=0\r\no=android 0 " + std::to_string(c.clientVersion) + " IN IPv4 127.0.0.1", 0),
                      0u);
        }
        if (r.command == "PLAY" || r.command == "ANNOUNCE") {
            ASSERT_NE(r.header("Session"), nullptr);
            // The host's header also holds a timeout after a semicolon; the client must send back
            // the id without it.
            EXPECT_EQ(*r.header("Session"), "DEADBEEFCAFE");
        }
    }

    // The host supports 10-bit HEVC as well, but the stream configuration does not ask for it, so
    // plain HEVC is the result.
    EXPECT_EQ(Conn.negotiatedVideoFormat, VIDEO_HEVC);
    EXPECT_TRUE(Conn.referenceFrameInvalidationSupported);
    EXPECT_EQ(Conn.audioPortNumber, 48101);
    EXPECT_EQ(Conn.videoPortNumber, 48102);
    EXPECT_EQ(std::string(RtspState.learned.audioPingPayload, 16), "0123456789abcdef");
    EXPECT_EQ(std::string(RtspState.learned.videoPingPayload, 16), "fedcba9876543210");
    // The oldest sequences have no control SETUP, so there is no reply from which a control port
    // or connect data could be learned.
    if (HostProfile.rtspControlSetup) {
        EXPECT_EQ(Conn.controlPortNumber, 48103);
        EXPECT_EQ(RtspState.learned.controlConnectData, 0x1234u);
    }
    EXPECT_EQ(Conn.sunshineFeatureFlags, 3u);
}

// No SETUP for control, targets without the /0/0 suffix, and a separate PLAY for video and audio.
const std::vector<std::string> kOldestRequests = {
    "OPTIONS @",         "DESCRIBE @",        "SETUP streamid=audio", "SETUP streamid=video",
    "ANNOUNCE streamid=video", "PLAY streamid=video", "PLAY streamid=audio"};
// Adds the control SETUP, whose target the caller supplies, while ANNOUNCE still names the video
// stream and PLAY is still sent twice.
std::vector<std::string> middleRequests(const char* control)
{
    return {"OPTIONS @",
            "DESCRIBE @",
            "SETUP streamid=audio/0/0",
            "SETUP streamid=video/0/0",
            std::string("SETUP ") + control,
            "ANNOUNCE streamid=video",
            "PLAY streamid=video",
            "PLAY streamid=audio"};
}
// ANNOUNCE moves to the control stream, and a single PLAY starts everything.
const std::vector<std::string> kNewestRequests = {
    "OPTIONS @",        "DESCRIBE @", "SETUP streamid=audio/0/0", "SETUP streamid=video/0/0",
    "SETUP streamid=control/13/0", "ANNOUNCE streamid=control/13/0", "PLAY /"};

// Neighbouring versions pin the points where behaviour changes: 7.1.320 talks over reliable UDP
// and 7.1.404 over TCP, while 7.1.430 uses the middle sequence and 7.1.431 the newest. Two rows
// have -1 as the fourth number and differ in scheme, which decides between the encrypted and the
// plain transport.
INSTANTIATE_TEST_SUITE_P(
    Hosts, HandshakeGenerations,
    ::testing::Values(
        GenerationCase{"v3", "3.0.0.0", nullptr, HostTransport::Tcp, 10, kOldestRequests, " "},
        GenerationCase{"v4", "4.0.2.0", nullptr, HostTransport::Tcp, 11, kOldestRequests, " "},
        GenerationCase{"v7_1_320", "7.1.320.0", nullptr, HostTransport::ReliableUdp, 14,
                       middleRequests("streamid=control/1/0"), "unicast;X-GS-ClientPort=50000-50001"},
        GenerationCase{"v7_1_404", "7.1.404.0", nullptr, HostTransport::Tcp, 14,
                       middleRequests("streamid=control/1/0"), "unicast;X-GS-ClientPort=50000-50001"},
        GenerationCase{"v7_1_430", "7.1.430.0", "rtsp://127.0.0.1:", HostTransport::Tcp, 14,
                       middleRequests("streamid=control/1/0"), "unicast;X-GS-ClientPort=50000-50001"},
        GenerationCase{"v7_1_431", "7.1.431.0", "rtsp://127.0.0.1:", HostTransport::Tcp, 14, kNewestRequests,
                       "unicast;X-GS-ClientPort=50000-50001"},
        GenerationCase{"v7_1_446", "7.1.446.0", nullptr, HostTransport::Tcp, 14, kNewestRequests,
                       "unicast;X-GS-ClientPort=50000-50001"},
        GenerationCase{"OpenSourceEncrypted", "7.1.431.-1", "rtspenc://127.0.0.1:", HostTransport::EncryptedTcp,
                       14, kNewestRequests, "unicast;X-GS-ClientPort=50000-50001"},
        GenerationCase{"OpenSourcePlain", "7.1.431.-1", "rtsp://127.0.0.1:", HostTransport::Tcp, 14,
                       kNewestRequests, "unicast;X-GS-ClientPort=50000-50001"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Handshake, LowBitrateUsesTheUnspecifiedHost)
{
    Conn.streamConfig.bitrate = 10000;
    startHost("7.1.431.0");
    ASSERT_EQ(handshake("rtsp://127.0.0.1:"), 0);
    for (const RtspRequest& r : host->requests()) {
        ASSERT_NE(r.header("Host"), nullptr);
        EXPECT_EQ(*r.header("Host"), "0.0.0.0");
    }
    EXPECT_EQ(host->requests()[0].target, "rtsp://0.0.0.0:" + std::to_string(host->port()));
}

// The client's encrypted request decrypts with an independent AES-GCM
// implementation and the documented IV.
TEST_F(Handshake, EncryptedRequestsCheckedByAnIndependentCipher)
{
    config.transport = HostTransport::EncryptedTcp;
    startHost("7.1.431.-1");
    ASSERT_EQ(handshake("rtspenc://127.0.0.1:"), 0);
    // A copy, so that the reference to its raw bytes below stays valid for the rest of the test.
    const RtspRequest first = host->requests()[0];
    const std::string& frame = first.raw;
    // The frame header takes 24 bytes: 4 for the length word, 4 for the sequence number and 16 for
    // the tag. A frame with content must be longer.
    ASSERT_GT(frame.size(), 24u);

    auto hex = [](const std::string& s) {
        std::string out;
        char b[3];
        // Going through unsigned char keeps bytes from 0x80 up from being sign-extended, which
        // would make %02x print more than two digits.
        for (unsigned char ch : s) {
            snprintf(b, sizeof(b), "%02x", ch);
            out += b;
        }
        return out;
    };
    // The top bit of the big-endian length word marks encryption and the other 31 bits give the
    // ciphertext length. The 12-byte IV is the sequence number in little-endian order, six zero
    // bytes and the letters CR. The frame holds the tag before the ciphertext, while this cipher
    // wants it at the end, so the two are swapped for the call.
    std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "key=bytes(range(0x10,0x20)); f=bytes.fromhex(sys.argv[1])\n"
        "n=int.from_bytes(f[0:4],'big'); assert n & 0x80000000\n"
        "seq=int.from_bytes(f[4:8],'big'); tag=f[8:24]; ct=f[24:]\n"
        "assert len(ct)==n & 0x7fffffff\n"
        "iv=seq.to_bytes(4,'little')+bytes(6)+b'CR'\n"
        "sys.stdout.write(AESGCM(key).decrypt(iv, ct+tag, None).decode())\n";
    std::string command = "/usr/bin/python3 -c \"" + script + "\" " + hex(frame);
    // Quote-safe: the script holds no double quotes or dollars.
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string plaintext;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        plaintext.append(buf, n);
    }
    // A failed assertion or a failed tag check ends the script with a non-zero status, so this
    // catches them before the text is compared. The same happens if the interpreter or its
    // cryptography package is missing.
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(plaintext.rfind("OPTIONS rtspenc://127.0.0.1:", 0), 0u) << plaintext;
}

// A handshake starts from the reset record: what the previous host named does
// not carry over to a host that names nothing. The encrypted request numbers
// go on across the reset, so no nonce repeats when the key comes again.
TEST_F(Handshake, NextHandshakeStartsCleanButRequestNumbersGoOn)
{
    // Reads bytes 4 to 7 of the raw frame as a big-endian number: 00 00 01 02 gives 258. The frame
    // must hold at least 8 bytes, which the size checks before each use ensure.
    auto sequenceOf = [](const RtspRequest& r) {
        const auto* b = reinterpret_cast<const unsigned char*>(r.raw.data());
        return (uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | uint32_t{b[7]};
    };
    config.transport = HostTransport::EncryptedTcp;
    Conn.streamConfig.audioConfiguration = AUDIO_CONFIG_51;
    // The second line describes 6 streams with none coupled, which makes the first host one with
    // high quality surround, a state that the second handshake has to clear.
    config.describeBody = "a=fmtp:97 surround-params=642014523\r\na=fmtp:97 surround-params=660012345\r\n";
    startHost("7.1.431.-1");
    ASSERT_EQ(handshake("rtspenc://127.0.0.1:"), 0);
    ASSERT_TRUE(RtspState.learned.highQualitySurroundSupported);
    ASSERT_EQ(RtspState.learned.controlConnectData, 0x1234u);
    ASSERT_GT(host->requests().back().raw.size(), 24u);
    const uint32_t lastSequence = sequenceOf(host->requests().back());
    // The first host is stopped before the configuration changes and its successor is built.
    host.reset();

    // This host sends no surround parameters, ping payloads or connect data, so a value left over
    // from the first would show in the checks below.
    config.describeBody = "v=0\r\n";
    config.audioPing.clear();
    config.videoPing.clear();
    config.connectData.clear();
    startHost("7.1.431.-1");
    ASSERT_EQ(handshake("rtspenc://127.0.0.1:"), 0);
    EXPECT_FALSE(RtspState.learned.highQualitySurroundSupported);
    // The built-in 5.1 layout has 4 streams.
    EXPECT_EQ(RtspState.learned.normalQualityOpusConfig.streams, 4);
    // Built with an explicit length, so all 20 bytes are compared; a C string comparison would
    // stop at the first zero.
    EXPECT_EQ(std::string(RtspState.learned.audioPingPayload, 20), std::string(20, '\0'));
    EXPECT_EQ(std::string(RtspState.learned.videoPingPayload, 20), std::string(20, '\0'));
    EXPECT_EQ(RtspState.learned.controlConnectData, 0u);
    ASSERT_GT(host->requests().front().raw.size(), 24u);
    // The first frame of the new handshake follows directly on the last of the old one, while CSeq
    // begins at 1 again.
    EXPECT_EQ(sequenceOf(host->requests().front()), lastSequence + 1);
    EXPECT_EQ(*host->requests().front().header("CSeq"), "1");
}

// One way for the host to misbehave, with the error the handshake must return and the log line it
// must leave.
struct FailureCase {
    const char* name;
    const char* appVersion;
    const char* sessionUrl;
    HostTransport transport;
    int audioConfiguration;
    // Returns the text to send in place of the normal reply, or nullopt to let the host answer as
    // usual. The host is passed in so that a case can start from its normal reply.
    std::function<std::optional<std::string>(const RtspRequest&, RtspHost&)> reply;
    int expectedError;
    // Null where the log is not checked.
    const char* expectedLog;
};

class HandshakeFailures : public Handshake, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HandshakeFailures, GiveTheRightErrorWithoutCrash)
{
    const FailureCase& c = GetParam();
    config.transport = c.transport;
    Conn.streamConfig.audioConfiguration = c.audioConfiguration;
    // The hook needs the host, but it has to be in the configuration before the host exists. It
    // captures this pointer by reference, and the pointer is set after startHost and before the
    // handshake sends its first request.
    RtspHost* self = nullptr;
    config.overrideReply = [&](const RtspRequest& r) { return c.reply(r, *self); };
    startHost(c.appVersion);
    self = host.get();
    EXPECT_EQ(handshake(c.sessionUrl), c.expectedError);
    if (c.expectedLog != nullptr) {
        EXPECT_TRUE(logged(c.expectedLog)) << c.expectedLog;
    }
}

// The lambda outlives this call, so it captures its arguments by value. Requests with another
// command get the normal reply.
auto onCommand(const char* command, std::string reply)
{
    return [command, reply](const RtspRequest& r, RtspHost&) -> std::optional<std::string> {
        if (r.command == command) {
            return reply;
        }
        return std::nullopt;
    };
}

// Replaces text in the normal reply to one command.
auto editReply(const char* command, std::string from, std::string to)
{
    return [command, from, to](const RtspRequest& r, RtspHost& h) -> std::optional<std::string> {
        if (r.command != command) {
            return std::nullopt;
        }
        std::string reply = h.normalReply(r);
        size_t at = reply.find(from);
        // Replaces the first match. If the text is absent, the normal reply goes out unchanged and
        // the case would no longer provoke its failure.
        if (at != std::string::npos) {
            reply.replace(at, from.size(), to);
        }
        return reply;
    };
}

auto describeWith(std::string sdp)
{
    return [sdp](const RtspRequest& r, RtspHost&) -> std::optional<std::string> {
        if (r.command != "DESCRIBE") {
            return std::nullopt;
        }
        // Echoes the request's CSeq, so the body is the one thing out of the ordinary. An empty
        // sdp gives a valid reply without content.
        return "RTSP/1.0 200 OK\r\nCSeq: " + *r.header("CSeq") + "\r\n\r\n" + sdp;
    };
}

// Equal to the key in the fixture's configuration; with another key the length and tag cases would
// no longer test what they name.
const unsigned char kKey[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// Seals the normal reply correctly and then lets the case damage the frame. The command is not
// tested, since the first reply already ends the handshake in the cases that use this.
auto encryptedOptions(std::function<std::string(std::string)> mangle)
{
    return [mangle](const RtspRequest& r, RtspHost& h) -> std::optional<std::string> {
        return mangle(testhost::sealRtspFrame(kKey, h.normalReply(r), 1, 'H'));
    };
}

// One bit of the sealed frame changed (a frame shorter than that is left as it
// is; the checks on length come first anyway). Kept out of line: inlined
// into a caller at -O2, GCC 12 takes the write for one past a string it
// thinks empty (-Wstringop-overflow), though the bound is checked here.
[[gnu::noinline]] std::string withBitFlipped(std::string frame, size_t at)
{
    if (at < frame.size()) {
        frame[at] = static_cast<char>(frame[at] ^ 1);
    }
    return frame;
}

const int k51 = AUDIO_CONFIG_51;
const int k71 = AUDIO_CONFIG_71;
const int kStereo = AUDIO_CONFIG_STEREO;

// The surround errors tell how far parsing got: -1 for the stream count, -2 for the coupled count,
// -3 for the mapping and -4 for no parameters at all. In 642014x the digits 6, 4 and 2 are the
// counts and 0, 1, 4 the first mapping values, so the bad one is at index 3. The huge reply has
// 1048600 body bytes, just over one MiB. Flipped byte 10 lies in the tag (bytes 8 to 23) and byte
// 30 in the ciphertext.
INSTANTIATE_TEST_SUITE_P(
    Replies, HandshakeFailures,
    ::testing::Values(
        FailureCase{"TruncatedReply", "7.1.431.0", nullptr, HostTransport::Tcp, kStereo,
                    onCommand("OPTIONS", "RTSP/1.0 200 OK\r\nCSe"), -1, "Failed to parse RTSP response\n"},
        FailureCase{"NoStatusLine", "7.1.431.0", nullptr, HostTransport::Tcp, kStereo,
                    onCommand("OPTIONS", "CSeq: 1\r\n\r\n"), -1, "Failed to parse RTSP response\n"},
        FailureCase{"EmptyReply", "7.1.431.0", nullptr, HostTransport::Tcp, kStereo, onCommand("OPTIONS", ""), -1,
                    nullptr},
        FailureCase{"StatusNotOk", "7.1.431.0", nullptr, HostTransport::Tcp, kStereo,
                    onCommand("DESCRIBE", "RTSP/1.0 404 Not Found\r\nCSeq: 2\r\n\r\n"), 404,
                    "RTSP DESCRIBE request failed: 404\n"},
        FailureCase{"HugeReply", "7.1.431.0", nullptr, HostTransport::Tcp, kStereo,
                    onCommand("DESCRIBE", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n" + std::string(1048600, 'x')),
                    EMSGSIZE, "RTSP response exceeded maximum allowed size\n"},
        FailureCase{"EmptyDescribeBody", "7.1.431.0", nullptr, HostTransport::Tcp, kStereo, describeWith(""), -1,
                    "RTSP DESCRIBE no content in response\n"},
        FailureCase{"MissingSession", "7.1.431.0", nullptr, HostTransport::Tcp, kStereo,
                    editReply("SETUP", "Session: DEADBEEFCAFE;timeout = 90\r\n", ""), -1,
                    "RTSP SETUP streamid=audio is missing session attribute\n"},
        FailureCase{"EmptySession", "7.1.431.0", nullptr, HostTransport::Tcp, kStereo,
                    editReply("SETUP", "Session: DEADBEEFCAFE", "Session: "), -1,
                    "RTSP SETUP streamid=audio has malformed session attribute\n"},
        FailureCase{"BadStreamCount", "7.1.431.0", nullptr, HostTransport::Tcp, k51,
                    describeWith("a=fmtp:97 surround-params=6x2012345\r\n"), -1, "Invalid stream count: x\n"},
        FailureCase{"BadCoupledCount", "7.1.431.0", nullptr, HostTransport::Tcp, k51,
                    describeWith("a=fmtp:97 surround-params=64-012345\r\n"), -2,
                    "Invalid coupled stream count: -\n"},
        FailureCase{"BadMappingDigit", "7.1.431.0", nullptr, HostTransport::Tcp, k51,
                    describeWith("a=fmtp:97 surround-params=642014x\r\n"), -3, "Invalid mapping value at 3: x\n"},
        FailureCase{"MappingCutShort", "7.1.431.0", nullptr, HostTransport::Tcp, k51,
                    describeWith("a=fmtp:97 surround-params=64201"), -3, nullptr},
        FailureCase{"NoSurroundFor71", "7.1.431.0", nullptr, HostTransport::Tcp, k71, describeWith("v=0\r\n"), -4,
                    "No surround parameters found for channel count: 8\n"},
        FailureCase{"UnencryptedReplyOnEncryptedTransport", "7.1.431.-1", "rtspenc://127.0.0.1:",
                    HostTransport::EncryptedTcp, kStereo,
                    encryptedOptions([](std::string f) {
                        // Clears the top bit of the length word, the mark of an encrypted frame,
                        // and leaves everything else intact.
                        f[0] = static_cast<char>(f[0] & 0x7F);
                        return f;
                    }),
                    -1, "Rejecting unencrypted RTSP message\n"},
        FailureCase{"EncryptedReplyOneByteShort", "7.1.431.-1", "rtspenc://127.0.0.1:", HostTransport::EncryptedTcp,
                    kStereo, encryptedOptions([](std::string f) { return f.substr(0, f.size() - 1); }), -1,
                    "Rejecting partial encrypted RTSP message\n"},
        FailureCase{"EncryptedReplyOneByteLong", "7.1.431.-1", "rtspenc://127.0.0.1:", HostTransport::EncryptedTcp,
                    kStereo, encryptedOptions([](std::string f) { return f + "x"; }), -1,
                    "Rejecting encrypted RTSP message with excess data\n"},
        FailureCase{"EncryptedReplyTooSmall", "7.1.431.-1", "rtspenc://127.0.0.1:", HostTransport::EncryptedTcp,
                    kStereo, encryptedOptions([](std::string f) { return f.substr(0, 24); }), -1,
                    "RTSP encrypted header too small\n"},
        FailureCase{"EncryptedReplyBadTag", "7.1.431.-1", "rtspenc://127.0.0.1:", HostTransport::EncryptedTcp,
                    kStereo,
                    encryptedOptions([](std::string f) { return withBitFlipped(std::move(f), 10); }),
                    -1, "Failed to decrypt RTSP response\n"},
        FailureCase{"EncryptedReplyAlteredByte", "7.1.431.-1", "rtspenc://127.0.0.1:",
                    HostTransport::EncryptedTcp, kStereo,
                    encryptedOptions([](std::string f) { return withBitFlipped(std::move(f), 30); }),
                    -1, "Failed to decrypt RTSP response\n"},
        // Interrupted while the host answers: the client, waiting for the
        // rest of the reply, gives up that request.
        FailureCase{"InterruptWhileTheHostReplies", "7.1.431.0", nullptr, HostTransport::Tcp, kStereo,
                    [](const RtspRequest& r, RtspHost&) -> std::optional<std::string> {
                        if (r.command == "DESCRIBE") {
                            // Called from the reply hook, so the client has already sent DESCRIBE
                            // and is waiting when the interrupt comes.
                            CsInterruptConnection();
                        }
                        return std::nullopt;
                    },
                    EINTR, "RTSP DESCRIBE request failed: 4\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Port values that are not ports leave the defaults and the start goes on.
TEST_F(Handshake, BadPortsFallBackToDefaults)
{
    // 0 and 65536 lie just outside the valid range of 1 to 65535; the other two are text and a
    // negative number.
    for (const char* bad : {"0", "65536", "abc", "-5"}) {
        SCOPED_TRACE(bad);
        std::string replacement = std::string("server_port=") + bad;
        // Captures the replacement by reference, so the host using it is stopped at the end of
        // each round, before that string goes away.
        config.overrideReply = [&](const RtspRequest& r) -> std::optional<std::string> {
            if (r.command != "SETUP") {
                return std::nullopt;
            }
            std::string reply = host->normalReply(r);
            // Everything from server_port= to the end of the line is exchanged, so nothing of the
            // real port remains. This runs for each SETUP, so all three ports fall back.
            size_t at = reply.find("server_port=");
            size_t end = reply.find("\r\n", at);
            reply.replace(at, end - at, replacement);
            return reply;
        };
        startHost("7.1.431.0");
        ASSERT_EQ(handshake(nullptr), 0);
        EXPECT_EQ(Conn.audioPortNumber, 48000);
        EXPECT_EQ(Conn.videoPortNumber, 47998);
        EXPECT_EQ(Conn.controlPortNumber, 47999);
        EXPECT_TRUE(logged("Audio port: 48000 (RTSP parsing failed)\n"));
        host.reset();
    }
}

TEST_F(Handshake, ConnectionRefusedIsRetriedUntilTheHostListens)
{
    // Started just to obtain a free port; stopping it again leaves a port on which connections are
    // refused.
    startHost("7.1.431.0");
    uint16_t port = host->port();
    host.reset();
    // Listen again on the same port once the client was refused three times:
    // two of its half-second pauses between attempts lie behind it then.
    std::thread later([&] {
        // The log line is the signal that an attempt has failed, so the listener appears after a
        // known number of refusals and not after a guessed delay.
        ASSERT_TRUE(waitForLogged("connect() failed: " + std::to_string(ECONNREFUSED) + "\n", 3));
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets the bind succeed even if the system still holds on to the port after its earlier
        // use.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        listen(fd, 4);
        int conn = accept(fd, nullptr, nullptr);
        char buf[2048];
        // The request is taken in before the answer goes out. Its content does not matter, as the
        // 500 ends the handshake at the first request.
        recv(conn, buf, sizeof(buf), 0);
        const char reply[] = "RTSP/1.0 500 Internal\r\nCSeq: 1\r\n\r\n";
        // The size leaves out the terminator, and MSG_NOSIGNAL keeps a closed connection from
        // ending the process with SIGPIPE.
        send(conn, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
        close(conn);
        close(fd);
    });
    Conn.rtspPortNumber = port;
    auto start = std::chrono::steady_clock::now();
    // The status is returned as the error, so 500 proves that the client reached the late listener
    // and did not give up before.
    EXPECT_EQ(handshake(nullptr), 500);
    later.join();
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Two pauses of 500 ms give the lower bound of 1000 ms.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
}

// An interrupt that came before a request: nothing is sent.
TEST_F(Handshake, InterruptBeforeARequestSendsNothing)
{
    startHost("7.1.431.0");
    // The interrupt has to survive the start of the handshake, which must notice it before its
    // first request.
    CsInterruptConnection();
    EXPECT_EQ(handshake(nullptr), -1);
    EXPECT_TRUE(logged("RTSP OPTIONS request failed: -1\n"));
    EXPECT_TRUE(host->requests().empty());
}

// An interrupt while a slow host still holds its reply ends the wait at
// once, over TCP as over reliable UDP: the handshake gives up with the
// interrupt's error while the reply is still held, not at the reply's own
// limit (15 s), which would hold a quit or a page left that long.
TEST_F(Handshake, InterruptEndsTheWaitForAHeldReply)
{
    // Guards held and released, through which the test and the host's reply hook take turns.
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    config.overrideReply = [&](const RtspRequest& r) -> std::optional<std::string> {
        if (r.command == "OPTIONS") {
            std::unique_lock<std::mutex> g(lock);
            held = true;
            changed.notify_all();
            // The wait gives up the lock while it sleeps, so the test can see held and later set
            // released.
            changed.wait(g, [&] { return released; });
        }
        return std::nullopt;
    };
    startHost("7.1.431.0");
    int result = 0;
    // A second lock for the client's result, so that waiting for the handshake does not involve
    // the lock the reply hook uses.
    std::mutex doneLock;
    std::condition_variable doneChanged;
    bool done = false;
    // The handshake blocks until it ends, so it gets a thread of its own and this one stays free
    // to interrupt it.
    std::thread client([&] {
        const int r = handshake(nullptr);
        std::lock_guard<std::mutex> g(doneLock);
        result = r;
        done = true;
        doneChanged.notify_all();
    });
    {
        // Waits until the request has reached the host. An earlier interrupt would take the path
        // where nothing is sent and the result is -1, not EINTR.
        std::unique_lock<std::mutex> g(lock);
        ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(20), [&] { return held; }));
    }
    CsInterruptConnection();
    // Kept in a variable and checked after the join, so that the host is released even when the
    // client did not end in time.
    bool endedWhileHeld;
    {
        // Well below the reply's own limit: the end must not be its timeout.
        std::unique_lock<std::mutex> g(doneLock);
        endedWhileHeld = doneChanged.wait_for(g, std::chrono::seconds(10), [&] { return done; });
    }
    {
        // Without this the hook would wait forever, and a client that ignored the interrupt could
        // not be joined.
        std::lock_guard<std::mutex> g(lock);
        released = true;
        changed.notify_all();
    }
    client.join();
    EXPECT_TRUE(endedWhileHeld) << "the handshake waited for the held reply";
    EXPECT_EQ(result, EINTR);
    EXPECT_TRUE(logged("RTSP wait interrupted\n"));
    EXPECT_TRUE(logged("RTSP OPTIONS request failed: " + std::to_string(EINTR) + "\n"));
}

// One surround description from the host and the Opus layouts the client must derive from it.
struct SurroundCase {
    const char* name;
    int audioConfiguration;
    std::string sdp;
    OPUS_MULTISTREAM_CONFIGURATION normal;
    bool highQuality;
    // Compared just when highQuality is true; the other rows leave it empty.
    OPUS_MULTISTREAM_CONFIGURATION hq;
};

class HandshakeSurround : public Handshake, public ::testing::WithParamInterface<SurroundCase> {};

TEST_P(HandshakeSurround, Layouts)
{
    const SurroundCase& c = GetParam();
    Conn.streamConfig.audioConfiguration = c.audioConfiguration;
    config.describeBody = c.sdp;
    startHost("7.1.431.0");
    ASSERT_EQ(handshake(nullptr), 0);
    // Compares the whole mapping array, so entries beyond the channel count must be zero, as they
    // are in the table's initializers. The member given as 0 just before the mapping is not
    // compared.
    auto same = [](const OPUS_MULTISTREAM_CONFIGURATION& a, const OPUS_MULTISTREAM_CONFIGURATION& b) {
        return a.sampleRate == b.sampleRate && a.channelCount == b.channelCount && a.streams == b.streams &&
               a.coupledStreams == b.coupledStreams && memcmp(a.mapping, b.mapping, sizeof(a.mapping)) == 0;
    };
    EXPECT_TRUE(same(RtspState.learned.normalQualityOpusConfig, c.normal));
    EXPECT_EQ(RtspState.learned.highQualitySurroundSupported, c.highQuality);
    if (c.highQuality) {
        EXPECT_TRUE(same(RtspState.learned.highQualityOpusConfig, c.hq));
    }
}

// The digits are channels, streams, coupled streams and then one mapping value per channel. For
// the normal layout the last value moves to index 3 and those from there on shift up by one:
// 642014523 holds the mapping 0 1 4 5 2 3, which becomes 0 1 4 3 5 2. The high quality mapping 0 1
// 2 3 4 5 is taken as it stands. Without parameters 5.1 uses a built-in layout.
INSTANTIATE_TEST_SUITE_P(
    Audio, HandshakeSurround,
    ::testing::Values(
        SurroundCase{"Stereo", AUDIO_CONFIG_STEREO, "v=0\r\n", {48000, 2, 1, 1, 0, {0, 1}}, false, {}},
        SurroundCase{"Default51", AUDIO_CONFIG_51, "v=0\r\n", {48000, 6, 4, 2, 0, {0, 4, 1, 5, 2, 3}}, false, {}},
        SurroundCase{"Reordered51", AUDIO_CONFIG_51, "a=fmtp:97 surround-params=642014523\r\n",
                     {48000, 6, 4, 2, 0, {0, 1, 4, 3, 5, 2}}, false, {}},
        SurroundCase{"HighQuality51", AUDIO_CONFIG_51,
                     "a=fmtp:97 surround-params=642014523\r\na=fmtp:97 surround-params=660012345\r\n",
                     {48000, 6, 4, 2, 0, {0, 1, 4, 3, 5, 2}}, true, {48000, 6, 6, 0, 0, {0, 1, 2, 3, 4, 5}}},
        SurroundCase{"Reordered71", AUDIO_CONFIG_71, "a=fmtp:97 surround-params=85301456723\r\n",
                     {48000, 8, 5, 3, 0, {0, 1, 4, 3, 5, 6, 7, 2}}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The formats the client accepts, the modes the host reports, and whether the DESCRIBE body names
// HEVC or AV1.
struct CodecCase {
    const char* name;
    int videoFormats;
    int codecModes;
    bool hevc;
    bool av1;
    int expected;
};

class HandshakeCodecs : public Handshake, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(HandshakeCodecs, Choice)
{
    const CodecCase& c = GetParam();
    Conn.streamConfig.videoFormats = c.videoFormats;
    // The false argument leaves out reference frame invalidation, which the last two checks of
    // this test rely on.
    config.describeBody = testhost::describeBodyFor(c.hevc, c.av1, false, "");
    startHost("7.1.431.0");
    // Builds its own server record because the fixture's handshake helper has fixed codec modes.
    SERVER_INFORMATION server;
    CsInitializeServerInformation(&server);
    server.address = "127.0.0.1";
    server.serverCodecModeSupport = c.codecModes;
    ASSERT_EQ(performRtspHandshake(&server), 0);
    EXPECT_EQ(Conn.negotiatedVideoFormat, c.expected);
    EXPECT_FALSE(Conn.referenceFrameInvalidationSupported);
    EXPECT_TRUE(logged("Reference frame invalidation is not supported by this host\n"));
}

// A format is chosen when client, host modes and body agree. AV1 in the body does not matter if
// the client asked for H.264 alone, and HEVC missing from the body falls back to H.264 although
// both sides support it. A 10-bit or 4:4:4 variant also needs its own host mode: without it, AV1
// stays at the plain profile.
INSTANTIATE_TEST_SUITE_P(
    Formats, HandshakeCodecs,
    ::testing::Values(
        CodecCase{"Av1OfferedH264Asked", VIDEO_H264, CODEC_MODE_H264 | CODEC_MODE_AV1, false, true, VIDEO_H264},
        CodecCase{"Av1Main10", VIDEO_H264 | VIDEO_AV1 | VIDEO_AV1_MAIN10,
                  CODEC_MODE_H264 | CODEC_MODE_AV1 | CODEC_MODE_AV1_MAIN10, true, true, VIDEO_AV1_MAIN10},
        CodecCase{"Av1WithoutMain10Mode", VIDEO_AV1 | VIDEO_AV1_MAIN10, CODEC_MODE_AV1, false, true, VIDEO_AV1},
        CodecCase{"Hevc444Ten", VIDEO_HEVC | VIDEO_HEVC_444_10BIT, CODEC_MODE_HEVC | CODEC_MODE_HEVC_444_10BIT, true,
                  false, VIDEO_HEVC_444_10BIT},
        CodecCase{"HevcNotInBody", VIDEO_H264 | VIDEO_HEVC, CODEC_MODE_H264 | CODEC_MODE_HEVC, false, false,
                  VIDEO_H264},
        CodecCase{"H264444", VIDEO_H264 | VIDEO_H264_444, CODEC_MODE_H264 | CODEC_MODE_H264_444, false, false,
                  VIDEO_H264_444}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
