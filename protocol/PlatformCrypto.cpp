// AES-128 message ciphers on OpenSSL's EVP interface.
//
// Every output size is checked against the caller's capacity before the cipher
// runs: lengths handed to decryption come from the network, and EVP itself has
// no notion of the destination's size.
#include "PlatformCrypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kBlock = CRYPTO_AES_BLOCK_SIZE;
constexpr int kMaxTagLength = 16;

int roundDownToBlock(int length)
{
    return length - (length % kBlock);
}

bool argumentsUsable(int algorithm, const unsigned char* key, int keyLength,
                     const unsigned char* iv, int ivLength, const void* tag, int tagLength,
                     int dataLength, int* outLength)
{
    if (key == nullptr || keyLength != CRYPTO_AES_128_KEY_LENGTH || iv == nullptr ||
        dataLength < 0 || outLength == nullptr) {
        return false;
    }
    switch (algorithm) {
    case CRYPTO_AES_128_CBC:
        // EVP reads a whole block of IV whatever the caller passed.
        return ivLength == kBlock;
    case CRYPTO_AES_128_GCM:
        return ivLength > 0 && tag != nullptr && tagLength > 0 && tagLength <= kMaxTagLength;
    default:
        return false;
    }
}

// Sets algorithm, key and IV as the message asks. A context that was set up
// for another algorithm or another GCM IV length starts over, since its key
// schedule or IV length would not fit this message.
bool prepareContext(PPLT_CRYPTO_CONTEXT ctx, bool encrypt, int algorithm, int flags,
                    const unsigned char* key, const unsigned char* iv, int ivLength)
{
    int enc = encrypt ? 1 : 0;
    bool fresh = !ctx->initialized || ctx->algorithm != algorithm ||
                 (algorithm == CRYPTO_AES_128_GCM && ctx->ivLength != ivLength);

    if (algorithm == CRYPTO_AES_128_GCM) {
        if (fresh || (flags & CRYPTO_FLAG_RESET)) {
            ctx->initialized = false;
            if (EVP_CipherInit_ex(ctx->cipher, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
                EVP_CIPHER_CTX_ctrl(ctx->cipher, EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr) != 1 ||
                EVP_CipherInit_ex(ctx->cipher, nullptr, nullptr, key, iv, enc) != 1) {
                return false;
            }
            ctx->initialized = true;
            ctx->algorithm = algorithm;
            ctx->ivLength = ivLength;
        }
        else if (EVP_CipherInit_ex(ctx->cipher, nullptr, nullptr, nullptr, iv, enc) != 1) {
            return false;
        }
        ctx->heldBytes = 0;
        return true;
    }

    if (fresh) {
        ctx->initialized = false;
        if (EVP_CipherInit_ex(ctx->cipher, EVP_aes_128_cbc(), nullptr, key, iv, enc) != 1) {
            return false;
        }
        ctx->initialized = true;
        ctx->algorithm = algorithm;
        ctx->ivLength = ivLength;
        ctx->heldBytes = 0;
    }
    else if (flags & CRYPTO_FLAG_RESET) {
        if (EVP_CipherInit_ex(ctx->cipher, nullptr, nullptr, nullptr, iv, enc) != 1) {
            return false;
        }
        ctx->heldBytes = 0;
    }
    return true;
}

} // namespace

PPLT_CRYPTO_CONTEXT PltCreateCryptoContext(void)
{
    auto* ctx = static_cast<PPLT_CRYPTO_CONTEXT>(calloc(1, sizeof(PLT_CRYPTO_CONTEXT)));
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->cipher = EVP_CIPHER_CTX_new();
    if (ctx->cipher == nullptr) {
        free(ctx);
        return nullptr;
    }
    ctx->initialized = false;
    return ctx;
}

void PltDestroyCryptoContext(PPLT_CRYPTO_CONTEXT ctx)
{
    if (ctx == nullptr) {
        return;
    }
    EVP_CIPHER_CTX_free(ctx->cipher);
    free(ctx);
}

bool PltEncryptMessage(PPLT_CRYPTO_CONTEXT ctx, int algorithm, int flags,
                       const unsigned char* key, int keyLength,
                       const unsigned char* iv, int ivLength,
                       unsigned char* tag, int tagLength,
                       const unsigned char* plaintext, int plaintextLength,
                       unsigned char* ciphertext, int ciphertextCapacity, int* ciphertextLength)
{
    if (ctx == nullptr || (plaintext == nullptr && plaintextLength != 0) ||
        !argumentsUsable(algorithm, key, keyLength, iv, ivLength, tag, tagLength, plaintextLength,
                         ciphertextLength)) {
        return false;
    }

    bool cbc = algorithm == CRYPTO_AES_128_CBC;
    int tail = plaintextLength % kBlock;
    int padding = (cbc && (flags & CRYPTO_FLAG_PAD_TO_BLOCK) && tail != 0) ? kBlock - tail : 0;
    if (plaintextLength > INT_MAX - 2 * kBlock) {
        return false;
    }
    int paddedLength = plaintextLength + padding;

    // CBC writes only whole blocks, including those held back from an
    // unaligned earlier message of the chain; finishing adds one more block.
    long required = paddedLength;
    if (cbc) {
        required = roundDownToBlock(ctx->initialized && ctx->algorithm == algorithm &&
                                            !(flags & CRYPTO_FLAG_RESET)
                                        ? ctx->heldBytes + paddedLength
                                        : paddedLength);
        if (flags & CRYPTO_FLAG_FINISH) {
            required += kBlock;
        }
    }
    if (required > 0 && (ciphertext == nullptr || required > ciphertextCapacity)) {
        return false;
    }

    if (!prepareContext(ctx, true, algorithm, flags, key, iv, ivLength)) {
        return false;
    }

    int written = 0;
    int n = 0;
    // The padded tail goes through a block of our own rather than the caller's
    // buffer, which need not have room for it.
    int direct = padding != 0 ? plaintextLength - tail : plaintextLength;
    unsigned char block[kBlock];
    if (padding != 0) {
        // Copied first: encrypting in place may overwrite it.
        memcpy(block, plaintext + direct, tail);
        memset(block + tail, padding, padding);
    }
    if (direct > 0) {
        if (EVP_EncryptUpdate(ctx->cipher, ciphertext, &n, plaintext, direct) != 1) {
            ctx->heldBytes = kBlock;
            return false;
        }
        written += n;
    }
    if (padding != 0) {
        if (EVP_EncryptUpdate(ctx->cipher, ciphertext + written, &n, block, kBlock) != 1) {
            ctx->heldBytes = kBlock;
            return false;
        }
        written += n;
    }

    if (!cbc) {
        if (EVP_EncryptFinal_ex(ctx->cipher, ciphertext + written, &n) != 1) {
            return false;
        }
        written += n;
        if (EVP_CIPHER_CTX_ctrl(ctx->cipher, EVP_CTRL_GCM_GET_TAG, tagLength, tag) != 1) {
            return false;
        }
    }
    else if (flags & CRYPTO_FLAG_FINISH) {
        if (EVP_EncryptFinal_ex(ctx->cipher, ciphertext + written, &n) != 1) {
            ctx->heldBytes = kBlock;
            return false;
        }
        written += n;
        ctx->heldBytes = 0;
    }
    else {
        ctx->heldBytes = (ctx->heldBytes + paddedLength) % kBlock;
    }

    *ciphertextLength = written;
    return true;
}

bool PltDecryptMessage(PPLT_CRYPTO_CONTEXT ctx, int algorithm, int flags,
                       const unsigned char* key, int keyLength,
                       const unsigned char* iv, int ivLength,
                       const unsigned char* tag, int tagLength,
                       const unsigned char* ciphertext, int ciphertextLength,
                       unsigned char* plaintext, int plaintextCapacity, int* plaintextLength)
{
    if (ctx == nullptr || (ciphertext == nullptr && ciphertextLength != 0) ||
        !argumentsUsable(algorithm, key, keyLength, iv, ivLength, tag, tagLength, ciphertextLength,
                         plaintextLength) ||
        ciphertextLength > INT_MAX - 2 * kBlock) {
        return false;
    }

    bool cbc = algorithm == CRYPTO_AES_128_CBC;
    // Decryption holds back up to one block (the candidate padding block) from
    // an unfinished earlier message; it is written out with this one.
    long required = ciphertextLength;
    if (cbc && ctx->initialized && ctx->algorithm == algorithm && !(flags & CRYPTO_FLAG_RESET)) {
        required += ctx->heldBytes;
    }
    if (required > 0 && (plaintext == nullptr || required > plaintextCapacity)) {
        return false;
    }

    if (!prepareContext(ctx, false, algorithm, flags, key, iv, ivLength)) {
        return false;
    }

    int written = 0;
    int n = 0;
    if (ciphertextLength > 0) {
        if (EVP_DecryptUpdate(ctx->cipher, plaintext, &n, ciphertext, ciphertextLength) != 1) {
            ctx->heldBytes = kBlock;
            return false;
        }
        written += n;
    }

    if (!cbc) {
        // OpenSSL copies the expected tag; it does not write through the pointer.
        if (EVP_CIPHER_CTX_ctrl(ctx->cipher, EVP_CTRL_GCM_SET_TAG, tagLength,
                                const_cast<unsigned char*>(tag)) != 1 ||
            EVP_DecryptFinal_ex(ctx->cipher, plaintext + written, &n) != 1) {
            return false;
        }
        written += n;
    }
    else if (flags & CRYPTO_FLAG_FINISH) {
        if (EVP_DecryptFinal_ex(ctx->cipher, plaintext + written, &n) != 1) {
            ctx->heldBytes = kBlock;
            return false;
        }
        ctx->heldBytes = 0;
        written += n;
    }
    else if (ciphertextLength > 0) {
        ctx->heldBytes = kBlock;
    }

    *plaintextLength = written;
    return true;
}

int PltGenerateRandomData(unsigned char* data, int length)
{
    if (length < 0 || (data == nullptr && length != 0)) {
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    // RAND_bytes reports success as 1; the library's rule is 0.
    return RAND_bytes(data, length) == 1 ? 0 : -1;
}
