/*
 * Checks how the stored version decides whether a host's version is supported, and how a fetch
 * over HTTPS replaces that stored version. The comparison test writes the setting itself and needs
 * no network. The fetch tests start a loopback host, point the server setting at it, store a known
 * version and run one fetcher until its reply is handled. QSettings is the state they all share:
 * the tests prepare it before the call and read the outcome from it.
 */
#include "backend/compatfetcher.h"

#include "ControlHost.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QSslConfiguration>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

TEST(CompatFetcher, VersionComparison)
{
    struct Case {
        const char* stored;
        const char* host;
        bool supported;
    };
    const Case cases[] = {
        {"3.20.1", "3.20.1.9", false},
        {"3.20.1.9", "3.20.1", true},
        {"3.20.2.0", "3.20.1.999", true},
        {"3.20", "3.20.0.0", true},
        {"3.20", "3", true},
        {"3.20", "3.x.1", true},
        {"3.20", "4.x", false},
        {"3.20", "3.-1", true},
        {"3.20", "", true},
        {"3.20", "   ", true},
        {"", "99.0", true},
        {"3", "99.0", true},
        {"3.20", "3.99999999999", true},
    };
    QSettings settings;
    for (const Case& c : cases) {
        settings.setValue(CompatFetcher::kVersionSettingKey, c.stored);
        settings.sync();
        EXPECT_EQ(CompatFetcher::isGfeVersionSupported(c.host), c.supported) << c.stored << " / " << c.host;
    }
    // With no stored value every host passes; removing it also leaves nothing behind for later
    // tests.
    settings.remove(CompatFetcher::kVersionSettingKey);
    EXPECT_TRUE(CompatFetcher::isGfeVersionSupported("99.0"));
}

class CompatFetchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // The test CA is added to the default trust and verification stays on, so the fetch still
        // has to accept the host's certificate.
        config.addCaCertificate(
            QSslCertificate(QByteArray::fromStdString(testhost::testCa().certPem), QSsl::Pem));
        QSslConfiguration::setDefaultConfiguration(config);
        host.setServerCredentials(testhost::caSignedLoopbackCredentials());
        host.setRequireClientCert(false);
        ASSERT_TRUE(host.start());
        // Written after start(), since the address needs the running host's port.
        QSettings().setValue(CompatFetcher::kServerSettingKey,
                             QString("https://localhost:%1/").arg(host.httpsPort()));
        // A known value, so a failed fetch can be seen to have left it alone.
        QSettings().setValue(CompatFetcher::kVersionSettingKey, "1.2.3");
    }
    void TearDown() override { host.stop(); }

    // Runs one fetch; returns once the fetcher has handled the reply.
    void fetch()
    {
        CompatFetcher fetcher;
        // Connected after the fetcher's own handler, so it runs after it.
        auto* nam = fetcher.findChild<QNetworkAccessManager*>();
        ASSERT_NE(nam, nullptr);
        bool handled = false;
        QObject::connect(nam, &QNetworkAccessManager::finished, [&] { handled = true; });
        fetcher.start();
        QElapsedTimer timer;
        timer.start();
        while (!handled && timer.elapsed() < 20000) {
            // Each short loop delivers network events on this thread, then returns so the flag and
            // the 20 s limit are checked again.
            QEventLoop loop;
            QTimer::singleShot(20, &loop, &QEventLoop::quit);
            loop.exec();
        }
        ASSERT_TRUE(handled) << "the fetch never ended";
        // A second start after the download does nothing.
        fetcher.start();
    }
    static QString stored() { return QSettings().value(CompatFetcher::kVersionSettingKey).toString(); }

    testhost::ControlHost host;
};

TEST_F(CompatFetchTest, StoresTheTrimmedVersion)
{
    testhost::HttpReply reply;
    reply.contentType = "text/plain";
    reply.body = " 3.22.0.0\n";
    host.setOverride("compatibility/v1", reply);
    fetch();
    EXPECT_EQ(stored(), "3.22.0.0");
    auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].https);
}

TEST_F(CompatFetchTest, FailuresKeepTheStoredValue)
{
    struct Case {
        const char* name;
        testhost::HttpReply reply;
    };
    testhost::HttpReply notFound;
    notFound.httpStatus = 404;
    testhost::HttpReply insecureRedirect;
    insecureRedirect.httpStatus = 302;
    insecureRedirect.body = "http://127.0.0.1:1/compatibility/v1";
    testhost::HttpReply huge;
    // One byte over the limit, and all digits, so the size is what rules it out.
    huge.body = std::string(CompatFetcher::kMaxReplyBytes + 1, '9');
    const Case cases[] = {{"not found", notFound}, {"redirect to http", insecureRedirect}, {"oversized", huge}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The host is shared by the three cases; without this, the loop below would look at
        // earlier cases' requests too.
        host.clearRequests();
        host.setOverride("compatibility/v1", c.reply);
        fetch();
        EXPECT_EQ(stored(), "1.2.3");
        for (const auto& r : host.requests()) {
            EXPECT_TRUE(r.https);
        }
    }
}

} // namespace
