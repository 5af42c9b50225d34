// The whole tour a new user takes, in one go, on the real program driven only
// through xdotool: the host found by mDNS (avahi in a network namespace of
// the test's own), paired by the PIN read off the screen, its applications
// with their art, one launched and streamed for twenty seconds with keys and
// the mouse checked at the host, the statistics overlay shown, the stream
// left, the application quit, the settings changed on their page, the
// program quit and started again with the host paired and the settings kept.
//
// Every step leaves a PNG in the screenshot folder. Pages and dialogs are
// compared with the reference images in tests/app/tour/reference; the stream
// is checked for content. Long: run by scripts/tour, never by CTest.
//
// Options (or their variables):
//   --screenshots DIR     QV_TOUR_SCREENSHOTS          where the PNGs go
//   --update-references   QV_TOUR_UPDATE_REFERENCES=1  writes the references
//   --readme-images       QV_TOUR_README_IMAGES=1      writes docs/images/first-run-*.png
#include "../mdns/AvahiPeer.h"
#include "SettingsPage.h"
#include "StreamTourFixture.h"
#include "TourPadDriver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QSettings>

#include <cctype>
#include <cstdlib>
#include <iostream>

namespace {

using namespace streamtour;
using settingspage::Store;

struct Options {
    std::string shots = TOUR_DEFAULT_SHOTS;
    bool updateReferences = false;
    bool readmeImages = false;
};
Options g_options;

const std::string kReferenceDir = std::string(QV_SOURCE_DIR) + "/tests/app/tour/reference";
const std::string kReadmeDir = std::string(QV_SOURCE_DIR) + "/docs/images";

constexpr int kTourStreamSeconds = 20;
// A reference matches when no more than this share of its pixels (outside
// the masked regions) differs by more than the tolerance in a channel. Two
// runs on one machine differ by a few pixels at most (a mask's edge); a
// changed word of a page differs by hundreds.
constexpr int kChannelTolerance = 40;
constexpr double kReferenceShare = 0.001;
// The port avahi publishes the host's service on, which is its HTTP port.
constexpr int kMdnsPort = 47989;
// Box art for the second application, in a colour the pages never use.
constexpr uint32_t kArtColour = 0xD02020;
// The display mode "Windowed".
constexpr int kWindowed = 2;
// The overlay's statistics are yellow, outlined in black, and renewed
// every second.
constexpr uint32_t kOverlayYellow = 0xD0D000;
constexpr milliseconds kOverlayLimit = 20s;

QImage toQImage(const tour::Image& image)
{
    QImage out(image.width, image.height, QImage::Format_RGB32);
    for (int y = 0; y < image.height; y++) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < image.width; x++) {
            line[x] = 0xFF000000u | image.at(x, y);
        }
    }
    return out;
}

tour::Image fromQImage(const QImage& loaded)
{
    const QImage image = loaded.convertToFormat(QImage::Format_RGB32);
    tour::Image out;
    out.width = image.width();
    out.height = image.height();
    out.pixels.reserve(static_cast<size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; y++) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < out.width; x++) {
            out.pixels.push_back(line[x] & 0xFFFFFFu);
        }
    }
    return out;
}

bool inside(const std::vector<tour::Rect>& masks, int x, int y)
{
    for (const tour::Rect& r : masks) {
        if (x >= r.x && x < r.right() && y >= r.y && y < r.bottom()) {
            return true;
        }
    }
    return false;
}

// The share of unmasked pixels that differ by more than the tolerance; the
// differing ones are painted red on a dimmed copy of the shot for a look.
double compareWithReference(const tour::Image& shot, const tour::Image& reference,
                            const std::vector<tour::Rect>& masks, QImage* diff)
{
    if (shot.width != reference.width || shot.height != reference.height) {
        return 1.0;
    }
    *diff = QImage(shot.width, shot.height, QImage::Format_RGB32);
    long differing = 0;
    long counted = 0;
    for (int y = 0; y < shot.height; y++) {
        auto* line = reinterpret_cast<QRgb*>(diff->scanLine(y));
        for (int x = 0; x < shot.width; x++) {
            const uint32_t p = shot.at(x, y);
            line[x] = 0xFF000000u | ((p >> 2) & 0x3F3F3F);
            if (inside(masks, x, y)) {
                line[x] = 0xFF202060u;
                continue;
            }
            counted++;
            if (tour::colorDistance(p, reference.at(x, y)) > kChannelTolerance) {
                differing++;
                line[x] = 0xFFFF0000u;
            }
        }
    }
    return counted == 0 ? 0.0 : static_cast<double>(differing) / static_cast<double>(counted);
}

// Only the overlay's yellow kept, white on black: what the reader takes.
tour::Image overlayTextOnly(tour::Image image)
{
    for (uint32_t& p : image.pixels) {
        p = tour::colorDistance(p, kOverlayYellow) <= 60 ? 0xFFFFFF : 0;
    }
    return image;
}

std::string lower(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

class FullTour : public StreamTour {
protected:
    void SetUp() override
    {
        // The settings page as settingspage::kTabOrder knows it, in English.
        setenv("HAS_DESKTOP_ENVIRONMENT", "1", 1);
        setenv("LANG", "C.UTF-8", 1);
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        unsetenv("LANGUAGE");
        StreamTour::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The folder may be any the user named: only the tour's own
        // screenshots of an earlier run go.
        QDir shots(QString::fromStdString(g_options.shots));
        ASSERT_TRUE(shots.mkpath(".")) << g_options.shots;
        for (const QString& old : shots.entryList({"[0-9][0-9]-*.png"}, QDir::Files)) {
            shots.remove(old);
        }
        if (g_options.updateReferences) {
            QDir().mkpath(QString::fromStdString(kReferenceDir));
        }
        if (g_options.readmeImages) {
            QDir().mkpath(QString::fromStdString(kReadmeDir));
        }
        const std::string failed = pad_.prepare(TOUR_PAD_PATH, home_.path().toStdString(),
                                                home_.programEnvironment().value("ASAN_OPTIONS"), programEnvironment_);
        ASSERT_TRUE(failed.empty()) << failed;
    }

    void TearDown() override
    {
        StreamTour::TearDown();
        stage("");
    }

    // Starts a step of the tour, telling how the one before it went.
    void stage(const std::string& name)
    {
        const int failures = failureCount();
        if (!stageName_.empty()) {
            std::cout << "[tour] " << (failures > stageFailures_ ? "FAILED " : "passed ") << stageName_ << std::endl;
        }
        stageName_ = name;
        stageFailures_ = failures;
        if (!name.empty()) {
            step(name);
        }
    }

    static int failureCount()
    {
        const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        int failed = 0;
        for (int i = 0; i < result->total_part_count(); i++) {
            failed += result->GetTestPartResult(i).failed() ? 1 : 0;
        }
        return failed;
    }

    // Writes the step's PNG; a page or dialog (reference) is compared with
    // its reference image, or made the reference; readme names the README
    // image it becomes when those are asked for.
    void snap(const std::string& name, const tour::Image& shot, bool reference,
              const std::vector<tour::Rect>& masks = {}, const std::string& readme = "")
    {
        ASSERT_FALSE(shot.empty()) << "step '" << name << "': no screenshot";
        snapNumber_++;
        const std::string number = (snapNumber_ < 10 ? "0" : "") + std::to_string(snapNumber_) + "-";
        const QImage image = toQImage(shot);
        const std::string path = g_options.shots + "/" + number + name + ".png";
        EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG")) << path;
        if (g_options.readmeImages && !readme.empty()) {
            EXPECT_TRUE(image.save(QString::fromStdString(kReadmeDir + "/" + readme), "PNG")) << readme;
        }
        if (!reference) {
            return;
        }
        const std::string referencePath = kReferenceDir + "/" + name + ".png";
        if (g_options.updateReferences) {
            // What varies from run to run is left out of the reference too.
            QImage masked = image;
            for (const tour::Rect& r : masks) {
                for (int y = std::max(r.y, 0); y < std::min(r.bottom(), masked.height()); y++) {
                    auto* line = reinterpret_cast<QRgb*>(masked.scanLine(y));
                    for (int x = std::max(r.x, 0); x < std::min(r.right(), masked.width()); x++) {
                        line[x] = 0xFF808080u;
                    }
                }
            }
            EXPECT_TRUE(masked.save(QString::fromStdString(referencePath), "PNG")) << referencePath;
            return;
        }
        const QImage loaded(QString::fromStdString(referencePath));
        if (loaded.isNull()) {
            ADD_FAILURE() << "step '" << name << "': no reference image " << referencePath
                          << " (scripts/tour --update-references writes them)";
            return;
        }
        QImage diff;
        const double share = compareWithReference(shot, fromQImage(loaded), masks, &diff);
        std::cout << "[tour]   " << name << ": " << share * 100 << " % of the pixels differ from the reference"
                  << std::endl;
        if (share > kReferenceShare) {
            const std::string diffPath = g_options.shots + "/" + number + name + "-diff.png";
            if (!diff.isNull()) {
                diff.save(QString::fromStdString(diffPath), "PNG");
            }
            ADD_FAILURE() << "step '" << name << "': " << share * 100 << " % of the pixels differ from "
                          << referencePath << " (at most " << kReferenceShare * 100 << " % may; " << shot.width
                          << "x" << shot.height << " against " << loaded.width() << "x" << loaded.height()
                          << "; shot " << path << ", differences " << diffPath << ")";
        }
    }

    // Until two screenshots a moment apart are the same: a page's
    // transition, a dialog's opening, the scrolling to a focused control are
    // over.
    tour::Image settled() { return screen_->settled(program_, 400ms); }

    // A key pressed a number of times.
    bool pressTimes(const std::string& key, int times)
    {
        for (int i = 0; i < times; i++) {
            if (!press(key)) {
                return false;
            }
        }
        return true;
    }

    // xdotool's mouse commands against the program's shown window.
    bool mouse(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        const tour::RunResult result = tour::run(argv, 30s);
        EXPECT_TRUE(result.finished && result.status == 0) << "step '" << step_ << "': xdotool " << args[0];
        return result.finished && result.status == 0;
    }

    // Where the PIN stands in the pairing dialog ("Please enter NNNN ..."),
    // with a margin: it differs from run to run.
    tour::Rect pinBox(const tour::Image& shot)
    {
        const tour::Rect dialog = tour::dialogBounds(shot);
        if (dialog.empty()) {
            return {};
        }
        const std::vector<tour::Word> words = tour::readWords(shot.crop(dialog), home_.path().toStdString());
        for (size_t i = 0; i + 1 < words.size(); i++) {
            if (lower(words[i].text) == "enter") {
                const tour::Rect& b = words[i + 1].box;
                return {dialog.x + b.x - 8, dialog.y + b.y - 6, b.w + 16, b.h + 12};
            }
        }
        return {};
    }

    // The red art of the second application, about the tile's size.
    static tour::Rect artBounds(const tour::Image& shot)
    {
        const tour::Rect art = tour::boundsOf(shot, {0, 0, shot.width, shot.height}, kArtColour, 40);
        return art.w >= 150 && art.h >= 200 ? art : tour::Rect{};
    }

    // The application grid: the first application's name on its placeholder,
    // the second's art.
    bool onArtGrid(const tour::Image& shot)
    {
        return !tour::findPhrase(read(shot), {"Desktop"}).empty() && !artBounds(shot).empty();
    }

    // The hosts page: the host's name, no application.
    bool onHostPage(const tour::Image& shot)
    {
        const std::vector<tour::Word> words = read(shot);
        return !tour::findPhrase(words, {kHostName}).empty() && tour::findPhrase(words, {"Desktop"}).empty() &&
               artBounds(shot).empty();
    }

    std::string pageTitle(const tour::Image& shot) { return settingspage::title(shot, home_.path().toStdString()); }

    // The gear at the toolbar's right end, clicked (the Menu key would open
    // the focused tile's menu); the pointer is then moved off the window, so
    // no tooltip shows.
    bool openSettings()
    {
        const tour::Image page = settled();
        const tour::Rect gear = tour::boundsOf(page, page.clip({page.width - 60, 5, 60, 50}), 0xFFFFFF, 30);
        EXPECT_FALSE(gear.empty()) << "step '" << step_ << "': no settings button";
        if (gear.empty() || !mouse({"mousemove", "--window", std::to_string(mainWindow_),
                                    std::to_string(gear.centerX()), std::to_string(gear.centerY()), "click", "1"}) ||
            !mouse({"mousemove", "1279", "719"})) {
            return false;
        }
        return waitForScreen([&](const tour::Image& shot) { return pageTitle(shot) == "Settings"; });
    }

    // Tab to the next control to change, then the key that changes it; done
    // once the change is seen.
    void change(int tabs, const std::string& key)
    {
        ASSERT_TRUE(pressTimes("Tab", tabs));
        const tour::Image before = settled();
        ASSERT_TRUE(press(key));
        ASSERT_TRUE(waitForScreen([&](const tour::Image& now) {
            return tour::differingShare(before, now, {0, 0, now.width, now.height}, 8) > 0.0;
        })) << "the change by " << key << " is not seen on the screen";
        settled();
    }

    Store stored() const { return settingspage::stored(home_.configFile()); }

    // What the host saw of one kind of input sent into the stream.
    struct StreamInput {
        std::string name;
        std::function<bool()> send;
        // The host's INPUT line that tells the input arrived.
        QRegularExpression seen;
    };

    // The inputs sent during the stream, one every other second.
    std::vector<StreamInput> streamInputs(unsigned long streamWindow)
    {
        const std::string window = std::to_string(streamWindow);
        return {
            // The key's code is the virtual key's (A: 0x41), with or
            // without the high byte that marks it as one.
            {"key-press", [this] { return press("a"); }, QRegularExpression("^INPUT key down code=0x(80)?41 ")},
            {"key-release", [] { return true; }, QRegularExpression("^INPUT key up code=0x(80)?41 ")},
            // The first click into a window takes the mouse (and goes no
            // further); the second one is the host's.
            {"mouse-button",
             [this, window] {
                 const bool captured = mouse({"mousemove", "--window", window, "320", "180"}) &&
                                       mouse({"click", "--window", window, "1"});
                 std::this_thread::sleep_for(500ms);
                 return captured && mouse({"click", "--window", window, "1"});
             },
             QRegularExpression("^INPUT button down 1$")},
            {"mouse-motion", [this] { return mouse({"mousemove_relative", "--", "40", "25"}); },
             QRegularExpression("^INPUT (move -?[1-9][0-9]+ -?[0-9]+|position )")},
            // A gamepad plugged in mid-stream (an Xbox 360 pad's ids), its A
            // button pressed and its left stick pushed.
            {"gamepad-arrival", [this] { return pad_.send(program_, "attach", "attached", kStepLimit); },
             QRegularExpression("^INPUT arrival pad=0 ")},
            {"gamepad-button", [this] { return pad_.send(program_, "button a 1", "set a", kStepLimit); },
             QRegularExpression("^INPUT pad 0 buttons=0x1000 ")},
            {"gamepad-stick", [this] { return pad_.send(program_, "axis leftx 20000", "set leftx", kStepLimit); },
             QRegularExpression("^INPUT pad 0 .*lx=20000 ")},
        };
    }

    // Until the host reported an INPUT line that matches.
    bool hostSawInput(const QRegularExpression& pattern)
    {
        const auto seen = [&] {
            for (const std::string& line : inputLines_) {
                if (pattern.match(QString::fromStdString(line)).hasMatch()) {
                    lastInputSeen_ = line;
                    return true;
                }
            }
            return false;
        };
        return tour::waitUntil(
            [&] {
                for (std::string& line : host_->takeAll("INPUT ")) {
                    inputLines_.push_back(std::move(line));
                }
                return seen();
            },
            30s, 200ms);
    }

    std::string inputLinesText() const
    {
        std::string text;
        for (const std::string& line : inputLines_) {
            text += line + "\n";
        }
        return text.empty() ? "(none)\n" : text;
    }

    std::vector<std::string> inputLines_;
    std::string lastInputSeen_;
    int snapNumber_ = 0;
    std::string stageName_;
    PadDriver pad_;
    int stageFailures_ = 0;
};

TEST_F(FullTour, ANewUserWalksThroughTheWholeProgram)
{
    if (!mdnstest::AvahiPeer::installed()) {
        GTEST_SKIP() << "avahi-daemon or unshare is not installed";
    }

    stage("host-started");
    startHost({"--http-port", std::to_string(kMdnsPort)});
    ASSERT_FALSE(HasFatalFailure());
    // No art for the first application (its placeholder), red art for the
    // second.
    for (const std::string command : {"art 1 404", "art 2 300x400 d02020"}) {
        host_->command(command);
        std::string reply;
        ASSERT_TRUE(host_->take("", reply)) << command;
        ASSERT_EQ(reply.rfind("ERROR", 0), std::string::npos) << command << ": " << reply;
    }
    mdnstest::AvahiPeer avahi;
    const QString failure = avahi.start(kMdnsPort);
    ASSERT_TRUE(failure.isEmpty()) << "avahi: " << failure.toStdString();

    // The host appears by itself, locked until paired. The stream in a
    // window of its own: without a window manager a borderless full-screen
    // window keeps its first size while the picture is drawn for the
    // screen's, and only part of it (not the statistics' corner) shows.
    stage("host-found-by-mdns");
    {
        QSettings settings(home_.configFile(), QSettings::NativeFormat);
        settings.setValue("windowmode", kWindowed);
    }
    startProgram(true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitForLockedHost());
    snap("host-found", settled(), true);

    // An arrow selects the tile, Return asks to pair: the PIN read off the
    // dialog is typed on the host.
    stage("pin-shown");
    const std::string pin = askForPin();
    ASSERT_FALSE(pin.empty());
    {
        const tour::Image dialog = settled();
        const tour::Rect digits = pinBox(dialog);
        EXPECT_FALSE(digits.empty()) << "the PIN's place in the dialog was not found";
        snap("pin-dialog", dialog, true, {digits});
    }

    stage("paired");
    confirmPaired(pin);
    ASSERT_FALSE(HasFatalFailure());
    snap("host-paired", settled(), true, {}, "first-run-hosts.png");

    stage("app-grid");
    ASSERT_TRUE(press("Return"));
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return onArtGrid(shot); }));
    snap("app-grid", settled(), true, {}, "first-run-apps.png");

    stage("launched");
    std::string launch;
    launchDesktop(&launch);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(linetest::lineFields(launch)["appid"], "1");
    const unsigned long streamWindow = awaitStreamWindow();
    ASSERT_NE(streamWindow, 0u);

    // A screenshot a second: each shows the pattern (not black) and differs
    // from the one before (not frozen). The inputs go in along the way and
    // are looked for at the host afterwards.
    stage("streaming");
    const std::vector<StreamInput> inputs = streamInputs(streamWindow);
    tour::Image previous = screen_->grab(streamWindow);
    size_t sent = 0;
    for (int second = 1; second <= kTourStreamSeconds; second++) {
        std::this_thread::sleep_for(kShotGap);
        const tour::Image shot = screen_->grab(streamWindow);
        ASSERT_FALSE(shot.empty()) << "step '" << step_ << "': the stream window went away after " << second
                                   << " s\n"
                                   << program_.describe();
        if (second == 1 || second % 10 == 0) {
            snap("stream-" + std::to_string(second) + "s", shot, false);
        }
        EXPECT_GT(colouredShare(shot), kPatternShare)
            << "step '" << step_ << "': the stream window is black or blank after " << second << " s";
        EXPECT_GT(tour::differingShare(previous, shot, {0, 0, shot.width, shot.height}, 24), kMovingShare)
            << "step '" << step_ << "': the stream window froze between " << second - 1 << " s and " << second
            << " s";
        previous = shot;
        if (second % 2 == 0 && sent < inputs.size()) {
            EXPECT_TRUE(inputs[sent].send()) << "step '" << step_ << "': " << inputs[sent].name << " not sent";
            sent++;
        }
    }
    ASSERT_EQ(sent, inputs.size()) << "the stream ended before every input was sent";
    // A stream that failed its checks is not gone on with (a page unlike
    // its reference before it is).
    ASSERT_EQ(failureCount(), stageFailures_);

    stage("input-seen-by-host");
    for (const StreamInput& input : inputs) {
        const bool seen = hostSawInput(input.seen);
        if (seen) {
            std::cout << "[tour]   " << input.name << " seen by the host: " << lastInputSeen_ << std::endl;
        }
        EXPECT_TRUE(seen) << "the host never saw the " << input.name << " input ("
                                              << input.seen.pattern().toStdString() << "); it saw:\n"
                                              << inputLinesText();
    }

    // Ctrl+Alt+Shift+S shows the statistics over the stream, in yellow,
    // renewed every second. When they do not show the tour goes on: what
    // follows does not depend on them.
    stage("statistics-overlay");
    ASSERT_TRUE(press("ctrl+alt+shift+s"));
    EXPECT_TRUE(program_.waitForLog("Detected stats toggle combo", 30s)) << "the program never saw the keys";
    EXPECT_TRUE(waitForScreen(
        [&](const tour::Image& shot) {
            const std::vector<tour::Word> words =
                tour::readWords(overlayTextOnly(shot), home_.path().toStdString(), 2);
            lastRead_ = tour::joinWords(words);
            return !tour::findPhrase(words, {"Video", "stream"}).empty() && colouredShare(shot) > kPatternShare;
        },
        kOverlayLimit));
    snap("stream-statistics", lastShot_, false, {}, "first-run-stream.png");

    // Ctrl+Alt+Shift+Q ends the stream; the main window comes back with
    // the application running on the host.
    stage("stream-left");
    leaveStream();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) {
        return screen_->window(program_) == mainWindow_ && onArtGrid(shot);
    }));
    EXPECT_EQ(host_->currentGame(), 1);
    snap("app-running", settled(), false);

    // Return on the running application opens its menu; Down, Return:
    // Quit Game, then Yes.
    stage("app-quit");
    ASSERT_TRUE(press("Return"));
    ASSERT_TRUE(waitForPhrase({"Quit", "Game"}));
    ASSERT_TRUE(press("Down"));
    ASSERT_TRUE(press("Return"));
    ASSERT_TRUE(waitForPhrase({"Are", "you", "sure", "you", "want", "to", "quit", "Desktop"}));
    snap("app-quit-question", settled(), true);
    ASSERT_TRUE(press("Return"));
    ASSERT_TRUE(hostSays("CANCEL"));
    EXPECT_EQ(host_->currentGame(), 0);
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) {
        return tour::findPhrase(read(shot), {"Are", "you", "sure"}).empty() && onArtGrid(shot);
    }));

    stage("hosts-again");
    ASSERT_TRUE(press("Escape"));
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return onHostPage(shot); }));

    // The settings page by its toolbar button, its controls reached by Tab:
    // another resolution (the one before the custom 640x360), 60 FPS, a
    // step of the bitrate (which shows the button back to the default, one
    // more Tab), 5.1 surround sound, H.264. Back stores them.
    stage("settings-changed");
    const Store before = stored();
    ASSERT_TRUE(openSettings());
    using settingspage::tabsTo;
    change(tabsTo("resolution"), "Left");
    ASSERT_FALSE(HasFatalFailure());
    change(tabsTo("fps") - tabsTo("resolution"), "Right");
    ASSERT_FALSE(HasFatalFailure());
    change(tabsTo("bitrate") - tabsTo("fps"), "Right");
    ASSERT_FALSE(HasFatalFailure());
    change(tabsTo("audiocfg") - tabsTo("bitrate") + 1, "Right");
    ASSERT_FALSE(HasFatalFailure());
    change(tabsTo("videocfg") - tabsTo("audiocfg"), "Right");
    ASSERT_FALSE(HasFatalFailure());
    snap("settings-changed", settled(), true);
    EXPECT_EQ(settingspage::differences(stored(), before), "") << "stored while the page is still shown";
    ASSERT_TRUE(press("Escape"));
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return pageTitle(shot) == "Computers"; }));
    Store changed;
    ASSERT_TRUE(tour::waitUntil(
        [&] {
            changed = stored();
            return changed["audiocfg"] == "1";
        },
        30s))
        << "nothing stored after Back";
    EXPECT_NE(changed["width"] + "x" + changed["height"], "640x360");
    EXPECT_EQ(changed["fps"], "60");
    EXPECT_NE(changed["bitrate"], before.count("bitrate") ? before.at("bitrate") : "");
    EXPECT_EQ(changed["autoadjustbitrate"], "false");
    EXPECT_EQ(changed["videocfg"], "1");

    stage("program-quit");
    quitFromHosts();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(settingspage::differences(stored(), changed), "") << "changed at the program's end";
    expectNoSanitizerReport();

    // Started again: the host is known and paired (no lock), the page shows
    // the settings as they were left.
    stage("restarted");
    restartProgram();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) {
        const tour::Rect name = tour::findPhrase(read(shot), {kHostName});
        return !name.empty() && tour::hostMonitorIsEmpty(shot, name);
    }));
    snap("restart-hosts", settled(), true);

    stage("settings-kept");
    ASSERT_TRUE(openSettings());
    ASSERT_TRUE(waitForPhrase({"60", "FPS"}));
    snap("restart-settings", settled(), true, {}, "first-run-settings.png");
    ASSERT_TRUE(press("Escape"));
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return pageTitle(shot) == "Computers"; }));
    EXPECT_TRUE(tour::waitUntil([&] { return settingspage::differences(stored(), changed).empty(); }, 10s))
        << settingspage::differences(stored(), changed);

    stage("program-quit-again");
    quitFromHosts();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(settingspage::differences(stored(), changed), "");
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (const char* shots = getenv("QV_TOUR_SCREENSHOTS"); shots != nullptr && *shots != '\0') {
        g_options.shots = shots;
    }
    g_options.updateReferences = getenv("QV_TOUR_UPDATE_REFERENCES") != nullptr &&
                                 std::string(getenv("QV_TOUR_UPDATE_REFERENCES")) == "1";
    g_options.readmeImages =
        getenv("QV_TOUR_README_IMAGES") != nullptr && std::string(getenv("QV_TOUR_README_IMAGES")) == "1";
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--screenshots" && i + 1 < argc) {
            g_options.shots = argv[++i];
        }
        else if (arg.rfind("--screenshots=", 0) == 0) {
            g_options.shots = arg.substr(14);
        }
        else if (arg == "--update-references") {
            g_options.updateReferences = true;
        }
        else if (arg == "--readme-images") {
            g_options.readmeImages = true;
        }
        else {
            std::cerr << "tour_full: unknown argument " << arg << "\n";
            return 2;
        }
    }
    g_options.shots = QDir(QString::fromStdString(g_options.shots)).absolutePath().toStdString();
    // The fixture keeps the screenshot of every wait under the build.
    setenv("QV_BINARY_DIR", QV_BINARY_DIR, 0);
    std::cout << "[tour] screenshots: " << g_options.shots << std::endl;

    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
