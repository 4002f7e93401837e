// Cutting a floating-point signal value to a 16-bit sample.
#pragma once

#include <cstdint>

// value truncated toward zero to 16 bits, saturating at +-32767 (NaN gives 0).
inline int16_t SDSaturate16(float value) {
    if (value >= 32767.0f) return 32767;
    if (value <= -32767.0f) return -32767;
    if (!(value == value)) return 0;
    return static_cast<int16_t>(value);
}
