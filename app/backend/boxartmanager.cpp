#include "backend/boxartmanager.h"

#include "backend/nvcomputer.h"
#include "backend/nvhttp.h"
#include "settings/path.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMutexLocker>
#include <QPointer>
#include <QReadLocker>
#include <QSaveFile>

#include <mutex>
#include <set>

BoxArtManager::BoxArtManager(QObject* parent)
    : QObject(parent), boxArtDir(Path::getBoxArtCacheDir()), link(std::make_shared<Link>())
{
    // Both travel in the completion signal, which receivers may queue.
    qRegisterMetaType<NvComputer*>();
    qRegisterMetaType<NvApp>();
    link->manager = this;
    if (!boxArtDir.exists()) {
        boxArtDir.mkpath(".");
    }
}

BoxArtManager::~BoxArtManager()
{
    {
        // From here on no download reports to this manager; those not yet
        // started give up before they send anything.
        QMutexLocker locker(&link->mutex);
        link->manager = nullptr;
    }
    inFlight.clear();
}

namespace {
QPointer<QThreadPool> s_DownloadPool;

// The requests of the running downloads, so that shut-down can cut them
// short; once closing, no download starts a request.
std::mutex s_RunningLock;
std::set<NvHTTP*> s_Running;
bool s_Closing = false;
} // namespace

// Run first when the application object goes, while it still stands: a
// request started after that cannot run its event loop and never ends, and
// the pool, a child of the application object, would wait for it forever.
static void abandonDownloadsAtExit()
{
    BoxArtManager::abandonDownloads(BoxArtManager::kExitWaitMs);
}

QThreadPool* BoxArtManager::downloadPool()
{
    if (s_DownloadPool.isNull()) {
        s_DownloadPool = new QThreadPool(QCoreApplication::instance());
        s_DownloadPool->setMaxThreadCount(kMaxDownloadThreads);
        qAddPostRoutine(abandonDownloadsAtExit);
    }
    return s_DownloadPool;
}

bool BoxArtManager::waitForDownloads(int msecs)
{
    return s_DownloadPool.isNull() || s_DownloadPool->waitForDone(msecs);
}

bool BoxArtManager::abandonDownloads(int msecs)
{
    {
        std::lock_guard<std::mutex> locker(s_RunningLock);
        s_Closing = true;
        for (NvHTTP* http : s_Running) {
            http->abort();
        }
    }
    if (s_DownloadPool.isNull()) {
        return true;
    }
    s_DownloadPool->clear();
    return s_DownloadPool->waitForDone(msecs);
}

QString BoxArtManager::hostDirectoryName(NvComputer* computer)
{
    QString uuid;
    {
        QReadLocker locker(&computer->lock);
        uuid = computer->uuid;
    }
    // Only an id that is a plain file name may name a directory: "..", a
    // path or an absolute path would lead out of the cache.
    if (uuid.isEmpty() || NvComputer::sanitizeUniqueId(uuid) != uuid) {
        return QString();
    }
    return uuid;
}

QString BoxArtManager::getFilePathForBoxArt(const QString& hostDir, int appId)
{
    QDir dir = boxArtDir;
    if (!dir.exists(hostDir)) {
        dir.mkdir(hostDir);
    }
    return dir.filePath(hostDir + "/" + QString::number(appId) + ".png");
}

QUrl BoxArtManager::loadBoxArt(NvComputer* computer, NvApp& app)
{
    const QString hostDir = hostDirectoryName(computer);
    if (hostDir.isEmpty()) {
        return QUrl(kPlaceholderUrl);
    }

    const QString path = getFilePathForBoxArt(hostDir, app.id);
    QFileInfo info(path);
    if (info.exists() && info.size() > 0) {
        return QUrl::fromLocalFile(path);
    }

    const DownloadKey key(hostDir, app.id);
    if (inFlight.count(key) != 0 || failed.count(key) != 0) {
        return QUrl(kPlaceholderUrl);
    }

    NetworkBoxArtLoadTask::Target target;
    target.path = path;
    target.appId = app.id;
    {
        QReadLocker locker(&computer->lock);
        target.address = computer->activeAddress;
        target.httpsPort = computer->httpsPort;
        target.serverCert = computer->serverCert;
        target.trueUid = !computer->nvidiaHostSoftware;
    }

    inFlight.emplace(key, Download{computer, HostHold(computer), app});
    downloadPool()->start(new NetworkBoxArtLoadTask(link, key, std::move(target)));
    return QUrl(kPlaceholderUrl);
}

void BoxArtManager::finishDownload(const DownloadKey& key, const QUrl& image)
{
    auto it = inFlight.find(key);
    if (it == inFlight.end()) {
        return;
    }
    // The hold goes with this copy, after the announcement.
    Download download = std::move(it->second);
    inFlight.erase(it);

    if (image.isEmpty()) {
        failed.insert(key);
        return;
    }
    emit boxArtLoadComplete(download.computer, download.app, image);
}

void BoxArtManager::takeResults()
{
    std::vector<std::pair<DownloadKey, QUrl>> results;
    {
        QMutexLocker locker(&link->mutex);
        results.swap(link->results);
    }
    for (const auto& [key, image] : results) {
        finishDownload(key, image);
    }
}

void BoxArtManager::deleteBoxArt(NvComputer* computer)
{
    QString hostDir = hostDirectoryName(computer);
    if (hostDir.isEmpty()) {
        return;
    }

    QDir cacheDir(Path::getBoxArtCacheDir());
    QString cacheRoot = QFileInfo(cacheDir.path()).canonicalFilePath();
    QString target = QFileInfo(cacheDir.filePath(hostDir)).canonicalFilePath();
    if (cacheRoot.isEmpty() || target.isEmpty()) {
        return;
    }

    // A link planted in the cache must not turn this into the removal of
    // something outside it.
    if (!target.startsWith(cacheRoot + "/") || QFileInfo(cacheDir.filePath(hostDir)).isSymLink()) {
        qWarning() << "Refusing to delete box art outside the cache:" << target;
        return;
    }

    QDir(target).removeRecursively();
}

NetworkBoxArtLoadTask::NetworkBoxArtLoadTask(std::shared_ptr<BoxArtManager::Link> link,
                                             BoxArtManager::DownloadKey key, Target target)
    : link(std::move(link)), key(std::move(key)), target(std::move(target))
{
    setAutoDelete(true);
}

bool NetworkBoxArtLoadTask::abandoned()
{
    QMutexLocker locker(&link->mutex);
    return link->manager == nullptr;
}

QUrl NetworkBoxArtLoadTask::download()
{
    NvHTTP http(target.address, target.httpsPort, target.serverCert, target.trueUid);
    {
        std::lock_guard<std::mutex> locker(s_RunningLock);
        if (s_Closing) {
            return QUrl();
        }
        s_Running.insert(&http);
    }

    QImage image;
    try {
        image = http.getBoxArt(target.appId);
    }
    catch (const GfeHttpResponseException&) {
    }
    catch (const QtNetworkReplyException&) {
    }
    bool closing;
    {
        std::lock_guard<std::mutex> locker(s_RunningLock);
        s_Running.erase(&http);
        closing = s_Closing;
    }
    // An image cut short by shut-down is not written.
    if (closing) {
        return QUrl();
    }

    if (image.isNull()) {
        return QUrl();
    }

    // The view may read the file at any moment: it appears whole or not
    // at all.
    QSaveFile file(target.path);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
        return QUrl();
    }
    return QUrl::fromLocalFile(target.path);
}

void NetworkBoxArtLoadTask::run()
{
    // A download whose manager went before it started is dropped.
    if (abandoned()) {
        return;
    }

    QUrl image = download();
    if (image.isEmpty() && !abandoned()) {
        image = download();
    }

    // Left and announced under the lock: the manager cannot go between the
    // check and the post, and a result it has not taken when it goes is
    // discarded with it. One post takes every result waiting.
    QMutexLocker locker(&link->mutex);
    if (BoxArtManager* manager = link->manager) {
        link->results.emplace_back(key, image);
        if (link->results.size() == 1) {
            QMetaObject::invokeMethod(manager, "takeResults", Qt::QueuedConnection);
        }
    }
}
