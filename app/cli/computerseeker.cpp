/*
 * Searches for one host by comparing the typed text with the manager's records and with each host
 * update that arrives. Starting arms a timer and takes a polling reference; the search then ends
 * with an online match, a changed identity or the timeout. Each ending goes through endSearch
 * before its signal is emitted, so the timer and the polling reference are released first.
 */
#include "cli/computerseeker.h"

#include "backend/computermanager.h"
#include "backend/nvcomputer.h"

#include <QReadLocker>
#include <QThreadPool>
#include <QTimer>

ComputerSeeker::ComputerSeeker(ComputerManager* manager, QString computerName, QObject* parent)
    : QObject(parent), computerManager(manager), computerName(computerName), timeoutTimer(new QTimer(this))
{
    if (NvComputer* known = findMatchingComputer()) {
        // Waking resolves names and may block for a while: it runs on the
        // pool with a copy, since the record may be gone by then.
        const NvComputer copy = known->snapshot();
        QThreadPool::globalInstance()->start([copy]() { copy.wake(); });
    }

    timeoutTimer->setSingleShot(true);
    connect(timeoutTimer, &QTimer::timeout, this, &ComputerSeeker::onTimeout);
    connect(manager, &ComputerManager::computerStateChanged, this, &ComputerSeeker::onComputerUpdated);
}

ComputerSeeker::~ComputerSeeker()
{
    endSearch();
}

void ComputerSeeker::start(int timeoutMs)
{
    // Armed before the host is added and polling starts, because onComputerUpdated drops updates
    // while the timer is inactive. A host already known as online is not reported here either: it
    // too has to arrive as an update.
    timeoutTimer->start(timeoutMs);
    if (findMatchingComputer() == nullptr) {
        // Not known yet: perhaps an address; its first answer arrives as a
        // host update.
        computerManager->addNewHostManually(computerName);
    }
    computerManager->startPolling();
    m_HoldsPolling = true;
}

bool ComputerSeeker::matchComputer(NvComputer* computer) const
{
    const QString searched = computerName.toLower();

    QString hostName;
    QString uuid;
    {
        // Held only for the two copies: uniqueAddresses locks again, and a nested read on a
        // non-recursive lock can deadlock once a writer is waiting.
        QReadLocker locker(&computer->lock);
        hostName = computer->hostName;
        uuid = computer->uuid;
    }
    if (searched == hostName.toLower() || searched == uuid.toLower()) {
        return true;
    }

    // Takes the record's lock itself.
    const QList<NvAddress> addresses = computer->uniqueAddresses();
    for (const NvAddress& address : addresses) {
        if (searched == address.address().toLower() || searched == address.toString().toLower()) {
            return true;
        }
    }
    return false;
}

NvComputer* ComputerSeeker::findMatchingComputer() const
{
    if (computerManager.isNull()) {
        return nullptr;
    }
    const QVector<NvComputer*> computers = computerManager->getComputers();
    // When several records match, the first in the manager's order wins.
    for (NvComputer* computer : computers) {
        if (matchComputer(computer)) {
            return computer;
        }
    }
    return nullptr;
}

void ComputerSeeker::onComputerUpdated(NvComputer* computer)
{
    // The running timer doubles as the "search in progress" flag. The connection outlives the
    // search, so this check keeps later updates from producing a second result.
    if (!timeoutTimer->isActive() || !matchComputer(computer)) {
        return;
    }
    NvComputer::ComputerState state;
    bool identityChanged;
    QString hostName;
    {
        QReadLocker locker(&computer->lock);
        state = computer->state;
        identityChanged = computer->identityChanged;
        hostName = computer->hostName;
    }
    // Tested before the state, so a matching host that is online but has a changed identity still
    // fails the search.
    if (identityChanged) {
        // Waiting longer changes nothing: the pinned certificate is kept.
        m_IdentityChangedHost = hostName;
        endSearch();
        emit errorTimeout();
        return;
    }
    // Other states leave the timer running, so the host can still come online before the timeout.
    if (state != NvComputer::ComputerState::Online) {
        return;
    }

    endSearch();
    emit computerFound(computer);
}

QString ComputerSeeker::failureText(const QString& unreachableText) const
{
    if (m_IdentityChangedHost.isEmpty()) {
        return unreachableText;
    }
    return tr("%1 presented a different certificate than the one it was paired with: its identity has changed. "
              "If its host software was reinstalled or reset, remove the PC in Quorvalen and pair it again.")
        .arg(m_IdentityChangedHost);
}

void ComputerSeeker::onTimeout()
{
    endSearch();
    emit errorTimeout();
}

void ComputerSeeker::endSearch()
{
    timeoutTimer->stop();
    if (m_HoldsPolling) {
        // Cleared before the release, so the destructor's call after a finished search does not
        // give the reference back twice.
        m_HoldsPolling = false;
        if (!computerManager.isNull()) {
            computerManager->stopPollingAsync();
        }
    }
}
