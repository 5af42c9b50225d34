#pragma once

#include "backend/computermanager.h"
#include "streaming/session.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QRunnable>
#include <QVector>

// Runs the client's port connectivity test on a pool thread.
class DeferredTestConnectionTask : public QObject, public QRunnable
{
    Q_OBJECT

public:
    DeferredTestConnectionTask() { setAutoDelete(true); }

    void run() override;

signals:
    void connectionTestCompleted(int result, QString blockedPorts);
};

// Sends Wake-on-LAN for one host on a pool thread, holding its record.
class DeferredWakeHostTask : public QRunnable
{
public:
    // Main thread, while the record is listed.
    DeferredWakeHostTask(ComputerManager* computerManager, NvComputer* computer);
    ~DeferredWakeHostTask() override;

    void run() override;

private:
    NvComputer* m_Computer;
    ComputerManager* m_ComputerManager;
    // The manager stays until this job has released the record.
    ManagerJob m_ManagerJob;
};

// The host grid's rows: one per host of the manager, every value read from
// the live record when the view asks. The name and details roles carry the
// host's own texts (a host names itself): views show them as plain text.
class ComputerModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Roles {
        RoleName = Qt::UserRole,
        RoleOnline,
        RolePaired,
        RoleBusy,
        RoleWakeable,
        RoleStatusUnknown,
        RoleServerSupported,
        RoleDetails,
        // The host's unique id: a dialog that acts on a row later keeps it
        // and passes it back, so it never acts on another host that took
        // the row meanwhile.
        RoleUuid,
        // No address answered, and the host presented another certificate
        // than the one pinned at pairing: it must be paired again.
        RoleIdentityChanged,
    };
    Q_ENUM(Roles)

    explicit ComputerModel(QObject* parent = nullptr);
    ~ComputerModel() override;

    QVariant data(const QModelIndex& index, int role) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Every index is a row of the current rows; one that is not is ignored.
    Q_INVOKABLE void initialize(ComputerManager* computerManager);
    Q_INVOKABLE void deleteComputer(int computerIndex);
    Q_INVOKABLE QString generatePinString();
    Q_INVOKABLE void pairComputer(int computerIndex, QString pin);
    Q_INVOKABLE void testConnectionForComputer(int computerIndex);
    Q_INVOKABLE void wakeComputer(int computerIndex);
    Q_INVOKABLE void renameComputer(int computerIndex, QString name);
    // As above, only while the row still shows the host with that unique id
    // (the "uuid" role read when the dialog opened); otherwise nothing.
    Q_INVOKABLE void deleteComputer(int computerIndex, QString uniqueId);
    Q_INVOKABLE void renameComputer(int computerIndex, QString name, QString uniqueId);
    // A session for the host's running game, owned by the caller; null when
    // no application of the host has the running id.
    Q_INVOKABLE Session* createSessionForCurrentGame(int computerIndex);

signals:
    void pairingCompleted(QVariant error);
    void connectionTestCompleted(int result, QString blockedPorts);

private slots:
    void handleComputerStateChanged(NvComputer* computer);
    void handlePairingCompleted(NvComputer* computer, QString error);

private:
    // The row's host, or null for a row that is not there.
    NvComputer* hostAt(int row) const;
    // The row's host when it has that unique id, else null.
    NvComputer* hostAt(int row, const QString& uniqueId) const;
    // Replaces the rows; the model holds every record it lists, so none is
    // freed while a view may still read it.
    void setComputers(const QVector<NvComputer*>& computers);
    static QString detailsText(const NvComputer& computer);

    QVector<NvComputer*> computers;
    QPointer<ComputerManager> computerManager;
};
