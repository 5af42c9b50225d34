/*
 * Plays the host's half of a PIN pairing through two command handlers on the control host. A
 * pairing takes five requests: the salt and PIN become an AES key, the client's challenge is
 * answered with a hash and a challenge of the host's own, the host reveals its signed secret, the
 * client's hash and signature are checked, and an HTTPS request closes the exchange. What one
 * request leaves for the next sits in members guarded by one mutex, and stage_ holds the last
 * stage that passed, so a stage out of turn is refused. The client's certificate goes to the
 * control host only after the fourth stage, with the mutex released.
 */
#include "PairingHost.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace testhost {

namespace {

// One overload for each OpenSSL type lets a single Ptr alias own them all, so an early return
// releases whatever was created before it.
struct Deleter {
    void operator()(BIO* b) const { BIO_free(b); }
    void operator()(X509* x) const { X509_free(x); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Deleter>;

std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that a byte such as 0xA9 gives indexes 10 and 9, "a9"; a
    // signed char would shift to a negative index.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Strict: an odd length or a non-hex digit gives nothing.
bool fromHex(const std::string& text, std::string* out)
{
    // Returns -1 for anything outside the three ranges, which the loop tests before it shifts.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) {
        return false;
    }
    // Empty text succeeds with empty output, so callers check the decoded size as well. After a
    // bad digit the output keeps the bytes decoded before it, so only the return value tells
    // success.
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]);
        int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out->push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

std::string randomBytes(size_t n)
{
    std::string out(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
    return out;
}

std::string digest(int major, const std::string& data)
{
    // Gives 32 bytes with SHA-256 and 20 with SHA-1. The stages cut or pad to fit, so none may
    // assume one fixed length.
    const EVP_MD* md = major >= 7 ? EVP_sha256() : EVP_sha1();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

// AES-128-ECB without padding; the input is a whole number of blocks.
std::string aes(const std::string& key, const std::string& data, bool encrypt)
{
    Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                      nullptr, encrypt ? 1 : 0);
    // With padding on, encryption would append a block and decryption would reject data that has
    // no padding, so this must come before the first update.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // The cipher may ask for one block of room beyond the input; the final resize cuts the result
    // to the bytes really written.
    std::string out(data.size() + 16, '\0');
    int len = 0;
    int fin = 0;
    EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin);
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

// Null when the text holds no readable certificate, which stage 1 uses as its test of what the
// client sent. The BIO reads straight from pem and is gone before the function returns.
Ptr<X509> readCert(const std::string& pem)
{
    Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Ptr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Ptr<EVP_PKEY> readKey(const std::string& pem)
{
    Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Ptr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string certSignature(X509* cert)
{
    const ASN1_BIT_STRING* sig = nullptr;
    // The pointer obtained here belongs to the certificate, so the bytes are copied into the
    // returned string and stay valid after the certificate is freed.
    X509_get0_signature(&sig, nullptr, cert);
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sig)),
                       static_cast<size_t>(ASN1_STRING_length(sig)));
}

std::string sign(EVP_PKEY* key, const std::string& data)
{
    Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t len = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key);
    // The first call, without a buffer, only asks for the largest signature size. The second signs
    // and sets the real length, which can be smaller for some key types, hence the resize.
    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string out(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    out.resize(len);
    return out;
}

bool verify(X509* cert, const std::string& data, const std::string& signature)
{
    Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    // OpenSSL reports a mismatch as 0 and some errors as negative values, so only an exact 1
    // counts as verified.
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

std::string param(const HttpRequest& request, const char* name)
{
    // A missing parameter reads as an empty one, so pair needs a single empty() test for both.
    auto it = request.params.find(name);
    return it == request.params.end() ? std::string() : it->second;
}

HttpReply xml(const std::string& body)
{
    HttpReply reply;
    // The status is 200 for refusals too; the client learns of a refusal from the "paired"
    // element. The body goes in unescaped, so it must be finished markup.
    reply.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><root status_code=\"200\">" + body + "</root>";
    return reply;
}

} // namespace

PairingHost::PairingHost(ControlHost& host) : host_(host)
{
    // Both handlers capture this, so they have to be replaced before the object goes away, which
    // the destructor does.
    host_.setCommandHandler("pair", [this](const HttpRequest& r) { return pair(r); });
    host_.setCommandHandler("unpair", [this](const HttpRequest& r) { return unpair(r); });
}

PairingHost::~PairingHost()
{
    host_.setCommandHandler("pair", nullptr);
    host_.setCommandHandler("unpair", nullptr);
}

void PairingHost::setPin(std::string pin)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pin_ = std::move(pin);
}

void PairingHost::setHoldForPin(bool hold)
{
    std::lock_guard<std::mutex> lock(mutex_);
    holdForPin_ = hold;
}

void PairingHost::enterPin(std::string pin)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second PIN typed before a stage 1 takes the first replaces it. The flag, not the text,
        // marks a PIN as present, so even an empty one counts as typed.
        typedPin_ = std::move(pin);
        pinWasTyped_ = true;
    }
    pinTyped_.notify_all();
}

void PairingHost::releaseWaits()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nothing sets this back, so from here on stage 1 uses the PIN from setPin even while
        // holdForPin_ is true.
        released_ = true;
    }
    pinTyped_.notify_all();
}

void PairingHost::setReporter(std::function<void(const std::string& line)> reporter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reporter_ = std::move(reporter);
}

void PairingHost::report(const std::string& line)
{
    // Runs with mutex_ held, so the reporter must not call a public method of this object: each of
    // them locks the same mutex and would deadlock.
    if (reporter_) {
        reporter_(line);
    }
}

void PairingHost::setMajorVersion(int major)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Each stage reads this anew. Change it only between pairings, or hashes of one exchange would
    // come from different algorithms.
    major_ = major;
}

void PairingHost::setFault(Fault fault, int stage)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fault_ = fault;
    // Only RefuseStage looks at the stage number; the other faults are tied to their own stage.
    faultStage_ = stage;
}

int PairingHost::unpairCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return unpairs_;
}

bool PairingHost::clientProofVerified() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return proofVerified_;
}

std::string PairingHost::clientCertPem() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return clientCert_;
}

std::string PairingHost::lastRefusal() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastRefusal_;
}

HttpReply PairingHost::refuse(const std::string& reason)
{
    // The caller must hold mutex_. Stage 0 forces the client back to stage 1, while the reason
    // stays readable until another refusal replaces it, even after a later success.
    lastRefusal_ = reason;
    stage_ = 0;
    report("PAIRING refused: " + reason);
    return xml("<paired>0</paired>");
}

HttpReply PairingHost::unpair(const HttpRequest&)
{
    std::string cert;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unpairs_++;
        stage_ = 0;
        // The certificate comes from the latest stage 1 that got as far as storing one, not from
        // the request. It is copied so that the control host can be called after the lock is
        // released.
        cert = clientCert_;
        report("UNPAIRED");
    }
    host_.removePairedClient(cert);
    return xml("");
}

HttpReply PairingHost::pair(const HttpRequest& request)
{
    const TlsCredentials creds = host_.serverCredentials();
    // Carries the certificate from stage 4 out of the locked block; the other paths return before
    // it is used.
    std::string clientToTrust;
    HttpReply reply;
    {
        // A unique_lock because the wait for a PIN has to release the mutex and take it again.
        std::unique_lock<std::mutex> lock(mutex_);
        // The stage is not sent as a number but told from the request: HTTPS means 5, and
        // otherwise the first parameter found decides. The order matters, since a request with
        // both "clientchallenge" and the stage 1 phrase counts as stage 2.
        const int stage = request.https ? 5
                          : !param(request, "clientchallenge").empty()      ? 2
                          : !param(request, "serverchallengeresp").empty()  ? 3
                          : !param(request, "clientpairingsecret").empty()  ? 4
                          : param(request, "phrase") == "getservercert"     ? 1
                                                                            : 0;
        if (param(request, "uniqueid").empty() || param(request, "devicename").empty() ||
            param(request, "updateState") != "1") {
            return refuse("missing uniqueid, devicename or updateState");
        }
        if (stage == 0) {
            return refuse("unknown pairing request");
        }
        if (fault_ == Fault::RefuseStage && faultStage_ == stage) {
            return refuse("told to refuse stage " + std::to_string(stage));
        }
        // Stage 1 may restart an exchange at any time. The others must directly follow: with
        // stage_ at 2, stage 3 passes, while 4 or a repeated 2 is refused and resets the exchange.
        if (stage != 1 && stage != stage_ + 1) {
            return refuse("stage " + std::to_string(stage) + " out of order");
        }

        Ptr<X509> hostCert = readCert(creds.certPem);
        std::string value;
        switch (stage) {
        case 1: {
            if (fault_ == Fault::SilentStage1) {
                reply.silent = true;
                return reply;
            }
            std::string salt;
            std::string clientCert;
            // The salt is 32 hex digits for 16 bytes. The certificate arrives as hex of its PEM
            // text; it is parsed here only as a check, and the text is what gets stored.
            if (!fromHex(param(request, "salt"), &salt) || salt.size() != 16 ||
                !fromHex(param(request, "clientcert"), &clientCert) || !readCert(clientCert)) {
                return refuse("bad salt or client certificate");
            }
            std::string pin = pin_;
            if (holdForPin_ && !released_) {
                // This answer lacks the certificate and leaves stage_ and the waiting pairing
                // untouched.
                if (waitingForPin_) {
                    // One pairing at a time, as on a real host.
                    report("PAIRING busy");
                    return xml("<paired>1</paired>");
                }
                if (!pinWasTyped_) {
                    report("PAIRING waiting for pin");
                    waitingForPin_ = true;
                    // The wait gives up mutex_, so enterPin and other requests run meanwhile. The
                    // salt and certificate are therefore still locals at this point, and the
                    // condition guards against spurious wakeups.
                    pinTyped_.wait(lock, [this] { return pinWasTyped_ || released_; });
                    waitingForPin_ = false;
                }
                // Reached without a PIN only through releaseWaits; if both happened, the typed PIN
                // wins.
                if (!pinWasTyped_) {
                    return refuse("no pin was typed");
                }
                pin = typedPin_;
                pinWasTyped_ = false;
                typedPin_.clear();
                report("PAIRING pin entered");
            }
            clientCert_ = clientCert;
            // The hash covers the raw salt followed by the PIN's characters: 16 bytes and "1234"
            // make 20 bytes of input. Its first 16 bytes are the key, whichever hash is in use.
            aesKey_ = digest(major_, salt + pin).substr(0, 16);
            proofVerified_ = false;
            stage_ = 1;
            if (fault_ == Fault::Busy) {
                return xml("<paired>1</paired>");
            }
            std::string plain = fault_ == Fault::GarbagePlaincert ? "not a certificate" : creds.certPem;
            return xml("<paired>1</paired><plaincert>" + toHex(plain) + "</plaincert>");
        }
        case 2: {
            std::string challenge;
            if (!fromHex(param(request, "clientchallenge"), &value) || value.size() != 16) {
                return refuse("bad client challenge");
            }
            challenge = aes(aesKey_, value, false);
            serverSecret_ = randomBytes(16);
            serverChallenge_ = randomBytes(16);
            // Commits the host to a secret the client sees only at stage 3, when it can recompute
            // this hash. The sum is 32 + 16 = 48 bytes with SHA-256, or 20 + 16 = 36 with SHA-1,
            // which rounds up to 48.
            std::string response = digest(major_, challenge + certSignature(hostCert.get()) + serverSecret_) +
                                   serverChallenge_;
            // Whole blocks only: a SHA-1 response is padded with zeros.
            response.resize((response.size() + 15) / 16 * 16, '\0');
            std::string encrypted = aes(aesKey_, response, true);
            if (fault_ == Fault::ShortChallengeResponse) {
                encrypted.resize(encrypted.size() - 16);
            }
            stage_ = 2;
            return xml("<paired>1</paired><challengeresponse>" + toHex(encrypted) + "</challengeresponse>");
        }
        case 3: {
            if (!fromHex(param(request, "serverchallengeresp"), &value) || value.size() != 32) {
                return refuse("client proof is not 32 bytes");
            }
            // The client's hash can't be checked yet because its secret comes at stage 4. The
            // digest of "" serves only for its length: 20 of the 32 bytes are kept with SHA-1, all
            // 32 with SHA-256.
            clientHash_ = aes(aesKey_, value, false).substr(0, digest(major_, "").size());
            // The forged case signs the correct secret with an unrelated key, so only the
            // signature check can expose it.
            Ptr<EVP_PKEY> key = readKey(fault_ == Fault::ForgedSignature
                                            ? selfSignedCredentials("Pairing Forger").keyPem
                                            : creds.keyPem);
            std::string secret = serverSecret_;
            if (fault_ != Fault::ShortPairingSecret) {
                secret += sign(key.get(), serverSecret_);
            }
            stage_ = 3;
            return xml("<paired>1</paired><pairingsecret>" + toHex(secret) + "</pairingsecret>");
        }
        case 4: {
            // The first 16 bytes are the secret and the rest is the signature, so exactly 16 would
            // leave nothing to verify.
            if (!fromHex(param(request, "clientpairingsecret"), &value) || value.size() <= 16) {
                return refuse("bad client pairing secret");
            }
            std::string clientSecret = value.substr(0, 16);
            Ptr<X509> clientCert = readCert(clientCert_);
            if (!verify(clientCert.get(), clientSecret, value.substr(16))) {
                return refuse("client signature does not verify");
            }
            // Mirrors the stage 2 hash with the roles swapped: the host's challenge, the client's
            // certificate signature, the client's secret.
            std::string expected = digest(major_, serverChallenge_ + certSignature(clientCert.get()) + clientSecret);
            // The sizes are compared first because the memory comparison reads expected.size()
            // bytes from both.
            if (expected.size() != clientHash_.size() ||
                CRYPTO_memcmp(expected.data(), clientHash_.data(), expected.size()) != 0) {
                return refuse("client proof does not match");
            }
            proofVerified_ = true;
            // The only case that leaves the switch by break, so the code after the locked block
            // runs for a proven client alone.
            clientToTrust = clientCert_;
            stage_ = 4;
            reply = xml("<paired>1</paired>");
            break;
        }
        case 5:
            if (param(request, "phrase") != "pairchallenge" || !request.clientVerified) {
                return refuse("bad pair challenge");
            }
            // Ends the exchange, so a repeated pair challenge is out of order until a new pairing
            // has passed stage 4.
            stage_ = 0;
            report("PAIRED");
            return xml("<paired>1</paired>");
        }
    }
    // Like a real host: from now on the client's certificate opens TLS.
    host_.addPairedClient(clientToTrust);
    return reply;
}

} // namespace testhost
