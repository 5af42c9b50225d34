// One question of a DNS message.
#pragma once

#include <QByteArray>
#include <QDebug>

namespace QMdnsEngine {

class QueryPrivate;

// Behaves as a plain value: a copy has its own data and can be changed freely.
class Query {
public:
    Query();
    Query(const Query& other);
    Query& operator=(const Query& other);
    virtual ~Query();

    QByteArray name() const;
    void setName(const QByteArray& name);
    quint16 type() const;
    void setType(quint16 type);
    // Carried on the wire as the top bit of the question's class field.
    bool unicastResponse() const;
    void setUnicastResponse(bool unicastResponse);

private:
    QueryPrivate* const d;
};

QDebug operator<<(QDebug debug, const Query& query);

} // namespace QMdnsEngine
