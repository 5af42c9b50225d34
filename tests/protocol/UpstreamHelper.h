// The helper program's end of a LineProcess, for the programs built on the
// distribution's upstream ENet: commands arrive on stdin one per line, reports
// go to stdout one per line, and the one host is serviced in between.
#pragma once

#include <enet/enet.h>
#include <poll.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace linetest {

inline void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void report(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    putchar('\n');
    fflush(stdout);
}

// Reports what the host has for us: "CONNECT <data> <channelCount>" (the
// connecting peer becomes peer), "DISCONNECT <data>", and each received
// packet through reportReceive, which must not keep it.
template <typename ReportReceive>
void serviceHost(ENetHost* host, ENetPeer*& peer, ReportReceive reportReceive)
{
    if (host == nullptr)
        return;
    ENetEvent event;
    while (enet_host_service(host, &event, 0) > 0) {
        switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
            peer = event.peer;
            report("CONNECT %u %zu", event.data, event.peer->channelCount);
            break;
        case ENET_EVENT_TYPE_RECEIVE:
            reportReceive(event);
            enet_packet_destroy(event.packet);
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            report("DISCONNECT %u", event.data);
            if (event.peer == peer)
                peer = nullptr;
            break;
        default:
            break;
        }
    }
}

// The whole program: starts ENet, reports "READY", then hands each line of
// stdin to handle (which returns false to stop), servicing the host after
// every command and at least every millisecond while stdin is quiet. Ends
// when stdin closes or on stop, destroying the host; returns the exit code.
template <typename Handle, typename ReportReceive>
int runUpstreamHelper(ENetHost*& host, ENetPeer*& peer, Handle handle, ReportReceive reportReceive)
{
    if (enet_initialize() != 0)
        return 1;
    report("READY");

    auto service = [&] { serviceHost(host, peer, reportReceive); };
    std::string pending;
    bool running = true;
    while (running) {
        struct pollfd input = {STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, 1) > 0) {
            char chunk[16384];
            ssize_t length = read(STDIN_FILENO, chunk, sizeof(chunk));
            if (length <= 0)
                break;
            pending.append(chunk, static_cast<size_t>(length));
            size_t newline;
            while (running && (newline = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                running = handle(line);
                service();
            }
        }
        service();
    }

    if (host != nullptr)
        enet_host_destroy(host);
    enet_deinitialize();
    return 0;
}

} // namespace linetest
