#pragma once

#include <QByteArray>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

// The client's one identity: an RSA key pair with a self-signed certificate
// and a unique id, made once and kept in the settings store.
class IdentityManager
{
public:
    static IdentityManager* get();

    QString getUniqueId();
    QByteArray getCertificate();
    QByteArray getPrivateKey();
    QSslCertificate getSslCertificate();
    QSslKey getSslKey();
    QSslConfiguration getSslConfig();

private:
    IdentityManager();

    void createCredentials(QSettings& settings);
    // Whether the store holds a whole, readable identity (read into the
    // members when it does).
    bool storedIdentityUsable(const QSettings& settings);

    QByteArray privateKeyPem;
    QByteArray certificatePem;
    QString uniqueId;
    QSslCertificate sslCertificate;
    QSslKey sslKey;

    static IdentityManager* s_Im;
};
