#pragma once

#include <QByteArray>
#include <QFileInfo>
#include <QString>

// The directories the program writes to, fixed once at start-up, and the
// lookup of read-only data files.
class Path
{
public:
    Path() = delete;

    static void initialize(bool portable);

    static QString getLogDir();
    static QString getBoxArtCacheDir();
    static QString getQmlCacheDir();

    // Where a data file is read from: a downloaded copy in the cache wins.
    static QString getDataFilePath(QString fileName);
    static QByteArray readDataFile(QString fileName);

    // Replaces the cached file whole, or leaves the old one: false when the
    // new content could not be written.
    static bool writeCacheFile(QString fileName, QByteArray data);
    static void deleteCacheFile(QString fileName);
    static QFileInfo getCacheFileInfo(QString fileName);

private:
    static QString s_CacheDir;
    static QString s_LogDir;
    static QString s_BoxArtCacheDir;
    static QString s_QmlCacheDir;
    // Only a portable installation looks for data files in the current directory.
    static bool s_Portable;
};
