// The pairing primitives checked against the OpenSSL command line.
#include "backend/identitymanager.h"
#include "backend/nvcomputer.h"
#include "backend/nvpairingmanager.h"

#include "ControlHost.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Compares NvPairingManager's encryption, signing, signature checking and certificate parsing with
// what the openssl program produces for the same input. Each test puts its input into a temporary
// directory with write(), passes the paths to openssl() and compares the bytes that come back. An
// openssl executable must therefore be on the search path. Keys and messages are random, so each
// run uses different data.
class PairingCryptoTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString write(const QString& name, const QByteArray& data)
    {
        QString path = dir.filePath(name);
        // WriteOnly truncates, so a loop can reuse a name. The file is closed and flushed when f
        // goes out of scope, before the caller hands the path to openssl.
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        return path;
    }

    // Runs openssl with the arguments; returns its standard output.
    static QByteArray openssl(const QStringList& args, int* exitCode = nullptr)
    {
        QProcess p;
        p.start("openssl", args);
        // Also fails when the program could not be started at all.
        EXPECT_TRUE(p.waitForFinished(60000)) << args.join(' ').toStdString();
        // A caller that passes exitCode judges the status itself. Without it, a nonzero exit fails
        // the test and prints openssl's error output.
        if (exitCode != nullptr) {
            *exitCode = p.exitCode();
        }
        else {
            EXPECT_EQ(p.exitCode(), 0) << args.join(' ').toStdString() << ": " << p.readAllStandardError().toStdString();
        }
        return p.readAllStandardOutput();
    }

    static QByteArray randomBytes(int n)
    {
        QByteArray b(n, '\0');
        for (char& c : b) {
            // bounded(256) excludes its limit, so every byte value from 0 to 255 can occur.
            c = static_cast<char>(QRandomGenerator::global()->bounded(256));
        }
        return b;
    }

    QTemporaryDir dir;
    NvComputer computer;
};

TEST_F(PairingCryptoTest, AesEcbWithoutPaddingMatchesOpenssl)
{
    for (int length : {16, 48, 64, 20, 36}) {
        SCOPED_TRACE(length);
        const QByteArray key = randomBytes(16);
        const QByteArray data = randomBytes(length);
        // Integer division rounds down to full 16-byte blocks: 36 / 16 * 16 = 32 leaves 4 bytes
        // over, while 48 leaves none.
        const int whole = length / 16 * 16;
        const QString in = write("plain.bin", data.left(whole));
        // Without -nopad openssl would append a padding block and turn 16 bytes into 32. With it,
        // openssl accepts only full blocks, so the file leaves out the partial one.
        const QByteArray expected = openssl({"enc", "-aes-128-ecb", "-nopad", "-K", key.toHex(), "-in", in});

        const QByteArray encrypted = NvPairingManager::encrypt(data, key);
        ASSERT_EQ(encrypted.size(), length);
        EXPECT_EQ(encrypted.left(whole), expected);
        // A trailing partial block is not transformed: it comes out as zeros.
        EXPECT_EQ(encrypted.mid(whole), QByteArray(length - whole, '\0'));

        const QString cin = write("cipher.bin", expected);
        EXPECT_EQ(openssl({"enc", "-d", "-aes-128-ecb", "-nopad", "-K", key.toHex(), "-in", cin}), data.left(whole));
        // Decrypts openssl's output and not our own, so an error made the same way in both
        // directions cannot cancel out.
        EXPECT_EQ(NvPairingManager::decrypt(expected, key), data.left(whole));
    }
    EXPECT_TRUE(NvPairingManager::encrypt(QByteArray(), randomBytes(16)).isEmpty());
    EXPECT_TRUE(NvPairingManager::decrypt(QByteArray(), randomBytes(16)).isEmpty());
}

TEST_F(PairingCryptoTest, SignaturesMatchOpensslBothWays)
{
    const QString clientKey = write("client-key.pem", IdentityManager::get()->getPrivateKey());
    const QString clientCert = write("client-cert.pem", IdentityManager::get()->getCertificate());
    // dgst -verify takes a public key and not a certificate, so the key is extracted first.
    const QString clientPub = write("client-pub.pem", openssl({"x509", "-in", clientCert, "-pubkey", "-noout"}));
    const QByteArray message = randomBytes(16);
    const QString messageFile = write("message.bin", message);

    // Client side: PKCS#1 v1.5 is deterministic, so the bytes must agree.
    NvPairingManager manager(&computer);
    const QByteArray ours = manager.signMessage(message);
    // An RSA signature is as long as the modulus, so 256 bytes means a 2048-bit key.
    EXPECT_EQ(ours.size(), 256);
    EXPECT_EQ(ours, openssl({"dgst", "-sha256", "-sign", clientKey, messageFile}));
    const QString sigFile = write("sig.bin", ours);
    // openssl ends its verdict with a line break, which trimmed() removes.
    EXPECT_EQ(openssl({"dgst", "-sha256", "-verify", clientPub, "-signature", sigFile, messageFile}).trimmed(),
              "Verified OK");

    // Host side: a signature made by openssl verifies against the host's
    // certificate, and nothing else does.
    const auto& host = testhost::selfSignedCredentials("Signing Host");
    const auto& other = testhost::selfSignedCredentials("Other Host");
    const QString hostKey = write("host-key.pem", QByteArray::fromStdString(host.keyPem));
    const QByteArray hostSig = openssl({"dgst", "-sha256", "-sign", hostKey, messageFile});
    const QByteArray hostPem = QByteArray::fromStdString(host.certPem);
    EXPECT_TRUE(NvPairingManager::verifySignature(message, hostSig, hostPem));
    QByteArray flipped = hostSig;
    // Changes a single bit, leaving the length valid, so only the signature check itself can
    // reject it.
    flipped[100] = static_cast<char>(flipped[100] ^ 0x01);
    EXPECT_FALSE(NvPairingManager::verifySignature(message, flipped, hostPem));
    EXPECT_FALSE(NvPairingManager::verifySignature(message + "x", hostSig, hostPem));
    // From here on, each call changes one input: a signature one byte short, another host's
    // certificate, text that is no PEM, and an empty signature. Each has to give false, including
    // those that cannot be parsed.
    EXPECT_FALSE(NvPairingManager::verifySignature(message, hostSig.left(255), hostPem));
    EXPECT_FALSE(NvPairingManager::verifySignature(message, hostSig, QByteArray::fromStdString(other.certPem)));
    EXPECT_FALSE(NvPairingManager::verifySignature(message, hostSig, "not a certificate"));
    EXPECT_FALSE(NvPairingManager::verifySignature(message, QByteArray(), hostPem));
}

TEST_F(PairingCryptoTest, CertificateSignatureValueMatchesOpenssl)
{
    const QByteArray pem = QByteArray::fromStdString(testhost::selfSignedCredentials("Signature Host").certPem);
    const QString certFile = write("cert.pem", pem);
    const QString text = QString::fromLatin1(openssl({"x509", "-in", certFile, "-noout", "-text"}));
    // The hex lines after "Signature Value:" at the end of the text form.
    const QString tail = text.mid(text.lastIndexOf("Signature Value:") + 16);
    // simplified() turns line breaks and indentation into single spaces, then spaces and colons
    // are removed, so "3a:0f" becomes the two bytes 0x3a and 0x0f. The 16 skipped above is the
    // length of the marker text.
    QByteArray expected = QByteArray::fromHex(tail.simplified().remove(' ').remove(':').toLatin1());

    // Checks the parsed text before it is used as a reference. A missing marker or extra text
    // after the hex would show up here as a wrong size.
    EXPECT_EQ(expected.size(), 256);
    EXPECT_EQ(NvPairingManager::getSignatureFromPemCert(pem), expected);
    // Input that is no certificate gives an empty result.
    EXPECT_TRUE(NvPairingManager::getSignatureFromPemCert("garbage").isEmpty());
}

} // namespace
