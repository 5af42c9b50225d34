// The DNS message format (RFC 1035) with the two mDNS bits: cache-flush on
// records and unicast-response on questions. Readers never look outside the
// packet and report every problem as false; writers append.
#pragma once

#include "message.h"
#include "record.h"

#include <QByteArray>
#include <QMap>

namespace QMdnsEngine {

bool parseName(const QByteArray& packet, quint16& offset, QByteArray& name);
void writeName(QByteArray& packet, quint16& offset, const QByteArray& name, QMap<QByteArray, quint16>& nameMap);
bool parseRecord(const QByteArray& packet, quint16& offset, Record& record);
void writeRecord(QByteArray& packet, quint16& offset, Record& record, QMap<QByteArray, quint16>& nameMap);
bool fromPacket(const QByteArray& packet, Message& message);
void toPacket(const Message& message, QByteArray& packet);

} // namespace QMdnsEngine
