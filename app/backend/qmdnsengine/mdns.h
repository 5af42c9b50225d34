// Constants shared by every part of the mDNS engine.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QString>

namespace QMdnsEngine {

extern const quint16 MdnsPort;
extern const QHostAddress MdnsIpv4Address;
extern const QHostAddress MdnsIpv6Address;
extern const QByteArray MdnsBrowseType;

enum : quint16 {
    A = 1,
    PTR = 12,
    TXT = 16,
    AAAA = 28,
    SRV = 33,
    NSEC = 47,
    ANY = 255,
};

// Text name of a record type, "?" for types the engine does not know.
QString typeName(quint16 type);

// TXT attributes compared so that a key without a value and a key with an
// empty value differ (QMap's own comparison treats them alike).
bool sameAttributes(const QMap<QByteArray, QByteArray>& a, const QMap<QByteArray, QByteArray>& b);

} // namespace QMdnsEngine
