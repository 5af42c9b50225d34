// The four verbs of the real program against the test host program, run as
// a person runs them from a terminal: the exit status a script sees, what
// the program writes on standard output and standard error, the texts its
// pages show (read from its log file), the keys typed into its dialogs, and
// what the host did afterwards. Streams are checked on the screen: the
// host's test pattern in the stream window, ended by the disconnect keys or
// by a signal.
#include "CliTestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>

#include <sched.h>
#include <sys/mount.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace clitest;

// What the user does once the page shows its text.
enum class Answer {
    None,   // nothing: the program ends by itself
    Return, // Return on the dialog (its default button: Ok, Yes)
    Escape, // Escape on the dialog (closes an error, declines a question)
};

enum class HostState {
    Fresh,   // never paired with
    Paired,  // paired through the pair verb first
    Offline, // no host at the address
    // Paired, then another host process at the same ports, with a
    // certificate of its own (the host software reinstalled).
    Reinstalled,
};

struct VerbCase {
    const char* name;
    std::vector<std::string> hostArgs;
    HostState state;
    // The command line after the program name; "<addr>" stands for the host's
    // address.
    std::vector<const char*> args;
    // A text the page shows (read from the log) before the answer.
    const char* pageText;
    Answer answer;
    int exitStatus;
    // Standard output exactly (nullptr: not looked at).
    const char* out;
    // A text standard error holds (nullptr: not looked at).
    const char* err;
    // The host's running application afterwards (-1: not looked at).
    int gameAfter;
};

const std::vector<std::string> kApps = {"--app", "1:Desktop", "--app", "22:Game, \"The\" Sequel:hdr", "--app",
                                        "3:MIXED Case"};

// Names a hostile host could send to drive or reorder a terminal: C1
// controls (U+009B is CSI, as ESC [ is), the first and last C1, and the
// bidirectional embedding, override and isolate marks (U+202A, U+202E,
// U+2066, U+2069), each beside a neighbour that is printed as it is (U+00A0,
// U+202F).
const std::vector<std::string> kControlApps = {
    "--app", "1:Desktop",
    "--app", "2:CSI\xC2\x9B" "31mRed|\xC2\x80|\xC2\x9F|\xC2\xA0|",
    "--app", "3:Evil\xE2\x80\xAA|\xE2\x80\xAE" "exe.txt|\xE2\x81\xA6|\xE2\x81\xA9|\xE2\x80\xAF"};
#define QV_FFFD "\xEF\xBF\xBD"
const char* const kControlAppsPlain = "Desktop\n"
                                      "CSI" QV_FFFD "31mRed|" QV_FFFD "|" QV_FFFD "|\xC2\xA0|\n"
                                      "Evil" QV_FFFD "|" QV_FFFD "exe.txt|" QV_FFFD "|" QV_FFFD "|\xE2\x80\xAF\n";
const char* const kControlAppsCsv =
    "Name, ID, HDR Support, App Collection Game, Hidden, Direct Launch, Boxart URL\n"
    "\"Desktop\",1,false,false,false,false,\"qrc:/res/no_app_image.png\"\n"
    "\"CSI" QV_FFFD "31mRed|" QV_FFFD "|" QV_FFFD "|\xC2\xA0|\",2,false,false,false,false,"
    "\"qrc:/res/no_app_image.png\"\n"
    "\"Evil" QV_FFFD "|" QV_FFFD "exe.txt|" QV_FFFD "|" QV_FFFD "|\xE2\x80\xAF\",3,false,false,false,false,"
    "\"qrc:/res/no_app_image.png\"\n";
#undef QV_FFFD

std::vector<std::string> withApps(std::vector<std::string> more)
{
    std::vector<std::string> args = kApps;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const VerbCase kVerbCases[] = {
    // pair
    {"pair_with_pin", {}, HostState::Fresh, {"pair", "<addr>", "--pin", "1234"}, "Pairing completed successfully",
     Answer::Return, 0, nullptr, nullptr, -1},
    {"pair_wrong_pin", {}, HostState::Fresh, {"pair", "<addr>", "--pin", "9999"},
     "The PIN from the PC didn't match. Please try again.", Answer::Escape, 1, nullptr, nullptr, -1},
    {"pair_already_paired", {}, HostState::Paired, {"pair", "<addr>", "--pin", "1234"}, "CLIHOST is already paired",
     Answer::Escape, 1, nullptr, nullptr, -1},
    {"pair_refused", {"--pairing-fault", "refuse"}, HostState::Fresh, {"pair", "<addr>", "--pin", "1234"},
     "Pairing failed. Please try again.", Answer::Escape, 1, nullptr, nullptr, -1},
    {"pair_offline", {}, HostState::Offline, {"pair", "<addr>", "--pin", "1234"}, "Failed to connect to <addr>",
     Answer::Escape, 1, nullptr, nullptr, -1},
    {"pair_identity_changed", {}, HostState::Reinstalled, {"pair", "<addr>", "--pin", "1234"},
     "CLIHOST presented a different certificate than the one it was paired with: its identity has changed.",
     Answer::Escape, 1, nullptr, nullptr, -1},
    // quit
    {"quit_running_app", {"--running-game", "1"}, HostState::Paired, {"quit", "<addr>"}, "Quitting app...",
     Answer::None, 0, nullptr, nullptr, 0},
    {"quit_nothing_running", {}, HostState::Paired, {"quit", "<addr>"}, "Quitting app...", Answer::None, 0, nullptr,
     nullptr, 0},
    {"quit_not_paired", {"--running-game", "1"}, HostState::Fresh, {"quit", "<addr>"},
     "Computer CLIHOST has not been paired. Please open Quorvalen to pair before streaming.", Answer::Escape, 1,
     nullptr, nullptr, 1},
    {"quit_cancel_ignored", {"--running-game", "1", "--cancel-ignored"}, HostState::Paired, {"quit", "<addr>"},
     "Quitting app failed, reason: The running game wasn't started by this PC.", Answer::Escape, 1, nullptr,
     nullptr, 1},
    {"quit_offline", {}, HostState::Offline, {"quit", "<addr>"}, "Failed to connect to <addr>", Answer::Escape, 1,
     nullptr, nullptr, -1},
    // list
    {"list_plain", kApps, HostState::Paired, {"list", "<addr>"}, nullptr, Answer::None, 0,
     "Desktop\nGame, \"The\" Sequel\nMIXED Case\n", nullptr, -1},
    {"list_verbose", kApps, HostState::Paired, {"list", "<addr>", "--verbose"}, nullptr, Answer::None, 0,
     "Establishing connection to PC...\nLoading app list...\nDesktop\nGame, \"The\" Sequel\nMIXED Case\n", nullptr,
     -1},
    {"list_not_paired", kApps, HostState::Fresh, {"list", "<addr>"}, nullptr, Answer::None, 255, "",
     "Computer CLIHOST has not been paired. Please open Quorvalen to pair before retrieving games list.", -1},
    {"list_offline", {}, HostState::Offline, {"list", "<addr>", "--csv"}, nullptr, Answer::None, 255, "",
     "Failed to connect to <addr>", -1},
    {"list_identity_changed", kApps, HostState::Reinstalled, {"list", "<addr>"}, nullptr, Answer::None, 255, "",
     "CLIHOST presented a different certificate than the one it was paired with: its identity has changed. If its "
     "host software was reinstalled or reset, remove the PC in Quorvalen and pair it again.\n",
     -1},
    {"list_terminal_controls", kControlApps, HostState::Paired, {"list", "<addr>"}, nullptr, Answer::None, 0,
     kControlAppsPlain, nullptr, -1},
    {"list_terminal_controls_csv", kControlApps, HostState::Paired, {"list", "<addr>", "--csv"}, nullptr,
     Answer::None, 0, kControlAppsCsv, nullptr, -1},
    // stream, where it fails before any picture
    {"stream_unknown_app", kApps, HostState::Paired, {"stream", "<addr>", "No Such Game"},
     "Failed to find application No Such Game", Answer::Escape, 1, nullptr, nullptr, 0},
    {"stream_not_paired", kApps, HostState::Fresh, {"stream", "<addr>", "Desktop"},
     "Computer CLIHOST has not been paired. Please open Quorvalen to pair before streaming.", Answer::Escape, 1,
     nullptr, nullptr, 0},
    {"stream_rtsp_refused", {"--rtsp-refuse", "453"}, HostState::Paired, {"stream", "<addr>", "Desktop"},
     "Starting RTSP handshake failed", Answer::Escape, 1, nullptr, nullptr, -1},
    {"stream_launch_refused", {"--launch-refuse", "503"}, HostState::Paired, {"stream", "<addr>", "Desktop"},
     "Launch refused by the test host", Answer::Escape, 1, nullptr, nullptr, 0},
    {"stream_offline", {}, HostState::Offline, {"stream", "<addr>", "Desktop"}, "Failed to connect to <addr>",
     Answer::Escape, 1, nullptr, nullptr, -1},
    // stream, where no decoder here takes what was asked for: said on the
    // page, and a failure to a script
    {"stream_no_decoder_for_size", kApps, HostState::Paired,
     {"stream", "<addr>", "Desktop", "--resolution", "16384x16384"},
     "Unable to initialize video decoder. Please check your streaming settings and try again.", Answer::Escape, 1,
     nullptr, nullptr, 0},
    {"stream_no_decoder_for_size_and_rate", kApps, HostState::Paired,
     {"stream", "<addr>", "Desktop", "--resolution", "65535x65535", "--fps", "1000"},
     "Unable to initialize video decoder. Please check your streaming settings and try again.", Answer::Escape, 1,
     nullptr, nullptr, 0},
};

QString substituted(const char* text, const std::string& address)
{
    QString out = QString::fromUtf8(text);
    out.replace("<addr>", QString::fromStdString(address));
    return out;
}

class CliVerb : public OnScreen<::testing::TestWithParam<VerbCase>> {};

TEST_P(CliVerb, EndsWithItsStatusAndTexts)
{
    const VerbCase& c = GetParam();
    std::unique_ptr<TestHost> host;
    std::string address;
    if (c.state == HostState::Offline) {
        address = offlineAddress();
    }
    else {
        host = std::make_unique<TestHost>(c.hostArgs);
        ASSERT_TRUE(host->ready());
        address = host->address();
        if (c.state == HostState::Paired || c.state == HostState::Reinstalled) {
            pairWith(home_, *host, *screen_);
            ASSERT_FALSE(HasFatalFailure());
        }
        if (c.state == HostState::Reinstalled) {
            std::vector<std::string> args = c.hostArgs;
            const std::vector<std::string> ports = host->portArgs();
            args.insert(args.end(), ports.begin(), ports.end());
            host->kill();
            host = std::make_unique<TestHost>(args);
            ASSERT_TRUE(host->ready());
            ASSERT_EQ(host->address(), address);
        }
    }

    QStringList arguments;
    for (const char* a : c.args) {
        arguments << substituted(a, address);
    }
    Program program;
    program.start(home_, arguments);
    if (c.pageText != nullptr) {
        ASSERT_TRUE(program.waitForLog(substituted(c.pageText, address))) << program.describe();
    }
    if (c.answer != Answer::None) {
        ASSERT_TRUE(screen_->pressUntil(program, c.answer == Answer::Return ? "Return" : "Escape",
                                        [&] { return !program.running(); }))
            << program.describe();
    }
    EXPECT_EQ(program.waitExit(), c.exitStatus) << program.describe();
    if (c.out != nullptr) {
        EXPECT_EQ(program.out(), substituted(c.out, address)) << program.describe();
    }
    if (c.err != nullptr) {
        EXPECT_TRUE(program.err().contains(substituted(c.err, address))) << program.describe();
    }
    if (c.gameAfter >= 0) {
        ASSERT_TRUE(host);
        EXPECT_EQ(host->currentGame(), c.gameAfter);
    }

    // A pairing that succeeded lets the host be listed.
    if (c.exitStatus == 0 && std::string(c.args[0]) == "pair") {
        Program list;
        list.start(home_, {"list", QString::fromStdString(address)});
        EXPECT_EQ(list.waitExit(), 0) << list.describe();
        EXPECT_EQ(list.out(), "Desktop\n") << list.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Verbs, CliVerb, ::testing::ValuesIn(kVerbCases),
                         [](const ::testing::TestParamInfo<VerbCase>& info) { return std::string(info.param.name); });

// The CSV list read back by a CSV reader (Python's): the header, and each
// application's name, id and HDR flag as the host has them, commas and
// double quotes in names included.
class CliList : public OnScreen<::testing::Test> {};

TEST_F(CliList, CsvReadsBackThroughACsvReader)
{
    if (!tour::installed("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    TestHost host(kApps);
    ASSERT_TRUE(host.ready());
    pairWith(home_, host, *screen_);
    ASSERT_FALSE(HasFatalFailure());

    Program list;
    list.start(home_, {"list", host.qaddress(), "--csv"});
    ASSERT_EQ(list.waitExit(), 0) << list.describe();
    QTemporaryDir dir;
    QFile csv(dir.path() + "/list.csv");
    ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
    csv.write(list.out().toLocal8Bit());
    csv.close();

    // One line per row: the fields joined by a tab.
    const std::string script =
        "import csv, sys\n"
        "with open(sys.argv[1], newline='') as f:\n"
        "    for row in csv.reader(f, skipinitialspace=True):\n"
        "        print('\\t'.join(row))\n";
    const tour::RunResult read = tour::run({"python3", "-c", script, csv.fileName().toStdString()}, 60s);
    ASSERT_TRUE(read.finished);
    ASSERT_EQ(read.status, 0) << list.out().toStdString();
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(read.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, '\t')) {
            fields.push_back(cell);
        }
        rows.push_back(fields);
    }
    ASSERT_EQ(rows.size(), 4u) << read.output;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Name", "ID", "HDR Support", "App Collection Game", "Hidden",
                                                 "Direct Launch", "Boxart URL"}));
    const std::vector<std::vector<std::string>> apps = {
        {"Desktop", "1", "false"}, {"Game, \"The\" Sequel", "22", "true"}, {"MIXED Case", "3", "false"}};
    for (size_t i = 0; i < apps.size(); i++) {
        ASSERT_EQ(rows[i + 1].size(), 7u) << read.output;
        EXPECT_EQ(rows[i + 1][0], apps[i][0]);
        EXPECT_EQ(rows[i + 1][1], apps[i][1]);
        EXPECT_EQ(rows[i + 1][2], apps[i][2]);
        EXPECT_EQ(rows[i + 1][3], "false");
        EXPECT_FALSE(rows[i + 1][6].empty());
    }
}

// A script on a machine without a display lists a host it has not seen
// before: no window is needed, and the host the search added is kept for the
// next run (saved before the program ends).
TEST_F(CliList, WorksWithoutADisplayAndKeepsTheHostItAdded)
{
    TestHost host(kApps);
    ASSERT_TRUE(host.ready());

    Program list;
    list.start(home_, {"list", host.qaddress()}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
    EXPECT_EQ(list.waitExit(), 255) << list.describe();
    EXPECT_TRUE(list.err().contains(
        "Computer CLIHOST has not been paired. Please open Quorvalen to pair before retrieving games list."))
        << list.describe();

    QSettings settings(home_.configFile(), QSettings::NativeFormat);
    QStringList stored;
    for (const QString& key : settings.allKeys()) {
        if (key.startsWith("hosts/")) {
            stored << settings.value(key).toString();
        }
    }
    EXPECT_TRUE(stored.contains("CLIHOST")) << stored.join(", ").toStdString();
}

// Two pairings started by a script at the same moment, on a profile that
// has never run: both hosts are kept, under one identity made once, so
// both can be listed afterwards.
class CliPairTogether : public OnScreen<::testing::Test> {};

TEST_F(CliPairTogether, BothHostsAndOneIdentityAreKept)
{
    TestHost vendor({"--generation", "gfe"});
    TestHost openSource({"--generation", "sunshine"});
    ASSERT_TRUE(vendor.ready());
    ASSERT_TRUE(openSource.ready());

    Program first;
    Program second;
    first.start(home_, {"pair", vendor.qaddress(), "--pin", kPin});
    second.start(home_, {"pair", openSource.qaddress(), "--pin", kPin});
    for (Program* program : {&first, &second}) {
        ASSERT_TRUE(program->waitForLog("Pairing completed successfully")) << program->describe();
    }
    for (Program* program : {&first, &second}) {
        ASSERT_TRUE(screen_->pressUntil(*program, "Return", [&] { return !program->running(); }))
            << program->describe();
        EXPECT_EQ(program->waitExit(), 0) << program->describe();
    }

    for (TestHost* host : {&vendor, &openSource}) {
        Program list;
        list.start(home_, {"list", host->qaddress()});
        EXPECT_EQ(list.waitExit(), 0) << list.describe();
        EXPECT_EQ(list.out(), "Desktop\n") << list.describe();
    }
}

// The settings file's file system is full when a pairing ends: the host has
// paired, but nothing could be stored, so the verb fails with the reason and
// status 1, and the settings file stays as it was.
class CliPairFullDisk : public OnScreen<::testing::Test> {};

TEST_F(CliPairFullDisk, AFailedSaveFailsThePairingAndKeepsTheFile)
{
    TestHost first;
    TestHost second({"--generation", "gfe"});
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(second.ready());

    // The configuration directory moves onto a small tmpfs in a mount
    // namespace of this thread, which the programs it starts share.
    const QString configDir = home_.path() + "/config";
    QFile prepared(home_.configFile());
    ASSERT_TRUE(prepared.open(QIODevice::ReadOnly));
    const QByteArray settings = prepared.readAll();
    prepared.close();
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no private mount namespace allowed here";
    }
    const QByteArray mountPoint = QFile::encodeName(configDir);
    ASSERT_EQ(mount("none", mountPoint.constData(), "tmpfs", 0, "size=1m"), 0);
    auto unmount = qScopeGuard([&] { umount2(mountPoint.constData(), MNT_DETACH); });
    ASSERT_TRUE(QDir().mkpath(QFileInfo(home_.configFile()).absolutePath()));
    QFile restored(home_.configFile());
    ASSERT_TRUE(restored.open(QIODevice::WriteOnly));
    ASSERT_EQ(restored.write(settings), settings.size());
    restored.close();

    // The identity and a first host are stored while there is room.
    pairWith(home_, first, *screen_);
    ASSERT_FALSE(HasFatalFailure());

    QFile fill(configDir + "/fill");
    ASSERT_TRUE(fill.open(QIODevice::WriteOnly));
    const QByteArray block(4096, '\0');
    while (fill.write(block) == block.size() && fill.flush()) {
    }
    fill.close();
    QFile stored(home_.configFile());
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    const QByteArray before = stored.readAll();
    stored.close();

    Program pair;
    pair.start(home_, {"pair", second.qaddress(), "--pin", kPin});
    ASSERT_TRUE(pair.waitForLog("could not be saved")) << pair.describe();
    EXPECT_TRUE(pair.log().contains("Unable to write the settings file")) << pair.describe();
    ASSERT_TRUE(screen_->pressUntil(pair, "Escape", [&] { return !pair.running(); })) << pair.describe();
    EXPECT_EQ(pair.waitExit(), 1) << pair.describe();
    EXPECT_FALSE(pair.log().contains("Pairing completed successfully")) << pair.describe();

    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), before);
}

// A list ended by a signal has listed nothing, and says so the way a shell
// reports a program the signal ended: 128 + the signal's number. The host
// is never found here (nothing answers at its address), so the list is cut
// short in its search whatever the machine's speed.
TEST_F(CliList, ASignalEndsItWithTheSignalsStatus)
{
    struct Case {
        const char* name;
        int signal;
        int status;
    };
    const Case cases[] = {{"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program list;
        list.start(home_, {"list", QString::fromStdString(offlineAddress()), "--csv"});
        // Sent once the program runs its own code: from there a signal waits
        // for its handler.
        ASSERT_TRUE(tour::waitUntil([&] { return !list.logPath().isEmpty() || !list.running(); }, 60s))
            << list.describe();
        ASSERT_TRUE(list.running()) << list.describe();
        list.signal(c.signal);
        EXPECT_EQ(list.waitExit(), c.status) << list.describe();
        EXPECT_EQ(list.out(), "") << list.describe();
        EXPECT_FALSE(list.err().contains("Failed to connect")) << list.describe();
    }
}

// Streams that reach the picture: the host's pattern on the screen first.
class CliStream : public OnScreen<::testing::Test> {
protected:
    // Every stream here is a small one (startStream), in H.264 (what the program
    // picks for software decoding): its clip is made first.
    void startHost(const std::vector<std::string>& args = {})
    {
        ASSERT_TRUE(TestHost::encodeClip("h264:640x360x30:1000"));
        host_ = std::make_unique<TestHost>(args);
        ASSERT_TRUE(host_->ready());
        pairWith(home_, *host_, *screen_);
    }

    // A small stream: the machine running the tests is shared, and a
    // starved program misses keys and its host's packets.
    void startStream(const QStringList& extra = {}, const QString& app = "Desktop")
    {
        static const QStringList kSmall = {"--resolution", "640x360", "--fps", "30", "--bitrate", "1000"};
        program_.start(home_, QStringList{"stream", host_->qaddress(), app} + kSmall + extra);
    }

    // The pattern on the screen, in the stream window.
    void expectPattern(const std::string& name)
    {
        EXPECT_NE(screen_->awaitPattern(program_), 0u)
            << "no test pattern on the screen (last screenshot: " << screen_->keepLastShot(name) << ")\n"
            << program_.describe();
    }

    // Ctrl+Alt+Shift+Q, the disconnect keys, until the program ends.
    void disconnectByKeys()
    {
        EXPECT_TRUE(screen_->pressUntil(program_, "ctrl+alt+shift+q", [&] { return !program_.running(); }))
            << program_.describe();
    }

    std::unique_ptr<TestHost> host_;
    Program program_;
};

TEST_F(CliStream, ShowsThePatternAndEndsByTheDisconnectKeys)
{
    startHost();
    ASSERT_FALSE(HasFatalFailure());
    const QString preferences = home_.preferences();
    startStream();
    EXPECT_TRUE(program_.waitForLog("Establishing connection to PC...")) << program_.describe();
    EXPECT_TRUE(program_.waitForLog("Loading app list...")) << program_.describe();
    EXPECT_FALSE(host_->awaitStream().empty());
    expectPattern("stream-pattern");
    disconnectByKeys();
    EXPECT_EQ(program_.waitExit(), 0) << program_.describe();
    EXPECT_TRUE(host_->has("ENDED "));
    // Without quit-after the application goes on running on the host.
    EXPECT_EQ(host_->currentGame(), 1);
    EXPECT_EQ(home_.preferences(), preferences);
}

TEST_F(CliStream, QuitAfterQuitsTheHostsApplication)
{
    startHost();
    ASSERT_FALSE(HasFatalFailure());
    const QString preferences = home_.preferences();
    startStream({"--quit-after"});
    expectPattern("quit-after-pattern");
    disconnectByKeys();
    EXPECT_EQ(program_.waitExit(), 0) << program_.describe();
    EXPECT_TRUE(host_->has("CANCEL"));
    EXPECT_EQ(host_->currentGame(), 0);
    // The option held for this run only.
    EXPECT_EQ(home_.preferences(), preferences);
}

// Another application runs: Yes quits it (the quit page), then the stream
// starts; the host ends up running the one asked for.
TEST_F(CliStream, AnotherAppRunningYesQuitsItThenStreams)
{
    startHost(withApps({"--running-game", "22"}));
    ASSERT_FALSE(HasFatalFailure());
    startStream({}, "desktop");
    ASSERT_TRUE(program_.waitForLog(
        "Are you sure you want to quit Game, \"The\" Sequel? Any unsaved progress will be lost."))
        << program_.describe();
    ASSERT_TRUE(screen_->pressUntil(program_, "Return", [&] {
        return program_.log().contains("Quitting Game, \"The\" Sequel...");
    })) << program_.describe();
    EXPECT_TRUE(host_->has("CANCEL"));
    const auto stream = host_->awaitStream();
    EXPECT_FALSE(stream.empty());
    std::string launch;
    EXPECT_TRUE(host_->take("LAUNCH ", launch));
    EXPECT_EQ(linetest::lineFields(launch)["appid"], "1") << launch;
    expectPattern("after-quit-pattern");
    disconnectByKeys();
    EXPECT_EQ(program_.waitExit(), 0) << program_.describe();
}

TEST_F(CliStream, AnotherAppRunningNoEndsTheProgram)
{
    startHost(withApps({"--running-game", "22"}));
    ASSERT_FALSE(HasFatalFailure());
    startStream();
    ASSERT_TRUE(program_.waitForLog("Are you sure you want to quit Game, \"The\" Sequel?")) << program_.describe();
    EXPECT_TRUE(screen_->pressUntil(program_, "Escape", [&] { return !program_.running(); })) << program_.describe();
    EXPECT_EQ(program_.waitExit(), 0) << program_.describe();
    EXPECT_EQ(host_->currentGame(), 22);
    EXPECT_FALSE(host_->has("LAUNCH ", 0ms));
}

// The host goes away in the middle of the stream without a word: the
// program notices, shows the error and ends with 1 once it is closed.
TEST_F(CliStream, HostVanishingEndsWithAnError)
{
    startHost();
    ASSERT_FALSE(HasFatalFailure());
    startStream();
    expectPattern("vanish-pattern");
    host_->command("vanish");
    EXPECT_TRUE(host_->has("ENDED vanish"));
    ASSERT_TRUE(program_.waitForLog("Connection terminated")) << program_.describe();
    EXPECT_TRUE(screen_->pressUntil(program_, "Escape", [&] { return !program_.running(); })) << program_.describe();
    EXPECT_EQ(program_.waitExit(), 1) << program_.describe();
}

// SIGINT interrupts a command-line stream, which then ends the program
// normally; SIGTERM ends it after the stream's teardown; a second signal
// before the end exits at once with 1.
TEST_F(CliStream, SigintInterruptsTheStream)
{
    startHost();
    ASSERT_FALSE(HasFatalFailure());
    startStream();
    expectPattern("sigint-pattern");
    program_.signal(SIGINT);
    EXPECT_EQ(program_.waitExit(), 0) << program_.describe();
    EXPECT_TRUE(program_.log().contains("Received signal: 2"));
    EXPECT_FALSE(program_.log().contains("Exiting immediately"));
    EXPECT_TRUE(host_->has("ENDED "));
}

TEST_F(CliStream, SigtermQuitsAfterTheTeardown)
{
    startHost();
    ASSERT_FALSE(HasFatalFailure());
    startStream();
    expectPattern("sigterm-pattern");
    program_.signal(SIGTERM);
    EXPECT_EQ(program_.waitExit(), 0) << program_.describe();
    EXPECT_TRUE(program_.log().contains("Received signal: 15"));
    EXPECT_FALSE(program_.log().contains("Exiting immediately"));
    // The host saw the client leave in order, not time out.
    std::string ended;
    EXPECT_TRUE(host_->take("ENDED ", ended));
    EXPECT_EQ(ended, "ENDED client disconnected");
}

TEST_F(CliStream, ASecondSignalExitsAtOnceWithOne)
{
    startHost();
    ASSERT_FALSE(HasFatalFailure());
    startStream();
    expectPattern("two-signals-pattern");
    // Two different signals, so the system cannot merge them into one.
    program_.signal(SIGTERM);
    program_.signal(SIGINT);
    EXPECT_EQ(program_.waitExit(), 1) << program_.describe();
    EXPECT_TRUE(program_.log().contains("Exiting immediately on second signal")) << program_.describe();
}

} // namespace
