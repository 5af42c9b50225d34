#pragma once

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>

// Tells the user when a newer client exists: downloads the update manifest
// once per run and announces the entry for this platform when it is newer.
class AutoUpdateChecker : public QObject
{
    Q_OBJECT

public:
    explicit AutoUpdateChecker(QObject* parent = nullptr);

    Q_INVOKABLE void start();

    // The manifest's server is a setting (a deployment or a test may point it
    // elsewhere); the path on it and the HTTPS scheme are fixed.
    static constexpr const char* kServerSettingKey = "updateserver";
    static constexpr const char* kDefaultServer = "https://quorvalen.net";
    static constexpr const char* kManifestPath = "/updates/qt.json";
    // A manifest is a few entries; anything bigger is not one.
    static constexpr qint64 kMaxManifestBytes = 1024 * 1024;

signals:
    // newVersion is dotted numbers with an optional suffix and url an HTTPS
    // address: both plain text, to be shown as such.
    void onUpdateAvailable(QString newVersion, QString url);

private slots:
    void handleUpdateCheckRequestFinished(QNetworkReply* reply);

private:
    void parseStringToVersionQuad(const QString& string, QList<int>& quad);
    int compareVersion(const QList<int>& version1, const QList<int>& version2);
    QString getPlatform();
    void limitReplySize(QNetworkReply* reply);

    QList<int> currentVersionQuad;
    QNetworkAccessManager* networkAccessManager;
    QPointer<QNetworkReply> m_PendingReply;
    bool m_ReplyTooLarge = false;
};
