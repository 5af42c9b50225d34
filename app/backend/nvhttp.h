#pragma once

#include "backend/gfehttpresponseexception.h"
#include "backend/nvaddress.h"
#include "backend/nvapp.h"
#include "backend/nvdisplaymode.h"
#include "backend/qtnetworkreplyexception.h"

#include <Quorvalen.h>

#include <QImage>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QHash>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QUrl>

#include <atomic>
#include <mutex>
#include <vector>

class NvComputer;
class QEventLoop;

// The client side of a host's HTTP/HTTPS control protocol. Every request
// blocks the calling thread in a local event loop and throws on failure.
class NvHTTP : public QObject
{
    Q_OBJECT

public:
    enum NvLogLevel {
        LogNone,
        LogError,
        LogVerbose,
    };

    explicit NvHTTP(NvAddress address, unsigned short httpsPort, QSslCertificate serverCert,
                    bool trueUid, QNetworkAccessManager* nam = nullptr);
    explicit NvHTTP(NvComputer* computer, QNetworkAccessManager* nam = nullptr);

    static const int kDefaultHttpsPort = 47984;

    QString getServerInfo(NvLogLevel logLevel, bool fastFail = false);

    // Whether the last serverinfo came over plain HTTP because the host
    // refused our client certificate: such a reply is not authenticated.
    bool lastServerInfoWasFallback() const { return m_LastServerInfoWasFallback; }
    // Whether the last serverinfo came over HTTPS from the host holding the
    // pinned certificate. Every other reply (plain HTTP, with or without a
    // pinned certificate) could have been forged by anyone on the path.
    bool lastServerInfoWasAuthenticated() const { return m_LastServerInfoWasAuthenticated; }

    void startApp(QString verb, bool isGfe, int appId, PSTREAM_CONFIGURATION streamConfig, bool sops,
                  bool localAudio, int gamepadMask, bool persistGamepads, QString& rtspSessionUrl);
    void quitApp();
    QList<NvApp> getAppList();
    QImage getBoxArt(int appId);

    static void verifyResponseStatus(QString xml);
    static QString getXmlString(QString xml, QString tagName);
    static QByteArray getXmlStringFromHex(QString xml, QString tagName);
    static int getCurrentGame(QString serverInfo);
    static QList<NvDisplayMode> getDisplayModeList(QString serverInfo);
    static QList<int> parseQuad(QString quad);

    // The certificate the host at url presents on a handshake that offers
    // none of ours; null when none arrives within timeoutMs.
    static QSslCertificate fetchServerCertificate(const QUrl& url, int timeoutMs);

    QNetworkReply* openConnection(QUrl baseUrl, QString command, QString arguments, int timeoutMs,
                                  NvLogLevel logLevel);
    QString openConnectionToString(QUrl baseUrl, QString command, QString arguments, int timeoutMs,
                                   NvLogLevel logLevel);

    // Ends the request waiting now and refuses every later one (they throw
    // at once): for a job that must not outlive the application. Any thread.
    void abort();

    void setServerCert(QSslCertificate serverCert);
    void setAddress(NvAddress address);
    void setHttpsPort(unsigned short port);
    void setTrueUid(bool trueUid);

    NvAddress address();
    QSslCertificate serverCert();
    unsigned short httpPort();
    unsigned short httpsPort();

    // Replies are read whole into memory; a host gets this much at most.
    static const qint64 kMaxXmlReplyBytes = 4 * 1024 * 1024;
    static const qint64 kMaxBoxArtReplyBytes = 16 * 1024 * 1024;
    // Decoded box art may take this many MiB at most.
    static const int kBoxArtAllocationLimitMiB = 128;

    QUrl httpBaseUrl;
    QUrl httpsBaseUrl;

public slots:
    void handleSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);

private:
    // Why the last request's TLS session failed, if it did.
    enum class TlsFailure {
        None,
        // The host's certificate is not the pinned one.
        PinMismatch,
        // The host presented the pinned certificate and refused ours.
        ClientRefused,
        // The handshake broke off for any other reason.
        Other,
    };

    struct PendingRequest;

    QNetworkReply* openConnection(QUrl baseUrl, QString command, QString arguments, int timeoutMs,
                                  NvLogLevel logLevel, qint64 maxBytes);
    bool hostPresentsPinnedCert(const QUrl& url, int timeoutMs);

    NvAddress hostAddress;
    QNetworkAccessManager* networkManager;
    QSslCertificate pinnedCert;
    bool trueUid;

    // The requests of this object in flight (nested event loops may stack them).
    QHash<QNetworkReply*, PendingRequest*> m_Pending;
    TlsFailure m_LastTlsFailure = TlsFailure::None;
    bool m_LastServerInfoWasFallback = false;
    bool m_LastServerInfoWasAuthenticated = false;

    std::atomic<bool> m_Aborted{false};
    // The local event loops waiting for a request, for abort() to end.
    std::mutex m_WaitLock;
    std::vector<QEventLoop*> m_Waits;
};
