// The protocol engine: building and sending datagrams, retransmission and
// timeouts, receiving and handling commands, connection handshakes and the
// service loop.
#include <arpa/inet.h>

#include <cstring>

#include "enet/enet.h"

// Indexed by command number, with the flag bits masked off first. Entries hold the fixed part
// only; the payload of a send command follows it and is measured by the command's own dataLength.
// The order must match the command enumeration. The last entry reuses the fragment struct because
// unreliable fragments have the same layout as reliable ones.
static const size_t commandSizes[ENET_PROTOCOL_COMMAND_COUNT] = {
    0,
    sizeof(ENetProtocolAcknowledge),
    sizeof(ENetProtocolConnect),
    sizeof(ENetProtocolVerifyConnect),
    sizeof(ENetProtocolDisconnect),
    sizeof(ENetProtocolPing),
    sizeof(ENetProtocolSendReliable),
    sizeof(ENetProtocolSendUnreliable),
    sizeof(ENetProtocolSendFragment),
    sizeof(ENetProtocolSendUnsequenced),
    sizeof(ENetProtocolBandwidthLimit),
    sizeof(ENetProtocolThrottleConfigure),
    sizeof(ENetProtocolSendFragment),
};

enum {
    // Datagrams read per receive pass before the loop goes back to sending.
    ENET_RECEIVE_PASS_LIMIT = 256,
    // Shifts the header's session mask down to bit 0, so that session numbers can be wrapped with
    // a plain AND before they are shifted back into the header word.
    ENET_SESSION_ID_MASK = ENET_PROTOCOL_HEADER_SESSION_MASK >> ENET_PROTOCOL_HEADER_SESSION_SHIFT
};

// Accepts the raw command byte: the mask strips the acknowledge and unsequenced flags before the
// lookup. The masked number has to be below ENET_PROTOCOL_COMMAND_COUNT, a condition the receive
// loop tests for itself before it reads the table directly.
size_t enet_protocol_command_size(uint8_t commandNumber)
{
    return commandSizes[commandNumber & ENET_PROTOCOL_COMMAND_MASK];
}

// A peer in DISCONNECT_LATER still counts, since it is only draining its outgoing queue and must
// go on accepting data, pings and settings until the real disconnect starts. Every handler of data
// or settings uses this test to refuse commands from a peer in the middle of a handshake.
static bool isConnected(const ENetPeer* peer)
{
    return peer->state == ENET_PEER_STATE_CONNECTED || peer->state == ENET_PEER_STATE_DISCONNECT_LATER;
}

// Applied both to windows computed here and to those read from the network, so a remote value of 0
// becomes the minimum and an enormous one becomes the maximum.
static uint32_t clampWindowSize(uint32_t windowSize)
{
    if (windowSize < ENET_PROTOCOL_MINIMUM_WINDOW_SIZE)
        return ENET_PROTOCOL_MINIMUM_WINDOW_SIZE;
    if (windowSize > ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE)
        return ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE;
    return windowSize;
}

// The connected-peer counters follow every state change into or out of the connected states.
static void changeState(ENetPeer* peer, ENetPeerState state)
{
    // The hooks run while peer->state still holds the old state, so they can tell a real
    // transition from a repeat. Assigning the state first would hide where the peer came from.
    if (state == ENET_PEER_STATE_CONNECTED || state == ENET_PEER_STATE_DISCONNECT_LATER)
        enet_peer_on_connect(peer);
    else
        enet_peer_on_disconnect(peer);

    peer->state = state;
}

// Used when an event can't be handed to the caller now. The new state is recorded on the peer, and
// enet_host_dispatch_pending later turns that state into an event.
static void dispatchState(ENetHost* host, ENetPeer* peer, ENetPeerState state)
{
    changeState(peer, state);

    // The flag mirrors membership of dispatchQueue. The list node is embedded in the peer, so
    // inserting it a second time would corrupt the links. A peer already queued keeps its place,
    // and only its newest state is reported.
    if (!(peer->flags & ENET_PEER_FLAG_NEEDS_DISPATCH)) {
        enet_list_insert(enet_list_end(&host->dispatchQueue), &peer->dispatchList);
        peer->flags |= ENET_PEER_FLAG_NEEDS_DISPATCH;
    }
}

// Compares a datagram's source with a peer's address, treating an IPv4
// address and its v4-mapped IPv6 form as the same.
static bool sameRemoteAddress(const ENetAddress* a, const ENetAddress* b)
{
    // Works on copies, because the mapping rewrites its argument and the peer's stored address
    // must keep the form used for sending.
    ENetAddress mappedA = *a;
    ENetAddress mappedB = *b;

    if (mappedA.address.ss_family == AF_INET)
        enet_address_make_v4mapped(&mappedA);
    if (mappedB.address.ss_family == AF_INET)
        enet_address_make_v4mapped(&mappedB);

    return enet_address_equal(&mappedA, &mappedB) != 0;
}

// Takes peers off the queue until one yields an event, then returns 1; a return of 0 means the
// queue ran dry. At most one event is produced per call, so a peer with more to report is put back
// at the tail, which gives other waiting peers their turn.
int enet_host_dispatch_pending(ENetHost* host, ENetEvent* event)
{
    while (!enet_list_empty(&host->dispatchQueue)) {
        // The cast from list node to peer holds only while dispatchList is the first member of
        // ENetPeer.
        ENetPeer* peer = reinterpret_cast<ENetPeer*>(enet_list_remove(enet_list_begin(&host->dispatchQueue)));

        // Cleared as soon as the node is unlinked, so that the cases below, or a later
        // dispatchState, can queue the peer again.
        peer->flags &= ~ENET_PEER_FLAG_NEEDS_DISPATCH;

        switch (peer->state) {
        case ENET_PEER_STATE_CONNECTION_PENDING:
        case ENET_PEER_STATE_CONNECTION_SUCCEEDED:
            // The peer becomes CONNECTED only when the application is about to see the event.
            // Until then isConnected rejects its data, so no packet can be reported ahead of the
            // CONNECT event.
            changeState(peer, ENET_PEER_STATE_CONNECTED);

            event->type = ENET_EVENT_TYPE_CONNECT;
            event->peer = peer;
            event->data = peer->eventData;
            return 1;

        case ENET_PEER_STATE_ZOMBIE:
            // What the peer sent before it went comes first.
            if (!enet_list_empty(&peer->dispatchedCommands)) {
                event->packet = enet_peer_receive(peer, &event->channelID);
                if (event->packet != nullptr) {
                    event->type = ENET_EVENT_TYPE_RECEIVE;
                    event->peer = peer;
                    // The peer stays a zombie and goes back in the queue, so that each later call
                    // hands out one more packet. The disconnect event follows once the list is
                    // empty. With two packets waiting, three calls return RECEIVE, RECEIVE and
                    // DISCONNECT.
                    peer->flags |= ENET_PEER_FLAG_NEEDS_DISPATCH;
                    enet_list_insert(enet_list_end(&host->dispatchQueue), &peer->dispatchList);
                    return 1;
                }
            }

            host->recalculateBandwidthLimits = 1;

            event->type = ENET_EVENT_TYPE_DISCONNECT;
            event->peer = peer;
            // Has to be read before enet_peer_reset, which returns the slot to its unused state.
            // The event's peer pointer still names the slot, but the connection behind it is over.
            event->data = peer->eventData;

            enet_peer_reset(peer);
            return 1;

        case ENET_PEER_STATE_CONNECTED:
            // The packets may have been taken by a direct receive call since the peer was queued,
            // so an empty list is normal here and the loop moves on to the next peer.
            if (enet_list_empty(&peer->dispatchedCommands))
                continue;

            event->packet = enet_peer_receive(peer, &event->channelID);
            if (event->packet == nullptr)
                continue;

            event->type = ENET_EVENT_TYPE_RECEIVE;
            event->peer = peer;

            // Queue the peer again only if packets remain. Without this the rest would stay
            // unreported until another arrival queued the peer.
            if (!enet_list_empty(&peer->dispatchedCommands)) {
                peer->flags |= ENET_PEER_FLAG_NEEDS_DISPATCH;
                enet_list_insert(enet_list_end(&host->dispatchQueue), &peer->dispatchList);
            }
            return 1;

        default:
            break;
        }
    }

    return 0;
}

// Completes a handshake from either end. handleAcknowledge calls it on the accepting side and
// handleVerifyConnect on the connecting side. With an event to fill, the connection is reported at
// once; otherwise it is queued for enet_host_dispatch_pending.
static void notifyConnect(ENetHost* host, ENetPeer* peer, ENetEvent* event)
{
    host->recalculateBandwidthLimits = 1;

    if (event != nullptr) {
        changeState(peer, ENET_PEER_STATE_CONNECTED);

        event->type = ENET_EVENT_TYPE_CONNECT;
        event->peer = peer;
        event->data = peer->eventData;
    } else {
        // The current state tells which side this is: a peer still CONNECTING began the attempt
        // itself and becomes SUCCEEDED, while an accepted one becomes PENDING. The difference
        // matters if the peer is then lost, because a PENDING peer is dropped without an event and
        // a SUCCEEDED one is reported.
        dispatchState(host, peer,
                      peer->state == ENET_PEER_STATE_CONNECTING ? ENET_PEER_STATE_CONNECTION_SUCCEEDED
                                                                : ENET_PEER_STATE_CONNECTION_PENDING);
    }
}

// A peer that stopped answering.
static void notifyTimeout(ENetHost* host, ENetPeer* peer, ENetEvent* event)
{
    // This and the next test compare states by their order in the enumeration, so inserting or
    // moving a state there changes what happens here.
    if (peer->state >= ENET_PEER_STATE_CONNECTION_PENDING)
        host->recalculateBandwidthLimits = 1;

    // Covers incoming connections that the application has never been told about. They vanish
    // silently, since a DISCONNECT without an earlier CONNECT would make no sense to it. A failed
    // outgoing attempt (CONNECTING) is excluded because the application asked for it and must
    // learn the result.
    if (peer->state != ENET_PEER_STATE_CONNECTING && peer->state < ENET_PEER_STATE_CONNECTION_SUCCEEDED) {
        enet_peer_reset(peer);
    } else if (event != nullptr) {
        event->type = ENET_EVENT_TYPE_DISCONNECT;
        event->peer = peer;
        event->data = 0;

        enet_peer_reset(peer);
    } else {
        // A timeout carries no reason from the remote side, so the data is zeroed; otherwise the
        // event would deliver the value left over from the connect.
        peer->eventData = 0;

        dispatchState(host, peer, ENET_PEER_STATE_ZOMBIE);
    }
}

// The remote side acknowledged our DISCONNECT.
static void notifyDisconnected(ENetHost* host, ENetPeer* peer, ENetEvent* event)
{
    host->recalculateBandwidthLimits = 1;

    if (event != nullptr) {
        event->type = ENET_EVENT_TYPE_DISCONNECT;
        event->peer = peer;
        event->data = 0;

        enet_peer_reset(peer);
    } else {
        // Clears what eventData still held, so that the queued event reports 0 just as the direct
        // one above does.
        peer->eventData = 0;

        dispatchState(host, peer, ENET_PEER_STATE_ZOMBIE);
    }
}

// Run after the socket call, because until then the datagram's buffers point into the packets' own
// data. Each command gives back its reference, and the last one destroys the packet. A packet
// split into three fragments holds three references and dies with the third.
static void removeSentUnreliableCommands(ENetPeer* peer, ENetList* sentUnreliableCommands)
{
    if (enet_list_empty(sentUnreliableCommands))
        return;

    do {
        ENetOutgoingCommand* outgoingCommand =
            static_cast<ENetOutgoingCommand*>(enet_list_front(sentUnreliableCommands));

        enet_list_remove(&outgoingCommand->outgoingCommandList);

        if (outgoingCommand->packet != nullptr) {
            --outgoingCommand->packet->referenceCount;

            if (outgoingCommand->packet->referenceCount == 0) {
                // Set only on packets that went through the send step. Unreliable packets dropped
                // by the throttle are destroyed without it, so the flag tells the two outcomes
                // apart.
                outgoingCommand->packet->flags |= ENET_PACKET_FLAG_SENT;

                enet_packet_destroy(outgoingCommand->packet);
            }
        }

        enet_free(outgoingCommand);
    } while (!enet_list_empty(sentUnreliableCommands));

    // A postponed disconnect may have been waiting for just these commands.
    // enet_peer_build_outgoing leaves it alone while this list is not empty, so the check has to
    // be repeated here.
    if (peer->state == ENET_PEER_STATE_DISCONNECT_LATER && !enet_peer_has_outgoing_commands(peer))
        enet_peer_disconnect(peer, peer->eventData);
}

// Finds an acknowledge-flagged command in a queue of unsent commands; the
// search ends at the first one never sent, since later ones were not sent either.
static ENetOutgoingCommand* findUnsentReliableCommand(ENetList* list, uint16_t reliableSequenceNumber, uint8_t channelID)
{
    for (ENetListIterator currentCommand = enet_list_begin(list); currentCommand != enet_list_end(list);
         currentCommand = enet_list_next(currentCommand)) {
        ENetOutgoingCommand* outgoingCommand = reinterpret_cast<ENetOutgoingCommand*>(currentCommand);

        if (!(outgoingCommand->command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE))
            continue;

        // Relies on checkTimeouts putting retransmissions at the front of the queue, in front of
        // commands that have never been sent.
        if (outgoingCommand->sendAttempts < 1)
            break;

        if (outgoingCommand->reliableSequenceNumber == reliableSequenceNumber &&
            outgoingCommand->command.header.channelID == channelID)
            return outgoingCommand;
    }

    return nullptr;
}

// Retires the reliable command that an acknowledgement names, and returns its command number so
// that the caller can check which handshake step was answered. A duplicate or unknown
// acknowledgement finds nothing and returns ENET_PROTOCOL_COMMAND_NONE without changing the peer.
uint8_t enet_peer_remove_sent_command(ENetPeer* peer, uint16_t reliableSequenceNumber, uint8_t channelID)
{
    ENetOutgoingCommand* outgoingCommand = nullptr;
    bool wasSent = true;

    for (ENetListIterator currentCommand = enet_list_begin(&peer->sentReliableCommands);
         currentCommand != enet_list_end(&peer->sentReliableCommands); currentCommand = enet_list_next(currentCommand)) {
        ENetOutgoingCommand* candidate = reinterpret_cast<ENetOutgoingCommand*>(currentCommand);

        if (candidate->reliableSequenceNumber == reliableSequenceNumber &&
            candidate->command.header.channelID == channelID) {
            outgoingCommand = candidate;
            break;
        }
    }

    // Not in flight, so it may have timed out and be waiting in an outgoing queue to be sent
    // again. An acknowledgement that arrives late still cancels that resend.
    if (outgoingCommand == nullptr) {
        outgoingCommand = findUnsentReliableCommand(&peer->outgoingCommands, reliableSequenceNumber, channelID);

        if (outgoingCommand == nullptr)
            outgoingCommand =
                findUnsentReliableCommand(&peer->outgoingSendReliableCommands, reliableSequenceNumber, channelID);

        if (outgoingCommand == nullptr)
            return ENET_PROTOCOL_COMMAND_NONE;

        wasSent = false;
    }

    // Gives back the place that enet_peer_build_outgoing took when the command was first sent.
    // With a window size of 4096, sequence number 8200 counts in window 2. When a window's count
    // falls to zero its bit is cleared, which is what allows sending to move on into further
    // windows. Control commands on channel 0xFF belong to no channel and are skipped.
    if (channelID < peer->channelCount) {
        ENetChannel* channel = &peer->channels[channelID];
        uint16_t reliableWindow = reliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;

        if (channel->reliableWindows[reliableWindow] > 0) {
            --channel->reliableWindows[reliableWindow];

            if (!channel->reliableWindows[reliableWindow])
                channel->usedReliableWindows &= ~(1U << reliableWindow);
        }
    }

    // Read before the command is freed below.
    uint8_t commandNumber = outgoingCommand->command.header.command & ENET_PROTOCOL_COMMAND_MASK;

    enet_list_remove(&outgoingCommand->outgoingCommandList);

    if (outgoingCommand->packet != nullptr) {
        // A command found in an outgoing queue had its bytes subtracted by checkTimeouts already.
        // Subtracting them again would wrap the unsigned counter and block reliable sending.
        if (wasSent)
            peer->reliableDataInTransit -= outgoingCommand->fragmentLength;

        --outgoingCommand->packet->referenceCount;

        if (outgoingCommand->packet->referenceCount == 0) {
            outgoingCommand->packet->flags |= ENET_PACKET_FLAG_SENT;

            enet_packet_destroy(outgoingCommand->packet);
        }
    }

    enet_free(outgoingCommand);

    if (enet_list_empty(&peer->sentReliableCommands))
        return commandNumber;

    // The front of the sent list has changed, so the next check is timed from the new front. With
    // an empty list nextTimeout is left as it was, since enet_host_send_outgoing looks at it only
    // while something is in flight.
    outgoingCommand = static_cast<ENetOutgoingCommand*>(enet_list_front(&peer->sentReliableCommands));

    peer->nextTimeout = outgoingCommand->sentTime + outgoingCommand->roundTripTimeout;

    return commandNumber;
}

// Next session number after `requested` (or `current` when none was asked for), never equal to `current`.
static uint8_t nextSessionID(uint8_t requested, uint8_t current)
{
    // 0xFF means the remote side has no session to continue from. With a two-bit mask and current
    // 3, it gives (3 + 1) & 3 = 0. A request of 1 with current 2 gives 2, which collides, so the
    // second step yields 3. Changing the number lets the receive path tell leftover datagrams of
    // an earlier connection in this slot from new ones.
    uint8_t sessionID = requested == 0xFF ? current : requested;

    sessionID = (sessionID + 1) & ENET_SESSION_ID_MASK;
    if (sessionID == current)
        sessionID = (sessionID + 1) & ENET_SESSION_ID_MASK;

    return sessionID;
}

// Zero stands for an unlimited bandwidth. With both unlimited the window is the maximum, with one
// limited that limit counts, and with both limited the smaller does. Given a scale of 65536 and a
// minimum window of 4096, bandwidths of 131072 and 262144 yield 2 * 4096 = 8192. A limit below the
// scale divides to 0 and is raised to the minimum by the clamp.
static uint32_t windowFromBandwidths(uint32_t peerIncomingBandwidth, uint32_t hostOutgoingBandwidth)
{
    uint32_t windowSize;

    if (peerIncomingBandwidth == 0 && hostOutgoingBandwidth == 0)
        windowSize = ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE;
    else if (peerIncomingBandwidth == 0 || hostOutgoingBandwidth == 0)
        windowSize = ((peerIncomingBandwidth > hostOutgoingBandwidth ? peerIncomingBandwidth : hostOutgoingBandwidth) /
                      ENET_PEER_WINDOW_SIZE_SCALE) *
                     ENET_PROTOCOL_MINIMUM_WINDOW_SIZE;
    else
        windowSize = ((peerIncomingBandwidth < hostOutgoingBandwidth ? peerIncomingBandwidth : hostOutgoingBandwidth) /
                      ENET_PEER_WINDOW_SIZE_SCALE) *
                     ENET_PROTOCOL_MINIMUM_WINDOW_SIZE;

    return clampWindowSize(windowSize);
}

// Claims a free peer slot for a CONNECT and queues the VERIFY_CONNECT that answers it. The
// connection isn't reported here: the peer waits in ACKNOWLEDGING_CONNECT until the remote side
// acknowledges the answer. A null return means nothing was accepted, and the caller then stops
// parsing the datagram.
static ENetPeer* handleConnect(ENetHost* host, const ENetProtocol* command)
{
    uint32_t channelCount = ntohl(command->connect.channelCount);

    if (channelCount < ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT || channelCount > ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT)
        return nullptr;

    ENetPeer* peer = nullptr;
    size_t duplicatePeers = 0;

    for (ENetPeer* currentPeer = host->peers; currentPeer < &host->peers[host->peerCount]; ++currentPeer) {
        // The first free slot is remembered, but the scan goes on, because a repeat of the same
        // request may sit in a later slot.
        if (currentPeer->state == ENET_PEER_STATE_DISCONNECTED) {
            if (peer == nullptr)
                peer = currentPeer;
        } else if (currentPeer->state != ENET_PEER_STATE_CONNECTING &&
                   enet_address_equal(&currentPeer->address, &host->receivedAddress)) {
            // The same address with the same connectID is a retransmitted CONNECT whose slot
            // exists already. Dropping it keeps one attempt from occupying two slots, and the
            // VERIFY_CONNECT queued for the first copy is itself retransmitted until acknowledged.
            if (currentPeer->connectID == command->connect.connectID)
                return nullptr;

            ++duplicatePeers;
        }
    }

    if (peer == nullptr || duplicatePeers >= host->duplicatePeers)
        return nullptr;

    // The request is cut to the host's own limit, and the reduced count goes back in
    // VERIFY_CONNECT so that both sides end up with the same number of channels.
    if (channelCount > host->channelLimit)
        channelCount = static_cast<uint32_t>(host->channelLimit);

    // The only step that can fail before the slot is touched, so returning here leaves the peer
    // unused.
    peer->channels = static_cast<ENetChannel*>(enet_malloc(channelCount * sizeof(ENetChannel)));
    if (peer->channels == nullptr)
        return nullptr;

    peer->channelCount = channelCount;
    peer->state = ENET_PEER_STATE_ACKNOWLEDGING_CONNECT;
    // Kept in the byte order it arrived in. It is an opaque token that is only compared, echoed
    // and used as the checksum seed, so swapping it on one side would break all three uses.
    peer->connectID = command->connect.connectID;
    peer->address = host->receivedAddress;
    peer->localAddress = host->receivedLocalAddress;
    peer->mtu = host->mtu;
    peer->outgoingPeerID = ntohs(command->connect.outgoingPeerID);
    peer->incomingBandwidth = ntohl(command->connect.incomingBandwidth);
    peer->outgoingBandwidth = ntohl(command->connect.outgoingBandwidth);
    peer->packetThrottleInterval = ntohl(command->connect.packetThrottleInterval);
    peer->packetThrottleAcceleration = ntohl(command->connect.packetThrottleAcceleration);
    peer->packetThrottleDeceleration = ntohl(command->connect.packetThrottleDeceleration);
    peer->eventData = ntohl(command->connect.data);

    // The roles cross over: what the remote side calls incoming is what this side sends. Both
    // calls also look at the number this slot used last, so a reused slot gets different sessions.
    peer->outgoingSessionID = nextSessionID(command->connect.incomingSessionID, peer->outgoingSessionID);
    peer->incomingSessionID = nextSessionID(command->connect.outgoingSessionID, peer->incomingSessionID);

    // enet_malloc returns uninitialised memory, so counters, lists and window tables all have to
    // be set before the first command on a channel is handled.
    for (ENetChannel* channel = peer->channels; channel < &peer->channels[channelCount]; ++channel) {
        channel->outgoingReliableSequenceNumber = 0;
        channel->outgoingUnreliableSequenceNumber = 0;
        channel->incomingReliableSequenceNumber = 0;
        channel->incomingUnreliableSequenceNumber = 0;

        enet_list_clear(&channel->incomingReliableCommands);
        enet_list_clear(&channel->incomingUnreliableCommands);

        channel->usedReliableWindows = 0;
        memset(channel->reliableWindows, 0, sizeof(channel->reliableWindows));
    }

    // The peer ends up with the smaller of the two sides' values, after the remote one is forced
    // into the protocol's range. A host at 1400 that is asked for 1200 uses 1200, and one asked
    // for more stays at 1400. Without the lower bound a tiny value would leave no room for
    // commands.
    uint32_t mtu = ntohl(command->connect.mtu);
    if (mtu < ENET_PROTOCOL_MINIMUM_MTU)
        mtu = ENET_PROTOCOL_MINIMUM_MTU;
    else if (mtu > ENET_PROTOCOL_MAXIMUM_MTU)
        mtu = ENET_PROTOCOL_MAXIMUM_MTU;

    if (mtu < peer->mtu)
        peer->mtu = mtu;

    // Two separate windows are settled here. This one limits what is sent to the peer. The local
    // windowSize below limits what the peer may send back, and is only announced, not stored.
    peer->windowSize = windowFromBandwidths(peer->incomingBandwidth, host->outgoingBandwidth);

    uint32_t windowSize;
    if (host->incomingBandwidth == 0)
        windowSize = ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE;
    else
        windowSize = (host->incomingBandwidth / ENET_PEER_WINDOW_SIZE_SCALE) * ENET_PROTOCOL_MINIMUM_WINDOW_SIZE;

    // Never offers more than the remote side asked for. The clamp comes last because both the
    // division above and the requested value can fall below the minimum.
    if (windowSize > ntohl(command->connect.windowSize))
        windowSize = ntohl(command->connect.windowSize);

    windowSize = clampWindowSize(windowSize);

    ENetProtocol verifyCommand;
    // Clears the whole union, so that no leftover stack bytes can go out in a field that isn't
    // assigned below.
    memset(&verifyCommand, 0, sizeof(verifyCommand));
    verifyCommand.header.command = ENET_PROTOCOL_COMMAND_VERIFY_CONNECT | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
    // Channel 0xFF marks a connection-level command that belongs to none of the peer's channels,
    // so it uses no channel's reliable window.
    verifyCommand.header.channelID = 0xFF;
    verifyCommand.verifyConnect.outgoingPeerID = htons(peer->incomingPeerID);
    // The remote side reads offset 6 as the session it will receive from us.
    verifyCommand.verifyConnect.incomingSessionID = peer->outgoingSessionID;
    verifyCommand.verifyConnect.outgoingSessionID = peer->incomingSessionID;
    verifyCommand.verifyConnect.mtu = htonl(peer->mtu);
    verifyCommand.verifyConnect.windowSize = htonl(windowSize);
    verifyCommand.verifyConnect.channelCount = htonl(channelCount);
    verifyCommand.verifyConnect.incomingBandwidth = htonl(host->incomingBandwidth);
    verifyCommand.verifyConnect.outgoingBandwidth = htonl(host->outgoingBandwidth);
    verifyCommand.verifyConnect.packetThrottleInterval = htonl(peer->packetThrottleInterval);
    verifyCommand.verifyConnect.packetThrottleAcceleration = htonl(peer->packetThrottleAcceleration);
    verifyCommand.verifyConnect.packetThrottleDeceleration = htonl(peer->packetThrottleDeceleration);
    verifyCommand.verifyConnect.connectID = peer->connectID;

    // Without the answer the handshake could never finish, so the half-built peer is reset, which
    // makes the slot free again.
    if (enet_peer_queue_outgoing_command(peer, &verifyCommand, nullptr, 0, 0) == nullptr) {
        enet_peer_reset(peer);
        return nullptr;
    }

    return peer;
}

// Checks that a payload of dataLength bytes fits in the datagram, and steps past it.
static bool takePayload(ENetHost* host, uint8_t** currentData, size_t dataLength)
{
    // Lengths come straight from the datagram, so they are held to the host's limit as well as to
    // the bytes left. Comparing against the distance to the end, and not adding to the pointer
    // first, keeps a huge length from running past the buffer. The cursor moves only on success.
    if (dataLength > host->maximumPacketSize)
        return false;

    const uint8_t* end = host->receivedData + host->receivedDataLength;
    if (dataLength > static_cast<size_t>(end - *currentData))
        return false;

    *currentData += dataLength;

    return true;
}

// Hands a whole reliable packet to the peer's queues. On -1 the receive loop stops before its
// acknowledgement step, so the sender retransmits the command. That also covers a failure to
// queue.
static int handleSendReliable(ENetHost* host, ENetPeer* peer, const ENetProtocol* command, uint8_t** currentData)
{
    if (command->header.channelID >= peer->channelCount || !isConnected(peer))
        return -1;

    size_t dataLength = ntohs(command->sendReliable.dataLength);
    // Saved before takePayload moves the cursor past the payload.
    const uint8_t* data = *currentData;
    if (!takePayload(host, currentData, dataLength))
        return -1;

    if (enet_peer_queue_incoming_command(peer, command, data, dataLength, ENET_PACKET_FLAG_RELIABLE, 0) == nullptr)
        return -1;

    return 0;
}

// Delivers without ordering, but filters out duplicates with a bitmap of recently seen groups.
// incomingUnsequencedGroup holds the first group of the current window, and each bit stands for
// one group in it.
static int handleSendUnsequenced(ENetHost* host, ENetPeer* peer, const ENetProtocol* command, uint8_t** currentData)
{
    if (command->header.channelID >= peer->channelCount || !isConnected(peer))
        return -1;

    size_t dataLength = ntohs(command->sendUnsequenced.dataLength);
    const uint8_t* data = *currentData;
    if (!takePayload(host, currentData, dataLength))
        return -1;

    uint32_t unsequencedGroup = ntohs(command->sendUnsequenced.unsequencedGroup);
    uint32_t index = unsequencedGroup % ENET_PEER_UNSEQUENCED_WINDOW_SIZE;

    // Group numbers are 16 bits and wrap. One below the window start is taken to be from the next
    // cycle: at start 65024, group 10 becomes 65546, a short way ahead. A genuinely old group
    // lands almost a full cycle ahead and fails the range test that follows.
    if (unsequencedGroup < peer->incomingUnsequencedGroup)
        unsequencedGroup += 0x10000;

    // Too far ahead, or old as explained above. The packet is dropped, but the result is 0, so the
    // rest of the datagram is still handled.
    if (unsequencedGroup >= static_cast<uint32_t>(peer->incomingUnsequencedGroup) +
                                ENET_PEER_FREE_UNSEQUENCED_WINDOWS * ENET_PEER_UNSEQUENCED_WINDOW_SIZE)
        return 0;

    unsequencedGroup &= 0xFFFF;

    // A group outside the current window moves the window to the group's own multiple. With a
    // window of 1024, group 2050 has index 2 and start 2048. Clearing the bitmap forgets the
    // previous window, whose groups now count as old.
    if (unsequencedGroup - index != peer->incomingUnsequencedGroup) {
        peer->incomingUnsequencedGroup = static_cast<uint16_t>(unsequencedGroup - index);

        memset(peer->unsequencedWindow, 0, sizeof(peer->unsequencedWindow));
    } else if (peer->unsequencedWindow[index / 32] & (1U << (index % 32))) {
        return 0;
    }

    if (enet_peer_queue_incoming_command(peer, command, data, dataLength, ENET_PACKET_FLAG_UNSEQUENCED, 0) == nullptr)
        return -1;

    // Marked only after the packet was queued. Marking it earlier would make a copy that arrives
    // later look like a duplicate of a packet that was never delivered.
    peer->unsequencedWindow[index / 32] |= 1U << (index % 32);

    return 0;
}

// No duplicate or order check is made here; the command goes to the peer's queueing code with its
// sequence numbers. A payload length of 0 is allowed, unlike in the fragment handlers.
static int handleSendUnreliable(ENetHost* host, ENetPeer* peer, const ENetProtocol* command, uint8_t** currentData)
{
    if (command->header.channelID >= peer->channelCount || !isConnected(peer))
        return -1;

    size_t dataLength = ntohs(command->sendUnreliable.dataLength);
    const uint8_t* data = *currentData;
    if (!takePayload(host, currentData, dataLength))
        return -1;

    if (enet_peer_queue_incoming_command(peer, command, data, dataLength, 0, 0) == nullptr)
        return -1;

    return 0;
}

// Fragment geometry shared by reliable and unreliable fragments. A total below
// the fragment count cannot be real and would size the bit array by the count alone.
static bool validFragmentGeometry(ENetHost* host, uint32_t fragmentCount, uint32_t fragmentNumber,
                                  uint32_t totalLength, uint32_t fragmentOffset, uint32_t fragmentLength)
{
    // The order of the tests matters: fragmentOffset < totalLength is established before the
    // subtraction, which therefore can't wrap. For a total of 3000 and an offset of 2800, a length
    // of 200 passes and 201 fails. A count of 0 is refused too, because no fragment number is
    // below it.
    return fragmentCount <= ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT && fragmentNumber < fragmentCount &&
           totalLength <= host->maximumPacketSize && totalLength >= fragmentCount && fragmentOffset < totalLength &&
           fragmentLength <= totalLength - fragmentOffset;
}

// The caller must have found the fragment's bit clear. Storing the same fragment twice would lower
// fragmentsRemaining twice and deliver a packet with a hole in it.
static void storeFragment(ENetIncomingCommand* startCommand, uint32_t fragmentNumber, uint32_t fragmentOffset,
                          uint32_t fragmentLength, const uint8_t* data)
{
    // One bit per fragment in 32-bit words: fragment 37 is bit 5 of word 1.
    startCommand->fragments[fragmentNumber / 32] |= 1U << (fragmentNumber % 32);
    --startCommand->fragmentsRemaining;

    if (fragmentOffset + fragmentLength > startCommand->packet->dataLength)
        fragmentLength = static_cast<uint32_t>(startCommand->packet->dataLength - fragmentOffset);

    memcpy(startCommand->packet->data + fragmentOffset, data, fragmentLength);
}

// Collects the fragments of a reliable packet in one incoming command, kept under the sequence
// number of the first fragment. Whichever fragment arrives first creates that command at full
// size, and later ones find it and fill in their part. Once none are missing, the channel is asked
// to release what is in order.
static int handleSendFragment(ENetHost* host, ENetPeer* peer, const ENetProtocol* command, uint8_t** currentData)
{
    if (command->header.channelID >= peer->channelCount || !isConnected(peer))
        return -1;

    uint32_t fragmentLength = ntohs(command->sendFragment.dataLength);
    const uint8_t* data = *currentData;
    // An empty fragment is refused, as it would be counted as received without supplying any
    // bytes.
    if (fragmentLength == 0 || !takePayload(host, currentData, fragmentLength))
        return -1;

    ENetChannel* channel = &peer->channels[command->header.channelID];
    uint32_t startSequenceNumber = ntohs(command->sendFragment.startSequenceNumber);
    uint16_t startWindow = static_cast<uint16_t>(startSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE);
    uint16_t currentWindow = channel->incomingReliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;

    // Handles wraparound of the 16-bit sequence numbers. With windows of 4096 and 16 of them, a
    // channel at 65000 is in window 15. A start of 100 is below that, so it moves from window 0 to
    // 16, just one ahead. A stale start of 64000 moves from 15 to 31, which is out of range and is
    // dropped.
    if (startSequenceNumber < channel->incomingReliableSequenceNumber)
        startWindow += ENET_PEER_RELIABLE_WINDOWS;

    if (startWindow < currentWindow || startWindow >= currentWindow + ENET_PEER_FREE_RELIABLE_WINDOWS - 1)
        return 0;

    uint32_t fragmentNumber = ntohl(command->sendFragment.fragmentNumber);
    uint32_t fragmentCount = ntohl(command->sendFragment.fragmentCount);
    uint32_t fragmentOffset = ntohl(command->sendFragment.fragmentOffset);
    uint32_t totalLength = ntohl(command->sendFragment.totalLength);

    if (!validFragmentGeometry(host, fragmentCount, fragmentNumber, totalLength, fragmentOffset, fragmentLength))
        return -1;

    ENetIncomingCommand* startCommand = nullptr;

    // Searches from the tail, because fragments nearly always belong to one of the newest packets.
    // The list is kept in sequence order, which is what lets the loop stop early.
    for (ENetListIterator currentCommand = enet_list_previous(enet_list_end(&channel->incomingReliableCommands));
         currentCommand != enet_list_end(&channel->incomingReliableCommands);
         currentCommand = enet_list_previous(currentCommand)) {
        ENetIncomingCommand* incomingCommand = reinterpret_cast<ENetIncomingCommand*>(currentCommand);

        // Entries below the channel's current number have wrapped and lie after those that
        // haven't. When the start number hasn't wrapped, such entries are later than it and are
        // passed over. When it has wrapped, meeting an entry that hasn't means its place was
        // passed, so no such packet exists yet.
        if (startSequenceNumber >= channel->incomingReliableSequenceNumber) {
            if (incomingCommand->reliableSequenceNumber < channel->incomingReliableSequenceNumber)
                continue;
        } else if (incomingCommand->reliableSequenceNumber >= channel->incomingReliableSequenceNumber) {
            break;
        }

        if (incomingCommand->reliableSequenceNumber <= startSequenceNumber) {
            if (incomingCommand->reliableSequenceNumber < startSequenceNumber)
                break;

            // The same start number with a different type, length or count can't be the same
            // packet. Accepting it could write outside the buffer or bit array, both of which were
            // sized by the first fragment.
            if ((incomingCommand->command.header.command & ENET_PROTOCOL_COMMAND_MASK) !=
                    ENET_PROTOCOL_COMMAND_SEND_FRAGMENT ||
                totalLength != incomingCommand->packet->dataLength ||
                fragmentCount != incomingCommand->fragmentCount)
                return -1;

            startCommand = incomingCommand;
            break;
        }
    }

    if (startCommand == nullptr) {
        // The queued command must carry the start number instead of this fragment's own, so that
        // the packet sorts correctly and the search above finds it. The change is made on a copy,
        // since the receive loop still needs the original number for the acknowledgement.
        ENetProtocol hostCommand = *command;

        hostCommand.header.reliableSequenceNumber = static_cast<uint16_t>(startSequenceNumber);

        startCommand = enet_peer_queue_incoming_command(peer, &hostCommand, nullptr, totalLength,
                                                        ENET_PACKET_FLAG_RELIABLE, fragmentCount);
        if (startCommand == nullptr)
            return -1;
    }

    // A repeated fragment is skipped but still returns 0, so parsing goes on to the
    // acknowledgement step and the sender can stop resending.
    if ((startCommand->fragments[fragmentNumber / 32] & (1U << (fragmentNumber % 32))) == 0) {
        storeFragment(startCommand, fragmentNumber, fragmentOffset, fragmentLength, data);

        if (startCommand->fragmentsRemaining <= 0)
            enet_peer_dispatch_incoming_reliable_commands(peer, channel, nullptr);
    }

    return 0;
}

// The unreliable counterpart of handleSendFragment. A packet is identified by two numbers: the
// reliable number it was sent after, carried in the header, and its own unreliable start number.
// Lost fragments are not resent, so a packet may stay incomplete here.
static int handleSendUnreliableFragment(ENetHost* host, ENetPeer* peer, const ENetProtocol* command,
                                        uint8_t** currentData)
{
    if (command->header.channelID >= peer->channelCount || !isConnected(peer))
        return -1;

    uint32_t fragmentLength = ntohs(command->sendFragment.dataLength);
    const uint8_t* data = *currentData;
    if (fragmentLength == 0 || !takePayload(host, currentData, fragmentLength))
        return -1;

    ENetChannel* channel = &peer->channels[command->header.channelID];
    uint32_t reliableSequenceNumber = command->header.reliableSequenceNumber;
    uint32_t startSequenceNumber = ntohs(command->sendFragment.startSequenceNumber);

    // The window test is applied to the header's reliable number, since that ties the packet to a
    // position in the channel's reliable stream.
    uint16_t reliableWindow = static_cast<uint16_t>(reliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE);
    uint16_t currentWindow = channel->incomingReliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;

    if (reliableSequenceNumber < channel->incomingReliableSequenceNumber)
        reliableWindow += ENET_PEER_RELIABLE_WINDOWS;

    if (reliableWindow < currentWindow || reliableWindow >= currentWindow + ENET_PEER_FREE_RELIABLE_WINDOWS - 1)
        return 0;

    // At the same reliable position, a start number no higher than the last one delivered means
    // the packet is a duplicate or was overtaken. Unreliable data never goes backwards.
    if (reliableSequenceNumber == channel->incomingReliableSequenceNumber &&
        startSequenceNumber <= channel->incomingUnreliableSequenceNumber)
        return 0;

    uint32_t fragmentNumber = ntohl(command->sendFragment.fragmentNumber);
    uint32_t fragmentCount = ntohl(command->sendFragment.fragmentCount);
    uint32_t fragmentOffset = ntohl(command->sendFragment.fragmentOffset);
    uint32_t totalLength = ntohl(command->sendFragment.totalLength);

    if (!validFragmentGeometry(host, fragmentCount, fragmentNumber, totalLength, fragmentOffset, fragmentLength))
        return -1;

    ENetIncomingCommand* startCommand = nullptr;

    for (ENetListIterator currentCommand = enet_list_previous(enet_list_end(&channel->incomingUnreliableCommands));
         currentCommand != enet_list_end(&channel->incomingUnreliableCommands);
         currentCommand = enet_list_previous(currentCommand)) {
        ENetIncomingCommand* incomingCommand = reinterpret_cast<ENetIncomingCommand*>(currentCommand);

        if (reliableSequenceNumber >= channel->incomingReliableSequenceNumber) {
            if (incomingCommand->reliableSequenceNumber < channel->incomingReliableSequenceNumber)
                continue;
        } else if (incomingCommand->reliableSequenceNumber >= channel->incomingReliableSequenceNumber) {
            break;
        }

        // The list is ordered by reliable number first and unreliable number second. A smaller
        // reliable number ends the search, a larger one is skipped, and only within an equal one
        // are the start numbers compared.
        if (incomingCommand->reliableSequenceNumber < reliableSequenceNumber)
            break;

        if (incomingCommand->reliableSequenceNumber > reliableSequenceNumber)
            continue;

        if (incomingCommand->unreliableSequenceNumber <= startSequenceNumber) {
            if (incomingCommand->unreliableSequenceNumber < startSequenceNumber)
                break;

            if ((incomingCommand->command.header.command & ENET_PROTOCOL_COMMAND_MASK) !=
                    ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT ||
                totalLength != incomingCommand->packet->dataLength ||
                fragmentCount != incomingCommand->fragmentCount)
                return -1;

            startCommand = incomingCommand;
            break;
        }
    }

    if (startCommand == nullptr) {
        // No header copy is needed, unlike for reliable fragments, because the fragments of one
        // packet all carry the same reliable number in their headers.
        startCommand = enet_peer_queue_incoming_command(peer, command, nullptr, totalLength,
                                                        ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT, fragmentCount);
        if (startCommand == nullptr)
            return -1;
    }

    if ((startCommand->fragments[fragmentNumber / 32] & (1U << (fragmentNumber % 32))) == 0) {
        storeFragment(startCommand, fragmentNumber, fragmentOffset, fragmentLength, data);

        if (startCommand->fragmentsRemaining <= 0)
            enet_peer_dispatch_incoming_unreliable_commands(peer, channel, nullptr);
    }

    return 0;
}

// There is nothing to do beyond the state check. The useful effect comes from the caller, which
// queues the acknowledgement that lets the sender measure its round trip and see that the link is
// alive.
static int handlePing(ENetPeer* peer)
{
    if (!isConnected(peer))
        return -1;

    return 0;
}

static int handleBandwidthLimit(ENetHost* host, ENetPeer* peer, const ENetProtocol* command)
{
    if (!isConnected(peer))
        return -1;

    // bandwidthLimitedPeers counts the peers with a nonzero incoming limit. The old value is taken
    // out before the overwrite and the new one is counted after it: going from 0 to 50000 adds
    // one, 50000 to 0 removes one, and 50000 to 80000 leaves the count unchanged.
    if (peer->incomingBandwidth != 0)
        --host->bandwidthLimitedPeers;

    peer->incomingBandwidth = ntohl(command->bandwidthLimit.incomingBandwidth);
    peer->outgoingBandwidth = ntohl(command->bandwidthLimit.outgoingBandwidth);

    if (peer->incomingBandwidth != 0)
        ++host->bandwidthLimitedPeers;

    // Must follow the assignment above, as the window is derived from the new limit.
    peer->windowSize = windowFromBandwidths(peer->incomingBandwidth, host->outgoingBandwidth);

    return 0;
}

// The values set here steer enet_peer_throttle and the length of the measuring period in
// updateRoundTripTime. They take effect from the next acknowledgement.
static int handleThrottleConfigure(ENetPeer* peer, const ENetProtocol* command)
{
    if (!isConnected(peer))
        return -1;

    peer->packetThrottleInterval = ntohl(command->throttleConfigure.packetThrottleInterval);
    peer->packetThrottleAcceleration = ntohl(command->throttleConfigure.packetThrottleAcceleration);
    peer->packetThrottleDeceleration = ntohl(command->throttleConfigure.packetThrottleDeceleration);

    return 0;
}

// Ends a connection at the remote side's request. How depends on the state: a peer the application
// knows about becomes a zombie so that the event is reported, at once or after the acknowledgement
// has gone out, while one it has never heard of is simply reset.
static int handleDisconnect(ENetHost* host, ENetPeer* peer, const ENetProtocol* command)
{
    // A repeated DISCONNECT must not clear the queues again, since an acknowledgement or
    // undelivered packets may be waiting there.
    if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE ||
        peer->state == ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT)
        return 0;

    // Packets that arrived whole before the DISCONNECT are still handed out,
    // ahead of the disconnect event: a peer's last words (why it is leaving)
    // must not be lost because its goodbye came in the same receive pass.
    ENetList delivered;
    enet_list_clear(&delivered);
    size_t deliveredData = 0;
    if (isConnected(peer)) {
        while (!enet_list_empty(&peer->dispatchedCommands)) {
            // The nodes are moved, not copied, so the packets stay owned by their commands. They
            // must leave the peer's list before the queues are reset, which would otherwise free
            // them.
            ENetIncomingCommand* incomingCommand =
                static_cast<ENetIncomingCommand*>(enet_list_remove(enet_list_begin(&peer->dispatchedCommands)));
            deliveredData += incomingCommand->packet != nullptr ? incomingCommand->packet->dataLength : 0;
            enet_list_insert(enet_list_end(&delivered), incomingCommand);
        }
    }

    enet_peer_reset_queues(peer);

    if (!enet_list_empty(&delivered)) {
        enet_list_move(enet_list_end(&peer->dispatchedCommands), enet_list_begin(&delivered),
                       enet_list_previous(enet_list_end(&delivered)));
        // The byte count is rebuilt from the packets that were kept, so that it matches the list
        // when enet_peer_receive later takes them out.
        peer->totalWaitingData = deliveredData;
    }

    if (peer->state == ENET_PEER_STATE_CONNECTION_SUCCEEDED || peer->state == ENET_PEER_STATE_DISCONNECTING ||
        peer->state == ENET_PEER_STATE_CONNECTING) {
        dispatchState(host, peer, ENET_PEER_STATE_ZOMBIE);
    } else if (isConnected(peer)) {
        // If an acknowledgement is wanted, the peer has to stay able to send until it has gone
        // out; sendAcknowledgements then makes it a zombie. Without that flag there is nothing to
        // wait for.
        if (command->header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE)
            changeState(peer, ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT);
        else
            dispatchState(host, peer, ENET_PEER_STATE_ZOMBIE);
    } else {
        if (peer->state == ENET_PEER_STATE_CONNECTION_PENDING)
            host->recalculateBandwidthLimits = 1;

        enet_peer_reset(peer);
    }

    // A reset peer has no event to report. For the others the reason is stored after the state
    // change, which works because the event isn't built until the dispatch queue is read.
    if (peer->state != ENET_PEER_STATE_DISCONNECTED)
        peer->eventData = ntohl(command->disconnect.data);

    return 0;
}

// Keeps smoothed averages: a new sample moves the round trip time by an eighth of the difference
// and the variance by a quarter. From 100 and 20, a sample of 140 first cuts the variance to 15.
// The difference of 40 then brings it to 25 and the time to 105. Adding 3 or 7 before dividing
// rounds up, so even a difference of 1 has an effect.
static void updateRoundTripTime(ENetHost* host, ENetPeer* peer, uint32_t roundTripTime)
{
    // A nonzero lastReceiveTime means an earlier sample exists. The caller therefore has to update
    // that field after this call, not before. The first sample is taken whole, with half of it as
    // the variance.
    if (peer->lastReceiveTime > 0) {
        // Judges the new sample against the figures from before it, so it has to run ahead of the
        // averaging.
        enet_peer_throttle(peer, roundTripTime);

        peer->roundTripTimeVariance -= (peer->roundTripTimeVariance + 3) / 4;

        if (roundTripTime >= peer->roundTripTime) {
            uint32_t diff = roundTripTime - peer->roundTripTime;
            peer->roundTripTimeVariance += (diff + 3) / 4;
            peer->roundTripTime += (diff + 7) / 8;
        } else {
            uint32_t diff = peer->roundTripTime - roundTripTime;
            peer->roundTripTimeVariance += (diff + 3) / 4;
            peer->roundTripTime -= (diff + 7) / 8;
        }
    } else {
        peer->roundTripTime = roundTripTime;
        peer->roundTripTimeVariance = (roundTripTime + 1) / 2;
    }

    if (peer->roundTripTime < peer->lowestRoundTripTime)
        peer->lowestRoundTripTime = peer->roundTripTime;

    if (peer->roundTripTimeVariance > peer->highestRoundTripTimeVariance)
        peer->highestRoundTripTimeVariance = peer->roundTripTimeVariance;

    // At the end of each throttle interval the best time and worst variance seen in it become the
    // reference values, and a new period starts from the current averages. The variance is held at
    // 1 or more. An epoch of 0 means no period has started yet.
    if (peer->packetThrottleEpoch == 0 ||
        ENET_TIME_DIFFERENCE(host->serviceTime, peer->packetThrottleEpoch) >= peer->packetThrottleInterval) {
        peer->lastRoundTripTime = peer->lowestRoundTripTime;
        peer->lastRoundTripTimeVariance =
            peer->highestRoundTripTimeVariance > 1 ? peer->highestRoundTripTimeVariance : 1;
        peer->lowestRoundTripTime = peer->roundTripTime;
        peer->highestRoundTripTimeVariance = peer->roundTripTimeVariance;
        peer->packetThrottleEpoch = host->serviceTime;
    }
}

// Uses an acknowledgement for three things: a round trip sample, retiring the acknowledged
// command, and moving a handshake or disconnect forward when that command was the one it waited
// for.
static int handleAcknowledge(ENetHost* host, ENetEvent* event, ENetPeer* peer, const ENetProtocol* command)
{
    if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE)
        return 0;

    uint32_t receivedSentTime = ntohs(command->acknowledge.receivedSentTime);
    // Only the low 16 bits of the send time travel, so the high half is borrowed from the current
    // time. At 0x00020010 an echoed 0xFFF0 first becomes 0x0002FFF0, which lies in the future. The
    // top-bit test detects this and subtracts 0x10000, giving 0x0001FFF0 and a round trip of 32
    // ms.
    receivedSentTime |= host->serviceTime & 0xFFFF0000U;
    if ((receivedSentTime & 0x8000) > (host->serviceTime & 0x8000))
        receivedSentTime -= 0x10000;

    if (ENET_TIME_LESS(host->serviceTime, receivedSentTime))
        return 0;

    uint32_t roundTripTime = ENET_TIME_DIFFERENCE(host->serviceTime, receivedSentTime);
    // Keeps the measured time at 1 or more, so that an answer within the same millisecond never
    // feeds a zero into the averages and the timeouts built on them.
    if (roundTripTime < 1)
        roundTripTime = 1;

    updateRoundTripTime(host, peer, roundTripTime);

    // At least 1, because 0 is the mark for a peer that has not been heard from.
    peer->lastReceiveTime = host->serviceTime > 1 ? host->serviceTime : 1;
    // The peer has answered, so the silence measured by checkTimeouts starts over.
    peer->earliestTimeout = 0;

    uint16_t receivedReliableSequenceNumber = ntohs(command->acknowledge.receivedReliableSequenceNumber);
    uint8_t commandNumber =
        enet_peer_remove_sent_command(peer, receivedReliableSequenceNumber, command->header.channelID);

    switch (peer->state) {
    // Only the acknowledgement of VERIFY_CONNECT completes an incoming connection. It proves that
    // the remote side received the answer at the address it used.
    case ENET_PEER_STATE_ACKNOWLEDGING_CONNECT:
        if (commandNumber != ENET_PROTOCOL_COMMAND_VERIFY_CONNECT)
            return -1;

        notifyConnect(host, peer, event);
        break;

    case ENET_PEER_STATE_DISCONNECTING:
        if (commandNumber != ENET_PROTOCOL_COMMAND_DISCONNECT)
            return -1;

        notifyDisconnected(host, peer, event);
        break;

    // This acknowledgement may have been for the last outstanding command, in which case the
    // postponed disconnect can now begin.
    case ENET_PEER_STATE_DISCONNECT_LATER:
        if (!enet_peer_has_outgoing_commands(peer))
            enet_peer_disconnect(peer, peer->eventData);
        break;

    default:
        break;
    }

    return 0;
}

// Finishes an outgoing attempt with the values the accepting side settled on. A repeated copy
// finds the peer no longer CONNECTING and returns 0, which leaves it to be acknowledged again.
static int handleVerifyConnect(ENetHost* host, ENetEvent* event, ENetPeer* peer, const ENetProtocol* command)
{
    if (peer->state != ENET_PEER_STATE_CONNECTING)
        return 0;

    uint32_t channelCount = ntohl(command->verifyConnect.channelCount);

    // The throttle settings and connectID have to come back exactly as they were sent. Anything
    // else isn't an answer to this attempt, so it fails and a disconnect with data 0 is queued for
    // the application.
    if (channelCount < ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT || channelCount > ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT ||
        ntohl(command->verifyConnect.packetThrottleInterval) != peer->packetThrottleInterval ||
        ntohl(command->verifyConnect.packetThrottleAcceleration) != peer->packetThrottleAcceleration ||
        ntohl(command->verifyConnect.packetThrottleDeceleration) != peer->packetThrottleDeceleration ||
        command->verifyConnect.connectID != peer->connectID) {
        peer->eventData = 0;

        dispatchState(host, peer, ENET_PEER_STATE_ZOMBIE);

        return -1;
    }

    // The answer also serves as the acknowledgement of our CONNECT, which was the first reliable
    // command on channel 0xFF and so has number 1. Without this it would be resent until it timed
    // out.
    enet_peer_remove_sent_command(peer, 1, 0xFF);

    // The settled values can only shrink what was asked for. Raising the count would index past
    // the channel array, which was allocated for the original number.
    if (channelCount < peer->channelCount)
        peer->channelCount = channelCount;

    // From here on outgoing datagrams carry the remote slot number and session, and incoming ones
    // are checked against the session too.
    peer->outgoingPeerID = ntohs(command->verifyConnect.outgoingPeerID);
    peer->incomingSessionID = command->verifyConnect.incomingSessionID;
    peer->outgoingSessionID = command->verifyConnect.outgoingSessionID;

    uint32_t mtu = ntohl(command->verifyConnect.mtu);
    if (mtu < ENET_PROTOCOL_MINIMUM_MTU)
        mtu = ENET_PROTOCOL_MINIMUM_MTU;
    else if (mtu > ENET_PROTOCOL_MAXIMUM_MTU)
        mtu = ENET_PROTOCOL_MAXIMUM_MTU;

    if (mtu < peer->mtu)
        peer->mtu = mtu;

    uint32_t windowSize = clampWindowSize(ntohl(command->verifyConnect.windowSize));
    if (windowSize < peer->windowSize)
        peer->windowSize = windowSize;

    peer->incomingBandwidth = ntohl(command->verifyConnect.incomingBandwidth);
    peer->outgoingBandwidth = ntohl(command->verifyConnect.outgoingBandwidth);

    // Comes last, because it leaves the CONNECTING state and may fill the event that lets the
    // application start using the peer.
    notifyConnect(host, peer, event);

    return 0;
}

// Validates one datagram and runs its commands in order. The order of the checks is: length, peer
// slot and session, source address, decompression, checksum, and only then the commands. A
// datagram that fails a check is dropped with 0, so that bad input never stops the service loop.
// It returns 1 when a handler filled the event.
static int handleIncomingCommands(ENetHost* host, ENetEvent* event)
{
    if (host->receivedDataLength < sizeof(uint16_t))
        return 0;

    uint16_t peerIDWord;
    // The first word packs flags, session and peer number together. If bit 15 is the sent-time
    // flag and bits 12 and 13 hold the session, 0x9005 means a sent time follows, session 1, peer
    // 5.
    memcpy(&peerIDWord, host->receivedData, sizeof(peerIDWord));
    peerIDWord = ntohs(peerIDWord);

    uint8_t sessionID = (peerIDWord & ENET_PROTOCOL_HEADER_SESSION_MASK) >> ENET_PROTOCOL_HEADER_SESSION_SHIFT;
    uint16_t flags = peerIDWord & ENET_PROTOCOL_HEADER_FLAG_MASK;
    uint16_t peerID = peerIDWord & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);

    // The sent time is optional, so the header is either the full struct or just the peer word. A
    // checksum, if the host uses one, comes after whichever form is present.
    size_t headerSize = (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? sizeof(ENetProtocolHeader) : sizeof(uint16_t);
    if (host->checksum != nullptr)
        headerSize += sizeof(uint32_t);

    // Nothing past the peer ID word is read from a datagram shorter than its own header.
    if (host->receivedDataLength < headerSize)
        return 0;

    ENetPeer* peer = nullptr;

    // The highest number is reserved for senders that have not been given a slot yet. Their
    // datagram continues without a peer, and the loop below accepts nothing but a CONNECT from
    // them.
    if (peerID == ENET_PROTOCOL_MAXIMUM_PEER_ID) {
        peer = nullptr;
    } else if (peerID >= host->peerCount) {
        return 0;
    } else {
        peer = &host->peers[peerID];

        // The session is compared only once the remote slot number is known. Before that, on an
        // outgoing attempt, the session isn't settled, and a strict check would reject the very
        // answer that settles it.
        if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE ||
            (peer->outgoingPeerID < ENET_PROTOCOL_MAXIMUM_PEER_ID && sessionID != peer->incomingSessionID))
            return 0;

        // Only the peer's own address may speak for it; anyone else who learns
        // the port could otherwise take over or tear down the connection.
        if (!sameRemoteAddress(&peer->address, &host->receivedAddress))
            return 0;
    }

    if (flags & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) {
        if (host->compressor.context == nullptr || host->compressor.decompress == nullptr)
            return 0;

        // Output goes into the second packet buffer, leaving room in front for the header. After
        // the header is copied there, the result is one continuous datagram and the rest of the
        // function needs no special case.
        size_t originalSize = host->compressor.decompress(
            host->compressor.context, host->receivedData + headerSize, host->receivedDataLength - headerSize,
            host->packetData[1] + headerSize, sizeof(host->packetData[1]) - headerSize);
        if (originalSize <= 0 || originalSize > sizeof(host->packetData[1]) - headerSize)
            return 0;

        memcpy(host->packetData[1], host->receivedData, headerSize);
        host->receivedData = host->packetData[1];
        host->receivedDataLength = headerSize + originalSize;
    }

    if (host->checksum != nullptr) {
        // The sender computed the checksum with a seed in this field, so the received value is
        // taken out and the seed put in its place before computing it again. The seed is the
        // connectID for a known peer and 0 for a CONNECT, which ties the result to this
        // connection.
        uint8_t* checksumField = &host->receivedData[headerSize - sizeof(uint32_t)];
        uint32_t desiredChecksum;
        memcpy(&desiredChecksum, checksumField, sizeof(desiredChecksum));

        uint32_t seed = peer != nullptr ? peer->connectID : 0;
        memcpy(checksumField, &seed, sizeof(seed));

        ENetBuffer buffer;
        buffer.data = host->receivedData;
        buffer.dataLength = host->receivedDataLength;

        if (host->checksum(&buffer, 1) != desiredChecksum)
            return 0;
    }

    // Recorded only after every check has passed. The address counts as the same as before, but
    // may be in its other form, and replies use the one last seen. The byte count is the size
    // after decompression.
    if (peer != nullptr) {
        peer->address = host->receivedAddress;
        peer->localAddress = host->receivedLocalAddress;
        peer->incomingDataTotal += static_cast<uint32_t>(host->receivedDataLength);
    }

    uint16_t headerSentTime = 0;
    if (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) {
        memcpy(&headerSentTime, host->receivedData + sizeof(uint16_t), sizeof(headerSentTime));
        headerSentTime = ntohs(headerSentTime);
    }

    uint8_t* currentData = host->receivedData + headerSize;
    uint8_t* const end = host->receivedData + host->receivedDataLength;

    // Each pass needs a complete command header, then a known command number, then the full fixed
    // size of that command, tested in this order so that nothing is read beyond the data. A
    // malformed command ends the parsing, because the start of the next one can't be found, but
    // those already handled keep their effect.
    while (currentData < end) {
        if (static_cast<size_t>(end - currentData) < sizeof(ENetProtocolCommandHeader))
            break;

        ENetProtocol* command = reinterpret_cast<ENetProtocol*>(currentData);
        uint8_t commandNumber = command->header.command & ENET_PROTOCOL_COMMAND_MASK;
        if (commandNumber == ENET_PROTOCOL_COMMAND_NONE || commandNumber >= ENET_PROTOCOL_COMMAND_COUNT)
            break;

        size_t commandSize = commandSizes[commandNumber];
        if (commandSize > static_cast<size_t>(end - currentData))
            break;

        // Moved past the fixed part before the handler runs, so that handlers with a payload find
        // it at currentData and can step over it themselves.
        currentData += commandSize;

        if (peer == nullptr && commandNumber != ENET_PROTOCOL_COMMAND_CONNECT)
            break;

        // Converted in place, once. The handlers, the incoming queues and the queued
        // acknowledgements all read this number in host order.
        command->header.reliableSequenceNumber = ntohs(command->header.reliableSequenceNumber);

        int result = 0;
        switch (commandNumber) {
        case ENET_PROTOCOL_COMMAND_ACKNOWLEDGE:
            result = handleAcknowledge(host, event, peer, command);
            break;
        case ENET_PROTOCOL_COMMAND_CONNECT:
            if (peer != nullptr) {
                result = -1;
                break;
            }
            // The new peer replaces the null pointer, so any further commands in the same datagram
            // are handled on its behalf.
            peer = handleConnect(host, command);
            if (peer == nullptr)
                result = -1;
            break;
        case ENET_PROTOCOL_COMMAND_VERIFY_CONNECT:
            result = handleVerifyConnect(host, event, peer, command);
            break;
        case ENET_PROTOCOL_COMMAND_DISCONNECT:
            result = handleDisconnect(host, peer, command);
            break;
        case ENET_PROTOCOL_COMMAND_PING:
            result = handlePing(peer);
            break;
        case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
            result = handleSendReliable(host, peer, command, &currentData);
            break;
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
            result = handleSendUnreliable(host, peer, command, &currentData);
            break;
        case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
            result = handleSendUnsequenced(host, peer, command, &currentData);
            break;
        case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
            result = handleSendFragment(host, peer, command, &currentData);
            break;
        case ENET_PROTOCOL_COMMAND_BANDWIDTH_LIMIT:
            result = handleBandwidthLimit(host, peer, command);
            break;
        case ENET_PROTOCOL_COMMAND_THROTTLE_CONFIGURE:
            result = handleThrottleConfigure(peer, command);
            break;
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
            result = handleSendUnreliableFragment(host, peer, command, &currentData);
            break;
        default:
            result = -1;
            break;
        }

        if (result != 0)
            break;

        // Reached only when the handler returned 0, which includes commands dropped as old or
        // duplicate. A failed command gets no acknowledgement.
        if (peer != nullptr && (command->header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE)) {
            // The acknowledgement has to echo the time the datagram was sent, so without that
            // field none can be made.
            if (!(flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME))
                break;

            // Read after the handler, which may have changed the state. A peer just created by
            // CONNECT is in ACKNOWLEDGING_CONNECT and is answered by VERIFY_CONNECT instead of an
            // acknowledgement, while a closed peer no longer sends at all.
            switch (peer->state) {
            case ENET_PEER_STATE_DISCONNECTING:
            case ENET_PEER_STATE_ACKNOWLEDGING_CONNECT:
            case ENET_PEER_STATE_DISCONNECTED:
            case ENET_PEER_STATE_ZOMBIE:
                break;

            case ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT:
                // While the peer is closing, only the DISCONNECT itself is worth answering, as
                // that acknowledgement is what completes the shutdown.
                if (commandNumber == ENET_PROTOCOL_COMMAND_DISCONNECT)
                    enet_peer_queue_acknowledgement(peer, command, headerSentTime);
                break;

            default:
                enet_peer_queue_acknowledgement(peer, command, headerSentTime);
                break;
            }
        }
    }

    // Checked after the whole datagram, so commands behind the one that caused the event aren't
    // lost. Packets among them wait in the peer's queues for later calls.
    if (event != nullptr && event->type != ENET_EVENT_TYPE_NONE)
        return 1;

    return 0;
}

// Reads datagrams until the socket is empty, an event is ready, an error occurs or the pass limit
// is hit. The limit keeps a steady stream of input from holding up acknowledgements and
// retransmissions.
static int receiveIncomingCommands(ENetHost* host, ENetEvent* event)
{
    for (int packets = 0; packets < ENET_RECEIVE_PASS_LIMIT; ++packets) {
        ENetBuffer buffer;
        buffer.data = host->packetData[0];
        buffer.dataLength = sizeof(host->packetData[0]);

        int receivedLength =
            enet_socket_receive(host->socket, &host->receivedAddress, &host->receivedLocalAddress, &buffer, 1);

        // This result skips a single datagram without failing the host. It still counts towards
        // the pass limit, so the loop stays bounded.
        if (receivedLength == -2)
            continue;

        if (receivedLength < 0)
            return -1;

        if (receivedLength == 0)
            return 0;

        host->receivedData = host->packetData[0];
        host->receivedDataLength = static_cast<size_t>(receivedLength);

        host->totalReceivedData += static_cast<uint32_t>(receivedLength);
        host->totalReceivedPackets++;

        // The hook sees the raw datagram before any parsing. A 1 means it took the datagram, which
        // is then skipped unless the hook also filled the event, and -1 aborts the service call.
        // Other values let it go on to normal handling.
        if (host->intercept != nullptr) {
            switch (host->intercept(host, event)) {
            case 1:
                if (event != nullptr && event->type != ENET_EVENT_TYPE_NONE)
                    return 1;
                continue;
            case -1:
                return -1;
            default:
                break;
            }
        }

        switch (handleIncomingCommands(host, event)) {
        case 1:
            return 1;
        case -1:
            return -1;
        default:
            break;
        }
    }

    return 0;
}

// Writes the pending acknowledgements at the front of the datagram under construction. Each buffer
// points at its entry in host->commands, so those entries have to stay untouched until the
// datagram is sent.
static void sendAcknowledgements(ENetHost* host, ENetPeer* peer)
{
    ENetProtocol* command = &host->commands[host->commandCount];
    ENetBuffer* buffer = &host->buffers[host->bufferCount];

    ENetListIterator currentAcknowledgement = enet_list_begin(&peer->acknowledgements);

    while (currentAcknowledgement != enet_list_end(&peer->acknowledgements)) {
        // No room left in the command array, the buffer array or the datagram. The rest stay
        // queued, and the flag asks enet_host_send_outgoing for another pass over this peer.
        if (command >= &host->commands[ENET_PROTOCOL_MAXIMUM_PACKET_COMMANDS] ||
            buffer >= &host->buffers[ENET_BUFFER_MAXIMUM] ||
            peer->mtu - host->packetSize < sizeof(ENetProtocolAcknowledge)) {
            peer->flags |= ENET_PEER_FLAG_CONTINUE_SENDING;
            break;
        }

        ENetAcknowledgement* acknowledgement = reinterpret_cast<ENetAcknowledgement*>(currentAcknowledgement);

        // Advance before the node is removed and freed below.
        currentAcknowledgement = enet_list_next(currentAcknowledgement);

        buffer->data = command;
        buffer->dataLength = sizeof(ENetProtocolAcknowledge);

        host->packetSize += buffer->dataLength;

        uint16_t reliableSequenceNumber = htons(acknowledgement->command.header.reliableSequenceNumber);

        command->header.command = ENET_PROTOCOL_COMMAND_ACKNOWLEDGE;
        command->header.channelID = acknowledgement->command.header.channelID;
        command->header.reliableSequenceNumber = reliableSequenceNumber;
        command->acknowledge.receivedReliableSequenceNumber = reliableSequenceNumber;
        command->acknowledge.receivedSentTime = htons(static_cast<uint16_t>(acknowledgement->sentTime));

        // Writing this acknowledgement is the last thing a closing peer has to do. It becomes a
        // zombie right away, and the datagram still goes out because the send loop has already
        // picked this peer.
        if ((acknowledgement->command.header.command & ENET_PROTOCOL_COMMAND_MASK) ==
            ENET_PROTOCOL_COMMAND_DISCONNECT)
            dispatchState(host, peer, ENET_PEER_STATE_ZOMBIE);

        enet_list_remove(&acknowledgement->acknowledgementList);
        enet_free(acknowledgement);

        ++command;
        ++buffer;
    }

    // Stores the positions back in the host, so that enet_peer_build_outgoing continues in the
    // same datagram.
    host->commandCount = command - host->commands;
    host->bufferCount = buffer - host->buffers;
}

// First retransmission timeout of a reliable command: RTT plus a variance
// margin, capped so one lost datagram never stalls the peer for long.
static uint32_t retransmissionBase(const ENetPeer* peer)
{
    // With a round trip of 100 and a variance of 10 the margin is 40 and the timeout 140. With 20
    // and 50 the margin of 200 is cut to 20, giving 40. The result is thus at most twice the round
    // trip time, and also at most a fifth of timeoutMaximum.
    uint32_t margin = peer->roundTripTimeVariance != 0 ? 4 * peer->roundTripTimeVariance : 4;
    if (margin > peer->roundTripTime)
        margin = peer->roundTripTime;

    uint32_t base = peer->roundTripTime + margin;
    uint32_t cap = peer->timeoutMaximum / 5;

    return base < cap ? base : cap;
}

// 2^(sendAttempts - 1) >= limit, without shifting past the width of the type.
static bool attemptsReachLimit(uint32_t sendAttempts, uint32_t limit)
{
    if (sendAttempts == 0)
        return false;

    // For a limit of 32, five attempts give 16 and don't reach it, while six give 32 and do.
    // Beyond 32 attempts the power exceeds every 32-bit limit, so the shift is skipped.
    if (sendAttempts - 1 >= 32)
        return true;

    return (static_cast<uint64_t>(1) << (sendAttempts - 1)) >= limit;
}

// Moves overdue reliable commands back into the outgoing queues, or gives up on the peer. A return
// of 1 means the peer was lost and may already be reset, so the caller must not build a datagram
// for it. It runs only when nextTimeout has passed.
static int checkTimeouts(ENetHost* host, ENetPeer* peer, ENetEvent* event)
{
    ENetListIterator currentCommand = enet_list_begin(&peer->sentReliableCommands);
    // Both positions are fixed at the old queue heads, and insertion is in front of them. Resends
    // therefore go ahead of everything unsent and keep their order among themselves, which
    // findUnsentReliableCommand depends on.
    ENetListIterator insertPosition = enet_list_begin(&peer->outgoingCommands);
    ENetListIterator insertSendReliablePosition = enet_list_begin(&peer->outgoingSendReliableCommands);

    while (currentCommand != enet_list_end(&peer->sentReliableCommands)) {
        ENetOutgoingCommand* outgoingCommand = reinterpret_cast<ENetOutgoingCommand*>(currentCommand);

        // The successor is taken first, since the command may be moved to another list below.
        currentCommand = enet_list_next(currentCommand);

        if (ENET_TIME_DIFFERENCE(host->serviceTime, outgoingCommand->sentTime) < outgoingCommand->roundTripTimeout)
            continue;

        // Holds the send time of the oldest command that has gone overdue since the last
        // acknowledgement, so it measures how long the peer has been silent. handleAcknowledge
        // sets it back to 0.
        if (peer->earliestTimeout == 0 || ENET_TIME_LESS(outgoingCommand->sentTime, peer->earliestTimeout))
            peer->earliestTimeout = outgoingCommand->sentTime;

        if (peer->earliestTimeout != 0) {
            uint32_t silence = ENET_TIME_DIFFERENCE(host->serviceTime, peer->earliestTimeout);

            // There are two ways to give up: a silence of timeoutMaximum is always enough, and
            // enough failed attempts are too, but only after timeoutMinimum. The second condition
            // keeps a fast link with short timeouts from being cut off during a brief outage.
            if (silence >= peer->timeoutMaximum ||
                (attemptsReachLimit(outgoingCommand->sendAttempts, peer->timeoutLimit) &&
                 silence >= peer->timeoutMinimum)) {
                notifyTimeout(host, peer, event);
                return 1;
            }
        }

        ++peer->packetsLost;

        // The timeout grows in steps with the number of attempts. If the base stays at 140, the
        // waits are 140, 140, 280 and 420, and so on up to timeoutLimit times the base.
        uint32_t multiplier = outgoingCommand->sendAttempts;
        if (multiplier < 1)
            multiplier = 1;
        if (multiplier > peer->timeoutLimit)
            multiplier = peer->timeoutLimit;

        outgoingCommand->roundTripTimeout = retransmissionBase(peer) * multiplier;

        if (outgoingCommand->packet != nullptr) {
            // The bytes are no longer in flight and are added again on the resend. If the
            // acknowledgement arrives before that, enet_peer_remove_sent_command knows not to
            // subtract them a second time.
            peer->reliableDataInTransit -= outgoingCommand->fragmentLength;

            enet_list_insert(insertSendReliablePosition, enet_list_remove(&outgoingCommand->outgoingCommandList));
        } else {
            enet_list_insert(insertPosition, enet_list_remove(&outgoingCommand->outgoingCommandList));
        }

        // True when the command just moved was the front of the sent list. The deadline then has
        // to follow the new front.
        if (currentCommand == enet_list_begin(&peer->sentReliableCommands) &&
            !enet_list_empty(&peer->sentReliableCommands)) {
            outgoingCommand = reinterpret_cast<ENetOutgoingCommand*>(currentCommand);

            peer->nextTimeout = outgoingCommand->sentTime + outgoingCommand->roundTripTimeout;
        }
    }

    return 0;
}

// Fills the host's command and buffer arrays for one datagram from the peer's two outgoing queues.
// The result is nonzero if no reliable command was ready to go, which tells the caller that a ping
// may be useful. It can be called twice for one datagram, because it starts where the host's
// counts stand.
int enet_peer_build_outgoing(ENetHost* host, ENetPeer* peer, ENetList* sentUnreliableCommands)
{
    ENetProtocol* command = &host->commands[host->commandCount];
    ENetBuffer* buffer = &host->buffers[host->bufferCount];
    ENetListIterator currentCommand = enet_list_begin(&peer->outgoingCommands);
    ENetListIterator currentSendReliableCommand = enet_list_begin(&peer->outgoingSendReliableCommands);
    int windowWrap = 0;
    int canPing = 1;

    for (;;) {
        ENetOutgoingCommand* outgoingCommand;

        if (currentCommand != enet_list_end(&peer->outgoingCommands)) {
            outgoingCommand = reinterpret_cast<ENetOutgoingCommand*>(currentCommand);

            // Merges the two queues by queueTime, so that splitting reliable data into its own
            // queue doesn't change the order in which things were queued. On equal times the
            // general queue goes first.
            if (currentSendReliableCommand != enet_list_end(&peer->outgoingSendReliableCommands) &&
                ENET_TIME_LESS(reinterpret_cast<ENetOutgoingCommand*>(currentSendReliableCommand)->queueTime,
                               outgoingCommand->queueTime)) {
                outgoingCommand = reinterpret_cast<ENetOutgoingCommand*>(currentSendReliableCommand);
                currentSendReliableCommand = enet_list_next(currentSendReliableCommand);
            } else {
                currentCommand = enet_list_next(currentCommand);
            }
        } else if (currentSendReliableCommand != enet_list_end(&peer->outgoingSendReliableCommands)) {
            outgoingCommand = reinterpret_cast<ENetOutgoingCommand*>(currentSendReliableCommand);
            currentSendReliableCommand = enet_list_next(currentSendReliableCommand);
        } else {
            break;
        }

        ENetChannel* channel = nullptr;
        uint16_t reliableWindow = 0;

        if (outgoingCommand->command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) {
            channel = outgoingCommand->command.header.channelID < peer->channelCount
                          ? &peer->channels[outgoingCommand->command.header.channelID]
                          : nullptr;
            reliableWindow = outgoingCommand->reliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;

            if (channel != nullptr) {
                // Once one reliable command is held back, later ones on channels are held too.
                // Unreliable commands and control commands on channel 0xFF can still go.
                if (windowWrap)
                    continue;

                // Tested only on the first send of a window's first number. The command waits if
                // the window before is still full, or if any window in the range ahead is in use,
                // as the receiver could then mistake new numbers for old. The two shifts rotate
                // the mask around the end: with 16 windows and 8 free ones, starting at 12 covers
                // 12 to 15 and 0 to 5.
                if (outgoingCommand->sendAttempts < 1 &&
                    !(outgoingCommand->reliableSequenceNumber % ENET_PEER_RELIABLE_WINDOW_SIZE) &&
                    (channel->reliableWindows[(reliableWindow + ENET_PEER_RELIABLE_WINDOWS - 1) %
                                              ENET_PEER_RELIABLE_WINDOWS] >= ENET_PEER_RELIABLE_WINDOW_SIZE ||
                     channel->usedReliableWindows &
                         ((((1U << (ENET_PEER_FREE_RELIABLE_WINDOWS + 2)) - 1) << reliableWindow) |
                          (((1U << (ENET_PEER_FREE_RELIABLE_WINDOWS + 2)) - 1) >>
                           (ENET_PEER_RELIABLE_WINDOWS - reliableWindow))))) {
                    windowWrap = 1;
                    // That queue holds nothing but reliable commands, so it can be skipped as a
                    // whole.
                    currentSendReliableCommand = enet_list_end(&peer->outgoingSendReliableCommands);
                    continue;
                }
            }

            if (outgoingCommand->packet != nullptr) {
                // The throttle scales the window down: at 16 out of 32, a window of 32768 allows
                // 16384 bytes in flight. One MTU is always allowed, so even a small window can't
                // stop reliable data for good.
                uint32_t windowSize = (peer->packetThrottle * peer->windowSize) / ENET_PEER_PACKET_THROTTLE_SCALE;

                if (peer->reliableDataInTransit + outgoingCommand->fragmentLength >
                    (windowSize > peer->mtu ? windowSize : peer->mtu)) {
                    currentSendReliableCommand = enet_list_end(&peer->outgoingSendReliableCommands);
                    continue;
                }
            }

            canPing = 0;
        }

        size_t commandSize = commandSizes[outgoingCommand->command.header.command & ENET_PROTOCOL_COMMAND_MASK];

        // Everything is checked before the command is unlinked or counted, so stopping here leaves
        // it queued for the next pass. One buffer more is required than the command needs, in case
        // a payload follows.
        if (command >= &host->commands[ENET_PROTOCOL_MAXIMUM_PACKET_COMMANDS] ||
            buffer + 1 >= &host->buffers[ENET_BUFFER_MAXIMUM] || peer->mtu - host->packetSize < commandSize ||
            (outgoingCommand->packet != nullptr &&
             static_cast<uint16_t>(peer->mtu - host->packetSize) <
                 static_cast<uint16_t>(commandSize + outgoingCommand->fragmentLength))) {
            peer->flags |= ENET_PEER_FLAG_CONTINUE_SENDING;
            break;
        }

        if (outgoingCommand->command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) {
            // Counted on the first send only. A resend is still in the count from before, and
            // enet_peer_remove_sent_command takes it out just once.
            if (channel != nullptr && outgoingCommand->sendAttempts < 1) {
                channel->usedReliableWindows |= 1U << reliableWindow;
                ++channel->reliableWindows[reliableWindow];
            }

            ++outgoingCommand->sendAttempts;

            // Set only when still zero, so the longer timeout chosen by checkTimeouts survives the
            // resend.
            if (outgoingCommand->roundTripTimeout == 0)
                outgoingCommand->roundTripTimeout = retransmissionBase(peer);

            // The deadline belongs to the oldest command in flight, so adding behind others leaves
            // it alone. This has to be tested before the insertion below.
            if (enet_list_empty(&peer->sentReliableCommands))
                peer->nextTimeout = host->serviceTime + outgoingCommand->roundTripTimeout;

            enet_list_insert(enet_list_end(&peer->sentReliableCommands),
                             enet_list_remove(&outgoingCommand->outgoingCommandList));

            outgoingCommand->sentTime = host->serviceTime;

            // The receiver can only acknowledge a command if the datagram carries its send time.
            host->headerFlags |= ENET_PROTOCOL_HEADER_FLAG_SENT_TIME;

            peer->reliableDataInTransit += outgoingCommand->fragmentLength;
        } else {
            // The throttle decides once per packet, at its first fragment, and the rest follow
            // that decision.
            if (outgoingCommand->packet != nullptr && outgoingCommand->fragmentOffset == 0) {
                // The counter spreads the drops evenly. Adding 7 modulo 32 against a throttle of
                // 16, the values 7 and 14 pass, 21 and 28 drop, and 3 passes again. At a throttle
                // of 32 the counter never exceeds it, so nothing is dropped.
                peer->packetThrottleCounter += ENET_PEER_PACKET_THROTTLE_COUNTER;
                peer->packetThrottleCounter %= ENET_PEER_PACKET_THROTTLE_SCALE;

                if (peer->packetThrottleCounter > peer->packetThrottle) {
                    // Throttled: drop the whole packet, all its fragments included.
                    uint16_t reliableSequenceNumber = outgoingCommand->reliableSequenceNumber;
                    uint16_t unreliableSequenceNumber = outgoingCommand->unreliableSequenceNumber;

                    for (;;) {
                        --outgoingCommand->packet->referenceCount;

                        if (outgoingCommand->packet->referenceCount == 0)
                            enet_packet_destroy(outgoingCommand->packet);

                        enet_list_remove(&outgoingCommand->outgoingCommandList);
                        enet_free(outgoingCommand);

                        if (currentCommand == enet_list_end(&peer->outgoingCommands))
                            break;

                        // Fragments of one packet sit next to each other and share both sequence
                        // numbers. The cursor moves on only after a match, so the first foreign
                        // command is left for the outer loop.
                        outgoingCommand = reinterpret_cast<ENetOutgoingCommand*>(currentCommand);
                        if (outgoingCommand->reliableSequenceNumber != reliableSequenceNumber ||
                            outgoingCommand->unreliableSequenceNumber != unreliableSequenceNumber)
                            break;

                        currentCommand = enet_list_next(currentCommand);
                    }

                    continue;
                }
            }

            enet_list_remove(&outgoingCommand->outgoingCommandList);

            // A command with a payload must live until the send is done, because the buffer below
            // points into its packet. removeSentUnreliableCommands releases it afterwards. One
            // without a payload is freed as soon as it has been copied.
            if (outgoingCommand->packet != nullptr)
                enet_list_insert(enet_list_end(sentUnreliableCommands), outgoingCommand);
        }

        buffer->data = command;
        buffer->dataLength = commandSize;

        host->packetSize += buffer->dataLength;

        // Copied with its fixed size only. The header is sent from the host's array, so a reliable
        // command can be changed or moved later without touching the datagram.
        memcpy(command, &outgoingCommand->command, commandSize);

        if (outgoingCommand->packet != nullptr) {
            ++buffer;

            buffer->data = outgoingCommand->packet->data + outgoingCommand->fragmentOffset;
            buffer->dataLength = outgoingCommand->fragmentLength;

            host->packetSize += outgoingCommand->fragmentLength;
        } else if (!(outgoingCommand->command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE)) {
            enet_free(outgoingCommand);
        }

        ++peer->packetsSent;

        ++command;
        ++buffer;
    }

    host->commandCount = command - host->commands;
    host->bufferCount = buffer - host->buffers;

    // The last command may just have been taken from the queues. If unreliable ones are still
    // waiting for the socket call, removeSentUnreliableCommands starts the disconnect instead.
    if (peer->state == ENET_PEER_STATE_DISCONNECT_LATER && !enet_peer_has_outgoing_commands(peer) &&
        enet_list_empty(sentUnreliableCommands))
        enet_peer_disconnect(peer, peer->eventData);

    return canPing;
}

// Builds and sends at most one datagram per peer and pass: acknowledgements first, then
// retransmissions and queued commands, then a ping if the link is idle. Peers whose data didn't
// fit are visited again in another pass. It returns 1 if a timeout filled the event, -1 if the
// socket failed, and otherwise 0.
int enet_host_send_outgoing(ENetHost* host, ENetEvent* event, int checkForTimeouts)
{
    uint8_t headerData[sizeof(ENetProtocolHeader) + sizeof(uint32_t)];
    ENetList sentUnreliableCommands;
    int sendPass = 0;
    int continueSending = 0;

    enet_list_clear(&sentUnreliableCommands);

    for (; sendPass <= continueSending; ++sendPass) {
        for (ENetPeer* currentPeer = host->peers; currentPeer < &host->peers[host->peerCount]; ++currentPeer) {
            // From the second pass on, only peers that ran out of room take part.
            if (currentPeer->state == ENET_PEER_STATE_DISCONNECTED || currentPeer->state == ENET_PEER_STATE_ZOMBIE ||
                (sendPass > 0 && !(currentPeer->flags & ENET_PEER_FLAG_CONTINUE_SENDING)))
                continue;

            currentPeer->flags &= ~ENET_PEER_FLAG_CONTINUE_SENDING;

            host->headerFlags = 0;
            host->commandCount = 0;
            // Buffer 0 is reserved for the datagram header, which can't be written until the flags
            // are known. packetSize counts the full header from the start, even if the sent time
            // is left out in the end.
            host->bufferCount = 1;
            host->packetSize = sizeof(ENetProtocolHeader);

            if (!enet_list_empty(&currentPeer->acknowledgements))
                sendAcknowledgements(host, currentPeer);

            if (checkForTimeouts != 0 && !enet_list_empty(&currentPeer->sentReliableCommands) &&
                ENET_TIME_GREATER_EQUAL(host->serviceTime, currentPeer->nextTimeout) &&
                checkTimeouts(host, currentPeer, event) == 1) {
                if (event != nullptr && event->type != ENET_EVENT_TYPE_NONE)
                    return 1;
                continue;
            }

            // The build call is skipped when both queues are empty, and that counts as permission
            // to ping just like a nonzero result does.
            if ((enet_list_empty(&currentPeer->outgoingCommands) &&
                 enet_list_empty(&currentPeer->outgoingSendReliableCommands)) ||
                enet_peer_build_outgoing(host, currentPeer, &sentUnreliableCommands)) {
                // A ping is only needed when nothing in flight would draw an answer anyway and the
                // peer has been quiet for pingInterval. It is queued like any command, then a
                // second build adds it to the same datagram.
                if (enet_list_empty(&currentPeer->sentReliableCommands) &&
                    ENET_TIME_DIFFERENCE(host->serviceTime, currentPeer->lastReceiveTime) >=
                        currentPeer->pingInterval &&
                    currentPeer->mtu - host->packetSize >= sizeof(ENetProtocolPing)) {
                    enet_peer_ping(currentPeer);
                    enet_peer_build_outgoing(host, currentPeer, &sentUnreliableCommands);
                }
            }

            if (host->commandCount == 0)
                continue;

            // The epoch starts with the first datagram sent. After each interval the loss ratio of
            // that interval is folded into the averages and the counters start again.
            if (currentPeer->packetLossEpoch == 0) {
                currentPeer->packetLossEpoch = host->serviceTime;
            } else if (ENET_TIME_DIFFERENCE(host->serviceTime, currentPeer->packetLossEpoch) >=
                           ENET_PEER_PACKET_LOSS_INTERVAL &&
                       currentPeer->packetsSent > 0) {
                // With a scale of 65536, 5 lost out of 100 give 3276. Starting from zero, the
                // variance becomes 3276 / 4 = 819 and the loss 3276 / 8 = 409. The deviation is
                // taken from the old average, so it has to be computed before packetLoss changes.
                uint32_t packetLoss = currentPeer->packetsLost * ENET_PEER_PACKET_LOSS_SCALE / currentPeer->packetsSent;
                uint32_t deviation = packetLoss > currentPeer->packetLoss ? packetLoss - currentPeer->packetLoss
                                                                          : currentPeer->packetLoss - packetLoss;

                currentPeer->packetLossVariance = (currentPeer->packetLossVariance * 3 + deviation) / 4;
                currentPeer->packetLoss = (currentPeer->packetLoss * 7 + packetLoss) / 8;

                currentPeer->packetLossEpoch = host->serviceTime;
                currentPeer->packetsSent = 0;
                currentPeer->packetsLost = 0;
            }

            ENetProtocolHeader header;
            host->buffers[0].data = headerData;
            if (host->headerFlags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) {
                header.sentTime = htons(static_cast<uint16_t>(host->serviceTime & 0xFFFF));
                host->buffers[0].dataLength = sizeof(ENetProtocolHeader);
            } else {
                // Only the peer word goes out when no reliable command is aboard. The sent time
                // stays unset and isn't copied into headerData.
                host->buffers[0].dataLength = sizeof(uint16_t);
            }

            size_t shouldCompress = 0;
            if (host->compressor.context != nullptr && host->compressor.compress != nullptr) {
                size_t originalSize = host->packetSize - sizeof(ENetProtocolHeader);
                // The header stays uncompressed, because the receiver needs its flags before it
                // can unpack the rest. The output limit equals the input size, and the result is
                // used only if it is smaller.
                size_t compressedSize =
                    host->compressor.compress(host->compressor.context, &host->buffers[1], host->bufferCount - 1,
                                              originalSize, host->packetData[1], originalSize);
                if (compressedSize > 0 && compressedSize < originalSize) {
                    host->headerFlags |= ENET_PROTOCOL_HEADER_FLAG_COMPRESSED;
                    shouldCompress = compressedSize;
                }
            }

            // Before the remote slot is known there is no agreed session, so the bits stay zero.
            if (currentPeer->outgoingPeerID < ENET_PROTOCOL_MAXIMUM_PEER_ID)
                host->headerFlags |= currentPeer->outgoingSessionID << ENET_PROTOCOL_HEADER_SESSION_SHIFT;

            // The word is complete only now, after compression has had its chance to set its flag.
            header.peerID = htons(currentPeer->outgoingPeerID | host->headerFlags);
            memcpy(headerData, &header, host->buffers[0].dataLength);

            if (host->checksum != nullptr) {
                uint8_t* checksumField = &headerData[host->buffers[0].dataLength];
                // The same rule as on the receiving side: the connectID once the remote slot is
                // known, and 0 for a first CONNECT. The seed occupies the field during the
                // calculation and is then overwritten with the result.
                uint32_t seed = currentPeer->outgoingPeerID < ENET_PROTOCOL_MAXIMUM_PEER_ID ? currentPeer->connectID : 0;

                memcpy(checksumField, &seed, sizeof(seed));
                host->buffers[0].dataLength += sizeof(uint32_t);

                uint32_t checksum = host->checksum(host->buffers, host->bufferCount);
                memcpy(checksumField, &checksum, sizeof(checksum));
            }

            // Swapped in only after the checksum, which covers the uncompressed commands. The
            // receiver unpacks first and then verifies, so reversing this order would make every
            // compressed datagram fail.
            if (shouldCompress > 0) {
                host->buffers[1].data = host->packetData[1];
                host->buffers[1].dataLength = shouldCompress;
                host->bufferCount = 2;
            }

            currentPeer->lastSendTime = host->serviceTime;

            // A connection attempt that keeps losing datagrams may be meeting a
            // network that drops marked traffic: try without the marking.
            if ((currentPeer->state == ENET_PEER_STATE_CONNECTING ||
                 currentPeer->state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) &&
                currentPeer->packetsLost == 3)
                enet_socket_set_option(host->socket, ENET_SOCKOPT_QOS, 0);

            int sentLength = enet_socket_send(host->socket, &currentPeer->address,
                                              host->wildcardBound ? &currentPeer->localAddress : nullptr,
                                              host->buffers, host->bufferCount);

            // Done before the result is looked at, so that the commands are released even if the
            // socket failed and the list is empty for the next peer.
            removeSentUnreliableCommands(currentPeer, &sentUnreliableCommands);

            if (sentLength < 0)
                return -1;

            host->totalSentData += static_cast<uint32_t>(sentLength);
            host->totalSentPackets++;

            // Extends the outer loop by one pass. Without the flag on any peer, sendPass overtakes
            // continueSending and the loop ends.
            if (currentPeer->flags & ENET_PEER_FLAG_CONTINUE_SENDING)
                continueSending = sendPass + 1;
        }
    }

    return 0;
}

// Sends what is queued without waiting for the next service call. It neither checks for timeouts
// nor receives, and it has no event to fill. The clock is read first, because send times and ping
// decisions use serviceTime.
void enet_host_flush(ENetHost* host)
{
    host->serviceTime = enet_time_get();

    enet_host_send_outgoing(host, nullptr, 0);
}

// Reports an event that is already queued without touching the socket or the clock. It returns 1
// if there was one, 0 if not, and -1 if there is no event to fill.
int enet_host_check_events(ENetHost* host, ENetEvent* event)
{
    if (event == nullptr)
        return -1;

    event->type = ENET_EVENT_TYPE_NONE;
    event->peer = nullptr;
    event->packet = nullptr;

    return enet_host_dispatch_pending(host, event);
}

// How long the service loop may sleep: until the deadline, the earliest
// retransmission, or the next ping due, whichever comes first.
static uint32_t serviceWait(ENetHost* host, uint32_t now, uint32_t deadline)
{
    // The caller has just checked that the deadline lies ahead, so the difference is positive even
    // if the clock has wrapped.
    uint32_t wait = deadline - now;

    for (ENetPeer* peer = host->peers; peer < &host->peers[host->peerCount]; ++peer) {
        // A deadline already past makes the unsigned difference huge, which the comparison with
        // ENET_TIME_OVERFLOW filters out. The extra millisecond makes the wake-up fall just after
        // the deadline. Example: 100 ms to go and a timeout in 30 give 31, and a peer quiet for
        // 480 of a 500 ms ping interval lowers that to 20.
        uint32_t untilTimeout = peer->nextTimeout - now;
        uint32_t candidate = untilTimeout < ENET_TIME_OVERFLOW && untilTimeout < wait ? untilTimeout + 1 : wait;

        if (peer->lastReceiveTime != 0 && peer->lastSendTime != 0) {
            uint32_t sinceSend = ENET_TIME_DIFFERENCE(now, peer->lastSendTime);
            uint32_t sinceReceive = ENET_TIME_DIFFERENCE(now, peer->lastReceiveTime);
            // The more recent of sending and receiving counts, so traffic in either direction puts
            // off the wake-up for a ping.
            uint32_t since = sinceSend < sinceReceive ? sinceSend : sinceReceive;

            if (since >= peer->pingInterval) {
                // A ping is due, but none goes while reliable data awaits its
                // acknowledgement: sleep until the retransmission instead of spinning.
                if (!enet_list_empty(&peer->sentReliableCommands)) {
                    uint32_t retransmission = untilTimeout < ENET_TIME_OVERFLOW ? untilTimeout + 1 : 1;
                    if (retransmission < wait)
                        wait = retransmission;
                    continue;
                }

                // A zero sends the caller straight back to the send step, where the ping is built.
                return 0;
            }

            uint32_t untilPing = peer->pingInterval - since;
            wait = candidate < untilPing ? candidate : untilPing;
        } else {
            wait = candidate < peer->pingInterval ? candidate : peer->pingInterval;
        }
    }

    return wait;
}

// Runs the host until an event is ready, an error occurs or the timeout has passed, returning 1,
// -1 or 0. A single pass sends, receives and sends again. With a timeout of 0 exactly one pass is
// made. The event may be null, in which case connects and disconnects are queued on the host and
// the loop runs for the full time.
int enet_host_service(ENetHost* host, ENetEvent* event, uint32_t timeout)
{
    if (event != nullptr) {
        event->type = ENET_EVENT_TYPE_NONE;
        event->peer = nullptr;
        event->packet = nullptr;

        // Events left from earlier calls come first, before any network traffic, so that a caller
        // who loops on this function drains them in order.
        switch (enet_host_dispatch_pending(host, event)) {
        case 1:
            return 1;
        case -1:
            return -1;
        default:
            break;
        }
    }

    host->serviceTime = enet_time_get();

    // May wrap around with the 32-bit clock. The ENET_TIME macros used for the comparisons allow
    // for that.
    uint32_t deadline = host->serviceTime + timeout;

    do {
        if (ENET_TIME_DIFFERENCE(host->serviceTime, host->bandwidthThrottleEpoch) >=
            ENET_HOST_BANDWIDTH_THROTTLE_INTERVAL)
            enet_host_bandwidth_throttle(host);

        switch (enet_host_send_outgoing(host, event, 1)) {
        case 1:
            return 1;
        case -1:
            return -1;
        default:
            break;
        }

        switch (receiveIncomingCommands(host, event)) {
        case 1:
            return 1;
        case -1:
            return -1;
        default:
            break;
        }

        // The second send gets acknowledgements for what was just received out at once, instead of
        // after the next sleep. That keeps the remote side's round trip times short.
        switch (enet_host_send_outgoing(host, event, 1)) {
        case 1:
            return 1;
        case -1:
            return -1;
        default:
            break;
        }

        if (event != nullptr) {
            // Received packets are only queued by the handlers, so this is where they become
            // events.
            switch (enet_host_dispatch_pending(host, event)) {
            case 1:
                return 1;
            case -1:
                return -1;
            default:
                break;
            }
        }

        if (ENET_TIME_GREATER_EQUAL(host->serviceTime, deadline))
            return 0;

        uint32_t waitCondition;
        // The clock is read again on every round, so an interrupted wait resumes with only the
        // time that remains.
        do {
            host->serviceTime = enet_time_get();

            if (ENET_TIME_GREATER_EQUAL(host->serviceTime, deadline))
                return 0;

            uint32_t wait = serviceWait(host, host->serviceTime, deadline);
            if (wait == 0)
                break;

            waitCondition = ENET_SOCKET_WAIT_RECEIVE | ENET_SOCKET_WAIT_INTERRUPT;

            // Waking up because the time ran out isn't an error. The outer loop then goes round
            // again, and its send step does the retransmission or ping that the sleep was timed
            // for.
            if (enet_socket_wait(host->socket, &waitCondition, wait) != 0)
                return -1;
        } while (waitCondition & ENET_SOCKET_WAIT_INTERRUPT);

        // The sleep made the old time stale, and timeouts, round trips and send times in the next
        // pass all depend on it.
        host->serviceTime = enet_time_get();
    } while (true);
}
