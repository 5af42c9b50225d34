#pragma once

#include "backend/boxartmanager.h"
#include "backend/computermanager.h"
#include "backend/hosthold.h"
#include "backend/nvapp.h"
#include "streaming/session.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>

// The application grid's rows: the applications of one host, one row per
// visible application, sorted by name. Rows follow the host record one row
// at a time (never a reset); every row is a copy of the host's record, and
// the running game is the model's own copy too, so a view reads nothing
// that a polling thread may be changing. The name role carries the host's
// own text: views show it as plain text.
class AppModel : public QAbstractListModel
{
    Q_OBJECT

    // Set for good once the host went offline, lost its pairing or left the
    // host list: a page that was covered when computerLost came reads it
    // when it is shown again.
    Q_PROPERTY(bool hostLost READ isHostLost NOTIFY computerLost)

public:
    enum Roles {
        RoleName = Qt::UserRole,
        RoleRunning,
        RoleBoxArt,
        RoleHidden,
        RoleAppId,
        RoleDirectLaunch,
        RoleAppCollectorGame,
    };
    Q_ENUM(Roles)

    explicit AppModel(QObject* parent = nullptr);
    ~AppModel() override;

    QVariant data(const QModelIndex& index, int role) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Binds the model to the host with this unique id, once. A host that
    // is not listed (deleted meanwhile) makes the model lost at once.
    Q_INVOKABLE void initialize(ComputerManager* computerManager, QString computerUuid, bool showHiddenGames);

    // Every appIndex is a row of the current rows; one that is not is
    // refused (null session, nothing changed).
    // A new session for the row's application, owned by the caller (QML).
    Q_INVOKABLE Session* createSessionForApp(int appIndex);
    Q_INVOKABLE int getDirectLaunchAppIndex();
    Q_INVOKABLE int getRunningAppId();
    Q_INVOKABLE QString getRunningAppName();
    Q_INVOKABLE void quitRunningApp();
    Q_INVOKABLE void setAppHidden(int appIndex, bool hidden);
    Q_INVOKABLE void setAppDirectLaunch(int appIndex, bool directLaunch);
    // The row of the application with this id now, or -1: a dialog that
    // acts later keeps the id, since rows move when the list changes.
    Q_INVOKABLE int getAppIndex(int appId);

    bool isHostLost() const { return hostLost; }

signals:
    void computerLost();

private slots:
    void handleComputerStateChanged(NvComputer* computer);
    void handleBoxArtLoaded(NvComputer* computer, NvApp app, QUrl image);

private:
    void updateAppList(QList<NvApp> newList);
    QList<NvApp> getVisibleApps(const QList<NvApp>& apps) const;
    bool isAppCurrentlyVisible(const NvApp& app) const;
    // The first row whose application has this id, or -1.
    int rowOfAppId(int appId) const;
    bool isValidRow(int row) const { return row >= 0 && row < visibleApps.size(); }
    void announceRow(int row, const QList<int>& roles);
    void markHostLost();

    NvComputer* computer = nullptr;
    // The record stays valid while the model lives, also when the host is
    // deleted meanwhile.
    HostHold computerHold;
    // Declared after the hold: it goes first, with the holds of its
    // downloads. A cache the const reads fill, not state of the rows.
    mutable BoxArtManager boxArtManager;
    QPointer<ComputerManager> computerManager;
    QList<NvApp> visibleApps;
    QList<NvApp> allApps;
    int currentGameId = 0;
    bool showHiddenGames = false;
    bool initialized = false;
    bool hostLost = false;
};
