/*
 * Downloads the gamepad mapping database over HTTPS into the cache. The start method sends the
 * request, made conditional on the cached copy's age, and returns; the event loop then runs the
 * size checks and finally handleMappingListFetched, which writes the cache. m_ReplyTooLarge tells
 * that handler why a reply was aborted. The handler also clears m_Nam, so a later start does
 * nothing.
 */
#include "settings/mappingfetcher.h"

#include "settings/mappingmanager.h"
#include "settings/path.h"

#include <QDateTime>
#include <QNetworkRequest>
#include <QSettings>
#include <QUrl>
#include <QtDebug>

MappingFetcher::MappingFetcher(QObject* parent) : QObject(parent), m_Nam(new QNetworkAccessManager(this))
{
    m_Nam->setStrictTransportSecurityEnabled(true);
    // Redirects may not drop from HTTPS to HTTP, so the scheme check in start holds for the whole
    // chain.
    m_Nam->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    connect(m_Nam, &QNetworkAccessManager::finished, this, &MappingFetcher::handleMappingListFetched);
}

void MappingFetcher::start()
{
    if (m_Nam == nullptr) {
        return;
    }

    QString server = QSettings().value(kServerSettingKey, QString(kDefaultServer)).toString();
    while (server.endsWith('/')) {
        server.chop(1);
    }
    const QUrl url(server + kDatabasePath, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != "https") {
        qWarning() << "Gamepad mapping download needs an HTTPS server, not" << server;
        return;
    }

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);

    const QFileInfo cached = Path::getCacheFileInfo(MappingManager::kDatabaseFile);
    if (cached.exists()) {
        const QDateTime modified = cached.lastModified().toUTC();
        // The file's time goes out as If-Modified-Since, letting the server answer 304 instead of
        // sending the data again.
        if (cached.size() > 0 && modified <= QDateTime::currentDateTimeUtc()) {
            request.setHeader(QNetworkRequest::IfModifiedSinceHeader, modified);
        }
        else {
            // An empty copy or one from the future would keep a good
            // download away for good.
            Path::deleteCacheFile(MappingManager::kDatabaseFile);
        }
    }

    limitReplySize(m_Nam->get(request));
}

void MappingFetcher::limitReplySize(QNetworkReply* reply)
{
    // Cut off as soon as the reply shows it is too large: announced by its
    // length, or once more than the limit waits to be read (a reply without
    // a length can go on for ever).
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (!m_ReplyTooLarge && length.isValid() && length.toLongLong() > kMaxDatabaseBytes) {
            // Set before abort, which can emit finished right away; the handler then reports the
            // size and not a cancelled request.
            m_ReplyTooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        // Nothing is read before the end, so bytesAvailable covers all that has arrived so far.
        if (!m_ReplyTooLarge && reply->isRunning() && reply->bytesAvailable() > kMaxDatabaseBytes) {
            m_ReplyTooLarge = true;
            reply->abort();
        }
    });
}

void MappingFetcher::handleMappingListFetched(QNetworkReply* reply)
{
    // Deletion is deferred because the manager is still emitting this signal and owns the reply
    // used below.
    m_Nam->deleteLater();
    m_Nam = nullptr;

    if (m_ReplyTooLarge) {
        qWarning() << "Failed to download updated gamepad mappings: larger than" << kMaxDatabaseBytes << "bytes";
        reply->deleteLater();
        return;
    }

    if (reply->error() != QNetworkReply::NoError) {
        qWarning() << "Failed to download updated gamepad mappings:" << reply->error();
        reply->deleteLater();
        return;
    }

    reply->deleteLater();

    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 304) {
        qInfo() << "Gamepad mappings are up to date";
        return;
    }

    // The whole body may have arrived before a size check could stop it.
    const QByteArray body = reply->read(kMaxDatabaseBytes + 1);
    // One byte more than the limit was requested, so a body of exactly the limit passes and a
    // longer one shows.
    if (body.size() > kMaxDatabaseBytes) {
        qWarning() << "Failed to download updated gamepad mappings: larger than" << kMaxDatabaseBytes << "bytes";
        return;
    }
    if (!body.isEmpty() && !Path::writeCacheFile(MappingManager::kDatabaseFile, body)) {
        return;
    }
    qInfo() << "Downloaded updated gamepad mappings";
}
