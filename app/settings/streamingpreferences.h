/*
 * Holds the client's preferences as public fields and exposes all of them but packetSize and
 * qmlEngine to QML as properties over the same memory. Writing through a property emits its change
 * signal when the value differs, while a plain C++ assignment is silent, so code that assigns a
 * field has to emit the signal itself if bindings are to follow. Changes stay in memory until
 * save() writes them. The enum numbers are part of the stored settings, so moving or removing an
 * entry changes what existing files mean.
 */
#pragma once

#include <QObject>
#include <QString>

class QQmlEngine;

// Every user preference of the client, loaded from the settings store when
// made and written back whole by save(). One shared instance per process.
class StreamingPreferences : public QObject
{
    Q_OBJECT

public:
    // Fixed underlying types: stored values outside the named ones are kept
    // as they are, which must stay well-defined.
    enum AudioConfig : int {
        AC_STEREO,
        AC_51_SURROUND,
        AC_71_SURROUND,
    };
    // Puts the names into the meta-object, so that QML and QVariant can handle the type; it has to
    // follow the enum's declaration.
    Q_ENUM(AudioConfig)

    enum VideoCodecConfig : int {
        VCC_AUTO,
        VCC_FORCE_H264,
        VCC_FORCE_HEVC,
        // Only met in stored settings; loading turns it into VCC_AUTO with HDR.
        VCC_FORCE_HEVC_HDR_DEPRECATED,
        // This is 4 because the deprecated entry still occupies 3. Without that entry AV1 would
        // become 3, and a stored 4 would match no name.
        VCC_FORCE_AV1,
    };
    Q_ENUM(VideoCodecConfig)

    enum VideoDecoderSelection : int {
        VDS_AUTO,
        VDS_FORCE_HARDWARE,
        VDS_FORCE_SOFTWARE,
    };
    Q_ENUM(VideoDecoderSelection)

    enum RendererSelection : int {
        // Used by the decoder probe only.
        RS_PROBE_ONLY = -1,
        RS_AUTO,
        RS_VULKAN,
        RS_METAL,
        RS_AVSBDL,
    };
    Q_ENUM(RendererSelection)

    enum WindowMode : int {
        WM_FULLSCREEN,
        WM_FULLSCREEN_DESKTOP,
        WM_WINDOWED,
    };
    Q_ENUM(WindowMode)

    enum UIDisplayMode : int {
        UI_WINDOWED,
        UI_MAXIMIZED,
        UI_FULLSCREEN,
    };
    Q_ENUM(UIDisplayMode)

    enum CaptureSysKeysMode : int {
        CSK_OFF,
        CSK_FULLSCREEN,
        CSK_ALWAYS,
    };
    Q_ENUM(CaptureSysKeysMode)

    enum Language : int {
        LANG_AUTO,
        LANG_EN,
        LANG_FR,
        LANG_ZH_CN,
        LANG_DE,
        LANG_NB_NO,
        LANG_RU,
        LANG_ES,
        LANG_JA,
        LANG_VI,
        LANG_TH,
        LANG_KO,
        LANG_HU,
        LANG_NL,
        LANG_SV,
        LANG_TR,
        LANG_UK,
        LANG_ZH_TW,
        LANG_PT,
        LANG_PT_BR,
        LANG_EL,
        LANG_IT,
        LANG_HI,
        LANG_PL,
        LANG_CS,
        LANG_HE,
        LANG_CKB,
        LANG_LT,
        LANG_ET,
        LANG_BG,
        LANG_EO,
        // New languages go after this one, which is 31. An entry inserted after LANG_EN, for
        // example, would take over the stored 2 that now means LANG_FR.
        LANG_TA,
    };
    Q_ENUM(Language)

    Q_PROPERTY(int width MEMBER width NOTIFY displayModeChanged)
    Q_PROPERTY(int height MEMBER height NOTIFY displayModeChanged)
    Q_PROPERTY(int fps MEMBER fps NOTIFY displayModeChanged)
    Q_PROPERTY(int bitrateKbps MEMBER bitrateKbps NOTIFY bitrateChanged)
    Q_PROPERTY(bool unlockBitrate MEMBER unlockBitrate NOTIFY unlockBitrateChanged)
    Q_PROPERTY(bool autoAdjustBitrate MEMBER autoAdjustBitrate NOTIFY autoAdjustBitrateChanged)
    Q_PROPERTY(bool enableVsync MEMBER enableVsync NOTIFY enableVsyncChanged)
    Q_PROPERTY(bool gameOptimizations MEMBER gameOptimizations NOTIFY gameOptimizationsChanged)
    Q_PROPERTY(bool playAudioOnHost MEMBER playAudioOnHost NOTIFY playAudioOnHostChanged)
    Q_PROPERTY(bool multiController MEMBER multiController NOTIFY multiControllerChanged)
    Q_PROPERTY(bool enableMdns MEMBER enableMdns NOTIFY enableMdnsChanged)
    Q_PROPERTY(bool quitAppAfter MEMBER quitAppAfter NOTIFY quitAppAfterChanged)
    Q_PROPERTY(bool absoluteMouseMode MEMBER absoluteMouseMode NOTIFY absoluteMouseModeChanged)
    Q_PROPERTY(bool absoluteTouchMode MEMBER absoluteTouchMode NOTIFY absoluteTouchModeChanged)
    Q_PROPERTY(bool framePacing MEMBER framePacing NOTIFY framePacingChanged)
    Q_PROPERTY(bool connectionWarnings MEMBER connectionWarnings NOTIFY connectionWarningsChanged)
    Q_PROPERTY(bool configurationWarnings MEMBER configurationWarnings NOTIFY configurationWarningsChanged)
    Q_PROPERTY(bool richPresence MEMBER richPresence NOTIFY richPresenceChanged)
    Q_PROPERTY(bool gamepadMouse MEMBER gamepadMouse NOTIFY gamepadMouseChanged)
    Q_PROPERTY(bool detectNetworkBlocking MEMBER detectNetworkBlocking NOTIFY detectNetworkBlockingChanged)
    Q_PROPERTY(bool showPerformanceOverlay MEMBER showPerformanceOverlay NOTIFY showPerformanceOverlayChanged)
    Q_PROPERTY(bool swapMouseButtons MEMBER swapMouseButtons NOTIFY mouseButtonsChanged)
    Q_PROPERTY(bool muteOnFocusLoss MEMBER muteOnFocusLoss NOTIFY muteOnFocusLossChanged)
    Q_PROPERTY(bool backgroundGamepad MEMBER backgroundGamepad NOTIFY backgroundGamepadChanged)
    Q_PROPERTY(bool reverseScrollDirection MEMBER reverseScrollDirection NOTIFY reverseScrollDirectionChanged)
    Q_PROPERTY(bool swapFaceButtons MEMBER swapFaceButtons NOTIFY swapFaceButtonsChanged)
    Q_PROPERTY(bool keepAwake MEMBER keepAwake NOTIFY keepAwakeChanged)
    Q_PROPERTY(AudioConfig audioConfig MEMBER audioConfig NOTIFY audioConfigChanged)
    Q_PROPERTY(VideoCodecConfig videoCodecConfig MEMBER videoCodecConfig NOTIFY videoCodecConfigChanged)
    Q_PROPERTY(bool enableHdr MEMBER enableHdr NOTIFY enableHdrChanged)
    Q_PROPERTY(bool enableYUV444 MEMBER enableYUV444 NOTIFY enableYUV444Changed)
    Q_PROPERTY(VideoDecoderSelection videoDecoderSelection MEMBER videoDecoderSelection NOTIFY
                   videoDecoderSelectionChanged)
    Q_PROPERTY(WindowMode windowMode MEMBER windowMode NOTIFY windowModeChanged)
    Q_PROPERTY(WindowMode recommendedFullScreenMode READ getRecommendedFullScreenMode CONSTANT)
    Q_PROPERTY(UIDisplayMode uiDisplayMode MEMBER uiDisplayMode NOTIFY uiDisplayModeChanged)
    Q_PROPERTY(Language language MEMBER language NOTIFY languageChanged)
    Q_PROPERTY(CaptureSysKeysMode captureSysKeysMode MEMBER captureSysKeysMode NOTIFY captureSysKeysModeChanged)
    Q_PROPERTY(RendererSelection rendererSelection MEMBER rendererSelection NOTIFY rendererSelectionChanged)

    // What the settings page lets the user choose (its custom resolution
    // and frame rate fields, its bitrate slider) and the command line's
    // packet size floor. Stored values outside them did not come from this
    // program and are read as the defaults.
    static constexpr int kMinStreamSide = 256;
    static constexpr int kMaxStreamSide = 8192;
    static constexpr int kMinFps = 10;
    // Within these limits width * height * fps can exceed an int: 3840 * 2160 * 300 is
    // 2,488,320,000, above 2,147,483,647. Arithmetic on all three needs a wider type.
    static constexpr int kMaxFps = 9999;
    static constexpr int kMinBitrateKbps = 500;
    static constexpr int kMaxBitrateKbps = 500000;
    // Applies to a size that was asked for: 0 in packetSize lies below this floor and is still
    // valid, so a range check has to let it through.
    static constexpr int kMinPacketSize = 1025;
    // The largest video packet one UDP datagram carries (65507 bytes of
    // payload, 16 of them the packet's own header), in whole 16-byte units
    // as the stream rounds it.
    static constexpr int kMaxPacketSize = 65488;

    explicit StreamingPreferences(QQmlEngine* qmlEngine = nullptr);

    static StreamingPreferences* get(QQmlEngine* qmlEngine = nullptr);

    void reload();
    // False (and logged) when the settings file could not be written; the
    // file then keeps what it held.
    Q_INVOKABLE bool save();
    // Takes the mode as arguments and needs no object, so a caller can ask about a mode other than
    // the one the fields hold.
    Q_INVOKABLE static int getDefaultBitrate(int width, int height, int fps, bool yuv444);
    Q_INVOKABLE bool retranslate();

    QString getSuffixFromLanguage(Language lang);

    // Serves the CONSTANT property. QML may read that once and keep the result, so the field needs
    // its final value before QML sees the object.
    WindowMode getRecommendedFullScreenMode() const { return recommendedFullScreenMode; }

    // None of these fields has an initializer here: each is indeterminate until the constructor or
    // a load assigns it, so a new preference needs a default there too.
    int width;
    int height;
    int fps;
    int bitrateKbps;
    bool unlockBitrate;
    bool autoAdjustBitrate;
    bool enableVsync;
    bool gameOptimizations;
    bool playAudioOnHost;
    bool multiController;
    bool enableMdns;
    // DeferredSessionCleanupTask reads this when the stream ends, not when it starts, through the
    // session's preferences pointer. After an unexpected termination it has no effect and the task
    // sends no quit request.
    bool quitAppAfter;
    bool absoluteMouseMode;
    bool absoluteTouchMode;
    bool framePacing;
    bool connectionWarnings;
    bool configurationWarnings;
    bool richPresence;
    bool gamepadMouse;
    bool detectNetworkBlocking;
    bool showPerformanceOverlay;
    bool swapMouseButtons;
    bool muteOnFocusLoss;
    bool backgroundGamepad;
    bool reverseScrollDirection;
    bool swapFaceButtons;
    bool keepAwake;
    // Set only from the command line; 0 lets the stream choose.
    int packetSize;
    AudioConfig audioConfig;
    VideoCodecConfig videoCodecConfig;
    // Kept apart from the codec choice: a stored VCC_FORCE_HEVC_HDR_DEPRECATED is loaded as
    // VCC_AUTO in videoCodecConfig with this flag set.
    bool enableHdr;
    bool enableYUV444;
    VideoDecoderSelection videoDecoderSelection;
    WindowMode windowMode;
    WindowMode recommendedFullScreenMode;
    UIDisplayMode uiDisplayMode;
    Language language;
    CaptureSysKeysMode captureSysKeysMode;
    RendererSelection rendererSelection;
    // Not owned: no destructor is declared here to free it. The constructor and get() both accept
    // null, so code using it has to allow for a missing engine.
    QQmlEngine* qmlEngine;

signals:
    // Shared by width, height and fps. Going from 1920x1080 to 1280x720 property by property emits
    // it twice, and the first time a listener finds 1280x1080 in the fields.
    void displayModeChanged();
    void bitrateChanged();
    void unlockBitrateChanged();
    void autoAdjustBitrateChanged();
    void enableVsyncChanged();
    void gameOptimizationsChanged();
    void playAudioOnHostChanged();
    void multiControllerChanged();
    void enableMdnsChanged();
    void quitAppAfterChanged();
    void absoluteMouseModeChanged();
    void absoluteTouchModeChanged();
    void framePacingChanged();
    void connectionWarningsChanged();
    void configurationWarningsChanged();
    void richPresenceChanged();
    void gamepadMouseChanged();
    void detectNetworkBlockingChanged();
    void showPerformanceOverlayChanged();
    // Belongs to swapMouseButtons. Like bitrateChanged for bitrateKbps, it does not carry the
    // property's full name, so connections made in C++ must use this one.
    void mouseButtonsChanged();
    void muteOnFocusLossChanged();
    void backgroundGamepadChanged();
    void reverseScrollDirectionChanged();
    void swapFaceButtonsChanged();
    void keepAwakeChanged();
    void audioConfigChanged();
    void videoCodecConfigChanged();
    void enableHdrChanged();
    void enableYUV444Changed();
    void videoDecoderSelectionChanged();
    void windowModeChanged();
    void uiDisplayModeChanged();
    void languageChanged();
    void captureSysKeysModeChanged();
    void rendererSelectionChanged();
};
