// Finds the instances of one DNS-SD service type and reports them as they
// come, change and go.
#pragma once

#include "service.h"

#include <QByteArray>
#include <QObject>

namespace QMdnsEngine {

class AbstractServer;
class Cache;
class BrowserPrivate;

class Browser : public QObject {
    Q_OBJECT

public:
    // Without a cache the browser keeps its own; a given one is only used.
    Browser(AbstractServer* server, const QByteArray& type, Cache* cache = nullptr, QObject* parent = nullptr);

signals:
    void serviceAdded(const QMdnsEngine::Service& service);
    void serviceUpdated(const QMdnsEngine::Service& service);
    void serviceRemoved(const QMdnsEngine::Service& service);

private:
    BrowserPrivate* const d;
};

} // namespace QMdnsEngine
