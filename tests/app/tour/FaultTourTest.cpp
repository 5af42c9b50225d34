// Faults a user meets before any stream, seen on the screen and answered by
// keys alone: a PIN typed wrong on the host, and the network to a paired
// host going away while the program polls it.
#include "StreamTourFixture.h"

#include <QStandardPaths>

#include <algorithm>

namespace {

using namespace streamtour;

// The host's side of the link and the test's, and their addresses: a
// subnet of the namespaces the test makes, reaching nothing else.
const char* const kHostLink = "qvhost";
const char* const kOwnLink = "qvtest";
const char* const kHostAddress = "10.61.0.2";
const char* const kOwnAddress = "10.61.0.1";
// Far above what marking a host offline takes (two probes of a few seconds
// each and a pause between polls), far below a hang.
constexpr milliseconds kOfflineLimit = 60s;
// A page that answers its keys shows their effect within this.
constexpr milliseconds kKeyLimit = 20s;

// Grey text as light as white: every pixel darker than a menu's grey
// text goes black, the rest is stretched towards white.
tour::Image greyTextToo(tour::Image image)
{
    for (uint32_t& p : image.pixels) {
        const int light = static_cast<int>(std::min({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF}));
        p = static_cast<uint32_t>(std::clamp((light - 75) * 4, 0, 255)) * 0x010101;
    }
    return image;
}

std::string netnsOf(const std::string& pid)
{
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/" + pid + "/ns/net", ignored).string();
}

// A network namespace of the test's for the host, joined to the test's own
// by a veth pair: either end can be taken down as a cable is pulled.
class HostNetwork {
public:
    explicit HostNetwork(const std::string& logPath)
        : holder_({"unshare", "--net", "sleep", "infinity"}, {}, logPath)
    {
        pid_ = std::to_string(holder_.pid());
        const std::string own = netnsOf("self");
        if (!holder_.started() || !tour::waitUntil(
                                      [&] {
                                          const std::string theirs = netnsOf(pid_);
                                          return !theirs.empty() && theirs != own;
                                      },
                                      10s)) {
            failure_ = "the host's namespace was not made: " + holder_.log();
            return;
        }
        const std::vector<std::vector<std::string>> setup = {
            {"ip", "link", "add", kOwnLink, "type", "veth", "peer", "name", kHostLink, "netns", pid_},
            {"ip", "addr", "add", std::string(kOwnAddress) + "/24", "dev", kOwnLink},
            {"ip", "link", "set", kOwnLink, "up"},
            inHost({"ip", "link", "set", "lo", "up"}),
            inHost({"ip", "addr", "add", std::string(kHostAddress) + "/24", "dev", kHostLink}),
            inHost({"ip", "link", "set", kHostLink, "up"}),
        };
        for (const std::vector<std::string>& command : setup) {
            if (!ok(command)) {
                return;
            }
        }
    }

    // Empty when the link is up.
    const std::string& failure() const { return failure_; }

    // What starts a program in the host's namespace (posix_spawn takes no
    // search path).
    std::vector<std::string> launcher() const
    {
        return {QStandardPaths::findExecutable("nsenter").toStdString(), "-t", pid_, "-n", "--"};
    }

    // One end of the link up or down: the host's end down drops what the
    // program sends without a word, the test's own end down leaves the
    // host's subnet unreachable at once.
    bool set(bool hostEnd, bool up)
    {
        const std::vector<std::string> command = {"ip", "link", "set", hostEnd ? kHostLink : kOwnLink,
                                                  up ? "up" : "down"};
        return ok(hostEnd ? inHost(command) : command);
    }

private:
    std::vector<std::string> inHost(std::vector<std::string> command) const
    {
        command.insert(command.begin(), {"nsenter", "-t", pid_, "-n", "--"});
        return command;
    }

    bool ok(const std::vector<std::string>& command)
    {
        const tour::RunResult result = tour::run(command, 30s);
        if (result.finished && result.status == 0) {
            return true;
        }
        for (const std::string& word : command) {
            failure_ += word + " ";
        }
        failure_ += "failed (" + std::to_string(result.status) + ")";
        return false;
    }

    tour::Child holder_;
    std::string pid_;
    std::string failure_;
};

class FaultTour : public StreamTour {
protected:
    // Ctrl+N, the address, Return: the host's tile, its lock shown (online,
    // not paired).
    void addHostLocked()
    {
        step("host-added");
        ASSERT_TRUE(press("ctrl+n"));
        ASSERT_TRUE(waitForPhrase({"Enter", "the", "IP", "address"}));
        ASSERT_TRUE(type(host_->address()));
        ASSERT_TRUE(press("Return"));
        ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return locked(shot); }));
    }

    // Return on the selected tile of an unpaired host opens the PIN dialog:
    // the PIN read off it.
    std::string openPinDialog()
    {
        std::string pin;
        EXPECT_TRUE(press("Return"));
        EXPECT_TRUE(waitForScreen([&](const tour::Image& shot) {
            pin = tour::readPin(shot, home_.path().toStdString());
            return !pin.empty();
        }));
        return pin;
    }

    // The tile's monitor holds the lock (online, not paired) or, for a
    // paired host, the warning of a host offline: white either way.
    bool whiteOnTile(const tour::Image& shot)
    {
        const tour::Rect name = tour::findPhrase(read(shot), {kHostName});
        return !name.empty() && tour::whiteInsideHostMonitor(shot, name) > 300;
    }
    bool locked(const tour::Image& shot) { return whiteOnTile(shot); }

    // Online and paired, no dialog over the grid: nothing on the monitor.
    bool pairedAndOnline(const tour::Image& shot)
    {
        const std::vector<tour::Word> words = read(shot);
        const tour::Rect name = tour::findPhrase(words, {kHostName});
        return !name.empty() && tour::findPhrase(words, {"Please", "enter"}).empty() &&
               tour::findPhrase(words, {"Are", "you", "sure"}).empty() && tour::hostMonitorIsEmpty(shot, name);
    }

    // Return on the paired host opens its applications; Escape goes back.
    void openAppsAndReturn()
    {
        step("app-grid");
        ASSERT_TRUE(press("Return"));
        ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return onAppGrid(read(shot)); }));
        step("hosts-again");
        ASSERT_TRUE(press("Escape"));
        ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return onHosts(read(shot)); }));
    }
};

// A PIN typed wrong on the host: the program says so in its own words, Ok
// closes the message, the host stays locked. Pairing again from the tile
// shows a PIN that, typed right, pairs; the applications open and the
// program quits normally.
TEST_F(FaultTour, AWrongPinIsReportedAndPairingAgainFromTheTileSucceeds)
{
    startHost();
    ASSERT_FALSE(HasFatalFailure());
    startProgram();
    ASSERT_FALSE(HasFatalFailure());
    addHostLocked();
    ASSERT_FALSE(HasFatalFailure());

    step("pin-shown");
    ASSERT_TRUE(press("Right"));
    const std::string pin = openPinDialog();
    ASSERT_EQ(pin.size(), 4u);

    // One digit off: the program finds the host's answer wrong and takes
    // its half of the pairing back.
    step("wrong-pin");
    std::string wrong = pin;
    wrong[3] = static_cast<char>('0' + (wrong[3] - '0' + 1) % 10);
    host_->command("pin " + wrong);
    ASSERT_TRUE(hostSays("UNPAIRED")) << "the PIN read off the screen was " << pin << ", typed " << wrong;
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) {
        const std::vector<tour::Word> words = read(shot);
        return tour::findPhrase(words, {"Please", "enter"}).empty() &&
               !tour::findPhrase(words, {"The", "PIN", "from", "the", "PC"}).empty() &&
               !tour::findPhrase(words, {"Please", "try", "again."}).empty();
    }));
    EXPECT_FALSE(host_->has("PAIRED", 1s)) << "a wrong PIN paired";
    EXPECT_TRUE(program_.log().contains("Incorrect PIN")) << program_.describe();

    closeDialog({"PIN", "from", "the", "PC"});
    ASSERT_FALSE(HasFatalFailure());

    step("still-locked");
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return locked(shot); }));

    // The tile is still selected: Return pairs again, with a PIN of its own.
    step("pin-shown-again");
    const std::string again = openPinDialog();
    ASSERT_EQ(again.size(), 4u);

    step("paired");
    host_->command("pin " + again);
    ASSERT_TRUE(hostSays("PAIRED")) << "the PIN read off the screen was " << again;
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return pairedAndOnline(shot); }));

    openAppsAndReturn();
    ASSERT_FALSE(HasFatalFailure());
    quitFromHosts();
}

struct LinkCase {
    const char* name;
    // The host's end of the link goes down (what the program sends is lost
    // without a word), or the test's own end (the host is unreachable at
    // once).
    bool hostEnd;
    // The program is quit while the link is down (its polls still waiting
    // for the host) instead of after the link is back.
    bool quitWhileDown;
};

void PrintTo(const LinkCase& c, std::ostream* out)
{
    *out << c.name;
}

class LinkFaultTour : public FaultTour, public ::testing::WithParamInterface<LinkCase> {};

// A paired host online on the grid; the link to it goes down. The program
// answers its keys at once (Escape asks to quit, Escape again declines),
// marks the host offline within a bound (the warning on its tile, "PC
// Status: Offline" in its menu), and shows it online again once the link is
// back: its applications open, the program quits normally. Or it is quit
// while the link is still down, and ends as soon.
TEST_P(LinkFaultTour, AHostWhoseNetworkGoesAwayShowsOfflineWhileAnsweringItsKeys)
{
    const LinkCase& c = GetParam();
    if (!tour::installed("unshare") || !tour::installed("nsenter") || !tour::installed("ip")) {
        GTEST_SKIP() << "unshare, nsenter or ip is not installed";
    }
    HostNetwork network(shotDir_ + "/namespace.log");
    ASSERT_EQ(network.failure(), "");

    startHost({}, network.launcher(), kHostAddress);
    ASSERT_FALSE(HasFatalFailure());
    startProgram();
    ASSERT_FALSE(HasFatalFailure());
    pairAndOpenApps();
    ASSERT_FALSE(HasFatalFailure());
    step("hosts");
    ASSERT_TRUE(press("Escape"));
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return onHosts(read(shot)) && pairedAndOnline(shot); }));

    step("link-down");
    ASSERT_TRUE(network.set(c.hostEnd, false)) << network.failure();

    // While the polls wait for a host that cannot answer, the page takes
    // its keys as ever.
    step("quit-asked");
    ASSERT_TRUE(press("Escape"));
    ASSERT_TRUE(waitForScreen(
        [&](const tour::Image& shot) {
            return !tour::findPhrase(read(shot), {"Are", "you", "sure", "you", "want", "to", "quit"}).empty();
        },
        kKeyLimit));
    step("quit-declined");
    ASSERT_TRUE(press("Escape"));
    ASSERT_TRUE(waitForScreen(
        [&](const tour::Image& shot) {
            const std::vector<tour::Word> words = read(shot);
            return tour::findPhrase(words, {"Are", "you", "sure"}).empty() && onHosts(words);
        },
        kKeyLimit));
    EXPECT_TRUE(program_.running()) << program_.describe();

    step("offline");
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return whiteOnTile(shot); }, kOfflineLimit));
    EXPECT_TRUE(program_.log().contains(QString("\"%1\" is now offline").arg(kHostName))) << program_.describe();

    // Return on a host that is not online opens its menu, headed by its
    // status; Escape closes it.
    step("offline-menu");
    ASSERT_TRUE(press("Return"));
    ASSERT_TRUE(waitForScreen(
        [&](const tour::Image& shot) {
            // The status line is drawn disabled, in grey: read apart, the
            // menu's ground made black and its grey made light.
            const std::vector<tour::Word> status =
                tour::readWords(greyTextToo(shot), home_.path().toStdString(), 2);
            const std::string statusRead = tour::joinWords(status);
            const bool wake = !tour::findPhrase(read(shot), {"Wake", "PC"}).empty();
            lastRead_ += "\n--- grey text too:\n" + statusRead;
            return wake && !tour::findPhrase(status, {"PC", "Status:", "Offline"}).empty();
        },
        kKeyLimit));
    step("offline-menu-closed");
    ASSERT_TRUE(press("Escape"));
    ASSERT_TRUE(waitForScreen(
        [&](const tour::Image& shot) {
            const std::vector<tour::Word> words = read(shot);
            return tour::findPhrase(words, {"Status:"}).empty() && onHosts(words) && whiteOnTile(shot);
        },
        kKeyLimit));

    if (c.quitWhileDown) {
        // Escape asks, Return answers Yes: the program ends by itself, soon,
        // whatever its polls still wait for.
        step("program-quit-while-down");
        ASSERT_TRUE(press("Escape"));
        ASSERT_TRUE(waitForPhrase({"Are", "you", "sure", "you", "want", "to", "quit"}));
        ASSERT_TRUE(press("Return"));
        EXPECT_EQ(program_.waitExit(kKeyLimit), 0)
            << "step '" << step_ << "': the program did not end by itself within " << kKeyLimit.count() / 1000
            << " s\n"
            << program_.describe();
        return;
    }

    step("link-up");
    ASSERT_TRUE(network.set(c.hostEnd, true)) << network.failure();
    ASSERT_TRUE(waitForScreen([&](const tour::Image& shot) { return pairedAndOnline(shot); }, kOfflineLimit));
    EXPECT_TRUE(program_.log().contains(QString("\"%1\" is now online at").arg(kHostName))) << program_.describe();

    openAppsAndReturn();
    ASSERT_FALSE(HasFatalFailure());
    quitFromHosts();
}

INSTANTIATE_TEST_SUITE_P(Links, LinkFaultTour,
                         ::testing::Values(LinkCase{"HostEndDown", true, false}, LinkCase{"OwnEndDown", false, false},
                                           LinkCase{"QuitWhileHostEndDown", true, true}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

} // namespace
