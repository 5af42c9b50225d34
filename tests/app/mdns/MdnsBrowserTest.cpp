// The service browser and host resolver: their reaction to responses fed
// in directly, and discovery of a host that a real avahi-daemon publishes in
// a network namespace of the test's own.
#include "backend/qmdnsengine/abstractserver.h"
#include "backend/qmdnsengine/browser.h"
#include "backend/qmdnsengine/cache.h"
#include "backend/qmdnsengine/mdns.h"
#include "backend/qmdnsengine/resolver.h"
#include "backend/qmdnsengine/server.h"

#include "AvahiPeer.h"
#include "MdnsNamespace.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace QMdnsEngine;

namespace {

const QByteArray NvType = "_nvstream._tcp.local.";

bool waitFor(const std::function<bool()>& done, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// Runs the event loop until a precise timer started now for `ms` fires: every
// timer due by then has fired before it. Qt's default coarse timers may run
// up to 5 per cent of their interval late; callers wait that out as well.
void runTimersDueWithin(int ms)
{
    QTimer marker;
    marker.setTimerType(Qt::PreciseTimer);
    marker.setSingleShot(true);
    bool fired = false;
    QObject::connect(&marker, &QTimer::timeout, [&] { fired = true; });
    marker.start(ms);
    EXPECT_TRUE(waitFor([&] { return fired; }, ms + 20000));
}

// Records what the engine sends, and when (ms since it was made);
// responses are handed in by the test.
class RecordingServer : public AbstractServer {
public:
    RecordingServer() { clock.start(); }
    void sendMessage(const Message& message) override { record(message); }
    void sendMessageToAll(const Message& message) override { record(message); }
    void record(const Message& message)
    {
        sent.append(message);
        sentAt.append(clock.elapsed());
    }
    void deliver(const QList<Record>& records)
    {
        Message message;
        message.setResponse(true);
        for (const Record& record : records) {
            message.addRecord(record);
        }
        emit messageReceived(message);
    }
    QList<Message> sent;
    QList<qint64> sentAt;
    QElapsedTimer clock;
};

Record ptr(const QByteArray& name, const QByteArray& target, quint32 ttl = 4500)
{
    Record r;
    r.setName(name);
    r.setType(PTR);
    r.setTtl(ttl);
    r.setTarget(target);
    return r;
}

Record srv(const QByteArray& name, const QByteArray& target, quint16 port, quint32 ttl = 120)
{
    Record r;
    r.setName(name);
    r.setType(SRV);
    r.setTtl(ttl);
    r.setFlushCache(true); // unique records, as responders send them
    r.setTarget(target);
    r.setPort(port);
    return r;
}

Record txt(const QByteArray& name, const QMap<QByteArray, QByteArray>& attributes, quint32 ttl = 4500)
{
    Record r;
    r.setName(name);
    r.setType(TXT);
    r.setTtl(ttl);
    r.setFlushCache(true);
    r.setAttributes(attributes);
    return r;
}

Record address(const QByteArray& name, const char* text, quint32 ttl = 120, bool flush = false)
{
    Record r;
    r.setName(name);
    const QHostAddress a(text);
    r.setType(a.protocol() == QAbstractSocket::IPv4Protocol ? A : AAAA);
    r.setTtl(ttl);
    r.setFlushCache(flush);
    r.setAddress(a);
    return r;
}

struct BrowserLog {
    explicit BrowserLog(Browser& browser)
    {
        QObject::connect(&browser, &Browser::serviceAdded, [this](const Service& s) { events.append({'+', s}); });
        QObject::connect(&browser, &Browser::serviceUpdated, [this](const Service& s) { events.append({'~', s}); });
        QObject::connect(&browser, &Browser::serviceRemoved, [this](const Service& s) { events.append({'-', s}); });
    }
    QString kinds() const
    {
        QString out;
        for (const auto& e : events) {
            out += QChar(e.first);
        }
        return out;
    }
    QList<std::pair<char, Service>> events;
};

QList<std::pair<QByteArray, quint16>> questions(const Message& message)
{
    QList<std::pair<QByteArray, quint16>> out;
    for (const Query& q : message.queries()) {
        out.append({q.name(), q.type()});
    }
    return out;
}

const QByteArray Pc = "Game.PC._nvstream._tcp.local.";

} // namespace

TEST(MdnsBrowser, AssemblesUpdatesAndRemovesServices)
{
    RecordingServer server;
    Browser browser(&server, NvType);
    BrowserLog log(browser);
    // The first browse query leaves from the constructor, with no known answers.
    ASSERT_EQ(server.sent.size(), 1);
    EXPECT_EQ(questions(server.sent[0]), (QList<std::pair<QByteArray, quint16>>{{NvType, PTR}}));
    EXPECT_TRUE(server.sent[0].records().isEmpty());

    // A query is not a response: ignored.
    Message query;
    query.addRecord(ptr(NvType, Pc));
    emit server.messageReceived(query);
    EXPECT_EQ(server.sent.size(), 1);

    // The PTR record alone asks for SRV then TXT of the instance.
    server.deliver({ptr(NvType, Pc)});
    EXPECT_TRUE(log.events.isEmpty());
    ASSERT_EQ(server.sent.size(), 2);
    EXPECT_EQ(questions(server.sent[1]), (QList<std::pair<QByteArray, quint16>>{{Pc, SRV}, {Pc, TXT}}));

    // The SRV record completes it; the instance label keeps its dot.
    server.deliver({srv(Pc, "pc.local.", 47989), txt(Pc, {{"k", "1"}})});
    ASSERT_EQ(log.kinds(), "+");
    const Service added = log.events[0].second;
    EXPECT_EQ(added.name(), "Game.PC");
    EXPECT_EQ(added.type(), NvType);
    EXPECT_EQ(added.hostname(), "pc.local.");
    EXPECT_EQ(added.port(), 47989);
    EXPECT_EQ(added.attributes().value("k"), "1");
    EXPECT_EQ(server.sent.size(), 2);

    // The same response again: nothing.
    server.deliver({ptr(NvType, Pc), srv(Pc, "pc.local.", 47989), txt(Pc, {{"k", "1"}})});
    EXPECT_EQ(log.kinds(), "+");

    // A changed attribute is an update; a moved target alone is silent.
    server.deliver({txt(Pc, {{"k", "2"}})});
    server.deliver({srv(Pc, "other.local.", 47989)});
    ASSERT_EQ(log.kinds(), "+~");
    EXPECT_EQ(log.events[1].second.attributes().value("k"), "2");

    // The next browse query lists the cached PTR record as a known answer.
    QMetaObject::invokeMethod(browser.findChild<QObject*>(), "onQueryTimeout");
    ASSERT_EQ(server.sent.size(), 3);
    ASSERT_EQ(server.sent[2].records().size(), 1);
    EXPECT_EQ(server.sent[2].records()[0].target(), Pc);

    // Goodbye for the PTR record alone, while the SRV record and another
    // instance's PTR record stay: removed and at once added again.
    const QByteArray other = "Other._nvstream._tcp.local.";
    server.deliver({ptr(NvType, other)});
    const qsizetype before = log.events.size();
    server.deliver({ptr(NvType, Pc, 0)});
    EXPECT_EQ(log.kinds().mid(before), "-+");
    EXPECT_EQ(log.events.last().second.name(), "Game.PC");

    // Goodbye for all its records: removed once, with the value last
    // stored; the other instance's PTR record is still cached, so the
    // departed instance's SRV and TXT are asked for.
    const qsizetype sentBefore = server.sent.size();
    server.deliver({ptr(NvType, Pc, 0), srv(Pc, "other.local.", 47989, 0), txt(Pc, {{"k", "2"}}, 0)});
    EXPECT_EQ(log.kinds(), "+~-+-");
    EXPECT_EQ(log.events.last().second.attributes().value("k"), "2");
    EXPECT_EQ(log.events.last().second.hostname(), "other.local.");
    ASSERT_EQ(server.sent.size(), sentBefore + 1);
    EXPECT_EQ(questions(server.sent.last()), (QList<std::pair<QByteArray, quint16>>{{Pc, SRV}, {Pc, TXT}}));
}

// A browse whose first answer never arrives (a responder withholds a record
// it multicast within the last second) asks again after 1 s, then at
// intervals that at least double: a host is found within seconds, not at
// the next query a minute later.
TEST(MdnsBrowser, AsksAgainAfterOneSecondThenAtDoublingIntervals)
{
    RecordingServer server;
    Browser browser(&server, NvType);
    // Nominally 1 + 2 + 4 s; the deadline is only there so that a browse
    // that falls silent for a minute fails.
    ASSERT_TRUE(waitFor([&] { return server.sent.size() >= 4; }, 40000))
        << server.sent.size() << " browse queries in 40 s";
    for (const Message& message : std::as_const(server.sent)) {
        EXPECT_EQ(questions(message), (QList<std::pair<QByteArray, quint16>>{{NvType, PTR}}));
    }
    // Lower bounds only (a busy machine makes the gaps longer, never
    // shorter): a coarse timer may fire up to 5 per cent early, and the
    // clock rounds to milliseconds.
    for (qsizetype i = 1; i < 4; i++) {
        const qint64 nominal = 1000 << (i - 1);
        EXPECT_GE(server.sentAt[i] - server.sentAt[i - 1], nominal * 95 / 100 - 1) << "gap before query " << i;
    }
}

// A responder stays silent about records we list as known answers, so a
// known answer must be worth keeping: only records with more than half their
// TTL left, sent with the TTL that remains.
TEST(MdnsCache, KnownAnswersCarryTheRemainingTtlWhileMoreThanHalfIsLeft)
{
    Cache cache;
    cache.addRecord(ptr(NvType, Pc, 4));
    QList<Record> known;
    ASSERT_TRUE(cache.lookupKnownAnswers(NvType, PTR, known));
    ASSERT_EQ(known.size(), 1);
    EXPECT_GT(known[0].ttl(), 2u);
    EXPECT_LE(known[0].ttl(), 4u);

    // Past half of it the record is still cached but no longer offered.
    ASSERT_TRUE(waitFor([&] {
        known.clear();
        return !cache.lookupKnownAnswers(NvType, PTR, known);
    }, 4000));
    Record stillCached;
    EXPECT_TRUE(cache.lookupRecord(NvType, PTR, stillCached));
}

// A host that is still published must not vanish when its short-lived
// records reach their refresh points: the browser asks for them again.
TEST(MdnsBrowser, AsksAgainForRecordsNearingExpiry)
{
    RecordingServer server;
    Browser browser(&server, NvType);
    BrowserLog log(browser);
    server.deliver({ptr(NvType, Pc), srv(Pc, "pc.local.", 47989, 2), txt(Pc, {{"k", "1"}})});
    QElapsedTimer sinceFirstAnswer;
    sinceFirstAnswer.start();
    ASSERT_EQ(log.kinds(), "+");

    auto askedForSrv = [&] {
        for (const Message& m : std::as_const(server.sent)) {
            for (const Query& q : m.queries()) {
                if (q.name() == Pc && q.type() == SRV) {
                    return true;
                }
            }
        }
        return false;
    };
    const qsizetype before = server.sent.size();
    // The refresh point at half the 2 s TTL.
    ASSERT_TRUE(waitFor([&] { return server.sent.size() > before && askedForSrv(); }, 3000));
    // The answer arrives in time: the service stays past the old expiry, 2 s
    // after the first answer, plus the 5 per cent a coarse timer may add and
    // a little for the clocks' millisecond rounding.
    server.deliver({srv(Pc, "pc.local.", 47989, 120)});
    runTimersDueWithin(static_cast<int>(qMax<qint64>(0, 2150 - sinceFirstAnswer.elapsed())));
    EXPECT_EQ(log.kinds(), "+");
}

TEST(MdnsBrowser, UnderscoreInstancesAndExpiry)
{
    RecordingServer server;
    Browser browser(&server, NvType);
    BrowserLog log(browser);
    const QByteArray underscored = "A_B._nvstream._tcp.local.";
    server.deliver({ptr(NvType, underscored), srv(underscored, "ab.local.", 1)});
    EXPECT_TRUE(log.events.isEmpty());

    // An SRV record whose TTL runs out removes the service.
    server.deliver({ptr(NvType, Pc), srv(Pc, "pc.local.", 47989, 1)});
    ASSERT_EQ(log.kinds(), "+");
    ASSERT_TRUE(waitFor([&] { return log.events.size() == 2; }, 10000));
    EXPECT_EQ(log.kinds(), "+-");
    server.deliver({srv(Pc, "pc.local.", 47989)});
    EXPECT_EQ(log.kinds(), "+-+");
}

TEST(MdnsBrowser, EnumeratesAllTypesInOneQuery)
{
    RecordingServer server;
    Browser browser(&server, MdnsBrowseType);
    server.deliver({ptr(MdnsBrowseType, "_a._tcp.local.")});
    server.deliver({ptr(MdnsBrowseType, "_b._tcp.local."), ptr(MdnsBrowseType, "_c._udp.local.")});
    EXPECT_EQ(server.sent.size(), 1);
    // Due 100 ms after the answers, well before the browse is asked again
    // (1 s after it started); on a stalled machine both may fire in one turn.
    ASSERT_TRUE(waitFor([&] { return server.sent.size() >= 2; }, 10000));
    auto asked = questions(server.sent[1]);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (QList<std::pair<QByteArray, quint16>>{
                         {"_a._tcp.local.", PTR}, {"_b._tcp.local.", PTR}, {"_c._udp.local.", PTR}}));
}

TEST(MdnsResolver, ReportsEachNewAddressOnce)
{
    RecordingServer server;
    const QByteArray host = "pc.local.";
    {
        Resolver resolver(&server, host);
        QList<QHostAddress> got;
        QObject::connect(&resolver, &Resolver::resolved, [&](const QHostAddress& a) { got.append(a); });
        ASSERT_EQ(server.sent.size(), 1);
        EXPECT_EQ(questions(server.sent[0]), (QList<std::pair<QByteArray, quint16>>{{host, A}, {host, AAAA}}));
        runTimersDueWithin(0); // the cache pass, at the next turn: nothing cached
        EXPECT_TRUE(got.isEmpty());
        // Two flushed A records of one response both count.
        server.deliver({address(host, "192.168.1.10", 120, true), address(host, "192.168.1.11", 120, true),
                        address(host, "fe80::1")});
        server.deliver({address(host, "192.168.1.10", 120, true), address("x.local.", "10.0.0.1"),
                        txt(host, {})});
        EXPECT_EQ(got, (QList<QHostAddress>{QHostAddress("192.168.1.10"), QHostAddress("192.168.1.11"),
                                            QHostAddress("fe80::1")}));
    }

    // A given cache that already knows the host: reported at the next turn
    // of the event loop, and once more when a response repeats it.
    Cache cache;
    cache.addRecord(address(host, "10.1.1.1"));
    Resolver resolver(&server, host, &cache);
    EXPECT_EQ(server.sent.last().records().size(), 1);
    QList<QHostAddress> got;
    QObject::connect(&resolver, &Resolver::resolved, [&](const QHostAddress& a) { got.append(a); });
    ASSERT_TRUE(waitFor([&] { return got.size() == 1; }, 10000));
    server.deliver({address(host, "10.1.1.1")});
    EXPECT_EQ(got, (QList<QHostAddress>{QHostAddress("10.1.1.1"), QHostAddress("10.1.1.1")}));
}

class MdnsAvahiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!mdnstest::AvahiPeer::installed()) {
            GTEST_SKIP() << "avahi-daemon or unshare is not installed";
        }
        if (!mdnstest::enterPrivateNetwork()) {
            GTEST_SKIP() << "no network namespace allowed here";
        }
        const QString failure = avahi.start(47989);
        if (!failure.isEmpty()) {
            GTEST_SKIP() << failure.toStdString();
        }
    }

    mdnstest::AvahiPeer avahi;
};

TEST_F(MdnsAvahiTest, FindsResolvesAndLosesThePublishedHost)
{
    Server server;
    Browser browser(&server, NvType);
    BrowserLog log(browser);
    ASSERT_TRUE(waitFor([&] { return !log.events.isEmpty(); }, 20000)) << "avahi's service was not found";
    ASSERT_EQ(log.kinds(), "+");
    const Service service = log.events[0].second;
    EXPECT_EQ(service.name(), "QvHost");
    EXPECT_EQ(service.type(), NvType);
    EXPECT_EQ(service.hostname(), "qvtest.local.");
    EXPECT_EQ(service.port(), 47989);

    Resolver resolver(&server, service.hostname());
    QList<QHostAddress> addresses;
    QObject::connect(&resolver, &Resolver::resolved, [&](const QHostAddress& a) { addresses.append(a); });
    ASSERT_TRUE(waitFor([&] { return !addresses.isEmpty(); }, 15000)) << "the host name was not resolved";
    EXPECT_TRUE(addresses.contains(QHostAddress::LocalHost));

    // Withdrawing the service file and reloading makes avahi say goodbye.
    ASSERT_TRUE(avahi.withdraw());
    ASSERT_TRUE(waitFor([&] { return log.events.size() >= 2; }, 15000)) << "the removal was not seen";
    EXPECT_EQ(log.kinds(), "+-");
    EXPECT_EQ(log.events[1].second.name(), "QvHost");
}
