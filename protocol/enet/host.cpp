// Hosts: creation, connection set-up, limits, bandwidth throttling and random numbers.
#include <arpa/inet.h>

#include <cstring>

#include "enet/enet.h"

// Allocates a host with one datagram socket and a fixed array of peers, starts outgoing
// connections and divides bandwidth among connected peers. enet_host_create links each peer back
// to the host and runs it through enet_peer_reset, so the array begins as free slots;
// enet_host_connect claims the first free slot and queues a CONNECT command on it. New bandwidth
// limits are just stored and flagged, and enet_host_bandwidth_throttle later turns them into
// per-peer throttles and messages. enet_host_destroy resets the peers while the host still exists,
// because the reset updates host counters.
static uint32_t clampWindowSize(uint32_t windowSize)
{
    if (windowSize < ENET_PROTOCOL_MINIMUM_WINDOW_SIZE)
        return ENET_PROTOCOL_MINIMUM_WINDOW_SIZE;
    if (windowSize > ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE)
        return ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE;
    return windowSize;
}

ENetHost* enet_host_create(int addressFamily, const ENetAddress* address, size_t peerCount, size_t channelLimit,
                           uint32_t incomingBandwidth, uint32_t outgoingBandwidth)
{
    // Peer IDs are array indexes, and enet_peer_reset uses ENET_PROTOCOL_MAXIMUM_PEER_ID to mean
    // "no remote peer". With this bound the highest index is one below that value, so the two
    // never collide.
    if (peerCount > ENET_PROTOCOL_MAXIMUM_PEER_ID)
        return nullptr;

    ENetHost* host = static_cast<ENetHost*>(enet_malloc(sizeof(ENetHost)));
    if (host == nullptr)
        return nullptr;
    memset(host, 0, sizeof(ENetHost));

    host->peers = static_cast<ENetPeer*>(enet_malloc(peerCount * sizeof(ENetPeer)));
    // From here on, each failure releases what was acquired before it, in reverse order, so a null
    // return leaves nothing allocated or open.
    if (host->peers == nullptr) {
        enet_free(host);
        return nullptr;
    }
    // enet_peer_reset reads a peer's state and channel pointer before it writes them, so the array
    // has to be zeroed before the set-up loop below.
    memset(host->peers, 0, peerCount * sizeof(ENetPeer));

    host->socket = enet_socket_create(addressFamily, ENET_SOCKET_TYPE_DATAGRAM);
    if (host->socket == ENET_SOCKET_NULL) {
        enet_free(host->peers);
        enet_free(host);
        return nullptr;
    }

    if (address != nullptr) {
        if (enet_socket_bind(host->socket, address) < 0) {
            enet_socket_destroy(host->socket);
            enet_free(host->peers);
            enet_free(host);
            return nullptr;
        }

        host->wildcardBound = enet_address_wildcard(address);
    }

    enet_socket_set_option(host->socket, ENET_SOCKOPT_NONBLOCK, 1);
    enet_socket_set_option(host->socket, ENET_SOCKOPT_RCVBUF, ENET_HOST_SOCKET_BUFFER_SIZE);
    enet_socket_set_option(host->socket, ENET_SOCKOPT_SNDBUF, ENET_HOST_SOCKET_BUFFER_SIZE);

    // Reading the address back picks up a port the system chose when port 0 was requested; if that
    // fails, the requested address is kept.
    if (address != nullptr && enet_socket_get_address(host->socket, &host->address) < 0)
        host->address = *address;

    // Zero means "no particular limit" and becomes the protocol maximum, as in
    // enet_host_channel_limit.
    if (!channelLimit || channelLimit > ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT)
        channelLimit = ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT;

    host->randomSeed = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(host));
    host->randomSeed += enet_host_random_seed();
    // Swaps the two 16-bit halves, so 0x12345678 becomes 0x56781234 and the faster changing low
    // bits end up high.
    host->randomSeed = (host->randomSeed << 16) | (host->randomSeed >> 16);
    host->channelLimit = channelLimit;
    host->incomingBandwidth = incomingBandwidth;
    host->outgoingBandwidth = outgoingBandwidth;
    host->bandwidthThrottleEpoch = 0;
    host->recalculateBandwidthLimits = 0;
    host->mtu = ENET_HOST_DEFAULT_MTU;
    host->peerCount = peerCount;
    host->commandCount = 0;
    host->bufferCount = 0;
    host->checksum = nullptr;
    host->receivedAddress.addressLength = 0;
    host->receivedData = nullptr;
    host->receivedDataLength = 0;
    host->totalSentData = 0;
    host->totalSentPackets = 0;
    host->totalReceivedData = 0;
    host->totalReceivedPackets = 0;
    host->totalQueued = 0;
    host->connectedPeers = 0;
    host->bandwidthLimitedPeers = 0;
    host->duplicatePeers = ENET_PROTOCOL_MAXIMUM_PEER_ID;
    host->maximumPacketSize = ENET_HOST_DEFAULT_MAXIMUM_PACKET_SIZE;
    host->maximumWaitingData = ENET_HOST_DEFAULT_MAXIMUM_WAITING_DATA;
    host->compressor.context = nullptr;
    host->compressor.compress = nullptr;
    host->compressor.decompress = nullptr;
    host->compressor.destroy = nullptr;
    host->intercept = nullptr;

    // A list must point at its own sentinel before use; zeroed memory is not a valid empty list.
    enet_list_clear(&host->dispatchQueue);

    for (size_t index = 0; index < peerCount; ++index) {
        ENetPeer* currentPeer = &host->peers[index];

        // enet_peer_reset goes through peer->host for the MTU and the counters, so this link and
        // host->mtu must be set before the call at the end of the loop.
        currentPeer->host = host;
        currentPeer->incomingPeerID = static_cast<uint16_t>(index);
        // enet_peer_reset leaves the session IDs alone, so they carry over from one connection on
        // this slot to the next.
        currentPeer->outgoingSessionID = currentPeer->incomingSessionID = 0xFF;
        currentPeer->data = nullptr;

        // These lists must be cleared before enet_peer_reset, which walks and empties them.
        enet_list_clear(&currentPeer->acknowledgements);
        enet_list_clear(&currentPeer->sentReliableCommands);
        enet_list_clear(&currentPeer->outgoingCommands);
        enet_list_clear(&currentPeer->outgoingSendReliableCommands);
        enet_list_clear(&currentPeer->dispatchedCommands);

        enet_peer_reset(currentPeer);
    }

    return host;
}

// Frees everything the host owns, and accepts null. Peers are reset without a disconnect message,
// so a caller that wants the remote sides told must disconnect them first.
void enet_host_destroy(ENetHost* host)
{
    if (host == nullptr)
        return;

    enet_socket_destroy(host->socket);

    // The reset frees queued commands, packets and channels, and it touches the host, so it has to
    // come before both frees below.
    for (size_t index = 0; index < host->peerCount; ++index)
        enet_peer_reset(&host->peers[index]);

    if (host->compressor.context != nullptr && host->compressor.destroy != nullptr)
        host->compressor.destroy(host->compressor.context);

    enet_free(host->peers);
    enet_free(host);
}

// Mixes a 32-bit counter into a pseudo-random number and advances the seed stored in the host. The
// increment is odd, so the seed passes through all 2^32 values before it repeats.
uint32_t enet_host_random(ENetHost* host)
{
    uint32_t n = (host->randomSeed += 0x6D2B79F5U);

    n = (n ^ (n >> 15)) * (n | 1U);
    n ^= n + (n ^ (n >> 7)) * (n | 61U);

    return n ^ (n >> 14);
}

// Reserves a peer and queues the CONNECT command without sending it. The returned peer is only in
// the CONNECTING state and does not count towards connectedPeers yet. Null means no free slot or a
// failed allocation.
ENetPeer* enet_host_connect(ENetHost* host, const ENetAddress* address, size_t channelCount, uint32_t data)
{
    ENetPeer* currentPeer = nullptr;

    for (size_t index = 0; index < host->peerCount; ++index) {
        if (host->peers[index].state == ENET_PEER_STATE_DISCONNECTED) {
            currentPeer = &host->peers[index];
            break;
        }
    }

    if (currentPeer == nullptr)
        return nullptr;

    // Zero channels becomes the minimum here, unlike the host's channel limit, where zero selects
    // the maximum.
    if (channelCount < ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT)
        channelCount = ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT;
    else if (channelCount > ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT)
        channelCount = ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT;

    ENetChannel* channels = static_cast<ENetChannel*>(enet_malloc(channelCount * sizeof(ENetChannel)));
    if (channels == nullptr)
        return nullptr;

    currentPeer->channels = channels;
    currentPeer->channelCount = channelCount;
    currentPeer->state = ENET_PEER_STATE_CONNECTING;
    currentPeer->address = *address;
    // Identifies this connection attempt. It is an opaque value, so it goes into the command below
    // without byte order conversion.
    currentPeer->connectID = enet_host_random(host);
    currentPeer->mtu = host->mtu;

    // Zero bandwidth means unlimited and gets the largest window. Otherwise the window grows in
    // whole steps: a bandwidth of three times the scale gives three minimum windows, and one below
    // the scale divides to zero and is raised to the minimum by the clamp.
    if (host->outgoingBandwidth == 0)
        currentPeer->windowSize = ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE;
    else
        currentPeer->windowSize = clampWindowSize((host->outgoingBandwidth / ENET_PEER_WINDOW_SIZE_SCALE) *
                                                  ENET_PROTOCOL_MINIMUM_WINDOW_SIZE);

    // The channel array comes from enet_malloc without zeroing, so the counters and lists need
    // explicit starting values.
    for (size_t index = 0; index < channelCount; ++index) {
        ENetChannel* channel = &channels[index];

        channel->outgoingReliableSequenceNumber = 0;
        channel->outgoingUnreliableSequenceNumber = 0;
        channel->incomingReliableSequenceNumber = 0;
        channel->incomingUnreliableSequenceNumber = 0;

        enet_list_clear(&channel->incomingReliableCommands);
        enet_list_clear(&channel->incomingUnreliableCommands);

        channel->usedReliableWindows = 0;
        memset(channel->reliableWindows, 0, sizeof(channel->reliableWindows));
    }

    ENetProtocol command;
    memset(&command, 0, sizeof(command));
    command.header.command = ENET_PROTOCOL_COMMAND_CONNECT | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
    // Channel 0xFF marks a command that belongs to the peer itself;
    // enet_peer_setup_outgoing_command then numbers it from the peer's own sequence.
    command.header.channelID = 0xFF;
    command.connect.outgoingPeerID = htons(currentPeer->incomingPeerID);
    command.connect.incomingSessionID = currentPeer->incomingSessionID;
    command.connect.outgoingSessionID = currentPeer->outgoingSessionID;
    command.connect.mtu = htonl(currentPeer->mtu);
    command.connect.windowSize = htonl(currentPeer->windowSize);
    command.connect.channelCount = htonl(static_cast<uint32_t>(channelCount));
    command.connect.incomingBandwidth = htonl(host->incomingBandwidth);
    command.connect.outgoingBandwidth = htonl(host->outgoingBandwidth);
    command.connect.packetThrottleInterval = htonl(currentPeer->packetThrottleInterval);
    command.connect.packetThrottleAcceleration = htonl(currentPeer->packetThrottleAcceleration);
    command.connect.packetThrottleDeceleration = htonl(currentPeer->packetThrottleDeceleration);
    command.connect.connectID = currentPeer->connectID;
    command.connect.data = htonl(data);

    if (enet_peer_queue_outgoing_command(currentPeer, &command, nullptr, 0, 0) == nullptr) {
        // Leave the peer as it was: nothing half-queued.
        enet_free(channels);
        // enet_peer_reset_queues frees this pointer if it is set, so it has to be nulled along
        // with the free above.
        currentPeer->channels = nullptr;
        currentPeer->channelCount = 0;
        // Makes the slot visible again to the search at the top of this function.
        currentPeer->state = ENET_PEER_STATE_DISCONNECTED;
        currentPeer->connectID = 0;
        return nullptr;
    }

    return currentPeer;
}

void enet_host_channel_limit(ENetHost* host, size_t channelLimit)
{
    if (!channelLimit || channelLimit > ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT)
        channelLimit = ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT;

    host->channelLimit = channelLimit;
}

// Just records the limits. The next enet_host_bandwidth_throttle run that gets past its interval
// and finds connected peers applies them and announces them.
void enet_host_bandwidth_limit(ENetHost* host, uint32_t incomingBandwidth, uint32_t outgoingBandwidth)
{
    host->incomingBandwidth = incomingBandwidth;
    host->outgoingBandwidth = outgoingBandwidth;
    host->recalculateBandwidthLimits = 1;
}

// Replaces the compressor by copying the struct, so the host takes over its context and destroys
// it on replacement or in enet_host_destroy. The old context is destroyed before the copy, so a
// context already installed must not be passed in again. Null switches to an empty context.
void enet_host_compress(ENetHost* host, const ENetCompressor* compressor)
{
    if (host->compressor.context != nullptr && host->compressor.destroy != nullptr)
        host->compressor.destroy(host->compressor.context);

    if (compressor != nullptr)
        host->compressor = *compressor;
    else
        host->compressor.context = nullptr;
}

// A peer waiting in DISCONNECT_LATER still has data to deliver, so it keeps its share of the
// bandwidth.
static bool isConnected(const ENetPeer* peer)
{
    return peer->state == ENET_PEER_STATE_CONNECTED || peer->state == ENET_PEER_STATE_DISCONNECT_LATER;
}

// Runs at most once per throttle interval. It first limits peers whose own incoming bandwidth is
// the bottleneck, then gives the others a common throttle, and last, if the limits changed, tells
// the peers how fast they may send.
void enet_host_bandwidth_throttle(ENetHost* host)
{
    uint32_t timeCurrent = enet_time_get();
    // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 gives 32.
    uint32_t elapsedTime = timeCurrent - host->bandwidthThrottleEpoch;
    uint32_t peersRemaining = static_cast<uint32_t>(host->connectedPeers);
    // With no outgoing limit both values stay at ~0U, so the comparison below yields the full
    // throttle scale. Subtracting the same amount from both later keeps them equal.
    uint32_t dataTotal = ~0U;
    uint32_t bandwidth = ~0U;
    uint32_t throttle = 0;
    uint32_t bandwidthLimit = 0;
    int needsAdjustment = host->bandwidthLimitedPeers > 0 ? 1 : 0;

    if (elapsedTime < ENET_HOST_BANDWIDTH_THROTTLE_INTERVAL)
        return;

    host->bandwidthThrottleEpoch = timeCurrent;

    // Returning here leaves recalculateBandwidthLimits set, so changed limits wait for a run with
    // connected peers.
    if (peersRemaining == 0)
        return;

    if (host->outgoingBandwidth != 0) {
        dataTotal = 0;
        // Bytes per second times elapsed milliseconds: 100000 over 1500 ms allows 150000 bytes.
        bandwidth = (host->outgoingBandwidth * elapsedTime) / 1000;

        for (size_t index = 0; index < host->peerCount; ++index) {
            ENetPeer* peer = &host->peers[index];
            if (!isConnected(peer))
                continue;

            dataTotal += peer->outgoingDataTotal;
        }
    }

    // Fixing one peer's limit changes what remains for the others, so the passes repeat until one
    // fixes nobody. A pass that continues the loop has lowered peersRemaining, which guarantees an
    // end.
    while (peersRemaining > 0 && needsAdjustment != 0) {
        needsAdjustment = 0;

        // The throttle is the fraction of traffic that fits, in units of the scale: 50000 bytes
        // allowed against 200000 queued gives a quarter of it.
        if (dataTotal <= bandwidth)
            throttle = ENET_PEER_PACKET_THROTTLE_SCALE;
        else
            throttle = (bandwidth * ENET_PEER_PACKET_THROTTLE_SCALE) / dataTotal;

        for (size_t index = 0; index < host->peerCount; ++index) {
            ENetPeer* peer = &host->peers[index];
            uint32_t peerBandwidth;

            if (!isConnected(peer) || peer->incomingBandwidth == 0 ||
                peer->outgoingBandwidthThrottleEpoch == timeCurrent)
                continue;

            peerBandwidth = (peer->incomingBandwidth * elapsedTime) / 1000;
            // Peers whose throttled traffic fits their own limit are left for the common throttle.
            // A peer with no outgoing data always leaves here, which keeps the division below from
            // dividing by zero.
            if ((throttle * peer->outgoingDataTotal) / ENET_PEER_PACKET_THROTTLE_SCALE <= peerBandwidth)
                continue;

            peer->packetThrottleLimit = (peerBandwidth * ENET_PEER_PACKET_THROTTLE_SCALE) / peer->outgoingDataTotal;

            // Integer division can round a very slow peer down to zero, which would then pull its
            // packetThrottle to zero as well.
            if (peer->packetThrottleLimit == 0)
                peer->packetThrottleLimit = 1;

            if (peer->packetThrottle > peer->packetThrottleLimit)
                peer->packetThrottle = peer->packetThrottleLimit;

            // The time stamp marks the peer as settled, so later passes and the common loop skip
            // it.
            peer->outgoingBandwidthThrottleEpoch = timeCurrent;

            peer->incomingDataTotal = 0;
            peer->outgoingDataTotal = 0;

            needsAdjustment = 1;
            --peersRemaining;
            bandwidth -= peerBandwidth;
            dataTotal -= peerBandwidth;
        }
    }

    if (peersRemaining > 0) {
        if (dataTotal <= bandwidth)
            throttle = ENET_PEER_PACKET_THROTTLE_SCALE;
        else
            throttle = (bandwidth * ENET_PEER_PACKET_THROTTLE_SCALE) / dataTotal;

        for (size_t index = 0; index < host->peerCount; ++index) {
            ENetPeer* peer = &host->peers[index];

            if (!isConnected(peer) || peer->outgoingBandwidthThrottleEpoch == timeCurrent)
                continue;

            peer->packetThrottleLimit = throttle;

            if (peer->packetThrottle > peer->packetThrottleLimit)
                peer->packetThrottle = peer->packetThrottleLimit;

            peer->incomingDataTotal = 0;
            peer->outgoingDataTotal = 0;
        }
    }

    // Splits the host's incoming bandwidth among the peers. With 90000 and peers sending at 10000,
    // 50000 and 60000, the first share is 30000 and settles the first peer; the remaining 80000
    // gives the other two 40000 each.
    if (host->recalculateBandwidthLimits) {
        host->recalculateBandwidthLimits = 0;

        peersRemaining = static_cast<uint32_t>(host->connectedPeers);
        bandwidth = host->incomingBandwidth;
        needsAdjustment = 1;

        if (bandwidth == 0) {
            bandwidthLimit = 0;
        } else {
            while (peersRemaining > 0 && needsAdjustment != 0) {
                needsAdjustment = 0;
                bandwidthLimit = bandwidth / peersRemaining;

                for (size_t index = 0; index < host->peerCount; ++index) {
                    ENetPeer* peer = &host->peers[index];

                    if (!isConnected(peer) || peer->incomingBandwidthThrottleEpoch == timeCurrent)
                        continue;

                    if (peer->outgoingBandwidth > 0 && peer->outgoingBandwidth >= bandwidthLimit)
                        continue;

                    peer->incomingBandwidthThrottleEpoch = timeCurrent;

                    needsAdjustment = 1;
                    --peersRemaining;
                    bandwidth -= peer->outgoingBandwidth;
                }
            }
        }

        for (size_t index = 0; index < host->peerCount; ++index) {
            ENetPeer* peer = &host->peers[index];

            if (!isConnected(peer))
                continue;

            ENetProtocol command;
            memset(&command, 0, sizeof(command));
            command.header.command = ENET_PROTOCOL_COMMAND_BANDWIDTH_LIMIT | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
            command.header.channelID = 0xFF;
            command.bandwidthLimit.outgoingBandwidth = htonl(host->outgoingBandwidth);

            // A settled peer is told its own rate, the others the common share; zero stands for no
            // limit.
            if (peer->incomingBandwidthThrottleEpoch == timeCurrent)
                command.bandwidthLimit.incomingBandwidth = htonl(peer->outgoingBandwidth);
            else
                command.bandwidthLimit.incomingBandwidth = htonl(bandwidthLimit);

            enet_peer_queue_outgoing_command(peer, &command, nullptr, 0, 0);
        }
    }
}
