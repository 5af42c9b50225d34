#pragma once

#include "backend/hosthold.h"
#include "backend/nvapp.h"

#include <QDir>
#include <QMutex>
#include <QObject>
#include <QRunnable>
#include <QSslCertificate>
#include <QThreadPool>
#include <QUrl>

#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "backend/nvaddress.h"
#include "backend/nvcomputer.h"

// Which image shows an application: the cached one, or a placeholder while
// a pool job downloads the host's image into the cache.
//
// Each (host, application) is downloaded at most once at a time, and not
// again after a failure for the life of this manager (a view reads an image
// many times; a host without art must not be asked on every read). The jobs
// work on copies of what they need from the host record and never wait for
// this manager: destroying it drops the downloads not yet started and
// returns at once, while those already running end on their own.
class BoxArtManager : public QObject
{
    Q_OBJECT

    friend class NetworkBoxArtLoadTask;

public:
    explicit BoxArtManager(QObject* parent = nullptr);
    ~BoxArtManager() override;

    // Main thread, while the record is valid.
    QUrl loadBoxArt(NvComputer* computer, NvApp& app);

    static void deleteBoxArt(NvComputer* computer);

    // Waits until no download of any manager is queued or running (for
    // tests); false when the time ran out first.
    static bool waitForDownloads(int msecs = -1);

    // Shut-down, before the application object goes: drops the queued
    // downloads, cuts the running ones short and waits for them, at most
    // msecs. No download starts afterwards. A download left unfinished
    // writes nothing, so the image is simply fetched again next time.
    static bool abandonDownloads(int msecs);

    static constexpr const char* kPlaceholderUrl = "qrc:/res/no_app_image.png";
    static constexpr int kMaxDownloadThreads = 4;
    // How long shut-down waits for downloads it cut short.
    static constexpr int kExitWaitMs = 5000;

signals:
    // Main thread; the record is valid while the signal is delivered.
    void boxArtLoadComplete(NvComputer* computer, NvApp app, QUrl image);

private:
    // A host's unique id (its cache directory) and an application id.
    using DownloadKey = std::pair<QString, int>;

    // What a running download shares with its manager: the manager while
    // it exists, null once it is gone, and the outcomes it has not taken
    // yet. Outcomes travel through this lock, never inside a posted
    // functor, so the hand-over is ordered for every reader.
    struct Link {
        QMutex mutex;
        BoxArtManager* manager = nullptr;
        std::vector<std::pair<DownloadKey, QUrl>> results;
    };

    // A download in flight: the record stays valid until its result has
    // been announced (or this manager is gone).
    struct Download {
        NvComputer* computer;
        HostHold hold;
        NvApp app;
    };

    // The host's cache directory, or an empty text when its unique id
    // could name something outside the cache.
    static QString hostDirectoryName(NvComputer* computer);
    QString getFilePathForBoxArt(const QString& hostDir, int appId);
    // Main thread: a download's outcome (an empty URL for a failure).
    void finishDownload(const DownloadKey& key, const QUrl& image);
    // Main thread: every outcome the downloads left in the link.
    Q_INVOKABLE void takeResults();
    // One pool for every manager: a manager never waits for it, and the
    // application object waits for what still runs when it goes.
    static QThreadPool* downloadPool();

    QDir boxArtDir;
    std::shared_ptr<Link> link;
    std::map<DownloadKey, Download> inFlight;
    std::set<DownloadKey> failed;
};

// One box-art download with one retry, on copies of the host's id, address,
// port and certificate.
class NetworkBoxArtLoadTask : public QRunnable
{
public:
    struct Target {
        QString path;
        NvAddress address;
        unsigned short httpsPort = 0;
        QSslCertificate serverCert;
        bool trueUid = true;
        int appId = 0;
    };

    NetworkBoxArtLoadTask(std::shared_ptr<BoxArtManager::Link> link, BoxArtManager::DownloadKey key,
                          Target target);

    void run() override;

private:
    // True once the manager that asked is gone.
    bool abandoned();
    QUrl download();

    std::shared_ptr<BoxArtManager::Link> link;
    BoxArtManager::DownloadKey key;
    Target target;
};
