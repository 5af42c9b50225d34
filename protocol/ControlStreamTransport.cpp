// The control stream's transports: reliable UDP (ENet) for hosts of major 5
// and later, TCP to port 47995 for older ones. Connecting, the receive thread,
// sending, and closing.
#include "ControlStreamState.h"

#include "Endian.h"
#include "RtspState.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

namespace {

// Carries control messages over either ENet or TCP, as the profile in controlState chooses. A
// connect publishes the socket, or the host and peer, in controlState; senders and the receive
// thread then share them until abort or close takes them away. Every ENet library call on the
// published pair is made under the transport lock, but waits, logging and listener callbacks are
// mostly kept outside it. Over ENet the receive thread passes packets to the decoder and reports
// the end of the connection. Over TCP there is no receiving thread, so whoever expects a reply
// reads it within the same exchange.
constexpr uint16_t kTcpControlPort = 47995;
// An upper limit for both ends: a send still checks the channel against the count the peer has
// settled on.
constexpr int kControlChannelCount = 48;
constexpr uint32_t kConnectTimeoutMs = 10000;
// Discarded TCP replies are read through this much memory at a time.
constexpr int kDiscardChunk = 256;

// A DISCONNECT that arrives with the termination message right behind it is
// held back so the termination reason is read first.
int ENET_CALLBACK controlStreamInterceptCallback(ENetHost* host, ENetEvent* event)
{
    // Twelve bytes are ENet's 4-byte header with a send time plus one 8-byte DISCONNECT command,
    // so this matches a datagram carrying nothing else. The length is tested first, so byte 4
    // exists; the mask strips the flag bits from the command number.
    if (host->receivedDataLength == 12 && (host->receivedData[4] & 0x0F) == ENET_PROTOCOL_COMMAND_DISCONNECT) {
        controlState.disconnectNoticePending = true;
        controlState.hostDisconnectHeld = true;
        if (event != nullptr) {
            event->type = ENET_EVENT_TYPE_NONE;
        }
        // Tells ENet the datagram has been dealt with. The DISCONNECT is therefore not
        // acknowledged, and the host sends it again.
        return 1;
    }
    return 0;
}

// Logs what was noted while a library lock was held. Called with no lock held.
void logDeferredNotices()
{
    // Test and clear are one step, so two threads arriving together log the notice once.
    if (controlState.disconnectNoticePending.exchange(false)) {
        // The logger may change errno, which callers still read afterwards through
        // controlLastError.
        int savedErrno = errno;
        Log("ENet disconnect event pending\n");
        errno = savedErrno;
    }
}

// Every release of the transport lock after a service call goes through here.
void unlockTransport()
{
    // The order matters: the logger may call back into code that takes this lock.
    PltUnlockMutex(&controlState.transportLock);
    logDeferredNotices();
}

// How long the receive thread may sleep on the socket without delaying a
// retransmission or a ping. Called under the transport lock.
uint32_t computeSocketWaitMs()
{
    ENetPeer* peer = controlState.enetPeer;
    uint32_t now = enet_time_get();
    // The extra millisecond wakes the thread just after the timeout is due. With now at 1000 and
    // the timeout at 1030 this gives 31; without a timeout ahead it gives 10. The ENet macros cope
    // with the clock wrapping round.
    uint32_t wait = ENET_TIME_GREATER(peer->nextTimeout, now) ? ENET_TIME_DIFFERENCE(peer->nextTimeout, now) + 1 : 10;

    uint32_t pingLimit = peer->pingInterval;
    // A zero time means nothing has been sent or received yet, so the full interval stands.
    if (peer->lastSendTime != 0 && peer->lastReceiveTime != 0) {
        uint32_t sinceSend = ENET_TIME_DIFFERENCE(now, peer->lastSendTime);
        uint32_t sinceReceive = ENET_TIME_DIFFERENCE(now, peer->lastReceiveTime);
        uint32_t since = sinceSend < sinceReceive ? sinceSend : sinceReceive;
        // Avoids an unsigned underflow when the ping is overdue. With an interval of 500, a send
        // 300 ms ago and a receive 100 ms ago, the limit is 400.
        pingLimit = since >= peer->pingInterval ? 0 : peer->pingInterval - since;
    }
    return wait < pingLimit ? wait : pingLimit;
}

// ENet calls this when it destroys the packet. The flag lives on the stack of
// sendControlMessageEnet, which has to detach it before returning.
void ENET_CALLBACK markPacketFreed(ENetPacket* packet)
{
    *static_cast<bool*>(packet->userData) = true;
}

// Looks through the commands that were sent and still await an acknowledgement. The list changes
// during service calls, so the transport lock must be held; the packet pointer is only compared,
// never followed.
bool packetOnTheWire(ENetPeer* peer, ENetPacket* packet)
{
    for (ENetListIterator it = enet_list_begin(&peer->sentReliableCommands);
         it != enet_list_end(&peer->sentReliableCommands); it = enet_list_next(it)) {
        // The list node is the first member of the command, which is what makes this cast valid.
        if (reinterpret_cast<ENetOutgoingCommand*>(it)->packet == packet) {
            return true;
        }
    }
    return false;
}

// A host that closed the connection makes the send fail; it never ends the
// process with SIGPIPE.
bool tcpSendAll(const uint8_t* data, size_t length)
{
    return sendSocketAll(controlState.tcpSocket, data, length, nullptr, 0) == 0;
}

bool tcpReceiveAll(uint8_t* data, size_t length)
{
    size_t received = 0;
    // One recv may return only part of what was asked for, so it repeats until the full length is
    // in.
    while (received < length) {
        ssize_t n = recv(controlState.tcpSocket, data + received, length - received, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n == 0) {
                // An orderly close by the host does not set errno, so a reason is supplied for
                // controlLastError.
                errno = ECONNRESET;
            }
            return false;
        }
        received += static_cast<size_t>(n);
    }
    return true;
}

// The caller must have passed payloadUsable: the length is trusted to be neither negative nor
// larger than the buffer. Header and payload share one buffer, so they go out in one send.
bool sendTcpMessage(uint16_t type, int16_t length, const void* payload)
{
    uint8_t buffer[4 + CTRL_MAX_CLIENT_PAYLOAD];
    WriteLe16(buffer, type);
    WriteLe16(buffer + 2, static_cast<uint16_t>(length));
    if (length > 0) {
        memcpy(buffer + 4, payload, static_cast<size_t>(length));
    }
    return tcpSendAll(buffer, 4 + static_cast<size_t>(length));
}

// Reads one reply of the old hosts and throws it away.
bool discardTcpReply()
{
    uint8_t header[4];
    if (!tcpReceiveAll(header, sizeof(header))) {
        return false;
    }
    // The host picks the reply length: read it through a small buffer and
    // throw it away, never into memory sized by the host.
    size_t remaining = ReadLe16(header + 2);
    uint8_t scratch[kDiscardChunk];
    // A reply of 600 bytes is read as 256, 256 and 88. It has to be consumed to the end, or the
    // next reply would be read from the middle of this one.
    while (remaining > 0) {
        size_t chunk = remaining < sizeof(scratch) ? remaining : sizeof(scratch);
        if (!tcpReceiveAll(scratch, chunk)) {
            return false;
        }
        remaining -= chunk;
    }
    return true;
}

// Stands before every copy into a fixed buffer. It refuses negative lengths, such as the -1 of the
// length tables, and accepts a null payload only when the length is 0.
bool payloadUsable(int16_t length, const void* payload)
{
    return length >= 0 && length <= CTRL_MAX_CLIENT_PAYLOAD && (length == 0 || payload != nullptr);
}

// The connect may take the whole 10 s: it runs on a host nobody else can see
// yet, and the host and peer are published under the transport lock only
// once connected, so the RTT getter and the log callback never wait on it.
int connectEnet()
{
    ENetAddress localAddress;
    ENetAddress remoteAddress;
    memset(&localAddress, 0, sizeof(localAddress));
    memset(&remoteAddress, 0, sizeof(remoteAddress));
    // An address family of 0 means no local address was given, and the system then chooses the
    // interface.
    bool bindLocal = Conn.localAddr.ss_family != 0;
    if (bindLocal) {
        enet_address_set_address(&localAddress, reinterpret_cast<struct sockaddr*>(&Conn.localAddr),
                                 Conn.localAddrLen != 0 ? Conn.localAddrLen : sizeof(Conn.localAddr));
        // Port 0 lets the system pick a free local port.
        enet_address_set_port(&localAddress, 0);
    }
    enet_address_set_address(&remoteAddress, reinterpret_cast<struct sockaddr*>(&Conn.remoteAddr), Conn.addrLen);
    enet_address_set_port(&remoteAddress, Conn.controlPortNumber);

    // One peer is enough, since this host only connects outwards; the two zeros set no bandwidth
    // limit.
    ENetHost* host = enet_host_create(Conn.remoteAddr.ss_family, bindLocal ? &localAddress : nullptr, 1,
                                      kControlChannelCount, 0, 0);
    if (host == nullptr) {
        controlState.stopping = true;
        return -1;
    }
    // Installed before connecting, so it sees every datagram from the first one on.
    host->intercept = controlStreamInterceptCallback;
    enet_socket_set_option(host->socket, ENET_SOCKOPT_QOS, 1);

    ENetPeer* peer =
        enet_host_connect(host, &remoteAddress, kControlChannelCount, RtspState.learned.controlConnectData);
    if (peer == nullptr) {
        enet_host_destroy(host);
        controlState.stopping = true;
        return -1;
    }

    ENetEvent event;
    int ret = serviceEnetHost(host, &event, kConnectTimeoutMs);
    // The event is looked at only when the service call returned one.
    if (ret <= 0 || event.type != ENET_EVENT_TYPE_CONNECT) {
        int err;
        if (ret < 0) {
            err = controlLastError();
            Log("Failed to establish ENet connection on UDP port %u: error %d\n", Conn.controlPortNumber, err);
        }
        else if (ret == 0) {
            err = ETIMEDOUT;
            Log("Failed to establish ENet connection on UDP port %u: timed out\n", Conn.controlPortNumber);
        }
        else {
            int platformError = errno;
            Log("Failed to establish ENet connection on UDP port %u: unexpected event %d (error: %d)\n",
                Conn.controlPortNumber, static_cast<int>(event.type), platformError);
            // A packet handed out with an event belongs to the receiver of the event and would
            // leak here.
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                enet_packet_destroy(event.packet);
            }
            // The error must not be 0, because 0 tells the caller that the connection stands.
            err = platformError != 0 ? platformError : (event.type != 0 ? static_cast<int>(event.type) : -1);
        }
        controlState.stopping = true;
        enet_peer_reset(peer);
        enet_host_destroy(host);
        // The hook may have noted a DISCONNECT during the wait, and no lock is held here.
        logDeferredNotices();
        return err;
    }

    // Sends what the handshake has queued now instead of at the next service call.
    enet_host_flush(host);
    // With minimum and maximum both at 10 s, the peer is given up once reliable data has gone
    // unacknowledged for 10 s, however many resends that took.
    enet_peer_timeout(peer, 2, 10000, 10000);

    PltLockMutex(&controlState.transportLock);
    controlState.enetHost = host;
    controlState.enetPeer = peer;
    unlockTransport();
    return 0;
}

} // namespace

int controlLastError(void)
{
    // Never returns 0, which callers would take for success. It must be called right after the
    // failure, before another call changes errno.
    return errno != 0 ? errno : -1;
}

int connectControlTransport(void)
{
    if (!controlState.profile.useTcp) {
        return connectEnet();
    }
    controlState.tcpSocket = connectTcpSocket(&Conn.remoteAddr, Conn.addrLen, kTcpControlPort, 10);
    if (controlState.tcpSocket == INVALID_SOCKET) {
        controlState.stopping = true;
        // The error is read last, so nothing placed in between should disturb errno.
        return controlLastError();
    }
    // Control messages are small, so they should not wait to be combined with later ones.
    enableNoDelay(controlState.tcpSocket);
    return 0;
}

void abortControlTransport(void)
{
    if (controlState.profile.useTcp) {
        closeSocket(controlState.tcpSocket);
        controlState.tcpSocket = INVALID_SOCKET;
    }
    else {
        PltLockMutex(&controlState.transportLock);
        // The peer lives inside the host, so it has to be disconnected before the host is
        // destroyed.
        enet_peer_disconnect_now(controlState.enetPeer, 0);
        enet_host_destroy(controlState.enetHost);
        controlState.enetPeer = nullptr;
        controlState.enetHost = nullptr;
        PltUnlockMutex(&controlState.transportLock);
    }
}

void closeControlTransport(void)
{
    // Taking the transport out from under the lock lets the RTT getter return
    // at once while the disconnect lingers.
    PltLockMutex(&controlState.transportLock);
    // The receive thread uses the host without a null check, so it must have ended before this
    // runs.
    ENetPeer* peer = controlState.enetPeer;
    ENetHost* host = controlState.enetHost;
    controlState.enetPeer = nullptr;
    controlState.enetHost = nullptr;
    PltUnlockMutex(&controlState.transportLock);
    if (peer != nullptr) {
        // Runs without the lock on pointers only this thread still holds, so a sender meanwhile
        // finds null and fails at once.
        gracefullyDisconnectEnetPeer(host, peer, 2000);
    }
    if (host != nullptr) {
        enet_host_destroy(host);
    }
    logDeferredNotices();
    // Checked by the socket and not by the profile, so this also does nothing when no TCP
    // connection was made.
    if (controlState.tcpSocket != INVALID_SOCKET) {
        closeSocket(controlState.tcpSocket);
        controlState.tcpSocket = INVALID_SOCKET;
    }
}

// The "ControlRecv" thread: services the ENet host and hands what arrives
// to the decoder. Over TCP the old hosts send nothing unasked: it ends at once.
void controlReceiveThreadProc(void*)
{
    if (controlState.profile.useTcp) {
        return;
    }

    while (!PltIsThreadInterrupted(&controlState.receiveThread)) {
        ENetEvent event;
        bool interrupted = false;
        PltLockMutex(&controlState.transportLock);
        // A timeout of 0 only handles what is already there, so the senders' lock is not held
        // while waiting.
        int ret = serviceEnetHostQuietly(controlState.enetHost, &event, 0, &interrupted);
        // Saved at once, before unlocking or logging can change errno.
        int serviceError = controlLastError();
        if (ret == 0) {
            uint32_t waitMs = computeSocketWaitMs();
            unlockTransport();

            // In the normal idle case the thread sleeps on the socket without the lock and starts
            // over when data arrives or the wait runs out.
            if (!controlState.hostDisconnectHeld) {
                uint32_t condition = ENET_SOCKET_WAIT_RECEIVE;
                enet_socket_wait(controlState.enetHost->socket, &condition, waitMs);
                continue;
            }

            PltLockMutex(&controlState.transportLock);
            bool interceptInstalled = controlState.enetHost->intercept != nullptr;
            // With a DISCONNECT held back, the first wait gives the termination message 100 ms. If
            // none comes the hook is removed, and the next idle pass waits up to 1 s for the
            // resent DISCONNECT, which ENet now delivers as an event.
            ret = serviceEnetHostQuietly(controlState.enetHost, &event, interceptInstalled ? 100 : 1000, &interrupted);
            serviceError = controlLastError();
            if (ret == 0) {
                if (interceptInstalled) {
                    // Silence after the DISCONNECT: accept the next one.
                    controlState.enetHost->intercept = nullptr;
                    unlockTransport();
                    continue;
                }
                unlockTransport();
                Log("Disconnect event timeout expired\n");
                // Neither a reason nor the resent DISCONNECT came, so the end is reported without
                // a specific code.
                Conn.listenerCallbacks.connectionTerminated(-1);
                return;
            }
        }
        // Reached with the lock held on both paths that produced an event or an error: the first
        // service call or the second one.
        unlockTransport();
        if (interrupted) {
            Log("ENet wait interrupted\n");
        }

        if (ret < 0) {
            Log("Control stream connection failed: %d\n", serviceError);
            Conn.listenerCallbacks.connectionTerminated(serviceError);
            return;
        }

        // A DISCONNECT gets here when the hook has been removed or did not match it, or when ENet
        // itself gave up on the peer.
        if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
            Log("Control stream received unexpected disconnect event\n");
            Conn.listenerCallbacks.connectionTerminated(-1);
            return;
        }
        if (event.type != ENET_EVENT_TYPE_RECEIVE) {
            continue;
        }

        int terminationCode = 0;
        // Decoded without the lock, since this may log and the logger is the caller's code. The
        // packet stays alive until it is destroyed below.
        bool terminate = processControlPacket(event.packet->data, event.packet->dataLength, &terminationCode);
        PltLockMutex(&controlState.transportLock);
        enet_packet_destroy(event.packet);
        if (terminate) {
            // Dropping the peer before the callback lets a sender that now fails see in
            // reportControlSendFailure that the end is already being reported.
            enet_peer_disconnect_now(controlState.enetPeer, 0);
            unlockTransport();
            Conn.listenerCallbacks.connectionTerminated(terminationCode);
            return;
        }
        unlockTransport();
    }
}

// Seals or frames the message, queues it on the peer and, unless more data follows, services the
// host. A reliable message is then watched for up to about 10 ms until it has been sent. True
// means ENet accepted it and servicing did not fail, not that the host has received it.
bool sendControlMessageEnet(uint16_t type, int16_t length, const void* payload, uint8_t channelId,
                            int enetFlags, bool moreData)
{
    if (!payloadUsable(length, payload)) {
        return false;
    }
    // Only the open-source host honours the caller's delivery flags; for others each message is
    // sent reliably.
    uint32_t flags =
        HostProfile.openSource ? static_cast<uint32_t>(enetFlags) : static_cast<uint32_t>(ENET_PACKET_FLAG_RELIABLE);

    ENetPacket* packet;
    if (controlState.profile.encrypted) {
        uint8_t sealed[CTRL_ENCRYPTED_HEADER_LENGTH + 4 + CTRL_MAX_CLIENT_PAYLOAD];
        int sealedLength = 0;
        // Takes the transport lock itself, so it has to run before the lock is taken below.
        if (!sealNextControlMessage(type, static_cast<const uint8_t*>(payload), length, sealed, sizeof(sealed),
                                    &sealedLength)) {
            Log("Failed to encrypt control stream message\n");
            return false;
        }
        packet = enet_packet_create(sealed, static_cast<size_t>(sealedLength), flags);
    }
    else {
        uint8_t plain[2 + CTRL_MAX_CLIENT_PAYLOAD];
        WriteLe16(plain, type);
        if (length > 0) {
            memcpy(plain + 2, payload, static_cast<size_t>(length));
        }
        packet = enet_packet_create(plain, 2 + static_cast<size_t>(length), flags);
    }
    if (packet == nullptr) {
        return false;
    }

    // Written by markPacketFreed. It tells this method whether the packet pointer may still be
    // followed.
    bool freed = false;
    PltLockMutex(&controlState.transportLock);
    // A stop may have taken the transport away since the message was built. The packet is still
    // ours, so it is destroyed here.
    if (controlState.enetPeer == nullptr || controlState.enetHost == nullptr) {
        PltUnlockMutex(&controlState.transportLock);
        enet_packet_destroy(packet);
        return false;
    }
    packet->userData = &freed;
    packet->freeCallback = markPacketFreed;

    // A channel the peer does not have would make the send fail, so it falls back to 0, as do all
    // messages to other hosts.
    uint8_t channel = (HostProfile.openSource && channelId < controlState.enetPeer->channelCount) ? channelId : 0;
    int ret = enet_peer_send(controlState.enetPeer, channel, packet);
    if (ret < 0) {
        unlockTransport();
        Log("Failed to send ENet control packet\n");
        // A failed enet_peer_send leaves the packet with the caller; after a successful one ENet
        // owns it and frees it.
        enet_packet_destroy(packet);
        return false;
    }

    // Figures for the slow-send line, logged once the lock is released.
    bool slowSend = false;
    uint32_t slowRtt = 0;
    uint32_t slowLoss = 0;
    // With more data to come the message only stays queued, and goes out with a later service call
    // or flush.
    if (!moreData) {
        ret = enet_host_service(controlState.enetHost, nullptr, 0);
        if (ret >= 0 && (flags & ENET_PACKET_FLAG_RELIABLE)) {
            bool onWire = false;
            // Ten checks with a pause of 1 ms after each. ENet may keep a reliable command queued,
            // for instance while its send window is full.
            for (int i = 0; i < 10; i++) {
                // Waiting ends once the peer is no longer connected, the packet was acknowledged
                // and freed, or it has been sent and awaits its acknowledgement.
                if (controlState.enetPeer->state != ENET_PEER_STATE_CONNECTED || freed ||
                    (onWire = packetOnTheWire(controlState.enetPeer, packet))) {
                    break;
                }
                // The lock is given up during the pause so that the receive thread can take in
                // acknowledgements and other senders are not held up.
                unlockTransport();
                PltPauseMs(1);
                PltLockMutex(&controlState.transportLock);
                ret = enet_host_service(controlState.enetHost, nullptr, 0);
                if (ret < 0) {
                    break;
                }
            }
            // Looks once more because the last service call may have sent the packet after the
            // last check in the loop.
            if (ret >= 0 && !freed && !onWire && controlState.enetPeer->state == ENET_PEER_STATE_CONNECTED &&
                !packetOnTheWire(controlState.enetPeer, packet)) {
                slowSend = true;
                slowRtt = controlState.enetPeer->roundTripTime;
                slowLoss = controlState.enetPeer->packetLoss;
            }
        }
    }

    // ENet may free the packet long after this method has returned, so the pointer to the local
    // flag must go. A packet already freed must not be touched.
    if (!freed) {
        packet->freeCallback = nullptr;
        packet->userData = nullptr;
    }
    unlockTransport();

    if (slowSend) {
        Log("Control message took over 10 ms to send (net latency: %u ms | packet loss: %f%%)\n", slowRtt,
            slowLoss / static_cast<double>(ENET_PEER_PACKET_LOSS_SCALE));
    }
    if (ret < 0) {
        Log("Failed to send ENet control packet\n");
        return false;
    }
    return true;
}

bool sendControlMessage(uint16_t type, int16_t length, const void* payload, uint8_t channelId,
                        int enetFlags, bool moreData)
{
    if (!controlState.profile.useTcp) {
        return sendControlMessageEnet(type, length, payload, channelId, enetFlags, moreData);
    }
    if (!payloadUsable(length, payload) || controlState.tcpSocket == INVALID_SOCKET) {
        return false;
    }
    // A message without a reply takes the lock too, so it cannot slip in between another thread's
    // request and its reply.
    PltLockMutex(&controlState.tcpExchangeLock);
    bool sent = sendTcpMessage(type, length, payload);
    PltUnlockMutex(&controlState.tcpExchangeLock);
    return sent;
}

bool sendControlMessageAndDiscardReply(uint16_t type, int16_t length, const void* payload, uint8_t channelId)
{
    if (!controlState.profile.useTcp) {
        // Over ENet there is no reply to read here, and reliable delivery takes its place.
        return sendControlMessageEnet(type, length, payload, channelId, ENET_PACKET_FLAG_RELIABLE, false);
    }
    if (!payloadUsable(length, payload) || controlState.tcpSocket == INVALID_SOCKET) {
        return false;
    }

    PltLockMutex(&controlState.tcpExchangeLock);
    // The reply is read only if the request went out; otherwise the read would wait for an answer
    // that is not coming.
    bool exchanged = sendTcpMessage(type, length, payload) && discardTcpReply();
    PltUnlockMutex(&controlState.tcpExchangeLock);
    return exchanged;
}

int sendInputPacketOnControlStream(const void* data, int16_t length, uint8_t channelId, int enetFlags,
                                   bool moreData)
{
    // The input type code differs between generations, so it is looked up in the current profile
    // for each packet.
    return sendControlMessage(controlTypeOf(CTRL_IDX_INPUT), length, data, channelId, enetFlags, moreData) ? 0 : -1;
}

void reportControlSendFailure(int errorCode)
{
    if (!controlState.profile.useTcp) {
        // A peer that is no longer connected was dropped by the receive
        // thread (which has reported) or went with a DISCONNECT or a time-out
        // (which the receive thread reports once it has handed out what
        // arrived before).
        PltLockMutex(&controlState.transportLock);
        bool peerGone =
            controlState.enetPeer != nullptr && controlState.enetPeer->state != ENET_PEER_STATE_CONNECTED;
        PltUnlockMutex(&controlState.transportLock);
        if (peerGone) {
            return;
        }
    }
    // Reached over TCP, or with a peer that is still connected or already taken away. The lock is
    // released by now, so the callback may use the control stream.
    Conn.listenerCallbacks.connectionTerminated(errorCode);
}

void flushInputOnControlStream(void)
{
    // TCP messages are written to the socket as they are sent, so none are waiting here.
    if (controlState.profile.useTcp) {
        return;
    }
    PltLockMutex(&controlState.transportLock);
    if (controlState.enetHost != nullptr) {
        // Sends what is queued without reading from the socket, which suits input held back with
        // moreData.
        enet_host_flush(controlState.enetHost);
    }
    PltUnlockMutex(&controlState.transportLock);
}

bool isControlDataInTransit(void)
{
    PltLockMutex(&controlState.transportLock);
    // Counts reliable bytes sent but not yet acknowledged; without a connected peer the answer is
    // false.
    bool inTransit = controlState.enetPeer != nullptr && controlState.enetPeer->state == ENET_PEER_STATE_CONNECTED &&
                     controlState.enetPeer->reliableDataInTransit != 0;
    PltUnlockMutex(&controlState.transportLock);
    return inTransit;
}

bool CsGetEstimatedRttInfo(uint32_t* estimatedRtt, uint32_t* estimatedRttVariance)
{
    // Stop destroys the peer under this lock, so the figures are read from a
    // peer that exists.
    PltLockMutex(&controlState.transportLock);
    // When this is false neither output is written; when it is true the caller may pass null for a
    // figure it does not want.
    bool ok = controlState.enetPeer != nullptr && controlState.enetPeer->state == ENET_PEER_STATE_CONNECTED;
    if (ok) {
        if (estimatedRtt != nullptr) {
            *estimatedRtt = controlState.enetPeer->roundTripTime;
        }
        if (estimatedRttVariance != nullptr) {
            *estimatedRttVariance = controlState.enetPeer->roundTripTimeVariance;
        }
    }
    PltUnlockMutex(&controlState.transportLock);
    return ok;
}
