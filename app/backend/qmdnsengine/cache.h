// The records heard in responses, with their refresh points and expiry.
#pragma once

#include "record.h"

#include <QList>
#include <QObject>

namespace QMdnsEngine {

class CachePrivate;

class Cache : public QObject {
    Q_OBJECT

public:
    // A flood of records must not grow the cache without bound, nor a huge
    // TTL keep a record for months.
    static constexpr int MaxEntries = 1024;
    static constexpr quint32 MaxTtl = 24 * 3600;

    explicit Cache(QObject* parent = nullptr);

    void addRecord(const Record& record);
    void invalidateRecord(const Record& record);
    bool lookupRecords(const QByteArray& name, quint16 type, QList<Record>& records) const;
    bool lookupRecord(const QByteArray& name, quint16 type, Record& record) const;
    // Records fit to send as known answers (RFC 6762 section 7.1): only those
    // with more than half their TTL left, each carrying the TTL that remains,
    // so a responder still answers before they expire.
    bool lookupKnownAnswers(const QByteArray& name, quint16 type, QList<Record>& records) const;

signals:
    void shouldQuery(const QMdnsEngine::Record& record);
    void recordExpired(const QMdnsEngine::Record& record);

private:
    CachePrivate* const d;
};

} // namespace QMdnsEngine
