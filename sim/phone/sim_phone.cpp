#include "sim/phone/sim_phone.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sim/adapter/adapter_registers.h"
#include "sim/card/wav_reader.h"

namespace mirel::sim {

void SimPhone::SetMouthTone(double hz, int16_t amplitude) {
    mouthHz_ = hz;
    mouthAmplitude_ = amplitude;
}

bool SimPhone::SetMouthWav(const std::string& path) {
    uint32_t rate = 0;
    std::string error;
    mouthWav_.clear();
    mouthWavAt_ = 0;
    return ReadWav(path, rate, mouthWav_, error);
}

bool SimPhone::RecordEar(const std::string& path, uint32_t rate) {
    return ear_.Open(path, rate);
}

uint16_t SimPhone::InputPins(uint16_t gpioOut) {
    out_ = gpioOut;
    uint16_t pins = line_ ? line_->Pins() : 0;
    if (!offHook_) pins |= gpio_in::kOnHook;
    if (recordButton_) pins |= gpio_in::kRecordButton;
    // The swap sense is read through the swap switch; clear with the jacks in order.
    if ((gpioOut & gpio_out::kSwapSwitch) && swapped_) pins |= gpio_in::kSwapSense;
    return pins;
}

void SimPhone::Tick(uint16_t gpioOut) {
    out_ = gpioOut;
    const uint16_t side = gpioOut & (gpio_out::kRingOn | gpio_out::kRingOff);
    if (sinceReversalMs_ < kRingingMs) ++sinceReversalMs_;
    if ((side == gpio_out::kRingOn || side == gpio_out::kRingOff) && ringSide_ != 0 &&
        side != ringSide_) {
        ++reversals_;
        sinceReversalMs_ = 0;
    }
    if (side == gpio_out::kRingOn || side == gpio_out::kRingOff) ringSide_ = side;
    if (line_) line_->Tick();
}

void SimPhone::Audio(const int16_t* dac, int16_t* adc, uint32_t n, uint32_t rate) {
    lineBlock_.assign(n, 0);
    keyBlock_.assign(n, 0);
    earBlock_.resize(n);
    mouthBlock_.resize(n);
    toLine_.resize(n);
    echo_.resize(n);
    if (line_) line_->Render(lineBlock_.data(), n, rate);
    if (offHook_) keypad_.Render(keyBlock_.data(), n, rate);
    const bool onAdapter = (out_ & gpio_out::kPhoneOnAdapter) != 0;
    for (uint32_t i = 0; i < n; ++i, ++mouthSamples_) {
        int32_t tone = 0;
        if (mouthAmplitude_ != 0)
            tone = static_cast<int32_t>(
                std::lround(mouthAmplitude_ * std::sin(2 * std::numbers::pi * mouthHz_ *
                                                       static_cast<double>(mouthSamples_) / rate)));
        int32_t mouth = keyBlock_[i] + tone;
        if (mouthWavAt_ < mouthWav_.size()) mouth += mouthWav_[mouthWavAt_++];
        // On hook the mouthpiece is off the pair; the steady tone stays on it
        // (on hook it is what the ring voltage's peaks show the adapter).
        if (!offHook_) mouth = onAdapter ? tone : 0;
        mouthBlock_[i] = static_cast<int16_t>(std::clamp(mouth, -32768, 32767));
        // With the telephone on the line, the adapter listens to the line, where the telephone
        // talks too.
        const int32_t in = onAdapter ? mouth : mouth + lineBlock_[i];
        adc[i] = static_cast<int16_t>(std::clamp(in, -32768, 32767));
    }
    // What the codec plays goes to the telephone, or onto the line; a hybrid returns it.
    PlayThroughHybrids(line_ ? line_->Hybrid() : noLine_, portHybrid_, !onAdapter, dac, adc, n,
                       toLine_.data(), echo_.data());
    for (uint32_t i = 0; i < n; ++i) {
        // On the line the telephone hears the codec and what the line brings (its far end and
        // noise: the capture without the telephone's own voice and the echo).
        const int32_t heard = onAdapter ? dac[i] : adc[i] - mouthBlock_[i] - echo_[i] + dac[i];
        earBlock_[i] = static_cast<int16_t>(std::clamp(heard, -32768, 32767));
    }
    if (ear_.IsOpen()) ear_.Write(earBlock_.data(), n);
    if (toLineWav_.IsOpen()) toLineWav_.Write(toLine_.data(), n);
    if (echoWav_.IsOpen()) echoWav_.Write(echo_.data(), n);
    if (earTap_) earTap_(earBlock_.data(), n);
    if (codecTap_) codecTap_(dac, adc, n);
}

}  // namespace mirel::sim
