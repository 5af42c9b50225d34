// The RTSP handshake of stage 4 and the request/reply transaction over plain
// TCP, AES-GCM framed TCP or the reliable-UDP transport.
#include "Endian.h"
#include "Internal.h"
#include "PlatformCrypto.h"
#include "Rtsp.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <climits>

namespace {

enum class RtspTransport { Tcp, EncryptedTcp, ReliableUdp };

constexpr int kReplyTimeoutMs = 15000;
constexpr int kConnectTimeoutSec = 10;
constexpr int kReadChunk = 16384;
constexpr int kConnectAttempts = 21;
constexpr int kFrameHeaderSize = 24;
constexpr uint32_t kEncryptedFlag = 0x80000000u;

struct HandshakeState {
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
};

HandshakeState hs;

// Never reset: each encrypted request uses the next value.
std::atomic<uint32_t> encryptedRtspSequence{0};

void makeFrameIv(unsigned char iv[12], uint32_t sequence, bool fromClient)
{
    memset(iv, 0, 12);
    WriteLe32(iv, sequence);
    iv[10] = fromClient ? 'C' : 'H';
    iv[11] = 'R';
}

// Wraps plaintext into one encrypted frame; NULL on failure.
unsigned char* sealFrame(const char* plaintext, int length, int* frameLength)
{
    unsigned char* frame = static_cast<unsigned char*>(malloc(static_cast<size_t>(length) + kFrameHeaderSize));
    if (frame == nullptr) {
        return nullptr;
    }
    uint32_t sequence = ++encryptedRtspSequence;
    unsigned char iv[12];
    makeFrameIv(iv, sequence, true);
    int written = 0;
    if (!PltEncryptMessage(hs.encryptCtx, CRYPTO_AES_128_GCM, 0,
                           reinterpret_cast<const unsigned char*>(StreamConfig.riKey), 16, iv, sizeof(iv),
                           frame + 8, 16, reinterpret_cast<const unsigned char*>(plaintext), length,
                           frame + kFrameHeaderSize, length, &written) ||
        written != length) {
        free(frame);
        return nullptr;
    }
    WriteBe32(frame, static_cast<uint32_t>(length) | kEncryptedFlag);
    WriteBe32(frame + 4, sequence);
    *frameLength = length + kFrameHeaderSize;
    return frame;
}

// Unwraps the host's single frame in place of the received bytes.
bool openFrame(char** bytes, int* length)
{
    const unsigned char* frame = reinterpret_cast<const unsigned char*>(*bytes);
    if (*length <= kFrameHeaderSize) {
        Log("RTSP encrypted header too small\n");
        return false;
    }
    uint32_t typeAndLength = ReadBe32(frame);
    if (!(typeAndLength & kEncryptedFlag)) {
        Log("Rejecting unencrypted RTSP message\n");
        return false;
    }
    int64_t plainLength = typeAndLength & ~kEncryptedFlag;
    int64_t available = *length - kFrameHeaderSize;
    if (available < plainLength) {
        Log("Rejecting partial encrypted RTSP message\n");
        return false;
    }
    if (available > plainLength) {
        Log("Rejecting encrypted RTSP message with excess data\n");
        return false;
    }

    unsigned char iv[12];
    makeFrameIv(iv, ReadBe32(frame + 4), false);
    char* plaintext = static_cast<char*>(malloc(static_cast<size_t>(plainLength) + 1));
    int written = 0;
    if (plaintext == nullptr ||
        !PltDecryptMessage(hs.decryptCtx, CRYPTO_AES_128_GCM, 0,
                           reinterpret_cast<const unsigned char*>(StreamConfig.riKey), 16, iv, sizeof(iv),
                           frame + 8, 16, frame + kFrameHeaderSize, static_cast<int>(plainLength),
                           reinterpret_cast<unsigned char*>(plaintext), static_cast<int>(plainLength),
                           &written)) {
        Log("Failed to decrypt RTSP response\n");
        free(plaintext);
        return false;
    }
    free(*bytes);
    *bytes = plaintext;
    *length = written;
    return true;
}

bool parseReply(PRTSP_MESSAGE response, const char* bytes, int length, int* error)
{
    if (parseRtspMessage(response, bytes, length) != RTSP_ERROR_SUCCESS) {
        Log("Failed to parse RTSP response\n");
        *error = -1;
        return false;
    }
    return true;
}

// Waits for one received packet; false after logging failureFormat.
bool receiveEnetPacket(ENetPacket** packet, const char* failureFormat, int* error)
{
    ENetEvent event;
    int ret = serviceEnetHost(hs.enetHost, &event, kReplyTimeoutMs);
    if (ret <= 0 || event.type != ENET_EVENT_TYPE_RECEIVE) {
        *error = errno != 0 ? errno : -1;
        Log(failureFormat, *error);
        if (ret > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
            enet_packet_destroy(event.packet);
        }
        return false;
    }
    *packet = event.packet;
    return true;
}

bool sendEnetPacket(const char* data, int length, int* error)
{
    ENetPacket* packet = enet_packet_create(data, static_cast<size_t>(length), ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr) {
        *error = -1;
        return false;
    }
    if (enet_peer_send(hs.enetPeer, 0, packet) < 0) {
        enet_packet_destroy(packet);
        *error = -1;
        return false;
    }
    enet_host_flush(hs.enetHost);
    return true;
}

bool transactEnet(PRTSP_MESSAGE request, PRTSP_MESSAGE response, bool expectingPayload, int* error)
{
    // The payload goes as its own packet after the header text.
    char* payload = request->payload;
    int payloadLength = request->payloadLength;
    request->payload = nullptr;
    request->payloadLength = 0;
    int length = 0;
    char* text = serializeRtspMessage(request, &length);
    request->payload = payload;
    request->payloadLength = payloadLength;
    if (text == nullptr) {
        *error = -1;
        return false;
    }
    bool sent = sendEnetPacket(text, length, error);
    free(text);
    if (!sent || (payload != nullptr && payloadLength > 0 && !sendEnetPacket(payload, payloadLength, error))) {
        return false;
    }

    ENetPacket* packet;
    if (!receiveEnetPacket(&packet, "Failed to receive RTSP reply: %d\n", error)) {
        return false;
    }
    if (packet->dataLength > RTSP_MAX_RESPONSE_SIZE) {
        Log("RTSP response exceeded maximum allowed size\n");
        enet_packet_destroy(packet);
        *error = EMSGSIZE;
        return false;
    }
    size_t replyLength = packet->dataLength;
    char* reply = static_cast<char*>(malloc(replyLength));
    if (reply == nullptr) {
        enet_packet_destroy(packet);
        *error = -1;
        return false;
    }
    memcpy(reply, packet->data, replyLength);
    enet_packet_destroy(packet);

    if (expectingPayload) {
        if (!receiveEnetPacket(&packet, "Failed to receive RTSP reply payload: %d\n", error)) {
            free(reply);
            return false;
        }
        if (packet->dataLength > RTSP_MAX_RESPONSE_SIZE - replyLength) {
            Log("RTSP response exceeded maximum allowed size\n");
            enet_packet_destroy(packet);
            free(reply);
            *error = EMSGSIZE;
            return false;
        }
        char* grown = static_cast<char*>(extendBuffer(reply, replyLength + packet->dataLength));
        if (grown == nullptr) {
            Log("Failed to extend RTSP response buffer\n");
            enet_packet_destroy(packet);
            *error = -1;
            return false;
        }
        reply = grown;
        memcpy(reply + replyLength, packet->data, packet->dataLength);
        replyLength += packet->dataLength;
        enet_packet_destroy(packet);
    }

    bool ok = parseReply(response, reply, static_cast<int>(replyLength), error);
    free(reply);
    return ok;
}

SOCKET connectRtspTcp(int* error)
{
    for (int attempt = 0; attempt < kConnectAttempts; attempt++) {
        if (attempt > 0) {
            if (ConnectionInterrupted) {
                break;
            }
            PltSleepMs(500);
        }
        SOCKET sock = connectTcpSocket(&RemoteAddr, AddrLen, RtspPortNumber, kConnectTimeoutSec);
        if (sock != INVALID_SOCKET) {
            return sock;
        }
        *error = errno != 0 ? errno : -1;
        // A host that is still starting its RTSP listener refuses for a while.
        if (*error != ECONNREFUSED) {
            break;
        }
    }
    return INVALID_SOCKET;
}

bool transactTcp(PRTSP_MESSAGE request, PRTSP_MESSAGE response, int* error)
{
    SOCKET sock = connectRtspTcp(error);
    if (sock == INVALID_SOCKET) {
        return false;
    }

    bool ok = false;
    char* reply = nullptr;
    int replyLength = 0;
    int length = 0;
    char* text = serializeRtspMessage(request, &length);
    char* toSend = text;
    if (text != nullptr && hs.transport == RtspTransport::EncryptedTcp) {
        int frameLength = 0;
        toSend = reinterpret_cast<char*>(sealFrame(text, length, &frameLength));
        length = frameLength;
    }
    if (toSend == nullptr) {
        *error = -1;
        goto out;
    }

    enableNoDelay(sock);
    if (sendMtuSafe(sock, toSend, length) < 0) {
        *error = errno != 0 ? errno : -1;
        Log("Failed to send RTSP message: %d\n", *error);
        goto out;
    }

    // The host closes the connection after its reply.
    {
        int capacity = 0;
        for (;;) {
            if (replyLength == capacity) {
                char* grown = static_cast<char*>(extendBuffer(reply, static_cast<size_t>(capacity) + kReadChunk));
                if (grown == nullptr) {
                    reply = nullptr;
                    *error = -1;
                    goto out;
                }
                reply = grown;
                capacity += kReadChunk;
            }

            struct pollfd pfd = {sock, POLLIN, 0};
            int ready = pollSockets(&pfd, 1, kReplyTimeoutMs);
            if (ready == 0) {
                Log("RTSP request timed out\n");
                *error = ETIMEDOUT;
                goto out;
            }
            if (ready < 0) {
                *error = errno != 0 ? errno : -1;
                Log("Failed to wait for RTSP response: %d\n", *error);
                goto out;
            }

            ssize_t got = recv(sock, reply + replyLength, static_cast<size_t>(capacity - replyLength), 0);
            if (got < 0) {
                *error = errno != 0 ? errno : -1;
                Log("Failed to read RTSP response: %d\n", *error);
                goto out;
            }
            if (got == 0) {
                break;
            }
            replyLength += static_cast<int>(got);
            if (replyLength > RTSP_MAX_RESPONSE_SIZE) {
                Log("RTSP response exceeded maximum allowed size\n");
                *error = EMSGSIZE;
                goto out;
            }
        }
    }
    if (replyLength == 0) {
        Log("Failed to read RTSP response: %d\n", -1);
        *error = -1;
        goto out;
    }

    if (hs.transport == RtspTransport::EncryptedTcp && !openFrame(&reply, &replyLength)) {
        *error = -1;
        goto out;
    }
    ok = parseReply(response, reply, replyLength, error);

out:
    if (toSend != text) {
        free(toSend);
    }
    free(text);
    free(reply);
    closeSocket(sock);
    return ok;
}

} // namespace

bool transactRtspMessage(PRTSP_MESSAGE request, PRTSP_MESSAGE response, bool expectingPayload, int* error)
{
    if (ConnectionInterrupted) {
        *error = -1;
        return false;
    }
    if (hs.transport == RtspTransport::ReliableUdp) {
        return transactEnet(request, response, expectingPayload, error);
    }
    return transactTcp(request, response, error);
}

bool initializeRtspRequest(PRTSP_MESSAGE msg, const char* command, const char* target)
{
    // The request borrows its texts: literals and the handshake's URL buffers.
    createRtspRequest(msg, nullptr, 0, const_cast<char*>(command), const_cast<char*>(target),
                      const_cast<char*>("RTSP/1.0"), hs.currentSeqNumber, nullptr, nullptr, 0);
    char sequence[16];
    char version[16];
    snprintf(sequence, sizeof(sequence), "%d", hs.currentSeqNumber++);
    snprintf(version, sizeof(version), "%d", hs.rtspClientVersion);
    return addRtspOption(msg, "CSeq", sequence) && addRtspOption(msg, "X-GS-ClientVersion", version) &&
           (hs.transport == RtspTransport::ReliableUdp || addRtspOption(msg, "Host", hs.urlHost));
}

namespace {

// Reads the number at text: hexadecimal after "0x", otherwise decimal (a
// leading zero does not make it octal). False when no digit follows.
bool readNumber(const char* text, bool isSigned, long long* out)
{
    while (*text == ' ' || *text == '\t') {
        text++;
    }
    bool negative = false;
    if (isSigned && (*text == '-' || *text == '+')) {
        negative = *text == '-';
        text++;
    }
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    if (!isxdigit(static_cast<unsigned char>(*text)) || (base == 10 && !isdigit(static_cast<unsigned char>(*text)))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, base);
    if (errno != 0) {
        return false;
    }
    if (isSigned) {
        if (value > (negative ? 2147483648ull : 2147483647ull)) {
            return false;
        }
        *out = negative ? -static_cast<long long>(value) : static_cast<long long>(value);
    }
    else {
        if (value > UINT32_MAX) {
            return false;
        }
        *out = static_cast<long long>(value);
    }
    return true;
}

const char* findAttributeValue(const char* payload, const char* name)
{
    const char* at = strstr(payload, name);
    if (at == nullptr) {
        return nullptr;
    }
    const char* colon = strchr(at + strlen(name), ':');
    return colon != nullptr ? colon + 1 : nullptr;
}

} // namespace

bool parseSdpAttributeToUInt(const char* payload, const char* name, unsigned int* val)
{
    const char* value = findAttributeValue(payload, name);
    long long number;
    if (value == nullptr || !readNumber(value, false, &number)) {
        return false;
    }
    *val = static_cast<unsigned int>(number);
    return true;
}

bool parseSdpAttributeToInt(const char* payload, const char* name, int* val)
{
    const char* value = findAttributeValue(payload, name);
    long long number;
    if (value == nullptr || !readNumber(value, true, &number)) {
        return false;
    }
    *val = static_cast<int>(number);
    return true;
}

namespace {

const char kIfModifiedSince[] = "Thu, 01 Jan 1970 00:00:00 GMT";

int chooseVideoFormat(const char* sdp, int serverCodecModeSupport)
{
    const int wanted = StreamConfig.videoFormats;
    auto offered = [&](int format, int codecMode) {
        return (wanted & format) && (serverCodecModeSupport & codecMode);
    };

    if ((wanted & VIDEO_MASK_AV1) && strstr(sdp, "AV1/90000") != nullptr) {
        if (offered(VIDEO_AV1_444_10BIT, CODEC_MODE_AV1_444_10BIT)) {
            return VIDEO_AV1_444_10BIT;
        }
        if (offered(VIDEO_AV1_MAIN10, CODEC_MODE_AV1_MAIN10)) {
            return VIDEO_AV1_MAIN10;
        }
        if (offered(VIDEO_AV1_444, CODEC_MODE_AV1_444)) {
            return VIDEO_AV1_444;
        }
        return VIDEO_AV1;
    }
    if ((wanted & VIDEO_MASK_HEVC) && strstr(sdp, "sprop-parameter-sets=AAAAAU") != nullptr) {
        if (offered(VIDEO_HEVC_444_10BIT, CODEC_MODE_HEVC_444_10BIT)) {
            return VIDEO_HEVC_444_10BIT;
        }
        if (offered(VIDEO_HEVC_MAIN10, CODEC_MODE_HEVC_MAIN10)) {
            return VIDEO_HEVC_MAIN10;
        }
        if (offered(VIDEO_HEVC_444, CODEC_MODE_HEVC_444)) {
            return VIDEO_HEVC_444;
        }
        return VIDEO_HEVC;
    }
    if (StreamConfig.width > 4096 || StreamConfig.height > 4096) {
        Log("WARNING: Host PC doesn't support HEVC. Streaming at resolutions above 4K using H.264 will likely fail!\n");
    }
    return offered(VIDEO_H264_444, CODEC_MODE_H264_444) ? VIDEO_H264_444 : VIDEO_H264;
}

// Reads "<streams><coupled><mapping digits>" after a surround-params match.
int parseOpusLayout(const char* digits, int channels, POPUS_MULTISTREAM_CONFIGURATION config)
{
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : -1; };

    if (channels < 1 || channels > static_cast<int>(sizeof(config->mapping))) {
        Log("Invalid channel count: %d\n", channels);
        return -1;
    }
    config->sampleRate = 48000;
    config->channelCount = channels;
    config->streams = digit(digits[0]);
    if (config->streams < 0) {
        Log("Invalid stream count: %c\n", digits[0]);
        return -1;
    }
    config->coupledStreams = digit(digits[1]);
    if (config->coupledStreams < 0) {
        Log("Invalid coupled stream count: %c\n", digits[1]);
        return -2;
    }
    for (int i = 0; i < channels; i++) {
        int value = digit(digits[2 + i]);
        if (value < 0) {
            Log("Invalid mapping value at %d: %c\n", i, digits[2 + i]);
            return -3;
        }
        config->mapping[i] = static_cast<uint8_t>(value);
    }
    return 0;
}

int analyzeDescribe(const char* sdp, int serverCodecModeSupport)
{
    NegotiatedVideoFormat = chooseVideoFormat(sdp, serverCodecModeSupport);

    ReferenceFrameInvalidationSupported = strstr(sdp, "x-nv-video[0].refPicInvalidation") != nullptr;
    if (!ReferenceFrameInvalidationSupported) {
        Log("Reference frame invalidation is not supported by this host\n");
    }

    unsigned int value;
    SunshineFeatureFlags = parseSdpAttributeToUInt(sdp, "x-ss-general.featureFlags", &value) ? value : 0;
    EncryptionFeaturesSupported =
        parseSdpAttributeToUInt(sdp, "x-ss-general.encryptionSupported", &value) ? value : 0;
    EncryptionFeaturesRequested =
        parseSdpAttributeToUInt(sdp, "x-ss-general.encryptionRequested", &value) ? value : 0;
    EncryptionFeaturesEnabled = 0;

    memset(&NormalQualityOpusConfig, 0, sizeof(NormalQualityOpusConfig));
    memset(&HighQualityOpusConfig, 0, sizeof(HighQualityOpusConfig));
    NormalQualityOpusConfig.sampleRate = 48000;
    HighQualityOpusConfig.sampleRate = 48000;
    HighQualitySurroundSupported = false;

    const int channels = CHANNEL_COUNT_FROM_AUDIO_CONFIGURATION(StreamConfig.audioConfiguration);
    if (channels == 2) {
        NormalQualityOpusConfig.channelCount = 2;
        NormalQualityOpusConfig.streams = 1;
        NormalQualityOpusConfig.coupledStreams = 1;
        NormalQualityOpusConfig.mapping[0] = 0;
        NormalQualityOpusConfig.mapping[1] = 1;
        return 0;
    }

    char pattern[64];
    snprintf(pattern, sizeof(pattern), "a=fmtp:97 surround-params=%d", channels);
    const char* match = strstr(sdp, pattern);
    if (match == nullptr) {
        Log("No surround parameters found for channel count: %d\n", channels);
        if (channels != 6) {
            return -4;
        }
        static const uint8_t kDefault51[6] = {0, 4, 1, 5, 2, 3};
        NormalQualityOpusConfig.channelCount = 6;
        NormalQualityOpusConfig.streams = 4;
        NormalQualityOpusConfig.coupledStreams = 2;
        memcpy(NormalQualityOpusConfig.mapping, kDefault51, sizeof(kDefault51));
        return 0;
    }

    // The digits after the channel count; parseOpusLayout refuses counts the
    // layout record cannot hold.
    const char* digits = match + strlen(pattern);
    int err = parseOpusLayout(digits, channels, &NormalQualityOpusConfig);
    if (err != 0) {
        return err;
    }
    if (channels == 6 || channels == 8) {
        // The host lists the layout in another channel order: the last entry
        // belongs at index 3.
        uint8_t last = NormalQualityOpusConfig.mapping[channels - 1];
        memmove(&NormalQualityOpusConfig.mapping[4], &NormalQualityOpusConfig.mapping[3],
                static_cast<size_t>(channels - 4));
        NormalQualityOpusConfig.mapping[3] = last;
    }

    const char* second = strstr(digits, pattern);
    if (second != nullptr) {
        err = parseOpusLayout(second + strlen(pattern), channels, &HighQualityOpusConfig);
        if (err != 0) {
            return err;
        }
        HighQualitySurroundSupported = true;
    }
    return 0;
}

// The decimal number after "server_port=" when it is a port; 0 otherwise.
uint16_t parseServerPort(PRTSP_MESSAGE response)
{
    const char* transport = getOptionContent(response->options, "Transport");
    const char* at = transport != nullptr ? strstr(transport, "server_port=") : nullptr;
    if (at == nullptr) {
        return 0;
    }
    at += strlen("server_port=");
    if (!isdigit(static_cast<unsigned char>(*at))) {
        return 0;
    }
    errno = 0;
    unsigned long port = strtoul(at, nullptr, 10);
    return errno == 0 && port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

void takePort(PRTSP_MESSAGE response, uint16_t* port, uint16_t fallback, const char* what)
{
    uint16_t parsed = parseServerPort(response);
    if (parsed != 0) {
        *port = parsed;
        Log("%s port: %u\n", what, static_cast<unsigned>(parsed));
    }
    else {
        *port = fallback;
        Log("%s port: %u (RTSP parsing failed)\n", what, static_cast<unsigned>(fallback));
    }
}

void takePingPayload(PRTSP_MESSAGE response, char payload[20])
{
    const char* ping = getOptionContent(response->options, "X-SS-Ping-Payload");
    if (ping != nullptr && strlen(ping) == 16) {
        memcpy(payload, ping, 16);
    }
}

// Sends one request and checks for status 200. On failure the error is in
// *result (transport error or status code) after the matching log line.
bool exchange(PRTSP_MESSAGE request, PRTSP_MESSAGE response, bool expectingPayload,
              const char* transportFailure, const char* statusFailure, int* result)
{
    int error = -1;
    if (!transactRtspMessage(request, response, expectingPayload, &error)) {
        Log(transportFailure, error);
        *result = error;
        return false;
    }
    if (response->message.response.statusCode != 200) {
        *result = response->message.response.statusCode;
        Log(statusFailure, *result);
        freeMessage(response);
        return false;
    }
    return true;
}

bool addSetupHeaders(PRTSP_MESSAGE request)
{
    if (hs.sessionId != nullptr && !addRtspOption(request, "Session", hs.sessionId)) {
        return false;
    }
    const char* transport = HostProfile.rtspClientPortTransport ? "unicast;X-GS-ClientPort=50000-50001" : " ";
    return addRtspOption(request, "Transport", transport) &&
           addRtspOption(request, "If-Modified-Since", kIfModifiedSince);
}

// One SETUP; the reply stays in *response for the caller to read.
int setupStream(const char* target, const char* failure, PRTSP_MESSAGE response)
{
    RTSP_MESSAGE request;
    int result = -1;
    if (!initializeRtspRequest(&request, "SETUP", target) || !addSetupHeaders(&request)) {
        freeMessage(&request);
        Log(failure, -1);
        return -1;
    }
    bool ok = exchange(&request, response, false, failure, failure, &result);
    freeMessage(&request);
    return ok ? 0 : result;
}

int simpleRequest(const char* command, const char* target, bool withSession, const char* transportFailure,
                  const char* statusFailure)
{
    RTSP_MESSAGE request;
    RTSP_MESSAGE response;
    int result = -1;
    if (!initializeRtspRequest(&request, command, target) ||
        (withSession && !addRtspOption(&request, "Session", hs.sessionId))) {
        freeMessage(&request);
        Log(transportFailure, -1);
        return -1;
    }
    bool ok = exchange(&request, &response, false, transportFailure, statusFailure, &result);
    freeMessage(&request);
    if (ok) {
        freeMessage(&response);
        return 0;
    }
    return result;
}

void chooseUrls(PSERVER_INFORMATION serverInfo)
{
    const int channels = CHANNEL_COUNT_FROM_AUDIO_CONFIGURATION(StreamConfig.audioConfiguration);
    hs.targetUrl[0] = '\0';
    if (StreamConfig.bitrate < 15000 || (AudioCallbacks.capabilities & CAPABILITY_SLOW_AUDIO_DECODE) ||
        (StreamConfig.remoteStreaming == STREAMING_REMOTE && channels > 2)) {
        strcpy(hs.urlHost, "0.0.0.0");
    }
    else {
        bool fromSessionUrl = false;
        const char* url = serverInfo->rtspSessionUrl;
        const char* slashes = url != nullptr ? strstr(url, "//") : nullptr;
        if (slashes != nullptr) {
            const char* host = slashes + 2;
            size_t hostLength;
            if (*host == '[') {
                const char* close = strchr(host, ']');
                hostLength = close != nullptr ? static_cast<size_t>(close - host + 1) : strlen(host);
            }
            else {
                hostLength = strcspn(host, ":/");
            }
            if (hostLength < sizeof(hs.urlHost) && strlen(url) < sizeof(hs.targetUrl)) {
                memcpy(hs.urlHost, host, hostLength);
                hs.urlHost[hostLength] = '\0';
                strcpy(hs.targetUrl, url);
                fromSessionUrl = true;
            }
        }
        if (!fromSessionUrl) {
            addrToUrlSafeString(&RemoteAddr, hs.urlHost, sizeof(hs.urlHost));
        }
    }
    if (hs.targetUrl[0] == '\0') {
        snprintf(hs.targetUrl, sizeof(hs.targetUrl), "rtsp%s://%s:%u",
                 hs.transport == RtspTransport::ReliableUdp ? "ru" : "", hs.urlHost,
                 static_cast<unsigned>(RtspPortNumber));
    }
}

int connectReliableUdp()
{
    ENetAddress address;
    if (enet_address_set_address(&address, reinterpret_cast<struct sockaddr*>(&RemoteAddr), AddrLen) != 0 ||
        enet_address_set_port(&address, RtspPortNumber) != 0) {
        return -1;
    }
    hs.enetHost = enet_host_create(RemoteAddr.ss_family, nullptr, 1, 1, 0, 0);
    if (hs.enetHost == nullptr) {
        return -1;
    }
    // No reply may grow past what the reply parser accepts.
    hs.enetHost->maximumPacketSize = RTSP_MAX_RESPONSE_SIZE;
    hs.enetPeer = enet_host_connect(hs.enetHost, &address, 1, 0);
    if (hs.enetPeer == nullptr) {
        enet_host_destroy(hs.enetHost);
        hs.enetHost = nullptr;
        return -1;
    }

    ENetEvent event;
    int ret = serviceEnetHost(hs.enetHost, &event, 10000);
    if (ret <= 0 || event.type != ENET_EVENT_TYPE_CONNECT) {
        Log("RTSP: Failed to connect to UDP port %u: error %d\n", static_cast<unsigned>(RtspPortNumber),
            errno != 0 ? errno : -1);
        if (ret > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
            enet_packet_destroy(event.packet);
        }
        enet_peer_reset(hs.enetPeer);
        enet_host_destroy(hs.enetHost);
        hs.enetPeer = nullptr;
        hs.enetHost = nullptr;
        return -1;
    }
    enet_host_flush(hs.enetHost);
    return 0;
}

void endHandshake()
{
    if (hs.enetHost != nullptr) {
        if (hs.enetPeer != nullptr) {
            enet_peer_reset(hs.enetPeer);
        }
        enet_host_destroy(hs.enetHost);
    }
    hs.enetHost = nullptr;
    hs.enetPeer = nullptr;
    free(hs.sessionId);
    hs.sessionId = nullptr;
    if (hs.encryptCtx != nullptr) {
        PltDestroyCryptoContext(hs.encryptCtx);
    }
    if (hs.decryptCtx != nullptr) {
        PltDestroyCryptoContext(hs.decryptCtx);
    }
    hs.encryptCtx = nullptr;
    hs.decryptCtx = nullptr;
}

int runHandshake(PSERVER_INFORMATION serverInfo)
{
    const bool encryptedControlForm = HostProfile.rtspEncryptedControlForm;
    const bool controlSetup = HostProfile.rtspControlSetup;

    hs.controlTarget = encryptedControlForm ? "streamid=control/13/0" : "streamid=control/1/0";
    chooseUrls(serverInfo);
    hs.rtspClientVersion = HostProfile.rtspClientVersion;

    if (hs.transport == RtspTransport::ReliableUdp && connectReliableUdp() != 0) {
        return -1;
    }

    int err = simpleRequest("OPTIONS", hs.targetUrl, false, "RTSP OPTIONS request failed: %d\n",
                            "RTSP OPTIONS request failed: %d\n");
    if (err != 0) {
        return err;
    }

    // DESCRIBE: codec, invalidation, host features and audio layouts.
    {
        RTSP_MESSAGE request;
        RTSP_MESSAGE response;
        int result = -1;
        if (!initializeRtspRequest(&request, "DESCRIBE", hs.targetUrl) ||
            !addRtspOption(&request, "Accept", "application/sdp") ||
            !addRtspOption(&request, "If-Modified-Since", kIfModifiedSince)) {
            freeMessage(&request);
            Log("RTSP DESCRIBE request failed: %d\n", -1);
            return -1;
        }
        bool ok = exchange(&request, &response, true, "RTSP DESCRIBE request failed: %d\n",
                           "RTSP DESCRIBE request failed: %d\n", &result);
        freeMessage(&request);
        if (!ok) {
            return result;
        }
        if (response.payload == nullptr || response.payloadLength <= 0) {
            Log("RTSP DESCRIBE no content in response\n");
            freeMessage(&response);
            return -1;
        }
        err = analyzeDescribe(response.payload, serverInfo->serverCodecModeSupport);
        freeMessage(&response);
        if (err != 0) {
            return err;
        }
    }

    // Audio SETUP, which also names the session.
    {
        RTSP_MESSAGE response;
        const char* failure = "RTSP SETUP streamid=audio request failed: %d\n";
        err = setupStream(controlSetup ? "streamid=audio/0/0" : "streamid=audio", failure, &response);
        if (err != 0) {
            return err;
        }
        takePort(&response, &AudioPortNumber, 48000, "Audio");
        takePingPayload(&response, AudioPingPayload);
        notifyAudioPortNegotiationComplete();

        const char* session = getOptionContent(response.options, "Session");
        if (session == nullptr) {
            Log("RTSP SETUP streamid=audio is missing session attribute\n");
            freeMessage(&response);
            return -1;
        }
        size_t idLength = strcspn(session, ";");
        if (idLength == 0) {
            Log("RTSP SETUP streamid=audio has malformed session attribute\n");
            freeMessage(&response);
            return -1;
        }
        hs.sessionId = strndup(session, idLength);
        freeMessage(&response);
        if (hs.sessionId == nullptr) {
            Log("Failed to duplicate session ID string\n");
            return -1;
        }
    }

    {
        RTSP_MESSAGE response;
        err = setupStream(controlSetup ? "streamid=video/0/0" : "streamid=video",
                          "RTSP SETUP streamid=video request failed: %d\n", &response);
        if (err != 0) {
            return err;
        }
        takePort(&response, &VideoPortNumber, 47998, "Video");
        takePingPayload(&response, VideoPingPayload);
        freeMessage(&response);
    }

    if (controlSetup) {
        RTSP_MESSAGE response;
        err = setupStream(hs.controlTarget, "RTSP SETUP streamid=control request failed: %d\n", &response);
        if (err != 0) {
            return err;
        }
        const char* connectData = getOptionContent(response.options, "X-SS-Connect-Data");
        long long value;
        if (connectData != nullptr && readNumber(connectData, false, &value)) {
            ControlConnectData = static_cast<uint32_t>(value);
        }
        takePort(&response, &ControlPortNumber, 47999, "Control");
        freeMessage(&response);
    }

    // ANNOUNCE with the SDP offer.
    {
        RTSP_MESSAGE request;
        RTSP_MESSAGE response;
        int result = -1;
        int sdpLength = 0;
        const char* failure = "RTSP ANNOUNCE request failed: %d\n";
        char* sdp = getSdpPayloadForStreamConfig(hs.rtspClientVersion, &sdpLength);
        if (sdp == nullptr) {
            Log(failure, -1);
            return -1;
        }
        char length[16];
        snprintf(length, sizeof(length), "%d", sdpLength);
        bool built = initializeRtspRequest(&request, "ANNOUNCE", encryptedControlForm ? hs.controlTarget : "streamid=video");
        request.payload = sdp;
        request.payloadLength = sdpLength;
        request.flags |= RTSP_OWNS_PAYLOAD;
        built = built && addRtspOption(&request, "Session", hs.sessionId) &&
                addRtspOption(&request, "Content-type", "application/sdp") &&
                addRtspOption(&request, "Content-length", length);
        if (!built) {
            freeMessage(&request);
            Log(failure, -1);
            return -1;
        }
        bool ok = exchange(&request, &response, false, failure, failure, &result);
        freeMessage(&request);
        if (!ok) {
            return result;
        }
        freeMessage(&response);
    }

    if (encryptedControlForm) {
        return simpleRequest("PLAY", "/", true, "RTSP PLAY request failed: %d\n", "RTSP PLAY failed: %d\n");
    }
    err = simpleRequest("PLAY", "streamid=video", true, "RTSP PLAY streamid=video request failed: %d\n",
                        "RTSP PLAY streamid=video failed: %d\n");
    if (err != 0) {
        return err;
    }
    return simpleRequest("PLAY", "streamid=audio", true, "RTSP PLAY streamid=audio request failed: %d\n",
                         "RTSP PLAY streamid=audio failed: %d\n");
}

} // namespace

int performRtspHandshake(PSERVER_INFORMATION serverInfo)
{
    if (HostProfile.rtspOverEnet) {
        hs.transport = RtspTransport::ReliableUdp;
    }
    else if (serverInfo->rtspSessionUrl != nullptr && strstr(serverInfo->rtspSessionUrl, "rtspenc://") != nullptr) {
        hs.transport = RtspTransport::EncryptedTcp;
    }
    else {
        hs.transport = RtspTransport::Tcp;
    }

    hs.sessionId = nullptr;
    hs.currentSeqNumber = 1;
    AudioEncryptionEnabled = false;
    AudioPortNumber = 0;
    VideoPortNumber = 0;
    ControlPortNumber = 0;
    ControlConnectData = 0;
    memset(AudioPingPayload, 0, sizeof(AudioPingPayload));
    memset(VideoPingPayload, 0, sizeof(VideoPingPayload));
    hs.encryptCtx = PltCreateCryptoContext();
    hs.decryptCtx = PltCreateCryptoContext();
    int err = -1;
    if (hs.encryptCtx != nullptr && hs.decryptCtx != nullptr) {
        err = runHandshake(serverInfo);
    }
    endHandshake();
    return err;
}
