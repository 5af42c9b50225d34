/*
 * Collects the addresses of one host name during a timed window, then reports them all together.
 * An empty window starts another one with a new resolver until the retries run out.
 */
#include "mdnspendingcomputer.h"

#include <QDebug>
#include <QTimer>

#include <atomic>

namespace {

constexpr int ResolveWindowMs = 2000;
constexpr int ResolveRetries = 10;

// Shared by all instances and read when a window opens, so a change leaves running timers alone.
std::atomic<int> s_ResolveWindowMs{ResolveWindowMs};

} // namespace

std::chrono::milliseconds MdnsPendingComputer::setResolveWindow(std::chrono::milliseconds window)
{
    return std::chrono::milliseconds(s_ResolveWindowMs.exchange(static_cast<int>(window.count())));
}

MdnsPendingComputer::MdnsPendingComputer(const QSharedPointer<QMdnsEngine::Server>& mdnsServer,
                                         const QMdnsEngine::Service& service)
    : hostname(service.hostname()), port(service.port()), serverWeak(mdnsServer), retries(ResolveRetries)
{
    startResolving();
}

MdnsPendingComputer::~MdnsPendingComputer()
{
    // Runs before the members are destroyed, so the engine held by server outlives the resolver.
    delete resolver;
}

void MdnsPendingComputer::startResolving()
{
    // The old resolver goes first because it was built on the raw pointer that server keeps alive.
    delete resolver;
    resolver = nullptr;
    server.reset();

    server = serverWeak.toStrongRef();
    if (!server) {
        // Polling has stopped: stay idle until deleted.
        return;
    }

    resolver = new QMdnsEngine::Resolver(server.data(), hostname, nullptr, nullptr);
    connect(resolver, &QMdnsEngine::Resolver::resolved, this, &MdnsPendingComputer::handleResolvedAddress);
    QTimer::singleShot(s_ResolveWindowMs.load(), Qt::CoarseTimer, this, &MdnsPendingComputer::handleResolvedTimeout);
}

void MdnsPendingComputer::handleResolvedAddress(const QHostAddress& address)
{
    addresses.append(address);
}

void MdnsPendingComputer::handleResolvedTimeout()
{
    if (!addresses.isEmpty()) {
        emit resolvedHost(this, addresses);
        return;
    }

    // The test comes before the decrement, so 10 retries after the first attempt make 11 windows,
    // about 22 seconds in all.
    if (retries-- > 0) {
        qInfo() << "Resolving" << hostname << "timed out. Retrying...";
        startResolving();
    } else {
        qWarning() << "Giving up on resolving" << hostname << "after repeated failures";
        delete resolver;
        resolver = nullptr;
        server.reset();
        emit resolutionFailed(this);
    }
}
