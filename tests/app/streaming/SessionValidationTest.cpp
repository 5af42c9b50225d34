// The launch checks of a real Session, run through initialize on a hidden
// test window of the test's own X server: what the preferences, the host's
// codecs and this computer's decoders make of the codec list, the stream
// size and the audio layout, and the warnings and errors shown for it.
//
// No hardware decoder exists here, so a decoder that answers from a table of
// decoder facts stands in for FFmpeg's; one table runs the real decoders.
// No stereo-only output device exists either (SDL converts every layout), so
// the renderer's channel limit stands in for one. Gamepads are SDL's virtual
// joysticks.

#include "SdlLogCapture.h"
#include "XvfbServer.h"

#include "backend/nvcomputer.h"
#include "settings/streamingpreferences.h"
#include "streaming/audio/renderers/sdlaud.h"
#include "streaming/session.h"

#include <QDir>
#include <QTemporaryDir>

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <cstdlib>
#include <string>
#include <vector>

using streamtest::XvfbServer;

// Readable texts in failure messages.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// Drives validateLaunch alone on a codec list of the test's choice.
struct SessionProbe {
    // Puts the given values in place of what a launch would have worked out, then runs the checks.
    // The audio subsystem must be up before this is called, as the tests below see to.
    static bool validate(Session& session, const QList<int>& formats, int width, int height,
                         int audioConfiguration)
    {
        // The record as the start reads it: the fixture describes the host
        // after the session was made.
        session.refreshHostRecord();
        // The list may mix codecs and depths that the preferences would not put together, which is
        // how the tests below reach their branches.
        session.supportedVideoFormats = formats;
        session.streamConfig.width = width;
        session.streamConfig.height = height;
        session.streamConfig.fps = 60;
        session.streamConfig.audioConfiguration = audioConfiguration;
        return session.validateLaunch(nullptr);
    }
    static QStringList warnings(Session& session) { return session.launchWarnings; }
};

namespace {

constexpr int kAllFormats = VIDEO_H264 | VIDEO_H264_444 | VIDEO_HEVC | VIDEO_HEVC_MAIN10 | VIDEO_HEVC_444 |
                            VIDEO_HEVC_444_10BIT | VIDEO_AV1 | VIDEO_AV1_MAIN10 | VIDEO_AV1_444 |
                            VIDEO_AV1_444_10BIT;
// Keeps the 4:4:4 formats of 8 bits; just those in the 10-bit mask are taken out.
constexpr int k8BitFormats = kAllFormats & ~VIDEO_MASK_10BIT;
constexpr int kAllHostModes = CODEC_MODE_H264 | CODEC_MODE_HEVC | CODEC_MODE_HEVC_MAIN10 | CODEC_MODE_AV1 |
                              CODEC_MODE_AV1_MAIN10 | CODEC_MODE_H264_444 | CODEC_MODE_HEVC_444 |
                              CODEC_MODE_HEVC_444_10BIT | CODEC_MODE_AV1_444 | CODEC_MODE_AV1_444_10BIT;

// ---------------------------------------------------------------------------
// This computer's decoders: the formats with a hardware decoder and those
// with a software one.

struct DecoderFacts {
    // Both fields are bit masks of VIDEO_ formats. A format in both counts as hardware unless the
    // test forces software decoding.
    int hardware;
    int software;
};

// With this table a forced hardware decoder fails for every format, and HDR finds no 10-bit
// decoder of either kind.
const DecoderFacts kSoftwareOnly{0, k8BitFormats};
// Differs from the table above in the 10-bit formats alone, so HDR works but without hardware.
const DecoderFacts kSoftwareWithTenBit{0, kAllFormats};
// The software mask is full as well, because RemoteDesktopMouseAndForcedSoftware forces software
// decoding on this table and expects the launch to succeed.
const DecoderFacts kHardwareAll{kAllFormats, kAllFormats};
// The 4:4:4 formats are left to software. Yuv444InSoftware therefore keeps them and warns, while
// forced hardware decoding drops them from the list.
const DecoderFacts kHardwareWithout444{VIDEO_H264 | VIDEO_HEVC | VIDEO_HEVC_MAIN10 | VIDEO_AV1 | VIDEO_AV1_MAIN10,
                                       kAllFormats};
// AV1 decodes in software and no 10-bit format decodes at all, so the HDR cases on this table end
// in one of the warnings about missing 10-bit or Main10 decoding.
const DecoderFacts kHardware8BitHevc{VIDEO_H264 | VIDEO_HEVC, k8BitFormats};
// Hardware for HEVC but not for H.264: against a host that sends H.264 alone this gives the codec
// mismatch warning instead of the one about H.264 decoding.
const DecoderFacts kHardwareHevcNotH264{VIDEO_HEVC, k8BitFormats};

// The decoder factory is a plain function without a context argument, so the facts of the running
// test reach the decoders through these globals. useDecoders sets them before the launch.
std::atomic<int> g_Hardware{0};
std::atomic<int> g_Software{0};
// Goes up in the constructor and down in the destructor; the fixture's TearDown expects 0, which
// catches a probe decoder that was never deleted.
std::atomic<int> g_LiveDecoders{0};
std::atomic<int> g_Probes{0};

// Answers whether a format can be decoded and how, and does no decoding: frames are accepted and
// dropped, and rendering does nothing.
class TableDecoder : public IVideoDecoder
{
public:
    TableDecoder() { g_LiveDecoders++; }
    ~TableDecoder() override { g_LiveDecoders--; }

    bool initialize(PDECODER_PARAMETERS params) override
    {
        g_Probes++;
        // A shared bit is enough. With H.264 and HEVC in the hardware mask, a request for AV1
        // gives 0 and so false, and the software mask decides.
        const bool hardware = (g_Hardware & params->videoFormat) != 0;
        const bool software = (g_Software & params->videoFormat) != 0;
        switch (params->decoderSelection) {
        case StreamingPreferences::VDS_FORCE_HARDWARE:
            // Set even when the call is about to fail. The value means something only after
            // initialize has returned true.
            m_Hardware = true;
            return hardware;
        case StreamingPreferences::VDS_FORCE_SOFTWARE:
            m_Hardware = false;
            return software;
        // Automatic choice prefers hardware and falls back to software. With kHardware8BitHevc,
        // AV1 succeeds through the software mask and isHardwareAccelerated then says false.
        default:
            m_Hardware = hardware;
            return hardware || software;
        }
    }
    bool isHardwareAccelerated() override { return m_Hardware; }
    bool isAlwaysFullScreen() override { return false; }
    // Follows the kind of decoder chosen: a 10-bit format decoded in software reports no HDR
    // support.
    bool isHdrSupported() override { return m_Hardware; }
    int getDecoderCapabilities() override { return CAPABILITY_PULL_RENDERER; }
    int getDecoderColorspace() override { return COLORSPACE_BT709; }
    int getDecoderColorRange() override { return COLORRANGE_LIMITED; }
    // A default QSize is invalid, -1 by -1, so no largest size is named.
    QSize getDecoderMaxResolution() override { return {}; }
    int submitDecodeUnit(PDECODE_UNIT) override { return SUBMIT_OK; }
    void renderFrameOnMainThread() override {}
    void setHdrMode(bool) override {}
    bool notifyWindowChanged(PWINDOW_STATE_CHANGE_INFO) override { return false; }
    IFFmpegRenderer* getBackendRenderer() override { return nullptr; }

private:
    bool m_Hardware = false;
};

// Whoever asked for the decoder must delete it, or the live count stays above 0 and TearDown fails
// the test. The argument is ignored.
IVideoDecoder* makeTableDecoder(bool)
{
    return new TableDecoder();
}

// ---------------------------------------------------------------------------
// Hosts

struct HostFacts {
    const char* version;
    int codecModes;
    int maxLumaPixelsHEVC;
    // Tells the two families of hosts below apart. The over-4K cases depend on it: H.264 at 5120
    // by 2880 is refused for kGfeHevcMain10 and accepted for kSunshineAll.
    bool nvidia;
    // True unless stated, so just the host that must be refused names it.
    bool supported = true;
};

// Offers every mode, so on this host the preferences and the decoders alone decide the outcome.
const HostFacts kSunshineAll{"7.1.431.-1", kAllHostModes, 1869449984, false};
// Lacks AV1 but has HEVC: a forced AV1 choice falls back to HEVC here, and to H.264 on
// kGfeH264Only.
const HostFacts kSunshineNoAv1{"7.1.431.-1", CODEC_MODE_H264 | CODEC_MODE_HEVC | CODEC_MODE_HEVC_MAIN10, 1869449984,
                               false};
// Has all three codecs but no 10-bit mode, so HDR is turned down on account of the host even with
// decoders for everything.
const HostFacts kSunshineNoHdr{"7.1.431.-1", CODEC_MODE_H264 | CODEC_MODE_HEVC | CODEC_MODE_AV1, 1869449984, false};
// Has the Main10 modes but none for 4:4:4, which gives the general 4:4:4 warning whatever the
// codec.
const HostFacts kSunshineNo444{"7.1.431.-1",
                               CODEC_MODE_H264 | CODEC_MODE_HEVC | CODEC_MODE_HEVC_MAIN10 | CODEC_MODE_AV1 |
                                   CODEC_MODE_AV1_MAIN10,
                               1869449984, false};
// Offers 4:4:4 for H.264 alone, so the codec choice matters. Automatic choice puts H264_444 first
// without a warning; forced HEVC streams plain HEVC and warns about the selected codec.
const HostFacts kSunshineH264Only444{"7.1.431.-1", CODEC_MODE_H264 | CODEC_MODE_H264_444 | CODEC_MODE_HEVC,
                                     1869449984, false};
// Not marked as NVIDIA's host software, yet a 3840 by 2160 choice is expected to shrink to 1920 by
// 1080 just as on kGfeOld.
const HostFacts kSunshineNoVersion{"", CODEC_MODE_H264 | CODEC_MODE_HEVC, 1869449984, false};
const HostFacts kGfeH264Only{"3.23.0.74", CODEC_MODE_H264, 0, true};
// Main10 is what lets this host stream 5120 by 2880 in HEVC. The next entry differs in that mode
// alone and is refused the same size.
const HostFacts kGfeHevcMain10{"3.23.0.74", CODEC_MODE_H264 | CODEC_MODE_HEVC | CODEC_MODE_HEVC_MAIN10, 8294400,
                               true};
const HostFacts kGfeHevc8Bit{"3.23.0.74", CODEC_MODE_H264 | CODEC_MODE_HEVC, 8294400, true};
// Its version is below 3, so a 4K choice is cut to 1920 by 1080 with a warning and the launch goes
// on.
const HostFacts kGfeOld{"2.11.4.0", CODEC_MODE_H264 | CODEC_MODE_HEVC, 8294400, true};
// The flag at the end, not the version text, is what describe copies into gfeVersionSupported.
const HostFacts kGfeUnsupported{"2.1.1.0", CODEC_MODE_H264, 0, true, false};

// ---------------------------------------------------------------------------
// Preferences and the audio device

struct Choices {
    // The defaults make a launch that draws no warning on a full host with hardware decoders, so a
    // case names only what it changes. Designated initializers must follow the order of these
    // fields; moving one breaks the tables.
    StreamingPreferences::VideoCodecConfig codec = StreamingPreferences::VCC_AUTO;
    bool hdr = false;
    bool yuv444 = false;
    StreamingPreferences::VideoDecoderSelection decoder = StreamingPreferences::VDS_AUTO;
    int width = 1280;
    int height = 720;
    StreamingPreferences::AudioConfig audio = StreamingPreferences::AC_STEREO;
    bool absoluteMouse = false;
    // A property of the app, not a preference: launch copies it into the NvApp. It silences the
    // mouse mode warning.
    bool collectorGame = false;
    // Turns off the messages, not the changes they tell of, as the last two rows of the launch
    // table show.
    bool warnings = true;
};

// useAudioDevice turns these into a channel limit and an output file: StereoOnly limits the
// renderer to 2 channels, Missing names a file that cannot be created.
enum class AudioDevice { Any, StereoOnly, Missing };

// The texts, as the user reads them.
const QString kWarnMouse = "Your selection to enable remote desktop mouse mode may cause problems in games.";
// Texts are compared whole, so a new wording in the session must be copied here. They must stay
// above the case tables: objects in one file are built in order of definition, and the tables copy
// them.
const QString kWarnForcedSoftware =
    "Your settings selection to force software decoding may cause poor streaming performance.";
const QString kWarnHostAv1 = "Your host software or GPU doesn't support encoding AV1.";
const QString kWarnSoftwareAv1 = "Using software decoding due to your selection to force AV1 without GPU support. "
                                 "This may cause poor streaming performance.";
const QString kWarnHostHevc = "Your host PC doesn't support encoding HEVC.";
const QString kWarnSoftwareHevc = "Using software decoding due to your selection to force HEVC without GPU support. "
                                  "This may cause poor streaming performance.";
const QString kWarnSoftwareH264 = "Using software decoding due to your selection to force H.264 without GPU "
                                  "support. This may cause poor streaming performance.";
// Expected when the client has hardware for HEVC but the host sends H.264. Without any such
// hardware the next text is expected instead.
const QString kWarnCodecMismatch =
    "Your host PC and client PC don't support the same video codecs. This may cause poor streaming performance.";
const QString kWarnNoH264 =
    "Your client GPU doesn't support H.264 decoding. This may cause poor streaming performance.";
const QString kWarnHdrH264 = "HDR is not supported using the H.264 codec.";
// For automatic codec choice, where either codec would have served. A forced codec gets the text
// that names its own Main10 format.
const QString kWarnNoTenBit = "This PC's GPU doesn't support 10-bit HEVC or AV1 decoding for HDR streaming.";
const QString kWarnHostHdr = "Your host PC doesn't support HDR streaming.";
// Expected only with a forced codec. Automatic choice with the same software decoders says
// nothing, and neither does forced software decoding, which has its own warning.
const QString kWarnSoftwareHdr = "Using software decoding due to your selection to force HDR without GPU support. "
                                 "This may cause poor streaming performance.";
const QString kWarnNoAv1Main10 = "This PC's GPU doesn't support AV1 Main10 decoding for HDR streaming.";
const QString kWarnNoHevcMain10 = "This PC's GPU doesn't support HEVC Main10 decoding for HDR streaming.";
const QString kWarnHdrMismatch = "Your host PC and client PC don't support the same HDR video codecs.";
const QString kWarnHost444 = "Your host PC doesn't support YUV 4:4:4 streaming.";
// The host has 4:4:4 for some codec, but not for the one that was forced.
const QString kWarnHost444Codec = "Your host PC doesn't support YUV 4:4:4 streaming for selected video codec.";
// Given when hardware decoding is forced and the 4:4:4 formats are dropped. With automatic decoder
// choice they stay and the next text is used.
const QString kWarnNo444Decoding = "This PC's GPU doesn't support YUV 4:4:4 decoding for selected video codec.";
const QString kWarnSoftware444 = "Using software decoding due to your selection to force YUV 4:4:4 without GPU "
                                 "support. This may cause poor streaming performance.";
const QString kWarn4k = "GeForce Experience 3.0 or higher is required for 4K streaming.";
const QString kWarnSurround = "Your selected surround sound setting is not supported by the current audio device.";
const QString kWarnNoAudio = "Failed to open audio device. Audio will be unavailable during this session.";
const QString kWarnUnmappedGamepad =
    "An attached gamepad has no mapping and won't be usable. Visit the Quorvalen help to resolve this.";

// Contains the host name that describe sets, so the two must be changed together.
const QString kErrorUnsupportedHost = "The version of GeForce Experience on Attic is not supported by this build of "
                                      "Quorvalen. You must update Quorvalen to stream from Attic.";
const QString kErrorHostOver4k = "Your host PC's GPU doesn't support streaming video resolutions over 4K.";
// About the codec, where the text above is about the host: the same host passes 5120 by 2880 in
// HEVC and fails it in H.264.
const QString kErrorH264Over4k = "Video resolutions over 4K are not supported by the H.264 codec.";
// Used when a codec is forced as well. With automatic codec choice the next text is expected.
const QString kErrorForcedCodecHardware = "Your codec selection and force hardware decoding setting are not "
                                          "compatible. This PC's GPU lacks support for decoding your chosen codec.";
const QString kErrorNoHardware = "Your selection to force hardware decoding cannot be satisfied due to missing "
                                 "hardware decoding support on this PC's GPU.";

// What a launch made of it.
struct Outcome {
    bool launched = false;
    QList<int> formats;
    int width = 0;
    int height = 0;
    int audioConfiguration = 0;
    QStringList warnings;
    // Counted apart from the list itself, so a warning added without a signal, or a signal without
    // a warning, shows up as a difference.
    int warningSignals = 0;
    QStringList errors;
};

// One X server and SDL for the whole program, as the program has.
XvfbServer* g_Xvfb = nullptr;

// Shuts SDL down once, after the last suite. The tests themselves only take and give back single
// subsystems.
class SdlShutdown : public ::testing::Environment
{
public:
    void TearDown() override { SDL_Quit(); }
};
// GoogleTest owns and deletes the object. The variable exists so that the registration runs before
// main starts the tests.
const auto* const g_SdlShutdown = ::testing::AddGlobalTestEnvironment(new SdlShutdown);

class SessionValidation : public ::testing::Test
{
protected:
    // GoogleTest calls this again for each suite built on the fixture. The null check keeps it to
    // one server, which is left running because SDL still needs it at the final SDL_Quit.
    static void SetUpTestSuite()
    {
        if (g_Xvfb == nullptr) {
            g_Xvfb = new XvfbServer("1280x720x24");
        }
        // SDL reads its variables when a subsystem starts, so they must be set before the first
        // launch.
        setenv("SDL_VIDEODRIVER", "x11", 1);
        // SDL's X11 driver opens a D-Bus connection it never shuts down; this
        // X server has no bus of its own.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus", 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus", 1);
        // A library that cannot be loaded keeps Vulkan out of the tests, whatever the computer has
        // installed.
        setenv("SDL_VULKAN_LIBRARY", "/nonexistent/libvulkan.so.1", 1);
        // SDL's disk driver writes the sound to a file, so no sound card is needed. useAudioDevice
        // chooses the file.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("HAS_DESKTOP_ENVIRONMENT", "1", 1);
        unsetenv("QV_AUDIO");
        // A mapping from the caller's environment could fit a virtual joystick and take away the
        // warning the gamepad tests expect.
        unsetenv("SDL_GAMECONTROLLERCONFIG");
    }

    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body; TearDown still runs.
        ASSERT_TRUE(g_Xvfb->running());
        ASSERT_TRUE(scratch_.isValid());
        g_Probes = 0;
    }

    void TearDown() override
    {
        // The factory and the channel limit belong to the whole program and would carry over.
        // RealDecoders sets no factory and depends on this reset.
        Session::setDecoderFactory(nullptr);
        SdlAudioRenderer::setDeviceChannelLimit(0);
        EXPECT_EQ(g_LiveDecoders.load(), 0) << "a probe decoder was left behind";
    }

    // Must be called before the launch, which asks the factory for its probe decoders. Without it
    // the real decoders are used.
    void useDecoders(const DecoderFacts& facts)
    {
        g_Hardware = facts.hardware;
        g_Software = facts.software;
        Session::setDecoderFactory(makeTableDecoder);
    }

    void useAudioDevice(AudioDevice device)
    {
        // The directory does not exist, so the disk driver cannot create its file and opening the
        // device fails, as it would without a sound card.
        const QString file = device == AudioDevice::Missing ? "/nonexistent/qv-audio/out.raw"
                                                            : scratch_.filePath("audio.raw");
        // Set for every test, because the variable outlives the test while the scratch directory
        // does not.
        setenv("SDL_DISKAUDIOFILE", file.toUtf8().constData(), 1);
        // A limit of 0 means none, so a test for any device also clears an earlier limit.
        SdlAudioRenderer::setDeviceChannelLimit(device == AudioDevice::StereoOnly ? 2 : 0);
    }

    // Writes into the one object that get returns, which all tests share. A field added to Choices
    // must be assigned here on every call, or a value from an earlier test would leak into the
    // next.
    static StreamingPreferences* preferences(const Choices& choices)
    {
        StreamingPreferences* prefs = StreamingPreferences::get();
        prefs->width = choices.width;
        prefs->height = choices.height;
        prefs->fps = 60;
        prefs->bitrateKbps = 10000;
        prefs->windowMode = StreamingPreferences::WM_WINDOWED;
        prefs->rendererSelection = StreamingPreferences::RS_AUTO;
        prefs->videoCodecConfig = choices.codec;
        prefs->enableHdr = choices.hdr;
        prefs->enableYUV444 = choices.yuv444;
        prefs->videoDecoderSelection = choices.decoder;
        prefs->audioConfig = choices.audio;
        prefs->absoluteMouseMode = choices.absoluteMouse;
        prefs->configurationWarnings = choices.warnings;
        return prefs;
    }

    // Fills the record by hand, so no host is contacted. ValidationOnList uses it too, on a
    // computer that its session already points to.
    static void describe(NvComputer& computer, const HostFacts& host)
    {
        computer.hostName = "Attic";
        computer.gfeVersion = host.version;
        computer.gfeVersionSupported = host.supported;
        computer.serverCodecModeSupport = host.codecModes;
        computer.maxLumaPixelsHEVC = host.maxLumaPixelsHEVC;
        computer.nvidiaHostSoftware = host.nvidia;
        computer.gpuType = "Test GPU";
    }

    // Runs one whole launch and gathers what can be seen from outside: the result, the stream
    // settings, the warnings and the errors. Decoders and audio device must be chosen before the
    // call.
    static Outcome launch(const Choices& choices, const HostFacts& host)
    {
        NvComputer computer;
        describe(computer, host);
        NvApp app;
        app.id = 1;
        app.name = "Desktop";
        app.appCollectorGame = choices.collectorGame;

        // Declared before the session, so it outlives the session and the handlers that write into
        // it by reference.
        Outcome outcome;
        Session session(&computer, app, preferences(choices));
        QObject::connect(&session, &Session::displayLaunchError,
                         [&outcome](const QString& text) { outcome.errors.append(text); });
        // Connected before initialize, since a signal sent earlier would be lost. There is no
        // receiver object, so the handlers run at once, during the call.
        QObject::connect(&session, &Session::launchWarningsChanged, [&outcome] { outcome.warningSignals++; });

        outcome.launched = session.initialize(nullptr);
        if (outcome.launched) {
            // The stream window would have used it.
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
        }
        // Read after a failed launch too: the table states which formats and size the session had
        // reached when the error stopped it.
        outcome.formats = session.getSupportedVideoFormats();
        outcome.width = session.getStreamConfig().width;
        outcome.height = session.getStreamConfig().height;
        outcome.audioConfiguration = session.getStreamConfig().audioConfiguration;
        // Taken through the Qt property, so a broken property declaration fails the tests too.
        outcome.warnings = session.property("launchWarnings").toStringList();
        if (outcome.launched) {
            // On an empty list value(0) gives 0 instead of reading past the end, so the check
            // fails cleanly.
            EXPECT_EQ(session.getStreamConfig().videoFormats, outcome.formats.value(0))
                << "the stream asks for the first format";
        }
        return outcome;
    }

    // GoogleTest makes a new fixture for each test, so each gets its own directory, deleted with
    // the fixture.
    QTemporaryDir scratch_{QDir::tempPath() + "/qv-validation-XXXXXX"};
};

// Knows single formats only. A mask of several bits matches no case and takes the default.
std::string formatName(int format)
{
    switch (format) {
    case VIDEO_H264: return "H264";
    case VIDEO_H264_444: return "H264_444";
    case VIDEO_HEVC: return "HEVC";
    case VIDEO_HEVC_MAIN10: return "HEVC_MAIN10";
    case VIDEO_HEVC_444: return "HEVC_444";
    case VIDEO_HEVC_444_10BIT: return "HEVC_444_10BIT";
    case VIDEO_AV1: return "AV1";
    case VIDEO_AV1_MAIN10: return "AV1_MAIN10";
    case VIDEO_AV1_444: return "AV1_444";
    case VIDEO_AV1_444_10BIT: return "AV1_444_10BIT";
    default: return "0x" + std::to_string(format);
    }
}

// Keeps the order of the list, so comparing two texts compares the order as well: [HEVC, H264]
// differs from [H264, HEVC]. An empty list gives [].
std::string formatNames(const QList<int>& formats)
{
    std::string text;
    for (int format : formats) {
        text += (text.empty() ? "" : ", ") + formatName(format);
    }
    return "[" + text + "]";
}

// ---------------------------------------------------------------------------
// The table

struct LaunchCase {
    // Becomes part of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char* name;
    Choices choices;
    HostFacts host;
    DecoderFacts decoders;
    AudioDevice audio;
    // Expected:
    QList<int> formats;
    int width;
    int height;
    int audioConfiguration;
    // In the order they are given; the comparison fails if two change places.
    QStringList warnings;
    QString error; // empty: the launch goes on
};

class LaunchTable : public SessionValidation, public ::testing::WithParamInterface<LaunchCase>
{
};

// The decoders and the audio device must be in place before launch, which probes both. Size,
// layout and formats are checked for refused launches as well.
TEST_P(LaunchTable, ListSizeAudioWarningsAndError)
{
    const LaunchCase& c = GetParam();
    useDecoders(c.decoders);
    useAudioDevice(c.audio);

    const Outcome outcome = launch(c.choices, c.host);

    // Compared as names so that a failure shows readable formats instead of bit values.
    EXPECT_EQ(formatNames(outcome.formats), formatNames(c.formats));
    EXPECT_EQ(outcome.width, c.width);
    EXPECT_EQ(outcome.height, c.height);
    EXPECT_EQ(outcome.audioConfiguration, c.audioConfiguration) << std::hex << outcome.audioConfiguration;
    EXPECT_EQ(outcome.warnings, c.warnings);
    EXPECT_EQ(outcome.warningSignals, c.warnings.size()) << "one change signal per warning";
    if (c.error.isEmpty()) {
        EXPECT_TRUE(outcome.launched);
        EXPECT_TRUE(outcome.errors.isEmpty()) << outcome.errors.join("\n").toStdString();
    }
    else {
        EXPECT_FALSE(outcome.launched);
        // Exactly one error is expected, so a launch that carried on after its first error would
        // fail here.
        EXPECT_EQ(outcome.errors, QStringList{c.error});
    }
}

using SP = StreamingPreferences;

// Each row gives the set-up, then the expected formats, size, layout, warnings and error.
// EveryReductionWithWarnings forces AV1 at 3840 by 2160 with 7.1 sound: the host lacks AV1, so
// HEVC is left; HEVC decodes in software; the old version cuts the size to 1920 by 1080; the
// device cuts the sound to stereo. That makes four warnings in that order. Its twin expects the
// same stream and none.
const LaunchCase kLaunchCases[] = {
    // Codec choice against the host and the decoders.
    {"AutoWithHardwareHevc", {}, kSunshineAll, kHardwareAll, AudioDevice::Any,
     {VIDEO_HEVC, VIDEO_H264, VIDEO_AV1}, 1280, 720, AUDIO_CONFIG_STEREO, {}, {}},
    {"AutoWithSoftwareDecoders", {}, kSunshineAll, kSoftwareOnly, AudioDevice::Any,
     {VIDEO_H264, VIDEO_HEVC, VIDEO_AV1}, 1280, 720, AUDIO_CONFIG_STEREO, {}, {}},
    {"ForcedAv1HostWithoutAv1StreamsHevc", {.codec = SP::VCC_FORCE_AV1}, kSunshineNoAv1, kHardwareAll,
     AudioDevice::Any, {VIDEO_HEVC}, 1280, 720, AUDIO_CONFIG_STEREO, {kWarnHostAv1}, {}},
    {"ForcedAv1HostWithH264OnlyStreamsH264", {.codec = SP::VCC_FORCE_AV1}, kGfeH264Only, kHardwareAll,
     AudioDevice::Any, {VIDEO_H264}, 1280, 720, AUDIO_CONFIG_STEREO, {kWarnHostAv1}, {}},
    {"ForcedAv1InSoftware", {.codec = SP::VCC_FORCE_AV1}, kSunshineAll, kSoftwareOnly, AudioDevice::Any,
     {VIDEO_AV1}, 1280, 720, AUDIO_CONFIG_STEREO, {kWarnSoftwareAv1}, {}},
    {"ForcedHevcInSoftware", {.codec = SP::VCC_FORCE_HEVC}, kSunshineAll, kSoftwareOnly, AudioDevice::Any,
     {VIDEO_HEVC}, 1280, 720, AUDIO_CONFIG_STEREO, {kWarnSoftwareHevc}, {}},
    {"ForcedHevcHostWithoutHevcThenSoftwareH264", {.codec = SP::VCC_FORCE_HEVC}, kGfeH264Only, kSoftwareOnly,
     AudioDevice::Any, {VIDEO_H264}, 1280, 720, AUDIO_CONFIG_STEREO, {kWarnHostHevc, kWarnNoH264}, {}},
    {"ForcedHevcHostWithoutHevcClientWithHardwareHevc", {.codec = SP::VCC_FORCE_HEVC}, kGfeH264Only,
     kHardwareHevcNotH264, AudioDevice::Any, {VIDEO_H264}, 1280, 720, AUDIO_CONFIG_STEREO,
     {kWarnHostHevc, kWarnCodecMismatch}, {}},
    {"ForcedH264InSoftware", {.codec = SP::VCC_FORCE_H264}, kSunshineAll, kSoftwareOnly, AudioDevice::Any,
     {VIDEO_H264}, 1280, 720, AUDIO_CONFIG_STEREO, {kWarnSoftwareH264}, {}},
    {"ForcedH264InHardwareSaysNothing", {.codec = SP::VCC_FORCE_H264}, kSunshineAll, kHardwareAll,
     AudioDevice::Any, {VIDEO_H264}, 1280, 720, AUDIO_CONFIG_STEREO, {}, {}},

    // HDR.
    {"HdrWithH264", {.codec = SP::VCC_FORCE_H264, .hdr = true}, kSunshineAll, kHardwareAll, AudioDevice::Any,
     {VIDEO_H264}, 1280, 720, AUDIO_CONFIG_STEREO, {kWarnHdrH264}, {}},
    {"HdrAutoWithHardwareMain10", {.hdr = true}, kSunshineAll, kHardwareWithout444, AudioDevice::Any,
     {VIDEO_HEVC_MAIN10, VIDEO_AV1_MAIN10, VIDEO_HEVC, VIDEO_H264, VIDEO_AV1}, 1280, 720, AUDIO_CONFIG_STEREO, {},
     {}},
    {"HdrAutoWithSoftwareTenBitSaysNothing", {.hdr = true}, kSunshineAll, kSoftwareWithTenBit, AudioDevice::Any,
     {VIDEO_AV1_MAIN10, VIDEO_HEVC_MAIN10, VIDEO_AV1, VIDEO_H264, VIDEO_HEVC}, 1280, 720, AUDIO_CONFIG_STEREO, {},
     {}},
    {"HdrAutoWithoutTenBitDecoding", {.hdr = true}, kSunshineAll, kHardware8BitHevc, AudioDevice::Any,
     {VIDEO_HEVC, VIDEO_H264, VIDEO_AV1}, 1280, 720, AUDIO_CONFIG_STEREO, {kWarnNoTenBit}, {}},
    {"HdrAutoHostWithoutHdr", {.hdr = true}, kSunshineNoHdr, kHardwareAll, AudioDevice::Any,
     {VIDEO_HEVC, VIDEO_H264, VIDEO_AV1}, 1280, 720, AUDIO_CONFIG_STEREO, {kWarnHostHdr}, {}},
    {"HdrForcedHevcInSoftware", {.codec = SP::VCC_FORCE_HEVC, .hdr = true}, kSunshineAll, kSoftwareWithTenBit,
     AudioDevice::Any, {VIDEO_HEVC_MAIN10, VIDEO_HEVC}, 1280, 720, AUDIO_CONFIG_STEREO, {kWarnSoftwareHdr}, {}},
    {"HdrForcedAv1InSoftware", {.codec = SP::VCC_FORCE_AV1, .hdr = true}, kSunshineAll, kSoftwareWithTenBit,
     AudioDevice::Any, {VIDEO_AV1_MAIN10, VIDEO_AV1}, 1280, 720, AUDIO_CONFIG_STEREO, {kWarnSoftwareHdr}, {}},
    {"HdrForcedSoftwareDecodingNoHdrWarning",
     {.codec = SP::VCC_FORCE_HEVC, .hdr = true, .decoder = SP::VDS_FORCE_SOFTWARE}, kSunshineAll,
     kSoftwareWithTenBit, AudioDevice::Any, {VIDEO_HEVC_MAIN10, VIDEO_HEVC}, 1280, 720, AUDIO_CONFIG_STEREO,
     {kWarnForcedSoftware}, {}},
    {"HdrForcedHevcWithoutMain10Decoder", {.codec = SP::VCC_FORCE_HEVC, .hdr = true}, kSunshineAll,
     kHardware8BitHevc, AudioDevice::Any, {VIDEO_HEVC}, 1280, 720, AUDIO_CONFIG_STEREO, {kWarnNoHevcMain10}, {}},
    {"HdrForcedAv1WithoutMain10Decoder", {.codec = SP::VCC_FORCE_AV1, .hdr = true}, kSunshineAll,
     kHardware8BitHevc, AudioDevice::Any, {VIDEO_AV1}, 1280, 720, AUDIO_CONFIG_STEREO, {kWarnNoAv1Main10}, {}},

    // YUV 4:4:4.
    {"Yuv444HostWithout444", {.yuv444 = true}, kSunshineNo444, kHardwareAll, AudioDevice::Any,
     {VIDEO_HEVC, VIDEO_H264, VIDEO_AV1}, 1280, 720, AUDIO_CONFIG_STEREO, {kWarnHost444}, {}},
    {"Yuv444HostWithH264Only444", {.yuv444 = true}, kSunshineH264Only444, kHardwareAll, AudioDevice::Any,
     {VIDEO_H264_444, VIDEO_HEVC, VIDEO_H264}, 1280, 720, AUDIO_CONFIG_STEREO, {}, {}},
    {"Yuv444ForcedHevcHostWithH264Only444", {.codec = SP::VCC_FORCE_HEVC, .yuv444 = true}, kSunshineH264Only444,
     kHardwareAll, AudioDevice::Any, {VIDEO_HEVC}, 1280, 720, AUDIO_CONFIG_STEREO, {kWarnHost444Codec}, {}},
    {"Yuv444InSoftware", {.yuv444 = true}, kSunshineAll, kHardwareWithout444, AudioDevice::Any,
     {VIDEO_H264_444, VIDEO_HEVC_444, VIDEO_AV1_444, VIDEO_H264, VIDEO_HEVC, VIDEO_AV1}, 1280, 720,
     AUDIO_CONFIG_STEREO, {kWarnSoftware444}, {}},
    {"Yuv444ForcedHardwareDropsEach444Format", {.yuv444 = true, .decoder = SP::VDS_FORCE_HARDWARE}, kSunshineAll,
     kHardwareWithout444, AudioDevice::Any, {VIDEO_H264, VIDEO_HEVC, VIDEO_AV1}, 1280, 720, AUDIO_CONFIG_STEREO,
     {kWarnNo444Decoding}, {}},
    {"Yuv444ForcedSoftwareKeeps444", {.yuv444 = true, .decoder = SP::VDS_FORCE_SOFTWARE}, kSunshineAll,
     kSoftwareOnly, AudioDevice::Any,
     {VIDEO_H264_444, VIDEO_HEVC_444, VIDEO_AV1_444, VIDEO_H264, VIDEO_HEVC, VIDEO_AV1}, 1280, 720,
     AUDIO_CONFIG_STEREO, {kWarnForcedSoftware}, {}},

    // Stream size.
    {"FourKFromOldGfeBecomes1080p", {.codec = SP::VCC_FORCE_H264, .width = 3840, .height = 2160}, kGfeOld,
     kHardwareAll, AudioDevice::Any, {VIDEO_H264}, 1920, 1080, AUDIO_CONFIG_STEREO, {kWarn4k}, {}},
    {"FourKFromHostWithoutVersionBecomes1080p", {.width = 3840, .height = 2160}, kSunshineNoVersion, kHardwareAll,
     AudioDevice::Any, {VIDEO_HEVC, VIDEO_H264}, 1920, 1080, AUDIO_CONFIG_STEREO, {kWarn4k}, {}},
    {"Over4kFromGfeWithHevcMain10", {.width = 5120, .height = 2880}, kGfeHevcMain10, kHardwareAll,
     AudioDevice::Any, {VIDEO_HEVC, VIDEO_H264}, 5120, 2880, AUDIO_CONFIG_STEREO, {}, {}},
    {"Over4kFromGfeWithoutHevcMain10", {.width = 5120, .height = 2880}, kGfeHevc8Bit, kHardwareAll,
     AudioDevice::Any, {VIDEO_HEVC, VIDEO_H264}, 5120, 2880, AUDIO_CONFIG_STEREO, {}, kErrorHostOver4k},
    {"Over4kInH264FromGfe", {.codec = SP::VCC_FORCE_H264, .width = 5120, .height = 2880}, kGfeHevcMain10,
     kHardwareAll, AudioDevice::Any, {VIDEO_H264}, 5120, 2880, AUDIO_CONFIG_STEREO, {}, kErrorH264Over4k},
    {"Over4kInH264FromSunshine", {.codec = SP::VCC_FORCE_H264, .width = 5120, .height = 2880}, kSunshineAll,
     kHardwareAll, AudioDevice::Any, {VIDEO_H264}, 5120, 2880, AUDIO_CONFIG_STEREO, {}, {}},

    // Audio.
    {"SurroundOnStereoDeviceBecomesStereo", {.audio = SP::AC_71_SURROUND}, kSunshineAll, kHardwareAll,
     AudioDevice::StereoOnly, {VIDEO_HEVC, VIDEO_H264, VIDEO_AV1}, 1280, 720, AUDIO_CONFIG_STEREO, {kWarnSurround},
     {}},
    {"SurroundOnSurroundDevice", {.audio = SP::AC_51_SURROUND}, kSunshineAll, kHardwareAll, AudioDevice::Any,
     {VIDEO_HEVC, VIDEO_H264, VIDEO_AV1}, 1280, 720, AUDIO_CONFIG_51, {}, {}},
    {"SurroundWithoutDeviceStaysSurround", {.audio = SP::AC_51_SURROUND}, kSunshineAll, kHardwareAll,
     AudioDevice::Missing, {VIDEO_HEVC, VIDEO_H264, VIDEO_AV1}, 1280, 720, AUDIO_CONFIG_51, {kWarnNoAudio}, {}},
    {"StereoWithoutDevice", {}, kSunshineAll, kHardwareAll, AudioDevice::Missing,
     {VIDEO_HEVC, VIDEO_H264, VIDEO_AV1}, 1280, 720, AUDIO_CONFIG_STEREO, {kWarnNoAudio}, {}},

    // Input and decoder preferences.
    {"RemoteDesktopMouseAndForcedSoftware",
     {.codec = SP::VCC_FORCE_H264, .decoder = SP::VDS_FORCE_SOFTWARE, .absoluteMouse = true}, kSunshineAll,
     kHardwareAll, AudioDevice::Any, {VIDEO_H264}, 1280, 720, AUDIO_CONFIG_STEREO,
     {kWarnMouse, kWarnForcedSoftware}, {}},
    {"RemoteDesktopMouseInCollectorGame",
     {.codec = SP::VCC_FORCE_H264, .absoluteMouse = true, .collectorGame = true}, kSunshineAll, kHardwareAll,
     AudioDevice::Any, {VIDEO_H264}, 1280, 720, AUDIO_CONFIG_STEREO, {}, {}},
    {"ForcedHardwareWithoutHardware", {.decoder = SP::VDS_FORCE_HARDWARE}, kSunshineAll, kSoftwareOnly,
     AudioDevice::Any, {VIDEO_H264, VIDEO_HEVC, VIDEO_AV1}, 1280, 720, AUDIO_CONFIG_STEREO, {}, kErrorNoHardware},
    {"ForcedHardwareAndCodecWithoutHardware", {.codec = SP::VCC_FORCE_HEVC, .decoder = SP::VDS_FORCE_HARDWARE},
     kSunshineAll, kSoftwareOnly, AudioDevice::Any, {VIDEO_HEVC}, 1280, 720, AUDIO_CONFIG_STEREO, {},
     kErrorForcedCodecHardware},
    {"ForcedHardwareWithHardware", {.codec = SP::VCC_FORCE_HEVC, .decoder = SP::VDS_FORCE_HARDWARE}, kSunshineAll,
     kHardwareAll, AudioDevice::Any, {VIDEO_HEVC}, 1280, 720, AUDIO_CONFIG_STEREO, {}, {}},

    // Errors stop everything after them.
    {"UnsupportedHostStopsFirst", {.audio = SP::AC_71_SURROUND, .absoluteMouse = true}, kGfeUnsupported,
     kHardwareAll, AudioDevice::StereoOnly, {VIDEO_HEVC, VIDEO_H264, VIDEO_AV1}, 1280, 720, AUDIO_CONFIG_71, {},
     kErrorUnsupportedHost},

    // Without configuration warnings the reductions still happen.
    {"EveryReductionWithWarnings",
     {.codec = SP::VCC_FORCE_AV1, .width = 3840, .height = 2160, .audio = SP::AC_71_SURROUND}, kGfeOld,
     kSoftwareOnly, AudioDevice::StereoOnly, {VIDEO_HEVC}, 1920, 1080, AUDIO_CONFIG_STEREO,
     {kWarnHostAv1, kWarnSoftwareHevc, kWarn4k, kWarnSurround}, {}},
    {"EveryReductionWithoutWarnings",
     {.codec = SP::VCC_FORCE_AV1, .width = 3840, .height = 2160, .audio = SP::AC_71_SURROUND, .warnings = false},
     kGfeOld, kSoftwareOnly, AudioDevice::StereoOnly, {VIDEO_HEVC}, 1920, 1080, AUDIO_CONFIG_STEREO, {}, {}},
};

// Without the name function the tests would be numbered, and a failure would not tell which row it
// was.
INSTANTIATE_TEST_SUITE_P(Cases, LaunchTable, ::testing::ValuesIn(kLaunchCases),
                         [](const ::testing::TestParamInfo<LaunchCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Sub-steps that no preference reaches through the codec list set-up

class ValidationOnList : public SessionValidation
{
protected:
    // The session was built with the fixture, while the computer was still blank. Filling it in
    // now works because the session holds a pointer to it and SessionProbe refreshes the record.
    void SetUp() override
    {
        SessionValidation::SetUp();
        useAudioDevice(AudioDevice::Any);
        describe(computer_, kSunshineAll);
    }

    void TearDown() override
    {
        // Undoes the initializeAudioSubsystem call each test makes, also when the test stopped
        // early.
        session_.quitAudioSubsystem();
        SessionValidation::TearDown();
    }

    // Members are built in this order and destroyed in reverse, so the computer is there before
    // the session takes its address and is still there when the session goes.
    NvComputer computer_;
    NvApp app_;
    Session session_{&computer_, app_, StreamingPreferences::get()};
};

// Both Main10 formats decode in software only, with a forced codec: the one
// warning, once.
TEST_F(ValidationOnList, SoftwareHdrWarningIsGivenOnce)
{
    useDecoders(kSoftwareWithTenBit);
    // The returned pointer can be dropped: the session was given the same shared object. The
    // choice counts as a forced codec, which the software HDR warning needs.
    preferences({.codec = SP::VCC_FORCE_HEVC_HDR_DEPRECATED, .hdr = true});
    ASSERT_TRUE(session_.initializeAudioSubsystem());

    EXPECT_TRUE(SessionProbe::validate(session_, {VIDEO_AV1_MAIN10, VIDEO_HEVC_MAIN10, VIDEO_HEVC}, 1280, 720,
                                       AUDIO_CONFIG_STEREO));
    // Two formats in the list qualify for the warning. A check that warned for each of them would
    // give it twice.
    EXPECT_EQ(SessionProbe::warnings(session_), QStringList{kWarnSoftwareHdr});
    EXPECT_EQ(formatNames(session_.getSupportedVideoFormats()), "[AV1_MAIN10, HEVC_MAIN10, HEVC]");
}

// A 10-bit format in the list spares the forced-hardware check, even when
// that format has no hardware decoder.
TEST_F(ValidationOnList, ForcedHardwareCheckSkipsTenBitLists)
{
    useDecoders(kSoftwareWithTenBit);
    // With this choice the table decoder refuses every format, as its hardware mask is 0. What
    // differs between the two calls below is the list alone.
    preferences({.decoder = SP::VDS_FORCE_HARDWARE});
    ASSERT_TRUE(session_.initializeAudioSubsystem());
    QStringList errors;
    QObject::connect(&session_, &Session::displayLaunchError, [&errors](const QString& text) { errors << text; });

    EXPECT_TRUE(SessionProbe::validate(session_, {VIDEO_HEVC_MAIN10, VIDEO_H264}, 1280, 720, AUDIO_CONFIG_STEREO));
    EXPECT_TRUE(errors.isEmpty());

    // The same session and decoders, but no 10-bit format in the list: now the check applies and
    // the launch is refused.
    EXPECT_FALSE(SessionProbe::validate(session_, {VIDEO_H264}, 1280, 720, AUDIO_CONFIG_STEREO));
    EXPECT_EQ(errors, QStringList{kErrorNoHardware});
}

// An empty list with HDR on: the 10-bit decoding warning, then H.264.
TEST_F(ValidationOnList, EmptyListStreamsH264)
{
    // These decoders handle every 10-bit format, so the warning must come from the list, which has
    // none to offer.
    useDecoders(kHardwareAll);
    preferences({.codec = SP::VCC_FORCE_HEVC, .hdr = true});
    ASSERT_TRUE(session_.initializeAudioSubsystem());

    EXPECT_TRUE(SessionProbe::validate(session_, {}, 1280, 720, AUDIO_CONFIG_STEREO));
    EXPECT_EQ(SessionProbe::warnings(session_), QStringList{kWarnNoTenBit});
    // The validation itself adds H.264 to the empty list, so the stream still has a format to ask
    // for.
    EXPECT_EQ(formatNames(session_.getSupportedVideoFormats()), "[H264]");
}

// The function is static and needs neither a session nor an X server, so this is a plain test
// without the fixture. A format is in the result if the list holds it and its codec mode is among
// those given.
TEST(HostSupportedFormatMask, FormatsOfTheGivenModesInTheList)
{
    const QList<int> all = {VIDEO_AV1_444_10BIT, VIDEO_AV1_MAIN10, VIDEO_HEVC_444_10BIT, VIDEO_HEVC_MAIN10,
                            VIDEO_AV1_444,       VIDEO_AV1,        VIDEO_HEVC_444,       VIDEO_HEVC,
                            VIDEO_H264_444,      VIDEO_H264};
    // The list holds all ten formats, so with every mode given the result must be the full mask.
    EXPECT_EQ(Session::hostSupportedFormatMask(all, kAllHostModes), kAllFormats);
    // Two modes pick out exactly their two formats, though the list holds ten.
    EXPECT_EQ(Session::hostSupportedFormatMask(all, CODEC_MODE_H264_444 | CODEC_MODE_AV1_444_10BIT),
              VIDEO_H264_444 | VIDEO_AV1_444_10BIT);
    // The modes that are kept belong to neither format in the list, so nothing is left.
    EXPECT_EQ(Session::hostSupportedFormatMask({VIDEO_HEVC, VIDEO_H264}, kAllHostModes & 0x630000), 0);
    // Here the kept modes include the one for HEVC Main10 but not the one for H.264, so one of the
    // two formats remains.
    EXPECT_EQ(Session::hostSupportedFormatMask({VIDEO_HEVC_MAIN10, VIDEO_H264}, kAllHostModes & 0x520200),
              VIDEO_HEVC_MAIN10);
    // Either side being empty gives 0.
    EXPECT_EQ(Session::hostSupportedFormatMask({}, kAllHostModes), 0);
    EXPECT_EQ(Session::hostSupportedFormatMask(all, 0), 0);
}

// ---------------------------------------------------------------------------
// Gamepads SDL has no mapping for (SDL's virtual joysticks)

struct GamepadCase {
    const char* name;
    SDL_JoystickType type;
    int axes;
    int buttons;
    int hats;
    // True if the launch should warn about the joystick, in the warnings and in SDL's log alike.
    bool warned;
};

// Plugs in one virtual joystick per case and looks at the warnings of an otherwise silent launch.
class UnmappedGamepads : public SessionValidation, public ::testing::WithParamInterface<GamepadCase>
{
protected:
    void SetUp() override
    {
        SessionValidation::SetUp();
        // Held for the virtual joystick's life; the query takes and gives
        // back the game-controller subsystem itself.
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    }

    void TearDown() override
    {
        // Also drops the virtual joystick if the test ended before detaching it.
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
        SessionValidation::TearDown();
    }
};

TEST_P(UnmappedGamepads, WarnOnlyForAGamepadWithoutMapping)
{
    const GamepadCase& c = GetParam();
    useDecoders(kHardwareAll);
    useAudioDevice(AudioDevice::Any);
    // Attached before the launch, because the joysticks are looked at during it. The result is a
    // device index, or negative on failure.
    const int index = SDL_JoystickAttachVirtual(c.type, c.axes, c.buttons, c.hats);
    ASSERT_GE(index, 0) << SDL_GetError();

    // Starts before the launch so that the message is not missed.
    streamtest::SdlLogCapture log;
    // Forced H.264 with hardware decoding draws no warning of its own on this host, so a gamepad
    // warning is the only one that can appear.
    const Outcome outcome = launch({.codec = SP::VCC_FORCE_H264}, kSunshineAll);
    EXPECT_TRUE(outcome.launched);
    EXPECT_EQ(outcome.warnings, c.warned ? QStringList{kWarnUnmappedGamepad} : QStringList{});
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "Joystick likely to be an unmapped game controller"), c.warned ? 1 : 0);
    // Tested while the joystick subsystem is still held, so a start of the game-controller
    // subsystem that is not given back shows up by itself.
    EXPECT_EQ(SDL_WasInit(SDL_INIT_GAMECONTROLLER), 0u) << "the query gives the subsystem back";

    // The checks above do not end the test when they fail, so the joystick is still detached and
    // cannot disturb the next case.
    EXPECT_EQ(SDL_JoystickDetachVirtual(index), 0) << SDL_GetError();
}

// The last three rows each change one number of the first: 7 buttons instead of 12, 9 axes instead
// of 6, 2 hats instead of none, and each is enough to silence the warning. The arcade stick shows
// that 8 buttons and one hat still count as a gamepad. The mapped one has a likely shape too, but
// SDL can use it.
const GamepadCase kGamepadCases[] = {
    {"UnknownGamepadShape", SDL_JOYSTICK_TYPE_UNKNOWN, 6, 12, 0, true},
    {"ArcadeStickWithOneHat", SDL_JOYSTICK_TYPE_ARCADE_STICK, 4, 8, 1, true},
    {"MappedGamepad", SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, 0, false},
    {"TooFewButtons", SDL_JOYSTICK_TYPE_UNKNOWN, 6, 7, 0, false},
    {"TooManyAxes", SDL_JOYSTICK_TYPE_UNKNOWN, 9, 12, 0, false},
    {"TwoHats", SDL_JOYSTICK_TYPE_UNKNOWN, 6, 12, 2, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnmappedGamepads, ::testing::ValuesIn(kGamepadCases),
                         [](const ::testing::TestParamInfo<GamepadCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The real decoders of this computer (libavcodec, all in software; no
// 10-bit format reaches the SDL renderer)

struct RealCase {
    // There are no fields for host, decoders or audio device: the test uses the full host, the
    // installed decoders and a working device.
    const char* name;
    Choices choices;
    QList<int> formats;
    QStringList warnings;
    QString error;
};

// Sets no decoder factory, so the launch goes through the decoders a user would get.
class RealDecoders : public SessionValidation, public ::testing::WithParamInterface<RealCase>
{
};

TEST_P(RealDecoders, ProbeTheInstalledDecoders)
{
    const RealCase& c = GetParam();
    useAudioDevice(AudioDevice::Any);
    // Every mode is offered by this host, so whatever is missing from the result comes from this
    // computer.
    const Outcome outcome = launch(c.choices, kSunshineAll);

    EXPECT_EQ(formatNames(outcome.formats), formatNames(c.formats));
    EXPECT_EQ(outcome.warnings, c.warnings);
    // The error text doubles as the expected result: an empty one means the launch must succeed.
    EXPECT_EQ(outcome.launched, c.error.isEmpty());
    EXPECT_EQ(outcome.errors, c.error.isEmpty() ? QStringList{} : QStringList{c.error});
}

// The rows expect what the launch table expects of kSoftwareOnly. Auto puts H.264 first, forced
// codecs warn about software, and forced hardware fails with the same error, so the table decoder
// is checked against real ones. The computer must be able to decode H.264, HEVC and AV1 in
// software.
const RealCase kRealCases[] = {
    {"Auto", {}, {VIDEO_H264, VIDEO_HEVC, VIDEO_AV1}, {}, {}},
    {"ForcedH264", {.codec = SP::VCC_FORCE_H264}, {VIDEO_H264}, {kWarnSoftwareH264}, {}},
    {"ForcedAv1", {.codec = SP::VCC_FORCE_AV1}, {VIDEO_AV1}, {kWarnSoftwareAv1}, {}},
    {"HdrForcedHevc", {.codec = SP::VCC_FORCE_HEVC, .hdr = true}, {VIDEO_HEVC}, {kWarnNoHevcMain10}, {}},
    {"ForcedHardware", {.decoder = SP::VDS_FORCE_HARDWARE}, {VIDEO_H264, VIDEO_HEVC, VIDEO_AV1}, {},
     kErrorNoHardware},
};

// Rows appear under the test's name with their own name at the end, so one case can be picked with
// a filter.
INSTANTIATE_TEST_SUITE_P(Cases, RealDecoders, ::testing::ValuesIn(kRealCases),
                         [](const ::testing::TestParamInfo<RealCase>& info) { return info.param.name; });

} // namespace
