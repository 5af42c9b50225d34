/*
 * Publishes the name of the streamed game through Discord's rich presence library. The constructor
 * connects and posts the presence when the preference is on, runCallbacks must then be called
 * regularly for the library to deliver its events, and the destructor withdraws the presence. With
 * the preference off, discordActive stays false and the later calls do nothing.
 */
#include "streaming/richpresencemanager.h"

#include "platform/discord-rpc/discord_rpc.h"
#include "settings/streamingpreferences.h"

#include <QSettings>
#include <QtDebug>

#include <ctime>

namespace {

// Snowflake ids are unsigned 64-bit numbers: at most 20 digits.
constexpr int kMaxApplicationIdDigits = 20;

bool isDecimalId(const QString& text)
{
    if (text.isEmpty() || text.size() > kMaxApplicationIdDigits) {
        return false;
    }
    for (QChar c : text) {
        // The bounds admit only ASCII digits, not those of other scripts, so the later toLatin1
        // loses nothing.
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    return true;
}

} // namespace

RichPresenceManager::RichPresenceManager(StreamingPreferences& prefs, QString gameName)
    : discordActive(false)
{
    if (!prefs.richPresence) {
        return;
    }

    DiscordEventHandlers handlers = {};
    handlers.ready = discordReady;
    handlers.disconnected = discordDisconnected;
    handlers.errored = discordErrored;
    // Named, not a temporary, so that its pointer stays valid through the call below.
    const QByteArray appId = applicationId();
    Discord_Initialize(appId.constData(), &handlers, 0, nullptr);
    discordActive = true;

    const QByteArray state = (QStringLiteral("Streaming ") + gameName).toUtf8();
    DiscordRichPresence presence = {};
    presence.state = state.constData();
    presence.startTimestamp = time(nullptr);
    presence.largeImageKey = "icon";
    Discord_UpdatePresence(&presence);
}

RichPresenceManager::~RichPresenceManager()
{
    if (discordActive) {
        // Cleared before the shutdown, which ends the connection the clearing needs.
        Discord_ClearPresence();
        Discord_Shutdown();
    }
}

void RichPresenceManager::runCallbacks()
{
    if (discordActive) {
        Discord_RunCallbacks();
    }
}

QByteArray RichPresenceManager::applicationId()
{
    const QString value = QSettings().value(kApplicationIdSettingKey, QString(kDefaultApplicationId)).toString();
    if (isDecimalId(value)) {
        return value.toLatin1();
    }
    qWarning() << "Rich presence application id is not a decimal number; using the default";
    return QByteArray(kDefaultApplicationId);
}

void RichPresenceManager::discordReady(const DiscordUser* user)
{
    // A null user or name is logged as empty text, because streaming a null char pointer is no use
    // here.
    const char* name = user != nullptr && user->username != nullptr ? user->username : "";
    qInfo() << "Discord integration ready for user:" << name;
}

void RichPresenceManager::discordDisconnected(int errorCode, const char* message)
{
    qInfo() << "Discord integration disconnected:" << errorCode << message;
}

void RichPresenceManager::discordErrored(int errorCode, const char* message)
{
    qWarning() << "Discord integration error:" << errorCode << message;
}
