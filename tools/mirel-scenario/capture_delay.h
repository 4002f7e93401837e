// How long after the codec makes a sample the card's capture position passes
// it, on the whole driver: the codec's FIFO, the input packets and URBs and
// the block being gathered lie between the two. The block at the card's
// capture position where sound starts after silence is found again, sample
// for sample, in what the codec made (the path passes the samples
// unchanged); a steady tone cannot match one of its own periods that way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace mirel::scenario {

class CaptureDelayFinder {
  public:
    // The longest delay looked for, in samples.
    static constexpr uint32_t kMaxDelay = 4800;

    // What the codec made, as it makes it.
    void Made(const int16_t* samples, uint32_t n);
    // The block at the card's capture position after a tick, and how many
    // samples the codec had made by then.
    void Captured(const int16_t* block, uint32_t n, uint64_t made);

    // Samples between the making of the block's last sample and the tick
    // that captured it; -1 until found.
    int64_t Delay() const { return delay_; }
    // True once after the delay was found or changed.
    bool TakeChanged();

  private:
    std::deque<int16_t> made_;
    uint64_t madeBase_ = 0;  // the absolute index of made_[0]
    std::vector<int16_t> previous_;
    std::vector<int16_t> window_;
    int64_t delay_ = -1;
    bool changed_ = false;
};

}  // namespace mirel::scenario
