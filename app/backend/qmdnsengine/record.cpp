/*
 * Holds one record as a value with its own private block, duplicated on copy and freed by the
 * destructor. One set of fields serves all types: parseRecord fills those its type uses and the
 * rest keep their defaults. That lets the comparison cover the data fields without looking at the
 * type.
 */
#include "record.h"
#include "mdns.h"

namespace QMdnsEngine {

class RecordPrivate {
public:
    QByteArray name;
    quint16 type = 0;
    bool flushCache = false;
    // In seconds; applies until setTtl is called, which parseRecord does with the value from the
    // packet.
    quint32 ttl = 3600;
    QHostAddress address;
    // Used by both PTR and SRV records.
    QByteArray target;
    QByteArray nextDomainName;
    quint16 priority = 0;
    quint16 weight = 0;
    quint16 port = 0;
    // A null value stands for a key without '=', an empty one for a key with nothing behind it.
    QMap<QByteArray, QByteArray> attributes;
    Bitmap bitmap;
};

Record::Record() : d(new RecordPrivate) {}
Record::Record(const Record& other) : d(new RecordPrivate(*other.d)) {}

// The pointer is const, so the contents are copied into the block this record already owns.
Record& Record::operator=(const Record& other)
{
    *d = *other.d;
    return *this;
}

Record::~Record()
{
    delete d;
}

// Cache::invalidateRecord uses this to find the stored copy of a record. Attributes go through
// sameAttributes so that "key" and "key=" count as different data. A new field that belongs to the
// record's data has to be added here too, or records differing in it would replace each other.
bool Record::operator==(const Record& other) const
{
    return d->name == other.d->name && d->type == other.d->type && d->address == other.d->address &&
           d->target == other.d->target && d->nextDomainName == other.d->nextDomainName &&
           d->priority == other.d->priority && d->weight == other.d->weight && d->port == other.d->port &&
           sameAttributes(d->attributes, other.d->attributes) && d->bitmap == other.d->bitmap;
}

QByteArray Record::name() const { return d->name; }
void Record::setName(const QByteArray& name) { d->name = name; }
quint16 Record::type() const { return d->type; }
void Record::setType(quint16 type) { d->type = type; }
bool Record::flushCache() const { return d->flushCache; }
void Record::setFlushCache(bool flushCache) { d->flushCache = flushCache; }
quint32 Record::ttl() const { return d->ttl; }
void Record::setTtl(quint32 ttl) { d->ttl = ttl; }
QHostAddress Record::address() const { return d->address; }
void Record::setAddress(const QHostAddress& address) { d->address = address; }
QByteArray Record::target() const { return d->target; }
void Record::setTarget(const QByteArray& target) { d->target = target; }
QByteArray Record::nextDomainName() const { return d->nextDomainName; }
void Record::setNextDomainName(const QByteArray& nextDomainName) { d->nextDomainName = nextDomainName; }
quint16 Record::priority() const { return d->priority; }
void Record::setPriority(quint16 priority) { d->priority = priority; }
quint16 Record::weight() const { return d->weight; }
void Record::setWeight(quint16 weight) { d->weight = weight; }
quint16 Record::port() const { return d->port; }
void Record::setPort(quint16 port) { d->port = port; }
// Returns a copy; changes to it reach the record through setAttributes.
QMap<QByteArray, QByteArray> Record::attributes() const { return d->attributes; }
void Record::setAttributes(const QMap<QByteArray, QByteArray>& attributes) { d->attributes = attributes; }
void Record::addAttribute(const QByteArray& key, const QByteArray& value) { d->attributes.insert(key, value); }
Bitmap Record::bitmap() const { return d->bitmap; }
void Record::setBitmap(const Bitmap& bitmap) { d->bitmap = bitmap; }

// Prints type and name, not the data, so two different records of one name and type look alike in
// a log.
QDebug operator<<(QDebug debug, const Record& record)
{
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << "Record(" << typeName(record.type()) << " " << record.name() << ")";
    return debug;
}

} // namespace QMdnsEngine
