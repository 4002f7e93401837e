#include "tools/mirel-scenario/ear_delay.h"

#include <algorithm>

#include "tools/mirel-scenario/ear_analysis.h"

namespace mirel::scenario {

namespace {

// What the ear keeps: the longest delay and two blocks of slack.
constexpr size_t kHeardKept = EarDelayFinder::kMaxDelay + 2048;

}  // namespace

void EarDelayFinder::Passed(const int16_t* block, uint32_t n, uint64_t heard, uint32_t fifo) {
    if (block == nullptr || n == 0) {
        previous_.clear();
        return;
    }
    const bool onset = previous_.size() == n && n != 0 &&
                       EarRms(previous_.data(), n) < kEarSilenceRms &&
                       EarRms(block, n) >= kEarSilenceRms;
    if (onset && candidate_.empty()) {
        candidate_ = previous_;
        candidate_.insert(candidate_.end(), block, block + n);
        candidateEnd_ = heard;
        candidateFifo_ = fifo;
        nextDelay_ = 0;
    }
    previous_.assign(block, block + n);
}

void EarDelayFinder::Heard(const int16_t* samples, uint32_t n) {
    KeepLastSamples(heard_, heardBase_, samples, n, kHeardKept);
    if (!candidate_.empty()) Search();
}

// The candidate's last sample is heard at candidateEnd_ + delay: the
// smallest delay at which the ear heard the whole window, tried as soon as
// the ear has heard that far.
void EarDelayFinder::Search() {
    const size_t n = candidate_.size();
    for (; nextDelay_ <= kMaxDelay; ++nextDelay_) {
        const uint64_t end = candidateEnd_ + nextDelay_;
        if (end > heardBase_ + heard_.size()) return;  // not heard yet
        if (end < heardBase_ + n) continue;
        const auto at = static_cast<std::ptrdiff_t>(end - n - heardBase_);
        if (std::equal(candidate_.begin(), candidate_.end(), heard_.begin() + at)) {
            const auto found = static_cast<int64_t>(nextDelay_);
            if (found != delay_) {
                delay_ = found;
                fifo_ = candidateFifo_;
                changed_ = true;
            }
            candidate_.clear();
            return;
        }
    }
    ++misses_;
    candidate_.clear();
}

bool EarDelayFinder::TakeChanged() {
    const bool was = changed_;
    changed_ = false;
    return was;
}

}  // namespace mirel::scenario
