// The program's entry point: identity, layout, log file, the environment Qt
// and SDL read, the application object, signals, the verb, the QML types,
// the client identity, the style, the pages, the event loop and the orderly
// shut-down after it.
#include "backend/boxartmanager.h"
#include "backend/computermanager.h"
#include "backend/identitymanager.h"
#include "backend/nvapp.h"
#include "cli/commandlineparser.h"
#include "cli/listapps.h"
#include "cli/pair.h"
#include "cli/quitstream.h"
#include "cli/startstream.h"
#include "main/appidentity.h"
#include "main/logging.h"
#include "main/qmlregistration.h"
#include "main/signalhandling.h"
#include "settings/path.h"
#include "settings/streamingpreferences.h"
#include "streaming/session.h"

#include <Quorvalen.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>
#include <QStyleHints>
#include <QSurfaceFormat>
#include <QThreadPool>
#include <QUrl>
#include <QtDebug>

#define SDL_MAIN_HANDLED
#include <SDL.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QV_QT_DEFAULT_PLATFORM
#define QV_QT_DEFAULT_PLATFORM "xcb"
#endif

namespace {

const char* const kMainDocument = "qrc:/gui/main.qml";
constexpr int kGlobalPoolWaitMs = 30000;
// A connection start that was interrupted gives up well within this.
constexpr int kStartJoinMs = 10000;
// Log files that stay: this run's and the nine newest before it.
constexpr int kKeptLogFiles = 10;
// Starts within the same second take the next free suffix, up to this many.
constexpr int kMaxLogNameSuffix = 100;

// The servers of the two network diagnostics are settings, so a deployment
// (or a test) can point them elsewhere.
const char* const kConnectivityServerKey = "connectivitytestserver";
const char* const kConnectivityPortKey = "connectivitytestport";
const char* const kStunServerKey = "stunserver";
const char* const kStunPortKey = "stunport";

// SIGINT and SIGTERM are held pending from the first instruction of main
// until their handler is installed: the system's default action would end
// the process without its shut-down.
void holdStopSignals(bool hold)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Why a portable.dat may not be trusted, or empty when it may. A marker in a
// directory others can write to would let them hand this user host
// certificates and read the client's private key from the INI file there.
QString untrustedPortableReason(const QString& directory)
{
    struct Check {
        QString path;
        bool wantDirectory;
    };
    const Check checks[] = {{directory + "/portable.dat", false}, {directory, true}};
    for (const Check& check : checks) {
        struct stat st;
        if (lstat(QFile::encodeName(check.path).constData(), &st) != 0) {
            return check.path + " cannot be read";
        }
        if (check.wantDirectory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
            return check.path + (check.wantDirectory ? " is not a directory" : " is not a regular file");
        }
        if (st.st_uid != geteuid()) {
            return check.path + " is not owned by this user";
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return check.path + " is writable by other users";
        }
    }
    return QString();
}

// The run's log file, created exclusively: a second start within the same
// second takes the next suffix instead of truncating the first one's log,
// and a file planted under the name is never written through. It carries
// host names and addresses, so only this user may read it, whatever the
// umask (in portable mode it lies in a directory others may read). Null
// when no file can be created (logging stays on standard error).
QFile* createRunLogFile(const QString& directory)
{
    const qint64 seconds = QDateTime::currentSecsSinceEpoch();
    for (int suffix = 0; suffix < kMaxLogNameSuffix; suffix++) {
        const QString name = suffix == 0 ? QStringLiteral("Quorvalen-%1.log").arg(seconds)
                                         : QStringLiteral("Quorvalen-%1-%2.log").arg(seconds).arg(suffix);
        auto* file = new QFile(QDir(directory).absoluteFilePath(name));
        if (file->open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::NewOnly,
                       QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            return file;
        }
        const bool taken = QFileInfo(file->fileName()).exists() || QFileInfo(file->fileName()).isSymLink();
        delete file;
        if (!taken) {
            return nullptr;
        }
    }
    return nullptr;
}

// Keeps the newest log files; this run's own stays whatever its time stamp.
void removeOldLogFiles(const QString& directory, const QFile* current)
{
    const QString currentPath = current != nullptr ? QFileInfo(*current).absoluteFilePath() : QString();
    const QFileInfoList entries =
        QDir(directory).entryInfoList({QStringLiteral("Quorvalen-*.log")}, QDir::Files | QDir::System, QDir::Time);
    int kept = current != nullptr ? 1 : 0;
    for (const QFileInfo& entry : entries) {
        if (entry.absoluteFilePath() == currentPath) {
            continue;
        }
        if (kept < kKeptLogFiles) {
            kept++;
            continue;
        }
        qInfo() << "Removing old log file:" << entry.fileName();
        QFile::remove(entry.absoluteFilePath());
    }
}

// The platform Qt will run on, known before the application object exists:
// the -platform argument, else QT_QPA_PLATFORM, else the build's default.
// Options after ':' are not part of the name; of a list the first is tried.
QString predictQtPlatform(int argc, char* argv[])
{
    QString name;
    for (int i = 1; i + 1 < argc; i++) {
        const QByteArray arg(argv[i]);
        if (arg == "-platform" || arg == "--platform") {
            name = QString::fromLocal8Bit(argv[i + 1]);
        }
    }
    if (name.isEmpty()) {
        name = qEnvironmentVariable("QT_QPA_PLATFORM");
    }
    if (name.isEmpty()) {
        name = QStringLiteral(QV_QT_DEFAULT_PLATFORM);
    }
    return name.section(';', 0, 0).section(':', 0, 0);
}

// A run that opens no window (the list verb, help, version) must work
// without a display, as a script on a headless machine runs it: with no
// display and no platform asked for, it runs on the offscreen platform.
// The first verb word decides, as for the parser; any other run keeps the
// window system.
bool runsWithoutWindow(int argc, char* argv[])
{
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        return false;
    }
    static const char* const kVerbs[] = {"list", "quit", "stream", "pair"};
    static const char* const kInfoOptions[] = {"-h", "--help", "-help", "--help-all", "-help-all",
                                               "-v", "--version", "-version"};
    bool verbSeen = false;
    for (int i = 1; i < argc; i++) {
        const QByteArray arg(argv[i]);
        if (arg == "-platform" || arg == "--platform") {
            return false;
        }
        for (const char* option : kInfoOptions) {
            if (arg == option) {
                return true;
            }
        }
        if (!verbSeen && !arg.startsWith('-')) {
            for (const char* verb : kVerbs) {
                if (arg.toLower() == verb) {
                    verbSeen = true;
                    if (qstrcmp(verb, "list") == 0) {
                        return true;
                    }
                }
            }
        }
    }
    return false;
}

// SDL's video driver for the stream window on the same window system as the
// pages; empty for a platform SDL is left to choose for itself.
const char* sdlVideoDriverFor(const QString& qtPlatform)
{
    if (qtPlatform == QLatin1String("xcb")) {
        return "x11";
    }
    if (qtPlatform.startsWith(QLatin1String("wayland"))) {
        return "wayland";
    }
    if (qtPlatform == QLatin1String("eglfs") || qtPlatform == QLatin1String("linuxfb")) {
        return "kmsdrm";
    }
    return nullptr;
}

// A hint, not the environment: it may be set while other threads read the
// environment, and at override priority it wins over an inherited
// SDL_VIDEODRIVER as setting the variable would.
void applySdlVideoDriver(const QString& qtPlatform)
{
    if (const char* driver = sdlVideoDriverFor(qtPlatform)) {
        if (qstrcmp(driver, "wayland") == 0) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected Wayland");
        }
        SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, driver, SDL_HINT_OVERRIDE);
    }
}

const char* hintOr(const char* name, const char* fallback)
{
    const char* value = SDL_GetHint(name);
    return value != nullptr ? value : fallback;
}

void applyDiagnosticServerSettings()
{
    QSettings settings;
    if (settings.contains(kConnectivityServerKey)) {
        CsSetConnectivityTestServer(settings.value(kConnectivityServerKey).toString().toUtf8().constData(),
                                    static_cast<uint16_t>(settings.value(kConnectivityPortKey, 0).toUInt()));
    }
    if (settings.contains(kStunServerKey)) {
        CsSetStunServer(settings.value(kStunServerKey).toString().toUtf8().constData(),
                        static_cast<uint16_t>(settings.value(kStunPortKey, 0).toUInt()));
    }
}

void setEnvironmentDefault(const char* name, const char* value)
{
    if (!qEnvironmentVariableIsSet(name)) {
        qputenv(name, value);
    }
}

// What the command line asks the program to do.
struct StartPlan {
    GlobalCommandLineParser::ParseResult verb = GlobalCommandLineParser::NormalStartRequested;
    QString initialView;
    bool runConfigChecks = false;
};

// The global parser picks the verb and with it the first page; help,
// version and bad command lines end the process inside the parser. The
// list verb loads no page and logs quietly, so its output is only the list.
StartPlan planStart(const QStringList& arguments)
{
    StartPlan plan;
    GlobalCommandLineParser parser;
    plan.verb = parser.parse(arguments);
    switch (plan.verb) {
    case GlobalCommandLineParser::NormalStartRequested:
        plan.initialView = QStringLiteral("qrc:/gui/PcView.qml");
        plan.runConfigChecks = true;
        break;
    case GlobalCommandLineParser::StreamRequested:
        plan.initialView = QStringLiteral("qrc:/gui/CliStartStreamSegue.qml");
        break;
    case GlobalCommandLineParser::QuitRequested:
        plan.initialView = QStringLiteral("qrc:/gui/CliQuitStreamSegue.qml");
        break;
    case GlobalCommandLineParser::PairRequested:
        plan.initialView = QStringLiteral("qrc:/gui/CliPair.qml");
        break;
    case GlobalCommandLineParser::ListRequested:
        LogSink::setQuiet(true);
        break;
    }
    return plan;
}

// The verb's own parser and its launcher (a child of the application
// object). The page verbs hand the launcher to their page; the list verb
// gets a host manager of its own and starts at once.
struct VerbRun {
    QObject* launcher = nullptr;
    std::unique_ptr<ComputerManager> listManager;
};

VerbRun startVerb(GlobalCommandLineParser::ParseResult verb, const QStringList& arguments, QObject* app)
{
    VerbRun run;
    switch (verb) {
    case GlobalCommandLineParser::NormalStartRequested:
        break;
    case GlobalCommandLineParser::StreamRequested: {
        StreamingPreferences* preferences = StreamingPreferences::get();
        StreamCommandLineParser parser;
        parser.parse(arguments, preferences);
        run.launcher = new CliStartStream::Launcher(parser.getHost(), parser.getAppName(), preferences, app);
        break;
    }
    case GlobalCommandLineParser::QuitRequested: {
        QuitCommandLineParser parser;
        parser.parse(arguments);
        run.launcher = new CliQuitStream::Launcher(parser.getHost(), app);
        break;
    }
    case GlobalCommandLineParser::PairRequested: {
        PairCommandLineParser parser;
        parser.parse(arguments);
        run.launcher = new CliPair::Launcher(parser.getHost(), parser.getPredefinedPin(), app);
        break;
    }
    case GlobalCommandLineParser::ListRequested: {
        ListCommandLineParser parser;
        parser.parse(arguments);
        auto* launcher = new CliListApps::Launcher(parser.getHost(), parser, app);
        run.launcher = launcher;
        run.listManager = std::make_unique<ComputerManager>(StreamingPreferences::get());
        launcher->execute(run.listManager.get());
        break;
    }
    }
    return run;
}

// A line per run for start-up timing: the first frame the main window
// shows, with the wall clock in milliseconds so it can be set against the
// moment the program was started.
void logFirstFrame(QQmlApplicationEngine& engine)
{
    for (QObject* root : engine.rootObjects()) {
        auto* window = qobject_cast<QQuickWindow*>(root);
        if (window == nullptr) {
            continue;
        }
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [connection] {
            QObject::disconnect(*connection);
            qInfo() << "Host grid's first frame shown at" << QDateTime::currentMSecsSinceEpoch();
        });
        return;
    }
}

} // namespace

int main(int argc, char* argv[])
{
    holdStopSignals(true);

    // SDL does not own main; who the program is.
    SDL_SetMainReady();
    QCoreApplication::setApplicationVersion(AppIdentity::kVersion);
    QCoreApplication::setOrganizationName(AppIdentity::kOrganizationName);
    QCoreApplication::setOrganizationDomain(AppIdentity::kOrganizationDomain);
    QCoreApplication::setApplicationName(AppIdentity::kApplicationName);

    // Installed or portable layout.
    QString portableRefusal;
    bool portable = false;
    const QString currentDirectory = QDir::currentPath();
    if (QFileInfo::exists(currentDirectory + "/portable.dat") ||
        QFileInfo(currentDirectory + "/portable.dat").isSymLink()) {
        portableRefusal = untrustedPortableReason(currentDirectory);
        portable = portableRefusal.isEmpty();
    }
    if (portable) {
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, currentDirectory);
        QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, currentDirectory);
    }
    Path::initialize(portable);

    // QML's compiled-document cache.
    if (qEnvironmentVariableIsEmpty("QML_DISK_CACHE_PATH")) {
        qputenv("QML_DISK_CACHE_PATH", Path::getQmlCacheDir().toUtf8());
    }

    // The run's log file and the log handlers. The file stays open until
    // the process ends.
    static QFile* s_LogFile = createRunLogFile(Path::getLogDir());
    if (s_LogFile != nullptr) {
        fprintf(stderr, "Redirecting log output to %s\n", qPrintable(s_LogFile->fileName()));
        LogSink::setOutputDevice(s_LogFile);
    }
    LogSink::limitPoolToOneThread();
    LogSink::startClock();
    LogSink::installHandlers();

    if (!portableRefusal.isEmpty()) {
        qWarning() << "Not using portable mode:" << portableRefusal;
    }
    qInfo() << "QML disk cache:" << qEnvironmentVariable("QML_DISK_CACHE_PATH");

    // Old log files.
    removeOldLogFiles(Path::getLogDir(), s_LogFile);

    // Scaling and the QML window's surface.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    bool forceGlesParsed = false;
    if (qEnvironmentVariableIntValue("FORCE_QT_GLES", &forceGlesParsed) != 0 && forceGlesParsed) {
        QSurfaceFormat format;
        format.setRenderableType(QSurfaceFormat::OpenGLES);
        QSurfaceFormat::setDefaultFormat(format);
    }

    // The stream window's GL through EGL like the pages'; the QML window
    // renders on the main thread.
    SDL_SetHint("SDL_VIDEO_X11_FORCE_EGL", "1");
    qputenv("QT_XCB_GL_INTEGRATION", "xcb_egl");
    qputenv("QT_SSL_USE_TEMPORARY_KEYCHAIN", "1");
    qputenv("QSG_RENDER_LOOP", "basic");

    // Hosts are on the local network: no proxy for anything.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy noProxy(QNetworkProxy::NoProxy);
    QNetworkProxy::setApplicationProxy(noProxy);

    // Applications travel in queued signals.
    qRegisterMetaType<NvApp>("NvApp");

    applyDiagnosticServerSettings();

    // SDL: the timer is the only subsystem the entry point owns.
    SDL_SetHint("SDL_VIDEO_ALLOW_SCREENSAVER", "1");
    SDL_SetHint("SDL_KMSDRM_REQUIRE_DRM_MASTER", "0");
    SDL_SetHint("SDL_WINDOWS_USE_D3D9EX", "1");
    if (SDL_InitSubSystem(SDL_INIT_TIMER) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_TIMER) failed: %s", SDL_GetError());
        return -1;
    }
    atexit(SDL_Quit);
    SDL_SetHint("SDL_TIMER_RESOLUTION", "0");
    SDL_SetHint("SDL_VIDEO_MINIMIZE_ON_FOCUS_LOSS", "0");
    SDL_SetHint("SDL_GAMECONTROLLER_USE_BUTTON_LABELS", "0");
    SDL_SetHint("SDL_MOUSE_RELATIVE_SCALING", "0");
    SDL_SetHint("SDL_AUDIO_DEVICE_APP_NAME", AppIdentity::kApplicationName);
    SDL_SetHint("SDL_APP_NAME", AppIdentity::kApplicationName);
    SDL_SetHint("SDL_VIDEO_WAYLAND_EMULATE_MOUSE_WARP", "0");
    SDL_SetHint("SDL_INVALID_PARAM_CHECKS", "1");
    SDL_SetHint("SDL_WINDOWS_DETECT_DEVICE_HOTPLUG", "0");
    if (qgetenv("XDG_CURRENT_DESKTOP") != "KDE") {
        SDL_SetHint("SDL_VIDEO_WAYLAND_MODE_SCALING", "aspect");
    }

    // Every variable the program sets is set here, before the application
    // object starts threads that may read the environment: the stream
    // window's driver (from the platform Qt is about to use), its window
    // class and the style's defaults.
    if (runsWithoutWindow(argc, argv)) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const QString predictedPlatform = predictQtPlatform(argc, argv);
    applySdlVideoDriver(predictedPlatform);
    qputenv("SDL_VIDEO_WAYLAND_WMCLASS", AppIdentity::kReverseDomainId);
    qputenv("SDL_VIDEO_X11_WMCLASS", AppIdentity::kReverseDomainId);
    qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Dark");
    setEnvironmentDefault("QT_QUICK_CONTROLS_MATERIAL_ACCENT", "Purple");
    setEnvironmentDefault("QT_QUICK_CONTROLS_MATERIAL_VARIANT", "Dense");
    setEnvironmentDefault("QT_QUICK_CONTROLS_MATERIAL_PRIMARY", "#3F51B5");

    // What SDL will use, whether set here or inherited: support reads it
    // from the log.
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL video driver: %s",
                hintOr(SDL_HINT_VIDEODRIVER, "SDL's choice"));
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Wayland mode scaling: %s",
                hintOr("SDL_VIDEO_WAYLAND_MODE_SCALING", "SDL's default"));

    // The application object, then signals (held until now).
    auto app = std::make_unique<QGuiApplication>(argc, argv);
    QGuiApplication::styleHints()->setTabFocusBehavior(Qt::TabFocusAllControls);
    configureSignalHandlers();
    holdStopSignals(false);

    // Qt may choose another platform than the one predicted (the session
    // type can steer it); the stream window follows the real one.
    if (QGuiApplication::platformName() != predictedPlatform) {
        qInfo() << "Qt runs on" << QGuiApplication::platformName() << "rather than" << predictedPlatform;
        applySdlVideoDriver(QGuiApplication::platformName());
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL video driver: %s",
                    hintOr(SDL_HINT_VIDEODRIVER, "SDL's choice"));
    }

    // What was asked for.
    const StartPlan plan = planStart(QCoreApplication::arguments());

    // Which SDL the program was built with and runs with.
    SDL_version compiled;
    SDL_version linked;
    SDL_VERSION(&compiled);
    SDL_GetVersion(&linked);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Compiled with SDL %d.%d.%d", compiled.major, compiled.minor,
                compiled.patch);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Running with SDL %d.%d.%d", linked.major, linked.minor, linked.patch);
    if (const char* sdl3Version = SDL_GetHint("SDL3_VERSION")) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL3 version: %s", sdl3Version);
    }

    // The interface's language.
    StreamingPreferences::get()->retranslate();

    // Window identity, the QML types, the client identity (before any
    // request can need it), the style.
    QGuiApplication::setDesktopFileName(AppIdentity::kReverseDomainId);
    registerQmlTypes();
    IdentityManager::get();
    QQuickStyle::setStyle(QStringLiteral("Material"));

    // The verb's parser and launcher, then the pages (none for the list
    // verb).
    auto engine = std::make_unique<QQmlApplicationEngine>();
    VerbRun verbRun = startVerb(plan.verb, QCoreApplication::arguments(), app.get());
    if (plan.verb != GlobalCommandLineParser::ListRequested) {
        if (verbRun.launcher != nullptr) {
            engine->rootContext()->setContextProperty(QStringLiteral("launcher"), verbRun.launcher);
        }
        engine->rootContext()->setContextProperty(QStringLiteral("initialView"), plan.initialView);
        engine->rootContext()->setContextProperty(QStringLiteral("runConfigChecks"), plan.runConfigChecks);
        engine->load(QUrl(QString::fromLatin1(kMainDocument)));
        if (engine->rootObjects().isEmpty()) {
            releaseApplicationFromSignals();
            return -1;
        }
        if (plan.verb == GlobalCommandLineParser::NormalStartRequested) {
            logFirstFrame(*engine);
        }
    }

    int status = QGuiApplication::exec();

    // A list cut short by a signal has listed nothing: a script must not
    // take that for an empty list. It ends as a shell reports a process the
    // signal ended (128 + the signal), whatever the interrupted request
    // made of it. The page verbs keep their own answer: for them the signal
    // is the way a stream or a window is ended.
    if (plan.verb == GlobalCommandLineParser::ListRequested && quittingSignal() != 0) {
        status = 128 + quittingSignal();
    }

    // A stream start still under way (the window closed or quit meanwhile)
    // ends before the session and the pages go. A connection thread that
    // does not end leaves nothing safe to destroy: the process ends as it is.
    if (!Session::endStartForShutdown(kStartJoinMs)) {
        LogSink::restoreHandlers();
        LogSink::drainPool();
        _exit(status);
    }

    // Shut-down: pool work first (box-art downloads cut short: they only
    // warm the cache), then the log handlers, then the lines
    // still queued, then the objects. The launcher goes before the host
    // managers it points to; the list verb's manager is destroyed so that
    // a host its search added is saved before the process ends.
    QThreadPool::globalInstance()->waitForDone(kGlobalPoolWaitMs);
    BoxArtManager::abandonDownloads(BoxArtManager::kExitWaitMs);
    LogSink::restoreHandlers();
    LogSink::drainPool();
    delete verbRun.launcher;
    verbRun.listManager.reset();
    engine.reset();
    releaseApplicationFromSignals();
    app.reset();
    return status;
}
