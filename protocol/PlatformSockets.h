// Sockets and addresses: the fixed set of socket operations the streams use.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

typedef int SOCKET;
#define INVALID_SOCKET (-1)

#define SOCK_QOS_TYPE_BEST_EFFORT 0
#define SOCK_QOS_TYPE_AUDIO 1
#define SOCK_QOS_TYPE_VIDEO 2

// Bit 16 of the test port asks resolveHostName to test even a single address.
#define TCP_PORT_MASK 0xFFFF
#define TCP_PORT_FLAG_ALWAYS_TEST 0x10000

SOCKET createSocket(int addressFamily, int socketType, int protocol, bool nonBlocking);
int setSocketNonBlocking(SOCKET s, bool enabled);
SOCKET bindUdpSocket(int addressFamily, struct sockaddr_storage* localAddr, socklen_t addrLen,
                     int bufferSize, int socketQosType);
SOCKET connectTcpSocket(struct sockaddr_storage* dstaddr, socklen_t addrlen, unsigned short port,
                        int timeoutSec);
int getLocalAddressByUdpConnect(const struct sockaddr_storage* targetAddr, socklen_t targetAddrLen,
                                unsigned short targetPort, struct sockaddr_storage* localAddr,
                                socklen_t* localAddrLen);
int resolveHostName(const char* host, int family, int tcpTestPort, struct sockaddr_storage* addr,
                    socklen_t* addrLen);
// Receives one datagram of at most size bytes. With usePoll it waits up to
// 100 ms for one; without, the socket's receive timeout bounds the wait
// (setNonFatalRecvTimeoutMs). Returns the datagram's length, 0 when nothing
// arrived in time, -1 on an error (errno tells which). A port-unreachable
// report for an earlier send is skipped. Any sender is accepted: use
// recvUdpSocketFromHost on sockets that are not connected to the host.
int recvUdpSocket(SOCKET s, char* buffer, int size, bool usePoll);
// recvUdpSocket for unconnected sockets that must hear only the host (the
// video and audio receive paths pass the host's address, Conn.remoteAddr): a
// datagram whose source address is not expectedSource's is dropped and the
// wait goes on. Ports are not compared (the host picks its sending ports), and
// an IPv4 address and its IPv4-mapped IPv6 form count as the same. Results as
// recvUdpSocket's; a stream of foreign datagrams makes it return 0 after
// about 100 ms, so the caller still gets to check for an interrupt. A NULL
// expectedSource accepts every sender.
int recvUdpSocketFromHost(SOCKET s, char* buffer, int size, bool usePoll,
                          const struct sockaddr_storage* expectedSource);
// Most datagrams one recvUdpSocketBatchFromHost call takes.
#define UDP_RECV_BATCH_MAX 64
// recvUdpSocketFromHost for up to count datagrams (at most UDP_RECV_BATCH_MAX)
// in one system call: waits for the first as it does, then takes those
// already queued behind it without waiting. Datagram k goes to buffers[k] and
// its length to lengths[k]; each is cut to size bytes as there, and an empty
// one has length 0 (which the one-datagram call cannot tell from no datagram).
// Returns how many arrived, 0 when none did in time, -1 on an error (errno).
int recvUdpSocketBatchFromHost(SOCKET s, char* const* buffers, int size, int* lengths, int count, bool usePoll,
                               const struct sockaddr_storage* expectedSource);
int sendMtuSafe(SOCKET s, const char* buffer, int size);
// The one send the streams make outside sendMtuSafe. Sends the length bytes
// at data on s: to the address `to` when one is given (a datagram socket
// that is not connected), else to the socket's peer. On a stream socket a
// short send is continued and an interrupted one retried until every byte is
// taken, so nothing is half sent; a datagram leaves whole or not at all.
// Never raises SIGPIPE. A length of 0 sends nothing. Returns 0, or -1 with
// errno telling why.
int sendSocketAll(SOCKET s, const void* data, size_t length, const struct sockaddr* to, socklen_t toLength);
int setNonFatalRecvTimeoutMs(SOCKET s, int timeoutMs);
int enableNoDelay(SOCKET s);
int pollSockets(struct pollfd* pollFds, int pollFdsCount, int timeoutMs);
bool isSocketReadable(SOCKET s);
void shutdownTcpSocket(SOCKET s);
void closeSocket(SOCKET s);
void addrToUrlSafeString(const struct sockaddr_storage* addr, char* string, size_t stringLength);
bool isPrivateNetworkAddress(const struct sockaddr_storage* address);
bool isInSubnetV6(const struct sockaddr_in6* sin6, const unsigned char* subnet, int prefixLength);
bool isNat64SynthesizedAddress(const struct sockaddr_storage* address);

int initializePlatformSockets(void);
void cleanupPlatformSockets(void);
