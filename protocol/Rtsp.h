// RTSP/1.0 messages: the in-memory model, parser and serializer, and the
// request/reply transaction over the transport the handshake chose.
#pragma once

#include <cstddef>
#include <cstdint>

#define RTSP_REQUEST 0
#define RTSP_RESPONSE 1

// Ownership bits of RTSP_MESSAGE.flags.
#define RTSP_OWNS_BUFFER 0x2
#define RTSP_OWNS_OPTIONS 0x4
#define RTSP_OWNS_PAYLOAD 0x8

// Ownership bit of OPTION_ITEM.flags.
#define OPTION_OWNS_TEXT 0x1

#define RTSP_ERROR_SUCCESS 0
#define RTSP_ERROR_NO_MEMORY (-1)
#define RTSP_ERROR_MALFORMED (-2)

// Replies larger than this are refused on every transport.
#define RTSP_MAX_RESPONSE_SIZE 1048576

typedef struct _OPTION_ITEM {
    uint8_t flags;
    char* name;
    char* content;
    struct _OPTION_ITEM* next;
} OPTION_ITEM, *POPTION_ITEM;

typedef struct _RTSP_MESSAGE {
    uint8_t type;
    uint8_t flags;
    int32_t sequenceNumber;
    char* protocol;
    POPTION_ITEM options;
    char* payload;
    int32_t payloadLength;
    char* messageBuffer;
    union {
        struct {
            char* command;
            char* target;
        } request;
        struct {
            char* statusString;
            int32_t statusCode;
        } response;
    } message;
} RTSP_MESSAGE, *PRTSP_MESSAGE;

void createRtspRequest(PRTSP_MESSAGE msg, char* messageBuffer, uint8_t flags, char* command,
                       char* target, char* protocol, int sequenceNumber, POPTION_ITEM options,
                       char* payload, int payloadLength);
void createRtspResponse(PRTSP_MESSAGE msg, char* messageBuffer, uint8_t flags, char* protocol,
                        int statusCode, char* statusString, int sequenceNumber,
                        POPTION_ITEM options, char* payload, int payloadLength);

// Copies both texts into a new item and inserts it; false when memory runs out.
bool addRtspOption(PRTSP_MESSAGE msg, const char* name, const char* content);
// Appends the item, or gives its content to an item of the same name (field
// names compare without regard to case); the item itself is then freed.
// Items of one list either all own their texts or all borrow them. Returns
// true when the item was linked.
bool insertOption(POPTION_ITEM* list, POPTION_ITEM item);
const char* getOptionContent(POPTION_ITEM list, const char* name);
void freeOptionList(POPTION_ITEM list);

// 0, RTSP_ERROR_NO_MEMORY or RTSP_ERROR_MALFORMED; on error nothing is kept.
int parseRtspMessage(PRTSP_MESSAGE msg, const char* bytes, int length);
// A new buffer holding the message's text form and payload, or NULL.
char* serializeRtspMessage(PRTSP_MESSAGE msg, int* serializedLength);
void freeMessage(PRTSP_MESSAGE msg);

// Appends text with its terminator when it fits entirely.
bool appendString(char* buffer, size_t* position, size_t* spaceLeft, const char* text);

// Sends request and returns the parsed reply over the handshake's transport;
// false with *error set (system error number, ETIMEDOUT, EMSGSIZE or -1).
bool transactRtspMessage(PRTSP_MESSAGE request, PRTSP_MESSAGE response, bool expectingPayload, int* error);
// A request with protocol "RTSP/1.0" and the common headers.
bool initializeRtspRequest(PRTSP_MESSAGE msg, const char* command, const char* target);
