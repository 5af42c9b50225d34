// The stream's rich presence against a real Unix-socket peer speaking the
// chat client's local IPC (presencepeer.py) in a temporary $XDG_RUNTIME_DIR.
#include "streaming/richpresencemanager.h"

#include "PresencePeer.h"
#include "settings/streamingpreferences.h"

#include <QSettings>
#include <QStringList>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include <unistd.h>

using namespace PresenceTest;

namespace {

// Shared by all tests here, so it is emptied in SetUp, and again for each row of the settings
// test, to keep old lines from satisfying a new check.
QStringList s_Log;

void captureLog(QtMsgType, const QMessageLogContext&, const QString& message)
{
    s_Log.append(message);
}

// Prepares a peer directory, preferences with rich presence on and a captured log. Tests start a
// Peer and then drive the manager through waitFor, whose second argument runs between checks and
// is where runCallbacks gets called.
class RichPresence : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        // The first test stores an ID of its own and does not remove it. Clearing the key here
        // makes the others use the default, whatever order they run in.
        QSettings().remove(RichPresenceManager::kApplicationIdSettingKey);
        m_Prefs.richPresence = true;
        s_Log.clear();
        m_PreviousHandler = qInstallMessageHandler(captureLog);
    }
    void TearDown() override { qInstallMessageHandler(m_PreviousHandler); }

    // Matches a whole line, not a part of one, so callers must give the exact text, including the
    // user name or error code.
    static bool logged(const QString& line) { return s_Log.contains(line); }

    // A missing level gives an empty object, so a command without an activity yields empty values
    // and not a crash.
    static QJsonObject activityOf(const QJsonObject& command)
    {
        return command.value("args").toObject().value("activity").toObject();
    }

    RuntimeDir m_Dir;
    StreamingPreferences m_Prefs;
    QtMessageHandler m_PreviousHandler = nullptr;
};

TEST_F(RichPresence, ShowsTheStreamAndClearsItAtTheEnd)
{
    QSettings().setValue(RichPresenceManager::kApplicationIdSettingKey, "123456789012345678");
    Peer peer(m_Dir, 0, "normal");
    ASSERT_TRUE(peer.start());

    // The stream's start time is sent in whole seconds. Reading the clock on both sides of the
    // construction brackets it without assuming how long that takes.
    const qint64 before = time(nullptr);
    // Held by pointer so that the test can destroy it at a chosen moment and watch what the
    // destructor sends.
    auto manager = std::make_unique<RichPresenceManager>(m_Prefs, "Desktop");
    const qint64 after = time(nullptr);
    // Both conditions are needed, because the peer can have the activity before the manager has
    // logged the ready reply, or the other way round.
    ASSERT_TRUE(peer.waitFor(
        [&] { return peer.showing("Streaming Desktop") && logged("Discord integration ready for user: tester"); },
        [&] { manager->runCallbacks(); }));

    const QList<QJsonObject> handshakes = peer.frames(0);
    ASSERT_EQ(handshakes.size(), 1);
    // The whole object is compared, so an extra field in the handshake fails as well as a wrong
    // one.
    EXPECT_EQ(handshakes[0].value("json").toObject(), (QJsonObject{{"v", 1}, {"client_id", "123456789012345678"}}));

    const QJsonObject command = peer.setActivities().first();
    const QJsonObject args = command.value("args").toObject();
    EXPECT_EQ(args.value("pid").toInteger(), qint64(getpid()));
    EXPECT_FALSE(command.value("nonce").toString().isEmpty());
    const QJsonObject activity = activityOf(command);
    EXPECT_EQ(activity.value("assets").toObject(), (QJsonObject{{"large_image", "icon"}}));
    const qint64 start = activity.value("timestamps").toObject().value("start").toInteger();
    EXPECT_GE(start, before);
    EXPECT_LE(start, after);

    // Destruction clears the presence (a command without an activity) and
    // closes the connection.
    manager.reset();
    // The manager is gone, so there is nothing left to drive and the second function is empty.
    ASSERT_TRUE(peer.waitFor([&] { return peer.closed(1); }, [] {}));
    const QList<QJsonObject> sets = peer.setActivities(1);
    ASSERT_EQ(sets.size(), 2);
    EXPECT_FALSE(sets[1].value("args").toObject().contains("activity"));
    EXPECT_EQ(sets[1].value("args").toObject().value("pid").toInteger(), qint64(getpid()));
    EXPECT_NE(sets[1].value("nonce"), sets[0].value("nonce"));
}

TEST_F(RichPresence, PreferenceOffTouchesNothing)
{
    Peer peer(m_Dir, 0, "normal");
    ASSERT_TRUE(peer.start());

    // The inner scope makes the destructor run too: with the preference off it must not connect
    // just to clear a presence that was never set.
    m_Prefs.richPresence = false;
    {
        RichPresenceManager manager(m_Prefs, "Hidden");
        for (int i = 0; i < 5; ++i) {
            manager.runCallbacks();
        }
    }
    EXPECT_TRUE(s_Log.isEmpty());

    // Connections are made inside the calls, and the peer serves them in
    // order: had the first manager connected, its connection would come first.
    m_Prefs.richPresence = true;
    RichPresenceManager manager(m_Prefs, "Shown");
    ASSERT_TRUE(peer.waitFor([&] { return peer.showing("Streaming Shown"); }, [&] { manager.runCallbacks(); }));
    EXPECT_EQ(peer.matching("accepted").size(), 1);
    EXPECT_TRUE(peer.showing("Streaming Shown", 1));
    EXPECT_EQ(peer.setActivities().size(), 1);
}

TEST_F(RichPresence, ServerStartedLaterIsFoundByRunCallbacks)
{
    // The manager is created and driven once with no socket to connect to. That failure must not
    // be final; later calls have to try again.
    RichPresenceManager manager(m_Prefs, "Late");
    manager.runCallbacks();

    Peer peer(m_Dir, 0, "normal");
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(peer.waitFor(
        [&] { return peer.showing("Streaming Late") && logged("Discord integration ready for user: tester"); },
        [&] { manager.runCallbacks(); }));
}

// The peer refuses the first connection with a close message, so the activity can only appear on
// connection 2. Waiting for the log line as well proves that the reason was reported before the
// retry succeeded.
TEST_F(RichPresence, CloseIsLoggedAndTheConnectionIsMadeAgain)
{
    Peer peer(m_Dir, 0, "close4000");
    ASSERT_TRUE(peer.start());
    RichPresenceManager manager(m_Prefs, "Closed");
    ASSERT_TRUE(peer.waitFor(
        [&] {
            return logged("Discord integration disconnected: 4000 Invalid Client ID") &&
                   peer.showing("Streaming Closed", 2);
        },
        [&] { manager.runCallbacks(); }));
    EXPECT_TRUE(peer.closed(1));
    EXPECT_TRUE(peer.setActivities(1).isEmpty()) << "nothing but the handshake before READY";
}

TEST_F(RichPresence, ErrorIsLoggedAndTheConnectionKept)
{
    Peer peer(m_Dir, 0, "error");
    ASSERT_TRUE(peer.start());
    auto manager = std::make_unique<RichPresenceManager>(m_Prefs, "Refused");
    ASSERT_TRUE(peer.waitFor(
        [&] { return logged("Discord integration error: 4000 child \"activity\" fails because \"state\" is bad"); },
        [&] { manager->runCallbacks(); }));

    // The clear at the end still goes over the same connection.
    manager.reset();
    ASSERT_TRUE(peer.waitFor([&] { return peer.closed(1); }, [] {}));
    EXPECT_EQ(peer.matching("accepted").size(), 1);
    // The refused activity and the final clear, both on connection 1.
    ASSERT_EQ(peer.setActivities(1).size(), 2);
    EXPECT_FALSE(peer.setActivities(1)[1].value("args").toObject().contains("activity"));
    for (const QString& line : s_Log) {
        EXPECT_FALSE(line.startsWith("Discord integration disconnected:")) << line.toStdString();
    }
}

TEST(RichPresenceSettings, ApplicationIdIsADecimalSetting)
{
    struct Case {
        const char* stored; // null: not set
        const char* expected;
        bool warns;
    };
    // 18446744073709551615 is the largest unsigned 64-bit number and is accepted; the next row has
    // one more digit and overflows. The row with quotation marks would add a field to the
    // handshake if it were pasted into the JSON unchecked. Rejected values give the default and a
    // warning, while an unset key gives the default silently.
    const Case cases[] = {
        {nullptr, RichPresenceManager::kDefaultApplicationId, false},
        {"987654321", "987654321", false},
        {"18446744073709551615", "18446744073709551615", false},
        {"184467440737095516150", RichPresenceManager::kDefaultApplicationId, true},
        {"12ab", RichPresenceManager::kDefaultApplicationId, true},
        {"12\",\"x\":\"", RichPresenceManager::kDefaultApplicationId, true},
        {"", RichPresenceManager::kDefaultApplicationId, true},
        {"-1", RichPresenceManager::kDefaultApplicationId, true},
    };
    // This test does not use the fixture, so it installs and restores the handler itself.
    QtMessageHandler previous = qInstallMessageHandler(captureLog);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored != nullptr ? c.stored : "(unset)");
        QSettings settings;
        if (c.stored == nullptr) {
            settings.remove(RichPresenceManager::kApplicationIdSettingKey);
        }
        else {
            settings.setValue(RichPresenceManager::kApplicationIdSettingKey, c.stored);
        }
        // Emptied just before the call, so the warning check sees only what applicationId() logs.
        s_Log.clear();
        EXPECT_EQ(RichPresenceManager::applicationId(), QByteArray(c.expected));
        EXPECT_EQ(!s_Log.isEmpty(), c.warns);
    }
    qInstallMessageHandler(previous);
    QSettings().remove(RichPresenceManager::kApplicationIdSettingKey);
}

struct TitleCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    QString title;
    QString expectedState;
};

// GoogleTest finds this by argument type and uses it when it prints a parameter; otherwise it
// would dump the raw bytes of the struct.
void PrintTo(const TitleCase& c, std::ostream* out)
{
    *out << c.name;
}

class RichPresenceTitle : public RichPresence, public ::testing::WithParamInterface<TitleCase>
{
};

TEST_P(RichPresenceTitle, ArrivesAsValidJsonWithinTheLimit)
{
    Peer peer(m_Dir, 0, "normal");
    ASSERT_TRUE(peer.start());
    RichPresenceManager manager(m_Prefs, GetParam().title);
    // Waits for any activity and not for the expected text, so a wrong title shows up as a
    // readable difference below and not as a timeout.
    ASSERT_TRUE(peer.waitFor([&] { return !peer.setActivities().isEmpty(); }, [&] { manager.runCallbacks(); }));

    const QJsonObject frame = peer.frames(1).first();
    EXPECT_TRUE(frame.value("utf8").toBool());
    EXPECT_FALSE(frame.value("surrogates").toBool());
    const QString state = activityOf(peer.setActivities().first()).value("state").toString();
    EXPECT_EQ(state, GetParam().expectedState);
    // The limit is in UTF-8 bytes, not characters. "Streaming " takes 10 of the 128 and leaves
    // 118: that is 118 ASCII letters, 39 three-byte characters (117) or 29 four-byte ones (116). A
    // 40th or 30th would not fit, and the cut must not split a character.
    EXPECT_LE(state.toUtf8().size(), 128);
}

const QString kCjk = QString::fromUtf8("\xe4\xb8\xad");           // three bytes in UTF-8
const QString kGamepad = QString::fromUtf8("\xf0\x9f\x8e\xae");   // four bytes, a surrogate pair in QString

INSTANTIATE_TEST_SUITE_P(
    Titles, RichPresenceTitle,
    ::testing::Values(
        TitleCase{"Quotes", "He said \"go\"", "Streaming He said \"go\""},
        TitleCase{"Backslash", "C:\\Games\\Doom", "Streaming C:\\Games\\Doom"},
        TitleCase{"Newline", "Line one\nLine two", "Streaming Line one\nLine two"},
        // Qt's UTF-8 encoder writes '?' for a lone surrogate.
        TitleCase{"LoneSurrogate", QString("A") + QChar(0xD800) + "B", "Streaming A?B"},
        TitleCase{"ThreeHundredAscii", QString(300, 'x'), "Streaming " + QString(118, 'x')},
        TitleCase{"ThreeHundredThreeByte", kCjk.repeated(300), "Streaming " + kCjk.repeated(39)},
        TitleCase{"ThreeHundredFourByte", kGamepad.repeated(300), "Streaming " + kGamepad.repeated(29)}),
    [](const ::testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.name); });

} // namespace
