// Systematic Reed-Solomon erasure codec over GF(2^8) with a Cauchy parity
// matrix, for one block shape. Logs nothing, creates no threads, takes no locks.
//
// A block is an array of total_shards shard pointers: the data shards, then the
// parity shards, each blockSize bytes; missing shards need writable buffers too.
// A marks array holds one byte per shard, non-zero meaning the shard is missing.
#pragma once

#include "oblas.h"

#include <cstddef>
#include <cstdint>

struct reed_solomon_cache;

struct reed_solomon {
    int32_t data_shards;   // 1..255
    int32_t parity_shards; // 1..255
    int32_t total_shards;  // the sum, at most 255
    obl_mul_add_fn mul_add;
    obl_mul_fn mul;
    obl_mul_copy_fn mul_copy;
    size_t alignment;
    // The kernel constants prepared from the parity matrix: the encoder's, and
    // those of the last few loss patterns decoded. Allocated by the first call
    // that can use them (one whose blockSize reaches alignment, on a vector
    // kernel set), freed by reed_solomon_release; they are checked against the
    // matrix at every call and made again when it changed. Always null in a
    // codec built by reed_solomon_new_static, which allocates nothing.
    reed_solomon_cache* cache;
    bool may_cache; // built by reed_solomon_new
    // parity_shards × data_shards, row-major: the coefficient of data shard c in
    // parity shard r is at r × data_shards + c. A caller may install its own
    // matrix here, provided every square submatrix stays invertible. The
    // decoder's data_shards × data_shards scratch area follows it.
    uint8_t parity_matrix[];
};

// Nothing to do: the tables are prepared by the first kernel selection.
void reed_solomon_init(void);

// A new codec, or null when a count is outside 1..255, the sum exceeds 255 or
// allocation fails. Release it with reed_solomon_release. Its first calls
// allocate its prepared constants (see cache above); later calls with the same
// matrix and a loss pattern it still keeps allocate nothing.
reed_solomon* reed_solomon_new(int dataShards, int parityShards);
// Builds a codec in the caller's buffer (zero-filled first): null when the
// buffer is null, the counts are invalid as above, or length is below
// sizeof(reed_solomon) + dataShards × (dataShards + parityShards). Such a codec
// never allocates: it prepares its kernel constants anew at every call, and
// the caller disposes of the buffer itself.
reed_solomon* reed_solomon_new_static(void* buffer, size_t length, int dataShards, int parityShards);
// Frees the codec's prepared constants and the codec itself.
void reed_solomon_release(reed_solomon* rs);

// A codec is used by one thread at a time: encoding and decoding both update
// its prepared constants, and decoding its scratch area.

// Computes every parity shard from the data shards. -1 when rs or shards is
// null, blockSize < 1 or shardCount < total_shards; otherwise 0.
int reed_solomon_encode(reed_solomon* rs, uint8_t** shards, int shardCount, int blockSize);

// Rebuilds the missing data shards; present shards and missing parity shards
// keep their contents. -1 when an argument is null, blockSize < 1, shardCount <
// total_shards, or fewer parity shards are present than data shards are
// missing: the first missing data buffers may then hold copies of parity
// shards.
int reed_solomon_decode(reed_solomon* rs, uint8_t** shards, const uint8_t* marks, int shardCount,
                        int blockSize);

// size rounded up to a multiple of the kernel set's alignment; 0 for 0, and 0
// for a negative size or one whose rounding does not fit an int.
int reed_solomon_padded_size(int size);
// A zero-filled buffer of the padded size at the kernel set's alignment.
void* reed_solomon_aligned_alloc(size_t size);
void reed_solomon_free(void* p);
