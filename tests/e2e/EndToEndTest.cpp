// Whole connections against the loopback test host, started here as its own
// process: launch over HTTPS, the eleven stages, real encoded video and Opus
// audio with FEC (optionally encrypted, optionally with the host dropping
// packets), input back to the host, and stop. What the client delivered is
// checked against the host's own record of what it sent. Every wait is for a
// condition (host lines, frames delivered) with a generous bound, never for a
// fixed time: the machine may be loaded and the clip cache cold.
#include "../protocol/LineProcess.h"
#include "StreamPlan.h"
#include "StreamSession.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace streamcheck;

namespace {

std::string binaryDir()
{
    const char* dir = getenv("QV_BINARY_DIR");
    return dir != nullptr ? dir : "/tmp";
}

// One client identity per build, made with the openssl command line and
// shared by the test processes (created under a unique name, then renamed).
const ClientIdentity& identity()
{
    static ClientIdentity id;
    static bool loaded = false;
    if (loaded) {
        return id;
    }
    std::string dir = binaryDir() + "/e2e-identity";
    if (access((dir + "/cert.pem").c_str(), R_OK) != 0) {
        std::string temp = dir + "." + std::to_string(getpid());
        mkdir(temp.c_str(), 0700);
        std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=QuorvalenTest -keyout " +
                              temp + "/key.pem -out " + temp + "/cert.pem 2>/dev/null";
        if (system(command.c_str()) == 0) {
            rename(temp.c_str(), dir.c_str());
        }
        std::string cleanup = "rm -rf " + temp;
        (void)system(cleanup.c_str());
    }
    loaded = readFile(dir + "/cert.pem", &id.certPem) && readFile(dir + "/key.pem", &id.keyPem);
    return id;
}

// key=value fields of one host line.
std::map<std::string, std::string> fields(const std::string& line)
{
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) {
            out[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return out;
}

// Bounds of the waits below; reached only when something is wrong. The
// first frames may wait for the host to encode its clip (normally done once,
// before the cases, by the clip fixture).
constexpr int kVideoStartMs = 120000;
constexpr int kProgressMs = 60000;
// How long a second termination report is waited for (it must not come).
constexpr int kSecondReportMs = 2000;

class TestHost {
public:
    explicit TestHost(std::vector<std::string> extra)
    {
        std::vector<std::string> args = {"--paired-cert", binaryDir() + "/e2e-identity/cert.pem", "--cache-dir",
                                         binaryDir() + "/e2e-clips", "--clip-seconds", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<linetest::LineProcess>(TEST_HOST_PATH, args);
        std::string line;
        if (process->started() && process->take("READY ", line, 30000)) {
            auto f = fields(line);
            httpPort = static_cast<uint16_t>(atoi(f["http"].c_str()));
        }
    }

    bool ready() const { return httpPort != 0; }

    // Reads the host's output until done() holds, at most timeoutMs; the
    // host must never block on a full pipe, so every wait reads it.
    bool waitUntil(const std::function<bool()>& done, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            collect();
            if (done()) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline || !process->poll(10)) {
                collect();
                return done();
            }
        }
    }

    bool waitFor(const std::string& prefix, std::string* line, int timeoutMs = kProgressMs)
    {
        return waitUntil([&] { return process->take(prefix, *line, 0); }, timeoutMs);
    }

    // FRAME lines so far, in order.
    const std::vector<std::string>& frameLines() const { return frameLines_; }
    const std::vector<std::string>& inputLines() const { return inputLines_; }
    size_t framesSent() const { return frameLines_.size(); }
    int32_t lastFrameSent() const { return lastFrameSent_; }
    // The first key frame sent with an index above the given one; -1 when none yet.
    int32_t firstKeyFrameAfter(int32_t index) const
    {
        for (int32_t key : keyFrames_) {
            if (key > index) {
                return key;
            }
        }
        return -1;
    }

    std::unique_ptr<linetest::LineProcess> process;
    uint16_t httpPort = 0;

private:
    void collect()
    {
        for (std::string& line : process->takeAll("FRAME ")) {
            auto f = fields(line);
            int32_t index = static_cast<int32_t>(atol(f["index"].c_str()));
            lastFrameSent_ = std::max(lastFrameSent_, index);
            if (f["key"] == "1") {
                keyFrames_.push_back(index);
            }
            frameLines_.push_back(std::move(line));
        }
        for (std::string& line : process->takeAll("INPUT ")) {
            inputLines_.push_back(std::move(line));
        }
    }

    std::vector<std::string> frameLines_;
    std::vector<std::string> inputLines_;
    std::vector<int32_t> keyFrames_;
    int32_t lastFrameSent_ = -1;
};

// Lets the frames the host has sent so far come out of the client (units
// come out in order, so one at or past the last settles them all); returns
// that last index: every frame up to it counts in the comparison.
int32_t settle(TestHost& host, StreamSession& session)
{
    const int32_t last = host.lastFrameSent();
    EXPECT_TRUE(host.waitUntil(
        [&] {
            SessionProgress p = session.progress();
            return p.lastFrameIndex >= last || p.terminations > 0;
        },
        kProgressMs))
        << "frame " << last << " was sent but the client delivered none at or after it (last delivered "
        << session.progress().lastFrameIndex << ")";
    return last;
}

StreamPlan planFor(const TestHost& host, int format, uint32_t encrypted)
{
    StreamPlan plan;
    plan.host.address = "127.0.0.1";
    plan.host.httpPort = host.httpPort;
    plan.identity = identity();
    plan.videoFormat = format;
    plan.width = 640;
    plan.height = 360;
    plan.fps = 60;
    plan.bitrateKbps = 3000;
    plan.packetSize = 1024;
    plan.encryptedStreams = encrypted;
    return plan;
}

struct Case {
    const char* codec;
    int format;
    bool encrypted;
    int lossPercent;
};

// The case's readable name: test discovery puts the printed parameter into
// the CTest name, which must not carry raw bytes.
std::string caseName(const Case& c)
{
    return std::string(c.codec) + (c.encrypted ? "_encrypted" : "_plain") + "_loss" + std::to_string(c.lossPercent);
}

void PrintTo(const Case& c, std::ostream* out)
{
    *out << caseName(c);
}

class EndToEnd : public ::testing::TestWithParam<Case> {};

// The input this test sends, in order, and what the host must print for it.
struct SentInput {
    std::vector<std::string> keys;
    std::vector<std::string> buttons;
};

SentInput sendInputSequence()
{
    SentInput sent;
    for (int i = 0; i < 12; i++) {
        short code = static_cast<short>(KEY_CODE_MARKER | (0x41 + i));
        EXPECT_EQ(CsSendKeyboardEvent(code, KEY_PRESS, i % 2 == 0 ? KEY_MODIFIER_SHIFT : 0), 0);
        EXPECT_EQ(CsSendKeyboardEvent(code, KEY_RELEASE, 0), 0);
        // The virtual-key marker travels with the code.
        char hex[8];
        snprintf(hex, sizeof(hex), "%04x", KEY_CODE_MARKER | (0x41 + i));
        sent.keys.push_back(std::string("INPUT key down code=0x") + hex + (i % 2 == 0 ? " mods=0x01" : " mods=0x00"));
        sent.keys.push_back(std::string("INPUT key up code=0x") + hex + " mods=0x00");
        int button = 1 + i % 3;
        EXPECT_EQ(CsSendMouseButtonEvent(MOUSE_PRESS, button), 0);
        EXPECT_EQ(CsSendMouseButtonEvent(MOUSE_RELEASE, button), 0);
        sent.buttons.push_back("INPUT button down " + std::to_string(button));
        sent.buttons.push_back("INPUT button up " + std::to_string(button));
        // Paced as a typing user, not as one burst.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    return sent;
}

TEST_P(EndToEnd, StreamArrivesWholeAndInputReachesTheHost)
{
    const Case& c = GetParam();
    ASSERT_FALSE(identity().certPem.empty()) << "openssl could not make a client certificate";
    TestHost host({"--loss", std::to_string(c.lossPercent), "--seed", "7"});
    ASSERT_TRUE(host.ready());

    StreamPlan plan = planFor(host, c.format, c.encrypted ? ENCRYPT_ALL : ENCRYPT_NONE);
    PreparedStream prepared;
    std::string error;
    ASSERT_TRUE(prepareStream(plan, &prepared, &error)) << error;
    std::string line;
    ASSERT_TRUE(host.waitFor("LAUNCH ", &line));
    EXPECT_EQ(fields(line)["mode"], "640x360x60");

    StreamSession session;
    ASSERT_EQ(session.start(prepared.server, prepared.config), 0);
    std::vector<int> allStages;
    for (int stage = 1; stage <= 11; stage++) {
        allStages.push_back(stage);
    }
    EXPECT_EQ(session.results().stagesCompleted, allStages);

    ASSERT_TRUE(host.waitFor("STREAM ", &line));
    auto stream = fields(line);
    EXPECT_EQ(stream["codec"], c.codec);
    EXPECT_EQ(stream["width"], "640");
    EXPECT_EQ(stream["height"], "360");
    EXPECT_EQ(stream["fps"], "60");
    // The shape the clip fixture (CMakeLists.txt) encodes ahead.
    EXPECT_EQ(stream["bitrate"], "3000");
    EXPECT_EQ(stream["videoenc"], c.encrypted ? "1" : "0");
    EXPECT_EQ(stream["audioenc"], c.encrypted ? "1" : "0");

    // Video flows before the input is sent.
    ASSERT_TRUE(host.waitUntil([&] { return session.progress().framesDelivered >= 30; }, kVideoStartMs))
        << "host sent " << host.framesSent() << " frames, client delivered " << session.progress().framesDelivered;
    SentInput sent = sendInputSequence();
    const size_t inputs = sent.keys.size() + sent.buttons.size();
    EXPECT_TRUE(host.waitUntil([&] { return host.inputLines().size() >= inputs; }, kProgressMs))
        << host.inputLines().size() << " of " << inputs << " input events reached the host";
    // Enough stream to judge: three clip loops of video, and audio.
    EXPECT_TRUE(host.waitUntil(
        [&] { return host.framesSent() >= 180 && session.progress().audioPackets > 300; }, kProgressMs))
        << "host sent " << host.framesSent() << " frames, client decoded " << session.progress().audioPackets
        << " audio packets";
    const int32_t lastSentBeforeStop = settle(host, session);
    session.stop();
    SessionResults r = session.results();
    EXPECT_EQ(r.terminations, 0) << "terminated with " << r.terminationCode;

    host.process->command("stats");
    ASSERT_TRUE(host.waitFor("STATS ", &line));
    const std::vector<std::string>& inputLines = host.inputLines();

    // Every frame delivered is the host's frame to the byte; every frame the
    // host sent recoverably before the stop arrived, unless it depended on
    // one that was not.
    HostComparison cmp = compareWithHost(host.frameLines(), r.frames, lastSentBeforeStop);
    EXPECT_GT(cmp.hostFrames, 100u);
    EXPECT_EQ(cmp.mismatched, 0u) << "first mismatched frame "
                                  << (cmp.mismatchedIndices.empty() ? -1 : cmp.mismatchedIndices[0]);
    EXPECT_EQ(cmp.unexplainedMissing, 0u) << "first missing frame "
                                          << (cmp.unexplainedIndices.empty() ? -1 : cmp.unexplainedIndices[0]);
    EXPECT_GT(cmp.delivered, cmp.hostFrames / 2);
    if (c.lossPercent == 0) {
        EXPECT_EQ(cmp.hostLost, 0u);
        EXPECT_EQ(r.idrRequests, 0u);
        EXPECT_EQ(r.framesRepairedByFec, 0u);
    }
    else {
        EXPECT_GT(r.framesRepairedByFec, 0u) << "5 % loss must have needed parity";
        // Only a loss followed by a later frame can be noticed before the stop.
        if (cmp.hostLostBeforeLastDelivered > 0) {
            EXPECT_GT(r.idrRequests, 0u) << "an unrecoverable frame asks for a key frame";
        }
    }

    // Audio: every packet decodes; with loss the repaired ones too.
    EXPECT_EQ(r.audioDecodeErrors, 0u);
    EXPECT_EQ(r.audioChannels, 2);
    EXPECT_GT(r.audioPackets, 300u) << "at least 1.5 s of 5 ms packets";
    if (c.lossPercent == 0) {
        EXPECT_EQ(r.audioConcealed, 0u);
    }

    // Input: keys and buttons each in the order sent, none lost.
    std::vector<std::string> keys;
    std::vector<std::string> buttons;
    for (const auto& l : inputLines) {
        if (l.rfind("INPUT key ", 0) == 0) {
            keys.push_back(l);
        }
        else if (l.rfind("INPUT button ", 0) == 0) {
            buttons.push_back(l);
        }
    }
    EXPECT_EQ(keys, sent.keys);
    EXPECT_EQ(buttons, sent.buttons);
}

INSTANTIATE_TEST_SUITE_P(
    CodecEncryptionLoss, EndToEnd,
    ::testing::Values(Case{"h264", VIDEO_H264, false, 0}, Case{"h264", VIDEO_H264, false, 5},
                      Case{"h264", VIDEO_H264, true, 0}, Case{"h264", VIDEO_H264, true, 5},
                      Case{"hevc", VIDEO_HEVC, false, 0}, Case{"hevc", VIDEO_HEVC, false, 5},
                      Case{"hevc", VIDEO_HEVC, true, 0}, Case{"hevc", VIDEO_HEVC, true, 5},
                      Case{"av1", VIDEO_AV1, false, 0}, Case{"av1", VIDEO_AV1, false, 5},
                      Case{"av1", VIDEO_AV1, true, 0}, Case{"av1", VIDEO_AV1, true, 5}),
    [](const auto& info) { return caseName(info.param); });

// Starts a plain H.264 stream against a host with the given options.
class EndToEndFault : public ::testing::Test {
protected:
    void startStream(std::vector<std::string> hostOptions, int expectedStart = 0)
    {
        ASSERT_FALSE(identity().certPem.empty());
        host = std::make_unique<TestHost>(hostOptions);
        ASSERT_TRUE(host->ready());
        plan = planFor(*host, VIDEO_H264, ENCRYPT_NONE);
        std::string error;
        ASSERT_TRUE(prepareStream(plan, &prepared, &error)) << error;
        ASSERT_EQ(session.start(prepared.server, prepared.config), expectedStart);
    }

    std::unique_ptr<TestHost> host;
    StreamPlan plan;
    PreparedStream prepared;
    StreamSession session;
};

TEST_F(EndToEndFault, HostVanishingMidStreamIsReportedOnce)
{
    ASSERT_NO_FATAL_FAILURE((startStream({})));
    ASSERT_TRUE(host->waitUntil([&] { return session.progress().framesDelivered > 10; }, kVideoStartMs))
        << "host sent " << host->framesSent() << " frames, client delivered " << session.progress().framesDelivered;
    host->process->killNow();

    // The control channel gives the peer up; one report, with an error, and
    // no second one from another part of the connection.
    ASSERT_TRUE(session.waitForTermination(45000));
    EXPECT_FALSE(session.waitForTerminations(2, kSecondReportMs));
    SessionResults r = session.results();
    EXPECT_EQ(r.terminations, 1);
    EXPECT_NE(r.terminationCode, 0);
    session.stop();
    EXPECT_EQ(session.results().terminations, 1);
}

TEST_F(EndToEndFault, HostTerminationCodeReachesTheCallerOnce)
{
    ASSERT_NO_FATAL_FAILURE((startStream({})));
    // The host can only send its message once the control stream is up.
    std::string line;
    ASSERT_TRUE(host->waitFor("CONTROL connected", &line));
    ASSERT_TRUE(host->waitUntil([&] { return session.progress().framesDelivered > 0; }, kVideoStartMs));
    // The host's "encoder failed" reason.
    host->process->command("terminate 0x800E9403");
    ASSERT_TRUE(session.waitForTermination(30000));
    EXPECT_FALSE(session.waitForTerminations(2, kSecondReportMs));
    SessionResults r = session.results();
    EXPECT_EQ(r.terminations, 1);
    EXPECT_EQ(r.terminationCode, TERMINATION_HOST_ENCODER_ERROR);
    session.stop();
    EXPECT_EQ(session.results().terminations, 1);
}

// With --input-times each INPUT line carries the host's CLOCK_MONOTONIC at
// the packet's arrival: after the send, before the line is read here.
TEST_F(EndToEndFault, InputTimesStampArrivalOnTheMonotonicClock)
{
    ASSERT_NO_FATAL_FAILURE((startStream({"--input-times"})));
    std::string line;
    ASSERT_TRUE(host->waitFor("CONTROL connected", &line));
    auto monotonicNs = [] {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
    };
    const std::string expected = "INPUT key down code=0x8041 mods=0x00 at=";
    const uint64_t sentNs = monotonicNs();
    ASSERT_EQ(CsSendKeyboardEvent(static_cast<short>(KEY_CODE_MARKER | 0x41), KEY_PRESS, 0), 0);
    std::string stamped;
    ASSERT_TRUE(host->waitUntil(
        [&] {
            for (const std::string& l : host->inputLines()) {
                if (l.rfind(expected, 0) == 0) {
                    stamped = l;
                    return true;
                }
            }
            return false;
        },
        kProgressMs));
    const uint64_t readNs = monotonicNs();
    session.stop();
    const std::string digits = stamped.substr(expected.size());
    ASSERT_FALSE(digits.empty());
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << stamped;
    const uint64_t arrivedNs = std::stoull(digits);
    EXPECT_GE(arrivedNs, sentNs);
    EXPECT_LE(arrivedNs, readNs);
}

TEST_F(EndToEndFault, HostRefusingRtspFailsTheHandshakeStage)
{
    ASSERT_NO_FATAL_FAILURE((startStream({"--rtsp-refuse", "503"}, 503)));
    SessionResults r = session.results();
    EXPECT_EQ(r.failedStage, STAGE_RTSP_HANDSHAKE);
    EXPECT_EQ(r.failedError, 503);
    EXPECT_EQ(r.stagesCompleted, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(r.started);
    session.stop();
    EXPECT_EQ(session.results().terminations, 0);
}

// Garbage on every stream port for a while, with datagrams on the video port
// that look real but carry a later frame index and sequence number: nothing
// crashes, and once the burst is over video is back by the next key frame at
// the latest and keeps coming to the end.
TEST_F(EndToEndFault, GarbageOnEveryStreamPortCrashesNothing)
{
    ASSERT_NO_FATAL_FAILURE((startStream({"--garbage", "--garbage-seconds", "2"})));
    for (int i = 0; i < 5; i++) {
        CsSendKeyboardEvent(static_cast<short>(KEY_CODE_MARKER | 0x41), KEY_PRESS, 0);
        CsSendKeyboardEvent(static_cast<short>(KEY_CODE_MARKER | 0x41), KEY_RELEASE, 0);
    }
    std::string line;
    ASSERT_TRUE(host->waitFor("GARBAGE ended video ", &line, kVideoStartMs));
    const int32_t lastFrameOfBurst = static_cast<int32_t>(atol(fields(line)["frame"].c_str()));
    int32_t nextKey = -1;
    ASSERT_TRUE(host->waitUntil(
        [&] {
            nextKey = host->firstKeyFrameAfter(lastFrameOfBurst);
            return nextKey >= 0;
        },
        kProgressMs));

    // Back within one key-frame interval: the next key frame (or an earlier
    // frame) after the burst arrives.
    EXPECT_TRUE(host->waitUntil([&] { return session.progress().lastFrameIndex >= nextKey; }, kProgressMs))
        << "the garbage burst ended after frame " << lastFrameOfBurst << "; key frame " << nextKey
        << " was sent, but the client's last frame is " << session.progress().lastFrameIndex;
    // And keeps coming: two more clip loops.
    const size_t sentAtRecovery = host->framesSent();
    EXPECT_TRUE(host->waitUntil([&] { return host->framesSent() >= sentAtRecovery + 120; }, kProgressMs));
    const int32_t lastSentBeforeStop = settle(*host, session);
    session.stop();

    SessionResults r = session.results();
    EXPECT_LE(r.terminations, 1);
    EXPECT_GT(r.frames.size(), 0u);
    EXPECT_EQ(r.audioDecodeErrors, 0u);

    int32_t firstAfterBurst = -1;
    for (const DecodedFrame& f : r.frames) {
        if (f.index > lastFrameOfBurst) {
            firstAfterBurst = f.index;
            break;
        }
    }
    EXPECT_GT(firstAfterBurst, lastFrameOfBurst) << "no frame after the garbage burst arrived";
    EXPECT_LE(firstAfterBurst, nextKey) << "video came back later than the next key frame";

    // The stream check's verdict: nothing sent from that key frame to the
    // stop may be missing, and nothing delivered may differ from the host's.
    HostComparison cmp = compareWithHost(host->frameLines(), r.frames, lastSentBeforeStop);
    EXPECT_EQ(cmp.mismatched, 0u);
    std::vector<int32_t> missingAfterRecovery;
    for (int32_t index : cmp.unexplainedIndices) {
        if (index >= nextKey) {
            missingAfterRecovery.push_back(index);
        }
    }
    EXPECT_TRUE(missingAfterRecovery.empty())
        << missingAfterRecovery.size() << " frames from " << nextKey << " to " << lastSentBeforeStop
        << " never arrived, the first " << (missingAfterRecovery.empty() ? -1 : missingAfterRecovery.front());
}

} // namespace
