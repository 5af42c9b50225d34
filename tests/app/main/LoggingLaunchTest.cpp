// A real pairing and launch against the loopback test host program, with the
// sink installed: the launch request is logged with its whole query through
// Qt's message handler, and the stream key never reaches the file.
#include "../../protocol/LineProcess.h"
#include "LogTestSupport.h"

#include "backend/identitymanager.h"
#include "backend/launchquery.h"
#include "backend/nvcomputer.h"
#include "backend/nvhttp.h"
#include "backend/nvpairingmanager.h"

#include <QUrlQuery>
#include <QUuid>

#include <map>
#include <sstream>
#include <string>

using logtest::SinkTest;

namespace {

constexpr auto& fields = linetest::lineFields;

TEST_F(SinkTest, RealLaunchLeavesNoStreamKeyInTheFile)
{
    IdentityManager::get();
    linetest::LineProcess host(TEST_HOST_PATH, {"--pin", "4826", "--cache-dir", dir_.filePath("clips").toStdString()});
    std::string ready;
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.take("READY ", ready, 30000));
    auto ports = fields(ready);
    const auto httpPort = static_cast<unsigned short>(std::stoi(ports["http"]));
    const auto httpsPort = static_cast<unsigned short>(std::stoi(ports["https"]));

    NvHTTP plain(NvAddress("127.0.0.1", httpPort), 0, QSslCertificate(), true);
    const QString appVersion = NvHTTP::getXmlString(plain.getServerInfo(NvHTTP::LogError), "appversion");
    ASSERT_FALSE(appVersion.isEmpty());

    NvComputer computer;
    computer.activeAddress = NvAddress("127.0.0.1", httpPort);
    computer.httpsPort = httpsPort;
    QSslCertificate serverCert;
    {
        NvPairingManager pairing(&computer);
        ASSERT_EQ(pairing.pair(appVersion, "4826", serverCert), NvPairingManager::Paired);
    }

    NvHTTP http(NvAddress("127.0.0.1", httpPort), httpsPort, serverCert, true);
    const QList<NvApp> apps = http.getAppList();
    ASSERT_FALSE(apps.isEmpty());

    STREAM_CONFIGURATION config{};
    config.width = 1280;
    config.height = 720;
    config.fps = 60;
    config.audioConfiguration = AUDIO_CONFIG_STEREO;
    config.videoFormats = VIDEO_H264;
    for (int i = 0; i < 16; i++) {
        config.riKey[i] = static_cast<char>(0x5A + 11 * i);
    }
    const unsigned char iv[4] = {0xC0, 0x01, 0x02, 0x03}; // a negative key id
    memcpy(config.riIv, iv, sizeof(iv));
    QString sessionUrl;
    http.startApp("launch", false, apps.first().id, &config, true, false, 0x1, false, sessionUrl);
    EXPECT_FALSE(sessionUrl.isEmpty());
    std::string launched;
    EXPECT_TRUE(host.take("LAUNCH verb=launch", launched, 30000));

    // The request's whole address as a verbose request log would show it:
    // the parameters every request carries, then the launch query the
    // client built for this launch.
    QUrl launch(QString("https://127.0.0.1:%1/launch").arg(httpsPort));
    launch.setQuery("uniqueid=" + IdentityManager::get()->getUniqueId() + "&uuid=" +
                        QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex()) + "&" +
                        launchQuery(false, apps.first().id, config, true, false, 0x1, false),
                    QUrl::TolerantMode);
    const QString launchUrl = launch.toString(QUrl::FullyEncoded);
    qInfo("Request: %s", qPrintable(launchUrl));
    const QUrlQuery query(QUrl(launchUrl).query());
    const QString key = query.queryItemValue("rikey");
    const QString keyId = query.queryItemValue("rikeyid");
    const QByteArray keyHex = QByteArray(config.riKey, 16).toHex();
    ASSERT_EQ(key.toLower(), QString::fromLatin1(keyHex));
    ASSERT_TRUE(keyId.startsWith('-')) << keyId.toStdString();

    sink_.reset();
    const QString text = logtest::readLog(path_);
    EXPECT_TRUE(text.contains(" - Qt Info: Launch response:")) << text.toStdString();
    // The request line is there with both values hidden and all else as logged.
    QString expected = launchUrl;
    expected.replace("&rikey=" + key, "&rikey=REDACTED").replace("&rikeyid=" + keyId, "&rikeyid=REDACTED");
    ASSERT_NE(expected, launchUrl);
    EXPECT_TRUE(text.contains(" - Qt Info: Request: " + expected + "\n")) << text.toStdString();
    EXPECT_FALSE(text.contains(QString::fromLatin1(keyHex), Qt::CaseInsensitive));
    EXPECT_FALSE(text.contains("=" + keyId));
}

} // namespace
