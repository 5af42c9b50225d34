// Faults around the connection lifecycle that need a hand on the platform:
// the "AsyncTerm" report racing the caller's next CsStartConnection, and the
// library's own queues, locks and events failing to be made in a stage.
// This binary stands in front of pthread_setname_np (to hold the report's
// thread at its start) and of pthread_mutex_init / pthread_cond_init (to
// fail one creation while armed). The host is the loopback RTSP host and
// the test host's control stream, in process.
#include "ControlStreamHost.h"
#include "Internal.h"
#include "RtspHost.h"
#include "RtspState.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Stand-ins

namespace nameGate {
std::mutex lock;
std::condition_variable changed;
bool armed = false;
bool holding = false;
bool open = true;
} // namespace nameGate

// The first "AsyncTerm" thread after arming waits here, before it runs any
// library code, until the gate opens.
extern "C" int pthread_setname_np(pthread_t thread, const char* name) __THROW
{
    using Real = int (*)(pthread_t, const char*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_setname_np"));
    if (strcmp(name, "AsyncTerm") == 0) {
        std::unique_lock<std::mutex> g(nameGate::lock);
        if (nameGate::armed) {
            nameGate::armed = false;
            nameGate::holding = true;
            nameGate::open = false;
            nameGate::changed.notify_all();
            nameGate::changed.wait(g, [] { return nameGate::open; });
            nameGate::holding = false;
        }
    }
    return real(thread, name);
}

namespace initFailure {
// Counted on the arming thread only: the n-th creation from arming on fails.
thread_local int mutexCountdown = 0;
thread_local int condCountdown = 0;
constexpr int kError = EAGAIN;

bool failNow(int& countdown)
{
    return countdown > 0 && --countdown == 0;
}
} // namespace initFailure

extern "C" int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes) __THROW
{
    using Real = int (*)(pthread_mutex_t*, const pthread_mutexattr_t*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_mutex_init"));
    if (initFailure::failNow(initFailure::mutexCountdown)) {
        return initFailure::kError;
    }
    return real(mutex, attributes);
}

extern "C" int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attributes) __THROW
{
    using Real = int (*)(pthread_cond_t*, const pthread_condattr_t*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_cond_init"));
    if (initFailure::failNow(initFailure::condCountdown)) {
        return initFailure::kError;
    }
    return real(cond, attributes);
}

namespace {

// ---------------------------------------------------------------------------
// Callback tables

struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<std::string> logs;
    std::vector<int> terminationsA;
    std::vector<int> terminationsB;

    void reset()
    {
        std::lock_guard<std::mutex> g(lock);
        events.clear();
        logs.clear();
        terminationsA.clear();
        terminationsB.clear();
    }
    void event(const std::string& e)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
    }
    bool hasEvent(const std::string& e)
    {
        std::lock_guard<std::mutex> g(lock);
        return std::find(events.begin(), events.end(), e) != events.end();
    }
    bool logged(const std::string& text)
    {
        std::lock_guard<std::mutex> g(lock);
        return std::find(logs.begin(), logs.end(), text) != logs.end();
    }
    bool waitForTermination(const std::vector<int>& list, size_t count)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(30), [&] { return list.size() >= count; });
    }
};

Recorder rec;

// Stage at whose start the creation failure is armed (0: none).
int armStage = 0;
int armMutexCall = 0;
int armCondCall = 0;

void onStageStarting(int stage)
{
    rec.event("start " + std::to_string(stage));
    if (stage == armStage) {
        initFailure::mutexCountdown = armMutexCall;
        initFailure::condCountdown = armCondCall;
    }
}
void disarm()
{
    initFailure::mutexCountdown = 0;
    initFailure::condCountdown = 0;
}
void onStageComplete(int stage)
{
    disarm();
    rec.event("done " + std::to_string(stage));
}
void onStageFailed(int stage, int err)
{
    disarm();
    rec.event("failed " + std::to_string(stage) + " " + std::to_string(err));
}
void onStarted() { rec.event("started"); }
void onTerminatedA(int err)
{
    std::lock_guard<std::mutex> g(rec.lock);
    rec.terminationsA.push_back(err);
    rec.changed.notify_all();
}
void onTerminatedB(int err)
{
    std::lock_guard<std::mutex> g(rec.lock);
    rec.terminationsB.push_back(err);
    rec.changed.notify_all();
}
void onLog(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    std::lock_guard<std::mutex> g(rec.lock);
    rec.logs.push_back(line);
}

const unsigned char kKey[16] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                                0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60};

class ConnectionFault : public ::testing::Test {
protected:
    void SetUp() override
    {
        rec.reset();
        armStage = armMutexCall = armCondCall = 0;

        ASSERT_TRUE(controlHost.bind("127.0.0.1"));
        ASSERT_TRUE(controlHost.start({}));
        testhost::RtspHostConfig hostConfig;
        hostConfig.describeBody = testhost::describeBodyFor(false, false, false, "");
        hostConfig.controlPort = controlHost.port();
        rtspHost = std::make_unique<testhost::RtspHost>(hostConfig);
        ASSERT_TRUE(rtspHost->start());
        sessionUrl = "rtsp://127.0.0.1:" + std::to_string(rtspHost->port());

        CsInitializeServerInformation(&server);
        server.address = "127.0.0.1";
        server.appVersion = "7.1.431.-1";
        server.rtspSessionUrl = sessionUrl.c_str();
        server.serverCodecModeSupport = CODEC_MODE_H264;

        CsInitializeStreamConfiguration(&config);
        config.width = 1280;
        config.height = 720;
        config.fps = 60;
        config.bitrate = 10000;
        config.packetSize = 1392;
        config.remoteStreaming = STREAMING_LOCAL;
        config.audioConfiguration = AUDIO_CONFIG_STEREO;
        config.videoFormats = VIDEO_H264;
        memcpy(config.riKey, kKey, sizeof(kKey));
    }

    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> g(nameGate::lock);
            nameGate::armed = false;
            nameGate::open = true;
        }
        nameGate::changed.notify_all();
        disarm();
        CsStopConnection();
        rtspHost.reset();
        controlHost.stop(false);
    }

    // A start with a table whose connectionTerminated is the given one.
    int start(ConnListenerConnectionTerminated terminated)
    {
        CONNECTION_CALLBACKS cl;
        CsInitializeConnectionCallbacks(&cl);
        cl.stageStarting = onStageStarting;
        cl.stageComplete = onStageComplete;
        cl.stageFailed = onStageFailed;
        cl.connectionStarted = onStarted;
        cl.connectionTerminated = terminated;
        cl.logMessage = onLog;
        return CsStartConnection(&server, &config, &cl, nullptr, nullptr, nullptr, 0, nullptr, 0);
    }

    testhost::ControlStreamHost controlHost;
    std::unique_ptr<testhost::RtspHost> rtspHost;
    std::string sessionUrl;
    SERVER_INFORMATION server;
    STREAM_CONFIGURATION config;
};

// The host ends connection A; its report is still on its way (its thread is
// held before it runs) when the caller stops A and starts B with another
// table. The report reaches A's callback, once, with A's code; B hears nothing.
TEST_F(ConnectionFault, TerminationIsReportedThroughTheTableOfItsOwnConnection)
{
    ASSERT_EQ(start(onTerminatedA), 0);
    controlHost.setEnvelope(true, (RtspState.learned.encryptionFeaturesEnabled & SS_ENC_CONTROL_V2) != 0, kKey);
    {
        std::lock_guard<std::mutex> g(nameGate::lock);
        nameGate::armed = true;
    }
    // Encoder error: reported as TERMINATION_HOST_ENCODER_ERROR.
    controlHost.send(0x0109, {0x80, 0x0E, 0x94, 0x03});
    {
        std::unique_lock<std::mutex> g(nameGate::lock);
        ASSERT_TRUE(nameGate::changed.wait_for(g, std::chrono::seconds(30), [] { return nameGate::holding; }));
    }

    CsStopConnection();
    ASSERT_TRUE(controlHost.waitForDisconnect(30000));
    ASSERT_EQ(start(onTerminatedB), 0);
    {
        std::lock_guard<std::mutex> g(nameGate::lock);
        nameGate::open = true;
    }
    nameGate::changed.notify_all();

    EXPECT_TRUE(rec.waitForTermination(rec.terminationsA, 1));
    CsStopConnection();
    std::lock_guard<std::mutex> g(rec.lock);
    EXPECT_EQ(rec.terminationsA, std::vector<int>{TERMINATION_HOST_ENCODER_ERROR});
    EXPECT_TRUE(rec.terminationsB.empty());
}

struct InitFailureCase {
    const char* name;
    int stage;
    int mutexCall; // the n-th mutex made in the stage fails (0: none)
    int condCall;  // the n-th condition variable made in the stage fails
    int expectedError;
};
void PrintTo(const InitFailureCase& c, std::ostream* os) { *os << c.name; }

class ConnectionInitFailure : public ConnectionFault, public ::testing::WithParamInterface<InitFailureCase> {};

// A queue, lock or event of a stage that cannot be made fails that stage with
// the creation's error; what the stage had made is undone (nothing leaks, as
// the leak checker sees at exit), and the next start runs every stage.
TEST_P(ConnectionInitFailure, FailsTheStageAndLeavesNothingBehind)
{
    const InitFailureCase& c = GetParam();
    armStage = c.stage;
    armMutexCall = c.mutexCall;
    armCondCall = c.condCall;

    EXPECT_EQ(start(onTerminatedA), c.expectedError);
    EXPECT_TRUE(rec.hasEvent("failed " + std::to_string(c.stage) + " " + std::to_string(c.expectedError)));
    EXPECT_TRUE(rec.logged("failed: " + std::to_string(c.expectedError) + "\n"));
    EXPECT_FALSE(rec.hasEvent("done " + std::to_string(c.stage)));
    EXPECT_FALSE(rec.hasEvent("started"));
    EXPECT_TRUE(rec.logged("Cleaning up platform...")) << "the earlier stages were unwound";

    armStage = 0;
    rec.reset();
    ASSERT_EQ(start(onTerminatedA), 0);
    EXPECT_TRUE(rec.hasEvent("started"));
    CsStopConnection();
}

INSTANTIATE_TEST_SUITE_P(
    Creations, ConnectionInitFailure,
    ::testing::Values(
        InitFailureCase{"audio_packet_queue_lock", STAGE_AUDIO_STREAM_INITIALIZATION, 1, 0, EAGAIN},
        InitFailureCase{"audio_packet_queue_condition", STAGE_AUDIO_STREAM_INITIALIZATION, 0, 1, EAGAIN},
        // The IDR request event reports its own failure as -1.
        InitFailureCase{"control_idr_event", STAGE_CONTROL_STREAM_INITIALIZATION, 1, 0, -1},
        InitFailureCase{"control_invalidation_queue", STAGE_CONTROL_STREAM_INITIALIZATION, 2, 0, EAGAIN},
        InitFailureCase{"control_fec_report_queue", STAGE_CONTROL_STREAM_INITIALIZATION, 0, 3, EAGAIN},
        InitFailureCase{"control_host_callback_queue", STAGE_CONTROL_STREAM_INITIALIZATION, 4, 0, EAGAIN},
        InitFailureCase{"video_decode_unit_queue", STAGE_VIDEO_STREAM_INITIALIZATION, 1, 0, EAGAIN},
        InitFailureCase{"input_packet_queue", STAGE_INPUT_STREAM_INITIALIZATION, 1, 0, EAGAIN},
        InitFailureCase{"input_holder_queue", STAGE_INPUT_STREAM_INITIALIZATION, 0, 2, EAGAIN},
        InitFailureCase{"input_batching_lock", STAGE_INPUT_STREAM_INITIALIZATION, 3, 0, EAGAIN}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
