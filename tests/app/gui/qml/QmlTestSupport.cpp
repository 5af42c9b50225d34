#include "QmlTestSupport.h"

#include "backend/autoupdatechecker.h"
#include "backend/computermanager.h"
#include "backend/systemproperties.h"
#include "gui/computermodel.h"
#include "settings/streamingpreferences.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>
#include <QMutex>
#include <QQmlContext>
#include <QSettings>

#include <atomic>

namespace {

std::atomic<int> g_PollingStarts{0};
QtMessageHandler g_PreviousHandler = nullptr;

// The host manager says this each time it really starts polling with
// discovery off, which the tests keep it: a count of real starts.
void countingHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && message.contains(QLatin1String("mDNS is disabled by user preference"))) {
        g_PollingStarts++;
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

// The gamepad navigation's interface as the window uses it, recording the
// focus reports; no pad is connected here.
class GamepadNavigationStandIn : public QObject {
    Q_OBJECT

public:
    Q_INVOKABLE void enable() { enabled = true; }
    Q_INVOKABLE void disable() { enabled = false; }
    Q_INVOKABLE void notifyWindowFocus(bool hasFocus) { focusReports.append(hasFocus); }
    Q_INVOKABLE void setUiNavMode(bool) {}
    Q_INVOKABLE int getConnectedGamepads() { return 0; }

    bool enabled = false;
    QVariantList focusReports;
};

namespace {

StreamingPreferences* g_Prefs = nullptr;
ComputerManager* g_Manager = nullptr;
SystemProperties* g_SystemProperties = nullptr;
AutoUpdateChecker* g_UpdateChecker = nullptr;
GamepadNavigationStandIn* g_Navigation = nullptr;

} // namespace

QmlTestSupport::~QmlTestSupport() = default;

void QmlTestSupport::countQuit()
{
    m_QuitCount++;
    emit quitCountChanged();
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
    m_Hosts.push_back(std::move(host));
    return address;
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

QVariantList QmlTestSupport::focusReports() const
{
    return g_Navigation != nullptr ? g_Navigation->focusReports : QVariantList();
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
    settings.sync();

    g_Prefs = new StreamingPreferences();
    // Discovery sends to every interface: never from these tests.
    g_Prefs->enableMdns = false;
    g_Manager = new ComputerManager(g_Prefs);
    g_SystemProperties = new SystemProperties();
    g_UpdateChecker = new AutoUpdateChecker();
    g_Navigation = new GamepadNavigationStandIn();

    qmlRegisterSingletonInstance("ComputerManager", 1, 0, "ComputerManager", g_Manager);
    qmlRegisterSingletonInstance("StreamingPreferences", 1, 0, "StreamingPreferences", g_Prefs);
    qmlRegisterSingletonInstance("SystemProperties", 1, 0, "SystemProperties", g_SystemProperties);
    qmlRegisterSingletonInstance("AutoUpdateChecker", 1, 0, "AutoUpdateChecker", g_UpdateChecker);
    qmlRegisterSingletonInstance("SdlGamepadKeyNavigation", 1, 0, "SdlGamepadKeyNavigation", g_Navigation);
    qmlRegisterType<ComputerModel>("ComputerModel", 1, 0, "ComputerModel");

    m_Support = new QmlTestSupport(m_BrowserLog);
}

void QmlTestSetup::qmlEngineAvailable(QQmlEngine* engine)
{
    engine->rootContext()->setContextProperty("initialView", QStringLiteral("qrc:/gui/PcView.qml"));
    engine->rootContext()->setContextProperty("runConfigChecks", false);
    engine->rootContext()->setContextProperty("testSupport", m_Support);
    QObject::connect(engine, &QQmlEngine::quit, m_Support, &QmlTestSupport::countQuit);
}

void QmlTestSetup::cleanupTestCase()
{
    delete m_Support;
    m_Support = nullptr;
}

#include "QmlTestSupport.moc"
