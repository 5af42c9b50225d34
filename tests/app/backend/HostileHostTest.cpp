// The control client against a loopback host that means harm: replies that
// would take a parser quadratic time, replies and headers without end, a
// reply dripped past the deadline, another certificate, a connection closed
// without a word. Each ends in bounded time and memory with the error that
// says what happened. Also the HTTP framing the client reads itself, and
// the bounds of the XML record.
#include "HostTestSupport.h"

#include "backend/identitymanager.h"
#include "backend/nvcomputer.h"
#include "backend/nvhttp.h"
#include "backend/nvpairingmanager.h"
#include "backend/nvxml.h"
#include "backend/pcmonitorthread.h"

#include "ControlHost.h"

#include <QElapsedTimer>
#include <QReadLocker>
#include <QScopeGuard>
#include <QSettings>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

using testhost::ControlHost;
using testhost::HostGeneration;
using testhost::HttpReply;
using testhost::TlsVersion;

namespace {

// The credentials a genuine host presents and the certificate run() pins. The two come from
// separate calls, so the tests rely on getting the same certificate for the same name; a host set
// up under another name then counts as a different one.
const testhost::TlsCredentials& hostCreds()
{
    return testhost::selfSignedCredentials("Quorvalen Test Host");
}

// The process's own peak resident size so far.
long peakKiB()
{
    // On Linux ru_maxrss is in KiB and is a high-water mark: it does not fall when memory is
    // freed. A difference of two readings shows how far a step went beyond everything before it,
    // not what it used in total.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The names are numbered because a repeated attribute would make the XML malformed for another
// reason. status_code comes on top of the count: manyAttributes(3) has four attributes.
std::string manyAttributes(int count)
{
    std::string xml = "<root status_code=\"200\"";
    for (int i = 0; i < count; i++) {
        xml += " a" + std::to_string(i) + "=\"x\"";
    }
    return xml + "><hostname>h</hostname></root>";
}

// The root comes on top of the count, so manyElements(3) holds four elements. The limit cases in
// NvXmlBounds depend on this.
std::string manyElements(int count)
{
    std::string xml = "<root status_code=\"200\">";
    for (int i = 0; i < count; i++) {
        xml += "<a/>";
    }
    return xml + "</root>";
}

// Each entity ten of the one before: a billion "lol" from a few hundred bytes.
std::string entityExpansion()
{
    std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY l0 \"lol\">";
    // l1 stands for ten "lol", l2 for a hundred, and l9, which the host name refers to, for 10^9.
    for (int i = 1; i < 10; i++) {
        xml += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; j++) {
            xml += "&l" + std::to_string(i - 1) + ";";
        }
        xml += "\">";
    }
    return xml + "]><root status_code=\"200\"><hostname>&l9;</hostname></root>";
}

// The host adds its own status line and headers to this. Use raw() where the framing itself is
// under test.
HttpReply body(std::string xml)
{
    HttpReply reply;
    reply.body = std::move(xml);
    return reply;
}

// The bytes carry their own status line and headers. With endless set, the host goes on after them
// with header lines or chunks until the client gives up.
HttpReply raw(std::string bytes, HttpReply::Endless endless = HttpReply::Endless::None)
{
    HttpReply reply;
    reply.raw = std::move(bytes);
    reply.endless = endless;
    return reply;
}

// What a request ended with.
struct Outcome {
    // The order matters: describe() uses the value as an index into its table of names.
    enum Kind { None, Host, Transport, Runtime };
    Kind kind = None;
    // What it means depends on the kind: the status of the reply for Host, a QNetworkReply error
    // for Transport, and 0 for Runtime.
    int code = 0;
    QString text;
    // Pairing only: its result when it returned.
    int pairingResult = -1;
};

std::string describe(const Outcome& o)
{
    static const char* kinds[] = {"no exception", "GfeHttpResponseException", "QtNetworkReplyException",
                                  "runtime_error"};
    return std::string(kinds[o.kind]) + " " + std::to_string(o.code) + " \"" + o.text.toStdString() + "\"";
}

// Turns the exception a request ends with into a value that the tables can compare. The two
// specific types are caught before runtime_error, so neither can be taken for the general kind.
// Any other exception passes through and fails the test.
Outcome capture(const std::function<void()>& request)
{
    Outcome outcome;
    try {
        request();
    }
    catch (const GfeHttpResponseException& e) {
        outcome = {Outcome::Host, e.getStatusCode(), e.getStatusMessage()};
    }
    catch (const QtNetworkReplyException& e) {
        outcome = {Outcome::Transport, static_cast<int>(e.getError()), e.getErrorText()};
    }
    catch (const std::runtime_error& e) {
        outcome = {Outcome::Runtime, 0, QString::fromUtf8(e.what())};
    }
    return outcome;
}

enum class Request { ServerInfo, AppList, Launch, PairStage1 };

// Deadlines of the requests, as the client sets them.
int deadlineMs(Request r)
{
    switch (r) {
    case Request::ServerInfo:
    case Request::AppList:
        return 5000;
    case Request::Launch:
        return 120000;
    case Request::PairStage1:
        return 3000; // set below; the default waits minutes for a PIN
    }
    return 0;
}

// Sends one request as the client would and returns how it ended. Pairing takes a path of its own
// and leaves foundAnotherCertificate untouched, so callers must set that to false beforehand.
Outcome run(ControlHost& host, Request r, bool* foundAnotherCertificate = nullptr)
{
    if (r == Request::PairStage1) {
        NvComputer computer;
        computer.activeAddress = NvAddress("127.0.0.1", host.httpPort());
        computer.httpsPort = host.httpsPort();
        NvPairingManager pairing(&computer);
        pairing.setPinEntryTimeout(deadlineMs(r));
        // Stays -1 when pair() throws, which sets that apart from a result it returned.
        int result = -1;
        Outcome outcome = capture([&] {
            QSslCertificate cert;
            result = pairing.pair("7.1.431.-1", "4826", cert);
        });
        outcome.pairingResult = result;
        return outcome;
    }

    // serverinfo goes over plain HTTP, with no HTTPS port and no pinned certificate. The other
    // requests that get here use TLS and pin the genuine host's certificate.
    const bool https = r != Request::ServerInfo;
    NvHTTP http(NvAddress("127.0.0.1", host.httpPort()), https ? host.httpsPort() : 0,
                https ? hosttest::certOf(hostCreds()) : QSslCertificate(), true);
    Outcome outcome = capture([&] {
        switch (r) {
        case Request::ServerInfo: {
            const QString info = http.getServerInfo(NvHTTP::LogError, false);
            // Building the record is part of the measured request: it reads many fields, and a
            // parser that began anew for each of them would show up here.
            NvComputer record(http, info);
            break;
        }
        case Request::AppList:
            http.getAppList();
            break;
        case Request::Launch: {
            // Just enough of a configuration to send the request; the tests look at how the reply
            // is handled, not at the stream.
            STREAM_CONFIGURATION config{};
            config.width = 1280;
            config.height = 720;
            config.fps = 60;
            config.audioConfiguration = AUDIO_CONFIG_STEREO;
            config.videoFormats = VIDEO_H264;
            QString sessionUrl;
            http.startApp("launch", false, 1, &config, false, false, 0, false, sessionUrl);
            break;
        }
        // Already handled above. The case is there so that the switch names every value.
        case Request::PairStage1:
            break;
        }
    });
    if (foundAnotherCertificate != nullptr) {
        *foundAnotherCertificate = http.lastRequestFoundAnotherCertificate();
    }
    return outcome;
}

// The command name under which the host looks up the override, so it has to match what run() sends
// for the same value.
const char* commandOf(Request r)
{
    switch (r) {
    case Request::ServerInfo:
        return "serverinfo";
    case Request::AppList:
        return "applist";
    case Request::Launch:
        return "launch";
    case Request::PairStage1:
        return "pair";
    }
    return "";
}

class HostileHostTest : public ::testing::Test {
protected:
    // Makes the client identity on the test thread before a request or a polling thread can ask
    // for it.
    void SetUp() override { IdentityManager::get(); }
};

// Each row names a request, what the host does with it and the exact outcome. XML that breaks a
// limit ends as Host with code -1, broken transport limits as QNetworkReply errors, and a wrong
// certificate as Host with 401. Time and memory are then checked for every row alike.
TEST_F(HostileHostTest, EveryHostileReplyEndsBoundedWithWhatHappened)
{
    struct Case {
        const char* name;
        Request request;
        HttpReply reply;
        Outcome::Kind kind;
        int code;
        QString text;
        // The host presents another certificate than the pinned one.
        bool impostor = false;
        TlsVersion tls = TlsVersion::Tls13;
    };
    const HttpReply::Endless flood = HttpReply::Endless::HeaderLines;
    // The reply itself is valid. A piece arrives every 100 ms, so a timeout that began again with
    // each piece would not fire; the 5000 ms for the whole request must end it.
    HttpReply drip = body(ControlHost::serverInfoFor(HostGeneration::Sunshine, "", false, 0, 47984));
    drip.trickleIntervalMs = 100;
    HttpReply closes;
    closes.closeWithoutReply = true;
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

    // The rows with another certificate carry an empty reply, since the client refuses the host
    // before any reply counts. The same silent close is a transport error over HTTP but a 401 once
    // a TLS handshake has taken place.
    const Case cases[] = {
        // Qt's reader would check 60000 attributes against each other, once
        // per field the record reads.
        {"root with 60000 attributes, serverinfo", Request::ServerInfo, body(manyAttributes(60000)), Outcome::Host,
         -1, "Malformed XML (too many attributes)"},
        {"root with 60000 attributes, applist", Request::AppList, body(manyAttributes(60000)), Outcome::Host, -1,
         "Malformed XML (too many attributes)"},
        {"100000 elements", Request::ServerInfo, body(manyElements(100000)), Outcome::Host, -1,
         "Malformed XML (too many elements)"},
        {"nested entity declarations", Request::ServerInfo, body(entityExpansion()), Outcome::Host, -1,
         "Malformed XML (document type declaration)"},
        {"2 MiB reply", Request::ServerInfo, body("<root status_code=\"200\">" + std::string(2 << 20, 'x') + "</root>"),
         Outcome::Transport, QNetworkReply::UnknownContentError, "Response too large"},
        {"chunked body without end", Request::AppList, raw(chunkedHead, HttpReply::Endless::Chunks),
         Outcome::Transport, QNetworkReply::UnknownContentError, "Response too large"},
        {"header lines without end, serverinfo", Request::ServerInfo, raw("HTTP/1.1 200 OK\r\n", flood),
         Outcome::Transport, QNetworkReply::ProtocolFailure, "Response headers too large"},
        {"header lines without end, launch", Request::Launch, raw("HTTP/1.1 200 OK\r\n", flood), Outcome::Transport,
         QNetworkReply::ProtocolFailure, "Response headers too large"},
        {"header lines without end, pairing stage 1", Request::PairStage1, raw("HTTP/1.1 200 OK\r\n", flood),
         Outcome::Transport, QNetworkReply::ProtocolFailure, "Response headers too large"},
        {"reply dripped past the deadline", Request::ServerInfo, drip, Outcome::Transport,
         QNetworkReply::TimeoutError, "Request timed out"},
        {"another certificate, TLS 1.3", Request::AppList, HttpReply(), Outcome::Host, 401,
         "Server certificate mismatch", true},
        {"another certificate, TLS 1.2", Request::Launch, HttpReply(), Outcome::Host, 401,
         "Server certificate mismatch", true, TlsVersion::Tls12},
        {"closed without reply, http", Request::ServerInfo, closes, Outcome::Transport,
         QNetworkReply::RemoteHostClosedError, "The host closed the connection without replying"},
        {"closed without reply after the handshake", Request::AppList, closes, Outcome::Host, 401,
         "The host closed the connection without replying"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each row, because certificate and TLS version are set before it starts.
        ControlHost host;
        host.setServerCredentials(c.impostor ? testhost::selfSignedCredentials("Impostor") : hostCreds());
        host.setTlsVersion(c.tls);
        // The host has to know the client, or the TLS requests could be refused for the client's
        // certificate and not for what the row is about.
        host.addPairedClient(IdentityManager::get()->getCertificate().toStdString());
        host.setOverride(commandOf(c.request), c.reply);
        ASSERT_TRUE(host.start());

        // Taken after the host has started, so its set-up does not count. What the host allocates
        // while it replies does, since it runs in this process.
        const long before = peakKiB();
        QElapsedTimer elapsed;
        elapsed.start();
        bool foundAnotherCertificate = false;
        const Outcome outcome = run(host, c.request, &foundAnotherCertificate);
        const qint64 tookMs = elapsed.elapsed();

        EXPECT_EQ(outcome.kind, c.kind) << describe(outcome);
        EXPECT_EQ(outcome.code, c.code) << describe(outcome);
        EXPECT_EQ(outcome.text, c.text) << describe(outcome);
        // Holds for the rows with the wrong certificate and for no others: an ordinary failure
        // must not be taken for a changed identity.
        EXPECT_EQ(foundAnotherCertificate, c.impostor);
        // Time: ended by the client's own bounds, well before anything that
        // waits for it gives up (a parse per field took minutes here).
        EXPECT_LT(tookMs, deadlineMs(c.request) + 30000);
        // The code is a plain number shared by all kinds. The Host codes in the table, -1 and 401,
        // cannot be confused with this error. For serverinfo the lower bound is 5000 * 9 / 10 =
        // 4500 ms, which shows that the deadline ended the request and nothing earlier did.
        if (outcome.code == QNetworkReply::TimeoutError) {
            // Qt's coarse timers fire within 5 % of the interval.
            EXPECT_GE(tookMs, deadlineMs(c.request) * 9 / 10);
        }
        // Memory: a few MiB at most for the reply and its record; a host
        // that sends without end gets no more.
        EXPECT_LT(peakKiB() - before, 64 * 1024) << "peak grew by " << peakKiB() - before << " KiB";
        host.stop();
    }
}

TEST_F(HostileHostTest, TheHttpFramingTheClientReads)
{
    const std::string info = ControlHost::serverInfoFor(HostGeneration::Sunshine, "", false, 0, 47984);
    // Includes its line end, so it can be put straight between other header lines. The row with
    // bare LF cuts those two characters off again.
    const std::string length = "Content-Length: " + std::to_string(info.size()) + "\r\n";
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are written in hex: a full piece of 100 bytes is announced as 64, and the last
    // piece may be shorter. The extension after the semicolon must be skipped and not read as part
    // of the number.
    for (size_t at = 0; at < info.size(); at += 100) {
        const std::string piece = info.substr(at, 100);
        char size[16];
        snprintf(size, sizeof(size), "%zx", piece.size());
        chunked += std::string(size) + ";ext=1\r\n" + piece + "\r\n";
    }
    // The chunk of size zero ends the body. A trailer and an empty line still follow and must not
    // end up in it.
    chunked += "0\r\nX-Trailer: 1\r\n\r\n";
    std::string interimFlood;
    // One interim reply has 25 bytes, so the loop stops after 2622 of them at 65550 bytes, just
    // over 64 KiB. No final reply follows, and the client must report a protocol failure instead
    // of skipping interim replies until the connection closes.
    while (interimFlood.size() <= 64 * 1024) {
        interimFlood += "HTTP/1.1 100 Continue\r\n\r\n";
    }

    struct Case {
        const char* name;
        std::string reply;
        // 0: the reply is read and its host name found.
        int error;
    };
    // The rows with error 0 are odd but legal, or common enough to be read. The others must be
    // refused even though most carry the full serverinfo text: a reply whose length or encoding is
    // in doubt is not used, however good its body looks.
    const Case cases[] = {
        {"chunked, with extensions and a trailer", chunked, 0},
        {"an interim reply first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + length + "\r\n" + info, 0},
        {"bare LF line ends", "HTTP/1.1 200 OK\n" + length.substr(0, length.size() - 2) + "\n\n" + info, 0},
        {"HTTP/1.0 ended by the close", "HTTP/1.0 200 OK\r\n\r\n" + info, 0},
        {"closed before the length is complete", "HTTP/1.1 200 OK\r\nContent-Length: 99999\r\n\r\n" + info,
         QNetworkReply::RemoteHostClosedError},
        {"two different lengths", "HTTP/1.1 200 OK\r\n" + length + "Content-Length: 1\r\n\r\n" + info,
         QNetworkReply::ProtocolFailure},
        {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n" + info, QNetworkReply::ProtocolFailure},
        {"a compressed body not asked for", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + length + "\r\n" + info,
         QNetworkReply::ProtocolFailure},
        {"a malformed chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + info,
         QNetworkReply::ProtocolFailure},
        {"not HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n\r\n", QNetworkReply::ProtocolFailure},
        {"interim replies without end", interimFlood, QNetworkReply::ProtocolFailure},
        {"a busy host", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
         QNetworkReply::ServiceUnavailableError},
    };

    ControlHost host;
    host.setServerCredentials(hostCreds());
    ASSERT_TRUE(host.start());
    // One host serves all rows. The override is replaced before each request, and a new client
    // keeps one row's state from reaching the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.setOverride("serverinfo", raw(c.reply));
        NvHTTP http(NvAddress("127.0.0.1", host.httpPort()), 0, QSslCertificate(), true);
        QString serverInfo;
        const Outcome outcome = capture([&] { serverInfo = http.getServerInfo(NvHTTP::LogError, false); });
        if (c.error == 0) {
            EXPECT_EQ(outcome.kind, Outcome::None) << describe(outcome);
            // Reading a field from the result shows that no chunk size, trailer or interim header
            // slipped into the text.
            EXPECT_EQ(NvHTTP::getXmlString(serverInfo, "hostname"), "sunshine-host");
        }
        else {
            EXPECT_EQ(outcome.kind, Outcome::Transport) << describe(outcome);
            EXPECT_EQ(outcome.code, c.error) << describe(outcome);
        }
    }
}

// A large application list over TLS arrives whole however it is framed,
// also when the host closes right after its last byte.
TEST_F(HostileHostTest, ALargeReplyOverTlsArrivesWhole)
{
    std::string apps = "<root status_code=\"200\">";
    for (int id = 1; id <= 3000; id++) {
        apps += "<App><IsHdrSupported>0</IsHdrSupported><AppTitle>Game number " + std::to_string(id) +
                " with a long title</AppTitle><ID>" + std::to_string(id) + "</ID></App>";
    }
    apps += "</root>";
    // The list comes to about 337,000 bytes. A TLS record holds at most 16 KiB of data, so it
    // takes more than twenty of them. The second check keeps the list under the client's own
    // limit, where it would be refused rather than read.
    ASSERT_GT(apps.size(), 256u * 1024);
    ASSERT_LT(apps.size(), static_cast<size_t>(NvHTTP::kMaxXmlReplyBytes));
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A full piece of 5000 bytes is announced as 1388 in hex. The chunks do not line up with the
    // TLS records, so a size line can fall across two of them.
    for (size_t at = 0; at < apps.size(); at += 5000) {
        const std::string piece = apps.substr(at, 5000);
        char size[16];
        snprintf(size, sizeof(size), "%zx", piece.size());
        chunked += std::string(size) + "\r\n" + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";

    struct Case {
        const char* name;
        std::string reply;
    };
    // Three ways to tell where the body ends: by a count, by the close of the connection, and by
    // the empty chunk. In the second the client has nothing but the close to go by, so data still
    // waiting to be decrypted must not be lost.
    const Case cases[] = {
        {"with its length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(apps.size()) + "\r\n\r\n" + apps},
        {"ended by the close", "HTTP/1.0 200 OK\r\n\r\n" + apps},
        {"chunked", chunked},
    };
    // The two versions end their handshakes differently, so each framing is tried under both.
    for (TlsVersion version : {TlsVersion::Tls12, TlsVersion::Tls13}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (version == TlsVersion::Tls12 ? ", TLS 1.2" : ", TLS 1.3"));
            ControlHost host;
            host.setServerCredentials(hostCreds());
            host.setTlsVersion(version);
            host.addPairedClient(IdentityManager::get()->getCertificate().toStdString());
            host.setOverride("applist", raw(c.reply));
            ASSERT_TRUE(host.start());
            NvHTTP http(NvAddress("127.0.0.1", host.httpPort()), host.httpsPort(), hosttest::certOf(hostCreds()),
                        true);
            QList<NvApp> list;
            const Outcome outcome = capture([&] { list = http.getAppList(); });
            EXPECT_EQ(outcome.kind, Outcome::None) << describe(outcome);
            // Fatal on purpose, because last() below needs a list that is not empty. The last
            // entry shows that the tail arrived intact and not just the right number of entries.
            ASSERT_EQ(list.size(), 3000);
            EXPECT_EQ(list.last().id, 3000);
            EXPECT_EQ(list.last().name, "Game number 3000 with a long title");
        }
    }
}

TEST_F(HostileHostTest, TheRequestLineAndHeadersHostsAccept)
{
    ControlHost host;
    host.setServerCredentials(hostCreds());
    ASSERT_TRUE(host.start());
    NvHTTP http(NvAddress("127.0.0.1", host.httpPort()), 0, QSslCertificate(), true);
    http.getServerInfo(NvHTTP::LogError, false);

    const auto requests = host.requests();
    // One call must send one request: a silent repeat would show up here.
    ASSERT_EQ(requests.size(), 1u);
    const std::string& head = requests[0].raw;
    // Searching backwards from position 0 can match at the very start alone, so this asks whether
    // the text begins with the given words. The header searches below include the preceding line
    // end, so they match whole lines and not the tail of another header.
    EXPECT_EQ(head.rfind("GET /serverinfo?uniqueid=", 0), 0u) << head;
    EXPECT_NE(head.find(" HTTP/1.1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(host.httpPort()) + "\r\n"), std::string::npos)
        << head;
    // The client asks for one reply per connection, which is what lets it accept a body that ends
    // with the close.
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
    // The client asks for no compression; in the framing test a gzip body is refused accordingly.
    EXPECT_NE(head.find("\r\nAccept-Encoding: identity\r\n"), std::string::npos) << head;
}

// Runs in a process of its own (each test does): the identity it loads is
// the one written here.
TEST(HostileSettings, TheStoredUniqueIdIsEscapedInEveryQuery)
{
    // Each special character would change the query if sent as it is: '&' and '=' would make a
    // parameter named rikey, '#' would cut off the rest, '+' could be read as a space, and %41
    // would turn into A.
    const QString stored = "abc&rikey=00#frag+plus %41/?";
    // Written before the first call of IdentityManager::get(), which loads the stored id. For the
    // same reason this test does not use the fixture, whose SetUp makes that call.
    QSettings().setValue("uniqueid", stored);
    const QString uniqueId = IdentityManager::get()->getUniqueId();

    ControlHost host;
    host.setServerCredentials(hostCreds());
    ASSERT_TRUE(host.start());
    NvHTTP http(NvAddress("127.0.0.1", host.httpPort()), 0, QSslCertificate(), true);
    http.getServerInfo(NvHTTP::LogError, false);

    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Exactly the two parameters every request carries, the first of them
    // decoding to the stored id, whatever it holds.
    const auto& params = requests[0].params;
    // An id that was not escaped would split at its '&' and bring a third parameter.
    EXPECT_EQ(params.size(), 2u) << requests[0].query;
    ASSERT_EQ(params.count("uniqueid"), 1u) << requests[0].query;
    EXPECT_EQ(params.count("uuid"), 1u) << requests[0].query;
    EXPECT_EQ(QUrl::fromPercentEncoding(QByteArray::fromStdString(params.at("uniqueid"))), uniqueId);
    EXPECT_EQ(requests[0].path, "/serverinfo");
}

TEST(NvXmlBounds, WhatIsCountedAndWhereTheLimitsLie)
{
    // status_code is the first attribute, and the loop adds the rest from 1: rootWith(3) has
    // status_code, a1 and a2. The count given is therefore the exact number in the tag. The extra
    // text goes in front of the host name, which must still be found after it.
    auto rootWith = [](int attributes, const std::string& extra = "") {
        std::string xml = "<root status_code=\"200\"";
        for (int i = 1; i < attributes; i++) {
            xml += " a" + std::to_string(i) + "='x'";
        }
        return QString::fromStdString(xml + ">" + extra + "<hostname>h</hostname></root>");
    };
    // A counter that took every equals sign for an attribute would see 200 too many.
    const std::string equalsSigns(200, '=');

    struct Case {
        const char* name;
        QString xml;
        QString refusal;
    };
    // The element rows work out as follows: kMaxElements - 2 empty elements plus the root and the
    // host name put in are exactly the limit, while kMaxElements empty ones plus the root are one
    // too many. An empty refusal means that the reply is accepted.
    const Case cases[] = {
        {"attributes at the limit", rootWith(NvXml::kMaxAttributesPerTag), ""},
        {"one attribute more", rootWith(NvXml::kMaxAttributesPerTag + 1), "too many attributes"},
        {"'=' and '>' inside a quoted value",
         QString::fromStdString("<root status_code=\"200\" v=\"" + equalsSigns + ">\"><hostname>h</hostname></root>"),
         ""},
        {"'=' in a comment, character data and a declaration",
         QString::fromStdString("<?xml version=\"1.0\" encoding=\"utf-8\"?><!-- " + equalsSigns +
                                " --><root status_code=\"200\"><![CDATA[<a " + equalsSigns +
                                ">]]><hostname>h</hostname></root>"),
         ""},
        {"'=' in text", rootWith(1, equalsSigns), ""},
        {"elements at the limit", QString::fromStdString(manyElements(NvXml::kMaxElements - 2)).replace(
                                      "</root>", "<hostname>h</hostname></root>"),
         ""},
        {"one element more", QString::fromStdString(manyElements(NvXml::kMaxElements)), "too many elements"},
        {"a document type declaration",
         "<!DOCTYPE root><root status_code=\"200\"><hostname>h</hostname></root>", "document type declaration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NvXml::Reply reply(c.xml);
        EXPECT_EQ(reply.refusal(), c.refusal);
        if (c.refusal.isEmpty()) {
            EXPECT_NO_THROW(reply.verifyStatus());
            EXPECT_EQ(reply.text("hostname"), "h");
        }
        else {
            // A refused reply answers nothing: checking its status throws, and its fields are null
            // even where the text holds a good host name. Callers cannot end up with half a
            // record.
            EXPECT_THROW(reply.verifyStatus(), GfeHttpResponseException);
            EXPECT_TRUE(reply.text("hostname").isNull());
            EXPECT_TRUE(reply.displayModes().isEmpty());
        }
    }
}

// One pass over the reply answers each question as a reader of its own
// would: the first element of a name, its text up to its first child, and
// a value element with a child ending that reader's walk.
TEST(NvXmlRecord, OnePassAnswersEachQuestionAsItsOwnReaderWould)
{
    const NvXml::Reply nested(
        "<root status_code=\"200\"><a>x<b>y</b>z</a><a>second</a><p:q xmlns:p=\"u\">prefixed</p:q>"
        "<e/><amp>&amp;&#65;</amp></root>");
    EXPECT_EQ(nested.text("a"), "x");
    EXPECT_EQ(nested.text("b"), "y");
    EXPECT_EQ(nested.text("e"), "");
    // Qt treats a null string and an empty one as equal, so the difference between an element that
    // is there but empty and one that is missing needs isNull.
    EXPECT_FALSE(nested.text("e").isNull());
    EXPECT_TRUE(nested.text("missing").isNull());
    EXPECT_EQ(nested.text("amp"), "&A");
    // Prefixes are not resolved (declared or not); the local name counts.
    EXPECT_EQ(nested.text("q"), "prefixed");
    EXPECT_EQ(NvXml::Reply("<root><u:hostname>h</u:hostname></root>").text("hostname"), "h");

    const NvXml::Reply modes(
        "<root><DisplayMode><Width>1</Width><Height>2</Height><RefreshRate>3</RefreshRate></DisplayMode>"
        "<DisplayMode><Width>4<x/></Width><Height>5</Height></DisplayMode><DisplayMode/></root>");
    ASSERT_EQ(modes.displayModes().size(), 2);
    EXPECT_EQ(modes.displayModes()[0], (NvDisplayMode{1, 2, 3}));
    // Width gives 4, its text up to the child, and that child ends the walk. The height of 5 is
    // not read and stays 0, and the third element adds no mode.
    EXPECT_EQ(modes.displayModes()[1], (NvDisplayMode{4, 0, 0}));
    EXPECT_EQ(modes.text("Height"), "2");

    const NvXml::Reply apps("<root status_code=\"200\"><App><ID>1</ID><AppTitle>A<i/></AppTitle></App>"
                            "<App><ID>0</ID></App></root>");
    const QList<NvApp> list = apps.appList();
    // The child inside the first title ends the walk here too: the first entry is kept with the
    // name A, and the second is not listed.
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].id, 1);
    EXPECT_EQ(list[0].name, "A");

    const NvXml::Reply invalid("<root><App><ID>1</ID></App><App><ID>2</ID><AppTitle>B</AppTitle></App></root>");
    // The list is refused as a whole, although its second entry is complete; no partial list is
    // returned.
    EXPECT_THROW(invalid.appList(), std::runtime_error);
    // The serverinfo questions of such a reply are still answered.
    EXPECT_EQ(invalid.text("AppTitle"), "B");

    const NvXml::Reply broken("<root status_code=\"200\"><x>1</x><y>2</z></root>");
    // What was read before the tags stop matching remains usable. The status sits on the root's
    // start tag, so it can still be verified.
    EXPECT_EQ(broken.text("x"), "1");
    EXPECT_NO_THROW(broken.verifyStatus());
}

// A paired host that shows another certificate stays refused and keeps its
// pin; the record says that its identity changed until it answers with the
// pinned certificate again.
TEST_F(HostileHostTest, PollingMarksAHostWhoseIdentityChanged)
{
    ControlHost host;
    host.setServerCredentials(hostCreds());
    hosttest::pairWith(host);
    ASSERT_TRUE(host.start());
    // The record pins whatever certificate the host has at this moment, so it is made before the
    // credentials are exchanged below.
    std::unique_ptr<NvComputer> record(hosttest::makeRecord(host, true));
    const QSslCertificate pinned = record->serverCert;
    hosttest::LogCapture log;

    host.setServerCredentials(testhost::selfSignedCredentials("Reinstalled host"));
    PcMonitorThread thread(record.get(), 1);
    thread.start();
    // Declared after the thread and therefore run before its destructor: destroying a QThread that
    // still runs ends the program. It covers the early exits of the ASSERT lines as well.
    auto stop = qScopeGuard([&] {
        thread.requestInterruption();
        thread.wait();
    });
    // Both fields are read under one lock, so the answer cannot mix the state of one poll with the
    // flag of another.
    auto marked = [&](bool identityChanged, NvComputer::ComputerState state) {
        QReadLocker locker(&record->lock);
        return record->identityChanged == identityChanged && record->state == state;
    };
    ASSERT_TRUE(hosttest::waitFor([&] { return marked(true, NvComputer::ComputerState::Offline); }, 60000));
    {
        QReadLocker locker(&record->lock);
        EXPECT_EQ(record->serverCert, pinned);
        EXPECT_NE(record->pairStatus, NvComputer::PairStatus::Paired);
    }
    // Said once, not at every poll.
    ASSERT_TRUE(hosttest::waitFor([&] { return host.requests().size() >= 6; }, 60000));
    EXPECT_EQ(log.count("presented another certificate than the one pinned at pairing"), 1);
    // The handshake fails at the certificate, so no request may get through it. What the host sees
    // is plain HTTP alone, and the paired client sends nothing over TLS to a stranger.
    for (const auto& request : host.requests()) {
        EXPECT_FALSE(request.https) << "a request reached the host over TLS";
    }

    // The pinned certificate is back, and that alone must clear the mark; the user does not have
    // to pair again.
    host.setServerCredentials(hostCreds());
    ASSERT_TRUE(hosttest::waitFor([&] { return marked(false, NvComputer::ComputerState::Online); }, 60000));
}

// The polling thread reads hostile replies within its request's bounds, so
// a stop waits no longer than the request in flight.
TEST_F(HostileHostTest, PollingStopsPromptlyWhileAHostileHostAnswers)
{
    ControlHost host;
    host.setServerCredentials(hostCreds());
    host.setOverride("serverinfo", body(manyAttributes(60000)));
    ASSERT_TRUE(host.start());

    NvComputer* record = hosttest::makeRecord(host, false);
    std::unique_ptr<NvComputer> owned(record);
    PcMonitorThread thread(record, 1);
    // Atomic because the slot below is connected directly and so runs on the polling thread, while
    // this thread reads the count.
    std::atomic<int> offline{0};
    QObject::connect(
        &thread, &PcMonitorThread::computerStateChanged, &thread,
        [&](NvComputer* c) {
            QReadLocker locker(&c->lock);
            if (c->state == NvComputer::ComputerState::Offline) {
                offline++;
            }
        },
        Qt::DirectConnection);
    thread.start();
    auto stop = qScopeGuard([&] {
        thread.requestInterruption();
        thread.wait();
    });
    // The host counts as offline once its replies have been read and refused, so the stop below
    // falls into polling that is truly under way.
    ASSERT_TRUE(hosttest::waitFor([&] { return offline > 0; }, 60000));
    thread.requestInterruption();
    QElapsedTimer elapsed;
    elapsed.start();
    // wait() returns false when its time runs out, so a thread that is stuck fails the test here
    // instead of hanging it.
    EXPECT_TRUE(thread.wait(30000));
    // The fast-fail request is the longest anything in flight may take.
    EXPECT_LT(elapsed.elapsed(), 30000);
}

} // namespace
