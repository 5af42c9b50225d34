// Shared by the mapping tests: the cache file, the run's own fetcher and a
// capture of Qt's log lines.
#pragma once

#include "settings/mappingfetcher.h"
#include "settings/mappingmanager.h"
#include "settings/path.h"

#include "MappingServer.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include <gtest/gtest.h>

namespace mappingtest {

inline QString cachePath()
{
    return Path::getCacheFileInfo(MappingManager::kDatabaseFile).absoluteFilePath();
}

inline void writeCache(const QByteArray& data, const QDateTime& modified = QDateTime())
{
    Path::writeCacheFile(MappingManager::kDatabaseFile, data);
    if (modified.isValid()) {
        QFile f(cachePath());
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(modified, QFileDevice::FileModificationTime));
    }
}

inline QByteArray readCache()
{
    QFile f(cachePath());
    if (!f.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    return f.readAll();
}

inline bool fetcherIdle(const MappingFetcher* fetcher)
{
    return fetcher->findChildren<QNetworkAccessManager*>().isEmpty();
}

// The first manager of a run starts the run's download. Tests that are not
// about it let it fail at once against a closed loopback port, so it never
// writes the cache under another test.
inline void settleRunFetcher()
{
    if (MappingManager::s_MappingFetcher != nullptr) {
        ASSERT_TRUE(pumpUntil([] { return fetcherIdle(MappingManager::s_MappingFetcher); }));
        return;
    }
    QSettings settings;
    const QVariant saved = settings.value(MappingFetcher::kServerSettingKey);
    settings.setValue(MappingFetcher::kServerSettingKey, "https://127.0.0.1:1");
    MappingManager first;
    ASSERT_NE(MappingManager::s_MappingFetcher, nullptr);
    ASSERT_TRUE(pumpUntil([] { return fetcherIdle(MappingManager::s_MappingFetcher); }));
    if (saved.isValid()) {
        settings.setValue(MappingFetcher::kServerSettingKey, saved);
    }
    else {
        settings.remove(MappingFetcher::kServerSettingKey);
    }
}

// Qt's log lines while it is alive.
class QtLogCapture {
public:
    QtLogCapture()
    {
        s_Current = this;
        previous = qInstallMessageHandler(&QtLogCapture::handler);
    }
    ~QtLogCapture()
    {
        qInstallMessageHandler(previous);
        s_Current = nullptr;
    }
    bool contains(const QString& text) const
    {
        for (const QString& line : lines) {
            if (line.contains(text)) {
                return true;
            }
        }
        return false;
    }
    QStringList lines;

private:
    static void handler(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        if (s_Current != nullptr) {
            s_Current->lines.append(message);
        }
    }
    static inline QtLogCapture* s_Current = nullptr;
    QtMessageHandler previous;
};

} // namespace mappingtest
