// Shared pieces of the input stream tests: a controllable clock for the
// sender, the host's side of both input encryptions (on OpenSSL directly, so
// the client's crypto is never checked against itself) and packet builders.
#pragma once

#include "../control/ControlTestSupport.h"
#include "InputStream.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <initializer_list>
#include <mutex>

namespace inputtest {

using controltest::Bytes;

inline const unsigned char kIv[16] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17,
                                      0x28, 0x39, 0x4A, 0x5B, 0x6C, 0x7D, 0x8E, 0x9F};

// The sender's clock. Time stands still unless the sender sleeps (a sleep
// moves it on by the time asked) or the test advances it. While held, a
// sleep blocks until released: the sender then sits inside a rate-limit
// pause with one packet in hand, and whatever the test queues meanwhile
// waits behind it.
class FakeClock {
public:
    static FakeClock& get()
    {
        static FakeClock clock;
        return clock;
    }

    void install()
    {
        std::lock_guard<std::mutex> g(lock_);
        now_ = 1000;
        held_ = false;
        sleeping_ = false;
        sleeps_.clear();
        PltSetClockForTesting([] { return get().now(); }, [](int ms) { get().sleep(ms); });
    }

    static void uninstall() { PltSetClockForTesting(nullptr, nullptr); }

    uint64_t now()
    {
        std::lock_guard<std::mutex> g(lock_);
        return now_;
    }

    void advance(uint64_t ms)
    {
        std::lock_guard<std::mutex> g(lock_);
        now_ += ms;
    }

    void hold()
    {
        std::lock_guard<std::mutex> g(lock_);
        held_ = true;
    }

    void release()
    {
        std::lock_guard<std::mutex> g(lock_);
        held_ = false;
        changed_.notify_all();
    }

    // Waits until the sender sleeps (and, when held, is blocked there).
    bool waitUntilSleeping(int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return sleeping_; });
    }

    std::vector<int> sleeps()
    {
        std::lock_guard<std::mutex> g(lock_);
        return sleeps_;
    }

private:
    void sleep(int ms)
    {
        std::unique_lock<std::mutex> g(lock_);
        sleeps_.push_back(ms);
        sleeping_ = true;
        changed_.notify_all();
        changed_.wait(g, [&] { return !held_; });
        now_ += static_cast<uint64_t>(ms);
        sleeping_ = false;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t now_ = 1000;
    bool held_ = false;
    bool sleeping_ = false;
    std::vector<int> sleeps_;
};

// One input packet: big-endian size, little-endian magic, payload.
inline Bytes pktBytes(uint32_t magic, const Bytes& payload)
{
    Bytes b;
    uint32_t size = 4 + static_cast<uint32_t>(payload.size());
    for (int i = 3; i >= 0; i--) {
        b.push_back(static_cast<uint8_t>(size >> (8 * i)));
    }
    controltest::putLe32(b, magic);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline Bytes pkt(uint32_t magic, std::initializer_list<uint8_t> payload)
{
    return pktBytes(magic, Bytes(payload));
}

inline void putF32(Bytes& b, float v)
{
    uint32_t bits;
    memcpy(&bits, &v, 4);
    controltest::putLe32(b, bits);
}

inline void putBe16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// The 26-byte gamepad state.
inline Bytes gamepad(uint32_t magic, uint16_t slot, uint16_t mask, uint16_t low, uint8_t lt, uint8_t rt, int16_t lx,
                     int16_t ly, int16_t rx, int16_t ry, uint16_t high)
{
    Bytes p;
    controltest::putLe16(p, 0x1A);
    controltest::putLe16(p, slot);
    controltest::putLe16(p, mask);
    controltest::putLe16(p, 0x14);
    controltest::putLe16(p, low);
    p.push_back(lt);
    p.push_back(rt);
    for (int16_t v : {lx, ly, rx, ry}) {
        controltest::putLe16(p, static_cast<uint16_t>(v));
    }
    controltest::putLe16(p, 0x9C);
    controltest::putLe16(p, high);
    controltest::putLe16(p, 0x55);
    return pktBytes(magic, p);
}

inline Bytes position(int16_t x, int16_t y, int16_t w, int16_t h)
{
    Bytes p;
    putBe16(p, static_cast<uint16_t>(x));
    putBe16(p, static_cast<uint16_t>(y));
    putBe16(p, 0);
    putBe16(p, static_cast<uint16_t>(w - 1));
    putBe16(p, static_cast<uint16_t>(h - 1));
    return pktBytes(5, p);
}

inline Bytes relative(uint32_t magic, int16_t dx, int16_t dy)
{
    Bytes p;
    putBe16(p, static_cast<uint16_t>(dx));
    putBe16(p, static_cast<uint16_t>(dy));
    return pktBytes(magic, p);
}

inline Bytes scroll(uint32_t magic, int16_t amount)
{
    Bytes p;
    putBe16(p, static_cast<uint16_t>(amount));
    putBe16(p, static_cast<uint16_t>(amount));
    controltest::putLe16(p, 0);
    return pktBytes(magic, p);
}

inline uint32_t be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// The host's side of the input encryption: the CBC chain runs on across
// packets from riIv; GCM takes the next IV from the end of every ciphertext
// of 16 bytes or more.
class InputOpener {
public:
    enum Kind { Cbc, Gcm };

    InputOpener(Kind kind, const unsigned char* key = controltest::kKey) : kind_(kind)
    {
        memcpy(key_, key, 16);
        memcpy(iv_, kIv, 16);
        if (kind == Cbc) {
            cbc_ = EVP_CIPHER_CTX_new();
            EVP_DecryptInit_ex(cbc_, EVP_aes_128_cbc(), nullptr, key_, iv_);
            EVP_CIPHER_CTX_set_padding(cbc_, 0);
        }
    }
    ~InputOpener()
    {
        if (cbc_ != nullptr) {
            EVP_CIPHER_CTX_free(cbc_);
        }
    }
    InputOpener(const InputOpener&) = delete;
    InputOpener& operator=(const InputOpener&) = delete;

    // One wire form in, the input packet out (padding removed by its size
    // field). Fails the calling test on anything malformed.
    bool open(const Bytes& wire, Bytes* packet)
    {
        if (wire.size() < 4 || be32(wire.data()) + 4 != wire.size()) {
            ADD_FAILURE() << "wire length field " << (wire.size() >= 4 ? be32(wire.data()) : 0) << " for "
                          << wire.size() << " bytes";
            return false;
        }
        Bytes plain;
        if (kind_ == Cbc) {
            size_t length = wire.size() - 4;
            if (length == 0 || length % 16 != 0) {
                ADD_FAILURE() << "CBC ciphertext of " << length << " bytes";
                return false;
            }
            plain.resize(length);
            int n = 0;
            EVP_DecryptUpdate(cbc_, plain.data(), &n, wire.data() + 4, static_cast<int>(length));
            if (n != static_cast<int>(length)) {
                ADD_FAILURE() << "CBC decrypt gave " << n;
                return false;
            }
        }
        else {
            size_t length = wire.size() - 20;
            if (wire.size() < 20) {
                ADD_FAILURE() << "GCM wire form too short";
                return false;
            }
            plain.resize(length);
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            int n = 0;
            EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key_, iv_);
            EVP_DecryptUpdate(ctx, plain.data(), &n, wire.data() + 20, static_cast<int>(length));
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(wire.data() + 4));
            bool ok = EVP_DecryptFinal_ex(ctx, plain.data() + n, &n) == 1;
            EVP_CIPHER_CTX_free(ctx);
            if (!ok) {
                ADD_FAILURE() << "GCM tag check failed";
                return false;
            }
            if (be32(wire.data()) >= 32) {
                memcpy(iv_, wire.data() + wire.size() - 16, 16);
            }
        }
        if (plain.size() < 8 || be32(plain.data()) + 4 > plain.size()) {
            ADD_FAILURE() << "decrypted packet has a bad size field";
            return false;
        }
        size_t packetLength = be32(plain.data()) + 4;
        // CBC pads to the block with bytes of the padding's length.
        for (size_t i = packetLength; i < plain.size(); i++) {
            if (plain[i] != plain.size() - packetLength) {
                ADD_FAILURE() << "padding byte " << int(plain[i]) << " for " << plain.size() - packetLength;
                break;
            }
        }
        packet->assign(plain.begin(), plain.begin() + static_cast<long>(packetLength));
        return true;
    }

private:
    Kind kind_;
    unsigned char key_[16];
    unsigned char iv_[16];
    EVP_CIPHER_CTX* cbc_ = nullptr;
};

// Library globals of one connection (recorder callbacks, riKey and riIv).
inline void setUpInputGlobals(const char* version, uint32_t features)
{
    controltest::rec.reset();
    controltest::setUpConnectionGlobals(version, 0);
    memcpy(Conn.streamConfig.riIv, kIv, sizeof(kIv));
    Conn.sunshineFeatureFlags = features;
}

} // namespace inputtest
