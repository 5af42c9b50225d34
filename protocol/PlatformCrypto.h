// Message ciphers and random bytes: AES-128 in CBC or GCM mode on OpenSSL's EVP
// interface, one context per stream direction.
#pragma once

#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

#define CRYPTO_AES_128_CBC 1
#define CRYPTO_AES_128_GCM 2

// Starts a new message chain: GCM re-keys, CBC takes the new IV.
#define CRYPTO_FLAG_RESET 0x1
// CBC: finish the cipher (PKCS#7 padding added on encryption, checked and
// removed on decryption).
#define CRYPTO_FLAG_FINISH 0x2
// CBC encryption: round the plaintext up to a multiple of 16, each added byte
// holding the number of added bytes; an aligned length gets nothing.
#define CRYPTO_FLAG_PAD_TO_BLOCK 0x4

#define CRYPTO_AES_128_KEY_LENGTH 16
#define CRYPTO_AES_BLOCK_SIZE 16

typedef struct _PLT_CRYPTO_CONTEXT {
    EVP_CIPHER_CTX* cipher;
    // False until the first message has set algorithm, key and IV.
    bool initialized;
    // What the context was set up for (valid while initialized).
    int algorithm;
    int ivLength;
    // Upper bound of the bytes the cipher holds back from earlier CBC messages of
    // the chain; those come out with the next message and need room there.
    int heldBytes;
} PLT_CRYPTO_CONTEXT, *PPLT_CRYPTO_CONTEXT;

// A new context (not initialized), or NULL when memory or the cipher context
// cannot be had.
PPLT_CRYPTO_CONTEXT PltCreateCryptoContext(void);
void PltDestroyCryptoContext(PPLT_CRYPTO_CONTEXT ctx);

// Encrypts plaintext into ciphertext, which has room for ciphertextCapacity
// bytes. With CRYPTO_FLAG_PAD_TO_BLOCK the padding is added on the way to the
// cipher; the caller's plaintext is never written. Returns false on any cipher
// error, on a key that is not 16 bytes, a CBC IV that is not 16 bytes, an
// unknown algorithm, and (before anything is written) when the output could
// exceed ciphertextCapacity: GCM needs plaintextLength; CBC needs the padded
// length rounded down to whole blocks, counting bytes an unaligned earlier
// message of the chain left with the cipher, plus 16 with CRYPTO_FLAG_FINISH.
bool PltEncryptMessage(PPLT_CRYPTO_CONTEXT ctx, int algorithm, int flags,
                       const unsigned char* key, int keyLength,
                       const unsigned char* iv, int ivLength,
                       unsigned char* tag, int tagLength,
                       const unsigned char* plaintext, int plaintextLength,
                       unsigned char* ciphertext, int ciphertextCapacity, int* ciphertextLength);

// Decrypts ciphertext into plaintext, which has room for plaintextCapacity
// bytes: ciphertextLength, plus 16 on later messages of an unfinished CBC
// chain (the cipher holds a block back for the padding check). Returns false on
// any cipher error, when a GCM tag does not authenticate the message, on bad
// CBC padding with CRYPTO_FLAG_FINISH, and (before anything is written) when
// the output could exceed plaintextCapacity.
bool PltDecryptMessage(PPLT_CRYPTO_CONTEXT ctx, int algorithm, int flags,
                       const unsigned char* key, int keyLength,
                       const unsigned char* iv, int ivLength,
                       const unsigned char* tag, int tagLength,
                       const unsigned char* ciphertext, int ciphertextLength,
                       unsigned char* plaintext, int plaintextCapacity, int* plaintextLength);

// Fills the buffer from OpenSSL's random generator. 0 on success, -1 when the
// generator fails (the buffer must then not be used).
int PltGenerateRandomData(unsigned char* data, int length);
