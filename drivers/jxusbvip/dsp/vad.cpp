/*
 * Decides whether the far signal is strong enough while the near signal shows no double talk,
 * returning nonzero only when both hold. There are two independent routes: Vad_Process and
 * Vad_Decide judge one near sample against a far window, with smoothed energy and a hold, while
 * Vad_ProcessBlock compares whole blocks through stored magnitude histories. Both use the same two
 * thresholds. Vad_reset must run before use, and Vad_Create does that.
 */
#include "drivers/jxusbvip/dsp/vad.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/echo_kernels.h"

namespace {

constexpr float kSmoothing = 0.97f;
// With a mean square of 1000 from a cleared state, the energy goes to 30 and then to 59.1.
constexpr float kNewWeight = 1.0f - 0.97f;
// Leaves room for a 96-sample block behind the longest history, so such a block passes the length
// check in Vad_ProcessBlock.
constexpr uint32_t kLongestHistory = kVadCapacity - 96;

float Largest(const float* a, uint32_t n) {
    float m = 0.0f;
    for (uint32_t k = 0; k < n; ++k) {
        if (a[k] > m) m = a[k];
    }
    return m;
}

void TakeHistory(const char* name, uint32_t value, uint32_t* field) {
    if (value != 0 && value <= kLongestHistory) {
        *field = value;
    } else {
        SD_TRACE(0, "VAD ERROR: %s %u ignored, keeping %u\n", name, value, *field);
    }
}

}  // namespace

Vad* Vad_Create() {
    Vad* vad = static_cast<Vad*>(SDAllocMemory(sizeof(Vad)));
    if (vad != nullptr) Vad_reset(vad);
    return vad;
}

void Vad_Destroy(Vad* vad) {
    SDFreeMemory(vad);
}

void Vad_reset(Vad* vad) {
    vad->doubleTalkThreshold = kVadDefaultDoubleTalkThreshold;
    vad->energyThreshold = kVadDefaultEnergyThreshold;
    vad->txHistoryLength = kVadDefaultHistoryLength;
    vad->rxHistoryLength = kVadDefaultHistoryLength;
    Vad_clear(vad);
    SD_TRACE(0, "Vad_reset : No white Noise training\n");
}

// Forgets the signal but keeps thresholds and history lengths, unlike Vad_reset, which restores
// those too.
void Vad_clear(Vad* vad) {
    std::memset(vad->farAbs, 0, sizeof vad->farAbs);
    std::memset(vad->nearAbs, 0, sizeof vad->nearAbs);
    vad->farEnergy = 0.0f;
    vad->windowSumSquares = 0.0f;
    vad->hold = 0;
    vad->holdCount = 0;
}

void Vad_UpdateParams(Vad* vad, const VadParams* params) {
    SD_TRACE(0, "Vad_UpdateParams\n");
    // A zero threshold would see double talk in every sample and a zero history
    // none at all; such values, non-finite ones and histories that leave no
    // room for a block keep the current setting.
    const float dt = params->doubleTalkThreshold;
    if (std::isfinite(dt) && dt > 0.0f) {
        vad->doubleTalkThreshold = dt;
    } else {
        SD_TRACE(0, "VAD ERROR: doubleTalkThreshold ignored, kept\n");
    }
    // Zero or a negative value is accepted, and the energy test then passes even in silence.
    if (std::isfinite(params->energyThreshold)) {
        vad->energyThreshold = params->energyThreshold;
    } else {
        SD_TRACE(0, "VAD ERROR: energyThreshold ignored, kept\n");
    }
    TakeHistory("txHistoryLength", params->txHistoryLength, &vad->txHistoryLength);
    TakeHistory("rxHistoryLength", params->rxHistoryLength, &vad->rxHistoryLength);
    SD_TRACE_FLOAT(0, "VAD doubleTalkThreshold: = %c%d.%06d\r\n", vad->doubleTalkThreshold);
    SD_TRACE_FLOAT(0, "VAD energyThreshold: = %c%d.%06d\r\n", vad->energyThreshold);
    SD_TRACE(0, "VAD rxHistoryLength: %d\n", vad->rxHistoryLength);
    SD_TRACE(0, "VAD txHistoryLength: %d\n", vad->txHistoryLength);
}

int32_t Vad_Process(Vad* vad, const float* far, int16_t nearSample, uint32_t n) {
    float peak = 0.0f;
    const float sumSquares = echo_kernels::SumSquaresAndPeak(far, n, &peak);
    return Vad_Decide(vad, sumSquares, peak, nearSample, n);
}

int32_t Vad_Decide(Vad* vad, float sumSquares, float peak, int16_t nearSample, uint32_t n) {
    vad->windowSumSquares = sumSquares;
    float meanSquare = 0.0f;
    if (n == 0) {
        SD_TRACE(0, "Vad: ERROR dividing by zero !!!!!!!");
    } else {
        meanSquare = vad->windowSumSquares / static_cast<float>(n);
    }
    // An empty window counts as a mean square of 0, so the energy merely decays.
    vad->farEnergy = kSmoothing * vad->farEnergy + kNewWeight * meanSquare;
    if (static_cast<float>(std::abs(nearSample)) > vad->doubleTalkThreshold * peak) {
        vad->hold = 1;
        vad->holdCount = 0;
    }
    if (vad->hold) {
        // The triggering call already counts as 1, and each new trigger restarts the count. The
        // call that reaches kVadHoldSamples drops the hold before the verdict, so it may already
        // return 1.
        if (++vad->holdCount >= kVadHoldSamples) vad->hold = 0;
    }
    return vad->farEnergy >= vad->energyThreshold && vad->hold == 0;
}

int32_t Vad_ProcessBlock(Vad* vad, const float* far, const int16_t* nearBlock, uint32_t n) {
    const uint32_t tx = vad->txHistoryLength;
    const uint32_t rx = vad->rxHistoryLength;
    // Checked before any write, since new samples go in behind the histories; a refused block
    // leaves the histories unchanged.
    if (n + (tx > rx ? tx : rx) > kVadCapacity) {
        SD_TRACE(0, "Vad: ERROR block of %u too long\n", n);
        return 0;
    }
    for (uint32_t i = 0; i < n; ++i) {
        vad->nearAbs[rx + i] = static_cast<float>(std::abs(nearBlock[i]));
        vad->farAbs[tx + i] = far[i] < 0.0f ? -far[i] : far[i];
    }
    int32_t ok = 1;
    for (uint32_t i = 0; i < n && ok; ++i) {
        // Window i ends just before new sample i. With rx = 3 and n = 2, the second window covers
        // two old samples and the first new one; the last new sample is first compared in the next
        // call.
        const float nearMax = Largest(vad->nearAbs + i, rx);
        const float farMax = Largest(vad->farAbs + i, tx);
        if (farMax * vad->doubleTalkThreshold < nearMax) ok = 0;
    }
    // A sum over the block, not a mean, and separate from farEnergy: 96 samples of 100 give 96 x
    // 10 x 10 = 9600.
    float energy = 0.0f;
    for (uint32_t i = 0; i < n; ++i) {
        const float v = 0.1f * far[i];
        energy += v * v;
    }
    // Keeps the newest rx magnitudes at the front for the next call, even after double talk was
    // found. The ranges overlap when n is below rx, hence memmove.
    std::memmove(vad->nearAbs, vad->nearAbs + n, rx * sizeof(float));
    std::memmove(vad->farAbs, vad->farAbs + n, tx * sizeof(float));
    return energy >= vad->energyThreshold && ok;
}
