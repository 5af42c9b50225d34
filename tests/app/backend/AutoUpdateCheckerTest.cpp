// The update check against loopback HTTPS servers (Python's ssl): manifests
// of every shape, and replies that must not be acted on.
#include "backend/autoupdatechecker.h"

#include "HttpsTestServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSysInfo>

#include <gtest/gtest.h>

#include <functional>

namespace {

using qvtest::pumpUntil;
using UpdateServer = qvtest::HttpsTestServer;

// Takes over Qt's process-wide message handler for as long as it lives and keeps each message with
// its type. The handler finds its object through one static pointer, so only one capture may live
// at a time. Captured messages are not passed on to the previous handler.
class QtLogCapture {
public:
    QtLogCapture()
    {
        // Set before the handler is installed, so the first message already has an object to go
        // to.
        s_Current = this;
        m_Previous = qInstallMessageHandler(&QtLogCapture::handler);
    }
    ~QtLogCapture()
    {
        // The old handler comes back before the pointer is cleared. The other way round, a message
        // arriving between the two steps would reach neither handler.
        qInstallMessageHandler(m_Previous);
        s_Current = nullptr;
    }
    // Matches type and prefix together. The prefix lets a test leave out a tail that varies, such
    // as the running kernel's version after "kernel version (".
    int count(QtMsgType type, const QString& prefix) const
    {
        int n = 0;
        for (const auto& [lineType, line] : lines) {
            if (lineType == type && line.startsWith(prefix)) {
                n++;
            }
        }
        return n;
    }
    QList<std::pair<QtMsgType, QString>> lines;

private:
    // Static because qInstallMessageHandler takes a plain function pointer, which cannot carry an
    // object.
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        if (s_Current != nullptr) {
            s_Current->lines.append({type, message});
        }
    }
    static inline QtLogCapture* s_Current = nullptr;
    QtMessageHandler m_Previous;
};

// What onUpdateAvailable delivered. The count shows a signal sent twice; version and url hold the
// last one's values.
struct Outcome {
    int announced = 0;
    QString version;
    QString url;
};

// Entries for this machine unless a field says otherwise.
QJsonObject entry(const QString& version, const QString& url = "https://quorvalen.test/download")
{
    // The architecture is the one Qt was built for, so the entry matches whichever CPU the tests
    // run on.
    return QJsonObject{{"platform", "linux"},
                       {"arch", QSysInfo::buildCpuArchitecture()},
                       {"version", version},
                       {"browser_url", url}};
}

// Works on its own copy, so the caller's entry is unchanged. An Undefined value removes the key
// instead of storing something under it, which is how MissingFieldSkipped gets an entry without
// browser_url.
QJsonObject with(QJsonObject object, const QString& key, const QJsonValue& value)
{
    if (value.isUndefined()) {
        object.remove(key);
    }
    else {
        object[key] = value;
    }
    return object;
}

QByteArray manifest(const QJsonArray& entries)
{
    return QJsonDocument(entries).toJson(QJsonDocument::Compact);
}

// One server serves the whole suite, while the server setting and the request list are put back
// before each test. The reply is not put back, so a test that lets a request through must set its
// own first.
class AutoUpdateCheckerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_Server = new UpdateServer();
        // Kept instead of asserted here, so that SetUp can fail each test with a message.
        s_Started = s_Server->start(true);
    }

    static void TearDownTestSuite()
    {
        delete s_Server;
        s_Server = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_Started) << "the update server did not start";
        // Tests point this stored setting at other servers, and it outlives them; without this
        // line the next test would ask the wrong one.
        useServer(s_Server->httpsBase());
        s_Server->clearRequests();
    }

    // Tests that need another server call this before they build their checker.
    static void useServer(const QString& base) { QSettings().setValue(AutoUpdateChecker::kServerSettingKey, base); }

    // One checker from construction to its handled reply.
    Outcome check()
    {
        // Declared before the checker, so it is still there for as long as the checker's signal
        // can write to it through the lambda's reference.
        Outcome outcome;
        AutoUpdateChecker checker;
        // Fetched before start(), because the manager is gone once the reply has been handled.
        auto* nam = checker.findChild<QNetworkAccessManager*>();
        EXPECT_NE(nam, nullptr);
        // A plain return, since GoogleTest's ASSERT macros work only in functions that return
        // void.
        if (nam == nullptr) {
            return outcome;
        }
        bool handled = false;
        // Connected after the checker's own slot, so it runs after it.
        QObject::connect(nam, &QNetworkAccessManager::finished, [&] { handled = true; });
        QObject::connect(&checker, &AutoUpdateChecker::onUpdateAvailable, [&](QString version, QString url) {
            outcome.announced++;
            outcome.version = version;
            outcome.url = url;
        });
        checker.start();
        EXPECT_TRUE(pumpUntil([&] { return handled; })) << "the check never ended";
        // The manager goes after its finished signal, so its end needs a wait of its own.
        EXPECT_TRUE(pumpUntil([&] { return checker.findChildren<QNetworkAccessManager*>().isEmpty(); }));

        // One check per run: a later start sends nothing.
        const qsizetype before = s_Server->requests().size();
        checker.start();
        EXPECT_TRUE(checker.findChildren<QNetworkAccessManager*>().isEmpty());
        // Compared with the earlier count and not with 1: when a test uses a server of its own,
        // this one has seen no request at all.
        EXPECT_EQ(s_Server->requests().size(), before);
        return outcome;
    }

    static UpdateServer* s_Server;
    static bool s_Started;
};

UpdateServer* AutoUpdateCheckerTest::s_Server = nullptr;
bool AutoUpdateCheckerTest::s_Started = false;

// ---------------------------------------------------------------------------
// Manifests

struct ManifestCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    // A function, so the JSON is built when the test runs and not while static objects are being
    // initialized.
    std::function<QByteArray()> body;
    const char* announced; // nullptr: no signal
    QtMsgType logType;
    const char* logLine; // a line that must be logged once
};

const ManifestCase kManifestCases[] = {
    {"NewerVersionAnnounced", [] { return manifest({entry("6.2.0")}); }, "6.2.0", QtDebugMsg, "Update available"},
    {"EqualVersionEndsTheWalk", [] { return manifest({entry("6.1.0"), entry("7.0.0")}); }, nullptr, QtDebugMsg,
     "Update manifest version equal to current version"},
    {"NewerFirstMatchEndsTheWalk", [] { return manifest({entry("6.3.0"), entry("6.4.0")}); }, "6.3.0", QtDebugMsg,
     "Update available"},
    {"LowerVersion", [] { return manifest({entry("6.0.9")}); }, nullptr, QtDebugMsg,
     "Update manifest version lower than current version"},
    {"ShortFormIsEqual", [] { return manifest({entry("6.1")}); }, nullptr, QtDebugMsg,
     "Update manifest version equal to current version"},
    {"FourPartsNewer", [] { return manifest({entry("6.1.0.1")}); }, "6.1.0.1", QtDebugMsg, "Update available"},
    {"PartsCompareAsNumbers", [] { return manifest({entry("6.01.00")}); }, nullptr, QtDebugMsg,
     "Update manifest version equal to current version"},
    {"SuffixReadsAsZero", [] { return manifest({entry("6.2.0-beta")}); }, "6.2.0-beta", QtDebugMsg,
     "Update available"},
    {"SuffixOnEqualVersion", [] { return manifest({entry("6.1.0-rc1")}); }, nullptr, QtDebugMsg,
     "Update manifest version equal to current version"},
    {"OtherPlatformsAndArchesSkipped",
     [] {
         return manifest({with(entry("9.0"), "platform", "osx"), with(entry("9.0"), "arch", "not-an-arch"),
                          entry("6.5")});
     },
     "6.5", QtDebugMsg, "Found update manifest match for current platform"},
    {"KernelTooOldSkipped",
     [] { return manifest({with(entry("9.0"), "kernel_version_at_least", "99999.0"), entry("6.2")}); }, "6.2",
     QtDebugMsg, "Skipping manifest entry due to kernel version ("},
    {"KernelNewEnough", [] { return manifest({with(entry("6.2"), "kernel_version_at_least", "1.0")}); }, "6.2",
     QtDebugMsg, "Update available"},
    {"NonStringKernelIgnored", [] { return manifest({with(entry("6.2"), "kernel_version_at_least", 99999)}); },
     "6.2", QtDebugMsg, "Update available"},
    {"ObjectIsNoArray", [] { return QJsonDocument(entry("9.0")).toJson(); }, nullptr, QtWarningMsg,
     "Update manifest doesn't contain an array"},
    {"EmptyArray", [] { return QByteArray("[]"); }, nullptr, QtWarningMsg,
     "Update manifest doesn't contain an array"},
    {"MalformedJson", [] { return QByteArray("[{\"platform\": "); }, nullptr, QtWarningMsg,
     "Update manifest malformed:"},
    {"UnrecognizedEntrySkipped", [] { return manifest({"junk", entry("6.2")}); }, "6.2", QtWarningMsg,
     "Update manifest contained unrecognized entry: \"junk\""},
    {"MissingFieldSkipped", [] { return manifest({with(entry("9.0"), "browser_url", QJsonValue(QJsonValue::Undefined)), entry("6.2")}); },
     "6.2", QtWarningMsg, "Update manifest entry missing vital field"},
    {"NumericVersionSkipped", [] { return manifest({with(entry("9.0"), "version", 9), entry("6.2")}); }, "6.2",
     QtWarningMsg, "Update manifest entry has unexpected vital field type"},
    {"NoEntryForThisPlatform", [] { return manifest({with(entry("9.0"), "platform", "osx")}); }, nullptr,
     QtWarningMsg, "No entry in update manifest found for current platform:"},
    // What the user is sent to and shown must be an HTTPS page and a
    // version: such entries are passed over.
    {"PlainHttpPageSkipped", [] { return manifest({entry("9.0", "http://quorvalen.test/download"), entry("6.2")}); },
     "6.2", QtWarningMsg, "Update manifest entry has a browser_url that is not HTTPS"},
    {"ScriptPageSkipped", [] { return manifest({entry("9.0", "javascript:alert(1)"), entry("6.2")}); }, "6.2",
     QtWarningMsg, "Update manifest entry has a browser_url that is not HTTPS"},
    {"HtmlVersionSkipped", [] { return manifest({entry("<b>9.0</b>"), entry("6.2")}); }, "6.2", QtWarningMsg,
     "Update manifest entry has a malformed version"},
    {"RichTextVersionSkipped", [] { return manifest({entry("9.0 <img src=x>"), entry("6.2")}); }, "6.2",
     QtWarningMsg, "Update manifest entry has a malformed version"},
};

// GoogleTest finds this by argument type and prints the name for a failed case, instead of the
// struct's raw bytes.
void PrintTo(const ManifestCase& c, std::ostream* os)
{
    *os << c.name;
}

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class ManifestTable : public AutoUpdateCheckerTest, public ::testing::WithParamInterface<ManifestCase> {};

TEST_P(ManifestTable, AnnouncesOnlyANewerFirstMatch)
{
    const ManifestCase& c = GetParam();
    s_Server->setReply(200, c.body());
    // Installed before check() builds its checker, so messages from construction onwards are
    // counted.
    QtLogCapture log;
    const Outcome outcome = check();

    if (c.announced != nullptr) {
        EXPECT_EQ(outcome.announced, 1);
        EXPECT_EQ(outcome.version, QString(c.announced));
        EXPECT_EQ(outcome.url, "https://quorvalen.test/download");
    }
    else {
        EXPECT_EQ(outcome.announced, 0) << outcome.version.toStdString();
    }
    // Exactly once, not at least once. In OtherPlatformsAndArchesSkipped, for example, a second
    // "Found update manifest match" would mean that one of the two foreign entries had matched as
    // well.
    EXPECT_EQ(log.count(c.logType, c.logLine), 1) << c.logLine;

    const auto requests = s_Server->requests();
    // Must stop the test on failure, as the lines below read the first element.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_TRUE(requests[0].tls);
    EXPECT_EQ(requests[0].path, AutoUpdateChecker::kManifestPath);
}

INSTANTIATE_TEST_SUITE_P(Cases, ManifestTable, ::testing::ValuesIn(kManifestCases),
                         [](const ::testing::TestParamInfo<ManifestCase>& info) { return info.param.name; });

// Pins the version that the manifest table is written against. When the program's version changes,
// this text and the table's expectations have to change together.
TEST_F(AutoUpdateCheckerTest, ConstructionLogsTheVersion)
{
    QtLogCapture log;
    AutoUpdateChecker checker;
    EXPECT_EQ(log.count(QtDebugMsg, "Current Quorvalen version: \"6.1.0\""), 1);
}

// ---------------------------------------------------------------------------
// Replies that are not acted on

TEST_F(AutoUpdateCheckerTest, UntrustedCertificateIsNotBelieved)
{
    // A second server, because the suite's own is started with a certificate the checker accepts.
    // The manifest offers 9.0, so only the failed handshake keeps it from being announced.
    UpdateServer untrusted;
    ASSERT_TRUE(untrusted.start(false));
    untrusted.setReply(200, manifest({entry("9.0")}));
    useServer(untrusted.httpsBase());

    QtLogCapture log;
    const Outcome outcome = check();
    EXPECT_EQ(outcome.announced, 0);
    EXPECT_EQ(log.count(QtWarningMsg, "Update checking failed with error: QNetworkReply::SslHandshakeFailedError"),
              1);
    // The failed reply must not reach the manifest walk at all.
    EXPECT_EQ(log.count(QtDebugMsg, "Found update manifest match"), 0);
}

TEST_F(AutoUpdateCheckerTest, RedirectToPlainHttpIsNotFollowed)
{
    // The target is the same server's plain HTTP side, so a redirect that was followed would add a
    // request to the list checked below.
    s_Server->setReply(302, "", -1, s_Server->httpBase() + AutoUpdateChecker::kManifestPath);
    QtLogCapture log;
    const Outcome outcome = check();
    EXPECT_EQ(outcome.announced, 0);
    EXPECT_EQ(log.count(QtWarningMsg, "Update checking failed with error: QNetworkReply::InsecureRedirectError"), 1);
    const auto requests = s_Server->requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_TRUE(requests[0].tls) << "nothing was asked over plain HTTP";
}

TEST_F(AutoUpdateCheckerTest, HttpErrorStatusAnnouncesNothing)
{
    // The body is a valid, newer manifest, so the status alone has to stop it.
    s_Server->setReply(404, manifest({entry("9.0")}));
    QtLogCapture log;
    EXPECT_EQ(check().announced, 0);
    EXPECT_EQ(log.count(QtWarningMsg, "Update checking failed with error: QNetworkReply::ContentNotFoundError"), 1);
}

// JSON allows any amount of whitespace: a valid manifest padded to the
// limit is read, one byte more is not.
QByteArray paddedManifest(qint64 size)
{
    // Fills up with spaces to exactly the given size: a body of n bytes gets size - n of them. The
    // size must not be below n.
    QByteArray body = manifest({entry("9.0")});
    body.append(QByteArray(size - body.size(), ' '));
    return body;
}

TEST_F(AutoUpdateCheckerTest, ManifestAtTheSizeLimitIsRead)
{
    // The limit itself is still allowed.
    s_Server->setReply(200, paddedManifest(AutoUpdateChecker::kMaxManifestBytes));
    const Outcome outcome = check();
    EXPECT_EQ(outcome.announced, 1);
    EXPECT_EQ(outcome.version, "9.0");
}

TEST_F(AutoUpdateCheckerTest, OversizeManifestIsRefused)
{
    // The same JSON with one more space, so nothing but the length can cause the refusal.
    s_Server->setReply(200, paddedManifest(AutoUpdateChecker::kMaxManifestBytes + 1));
    QtLogCapture log;
    EXPECT_EQ(check().announced, 0);
    EXPECT_EQ(log.count(QtWarningMsg, "Update manifest is larger than"), 1);
}

TEST_F(AutoUpdateCheckerTest, PlainHttpServerSettingSendsNothing)
{
    useServer(s_Server->httpBase());
    QtLogCapture log;
    // Not run through check(), which would wait for a finished signal that never comes here. The
    // refusal is logged before start() returns, so no events need pumping.
    AutoUpdateChecker checker;
    checker.start();
    EXPECT_EQ(log.count(QtWarningMsg, "Update checking needs an HTTPS server"), 1);
    // Refused before any request: the manager is still there, unused.
    EXPECT_EQ(checker.findChildren<QNetworkAccessManager*>().size(), 1);
    EXPECT_TRUE(s_Server->requests().isEmpty());
}

// The first reply deletes the network access manager: a second request in
// flight would come back to a checker without one.
TEST_F(AutoUpdateCheckerTest, StartWhileInFlightSendsNothingMore)
{
    s_Server->setReply(200, manifest({entry("9.0")}));
    AutoUpdateChecker checker;
    auto* nam = checker.findChild<QNetworkAccessManager*>();
    ASSERT_NE(nam, nullptr);
    int finished = 0;
    int announced = 0;
    QObject::connect(nam, &QNetworkAccessManager::finished, [&] { finished++; });
    QObject::connect(&checker, &AutoUpdateChecker::onUpdateAvailable, [&] { announced++; });
    checker.start();
    // No event has been processed since the first start(), so its reply cannot have been handled
    // yet.
    checker.start();
    ASSERT_TRUE(pumpUntil([&] { return finished > 0; }));
    // Once the manager is gone it can emit nothing more, so the counts below are final.
    ASSERT_TRUE(pumpUntil([&] { return checker.findChildren<QNetworkAccessManager*>().isEmpty(); }));
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(s_Server->requests().size(), 1);
}

} // namespace
