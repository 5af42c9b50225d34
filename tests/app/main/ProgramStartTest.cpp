// The real program's start-up on an X server of the test's own: which log
// files stay, that a start never writes over another run's log, where the
// QML cache goes, the QML window's OpenGL flavour, SDL's Wayland scaling and
// when a portable.dat is trusted.
#include "ProgramRun.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <memory>

using programtest::ProgramHome;
using programtest::ProgramRun;

namespace {

// Set up during static initialisation, so the server is registered before GoogleTest runs its
// first test. The tests share this one server and differ only in their home directory and
// environment. Each follows the same path: prepare files or variables, start the program, wait
// until it is ready, copy its log, stop it, then compare.
programtest::XServerEnvironment* const g_XServer = programtest::addXServerEnvironment();

// Returns void because the ASSERT macros leave the function with a plain return. A failure in here
// therefore ends only this helper: the test is marked as failed but runs on after the call.
void writeFile(const QString& path, const QByteArray& content, qint64 mtime)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
    // Closed before the time is set: QFile buffers, and a write flushed later would move the
    // modification time back to the present.
    file.close();
    struct utimbuf times = {static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
    ASSERT_EQ(utime(QFile::encodeName(path).constData(), &times), 0);
}

// An unreadable file gives a marker text instead of nothing, so a comparison can tell a missing
// file from an empty one and the failure message shows which it was.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Gives a set because the callers care which files remain, not in which order. QDir::System also
// lists entries that are not ordinary files, such as links whose target is gone.
QSet<QString> logFilesIn(const QString& dir)
{
    const QStringList names = QDir(dir).entryList({"Quorvalen-*.log"}, QDir::Files | QDir::System);
    return QSet<QString>(names.begin(), names.end());
}

// GoogleTest builds a new fixture object for each test, so every test and every parameter gets a
// ProgramHome of its own and no log or setting carries over to the next.
class ProgramStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_XServer->running());
        ASSERT_TRUE(home_.valid());
        // Made here and not left to the program, because several tests put files into this
        // directory before the program first runs.
        QDir().mkpath(home_.installedLogDir());
    }

    ProgramHome home_;
};

// --- Old log files ------------------------------------------------------

struct RotationCase {
    const char* name;
    int oldFiles;       // dated in the past, one hour apart
    int futureFiles;    // dated tomorrow: newer than this run's own log
    // Ten logs are kept and this run's own is one of them, so the number is old + future + 1 - 10,
    // and never below 0. Fifteen old files give 15 + 0 + 1 - 10 = 6.
    int expectRemoved;  // the oldest ones go
};

class LogRotationTest : public ProgramStartTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(LogRotationTest, TheTenNewestRemainAndEachRemovalIsLogged)
{
    const RotationCase& c = GetParam();
    const QString dir = home_.installedLogDir();
    // One reading of the clock serves all the dates below, so the spacing between files stays
    // exact however long writing them takes.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Oldest first: Quorvalen-1000.log is the oldest.
    QStringList byAge;
    for (int i = 0; i < c.oldFiles; i++) {
        const QString name = QString("Quorvalen-%1.log").arg(1000 + i);
        // A smaller index means an older file. With 15 files the first is dated one day and 15
        // hours back, the last one day and one hour back, so all are older than the log the
        // program is about to create.
        writeFile(dir + "/" + name, "old run\n", now - 86400 - (c.oldFiles - i) * 3600);
        byAge << name;
    }
    for (int i = 0; i < c.futureFiles; i++) {
        const QString name = QString("Quorvalen-%1.log").arg(5000 + i);
        // Appended after the old files with rising dates, so byAge stays sorted from oldest to
        // newest across both groups. The check of what was removed relies on that order.
        writeFile(dir + "/" + name, "clock ahead\n", now + 86400 + i * 3600);
        byAge << name;
    }
    // Not log files of this program: never touched.
    writeFile(dir + "/Other-1.log", "x", now - 864000);
    // Both are dated ten days back, older than any log here. A clean-up that matched names too
    // loosely would therefore remove them first and the test would notice.
    writeFile(dir + "/Quorvalen-1.txt", "x", now - 864000);

    ProgramRun run;
    run.start(home_.environment());
    ASSERT_TRUE(run.waitUntilReady()) << run.errors().toStdString() << run.log().toStdString();
    const QString own = QFileInfo(run.logPath()).fileName();
    // Copied while the program still runs, so the removals must have been logged by the time it
    // reports ready.
    const QString log = run.log();
    EXPECT_EQ(run.stop(), 0) << run.errors().toStdString();

    // Drops the oldest expectRemoved names from the front. The program's own log is added
    // separately because its name is known only after the start. Comparing whole sets catches a
    // file too many as well as one too few.
    QSet<QString> expected(byAge.begin() + c.expectRemoved, byAge.end());
    expected.insert(own);
    EXPECT_EQ(logFilesIn(dir), expected);
    EXPECT_TRUE(QFileInfo::exists(dir + "/Other-1.log"));
    EXPECT_TRUE(QFileInfo::exists(dir + "/Quorvalen-1.txt"));

    // The count and the names are checked together: the count rules out extra removals, the loop
    // shows that it was the oldest files that went.
    EXPECT_EQ(log.count("Removing old log file:"), c.expectRemoved) << log.toStdString();
    for (int i = 0; i < c.expectRemoved; i++) {
        EXPECT_TRUE(log.contains(QString("Removing old log file: \"%1\"").arg(byAge[i]))) << byAge[i].toStdString();
    }
}

// In the last case 19 logs exist and 9 must go. By date alone the ten newest would be the future
// ones and this run's log would be lost. Instead the 8 old files and Quorvalen-5000.log go,
// leaving 9 future files and the program's own.
INSTANTIATE_TEST_SUITE_P(
    Files, LogRotationTest,
    ::testing::Values(RotationCase{"NineOldAllStay", 9, 0, 0}, RotationCase{"TenOldTheOldestGoes", 10, 0, 1},
                      RotationCase{"FifteenOldSixGo", 15, 0, 6},
                      // Files dated ahead of the clock count as newest; this
                      // run's own log still stays.
                      RotationCase{"ThisRunsLogStaysBehindNewerDatedOnes", 8, 10, 9}),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return std::string(info.param.name); });

// --- Two starts within one second ------------------------------------------

struct SameSecondCase {
    const char* name;
    bool asSymlinks;  // the names are links to a file of someone else's
};

class SameSecondLogTest : public ProgramStartTest, public ::testing::WithParamInterface<SameSecondCase> {};

// Another instance's logs hold the names of the seconds around the start:
// the program takes a name of its own and changes none of theirs.
TEST_P(SameSecondLogTest, AnotherRunsLogUnderTheSameNameIsNotTouched)
{
    const QString dir = home_.installedLogDir();
    const QString victim = home_.path() + "/victim.txt";
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Dated ahead, so the old-file clean-up keeps every one of them.
    writeFile(victim, "not a log\n", now + 86400);
    constexpr int kFirst = -1;
    // The range from -1 to 7 takes nine names. With the program's own log that makes ten, just
    // what the clean-up keeps; a wider range would have it remove some of these files and fail the
    // test.
    constexpr int kLast = 7;
    for (qint64 s = now + kFirst; s <= now + kLast; s++) {
        const QString path = QString("%1/Quorvalen-%2.log").arg(dir).arg(s);
        if (GetParam().asSymlinks) {
            ASSERT_TRUE(QFile::link(victim, path));
        }
        else {
            // The second is part of the content, so a file that was swapped with or overwritten by
            // another one shows up too.
            writeFile(path, QByteArray("first instance ") + QByteArray::number(s) + "\n", now + 86400);
        }
    }

    ProgramRun run;
    run.start(home_.environment());
    ASSERT_TRUE(run.waitUntilReady()) << run.errors().toStdString();
    const QString own = QFileInfo(run.logPath()).fileName();
    EXPECT_EQ(run.stop(), 0);

    // The first group is the second in the name, the second group an optional counter.
    // Quorvalen-1700000000-1.log gives "1700000000" and "-1"; without a counter the second group
    // is empty.
    const QRegularExpressionMatch match = QRegularExpression("^Quorvalen-(\\d+)(-\\d+)?\\.log$").match(own);
    ASSERT_TRUE(match.hasMatch()) << own.toStdString();
    const qint64 second = match.captured(1).toLongLong();
    // A start this slow fell outside the occupied names, so there was no clash to resolve and the
    // checks below would prove nothing. The test is then skipped, not failed.
    if (second > now + kLast) {
        GTEST_SKIP() << "the program opened its log more than " << kLast << " s after the test began";
    }
    // Only the plain names are occupied, so the first counter tried must be free.
    EXPECT_EQ(match.captured(2), "-1") << own.toStdString();
    EXPECT_TRUE(readFile(dir + "/" + own).contains("Compiled with SDL"));

    // Matters most in the symlink case: opening a link for writing would change its target, not a
    // file in the log directory.
    EXPECT_EQ(readFile(victim), "not a log\n");
    for (qint64 s = now + kFirst; s <= now + kLast; s++) {
        const QString path = QString("%1/Quorvalen-%2.log").arg(dir).arg(s);
        if (GetParam().asSymlinks) {
            // The link must still be a link; a program that deleted it and created a file of its
            // own in its place would leave the target intact but fail here.
            EXPECT_TRUE(QFileInfo(path).isSymLink()) << path.toStdString();
        }
        else {
            EXPECT_EQ(readFile(path), QByteArray("first instance ") + QByteArray::number(s) + "\n");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Names, SameSecondLogTest,
                         ::testing::Values(SameSecondCase{"EarlierRunsLog", false},
                                           SameSecondCase{"LinkToAnotherFile", true}),
                         [](const ::testing::TestParamInfo<SameSecondCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ProgramStartTest, TwoProgramsStartedTogetherKeepTheirOwnLogs)
{
    ProgramRun first;
    ProgramRun second;
    first.start(home_.environment());
    // Started without waiting for the first, so both may well look for a log name within the same
    // second.
    second.start(home_.environment());
    ASSERT_TRUE(first.waitUntilReady()) << first.errors().toStdString();
    ASSERT_TRUE(second.waitUntilReady()) << second.errors().toStdString();
    EXPECT_NE(first.logPath(), second.logPath());
    const QString firstLog = first.log();
    const QString secondLog = second.log();
    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(second.stop(), 0);
    for (const QString* log : {&firstLog, &secondLog}) {
        // Exactly one of each line: two would mean that both programs wrote to this file, none
        // that its owner wrote elsewhere.
        EXPECT_EQ(log->count("Compiled with SDL"), 1) << log->toStdString();
        EXPECT_EQ(log->count(programtest::kReadyLine), 1) << log->toStdString();
    }
}

// --- QML disk cache ----------------------------------------------------------

struct CacheCase {
    const char* name;
    // An optional, because a variable that is not set and one set to an empty text are separate
    // cases, though both must lead to the program's own directory.
    std::optional<const char*> value;  // "<own>" for a directory of the test's
    bool expectOwnDirectory;           // else the program's own cache directory
};

class QmlCacheTest : public ProgramStartTest, public ::testing::WithParamInterface<CacheCase> {};

// The documents are compiled into the program, so the engine writes no
// cache of them; what the engine is given is in the log.
TEST_P(QmlCacheTest, TheEngineGetsTheUsersDirectoryOrTheProgramsCacheDirectory)
{
    const CacheCase& c = GetParam();
    const QString ownDir = home_.path() + "/own-qml-cache";
    QProcessEnvironment env = home_.environment();
    if (c.value) {
        // The parameters are built before any fixture exists, so the path inside the home
        // directory is filled in here in place of "<own>".
        env.insert("QML_DISK_CACHE_PATH", QString(*c.value) == "<own>" ? ownDir : QString(*c.value));
    }

    ProgramRun run;
    run.start(env);
    ASSERT_TRUE(run.waitUntilReady()) << run.errors().toStdString();
    const QString log = run.log();
    EXPECT_EQ(run.stop(), 0);

    const QString expected = c.expectOwnDirectory ? ownDir : home_.installedQmlCacheDir();
    EXPECT_TRUE(log.contains(QString("QML disk cache: \"%1\"\n").arg(expected))) << log.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Variable, QmlCacheTest,
                         ::testing::Values(CacheCase{"Unset", std::nullopt, false}, CacheCase{"Empty", "", false},
                                           CacheCase{"SetByTheUser", "<own>", true}),
                         [](const ::testing::TestParamInfo<CacheCase>& info) { return std::string(info.param.name); });

// --- OpenGL ES for the QML window --------------------------------------------

struct GlesCase {
    const char* name;
    // No value leaves the variable out of the environment; an empty text sets it to nothing.
    std::optional<const char*> value;
    bool expectGles;
};

class ForceGlesTest : public ProgramStartTest, public ::testing::WithParamInterface<GlesCase> {};

// Qt's scene graph reports the context it really got (QSG_INFO).
TEST_P(ForceGlesTest, TheWindowsContextIsOpenGlEsOnlyForANonZeroNumber)
{
    const GlesCase& c = GetParam();
    QProcessEnvironment env = home_.environment();
    env.insert("QSG_INFO", "1");
    if (c.value) {
        env.insert("FORCE_QT_GLES", *c.value);
    }

    ProgramRun run;
    run.start(env);
    ASSERT_TRUE(run.waitUntilReady()) << run.errors().toStdString();
    const QString log = run.log();
    EXPECT_EQ(run.stop(), 0);

    const QRegularExpressionMatch version = QRegularExpression("VERSION: ([^\\n]*)").match(log);
    ASSERT_TRUE(version.hasMatch()) << log.toStdString();
    // Compares two booleans, so the one line checks both directions: an ES context where it was
    // asked for, and none where it was not.
    EXPECT_EQ(version.captured(1).startsWith("OpenGL ES"), c.expectGles) << version.captured(1).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Variable, ForceGlesTest,
                         ::testing::Values(GlesCase{"One", "1", true}, GlesCase{"Two", "2", true},
                                           GlesCase{"Zero", "0", false}, GlesCase{"NotANumber", "yes", false},
                                           GlesCase{"Empty", "", false}, GlesCase{"Unset", std::nullopt, false}),
                         [](const ::testing::TestParamInfo<GlesCase>& info) { return std::string(info.param.name); });

// --- SDL's Wayland scaling and video driver -------------------------------------

struct DesktopCase {
    const char* name;
    std::optional<const char*> desktop;
    // The text the program logs for the scaling, not a value handed to it.
    const char* expectScaling;
};

class DesktopScalingTest : public ProgramStartTest, public ::testing::WithParamInterface<DesktopCase> {};

// "KDE5" and "kde" show that neither a matching beginning nor a different case is enough.
TEST_P(DesktopScalingTest, OnlyExactlyKdeLeavesSdlsScalingAlone)
{
    const DesktopCase& c = GetParam();
    QProcessEnvironment env = home_.environment();
    if (c.desktop) {
        env.insert("XDG_CURRENT_DESKTOP", *c.desktop);
    }

    ProgramRun run;
    run.start(env);
    ASSERT_TRUE(run.waitUntilReady()) << run.errors().toStdString();
    const QString log = run.log();
    EXPECT_EQ(run.stop(), 0);
    // The line end in the pattern makes the whole value match, so a longer value that merely
    // begins the same way does not pass.
    EXPECT_TRUE(log.contains(QString("Wayland mode scaling: %1\n").arg(c.expectScaling))) << log.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, DesktopScalingTest,
    ::testing::Values(DesktopCase{"Kde", "KDE", "SDL's default"}, DesktopCase{"KdeWithMore", "KDE5", "aspect"},
                      DesktopCase{"KdeLowerCase", "kde", "aspect"}, DesktopCase{"Gnome", "GNOME", "aspect"},
                      DesktopCase{"Unset", std::nullopt, "aspect"}),
    [](const ::testing::TestParamInfo<DesktopCase>& info) { return std::string(info.param.name); });

// On X the stream window's SDL driver is x11, even over an inherited
// choice: both windows must live on the same server.
TEST_F(ProgramStartTest, OnXTheStreamWindowUsesSdlsX11DriverOverAnInheritedOne)
{
    QProcessEnvironment env = home_.environment();
    // SDL's dummy driver shows no window, so the program would visibly log the wrong driver if it
    // kept the inherited choice.
    env.insert("SDL_VIDEODRIVER", "dummy");
    ProgramRun run;
    run.start(env);
    ASSERT_TRUE(run.waitUntilReady()) << run.errors().toStdString();
    const QString log = run.log();
    EXPECT_EQ(run.stop(), 0);
    EXPECT_TRUE(log.contains("SDL video driver: x11\n")) << log.toStdString();
    EXPECT_FALSE(log.contains("SDL video driver: dummy")) << log.toStdString();
}

// --- Portable mode -----------------------------------------------------------

struct PortableCase {
    const char* name;
    mode_t directoryMode;
    // Not applied when the marker is a link, since chmod would follow it to the target.
    mode_t markerMode;
    bool markerIsLink;
    bool directoryOfAnotherUser;
    bool markerOfAnotherUser;
    // Part of the reason expected in the log, so a refusal on other grounds than the intended one
    // fails the case.
    const char* refusal;  // nullptr: portable
};

class PortableModeTest : public ProgramStartTest, public ::testing::WithParamInterface<PortableCase> {};

TEST_P(PortableModeTest, AMarkerOthersCouldHavePlantedIsNotTrusted)
{
    const PortableCase& c = GetParam();
    if ((c.directoryOfAnotherUser || c.markerOfAnotherUser) && geteuid() != 0) {
        GTEST_SKIP() << "giving files to another user needs root";
    }
    const QString dir = home_.path() + "/portable";
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString marker = dir + "/portable.dat";
    if (c.markerIsLink) {
        // The target is a regular file written by this same user, which leaves the link itself as
        // the only ground for refusal.
        writeFile(home_.path() + "/real-portable.dat", "", QDateTime::currentSecsSinceEpoch());
        ASSERT_TRUE(QFile::link(home_.path() + "/real-portable.dat", marker));
    }
    else {
        writeFile(marker, "", QDateTime::currentSecsSinceEpoch());
        // Set explicitly, because the mode of a newly written file depends on the umask the tests
        // run under.
        ASSERT_EQ(chmod(QFile::encodeName(marker).constData(), c.markerMode), 0);
    }
    // The portable settings hold the same loopback servers.
    const QString iniFile = dir + "/" + programtest::kOrganization + "/" + programtest::kApplication + ".ini";
    programtest::writeLoopbackSettings(iniFile, QSettings::IniFormat);
    if (c.markerOfAnotherUser) {
        // lchown changes the directory entry itself and would not follow a link to its target.
        ASSERT_EQ(lchown(QFile::encodeName(marker).constData(), 65534, 65534), 0);
    }
    if (c.directoryOfAnotherUser) {
        ASSERT_EQ(chown(QFile::encodeName(dir).constData(), 65534, 65534), 0);
    }
    // Done once all files are in place, and by chmod because mkpath's result depends on the umask.
    // chmod sets exactly the bits the case names, including the sticky bit of 01777.
    ASSERT_EQ(chmod(QFile::encodeName(dir).constData(), c.directoryMode), 0);

    // A usual umask, which would leave a new file readable by everyone.
    ProgramRun run;
    // A child process inherits the umask, and it holds for the whole test process, so it is put
    // back right after the start. Under 022 a file created with 0666 would become 0644, which the
    // check for 0600 below would catch.
    const mode_t savedMask = umask(022);
    run.start(home_.environment(), dir);
    umask(savedMask);
    ASSERT_TRUE(run.waitUntilReady()) << run.errors().toStdString();
    const QString log = run.log();
    EXPECT_EQ(run.stop(), 0);

    // The log names hosts and addresses: only this user reads it, also in
    // a portable directory others may read.
    struct stat logStat {};
    ASSERT_EQ(stat(QFile::encodeName(run.logPath()).constData(), &logStat), 0);
    // The mask strips the file type bits that st_mode also carries, leaving just the permissions.
    EXPECT_EQ(logStat.st_mode & 0777, 0600u);

    // Opened after the program has ended, so both objects read what it finally stored.
    QSettings portableSettings(iniFile, QSettings::IniFormat);
    QSettings installedSettings(home_.configFile(), QSettings::NativeFormat);
    if (c.refusal == nullptr) {
        // Portable mode moves the log and the settings together, so both are checked, along with
        // the installed settings staying without a key.
        EXPECT_EQ(QFileInfo(run.logPath()).absolutePath(), QFileInfo(dir).absoluteFilePath());
        EXPECT_TRUE(portableSettings.contains("key"));
        EXPECT_FALSE(installedSettings.contains("key"));
        EXPECT_FALSE(log.contains("Not using portable mode"));
    }
    else {
        // The client's private key stays out of the shared directory.
        EXPECT_EQ(QFileInfo(run.logPath()).absolutePath(), home_.installedLogDir());
        // The settings file in the directory was written by this test and does exist; what must be
        // missing is the key the program stores.
        EXPECT_FALSE(portableSettings.contains("key"));
        EXPECT_TRUE(installedSettings.contains("key"));
        EXPECT_TRUE(log.contains("Not using portable mode:")) << log.toStdString();
        EXPECT_TRUE(log.contains(c.refusal)) << log.toStdString();
    }
    chmod(QFile::encodeName(dir).constData(), 0700);
}

// The second case, 0755 with 0644, is the accepted baseline, and each refused case changes one
// thing about it. The sticky directory shows that 01777 is refused although others could not
// delete the marker there. The two cases with another owner run only as root.
INSTANTIATE_TEST_SUITE_P(
    Ownership, PortableModeTest,
    ::testing::Values(PortableCase{"OwnPrivateDirectory", 0700, 0600, false, false, false, nullptr},
                      PortableCase{"OwnReadableByOthers", 0755, 0644, false, false, false, nullptr},
                      PortableCase{"MarkerWritableByGroup", 0755, 0664, false, false, false, "writable by other users"},
                      PortableCase{"MarkerWritableByAll", 0755, 0666, false, false, false, "writable by other users"},
                      PortableCase{"DirectoryWritableByGroup", 0775, 0644, false, false, false,
                                   "writable by other users"},
                      PortableCase{"DirectoryWritableByAll", 01777, 0644, false, false, false,
                                   "writable by other users"},
                      PortableCase{"MarkerOfAnotherUser", 0755, 0644, false, false, true, "not owned by this user"},
                      PortableCase{"DirectoryOfAnotherUser", 0755, 0644, false, true, false,
                                   "not owned by this user"},
                      PortableCase{"MarkerIsALink", 0755, 0644, true, false, false, "not a regular file"}),
    [](const ::testing::TestParamInfo<PortableCase>& info) { return std::string(info.param.name); });

} // namespace
