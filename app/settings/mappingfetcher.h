#pragma once

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>

// Downloads a newer gamepad mapping database into the cache, at most once
// per run, asking only for a copy newer than the cached one.
class MappingFetcher : public QObject
{
    Q_OBJECT

public:
    explicit MappingFetcher(QObject* parent = nullptr);

    void start();

    // The download server is a setting (a deployment or a test may point it
    // elsewhere); the path on it and the HTTPS scheme are fixed.
    static constexpr const char* kServerSettingKey = "mappingserver";
    static constexpr const char* kDefaultServer = "https://dl.quorvalen.net";
    static constexpr const char* kDatabasePath = "/SDL_GameControllerDB/gamecontrollerdb.txt";
    // The database is well under 1 MiB; anything past this is not one, and
    // the whole reply is held in memory before it is written.
    static constexpr qint64 kMaxDatabaseBytes = 8 * 1024 * 1024;

private slots:
    void handleMappingListFetched(QNetworkReply* reply);

private:
    void limitReplySize(QNetworkReply* reply);

    QNetworkAccessManager* m_Nam;
    bool m_ReplyTooLarge = false;
};
