/*
 * Runs a five-stage challenge exchange in which a PIN typed on the host lets this client and the
 * host accept each other's certificates. The PIN and a random salt are hashed into an AES key, and
 * pair() wraps both sides' challenges and proofs in it. Both sides reveal a signed secret only
 * after committing to it in a hash, so the order of the stages carries the proof. The constructor
 * loads the client certificate and key that stages 3 and 4 need. The caller's certificate is
 * written only once the last stage, over HTTPS, has passed.
 */
#include "backend/nvpairingmanager.h"

#include "backend/identitymanager.h"
#include "backend/nvcomputer.h"
#include "backend/opensslhandles.h"

#include <QCoreApplication>
#include <QtDebug>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>

// Bounds the unpair request and stages 2 to 5; stage 1 waits for a person and uses
// m_PinEntryTimeoutMs instead.
#define REQUEST_TIMEOUT_MS 5000

namespace {

// Sent as "devicename" with every pairing request.
const char* const kDeviceName = "quorvalen";

// Also the length to which the salted PIN hash is cut to make the key: 16 of SHA-1's 20 bytes or
// of SHA-256's 32.
const int kAesKeyLength = 16;
const int kAesBlockLength = 16;
// Shared by the salt, the challenges and the secrets. It equals one AES block, so a challenge
// encrypts without a partial block, which aesEcb would turn into zeros.
const int kRandomLength = 16;
// The stage-3 proof always travels as 32 bytes, whatever the hash.
const int kProofLength = 32;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The BIO reads the caller's bytes in place and copies nothing, so data must stay alive and
// unchanged for as long as the BIO is read.
BioPtr memBuf(const QByteArray& data)
{
    BioPtr bio(BIO_new_mem_buf(data.constData(), static_cast<int>(data.size())));
    if (!bio) {
        throw std::bad_alloc();
    }
    return bio;
}

// Gives a null handle when the text holds no readable PEM certificate, so callers must test the
// result; only a failed BIO allocation throws.
X509Ptr parsePemCert(const QByteArray& pem)
{
    BioPtr bio = memBuf(pem);
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// A generator failure throws rather than returning the zero-filled buffer, which would otherwise
// pass for a salt or secret.
QByteArray randomBytes(int length)
{
    QByteArray data(length, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), length) != 1) {
        throw std::bad_alloc();
    }
    return data;
}

QByteArray hashData(const EVP_MD* md, const QByteArray& data)
{
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) {
        throw std::bad_alloc();
    }
    // Sized for the largest digest OpenSSL supports; outLen then tells how much of it counts, 20
    // bytes for SHA-1 and 32 for SHA-256.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLen = 0;
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.constData(), static_cast<size_t>(data.size())) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out, &outLen) != 1) {
        throw std::bad_alloc();
    }
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(outLen));
}

// AES-128-ECB without padding over the whole blocks of the input; the bytes
// of a trailing partial block come out as zeros.
QByteArray aesEcb(const QByteArray& input, const QByteArray& key, bool encrypt)
{
    if (input.isEmpty()) {
        return QByteArray();
    }

    // The key is always 16 bytes here; never let a short one be read past its end.
    unsigned char keyBytes[kAesKeyLength] = {};
    // A key longer than 16 bytes is cut and a shorter one keeps the zeros from the initializer, so
    // the cipher gets a full key either way.
    memcpy(keyBytes, key.constData(), static_cast<size_t>(qMin<qsizetype>(key.size(), kAesKeyLength)));

    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        throw std::bad_alloc();
    }

    QByteArray output(input.size(), '\0');
    // Integer division rounds down to whole blocks: 40 input bytes give 40 / 16 * 16 = 32
    // processed bytes, and the last 8 output bytes stay zero.
    const int wholeLength = static_cast<int>(input.size() / kAesBlockLength * kAesBlockLength);
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, keyBytes, nullptr, encrypt ? 1 : 0) != 1) {
        OPENSSL_cleanse(keyBytes, sizeof(keyBytes));
        throw std::bad_alloc();
    }
    // The context holds its own key schedule by now, so the stack copy is wiped here as well as on
    // the failure path above.
    OPENSSL_cleanse(keyBytes, sizeof(keyBytes));
    // With padding on, decryption would hold back the last block and the outLen check below would
    // fail. With it off and whole blocks only, nothing is left for a final call to flush.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

    if (wholeLength > 0) {
        int outLen = 0;
        if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(output.data()), &outLen,
                             reinterpret_cast<const unsigned char*>(input.constData()), wholeLength) != 1 ||
            outLen != wholeLength) {
            throw std::bad_alloc();
        }
    }
    return output;
}

// "paired" must read exactly "1" in a reply whose status is good.
bool stagePassed(const QString& reply)
{
    // Nothing is returned from the status check, so a bad status can only leave as an exception,
    // which passes through pair() without an unpair request. False from this function means a good
    // status with another "paired" value.
    NvHTTP::verifyResponseStatus(reply);
    return NvHTTP::getXmlString(reply, "paired") == QLatin1String("1");
}

QString hex(const QByteArray& data)
{
    return QString::fromLatin1(data.toHex());
}

} // namespace

NvPairingManager::NvPairingManager(NvComputer* computer)
    : pairingHttp(computer), clientCert(nullptr), clientPrivateKey(nullptr)
{
    // Both objects stay in owning handles until both have loaded: a throwing constructor never
    // runs the destructor, so raw members set early would leak.
    X509Ptr cert = parsePemCert(IdentityManager::get()->getCertificate());
    if (!cert) {
        throw std::runtime_error("Unable to load certificate");
    }

    BioPtr keyBio = memBuf(IdentityManager::get()->getPrivateKey());
    PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        throw std::runtime_error("Unable to load private key");
    }

    // Nothing can throw from here on, so ownership moves to the raw members and the destructor
    // frees them.
    clientCert = cert.release();
    clientPrivateKey = key.release();
}

NvPairingManager::~NvPairingManager()
{
    X509_free(clientCert);
    EVP_PKEY_free(clientPrivateKey);
}

QByteArray NvPairingManager::encrypt(const QByteArray& plaintext, const QByteArray& key)
{
    return aesEcb(plaintext, key, true);
}

QByteArray NvPairingManager::decrypt(const QByteArray& ciphertext, const QByteArray& key)
{
    return aesEcb(ciphertext, key, false);
}

// Returns a copy of the signature its issuer put on the certificate, not one made here. Both sides
// mix these bytes into their proofs, which ties a proof to one certificate.
QByteArray NvPairingManager::getSignatureFromCert(x509_st* cert)
{
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    if (signature == nullptr) {
        return QByteArray();
    }
    return QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(signature)),
                      ASN1_STRING_length(signature));
}

// An unreadable certificate gives an empty array, the same result as a certificate without a
// signature.
QByteArray NvPairingManager::getSignatureFromPemCert(const QByteArray& certificate)
{
    X509Ptr cert = parsePemCert(certificate);
    if (!cert) {
        return QByteArray();
    }
    return getSignatureFromCert(cert.get());
}

bool NvPairingManager::verifySignature(const QByteArray& data, const QByteArray& signature,
                                       const QByteArray& serverCertificate)
{
    X509Ptr cert = parsePemCert(serverCertificate);
    if (!cert) {
        return false;
    }
    // Borrowed from cert, which must outlive the verification below; freeing it here would free it
    // twice.
    EVP_PKEY* publicKey = X509_get0_pubkey(cert.get());
    if (publicKey == nullptr) {
        return false;
    }

    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) {
        throw std::bad_alloc();
    }
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, publicKey) != 1 ||
        EVP_DigestVerifyUpdate(ctx.get(), data.constData(), static_cast<size_t>(data.size())) != 1) {
        return false;
    }
    // The final call gives 0 for a mismatch and may give a negative value for an error, so only
    // exactly 1 counts as verified.
    return EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                                 static_cast<size_t>(signature.size())) == 1;
}

QByteArray NvPairingManager::signMessage(const QByteArray& message)
{
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) {
        throw std::bad_alloc();
    }
    size_t length = 0;
    // The final call with a null buffer only asks for the largest possible signature size.
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, clientPrivateKey) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), message.constData(), static_cast<size_t>(message.size())) != 1 ||
        EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1) {
        return QByteArray();
    }
    QByteArray signature(static_cast<qsizetype>(length), '\0');
    if (EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length) != 1) {
        return QByteArray();
    }
    // The second call stores the true length, which for some key types, such as EC, can be below
    // the maximum; the unused tail must not be sent.
    signature.resize(static_cast<qsizetype>(length));
    return signature;
}

QByteArray NvPairingManager::saltPin(const QByteArray& salt, QString pin)
{
    // Raw salt bytes come first, then the PIN as text: 16 salt bytes and "1234" make 20 bytes to
    // hash. The host must build the same sequence to reach the same key.
    return salt + pin.toUtf8();
}

NvPairingManager::PairingResult NvPairingManager::pair(QString appVersion, QString pin, QSslCertificate& serverCert)
{
    const QList<int> quad = NvHTTP::parseQuad(appVersion);
    if (quad.isEmpty()) {
        // Without a version we cannot know which hash the host expects.
        qCritical() << "Unable to pair: the host's version is unknown";
        return Failed;
    }
    const int serverMajorVersion = quad.first();
    qInfo() << "Pairing with server generation:" << serverMajorVersion;

    // The choice sets the key derivation, the proofs and the reply layout together: major version
    // 7 uses SHA-256 with 32 bytes, 6 uses SHA-1 with 20.
    const EVP_MD* hashAlgorithm = serverMajorVersion >= 7 ? EVP_sha256() : EVP_sha1();
    const int hashLength = EVP_MD_get_size(hashAlgorithm);
    auto hash = [hashAlgorithm](const QByteArray& data) { return hashData(hashAlgorithm, data); };

    const QByteArray salt = randomBytes(kRandomLength);
    const QByteArray aesKey = hash(saltPin(salt, pin)).left(kAesKeyLength);

    const QString devicePrefix = QStringLiteral("devicename=") + QLatin1String(kDeviceName) +
                                 QStringLiteral("&updateState=1");
    // Sent on failures after stage 1 has been accepted, to drop the pairing on the host; the reply
    // is not read.
    auto unpair = [this]() {
        pairingHttp.openConnectionToString(pairingHttp.httpBaseUrl, "unpair", QString(), REQUEST_TIMEOUT_MS,
                                           NvHTTP::LogVerbose);
    };

    // Stage 1: the host shows a PIN prompt and answers once the user typed it.
    QString getCert;
    {
        // Only our own bound ends the wait as a failed stage; the application
        // quitting ends it with the control client's error as before.
        auto quitting = std::make_shared<std::atomic<bool>>(false);
        QMetaObject::Connection quitConnection;
        if (QCoreApplication::instance() != nullptr) {
            // The direct connection sets the flag in the thread that emits the signal, without
            // waiting for an event loop while this one is in the request. Hence the atomic, and
            // the shared pointer that the lambda co-owns.
            quitConnection = QObject::connect(
                QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &pairingHttp,
                [quitting]() { quitting->store(true); }, Qt::DirectConnection);
        }
        try {
            getCert = pairingHttp.openConnectionToString(
                pairingHttp.httpBaseUrl, "pair",
                devicePrefix + "&phrase=getservercert&salt=" + hex(salt) + "&clientcert=" +
                    hex(IdentityManager::get()->getCertificate()),
                m_PinEntryTimeoutMs, NvHTTP::LogVerbose);
        }
        catch (const QtNetworkReplyException& e) {
            QObject::disconnect(quitConnection);
            // Only a timeout while the application keeps running becomes Failed. Other network
            // errors, and a timeout during quitting, go on to the caller.
            if (e.getError() != QNetworkReply::TimeoutError || quitting->load()) {
                throw;
            }
            qCritical() << "No PIN was entered on the host in time";
            qCritical() << "Failed pairing at stage #1";
            return Failed;
        }
        QObject::disconnect(quitConnection);
    }
    if (!stagePassed(getCert)) {
        qCritical() << "Failed pairing at stage #1";
        return Failed;
    }

    // The host accepted the request but sent no certificate, which is taken as a pairing already
    // under way.
    const QByteArray plainCert = NvHTTP::getXmlStringFromHex(getCert, "plaincert");
    if (plainCert.isEmpty()) {
        qCritical() << "Server likely already pairing";
        unpair();
        return AlreadyInProgress;
    }

    // Parsed twice because Qt's object serves the TLS connection and the caller, while OpenSSL's
    // gives the signature bytes for the PIN check; both must succeed.
    QSslCertificate hostCert(plainCert, QSsl::Pem);
    X509Ptr hostX509 = parsePemCert(plainCert);
    if (hostCert.isNull() || !hostX509) {
        qCritical() << "Failed to parse plaincert";
        unpair();
        return Failed;
    }
    // Stage 5 goes over HTTPS and must reach this very host.
    pairingHttp.setServerCert(hostCert);

    // Stage 2: prove we know the PIN; the host answers with its own proof.
    const QByteArray randomChallenge = randomBytes(kRandomLength);
    QString challengeXml = pairingHttp.openConnectionToString(
        pairingHttp.httpBaseUrl, "pair", devicePrefix + "&clientchallenge=" + hex(encrypt(randomChallenge, aesKey)),
        REQUEST_TIMEOUT_MS, NvHTTP::LogVerbose);
    if (!stagePassed(challengeXml)) {
        qCritical() << "Failed pairing at stage #2";
        unpair();
        return Failed;
    }

    const QByteArray challengeResponse =
        decrypt(NvHTTP::getXmlStringFromHex(challengeXml, "challengeresponse"), aesKey);
    // The decrypted reply is the host's hash followed by its challenge: at least 32 + 16 = 48
    // bytes with SHA-256, or 20 + 16 = 36 with SHA-1. Anything after that is ignored.
    if (challengeResponse.size() < hashLength + kRandomLength) {
        qCritical() << "Invalid challengeresponse at stage #2";
        unpair();
        return Failed;
    }
    const QByteArray serverResponse = challengeResponse.left(hashLength);
    const QByteArray serverChallenge = challengeResponse.mid(hashLength, kRandomLength);

    // Stage 3: answer the host's challenge; it reveals its signed secret.
    const QByteArray clientSecret = randomBytes(kRandomLength);
    // This commits to clientSecret without showing it; the host can recompute the hash only after
    // stage 4 reveals the secret.
    QByteArray proof = hash(serverChallenge + getSignatureFromCert(clientCert) + clientSecret);
    // A SHA-1 proof gets 12 zeros to reach 32 bytes, two whole blocks; unpadded, its last 4 bytes
    // would be lost in aesEcb.
    proof.append(QByteArray(kProofLength - proof.size(), '\0'));
    QString secretXml = pairingHttp.openConnectionToString(
        pairingHttp.httpBaseUrl, "pair", devicePrefix + "&serverchallengeresp=" + hex(encrypt(proof, aesKey)),
        REQUEST_TIMEOUT_MS, NvHTTP::LogVerbose);
    if (!stagePassed(secretXml)) {
        qCritical() << "Failed pairing at stage #3";
        unpair();
        return Failed;
    }

    const QByteArray pairingSecret = NvHTTP::getXmlStringFromHex(secretXml, "pairingsecret");
    // The first 16 bytes are the secret and the rest its signature, so a length of exactly 16
    // means there is no signature.
    if (pairingSecret.size() <= kRandomLength) {
        qCritical() << "Invalid pairingsecret at stage #3";
        unpair();
        return Failed;
    }
    const QByteArray serverSecret = pairingSecret.left(kRandomLength);
    const QByteArray serverSignature = pairingSecret.mid(kRandomLength);

    // Shows that the sender of the secret holds the private key of the certificate received in
    // stage 1.
    if (!verifySignature(serverSecret, serverSignature, plainCert)) {
        qCritical() << "MITM detected";
        unpair();
        return Failed;
    }

    // Repeats the hash the host committed to in stage 2. A different PIN gives a different AES
    // key, so serverResponse decrypted to unrelated bytes and the comparison fails; this is where
    // a wrong PIN shows.
    const QByteArray expectedResponse = hash(randomChallenge + getSignatureFromCert(hostX509.get()) + serverSecret);
    if (expectedResponse.size() != serverResponse.size() ||
        CRYPTO_memcmp(expectedResponse.constData(), serverResponse.constData(),
                      static_cast<size_t>(expectedResponse.size())) != 0) {
        qCritical() << "Incorrect PIN";
        unpair();
        return PinWrong;
    }

    // Stage 4: reveal our signed secret so the host can check our proof.
    QString clientSecretXml = pairingHttp.openConnectionToString(
        pairingHttp.httpBaseUrl, "pair",
        devicePrefix + "&clientpairingsecret=" + hex(clientSecret + signMessage(clientSecret)),
        REQUEST_TIMEOUT_MS, NvHTTP::LogVerbose);
    if (!stagePassed(clientSecretXml)) {
        qCritical() << "Failed pairing at stage #4";
        unpair();
        return Failed;
    }

    // Stage 5: the host must now accept our certificate over TLS.
    QString challengeOverTls = pairingHttp.openConnectionToString(
        pairingHttp.httpsBaseUrl, "pair", devicePrefix + "&phrase=pairchallenge", REQUEST_TIMEOUT_MS,
        NvHTTP::LogVerbose);
    if (!stagePassed(challengeOverTls)) {
        qCritical() << "Failed pairing at stage #5";
        unpair();
        return Failed;
    }

    // Assigned last, so a failed or throwing attempt leaves the caller's certificate as it was.
    serverCert = hostCert;
    return Paired;
}
