/*
 * Defines the shared addresses, port and browse name, and the helpers for naming types and
 * comparing TXT attributes. The header's extern declarations give these constants external
 * linkage, which a const at namespace scope would otherwise lack.
 */
#include "mdns.h"

namespace QMdnsEngine {

const quint16 MdnsPort = 5353;
const QHostAddress MdnsIpv4Address(QStringLiteral("224.0.0.251"));
const QHostAddress MdnsIpv6Address(QStringLiteral("ff02::fb"));
// The final dot matches the form parseName builds, so the two compare equal.
const QByteArray MdnsBrowseType("_services._dns-sd._udp.local.");

QString typeName(quint16 type)
{
    switch (type) {
    case A: return QStringLiteral("A");
    case PTR: return QStringLiteral("PTR");
    case TXT: return QStringLiteral("TXT");
    case AAAA: return QStringLiteral("AAAA");
    case SRV: return QStringLiteral("SRV");
    case NSEC: return QStringLiteral("NSEC");
    case ANY: return QStringLiteral("ANY");
    default: return QStringLiteral("?");
    }
}

bool sameAttributes(const QMap<QByteArray, QByteArray>& a, const QMap<QByteArray, QByteArray>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    // Maps iterate in key order and the sizes are equal, so one end check serves both iterators.
    for (auto i = a.cbegin(), j = b.cbegin(); i != a.cend(); ++i, ++j) {
        if (i.key() != j.key() || i.value() != j.value() || i.value().isNull() != j.value().isNull()) {
            return false;
        }
    }
    return true;
}

} // namespace QMdnsEngine
