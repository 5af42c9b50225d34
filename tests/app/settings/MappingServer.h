// A loopback HTTPS server for the mapping database download, which the
// fetcher is pointed at.
#pragma once

#include "settings/mappingfetcher.h"

#include "HttpsTestServer.h"

#include <QSettings>

namespace mappingtest {

using qvtest::pumpUntil;
using Request = qvtest::HttpsRequest;

class MappingServer : public qvtest::HttpsTestServer {
public:
    bool start()
    {
        if (!HttpsTestServer::start(true)) {
            return false;
        }
        QSettings().setValue(MappingFetcher::kServerSettingKey, QString("https://localhost:%1/").arg(httpsPort));
        return true;
    }
};

} // namespace mappingtest
