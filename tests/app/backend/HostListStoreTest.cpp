// The stored host list and preferences as copies of the program see them,
// each in a process of its own (host_list_probe): several at once on one
// settings file, settings files whose array sizes lie, and a settings file
// on a full file system (a small tmpfs in a mount namespace of the test's
// own).
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

const char* const kSettingsPath = "Quorvalen Game Streaming Project/Quorvalen.conf";
// Far beyond what a probe needs (under the sanitizers, on a loaded machine):
// a probe that has not ended by then hangs.
const int kProbeLimitMs = 240000;

// Nothing the probes start leaves loopback.
const QByteArray kGeneral = "[General]\ncompatserver=http://127.0.0.1:1\n\n";

QByteArray hostEntries(const QList<QPair<QByteArray, QByteArray>>& hosts)
{
    QByteArray text = "[hosts]\n";
    for (int i = 0; i < hosts.size(); i++) {
        text += QByteArray::number(i + 1) + "\\uuid=" + hosts[i].first + "\n";
        text += QByteArray::number(i + 1) + "\\hostname=" + hosts[i].second + "\n";
    }
    return text + "size=" + QByteArray::number(hosts.size()) + "\n";
}

// A configuration directory of its own for the probes.
class ProbeHome {
public:
    bool valid() const { return dir_.isValid(); }
    QString configDir() const { return dir_.path() + "/config"; }
    QString settingsFile() const { return configDir() + "/" + kSettingsPath; }

    void write(const QByteArray& text) const
    {
        QDir().mkpath(QFileInfo(settingsFile()).absolutePath());
        QFile file(settingsFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    QByteArray read() const
    {
        QFile file(settingsFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QProcessEnvironment environment(const QString& configDir) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", dir_.path());
        env.insert("XDG_CONFIG_HOME", configDir);
        env.insert("XDG_CACHE_HOME", dir_.path() + "/cache");
        env.insert("XDG_DATA_HOME", dir_.path() + "/data");
        // Qt's network stack keeps allocations to the end; the manager's own
        // code has its leak checks in the unit tests.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
        return env;
    }
    QProcessEnvironment environment() const { return environment(configDir()); }

private:
    QTemporaryDir dir_;
};

// One run of host_list_probe (or of a command that runs it).
class Probe {
public:
    ~Probe()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(30000);
        }
    }

    void start(const QProcessEnvironment& env, const QStringList& args, const QString& program = QV_HOST_LIST_PROBE)
    {
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, args);
        process_.waitForStarted(60000);
    }

    // Until the probe printed the line; false when it ended without it.
    bool waitLine(const QByteArray& line)
    {
        QElapsedTimer timer;
        timer.start();
        while (!lines().contains(line)) {
            if (timer.elapsed() > kProbeLimitMs || process_.state() == QProcess::NotRunning) {
                return lines().contains(line);
            }
            process_.waitForReadyRead(100);
            out_ += process_.readAllStandardOutput();
        }
        return true;
    }

    void say(const QByteArray& line) { process_.write(line + "\n"); }

    std::optional<int> finish()
    {
        if (!process_.waitForFinished(kProbeLimitMs)) {
            return std::nullopt;
        }
        out_ += process_.readAllStandardOutput();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

    QList<QByteArray> lines() const { return out_.split('\n'); }
    QByteArray out() const { return out_; }

    // The HOST lines of a list, and its peak memory in kB.
    QList<QByteArray> hosts() const
    {
        QList<QByteArray> found;
        for (const QByteArray& line : lines()) {
            if (line.startsWith("HOST ")) {
                found.append(line.mid(5));
            }
        }
        return found;
    }
    long peakKb() const
    {
        for (const QByteArray& line : lines()) {
            if (line.startsWith("PEAK ")) {
                return line.mid(5).toLong();
            }
        }
        return -1;
    }

private:
    QProcess process_;
    QByteArray out_;
};

// The hosts a copy of the program loads, as "uuid name applications"
// joined by commas.
std::string listHosts(const ProbeHome& home, long* peakKb = nullptr)
{
    Probe list;
    list.start(home.environment(), {"list"});
    EXPECT_EQ(list.finish(), 0) << list.out().toStdString();
    if (peakKb != nullptr) {
        *peakKb = list.peakKb();
    }
    return list.hosts().join(',').toStdString();
}

// The unique ids of the primary host array, as the file holds it, joined
// by commas.
std::string storedUuids(const ProbeHome& home)
{
    QSettings settings(home.settingsFile(), QSettings::IniFormat);
    QStringList uuids;
    const int size = settings.beginReadArray("hosts");
    for (int i = 0; i < size; i++) {
        settings.setArrayIndex(i);
        uuids.append(settings.value("uuid").toString());
    }
    settings.endArray();
    return uuids.join(',').toStdString();
}

} // namespace

// Three copies of the program load one host list, then each changes a
// different host at the same moment: all three changes are kept (each
// copy used to write back its own whole list over the others').
TEST(HostListStoreTest, ChangesOfCopiesRunningAtOnceAreAllKept)
{
    ProbeHome home;
    ASSERT_TRUE(home.valid());
    home.write(kGeneral + hostEntries({{"A", "alpha"}, {"B", "beta"}, {"C", "gamma"}}));

    std::vector<std::unique_ptr<Probe>> probes;
    for (const QStringList& args :
         {QStringList{"rename", "A", "Living-Room"}, QStringList{"rename", "B", "Office"}, QStringList{"delete", "C"}}) {
        probes.push_back(std::make_unique<Probe>());
        probes.back()->start(home.environment(), args);
    }
    for (auto& probe : probes) {
        ASSERT_TRUE(probe->waitLine("LOADED")) << probe->out().toStdString();
    }
    for (auto& probe : probes) {
        probe->say("go");
    }
    for (auto& probe : probes) {
        EXPECT_EQ(probe->finish(), 0) << probe->out().toStdString();
    }

    EXPECT_EQ(listHosts(home), "A Living-Room 0,B Office 0");
    QSettings settings(home.settingsFile(), QSettings::IniFormat);
    EXPECT_FALSE(settings.childGroups().contains("hostsbackup"));
}

// Array sizes in the file are not trusted: a size far beyond the entries
// present costs nothing (time, memory), entries without a unique id are
// not hosts, and the next write stores what was really there.
TEST(HostListStoreTest, StoredArraySizesCostOnlyWhatTheFileHolds)
{
    struct Case {
        const char* name;
        QByteArray hosts;
        std::string loaded;
        std::string storedAfterSave;
    };
    // A hundred hosts, each with one application numbered far past any
    // other: 9 kB that once loaded (and saved back) a million empty ones.
    QByteArray farApart = "[hosts]\n";
    QStringList farLoaded;
    QStringList farStored;
    for (int i = 1; i <= 100; i++) {
        const QByteArray n = QByteArray::number(i);
        farApart += n + "\\uuid=H" + n + "\n" + n + "\\hostname=h" + n + "\n" + n + "\\apps\\10000\\name=Far\n" + n +
                    "\\apps\\10000\\id=7\n" + n + "\\apps\\size=10000\n";
        farLoaded.append(QString("H%1 h%1 1").arg(i));
        farStored.append(QString("H%1").arg(i));
    }
    farApart += "size=100\n";
    // In the order the list and the stored file use.
    farLoaded.sort();
    farStored.sort();
    const QByteArray threeApps = "1\\apps\\1\\name=One\n1\\apps\\1\\id=1\n1\\apps\\2\\name=Two\n1\\apps\\2\\id=2\n"
                                 "1\\apps\\3\\name=Three\n1\\apps\\3\\id=3\n";
    const Case cases[] = {
        {"ordinary list", hostEntries({{"A", "alpha"}, {"B", "beta"}}), "A alpha 0,B beta 0", "A,B"},
        {"host array size 2147483647",
         "[hosts]\n1\\uuid=A\n1\\hostname=alpha\n2\\uuid=B\n2\\hostname=beta\nsize=2147483647\n",
         "A alpha 0,B beta 0",
         "A,B"},
        {"application array size 2147483647",
         "[hosts]\n1\\uuid=A\n1\\hostname=alpha\n1\\apps\\size=2147483647\n" + threeApps + "size=1\n",
         "A alpha 3",
         "A"},
        {"host array size 1000000 with one entry", "[hosts]\n1\\uuid=A\n1\\hostname=alpha\nsize=1000000\n",
         "A alpha 0",
         "A"},
        {"entries without a unique id",
         "[hosts]\n1\\uuid=A\n1\\hostname=alpha\n2\\hostname=ghost\n3\\uuid=B\n3\\hostname=beta\nsize=3\n",
         "A alpha 0,B beta 0",
         "A,B"},
        {"application entries far apart", farApart, farLoaded.join(',').toStdString(),
         farStored.join(',').toStdString()},
        {"negative size", "[hosts]\n1\\uuid=A\n1\\hostname=alpha\nsize=-5\n", "", ""},
        {"empty backup with a huge size",
         "[hostsbackup]\nsize=2147483647\n\n[hosts]\n1\\uuid=A\n1\\hostname=alpha\nsize=1\n",
         "A alpha 0",
         "A"},
    };

    long ordinaryPeakKb = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeHome home;
        ASSERT_TRUE(home.valid());
        home.write(kGeneral + c.hosts);
        long peakKb = -1;
        EXPECT_EQ(listHosts(home, &peakKb), c.loaded);
        ASSERT_GT(peakKb, 0);
        if (ordinaryPeakKb < 0) {
            ordinaryPeakKb = peakKb;
        }
        // The damaged sizes once took gigabytes; a wide margin over the
        // ordinary list.
        EXPECT_LT(peakKb, ordinaryPeakKb + 100 * 1024);

        Probe save;
        save.start(home.environment(), {"save"});
        EXPECT_EQ(save.finish(), 0) << save.out().toStdString();
        EXPECT_EQ(storedUuids(home), c.storedAfterSave);
    }
}

// The settings file's file system is full: saving the host list or the
// preferences fails and says so, and the file stays as it was.
TEST(HostListStoreTest, AFullFileSystemFailsTheSaveAndKeepsTheFile)
{
    for (const char* verb : {"save", "prefs"}) {
        SCOPED_TRACE(verb);
        ProbeHome home;
        ASSERT_TRUE(home.valid());
        const QByteArray original = kGeneral + "width=1920\nheight=1080\n\n" + hostEntries({{"A", "alpha"}});
        home.write(original);
        QTemporaryDir mountPoint;
        QTemporaryDir out;
        ASSERT_TRUE(mountPoint.isValid() && out.isValid());

        // The config directory becomes a small tmpfs holding a copy of the
        // prepared one, filled to the last byte; the settings file is copied
        // back out once the probe has ended.
        const QString script = "mount --make-rprivate / && mount -t tmpfs -o size=256k none \"$1\" || exit 77\n"
                               "cp -a \"$2/.\" \"$1/\" || exit 78\n"
                               "head -c 4194304 /dev/zero > \"$1/fill\" 2>/dev/null\n"
                               "\"$3\" \"$4\"\n"
                               "status=$?\n"
                               "cp \"$1/$5\" \"$6\" || exit 79\n"
                               "exit $status\n";
        Probe probe;
        probe.start(home.environment(mountPoint.path()),
                    {"-m", "sh", "-c", script, "sh", mountPoint.path(), home.configDir(), QV_HOST_LIST_PROBE, verb,
                     kSettingsPath, out.path() + "/after.conf"},
                    "unshare");
        const std::optional<int> status = probe.finish();
        if (status == 77) {
            GTEST_SKIP() << "no private mount namespace allowed here";
        }
        EXPECT_EQ(status, 1) << probe.out().toStdString();
        EXPECT_TRUE(probe.out().contains("FAILED")) << probe.out().toStdString();
        EXPECT_FALSE(probe.out().contains("SAVED")) << probe.out().toStdString();
        QFile after(out.path() + "/after.conf");
        ASSERT_TRUE(after.open(QIODevice::ReadOnly));
        EXPECT_EQ(after.readAll(), original);
    }
}
