/*
 * Runs a small HTTP and HTTPS server: one accept thread polls both listening sockets and gives
 * each connection its own thread, which reads a single request, asks handle() for the reply, sends
 * it and closes. handle() looks at overrides first, then registered handlers, then the built-in
 * commands, using state that the setters change under the same mutex. Shutdown goes through a pipe
 * whose byte is never read, so it stays readable for whichever threads poll it. The certificates
 * are generated at run time with OpenSSL and kept for the life of the process.
 */
#include "ControlHost.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace testhost {

namespace {

// Copies the text out, because BIO_get_mem_data only lends a pointer into the BIO's buffer, which
// goes when the BIO is freed. The length is passed along since that buffer is not NUL-terminated.
std::string bioText(BIO* bio)
{
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

// The raw key and cert are owned but have no destructor, and a copy shares them.
// selfSignedCredentials() frees them once it has the PEM text; the CA and the loopback leaf keep
// theirs.
struct Made {
    TlsCredentials creds;
    EVP_PKEY* key;
    X509* cert;
};

// issuer is the certificate itself when self-signed. value uses OpenSSL's config syntax, where a
// leading "critical," marks the extension critical. Throws when OpenSSL cannot parse it.
void addExt(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        throw std::runtime_error("bad extension");
    }
    // The certificate stores its own copy, so ext is still ours to free; -1 appends it at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Keys and certificates stay alive for the whole test process.
Made makeCert(const std::string& cn, const Made* issuer, bool isCa, bool loopbackNames)
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, the version that may carry extensions.
    X509_set_version(cert, 2);
    // Counts across all certificates, so no two from the CA share a serial. It has no lock of its
    // own; callers hold g_credsMutex.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Valid from an hour ago, so a peer whose clock runs a little behind still accepts it, until
    // 365 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 365);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    // Without an issuer the subject name is also the issuer name, and the key below signs its own
    // certificate.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert) : name);
    X509* issuerCert = issuer ? issuer->cert : cert;
    if (isCa) {
        addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // A client connecting by address compares it with the IP entries here, not with the common
    // name, so both forms are listed.
    if (loopbackNames) {
        addExt(cert, issuerCert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExt(cert, issuerCert, NID_ext_key_usage, "serverAuth");
    }
    // The signature covers everything set above, so it has to come last: a field or extension
    // changed afterwards would make it invalid.
    X509_sign(cert, issuer ? issuer->key : key, EVP_sha256());

    BIO* certBio = BIO_new(BIO_s_mem());
    BIO* keyBio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certBio, cert);
    // No cipher and no passphrase: the key is written unencrypted, so useCredentials() can load it
    // without a prompt.
    PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
    Made made{{bioText(certBio), bioText(keyBio)}, key, cert};
    BIO_free(certBio);
    BIO_free(keyBio);
    return made;
}

// Guards the credentials cache, the serial counter and the lazily made CA and leaf. It is not
// recursive, so makeCert() and caMade(), which run with it held, must not lock it.
std::mutex g_credsMutex;

// Call with g_credsMutex held. The CA is made on first use and its key is kept, because signing
// the loopback leaf needs it.
const Made& caMade()
{
    static const Made ca = makeCert("Quorvalen Test CA", nullptr, true, false);
    return ca;
}

// Each input character is looked at once, so the ampersand that an escape brings in is not escaped
// again. Apostrophes pass through, which is fine in element text.
std::string xmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Codes not listed get a filler reason phrase, so 503 gives "503 Status" and an override may use
// any number.
std::string statusLine(int status)
{
    switch (status) {
    case 200: return "200 OK";
    case 301: return "301 Moved Permanently";
    case 302: return "302 Found";
    case 401: return "401 Unauthorized";
    case 404: return "404 Not Found";
    default: return std::to_string(status) + " Status";
    }
}

// Listens on address at *port (0: a free one, written back).
int listenOn(const std::string& address, uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int one = 1;
    // Lets a fixed port be bound again while connections from an earlier run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    socklen_t len = sizeof(addr);
    // inet_pton takes only dotted IPv4, so a host name fails here. getsockname comes after bind
    // and overwrites addr with the port really assigned, which is how a requested 0 becomes a
    // usable number.
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// Splits at the first '=' only, so "a=b=c" gives a the value "b=c", and an item without '=' gets
// an empty value. A repeated name keeps its last value. Percent escapes are left as they are.
std::map<std::string, std::string> parseQuery(const std::string& query)
{
    std::map<std::string, std::string> params;
    std::stringstream ss(query);
    std::string item;
    while (std::getline(ss, item, '&')) {
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            params[item] = "";
        }
        else {
            params[item.substr(0, eq)] = item.substr(eq + 1);
        }
    }
    return params;
}

} // namespace

// The returned reference points into a static std::map, whose entries do not move when others are
// added, so it stays valid for later callers.
const TlsCredentials& selfSignedCredentials(const std::string& commonName)
{
    std::lock_guard<std::mutex> lock(g_credsMutex);
    static std::map<std::string, TlsCredentials> cache;
    auto it = cache.find(commonName);
    if (it == cache.end()) {
        // Only the PEM text is cached, so the OpenSSL objects can be freed at once.
        Made made = makeCert(commonName, nullptr, false, false);
        it = cache.emplace(commonName, made.creds).first;
        EVP_PKEY_free(made.key);
        X509_free(made.cert);
    }
    return it->second;
}

const TlsCredentials& testCa()
{
    std::lock_guard<std::mutex> lock(g_credsMutex);
    return caMade().creds;
}

const TlsCredentials& caSignedLoopbackCredentials()
{
    std::lock_guard<std::mutex> lock(g_credsMutex);
    // Calls caMade(), not testCa(), which would lock g_credsMutex a second time. The CA is created
    // here if nobody has asked for it yet.
    static const Made leaf = makeCert("localhost", &caMade(), false, true);
    return leaf.creds;
}

// extra is inserted unescaped right after the root tag, ahead of the built-in elements. A non-zero
// runningGame gives the busy state and is repeated in currentgame. httpsPort appears for Gfe and
// Sunshine; GfeLegacy has no such element.
std::string ControlHost::serverInfoFor(HostGeneration g, const std::string& extra, bool paired, int runningGame,
                                       uint16_t httpsPort)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\">" + extra;
    const bool busy = runningGame != 0;
    switch (g) {
    case HostGeneration::Gfe:
        xml += "<hostname>GFE-HOST</hostname><appversion>7.1.431.0</appversion>"
               "<GfeVersion>3.23.0.74</GfeVersion><uniqueid>0A1B2C3D4E5F60718293A4B5C6D7E8F9</uniqueid>"
               "<HttpsPort>" + std::to_string(httpsPort) + "</HttpsPort><ExternalPort>47989</ExternalPort>"
               "<MaxLumaPixelsHEVC>1869449984</MaxLumaPixelsHEVC><mac>AA:BB:CC:DD:EE:01</mac>"
               "<LocalIP>192.168.1.10</LocalIP><ServerCodecModeSupport>259</ServerCodecModeSupport>"
               "<SupportedDisplayMode><DisplayMode><Width>1920</Width><Height>1080</Height>"
               "<RefreshRate>60</RefreshRate></DisplayMode><DisplayMode><Width>1280</Width><Height>720</Height>"
               "<RefreshRate>120</RefreshRate></DisplayMode></SupportedDisplayMode>"
               "<gputype>GeForce RTX 3080</gputype>";
        xml += std::string("<state>") + (busy ? "MJOLNIR_STATE_SERVER_BUSY" : "MJOLNIR_STATE_SERVER_AVAILABLE") +
               "</state>";
        break;
    case HostGeneration::Sunshine:
        xml += "<hostname>sunshine-host</hostname><appversion>7.1.431.-1</appversion>"
               "<GfeVersion>3.23.0.74</GfeVersion><uniqueid>9F6C1D1E-2B3A-4C5D-8E9F-0A1B2C3D4E5F</uniqueid>"
               "<HttpsPort>" + std::to_string(httpsPort) + "</HttpsPort><ExternalPort>47989</ExternalPort>"
               "<MaxLumaPixelsHEVC>1869449984</MaxLumaPixelsHEVC><mac>AA:BB:CC:DD:EE:02</mac>"
               "<LocalIP>192.168.1.20</LocalIP><ServerCodecModeSupport>3843</ServerCodecModeSupport>"
               "<SupportedDisplayMode><DisplayMode><Width>3840</Width><Height>2160</Height>"
               "<RefreshRate>60</RefreshRate></DisplayMode></SupportedDisplayMode>"
               "<gputype>Open-Source Host GPU</gputype>";
        xml += std::string("<state>") + (busy ? "SUNSHINE_SERVER_BUSY" : "SUNSHINE_SERVER_FREE") + "</state>";
        break;
    case HostGeneration::GfeLegacy:
        xml += "<hostname>OLD-GFE</hostname><appversion>5.0.1.0</appversion>"
               "<GfeVersion>2.11.2.46</GfeVersion><uniqueid>00112233445566778899AABBCCDDEEFF</uniqueid>"
               "<mac>AA:BB:CC:DD:EE:03</mac><LocalIP>192.168.1.30</LocalIP>";
        xml += std::string("<state>") + (busy ? "MJOLNIR_STATE_SERVER_BUSY" : "MJOLNIR_STATE_SERVER_AVAILABLE") +
               "</state>";
        break;
    }
    xml += "<PairStatus>" + std::string(paired ? "1" : "0") + "</PairStatus>";
    xml += "<currentgame>" + std::to_string(runningGame) + "</currentgame>";
    xml += "</root>";
    return xml;
}

// The context takes its own references to the certificate and key, so both are freed here on
// success too. The free functions accept null, which lets every outcome share one cleanup path.
bool useCredentials(SSL_CTX* ctx, const TlsCredentials& creds)
{
    BIO* certBio = BIO_new_mem_buf(creds.certPem.data(), static_cast<int>(creds.certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(creds.keyPem.data(), static_cast<int>(creds.keyPem.size()));
    X509* cert = certBio != nullptr ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = keyBio != nullptr ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    const bool ok = ctx != nullptr && cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!ok) {
        // OpenSSL's error queue belongs to the thread; entries left in it could be mistaken for
        // the cause of a later failure.
        ERR_clear_error();
    }
    return ok;
}

// The credentials are cached by name, so later hosts in the process reuse the first one's key
// instead of generating another.
ControlHost::ControlHost()
{
    serverCreds_ = selfSignedCredentials("Quorvalen Test Host");
}

// The threads capture this, and destroying a joinable std::thread ends the process, so they must
// be joined before the members go.
ControlHost::~ControlHost()
{
    stop();
}

void ControlHost::setGeneration(HostGeneration g)
{
    std::lock_guard<std::mutex> lock(mutex_);
    generation_ = g;
}

void ControlHost::addPairedClient(const std::string& certPem)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pairedClients_.push_back(certPem);
}

// Compares the PEM text exactly and drops every duplicate. A connection copies the list before its
// handshake, so sessions already set up are not affected.
void ControlHost::removePairedClient(const std::string& certPem)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pairedClients_.erase(std::remove(pairedClients_.begin(), pairedClients_.end(), certPem), pairedClients_.end());
}

// An empty handler removes the registration and brings the built-in reply back.
void ControlHost::setCommandHandler(const std::string& command, CommandHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (handler) {
        handlers_[command] = std::move(handler);
    }
    else {
        handlers_.erase(command);
    }
}

void ControlHost::setApps(std::vector<HostApp> apps)
{
    std::lock_guard<std::mutex> lock(mutex_);
    apps_ = std::move(apps);
}

void ControlHost::setRunningGame(int appId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    runningGame_ = appId;
}

void ControlHost::setCancelIgnored(bool ignored)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cancelIgnored_ = ignored;
}

void ControlHost::setBoxArt(std::string bytes, std::string contentType)
{
    std::lock_guard<std::mutex> lock(mutex_);
    boxArt_ = std::move(bytes);
    boxArtType_ = std::move(contentType);
}

void ControlHost::setServerInfoExtra(std::string xml)
{
    std::lock_guard<std::mutex> lock(mutex_);
    serverInfoExtra_ = std::move(xml);
}

void ControlHost::setPlainServerInfoForgery(std::string xml)
{
    std::lock_guard<std::mutex> lock(mutex_);
    plainServerInfoForgery_ = std::move(xml);
}

// Overrides are looked up before handlers and before the pairing check, so an unpaired client gets
// this reply too.
void ControlHost::setOverride(const std::string& command, HttpReply reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_[command] = std::move(reply);
}

void ControlHost::clearOverrides()
{
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_.clear();
}

std::vector<HttpRequest> ControlHost::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void ControlHost::clearRequests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

bool ControlHost::start()
{
    startError_.clear();
    // A host whose own certificate does not load would fail every handshake: refuse to start instead.
    SSL_CTX* probe = SSL_CTX_new(TLS_server_method());
    const bool usable = useCredentials(probe, serverCredentials());
    SSL_CTX_free(probe);
    if (!usable) {
        startError_ = "the host's TLS certificate or key is unusable";
        return false;
    }
    // The chosen ports are written back to the members, so a later start() asks for the same ones
    // unless setBindAddress() is called in between.
    httpFd_ = listenOn(bindAddress_, &httpPort_);
    httpsFd_ = listenOn(bindAddress_, &httpsPort_);
    if (httpFd_ < 0 || httpsFd_ < 0 || pipe2(wakePipe_, O_CLOEXEC) != 0) {
        startError_ = "cannot listen on " + bindAddress_;
        // Whatever did not open still holds -1, so stop() closes just what did.
        stop();
        return false;
    }
    // Must be cleared before the thread exists: an earlier stop() leaves it true, and acceptLoop()
    // would return at once.
    stopping_ = false;
    acceptThread_ = std::thread([this]() { acceptLoop(); });
    return true;
}

// The order matters. Once the accept thread is joined no connection can be added; then open
// sockets are shut down to wake blocked threads, those threads are joined, and only then are the
// descriptors they poll closed. A second call finds nothing to join and every descriptor at -1.
void ControlHost::stop()
{
    stopping_ = true;
    if (wakePipe_[1] >= 0) {
        char c = 0;
        (void)!write(wakePipe_[1], &c, 1);
    }
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    {
        // Held only for this loop: each connection thread takes the same mutex to remove its
        // descriptor, so joining with it held would deadlock. The sockets are shut down, not
        // closed, since their threads still own them.
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : openFds_) {
            shutdown(fd, SHUT_RDWR);
        }
    }
    for (std::thread& t : connections_) {
        t.join();
    }
    connections_.clear();
    for (int* fd : {&httpFd_, &httpsFd_, &wakePipe_[0], &wakePipe_[1]}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

void ControlHost::acceptLoop()
{
    while (!stopping_) {
        pollfd fds[3] = {{httpFd_, POLLIN, 0}, {httpsFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        // A failed poll, for example one interrupted by a signal, is simply tried again.
        if (poll(fds, 3, -1) < 0) {
            continue;
        }
        if (fds[2].revents != 0) {
            break;
        }
        for (int i = 0; i < 2; i++) {
            if ((fds[i].revents & POLLIN) == 0) {
                continue;
            }
            int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            // A peer that stalls for 30 seconds makes the blocked read or write fail, which lets
            // its thread finish.
            timeval tv{30, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            {
                // Registered before the thread starts, so stop() can find the socket and the
                // thread's own removal cannot come before the insertion.
                std::lock_guard<std::mutex> lock(mutex_);
                openFds_.push_back(fd);
            }
            bool https = i == 1;
            // connections_ needs no lock: stop() touches it only after joining this thread.
            // Finished threads stay in the list until then.
            connections_.emplace_back([this, fd, https]() { serveConnection(fd, https); });
        }
    }
}

// Each parsed request is recorded first, whatever answer it gets, so requests() also shows those
// that were overridden or refused.
HttpReply ControlHost::handle(const HttpRequest& request)
{
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(request);

    // Drops the leading slash: "/applist" becomes "applist", the form used as key for overrides
    // and handlers.
    std::string command = request.path.empty() ? "" : request.path.substr(1);
    auto ov = overrides_.find(command);
    if (ov != overrides_.end()) {
        return ov->second;
    }
    auto handler = handlers_.find(command);
    if (handler != handlers_.end()) {
        // Copied while the lock is held, because once it is released setCommandHandler() may
        // replace or erase the map entry.
        CommandHandler serve = handler->second;
        lock.unlock();
        return serve(request);
    }

    // Plain HTTP never counts as paired, so there serverinfo reports PairStatus 0 and the other
    // built-in commands are refused.
    const bool paired = request.https && request.clientVerified;
    HttpReply reply;
    if (command == "serverinfo") {
        // The client reads the first element of a name, so forged ones win.
        const std::string extra = request.https ? serverInfoExtra_ : plainServerInfoForgery_ + serverInfoExtra_;
        reply.body = serverInfoFor(generation_, extra, paired, runningGame_, httpsPort_);
        return reply;
    }
    if (!paired) {
        // The refusal is in the XML only; the HTTP status stays 200.
        reply.body = "<root status_code=\"401\" status_message=\"The client is not authorized. Certificate "
                     "verification failed.\"/>";
        return reply;
    }
    if (command == "applist") {
        reply.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><root status_code=\"200\">";
        for (const HostApp& app : apps_) {
            reply.body += "<App><IsHdrSupported>" + std::string(app.hdr ? "1" : "0") + "</IsHdrSupported>" +
                          "<AppTitle>" + xmlEscape(app.title) + "</AppTitle><ID>" + std::to_string(app.id) +
                          "</ID></App>";
        }
        reply.body += "</root>";
    }
    else if (command == "appasset") {
        reply.contentType = boxArtType_;
        reply.body = boxArt_;
    }
    else if (command == "launch" || command == "resume") {
        auto appid = request.params.find("appid");
        if (command == "launch" && appid != request.params.end()) {
            // Text that is not a number gives 0, which means no game is running. A resume, or a
            // launch without appid, leaves the current value alone.
            runningGame_ = std::atoi(appid->second.c_str());
        }
        reply.body = "<root status_code=\"200\"><sessionUrl0>rtsp://127.0.0.1:48010</sessionUrl0>" +
                     std::string(command == "launch" ? "<gamesession>1</gamesession>" : "<resume>1</resume>") +
                     "</root>";
    }
    else if (command == "cancel") {
        if (!cancelIgnored_) {
            runningGame_ = 0;
        }
        reply.body = "<root status_code=\"200\"><cancel>1</cancel></root>";
    }
    else {
        reply.httpStatus = 404;
        reply.body = "";
    }
    return reply;
}

void ControlHost::serveConnection(int fd, bool https)
{
    // A write to a client that went fails here with EPIPE rather than ending
    // the test process (OpenSSL writes without MSG_NOSIGNAL).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask is per thread, so the rest of the process keeps its own SIGPIPE handling.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    HttpRequest request;
    request.https = https;

    // Captures ssl by reference, because the session is created further down.
    auto readSome = [&](char* buf, int len) -> int {
        return https ? SSL_read(ssl, buf, len) : static_cast<int>(recv(fd, buf, static_cast<size_t>(len), 0));
    };
    // Closes the connection; stop() must not shut down a number reused since.
    auto forget = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
        }
        close(fd);
    };
    // Stops quietly at the first failed write; callers learn nothing and go on to close the
    // connection.
    auto writeAll = [&](const std::string& data, int trickleIntervalMs) {
        size_t off = 0;
        while (off < data.size()) {
            // The first byte goes out without a wait, so 3 bytes at 100 ms take about 200 ms.
            if (trickleIntervalMs > 0 && off > 0) {
                // Wakes early only for stop().
                pollfd p{wakePipe_[0], POLLIN, 0};
                if (stopping_ || poll(&p, 1, trickleIntervalMs) != 0) {
                    return;
                }
            }
            // Capped at 65536 bytes so that the length always fits the int SSL_write takes.
            int chunk = trickleIntervalMs > 0 ? 1 : static_cast<int>(std::min<size_t>(data.size() - off, 1 << 16));
            int n = https ? SSL_write(ssl, data.data() + off, chunk)
                          : static_cast<int>(send(fd, data.data() + off, static_cast<size_t>(chunk), MSG_NOSIGNAL));
            if (n <= 0) {
                return;
            }
            off += static_cast<size_t>(n);
        }
    };

    if (https) {
        TlsCredentials creds;
        std::vector<std::string> paired;
        TlsVersion version;
        {
            // The handshake works on a snapshot, so the lock is not held during network calls and
            // a change made meanwhile applies to the next connection.
            std::lock_guard<std::mutex> lock(mutex_);
            creds = serverCreds_;
            paired = pairedClients_;
            version = tlsVersion_;
        }
        ctx = SSL_CTX_new(TLS_server_method());
        int proto = version == TlsVersion::Tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
        // Equal minimum and maximum pin the version: a client that does not offer it fails the
        // handshake.
        SSL_CTX_set_min_proto_version(ctx, proto);
        SSL_CTX_set_max_proto_version(ctx, proto);
        if (ctx == nullptr || !useCredentials(ctx, creds)) {
            // Checked at start; only changed credentials can get here.
            SSL_CTX_free(ctx);
            forget();
            return;
        }
        // Each paired certificate becomes a trust anchor, which is how a self-signed client
        // certificate passes verification. Text that does not parse is skipped. The store takes
        // its own reference, so c is freed here.
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        for (const std::string& pem : paired) {
            BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
            X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
            if (c != nullptr) {
                X509_STORE_add_cert(store, c);
                X509_free(c);
            }
            BIO_free(b);
        }
        // Like the real hosts: a client we did not pair with gets no session.
        if (requireClientCert_) {
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // On failure, SSL_free leaves the socket open, since SSL_set_fd does not hand over
        // ownership; forget() closes it.
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            forget();
            return;
        }
        X509* peer = SSL_get1_peer_certificate(ssl);
        // The verify result is also X509_V_OK when the client sent no certificate, so the peer has
        // to be checked as well.
        request.clientVerified = peer != nullptr && SSL_get_verify_result(ssl) == X509_V_OK;
        X509_free(peer);
    }

    std::string data;
    char buf[4096];
    // Searches all the data each time, so a blank line split over two reads is still found. The
    // limit is tested before a read, so data may end up to one buffer beyond it. Nothing waits for
    // a request body.
    while (data.find("\r\n\r\n") == std::string::npos && data.size() < 65536) {
        int n = readSome(buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        data.append(buf, static_cast<size_t>(n));
    }

    // A client that leaves, times out or exceeds the limit before the blank line gets no reply and
    // is not recorded.
    if (data.find("\r\n\r\n") != std::string::npos) {
        request.raw = data;
        std::string line = data.substr(0, data.find("\r\n"));
        size_t sp1 = line.find(' ');
        // For "GET /launch?appid=5 HTTP/1.1" the spaces are at 3 and 19, so the target is the 15
        // characters from 4, "/launch?appid=5". Its '?' at 7 splits it into the path "/launch" and
        // the query "appid=5".
        size_t sp2 = line.find(' ', sp1 + 1);
        request.method = line.substr(0, sp1);
        std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t q = target.find('?');
        request.path = target.substr(0, q);
        if (q != std::string::npos) {
            request.query = target.substr(q + 1);
        }
        request.params = parseQuery(request.query);

        HttpReply reply = handle(request);
        if (reply.silent) {
            pollfd p{wakePipe_[0], POLLIN, 0};
            // Holds the connection open until stop(), which sets the flag and makes the pipe
            // readable.
            while (!stopping_ && poll(&p, 1, 100) == 0) {
            }
        }
        else if (reply.closeWithoutReply) {
            if (ssl != nullptr) {
                // Frees the session without SSL_shutdown, so the client sees the connection end
                // with no close_notify. Clearing ssl keeps the cleanup at the end from freeing it
                // again.
                SSL_free(ssl);
                SSL_CTX_free(ctx);
                ssl = nullptr;
            }
        }
        else if (!reply.raw.empty() || reply.endless != HttpReply::Endless::None) {
            writeAll(reply.raw, reply.trickleIntervalMs);
            std::string more;
            if (reply.endless == HttpReply::Endless::HeaderLines) {
                // Batches 64 lines of 1011 bytes, 64704 in all, so that each write carries many of
                // them.
                for (int i = 0; i < 64; i++) {
                    more += "X-Flood: " + std::string(1000, 'a') + "\r\n";
                }
            }
            else if (reply.endless == HttpReply::Endless::Chunks) {
                for (int i = 0; i < 16; i++) {
                    // Chunk sizes are hexadecimal: the "1000" line announces the 4096 bytes
                    // (0x1000) that follow.
                    more += "1000\r\n" + std::string(0x1000, 'b') + "\r\n";
                }
            }
            // Ends when a write fails: the client has gone.
            while (!more.empty() && !stopping_) {
                int n = https ? SSL_write(ssl, more.data(), static_cast<int>(more.size()))
                              : static_cast<int>(send(fd, more.data(), more.size(), MSG_NOSIGNAL));
                if (n <= 0) {
                    break;
                }
            }
        }
        else {
            std::string head = "HTTP/1.1 " + statusLine(reply.httpStatus) + "\r\nContent-Type: " +
                               reply.contentType + "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                               "\r\nConnection: close\r\n";
            // For redirects the body doubles as the target address, and it is still sent as the
            // body too.
            if (reply.httpStatus == 301 || reply.httpStatus == 302) {
                head += "Location: " + reply.body + "\r\n";
            }
            writeAll(head + "\r\n" + reply.body, reply.trickleIntervalMs);
        }
    }

    if (ssl != nullptr) {
        // Sends close_notify, so the client can tell a complete reply from a cut one, and does not
        // wait for the client's own. This needs the socket, so it comes before forget().
        SSL_shutdown(ssl);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    forget();
}

} // namespace testhost
