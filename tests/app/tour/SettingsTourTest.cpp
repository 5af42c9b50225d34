// The settings page used as a person would: the real program on an X server
// of the test's own, the page opened from the toolbar or by the Menu key, its
// controls reached by Tab and changed by keys typed through xdotool, the page
// left by Back, by closing the window or by SIGTERM. What the program stored
// is read from its settings file: nothing while the page is shown, exactly
// the changes once it is left; they survive a restart, and a stream launched
// afterwards asks the host for them.
#include "../cli/CliTestSupport.h"
#include "SettingsPage.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTextStream>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace clitest;

using settingspage::differences;
using settingspage::Store;
using settingspage::tabsTo;
using settingspage::title;

// What a window manager sends when its close button is pressed: the
// WM_DELETE_WINDOW message of the ICCCM, which the window must have asked
// for. Exits 2 when it did not, 1 with the error on stdout when X failed.
enum class Opener { MenuKey, ToolbarButton };
enum class Leave { Back, CloseWindow, Sigterm };

class SettingsTour : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = Screen::missingTool();
        if (!missing.empty()) {
            GTEST_SKIP() << missing << " is not installed";
        }
        // The page as described by kTabOrder, in English.
        setenv("HAS_DESKTOP_ENVIRONMENT", "1", 1);
        setenv("LANG", "C.UTF-8", 1);
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        unsetenv("LANGUAGE");
    }

    // privateNetwork: in a network namespace of the test's own (a known host
    // is woken by broadcasts).
    bool setUpScreen(bool privateNetwork)
    {
        if (privateNetwork && !mdnstest::enterPrivateNetwork()) {
            return false;
        }
        // After entering the namespace: the X server's socket lives there.
        screen_ = std::make_unique<Screen>();
        EXPECT_TRUE(screen_->ready()) << "Xvfb did not start";
        EXPECT_TRUE(home_.valid());
        display_ = getenv("DISPLAY") != nullptr ? getenv("DISPLAY") : "";
        x_ = std::make_unique<tour::XSession>(display_);
        return screen_->ready() && home_.valid() && x_->open();
    }

    void seed(const Store& values)
    {
        QSettings settings(home_.configFile(), QSettings::NativeFormat);
        for (const auto& [key, value] : values) {
            settings.setValue(QString::fromStdString(key), QString::fromStdString(value));
        }
        settings.sync();
    }

    // The program's preferences as its settings file holds them now.
    Store stored() const { return settingspage::stored(home_.configFile()); }

    void startProgram()
    {
        program_ = std::make_unique<Program>();
        program_->start(home_, {});
        ASSERT_TRUE(program_->waitForLog(programtest::kReadyLine)) << program_->describe();
        window_ = x_->windowOf(static_cast<pid_t>(program_->pid()), 60s);
        ASSERT_NE(window_, 0u) << "no window of the program on the screen";
        ASSERT_TRUE(screen_->focus(*program_));
        // The pointer off the window: no tooltip of a control under it.
        ASSERT_TRUE(xdotool({"mousemove", "1279", "719"}));
    }

    bool xdotool(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        const tour::RunResult result = tour::run(argv, 30s, {{"DISPLAY", display_}});
        return result.finished && result.status == 0;
    }

    // A key pressed `times` times in one go, as fast as a held key repeats.
    bool press(const std::string& key, int times = 1)
    {
        std::vector<std::string> args = {"key", "--delay", "30"};
        for (int i = 0; i < times; i++) {
            args.push_back(key);
        }
        return xdotool(args);
    }

    tour::Image shot() { return screen_->shot(*program_); }

    bool settingsShown(const tour::Image& shot) { return title(shot, home_.path().toStdString()) == "Settings"; }

    // Screenshots until the check holds; the last one is written out when it
    // never does.
    bool waitForScreen(const std::string& what, const std::function<bool(const tour::Image&)>& check,
                       milliseconds limit = 60s)
    {
        const bool held = tour::waitUntil(
            [&] {
                last_ = shot();
                return check(last_);
            },
            limit, 200ms);
        if (!held) {
            ADD_FAILURE() << "never on the screen: " << what
                          << " (last screenshot: " << screen_->keepLastShot("settings-" + what) << ")\n"
                          << program_->describe();
        }
        return held;
    }

    // Until two screenshots a moment apart are the same: animations (a
    // page's transition, the scrolling to the focused control) are over.
    tour::Image settled() { return screen_->settled(*program_, 300ms); }

    void openSettings(Opener opener)
    {
        settled();
        if (opener == Opener::MenuKey) {
            ASSERT_TRUE(press("Menu"));
        }
        else {
            // The gear at the toolbar's right end: the rightmost white there.
            const tour::Image page = shot();
            const tour::Rect gear =
                tour::boundsOf(page, page.clip({page.width - 60, 5, 60, 50}), 0xFFFFFF, 30);
            ASSERT_FALSE(gear.empty()) << "no settings button (screenshot: " << screen_->keepLastShot("no-gear")
                                       << ")";
            ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(window_), std::to_string(gear.centerX()),
                                 std::to_string(gear.centerY()), "click", "1"}));
            ASSERT_TRUE(xdotool({"mousemove", "1279", "719"}));
        }
        ASSERT_TRUE(waitForScreen("page-shown", [&](const tour::Image& s) { return settingsShown(s); }));
    }

    // Tab to the control, then the key that changes it; returns once the
    // change is seen on the screen.
    void change(const std::string& control, const std::string& key)
    {
        ASSERT_TRUE(press("Tab", tabsTo(control)));
        const tour::Image before = settled();
        ASSERT_TRUE(press(key));
        ASSERT_TRUE(waitForScreen("changed-" + control, [&](const tour::Image& now) {
            return tour::differingShare(before, now, {0, 0, now.width, now.height}, 8) > 0.0;
        })) << "the change of " << control << " by " << key << " is not seen on the screen: the control is not shown"
            << " or the key went elsewhere";
        settled();
    }

    // Back (Escape) while the page is shown returns to the page below, whose
    // title is `below`.
    void back(const std::string& below = "Computers")
    {
        ASSERT_TRUE(press("Escape"));
        std::string read;
        ASSERT_TRUE(waitForScreen("page-left", [&](const tour::Image& s) {
            read = title(s, home_.path().toStdString());
            return read == below;
        })) << "the title read: " << read;
    }

    // Leaves the page; for a way that ends the program, waits for its end.
    void leave(Leave how)
    {
        switch (how) {
        case Leave::Back:
            back();
            return;
        case Leave::CloseWindow: {
            // A failed request (the window just replaced by one under another
            // X id) is tried again; a window that does not take it is not.
            tour::CloseRequest sent = tour::CloseRequest::Failed;
            for (int attempt = 0; attempt < 3 && sent == tour::CloseRequest::Failed && program_->running(); attempt++) {
                sent = x_->requestClose(x_->windowOf(static_cast<pid_t>(program_->pid()), 10s));
            }
            ASSERT_TRUE(!program_->running() || sent == tour::CloseRequest::Sent)
                << "WM_DELETE_WINDOW not sent"
                << (sent == tour::CloseRequest::NotTaken ? ": the window does not take it" : "");
            break;
        }
        case Leave::Sigterm:
            program_->signal(SIGTERM);
            break;
        }
        EXPECT_EQ(program_->waitExit(60s), 0) << program_->describe();
    }

    // Until the settings file holds every value of `want`.
    bool waitForStored(const Store& want)
    {
        return tour::waitUntil(
            [&] {
                const Store now = stored();
                for (const auto& [key, value] : want) {
                    const auto it = now.find(key);
                    if (it == now.end() || it->second != value) {
                        return false;
                    }
                }
                return true;
            },
            30s);
    }

    // The program started, the page opened and left by Back unchanged: the
    // settings file then holds every preference as the page showed it.
    Store baseline()
    {
        startProgram();
        if (HasFatalFailure()) {
            return {};
        }
        openSettings(Opener::MenuKey);
        back();
        EXPECT_TRUE(waitForStored({{"defaultver", "2"}})) << "nothing stored after Back";
        return stored();
    }

    std::unique_ptr<Screen> screen_;
    Home home_;
    std::string display_;
    std::unique_ptr<tour::XSession> x_;
    std::unique_ptr<Program> program_;
    unsigned long window_ = 0;
    tour::Image last_;
};

// --- One preference changed and the page left -----------------------------

struct Row {
    const char* name;
    Store seeds;
    Opener opener;
    std::string control;
    std::string key;
    Leave leave;
    // Every key whose stored value changes, with its new value.
    Store changes;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

class SettingsRow : public SettingsTour, public ::testing::WithParamInterface<Row> {};

// The page writes its preferences to memory at once and to the settings
// file only when it is left: while it is shown the file holds what it held
// before; after Back, closing the window or SIGTERM it holds exactly the
// change (and what the change implies), nothing else.
TEST_P(SettingsRow, StoresTheChangeWhenThePageIsLeft)
{
    const Row& row = GetParam();
    ASSERT_TRUE(setUpScreen(false));
    seed(row.seeds);
    const Store before = baseline();
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& [key, value] : row.seeds) {
        EXPECT_EQ(before.count(key) ? before.at(key) : "(none)", value) << "the page changed " << key << " on opening";
    }

    openSettings(row.opener);
    ASSERT_FALSE(HasFatalFailure());
    change(row.control, row.key);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(differences(stored(), before), "") << "stored while the page is still shown";

    leave(row.leave);
    ASSERT_FALSE(HasFatalFailure());
    Store want = before;
    for (const auto& [key, value] : row.changes) {
        want[key] = value;
    }
    if (row.leave == Leave::Back) {
        EXPECT_TRUE(waitForStored(row.changes));
    }
    EXPECT_EQ(differences(stored(), want), "");
    if (row.leave == Leave::Back) {
        program_->signal(SIGTERM);
        EXPECT_EQ(program_->waitExit(60s), 0) << program_->describe();
        EXPECT_EQ(differences(stored(), want), "") << "changed again at the program's end";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Controls, SettingsRow,
    ::testing::Values(
        // A plain check box; frame pacing, on before, goes off with V-Sync.
        Row{"VSyncOffByBack", {{"framepacing", "true"}}, Opener::MenuKey, "vsync", "space", Leave::Back,
            {{"vsync", "false"}, {"framepacing", "false"}}},
        // Checked means the host's speakers are muted: the preference is the
        // negation.
        Row{"MuteHostSpeakersByClosingTheWindow", {}, Opener::ToolbarButton, "hostaudio", "space",
            Leave::CloseWindow, {{"hostaudio", "true"}}},
        // Stored under the key of its old name.
        Row{"RemoteDesktopMouseBySigterm", {}, Opener::MenuKey, "mouseacceleration", "space", Leave::Sigterm,
            {{"mouseacceleration", "true"}}},
        // Right chooses the next entry of a drop-down list.
        Row{"SurroundSoundByBack", {}, Opener::ToolbarButton, "audiocfg", "Right", Leave::Back,
            {{"audiocfg", "1"}}},
        // With the bitrate adjusted automatically, 60 FPS doubles it.
        Row{"SixtyFpsWithItsBitrateBySigterm",
            {{"width", "1280"}, {"height", "720"}, {"fps", "30"}, {"bitrate", "5000"}, {"autoadjustbitrate", "true"}},
            Opener::MenuKey, "fps", "Right", Leave::Sigterm, {{"fps", "60"}, {"bitrate", "10000"}}},
        // A step of the slider, which ends the automatic bitrate.
        Row{"BitrateSliderByClosingTheWindow", {}, Opener::MenuKey, "bitrate", "Right", Leave::CloseWindow,
            {{"bitrate", "10500"}, {"autoadjustbitrate", "false"}}},
        // Far down the right column: Tab scrolls the page to it.
        Row{"PerformanceOverlayByBack", {}, Opener::MenuKey, "showperfoverlay", "space", Leave::Back,
            {{"showperfoverlay", "true"}}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// --- A restart --------------------------------------------------------------

// Two preferences changed and the program quit: the next start shows them
// (its page's initialisation keeps them, and one more Right and Space go on
// from them).
TEST_F(SettingsTour, ChangesSurviveARestart)
{
    ASSERT_TRUE(setUpScreen(false));
    const Store before = baseline();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(before.at("audiocfg"), "0");
    ASSERT_EQ(before.at("reversescroll"), "false");

    openSettings(Opener::MenuKey);
    change("audiocfg", "Right");
    ASSERT_FALSE(HasFatalFailure());
    // On from the audio list to the reverse-scrolling box.
    ASSERT_TRUE(press("Tab", tabsTo("reversescroll") - tabsTo("audiocfg")));
    const tour::Image unchanged = settled();
    ASSERT_TRUE(press("space"));
    ASSERT_TRUE(waitForScreen("reversescroll-checked", [&](const tour::Image& now) {
        return tour::differingShare(unchanged, now, {0, 0, now.width, now.height}, 8) > 0.0;
    }));
    back();
    Store changed = before;
    changed["audiocfg"] = "1";
    changed["reversescroll"] = "true";
    EXPECT_TRUE(waitForStored(changed));
    // Escape on the host grid asks whether to quit; Return answers Yes.
    const tour::Image grid = settled();
    ASSERT_TRUE(press("Escape"));
    ASSERT_TRUE(waitForScreen("quit-question", [&](const tour::Image& now) {
        return tour::differingShare(grid, now, {0, 0, now.width, now.height}, 8) > 0.0;
    }));
    settled();
    ASSERT_TRUE(press("Return"));
    ASSERT_EQ(program_->waitExit(60s), 0) << program_->describe();
    EXPECT_EQ(differences(stored(), changed), "");

    // A preference the page does not show, taken out: its return tells that
    // the next Back saved.
    {
        QSettings settings(home_.configFile(), QSettings::NativeFormat);
        settings.remove("packetsize");
    }
    ASSERT_EQ(stored().count("packetsize"), 0u);

    startProgram();
    ASSERT_FALSE(HasFatalFailure());
    openSettings(Opener::MenuKey);
    back();
    // Leaving saves again: what the page read back is what was stored.
    EXPECT_TRUE(waitForStored({{"packetsize", "0"}}));
    EXPECT_EQ(differences(stored(), changed), "") << "the page's initialisation changed the stored preferences";

    openSettings(Opener::ToolbarButton);
    change("audiocfg", "Right");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(press("Tab", tabsTo("reversescroll") - tabsTo("audiocfg")));
    const tour::Image checked = settled();
    ASSERT_TRUE(press("space"));
    ASSERT_TRUE(waitForScreen("reversescroll-unchecked", [&](const tour::Image& now) {
        return tour::differingShare(checked, now, {0, 0, now.width, now.height}, 8) > 0.0;
    }));
    leave(Leave::Sigterm);
    // From 5.1 the next entry is 7.1; the checked box unchecks.
    changed["audiocfg"] = "2";
    changed["reversescroll"] = "false";
    EXPECT_EQ(differences(stored(), changed), "");
}

// --- A stream started after the page ---------------------------------------

const char* const kAppName = "Desktop";

class SettingsStreamTour : public SettingsTour {
protected:
    // The light text of the pages read alone: the tiles' borders and shades
    // around it put the reader off.
    std::vector<tour::Word> read(const tour::Image& shot)
    {
        return tour::readWords(tour::lightTextOnly(shot), home_.path().toStdString(), 2);
    }
};

// From a paired host's application grid: the settings opened by the toolbar
// button, 720p and 30 FPS chosen by keys in place of 1080p at 60, Back, the
// application launched. The host is asked for that mode and streams at the
// bitrate the page stored for it.
TEST_F(SettingsStreamTour, ALaunchAfterThePageUsesItsChoices)
{
    if (!tour::installed("tesseract")) {
        GTEST_SKIP() << "tesseract is not installed";
    }
    if (!setUpScreen(true)) {
        GTEST_SKIP() << "no network namespace allowed here";
    }
    ASSERT_TRUE(TestHost::encodeClip("h264:1280x720x30:5000"));
    TestHost host({"--app", std::string("1:") + kAppName});
    ASSERT_TRUE(host.ready());
    pairWith(home_, host, *screen_);
    ASSERT_FALSE(HasFatalFailure());
    seed({{"width", "1920"}, {"height", "1080"}, {"fps", "60"}, {"bitrate", "20000"}, {"autoadjustbitrate", "true"}});

    startProgram();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitForScreen("host-online", [&](const tour::Image& s) {
        const tour::Rect name = tour::findPhrase(read(s), {kHostName});
        return !name.empty() && tour::hostMonitorIsEmpty(s, name);
    }, 180s));
    ASSERT_TRUE(press("Right"));
    ASSERT_TRUE(press("Return"));
    ASSERT_TRUE(waitForScreen("app-grid", [&](const tour::Image& s) {
        return !tour::findPhrase(read(s), {kAppName}).empty();
    }, 180s));

    openSettings(Opener::ToolbarButton);
    ASSERT_FALSE(HasFatalFailure());
    const Store before = stored();
    // 1080p is the second entry, 60 FPS the second: Left chooses the first.
    change("resolution", "Left");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(press("Tab"));
    const tour::Image at60 = settled();
    ASSERT_TRUE(press("Left"));
    ASSERT_TRUE(waitForScreen("fps-chosen", [&](const tour::Image& now) {
        return tour::differingShare(at60, now, {0, 0, now.width, now.height}, 8) > 0.0;
    }));
    settled();
    EXPECT_EQ(differences(stored(), before), "") << "stored while the page is still shown";

    back(kHostName);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(waitForStored({{"width", "1280"}, {"height", "720"}, {"fps", "30"}, {"bitrate", "5000"}}))
        << "width=" << stored()["width"] << " height=" << stored()["height"] << " fps=" << stored()["fps"]
        << " bitrate=" << stored()["bitrate"];
    ASSERT_TRUE(waitForScreen("app-grid-again", [&](const tour::Image& s) {
        return !tour::findPhrase(read(s), {kAppName}).empty();
    }));

    // The one tile: an arrow selects it, Return launches it.
    ASSERT_TRUE(press("Right"));
    ASSERT_TRUE(press("Return"));
    std::string line;
    ASSERT_TRUE(host.take("LAUNCH ", line, 120s)) << program_->describe();
    auto launch = linetest::lineFields(line);
    EXPECT_EQ(launch["verb"], "launch");
    EXPECT_EQ(launch["mode"], "1280x720x30");
    auto stream = host.awaitStream();
    EXPECT_EQ(stream["width"], "1280");
    EXPECT_EQ(stream["height"], "720");
    EXPECT_EQ(stream["fps"], "30");
    EXPECT_EQ(stream["bitrate"], "5000");
}

} // namespace
