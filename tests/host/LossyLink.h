// Drops datagrams at random (loss percent, seed) and now and then swaps two
// neighbours; both media senders put their datagrams through one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

namespace testhost {

class LossyLink {
public:
    using SendFn = std::function<void(const uint8_t* data, size_t length)>;

    LossyLink(double lossPercent, bool reorder, uint32_t seed);

    // Decides the datagram's fate: false when it is dropped. Otherwise it is
    // sent through send now, or (reordering) held back and sent right after
    // the next datagram that is sent.
    bool submit(const uint8_t* data, size_t length, const SendFn& send);
    // Sends a held-back datagram, if any (at the end of a frame or block, so
    // nothing waits for the next one).
    void flush(const SendFn& send);

    uint64_t datagrams() const { return datagrams_; } // submitted
    uint64_t dropped() const { return dropped_; }

private:
    double lossPercent_;
    bool reorder_;
    std::mt19937 rng_;
    std::uniform_real_distribution<double> unit_{0.0, 100.0};
    std::optional<std::vector<uint8_t>> held_;
    uint64_t datagrams_ = 0;
    uint64_t dropped_ = 0;
};

// One FEC block as the client sees it: data shards needed and the distinct
// packets of the block that got through. Unrecoverable when arrived < needed.
struct FecBlockTally {
    int dataShards = 0;
    int arrived = 0;
};

// True when some block of the frame has fewer distinct packets than data shards.
bool frameUnrecoverable(const std::vector<FecBlockTally>& blocks);

// Audio blocks are 4 data + 2 parity. arrived[i] tells whether slot i (0-3
// data, 4-5 parity) got through; returns the data packets lost for good
// (0 when at least 4 of the 6 arrived, else the missing data packets).
int audioDataLost(const bool arrived[6]);

} // namespace testhost
