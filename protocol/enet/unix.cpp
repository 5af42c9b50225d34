// Addresses, sockets, the transport clock and the random seed on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "enet/enet.h"

#ifdef MSG_NOSIGNAL
// Sending on a stream whose other end has closed then fails with EPIPE instead of raising SIGPIPE,
// which by default ends the process.
#define ENET_MSG_FLAGS MSG_NOSIGNAL
#else
#define ENET_MSG_FLAGS 0
#endif

// Linux enables IPv4 packet information with the same option that carries it.
#ifndef IP_RECVPKTINFO
#define IP_RECVPKTINFO IP_PKTINFO
#endif

enum {
    // Room for every control message a datagram can carry with the options we enable.
    ENET_CONTROL_BUFFER_SIZE = 1024,
    ENET_SOCKET_LISTEN_BACKLOG = 128
};

// Wall-clock reading, modulo 2^32, at which transport time is zero. While it is 0, enet_time_get
// returns the truncated wall clock itself.
static uint32_t timeBase = 0;

static uint32_t wallClockMillis(void)
{
    struct timeval timeVal;

    gettimeofday(&timeVal, nullptr);

    // The cast keeps the low 32 bits, so the value wraps about every 49.7 days. Differences
    // between two readings stay right modulo 2^32.
    return static_cast<uint32_t>(timeVal.tv_sec * 1000 + timeVal.tv_usec / 1000);
}

uint32_t enet_time_get(void)
{
    return wallClockMillis() - timeBase;
}

void enet_time_set(uint32_t newTime)
{
    // Unsigned wraparound makes this work even when newTime is larger than the clock: at wall time
    // 100, setting 300 stores 2^32 - 200, and at wall time 150 enet_time_get returns 350.
    timeBase = wallClockMillis() - newTime;
}

uint32_t enet_host_random_seed(void)
{
    struct timeval timeVal;

    gettimeofday(&timeVal, nullptr);

    // The millisecond part, 0 to 999, is XORed into the seconds product, so within one second each
    // millisecond gives a different seed.
    return (static_cast<uint32_t>(timeVal.tv_sec) * 1000) ^ static_cast<uint32_t>(timeVal.tv_usec / 1000);
}

int enet_address_set_address(ENetAddress* address, const struct sockaddr* addr, uint32_t length)
{
    // Checked before the copy so that an oversized sockaddr leaves the address untouched. The
    // stored length is the real one, not the storage size, because bind, connect and sendmsg are
    // later given it as it stands.
    if (length > sizeof(address->address))
        return -1;

    memcpy(&address->address, addr, length);
    address->addressLength = length;

    return 0;
}

int enet_address_set_port(ENetAddress* address, uint16_t port)
{
    // The port field sits in a family-specific struct, so the family must be set first; an address
    // without an IPv4 or IPv6 family gets -1 and stays unchanged.
    switch (address->address.ss_family) {
    case AF_INET:
        reinterpret_cast<struct sockaddr_in*>(&address->address)->sin_port = htons(port);
        return 0;
    case AF_INET6:
        reinterpret_cast<struct sockaddr_in6*>(&address->address)->sin6_port = htons(port);
        return 0;
    default:
        return -1;
    }
}

int enet_address_set_host(ENetAddress* address, const char* hostName)
{
    struct addrinfo hints;
    struct addrinfo* resultList = nullptr;

    memset(&hints, 0, sizeof(hints));
    // With the family left unspecified, this flag limits the results to families for which the
    // machine has an address configured.
    hints.ai_flags = AI_ADDRCONFIG;

    if (getaddrinfo(hostName, nullptr, &hints, &resultList) != 0)
        return -1;

    int result = -1;
    if (resultList != nullptr && resultList->ai_addr != nullptr &&
        resultList->ai_addrlen <= sizeof(address->address)) {
        // Takes the first result and overwrites the whole socket address, port included. No
        // service was passed to the lookup, so the port has to be set after this call, not before
        // it.
        memcpy(&address->address, resultList->ai_addr, resultList->ai_addrlen);
        address->addressLength = static_cast<uint32_t>(resultList->ai_addrlen);
        result = 0;
    }

    freeaddrinfo(resultList);

    return result;
}

int enet_address_equal(const ENetAddress* a, const ENetAddress* b)
{
    // An IPv4 address and its IPv4-mapped IPv6 form count as different. enet_socket_receive
    // therefore maps IPv4 senders when the local address is IPv6.
    if (a->address.ss_family != b->address.ss_family)
        return 0;

    switch (a->address.ss_family) {
    case AF_INET: {
        const struct sockaddr_in* a4 = reinterpret_cast<const struct sockaddr_in*>(&a->address);
        const struct sockaddr_in* b4 = reinterpret_cast<const struct sockaddr_in*>(&b->address);
        return a4->sin_port == b4->sin_port && a4->sin_addr.s_addr == b4->sin_addr.s_addr;
    }
    case AF_INET6: {
        const struct sockaddr_in6* a6 = reinterpret_cast<const struct sockaddr_in6*>(&a->address);
        const struct sockaddr_in6* b6 = reinterpret_cast<const struct sockaddr_in6*>(&b->address);
        return a6->sin6_port == b6->sin6_port &&
               memcmp(&a6->sin6_addr, &b6->sin6_addr, sizeof(a6->sin6_addr)) == 0;
    }
    default:
        // An address of another family is equal to nothing, not even to itself.
        return 0;
    }
}

int enet_address_wildcard(const ENetAddress* address)
{
    switch (address->address.ss_family) {
    case AF_INET:
        return reinterpret_cast<const struct sockaddr_in*>(&address->address)->sin_addr.s_addr == INADDR_ANY;
    case AF_INET6: {
        static const struct in6_addr any = IN6ADDR_ANY_INIT;
        return memcmp(&reinterpret_cast<const struct sockaddr_in6*>(&address->address)->sin6_addr, &any,
                      sizeof(any)) == 0;
    }
    default:
        return 0;
    }
}

void enet_address_make_v4mapped(ENetAddress* address)
{
    const struct sockaddr_in* v4 = reinterpret_cast<const struct sockaddr_in*>(&address->address);
    // Port and host are copied out first because the IPv6 form is written over the same storage.
    // The caller must pass an AF_INET address; the family is not checked here. The port is already
    // in network order and is carried over without conversion.
    const in_port_t port = v4->sin_port;
    const struct in_addr host = v4->sin_addr;

    struct sockaddr_in6 v6;
    memset(&v6, 0, sizeof(v6));
#ifdef SIN6_LEN
    v6.sin6_len = sizeof(v6);
#endif
    v6.sin6_family = AF_INET6;
    v6.sin6_port = port;
    // The mapped form is ten zero bytes from the memset, two 0xFF bytes, then the four IPv4 bytes
    // in network order.
    v6.sin6_addr.s6_addr[10] = 0xFF;
    v6.sin6_addr.s6_addr[11] = 0xFF;
    memcpy(&v6.sin6_addr.s6_addr[12], &host, sizeof(host));

    memcpy(&address->address, &v6, sizeof(v6));
    address->addressLength = sizeof(v6);
}

ENetSocket enet_socket_create(int family, ENetSocketType type)
{
    const int one = 1;
    const int zero = 0;

    int newSocket = socket(family, type == ENET_SOCKET_TYPE_DATAGRAM ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (newSocket < 0)
        return ENET_SOCKET_NULL;

    // Option failures are not fatal: the socket still works, only with less information.
    if (family == AF_INET6) {
        // Lets one IPv6 socket carry IPv4 traffic as well, in mapped form. It has to be set before
        // the socket is bound.
        setsockopt(newSocket, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
        // Both kinds of packet information are requested on a dual-stack socket, and
        // readLocalAddress accepts either record.
        setsockopt(newSocket, IPPROTO_IP, IP_RECVPKTINFO, &one, sizeof(one));
        setsockopt(newSocket, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one));
    } else {
        setsockopt(newSocket, IPPROTO_IP, IP_RECVPKTINFO, &one, sizeof(one));
    }

    return newSocket;
}

int enet_socket_bind(ENetSocket socket, const ENetAddress* address)
{
    return bind(socket, reinterpret_cast<const struct sockaddr*>(&address->address), address->addressLength);
}

int enet_socket_get_address(ENetSocket socket, ENetAddress* address)
{
    // In and out value: it goes in as the room available and comes back as the size of the
    // address. After a bind to port 0, the result holds the port the system picked.
    socklen_t length = sizeof(address->address);

    address->addressLength = length;
    int result = getsockname(socket, reinterpret_cast<struct sockaddr*>(&address->address), &length);
    address->addressLength = length;

    return result == -1 ? -1 : 0;
}

int enet_socket_listen(ENetSocket socket, int backlog)
{
    return listen(socket, backlog < 0 ? ENET_SOCKET_LISTEN_BACKLOG : backlog) < 0 ? -1 : 0;
}

int enet_socket_connect(ENetSocket socket, const ENetAddress* address)
{
    int result = connect(socket, reinterpret_cast<const struct sockaddr*>(&address->address), address->addressLength);
    // On a non-blocking socket the connection is still being set up, so 0 does not prove that it
    // exists. Wait for ENET_SOCKET_WAIT_SEND, then read ENET_SOCKOPT_ERROR to learn the outcome.
    if (result == -1 && errno == EINPROGRESS)
        return 0;

    return result;
}

ENetSocket enet_socket_accept(ENetSocket socket, ENetAddress* address)
{
    // sizeof does not evaluate its operand, so a null address is not dereferenced; both branches
    // have type sockaddr_storage and give the same size.
    socklen_t length = sizeof(address != nullptr ? address->address : sockaddr_storage{});
    int result;

    if (address != nullptr) {
        address->addressLength = length;
        result = accept(socket, reinterpret_cast<struct sockaddr*>(&address->address), &length);
    } else {
        result = accept(socket, nullptr, nullptr);
    }

    if (result == -1)
        return ENET_SOCKET_NULL;

    if (address != nullptr)
        address->addressLength = length;

    return result;
}

int enet_socket_shutdown(ENetSocket socket, ENetSocketShutdown how)
{
    return shutdown(socket, static_cast<int>(how));
}

void enet_socket_destroy(ENetSocket socket)
{
    // The caller's variable keeps the old number. It must not be used again, since the system may
    // hand the same descriptor to a new socket.
    if (socket != ENET_SOCKET_NULL)
        close(socket);
}

static int setTimeoutOption(ENetSocket socket, int name, int value)
{
    struct timeval timeVal;

    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs. A value
    // of 0 switches the timeout off, so the call blocks without limit.
    timeVal.tv_sec = value / 1000;
    timeVal.tv_usec = (value % 1000) * 1000;

    return setsockopt(socket, SOL_SOCKET, name, &timeVal, sizeof(timeVal));
}

static int setQualityOfService(ENetSocket socket, int value)
{
    int trafficClass = value != 0 ? ENET_QOS_TRAFFIC_CLASS : 0;

#ifdef SO_NET_SERVICE_TYPE
    int serviceType = value != 0 ? NET_SERVICE_TYPE_VO : NET_SERVICE_TYPE_BE;
    setsockopt(socket, SOL_SOCKET, SO_NET_SERVICE_TYPE, &serviceType, sizeof(serviceType));
#endif

    setsockopt(socket, IPPROTO_IP, IP_TOS, &trafficClass, sizeof(trafficClass));

    // Only the IPv6 setting decides the result, so an IPv4 socket reports -1.
    return setsockopt(socket, IPPROTO_IPV6, IPV6_TCLASS, &trafficClass, sizeof(trafficClass));
}

int enet_socket_set_option(ENetSocket socket, ENetSocketOption option, int value)
{
    int result;

    switch (option) {
    case ENET_SOCKOPT_NONBLOCK: {
        // The current flags are read first because F_SETFL replaces the whole set; writing
        // O_NONBLOCK alone would clear the others.
        int flags = fcntl(socket, F_GETFL);
        if (flags == -1)
            return -1;
        result = fcntl(socket, F_SETFL, value != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
        break;
    }
    case ENET_SOCKOPT_RCVBUF:
        result = setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &value, sizeof(int));
        break;
    case ENET_SOCKOPT_SNDBUF:
        result = setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &value, sizeof(int));
        break;
    case ENET_SOCKOPT_REUSEADDR:
        result = setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(int));
        break;
    case ENET_SOCKOPT_RCVTIMEO:
        result = setTimeoutOption(socket, SO_RCVTIMEO, value);
        break;
    case ENET_SOCKOPT_SNDTIMEO:
        result = setTimeoutOption(socket, SO_SNDTIMEO, value);
        break;
    case ENET_SOCKOPT_NODELAY:
        result = setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(int));
        break;
    case ENET_SOCKOPT_TTL:
        result = setsockopt(socket, IPPROTO_IP, IP_TTL, &value, sizeof(int));
        break;
    case ENET_SOCKOPT_QOS:
        result = setQualityOfService(socket, value);
        break;
    default:
        // Broadcast is not offered, and the error option is read-only.
        return -1;
    }

    return result == -1 ? -1 : 0;
}

int enet_socket_get_option(ENetSocket socket, ENetSocketOption option, int* value)
{
    socklen_t length = sizeof(int);
    int result;

    switch (option) {
    case ENET_SOCKOPT_ERROR:
        // Reading SO_ERROR also clears it, so a second call no longer reports the same error.
        result = getsockopt(socket, SOL_SOCKET, SO_ERROR, value, &length);
        break;
    case ENET_SOCKOPT_TTL:
        result = getsockopt(socket, IPPROTO_IP, IP_TTL, value, &length);
        break;
    default:
        return -1;
    }

    return result == -1 ? -1 : 0;
}

int enet_socket_send(ENetSocket socket, const ENetAddress* peerAddress, const ENetAddress* localAddress,
                     const ENetBuffer* buffers, size_t bufferCount)
{
    static_assert(sizeof(ENetBuffer) == sizeof(struct iovec), "ENetBuffer mirrors struct iovec");

    // The cmsghdr member gives the byte array the alignment that the CMSG macros need. The array
    // is sized for in6_pktinfo, the larger of the two records, so it serves IPv4 too.
    union {
        struct cmsghdr align;
        uint8_t data[CMSG_SPACE(sizeof(struct in6_pktinfo))];
    } control;
    struct msghdr msg;

    memset(&msg, 0, sizeof(msg));

    // Without a peer address the name stays null, and the socket must already be connected.
    if (peerAddress != nullptr) {
        msg.msg_name = const_cast<struct sockaddr_storage*>(&peerAddress->address);
        msg.msg_namelen = peerAddress->addressLength;
    }

    msg.msg_iov = reinterpret_cast<struct iovec*>(const_cast<ENetBuffer*>(buffers));
    msg.msg_iovlen = bufferCount;

    // Fixes the source address of the datagram, so that on a machine with several addresses a
    // reply can leave from the one the peer wrote to. For a family other than the two below, no
    // record is attached and the system chooses.
    if (localAddress != nullptr) {
        memset(&control, 0, sizeof(control));

        if (localAddress->address.ss_family == AF_INET6) {
            msg.msg_control = control.data;
            // Must be set before CMSG_FIRSTHDR, which returns null when the control length is too
            // small for a header. CMSG_SPACE counts the padding after the record, while CMSG_LEN
            // below does not.
            msg.msg_controllen = CMSG_SPACE(sizeof(struct in6_pktinfo));

            struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = IPPROTO_IPV6;
            cmsg->cmsg_type = IPV6_PKTINFO;
            cmsg->cmsg_len = CMSG_LEN(sizeof(struct in6_pktinfo));

            struct in6_pktinfo info;
            // A zero interface index leaves the choice of interface to routing; just the source
            // address is fixed.
            memset(&info, 0, sizeof(info));
            info.ipi6_addr = reinterpret_cast<const struct sockaddr_in6*>(&localAddress->address)->sin6_addr;
            memcpy(CMSG_DATA(cmsg), &info, sizeof(info));
        } else if (localAddress->address.ss_family == AF_INET) {
            msg.msg_control = control.data;
            msg.msg_controllen = CMSG_SPACE(sizeof(struct in_pktinfo));

            struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = IPPROTO_IP;
            cmsg->cmsg_type = IP_PKTINFO;
            cmsg->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));

            struct in_pktinfo info;
            memset(&info, 0, sizeof(info));
            // When sending, the source address is taken from ipi_spec_dst; readLocalAddress uses
            // ipi_addr, the destination in the header of a received datagram.
            info.ipi_spec_dst = reinterpret_cast<const struct sockaddr_in*>(&localAddress->address)->sin_addr;
            memcpy(CMSG_DATA(cmsg), &info, sizeof(info));
        }
    }

    ssize_t sentLength = sendmsg(socket, &msg, ENET_MSG_FLAGS);
    if (sentLength == -1) {
        switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Compiled in only where the two codes differ, since duplicate case values are an error.
        case EWOULDBLOCK:
#endif
        case EADDRNOTAVAIL:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
            // Counted as sent and lost: retransmission covers it.
            return 0;
        default:
            return -1;
        }
    }

    return static_cast<int>(sentLength);
}

// Stores the datagram's destination address from its packet-information
// control message; anything else in the record is left alone.
static void readLocalAddress(struct msghdr* msg, ENetAddress* localAddress)
{
    for (struct cmsghdr* cmsg = CMSG_FIRSTHDR(msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(msg, cmsg)) {
        if (cmsg->cmsg_level == IPPROTO_IPV6 && cmsg->cmsg_type == IPV6_PKTINFO) {
            // A record too short for its struct is skipped before the copy, and the search goes on
            // with the next one. The first complete record of either kind ends it.
            if (cmsg->cmsg_len < CMSG_LEN(sizeof(struct in6_pktinfo)))
                continue;

            struct in6_pktinfo info;
            memcpy(&info, CMSG_DATA(cmsg), sizeof(info));

            struct sockaddr_in6* local = reinterpret_cast<struct sockaddr_in6*>(&localAddress->address);
            // The port is not part of the record, so whatever the caller had there remains. If no
            // record matches, the whole address keeps its previous content.
            local->sin6_family = AF_INET6;
            local->sin6_addr = info.ipi6_addr;
            localAddress->addressLength = sizeof(struct sockaddr_in6);
            return;
        }

        if (cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_PKTINFO) {
            if (cmsg->cmsg_len < CMSG_LEN(sizeof(struct in_pktinfo)))
                continue;

            struct in_pktinfo info;
            memcpy(&info, CMSG_DATA(cmsg), sizeof(info));

            struct sockaddr_in* local = reinterpret_cast<struct sockaddr_in*>(&localAddress->address);
            local->sin_family = AF_INET;
            // Destination address from the IP header of the datagram, already in network order.
            local->sin_addr = info.ipi_addr;
            localAddress->addressLength = sizeof(struct sockaddr_in);
            return;
        }
    }
}

int enet_socket_receive(ENetSocket socket, ENetAddress* peerAddress, ENetAddress* localAddress,
                        ENetBuffer* buffers, size_t bufferCount)
{
    union {
        struct cmsghdr align;
        uint8_t data[ENET_CONTROL_BUFFER_SIZE];
    } control;
    struct msghdr msg;

    memset(&msg, 0, sizeof(msg));

    if (peerAddress != nullptr) {
        msg.msg_name = &peerAddress->address;
        msg.msg_namelen = sizeof(peerAddress->address);
    }

    msg.msg_iov = reinterpret_cast<struct iovec*>(buffers);
    msg.msg_iovlen = bufferCount;
    msg.msg_control = control.data;
    msg.msg_controllen = sizeof(control.data);

    ssize_t receivedLength = recvmsg(socket, &msg, ENET_MSG_FLAGS);
    if (receivedLength == -1) {
        // Nothing to read is reported as 0, the same value an empty datagram gives. Other failures
        // return -1, and a datagram that did not fit returns -2.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;

        return -1;
    }

    // The buffers were too small and the system has dropped the rest of the datagram. This is
    // tested before the local address and the peer's length are updated.
    if (msg.msg_flags & MSG_TRUNC)
        return -2;

    // Must come before the peer is handled, because the mapping below depends on the family found
    // here.
    if (localAddress != nullptr)
        readLocalAddress(&msg, localAddress);

    if (peerAddress != nullptr) {
        peerAddress->addressLength = msg.msg_namelen;

        // Brings both addresses to the same family, so that enet_address_equal can match this peer
        // with one stored in IPv6 form.
        if (peerAddress->address.ss_family == AF_INET && localAddress != nullptr &&
            localAddress->address.ss_family == AF_INET6)
            enet_address_make_v4mapped(peerAddress);
    }

    return static_cast<int>(receivedLength);
}

int enet_socketset_select(ENetSocket maxSocket, ENetSocketSet* readSet, ENetSocketSet* writeSet, uint32_t timeout)
{
    struct timeval timeVal;

    timeVal.tv_sec = timeout / 1000;
    timeVal.tv_usec = (timeout % 1000) * 1000;

    // select wants the highest descriptor plus one, and it overwrites the sets with the sockets
    // that are ready, so a caller that loops has to refill them. Returns the number of ready
    // entries, 0 on timeout or -1 on failure.
    return select(maxSocket + 1, readSet, writeSet, nullptr, &timeVal);
}

int enet_socket_wait(ENetSocket socket, uint32_t* condition, uint32_t timeout)
{
    struct pollfd pollSocket;

    pollSocket.fd = socket;
    pollSocket.events = 0;
    pollSocket.revents = 0;

    // The condition is both request and answer: the bits asked for are read here, and the ready
    // ones replace them after the poll.
    if (*condition & ENET_SOCKET_WAIT_SEND)
        pollSocket.events |= POLLOUT;

    if (*condition & ENET_SOCKET_WAIT_RECEIVE)
        pollSocket.events |= POLLIN;

    // poll takes a signed timeout and treats a negative one as endless. Without the clamp,
    // 0xFFFFFFFF would turn into -1; with it the wait ends after about 24.8 days.
    int pollCount = poll(&pollSocket, 1, static_cast<int>(timeout > INT32_MAX ? INT32_MAX : timeout));

    if (pollCount < 0) {
        // A signal counts as a normal result just for callers that asked for it. Otherwise the
        // call returns -1 and leaves the condition as it was passed in.
        if (errno == EINTR && (*condition & ENET_SOCKET_WAIT_INTERRUPT)) {
            *condition = ENET_SOCKET_WAIT_INTERRUPT;
            return 0;
        }

        return -1;
    }

    *condition = ENET_SOCKET_WAIT_NONE;

    // Timeout: the call succeeds with the condition at ENET_SOCKET_WAIT_NONE, so callers must look
    // at the condition and not at the return value alone.
    if (pollCount == 0)
        return 0;

    // Both bits can be set by a single wait, which is why these are separate tests.
    if (pollSocket.revents & POLLOUT)
        *condition |= ENET_SOCKET_WAIT_SEND;

    if (pollSocket.revents & POLLIN)
        *condition |= ENET_SOCKET_WAIT_RECEIVE;

    return 0;
}
