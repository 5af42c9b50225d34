#include "cli/commandlineparser.h"

#include <QRegularExpression>

#include <cstdlib>

namespace {

const char* const kHostDescription = "Host computer name, UUID, or IP address";

// The common start of every verb parser: its description, the verb word
// (never looked at again) and the host.
void addVerbArguments(CommandLineParser& parser, const QString& description, const QString& verb,
                      const QString& verbDescription)
{
    parser.setApplicationDescription(description);
    parser.addPositionalArgument(verb, verbDescription);
    parser.addPositionalArgument(QStringLiteral("host"), QString::fromLatin1(kHostDescription),
                                 QStringLiteral("<host>"));
}

void parseOrExit(CommandLineParser& parser, const QStringList& args)
{
    if (!parser.parse(args)) {
        parser.exitWithError(parser.errorText());
    }
    parser.rejectUnknownOptions();
}

// The verb word is the first positional argument, the host the second.
QString requireHost(const CommandLineParser& parser)
{
    const QStringList positional = parser.positionalArguments();
    if (positional.size() < 2) {
        parser.exitWithError(QStringLiteral("Host not provided"));
    }
    return positional.at(1);
}

bool isFourAsciiDigits(const QString& text)
{
    if (text.size() != 4) {
        return false;
    }
    for (const QChar ch : text) {
        // Not QChar::isDigit: it also takes the digits of other scripts,
        // which the host would never accept as a PIN.
        if (ch < QLatin1Char('0') || ch > QLatin1Char('9')) {
            return false;
        }
    }
    return true;
}

template <typename Enum>
Enum lookupChoice(const QMap<QString, Enum>& map, const QString& typed)
{
    // getChoiceValue has already checked the value against these keys.
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it.key().compare(typed, Qt::CaseInsensitive) == 0) {
            return it.value();
        }
    }
    Q_UNREACHABLE();
}

} // namespace

CommandLineParser::CommandLineParser()
{
    setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    addHelpOption();
    addVersionOption();
}

void CommandLineParser::printMessage(const QString& text, FILE* stream)
{
    QString line = text;
    if (!line.endsWith(QLatin1Char('\n'))) {
        line += QLatin1Char('\n');
    }
    fputs(line.toLocal8Bit().constData(), stream);
    fflush(stream);
}

void CommandLineParser::exitWithHelp(const QString& helpText)
{
    printMessage(helpText, stdout);
    std::exit(0);
}

void CommandLineParser::exitWithError(const QString& message) const
{
    printMessage(message + QStringLiteral("\n\n") + helpText(), stderr);
    std::exit(1);
}

void CommandLineParser::handleHelpAndVersion()
{
    // Qt's help option comes with --help-all, which its help text lists:
    // answer it with the help rather than start the program.
    if (isSet(QStringLiteral("help")) || isSet(QStringLiteral("help-all"))) {
        exitWithHelp(helpText());
    }
    if (isSet(QStringLiteral("version"))) {
        showVersion();
    }
}

void CommandLineParser::rejectUnknownOptions() const
{
    const QStringList unknown = unknownOptionNames();
    if (!unknown.isEmpty()) {
        exitWithError(QStringLiteral("Unknown options: %1").arg(unknown.join(QStringLiteral(", "))));
    }
}

void CommandLineParser::addFlagOption(const QString& name, const QString& description)
{
    addOption(QCommandLineOption(name, QStringLiteral("Use %1.").arg(description)));
}

void CommandLineParser::addToggleOption(const QString& name, const QString& description)
{
    addOption(QCommandLineOption(name, QStringLiteral("Use %1.").arg(description)));
    addOption(QCommandLineOption(QStringLiteral("no-") + name, QStringLiteral("Do not use %1.").arg(description)));
}

void CommandLineParser::addValueOption(const QString& name, const QString& description)
{
    addOption(QCommandLineOption(name, QStringLiteral("Specify %1 to use.").arg(description), name, QString()));
}

void CommandLineParser::addChoiceOption(const QString& name, const QString& description, const QStringList& allowed)
{
    addOption(QCommandLineOption(name, QStringLiteral("Select %1: %2.").arg(description, allowed.join(QLatin1Char('/'))),
                                 name, QString()));
    choices.insert(name, allowed);
}

int CommandLineParser::getIntValue(const QString& name) const
{
    const QString typed = value(name);
    bool ok = false;
    const int number = typed.toInt(&ok, 10);
    if (!ok) {
        exitWithError(QStringLiteral("Invalid %1 value: %2").arg(name, typed));
    }
    return number;
}

QString CommandLineParser::getChoiceValue(const QString& name) const
{
    const QString typed = value(name);
    for (const QString& allowed : choices.value(name)) {
        if (allowed.compare(typed, Qt::CaseInsensitive) == 0) {
            return typed;
        }
    }
    exitWithError(QStringLiteral("Invalid %1 choice: %2").arg(name, typed));
}

bool CommandLineParser::getToggleValue(const QString& name, bool currentValue) const
{
    const QString negated = QStringLiteral("no-") + name;
    bool result = currentValue;
    // The later of the two forms on the command line wins.
    for (const QString& seen : optionNames()) {
        if (seen == name) {
            result = true;
        }
        else if (seen == negated) {
            result = false;
        }
    }
    return result;
}

QPair<int, int> CommandLineParser::getResolutionOptionValue(const QString& name) const
{
    // Anchored at the very ends: "$" alone would also let a final line
    // feed through. ASCII digits only.
    static const QRegularExpression resolution(QRegularExpression::anchoredPattern(QStringLiteral("([0-9]+)x([0-9]+)")),
                                               QRegularExpression::CaseInsensitiveOption);
    const QString typed = value(name);
    const QRegularExpressionMatch match = resolution.match(typed);
    if (!match.hasMatch()) {
        exitWithError(QStringLiteral("Invalid %1 format: %2").arg(name, typed));
    }
    // A side too large for an int reads as 0, and no stream has a side of 0.
    const int width = match.captured(1).toInt();
    const int height = match.captured(2).toInt();
    if (width <= 0 || height <= 0) {
        exitWithError(QStringLiteral("Invalid %1 format: %2").arg(name, typed));
    }
    return qMakePair(width, height);
}

GlobalCommandLineParser::GlobalCommandLineParser() = default;
GlobalCommandLineParser::~GlobalCommandLineParser() = default;

GlobalCommandLineParser::ParseResult GlobalCommandLineParser::parse(const QStringList& args)
{
    CommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("\n"
                       "Starts Quorvalen normally if no arguments are given.\n"
                       "\n"
                       "Available actions:\n"
                       "  list            List the available apps on a host\n"
                       "  quit            Quit the currently running app\n"
                       "  stream          Start streaming an app\n"
                       "  pair            Pair a new host\n"
                       "\n"
                       "See 'quorvalen <action> --help' for help of specific action."));
    parser.addPositionalArgument(QStringLiteral("action"), QStringLiteral("Action to execute"),
                                 QStringLiteral("<action>"));

    // The verb's own parser judges the options; here only the verb matters.
    (void)parser.parse(args);

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        parser.handleHelpAndVersion();
        parser.rejectUnknownOptions();
        return NormalStartRequested;
    }

    static const struct {
        const char* word;
        ParseResult result;
    } verbs[] = {
        {"quit", QuitRequested},
        {"stream", StreamRequested},
        {"pair", PairRequested},
        {"list", ListRequested},
    };
    for (const QString& argument : positional) {
        const QString word = argument.toLower();
        for (const auto& verb : verbs) {
            if (word == QLatin1String(verb.word)) {
                return verb.result;
            }
        }
    }
    parser.exitWithError(QStringLiteral("Invalid action"));
}

QuitCommandLineParser::QuitCommandLineParser() = default;
QuitCommandLineParser::~QuitCommandLineParser() = default;

void QuitCommandLineParser::parse(const QStringList& args)
{
    CommandLineParser parser;
    addVerbArguments(parser, QStringLiteral("\nQuit the currently running app on the given host."),
                     QStringLiteral("quit"), QStringLiteral("quit running app"));
    parseOrExit(parser, args);
    parser.handleHelpAndVersion();
    host = requireHost(parser);
}

QString QuitCommandLineParser::getHost() const
{
    return host;
}

PairCommandLineParser::PairCommandLineParser() = default;
PairCommandLineParser::~PairCommandLineParser() = default;

void PairCommandLineParser::parse(const QStringList& args)
{
    CommandLineParser parser;
    addVerbArguments(parser, QStringLiteral("\nPair with the specified host."), QStringLiteral("pair"),
                     QStringLiteral("pair host"));
    parser.addValueOption(QStringLiteral("pin"), QStringLiteral("4 digit pairing PIN"));
    parseOrExit(parser, args);
    parser.handleHelpAndVersion();
    host = requireHost(parser);

    predefinedPin = parser.value(QStringLiteral("pin"));
    if (!predefinedPin.isEmpty() && !isFourAsciiDigits(predefinedPin)) {
        parser.exitWithError(QStringLiteral("PIN must be 4 digits"));
    }
}

QString PairCommandLineParser::getHost() const
{
    return host;
}

QString PairCommandLineParser::getPredefinedPin() const
{
    return predefinedPin;
}

ListCommandLineParser::ListCommandLineParser() = default;
ListCommandLineParser::~ListCommandLineParser() = default;

void ListCommandLineParser::parse(const QStringList& args)
{
    CommandLineParser parser;
    addVerbArguments(parser, QStringLiteral("\nList the available apps on the given host."), QStringLiteral("list"),
                     QStringLiteral("list available apps"));
    parser.addFlagOption(QStringLiteral("csv"), QStringLiteral("Print as CSV with additional information"));
    parser.addFlagOption(QStringLiteral("verbose"), QStringLiteral("Displays additional information"));
    parseOrExit(parser, args);

    printCSV = parser.isSet(QStringLiteral("csv"));
    verbose = parser.isSet(QStringLiteral("verbose"));
    parser.handleHelpAndVersion();
    host = requireHost(parser);
}

QString ListCommandLineParser::getHost() const
{
    return host;
}

bool ListCommandLineParser::isPrintCSV() const
{
    return printCSV;
}

bool ListCommandLineParser::isVerbose() const
{
    return verbose;
}

StreamCommandLineParser::StreamCommandLineParser()
{
    windowModeMap = {
        {QStringLiteral("fullscreen"), StreamingPreferences::WM_FULLSCREEN},
        {QStringLiteral("windowed"), StreamingPreferences::WM_WINDOWED},
        {QStringLiteral("borderless"), StreamingPreferences::WM_FULLSCREEN_DESKTOP},
    };
    audioConfigMap = {
        {QStringLiteral("stereo"), StreamingPreferences::AC_STEREO},
        {QStringLiteral("5.1-surround"), StreamingPreferences::AC_51_SURROUND},
        {QStringLiteral("7.1-surround"), StreamingPreferences::AC_71_SURROUND},
    };
    videoCodecMap = {
        {QStringLiteral("auto"), StreamingPreferences::VCC_AUTO},
        {QStringLiteral("H.264"), StreamingPreferences::VCC_FORCE_H264},
        {QStringLiteral("HEVC"), StreamingPreferences::VCC_FORCE_HEVC},
        {QStringLiteral("AV1"), StreamingPreferences::VCC_FORCE_AV1},
    };
    videoDecoderMap = {
        {QStringLiteral("auto"), StreamingPreferences::VDS_AUTO},
        {QStringLiteral("software"), StreamingPreferences::VDS_FORCE_SOFTWARE},
        {QStringLiteral("hardware"), StreamingPreferences::VDS_FORCE_HARDWARE},
    };
    captureSysKeysMap = {
        {QStringLiteral("never"), StreamingPreferences::CSK_OFF},
        {QStringLiteral("fullscreen"), StreamingPreferences::CSK_FULLSCREEN},
        {QStringLiteral("always"), StreamingPreferences::CSK_ALWAYS},
    };
}

StreamCommandLineParser::~StreamCommandLineParser() = default;

void StreamCommandLineParser::parse(const QStringList& args, StreamingPreferences* preferences)
{
    using SP = StreamingPreferences;

    // The boolean preferences in the order they are registered and read.
    // touchscreen-trackpad is the opposite of absolute touch mode.
    static const struct {
        const char* name;
        const char* description;
        bool SP::*member;
        bool inverted;
    } toggles[] = {
        {"multi-controller", "multiple controller support", &SP::multiController, false},
        {"quit-after", "quit app after session", &SP::quitAppAfter, false},
        {"absolute-mouse", "remote desktop optimized mouse control", &SP::absoluteMouseMode, false},
        {"mouse-buttons-swap", "left and right mouse buttons swap", &SP::swapMouseButtons, false},
        {"touchscreen-trackpad", "touchscreen in trackpad mode", &SP::absoluteTouchMode, true},
        {"game-optimization", "game optimizations", &SP::gameOptimizations, false},
        {"audio-on-host", "audio on host PC", &SP::playAudioOnHost, false},
        {"frame-pacing", "frame pacing", &SP::framePacing, false},
        {"mute-on-focus-loss", "mute audio when Quorvalen window loses focus", &SP::muteOnFocusLoss, false},
        {"background-gamepad", "background gamepad input", &SP::backgroundGamepad, false},
        {"reverse-scroll-direction", "inverted scroll direction", &SP::reverseScrollDirection, false},
        {"swap-gamepad-buttons", "swap A/B and X/Y gamepad buttons (Nintendo-style)", &SP::swapFaceButtons, false},
        {"keep-awake", "prevent display sleep while streaming", &SP::keepAwake, false},
        {"performance-overlay", "show performance overlay", &SP::showPerformanceOverlay, false},
        {"hdr", "HDR streaming", &SP::enableHdr, false},
        {"yuv444", "YUV 4:4:4 sampling, if supported", &SP::enableYUV444, false},
    };

    CommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("\nStarts directly streaming a given app."));
    parser.addPositionalArgument(QStringLiteral("stream"), QStringLiteral("Start stream"));
    parser.addPositionalArgument(QStringLiteral("host"), QString::fromLatin1(kHostDescription),
                                 QStringLiteral("<host>"));
    parser.addPositionalArgument(QStringLiteral("app"), QStringLiteral("App to stream"), QStringLiteral("\"<app>\""));
    parser.addFlagOption(QStringLiteral("720"), QStringLiteral("1280x720 resolution"));
    parser.addFlagOption(QStringLiteral("1080"), QStringLiteral("1920x1080 resolution"));
    parser.addFlagOption(QStringLiteral("1440"), QStringLiteral("2560x1440 resolution"));
    parser.addFlagOption(QStringLiteral("4K"), QStringLiteral("3840x2160 resolution"));
    parser.addValueOption(QStringLiteral("resolution"), QStringLiteral("custom <width>x<height> resolution"));
    parser.addToggleOption(QStringLiteral("vsync"), QStringLiteral("V-Sync"));
    parser.addValueOption(QStringLiteral("fps"), QStringLiteral("FPS"));
    parser.addValueOption(QStringLiteral("bitrate"), QStringLiteral("bitrate in Kbps"));
    parser.addValueOption(QStringLiteral("packet-size"), QStringLiteral("video packet size"));
    parser.addChoiceOption(QStringLiteral("display-mode"), QStringLiteral("display mode"), windowModeMap.keys());
    parser.addChoiceOption(QStringLiteral("audio-config"), QStringLiteral("audio config"), audioConfigMap.keys());
    for (const auto& toggle : toggles) {
        parser.addToggleOption(QString::fromLatin1(toggle.name), QString::fromLatin1(toggle.description));
    }
    parser.addChoiceOption(QStringLiteral("capture-system-keys"), QStringLiteral("capture system key combos"),
                           captureSysKeysMap.keys());
    parser.addChoiceOption(QStringLiteral("video-codec"), QStringLiteral("video codec"), videoCodecMap.keys());
    parser.addChoiceOption(QStringLiteral("video-decoder"), QStringLiteral("video decoder"), videoDecoderMap.keys());

    parseOrExit(parser, args);

    // Members are written directly: no change signal, nothing saved. These
    // overrides last for this process only.

    // The last resolution option on the command line decides.
    static const QStringList resolutionOptions = {QStringLiteral("720"), QStringLiteral("1080"), QStringLiteral("1440"),
                                                  QStringLiteral("4K"), QStringLiteral("resolution")};
    QString resolutionOption;
    for (const QString& seen : parser.optionNames()) {
        if (resolutionOptions.contains(seen)) {
            resolutionOption = seen;
        }
    }
    if (resolutionOption == QLatin1String("720")) {
        preferences->width = 1280;
        preferences->height = 720;
    }
    else if (resolutionOption == QLatin1String("1080")) {
        preferences->width = 1920;
        preferences->height = 1080;
    }
    else if (resolutionOption == QLatin1String("1440")) {
        preferences->width = 2560;
        preferences->height = 1440;
    }
    else if (resolutionOption == QLatin1String("4K")) {
        preferences->width = 3840;
        preferences->height = 2160;
    }
    else if (resolutionOption == QLatin1String("resolution")) {
        const QPair<int, int> size = parser.getResolutionOptionValue(resolutionOption);
        preferences->width = size.first;
        preferences->height = size.second;
    }

    const bool fpsGiven = parser.isSet(QStringLiteral("fps"));
    if (fpsGiven) {
        preferences->fps = parser.getIntValue(QStringLiteral("fps"));
        // A stream needs at least one frame a second.
        if (preferences->fps <= 0) {
            parser.exitWithError(
                QStringLiteral("Invalid %1 value: %2").arg(QStringLiteral("fps"), parser.value(QStringLiteral("fps"))));
        }
        if (preferences->fps < 10 || preferences->fps > 480) {
            fputs("Warning: FPS is out of the supported range (10 - 480 FPS). Performance may suffer!\n", stderr);
        }
    }

    const bool bitrateGiven = parser.isSet(QStringLiteral("bitrate"));
    if (bitrateGiven) {
        preferences->bitrateKbps = parser.getIntValue(QStringLiteral("bitrate"));
        if (preferences->bitrateKbps <= 0) {
            parser.exitWithError(QStringLiteral("Invalid %1 value: %2")
                                     .arg(QStringLiteral("bitrate"), parser.value(QStringLiteral("bitrate"))));
        }
        if (preferences->bitrateKbps < 500 || preferences->bitrateKbps > 500000) {
            fputs("Warning: Bitrate is out of the supported range (500 - 500000 Kbps). Performance may suffer!\n",
                  stderr);
        }
    }

    if (parser.isSet(QStringLiteral("packet-size"))) {
        preferences->packetSize = parser.getIntValue(QStringLiteral("packet-size"));
        if (preferences->packetSize <= 1024) {
            parser.exitWithError(QStringLiteral("Packet size must be greater than 1024 bytes"));
        }
    }

    if (parser.isSet(QStringLiteral("display-mode"))) {
        preferences->windowMode =
            lookupChoice(windowModeMap, parser.getChoiceValue(QStringLiteral("display-mode")));
    }

    preferences->enableVsync = parser.getToggleValue(QStringLiteral("vsync"), preferences->enableVsync);

    if (parser.isSet(QStringLiteral("audio-config"))) {
        preferences->audioConfig =
            lookupChoice(audioConfigMap, parser.getChoiceValue(QStringLiteral("audio-config")));
    }

    for (const auto& toggle : toggles) {
        bool& member = preferences->*toggle.member;
        const bool value = parser.getToggleValue(QString::fromLatin1(toggle.name), member != toggle.inverted);
        member = value != toggle.inverted;
    }

    // The default follows the final 4:4:4 choice, so it is worked out only
    // now that the toggles are read.
    if (!bitrateGiven && (!resolutionOption.isEmpty() || fpsGiven)) {
        preferences->bitrateKbps = StreamingPreferences::getDefaultBitrate(preferences->width, preferences->height,
                                                                           preferences->fps, preferences->enableYUV444);
    }

    if (parser.isSet(QStringLiteral("capture-system-keys"))) {
        preferences->captureSysKeysMode =
            lookupChoice(captureSysKeysMap, parser.getChoiceValue(QStringLiteral("capture-system-keys")));
    }
    if (parser.isSet(QStringLiteral("video-codec"))) {
        preferences->videoCodecConfig =
            lookupChoice(videoCodecMap, parser.getChoiceValue(QStringLiteral("video-codec")));
    }
    if (parser.isSet(QStringLiteral("video-decoder"))) {
        preferences->videoDecoderSelection =
            lookupChoice(videoDecoderMap, parser.getChoiceValue(QStringLiteral("video-decoder")));
    }

    parser.handleHelpAndVersion();

    const QStringList positional = parser.positionalArguments();
    if (positional.size() < 2) {
        parser.exitWithError(QStringLiteral("Host not provided"));
    }
    host = positional.at(1);
    if (positional.size() < 3) {
        parser.exitWithError(QStringLiteral("App not provided"));
    }
    appName = positional.at(2);
}

QString StreamCommandLineParser::getHost() const
{
    return host;
}

QString StreamCommandLineParser::getAppName() const
{
    return appName;
}
