// The control stream's own state: one record for the files of the control
// stream, with one reset. The feedback half and the tests read the fields
// they share (profile, queues, IDR event, frame numbers) from it directly.
#pragma once

#include "ControlStream.h"

#include <atomic>
#include <cstdint>

struct ControlStreamState {
    // Created once, when the record is, and never reset: the public getters
    // may run at any time, also outside a connection.
    // Guards the ENet host and peer and the send sequence.
    PLT_MUTEX transportLock;
    // Serialises a TCP request with the reading of its reply.
    PLT_MUTEX tcpExchangeLock;
    // Guards hostHdrMetadata (written on the receive thread, copied by
    // CsGetHdrMetadata on any thread).
    PLT_MUTEX hdrLock;

    // Made by initializeControlStream, undone by destroyControlStream.
    PLT_EVENT idrRequestEvent;
    LINKED_BLOCKING_QUEUE rfiRequestQueue;
    LINKED_BLOCKING_QUEUE fecReportQueue;
    LINKED_BLOCKING_QUEUE hostCallbackQueue;
    PPLT_CRYPTO_CONTEXT sendCipher;
    PPLT_CRYPTO_CONTEXT receiveCipher;
    // The queues and the event exist (between initialise and destroy).
    std::atomic<bool> initialized;

    // Chosen from the host profile at initialise.
    ControlProfile profile;
    // Cleared for each connection (resetControlStreamState).
    std::atomic<bool> stopping;
    std::atomic<uint32_t> latestCompleteFrame;
    std::atomic<uint32_t> latestFrameSeen;
    uint32_t sendSequence;
    std::atomic<bool> hostHdrMode;
    HDR_METADATA hostHdrMetadata;
    std::atomic<bool> hostDisconnectHeld;
    // The intercept hook runs inside service calls, mostly under the transport
    // lock: it only notes the held DISCONNECT here, and the note is logged once
    // no lock is held (the logger is the caller's code and may call back in).
    std::atomic<bool> disconnectNoticePending;
    SOCKET tcpSocket;
    ENetHost* enetHost;
    ENetPeer* enetPeer;
    PLT_THREAD receiveThread;
    PLT_THREAD callbackThread;
    bool receiveThreadStarted;
    bool callbackThreadStarted;

    // The opened envelope of the packet being handled, on the receive thread
    // (the length field is 16 bits, so the plaintext fits).
    uint8_t receivePlain[65536];

    ControlStreamState();
};

// The record (ControlStream.cpp, with the lifecycle).
extern ControlStreamState controlState;
// Clears what one connection left in the record (not the locks, the queues,
// the event or the ciphers), and the feedback half's state with it.
void resetControlStreamState(void);

// Message tables (ControlStreamTables.cpp).
// The profile before any initialise: the generation 7 tables, plain, over ENet.
ControlProfile defaultControlProfile(void);
// This connection's type code for a CTRL_IDX_* message.
inline uint16_t controlTypeOf(int index)
{
    return controlState.profile.types[index];
}

// Envelope (ControlStreamEnvelope.cpp).
// Makes both ciphers, or none (false).
bool createControlCiphers(void);
void destroyControlCiphers(void);
// Removes the envelope of a host packet. On success plain holds the uint16
// type and the payload, *plainLength bytes in all.
bool openControlEnvelope(const uint8_t* data, size_t length, uint8_t* plain, int* plainLength);
// Seals a client message with the next send sequence number; only a
// successful seal uses the number up. Takes the transport lock.
bool sealNextControlMessage(uint16_t type, const uint8_t* payload, int length, uint8_t* out, int outCapacity,
                            int* outLength);

// Host messages (ControlStreamHostMessages.cpp).
// The "CtrlAsyncCb" thread: delivers queued host messages to the callbacks.
void controlCallbackThreadProc(void* context);
// Frees the host callback items of a flushed or destroyed queue.
void freeHostCallbackItems(LINKED_BLOCKING_QUEUE_ENTRY* entry);

// Transports (ControlStreamTransport.cpp).
// Connects to the host over the profile's transport; 0 or the error (the
// stream is then marked stopping).
int connectControlTransport(void);
// The "ControlRecv" thread.
void controlReceiveThreadProc(void* context);
// Drops the connection at once, after a failed start (threads joined).
void abortControlTransport(void);
// Closes the connection at a stop: the ENet peer disconnects gracefully.
void closeControlTransport(void);
