#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class ComputerManager;
class NvComputer;
class QTimer;

// Turns the host text typed on the command line (name, unique id, address
// with or without port) into the host record once that host is online.
class ComputerSeeker : public QObject
{
    Q_OBJECT

public:
    ComputerSeeker(ComputerManager* manager, QString computerName, QObject* parent);
    ~ComputerSeeker() override;

    // Called once, right after construction.
    void start(int timeoutMs);
    bool matchComputer(NvComputer* computer) const;
    NvComputer* findMatchingComputer() const;

    // What to tell the user after errorTimeout: unreachableText when the host
    // was not found online, or that its identity changed since pairing.
    QString failureText(const QString& unreachableText) const;

signals:
    void computerFound(NvComputer* computer);
    // The search failed: the host was not online in time, or, at once, it
    // presented another certificate than the one pinned at pairing.
    void errorTimeout();

private slots:
    void onComputerUpdated(NvComputer* computer);
    void onTimeout();

private:
    // Stops the timer and gives the polling reference back, once.
    void endSearch();

    QPointer<ComputerManager> computerManager;
    QString computerName;
    QTimer* timeoutTimer;
    bool m_HoldsPolling = false;
    // The name of the host whose identity changed; empty otherwise.
    QString m_IdentityChangedHost;
};
