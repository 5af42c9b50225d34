/*
 * Checks how an NvComputer record is built from a serverinfo reply, stored in settings, merged
 * with newer replies and asked for its addresses. Most records come from XML parsed by a helper,
 * with no host running; they count as unverified until a test clears that flag, and this decides
 * what a merge may change. Replies are treated as untrusted input, so many cases feed bad ports,
 * addresses, ids and MACs and expect a default, an empty value or a replacement.
 */
#include "backend/nvcomputer.h"

#include "ControlHost.h"

#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A record as a host reports itself, through a control client on port 47989.
NvComputer fromReply(const QString& xml)
{
    // HTTPS port 0 and a null certificate make this an unpinned client. Its address becomes the
    // record's activeAddress, which later tests rely on when they look for 10.0.0.9.
    NvHTTP http(NvAddress("10.0.0.9", 47989), 0, QSslCertificate(), true);
    return NvComputer(http, xml);
}

QString reply(const QString& elements)
{
    return "<root status_code=\"200\">" + elements + "</root>";
}

TEST(NvComputer, FromServerInfoPerHostGeneration)
{
    using testhost::HostGeneration;
    // The 7 passed here must come back as currentGame.
    NvComputer gfe = fromReply(QString::fromStdString(
        testhost::ControlHost::serverInfoFor(HostGeneration::Gfe, "", false, 7, 47984)));
    EXPECT_EQ(gfe.hostName, "GFE-HOST");
    EXPECT_TRUE(gfe.nvidiaHostSoftware);
    EXPECT_EQ(gfe.currentGame, 7);
    EXPECT_EQ(gfe.serverCodecModeSupport, 259);
    EXPECT_EQ(gfe.mac, QByteArray::fromHex("AABBCCDDEE01"));
    EXPECT_EQ(gfe.localAddress, NvAddress("192.168.1.10", 47989));
    EXPECT_EQ(gfe.state, NvComputer::ComputerState::Online);
    EXPECT_EQ(gfe.activeAddress, NvAddress("10.0.0.9", 47989));
    ASSERT_EQ(gfe.displayModes.size(), 2);
    EXPECT_EQ(gfe.displayModes[0].width, 1280);

    NvComputer sunshine = fromReply(QString::fromStdString(
        testhost::ControlHost::serverInfoFor(HostGeneration::Sunshine, "", true, 0, 47984)));
    EXPECT_FALSE(sunshine.nvidiaHostSoftware);
    // The host says 1, but only a reply over the pinned HTTPS channel can
    // say that we are paired.
    EXPECT_EQ(sunshine.pairStatus, NvComputer::PairStatus::NotPaired);
    EXPECT_TRUE(sunshine.fromUnverifiedReply);
    EXPECT_EQ(sunshine.uuid, "9F6C1D1E-2B3A-4C5D-8E9F-0A1B2C3D4E5F");
    EXPECT_EQ(sunshine.appVersion, "7.1.431.-1");

    // With 0 passed as the HTTPS port, the record falls back to 47984, and the external port to
    // 47989.
    NvComputer legacy = fromReply(QString::fromStdString(
        testhost::ControlHost::serverInfoFor(HostGeneration::GfeLegacy, "", false, 0, 0)));
    EXPECT_EQ(legacy.httpsPort, 47984);
    EXPECT_EQ(legacy.externalPort, 47989);
    EXPECT_EQ(legacy.serverCodecModeSupport, 1);
    EXPECT_EQ(legacy.maxLumaPixelsHEVC, 0);
    EXPECT_TRUE(legacy.remoteAddress.isNull());
}

TEST(NvComputer, ReplyFieldRules)
{
    // A missing host name and an empty one give the same placeholder.
    EXPECT_EQ(fromReply(reply("")).hostName, "UNKNOWN");
    EXPECT_EQ(fromReply(reply("<hostname></hostname>")).hostName, "UNKNOWN");
    EXPECT_TRUE(fromReply(reply("<LocalIP>127.0.0.1</LocalIP>")).localAddress.isNull());
    EXPECT_EQ(fromReply(reply("<PairStatus>2</PairStatus>")).pairStatus, NvComputer::PairStatus::NotPaired);
    // Each text fills both port elements. A value that is no usable port, such as 70000, which
    // exceeds 65535, gives 47984 for HTTPS and 47989 for the external address.
    for (const char* port : {"", "0", "70000", "x"}) {
        NvComputer c = fromReply(reply(QString("<HttpsPort>%1</HttpsPort><ExternalPort>%1</ExternalPort>"
                                               "<ExternalIP>1.2.3.4</ExternalIP>").arg(port)));
        EXPECT_EQ(c.httpsPort, 47984) << port;
        EXPECT_EQ(c.remoteAddress, NvAddress("1.2.3.4", 47989)) << port;
    }
    std::vector<NvDisplayMode> ordered;
    // displayModes is a data member, so the range-for keeps the whole temporary record alive while
    // it iterates. A function returning a reference in its place could leave the loop reading a
    // destroyed record.
    for (const NvDisplayMode& m :
         fromReply(reply("<DisplayMode><Width>1920</Width><Height>1080</Height><RefreshRate>60</RefreshRate>"
                         "</DisplayMode><DisplayMode><Width>1280</Width><Height>720</Height><RefreshRate>120"
                         "</RefreshRate></DisplayMode><DisplayMode><Width>1280</Width><Height>720</Height>"
                         "<RefreshRate>60</RefreshRate></DisplayMode>"))
             .displayModes) {
        ordered.push_back(m);
    }
    // The reply lists 1080p60, 720p120 and 720p60. The record sorts them by size and then by
    // refresh rate, so 720p60 comes first.
    EXPECT_EQ(ordered, (std::vector<NvDisplayMode>{{1280, 720, 60}, {1280, 720, 120}, {1920, 1080, 60}}));
}

// The addresses a host reports for itself are stored and polled: only one
// unicast address of another machine is kept, in Qt's standard text form.
TEST(NvComputer, ReportedAddressesAreKeptOnlyWhenTheyAreAddresses)
{
    struct Case {
        QString text;
        QString kept; // empty: dropped
    };
    const Case cases[] = {
        {"192.168.1.10", "192.168.1.10"},
        {"2001:db8::7", "2001:db8::7"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {" 10.0.0.5 ", "10.0.0.5"},
        {"1.2.3.04", "1.2.3.4"},
        {"127.0.0.1", ""},
        {"127.9.9.9", ""},
        {"0x7f.1", ""},
        {"::1", ""},
        {"0.0.0.0", ""},
        {"::", ""},
        {"224.0.0.251", ""},
        {"255.255.255.255", ""},
        {"pc.example.com", ""},
        {"1.2.3.4, 5.6.7.8", ""},
        {"1.2.3.4/24", ""},
        {"999.1.1.1", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // Escaping keeps the text from being read as markup, so that the address check sees it
        // exactly as written in the table.
        const QString escaped = c.text.toHtmlEscaped();
        NvComputer record = fromReply(reply("<LocalIP>" + escaped + "</LocalIP><ExternalIP>" + escaped +
                                            "</ExternalIP><ExternalPort>40000</ExternalPort>"));
        if (c.kept.isEmpty()) {
            EXPECT_TRUE(record.localAddress.isNull()) << record.localAddress.toString().toStdString();
            EXPECT_TRUE(record.remoteAddress.isNull()) << record.remoteAddress.toString().toStdString();
        }
        else {
            // The local address takes port 47989 while the external one takes the reported 40000,
            // which shows that the two elements are not mixed up.
            EXPECT_EQ(record.localAddress, NvAddress(c.kept, 47989));
            EXPECT_EQ(record.remoteAddress, NvAddress(c.kept, 40000));
        }
        // What the poll would try: the active address and the kept ones only.
        for (const NvAddress& address : record.uniqueAddresses()) {
            EXPECT_TRUE(address == NvAddress("10.0.0.9", 47989) || address.address() == c.kept)
                << address.toString().toStdString();
        }
    }
}

TEST(NvComputer, HostileUniqueIdsAndMacs)
{
    struct IdCase {
        QString id;
        bool keptAsIs;
    };
    // Letters, digits, hyphens and underscores pass unchanged. Path separators, spaces, non-ASCII
    // letters and an id of 65 characters cause the whole id to be replaced.
    const IdCase ids[] = {
        {"9F6C1D1E-2B3A-4C5D-8E9F-0A1B2C3D4E5F", true}, {"abc_DEF-123", true}, {"", true},
        {"../../etc", false}, {"a/b", false}, {"x y", false}, {QString(65, 'a'), false}, {"é", false},
    };
    for (const IdCase& c : ids) {
        QString got = fromReply(reply("<uniqueid>" + c.id.toHtmlEscaped() + "</uniqueid>")).uuid;
        if (c.keptAsIs) {
            EXPECT_EQ(got, c.id);
        }
        else {
            EXPECT_NE(got, c.id);
            // The replacement has a fixed form of 64 lowercase hex digits, so none of the rejected
            // characters can survive in it.
            EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(got).hasMatch()) << got.toStdString();
        }
    }

    struct MacCase {
        const char* text;
        QByteArray bytes;
    };
    // A MAC needs exactly six parts, and all zeros counts as none. Within six parts, bad text does
    // not reject the address: zz becomes 00, and 1FF keeps only its low byte, FF.
    const MacCase macs[] = {
        {"AA:BB:CC:DD:EE:FF", QByteArray::fromHex("AABBCCDDEEFF")},
        {"00:00:00:00:00:00", QByteArray()},
        {"", QByteArray()},
        {"AA:BB:CC", QByteArray()},
        {"AA:BB:CC:DD:EE:FF:00:11", QByteArray()},
        {"AA:zz:CC:DD:EE:1FF", QByteArray::fromHex("AA00CCDDEEFF")},
    };
    for (const MacCase& c : macs) {
        EXPECT_EQ(fromReply(reply(QString("<mac>%1</mac>").arg(c.text))).mac, c.bytes) << c.text;
    }
}

TEST(NvComputer, SettingsRoundTripThroughARealIniFile)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("hosts.ini");

    NvComputer original = fromReply(QString::fromStdString(
        testhost::ControlHost::serverInfoFor(testhost::HostGeneration::Gfe, "", false, 0, 47984)));
    original.ipv6Address = NvAddress("2001:db8::1", 47989);
    original.manualAddress = NvAddress("mypc.local", 47990);
    original.customName = true;
    original.serverCert = QSslCertificate(
        QByteArray::fromStdString(testhost::selfSignedCredentials("Quorvalen Test Host").certPem), QSsl::Pem);
    for (const char* name : {"beta", "Alpha", "alpha"}) {
        NvApp app;
        // The id is taken before the append, so beta gets 1, Alpha 2 and alpha 3, and only Alpha
        // is hidden.
        app.id = static_cast<int>(original.appList.size()) + 1;
        app.name = name;
        app.hidden = app.id == 2;
        original.appList.append(app);
    }

    {
        QSettings settings(file, QSettings::IniFormat);
        settings.beginWriteArray("hosts");
        settings.setArrayIndex(0);
        original.serialize(settings, true);
        settings.setArrayIndex(1);
        // The second entry holds little more than a port too large for 16 bits and a MAC of three
        // bytes, to see what loading makes of them.
        settings.setValue("remoteport", 70000);
        settings.setValue("mac", QByteArray("\x01\x02\x03", 3));
        settings.endArray();
    }

    QSettings settings(file, QSettings::IniFormat);
    ASSERT_EQ(settings.beginReadArray("hosts"), 2);
    settings.setArrayIndex(0);
    NvComputer loaded(settings);
    settings.setArrayIndex(1);
    NvComputer odd(settings);
    settings.endArray();

    // Loading yields a sorted app list, so the original must be sorted as well before the two can
    // compare equal.
    original.sortAppList();
    EXPECT_TRUE(loaded.isEqualSerialized(original));
    // The online state of the original is not restored; a loaded host is unknown until it is
    // contacted again.
    EXPECT_EQ(loaded.state, NvComputer::ComputerState::Unknown);
    EXPECT_TRUE(loaded.gfeVersionSupported);
    // The external port is recovered from the port of the stored remote address.
    EXPECT_EQ(loaded.externalPort, loaded.remoteAddress.port());
    QStringList names;
    for (const NvApp& app : loaded.appList) {
        names << app.name;
    }
    EXPECT_EQ(names, (QStringList{"Alpha", "alpha", "beta"}));

    // Only the low 16 bits of the stored port remain: 70000 - 65536 = 4464. The local port, which
    // was never written, gets the default 47989.
    EXPECT_EQ(odd.remoteAddress.port(), 4464);
    EXPECT_EQ(odd.localAddress.port(), 47989);
    // A stored MAC that is not six bytes long is discarded on loading.
    EXPECT_TRUE(odd.mac.isEmpty());
}

TEST(NvComputer, SerializeWithEmptyListKeepsStoredApps)
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath("x.ini"), QSettings::IniFormat);
    settings.beginWriteArray("apps");
    settings.setArrayIndex(0);
    settings.setValue("name", "kept");
    settings.endArray();
    NvComputer empty;
    // An empty app list means that nothing is to be written, not that the stored entries are to be
    // erased.
    empty.serialize(settings, true);
    EXPECT_EQ(settings.beginReadArray("apps"), 1);
    settings.endArray();
}

TEST(NvComputer, MergeRules)
{
    NvComputer stored = fromReply(QString::fromStdString(
        testhost::ControlHost::serverInfoFor(testhost::HostGeneration::Sunshine, "", true, 0, 47984)));
    stored.customName = true;
    stored.hostName = "Living room";
    stored.remoteAddress = NvAddress("5.6.7.8", 47989);
    stored.serverCert = QSslCertificate(
        QByteArray::fromStdString(testhost::selfSignedCredentials("Quorvalen Test Host").certPem), QSsl::Pem);

    // These two stand for replies over the pinned channel.
    NvComputer same(stored);
    // The flag has to be cleared by hand, since the copy inherits it from a record parsed out of
    // an unverified reply.
    same.fromUnverifiedReply = false;
    same.hostName = "other name";
    // Only the name differs, and customName protects the user's choice, so the merge reports no
    // change.
    EXPECT_FALSE(stored.update(same));
    EXPECT_EQ(stored.hostName, "Living room");

    // This reply carries no MAC, external address or certificate. Fields that are absent must
    // leave the stored values alone, while the running game is updated.
    NvComputer sparse = fromReply(reply("<hostname>x</hostname><state>SUNSHINE_SERVER_BUSY</state>"
                                        "<currentgame>4</currentgame>"));
    sparse.fromUnverifiedReply = false;
    EXPECT_TRUE(stored.update(sparse));
    EXPECT_EQ(stored.remoteAddress, NvAddress("5.6.7.8", 47989));
    EXPECT_EQ(stored.mac, QByteArray::fromHex("AABBCCDDEE02"));
    EXPECT_EQ(stored.currentGame, 4);
    EXPECT_FALSE(stored.serverCert.isNull());
    EXPECT_EQ(stored.pairStatus, NvComputer::PairStatus::NotPaired);

    // An unauthenticated reply may report state but not move or re-key the host.
    NvComputer unverified = fromReply(reply("<mac>11:22:33:44:55:66</mac><LocalIP>10.9.9.9</LocalIP>"
                                            "<ExternalIP>6.6.6.6</ExternalIP><HttpsPort>1</HttpsPort>"));
    unverified.fromUnverifiedReply = true;
    NvAddress local = stored.localAddress;
    // With customName off, the name is no longer protected by the user's choice. The reply names
    // no host and parses as UNKNOWN, which must still not replace the stored name.
    stored.customName = false;
    QString name = stored.hostName;
    stored.update(unverified);
    EXPECT_EQ(stored.mac, QByteArray::fromHex("AABBCCDDEE02"));
    EXPECT_EQ(stored.localAddress, local);
    EXPECT_EQ(stored.remoteAddress, NvAddress("5.6.7.8", 47989));
    EXPECT_EQ(stored.hostName, name);
    EXPECT_EQ(stored.httpsPort, 47984);
    // Unlike the identity fields, the running game is taken from an unverified reply: it drops
    // from 4 to 0.
    EXPECT_EQ(stored.currentGame, 0);
}

TEST(NvComputer, AppListRefreshKeepsClientFlags)
{
    NvComputer c;
    NvApp a;
    a.id = 1;
    a.name = "b-game";
    NvApp b;
    b.id = 2;
    b.name = "a-game";
    EXPECT_TRUE(c.updateAppList({a, b}));
    // The list is kept sorted by name, so a-game with id 2 moves ahead, and index 1 below is
    // b-game with id 1.
    EXPECT_EQ(c.appList[0].id, 2);
    c.appList[1].hidden = true;
    c.appList[1].directLaunch = true;

    // The host's list arrives unsorted and without client flags. It counts as a change, yet the
    // flags of known apps are carried over; passing the held list back counts as no change.
    EXPECT_TRUE(c.updateAppList({a, b}));
    EXPECT_TRUE(c.appList[1].hidden && c.appList[1].directLaunch);
    EXPECT_FALSE(c.updateAppList(c.appList));

    // Flags live only as long as the app stays listed. Once b-game is missing from one refresh, it
    // returns as a new app without them.
    EXPECT_TRUE(c.updateAppList({b}));
    EXPECT_TRUE(c.updateAppList({a, b}));
    EXPECT_FALSE(c.appList[1].hidden);
}

TEST(NvComputer, UniqueAddresses)
{
    NvComputer c;
    c.activeAddress = NvAddress("192.168.1.2", 47989);
    c.localAddress = NvAddress("192.168.1.2", 47989);
    c.remoteAddress = NvAddress("5.6.7.8", 47989);
    // The local address repeats the active one and is listed once, the active address comes first,
    // and the unset addresses are left out.
    EXPECT_EQ(c.uniqueAddresses(), (QList<NvAddress>{c.activeAddress, c.remoteAddress}));
    c.externalPort = 1000;
    // Only a host address is passed in; the port comes from externalPort, so that must be set
    // first.
    c.setRemoteAddress(QHostAddress("9.9.9.9"));
    EXPECT_EQ(c.remoteAddress, NvAddress("9.9.9.9", 1000));
}

} // namespace
