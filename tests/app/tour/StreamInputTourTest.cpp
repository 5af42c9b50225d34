// Input while streaming, given as a person gives it: a key typed and the
// mouse moved and clicked in the stream window through xdotool, a gamepad
// plugged in and used (an SDL virtual joystick made inside the program by a
// library loaded with it, as this machine has no uinput), each seen arriving
// at the test host as the input packets it decodes; and the statistics
// overlay toggled by its keys, read off the stream window.
#include "StreamTourFixture.h"
#include "TourPadDriver.h"

namespace {

using namespace streamtour;

// The key typed: G, whose Windows virtual-key code the host gets with the
// marker of a key code the client translated.
const char* const kKey = "g";
const char* const kKeyDown = "INPUT key down code=0x8047 mods=0x00";
const char* const kKeyUp = "INPUT key up code=0x8047 mods=0x00";
// The relative motion given once the stream has the mouse.
constexpr int kMoveX = 40;
constexpr int kMoveY = 25;
// The left stick's value given by the pad.
const char* const kStickX = "20000";

// The overlay's text: a yellow without any blue (0xD0D000, its edges
// darker), where the test pattern's yellow, and its blends into the text's
// black outline, keep some.
bool overlayYellow(uint32_t p)
{
    const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return r >= 150 && g >= 150 && b <= 4 && std::abs(r - g) <= 6;
}

class StreamInputTour : public StreamTour {
protected:
    void SetUp() override
    {
        StreamTour::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // A window of the stream's size: with no window manager here, a full
        // screen one keeps its size on the X server while the program draws
        // for the whole screen, and shows only a part of it.
        {
            QSettings settings(home_.configFile(), QSettings::NativeFormat);
            settings.setValue("windowmode", 2);
            settings.sync();
        }
        const std::string failed = pad_.prepare(TOUR_PAD_PATH, home_.path().toStdString(),
                                                home_.programEnvironment().value("ASAN_OPTIONS"), programEnvironment_);
        ASSERT_TRUE(failed.empty()) << failed;
    }

    // One command to the pad inside the program, and its answer on the
    // program's standard error ("tour pad: ...").
    bool pad(const std::string& command, const std::string& answer)
    {
        const bool answered = pad_.send(program_, command, answer, kStepLimit);
        EXPECT_TRUE(answered) << "step '" << step_ << "': the pad never answered \"" << command << "\" with \""
                              << answer << "\"\n"
                              << program_.describe();
        return answered;
    }

    // xdotool's mouse commands, against the test's X server.
    bool mouse(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        const tour::RunResult result = tour::run(argv, 30s);
        const bool done = result.finished && result.status == 0;
        EXPECT_TRUE(done) << "step '" << step_ << "': xdotool could not do " << args.front();
        return done;
    }

    // The host's input line that starts with prefix; on failure, the input
    // lines it did print.
    bool hostGets(const std::string& prefix, std::string* line = nullptr, milliseconds limit = kStepLimit)
    {
        std::string taken;
        if (host_->take(prefix, taken, limit)) {
            if (line != nullptr) {
                *line = taken;
            }
            return true;
        }
        std::string seen;
        for (const std::string& input : host_->takeAll("INPUT ")) {
            seen += input + "\n";
        }
        ADD_FAILURE() << "step '" << step_ << "': the host never got \"" << prefix << "\"; its input lines:\n"
                      << seen << program_.describe();
        return false;
    }

    // The overlay's text read alone: its yellow letters made white, all else
    // black.
    std::vector<tour::Word> readOverlay(tour::Image shot)
    {
        for (uint32_t& p : shot.pixels) {
            p = overlayYellow(p) ? 0xFFFFFF : 0;
        }
        std::vector<tour::Word> words = tour::readWords(shot, home_.path().toStdString(), 2);
        lastRead_ = tour::joinWords(words);
        return words;
    }

    static bool showsStatistics(const std::vector<tour::Word>& words)
    {
        return !tour::findPhrase(words, {"Video", "stream:", "640x360"}).empty() &&
               !tour::findPhrase(words, {"Incoming", "frame", "rate", "from", "network:"}).empty();
    }

    PadDriver pad_;
};

TEST_F(StreamInputTour, KeysMouseAndGamepadReachTheHostAndTheStatisticsShowOnTheStream)
{
    const unsigned long streamWindow = streamDesktop();
    ASSERT_NE(streamWindow, 0u);
    const unsigned long mainWindow = mainWindow_;

    // A key typed into the stream window: down, then up, with no modifier.
    step("key-typed");
    ASSERT_TRUE(press(kKey));
    ASSERT_TRUE(hostGets(kKeyDown));
    ASSERT_TRUE(hostGets(kKeyUp));

    // The mouse: over the windowed stream it stays the desktop's until a
    // click into the video gives the stream the mouse (the host gets none
    // of that click); from then on motion goes to the host as relative
    // moves (the default mode), and clicks as presses and releases.
    step("mouse-captured");
    ASSERT_TRUE(screen_->focus(program_));
    // What the connection sent as it started (a nudge of the host's pointer
    // that sums to nothing, among others) is not the mouse's.
    host_->takeAll("INPUT ");
    ASSERT_TRUE(mouse({"mousemove", "--window", std::to_string(streamWindow), "320", "180"}));
    ASSERT_TRUE(mouse({"mousemove_relative", "--", "5", "5"}));
    std::this_thread::sleep_for(1s);
    for (const std::string& input : host_->takeAll("INPUT ")) {
        ADD_FAILURE() << "before the stream had the mouse, the host got: " << input;
    }
    ASSERT_TRUE(mouse({"click", "1"}));
    bool moved = false;
    for (int attempt = 0; attempt < 20 && !moved; attempt++) {
        ASSERT_TRUE(mouse({"mousemove_relative", "--", "5", "5"}));
        moved = host_->has("INPUT move ", 1s);
    }
    ASSERT_TRUE(moved) << "no motion reached the host after the click into the video\n" << program_.describe();
    for (const std::string& button : host_->takeAll("INPUT button ")) {
        ADD_FAILURE() << "the click that took the mouse reached the host: " << button;
    }

    step("mouse-moved");
    // Wait out the moves of the attempts above.
    std::this_thread::sleep_for(500ms);
    host_->takeAll("INPUT move ");
    ASSERT_TRUE(mouse({"mousemove_relative", "--", std::to_string(kMoveX), std::to_string(kMoveY)}));
    int sumX = 0;
    int sumY = 0;
    std::string moves;
    tour::waitUntil(
        [&] {
            std::string line;
            while (host_->take("INPUT move ", line, 100ms)) {
                int x = 0;
                int y = 0;
                EXPECT_EQ(sscanf(line.c_str(), "INPUT move %d %d", &x, &y), 2) << line;
                sumX += x;
                sumY += y;
                moves += line + "\n";
            }
            return sumX >= kMoveX && sumY >= kMoveY;
        },
        30s);
    EXPECT_EQ(sumX, kMoveX) << moves;
    EXPECT_EQ(sumY, kMoveY) << moves;

    step("mouse-clicked");
    ASSERT_TRUE(mouse({"click", "1"}));
    ASSERT_TRUE(hostGets("INPUT button down 1"));
    ASSERT_TRUE(hostGets("INPUT button up 1"));
    ASSERT_TRUE(mouse({"click", "3"}));
    ASSERT_TRUE(hostGets("INPUT button down 3"));
    ASSERT_TRUE(hostGets("INPUT button up 3"));

    // A gamepad plugged in mid-stream (SDL knows an Xbox 360 pad's ids): the
    // host hears of its arrival as an Xbox pad, then of every change of its
    // state; unplugged, the host's pad is let go of.
    step("gamepad-attached");
    ASSERT_TRUE(screen_->focus(program_));
    ASSERT_TRUE(pad("attach", "attached"));
    std::string arrival;
    ASSERT_TRUE(hostGets("INPUT arrival pad=0 ", &arrival));
    EXPECT_EQ(linetest::lineFields(arrival)["type"], "1") << arrival;
    ASSERT_TRUE(program_.waitForLog("Gamepad 0 (player 0) is:", 30s)) << program_.describe();

    step("gamepad-button");
    host_->takeAll("INPUT pad ");
    ASSERT_TRUE(pad("button a 1", "set a"));
    ASSERT_TRUE(hostGets("INPUT pad 0 buttons=0x1000 lt=0 rt=0 lx=0 ly=0 rx=0 ry=0"));
    host_->takeAll("INPUT pad ");
    ASSERT_TRUE(pad("button a 0", "set a"));
    ASSERT_TRUE(hostGets("INPUT pad 0 buttons=0x0 lt=0 rt=0 lx=0 ly=0 rx=0 ry=0"));

    step("gamepad-stick");
    host_->takeAll("INPUT pad ");
    ASSERT_TRUE(pad(std::string("axis leftx ") + kStickX, "set leftx"));
    ASSERT_TRUE(hostGets(std::string("INPUT pad 0 buttons=0x0 lt=0 rt=0 lx=") + kStickX + " ly=0 rx=0 ry=0"));

    step("gamepad-detached");
    host_->takeAll("INPUT pad ");
    ASSERT_TRUE(pad("detach", "detached"));
    ASSERT_TRUE(hostGets("INPUT pad 0 buttons=0x0 lt=0 rt=0 lx=0 ly=0 rx=0 ry=0"));
    ASSERT_TRUE(program_.waitForLog("Gamepad 0 is gone", 30s)) << program_.describe();

    // Ctrl+Alt+Shift+S shows the statistics over the video, and again
    // hides them.
    step("statistics-shown");
    ASSERT_TRUE(press("ctrl+alt+shift+s"));
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return showsStatistics(readOverlay(shot)); }));

    step("statistics-hidden");
    ASSERT_TRUE(press("ctrl+alt+shift+s"));
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) {
        const std::vector<tour::Word> words = readOverlay(shot);
        return tour::findPhrase(words, {"frame"}).empty() && tour::findPhrase(words, {"stream:"}).empty() &&
               colouredShare(shot) > kPatternShare;
    }));
    // The modifiers go to the host as keys of their own, and so does the
    // release of the S; its press never does.
    for (const std::string& key : host_->takeAll("INPUT key down ")) {
        EXPECT_EQ(key.find("code=0x8053"), std::string::npos) << "the combination's S reached the host: " << key;
    }

    // Ctrl+Alt+Shift+Q ends the stream; back on the application grid,
    // Escape goes to the hosts, from where the program quits.
    step("stream-left");
    leaveStream();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) {
        return screen_->window(program_) == mainWindow && onAppGrid(read(shot));
    }));
    step("hosts-again");
    ASSERT_TRUE(press("Escape"));
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return onHosts(read(shot)); }));
    quitFromHosts();
}

} // namespace
