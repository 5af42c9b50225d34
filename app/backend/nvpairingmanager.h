#pragma once

#include "backend/nvhttp.h"

#include <QByteArray>
#include <QSslCertificate>
#include <QString>

class NvComputer;
struct evp_pkey_st;
struct x509_st;

// One PIN pairing attempt with one host: the challenge exchange that makes
// the host and this client trust each other's certificates.
class NvPairingManager
{
public:
    enum PairingResult {
        Paired,
        PinWrong,
        Failed,
        AlreadyInProgress,
    };

    explicit NvPairingManager(NvComputer* computer);
    ~NvPairingManager();

    NvPairingManager(const NvPairingManager&) = delete;
    NvPairingManager& operator=(const NvPairingManager&) = delete;

    PairingResult pair(QString appVersion, QString pin, QSslCertificate& serverCert);
    // Ends the wait in progress (for the PIN, or any later stage) at once;
    // pair() then throws. Any thread.
    void abort() { pairingHttp.abort(); }

    // How long the first request waits for the user to type the PIN on the
    // host; a host that never answers must not hold the thread forever.
    static constexpr int kDefaultPinEntryTimeoutMs = 5 * 60 * 1000;
    void setPinEntryTimeout(int timeoutMs) { m_PinEntryTimeoutMs = timeoutMs; }

    // The primitives of the exchange.
    static QByteArray encrypt(const QByteArray& plaintext, const QByteArray& key);
    static QByteArray decrypt(const QByteArray& ciphertext, const QByteArray& key);
    static QByteArray getSignatureFromCert(x509_st* cert);
    static QByteArray getSignatureFromPemCert(const QByteArray& certificate);
    static bool verifySignature(const QByteArray& data, const QByteArray& signature,
                                const QByteArray& serverCertificate);
    QByteArray signMessage(const QByteArray& message);
    static QByteArray saltPin(const QByteArray& salt, QString pin);

private:
    NvHTTP pairingHttp;
    x509_st* clientCert;
    evp_pkey_st* clientPrivateKey;
    int m_PinEntryTimeoutMs = kDefaultPinEntryTimeoutMs;
};
