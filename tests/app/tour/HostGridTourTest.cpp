// The program as a person uses it: its real window on an X server of the
// test's own, keys typed from outside (xdotool), what it shows read back off
// screenshots (tesseract for text, pixels for icons). The host is the test
// host program; pairing goes by the PIN read off the screen and typed on the
// host, as a person would type it.
#include "../../protocol/LineProcess.h"
#include "../main/ProgramRun.h"
#include "../mdns/AvahiPeer.h"
#include "../mdns/MdnsNamespace.h"
#include "TourHarness.h"

#include <gtest/gtest.h>

#include <QSettings>

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using programtest::ProgramHome;
using programtest::ProgramRun;

constexpr auto kScreenLimit = 180s;
const char* const kHostName = "TOURHOST";

class HostGridTour : public ::testing::Test {
protected:
    // privateNetwork: the test runs in a network namespace of its own (the
    // program's mDNS then reaches nothing else); false when not allowed here.
    bool setUpScreen(bool privateNetwork)
    {
        for (const char* tool : {"Xvfb", "xdotool", "tesseract"}) {
            if (!tour::installed(tool)) {
                skipReason_ = std::string(tool) + " is not installed";
                return false;
            }
        }
        if (privateNetwork && !mdnstest::enterPrivateNetwork()) {
            skipReason_ = "no network namespace allowed here";
            return false;
        }
        // After entering the namespace: the server's socket lives there.
        xvfb_ = std::make_unique<streamtest::XvfbServer>("1600x900x24");
        EXPECT_TRUE(xvfb_->running()) << "Xvfb did not start";
        x_ = std::make_unique<tour::XSession>(xvfb_->display());
        keyboard_ = std::make_unique<tour::Keyboard>(xvfb_->display());
        return xvfb_->running() && x_->open() && home_.valid();
    }

    void startHost(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"--hold-pairing", "--hostname", kHostName, "--cache-dir",
                                         home_.path().toStdString() + "/clips"};
        args.insert(args.end(), extra.begin(), extra.end());
        host_ = std::make_unique<linetest::LineProcess>(TEST_HOST_PATH, args);
        ASSERT_TRUE(host_->started());
        std::string ready;
        ASSERT_TRUE(host_->take("READY ", ready, 60000));
        httpPort_ = linetest::lineFields(ready)["http"];
    }

    // Starts the program, waits for its host grid and gives its window the
    // keyboard focus (an X server without a window manager activates no
    // window by itself).
    void startProgram(bool mdns)
    {
        QSettings settings(home_.configFile(), QSettings::NativeFormat);
        settings.setValue("mdns", mdns);
        // No hardware decoder here: its warning would open at a moment of
        // the probe's choosing and take the keys meant for the page. With
        // software decoding chosen by the user none opens.
        settings.setValue("videodec", 2);
        settings.sync();
        program_.start(home_.environment());
        ASSERT_TRUE(program_.waitUntilReady()) << program_.errors().toStdString() << program_.log().toStdString();
        window_ = x_->windowOf(static_cast<pid_t>(program_.pid()), 60s);
        ASSERT_NE(window_, 0u) << "no window of the program on the screen";
        ASSERT_TRUE(keyboard_->focus(window_));
    }

    // Screenshots until the check holds; the last one is kept, and written
    // out when the check never held.
    bool waitForScreen(const std::string& what, const std::function<bool(const tour::Image&)>& check,
                       std::chrono::milliseconds limit = kScreenLimit)
    {
        const bool held = tour::waitUntil(
            [&] {
                shot_ = x_->grab(window_);
                return !shot_.empty() && check(shot_);
            },
            limit, 250ms);
        if (!held) {
            const std::string path = screenshotDir() + "/" + what + ".ppm";
            shot_.writePpm(path);
            ADD_FAILURE() << "never on the screen: " << what << " (last screenshot: " << path << ")\nlast text read:\n"
                          << lastRead_;
        }
        return held;
    }

    std::vector<tour::Word> read(const tour::Image& shot)
    {
        std::vector<tour::Word> words = tour::readWords(shot, workDir(), 2);
        lastRead_ = tour::joinWords(words);
        return words;
    }

    bool waitForPhrase(const std::vector<std::string>& phrase, tour::Rect* where = nullptr)
    {
        std::string name;
        for (const std::string& word : phrase) {
            name += (name.empty() ? "" : "-") + word;
        }
        return waitForScreen(name, [&](const tour::Image& shot) {
            const tour::Rect box = tour::findPhrase(read(shot), phrase);
            if (where != nullptr) {
                *where = box;
            }
            return !box.empty();
        });
    }

    // Adds the test host by its address through the toolbar's New shortcut
    // and waits for its tile; returns where its name is.
    tour::Rect addHostByAddress()
    {
        EXPECT_TRUE(keyboard_->key("ctrl+n"));
        EXPECT_TRUE(waitForPhrase({"Enter", "the", "IP", "address"}));
        EXPECT_TRUE(keyboard_->type("127.0.0.1:" + httpPort_));
        EXPECT_TRUE(keyboard_->key("Return"));
        tour::Rect name;
        EXPECT_TRUE(waitForPhrase({kHostName}, &name));
        return name;
    }

    // The tile's lock: shown while the host is online and not paired.
    bool waitForLock(tour::Rect name, bool shown)
    {
        return waitForScreen(shown ? "lock-shown" : "lock-gone", [&](const tour::Image& shot) {
            const int white = tour::whiteInsideHostMonitor(shot, name);
            return shown ? white > 300 : (white >= 0 && white < 30);
        });
    }

    // An arrow selects the first tile, Return activates it: an unpaired host
    // opens the PIN dialog. Returns the PIN read off it.
    std::string openPinDialog()
    {
        EXPECT_TRUE(keyboard_->key("Right"));
        EXPECT_TRUE(keyboard_->key("Return"));
        std::string pin;
        waitForScreen("pin-dialog", [&](const tour::Image& shot) {
            pin = tour::readPin(shot, workDir());
            return !pin.empty();
        });
        return pin;
    }

    // Escape on the host grid asks whether to quit; Return answers Yes.
    void quitByKeyboard()
    {
        ASSERT_TRUE(keyboard_->key("Escape"));
        ASSERT_TRUE(waitForPhrase({"Are", "you", "sure"}));
        ASSERT_TRUE(keyboard_->key("Return"));
        EXPECT_EQ(program_.exitCode(), 0) << program_.errors().toStdString();
    }

    std::string workDir() const { return home_.path().toStdString(); }

    // Kept after the test, for a look at what it saw last.
    static std::string screenshotDir()
    {
        const char* build = getenv("QV_BINARY_DIR");
        const std::string dir = std::string(build != nullptr ? build : "/tmp") + "/tour-screenshots";
        mkdir(dir.c_str(), 0755);
        return dir;
    }

    ProgramHome home_;
    std::unique_ptr<streamtest::XvfbServer> xvfb_;
    std::unique_ptr<tour::XSession> x_;
    std::unique_ptr<tour::Keyboard> keyboard_;
    std::unique_ptr<linetest::LineProcess> host_;
    ProgramRun program_;
    unsigned long window_ = 0;
    std::string httpPort_;
    tour::Image shot_;
    std::string lastRead_;
    std::string skipReason_;
};

// --- Empty host grid ------------------------------------------------------

struct EmptyCase {
    const char* name;
    bool mdns;
    std::vector<std::string> phrase;
    bool spinner;
};

void PrintTo(const EmptyCase& c, std::ostream* out)
{
    *out << c.name;
}

class EmptyGridTour : public HostGridTour, public ::testing::WithParamInterface<EmptyCase> {};

// With mDNS on the program searches (and its browsing stays in a network
// namespace of the test's own); with it off it says how to add a host.
TEST_P(EmptyGridTour, SaysWhatItDoesWithoutHosts)
{
    const EmptyCase& c = GetParam();
    if (!setUpScreen(c.mdns)) {
        ASSERT_FALSE(skipReason_.empty()) << "no screen to test on";
        GTEST_SKIP() << skipReason_;
    }
    startProgram(c.mdns);
    tour::Rect label;
    ASSERT_TRUE(waitForPhrase(c.phrase, &label));
    // The spinner sits left of the text, as tall as it; the page's ground
    // is the colour most of the window has.
    const uint32_t ground = tour::dominantColor(shot_, {0, 0, shot_.width, shot_.height});
    const tour::Rect left{label.x - 90, label.centerY() - 40, 80, 80};
    if (c.spinner) {
        // A running spinner: drawn, and drawn differently in a later
        // screenshot than in the first that showed it. Material's spinner
        // begins each 4.2 s cycle as a 10-degree arc of about 40 pixels here,
        // and a frame that comes more than a cycle after the last begins one
        // anew: on a loaded machine most frames show that arc, so it counts
        // as drawn.
        const auto drawn = [&](const tour::Image& shot) {
            const tour::Rect area = shot.clip(left);
            return area.w * area.h - tour::countNear(shot, area, ground, 6) >= 20;
        };
        std::optional<tour::Image> reference;
        if (drawn(shot_)) {
            reference = shot_;
        }
        EXPECT_TRUE(waitForScreen("spinner", [&](const tour::Image& shot) {
            if (!drawn(shot)) {
                return false;
            }
            if (!reference) {
                reference = shot;
                return false;
            }
            return tour::differingShare(*reference, shot, shot.clip(left), 24) > 0.005;
        })) << (reference ? "the spinner was drawn but never seen moving" : "no spinner drawn left of the text");
    }
    else {
        const tour::Rect area = shot_.clip(left);
        EXPECT_EQ(tour::countNear(shot_, area, ground, 6), area.w * area.h) << "something drawn left of the text";
    }
    quitByKeyboard();
}

INSTANTIATE_TEST_SUITE_P(
    Discovery, EmptyGridTour,
    ::testing::Values(EmptyCase{"MdnsOn", true, {"Searching", "for", "compatible", "hosts"}, true},
                      EmptyCase{"MdnsOff", false, {"Automatic", "PC", "discovery", "is", "disabled"}, false}),
    [](const ::testing::TestParamInfo<EmptyCase>& info) { return std::string(info.param.name); });

// --- Adding and pairing by keyboard ----------------------------------------

struct PairCase {
    const char* name;
    // The person types the PIN on the host with its last digit off.
    bool mistyped;
};

void PrintTo(const PairCase& c, std::ostream* out)
{
    *out << c.name;
}

class PairingTour : public HostGridTour, public ::testing::WithParamInterface<PairCase> {};

// Ctrl+N, the address, Return: a tile, locked. An arrow and Return open the
// PIN dialog; the PIN read off it is typed on the host. The right one pairs
// (the dialog closes, the lock goes); a wrong one shows the error and the
// host stays locked. Escape and Return (Yes) end the program with 0.
TEST_P(PairingTour, PairsByThePinReadOffTheScreen)
{
    const PairCase& c = GetParam();
    if (!setUpScreen(false)) {
        ASSERT_FALSE(skipReason_.empty()) << "no screen to test on";
        GTEST_SKIP() << skipReason_;
    }
    startHost();
    startProgram(false);
    ASSERT_TRUE(waitForPhrase({"Automatic", "PC", "discovery"}));
    const tour::Rect name = addHostByAddress();
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(waitForLock(name, true));

    const std::string pin = openPinDialog();
    ASSERT_EQ(pin.size(), 4u);
    std::string typed = pin;
    if (c.mistyped) {
        typed[3] = static_cast<char>('0' + (typed[3] - '0' + 1) % 10);
    }
    host_->command("pin " + typed);
    std::string line;
    if (!c.mistyped) {
        ASSERT_TRUE(host_->take("PAIRED", line, 120000)) << "the PIN read was " << pin;
        // The dialog closes by itself and the tile shows the host paired.
        EXPECT_TRUE(waitForScreen("dialog-closed", [&](const tour::Image& shot) {
            return tour::findPhrase(read(shot), {"Please", "enter"}).empty();
        }));
        EXPECT_TRUE(waitForLock(name, false));
    }
    else {
        ASSERT_TRUE(host_->take("UNPAIRED", line, 120000));
        EXPECT_TRUE(waitForPhrase({"PIN", "from", "the", "PC"}));
        // Ok closes the error; the host stays locked. A key pressed while
        // the dialog is still closing goes to it, so wait until it is gone.
        ASSERT_TRUE(keyboard_->key("Return"));
        EXPECT_TRUE(waitForScreen("error-closed", [&](const tour::Image& shot) {
            return tour::findPhrase(read(shot), {"PIN", "from", "the", "PC"}).empty();
        }));
        EXPECT_TRUE(waitForLock(name, true));
    }
    quitByKeyboard();
}

INSTANTIATE_TEST_SUITE_P(Pins, PairingTour,
                         ::testing::Values(PairCase{"RightPin", false}, PairCase{"WrongPinShowsAnError", true}),
                         [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

// --- Keys from the toolbar ---------------------------------------------------

// The share (0..1) of the strip just left of a dialog button's label that
// differs from the dialog's ground: the focus frame tints the whole button,
// an unfocused flat button shows the ground around its label. -1 when the
// label or the dialog is not seen.
double tintLeftOf(const tour::Image& shot, const std::vector<tour::Word>& words, const std::string& label)
{
    const tour::Rect dialog = tour::dialogBounds(shot);
    const tour::Rect box = tour::findPhrase(words, {label});
    if (dialog.empty() || box.empty()) {
        return -1;
    }
    const uint32_t ground = tour::dominantColor(shot, dialog);
    const tour::Rect strip = shot.clip({box.x - 6, box.y, 4, box.h});
    if (strip.empty()) {
        return -1;
    }
    return 1.0 - static_cast<double>(tour::countNear(shot, strip, ground, 4)) / (strip.w * strip.h);
}

// Up from the top row of tiles lands on the toolbar's gear; Escape there
// still asks whether to quit, with Yes drawn focused, also at the question's
// second opening (Yes held the focus at the first). Return answers Yes.
TEST_F(HostGridTour, EscapeOnTheToolbarAsksToQuitWithYesDrawnFocused)
{
    if (!setUpScreen(false)) {
        ASSERT_FALSE(skipReason_.empty()) << "no screen to test on";
        GTEST_SKIP() << skipReason_;
    }
    startHost();
    startProgram(false);
    ASSERT_TRUE(waitForPhrase({"Automatic", "PC", "discovery"}));
    ASSERT_FALSE(addHostByAddress().empty());
    ASSERT_TRUE(keyboard_->key("Right"));

    for (int opening = 0; opening < 2; opening++) {
        SCOPED_TRACE("opening " + std::to_string(opening));
        ASSERT_TRUE(keyboard_->key("Up"));
        ASSERT_TRUE(keyboard_->key("Escape"));
        ASSERT_TRUE(waitForPhrase({"Are", "you", "sure"}));
        // The frame fades in: read until it is drawn.
        double yes = -1;
        double no = -1;
        EXPECT_TRUE(waitForScreen("yes-focused-" + std::to_string(opening), [&](const tour::Image& shot) {
            const std::vector<tour::Word> words = tour::readWords(tour::lightTextOnly(shot), workDir(), 2);
            lastRead_ = tour::joinWords(words);
            yes = tintLeftOf(shot, words, "YES");
            no = tintLeftOf(shot, words, "NO");
            return yes > 0.9 && no >= 0 && no < 0.1;
        }, 20s)) << "tint left of YES " << yes << ", of NO " << no;
        if (opening == 0) {
            // Escape closes the question; the focus goes back to the tile.
            ASSERT_TRUE(keyboard_->key("Escape"));
            ASSERT_TRUE(waitForScreen("question-closed", [&](const tour::Image& shot) {
                return tour::findPhrase(read(shot), {"Are", "you", "sure"}).empty();
            }));
        }
    }
    ASSERT_TRUE(keyboard_->key("Return"));
    EXPECT_EQ(program_.exitCode(), 0) << program_.errors().toStdString();
}

// --- A host found by mDNS ---------------------------------------------------

TEST_F(HostGridTour, AHostPublishedByMdnsAppearsWithoutTyping)
{
    if (!mdnstest::AvahiPeer::installed()) {
        GTEST_SKIP() << "avahi-daemon or unshare is not installed";
    }
    if (!setUpScreen(true)) {
        ASSERT_FALSE(skipReason_.empty()) << "no screen to test on";
        GTEST_SKIP() << skipReason_;
    }
    // The port the host's service is published on is its HTTP port.
    startHost({"--http-port", "47989"});
    mdnstest::AvahiPeer avahi;
    const QString failure = avahi.start(47989);
    if (!failure.isEmpty()) {
        GTEST_SKIP() << failure.toStdString();
    }
    startProgram(true);
    tour::Rect name;
    ASSERT_TRUE(waitForPhrase({kHostName}, &name));
    EXPECT_TRUE(waitForLock(name, true));
    quitByKeyboard();
}

} // namespace
