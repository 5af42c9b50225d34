#include "backend/boxartmanager.h"

#include "backend/nvcomputer.h"
#include "backend/nvhttp.h"
#include "settings/path.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QReadLocker>

BoxArtManager::BoxArtManager(QObject* parent)
    : QObject(parent), boxArtDir(Path::getBoxArtCacheDir()), threadPool(new QThreadPool(this))
{
    // Both travel in queued signals from the download threads.
    qRegisterMetaType<NvComputer*>();
    qRegisterMetaType<NvApp>();
    threadPool->setMaxThreadCount(kMaxDownloadThreads);
    if (!boxArtDir.exists()) {
        boxArtDir.mkpath(".");
    }
}

BoxArtManager::~BoxArtManager()
{
    // Running downloads still use this manager.
    threadPool->waitForDone();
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

QString BoxArtManager::getFilePathForBoxArt(NvComputer* computer, int appId)
{
    QString hostDir = hostDirectoryName(computer);
    if (hostDir.isEmpty()) {
        return QString();
    }

    QDir dir = boxArtDir;
    if (!dir.exists(hostDir)) {
        dir.mkdir(hostDir);
    }
    return dir.filePath(hostDir + "/" + QString::number(appId) + ".png");
}

QUrl BoxArtManager::loadBoxArt(NvComputer* computer, NvApp& app)
{
    QString path = getFilePathForBoxArt(computer, app.id);
    if (path.isEmpty()) {
        return QUrl(kPlaceholderUrl);
    }

    QFileInfo info(path);
    if (info.exists() && info.size() > 0) {
        return QUrl::fromLocalFile(path);
    }

    threadPool->start(new NetworkBoxArtLoadTask(this, computer, app));
    return QUrl(kPlaceholderUrl);
}

QUrl BoxArtManager::loadBoxArtFromNetwork(NvComputer* computer, int appId)
{
    NvHTTP http(computer);

    QString path = getFilePathForBoxArt(computer, appId);
    if (path.isEmpty()) {
        return QUrl();
    }

    QImage image;
    try {
        image = http.getBoxArt(appId);
    }
    catch (const GfeHttpResponseException&) {
    }
    catch (const QtNetworkReplyException&) {
    }

    if (image.isNull()) {
        return QUrl();
    }

    if (image.save(path)) {
        return QUrl::fromLocalFile(path);
    }

    QFile::remove(path);
    return QUrl();
}

void BoxArtManager::handleBoxArtLoadComplete(NvComputer* computer, NvApp app, QUrl image)
{
    if (!image.isEmpty()) {
        emit boxArtLoadComplete(computer, app, image);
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

NetworkBoxArtLoadTask::NetworkBoxArtLoadTask(BoxArtManager* boxArtManager, NvComputer* computer, NvApp& app)
    : boxArtManager(boxArtManager), computer(computer), computerHold(computer), app(app)
{
    connect(this, &NetworkBoxArtLoadTask::boxArtFetchCompleted, boxArtManager,
            &BoxArtManager::handleBoxArtLoadComplete);
}

void NetworkBoxArtLoadTask::run()
{
    QUrl image = boxArtManager->loadBoxArtFromNetwork(computer, app.id);
    if (image.isEmpty()) {
        image = boxArtManager->loadBoxArtFromNetwork(computer, app.id);
    }
    emit boxArtFetchCompleted(computer, app, image);
}
