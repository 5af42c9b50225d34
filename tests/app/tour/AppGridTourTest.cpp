// The application grid of a paired host, used as a person would: the real
// program on an X server of the test's own, keys typed through xdotool,
// what it shows read back off screenshots (tesseract for names, pixels for
// art and buttons), and what the test host saw of it from its report lines.
// Each test runs in a network namespace of its own: the program wakes known
// hosts by broadcasts.
#include "../cli/CliTestSupport.h"

#include <gtest/gtest.h>

#include <QSettings>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace clitest;

// The art served for the application that has some: a colour the pages
// never use.
constexpr uint32_t kArtColour = 0xD02020;
const char* const kArtCommand = "art 2 300x400 d02020";
const std::vector<std::string> kApps = {"--app", "1:Desktop", "--app", "2:Red Rocket"};

// Whether the pixel is a grey of middle lightness (the running overlay's
// buttons), which the red art never has.
bool midGrey(uint32_t p)
{
    const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    const int high = std::max({r, g, b}), low = std::min({r, g, b});
    return high - low < 40 && high > 70 && high < 210;
}

class AppGridTour : public OnScreen<::testing::Test> {
protected:
    void SetUp() override
    {
        if (!tour::installed("tesseract")) {
            GTEST_SKIP() << "tesseract is not installed";
        }
        OnScreen::SetUp();
    }

    // The host with two applications, the second with red art, paired
    // through the pair verb. A host that will stream has its clip made first.
    void startHost(bool streams, const std::vector<std::string>& commands = {})
    {
        if (streams) {
            ASSERT_TRUE(TestHost::encodeClip("h264:640x360x30:1000"));
        }
        host_ = std::make_unique<TestHost>(kApps);
        ASSERT_TRUE(host_->ready());
        std::vector<std::string> all = {"art 1 404", kArtCommand};
        all.insert(all.end(), commands.begin(), commands.end());
        for (const std::string& command : all) {
            host_->command(command);
            std::string reply;
            ASSERT_TRUE(host_->take("", reply)) << command;
            ASSERT_EQ(reply.rfind("ERROR", 0), std::string::npos) << command << ": " << reply;
        }
        pairWith(home_, *host_, *screen_);
    }

    // The program without a verb: its host grid, the host's tile once the
    // host is known online and paired, then an arrow and Return to open the
    // host's applications.
    void openAppGrid()
    {
        // A small stream: the machine running the tests is shared.
        {
            QSettings settings(home_.configFile(), QSettings::NativeFormat);
            settings.setValue("width", 640);
            settings.setValue("height", 360);
            settings.setValue("fps", 30);
            settings.setValue("bitrate", 1000);
            settings.sync();
        }
        program_.start(home_, {});
        ASSERT_TRUE(program_.waitForLog(programtest::kReadyLine)) << program_.describe();
        ASSERT_TRUE(screen_->focus(program_));
        ASSERT_TRUE(waitForScreen("host-online", [&](const tour::Image& shot) {
            const tour::Rect name = tour::findPhrase(read(shot), {kHostName});
            return !name.empty() && tour::hostMonitorIsEmpty(shot, name);
        }));
        ASSERT_TRUE(screen_->press(program_, "Right"));
        ASSERT_TRUE(screen_->press(program_, "Return"));
        ASSERT_TRUE(waitForScreen("app-grid", [&](const tour::Image& shot) {
            return !tour::findPhrase(read(shot), {"Desktop"}).empty();
        }));
    }

    // Where the red art is: about the tile's shown size, 200 x 267.
    static tour::Rect artBounds(const tour::Image& shot)
    {
        const tour::Rect art = tour::boundsOf(shot, {0, 0, shot.width, shot.height}, kArtColour, 40);
        return art.w >= 190 && art.w <= 210 && art.h >= 257 && art.h <= 277 ? art : tour::Rect{};
    }

    static int greyOver(const tour::Image& shot, tour::Rect art)
    {
        int grey = 0;
        for (int y = art.y; y < art.bottom(); y++) {
            for (int x = art.x; x < art.right(); x++) {
                grey += midGrey(shot.at(x, y)) ? 1 : 0;
            }
        }
        return grey;
    }

    // The running overlay's two round buttons over the red art.
    bool waitForOverlay(bool shown)
    {
        return waitForScreen(shown ? "overlay-shown" : "overlay-gone", [&](const tour::Image& shot) {
            const tour::Rect art = artBounds(shot);
            if (art.empty()) {
                return false;
            }
            const int grey = greyOver(shot, art);
            return shown ? grey > 3000 : grey < 50;
        });
    }

    // The stream of the application: the host's pattern on the screen.
    void expectPattern(const std::string& name)
    {
        EXPECT_NE(screen_->awaitPattern(program_), 0u)
            << "no test pattern on the screen (last screenshot: " << screen_->keepLastShot(name) << ")\n"
            << program_.describe();
    }

    // Ctrl+Alt+Shift+Q until the host sees the stream end; the program
    // goes back to its pages.
    void disconnectByKeys()
    {
        EXPECT_TRUE(screen_->pressUntil(program_, "ctrl+alt+shift+q", [&] { return host_->has("ENDED ", 200ms); }))
            << program_.describe();
    }

    // The next LAUNCH line's verb and application, e.g. "launch 2".
    std::string nextLaunch()
    {
        std::string line;
        if (!host_->take("LAUNCH ", line, 120s)) {
            return "none";
        }
        auto fields = linetest::lineFields(line);
        return fields["verb"] + " " + fields["appid"];
    }

    // Screenshots until the check holds; the last one is written out when it
    // never does.
    bool waitForScreen(const std::string& what, const std::function<bool(const tour::Image&)>& check,
                       milliseconds limit = 180s)
    {
        tour::Image shot;
        const bool held = tour::waitUntil(
            [&] {
                // The program polls its hosts only while its window is active.
                screen_->focus(program_);
                shot = screen_->shot(program_);
                return !shot.empty() && check(shot);
            },
            limit, 250ms);
        if (!held) {
            ADD_FAILURE() << "never on the screen: " << what
                          << " (last screenshot: " << screen_->keepLastShot("app-grid-" + what) << ")\nlast text read:\n"
                          << lastRead_ << "\n"
                          << program_.describe();
        }
        return held;
    }

    // The light text of the pages (names, menus, dialogs) read alone: the
    // tiles' borders and shades around it put the reader off.
    std::vector<tour::Word> read(const tour::Image& shot)
    {
        std::vector<tour::Word> words = tour::readWords(tour::lightTextOnly(shot), home_.path().toStdString(), 2);
        lastRead_ = tour::joinWords(words);
        return words;
    }

    std::unique_ptr<TestHost> host_;
    Program program_;
    std::string lastRead_;
};

// An application without art shows the placeholder with its name over it;
// one with art shows the art at the tile's size, and its name nowhere.
TEST_F(AppGridTour, ShowsThePlaceholderWithTheNameAndTheArtServed)
{
    startHost(false);
    ASSERT_FALSE(HasFatalFailure());
    openAppGrid();
    ASSERT_FALSE(HasFatalFailure());
    tour::Rect name;
    tour::Rect art;
    ASSERT_TRUE(waitForScreen("placeholder-and-art", [&](const tour::Image& shot) {
        art = artBounds(shot);
        name = tour::findPhrase(read(shot), {"Desktop"});
        return !art.empty() && !name.empty();
    }));
    // The name stands on the placeholder, the tile left of the art.
    EXPECT_LT(name.right(), art.x);
    EXPECT_GT(name.bottom(), art.y);
    EXPECT_LT(name.y, art.bottom());
    EXPECT_TRUE(host_->has("ASSET appid=2 reply=png:300x400:d02020"));
    EXPECT_TRUE(host_->has("ASSET appid=1 reply=404"));
    // Nothing runs: no overlay over the art.
    EXPECT_TRUE(waitForOverlay(false));
}

// Return on a tile streams its application; the disconnect keys end the
// stream and the tile shows the running overlay; Return on it opens the
// menu, whose first entry resumes.
TEST_F(AppGridTour, LaunchesEndsAndResumesFromTheMenu)
{
    startHost(true);
    ASSERT_FALSE(HasFatalFailure());
    openAppGrid();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitForOverlay(false));
    // Sorted by name: Desktop first, Red Rocket second.
    ASSERT_TRUE(screen_->press(program_, "Right"));
    ASSERT_TRUE(screen_->press(program_, "Right"));
    ASSERT_TRUE(screen_->press(program_, "Return"));
    EXPECT_EQ(nextLaunch(), "launch 2");
    expectPattern("app-grid-launch");
    disconnectByKeys();

    ASSERT_TRUE(waitForOverlay(true));
    EXPECT_EQ(host_->currentGame(), 2);
    ASSERT_TRUE(screen_->press(program_, "Return"));
    ASSERT_TRUE(waitForScreen("resume-menu", [&](const tour::Image& shot) {
        return !tour::findPhrase(read(shot), {"Resume", "Game"}).empty();
    }));
    ASSERT_TRUE(screen_->press(program_, "Return"));
    EXPECT_EQ(nextLaunch(), "resume 2");
    expectPattern("app-grid-resume");
    disconnectByKeys();
    ASSERT_TRUE(waitForOverlay(true));
}

// With one application running, launching another asks to quit it; Yes
// quits it on the host and then launches the one chosen.
TEST_F(AppGridTour, LaunchingAnotherAppQuitsTheRunningOneFirst)
{
    startHost(true, {"running 2"});
    ASSERT_FALSE(HasFatalFailure());
    openAppGrid();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitForOverlay(true));
    ASSERT_TRUE(screen_->press(program_, "Right"));
    ASSERT_TRUE(screen_->press(program_, "Return"));
    ASSERT_TRUE(waitForScreen("quit-question", [&](const tour::Image& shot) {
        const std::vector<tour::Word> words = read(shot);
        return !tour::findPhrase(words, {"Are", "you", "sure"}).empty() &&
               !tour::findPhrase(words, {"Red", "Rocket"}).empty();
    }));
    EXPECT_EQ(host_->currentGame(), 2);
    ASSERT_TRUE(screen_->press(program_, "Return"));

    // In this order: the quit, then the launch.
    std::vector<std::string> seen;
    std::string line;
    while (seen.size() < 2 && host_->take("", line, 120s)) {
        if (line.rfind("CANCEL", 0) == 0) {
            seen.push_back(line);
        }
        else if (line.rfind("LAUNCH ", 0) == 0) {
            const auto fields = linetest::lineFields(line);
            seen.push_back("LAUNCH " + fields.at("verb") + " " + fields.at("appid"));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"CANCEL", "LAUNCH launch 1"}));
    expectPattern("app-grid-after-quit");
    disconnectByKeys();
    EXPECT_EQ(host_->currentGame(), 1);
}

// The host going away while its applications are shown takes the page back
// to the host grid.
TEST_F(AppGridTour, AHostThatGoesAwayTakesThePageBackToTheHosts)
{
    startHost(false);
    ASSERT_FALSE(HasFatalFailure());
    openAppGrid();
    ASSERT_FALSE(HasFatalFailure());
    host_->kill();
    EXPECT_TRUE(waitForScreen("host-grid-again", [&](const tour::Image& shot) {
        const std::vector<tour::Word> words = read(shot);
        const tour::Rect name = tour::findPhrase(words, {kHostName});
        // The host's tile, its monitor drawn above its name, and no
        // application left.
        return !name.empty() && tour::findPhrase(words, {"Desktop"}).empty() &&
               !tour::boundsOf(shot, shot.clip({name.centerX() - 120, name.y - 260, 240, 255}), 0xFFFFFF, 40)
                    .empty() &&
               artBounds(shot).empty();
    }));
    EXPECT_TRUE(program_.running());
}

} // namespace
