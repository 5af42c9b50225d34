// The stream check's own logic: its control requests against the loopback
// control host (real mutual TLS), and the comparison of what the client
// delivered with the host's record of what it sent.
#include "ControlHost.h"
#include "StreamPlan.h"
#include "StreamSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace streamcheck;

namespace {

class HostControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto& client = testhost::selfSignedCredentials("stream check client");
        host.setGeneration(testhost::HostGeneration::Sunshine);
        host.setServerCredentials(testhost::selfSignedCredentials("stream check host"));
        host.addPairedClient(client.certPem);
        host.setApps({{7, "Desktop"}, {9, "Game"}});
        ASSERT_TRUE(host.start());

        plan.host.address = "127.0.0.1";
        plan.host.httpPort = host.httpPort();
        plan.identity.certPem = client.certPem;
        plan.identity.keyPem = client.keyPem;
    }

    void TearDown() override { host.stop(); }

public:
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
    auto param = [&](const char* name) {
        auto it = launch->params.find(name);
        return it == launch->params.end() ? std::string("(none)") : it->second;
    };
    EXPECT_EQ(param("appid"), "7");
    // The open-source host takes frame rates above 60 as they are.
    EXPECT_EQ(param("mode"), "1920x1080x120");
    char key[33];
    for (int i = 0; i < 16; i++) {
        snprintf(key + 2 * i, 3, "%02x", static_cast<unsigned char>(prepared.config.riKey[i]));
    }
    EXPECT_EQ(param("rikey"), key);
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
    host.setRunningGame(9);
    plan.appId = 9;
    PreparedStream prepared;
    std::string error;
    ASSERT_TRUE(prepareStream(plan, &prepared, &error)) << error;
    EXPECT_NE(lastRequest("/resume"), nullptr);
    EXPECT_EQ(lastRequest("/launch"), nullptr);
}

TEST_F(HostControlTest, RefusalsEndTheLaunchWithAReason)
{
    struct Case {
        const char* name;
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

TEST(CompareWithHost, JudgesMissingFramesByWhatTheHostDropped)
{
    struct Case {
        const char* name;
        std::vector<std::string> host;
        std::vector<DecodedFrame> got;
        uint64_t mismatched;
        uint64_t unexplained;
    };
    const std::vector<Case> cases = {
        {"all delivered", {frameLine(1, true, "a", false), frameLine(2, false, "b", false), frameLine(3, false, "c", false)},
         {delivered(1, "a"), delivered(2, "b"), delivered(3, "c")}, 0, 0},
        {"altered bytes", {frameLine(1, true, "a", false), frameLine(2, false, "b", false)},
         {delivered(1, "a"), delivered(2, "x")}, 1, 0},
        {"recoverable frame missing", {frameLine(1, true, "a", false), frameLine(2, false, "b", false), frameLine(3, false, "c", false)},
         {delivered(1, "a"), delivered(3, "c")}, 0, 1},
        {"unrecoverable frame and its dependents until the key frame",
         {frameLine(1, true, "a", false), frameLine(2, false, "b", true), frameLine(3, false, "c", false),
          frameLine(4, true, "a", false), frameLine(5, false, "d", false)},
         {delivered(1, "a"), delivered(4, "a"), delivered(5, "d")}, 0, 0},
        {"key frame after a loss missing", 
         {frameLine(1, true, "a", false), frameLine(2, false, "b", true), frameLine(3, true, "a", false),
          frameLine(4, false, "d", false), frameLine(5, true, "a", false)},
         {delivered(1, "a"), delivered(5, "a")}, 0, 2},
        {"frames after the last delivered one (client stopped)",
         {frameLine(1, true, "a", false), frameLine(2, false, "b", false), frameLine(3, false, "c", false)},
         {delivered(1, "a")}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostComparison cmp = compareWithHost(c.host, c.got);
        EXPECT_EQ(cmp.hostFrames, c.host.size());
        EXPECT_EQ(cmp.mismatched, c.mismatched);
        EXPECT_EQ(cmp.unexplainedMissing, c.unexplained);
        EXPECT_EQ(cmp.delivered, c.got.size());
    }

    // A loss the client could notice (a later frame arrived) and one it could not.
    HostComparison cmp = compareWithHost({frameLine(1, true, "a", false), frameLine(2, false, "b", true),
                                          frameLine(3, true, "a", false), frameLine(4, false, "c", true)},
                                         {delivered(1, "a"), delivered(3, "a")});
    EXPECT_EQ(cmp.hostLost, 2u);
    EXPECT_EQ(cmp.hostLostBeforeLastDelivered, 1u);
}

TEST(CompareWithHost, LatencyIsDecodeUnitOutMinusLastDatagramSent)
{
    HostComparison cmp = compareWithHost({frameLine(1, true, "a", false, 1000000), frameLine(2, false, "b", false, 2000000),
                                          "IDR-REQUEST", "FRAME garbage"},
                                         {delivered(1, "a", 1250000), delivered(2, "b", 2500000)});
    ASSERT_EQ(cmp.latencyUs.size(), 2u);
    EXPECT_DOUBLE_EQ(cmp.latencyUs[0], 250.0);
    EXPECT_DOUBLE_EQ(cmp.latencyUs[1], 500.0);
    EXPECT_DOUBLE_EQ(percentile(cmp.latencyUs, 50), 500.0);
    EXPECT_DOUBLE_EQ(percentile({}, 50), 0.0);
}

} // namespace
