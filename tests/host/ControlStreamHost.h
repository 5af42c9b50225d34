// The host end of the control stream for the test host program: accepts the
// client's reliable-UDP connection (our own transport), opens the encrypted
// envelope of every client message and seals its own messages, and can spray
// raw garbage datagrams at the client's control port.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testhost {

// Message type codes of hosts from 7.1.431 on.
constexpr uint16_t kCtrlStartA = 0x0302; // also the client's IDR request
constexpr uint16_t kCtrlStartB = 0x0307;
constexpr uint16_t kCtrlInvalidateRefs = 0x0301;
constexpr uint16_t kCtrlLossStats = 0x0201;
constexpr uint16_t kCtrlPing = 0x0200;
constexpr uint16_t kCtrlInput = 0x0206;
constexpr uint16_t kCtrlTermination = 0x0109;
constexpr uint16_t kCtrlHdrMode = 0x010E;

// One message in the encrypted envelope: 0x0001, length, sequence, tag and the
// ciphertext of type, length and payload. v2 selects the 12-byte IV of the
// open-source host's second control encryption; fromHost the direction byte.
std::vector<uint8_t> sealControlMessage(const unsigned char key[16], bool v2, bool fromHost, uint32_t sequence,
                                        uint16_t type, const std::vector<uint8_t>& payload);
// Opens one envelope sent from the other side (fromHost: a host's message);
// false when it is not a well-formed envelope or fails authentication.
bool openControlMessage(const unsigned char key[16], bool v2, bool fromHost, const uint8_t* packet, size_t length,
                        uint16_t* type, std::vector<uint8_t>* payload);

class ControlStreamHost {
public:
    struct Events {
        std::function<void()> connected;
        // One client message (envelope removed).
        std::function<void(uint16_t type, const std::vector<uint8_t>& payload)> message;
        std::function<void(const std::string& text)> error;
        // The client's peer went away (disconnect or time-out).
        std::function<void()> disconnected;
    };

    ControlStreamHost() = default;
    ~ControlStreamHost();
    ControlStreamHost(const ControlStreamHost&) = delete;
    ControlStreamHost& operator=(const ControlStreamHost&) = delete;

    // A transport host at a free UDP port of address; false on failure.
    bool bind(const char* address);
    uint16_t port() const { return port_; }

    // The envelope of every message from now on (clients of hosts from
    // 7.1.431 on encrypt everything).
    void setEnvelope(bool encrypted, bool v2, const unsigned char key[16]);
    // Garbage datagrams to the client's control port now and then; seed makes
    // them repeatable. They last seconds from the client's connection (0: as
    // long as it stays).
    void setGarbage(bool on, uint32_t seed, double seconds = 0);

    // Serves on its own thread; events are called there.
    bool start(Events events);
    // Queues one host message, sent reliably on channel 0.
    void send(uint16_t type, std::vector<uint8_t> payload);
    // Sends one host message as send does and waits until it has been flushed
    // to the client; false when there was no client, or after timeoutMs.
    bool sendNow(uint16_t type, std::vector<uint8_t> payload, int timeoutMs);
    // Waits until the client's peer has gone; false after timeoutMs.
    bool waitForDisconnect(int timeoutMs);
    bool clientConnected() const { return connected_; }
    // Ends the service. graceful: disconnects the client's peer first
    // (waiting a moment for its answer); otherwise the socket just closes.
    // Safe to call twice. Not from an event.
    void stop(bool graceful);

private:
    void run();
    void sprayGarbage();

    void* host_ = nullptr; // ENetHost
    void* peer_ = nullptr; // ENetPeer of the client, service thread only
    uint16_t port_ = 0;
    Events events_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> graceful_{true};
    std::atomic<bool> connected_{false};

    std::mutex mutex_;
    std::condition_variable changed_;
    bool everConnected_ = false;
    bool gone_ = false;
    bool encrypted_ = false;
    bool v2_ = false;
    unsigned char key_[16] = {};
    bool garbage_ = false;
    uint32_t seed_ = 1;
    double garbageSeconds_ = 0;
    struct Outgoing {
        uint16_t type;
        std::vector<uint8_t> payload;
        // Told whether the message went out (sendNow only).
        std::shared_ptr<std::promise<bool>> sent;
    };
    std::vector<Outgoing> outbox_;
    uint32_t sendSequence_ = 0;
};

} // namespace testhost
