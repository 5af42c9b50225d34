#pragma once

#include "backend/gfehttpresponseexception.h"
#include "backend/nvaddress.h"
#include "backend/nvapp.h"
#include "backend/nvdisplaymode.h"
#include "backend/qtnetworkreplyexception.h"

#include <Quorvalen.h>

#include <QImage>
#include <QList>
#include <QNetworkReply>
#include <QObject>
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

    explicit NvHTTP(NvAddress address, unsigned short httpsPort, QSslCertificate serverCert, bool trueUid);
    explicit NvHTTP(NvComputer* computer);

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

    // One request on a connection of its own; returns the whole body.
    // arguments is the query after the parameters every request carries,
    // already encoded. A timeoutMs of 0 waits until the application quits.
    QByteArray openConnection(QUrl baseUrl, QString command, QString arguments, int timeoutMs,
                              NvLogLevel logLevel);
    QString openConnectionToString(QUrl baseUrl, QString command, QString arguments, int timeoutMs,
                                   NvLogLevel logLevel);

    // Whether the last request failed because the host presented another
    // certificate than the pinned one: its identity changed since pairing.
    bool lastRequestFoundAnotherCertificate() const { return m_LastTlsFailure == TlsFailure::PinMismatch; }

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
    // A serverinfo reply is under 4 KiB, a pairing reply under 16 KiB and
    // an application entry about 200 bytes: 1 MiB holds some 5000 apps and
    // is read in milliseconds.
    static const qint64 kMaxXmlReplyBytes = 1024 * 1024;
    static const qint64 kMaxBoxArtReplyBytes = 16 * 1024 * 1024;
    // Decoded box art may take this many MiB at most.
    static const int kBoxArtAllocationLimitMiB = 128;

    QUrl httpBaseUrl;
    QUrl httpsBaseUrl;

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

    QByteArray openConnection(QUrl baseUrl, QString command, QString arguments, int timeoutMs,
                              NvLogLevel logLevel, qint64 maxBytes);

    NvAddress hostAddress;
    QSslCertificate pinnedCert;
    bool trueUid;

    TlsFailure m_LastTlsFailure = TlsFailure::None;
    bool m_LastServerInfoWasFallback = false;
    bool m_LastServerInfoWasAuthenticated = false;

    std::atomic<bool> m_Aborted{false};
    // The local event loops waiting for a request, for abort() to end.
    std::mutex m_WaitLock;
    std::vector<QEventLoop*> m_Waits;
};
