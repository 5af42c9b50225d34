/*
 * Builds the query by appending its pieces in a fixed order to one string. It keeps no state, so
 * equal arguments give equal text, provided the library adds the same ending.
 */
#include "backend/launchquery.h"

#include <QByteArray>
#include <QtEndian>

QString launchQuery(bool isGfe, int appId, const STREAM_CONFIGURATION& streamConfig, bool sops, bool localAudio,
                    int gamepadMask, bool persistGamepads)
{
    int fps = (isGfe && streamConfig.fps > 60) ? 0 : streamConfig.fps;
    // Reads the first four bytes of riIv as a signed big-endian number: 00 00 00 05 gives 5, FF FF
    // FF FF gives -1.
    qint32 riKeyId = qFromBigEndian<qint32>(streamConfig.riIv);
    int audio = streamConfig.audioConfiguration;
    // Keeps the upper 16 bits and moves bits 8 to 15 down to the lowest byte, so 0x003F06CA
    // becomes 0x003F0006.
    int surround = static_cast<int>((static_cast<uint32_t>(audio) & 0xFFFF0000u) |
                                    ((static_cast<uint32_t>(audio) >> 8) & 0xFFu));

    QString query = "appid=" + QString::number(appId) + "&mode=" + QString::number(streamConfig.width) +
                    "x" + QString::number(streamConfig.height) + "x" + QString::number(fps) +
                    "&additionalStates=1&sops=" + QString::number(sops ? 1 : 0) + "&rikey=" +
                    QString::fromLatin1(QByteArray(streamConfig.riKey, sizeof(streamConfig.riKey)).toHex()) +
                    "&rikeyid=" + QString::number(riKeyId);
    if (streamConfig.videoFormats & VIDEO_MASK_10BIT) {
        query += "&hdrMode=1&clientHdrCapVersion=0&clientHdrCapSupportedFlagsInUint32=0"
                 "&clientHdrCapMetaDataId=NV_STATIC_METADATA_TYPE_1"
                 "&clientHdrCapDisplayData=0x0x0x0x0x0x0x0x0x0x0";
    }
    // The library's text is joined on without a separator, so it has to bring its own "&".
    query += "&localAudioPlayMode=" + QString::number(localAudio ? 1 : 0) + "&surroundAudioInfo=" +
             QString::number(surround) + "&remoteControllersBitmap=" + QString::number(gamepadMask) +
             "&gcmap=" + QString::number(gamepadMask) + "&gcpersist=" +
             QString::number(persistGamepads ? 1 : 0) + QString::fromUtf8(CsGetLaunchUrlQueryParameters());
    return query;
}
