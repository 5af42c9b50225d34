// The fixture of the tours that stream: the real program on an X server of
// the test's own, driven only by keys typed through xdotool, against the
// test host in a network namespace of the test's own. Every step waits a
// bounded time and names itself when it fails; each leaves a screenshot in
// the build's tour-screenshots/<suite>/<test> folder.
#pragma once

#include "../cli/CliTestSupport.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSettings>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace streamtour {

using namespace clitest;
using namespace std::chrono_literals;

// A small stream: the machine running the tests is shared.
const char* const kClip = "h264:640x360x30:1000";
// Longer than the gap between the frozen check's screenshots, so two of
// them never show the same frame of the loop.
const char* const kClipSeconds = "2";
// How long the stream is watched, and how far apart its screenshots are.
constexpr int kStreamSeconds = 5;
constexpr milliseconds kShotGap = 1s;
// The bound of every step but the first screens of an ASan build starting.
constexpr milliseconds kStepLimit = 90s;
// The share of pixels that must change from one screenshot of the stream
// to the next: the test pattern's moving parts cover far more than this,
// encoder noise on a still picture far less.
constexpr double kMovingShare = 0.01;
// The share of strongly coloured pixels of the test pattern; the pages and
// a black window have next to none.
constexpr double kPatternShare = 0.2;

// What a sanitizer prints when it finds something (UBSan's "runtime error"
// included: the ASan build checks undefined behaviour as well).
const char* const kSanitizerMarks[] = {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                                       "runtime error:"};

class StreamTour : public OnScreen<::testing::Test> {
protected:
    void SetUp() override
    {
        if (!tour::installed("tesseract")) {
            GTEST_SKIP() << "tesseract is not installed";
        }
        OnScreen::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const char* build = getenv("QV_BINARY_DIR");
        shotDir_ = std::string(build != nullptr ? build : "/tmp") + "/tour-screenshots/" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "/" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::error_code ignored;
        std::filesystem::remove_all(shotDir_, ignored);
        std::filesystem::create_directories(shotDir_, ignored);
    }

    // Whatever step the tour reached, a sanitizer's report in the
    // program's output fails it.
    void TearDown() override { expectNoSanitizerReport(); }

    // The run of the program so far printed no sanitizer report.
    void expectNoSanitizerReport()
    {
        const std::string output = program_.out().toStdString() + program_.err().toStdString();
        for (const char* mark : kSanitizerMarks) {
            EXPECT_EQ(output.find(mark), std::string::npos)
                << "a sanitizer report in the program's output:\n" << output;
        }
    }

    // Starts a step: its name is in every failure message until the next.
    void step(const std::string& name)
    {
        stepNumber_++;
        step_ = name;
    }

    // Writes what the step saw, numbered in the tour's order.
    std::string keep(const tour::Image& shot, const std::string& suffix = "")
    {
        char number[8];
        snprintf(number, sizeof(number), "%02d-", stepNumber_);
        const std::string path = shotDir_ + "/" + number + step_ + suffix + ".ppm";
        shot.writePpm(path);
        return path;
    }

    // Screenshots of the program's window until the check holds; the last
    // one is kept either way.
    bool waitForScreen(const std::function<bool(const tour::Image&)>& check, milliseconds limit = kStepLimit)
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
        lastShot_ = shot;
        const std::string path = keep(shot, held ? "" : "-last");
        if (!held) {
            ADD_FAILURE() << "step '" << step_ << "': never on the screen within " << limit.count() / 1000
                          << " s (last screenshot: " << path << ")\nlast text read:\n"
                          << lastRead_ << "\n"
                          << program_.describe();
        }
        return held;
    }

    bool waitForPhrase(const std::vector<std::string>& phrase)
    {
        return waitForScreen([&](const tour::Image& shot) { return !tour::findPhrase(read(shot), phrase).empty(); });
    }

    // Keys (xdotool names) pressed, or text typed, into the program's window.
    bool press(const std::string& keys)
    {
        const bool pressed = screen_->press(program_, keys);
        EXPECT_TRUE(pressed) << "step '" << step_ << "': xdotool could not press " << keys;
        return pressed;
    }
    bool type(const std::string& text)
    {
        const bool typed = screen_->type(program_, text);
        EXPECT_TRUE(typed) << "step '" << step_ << "': xdotool could not type " << text;
        return typed;
    }

    // A line the host reports, within the step's bound.
    bool hostSays(const std::string& prefix, std::string* line = nullptr)
    {
        std::string taken;
        if (!host_->take(prefix, taken, kStepLimit)) {
            ADD_FAILURE() << "step '" << step_ << "': the host never reported \"" << prefix << "\"\n"
                          << program_.describe();
            return false;
        }
        if (line != nullptr) {
            *line = taken;
        }
        return true;
    }

    // The light text of the pages (names, menus, dialogs) read alone: the
    // tiles' borders and shades around it put the reader off.
    std::vector<tour::Word> read(const tour::Image& shot)
    {
        std::vector<tour::Word> words = tour::readWords(tour::lightTextOnly(shot), home_.path().toStdString(), 2);
        lastRead_ = tour::joinWords(words);
        return words;
    }

    // The name of a window as the window manager would show it.
    static std::string windowName(unsigned long window)
    {
        const tour::RunResult result = tour::run({"xdotool", "getwindowname", std::to_string(window)}, 30s);
        std::string name = result.output;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
            name.pop_back();
        }
        return name;
    }

    // The test host, its clip made ahead (encoding while the program waits
    // for its first frame could outlast its patience), with two
    // applications and whatever the test adds. With a launcher it is started
    // through it (into another network namespace, say), serving on
    // bindAddress.
    void startHost(const std::vector<std::string>& extra = {}, const std::vector<std::string>& launcher = {},
                   const std::string& bindAddress = "")
    {
        step("host-started");
        const tour::RunResult clip = tour::run({TEST_HOST_PATH, "--cache-dir", CLI_CLIP_DIR, "--clip-seconds",
                                                kClipSeconds, "--encode-clip", kClip},
                                               300s);
        ASSERT_TRUE(clip.finished && clip.status == 0) << "step '" << step_ << "': the clip was not made";
        std::vector<std::string> args{"--hold-pairing", "--clip-seconds", kClipSeconds,
                                      "--app",          "1:Desktop",      "--app",
                                      "2:Red Rocket"};
        args.insert(args.end(), extra.begin(), extra.end());
        host_ = launcher.empty() ? std::make_unique<TestHost>(args)
                                 : std::make_unique<TestHost>(launcher, bindAddress, args);
        ASSERT_TRUE(host_->ready()) << "step '" << step_ << "': the test host did not start";
    }

    // The program on its empty host grid, set for a small stream. With
    // mdns it browses for hosts (the test's namespace holds only its own),
    // and its grid may show one at once: only the window is waited for.
    void startProgram(bool mdns = false)
    {
        step("program-started");
        {
            QSettings settings(home_.configFile(), QSettings::NativeFormat);
            settings.setValue("width", 640);
            settings.setValue("height", 360);
            settings.setValue("fps", 30);
            settings.setValue("bitrate", 1000);
            if (mdns) {
                settings.setValue("mdns", true);
            }
            settings.sync();
        }
        restartProgram();
        if (!mdns) {
            ASSERT_TRUE(waitForPhrase({"Automatic", "PC", "discovery"}));
        }
    }

    // The program started (again) on its host grid, its settings as they
    // are.
    void restartProgram()
    {
        program_.start(home_, {}, {}, programEnvironment_);
        ASSERT_TRUE(program_.waitForLog(programtest::kReadyLine, 180s))
            << "step '" << step_ << "': the host grid never showed\n"
            << program_.describe();
        mainWindow_ = screen_->window(program_, 60s);
        ASSERT_NE(mainWindow_, 0u) << "step '" << step_ << "': no window of the program on the screen";
    }

    // Ctrl+N, the address, Return: the host's tile, locked until paired.
    // An arrow selects the tile, Return asks to pair: the dialog shows the
    // PIN, which is typed on the host. Then Return on the paired host opens
    // its applications.
    void pairAndOpenApps()
    {
        step("host-added");
        ASSERT_TRUE(press("ctrl+n"));
        ASSERT_TRUE(waitForPhrase({"Enter", "the", "IP", "address"}));
        ASSERT_TRUE(type(host_->address()));
        ASSERT_TRUE(press("Return"));
        ASSERT_TRUE(waitForLockedHost());

        step("pin-shown");
        const std::string pin = askForPin();
        ASSERT_FALSE(pin.empty());

        step("paired");
        confirmPaired(pin);
        ASSERT_FALSE(HasFatalFailure());

        step("app-grid");
        ASSERT_TRUE(press("Return"));
        ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return onAppGrid(read(shot)); }));
    }

    // The host's tile, online and locked (not paired yet).
    bool waitForLockedHost()
    {
        return waitForScreen([&](const tour::Image& shot) {
            const tour::Rect name = tour::findPhrase(read(shot), {kHostName});
            return !name.empty() && tour::whiteInsideHostMonitor(shot, name) > 300;
        });
    }

    // An arrow selects the host's tile, Return asks to pair: the PIN the
    // dialog shows, or empty with the failure reported.
    std::string askForPin()
    {
        std::string pin;
        if (!press("Right") || !press("Return")) {
            return {};
        }
        waitForScreen([&](const tour::Image& shot) {
            pin = tour::readPin(shot, home_.path().toStdString());
            return !pin.empty();
        });
        return pin;
    }

    // The PIN typed on the host: it pairs, the dialog goes and the host's
    // tile shows neither lock nor warning.
    void confirmPaired(const std::string& pin)
    {
        host_->command("pin " + pin);
        ASSERT_TRUE(hostSays("PAIRED")) << "the PIN read off the screen was " << pin;
        ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) {
            const std::vector<tour::Word> words = read(shot);
            const tour::Rect name = tour::findPhrase(words, {kHostName});
            return tour::findPhrase(words, {"Please", "enter"}).empty() && !name.empty() &&
                   tour::hostMonitorIsEmpty(shot, name);
        }));
    }

    // The host started, the program started, paired, Desktop launched: its
    // stream window, or 0 with the failure reported.
    unsigned long streamDesktop(std::string* launch = nullptr)
    {
        std::string taken;
        const auto ready = [&] { return !HasFatalFailure(); };
        startHost();
        if (ready()) {
            startProgram();
        }
        if (ready()) {
            pairAndOpenApps();
        }
        if (ready()) {
            launchDesktop(&taken);
        }
        if (launch != nullptr) {
            *launch = taken;
        }
        return ready() ? awaitStreamWindow() : 0;
    }

    // Ctrl+Alt+Shift+Q until the host sees the stream end; it had sent
    // audio.
    void leaveStream()
    {
        ASSERT_TRUE(screen_->pressUntil(program_, "ctrl+alt+shift+q", [&] { return host_->has("ENDED ", 200ms); },
                                        kStepLimit))
            << "step '" << step_ << "': the host never saw the stream end\n"
            << program_.describe();
        std::string audio;
        ASSERT_TRUE(hostSays("AUDIO ", &audio));
        EXPECT_GT(atol(linetest::lineFields(audio)["packets"].c_str()), 0) << "no audio sent: " << audio;
    }

    // Sorted by name, Desktop first: an arrow selects it, Return launches
    // it. Returns the host's launch line.
    void launchDesktop(std::string* launch)
    {
        step("launched");
        ASSERT_TRUE(press("Right"));
        ASSERT_TRUE(press("Return"));
        ASSERT_TRUE(hostSays("LAUNCH ", launch));
    }

    // The stream's window, showing the test pattern; it replaces the main
    // one, titled with the host's name.
    unsigned long awaitStreamWindow()
    {
        const unsigned long streamWindow = screen_->awaitPattern(program_, kStepLimit);
        const std::string firstPath = keep(screen_->grab(streamWindow != 0 ? streamWindow : mainWindow_));
        EXPECT_NE(streamWindow, 0u) << "step '" << step_ << "': the stream window never showed the test pattern "
                                    << "(last screenshot: " << firstPath << ")\n"
                                    << program_.describe();
        if (streamWindow == 0) {
            return 0;
        }
        EXPECT_NE(streamWindow, mainWindow_) << "the pattern is in the main window, not a stream window of its own";
        EXPECT_EQ(windowName(streamWindow), kHostName);
        return streamWindow;
    }

    // An error dialog's Ok by Return; it is gone before anything else is
    // pressed (a key pressed while it closes goes to it).
    void closeDialog(const std::vector<std::string>& phrase)
    {
        step("dialog-closed");
        ASSERT_TRUE(press("Return"));
        ASSERT_TRUE(
            waitForScreen([&](const tour::Image& shot) { return tour::findPhrase(read(shot), phrase).empty(); }));
    }

    // From the hosts page: Escape asks to quit, Return answers Yes, and the
    // program ends by itself with 0.
    void quitFromHosts()
    {
        step("program-quit");
        ASSERT_TRUE(press("Escape"));
        ASSERT_TRUE(waitForPhrase({"Are", "you", "sure", "you", "want", "to", "quit"}));
        ASSERT_TRUE(press("Return"));
        EXPECT_EQ(program_.waitExit(kStepLimit), 0) << "step '" << step_ << "': the program did not end by itself\n"
                                                    << program_.describe();
    }

    static bool onAppGrid(const std::vector<tour::Word>& words)
    {
        return !tour::findPhrase(words, {"Desktop"}).empty() && !tour::findPhrase(words, {"Rocket"}).empty();
    }
    static bool onHosts(const std::vector<tour::Word>& words)
    {
        return !tour::findPhrase(words, {kHostName}).empty() && tour::findPhrase(words, {"Rocket"}).empty();
    }

    std::unique_ptr<TestHost> host_;
    // Variables the program gets on top of its home's.
    std::map<QString, QString> programEnvironment_;
    Program program_;
    unsigned long mainWindow_ = 0;
    std::string shotDir_;
    std::string step_ = "setup";
    int stepNumber_ = 0;
    std::string lastRead_;
    // The screenshot waitForScreen took last.
    tour::Image lastShot_;
};

} // namespace streamtour
