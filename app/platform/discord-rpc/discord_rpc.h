#pragma once

#include <cstdint>

// Rich presence on the desktop chat client, spoken over its local IPC socket.
//
// Main thread only. The stream's event loop leaves Qt's loop idle, so there is
// no thread or socket notifier here: every call does its socket work without
// blocking and returns at once, and the handlers run only inside
// Discord_RunCallbacks, which also reconnects (with growing delays) when the
// chat client is missing or went away.

struct DiscordUser {
    const char* userId;
    const char* username;
};

struct DiscordEventHandlers {
    void (*ready)(const DiscordUser* user);
    void (*disconnected)(int errorCode, const char* message);
    void (*errored)(int errorCode, const char* message);
    // Joining and spectating are not offered: these are never called.
    void (*joinGame)(const char* joinSecret);
    void (*spectateGame)(const char* spectateSecret);
    void (*joinRequest)(const DiscordUser* request);
};

// Texts are UTF-8 and copied during the call; null or empty fields and a zero
// time stamp are left out. A state longer than the chat client accepts is cut
// at a character boundary.
struct DiscordRichPresence {
    const char* state;
    int64_t startTimestamp;
    const char* largeImageKey;
};

// Codes handed to `disconnected` when the connection ends for a reason of our
// own side; a CLOSE from the chat client passes its own code (4000 and up).
enum DiscordLocalError {
    DISCORD_ERR_CONNECTION_LOST = 1, // the peer closed the socket, or a read or write failed
    DISCORD_ERR_PROTOCOL = 2,        // oversized frame, unknown opcode or malformed JSON
    DISCORD_ERR_PEER_STALLED = 3,    // the peer stopped reading while we had replies to send
};

void Discord_Initialize(const char* applicationId, DiscordEventHandlers* handlers, int autoRegister,
                        const char* optionalSteamId);
void Discord_Shutdown();
void Discord_RunCallbacks();
void Discord_UpdatePresence(const DiscordRichPresence* presence);
void Discord_ClearPresence();
