// Message ciphers against independent implementations: the openssl command
// line for AES-128-CBC and Python's cryptography module for AES-128-GCM.
#include "PlatformCrypto.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Writes two lower-case digits per byte, high half first, so 12 becomes "0c". The Python peer's
// answers are compared with this text as strings, so the letter case matters.
std::string toHex(const Bytes& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : data) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Reverses hexOrDash: "-" gives no bytes, and so does an empty string. The i + 1 bound drops an
// odd last digit, and std::stoi throws on a pair such as "zz".
Bytes fromHex(const std::string& text)
{
    Bytes data;
    if (text == "-") {
        return data;
    }
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        data.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return data;
}

// An empty field would vanish between the spaces of a request line and shift the ones after it, so
// empty data is written as "-".
std::string hexOrDash(const Bytes& data)
{
    return data.empty() ? "-" : toHex(data);
}

// Draws on the library's own generator, so each run has new keys and IVs. A failure is recorded,
// but the buffer is returned all the same.
Bytes randomBytes(size_t n)
{
    Bytes data(n);
    EXPECT_EQ(PltGenerateRandomData(data.data(), static_cast<int>(n)), 0);
    return data;
}

// Repeatable data in which each byte is 7 more than the one before, modulo 256: pattern(3, 250) is
// 250, 1, 8. As 7 and 256 share no factor, values repeat only after 256 bytes, so swapped or
// shifted blocks show up in a comparison.
Bytes pattern(size_t n, unsigned char seed)
{
    Bytes data(n);
    for (size_t i = 0; i < n; i++) {
        data[i] = static_cast<unsigned char>(seed + i * 7);
    }
    return data;
}

// The process id keeps test processes running side by side from overwriting each other's files.
// Within one process a name is used again by the next call.
std::string tempPath(const char* name)
{
    return "/tmp/qv-crypto-" + std::to_string(getpid()) + "-" + name;
}

// openssl enc -aes-128-cbc on data; nopad leaves PKCS#7 padding off.
Bytes opensslCbc(const Bytes& key, const Bytes& iv, const Bytes& data, bool nopad, bool decrypt = false)
{
    std::string in = tempPath("in");
    std::string out = tempPath("out");
    {
        // The inner scope closes the file, which flushes it before openssl opens it.
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // With -K and -iv the key and IV are used as given: openssl derives nothing from a password
    // and writes no salt header, so the output is the bare ciphertext.
    std::string command = "openssl enc -aes-128-cbc" + std::string(decrypt ? " -d" : "") +
                          (nopad ? " -nopad" : "") + " -K " + toHex(key) + " -iv " + toHex(iv) +
                          " -in " + in + " -out " + out + " 2>&1";
    int status = system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    std::ifstream f(out, std::ios::binary);
    Bytes result((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    unlink(in.c_str());
    unlink(out.c_str());
    return result;
}

// Sends request lines to the Python AES-GCM peer and returns its answer lines.
std::vector<std::string> askGcmPeer(const std::vector<std::string>& requests)
{
    std::string in = tempPath("gcm-requests");
    {
        std::ofstream f(in);
        for (const auto& r : requests) {
            f << r << "\n";
        }
    }
    // The peer script sits beside this file.
    std::string script = __FILE__;
    // Keeps the directory part with its slash. Without a slash in the path, find_last_of gives
    // npos, npos + 1 wraps to 0, and the bare script name is left.
    script = script.substr(0, script.find_last_of('/') + 1) + "aesgcm_peer.py";
    // QV_SOURCE_DIR takes precedence when set, for runs where the path compiled in through
    // __FILE__ does not lead to the sources.
    if (const char* source = getenv("QV_SOURCE_DIR")) {
        script = std::string(source) + "/tests/protocol/aesgcm_peer.py";
    }
    std::string command = "/usr/bin/python3 " + script + " < " + in;
    std::vector<std::string> answers;
    FILE* p = popen(command.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (p != nullptr) {
        // An answer has to fit in 8191 characters including its line break, or fgets would deliver
        // it in pieces and the count below would be off. Hex takes two characters per byte.
        char line[8192];
        while (fgets(line, sizeof(line), p) != nullptr) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
                s.pop_back();
            }
            answers.push_back(s);
        }
        // pclose waits for the script and returns its exit status, so a script that failed after
        // printing some answers is noticed too.
        EXPECT_EQ(pclose(p), 0) << command;
    }
    unlink(in.c_str());
    // Callers match answers to requests by index, so a missing line would shift the ones after it.
    EXPECT_EQ(answers.size(), requests.size()) << "the Python peer answered short";
    return answers;
}

// Lets the unique_ptr release the context on each way out of a test, including the early return of
// a failed ASSERT.
struct ContextDeleter {
    void operator()(PLT_CRYPTO_CONTEXT* ctx) const { PltDestroyCryptoContext(ctx); }
};
using Context = std::unique_ptr<PLT_CRYPTO_CONTEXT, ContextDeleter>;

Context newContext()
{
    Context ctx(PltCreateCryptoContext());
    EXPECT_NE(ctx, nullptr);
    // An uninitialized context takes its key and IV from the first message even when
    // CRYPTO_FLAG_RESET is not given; many tests below start a chain with flags 0 on that ground.
    EXPECT_FALSE(ctx->initialized);
    return ctx;
}

// Encrypts into a heap buffer of exactly `capacity` bytes, so an overrun would
// be an AddressSanitizer report rather than silent damage.
bool encrypt(PLT_CRYPTO_CONTEXT* ctx, int algorithm, int flags, const Bytes& key, const Bytes& iv,
             Bytes* tag, const Bytes& plaintext, size_t capacity, Bytes* out)
{
    Bytes buffer(capacity);
    // Starts at -1, so a call that reports success without setting the length fails the check
    // below.
    int written = -1;
    // A null tag, as the CBC chain tests pass, becomes a null pointer with length 0. For GCM the
    // tag is an output, and the vector's size on entry says how many bytes to produce.
    unsigned char* tagData = tag != nullptr ? tag->data() : nullptr;
    int tagLength = tag != nullptr ? static_cast<int>(tag->size()) : 0;
    bool ok = PltEncryptMessage(ctx, algorithm, flags, key.data(), static_cast<int>(key.size()),
                                iv.data(), static_cast<int>(iv.size()), tagData, tagLength,
                                plaintext.data(), static_cast<int>(plaintext.size()),
                                buffer.data(), static_cast<int>(capacity), &written);
    // On failure *out keeps its earlier content, so a caller has to look at the result first.
    if (ok) {
        EXPECT_GE(written, 0);
        EXPECT_LE(static_cast<size_t>(written), capacity);
        buffer.resize(static_cast<size_t>(written));
        *out = buffer;
    }
    return ok;
}

// The counterpart of encrypt with the tag as input: an empty one is passed as null with length 0,
// as the CBC tests need. The buffer has exactly the given capacity here too, and out is replaced
// only on success.
bool decrypt(PLT_CRYPTO_CONTEXT* ctx, int algorithm, int flags, const Bytes& key, const Bytes& iv,
             const Bytes& tag, const Bytes& ciphertext, size_t capacity, Bytes* out)
{
    Bytes buffer(capacity);
    int written = -1;
    bool ok = PltDecryptMessage(ctx, algorithm, flags, key.data(), static_cast<int>(key.size()),
                                iv.data(), static_cast<int>(iv.size()),
                                tag.empty() ? nullptr : tag.data(), static_cast<int>(tag.size()),
                                ciphertext.data(), static_cast<int>(ciphertext.size()),
                                buffer.data(), static_cast<int>(capacity), &written);
    if (ok) {
        EXPECT_GE(written, 0);
        EXPECT_LE(static_cast<size_t>(written), capacity);
        buffer.resize(static_cast<size_t>(written));
        *out = buffer;
    }
    return ok;
}

Bytes concat(const Bytes& a, const Bytes& b)
{
    Bytes c = a;
    c.insert(c.end(), b.begin(), b.end());
    return c;
}

// ---------------------------------------------------------------------------
// AES-128-CBC against the openssl command line

TEST(PlatformCryptoCbc, ChainWithoutResetEqualsOneEncryptionOfBoth)
{
    // Both lengths are whole blocks (2 and 3 of 16 bytes), so nothing is held back and each output
    // is as long as its input.
    Bytes key = randomBytes(16), iv = randomBytes(16);
    Bytes first = pattern(32, 1), second = pattern(48, 99);
    Context ctx = newContext();

    Bytes c1, c2;
    ASSERT_TRUE(encrypt(ctx.get(), CRYPTO_AES_128_CBC, 0, key, iv, nullptr, first, 32, &c1));
    // A different IV without RESET must be ignored: the chain continues.
    Bytes otherIv = randomBytes(16);
    ASSERT_TRUE(encrypt(ctx.get(), CRYPTO_AES_128_CBC, 0, key, otherIv, nullptr, second, 48, &c2));

    // In CBC each block depends on the ciphertext before it. The two parts can equal one run over
    // all 80 bytes only if the second message continued from the last block of the first.
    EXPECT_EQ(concat(c1, c2), opensslCbc(key, iv, concat(first, second), true));
}

// Input packets: each one padded to the block, the chain running on across
// them. And unaligned messages without padding: the cipher holds the tail back
// for the next one, whose output (and room needed) grows by it.
TEST(PlatformCryptoCbc, ChainsAcrossUnalignedMessages)
{
    Bytes key = randomBytes(16), iv = randomBytes(16);
    Bytes a = pattern(20, 1), b = pattern(5, 2), c = pattern(16, 3);

    Context padded = newContext();
    Bytes ca, cb, cc;
    // The capacities are exactly the padded lengths: 20 bytes become 32, 5 become 16, and 16 stay
    // 16.
    ASSERT_TRUE(encrypt(padded.get(), CRYPTO_AES_128_CBC, CRYPTO_FLAG_PAD_TO_BLOCK, key, iv, nullptr,
                        a, 32, &ca));
    ASSERT_TRUE(encrypt(padded.get(), CRYPTO_AES_128_CBC, CRYPTO_FLAG_PAD_TO_BLOCK, key, iv, nullptr,
                        b, 16, &cb));
    ASSERT_TRUE(encrypt(padded.get(), CRYPTO_AES_128_CBC, CRYPTO_FLAG_PAD_TO_BLOCK, key, iv, nullptr,
                        c, 16, &cc));
    // Spells out the expected padding, each added byte holding the number added: 20 + 12 = 32 and
    // 5 + 11 = 16. openssl then encrypts all 64 bytes in one run without padding of its own.
    Bytes reference = concat(a, Bytes(12, 12));
    reference = concat(reference, concat(b, Bytes(11, 11)));
    reference = concat(reference, c);
    EXPECT_EQ(concat(concat(ca, cb), cc), opensslCbc(key, iv, reference, true));

    // 20 bytes give one block and hold 4; 28 more complete two blocks, which
    // need 32 bytes of room although only 28 went in.
    Context plain = newContext();
    Bytes p1 = pattern(20, 7), p2 = pattern(28, 8), o1, o2;
    ASSERT_TRUE(encrypt(plain.get(), CRYPTO_AES_128_CBC, 0, key, iv, nullptr, p1, 16, &o1));
    ASSERT_EQ(o1.size(), 16u);
    // One byte short, so refused. The refusal must leave the 4 held bytes and the chain as they
    // were, because the same message is repeated on this context with enough room.
    EXPECT_FALSE(encrypt(plain.get(), CRYPTO_AES_128_CBC, 0, key, iv, nullptr, p2, 31, &o2));
    ASSERT_TRUE(encrypt(plain.get(), CRYPTO_AES_128_CBC, 0, key, iv, nullptr, p2, 32, &o2));
    EXPECT_EQ(concat(o1, o2), opensslCbc(key, iv, concat(p1, p2), true));
}

// CRYPTO_FLAG_RESET makes the second message take the IV passed with it, where without the flag it
// would be ignored and the chain would run on. Each message must therefore match an openssl run of
// its own.
TEST(PlatformCryptoCbc, ResetStartsANewChainWithTheNewIv)
{
    Bytes key = randomBytes(16), iv1 = randomBytes(16), iv2 = randomBytes(16);
    Bytes first = pattern(16, 3), second = pattern(32, 5);
    Context ctx = newContext();

    Bytes c1, c2;
    ASSERT_TRUE(encrypt(ctx.get(), CRYPTO_AES_128_CBC, 0, key, iv1, nullptr, first, 16, &c1));
    ASSERT_TRUE(encrypt(ctx.get(), CRYPTO_AES_128_CBC, CRYPTO_FLAG_RESET, key, iv2, nullptr, second,
                        32, &c2));
    EXPECT_EQ(c1, opensslCbc(key, iv1, first, true));
    EXPECT_EQ(c2, opensslCbc(key, iv2, second, true));
}

// PAD_TO_BLOCK fills with the count of added bytes and adds nothing to an
// aligned length; FINISH adds PKCS#7 padding (a whole block when aligned).
TEST(PlatformCryptoCbc, PaddingMatchesOpenssl)
{
    // opensslPkcs7 tells who pads the reference: openssl itself, or the test by hand. In the
    // second case expectedLength - length is both the number of padding bytes and their value.
    struct Case {
        size_t length;
        int flags;
        size_t expectedLength;
        bool opensslPkcs7;
    };
    // Length 32 appears with both flags to show where they differ: PAD_TO_BLOCK leaves it at 32,
    // while FINISH adds a whole block and gives 48.
    const Case cases[] = {
        {20, CRYPTO_FLAG_PAD_TO_BLOCK, 32, false},
        {32, CRYPTO_FLAG_PAD_TO_BLOCK, 32, false},
        {1, CRYPTO_FLAG_PAD_TO_BLOCK, 16, false},
        {20, CRYPTO_FLAG_FINISH, 32, true},
        {32, CRYPTO_FLAG_FINISH, 48, true},
    };
    Bytes key = randomBytes(16), iv = randomBytes(16);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << " flags " << c.flags);
        Context ctx = newContext();
        // The caller's plaintext sits in a larger buffer whose spare bytes must
        // not be touched: the padding is not written into it.
        Bytes buffer = pattern(c.length + 16, 11);
        // Sixteen spare bytes are as many as either kind of padding can add, so padding written
        // behind the plaintext would land on this filler and be seen.
        std::fill(buffer.begin() + static_cast<long>(c.length), buffer.end(), 0xEE);
        Bytes plaintext(buffer.begin(), buffer.begin() + static_cast<long>(c.length));

        Bytes cipher(64);
        int written = -1;
        ASSERT_TRUE(PltEncryptMessage(ctx.get(), CRYPTO_AES_128_CBC, c.flags, key.data(), 16,
                                      iv.data(), 16, nullptr, 0, buffer.data(),
                                      static_cast<int>(c.length), cipher.data(),
                                      static_cast<int>(cipher.size()), &written));
        ASSERT_EQ(static_cast<size_t>(written), c.expectedLength);
        cipher.resize(static_cast<size_t>(written));
        for (size_t i = c.length; i < buffer.size(); i++) {
            ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " of the caller's buffer was written";
        }

        Bytes reference;
        if (c.opensslPkcs7) {
            reference = opensslCbc(key, iv, plaintext, false);
        }
        else {
            Bytes padded = plaintext;
            // For length 20 and expected 32, twelve bytes of value 12 are appended; for length 32
            // the difference is 0 and the plaintext stays as it is.
            size_t added = c.expectedLength - c.length;
            padded.insert(padded.end(), added, static_cast<unsigned char>(added));
            reference = opensslCbc(key, iv, padded, true);
        }
        EXPECT_EQ(cipher, reference);
    }
}

// Streams encrypt and decrypt in their packet buffers.
TEST(PlatformCryptoCbc, WorksInPlace)
{
    Bytes key = randomBytes(16), iv = randomBytes(16);
    Bytes plaintext = pattern(20, 31);
    Bytes buffer(32, 0xEE);
    std::copy(plaintext.begin(), plaintext.end(), buffer.begin());

    Context enc = newContext();
    int written = -1;
    // Source and destination are the same memory. The input is 20 bytes, but the output fills all
    // 32, so the buffer must have room for the padded length.
    ASSERT_TRUE(PltEncryptMessage(enc.get(), CRYPTO_AES_128_CBC, CRYPTO_FLAG_PAD_TO_BLOCK, key.data(),
                                  16, iv.data(), 16, nullptr, 0, buffer.data(), 20, buffer.data(),
                                  32, &written));
    ASSERT_EQ(written, 32);
    Bytes padded = plaintext;
    padded.insert(padded.end(), 12, 0x0C);
    EXPECT_EQ(buffer, opensslCbc(key, iv, padded, true));

    // Twelve bytes of 12 are also valid PKCS#7 padding, which FINISH removes.
    Context dec = newContext();
    ASSERT_TRUE(PltDecryptMessage(dec.get(), CRYPTO_AES_128_CBC, CRYPTO_FLAG_RESET | CRYPTO_FLAG_FINISH,
                                  key.data(), 16, iv.data(), 16, nullptr, 0, buffer.data(), 32,
                                  buffer.data(), 32, &written));
    ASSERT_EQ(written, 20);
    // FINISH removed the twelve padding bytes, so only the first 20 bytes count as plaintext; what
    // is left behind them is not compared.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 20), plaintext);
}

// Decrypts ciphertext the library did not make: openssl pads the 37 bytes with 11 more to 48. Then
// it checks that a padding error is reported and does not spoil the context for a later message
// that starts with RESET.
TEST(PlatformCryptoCbc, DecryptsOpensslOutputAndRefusesBadPadding)
{
    Bytes key = randomBytes(16), iv = randomBytes(16);
    Bytes plaintext = pattern(37, 21);
    Bytes cipher = opensslCbc(key, iv, plaintext, false);
    ASSERT_EQ(cipher.size(), 48u);

    Context ctx = newContext();
    Bytes out;
    ASSERT_TRUE(decrypt(ctx.get(), CRYPTO_AES_128_CBC, CRYPTO_FLAG_RESET | CRYPTO_FLAG_FINISH, key,
                        iv, {}, cipher, cipher.size(), &out));
    EXPECT_EQ(out, plaintext);

    // A plaintext whose last byte is 0 has no valid PKCS#7 padding.
    Bytes badPadding = pattern(32, 9);
    badPadding.back() = 0;
    // Encrypted without openssl's padding, so the 0 really is the last byte FINISH looks at.
    // PKCS#7 allows only 1 to 16 there for this block size.
    Bytes badCipher = opensslCbc(key, iv, badPadding, true);
    EXPECT_FALSE(decrypt(ctx.get(), CRYPTO_AES_128_CBC, CRYPTO_FLAG_RESET | CRYPTO_FLAG_FINISH, key,
                         iv, {}, badCipher, badCipher.size(), &out));

    // The same context still works for the next message after the failure.
    ASSERT_TRUE(decrypt(ctx.get(), CRYPTO_AES_128_CBC, CRYPTO_FLAG_RESET | CRYPTO_FLAG_FINISH, key,
                        iv, {}, cipher, cipher.size(), &out));
    EXPECT_EQ(out, plaintext);
}

// ---------------------------------------------------------------------------
// AES-128-GCM against Python's cryptography module

TEST(PlatformCryptoGcm, InteroperatesWithPythonFor12And16ByteIvs)
{
    Bytes key = randomBytes(16);
    struct Message {
        Bytes iv;
        Bytes plaintext;
    };
    // Covers both IV lengths, a length that is no multiple of 16, and an empty message, which has
    // no ciphertext and is checked through its tag alone.
    std::vector<Message> ours = {{randomBytes(12), pattern(100, 1)},
                                 {randomBytes(16), pattern(33, 2)},
                                 {randomBytes(12), {}}};
    std::vector<Message> theirs = {{randomBytes(12), pattern(64, 3)},
                                   {randomBytes(16), pattern(17, 4)}};

    // Ours encrypted on one context with a new IV each and no RESET: the peer
    // sets up key and IV from scratch for every message.
    Context enc = newContext();
    std::vector<std::string> requests;
    for (const auto& m : ours) {
        Bytes tag(16), cipher;
        // With flags 0 GCM still takes the IV of each message, where CBC would ignore it. The
        // capacity is the plaintext length because GCM adds no padding and the tag goes to a
        // buffer of its own.
        ASSERT_TRUE(encrypt(enc.get(), CRYPTO_AES_128_GCM, 0, key, m.iv, &tag, m.plaintext,
                            m.plaintext.size(), &cipher));
        ASSERT_EQ(cipher.size(), m.plaintext.size());
        requests.push_back("dec " + toHex(key) + " " + toHex(m.iv) + " " + hexOrDash(cipher) + " " +
                           toHex(tag));
    }
    for (const auto& m : theirs) {
        requests.push_back("enc " + toHex(key) + " " + toHex(m.iv) + " " + hexOrDash(m.plaintext));
    }
    // One run of the script answers everything, ours first and then theirs, so answer ours.size()
    // + i belongs to theirs[i].
    std::vector<std::string> answers = askGcmPeer(requests);
    ASSERT_EQ(answers.size(), ours.size() + theirs.size());

    for (size_t i = 0; i < ours.size(); i++) {
        // The peer answers a "dec" request with the plaintext in hex, or "-" for the empty
        // message.
        EXPECT_EQ(answers[i], hexOrDash(ours[i].plaintext)) << "message " << i;
    }

    Context dec = newContext();
    for (size_t i = 0; i < theirs.size(); i++) {
        SCOPED_TRACE(testing::Message() << "peer message " << i);
        // An "enc" answer holds two words, the ciphertext and then the tag.
        std::istringstream fields(answers[ours.size() + i]);
        std::string cipherHex, tagHex;
        fields >> cipherHex >> tagHex;
        Bytes cipher = fromHex(cipherHex), tag = fromHex(tagHex);
        const Bytes& iv = theirs[i].iv;
        Bytes out;

        ASSERT_TRUE(decrypt(dec.get(), CRYPTO_AES_128_GCM, 0, key, iv, tag, cipher, cipher.size(), &out));
        EXPECT_EQ(out, theirs[i].plaintext);

        Bytes wrongTag = tag;
        // One flipped bit in the tag, the ciphertext or the key must be enough for a refusal,
        // since the tag depends on all three inputs.
        wrongTag[0] ^= 0x01;
        EXPECT_FALSE(decrypt(dec.get(), CRYPTO_AES_128_GCM, 0, key, iv, wrongTag, cipher,
                             cipher.size(), &out));
        Bytes altered = cipher;
        altered[altered.size() / 2] ^= 0x80;
        EXPECT_FALSE(decrypt(dec.get(), CRYPTO_AES_128_GCM, 0, key, iv, tag, altered,
                             altered.size(), &out));
        Bytes otherKey = key;
        otherKey[15] ^= 0x01;
        // RESET is passed so that the context takes up the other key in place of the one it was
        // set up with.
        EXPECT_FALSE(decrypt(dec.get(), CRYPTO_AES_128_GCM, CRYPTO_FLAG_RESET, otherKey, iv, tag,
                             cipher, cipher.size(), &out));
        // RESET with the right key puts the context back.
        ASSERT_TRUE(decrypt(dec.get(), CRYPTO_AES_128_GCM, CRYPTO_FLAG_RESET, key, iv, tag, cipher,
                            cipher.size(), &out));
        EXPECT_EQ(out, theirs[i].plaintext);
    }
}

// ---------------------------------------------------------------------------
// Output capacity: refused before anything is written

TEST(PlatformCryptoCapacity, TooSmallDestinationsAreRefused)
{
    Bytes key = randomBytes(16), iv16 = randomBytes(16), iv12 = randomBytes(12);
    // expected says whether the call must succeed. In the decryption cases length is that of the
    // ciphertext, not of the plaintext.
    struct Case {
        const char* name;
        int algorithm;
        int flags;
        size_t length;
        size_t capacity;
        bool expected;
    };
    // Each pair sits on either side of a limit: 20 bytes padded to the block need 32, and 32 bytes
    // with FINISH need 48 because a whole padding block is added.
    const Case encryptCases[] = {
        {"GCM exact", CRYPTO_AES_128_GCM, 0, 32, 32, true},
        {"GCM one short", CRYPTO_AES_128_GCM, 0, 32, 31, false},
        {"CBC padded 20 into 32", CRYPTO_AES_128_CBC, CRYPTO_FLAG_PAD_TO_BLOCK, 20, 32, true},
        {"CBC padded 20 into 31", CRYPTO_AES_128_CBC, CRYPTO_FLAG_PAD_TO_BLOCK, 20, 31, false},
        {"CBC finish 32 into 48", CRYPTO_AES_128_CBC, CRYPTO_FLAG_FINISH, 32, 48, true},
        {"CBC finish 32 into 47", CRYPTO_AES_128_CBC, CRYPTO_FLAG_FINISH, 32, 47, false},
    };
    for (const auto& c : encryptCases) {
        SCOPED_TRACE(c.name);
        // A new context per case, so neither an earlier key nor an earlier chain can affect the
        // result.
        Context ctx = newContext();
        // The tag is passed in the CBC cases too, and those with enough room must still succeed.
        Bytes tag(16), out;
        const Bytes& iv = c.algorithm == CRYPTO_AES_128_GCM ? iv12 : iv16;
        EXPECT_EQ(encrypt(ctx.get(), c.algorithm, c.flags, key, iv, &tag, pattern(c.length, 1),
                          c.capacity, &out),
                  c.expected);
    }

    const Case decryptCases[] = {
        {"GCM exact", CRYPTO_AES_128_GCM, 0, 100, 100, true},
        {"GCM one short", CRYPTO_AES_128_GCM, 0, 100, 99, false},
        {"CBC finish exact", CRYPTO_AES_128_CBC, CRYPTO_FLAG_RESET | CRYPTO_FLAG_FINISH, 48, 48, true},
        {"CBC finish one short", CRYPTO_AES_128_CBC, CRYPTO_FLAG_RESET | CRYPTO_FLAG_FINISH, 48, 47,
         false},
    };
    for (const auto& c : decryptCases) {
        SCOPED_TRACE(c.name);
        Context enc = newContext(), dec = newContext();
        const Bytes& iv = c.algorithm == CRYPTO_AES_128_GCM ? iv12 : iv16;
        Bytes tag(16), cipher, out;
        // With FINISH, 47 bytes get one padding byte and become the 48 the CBC cases name; GCM
        // keeps 100 bytes at 100.
        Bytes plaintext = pattern(c.algorithm == CRYPTO_AES_128_GCM ? c.length : c.length - 1, 2);
        // The room of 128 is ample for each case, so only the decryption below meets the capacity
        // limit.
        ASSERT_TRUE(encrypt(enc.get(), c.algorithm, c.flags, key, iv, &tag, plaintext, 128, &cipher));
        ASSERT_EQ(cipher.size(), c.length);
        // The 47-byte plaintext would fit in 47 bytes, yet that case must be refused: the room
        // asked for is the full ciphertext length of 48, as the padding is known only after
        // decryption.
        EXPECT_EQ(decrypt(dec.get(), c.algorithm, c.flags, key, iv, tag, cipher, c.capacity, &out),
                  c.expected);
        if (c.expected) {
            EXPECT_EQ(out, plaintext);
        }
    }
}

// An unfinished CBC decryption holds its last block back; the next message of
// the chain writes it out and needs room for it.
TEST(PlatformCryptoCapacity, ChainedCbcDecryptionCountsTheHeldBlock)
{
    Bytes key = randomBytes(16), iv = randomBytes(16);
    Bytes plaintext = pattern(64, 5);
    Bytes cipher = opensslCbc(key, iv, plaintext, true);
    // Splits the four blocks at a block border into two halves of 32 bytes.
    Bytes first(cipher.begin(), cipher.begin() + 32), second(cipher.begin() + 32, cipher.end());

    Context ctx = newContext();
    Bytes out1, out2;
    ASSERT_TRUE(decrypt(ctx.get(), CRYPTO_AES_128_CBC, 0, key, iv, {}, first, 32, &out1));
    // The held 16 bytes come on top of the 32 new ones, so a capacity equal to the message length
    // is too small here.
    EXPECT_FALSE(decrypt(ctx.get(), CRYPTO_AES_128_CBC, 0, key, iv, {}, second, 32, &out2));

    // Starts over on a new context, so the second half does not depend on what the refusal left
    // behind.
    Context again = newContext();
    ASSERT_TRUE(decrypt(again.get(), CRYPTO_AES_128_CBC, 0, key, iv, {}, first, 32, &out1));
    ASSERT_TRUE(decrypt(again.get(), CRYPTO_AES_128_CBC, 0, key, iv, {}, second, 48, &out2));
    // The first half yields 16 bytes and the second 32. The last 16 of the 64 stay held because no
    // call passes FINISH.
    EXPECT_EQ(concat(out1, out2), Bytes(plaintext.begin(), plaintext.begin() + 48));
}

// Each case has one unusable argument while the rest fit together, and 64 bytes of room for 16 of
// input rules out capacity as the reason for a refusal.
TEST(PlatformCryptoArguments, UnusableKeysIvsAndAlgorithmsAreRefused)
{
    Bytes key = randomBytes(16), shortKey = randomBytes(15), iv16 = randomBytes(16),
          iv12 = randomBytes(12), tag(16), out;
    Bytes plaintext = pattern(16, 1);
    struct Case {
        const char* name;
        int algorithm;
        const Bytes* key;
        const Bytes* iv;
    };
    // The unknown algorithm comes with a 16-byte key and a 16-byte IV, lengths that CBC accepts,
    // so the number 3 itself must cause the refusal.
    const Case cases[] = {
        {"15-byte key", CRYPTO_AES_128_GCM, &shortKey, &iv12},
        {"CBC with a 12-byte IV", CRYPTO_AES_128_CBC, &key, &iv12},
        {"unknown algorithm", 3, &key, &iv16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Context ctx = newContext();
        // A refused call gives the context no usable key, so the decryption after it still meets
        // an unprepared context and has to check the arguments itself.
        EXPECT_FALSE(encrypt(ctx.get(), c.algorithm, 0, *c.key, *c.iv, &tag, plaintext, 64, &out));
        EXPECT_FALSE(decrypt(ctx.get(), c.algorithm, 0, *c.key, *c.iv, tag, plaintext, 64, &out));
    }
}

TEST(PlatformCryptoRandom, ZeroMeansSuccess)
{
    // Both buffers start as zeros, so a generator that reports success without writing fails both
    // comparisons below. Two true 32-byte draws being equal is too unlikely to matter.
    Bytes a(32, 0), b(32, 0);
    ASSERT_EQ(PltGenerateRandomData(a.data(), 32), 0);
    ASSERT_EQ(PltGenerateRandomData(b.data(), 32), 0);
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(32, 0));
    // Zero bytes is a valid request and succeeds, while a negative length is answered with -1.
    EXPECT_EQ(PltGenerateRandomData(a.data(), 0), 0);
    EXPECT_EQ(PltGenerateRandomData(a.data(), -1), -1);
}

} // namespace
