// The host side of the RTSP handshake for the loopback test host: answers
// OPTIONS, DESCRIBE, SETUP, ANNOUNCE and PLAY over plain TCP, AES-GCM framed
// TCP or the reliable-UDP transport, and records what the client sent.
// Written from what the client sends and expects; it parses requests with
// its own code so the client's parser is never checked against itself.
#pragma once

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

struct RtspRequest {
    std::string command;
    std::string target;
    std::string protocol;
    // Header names as sent, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Bytes as they arrived (before decryption for the encrypted transport).
    std::string raw;

    const std::string* header(const std::string& name) const;
};

enum class RtspTransport { Tcp, EncryptedTcp, ReliableUdp };

struct RtspHostConfig {
    RtspTransport transport = RtspTransport::Tcp;
    // IPv4 address to listen on.
    std::string bindAddress = "127.0.0.1";
    // The DESCRIBE body.
    std::string describeBody;
    uint16_t audioPort = 48000;
    uint16_t videoPort = 47998;
    uint16_t controlPort = 47999;
    std::string session = "DEADBEEFCAFE;timeout = 90";
    std::string audioPing;
    std::string videoPing;
    std::string connectData;
    unsigned char key[16] = {};
    // Returns a whole raw reply (status line, headers, body) to send instead
    // of the normal one, or nothing to answer normally. For the encrypted
    // transport a raw reply is sent as it is, without framing.
    std::function<std::optional<std::string>(const RtspRequest&)> overrideReply;
};

class RtspHost {
public:
    explicit RtspHost(RtspHostConfig config);
    ~RtspHost();

    // Listens on the bind address at a free port; false when that fails.
    bool start();
    void stop();
    uint16_t port() const { return port_; }

    std::vector<RtspRequest> requests();
    // The standard reply to a request (status 200, CSeq echoed).
    std::string normalReply(const RtspRequest& request) const;

private:
    void serveTcp();
    void serveEnet();
    void handleTcpConnection(int fd);
    std::string replyFor(const RtspRequest& request, bool* overridden);
    std::string seal(const std::string& plaintext, uint32_t sequence);
    bool open(const std::string& frame, std::string* plaintext);

    RtspHostConfig config_;
    uint16_t port_ = 0;
    int listenFd_ = -1;
    void* enetHost_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::vector<RtspRequest> requests_;
    uint32_t replySequence_ = 0;
};

// One encrypted frame from the host (direction 'H') or the client ('C').
std::string sealRtspFrame(const unsigned char key[16], const std::string& plaintext, uint32_t sequence,
                          char direction);

// Parses one request as the host sees it; nothing when it is not one.
std::optional<RtspRequest> parseRtspRequest(const std::string& bytes);

// A DESCRIBE body such as a host of that kind sends.
std::string describeBodyFor(bool hevc, bool av1, bool refPicInvalidation, const std::string& extra);

} // namespace testhost
