#pragma once

#include "backend/computermanager.h"
#include "backend/nvcomputer.h"

#include <QPointer>
#include <QReadLocker>
#include <QString>
#include <QVariant>

// What a launcher judges a found host by, read under the record's lock
// (polling threads rewrite it meanwhile).
struct FoundHost {
    bool paired;
    QString hostName;

    static FoundHost of(NvComputer* computer)
    {
        QReadLocker locker(&computer->lock);
        return {computer->pairStatus == NvComputer::PairStatus::Paired, computer->hostName};
    }
};

// What a launcher's event carries besides its type (each launcher names its
// own types).
struct LauncherEventFields {
    ComputerManager* computerManager = nullptr;
    NvComputer* computer = nullptr;
    QString text;
};

// A quit outcome as the host manager reports it: null for success, else
// the error's text.
inline QString quitErrorText(const QVariant& error)
{
    return error.isNull() ? QString() : error.toString();
}

// A command-line launcher's own polling reference: quit outcomes and fresh
// application lists arrive only by polling, and a launcher whose page is not
// an active window would otherwise have none. Taken once, given back once.
class PollingRef
{
public:
    PollingRef() = default;
    PollingRef(const PollingRef&) = delete;
    PollingRef& operator=(const PollingRef&) = delete;
    ~PollingRef() { release(); }

    void take(ComputerManager* manager)
    {
        if (m_Held || manager == nullptr) {
            return;
        }
        m_Manager = manager;
        m_Held = true;
        manager->startPolling();
    }

    void release()
    {
        if (!m_Held) {
            return;
        }
        m_Held = false;
        if (!m_Manager.isNull()) {
            m_Manager->stopPollingAsync();
        }
    }

    bool held() const { return m_Held; }

private:
    QPointer<ComputerManager> m_Manager;
    bool m_Held = false;
};
