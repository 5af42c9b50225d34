// Whole streams of a real Session against the loopback test host, shown in
// an SDL window on the test's own X server: one stream per codec whose window
// shows what libavcodec decodes from the host's clip, every way a stream
// ends with its exact text and signal order, back-to-back streams, host
// events, focus muting, the full-screen toggle typed on the window and the
// window on a screen smaller than the stream.

#include "SdlLogCapture.h"
#include "SessionStreamSupport.h"
#include "input/XTestInput.h"

#include "settings/mappingfetcher.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <csignal>

using namespace streamtest;

// Reaches the session's window-side state from the test.
struct SessionProbe {
    static bool audioMuted(Session& s) { return s.audioMuted; }
    // A decoder is set up; while one is being made its lock is held.
    static bool decoderReady(Session& s)
    {
        if (SDL_TryLockMutex(s.decoderLock) != 0) {
            return false;
        }
        const bool ready = s.videoDecoder != nullptr;
        SDL_UnlockMutex(s.decoderLock);
        return ready;
    }
};

namespace {

constexpr int kFramesBeforeCheck = 20;
// The window shows the clip: scaled pictures of the right frame score well
// above this, a wrong or missing picture far below it.
constexpr double kPictureMatch = 20.0;

// SDL is shut down at exit, as the program does.
class SdlShutdown : public ::testing::Environment
{
public:
    void TearDown() override { SDL_Quit(); }
};
const auto* const g_SdlShutdown = ::testing::AddGlobalTestEnvironment(new SdlShutdown);

// One X server for the whole program: SDL keeps its connection between
// streams, as the program does.
XvfbServer* g_Xvfb = nullptr;
std::string g_Screen = "1280x720x24";

class SessionStream : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (g_Xvfb == nullptr) {
            g_Xvfb = new XvfbServer(g_Screen);
        }
        setenv("SDL_VIDEODRIVER", "x11", 1);
        // SDL's X11 driver opens a D-Bus connection it never shuts down; this
        // X server has no bus of its own.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus", 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus", 1);
        // No Vulkan loader: the window falls back to no platform flags.
        setenv("SDL_VULKAN_LIBRARY", "/nonexistent/libvulkan.so.1", 1);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("HAS_DESKTOP_ENVIRONMENT", "1", 1);
        setenv("REROVO1_WINDOW_TITLE", "qv-session-test", 1);
    }

    void SetUp() override
    {
        ASSERT_TRUE(g_Xvfb->running());
        ASSERT_TRUE(cache_.isValid());
        audioFile_ = cache_.filePath("audio.raw").toStdString();
        setenv("SDL_DISKAUDIOFILE", audioFile_.c_str(), 1);
        // The connectivity test ends at once against a closed loopback port.
        CsSetConnectivityTestServer("127.0.0.1", 1);
        // So does the stream's gamepad mapping download.
        QSettings().setValue(MappingFetcher::kServerSettingKey, "https://127.0.0.1:1");
        IdentityManager::get();

        prefs_ = StreamingPreferences::get();
        useStreamTestPreferences(prefs_, 1500);
    }

    void TearDown() override { CsSetConnectivityTestServer(nullptr, 0); }

    std::unique_ptr<TestHost> host(const std::vector<std::string>& extra = {})
    {
        auto h = std::make_unique<TestHost>(extra, cache_.filePath("clips").toStdString());
        EXPECT_TRUE(h->connect());
        return h;
    }

    // Waits for frames to reach the stream, as the host reports them.
    static bool streaming(TestHost& h, int frames = kFramesBeforeCheck)
    {
        for (int i = 0; i < frames; i++) {
            if (!hostSays(h, "FRAME")) {
                return false;
            }
        }
        return true;
    }

    // Every line the host printed up to now has been read.
    static void settle(TestHost& h)
    {
        h.process->command("stats");
        std::string line;
        hostSays(h, "STATS", &line, 30000);
    }

    QTemporaryDir cache_{QDir::tempPath() + "/qv-session-XXXXXX"};
    std::string audioFile_;
    StreamingPreferences* prefs_ = nullptr;
};

// ---------------------------------------------------------------------------
// The window shows the host's video

// The best PSNR of the screenshot against every frame of the clip, decoded
// by libavcodec and converted by libswscale.
double bestPsnr(const std::string& clipPath, const std::vector<uint8_t>& shot, int width, int height)
{
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, clipPath.c_str(), nullptr, nullptr) != 0) {
        return -1;
    }
    avformat_find_stream_info(format, nullptr);
    const AVCodec* codec = avcodec_find_decoder(format->streams[0]->codecpar->codec_id);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, format->streams[0]->codecpar);
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    double best = 0;
    auto consider = [&]() {
        while (avcodec_receive_frame(context, frame) == 0) {
            SwsContext* sws =
                sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), width, height,
                               AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
            uint8_t* planes[1] = {rgb.data()};
            int strides[1] = {width * 3};
            sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
            sws_freeContext(sws);
            double squared = 0;
            for (size_t i = 0; i < rgb.size(); i++) {
                const double d = double(rgb[i]) - double(shot[i]);
                squared += d * d;
            }
            const double mse = squared / double(rgb.size());
            best = std::max(best, mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
        }
    };
    while (av_read_frame(format, packet) == 0) {
        avcodec_send_packet(context, packet);
        av_packet_unref(packet);
        consider();
    }
    avcodec_send_packet(context, nullptr);
    consider();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    avformat_close_input(&format);
    return best;
}

// How well the stream window matches the clip, looked at again until it
// matches or the deadline passes: the picture may lag the host by a key frame
// or a renderer re-creation, and a renderer of another kind makes SDL
// re-create the window. A size given must also match.
double pictureMatch(XWindowProbe& x, const QString& clipPath, int wantWidth = 0, int wantHeight = 0)
{
    double psnr = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!clipPath.isEmpty() && psnr < kPictureMatch && std::chrono::steady_clock::now() < deadline) {
        int width = 0;
        int height = 0;
        const std::vector<uint8_t> shot = x.capture(x.find("qv-session-test", 5000), &width, &height);
        if (!shot.empty() && (wantWidth == 0 || (width == wantWidth && height == wantHeight))) {
            psnr = std::max(psnr, bestPsnr(clipPath.toStdString(), shot, width, height));
        }
    }
    return psnr;
}

// The stream window once the decoder is up: its renderer has been made, so
// SDL no longer re-creates the window.
XWindow shownWindow(XWindowProbe& x, Session& session)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!SessionProbe::decoderReady(session)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return x.find("qv-session-test");
}

struct CodecCase {
    const char* name;
    StreamingPreferences::VideoCodecConfig config;
    const char* clipPrefix;
};

class SessionCodec : public SessionStream, public ::testing::WithParamInterface<CodecCase>
{
};

TEST_P(SessionCodec, WindowShowsTheHostVideoAndAudioPlays)
{
    const CodecCase& c = GetParam();
    prefs_->videoCodecConfig = c.config;
    auto h = host();
    ASSERT_TRUE(h->computer);

    Session session(h->computer.get(), h->app, prefs_);
    Record record;
    watch(session, record);
    ASSERT_TRUE(session.initialize(nullptr));

    double psnr = -1;
    long long audioBytes = -1;
    ASSERT_TRUE(runStream(session, record, [&] {
        XWindowProbe x;
        const XWindow window = x.find("qv-session-test");
        if (window == 0 || !streaming(*h, 40)) {
            return;
        }
        QDir clips(cache_.filePath("clips"));
        const QStringList names = clips.entryList({QString(c.clipPrefix) + "-*"});
        psnr = pictureMatch(x, names.isEmpty() ? QString() : clips.filePath(names.first()));
        audioBytes = QFileInfo(QString::fromStdString(audioFile_)).size();
        session.interrupt();
    }));

    EXPECT_TRUE(record.started);
    EXPECT_GE(psnr, kPictureMatch) << "the window does not show the decoded clip";
    EXPECT_GT(audioBytes, 0) << "no audio reached the output device";
    EXPECT_TRUE(record.errorTexts().isEmpty()) << record.errorTexts().join("|").toStdString();
    EXPECT_EQ(record.events().back(), "readyForDeletion");
}

INSTANTIATE_TEST_SUITE_P(Codecs, SessionCodec,
                         ::testing::Values(CodecCase{"h264", StreamingPreferences::VCC_FORCE_H264, "h264"},
                                           CodecCase{"hevc", StreamingPreferences::VCC_FORCE_HEVC, "hevc"},
                                           CodecCase{"av1", StreamingPreferences::VCC_FORCE_AV1, "av1"}),
                         [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// How streams end

struct EndCase {
    const char* name;
    const char* hostCode;
    bool quitAfter;
    const char* text; // "" for no text
};

class SessionEnd : public SessionStream, public ::testing::WithParamInterface<EndCase>
{
};

TEST_P(SessionEnd, HostTerminationShowsItsTextOnce)
{
    const EndCase& c = GetParam();
    prefs_->quitAppAfter = c.quitAfter;
    auto h = host();
    ASSERT_TRUE(h->computer);
    Session session(h->computer.get(), h->app, prefs_);
    Record record;
    watch(session, record);
    ASSERT_TRUE(session.initialize(nullptr));

    bool sent = false;
    ASSERT_TRUE(runStream(session, record, [&] {
        if (hostSays(*h, "CONTROL connected") && streaming(*h)) {
            h->process->command(std::string("terminate ") + c.hostCode);
            // The stream is left to end only once the host's message is out.
            sent = hostSays(*h, "TERMINATION sent");
        }
    }));
    ASSERT_TRUE(sent);

    const QStringList texts = record.errorTexts();
    if (c.text[0] == '\0') {
        EXPECT_TRUE(texts.isEmpty()) << texts.join("|").toStdString();
    }
    else {
        ASSERT_EQ(texts.size(), 1) << texts.join("|").toStdString();
        EXPECT_EQ(texts[0].toStdString(), c.text);
    }

    // The host application is quit only after a clean end with the
    // preference on, between quitStarting and sessionFinished.
    const bool quits = c.quitAfter && c.text[0] == '\0';
    std::vector<std::string> expected = {"connectionStarted"};
    if (c.text[0] != '\0') {
        expected.push_back("displayLaunchError");
    }
    if (quits) {
        expected.push_back("quitStarting");
    }
    expected.push_back("sessionFinished");
    expected.push_back("readyForDeletion");
    EXPECT_EQ(record.events(), expected);
    settle(*h);
    EXPECT_EQ(h->process->takeAll("CANCEL").size(), quits ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, SessionEnd,
    ::testing::Values(
        EndCase{"graceful_quit_after", "0", true, ""}, EndCase{"graceful_keep_app", "0", false, ""},
        EndCase{"no_video", "-100", true,
                "No video received from host.\n\nCheck your firewall and port forwarding rules for port(s): "
                "UDP 47998, UDP 48000"},
        EndCase{"no_complete_frame", "-101", true,
                "Your network connection isn't performing well. Reduce your video bitrate setting or try a "
                "faster connection."},
        EndCase{"early_exit", "-102", false,
                "Something went wrong on your host PC when starting the stream.\n\nMake sure you don't have any "
                "DRM-protected content open on your host PC. You can also try restarting your host PC."},
        EndCase{"start_failure", "0x800E9302", false,
                "Something went wrong on your host PC when starting the stream.\n\nMake sure you don't have any "
                "DRM-protected content open on your host PC. You can also try restarting your host PC."},
        EndCase{"encoder_error", "0x800E9403", true,
                "The host PC reported a fatal video encoding error.\n\nTry disabling HDR mode, changing the "
                "streaming resolution, or changing your host PC's display resolution."},
        EndCase{"code_1000", "1000", false, "Connection terminated\n\nError code: 1000"},
        EndCase{"code_1001", "1001", false, "Connection terminated\n\nError code: 000003e9"},
        EndCase{"code_minus_1001", "-1001", false, "Connection terminated\n\nError code: fffffc17"},
        EndCase{"code_int_min", "-2147483648", false, "Connection terminated\n\nError code: 80000000"},
        EndCase{"host_code", "0x80004005", true, "Connection terminated\n\nError code: 80004005"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(SessionStream, LaunchRefusedByTheHost)
{
    auto h = host({"--launch-refuse", "503"});
    ASSERT_TRUE(h->computer);
    Session session(h->computer.get(), h->app, prefs_);
    Record record;
    watch(session, record);
    ASSERT_TRUE(session.initialize(nullptr));
    ASSERT_TRUE(runStream(session, record, [] {}));
    EXPECT_EQ(record.errorTexts(), QStringList{"Host returned error: Launch refused by the test host (Error 503)"});
    EXPECT_EQ(record.events(),
              (std::vector<std::string>{"displayLaunchError", "sessionFinished", "readyForDeletion"}));
}

TEST_F(SessionStream, WindowThatCannotBeCreatedEndsWithAText)
{
    auto h = host();
    ASSERT_TRUE(h->computer);
    Session session(h->computer.get(), h->app, prefs_);
    Record record;
    watch(session, record);
    ASSERT_TRUE(session.initialize(nullptr));
    // From now on SDL's X11 driver finds no visual for a new window.
    setenv("SDL_VIDEO_X11_WINDOW_VISUALID", "0x7ffffff0", 1);
    const bool ran = runStream(session, record, [] {});
    unsetenv("SDL_VIDEO_X11_WINDOW_VISUALID");
    ASSERT_TRUE(ran);
    const QStringList texts = record.errorTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].startsWith("Unable to create the stream window: ")) << texts[0].toStdString();
    EXPECT_TRUE(session.isUnexpectedTermination()) << "the host application must not be quit";
    EXPECT_EQ(record.events(), (std::vector<std::string>{"connectionStarted", "displayLaunchError",
                                                         "sessionFinished", "readyForDeletion"}));
}

TEST_F(SessionStream, RtspRefusedNamesThePortsOfThatStage)
{
    auto h = host({"--rtsp-refuse", "404"});
    ASSERT_TRUE(h->computer);
    Session session(h->computer.get(), h->app, prefs_);
    Record record;
    watch(session, record);
    ASSERT_TRUE(session.initialize(nullptr));
    ASSERT_TRUE(runStream(session, record, [] {}));
    EXPECT_EQ(record.stagesFailed, QStringList{"RTSP handshake"});
    EXPECT_EQ(record.failingPorts, QStringList{"TCP 48010, UDP 48000, UDP 48010"});
    EXPECT_EQ(record.portTestResult, -1) << "the test server is not reachable: inconclusive";
    EXPECT_EQ(record.events(), (std::vector<std::string>{"stageFailed", "sessionFinished", "readyForDeletion"}));
}

TEST_F(SessionStream, InterruptDuringRtspLeavesTheNextStreamRunning)
{
    {
        auto slow = host({"--rtsp-delay", "4000"});
        ASSERT_TRUE(slow->computer);
        Session session(slow->computer.get(), slow->app, prefs_);
        Record record;
        watch(session, record);
        std::atomic<bool> rtsp{false};
        QObject::connect(&session, &Session::stageStarting, &session,
                         [&rtsp](QString stage) { rtsp = rtsp || stage == "RTSP handshake"; }, Qt::DirectConnection);
        ASSERT_TRUE(session.initialize(nullptr));
        ASSERT_TRUE(runStream(session, record, [&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!rtsp && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            session.interrupt();
        }));
        EXPECT_FALSE(record.started);
    }

    auto h = host();
    ASSERT_TRUE(h->computer);
    Session next(h->computer.get(), h->app, prefs_);
    Record record;
    watch(next, record);
    ASSERT_TRUE(next.initialize(nullptr));
    bool stillRunning = false;
    ASSERT_TRUE(runStream(next, record, [&] {
        if (streaming(*h)) {
            stillRunning = !record.ready;
            next.interrupt();
        }
    }));
    EXPECT_TRUE(stillRunning) << "a quit left behind by the interrupted start ended the next stream";
    EXPECT_TRUE(record.errorTexts().isEmpty());
}

TEST_F(SessionStream, TerminationDuringTheStartIsReportedOnceAndNotToTheNextStream)
{
    {
        auto h = host();
        ASSERT_TRUE(h->computer);
        Session session(h->computer.get(), h->app, prefs_);
        Record record;
        watch(session, record);
        ASSERT_TRUE(session.initialize(nullptr));
        ASSERT_TRUE(runStream(session, record, [&] {
            // The host ends the stream as soon as its control stream is up,
            // while the client is still in its connection stages.
            if (hostSays(*h, "CONTROL connected")) {
                h->process->command("terminate 0x800E9403");
            }
        }));
        const int failures = static_cast<int>(record.stagesFailed.size());
        const int texts = static_cast<int>(record.errorTexts().size());
        EXPECT_EQ(failures + texts, 1) << "one report of the end, not " << failures << " + " << texts;
    }

    auto h = host();
    ASSERT_TRUE(h->computer);
    Session next(h->computer.get(), h->app, prefs_);
    Record record;
    watch(next, record);
    ASSERT_TRUE(next.initialize(nullptr));
    bool stillRunning = false;
    ASSERT_TRUE(runStream(next, record, [&] {
        if (streaming(*h)) {
            stillRunning = !record.ready;
            next.interrupt();
        }
    }));
    EXPECT_TRUE(stillRunning);
    EXPECT_TRUE(record.errorTexts().isEmpty()) << record.errorTexts().join("|").toStdString();
}

TEST_F(SessionStream, HostVanishingIsReportedOnce)
{
    auto h = host();
    ASSERT_TRUE(h->computer);
    Session session(h->computer.get(), h->app, prefs_);
    Record record;
    watch(session, record);
    ASSERT_TRUE(session.initialize(nullptr));
    ASSERT_TRUE(runStream(session, record, [&] {
        if (streaming(*h)) {
            h->process->command("vanish");
        }
    }));
    ASSERT_EQ(record.errorTexts().size(), 1);
    EXPECT_TRUE(session.isUnexpectedTermination());
}

TEST_F(SessionStream, HostEventsAndAnAdaptiveTriggerBurstAtTheEnd)
{
    auto h = host();
    ASSERT_TRUE(h->computer);
    Session session(h->computer.get(), h->app, prefs_);
    Record record;
    watch(session, record);
    ASSERT_TRUE(session.initialize(nullptr));
    bool sent = false;
    ASSERT_TRUE(runStream(session, record, [&] {
        if (!hostSays(*h, "CONTROL connected") || !streaming(*h, 5)) {
            return;
        }
        for (const char* command : {"rumble 0 1000 2000", "rumbletriggers 1 3 4", "motion 0 1 100", "led 0 1 2 3",
                                    "adaptive 0 12 1 2 400"}) {
            h->process->command(command);
        }
        sent = hostSays(*h, "SENT adaptive");
        // Reports still queued when the loop ends are freed with it.
        h->process->command("terminate 0");
    }));
    EXPECT_TRUE(sent);
    EXPECT_TRUE(record.errorTexts().isEmpty());
}

TEST_F(SessionStream, FocusLossMutesWhenAsked)
{
    prefs_->muteOnFocusLoss = true;
    auto h = host();
    ASSERT_TRUE(h->computer);
    Session session(h->computer.get(), h->app, prefs_);
    Record record;
    watch(session, record);
    ASSERT_TRUE(session.initialize(nullptr));
    bool mutedAway = false;
    bool unmutedBack = false;
    ASSERT_TRUE(runStream(session, record, [&] {
        XWindowProbe x;
        if (!streaming(*h, 5)) {
            return;
        }
        const XWindow window = shownWindow(x, session);
        if (window == 0) {
            return;
        }
        auto waitMuted = [&](bool wanted) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (SessionProbe::audioMuted(session) != wanted && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return SessionProbe::audioMuted(session) == wanted;
        };
        // Found again each time: the window's id is only known to be
        // current right after it was found.
        x.focus(x.find("qv-session-test"));
        waitMuted(false);
        x.focusAway();
        mutedAway = waitMuted(true);
        x.focus(x.find("qv-session-test"));
        unmutedBack = waitMuted(false);
        session.interrupt();
    }));
    EXPECT_TRUE(mutedAway);
    EXPECT_TRUE(unmutedBack);
}

// The full-screen toggle comes from the input handler's key combination,
// typed on the focused stream window: the loop dispatches it like a user's.
// The stream is as big as the screen, so the toggle need not change the
// window's size, and still the frames after it reach the screen.
TEST_F(SessionStream, FullscreenToggleWithoutASizeChangeStillGetsADecoder)
{
    prefs_->width = 1280;
    prefs_->height = 720;
    auto h = host();
    ASSERT_TRUE(h->computer);
    Session session(h->computer.get(), h->app, prefs_);
    Record record;
    watch(session, record);
    ASSERT_TRUE(session.initialize(nullptr));
    SdlLogCapture log;
    int toggles = 0;
    double psnr = -1;
    ASSERT_TRUE(runStream(session, record, [&] {
        XWindowProbe x;
        XTestInput keys;
        if (!streaming(*h, 5) || !keys.open()) {
            return;
        }
        const XWindow window = shownWindow(x, session);
        if (window == 0) {
            return;
        }
        x.focus(window);
        // Ctrl+Alt+Shift+X, as X key codes (the kernel's plus 8).
        for (unsigned key : {KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTSHIFT}) {
            keys.key(key + 8, true);
        }
        keys.tap(KEY_X + 8);
        for (unsigned key : {KEY_LEFTSHIFT, KEY_LEFTALT, KEY_LEFTCTRL}) {
            keys.key(key + 8, false);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (log.count(SDL_LOG_PRIORITY_INFO, "Detected full-screen toggle combo") == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        toggles = log.count(SDL_LOG_PRIORITY_INFO, "Detected full-screen toggle combo");
        // Frames sent after the toggle must reach the screen again.
        h->process->takeAll("FRAME");
        if (toggles == 1 && streaming(*h, 40)) {
            QDir clips(cache_.filePath("clips"));
            const QStringList names = clips.entryList({"h264-1280x720*"});
            psnr = pictureMatch(x, names.isEmpty() ? QString() : clips.filePath(names.first()));
        }
        session.interrupt();
    }));
    EXPECT_EQ(toggles, 1);
    EXPECT_GE(psnr, kPictureMatch) << "no picture after the full-screen toggle";
    EXPECT_TRUE(record.errorTexts().isEmpty()) << record.errorTexts().join("|").toStdString();
}

struct ModeCase {
    const char* name;
    StreamingPreferences::WindowMode mode;
    int width;
    int height;
};

class SessionSmallScreen : public SessionStream, public ::testing::WithParamInterface<ModeCase>
{
};

TEST_P(SessionSmallScreen, WindowFitsAScreenSmallerThanTheStream)
{
    const ModeCase& c = GetParam();
    XvfbServer small("800x600x24");
    ASSERT_TRUE(small.running());
    prefs_->width = 1280;
    prefs_->height = 720;
    prefs_->windowMode = c.mode;
    auto h = host();
    ASSERT_TRUE(h->computer);
    Session session(h->computer.get(), h->app, prefs_);
    Record record;
    watch(session, record);
    ASSERT_TRUE(session.initialize(nullptr));
    int width = 0;
    int height = 0;
    ASSERT_TRUE(runStream(session, record, [&] {
        XWindowProbe x;
        int px = 0;
        int py = 0;
        if (streaming(*h, 5)) {
            const XWindow window = shownWindow(x, session);
            if (window != 0) {
                x.geometry(window, &px, &py, &width, &height);
            }
        }
        session.interrupt();
    }));
    setenv("DISPLAY", g_Xvfb->display().c_str(), 1);
    if (c.mode == StreamingPreferences::WM_WINDOWED) {
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
    else {
        // Without a window manager nothing grants the full-screen request:
        // the window keeps its fitted size inside the screen.
        EXPECT_GT(width, 0);
        EXPECT_LE(width, c.width);
        EXPECT_LE(height, c.height);
    }
    EXPECT_TRUE(record.errorTexts().isEmpty()) << record.errorTexts().join("|").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SessionSmallScreen,
    ::testing::Values(ModeCase{"windowed", StreamingPreferences::WM_WINDOWED, 640, 360},
                      ModeCase{"fullscreen", StreamingPreferences::WM_FULLSCREEN, 800, 600}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST_F(SessionStream, RenderDeviceResetAsksTheHostForAKeyFrame)
{
    auto h = host();
    ASSERT_TRUE(h->computer);
    Session session(h->computer.get(), h->app, prefs_);
    Record record;
    watch(session, record);
    ASSERT_TRUE(session.initialize(nullptr));
    bool idr = false;
    ASSERT_TRUE(runStream(session, record, [&] {
        if (!streaming(*h, 5)) {
            return;
        }
        h->process->takeAll("IDR-REQUEST");
        SDL_Event reset = {};
        reset.type = SDL_RENDER_DEVICE_RESET;
        SDL_PushEvent(&reset);
        idr = hostSays(*h, "IDR-REQUEST", nullptr, 60000);
        // The stream goes on with the new decoder.
        if (idr && streaming(*h, 10)) {
            session.interrupt();
        }
    }));
    EXPECT_TRUE(idr);
    EXPECT_TRUE(record.errorTexts().isEmpty()) << record.errorTexts().join("|").toStdString();
}

TEST_F(SessionStream, ResizesDuringAFlushLeaveAWorkingPicture)
{
    auto h = host();
    ASSERT_TRUE(h->computer);
    Session session(h->computer.get(), h->app, prefs_);
    Record record;
    watch(session, record);
    ASSERT_TRUE(session.initialize(nullptr));
    double psnr = -1;
    ASSERT_TRUE(runStream(session, record, [&] {
        XWindowProbe x;
        if (!streaming(*h, 5)) {
            return;
        }
        const XWindow window = shownWindow(x, session);
        if (window == 0) {
            return;
        }
        // A device reset posts a flush barrier; the resizes land around it.
        SDL_Event reset = {};
        reset.type = SDL_RENDER_DEVICE_RESET;
        SDL_PushEvent(&reset);
        for (int i = 0; i < 6; i++) {
            x.resize(window, 480 + 32 * i, 270 + 18 * i);
        }
        x.resize(window, 640, 360);
        h->process->takeAll("FRAME");
        if (streaming(*h, 40)) {
            QDir clips(cache_.filePath("clips"));
            const QStringList names = clips.entryList({"h264-640x360*"});
            psnr = pictureMatch(x, names.isEmpty() ? QString() : clips.filePath(names.first()), 640, 360);
        }
        session.interrupt();
    }));
    EXPECT_GE(psnr, kPictureMatch) << "no picture after resizes during a flush";
    EXPECT_TRUE(record.errorTexts().isEmpty()) << record.errorTexts().join("|").toStdString();
}

TEST_F(SessionStream, BackToBackStreamsWithAnInterrupterThread)
{
    auto h = host();
    ASSERT_TRUE(h->computer);
    for (int round = 0; round < 3; round++) {
        Session session(h->computer.get(), h->app, prefs_);
        Record record;
        watch(session, record);
        ASSERT_TRUE(session.initialize(nullptr));
        // Like the signal thread: interrupts whatever stream is running
        // through the guarded reference, racing with the clean-up.
        std::atomic<bool> stop{false};
        std::thread interrupter([&] {
            while (!stop) {
                if (Session::ActiveRef running = Session::active()) {
                    if (running->getStreamConfig().width > 0 && record.started) {
                        running->interrupt();
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        ASSERT_TRUE(runStream(session, record, [&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!record.ready && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }));
        stop = true;
        interrupter.join();
        EXPECT_TRUE(record.started) << "round " << round;
        EXPECT_FALSE(Session::active());
    }
}

// ---------------------------------------------------------------------------
// Starts that are left, overlap or outlive the program

// Processes events on this (the main) thread until done() or the deadline.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

// Starts the session (initialised) and processes events until its start is
// in the RTSP handshake, which a host with slow RTSP replies holds there.
bool startIntoRtspHandshake(Session& session)
{
    const QString name = QString::fromLocal8Bit(CsGetStageName(STAGE_RTSP_HANDSHAKE));
    auto reached = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(
        &session, &Session::stageStarting, &session,
        [name, reached](QString started) {
            if (started == name) {
                *reached = true;
            }
        },
        Qt::DirectConnection);
    session.start();
    return pumpUntil([&] { return reached->load(); });
}

// A start while the previous stream's clean-up still holds the stream slot
// returns at once: that clean-up is queued to the same thread. The second
// stream then runs once the slot is free.
TEST_F(SessionStream, SecondStartWaitsForTheFirstCleanUpWithoutBlocking)
{
    auto h = host({"--rtsp-delay", "3000"});
    ASSERT_TRUE(h->computer);

    Session first(h->computer.get(), h->app, prefs_);
    Record firstRecord;
    watch(first, firstRecord);
    ASSERT_TRUE(first.initialize(nullptr));
    ASSERT_TRUE(startIntoRtspHandshake(first));
    first.interrupt();

    Session second(h->computer.get(), h->app, prefs_);
    Record secondRecord;
    watch(second, secondRecord);
    std::atomic<bool> startedAfterFirstEnded{false};
    QObject::connect(
        &second, &Session::connectionStarted, &second,
        [&] { startedAfterFirstEnded = firstRecord.ready.load(); }, Qt::DirectConnection);
    ASSERT_TRUE(second.initialize(nullptr));
    second.start();
    EXPECT_FALSE(firstRecord.ready) << "the first clean-up ended before the second start returned";

    ASSERT_TRUE(runStream(second, secondRecord, [&] {
        if (streaming(*h)) {
            second.interrupt();
        }
    }));
    EXPECT_TRUE(firstRecord.ready);
    EXPECT_FALSE(firstRecord.started);
    EXPECT_TRUE(firstRecord.errorTexts().isEmpty()) << firstRecord.errorTexts().join("|").toStdString();
    EXPECT_TRUE(secondRecord.started);
    EXPECT_TRUE(startedAfterFirstEnded);
    EXPECT_TRUE(secondRecord.errorTexts().isEmpty()) << secondRecord.errorTexts().join("|").toStdString();
}

// A start left while it waits for the slot never reaches the host.
TEST_F(SessionStream, StartInterruptedWhileWaitingForTheSlotNeverBegins)
{
    auto h = host({"--rtsp-delay", "3000"});
    ASSERT_TRUE(h->computer);

    Session first(h->computer.get(), h->app, prefs_);
    Record firstRecord;
    watch(first, firstRecord);
    ASSERT_TRUE(first.initialize(nullptr));
    ASSERT_TRUE(startIntoRtspHandshake(first));

    Session second(h->computer.get(), h->app, prefs_);
    Record secondRecord;
    watch(second, secondRecord);
    ASSERT_TRUE(second.initialize(nullptr));
    second.start();
    second.interrupt();
    first.interrupt();
    ASSERT_TRUE(pumpUntil([&] { return firstRecord.ready && secondRecord.ready; }));

    EXPECT_EQ(secondRecord.events(), (std::vector<std::string>{"sessionFinished", "readyForDeletion"}));
    settle(*h);
    EXPECT_EQ(h->process->takeAll("LAUNCH").size(), 1u) << "the left start reached the host";
}

// An interrupt while the host has not answered the launch request cuts the
// request short: the start ends far sooner than the request's time-out, and
// with no error to show.
TEST_F(SessionStream, InterruptDuringAnUnansweredLaunchRequestEndsTheStart)
{
    auto h = host();
    ASSERT_TRUE(h->computer);
    Session session(h->computer.get(), h->app, prefs_);
    Record record;
    watch(session, record);
    ASSERT_TRUE(session.initialize(nullptr));

    h->process->sendSignal(SIGSTOP);
    session.start();
    // Time for the request to be on its way (either way the start must end).
    pumpUntil([] { return false; }, 1000);
    session.interrupt();
    const bool ended = pumpUntil([&] { return record.ready.load(); }, 20000);
    h->process->sendSignal(SIGCONT);
    ASSERT_TRUE(ended) << "the start waited for the host";
    EXPECT_FALSE(record.started);
    EXPECT_TRUE(record.errorTexts().isEmpty()) << record.errorTexts().join("|").toStdString();
    EXPECT_EQ(record.events(), (std::vector<std::string>{"sessionFinished", "readyForDeletion"}));
}

// The program quitting while a connection start is under way: the start is
// interrupted, its thread joined and its clean-up run before the session can
// go, and the slot is free again.
TEST_F(SessionStream, ShutDownDuringTheConnectionStartEndsItFirst)
{
    auto h = host({"--rtsp-delay", "3000"});
    ASSERT_TRUE(h->computer);
    {
        Session session(h->computer.get(), h->app, prefs_);
        Record record;
        watch(session, record);
        ASSERT_TRUE(session.initialize(nullptr));
        ASSERT_TRUE(startIntoRtspHandshake(session));

        // As the program does once its event loop has ended.
        EXPECT_TRUE(Session::endStartForShutdown(10000));
        EXPECT_FALSE(Session::active());
        EXPECT_FALSE(record.started);
    }

    // The slot is free: a new stream runs at once.
    Session next(h->computer.get(), h->app, prefs_);
    Record record;
    watch(next, record);
    ASSERT_TRUE(next.initialize(nullptr));
    ASSERT_TRUE(runStream(next, record, [&] {
        if (streaming(*h)) {
            next.interrupt();
        }
    }));
    EXPECT_TRUE(record.started);
}

} // namespace
