// The preferences: defaults, migrations of older stores, hand-written and
// damaged settings files, saving, the default bitrate and translations.
#include "settings/streamingpreferences.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QMetaProperty>
#include <QQmlEngine>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

using SP = StreamingPreferences;

namespace {

// Qt may call a message handler from whichever thread logs, so both the handler and the readers of
// g_log take this lock.
std::mutex g_logMutex;
// Grows for the life of the process and is never cleared. A search therefore finds lines from
// earlier steps too, and a check is only meaningful for text that no earlier step could have
// logged.
QStringList g_log;

void captureLog(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.append(msg);
}

// Gives each test an empty settings location and a session without Wayland. The preferences read
// the store when they are constructed, so a test has to call writeStore and set the environment
// before it creates its StreamingPreferences.
class StreamingPreferencesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A store of its own per test: the default settings object then
        // reads a file nobody cached yet.
        ASSERT_TRUE(dir.isValid());
        // setPath affects only QSettings objects created afterwards, so it comes before the test
        // body creates its first one. Redirecting the user scope also keeps save() away from the
        // real settings of whoever runs the tests.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
        // The window mode migration depends on whether the session is Wayland. Clearing both
        // variables makes the results the same on a developer's desktop and on a headless machine.
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XDG_SESSION_TYPE");
    }
    // The environment belongs to the whole process, so a value set by the migration cases would
    // otherwise reach the tests that run later.
    void TearDown() override { unsetenv("WAYLAND_DISPLAY"); }

    // Writes the settings file by hand, as an older version or a damaged
    // disk could have left it.
    void writeStore(const QByteArray& text)
    {
        // The name is asked for on each call because it follows the latest setPath. Tests that
        // redirect the store again in mid-test can thus go on using this helper.
        const QString path = QSettings().fileName();
        // A fresh temporary directory lacks the organisation's subdirectory, and QFile does not
        // create missing parents. A failed ASSERT here returns from the helper only; the calling
        // test carries on.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    QTemporaryDir dir;
};

// Nothing is written first, so each value comes from the code's own defaults. The bitrate is the
// one derived value among them: 1280x720 at 60 fps gives 10000, as in DefaultBitrateTable.
TEST_F(StreamingPreferencesTest, EmptyStoreLoadsEveryDefault)
{
    SP p;
    EXPECT_EQ(p.width, 1280);
    EXPECT_EQ(p.height, 720);
    EXPECT_EQ(p.fps, 60);
    EXPECT_EQ(p.bitrateKbps, 10000);
    EXPECT_FALSE(p.unlockBitrate);
    EXPECT_TRUE(p.autoAdjustBitrate);
    EXPECT_TRUE(p.enableVsync);
    EXPECT_TRUE(p.gameOptimizations);
    EXPECT_FALSE(p.playAudioOnHost);
    EXPECT_TRUE(p.multiController);
    EXPECT_TRUE(p.enableMdns);
    EXPECT_FALSE(p.quitAppAfter);
    EXPECT_FALSE(p.absoluteMouseMode);
    EXPECT_TRUE(p.absoluteTouchMode);
    EXPECT_FALSE(p.framePacing);
    EXPECT_TRUE(p.connectionWarnings);
    EXPECT_TRUE(p.configurationWarnings);
    EXPECT_TRUE(p.richPresence);
    EXPECT_TRUE(p.gamepadMouse);
    EXPECT_TRUE(p.detectNetworkBlocking);
    EXPECT_FALSE(p.showPerformanceOverlay);
    EXPECT_FALSE(p.swapMouseButtons);
    EXPECT_FALSE(p.muteOnFocusLoss);
    EXPECT_FALSE(p.backgroundGamepad);
    EXPECT_FALSE(p.reverseScrollDirection);
    EXPECT_FALSE(p.swapFaceButtons);
    EXPECT_TRUE(p.keepAwake);
    EXPECT_EQ(p.packetSize, 0);
    EXPECT_EQ(p.audioConfig, SP::AC_STEREO);
    EXPECT_EQ(p.videoCodecConfig, SP::VCC_AUTO);
    EXPECT_FALSE(p.enableHdr);
    EXPECT_FALSE(p.enableYUV444);
    EXPECT_EQ(p.videoDecoderSelection, SP::VDS_AUTO);
    EXPECT_EQ(p.windowMode, SP::WM_FULLSCREEN_DESKTOP);
    EXPECT_EQ(p.recommendedFullScreenMode, SP::WM_FULLSCREEN_DESKTOP);
    EXPECT_EQ(p.uiDisplayMode, SP::UI_WINDOWED);
    EXPECT_EQ(p.language, SP::LANG_AUTO);
    EXPECT_EQ(p.captureSysKeysMode, SP::CSK_OFF);
    EXPECT_EQ(p.rendererSelection, SP::RS_AUTO);
    EXPECT_EQ(p.qmlEngine, nullptr);
}

// Each row is the body of a [General] section with the values expected after loading. The rows
// show that windowmode 0 is exclusive full screen, 1 desktop full screen and 2 windowed. Stored
// exclusive full screen becomes desktop full screen below version 1 on any session, at version 1
// only under Wayland, and from version 2 on it is kept.
TEST_F(StreamingPreferencesTest, HandWrittenStoresLoadWithMigrations)
{
    // Rows state the complete expected result, including fields their store does not mention, so a
    // migration that spills over into another setting fails too. The legacy keys count only while
    // their newer key is absent: fullscreen=false gives windowed, but with windowmode=1 beside it
    // the stored mode wins.
    struct Case {
        const char* name;
        const char* store;
        bool wayland;
        SP::WindowMode windowMode;
        SP::UIDisplayMode uiDisplayMode;
        SP::VideoCodecConfig codec;
        bool hdr;
        int bitrate;
    } cases[] = {
        {"unversioned exclusive full screen", "windowmode=0\n", false, SP::WM_FULLSCREEN_DESKTOP, SP::UI_WINDOWED,
         SP::VCC_AUTO, false, 10000},
        {"version 0 exclusive full screen", "defaultver=0\nwindowmode=0\n", false, SP::WM_FULLSCREEN_DESKTOP,
         SP::UI_WINDOWED, SP::VCC_AUTO, false, 10000},
        {"version 1 full screen off Wayland", "defaultver=1\nwindowmode=0\n", false, SP::WM_FULLSCREEN,
         SP::UI_WINDOWED, SP::VCC_AUTO, false, 10000},
        {"version 1 full screen under Wayland", "defaultver=1\nwindowmode=0\n", true, SP::WM_FULLSCREEN_DESKTOP,
         SP::UI_WINDOWED, SP::VCC_AUTO, false, 10000},
        {"version 1 windowed under Wayland", "defaultver=1\nwindowmode=2\n", true, SP::WM_WINDOWED,
         SP::UI_WINDOWED, SP::VCC_AUTO, false, 10000},
        {"version 2 keeps full screen", "defaultver=2\nwindowmode=0\n", true, SP::WM_FULLSCREEN, SP::UI_WINDOWED,
         SP::VCC_AUTO, false, 10000},
        {"later version keeps full screen", "defaultver=7\nwindowmode=0\n", false, SP::WM_FULLSCREEN,
         SP::UI_WINDOWED, SP::VCC_AUTO, false, 10000},
        {"legacy full screen off", "fullscreen=false\n", false, SP::WM_WINDOWED, SP::UI_WINDOWED, SP::VCC_AUTO,
         false, 10000},
        {"legacy full screen off, window mode stored", "fullscreen=false\nwindowmode=1\n", false,
         SP::WM_FULLSCREEN_DESKTOP, SP::UI_WINDOWED, SP::VCC_AUTO, false, 10000},
        {"legacy start windowed off", "startwindowed=false\n", false, SP::WM_FULLSCREEN_DESKTOP, SP::UI_MAXIMIZED,
         SP::VCC_AUTO, false, 10000},
        {"legacy start windowed off, mode stored", "startwindowed=false\nuidisplaymode=2\n", false,
         SP::WM_FULLSCREEN_DESKTOP, SP::UI_FULLSCREEN, SP::VCC_AUTO, false, 10000},
        {"deprecated HEVC HDR codec", "videocfg=3\nhdr=false\n", false, SP::WM_FULLSCREEN_DESKTOP, SP::UI_WINDOWED,
         SP::VCC_AUTO, true, 10000},
        {"AV1 stays", "defaultver=2\nvideocfg=4\n", false, SP::WM_FULLSCREEN_DESKTOP, SP::UI_WINDOWED,
         SP::VCC_FORCE_AV1, false, 10000},
        {"4:4:4 only doubles the default bitrate", "yuv444=true\n", false, SP::WM_FULLSCREEN_DESKTOP,
         SP::UI_WINDOWED, SP::VCC_AUTO, false, 20000},
        {"bitrate default follows the stored mode", "width=1920\nheight=1080\nfps=120\n", false,
         SP::WM_FULLSCREEN_DESKTOP, SP::UI_WINDOWED, SP::VCC_AUTO, false, 28000},
        {"stored bitrate wins", "bitrate=12345\nyuv444=true\n", false, SP::WM_FULLSCREEN_DESKTOP, SP::UI_WINDOWED,
         SP::VCC_AUTO, false, 12345},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // QSettings shares parsed contents between objects that use the same file. A directory per
        // row gives each a new file name, so no row reads what an earlier one left in memory.
        QTemporaryDir own;
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, own.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, own.path());
        writeStore(QByteArray("[General]\n") + c.store);
        // Set or cleared for each row before the preferences are constructed, as the migration is
        // decided during loading. Without the clearing branch, a Wayland row would change the
        // outcome of the rows after it.
        if (c.wayland) {
            setenv("WAYLAND_DISPLAY", "wayland-0", 1);
        }
        else {
            unsetenv("WAYLAND_DISPLAY");
        }

        SP p;
        EXPECT_EQ(p.windowMode, c.windowMode);
        EXPECT_EQ(p.uiDisplayMode, c.uiDisplayMode);
        EXPECT_EQ(p.videoCodecConfig, c.codec);
        EXPECT_EQ(p.enableHdr, c.hdr);
        // The default bitrate uses the stored mode and chroma setting: 4:4:4 at 720p60 doubles
        // 10000 to 20000, and 1920x1080 at 120 fps gives 28000. A stored bitrate is taken as it is
        // and not doubled, so 12345 stays 12345 with yuv444=true.
        EXPECT_EQ(p.bitrateKbps, c.bitrate);
        // Migrations stay in memory until the next save.
        EXPECT_EQ(QSettings().contains("defaultver"), QByteArray(c.store).contains("defaultver"));
    }
}

TEST_F(StreamingPreferencesTest, DamagedStoresLoadWithoutCrashing)
{
    // Values that do not convert read as Qt converts them, and then as
    // defaults when that is outside what the settings page offers;
    // out-of-range enum values are kept; keys that are absent give defaults.
    writeStore("[General]\nwidth=wide\nheight=-5\nfps=99999999999999\naudiocfg=99\nvideocfg=-1\n"
               "renderer=-1\nlanguage=77\nwindowmode=garbage\ncapturesyskeys=2147483647\n"
               "vsync=\nmdns=0\nkeepawake=false\nhdr=@Variant(\\0\\0\\0\\x7f)\n"
               "[Other]\nwidth=640\n");
    SP p;
    // "wide" is no number and -5 is below the range, so the size falls back to 1280x720. The
    // width=640 in the file belongs to the [Other] group and must not be picked up in its place.
    EXPECT_EQ(p.width, 1280);
    EXPECT_EQ(p.height, 720);
    EXPECT_EQ(p.fps, 60);
    // No bitrate is stored, so it is derived from the corrected 1280x720 at 60 fps and not from
    // the damaged values.
    EXPECT_EQ(p.bitrateKbps, 10000);
    EXPECT_EQ(static_cast<int>(p.audioConfig), 99);
    EXPECT_EQ(static_cast<int>(p.videoCodecConfig), -1);
    // Enum settings are not range checked, and -1 happens to be a named value of this one, which
    // is why it can be compared without a cast.
    EXPECT_EQ(p.rendererSelection, SP::RS_PROBE_ONLY);
    EXPECT_EQ(static_cast<int>(p.language), 77);
    EXPECT_EQ(p.windowMode, SP::WM_FULLSCREEN_DESKTOP); // 0, then the unversioned migration
    EXPECT_EQ(static_cast<int>(p.captureSysKeysMode), 2147483647);
    // A key that is present but empty converts to false. It does not count as absent, which would
    // have given the default of true.
    EXPECT_FALSE(p.enableVsync);
    EXPECT_FALSE(p.enableMdns);
    EXPECT_FALSE(p.keepAwake);
    EXPECT_FALSE(p.enableHdr);
    EXPECT_TRUE(p.gamepadMouse);
    EXPECT_EQ(p.uiDisplayMode, SP::UI_WINDOWED);
    // An out-of-range language falls back to the system's.
    EXPECT_EQ(p.getSuffixFromLanguage(p.language), QLocale::system().name());
    // No engine has been set on p. Retranslating must cope with that and with a language number
    // outside the enum, and still report success.
    EXPECT_TRUE(p.retranslate());

    // Bytes that are not a settings file at all.
    QTemporaryDir other;
    // Moves the store for the second half. p has already loaded its values, so only q sees the new
    // location.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, other.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, other.path());
    QByteArray junk;
    for (int i = 0; i < 4096; i++) {
        // The remainder lies between 0 and 250, and since 251 is prime the sequence passes through
        // all of those values before repeating. The junk thus holds control characters, line
        // breaks, brackets and bytes above 127, and it is the same on each run.
        char c = static_cast<char>((i * 7919) % 251);
        // Without an equals sign no line can form a key with a value, so the defaults checked
        // below cannot be upset by a chance match. The replacement, 0xff, is a byte the sequence
        // itself never yields.
        junk.append(c == '=' ? '\xff' : c);
    }
    writeStore(junk);
    SP q;
    EXPECT_EQ(q.width, 1280);
    EXPECT_EQ(q.bitrateKbps, 10000);
    EXPECT_EQ(q.windowMode, SP::WM_FULLSCREEN_DESKTOP);
}

// Stored stream settings outside the ranges the settings page offers (and
// the command line's packet size floor) were not stored by this program:
// they read as the defaults instead of reaching the host.
TEST_F(StreamingPreferencesTest, OutOfRangeStreamSettingsReadAsDefaults)
{
    // Width and height are judged as a pair: 1920 with -1 gives 1280x720, not 1920x720. The other
    // settings are judged one by one, and a rejected bitrate is replaced by the default for the
    // mode that was accepted.
    struct Case {
        const char* store;
        int width, height, fps, bitrate, packetSize;
    };
    // Rows sit on both sides of the limits: 256 to 8192 for each dimension, 10 to 9999 fps, 500 to
    // 500000 kbps, and 1025 to 65488 for the packet size, where 0 is the default. For example,
    // 1920x1080 with fps=100000 keeps its size, falls back to 60 fps and so gets 20000 kbps.
    const Case cases[] = {
        {"width=-1\nheight=0\n", 1280, 720, 60, 10000, 0},
        {"width=1920\nheight=-1\n", 1280, 720, 60, 10000, 0},
        {"width=255\nheight=720\n", 1280, 720, 60, 10000, 0},
        {"width=8193\nheight=1080\n", 1280, 720, 60, 10000, 0},
        {"width=256\nheight=8192\nbitrate=20000\n", 256, 8192, 60, 20000, 0},
        {"width=1920\nheight=1080\nfps=100000\n", 1920, 1080, 60, 20000, 0},
        {"fps=9\n", 1280, 720, 60, 10000, 0},
        {"fps=10\n", 1280, 720, 10, SP::getDefaultBitrate(1280, 720, 10, false), 0},
        {"fps=9999\nbitrate=30000\n", 1280, 720, 9999, 30000, 0},
        {"bitrate=499\n", 1280, 720, 60, 10000, 0},
        {"bitrate=500\n", 1280, 720, 60, 500, 0},
        {"bitrate=500000\n", 1280, 720, 60, 500000, 0},
        {"width=1920\nheight=1080\nbitrate=500001\n", 1920, 1080, 60, 20000, 0},
        {"packetsize=999999\n", 1280, 720, 60, 10000, 0},
        {"packetsize=-1\n", 1280, 720, 60, 10000, 0},
        {"packetsize=1024\n", 1280, 720, 60, 10000, 0},
        {"packetsize=1025\n", 1280, 720, 60, 10000, 1025},
        {"packetsize=65488\n", 1280, 720, 60, 10000, 65488},
        {"packetsize=65489\n", 1280, 720, 60, 10000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store);
        // A file of its own for each case, which nobody has cached.
        QTemporaryDir own;
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, own.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, own.path());
        writeStore(QByteArray("[General]\n") + c.store);
        SP p;
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.fps, c.fps);
        EXPECT_EQ(p.bitrateKbps, c.bitrate);
        EXPECT_EQ(p.packetSize, c.packetSize);
    }
}

// Loads a store with legacy keys, changes the settings, saves and loads again. The first half
// inspects the raw keys, the second compares the two objects.
TEST_F(StreamingPreferencesTest, SaveWritesEveryKeyAndRoundTrips)
{
    // videocfg=3 makes the load switch HDR on and the codec to automatic. Neither is assigned
    // below, so their stored values show that save() writes migrated state.
    writeStore("[General]\nfullscreen=false\nstartwindowed=true\nvideocfg=3\n");
    SP p;
    // Each value assigned from here to the save differs from its default. A setting that save() or
    // the load forgot would come back as the default and fail the comparison with q.
    p.width = 2560;
    p.height = 1440;
    p.fps = 144;
    p.bitrateKbps = 55000;
    p.unlockBitrate = true;
    p.autoAdjustBitrate = false;
    p.enableVsync = false;
    p.gameOptimizations = false;
    p.playAudioOnHost = true;
    p.multiController = false;
    p.enableMdns = false;
    p.quitAppAfter = true;
    p.absoluteMouseMode = true;
    p.absoluteTouchMode = false;
    p.framePacing = true;
    p.connectionWarnings = false;
    p.configurationWarnings = false;
    p.richPresence = false;
    p.gamepadMouse = false;
    p.detectNetworkBlocking = false;
    p.showPerformanceOverlay = true;
    p.swapMouseButtons = true;
    p.muteOnFocusLoss = true;
    p.backgroundGamepad = true;
    p.reverseScrollDirection = true;
    p.swapFaceButtons = true;
    p.keepAwake = false;
    p.packetSize = 1392;
    p.audioConfig = SP::AC_71_SURROUND;
    p.enableYUV444 = true;
    p.videoDecoderSelection = SP::VDS_FORCE_SOFTWARE;
    p.windowMode = SP::WM_FULLSCREEN;
    p.uiDisplayMode = SP::UI_FULLSCREEN;
    p.language = SP::LANG_PT_BR;
    p.captureSysKeysMode = SP::CSK_ALWAYS;
    p.rendererSelection = SP::RS_VULKAN;
    p.save();

    QSettings settings;
    QStringList keys = settings.allKeys();
    // The two legacy keys were put there by writeStore, so they are taken out before counting what
    // save() wrote. The remaining 39 match the 37 properties compared below plus packetSize and
    // defaultver; a new stored preference raises the number here and at the end of this test.
    keys.removeAll("fullscreen");
    keys.removeAll("startwindowed");
    EXPECT_EQ(keys.size(), 39) << keys.join(',').toStdString();
    EXPECT_EQ(settings.value("defaultver").toInt(), 2);
    // Legacy keys are read, never written or removed.
    EXPECT_EQ(settings.value("fullscreen").toString(), "false");
    EXPECT_EQ(settings.value("startwindowed").toString(), "true");
    // The migrated codec reached the store.
    EXPECT_EQ(settings.value("videocfg").toInt(), 0);
    EXPECT_TRUE(settings.value("hdr").toBool());
    EXPECT_EQ(settings.value("mouseacceleration").toBool(), true);

    // Written as version 2, exclusive full screen survives the reload.
    SP q;
    // Names must match the declared properties exactly. An unknown name yields an invalid QVariant
    // from both objects, and the two would compare equal. A new writable property has to be added
    // to this list by hand.
    for (const char* name : {"width", "height", "fps", "bitrateKbps", "unlockBitrate", "autoAdjustBitrate",
                             "enableVsync", "gameOptimizations", "playAudioOnHost", "multiController",
                             "enableMdns", "quitAppAfter", "absoluteMouseMode", "absoluteTouchMode", "framePacing",
                             "connectionWarnings", "configurationWarnings", "richPresence", "gamepadMouse",
                             "detectNetworkBlocking", "showPerformanceOverlay", "swapMouseButtons",
                             "muteOnFocusLoss", "backgroundGamepad", "reverseScrollDirection", "swapFaceButtons",
                             "keepAwake", "audioConfig", "videoCodecConfig", "enableHdr", "enableYUV444",
                             "videoDecoderSelection", "windowMode", "uiDisplayMode", "language",
                             "captureSysKeysMode", "rendererSelection"}) {
        EXPECT_EQ(q.property(name), p.property(name)) << name;
    }
    // packetSize is a plain member and not a Qt property, so the loop above cannot reach it.
    EXPECT_EQ(q.packetSize, 1392);
    EXPECT_EQ(q.windowMode, SP::WM_FULLSCREEN);

    // Everything is written, even values equal to their defaults.
    QTemporaryDir fresh;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, fresh.path());
    SP d;
    d.save();
    // The new store had no legacy keys, so the count needs no filtering this time.
    EXPECT_EQ(QSettings().allKeys().size(), 39);
}

// Checks the property interface that QML binds to: how many there are, which one is constant, and
// that a setter signals once for a new value and not at all for the current one.
TEST_F(StreamingPreferencesTest, PropertiesNotifyOnlyOnChange)
{
    SP p;
    const QMetaObject* mo = p.metaObject();
    int own = 0;
    // Starting at propertyOffset leaves out what QObject itself declares, such as objectName. The
    // 38 are the 37 writable ones listed in the round-trip test and recommendedFullScreenMode.
    for (int i = mo->propertyOffset(); i < mo->propertyCount(); i++) {
        own++;
    }
    EXPECT_EQ(own, 38);
    // indexOfProperty returns -1 for a name that is not a property, so this pins packetSize as
    // invisible to QML.
    EXPECT_EQ(mo->indexOfProperty("packetSize"), -1);
    QMetaProperty recommended = mo->property(mo->indexOfProperty("recommendedFullScreenMode"));
    EXPECT_TRUE(recommended.isConstant());
    EXPECT_FALSE(recommended.isWritable());

    // Values must differ from the defaults p starts with, or the second write would change nothing
    // and send no signal. Rows share p, and the three display mode rows share one signal, so fired
    // is counted afresh for each row.
    struct Case {
        const char* property;
        QVariant value;
        void (SP::*signal)();
    } cases[] = {
        {"width", 1920, &SP::displayModeChanged},
        {"height", 1080, &SP::displayModeChanged},
        {"fps", 120, &SP::displayModeChanged},
        {"bitrateKbps", 5000, &SP::bitrateChanged},
        {"swapMouseButtons", true, &SP::mouseButtonsChanged},
        {"enableYUV444", true, &SP::enableYUV444Changed},
        {"windowMode", static_cast<int>(SP::WM_WINDOWED), &SP::windowModeChanged},
        {"language", static_cast<int>(SP::LANG_DE), &SP::languageChanged},
        {"rendererSelection", static_cast<int>(SP::RS_VULKAN), &SP::rendererSelectionChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        int fired = 0;
        QMetaObject::Connection conn = QObject::connect(&p, c.signal, [&fired] { fired++; });
        // Writes the current value back. QML bindings do this often, and a signal here could make
        // two bound items trigger each other without end.
        EXPECT_TRUE(p.setProperty(c.property, p.property(c.property)));
        EXPECT_EQ(fired, 0);
        EXPECT_TRUE(p.setProperty(c.property, c.value));
        EXPECT_EQ(fired, 1);
        // Comparing as integers lets one line serve numbers, booleans and enums, whose QVariant
        // types differ from the plain int stored in the row.
        EXPECT_EQ(p.property(c.property).toInt(), c.value.toInt());
        // The lambda holds a reference to fired, which ends with this iteration while p lives on.
        // A connection left in place would write to a dead variable when the next row signals.
        QObject::disconnect(conn);
    }
    // Writing a property never saves.
    EXPECT_FALSE(QSettings().contains("width"));
}

TEST_F(StreamingPreferencesTest, DefaultBitrateTable)
{
    // The rows fit a rate that is linear in fps up to 60 and grows with the square root above:
    // 1080p gives 20000 at 60, and 20000 times the root of 2 is 28284 at 120, expected as 28000.
    // Sizes between known ones are interpolated by pixel count: 1600x900 lies 45% of the way from
    // 720p to 1080p, so 14500, rounded to 15000.
    struct Case {
        int width, height, fps;
        bool yuv444;
        int kbps;
    } cases[] = {
        {1280, 720, 60, false, 10000},  {1920, 1080, 60, false, 20000}, {1920, 1080, 60, true, 40000},
        {3840, 2160, 60, false, 80000}, {1920, 1080, 120, false, 28000}, {1280, 720, 30, false, 5000},
        {640, 360, 30, false, 1000},    {1600, 900, 60, false, 15000},  {5120, 2880, 60, false, 80000},
        {0, 0, 60, false, 2000},        {1920, 1080, 0, false, 0},      {854, 480, 30, false, 2000},
        {2560, 1440, 30, false, 20000}, {1280, 800, 60, false, 11000},  {65536, 65536, 60, false, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "@" << c.fps << (c.yuv444 ? " 4:4:4" : ""));
        // The extremes are clamped: 5120x2880 gets no more than 3840x2160, and 0x0 gets 2000, the
        // lowest rate at 60 fps. The product 65536 times 65536 is 2 to the power 32, which is 0 in
        // 32 bits, and that row expects the same 2000.
        EXPECT_EQ(SP::getDefaultBitrate(c.width, c.height, c.fps, c.yuv444), c.kbps);
    }
}

// The shared instance outlives the tests, so this one relies on no earlier code in the process
// having handed it an engine.
TEST_F(StreamingPreferencesTest, SharedInstanceAdoptsTheFirstEngineOnly)
{
    SP* first = SP::get();
    EXPECT_EQ(SP::get(), first);
    EXPECT_EQ(first->qmlEngine, nullptr);
    QQmlEngine engine;
    EXPECT_EQ(SP::get(&engine), first);
    EXPECT_EQ(first->qmlEngine, &engine);
    QQmlEngine other;
    // A later engine is ignored: the call returns the same object and leaves the first engine in
    // place.
    EXPECT_EQ(SP::get(&other), first);
    EXPECT_EQ(first->qmlEngine, &engine);
    EXPECT_TRUE(first->retranslate());
    // The engine dies with this test; the shared instance must not keep it.
    first->qmlEngine = nullptr;
}

// Switches from German to English and then through the other languages. retranslate() returns true
// whether or not a catalogue was found, so the log lines and a translated word are what tell the
// outcomes apart.
TEST_F(StreamingPreferencesTest, TranslationsInstallAndFailGracefully)
{
    QtMessageHandler previous = qInstallMessageHandler(captureLog);
    // Returns a joined copy made under the lock, so the searches work on text that no logging
    // thread can change.
    auto logText = [] {
        std::lock_guard<std::mutex> lock(g_logMutex);
        return g_log.join('\n');
    };
    // Translations are looked up by context and source text together, so this string has to equal
    // the context used in the German test catalogue.
    const char* kContext = "StreamingPreferencesTest";

    SP p;
    QQmlEngine engine;
    p.qmlEngine = &engine;

    p.language = SP::LANG_DE;
    EXPECT_TRUE(p.retranslate());
    EXPECT_TRUE(logText().contains("Successfully loaded translation for \"de\"")) << logText().toStdString();
    EXPECT_EQ(QCoreApplication::translate(kContext, "Settings"), "Einstellungen");

    // English has no catalogue: the German one goes and the source texts stay.
    p.language = SP::LANG_EN;
    EXPECT_TRUE(p.retranslate());
    EXPECT_TRUE(logText().contains("No translation available for \"en\""));
    EXPECT_EQ(QCoreApplication::translate(kContext, "Settings"), "Settings");

    // No catalogue of the real interface is there yet: every language fails
    // the same way and nothing stays installed.
    for (int lang = SP::LANG_AUTO; lang <= SP::LANG_TA; lang++) {
        // German does have a catalogue here, and the automatic choice resolves to it on a German
        // system. Both would translate the word and fail the check below.
        if (lang == SP::LANG_DE || (lang == SP::LANG_AUTO && QLocale::system().name().startsWith("de"))) {
            continue;
        }
        p.language = static_cast<SP::Language>(lang);
        EXPECT_TRUE(p.retranslate());
        EXPECT_EQ(QCoreApplication::translate(kContext, "Settings"), "Settings");
    }
    // engine was declared after p and is destroyed first, so p must let go of the pointer before
    // the test ends.
    p.qmlEngine = nullptr;
    // Only EXPECT checks are used above, so this line is reached even when one fails and the
    // handler does not leak into later tests.
    qInstallMessageHandler(previous);
}

TEST_F(StreamingPreferencesTest, LanguageSuffixes)
{
    SP p;
    // Compared with the system locale at run time, so the test does not depend on the language of
    // the machine.
    EXPECT_EQ(p.getSuffixFromLanguage(SP::LANG_AUTO), QLocale::system().name());
    EXPECT_EQ(p.getSuffixFromLanguage(SP::LANG_EN), "en");
    EXPECT_EQ(p.getSuffixFromLanguage(SP::LANG_ZH_CN), "zh_CN");
    EXPECT_EQ(p.getSuffixFromLanguage(SP::LANG_NB_NO), "nb_NO");
    EXPECT_EQ(p.getSuffixFromLanguage(SP::LANG_ZH_TW), "zh_TW");
    EXPECT_EQ(p.getSuffixFromLanguage(SP::LANG_PT_BR), "pt_BR");
    EXPECT_EQ(p.getSuffixFromLanguage(SP::LANG_CKB), "ckb");
    EXPECT_EQ(p.getSuffixFromLanguage(SP::LANG_TA), "ta");
    // Numbers on either side of the enum, such as a damaged settings file can hold, give the same
    // suffix as the automatic choice and not an empty or stray one.
    EXPECT_EQ(p.getSuffixFromLanguage(static_cast<SP::Language>(32)), QLocale::system().name());
    EXPECT_EQ(p.getSuffixFromLanguage(static_cast<SP::Language>(-1)), QLocale::system().name());
}

} // namespace
