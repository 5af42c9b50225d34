// Asks once for the addresses of one host name and reports each it learns.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

namespace QMdnsEngine {

class AbstractServer;
class Cache;
class ResolverPrivate;

class Resolver : public QObject {
    Q_OBJECT

public:
    // The name is compared byte for byte with record names, so it is given
    // with its final dot. Without a cache the resolver keeps its own.
    Resolver(AbstractServer* server, const QByteArray& name, Cache* cache = nullptr, QObject* parent = nullptr);

signals:
    void resolved(const QHostAddress& address);

private:
    ResolverPrivate* const d;
};

} // namespace QMdnsEngine
