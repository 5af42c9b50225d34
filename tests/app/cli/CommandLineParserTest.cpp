// The command-line parsers. Accepted command lines run in the test process;
// every command line that ends the process (errors, help, version) runs in a
// forked child whose exit status, standard error and standard output are
// checked.
#include "cli/commandlineparser.h"

#include "settings/streamingpreferences.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using SP = StreamingPreferences;

namespace {

using Words = std::vector<std::string>;

// The program's arguments as Qt gives them: the program name first.
QStringList commandLine(const Words& words)
{
    // An empty word list still gives one entry, the name, which is how the NoArguments row stands
    // for a plain start. For {"list", "PC"} the result is quorvalen, list, PC.
    QStringList args{QStringLiteral("quorvalen")};
    for (const std::string& word : words) {
        args.append(QString::fromStdString(word));
    }
    return args;
}

// Picks both the parser class in runVerb and the help text in helpMarker. Global stands for the
// parser that looks for the action word; the others stand for the parser of one action. A new
// value needs a case in both switches.
enum class Verb { Global, Quit, Pair, List, Stream };

// The first line of each verb's description, found in its help text.
const char* helpMarker(Verb verb)
{
    // These strings go into the expected pattern as they are, without passing through literal(),
    // so a full stop has to be escaped here by hand. Each one belongs to a single verb, which lets
    // the error test tell whose help was printed.
    switch (verb) {
    case Verb::Global:
        return "Starts Quorvalen normally if no arguments are given\\.";
    case Verb::Quit:
        return "Quit the currently running app on the given host\\.";
    case Verb::Pair:
        return "Pair with the specified host\\.";
    case Verb::List:
        return "List the available apps on the given host\\.";
    case Verb::Stream:
        return "Starts directly streaming a given app\\.";
    }
    // Satisfies the compiler for a value outside the enumeration. An empty marker would add
    // nothing to the pattern, so the help of any verb would match.
    return "";
}

// The body of the forked children. It builds a fresh parser for each call and drops whatever the
// parser returns, because the callers expect the parser to end the process. If the command line is
// accepted instead, this function returns, the child has not exited by itself, and EXPECT_EXIT
// reports a failure.
void runVerb(Verb verb, const QStringList& args)
{
    switch (verb) {
    case Verb::Global:
        GlobalCommandLineParser().parse(args);
        break;
    case Verb::Quit:
        QuitCommandLineParser().parse(args);
        break;
    case Verb::Pair:
        PairCommandLineParser().parse(args);
        break;
    case Verb::List:
        ListCommandLineParser().parse(args);
        break;
    case Verb::Stream: {
        // The stream parser writes what it reads into a preferences object, so one is needed even
        // for command lines that will be refused. It lives for this call only, and nothing here
        // saves it.
        SP preferences;
        StreamCommandLineParser().parse(args, &preferences);
        break;
    }
    }
}

// A POSIX extended regular expression matching the text literally.
std::string literal(const std::string& text)
{
    // Needed because the messages echo what the user typed. Unescaped, "1920*1080" would mean 192,
    // any number of zeros, then 1080, and would not match its own text; here it becomes
    // "1920\*1080".
    std::string out;
    for (const char ch : text) {
        // The list begins with the backslash itself, so a backslash in the text is escaped as
        // well. Line feeds are left alone and match themselves, which the
        // ResolutionTrailingLineFeed row relies on.
        if (std::string("\\.[]()*+?{}|^$").find(ch) != std::string::npos) {
            out += '\\';
        }
        out += ch;
    }
    return out;
}

// Each test gets a settings store of its own, in a directory the forked
// children share with the test.
class CliParserTest : public ::testing::Test {
protected:
    // Runs before the test body and so before any fork, which means a child inherits the paths,
    // the name and the version set here.
    void SetUp() override
    {
        // A fatal failure here makes the test framework skip the test body, so no test goes on to
        // use settings outside a valid temporary directory.
        ASSERT_TRUE(dir.isValid());
        // The path counts only for QSettings objects made afterwards, so this has to come before
        // the first preferences object. Both formats are redirected, so it doesn't matter which of
        // the two the code under test opens for the user.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
        // QSettings builds its file name from the application name, and the version test expects
        // exactly this name and the version below, as "Quorvalen 7.3.11". Changing either means
        // changing that test too.
        QCoreApplication::setApplicationName(QStringLiteral("Quorvalen"));
        QCoreApplication::setApplicationVersion(QStringLiteral("7.3.11"));
    }

    // Runs the verb in a child that must exit with the status given and
    // write nothing to standard error; returns what it wrote to standard
    // output.
    QString standardOutputOfExit(Verb verb, const Words& words)
    {
        // EXPECT_EXIT looks only at the exit status and standard error, so standard output has to
        // come back through a file. The path is worked out before the fork, so parent and child
        // use the same one.
        const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("stdout.txt")));
        // The child points its standard output at the file before the parser runs, so everything
        // the parser prints lands there. Opening with O_TRUNC matters because some tests call this
        // method several times in a loop, and a shorter text must not keep the tail of a longer
        // one.
        EXPECT_EXIT(
            {
                const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) {
                    // Any status other than 0 makes the assertion fail, so a redirection that did
                    // not work can't pass for a parser that printed nothing. Leaving through _Exit
                    // skips the exit handlers and buffers copied from the parent.
                    std::_Exit(3);
                }
                runVerb(verb, commandLine(words));
            },
            ::testing::ExitedWithCode(0), "^$");
        QFile out(QString::fromLocal8Bit(path));
        // EXPECT_EXIT is not fatal, so this point is also reached when the child failed before
        // making the file. The empty result then fails the caller's own checks instead of stopping
        // the test here.
        if (!out.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromLocal8Bit(out.readAll());
    }

    // Deletes the directory, and the settings store in it, when the fixture is destroyed. A child
    // that ends through exit never runs the fixture's destructor, so the directory is still there
    // for the parent to read.
    QTemporaryDir dir;
};

// ---------------------------------------------------------------------------
// Command lines refused: exit status 1, the message, a blank line and the
// help text of the parser that refused them.

struct ErrorCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    Verb verb;
    Words words;
    // Plain text, without the line break that ends it; the test escapes it and adds the blank
    // line. It must be complete up to that line break, since the pattern lets nothing stand
    // between the two.
    std::string message;
};

// The test framework finds this by the argument's type, so it has to stay in the same namespace as
// the struct. Without it a failing row would be shown as raw bytes instead of its name.
void PrintTo(const ErrorCase& row, std::ostream* os)
{
    *os << row.name;
}

// Each row's message is the first fault met in the order the parser reads:
// options first, then help, then the host and the application.
const ErrorCase kErrorCases[] = {
    {"GlobalUnknownOption", Verb::Global, {"--bogus"}, "Unknown options: bogus"},
    {"GlobalUnknownOptionsAllNamed", Verb::Global, {"--bogus", "-x"}, "Unknown options: bogus, x"},
    {"GlobalNoWordIsAVerb", Verb::Global, {"frobnicate", "PC"}, "Invalid action"},
    {"QuitWithoutHost", Verb::Quit, {"quit"}, "Host not provided"},
    {"QuitUnknownOption", Verb::Quit, {"quit", "PC", "--bogus"}, "Unknown option 'bogus'."},
    {"PairThreeDigits", Verb::Pair, {"pair", "PC", "--pin", "123"}, "PIN must be 4 digits"},
    {"PairFiveDigits", Verb::Pair, {"pair", "PC", "--pin", "12345"}, "PIN must be 4 digits"},
    {"PairLetter", Verb::Pair, {"pair", "PC", "--pin", "12a4"}, "PIN must be 4 digits"},
    {"PairArabicIndicDigits", Verb::Pair, {"pair", "PC", "--pin", "\u0661\u0662\u0663\u0664"}, "PIN must be 4 digits"},
    {"PairFullwidthDigits", Verb::Pair, {"pair", "PC", "--pin", "\uFF11\uFF12\uFF13\uFF14"}, "PIN must be 4 digits"},
    {"PairSignedNumber", Verb::Pair, {"pair", "PC", "--pin=+123"}, "PIN must be 4 digits"},
    {"PairHostCheckedBeforePin", Verb::Pair, {"pair", "--pin", "12"}, "Host not provided"},
    {"PairPinWithoutValue", Verb::Pair, {"pair", "PC", "--pin"}, "Missing value after '--pin'."},
    {"ListWithoutHost", Verb::List, {"list", "--csv"}, "Host not provided"},
    {"StreamWithoutHost", Verb::Stream, {"stream"}, "Host not provided"},
    {"StreamWithoutApp", Verb::Stream, {"stream", "PC"}, "App not provided"},
    {"StreamUnknownOptionIsCaseSensitive", Verb::Stream, {"stream", "PC", "Game", "--4k"}, "Unknown option '4k'."},
    {"ResolutionStar", Verb::Stream, {"stream", "PC", "Game", "--resolution", "1920*1080"},
     "Invalid resolution format: 1920*1080"},
    {"ResolutionTrailingText", Verb::Stream, {"stream", "PC", "Game", "--resolution", "1920x1080x"},
     "Invalid resolution format: 1920x1080x"},
    {"ResolutionLeadingSpace", Verb::Stream, {"stream", "PC", "Game", "--resolution", " 1920x1080"},
     "Invalid resolution format:  1920x1080"},
    {"ResolutionTrailingLineFeed", Verb::Stream, {"stream", "PC", "Game", "--resolution", "1920x1080\n"},
     "Invalid resolution format: 1920x1080\n"},
    {"ResolutionNoWidth", Verb::Stream, {"stream", "PC", "Game", "--resolution", "x1080"},
     "Invalid resolution format: x1080"},
    {"ResolutionNegative", Verb::Stream, {"stream", "PC", "Game", "--resolution=-1920x1080"},
     "Invalid resolution format: -1920x1080"},
    {"ResolutionOtherScriptDigits", Verb::Stream, {"stream", "PC", "Game", "--resolution", "\u0661\u0662x720"},
     "Invalid resolution format: \u0661\u0662x720"},
    {"ResolutionZeroWidth", Verb::Stream, {"stream", "PC", "Game", "--resolution", "0x1080"},
     "Invalid resolution format: 0x1080"},
    {"ResolutionZeroHeight", Verb::Stream, {"stream", "PC", "Game", "--resolution", "1920x000"},
     "Invalid resolution format: 1920x000"},
    {"ResolutionOverflowingSide", Verb::Stream, {"stream", "PC", "Game", "--resolution", "1920x99999999999"},
     "Invalid resolution format: 1920x99999999999"},
    {"FpsNotANumber", Verb::Stream, {"stream", "PC", "Game", "--fps", "abc"}, "Invalid fps value: abc"},
    {"FpsFraction", Verb::Stream, {"stream", "PC", "Game", "--fps", "59.94"}, "Invalid fps value: 59.94"},
    {"FpsBeyond32Bits", Verb::Stream, {"stream", "PC", "Game", "--fps", "99999999999"},
     "Invalid fps value: 99999999999"},
    {"FpsZero", Verb::Stream, {"stream", "PC", "Game", "--fps", "0"}, "Invalid fps value: 0"},
    {"FpsNegative", Verb::Stream, {"stream", "PC", "Game", "--fps=-30"}, "Invalid fps value: -30"},
    {"BitrateZero", Verb::Stream, {"stream", "PC", "Game", "--bitrate", "0"}, "Invalid bitrate value: 0"},
    {"BitrateNegative", Verb::Stream, {"stream", "PC", "Game", "--bitrate=-1"}, "Invalid bitrate value: -1"},
    {"BitrateExponent", Verb::Stream, {"stream", "PC", "Game", "--bitrate", "1e4"}, "Invalid bitrate value: 1e4"},
    {"PacketSize1024", Verb::Stream, {"stream", "PC", "Game", "--packet-size", "1024"},
     "Packet size must be greater than 1024 bytes"},
    {"PacketSizeNegative", Verb::Stream, {"stream", "PC", "Game", "--packet-size=-2000"},
     "Packet size must be greater than 1024 bytes"},
    {"PacketSizeNotANumber", Verb::Stream, {"stream", "PC", "Game", "--packet-size", "big"},
     "Invalid packet-size value: big"},
    {"DisplayModeUnknown", Verb::Stream, {"stream", "PC", "Game", "--display-mode", "kiosk"},
     "Invalid display-mode choice: kiosk"},
    {"AudioConfigUnknown", Verb::Stream, {"stream", "PC", "Game", "--audio-config", "mono"},
     "Invalid audio-config choice: mono"},
    {"CaptureKeysUnknown", Verb::Stream, {"stream", "PC", "Game", "--capture-system-keys", "sometimes"},
     "Invalid capture-system-keys choice: sometimes"},
    {"CodecUnknown", Verb::Stream, {"stream", "PC", "Game", "--video-codec", "VP9"}, "Invalid video-codec choice: VP9"},
    {"CodecPrefixOfAChoice", Verb::Stream, {"stream", "PC", "Game", "--video-codec", "H"},
     "Invalid video-codec choice: H"},
    {"DecoderUnknown", Verb::Stream, {"stream", "PC", "Game", "--video-decoder", "gpu"},
     "Invalid video-decoder choice: gpu"},
    // Two faults: the one read first is reported.
    {"ResolutionBeforeFps", Verb::Stream, {"stream", "PC", "Game", "--fps", "x", "--resolution", "1x"},
     "Invalid resolution format: 1x"},
    {"FpsBeforeBitrate", Verb::Stream, {"stream", "PC", "Game", "--bitrate", "x", "--fps", "y"},
     "Invalid fps value: y"},
    {"BitrateBeforePacketSize", Verb::Stream, {"stream", "PC", "Game", "--packet-size", "9", "--bitrate", "x"},
     "Invalid bitrate value: x"},
    {"PacketSizeBeforeDisplayMode", Verb::Stream,
     {"stream", "PC", "Game", "--display-mode", "tv", "--packet-size", "9"},
     "Packet size must be greater than 1024 bytes"},
    {"DisplayModeBeforeAudio", Verb::Stream, {"stream", "PC", "Game", "--audio-config", "x", "--display-mode", "tv"},
     "Invalid display-mode choice: tv"},
    {"AudioBeforeCaptureKeys", Verb::Stream,
     {"stream", "PC", "Game", "--capture-system-keys", "x", "--audio-config", "mono"},
     "Invalid audio-config choice: mono"},
    {"CaptureKeysBeforeCodec", Verb::Stream,
     {"stream", "PC", "Game", "--video-codec", "x", "--capture-system-keys", "y"},
     "Invalid capture-system-keys choice: y"},
    {"CodecBeforeDecoder", Verb::Stream, {"stream", "PC", "Game", "--video-decoder", "x", "--video-codec", "y"},
     "Invalid video-codec choice: y"},
    {"OptionBeforeMissingApp", Verb::Stream, {"stream", "PC", "--fps", "x"}, "Invalid fps value: x"},
    {"OptionBeforeMissingHost", Verb::Stream, {"stream", "--video-decoder", "gpu"},
     "Invalid video-decoder choice: gpu"},
    {"OptionInsteadOfHelp", Verb::Stream, {"stream", "--help", "--bitrate", "0"}, "Invalid bitrate value: 0"},
};

// Takes the settings set-up from the first base and GetParam from the second. The test framework
// runs suites whose names end in DeathTest before the others, so these forks come before the tests
// that stay in the process; keep the ending when renaming.
class CliParserErrorDeathTest : public CliParserTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CliParserErrorDeathTest, ExitsWithMessageAndHelp)
{
    const ErrorCase& row = GetParam();
    // Reads as: the message at the start of some line, a blank line, one Usage line, a blank line,
    // the verb's own description, and later the options list. For QuitWithoutHost that is "Host
    // not provided", the usage, then "Quit the currently running app on the given host." The
    // message may follow other output, such as a warning, because of the "(^|\n)" in front. The
    // dot in ".*" has to match line breaks too, since the options come some lines further down.
    const std::string expected =
        "(^|\n)" + literal(row.message) + "\n\nUsage: [^\n]*\n\n" + helpMarker(row.verb) + ".*Options:";
    // The status must be exactly 1, so a crash or an abort in the child fails the row even if the
    // right message was printed first.
    EXPECT_EXIT(runVerb(row.verb, commandLine(row.words)), ::testing::ExitedWithCode(1), expected);
}

// The function gives each test the row's name in place of its index, for example
// Rows/CliParserErrorDeathTest.ExitsWithMessageAndHelp/QuitWithoutHost, so rows can be added or
// moved without renaming others.
INSTANTIATE_TEST_SUITE_P(Rows, CliParserErrorDeathTest, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// The range warnings go out at once, so a later error comes after them.
TEST_F(CliParserTest, WarningWrittenBeforeLaterError)
{
    // An FPS of 5 is a usable number below 10, so it is only warned about and reading goes on; a
    // bitrate of 0 is refused and ends the process. The leading "^" ties the warning to the very
    // start of standard error, and its brackets and full stops are escaped by hand.
    EXPECT_EXIT(runVerb(Verb::Stream, commandLine({"stream", "PC", "Game", "--fps", "5", "--bitrate", "0"})),
                ::testing::ExitedWithCode(1),
                "^Warning: FPS is out of the supported range \\(10 - 480 FPS\\)\\. Performance may suffer!\n"
                "Invalid bitrate value: 0\n\n");
}

// ---------------------------------------------------------------------------
// Help and version: standard output, status 0.

TEST_F(CliParserTest, GlobalHelpShowsTheActions)
{
    // Four spellings that must give the same help. Each round runs in a child of its own and
    // overwrites the output file of the round before; the trace tells which spelling failed.
    for (const char* option : {"--help", "-h", "-help", "--help-all"}) {
        SCOPED_TRACE(option);
        const QString help = standardOutputOfExit(Verb::Global, {option});
        // Checking the start also shows that nothing was printed ahead of the help.
        EXPECT_TRUE(help.startsWith(QStringLiteral("Usage: "))) << help.toStdString();
        // Compared with its line breaks and column spacing, because this block is laid out as a
        // table. The tests of the verbs' own help flatten the text first and don't notice spacing.
        EXPECT_TRUE(help.contains(QStringLiteral("\nStarts Quorvalen normally if no arguments are given.\n\n"
                                                 "Available actions:\n"
                                                 "  list            List the available apps on a host\n"
                                                 "  quit            Quit the currently running app\n"
                                                 "  stream          Start streaming an app\n"
                                                 "  pair            Pair a new host\n\n"
                                                 "See 'quorvalen <action> --help' for help of specific action.")))
            << help.toStdString();
        EXPECT_TRUE(help.contains(QStringLiteral("<action>")));
        EXPECT_TRUE(help.contains(QStringLiteral("Action to execute")));
    }
}

TEST_F(CliParserTest, VersionComesFromTheApplication)
{
    // The version is answered before anything is missed: "pair -v" has no host and still exits
    // with status 0. The whole output is compared, so no help text or warning may come with it.
    for (const auto& [verb, words] : std::vector<std::pair<Verb, Words>>{
             {Verb::Global, {"--version"}},
             {Verb::Global, {"-v"}},
             {Verb::Pair, {"pair", "-v"}},
             {Verb::Stream, {"stream", "PC", "Game", "--version"}},
         }) {
        // In these rows the version option is the last word, so the trace shows the spelling under
        // test.
        SCOPED_TRACE(words.back());
        EXPECT_EQ(standardOutputOfExit(verb, words), QStringLiteral("Quorvalen 7.3.11\n"));
    }
}

// Help comes after the options are read but before the host is looked for.
TEST_F(CliParserTest, VerbHelpWithoutHost)
{
    // Each row gives a command line and some phrases its help must contain. The "list PC --csv
    // --help" row shows that a host and other options don't suppress the help, and the stream row
    // that a valid option before it doesn't either; an invalid one would be reported instead, as
    // in the OptionInsteadOfHelp row.
    const struct {
        Verb verb;
        Words words;
        std::vector<const char*> lines;
    } cases[] = {
        {Verb::Quit, {"quit", "--help"}, {"Quit the currently running app on the given host.", "quit running app"}},
        {Verb::Pair, {"pair", "-help"}, {"Pair with the specified host.", "--pin <pin>", "Specify 4 digit pairing PIN to use."}},
        {Verb::List,
         {"list", "--help"},
         {"List the available apps on the given host.", "--csv", "Use Print as CSV with additional information.",
          "--verbose", "Use Displays additional information.", "list available apps"}},
        {Verb::List, {"list", "PC", "--csv", "--help"}, {"List the available apps on the given host."}},
        {Verb::Stream, {"stream", "--fps", "60", "--help"}, {"Starts directly streaming a given app."}},
    };
    for (const auto& c : cases) {
        // Uses the first two words, and at(1) throws if there is no second, so a row needs at
        // least two.
        SCOPED_TRACE(c.words.front() + " " + c.words.at(1));
        const QString help = standardOutputOfExit(c.verb, c.words);
        // Runs of spaces and line breaks become one space. A description that the help wraps over
        // two lines can then be found as one phrase, whatever the column width.
        const QString flat = help.simplified();
        EXPECT_TRUE(flat.contains(QStringLiteral("Host computer name, UUID, or IP address"))) << help.toStdString();
        for (const char* line : c.lines) {
            EXPECT_TRUE(flat.contains(QString::fromUtf8(line))) << line << "\n" << help.toStdString();
        }
    }
}

TEST_F(CliParserTest, StreamHelpListsOptionsInOrderWithTheirChoices)
{
    const QString help = standardOutputOfExit(Verb::Stream, {"stream", "--help"});
    const QString flat = help.simplified();

    EXPECT_TRUE(flat.contains(QStringLiteral("<host> \"<app>\""))) << help.toStdString();
    // The space after a flag's name ends the name, so a longer option that begins the same way
    // can't stand in for it. Options that take a value are listed with the value's name, which
    // checks that the help shows it. The test looks at order and not at gaps: an option placed
    // between two of these goes unnoticed until it is added here.
    const char* const order[] = {
        "--720 ", "--1080 ", "--1440 ", "--4K ", "--resolution <resolution>", "--vsync ", "--no-vsync ",
        "--fps <fps>", "--bitrate <bitrate>", "--packet-size <packet-size>", "--display-mode <display-mode>",
        "--audio-config <audio-config>", "--multi-controller ", "--no-multi-controller ", "--quit-after ",
        "--absolute-mouse ", "--mouse-buttons-swap ", "--touchscreen-trackpad ", "--game-optimization ",
        "--audio-on-host ", "--frame-pacing ", "--mute-on-focus-loss ", "--background-gamepad ",
        "--reverse-scroll-direction ", "--swap-gamepad-buttons ", "--keep-awake ", "--performance-overlay ",
        "--hdr ", "--no-hdr ", "--yuv444 ", "--no-yuv444 ", "--capture-system-keys <capture-system-keys>",
        "--video-codec <video-codec>", "--video-decoder <video-decoder>",
    };
    qsizetype at = 0;
    for (const char* option : order) {
        // The search starts where the previous option was found. An option that stands earlier in
        // the help is therefore not found, gives -1, and fails the check below, the same as one
        // that is absent.
        const qsizetype found = flat.indexOf(QString::fromUtf8(option), at);
        EXPECT_GE(found, at) << option << " missing or out of order\n" << help.toStdString();
        // After a miss the position stays at the last option found, so one misplaced option does
        // not make all the later ones fail too.
        if (found >= 0) {
            at = found;
        }
    }

    // The choices inside a description are expected in character code order, capitals before small
    // letters, which is why auto comes after HEVC in the codec line.
    for (const char* line : {
             "Use 1280x720 resolution.",
             "Specify custom <width>x<height> resolution to use.",
             "Use V-Sync.",
             "Do not use V-Sync.",
             "Specify FPS to use.",
             "Specify bitrate in Kbps to use.",
             "Select display mode: borderless/fullscreen/windowed.",
             "Select audio config: 5.1-surround/7.1-surround/stereo.",
             "Use swap A/B and X/Y gamepad buttons (Nintendo-style).",
             "Do not use HDR streaming.",
             "Use YUV 4:4:4 sampling, if supported.",
             "Select capture system key combos: always/fullscreen/never.",
             "Select video codec: AV1/H.264/HEVC/auto.",
             "Select video decoder: auto/hardware/software.",
         }) {
        EXPECT_TRUE(flat.contains(QString::fromUtf8(line))) << line << "\n" << help.toStdString();
    }
}

// ---------------------------------------------------------------------------
// Finding the verb.

struct GlobalCase {
    // Used as the test's name, under the same limits as in ErrorCase.
    const char* name;
    Words words;
    // What parse must return. A command line that makes the global parser exit belongs in
    // kErrorCases instead, because these rows run in the test process and would take it down.
    GlobalCommandLineParser::ParseResult result;
};

void PrintTo(const GlobalCase& row, std::ostream* os)
{
    *os << row.name;
}

// The rows fix how the action is found: letter case is ignored, and words that are no action are
// passed over. In "--pin 1234 pair PC" the option and 1234 decide nothing, and pair does. With
// "stream PC quit" the earlier action wins. No words at all means a normal start, while words
// without any action among them are refused, as the GlobalNoWordIsAVerb row shows.
const GlobalCase kGlobalCases[] = {
    {"NoArguments", {}, GlobalCommandLineParser::NormalStartRequested},
    {"Quit", {"quit", "PC"}, GlobalCommandLineParser::QuitRequested},
    {"StreamInCapitals", {"STREAM", "PC", "Game"}, GlobalCommandLineParser::StreamRequested},
    {"PairMixedCase", {"PaIr", "PC"}, GlobalCommandLineParser::PairRequested},
    {"List", {"list", "PC"}, GlobalCommandLineParser::ListRequested},
    {"VerbWithoutHost", {"list"}, GlobalCommandLineParser::ListRequested},
    {"WordBeforeVerb", {"frobnicate", "list", "PC"}, GlobalCommandLineParser::ListRequested},
    {"FirstVerbDecides", {"stream", "PC", "quit"}, GlobalCommandLineParser::StreamRequested},
    // The verb's own parser judges the options, help included.
    {"VerbOptionsLeftToTheVerb", {"list", "PC", "--csv", "--bogus"}, GlobalCommandLineParser::ListRequested},
    {"VerbHelpLeftToTheVerb", {"pair", "--help"}, GlobalCommandLineParser::PairRequested},
    {"OptionValueBeforeVerb", {"--pin", "1234", "pair", "PC"}, GlobalCommandLineParser::PairRequested},
};

class CliParserGlobalTest : public CliParserTest, public ::testing::WithParamInterface<GlobalCase> {};

TEST_P(CliParserGlobalTest, FindsTheVerbSilently)
{
    const GlobalCase& row = GetParam();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both streams are being captured while this runs, since a parser that only hands over to a
    // verb has nothing to say, even about an option it doesn't know.
    const GlobalCommandLineParser::ParseResult result = GlobalCommandLineParser().parse(commandLine(row.words));
    // Both captures are ended before the first check, so that a failure message reaches the
    // console and is not swallowed by the capture.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(Rows, CliParserGlobalTest, ::testing::ValuesIn(kGlobalCases),
                         [](const ::testing::TestParamInfo<GlobalCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The short verbs' accepted command lines.

struct ShortVerbCase {
    // One table serves three parsers, so not every field counts in every row: the host is checked
    // for all of them, the PIN only for pair, and the two flags only for list.
    const char* name;
    Verb verb;
    Words words;
    const char* host;
    // Empty means that no PIN is expected. It is kept as text because a number would turn 0042
    // into 42.
    const char* pin;
    bool csv;
    bool verbose;
};

void PrintTo(const ShortVerbCase& row, std::ostream* os)
{
    *os << row.name;
}

// An empty value, as in "--pin=", is accepted and gives the same result as leaving the option out,
// while three digits are refused in kErrorCases. The rows also show that options may stand before
// or after the host and that long names work with one dash.
const ShortVerbCase kShortVerbCases[] = {
    {"QuitExtraWordIgnored", Verb::Quit, {"quit", "PC", "extra"}, "PC", "", false, false},
    {"QuitVerbWordNotLookedAt", Verb::Quit, {"QUIT", "10.0.0.5"}, "10.0.0.5", "", false, false},
    {"PairWithoutPin", Verb::Pair, {"pair", "PC"}, "PC", "", false, false},
    {"PairLeadingZerosKept", Verb::Pair, {"pair", "PC", "--pin", "0042"}, "PC", "0042", false, false},
    {"PairPinSingleDash", Verb::Pair, {"pair", "-pin", "9999", "PC"}, "PC", "9999", false, false},
    {"PairEmptyPinIsNoPin", Verb::Pair, {"pair", "PC", "--pin="}, "PC", "", false, false},
    {"ListPlain", Verb::List, {"list", "PC"}, "PC", "", false, false},
    {"ListCsvSingleDash", Verb::List, {"list", "PC", "-csv"}, "PC", "", true, false},
    {"ListVerboseBeforeHost", Verb::List, {"list", "--verbose", "PC"}, "PC", "", false, true},
    {"ListBothFlags", Verb::List, {"list", "PC", "--csv", "-verbose"}, "PC", "", true, true},
    // The host is the second positional word, whatever the first was.
    {"ListWordBeforeVerb", Verb::List, {"frobnicate", "list", "PC"}, "list", "", false, false},
};

class CliParserShortVerbTest : public CliParserTest, public ::testing::WithParamInterface<ShortVerbCase> {};

TEST_P(CliParserShortVerbTest, ReadsHostAndOptions)
{
    const ShortVerbCase& row = GetParam();
    const QStringList args = commandLine(row.words);
    ::testing::internal::CaptureStderr();
    // The three parser classes have different getters, so each branch makes its own parser and
    // checks what that class offers. The verb comes from the row and not from the words: the quit
    // row with "QUIT" in capitals still goes to the quit parser.
    switch (row.verb) {
    case Verb::Quit: {
        QuitCommandLineParser parser;
        parser.parse(args);
        EXPECT_EQ(parser.getHost(), QString::fromUtf8(row.host));
        break;
    }
    case Verb::Pair: {
        PairCommandLineParser parser;
        parser.parse(args);
        EXPECT_EQ(parser.getHost(), QString::fromUtf8(row.host));
        EXPECT_EQ(parser.getPredefinedPin(), QString::fromUtf8(row.pin));
        break;
    }
    case Verb::List: {
        ListCommandLineParser parser;
        parser.parse(args);
        // The list launcher keeps a copy of the whole parser.
        const ListCommandLineParser copy = parser;
        // The checks read the copy, so they fail if copying loses the host or a flag.
        EXPECT_EQ(copy.getHost(), QString::fromUtf8(row.host));
        EXPECT_EQ(copy.isPrintCSV(), row.csv);
        EXPECT_EQ(copy.isVerbose(), row.verbose);
        break;
    }
    default:
        FAIL() << "not a short verb";
    }
    // An accepted command line must leave standard error empty, with no notice even about an extra
    // word.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, CliParserShortVerbTest, ::testing::ValuesIn(kShortVerbCases),
                         [](const ::testing::TestParamInfo<ShortVerbCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The stream verb's accepted options and the preferences they leave.

using Values = std::vector<std::pair<const char*, QVariant>>;

// The boolean preferences the toggles set (the touchscreen one inverted).
const std::vector<std::pair<const char*, const char*>> kToggles = {
    {"multi-controller", "multiController"},
    {"quit-after", "quitAppAfter"},
    {"absolute-mouse", "absoluteMouseMode"},
    {"mouse-buttons-swap", "swapMouseButtons"},
    {"game-optimization", "gameOptimizations"},
    {"audio-on-host", "playAudioOnHost"},
    {"frame-pacing", "framePacing"},
    {"mute-on-focus-loss", "muteOnFocusLoss"},
    {"background-gamepad", "backgroundGamepad"},
    {"reverse-scroll-direction", "reverseScrollDirection"},
    {"swap-gamepad-buttons", "swapFaceButtons"},
    {"keep-awake", "keepAwake"},
    {"performance-overlay", "showPerformanceOverlay"},
    {"hdr", "enableHdr"},
    {"yuv444", "enableYUV444"},
    {"vsync", "enableVsync"},
};

// The test stores a common start plus the stored values, parses the options, and expects the
// preferences to be what they were before except for the changes. A row with no changes therefore
// demands that nothing moved.
struct StreamCase {
    std::string name;
    Words options;
    Values stored;  // written to the store before the parse, besides the common start
    // A changed bitrate must be listed too: giving a resolution or an FPS without a bitrate
    // replaces the stored 12345 by a computed default, even when the resolution equals the stored
    // one.
    Values changes; // every preference that differs afterwards
    // The full text of standard error, compared exactly. If both ranges are missed, the FPS
    // warning comes first, whatever the order of the options.
    std::string warnings;
};

void PrintTo(const StreamCase& row, std::ostream* os)
{
    *os << row.name;
}

// Expected bitrates come from the application's own formula, so the rows test which width, height,
// FPS and YUV 4:4:4 setting went into it, and they keep holding if the formula is changed.
int defaultBitrate(int width, int height, int fps, bool yuv444)
{
    return SP::getDefaultBitrate(width, height, fps, yuv444);
}

// Plain text for an exact comparison. WarningWrittenBeforeLaterError holds the same sentence
// escaped as a pattern, so a change of wording has to be made in both places.
const std::string kFpsWarning = "Warning: FPS is out of the supported range (10 - 480 FPS). Performance may suffer!\n";
const std::string kBitrateWarning =
    "Warning: Bitrate is out of the supported range (500 - 500000 Kbps). Performance may suffer!\n";

// Every case starts from a stored 1920x1080 at 60 FPS and 12345 Kbps, a
// bitrate no default gives.
std::vector<StreamCase> streamCases()
{
    // The bitrate rows show that the default is worked out after all options are read. "--720
    // --yuv444" expects the 4:4:4 figure although that flag comes last, and "--bitrate 7000 --4K"
    // keeps 7000 although the resolution follows it. The limits are tried on both sides: 9 and 481
    // FPS warn while 10 and 480 do not, and likewise 499 and 500001 Kbps against 500 and 500000.
    // Values that draw a warning are still stored.
    std::vector<StreamCase> cases = {
        {"NothingGiven", {}, {}, {}, ""},
        {"Later1080Then720", {"--1080", "--720"}, {},
         {{"width", 1280}, {"height", 720}, {"bitrateKbps", defaultBitrate(1280, 720, 60, false)}}, ""},
        {"CustomThen4K", {"--resolution", "1000x500", "-4K"}, {},
         {{"width", 3840}, {"height", 2160}, {"bitrateKbps", defaultBitrate(3840, 2160, 60, false)}}, ""},
        {"4KThenCustomCapitalX", {"--4K", "--resolution=1000X500"}, {},
         {{"width", 1000}, {"height", 500}, {"bitrateKbps", defaultBitrate(1000, 500, 60, false)}}, ""},
        {"LastCustomValue", {"--resolution", "640x480", "--1440", "--resolution", "800x600"}, {},
         {{"width", 800}, {"height", 600}, {"bitrateKbps", defaultBitrate(800, 600, 60, false)}}, ""},
        {"SameResolutionStillRecomputesBitrate", {"--1080"}, {},
         {{"bitrateKbps", defaultBitrate(1920, 1080, 60, false)}}, ""},
        {"Fps5WarnsAndIsStored", {"--fps", "5"}, {},
         {{"fps", 5}, {"bitrateKbps", defaultBitrate(1920, 1080, 5, false)}}, kFpsWarning},
        {"Fps9Warns", {"--fps", "9"}, {}, {{"fps", 9}, {"bitrateKbps", defaultBitrate(1920, 1080, 9, false)}},
         kFpsWarning},
        {"Fps10Quiet", {"--fps", "10"}, {}, {{"fps", 10}, {"bitrateKbps", defaultBitrate(1920, 1080, 10, false)}}, ""},
        {"Fps480Quiet", {"--fps", "480"}, {}, {{"fps", 480}, {"bitrateKbps", defaultBitrate(1920, 1080, 480, false)}},
         ""},
        {"Fps481Warns", {"--fps", "481"}, {}, {{"fps", 481}, {"bitrateKbps", defaultBitrate(1920, 1080, 481, false)}},
         kFpsWarning},
        {"Bitrate499Warns", {"--bitrate", "499"}, {}, {{"bitrateKbps", 499}}, kBitrateWarning},
        {"Bitrate500Quiet", {"--bitrate", "500"}, {}, {{"bitrateKbps", 500}}, ""},
        {"Bitrate500000Quiet", {"--bitrate", "500000"}, {}, {{"bitrateKbps", 500000}}, ""},
        {"Bitrate500001Warns", {"--bitrate", "500001"}, {}, {{"bitrateKbps", 500001}}, kBitrateWarning},
        {"BothWarnings", {"--bitrate", "1", "--fps", "1"}, {}, {{"fps", 1}, {"bitrateKbps", 1}},
         kFpsWarning + kBitrateWarning},
        {"BitrateBeforeResolutionWins", {"--bitrate", "7000", "--4K"}, {},
         {{"width", 3840}, {"height", 2160}, {"bitrateKbps", 7000}}, ""},
        {"BitrateAfterFpsWins", {"--fps", "120", "--bitrate", "7000"}, {}, {{"fps", 120}, {"bitrateKbps", 7000}}, ""},
        {"Yuv444GivenAfterResolution", {"--720", "--yuv444"}, {},
         {{"width", 1280}, {"height", 720}, {"enableYUV444", true}, {"bitrateKbps", defaultBitrate(1280, 720, 60, true)}},
         ""},
        {"StoredYuv444TurnedOffAfterFps", {"--fps", "30", "--yuv444", "--no-yuv444"}, {{"enableYUV444", true}},
         {{"fps", 30}, {"enableYUV444", false}, {"bitrateKbps", defaultBitrate(1920, 1080, 30, false)}}, ""},
        {"StoredYuv444KeptInDefault", {"--fps", "30"}, {{"enableYUV444", true}},
         {{"fps", 30}, {"bitrateKbps", defaultBitrate(1920, 1080, 30, true)}}, ""},
        {"PacketSize1025", {"--packet-size", "1025"}, {}, {{"packetSize", 1025}}, ""},
        {"CodecLowerCaseH264", {"--video-codec", "h.264"}, {}, {{"videoCodecConfig", int(SP::VCC_FORCE_H264)}}, ""},
        {"CodecLowerCaseHevc", {"--video-codec", "hevc"}, {}, {{"videoCodecConfig", int(SP::VCC_FORCE_HEVC)}}, ""},
        {"CodecAv1", {"--video-codec", "AV1"}, {}, {{"videoCodecConfig", int(SP::VCC_FORCE_AV1)}}, ""},
        {"CodecAutoInCapitals", {"--video-codec", "AUTO"}, {{"videoCodecConfig", int(SP::VCC_FORCE_HEVC)}},
         {{"videoCodecConfig", int(SP::VCC_AUTO)}}, ""},
        {"DisplayModeBorderless", {"--display-mode", "Borderless"}, {},
         {{"windowMode", int(SP::WM_FULLSCREEN_DESKTOP)}}, ""},
        {"DisplayModeWindowed", {"-display-mode", "windowed"}, {}, {{"windowMode", int(SP::WM_WINDOWED)}}, ""},
        {"OtherChoices",
         {"--audio-config", "7.1-Surround", "--capture-system-keys", "always", "--video-decoder", "software"},
         {},
         {{"audioConfig", int(SP::AC_71_SURROUND)},
          {"captureSysKeysMode", int(SP::CSK_ALWAYS)},
          {"videoDecoderSelection", int(SP::VDS_FORCE_SOFTWARE)}},
         ""},
        {"DecoderHardware", {"--video-decoder", "HARDWARE"}, {},
         {{"videoDecoderSelection", int(SP::VDS_FORCE_HARDWARE)}}, ""},
        {"TouchscreenTrackpad", {"--touchscreen-trackpad"}, {{"absoluteTouchMode", true}},
         {{"absoluteTouchMode", false}}, ""},
        {"NoTouchscreenTrackpad", {"--no-touchscreen-trackpad"}, {{"absoluteTouchMode", false}},
         {{"absoluteTouchMode", true}}, ""},
        {"HdrThenNoHdr", {"--hdr", "--no-hdr"}, {{"enableHdr", true}}, {{"enableHdr", false}}, ""},
        {"NoHdrThenHdr", {"--no-hdr", "--hdr"}, {}, {{"enableHdr", true}}, ""},
        {"NoVsyncSingleDash", {"-no-vsync"}, {{"enableVsync", true}}, {{"enableVsync", false}}, ""},
    };

    // Every toggle at once, each way round, from the opposite stored value.
    StreamCase allOn{"EveryToggleOn", {"--touchscreen-trackpad"}, {{"absoluteTouchMode", true}}, {{"absoluteTouchMode", false}}, ""};
    // The touchscreen option is written out here and not in kToggles because it works the other
    // way round: turning the option on makes absoluteTouchMode false.
    StreamCase allOff{"EveryToggleOff", {"--no-touchscreen-trackpad"},
                      {{"absoluteTouchMode", false}}, {{"absoluteTouchMode", true}}, ""};
    // For the pair hdr and enableHdr, the first case gets "--hdr" with false stored and true
    // expected, the second "--no-hdr" with true stored and false expected. Starting from the
    // opposite value is what makes an ignored option show. The toggles include yuv444, yet no
    // bitrate change is listed: without a resolution or an FPS the stored bitrate stays.
    for (const auto& [option, property] : kToggles) {
        allOn.options.push_back(std::string("--") + option);
        allOn.stored.emplace_back(property, false);
        allOn.changes.emplace_back(property, true);
        allOff.options.push_back(std::string("--no-") + option);
        allOff.stored.emplace_back(property, true);
        allOff.changes.emplace_back(property, false);
    }
    cases.push_back(allOn);
    cases.push_back(allOff);
    return cases;
}

// Every preference by name: the properties, enumerations as ints, and the
// packet size, which has no property.
QMap<QString, QVariant> snapshot(const SP& preferences)
{
    QMap<QString, QVariant> values;
    const QMetaObject* meta = preferences.metaObject();
    // Starting at the offset leaves out what is inherited, such as objectName from QObject. A
    // preference declared as a property later is picked up without any change here, and every
    // stream case then checks that it isn't touched by accident.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        const QVariant value = property.read(&preferences);
        // The tables hold enumerations as int, and a variant holding the enumeration's own type
        // need not compare equal to one holding an int, so such values are converted before they
        // are kept.
        values.insert(QString::fromLatin1(property.name()),
                      property.isEnumType() ? QVariant(value.toInt()) : value);
    }
    // Stored under a name of its own, which assign and the rows must spell the same way.
    values.insert(QStringLiteral("packetSize"), preferences.packetSize);
    return values;
}

void assign(SP& preferences, const Values& values)
{
    for (const auto& [name, value] : values) {
        // The packet size is a plain member. Setting it through setProperty would only attach a
        // dynamic property to the object and return false.
        if (qstrcmp(name, "packetSize") == 0) {
            preferences.packetSize = value.toInt();
        }
        else {
            // Catches a misspelt name or a value of the wrong type. The fatal check leaves only
            // this function, so the calling test goes on but is already marked as failed.
            ASSERT_TRUE(preferences.setProperty(name, value)) << name;
        }
    }
}

class CliParserStreamTest : public CliParserTest, public ::testing::WithParamInterface<StreamCase> {};

// Runs the parser in the test process, so every row has to be an accepted command line; one that
// is refused would end the whole test program.
TEST_P(CliParserStreamTest, WritesOnlyTheGivenPreferencesAndSavesNothing)
{
    const StreamCase& row = GetParam();
    {
        // This object exists only to fill the store, and the inner block ends it before the file
        // is read. The row's values are assigned after the common start so that they can override
        // it.
        SP stored;
        assign(stored, {{"width", 1920}, {"height", 1080}, {"fps", 60}, {"bitrateKbps", 12345}});
        assign(stored, row.stored);
        stored.save();
    }
    // Asks a default QSettings where its file is instead of building the path by hand. If the file
    // can't be opened the test stops, since comparing a store that was never written would prove
    // nothing.
    const QString storePath = QSettings().fileName();
    QFile store(storePath);
    ASSERT_TRUE(store.open(QIODevice::ReadOnly)) << storePath.toStdString();
    const QByteArray storeBefore = store.readAll();
    // Closed so that the same object can be opened again at the end and read from the beginning.
    store.close();

    // A new object that has to get its values from the store. The check on 12345 proves that it
    // did, because that bitrate can't come from the defaults.
    SP preferences;
    const QMap<QString, QVariant> before = snapshot(preferences);
    ASSERT_EQ(before.value(QStringLiteral("bitrateKbps")).toInt(), 12345);

    // The parse writes members only: no change signal may fire.
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    const QMetaObject* meta = preferences.metaObject();
    // The offset leaves out the signals inherited from QObject, so only those the preferences
    // class declares are watched. A signal added later is watched too.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        if (meta->method(i).methodType() == QMetaMethod::Signal) {
            // A QSignalSpy can be neither copied nor moved, so the vector holds pointers to them.
            spies.push_back(std::make_unique<QSignalSpy>(&preferences, meta->method(i)));
        }
    }
    // With no spies the loop over their counts would pass without having checked anything.
    ASSERT_FALSE(spies.empty());

    Words words = {"stream", "PC", "Game"};
    words.insert(words.end(), row.options.begin(), row.options.end());
    // One word more than the verb, the host and the app. It must change nothing and draw no
    // warning, wherever the options stand.
    words.push_back("ignored");

    StreamCommandLineParser parser;
    ::testing::internal::CaptureStderr();
    parser.parse(commandLine(words), &preferences);
    const std::string warnings = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(parser.getHost(), QStringLiteral("PC"));
    EXPECT_EQ(parser.getAppName(), QStringLiteral("Game"));
    EXPECT_EQ(warnings, row.warnings);
    // Setting a preference through a property that notifies would raise a count here, and the
    // message names the signal.
    for (const auto& spy : spies) {
        EXPECT_EQ(spy->count(), 0) << spy->signal().toStdString();
    }

    // Start from the values before the parse and replace only what the row lists. For "--1080
    // --720" that means 1280, 720 and the new default bitrate, with every other preference as it
    // was.
    QMap<QString, QVariant> expected = before;
    for (const auto& [name, value] : row.changes) {
        // Without this check a mistyped name in a row would be added to the map as a new entry and
        // fail later with a less telling message.
        ASSERT_TRUE(expected.contains(QString::fromLatin1(name))) << name;
        expected.insert(QString::fromLatin1(name), value);
    }
    const QMap<QString, QVariant> after = snapshot(preferences);
    // Compares preference by preference instead of map against map, so a failure names the one
    // that is wrong and shows both values.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        EXPECT_EQ(after.value(it.key()), it.value())
            << it.key().toStdString() << ": " << after.value(it.key()).toString().toStdString() << " instead of "
            << it.value().toString().toStdString();
    }

    // The file must hold the same bytes as before the preferences object was made, so neither
    // loading nor parsing may write to it. Options from the command line are meant to last for
    // this run only.
    ASSERT_TRUE(store.open(QIODevice::ReadOnly));
    EXPECT_EQ(store.readAll(), storeBefore) << "the command line changed the settings store";
}

// The names of these cases are strings built at run time, and the function returns a copy of each.
// They must be unique across the written rows and the two cases added after them.
INSTANTIATE_TEST_SUITE_P(Rows, CliParserStreamTest, ::testing::ValuesIn(streamCases()),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

} // namespace
