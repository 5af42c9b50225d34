// The few requests of a host's HTTP/HTTPS control protocol the stream check
// needs: serverinfo over plain HTTP, launch/resume and cancel over HTTPS with
// the client's certificate. The host must already consider that certificate
// paired; this tool does not pair.
#pragma once

#include <Quorvalen.h>

#include <cstdint>
#include <string>

namespace streamcheck {

struct ClientIdentity {
    std::string certPem;
    std::string keyPem;
    // 16 hex digits sent as uniqueid.
    std::string uniqueId = "0123456789ABCDEF";
};

struct HostInfo {
    std::string appVersion;
    std::string gfeVersion;
    uint16_t httpsPort = 0;
    int32_t codecModeSupport = 0;
    // The running game, 0 unless the host says it is busy (as the
    // application reads it).
    int currentGame = 0;
    bool paired = false;
    // The vendor's host software, told apart as the application does.
    bool nvidiaHostSoftware = false;
};

struct HostEndpoint {
    std::string address;
    uint16_t httpPort = 47989;
    // PEM of the host certificate to insist on; empty accepts any (and says so).
    std::string pinnedServerCertPem;
    // Each request's one deadline, from connecting to the last byte of the
    // reply; a launch may wait for the host to start the application.
    int requestTimeoutMs = 10000;
    int launchTimeoutMs = 60000;
};

// Reads a whole file; false when it cannot.
bool readFile(const std::string& path, std::string* contents);

// serverinfo over plain HTTP.
bool fetchServerInfo(const HostEndpoint& host, const ClientIdentity& id, HostInfo* info, std::string* error);

// launch (or resume when a game runs) over HTTPS with the application's own
// query (no game optimisation, no audio on the host, no gamepads); fills the
// RTSP session URL from the reply.
bool launchApp(const HostEndpoint& host, const HostInfo& info, const ClientIdentity& id, int appId,
               const STREAM_CONFIGURATION& config, std::string* rtspSessionUrl, std::string* error);

// The first application of the host's applist (HTTPS); 0 when there is none.
int firstAppId(const HostEndpoint& host, const HostInfo& info, const ClientIdentity& id, std::string* error);

// cancel over HTTPS.
bool quitApp(const HostEndpoint& host, const HostInfo& info, const ClientIdentity& id, std::string* error);

// The text of the first <tag>...</tag> in xml, or empty.
std::string xmlText(const std::string& xml, const std::string& tag);

} // namespace streamcheck
