#include "cli/commandlineparser.h"

#include "settings/streamingpreferences.h"

GlobalCommandLineParser::GlobalCommandLineParser() = default;
GlobalCommandLineParser::~GlobalCommandLineParser() = default;

GlobalCommandLineParser::ParseResult GlobalCommandLineParser::parse(const QStringList&)
{
    return NormalStartRequested;
}

QuitCommandLineParser::QuitCommandLineParser() = default;
QuitCommandLineParser::~QuitCommandLineParser() = default;
void QuitCommandLineParser::parse(const QStringList&) {}
QString QuitCommandLineParser::getHost() const { return m_Host; }

PairCommandLineParser::PairCommandLineParser() = default;
PairCommandLineParser::~PairCommandLineParser() = default;
void PairCommandLineParser::parse(const QStringList&) {}
QString PairCommandLineParser::getHost() const { return m_Host; }
QString PairCommandLineParser::getPredefinedPin() const { return m_PredefinedPin; }

ListCommandLineParser::ListCommandLineParser() = default;
ListCommandLineParser::~ListCommandLineParser() = default;
void ListCommandLineParser::parse(const QStringList&) {}
QString ListCommandLineParser::getHost() const { return m_Host; }
bool ListCommandLineParser::isPrintCSV() const { return m_PrintCSV; }
bool ListCommandLineParser::isVerbose() const { return m_Verbose; }

StreamCommandLineParser::StreamCommandLineParser() = default;
StreamCommandLineParser::~StreamCommandLineParser() = default;
void StreamCommandLineParser::parse(const QStringList&, StreamingPreferences*) {}
QString StreamCommandLineParser::getHost() const { return m_Host; }
QString StreamCommandLineParser::getAppName() const { return m_AppName; }
