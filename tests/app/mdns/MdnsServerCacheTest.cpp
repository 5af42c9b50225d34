// The mDNS transport in a network namespace of the test's own, and the
// record cache with its refresh points, expiry, invalidation and caps.
#include "backend/qmdnsengine/cache.h"
#include "backend/qmdnsengine/dns.h"
#include "backend/qmdnsengine/mdns.h"
#include "backend/qmdnsengine/server.h"

#include "MdnsNamespace.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace QMdnsEngine;

namespace {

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

Record aRecord(const QByteArray& name, const char* address, quint32 ttl, bool flush = false)
{
    Record r;
    r.setName(name);
    r.setType(A);
    r.setTtl(ttl);
    r.setFlushCache(flush);
    r.setAddress(QHostAddress(address));
    return r;
}

struct CacheLog {
    explicit CacheLog(Cache& cache)
    {
        QObject::connect(&cache, &Cache::shouldQuery, [this](const Record& r) { queried.append(r); });
        QObject::connect(&cache, &Cache::recordExpired, [this](const Record& r) { expired.append(r); });
    }
    QList<Record> queried;
    QList<Record> expired;
};

} // namespace

TEST(MdnsCache, RefreshesAndExpiresByTtl)
{
    Cache cache;
    CacheLog log(cache);
    cache.addRecord(aRecord("zero.local.", "10.0.0.9", 0));
    QList<Record> found;
    EXPECT_FALSE(cache.lookupRecords(QByteArray(), ANY, found));

    QElapsedTimer clock;
    clock.start();
    const Record record = aRecord("h.local.", "10.0.0.1", 1);
    cache.addRecord(record);
    qint64 firstQuery = -1;
    QObject::connect(&cache, &Cache::shouldQuery, [&] {
        if (firstQuery < 0) {
            firstQuery = clock.elapsed();
        }
    });
    ASSERT_TRUE(waitFor([&] { return !log.expired.isEmpty(); }));
    const qint64 expiredAt = clock.elapsed();
    // Refresh points at 50, 85, 90 and 95 per cent; a late timer merges some,
    // and on a loaded machine it may come only with the expiry.
    EXPECT_LE(log.queried.size(), 4);
    // Qt's coarse timers may fire up to 5 per cent early, and trigger times
    // are wall-clock milliseconds: allow for both, but never a refresh
    // before the half-life or an expiry well before the TTL.
    if (firstQuery >= 0) {
        EXPECT_GE(firstQuery, 470);
    }
    EXPECT_GE(expiredAt, 940);
    EXPECT_TRUE(log.expired.first() == record);
    ASSERT_EQ(log.expired.size(), 1);
    Record out;
    EXPECT_FALSE(cache.lookupRecord("h.local.", A, out));
}

TEST(MdnsCache, InvalidatesAndLooksUp)
{
    Cache cache;
    CacheLog log(cache);
    cache.addRecord(aRecord("h.local.", "10.0.0.1", 120));
    cache.addRecord(aRecord("h.local.", "10.0.0.2", 120));
    Record txt;
    txt.setName("h.local.");
    txt.setType(TXT);
    cache.addRecord(txt);
    cache.addRecord(aRecord("other.local.", "10.0.0.3", 120));

    QList<Record> found{txt};
    ASSERT_TRUE(cache.lookupRecords("h.local.", ANY, found));
    EXPECT_EQ(found.size(), 4); // appended after what was there
    found.clear();
    ASSERT_TRUE(cache.lookupRecords(QByteArray(), A, found));
    EXPECT_EQ(found.size(), 3);
    Record oldest;
    ASSERT_TRUE(cache.lookupRecord("h.local.", A, oldest));
    EXPECT_EQ(oldest.address(), QHostAddress("10.0.0.1"));

    // Equal apart from the TTL: removed silently.
    cache.invalidateRecord(aRecord("other.local.", "10.0.0.3", 4500));
    EXPECT_FALSE(cache.lookupRecord("other.local.", A, oldest));
    // A goodbye for a record not held does nothing.
    cache.invalidateRecord(aRecord("none.local.", "10.0.0.4", 0, true));
    EXPECT_TRUE(log.expired.isEmpty());
    // A cache-flush goodbye for the name and type removes both A records,
    // each reported, and leaves the TXT record.
    cache.invalidateRecord(aRecord("h.local.", "10.9.9.9", 0, true));
    ASSERT_EQ(log.expired.size(), 2);
    EXPECT_EQ(log.expired[0].address(), QHostAddress("10.0.0.1"));
    EXPECT_EQ(log.expired[1].address(), QHostAddress("10.0.0.2"));
    found.clear();
    EXPECT_TRUE(cache.lookupRecords("h.local.", ANY, found));
    EXPECT_EQ(found.size(), 1);
}

TEST(MdnsCache, CapsEntries)
{
    Cache cache;
    CacheLog log(cache);
    for (int i = 0; i <= Cache::MaxEntries; i++) {
        Record r = aRecord("h" + QByteArray::number(i) + ".local.", "10.0.0.1", 0xFFFFFFFF);
        cache.addRecord(r);
    }
    QList<Record> all;
    cache.lookupRecords(QByteArray(), ANY, all);
    EXPECT_EQ(all.size(), Cache::MaxEntries);
    ASSERT_EQ(log.expired.size(), 1);
    EXPECT_EQ(log.expired.first().name(), "h0.local.");
    EXPECT_EQ(all.first().name(), "h1.local.");
}

class MdnsServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!mdnstest::enterPrivateNetwork()) {
            GTEST_SKIP() << "no network namespace allowed here";
        }
    }
};

TEST_F(MdnsServerTest, QueriesReachTheGroupAndOnLinkSendersOnly)
{
    Server listener;
    auto sender = std::make_unique<Server>();
    QList<Message> received;
    bool markerSeen = false;
    QObject::connect(&listener, &Server::messageReceived, [&](const Message& m) {
        if (m.isResponse() && !m.records().isEmpty() && m.records().first().name() == "marker.local.") {
            markerSeen = true;
            return;
        }
        received.append(m);
    });

    Message query;
    Query q;
    q.setName("_nvstream._tcp.local.");
    q.setType(PTR);
    query.addQuery(q);
    sender->sendMessageToAll(query);
    ASSERT_TRUE(waitFor([&] { return !received.isEmpty(); }));
    EXPECT_FALSE(received.first().isResponse());
    EXPECT_EQ(received.first().port(), MdnsPort);
    EXPECT_EQ(received.first().queries().first().name(), "_nvstream._tcp.local.");
    received.clear();
    // Unicast to a shared port reaches one socket only: keep just the listener.
    sender.reset();

    // A sender outside every subnet of the receiving interface is not on
    // the link: its datagram is dropped. An undecodable one is dropped too.
    ASSERT_TRUE(mdnstest::run("ip", {"link", "add", "qv0", "type", "veth", "peer", "name", "qv1"}));
    ASSERT_TRUE(mdnstest::run("ip", {"addr", "add", "10.77.0.1/24", "dev", "qv0"}));
    ASSERT_TRUE(mdnstest::run("ip", {"link", "set", "qv0", "up"}));
    ASSERT_TRUE(mdnstest::run("ip", {"link", "set", "qv1", "up"}));
    Message response;
    response.setResponse(true);
    response.addRecord(aRecord("h.local.", "10.77.0.1", 120));
    QByteArray packet;
    toPacket(response, packet);

    QUdpSocket offLink;
    ASSERT_TRUE(offLink.bind(QHostAddress("10.77.0.1"), 0));
    offLink.writeDatagram(packet, QHostAddress::LocalHost, MdnsPort);
    QUdpSocket onLink;
    ASSERT_TRUE(onLink.bind(QHostAddress::LocalHost, 0));
    onLink.writeDatagram(QByteArray::fromHex("00000000000100"), QHostAddress::LocalHost, MdnsPort);
    onLink.writeDatagram(packet, QHostAddress::LocalHost, MdnsPort);
    // A marker sent last arrives after everything sent before it: once it is
    // in, every datagram above has been taken or dropped.
    Message markerMessage;
    markerMessage.setResponse(true);
    markerMessage.addRecord(aRecord("marker.local.", "127.0.0.1", 120));
    QByteArray marker;
    toPacket(markerMessage, marker);
    onLink.writeDatagram(marker, QHostAddress::LocalHost, MdnsPort);
    ASSERT_TRUE(waitFor([&] { return markerSeen; }));
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received.first().address(), QHostAddress::LocalHost);
    EXPECT_EQ(received.first().port(), onLink.localPort());
    EXPECT_TRUE(received.first().isResponse());
}
