// The datagram and command layouts of the ENet 1.3 wire protocol. Every
// multi-byte field is big-endian except the opaque connect ID.
#pragma once

#include <cstdint>

// Maps raw ENet datagrams onto packed structs. A datagram starts with ENetProtocolHeader, and the
// commands after it each open with the same four-byte command header. The low four bits of its
// command byte select the member of the ENetProtocol union that describes the rest, and the
// payload of a send command follows its fixed fields. Multi-byte values need byte-order conversion
// at each access, and the asserts at the end pin sizes the wire format depends on.
enum {
    ENET_PROTOCOL_MINIMUM_MTU = 576,
    ENET_PROTOCOL_MAXIMUM_MTU = 4096,
    ENET_PROTOCOL_MAXIMUM_PACKET_COMMANDS = 32,
    ENET_PROTOCOL_MINIMUM_WINDOW_SIZE = 4096,
    ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE = 65536,
    ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT = 1,
    ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT = 255,
    // Twelve bits, so an ID fits below the session and flag bits of the peer ID word. For example,
    // 0x9005 holds the sent-time flag (0x8000), session 1 (0x1000) and peer 5.
    ENET_PROTOCOL_MAXIMUM_PEER_ID = 0xFFF,
    ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT = 1024 * 1024
};

typedef enum _ENetProtocolCommand {
    ENET_PROTOCOL_COMMAND_NONE = 0,
    ENET_PROTOCOL_COMMAND_ACKNOWLEDGE = 1,
    ENET_PROTOCOL_COMMAND_CONNECT = 2,
    ENET_PROTOCOL_COMMAND_VERIFY_CONNECT = 3,
    ENET_PROTOCOL_COMMAND_DISCONNECT = 4,
    ENET_PROTOCOL_COMMAND_PING = 5,
    ENET_PROTOCOL_COMMAND_SEND_RELIABLE = 6,
    ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE = 7,
    ENET_PROTOCOL_COMMAND_SEND_FRAGMENT = 8,
    ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED = 9,
    ENET_PROTOCOL_COMMAND_BANDWIDTH_LIMIT = 10,
    ENET_PROTOCOL_COMMAND_THROTTLE_CONFIGURE = 11,
    ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT = 12,
    // One past the last command number. The four-bit mask can also yield 13 to 15, so a decoded
    // number has to be compared with this before it indexes a table of commands.
    ENET_PROTOCOL_COMMAND_COUNT = 13,

    // Strips the flag bits: 0x86 & 0x0F gives 6, a SEND_RELIABLE that also asks for an
    // acknowledgement.
    ENET_PROTOCOL_COMMAND_MASK = 0x0F,

    // Flags of the command byte.
    ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE = (1 << 7),
    ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED = (1 << 6)
} ENetProtocolCommand;

// Flags of the datagram header's peer ID word.
typedef enum _ENetProtocolFlag {
    ENET_PROTOCOL_HEADER_FLAG_COMPRESSED = (1 << 14),
    ENET_PROTOCOL_HEADER_FLAG_SENT_TIME = (1 << 15),
    ENET_PROTOCOL_HEADER_FLAG_MASK = ENET_PROTOCOL_HEADER_FLAG_COMPRESSED | ENET_PROTOCOL_HEADER_FLAG_SENT_TIME,

    ENET_PROTOCOL_HEADER_SESSION_MASK = (3 << 12),
    ENET_PROTOCOL_HEADER_SESSION_SHIFT = 12
} ENetProtocolFlag;

// Removes padding and lowers the alignment to 1, so a struct can overlay a command at an odd
// offset in a datagram. A plain pointer to a multi-byte member loses that guarantee and may be
// misaligned.
#define ENET_PACKED __attribute__((packed))

typedef struct ENET_PACKED _ENetProtocolHeader {
    uint16_t peerID;
    // On the wire only when ENET_PROTOCOL_HEADER_FLAG_SENT_TIME is set; otherwise the first
    // command begins at this offset, two bytes in.
    uint16_t sentTime;
} ENetProtocolHeader;

typedef struct ENET_PACKED _ENetProtocolCommandHeader {
    uint8_t command;
    uint8_t channelID;
    uint16_t reliableSequenceNumber;
} ENetProtocolCommandHeader;

typedef struct ENET_PACKED _ENetProtocolAcknowledge {
    ENetProtocolCommandHeader header;
    uint16_t receivedReliableSequenceNumber;
    uint16_t receivedSentTime;
} ENetProtocolAcknowledge;

typedef struct ENET_PACKED _ENetProtocolConnect {
    ENetProtocolCommandHeader header;
    uint16_t outgoingPeerID;
    uint8_t incomingSessionID;
    uint8_t outgoingSessionID;
    uint32_t mtu;
    uint32_t windowSize;
    uint32_t channelCount;
    uint32_t incomingBandwidth;
    uint32_t outgoingBandwidth;
    uint32_t packetThrottleInterval;
    uint32_t packetThrottleAcceleration;
    uint32_t packetThrottleDeceleration;
    uint32_t connectID;
    uint32_t data;
} ENetProtocolConnect;

typedef struct ENET_PACKED _ENetProtocolVerifyConnect {
    ENetProtocolCommandHeader header;
    uint16_t outgoingPeerID;
    uint8_t incomingSessionID;
    uint8_t outgoingSessionID;
    uint32_t mtu;
    uint32_t windowSize;
    uint32_t channelCount;
    uint32_t incomingBandwidth;
    uint32_t outgoingBandwidth;
    uint32_t packetThrottleInterval;
    uint32_t packetThrottleAcceleration;
    uint32_t packetThrottleDeceleration;
    uint32_t connectID;
} ENetProtocolVerifyConnect;

typedef struct ENET_PACKED _ENetProtocolBandwidthLimit {
    ENetProtocolCommandHeader header;
    uint32_t incomingBandwidth;
    uint32_t outgoingBandwidth;
} ENetProtocolBandwidthLimit;

typedef struct ENET_PACKED _ENetProtocolThrottleConfigure {
    ENetProtocolCommandHeader header;
    uint32_t packetThrottleInterval;
    uint32_t packetThrottleAcceleration;
    uint32_t packetThrottleDeceleration;
} ENetProtocolThrottleConfigure;

typedef struct ENET_PACKED _ENetProtocolDisconnect {
    ENetProtocolCommandHeader header;
    uint32_t data;
} ENetProtocolDisconnect;

typedef struct ENET_PACKED _ENetProtocolPing {
    ENetProtocolCommandHeader header;
} ENetProtocolPing;

typedef struct ENET_PACKED _ENetProtocolSendReliable {
    ENetProtocolCommandHeader header;
    uint16_t dataLength;
} ENetProtocolSendReliable;

typedef struct ENET_PACKED _ENetProtocolSendUnreliable {
    ENetProtocolCommandHeader header;
    uint16_t unreliableSequenceNumber;
    uint16_t dataLength;
} ENetProtocolSendUnreliable;

typedef struct ENET_PACKED _ENetProtocolSendUnsequenced {
    ENetProtocolCommandHeader header;
    uint16_t unsequencedGroup;
    uint16_t dataLength;
} ENetProtocolSendUnsequenced;

typedef struct ENET_PACKED _ENetProtocolSendFragment {
    ENetProtocolCommandHeader header;
    uint16_t startSequenceNumber;
    uint16_t dataLength;
    uint32_t fragmentCount;
    uint32_t fragmentNumber;
    uint32_t totalLength;
    uint32_t fragmentOffset;
} ENetProtocolSendFragment;

// A received command may be shorter than the union: PING ends after 4 bytes, though the union
// spans 48. The remaining length has to cover the chosen member before anything past the header is
// read.
typedef union ENET_PACKED _ENetProtocol {
    ENetProtocolCommandHeader header;
    ENetProtocolAcknowledge acknowledge;
    ENetProtocolConnect connect;
    ENetProtocolVerifyConnect verifyConnect;
    ENetProtocolDisconnect disconnect;
    ENetProtocolPing ping;
    ENetProtocolSendReliable sendReliable;
    ENetProtocolSendUnreliable sendUnreliable;
    ENetProtocolSendUnsequenced sendUnsequenced;
    ENetProtocolSendFragment sendFragment;
    ENetProtocolBandwidthLimit bandwidthLimit;
    ENetProtocolThrottleConfigure throttleConfigure;
} ENetProtocol;

// 4 bytes of header, 2 + 1 + 1 for the IDs and ten 32-bit fields make 48; VERIFY_CONNECT lacks the
// last one, data, and so has 44.
static_assert(sizeof(ENetProtocol) == 48, "largest command is CONNECT");
static_assert(sizeof(ENetProtocolVerifyConnect) == 44, "VERIFY_CONNECT size");
static_assert(sizeof(ENetProtocolSendFragment) == 24, "SEND_FRAGMENT size");
