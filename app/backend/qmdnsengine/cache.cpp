/*
 * Keeps records as timed entries and drives their life with one single-shot timer set to the
 * earliest pending trigger. An added record gets a list of moments: the early ones ask for a
 * refresh through shouldQuery, the last one ends in recordExpired and removal. The lookups scan
 * the same list and change nothing. addRecord does not search for an equal entry, so
 * invalidateRecord has to run first where a newer copy is to replace an older one.
 */
#include "cache.h"
#include "mdns.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QTimer>

namespace QMdnsEngine {

namespace {

// addRecord fills this by position, so the order of the fields matters. The triggers run from
// earliest to latest, and the last one is the expiry.
struct TimedRecord {
    Record record;
    QList<QDateTime> triggers;
    QDateTime received;
    qint64 ttlSecs;
};

} // namespace

// Being a child of the cache, this object is deleted along with it. Q_OBJECT in a .cpp file is why
// cache.moc is included at the end.
class CachePrivate : public QObject {
    Q_OBJECT

public:
    explicit CachePrivate(Cache* cache) : QObject(cache), cache(cache)
    {
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, this, &CachePrivate::onTimeout);
    }

    // A trigger already in the past gives a delay of 0. The cast to int fits because MaxTtl limits
    // a delay to 86,400,000 ms.
    void schedule(const QDateTime& now)
    {
        timer.start(int(qMax<qint64>(0, now.msecsTo(nextTrigger))));
    }

public slots:
    void onTimeout()
    {
        const QDateTime now = QDateTime::currentDateTime();
        QDateTime newNext;
        // By index: receivers only read the cache while it is walked.
        for (int i = 0; i < entries.size();) {
            TimedRecord& entry = entries[i];
            bool due = false;
            // Several triggers may have passed by the time the timer fires; they are dropped
            // together and lead to one query, not one each.
            while (!entry.triggers.isEmpty() && entry.triggers.first() <= now) {
                entry.triggers.removeFirst();
                due = true;
            }
            if (!entry.triggers.isEmpty()) {
                if (newNext.isNull() || entry.triggers.first() < newNext) {
                    newNext = entry.triggers.first();
                }
                if (due) {
                    emit cache->shouldQuery(entry.record);
                }
                i++;
            } else {
                // With no trigger left the TTL has run out. The signal goes out before the
                // removal, so the entry is still in the list while receivers run.
                emit cache->recordExpired(entry.record);
                entries.removeAt(i);
            }
        }
        // Null when the cache is empty: the timer then stays idle until addRecord sets it again.
        nextTrigger = newNext;
        if (!nextTrigger.isNull()) {
            schedule(now);
        }
    }

public:
    QTimer timer;
    QList<TimedRecord> entries;
    QDateTime nextTrigger;
    Cache* cache;
};

Cache::Cache(QObject* parent) : QObject(parent), d(new CachePrivate(this)) {}

void Cache::addRecord(const Record& record)
{
    // A TTL of 0 announces that a record is leaving, so there is nothing to store;
    // invalidateRecord deals with that case.
    if (record.ttl() == 0) {
        return;
    }
    if (d->entries.size() >= MaxEntries) {
        // The oldest entry makes room, and its users hear that it left.
        emit recordExpired(d->entries.first().record);
        d->entries.removeFirst();
    }
    const QDateTime now = QDateTime::currentDateTime();
    // Up to 19 ms of random delay spreads the refresh queries of different hosts.
    const qint64 r = QRandomGenerator::global()->bounded(20);
    const qint64 ttl = qMin(record.ttl(), MaxTtl);
    // Milliseconds at 50, 85, 90 and 95 percent of the TTL, then the expiry. A TTL of 120 s gives
    // queries at 60, 102, 108 and 114 s and expiry at 120 s.
    TimedRecord entry{record,
                      {now.addMSecs(ttl * 500 + r), now.addMSecs(ttl * 850 + r), now.addMSecs(ttl * 900 + r),
                       now.addMSecs(ttl * 950 + r), now.addSecs(ttl)},
                      now,
                      ttl};
    const QDateTime first = entry.triggers.first();
    d->entries.append(entry);
    // A later trigger needs no new start, since the running timer picks it up in onTimeout.
    if (d->nextTrigger.isNull() || first < d->nextTrigger) {
        d->nextTrigger = first;
        d->schedule(now);
    }
}

// Drops what the given record replaces: equal entries, and with the cache-flush bit every entry of
// that name and type. recordExpired is sent just for TTL 0; otherwise the removal is silent. The
// timer is left alone: if it fires for an entry that is gone, onTimeout finds nothing due and
// works out the next trigger.
void Cache::invalidateRecord(const Record& record)
{
    for (int i = 0; i < d->entries.size();) {
        const Record& stored = d->entries[i].record;
        const bool matches =
            (record.flushCache() && stored.name() == record.name() && stored.type() == record.type()) ||
            stored == record;
        if (!matches) {
            i++;
            continue;
        }
        if (record.ttl() == 0) {
            emit recordExpired(stored);
        }
        d->entries.removeAt(i);
    }
}

// A null name matches every name and ANY every type. Matches are appended in the order they were
// added, after whatever the list already holds.
bool Cache::lookupRecords(const QByteArray& name, quint16 type, QList<Record>& records) const
{
    bool found = false;
    for (const TimedRecord& entry : d->entries) {
        if ((name.isNull() || entry.record.name() == name) && (type == ANY || entry.record.type() == type)) {
            records.append(entry.record);
            found = true;
        }
    }
    return found;
}

bool Cache::lookupKnownAnswers(const QByteArray& name, quint16 type, QList<Record>& records) const
{
    const QDateTime now = QDateTime::currentDateTime();
    bool found = false;
    for (const TimedRecord& entry : d->entries) {
        if ((!name.isNull() && entry.record.name() != name) || (type != ANY && entry.record.type() != type)) {
            continue;
        }
        const qint64 remaining = entry.ttlSecs - entry.received.secsTo(now);
        // With a TTL of 120 s, 61 s left passes (122 > 120) and 60 s left does not (120 <= 120).
        if (remaining * 2 <= entry.ttlSecs) {
            continue;
        }
        Record answer = entry.record;
        answer.setTtl(quint32(remaining));
        records.append(answer);
        found = true;
    }
    return found;
}

// Gives the match that was added first; record is left untouched when there is none.
bool Cache::lookupRecord(const QByteArray& name, quint16 type, Record& record) const
{
    QList<Record> records;
    if (!lookupRecords(name, type, records)) {
        return false;
    }
    record = records.first();
    return true;
}

} // namespace QMdnsEngine

#include "cache.moc"
