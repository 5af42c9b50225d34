// The control client's certificate probe against real peers on loopback:
// openssl s_server hosts that refuse a client without a certificate (or take
// it), a peer that speaks no TLS, a closed port and a silent one. The probe
// runs on a worker thread without an event loop, as it does under polling.
#include "backend/nvhttp.h"

#include "ControlHost.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

QSslCertificate certOf(const std::string& pem)
{
    return QSslCertificate(QByteArray::fromStdString(pem), QSsl::Pem);
}

QUrl httpsUrl(quint16 port)
{
    QUrl url;
    url.setScheme("https");
    url.setHost("127.0.0.1");
    url.setPort(port);
    return url;
}

// Runs the probe on a thread of its own and reports how long it took.
QSslCertificate probeOnWorker(const QUrl& url, int timeoutMs, qint64* elapsedMs = nullptr)
{
    QSslCertificate cert;
    QElapsedTimer timer;
    timer.start();
    std::thread worker([&]() { cert = NvHTTP::fetchServerCertificate(url, timeoutMs); });
    worker.join();
    if (elapsedMs != nullptr) {
        *elapsedMs = timer.elapsed();
    }
    return cert;
}

// openssl s_server on a loopback port of its choosing.
class OpensslServer {
public:
    ~OpensslServer()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    // Starts the server; the port it took is read from its ACCEPT line.
    bool start(const QStringList& extraArgs)
    {
        QStringList args{"s_server", "-accept", "127.0.0.1:0"};
        args += extraArgs;
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start("openssl", args);
        if (!process_.waitForStarted(5000)) {
            return false;
        }
        static const QRegularExpression accept("ACCEPT 127\\.0\\.0\\.1:(\\d+)");
        QByteArray seen;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            QRegularExpressionMatch m = accept.match(QString::fromLatin1(seen));
            if (m.hasMatch()) {
                port_ = static_cast<quint16>(m.captured(1).toUShort());
                return port_ != 0;
            }
            if (!process_.waitForReadyRead(1000) && process_.state() == QProcess::NotRunning) {
                break;
            }
            seen += process_.readAll();
        }
        ADD_FAILURE() << "openssl s_server did not start: " << seen.toStdString();
        return false;
    }

    quint16 port() const { return port_; }

private:
    QProcess process_;
    quint16 port_ = 0;
};

// A peer that answers the handshake with plain text and hangs up.
class PlainTextPeer {
public:
    PlainTextPeer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this]() {
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, 10000) != 1) {
                return;
            }
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            static const char reply[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nno TLS here\r\n";
            [[maybe_unused]] ssize_t n = send(client, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
            close(client);
        });
    }
    ~PlainTextPeer()
    {
        if (thread_.joinable()) {
            shutdown(fd_, SHUT_RDWR);
            thread_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    quint16 port() const { return port_; }

private:
    int fd_ = -1;
    quint16 port_ = 0;
    std::thread thread_;
};

class NvHttpCertificateProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable("openssl").isEmpty()) {
            FAIL() << "the openssl command line tool is needed";
        }
        ASSERT_TRUE(dir.isValid());
    }

    QString write(const QString& name, const std::string& text)
    {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(text));
        return f.fileName();
    }

    QTemporaryDir dir;
};

TEST_F(NvHttpCertificateProbe, ReturnsExactlyTheCertificateTheHostPresents)
{
    const testhost::TlsCredentials& selfSigned = testhost::selfSignedCredentials("Probe Test Host");
    const testhost::TlsCredentials& caSigned = testhost::caSignedLoopbackCredentials();
    const QString selfCert = write("self.pem", selfSigned.certPem);
    const QString selfKey = write("self.key", selfSigned.keyPem);
    const QString leafCert = write("leaf.pem", caSigned.certPem);
    const QString leafKey = write("leaf.key", caSigned.keyPem);
    const QString caCert = write("ca.pem", testhost::testCa().certPem);

    // The probe trusts nothing; an authority the program's defaults trust
    // must not change what it sees.
    QSslConfiguration defaults = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = defaults;
    trusting.addCaCertificate(certOf(testhost::testCa().certPem));
    QSslConfiguration::setDefaultConfiguration(trusting);
    auto restore = qScopeGuard([&defaults]() { QSslConfiguration::setDefaultConfiguration(defaults); });

    struct Case {
        const char* name;
        QStringList args;
        std::string expectedPem;
    };
    const Case cases[] = {
        {"TLS 1.2, our missing certificate refused", {"-cert", selfCert, "-key", selfKey, "-tls1_2", "-Verify", "1"},
         selfSigned.certPem},
        {"TLS 1.3, our missing certificate refused", {"-cert", selfCert, "-key", selfKey, "-tls1_3", "-Verify", "1"},
         selfSigned.certPem},
        {"TLS 1.3, no certificate asked for", {"-cert", selfCert, "-key", selfKey, "-tls1_3"}, selfSigned.certPem},
        {"TLS 1.2, trusted leaf sent with its authority, refused",
         {"-cert", leafCert, "-key", leafKey, "-cert_chain", caCert, "-tls1_2", "-Verify", "1"}, caSigned.certPem},
        {"TLS 1.3, trusted leaf sent with its authority, refused",
         {"-cert", leafCert, "-key", leafKey, "-cert_chain", caCert, "-tls1_3", "-Verify", "1"}, caSigned.certPem},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpensslServer server;
        ASSERT_TRUE(server.start(c.args));
        QSslCertificate seen = probeOnWorker(httpsUrl(server.port()), 5000);
        ASSERT_FALSE(seen.isNull());
        EXPECT_EQ(seen, certOf(c.expectedPem)) << seen.subjectDisplayName().toStdString();
    }
}

TEST_F(NvHttpCertificateProbe, NoCertificateFromAPeerWithoutOne)
{
    PlainTextPeer plain;
    ASSERT_NE(plain.port(), 0);

    // A port nothing listens on.
    quint16 closedPort;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }

    // A peer that takes the connection and never speaks: the kernel completes
    // the connection from the listen queue.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));

    // A peer without a certificate is given up on at once; only a silent one
    // takes the whole bound.
    struct Case {
        const char* name;
        quint16 port;
        int boundMs;
        qint64 minMs;
        qint64 maxMs;
    };
    const Case cases[] = {
        {"plain text instead of a handshake", plain.port(), 5000, 0, 2500},
        {"closed port", closedPort, 5000, 0, 2500},
        {"silent peer", silent.serverPort(), 1000, 950, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qint64 elapsed = 0;
        EXPECT_TRUE(probeOnWorker(httpsUrl(c.port), c.boundMs, &elapsed).isNull());
        EXPECT_GE(elapsed, c.minMs);
        EXPECT_LT(elapsed, c.maxMs);
    }
}

} // namespace
