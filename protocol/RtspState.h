// The RTSP module's state in one record, and what its files (handshake,
// transport, DESCRIBE analysis) offer each other. One handshake runs at a time.
#pragma once

#include "Internal.h"
#include "PlatformCrypto.h"

#include <atomic>
#include <cstdint>

enum class RtspTransport { Tcp, EncryptedTcp, ReliableUdp };

// What the handshake learned from the host and the offer settled; the streams
// read it through the names in Internal.h.
typedef struct _RTSP_LEARNED {
    uint32_t encryptionFeaturesSupported;
    uint32_t encryptionFeaturesRequested;
    uint32_t encryptionFeaturesEnabled;
    bool audioEncryptionEnabled;
    OPUS_MULTISTREAM_CONFIGURATION normalQualityOpusConfig;
    OPUS_MULTISTREAM_CONFIGURATION highQualityOpusConfig;
    bool highQualitySurroundSupported;
    bool highQualitySurroundEnabled;
    int audioPacketDuration;
    // 16 bytes of ping text plus 4 zero bytes that the ping records use.
    char audioPingPayload[20];
    char videoPingPayload[20];
    uint32_t controlConnectData;
} RTSP_LEARNED;

// The handshake's own working state.
typedef struct _RTSP_HANDSHAKE {
    RtspTransport transport;
    ENetHost* enetHost;
    ENetPeer* enetPeer;
    PPLT_CRYPTO_CONTEXT encryptCtx;
    PPLT_CRYPTO_CONTEXT decryptCtx;
    char* sessionId;
    int currentSeqNumber;
    int rtspClientVersion;
    char urlHost[48];
    char targetUrl[256];
    const char* controlTarget;
} RTSP_HANDSHAKE;

typedef struct _RTSP_STATE {
    RTSP_LEARNED learned;
    RTSP_HANDSHAKE handshake;
    // Outlives the reset: each encrypted request of the process takes the
    // next value, so no nonce repeats even when a key does.
    std::atomic<uint32_t> encryptedSequence;
} RTSP_STATE;

extern RTSP_STATE RtspState;

// The transport's ciphers, and the reliable-UDP connection when the handshake
// uses that transport; 0 or -1.
int openRtspTransport(void);
// Ends the reliable-UDP connection and frees the ciphers.
void closeRtspTransport(void);

// The DESCRIBE reply: video format, host features, encryption and audio
// layouts. 0, or the negative code of what is wrong in the surround
// parameters.
int analyzeDescribe(const char* sdp, int serverCodecModeSupport);
