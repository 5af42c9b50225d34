// Creates or loads the client identity as the program's start-up does and
// writes what it got into the directory named on the command line.
#include "backend/identitymanager.h"
#include "main/appidentity.h"

#include <QCoreApplication>
#include <QFile>

#include <atomic>
#include <thread>
#include <vector>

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
    // The program's own names: the probe reads and writes its settings file.
    QCoreApplication::setOrganizationName(AppIdentity::kOrganizationName);
    QCoreApplication::setOrganizationDomain(AppIdentity::kOrganizationDomain);
    QCoreApplication::setApplicationName(AppIdentity::kApplicationName);
    if (argc < 2) {
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);

    // Several pool threads may be first to ask; they must all get the one
    // identity, made once.
    std::atomic<bool> go{false};
    std::vector<IdentityManager*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); i++) {
        threads.emplace_back([&go, &seen, i] {
            while (!go) {
                std::this_thread::yield();
            }
            seen[i] = IdentityManager::get();
        });
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    IdentityManager* im = IdentityManager::get();
    bool same = true;
    for (IdentityManager* s : seen) {
        same = same && s == im;
    }

    bool ok = writeFile(out + "/concurrent-same.txt", same ? "1" : "0") && writeFile(out + "/uniqueid.txt", im->getUniqueId().toUtf8()) &&
              writeFile(out + "/cert.pem", im->getCertificate()) &&
              writeFile(out + "/key.pem", im->getPrivateKey()) &&
              writeFile(out + "/sslkey.pem", im->getSslKey().toPem()) &&
              writeFile(out + "/sslcert.pem", im->getSslCertificate().toPem()) &&
              writeFile(out + "/config-ca-count.txt",
                        QByteArray::number(im->getSslConfig().localCertificate() == im->getSslCertificate()));
    return ok ? 0 : 1;
}
