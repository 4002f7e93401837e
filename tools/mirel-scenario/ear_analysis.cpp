/*
 * Keeps a sliding history of samples and judges a block by its level and a window by its tones.
 * EarHasTones compares each tone's power with the window's total, so its verdict does not depend
 * on loudness once the window is above silence.
 */
#include "tools/mirel-scenario/ear_analysis.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace mirel::scenario {

// With 380 samples held, 96 added and 384 kept, 92 are dropped and base grows by 92, so base plus
// an offset still names the same sample.
void KeepLastSamples(std::deque<int16_t>& history, uint64_t& base, const int16_t* samples,
                     uint32_t n, size_t kept) {
    history.insert(history.end(), samples, samples + n);
    if (history.size() > kept) {
        const size_t drop = history.size() - kept;
        history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(drop));
        base += drop;
    }
}

double EarRms(const int16_t* samples, size_t count) {
    if (count == 0) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(count));
}

bool EarHasTones(const std::vector<int16_t>& window, uint32_t rate,
                 const std::vector<double>& frequencies) {
    const size_t n = window.size();
    if (n < 2 || rate == 0 || frequencies.empty()) return false;
    std::vector<double> hann(n);
    double sumW = 0.0, sumW2 = 0.0, weighted = 0.0;
    for (size_t i = 0; i < n; ++i) {
        hann[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n));
        sumW += hann[i];
        sumW2 += hann[i] * hann[i];
        weighted += hann[i] * hann[i] * double(window[i]) * window[i];
    }
    const double total = weighted / sumW2;  // mean power, windowed
    // Near silence the shares below would be ratios of almost nothing.
    if (std::sqrt(total) < kEarSilenceRms) return false;
    double tones = 0.0;
    for (double f : frequencies) {
        std::complex<double> x = 0.0;
        const double w = 2.0 * std::numbers::pi * f / double(rate);
        for (size_t i = 0; i < n; ++i)
            x += hann[i] * double(window[i]) * std::polar(1.0, -w * double(i));
        // A sinusoid of amplitude A gives |x| = A * sumW / 2, power A^2 / 2.
        const double power = 2.0 * std::norm(x) / (sumW * sumW);
        // Two tones of amplitude 1000 have power 500000 each, half of the total, and pass. An
        // absent tone fails here even if the others carry everything.
        if (power < 0.1 * total) return false;
        tones += power;
    }
    // Up to 30 percent of the power may lie outside the tones.
    return tones >= 0.7 * total;
}

}  // namespace mirel::scenario
