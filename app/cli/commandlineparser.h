/*
 * Parses the program's command line in two steps: one class picks the requested action, and a
 * class per action reads that action's arguments. Each of these has a parse method, and those for
 * single actions keep their results as plain values behind getters. The Qt-based parser beneath
 * them is not a base or a member of theirs, so callers see only the values.
 */
#pragma once

#include "settings/streamingpreferences.h"

#include <QCommandLineParser>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <cstdio>

// Qt's parser with the program's own options and exits: every parse of the
// command line makes one, configured the same way, and a refused command
// line ends the process from here with the message and the help text.
class CommandLineParser : public QCommandLineParser
{
public:
    CommandLineParser();

    static void printMessage(const QString& text, FILE* stream);
    [[noreturn]] static void exitWithHelp(const QString& helpText);
    // Needs an instance because the help text comes from the options registered on this parser,
    // whereas exitWithHelp is handed its text and can be static.
    [[noreturn]] void exitWithError(const QString& message) const;

    void handleHelpAndVersion();
    // Qt knows the unknown option names only once the arguments have been parsed, so this belongs
    // after that step.
    void rejectUnknownOptions() const;

    void addFlagOption(const QString& name, const QString& description);
    void addToggleOption(const QString& name, const QString& description);
    void addValueOption(const QString& name, const QString& description);
    void addChoiceOption(const QString& name, const QString& description, const QStringList& allowed);

    int getIntValue(const QString& name) const;
    QString getChoiceValue(const QString& name) const;
    bool getToggleValue(const QString& name, bool currentValue) const;
    QPair<int, int> getResolutionOptionValue(const QString& name) const;

private:
    QMap<QString, QStringList> choices;
};

class GlobalCommandLineParser
{
public:
    // Zero is the normal start, so the result used as a bare condition is false for that case
    // alone.
    enum ParseResult {
        NormalStartRequested = 0,
        StreamRequested = 1,
        QuitRequested = 2,
        PairRequested = 3,
        ListRequested = 4,
    };

    GlobalCommandLineParser();
    virtual ~GlobalCommandLineParser();
    GlobalCommandLineParser(const GlobalCommandLineParser&) = default;
    GlobalCommandLineParser& operator=(const GlobalCommandLineParser&) = default;

    ParseResult parse(const QStringList& args);
};

class QuitCommandLineParser
{
public:
    QuitCommandLineParser();
    virtual ~QuitCommandLineParser();
    // The declared destructor suppresses the implicit moves, so moving one of these objects copies
    // it, which is cheap with shared QString data.
    QuitCommandLineParser(const QuitCommandLineParser&) = default;
    QuitCommandLineParser& operator=(const QuitCommandLineParser&) = default;

    void parse(const QStringList& args);

    QString getHost() const;

private:
    QString host;
};

class PairCommandLineParser
{
public:
    PairCommandLineParser();
    virtual ~PairCommandLineParser();
    PairCommandLineParser(const PairCommandLineParser&) = default;
    PairCommandLineParser& operator=(const PairCommandLineParser&) = default;

    void parse(const QStringList& args);

    QString getHost() const;
    QString getPredefinedPin() const;

private:
    QString host;
    QString predefinedPin;
};

class ListCommandLineParser
{
public:
    ListCommandLineParser();
    virtual ~ListCommandLineParser();
    // The list launcher takes this parser by value and keeps its own copy, so it must stay
    // copyable; holding a QCommandLineParser member would prevent that.
    ListCommandLineParser(const ListCommandLineParser&) = default;
    ListCommandLineParser& operator=(const ListCommandLineParser&) = default;

    void parse(const QStringList& args);

    QString getHost() const;
    bool isPrintCSV() const;
    bool isVerbose() const;

private:
    QString host;
    // Without these initialisers both flags would be indeterminate until parse sets them.
    bool printCSV = false;
    bool verbose = false;
};

class StreamCommandLineParser
{
public:
    StreamCommandLineParser();
    virtual ~StreamCommandLineParser();
    StreamCommandLineParser(const StreamCommandLineParser&) = default;
    StreamCommandLineParser& operator=(const StreamCommandLineParser&) = default;

    void parse(const QStringList& args, StreamingPreferences* preferences);

    QString getHost() const;
    QString getAppName() const;

private:
    QString host;
    QString appName;
    // Ordered by key text, code unit by code unit: the help lists the
    // choices in this order.
    QMap<QString, StreamingPreferences::WindowMode> windowModeMap;
    // Uppercase ASCII sorts before lowercase here, so "B" precedes "a", and keys differing only in
    // case are separate entries.
    QMap<QString, StreamingPreferences::AudioConfig> audioConfigMap;
    QMap<QString, StreamingPreferences::VideoCodecConfig> videoCodecMap;
    QMap<QString, StreamingPreferences::VideoDecoderSelection> videoDecoderMap;
    QMap<QString, StreamingPreferences::CaptureSysKeysMode> captureSysKeysMap;
};
