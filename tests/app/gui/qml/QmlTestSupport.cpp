#include "QmlTestSupport.h"

#include "backend/autoupdatechecker.h"
#include "backend/boxartmanager.h"
#include "backend/computermanager.h"
#include "backend/identitymanager.h"
#include "backend/nvcomputer.h"
#include "main/qmlregistration.h"
#include "settings/path.h"

#include <Quorvalen.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QDeadlineTimer>
#include <QDir>
#include <QReadLocker>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QThreadPool>
#include <QWindow>
#include <QWriteLocker>
#include <QQmlContext>
#include <QSettings>
#include <QTest>

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// Atomic because Qt calls a message handler on whichever thread logs. It is never reset, so a test
// compares the value before and after a step.
std::atomic<int> g_PollingStarts{0};
// Where countingHandler passes each message on, so installing it hides no output. Set by
// countPollingStarts.
QtMessageHandler g_PreviousHandler = nullptr;
std::mutex g_LoggedMutex;
// Guarded by g_LoggedMutex. It fills from the first countPollingStarts call on and is not cleared,
// so lines from earlier tests stay in it.
QStringList g_Logged;

// The host manager says this each time it really starts polling with
// discovery off, which the tests keep it: a count of real starts.
void countingHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Matches on the wording of the log line: if the host manager's text or its level changes, the
    // count stays at 0.
    if (type == QtWarningMsg && message.contains(QLatin1String("mDNS is disabled by user preference"))) {
        g_PollingStarts++;
    }
    // A warning "no route" is stored as "warning: no route", so a test can search for the severity
    // and the text together.
    const char* kind = type == QtInfoMsg       ? "info: "
                       : type == QtWarningMsg  ? "warning: "
                       : type == QtCriticalMsg ? "critical: "
                       : type == QtFatalMsg    ? "fatal: "
                                               : "debug: ";
    {
        // The lock covers only the append. The previous handler runs outside it, so slow output
        // there does not hold up loggedLines or other threads that log.
        std::lock_guard<std::mutex> lock(g_LoggedMutex);
        g_Logged.append(QLatin1String(kind) + message);
    }
    if (g_PreviousHandler != nullptr) {
        g_PreviousHandler(type, context, message);
    }
}

// The entities this produces for <, >, & and the double quote are all predefined in XML too: "Tom
// & Co" becomes "Tom &amp; Co". Without it such a name would break the reply's markup.
QString xmlEscaped(const QString& text)
{
    return text.toHtmlEscaped();
}

// A flat image in which only the size matters. A width or height of 0 gives a null image, which
// can't be saved, so the result is then empty.
std::string pngOf(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// The host's list as the host software writes it, with the app-collector
// mark the loopback host's own list lacks; only for a paired client.
testhost::HttpReply appListReply(const std::shared_ptr<PairedHostState>& state, const testhost::HttpRequest& request)
{
    testhost::HttpReply reply;
    // The refusal is told by status_code in the body; the HTTP status stays at the reply's
    // default. Both conditions must hold for a list: an https request and a verified client
    // certificate.
    if (!request.https || !request.clientVerified) {
        reply.body = "<root status_code=\"401\" status_message=\"The client is not authorized. Certificate "
                     "verification failed.\"/>";
        return reply;
    }
    QString body = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?><root status_code=\"200\">");
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        for (const PairedHostState::App& app : state->apps) {
            // The three-argument form of arg() fills all the places in one pass, so an app whose
            // name contains "%2" keeps it. Chained arg() calls would replace it with the id.
            body += QStringLiteral("<App><IsHdrSupported>0</IsHdrSupported><AppTitle>%1</AppTitle><ID>%2</ID>"
                                   "<IsAppCollectorGame>%3</IsAppCollectorGame></App>")
                        .arg(xmlEscaped(app.name), QString::number(app.id),
                             QString::number(app.appCollectorGame ? 1 : 0));
        }
    }
    body += QStringLiteral("</root>");
    reply.body = body.toStdString();
    return reply;
}

testhost::HttpReply artReply(const std::shared_ptr<PairedHostState>& state, const testhost::HttpRequest& request)
{
    const auto param = request.params.find("appid");
    // A request with no appid, or with one that is not a number, counts as app 0. An app without
    // an entry is answered from a default-constructed Art.
    const int appId = param != request.params.end() ? std::atoi(param->second.c_str()) : 0;
    PairedHostState::Art art;
    {
        // A unique_lock, since the wait below must give the mutex up while it sleeps; otherwise
        // setArt and releaseAppArt could never get in.
        std::unique_lock<std::mutex> lock(state->mutex);
        auto found = state->art.find(appId);
        if (found != state->art.end()) {
            // Copied before the wait, so a held request answers with the picture set when it
            // arrived, even if setArt replaces the entry meanwhile. The copy also lets the PNG be
            // drawn without the lock.
            art = found->second;
        }
        if (art.held) {
            // The flag belongs to the host, not to the app: one release lets go every picture held
            // there. Testing it as a predicate covers spurious wakeups and a release that came
            // before the wait.
            state->released.wait(lock, [&state] { return state->artReleased; });
        }
    }
    testhost::HttpReply reply;
    switch (art.kind) {
    case PairedHostState::ArtKind::Image:
        reply.contentType = "image/png";
        reply.body = pngOf(art.width, art.height);
        break;
    case PairedHostState::ArtKind::Garbage:
        reply.contentType = "image/png";
        reply.body = "these bytes are no image at all";
        break;
    case PairedHostState::ArtKind::Missing:
        reply.httpStatus = 404;
        reply.contentType = "text/plain";
        reply.body = "";
        break;
    }
    return reply;
}

// No stream port listens here: a start is refused as the host software
// refuses one, before any connection is tried.
testhost::HttpReply refusedStart(const testhost::HttpRequest&)
{
    testhost::HttpReply reply;
    reply.body = "<root status_code=\"503\" status_message=\"This host does not stream.\"/>";
    return reply;
}

// Gives null for a null object and for one of another type; findComputer accepts that null and
// finds nothing.
ComputerManager* managerOf(QObject* object)
{
    return qobject_cast<ComputerManager*>(object);
}

// Each computer is locked only while its uuid is compared, and the pointer comes back unlocked.
// Callers take the lock again for the fields they read or write.
NvComputer* findComputer(ComputerManager* manager, const QString& uuid)
{
    if (manager == nullptr) {
        return nullptr;
    }
    for (NvComputer* computer : manager->getComputers()) {
        QReadLocker locker(&computer->lock);
        if (computer->uuid == uuid) {
            return computer;
        }
    }
    return nullptr;
}

} // namespace

// DISPLAY is remembered as it is now, before useDisplays or useRefreshRate can change it;
// useDefaultDisplay goes back to this value.
QmlTestSupport::QmlTestSupport(const QString& browserLog)
    : m_BrowserLog(browserLog), m_MainDisplay(qgetenv("DISPLAY"))
{
}

// The order matters. Held replies are let go first, so no handler is still waiting when its host
// is stopped, and the pairing handler, which uses this object's mutex, can finish while that mutex
// exists.
QmlTestSupport::~QmlTestSupport()
{
    releasePairing();
    releaseAppArt();
    unplugGamepad();
    m_Avahi.reset();
    // With SDL's video down this already ends every extra server, and the loop below finds none.
    // With it up they all stay, and the loop gives up ownership without stopping them.
    useDefaultDisplay();
    // A server SDL is still connected to must not go first: Xlib ends the
    // process when its connection breaks. It dies with the process.
    for (SdlDisplay& display : m_SdlDisplays) {
        (void)display.server.release();
    }
    // Before the states their handlers share.
    for (auto& entry : m_Hosts) {
        entry.second->stop();
    }
}

// The quit signal carries no code, so it is recorded as 0. A quit followed by an exit with 3
// leaves a count of 1 and the codes 0, 3.
void QmlTestSupport::countQuit()
{
    m_QuitCount++;
    emit quitCountChanged();
    recordExit(0);
}

void QmlTestSupport::recordExit(int code)
{
    m_ExitCodes.append(code);
    emit exitCodesChanged();
}

// Sets it on the engine last passed to setEngine; with no engine yet the call does nothing.
void QmlTestSupport::setRootProperty(const QString& name, const QVariant& value) const
{
    if (m_Engine != nullptr) {
        m_Engine->rootContext()->setContextProperty(name, value);
    }
}

// Returns a copy, so the caller can walk the lines while other threads go on logging.
QStringList QmlTestSupport::loggedLines() const
{
    std::lock_guard<std::mutex> lock(g_LoggedMutex);
    return g_Logged;
}

// Searches every depth of the QObject tree. That follows object ownership, which for Qt Quick
// items can differ from the visual parent.
QVariantList QmlTestSupport::childrenNamed(QObject* parent, const QString& name) const
{
    QVariantList found;
    if (parent != nullptr) {
        for (QObject* child : parent->findChildren<QObject*>(name)) {
            found.append(QVariant::fromValue(child));
        }
    }
    return found;
}

// The program's main sets this to 1 only once the namespace was really entered. A refused attempt
// gives 0, which reads as false just as an absent variable does.
bool QmlTestSupport::privateNetwork() const
{
    return qgetenv("QV_QML_IN_PRIVATE_NETWORK") == "1";
}

// The values to pass to setGamepadButton. The virtual pad is attached with
// SDL_CONTROLLER_BUTTON_MAX buttons, so each of them is a valid button index on it.
QVariantMap QmlTestSupport::gamepadButtons() const
{
    return {{"a", SDL_CONTROLLER_BUTTON_A},
            {"b", SDL_CONTROLLER_BUTTON_B},
            {"x", SDL_CONTROLLER_BUTTON_X},
            {"y", SDL_CONTROLLER_BUTTON_Y},
            {"back", SDL_CONTROLLER_BUTTON_BACK},
            {"guide", SDL_CONTROLLER_BUTTON_GUIDE},
            {"start", SDL_CONTROLLER_BUTTON_START},
            {"leftStick", SDL_CONTROLLER_BUTTON_LEFTSTICK},
            {"rightStick", SDL_CONTROLLER_BUTTON_RIGHTSTICK},
            {"leftShoulder", SDL_CONTROLLER_BUTTON_LEFTSHOULDER},
            {"rightShoulder", SDL_CONTROLLER_BUTTON_RIGHTSHOULDER},
            {"dpadUp", SDL_CONTROLLER_BUTTON_DPAD_UP},
            {"dpadDown", SDL_CONTROLLER_BUTTON_DPAD_DOWN},
            {"dpadLeft", SDL_CONTROLLER_BUTTON_DPAD_LEFT},
            {"dpadRight", SDL_CONTROLLER_BUTTON_DPAD_RIGHT}};
}

// A second call while the pad exists returns true and adds none. SDL counts subsystem starts, so
// each failure after the start below gives its own count back, and unplugGamepad gives back the
// one a success keeps.
bool QmlTestSupport::plugGamepad()
{
    if (m_Gamepad >= 0) {
        return true;
    }
    // Held while the pad exists: the pages' navigation comes and goes.
    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0) {
        return false;
    }
    // No hats: the directional pad is reported through four of the buttons.
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                                SDL_CONTROLLER_BUTTON_MAX, 0);
    if (index < 0) {
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
        return false;
    }
    // SDL hands the navigation this same joystick when it opens the pad.
    m_GamepadJoystick = SDL_JoystickOpen(index);
    // Undone in reverse: the device is detached while the joystick subsystem still runs.
    if (m_GamepadJoystick == nullptr) {
        SDL_JoystickDetachVirtual(index);
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
        return false;
    }
    m_Gamepad = index;
    return true;
}

// Does nothing when no pad is plugged in, so the destructor can call it unconditionally. The
// handle is closed before its device is detached, and the subsystem is given back last.
void QmlTestSupport::unplugGamepad()
{
    if (m_Gamepad < 0) {
        return;
    }
    SDL_JoystickClose(m_GamepadJoystick);
    m_GamepadJoystick = nullptr;
    SDL_JoystickDetachVirtual(m_Gamepad);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    m_Gamepad = -1;
}

bool QmlTestSupport::setGamepadButton(int button, bool pressed)
{
    // Also false for a button number the pad does not have, since SDL refuses to set it.
    if (m_GamepadJoystick == nullptr ||
        SDL_JoystickSetVirtualButton(m_GamepadJoystick, button, pressed ? SDL_PRESSED : SDL_RELEASED) != 0) {
        return false;
    }
    // The joystick's state changes only when SDL_JoystickUpdate runs, which
    // here only the navigation's poll calls (on this thread); that same poll
    // turns the button's event into a key before the loop runs on.
    const Uint8 wanted = pressed ? 1 : 0;
    // Bounds the wait for the case that no navigation is polling: the state then never changes and
    // the call returns false after five seconds. Asking for the state the button already has
    // returns true at once, with no new event.
    QDeadlineTimer deadline(5000);
    while (SDL_JoystickGetButton(m_GamepadJoystick, button) != wanted) {
        if (deadline.hasExpired()) {
            return false;
        }
        // Runs this thread's event loop, in which the poll happens. A plain sleep would block the
        // poll and end in the timeout.
        QTest::qWait(10);
    }
    return true;
}

// Takes over a running server and makes it the current display. The name is read before the move
// empties the display, and DISPLAY is changed before idle servers are stopped, so the new one is
// kept and the earlier ones count as idle. The empty string means success, as it does for the
// callers.
QString QmlTestSupport::useSdlDisplay(SdlDisplay display)
{
    const QByteArray name = QByteArray::fromStdString(display.server->display());
    m_SdlDisplays.push_back(std::move(display));
    qputenv("DISPLAY", name);
    stopIdleDisplays();
    return QString();
}

void QmlTestSupport::stopIdleDisplays()
{
    // SDL's X11 driver opens DISPLAY when its video starts and keeps that
    // connection until the video is down.
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
        return;
    }
    const std::string current = qgetenv("DISPLAY").toStdString();
    // With servers :101 and :102 and DISPLAY at :102, only :101 is idle. Erasing it destroys its
    // server and its temporary directory, if it has one.
    auto idle = [&current](const SdlDisplay& display) { return display.server->display() != current; };
    m_SdlDisplays.erase(std::remove_if(m_SdlDisplays.begin(), m_SdlDisplays.end(), idle), m_SdlDisplays.end());
}

QString QmlTestSupport::useDisplays(const QStringList& screens)
{
    static const QRegularExpression size(QStringLiteral("^\\d+x\\d+$"));
    if (screens.isEmpty()) {
        return QStringLiteral("no screens given");
    }
    std::vector<std::string> xvfbScreens;
    for (const QString& screen : screens) {
        // All sizes are checked before a server is started, so a bad one leaves DISPLAY and the
        // running servers as they were.
        if (!size.match(screen).hasMatch()) {
            return QStringLiteral("not a WxH size: %1").arg(screen);
        }
        // Xvfb wants the colour depth as a third part: "1920x1080" becomes "1920x1080x24".
        xvfbScreens.push_back(screen.toStdString() + "x24");
    }
    SdlDisplay display;
    display.server = streamtest::XvfbServer::withScreens(xvfbScreens);
    // DISPLAY is not touched until the server is known to run, so a failure leaves the tests on
    // the display they had.
    if (!display.server->running()) {
        return QStringLiteral("Xvfb did not start");
    }
    return useSdlDisplay(std::move(display));
}

QString QmlTestSupport::useRefreshRate(int hz, const QString& size)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)x(\\d+)$"));
    const QRegularExpressionMatch match = pattern.match(size);
    // The groups become the server's width and height: "1280x720" gives 1280 and 720. A rate of 0
    // or less is refused here too.
    if (!match.hasMatch() || hz <= 0) {
        return QStringLiteral("not a WxH size and a rate: %1 %2").arg(size).arg(hz);
    }
    SdlDisplay display;
    // Owned by the display, next to the server that uses it, so the directory stays for as long as
    // the server is kept.
    display.dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/qvgui-xorg-XXXXXX");
    if (!display.dir->isValid()) {
        return QStringLiteral("no temporary directory");
    }
    display.server = streamtest::XvfbServer::dummyXorg(QFile::encodeName(display.dir->path()).toStdString(),
                                                       match.captured(1).toInt(), match.captured(2).toInt(), hz);
    if (!display.server->running()) {
        return QStringLiteral("Xorg did not start (see %1/xorg.log)").arg(display.dir->path());
    }
    return useSdlDisplay(std::move(display));
}

void QmlTestSupport::useDefaultDisplay()
{
    qputenv("DISPLAY", m_MainDisplay);
    stopIdleDisplays();
}

QString QmlTestSupport::publishHost(const QString& name, int port)
{
    // The earlier announcement goes first, so at most one host is published at a time. It is gone
    // even when one of the checks below refuses the new one.
    m_Avahi.reset();
    if (!privateNetwork()) {
        return QStringLiteral("not in a private network: mDNS would reach the machine's networks");
    }
    if (!mdnstest::AvahiPeer::installed()) {
        return QStringLiteral("avahi-daemon or unshare is not installed");
    }
    // Checked before the cast to 16 bits, which would turn 65536 into 0 and 65537 into 1.
    if (port <= 0 || port > 65535) {
        return QStringLiteral("no port: %1").arg(port);
    }
    auto peer = std::make_unique<mdnstest::AvahiPeer>();
    const QString error = peer->start(static_cast<quint16>(port), name);
    if (!error.isEmpty()) {
        return error;
    }
    // Waits up to 30 seconds. The peer is kept only after this succeeds; on a failure it is
    // destroyed on return and withdrawHost has nothing to withdraw.
    if (!peer->waitEstablished(30000)) {
        return QStringLiteral("avahi did not announce the host");
    }
    m_Avahi = std::move(peer);
    return QString();
}

// False when nothing is published. The peer itself is kept until the next publishHost or the
// destructor.
bool QmlTestSupport::withdrawHost()
{
    return m_Avahi != nullptr && m_Avahi->withdraw();
}

// Starts a host that does not know this client and is not written to the settings. An empty result
// means it did not start.
QString QmlTestSupport::startHost(const QString& name, const QString& uuid)
{
    auto host = std::make_unique<testhost::ControlHost>();
    host->setServerInfoExtra(QStringLiteral("<hostname>%1</hostname><uniqueid>%2</uniqueid>")
                                 .arg(xmlEscaped(name), xmlEscaped(uuid))
                                 .toStdString());
    if (!host->start()) {
        return QString();
    }
    // The port is asked for only after the start has succeeded, and it becomes part of the key in
    // m_Hosts.
    const QString address = QStringLiteral("127.0.0.1:%1").arg(host->httpPort());
    m_Hosts[address] = std::move(host);
    return address;
}

// Null for an address no host was started at; the callers test for it and then do nothing or
// report failure.
testhost::ControlHost* QmlTestSupport::hostAt(const QString& address) const
{
    auto found = m_Hosts.find(address);
    return found != m_Hosts.end() ? found->second.get() : nullptr;
}

// Makes pair requests to this host hang until releasePairing and then refuses them, so pairing
// does not succeed through this handler. It stays installed after the release and from then on
// refuses at once.
bool QmlTestSupport::holdPairing(const QString& address)
{
    testhost::ControlHost* host = hostAt(address);
    if (host == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_PairingMutex);
        // Set before the handler is installed, so no request can slip through it unheld. The flag
        // is shared by all hosts, and one release frees them all.
        m_PairingHeld = true;
    }
    host->setCommandHandler("pair", [this](const testhost::HttpRequest&) {
        std::unique_lock<std::mutex> lock(m_PairingMutex);
        m_PairingReleased.wait(lock, [this] { return !m_PairingHeld; });
        testhost::HttpReply reply;
        reply.body = "<root status_code=\"401\" status_message=\"The client is not authorized.\"/>";
        return reply;
    });
    return true;
}

void QmlTestSupport::releasePairing()
{
    {
        // Changed under the mutex: otherwise a handler that has just tested the flag but is not
        // yet asleep could miss the notification and keep waiting.
        std::lock_guard<std::mutex> lock(m_PairingMutex);
        m_PairingHeld = false;
    }
    m_PairingReleased.notify_all();
}

// The entry stays in m_Hosts, so requestsFor can still be asked about a stopped host.
void QmlTestSupport::stopHost(const QString& address)
{
    if (testhost::ControlHost* host = hostAt(address)) {
        host->stop();
    }
}

// Sets up both sides of a finished pairing: the host is given the client's certificate, and the
// settings get a host record holding the host's certificate. The record reaches the program only
// through the settings. If the start fails, nothing is written.
QString QmlTestSupport::startPairedHost(const QString& name, const QString& uuid)
{
    auto host = std::make_unique<testhost::ControlHost>();
    host->setServerInfoExtra(QStringLiteral("<hostname>%1</hostname><uniqueid>%2</uniqueid>")
                                 .arg(xmlEscaped(name), xmlEscaped(uuid))
                                 .toStdString());
    host->addPairedClient(IdentityManager::get()->getCertificate().toStdString());
    auto state = std::make_shared<PairedHostState>();
    // Captured by value, so the handlers share ownership of the state with m_PairedHosts.
    host->setCommandHandler("applist", [state](const testhost::HttpRequest& request) {
        return appListReply(state, request);
    });
    host->setCommandHandler("appasset", [state](const testhost::HttpRequest& request) {
        return artReply(state, request);
    });
    host->setCommandHandler("launch", refusedStart);
    host->setCommandHandler("resume", refusedStart);
    if (!host->start()) {
        return QString();
    }

    // Built only to be serialized as the program stores its hosts. It comes after the start
    // because it needs the port.
    NvComputer record;
    record.hostName = name;
    record.uuid = uuid;
    record.manualAddress = NvAddress("127.0.0.1", host->httpPort());
    record.serverCert = QSslCertificate(QByteArray::fromStdString(host->serverCredentials().certPem), QSsl::Pem);
    {
        QSettings settings;
        // Read for its length only, so that the new record is appended. With two hosts stored, the
        // index is 2, QSettings writes the third entry, and endArray stores a size of 3; the first
        // two are left alone.
        const int stored = settings.beginReadArray("hosts");
        settings.endArray();
        settings.beginWriteArray("hosts");
        settings.setArrayIndex(stored);
        record.serialize(settings, false);
        settings.endArray();
        settings.sync();
    }

    const QString address = QStringLiteral("127.0.0.1:%1").arg(host->httpPort());
    m_Hosts[address] = std::move(host);
    m_PairedHosts[address] = state;
    return address;
}

// Null for hosts made by startHost as well, so the setters for apps and art have no effect on
// those.
std::shared_ptr<PairedHostState> QmlTestSupport::pairedStateAt(const QString& address) const
{
    auto found = m_PairedHosts.find(address);
    return found != m_PairedHosts.end() ? found->second : nullptr;
}

// Replaces the whole list. Keys missing from an entry become 0, an empty name or false. The list
// is built before the lock is taken, so a request sees either the old list or the new one.
void QmlTestSupport::setHostApps(const QString& address, const QVariantList& apps)
{
    std::shared_ptr<PairedHostState> state = pairedStateAt(address);
    if (state == nullptr) {
        return;
    }
    std::vector<PairedHostState::App> list;
    for (const QVariant& entry : apps) {
        const QVariantMap map = entry.toMap();
        PairedHostState::App app;
        app.id = map.value("id").toInt();
        app.name = map.value("name").toString();
        app.appCollectorGame = map.value("collector").toBool();
        list.push_back(app);
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->apps = std::move(list);
}

void QmlTestSupport::setRunningGame(const QString& address, int appId)
{
    if (testhost::ControlHost* host = hostAt(address)) {
        host->setRunningGame(appId);
    }
}

void QmlTestSupport::setArt(const QString& address, int appId, PairedHostState::Art art)
{
    std::shared_ptr<PairedHostState> state = pairedStateAt(address);
    if (state == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    // Closes the gate again after an earlier release; otherwise a newly held picture would be sent
    // at once. A picture that is not held leaves the gate alone, so requests already waiting go on
    // waiting.
    if (art.held) {
        state->artReleased = false;
    }
    state->art[appId] = art;
}

void QmlTestSupport::setAppArt(const QString& address, int appId, int width, int height)
{
    setArt(address, appId, {PairedHostState::ArtKind::Image, width, height, false});
}

void QmlTestSupport::holdAppArt(const QString& address, int appId, int width, int height)
{
    setArt(address, appId, {PairedHostState::ArtKind::Image, width, height, true});
}

// Still declared as image/png, so the failure shows only when the bytes are decoded, unlike
// setAppArtMissing, where the 404 tells it. The sizes are unused for both kinds.
void QmlTestSupport::setAppArtGarbage(const QString& address, int appId)
{
    setArt(address, appId, {PairedHostState::ArtKind::Garbage, 0, 0, false});
}

void QmlTestSupport::setAppArtMissing(const QString& address, int appId)
{
    setArt(address, appId, {PairedHostState::ArtKind::Missing, 0, 0, false});
}

void QmlTestSupport::releaseAppArt()
{
    for (auto& entry : m_PairedHosts) {
        {
            std::lock_guard<std::mutex> lock(entry.second->mutex);
            entry.second->artReleased = true;
            for (auto& art : entry.second->art) {
                // Needed besides the flag: if app 1 is released and app 2 is held later, the flag
                // is false again, and app 1 must still be answered without waiting.
                art.second.held = false;
            }
        }
        entry.second->released.notify_all();
    }
}

// Only the host forgets the pairing. The client's record and the certificate in it stay, so the
// program can learn of it only from the host's answers.
void QmlTestSupport::unpairHost(const QString& address)
{
    if (testhost::ControlHost* host = hostAt(address)) {
        host->removePairedClient(IdentityManager::get()->getCertificate().toStdString());
    }
}

// One value for each matching request, in the order the host lists them; a request without the
// parameter adds an empty string, so the length is still the number of requests. Two "appasset"
// requests for apps 5 and 7, asked for "appid", give "5", "7".
QStringList QmlTestSupport::requestsFor(const QString& address, const QString& command,
                                        const QString& parameter) const
{
    QStringList values;
    testhost::ControlHost* host = hostAt(address);
    if (host == nullptr) {
        return values;
    }
    const std::string path = "/" + command.toStdString();
    for (const testhost::HttpRequest& request : host->requests()) {
        if (request.path != path) {
            continue;
        }
        auto found = request.params.find(parameter.toStdString());
        values.append(found != request.params.end() ? QString::fromStdString(found->second) : QString());
    }
    return values;
}

// False if downloads are still running after 60 seconds. The order counts: only when they are done
// have all their outcomes been posted, ready for delivery below.
bool QmlTestSupport::finishArtDownloads() const
{
    if (!BoxArtManager::waitForDownloads(60000)) {
        return false;
    }
    // Their outcomes are posted to this thread.
    QCoreApplication::sendPostedEvents();
    return true;
}

// A snapshot taken under one read lock, so its values belong together. For an unknown uuid it
// holds only "found", as false.
QVariantMap QmlTestSupport::hostRecord(QObject* computerManager, const QString& uuid) const
{
    QVariantMap record;
    NvComputer* computer = findComputer(managerOf(computerManager), uuid);
    record["found"] = computer != nullptr;
    if (computer == nullptr) {
        return record;
    }
    QReadLocker locker(&computer->lock);
    record["online"] = computer->state == NvComputer::ComputerState::Online;
    record["paired"] = computer->pairStatus == NvComputer::PairStatus::Paired;
    record["currentGame"] = computer->currentGame;
    QVariantList apps;
    // as_const keeps the loop from detaching a shared list, which would be a write to the computer
    // under a mere read lock.
    for (const NvApp& app : std::as_const(computer->appList)) {
        apps.append(QVariantMap{{"id", app.id},
                                {"name", app.name},
                                {"hidden", app.hidden},
                                {"directLaunch", app.directLaunch},
                                {"collector", app.appCollectorGame}});
    }
    record["apps"] = apps;
    return record;
}

// Sets both marks on the app with this id and has the manager take note of the change. The result
// says whether the app was in the list.
bool QmlTestSupport::setAppMarks(QObject* computerManager, const QString& uuid, int appId, bool hidden,
                                 bool directLaunch) const
{
    ComputerManager* manager = managerOf(computerManager);
    NvComputer* computer = findComputer(manager, uuid);
    if (computer == nullptr) {
        return false;
    }
    bool found = false;
    {
        // The scope ends the write lock before the manager is called, so the manager finds the
        // computer's lock free.
        QWriteLocker locker(&computer->lock);
        for (NvApp& app : computer->appList) {
            if (app.id == appId) {
                app.hidden = hidden;
                app.directLaunch = directLaunch;
                found = true;
            }
        }
    }
    manager->clientSideAttributeUpdated(computer);
    return found;
}

// Leaves the client with the certificate the host had so far while the host goes over to a new
// one, as after a reinstallation. The old one must be read first: after setServerCredentials both
// sides would match.
bool QmlTestSupport::reinstallHost(QObject* computerManager, const QString& uuid, const QString& address)
{
    testhost::ControlHost* host = hostAt(address);
    NvComputer* computer = findComputer(managerOf(computerManager), uuid);
    if (host == nullptr || computer == nullptr) {
        return false;
    }
    {
        QWriteLocker locker(&computer->lock);
        computer->serverCert =
            QSslCertificate(QByteArray::fromStdString(host->serverCredentials().certPem), QSsl::Pem);
    }
    host->setServerCredentials(testhost::selfSignedCredentials("Reinstalled Test Host"));
    return true;
}

bool QmlTestSupport::forgetHost(QObject* computerManager, const QString& uuid) const
{
    ComputerManager* manager = managerOf(computerManager);
    NvComputer* computer = findComputer(manager, uuid);
    if (computer == nullptr) {
        return false;
    }
    manager->deleteHost(computer);
    return true;
}

// The wait blocks this thread without running its event loop, so what the tasks post here is
// delivered only by the call after it. False if the pool is still busy after 60 seconds.
bool QmlTestSupport::finishPoolTasks() const
{
    if (!QThreadPool::globalInstance()->waitForDone(60000)) {
        return false;
    }
    QCoreApplication::sendPostedEvents();
    return true;
}

QString QmlTestSupport::storedValue(const QString& key) const
{
    QSettings settings;
    return settings.contains(key) ? settings.value(key).toString() : QStringLiteral("<none>");
}

// In stored order, read afresh from the settings and not from the manager. With no array stored,
// the length is 0 and so is the result's.
QStringList QmlTestSupport::storedHostIds() const
{
    QStringList ids;
    QSettings settings;
    const int stored = settings.beginReadArray("hosts");
    for (int i = 0; i < stored; i++) {
        settings.setArrayIndex(i);
        ids.append(settings.value("uuid").toString());
    }
    settings.endArray();
    return ids;
}

// The log exists only once the launcher has run, so a missing file means no page was opened. The
// launcher is a process of its own: a page may show up here a little after it was asked for.
QStringList QmlTestSupport::browserOpens() const
{
    QFile log(m_BrowserLog);
    if (!log.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
}

int QmlTestSupport::pollingStarts() const
{
    return g_PollingStarts.load();
}

// A repeated call gets countingHandler itself back; storing that would make the handler call
// itself without end. If another handler was installed since, this call puts the counting one in
// front of it again.
void QmlTestSupport::countPollingStarts() const
{
    const QtMessageHandler previous = qInstallMessageHandler(countingHandler);
    if (previous != countingHandler) {
        g_PreviousHandler = previous;
    }
}

// Delivered straight to the window, past the X server and its focus, and handled before the call
// returns. The events carry no text, so they act as keys but type no characters.
void QmlTestSupport::sendKey(QObject* window, int key) const
{
    auto* target = qobject_cast<QWindow*>(window);
    if (target == nullptr) {
        return;
    }
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QGuiApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QGuiApplication::sendEvent(target, &release);
}

// Quick Test calls this once the application object exists and before it makes an engine. The
// names come first because a default-constructed QSettings picks its file by them.
void QmlTestSetup::applicationAvailable()
{
    QCoreApplication::setOrganizationName("Quorvalen Game Streaming Project");
    QCoreApplication::setOrganizationDomain("quorvalen.net");
    QCoreApplication::setApplicationName("Quorvalen");

    // Every server the program would reach is a closed port on loopback.
    QSettings settings;
    settings.setValue(AutoUpdateChecker::kServerSettingKey, "https://127.0.0.1:9");
    settings.setValue("compatserver", "https://127.0.0.1:9");
    settings.setValue("mappingserver", "https://127.0.0.1:9");
    // Discovery sends to every interface: never from these tests.
    settings.setValue("mdns", false);
    settings.sync();
    CsSetConnectivityTestServer("127.0.0.1", 1);

    // The cache (box art) and log directories as the program sets them, in
    // this run's own home: never the working directory, which runs share.
    Path::initialize(false);

    // The program's own registrations: its singletons, made per engine.
    registerQmlTypes();

    m_Support = new QmlTestSupport(m_BrowserLog);
}

// Runs for each engine before its document is loaded, so the properties are there when the first
// bindings are evaluated. All engines get the same support object.
void QmlTestSetup::qmlEngineAvailable(QQmlEngine* engine)
{
    engine->rootContext()->setContextProperty("initialView", QStringLiteral("qrc:/gui/PcView.qml"));
    engine->rootContext()->setContextProperty("runConfigChecks", false);
    engine->rootContext()->setContextProperty("testSupport", m_Support);
    QObject::connect(engine, &QQmlEngine::quit, m_Support, &QmlTestSupport::countQuit);
    QObject::connect(engine, &QQmlEngine::exit, m_Support, &QmlTestSupport::recordExit);
    // From here on setRootProperty acts on this engine.
    m_Support->setEngine(engine);
}

// Deleting the support object runs its ordered teardown: held replies, the gamepad, the mDNS peer,
// the displays, then the hosts.
void QmlTestSetup::cleanupTestCase()
{
    delete m_Support;
    m_Support = nullptr;
}

#include "QmlTestSupport.moc"
