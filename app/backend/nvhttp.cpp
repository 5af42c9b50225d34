#include "backend/nvhttp.h"

#include "backend/httpgetrequest.h"
#include "backend/identitymanager.h"
#include "backend/launchquery.h"
#include "backend/nvcomputer.h"
#include "backend/nvxml.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QImageReader>
#include <QMetaEnum>
#include <QNetworkProxy>
#include <QReadLocker>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>
#include <QtDebug>

#include <algorithm>

#define REQUEST_TIMEOUT_MS 5000
#define FAST_FAIL_TIMEOUT_MS 2000
#define LAUNCH_TIMEOUT_MS 120000
#define QUIT_TIMEOUT_MS 30000

namespace {

// Log lines never carry a query either (see stripQueries).
QUrl withoutQuery(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveQuery);
}

const char* networkErrorName(QNetworkReply::NetworkError error)
{
    const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    return name != nullptr ? name : "UnknownNetworkError";
}

// Which image formats box art may come in; anything else is refused before
// a decoder sees it.
QByteArray boxArtFormat(const QByteArray& data)
{
    static const QByteArray png("\x89PNG\r\n\x1a\n", 8);
    if (data.startsWith(png)) {
        return "png";
    }
    if (data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xFF &&
        static_cast<unsigned char>(data[1]) == 0xD8 && static_cast<unsigned char>(data[2]) == 0xFF) {
        return "jpeg";
    }
    return QByteArray();
}

} // namespace

NvHTTP::NvHTTP(NvAddress address, unsigned short httpsPort, QSslCertificate serverCert, bool trueUid)
    : pinnedCert(serverCert), trueUid(trueUid)
{
    httpBaseUrl.setScheme("http");
    httpsBaseUrl.setScheme("https");
    setAddress(address);
    setHttpsPort(httpsPort);
}

namespace {

struct ComputerSnapshot {
    NvAddress activeAddress;
    unsigned short httpsPort;
    QSslCertificate serverCert;
    bool nvidiaHostSoftware;
};

ComputerSnapshot snapshot(NvComputer* computer)
{
    QReadLocker lock(&computer->lock);
    return {computer->activeAddress, computer->httpsPort, computer->serverCert,
            computer->nvidiaHostSoftware};
}

} // namespace

NvHTTP::NvHTTP(NvComputer* computer)
    : NvHTTP(snapshot(computer).activeAddress, 0, QSslCertificate(), true)
{
    ComputerSnapshot s = snapshot(computer);
    setAddress(s.activeAddress);
    setHttpsPort(s.httpsPort);
    pinnedCert = s.serverCert;
    trueUid = !s.nvidiaHostSoftware;
}

void NvHTTP::abort()
{
    std::lock_guard<std::mutex> waitLocker(m_WaitLock);
    m_Aborted.store(true);
    for (QEventLoop* loop : m_Waits) {
        // The loop belongs to the waiting thread: it quits there.
        QMetaObject::invokeMethod(loop, "quit", Qt::QueuedConnection);
    }
}

void NvHTTP::setServerCert(QSslCertificate serverCert)
{
    pinnedCert = serverCert;
}

void NvHTTP::setAddress(NvAddress address)
{
    hostAddress = address;
    httpBaseUrl.setHost(address.address(), QUrl::DecodedMode);
    httpsBaseUrl.setHost(address.address(), QUrl::DecodedMode);
    httpBaseUrl.setPort(address.port());
}

void NvHTTP::setHttpsPort(unsigned short port)
{
    httpsBaseUrl.setPort(port);
}

void NvHTTP::setTrueUid(bool trueUid)
{
    this->trueUid = trueUid;
}

NvAddress NvHTTP::address()
{
    return hostAddress;
}

QSslCertificate NvHTTP::serverCert()
{
    return pinnedCert;
}

unsigned short NvHTTP::httpPort()
{
    return static_cast<unsigned short>(httpBaseUrl.port());
}

unsigned short NvHTTP::httpsPort()
{
    return static_cast<unsigned short>(httpsBaseUrl.port());
}

QString NvHTTP::getServerInfo(NvLogLevel logLevel, bool fastFail)
{
    int timeout = fastFail ? FAST_FAIL_TIMEOUT_MS : REQUEST_TIMEOUT_MS;
    QString serverInfo;

    m_LastServerInfoWasFallback = false;
    m_LastServerInfoWasAuthenticated = false;

    if (!pinnedCert.isNull() && httpsPort() != 0) {
        try {
            serverInfo = openConnectionToString(httpsBaseUrl, "serverinfo", QString(), timeout, logLevel);
            verifyResponseStatus(serverInfo);
            m_LastServerInfoWasAuthenticated = true;
            return serverInfo;
        }
        catch (const GfeHttpResponseException& e) {
            // Only a host that saw our certificate and refused it is asked
            // again in the clear: it no longer considers us paired. A host
            // that is not the one we paired with gets nothing more.
            if (e.getStatusCode() != 401 ||
                (m_LastTlsFailure != TlsFailure::None && m_LastTlsFailure != TlsFailure::ClientRefused)) {
                throw;
            }
        }

        serverInfo = openConnectionToString(httpBaseUrl, "serverinfo", QString(), timeout, logLevel);
        verifyResponseStatus(serverInfo);
        m_LastServerInfoWasFallback = true;
        return serverInfo;
    }

    serverInfo = openConnectionToString(httpBaseUrl, "serverinfo", QString(), timeout, logLevel);
    const NvXml::Reply reply(serverInfo);
    reply.verifyStatus();

    bool ok = false;
    uint port = reply.text("HttpsPort").toUInt(&ok);
    if (!ok || port == 0 || port > 65535) {
        port = kDefaultHttpsPort;
    }
    setHttpsPort(static_cast<unsigned short>(port));

    if (!pinnedCert.isNull()) {
        return getServerInfo(logLevel, fastFail);
    }
    return serverInfo;
}

void NvHTTP::startApp(QString verb, bool isGfe, int appId, PSTREAM_CONFIGURATION streamConfig, bool sops,
                      bool localAudio, int gamepadMask, bool persistGamepads, QString& rtspSessionUrl)
{
    QString query = launchQuery(isGfe, appId, *streamConfig, sops, localAudio, gamepadMask, persistGamepads);
    QString response = openConnectionToString(httpsBaseUrl, verb, query, LAUNCH_TIMEOUT_MS, LogVerbose);
    qInfo() << "Launch response:" << response;
    const NvXml::Reply reply(response);
    reply.verifyStatus();
    rtspSessionUrl = reply.text("sessionUrl0");
}

void NvHTTP::quitApp()
{
    QString response = openConnectionToString(httpsBaseUrl, "cancel", QString(), QUIT_TIMEOUT_MS, LogVerbose);
    qInfo() << "Quit response:" << response;
    verifyResponseStatus(response);

    // The host may accept the request and keep the game running anyway.
    if (getCurrentGame(getServerInfo(LogError, false)) != 0) {
        throw GfeHttpResponseException(599, "");
    }
}

QList<NvApp> NvHTTP::getAppList()
{
    QString appxml = openConnectionToString(httpsBaseUrl, "applist", QString(), REQUEST_TIMEOUT_MS, LogError);
    const NvXml::Reply reply(appxml);
    reply.verifyStatus();
    return reply.appList();
}

QImage NvHTTP::getBoxArt(int appId)
{
    QByteArray data = openConnection(httpsBaseUrl, "appasset",
                                     "appid=" + QString::number(appId) + "&AssetType=2&AssetIdx=0",
                                     REQUEST_TIMEOUT_MS, LogVerbose, kMaxBoxArtReplyBytes);

    QByteArray format = boxArtFormat(data);
    if (format.isEmpty()) {
        return QImage();
    }

    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setDecideFormatFromContent(false);
    reader.setAllocationLimit(kBoxArtAllocationLimitMiB);
    return reader.read();
}

void NvHTTP::verifyResponseStatus(QString xml)
{
    NvXml::verifyResponseStatus(xml);
}

QString NvHTTP::getXmlString(QString xml, QString tagName)
{
    return NvXml::getXmlString(xml, tagName);
}

QByteArray NvHTTP::getXmlStringFromHex(QString xml, QString tagName)
{
    return NvXml::getXmlStringFromHex(xml, tagName);
}

int NvHTTP::getCurrentGame(QString serverInfo)
{
    return NvXml::getCurrentGame(serverInfo);
}

QList<NvDisplayMode> NvHTTP::getDisplayModeList(QString serverInfo)
{
    return NvXml::getDisplayModeList(serverInfo);
}

QList<int> NvHTTP::parseQuad(QString quad)
{
    QList<int> ret;
    if (quad.isEmpty()) {
        return ret;
    }
    const QStringList parts = quad.split('.');
    for (const QString& part : parts) {
        ret.append(part.toInt());
    }
    return ret;
}

QString NvHTTP::openConnectionToString(QUrl baseUrl, QString command, QString arguments, int timeoutMs,
                                       NvLogLevel logLevel)
{
    const QByteArray body = openConnection(baseUrl, command, arguments, timeoutMs, logLevel, kMaxXmlReplyBytes);
    // A byte order mark at the start is skipped, as a text stream would.
    QStringDecoder decoder(QStringDecoder::Utf8);
    return decoder.decode(body);
}

QByteArray NvHTTP::openConnection(QUrl baseUrl, QString command, QString arguments, int timeoutMs,
                                  NvLogLevel logLevel)
{
    return openConnection(baseUrl, command, arguments, timeoutMs, logLevel, kMaxXmlReplyBytes);
}

QSslCertificate NvHTTP::fetchServerCertificate(const QUrl& url, int timeoutMs)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Offer no certificate: the host shows its own before it judges ours.
    config.setLocalCertificate(QSslCertificate());
    config.setPrivateKey(QSslKey());
    // Nothing is verified here; the pin is compared by the caller. Qt keeps
    // the certificate of a handshake the host broke off only when checking it
    // found a fault, so it is queried (never required to be valid) against no
    // trusted authority at all. Under VerifyNone it would be lost.
    config.setCaCertificates({});
    config.setPeerVerifyMode(QSslSocket::QueryPeer);
    config.setSslOption(QSsl::SslOptionDisableServerNameIndication, true);

    QSslSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.setSslConfiguration(config);
    socket.connectToHostEncrypted(url.host(), static_cast<quint16>(url.port()));
    // Without a bound the handshake could wait on a silent host for ever.
    // The outcome does not matter: the certificate has arrived either way.
    socket.waitForEncrypted(std::max(1000, timeoutMs > 0 ? timeoutMs : REQUEST_TIMEOUT_MS));
    QSslCertificate cert = socket.peerCertificate();
    socket.abort();
    return cert;
}

QByteArray NvHTTP::openConnection(QUrl baseUrl, QString command, QString arguments, int timeoutMs,
                                  NvLogLevel logLevel, qint64 maxBytes)
{
    m_LastTlsFailure = TlsFailure::None;
    if (m_Aborted.load()) {
        throw QtNetworkReplyException(QNetworkReply::OperationCanceledError, "Request aborted");
    }

    QUrl url(baseUrl);
    url.setPath("/" + command, QUrl::DecodedMode);

    // The unique id comes from the settings file: escaped, a '&' or '#' in
    // it cannot add parameters of its own or cut the query short.
    QUrlQuery common;
    const QString uniqueId = trueUid ? IdentityManager::get()->getUniqueId() : QString("0123456789ABCDEF");
    common.addQueryItem("uniqueid", QString::fromLatin1(QUrl::toPercentEncoding(uniqueId)));
    common.addQueryItem("uuid", QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex()));
    QString query = common.query(QUrl::FullyEncoded);
    if (!arguments.isEmpty()) {
        query += "&" + arguments;
    }
    url.setQuery(query, QUrl::TolerantMode);

    const bool https = url.scheme() == QLatin1String("https");

    QSslConfiguration sslConfig = IdentityManager::get()->getSslConfig();
    if (https && !pinnedCert.isNull()) {
        // A paired host is trusted through its pinned certificate alone, never
        // through a CA that happens to vouch for some other certificate.
        sslConfig.setCaCertificates({pinnedCert});
    }
    HttpGetRequest request(url, sslConfig, pinnedCert, maxBytes);

    // The deadline covers the whole request, however slowly the host sends.
    QEventLoop loop;
    connect(&request, &HttpGetRequest::finished, &loop, &QEventLoop::quit);
    if (QCoreApplication* application = QCoreApplication::instance()) {
        connect(application, &QCoreApplication::aboutToQuit, &loop, &QEventLoop::quit);
    }
    QTimer timer;
    if (timeoutMs != 0) {
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(timeoutMs);
    }

    if (logLevel >= LogVerbose) {
        qInfo() << "Executing request:" << withoutQuery(url);
    }
    request.start();

    bool aborted;
    {
        std::lock_guard<std::mutex> waitLocker(m_WaitLock);
        aborted = m_Aborted.load();
        if (!aborted) {
            m_Waits.push_back(&loop);
        }
    }
    if (!aborted && !request.isFinished()) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!aborted) {
        std::lock_guard<std::mutex> waitLocker(m_WaitLock);
        m_Waits.erase(std::find(m_Waits.begin(), m_Waits.end(), &loop));
        aborted = m_Aborted.load();
    }

    if (!request.isFinished()) {
        if (logLevel >= LogError) {
            qWarning() << "Aborting timed out request for" << withoutQuery(url);
        }
        request.abort();
    }

    const QNetworkReply::NetworkError error = request.error();
    if (error == QNetworkReply::NoError) {
        return request.body();
    }

    if (logLevel >= LogError) {
        qWarning() << command << "request failed with error:" << networkErrorName(error);
    }

    if (request.pinMismatch()) {
        m_LastTlsFailure = TlsFailure::PinMismatch;
        throw GfeHttpResponseException(401, "Server certificate mismatch");
    }
    if (request.overflow() == HttpGetRequest::Overflow::Body) {
        throw QtNetworkReplyException(QNetworkReply::UnknownContentError, "Response too large");
    }
    if (request.overflow() == HttpGetRequest::Overflow::Headers) {
        throw QtNetworkReplyException(QNetworkReply::ProtocolFailure, "Response headers too large");
    }
    if (error == QNetworkReply::OperationCanceledError && aborted) {
        throw QtNetworkReplyException(QNetworkReply::OperationCanceledError, "Request aborted");
    }
    if (error == QNetworkReply::OperationCanceledError) {
        throw QtNetworkReplyException(QNetworkReply::TimeoutError, "Request timed out");
    }

    if (https && !pinnedCert.isNull()) {
        // The host showed the pinned certificate and sent nothing back: a
        // TLS 1.3 host refuses our certificate only after the handshake
        // looked complete to us, with an alert on the first read. One that
        // just closes may have refused it too (its alert can be lost to the
        // reset our request causes), so both take the refusal's path, each
        // told as what happened.
        if (request.encrypted() && request.pinVerified() && !request.receivedReplyBytes()) {
            if (error == QNetworkReply::UnknownNetworkError) {
                m_LastTlsFailure = TlsFailure::ClientRefused;
                throw GfeHttpResponseException(401, "The host refused this client's certificate");
            }
            if (error == QNetworkReply::RemoteHostClosedError) {
                m_LastTlsFailure = TlsFailure::ClientRefused;
                throw GfeHttpResponseException(401, "The host closed the connection without replying");
            }
        }
        if (error == QNetworkReply::SslHandshakeFailedError) {
            // A TLS 1.2 host refuses our certificate before Qt reports how it
            // checked the host's, so the host's certificate is fetched on a
            // handshake of our own before the failure counts as a refusal.
            const QSslCertificate seen = request.pinVerified() ? pinnedCert : fetchServerCertificate(url, timeoutMs);
            if (!seen.isNull() && seen == pinnedCert) {
                m_LastTlsFailure = TlsFailure::ClientRefused;
                throw GfeHttpResponseException(401, "The host refused this client's certificate");
            }
            if (!seen.isNull()) {
                m_LastTlsFailure = TlsFailure::PinMismatch;
                throw GfeHttpResponseException(401, "Server certificate mismatch");
            }
            m_LastTlsFailure = TlsFailure::Other;
            throw GfeHttpResponseException(401, "The TLS handshake with the host failed");
        }
    }
    if (error == QNetworkReply::SslHandshakeFailedError) {
        throw GfeHttpResponseException(401, "The TLS handshake with the host failed");
    }

    throw QtNetworkReplyException(error, request.errorString());
}
