// The client identity is checked by starting it the way the program does, in
// a process of its own, and reading what it stored with OpenSSL's tools.
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <memory>
#include <vector>

namespace {

struct ProbeResult {
    int exitCode = -1;
    QString log;
    QString uniqueId;
    QByteArray cert;
    QByteArray key;
    QByteArray sslKey;
    QByteArray sslCert;
    // Eight threads asking for the identity at once all got the same one.
    bool concurrentSame = false;
};

struct CommandResult {
    int exitCode;
    QString output;
};

CommandResult runCommand(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000)) {
        return {-1, "timeout"};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(config.isValid() && out.isValid()); }

    QString settingsFile() const
    {
        return config.path() + "/Quorvalen Game Streaming Project/Quorvalen.conf";
    }

    ProbeResult probe()
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", config.path());
        p.setProcessEnvironment(env);
        p.start(QV_IDENTITY_PROBE, {out.path()});
        ProbeResult r;
        if (!p.waitForFinished(120000)) {
            return r;
        }
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.log = QString::fromUtf8(p.readAllStandardError());
        auto read = [this](const char* name) {
            QFile f(out.path() + "/" + name);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        r.uniqueId = QString::fromUtf8(read("uniqueid.txt"));
        r.cert = read("cert.pem");
        r.key = read("key.pem");
        r.sslKey = read("sslkey.pem");
        r.sslCert = read("sslcert.pem");
        r.concurrentSame = read("concurrent-same.txt") == "1";
        return r;
    }

    QString outFile(const char* name) const { return out.path() + "/" + name; }

    QTemporaryDir config;
    QTemporaryDir out;
};

long validitySeconds(const QByteArray& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) {
        return -1;
    }
    int days = 0;
    int secs = 0;
    ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
    X509_free(cert);
    return static_cast<long>(days) * 86400 + secs;
}

TEST_F(IdentityTest, FreshIdentityIsWhatOpenSslAccepts)
{
    ProbeResult r = probe();
    ASSERT_EQ(r.exitCode, 0) << r.log.toStdString();
    EXPECT_TRUE(r.log.contains("No existing credentials found"));
    EXPECT_EQ(r.log.count("Wrote new identity credentials to settings"), 1);
    EXPECT_TRUE(r.concurrentSame);
    EXPECT_TRUE(r.log.contains("Generated new unique ID:"));
    EXPECT_TRUE(QRegularExpression("^(0|[1-9a-f][0-9a-f]{0,15})$").match(r.uniqueId).hasMatch())
        << r.uniqueId.toStdString();

    CommandResult text = runCommand("openssl", {"x509", "-noout", "-text", "-in", outFile("cert.pem")});
    ASSERT_EQ(text.exitCode, 0) << text.output.toStdString();
    EXPECT_TRUE(text.output.contains("Version: 3 (0x2)"));
    EXPECT_TRUE(text.output.contains("Serial Number: 0 (0x0)"));
    EXPECT_TRUE(text.output.contains("Issuer: CN = NVIDIA GameStream Client"));
    EXPECT_TRUE(text.output.contains("Subject: CN = NVIDIA GameStream Client"));
    EXPECT_TRUE(text.output.contains("Public-Key: (2048 bit)"));
    EXPECT_TRUE(text.output.contains("sha256WithRSAEncryption"));
    EXPECT_FALSE(text.output.contains("X509v3 extensions"));
    EXPECT_EQ(validitySeconds(r.cert), 630720000L);

    CommandResult check = runCommand("openssl", {"pkey", "-check", "-noout", "-in", outFile("key.pem")});
    EXPECT_EQ(check.exitCode, 0) << check.output.toStdString();
    EXPECT_TRUE(check.output.contains("Key is valid"));

    CommandResult verify =
        runCommand("openssl", {"verify", "-CAfile", outFile("cert.pem"), outFile("cert.pem")});
    EXPECT_EQ(verify.exitCode, 0) << verify.output.toStdString();

    // The certificate carries the public half of the stored key.
    CommandResult certPub = runCommand("openssl", {"x509", "-noout", "-pubkey", "-in", outFile("cert.pem")});
    CommandResult keyPub = runCommand("openssl", {"pkey", "-pubout", "-in", outFile("key.pem")});
    EXPECT_EQ(certPub.output, keyPub.output);

    // PKCS#8 as stored; the traditional RSA form for Qt.
    EXPECT_TRUE(r.key.startsWith("-----BEGIN PRIVATE KEY-----"));
    EXPECT_TRUE(r.sslKey.startsWith("-----BEGIN RSA PRIVATE KEY-----"));
    EXPECT_EQ(r.sslCert, r.cert);

    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(settingsFile()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    QSettings stored(settingsFile(), QSettings::IniFormat);
    EXPECT_EQ(stored.value("certificate").toByteArray(), r.cert);
    EXPECT_EQ(stored.value("key").toByteArray(), r.key);
    EXPECT_EQ(stored.value("uniqueid").toString(), r.uniqueId);
}

TEST_F(IdentityTest, RestartReloadsTheSameIdentity)
{
    ProbeResult first = probe();
    ASSERT_EQ(first.exitCode, 0);
    ProbeResult second = probe();
    ASSERT_EQ(second.exitCode, 0) << second.log.toStdString();
    EXPECT_FALSE(second.log.contains("Wrote new identity credentials"));
    EXPECT_TRUE(second.log.contains("Loaded unique ID from settings:"));
    EXPECT_EQ(second.uniqueId, first.uniqueId);
    EXPECT_EQ(second.cert, first.cert);
    EXPECT_EQ(second.key, first.key);
}

TEST_F(IdentityTest, DamagedCredentialsAreReplacedTogetherAndTheIdStays)
{
    struct Case {
        const char* name;
        bool keepCert;
        QByteArray key;
        QByteArray cert;
        const char* expectedLog;
    };
    const Case cases[] = {
        {"certificate without key", true, QByteArray(), QByteArray(), "No existing credentials found"},
        {"unreadable key", true, "-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n",
         QByteArray(), "Private key is unreadable"},
        {"unreadable certificate", false, QByteArray("keep"), "not a certificate", "Certificate is unreadable"},
    };

    ProbeResult original = probe();
    ASSERT_EQ(original.exitCode, 0);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            QSettings stored(settingsFile(), QSettings::IniFormat);
            stored.setValue("uniqueid", "00ab");
            if (!c.keepCert) {
                stored.setValue("certificate", c.cert);
            }
            if (c.key != "keep") {
                stored.setValue("key", c.key);
            }
        }
        QByteArray before = QSettings(settingsFile(), QSettings::IniFormat).value("certificate").toByteArray();

        ProbeResult r = probe();
        ASSERT_EQ(r.exitCode, 0) << r.log.toStdString();
        EXPECT_TRUE(r.log.contains(c.expectedLog)) << r.log.toStdString();
        EXPECT_TRUE(r.log.contains("Wrote new identity credentials to settings"));
        EXPECT_EQ(r.uniqueId, "00ab");
        EXPECT_NE(r.cert, before);
        EXPECT_EQ(r.sslCert, r.cert);
        QSettings stored(settingsFile(), QSettings::IniFormat);
        EXPECT_EQ(stored.value("certificate").toByteArray(), r.cert);
        EXPECT_EQ(stored.value("key").toByteArray(), r.key);
    }
}

// Copies of the program started at the same moment on a fresh profile (a
// script running two verbs) end up with one identity between them, made
// once: each pairs with what the others use.
TEST_F(IdentityTest, CopiesStartedTogetherShareOneIdentity)
{
    const int copies = 4;
    std::vector<std::unique_ptr<QTemporaryDir>> outs;
    std::vector<std::unique_ptr<QProcess>> runs;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config.path());
    for (int i = 0; i < copies; i++) {
        outs.push_back(std::make_unique<QTemporaryDir>());
        ASSERT_TRUE(outs.back()->isValid());
        runs.push_back(std::make_unique<QProcess>());
        runs.back()->setProcessEnvironment(env);
    }
    for (int i = 0; i < copies; i++) {
        runs[i]->start(QV_IDENTITY_PROBE, {outs[i]->path()});
    }

    QString logs;
    QList<QByteArray> certs;
    QList<QByteArray> ids;
    for (int i = 0; i < copies; i++) {
        ASSERT_TRUE(runs[i]->waitForFinished(240000));
        logs += QString::fromUtf8(runs[i]->readAllStandardError());
        ASSERT_EQ(runs[i]->exitCode(), 0) << logs.toStdString();
        QFile cert(outs[i]->path() + "/cert.pem");
        QFile id(outs[i]->path() + "/uniqueid.txt");
        ASSERT_TRUE(cert.open(QIODevice::ReadOnly) && id.open(QIODevice::ReadOnly));
        certs.append(cert.readAll());
        ids.append(id.readAll());
    }
    EXPECT_EQ(logs.count("Wrote new identity credentials to settings"), 1) << logs.toStdString();
    EXPECT_EQ(logs.count("Generated new unique ID:"), 1) << logs.toStdString();
    for (int i = 1; i < copies; i++) {
        EXPECT_EQ(certs[i].toStdString(), certs[0].toStdString());
        EXPECT_EQ(ids[i].toStdString(), ids[0].toStdString());
    }
    QSettings stored(settingsFile(), QSettings::IniFormat);
    EXPECT_EQ(stored.value("certificate").toByteArray(), certs[0]);
    EXPECT_EQ(stored.value("uniqueid").toString().toUtf8(), ids[0]);
}

TEST_F(IdentityTest, AReadableSettingsFileIsClosedUp)
{
    QDir().mkpath(QFileInfo(settingsFile()).absolutePath());
    {
        QFile f(settingsFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[General]\nuniqueid=1234\n");
    }
    ASSERT_EQ(chmod(QFile::encodeName(settingsFile()).constData(), 0644), 0);

    ProbeResult r = probe();
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.uniqueId, "1234");
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(settingsFile()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
