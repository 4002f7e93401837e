// The canceller's loops with 256-bit vectors: each vector holds eight of the
// sixteen interleaved partial sums, so every sum is formed as in the 128-bit
// and plain loops, in the same order. This unit alone is built for AVX2 (not
// for fused multiply-add) and runs only where the processor has it.
#include "drivers/jxusbvip/dsp/echo_kernels_avx2.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include "drivers/jxusbvip/dsp/echo_kernels_vector.h"
#endif

namespace echo_kernels {

bool Avx2Built() {
#if defined(__AVX2__)
    return true;
#else
    return false;
#endif
}

#if defined(__AVX2__)

namespace {

struct Avx {
    using V = __m256;
    static constexpr uint32_t kLanes = 8;
    static V Zero() { return _mm256_setzero_ps(); }
    static V Fill(float v) { return _mm256_set1_ps(v); }
    static V Load(const float* p) { return _mm256_loadu_ps(p); }
    static void Store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static V Add(V a, V b) { return _mm256_add_ps(a, b); }
    static V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V Max(V a, V b) { return _mm256_max_ps(a, b); }
    static V Abs(V a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    static void Quarters(V v, __m128* out) {
        out[0] = _mm256_castps256_ps128(v);
        out[1] = _mm256_extractf128_ps(v, 1);
    }
};

}  // namespace

float StepAndEstimateAvx2(float* c, const float* w, float g, bool adapt, const float* x, uint32_t n,
                          WindowSums* sums) {
    return StepAndEstimateWith<Avx>(c, w, g, adapt, x, n, sums);
}

float SumSquaresAndPeakAvx2(const float* a, uint32_t n, float* peak) {
    return SumSquaresAndPeakWith<Avx>(a, n, peak);
}

void AddScaledAvx2(float* c, const float* h, float g, uint32_t n) {
    AddScaledWith<Avx>(c, h, g, n);
}

#else

float StepAndEstimateAvx2(float* c, const float* w, float g, bool adapt, const float* x, uint32_t n,
                          WindowSums* sums) {
    return StepAndEstimate(c, w, g, adapt, x, n, sums);
}

float SumSquaresAndPeakAvx2(const float* a, uint32_t n, float* peak) {
    return SumSquaresAndPeak(a, n, peak);
}

void AddScaledAvx2(float* c, const float* h, float g, uint32_t n) {
    AddScaled(c, h, g, n);
}

#endif

}  // namespace echo_kernels
