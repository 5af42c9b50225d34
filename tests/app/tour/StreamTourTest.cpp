// The program's essential path, walked as a new user walks it: a host added
// by address, paired by the PIN read off the screen, its applications
// opened, one streamed for five seconds, the stream left by its keys, the
// application quit on the host, the program quit. Then the faults a user
// meets on that path, seen on the screen: a launch the host refuses, and the
// host killed mid-stream.
#include "StreamTourFixture.h"

namespace {

using namespace streamtour;

TEST_F(StreamTour, PairsLaunchesStreamsAndQuits)
{
    std::string launch;
    const unsigned long streamWindow = streamDesktop(&launch);
    ASSERT_NE(streamWindow, 0u);
    EXPECT_EQ(linetest::lineFields(launch)["verb"], "launch");
    EXPECT_EQ(linetest::lineFields(launch)["appid"], "1");
    const unsigned long mainWindow = mainWindow_;

    // Five seconds of stream, a screenshot a second: each shows the
    // pattern (not black) and differs from the one before (not frozen).
    step("streaming");
    tour::Image previous = screen_->grab(streamWindow);
    for (int second = 1; second <= kStreamSeconds; second++) {
        std::this_thread::sleep_for(kShotGap);
        const tour::Image shot = screen_->grab(streamWindow);
        const std::string path = keep(shot, "-" + std::to_string(second) + "s");
        ASSERT_FALSE(shot.empty()) << "step '" << step_ << "': the stream window went away after " << second
                                   << " s\n"
                                   << program_.describe();
        const double coloured = colouredShare(shot);
        EXPECT_GT(coloured, kPatternShare) << "step '" << step_ << "': the stream window is black or blank after "
                                           << second << " s (" << path << ")";
        const double moved = tour::differingShare(previous, shot, {0, 0, shot.width, shot.height}, 24);
        EXPECT_GT(moved, kMovingShare) << "step '" << step_ << "': the stream window froze between " << second - 1
                                       << " s and " << second << " s (" << path << ")";
        previous = shot;
    }
    ASSERT_FALSE(HasFailure());

    // Ctrl+Alt+Shift+Q ends the stream; the main window comes back with
    // the application running on the host.
    step("stream-left");
    leaveStream();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) {
        return screen_->window(program_) == mainWindow && !tour::findPhrase(read(shot), {"Rocket"}).empty();
    }));
    EXPECT_EQ(host_->currentGame(), 1);

    // Return on the running application opens its menu; Down, Return:
    // Quit Game, then Yes.
    step("app-quit");
    ASSERT_TRUE(press("Return"));
    ASSERT_TRUE(waitForPhrase({"Quit", "Game"}));
    ASSERT_TRUE(press("Down"));
    ASSERT_TRUE(press("Return"));
    ASSERT_TRUE(waitForPhrase({"Are", "you", "sure", "you", "want", "to", "quit", "Desktop"}));
    ASSERT_TRUE(press("Return"));
    ASSERT_TRUE(hostSays("CANCEL"));
    EXPECT_EQ(host_->currentGame(), 0);
    // Back on the grid, the dialog gone.
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) {
        const std::vector<tour::Word> words = read(shot);
        return tour::findPhrase(words, {"Are", "you", "sure"}).empty() &&
               !tour::findPhrase(words, {"Rocket"}).empty();
    }));

    // Escape back to the hosts, Escape again asks to quit, Return: Yes.
    step("hosts-again");
    ASSERT_TRUE(press("Escape"));
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return onHosts(read(shot)); }));
    quitFromHosts();
}

// The host killed in the middle of the stream, as a crash or a pulled cable
// would end it: the stream window goes, the main window comes back with
// the connection's end in its error dialog, and the program still answers
// its keys and quits normally. The application grid goes back to the hosts
// (its host lost) as the dialog opens: the dialog must keep the keyboard.
TEST_F(StreamTour, AHostVanishingMidStreamShowsTheErrorAndLeavesTheProgramUsable)
{
    const unsigned long streamWindow = streamDesktop();
    ASSERT_NE(streamWindow, 0u);

    // The control stream's peer times out: "Connection terminated", a blank
    // line and "Error code: " with the code the program logged (decimal at
    // this size; the reader drops the sign with the punctuation).
    step("host-killed");
    host_->kill();
    std::string code;
    ASSERT_TRUE(tour::waitUntil(
        [&] {
            const QRegularExpressionMatch match =
                QRegularExpression("Connection terminated: (-?\\d+)").match(program_.log());
            code = match.captured(1).toStdString();
            return match.hasMatch();
        },
        kStepLimit, 250ms))
        << "step '" << step_ << "': the program never logged the connection's end\n"
        << program_.describe();
    ASSERT_TRUE(program_.waitForLog(QString::fromStdString("Connection terminated\n\nError code: " + code), 30s))
        << program_.describe();
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) {
        const std::vector<tour::Word> words = read(shot);
        return screen_->window(program_) == mainWindow_ &&
               !tour::findPhrase(words, {"Connection", "terminated"}).empty() &&
               !tour::findPhrase(words, {"Error", "code:", code}).empty();
    }));

    closeDialog({"Connection", "terminated"});
    ASSERT_FALSE(HasFatalFailure());

    // With its host gone the application grid takes the page back to the
    // hosts (at once or at the next poll); from there the program quits.
    step("hosts-again");
    bool escaped = false;
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) {
        const std::vector<tour::Word> words = read(shot);
        if (onAppGrid(words) && !escaped) {
            escaped = press("Escape");
        }
        return onHosts(words);
    }));
    quitFromHosts();
}

// The host refuses the launch: no stream window, the host's refusal in the
// error dialog over the application grid, and the program usable after it.
TEST_F(StreamTour, ALaunchTheHostRefusesShowsItsErrorAndLeavesTheProgramUsable)
{
    startHost({"--launch-refuse", "503"});
    ASSERT_FALSE(HasFatalFailure());
    startProgram();
    ASSERT_FALSE(HasFatalFailure());
    pairAndOpenApps();
    ASSERT_FALSE(HasFatalFailure());

    step("launch-refused");
    ASSERT_TRUE(press("Right"));
    ASSERT_TRUE(press("Return"));
    std::string refused;
    ASSERT_TRUE(hostSays("LAUNCH refused", &refused));
    // "Host returned error: " and the host's message with its status code,
    // wrapped by the dialog: each line read, the whole text in the log.
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) {
        const std::vector<tour::Word> words = read(shot);
        return !tour::findPhrase(words, {"Host", "returned", "error:", "Launch", "refused", "by", "the", "test"})
                    .empty() &&
               !tour::findPhrase(words, {"503)"}).empty();
    }));
    EXPECT_TRUE(program_.log().contains("Host returned error: Launch refused by the test host (Error 503)"))
        << program_.describe();
    EXPECT_EQ(screen_->window(program_), mainWindow_);

    closeDialog({"Launch", "refused"});
    ASSERT_FALSE(HasFatalFailure());

    // Still on the application grid, nothing running on the host; Escape
    // goes back to the hosts, from where the program quits.
    step("app-grid-again");
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return onAppGrid(read(shot)); }));
    EXPECT_EQ(host_->currentGame(), 0);
    step("hosts-again");
    ASSERT_TRUE(press("Escape"));
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return onHosts(read(shot)); }));
    quitFromHosts();
}

} // namespace
