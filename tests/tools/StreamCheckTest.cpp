// The stream check's own logic: its control requests against the loopback
// control host (real mutual TLS), and the comparison of what the client
// delivered with the host's record of what it sent.
#include "ControlHost.h"
#include "StreamPlan.h"
#include "StreamSession.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace streamcheck;

namespace {

// Gives each test its own loopback host, plus a plan that already points at it and carries a
// paired identity. Googletest builds a new fixture for every test, so overrides, running games and
// recorded requests don't pass from one test to the next. The tests that loop over cases share one
// host and plan, though, and must undo each case's changes themselves.
class HostControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto& client = testhost::selfSignedCredentials("stream check client");
        host.setGeneration(testhost::HostGeneration::Sunshine);
        host.setServerCredentials(testhost::selfSignedCredentials("stream check host"));
        // The certificate paired here is the one put into the plan's identity below; if the two
        // differed, the host would see the stranger that the refusal test sets up.
        host.addPairedClient(client.certPem);
        // The order matters: the launch test sets no application and expects 7 because it is
        // listed first.
        host.setApps({{7, "Desktop"}, {9, "Game"}});
        // A fatal failure here skips the test body. The HTTP port is read only once the host has
        // started, and the HTTPS port is left out of the plan: the launch test checks that
        // prepareStream reports it in its info.
        ASSERT_TRUE(host.start());

        plan.host.address = "127.0.0.1";
        plan.host.httpPort = host.httpPort();
        plan.identity.certPem = client.certPem;
        plan.identity.keyPem = client.keyPem;
    }

    // Googletest calls this even when SetUp failed, so stop() also runs on a host that did not
    // start.
    void TearDown() override { host.stop(); }

public:
    // Finds the newest request for a path by searching the record from its end. The pointer refers
    // into the member vector, which the next call overwrites, so use the result before calling
    // again. This and the members below are public because the refusal cases reach them through a
    // HostControlTest reference.
    const testhost::HttpRequest* lastRequest(const std::string& path)
    {
        requests = host.requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            if (it->path == path) {
                return &*it;
            }
        }
        return nullptr;
    }

    testhost::ControlHost host;
    StreamPlan plan;
    std::vector<testhost::HttpRequest> requests;
};

// Follows one plan both ways: into the prepared result the streaming code will use, and into the
// parameters the host received. The random-looking key values are compared between the two, not
// with fixed text.
TEST_F(HostControlTest, LaunchCarriesTheStreamChoicesAndReturnsTheSessionUrl)
{
    plan.width = 1920;
    plan.height = 1080;
    plan.fps = 120;
    plan.audioConfiguration = AUDIO_CONFIG_51;
    PreparedStream prepared;
    std::string error;
    ASSERT_TRUE(prepareStream(plan, &prepared, &error)) << error;

    EXPECT_EQ(prepared.info.appVersion, "7.1.431.-1");
    EXPECT_EQ(prepared.info.httpsPort, host.httpsPort());
    EXPECT_NE(prepared.info.codecModeSupport, 0);
    EXPECT_EQ(prepared.appId, 7) << "the first application listed";
    EXPECT_EQ(prepared.rtspSessionUrl, "rtsp://127.0.0.1:48010");
    EXPECT_STREQ(prepared.server.rtspSessionUrl, "rtsp://127.0.0.1:48010");
    EXPECT_STREQ(prepared.server.appVersion, "7.1.431.-1");

    const testhost::HttpRequest* launch = lastRequest("/launch");
    ASSERT_NE(launch, nullptr);
    EXPECT_TRUE(launch->https);
    EXPECT_TRUE(launch->clientVerified);
    // A missing parameter becomes "(none)", so it fails as a readable mismatch instead of
    // dereferencing the end iterator.
    auto param = [&](const char* name) {
        auto it = launch->params.find(name);
        return it == launch->params.end() ? std::string("(none)") : it->second;
    };
    EXPECT_EQ(param("appid"), "7");
    // The open-source host takes frame rates above 60 as they are.
    EXPECT_EQ(param("mode"), "1920x1080x120");
    // Sixteen bytes make 32 hex digits and a terminator. Each snprintf writes two digits and a
    // null that the next pass overwrites; the last null lands at index 32. Without the unsigned
    // cast a negative char would be widened to ffffffxx and cut to "ff".
    char key[33];
    for (int i = 0; i < 16; i++) {
        snprintf(key + 2 * i, 3, "%02x", static_cast<unsigned char>(prepared.config.riKey[i]));
    }
    EXPECT_EQ(param("rikey"), key);
    // The key id is the first four IV bytes, most significant first, read as a signed number: 00
    // 00 01 02 gives 258, and FF FF FF FF gives -1. Each of the upper bytes is widened to unsigned
    // before its shift, so a set top bit is not shifted into an int's sign.
    int32_t keyId = static_cast<int32_t>((static_cast<uint32_t>(static_cast<unsigned char>(prepared.config.riIv[0])) << 24) |
                                         (static_cast<uint32_t>(static_cast<unsigned char>(prepared.config.riIv[1])) << 16) |
                                         (static_cast<uint32_t>(static_cast<unsigned char>(prepared.config.riIv[2])) << 8) |
                                         static_cast<unsigned char>(prepared.config.riIv[3]));
    EXPECT_EQ(param("rikeyid"), std::to_string(keyId));
    // 5.1: channel mask in the high half, channel count in the low byte.
    EXPECT_EQ(param("surroundAudioInfo"), std::to_string((0x3F << 16) | 6));
}

TEST_F(HostControlTest, RunningGameIsResumed)
{
    // The running game and the requested application are the same, which is the case where the
    // session is resumed and no launch is sent.
    host.setRunningGame(9);
    plan.appId = 9;
    PreparedStream prepared;
    std::string error;
    ASSERT_TRUE(prepareStream(plan, &prepared, &error)) << error;
    EXPECT_NE(lastRequest("/resume"), nullptr);
    EXPECT_EQ(lastRequest("/launch"), nullptr);
}

// A vendor host is sent 0 for a frame rate above 60; which host is the
// vendor's is the application's rule: the state its serverinfo reports, not
// its version number.
TEST_F(HostControlTest, VendorHostGetsNoFrameRateAbove60)
{
    struct Case {
        const char* name;
        testhost::HostGeneration generation;
        const char* serverInfoExtra;
        const char* mode;
    };
    // The first two cases leave the version alone; the last two give each kind of host the other's
    // version format. The expected mode still follows the generation, so a check on the version
    // text would fail them.
    const Case cases[] = {
        {"vendor host", testhost::HostGeneration::Gfe, "", "1920x1080x0"},
        {"open-source host", testhost::HostGeneration::Sunshine, "", "1920x1080x120"},
        {"open-source host with a plain version", testhost::HostGeneration::Sunshine,
         "<appversion>7.1.431.0</appversion>", "1920x1080x120"},
        {"vendor host with the open-source version mark", testhost::HostGeneration::Gfe,
         "<appversion>7.1.431.-1</appversion>", "1920x1080x0"},
    };
    plan.width = 1920;
    plan.height = 1080;
    plan.fps = 120;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.setGeneration(c.generation);
        host.setServerInfoExtra(c.serverInfoExtra);
        // Each case launches afresh: the last one left its game running.
        host.setRunningGame(0);
        PreparedStream prepared;
        std::string error;
        ASSERT_TRUE(prepareStream(plan, &prepared, &error)) << error;
        const testhost::HttpRequest* launch = lastRequest("/launch");
        ASSERT_NE(launch, nullptr);
        auto mode = launch->params.find("mode");
        ASSERT_NE(mode, launch->params.end());
        EXPECT_EQ(mode->second, c.mode);
        // Without this, a later case that sent no launch could find this one's and compare the
        // wrong mode.
        host.clearRequests();
    }
}

TEST_F(HostControlTest, RefusalsEndTheLaunchWithAReason)
{
    struct Case {
        const char* name;
        // Changes the fixture's plan or host just before the request; the loop puts both back
        // afterwards.
        std::function<void(HostControlTest&)> arrange;
        const char* errorContains;
    };
    const std::vector<Case> cases = {
        {"unpaired client",
         [](HostControlTest& t) {
             const auto& other = testhost::selfSignedCredentials("stranger");
             t.plan.identity.certPem = other.certPem;
             t.plan.identity.keyPem = other.keyPem;
         },
         ""},
        {"host certificate not the pinned one",
         [](HostControlTest& t) { t.plan.host.pinnedServerCertPem = testhost::selfSignedCredentials("impostor").certPem; },
         "pinned"},
        {"host refuses the launch",
         [](HostControlTest& t) {
             // The HTTP status is 200 and the refusal stands only in the XML root, so the client
             // has to read status_code as well. The last case is the reverse: the HTTP status
             // itself is the error.
             t.host.setOverride("launch", {200, "application/xml",
                                           "<root status_code=\"503\" status_message=\"Busy\"/>", false});
         },
         "503"},
        {"serverinfo that is not XML",
         [](HostControlTest& t) { t.host.setOverride("serverinfo", {200, "application/xml", "\x01\x02garbage", false}); },
         "root"},
        {"HTTP error status",
         [](HostControlTest& t) { t.host.setOverride("serverinfo", {500, "text/plain", "", false}); },
         "500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before arrange() runs, since a case may replace the identity or the pin. The
        // checks below are EXPECTs, so a failed one still reaches the restore and the remaining
        // cases run.
        StreamPlan saved = plan;
        c.arrange(*this);
        PreparedStream prepared;
        std::string error;
        EXPECT_FALSE(prepareStream(plan, &prepared, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_NE(error.find(c.errorContains), std::string::npos) << error;
        plan = saved;
        host.clearOverrides();
    }
}

// A host that answers one byte at a time, forever as far as a test is
// concerned (a reply of several thousand bytes, 100 ms apart), over plain HTTP
// and over TLS: each request ends at its one deadline and says so.
TEST_F(HostControlTest, TricklingHostIsGivenUpAtTheRequestDeadline)
{
    // The body is 4031 bytes, about 400 seconds at this pace. A byte comes every 100 ms, so a time
    // limit that restarted with each byte would not expire; only one deadline over the whole reply
    // ends the request.
    testhost::HttpReply trickle;
    trickle.body = "<root status_code=\"200\">" + std::string(4000, ' ') + "</root>";
    trickle.trickleIntervalMs = 100;
    struct Case {
        const char* name;
        const char* command;
        // A pointer to member, so each case shortens just the limit that governs its own request.
        int HostEndpoint::*timeout;
    };
    const Case cases[] = {
        {"serverinfo over HTTP", "serverinfo", &HostEndpoint::requestTimeoutMs},
        {"launch over HTTPS", "launch", &HostEndpoint::launchTimeoutMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPlan saved = plan;
        host.setOverride(c.command, trickle);
        // The other limit keeps its value, so the 3000 ms in the error shows that the right one
        // was applied.
        plan.host.*c.timeout = 3000;
        PreparedStream prepared;
        std::string error;
        EXPECT_FALSE(prepareStream(plan, &prepared, &error));
        EXPECT_NE(error.find("timed out after 3000 ms waiting for the host's whole reply"), std::string::npos)
            << error;
        // Shows that the request reached the host, so the failure came while waiting for the reply
        // and not earlier.
        EXPECT_NE(lastRequest("/" + std::string(c.command)), nullptr);
        plan = saved;
        host.clearOverrides();
    }
}

// The counterpart of the impostor case: the host's real certificate as the pin lets both the
// launch and the later quit through.
TEST_F(HostControlTest, PinnedHostCertificateIsAccepted)
{
    plan.host.pinnedServerCertPem = host.serverCredentials().certPem;
    PreparedStream prepared;
    std::string error;
    EXPECT_TRUE(prepareStream(plan, &prepared, &error)) << error;
    HostInfo info = prepared.info;
    EXPECT_TRUE(quitApp(plan.host, info, plan.identity, &error)) << error;
    EXPECT_NE(lastRequest("/cancel"), nullptr);
}

// Writes one line of the host's record. frameLine(2, false, "b", true) gives "FRAME index=2 key=0
// bytes=10 md5=b lost=1 sentns=1000".
std::string frameLine(int index, bool key, const std::string& md5, bool lost, uint64_t sentNs = 1000)
{
    return "FRAME index=" + std::to_string(index) + " key=" + (key ? "1" : "0") + " bytes=10 md5=" + md5 +
           " lost=" + (lost ? "1" : "0") + " sentns=" + std::to_string(sentNs);
}

DecodedFrame delivered(int index, const std::string& md5, uint64_t outNs = 3000)
{
    DecodedFrame f;
    f.index = index;
    f.md5 = md5;
    f.outNs = outNs;
    return f;
}

// A missing frame is excused if the host marked it lost, if it follows such a loss before the next
// key frame, or if it was sent after the client began to stop. Other missing frames are
// unexplained. With frame 2 lost, 4 a key frame and only 1 delivered out of 5, frames 2 and 3 are
// excused while 4 and 5 count, giving 2.
TEST(CompareWithHost, JudgesMissingFramesByWhatTheHostDropped)
{
    struct Case {
        const char* name;
        std::vector<std::string> host;
        std::vector<DecodedFrame> got;
        // The last frame the host had sent when the client began to stop.
        int32_t lastSentBeforeStop;
        // Frames that arrived with another md5 than the host recorded; missing frames are not
        // counted here.
        uint64_t mismatched;
        uint64_t unexplained;
    };
    const std::vector<Case> cases = {
        {"all delivered", {frameLine(1, true, "a", false), frameLine(2, false, "b", false), frameLine(3, false, "c", false)},
         {delivered(1, "a"), delivered(2, "b"), delivered(3, "c")}, 3, 0, 0},
        {"altered bytes", {frameLine(1, true, "a", false), frameLine(2, false, "b", false)},
         {delivered(1, "a"), delivered(2, "x")}, 2, 1, 0},
        {"recoverable frame missing", {frameLine(1, true, "a", false), frameLine(2, false, "b", false), frameLine(3, false, "c", false)},
         {delivered(1, "a"), delivered(3, "c")}, 3, 0, 1},
        {"unrecoverable frame and its dependents until the key frame",
         {frameLine(1, true, "a", false), frameLine(2, false, "b", true), frameLine(3, false, "c", false),
          frameLine(4, true, "a", false), frameLine(5, false, "d", false)},
         {delivered(1, "a"), delivered(4, "a"), delivered(5, "d")}, 5, 0, 0},
        {"key frame after a loss missing",
         {frameLine(1, true, "a", false), frameLine(2, false, "b", true), frameLine(3, true, "a", false),
          frameLine(4, false, "d", false), frameLine(5, true, "a", false)},
         {delivered(1, "a"), delivered(5, "a")}, 5, 0, 2},
        {"frames sent after the client began to stop",
         {frameLine(1, true, "a", false), frameLine(2, false, "b", false), frameLine(3, false, "c", false)},
         {delivered(1, "a")}, 1, 0, 0},
        {"video stalled and never came back",
         {frameLine(1, true, "a", false), frameLine(2, false, "b", false), frameLine(3, false, "c", false),
          frameLine(4, true, "a", false), frameLine(5, false, "d", false)},
         {delivered(1, "a"), delivered(2, "b")}, 5, 0, 3},
        {"stall after a loss: forgiven only until the next key frame",
         {frameLine(1, true, "a", false), frameLine(2, false, "b", true), frameLine(3, false, "c", false),
          frameLine(4, true, "a", false), frameLine(5, false, "d", false)},
         {delivered(1, "a")}, 5, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostComparison cmp = compareWithHost(c.host, c.got, c.lastSentBeforeStop);
        // The host's count includes the frames it marked lost.
        EXPECT_EQ(cmp.hostFrames, c.host.size());
        EXPECT_EQ(cmp.mismatched, c.mismatched);
        EXPECT_EQ(cmp.unexplainedMissing, c.unexplained);
        EXPECT_EQ(cmp.delivered, c.got.size());
    }

    // A loss the client could notice (a later frame arrived) and one it could not.
    HostComparison cmp = compareWithHost({frameLine(1, true, "a", false), frameLine(2, false, "b", true),
                                          frameLine(3, true, "a", false), frameLine(4, false, "c", true)},
                                         {delivered(1, "a"), delivered(3, "a")}, 4);
    // Frames 2 and 4 were lost and 3 was the last delivered, so only the loss of 2 lies before it.
    // Frame 4 is still excused, as the host itself dropped it.
    EXPECT_EQ(cmp.hostLost, 2u);
    EXPECT_EQ(cmp.hostLostBeforeLastDelivered, 1u);
    EXPECT_EQ(cmp.unexplainedMissing, 0u);
}

TEST(CompareWithHost, LastHostFrameIndexReadsOnlyFrameLines)
{
    EXPECT_EQ(lastHostFrameIndex({}), -1);
    // A line that starts with FRAME but has no readable index is passed over like any other,
    // leaving -1 for no frame.
    EXPECT_EQ(lastHostFrameIndex({"STREAM codec=h264", "FRAME garbage", "IDR-REQUEST"}), -1);
    // Index 9 comes last but 12 is expected: the result is the highest index, not that of the
    // final line.
    EXPECT_EQ(lastHostFrameIndex({frameLine(7, true, "a", false), "INPUT key down", frameLine(12, false, "b", false),
                                  frameLine(9, false, "c", false)}),
              12);
}

TEST(CompareWithHost, LatencyIsDecodeUnitOutMinusLastDatagramSent)
{
    // Times are in nanoseconds and latencies in microseconds: 1250000 - 1000000 is 250000 ns, or
    // 250. The two lines that describe no frame add no latency.
    HostComparison cmp = compareWithHost({frameLine(1, true, "a", false, 1000000), frameLine(2, false, "b", false, 2000000),
                                          "IDR-REQUEST", "FRAME garbage"},
                                         {delivered(1, "a", 1250000), delivered(2, "b", 2500000)}, 2);
    ASSERT_EQ(cmp.latencyUs.size(), 2u);
    EXPECT_DOUBLE_EQ(cmp.latencyUs[0], 250.0);
    EXPECT_DOUBLE_EQ(cmp.latencyUs[1], 500.0);
    // With two values the 50th percentile is the upper one, 500, not their mean of 375; an empty
    // list gives 0.
    EXPECT_DOUBLE_EQ(percentile(cmp.latencyUs, 50), 500.0);
    EXPECT_DOUBLE_EQ(percentile({}, 50), 0.0);
}

} // namespace
