// The RTSP handshake of stage 4: OPTIONS, DESCRIBE, one SETUP per stream,
// ANNOUNCE with the offer and PLAY, and what the replies name (ports, ping
// payloads, session).
#include "Internal.h"
#include "Rtsp.h"
#include "RtspState.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The start of Unix time. As the condition of DESCRIBE and SETUP, it counts anything changed since
// 1970 as modified.
const char kIfModifiedSince[] = "Thu, 01 Jan 1970 00:00:00 GMT";

// The helpers below share this one handshake state, so only one handshake can run at a time.
RTSP_HANDSHAKE& hs = RtspState.handshake;

} // namespace

// On false, some headers may already be attached. createRtspRequest runs first, so the message is
// well formed by then and the caller must still pass it to freeMessage.
bool initializeRtspRequest(PRTSP_MESSAGE msg, const char* command, const char* target)
{
    // The request borrows its texts: literals and the handshake's URL buffers.
    createRtspRequest(msg, nullptr, 0, const_cast<char*>(command), const_cast<char*>(target),
                      const_cast<char*>("RTSP/1.0"), hs.currentSeqNumber, nullptr, nullptr, 0);
    // Sixteen bytes hold any 32-bit int: "-2147483648" is 11 characters plus the terminator.
    char sequence[16];
    char version[16];
    // The increment comes after createRtspRequest took the same number, so the CSeq header and
    // msg->sequenceNumber agree and the next request gets the following one.
    snprintf(sequence, sizeof(sequence), "%d", hs.currentSeqNumber++);
    snprintf(version, sizeof(version), "%d", hs.rtspClientVersion);
    return addRtspOption(msg, "CSeq", sequence) && addRtspOption(msg, "X-GS-ClientVersion", version) &&
           (hs.transport == RtspTransport::ReliableUdp || addRtspOption(msg, "Host", hs.urlHost));
}

namespace {

// The decimal number after "server_port=" when it is a port; 0 otherwise.
uint16_t parseServerPort(PRTSP_MESSAGE response)
{
    const char* transport = getOptionContent(response->options, "Transport");
    const char* at = transport != nullptr ? strstr(transport, "server_port=") : nullptr;
    if (at == nullptr) {
        return 0;
    }
    at += strlen("server_port=");
    // strtoul would skip blanks and accept a sign, so the first character must be a digit. The
    // cast keeps a negative char from reaching isdigit, which is undefined there.
    if (!isdigit(static_cast<unsigned char>(*at))) {
        return 0;
    }
    // strtoul reports overflow through errno but never clears it, so a stale error would otherwise
    // reject a good port. It stops at the first non-digit: "server_port=48000-48001" gives 48000,
    // while "server_port=70000" fails the range check and gives 0.
    errno = 0;
    unsigned long port = strtoul(at, nullptr, 10);
    return errno == 0 && port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

// parseServerPort returns 0 for an absent, malformed or out-of-range port alike, and each of these
// selects the fallback. A bad Transport header therefore doesn't end the handshake.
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

// Only a text of exactly 16 characters is taken. It is copied without a terminator and the last
// four bytes of the array are not written; with any other length the whole array keeps its
// contents.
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
        // The failure texts are used as format strings, so each must contain exactly one %d.
        Log(transportFailure, error);
        *result = error;
        return false;
    }
    if (response->message.response.statusCode != 200) {
        *result = response->message.response.statusCode;
        Log(statusFailure, *result);
        // The reply is released here because callers free it only after success. When this
        // function returns true, the response belongs to the caller.
        freeMessage(response);
        return false;
    }
    return true;
}

// The first SETUP, for audio, goes out without a Session header because its reply is what names
// the session; the later ones carry it.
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
        // Frees the headers added before the failure. The response has not been touched yet, so
        // there is nothing to release in it.
        freeMessage(&request);
        Log(failure, -1);
        return -1;
    }
    bool ok = exchange(&request, response, false, failure, failure, &result);
    freeMessage(&request);
    return ok ? 0 : result;
}

// For requests whose reply matters only for its status. With withSession set, hs.sessionId must
// already hold the id from the audio SETUP.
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

// Fills hs.urlHost and hs.targetUrl. hs.transport must be chosen before, since it decides the
// scheme of a URL built here.
void chooseUrls(PSERVER_INFORMATION serverInfo)
{
    const int channels = CHANNEL_COUNT_FROM_AUDIO_CONFIGURATION(Conn.streamConfig.audioConfiguration);
    // Empty means that no URL has been chosen yet; the last step tests this and then builds one
    // from urlHost.
    hs.targetUrl[0] = '\0';
    if (Conn.streamConfig.bitrate < 15000 || (Conn.audioCallbacks.capabilities & CAPABILITY_SLOW_AUDIO_DECODE) ||
        (Conn.streamConfig.remoteStreaming == STREAMING_REMOTE && channels > 2)) {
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
            // Both texts must fit with their terminators before either is copied, so host and URL
            // always come from the same source. If one is too long, the remote address is used
            // instead.
            if (hostLength < sizeof(hs.urlHost) && strlen(url) < sizeof(hs.targetUrl)) {
                memcpy(hs.urlHost, host, hostLength);
                hs.urlHost[hostLength] = '\0';
                strcpy(hs.targetUrl, url);
                fromSessionUrl = true;
            }
        }
        if (!fromSessionUrl) {
            addrToUrlSafeString(&Conn.remoteAddr, hs.urlHost, sizeof(hs.urlHost));
        }
    }
    if (hs.targetUrl[0] == '\0') {
        snprintf(hs.targetUrl, sizeof(hs.targetUrl), "rtsp%s://%s:%u",
                 hs.transport == RtspTransport::ReliableUdp ? "ru" : "", hs.urlHost,
                 static_cast<unsigned>(Conn.rtspPortNumber));
    }
}

// The order matters: the client version is set before the first request carries it, and audio
// SETUP comes before every request that needs the session id. The first step to return an error
// ends the handshake.
int runHandshake(PSERVER_INFORMATION serverInfo)
{
    const bool encryptedControlForm = HostProfile.rtspEncryptedControlForm;
    const bool controlSetup = HostProfile.rtspControlSetup;

    hs.controlTarget = encryptedControlForm ? "streamid=control/13/0" : "streamid=control/1/0";
    chooseUrls(serverInfo);
    hs.rtspClientVersion = HostProfile.rtspClientVersion;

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
        // The payload belongs to the response, so it is analyzed before the response is freed.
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
        takePort(&response, &Conn.audioPortNumber, 48000, "Audio");
        takePingPayload(&response, RtspState.learned.audioPingPayload);
        // By now Conn.audioPortNumber holds the reply's port or the fallback, and the remaining
        // requests have not been sent.
        notifyAudioPortNegotiationComplete();

        const char* session = getOptionContent(response.options, "Session");
        if (session == nullptr) {
            Log("RTSP SETUP streamid=audio is missing session attribute\n");
            freeMessage(&response);
            return -1;
        }
        // Parameters after the id are dropped: "abc;timeout=90" gives length 3 and "abc" is sent
        // back later. A value starting with ";" has no id and is refused.
        size_t idLength = strcspn(session, ";");
        if (idLength == 0) {
            Log("RTSP SETUP streamid=audio has malformed session attribute\n");
            freeMessage(&response);
            return -1;
        }
        // session points into the response's options, so the id must be copied before the response
        // is freed. performRtspHandshake releases the copy.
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
        takePort(&response, &Conn.videoPortNumber, 47998, "Video");
        takePingPayload(&response, RtspState.learned.videoPingPayload);
        freeMessage(&response);
    }

    if (controlSetup) {
        RTSP_MESSAGE response;
        err = setupStream(hs.controlTarget, "RTSP SETUP streamid=control request failed: %d\n", &response);
        if (err != 0) {
            return err;
        }
        const char* connectData = getOptionContent(response.options, "X-SS-Connect-Data");
        unsigned int value;
        if (connectData != nullptr && parseNumberToUInt(connectData, &value)) {
            RtspState.learned.controlConnectData = value;
        }
        takePort(&response, &Conn.controlPortNumber, 47999, "Control");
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
        bool built =
            initializeRtspRequest(&request, "ANNOUNCE", encryptedControlForm ? hs.controlTarget : "streamid=video");
        // Attached even when initialization failed, so that freeMessage releases the SDP on every
        // path. It must follow initializeRtspRequest, which sets the payload to null and the flags
        // to 0.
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

    // This form starts everything with a single PLAY on "/"; otherwise video and audio each get
    // their own, and audio is not asked for if video fails.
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
    // Must come first, because the transport chosen next is stored in the same state.
    resetRtspState();
    if (HostProfile.rtspOverEnet) {
        hs.transport = RtspTransport::ReliableUdp;
    }
    else if (serverInfo->rtspSessionUrl != nullptr && strstr(serverInfo->rtspSessionUrl, "rtspenc://") != nullptr) {
        hs.transport = RtspTransport::EncryptedTcp;
    }
    else {
        hs.transport = RtspTransport::Tcp;
    }
    Conn.audioPortNumber = 0;
    Conn.videoPortNumber = 0;
    Conn.controlPortNumber = 0;
    int err = openRtspTransport();
    if (err == 0) {
        err = runHandshake(serverInfo);
    }
    // Runs whether opening or the handshake failed or both succeeded, so closeRtspTransport must
    // cope with a transport that did not open.
    closeRtspTransport();
    free(hs.sessionId);
    // addSetupHeaders takes a non-null id as a live session, so the freed pointer must not remain.
    hs.sessionId = nullptr;
    return err;
}
