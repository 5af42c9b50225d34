#include "QmlTestSupport.h"

#include "backend/autoupdatechecker.h"
#include "main/qmlregistration.h"

#include <Quorvalen.h>

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>
#include <QQmlContext>
#include <QSettings>

#include <SDL.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<int> g_PollingStarts{0};
QtMessageHandler g_PreviousHandler = nullptr;
std::mutex g_LoggedMutex;
QStringList g_Logged;

// The host manager says this each time it really starts polling with
// discovery off, which the tests keep it: a count of real starts.
void countingHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && message.contains(QLatin1String("mDNS is disabled by user preference"))) {
        g_PollingStarts++;
    }
    const char* kind = type == QtInfoMsg       ? "info: "
                       : type == QtWarningMsg  ? "warning: "
                       : type == QtCriticalMsg ? "critical: "
                       : type == QtFatalMsg    ? "fatal: "
                                               : "debug: ";
    {
        std::lock_guard<std::mutex> lock(g_LoggedMutex);
        g_Logged.append(QLatin1String(kind) + message);
    }
    if (g_PreviousHandler != nullptr) {
        g_PreviousHandler(type, context, message);
    }
}

QString xmlEscaped(const QString& text)
{
    return text.toHtmlEscaped();
}

} // namespace

QmlTestSupport::~QmlTestSupport()
{
    releasePairing();
    unplugGamepad();
}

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

void QmlTestSupport::setRootProperty(const QString& name, const QVariant& value) const
{
    if (m_Engine != nullptr) {
        m_Engine->rootContext()->setContextProperty(name, value);
    }
}

QStringList QmlTestSupport::loggedLines() const
{
    std::lock_guard<std::mutex> lock(g_LoggedMutex);
    return g_Logged;
}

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

bool QmlTestSupport::plugGamepad()
{
    if (m_Gamepad >= 0) {
        return true;
    }
    // Held while the pad exists: the pages' navigation comes and goes.
    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0) {
        return false;
    }
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                                SDL_CONTROLLER_BUTTON_MAX, 0);
    if (index < 0) {
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
        return false;
    }
    m_Gamepad = index;
    return true;
}

void QmlTestSupport::unplugGamepad()
{
    if (m_Gamepad < 0) {
        return;
    }
    SDL_JoystickDetachVirtual(m_Gamepad);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    m_Gamepad = -1;
}

QString QmlTestSupport::startHost(const QString& name, const QString& uuid)
{
    auto host = std::make_unique<testhost::ControlHost>();
    host->setServerInfoExtra(QStringLiteral("<hostname>%1</hostname><uniqueid>%2</uniqueid>")
                                 .arg(xmlEscaped(name), xmlEscaped(uuid))
                                 .toStdString());
    if (!host->start()) {
        return QString();
    }
    const QString address = QStringLiteral("127.0.0.1:%1").arg(host->httpPort());
    m_Hosts[address] = std::move(host);
    return address;
}

testhost::ControlHost* QmlTestSupport::hostAt(const QString& address) const
{
    auto found = m_Hosts.find(address);
    return found != m_Hosts.end() ? found->second.get() : nullptr;
}

bool QmlTestSupport::holdPairing(const QString& address)
{
    testhost::ControlHost* host = hostAt(address);
    if (host == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_PairingMutex);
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
        std::lock_guard<std::mutex> lock(m_PairingMutex);
        m_PairingHeld = false;
    }
    m_PairingReleased.notify_all();
}

void QmlTestSupport::stopHost(const QString& address)
{
    if (testhost::ControlHost* host = hostAt(address)) {
        host->stop();
    }
}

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

void QmlTestSupport::countPollingStarts() const
{
    const QtMessageHandler previous = qInstallMessageHandler(countingHandler);
    if (previous != countingHandler) {
        g_PreviousHandler = previous;
    }
}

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

    // The program's own registrations: its singletons, made per engine.
    registerQmlTypes();

    m_Support = new QmlTestSupport(m_BrowserLog);
}

void QmlTestSetup::qmlEngineAvailable(QQmlEngine* engine)
{
    engine->rootContext()->setContextProperty("initialView", QStringLiteral("qrc:/gui/PcView.qml"));
    engine->rootContext()->setContextProperty("runConfigChecks", false);
    engine->rootContext()->setContextProperty("testSupport", m_Support);
    QObject::connect(engine, &QQmlEngine::quit, m_Support, &QmlTestSupport::countQuit);
    QObject::connect(engine, &QQmlEngine::exit, m_Support, &QmlTestSupport::recordExit);
    m_Support->setEngine(engine);
}

void QmlTestSetup::cleanupTestCase()
{
    delete m_Support;
    m_Support = nullptr;
}

#include "QmlTestSupport.moc"
