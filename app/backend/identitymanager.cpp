#include "backend/identitymanager.h"
#include "backend/opensslhandles.h"
#include "settings/settingsfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <new>

#define SER_UNIQUEID "uniqueid"
#define SER_CERT "certificate"
#define SER_KEY "key"

IdentityManager* IdentityManager::s_Im = nullptr;

namespace {

constexpr long kCertificateLifetimeSecs = 60L * 60 * 24 * 365 * 20;
constexpr int kRsaBits = 2048;

QByteArray bioContents(BIO* bio)
{
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(len));
}

// Qt creates the settings file with the process umask (usually 0644), and the
// private key is about to go into it: make sure it exists as 0600 first.
// Qt's later atomic rewrites keep the mode of the file they replace.
void restrictSettingsFile(const QSettings& settings)
{
    QString path = settings.fileName();
    if (path.isEmpty()) {
        return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    QByteArray native = QFile::encodeName(path);
    int fd = open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        qWarning() << "Unable to protect settings file" << path;
        return;
    }
    if (fchmod(fd, 0600) != 0) {
        qWarning() << "Unable to protect settings file" << path;
    }
    close(fd);
}

} // namespace

IdentityManager* IdentityManager::get()
{
    // Pool threads may ask first: exactly one identity is made and stored.
    static IdentityManager* const instance = [] {
        s_Im = new IdentityManager();
        return s_Im;
    }();
    return instance;
}

IdentityManager::IdentityManager()
{
    QSettings settings;
    // Also closes up a file an earlier run left readable to others.
    restrictSettingsFile(settings);

    SettingsFile::UpdateLock fileLock;
    const bool complete = storedIdentityUsable(settings);
    if (!complete) {
        // Missing or damaged: made once for every process of this user. One
        // started at the same moment waits here, then loads what the first
        // made instead of making (and pairing with) an identity of its own.
        fileLock.acquire();
        settings.sync();
    }

    certificatePem = settings.value(SER_CERT).toByteArray();
    privateKeyPem = settings.value(SER_KEY).toByteArray();
    sslCertificate = QSslCertificate();
    sslKey = QSslKey();

    if (!certificatePem.isEmpty() && !privateKeyPem.isEmpty()) {
        if (getSslCertificate().isNull()) {
            qWarning() << "Certificate is unreadable";
            createCredentials(settings);
        }
        else if (getSslKey().isNull()) {
            qWarning() << "Private key is unreadable";
            createCredentials(settings);
        }
    }
    else {
        qInfo() << "No existing credentials found";
        createCredentials(settings);
    }

    if (getSslCertificate().isNull()) {
        qFatal("Certificate is unreadable");
    }
    if (getSslKey().isNull()) {
        qFatal("Private key is unreadable");
    }

    uniqueId = settings.value(SER_UNIQUEID).toString();
    if (!uniqueId.isEmpty()) {
        qInfo() << "Loaded unique ID from settings:" << uniqueId;
    }
    else {
        quint64 uid = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&uid), sizeof(uid)) != 1) {
            throw std::bad_alloc();
        }
        uniqueId = QString::number(uid, 16);
        qInfo() << "Generated new unique ID:" << uniqueId;
        settings.setValue(SER_UNIQUEID, uniqueId);
    }

    if (!complete) {
        // Still under the lock: the next process to look finds it stored.
        const QString error = SettingsFile::sync(settings);
        if (!error.isEmpty()) {
            qWarning() << "Unable to save the client identity:" << error;
        }
    }
}

bool IdentityManager::storedIdentityUsable(const QSettings& settings)
{
    certificatePem = settings.value(SER_CERT).toByteArray();
    privateKeyPem = settings.value(SER_KEY).toByteArray();
    sslCertificate = QSslCertificate();
    sslKey = QSslKey();
    return !certificatePem.isEmpty() && !privateKeyPem.isEmpty() && !settings.value(SER_UNIQUEID).toString().isEmpty() &&
           !getSslCertificate().isNull() && !getSslKey().isNull();
}

void IdentityManager::createCredentials(QSettings& settings)
{
    X509Ptr cert(X509_new());
    if (!cert) {
        throw std::bad_alloc();
    }

    PkeyPtr pk(EVP_RSA_gen(kRsaBits));
    if (!pk) {
        throw std::bad_alloc();
    }

    // Version 3 (the value is zero-based) and serial number 0.
    if (X509_set_version(cert.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0) != 1) {
        throw std::bad_alloc();
    }
    // One clock reading for both ends, so the lifetime is exact.
    time_t now = time(nullptr);
    if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, kCertificateLifetimeSecs, &now) == nullptr) {
        throw std::bad_alloc();
    }
    if (X509_set_pubkey(cert.get(), pk.get()) != 1) {
        throw std::bad_alloc();
    }

    X509_NAME* name = X509_get_subject_name(cert.get());
    if (name == nullptr ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("NVIDIA GameStream Client"),
                                   -1, -1, 0) != 1) {
        throw std::bad_alloc();
    }
    if (X509_set_issuer_name(cert.get(), name) != 1) {
        throw std::bad_alloc();
    }

    if (X509_sign(cert.get(), pk.get(), EVP_sha256()) == 0) {
        throw std::bad_alloc();
    }

    BioPtr keyBio(BIO_new(BIO_s_mem()));
    BioPtr certBio(BIO_new(BIO_s_mem()));
    if (!keyBio || !certBio) {
        throw std::bad_alloc();
    }
    if (PEM_write_bio_PrivateKey(keyBio.get(), pk.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(certBio.get(), cert.get()) != 1) {
        throw std::bad_alloc();
    }

    privateKeyPem = bioContents(keyBio.get());
    certificatePem = bioContents(certBio.get());

    sslCertificate = QSslCertificate();
    sslKey = QSslKey();
    if (getSslCertificate().isNull()) {
        qFatal("Newly generated certificate is unreadable");
    }
    if (getSslKey().isNull()) {
        qFatal("Newly generated private key is unreadable");
    }

    settings.setValue(SER_CERT, certificatePem);
    settings.setValue(SER_KEY, privateKeyPem);
    qInfo() << "Wrote new identity credentials to settings";
}

QString IdentityManager::getUniqueId()
{
    return uniqueId;
}

QByteArray IdentityManager::getCertificate()
{
    return certificatePem;
}

QByteArray IdentityManager::getPrivateKey()
{
    return privateKeyPem;
}

QSslCertificate IdentityManager::getSslCertificate()
{
    if (sslCertificate.isNull()) {
        sslCertificate = QSslCertificate(certificatePem, QSsl::Pem);
    }
    return sslCertificate;
}

QSslKey IdentityManager::getSslKey()
{
    if (sslKey.isNull()) {
        // Qt reads the traditional RSA form more reliably than PKCS#8 across
        // TLS backends, so rewrite the stored key that way once.
        QByteArray text = privateKeyPem;
        BioPtr in(BIO_new_mem_buf(text.constData(), -1));
        if (!in) {
            throw std::bad_alloc();
        }
        PkeyPtr pk(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
        if (!pk) {
            return sslKey;
        }
        BioPtr out(BIO_new(BIO_s_mem()));
        if (!out) {
            throw std::bad_alloc();
        }
        if (PEM_write_bio_PrivateKey_traditional(out.get(), pk.get(), nullptr, nullptr, 0, nullptr,
                                                 nullptr) != 1) {
            return sslKey;
        }
        sslKey = QSslKey(bioContents(out.get()), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    }
    return sslKey;
}

QSslConfiguration IdentityManager::getSslConfig()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(getSslCertificate());
    config.setPrivateKey(getSslKey());
    return config;
}
