// Creates or loads the client identity as the program's start-up does and
// writes what it got into the directory named on the command line.
#include "backend/identitymanager.h"

#include <QCoreApplication>
#include <QFile>

namespace {

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Quorvalen Game Streaming Project");
    QCoreApplication::setOrganizationDomain("quorvalen.net");
    QCoreApplication::setApplicationName("Quorvalen");
    if (argc < 2) {
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);

    IdentityManager* im = IdentityManager::get();
    bool ok = writeFile(out + "/uniqueid.txt", im->getUniqueId().toUtf8()) &&
              writeFile(out + "/cert.pem", im->getCertificate()) &&
              writeFile(out + "/key.pem", im->getPrivateKey()) &&
              writeFile(out + "/sslkey.pem", im->getSslKey().toPem()) &&
              writeFile(out + "/sslcert.pem", im->getSslCertificate().toPem()) &&
              writeFile(out + "/config-ca-count.txt",
                        QByteArray::number(im->getSslConfig().localCertificate() == im->getSslCertificate()));
    return ok ? 0 : 1;
}
