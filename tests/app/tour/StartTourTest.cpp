// A stream start given up, or the program ended, while the host holds the
// start at one of its steps: the launch request unanswered (the host stopped
// with SIGSTOP) or the RTSP handshake waiting for slow replies. The stream
// page left by Escape, the program quit from its pages, its window closed as
// a window manager closes it, SIGTERM and SIGINT: the program never hangs,
// never shows a stream the user left, keeps answering its keys and its
// gamepad, and ends with 0 and no sanitizer report.
#include "StreamTourFixture.h"
#include "TourPadDriver.h"

#include <QRegularExpression>

#include <csignal>

namespace {

using namespace streamtour;

// Each RTSP reply of the host waits this long: the handshake's seven or
// eight requests keep the start in its RTSP stage for about twenty seconds,
// time to act on the page during it, short enough to stream afterwards.
const char* const kSlowRtspMs = "3000";
// For starts that are ended, never finished: each reply waits nearly as
// long as the program's own limit for it (15 s), so an end that waits for
// the host's reply stands out from a slow machine.
const char* const kHeldRtspMs = "14000";
// Longer than a start held by kSlowRtspMs takes to show its stream: a start
// given up that goes on anyway shows it within this.
constexpr milliseconds kStartSpan = 50s;
// SIGTERM or closing the window ends the program within this while the
// host holds the start: generous for an ASan build's shut-down on a loaded
// machine (seen up to 2.5 s), far below what the host holds the start for
// (a held RTSP reply, the launch request's own limit of 120 s) and below
// the shut-down's own bound for joining the start (10 s).
constexpr milliseconds kEndLimit = 8s;
// A quit from the pages, or SIGTERM with no start under way: generous for
// an ASan build on a shared machine; a hang lasts for good.
constexpr milliseconds kQuitLimit = 60s;

// The program's log: the page announces itself, the launch request is
// logged as it is sent, and the page logs each stage the start begins.
const QRegularExpression kStreamPageLine("(Starting|Resuming) Desktop\\.\\.\\.");
const QRegularExpression kLaunchRequestLine("Executing request: [^\\n]*/launch");
const QRegularExpression kRtspStageLine("Starting RTSP handshake\\.\\.\\.");

// Where the host holds the start.
enum class Hold { Launch, Rtsp };
// How the program is ended while it does.
enum class End { Sigterm, CloseWindow };

class StartTour : public StreamTour {
protected:
    void TearDown() override
    {
        // A stopped host could not take its own end.
        continueHost();
        StreamTour::TearDown();
    }

    // The host with its RTSP replies each delayed, the program, paired, the
    // application grid with Desktop selected.
    void openApps(const char* rtspDelayMs)
    {
        startHost({"--rtsp-delay", rtspDelayMs});
        ASSERT_FALSE(HasFatalFailure());
        startProgram();
        ASSERT_FALSE(HasFatalFailure());
        pairAndOpenApps();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(press("Right"));
    }

    // Return on Desktop starts it; back once the host holds the start at
    // `hold`: the launch request sent to the host just stopped, or the RTSP
    // handshake begun with the host slow to reply.
    void startHeldAt(Hold hold)
    {
        step(hold == Hold::Launch ? "held-at-launch" : "held-at-rtsp");
        const QRegularExpression& mark = hold == Hold::Launch ? kLaunchRequestLine : kRtspStageLine;
        const int before = logCount(mark);
        if (hold == Hold::Launch) {
            host_->signal(SIGSTOP);
            hostStopped_ = true;
        }
        ASSERT_TRUE(press("Return"));
        if (hold == Hold::Rtsp) {
            ASSERT_TRUE(hostSays("LAUNCH "));
        }
        ASSERT_TRUE(tour::waitUntil([&] { return logCount(mark) > before; }, kStepLimit))
            << "step '" << step_ << "': the start never got there\n"
            << program_.describe();
    }

    void continueHost()
    {
        if (hostStopped_) {
            host_->signal(SIGCONT);
            hostStopped_ = false;
        }
    }

    int logCount(const QRegularExpression& line)
    {
        int count = 0;
        for (QRegularExpressionMatchIterator it = line.globalMatch(program_.log()); it.hasNext(); it.next()) {
            count++;
        }
        return count;
    }

    // The application grid in the main window.
    bool waitForAppGrid()
    {
        return waitForScreen(
            [&](const tour::Image& shot) { return screen_->window(program_) == mainWindow_ && onAppGrid(read(shot)); });
    }

    bool hostStopped_ = false;
};

// Escape on the stream page while the host is slow with its RTSP replies:
// the application grid comes back, and Return on the application (through
// its menu's Resume Game when the grid already shows it running) starts a
// stream that runs. The program answers its keys and ends by SIGTERM with 0.
// (A start that held the pages until the one given up had ended froze the
// program here for good.)
TEST_F(StartTour, AStartLeftByEscapeLetsTheNextOneStream)
{
    openApps(kSlowRtspMs);
    ASSERT_FALSE(HasFatalFailure());
    startHeldAt(Hold::Rtsp);
    ASSERT_FALSE(HasFatalFailure());

    step("start-left");
    ASSERT_TRUE(press("Escape"));
    ASSERT_TRUE(waitForAppGrid());

    // The stream that runs is this start's: the host hears its own launch
    // request first.
    step("started-again");
    const int pages = logCount(kStreamPageLine);
    ASSERT_TRUE(press("Return"));
    bool resumed = false;
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) {
        if (logCount(kStreamPageLine) > pages) {
            return true;
        }
        if (!resumed && !tour::findPhrase(read(shot), {"Resume", "Game"}).empty()) {
            resumed = press("Return");
        }
        return false;
    }));
    ASSERT_TRUE(hostSays("LAUNCH "));

    step("streaming");
    ASSERT_NE(awaitStreamWindow(), 0u);
    ASSERT_TRUE(hostSays("FRAME "));

    step("stream-left");
    leaveStream();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitForAppGrid());
    // The start that was left never played.
    EXPECT_EQ(host_->takeAll("STREAM ").size(), 1u);

    step("sigterm");
    program_.signal(SIGTERM);
    EXPECT_EQ(program_.waitExit(kQuitLimit), 0) << program_.describe();
}

// Escape on the stream page while the host is slow: the start is given up.
// For longer than it would take to stream, the main window stays shown with
// no stream in it and the host never plays a stream; the application grid
// is still the page shown, and it takes the gamepad (B goes back to the
// hosts).
TEST_F(StartTour, AStartLeftByEscapeNeverShowsItsStream)
{
    PadDriver pad;
    const std::string failed = pad.prepare(TOUR_PAD_PATH, home_.path().toStdString(),
                                           home_.programEnvironment().value("ASAN_OPTIONS"), programEnvironment_);
    ASSERT_TRUE(failed.empty()) << failed;
    openApps(kSlowRtspMs);
    ASSERT_FALSE(HasFatalFailure());
    startHeldAt(Hold::Rtsp);
    ASSERT_FALSE(HasFatalFailure());

    step("start-left");
    ASSERT_TRUE(press("Escape"));
    ASSERT_TRUE(waitForAppGrid());
    // Plugged in now: the pages open it only while they own the gamepads.
    ASSERT_TRUE(pad.send(program_, "attach", "attached", kStepLimit)) << program_.describe();

    step("start-given-up");
    std::string seen;
    const bool streamed = tour::waitUntil(
        [&] {
            const unsigned long window = screen_->window(program_, 1s);
            if (window != mainWindow_) {
                seen = "the main window gave way to window " + std::to_string(window);
                return true;
            }
            const tour::Image shot = screen_->grab(window);
            if (colouredShare(shot) > kPatternShare) {
                seen = "the test pattern in the main window (" + keep(shot, "-pattern") + ")";
                return true;
            }
            const std::vector<std::string> played = host_->takeAll("STREAM ");
            if (!played.empty()) {
                seen = "the host played a stream: " + played.front();
                return true;
            }
            return false;
        },
        kStartSpan, 500ms);
    EXPECT_FALSE(streamed) << "step '" << step_ << "': " << seen << "\n" << program_.describe();
    EXPECT_TRUE(program_.log().contains("Stream start abandoned")) << program_.describe();
    ASSERT_TRUE(waitForAppGrid());

    // B held until the page changes: the pages look at the pad every 50 ms,
    // and a shorter press could pass unseen.
    step("gamepad-back");
    ASSERT_TRUE(screen_->focus(program_));
    ASSERT_TRUE(pad.send(program_, "button b 1", "set b", kStepLimit)) << program_.describe();
    const bool back = waitForScreen([&](const tour::Image& shot) { return onHosts(read(shot)); });
    ASSERT_TRUE(pad.send(program_, "button b 0", "set b", kStepLimit)) << program_.describe();
    ASSERT_TRUE(back);
    quitFromHosts();
}

// Escape to the hosts and quit from there (Escape, Return on Yes) while the
// host holds the start in its RTSP stage: the program ends by itself with 0
// and no sanitizer report.
TEST_F(StartTour, QuittingFromTheHostsDuringAStartEndsCleanly)
{
    openApps(kHeldRtspMs);
    ASSERT_FALSE(HasFatalFailure());
    startHeldAt(Hold::Rtsp);
    ASSERT_FALSE(HasFatalFailure());

    step("start-left");
    ASSERT_TRUE(press("Escape"));
    ASSERT_TRUE(waitForAppGrid());
    step("hosts");
    ASSERT_TRUE(press("Escape"));
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return onHosts(read(shot)); }));
    quitFromHosts();
    EXPECT_TRUE(host_->takeAll("STREAM ").empty()) << "the host played a stream the user left";
}

// SIGINT during the RTSP stage ends the start, not the program: the
// application grid in the main window with no error over it; Escape goes
// back to the hosts, from where the program quits.
TEST_F(StartTour, SigintEndsTheStartAndTheProgramGoesOn)
{
    openApps(kHeldRtspMs);
    ASSERT_FALSE(HasFatalFailure());
    startHeldAt(Hold::Rtsp);
    ASSERT_FALSE(HasFatalFailure());

    step("sigint");
    program_.signal(SIGINT);
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) {
        const std::vector<tour::Word> words = read(shot);
        return screen_->window(program_) == mainWindow_ && onAppGrid(words) &&
               tour::findPhrase(words, {"failed"}).empty() && tour::findPhrase(words, {"Error"}).empty();
    }));
    EXPECT_TRUE(program_.running()) << program_.describe();

    step("hosts-again");
    ASSERT_TRUE(press("Escape"));
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return onHosts(read(shot)); }));
    quitFromHosts();
    EXPECT_TRUE(host_->takeAll("STREAM ").empty()) << "the host played a stream the signal ended";
}

struct EndCase {
    const char* name;
    Hold hold;
    End end;
};

void PrintTo(const EndCase& c, std::ostream* out)
{
    *out << c.name;
}

class EndTour : public StartTour, public ::testing::WithParamInterface<EndCase> {};

// The program ended while the host holds the start, by SIGTERM or by
// closing its window: it ends soon (not after the host's reply or the
// request's own limit) with 0 and no sanitizer report.
TEST_P(EndTour, TheProgramEndsCleanlyWhileTheHostHoldsTheStart)
{
    const EndCase& c = GetParam();
    openApps(kHeldRtspMs);
    ASSERT_FALSE(HasFatalFailure());
    startHeldAt(c.hold);
    ASSERT_FALSE(HasFatalFailure());

    step("ended");
    if (c.end == End::Sigterm) {
        program_.signal(SIGTERM);
    }
    else {
        // What a window manager sends; tried again when the window was just
        // replaced by one under another X id.
        const char* display = getenv("DISPLAY");
        tour::XSession x(display != nullptr ? display : "");
        ASSERT_TRUE(x.open());
        tour::CloseRequest sent = tour::CloseRequest::Failed;
        for (int attempt = 0; attempt < 3 && sent == tour::CloseRequest::Failed && program_.running(); attempt++) {
            sent = x.requestClose(x.windowOf(static_cast<pid_t>(program_.pid()), 10s));
        }
        ASSERT_TRUE(!program_.running() || sent == tour::CloseRequest::Sent) << "WM_DELETE_WINDOW not sent";
    }
    const tour::Clock::time_point endedAt = tour::Clock::now();
    const std::optional<int> status = program_.waitExit(kEndLimit);
    const auto took = [&] { return std::chrono::duration_cast<milliseconds>(tour::Clock::now() - endedAt).count(); };
    std::string late;
    if (!status.has_value()) {
        // How long it took after all, for the report.
        const std::optional<int> after = program_.waitExit(kQuitLimit);
        late = after.has_value() ? "it ended after " + std::to_string(took()) + " ms with " + std::to_string(*after)
                                 : "it still ran " + std::to_string(took()) + " ms later";
    }
    else {
        printf("the program ended %lld ms after\n", static_cast<long long>(took()));
    }
    EXPECT_EQ(status, 0) << "step '" << step_ << "': no end with 0 within " << kEndLimit.count() << " ms; " << late
                         << "\n"
                         << program_.describe();
}

INSTANTIATE_TEST_SUITE_P(
    HeldStarts, EndTour,
    ::testing::Values(EndCase{"SigtermDuringTheLaunchRequest", Hold::Launch, End::Sigterm},
                      EndCase{"SigtermDuringTheRtspHandshake", Hold::Rtsp, End::Sigterm},
                      EndCase{"WindowClosedDuringTheLaunchRequest", Hold::Launch, End::CloseWindow},
                      EndCase{"WindowClosedDuringTheRtspHandshake", Hold::Rtsp, End::CloseWindow}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

} // namespace
