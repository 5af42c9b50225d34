// The servers the connectivity test and the STUN query use when the caller
// names none. Settable at any time from any thread; readers take a copy.
#include "Internal.h"

#include <cstring>

namespace {

// Longest host name that can be stored, without its terminator: 255 characters fit and 256 are
// refused.
constexpr size_t kMaxHostLength = 255;

struct ServerSetting {
    char host[kMaxHostLength + 1];
    uint16_t port;
};

// One lock covers both settings, so a reader gets a host and port that were stored together.
PLT_MUTEX settingsLock = PLT_MUTEX_INITIALIZER;
ServerSetting connectivityTestServer = {CS_DEFAULT_CONNECTIVITY_TEST_SERVER,
                                        CS_DEFAULT_CONNECTIVITY_TEST_PORT};
ServerSetting stunServer = {CS_DEFAULT_STUN_SERVER, CS_DEFAULT_STUN_PORT};

// Host and port fall back separately: a null or empty host with port 5000 stores the default name
// with port 5000, and port 0 takes the default port.
void setServer(ServerSetting* setting, const char* host, uint16_t port, const char* defaultHost,
               uint16_t defaultPort)
{
    if (host == nullptr || host[0] == 0) {
        host = defaultHost;
    }
    // Too long a name leaves the previous host and port in place, and the caller isn't told.
    if (strlen(host) > kMaxHostLength) {
        return;
    }
    PltLockMutex(&settingsLock);
    strcpy(setting->host, host);
    setting->port = port != 0 ? port : defaultPort;
    PltUnlockMutex(&settingsLock);
}

uint16_t getServer(const ServerSetting* setting, char* host, size_t hostSize)
{
    PltLockMutex(&settingsLock);
    // A null buffer or zero size skips the copy but still yields the port. A size of 8 gives at
    // most 7 characters and a terminator.
    if (host != nullptr && hostSize > 0) {
        size_t length = strnlen(setting->host, hostSize - 1);
        memcpy(host, setting->host, length);
        host[length] = 0;
    }
    uint16_t port = setting->port;
    PltUnlockMutex(&settingsLock);
    return port;
}

} // namespace

void CsSetConnectivityTestServer(const char* host, uint16_t referencePort)
{
    setServer(&connectivityTestServer, host, referencePort, CS_DEFAULT_CONNECTIVITY_TEST_SERVER,
              CS_DEFAULT_CONNECTIVITY_TEST_PORT);
}

uint16_t CsGetConnectivityTestServer(char* host, size_t hostSize)
{
    return getServer(&connectivityTestServer, host, hostSize);
}

void CsSetStunServer(const char* host, uint16_t port)
{
    setServer(&stunServer, host, port, CS_DEFAULT_STUN_SERVER, CS_DEFAULT_STUN_PORT);
}

uint16_t CsGetStunServer(char* host, size_t hostSize)
{
    return getServer(&stunServer, host, hostSize);
}
