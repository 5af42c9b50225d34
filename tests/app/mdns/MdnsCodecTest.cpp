// The mDNS values and wire codec: the edge cases of the format as one table,
// the writer's exact bytes, and dnspython as an independent encoder and
// decoder in both directions.
#include "backend/qmdnsengine/dns.h"
#include "backend/qmdnsengine/mdns.h"
#include "backend/qmdnsengine/message.h"
#include "backend/qmdnsengine/service.h"

#include <QFile>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

using namespace QMdnsEngine;

namespace {

// A null value prints the bare key and an empty but non-null value prints "key=", so the two stay
// distinct in the text. QMap iterates in key order, not packet order: the pairs k=v, flag, e=,
// x=a=b come out as "e=,flag,k=v,x=a=b".
QString attributeText(const QMap<QByteArray, QByteArray>& attributes)
{
    QStringList entries;
    for (auto i = attributes.cbegin(); i != attributes.cend(); ++i) {
        entries.append(QString::fromUtf8(i.value().isNull() ? i.key() : i.key() + '=' + i.value()));
    }
    return entries.join(',');
}

// The type-specific tail of a record's line in canonical(). A type without a case gives empty
// text, as does a TXT record without attributes, so such a line ends in the space before %5, as in
// "R a. 13 0 60 ".
QString dataText(const Record& r)
{
    switch (r.type()) {
    case A:
    case AAAA:
        return r.address().toString();
    case PTR:
        return QString::fromUtf8(r.target());
    case SRV:
        return QStringLiteral("%1 %2 %3 %4").arg(r.priority()).arg(r.weight()).arg(r.port()).arg(
            QString::fromUtf8(r.target()));
    case TXT:
        return attributeText(r.attributes());
    case NSEC:
        // The bitmap is shown as raw hex rather than as a list of types, so its length is compared
        // too: the bytes 40 00 give "4000", not "40".
        return QString::fromUtf8(r.nextDomainName()) + ' ' +
               QString::fromLatin1(
                   QByteArray(reinterpret_cast<const char*>(r.bitmap().data()), r.bitmap().length()).toHex());
    default:
        return QString();
    }
}

// The same text the dnspython helper prints for a message.
QString canonical(const Message& m)
{
    // The header comes first, then the questions, then the records, both in message order, so a
    // reordering by the codec shows up as a difference. The dnspython helper has to print the same
    // layout down to the spaces.
    QStringList parts;
    parts.append(QStringLiteral("H %1 %2 %3").arg(m.transactionId()).arg(int(m.isResponse())).arg(
        int(m.isTruncated())));
    for (const Query& q : m.queries()) {
        // Names are printed as stored, including the final dot. The root name is stored as an
        // empty string and so leaves two spaces in a row: "Q  1 0".
        parts.append(QStringLiteral("Q %1 %2 %3")
                         .arg(QString::fromUtf8(q.name()))
                         .arg(q.type())
                         .arg(int(q.unicastResponse())));
    }
    for (const Record& r : m.records()) {
        parts.append(QStringLiteral("R %1 %2 %3 %4 %5")
                         .arg(QString::fromUtf8(r.name()))
                         .arg(r.type())
                         .arg(int(r.flushCache()))
                         .arg(r.ttl())
                         .arg(dataText(r)));
    }
    return parts.join(QStringLiteral(" ; "));
}

// The test runner has to set QV_SOURCE_DIR to the top of the source tree. Without it the path
// starts at "/tests", the interpreter finds no script there and runPeer() reports the exit code.
QString dnsPeerScript()
{
    return QString::fromLocal8Bit(qgetenv("QV_SOURCE_DIR")) + "/tests/app/mdns/dnspeer.py";
}

// Tries the import in the same interpreter that runPeer() starts, so another Python on the path
// cannot give a wrong answer. A failed import exits with a non-zero code, and the tests that need
// the helper are then skipped.
bool havePeer()
{
    if (!QFile::exists("/usr/bin/python3")) {
        return false;
    }
    return QProcess::execute("/usr/bin/python3", {"-c", "import dns.message"}) == 0;
}

// Runs the helper once, with the whole input given up front, and returns its non-empty output
// lines. A failed run is recorded but still returns whatever was printed, so callers check the
// number of lines before they index them.
QStringList runPeer(const QString& mode, const QByteArray& input)
{
    QProcess p;
    p.start("/usr/bin/python3", {dnsPeerScript(), mode});
    p.write(input);
    // Closing the channel gives the helper its end of input once the written data has gone out; a
    // helper that reads to the end would otherwise wait until the time limit below.
    p.closeWriteChannel();
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not
    // compile in a function that returns a list.
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// Sets the fields that every record type shares; the caller adds the address, target or
// attributes. Tests that leave those out do so to check how a record without data is written.
Record makeRecord(const QByteArray& name, quint16 type, quint32 ttl = 120, bool flush = false)
{
    Record r;
    r.setName(name);
    r.setType(type);
    r.setTtl(ttl);
    r.setFlushCache(flush);
    return r;
}

struct DecodeCase {
    const char* what;
    const char* hex;  // spaces are ignored
    const char* text; // nullptr: the packet must fail
};

} // namespace

// The reading rules and the cases they call out, one row each.
TEST(MdnsCodec, DecodesTheFormatsEdgeCases)
{
    // Each packet opens with a 12-byte header: id, flags and four counts of two bytes each. The
    // first name therefore starts at offset 12, which is why c00c points to it. After "01 61 00"
    // and four bytes of type and class, a second question starts at 12 + 3 + 4 = 19, written as
    // c013 in a pointer.
    const DecodeCase cases[] = {
        {"11 bytes", "0000 0000 0000 0000 0000 00", nullptr},
        {"empty header", "0000 0000 0000 0000 0000 0000", "H 0 0 0"},
        {"AA alone is a response", "0001 0400 0000 0000 0000 0000", "H 1 1 0"},
        {"QR alone is a response", "0002 8000 0000 0000 0000 0000", "H 2 1 0"},
        {"TC", "0003 0200 0000 0000 0000 0000", "H 3 0 1"},
        {"other flag bits ignored", "0004 7900 0000 0000 0000 0000", "H 4 0 0"},
        {"unicast question", "0000 0000 0001 0000 0000 0000 01 61 00 000c 8001", "H 0 0 0 ; Q a. 12 1"},
        {"class 0x00FF", "0000 0000 0001 0000 0000 0000 01 61 00 000c 00ff", "H 0 0 0 ; Q a. 12 0"},
        {"root name", "0000 0000 0001 0000 0000 0000 00 0001 0001", "H 0 0 0 ; Q  1 0"},
        {"question cut short", "0000 0000 0001 0000 0000 0000 01 61 00 000c 00", nullptr},
        {"label length 0x40", "0000 0000 0001 0000 0000 0000 40 61 00 0001 0001", nullptr},
        {"label length 0xBF", "0000 0000 0001 0000 0000 0000 bf 61 00 0001 0001", nullptr},
        {"label past the end", "0000 0000 0001 0000 0000 0000 05 61 62", nullptr},
        {"no end of name", "0000 0000 0001 0000 0000 0000 01 61", nullptr},
        {"pointer byte missing", "0000 0000 0001 0000 0000 0000 c0", nullptr},
        {"pointer to itself", "0000 0000 0001 0000 0000 0000 c00c 0001 0001", nullptr},
        {"pointer forwards", "0000 0000 0001 0000 0000 0000 c00e 0001 0001 01 61 00", nullptr},
        {"pointer into the same name", "0000 0000 0002 0000 0000 0000 01 61 00 0001 0001 01 62 c013 0001 0001",
         nullptr},
        // Second name: label "b", pointer to "c" label at 18 whose name goes
        // on with a pointer back to "a." at 12; type and class follow the
        // first pointer.
        {"pointers each further back",
         "0000 0000 0003 0000 0000 0000 01 61 00 0001 0001 01 63 c00c 0001 0001 01 62 c013 001c 8001",
         "H 0 0 0 ; Q a. 1 0 ; Q c.a. 1 0 ; Q b.c.a. 28 1"},
        {"A with data length 0 reads four bytes", "0000 8400 0000 0001 0000 0000 01 61 00 0001 8001 00000078 0000 0a000001",
         "H 0 1 0 ; R a. 1 1 120 10.0.0.1"},
        {"A cut short", "0000 8400 0000 0001 0000 0000 01 61 00 0001 0001 00000078 0004 0a00", nullptr},
        {"AAAA", "0000 8400 0000 0001 0000 0000 01 61 00 001c 0001 00000001 0010 fe800000000000000000000000000001",
         "H 0 1 0 ; R a. 28 0 1 fe80::1"},
        {"TXT data length 0", "0000 8400 0000 0001 0000 0000 01 61 00 0010 0001 00000078 0000",
         "H 0 1 0 ; R a. 16 0 120 "},
        {"TXT one empty string", "0000 8400 0000 0001 0000 0000 01 61 00 0010 0001 00000078 0001 00",
         "H 0 1 0 ; R a. 16 0 120 "},
        {"TXT pairs", "0000 8400 0000 0001 0000 0000 01 61 00 0010 0001 00000078 0012 03 6b3d76 04 666c6167 "
                      "02 653d 05 783d613d62",
         "H 0 1 0 ; R a. 16 0 120 e=,flag,k=v,x=a=b"},
        {"TXT repeated key, last wins", "0000 8400 0000 0001 0000 0000 01 61 00 0010 0001 00000078 0008 03 6b3d31 03 6b3d32",
         "H 0 1 0 ; R a. 16 0 120 k=2"},
        // The empty string ends the data; the next record starts right after
        // it although the data length claims two more bytes.
        {"TXT empty string stops early",
         "0000 8400 0000 0002 0000 0000 01 61 00 0010 0001 00000078 0006 03 6b3d31 00 "
         "01 62 00 0001 0001 00000005 0004 01020304",
         "H 0 1 0 ; R a. 16 0 120 k=1 ; R b. 1 0 5 1.2.3.4"},
        {"TXT string past the packet", "0000 8400 0000 0001 0000 0000 01 61 00 0010 0001 00000078 0004 09 6b3d31", nullptr},
        {"PTR compressed target",
         "0000 8400 0000 0001 0000 0000 04 5f747970 05 6c6f63616c 00 000c 0001 00001194 0007 04 696e7374 c00c",
         "H 0 1 0 ; R _typ.local. 12 0 4500 inst._typ.local."},
        {"SRV", "0000 8400 0000 0001 0000 0000 01 61 00 0021 8001 00000078 000a 0001 0002 bb75 01 68 c00c",
         "H 0 1 0 ; R a. 33 1 120 1 2 47989 h.a."},
        {"NSEC", "0000 8400 0000 0001 0000 0000 01 61 00 002f 8001 00000078 0006 c00c 00 02 4000",
         "H 0 1 0 ; R a. 47 1 120 a. 4000"},
        {"NSEC window block 1", "0000 8400 0000 0001 0000 0000 01 61 00 002f 8001 00000078 0006 c00c 01 02 4000",
         nullptr},
        {"NSEC bitmap past the end", "0000 8400 0000 0001 0000 0000 01 61 00 002f 8001 00000078 0006 c00c 00 05 4000",
         nullptr},
        {"unknown type skipped", "0000 8400 0000 0002 0000 0000 01 61 00 000d 0001 0000003c 0002 0102 "
                                 "01 62 00 0001 0001 00000005 0004 01020304",
         "H 0 1 0 ; R a. 13 0 60  ; R b. 1 0 5 1.2.3.4"},
        {"unknown type skipping past the end, then nothing", "0000 8400 0000 0001 0000 0000 01 61 00 000d 0001 0000003c 0100 01",
         "H 0 1 0 ; R a. 13 0 60 "},
        {"unknown type skipping past the end, then a record",
         "0000 8400 0000 0002 0000 0000 01 61 00 000d 0001 0000003c 0100 01", nullptr},
        {"authority and additional count as records",
         "0000 8400 0000 0000 0001 0001 01 61 00 0001 0001 00000001 0004 01020304 c00c 0001 0001 00000002 0004 05060708",
         "H 0 1 0 ; R a. 1 0 1 1.2.3.4 ; R a. 1 0 2 5.6.7.8"},
        {"record count larger than the packet", "0000 8400 0000 ffff ffff ffff 01 61 00 0001 0001 00000001 0004 01020304",
         nullptr},
        {"trailing bytes ignored", "0000 0000 0000 0000 0000 0000 dead", "H 0 0 0"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh message for each row, so nothing decoded from an earlier packet can show up in
        // this row's text.
        Message message;
        const bool ok = fromPacket(QByteArray::fromHex(c.hex), message);
        if (c.text == nullptr) {
            // For a packet that must fail, the return value alone is checked; what the message
            // holds by then is not part of the test.
            EXPECT_FALSE(ok);
        } else {
            // A failure here ends the whole test, so the later rows do not run, whereas a wrong
            // text or a packet that wrongly decodes is recorded and the loop goes on.
            ASSERT_TRUE(ok);
            EXPECT_EQ(canonical(message).toStdString(), c.text);
        }
    }
}

TEST(MdnsCodec, NameReaderStopsJustAfterTheFirstPointer)
{
    // "a." at 0, "c" + pointer to 0 at 3, "b" + pointer to 3 at 7.
    const QByteArray packet = QByteArray::fromHex("016100 0163c000 0162c003 ffff");
    // The offset goes in as the start of the name and comes out as the place to read on from. Here
    // the label "b" and its pointer take 2 + 2 bytes, so it must end at 7 + 4 = 11, although the
    // reader also visits offsets 3 and 0.
    quint16 offset = 7;
    QByteArray name;
    ASSERT_TRUE(parseName(packet, offset, name));
    EXPECT_EQ(name, "b.c.a.");
    EXPECT_EQ(offset, 11);

    // Names are appended to what the caller holds.
    QByteArray prefixed("x.");
    // This name has no pointer, so the offset ends just after its zero byte: two bytes of label
    // and one of terminator give 3.
    offset = 0;
    ASSERT_TRUE(parseName(packet, offset, prefixed));
    EXPECT_EQ(prefixed, "x.a.");
    EXPECT_EQ(offset, 3);
}

TEST(MdnsCodec, WritesNamesWithCompression)
{
    QByteArray packet;
    quint16 offset = 0;
    // Maps each suffix already written to its offset in the packet. The map, the packet and the
    // offset belong together: pointers are taken from the map, so using it with another packet
    // would make them point at unrelated bytes.
    QMap<QByteArray, quint16> names;
    writeName(packet, offset, "_nvstream._tcp.local.", names);
    // The labels start at 0, 10 and 15 and the terminator is at 21, 22 bytes in all. The pointers
    // expected further down come from these offsets.
    const QByteArray plain = QByteArray::fromHex("095f6e7673747265616d 045f746370 056c6f63616c 00");
    EXPECT_EQ(packet, plain);
    EXPECT_EQ(offset, plain.size());

    // Without its final dot the same name is the same bytes.
    QByteArray again;
    quint16 againOffset = 0;
    // An empty map is needed here; with the one above, the whole name would be written as a
    // pointer to offset 0 instead of being spelled out.
    QMap<QByteArray, quint16> fresh;
    writeName(again, againOffset, "_nvstream._tcp.local", fresh);
    EXPECT_EQ(again, plain);

    // A second instance of the type: its own label, then a pointer to where
    // the type was written.
    writeName(packet, offset, "Box._nvstream._tcp.local.", names);
    EXPECT_EQ(packet.mid(plain.size()), QByteArray::fromHex("03426f78 c000"));
    // A name equal to a written suffix is a bare pointer.
    writeName(packet, offset, "local", names);
    // 0x0f is 15, where "local" begins in the first name. A pointer ends the name, so no zero byte
    // follows it.
    EXPECT_EQ(packet.right(2), QByteArray::fromHex("c00f"));
    EXPECT_EQ(offset, packet.size());
    // Suffixes are stored without the final dot, which lets "local" and "local." share one entry.
    // The next check uses a suffix at a non-zero offset because value() returns 0 for a missing
    // key, which would look the same as a name written at the start.
    EXPECT_FALSE(names.contains("_nvstream._tcp.local."));
    EXPECT_EQ(names.value("_tcp.local"), 10);
}

TEST(MdnsCodec, WritesHeadersAndRecordDataExactly)
{
    Message query;
    query.setTransactionId(0xBEEF);
    Query q;
    q.setName("a.");
    q.setType(PTR);
    q.setUnicastResponse(true);
    query.addQuery(q);
    QByteArray packet;
    toPacket(query, packet);
    // The request for a unicast response is the top bit of the class field: class 1 becomes 8001.
    EXPECT_EQ(packet, QByteArray::fromHex("beef 0000 0001 0000 0000 0000 016100 000c 8001"));

    Message response;
    response.setResponse(true);
    response.setTruncated(true);
    // Four different TTL bytes show a wrong byte order at once. The record has no attributes, and
    // its data is still written as one empty string: length 1, then a zero byte.
    Record txt = makeRecord("a.", TXT, 0x01020304);
    response.addRecord(txt);
    Record ptr = makeRecord("b.a.", PTR, 5, true);
    // The target extends the record's own name, so it can be compressed against it. The TXT record
    // before it takes 3 + 10 + 1 bytes from offset 12, which puts "b.a." at 26, or 0x1a; the
    // target becomes the label "c" and the pointer c01a.
    ptr.setTarget("c.b.a.");
    response.addRecord(ptr);
    // The name has no final dot, yet it must still match the "a." written at offset 12 and come
    // out as c00c.
    Record a = makeRecord("a", A, 1);
    a.setAddress(QHostAddress("::1")); // not IPv4: written as 0.0.0.0
    response.addRecord(a);
    // Type 13 has no data format in the writer, so the record goes out with data length 0 and
    // still counts as one of the four answers.
    Record other = makeRecord("a.", 13, 1);
    response.addRecord(other);
    packet.clear();
    toPacket(response, packet);
    // The flags 8600 are the response flags 8400 together with the truncation bit 0200. Both sides
    // are turned into spaced hex so that a failure prints readable bytes.
    EXPECT_EQ(packet.toHex(' '),
              QByteArray::fromHex("0000 8600 0000 0004 0000 0000"
                                  "016100 0010 0001 01020304 0001 00"
                                  "0162c00c 000c 8001 00000005 0004 0163c01a"
                                  "c00c 0001 0001 00000001 0004 00000000"
                                  "c00c 000d 0001 00000001 0000")
                  .toHex(' '));
}

TEST(MdnsCodec, ValuesCompareAsTheEngineNeeds)
{
    Record a = makeRecord("h.local.", A, 120, false);
    a.setAddress(QHostAddress("10.0.0.1"));
    Record b = a;
    // TTL and flush bit are left out of record equality. A goodbye, which repeats a record with
    // TTL 0, therefore still equals the record it withdraws.
    b.setTtl(0);
    b.setFlushCache(true);
    EXPECT_TRUE(a == b);

    Record t = makeRecord("x.local.", TXT);
    t.addAttribute("k", "v");
    Record u = t;
    u.addAttribute("k", "w");
    EXPECT_TRUE(t != u);
    // QByteArray's own comparison treats null and empty as equal, so comparing the attribute maps
    // alone would not tell "k" from "k=". The record comparison has to look at nullness as well.
    Record nullValue = makeRecord("x.local.", TXT);
    nullValue.addAttribute("k", QByteArray());
    Record emptyValue = makeRecord("x.local.", TXT);
    emptyValue.addAttribute("k", QByteArray(""));
    EXPECT_TRUE(nullValue != emptyValue);

    Bitmap bits;
    const quint8 raw[] = {0x40, 0x01};
    bits.setData(2, raw);
    Record n1 = makeRecord("a.", NSEC);
    n1.setBitmap(bits);
    Record n2 = makeRecord("a.", NSEC);
    // n2 has no bitmap yet, so the two records differ in that field alone; once it is given the
    // same bits they must be equal.
    EXPECT_TRUE(n1 != n2);
    n2.setBitmap(bits);
    EXPECT_TRUE(n1 == n2);
    EXPECT_TRUE(Bitmap() == Bitmap());

    Service s1;
    s1.setType("_nvstream._tcp.local.");
    s1.setName("Box");
    s1.setHostname("one.local.");
    s1.setPort(47989);
    // The host name is not part of service equality, which is why the browser stays silent when
    // only an SRV target moves. The port does count.
    Service s2 = s1;
    s2.setHostname("two.local.");
    EXPECT_TRUE(s1 == s2);
    s2.setPort(1);
    EXPECT_TRUE(s1 != s2);
}

TEST(MdnsCodec, ReplyAddressesTheSender)
{
    // A sender on port 5353 is answered at the multicast group of its address family. One on
    // another port, such as 40000, is answered directly at its own address.
    struct {
        const char* from;
        quint16 port;
        const char* to;
    } cases[] = {
        {"192.168.1.5", 5353, "224.0.0.251"},
        {"fe80::1", 5353, "ff02::fb"},
        {"192.168.1.5", 40000, "192.168.1.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        Message other;
        other.setAddress(QHostAddress(c.from));
        other.setPort(c.port);
        other.setTransactionId(77);
        Message reply;
        // Called on a default message: the address, port, transaction id and response flag checked
        // below all come from this one call.
        reply.reply(other);
        EXPECT_EQ(reply.address(), QHostAddress(c.to));
        EXPECT_EQ(reply.port(), c.port);
        EXPECT_EQ(reply.transactionId(), 77);
        EXPECT_TRUE(reply.isResponse());
    }
}

TEST(MdnsCodec, TypeNamesAndDebugText)
{
    // A type number without a known name gives "?" rather than an empty string, so debug output
    // still shows that there was a type.
    EXPECT_EQ(typeName(5), "?");
    EXPECT_EQ(typeName(255), "ANY");
    EXPECT_EQ(typeName(33), "SRV");
    QString text;
    Query q;
    q.setName("_nvstream._tcp.local.");
    q.setType(PTR);
    // The trim below removes any space that QDebug leaves after the last item, so the expected
    // text does not depend on it.
    QDebug(&text) << q << makeRecord("h.local.", AAAA);
    EXPECT_EQ(text.trimmed().toStdString(), "Query(PTR _nvstream._tcp.local.) Record(AAAA h.local.)");
}

// Packets that dnspython writes (with its own compression) read back as
// the values dnspython itself reads from them.
TEST(MdnsCodec, ReadsWhatDnspythonWrites)
{
    if (!havePeer()) {
        GTEST_SKIP() << "python3-dnspython is not installed";
    }
    // In this mode the helper needs no input. Each line holds three fields separated by tabs: a
    // label, the packet in hex, and the text dnspython reads from that packet.
    const QStringList lines = runPeer("make", QByteArray());
    ASSERT_EQ(lines.size(), 3);
    for (const QString& line : lines) {
        const QStringList fields = line.split('\t');
        ASSERT_EQ(fields.size(), 3);
        SCOPED_TRACE(fields[0].toStdString());
        Message message;
        ASSERT_TRUE(fromPacket(QByteArray::fromHex(fields[1].toLatin1()), message));
        EXPECT_EQ(canonical(message).toStdString(), fields[2].toStdString());
    }
}

// Packets we write read in dnspython as the values we wrote.
TEST(MdnsCodec, DnspythonReadsWhatWeWrite)
{
    if (!havePeer()) {
        GTEST_SKIP() << "python3-dnspython is not installed";
    }
    QList<Message> messages;

    Message browse;
    Query q;
    q.setName("_nvstream._tcp.local.");
    q.setType(PTR);
    browse.addQuery(q);
    // A record in a query is a known answer. This message checks that questions and records can be
    // written together without the response flag.
    Record known = makeRecord("_nvstream._tcp.local.", PTR, 4500);
    known.setTarget("Box One._nvstream._tcp.local.");
    browse.addRecord(known);
    messages.append(browse);

    Message response;
    response.setResponse(true);
    response.setTransactionId(4242);
    Record ptr = makeRecord("_nvstream._tcp.local.", PTR, 4500);
    ptr.setTarget("Box._nvstream._tcp.local.");
    response.addRecord(ptr);
    Record srv = makeRecord("Box._nvstream._tcp.local.", SRV, 120, true);
    srv.setPriority(1);
    srv.setWeight(2);
    srv.setPort(47989);
    srv.setTarget("box-host.local.");
    response.addRecord(srv);
    Record txt = makeRecord("Box._nvstream._tcp.local.", TXT, 4500, true);
    // The three attributes cover a null value, an empty one and one that contains "=" itself. In
    // key order they must read back as "empty=,flag,k=v=w", so the split has to be at the first
    // "=".
    txt.addAttribute("flag", QByteArray());
    txt.addAttribute("empty", QByteArray(""));
    txt.addAttribute("k", "v=w");
    response.addRecord(txt);
    Record bare = makeRecord("Other._nvstream._tcp.local.", TXT, 1);
    response.addRecord(bare);
    Record a = makeRecord("box-host.local.", A, 120, true);
    a.setAddress(QHostAddress("192.168.1.10"));
    response.addRecord(a);
    Record aaaa = makeRecord("box-host.local.", AAAA, 0, true);
    aaaa.setAddress(QHostAddress("2001:db8::1"));
    response.addRecord(aaaa);
    Record nsec = makeRecord("box-host.local.", NSEC, 120, true);
    nsec.setNextDomainName("box-host.local.");
    Bitmap bits;
    // Bits are numbered from the high end of each byte. 0x40 in byte 0 is bit 1, type A; 0x08 in
    // byte 3 is bit 3 * 8 + 4 = 28, type AAAA. The zero bytes between them have to be kept.
    const quint8 raw[] = {0x40, 0x00, 0x00, 0x08};
    bits.setData(4, raw);
    nsec.setBitmap(bits);
    response.addRecord(nsec);
    // A type that the codec has no data format for; it is written without data, and dnspython must
    // still accept the record.
    Record privateType = makeRecord("box-host.local.", 65280, 7);
    response.addRecord(privateType);
    messages.append(response);

    Message truncated;
    truncated.setTruncated(true);
    Query uq;
    uq.setName("box-host.local");
    uq.setType(AAAA);
    uq.setUnicastResponse(true);
    truncated.addQuery(uq);
    messages.append(truncated);

    QByteArray input;
    for (const Message& m : messages) {
        QByteArray packet;
        toPacket(m, packet);
        // One packet per line in hex, in list order, because the output lines are matched to the
        // messages by index below.
        input += packet.toHex() + '\n';
    }
    const QStringList lines = runPeer("parse", input);
    ASSERT_EQ(lines.size(), messages.size());
    for (int i = 0; i < messages.size(); i++) {
        SCOPED_TRACE(i);
        // The one name written without its final dot reads back with it.
        EXPECT_EQ(lines[i].toStdString(),
                  canonical(messages[i]).replace("box-host.local 28", "box-host.local. 28").toStdString());
    }
}
