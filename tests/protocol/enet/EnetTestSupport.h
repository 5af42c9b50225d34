// Helpers for the transport tests: loopback addresses, a host that is
// serviced until a condition holds, and the upstream peer as a subprocess.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "enet/enet.h"

namespace enettest {

inline ENetAddress ipv4Address(const char* text, uint16_t port)
{
    struct sockaddr_in v4;
    memset(&v4, 0, sizeof(v4));
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, text, &v4.sin_addr);

    ENetAddress address;
    memset(&address, 0, sizeof(address));
    enet_address_set_address(&address, reinterpret_cast<struct sockaddr*>(&v4), sizeof(v4));
    return address;
}

inline ENetAddress ipv6Address(const char* text, uint16_t port)
{
    struct sockaddr_in6 v6;
    memset(&v6, 0, sizeof(v6));
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &v6.sin6_addr);

    ENetAddress address;
    memset(&address, 0, sizeof(address));
    enet_address_set_address(&address, reinterpret_cast<struct sockaddr*>(&v6), sizeof(v6));
    return address;
}

inline uint16_t portOf(const ENetAddress& address)
{
    if (address.address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&address.address)->sin6_port);
    return ntohs(reinterpret_cast<const struct sockaddr_in*>(&address.address)->sin_port);
}

using Clock = std::chrono::steady_clock;

// Events collected from one of our hosts.
struct Recorded {
    ENetEventType type;
    ENetPeer* peer;
    uint8_t channelID;
    uint32_t data;
    uint32_t flags;
    std::vector<uint8_t> payload;
};

inline void drainHost(ENetHost* host, std::vector<Recorded>& events, uint32_t timeout)
{
    ENetEvent event;
    int result = enet_host_service(host, &event, timeout);
    while (result > 0) {
        Recorded recorded{event.type, event.peer, event.channelID, event.data, 0, {}};
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            recorded.flags = event.packet->flags;
            recorded.payload.assign(event.packet->data, event.packet->data + event.packet->dataLength);
            enet_packet_destroy(event.packet);
        }
        events.push_back(std::move(recorded));
        result = enet_host_service(host, &event, 0);
    }
}

// The upstream peer program, talked to over its stdin and stdout.
class UpstreamPeer {
public:
    explicit UpstreamPeer(const std::vector<std::string>& arguments)
    {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return;

        pid_ = fork();
        if (pid_ == 0) {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            close(toChild[0]);
            close(toChild[1]);
            close(fromChild[0]);
            close(fromChild[1]);

            std::vector<char*> argv;
            std::string path = UPSTREAM_PEER_PATH;
            argv.push_back(path.data());
            std::vector<std::string> copies = arguments;
            for (std::string& argument : copies)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }

        close(toChild[0]);
        close(fromChild[1]);
        input_ = toChild[1];
        output_ = fromChild[0];
        signal(SIGPIPE, SIG_IGN);
    }

    ~UpstreamPeer()
    {
        if (pid_ > 0) {
            command("quit");
            close(input_);
            int status = 0;
            for (int attempt = 0; attempt < 200; ++attempt) {
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                usleep(10000);
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            close(output_);
        }
    }

    UpstreamPeer(const UpstreamPeer&) = delete;
    UpstreamPeer& operator=(const UpstreamPeer&) = delete;

    bool started() const { return pid_ > 0; }

    void command(const std::string& line)
    {
        std::string text = line + "\n";
        ssize_t written = write(input_, text.data(), text.size());
        (void)written;
    }

    // Reads whatever lines the peer has printed, without blocking longer than waitMs.
    void poll(int waitMs)
    {
        struct pollfd descriptor = {output_, POLLIN, 0};
        if (::poll(&descriptor, 1, waitMs) <= 0)
            return;

        char chunk[4096];
        ssize_t length = read(output_, chunk, sizeof(chunk));
        if (length <= 0)
            return;
        buffer_.append(chunk, static_cast<size_t>(length));

        size_t newline;
        while ((newline = buffer_.find('\n')) != std::string::npos) {
            lines_.push_back(buffer_.substr(0, newline));
            buffer_.erase(0, newline + 1);
        }
    }

    // Takes the first line that starts with prefix, servicing `pump` meanwhile.
    bool take(const std::string& prefix, std::string& line, int timeoutMs,
              const std::function<void()>& pump = nullptr)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (auto it = lines_.begin(); it != lines_.end(); ++it) {
                if (it->compare(0, prefix.size(), prefix) == 0) {
                    line = *it;
                    lines_.erase(it);
                    return true;
                }
            }
            if (Clock::now() >= deadline)
                return false;
            if (pump)
                pump();
            poll(pump ? 0 : 5);
        }
    }

    std::deque<std::string>& lines() { return lines_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::deque<std::string> lines_;
};

}  // namespace enettest
