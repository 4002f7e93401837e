#include "tools/mirel-scenario/capture_delay.h"

#include <algorithm>

#include "tools/mirel-scenario/ear_analysis.h"

namespace mirel::scenario {

namespace {

// What is kept of the codec's samples: the longest delay and two blocks of slack.
constexpr size_t kMadeKept = CaptureDelayFinder::kMaxDelay + 2048;

}  // namespace

void CaptureDelayFinder::Made(const int16_t* samples, uint32_t n) {
    KeepLastSamples(made_, madeBase_, samples, n, kMadeKept);
}

// The onset (the silent block and the sounding one) ends d samples before
// made: the smallest such d.
void CaptureDelayFinder::Captured(const int16_t* block, uint32_t n, uint64_t made) {
    const bool onset = n != 0 && previous_.size() == n &&
                       EarRms(previous_.data(), n) < kEarSilenceRms &&
                       EarRms(block, n) >= kEarSilenceRms;
    if (onset) {
        window_ = previous_;
        window_.insert(window_.end(), block, block + n);
        const size_t size = window_.size();
        for (uint64_t d = 0; d <= kMaxDelay && d <= made; ++d) {
            const uint64_t end = made - d;
            if (end > madeBase_ + made_.size()) continue;
            if (end < madeBase_ + size) break;
            const auto at = static_cast<std::ptrdiff_t>(end - size - madeBase_);
            if (std::equal(window_.begin(), window_.end(), made_.begin() + at)) {
                if (static_cast<int64_t>(d) != delay_) {
                    delay_ = static_cast<int64_t>(d);
                    changed_ = true;
                }
                break;
            }
        }
    }
    previous_.assign(block, block + n);
}

bool CaptureDelayFinder::TakeChanged() {
    const bool was = changed_;
    changed_ = false;
    return was;
}

}  // namespace mirel::scenario
