/* The distribution's libenet behind the benchmark's side table. */
#include <enet/enet.h>

#include "bench_side.h"

static void* createHost(int bind, uint16_t* port, uint32_t mtu)
{
    ENetHost* host;
    if (bind) {
        ENetAddress address;
        enet_address_set_host_ip(&address, "127.0.0.1");
        address.port = 0;
        host = enet_host_create(&address, 1, 1, 0, 0);
        if (host != NULL)
            *port = host->address.port;
    } else {
        host = enet_host_create(NULL, 1, 1, 0, 0);
    }
    /* This libenet gives a connecting peer its default MTU whatever the host's
     * field says, so the MTU is also set on the peer when it connects. */
    if (host != NULL && mtu != 0)
        host->mtu = mtu;
    return host;
}

static void destroyHost(void* host)
{
    enet_host_destroy((ENetHost*)host);
}

static void* connectTo(void* host, uint16_t port)
{
    ENetAddress address;
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = port;
    ENetPeer* peer = enet_host_connect((ENetHost*)host, &address, 1, 0);
    if (peer != NULL && ((ENetHost*)host)->mtu < peer->mtu)
        peer->mtu = ((ENetHost*)host)->mtu;
    return peer;
}

static int service(void* host, void** peer)
{
    ENetEvent event;
    int received = 0;
    while (enet_host_service((ENetHost*)host, &event, 0) > 0) {
        if (event.type == ENET_EVENT_TYPE_CONNECT) {
            /* The accepting side too keeps its default MTU: bring it down to the host's. */
            if (((ENetHost*)host)->mtu < event.peer->mtu)
                event.peer->mtu = ((ENetHost*)host)->mtu;
            *peer = event.peer;
        }
        else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            enet_packet_destroy(event.packet);
            ++received;
        }
    }
    return received;
}

static int sendReliable(void* peer, const void* data, size_t length)
{
    ENetPacket* packet = enet_packet_create(data, length, ENET_PACKET_FLAG_RELIABLE);
    if (enet_peer_send((ENetPeer*)peer, 0, packet) < 0) {
        enet_packet_destroy(packet);
        return -1;
    }
    return 0;
}

static void flush(void* host)
{
    enet_host_flush((ENetHost*)host);
}

static int connected(void* peer)
{
    return ((ENetPeer*)peer)->state == ENET_PEER_STATE_CONNECTED;
}

static uint32_t datagramsSent(void* host)
{
    return ((ENetHost*)host)->totalSentPackets;
}

const BenchSide upstreamSide = {"upstream", createHost, destroyHost, connectTo,    service,
                                sendReliable, flush,     connected,   datagramsSent};
