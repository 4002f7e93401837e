/*
 * Turns dialled characters into DTMF samples. Queue looks up each character's frequency pair and
 * appends it with its times; Render takes keys from that queue one at a time and counts their
 * samples down, keeping its place in the current key between calls, so a key can span many blocks.
 */
#include "sim/card/keypad_tones.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace mirel::sim {

namespace {
// Each tone at about -9 dBm0 (a handset's nominal DTMF level).
constexpr double kToneAmplitude = 0.18 * 32767.0;
}  // namespace

bool KeypadTones::Frequencies(char key, double& low, double& high) {
    // The fifth column is the string terminator, which the inner loop leaves out, so a zero
    // character matches nothing. '9' sits at row 2, column 2: 852 and 1477 Hz.
    static constexpr char kKeys[4][5] = {"123A", "456B", "789C", "*0#D"};
    static constexpr double kRows[4] = {697, 770, 852, 941};
    static constexpr double kColumns[4] = {1209, 1336, 1477, 1633};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            if (kKeys[r][c] == key) {
                low = kRows[r];
                high = kColumns[c];
                return true;
            }
        }
    }
    return false;
}

void KeypadTones::Queue(const std::string& digits, uint32_t onMs, uint32_t offMs) {
    for (char d : digits) {
        double low = 0, high = 0;
        if (!Frequencies(d, low, high)) continue;
        pending_.push_back(Key{low, high, onMs, offMs});
    }
}

void KeypadTones::Render(int16_t* out, uint32_t n, uint32_t rate) {
    if (rate == 0) rate = kRate;
    for (uint32_t i = 0; i < n; ++i) {
        if (remaining_ == 0) {
            if (pending_.empty()) {  // nothing more to send: silence to the end
                std::fill(out + i, out + n, int16_t{0});
                return;
            }
            current_ = pending_.front();
            pending_.pop_front();
            position_ = 0;
            // 100 ms at 9600 gives 960 samples. The product is 64-bit because in 32 bits it would
            // wrap from 447393 ms at that rate.
            onSamples_ = static_cast<uint32_t>(uint64_t{current_.onMs} * rate / 1000);
            remaining_ = onSamples_ + static_cast<uint32_t>(uint64_t{current_.offMs} * rate / 1000);
            // A key whose times both round down to nothing still costs one silent sample before
            // the next is taken.
            if (remaining_ == 0) {
                out[i] = 0;
                continue;
            }
        }
        double sample = 0;
        if (position_ < onSamples_) {
            const double t = static_cast<double>(position_) / rate;
            sample = kToneAmplitude * (std::sin(2 * std::numbers::pi * current_.low * t) +
                                       std::sin(2 * std::numbers::pi * current_.high * t));
        }
        out[i] = static_cast<int16_t>(std::lround(sample));
        ++position_;
        --remaining_;
    }
}

}  // namespace mirel::sim
