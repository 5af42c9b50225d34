// Socket-level types of the transport on POSIX systems.
#pragma once

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

typedef int ENetSocket;

#define ENET_SOCKET_NULL -1

// Laid out exactly like struct iovec, so an array goes to sendmsg/recvmsg unchanged.
typedef struct {
    void* data;
    size_t dataLength;
} ENetBuffer;

#define ENET_CALLBACK

typedef fd_set ENetSocketSet;

#define ENET_SOCKETSET_EMPTY(sockset) FD_ZERO(&(sockset))
#define ENET_SOCKETSET_ADD(sockset, socket) FD_SET(socket, &(sockset))
#define ENET_SOCKETSET_REMOVE(sockset, socket) FD_CLR(socket, &(sockset))
#define ENET_SOCKETSET_CHECK(sockset, socket) FD_ISSET(socket, &(sockset))
