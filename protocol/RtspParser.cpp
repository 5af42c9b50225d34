/*
 * Turns RTSP text into message records and back. Parsing copies the input once and cuts the copy
 * up in place by writing terminators over separators, so the strings of a parsed message point
 * into that one buffer and live until freeMessage. Options added through addRtspOption hold
 * duplicated texts instead. Flag bits on the message and on each option record who owns what, and
 * the free functions release just what those bits name. Serializing first measures the text, then
 * fills a buffer of that size and checks that both agree.
 */
#include "Rtsp.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <climits>

namespace {

const char kProtocol[] = "RTSP/1.0";

// A parsed option's name and content lie inside the message buffer; passing them to free would
// corrupt the heap, hence the flag test.
void freeItem(POPTION_ITEM item)
{
    if (item->flags & OPTION_OWNS_TEXT) {
        free(item->name);
        free(item->content);
    }
    free(item);
}

// Cuts the next space-separated token out of the (terminated) first line;
// NULL when the line has no more.
char* nextToken(char** cursor)
{
    char* p = *cursor;
    while (*p == ' ') {
        p++;
    }
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    char* start = p;
    while (*p != ' ' && *p != '\0') {
        p++;
    }
    // The space becomes the token's terminator. At the end of the line the cursor stays on the
    // NUL, so further calls keep returning NULL.
    if (*p == ' ') {
        *p++ = '\0';
    }
    *cursor = p;
    return start;
}

// Reads a non-negative decimal integer that fills the whole text.
bool parseDecimal(const char* text, int* out)
{
    // strtol would accept leading blanks and a sign, so the first character must be a digit. This
    // also rejects an empty text.
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    // errno reports a value too large for long, and the INT_MAX test one too large for int. "12"
    // passes; "12a" and "3000000000" fail.
    if (errno != 0 || *end != '\0' || value > INT_MAX) {
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

} // namespace

void createRtspRequest(PRTSP_MESSAGE msg, char* messageBuffer, uint8_t flags, char* command,
                       char* target, char* protocol, int sequenceNumber, POPTION_ITEM options,
                       char* payload, int payloadLength)
{
    // The old contents are overwritten, not freed, so a message that still owns memory must go
    // through freeMessage first. The pointers are stored without copying and must stay valid as
    // long as the message is used.
    memset(msg, 0, sizeof(*msg));
    msg->type = RTSP_REQUEST;
    msg->flags = flags;
    msg->messageBuffer = messageBuffer;
    msg->message.request.command = command;
    msg->message.request.target = target;
    msg->protocol = protocol;
    msg->sequenceNumber = sequenceNumber;
    msg->options = options;
    msg->payload = payload;
    msg->payloadLength = payloadLength;
}

void createRtspResponse(PRTSP_MESSAGE msg, char* messageBuffer, uint8_t flags, char* protocol,
                        int statusCode, char* statusString, int sequenceNumber,
                        POPTION_ITEM options, char* payload, int payloadLength)
{
    // The same borrowing applies here: flags alone tells freeMessage which of these pointers it
    // has to free.
    memset(msg, 0, sizeof(*msg));
    msg->type = RTSP_RESPONSE;
    msg->flags = flags;
    msg->messageBuffer = messageBuffer;
    msg->protocol = protocol;
    msg->message.response.statusCode = statusCode;
    msg->message.response.statusString = statusString;
    msg->sequenceNumber = sequenceNumber;
    msg->options = options;
    msg->payload = payload;
    msg->payloadLength = payloadLength;
}

// Takes over item in both cases: it is linked at the tail, which keeps the header order, or freed
// when the name exists already. After false the caller's pointer is dead. Names compare without
// case, so "cseq" replaces the content of "CSeq" and the first spelling stays.
bool insertOption(POPTION_ITEM* list, POPTION_ITEM item)
{
    item->next = nullptr;
    // link is the address of the pointer to fill in, so an empty list needs no case of its own.
    POPTION_ITEM* link = list;
    while (*link != nullptr) {
        if (strcasecmp((*link)->name, item->name) == 0) {
            // The existing item takes over the new content; the new item is
            // freed so a repeated header never leaks. Items of one list share
            // one ownership: built messages own their texts, parsed ones
            // point into their buffer.
            POPTION_ITEM existing = *link;
            if (existing->flags & OPTION_OWNS_TEXT) {
                free(existing->content);
            }
            existing->content = item->content;
            // The content now belongs to existing; without this, freeItem would free it for an
            // item that owns its texts.
            item->content = nullptr;
            freeItem(item);
            return false;
        }
        link = &(*link)->next;
    }
    *link = item;
    return true;
}

// Both texts are duplicated, so the caller keeps its own. False means memory ran out, with the
// list unchanged.
bool addRtspOption(PRTSP_MESSAGE msg, const char* name, const char* content)
{
    POPTION_ITEM item = static_cast<POPTION_ITEM>(calloc(1, sizeof(OPTION_ITEM)));
    if (item == nullptr) {
        return false;
    }
    item->flags = OPTION_OWNS_TEXT;
    item->name = strdup(name);
    item->content = strdup(content);
    // One strdup may have worked; freeItem handles that because free accepts NULL.
    if (item->name == nullptr || item->content == nullptr) {
        freeItem(item);
        return false;
    }
    // A replaced header is a success too, so the result is not looked at.
    insertOption(&msg->options, item);
    msg->flags |= RTSP_OWNS_OPTIONS;
    return true;
}

// The text still belongs to the list and goes away when the option is replaced or freed. NULL
// means the header is absent.
const char* getOptionContent(POPTION_ITEM list, const char* name)
{
    for (POPTION_ITEM item = list; item != nullptr; item = item->next) {
        if (strcasecmp(item->name, name) == 0) {
            return item->content;
        }
    }
    return nullptr;
}

void freeOptionList(POPTION_ITEM list)
{
    while (list != nullptr) {
        POPTION_ITEM next = list->next;
        freeItem(list);
        list = next;
    }
}

// Clearing the flags makes a second call do nothing. The first-line pointers are left as they are,
// and in a parsed message they dangle once the buffer is gone.
void freeMessage(PRTSP_MESSAGE msg)
{
    if (msg->flags & RTSP_OWNS_BUFFER) {
        free(msg->messageBuffer);
        msg->messageBuffer = nullptr;
    }
    if (msg->flags & RTSP_OWNS_OPTIONS) {
        freeOptionList(msg->options);
        msg->options = nullptr;
    }
    if (msg->flags & RTSP_OWNS_PAYLOAD) {
        free(msg->payload);
        msg->payload = nullptr;
    }
    msg->flags = 0;
}

// On success msg owns the copy and must be released with freeMessage; on an error msg is untouched
// and nothing stays allocated. The caller's bytes are no longer needed after the call.
int parseRtspMessage(PRTSP_MESSAGE msg, const char* bytes, int length)
{
    if (length < 0) {
        return RTSP_ERROR_MALFORMED;
    }
    // The extra byte is for a terminator, which the string searches below rely on and the input
    // need not have.
    char* buffer = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (buffer == nullptr) {
        return RTSP_ERROR_NO_MEMORY;
    }
    memcpy(buffer, bytes, static_cast<size_t>(length));
    buffer[length] = '\0';
    char* const end = buffer + length;

    POPTION_ITEM options = nullptr;
    int result = RTSP_ERROR_MALFORMED;

    // First line.
    char* lineEnd = strstr(buffer, "\r\n");
    if (lineEnd == nullptr) {
        free(buffer);
        return RTSP_ERROR_MALFORMED;
    }
    *lineEnd = '\0';
    char* cursor = buffer;
    char* first = nextToken(&cursor);
    char* second = nextToken(&cursor);
    // The first token tells the two forms apart: "RTSP/1.0 200 OK" is a reply, "DESCRIBE target
    // RTSP/1.0" a request.
    bool isResponse = first != nullptr && strncmp(first, "RTSP", 4) == 0;
    char* protocol = nullptr;
    char* command = nullptr;
    char* target = nullptr;
    char* statusString = nullptr;
    int statusCode = 0;
    if (isResponse) {
        protocol = first;
        // The rest of the line is kept whole, so "Not Found" keeps its space. It may also be
        // empty.
        while (*cursor == ' ') {
            cursor++;
        }
        statusString = cursor;
        if (second == nullptr || !parseDecimal(second, &statusCode)) {
            free(buffer);
            return RTSP_ERROR_MALFORMED;
        }
    }
    else {
        command = first;
        target = second;
        protocol = nextToken(&cursor);
        if (command == nullptr || target == nullptr || protocol == nullptr) {
            free(buffer);
            return RTSP_ERROR_MALFORMED;
        }
    }
    if (strcmp(protocol, kProtocol) != 0) {
        free(buffer);
        return RTSP_ERROR_MALFORMED;
    }

    // Header lines, each "name: value" ended by CR LF.
    char* payload = nullptr;
    int payloadLength = 0;
    char* p = lineEnd + 2;
    bool sawHeader = false;
    for (;;) {
        // Text that ends without the blank line, or with a lone CR, is accepted as a message
        // without payload.
        if (p >= end || (*p == '\r' && p + 1 >= end)) {
            break;
        }
        if (p + 1 < end && p[0] == '\r' && p[1] == '\n') {
            if (!sawHeader) {
                goto fail;
            }
            // Everything behind the blank line is payload; no length header is consulted.
            if (p + 2 < end) {
                payload = p + 2;
                payloadLength = static_cast<int>(end - payload);
            }
            break;
        }

        char* headerEnd = strstr(p, "\r\n");
        if (headerEnd == nullptr) {
            goto fail;
        }
        *headerEnd = '\0';

        // The line is already terminated, so a colon in a later line cannot match. The first colon
        // splits: "Transport: a:b" has the content "a:b".
        char* colon = strchr(p, ':');
        if (colon == nullptr || colon == p) {
            goto fail;
        }
        // The name ends at the first space or colon; only spaces may stand
        // between it and the colon.
        char* nameEnd = p;
        while (nameEnd < colon && *nameEnd != ' ') {
            nameEnd++;
        }
        // "CSeq : 3" passes with the name "CSeq", while "My Name: 3" is malformed.
        for (char* q = nameEnd; q < colon; q++) {
            if (*q != ' ') {
                goto fail;
            }
        }
        *nameEnd = '\0';
        char* value = colon + 1;
        while (*value == ' ' || *value == '\t') {
            value++;
        }

        POPTION_ITEM item = static_cast<POPTION_ITEM>(calloc(1, sizeof(OPTION_ITEM)));
        if (item == nullptr) {
            result = RTSP_ERROR_NO_MEMORY;
            goto fail;
        }
        item->name = p;
        item->content = value;
        // The list owns item from here on. For a repeated header the later value wins.
        insertOption(&options, item);
        sawHeader = true;
        p = headerEnd + 2;
    }
    if (!sawHeader) {
        goto fail;
    }

    {
        // -1 stands for a message without CSeq; one that is present but not a plain number rejects
        // the message.
        int sequenceNumber = -1;
        const char* cseq = getOptionContent(options, "CSeq");
        if (cseq != nullptr && !parseDecimal(cseq, &sequenceNumber)) {
            goto fail;
        }

        // The payload lies inside the buffer, so it gets no ownership bit of its own.
        const uint8_t flags = RTSP_OWNS_BUFFER | RTSP_OWNS_OPTIONS;
        if (isResponse) {
            createRtspResponse(msg, buffer, flags, protocol, statusCode, statusString, sequenceNumber,
                               options, payload, payloadLength);
        }
        else {
            createRtspRequest(msg, buffer, flags, command, target, protocol, sequenceNumber, options,
                              payload, payloadLength);
        }
        return RTSP_ERROR_SUCCESS;
    }

fail:
    freeOptionList(options);
    free(buffer);
    return result;
}

// Copies the NUL too but advances by the length alone, so the next call overwrites it. A text of 5
// characters therefore needs 6 bytes of space. Nothing changes on false.
bool appendString(char* buffer, size_t* position, size_t* spaceLeft, const char* text)
{
    size_t length = strlen(text);
    if (length + 1 > *spaceLeft) {
        return false;
    }
    memcpy(buffer + *position, text, length + 1);
    *position += length;
    *spaceLeft -= length;
    return true;
}

// The caller frees the result. A payload overwrites the terminator, so use serializedLength rather
// than strlen. It is set only on success.
char* serializeRtspMessage(PRTSP_MESSAGE msg, int* serializedLength)
{
    char statusCode[16];
    snprintf(statusCode, sizeof(statusCode), "%d", msg->message.response.statusCode);

    const char* firstLine[4];
    if (msg->type == RTSP_REQUEST) {
        firstLine[0] = msg->message.request.command;
        firstLine[1] = msg->message.request.target;
        firstLine[2] = msg->protocol;
    }
    else {
        firstLine[0] = msg->protocol;
        firstLine[1] = statusCode;
        firstLine[2] = msg->message.response.statusString;
    }
    firstLine[3] = nullptr;

    // Spaces count 1 and CR LF counts 2: "RTSP/1.0 200 OK" takes 8 + 1 + 3 + 1 + 2 + 2 = 17 bytes.
    size_t size = strlen(firstLine[0]) + 1 + strlen(firstLine[1]) + 1 + strlen(firstLine[2]) + 2;
    for (POPTION_ITEM item = msg->options; item != nullptr; item = item->next) {
        size += strlen(item->name) + 2 + strlen(item->content) + 2;
    }
    size += 2;
    size_t textLength = size;
    size_t payloadLength = msg->payloadLength > 0 ? static_cast<size_t>(msg->payloadLength) : 0;
    size += payloadLength;

    // One more byte for the terminator appendString writes.
    char* buffer = static_cast<char*>(malloc(size + 1));
    if (buffer == nullptr) {
        return nullptr;
    }
    size_t position = 0;
    size_t spaceLeft = textLength + 1;
    bool ok = appendString(buffer, &position, &spaceLeft, firstLine[0]) &&
              appendString(buffer, &position, &spaceLeft, " ") &&
              appendString(buffer, &position, &spaceLeft, firstLine[1]) &&
              appendString(buffer, &position, &spaceLeft, " ") &&
              appendString(buffer, &position, &spaceLeft, firstLine[2]) &&
              appendString(buffer, &position, &spaceLeft, "\r\n");
    for (POPTION_ITEM item = msg->options; ok && item != nullptr; item = item->next) {
        ok = appendString(buffer, &position, &spaceLeft, item->name) &&
             appendString(buffer, &position, &spaceLeft, ": ") &&
             appendString(buffer, &position, &spaceLeft, item->content) &&
             appendString(buffer, &position, &spaceLeft, "\r\n");
    }
    ok = ok && appendString(buffer, &position, &spaceLeft, "\r\n");
    // A mismatch would put the payload in the wrong place, so the buffer is given up instead.
    if (!ok || position != textLength) {
        free(buffer);
        return nullptr;
    }
    if (payloadLength > 0) {
        memcpy(buffer + position, msg->payload, payloadLength);
    }
    *serializedLength = static_cast<int>(textLength + payloadLength);
    return buffer;
}
