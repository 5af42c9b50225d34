// Shared pieces of the control stream tests: the callback recorder, the
// host-side envelope (written on OpenSSL directly so the client's own code is
// never checked against itself) and the upstream-ENet host process.
#pragma once

#include "../LineProcess.h"
#include "ControlStreamState.h"
#include "RtspState.h"

#include <netinet/in.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace controltest {

using Bytes = std::vector<uint8_t>;

// Sixteen bytes, the key size of AES-128. setUpConnectionGlobals gives the same bytes to the
// library and clientOpen decrypts with them, so the two ends agree unless a test passes another
// key to the sealing functions.
inline const unsigned char kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                       0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

// Every callback the control stream made, as text, plus the log lines.
struct Recorder {
    // Guards the three vectors, which the stream's threads fill while the test thread reads. A
    // test that walks one of them directly has to hold it too.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> calls;
    std::vector<std::string> logs;
    // Runs parallel to calls: entry i names the thread that made call i.
    std::vector<std::string> threads;

    // Wait counts and log searches cover everything since the last reset, so this belongs before a
    // stream starts; otherwise entries of the previous connection satisfy the next wait.
    void reset()
    {
        std::lock_guard<std::mutex> g(lock);
        calls.clear();
        logs.clear();
        threads.clear();
    }

    void call(const std::string& text)
    {
        // Thread names on Linux take at most 16 bytes with the terminator, so a name such as
        // "CtrlAsyncCb" fits whole. Text and name are then pushed under one lock, so a waiter
        // never sees a call without its thread.
        char name[16] = {0};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(text);
        threads.push_back(name);
        changed.notify_all();
    }

    void log(const std::string& text)
    {
        std::lock_guard<std::mutex> g(lock);
        logs.push_back(text);
        changed.notify_all();
    }

    // Looks once, without waiting, for a whole-line match; the text must include the line's
    // trailing newline.
    bool logged(const std::string& text)
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& l : logs) {
            if (l == text) {
                return true;
            }
        }
        return false;
    }

    // Returns a copy, so the caller can compare it while other threads go on recording.
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }

    // Waits until at least count calls were made.
    bool waitForCalls(size_t count, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> g(lock);
        // The predicate is tested before sleeping, so calls made earlier count at once. More calls
        // than asked for also pass, which is why tests compare the snapshot afterwards. False
        // means the time ran out.
        return changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return calls.size() >= count; });
    }

    bool waitForLog(const std::string& text, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& l : logs) {
                if (l == text) {
                    return true;
                }
            }
            return false;
        });
    }
};

// Global because the callbacks are plain functions with no context argument through which a
// recorder could be handed in.
inline Recorder rec;

inline void onLog(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    // Cuts a line to 511 characters; an exact search for a longer one would not match.
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    rec.log(line);
}
inline void onRumble(uint16_t c, uint16_t lo, uint16_t hi)
{
    rec.call("rumble " + std::to_string(c) + " " + std::to_string(lo) + " " + std::to_string(hi));
}
inline void onRumbleTriggers(uint16_t c, uint16_t l, uint16_t r)
{
    rec.call("triggers " + std::to_string(c) + " " + std::to_string(l) + " " + std::to_string(r));
}
// The recorded order is controller, type, rate, while the message carries the rate first: payload
// 1, 0, 0xF4, 0x01, 2 is recorded as "motion 1 2 500", since 0x01F4 is 500.
inline void onMotion(uint16_t c, uint8_t type, uint16_t rate)
{
    rec.call("motion " + std::to_string(c) + " " + std::to_string(type) + " " + std::to_string(rate));
}
inline void onLed(uint16_t c, uint8_t r, uint8_t g, uint8_t b)
{
    rec.call("led " + std::to_string(c) + " " + std::to_string(r) + " " + std::to_string(g) + " " +
             std::to_string(b));
}
// Reads ten bytes from each of left and right, so both must point at that many. With two bytes of
// controller number, one of flags and two trigger types this makes up the 25-byte message the
// tests send.
inline void onAdaptive(uint16_t c, uint8_t flags, uint8_t tl, uint8_t tr, uint8_t* left, uint8_t* right)
{
    std::string text = "adaptive " + std::to_string(c) + " " + std::to_string(flags) + " " +
                       std::to_string(tl) + " " + std::to_string(tr);
    for (int i = 0; i < 10; i++) {
        text += " " + std::to_string(left[i]);
    }
    for (int i = 0; i < 10; i++) {
        text += " " + std::to_string(right[i]);
    }
    rec.call(text);
}
inline void onHdr(bool enabled) { rec.call(std::string("hdr ") + (enabled ? "1" : "0")); }
inline void onTerminated(int code) { rec.call("terminated " + std::to_string(code)); }
inline void onStatus(int status) { rec.call("status " + std::to_string(status)); }

// Library globals for one connection to a host of the given version, with
// the recorder as the callback table.
inline void setUpConnectionGlobals(const char* appVersion, uint32_t encryptionFeatures)
{
    CONNECTION_CALLBACKS cl;
    // The local struct starts out uninitialised, so the initializer has to come before the
    // handlers are assigned.
    CsInitializeConnectionCallbacks(&cl);
    cl.logMessage = onLog;
    cl.rumble = onRumble;
    cl.rumbleTriggers = onRumbleTriggers;
    cl.setMotionEventState = onMotion;
    cl.setControllerLED = onLed;
    cl.setAdaptiveTriggers = onAdaptive;
    cl.setHdrMode = onHdr;
    cl.connectionTerminated = onTerminated;
    cl.connectionStatusUpdate = onStatus;
    fixupMissingCallbacks(nullptr, nullptr, &cl, &Conn.videoCallbacks, &Conn.audioCallbacks, &Conn.listenerCallbacks);
    int quad[4];
    extractVersionQuadFromString(appVersion, quad);
    HostProfile = computeHostProfile(quad);
    resetConnectionState();
    // Set after resetConnectionState so that the reset cannot undo it; tests likewise make their
    // own changes to the globals after this function.
    RtspState.learned.encryptionFeaturesEnabled = encryptionFeatures;
    memcpy(Conn.streamConfig.riKey, kKey, sizeof(kKey));
    Conn.negotiatedVideoFormat = VIDEO_H264;
}

inline void putLe16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

inline void putLe32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Needs four readable bytes. The top byte is widened to unsigned before the shift, because 0x80 or
// more shifted by 24 would not fit a signed int.
inline uint32_t getLe32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The unencrypted form: type and payload with no length between them, unlike the plaintext inside
// an envelope.
inline Bytes message(uint16_t type, const Bytes& payload)
{
    Bytes b;
    putLe16(b, type);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Fills a buffer that must hold 16 bytes and returns how many of them form the IV. With v2 that is
// 12: the sequence in bytes 0 to 3, zeros, then the sender's letter and 'C', so equal sequence
// numbers in the two directions still give different IVs. Otherwise it is 16, with just the low
// byte of the sequence in front and fromHost unused: 0x101 gives the same IV as 1.
inline int makeIv(unsigned char* iv, uint32_t sequence, bool v2, bool fromHost)
{
    memset(iv, 0, 16);
    if (v2) {
        memcpy(iv, &sequence, 4);
        iv[10] = fromHost ? 'H' : 'C';
        iv[11] = 'C';
        return 12;
    }
    iv[0] = static_cast<unsigned char>(sequence);
    return 16;
}

// The envelope a host puts around one message, with the length inside it
// stated as innerLength (a forged one when it differs from the payload's).
inline Bytes hostSealWithInnerLength(uint32_t sequence, bool v2, uint16_t type, const Bytes& payload,
                                     uint16_t innerLength, const unsigned char* key = kKey)
{
    Bytes plain;
    putLe16(plain, type);
    putLe16(plain, innerLength);
    plain.insert(plain.end(), payload.begin(), payload.end());

    unsigned char iv[16];
    int ivLength = makeIv(iv, sequence, v2, true);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes cipher(plain.size());
    unsigned char tag[16];
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    // GCM assumes a 12-byte IV, so the length must be set after the cipher is chosen and before
    // key and IV are given, or the 16-byte form would be misread.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv);
    EVP_EncryptUpdate(ctx, cipher.data(), &n, plain.data(), static_cast<int>(plain.size()));
    // GCM adds no bytes here, but this call completes the tag, which can be fetched only
    // afterwards.
    EVP_EncryptFinal_ex(ctx, cipher.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);

    Bytes out;
    putLe16(out, 0x0001);
    // Counts all that follows these first four bytes: sequence 4, tag 16, inner type and length 4,
    // then the payload. A 4-byte payload gives 28 in a packet of 32 bytes. It stays true even when
    // innerLength is forged.
    putLe16(out, static_cast<uint16_t>(payload.size() + 24));
    putLe32(out, sequence);
    out.insert(out.end(), tag, tag + 16);
    out.insert(out.end(), cipher.begin(), cipher.end());
    return out;
}

// The envelope a host puts around one message.
inline Bytes hostSeal(uint32_t sequence, bool v2, uint16_t type, const Bytes& payload, const unsigned char* key = kKey)
{
    return hostSealWithInnerLength(sequence, v2, type, payload, static_cast<uint16_t>(payload.size()), key);
}

// Opens a client envelope: the sequence number, type and payload, or false.
inline bool clientOpen(const Bytes& packet, bool v2, uint32_t* sequence, uint16_t* type, Bytes* payload)
{
    // The smallest envelope, with an empty payload, is 4 + 4 + 16 + 4 = 28 bytes; this also makes
    // the fixed offsets below readable.
    if (packet.size() < 28 || packet[0] != 0x01 || packet[1] != 0x00) {
        return false;
    }
    uint16_t length = packet[2] | (packet[3] << 8);
    if (length + 4u != packet.size()) {
        return false;
    }
    *sequence = getLe32(&packet[4]);
    unsigned char iv[16];
    int ivLength = makeIv(iv, *sequence, v2, false);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes plain(packet.size() - 24);
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr);
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, kKey, iv);
    EVP_DecryptUpdate(ctx, plain.data(), &n, &packet[24], static_cast<int>(plain.size()));
    // The expected tag has to be in place before the final call, which compares it. The cast is
    // needed because the control function takes a non-const pointer.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(&packet[8]));
    bool ok = EVP_DecryptFinal_ex(ctx, plain.data() + n, &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The decrypted bytes count only once the tag matched and the inner length covers exactly the
    // rest. Type and payload stay untouched on failure, but the sequence has already been written.
    if (!ok || plain.size() < 4 || static_cast<size_t>(plain[2] | (plain[3] << 8)) + 4 != plain.size()) {
        return false;
    }
    *type = static_cast<uint16_t>(plain[0] | (plain[1] << 8));
    payload->assign(plain.begin() + 4, plain.end());
    return true;
}

inline std::string hex(const Bytes& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t v : b) {
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    // An empty packet becomes "-" so that it still fills a field in the space-separated line;
    // unhex turns it back.
    return out.empty() ? "-" : out;
}

inline Bytes unhex(const std::string& text)
{
    Bytes out;
    if (text == "-") {
        return out;
    }
    // Takes digits in pairs and ignores an odd one at the end; a pair that does not start as a hex
    // number makes stoul throw.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The upstream-ENet control host, driven over its stdin and stdout.
class HostProcess : public linetest::LineProcess {
public:
    HostProcess() : LineProcess(CONTROL_HOST_PATH) {}

    // The default flags value 1 is ENet's reliable flag.
    void send(uint8_t channel, const Bytes& packet, uint32_t flags = 1)
    {
        command("send " + std::to_string(channel) + " " + std::to_string(flags) + " " + hex(packet));
    }

    // The next received packet: channel, flags and bytes.
    bool receive(int* channel, Bytes* bytes, int timeoutMs = 10000, uint32_t* flags = nullptr)
    {
        std::string line;
        if (!take("RECEIVE ", line, timeoutMs)) {
            return false;
        }
        char data[70000];
        unsigned ch = 0, fl = 0;
        // The width leaves room for the terminator in data and allows 34999 packet bytes at two
        // digits each. All three fields must be read before any output is written.
        if (sscanf(line.c_str(), "RECEIVE %u %u %69999s", &ch, &fl, data) != 3) {
            return false;
        }
        *channel = static_cast<int>(ch);
        if (flags != nullptr) {
            *flags = fl;
        }
        *bytes = unhex(data);
        return true;
    }
};

// Points the library's remote address at IPv4 loopback.
inline void pointAtLoopback()
{
    struct sockaddr_in remote = {};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Clears the whole address field first, as an IPv4 address may fill only part of it. The port
    // inside stays zero; the control port is kept separately in Conn.
    memset(&Conn.remoteAddr, 0, sizeof(Conn.remoteAddr));
    memcpy(&Conn.remoteAddr, &remote, sizeof(remote));
    Conn.addrLen = sizeof(remote);
}

// Has a freshly started host listen on loopback and points the library's
// control port and remote address at it, with no local address.
inline bool listenOnLoopback(HostProcess& host)
{
    std::string line;
    // The host's READY line is consumed before the listen command is sent, so the host must not
    // have been read from earlier.
    if (!host.started() || !host.take("READY", line)) {
        return false;
    }
    host.command("listen 127.0.0.1");
    if (!host.take("LISTENING ", line)) {
        return false;
    }
    // "LISTENING " is ten characters long, so "LISTENING 40000" yields port 40000.
    Conn.controlPortNumber = static_cast<uint16_t>(std::stoul(line.substr(10)));
    pointAtLoopback();
    memset(&Conn.localAddr, 0, sizeof(Conn.localAddr));
    Conn.localAddrLen = 0;
    return true;
}

} // namespace controltest
