/*
 * Keeps the streaming preferences in one shared object, moves them between memory and the settings
 * store, and applies the interface language. get() makes the object on first use and its
 * constructor runs reload(), so callers receive it already filled. save() writes the values with a
 * version stamp that tells reload() which conversions of older choices are still due.
 * retranslate() uses the language held at that moment, so it has to follow a change of language.
 */
#include "settings/streamingpreferences.h"

#include "settings/settingsfile.h"
#include "streaming/wmutils.h"

#include <QCoreApplication>
#include <QLocale>
#include <QQmlEngine>
#include <QReadLocker>
#include <QReadWriteLock>
#include <QSettings>
#include <QTranslator>
#include <QWriteLocker>
#include <QtDebug>

#include <cmath>

// The stored key names. Changing a string orphans the values users already have, which then read
// as defaults. The text need not match the field: "mouseacceleration" holds absoluteMouseMode.
// SER_FULLSCREEN and SER_STARTWINDOWED are read but not written here; they serve as fallbacks for
// the window and display modes.
#define SER_WIDTH "width"
#define SER_HEIGHT "height"
#define SER_FPS "fps"
#define SER_BITRATE "bitrate"
#define SER_UNLOCK_BITRATE "unlockbitrate"
#define SER_AUTOADJUSTBITRATE "autoadjustbitrate"
#define SER_FULLSCREEN "fullscreen"
#define SER_VSYNC "vsync"
#define SER_GAMEOPTS "gameopts"
#define SER_HOSTAUDIO "hostaudio"
#define SER_MULTICONT "multicontroller"
#define SER_AUDIOCFG "audiocfg"
#define SER_VIDEOCFG "videocfg"
#define SER_HDR "hdr"
#define SER_YUV444 "yuv444"
#define SER_VIDEODEC "videodec"
#define SER_RENDERER "renderer"
#define SER_WINDOWMODE "windowmode"
#define SER_MDNS "mdns"
#define SER_QUITAPPAFTER "quitAppAfter"
#define SER_ABSMOUSEMODE "mouseacceleration"
#define SER_ABSTOUCHMODE "abstouchmode"
#define SER_STARTWINDOWED "startwindowed"
#define SER_FRAMEPACING "framepacing"
#define SER_CONNWARNINGS "connwarnings"
#define SER_CONFWARNINGS "confwarnings"
#define SER_UIDISPLAYMODE "uidisplaymode"
#define SER_RICHPRESENCE "richpresence"
#define SER_GAMEPADMOUSE "gamepadmouse"
#define SER_DEFAULTVER "defaultver"
#define SER_PACKETSIZE "packetsize"
#define SER_DETECTNETBLOCKING "detectnetblocking"
#define SER_SHOWPERFOVERLAY "showperfoverlay"
#define SER_SWAPMOUSEBUTTONS "swapmousebuttons"
#define SER_MUTEONFOCUSLOSS "muteonfocusloss"
#define SER_BACKGROUNDGAMEPAD "backgroundgamepad"
#define SER_REVERSESCROLL "reversescroll"
#define SER_SWAPFACEBUTTONS "swapfacebuttons"
#define SER_CAPTURESYSKEYS "capturesyskeys"
#define SER_KEEPAWAKE "keepawake"
#define SER_LANGUAGE "language"

// Written by save() and compared in reload(): 0 (or no value) and 1 each trigger a window mode
// conversion, 2 triggers none.
#define CURRENT_DEFAULT_VER 2

namespace {

StreamingPreferences* s_SharedPreferences = nullptr;
QReadWriteLock s_SharedPreferencesLock;
QTranslator* s_InstalledTranslator = nullptr;

const int kDefaultWidth = 1280;
const int kDefaultHeight = 720;
const int kDefaultFps = 60;

bool inRange(int value, int lowest, int highest)
{
    return value >= lowest && value <= highest;
}

// A stored number outside what the program could have stored reads as the
// default.
int readInRange(const QSettings& settings, const char* key, int defaultValue, int lowest, int highest)
{
    const int value = settings.value(key, defaultValue).toInt();
    if (!inRange(value, lowest, highest)) {
        qWarning() << "Ignoring the stored" << key << value;
        return defaultValue;
    }
    return value;
}

// Enums are stored as their integers, so renumbering the enumerators changes the meaning of files
// already written.
template <typename Enum>
Enum readEnum(const QSettings& settings, const char* key, Enum defaultValue)
{
    return static_cast<Enum>(settings.value(key, static_cast<int>(defaultValue)).toInt());
}

// One point of the bitrate curve. getDefaultBitrate() walks the table in order and interpolates
// between neighbours, so the entries must ascend in pixels with no two equal.
struct BitratePoint {
    int pixels;
    int mbps;
};

// Rates for common resolutions at 30 fps; others are interpolated between them.
const BitratePoint kBitrateTable[] = {
    {640 * 360, 1},
    {854 * 480, 2},
    {1280 * 720, 5},
    {1920 * 1080, 10},
    {2560 * 1440, 20},
    {3840 * 2160, 40},
};

} // namespace

StreamingPreferences::StreamingPreferences(QQmlEngine* qmlEngine) : qmlEngine(qmlEngine)
{
    reload();
}

// The first engine given is attached and kept; engines passed later are ignored. Null accepts the
// object with or without an engine.
StreamingPreferences* StreamingPreferences::get(QQmlEngine* qmlEngine)
{
    {
        // The common case needs only the shared lock. The inner block releases it before the
        // exclusive lock is requested, because QReadWriteLock cannot upgrade and the thread would
        // wait for itself.
        QReadLocker readGuard(&s_SharedPreferencesLock);
        if (s_SharedPreferences != nullptr && (qmlEngine == nullptr || s_SharedPreferences->qmlEngine != nullptr)) {
            return s_SharedPreferences;
        }
    }

    QWriteLocker writeGuard(&s_SharedPreferencesLock);
    // Checked again, since another thread may have made the object between the two locks. The
    // constructor runs reload() under this non-recursive lock, so nothing reload() calls may call
    // get().
    if (s_SharedPreferences == nullptr) {
        s_SharedPreferences = new StreamingPreferences(qmlEngine);
    }
    else if (s_SharedPreferences->qmlEngine == nullptr) {
        s_SharedPreferences->qmlEngine = qmlEngine;
    }
    return s_SharedPreferences;
}

// Discards changes not yet saved. The order of the reads matters: some defaults are computed from
// values read before them.
void StreamingPreferences::reload()
{
    QSettings settings;

    int defaultVer = settings.value(SER_DEFAULTVER, 0).toInt();

    recommendedFullScreenMode = WM_FULLSCREEN_DESKTOP;

    width = settings.value(SER_WIDTH, kDefaultWidth).toInt();
    height = settings.value(SER_HEIGHT, kDefaultHeight).toInt();
    // Both sides are judged as a pair: a bad width beside a height of 1080 gives 1280 x 720, not
    // 1280 x 1080.
    if (!inRange(width, kMinStreamSide, kMaxStreamSide) || !inRange(height, kMinStreamSide, kMaxStreamSide)) {
        qWarning() << "Ignoring the stored resolution" << width << "x" << height;
        width = kDefaultWidth;
        height = kDefaultHeight;
    }
    fps = readInRange(settings, SER_FPS, kDefaultFps, kMinFps, kMaxFps);
    enableYUV444 = settings.value(SER_YUV444, false).toBool();
    // The default is computed from the four values above, so they must already be read and
    // checked. With nothing stored it is 10000: 1280 x 720 takes 5 Mbps at 30 fps, doubled for 60
    // fps.
    bitrateKbps = readInRange(settings, SER_BITRATE, getDefaultBitrate(width, height, fps, enableYUV444),
                              kMinBitrateKbps, kMaxBitrateKbps);
    unlockBitrate = settings.value(SER_UNLOCK_BITRATE, false).toBool();
    autoAdjustBitrate = settings.value(SER_AUTOADJUSTBITRATE, true).toBool();
    enableVsync = settings.value(SER_VSYNC, true).toBool();
    gameOptimizations = settings.value(SER_GAMEOPTS, true).toBool();
    playAudioOnHost = settings.value(SER_HOSTAUDIO, false).toBool();
    multiController = settings.value(SER_MULTICONT, true).toBool();
    enableMdns = settings.value(SER_MDNS, true).toBool();
    quitAppAfter = settings.value(SER_QUITAPPAFTER, false).toBool();
    absoluteMouseMode = settings.value(SER_ABSMOUSEMODE, false).toBool();
    absoluteTouchMode = settings.value(SER_ABSTOUCHMODE, true).toBool();
    framePacing = settings.value(SER_FRAMEPACING, false).toBool();
    connectionWarnings = settings.value(SER_CONNWARNINGS, true).toBool();
    configurationWarnings = settings.value(SER_CONFWARNINGS, true).toBool();
    richPresence = settings.value(SER_RICHPRESENCE, true).toBool();
    gamepadMouse = settings.value(SER_GAMEPADMOUSE, true).toBool();
    detectNetworkBlocking = settings.value(SER_DETECTNETBLOCKING, true).toBool();
    showPerformanceOverlay = settings.value(SER_SHOWPERFOVERLAY, false).toBool();
    // 0 lets the stream choose.
    packetSize = settings.value(SER_PACKETSIZE, 0).toInt();
    if (packetSize != 0 && !inRange(packetSize, kMinPacketSize, kMaxPacketSize)) {
        qWarning() << "Ignoring the stored packet size" << packetSize;
        packetSize = 0;
    }
    swapMouseButtons = settings.value(SER_SWAPMOUSEBUTTONS, false).toBool();
    muteOnFocusLoss = settings.value(SER_MUTEONFOCUSLOSS, false).toBool();
    backgroundGamepad = settings.value(SER_BACKGROUNDGAMEPAD, false).toBool();
    reverseScrollDirection = settings.value(SER_REVERSESCROLL, false).toBool();
    swapFaceButtons = settings.value(SER_SWAPFACEBUTTONS, false).toBool();
    keepAwake = settings.value(SER_KEEPAWAKE, true).toBool();
    enableHdr = settings.value(SER_HDR, false).toBool();
    captureSysKeysMode = readEnum(settings, SER_CAPTURESYSKEYS, CSK_OFF);
    audioConfig = readEnum(settings, SER_AUDIOCFG, AC_STEREO);
    videoCodecConfig = readEnum(settings, SER_VIDEOCFG, VCC_AUTO);
    videoDecoderSelection = readEnum(settings, SER_VIDEODEC, VDS_AUTO);
    rendererSelection = readEnum(settings, SER_RENDERER, RS_AUTO);
    // Without a stored window mode the SER_FULLSCREEN switch decides; with neither stored the
    // result is WM_FULLSCREEN_DESKTOP.
    windowMode = readEnum(settings, SER_WINDOWMODE,
                          settings.value(SER_FULLSCREEN, true).toBool() ? recommendedFullScreenMode : WM_WINDOWED);
    uiDisplayMode = readEnum(settings, SER_UIDISPLAYMODE,
                             settings.value(SER_STARTWINDOWED, true).toBool() ? UI_WINDOWED : UI_MAXIMIZED);
    language = readEnum(settings, SER_LANGUAGE, LANG_AUTO);

    // Older versions offered exclusive full screen by default; it is now
    // reserved for users who chose it after it stopped being the default.
    if (defaultVer <= 0) {
        // The change lives in memory until save() stores it with version 2. After that a
        // WM_FULLSCREEN the user picks is left alone.
        if (windowMode == WM_FULLSCREEN) {
            windowMode = WM_FULLSCREEN_DESKTOP;
        }
    }
    else if (defaultVer == 1) {
        if (windowMode == WM_FULLSCREEN && WMUtils::isRunningWayland()) {
            windowMode = WM_FULLSCREEN_DESKTOP;
        }
    }

    // The HEVC-with-HDR codec choice became the separate HDR switch.
    if (videoCodecConfig == VCC_FORCE_HEVC_HDR_DEPRECATED) {
        // Must come after the SER_HDR read, which would otherwise overwrite enableHdr. HDR goes on
        // even if false was stored, and the next save() replaces the old codec number.
        videoCodecConfig = VCC_AUTO;
        enableHdr = true;
    }
}

// Mirrors reload(): a new preference needs a line in both, or it falls back to its default at the
// next load. recommendedFullScreenMode is left out because reload() sets it without reading the
// store.
bool StreamingPreferences::save()
{
    QSettings settings;

    settings.setValue(SER_WIDTH, width);
    settings.setValue(SER_HEIGHT, height);
    settings.setValue(SER_FPS, fps);
    settings.setValue(SER_BITRATE, bitrateKbps);
    settings.setValue(SER_UNLOCK_BITRATE, unlockBitrate);
    settings.setValue(SER_AUTOADJUSTBITRATE, autoAdjustBitrate);
    settings.setValue(SER_VSYNC, enableVsync);
    settings.setValue(SER_GAMEOPTS, gameOptimizations);
    settings.setValue(SER_HOSTAUDIO, playAudioOnHost);
    settings.setValue(SER_MULTICONT, multiController);
    settings.setValue(SER_MDNS, enableMdns);
    settings.setValue(SER_QUITAPPAFTER, quitAppAfter);
    settings.setValue(SER_ABSMOUSEMODE, absoluteMouseMode);
    settings.setValue(SER_ABSTOUCHMODE, absoluteTouchMode);
    settings.setValue(SER_FRAMEPACING, framePacing);
    settings.setValue(SER_CONNWARNINGS, connectionWarnings);
    settings.setValue(SER_CONFWARNINGS, configurationWarnings);
    settings.setValue(SER_RICHPRESENCE, richPresence);
    settings.setValue(SER_GAMEPADMOUSE, gamepadMouse);
    settings.setValue(SER_PACKETSIZE, packetSize);
    settings.setValue(SER_DETECTNETBLOCKING, detectNetworkBlocking);
    settings.setValue(SER_SHOWPERFOVERLAY, showPerformanceOverlay);
    settings.setValue(SER_AUDIOCFG, static_cast<int>(audioConfig));
    settings.setValue(SER_HDR, enableHdr);
    settings.setValue(SER_YUV444, enableYUV444);
    settings.setValue(SER_VIDEOCFG, static_cast<int>(videoCodecConfig));
    settings.setValue(SER_VIDEODEC, static_cast<int>(videoDecoderSelection));
    settings.setValue(SER_RENDERER, static_cast<int>(rendererSelection));
    settings.setValue(SER_WINDOWMODE, static_cast<int>(windowMode));
    settings.setValue(SER_UIDISPLAYMODE, static_cast<int>(uiDisplayMode));
    settings.setValue(SER_LANGUAGE, static_cast<int>(language));
    settings.setValue(SER_DEFAULTVER, CURRENT_DEFAULT_VER);
    settings.setValue(SER_SWAPMOUSEBUTTONS, swapMouseButtons);
    settings.setValue(SER_MUTEONFOCUSLOSS, muteOnFocusLoss);
    settings.setValue(SER_BACKGROUNDGAMEPAD, backgroundGamepad);
    settings.setValue(SER_REVERSESCROLL, reverseScrollDirection);
    settings.setValue(SER_SWAPFACEBUTTONS, swapFaceButtons);
    settings.setValue(SER_CAPTURESYSKEYS, static_cast<int>(captureSysKeysMode));
    settings.setValue(SER_KEEPAWAKE, keepAwake);

    // setValue() only changes the copy QSettings holds and reports no failure; the forced sync
    // shows whether the file was written.
    const QString error = SettingsFile::sync(settings);
    if (!error.isEmpty()) {
        qWarning() << "Unable to save the preferences:" << error;
        return false;
    }
    return true;
}

// Returns kbps: the rate for the resolution at 30 fps, scaled by frame rate and rounded to whole
// Mbps. 1920 x 1080 at 60 fps gives 10 * 60 / 30 = 20 Mbps, so 20000. At 120 fps the frame factor
// is sqrt(2) * 60, about 84.9, and the result is 28000 rather than 40000.
int StreamingPreferences::getDefaultBitrate(int width, int height, int fps, bool yuv444)
{
    // Above 60 fps each extra frame costs less: the rate grows with the
    // square root of the frame rate.
    float frameRateFactor = fps <= 60 ? static_cast<float>(fps) : std::sqrt(fps / 60.f) * 60.f;

    // A 32-bit product like the table's, computed without signed overflow.
    const int pixels = static_cast<int>(static_cast<unsigned int>(width) * static_cast<unsigned int>(height));

    const int count = static_cast<int>(sizeof(kBitrateTable) / sizeof(kBitrateTable[0]));
    float resolutionFactor;
    // Beyond the table's ends the rate stays flat: 230400 pixels or fewer count as 1 Mbps, 8294400
    // or more as 40.
    if (pixels <= kBitrateTable[0].pixels) {
        resolutionFactor = static_cast<float>(kBitrateTable[0].mbps);
    }
    else if (pixels >= kBitrateTable[count - 1].pixels) {
        resolutionFactor = static_cast<float>(kBitrateTable[count - 1].mbps);
    }
    else {
        // Pixels now lie strictly between the first and last entry, so the loop ends at a break
        // and replaces this value.
        resolutionFactor = static_cast<float>(kBitrateTable[0].mbps);
        for (int i = 1; i < count; i++) {
            const BitratePoint& lo = kBitrateTable[i - 1];
            const BitratePoint& hi = kBitrateTable[i];
            if (pixels == hi.pixels) {
                resolutionFactor = static_cast<float>(hi.mbps);
                break;
            }
            if (pixels < hi.pixels) {
                // 1600 x 900 is 1440000 pixels, 0.45 of the way from 921600 to 2073600, so 5 + 5 *
                // 0.45 = 7.25 Mbps; at 30 fps that becomes 7000 kbps.
                resolutionFactor = static_cast<float>(lo.mbps) +
                                   static_cast<float>(hi.mbps - lo.mbps) *
                                       (static_cast<float>(pixels - lo.pixels) /
                                        static_cast<float>(hi.pixels - lo.pixels));
                break;
            }
        }
    }

    // 4:4:4 video holds twice the samples of 4:2:0: three per pixel instead of one and a half.
    if (yuv444) {
        resolutionFactor *= 2;
    }

    return static_cast<int>(std::lround((frameRateFactor / 30.f) * resolutionFactor)) * 1000;
}

bool StreamingPreferences::retranslate()
{
    QTranslator* translator = new QTranslator();
    QString suffix = getSuffixFromLanguage(language);

    // The old translator goes before the new one is tried, so a failed load leaves the source
    // texts on display rather than the previous language.
    if (s_InstalledTranslator != nullptr) {
        QCoreApplication::removeTranslator(s_InstalledTranslator);
        delete s_InstalledTranslator;
        s_InstalledTranslator = nullptr;
    }

    // load() also tries shorter names, cutting at underscores: for fr_CA it goes on to qml_fr if
    // there is no qml_fr_CA.
    if (translator->load(QStringLiteral(":/languages/qml_") + suffix)) {
        qInfo() << "Successfully loaded translation for" << suffix;
        s_InstalledTranslator = translator;
        QCoreApplication::installTranslator(translator);
    }
    else {
        qInfo() << "No translation available for" << suffix;
        delete translator;
    }

    // Texts from qsTr() stay as they are until the engine evaluates their bindings again. The
    // pointer is null until get() is given an engine.
    if (qmlEngine != nullptr) {
        qmlEngine->retranslate();
    }

    return true;
}

// The suffixes must match the names of the translation resources. A stored number that matches no
// enumerator takes the default branch and follows the system's language, as LANG_AUTO does.
QString StreamingPreferences::getSuffixFromLanguage(Language lang)
{
    switch (lang) {
    case LANG_EN: return "en";
    case LANG_FR: return "fr";
    case LANG_ZH_CN: return "zh_CN";
    case LANG_DE: return "de";
    case LANG_NB_NO: return "nb_NO";
    case LANG_RU: return "ru";
    case LANG_ES: return "es";
    case LANG_JA: return "ja";
    case LANG_VI: return "vi";
    case LANG_TH: return "th";
    case LANG_KO: return "ko";
    case LANG_HU: return "hu";
    case LANG_NL: return "nl";
    case LANG_SV: return "sv";
    case LANG_TR: return "tr";
    case LANG_UK: return "uk";
    case LANG_ZH_TW: return "zh_TW";
    case LANG_PT: return "pt";
    case LANG_PT_BR: return "pt_BR";
    case LANG_EL: return "el";
    case LANG_IT: return "it";
    case LANG_HI: return "hi";
    case LANG_PL: return "pl";
    case LANG_CS: return "cs";
    case LANG_HE: return "he";
    case LANG_CKB: return "ckb";
    case LANG_LT: return "lt";
    case LANG_ET: return "et";
    case LANG_BG: return "bg";
    case LANG_EO: return "eo";
    case LANG_TA: return "ta";
    case LANG_AUTO:
    default:
        return QLocale::system().name();
    }
}
