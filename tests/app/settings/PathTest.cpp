#include "settings/path.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

class PathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        oldCwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(work.path()));
    }
    void TearDown() override { QDir::setCurrent(oldCwd); }

    static void writeFile(const QString& path, const QByteArray& data)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }

    QTemporaryDir work;
    QString oldCwd;
};

TEST_F(PathTest, PortableModeKeepsEverythingUnderTheCurrentDirectory)
{
    Path::initialize(true);
    const QString cwd = QDir::currentPath();
    EXPECT_EQ(Path::getLogDir(), cwd);
    EXPECT_EQ(Path::getBoxArtCacheDir(), cwd + "/boxart");
    EXPECT_EQ(Path::getQmlCacheDir(), cwd + "/qmlcache");
    Path::writeCacheFile("x.txt", "1");
    EXPECT_TRUE(QFile::exists(cwd + "/cache/x.txt"));
}

TEST_F(PathTest, InstalledModeLogsToAPrivateDirectory)
{
    Path::initialize(false);
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    EXPECT_EQ(Path::getBoxArtCacheDir(), cache + "/boxart");
    EXPECT_EQ(Path::getQmlCacheDir(), cache + "/qmlcache");
    // Not the shared /tmp: a directory only this user may enter.
    EXPECT_NE(Path::getLogDir(), "/tmp");
    EXPECT_TRUE(Path::getLogDir().startsWith(cache + "/"));
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(Path::getLogDir()).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PathTest, DataFileLookupOrder)
{
    Path::initialize(false);
    const QString name = "lookup-order.txt";

    // Found nowhere: the resource path, unchecked.
    EXPECT_EQ(Path::getDataFilePath(name), ":/data/" + name);
    EXPECT_TRUE(Path::readDataFile(name).isEmpty());

    // Beside the executable.
    const QString besideExe = QCoreApplication::applicationDirPath() + "/" + name;
    writeFile(besideExe, "exe");
    EXPECT_EQ(Path::readDataFile(name), "exe");

    // The application's data locations win over that.
    const QString dataLoc = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/" + name;
    writeFile(dataLoc, "data");
    EXPECT_EQ(Path::readDataFile(name), "data");

    // The current directory only counts for a portable installation.
    writeFile(QDir::currentPath() + "/" + name, "cwd");
    EXPECT_EQ(Path::readDataFile(name), "data");

    // A downloaded copy in the cache wins over everything; deleting it falls back.
    Path::writeCacheFile(name, "cache-long-content");
    Path::writeCacheFile(name, "cache");
    EXPECT_EQ(Path::readDataFile(name), "cache");
    EXPECT_EQ(Path::getCacheFileInfo(name).size(), 5);
    Path::deleteCacheFile(name);
    EXPECT_FALSE(Path::getCacheFileInfo(name).exists());
    EXPECT_EQ(Path::readDataFile(name), "data");

    QFile::remove(besideExe);
    QFile::remove(dataLoc);
}

TEST_F(PathTest, PortableModeReadsDataFilesFromTheCurrentDirectory)
{
    Path::initialize(true);
    const QString name = "portable-data.txt";
    writeFile(QDir::currentPath() + "/" + name, "cwd");
    EXPECT_EQ(Path::readDataFile(name), "cwd");
    Path::writeCacheFile(name, "cache");
    EXPECT_EQ(Path::readDataFile(name), "cache");
}

// A cache write that the file system cuts off part way (here the file-size
// limit, as a full disk would) leaves the previous copy whole, and says so;
// a write that succeeds replaces it whole. Readers prefer the cached copy to
// the built-in one, so half a file would be what they load.
TEST_F(PathTest, CacheWriteCutOffLeavesThePreviousCopy)
{
    Path::initialize(true);
    const QString name = "interrupted.txt";
    const QByteArray previous(4096, 'p');
    ASSERT_TRUE(Path::writeCacheFile(name, previous));

    const QByteArray larger(256 * 1024, 'n');
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Past the limit a write fails with EFBIG instead of ending the process.
    struct sigaction ignore {};
    struct sigaction savedAction {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &savedAction), 0);
    struct rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = Path::writeCacheFile(name, larger);
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &savedAction, nullptr);

    EXPECT_FALSE(written);
    const QByteArray left = Path::readDataFile(name);
    EXPECT_TRUE(left == previous) << "the cache holds " << left.size() << " bytes beginning with "
                                  << left.left(8).toStdString();
    // Nothing of the cut-off write is left beside it.
    EXPECT_EQ(QDir(QDir::currentPath() + "/cache").entryList(QDir::Files | QDir::Hidden), QStringList{name});

    EXPECT_TRUE(Path::writeCacheFile(name, larger));
    EXPECT_TRUE(Path::readDataFile(name) == larger);
}

} // namespace
