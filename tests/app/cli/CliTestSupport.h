// What the command-line tests use to run the real program as a person would
// from a terminal: the test host program with a PIN of its own, the program
// started with a verb in a home of its own, its standard output, standard
// error, log file and exit status, and an X server of the test's own where
// keys are typed into its windows (xdotool) and its stream window is read
// back.
#pragma once

#include "../../protocol/LineProcess.h"
#include "../main/ProgramRun.h"
#include "../mdns/MdnsNamespace.h"
#include "../streaming/XvfbServer.h"
#include "TourHarness.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace clitest {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The PIN the test host expects and the name it reports.
const char* const kPin = "1234";
const char* const kHostName = "CLIHOST";
// Far above the program's own limits (10 s and 30 s): a run that has not
// ended by then hangs.
constexpr milliseconds kRunLimit = 240s;

// The test host program on loopback. Its clips go to one cache for every
// test of the build, so each size is encoded once.
class TestHost {
public:
    explicit TestHost(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"--pin", kPin, "--hostname", kHostName, "--cache-dir", CLI_CLIP_DIR,
                                          "--clip-seconds", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        start(TEST_HOST_PATH, args);
    }

    // The host started through a launcher that runs the rest of its command
    // line (nsenter into a network namespace of the test's, say), serving on
    // an address of that namespace.
    TestHost(const std::vector<std::string>& launcher, const std::string& bindAddress,
             const std::vector<std::string>& extra)
        : bindAddress_(bindAddress)
    {
        std::vector<std::string> args = launcher;
        args.insert(args.end(), {TEST_HOST_PATH, "--address", bindAddress, "--pin", kPin, "--hostname", kHostName,
                                 "--cache-dir", CLI_CLIP_DIR, "--clip-seconds", "1"});
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string program = args.front();
        start(program, std::vector<std::string>(args.begin() + 1, args.end()));
    }

    // Encodes a clip into the cache ahead of the stream that needs it
    // (CODEC:WxHxFPS:KBPS, the codec as the host names it): encoding while
    // the program waits for its first frame could outlast its patience.
    static bool encodeClip(const std::string& spec)
    {
        const tour::RunResult result = tour::run(
            {TEST_HOST_PATH, "--cache-dir", CLI_CLIP_DIR, "--clip-seconds", "1", "--encode-clip", spec}, 300s);
        return result.finished && result.status == 0 && result.output.rfind("CLIP ", 0) == 0;
    }

    bool ready() const { return !port_.empty(); }
    // What a user types for this host: its address with the HTTP port.
    std::string address() const { return bindAddress_ + ":" + port_; }
    // Its ports, for a host started in its place ("--http-port", "--https-port").
    std::vector<std::string> portArgs() const { return {"--http-port", port_, "--https-port", httpsPort_}; }
    QString qaddress() const { return QString::fromStdString(address()); }

    bool take(const std::string& prefix, std::string& line, milliseconds limit = 60s)
    {
        return process_->take(prefix, line, static_cast<int>(limit.count()));
    }
    bool has(const std::string& prefix, milliseconds limit = 60s)
    {
        std::string line;
        return take(prefix, line, limit);
    }
    // Every line starting with prefix that the host printed and no take
    // has taken yet, taken out in order.
    std::vector<std::string> takeAll(const std::string& prefix)
    {
        // Whatever is waiting in the pipe: a read takes up to 64 KiB.
        for (int i = 0; i < 8; i++) {
            process_->poll(0);
        }
        return process_->takeAll(prefix);
    }
    void command(const std::string& line) { process_->command(line); }
    // Ends the host at once, as a crash or a pulled cable would.
    void kill() { process_->killNow(); }
    // Stops or continues the host (SIGSTOP, SIGCONT): a host that no longer
    // answers, its connections still open.
    void signal(int number) { process_->sendSignal(number); }

    // The application the host runs now, from its own record.
    int currentGame()
    {
        process_->takeAll("GAME ");
        command("game");
        std::string line;
        if (!take("GAME ", line, 30s)) {
            return -1;
        }
        return std::stoi(linetest::lineFields(line)["current"]);
    }

    // The stream the host announced: codec, width, height, fps, bitrate,
    // packetsize, videoenc ...
    std::map<std::string, std::string> awaitStream(milliseconds limit = 120s)
    {
        std::string line;
        if (!take("STREAM ", line, limit)) {
            return {};
        }
        return linetest::lineFields(line);
    }

private:
    void start(const std::string& program, const std::vector<std::string>& args)
    {
        process_ = std::make_unique<linetest::LineProcess>(program, args);
        std::string ready;
        if (process_->started() && process_->take("READY ", ready, 60000)) {
            auto fields = linetest::lineFields(ready);
            port_ = fields["http"];
            httpsPort_ = fields["https"];
        }
    }

    std::unique_ptr<linetest::LineProcess> process_;
    std::string bindAddress_ = "127.0.0.1";
    std::string port_;
    std::string httpsPort_;
};

// An address where no host answers: a loopback port that was free a moment
// ago.
inline std::string offlineAddress()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return "127.0.0.1:" + std::to_string(bound ? ntohs(address.sin_port) : 9);
}

// The program's home for a test, with what the tests need on top of the
// loopback settings: the software decoder (no hardware one here, and no
// warning about it).
class Home : public programtest::ProgramHome {
public:
    Home()
    {
        QSettings settings(configFile(), QSettings::NativeFormat);
        settings.setValue("videodec", 2);
        settings.sync();
    }

    // The program's environment: the home's, and no sound card (SDL's
    // dummy audio), as on a machine without one.
    QProcessEnvironment programEnvironment() const
    {
        QProcessEnvironment env = environment();
        env.insert("SDL_AUDIODRIVER", "dummy");
        return env;
    }

    // Every setting as key=value lines but what the program keeps up to
    // date by itself: the known hosts and its identity (made on first use).
    QString preferences() const
    {
        QSettings settings(configFile(), QSettings::NativeFormat);
        QString out;
        for (const QString& key : settings.allKeys()) {
            if (!key.startsWith("hosts") && key != "certificate" && key != "key" && key != "uniqueid") {
                out += key + "=" + settings.value(key).toString() + "\n";
            }
        }
        return out;
    }
};

// One run of the program with a verb.
class Program {
public:
    Program() = default;
    ~Program()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(30000);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // `unset`: variables taken out of the program's environment; `set`:
    // variables given a value of the test's own.
    void start(const Home& home, const QStringList& arguments, const QStringList& unset = {},
               const std::map<QString, QString>& set = {})
    {
        // A start after an earlier run is a run of its own, with a log of
        // its own.
        out_.clear();
        err_.clear();
        logPath_.clear();
        arguments_ = arguments;
        QProcessEnvironment env = home.programEnvironment();
        for (const QString& name : unset) {
            env.remove(name);
        }
        for (const auto& [name, value] : set) {
            env.insert(name, value);
        }
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.setStandardInputFile(QProcess::nullDevice());
        // The program must not outlive a test that is killed.
        process_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process_.start(QStringLiteral(QUORVALEN_PATH), arguments);
        process_.waitForStarted(60000);
    }

    qint64 pid() const { return process_.processId(); }
    bool running()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.waitForFinished(1);
        }
        return process_.state() != QProcess::NotRunning;
    }
    void signal(int number) { ::kill(static_cast<pid_t>(process_.processId()), number); }

    // The exit status as a shell shows it (255 for -1), -1 when a signal
    // ended the program, or nothing when it has not ended by itself within
    // the limit.
    std::optional<int> waitExit(milliseconds limit = kRunLimit)
    {
        QElapsedTimer timer;
        timer.start();
        while (process_.state() != QProcess::NotRunning && timer.elapsed() < limit.count()) {
            process_.waitForFinished(100);
            drain();
        }
        drain();
        if (process_.state() != QProcess::NotRunning) {
            return std::nullopt;
        }
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

    QString out()
    {
        drain();
        return QString::fromLocal8Bit(out_);
    }
    QString err()
    {
        drain();
        return QString::fromLocal8Bit(err_);
    }

    // The run's log file, named first thing on standard error.
    QString logPath()
    {
        if (!logPath_.isEmpty()) {
            return logPath_;
        }
        const QByteArray prefix = "Redirecting log output to ";
        drain();
        const int at = err_.indexOf(prefix);
        const int end = at >= 0 ? err_.indexOf('\n', at) : -1;
        if (end >= 0) {
            logPath_ = QString::fromLocal8Bit(err_.mid(at + prefix.size(), end - at - prefix.size()));
        }
        return logPath_;
    }

    QString log()
    {
        if (logPath().isEmpty()) {
            return QString();
        }
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Until the log holds the text; false when the program ended without it
    // or the limit passed.
    bool waitForLog(const QString& text, milliseconds limit = kRunLimit)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < limit.count()) {
            if (log().contains(text)) {
                return true;
            }
            if (process_.state() == QProcess::NotRunning) {
                return log().contains(text);
            }
            process_.waitForFinished(100);
            drain();
        }
        return false;
    }

    // What went wrong, for a failing assertion.
    std::string describe()
    {
        return "quorvalen " + arguments_.join(' ').toStdString() + "\n--- stdout:\n" + out().toStdString() +
               "\n--- stderr:\n" + err().toStdString() + "\n--- log:\n" + log().toStdString();
    }

private:
    void drain()
    {
        out_ += process_.readAllStandardOutput();
        err_ += process_.readAllStandardError();
    }

    QProcess process_;
    QStringList arguments_;
    QByteArray out_;
    QByteArray err_;
    QString logPath_;
};

// The share of strongly coloured pixels: the host's test pattern is full of
// them, the pages (dark, one accent) and a black window have few.
inline double colouredShare(const tour::Image& image)
{
    if (image.empty()) {
        return 0;
    }
    long coloured = 0;
    for (uint32_t p : image.pixels) {
        const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        coloured += std::max({r, g, b}) - std::min({r, g, b}) > 100 ? 1 : 0;
    }
    return static_cast<double>(coloured) / static_cast<double>(image.pixels.size());
}

// An X server of the test's own with a connection and a keyboard on it.
class Screen {
public:
    Screen() : xvfb_("1280x720x24"), x_(xvfb_.display()), keyboard_(xvfb_.display()) {}

    static std::string missingTool()
    {
        for (const char* tool : {"Xvfb", "xdotool"}) {
            if (!tour::installed(tool)) {
                return tool;
            }
        }
        return {};
    }

    bool ready() const { return xvfb_.running() && x_.open(); }

    // Presses keys (xdotool names) into the program's window until done()
    // holds: a key typed while a dialog is still opening would be lost, so
    // it is typed again. False when done() never held within the limit.
    // What done() waits for (mostly the program's end) comes after the
    // dialog's opening, which advances with the window's frames, and after
    // the program's own bounded waits at its end: the default limit is the
    // one that means the program hangs, as for waitExit.
    bool pressUntil(Program& program, const std::string& keys, const std::function<bool()>& done,
                    milliseconds limit = kRunLimit)
    {
        const auto deadline = tour::Clock::now() + limit;
        while (tour::Clock::now() < deadline) {
            const unsigned long window = x_.windowOf(static_cast<pid_t>(program.pid()), 5s);
            if (window != 0 && keyboard_.focus(window)) {
                keyboard_.key(keys);
            }
            if (!program.running()) {
                return done();
            }
            if (tour::waitUntil(done, 3s)) {
                return true;
            }
        }
        return false;
    }

    // What the program's window shows now; empty when it shows none.
    tour::Image shot(Program& program)
    {
        const unsigned long window = x_.windowOf(static_cast<pid_t>(program.pid()), 5s);
        lastShot_ = window != 0 ? x_.grab(window) : tour::Image();
        return lastShot_;
    }

    // Until two screenshots a moment apart are the same (within 30 s): a
    // page's transition, a dialog's opening, the scrolling to a focused
    // control are over. The last screenshot.
    tour::Image settled(Program& program, milliseconds gap)
    {
        tour::Image before = shot(program);
        tour::waitUntil(
            [&] {
                std::this_thread::sleep_for(gap);
                const tour::Image now = shot(program);
                const bool same = !now.empty() &&
                                  tour::differingShare(before, now, {0, 0, now.width, now.height}, 0) == 0.0;
                before = now;
                return same;
            },
            30s, 0ms);
        return before;
    }

    // Gives the program's window the keyboard focus, as a window manager
    // does with the window a person uses (an X server without one activates
    // no window by itself).
    bool focus(Program& program)
    {
        const unsigned long window = x_.windowOf(static_cast<pid_t>(program.pid()), 60s);
        return window != 0 && keyboard_.focus(window);
    }

    // One press of keys (xdotool names) into the program's window.
    bool press(Program& program, const std::string& keys) { return focus(program) && keyboard_.key(keys); }

    // Text typed key by key into the program's window.
    bool type(Program& program, const std::string& text) { return focus(program) && keyboard_.type(text); }

    // The program's shown top-level window (its main window, or the stream's
    // while that hides the main one); 0 when none is shown within the limit.
    unsigned long window(Program& program, milliseconds limit = 5s)
    {
        return x_.windowOf(static_cast<pid_t>(program.pid()), limit);
    }

    // What one window shows now; empty once it is gone.
    tour::Image grab(unsigned long window)
    {
        lastShot_ = x_.grab(window);
        return lastShot_;
    }

    // Until the program's window shows the host's test pattern; that window
    // is the stream's.
    unsigned long awaitPattern(Program& program, milliseconds limit = 180s)
    {
        unsigned long shown = 0;
        tour::waitUntil(
            [&] {
                const unsigned long window = x_.windowOf(static_cast<pid_t>(program.pid()), 1s);
                lastShot_ = window != 0 ? x_.grab(window) : tour::Image();
                if (colouredShare(lastShot_) > 0.2) {
                    shown = window;
                }
                return shown != 0 || !program.running();
            },
            limit, 250ms);
        return shown;
    }

    // The last screenshot, written out for a look after a failure.
    std::string keepLastShot(const std::string& name) const
    {
        const char* build = getenv("QV_BINARY_DIR");
        const std::string dir = std::string(build != nullptr ? build : "/tmp") + "/cli-screenshots";
        QDir().mkpath(QString::fromStdString(dir));
        const std::string path = dir + "/" + name + ".ppm";
        lastShot_.writePpm(path);
        return path;
    }

private:
    streamtest::XvfbServer xvfb_;
    tour::XSession x_;
    tour::Keyboard keyboard_;
    tour::Image lastShot_;
};

// A test in a network namespace of its own (the program wakes a known host
// by broadcasts, which must reach nothing else), with an X server of its own
// and a home for the program; skipped where the tools for it are missing or
// no namespace is allowed. Base: ::testing::Test or a TestWithParam.
template <class Base>
class OnScreen : public Base {
protected:
    void SetUp() override
    {
        const std::string missing = Screen::missingTool();
        if (!missing.empty()) {
            GTEST_SKIP() << missing << " is not installed";
        }
        if (!mdnstest::enterPrivateNetwork()) {
            GTEST_SKIP() << "no network namespace allowed here";
        }
        // After entering the namespace: the X server's socket lives there.
        screen_ = std::make_unique<Screen>();
        ASSERT_TRUE(screen_->ready()) << "Xvfb did not start";
        ASSERT_TRUE(home_.valid());
    }

    std::unique_ptr<Screen> screen_;
    Home home_;
};

// Pairs the program in home with the host as a person does from a terminal:
// "quorvalen pair HOST --pin 1234", then Return on the success dialog.
inline void pairWith(const Home& home, TestHost& host, Screen& screen)
{
    Program pair;
    pair.start(home, {"pair", host.qaddress(), "--pin", kPin});
    ASSERT_TRUE(pair.waitForLog("Pairing completed successfully")) << pair.describe();
    ASSERT_TRUE(screen.pressUntil(pair, "Return", [&] { return !pair.running(); })) << pair.describe();
    ASSERT_EQ(pair.waitExit(), 0) << pair.describe();
}

} // namespace clitest
