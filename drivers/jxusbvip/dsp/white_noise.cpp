/*
 * Turns a chain of integer draws into noise samples: each stage pulls from the one below, from the
 * generator step through the shuffled uniform and the Gaussian pair to the two output loops. All
 * state lives in the caller's record, so equal records yield equal output, and calls on one record
 * must not overlap. The shuffle table is built on the first uniform draw, while the filter history
 * carries over from one block to the next.
 */
#include "drivers/jxusbvip/dsp/white_noise.h"

#include <cmath>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/saturate.h"

namespace {

constexpr int32_t kModulus = 2147483647;
constexpr int32_t kMultiplier = 16807;
constexpr int32_t kQuotient = 127773;  // modulus / multiplier
constexpr int32_t kRemainder = 2836;   // modulus % multiplier
// Equals 67108864, so the largest generator value, 2147483646, divides to 31, the last table
// index.
constexpr int32_t kDivisor = 1 + (kModulus - 1) / kWhiteNoiseShuffleSize;
constexpr int32_t kWarmUp = 8;  // draws discarded before the table fills
constexpr float kScale = 1.0f / 2147483647.0f;
// Converted to float, the largest draws round up to 2^31 and would scale to exactly 1.0; this cap
// keeps the result below it.
constexpr float kMaxUniform = 0.99999988f;

// Band-limiting low-pass (9600 Hz).
constexpr float kB[kWhiteNoiseFilterTaps] = {0.32377541f, 1.5639932f, 3.0750721f,
                                             3.0750721f,  1.5639932f, 0.32377541f};
// Feedback weights; the leading 1 belongs to the output itself and is skipped by the filter loop.
// Both rows sum to about 9.9257, so a constant input passes at gain 1.
constexpr float kA[kWhiteNoiseFilterTaps] = {1.0f,       2.7410476f,  3.4041021f,
                                             2.1221836f, 0.63832802f, 0.020019926f};

}  // namespace

int32_t ParkMillerNext(int32_t seed) {
    const int32_t k = seed / kQuotient;
    // Splitting the seed keeps both products within 32 bits. Seed 282475249 gives k = 2210 and
    // rest 96919, so 1628917633 - 6267560 = 1622650073. A seed of 0 would stay 0.
    seed = kMultiplier * (seed - k * kQuotient) - kRemainder * k;
    if (seed < 0) seed += kModulus;
    return seed;
}

float WhiteNoise_Uniform(WhiteNoiseGen* gen) {
    if (gen->seed <= 0 || gen->shuffleOut == 0) {
        // Only a negative seed selects its own sequence here: -19 starts from 19, while 19 or 0
        // starts from 1.
        gen->seed = gen->seed <= -1 ? -gen->seed : 1;
        for (int32_t j = kWhiteNoiseShuffleSize + kWarmUp - 1; j >= 0; --j) {
            gen->seed = ParkMillerNext(gen->seed);
            if (j < kWhiteNoiseShuffleSize) gen->shuffle[j] = gen->seed;
        }
        gen->shuffleOut = gen->shuffle[0];
    }
    gen->seed = ParkMillerNext(gen->seed);
    // The previous output picks the slot and the fresh draw refills it, so values leave in another
    // order than they were drawn.
    const int32_t j = gen->shuffleOut / kDivisor;
    gen->shuffleOut = gen->shuffle[j];
    gen->shuffle[j] = gen->seed;
    const float u = kScale * static_cast<float>(gen->shuffleOut);
    return u > kMaxUniform ? kMaxUniform : u;
}

float WhiteNoise_Gaussian(WhiteNoiseGen* gen) {
    if (gen->hasSpare) {
        gen->hasSpare = 0;
        return gen->spare;
    }
    float p, q, r;
    // Points on or outside the unit circle are rejected, and so is the origin, where log(r) / r
    // has no value; the number of uniform draws per pair therefore varies.
    do {
        p = 2.0f * WhiteNoise_Uniform(gen) - 1.0f;
        q = 2.0f * WhiteNoise_Uniform(gen) - 1.0f;
        r = p * p + q * q;
    } while (r >= 1.0f || r == 0.0f);
    const float f = std::sqrt(-2.0f * std::log(r) / r);
    gen->spare = p * f;
    gen->hasSpare = 1;
    return q * f;
}

int32_t WhiteNoise_Generate(WhiteNoiseGen* gen, int16_t* output, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        output[i] = SDSaturate16(WhiteNoise_Gaussian(gen) * gen->amplitude);
    return 0;
}

int32_t WhiteNoise_Generate4kHz(WhiteNoiseGen* gen, int16_t* output, int32_t n) {
    float* x = gen->filterX;
    float* y = gen->filterY;
    for (int32_t i = 0; i < n; ++i) {
        // Shifting from the oldest end moves each value before its place is overwritten.
        for (int32_t k = kWhiteNoiseFilterTaps - 1; k > 0; --k) {
            x[k] = x[k - 1];
            y[k] = y[k - 1];
        }
        x[0] = WhiteNoise_Gaussian(gen) * gen->amplitude;
        float acc = kB[0] * x[0];
        for (int32_t k = 1; k < kWhiteNoiseFilterTaps; ++k) acc += kB[k] * x[k] - kA[k] * y[k];
        // The history keeps the unclipped value, so saturation of the output does not feed back
        // into the filter.
        y[0] = acc;
        output[i] = SDSaturate16(acc);
    }
    return 0;
}

void WhiteNoise_Reset4kHzFilter(WhiteNoiseGen* gen) {
    // Seed, shuffle table and spare stay, so the noise sequence runs on.
    for (int32_t k = 0; k < kWhiteNoiseFilterTaps; ++k) gen->filterX[k] = gen->filterY[k] = 0.0f;
    SD_TRACE(0, "Reset white noise generation 4Khz filter\r\n");
}
