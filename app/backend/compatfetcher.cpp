/*
 * Downloads the newest supported host version as a short text, keeps it in the settings and judges
 * host versions against it. The two halves meet only in that setting: isGfeVersionSupported() is
 * static, sends nothing and uses what the last successful download stored, possibly in an earlier
 * run. A failed download leaves the stored value alone. Whenever the versions cannot be compared,
 * the answer is that the host is supported.
 */
#include "backend/compatfetcher.h"

#include <QMetaEnum>
#include <QNetworkRequest>
#include <QSettings>
#include <QUrl>
#include <QtDebug>

#define COMPAT_PATH "/compatibility/v1"

CompatFetcher::CompatFetcher(QObject* parent)
    : QObject(parent), m_Nam(new QNetworkAccessManager(this))
{
    m_Nam->setStrictTransportSecurityEnabled(true);
    m_Nam->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    connect(m_Nam, &QNetworkAccessManager::finished, this, &CompatFetcher::handleCompatInfoFetched);
}

void CompatFetcher::start()
{
    // The manager is null once a reply has been handled.
    if (m_Nam == nullptr) {
        return;
    }

    QString server = QSettings().value(kServerSettingKey, QString(kDefaultServer)).toString();
    while (server.endsWith('/')) {
        server.chop(1);
    }
    QNetworkRequest request(QUrl(server + COMPAT_PATH, QUrl::TolerantMode));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    QNetworkReply* reply = m_Nam->get(request);

    // The version text is tiny; a body that keeps growing is not one.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        // The total is -1 while the length is unknown; then only the received count can trip the
        // limit. The abort reaches the handler as an error, so nothing is stored.
        if (received > kMaxReplyBytes || total > kMaxReplyBytes) {
            reply->abort();
        }
    });
}

void CompatFetcher::handleCompatInfoFetched(QNetworkReply* reply)
{
    m_Nam->deleteLater();
    m_Nam = nullptr;

    QNetworkReply::NetworkError error = reply->error();
    QByteArray body;
    if (error == QNetworkReply::NoError) {
        body = reply->read(kMaxReplyBytes + 1);
        if (body.size() > kMaxReplyBytes) {
            // Treating an oversized body as a network error sends it down the failure path, which
            // keeps the stored version.
            error = QNetworkReply::UnknownContentError;
        }
    }

    if (error == QNetworkReply::NoError) {
        reply->deleteLater();
        QString version = QString::fromUtf8(body).trimmed();
        // An empty body is stored as an empty text, which the check below takes as no data.
        QSettings().setValue(kVersionSettingKey, version);
        qInfo() << "Latest supported GFE server:" << version;
    }
    else {
        qWarning() << "Failed to download latest compatibility data:"
                   << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
        reply->deleteLater();
    }
}

bool CompatFetcher::isGfeVersionSupported(QString gfeVersion)
{
    if (gfeVersion.trimmed().isEmpty()) {
        return true;
    }

    QString latestSupportedVersion = QSettings().value(kVersionSettingKey).toString();
    if (latestSupportedVersion.isEmpty()) {
        return true;
    }

    QStringList latestParts = latestSupportedVersion.split('.');
    QStringList hostParts = gfeVersion.split('.');

    if (hostParts.size() < 2) {
        qWarning() << "Failed to parse GFE version:" << gfeVersion;
        return true;
    }
    if (latestParts.size() < 2) {
        qWarning() << "Failed to parse latest supported version:" << latestSupportedVersion;
        return true;
    }

    // Has no bound of its own: it returns at the latest when both lists are used up. A missing
    // part stays 0, so 3.20 equals 3.20.0.
    for (int i = 0;; i++) {
        int hostNum = 0;
        int latestNum = 0;
        bool ok = true;

        if (i < hostParts.size()) {
            hostNum = hostParts[i].toInt(&ok);
            // toInt() accepts a minus sign, hence the separate test for negative numbers.
            if (!ok || hostNum < 0) {
                qWarning() << "Failed to parse GFE version:" << gfeVersion;
                return true;
            }
        }
        if (i < latestParts.size()) {
            latestNum = latestParts[i].toInt(&ok);
            if (!ok || latestNum < 0) {
                qWarning() << "Failed to parse latest supported version:" << latestSupportedVersion;
                return true;
            }
        }
        if (i >= hostParts.size() && i >= latestParts.size()) {
            return true;
        }
        if (hostNum < latestNum) {
            return true;
        }
        // The first differing part decides: host 3.20.5 against latest 3.19.9 stops at 20 over 19
        // and is unsupported, while 3.9.99 against 3.20 has already returned true at 9 under 20.
        if (hostNum > latestNum) {
            qWarning() << "GFE version" << gfeVersion << "is not supported by this version of Quorvalen";
            return false;
        }
    }
}
