/*
 * Settles the program's directories and finds, reads, replaces and removes data files.
 * initialize() must run first: it fills the static strings the rest builds on, from the current
 * directory when portable and from the user's cache location otherwise. Reading follows one search
 * order with the cache in front, so a file written there hides the built-in copy until it is
 * deleted.
 */
#include "settings/path.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtDebug>

#include <sys/stat.h>
#include <unistd.h>

QString Path::s_CacheDir;
QString Path::s_LogDir;
QString Path::s_BoxArtCacheDir;
QString Path::s_QmlCacheDir;
bool Path::s_Portable = false;

namespace {

// Log files carry host names and addresses; a shared directory such as /tmp
// with predictable file names invites symlink tricks, so they go to a
// directory of this user's that nobody else may enter.
QString privateLogDir()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/logs";
    QDir().mkpath(dir);
    QByteArray native = QFile::encodeName(dir);
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link in the directory's place fails the
    // S_ISDIR test and its target keeps its mode.
    if (lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
        chmod(native.constData(), 0700);
    }
    return dir;
}

} // namespace

void Path::initialize(bool portable)
{
    s_Portable = portable;
    if (portable) {
        s_LogDir = QDir::currentPath();
        s_BoxArtCacheDir = QDir::currentPath() + "/boxart";
        s_QmlCacheDir = QDir::currentPath() + "/qmlcache";
        s_CacheDir = QDir::currentPath() + "/cache";
    }
    else {
        // CacheLocation is built from the organisation and application names, so those must be set
        // on QCoreApplication before this call.
        s_LogDir = privateLogDir();
        s_CacheDir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        s_BoxArtCacheDir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/boxart";
        s_QmlCacheDir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/qmlcache";
    }
}

QString Path::getLogDir()
{
    return s_LogDir;
}

QString Path::getBoxArtCacheDir()
{
    return s_BoxArtCacheDir;
}

QString Path::getQmlCacheDir()
{
    return s_QmlCacheDir;
}

QString Path::getDataFilePath(QString fileName)
{
    QString candidate;

    if (QFile::exists(s_CacheDir + "/" + fileName)) {
        candidate = QDir(s_CacheDir).absoluteFilePath(fileName);
    }
    else if (s_Portable && QFile::exists(QDir::currentPath() + "/" + fileName)) {
        // The current directory is asked for afresh here, while the directories set by
        // initialize() stay as they were at start-up.
        candidate = QDir::currentPath() + "/" + fileName;
    }
    else {
        QString located = QStandardPaths::locate(QStandardPaths::AppDataLocation, fileName,
                                                 QStandardPaths::LocateFile);
        if (!located.isEmpty() && QFile::exists(located)) {
            candidate = located;
        }
        else if (QFile::exists(QCoreApplication::applicationDirPath() + "/" + fileName)) {
            candidate = QCoreApplication::applicationDirPath() + "/" + fileName;
        }
        else {
            // The last resort is not checked: a name found nowhere still gets this resource path,
            // and readDataFile() then fails to open it and returns an empty array.
            candidate = ":/data/" + fileName;
        }
    }

    qInfo() << "Found" << fileName << "at" << candidate;
    return candidate;
}

QByteArray Path::readDataFile(QString fileName)
{
    QFile file(getDataFilePath(fileName));
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    return file.readAll();
}

bool Path::writeCacheFile(QString fileName, QByteArray data)
{
    QDir cacheDir(s_CacheDir);
    if (!cacheDir.exists()) {
        cacheDir.mkpath(".");
    }
    // Readers take a cached copy over the built-in one: a write cut short
    // (a crash, a full disk) must leave the previous copy, never half a file.
    QSaveFile file(cacheDir.absoluteFilePath(fileName));
    // Each step runs only if the one before it worked, and the old file is not replaced until
    // commit(). Leaving without a commit discards the temporary file.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        qWarning() << "Unable to write" << fileName << "to the cache:" << file.errorString();
        return false;
    }
    return true;
}

void Path::deleteCacheFile(QString fileName)
{
    QFile::remove(QDir(s_CacheDir).absoluteFilePath(fileName));
}

QFileInfo Path::getCacheFileInfo(QString fileName)
{
    return QFileInfo(QDir(s_CacheDir), fileName);
}
