// The control client against the loopback control host: plain HTTP and
// mutual TLS 1.2 / 1.3, the replies of each host generation, and hosts that
// misbehave.
#include "backend/identitymanager.h"
#include "backend/nvcomputer.h"
#include "backend/nvhttp.h"

#include "ControlHost.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QRegularExpression>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <mutex>

using testhost::ControlHost;
using testhost::HostGeneration;
using testhost::HttpReply;
using testhost::TlsVersion;

namespace {

// Guards g_log, because Qt may call a message handler from any thread that logs.
std::mutex g_logMutex;
QStringList g_log;

// Messages are only collected and not passed on to the previous handler, so they do not appear in
// the test output.
void captureLog(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.append(msg);
}

QSslCertificate certOf(const testhost::TlsCredentials& creds)
{
    return QSslCertificate(QByteArray::fromStdString(creds.certPem), QSsl::Pem);
}

// The fixture both serves and pins this certificate, so repeated calls must give the same
// credentials or the pin would not match.
const testhost::TlsCredentials& hostCreds()
{
    return testhost::selfSignedCredentials("Quorvalen Test Host");
}

// Runs a fresh control host for each test, already paired with this client's identity, and
// collects the Qt log meanwhile. Tests change the host's behaviour, send requests through a pinned
// or an unpaired client, and then compare the results with what the host recorded.
class NvHttpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.setServerCredentials(hostCreds());
        host.addPairedClient(IdentityManager::get()->getCertificate().toStdString());
        ASSERT_TRUE(host.start());
        // The lock is held until SetUp ends, so a message from another thread cannot enter the log
        // between the clearing and the handler change.
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_log.clear();
        previousHandler = qInstallMessageHandler(captureLog);
    }
    void TearDown() override
    {
        qInstallMessageHandler(previousHandler);
        host.stop();
    }

    // Knows the HTTPS port and the certificate from the start, so it needs no plain HTTP request
    // first. With trueUid false it sends a fixed unique id instead of the identity's own.
    NvHTTP pinnedClient(bool trueUid = true)
    {
        return NvHTTP(NvAddress("127.0.0.1", host.httpPort()), host.httpsPort(), certOf(hostCreds()), trueUid);
    }
    // Without a pin and with HTTPS port 0, this client asks for serverinfo over plain HTTP.
    NvHTTP unpairedClient()
    {
        return NvHTTP(NvAddress("127.0.0.1", host.httpPort()), 0, QSslCertificate(), true);
    }

    // What the host saw, as "http:serverinfo" / "https:applist".
    std::vector<std::string> seen() const
    {
        std::vector<std::string> out;
        for (const auto& r : host.requests()) {
            // Paths start with a slash, which substr(1) removes: a TLS request for /applist
            // becomes https:applist.
            out.push_back(std::string(r.https ? "https:" : "http:") + r.path.substr(1));
        }
        return out;
    }

    // Takes g_logMutex itself, so a caller that already holds it would deadlock.
    static QString logText()
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        return g_log.join('\n');
    }

    ControlHost host;
    // TearDown also runs when SetUp stops at a failed assertion. The value is then still null,
    // which makes Qt go back to its default handler.
    QtMessageHandler previousHandler = nullptr;
};

const TlsVersion kTlsVersions[] = {TlsVersion::Tls12, TlsVersion::Tls13};

const char* tlsName(TlsVersion v)
{
    return v == TlsVersion::Tls12 ? "TLS 1.2" : "TLS 1.3";
}

TEST_F(NvHttpTest, PinnedCertificateIsAcceptedUnderBothTlsVersions)
{
    host.setApps({{7, "Desktop"}, {3, "Steam"}});
    for (TlsVersion v : kTlsVersions) {
        SCOPED_TRACE(tlsName(v));
        host.setTlsVersion(v);
        host.clearRequests();
        NvHTTP http = pinnedClient(true);
        QString info = http.getServerInfo(NvHTTP::LogVerbose);
        EXPECT_EQ(NvHTTP::getXmlString(info, "PairStatus"), "1");
        EXPECT_FALSE(http.lastServerInfoWasFallback());
        QList<NvApp> apps = http.getAppList();
        ASSERT_EQ(apps.size(), 2);
        // The apps stay in the order the host sent, 7 before 3; this call does not sort them.
        EXPECT_EQ(apps[0].id, 7);
        EXPECT_EQ(apps[1].name, "Steam");
        // Exactly one request per call, both over TLS, shows that a known port and a matching pin
        // need no HTTP round trip.
        EXPECT_EQ(seen(), (std::vector<std::string>{"https:serverinfo", "https:applist"}));
        for (const auto& r : host.requests()) {
            EXPECT_TRUE(r.clientVerified);
        }
    }
}

TEST_F(NvHttpTest, AnotherCertificateIsRefusedBeforeAnyRequestAndNeverFallsBack)
{
    struct Case {
        const char* name;
        TlsVersion version;
        bool caSigned;
    };
    const Case cases[] = {
        {"self-signed impostor, TLS 1.2", TlsVersion::Tls12, false},
        {"self-signed impostor, TLS 1.3", TlsVersion::Tls13, false},
        {"CA-trusted impostor, TLS 1.2", TlsVersion::Tls12, true},
        {"CA-trusted impostor, TLS 1.3", TlsVersion::Tls13, true},
    };

    // A certificate ordinary CA checks accept must still match the pin.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificate(certOf(testhost::testCa()));
    QSslConfiguration::setDefaultConfiguration(config);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.setTlsVersion(c.version);
        // Only the served certificate changes; the client goes on pinning the original one, so
        // each of these handshakes must fail on the client's side.
        host.setServerCredentials(c.caSigned ? testhost::caSignedLoopbackCredentials()
                                             : testhost::selfSignedCredentials("Impostor"));
        host.clearRequests();
        NvHTTP http = pinnedClient(true);
        try {
            http.getServerInfo(NvHTTP::LogError);
            ADD_FAILURE() << "no exception";
        }
        catch (const GfeHttpResponseException& e) {
            // The status is the same 401 that a refused client certificate gives, but here it must
            // reach the caller and not lead to a retry over HTTP.
            EXPECT_EQ(e.getStatusCode(), 401);
            EXPECT_EQ(e.getStatusMessage(), "Server certificate mismatch");
        }
        // The host records HTTP and HTTPS requests alike, so an empty list rules out both a
        // request sent before the pin was checked and a fallback.
        EXPECT_TRUE(seen().empty()) << seen().size();

        try {
            http.getAppList();
            ADD_FAILURE() << "no exception";
        }
        catch (const GfeHttpResponseException& e) {
            EXPECT_EQ(e.getStatusCode(), 401);
        }
        EXPECT_TRUE(seen().empty());
    }
}

TEST_F(NvHttpTest, RefusedClientCertificateTakesTheNotPairedPath)
{
    // This host presents the pinned certificate but was never given the client's, so the refusal
    // comes from the host.
    ControlHost unpairingHost;
    unpairingHost.setServerCredentials(hostCreds());
    ASSERT_TRUE(unpairingHost.start());

    for (TlsVersion v : kTlsVersions) {
        SCOPED_TRACE(tlsName(v));
        unpairingHost.setTlsVersion(v);
        unpairingHost.clearRequests();
        NvHTTP http(NvAddress("127.0.0.1", unpairingHost.httpPort()), unpairingHost.httpsPort(),
                    certOf(hostCreds()), true);
        // The refused TLS attempt is followed by a plain HTTP request, and the call returns that
        // reply instead of throwing.
        QString info = http.getServerInfo(NvHTTP::LogError);
        EXPECT_TRUE(http.lastServerInfoWasFallback());
        EXPECT_EQ(NvHTTP::getXmlString(info, "PairStatus"), "0");
        auto reqs = unpairingHost.requests();
        // The HTTPS attempt fails before the host can record a request, so only the HTTP one is
        // listed.
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_FALSE(reqs[0].https);

        NvComputer computer(http, info);
        EXPECT_EQ(computer.pairStatus, NvComputer::PairStatus::NotPaired);
        // A record built from the fallback reply does not take over the pinned certificate.
        EXPECT_TRUE(computer.serverCert.isNull());

        try {
            // The app list has no HTTP fallback, so here the same refusal surfaces as an
            // exception.
            http.getAppList();
            ADD_FAILURE() << "no exception";
        }
        catch (const GfeHttpResponseException& e) {
            EXPECT_EQ(e.getStatusCode(), 401);
        }
    }
}

TEST_F(NvHttpTest, ASilentHostTimesOut)
{
    HttpReply silent;
    silent.silent = true;
    host.setOverride("serverinfo", silent);
    NvHTTP http = unpairedClient();
    QElapsedTimer timer;
    timer.start();
    try {
        http.getServerInfo(NvHTTP::LogError, true);
        ADD_FAILURE() << "no exception";
    }
    catch (const QtNetworkReplyException& e) {
        EXPECT_EQ(e.getError(), QNetworkReply::TimeoutError);
        EXPECT_EQ(e.getErrorText(), "Request timed out");
    }
    // The lower bound shows that the client really waited and did not fail at once; the upper one
    // only rules out a wait without a limit.
    EXPECT_GE(timer.elapsed(), 1900);
    EXPECT_LT(timer.elapsed(), 30000);
    EXPECT_TRUE(logText().contains("Aborting timed out request for"));
}

TEST_F(NvHttpTest, StatusReplies)
{
    struct Case {
        std::string body;
        int status;
        QString message;
        bool warned;
    };
    // 4294967295 is 2^32 - 1 and reads as -1 in signed 32 bits; together with the message Invalid
    // it is turned into 418 and a text of its own. 4294967296 no longer fits and gives 0, as does
    // text that is no number. A root element nested inside another one is still found. A 401 and a
    // missing root are reported without the warning in the log.
    const Case cases[] = {
        {"<root status_code=\"4294967295\" status_message=\"Invalid\"/>", 418,
         "Missing audio capture device. Reinstalling GeForce Experience should resolve this error.", true},
        {"<root status_code=\"4294967295\" status_message=\"Other\"/>", -1, "Other", true},
        {"<other status_code=\"200\"/>", -1, "Malformed XML (missing root element)", false},
        {"this is not xml", -1, "Malformed XML (missing root element)", false},
        {"<root status_code=\"abc\" status_message=\"m\"/>", 0, "m", true},
        {"<root status_code=\"4294967296\"/>", 0, "", true},
        {"<root status_code=\"401\" status_message=\"nope\"/>", 401, "nope", false},
        {"<?xml version=\"1.0\"?><outer><root status_code=\"503\" status_message=\"busy\"/></outer>", 503, "busy",
         true},
    };
    NvHTTP http = unpairedClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HttpReply reply;
        reply.body = c.body;
        host.setOverride("serverinfo", reply);
        {
            // The inner block releases the lock before the request, whose log messages need the
            // same mutex; holding it longer would deadlock.
            std::lock_guard<std::mutex> lock(g_logMutex);
            g_log.clear();
        }
        try {
            http.getServerInfo(NvHTTP::LogError);
            ADD_FAILURE() << "no exception";
        }
        catch (const GfeHttpResponseException& e) {
            EXPECT_EQ(e.getStatusCode(), c.status);
            EXPECT_EQ(e.getStatusMessage(), c.message);
        }
        EXPECT_EQ(logText().contains("Request failed:"), c.warned);
    }
}

TEST_F(NvHttpTest, HttpsPortFromAnHttpServerInfo)
{
    struct Case {
        const char* element;
        unsigned short expected;
    };
    const Case cases[] = {
        {"<HttpsPort>0</HttpsPort>", 47984},   {"<HttpsPort></HttpsPort>", 47984},
        {"<HttpsPort>abc</HttpsPort>", 47984}, {"<HttpsPort>70000</HttpsPort>", 47984},
        {"<HttpsPort>47990</HttpsPort>", 47990},
    };
    // Each case needs a new client that knows no HTTPS port, so the port can only come from this
    // reply. Zero, text and 70000, which is above 65535, all fall back to 47984.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        host.setServerInfoExtra(c.element);
        NvHTTP http = unpairedClient();
        http.getServerInfo(NvHTTP::LogError);
        EXPECT_EQ(http.httpsPort(), c.expected);
    }
}

TEST_F(NvHttpTest, PinnedHostWithoutKnownHttpsPortAsksHttpThenHttps)
{
    // The pin is known but the port is not. The HTTP reply supplies the port, and the question is
    // then repeated over HTTPS, because only that channel can confirm the pairing.
    NvHTTP http(NvAddress("127.0.0.1", host.httpPort()), 0, certOf(hostCreds()), true);
    QString info = http.getServerInfo(NvHTTP::LogError);
    EXPECT_EQ(NvHTTP::getXmlString(info, "PairStatus"), "1");
    EXPECT_EQ(http.httpsPort(), host.httpsPort());
    EXPECT_EQ(seen(), (std::vector<std::string>{"http:serverinfo", "https:serverinfo"}));
}

TEST_F(NvHttpTest, ApplistEntries)
{
    struct Case {
        const char* name;
        std::string apps;
        bool valid;
    };
    // An app needs a nonzero numeric id and a title element, though the title may be empty.
    // Unknown children are skipped, and one bad entry rejects the whole list.
    const Case cases[] = {
        {"last app without title", "<App><ID>1</ID><AppTitle>A</AppTitle></App><App><ID>2</ID></App>", false},
        {"app with id 0", "<App><ID>0</ID><AppTitle>A</AppTitle></App>", false},
        {"app with bad id", "<App><ID>x</ID><AppTitle>A</AppTitle></App>", false},
        {"unknown children", "<App><Foo>1</Foo><ID>5</ID><Bar/><AppTitle>B</AppTitle></App>", true},
        {"empty title", "<App><ID>5</ID><AppTitle></AppTitle></App>", true},
        {"no apps", "", true},
    };
    NvHTTP http = pinnedClient(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply reply;
        // The ID of 99 stands outside any App element and must not be taken for an app or disturb
        // the parsing.
        reply.body = "<root status_code=\"200\"><ID>99</ID>" + c.apps + "</root>";
        host.setOverride("applist", reply);
        if (c.valid) {
            QList<NvApp> apps = http.getAppList();
            for (const NvApp& app : apps) {
                EXPECT_NE(app.id, 0);
                // An empty title gives an empty but non-null name, which separates it from a title
                // that is missing.
                EXPECT_FALSE(app.name.isNull());
            }
        }
        else {
            EXPECT_THROW(http.getAppList(), std::runtime_error);
            EXPECT_TRUE(logText().contains("Invalid applist XML"));
        }
    }
}

TEST_F(NvHttpTest, OversizedBodiesAreRefused)
{
    HttpReply big;
    // The filler alone is as long as the limit, so the surrounding tags push the body over it.
    big.body = "<root status_code=\"200\">" + std::string(NvHTTP::kMaxXmlReplyBytes, 'x') + "</root>";
    host.setOverride("serverinfo", big);
    NvHTTP http = unpairedClient();
    try {
        http.getServerInfo(NvHTTP::LogError);
        ADD_FAILURE() << "no exception";
    }
    catch (const QtNetworkReplyException& e) {
        EXPECT_EQ(e.getError(), QNetworkReply::UnknownContentError);
    }

    // One byte more than the limit is enough for a refusal; box art has a limit separate from the
    // one for XML.
    host.setBoxArt(std::string(NvHTTP::kMaxBoxArtReplyBytes + 1, '\xff'), "image/jpeg");
    NvHTTP paired = pinnedClient();
    EXPECT_THROW(paired.getBoxArt(1), QtNetworkReplyException);
}

std::string encodeImage(const char* format)
{
    // Width and height differ, so an image decoded with its sides swapped would fail the size
    // check.
    QImage image(8, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes.toStdString();
}

TEST_F(NvHttpTest, BoxArtIsPngOrJpegOnly)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool decoded;
    };
    // The bytes alone decide. The gif case is a GIF signature followed by a complete PNG, and the
    // garbage case has a PNG signature with no image behind it; neither may decode.
    const Case cases[] = {
        {"png", encodeImage("PNG"), true},
        {"jpeg", encodeImage("JPEG"), true},
        {"gif", "GIF89a" + encodeImage("PNG"), false},
        {"bmp", encodeImage("BMP"), false},
        {"garbage", "\x89PNG\r\n\x1a\n garbage", false},
        {"empty", "", false},
    };
    NvHTTP http = pinnedClient(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is declared as image/png, yet the JPEG must decode and the BMP must not, so
        // the declared type has no influence.
        host.setBoxArt(c.bytes, "image/png");
        // Data that cannot be used gives a null image, not an exception.
        QImage image = http.getBoxArt(42);
        EXPECT_EQ(!image.isNull(), c.decoded);
        if (c.decoded) {
            EXPECT_EQ(image.size(), QSize(8, 4));
        }
    }
    auto reqs = host.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().params["appid"], "42");
    EXPECT_EQ(reqs.back().params["AssetType"], "2");
    EXPECT_EQ(reqs.back().params["AssetIdx"], "0");
}

STREAM_CONFIGURATION streamConfig(int fps, int audio, int formats)
{
    STREAM_CONFIGURATION config{};
    config.width = 1920;
    config.height = 1080;
    config.fps = fps;
    config.audioConfiguration = audio;
    config.videoFormats = formats;
    for (int i = 0; i < 16; i++) {
        // The key bytes run from a0 to af, which makes the expected rikey text below easy to
        // recognize.
        config.riKey[i] = static_cast<char>(0xA0 + i);
    }
    const unsigned char iv[4] = {0x80, 0x00, 0x00, 0x01};
    // The first four bytes are read as a signed big-endian number: 0x80000001 is -2147483647, the
    // rikeyid expected below. The set top bit checks the sign handling.
    memcpy(config.riIv, iv, 4);
    return config;
}

TEST_F(NvHttpTest, LaunchAndResumePerHostGeneration)
{
    struct Case {
        HostGeneration generation;
        bool isGfe;
        int audio;
        int formats;
        const char* mode;
        const char* surround;
        bool hdr;
    };
    // All cases ask for 120 frames per second, but the GFE host is sent 0 in the mode. The
    // surround value is the channel mask shifted left by 16 plus the channel count: stereo is 3 *
    // 65536 + 2 = 196610, and 5.1 is 63 * 65536 + 6 = 4128774.
    const Case cases[] = {
        {HostGeneration::Gfe, true, AUDIO_CONFIG_STEREO, VIDEO_H264, "1920x1080x0", "196610", false},
        {HostGeneration::Sunshine, false, AUDIO_CONFIG_51, VIDEO_HEVC_MAIN10, "1920x1080x120", "4128774", true},
        {HostGeneration::Sunshine, false, AUDIO_CONFIG_71, VIDEO_H264, "1920x1080x120", "104792072", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        host.setGeneration(c.generation);
        host.clearRequests();
        NvHTTP http = pinnedClient(!c.isGfe);
        STREAM_CONFIGURATION config = streamConfig(120, c.audio, c.formats);
        for (const char* verb : {"launch", "resume"}) {
            QString url;
            // The flags after the configuration reappear below in order: true as sops 1, false as
            // localAudioPlayMode 0, 0x3 as both controller maps, and true as gcpersist 1.
            http.startApp(verb, c.isGfe, 12, &config, true, false, 0x3, true, url);
            EXPECT_EQ(url, "rtsp://127.0.0.1:48010");
        }
        auto reqs = host.requests();
        ASSERT_EQ(reqs.size(), 2u);
        for (auto& r : reqs) {
            EXPECT_TRUE(r.https);
            // The raw query is checked because the parsed parameters cannot show that uniqueid
            // comes first.
            EXPECT_EQ(r.query.rfind("uniqueid=", 0), 0u);
            EXPECT_EQ(r.params["uniqueid"],
                      c.isGfe ? "0123456789ABCDEF" : IdentityManager::get()->getUniqueId().toStdString());
            EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(QString::fromStdString(r.params["uuid"])).hasMatch());
            EXPECT_EQ(r.params["appid"], "12");
            EXPECT_EQ(r.params["mode"], c.mode);
            EXPECT_EQ(r.params["additionalStates"], "1");
            EXPECT_EQ(r.params["sops"], "1");
            EXPECT_EQ(r.params["rikey"], "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
            EXPECT_EQ(r.params["rikeyid"], "-2147483647");
            // hdrMode is present only for the 10-bit format and is left out altogether otherwise,
            // not sent as 0.
            EXPECT_EQ(r.params.count("hdrMode") == 1, c.hdr);
            EXPECT_EQ(r.params["localAudioPlayMode"], "0");
            EXPECT_EQ(r.params["surroundAudioInfo"], c.surround);
            EXPECT_EQ(r.params["remoteControllersBitmap"], "3");
            EXPECT_EQ(r.params["gcmap"], "3");
            EXPECT_EQ(r.params["gcpersist"], "1");
            EXPECT_EQ(r.params["corever"], "1");
        }
        EXPECT_EQ(reqs[0].path, "/launch");
        EXPECT_EQ(reqs[1].path, "/resume");
    }

    // The stream key never reaches a log line.
    QString log = logText();
    // These two checks prove that requests and replies were logged at all; without them the
    // absence checks below could pass on an empty log.
    EXPECT_TRUE(log.contains("Executing request:"));
    EXPECT_TRUE(log.contains("Launch response:"));
    EXPECT_FALSE(log.contains("rikey"));
    EXPECT_FALSE(log.contains("uniqueid="));
}

TEST_F(NvHttpTest, ErrorTextsCarryNoQuery)
{
    HttpReply notFound;
    notFound.httpStatus = 404;
    host.setOverride("launch", notFound);
    NvHTTP http = pinnedClient(true);
    STREAM_CONFIGURATION config = streamConfig(60, AUDIO_CONFIG_STEREO, VIDEO_H264);
    QString url;
    try {
        http.startApp("launch", false, 1, &config, false, false, 0, false, url);
        ADD_FAILURE() << "no exception";
    }
    catch (const QtNetworkReplyException& e) {
        EXPECT_EQ(e.getError(), QNetworkReply::ContentNotFoundError);
        QString text = e.formatErrorText();
        // The path stays in the text so that the failing request can be identified, while the
        // query, which holds the stream key, is cut off.
        EXPECT_TRUE(text.contains("/launch")) << text.toStdString();
        EXPECT_FALSE(text.contains("rikey")) << text.toStdString();
        EXPECT_FALSE(text.contains("uniqueid")) << text.toStdString();
        // 203 is the numeric value of Qt's ContentNotFoundError, not the HTTP status 404.
        EXPECT_TRUE(text.endsWith(" (Error 203)")) << text.toStdString();
    }
    EXPECT_FALSE(logText().contains("rikey"));
}

TEST_F(NvHttpTest, QuitWaitsForTheGameToEnd)
{
    host.setRunningGame(5);
    NvHTTP http = pinnedClient(true);
    http.quitApp();
    // The cancel reply alone is not enough; the client asks for serverinfo afterwards to see
    // whether the game has ended.
    EXPECT_EQ(seen(), (std::vector<std::string>{"https:cancel", "https:serverinfo"}));

    host.setRunningGame(5);
    // The host now leaves the game running after a cancel, so the follow-up query still finds it
    // and the call fails with 599.
    host.setCancelIgnored(true);
    try {
        http.quitApp();
        ADD_FAILURE() << "no exception";
    }
    catch (const GfeHttpResponseException& e) {
        EXPECT_EQ(e.getStatusCode(), 599);
        // The text starts with a space because the message before the number is empty.
        EXPECT_EQ(e.formatErrorText(), " (Error 599)");
    }
}

TEST(NvHttpParsing, XmlHelpers)
{
    const QString info = "<root><state>SUNSHINE_SERVER_FREE</state><currentgame>5</currentgame>"
                         "<a>text<b>inner</b>tail</a><e/><hex>48 65zz6c</hex></root>";
    // The state does not end in _SERVER_BUSY, so the 5 in currentgame is stale and the result is
    // 0.
    EXPECT_EQ(NvHTTP::getCurrentGame(info), 0);
    EXPECT_EQ(NvHTTP::getCurrentGame("<root><state>X_SERVER_BUSY</state><currentgame>5</currentgame></root>"), 5);
    EXPECT_EQ(NvHTTP::getCurrentGame("<root><state>X_SERVER_BUSY</state><currentgame>x</currentgame></root>"), 0);
    // Only the text before the first child element is returned, without inner or tail.
    EXPECT_EQ(NvHTTP::getXmlString(info, "a"), "text");
    // A missing element gives a null string and one that is present but empty a non-null string,
    // so callers can tell them apart.
    EXPECT_TRUE(NvHTTP::getXmlString(info, "missing").isNull());
    EXPECT_FALSE(NvHTTP::getXmlString(info, "e").isNull());
    // XML that breaks off in the middle of a tag gives null, just like a missing element.
    EXPECT_TRUE(NvHTTP::getXmlString("<root><x>1</x", "y").isNull());
    // Characters that are not hex digits are skipped, so the space and zz vanish and 48 65 6c
    // remains, which spells Hel.
    EXPECT_EQ(NvHTTP::getXmlStringFromHex(info, "hex"), QByteArray("Hel"));

    EXPECT_TRUE(NvHTTP::parseQuad("").isEmpty());
    EXPECT_EQ(NvHTTP::parseQuad("7.1.431.-1"), (QList<int>{7, 1, 431, -1}));
    // An empty part counts as 0 and keeps its place, and so does a number too large for an int.
    EXPECT_EQ(NvHTTP::parseQuad("1..2"), (QList<int>{1, 0, 2}));
    EXPECT_EQ(NvHTTP::parseQuad("1.99999999999"), (QList<int>{1, 0}));

    QList<NvDisplayMode> modes = NvHTTP::getDisplayModeList(
        "<root><Width>9</Width><DisplayMode><Width>1</Width><Height>2</Height><RefreshRate>3</RefreshRate>"
        "</DisplayMode><DisplayMode><Width>x</Width></DisplayMode></root>");
    // The Width outside any DisplayMode is ignored. A mode with a bad width and no other fields is
    // still listed, with zeros.
    ASSERT_EQ(modes.size(), 2);
    EXPECT_EQ(modes[0], (NvDisplayMode{1, 2, 3}));
    EXPECT_EQ(modes[1], (NvDisplayMode{0, 0, 0}));
}

} // namespace
