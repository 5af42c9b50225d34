#include "resolver.h"
#include "abstractserver.h"
#include "cache.h"
#include "mdns.h"
#include "message.h"
#include "query.h"
#include "record.h"

#include <QSet>
#include <QTimer>

namespace QMdnsEngine {

class ResolverPrivate : public QObject {
    Q_OBJECT

public:
    ResolverPrivate(Resolver* resolver, AbstractServer* server, const QByteArray& name, Cache* existingCache)
        : QObject(resolver), server(server), name(name),
          cache(existingCache ? existingCache : new Cache(this)), resolver(resolver)
    {
        connect(server, &AbstractServer::messageReceived, this, &ResolverPrivate::onMessageReceived);
        connect(&timer, &QTimer::timeout, this, &ResolverPrivate::onTimeout);
        // The host's addresses are asked for again as they near expiry.
        connect(cache, &Cache::shouldQuery, this, [this](const QMdnsEngine::Record& record) {
            if (record.name() == this->name && (record.type() == A || record.type() == AAAA)) {
                query();
            }
        });
        query();
        // What the cache already knows is reported at the next turn of the
        // event loop, once the caller has connected.
        timer.setSingleShot(true);
        timer.start(0);
    }

    QList<Record> existing() const
    {
        QList<Record> records;
        cache->lookupRecords(name, A, records);
        cache->lookupRecords(name, AAAA, records);
        return records;
    }

    void query() const
    {
        Message message;
        Query query;
        query.setName(name);
        query.setType(A);
        message.addQuery(query);
        query.setType(AAAA);
        message.addQuery(query);
        QList<Record> knownAnswers;
        cache->lookupKnownAnswers(name, A, knownAnswers);
        cache->lookupKnownAnswers(name, AAAA, knownAnswers);
        for (const Record& record : std::as_const(knownAnswers)) {
            message.addRecord(record);
        }
        server->sendMessageToAll(message);
    }

    AbstractServer* server;
    QByteArray name;
    Cache* cache;
    QSet<QHostAddress> addresses;
    QTimer timer;
    Resolver* resolver;

private slots:
    void onMessageReceived(const QMdnsEngine::Message& message)
    {
        if (!message.isResponse()) {
            return;
        }
        const QList<Record> records = message.records();
        for (const Record& record : records) {
            cache->invalidateRecord(record);
        }
        for (const Record& record : records) {
            if (record.name() == name && (record.type() == A || record.type() == AAAA)) {
                cache->addRecord(record);
                const QHostAddress address = record.address();
                if (!addresses.contains(address)) {
                    emit resolver->resolved(address);
                    addresses.insert(address);
                }
            }
        }
    }

    void onTimeout()
    {
        for (const Record& record : existing()) {
            emit resolver->resolved(record.address());
        }
    }
};

Resolver::Resolver(AbstractServer* server, const QByteArray& name, Cache* cache, QObject* parent)
    : QObject(parent), d(new ResolverPrivate(this, server, name, cache))
{
}

} // namespace QMdnsEngine

#include "resolver.moc"
