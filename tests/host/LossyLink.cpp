/*
 * Simulates a poor link by dropping datagrams and swapping neighbours, and works out which frames
 * and audio packets error correction could still restore.
 */
#include "LossyLink.h"

namespace testhost {

LossyLink::LossyLink(double lossPercent, bool reorder, uint32_t seed)
    : lossPercent_(lossPercent), reorder_(reorder), rng_(seed)
{
}

bool LossyLink::submit(const uint8_t* data, size_t length, const SendFn& send)
{
    datagrams_++;
    if (lossPercent_ > 0 && unit_(rng_) < lossPercent_) {
        dropped_++;
        return false;
    }
    if (held_) {
        // The held one goes right after this one: the two swap places.
        send(data, length);
        std::vector<uint8_t> held = std::move(*held_);
        held_.reset();
        send(held.data(), held.size());
        return true;
    }
    // Tested only while nothing is held, so at most one datagram waits. About 5 percent are held
    // back.
    if (reorder_ && unit_(rng_) < 5.0) {
        held_.emplace(data, data + length);
        return true;
    }
    send(data, length);
    return true;
}

void LossyLink::flush(const SendFn& send)
{
    if (held_) {
        std::vector<uint8_t> held = std::move(*held_);
        held_.reset();
        send(held.data(), held.size());
    }
}

bool frameUnrecoverable(const std::vector<FecBlockTally>& blocks)
{
    for (const FecBlockTally& b : blocks) {
        if (b.arrived < b.dataShards) {
            return true;
        }
    }
    return false;
}

int audioDataLost(const bool arrived[6])
{
    int got = 0;
    int dataMissing = 0;
    for (int i = 0; i < 6; i++) {
        if (arrived[i]) {
            got++;
        }
        else if (i < 4) {
            dataMissing++;
        }
    }
    // Any four of the six restore all data. With only slots 0, 1 and 5 present, slots 2 and 3 are
    // lost and the result is 2.
    return got >= 4 ? 0 : dataMissing;
}

} // namespace testhost
