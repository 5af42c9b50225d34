// Peers: sending and receiving packets, the per-peer command queues,
// disconnection and the packet throttle.
#include <arpa/inet.h>

#include <cstring>

#include "enet/enet.h"

// Turns packets into numbered, queued commands, puts arriving commands in order, and takes
// connections down. On the way out, enet_peer_send builds one command or several fragments, and
// enet_peer_setup_outgoing_command numbers them and picks a queue. On the way in,
// enet_peer_queue_incoming_command sorts a command into its channel, and the dispatch functions
// move what is ready to dispatchedCommands, where enet_peer_receive takes it. Queued commands
// share packets by reference count. The host's connection counters depend on the peer's state, so
// they must be updated before that state changes.
static bool isConnected(const ENetPeer* peer)
{
    return peer->state == ENET_PEER_STATE_CONNECTED || peer->state == ENET_PEER_STATE_DISCONNECT_LATER;
}

// Window of a reliable sequence number, counted past a wrap of the incoming sequence.
static uint16_t reliableWindowOf(const ENetChannel* channel, uint16_t reliableSequenceNumber)
{
    uint16_t window = reliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;

    // If a window held 4096 numbers and there were 16 of them, then with 0xFFF0 as the last number
    // received, number 5 would be in window 0 + 16 = 16, directly after the current window 15.
    if (reliableSequenceNumber < channel->incomingReliableSequenceNumber)
        window += ENET_PEER_RELIABLE_WINDOWS;

    return window;
}

// Stores the settings locally and sends them to the remote peer in an acknowledged command.
void enet_peer_throttle_configure(ENetPeer* peer, uint32_t interval, uint32_t acceleration, uint32_t deceleration)
{
    peer->packetThrottleInterval = interval;
    peer->packetThrottleAcceleration = acceleration;
    peer->packetThrottleDeceleration = deceleration;

    ENetProtocol command;
    memset(&command, 0, sizeof(command));
    command.header.command = ENET_PROTOCOL_COMMAND_THROTTLE_CONFIGURE | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
    command.header.channelID = 0xFF;
    command.throttleConfigure.packetThrottleInterval = htonl(interval);
    command.throttleConfigure.packetThrottleAcceleration = htonl(acceleration);
    command.throttleConfigure.packetThrottleDeceleration = htonl(deceleration);

    enet_peer_queue_outgoing_command(peer, &command, nullptr, 0, 0);
}

// Adjusts the throttle from a new round trip time and returns 1 when raising it, -1 when lowering
// it and 0 otherwise. With a last time of 100 and a variance of 10, 90 raises it, 110 changes
// nothing and 121 lowers it. When the variance is as large as the time itself, the samples say
// little and the throttle goes straight to its limit.
int enet_peer_throttle(ENetPeer* peer, uint32_t rtt)
{
    if (peer->lastRoundTripTime <= peer->lastRoundTripTimeVariance) {
        peer->packetThrottle = peer->packetThrottleLimit;
    } else if (rtt <= peer->lastRoundTripTime) {
        peer->packetThrottle += peer->packetThrottleAcceleration;

        if (peer->packetThrottle > peer->packetThrottleLimit)
            peer->packetThrottle = peer->packetThrottleLimit;

        return 1;
    } else if (rtt > peer->lastRoundTripTime + 2 * peer->lastRoundTripTimeVariance) {
        // The throttle is unsigned, so it is compared first to stop at zero instead of wrapping.
        if (peer->packetThrottle > peer->packetThrottleDeceleration)
            peer->packetThrottle -= peer->packetThrottleDeceleration;
        else
            peer->packetThrottle = 0;

        return -1;
    }

    return 0;
}

// Queues a packet, split into fragments if it is too large for one datagram. On -1 the reference
// count is unchanged and the packet still belongs to the caller; on 0 the queued commands hold it.
// A peer in DISCONNECT_LATER is refused, so its queue can run empty.
int enet_peer_send(ENetPeer* peer, uint8_t channelID, ENetPacket* packet)
{
    if (peer->state != ENET_PEER_STATE_CONNECTED || channelID >= peer->channelCount ||
        packet->dataLength > peer->host->maximumPacketSize)
        return -1;

    ENetChannel* channel = &peer->channels[channelID];
    ENetProtocol command;
    memset(&command, 0, sizeof(command));

    size_t fragmentLength = peer->mtu - sizeof(ENetProtocolHeader) - sizeof(ENetProtocolSendFragment);
    // A checksum takes four bytes of the datagram, which must come out of the payload.
    if (peer->host->checksum != nullptr)
        fragmentLength -= sizeof(uint32_t);

    if (packet->dataLength > fragmentLength) {
        // Rounds up: 3000 bytes in fragments of 1400 gives (3000 + 1399) / 1400 = 3.
        uint32_t fragmentCount = static_cast<uint32_t>((packet->dataLength + fragmentLength - 1) / fragmentLength);
        uint8_t commandNumber;
        uint16_t startSequenceNumber;

        if (fragmentCount > ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT)
            return -1;

        // Unreliable fragments need the flag without RELIABLE and a free unreliable number. Once
        // the counter reaches 0xFFFF the packet goes out reliably instead, which resets that
        // counter.
        if ((packet->flags & (ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT)) ==
                ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT &&
            channel->outgoingUnreliableSequenceNumber < 0xFFFF) {
            commandNumber = ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT;
            // Predicts the number that enet_peer_setup_outgoing_command will give the first
            // fragment. All fragments carry it so the receiver can group them, so nothing else may
            // be queued on this channel in between.
            startSequenceNumber = htons(static_cast<uint16_t>(channel->outgoingUnreliableSequenceNumber + 1));
        } else {
            commandNumber = ENET_PROTOCOL_COMMAND_SEND_FRAGMENT | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
            startSequenceNumber = htons(static_cast<uint16_t>(channel->outgoingReliableSequenceNumber + 1));
        }

        // Fragments are collected in a private list first, so a failed allocation can be undone
        // before any sequence number or reference count has moved.
        ENetList fragments;
        enet_list_clear(&fragments);

        uint32_t fragmentNumber = 0;
        for (size_t fragmentOffset = 0; fragmentOffset < packet->dataLength;
             ++fragmentNumber, fragmentOffset += fragmentLength) {
            // The last fragment takes what is left: 3000 bytes become 1400, 1400 and 200.
            if (packet->dataLength - fragmentOffset < fragmentLength)
                fragmentLength = packet->dataLength - fragmentOffset;

            ENetOutgoingCommand* fragment =
                static_cast<ENetOutgoingCommand*>(enet_malloc(sizeof(ENetOutgoingCommand)));
            if (fragment == nullptr) {
                while (!enet_list_empty(&fragments))
                    enet_free(enet_list_remove(enet_list_begin(&fragments)));

                return -1;
            }

            memset(fragment, 0, sizeof(ENetOutgoingCommand));
            fragment->fragmentOffset = static_cast<uint32_t>(fragmentOffset);
            fragment->fragmentLength = static_cast<uint16_t>(fragmentLength);
            fragment->packet = packet;
            fragment->command.header.command = commandNumber;
            fragment->command.header.channelID = channelID;
            fragment->command.sendFragment.startSequenceNumber = startSequenceNumber;
            fragment->command.sendFragment.dataLength = htons(static_cast<uint16_t>(fragmentLength));
            fragment->command.sendFragment.fragmentCount = htonl(fragmentCount);
            fragment->command.sendFragment.fragmentNumber = htonl(fragmentNumber);
            fragment->command.sendFragment.totalLength = htonl(static_cast<uint32_t>(packet->dataLength));
            fragment->command.sendFragment.fragmentOffset = htonl(static_cast<uint32_t>(fragmentOffset));

            enet_list_insert(enet_list_end(&fragments), fragment);
        }

        // One reference per fragment, counted once all allocations have succeeded.
        packet->referenceCount += fragmentNumber;

        while (!enet_list_empty(&fragments)) {
            // The fragment must leave this list first, because the set-up links the same node into
            // one of the peer's queues.
            ENetOutgoingCommand* fragment =
                static_cast<ENetOutgoingCommand*>(enet_list_remove(enet_list_begin(&fragments)));

            enet_peer_setup_outgoing_command(peer, fragment);
        }

        return 0;
    }

    command.header.channelID = channelID;

    // RELIABLE wins when both flags are set. An unsequenced packet is not ordered against others.
    if ((packet->flags & (ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_UNSEQUENCED)) == ENET_PACKET_FLAG_UNSEQUENCED) {
        command.header.command = ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED | ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED;
        command.sendUnsequenced.dataLength = htons(static_cast<uint16_t>(packet->dataLength));
    } else if ((packet->flags & ENET_PACKET_FLAG_RELIABLE) || channel->outgoingUnreliableSequenceNumber >= 0xFFFF) {
        command.header.command = ENET_PROTOCOL_COMMAND_SEND_RELIABLE | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
        command.sendReliable.dataLength = htons(static_cast<uint16_t>(packet->dataLength));
    } else {
        command.header.command = ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE;
        command.sendUnreliable.dataLength = htons(static_cast<uint16_t>(packet->dataLength));
    }

    if (enet_peer_queue_outgoing_command(peer, &command, packet, 0, static_cast<uint16_t>(packet->dataLength)) ==
        nullptr)
        return -1;

    return 0;
}

// Releases one reference held by a queued command; the last one destroys the packet.
static void releasePacket(ENetPacket* packet, bool sent)
{
    if (packet == nullptr)
        return;

    --packet->referenceCount;

    if (packet->referenceCount == 0) {
        // Set before the destroy so that the packet's free callback can tell delivered from
        // dropped.
        if (sent)
            packet->flags |= ENET_PACKET_FLAG_SENT;

        enet_packet_destroy(packet);
    }
}

// Takes the oldest dispatched packet, or returns null if none waits. The caller becomes its owner
// and must destroy it.
ENetPacket* enet_peer_receive(ENetPeer* peer, uint8_t* channelID)
{
    if (enet_list_empty(&peer->dispatchedCommands))
        return nullptr;

    ENetIncomingCommand* incomingCommand =
        static_cast<ENetIncomingCommand*>(enet_list_remove(enet_list_begin(&peer->dispatchedCommands)));

    if (channelID != nullptr)
        *channelID = incomingCommand->command.header.channelID;

    ENetPacket* packet = incomingCommand->packet;

    // Drops the queue's reference without destroying the packet at zero, since it is handed to the
    // caller.
    --packet->referenceCount;

    if (incomingCommand->fragments != nullptr)
        enet_free(incomingCommand->fragments);

    enet_free(incomingCommand);

    // Makes room for new arrivals under the host's maximumWaitingData.
    peer->totalWaitingData -= packet->dataLength;

    return packet;
}

// Drops queued commands; packets that lose their last reference here are destroyed without the
// SENT flag.
static void resetOutgoingCommands(ENetList* queue)
{
    while (!enet_list_empty(queue)) {
        ENetOutgoingCommand* outgoingCommand =
            static_cast<ENetOutgoingCommand*>(enet_list_remove(enet_list_begin(queue)));

        releasePacket(outgoingCommand->packet, false);

        enet_free(outgoingCommand);
    }
}

// Frees incoming commands from startCommand up to endCommand, except excludeCommand.
// Each one was counted in totalWaitingData when it was queued; dropping it must
// give that room back, or enough drops would refuse every later command.
static void removeIncomingCommands(ENetPeer* peer, ENetListIterator startCommand, ENetListIterator endCommand,
                                   ENetIncomingCommand* excludeCommand)
{
    for (ENetListIterator currentCommand = startCommand; currentCommand != endCommand;) {
        ENetIncomingCommand* incomingCommand = reinterpret_cast<ENetIncomingCommand*>(currentCommand);

        // Step on before the command is freed, because the link is stored inside it.
        currentCommand = enet_list_next(currentCommand);

        // The caller is still going to return this command, so it must survive the clean-up.
        if (incomingCommand == excludeCommand)
            continue;

        enet_list_remove(&incomingCommand->incomingCommandList);

        if (incomingCommand->packet != nullptr) {
            // Stops at zero: enet_peer_reset clears the total before it empties the queues, and a
            // plain subtraction would wrap around.
            peer->totalWaitingData -= peer->totalWaitingData < incomingCommand->packet->dataLength
                                          ? peer->totalWaitingData
                                          : incomingCommand->packet->dataLength;

            --incomingCommand->packet->referenceCount;

            if (incomingCommand->packet->referenceCount == 0)
                enet_packet_destroy(incomingCommand->packet);
        }

        if (incomingCommand->fragments != nullptr)
            enet_free(incomingCommand->fragments);

        enet_free(incomingCommand);
    }
}

static void resetIncomingCommands(ENetPeer* peer, ENetList* queue)
{
    removeIncomingCommands(peer, enet_list_begin(queue), enet_list_end(queue), nullptr);
}

// Drops all queued traffic in both directions and frees the channels. Because the pointers and
// counts are cleared, calling it again does nothing more.
void enet_peer_reset_queues(ENetPeer* peer)
{
    // The node may only be unlinked while it is in the host's dispatch queue, and the flag records
    // that.
    if (peer->flags & ENET_PEER_FLAG_NEEDS_DISPATCH) {
        enet_list_remove(&peer->dispatchList);

        peer->flags &= ~ENET_PEER_FLAG_NEEDS_DISPATCH;
    }

    while (!enet_list_empty(&peer->acknowledgements))
        enet_free(enet_list_remove(enet_list_begin(&peer->acknowledgements)));

    resetOutgoingCommands(&peer->sentReliableCommands);
    resetOutgoingCommands(&peer->outgoingCommands);
    resetOutgoingCommands(&peer->outgoingSendReliableCommands);
    resetIncomingCommands(peer, &peer->dispatchedCommands);

    if (peer->channels != nullptr && peer->channelCount > 0) {
        // The channel queues must be emptied before the array, because their list heads are stored
        // in it.
        for (ENetChannel* channel = peer->channels; channel < &peer->channels[peer->channelCount]; ++channel) {
            resetIncomingCommands(peer, &channel->incomingReliableCommands);
            resetIncomingCommands(peer, &channel->incomingUnreliableCommands);
        }

        enet_free(peer->channels);
    }

    peer->channels = nullptr;
    peer->channelCount = 0;

    // Every counted command is gone; packets already taken were subtracted when taken.
    peer->totalWaitingData = 0;
}

// Counts the peer as connected. Call it before setting the connected state: the state test is what
// prevents counting a peer twice.
void enet_peer_on_connect(ENetPeer* peer)
{
    if (!isConnected(peer)) {
        if (peer->incomingBandwidth != 0)
            ++peer->host->bandwidthLimitedPeers;

        ++peer->host->connectedPeers;
    }
}

// Undoes enet_peer_on_connect. It needs the old state and the old incomingBandwidth, so it must
// run before either is changed.
void enet_peer_on_disconnect(ENetPeer* peer)
{
    if (isConnected(peer)) {
        if (peer->incomingBandwidth != 0)
            --peer->host->bandwidthLimitedPeers;

        --peer->host->connectedPeers;
    }
}

// Returns the slot to its unconnected defaults and frees its queues without telling the remote
// side. The host link, the peer's own ID, its session IDs and its user data are kept.
void enet_peer_reset(ENetPeer* peer)
{
    // Has to come first, since the lines below overwrite the state and bandwidth it reads.
    enet_peer_on_disconnect(peer);

    peer->outgoingPeerID = ENET_PROTOCOL_MAXIMUM_PEER_ID;
    peer->connectID = 0;

    peer->state = ENET_PEER_STATE_DISCONNECTED;

    peer->incomingBandwidth = 0;
    peer->outgoingBandwidth = 0;
    peer->incomingBandwidthThrottleEpoch = 0;
    peer->outgoingBandwidthThrottleEpoch = 0;
    peer->incomingDataTotal = 0;
    peer->outgoingDataTotal = 0;
    peer->lastSendTime = 0;
    peer->lastReceiveTime = 0;
    peer->nextTimeout = 0;
    peer->earliestTimeout = 0;
    peer->packetLossEpoch = 0;
    peer->packetsSent = 0;
    peer->packetsLost = 0;
    peer->packetLoss = 0;
    peer->packetLossVariance = 0;
    peer->packetThrottle = ENET_PEER_DEFAULT_PACKET_THROTTLE;
    peer->packetThrottleLimit = ENET_PEER_PACKET_THROTTLE_SCALE;
    peer->packetThrottleCounter = 0;
    peer->packetThrottleEpoch = 0;
    peer->packetThrottleAcceleration = ENET_PEER_PACKET_THROTTLE_ACCELERATION;
    peer->packetThrottleDeceleration = ENET_PEER_PACKET_THROTTLE_DECELERATION;
    peer->packetThrottleInterval = ENET_PEER_PACKET_THROTTLE_INTERVAL;
    peer->pingInterval = ENET_PEER_PING_INTERVAL;
    peer->timeoutLimit = ENET_PEER_TIMEOUT_LIMIT;
    peer->timeoutMinimum = ENET_PEER_TIMEOUT_MINIMUM;
    peer->timeoutMaximum = ENET_PEER_TIMEOUT_MAXIMUM;
    peer->lastRoundTripTime = ENET_PEER_DEFAULT_ROUND_TRIP_TIME;
    peer->lowestRoundTripTime = ENET_PEER_DEFAULT_ROUND_TRIP_TIME;
    peer->lastRoundTripTimeVariance = 0;
    peer->highestRoundTripTimeVariance = 0;
    peer->roundTripTime = ENET_PEER_DEFAULT_ROUND_TRIP_TIME;
    peer->roundTripTimeVariance = 0;
    peer->mtu = peer->host->mtu;
    peer->windowSize = ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE;
    peer->reliableDataInTransit = 0;
    peer->outgoingReliableSequenceNumber = 0;
    peer->incomingUnsequencedGroup = 0;
    peer->outgoingUnsequencedGroup = 0;
    peer->eventData = 0;
    peer->totalWaitingData = 0;
    peer->flags = 0;

    memset(peer->unsequencedWindow, 0, sizeof(peer->unsequencedWindow));

    enet_peer_reset_queues(peer);
}

// Queues an empty acknowledged command on a connected peer; the acknowledgement shows that the
// remote side is alive and yields a round trip sample.
void enet_peer_ping(ENetPeer* peer)
{
    if (peer->state != ENET_PEER_STATE_CONNECTED)
        return;

    ENetProtocol command;
    memset(&command, 0, sizeof(command));
    command.header.command = ENET_PROTOCOL_COMMAND_PING | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
    command.header.channelID = 0xFF;

    enet_peer_queue_outgoing_command(peer, &command, nullptr, 0, 0);
}

void enet_peer_ping_interval(ENetPeer* peer, uint32_t pingInterval)
{
    peer->pingInterval = pingInterval ? pingInterval : static_cast<uint32_t>(ENET_PEER_PING_INTERVAL);
}

// Zero restores the default for that one value, as in enet_peer_ping_interval.
void enet_peer_timeout(ENetPeer* peer, uint32_t timeoutLimit, uint32_t timeoutMinimum, uint32_t timeoutMaximum)
{
    peer->timeoutLimit = timeoutLimit ? timeoutLimit : static_cast<uint32_t>(ENET_PEER_TIMEOUT_LIMIT);
    peer->timeoutMinimum = timeoutMinimum ? timeoutMinimum : static_cast<uint32_t>(ENET_PEER_TIMEOUT_MINIMUM);
    peer->timeoutMaximum = timeoutMaximum ? timeoutMaximum : static_cast<uint32_t>(ENET_PEER_TIMEOUT_MAXIMUM);
}

// Sends one disconnect message at once and frees the slot without waiting for an answer. The
// message may be lost, in which case the remote side has to notice by timeout.
void enet_peer_disconnect_now(ENetPeer* peer, uint32_t data)
{
    if (peer->state == ENET_PEER_STATE_DISCONNECTED)
        return;

    // Peers in these two states are already past their disconnect, so they are reset without a
    // further message.
    if (peer->state != ENET_PEER_STATE_ZOMBIE && peer->state != ENET_PEER_STATE_DISCONNECTING) {
        enet_peer_reset_queues(peer);

        ENetProtocol command;
        memset(&command, 0, sizeof(command));
        // No acknowledgement is asked for, because the peer is reset before one could arrive.
        command.header.command = ENET_PROTOCOL_COMMAND_DISCONNECT | ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED;
        command.header.channelID = 0xFF;
        command.disconnect.data = htonl(data);

        enet_peer_queue_outgoing_command(peer, &command, nullptr, 0, 0);

        // The reset below frees the queue, so the command has to be sent before it.
        enet_host_flush(peer->host);
    }

    enet_peer_reset(peer);
}

// Starts an orderly disconnect. Queued packets are discarded; enet_peer_disconnect_later is the
// variant that delivers them first.
void enet_peer_disconnect(ENetPeer* peer, uint32_t data)
{
    if (peer->state == ENET_PEER_STATE_DISCONNECTING || peer->state == ENET_PEER_STATE_DISCONNECTED ||
        peer->state == ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT || peer->state == ENET_PEER_STATE_ZOMBIE)
        return;

    // This also frees the channels. The command below can still be queued because channel 0xFF
    // does not index the channel array.
    enet_peer_reset_queues(peer);

    ENetProtocol command;
    memset(&command, 0, sizeof(command));
    command.header.command = ENET_PROTOCOL_COMMAND_DISCONNECT;
    command.header.channelID = 0xFF;
    command.disconnect.data = htonl(data);

    // A connected peer waits for the acknowledgement. Otherwise there is no established connection
    // to wait on, so the message goes out once and the slot is freed below.
    if (isConnected(peer))
        command.header.command |= ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
    else
        command.header.command |= ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED;

    enet_peer_queue_outgoing_command(peer, &command, nullptr, 0, 0);

    if (isConnected(peer)) {
        // Updates the host's counters while the state still says connected. The later
        // enet_peer_reset sees DISCONNECTING and does not count down again.
        enet_peer_on_disconnect(peer);

        peer->state = ENET_PEER_STATE_DISCONNECTING;
    } else {
        enet_host_flush(peer->host);
        enet_peer_reset(peer);
    }
}

// Commands already sent but not acknowledged count as outgoing too, because they may need sending
// again.
int enet_peer_has_outgoing_commands(ENetPeer* peer)
{
    if (enet_list_empty(&peer->outgoingCommands) && enet_list_empty(&peer->outgoingSendReliableCommands) &&
        enet_list_empty(&peer->sentReliableCommands))
        return 0;

    return 1;
}

// Lets queued commands finish before disconnecting. The peer still counts as connected meanwhile,
// and data is kept in eventData for the later disconnect. With nothing pending it disconnects
// straight away.
void enet_peer_disconnect_later(ENetPeer* peer, uint32_t data)
{
    if (isConnected(peer) && enet_peer_has_outgoing_commands(peer)) {
        peer->state = ENET_PEER_STATE_DISCONNECT_LATER;
        peer->eventData = data;
    } else {
        enet_peer_disconnect(peer, data);
    }
}

// Queues an acknowledgement for a received command, keeping a copy of it and the sender's time
// stamp. Null means a number too far ahead or a failed allocation; either way the sender gets no
// acknowledgement and can try again.
ENetAcknowledgement* enet_peer_queue_acknowledgement(ENetPeer* peer, const ENetProtocol* command, uint16_t sentTime)
{
    if (command->header.channelID < peer->channelCount) {
        ENetChannel* channel = &peer->channels[command->header.channelID];
        uint16_t reliableWindow = reliableWindowOf(channel, command->header.reliableSequenceNumber);
        uint16_t currentWindow = channel->incomingReliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;

        // Refuses numbers at the far edge of the free windows, which
        // enet_peer_queue_incoming_command also turns away. If there were 16 windows with 8 free
        // and the current one were 4, windows 11 and 12 would be refused. Window 3 would count as
        // 19 and still be acknowledged, since its first acknowledgement may have been lost.
        if (reliableWindow >= currentWindow + ENET_PEER_FREE_RELIABLE_WINDOWS - 1 &&
            reliableWindow <= currentWindow + ENET_PEER_FREE_RELIABLE_WINDOWS)
            return nullptr;
    }

    ENetAcknowledgement* acknowledgement = static_cast<ENetAcknowledgement*>(enet_malloc(sizeof(ENetAcknowledgement)));
    if (acknowledgement == nullptr)
        return nullptr;

    // Acknowledgements use bandwidth too, so they count in the total that
    // enet_host_bandwidth_throttle divides.
    peer->outgoingDataTotal += sizeof(ENetProtocolAcknowledge);

    acknowledgement->sentTime = sentTime;
    acknowledgement->command = *command;

    enet_list_insert(enet_list_end(&peer->acknowledgements), acknowledgement);

    return acknowledgement;
}

// Numbers a command and links it into a queue, which takes ownership of it. Numbers follow the
// order of the calls, so commands must arrive here in the order they are meant to be delivered.
void enet_peer_setup_outgoing_command(ENetPeer* peer, ENetOutgoingCommand* outgoingCommand)
{
    peer->outgoingDataTotal += static_cast<uint32_t>(enet_protocol_command_size(outgoingCommand->command.header.command)) +
                               outgoingCommand->fragmentLength;

    // Peer-level commands have a sequence of their own. This test comes first because 0xFF is not
    // a valid index into the channels.
    if (outgoingCommand->command.header.channelID == 0xFF) {
        ++peer->outgoingReliableSequenceNumber;

        outgoingCommand->reliableSequenceNumber = peer->outgoingReliableSequenceNumber;
        outgoingCommand->unreliableSequenceNumber = 0;
    } else {
        ENetChannel* channel = &peer->channels[outgoingCommand->command.header.channelID];

        if (outgoingCommand->command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) {
            ++channel->outgoingReliableSequenceNumber;
            // Unreliable numbers count from the latest reliable one. After reliable 5, two
            // unreliable commands get (5, 1) and (5, 2); the next reliable one is (6, 0) and the
            // unreliable one after it (6, 1).
            channel->outgoingUnreliableSequenceNumber = 0;

            outgoingCommand->reliableSequenceNumber = channel->outgoingReliableSequenceNumber;
            outgoingCommand->unreliableSequenceNumber = 0;
        } else if (outgoingCommand->command.header.command & ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED) {
            ++peer->outgoingUnsequencedGroup;

            outgoingCommand->reliableSequenceNumber = 0;
            outgoingCommand->unreliableSequenceNumber = 0;
        } else {
            // The fragments of one unreliable packet share a number, so just the first, at offset
            // 0, advances it. Commands that are not split have offset 0 as well.
            if (outgoingCommand->fragmentOffset == 0)
                ++channel->outgoingUnreliableSequenceNumber;

            outgoingCommand->reliableSequenceNumber = channel->outgoingReliableSequenceNumber;
            outgoingCommand->unreliableSequenceNumber = channel->outgoingUnreliableSequenceNumber;
        }
    }

    outgoingCommand->sendAttempts = 0;
    outgoingCommand->sentTime = 0;
    outgoingCommand->roundTripTimeout = 0;
    // The command holds the number in network order for the wire, while the field outside it stays
    // in host order for comparisons.
    outgoingCommand->command.header.reliableSequenceNumber = htons(outgoingCommand->reliableSequenceNumber);
    // A counter shared by the whole host, not a clock; it preserves the queueing order between the
    // two outgoing lists.
    outgoingCommand->queueTime = ++peer->host->totalQueued;

    // Fragments need nothing here: enet_peer_send already filled in their start number.
    switch (outgoingCommand->command.header.command & ENET_PROTOCOL_COMMAND_MASK) {
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
        outgoingCommand->command.sendUnreliable.unreliableSequenceNumber =
            htons(outgoingCommand->unreliableSequenceNumber);
        break;
    case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
        outgoingCommand->command.sendUnsequenced.unsequencedGroup = htons(peer->outgoingUnsequencedGroup);
        break;
    default:
        break;
    }

    // Reliable commands with a payload get their own list. Those without one, such as pings, stay
    // with the unreliable commands in outgoingCommands.
    if ((outgoingCommand->command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) &&
        outgoingCommand->packet != nullptr)
        enet_list_insert(enet_list_end(&peer->outgoingSendReliableCommands), outgoingCommand);
    else
        enet_list_insert(enet_list_end(&peer->outgoingCommands), outgoingCommand);
}

// Copies the command, so the caller can build it on the stack. The packet gains a reference only
// after the allocation has succeeded, so after a null return it is still solely the caller's.
ENetOutgoingCommand* enet_peer_queue_outgoing_command(ENetPeer* peer, const ENetProtocol* command,
                                                      ENetPacket* packet, uint32_t offset, uint16_t length)
{
    ENetOutgoingCommand* outgoingCommand =
        static_cast<ENetOutgoingCommand*>(enet_malloc(sizeof(ENetOutgoingCommand)));
    if (outgoingCommand == nullptr)
        return nullptr;

    memset(outgoingCommand, 0, sizeof(ENetOutgoingCommand));
    outgoingCommand->command = *command;
    outgoingCommand->fragmentOffset = offset;
    outgoingCommand->fragmentLength = length;
    outgoingCommand->packet = packet;
    if (packet != nullptr)
        ++packet->referenceCount;

    enet_peer_setup_outgoing_command(peer, outgoingCommand);

    return outgoingCommand;
}

// Delivers the unreliable commands that fit the channel's current reliable number and frees those
// that are out of date. queuedCommand is the one just added, which must not be freed because its
// caller still returns it.
void enet_peer_dispatch_incoming_unreliable_commands(ENetPeer* peer, ENetChannel* channel,
                                                     ENetIncomingCommand* queuedCommand)
{
    ENetListIterator droppedCommand = enet_list_begin(&channel->incomingUnreliableCommands);
    // startCommand opens the run of deliverable commands seen so far, and droppedCommand ends the
    // stretch at the head of the list that is freed at the end. Whole runs are moved at once.
    ENetListIterator startCommand = droppedCommand;
    ENetListIterator currentCommand = droppedCommand;

    for (; currentCommand != enet_list_end(&channel->incomingUnreliableCommands);
         currentCommand = enet_list_next(currentCommand)) {
        ENetIncomingCommand* incomingCommand = reinterpret_cast<ENetIncomingCommand*>(currentCommand);

        // Unsequenced commands are deliverable regardless of any number, so they simply extend the
        // run.
        if ((incomingCommand->command.header.command & ENET_PROTOCOL_COMMAND_MASK) ==
            ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED)
            continue;

        // The command follows the reliable number already reached, so only missing fragments can
        // hold it back.
        if (incomingCommand->reliableSequenceNumber == channel->incomingReliableSequenceNumber) {
            if (incomingCommand->fragmentsRemaining <= 0) {
                channel->incomingUnreliableSequenceNumber = incomingCommand->unreliableSequenceNumber;
                continue;
            }

            // An incomplete command ends the run: what came before it is delivered, and incomplete
            // commands further up are given up.
            if (startCommand != currentCommand) {
                enet_list_move(enet_list_end(&peer->dispatchedCommands), startCommand,
                               enet_list_previous(currentCommand));

                if (!(peer->flags & ENET_PEER_FLAG_NEEDS_DISPATCH)) {
                    enet_list_insert(enet_list_end(&peer->host->dispatchQueue), &peer->dispatchList);
                    peer->flags |= ENET_PEER_FLAG_NEEDS_DISPATCH;
                }

                droppedCommand = currentCommand;
            } else if (droppedCommand != currentCommand) {
                // For incomplete commands A, B and C in a row, B sets the mark to A and C sets it
                // to B. A is then freed, while B and C keep waiting for fragments.
                droppedCommand = enet_list_previous(currentCommand);
            }
        } else {
            uint16_t reliableWindow = reliableWindowOf(channel, incomingCommand->reliableSequenceNumber);
            uint16_t currentWindow = channel->incomingReliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;

            // This command waits for a reliable one that has not arrived yet. The list is sorted,
            // so the commands behind it have to wait as well.
            if (reliableWindow >= currentWindow && reliableWindow < currentWindow + ENET_PEER_FREE_RELIABLE_WINDOWS - 1)
                break;

            // The command's reliable number has already been passed, so it is marked for freeing;
            // the run in front of it is delivered first.
            droppedCommand = enet_list_next(currentCommand);

            if (startCommand != currentCommand) {
                enet_list_move(enet_list_end(&peer->dispatchedCommands), startCommand,
                               enet_list_previous(currentCommand));

                if (!(peer->flags & ENET_PEER_FLAG_NEEDS_DISPATCH)) {
                    enet_list_insert(enet_list_end(&peer->host->dispatchQueue), &peer->dispatchList);
                    peer->flags |= ENET_PEER_FLAG_NEEDS_DISPATCH;
                }
            }
        }

        startCommand = enet_list_next(currentCommand);
    }

    // Delivers the run still open when the loop ended. Whatever remains in front of it was
    // overtaken by newer data and is dropped too.
    if (startCommand != currentCommand) {
        enet_list_move(enet_list_end(&peer->dispatchedCommands), startCommand, enet_list_previous(currentCommand));

        if (!(peer->flags & ENET_PEER_FLAG_NEEDS_DISPATCH)) {
            enet_list_insert(enet_list_end(&peer->host->dispatchQueue), &peer->dispatchList);
            peer->flags |= ENET_PEER_FLAG_NEEDS_DISPATCH;
        }

        droppedCommand = currentCommand;
    }

    removeIncomingCommands(peer, enet_list_begin(&channel->incomingUnreliableCommands), droppedCommand,
                           queuedCommand);
}

// Delivers reliable commands from the head of the list as long as their numbers follow without a
// gap.
void enet_peer_dispatch_incoming_reliable_commands(ENetPeer* peer, ENetChannel* channel,
                                                   ENetIncomingCommand* queuedCommand)
{
    ENetListIterator currentCommand;

    for (currentCommand = enet_list_begin(&channel->incomingReliableCommands);
         currentCommand != enet_list_end(&channel->incomingReliableCommands);
         currentCommand = enet_list_next(currentCommand)) {
        ENetIncomingCommand* incomingCommand = reinterpret_cast<ENetIncomingCommand*>(currentCommand);

        // Stops at the first gap or unfinished fragment set, since later commands must not
        // overtake it. The cast makes the number after 65535 come out as 0.
        if (incomingCommand->fragmentsRemaining > 0 ||
            incomingCommand->reliableSequenceNumber != static_cast<uint16_t>(channel->incomingReliableSequenceNumber + 1))
            break;

        channel->incomingReliableSequenceNumber = incomingCommand->reliableSequenceNumber;

        // A fragmented command uses one number per fragment: starting at 10 with 3 fragments it
        // ends at 12, so 13 is expected next.
        if (incomingCommand->fragmentCount > 0)
            channel->incomingReliableSequenceNumber += static_cast<uint16_t>(incomingCommand->fragmentCount - 1);
    }

    if (currentCommand == enet_list_begin(&channel->incomingReliableCommands))
        return;

    // The sender restarts its unreliable numbers after each reliable command, so the receiver must
    // do the same or it would reject the new low numbers.
    channel->incomingUnreliableSequenceNumber = 0;

    enet_list_move(enet_list_end(&peer->dispatchedCommands), enet_list_begin(&channel->incomingReliableCommands),
                   enet_list_previous(currentCommand));

    // A peer has a single node for the host's dispatch queue, so the flag keeps it from being
    // linked twice.
    if (!(peer->flags & ENET_PEER_FLAG_NEEDS_DISPATCH)) {
        enet_list_insert(enet_list_end(&peer->host->dispatchQueue), &peer->dispatchList);
        peer->flags |= ENET_PEER_FLAG_NEEDS_DISPATCH;
    }

    // Unreliable commands may have been waiting for exactly the reliable number just reached.
    if (!enet_list_empty(&channel->incomingUnreliableCommands))
        enet_peer_dispatch_incoming_unreliable_commands(peer, channel, queuedCommand);
}

// Marker returned for a command that was accepted but needs nothing more
// (duplicates and stale commands): non-null, never dereferenced.
static ENetIncomingCommand dummyCommand;

// Sorts an arrived command into its channel and delivers whatever that makes ready. It returns the
// queued command, the shared marker for one that needs no further work, or null on an error. The
// header's channel ID must be below channelCount, and its reliable number must already be in host
// byte order.
ENetIncomingCommand* enet_peer_queue_incoming_command(ENetPeer* peer, const ENetProtocol* command, const void* data,
                                                      size_t dataLength, uint32_t flags, uint32_t fragmentCount)
{
    ENetChannel* channel = &peer->channels[command->header.channelID];
    uint32_t unreliableSequenceNumber = 0;
    uint32_t reliableSequenceNumber = 0;
    ENetListIterator currentCommand;
    ENetPacket* packet = nullptr;
    ENetIncomingCommand* incomingCommand;

    if (peer->state == ENET_PEER_STATE_DISCONNECT_LATER)
        goto discardCommand;

    if ((command->header.command & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED) {
        reliableSequenceNumber = command->header.reliableSequenceNumber;
        uint16_t reliableWindow = reliableWindowOf(channel, static_cast<uint16_t>(reliableSequenceNumber));
        uint16_t currentWindow = channel->incomingReliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;

        // Accepts just the current window and the free ones after it. Old numbers count as past a
        // wrap and so fall out at the top.
        if (reliableWindow < currentWindow || reliableWindow >= currentWindow + ENET_PEER_FREE_RELIABLE_WINDOWS - 1)
            goto discardCommand;
    }

    switch (command->header.command & ENET_PROTOCOL_COMMAND_MASK) {
    case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
    case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
        if (reliableSequenceNumber == channel->incomingReliableSequenceNumber)
            goto discardCommand;

        // Searches from the back, where new numbers usually belong, and stops at the entry the new
        // command has to follow.
        for (currentCommand = enet_list_previous(enet_list_end(&channel->incomingReliableCommands));
             currentCommand != enet_list_end(&channel->incomingReliableCommands);
             currentCommand = enet_list_previous(currentCommand)) {
            incomingCommand = reinterpret_cast<ENetIncomingCommand*>(currentCommand);

            // Handles a wrap inside the queue. With 65530 reached and 65532, 65534 and 1 queued,
            // 65533 skips 1 as wrapped and therefore later, passes 65534, and stops at 65532.
            if (reliableSequenceNumber >= channel->incomingReliableSequenceNumber) {
                if (incomingCommand->reliableSequenceNumber < channel->incomingReliableSequenceNumber)
                    continue;
            } else if (incomingCommand->reliableSequenceNumber >= channel->incomingReliableSequenceNumber) {
                break;
            }

            if (incomingCommand->reliableSequenceNumber <= reliableSequenceNumber) {
                if (incomingCommand->reliableSequenceNumber < reliableSequenceNumber)
                    break;

                // The same number is already queued, so this is a repeat.
                goto discardCommand;
            }
        }
        break;

    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
        // For unreliable fragments this reads their start number, which relies on both fields
        // having the same place in ENetProtocol.
        unreliableSequenceNumber = ntohs(command->sendUnreliable.unreliableSequenceNumber);

        // Not newer than the last one delivered under this reliable number, so it is late or
        // repeated.
        if (reliableSequenceNumber == channel->incomingReliableSequenceNumber &&
            unreliableSequenceNumber <= channel->incomingUnreliableSequenceNumber)
            goto discardCommand;

        for (currentCommand = enet_list_previous(enet_list_end(&channel->incomingUnreliableCommands));
             currentCommand != enet_list_end(&channel->incomingUnreliableCommands);
             currentCommand = enet_list_previous(currentCommand)) {
            incomingCommand = reinterpret_cast<ENetIncomingCommand*>(currentCommand);

            if (reliableSequenceNumber >= channel->incomingReliableSequenceNumber) {
                if (incomingCommand->reliableSequenceNumber < channel->incomingReliableSequenceNumber)
                    continue;
            } else if (incomingCommand->reliableSequenceNumber >= channel->incomingReliableSequenceNumber) {
                break;
            }

            // Sorted by reliable number first and by unreliable number within it.
            if (incomingCommand->reliableSequenceNumber < reliableSequenceNumber)
                break;

            if (incomingCommand->reliableSequenceNumber > reliableSequenceNumber)
                continue;

            if (incomingCommand->unreliableSequenceNumber <= unreliableSequenceNumber) {
                if (incomingCommand->unreliableSequenceNumber < unreliableSequenceNumber)
                    break;

                goto discardCommand;
            }
        }
        break;

    case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
        // The insertion below goes after this position, and the node after the end is the first
        // one. Unsequenced commands therefore go to the head, where nothing can hold them back.
        currentCommand = enet_list_end(&channel->incomingUnreliableCommands);
        break;

    default:
        goto discardCommand;
    }

    // Checked before the new packet is added, so the total can pass the limit by one packet: at 99
    // of 100, a packet of 50 is still taken.
    if (peer->totalWaitingData >= peer->host->maximumWaitingData)
        goto notifyError;

    packet = enet_packet_create(data, dataLength, flags);
    if (packet == nullptr)
        goto notifyError;

    incomingCommand = static_cast<ENetIncomingCommand*>(enet_malloc(sizeof(ENetIncomingCommand)));
    if (incomingCommand == nullptr)
        goto notifyError;

    incomingCommand->reliableSequenceNumber = command->header.reliableSequenceNumber;
    incomingCommand->unreliableSequenceNumber = static_cast<uint16_t>(unreliableSequenceNumber & 0xFFFF);
    incomingCommand->command = *command;
    incomingCommand->fragmentCount = fragmentCount;
    incomingCommand->fragmentsRemaining = fragmentCount;
    incomingCommand->packet = packet;
    incomingCommand->fragments = nullptr;

    if (fragmentCount > 0) {
        // One bit per fragment, rounded up to whole words: 33 fragments need (33 + 31) / 32 = 2. A
        // count above the maximum leaves the pointer null and takes the same error path as a
        // failed allocation.
        if (fragmentCount <= ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT)
            incomingCommand->fragments =
                static_cast<uint32_t*>(enet_malloc((fragmentCount + 31) / 32 * sizeof(uint32_t)));

        if (incomingCommand->fragments == nullptr) {
            enet_free(incomingCommand);
            goto notifyError;
        }

        memset(incomingCommand->fragments, 0, (fragmentCount + 31) / 32 * sizeof(uint32_t));
    }

    // The reference and the byte count are taken once nothing can fail any more, so the error path
    // has neither to undo.
    ++packet->referenceCount;
    peer->totalWaitingData += packet->dataLength;

    // enet_list_insert places a node before the given position, so passing the next node puts this
    // one right behind the entry found.
    enet_list_insert(enet_list_next(currentCommand), incomingCommand);

    switch (command->header.command & ENET_PROTOCOL_COMMAND_MASK) {
    case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
    case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
        enet_peer_dispatch_incoming_reliable_commands(peer, channel, incomingCommand);
        break;
    default:
        enet_peer_dispatch_incoming_unreliable_commands(peer, channel, incomingCommand);
        break;
    }

    return incomingCommand;

discardCommand:
    // The shared marker has no fragment bitmap to record arrivals in, so a discarded fragmented
    // command is reported as null instead.
    if (fragmentCount > 0)
        goto notifyError;

    return &dummyCommand;

notifyError:
    // A packet created above but never queued still has a count of zero and has no other owner to
    // free it.
    if (packet != nullptr && packet->referenceCount == 0)
        enet_packet_destroy(packet);

    return nullptr;
}
