/*
 * Simulates what a codec hears back from a telephone line. SetEcho prepares a set of filter taps
 * and a history ring of matching size; Process then runs each played sample through them and adds
 * echo, caller and noise to the capture. The setters change state that carries over from block to
 * block, so a stream may be cut into blocks of any length. PlayThroughHybrids picks which of two
 * hybrids a block passes through.
 */
#include "sim/line/line_hybrid.h"

#include <spandsp/g168models.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>

namespace mirel::sim {
namespace {

struct Model {
    const char* name;
    std::span<const int32_t> coeffs;
};

const Model kModels[] = {
    {"d2", line_model_d2_coeffs}, {"d3", line_model_d3_coeffs}, {"d4", line_model_d4_coeffs},
    {"d5", line_model_d5_coeffs}, {"d6", line_model_d6_coeffs}, {"d7", line_model_d7_coeffs},
    {"d8", line_model_d8_coeffs}, {"d9", line_model_d9_coeffs},
};

// The response made at 8000 Hz, read at 9600 Hz through a Hann-windowed sinc
// (the band-limited response between its samples).
std::vector<double> To9600(std::span<const int32_t> h8) {
    constexpr double kStep = 8000.0 / 9600.0;
    constexpr int kHalf = 16;
    // The output reaches at least the last input sample: 65 coefficients span 64 steps, 64 / kStep
    // is 76.8, so n is 78. h8 must not be empty, or the unsigned size - 1 would wrap.
    const size_t n = static_cast<size_t>(std::ceil((h8.size() - 1) / kStep)) + 1;
    std::vector<double> out(n);
    for (size_t m = 0; m < n; ++m) {
        const double t = static_cast<double>(m) * kStep;
        double v = 0;
        // Up to 33 input samples around t contribute, and those outside the response count as
        // zero. Output 6, for example, falls on t = 5 and so takes input 5 almost alone, the sinc
        // being zero at other whole distances.
        for (int k = static_cast<int>(t) - kHalf; k <= static_cast<int>(t) + kHalf; ++k) {
            if (k < 0 || k >= static_cast<int>(h8.size())) continue;
            const double x = t - k;
            const double sinc =
                x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            // Dividing by kHalf + 1 keeps the window above zero over the whole sum, because x
            // stays below 17 in size.
            const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / (kHalf + 1));
            v += h8[static_cast<size_t>(k)] * sinc * window;
        }
        out[m] = v;
    }
    return out;
}

// The range is symmetric, so -32768 becomes -32767. Clamping comes before rounding so that the
// cast always fits.
int16_t Saturate(double v) {
    return static_cast<int16_t>(std::lround(std::clamp(v, -32767.0, 32767.0)));
}

}  // namespace

bool LineHybrid::SetEcho(const std::string& model, double erlDb, uint32_t delay,
                         std::string& error) {
    // Written as a negated range so that a NaN, which fails every comparison, is refused too. Each
    // refusal in this method returns before a member changes, which is what leaves the earlier
    // path in force.
    if (!(erlDb >= 0 && erlDb <= 60)) return error = "erl= from 0 to 60 dB", false;
    if (delay > kMaxDelay) return error = "delay= at most 9600 samples", false;
    std::vector<double> taps;
    if (model == "delay") {
        taps = {1.0};
    } else {
        for (const Model& m : kModels) {
            if (model == m.name) taps = To9600(m.coeffs);
        }
        if (taps.empty()) return error = "model= delay or d2 ... d9", false;
    }
    // Scaled so that white noise comes back erlDb below what was played.
    double energy = 0;
    for (double t : taps) energy += t * t;
    // With 20 dB the tap energies add up to 0.01; for the single tap of "delay" that is a factor
    // of 0.1, so 10000 played returns as 1000.
    const double scale = std::pow(10.0, -erlDb / 20.0) / std::sqrt(energy);
    for (double& t : taps) t *= scale;
    taps_ = std::move(taps);
    delay_ = delay;
    // The oldest sample the last tap needs lies delay_ + taps - 1 back, hence this size. Filling
    // with zeros also drops what was played before, so the new path starts silent.
    ring_.assign(delay_ + taps_.size(), 0);
    ringPos_ = 0;
    return true;
}

void LineHybrid::EchoOff() {
    taps_.clear();
    // An empty ring is what makes Process skip the echo.
    ring_.clear();
    delay_ = 0;
}

void LineHybrid::SetNoise(double rms) {
    noiseRms_ = rms > 0 ? rms : 0;
}

void LineHybrid::SetCaller(std::vector<int16_t> samples) {
    caller_ = std::move(samples);
    callerPos_ = 0;
    // Samples and tone exclude each other: this silences the tone, and SetCallerTones clears the
    // samples.
    toneHz_ = 0;
}

void LineHybrid::SetCallerTone(double hz, int16_t level) {
    SetCallerTones(hz, 0, level, 0, 0);
}

void LineHybrid::SetCallerTones(double hz, double hz2, int16_t level, uint32_t onMs,
                                uint32_t offMs) {
    caller_.clear();
    toneHz_ = hz;
    toneHz2_ = hz2;
    toneLevel_ = level;
    tonePos_ = 0;
    // At 9600 Hz, 500 ms on and 500 ms off give toneOn_ 4800 and tonePeriod_ 9600. The 64-bit
    // product is needed for long times, since 32 bits would overflow past 447392 ms.
    toneOn_ = offMs == 0 ? 0 : static_cast<uint64_t>(onMs) * kRate / 1000;
    tonePeriod_ = toneOn_ + static_cast<uint64_t>(offMs) * kRate / 1000;
}

void LineHybrid::SetDistortion(double h2, double h3) {
    h2_ = h2;
    h3_ = h3;
}

void LineHybrid::Process(const int16_t* played, int16_t* capture, uint32_t n, int16_t* echoOut) {
    const size_t size = ring_.size();
    for (uint32_t i = 0; i < n; ++i) {
        double echo = 0;
        if (size != 0) {
            int16_t x = played[i];
            if (h2_ != 0 || h3_ != 0) {
                const double u = x / 32768.0;
                // A half-scale 16384 with h2 = 0.1 becomes 0.5 + 0.025 of full scale, 17203. The
                // bent sample enters the ring, so each tap sees the distortion.
                x = Saturate(32768.0 * (u + h2_ * u * u + h3_ * u * u * u));
            }
            // Stored before the taps read, so that with delay_ 0 the first tap sees the current
            // sample.
            ring_[ringPos_] = x;
            // Tap k weighs the sample played delay_ + k samples ago.
            size_t at = (ringPos_ + size - delay_) % size;
            for (double tap : taps_) {
                echo += tap * ring_[at];
                at = at == 0 ? size - 1 : at - 1;
            }
            ringPos_ = ringPos_ + 1 == size ? 0 : ringPos_ + 1;
        }
        double v = capture[i] + echo;
        if (callerPos_ < caller_.size()) v += caller_[callerPos_++];
        if (toneHz_ != 0) {
            const double t = static_cast<double>(tonePos_) / kRate;
            // The steady case is tested first because tonePeriod_ is then 0 and the modulo would
            // divide by it.
            if (toneOn_ == 0 || tonePos_ % tonePeriod_ < toneOn_) {
                v += toneLevel_ * std::sin(2 * std::numbers::pi * toneHz_ * t);
                if (toneHz2_ != 0) v += toneLevel_ * std::sin(2 * std::numbers::pi * toneHz2_ * t);
            }
            // Counts through the off part as well, which is what moves the cadence on.
            ++tonePos_;
        }
        if (noiseRms_ != 0) v += noiseRms_ * normal_(noiseGen_);
        // The sum stays in double until here, so parts that cancel each other are not clipped
        // singly.
        capture[i] = Saturate(v);
        if (echoOut != nullptr) echoOut[i] = Saturate(echo);
    }
}

void PlayThroughHybrids(LineHybrid& line, LineHybrid& phone, bool onLine, const int16_t* played,
                        int16_t* capture, uint32_t n, int16_t* toLine, int16_t* echo) {
    if (toLine != nullptr) {
        if (onLine) {
            std::copy(played, played + n, toLine);
        } else {
            std::fill(toLine, toLine + n, int16_t{0});
        }
    }
    (onLine ? line : phone).Process(played, capture, n, echo);
}

}  // namespace mirel::sim
