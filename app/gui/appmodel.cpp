/*
 * Presents one host's applications to views as a list. initialize() binds the model once to a host
 * record; after that the manager's state notices drive it, and handleComputerStateChanged() copies
 * the record under its lock and compares the copy with what the model holds. allApps keeps the
 * full list as last taken over, visibleApps the rows on show, and rows are matched by application
 * id since names and positions can change. Edits such as setAppHidden() write to the host record
 * and come back as a notice rather than touching the rows. Losing the host is reported through
 * computerLost().
 */
#include "gui/appmodel.h"

#include <QDebug>
#include <QQmlEngine>
#include <QReadLocker>
#include <QWriteLocker>

AppModel::AppModel(QObject* parent) : QAbstractListModel(parent)
{
    connect(&boxArtManager, &BoxArtManager::boxArtLoadComplete, this, &AppModel::handleBoxArtLoaded);
}

AppModel::~AppModel() = default;

void AppModel::initialize(ComputerManager* manager, QString computerUuid, bool showHidden)
{
    // The first call counts even if it found no host; the signal connections below must not be
    // made twice.
    if (initialized) {
        qWarning() << "AppModel is already bound to a host";
        return;
    }
    initialized = true;
    showHiddenGames = showHidden;
    computerManager = manager;

    if (manager == nullptr) {
        markHostLost();
        return;
    }

    connect(manager, &ComputerManager::computerStateChanged, this, &AppModel::handleComputerStateChanged);
    connect(manager, &ComputerManager::computerRemoved, this, [this](NvComputer* removed) {
        if (removed == computer) {
            markHostLost();
        }
    });
    // The manager frees every record when it goes.
    connect(manager, &QObject::destroyed, this, [this] {
        // Cleared first, so that receivers of computerLost() and later calls find no record to
        // reach for.
        computer = nullptr;
        computerHold.reset();
        markHostLost();
    });

    const QVector<NvComputer*> computers = manager->getComputers();
    for (NvComputer* candidate : computers) {
        QReadLocker locker(&candidate->lock);
        if (candidate->uuid == computerUuid) {
            computer = candidate;
            break;
        }
    }
    if (computer == nullptr) {
        qWarning() << "Host" << computerUuid << "is no longer listed";
        markHostLost();
        return;
    }
    computerHold = HostHold(computer);

    // Copied out so the row insertions, which make views call back into the model, run without the
    // lock.
    QList<NvApp> apps;
    {
        QReadLocker locker(&computer->lock);
        currentGameId = computer->currentGame;
        apps = computer->appList;
    }
    updateAppList(apps);
}

void AppModel::markHostLost()
{
    hostLost = true;
    emit computerLost();
}

int AppModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(visibleApps.size());
}

QHash<int, QByteArray> AppModel::roleNames() const
{
    return {
        {RoleName, "name"},
        {RoleRunning, "running"},
        {RoleBoxArt, "boxart"},
        {RoleHidden, "hidden"},
        {RoleAppId, "appid"},
        {RoleDirectLaunch, "directLaunch"},
        {RoleAppCollectorGame, "appCollectorGame"},
    };
}

QVariant AppModel::data(const QModelIndex& index, int role) const
{
    // An index kept from before a removal can be valid and still name a
    // row that is gone.
    if (!index.isValid() || index.model() != this || index.column() != 0 || index.parent().isValid() ||
        !isValidRow(index.row())) {
        return QVariant();
    }

    const NvApp& app = visibleApps[index.row()];
    switch (role) {
    case RoleName:
        return app.name;
    case RoleRunning:
        return app.id == currentGameId;
    // Art that arrives later is announced by handleBoxArtLoaded(), which makes views ask for this
    // role again.
    case RoleBoxArt: {
        if (computer == nullptr) {
            return QUrl(BoxArtManager::kPlaceholderUrl);
        }
        NvApp copy = app;
        return boxArtManager.loadBoxArt(computer, copy);
    }
    case RoleHidden:
        return app.hidden;
    case RoleAppId:
        return app.id;
    case RoleDirectLaunch:
        return app.directLaunch;
    case RoleAppCollectorGame:
        return app.appCollectorGame;
    default:
        return QVariant();
    }
}

int AppModel::rowOfAppId(int appId) const
{
    for (int row = 0; row < visibleApps.size(); row++) {
        if (visibleApps[row].id == appId) {
            return row;
        }
    }
    return -1;
}

void AppModel::announceRow(int row, const QList<int>& roles)
{
    // Callers pass rowOfAppId() results straight in, so the -1 for an unlisted application ends
    // here quietly.
    if (!isValidRow(row)) {
        return;
    }
    const QModelIndex changed = index(row, 0);
    emit dataChanged(changed, changed, roles);
}

bool AppModel::isAppCurrentlyVisible(const NvApp& app) const
{
    return rowOfAppId(app.id) >= 0;
}

QList<NvApp> AppModel::getVisibleApps(const QList<NvApp>& apps) const
{
    QList<NvApp> visible;
    for (const NvApp& app : apps) {
        // A listed application hidden meanwhile stays listed (shown as
        // hidden) until the page builds a new model.
        if (showHiddenGames || !app.hidden || isAppCurrentlyVisible(app)) {
            visible.append(app);
        }
    }
    return visible;
}

void AppModel::updateAppList(QList<NvApp> newList)
{
    allApps = newList;
    // Must run before the rows change, because it looks at the current rows to decide which hidden
    // applications stay.
    const QList<NvApp> visible = getVisibleApps(newList);

    // A duplicate id resolves to its first entry; the pointer stays good because visible is not
    // changed below.
    auto firstWithId = [&visible](int id) -> const NvApp* {
        for (const NvApp& app : visible) {
            if (app.id == id) {
                return &app;
            }
        }
        return nullptr;
    };

    // Refresh rows in place, remove those whose application is gone.
    for (int i = 0; i < visibleApps.size();) {
        const NvApp* next = firstWithId(visibleApps[i].id);
        if (next == nullptr) {
            beginRemoveRows(QModelIndex(), i, i);
            visibleApps.removeAt(i);
            endRemoveRows();
            // No step forward: the next row has moved into this place. With ids 5, 7, 9 and 7
            // gone, row 1 now holds 9 and is looked at next.
            continue;
        }
        if (*next != visibleApps[i]) {
            visibleApps[i] = *next;
            // An empty role list tells views that every role may have changed.
            announceRow(i, {});
        }
        i++;
    }

    // Insert the new ones at their place by lower-cased name, comparing
    // code units: the same order on every system, whatever its locale.
    for (const NvApp& app : visible) {
        // Anywhere in the rows, not only ahead of the insertion row: a
        // renamed row stays where it stood, out of order.
        if (rowOfAppId(app.id) >= 0) {
            continue;
        }
        const QString key = app.name.toLower();
        int insertAt = static_cast<int>(visibleApps.size());
        for (int row = 0; row < visibleApps.size(); row++) {
            // Strictly greater, so a new name goes after its equals. With rows "Alpha" and
            // "delta", a new "Beta" passes "alpha", stops at "delta" and goes in at row 1.
            if (QString::compare(visibleApps[row].name.toLower(), key, Qt::CaseSensitive) > 0) {
                insertAt = row;
                break;
            }
        }
        beginInsertRows(QModelIndex(), insertAt, insertAt);
        visibleApps.insert(insertAt, app);
        endInsertRows();
    }
}

void AppModel::handleComputerStateChanged(NvComputer* changed)
{
    // Only the pointer is compared: the notice may name another host.
    if (changed != computer || computer == nullptr) {
        return;
    }

    // Copied under the read lock and used after it: the announcements make
    // views read the rows again, and nothing here waits on the record.
    NvComputer::ComputerState state;
    NvComputer::PairStatus pairStatus;
    QList<NvApp> apps;
    int runningId;
    {
        QReadLocker locker(&computer->lock);
        state = computer->state;
        pairStatus = computer->pairStatus;
        apps = computer->appList;
        runningId = computer->currentGame;
    }

    // The rows and the running id stay as last seen; only the loss is announced.
    if (state == NvComputer::ComputerState::Offline || pairStatus == NvComputer::PairStatus::NotPaired) {
        markHostLost();
        return;
    }

    // List before running id, so a newly listed running application already has its row when it is
    // announced below.
    if (apps != allApps) {
        updateAppList(apps);
    }

    if (runningId != currentGameId) {
        // Changed before the announcements, so the rows they name already
        // read the new state.
        const int previousId = currentGameId;
        currentGameId = runningId;
        // When 12 stops and the id becomes 0, no row matches 0 and this does nothing; the next
        // call refreshes the row of 12.
        announceRow(rowOfAppId(runningId), {RoleRunning});
        if (previousId != 0) {
            announceRow(rowOfAppId(previousId), {RoleRunning});
        }
    }
}

void AppModel::handleBoxArtLoaded(NvComputer*, NvApp app, QUrl)
{
    // By id: the row may have been renamed or hidden while its art was on
    // its way.
    const int row = rowOfAppId(app.id);
    if (row < 0) {
        qWarning() << "App not found for box art callback:" << app.name;
        return;
    }
    announceRow(row, {RoleBoxArt});
}

Session* AppModel::createSessionForApp(int appIndex)
{
    if (!isValidRow(appIndex) || computer == nullptr) {
        qWarning() << "No application at row" << appIndex;
        return nullptr;
    }
    NvApp app = visibleApps[appIndex];
    auto* session = new Session(computer, app, nullptr);
    // The script engine becomes the owner and frees the session, so C++ code must not delete it.
    QQmlEngine::setObjectOwnership(session, QQmlEngine::JavaScriptOwnership);
    return session;
}

// Searches the rows on show only, so a direct-launch application that is hidden from them yields
// -1.
int AppModel::getDirectLaunchAppIndex()
{
    for (int row = 0; row < visibleApps.size(); row++) {
        if (visibleApps[row].directLaunch) {
            return row;
        }
    }
    return -1;
}

int AppModel::getRunningAppId()
{
    return currentGameId;
}

QString AppModel::getRunningAppName()
{
    if (currentGameId == 0) {
        return QString();
    }
    // Searched in the full list, since the running application may be hidden from the rows.
    for (const NvApp& app : std::as_const(allApps)) {
        if (app.id == currentGameId) {
            return app.name;
        }
    }
    return QString();
}

// The row holds only until the next list update; -1 when the application is not shown.
int AppModel::getAppIndex(int appId)
{
    return rowOfAppId(appId);
}

void AppModel::quitRunningApp()
{
    if (computerManager != nullptr && computer != nullptr) {
        computerManager->quitRunningApp(computer);
    }
}

void AppModel::setAppHidden(int appIndex, bool hidden)
{
    if (!isValidRow(appIndex) || computer == nullptr || computerManager == nullptr) {
        qWarning() << "No application at row" << appIndex;
        return;
    }
    // Rows and the host's list can differ in order and length, so the row is turned into an id
    // before the record is searched.
    const int id = visibleApps[appIndex].id;
    {
        // The block ends the write lock before the manager is called: a notice delivered directly
        // takes a read lock on the same record, which would deadlock on this thread.
        QWriteLocker locker(&computer->lock);
        for (NvApp& app : computer->appList) {
            if (app.id == id) {
                app.hidden = hidden;
                break;
            }
        }
    }
    // Announces the change (which refreshes the row here) and saves it.
    computerManager->clientSideAttributeUpdated(computer);
}

void AppModel::setAppDirectLaunch(int appIndex, bool directLaunch)
{
    if (!isValidRow(appIndex) || computer == nullptr || computerManager == nullptr) {
        qWarning() << "No application at row" << appIndex;
        return;
    }
    const int id = visibleApps[appIndex].id;
    {
        QWriteLocker locker(&computer->lock);
        if (directLaunch) {
            // One direct-launch application per host.
            for (NvApp& app : computer->appList) {
                // With 3 flagged and 8 chosen, one pass clears 3 and sets 8.
                app.directLaunch = app.id == id;
            }
        }
        else {
            // Clearing touches just this application; the flags of others stay as they are.
            for (NvApp& app : computer->appList) {
                if (app.id == id) {
                    app.directLaunch = false;
                    break;
                }
            }
        }
    }
    // The write lock is already released here, for the same reason as in setAppHidden().
    computerManager->clientSideAttributeUpdated(computer);
}
