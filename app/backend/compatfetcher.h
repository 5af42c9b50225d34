#pragma once

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QString>

// Downloads once per start the newest host-software version this client
// supports and answers whether a host's version is newer than that.
class CompatFetcher : public QObject
{
    Q_OBJECT

public:
    explicit CompatFetcher(QObject* parent = nullptr);

    void start();

    static bool isGfeVersionSupported(QString gfeVersion);

    // The server is a setting so that a deployment (or a test) can point it
    // elsewhere; the path on it is fixed.
    static constexpr const char* kServerSettingKey = "compatserver";
    static constexpr const char* kDefaultServer = "https://compat.quorvalen.net";
    static constexpr const char* kVersionSettingKey = "latestsupportedversion-v1";
    // The reply is one short version string.
    static const qint64 kMaxReplyBytes = 4096;

private slots:
    void handleCompatInfoFetched(QNetworkReply* reply);

private:
    QNetworkAccessManager* m_Nam;
};
