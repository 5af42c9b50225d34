// STUN (RFC 5389) binding query: the client's public IPv4 address as a STUN
// server sees it.
#include "StunClient.h"

#include "ByteBuffer.h"
#include "Endian.h"
#include "Internal.h"
#include "PlatformCrypto.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Asks a STUN server which public IPv4 address it sees for this client. The query resolves the
// server, sends one request repeatedly over a single UDP socket until something arrives, and hands
// the received bytes to the parser. The random transaction ID ties the two halves together: the
// parser accepts only a reply that repeats it. The output address is written on success alone, and
// every other outcome is a nonzero result.
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccessResponse = 0x0101;
constexpr uint16_t kXorMappedAddress = 0x0020;
// The pre-standard type some servers still send.
constexpr uint16_t kXorMappedAddressOld = 0x8020;
constexpr int kAttributeHeaderLength = 4;
// One unused byte, one family byte, a two-byte port and a four-byte address.
constexpr int kXorMappedAddressLength = 8;
constexpr uint8_t kFamilyIpv4 = 0x01;
// Header plus an attribute header and at least one value byte.
constexpr int kMinimumUsefulReply = STUN_MESSAGE_HEADER_LENGTH + kAttributeHeaderLength + 1;

// Requests go out in rounds 0, 10 and 20; the other rounds only listen.
constexpr int kRounds = 30;
constexpr int kSendEveryRounds = 10;
constexpr int kReplyBufferLength = 2048;

// Keeps a failed call that left errno at zero from being returned as 0, which means success to the
// caller.
int errnoOrMinusOne()
{
    return errno != 0 ? errno : -1;
}

} // namespace

// Results tell failures apart: -3 for a message that is too short or does not belong to this
// request, -4 for the wrong message type, -5 for a malformed attribute and -6 when no address is
// found.
int parseStunBindingResponse(const unsigned char* message, int length,
                             const unsigned char* transactionId, uint32_t* wanAddr)
{
    // Has to come first, since the checks below read the cookie, the transaction ID and the type
    // from the header without further bounds tests.
    if (length < STUN_MESSAGE_HEADER_LENGTH) {
        Log("STUN message truncated: %d\n", length);
        return -3;
    }
    uint32_t cookie = ReadBe32(message + 4);
    if (cookie != kMagicCookie) {
        Log("Bad STUN cookie value: %x\n", cookie);
        return -3;
    }
    if (memcmp(message + 8, transactionId, STUN_TRANSACTION_ID_LENGTH) != 0) {
        Log("STUN transaction ID mismatch\n");
        return -3;
    }
    uint16_t type = ReadBe16(message);
    if (type != kBindingSuccessResponse) {
        Log("STUN message type mismatch: %x\n", type);
        return -4;
    }
    if (length < kMinimumUsefulReply) {
        Log("No XOR mapped address found in STUN response!\n");
        return -6;
    }

    // Walk the attributes in the bytes actually received; the header's own
    // length field is not trusted. The cursor only reads.
    BYTE_BUFFER attributes;
    BbInitializeWrappedBuffer(&attributes, const_cast<char*>(reinterpret_cast<const char*>(message)),
                              STUN_MESSAGE_HEADER_LENGTH, length - STUN_MESSAGE_HEADER_LENGTH, BYTE_ORDER_BIG);
    // At least one value byte must follow the attribute header: 4 bytes left end the walk, 5
    // continue it. This also guarantees that both 16-bit reads below have their data.
    while (attributes.length - attributes.position > static_cast<uint32_t>(kAttributeHeaderLength)) {
        uint16_t attributeType;
        uint16_t attributeLength;
        BbGet16(&attributes, &attributeType);
        BbGet16(&attributes, &attributeLength);
        // Checked for unknown attributes too, before the value pointer is used, because the length
        // comes from the network.
        if (static_cast<uint32_t>(attributeLength) > attributes.length - attributes.position) {
            Log("STUN attribute out of bounds: %d\n", attributeLength);
            return -5;
        }
        const auto* value = reinterpret_cast<const unsigned char*>(attributes.data + attributes.position);

        if (attributeType == kXorMappedAddress || attributeType == kXorMappedAddressOld) {
            // An exact length of 8 is what makes reading value[1] and the four bytes at value + 4
            // stay inside the attribute.
            if (attributeLength != kXorMappedAddressLength) {
                Log("STUN address length mismatch: %d\n", attributeLength);
                return -5;
            }
            if (value[1] != kFamilyIpv4) {
                Log("STUN address family mismatch: %x\n", value[1]);
                return -5;
            }
            // The address goes back in network byte order, as it stands
            // in an IPv4 address record.
            unsigned char address[4];
            // The server sends the address XORed with the cookie, and the same XOR restores it.
            // Received bytes E1 12 A6 43 give C0 00 02 01, which is 192.0.2.1.
            WriteBe32(address, ReadBe32(value + 4) ^ kMagicCookie);
            *wanAddr = EndianLoadRaw<uint32_t>(address);
            return 0;
        }

        // Values are padded to a multiple of 4 bytes; padding cut off by the
        // end of the datagram ends the walk.
        if (!BbAdvanceBuffer(&attributes, static_cast<uint32_t>((attributeLength + 3) & ~3))) {
            break;
        }
    }

    Log("No XOR mapped address found in STUN response!\n");
    return -6;
}

// A null server and a zero port are replaced by the configured ones independently, so a caller may
// override just one. Besides the parser's results it returns -2 when no reply came, -1 for some
// local failures, and otherwise the error of the call that failed.
int CsFindExternalAddressIP4(const char* stunServer, uint16_t stunPort, uint32_t* wanAddr)
{
    int err = initializePlatformSockets();
    if (err != 0) {
        Log("Failed to initialize sockets: %d\n", err);
        return err;
    }

    // Must live as long as the function, because stunServer may point into it.
    char configuredHost[256];
    uint16_t configuredPort = CsGetStunServer(configuredHost, sizeof(configuredHost));
    if (stunServer == nullptr) {
        stunServer = configuredHost;
    }
    if (stunPort == 0) {
        stunPort = configuredPort;
    }

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Restricted to IPv4 because the parser rejects other families, and one socket has to serve
    // every address in the result list.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_ADDRCONFIG;

    char portText[8];
    snprintf(portText, sizeof(portText), "%u", stunPort);

    struct addrinfo* res = nullptr;
    err = getaddrinfo(stunServer, portText, &hints, &res);
    if (err != 0) {
        Log("Failed to resolve STUN server: %d\n", err);
        return err;
    }
    if (res == nullptr) {
        Log("Failed to resolve STUN server: %d\n", err);
        return -1;
    }

    // Cleared so that an error left by an earlier call is not reported as the reason for this one.
    errno = 0;
    SOCKET sock = bindUdpSocket(res->ai_family, nullptr, 0, 0, SOCK_QOS_TYPE_BEST_EFFORT);
    if (sock == INVALID_SOCKET) {
        err = errnoOrMinusOne();
        Log("Failed to connect to STUN server: %d\n", err);
        freeaddrinfo(res);
        return err;
    }

    unsigned char request[STUN_MESSAGE_HEADER_LENGTH];
    WriteBe16(request, kBindingRequest);
    // The length field counts the bytes after the header, and this request carries no attributes.
    WriteBe16(request + 2, 0);
    WriteBe32(request + 4, kMagicCookie);
    // Points into the request itself, so the ID compared with the reply is the one that was sent.
    // The buffer must stay unchanged until parsing is done.
    unsigned char* transactionId = request + 8;
    // A guessable transaction ID would let anyone on the path forge the answer.
    if (PltGenerateRandomData(transactionId, STUN_TRANSACTION_ID_LENGTH) != 0) {
        Log("Failed to generate STUN transaction ID\n");
        closeSocket(sock);
        freeaddrinfo(res);
        return -1;
    }

    unsigned char reply[kReplyBufferLength];
    int bytesRead = 0;
    // Zero bytes means nothing has arrived yet. Any other value, including a negative error, stops
    // both loops.
    for (int round = 0; round < kRounds && bytesRead == 0; round++) {
        if (round % kSendEveryRounds == 0) {
            for (struct addrinfo* cur = res; cur != nullptr && bytesRead == 0; cur = cur->ai_next) {
                if (sendSocketAll(sock, request, sizeof(request), cur->ai_addr, cur->ai_addrlen) < 0) {
                    Log("Failed to send STUN binding request: %d\n", errno);
                    // A failed send leaves bytesRead at zero, so the next address is still tried.
                    continue;
                }
                bytesRead = recvUdpSocket(sock, reinterpret_cast<char*>(reply), sizeof(reply), true);
            }
        }
        else {
            bytesRead = recvUdpSocket(sock, reinterpret_cast<char*>(reply), sizeof(reply), true);
        }
    }

    int result;
    if (bytesRead < 0) {
        // Read before logging, which could change errno.
        result = errnoOrMinusOne();
        Log("Failed to read STUN binding response: %d\n", result);
    }
    else if (bytesRead == 0) {
        Log("No response from STUN server\n");
        result = -2;
    }
    else {
        // The first datagram received decides the result; a parse error is returned without
        // waiting for another.
        result = parseStunBindingResponse(reply, bytesRead, transactionId, wanAddr);
    }

    closeSocket(sock);
    freeaddrinfo(res);
    return result;
}
