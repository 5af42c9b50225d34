// The reliable-UDP transport: ENet 1.3 on the wire, with dual-stack addresses,
// replies from the address a peer's datagrams arrived at, and a capped linear
// retransmission back-off. No logging, no threads, no locks: callers serialise
// every call on one host.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "enet/list.h"
#include "enet/protocol.h"
#include "enet/unix.h"

// Declares a transport in which a host owns one socket and an array of peers, and each peer has
// its own channels. A packet given to enet_peer_send is queued as commands and leaves when the
// host is serviced or flushed; arriving datagrams come back as events from enet_host_service.
// Acknowledgements, retransmissions and time-outs also advance during servicing, so a caller has
// to service the host regularly even when it has nothing to send.
#define ENET_VERSION_MAJOR 1
#define ENET_VERSION_MINOR 3
#define ENET_VERSION_PATCH 17
// Packs the parts so that versions compare as plain integers: 1.3.17 becomes 0x010311. Minor and
// patch must stay below 256 or they spill into the next part.
#define ENET_VERSION_CREATE(major, minor, patch) (((major) << 16) | ((minor) << 8) | (patch))
#define ENET_VERSION_GET_MAJOR(version) (((version) >> 16) & 0xFF)
#define ENET_VERSION_GET_MINOR(version) (((version) >> 8) & 0xFF)
#define ENET_VERSION_GET_PATCH(version) ((version) & 0xFF)
#define ENET_VERSION ENET_VERSION_CREATE(ENET_VERSION_MAJOR, ENET_VERSION_MINOR, ENET_VERSION_PATCH)

typedef uint32_t ENetVersion;

// ---------------------------------------------------------------------------
// Allocator table

typedef struct _ENetCallbacks {
    void* (*malloc)(size_t size);
    void (*free)(void* memory);
    // Called when malloc returns null. It may end the process; if it returns, enet_malloc returns
    // the null.
    void (*no_memory)(void);
} ENetCallbacks;

void* enet_malloc(size_t size);
void enet_free(void* memory);

// ---------------------------------------------------------------------------
// Addresses and sockets

typedef enum _ENetSocketType {
    ENET_SOCKET_TYPE_STREAM = 1,
    ENET_SOCKET_TYPE_DATAGRAM = 2
} ENetSocketType;

// Bits that combine into the condition mask of enet_socket_wait, which takes the events to wait
// for and gives back those that occurred.
typedef enum _ENetSocketWait {
    ENET_SOCKET_WAIT_NONE = 0,
    ENET_SOCKET_WAIT_SEND = (1 << 0),
    ENET_SOCKET_WAIT_RECEIVE = (1 << 1),
    ENET_SOCKET_WAIT_INTERRUPT = (1 << 2)
} ENetSocketWait;

typedef enum _ENetSocketOption {
    ENET_SOCKOPT_NONBLOCK = 1,
    ENET_SOCKOPT_BROADCAST = 2,
    ENET_SOCKOPT_RCVBUF = 3,
    ENET_SOCKOPT_SNDBUF = 4,
    ENET_SOCKOPT_REUSEADDR = 5,
    ENET_SOCKOPT_RCVTIMEO = 6,
    ENET_SOCKOPT_SNDTIMEO = 7,
    ENET_SOCKOPT_ERROR = 8,
    ENET_SOCKOPT_NODELAY = 9,
    ENET_SOCKOPT_TTL = 10,
    ENET_SOCKOPT_QOS = 11
} ENetSocketOption;

typedef enum _ENetSocketShutdown {
    ENET_SOCKET_SHUTDOWN_READ = 0,
    ENET_SOCKET_SHUTDOWN_WRITE = 1,
    ENET_SOCKET_SHUTDOWN_READ_WRITE = 2
} ENetSocketShutdown;

// One header buffer plus a command and a payload buffer for each of 32 commands.
#define ENET_BUFFER_MAXIMUM (1 + 2 * ENET_PROTOCOL_MAXIMUM_PACKET_COMMANDS)

// Traffic class and TOS byte while QoS marking is on.
#define ENET_QOS_TRAFFIC_CLASS 0xB9

// The storage is large enough for either address family, so addressLength says how much of it is
// in use; system calls need that exact length.
typedef struct _ENetAddress {
    uint32_t addressLength;
    struct sockaddr_storage address;
} ENetAddress;

static_assert(sizeof(struct sockaddr_storage) == 128, "address capacity");

// ---------------------------------------------------------------------------
// Packets

typedef enum _ENetPacketFlag {
    ENET_PACKET_FLAG_RELIABLE = (1 << 0),
    // Delivered without regard to order. It is not meant to be combined with the reliable flag.
    ENET_PACKET_FLAG_UNSEQUENCED = (1 << 1),
    // The packet points at the caller's memory instead of copying it, so that memory must stay
    // valid until the packet is destroyed; freeCallback is the place to release it.
    ENET_PACKET_FLAG_NO_ALLOCATE = (1 << 2),
    // Lets a packet too big for one datagram go out as unreliable fragments; without it, such a
    // packet is sent as reliable ones.
    ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT = (1 << 3),
    // Set by the library rather than the caller, and kept at bit 8, apart from the caller's flags.
    ENET_PACKET_FLAG_SENT = (1 << 8)
} ENetPacketFlag;

struct _ENetPacket;
typedef void(ENET_CALLBACK* ENetPacketFreeCallback)(struct _ENetPacket*);

typedef struct _ENetPacket {
    // Queued commands each hold a reference, so one packet can be broadcast to several peers
    // without copying. The library destroys it when the last reference goes.
    size_t referenceCount;
    uint32_t flags;
    uint8_t* data;
    size_t dataLength;
    ENetPacketFreeCallback freeCallback;
    void* userData;
} ENetPacket;

// Remembers a received command until its acknowledgement is sent. sentTime is the sender's own
// clock value, echoed back so that the sender can work out the round trip.
typedef struct _ENetAcknowledgement {
    ENetListNode acknowledgementList;
    uint32_t sentTime;
    ENetProtocol command;
} ENetAcknowledgement;

// One command on its way out, covering the whole packet or one fragment of it. The list node comes
// first so that a node pointer can be cast to the command.
typedef struct _ENetOutgoingCommand {
    ENetListNode outgoingCommandList;
    uint16_t reliableSequenceNumber;
    uint16_t unreliableSequenceNumber;
    uint32_t sentTime;
    // The wait before this command counts as lost, kept per command because it grows with each
    // retransmission.
    uint32_t roundTripTimeout;
    uint32_t queueTime;
    // The command carries fragmentLength bytes of the packet's data starting here, so the
    // fragments of a packet share one buffer.
    uint32_t fragmentOffset;
    uint16_t fragmentLength;
    uint16_t sendAttempts;
    ENetProtocol command;
    ENetPacket* packet;
} ENetOutgoingCommand;

// A received command waiting for its turn, or for the rest of its fragments.
typedef struct _ENetIncomingCommand {
    ENetListNode incomingCommandList;
    uint16_t reliableSequenceNumber;
    uint16_t unreliableSequenceNumber;
    ENetProtocol command;
    uint32_t fragmentCount;
    uint32_t fragmentsRemaining;
    // A bitmap with one bit per fragment, so a duplicate does not lower fragmentsRemaining twice.
    // 40 fragments need two 32-bit words.
    uint32_t* fragments;
    ENetPacket* packet;
} ENetIncomingCommand;

// ---------------------------------------------------------------------------
// Peers, channels, hosts

typedef enum _ENetPeerState {
    ENET_PEER_STATE_DISCONNECTED = 0,
    ENET_PEER_STATE_CONNECTING = 1,
    ENET_PEER_STATE_ACKNOWLEDGING_CONNECT = 2,
    ENET_PEER_STATE_CONNECTION_PENDING = 3,
    ENET_PEER_STATE_CONNECTION_SUCCEEDED = 4,
    ENET_PEER_STATE_CONNECTED = 5,
    // The peer still delivers what is queued and only then begins to disconnect.
    ENET_PEER_STATE_DISCONNECT_LATER = 6,
    ENET_PEER_STATE_DISCONNECTING = 7,
    ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT = 8,
    // The connection is over, but its disconnect event has not yet been handed to the caller.
    ENET_PEER_STATE_ZOMBIE = 9
} ENetPeerState;

// Host and peer defaults and protocol limits. Times are in milliseconds and sizes in bytes.
enum {
    ENET_HOST_SOCKET_BUFFER_SIZE = 256 * 1024,
    ENET_HOST_BANDWIDTH_THROTTLE_INTERVAL = 1000,
    ENET_HOST_DEFAULT_MTU = 900,
    ENET_HOST_DEFAULT_MAXIMUM_PACKET_SIZE = 32 * 1024 * 1024,
    ENET_HOST_DEFAULT_MAXIMUM_WAITING_DATA = 32 * 1024 * 1024,

    ENET_PEER_DEFAULT_ROUND_TRIP_TIME = 500,
    // Equal to the scale below, so a new peer starts by sending all its unreliable packets; a
    // throttle of 16 would let through about half.
    ENET_PEER_DEFAULT_PACKET_THROTTLE = 32,
    ENET_PEER_PACKET_THROTTLE_SCALE = 32,
    ENET_PEER_PACKET_THROTTLE_COUNTER = 7,
    ENET_PEER_PACKET_THROTTLE_ACCELERATION = 2,
    ENET_PEER_PACKET_THROTTLE_DECELERATION = 2,
    ENET_PEER_PACKET_THROTTLE_INTERVAL = 5000,
    // Loss is held as a fraction of 65536, so a loss of 1 percent is stored as about 655.
    ENET_PEER_PACKET_LOSS_SCALE = (1 << 16),
    ENET_PEER_PACKET_LOSS_INTERVAL = 10000,
    ENET_PEER_WINDOW_SIZE_SCALE = 64 * 1024,
    ENET_PEER_TIMEOUT_LIMIT = 32,
    ENET_PEER_TIMEOUT_MINIMUM = 5000,
    ENET_PEER_TIMEOUT_MAXIMUM = 30000,
    ENET_PEER_PING_INTERVAL = 500,
    ENET_PEER_UNSEQUENCED_WINDOW_SIZE = 1024,
    ENET_PEER_FREE_UNSEQUENCED_WINDOWS = 32,
    // 16 windows of 0x1000 numbers cover the 16-bit sequence space exactly. Number 0x2345 falls in
    // window 2, found by dividing by the window size. Changing one value without the other breaks
    // that fit.
    ENET_PEER_RELIABLE_WINDOWS = 16,
    ENET_PEER_RELIABLE_WINDOW_SIZE = 0x1000,
    // Keeps half of the sequence space free, so that an old number cannot be mistaken for a new
    // one after a wrap.
    ENET_PEER_FREE_RELIABLE_WINDOWS = 8
};

typedef struct _ENetChannel {
    uint16_t outgoingReliableSequenceNumber;
    uint16_t outgoingUnreliableSequenceNumber;
    // One bit per reliable window, set while that window has commands in transit; 16 bits match
    // the 16 windows.
    uint16_t usedReliableWindows;
    // Counts the commands in transit for each window. When a count falls to zero, its bit in
    // usedReliableWindows is cleared.
    uint16_t reliableWindows[ENET_PEER_RELIABLE_WINDOWS];
    uint16_t incomingReliableSequenceNumber;
    uint16_t incomingUnreliableSequenceNumber;
    ENetList incomingReliableCommands;
    ENetList incomingUnreliableCommands;
} ENetChannel;

typedef enum _ENetPeerFlag {
    // Marks a peer that is already linked into the host's dispatchQueue. Its single list node must
    // not be inserted twice.
    ENET_PEER_FLAG_NEEDS_DISPATCH = (1 << 0),
    // Tells the send loop that this peer had more to send than fitted into one datagram.
    ENET_PEER_FLAG_CONTINUE_SENDING = (1 << 1)
} ENetPeerFlag;

struct _ENetHost;

typedef struct _ENetPeer {
    ENetListNode dispatchList;
    struct _ENetHost* host;
    // The number the remote side gave this peer, written into outgoing datagrams; incomingPeerID
    // is this peer's own index in the host's array.
    uint16_t outgoingPeerID;
    uint16_t incomingPeerID;
    uint32_t connectID;
    // Session numbers tell a new connection in a reused peer slot from late datagrams of the
    // previous one.
    uint8_t outgoingSessionID;
    uint8_t incomingSessionID;
    ENetAddress address;
    // The local address that the peer's datagrams arrive at, used as the source of replies on a
    // machine with several addresses.
    ENetAddress localAddress;
    void* data;
    ENetPeerState state;
    ENetChannel* channels;
    size_t channelCount;
    uint32_t incomingBandwidth;
    uint32_t outgoingBandwidth;
    uint32_t incomingBandwidthThrottleEpoch;
    uint32_t outgoingBandwidthThrottleEpoch;
    uint32_t incomingDataTotal;
    uint32_t outgoingDataTotal;
    uint32_t lastSendTime;
    uint32_t lastReceiveTime;
    uint32_t nextTimeout;
    uint32_t earliestTimeout;
    uint32_t packetLossEpoch;
    uint32_t packetsSent;
    uint32_t packetsLost;
    uint32_t packetLoss;
    uint32_t packetLossVariance;
    // Between 0 and the scale of 32; it decides what share of unreliable packets is sent rather
    // than dropped.
    uint32_t packetThrottle;
    uint32_t packetThrottleLimit;
    uint32_t packetThrottleCounter;
    uint32_t packetThrottleEpoch;
    uint32_t packetThrottleAcceleration;
    uint32_t packetThrottleDeceleration;
    uint32_t packetThrottleInterval;
    uint32_t pingInterval;
    uint32_t timeoutLimit;
    uint32_t timeoutMinimum;
    uint32_t timeoutMaximum;
    uint32_t lastRoundTripTime;
    uint32_t lowestRoundTripTime;
    uint32_t lastRoundTripTimeVariance;
    uint32_t highestRoundTripTimeVariance;
    // A smoothed average that, with its variance, sets how long to wait before retransmitting.
    uint32_t roundTripTime;
    uint32_t roundTripTimeVariance;
    uint32_t mtu;
    uint32_t windowSize;
    // Bytes of reliable data sent but not yet acknowledged. New reliable data is held back when
    // this would pass the window.
    uint32_t reliableDataInTransit;
    uint16_t outgoingReliableSequenceNumber;
    ENetList acknowledgements;
    // Reliable commands awaiting acknowledgement. A command leaves when it is acknowledged, or
    // goes back to be sent again when it times out.
    ENetList sentReliableCommands;
    ENetList outgoingSendReliableCommands;
    ENetList outgoingCommands;
    ENetList dispatchedCommands;
    uint16_t flags;
    uint16_t incomingUnsequencedGroup;
    uint16_t outgoingUnsequencedGroup;
    // A bitmap of 1024 unsequenced groups in 32 words, used to drop duplicates.
    uint32_t unsequencedWindow[ENET_PEER_UNSEQUENCED_WINDOW_SIZE / 32];
    uint32_t eventData;
    // Received bytes the application has not taken yet, held against the host's maximumWaitingData
    // so that a slow reader cannot use up memory.
    size_t totalWaitingData;
} ENetPeer;

// Optional hooks that work on the datagram's contents after the protocol header. A result of 0
// means failure: on sending, the data then goes out uncompressed. Both ends need matching hooks.
typedef struct _ENetCompressor {
    void* context;
    size_t(ENET_CALLBACK* compress)(void* context, const ENetBuffer* inBuffers, size_t inBufferCount,
                                    size_t inLimit, uint8_t* outData, size_t outLimit);
    size_t(ENET_CALLBACK* decompress)(void* context, const uint8_t* inData, size_t inLimit, uint8_t* outData,
                                      size_t outLimit);
    void(ENET_CALLBACK* destroy)(void* context);
} ENetCompressor;

typedef uint32_t(ENET_CALLBACK* ENetChecksumCallback)(const ENetBuffer* buffers, size_t bufferCount);

struct _ENetEvent;
// Sees each raw datagram before the protocol does. It returns 1 to consume it, 0 to let it through
// and -1 to report an error.
typedef int(ENET_CALLBACK* ENetInterceptCallback)(struct _ENetHost* host, struct _ENetEvent* event);

typedef struct _ENetHost {
    ENetSocket socket;
    int wildcardBound;
    ENetAddress address;
    uint32_t incomingBandwidth;
    uint32_t outgoingBandwidth;
    uint32_t bandwidthThrottleEpoch;
    uint32_t mtu;
    uint32_t randomSeed;
    int recalculateBandwidthLimits;
    ENetPeer* peers;
    size_t peerCount;
    size_t channelLimit;
    uint32_t serviceTime;
    ENetList dispatchQueue;
    uint32_t totalQueued;
    size_t packetSize;
    uint16_t headerFlags;
    // Scratch space for the datagram being built. The entries of buffers point into this array and
    // into packet data, so both must stay unchanged until the socket send returns.
    ENetProtocol commands[ENET_PROTOCOL_MAXIMUM_PACKET_COMMANDS];
    size_t commandCount;
    ENetBuffer buffers[ENET_BUFFER_MAXIMUM];
    size_t bufferCount;
    ENetChecksumCallback checksum;
    ENetCompressor compressor;
    // Two scratch areas, so that compressed and plain forms of a datagram can exist side by side.
    uint8_t packetData[2][ENET_PROTOCOL_MAXIMUM_MTU];
    ENetAddress receivedAddress;
    ENetAddress receivedLocalAddress;
    // Points at the datagram being handled, not at a copy, so it is valid only until the next one
    // is received.
    uint8_t* receivedData;
    size_t receivedDataLength;
    uint32_t totalSentData;
    uint32_t totalSentPackets;
    uint32_t totalReceivedData;
    uint32_t totalReceivedPackets;
    ENetInterceptCallback intercept;
    size_t connectedPeers;
    size_t bandwidthLimitedPeers;
    // The largest number of peers allowed from one remote address.
    size_t duplicatePeers;
    size_t maximumPacketSize;
    size_t maximumWaitingData;
} ENetHost;

typedef enum _ENetEventType {
    ENET_EVENT_TYPE_NONE = 0,
    ENET_EVENT_TYPE_CONNECT = 1,
    ENET_EVENT_TYPE_DISCONNECT = 2,
    ENET_EVENT_TYPE_RECEIVE = 3
} ENetEventType;

// Which fields count depends on type: channelID and packet belong to a receive event, data to a
// connect or disconnect.
typedef struct _ENetEvent {
    ENetEventType type;
    ENetPeer* peer;
    uint8_t channelID;
    uint32_t data;
    // Passes to the caller, who must destroy it when finished.
    ENetPacket* packet;
} ENetEvent;

// ---------------------------------------------------------------------------
// Global

int enet_initialize(void);
// Rejects versions below 1.3.0 and an allocator pair with only one half set. The function pointers
// are copied, so inits need not outlive the call.
int enet_initialize_with_callbacks(ENetVersion version, const ENetCallbacks* inits);
void enet_deinitialize(void);
ENetVersion enet_linked_version(void);

uint32_t enet_time_get(void);
void enet_time_set(uint32_t newTime);
uint32_t enet_host_random_seed(void);

// ---------------------------------------------------------------------------
// Addresses and sockets

int enet_address_set_address(ENetAddress* address, const struct sockaddr* addr, uint32_t length);
int enet_address_set_port(ENetAddress* address, uint16_t port);
int enet_address_set_host(ENetAddress* address, const char* hostName);
int enet_address_equal(const ENetAddress* a, const ENetAddress* b);
int enet_address_wildcard(const ENetAddress* address);
void enet_address_make_v4mapped(ENetAddress* address);

ENetSocket enet_socket_create(int family, ENetSocketType type);
int enet_socket_bind(ENetSocket socket, const ENetAddress* address);
int enet_socket_get_address(ENetSocket socket, ENetAddress* address);
int enet_socket_listen(ENetSocket socket, int backlog);
ENetSocket enet_socket_accept(ENetSocket socket, ENetAddress* address);
int enet_socket_connect(ENetSocket socket, const ENetAddress* address);
int enet_socket_send(ENetSocket socket, const ENetAddress* peerAddress, const ENetAddress* localAddress,
                     const ENetBuffer* buffers, size_t bufferCount);
int enet_socket_receive(ENetSocket socket, ENetAddress* peerAddress, ENetAddress* localAddress,
                        ENetBuffer* buffers, size_t bufferCount);
int enet_socket_wait(ENetSocket socket, uint32_t* condition, uint32_t timeout);
int enet_socket_set_option(ENetSocket socket, ENetSocketOption option, int value);
int enet_socket_get_option(ENetSocket socket, ENetSocketOption option, int* value);
int enet_socket_shutdown(ENetSocket socket, ENetSocketShutdown how);
void enet_socket_destroy(ENetSocket socket);
int enet_socketset_select(ENetSocket maxSocket, ENetSocketSet* readSet, ENetSocketSet* writeSet, uint32_t timeout);

// ---------------------------------------------------------------------------
// Packets

ENetPacket* enet_packet_create(const void* data, size_t dataLength, uint32_t flags);
// Frees the packet whatever its reference count, so use it only on packets that no queue still
// holds.
void enet_packet_destroy(ENetPacket* packet);
int enet_packet_resize(ENetPacket* packet, size_t dataLength);
uint32_t enet_crc32(const ENetBuffer* buffers, size_t bufferCount);

// ---------------------------------------------------------------------------
// Hosts

ENetHost* enet_host_create(int addressFamily, const ENetAddress* address, size_t peerCount, size_t channelLimit,
                           uint32_t incomingBandwidth, uint32_t outgoingBandwidth);
void enet_host_destroy(ENetHost* host);
// Returns before the handshake is done; the peer can be used once its connect event arrives. Null
// means no peer slot was free or an allocation failed.
ENetPeer* enet_host_connect(ENetHost* host, const ENetAddress* address, size_t channelCount, uint32_t data);
// Hands out an event that is already queued, without touching the socket.
int enet_host_check_events(ENetHost* host, ENetEvent* event);
// Returns a positive value when event was filled, 0 if nothing happened within timeout
// milliseconds and a negative value on failure.
int enet_host_service(ENetHost* host, ENetEvent* event, uint32_t timeout);
// Sends what is queued without receiving, for a caller that cannot wait for its next service call.
void enet_host_flush(ENetHost* host);
void enet_host_channel_limit(ENetHost* host, size_t channelLimit);
void enet_host_bandwidth_limit(ENetHost* host, uint32_t incomingBandwidth, uint32_t outgoingBandwidth);
void enet_host_compress(ENetHost* host, const ENetCompressor* compressor);
void enet_host_bandwidth_throttle(ENetHost* host);
uint32_t enet_host_random(ENetHost* host);

// ---------------------------------------------------------------------------
// Peers

int enet_peer_send(ENetPeer* peer, uint8_t channelID, ENetPacket* packet);
ENetPacket* enet_peer_receive(ENetPeer* peer, uint8_t* channelID);
void enet_peer_ping(ENetPeer* peer);
void enet_peer_ping_interval(ENetPeer* peer, uint32_t pingInterval);
void enet_peer_timeout(ENetPeer* peer, uint32_t timeoutLimit, uint32_t timeoutMinimum, uint32_t timeoutMaximum);
// Drops the connection at once without telling the remote side, which finds out only by its own
// time-out.
void enet_peer_reset(ENetPeer* peer);
void enet_peer_disconnect(ENetPeer* peer, uint32_t data);
// Sends one unacknowledged notice and resets the peer immediately, so no disconnect event follows
// locally.
void enet_peer_disconnect_now(ENetPeer* peer, uint32_t data);
void enet_peer_disconnect_later(ENetPeer* peer, uint32_t data);
void enet_peer_throttle_configure(ENetPeer* peer, uint32_t interval, uint32_t acceleration, uint32_t deceleration);
int enet_peer_throttle(ENetPeer* peer, uint32_t rtt);
int enet_peer_has_outgoing_commands(ENetPeer* peer);
void enet_peer_on_connect(ENetPeer* peer);
void enet_peer_on_disconnect(ENetPeer* peer);

// Command queues
void enet_peer_reset_queues(ENetPeer* peer);
void enet_peer_setup_outgoing_command(ENetPeer* peer, ENetOutgoingCommand* outgoingCommand);
ENetOutgoingCommand* enet_peer_queue_outgoing_command(ENetPeer* peer, const ENetProtocol* command,
                                                      ENetPacket* packet, uint32_t offset, uint16_t length);
ENetIncomingCommand* enet_peer_queue_incoming_command(ENetPeer* peer, const ENetProtocol* command, const void* data,
                                                      size_t dataLength, uint32_t flags, uint32_t fragmentCount);
ENetAcknowledgement* enet_peer_queue_acknowledgement(ENetPeer* peer, const ENetProtocol* command,
                                                     uint16_t sentTime);
void enet_peer_dispatch_incoming_unreliable_commands(ENetPeer* peer, ENetChannel* channel,
                                                     ENetIncomingCommand* queuedCommand);
void enet_peer_dispatch_incoming_reliable_commands(ENetPeer* peer, ENetChannel* channel,
                                                   ENetIncomingCommand* queuedCommand);

// Wire
size_t enet_protocol_command_size(uint8_t commandNumber);

// Service engine steps (exposed for the transport's own tests)
int enet_host_send_outgoing(ENetHost* host, ENetEvent* event, int checkForTimeouts);
int enet_peer_build_outgoing(ENetHost* host, ENetPeer* peer, ENetList* sentUnreliableCommands);
int enet_host_dispatch_pending(ENetHost* host, ENetEvent* event);
uint8_t enet_peer_remove_sent_command(ENetPeer* peer, uint16_t reliableSequenceNumber, uint8_t channelID);

// Times wrap at 2^32 ms; two times are compared within this window.
#define ENET_TIME_OVERFLOW 86400000U
// The unsigned difference handles the wrap. For a = 5 and b = 4294967290, a - b is 11, so a is not
// less but 11 ms later; for a = 100 and b = 200 the result is huge, so a is earlier. Correct only
// for times less than a day apart.
#define ENET_TIME_LESS(a, b) ((uint32_t)((a) - (b)) >= ENET_TIME_OVERFLOW)
#define ENET_TIME_GREATER(a, b) ((uint32_t)((b) - (a)) >= ENET_TIME_OVERFLOW)
#define ENET_TIME_LESS_EQUAL(a, b) (!ENET_TIME_GREATER(a, b))
#define ENET_TIME_GREATER_EQUAL(a, b) (!ENET_TIME_LESS(a, b))
// Gives the distance in either order: 5 and 4294967290 are 11 ms apart whichever comes first.
// Arguments are evaluated more than once, so they must have no side effects.
#define ENET_TIME_DIFFERENCE(a, b) \
    ((uint32_t)((a) - (b)) >= ENET_TIME_OVERFLOW ? (uint32_t)((b) - (a)) : (uint32_t)((a) - (b)))
