// One resource record; which fields mean something depends on its type.
#pragma once

#include "bitmap.h"

#include <QByteArray>
#include <QDebug>
#include <QHostAddress>
#include <QMap>

namespace QMdnsEngine {

class RecordPrivate;

class Record {
public:
    Record();
    Record(const Record& other);
    Record& operator=(const Record& other);
    virtual ~Record();

    // TTL and the cache-flush bit are not compared: a record heard again
    // with another TTL is the same record.
    bool operator==(const Record& other) const;
    bool operator!=(const Record& other) const { return !(*this == other); }

    QByteArray name() const;
    void setName(const QByteArray& name);
    quint16 type() const;
    void setType(quint16 type);
    bool flushCache() const;
    void setFlushCache(bool flushCache);
    quint32 ttl() const;
    void setTtl(quint32 ttl);
    QHostAddress address() const;
    void setAddress(const QHostAddress& address);
    QByteArray target() const;
    void setTarget(const QByteArray& target);
    QByteArray nextDomainName() const;
    void setNextDomainName(const QByteArray& nextDomainName);
    quint16 priority() const;
    void setPriority(quint16 priority);
    quint16 weight() const;
    void setWeight(quint16 weight);
    quint16 port() const;
    void setPort(quint16 port);
    QMap<QByteArray, QByteArray> attributes() const;
    void setAttributes(const QMap<QByteArray, QByteArray>& attributes);
    void addAttribute(const QByteArray& key, const QByteArray& value);
    Bitmap bitmap() const;
    void setBitmap(const Bitmap& bitmap);

private:
    RecordPrivate* const d;
};

QDebug operator<<(QDebug debug, const Record& record);

} // namespace QMdnsEngine
