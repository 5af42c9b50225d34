/* One implementation of the transport as the benchmark drives it: opaque
 * hosts and peers, every call non-blocking. Shared by the C++ side (ours) and
 * the C side (upstream). */
#ifndef QV_BENCH_ENET_SIDE_H
#define QV_BENCH_ENET_SIDE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BenchSide {
    const char* name;
    /* Host on 127.0.0.1 with one peer and one channel; port 0 = unbound client. Sets *port when bound. */
    void* (*createHost)(int bind, uint16_t* port, uint32_t mtu);
    void (*destroyHost)(void* host);
    void* (*connect)(void* host, uint16_t port);
    /* Handles every pending event without waiting. Returns the number of
     * packets received (destroyed at once); a CONNECT stores its peer in *peer. */
    int (*service)(void* host, void** peer);
    int (*sendReliable)(void* peer, const void* data, size_t length);
    void (*flush)(void* host);
    int (*connected)(void* peer);
    /* Datagrams the host has sent so far. */
    uint32_t (*datagramsSent)(void* host);
} BenchSide;

extern const BenchSide upstreamSide;

#ifdef __cplusplus
}
#endif

#endif
