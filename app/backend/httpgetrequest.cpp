/*
 * Sends one GET and parses the reply as it arrives, in a state machine driven by socket signals.
 * start() connects, and sendRequest() runs once the connection, or for https the TLS session and
 * pin check, is ready. onReadyRead() then moves bytes into m_Buffer, and consume() takes them from
 * m_Pos on, with m_Stage saying what comes next and headEnded() choosing how the body is framed.
 * Every outcome ends in finish(), errors by way of fail(), and m_Finished makes the first outcome
 * the only one, so finished() is emitted once.
 */
#include "backend/httpgetrequest.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>

namespace {

// What one read takes from the socket.
const qint64 kReadChunk = 64 * 1024;
// A chunk-size line (size and extensions) or the end of a chunk.
const qint64 kMaxChunkLine = 4096;

// The codes Qt's network access manager gives for a host's HTTP status.
QNetworkReply::NetworkError errorForStatus(int status)
{
    switch (status) {
    case 400:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        // Codes without a case of their own: 502 becomes UnknownServerError, 422
        // UnknownContentError.
        return status > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
    }
}

// ... and for what ended a connection.
QNetworkReply::NetworkError errorForSocket(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
        return QNetworkReply::SslHandshakeFailedError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

bool allDigits(const QByteArray& text)
{
    // An empty text is refused, so a Content-Length without a value does not pass as a number.
    if (text.isEmpty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Needed beside toLongLong(), which would also take a sign: "-1a" parses as a number but is no
// chunk size.
bool allHexDigits(const QByteArray& text)
{
    if (text.isEmpty()) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

} // namespace

HttpGetRequest::HttpGetRequest(const QUrl& url, const QSslConfiguration& tlsConfig, const QSslCertificate& pinnedCert,
                               qint64 maxBodyBytes, QObject* parent)
    : QObject(parent), m_Url(url), m_TlsConfig(tlsConfig), m_PinnedCert(pinnedCert), m_MaxBodyBytes(maxBodyBytes),
      m_Https(url.scheme() == QLatin1String("https"))
{
}

HttpGetRequest::~HttpGetRequest()
{
    if (m_Socket != nullptr) {
        // abort() can emit disconnected() at once; without this the signal would reach an object
        // that is being destroyed.
        m_Socket->disconnect(this);
        m_Socket->abort();
    }
}

void HttpGetRequest::start()
{
    const QString host = m_Url.host();
    // The scheme's default port applies only when the URL names none.
    const quint16 port = static_cast<quint16>(m_Url.port(m_Https ? 443 : 80));

    if (m_Https) {
        auto* socket = new QSslSocket(this);
        QSslConfiguration config = m_TlsConfig;
        // Only HTTP/1.1 is offered in the TLS handshake, since the parser below cannot read HTTP/2
        // frames.
        config.setAllowedNextProtocols({QByteArray(QSslConfiguration::NextProtocolHttp1_1)});
        socket->setSslConfiguration(config);
        // The https path waits for encrypted(), not connected(), so the request never goes out
        // before the TLS session stands.
        connect(socket, &QSslSocket::encrypted, this, &HttpGetRequest::onEncrypted);
        connect(socket, qOverload<const QList<QSslError>&>(&QSslSocket::sslErrors), this,
                &HttpGetRequest::onSslErrors);
        m_Socket = socket;
    }
    else {
        m_Socket = new QTcpSocket(this);
        connect(m_Socket, &QTcpSocket::connected, this, &HttpGetRequest::onConnected);
    }
    // Connects straight to the host, whatever proxy the application has set.
    m_Socket->setProxy(QNetworkProxy::NoProxy);
    // No read buffer limit: a TLS socket with one can leave the end of a
    // reply undecrypted when the host closes right after it. Each readyRead
    // is drained at once, so the socket holds what one wake-up brought.
    connect(m_Socket, &QTcpSocket::readyRead, this, &HttpGetRequest::onReadyRead);
    // One closed connection can raise both of these signals; the handlers check m_Finished, so the
    // second changes nothing.
    connect(m_Socket, &QTcpSocket::errorOccurred, this, &HttpGetRequest::onSocketError);
    connect(m_Socket, &QTcpSocket::disconnected, this, &HttpGetRequest::onDisconnected);

    if (m_Https) {
        static_cast<QSslSocket*>(m_Socket)->connectToHostEncrypted(host, port);
    }
    else {
        m_Socket->connectToHost(host, port);
    }
}

// Emits finished() before it returns, unless the request had already finished; then it does
// nothing and the earlier result stays.
void HttpGetRequest::abort()
{
    fail(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
}

void HttpGetRequest::onConnected()
{
    sendRequest();
}

void HttpGetRequest::onSslErrors(const QList<QSslError>& errors)
{
    // With no pinned certificate the errors are not ignored, so Qt ends the handshake and
    // onSocketError() reports it.
    if (m_Finished || m_PinnedCert.isNull()) {
        return;
    }
    for (const QSslError& error : errors) {
        // One error that names another certificate, or none, is enough to leave the whole list
        // standing, and the handshake then fails.
        if (error.certificate() != m_PinnedCert) {
            m_PinMismatch = true;
            return;
        }
    }
    // Only the host's self-signed certificate, the one we pinned, is wrong
    // in the eyes of ordinary checks.
    m_PinVerified = true;
    // Works only from within the sslErrors() signal, so that connection must stay a direct one.
    static_cast<QSslSocket*>(m_Socket)->ignoreSslErrors(errors);
}

void HttpGetRequest::onEncrypted()
{
    if (m_Finished) {
        return;
    }
    m_Encrypted = true;
    // A certificate that passes the ordinary checks raises no sslErrors(), so a valid certificate
    // other than the pinned one is caught only here.
    if (!m_PinnedCert.isNull()) {
        // Checked before a single byte of the request is sent.
        if (static_cast<QSslSocket*>(m_Socket)->peerCertificate() == m_PinnedCert) {
            m_PinVerified = true;
        }
        else {
            m_PinMismatch = true;
            fail(QNetworkReply::SslHandshakeFailedError, QStringLiteral("Server certificate mismatch"));
            return;
        }
    }
    sendRequest();
}

void HttpGetRequest::sendRequest()
{
    const QString host = m_Url.host();
    QByteArray hostHeader;
    QHostAddress literal;
    // Succeeds only for a literal address. An IPv6 one needs brackets, as in "[::1]:8080", or its
    // colons would run into the port's; a host name is sent in its ASCII form instead.
    if (literal.setAddress(host)) {
        hostHeader = literal.protocol() == QAbstractSocket::IPv6Protocol ? "[" + host.toLatin1() + "]"
                                                                         : host.toLatin1();
    }
    else {
        hostHeader = QUrl::toAce(host);
    }
    // port() is -1 when the URL names no port, and the header then leaves it out too.
    if (m_Url.port() != -1) {
        hostHeader += ":" + QByteArray::number(m_Url.port());
    }

    // Leaves the path and query. Full encoding keeps spaces and line breaks out of the request
    // line, where they would end the target early.
    QByteArray target = m_Url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment |
                                         QUrl::FullyEncoded);
    // A URL without a path leaves an empty target or just "?a=1"; they become "/" and "/?a=1".
    if (!target.startsWith('/')) {
        target.prepend('/');
    }

    // What Qt's network access manager sent, but for the encodings: this
    // end decodes none, and it closes the connection after the reply.
    const QByteArray request = "GET " + target + " HTTP/1.1\r\n" + "Host: " + hostHeader + "\r\n" +
                               "Connection: close\r\n"
                               "Accept-Encoding: identity\r\n"
                               "Accept-Language: en-US,*\r\n"
                               "User-Agent: Mozilla/5.0\r\n"
                               "\r\n";
    m_Socket->write(request);
}

void HttpGetRequest::onReadyRead()
{
    while (!m_Finished && m_Socket->bytesAvailable() > 0) {
        const QByteArray data = m_Socket->read(kReadChunk);
        if (data.isEmpty()) {
            break;
        }
        m_ReceivedReplyBytes = true;
        m_Buffer.append(data);
        // The request has finished and finish() has emptied the buffer, so there is nothing left
        // to trim.
        if (!consume()) {
            return;
        }
        // Drops what was consumed and keeps an incomplete line for the next read. This way the
        // buffer holds little more than one unfinished line and one read.
        m_Buffer.remove(0, m_Pos);
        m_Pos = 0;
    }
}

void HttpGetRequest::onSocketError(QAbstractSocket::SocketError error)
{
    if (m_Finished) {
        return;
    }
    m_SocketError = error;
    // A close by the host is not yet a failure, since it is also how a body without a stated
    // length ends; connectionEnded() tells the two apart.
    if (error == QAbstractSocket::RemoteHostClosedError) {
        connectionEnded();
        return;
    }
    fail(errorForSocket(error), m_Socket->errorString());
}

void HttpGetRequest::onDisconnected()
{
    connectionEnded();
}

void HttpGetRequest::connectionEnded()
{
    if (m_Finished) {
        return;
    }
    // Whatever arrived before the end is still read.
    onReadyRead();
    // The bytes just drained may have completed the reply, or broken a rule; either way the result
    // is set.
    if (m_Finished) {
        return;
    }
    // disconnected() can come without an error before it; the cause is then recorded as a close by
    // the host.
    if (m_SocketError == QAbstractSocket::UnknownSocketError) {
        m_SocketError = QAbstractSocket::RemoteHostClosedError;
    }
    // Only a body framed by the close is complete here. With a Content-Length of 100 and 60 bytes
    // received, the request fails instead.
    if (m_Stage == Stage::Body && m_Framing == Framing::UntilClose) {
        finish();
    }
    else if (!m_ReceivedReplyBytes) {
        fail(QNetworkReply::RemoteHostClosedError, QStringLiteral("The host closed the connection without replying"));
    }
    else {
        fail(QNetworkReply::RemoteHostClosedError,
             QStringLiteral("The host closed the connection before its reply was complete"));
    }
}

// Each pass takes one line or one run of body bytes and may change m_Stage. It returns true when
// it needs more bytes from the socket and false when the request has finished, so callers must
// stop on false.
bool HttpGetRequest::consume()
{
    for (;;) {
        QByteArray line;
        switch (m_Stage) {
        case Stage::Head:
            // The limit is what earlier head lines left over: after 60000 bytes, 5536 of the 65536
            // remain.
            if (!takeLine(line, kMaxHeaderBytes - m_HeadBytes, true)) {
                // takeLine() returns false both for a line still incomplete and for one that
                // failed the request; m_Finished tells which.
                return !m_Finished;
            }
            if (!headLine(line)) {
                return false;
            }
            break;

        case Stage::Trailers:
            if (!takeLine(line, kMaxHeaderBytes - m_HeadBytes, true)) {
                return !m_Finished;
            }
            // Trailer fields are read only to find the empty line that ends the reply; their
            // contents are dropped, but their bytes count against the header limit.
            if (line.isEmpty()) {
                finish();
                return false;
            }
            break;

        case Stage::Body:
        case Stage::ChunkData: {
            const qint64 available = m_Buffer.size() - m_Pos;
            if (available == 0) {
                return true;
            }
            qint64 take = available;
            if (m_Stage == Stage::ChunkData) {
                // Stops at the chunk's end, because what follows is the line break and the next
                // size line, not body. With 10 bytes remaining and 16 arrived, it takes 10.
                take = qMin(available, m_ChunkRemaining);
            }
            else if (m_Framing == Framing::Length) {
                // Bytes beyond the stated length never reach the body: with a length of 100, 90
                // held and 30 arrived, it takes 10 and the request finishes.
                take = qMin(available, m_ContentLength - m_Body.size());
            }
            if (!appendBody(m_Buffer.constData() + m_Pos, take)) {
                return false;
            }
            m_Pos += take;
            if (m_Stage == Stage::ChunkData) {
                m_ChunkRemaining -= take;
                if (m_ChunkRemaining == 0) {
                    m_Stage = Stage::ChunkDataEnd;
                }
            }
            else if (m_Framing == Framing::Length && m_Body.size() == m_ContentLength) {
                finish();
                return false;
            }
            break;
        }

        case Stage::ChunkSize: {
            if (!takeLine(line, kMaxChunkLine, false)) {
                return !m_Finished;
            }
            const qsizetype extension = line.indexOf(';');
            // Anything from the semicolon on is an extension and is ignored: "1a;x=1" gives "1a",
            // a chunk of 26 bytes.
            const QByteArray sizeText = (extension >= 0 ? line.left(extension) : line).trimmed();
            bool ok = false;
            const qint64 size = sizeText.toLongLong(&ok, 16);
            // The digit check refuses signs and an empty size; ok is false when the number does
            // not fit in 64 bits.
            if (!allHexDigits(sizeText) || !ok) {
                fail(QNetworkReply::ProtocolFailure, QStringLiteral("The host sent a malformed chunk"));
                return false;
            }
            if (size == 0) {
                m_Stage = Stage::Trailers;
            }
            else if (size > m_MaxBodyBytes - m_Body.size()) {
                m_Overflow = Overflow::Body;
                fail(QNetworkReply::UnknownContentError, QStringLiteral("Response too large"));
                return false;
            }
            else {
                m_ChunkRemaining = size;
                m_Stage = Stage::ChunkData;
            }
            break;
        }

        case Stage::ChunkDataEnd:
            if (!takeLine(line, kMaxChunkLine, false)) {
                return !m_Finished;
            }
            // Chunk data must be followed directly by a line break; other text here means the
            // announced size did not match the data.
            if (!line.isEmpty()) {
                fail(QNetworkReply::ProtocolFailure, QStringLiteral("The host sent a malformed chunk"));
                return false;
            }
            m_Stage = Stage::ChunkSize;
            break;

        case Stage::Done:
            return false;
        }
    }
}

// The next line (without its CR LF) when it is complete; fails the request
// when it cannot end within limit bytes.
bool HttpGetRequest::takeLine(QByteArray& line, qint64 limit, bool countsAsHead)
{
    const qsizetype end = m_Buffer.indexOf('\n', m_Pos);
    // The length includes the line feed. For an unfinished line it is what has arrived so far, so
    // an endless line fails as soon as it passes the limit: with 4096, at 4097 bytes without a
    // line feed.
    const qint64 length = end < 0 ? m_Buffer.size() - m_Pos : end + 1 - m_Pos;
    if (length > limit) {
        if (countsAsHead) {
            m_Overflow = Overflow::Headers;
            fail(QNetworkReply::ProtocolFailure, QStringLiteral("Response headers too large"));
        }
        else {
            fail(QNetworkReply::ProtocolFailure, QStringLiteral("The host sent a malformed chunk"));
        }
        return false;
    }
    if (end < 0) {
        return false;
    }
    line = m_Buffer.mid(m_Pos, end - m_Pos);
    // A line that ends in a bare line feed is accepted as well.
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    m_Pos = end + 1;
    // Counted only once the line is complete, since an unfinished one is measured again from its
    // start on the next call.
    if (countsAsHead) {
        m_HeadBytes += length;
    }
    return true;
}

bool HttpGetRequest::headLine(const QByteArray& line)
{
    if (!m_StatusLineSeen) {
        // "HTTP/1.1 200 OK"
        const qsizetype space = line.indexOf(' ');
        const QByteArray code = space < 0 ? QByteArray() : line.mid(space + 1, 3);
        // In "HTTP/1.1 200 OK" the space is at 8, the code at 9 to 11, and position 12 must be a
        // space or past the end. So "HTTP/1.1 200" passes and "HTTP/1.1 2000" does not.
        if (!line.startsWith("HTTP/") || code.size() != 3 || !allDigits(code) ||
            (line.size() > space + 4 && line[space + 4] != ' ')) {
            fail(QNetworkReply::ProtocolFailure, QStringLiteral("The host's reply is not HTTP"));
            return false;
        }
        m_StatusLineSeen = true;
        m_HttpStatus = code.toInt();
        // Empty when the status line stops after the code.
        m_ReasonPhrase = line.mid(space + 5).trimmed();
        return true;
    }

    if (line.isEmpty()) {
        return headEnded();
    }
    if (line.startsWith(' ') || line.startsWith('\t')) {
        // A folded continuation of the previous field; none we read is folded.
        return true;
    }
    const qsizetype colon = line.indexOf(':');
    // A line without a colon, or with nothing before it, is skipped rather than failing the reply.
    if (colon <= 0) {
        return true;
    }
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "content-length") {
        bool ok = false;
        const qint64 length = value.toLongLong(&ok);
        // A repeated Content-Length must agree with the first, because two values would leave the
        // body's end unclear: 5 and 5 pass, 5 and 6 fail. A value of -1 means none has been seen.
        if (!allDigits(value) || !ok || (m_ContentLength >= 0 && m_ContentLength != length)) {
            fail(QNetworkReply::ProtocolFailure, QStringLiteral("The host sent an invalid Content-Length"));
            return false;
        }
        m_ContentLength = length;
    }
    else if (name == "transfer-encoding") {
        // Repeated fields are joined in order, so "gzip" and then "chunked" become "gzip,chunked",
        // which headEnded() refuses.
        m_TransferEncoding += (m_TransferEncoding.isEmpty() ? "" : ",") + value.toLower();
    }
    else if (name == "content-encoding") {
        m_ContentEncoding += (m_ContentEncoding.isEmpty() ? "" : ",") + value.toLower();
    }
    return true;
}

// Runs at the empty line after the headers and picks the framing and the next stage, or ends the
// request when no body is to be read.
bool HttpGetRequest::headEnded()
{
    if (m_HttpStatus >= 100 && m_HttpStatus < 200) {
        if (m_HttpStatus == 101) {
            fail(QNetworkReply::ProtocolFailure, QStringLiteral("The host switched protocols"));
            return false;
        }
        // An interim reply; the final one follows, and its head shares the limit.
        m_StatusLineSeen = false;
        // The interim reply's fields must not frame the final body or clash with its
        // Content-Length. m_HeadBytes is left as it is, so a run of interim replies still meets
        // the limit.
        m_HttpStatus = 0;
        m_ContentLength = -1;
        m_TransferEncoding.clear();
        m_ContentEncoding.clear();
        return true;
    }

    // The error reply's body is not read. Redirects are not followed: a 302 goes on like a 200 and
    // ends without an error, so only httpStatus() shows it.
    if (m_HttpStatus >= 400) {
        fail(errorForStatus(m_HttpStatus), QStringLiteral("Error transferring %1 - server replied: %2")
                                               .arg(m_Url.toString(), QString::fromLatin1(m_ReasonPhrase)));
        return false;
    }
    // These statuses carry no body whatever their headers say; waiting for one would last until
    // the host closed.
    if (m_HttpStatus == 204 || m_HttpStatus == 304) {
        finish();
        return false;
    }
    if (!m_ContentEncoding.isEmpty() && m_ContentEncoding != "identity") {
        fail(QNetworkReply::ProtocolFailure, QStringLiteral("The host sent an encoding that was not asked for"));
        return false;
    }

    // Looked at before Content-Length, so a reply with both is read as chunked and the length is
    // not used.
    if (!m_TransferEncoding.isEmpty()) {
        if (m_TransferEncoding != "chunked") {
            fail(QNetworkReply::ProtocolFailure, QStringLiteral("The host sent an unsupported transfer encoding"));
            return false;
        }
        m_Framing = Framing::Chunked;
        m_Stage = Stage::ChunkSize;
    }
    else if (m_ContentLength >= 0) {
        // A length over the limit is refused at once, before any of the body is stored.
        if (m_ContentLength > m_MaxBodyBytes) {
            m_Overflow = Overflow::Body;
            fail(QNetworkReply::UnknownContentError, QStringLiteral("Response too large"));
            return false;
        }
        m_Framing = Framing::Length;
        m_Stage = Stage::Body;
        // Must finish here: the Body stage acts only on arriving bytes, and none will come, so the
        // later close would count as a failure.
        if (m_ContentLength == 0) {
            finish();
            return false;
        }
    }
    else {
        // With neither header the body runs until the host closes, and the size check in
        // appendBody() is its only bound.
        m_Framing = Framing::UntilClose;
        m_Stage = Stage::Body;
    }
    return true;
}

bool HttpGetRequest::appendBody(const char* data, qint64 length)
{
    // Keeps m_Body within m_MaxBodyBytes. A piece that does not fit fails the request as a whole;
    // it is not cut to size.
    if (length > m_MaxBodyBytes - m_Body.size()) {
        m_Overflow = Overflow::Body;
        fail(QNetworkReply::UnknownContentError, QStringLiteral("Response too large"));
        return false;
    }
    m_Body.append(data, length);
    return true;
}

void HttpGetRequest::finish()
{
    if (m_Finished) {
        return;
    }
    // Set before anything else, so calls that come back in from a slot or a late socket signal
    // find the request finished.
    m_Finished = true;
    m_Stage = Stage::Done;
    m_Buffer.clear();
    m_Pos = 0;
    if (m_Socket != nullptr) {
        // Not from within the socket's own signal: it is closed on the way out.
        m_Socket->disconnect(this);
        // The call waits for the event loop, and Qt drops it if the socket is destroyed first.
        QMetaObject::invokeMethod(m_Socket, &QTcpSocket::abort, Qt::QueuedConnection);
    }
    // Comes last, so a slot that reads error() or body() sees the final result.
    emit finished();
}

void HttpGetRequest::fail(QNetworkReply::NetworkError error, const QString& text)
{
    if (m_Finished) {
        return;
    }
    // Error and text are stored before finish(), which emits the signal. The body is emptied so
    // that a partial one cannot be taken for the reply.
    m_Error = error;
    m_ErrorString = text;
    m_Body.clear();
    finish();
}
