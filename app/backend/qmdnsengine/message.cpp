/*
 * Holds a message as a value: each object owns a private data block, which copying duplicates, so
 * a changed copy never alters its source. The getters return lists by value, so adding to a
 * returned list does not change the message; addQuery and addRecord do.
 */
#include "message.h"
#include "mdns.h"

namespace QMdnsEngine {

class MessagePrivate {
public:
    QHostAddress address;
    quint16 port = 0;
    quint16 transactionId = 0;
    bool response = false;
    bool truncated = false;
    QList<Query> queries;
    QList<Record> records;
};

Message::Message() : d(new MessagePrivate) {}
Message::Message(const Message& other) : d(new MessagePrivate(*other.d)) {}

// Copies the contents and not the pointer, which is const and stays owned by its object.
Message& Message::operator=(const Message& other)
{
    *d = *other.d;
    return *this;
}

Message::~Message()
{
    delete d;
}

QHostAddress Message::address() const { return d->address; }
void Message::setAddress(const QHostAddress& address) { d->address = address; }
quint16 Message::port() const { return d->port; }
void Message::setPort(quint16 port) { d->port = port; }
quint16 Message::transactionId() const { return d->transactionId; }
void Message::setTransactionId(quint16 transactionId) { d->transactionId = transactionId; }
bool Message::isResponse() const { return d->response; }
void Message::setResponse(bool response) { d->response = response; }
bool Message::isTruncated() const { return d->truncated; }
void Message::setTruncated(bool truncated) { d->truncated = truncated; }
QList<Query> Message::queries() const { return d->queries; }
void Message::addQuery(const Query& query) { d->queries.append(query); }
QList<Record> Message::records() const { return d->records; }
void Message::addRecord(const Record& record) { d->records.append(record); }

void Message::reply(const Message& other)
{
    if (other.port() == MdnsPort) {
        d->address = other.address().protocol() == QAbstractSocket::IPv4Protocol ? MdnsIpv4Address
                                                                                  : MdnsIpv6Address;
    } else {
        d->address = other.address();
    }
    d->port = other.port();
    d->transactionId = other.transactionId();
    d->response = true;
}

} // namespace QMdnsEngine
