// STUN (RFC 5389) binding query for the client's public IPv4 address.
#pragma once

#include <cstdint>

#define STUN_MESSAGE_HEADER_LENGTH 20
#define STUN_TRANSACTION_ID_LENGTH 12

// Checks one reply of length bytes to the request with transactionId. Returns 0
// with *wanAddr set (network byte order) or the query's negative code, after
// logging why; never reads outside the length bytes.
int parseStunBindingResponse(const unsigned char* message, int length,
                             const unsigned char* transactionId, uint32_t* wanAddr);
