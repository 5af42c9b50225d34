// Round-trip latency of 32-byte reliable messages and throughput of 1-kB
// reliable messages over loopback, for our transport and upstream libenet, with
// the data flowing client to server and server to client. Both hosts run on
// this thread and are serviced without waiting, so the figures are the cost of
// the protocol engine plus the system calls.
//
// Names: <figure>/<client side>-<server side>/<direction>/<mtu>, where mtu is
// "default" (each library's own: 900 for ours, 1400 for this upstream) or 900 on both.
#include <benchmark/benchmark.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_side.h"
#include "enet/enet.h"

namespace {

// Times message exchange between two loopback hosts through tables of function pointers, so the
// same timing code drives either library, or one against the other. The functions prefixed ours
// wrap this library's calls and fill oursSide; Pair takes a client table and a server table,
// connects their hosts and hands out an End for each. roundTrip and throughput choose which End
// sends, then alternate service calls on both, because a host makes progress only when it is
// called. registerAll must run before the benchmarks are started, and main initialises the library
// before either.
void* oursCreateHost(int bind, uint16_t* port, uint32_t mtu)
{
    ENetHost* host;
    if (bind) {
        struct sockaddr_in loopback;
        // Zeroing leaves sin_port at 0, so the system picks a free port.
        memset(&loopback, 0, sizeof(loopback));
        loopback.sin_family = AF_INET;
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ENetAddress address;
        memset(&address, 0, sizeof(address));
        enet_address_set_address(&address, reinterpret_cast<struct sockaddr*>(&loopback), sizeof(loopback));
        host = enet_host_create(AF_INET, &address, 1, 1, 0, 0);
        // The chosen port is read from the host, as the local address still holds 0. It is
        // returned in host byte order, which oursConnect converts back.
        if (host != nullptr)
            *port = ntohs(reinterpret_cast<struct sockaddr_in*>(&host->address.address)->sin_port);
    } else {
        // The client branch leaves *port alone, so Pair can pass the variable that already holds
        // the server's port.
        host = enet_host_create(AF_INET, nullptr, 1, 1, 0, 0);
    }
    // An mtu of 0 keeps the library's default; another value replaces it before Pair connects.
    if (host != nullptr && mtu != 0)
        host->mtu = mtu;
    return host;
}

void oursDestroyHost(void* host)
{
    enet_host_destroy(static_cast<ENetHost*>(host));
}

void* oursConnect(void* host, uint16_t port)
{
    struct sockaddr_in target;
    memset(&target, 0, sizeof(target));
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ENetAddress address;
    memset(&address, 0, sizeof(address));
    enet_address_set_address(&address, reinterpret_cast<struct sockaddr*>(&target), sizeof(target));
    // This only starts the handshake: the peer becomes connected after both hosts have been
    // serviced, which Pair's constructor does.
    return enet_host_connect(static_cast<ENetHost*>(host), &address, 1, 0);
}

int oursService(void* host, void** peer)
{
    ENetEvent event;
    int received = 0;
    // The zero timeout makes the call return at once when nothing is pending. An error (negative)
    // ends the loop just as an empty queue does.
    while (enet_host_service(static_cast<ENetHost*>(host), &event, 0) > 0) {
        if (event.type == ENET_EVENT_TYPE_CONNECT) {
            *peer = event.peer;
        } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            // A received packet belongs to the caller, so it is released here.
            enet_packet_destroy(event.packet);
            ++received;
        }
    }
    return received;
}

int oursSendReliable(void* peer, const void* data, size_t length)
{
    ENetPacket* packet = enet_packet_create(data, length, ENET_PACKET_FLAG_RELIABLE);
    // A successful send hands the packet to the library, which only queues it until a flush or
    // service. On failure it still belongs to this function.
    if (enet_peer_send(static_cast<ENetPeer*>(peer), 0, packet) < 0) {
        enet_packet_destroy(packet);
        return -1;
    }
    return 0;
}

void oursFlush(void* host)
{
    enet_host_flush(static_cast<ENetHost*>(host));
}

int oursConnected(void* peer)
{
    return static_cast<ENetPeer*>(peer)->state == ENET_PEER_STATE_CONNECTED;
}

uint32_t oursDatagramsSent(void* host)
{
    return static_cast<ENetHost*>(host)->totalSentPackets;
}

// The initialisers are positional and must follow the member order of BenchSide. The name becomes
// part of the benchmark names.
const BenchSide oursSide = {"ours",           oursCreateHost, oursDestroyHost, oursConnect,      oursService,
                            oursSendReliable, oursFlush,      oursConnected,   oursDatagramsSent};

// A connected client and server; `from` and `to` name the sending and receiving ends.
class Pair {
public:
    Pair(const BenchSide& client, const BenchSide& server, uint32_t mtu) : clientSide_(client), serverSide_(server)
    {
        uint16_t port = 0;
        // The server comes first because the client needs its bound port to connect.
        serverHost_ = server.createHost(1, &port, mtu);
        clientHost_ = client.createHost(0, &port, mtu);
        if (serverHost_ == nullptr || clientHost_ == nullptr)
            throw std::runtime_error("host creation failed");
        clientPeer_ = client.connect(clientHost_, port);
        void* ignored = nullptr;
        // The limit counts rounds, not time. Each round services both hosts, since the handshake
        // needs packets to go back and forth.
        for (int round = 0; round < 1000000; ++round) {
            client.service(clientHost_, &ignored);
            server.service(serverHost_, &serverPeer_);
            // serverPeer_ stays null until the server reports a CONNECT, so it is tested before
            // connected() dereferences it.
            if (serverPeer_ != nullptr && client.connected(clientPeer_) && server.connected(serverPeer_))
                return;
        }
        throw std::runtime_error("connection failed");
    }

    ~Pair()
    {
        clientSide_.destroyHost(clientHost_);
        serverSide_.destroyHost(serverHost_);
    }

    // The destructor destroys the hosts, so a copy would destroy them twice.
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    // A borrowed view of one side: its pointers are valid only while the Pair lives.
    struct End {
        const BenchSide& side;
        void* host;
        void* peer;

        int service() const
        {
            void* ignored = nullptr;
            return side.service(host, &ignored);
        }
    };

    End client() const { return {clientSide_, clientHost_, clientPeer_}; }
    End server() const { return {serverSide_, serverHost_, serverPeer_}; }

private:
    const BenchSide& clientSide_;
    const BenchSide& serverSide_;
    void* clientHost_ = nullptr;
    void* serverHost_ = nullptr;
    void* clientPeer_ = nullptr;
    void* serverPeer_ = nullptr;
};

// One 32-byte reliable message from `from` to `to` and the reply back.
void roundTrip(benchmark::State& state, const BenchSide& client, const BenchSide& server, bool fromClient,
               uint32_t mtu)
{
    Pair pair(client, server, mtu);
    const Pair::End from = fromClient ? pair.client() : pair.server();
    const Pair::End to = fromClient ? pair.server() : pair.client();
    const std::vector<uint8_t> message(32, 0x5A);

    for (auto _ : state) {
        from.side.sendReliable(from.peer, message.data(), message.size());
        // Sends the message now; otherwise it would wait until the loop below services the sender.
        from.side.flush(from.host);
        // The sender is serviced while waiting so that it can handle acknowledgements and resend a
        // lost message.
        while (to.service() == 0)
            from.service();
        to.side.sendReliable(to.peer, message.data(), message.size());
        to.side.flush(to.host);
        while (from.service() == 0)
            to.service();
    }
}

// A burst of 1-kB reliable messages from `from`, counted as delivered at `to`.
void throughput(benchmark::State& state, const BenchSide& client, const BenchSide& server, bool fromClient,
                uint32_t mtu)
{
    constexpr int kBurst = 256;
    constexpr size_t kSize = 1024;
    Pair pair(client, server, mtu);
    const Pair::End from = fromClient ? pair.client() : pair.server();
    const Pair::End to = fromClient ? pair.server() : pair.client();
    const std::vector<uint8_t> message(kSize, 0xA5);
    // Read after the connection is up, so handshake datagrams are left out of the difference.
    const uint32_t sentBefore = from.side.datagramsSent(from.host);

    for (auto _ : state) {
        // The whole burst is queued without a flush; the service calls below send it while also
        // taking in acknowledgements.
        for (int index = 0; index < kBurst; ++index)
            from.side.sendReliable(from.peer, message.data(), message.size());
        int received = 0;
        // Waiting for all 256 messages leaves none to be counted in the next iteration.
        while (received < kBurst) {
            from.service();
            received += to.service();
        }
    }
    // Counts payload only: 10 iterations give 10 * 256 * 1024 = 2,621,440 bytes. The cast comes
    // first so the product is computed in 64 bits.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBurst * static_cast<int64_t>(kSize));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBurst);
    // Two fragments per message at MTU 900, one at 1400; more means retransmissions.
    state.counters["datagrams_per_message"] =
        static_cast<double>(from.side.datagramsSent(from.host) - sentBefore) /
        (static_cast<double>(state.iterations()) * kBurst);
}

void registerAll()
{
    struct Combination {
        const BenchSide* client;
        const BenchSide* server;
    };
    const Combination combinations[] = {
        {&oursSide, &oursSide},
        {&upstreamSide, &upstreamSide},
        {&oursSide, &upstreamSide},
        {&upstreamSide, &oursSide},
    };
    const uint32_t mtus[] = {0, 900};

    // Two MTUs, four combinations and two directions give 16 suffixes, each used for two
    // benchmarks, 32 in all.
    for (uint32_t mtu : mtus) {
        for (const Combination& combination : combinations) {
            for (bool fromClient : {true, false}) {
                // For example, our client sending to an upstream server at MTU 0 gives
                // "/ours-upstream/c2s/default".
                const std::string suffix = std::string("/") + combination.client->name + "-" +
                                           combination.server->name + (fromClient ? "/c2s" : "/s2c") +
                                           (mtu == 0 ? "/default" : "/900");
                // The lambdas run after this function has returned and its array is gone, so they
                // capture these pointers, which refer to tables that last for the whole program.
                const BenchSide* client = combination.client;
                const BenchSide* server = combination.server;
                benchmark::RegisterBenchmark(("RoundTrip32" + suffix).c_str(),
                                             [=](benchmark::State& state) {
                                                 roundTrip(state, *client, *server, fromClient, mtu);
                                             })
                    ->Unit(benchmark::kMicrosecond);
                benchmark::RegisterBenchmark(("Throughput1k" + suffix).c_str(),
                                             [=](benchmark::State& state) {
                                                 throughput(state, *client, *server, fromClient, mtu);
                                             })
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    enet_initialize();
    registerAll();
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so anything left is a mistyped or
    // unknown option and stops the run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
