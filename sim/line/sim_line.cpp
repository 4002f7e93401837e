/*
 * Simulates the line itself: its ring signal, its status pins and its sound. StartRinging sets a
 * cadence that Tick advances by one millisecond per call, and Pins reports the level Tick left
 * behind. Render keeps a sample clock of its own, independent of Tick.
 */
#include "sim/line/sim_line.h"

#include <cmath>
#include <numbers>

namespace mirel::sim {

void SimLine::StartRinging(uint32_t on_ms, uint32_t off_ms, uint32_t count) {
    ringing_ = true;
    onMs_ = on_ms;
    offMs_ = off_ms;
    ringsLeft_ = count;
    cadenceMs_ = 0;
    ringSense_ = false;
}

void SimLine::StopRinging() {
    ringing_ = false;
    ringSense_ = false;
}

void SimLine::SetCallerTone(double hz, int16_t amplitude) {
    callerHz_ = hz;
    callerAmplitude_ = amplitude;
}

void SimLine::Tick() {
    if (!ringing_ || !present_) {
        ringSense_ = false;
        return;
    }
    const uint32_t cycle = onMs_ + offMs_;
    // With both times 0 the divisor becomes 1, and at < onMs_ then never holds, so no ring is
    // sensed.
    const uint32_t at = cadenceMs_ % (cycle ? cycle : 1);
    const uint32_t halfPeriod = 1000 / kRingEdgesPerSecond;
    // The level starts low and flips every halfPeriod; with 25 ms, say, it would be high from 25
    // to 49.
    ringSense_ = at < onMs_ && (at / halfPeriod) % 2 == 1;
    ++cadenceMs_;
    // A ring counts once its pause is over: 1000 on, 4000 off and count 2 stop at tick 10000. A
    // count of 0 rings until StopRinging.
    if (cycle != 0 && cadenceMs_ % cycle == 0 && ringsLeft_ != 0 && --ringsLeft_ == 0)
        StopRinging();
}

uint16_t SimLine::Pins() const {
    if (!present_) return 0;
    uint16_t pins = 0x0001;
    if (!parallel_) pins |= 0x0100;
    if (ringSense_) pins |= 0x0002;
    return pins;
}

void SimLine::Render(int16_t* out, uint32_t n, uint32_t rate) {
    // samples_ runs on across calls to keep the phase unbroken, which relies on rate staying the
    // same.
    for (uint32_t i = 0; i < n; ++i, ++samples_) {
        const double t = static_cast<double>(samples_) / rate;
        double v = 0;
        if (!present_) {
            v = 0;
        } else if (busy_) {
            // 480 + 620 Hz, half a second on, half a second off.
            if (std::fmod(t, 1.0) < 0.5)
                v = 4000 * (std::sin(2 * std::numbers::pi * 480 * t) +
                            std::sin(2 * std::numbers::pi * 620 * t));
        } else if (callerHz_ > 0) {
            v = callerAmplitude_ * std::sin(2 * std::numbers::pi * callerHz_ * t);
        }
        out[i] = static_cast<int16_t>(std::lround(v));
    }
}

}  // namespace mirel::sim
