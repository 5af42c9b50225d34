// One DNS message: header bits, questions and one list of all its records.
#pragma once

#include "query.h"
#include "record.h"

#include <QHostAddress>
#include <QList>

namespace QMdnsEngine {

class MessagePrivate;

class Message {
public:
    Message();
    Message(const Message& other);
    Message& operator=(const Message& other);
    virtual ~Message();

    QHostAddress address() const;
    void setAddress(const QHostAddress& address);
    quint16 port() const;
    void setPort(quint16 port);
    quint16 transactionId() const;
    void setTransactionId(quint16 transactionId);
    bool isResponse() const;
    void setResponse(bool response);
    bool isTruncated() const;
    void setTruncated(bool truncated);
    QList<Query> queries() const;
    void addQuery(const Query& query);
    QList<Record> records() const;
    void addRecord(const Record& record);

    // Addresses this message as the response to other.
    void reply(const Message& other);

private:
    MessagePrivate* const d;
};

} // namespace QMdnsEngine
