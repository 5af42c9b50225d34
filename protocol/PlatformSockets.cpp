// Sockets and addresses: every system call the streams make on the network.
#include "Internal.h"
#include "PlatformSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Small enough for any path MTU, so no send relies on fragmentation.
constexpr int kMtuSafePiece = 536;
// Serves twice in recvUdpSocketBatchFromHost: as the longest poll, and as the time after which a
// run of foreign datagrams ends the call even when usePoll is off.
constexpr int kUdpRecvWaitMs = 100;
// Applies to each address resolveHostName tries, one after another, so a name with four dead
// addresses can hold the caller for about 12 seconds.
constexpr int kAddressTestTimeoutSec = 3;

// Service types of the per-socket network service option.
constexpr int kServiceTypeInteractiveVideo = 3;
constexpr int kServiceTypeVoice = 4;

// Where the platform has no per-socket service type, the class becomes a
// DSCP mark: voice is Expedited Forwarding, interactive video AF41.
constexpr int kDscpExpeditedForwarding = 46;
constexpr int kDscpAf41 = 34;

constexpr size_t kIpv4RecordLength = sizeof(struct sockaddr_in);
constexpr size_t kIpv6RecordLength = sizeof(struct sockaddr_in6);

// Reads the monotonic clock, so a change of the wall clock can neither stretch nor cut a wait
// measured with it. Only differences between two readings have a meaning.
int64_t monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Called right after socket() wherever a socket is made here, before anything can be sent on it.
void suppressSigpipe(SOCKET s)
{
#ifdef SO_NOSIGPIPE
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#else
    // No per-socket option here: our own sends pass MSG_NOSIGNAL and the
    // process ignores SIGPIPE (initializePlatformSockets).
    (void)s;
#endif
}

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Takes the port in host byte order. Any family other than AF_INET6 is written as an IPv4 record,
// so the family must be set before the call.
void setPort(struct sockaddr_storage* addr, unsigned short port)
{
    if (addr->ss_family == AF_INET6) {
        reinterpret_cast<struct sockaddr_in6*>(addr)->sin6_port = htons(port);
    }
    else {
        reinterpret_cast<struct sockaddr_in*>(addr)->sin_port = htons(port);
    }
}

int setServiceType(SOCKET s, int family, int serviceType)
{
#ifdef SO_NET_SERVICE_TYPE
    (void)family;
    return setsockopt(s, SOL_SOCKET, SO_NET_SERVICE_TYPE, &serviceType, sizeof(serviceType));
#else
    int dscp = serviceType == kServiceTypeVoice ? kDscpExpeditedForwarding : kDscpAf41;
    // The DSCP fills the upper six bits of the traffic class byte and the lower two belong to
    // congestion notification, hence the shift: voice 46 becomes 184, video 34 becomes 136.
    int trafficClass = dscp << 2;
    if (family == AF_INET6) {
        return setsockopt(s, IPPROTO_IPV6, IPV6_TCLASS, &trafficClass, sizeof(trafficClass));
    }
    return setsockopt(s, IPPROTO_IP, IP_TOS, &trafficClass, sizeof(trafficClass));
#endif
}

// The 4 bytes of an IPv4 address, from an IPv4 record or an IPv4-mapped IPv6 one.
bool ipv4Bytes(const struct sockaddr_storage* addr, struct in_addr* out)
{
    if (addr->ss_family == AF_INET) {
        *out = reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr;
        return true;
    }
    if (addr->ss_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            memcpy(&out->s_addr, &sin6->sin6_addr.s6_addr[12], 4);
            return true;
        }
    }
    return false;
}

// Both sides are first reduced to IPv4 where possible, because a mapped address carries the family
// AF_INET6 and would otherwise never equal its plain IPv4 form. An IPv4 host against a native IPv6
// one is a mismatch, and IPv6 scope ids are not looked at.
bool sameHostAddress(const struct sockaddr_storage* a, const struct sockaddr_storage* b)
{
    struct in_addr a4 = {}, b4 = {};
    bool aIs4 = ipv4Bytes(a, &a4);
    bool bIs4 = ipv4Bytes(b, &b4);
    if (aIs4 || bIs4) {
        return aIs4 && bIs4 && a4.s_addr == b4.s_addr;
    }
    if (a->ss_family == AF_INET6 && b->ss_family == AF_INET6) {
        return memcmp(&reinterpret_cast<const struct sockaddr_in6*>(a)->sin6_addr,
                      &reinterpret_cast<const struct sockaddr_in6*>(b)->sin6_addr,
                      sizeof(struct in6_addr)) == 0;
    }
    return false;
}

struct Ipv4Range {
    uint32_t network;
    int prefixLength;
};

bool inIpv4Range(uint32_t hostOrderAddress, const Ipv4Range& range)
{
    // Shifting a 32-bit value by 32 is undefined, so a zero prefix gets its mask by hand. For a
    // prefix of 12 the shift is 20 and the mask 0xFFF00000, so 0xAC1F0001 becomes 0xAC100000 and
    // matches. The network value must have its host bits clear, or nothing would ever equal it.
    uint32_t mask = range.prefixLength == 0 ? 0 : 0xFFFFFFFFu << (32 - range.prefixLength);
    return (hostOrderAddress & mask) == range.network;
}

constexpr Ipv4Range kPrivateIpv4Ranges[] = {
    {0x0A000000, 8},  // 10.0.0.0/8
    {0xAC100000, 12}, // 172.16.0.0/12
    {0xC0A80000, 16}, // 192.168.0.0/16
    {0xA9FE0000, 16}, // 169.254.0.0/16 (link-local)
};

// Private ranges plus carrier-grade NAT space: literals a NAT64 network can
// only reach through its IPv4 side.
constexpr Ipv4Range kNat64FallbackIpv4Ranges[] = {
    {0x0A000000, 8},  {0xAC100000, 12}, {0xA9FE0000, 16},
    {0xC0A80000, 16}, {0x64400000, 10}, // 100.64.0.0/10
};

// inet_pton takes nothing but a dotted IPv4 literal, so a host name or an IPv6 literal gives false
// here without a lookup.
bool isNat64FallbackLiteral(const char* host)
{
    struct in_addr literal;
    if (inet_pton(AF_INET, host, &literal) != 1) {
        return false;
    }
    uint32_t address = ntohl(literal.s_addr);
    for (const auto& range : kNat64FallbackIpv4Ranges) {
        if (inIpv4Range(address, range)) {
            return true;
        }
    }
    return false;
}

// RFC 7050 well-known IPv4-only name and its two addresses.
constexpr const char* kIpv4OnlyName = "ipv4only.arpa";
// Kept in network order, the order in which the bytes sit inside an IPv6 address, so
// findEmbeddedIpv4 can compare them one by one.
constexpr unsigned char kWellKnownIpv4[2][4] = {{192, 0, 0, 170}, {192, 0, 0, 171}};

// RFC 6052 address formats: where the 4 IPv4 bytes sit for each prefix length
// (byte 8 is the reserved octet), and where the suffix after them starts.
struct Nat64Format {
    // In bits, and a multiple of 8 in each row of the table: isNat64SynthesizedAddress divides it
    // by 8 and compares whole bytes.
    int prefixLength;
    int ipv4Offsets[4];
    // A value of 16 means that the IPv4 bytes end the address and there is no suffix to compare.
    int suffixStart;
};

constexpr Nat64Format kNat64Formats[] = {
    {32, {4, 5, 6, 7}, 9},
    {40, {5, 6, 7, 9}, 10},
    {48, {6, 7, 9, 10}, 11},
    {56, {7, 9, 10, 11}, 12},
    {64, {9, 10, 11, 12}, 13},
    {96, {12, 13, 14, 15}, 16},
};

// The format whose IPv4 position holds the given address, when exactly one does.
const Nat64Format* findEmbeddedIpv4(const unsigned char* ipv6, const unsigned char* ipv4)
{
    const Nat64Format* found = nullptr;
    for (const auto& format : kNat64Formats) {
        bool match = true;
        for (int i = 0; i < 4; i++) {
            if (ipv6[format.ipv4Offsets[i]] != ipv4[i]) {
                match = false;
                break;
            }
        }
        if (match) {
            // A second match makes the prefix length ambiguous. If the same four bytes stand at
            // offsets 4 to 7 and at 12 to 15, both the 32 and the 96 format fit, and guessing one
            // would compare the wrong prefix later.
            if (found != nullptr) {
                return nullptr;
            }
            found = &format;
        }
    }
    return found;
}

} // namespace

SOCKET createSocket(int addressFamily, int socketType, int protocol, bool nonBlocking)
{
    SOCKET s = socket(addressFamily, socketType, protocol);
    if (s == INVALID_SOCKET) {
        Log("socket() failed: %d\n", errno);
        return INVALID_SOCKET;
    }
    suppressSigpipe(s);
    if (nonBlocking) {
        setSocketNonBlocking(s, true);
    }
    return s;
}

int setSocketNonBlocking(SOCKET s, bool enabled)
{
    // The current flags are read first and just the one bit is changed, so other status flags on
    // the descriptor survive.
    int flags = fcntl(s, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    flags = enabled ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, flags);
}

// Returns a bound socket that the caller must close, or INVALID_SOCKET. Only creating and binding
// can fail the call; a refused service type or buffer size is logged and the socket is still
// returned. A null localAddr, or one with family 0, binds to the wildcard address of
// addressFamily.
SOCKET bindUdpSocket(int addressFamily, struct sockaddr_storage* localAddr, socklen_t addrLen,
                     int bufferSize, int socketQosType)
{
    SOCKET s = socket(addressFamily, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        Log("socket() failed: %d\n", errno);
        return INVALID_SOCKET;
    }
    suppressSigpipe(s);

    struct sockaddr_storage bindAddr;
    memset(&bindAddr, 0, sizeof(bindAddr));
    socklen_t bindLen;
    if (localAddr != nullptr && localAddr->ss_family != 0 && addrLen <= sizeof(bindAddr)) {
        memcpy(&bindAddr, localAddr, addrLen);
        bindLen = addrLen;
        // The local address may come with a port from an earlier use; clearing it lets the system
        // pick a free one, so several sockets can share the same local address.
        setPort(&bindAddr, 0);
    }
    else {
        bindAddr.ss_family = static_cast<sa_family_t>(addressFamily);
        bindLen = addressFamily == AF_INET6 ? kIpv6RecordLength : kIpv4RecordLength;
    }
    if (bind(s, reinterpret_cast<struct sockaddr*>(&bindAddr), bindLen) < 0) {
        // errno is saved first because Log and close may overwrite it before the caller reads it.
        int err = errno;
        Log("bind() failed: %d\n", err);
        close(s);
        errno = err;
        return INVALID_SOCKET;
    }

    // The class is a hint to the network; a socket without it still works.
    int serviceType = 0;
    // A serviceType left at 0 means that the socket stays unmarked, which is the outcome for best
    // effort and for an unknown type.
    switch (socketQosType) {
    case SOCK_QOS_TYPE_BEST_EFFORT:
        break;
    case SOCK_QOS_TYPE_AUDIO:
        serviceType = kServiceTypeVoice;
        break;
    case SOCK_QOS_TYPE_VIDEO:
        serviceType = kServiceTypeInteractiveVideo;
        break;
    default:
        Log("Unknown QoS type: %d\n", socketQosType);
        break;
    }
    if (serviceType != 0 && setServiceType(s, addressFamily, serviceType) < 0) {
        Log("setsockopt(SO_NET_SERVICE_TYPE, %d) failed: %d\n", serviceType, errno);
    }

    if (bufferSize != 0) {
        // Ask for less until the system agrees; a receive buffer is worth
        // having even when the full size is refused.
        int request = bufferSize;
        // A request of 65536 that keeps being refused goes to 49152, 32768 and 32767, and then the
        // loop gives up and leaves the system's default size. The step to 32767 falls below both
        // thresholds, which is what guarantees an end.
        while (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &request, sizeof(request)) < 0) {
            if (request >= 49152) {
                request -= 16384;
            }
            else if (request >= 32768) {
                request = 32767;
            }
            else {
                Log("Set rcv buffer size failed: %d\n", errno);
                break;
            }
        }
    }

    return s;
}

// Connects within timeoutSec and returns a socket switched back to blocking mode, which the caller
// must close. The port argument, in host byte order, replaces whatever port dstaddr holds; dstaddr
// itself is not changed, as the work is done on a copy.
SOCKET connectTcpSocket(struct sockaddr_storage* dstaddr, socklen_t addrlen, unsigned short port,
                        int timeoutSec)
{
    if (dstaddr == nullptr || addrlen > sizeof(struct sockaddr_storage)) {
        errno = EINVAL;
        return INVALID_SOCKET;
    }

    // Non-blocking, so that connect returns at once and the poll below sets the time limit instead
    // of the system's own, usually much longer, connect timeout.
    SOCKET s = createSocket(dstaddr->ss_family, SOCK_STREAM, IPPROTO_TCP, true);
    if (s == INVALID_SOCKET) {
        return INVALID_SOCKET;
    }

#ifdef TCP_NOOPT
    int noOpt = 1;
    if (setsockopt(s, IPPROTO_TCP, TCP_NOOPT, &noOpt, sizeof(noOpt)) < 0) {
        Log("setsockopt(TCP_NOOPT, %d) failed: %d\n", noOpt, errno);
    }
#endif

    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof(addr));
    memcpy(&addr, dstaddr, addrlen);
    setPort(&addr, port);

    // EINPROGRESS is the normal answer of a non-blocking connect: the handshake goes on in the
    // background and its outcome is collected after the poll.
    if (connect(s, reinterpret_cast<struct sockaddr*>(&addr), addrlen) < 0 && errno != EAGAIN &&
        errno != EINPROGRESS) {
        int err = errno;
        Log("connect() failed: %d\n", err);
        close(s);
        errno = err;
        return INVALID_SOCKET;
    }

    struct pollfd pfd;
    pfd.fd = s;
    // A pending connect turns writable when it finishes, whether it succeeded or failed.
    pfd.events = POLLOUT;
    pfd.revents = 0;
    int ready = pollSockets(&pfd, 1, timeoutSec * 1000);
    if (ready < 0) {
        int err = errno;
        Log("pollSockets() failed: %d\n", err);
        close(s);
        errno = err;
        return INVALID_SOCKET;
    }
    if (ready == 0) {
        Log("Connection timed out after %d seconds (TCP port %u)\n", timeoutSec, port);
        close(s);
        errno = ETIMEDOUT;
        return INVALID_SOCKET;
    }

    // Being ready does not tell success from refusal; SO_ERROR holds the result of the background
    // connect, with 0 for success.
    int err = 0;
    socklen_t errLen = sizeof(err);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &errLen) < 0) {
        err = errno;
    }
    if (err == 0 && (pfd.revents & (POLLERR | POLLHUP))) {
        err = errno != 0 ? errno : -1;
    }
    setSocketNonBlocking(s, false);
    if (err != 0) {
        Log("connect() failed: %d\n", err);
        close(s);
        errno = err;
        return INVALID_SOCKET;
    }
    return s;
}

// Finds which local address the system would use to reach the target. Unlike the functions that
// return a socket, it reports failure as a positive errno value and success as 0; localAddr should
// be read only after a 0.
int getLocalAddressByUdpConnect(const struct sockaddr_storage* targetAddr, socklen_t targetAddrLen,
                                unsigned short targetPort, struct sockaddr_storage* localAddr,
                                socklen_t* localAddrLen)
{
    if (targetAddrLen > sizeof(struct sockaddr_storage)) {
        return EINVAL;
    }

    SOCKET s = socket(targetAddr->ss_family, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        int err = errno;
        Log("socket() failed: %d\n", err);
        return err;
    }
    suppressSigpipe(s);

    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof(addr));
    memcpy(&addr, targetAddr, targetAddrLen);
    setPort(&addr, targetPort);

    // Connecting a UDP socket only picks the route; nothing is sent.
    if (connect(s, reinterpret_cast<struct sockaddr*>(&addr), targetAddrLen) < 0) {
        int err = errno;
        Log("UDP connect() failed: %d\n", err);
        close(s);
        return err;
    }

    *localAddrLen = sizeof(struct sockaddr_storage);
    // Once connected, the socket's own name carries the source address of the chosen route, along
    // with a temporary port that means nothing after the close.
    if (getsockname(s, reinterpret_cast<struct sockaddr*>(localAddr), localAddrLen) < 0) {
        int err = errno;
        Log("getsockname() failed: %d\n", err);
        close(s);
        return err;
    }

    close(s);
    return 0;
}

// Writes the first usable address to addr and returns 0. Otherwise it returns getaddrinfo's own
// error code or -1, so a failure is not an errno value. With a test port, usable means that a TCP
// connection to that port succeeds; the port is not stored in the result.
int resolveHostName(const char* host, int family, int tcpTestPort, struct sockaddr_storage* addr,
                    socklen_t* addrLen)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type, which
    // would also spoil the single-address checks below.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;

    struct addrinfo* res = nullptr;
    int err = getaddrinfo(host, nullptr, &hints, &res);
    if (err != 0) {
        Log("getaddrinfo(%s) failed: %d\n", host, err);
        return err;
    }
    if (res == nullptr) {
        Log("getaddrinfo(%s) returned success without addresses\n", host);
        return -1;
    }

    // A private IPv4 literal that came back only as IPv6 was synthesised by a
    // NAT64 resolver; if no synthesised address works, the IPv4 one may still
    // be reachable directly.
    bool nat64Fallback = family == AF_UNSPEC && res->ai_next == nullptr &&
                         res->ai_family == AF_INET6 && isNat64FallbackLiteral(host);
    unsigned short testPort = static_cast<unsigned short>(tcpTestPort & TCP_PORT_MASK);

    const struct addrinfo* chosen = nullptr;
    for (const struct addrinfo* cur = res; cur != nullptr; cur = cur->ai_next) {
        if (cur->ai_addrlen > sizeof(struct sockaddr_storage)) {
            continue;
        }
        // Without a test port there is nothing to tell the addresses apart, so the resolver's
        // order decides.
        if (testPort == 0) {
            chosen = cur;
            break;
        }
        // A lone address is normally taken untested, since there is no alternative to prefer. The
        // NAT64 case must still be tested, because a failed test is what leads to the IPv4 retry
        // at the end.
        if (res->ai_next == nullptr && !(tcpTestPort & TCP_PORT_FLAG_ALWAYS_TEST) && !nat64Fallback) {
            chosen = cur;
            break;
        }

        struct sockaddr_storage candidate;
        memset(&candidate, 0, sizeof(candidate));
        memcpy(&candidate, cur->ai_addr, cur->ai_addrlen);
        SOCKET s = connectTcpSocket(&candidate, cur->ai_addrlen, testPort, kAddressTestTimeoutSec);
        if (s != INVALID_SOCKET) {
            // The connection was just a probe; callers open their own.
            closeSocket(s);
            chosen = cur;
            break;
        }
    }

    if (chosen != nullptr) {
        memset(addr, 0, sizeof(*addr));
        // chosen points into the resolver's list, so the copy has to come before freeaddrinfo.
        memcpy(addr, chosen->ai_addr, chosen->ai_addrlen);
        *addrLen = chosen->ai_addrlen;
        freeaddrinfo(res);
        return 0;
    }

    freeaddrinfo(res);
    if (nat64Fallback) {
        // This goes one level deep at most: with family AF_INET the inner call can't set
        // nat64Fallback again.
        return resolveHostName(host, AF_INET, tcpTestPort, addr, addrLen);
    }
    Log("No working addresses found for host: %s\n", host);
    return -1;
}

int recvUdpSocket(SOCKET s, char* buffer, int size, bool usePoll)
{
    return recvUdpSocketFromHost(s, buffer, size, usePoll, nullptr);
}

int recvUdpSocketFromHost(SOCKET s, char* buffer, int size, bool usePoll,
                          const struct sockaddr_storage* expectedSource)
{
    // A batch of one: the same waiting, filtering and error handling.
    char* const buffers[1] = {buffer};
    int length = 0;
    int received = recvUdpSocketBatchFromHost(s, buffers, size, &length, 1, usePoll, expectedSource);
    return received > 0 ? length : received;
}

int recvUdpSocketBatchFromHost(SOCKET s, char* const* buffers, int size, int* lengths, int count, bool usePoll,
                               const struct sockaddr_storage* expectedSource)
{
    // The arrays below have UDP_RECV_BATCH_MAX entries, so a larger count must be cut before they
    // are filled.
    if (count > UDP_RECV_BATCH_MAX) {
        count = UDP_RECV_BATCH_MAX;
    }
    if (count < 1) {
        return 0;
    }
    // Taken once, outside the loop, so that foreign datagrams and skipped errors all draw on the
    // same time budget instead of restarting it.
    int64_t start = monotonicMs();
    for (;;) {
        if (usePoll) {
            int64_t remaining = kUdpRecvWaitMs - (monotonicMs() - start);
            struct pollfd pfd;
            pfd.fd = s;
            pfd.events = POLLIN;
            pfd.revents = 0;
            // The wait shrinks with each pass: after a foreign datagram at 40 ms about 60 ms are
            // left. It is held at 0 or above because poll takes a negative timeout as waiting
            // forever.
            int ready = pollSockets(&pfd, 1, remaining > 0 ? static_cast<int>(remaining) : 0);
            if (ready <= 0) {
                return ready;
            }
        }

        struct mmsghdr messages[UDP_RECV_BATCH_MAX];
        struct iovec pieces[UDP_RECV_BATCH_MAX];
        struct sockaddr_storage from[UDP_RECV_BATCH_MAX];
        // Built anew on each pass, since recvmmsg writes the real address length back into
        // msg_namelen and a short leftover value would cut the next sender's address.
        for (int i = 0; i < count; i++) {
            pieces[i].iov_base = buffers[i];
            pieces[i].iov_len = static_cast<size_t>(size);
            memset(&messages[i], 0, sizeof(messages[i]));
            messages[i].msg_hdr.msg_name = &from[i];
            messages[i].msg_hdr.msg_namelen = sizeof(from[i]);
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // Waits (socket timeout) for the first datagram only; the others are
        // taken if they are already queued. An error met after the first one
        // is kept by the socket for the next call.
        int received = recvmmsg(s, messages, static_cast<unsigned int>(count), MSG_WAITFORONE, nullptr);
        if (received > 0) {
            int kept = 0;
            for (int i = 0; i < received; i++) {
                if (expectedSource != nullptr && !sameHostAddress(&from[i], expectedSource)) {
                    continue;
                }
                // A datagram past a dropped one moves up: buffer k holds the k-th kept.
                if (kept != i) {
                    memcpy(buffers[kept], buffers[i], messages[i].msg_len);
                }
                lengths[kept++] = static_cast<int>(messages[i].msg_len);
            }
            if (kept > 0) {
                return kept;
            }
            // Nothing but foreign datagrams: as recvUdpSocketFromHost.
            if (monotonicMs() - start >= kUdpRecvWaitMs) {
                return 0;
            }
            continue;
        }

        // A receive timeout set on the socket shows up as EAGAIN or EWOULDBLOCK. Together with an
        // interrupted call it counts as nothing received, so the caller simply tries again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ETIMEDOUT) {
            return 0;
        }
        if (errno == ECONNREFUSED) {
            continue;
        }
        return -1;
    }
}

// Sends in pieces of at most 536 bytes, each by its own call: 1200 bytes go as 536, 536 and 128.
// On a datagram socket each piece would be a datagram of its own. A -1 can come after earlier
// pieces have already gone out.
int sendMtuSafe(SOCKET s, const char* buffer, int size)
{
    int offset = 0;
    while (offset < size) {
        int piece = size - offset < kMtuSafePiece ? size - offset : kMtuSafePiece;
        ssize_t sent = send(s, buffer + offset, static_cast<size_t>(piece), kSendFlags);
        if (sent < 0) {
            return -1;
        }
        // Advances by what was really taken, so after a short send the next piece starts at the
        // first unsent byte.
        offset += static_cast<int>(sent);
    }
    return size;
}

int sendSocketAll(SOCKET s, const void* data, size_t length, const struct sockaddr* to, socklen_t toLength)
{
    const char* bytes = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = to != nullptr ? sendto(s, bytes + sent, length - sent, kSendFlags, to, toLength)
                                  : send(s, bytes + sent, length - sent, kSendFlags);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A 0 also counts as failure: the loop would otherwise repeat without progress.
        if (n <= 0) {
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}

int setNonFatalRecvTimeoutMs(SOCKET s, int timeoutMs)
{
    struct timeval tv;
    tv.tv_sec = 0;
    // The whole timeout goes into the microseconds field, which must stay below one million, so
    // timeoutMs has to be under 1000. A value of 100 becomes 100000; 0 means no timeout, so a
    // receive would block without limit.
    tv.tv_usec = timeoutMs * 1000;
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Turns off the delay that gathers small TCP writes into larger segments. Failure comes back as
// the positive errno value, not as -1.
int enableNoDelay(SOCKET s)
{
    int on = 1;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) < 0) {
        return errno;
    }
    return 0;
}

int pollSockets(struct pollfd* pollFds, int pollFdsCount, int timeoutMs)
{
    return poll(pollFds, static_cast<nfds_t>(pollFdsCount), timeoutMs);
}

// Looks without waiting. A TCP peer that has closed its side also makes the socket readable, so
// true may mean that the next receive returns 0 bytes.
bool isSocketReadable(SOCKET s)
{
    struct pollfd pfd;
    pfd.fd = s;
    pfd.events = POLLIN;
    pfd.revents = 0;
    return pollSockets(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN);
}

void shutdownTcpSocket(SOCKET s)
{
    // Ends both directions but keeps the descriptor, so a thread blocked in a receive on it wakes
    // up while the number can't yet be reused. closeSocket is still needed afterwards.
    shutdown(s, SHUT_RDWR);
}

void closeSocket(SOCKET s)
{
    close(s);
}

void addrToUrlSafeString(const struct sockaddr_storage* addr, char* string, size_t stringLength)
{
    if (string == nullptr || stringLength == 0) {
        return;
    }
    char text[INET6_ADDRSTRLEN];
    text[0] = 0;
    if (addr->ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr, text,
                  sizeof(text));
        // Brackets keep the colons of an IPv6 address apart from a port that follows in a URL.
        // snprintf cuts the text to stringLength and terminates it; INET6_ADDRSTRLEN plus two
        // characters always suffices.
        snprintf(string, stringLength, "[%s]", text);
    }
    else {
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr, text,
                  sizeof(text));
        snprintf(string, stringLength, "%s", text);
    }
}

// Compares the whole bytes of the prefix first and then the leftover bits. subnet is in network
// order and must hold at least the bytes the prefix reaches into.
bool isInSubnetV6(const struct sockaddr_in6* sin6, const unsigned char* subnet, int prefixLength)
{
    if (prefixLength < 0 || prefixLength > 128) {
        return false;
    }
    const unsigned char* bytes = sin6->sin6_addr.s6_addr;
    int wholeBytes = prefixLength / 8;
    if (memcmp(bytes, subnet, static_cast<size_t>(wholeBytes)) != 0) {
        return false;
    }
    int remainingBits = prefixLength % 8;
    // Leaving here also keeps a prefix of 128 from reading byte 16, one past the end of the
    // address.
    if (remainingBits == 0) {
        return true;
    }
    // Prefix bits run from the most significant bit of each byte.
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - remainingBits));
    // For prefix 10, one whole byte is compared and two bits remain, giving the mask 0xC0: second
    // bytes 0x80 to 0xBF match 0x80. For prefix 7 the mask is 0xFE, so first bytes 0xFC and 0xFD
    // both match.
    return (bytes[wholeBytes] & mask) == (subnet[wholeBytes] & mask);
}

// Private here includes link-local addresses, and unique local ones for IPv6. A family other than
// these two gives false.
bool isPrivateNetworkAddress(const struct sockaddr_storage* address)
{
    if (address->ss_family == AF_INET) {
        uint32_t addr = ntohl(reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr.s_addr);
        for (const auto& range : kPrivateIpv4Ranges) {
            if (inIpv4Range(addr, range)) {
                return true;
            }
        }
        return false;
    }
    if (address->ss_family == AF_INET6) {
        static const unsigned char linkLocal[16] = {0xfe, 0x80};
        static const unsigned char uniqueLocal[16] = {0xfc, 0x00};
        const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(address);
        return isInSubnetV6(sin6, linkLocal, 10) || isInSubnetV6(sin6, uniqueLocal, 7);
    }
    return false;
}

// Learns the network's NAT64 prefix by looking up a name that has only IPv4 addresses, then checks
// whether the given address carries that prefix. Each call does a blocking lookup, and a failed
// one counts as no NAT64.
bool isNat64SynthesizedAddress(const struct sockaddr_storage* address)
{
    if (address->ss_family != AF_INET6) {
        return false;
    }
    const unsigned char* target =
        reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr.s6_addr;

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Asking for IPv6 alone is the test itself: for this name such an answer has to be made up by
    // the resolver.
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;

    struct addrinfo* res = nullptr;
    int err = getaddrinfo(kIpv4OnlyName, nullptr, &hints, &res);
    if (err != 0) {
        Log("Client is not running in NAT64 environment (%d)\n", err);
        return false;
    }
    if (res == nullptr) {
        Log("getaddrinfo(%s) returned success without addresses\n", kIpv4OnlyName);
        return false;
    }

    bool synthesized = false;
    for (const struct addrinfo* cur = res; cur != nullptr && !synthesized; cur = cur->ai_next) {
        if (cur->ai_family != AF_INET6 || cur->ai_addrlen < sizeof(struct sockaddr_in6)) {
            continue;
        }
        const unsigned char* synth =
            reinterpret_cast<const struct sockaddr_in6*>(cur->ai_addr)->sin6_addr.s6_addr;

        const Nat64Format* format = findEmbeddedIpv4(synth, kWellKnownIpv4[0]);
        if (format == nullptr) {
            format = findEmbeddedIpv4(synth, kWellKnownIpv4[1]);
        }
        if (format == nullptr) {
            continue;
        }

        size_t prefixBytes = static_cast<size_t>(format->prefixLength / 8);
        size_t suffixBytes = static_cast<size_t>(16 - format->suffixStart);
        // The IPv4 bytes between prefix and suffix are left out, as they differ from host to host.
        // In the 96 format the first 12 bytes must agree and the suffix has length 0, which
        // compares as equal; in the 64 format it is 8 bytes and then bytes 13 to 15.
        if (memcmp(target, synth, prefixBytes) == 0 &&
            memcmp(target + format->suffixStart, synth + format->suffixStart, suffixBytes) == 0) {
            synthesized = true;
        }
    }

    freeaddrinfo(res);
    return synthesized;
}

// Changes the signal handling of the whole process, so it belongs before the first send where
// sockets have no option of their own against SIGPIPE.
int initializePlatformSockets(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    // A peer that closes mid-send must not kill the process.
    if (sigaction(SIGPIPE, &sa, nullptr) < 0) {
        perror("sigaction");
        return -1;
    }
    return 0;
}

void cleanupPlatformSockets(void)
{
    // Nothing to undo on this platform.
}
