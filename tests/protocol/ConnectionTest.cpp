/*
 * Drives whole connections from start to stop against two in-process loopback hosts, one for RTSP
 * and one for the reliable-UDP control stream. The fixture fills the server, configuration and
 * callback tables with values that connect; a test changes a few of them, calls start(), and
 * compares the result with the events and log lines its callbacks left in the global recorder.
 * Parameterized tests make every stage fail or be interrupted and check that exactly the completed
 * stages are unwound. Tests that count termination reports wait for the threads started since a
 * snapshot to end. The last three tests call naming and version helpers without a connection.
 */
#include "Internal.h"
#include "RtspHost.h"
#include "ThreadWatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>


namespace {

// Everything the callbacks saw, in order, as short text events.
struct Recorder {
    // Guards the lists and lastTermination, since callbacks may arrive on library threads. The
    // mutex is not recursive, so a callback that holds it must not call event() or logged().
    std::mutex lock;
    std::vector<std::string> events;
    std::vector<std::string> logs;
    // Atomic because tests read the count without the lock, while the callback raises it under the
    // lock so that waiters on the condition variable cannot miss the change.
    std::atomic<int> terminations{0};
    int lastTermination = 0;
    std::condition_variable terminated;

    // Results that the setup and init callbacks hand back to the library. Zero lets the stage go
    // on; a nonzero value fails it and becomes the error of the start.
    int videoSetupResult = 0;
    int audioInitResult = 0;
    std::vector<int> videoSetupArgs;
    // Optional hook run at each stage start, on whichever thread reports the stage. It is called
    // with the recorder unlocked, so it may call into the library even if that logs.
    std::function<void(int)> onStageStarting;

    void event(const std::string& e)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
    }

    // Besides the recorded data this drops the chosen callback results and the stage hook, so a
    // test that resets between two starts gets a second start with no interference. Set hooks and
    // results after the reset, not before.
    void reset()
    {
        std::lock_guard<std::mutex> g(lock);
        events.clear();
        logs.clear();
        terminations = 0;
        lastTermination = 0;
        videoSetupResult = 0;
        audioInitResult = 0;
        videoSetupArgs.clear();
        onStageStarting = nullptr;
    }

    // Compares the whole line, including a trailing newline where the library's format has one.
    // "Initializing platform..." has none, while the "RTSP port" line ends in one.
    bool logged(const std::string& text)
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& l : logs) {
            if (l == text) {
                return true;
            }
        }
        return false;
    }

    // Log lines that start one of the unwind steps, in order.
    std::vector<std::string> unwindLines()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        for (const auto& l : logs) {
            // rfind with position 0 can match only at the front of the line, which makes it a
            // prefix test.
            if (l.rfind("Stopping ", 0) == 0 || l.rfind("Cleaning up ", 0) == 0) {
                out.push_back(l);
            }
        }
        return out;
    }
};

// The stage and termination callbacks are plain functions with no context argument, so they all
// reach this one global. It outlives each test, which is why SetUp resets it first.
Recorder rec;

// The host end of the control stream: accepts the client's reliable-UDP
// connection on a free loopback port and keeps servicing it.
class LoopbackControlHost {
public:
    bool start()
    {
        // sin_port stays 0, so the system picks a free port. The socket is asked for the real
        // number after the host is made, and that number is what the RTSP host later announces to
        // the client.
        struct sockaddr_in v4 = {};
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ENetAddress address;
        enet_address_set_address(&address, reinterpret_cast<struct sockaddr*>(&v4), sizeof(v4));
        host_ = enet_host_create(AF_INET, &address, 4, 48, 0, 0);
        if (host_ == nullptr) {
            return false;
        }
        ENetAddress bound;
        enet_socket_get_address(host_->socket, &bound);
        port_ = ntohs(reinterpret_cast<struct sockaddr_in*>(&bound.address)->sin_port);
        // ENet does its handshakes and acknowledgements only inside enet_host_service, so without
        // this loop a client would never finish connecting. The 10 ms wait bounds how long the
        // destructor's join can take.
        thread_ = std::thread([this] {
            while (!stop_) {
                ENetEvent event;
                if (enet_host_service(host_, &event, 10) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
                    // The receiver owns a packet delivered by a receive event and must destroy it.
                    // The contents play no part in these tests.
                    enet_packet_destroy(event.packet);
                }
            }
        });
        return true;
    }

    ~LoopbackControlHost()
    {
        // The order matters: the thread uses host_ until it has been joined, so the host may be
        // destroyed only afterwards. Both checks cover an object whose start() failed or was never
        // called.
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (host_ != nullptr) {
            enet_host_destroy(host_);
        }
    }

    uint16_t port() const { return port_; }

private:
    ENetHost* host_ = nullptr;
    uint16_t port_ = 0;
    std::thread thread_;
    // Set by the destroying thread and polled by the service thread, hence atomic.
    std::atomic<bool> stop_{false};
};

void onStageStarting(int stage)
{
    rec.event("start " + std::to_string(stage));
    // The event is recorded before the hook runs, so "start N" precedes whatever the hook causes.
    if (rec.onStageStarting) {
        rec.onStageStarting(stage);
    }
}
void onStageComplete(int stage) { rec.event("done " + std::to_string(stage)); }
void onStageFailed(int stage, int err)
{
    rec.event("failed " + std::to_string(stage) + " " + std::to_string(err));
}
void onConnectionStarted() { rec.event("started"); }
void onConnectionTerminated(int err)
{
    // The code is stored before the count is raised, all under the lock. A waiter that sees the
    // new count therefore also sees the matching code. Terminations are not added to events, so
    // event comparisons do not cover them.
    std::lock_guard<std::mutex> g(rec.lock);
    rec.lastTermination = err;
    rec.terminations++;
    rec.terminated.notify_all();
}
void onLog(const char* format, ...)
{
    // Formatting happens before the lock is taken. vsnprintf cuts a message at 511 characters and
    // always terminates it, so a longer line would be stored shortened and an exact match on it
    // would fail.
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    std::lock_guard<std::mutex> g(rec.lock);
    rec.logs.push_back(line);
}

int onVideoSetup(int format, int width, int height, int fps, void*, int)
{
    rec.event("video setup");
    // Kept in this order so that tests can index it; entry 2 is the height that the library passed
    // on after its own adjustments.
    rec.videoSetupArgs = {format, width, height, fps};
    return rec.videoSetupResult;
}
void onVideoStart() { rec.event("video start"); }
void onVideoStop() { rec.event("video stop"); }
void onVideoCleanup() { rec.event("video cleanup"); }

int onAudioInit(int, const POPUS_MULTISTREAM_CONFIGURATION, void*, int)
{
    rec.event("audio init");
    return rec.audioInitResult;
}
void onAudioStart() { rec.event("audio start"); }
void onAudioStop() { rec.event("audio stop"); }
void onAudioCleanup() { rec.event("audio cleanup"); }

// Gives each test two live hosts and a set of arguments that connects as it stands. Tests edit
// server, config, cl, dr or ar before calling start().
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        rec.reset();
        // One slot per stage number, read by the library. Zero means no injected failure; a
        // nonzero value is the error that the stage is made to return. The array is global, so it
        // is cleared both before and after each test.
        memset(stageFailureForTesting, 0, sizeof(stageFailureForTesting));

        testhost::RtspHostConfig hostConfig;
        // Hosts list a layout for each surround configuration they offer.
        hostConfig.describeBody = testhost::describeBodyFor(
            false, false, false, "a=fmtp:97 surround-params=85301456723\r\n");
        // The lambda captures nothing and reads the static rtspRefusal when a request arrives, so
        // a test can turn the refusal on after SetUp has already started the host. Returning
        // nullopt leaves the request to the host's normal reply.
        hostConfig.overrideReply = [](const testhost::RtspRequest& r) -> std::optional<std::string> {
            if (rtspRefusal != 0 && r.command == "OPTIONS") {
                return "RTSP/1.0 " + std::to_string(rtspRefusal) + " Refused\r\nCSeq: 1\r\n\r\n";
            }
            return std::nullopt;
        };
        // Static storage survives from one test to the next, so an earlier refusal has to be
        // cleared here.
        rtspRefusal = 0;
        // The control host must be listening before the RTSP host is built, because its port goes
        // into the RTSP host's configuration.
        controlHost = std::make_unique<LoopbackControlHost>();
        ASSERT_TRUE(controlHost->start());
        hostConfig.controlPort = controlHost->port();
        rtspHost = std::make_unique<testhost::RtspHost>(hostConfig);
        ASSERT_TRUE(rtspHost->start());
        sessionUrl = "rtsp://127.0.0.1:" + std::to_string(rtspHost->port());

        CsInitializeServerInformation(&server);
        server.address = "127.0.0.1";
        server.appVersion = "7.1.431.-1";
        // server holds only a pointer into sessionUrl. The string is therefore a fixture member
        // and must not be changed while server is in use.
        server.rtspSessionUrl = sessionUrl.c_str();
        server.serverCodecModeSupport = CODEC_MODE_H264 | CODEC_MODE_HEVC;

        CsInitializeStreamConfiguration(&config);
        config.width = 1920;
        config.height = 1080;
        config.fps = 60;
        config.bitrate = 20000;
        // 1392 is 87 * 16, so the library's rounding of packet sizes leaves it as it is.
        config.packetSize = 1392;
        config.remoteStreaming = STREAMING_LOCAL;
        config.audioConfiguration = AUDIO_CONFIG_STEREO;
        config.videoFormats = VIDEO_H264;

        CsInitializeConnectionCallbacks(&cl);
        cl.stageStarting = onStageStarting;
        cl.stageComplete = onStageComplete;
        cl.stageFailed = onStageFailed;
        cl.connectionStarted = onConnectionStarted;
        cl.connectionTerminated = onConnectionTerminated;
        cl.logMessage = onLog;

        CsInitializeVideoCallbacks(&dr);
        dr.setup = onVideoSetup;
        dr.start = onVideoStart;
        dr.stop = onVideoStop;
        dr.cleanup = onVideoCleanup;

        CsInitializeAudioCallbacks(&ar);
        ar.init = onAudioInit;
        ar.start = onAudioStart;
        ar.stop = onAudioStop;
        ar.cleanup = onAudioCleanup;
    }

    void TearDown() override
    {
        // Stops while both hosts are still up, then releases them. The stop does nothing if the
        // test already stopped, and it also clears an interrupt left pending, which would
        // otherwise fail the next test's start.
        CsStopConnection();
        memset(stageFailureForTesting, 0, sizeof(stageFailureForTesting));
        rtspHost.reset();
        controlHost.reset();
    }

    int start() { return CsStartConnection(&server, &config, &cl, &dr, &ar, nullptr, 0, nullptr, 0); }

    // Gives up after 5 seconds. The wait ends at count or more, so a surplus report does not hang
    // the test; callers check the exact number themselves.
    bool waitForTerminations(int count)
    {
        std::unique_lock<std::mutex> g(rec.lock);
        return rec.terminated.wait_for(g, std::chrono::seconds(5),
                                       [&] { return rec.terminations >= count; });
    }

    static inline int rtspRefusal = 0;
    std::unique_ptr<LoopbackControlHost> controlHost;
    std::unique_ptr<testhost::RtspHost> rtspHost;
    std::string sessionUrl;
    SERVER_INFORMATION server;
    STREAM_CONFIGURATION config;
    CONNECTION_CALLBACKS cl;
    VIDEO_CALLBACKS dr;
    AUDIO_CALLBACKS ar;
};

// The unwind text of each completed stage, newest first from stage 11.
const std::vector<std::string> kFullUnwind = {
    "Stopping input stream...",   "Stopping audio stream...",      "Stopping video stream...",
    "Stopping control stream...", "Cleaning up input stream...",   "Cleaning up video stream...",
    "Cleaning up control stream...", "Cleaning up audio stream...", "Cleaning up platform...",
};

// What the unwind logs when stages 1..completed are done.
std::vector<std::string> unwindFor(int completed)
{
    // Index into kFullUnwind of each stage's line (stages 2 and 4 log nothing).
    const int lineOfStage[STAGE_MAX] = {-1, 8, -1, 7, -1, 6, 5, 4, 3, 2, 1, 0};
    std::vector<std::string> out;
    // Walks back from the last completed stage. For completed = 5 it takes stages 5, 3 and 1,
    // giving the cleanup lines of control, audio and platform; stages 4 and 2 add nothing. For 0
    // the result is empty, and for 11 it equals kFullUnwind.
    for (int stage = completed; stage >= 1; stage--) {
        if (lineOfStage[stage] >= 0) {
            out.push_back(kFullUnwind[lineOfStage[stage]]);
        }
    }
    return out;
}

TEST_F(ConnectionTest, SuccessfulStartRunsEveryStageInOrder)
{
    ASSERT_EQ(start(), 0);

    // The renderer callbacks have to fall between the "start" and "done" of their own stage, and
    // "started" has to come after all the stages, so the whole sequence is compared and not just
    // its members.
    std::vector<std::string> expected;
    for (int stage = 1; stage <= 11; stage++) {
        expected.push_back("start " + std::to_string(stage));
        if (stage == STAGE_VIDEO_STREAM_ESTABLISHMENT) {
            expected.push_back("video setup");
            expected.push_back("video start");
        }
        if (stage == STAGE_AUDIO_STREAM_ESTABLISHMENT) {
            expected.push_back("audio init");
            expected.push_back("audio start");
        }
        expected.push_back("done " + std::to_string(stage));
    }
    expected.push_back("started");
    EXPECT_EQ(rec.events, expected);
    EXPECT_EQ(rec.videoSetupArgs, (std::vector<int>{VIDEO_H264, 1920, 1080, 60}));
    EXPECT_TRUE(rec.logged("Initializing platform..."));
    EXPECT_TRUE(rec.logged("RTSP port: " + std::to_string(rtspHost->port()) + "\n"));

    // Leaves only what the stop itself causes. Audio was brought up after video, so it is stopped
    // and cleaned up before it.
    rec.events.clear();
    CsStopConnection();
    EXPECT_EQ(rec.unwindLines(), kFullUnwind);
    EXPECT_EQ(rec.events,
              (std::vector<std::string>{"audio stop", "audio cleanup", "video stop", "video cleanup"}));
    // A stop asked for by the caller is not reported as a termination.
    EXPECT_EQ(rec.terminations, 0);
}

// how names the means of making the stage fail and is compared as exact text below. expectedError
// is both the value fed in and the result wanted, except for "no control host", where the error
// arises from the transport.
struct FailureCase {
    int stage;
    const char* how;
    int expectedError;
};

class ConnectionFailureTest : public ConnectionTest,
                              public ::testing::WithParamInterface<FailureCase> {};

// A failure at any stage reports that stage, unwinds exactly the stages that
// completed, newest first, and returns the stage's error.
TEST_P(ConnectionFailureTest, UnwindsCompletedStagesNewestFirst)
{
    const FailureCase& c = GetParam();
    if (std::string(c.how) == "injected") {
        stageFailureForTesting[c.stage] = c.expectedError;
    }
    else if (std::string(c.how) == "host refuses") {
        // The RTSP status code of the refusal, 503 in the table, is itself the error that the
        // start must return.
        rtspRefusal = c.expectedError;
    }
    else if (std::string(c.how) == "video setup") {
        rec.videoSetupResult = c.expectedError;
    }
    else if (std::string(c.how) == "audio init") {
        rec.audioInitResult = c.expectedError;
    }
    else if (std::string(c.how) == "no control host") {
        // The RTSP host still announces the old port, but nothing answers there any more, so the
        // connect attempt has to run out.
        controlHost.reset();
    }

    EXPECT_EQ(start(), c.expectedError);

    std::string failed = "failed " + std::to_string(c.stage) + " " + std::to_string(c.expectedError);
    ASSERT_FALSE(rec.events.empty());
    auto it = std::find(rec.events.begin(), rec.events.end(), failed);
    ASSERT_NE(it, rec.events.end());
    EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), std::string("started")), 0);
    // The failed stage cleans up after itself and logs no unwind line. A failure in stage 9 thus
    // gives the lines of stages 8 down to 1, beginning with "Stopping control stream...".
    EXPECT_EQ(rec.unwindLines(), unwindFor(c.stage - 1));

    // A stream whose setup failed, or that never ran, is not started,
    // stopped or cleaned up.
    auto has = [&](const char* e) { return std::find(rec.events.begin(), rec.events.end(), e) != rec.events.end(); };
    if (c.stage == STAGE_VIDEO_STREAM_ESTABLISHMENT) {
        EXPECT_FALSE(has("video start"));
        EXPECT_FALSE(has("video stop"));
        EXPECT_FALSE(has("video cleanup"));
    }

    // Stopping again afterwards is harmless.
    size_t logCount = rec.logs.size();
    // An unchanged log count shows that the failed start already unwound everything and left the
    // second stop no step to repeat.
    CsStopConnection();
    EXPECT_EQ(rec.logs.size(), logCount);
}

INSTANTIATE_TEST_SUITE_P(
    EachStage, ConnectionFailureTest,
    ::testing::Values(FailureCase{STAGE_PLATFORM_INITIALIZATION, "injected", -1},
                      FailureCase{STAGE_NAME_RESOLUTION, "injected", -2},
                      FailureCase{STAGE_AUDIO_STREAM_INITIALIZATION, "injected", -3},
                      FailureCase{STAGE_RTSP_HANDSHAKE, "injected", -4},
                      FailureCase{STAGE_RTSP_HANDSHAKE, "host refuses", 503},
                      FailureCase{STAGE_CONTROL_STREAM_INITIALIZATION, "injected", -5},
                      FailureCase{STAGE_VIDEO_STREAM_INITIALIZATION, "injected", -6},
                      FailureCase{STAGE_INPUT_STREAM_INITIALIZATION, "injected", -7},
                      FailureCase{STAGE_CONTROL_STREAM_ESTABLISHMENT, "injected", -8},
                      // The transport gives the connect up (a disconnect event,
                      // about 8 s) before the 10 s wait ends; the error is the
                      // one its last receive left: EAGAIN.
                      FailureCase{STAGE_CONTROL_STREAM_ESTABLISHMENT, "no control host", EAGAIN},
                      FailureCase{STAGE_VIDEO_STREAM_ESTABLISHMENT, "video setup", 19},
                      FailureCase{STAGE_VIDEO_STREAM_ESTABLISHMENT, "injected", -9},
                      FailureCase{STAGE_AUDIO_STREAM_ESTABLISHMENT, "injected", -10},
                      FailureCase{STAGE_AUDIO_STREAM_ESTABLISHMENT, "audio init", 23},
                      FailureCase{STAGE_INPUT_STREAM_ESTABLISHMENT, "injected", -11}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, and must be unique in the
        // suite. The stage number alone would not do, since stages 4, 8, 9 and 10 have more than
        // one case.
        std::string how = info.param.how;
        std::replace(how.begin(), how.end(), ' ', '_');
        return "stage" + std::to_string(info.param.stage) + "_" + how;
    });

TEST_F(ConnectionTest, InterruptDuringAStageFailsItAndReportsNoTermination)
{
    // The interrupt is raised from inside the stage callback, which fixes the stage it lands in
    // without any timing.
    rec.onStageStarting = [](int stage) {
        if (stage == STAGE_RTSP_HANDSHAKE) {
            CsInterruptConnection();
        }
    };
    EXPECT_EQ(start(), -1);
    EXPECT_NE(std::find(rec.events.begin(), rec.events.end(), "failed 4 -1"), rec.events.end());

    // A stream noticing the end afterwards must not reach the caller: any
    // report would come from a thread started by the call, so once every such
    // thread has ended, nothing more can arrive.
    std::set<pid_t> before = threadwatch::liveThreads();
    asyncConnectionTerminated(-100);
    ASSERT_TRUE(threadwatch::waitForThreadsStartedSince(before));
    EXPECT_EQ(rec.terminations, 0);
}

// An interrupt that comes before the start (the caller interrupts while its
// own start is on its way) is not cleared by the start: it stops it before
// its first stage, and goes with it, so the next start runs.
TEST_F(ConnectionTest, InterruptBeforeTheStartStopsItAtItsFirstStage)
{
    CsInterruptConnection();
    EXPECT_EQ(start(), -1);
    // Stage 1 is announced and then failed without having done anything, so there is nothing to
    // unwind.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"start 1", "failed 1 -1"}));
    EXPECT_TRUE(rec.unwindLines().empty());

    // No stop comes between the two starts. The failed start must have used up the interrupt by
    // itself.
    rec.reset();
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(rec.events.back(), "started");
}

// An interrupt with no connection under way ends with the next stop.
TEST_F(ConnectionTest, InterruptIsClearedByTheStop)
{
    CsInterruptConnection();
    CsStopConnection();
    EXPECT_EQ(start(), 0);
}

class InterruptInStage : public ConnectionTest, public ::testing::WithParamInterface<int>
{
};

// Interrupted as any stage begins, the start fails in that stage with -1,
// unwinds the stages before it and reports no termination; the next start
// runs whole.
TEST_P(InterruptInStage, StopsTheStartThere)
{
    const int interruptAt = GetParam();
    rec.onStageStarting = [interruptAt](int stage) {
        if (stage == interruptAt) {
            CsInterruptConnection();
        }
    };
    EXPECT_EQ(start(), -1);
    const auto& events = rec.events;
    // All later stages are covered by these checks: the next one never starts, and "started" is
    // never reported. For stage 11 there is no next stage, so the "started" check carries the
    // weight.
    EXPECT_NE(std::find(events.begin(), events.end(), "failed " + std::to_string(interruptAt) + " -1"), events.end());
    EXPECT_EQ(std::find(events.begin(), events.end(), "start " + std::to_string(interruptAt + 1)), events.end());
    EXPECT_EQ(std::find(events.begin(), events.end(), "started"), events.end());
    EXPECT_EQ(rec.unwindLines(), unwindFor(interruptAt - 1));

    // The reset also removes the hook; otherwise the second start would be interrupted at the same
    // stage.
    rec.reset();
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(rec.events.back(), "started");
}

// Range leaves out its end value, so the parameter runs from 1 to STAGE_MAX - 1.
INSTANTIATE_TEST_SUITE_P(Stages, InterruptInStage, ::testing::Range(1, static_cast<int>(STAGE_MAX)),
                         [](const auto& info) { return "stage" + std::to_string(info.param); });

TEST_F(ConnectionTest, TerminationIsReportedOnceAndNotAfterStop)
{
    ASSERT_EQ(start(), 0);
    std::set<pid_t> before = threadwatch::liveThreads();
    asyncConnectionTerminated(-101);
    asyncConnectionTerminated(-102);
    // Waiting for the first report is not enough, since a second callback could still be on its
    // way. Only when every thread started by the two calls has ended is the count final, and the
    // code kept is the first one, -101.
    ASSERT_TRUE(waitForTerminations(1));
    ASSERT_TRUE(threadwatch::waitForThreadsStartedSince(before));
    EXPECT_EQ(rec.terminations, 1);
    EXPECT_EQ(rec.lastTermination, -101);

    CsStopConnection();
    // Cleared by hand because the earlier report is still counted. After the stop, the same call
    // must add nothing.
    rec.terminations = 0;
    before = threadwatch::liveThreads();
    asyncConnectionTerminated(-1);
    ASSERT_TRUE(threadwatch::waitForThreadsStartedSince(before));
    EXPECT_EQ(rec.terminations, 0);
}

// Two stream threads detecting the end at the same moment give one report.
TEST_F(ConnectionTest, RacingTerminationReportsGiveOneCallback)
{
    // A race may not show in a single try, so it is run 40 times, each on a fresh connection.
    for (int round = 0; round < 40; round++) {
        rec.reset();
        ASSERT_EQ(start(), 0);
        std::set<pid_t> before = threadwatch::liveThreads();
        std::atomic<bool> go{false};
        std::thread a([&] {
            while (!go) {
            }
            asyncConnectionTerminated(1);
        });
        std::thread b([&] {
            while (!go) {
            }
            asyncConnectionTerminated(2);
        });
        // Both threads spin on go and leave their loops at nearly the same moment. They are joined
        // before the next ASSERT, which returns from the test on failure; destroying a std::thread
        // that is still joinable would end the process.
        go = true;
        a.join();
        b.join();
        ASSERT_TRUE(waitForTerminations(1));
        ASSERT_TRUE(threadwatch::waitForThreadsStartedSince(before));
        ASSERT_EQ(rec.terminations, 1) << "round " << round;
        CsStopConnection();
    }
}

TEST_F(ConnectionTest, StopWithNothingStartedDoesNothingVisible)
{
    CsStopConnection();
    CsStopConnection();
    EXPECT_TRUE(rec.events.empty());
    EXPECT_TRUE(rec.unwindLines().empty());
}

// apply edits arguments that would otherwise connect, so each refusal has a single cause. message
// is the complete log line, newline included.
struct RefusalCase {
    const char* name;
    std::function<void(SERVER_INFORMATION&, STREAM_CONFIGURATION&, VIDEO_CALLBACKS&)> apply;
    const char* message;
};

// Only its address matters: the slot must not be null. The start is refused before any decode unit
// could exist.
int someSubmit(PDECODE_UNIT) { return 0; }

class ConnectionRefusalTest : public ConnectionTest,
                              public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ConnectionRefusalTest, RefusedBeforeAnyStage)
{
    const RefusalCase& c = GetParam();
    c.apply(server, config, dr);
    EXPECT_EQ(start(), -1);
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(rec.events.empty()) << rec.events.front();
    EXPECT_TRUE(rec.logged(c.message)) << c.message;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ConnectionRefusalTest,
    ::testing::Values(
        RefusalCase{"PullWithSubmit",
                    [](auto&, auto&, auto& v) {
                        v.capabilities = CAPABILITY_PULL_RENDERER;
                        v.submitDecodeUnit = someSubmit;
                    },
                    "CAPABILITY_PULL_RENDERER cannot be set with a submitDecodeUnit callback\n"},
        RefusalCase{"PullWithDirectSubmit",
                    [](auto&, auto&, auto& v) {
                        v.capabilities = CAPABILITY_PULL_RENDERER | CAPABILITY_DIRECT_SUBMIT;
                    },
                    "CAPABILITY_PULL_RENDERER and CAPABILITY_DIRECT_SUBMIT cannot be set together\n"},
        RefusalCase{"NoCodecSupport", [](auto& s, auto&, auto&) { s.serverCodecModeSupport = 0; },
                    "serverCodecModeSupport field in SERVER_INFORMATION must be set!\n"},
        RefusalCase{"NineChannels",
                    [](auto&, auto& c, auto&) { c.audioConfiguration = MAKE_AUDIO_CONFIGURATION(9, 0x1FF); },
                    "Invalid audio configuration specified\n"},
        RefusalCase{"WrongMagic", [](auto&, auto& c, auto&) { c.audioConfiguration = 0x302CB; },
                    "Invalid audio configuration specified\n"},
        RefusalCase{"PacketSize15", [](auto&, auto& c, auto&) { c.packetSize = 15; },
                    "Invalid packet size specified\n"},
        RefusalCase{"NegativePacketSize", [](auto&, auto& c, auto&) { c.packetSize = -32; },
                    "Invalid packet size specified\n"},
        RefusalCase{"MalformedAppVersion", [](auto& s, auto&, auto&) { s.appVersion = "7.x.431"; },
                    "Invalid appVersion in SERVER_INFORMATION: 7.x.431\n"},
        RefusalCase{"MissingAppVersion", [](auto& s, auto&, auto&) { s.appVersion = nullptr; },
                    "Invalid appVersion in SERVER_INFORMATION: (null)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Refusals reach the caller's logMessage even when every other slot and
// table is missing.
TEST_F(ConnectionTest, RefusalWithOnlyALoggerAndNoTables)
{
    // The refusal has to pass through the empty slots of this table on its way to logMessage.
    CONNECTION_CALLBACKS onlyLog;
    CsInitializeConnectionCallbacks(&onlyLog);
    onlyLog.logMessage = onLog;
    server.serverCodecModeSupport = 0;
    EXPECT_EQ(CsStartConnection(&server, &config, &onlyLog, nullptr, nullptr, nullptr, 0, nullptr, 0), -1);
    EXPECT_TRUE(rec.logged("serverCodecModeSupport field in SERVER_INFORMATION must be set!\n"));

    // With no connection table at all there is nowhere to log, yet the refusal must still come
    // back as -1 and not call through a null pointer.
    EXPECT_EQ(CsStartConnection(&server, &config, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0), -1);
}

TEST_F(ConnectionTest, NullTablesStreamIntoNoOps)
{
    EXPECT_EQ(CsStartConnection(&server, &config, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0), 0);
    CsStopConnection();

    // A table with NULL slots gets them filled; capabilities stay.
    VIDEO_CALLBACKS partial;
    CsInitializeVideoCallbacks(&partial);
    partial.capabilities = CAPABILITY_DIRECT_SUBMIT;
    EXPECT_EQ(CsStartConnection(&server, &config, &cl, &partial, nullptr, nullptr, 0, nullptr, 0), 0);
    // Checked in the library's own state, since the table it works with is a copy.
    EXPECT_EQ(Conn.videoCallbacks.capabilities, CAPABILITY_DIRECT_SUBMIT);
    // The missing slots were filled in that copy and the caller's table was left alone. This
    // matters here because partial goes out of scope before TearDown stops the connection.
    EXPECT_EQ(partial.setup, nullptr);
}

TEST_F(ConnectionTest, StartAdjustsTheLibraryCopyOfTheConfiguration)
{
    // 1400 is not a multiple of 16 and comes down to 87 * 16 = 1392; the odd height 1081 drops to
    // 1080. The surround configuration needs the layout line that SetUp puts in the host's
    // description.
    config.packetSize = 1400;
    config.height = 1081;
    config.audioConfiguration = AUDIO_CONFIG_71;
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(Conn.streamConfig.packetSize, 1392);
    EXPECT_EQ(Conn.streamConfig.height, 1080);
    // The caller's structure keeps its own value, so only the library's copy was rounded.
    EXPECT_EQ(config.packetSize, 1400);
    EXPECT_TRUE(rec.logged("Encoder height must not be odd. Rounding 1081 to 1080\n"));
    EXPECT_EQ(rec.videoSetupArgs[2], 1080);
}

TEST_F(ConnectionTest, RtspPortFromSessionUrl)
{
    struct Case {
        const char* url;
        unsigned port;
        bool parsed;
    };
    // A usable port lies in 1 to 65535. Anything else, or no port or URL at all, falls back to
    // 48010. The first row asks for the same number as the fallback, so only the log line tells
    // the two apart.
    const Case cases[] = {
        {"rtsp://127.0.0.1:48010", 48010, true},
        {"rtspenc://127.0.0.1:50123", 50123, true},
        {"rtsp://127.0.0.1", 48010, false},
        {"rtsp://127.0.0.1:0", 48010, false},
        {"rtsp://127.0.0.1:65536", 48010, false},
        {"rtsp://127.0.0.1:abc", 48010, false},
        {nullptr, 48010, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url ? c.url : "(null)");
        rec.reset();
        server.rtspSessionUrl = c.url;
        // A refused packet size stops the start right after the port is read.
        config.packetSize = 0;
        EXPECT_EQ(start(), -1);
        // Read after a refused start: the port is settled before the packet size is checked and is
        // still there afterwards.
        EXPECT_EQ(Conn.rtspPortNumber, c.port);
        char line[80];
        snprintf(line, sizeof(line), c.parsed ? "RTSP port: %u\n" : "RTSP port: %u (RTSP URL parsing failed)\n",
                 c.port);
        EXPECT_TRUE(rec.logged(line));
    }
}

TEST_F(ConnectionTest, ResolutionWarnings)
{
    struct Case {
        int width, height, formats;
        const char* warning;
    };
    // The first two rows lie one pixel above the 4096 and 8192 widths. The third is beyond 4K but
    // uses HEVC and stays within 8K, so it must give neither warning.
    const Case cases[] = {
        {4097, 2160, VIDEO_H264,
         "WARNING: Streaming at resolutions above 4K using H.264 will likely fail! Trying anyway!\n"},
        {8193, 4320, VIDEO_HEVC, "WARNING: Streaming at resolutions above 8K will likely fail! Trying anyway!\n"},
        {7680, 4320, VIDEO_HEVC, nullptr},
    };
    for (const Case& c : cases) {
        rec.reset();
        config.width = c.width;
        config.height = c.height;
        config.videoFormats = c.formats;
        // A warning does not stop the connection; the start still has to succeed.
        ASSERT_EQ(start(), 0);
        CsStopConnection();
        bool any = rec.logged(cases[0].warning) || rec.logged(cases[1].warning);
        if (c.warning != nullptr) {
            EXPECT_TRUE(rec.logged(c.warning));
        }
        else {
            EXPECT_FALSE(any);
        }
    }
}

TEST_F(ConnectionTest, FourKDisablesH264InvalidationOnlyForTheVendorHost)
{
    config.width = 3840;
    config.height = 2160;
    dr.capabilities = CAPABILITY_RFI_H264 | CAPABILITY_RFI_HEVC;

    // A last part of 0 marks the vendor host, where only the H.264 flag is taken away. The HEVC
    // flag stays, which is why both are set above.
    server.appVersion = "7.1.431.0";
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(Conn.videoCallbacks.capabilities, CAPABILITY_RFI_HEVC);
    EXPECT_TRUE(rec.logged("Disabling reference frame invalidation for 4K streaming with GFE\n"));
    CsStopConnection();

    rec.reset();
    // dr is passed again without being set up anew. Both flags are still in it because the first
    // start changed only the library's copy.
    server.appVersion = "7.1.431.-1";
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(Conn.videoCallbacks.capabilities, CAPABILITY_RFI_H264 | CAPABILITY_RFI_HEVC);
}

TEST_F(ConnectionTest, AutoStreamingToAPublicAddressCapsThePacketSize)
{
    // Loopback is neither private nor NAT64: treated as a remote IPv4 host.
    struct Case {
        int requested, expected;
    };
    // 1024 is an upper limit and not a fixed size: 1392 is brought down to it, while 512 is kept.
    for (Case c : {Case{1392, 1024}, Case{512, 512}}) {
        rec.reset();
        config.remoteStreaming = STREAMING_AUTO;
        config.packetSize = c.requested;
        ASSERT_EQ(start(), 0);
        // The automatic choice is replaced by its outcome in the library's copy, so later code
        // sees a definite local or remote value.
        EXPECT_EQ(Conn.streamConfig.remoteStreaming, STREAMING_REMOTE);
        EXPECT_EQ(Conn.streamConfig.packetSize, c.expected);
        CsStopConnection();
    }
}

TEST(ConnectionInfo, StageNames)
{
    EXPECT_STREQ(CsGetStageName(STAGE_NONE), "none");
    EXPECT_STREQ(CsGetStageName(STAGE_RTSP_HANDSHAKE), "RTSP handshake");
    EXPECT_STREQ(CsGetStageName(STAGE_INPUT_STREAM_ESTABLISHMENT), "input stream establishment");
    // Numbers on either side of the valid range, and one far beyond it, must give a fixed name and
    // not index past the table.
    EXPECT_STREQ(CsGetStageName(-1), "unknown");
    EXPECT_STREQ(CsGetStageName(12), "unknown");
    EXPECT_STREQ(CsGetStageName(1 << 30), "unknown");
    EXPECT_STREQ(CsGetLaunchUrlQueryParameters(), "&corever=1");
}

TEST(ConnectionInfo, AppVersionParsing)
{
    struct Case {
        const char* text;
        int result;
        int quad[4];
    };
    // One to four parts are accepted, and missing ones become 0. Empty parts, a trailing dot, a
    // fifth part and other separators fail. 2147483648 is one more than a 32-bit int can hold, so
    // it is refused and not wrapped.
    const Case cases[] = {
        {"7.1.431.-1", 0, {7, 1, 431, -1}},
        {"7.1.431.0", 0, {7, 1, 431, 0}},
        {"7.1", 0, {7, 1, 0, 0}},
        {"3", 0, {3, 0, 0, 0}},
        {"", -1, {0, 0, 0, 0}},
        {"abc", -1, {0, 0, 0, 0}},
        {"7..1", -1, {0, 0, 0, 0}},
        {"7.1.", -1, {0, 0, 0, 0}},
        {"7.1.431.0.5", -1, {0, 0, 0, 0}},
        {"7-1-431", -1, {0, 0, 0, 0}},
        {"99999999999.1.1.1", -1, {0, 0, 0, 0}},
        {"7.1.2147483648.0", -1, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Filled with 9 so that untouched entries show. A failure must leave four zeros, even when
        // the first parts were readable, as in "7..1".
        int quad[4] = {9, 9, 9, 9};
        EXPECT_EQ(extractVersionQuadFromString(c.text, quad), c.result);
        EXPECT_EQ(std::vector<int>(quad, quad + 4), std::vector<int>(c.quad, c.quad + 4));
    }
}

TEST(ConnectionInfo, GenerationTests)
{
    int quad[4];
    ASSERT_EQ(extractVersionQuadFromString("7.1.431.-1", quad), 0);
    // Parts are compared from the left and the first difference decides. 7.1.431 is therefore at
    // least 7.0.9999, because 1 is greater than 0 and the third part no longer counts, but it is
    // below 7.2.0.
    EXPECT_TRUE(hostVersionAtLeast(quad, 7, 1, 431));
    EXPECT_TRUE(hostVersionAtLeast(quad, 7, 0, 9999));
    EXPECT_TRUE(hostVersionAtLeast(quad, 6, 9, 9999));
    EXPECT_FALSE(hostVersionAtLeast(quad, 7, 1, 432));
    EXPECT_FALSE(hostVersionAtLeast(quad, 7, 2, 0));
    EXPECT_FALSE(hostVersionAtLeast(quad, 8, 0, 0));
    // The two version strings differ only in the fourth part, so that part alone decides
    // openSource: -1 sets it and 0 does not.
    EXPECT_TRUE(computeHostProfile(quad).openSource);
    ASSERT_EQ(extractVersionQuadFromString("7.1.431.0", quad), 0);
    EXPECT_FALSE(computeHostProfile(quad).openSource);
}

} // namespace
