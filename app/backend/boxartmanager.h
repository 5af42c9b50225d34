#pragma once

#include "backend/hosthold.h"
#include "backend/nvapp.h"

#include <QDir>
#include <QObject>
#include <QRunnable>
#include <QThreadPool>
#include <QUrl>

#include "backend/nvcomputer.h"

// Which image shows an application: the cached one, or a placeholder while
// a pool job downloads the host's image into the cache.
class BoxArtManager : public QObject
{
    Q_OBJECT

    friend class NetworkBoxArtLoadTask;

public:
    explicit BoxArtManager(QObject* parent = nullptr);
    ~BoxArtManager() override;

    QUrl loadBoxArt(NvComputer* computer, NvApp& app);

    static void deleteBoxArt(NvComputer* computer);

    static constexpr const char* kPlaceholderUrl = "qrc:/res/no_app_image.png";
    static const int kMaxDownloadThreads = 4;

signals:
    void boxArtLoadComplete(NvComputer* computer, NvApp app, QUrl image);

private slots:
    void handleBoxArtLoadComplete(NvComputer* computer, NvApp app, QUrl image);

private:
    // The host's cache directory, or an empty text when its unique id
    // could name something outside the cache.
    static QString hostDirectoryName(NvComputer* computer);
    QString getFilePathForBoxArt(NvComputer* computer, int appId);
    QUrl loadBoxArtFromNetwork(NvComputer* computer, int appId);

    QDir boxArtDir;
    QThreadPool* threadPool;
};

// One box-art download with one retry.
class NetworkBoxArtLoadTask : public QObject, public QRunnable
{
    Q_OBJECT

public:
    // Main thread, while the record is valid.
    NetworkBoxArtLoadTask(BoxArtManager* boxArtManager, NvComputer* computer, NvApp& app);

    void run() override;

signals:
    void boxArtFetchCompleted(NvComputer* computer, NvApp app, QUrl image);

private:
    BoxArtManager* boxArtManager;
    NvComputer* computer;
    // The download uses the record until the task is gone, also when the
    // host is deleted meanwhile.
    HostHold computerHold;
    NvApp app;
};
