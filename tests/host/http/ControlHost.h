// The host side of the HTTP/HTTPS control protocol for the loopback test
// host: serverinfo, applist, appasset, launch, resume and cancel over plain
// HTTP and over mutually authenticated TLS 1.2 or 1.3, with the replies of
// each host generation the client tells apart. Written from what the client
// sends and expects, on OpenSSL directly so that a refused client
// certificate ends the handshake with a real TLS alert.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testhost {

// A key pair and certificate in PEM form.
struct TlsCredentials {
    std::string certPem;
    std::string keyPem;
};

// A fresh self-signed RSA certificate (cached per common name within a
// process, so tests pay for key generation once).
const TlsCredentials& selfSignedCredentials(const std::string& commonName);
// A test CA, and a certificate for 127.0.0.1 / localhost that it signed.
const TlsCredentials& testCa();
const TlsCredentials& caSignedLoopbackCredentials();
// Installs the certificate and key on a TLS context (either end); false when
// either does not load or the key does not belong to the certificate.
[[nodiscard]] bool useCredentials(SSL_CTX* ctx, const TlsCredentials& creds);

enum class HostGeneration {
    // The vendor's host software (state MJOLNIR_..., real appversion).
    Gfe,
    // The open-source host: negative fourth appversion number.
    Sunshine,
    // An old vendor host whose serverinfo lacks the newer elements.
    GfeLegacy,
};

enum class TlsVersion { Tls12, Tls13 };

struct HttpRequest {
    bool https = false;
    // Whether the TLS client presented a certificate we trust.
    bool clientVerified = false;
    std::string method;
    std::string path;    // without the query
    std::string query;   // raw, without '?'
    std::map<std::string, std::string> params;
    std::string raw;
};

struct HttpReply {
    int httpStatus = 200;
    std::string contentType = "application/xml";
    std::string body;
    // Accept the request and never answer it.
    bool silent = false;
    // Above 0: send the reply one byte at a time, this many milliseconds
    // apart (a host that trickles).
    int trickleIntervalMs = 0;

    // A hostile host. Non-empty: these bytes are sent instead of a reply
    // built from the fields above.
    std::string raw = {};
    // After raw: more of the same without end, until the client goes.
    enum class Endless {
        None,
        // "X-Flood: aaa..." header lines.
        HeaderLines,
        // Chunks of a chunked body.
        Chunks,
    };
    Endless endless = Endless::None;
    // Close the connection (after the TLS session, if any) without a byte.
    bool closeWithoutReply = false;
};

struct HostApp {
    int id;
    std::string title;
    bool hdr = false;
};

class ControlHost {
public:
    ControlHost();
    ~ControlHost();
    ControlHost(const ControlHost&) = delete;
    ControlHost& operator=(const ControlHost&) = delete;

    // Listens on the bind address (HTTP and HTTPS) at free ports; false (see
    // startError) when it cannot, or when the server credentials are unusable.
    bool start();
    std::string startError() const { return startError_; }
    // IPv4 address and ports (0: free) to listen on; 127.0.0.1 and free
    // ports unless set before start().
    void setBindAddress(std::string address, uint16_t httpPort = 0, uint16_t httpsPort = 0)
    {
        bindAddress_ = std::move(address);
        httpPort_ = httpPort;
        httpsPort_ = httpsPort;
    }
    void stop();

    uint16_t httpPort() const { return httpPort_; }
    uint16_t httpsPort() const { return httpsPort_; }

    // Configuration; set before start() or between requests.
    void setGeneration(HostGeneration g);
    void setTlsVersion(TlsVersion v) { tlsVersion_ = v; }
    // Also while it serves: a connection takes the credentials set last.
    void setServerCredentials(const TlsCredentials& creds)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        serverCreds_ = creds;
    }
    TlsCredentials serverCredentials() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return serverCreds_;
    }
    // Off: an ordinary web server that asks for no client certificate.
    void setRequireClientCert(bool required) { requireClientCert_ = required; }
    // Client certificates the host considers paired.
    void addPairedClient(const std::string& certPem);
    void removePairedClient(const std::string& certPem);
    void setApps(std::vector<HostApp> apps);
    void setRunningGame(int appId);
    // cancel is accepted but the game keeps running.
    void setCancelIgnored(bool ignored);
    void setBoxArt(std::string bytes, std::string contentType);
    // Extra or replaced serverinfo elements, as raw XML inside <root>.
    void setServerInfoExtra(std::string xml);
    // Elements put ahead of the genuine ones in plain-HTTP serverinfo replies
    // only, as raw XML inside <root>: someone forging the unencrypted port
    // (another name, MAC, addresses, "<PairStatus>1</PairStatus>"). HTTPS
    // replies stay genuine. Empty: no forgery.
    void setPlainServerInfoForgery(std::string xml);
    // Replaces the reply of one command (path without '/') for both schemes.
    void setOverride(const std::string& command, HttpReply reply);
    void clearOverrides();
    // Serves one command (path without '/') on both schemes; called without
    // the host's lock held, so a handler may call back into the host.
    using CommandHandler = std::function<HttpReply(const HttpRequest&)>;
    void setCommandHandler(const std::string& command, CommandHandler handler);

    std::vector<HttpRequest> requests() const;
    void clearRequests();

    static std::string serverInfoFor(HostGeneration g, const std::string& extra, bool paired, int runningGame,
                                     uint16_t httpsPort);

private:
    HttpReply handle(const HttpRequest& request);
    void acceptLoop();
    void serveConnection(int fd, bool https);

    HostGeneration generation_ = HostGeneration::Sunshine;
    TlsVersion tlsVersion_ = TlsVersion::Tls13;
    TlsCredentials serverCreds_;
    std::atomic<bool> requireClientCert_{true};
    std::vector<std::string> pairedClients_;
    std::vector<HostApp> apps_;
    int runningGame_ = 0;
    bool cancelIgnored_ = false;
    std::string boxArt_;
    std::string boxArtType_ = "image/png";
    std::string serverInfoExtra_;
    std::string plainServerInfoForgery_;
    std::map<std::string, HttpReply> overrides_;
    std::map<std::string, CommandHandler> handlers_;
    std::vector<HttpRequest> requests_;
    mutable std::mutex mutex_;

    std::string bindAddress_ = "127.0.0.1";
    int httpFd_ = -1;
    int httpsFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    uint16_t httpPort_ = 0;
    uint16_t httpsPort_ = 0;
    std::thread acceptThread_;
    std::vector<std::thread> connections_;
    std::vector<int> openFds_;
    std::atomic<bool> stopping_{false};
    std::string startError_;
};

} // namespace testhost
