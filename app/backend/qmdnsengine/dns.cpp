/*
 * Turns packets into messages and back. fromPacket reads the header, the questions and then the
 * records, passing one offset through all the readers, each of which leaves it behind what it has
 * read. toPacket goes the same way with the writers, which also share a map of names already
 * written so that later names can point back to them. The offset must match the position in the
 * finished packet at each step, because the pointers are made from it. A failed read ends the
 * whole parse and may leave a partly filled result.
 */
#include "dns.h"
#include "mdns.h"

#include <QtEndian>

namespace QMdnsEngine {

namespace {

constexpr quint16 FlagResponse = 0x8400; // QR or AA
constexpr quint16 FlagTruncated = 0x0200;
constexpr quint16 ClassIn = 0x0001;
// The high bit of the class field: cache-flush in a record, unicast-response in a question.
constexpr quint16 TopBit = 0x8000;
// Six 16-bit fields: id, flags and four counts.
constexpr int HeaderSize = 12;
// The top two bits of a length byte tell its kind: both set is a pointer, both clear a label, and
// parseName rejects the other two mixes.
constexpr quint8 PointerMask = 0xC0;
constexpr int MaxLabel = 63;
constexpr int MaxTxtString = 255;
// A compression pointer holds 14 bits of offset.
constexpr int MaxPointerTarget = 0x3FFF;

// Offsets are 16-bit, so nothing past the first 65535 bytes can be addressed;
// keeping every read below this limit also keeps the offset from wrapping.
int readLimit(const QByteArray& packet)
{
    return qMin(int(packet.size()), 0xFFFF);
}

// Moves the offset only on success; on failure value keeps what it had. The sum is done in int, so
// it cannot wrap at 65535.
template <typename T>
bool readInt(const QByteArray& packet, quint16& offset, T& value)
{
    if (int(offset) + int(sizeof(T)) > readLimit(packet)) {
        return false;
    }
    value = qFromBigEndian<T>(packet.constData() + offset);
    offset += sizeof(T);
    return true;
}

// The offset is counted apart from the size of the buffer, because writeRecord builds the record
// data in a buffer of its own while the offset goes on counting packet positions.
template <typename T>
void writeInt(QByteArray& packet, quint16& offset, T value)
{
    char bytes[sizeof(T)];
    qToBigEndian<T>(value, bytes);
    packet.append(bytes, sizeof(T));
    offset += sizeof(T);
}

bool parseAttributes(const QByteArray& packet, quint16& offset, quint16 dataLength, Record& record)
{
    // An int, since offset plus length can exceed 16 bits. A data length of 0 skips the loop and
    // leaves the record without attributes.
    const int end = int(offset) + dataLength;
    while (offset < end) {
        quint8 length = 0;
        if (!readInt(packet, offset, length)) {
            return false;
        }
        if (length == 0) {
            // An empty string ends the data, whatever the data length says.
            return true;
        }
        if (int(offset) + length > readLimit(packet)) {
            return false;
        }
        const QByteArray entry = packet.mid(offset, length);
        offset += length;
        // The first '=' splits, so "a=b=c" gives key "a" and value "b=c".
        const int split = entry.indexOf('=');
        if (split < 0) {
            record.addAttribute(entry, QByteArray());
        } else {
            QByteArray value = entry.mid(split + 1);
            // Null is kept for a key without '=', so "key=" must yield an empty value that is not
            // null. writeAttributes relies on this to write the '=' back.
            if (value.isNull()) {
                value = QByteArray("");
            }
            record.addAttribute(entry.left(split), value);
        }
    }
    return true;
}

void writeAttributes(QByteArray& data, quint16& offset, const QMap<QByteArray, QByteArray>& attributes)
{
    // TXT data must hold at least one string, so no attributes become a single zero length byte.
    if (attributes.isEmpty()) {
        writeInt<quint8>(data, offset, 0);
        return;
    }
    for (auto i = attributes.cbegin(); i != attributes.cend(); ++i) {
        QByteArray entry = i.key();
        if (!i.value().isNull()) {
            entry += '=' + i.value();
        }
        // A longer string cannot be described by its one length byte.
        entry.truncate(MaxTxtString);
        writeInt<quint8>(data, offset, quint8(entry.size()));
        data.append(entry);
        offset += entry.size();
    }
}

} // namespace

// Appends the labels to name, each followed by a dot, and follows compression pointers into
// earlier parts of the packet. The root name adds nothing. On success offset stands behind the
// name as it appears at the starting place; on failure offset is unchanged, but name may hold the
// labels read so far.
bool parseName(const QByteArray& packet, quint16& offset, QByteArray& name)
{
    const int limit = readLimit(packet);
    int pointerLimit = offset;
    int afterFirstPointer = -1;
    int position = offset;
    while (position < limit) {
        const quint8 b = quint8(packet.at(position++));
        if (b == 0) {
            // After a jump, reading goes on behind the first pointer, not where the jumps ended.
            offset = quint16(afterFirstPointer >= 0 ? afterFirstPointer : position);
            return true;
        }
        if ((b & PointerMask) == PointerMask) {
            if (position >= limit) {
                return false;
            }
            // The low 6 bits and the next byte form the target: C0 0C gives 12.
            const int target = ((b & ~PointerMask) << 8) | quint8(packet.at(position++));
            // Only strictly backwards: loops are impossible and names end.
            if (target >= pointerLimit) {
                return false;
            }
            if (afterFirstPointer < 0) {
                afterFirstPointer = position;
            }
            // Each jump lowers the limit. For a name at 12 made of the label "a" and a pointer at
            // 14 back to 12, the target equals the limit and is refused.
            pointerLimit = target;
            position = target;
        } else if (b & PointerMask) {
            return false;
        } else {
            if (position + b > limit) {
                return false;
            }
            name.append(packet.constData() + position, b);
            name.append('.');
            position += b;
        }
    }
    return false;
}

// Writes label by label until the rest of the name is already in the map, then ends with a pointer
// to it. "_http._tcp.local." at offset 12 enters "_http._tcp.local" at 12, "_tcp.local" at 18 and
// "local" at 23. A later "x._http._tcp.local." is then just the label "x" and the pointer C0 0C.
void writeName(QByteArray& packet, quint16& offset, const QByteArray& name, QMap<QByteArray, quint16>& nameMap)
{
    QByteArray remaining = name;
    // Map keys carry no final dot, so a name finds its match whether or not it was given with one.
    if (remaining.endsWith('.')) {
        remaining.chop(1);
    }
    while (!remaining.isEmpty()) {
        const auto known = nameMap.constFind(remaining);
        if (known != nameMap.cend()) {
            writeInt<quint16>(packet, offset, quint16(0xC000 | known.value()));
            // A pointer ends the name, so no zero byte may follow.
            return;
        }
        const int dot = remaining.indexOf('.');
        QByteArray label = dot < 0 ? remaining : remaining.left(dot);
        if (label.isEmpty()) {
            // An empty label ends the name on the wire; what follows it
            // could not be read back, so it is not written.
            break;
        }
        // Done before the label is written, while offset still marks its start. Places beyond a
        // pointer's reach are left out, and such names are written in full again.
        if (offset <= MaxPointerTarget) {
            nameMap.insert(remaining, offset);
        }
        label.truncate(MaxLabel);
        writeInt<quint8>(packet, offset, quint8(label.size()));
        packet.append(label);
        offset += label.size();
        remaining = dot < 0 ? QByteArray() : remaining.mid(dot + 1);
    }
    writeInt<quint8>(packet, offset, 0);
}

// Takes the whole packet, not just the record, because names in it may point back to earlier
// bytes. The common fields are set before the data is read, so a false return can leave the record
// half filled.
bool parseRecord(const QByteArray& packet, quint16& offset, Record& record)
{
    QByteArray name;
    quint16 type = 0, cls = 0, dataLength = 0;
    quint32 ttl = 0;
    // The order of the calls is the order on the wire, and || stops at the first one that fails.
    if (!parseName(packet, offset, name) || !readInt(packet, offset, type) || !readInt(packet, offset, cls) ||
        !readInt(packet, offset, ttl) || !readInt(packet, offset, dataLength)) {
        return false;
    }
    record.setName(name);
    record.setType(type);
    record.setFlushCache((cls & TopBit) != 0);
    record.setTtl(ttl);

    switch (type) {
    case A: {
        quint32 ipv4;
        if (!readInt(packet, offset, ipv4)) {
            return false;
        }
        record.setAddress(QHostAddress(ipv4));
        return true;
    }
    case AAAA: {
        // The address constructor is given no length, so the 16 bytes must be checked first.
        if (int(offset) + 16 > readLimit(packet)) {
            return false;
        }
        record.setAddress(QHostAddress(reinterpret_cast<const quint8*>(packet.constData() + offset)));
        offset += 16;
        return true;
    }
    case PTR: {
        QByteArray target;
        if (!parseName(packet, offset, target)) {
            return false;
        }
        record.setTarget(target);
        return true;
    }
    case SRV: {
        quint16 priority = 0, weight = 0, port = 0;
        QByteArray target;
        if (!readInt(packet, offset, priority) || !readInt(packet, offset, weight) ||
            !readInt(packet, offset, port) || !parseName(packet, offset, target)) {
            return false;
        }
        record.setPriority(priority);
        record.setWeight(weight);
        record.setPort(port);
        record.setTarget(target);
        return true;
    }
    case TXT:
        return parseAttributes(packet, offset, dataLength, record);
    case NSEC: {
        QByteArray nextDomainName;
        quint8 block, length;
        // Accepts window block 0, which covers types 0 to 255. The length check comes last because
        // it needs the byte just read, and it must pass before the bitmap pointer is used.
        if (!parseName(packet, offset, nextDomainName) || !readInt(packet, offset, block) || block != 0 ||
            !readInt(packet, offset, length) || int(offset) + length > readLimit(packet)) {
            return false;
        }
        Bitmap bitmap;
        bitmap.setData(length, reinterpret_cast<const quint8*>(packet.constData() + offset));
        offset += length;
        record.setNextDomainName(nextDomainName);
        record.setBitmap(bitmap);
        return true;
    }
    default:
        // Unknown data is skipped; a skip past the end leaves the offset at
        // the end so that any further read fails.
        offset = quint16(qMin(int(offset) + dataLength, readLimit(packet)));
        return true;
    }
}

// The data goes to its own buffer because its length stands before it and is unknown until the
// names are compressed. With "a.local." at 12, the fixed fields end at 31 and the data starts
// there. A PTR target "b.a.local." is entered at 31 and takes 4 bytes: the label "b" and a pointer
// to 12.
void writeRecord(QByteArray& packet, quint16& offset, Record& record, QMap<QByteArray, quint16>& nameMap)
{
    writeName(packet, offset, record.name(), nameMap);
    writeInt<quint16>(packet, offset, record.type());
    writeInt<quint16>(packet, offset, record.flushCache() ? quint16(TopBit | ClassIn) : ClassIn);
    writeInt<quint32>(packet, offset, record.ttl());
    offset += 2; // the data length, written once the data is built

    // Names in the data enter the map with their final packet offsets.
    QByteArray data;
    switch (record.type()) {
    case A: {
        bool ok = false;
        quint32 ipv4 = record.address().toIPv4Address(&ok);
        writeInt<quint32>(data, offset, ok ? ipv4 : 0);
        break;
    }
    case AAAA: {
        const Q_IPV6ADDR ipv6 = record.address().toIPv6Address();
        data.append(reinterpret_cast<const char*>(ipv6.c), 16);
        offset += 16;
        break;
    }
    case PTR:
        writeName(data, offset, record.target(), nameMap);
        break;
    case SRV:
        writeInt<quint16>(data, offset, record.priority());
        writeInt<quint16>(data, offset, record.weight());
        writeInt<quint16>(data, offset, record.port());
        writeName(data, offset, record.target(), nameMap);
        break;
    case TXT:
        writeAttributes(data, offset, record.attributes());
        break;
    case NSEC: {
        writeName(data, offset, record.nextDomainName(), nameMap);
        const Bitmap bitmap = record.bitmap();
        writeInt<quint8>(data, offset, 0);
        writeInt<quint8>(data, offset, bitmap.length());
        data.append(reinterpret_cast<const char*>(bitmap.data()), bitmap.length());
        offset += bitmap.length();
        break;
    }
    // Other types are written with a data length of 0.
    default:
        break;
    }
    // The two length bytes were counted before the data, so a throwaway offset keeps them from
    // being counted twice.
    quint16 ignored = 0;
    writeInt<quint16>(packet, ignored, quint16(data.size()));
    packet.append(data);
}

bool fromPacket(const QByteArray& packet, Message& message)
{
    // This check lets the six header reads go without testing their results.
    if (packet.size() < HeaderSize) {
        return false;
    }
    quint16 offset = 0;
    quint16 transactionId = 0, flags = 0, questions = 0, answers = 0, authorities = 0, additionals = 0;
    readInt(packet, offset, transactionId);
    readInt(packet, offset, flags);
    readInt(packet, offset, questions);
    readInt(packet, offset, answers);
    readInt(packet, offset, authorities);
    readInt(packet, offset, additionals);
    message.setTransactionId(transactionId);
    message.setResponse((flags & FlagResponse) != 0);
    message.setTruncated((flags & FlagTruncated) != 0);

    for (int i = 0; i < questions; i++) {
        QByteArray name;
        quint16 type = 0, cls = 0;
        if (!parseName(packet, offset, name) || !readInt(packet, offset, type) || !readInt(packet, offset, cls)) {
            return false;
        }
        Query query;
        query.setName(name);
        query.setType(type);
        query.setUnicastResponse((cls & TopBit) != 0);
        message.addQuery(query);
    }

    // The three record sections are read as one list. The sum is an int, as three 16-bit counts
    // can reach 196605. A count larger than the packet can fill ends at the first failed read.
    const int records = int(answers) + authorities + additionals;
    for (int i = 0; i < records; i++) {
        Record record;
        if (!parseRecord(packet, offset, record)) {
            return false;
        }
        message.addRecord(record);
    }
    return true;
}

// Pointers count from the start of the message, so packet should be empty on entry for them to
// land on the right bytes.
void toPacket(const Message& message, QByteArray& packet)
{
    quint16 offset = quint16(packet.size());
    quint16 flags = 0;
    if (message.isResponse()) {
        flags |= FlagResponse;
    }
    if (message.isTruncated()) {
        flags |= FlagTruncated;
    }
    const QList<Query> queries = message.queries();
    // A copy that is not const, because writeRecord takes its record by plain reference.
    QList<Record> records = message.records();
    writeInt<quint16>(packet, offset, message.transactionId());
    writeInt<quint16>(packet, offset, flags);
    writeInt<quint16>(packet, offset, quint16(queries.size()));
    // All records are counted as answers; the authority and additional counts that follow stay 0.
    writeInt<quint16>(packet, offset, quint16(records.size()));
    writeInt<quint16>(packet, offset, 0);
    writeInt<quint16>(packet, offset, 0);

    // One map for the whole message, so records can point to names in the questions.
    QMap<QByteArray, quint16> nameMap;
    for (const Query& query : queries) {
        writeName(packet, offset, query.name(), nameMap);
        writeInt<quint16>(packet, offset, query.type());
        writeInt<quint16>(packet, offset, query.unicastResponse() ? quint16(TopBit | ClassIn) : ClassIn);
    }
    for (Record& record : records) {
        writeRecord(packet, offset, record, nameMap);
    }
}

} // namespace QMdnsEngine
