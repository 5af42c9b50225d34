#pragma once

#include <QString>

class StreamingPreferences;
struct DiscordUser;

// Shows the running stream on the user's chat profile while the stream
// window's loop runs: made when the loop starts, pumped by it, destroyed when
// it ends. Main thread only.
class RichPresenceManager
{
public:
    RichPresenceManager(StreamingPreferences& prefs, QString gameName);
    ~RichPresenceManager();

    RichPresenceManager(const RichPresenceManager&) = delete;
    RichPresenceManager& operator=(const RichPresenceManager&) = delete;

    void runCallbacks();

    // The rich-presence application registered by the maker; a setting so a
    // deployment can use its own. Only decimal digits are accepted.
    static constexpr const char* kApplicationIdSettingKey = "richpresenceappid";
    static constexpr const char* kDefaultApplicationId = "1296311208574197760";

    // The setting's value, or the default (with a warning) when it is not a
    // decimal number.
    static QByteArray applicationId();

private:
    static void discordReady(const DiscordUser* user);
    static void discordDisconnected(int errorCode, const char* message);
    static void discordErrored(int errorCode, const char* message);

    bool discordActive;
};
