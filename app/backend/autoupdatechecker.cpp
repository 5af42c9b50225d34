/*
 * Fetches a JSON manifest over HTTPS and emits onUpdateAvailable when the first entry that fits
 * this build and kernel has a higher version than kCurrentVersion. start() sends the request,
 * limitReplySize() watches it arrive, and the manager's finished signal passes it to the handler,
 * which picks an entry and compares. m_ReplyTooLarge carries the reason for an abort from the
 * watchers to the handler. The handler gives up the network manager whatever the outcome, so
 * start() does nothing from then on. Failures are only logged.
 */
#include "backend/autoupdatechecker.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSettings>
#include <QSysInfo>
#include <QUrl>
#include <QtDebug>

namespace {

const char* const kCurrentVersion = "6.1.0";

// Dotted numbers, optionally followed by a suffix such as "-beta": nothing
// that could read as markup when it is shown.
bool isPlainVersion(const QString& version)
{
    // "6.2.0" and "6.2.0-beta" match; "v6.2" and "6..2" do not, since each dot before the suffix
    // needs digits on both sides.
    static const QRegularExpression pattern(QStringLiteral("^[0-9]+(\\.[0-9]+)*([-+~][0-9A-Za-z.+~_-]*)?$"));
    return version.size() <= 64 && pattern.match(version).hasMatch();
}

} // namespace

AutoUpdateChecker::AutoUpdateChecker(QObject* parent)
    : QObject(parent), networkAccessManager(new QNetworkAccessManager(this))
{
    networkAccessManager->setStrictTransportSecurityEnabled(true);
    networkAccessManager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    connect(networkAccessManager, &QNetworkAccessManager::finished, this,
            &AutoUpdateChecker::handleUpdateCheckRequestFinished);

    const QString currentVersion = QString::fromLatin1(kCurrentVersion);
    qDebug() << "Current Quorvalen version:" << currentVersion;
    // Gives 6, 1, 0. The parser appends, so parsing into the same list again would lengthen it.
    parseStringToVersionQuad(currentVersion, currentVersionQuad);
}

void AutoUpdateChecker::start()
{
    // One check per run: nothing after the reply, nothing while it is due.
    if (networkAccessManager == nullptr || m_PendingReply != nullptr) {
        return;
    }

    QString server = QSettings().value(kServerSettingKey, QString(kDefaultServer)).toString();
    // kManifestPath brings its own leading slash, so a setting that ends in one or more would
    // otherwise double it.
    while (server.endsWith('/')) {
        server.chop(1);
    }
    const QUrl url(server + kManifestPath, QUrl::StrictMode);
    // Returning here leaves the manager in place and no reply pending, so a later start() reads
    // the setting afresh and can still send the request.
    if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty()) {
        qWarning() << "Update checking needs an HTTPS server, not" << server;
        return;
    }

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    m_ReplyTooLarge = false;
    m_PendingReply = networkAccessManager->get(request);
    limitReplySize(m_PendingReply);
}

// Two watchers share one limit: the announced length stops a large body early, and the count of
// received bytes covers a reply that announces no length or a wrong one. Exactly 1048576 bytes
// pass; one more aborts.
void AutoUpdateChecker::limitReplySize(QNetworkReply* reply)
{
    auto check = [this, reply] {
        // Nothing reads the reply before it finishes, so bytesAvailable() is all that has arrived
        // so far.
        if (!m_ReplyTooLarge && reply->isRunning() && reply->bytesAvailable() > kMaxManifestBytes) {
            // Set before abort(), which can emit finished from within the call: the handler looks
            // at this flag first.
            m_ReplyTooLarge = true;
            reply->abort();
        }
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (!m_ReplyTooLarge && length.isValid() && length.toLongLong() > kMaxManifestBytes) {
            m_ReplyTooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::readyRead, this, check);
}

void AutoUpdateChecker::handleUpdateCheckRequestFinished(QNetworkReply* reply)
{
    // Deleted later, not now, because this slot runs inside a signal of the manager, which is also
    // the parent of the reply. The null pointer is what makes start() return from here on.
    networkAccessManager->deleteLater();
    networkAccessManager = nullptr;
    m_PendingReply = nullptr;
    // Scheduled ahead of the early returns so that each of them frees the reply; it stays readable
    // until control is back in the event loop.
    reply->deleteLater();

    // Tested before error(), since the abort also shows up there and would be logged as an
    // ordinary network failure.
    if (m_ReplyTooLarge) {
        qWarning() << "Update manifest is larger than" << kMaxManifestBytes << "bytes";
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        qWarning() << "Update checking failed with error:" << reply->error();
        return;
    }
    // Redirects never lead off HTTPS (the policy), and TLS errors are never
    // ignored: only a verified reply gets here. Checked once more, as this
    // reply decides what the user is sent to.
    if (reply->url().scheme() != "https") {
        qWarning() << "Update checking failed: the manifest did not come over HTTPS";
        return;
    }

    // The byte beyond the limit tells a body that just fits from one that is too long. The
    // readyRead watcher skips a reply that is no longer running, so the size is settled here.
    const QByteArray body = reply->read(kMaxManifestBytes + 1);
    if (body.size() > kMaxManifestBytes) {
        qWarning() << "Update manifest is larger than" << kMaxManifestBytes << "bytes";
        return;
    }

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (document.isNull()) {
        qWarning() << "Update manifest malformed:" << error.errorString();
        return;
    }
    // A document whose top level is an object gives an empty array here, and so is turned away
    // together with "[]".
    const QJsonArray array = document.array();
    if (array.isEmpty()) {
        qWarning() << "Update manifest doesn't contain an array";
        return;
    }

    // The architecture this program was built for, not that of the machine it runs on. Entries
    // must spell it exactly as Qt does, for example "x86_64".
    const QString arch = QSysInfo::buildCpuArchitecture();
    const QString kernelVersion = QSysInfo::kernelVersion();
    for (const QJsonValue& value : array) {
        if (!value.isObject()) {
            qWarning() << "Update manifest contained unrecognized entry:" << value.toString();
            continue;
        }
        const QJsonObject entry = value.toObject();
        if (!entry.contains("platform") || !entry.contains("arch") || !entry.contains("version") ||
            !entry.contains("browser_url")) {
            qWarning() << "Update manifest entry missing vital field";
            continue;
        }
        if (!entry["platform"].isString() || !entry["arch"].isString() || !entry["version"].isString() ||
            !entry["browser_url"].isString()) {
            qWarning() << "Update manifest entry has unexpected vital field type";
            continue;
        }
        if (entry["arch"].toString() != arch || entry["platform"].toString() != getPlatform()) {
            continue;
        }

        // Optional: an entry without this field, or with one that is not a string, applies to
        // every kernel.
        if (entry["kernel_version_at_least"].isString()) {
            const QString required = entry["kernel_version_at_least"].toString();
            QList<int> kernelQuad;
            QList<int> requiredQuad;
            parseStringToVersionQuad(kernelVersion, kernelQuad);
            parseStringToVersionQuad(required, requiredQuad);
            // Kernel "5.4.0-90-generic" becomes 5, 4, 0 and a required "5.15" becomes 5, 15; 4 is
            // below 15, so the entry is skipped. A later entry with a lower requirement can still
            // match.
            if (compareVersion(kernelQuad, requiredQuad) < 0) {
                qDebug() << "Skipping manifest entry due to kernel version (" << kernelVersion << "<" << required
                         << ")";
                continue;
            }
        }

        // What the user is shown and sent to comes from here: a version of
        // dotted numbers and an HTTPS page, or the entry is not used.
        const QString version = entry["version"].toString();
        const QUrl browserUrl(entry["browser_url"].toString(), QUrl::StrictMode);
        if (!browserUrl.isValid() || browserUrl.scheme() != "https" || browserUrl.host().isEmpty()) {
            qWarning() << "Update manifest entry has a browser_url that is not HTTPS";
            // A rejected entry does not end the search: the next one for this platform gets its
            // turn.
            continue;
        }
        if (!isPlainVersion(version)) {
            qWarning() << "Update manifest entry has a malformed version";
            continue;
        }

        qDebug() << "Found update manifest match for current platform";
        qDebug() << "Latest version of Quorvalen for this platform is:" << version;

        QList<int> latestQuad;
        parseStringToVersionQuad(version, latestQuad);
        // Negative means the running version is the older one: 6, 1, 0 against 6, 2, 0 gives -1.
        const int result = compareVersion(currentVersionQuad, latestQuad);
        if (result < 0) {
            qDebug() << "Update available";
            emit onUpdateAvailable(version, browserUrl.toString(QUrl::FullyEncoded));
        }
        else if (result > 0) {
            qDebug() << "Update manifest version lower than current version";
        }
        else {
            qDebug() << "Update manifest version equal to current version";
        }
        // The first entry that applies decides; later ones are not looked at.
        return;
    }

    qWarning() << "No entry in update manifest found for current platform:" << arch << getPlatform()
               << kernelVersion;
}

// Appends one number for each dot-separated part and does not clear the list, so callers pass an
// empty one.
void AutoUpdateChecker::parseStringToVersionQuad(const QString& string, QList<int>& quad)
{
    const QStringList parts = string.split('.');
    for (const QString& part : parts) {
        bool ok = false;
        const int number = part.toInt(&ok, 10);
        // A part that is not wholly a number counts as 0, which keeps the later parts in their
        // positions.
        quad.append(ok ? number : 0);
    }
}

// Compares part by part as numbers, so 6.10 is above 6.9. The first difference decides, and
// missing parts count as 0, which makes 6.1 equal to 6.1.0.
int AutoUpdateChecker::compareVersion(const QList<int>& version1, const QList<int>& version2)
{
    for (qsizetype i = 0; i < std::max(version1.size(), version2.size()); i++) {
        const int a = i < version1.size() ? version1.at(i) : 0;
        const int b = i < version2.size() ? version2.at(i) : 0;
        if (a < b) {
            return -1;
        }
        if (a > b) {
            return 1;
        }
    }
    return 0;
}

QString AutoUpdateChecker::getPlatform()
{
    return QStringLiteral("linux");
}
