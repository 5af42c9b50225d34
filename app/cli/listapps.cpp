#include "cli/listapps.h"

#include "backend/boxartmanager.h"
#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "backend/nvhttp.h"
#include "cli/computerseeker.h"
#include "cli/launchersupport.h"
#include "main/signalhandling.h"

#include <QCoreApplication>

#include <cstdio>
#include <exception>

namespace CliListApps {

namespace {

const int kSeekTimeoutMs = 30000;

enum State {
    StateInit,
    StateSeekComputer,
    StateListApps,
    StateFailure,
};

void writeTo(FILE* stream, const QByteArray& bytes)
{
    fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    fflush(stream);
}

// Characters a host-supplied text may not bring to the terminal: the C0 and
// C1 controls and DEL (line breaks, escape and control sequences: a C1 CSI
// drives a terminal as ESC [ does) and the bidirectional embeddings,
// overrides and isolates, which reorder what follows them on the line and
// could make a name look like another or hide the fields after it.
bool unprintable(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// What a host-supplied text becomes on the terminal: each unprintable
// character is replaced by U+FFFD, so a host cannot add lines, drive the
// terminal or reorder the output.
QString printable(const QString& text)
{
    QString result = text;
    for (QChar& c : result) {
        if (unprintable(c.unicode())) {
            c = QChar(QChar::ReplacementCharacter);
        }
    }
    return result;
}

// One quoted CSV field: double quotes inside are doubled, so a name cannot
// end its field and add fields or rows of its own.
QString csvQuoted(const QString& text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

struct LauncherEvent : LauncherEventFields {
    enum Type {
        ComputerFound,
        ComputerSeekTimedout,
        Executed,
    };

    explicit LauncherEvent(Type type) : type(type) {}

    Type type;
};

class LauncherState
{
public:
    LauncherState(Launcher* q, QString computerName, ListCommandLineParser parser)
        : q(q), computerName(computerName), parser(parser)
    {
    }

    void handleEvent(const LauncherEvent& event)
    {
        switch (event.type) {
        case LauncherEvent::Executed:
            if (state != StateInit) {
                return;
            }
            state = StateSeekComputer;
            computerManager = event.computerManager;
            polling.take(computerManager);
            computerSeeker = new ComputerSeeker(computerManager, computerName, q);
            QObject::connect(computerSeeker, &ComputerSeeker::computerFound, q, &Launcher::onComputerFound);
            QObject::connect(computerSeeker, &ComputerSeeker::errorTimeout, q, &Launcher::onComputerSeekTimeout);
            computerSeeker->start(kSeekTimeoutMs);
            boxArtManager = new BoxArtManager(q);
            if (parser.isVerbose()) {
                writeTo(stdout, "Establishing connection to PC...\n");
            }
            break;

        case LauncherEvent::ComputerSeekTimedout:
            if (state != StateSeekComputer) {
                return;
            }
            polling.release();
            writeTo(stderr,
                    (printable(computerSeeker->failureText(QString("Failed to connect to %1").arg(computerName))) +
                     "\n")
                        .toLocal8Bit());
            QCoreApplication::exit(-1);
            break;

        case LauncherEvent::ComputerFound: {
            if (state != StateSeekComputer) {
                return;
            }
            const FoundHost found = FoundHost::of(event.computer);
            if (!found.paired) {
                state = StateFailure;
                polling.release();
                writeTo(stderr, (QCoreApplication::translate("QObject",
                                                             "Computer %1 has not been paired. Please open Quorvalen "
                                                             "to pair before retrieving games list.")
                                     .arg(printable(found.hostName)) +
                                 "\n")
                                    .toLocal8Bit());
                QCoreApplication::exit(-1);
                return;
            }
            listApps(event.computer);
            break;
        }
        }
    }

    void listApps(NvComputer* found)
    {
        state = StateListApps;
        computer = found;
        if (parser.isVerbose()) {
            writeTo(stdout, "Loading app list...\n");
        }

        // Polling threads rewrite the record meanwhile: the request and the
        // client-side flags work from a copy.
        NvComputer copy = computer->snapshot();
        QList<NvApp> apps;
        try {
            NvHTTP http(&copy);
            apps = http.getAppList();
        }
        catch (const std::exception& e) {
            polling.release();
            if (quittingSignal() != 0) {
                // A signal cut the request short: that is no fault of the
                // host's to report, and the signal decides the status.
                return;
            }
            writeTo(stderr, QByteArray(e.what()) + "\n");
            QCoreApplication::exit(1);
            return;
        }

        QByteArray out;
        if (parser.isPrintCSV()) {
            out += "Name, ID, HDR Support, App Collection Game, Hidden, Direct Launch, Boxart URL\n";
            for (NvApp& app : apps) {
                // The fetched records never carry the flags the user set;
                // those live in the host record's own list.
                bool hidden = false;
                bool directLaunch = false;
                for (const NvApp& stored : copy.appList) {
                    if (stored.id == app.id) {
                        hidden = stored.hidden;
                        directLaunch = stored.directLaunch;
                        break;
                    }
                }
                const QUrl boxArt = boxArtManager->loadBoxArt(computer, app);
                out += csvQuoted(printable(app.name)).toLocal8Bit();
                out += QByteArray(",") + QByteArray::number(app.id) + "," + boolText(app.hdrSupported) + "," +
                       boolText(app.appCollectorGame) + "," + boolText(hidden) + "," + boolText(directLaunch) + ",";
                out += csvQuoted(printable(boxArt.toDisplayString())).toLocal8Bit();
                out += "\n";
            }
        }
        else {
            for (const NvApp& app : std::as_const(apps)) {
                out += printable(app.name).toLocal8Bit() + "\n";
            }
        }
        writeTo(stdout, out);

        polling.release();
        QCoreApplication::exit(0);
    }

    Launcher* q;
    QString computerName;
    ListCommandLineParser parser;
    ComputerManager* computerManager = nullptr;
    ComputerSeeker* computerSeeker = nullptr;
    BoxArtManager* boxArtManager = nullptr;
    NvComputer* computer = nullptr;
    PollingRef polling;
    int state = StateInit;
};

Launcher::Launcher(QString computerName, ListCommandLineParser parser, QObject* parent)
    : QObject(parent), m_State(new LauncherState(this, computerName, parser))
{
}

Launcher::~Launcher()
{
    delete m_State;
}

void Launcher::execute(ComputerManager* manager)
{
    LauncherEvent event(LauncherEvent::Executed);
    event.computerManager = manager;
    m_State->handleEvent(event);
}

bool Launcher::isExecuted() const
{
    return m_State->state != StateInit;
}

void Launcher::onComputerFound(NvComputer* computer)
{
    LauncherEvent event(LauncherEvent::ComputerFound);
    event.computer = computer;
    m_State->handleEvent(event);
}

void Launcher::onComputerSeekTimeout()
{
    m_State->handleEvent(LauncherEvent(LauncherEvent::ComputerSeekTimedout));
}

} // namespace CliListApps
