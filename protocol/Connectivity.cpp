// Client connectivity test: can outbound traffic reach the host's streaming
// ports? A test server listening on the same port numbers answers our probes.
#include "Internal.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

// The ports of the port-flag table; other bits are not probed.
constexpr uint32_t kTestablePortFlags = 0xF07;
// One slot for each bit of the 32-bit flag word, so a port-flag index can be used directly as an
// index into the socket array.
constexpr int kPortFlagBits = 32;

// Length of every probe datagram, text plus zero padding, and also the size of the buffer that
// takes a reply.
constexpr int kProbeLength = 1040;
constexpr char kProbeText[] = "quorvalen-ctest";
constexpr int kProbeSends = 3;
constexpr int kProbePauseMs = 50;
constexpr int kWaitSeconds = 3;

// Returns a copy with only the port replaced, in network byte order, so one resolved address can
// serve every tested port. Any family other than AF_INET6 is treated as IPv4.
struct sockaddr_storage withPort(const struct sockaddr_storage& addr, unsigned short port)
{
    struct sockaddr_storage copy = addr;
    if (copy.ss_family == AF_INET6) {
        reinterpret_cast<struct sockaddr_in6*>(&copy)->sin6_port = htons(port);
    }
    else {
        reinterpret_cast<struct sockaddr_in*>(&copy)->sin_port = htons(port);
    }
    return copy;
}

// Sends the probes on a socket connected to the server's port, so that only
// the server's own answer can make the port pass. False after a failed send.
bool sendUdpProbes(SOCKET s, const struct sockaddr_storage& target, socklen_t targetLen,
                   unsigned short port)
{
    char probe[kProbeLength];
    memset(probe, 0, sizeof(probe));
    // The terminating NUL is left out: 15 bytes of text are copied and the remaining 1025 bytes
    // stay zero.
    memcpy(probe, kProbeText, sizeof(kProbeText) - 1);

    // On a datagram socket this sends nothing. It fixes the peer, and it also lets an ICMP "port
    // unreachable" surface as an error on a later send or receive.
    if (connect(s, reinterpret_cast<const struct sockaddr*>(&target), targetLen) < 0) {
        Log("Failed to send test packet to UDP %u: %d\n", port, errno);
        return false;
    }
    // UDP may drop a datagram, so the probe is repeated; one answer to any of them is enough. With
    // the pause after the last send, a full run takes about 150 ms per UDP port.
    for (int i = 0; i < kProbeSends; i++) {
        if (i != 0) {
            PltSleepMs(kProbePauseMs);
        }
        if (sendSocketAll(s, probe, sizeof(probe), nullptr, 0) < 0) {
            Log("Failed to send test packet to UDP %u: %d\n", port, errno);
            return false;
        }
    }
    PltSleepMs(kProbePauseMs);
    return true;
}

} // namespace

// Returns the flags of the tested ports that did not pass, so 0 means that nothing tested was
// found blocked. CONNECTIVITY_TEST_INCONCLUSIVE is returned instead when the test itself could not
// be carried out.
uint32_t CsTestClientConnectivity(const char* testServer, uint16_t referencePort,
                                  uint32_t portFlags)
{
    uint32_t tested = portFlags & kTestablePortFlags;
    if (tested == 0) {
        return 0;
    }

    int err = initializePlatformSockets();
    if (err != 0) {
        Log("Failed to initialize sockets: %d\n", err);
        return CONNECTIVITY_TEST_INCONCLUSIVE;
    }

    char configuredHost[256];
    uint16_t configuredPort = CsGetConnectivityTestServer(configuredHost, sizeof(configuredHost));
    // Host and port fall back to the configured values independently, so a caller may override
    // just one of them.
    if (testServer == nullptr) {
        testServer = configuredHost;
    }
    if (referencePort == 0) {
        referencePort = configuredPort;
    }

    struct sockaddr_storage address;
    socklen_t addressLength = 0;
    err = resolveHostName(testServer, AF_UNSPEC, referencePort | TCP_PORT_FLAG_ALWAYS_TEST,
                          &address, &addressLength);
    if (err != 0) {
        return CONNECTIVITY_TEST_INCONCLUSIVE;
    }

    // Every slot is marked invalid before the first jump to the cleanup, which closes whatever is
    // not INVALID_SOCKET.
    SOCKET sockets[kPortFlagBits];
    for (auto& s : sockets) {
        s = INVALID_SOCKET;
    }
    // Every port counts as failed until it proves otherwise. A success clears its bit in both
    // words, a failure only in pending. With tested = 0x3, if bit 0 answers and bit 1 times out,
    // the result is 0x2.
    uint32_t result = tested;
    uint32_t pending = tested;

    for (int i = 0; i < kPortFlagBits; i++) {
        uint32_t flag = 1u << i;
        if (!(pending & flag)) {
            continue;
        }
        bool tcp = CsGetProtocolFromPortFlagIndex(i) == IPPROTO_TCP;
        unsigned short port = CsGetPortFromPortFlagIndex(i);

        sockets[i] = createSocket(address.ss_family, tcp ? SOCK_STREAM : SOCK_DGRAM,
                                  tcp ? IPPROTO_TCP : IPPROTO_UDP, true);
        if (sockets[i] == INVALID_SOCKET) {
            Log("Failed to create socket: %d\n", errno);
            result = CONNECTIVITY_TEST_INCONCLUSIVE;
            goto done;
        }

        struct sockaddr_storage target = withPort(address, port);
        if (tcp) {
            // EINPROGRESS is the normal case: the handshake goes on in the background and the poll
            // loop below collects its outcome. Other errors settle this port as failed without
            // ending the test for the rest.
            if (connect(sockets[i], reinterpret_cast<struct sockaddr*>(&target), addressLength) < 0 &&
                errno != EAGAIN && errno != EINPROGRESS) {
                Log("Failed to start async connect to TCP %u: %d\n", port, errno);
                pending &= ~flag;
            }
        }
        else if (!sendUdpProbes(sockets[i], target, addressLength, port)) {
            pending &= ~flag;
        }
    }

    while (pending != 0) {
        // Rebuilt on each pass because pending shrinks. The entries are packed without gaps, so
        // indexes[] leads from a poll slot back to its port-flag index.
        struct pollfd fds[kPortFlagBits];
        int indexes[kPortFlagBits];
        int count = 0;
        for (int i = 0; i < kPortFlagBits; i++) {
            if (pending & (1u << i)) {
                fds[count].fd = sockets[i];
                fds[count].events =
                    CsGetProtocolFromPortFlagIndex(i) == IPPROTO_TCP ? POLLOUT : POLLIN;
                fds[count].revents = 0;
                indexes[count] = i;
                count++;
            }
        }

        // The timeout covers one pass, not the whole test; it starts afresh after each pass in
        // which some port was decided.
        int ready = pollSockets(fds, count, kWaitSeconds * 1000);
        if (ready < 0) {
            Log("pollSockets() failed: %d\n", errno);
            result = CONNECTIVITY_TEST_INCONCLUSIVE;
            goto done;
        }
        if (ready == 0) {
            // Whatever is still pending stays failed.
            Log("Connection timed out after %d seconds\n", kWaitSeconds);
            break;
        }

        for (int j = 0; j < count; j++) {
            if (fds[j].revents == 0) {
                continue;
            }
            int i = indexes[j];
            uint32_t flag = 1u << i;
            unsigned short port = CsGetPortFromPortFlagIndex(i);

            if (CsGetProtocolFromPortFlagIndex(i) == IPPROTO_UDP) {
                char reply[kProbeLength];
                // Any datagram from the connected peer passes the port, even an empty one, hence
                // >= 0.
                if (recv(sockets[i], reply, sizeof(reply), 0) >= 0) {
                    result &= ~flag;
                    Log("UDP port %u test successful\n", port);
                }
                else {
                    Log("UDP port %u test failed: %d\n", port, errno);
                }
            }
            else {
                // A finished connect makes the socket writable whether it succeeded or not;
                // SO_ERROR holds the actual outcome, with 0 for an established connection.
                int sockErr = 0;
                socklen_t sockErrLen = sizeof(sockErr);
                if (getsockopt(sockets[i], SOL_SOCKET, SO_ERROR, &sockErr, &sockErrLen) < 0) {
                    sockErr = errno;
                }
                if (sockErr != 0 || (fds[j].revents & (POLLERR | POLLHUP))) {
                    Log("TCP port %u test failed: %d\n", port, sockErr != 0 ? sockErr : -1);
                }
                else {
                    result &= ~flag;
                    Log("TCP port %u test successful\n", port);
                }
            }
            // Each port gets one verdict, good or bad. Since a ready pass removes at least one
            // bit, the loop must end.
            pending &= ~flag;
        }
    }

done:
    for (SOCKET s : sockets) {
        if (s != INVALID_SOCKET) {
            closeSocket(s);
        }
    }
    return result;
}
