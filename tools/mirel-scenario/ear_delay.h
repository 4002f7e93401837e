// How late the telephone's ear hears what the card's playback position has
// passed, on the whole driver: the blocks the channel has on their way and
// the codec's FIFO lie between the two. The blocks at the card's position are
// found again, sample for sample, in what the ear heard afterwards; a block
// where sound starts after silence is taken, so that a steady tone cannot
// match one of its own periods later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace mirel::scenario {

class EarDelayFinder {
  public:
    // The longest delay looked for, in samples.
    static constexpr uint32_t kMaxDelay = 4800;

    // The block at the card's position after a tick, the samples the ear had
    // heard by then, and the codec FIFO's level then; none (nullptr) while
    // the ear hears something else.
    void Passed(const int16_t* block, uint32_t n, uint64_t heard, uint32_t fifo);
    // What the ear heard, as it hears it.
    void Heard(const int16_t* samples, uint32_t n);

    // The delay in samples, -1 until found; the FIFO's share of it.
    int64_t Delay() const { return delay_; }
    uint32_t FifoShare() const { return fifo_; }
    // True once after the delay was found or changed.
    bool TakeChanged();
    // Onsets whose block the ear never heard within kMaxDelay.
    uint32_t Misses() const { return misses_; }

  private:
    void Search();

    std::deque<int16_t> heard_;
    uint64_t heardBase_ = 0;  // the absolute index of heard_[0]
    std::vector<int16_t> previous_;
    // The onset looked for: the silent block and the one after it, ending
    // where the ear had heard candidateEnd_ samples.
    std::vector<int16_t> candidate_;
    uint64_t candidateEnd_ = 0;
    uint32_t candidateFifo_ = 0;
    uint64_t nextDelay_ = 0;  // the smallest delay not yet tried for the candidate
    int64_t delay_ = -1;
    uint32_t fifo_ = 0;
    bool changed_ = false;
    uint32_t misses_ = 0;
};

}  // namespace mirel::scenario
