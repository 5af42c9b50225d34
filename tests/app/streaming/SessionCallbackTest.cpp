// The session's protocol callbacks, driven directly: the user-event layouts
// the event loop reads, the end of a connection reported once and to its own
// session, nothing posted to a stream that has ended, the host's HDR change
// applied after a busy decoder lock, and the termination texts.

#include "streaming/session.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

// Reaches the session's private callbacks and state.
struct SessionProbe {
    static void rumble(uint16_t c, uint16_t lo, uint16_t hi) { Session::clRumble(c, lo, hi); }
    static void rumbleTriggers(uint16_t c, uint16_t l, uint16_t r) { Session::clRumbleTriggers(c, l, r); }
    static void motion(uint16_t c, uint8_t type, uint16_t rate) { Session::clSetMotionEventState(c, type, rate); }
    static void led(uint16_t c, uint8_t r, uint8_t g, uint8_t b) { Session::clSetControllerLED(c, r, g, b); }
    static void adaptive(uint16_t c, uint8_t flags, uint8_t tl, uint8_t tr, uint8_t* l, uint8_t* r)
    {
        Session::clSetAdaptiveTriggers(c, flags, tl, tr, l, r);
    }
    static void terminated(int code) { Session::clConnectionTerminated(code); }
    static void stageStarting(int stage) { Session::clStageStarting(stage); }
    static void hdr(bool on) { Session::clSetHdrMode(on); }
    static void status(int connectionStatus) { Session::clConnectionStatusUpdate(connectionStatus); }
    static StreamingPreferences* preferences(Session& s) { return s.preferences; }
    // Stands in for the end of a connection start, with ok as its outcome, so the tests can order
    // it against interrupts and termination reports without a host.
    static void finishStart(Session& s, bool ok) { s.finishConnectionStart(ok); }
    static void endPosting(Session& s) { s.endEventPosting(); }
    static SDL_mutex* decoderLock(Session& s) { return s.decoderLock; }
    // Stores the pointer without taking the decoder lock, so call it only while no callback thread
    // is running.
    static void setDecoder(Session& s, IVideoDecoder* d) { s.videoDecoder = d; }
    static void unlockDecoder(Session& s) { s.unlockDecoder(); }
};

namespace {

// Records the HDR mode it is given; nothing else is called in these tests.
class HdrRecorder : public IVideoDecoder
{
public:
    bool initialize(PDECODER_PARAMETERS) override { return true; }
    bool isHardwareAccelerated() override { return false; }
    bool isAlwaysFullScreen() override { return false; }
    bool isHdrSupported() override { return true; }
    int getDecoderCapabilities() override { return 0; }
    int getDecoderColorspace() override { return COLORSPACE_BT709; }
    int getDecoderColorRange() override { return COLORRANGE_LIMITED; }
    QSize getDecoderMaxResolution() override { return {}; }
    int submitDecodeUnit(PDECODE_UNIT) override { return SUBMIT_OK; }
    void renderFrameOnMainThread() override {}
    void setHdrMode(bool enabled) override { modes.push_back(enabled); }
    bool notifyWindowChanged(PWINDOW_STATE_CHANGE_INFO) override { return true; }
    IFFmpegRenderer* getBackendRenderer() override { return nullptr; }

    // One entry per call, in call order. It has no lock of its own: the tests read it only after
    // joining the thread that made the callback.
    std::vector<bool> modes;
};

// Each test gets a fresh session that is already the running one, with no user or quit events left
// over in SDL's process-wide queue.
struct SessionCallbacks : ::testing::Test {
    void SetUp() override
    {
        // A failure here skips the test body, but GoogleTest still runs TearDown.
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
        // Connectivity tests against a closed loopback port end at once.
        CsSetConnectivityTestServer("127.0.0.1", 1);
        drain();
        session.makeActive();
    }
    void TearDown() override
    {
        // Released before draining, so the queue is emptied after the session has stopped being
        // handed out and while the event subsystem is still up.
        session.releaseActive();
        drain();
        CsSetConnectivityTestServer(nullptr, 0);
        SDL_QuitSubSystem(SDL_INIT_EVENTS);
    }

    // Removes and returns the queued events of exactly one type, oldest first; other types stay
    // queued. At most 256 are taken per call, and an SDL error gives an empty result. The caller
    // then owns any report an adaptive trigger event carries.
    static std::vector<SDL_Event> take(Uint32 type)
    {
        // SDL_PeepEvents does not pump by itself.
        SDL_PumpEvents();
        std::vector<SDL_Event> out(256);
        const int n = SDL_PeepEvents(out.data(), static_cast<int>(out.size()), SDL_GETEVENT, type, type);
        out.resize(static_cast<size_t>(n > 0 ? n : 0));
        return out;
    }
    static void drain()
    {
        for (const SDL_Event& e : take(SDL_USEREVENT)) {
            // Only this event's data2 is freed as a heap block. For rumble, motion and LED events
            // the same field holds packed numbers, which must never reach SDL_free.
            if (e.user.code == SessionEventAdaptiveTriggers) {
                SDL_free(e.user.data2);
            }
        }
        take(SDL_QUIT);
    }

    // Declared before the session so that it is constructed first and destroyed last.
    NvApp app;
    Session session{nullptr, app};
};

TEST_F(SessionCallbacks, HostEventsReachTheLoopWithTheirBitLayouts)
{
    // The first motor value goes into the upper 16 bits: 0x1234 << 16 | 0xABCD gives 0x1234ABCD.
    SessionProbe::rumble(3, 0x1234, 0xABCD);
    // 0xFFFF in the upper half also catches sign extension: on a 64-bit build, a shift done in
    // signed int would widen to 0xFFFFFFFFFFFF0001 instead of 0xFFFF0001.
    SessionProbe::rumbleTriggers(2, 0xFFFF, 0x0001);
    SessionProbe::motion(1, 0x02, 250);
    SessionProbe::led(3, 0x11, 0x22, 0x33);
    uint8_t left[10];
    uint8_t right[10];
    // Left gets 1 to 10 and right 11 to 20, so no value repeats and swapped triggers or a shifted
    // byte show up in the comparison.
    for (int i = 0; i < 10; i++) {
        left[i] = static_cast<uint8_t>(1 + i);
        right[i] = static_cast<uint8_t>(11 + i);
    }
    SessionProbe::adaptive(4, 0xFF, 0x21, 0x26, left, right);

    std::vector<SDL_Event> events = take(SDL_USEREVENT);
    // Fatal on a mismatch because the checks below index events 0 to 4. They also rely on the
    // queue keeping the order of the calls above.
    ASSERT_EQ(events.size(), 5u);
    auto data1 = [](const SDL_Event& e) { return reinterpret_cast<uintptr_t>(e.user.data1); };
    auto data2 = [](const SDL_Event& e) { return reinterpret_cast<uintptr_t>(e.user.data2); };

    EXPECT_EQ(events[0].user.code, SessionEventRumble);
    EXPECT_EQ(data1(events[0]), 3u);
    EXPECT_EQ(data2(events[0]), 0x1234ABCDu);
    EXPECT_EQ(events[1].user.code, SessionEventRumbleTriggers);
    EXPECT_EQ(data1(events[1]), 2u);
    EXPECT_EQ(data2(events[1]), 0xFFFF0001u);
    EXPECT_EQ(events[2].user.code, SessionEventMotionState);
    EXPECT_EQ(data2(events[2]), (0x02u << 16) | 250u);
    EXPECT_EQ(events[3].user.code, SessionEventControllerLed);
    EXPECT_EQ(data2(events[3]), 0x112233u);
    EXPECT_EQ(events[4].user.code, SessionEventAdaptiveTriggers);
    EXPECT_EQ(data1(events[4]), 4u);

    auto* report = static_cast<const uint8_t*>(events[4].user.data2);
    // The right trigger comes first in the report: its type at byte 10 and its parameters at 11 to
    // 20, then the left type at 21 and its parameters at 22 to 31. For i = 0, byte 11 holds 11 and
    // byte 22 holds 1. The remaining bytes stay zero, except byte 0, which must be 0x0C although
    // the flags passed were 0xFF.
    std::vector<uint8_t> expected(47, 0);
    expected[0] = 0x0C;
    expected[10] = 0x26;
    expected[21] = 0x21;
    for (int i = 0; i < 10; i++) {
        expected[static_cast<size_t>(11 + i)] = static_cast<uint8_t>(11 + i);
        expected[static_cast<size_t>(22 + i)] = static_cast<uint8_t>(1 + i);
    }
    EXPECT_EQ(std::vector<uint8_t>(report, report + 47), expected);
    // Taking the event out of the queue made this test the owner of the report.
    SDL_free(events[4].user.data2);
}

TEST_F(SessionCallbacks, NothingIsPostedOnceTheStreamHasEnded)
{
    uint8_t params[10] = {};
    // Queued while the stream runs, then the loop ends: what it did not read
    // is taken out (reports freed; AddressSanitizer checks the leak).
    SessionProbe::finishStart(session, true);
    // Each call carries a report of its own, so ending the stream has many blocks to free, not
    // just one.
    for (int i = 0; i < 50; i++) {
        SessionProbe::adaptive(0, 0x0C, 1, 2, params, params);
    }
    SessionProbe::rumble(0, 1, 1);
    session.interrupt();
    SessionProbe::endPosting(session);
    // Uses take rather than drain, so that an event left behind fails the test instead of being
    // quietly discarded.
    EXPECT_TRUE(take(SDL_USEREVENT).empty());
    EXPECT_TRUE(take(SDL_QUIT).empty());

    // After the end nothing new appears: no report to free, no quit for the
    // next stream to read.
    SessionProbe::adaptive(0, 0x0C, 1, 2, params, params);
    SessionProbe::led(0, 1, 2, 3);
    session.interrupt();
    SessionProbe::terminated(-104);
    EXPECT_TRUE(take(SDL_USEREVENT).empty());
    EXPECT_TRUE(take(SDL_QUIT).empty());
}

// An interrupt before the start has finished is held back instead of queued, and a failed start
// drops it.
TEST_F(SessionCallbacks, InterruptDuringTheStartLeavesNoQuitBehind)
{
    session.interrupt();
    EXPECT_TRUE(take(SDL_QUIT).empty()) << "a start that gives up never reads it";
    SessionProbe::finishStart(session, false);
    EXPECT_TRUE(take(SDL_QUIT).empty());
}

// The counterpart of the failed start: an interrupt held back during the start must become exactly
// one quit event once the start succeeds, or the stream would run on.
TEST(SessionInterrupt, StartThatFinishesAnywayStillEnds)
{
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0);
    NvApp app;
    Session session(nullptr, app);
    session.makeActive();
    session.interrupt();
    SessionProbe::finishStart(session, true);
    SDL_PumpEvents();
    // With a null buffer SDL only counts the matching events and leaves them queued, which is why
    // the quit is flushed afterwards.
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT), 1);
    SDL_FlushEvent(SDL_QUIT);
    session.releaseActive();
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

TEST_F(SessionCallbacks, TerminationAfterAFailedStartIsNotASecondReport)
{
    int texts = 0;
    // The direct connection runs the lambda inside the emit. A queued one would need a Qt event
    // loop, and none runs in this test.
    QObject::connect(&session, &Session::displayLaunchError, &session, [&](QString) { texts++; },
                     Qt::DirectConnection);
    // Reaching this stage makes the later report count as this connection's own, so it is the
    // failed start that silences it, not the stage.
    SessionProbe::stageStarting(STAGE_CONTROL_STREAM_ESTABLISHMENT);
    SessionProbe::finishStart(session, false);
    SessionProbe::terminated(0x12345);
    EXPECT_EQ(texts, 0);
    EXPECT_TRUE(take(SDL_QUIT).empty());
}

TEST_F(SessionCallbacks, TerminationDuringTheStartIsReportedOnceItSucceeds)
{
    QStringList texts;
    QObject::connect(&session, &Session::displayLaunchError, &session, [&](QString t) { texts.append(t); },
                     Qt::DirectConnection);
    SessionProbe::stageStarting(STAGE_CONTROL_STREAM_ESTABLISHMENT);
    SessionProbe::terminated(TERMINATION_HOST_ENCODER_ERROR);
    // While the start is pending, the report is only remembered: no text and no quit yet.
    EXPECT_TRUE(texts.isEmpty());
    EXPECT_TRUE(take(SDL_QUIT).empty());

    SessionProbe::finishStart(session, true);
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].startsWith("The host PC reported a fatal video encoding error."));
    EXPECT_TRUE(session.isUnexpectedTermination());
    // This also removes the quit, so the check after the second report sees only what that report
    // added.
    EXPECT_EQ(take(SDL_QUIT).size(), 1u);

    // A later report of the same end changes nothing.
    SessionProbe::terminated(TERMINATION_GRACEFUL);
    EXPECT_EQ(texts.size(), 1);
    EXPECT_TRUE(take(SDL_QUIT).empty());
}

TEST_F(SessionCallbacks, LateTerminationOfThePreviousConnectionDoesNotEndAStartingStream)
{
    // The new stream is still launching (no control stream yet): a report
    // arriving now was decided before the previous connection stopped.
    SessionProbe::stageStarting(STAGE_RTSP_HANDSHAKE);
    SessionProbe::terminated(TERMINATION_GRACEFUL);
    // In the previous test a report held during the start came out here. This one arrived before
    // the control stream stage, so it was dropped and a successful start has nothing to deliver.
    SessionProbe::finishStart(session, true);
    EXPECT_TRUE(take(SDL_QUIT).empty());
}

TEST_F(SessionCallbacks, HdrChangeMetWithABusyLockIsAppliedAtTheUnlock)
{
    HdrRecorder decoder;
    SessionProbe::setDecoder(session, &decoder);

    // The lock is held here and the callback runs on another thread because SDL mutexes are
    // recursive: on this thread the callback could take the lock again and would never find it
    // busy.
    SDL_LockMutex(SessionProbe::decoderLock(session));
    // The callback runs on a library thread and must not wait.
    std::thread host([] { SessionProbe::hdr(true); });
    // The lock is still held, so a callback that waited for it would hang the test at this join.
    host.join();
    EXPECT_TRUE(decoder.modes.empty());
    // Goes through the session's own unlock, not SDL_UnlockMutex, because that is where the change
    // that was put off gets applied.
    SessionProbe::unlockDecoder(session);
    ASSERT_EQ(decoder.modes.size(), 1u);
    EXPECT_TRUE(decoder.modes[0]);

    // With the lock free it applies at once.
    std::thread again([] { SessionProbe::hdr(false); });
    again.join();
    ASSERT_EQ(decoder.modes.size(), 2u);
    EXPECT_FALSE(decoder.modes[1]);
    // The decoder is local to this test while the session belongs to the fixture and outlives it,
    // so the pointer must be cleared before returning.
    SessionProbe::setDecoder(session, nullptr);
}

struct TextCase {
    // Becomes the test name's suffix, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    int code;
    const char* text;
};

class SessionTerminationText : public ::testing::TestWithParam<TextCase>
{
};

TEST_P(SessionTerminationText, ExactText)
{
    const TextCase& c = GetParam();
    // The port flags come from the same code, which is how the -100 text gets its list of ports.
    EXPECT_EQ(Session::terminationText(c.code, CsGetPortFlagsFromTerminationErrorCode(c.code)).toStdString(),
              c.text);
}

// The unnamed codes pin where the number format changes: 1000 and -1000 print as decimal, while
// 1001 and -1001 print as eight hex digits, 1001 being 000003e9 and -1001 its two's complement
// fffffc17. INT_MIN is included because its magnitude does not fit in an int, so a range check
// that negates the code would overflow.
INSTANTIATE_TEST_SUITE_P(
    Codes, SessionTerminationText,
    ::testing::Values(
        TextCase{"graceful", 0, ""},
        TextCase{"no_video", -100,
                 "No video received from host.\n\nCheck your firewall and port forwarding rules for port(s): "
                 "UDP 47998, UDP 48000"},
        TextCase{"no_complete_frame", -101,
                 "Your network connection isn't performing well. Reduce your video bitrate setting or try a "
                 "faster connection."},
        TextCase{"early_host_exit", -102,
                 "Something went wrong on your host PC when starting the stream.\n\nMake sure you don't have any "
                 "DRM-protected content open on your host PC. You can also try restarting your host PC."},
        TextCase{"host_start_failure", -103,
                 "Something went wrong on your host PC when starting the stream.\n\nMake sure you don't have any "
                 "DRM-protected content open on your host PC. You can also try restarting your host PC."},
        TextCase{"encoder_error", -104,
                 "The host PC reported a fatal video encoding error.\n\nTry disabling HDR mode, changing the "
                 "streaming resolution, or changing your host PC's display resolution."},
        TextCase{"decimal_1000", 1000, "Connection terminated\n\nError code: 1000"},
        TextCase{"decimal_minus_1000", -1000, "Connection terminated\n\nError code: -1000"},
        TextCase{"hex_1001", 1001, "Connection terminated\n\nError code: 000003e9"},
        TextCase{"hex_minus_1001", -1001, "Connection terminated\n\nError code: fffffc17"},
        TextCase{"hex_int_min", INT_MIN, "Connection terminated\n\nError code: 80000000"},
        TextCase{"hex_host_code", static_cast<int>(0x80004005u), "Connection terminated\n\nError code: 80004005"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// The library reports the connection status on its own thread while the main
// thread turns gamepad mouse mode on: whichever comes second, the mouse text
// stays on screen.
TEST_F(SessionCallbacks, ConnectionStatusNeverHidesTheGamepadMouseText)
{
    // Set before the library thread starts, so the preference is not written while that thread
    // runs.
    SessionProbe::preferences(session)->connectionWarnings = true;
    Overlay::OverlayManager& overlays = session.getOverlayManager();
    std::atomic<bool> stop{false};
    std::thread library([&] {
        while (!stop) {
            SessionProbe::status(CONNECTION_STATUS_OKAY);
        }
    });
    // The failure depends on how the two threads interleave, so many rounds are needed to give it
    // a chance to appear.
    for (int round = 0; round < 5000; round++) {
        session.notifyMouseEmulationMode(true);
        // Sampled between turning the mode on and off, the only span in which the text has to be
        // visible.
        const bool shown = overlays.isOverlayEnabled(Overlay::OverlayStatusUpdate);
        session.notifyMouseEmulationMode(false);
        if (!shown) {
            // Records the failure without returning: leaving the function here would destroy a
            // joinable std::thread, which terminates the program.
            ADD_FAILURE() << "the status hid the mouse text in round " << round;
            break;
        }
    }
    // Must come before the join, since the library thread loops until it sees this flag.
    stop = true;
    library.join();
}

TEST(SessionFormats, RemoveAndMoveKeepTheOrder)
{
    QList<int> list = {VIDEO_AV1_MAIN10, VIDEO_HEVC_MAIN10, VIDEO_AV1, VIDEO_HEVC, VIDEO_H264_444, VIDEO_H264};
    // A copy, so that the last check can start again from the original order.
    QList<int> moved = list;
    Session::moveVideoFormatsToBackByMask(moved, VIDEO_MASK_AV1);
    EXPECT_EQ(moved, (QList<int>{VIDEO_HEVC_MAIN10, VIDEO_HEVC, VIDEO_H264_444, VIDEO_H264, VIDEO_AV1_MAIN10,
                                 VIDEO_AV1}));
    // Drops HEVC_MAIN10, H264_444 and AV1_MAIN10 from the moved list; the three that remain keep
    // their relative order.
    Session::removeVideoFormatsByMask(moved, VIDEO_MASK_10BIT | VIDEO_MASK_444);
    EXPECT_EQ(moved, (QList<int>{VIDEO_HEVC, VIDEO_H264, VIDEO_AV1}));
    // The inverted mask sends everything except 4:4:4 to the back, so H264_444 rises from fifth
    // place to first.
    Session::moveVideoFormatsToBackByMask(list, ~VIDEO_MASK_444);
    EXPECT_EQ(list.first(), VIDEO_H264_444);
}

} // namespace
