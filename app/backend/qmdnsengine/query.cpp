/*
 * Stores one question in a private block that each Query owns alone: copying allocates a new
 * block, assignment overwrites the existing one, and the destructor frees it. The defaults leave a
 * new query with type 0 and no unicast request.
 */
#include "query.h"
#include "mdns.h"

namespace QMdnsEngine {

class QueryPrivate {
public:
    QByteArray name;
    quint16 type = 0;
    bool unicastResponse = false;
};

Query::Query() : d(new QueryPrivate) {}
Query::Query(const Query& other) : d(new QueryPrivate(*other.d)) {}

Query& Query::operator=(const Query& other)
{
    *d = *other.d;
    return *this;
}

Query::~Query()
{
    delete d;
}

QByteArray Query::name() const { return d->name; }
void Query::setName(const QByteArray& name) { d->name = name; }
quint16 Query::type() const { return d->type; }
void Query::setType(quint16 type) { d->type = type; }
bool Query::unicastResponse() const { return d->unicastResponse; }
void Query::setUnicastResponse(bool unicastResponse) { d->unicastResponse = unicastResponse; }

QDebug operator<<(QDebug debug, const Query& query)
{
    // Restores the caller's quoting and spacing settings once this output is done.
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << "Query(" << typeName(query.type()) << " " << query.name() << ")";
    return debug;
}

} // namespace QMdnsEngine
