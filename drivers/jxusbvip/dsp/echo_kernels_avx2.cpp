// The canceller's step with 256-bit vectors: one vector holds eight of the
// sixteen interleaved partial sums (lanes 0-7, then 8-15), so every sum is
// formed as in the 128-bit and plain loops, in the same order. Multiplies and
// adds stay separate instructions (this unit is not built for fused
// multiply-add), as their single-precision roundings define the result.
#include "drivers/jxusbvip/dsp/echo_kernels_avx2.h"

#include <cmath>

#if defined(__AVX2__)
#include <immintrin.h>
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

// (q0 + q1) + (q2 + q3) of s = (v0 + v1) + (v2 + v3), the four vectors being
// lanes 0-3, 4-7, 8-11 and 12-15.
float Combine(__m128 v0, __m128 v1, __m128 v2, __m128 v3) {
    const __m128 s = _mm_add_ps(_mm_add_ps(v0, v1), _mm_add_ps(v2, v3));
    // q0 + q1 in lane 0 and q2 + q3 in lane 2, then their sum, in registers:
    // the estimate is on the path from one sample to the next.
    const __m128 pairs = _mm_add_ps(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}

template <bool kAdapt, bool kSums>
NextWindow Step(float* c, const float* w, float g, const float* x, uint32_t n) {
    const __m256 gv = _mm256_set1_ps(g);
    const __m256 mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 dLow = _mm256_setzero_ps(), dHigh = _mm256_setzero_ps();  // lanes 0-7, 8-15
    __m256 sLow = _mm256_setzero_ps(), sHigh = _mm256_setzero_ps();
    __m256 peak = _mm256_setzero_ps();
    // The filter's eight values at k, updated when adapting.
    auto filter = [&](uint32_t k) {
        __m256 v = _mm256_loadu_ps(c + k);
        if constexpr (kAdapt) {
            v = _mm256_add_ps(v, _mm256_mul_ps(gv, _mm256_loadu_ps(w + k)));
            _mm256_storeu_ps(c + k, v);
        }
        return v;
    };
    uint32_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m256 xLow = _mm256_loadu_ps(x + k), xHigh = _mm256_loadu_ps(x + k + 8);
        dLow = _mm256_add_ps(dLow, _mm256_mul_ps(filter(k), xLow));
        dHigh = _mm256_add_ps(dHigh, _mm256_mul_ps(filter(k + 8), xHigh));
        if constexpr (kSums) {
            sLow = _mm256_add_ps(sLow, _mm256_mul_ps(xLow, xLow));
            sHigh = _mm256_add_ps(sHigh, _mm256_mul_ps(xHigh, xHigh));
            peak = _mm256_max_ps(
                peak, _mm256_max_ps(_mm256_and_ps(xLow, mask), _mm256_and_ps(xHigh, mask)));
        }
    }
    // Groups of four after the last whole sixteen join lanes 0-3.
    __m128 d0 = _mm256_castps256_ps128(dLow), s0 = _mm256_castps256_ps128(sLow);
    __m128 tailPeak = _mm_setzero_ps();
    const __m128 gv4 = _mm256_castps256_ps128(gv);
    for (; k + 4 <= n; k += 4) {
        const __m128 xv = _mm_loadu_ps(x + k);
        __m128 cv = _mm_loadu_ps(c + k);
        if constexpr (kAdapt) {
            cv = _mm_add_ps(cv, _mm_mul_ps(gv4, _mm_loadu_ps(w + k)));
            _mm_storeu_ps(c + k, cv);
        }
        d0 = _mm_add_ps(d0, _mm_mul_ps(cv, xv));
        if constexpr (kSums) {
            s0 = _mm_add_ps(s0, _mm_mul_ps(xv, xv));
            tailPeak = _mm_max_ps(tailPeak, _mm_and_ps(xv, _mm256_castps256_ps128(mask)));
        }
    }
    NextWindow next{Combine(d0, _mm256_extractf128_ps(dLow, 1), _mm256_castps256_ps128(dHigh),
                            _mm256_extractf128_ps(dHigh, 1)),
                    0.0f, 0.0f};
    if constexpr (kSums) {
        next.sumSquares = Combine(s0, _mm256_extractf128_ps(sLow, 1), _mm256_castps256_ps128(sHigh),
                                  _mm256_extractf128_ps(sHigh, 1));
        __m128 m = _mm_max_ps(_mm_max_ps(_mm256_castps256_ps128(peak),
                                         _mm256_extractf128_ps(peak, 1)),
                              tailPeak);
        m = _mm_max_ps(m, _mm_movehl_ps(m, m));
        m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
        next.peak = _mm_cvtss_f32(m);
        for (uint32_t t = k; t < n; ++t) {
            const float v = std::fabs(x[t]);
            if (v > next.peak) next.peak = v;
        }
    }
    if constexpr (kAdapt) {
        for (; k < n; ++k) c[k] += g * w[k];
    }
    return next;
}

}  // namespace

NextWindow StepAndEstimateAvx2(float* c, const float* w, float g, bool adapt, const float* x,
                               uint32_t n, bool sums) {
    if (adapt) return sums ? Step<true, true>(c, w, g, x, n) : Step<true, false>(c, w, g, x, n);
    return sums ? Step<false, true>(c, w, g, x, n) : Step<false, false>(c, w, g, x, n);
}

void AddScaledAvx2(float* c, const float* h, float g, uint32_t n) {
    const __m256 gv = _mm256_set1_ps(g);
    uint32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        _mm256_storeu_ps(c + k, _mm256_add_ps(_mm256_loadu_ps(c + k),
                                              _mm256_mul_ps(gv, _mm256_loadu_ps(h + k))));
    }
    for (; k < n; ++k) c[k] += g * h[k];
}

#else

NextWindow StepAndEstimateAvx2(float* c, const float* w, float g, bool adapt, const float* x,
                               uint32_t n, bool sums) {
    return StepAndEstimate(c, w, g, adapt, x, n, sums);
}

void AddScaledAvx2(float* c, const float* h, float g, uint32_t n) {
    AddScaled(c, h, g, n);
}

#endif

}  // namespace echo_kernels
