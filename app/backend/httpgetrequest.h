#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QUrl>

class QTcpSocket;

// One HTTP/1.1 GET to a host, on a TCP or TLS connection of its own, that
// counts every byte the host sends. Qt's network access manager keeps
// response headers without any limit and reports nothing until they end, so
// a host could fill memory with one endless header; here the status line
// and headers together (interim replies and chunk trailers included) may
// take kMaxHeaderBytes, the body the caller's limit. Nothing else is kept.
//
// Lives on the thread that made it; its signals need that thread's event
// loop. Transport failures are reported with the QNetworkReply error codes
// the network access manager would have given, HTTP statuses from 400 on
// as errors with the manager's codes and texts; the caller checks a pinned
// certificate through pinVerified() / pinMismatch().
class HttpGetRequest : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 kMaxHeaderBytes = 64 * 1024;

    // An https URL gets a TLS session with tlsConfig; with a pinnedCert,
    // certificate errors naming only that certificate are ignored and any
    // other certificate ends the request before the request is sent.
    HttpGetRequest(const QUrl& url, const QSslConfiguration& tlsConfig, const QSslCertificate& pinnedCert,
                   qint64 maxBodyBytes, QObject* parent = nullptr);
    ~HttpGetRequest() override;

    // Connects; finished() follows from the event loop.
    void start();
    // Ends an unfinished request now with OperationCanceledError.
    void abort();

    bool isFinished() const { return m_Finished; }
    QNetworkReply::NetworkError error() const { return m_Error; }
    QString errorString() const { return m_ErrorString; }
    // What ended the connection when it failed (UnknownSocketError otherwise).
    QAbstractSocket::SocketError socketError() const { return m_SocketError; }
    // The host's final HTTP status; 0 when no status line arrived.
    int httpStatus() const { return m_HttpStatus; }
    // Whether any byte of a reply arrived (after the TLS session, if any).
    bool receivedReplyBytes() const { return m_ReceivedReplyBytes; }
    QByteArray body() const { return m_Body; }

    bool encrypted() const { return m_Encrypted; }
    // The host presented the pinned certificate / another one.
    bool pinVerified() const { return m_PinVerified; }
    bool pinMismatch() const { return m_PinMismatch; }

    enum class Overflow { None, Headers, Body };
    Overflow overflow() const { return m_Overflow; }

signals:
    void finished();

private:
    enum class Stage { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailers, Done };
    enum class Framing { None, Length, Chunked, UntilClose };

    void onConnected();
    void onEncrypted();
    void onSslErrors(const QList<QSslError>& errors);
    void onReadyRead();
    void onSocketError(QAbstractSocket::SocketError error);
    void onDisconnected();

    void sendRequest();
    // Consumes what has arrived; false once the request has finished.
    bool consume();
    bool takeLine(QByteArray& line, qint64 limit, bool countsAsHead);
    bool headLine(const QByteArray& line);
    bool headEnded();
    bool appendBody(const char* data, qint64 length);
    void finish();
    void fail(QNetworkReply::NetworkError error, const QString& text);
    void connectionEnded();

    QUrl m_Url;
    QSslConfiguration m_TlsConfig;
    QSslCertificate m_PinnedCert;
    qint64 m_MaxBodyBytes;
    bool m_Https;
    QTcpSocket* m_Socket = nullptr;

    bool m_Finished = false;
    QNetworkReply::NetworkError m_Error = QNetworkReply::NoError;
    QString m_ErrorString;
    QAbstractSocket::SocketError m_SocketError = QAbstractSocket::UnknownSocketError;
    bool m_Encrypted = false;
    bool m_PinVerified = false;
    bool m_PinMismatch = false;
    Overflow m_Overflow = Overflow::None;

    // What arrived and is not consumed yet, from m_Pos on.
    QByteArray m_Buffer;
    qsizetype m_Pos = 0;
    bool m_ReceivedReplyBytes = false;
    qint64 m_HeadBytes = 0;
    Stage m_Stage = Stage::Head;
    bool m_StatusLineSeen = false;
    int m_HttpStatus = 0;
    QByteArray m_ReasonPhrase;
    Framing m_Framing = Framing::None;
    qint64 m_ContentLength = -1;
    QByteArray m_TransferEncoding;
    QByteArray m_ContentEncoding;
    qint64 m_ChunkRemaining = 0;
    QByteArray m_Body;
};
