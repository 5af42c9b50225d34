/*
 * Writes audio log records as text lines and reads them back, so formatters and parsers have to
 * agree on field names, decimal numbers and lowercase hex. A parser splits its line into key=value
 * words, checks the numbers against their ranges, and writes to the caller's record only once the
 * whole line has passed. readAudioPacketLog runs the parsers over a file and stops at the first
 * bad line they report, giving its number in the error text.
 */
#include "AudioPacketLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace testhost {

namespace {

// A line of another kind gives an empty map, which the parsers then refuse because required fields
// are missing. Words without '=' are skipped, the split is at the first '=', and a repeated key
// keeps its last value. Values cannot contain spaces.
std::map<std::string, std::string> fieldsOf(const std::string& line, const std::string& kind)
{
    std::map<std::string, std::string> out;
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word != kind) {
        return out;
    }
    while (words >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos) {
            out[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return out;
}

// Accepts a value only if the whole text is used up and it is at most high; "12x" fails because
// parsing stops at the x. On failure *out is left alone.
bool number(const std::map<std::string, std::string>& fields, const char* name, unsigned long long high,
            unsigned long long* out)
{
    auto it = fields.find(name);
    if (it == fields.end() || it->second.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success, so an older error
    // would look like a new one.
    errno = 0;
    unsigned long long value = strtoull(it->second.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value > high) {
        return false;
    }
    *out = value;
    return true;
}

// Uppercase is refused, matching the lowercase digits formatAudioPacketLine writes.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

} // namespace

std::string formatAudioStreamLine(const AudioStreamRecord& stream)
{
    std::string mapping;
    // mapping holds eight entries, so the loop stops there even if channels is larger.
    for (int i = 0; i < stream.channels && i < 8; i++) {
        if (i > 0) {
            mapping += ',';
        }
        mapping += std::to_string(stream.mapping[static_cast<size_t>(i)]);
    }
    return "AUDIOSTREAM channels=" + std::to_string(stream.channels) + " streams=" + std::to_string(stream.streams) +
           " coupled=" + std::to_string(stream.coupledStreams) + " mapping=" + mapping +
           " duration=" + std::to_string(stream.packetDurationMs);
}

std::string formatAudioPacketLine(const AudioPacketRecord& packet)
{
    static const char kHex[] = "0123456789abcdef";
    std::string line = "AUDIOPACKET seq=" + std::to_string(packet.sequence) + " ts=" +
                       std::to_string(packet.timestamp) + " sent=" + std::to_string(packet.sentNs) +
                       " lost=" + (packet.lost ? "1" : "0") + " data=";
    line.reserve(line.size() + 2 * packet.payload.size());
    // unsigned char keeps c >> 4 within 0 to 15; a negative char would index before the table.
    // Byte 0xA7 becomes "a7".
    for (unsigned char c : packet.payload) {
        line += kHex[c >> 4];
        line += kHex[c & 0xF];
    }
    return line;
}

bool parseAudioStreamLine(const std::string& line, AudioStreamRecord* stream)
{
    auto f = fieldsOf(line, "AUDIOSTREAM");
    unsigned long long channels = 0, streams = 0, coupled = 0, duration = 0;
    if (!number(f, "channels", 8, &channels) || channels == 0 || !number(f, "streams", 255, &streams) ||
        !number(f, "coupled", 255, &coupled) || !number(f, "duration", 1000, &duration)) {
        return false;
    }
    AudioStreamRecord out;
    out.channels = static_cast<int>(channels);
    out.streams = static_cast<int>(streams);
    out.coupledStreams = static_cast<int>(coupled);
    out.packetDurationMs = static_cast<int>(duration);
    std::istringstream mapping(f["mapping"]);
    std::string entry;
    int i = 0;
    while (std::getline(mapping, entry, ',')) {
        char* end = nullptr;
        long value = strtol(entry.c_str(), &end, 10);
        // The i >= 8 test comes before the write below, so an overlong list cannot run past the
        // array. An empty entry, as in "0,,1", is refused too.
        if (i >= 8 || entry.empty() || *end != '\0' || value < 0 || value > 255) {
            return false;
        }
        out.mapping[static_cast<size_t>(i++)] = static_cast<uint8_t>(value);
    }
    // An absent mapping field reads as an empty string and leaves i at 0, which fails here because
    // channels is at least 1.
    if (i != out.channels) {
        return false;
    }
    *stream = out;
    return true;
}

bool parseAudioPacketLine(const std::string& line, AudioPacketRecord* packet)
{
    auto f = fieldsOf(line, "AUDIOPACKET");
    unsigned long long sequence = 0, timestamp = 0, sent = 0, lost = 0;
    // The upper limits are those of the record's types, so the casts below lose nothing. data is
    // tested for presence only: "data=" is a valid, empty payload.
    if (!number(f, "seq", 0xFFFF, &sequence) || !number(f, "ts", 0xFFFFFFFFull, &timestamp) ||
        !number(f, "sent", ~0ull, &sent) || !number(f, "lost", 1, &lost) || f.count("data") == 0) {
        return false;
    }
    const std::string& hex = f["data"];
    if (hex.size() % 2 != 0) {
        return false;
    }
    AudioPacketRecord out;
    out.sequence = static_cast<uint16_t>(sequence);
    out.timestamp = static_cast<uint32_t>(timestamp);
    out.sentNs = sent;
    out.lost = lost != 0;
    out.payload.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = hexDigit(hex[i]);
        int low = hexDigit(hex[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // "a7" gives 10 << 4 | 7 = 167. Both digits were checked first, as -1 would spoil the
        // byte.
        out.payload += static_cast<char>(high << 4 | low);
    }
    *packet = std::move(out);
    return true;
}

bool readAudioPacketLog(const std::string& path, AudioStreamRecord* stream, std::vector<AudioPacketRecord>* packets,
                        std::string* error)
{
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    bool haveStream = false;
    // Old contents go once the file is open. After a later failure the vector holds the packets
    // parsed up to the bad line.
    packets->clear();
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        number++;
        // getline can succeed and still reach the end only when the last line has no newline. Such
        // a line is dropped unparsed, even if it looks complete, and is not an error. A file that
        // ends in a newline loses nothing.
        if (in.eof()) {
            // A line the host was still writing.
            break;
        }
        if (line.rfind("AUDIOSTREAM ", 0) == 0) {
            // Once a layout has been read, later layout lines are passed over unparsed. Packet
            // lines are accepted before the layout too; only its absence at the end fails.
            if (!haveStream && !parseAudioStreamLine(line, stream)) {
                *error = "bad stream line " + std::to_string(number);
                return false;
            }
            haveStream = true;
        }
        else if (line.rfind("AUDIOPACKET ", 0) == 0) {
            AudioPacketRecord packet;
            if (!parseAudioPacketLine(line, &packet)) {
                *error = "bad packet line " + std::to_string(number);
                return false;
            }
            packets->push_back(std::move(packet));
        }
    }
    if (!haveStream) {
        *error = "no AUDIOSTREAM line in " + path;
        return false;
    }
    return true;
}

} // namespace testhost
