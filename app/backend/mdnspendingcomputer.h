// One host found by mDNS whose name is being resolved to addresses, in
// two-second windows with a bounded number of retries.
#pragma once

#include "backend/qmdnsengine/resolver.h"
#include "backend/qmdnsengine/server.h"
#include "backend/qmdnsengine/service.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QWeakPointer>

#include <chrono>

class MdnsPendingComputer : public QObject
{
    Q_OBJECT

public:
    MdnsPendingComputer(const QSharedPointer<QMdnsEngine::Server>& mdnsServer, const QMdnsEngine::Service& service);
    ~MdnsPendingComputer() override;

    // The service's host name (with its final dot) and port.
    const QByteArray hostname;
    const quint16 port;

    // The length of each resolve window (2 s); tests shorten it. Returns
    // the previous length.
    static std::chrono::milliseconds setResolveWindow(std::chrono::milliseconds window);

signals:
    void resolvedHost(MdnsPendingComputer* computer, QList<QHostAddress>& addresses);
    // Every window ended without an address: nothing more will happen.
    void resolutionFailed(MdnsPendingComputer* computer);

private slots:
    void handleResolvedAddress(const QHostAddress& address);
    void handleResolvedTimeout();

private:
    void startResolving();

    // Weak between attempts, so stopping polling lets the engine go.
    QWeakPointer<QMdnsEngine::Server> serverWeak;
    QSharedPointer<QMdnsEngine::Server> server;
    QMdnsEngine::Resolver* resolver = nullptr;
    QList<QHostAddress> addresses;
    int retries;
};
