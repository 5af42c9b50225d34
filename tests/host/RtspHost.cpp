/*
 * Answers RTSP requests over ENet, over TCP with AES-128-GCM frames, or over plain TCP, and
 * records each request it could parse. start opens the listening end and a service thread for the
 * configured transport. A TCP connection carries one request and one reply, while the ENet loop
 * gathers packets until a request is whole. Both loops get their answer from replyFor, which
 * stores the request under lock_ and lets a configured override replace the normal reply. stop
 * joins the thread before it closes what start opened.
 */
#include "RtspHost.h"

#include "EnetListen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace testhost {

namespace {

bool equalsIgnoreCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The sequence goes in lowest byte first, although the frame header carries it highest byte first.
// The direction byte, 'H' or 'C', keeps the IVs of host and client apart when their sequence
// numbers are equal.
void frameIv(unsigned char iv[12], uint32_t sequence, char direction)
{
    memset(iv, 0, 12);
    iv[0] = static_cast<unsigned char>(sequence);
    iv[1] = static_cast<unsigned char>(sequence >> 8);
    iv[2] = static_cast<unsigned char>(sequence >> 16);
    iv[3] = static_cast<unsigned char>(sequence >> 24);
    iv[10] = static_cast<unsigned char>(direction);
    iv[11] = 'R';
}

uint32_t be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Reads one request's bytes: headers up to the blank line, then as many body
// bytes as Content-length says.
bool readPlainRequest(int fd, std::string* out)
{
    std::string data;
    char buf[4096];
    // Has no meaning until headerEnd is known; the loop condition tests that first.
    size_t bodyNeeded = std::string::npos;
    size_t headerEnd = std::string::npos;
    while (true) {
        // The 4 is the blank line itself: headers ending at 100 with a 20-byte body need 124
        // bytes.
        if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + bodyNeeded) {
            *out = data;
            return true;
        }
        pollfd pfd = {fd, POLLIN, 0};
        // The five seconds limit each silence, not the whole request.
        if (poll(&pfd, 1, 5000) <= 0) {
            return false;
        }
        ssize_t got = recv(fd, buf, sizeof(buf), 0);
        // Zero means that the client closed before its request was complete.
        if (got <= 0) {
            return false;
        }
        data.append(buf, static_cast<size_t>(got));
        if (headerEnd == std::string::npos) {
            headerEnd = data.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                // Only the headers are parsed here, to learn the body length. Headers that do not
                // parse count as having no body; the caller's own parse then refuses them.
                auto request = parseRtspRequest(data.substr(0, headerEnd + 4));
                bodyNeeded = 0;
                if (request) {
                    const std::string* length = request->header("Content-length");
                    if (length != nullptr) {
                        bodyNeeded = std::stoul(*length);
                    }
                }
            }
        }
    }
}

// count is the total size out should reach, not the number of bytes to add. A second call can thus
// extend a header already read, and nothing beyond count is taken from the socket.
bool readExactly(int fd, std::string* out, size_t count)
{
    char buf[4096];
    while (out->size() < count) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 5000) <= 0) {
            return false;
        }
        ssize_t got = recv(fd, buf, std::min(sizeof(buf), count - out->size()), 0);
        if (got <= 0) {
            return false;
        }
        out->append(buf, static_cast<size_t>(got));
    }
    return true;
}

void sendAll(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a SIGPIPE that would end the process.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

} // namespace

// The first match wins. The pointer leads into this request's headers and is valid only as long as
// they are unchanged.
const std::string* RtspRequest::header(const std::string& name) const
{
    for (const auto& h : headers) {
        if (equalsIgnoreCase(h.first, name)) {
            return &h.second;
        }
    }
    return nullptr;
}

// Gives nothing when the blank line is missing, the first line has fewer than three words, or a
// header line lacks ": ". The body is whatever follows the blank line; its length is not compared
// with Content-length.
std::optional<RtspRequest> parseRtspRequest(const std::string& bytes)
{
    size_t headerEnd = bytes.find("\r\n\r\n");
    if (headerEnd == std::string::npos) {
        return std::nullopt;
    }
    RtspRequest request;
    request.raw = bytes;
    // Stops short of the blank line, since an empty line would fail the ": " test below.
    std::istringstream lines(bytes.substr(0, headerEnd));
    std::string line;
    if (!std::getline(lines, line)) {
        return std::nullopt;
    }
    // getline splits at the line feed and leaves the carriage return behind.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    std::istringstream first(line);
    if (!(first >> request.command >> request.target >> request.protocol)) {
        return std::nullopt;
    }
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        size_t colon = line.find(": ");
        if (colon == std::string::npos) {
            return std::nullopt;
        }
        // "CSeq: 3" has its colon at 4 and splits into "CSeq" and "3".
        request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    request.body = bytes.substr(headerEnd + 4);
    return request;
}

// H264 is listed in every case, and each flag adds one line. extra is appended as it is, so it has
// to bring its own line ends.
std::string describeBodyFor(bool hevc, bool av1, bool refPicInvalidation, const std::string& extra)
{
    std::string body = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Test Host\r\n";
    body += "a=rtpmap:96 H264/90000\r\n";
    if (hevc) {
        body += "a=fmtp:96 sprop-parameter-sets=AAAAAU\r\n";
    }
    if (av1) {
        body += "a=rtpmap:98 AV1/90000\r\n";
    }
    if (refPicInvalidation) {
        body += "a=x-nv-video[0].refPicInvalidation:1\r\n";
    }
    body += extra;
    return body;
}

RtspHost::RtspHost(RtspHostConfig config) : config_(std::move(config)) {}

RtspHost::~RtspHost()
{
    stop();
}

bool RtspHost::start()
{
    if (config_.transport == RtspTransport::ReliableUdp) {
        ENetHost* host = listenEnet(config_.bindAddress, 4, 1, &port_);
        if (host == nullptr) {
            return false;
        }
        // Must be set before the thread starts, because serveEnet reads it.
        enetHost_ = host;
        thread_ = std::thread([this] { serveEnet(); });
        return true;
    }

    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listenFd_ < 0) {
        return false;
    }
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    socklen_t len = sizeof(sin);
    // The port in sin is still 0, so the system picks a free one and getsockname writes the choice
    // back for port_. If any step fails, the socket is closed and start can be tried again.
    if (inet_pton(AF_INET, config_.bindAddress.c_str(), &sin.sin_addr) != 1 ||
        bind(listenFd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || listen(listenFd_, 8) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { serveTcp(); });
    return true;
}

// The service loops wait at most 50 ms at a time before they look at stopping_, but a TCP
// connection in progress is finished first. Closing only after the join keeps the thread from
// using a closed descriptor. A second call finds nothing left to do.
void RtspHost::stop()
{
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
    }
    if (enetHost_ != nullptr) {
        enet_host_destroy(static_cast<ENetHost*>(enetHost_));
        enetHost_ = nullptr;
    }
}

std::vector<RtspRequest> RtspHost::requests()
{
    // Returns a copy, so the caller can inspect it while the service thread adds more.
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

// Echoes the request's CSeq, or 0 when it has none. Commands other than DESCRIBE and SETUP get
// just the status line and that header.
std::string RtspHost::normalReply(const RtspRequest& request) const
{
    const std::string* cseq = request.header("CSeq");
    std::string headers = "CSeq: " + (cseq != nullptr ? *cseq : std::string("0")) + "\r\n";
    std::string body;
    // Matches by substring, audio first; a target that names neither audio nor video gets the
    // control port.
    auto portOf = [&](const std::string& target) -> uint16_t {
        if (target.find("audio") != std::string::npos) {
            return config_.audioPort;
        }
        if (target.find("video") != std::string::npos) {
            return config_.videoPort;
        }
        return config_.controlPort;
    };

    if (request.command == "DESCRIBE") {
        body = config_.describeBody;
        headers += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    else if (request.command == "SETUP") {
        headers += "Session: " + config_.session + "\r\n";
        headers += "Transport: server_port=" + std::to_string(portOf(request.target)) + "\r\n";
        // The extra SETUP headers appear only when a value is configured for that stream.
        if (request.target.find("audio") != std::string::npos && !config_.audioPing.empty()) {
            headers += "X-SS-Ping-Payload: " + config_.audioPing + "\r\n";
        }
        if (request.target.find("video") != std::string::npos && !config_.videoPing.empty()) {
            headers += "X-SS-Ping-Payload: " + config_.videoPing + "\r\n";
        }
        if (request.target.find("control") != std::string::npos && !config_.connectData.empty()) {
            headers += "X-SS-Connect-Data: " + config_.connectData + "\r\n";
        }
    }
    return "RTSP/1.0 200 OK\r\n" + headers + "\r\n" + body;
}

std::string RtspHost::replyFor(const RtspRequest& request, bool* overridden)
{
    {
        // The lock covers only the recording. It is released before the override runs, so the
        // override may call requests() without a deadlock.
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(request);
    }
    *overridden = false;
    if (config_.overrideReply) {
        auto reply = config_.overrideReply(request);
        if (reply) {
            *overridden = true;
            return *reply;
        }
    }
    return normalReply(request);
}

// The frame is a 4-byte type and length, a 4-byte sequence, the 16-byte tag and then the
// ciphertext, which is as long as the plaintext.
std::string sealRtspFrame(const unsigned char key[16], const std::string& plaintext, uint32_t sequence,
                          char direction)
{
    unsigned char iv[12];
    frameIv(iv, sequence, direction);
    std::string frame(24 + plaintext.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(frame.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out + 24, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                      static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx, out + 24 + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + 8);
    EVP_CIPHER_CTX_free(ctx);
    // The top bit marks an encrypted frame and the other 31 hold the plaintext length. 300 bytes
    // give 0x8000012C, written as 80 00 01 2C.
    uint32_t typeAndLength = static_cast<uint32_t>(plaintext.size()) | 0x80000000u;
    for (int i = 0; i < 4; i++) {
        out[i] = static_cast<unsigned char>(typeAndLength >> (24 - 8 * i));
        out[4 + i] = static_cast<unsigned char>(sequence >> (24 - 8 * i));
    }
    return frame;
}

std::string RtspHost::seal(const std::string& plaintext, uint32_t sequence)
{
    return sealRtspFrame(config_.key, plaintext, sequence, 'H');
}

// plaintext is filled before the tag has been checked, so its content counts only when the result
// is true.
bool RtspHost::open(const std::string& frame, std::string* plaintext)
{
    const auto* in = reinterpret_cast<const unsigned char*>(frame.data());
    // The size test comes first because be32 reads four bytes.
    if (frame.size() < 24 || !(be32(in) & 0x80000000u)) {
        return false;
    }
    uint32_t length = be32(in) & 0x7FFFFFFFu;
    if (frame.size() != 24 + length) {
        return false;
    }
    unsigned char iv[12];
    // Built with 'C', so only a client's frames open; one sealed by seal has another IV and fails.
    frameIv(iv, be32(in + 4), 'C');
    plaintext->assign(length, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, config_.key, iv);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plaintext->data()), &len, in + 24,
                      static_cast<int>(length));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(in + 8));
    bool ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plaintext->data()) + len, &len) > 0;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// Any failure returns without a reply, and the client then just sees the connection close.
void RtspHost::handleTcpConnection(int fd)
{
    std::string bytes;
    std::string plaintext;
    if (config_.transport == RtspTransport::EncryptedTcp) {
        if (!readExactly(fd, &bytes, 24)) {
            return;
        }
        // Masks off the type bit, leaving the number of bytes that follow the 24-byte header.
        uint32_t length = be32(reinterpret_cast<const unsigned char*>(bytes.data())) & 0x7FFFFFFFu;
        if (!readExactly(fd, &bytes, 24 + length) || !open(bytes, &plaintext)) {
            return;
        }
    }
    else {
        if (!readPlainRequest(fd, &bytes)) {
            return;
        }
        plaintext = bytes;
    }
    auto request = parseRtspRequest(plaintext);
    if (!request) {
        return;
    }
    // Keeps the bytes as they came off the wire, which on the encrypted transport means the sealed
    // frame. This has to precede replyFor, which stores a copy of the request.
    request->raw = bytes;
    bool overridden = false;
    std::string reply = replyFor(*request, &overridden);
    // An override goes out exactly as given, even on the encrypted transport; one that wants a
    // sealed frame has to seal it itself.
    if (config_.transport == RtspTransport::EncryptedTcp && !overridden) {
        reply = seal(reply, ++replySequence_);
    }
    sendAll(fd, reply);
}

void RtspHost::serveTcp()
{
    while (!stopping_) {
        pollfd pfd = {listenFd_, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) {
            continue;
        }
        int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        // Connections are served one after another, so replySequence_ is touched by this thread
        // alone.
        handleTcpConnection(fd);
        // The client reads until the host closes.
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
}

void RtspHost::serveEnet()
{
    auto* host = static_cast<ENetHost*>(enetHost_);
    // Bytes received so far for the current request. bodyNeeded is not zero only while the headers
    // are known and the body is still awaited.
    std::string pending;
    size_t bodyNeeded = 0;
    while (!stopping_) {
        ENetEvent event;
        if (enet_host_service(host, &event, 50) <= 0) {
            continue;
        }
        if (event.type != ENET_EVENT_TYPE_RECEIVE) {
            continue;
        }
        pending.append(reinterpret_cast<const char*>(event.packet->data), event.packet->dataLength);
        enet_packet_destroy(event.packet);
        if (bodyNeeded == 0) {
            auto head = parseRtspRequest(pending);
            // The headers must arrive whole in one packet; anything that does not parse is thrown
            // away.
            if (!head) {
                pending.clear();
                continue;
            }
            const std::string* length = head->header("Content-length");
            bodyNeeded = length != nullptr ? std::stoul(*length) : 0;
            // Body bytes that came along with the headers. If they are too few, both variables are
            // kept and the loop waits for another packet.
            size_t have = pending.size() - (pending.find("\r\n\r\n") + 4);
            if (have < bodyNeeded) {
                continue;
            }
        }
        auto request = parseRtspRequest(pending);
        // Cleared before the reply, so that the next packet starts a new request even when this
        // one is refused.
        pending.clear();
        bodyNeeded = 0;
        if (!request) {
            continue;
        }
        bool overridden = false;
        std::string reply = replyFor(*request, &overridden);
        // DESCRIBE replies travel as headers and body in two packets.
        std::string body;
        // An overridden reply is left in one packet.
        if (request->command == "DESCRIBE" && !overridden) {
            size_t split = reply.find("\r\n\r\n");
            if (split != std::string::npos) {
                body = reply.substr(split + 4);
                reply = reply.substr(0, split + 4);
            }
        }
        enet_peer_send(event.peer, 0, enet_packet_create(reply.data(), reply.size(), ENET_PACKET_FLAG_RELIABLE));
        if (!body.empty()) {
            enet_peer_send(event.peer, 0, enet_packet_create(body.data(), body.size(), ENET_PACKET_FLAG_RELIABLE));
        }
        // Sends now instead of leaving it to the next service call, which would not come if stop
        // was requested meanwhile.
        enet_host_flush(host);
    }
}

} // namespace testhost
