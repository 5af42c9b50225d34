/*
 * Reads and writes one application through keys relative to the current position of the settings,
 * so the caller must select the group or array entry first.
 */
#include "backend/nvapp.h"

#define SER_APPNAME "name"
#define SER_APPID "id"
#define SER_APPHDR "hdr"
#define SER_APPCOLLECTOR "appcollector"
#define SER_HIDDEN "hidden"
#define SER_DIRECTLAUNCH "directlaunch"

// A missing key yields an empty name, 0 or false, so an incomplete entry still loads.
NvApp::NvApp(QSettings& settings)
{
    name = settings.value(SER_APPNAME).toString();
    id = settings.value(SER_APPID).toInt();
    hdrSupported = settings.value(SER_APPHDR).toBool();
    appCollectorGame = settings.value(SER_APPCOLLECTOR).toBool();
    hidden = settings.value(SER_HIDDEN).toBool();
    directLaunch = settings.value(SER_DIRECTLAUNCH).toBool();
}

// Compares the client's own flags too, so hiding an application is enough to make two lists
// differ.
bool NvApp::operator==(const NvApp& other) const
{
    return id == other.id && name == other.name && hdrSupported == other.hdrSupported &&
           appCollectorGame == other.appCollectorGame && hidden == other.hidden &&
           directLaunch == other.directLaunch;
}

void NvApp::serialize(QSettings& settings) const
{
    settings.setValue(SER_APPNAME, name);
    settings.setValue(SER_APPID, id);
    settings.setValue(SER_APPHDR, hdrSupported);
    settings.setValue(SER_APPCOLLECTOR, appCollectorGame);
    settings.setValue(SER_HIDDEN, hidden);
    settings.setValue(SER_DIRECTLAUNCH, directLaunch);
}
