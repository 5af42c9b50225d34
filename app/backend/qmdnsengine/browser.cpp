/*
 * Browses for the services of one mDNS type and signals when they appear, change or go. Timed PTR
 * queries go out through the server, and responses are stored in the cache, from which
 * updateService() assembles each service and compares it with the one last announced. When the SRV
 * record is still missing, a follow-up query asks for it. The cache in turn drives the refresh of
 * ageing records and the removal of services whose PTR or SRV record expired.
 */
#include "browser.h"
#include "abstractserver.h"
#include "cache.h"
#include "mdns.h"
#include "message.h"
#include "query.h"
#include "record.h"

#include <QMap>
#include <QSet>
#include <QTimer>

namespace QMdnsEngine {

namespace {

// A browse asks again after 1 s, then at doubling intervals up to once a
// minute (RFC 6762 section 5.2): an answer that was missed or withheld (a
// responder stays silent about a record it multicast within the last
// second) costs seconds, not a whole minute.
constexpr int FirstQueryIntervalMs = 1000;
constexpr int MaxQueryIntervalMs = 60000;
constexpr int EnumerationDelayMs = 100;

} // namespace

class BrowserPrivate : public QObject {
    Q_OBJECT

public:
    // A cache passed in stays with its owner and may hold records already; one created here is a
    // child of this object and goes with it.
    BrowserPrivate(Browser* browser, AbstractServer* server, const QByteArray& type, Cache* existingCache)
        : QObject(browser), server(server), type(type),
          cache(existingCache ? existingCache : new Cache(this)), browser(browser)
    {
        connect(server, &AbstractServer::messageReceived, this, &BrowserPrivate::onMessageReceived);
        connect(cache, &Cache::shouldQuery, this, &BrowserPrivate::onShouldQuery);
        connect(cache, &Cache::recordExpired, this, &BrowserPrivate::onRecordExpired);
        connect(&queryTimer, &QTimer::timeout, this, &BrowserPrivate::onQueryTimeout);
        connect(&serviceTimer, &QTimer::timeout, this, &BrowserPrivate::onServiceTimeout);
        queryTimer.setSingleShot(true);
        serviceTimer.setInterval(EnumerationDelayMs);
        serviceTimer.setSingleShot(true);
        // Sends the first query at once and starts the timer, which each later timeout starts
        // again with the next interval.
        onQueryTimeout();
    }

    bool updateService(const QByteArray& fqName);

    AbstractServer* server;
    QByteArray type;
    Cache* cache;
    QSet<QByteArray> ptrTargets;
    // Services announced and not yet removed, keyed by full name. Membership decides between
    // serviceAdded and serviceUpdated.
    QMap<QByteArray, Service> services;
    QTimer queryTimer;
    int nextQueryIntervalMs = FirstQueryIntervalMs;
    QTimer serviceTimer;
    Browser* browser;

private slots:
    void onMessageReceived(const QMdnsEngine::Message& message);
    void onShouldQuery(const QMdnsEngine::Record& record);
    void onRecordExpired(const QMdnsEngine::Record& record);
    void onQueryTimeout();
    void onServiceTimeout();
};

// Returns true only when a PTR record for the type is cached but the SRV record of this name is
// not, which tells the caller to query for it. False means either that a service was stored or
// that no PTR is known.
bool BrowserPrivate::updateService(const QByteArray& fqName)
{
    // The type starts at the first underscore; the dot before it separates
    // it from the instance label, which may itself hold dots.
    const qsizetype index = fqName.indexOf('_');
    QByteArray serviceName;
    QByteArray serviceType;
    if (index < 0) {
        serviceType = fqName;
    } else {
        // For "Office.PC._http._tcp.local." the underscore is at index 10, so the first 9
        // characters give the name "Office.PC" and the rest from index 10 the type. An underscore
        // at index 0 gives an empty name.
        serviceName = fqName.left(qMax<qsizetype>(index - 1, 0));
        serviceType = fqName.mid(index);
    }

    Record ptrRecord;
    if (!cache->lookupRecord(serviceType, PTR, ptrRecord)) {
        return false;
    }
    Record srvRecord;
    if (!cache->lookupRecord(fqName, SRV, srvRecord)) {
        return true;
    }

    Service service;
    service.setName(serviceName);
    service.setType(serviceType);
    service.setHostname(srvRecord.target());
    service.setPort(srvRecord.port());

    QList<Record> txtRecords;
    // TXT records are optional: without them the service is announced with no attributes, and
    // their later arrival can bring an update.
    if (cache->lookupRecords(fqName, TXT, txtRecords)) {
        QMap<QByteArray, QByteArray> attributes;
        for (const Record& record : std::as_const(txtRecords)) {
            const QMap<QByteArray, QByteArray> recordAttributes = record.attributes();
            for (auto it = recordAttributes.constBegin(); it != recordAttributes.constEnd(); ++it) {
                // When two TXT records share a key, the one visited later replaces the earlier
                // value.
                attributes.insert(it.key(), it.value());
            }
        }
        service.setAttributes(attributes);
    }

    const auto stored = services.constFind(fqName);
    if (stored != services.constEnd()) {
        if (*stored != service) {
            emit browser->serviceUpdated(service);
        }
    } else {
        emit browser->serviceAdded(service);
    }
    // Stored in every case, so a moved host name is taken over silently.
    services.insert(fqName, service);
    return false;
}

void BrowserPrivate::onMessageReceived(const Message& message)
{
    if (!message.isResponse()) {
        return;
    }

    // All invalidations first, so records of one response (two A records
    // with the cache-flush bit, say) do not displace one another.
    const QList<Record> records = message.records();
    for (const Record& record : records) {
        cache->invalidateRecord(record);
    }

    const bool any = type == MdnsBrowseType;
    // Names are only collected in the loop and handled after it, so that updateService() finds all
    // records of the response in the cache. Being a set, it handles an instance named by its PTR,
    // SRV and TXT records once.
    QSet<QByteArray> names;
    for (const Record& record : records) {
        cache->addRecord(record);
        switch (record.type()) {
        case PTR:
            if (any && record.name() == MdnsBrowseType) {
                // In a browse for all types, these PTR targets are service types, not instances,
                // so they need a query of their own. Each one restarts the 100 ms timer, which
                // gathers a burst of answers into a single message.
                ptrTargets.insert(record.target());
                serviceTimer.start();
            } else if (any || record.name() == type) {
                names.insert(record.target());
            }
            break;
        case SRV:
        case TXT:
            // The leading dot makes the type match from a label boundary, so a name whose last
            // label merely ends in the same letters is not taken.
            if (any || record.name().endsWith("." + type)) {
                names.insert(record.name());
            }
            break;
        default:
            break;
        }
    }

    QList<QByteArray> queryNames;
    for (const QByteArray& name : std::as_const(names)) {
        if (updateService(name)) {
            queryNames.append(name);
        }
    }

    // The missing records of all names are asked for in one message, SRV and TXT together.
    if (!queryNames.isEmpty()) {
        Message queryMessage;
        for (const QByteArray& name : std::as_const(queryNames)) {
            Query query;
            query.setName(name);
            query.setType(SRV);
            queryMessage.addQuery(query);
            query.setType(TXT);
            queryMessage.addQuery(query);
        }
        server->sendMessageToAll(queryMessage);
    }
}

void BrowserPrivate::onShouldQuery(const Record& record)
{
    // A record nearing the end of its TTL is asked for again, so a host that
    // is still there is never dropped when its shorter-lived records expire.
    Query query;
    query.setName(record.name());
    query.setType(record.type());
    Message message;
    message.addQuery(query);
    // Listing the answers already held lets responders leave them out of their reply.
    QList<Record> knownAnswers;
    cache->lookupKnownAnswers(record.name(), record.type(), knownAnswers);
    for (const Record& known : std::as_const(knownAnswers)) {
        message.addRecord(known);
    }
    server->sendMessageToAll(message);
}

void BrowserPrivate::onRecordExpired(const Record& record)
{
    QByteArray serviceName;
    switch (record.type()) {
    case PTR:
        serviceName = record.target();
        break;
    case SRV:
        serviceName = record.name();
        break;
    case TXT:
        // Losing the TXT record does not end a service; it is rebuilt from what the cache still
        // holds.
        updateService(record.name());
        return;
    default:
        return;
    }
    const auto stored = services.find(serviceName);
    if (stored != services.end()) {
        // Copied because the erase destroys the stored one, which the signal still needs. If the
        // PTR and the SRV record both expire, the second finds no entry, so the removal is
        // signalled once.
        const Service service = *stored;
        services.erase(stored);
        emit browser->serviceRemoved(service);
    }
}

void BrowserPrivate::onQueryTimeout()
{
    Query query;
    query.setName(type);
    query.setType(PTR);
    Message message;
    message.addQuery(query);

    QList<Record> knownAnswers;
    if (cache->lookupKnownAnswers(type, PTR, knownAnswers)) {
        for (const Record& record : std::as_const(knownAnswers)) {
            message.addRecord(record);
        }
    }

    server->sendMessageToAll(message);
    queryTimer.start(nextQueryIntervalMs);
    // The waits run 1, 2, 4, 8, 16 and 32 s; the next doubling would give 64 s and is capped at 60
    // s, where it stays.
    nextQueryIntervalMs = qMin(nextQueryIntervalMs * 2, MaxQueryIntervalMs);
}

void BrowserPrivate::onServiceTimeout()
{
    if (ptrTargets.isEmpty()) {
        return;
    }
    Message message;
    for (const QByteArray& target : std::as_const(ptrTargets)) {
        Query query;
        query.setName(target);
        query.setType(PTR);
        message.addQuery(query);

        QList<Record> knownAnswers;
        if (cache->lookupKnownAnswers(target, PTR, knownAnswers)) {
            for (const Record& record : std::as_const(knownAnswers)) {
                message.addRecord(record);
            }
        }
    }
    server->sendMessageToAll(message);
    // Emptied so that the next round asks only about types heard of since.
    ptrTargets.clear();
}

// The private object is a child of this Browser, so QObject deletes it. Its constructor already
// sends the first query.
Browser::Browser(AbstractServer* server, const QByteArray& type, Cache* cache, QObject* parent)
    : QObject(parent), d(new BrowserPrivate(this, server, type, cache))
{
}

} // namespace QMdnsEngine

#include "browser.moc"
