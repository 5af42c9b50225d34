// The RTSP module's record, and the names the streams know its findings by.
#include "RtspState.h"

RTSP_STATE RtspState;

uint32_t& EncryptionFeaturesSupported = RtspState.learned.encryptionFeaturesSupported;
uint32_t& EncryptionFeaturesRequested = RtspState.learned.encryptionFeaturesRequested;
uint32_t& EncryptionFeaturesEnabled = RtspState.learned.encryptionFeaturesEnabled;
bool& AudioEncryptionEnabled = RtspState.learned.audioEncryptionEnabled;
OPUS_MULTISTREAM_CONFIGURATION& NormalQualityOpusConfig = RtspState.learned.normalQualityOpusConfig;
OPUS_MULTISTREAM_CONFIGURATION& HighQualityOpusConfig = RtspState.learned.highQualityOpusConfig;
bool& HighQualitySurroundSupported = RtspState.learned.highQualitySurroundSupported;
bool& HighQualitySurroundEnabled = RtspState.learned.highQualitySurroundEnabled;
int& AudioPacketDuration = RtspState.learned.audioPacketDuration;
char (&AudioPingPayload)[20] = RtspState.learned.audioPingPayload;
char (&VideoPingPayload)[20] = RtspState.learned.videoPingPayload;
uint32_t& ControlConnectData = RtspState.learned.controlConnectData;

void resetRtspState(void)
{
    RtspState.learned = RTSP_LEARNED{};
    RtspState.handshake = RTSP_HANDSHAKE{};
    RtspState.handshake.currentSeqNumber = 1;
}
