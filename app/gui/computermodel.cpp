/*
 * Shows the manager's hosts as list rows and turns row-based requests from the view into manager
 * calls. The rows are pointers to shared host records: the model takes a hold on a record when it
 * lists it and reads its fields under the record's lock. Changes come back as manager signals,
 * which either refresh one row or replace the whole list. Requests find their host through hostAt,
 * so a stale row number ends as a null pointer and no action. The connectivity test and
 * Wake-on-LAN run on pool threads, and the wake task takes its own hold because its row may go
 * before it runs.
 */
#include "gui/computermodel.h"

#include <Quorvalen.h>

#include <QReadLocker>
#include <QThreadPool>

void DeferredTestConnectionTask::run()
{
    // The configured test server, on its configured reference port.
    const uint32_t result = CsTestClientConnectivity(nullptr, 0, PORT_FLAGS_ALL);
    // An inconclusive test has no port flags to report, so it is sent as -1 with an empty text.
    // Other results go out as the flags themselves, with the port names one per line.
    if (result == CONNECTIVITY_TEST_INCONCLUSIVE) {
        emit connectionTestCompleted(-1, QString());
        return;
    }

    char blockedPorts[512];
    CsStringifyPortFlags(result, "\n", blockedPorts, sizeof(blockedPorts));
    emit connectionTestCompleted(static_cast<int>(result), QString::fromUtf8(blockedPorts));
}

DeferredWakeHostTask::DeferredWakeHostTask(ComputerManager* computerManager, NvComputer* computer)
    : m_Computer(computer), m_ComputerManager(computerManager), m_ManagerJob(computerManager)
{
    setAutoDelete(true);
    // The hold is taken here, on the creating thread, and not in run(): the host could be deleted
    // while the task still waits in the pool's queue.
    m_ComputerManager->holdHost(m_Computer);
}

DeferredWakeHostTask::~DeferredWakeHostTask()
{
    // Runs on the pool thread after run(), through auto-delete. Members are destroyed after this
    // body, so m_ManagerJob still keeps the manager in place for the release.
    m_ComputerManager->releaseHost(m_Computer);
}

void DeferredWakeHostTask::run()
{
    m_Computer->wake();
}

ComputerModel::ComputerModel(QObject* parent) : QAbstractListModel(parent) {}

ComputerModel::~ComputerModel()
{
    // Gives back the holds on the listed records; when the manager is already gone there is
    // nothing to give them back to.
    setComputers({});
}

void ComputerModel::initialize(ComputerManager* manager)
{
    if (computerManager != nullptr) {
        disconnect(computerManager, nullptr, this, nullptr);
        // Must come before computerManager is reassigned, since the holds have to be released at
        // the manager that granted them.
        setComputers({});
    }
    computerManager = manager;
    if (manager == nullptr) {
        return;
    }
    connect(manager, &ComputerManager::computerStateChanged, this, &ComputerModel::handleComputerStateChanged);
    connect(manager, &ComputerManager::pairingCompleted, this, &ComputerModel::handlePairingCompleted);
    // A removed host leaves the rows before its record can be freed.
    connect(manager, &ComputerManager::computerRemoved, this, &ComputerModel::handleComputerStateChanged);
    // The manager frees every record when it goes.
    connect(manager, &QObject::destroyed, this, [this] {
        // QPointer is already null when destroyed is emitted, so the rows are dropped directly,
        // without releasing holds. The reset makes views forget the pointers' rows.
        beginResetModel();
        computers.clear();
        endResetModel();
    });
    setComputers(manager->getComputers());
}

void ComputerModel::setComputers(const QVector<NvComputer*>& next)
{
    // With rows {A, B} and next {B, C}, B and C are held first, then A and B released: B goes from
    // one hold to two and back to one. No model signal is sent from here;
    // handleComputerStateChanged brackets its call with a reset.
    if (computerManager != nullptr) {
        // Held before the old ones are released: a record in both is never
        // left without a hold.
        for (NvComputer* computer : next) {
            computerManager->holdHost(computer);
        }
        for (NvComputer* computer : std::as_const(computers)) {
            computerManager->releaseHost(computer);
        }
    }
    // Without a manager the list ends up empty whatever was passed. A non-null result of hostAt
    // therefore implies a live manager, which the callers below rely on when they use
    // computerManager unchecked.
    computers = computerManager != nullptr ? next : QVector<NvComputer*>();
}

NvComputer* ComputerModel::hostAt(int row) const
{
    if (row < 0 || row >= computers.size()) {
        return nullptr;
    }
    return computers[row];
}

NvComputer* ComputerModel::hostAt(int row, const QString& uniqueId) const
{
    NvComputer* computer = hostAt(row);
    if (computer == nullptr) {
        return nullptr;
    }
    // The lock covers just the comparison and is free again on return, so callers may go on to
    // change the host. The pointer stays valid through the model's hold.
    QReadLocker locker(&computer->lock);
    return computer->uuid == uniqueId ? computer : nullptr;
}

int ComputerModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(computers.size());
}

QHash<int, QByteArray> ComputerModel::roleNames() const
{
    return {
        {RoleName, "name"},
        {RoleOnline, "online"},
        {RolePaired, "paired"},
        {RoleBusy, "busy"},
        {RoleWakeable, "wakeable"},
        {RoleStatusUnknown, "statusUnknown"},
        {RoleServerSupported, "serverSupported"},
        {RoleDetails, "details"},
        {RoleUuid, "uuid"},
        {RoleIdentityChanged, "identityChanged"},
    };
}

QVariant ComputerModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.model() != this || index.column() != 0 || index.parent().isValid()) {
        return QVariant();
    }
    NvComputer* computer = hostAt(index.row());
    if (computer == nullptr) {
        return QVariant();
    }

    // Held until the value has been copied into the QVariant, as other threads may update the
    // record. detailsText takes no lock itself and depends on this one.
    QReadLocker locker(&computer->lock);
    switch (role) {
    case RoleName:
        return computer->hostName;
    case RoleOnline:
        return computer->state == NvComputer::ComputerState::Online;
    case RolePaired:
        return computer->pairStatus == NvComputer::PairStatus::Paired;
    case RoleBusy:
        // Zero means no running game. The online state is not considered here; RoleOnline reports
        // it separately.
        return computer->currentGame != 0;
    case RoleWakeable:
        return !computer->mac.isEmpty();
    case RoleStatusUnknown:
        return computer->state == NvComputer::ComputerState::Unknown;
    case RoleServerSupported:
        return computer->gfeVersionSupported;
    case RoleDetails:
        return detailsText(*computer);
    case RoleUuid:
        return computer->uuid;
    case RoleIdentityChanged:
        return computer->identityChanged;
    default:
        return QVariant();
    }
}

QString ComputerModel::detailsText(const NvComputer& computer)
{
    QString state;
    switch (computer.state) {
    case NvComputer::ComputerState::Online:
        state = tr("Online");
        break;
    case NvComputer::ComputerState::Offline:
        state = tr("Offline");
        break;
    default:
        state = tr("Unknown");
        break;
    }

    QString pairState;
    switch (computer.pairStatus) {
    case NvComputer::PairStatus::Paired:
        pairState = tr("Paired");
        break;
    case NvComputer::PairStatus::NotPaired:
        pairState = tr("Unpaired");
        break;
    default:
        pairState = tr("Unknown");
        break;
    }

    const bool online = computer.state == NvComputer::ComputerState::Online;
    // The raw bytes become colon-separated hex: 0x00 0x1a 0x2b gives "00:1a:2b".
    const QString mac = computer.mac.isEmpty() ? tr("Unknown") : QString::fromLatin1(computer.mac.toHex(':'));

    QStringList lines;
    lines << tr("Name: %1").arg(computer.hostName);
    lines << tr("Status: %1").arg(state);
    lines << tr("Active Address: %1").arg(computer.activeAddress.toString());
    lines << tr("UUID: %1").arg(computer.uuid);
    lines << tr("Local Address: %1").arg(computer.localAddress.toString());
    lines << tr("Remote Address: %1").arg(computer.remoteAddress.toString());
    lines << tr("IPv6 Address: %1").arg(computer.ipv6Address.toString());
    lines << tr("Manual Address: %1").arg(computer.manualAddress.toString());
    lines << tr("MAC Address: %1").arg(mac);
    lines << tr("Pair State: %1").arg(pairState);
    // Game id and HTTPS port are shown just for an online host; otherwise they read as unknown,
    // even if the record still has values.
    lines << tr("Running Game ID: %1").arg(online ? QString::number(computer.currentGame) : tr("Unknown"));
    lines << tr("HTTPS Port: %1").arg(online ? QString::number(computer.httpsPort) : tr("Unknown"));
    return lines.join('\n');
}

void ComputerModel::handleComputerStateChanged(NvComputer* computer)
{
    if (computerManager == nullptr) {
        return;
    }

    QVector<NvComputer*> latest = computerManager->getComputers();
    // Compares pointers and their order, so a host added, removed or moved leads to a full reset.
    // A removed host is handled here too, as the signal for it shares this slot.
    if (latest != computers) {
        beginResetModel();
        setComputers(latest);
        endResetModel();
        return;
    }

    // Only the pointer is compared: a host that is not listed names no row.
    const int row = static_cast<int>(computers.indexOf(computer));
    if (row >= 0) {
        const QModelIndex changed = index(row, 0);
        // The empty role list tells views that any role may have changed.
        emit dataChanged(changed, changed, {});
    }
}

void ComputerModel::handlePairingCompleted(NvComputer*, QString error)
{
    // Success is an invalid QVariant, which QML sees as undefined; a failure carries the error
    // text.
    emit pairingCompleted(error.isEmpty() ? QVariant() : QVariant(error));
}

void ComputerModel::deleteComputer(int computerIndex)
{
    NvComputer* computer = hostAt(computerIndex);
    if (computer == nullptr) {
        return;
    }

    // The row goes first, so no view can ask for this record while the manager is deleting it.
    beginRemoveRows(QModelIndex(), computerIndex, computerIndex);
    computers.removeAt(computerIndex);
    endRemoveRows();

    // The row's hold is let go only once the manager has taken over.
    computerManager->deleteHost(computer);
    computerManager->releaseHost(computer);
}

void ComputerModel::deleteComputer(int computerIndex, QString uniqueId)
{
    // If the dialog opened on row 2 and row 1 was deleted since, row 2 is now another host: its id
    // differs and nothing is deleted.
    if (hostAt(computerIndex, uniqueId) != nullptr) {
        deleteComputer(computerIndex);
    }
}

void ComputerModel::renameComputer(int computerIndex, QString name, QString uniqueId)
{
    if (hostAt(computerIndex, uniqueId) != nullptr) {
        renameComputer(computerIndex, name);
    }
}

QString ComputerModel::generatePinString()
{
    return computerManager != nullptr ? computerManager->generatePinString() : QString();
}

void ComputerModel::pairComputer(int computerIndex, QString pin)
{
    if (NvComputer* computer = hostAt(computerIndex)) {
        computerManager->pairHost(computer, pin);
    }
}

void ComputerModel::testConnectionForComputer(int)
{
    auto* task = new DeferredTestConnectionTask();
    // Connected before the start, as a quick test could otherwise finish unheard. The signal is
    // emitted on a pool thread, so it reaches the model queued on its own thread, even after the
    // task has deleted itself. The row is ignored because the test concerns this client's network,
    // not a host.
    connect(task, &DeferredTestConnectionTask::connectionTestCompleted, this,
            &ComputerModel::connectionTestCompleted);
    QThreadPool::globalInstance()->start(task);
}

void ComputerModel::wakeComputer(int computerIndex)
{
    if (NvComputer* computer = hostAt(computerIndex)) {
        QThreadPool::globalInstance()->start(new DeferredWakeHostTask(computerManager, computer));
    }
}

void ComputerModel::renameComputer(int computerIndex, QString name)
{
    if (NvComputer* computer = hostAt(computerIndex)) {
        computerManager->renameHost(computer, name);
    }
}

Session* ComputerModel::createSessionForCurrentGame(int computerIndex)
{
    NvComputer* computer = hostAt(computerIndex);
    if (computer == nullptr) {
        return nullptr;
    }

    NvApp runningApp;
    bool found = false;
    {
        // One lock spans the whole search, so the running id and the application list belong to
        // the same state. The match is copied out, and the session is built after the lock is
        // released.
        QReadLocker locker(&computer->lock);
        for (const NvApp& app : std::as_const(computer->appList)) {
            if (app.id == computer->currentGame) {
                runningApp = app;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        return nullptr;
    }
    return new Session(computer, runningApp, nullptr);
}
