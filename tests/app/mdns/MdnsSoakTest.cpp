// A long run against a real avahi-daemon: a host that stays published must
// stay in the browser's list, so cached records have to be kept fresh before
// they run out. Disabled by default, since it takes minutes; run it with
//   --gtest_also_run_disabled_tests --gtest_filter='*Soak*'
// and QV_MDNS_SOAK_SECONDS to choose the duration (default 660).
#include "backend/qmdnsengine/browser.h"
#include "backend/qmdnsengine/cache.h"
#include "backend/qmdnsengine/mdns.h"
#include "backend/qmdnsengine/message.h"
#include "backend/qmdnsengine/query.h"
#include "backend/qmdnsengine/record.h"
#include "backend/qmdnsengine/resolver.h"
#include "backend/qmdnsengine/server.h"

#include "AvahiPeer.h"
#include "MdnsNamespace.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace QMdnsEngine;

namespace {

// A type without a case comes out as its decimal number, so an unexpected record still shows in
// the log: type 41 prints as "41".
QString recordTypeName(quint16 type)
{
    switch (type) {
    case A:
        return "A";
    case AAAA:
        return "AAAA";
    case PTR:
        return "PTR";
    case SRV:
        return "SRV";
    case TXT:
        return "TXT";
    case NSEC:
        return "NSEC";
    default:
        return QString::number(type);
    }
}

// Gives one log fragment, such as "h.local. A ttl=120". The TTL is the one stored in the record,
// not the time it has left.
QString describe(const Record& r)
{
    return QString("%1 %2 ttl=%3").arg(QString::fromLatin1(r.name()), recordTypeName(r.type())).arg(r.ttl());
}

// An unset variable, text that is no number, zero and negative values all give 660, a minute more
// than the ten in the test's name.
int soakSeconds()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("QV_MDNS_SOAK_SECONDS", &ok);
    return ok && seconds > 0 ? seconds : 660;
}

} // namespace

// The signal handlers only count and log while the event loop runs; the verdict comes at the end
// from added, removed and resolved. The updated count is logged but not judged.
TEST(MdnsAvahiSoak, DISABLED_DiscoveredHostDoesNotFlapForTenMinutes)
{
    if (!mdnstest::AvahiPeer::installed()) {
        GTEST_SKIP() << "avahi-daemon or unshare is not installed";
    }
    // This has to come before the peer starts and before the server opens its sockets, since both
    // belong to the namespace that is current when they are created.
    if (!mdnstest::enterPrivateNetwork()) {
        GTEST_SKIP() << "no network namespace allowed here";
    }
    mdnstest::AvahiPeer avahi;
    // An empty string means the daemon is up. Any other text is the reason it is not, and skips
    // the test instead of failing it.
    const QString failure = avahi.start(47989);
    if (!failure.isEmpty()) {
        GTEST_SKIP() << failure.toStdString();
    }

    QElapsedTimer clock;
    clock.start();
    // Pads the seconds to six characters so the log lines align: 12340 ms gives "  12.3 s".
    const auto stamp = [&] { return QString::number(clock.elapsed() / 1000.0, 'f', 1).rightJustified(6) + " s"; };

    int added = 0, updated = 0, removed = 0, resolved = 0;
    QStringList flaps; // times of each removal and each re-addition

    // Everything on the wire (our own queries come back through loopback).
    Server server;
    QObject::connect(&server, &AbstractServer::messageReceived, [&](const Message& m) {
        QStringList parts;
        // Queries are marked with "?" because a query message can also carry records, which then
        // follow on the same line.
        for (const Query& q : m.queries()) {
            parts << QString("?%1 %2").arg(QString::fromLatin1(q.name()), recordTypeName(q.type()));
        }
        for (const Record& r : m.records()) {
            parts << describe(r);
        }
        qDebug().noquote() << stamp() << (m.isResponse() ? "response:" : "query:   ") << parts.join("; ");
    });

    // Set up as discovery does: a browser, and a resolver per found host,
    // each with its own cache.
    Browser browser(&server, "_nvstream._tcp.local.");
    // No cache is passed to the browser, so its own is looked up among its QObject children.
    Cache* browserCache = browser.findChild<Cache*>();
    ASSERT_NE(browserCache, nullptr);
    QObject::connect(browserCache, &Cache::recordExpired,
                     [&](const Record& r) { qDebug().noquote() << stamp() << "browser cache expired:" << describe(r); });
    QObject::connect(browserCache, &Cache::shouldQuery, [&](const Record& r) {
        qDebug().noquote() << stamp() << "browser cache refresh point:" << describe(r);
    });

    // Empty until the first serviceAdded. Declared after the server, so it is destroyed while the
    // server it points to still exists.
    std::unique_ptr<Resolver> resolver;
    QObject::connect(&browser, &Browser::serviceAdded, [&](const Service& s) {
        ++added;
        qDebug().noquote() << stamp() << "serviceAdded" << s.name() << s.hostname() << s.port();
        if (added > 1) {
            flaps << stamp() + " added again";
        }
        // A host that is added again keeps the first resolver, and with it the cache whose
        // refreshes are being watched.
        if (resolver) {
            return;
        }
        resolver = std::make_unique<Resolver>(&server, s.hostname());
        Cache* resolverCache = resolver->findChild<Cache*>();
        // Only logging hangs on this cache, so its absence does not fail the test.
        if (resolverCache) {
            QObject::connect(resolverCache, &Cache::recordExpired, [&](const Record& r) {
                qDebug().noquote() << stamp() << "resolver cache expired:" << describe(r);
            });
            QObject::connect(resolverCache, &Cache::shouldQuery, [&](const Record& r) {
                qDebug().noquote() << stamp() << "resolver cache refresh point:" << describe(r);
            });
        }
        QObject::connect(resolver.get(), &Resolver::resolved, [&](const QHostAddress& a) {
            ++resolved;
            qDebug().noquote() << stamp() << "resolved" << a.toString();
        });
    });
    QObject::connect(&browser, &Browser::serviceUpdated, [&](const Service& s) {
        ++updated;
        qDebug().noquote() << stamp() << "serviceUpdated" << s.name() << s.hostname() << s.port();
    });
    QObject::connect(&browser, &Browser::serviceRemoved, [&](const Service& s) {
        ++removed;
        qDebug().noquote() << stamp() << "serviceRemoved" << s.name() << s.hostname();
        flaps << stamp() + " removed";
    });

    const int seconds = soakSeconds();
    qDebug().noquote() << "soak for" << seconds << "s";
    // Widened before multiplying, because an int product would overflow beyond 2147483 seconds.
    const QDeadlineTimer deadline(qint64(seconds) * 1000);
    while (!deadline.hasExpired()) {
        // Sockets and timers are served only here. The 100 ms limit lets the deadline be checked
        // even under steady traffic.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    }

    qDebug().noquote() << "added" << added << "updated" << updated << "removed" << removed << "resolved" << resolved;
    // Zero means the host was never found, two or more that it came back after a loss; the message
    // gives the times.
    EXPECT_EQ(added, 1) << "flaps: " << flaps.join(", ").toStdString();
    EXPECT_EQ(removed, 0) << "flaps: " << flaps.join(", ").toStdString();
    EXPECT_GE(resolved, 1);
}
