/*
 * Sends single HTTP GET requests to a streaming host, in plain text or over TLS with a client
 * certificate, and turns the XML replies into plain values. Each public request builds a query and
 * calls get(), which opens a Channel under one Deadline, sends the request, collects the reply and
 * strips its framing. statusOk() then looks at the status inside the XML, because a host can
 * refuse within an HTTP 200 reply. fetchServerInfo() has to come first: the HTTPS requests take
 * their port from the HostInfo it fills, and launchApp() also takes the choice of verb from it.
 * Failures travel back as a false or 0 result with the reason in the error string.
 */
#include "HostControl.h"

#include "backend/launchquery.h"
#include "backend/nvxml.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace streamcheck {

namespace {

// Replies are read whole; a host gets this much at most.
constexpr size_t kMaxReply = 4 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

// One request's single deadline: connecting, the handshake, sending and the
// whole reply share it, so a host that answers a byte at a time cannot hold
// the request longer than a silent one.
class Deadline {
public:
    explicit Deadline(int totalMs) : totalMs_(totalMs), at_(Clock::now() + std::chrono::milliseconds(totalMs)) {}

    int remainingMs() const
    {
        // The cast drops the fraction of a millisecond, so less than 1 ms left counts as expired.
        // The clock is steady, so a change of the system time does not move the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

    // Waits until fd is ready for events; false once the deadline has passed.
    bool waitFor(int fd, short events) const
    {
        for (;;) {
            // Worked out afresh on each turn: a poll cut short by a signal goes on with the time
            // that is left, not with the full time again. When poll itself runs out, the next turn
            // finds 0 and returns false.
            int left = remainingMs();
            if (left == 0) {
                return false;
            }
            struct pollfd p = {fd, events, 0};
            int rc = poll(&p, 1, left);
            // Errors and hang-ups on the socket also count as ready here; the caller's next socket
            // call is what reports them.
            if (rc > 0) {
                return true;
            }
            if (rc < 0 && errno != EINTR) {
                return false;
            }
        }
    }

    std::string timedOut(const std::string& what) const
    {
        return "timed out after " + std::to_string(totalMs_) + " ms " + what;
    }

private:
    int totalMs_;
    Clock::time_point at_;
};

// A non-blocking connected socket; -1 with the reason on failure.
int connectTo(const std::string& address, uint16_t port, const Deadline& deadline, std::string* error)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    int rc = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &result);
    if (rc != 0) {
        *error = "cannot resolve " + address + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    int lastErrno = 0;
    bool timedOut = false;
    // Tries the resolved addresses in order until one connects. A timeout ends the loop as well,
    // since the addresses share the deadline and the next one would have no time left.
    for (struct addrinfo* ai = result; ai != nullptr && fd < 0 && !timedOut; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastErrno = errno;
            continue;
        }
        // On a non-blocking socket EINPROGRESS means the connection is still being made, so it
        // goes on to the wait below. Other errors move on to the next address.
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
            lastErrno = errno;
            close(fd);
            fd = -1;
            continue;
        }
        // A socket turns writable when connecting has failed as well as when it has succeeded.
        // SO_ERROR tells the two apart: 0 means connected.
        int soError = 0;
        socklen_t len = sizeof(soError);
        if (!deadline.waitFor(fd, POLLOUT)) {
            timedOut = true;
            soError = ETIMEDOUT;
        }
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
            soError = errno;
        }
        if (soError != 0) {
            lastErrno = soError;
            close(fd);
            fd = -1;
        }
    }
    // The loop walks this list, so it can be freed no earlier than here. If no address worked, the
    // message carries the error of the last one tried.
    freeaddrinfo(result);
    if (fd < 0) {
        *error = timedOut ? deadline.timedOut("connecting to " + address + ":" + std::to_string(port))
                          : "cannot connect to " + address + ":" + std::to_string(port) + ": " + strerror(lastErrno);
        return -1;
    }
    return fd;
}

// Takes the oldest error in OpenSSL's per-thread queue, usually the nearest to the cause, and
// drops the rest so that they do not show up in a later message.
std::string sslError()
{
    unsigned long e = ERR_get_error();
    if (e == 0) {
        return "TLS failure";
    }
    char text[256];
    ERR_error_string_n(e, text, sizeof(text));
    ERR_clear_error();
    return text;
}

// One connection: plain or TLS, closed on destruction. The socket stays
// non-blocking; every wait is bounded by the request's deadline.
class Channel {
public:
    explicit Channel(const Deadline& deadline) : deadline_(deadline) {}

    // Also cleans up after an open() or startTls() that stopped halfway, as each member is tested
    // first. The TLS shutdown writes to the socket and so must precede close(); SSL_set_fd leaves
    // the descriptor with us, so SSL_free does not close it.
    ~Channel()
    {
        if (ssl_ != nullptr) {
            // Non-blocking: a peer that does not read cannot hold us here.
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (ctx_ != nullptr) {
            SSL_CTX_free(ctx_);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
        // SSL_get_error looks at the thread's error queue, so an error left behind here could make
        // a later connection on this thread appear to fail.
        ERR_clear_error();
    }

    bool open(const std::string& address, uint16_t port, std::string* error)
    {
        fd_ = connectTo(address, port, deadline_, error);
        return fd_ >= 0;
    }

    // Needs a successful open() first, and must finish before any data is written. On failure the
    // half-built TLS objects stay in the members for the destructor to free.
    bool startTls(const ClientIdentity& id, const std::string& pinnedPem, std::string* error)
    {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (ctx_ == nullptr) {
            *error = sslError();
            return false;
        }
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        X509* cert = pemCertificate(id.certPem);
        EVP_PKEY* key = pemKey(id.keyPem);
        // The checks stop at the first failure, so a certificate or key that did not parse is not
        // passed on to OpenSSL. The last one makes sure that the key belongs to the certificate.
        bool loaded = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx_, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(ctx_, key) == 1 && SSL_CTX_check_private_key(ctx_) == 1;
        // The context holds its own references by now, so ours can go whether or not loading
        // worked. Both free functions accept null.
        X509_free(cert);
        EVP_PKEY_free(key);
        if (!loaded) {
            *error = "the client certificate or key is unusable: " + sslError();
            return false;
        }
        // Hosts present a self-signed certificate: trust is by pinning, below.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        ssl_ = SSL_new(ctx_);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
            *error = "TLS setup failed: " + sslError();
            return false;
        }
        // A non-blocking handshake needs several calls: each one goes as far as it can, then
        // waitAfter() waits for the direction it asks for.
        for (;;) {
            int rc = SSL_connect(ssl_);
            if (rc == 1) {
                break;
            }
            Wait wait = waitAfter(rc);
            if (wait == Wait::TimedOut) {
                *error = deadline_.timedOut("in the TLS handshake");
                return false;
            }
            if (wait == Wait::Failed) {
                *error = "TLS handshake failed: " + sslError();
                return false;
            }
        }
        // Runs after the handshake, when the peer's certificate is known, and before get() sends
        // its request. A pinned text that does not parse leaves pinned null, which counts as a
        // mismatch and not as having no pin.
        if (!pinnedPem.empty()) {
            X509* pinned = pemCertificate(pinnedPem);
            X509* peer = SSL_get1_peer_certificate(ssl_);
            bool same = pinned != nullptr && peer != nullptr && X509_cmp(pinned, peer) == 0;
            X509_free(pinned);
            X509_free(peer);
            if (!same) {
                *error = "the host's certificate is not the pinned one";
                return false;
            }
        }
        return true;
    }

    // Each call may take just part of the data, so done moves on by what was accepted. After a
    // wait nothing has moved, and SSL_write is repeated with the same pointer and length, as
    // OpenSSL requires of a retry.
    bool writeAll(const std::string& data, std::string* error)
    {
        size_t done = 0;
        while (done < data.size()) {
            int n;
            Wait wait;
            if (ssl_ != nullptr) {
                n = SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done));
                wait = n > 0 ? Wait::Ready : waitAfter(n);
            }
            else {
                n = static_cast<int>(send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL));
                wait = n > 0                                           ? Wait::Ready
                       : n < 0 && (errno == EAGAIN || errno == EINTR) ? waitUntil(POLLOUT)
                                                                       : Wait::Failed;
            }
            if (wait == Wait::TimedOut) {
                *error = deadline_.timedOut("sending the request");
                return false;
            }
            if (wait == Wait::Failed) {
                *error = "cannot send the request";
                return false;
            }
            if (n > 0) {
                done += static_cast<size_t>(n);
            }
        }
        return true;
    }

    // Up to size bytes; 0 at the end of the stream, -1 on failure and -2
    // when the deadline passed first.
    int readSome(char* buffer, int size)
    {
        for (;;) {
            Wait wait;
            if (ssl_ != nullptr) {
                int n = SSL_read(ssl_, buffer, size);
                if (n > 0) {
                    return n;
                }
                // The peer's orderly TLS close has to be picked out before waitAfter(), which
                // would treat it as a failure. A connection that drops without that close ends as
                // -1, not as 0.
                if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) {
                    return 0;
                }
                wait = waitAfter(n);
            }
            else {
                ssize_t n = recv(fd_, buffer, static_cast<size_t>(size), 0);
                if (n >= 0) {
                    return static_cast<int>(n);
                }
                wait = errno == EAGAIN || errno == EINTR ? waitUntil(POLLIN) : Wait::Failed;
            }
            if (wait == Wait::TimedOut) {
                return -2;
            }
            if (wait == Wait::Failed) {
                return -1;
            }
        }
    }

private:
    enum class Wait { Ready, TimedOut, Failed };

    Wait waitUntil(short events) const { return deadline_.waitFor(fd_, events) ? Wait::Ready : Wait::TimedOut; }

    // After a TLS call returned rc <= 0: wait for what it needs, or fail.
    Wait waitAfter(int rc) const
    {
        // What to wait for depends on TLS and not on the caller's operation: a write can need to
        // read first, and a read can need to write. SSL_get_error must directly follow the failed
        // call, before other OpenSSL calls on this thread.
        switch (SSL_get_error(ssl_, rc)) {
        case SSL_ERROR_WANT_READ:
            return waitUntil(POLLIN);
        case SSL_ERROR_WANT_WRITE:
            return waitUntil(POLLOUT);
        default:
            return Wait::Failed;
        }
    }

    // The BIO reads straight from pem's memory, so pem must outlive it, as it does here. The
    // caller owns the result, which is null when the text holds no readable certificate.
    static X509* pemCertificate(const std::string& pem)
    {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        return cert;
    }

    static EVP_PKEY* pemKey(const std::string& pem)
    {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        return key;
    }

    // A reference, so the Deadline must outlive the channel; get() declares it first for that
    // reason.
    const Deadline& deadline_;
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

std::string lowered(std::string text)
{
    for (auto& c : text) {
        // The cast to unsigned char matters: tolower is undefined for the negative values that a
        // plain char can hold.
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The Content-Length of lower-cased headers, or -1 when there is none.
long contentLength(const std::string& headers)
{
    // The leading line break keeps a longer name that ends in "content-length" from matching. The
    // 17 is the length of the search text, and strtol skips the space after it:
    // "\r\ncontent-length: 42" gives 42.
    size_t at = headers.find("\r\ncontent-length:");
    return at == std::string::npos ? -1 : strtol(headers.c_str() + at + 17, nullptr, 10);
}

// Undoes chunked transfer coding; false when the body is malformed.
bool dechunk(const std::string& in, std::string* out)
{
    // With "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, so the data starts at 3;
    // "hello" is appended, pos moves to 10, and the size 0 there ends the body. Whatever follows
    // the zero chunk is ignored. Input that stops before a zero chunk is malformed, and out may
    // then hold the chunks read so far.
    size_t pos = 0;
    out->clear();
    for (;;) {
        size_t lineEnd = in.find("\r\n", pos);
        if (lineEnd == std::string::npos) {
            return false;
        }
        char* end = nullptr;
        std::string sizeText = in.substr(pos, lineEnd - pos);
        // Parsing stops at the first character that is not a hex digit, so a chunk extension after
        // the size does no harm. The upper limit also keeps size + 2 below from overflowing.
        unsigned long size = strtoul(sizeText.c_str(), &end, 16);
        if (end == sizeText.c_str() || size > kMaxReply) {
            return false;
        }
        pos = lineEnd + 2;
        if (size == 0) {
            return true;
        }
        // The 2 is the line break that closes each chunk's data. pos does not pass in.size(), so
        // the subtraction cannot wrap.
        if (in.size() - pos < size + 2) {
            return false;
        }
        out->append(in, pos, size);
        pos += size + 2;
    }
}

// GET path?query; the body of a 200 reply.
bool get(const HostEndpoint& host, uint16_t port, const ClientIdentity* tlsIdentity, const std::string& target,
         int timeoutMs, std::string* body, std::string* error)
{
    // TLS writes to a host that already hung up must fail, not kill the process.
    static std::once_flag ignorePipe;
    std::call_once(ignorePipe, [] { signal(SIGPIPE, SIG_IGN); });
    const Deadline deadline(timeoutMs);
    Channel channel(deadline);
    if (!channel.open(host.address, port, error)) {
        return false;
    }
    if (tlsIdentity != nullptr && !channel.startTls(*tlsIdentity, host.pinnedServerCertPem, error)) {
        return false;
    }
    // An IPv6 address needs brackets to keep its colons apart from the port's: "fe80::1" becomes
    // "[fe80::1]:47989".
    std::string hostHeader = host.address.find(':') != std::string::npos ? "[" + host.address + "]" : host.address;
    // Asking the host to close matters for replies without a Content-Length, chunked ones
    // included, because the loop below reads those until the stream ends.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader + ":" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    if (!channel.writeAll(request, error)) {
        return false;
    }
    std::string reply;
    char buffer[16384];
    for (;;) {
        int n = channel.readSome(buffer, sizeof(buffer));
        if (n == -2) {
            *error = deadline.timedOut("waiting for the host's whole reply (" + std::to_string(reply.size()) +
                                       " bytes came)");
            return false;
        }
        if (n < 0) {
            *error = "no complete reply from the host";
            return false;
        }
        if (n == 0) {
            break;
        }
        reply.append(buffer, static_cast<size_t>(n));
        // The limit covers headers and body together and is checked after appending, so reply can
        // exceed it by up to one buffer before the request fails.
        if (reply.size() > kMaxReply) {
            *error = "the host's reply is too large";
            return false;
        }
        // Stop at a complete Content-Length body even if the host keeps the connection open.
        size_t headerEnd = reply.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
            long length = contentLength(lowered(reply.substr(0, headerEnd)));
            // The 4 is the blank line that ends the headers: with headerEnd at 100 and a length of
            // 50, reading stops once 154 bytes are there.
            if (length >= 0 && reply.size() - headerEnd - 4 >= static_cast<size_t>(length)) {
                break;
            }
        }
    }
    size_t headerEnd = reply.find("\r\n\r\n");
    int status = 0;
    // The minor version is read but not stored, so HTTP/1.0 and 1.1 both pass and sscanf counts
    // one value, the status.
    if (headerEnd == std::string::npos || sscanf(reply.c_str(), "HTTP/1.%*d %d", &status) != 1) {
        *error = "the host's reply is not HTTP";
        return false;
    }
    if (status != 200) {
        *error = "the host answered HTTP " + std::to_string(status);
        return false;
    }
    const std::string headers = lowered(reply.substr(0, headerEnd));
    std::string raw = reply.substr(headerEnd + 4);
    // Chunked coding goes before a Content-Length, which is then ignored. With neither header,
    // everything up to the end of the stream is the body.
    if (headers.find("transfer-encoding: chunked") != std::string::npos) {
        if (!dechunk(raw, body)) {
            *error = "malformed chunked reply";
            return false;
        }
    }
    else {
        long length = contentLength(headers);
        if (length >= 0) {
            // The stream can end before the promised length, say after 30 of 50 bytes. Bytes
            // beyond the length are cut off below.
            if (raw.size() < static_cast<size_t>(length)) {
                *error = "the host's reply ended early";
                return false;
            }
            raw.resize(static_cast<size_t>(length));
        }
        *body = raw;
    }
    return true;
}

// The root element's status_code must be 200.
bool statusOk(const std::string& xml, std::string* error)
{
    size_t root = xml.find("<root");
    if (root == std::string::npos) {
        *error = "the host's reply has no <root> element";
        return false;
    }
    // Limits the search to the root's opening tag, so that a status_code on an element inside it
    // is not mistaken for the reply's own.
    size_t close = xml.find('>', root);
    std::string attrs = xml.substr(root, close == std::string::npos ? std::string::npos : close - root);
    size_t at = attrs.find("status_code=\"");
    if (at == std::string::npos) {
        *error = "the host's reply has no status code";
        return false;
    }
    int code = atoi(attrs.c_str() + at + 13);
    if (code != 200) {
        size_t msg = attrs.find("status_message=\"");
        std::string message;
        if (msg != std::string::npos) {
            // The 16 is the length of status_message=" and the count runs up to the closing quote.
            // If that quote is missing, the count becomes huge and substr stops at the end of
            // attrs.
            message = attrs.substr(msg + 16, attrs.find('"', msg + 16) - msg - 16);
        }
        *error = "the host refused (" + std::to_string(code) + (message.empty() ? "" : ": " + message) + ")";
        return false;
    }
    return true;
}

// The uuid is drawn anew for each request, while uniqueid stays the same for the client.
std::string commonQuery(const ClientIdentity& id)
{
    unsigned char uuid[16];
    RAND_bytes(uuid, sizeof(uuid));
    char hex[33];
    for (int i = 0; i < 16; i++) {
        // Each turn writes two digits and a terminator that the next turn overwrites. The last one
        // lands at index 32, hence the 33 characters.
        snprintf(hex + 2 * i, 3, "%02x", uuid[i]);
    }
    return "uniqueid=" + id.uniqueId + "&uuid=" + hex;
}

} // namespace

// Binary mode keeps the bytes as they are. An empty file gives empty contents and true.
bool readFile(const std::string& path, std::string* contents)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    *contents = s.str();
    return true;
}

// Matches the bare opening tag, so an element with attributes is not found. The text comes back as
// it stands, with entities not decoded, and a missing element looks the same as an empty one.
std::string xmlText(const std::string& xml, const std::string& tag)
{
    std::string open = "<" + tag + ">";
    size_t start = xml.find(open);
    if (start == std::string::npos) {
        return {};
    }
    start += open.size();
    size_t end = xml.find("</" + tag + ">", start);
    return end == std::string::npos ? std::string() : xml.substr(start, end - start);
}

bool fetchServerInfo(const HostEndpoint& host, const ClientIdentity& id, HostInfo* info, std::string* error)
{
    std::string xml;
    if (!get(host, host.httpPort, nullptr, "/serverinfo?" + commonQuery(id), host.requestTimeoutMs, &xml, error) ||
        !statusOk(xml, error)) {
        return false;
    }
    info->appVersion = xmlText(xml, "appversion");
    info->gfeVersion = xmlText(xml, "GfeVersion");
    int https = atoi(xmlText(xml, "HttpsPort").c_str());
    // A missing or unreadable port gives 0 from atoi and so the fallback. The range is checked
    // before narrowing, as 70000 would otherwise wrap to 4464.
    info->httpsPort = static_cast<uint16_t>(https > 0 && https < 65536 ? https : 47984);
    std::string codecs = xmlText(xml, "ServerCodecModeSupport");
    // A host that does not report its codecs is taken to support H.264.
    info->codecModeSupport = codecs.empty() ? CODEC_MODE_H264 : atoi(codecs.c_str());
    const QString serverInfo = QString::fromStdString(xml);
    info->currentGame = NvXml::getCurrentGame(serverInfo);
    info->paired = xmlText(xml, "PairStatus") == "1";
    info->nvidiaHostSoftware = NvXml::isNvidiaHostSoftware(serverInfo);
    // Checked last, so info is already filled in when this fails; callers must go by the return
    // value.
    if (info->appVersion.empty()) {
        *error = "the host's serverinfo has no appversion";
        return false;
    }
    return true;
}

bool launchApp(const HostEndpoint& host, const HostInfo& info, const ClientIdentity& id, int appId,
               const STREAM_CONFIGURATION& config, std::string* rtspSessionUrl, std::string* error)
{
    const std::string query =
        launchQuery(info.nvidiaHostSoftware, appId, config, false, false, 0, false).toStdString();
    // Depends on currentGame as it was when info was fetched, so info should be recent. The query
    // is the same for both verbs.
    const std::string verb = info.currentGame != 0 ? "resume" : "launch";
    std::string xml;
    if (!get(host, info.httpsPort, &id, "/" + verb + "?" + commonQuery(id) + "&" + query, host.launchTimeoutMs, &xml,
             error) ||
        !statusOk(xml, error)) {
        return false;
    }
    *rtspSessionUrl = xmlText(xml, "sessionUrl0");
    // A reply without sessionUrl0 still succeeds and leaves the URL empty.
    return true;
}

int firstAppId(const HostEndpoint& host, const HostInfo& info, const ClientIdentity& id, std::string* error)
{
    std::string xml;
    if (!get(host, info.httpsPort, &id, "/applist?" + commonQuery(id), host.requestTimeoutMs, &xml, error) ||
        !statusOk(xml, error)) {
        return 0;
    }
    size_t app = xml.find("<App>");
    // Cutting the text at the first <App> keeps an ID that comes before it from being taken. An ID
    // that is missing or not a number gives 0, which is reported like an empty list.
    int appId = app == std::string::npos ? 0 : atoi(xmlText(xml.substr(app), "ID").c_str());
    if (appId == 0) {
        *error = "the host lists no application";
    }
    return appId;
}

bool quitApp(const HostEndpoint& host, const HostInfo& info, const ClientIdentity& id, std::string* error)
{
    std::string xml;
    // The status is examined once the request itself has worked, so error keeps the first reason.
    return get(host, info.httpsPort, &id, "/cancel?" + commonQuery(id), host.requestTimeoutMs, &xml, error) &&
           statusOk(xml, error);
}

} // namespace streamcheck
