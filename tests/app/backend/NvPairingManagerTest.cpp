// PIN pairing against the loopback host's pairing side, which checks every
// proof and signature the client sends and misbehaves on request.
#include "backend/identitymanager.h"
#include "backend/nvcomputer.h"
#include "backend/nvhttp.h"
#include "backend/nvpairingmanager.h"

#include "ControlHost.h"
#include "PairingHost.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

using testhost::ControlHost;
using testhost::HostGeneration;
using testhost::HttpReply;
using testhost::PairingHost;
using Fault = testhost::PairingHost::Fault;

namespace {

// Runs the client's whole pairing exchange and judges each run by three things: the returned
// result and certificate, the order of requests the host recorded, and the text that was logged.
// The fixture starts a fresh host for each test, points an NvComputer at its ports and installs a
// message handler that gathers Qt's log output in g_log. pair() then makes one attempt with that
// setup. The host's request list and g_log keep growing within a test, so a loop that checks them
// for each case has to clear both first.
std::mutex g_logMutex;
QStringList g_log;

// Qt calls a message handler on whichever thread logs, hence the lock. The text is kept without
// its type or context, and nothing is passed on to the previous handler.
void captureLog(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.append(msg);
}

const testhost::TlsCredentials& hostCreds()
{
    return testhost::selfSignedCredentials("Quorvalen Pairing Host");
}

QSslCertificate hostCert()
{
    // Built from the same PEM that the host is given in SetUp, so it can be compared by value with
    // the certificate pairing returns.
    return QSslCertificate(QByteArray::fromStdString(hostCreds().certPem), QSsl::Pem);
}

class NvPairingManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.setServerCredentials(hostCreds());
        pairing = std::make_unique<PairingHost>(host);
        pairing->setPin("4826");
        // The ports are read only after start() has succeeded. If this assertion fails, the test
        // body is skipped but TearDown still runs, with previousHandler null, and Qt takes a null
        // handler as a request for its default one.
        ASSERT_TRUE(host.start());
        computer.activeAddress = NvAddress("127.0.0.1", host.httpPort());
        computer.httpsPort = host.httpsPort();
        clearLog();
        previousHandler = qInstallMessageHandler(captureLog);
    }
    void TearDown() override
    {
        qInstallMessageHandler(previousHandler);
        // Serving stops before the pairing side, which was built on this host, is destroyed.
        host.stop();
        pairing.reset();
    }

    // A new manager for each call means that attempts share only the computer, the host and the
    // client identity. The caller's cert is passed straight through, so a test can prefill it to
    // see whether it gets written.
    NvPairingManager::PairingResult pair(const QString& appVersion, const QString& pin, QSslCertificate& cert,
                                         int pinEntryTimeoutMs = NvPairingManager::kDefaultPinEntryTimeoutMs)
    {
        NvPairingManager manager(&computer);
        manager.setPinEntryTimeout(pinEntryTimeoutMs);
        return manager.pair(appVersion, pin, cert);
    }

    // The host's view of the exchange, as "http:pair" / "https:pair" / "http:unpair".
    std::vector<std::string> seen() const
    {
        std::vector<std::string> out;
        for (const auto& r : host.requests()) {
            // substr(1) drops the leading slash, so "/pair" over TLS becomes "https:pair". The
            // path must not be empty, or substr throws.
            out.push_back(std::string(r.https ? "https:" : "http:") + r.path.substr(1));
        }
        return out;
    }
    int count(const std::string& what) const
    {
        auto s = seen();
        // Compares whole entries, so "http:pair" does not count "http:unpair".
        return static_cast<int>(std::count(s.begin(), s.end(), what));
    }

    static void clearLog()
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_log.clear();
    }
    static QString logText()
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        return g_log.join('\n');
    }

    ControlHost host;
    std::unique_ptr<PairingHost> pairing;
    NvComputer computer;
    QtMessageHandler previousHandler = nullptr;
};

// The appversion each host generation reports, read from the host itself.
QString appVersionOf(ControlHost& host)
{
    // Nothing is pinned at this point, so the client gets a null certificate and HTTPS port 0.
    NvHTTP http(NvAddress("127.0.0.1", host.httpPort()), 0, QSslCertificate(), true);
    return NvHTTP::getXmlString(http.getServerInfo(NvHTTP::LogNone), "appversion");
}

// The generation sets what the host reports, while major sets how its pairing side hashes. The two
// have to agree, or a correct PIN is rejected.
struct GenerationCase {
    HostGeneration generation;
    const char* name;
    int major;
};

// The order matters: the failed-stage test picks entries 0 and 2 to get one SHA-256 host and one
// SHA-1 host.
const GenerationCase kGenerations[] = {
    {HostGeneration::Gfe, "vendor host, generation 7 (SHA-256)", 7},
    {HostGeneration::Sunshine, "open-source host (SHA-256)", 7},
    {HostGeneration::GfeLegacy, "old vendor host, generation 5 (SHA-1)", 5},
};

TEST_F(NvPairingManagerTest, CorrectPinPairsAndPinsTheHostCertificateForEveryGeneration)
{
    for (const GenerationCase& c : kGenerations) {
        SCOPED_TRACE(c.name);
        host.setGeneration(c.generation);
        pairing->setMajorVersion(c.major);
        // All generations share one host, so the pairing left by the previous round is removed to
        // start each round unpaired.
        host.removePairedClient(IdentityManager::get()->getCertificate().toStdString());
        const QString appVersion = appVersionOf(host);
        // appVersionOf has just sent a request of its own, which would otherwise show up in the
        // exact sequence checked below.
        host.clearRequests();
        clearLog();

        QSslCertificate cert;
        EXPECT_EQ(pair(appVersion, "4826", cert), NvPairingManager::Paired) << pairing->lastRefusal();
        EXPECT_EQ(cert, hostCert());
        EXPECT_TRUE(pairing->clientProofVerified());
        EXPECT_EQ(pairing->clientCertPem(), IdentityManager::get()->getCertificate().toStdString());
        // The first four stages go over plain HTTP. Only the last uses TLS, by which time stage 1
        // has delivered the host's certificate.
        EXPECT_EQ(seen(), (std::vector<std::string>{"http:pair", "http:pair", "http:pair", "http:pair",
                                                    "https:pair"}));
        const auto requests = host.requests();
        // Fatal, because the checks below index entries 0 to 4.
        ASSERT_EQ(requests.size(), 5u);
        for (const auto& r : requests) {
            EXPECT_EQ(r.params.at("devicename"), "quorvalen");
            EXPECT_EQ(r.params.at("updateState"), "1");
            EXPECT_EQ(r.params.at("uniqueid"), IdentityManager::get()->getUniqueId().toStdString());
            EXPECT_EQ(r.params.at("uuid").size(), 32u);
            // rfind with position 0 can match only at the start, so this requires uniqueid to be
            // the first query parameter.
            EXPECT_EQ(r.query.rfind("uniqueid=", 0), 0u) << r.query;
        }
        EXPECT_EQ(requests[0].params.at("phrase"), "getservercert");
        // Binary values travel as hex, two characters to a byte: 32 characters are a 16-byte salt,
        // and the 64 expected of the proof are 32 bytes. A SHA-1 digest has only 20 bytes, so that
        // proof needs 12 more to reach the same length.
        EXPECT_EQ(requests[0].params.at("salt").size(), 32u);
        EXPECT_EQ(requests[1].params.at("clientchallenge").size(), 32u);
        // The proof is 32 bytes whatever the hash.
        EXPECT_EQ(requests[2].params.at("serverchallengeresp").size(), 64u);
        // 16-byte secret and a 256-byte signature.
        EXPECT_EQ(requests[3].params.at("clientpairingsecret").size(), 2u * (16 + 256));
        EXPECT_EQ(requests[4].params.at("phrase"), "pairchallenge");
        EXPECT_TRUE(requests[4].clientVerified);
        EXPECT_TRUE(logText().contains(QString("Pairing with server generation: %1").arg(c.major))) << logText().toStdString();

        // The pinned certificate now opens the host over TLS, and the host
        // trusts us.
        NvHTTP paired(NvAddress("127.0.0.1", host.httpPort()), host.httpsPort(), cert, true);
        EXPECT_EQ(NvHTTP::getXmlString(paired.getServerInfo(NvHTTP::LogNone), "PairStatus"), "1");
        EXPECT_FALSE(paired.lastServerInfoWasFallback());
    }
}

TEST_F(NvPairingManagerTest, HashFollowsTheGenerationTheClientIsGiven)
{
    // A host that hashes differently from the generation it was announced
    // as can never produce a matching proof.
    struct Case {
        const char* appVersion;
        int hostMajor;
        NvPairingManager::PairingResult expected;
    } cases[] = {
        {"7.1.431.0", 7, NvPairingManager::Paired},
        {"6.9.0.0", 6, NvPairingManager::Paired},
        {"7.1.431.0", 6, NvPairingManager::PinWrong},
        {"6.9.0.0", 7, NvPairingManager::PinWrong},
        {"3.0.0.0", 3, NvPairingManager::Paired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.appVersion) + " against host hashing for " + std::to_string(c.hostMajor));
        pairing->setMajorVersion(c.hostMajor);
        QSslCertificate cert;
        EXPECT_EQ(pair(c.appVersion, "4826", cert), c.expected);
    }
}

TEST_F(NvPairingManagerTest, WrongPinGivesPinWrongWithExactlyOneUnpair)
{
    QSslCertificate cert;
    EXPECT_EQ(pair("7.1.431.-1", "4827", cert), NvPairingManager::PinWrong);
    // The host's certificate already arrived in stage 1, but it is not handed out unless the whole
    // exchange succeeds.
    EXPECT_TRUE(cert.isNull());
    // The client notices the mismatch from the host's third reply, so stage 4, which carries its
    // own secret, is never sent. That is also why the host has verified no client proof.
    EXPECT_EQ(seen(), (std::vector<std::string>{"http:pair", "http:pair", "http:pair", "http:unpair"}));
    EXPECT_EQ(pairing->unpairCount(), 1);
    EXPECT_FALSE(pairing->clientProofVerified());
    EXPECT_TRUE(logText().contains("Incorrect PIN"));
}

TEST_F(NvPairingManagerTest, BusyHostGivesAlreadyInProgressAfterOneUnpair)
{
    pairing->setFault(Fault::Busy);
    QSslCertificate cert;
    EXPECT_EQ(pair("7.1.431.0", "4826", cert), NvPairingManager::AlreadyInProgress);
    EXPECT_TRUE(cert.isNull());
    // A busy host is sent an unpair after stage 1, unlike a host that refuses stage 1 outright.
    EXPECT_EQ(seen(), (std::vector<std::string>{"http:pair", "http:unpair"}));
    EXPECT_TRUE(logText().contains("Server likely already pairing"));
}

TEST_F(NvPairingManagerTest, EveryFailedStageIsReportedAndUndoneExceptTheFirst)
{
    // stage matters only to RefuseStage and is 0 for the other faults. requestsBeforeUndo includes
    // the request that fails, so ForgedSignature expects 3 + 1 = 4 requests in all, and a refusal
    // at stage 1 expects 1 + 0 = 1.
    struct Case {
        Fault fault;
        int stage;
        const char* log;
        int requestsBeforeUndo;
        int unpairs;
    } cases[] = {
        {Fault::RefuseStage, 1, "Failed pairing at stage #1", 1, 0},
        {Fault::GarbagePlaincert, 0, "Failed to parse plaincert", 1, 1},
        {Fault::RefuseStage, 2, "Failed pairing at stage #2", 2, 1},
        {Fault::ShortChallengeResponse, 0, "Invalid challengeresponse at stage #2", 2, 1},
        {Fault::RefuseStage, 3, "Failed pairing at stage #3", 3, 1},
        {Fault::ShortPairingSecret, 0, "Invalid pairingsecret at stage #3", 3, 1},
        {Fault::ForgedSignature, 0, "MITM detected", 3, 1},
        {Fault::RefuseStage, 4, "Failed pairing at stage #4", 4, 1},
        {Fault::RefuseStage, 5, "Failed pairing at stage #5", 5, 1},
    };
    // Runs the nine faults against major 7 and then major 5, 18 attempts in all.
    for (GenerationCase g : {kGenerations[0], kGenerations[2]}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(g.name) + ": " + c.log);
            pairing->setMajorVersion(g.major);
            pairing->setFault(c.fault, c.stage);
            host.clearRequests();
            clearLog();
            // The host's unpair counter runs on through the whole test, so each case compares the
            // difference.
            const int unpairsBefore = pairing->unpairCount();

            // Written on success only.
            QSslCertificate cert = IdentityManager::get()->getSslCertificate();
            // The version has to match the host's major. Otherwise the hashes would differ and
            // PinWrong would hide the fault under test.
            EXPECT_EQ(pair(g.major >= 7 ? "7.1.431.0" : "5.0.1.0", "4826", cert), NvPairingManager::Failed);
            // cert started out as the client's own certificate, so this catches a failure path
            // that clears it as well as one that fills it in.
            EXPECT_EQ(cert, IdentityManager::get()->getSslCertificate());
            EXPECT_TRUE(logText().contains(c.log)) << logText().toStdString();
            EXPECT_EQ(pairing->unpairCount() - unpairsBefore, c.unpairs);
            auto s = seen();
            ASSERT_EQ(static_cast<int>(s.size()), c.requestsBeforeUndo + c.unpairs);
            if (c.unpairs != 0) {
                EXPECT_EQ(s.back(), "http:unpair");
            }
            // The host forgot us again.
            NvHTTP tls(NvAddress("127.0.0.1", host.httpPort()), host.httpsPort(), hostCert(), true);
            // The query uses hostCert() because the failed attempt supplied no certificate. It is
            // recorded by the host too, and the next round's clearRequests drops it.
            EXPECT_EQ(NvHTTP::getXmlString(tls.getServerInfo(NvHTTP::LogNone), "PairStatus"), "0");
        }
    }
}

TEST_F(NvPairingManagerTest, SilentHostAtStageOneFailsAfterTheBoundWithoutUnpair)
{
    // Stage 1 stays open while somebody types the PIN into the host, so the default must allow
    // between two and ten minutes.
    EXPECT_GE(NvPairingManager::kDefaultPinEntryTimeoutMs, 2 * 60 * 1000);
    EXPECT_LE(NvPairingManager::kDefaultPinEntryTimeoutMs, 10 * 60 * 1000);

    pairing->setFault(Fault::SilentStage1);
    QSslCertificate cert;
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_EQ(pair("7.1.431.0", "4826", cert, 1500), NvPairingManager::Failed);
    EXPECT_GE(elapsed.elapsed(), 1000);
    // 60 seconds is below the smallest default allowed above, so passing shows that the 1500 ms
    // setting took effect. The lower limit of 1000 ms leaves some slack for timers.
    EXPECT_LT(elapsed.elapsed(), 60000);
    EXPECT_TRUE(cert.isNull());
    EXPECT_EQ(seen(), (std::vector<std::string>{"http:pair"}));
    EXPECT_TRUE(logText().contains("Failed pairing at stage #1"));
}

TEST_F(NvPairingManagerTest, ControlClientFailuresPassThrough)
{
    QSslCertificate cert;
    HttpReply error;
    // The 503 that the exception must carry is the status_code attribute in this XML body.
    error.body = "<root status_code=\"503\" status_message=\"Busy\"/>";
    host.setOverride("pair", error);
    try {
        pair("7.1.431.0", "4826", cert);
        // Reached only if pair() returns normally. It does not abort the test, so the checks below
        // still run.
        ADD_FAILURE() << "no exception";
    }
    catch (const GfeHttpResponseException& e) {
        EXPECT_EQ(e.getStatusCode(), 503);
    }
    EXPECT_EQ(count("http:unpair"), 0);

    // The computer still holds the old port, so the next attempt fails to connect and raises the
    // network exception instead of the host status one.
    host.stop();
    EXPECT_THROW(pair("7.1.431.0", "4826", cert), QtNetworkReplyException);
    EXPECT_TRUE(cert.isNull());
}

TEST_F(NvPairingManagerTest, UnknownHostVersionFailsWithoutContactingTheHost)
{
    QSslCertificate cert;
    // An empty version gives no generation to choose a hash by, so pair() gives up before its
    // first request.
    EXPECT_EQ(pair("", "4826", cert), NvPairingManager::Failed);
    EXPECT_TRUE(host.requests().empty());
}

TEST_F(NvPairingManagerTest, SecretsNeverReachTheLog)
{
    QSslCertificate cert;
    ASSERT_EQ(pair("7.1.431.0", "4826", cert), NvPairingManager::Paired);
    QSslCertificate wrong;
    // One successful and one rejected attempt go into the same log and request list, so the checks
    // below cover both paths.
    ASSERT_EQ(pair("7.1.431.0", "5937", wrong), NvPairingManager::PinWrong);

    const QString log = logText();
    // An empty log would pass every check below without proving anything.
    ASSERT_FALSE(log.isEmpty());
    for (const char* pin : {"4826", "5937"}) {
        // The word boundaries keep a longer number that happens to contain the digits, such as
        // 148260, from counting as a leak.
        EXPECT_FALSE(log.contains(QRegularExpression(QString("\\b%1\\b").arg(pin)))) << pin;
    }
    for (const auto& r : host.requests()) {
        for (const char* name : {"salt", "clientchallenge", "serverchallengeresp", "clientpairingsecret"}) {
            // Each stage carries only some of these parameters, so a missing one is skipped. The
            // comparison ignores case because the same hex could be logged in either.
            auto it = r.params.find(name);
            if (it != r.params.end()) {
                EXPECT_FALSE(log.contains(QString::fromStdString(it->second), Qt::CaseInsensitive)) << name;
            }
        }
    }
}

} // namespace
