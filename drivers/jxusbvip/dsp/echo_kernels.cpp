#include "drivers/jxusbvip/dsp/echo_kernels.h"

#include <cmath>

#include "drivers/jxusbvip/dsp/echo_kernels_avx2.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace echo_kernels {

namespace {

float Combine(const float p[16]) {
    float q[4];
    for (int j = 0; j < 4; ++j) q[j] = (p[j] + p[j + 4]) + (p[j + 8] + p[j + 12]);
    return (q[0] + q[1]) + (q[2] + q[3]);
}

#if defined(__SSE2__)
float CombineVectors(__m128 v0, __m128 v1, __m128 v2, __m128 v3) {
    const __m128 s = _mm_add_ps(_mm_add_ps(v0, v1), _mm_add_ps(v2, v3));
    // q0 + q1 in lane 0 and q2 + q3 in lane 2, then their sum, in registers:
    // the canceller's estimate is on the path from one sample to the next.
    const __m128 pairs = _mm_add_ps(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(3, 3, 1, 1)));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}
#endif

}  // namespace

float DotPlain(const float* a, const float* b, uint32_t n) {
    float p[16] = {};
    uint32_t k = 0;
    for (; k + 16 <= n; k += 16) {
        for (int j = 0; j < 16; ++j) p[j] += a[k + j] * b[k + j];
    }
    for (; k + 4 <= n; k += 4) {
        for (int j = 0; j < 4; ++j) p[j] += a[k + j] * b[k + j];
    }
    return Combine(p);
}

float SumSquaresPlain(const float* a, uint32_t n) {
    return DotPlain(a, a, n);
}

float PeakAbsPlain(const float* a, uint32_t n) {
    float peak = 0.0f;
    for (uint32_t k = 0; k < n; ++k) {
        const float v = std::fabs(a[k]);
        if (v > peak) peak = v;
    }
    return peak;
}

void AddScaledPlain(float* c, const float* h, float g, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) c[k] += g * h[k];
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
Width WidestWidth() {
    __builtin_cpu_init();
    if (Avx2Built() && __builtin_cpu_supports("avx2")) return Width::Avx2;
#if defined(__SSE2__)
    return Width::Sse2;
#else
    return Width::Plain;
#endif
}
#else
Width WidestWidth() {
    return Width::Plain;
}
#endif

// Read by every loop; set once at start-up (or by a benchmark or test).
Width g_width = WidestWidth();

}  // namespace

bool SelectWidth(Width width) {
    if (width == Width::Sse2) {
#if !defined(__SSE2__)
        return false;
#endif
    } else if (width == Width::Avx2) {
        if (WidestWidth() != Width::Avx2) return false;
    }
    g_width = width;
    return true;
}

Width SelectedWidth() {
    return g_width;
}

#if defined(__SSE2__)

namespace {

float DotSse2(const float* a, const float* b, uint32_t n) {
    __m128 v0 = _mm_setzero_ps(), v1 = _mm_setzero_ps(), v2 = _mm_setzero_ps(),
           v3 = _mm_setzero_ps();
    uint32_t k = 0;
    for (; k + 16 <= n; k += 16) {
        v0 = _mm_add_ps(v0, _mm_mul_ps(_mm_loadu_ps(a + k), _mm_loadu_ps(b + k)));
        v1 = _mm_add_ps(v1, _mm_mul_ps(_mm_loadu_ps(a + k + 4), _mm_loadu_ps(b + k + 4)));
        v2 = _mm_add_ps(v2, _mm_mul_ps(_mm_loadu_ps(a + k + 8), _mm_loadu_ps(b + k + 8)));
        v3 = _mm_add_ps(v3, _mm_mul_ps(_mm_loadu_ps(a + k + 12), _mm_loadu_ps(b + k + 12)));
    }
    for (; k + 4 <= n; k += 4) {
        v0 = _mm_add_ps(v0, _mm_mul_ps(_mm_loadu_ps(a + k), _mm_loadu_ps(b + k)));
    }
    return CombineVectors(v0, v1, v2, v3);
}

float SumSquaresSse2(const float* a, uint32_t n) {
    __m128 v0 = _mm_setzero_ps(), v1 = _mm_setzero_ps(), v2 = _mm_setzero_ps(),
           v3 = _mm_setzero_ps();
    uint32_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m128 x0 = _mm_loadu_ps(a + k), x1 = _mm_loadu_ps(a + k + 4);
        const __m128 x2 = _mm_loadu_ps(a + k + 8), x3 = _mm_loadu_ps(a + k + 12);
        v0 = _mm_add_ps(v0, _mm_mul_ps(x0, x0));
        v1 = _mm_add_ps(v1, _mm_mul_ps(x1, x1));
        v2 = _mm_add_ps(v2, _mm_mul_ps(x2, x2));
        v3 = _mm_add_ps(v3, _mm_mul_ps(x3, x3));
    }
    for (; k + 4 <= n; k += 4) {
        const __m128 x = _mm_loadu_ps(a + k);
        v0 = _mm_add_ps(v0, _mm_mul_ps(x, x));
    }
    return CombineVectors(v0, v1, v2, v3);
}

float PeakAbsSse2(const float* a, uint32_t n) {
    // The largest magnitude is the same whatever the order of comparison.
    const __m128 mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 m0 = _mm_setzero_ps(), m1 = _mm_setzero_ps();
    uint32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        m0 = _mm_max_ps(m0, _mm_and_ps(_mm_loadu_ps(a + k), mask));
        m1 = _mm_max_ps(m1, _mm_and_ps(_mm_loadu_ps(a + k + 4), mask));
    }
    for (; k + 4 <= n; k += 4) m0 = _mm_max_ps(m0, _mm_and_ps(_mm_loadu_ps(a + k), mask));
    float q[4];
    _mm_storeu_ps(q, _mm_max_ps(m0, m1));
    float peak = q[0];
    for (int j = 1; j < 4; ++j) {
        if (q[j] > peak) peak = q[j];
    }
    for (; k < n; ++k) {
        const float v = std::fabs(a[k]);
        if (v > peak) peak = v;
    }
    return peak;
}

// kDot: the estimate Dot(c, x); kSums: x's sum of squares and peak.
template <bool kAdapt, bool kDot, bool kSums>
NextWindow Step(float* c, const float* w, float g, const float* x, uint32_t n) {
    static_assert(kDot || !kAdapt, "the filter is updated in the estimate's pass");
    const __m128 gv = _mm_set1_ps(g);
    const __m128 mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 d0 = _mm_setzero_ps(), d1 = _mm_setzero_ps(), d2 = _mm_setzero_ps(),
           d3 = _mm_setzero_ps();
    __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(),
           s3 = _mm_setzero_ps();
    __m128 m0 = _mm_setzero_ps(), m1 = _mm_setzero_ps();
    // The filter's four values at k, updated when adapting.
    auto filter = [&](uint32_t k) {
        __m128 v = _mm_loadu_ps(c + k);
        if constexpr (kAdapt) {
            v = _mm_add_ps(v, _mm_mul_ps(gv, _mm_loadu_ps(w + k)));
            _mm_storeu_ps(c + k, v);
        }
        return v;
    };
    uint32_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m128 x0 = _mm_loadu_ps(x + k), x1 = _mm_loadu_ps(x + k + 4);
        const __m128 x2 = _mm_loadu_ps(x + k + 8), x3 = _mm_loadu_ps(x + k + 12);
        if constexpr (kDot) {
            d0 = _mm_add_ps(d0, _mm_mul_ps(filter(k), x0));
            d1 = _mm_add_ps(d1, _mm_mul_ps(filter(k + 4), x1));
            d2 = _mm_add_ps(d2, _mm_mul_ps(filter(k + 8), x2));
            d3 = _mm_add_ps(d3, _mm_mul_ps(filter(k + 12), x3));
        }
        if constexpr (kSums) {
            s0 = _mm_add_ps(s0, _mm_mul_ps(x0, x0));
            s1 = _mm_add_ps(s1, _mm_mul_ps(x1, x1));
            s2 = _mm_add_ps(s2, _mm_mul_ps(x2, x2));
            s3 = _mm_add_ps(s3, _mm_mul_ps(x3, x3));
            m0 = _mm_max_ps(m0, _mm_max_ps(_mm_and_ps(x0, mask), _mm_and_ps(x1, mask)));
            m1 = _mm_max_ps(m1, _mm_max_ps(_mm_and_ps(x2, mask), _mm_and_ps(x3, mask)));
        }
    }
    for (; k + 4 <= n; k += 4) {
        const __m128 xv = _mm_loadu_ps(x + k);
        if constexpr (kDot) d0 = _mm_add_ps(d0, _mm_mul_ps(filter(k), xv));
        if constexpr (kSums) {
            s0 = _mm_add_ps(s0, _mm_mul_ps(xv, xv));
            m0 = _mm_max_ps(m0, _mm_and_ps(xv, mask));
        }
    }
    NextWindow next{kDot ? CombineVectors(d0, d1, d2, d3) : 0.0f, 0.0f, 0.0f};
    if constexpr (kSums) {
        next.sumSquares = CombineVectors(s0, s1, s2, s3);
        float q[4];
        _mm_storeu_ps(q, _mm_max_ps(m0, m1));
        next.peak = q[0];
        for (int j = 1; j < 4; ++j) {
            if (q[j] > next.peak) next.peak = q[j];
        }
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

float SumSquaresAndPeakSse2(const float* a, uint32_t n, float* peak) {
    const NextWindow sums = Step<false, false, true>(nullptr, nullptr, 0.0f, a, n);
    *peak = sums.peak;
    return sums.sumSquares;
}

NextWindow StepAndEstimateSse2(float* c, const float* w, float g, bool adapt, const float* x,
                               uint32_t n, bool sums) {
    if (adapt)
        return sums ? Step<true, true, true>(c, w, g, x, n)
                    : Step<true, true, false>(c, w, g, x, n);
    return sums ? Step<false, true, true>(c, w, g, x, n) : Step<false, true, false>(c, w, g, x, n);
}

void AddScaledSse2(float* c, const float* h, float g, uint32_t n) {
    const __m128 gv = _mm_set1_ps(g);
    uint32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        _mm_storeu_ps(c + k, _mm_add_ps(_mm_loadu_ps(c + k), _mm_mul_ps(gv, _mm_loadu_ps(h + k))));
        _mm_storeu_ps(c + k + 4,
                      _mm_add_ps(_mm_loadu_ps(c + k + 4), _mm_mul_ps(gv, _mm_loadu_ps(h + k + 4))));
    }
    for (; k < n; ++k) c[k] += g * h[k];
}

}  // namespace

#endif

float Dot(const float* a, const float* b, uint32_t n) {
#if defined(__SSE2__)
    if (g_width != Width::Plain) return DotSse2(a, b, n);
#endif
    return DotPlain(a, b, n);
}

float SumSquares(const float* a, uint32_t n) {
#if defined(__SSE2__)
    if (g_width != Width::Plain) return SumSquaresSse2(a, n);
#endif
    return SumSquaresPlain(a, n);
}

float PeakAbs(const float* a, uint32_t n) {
#if defined(__SSE2__)
    if (g_width != Width::Plain) return PeakAbsSse2(a, n);
#endif
    return PeakAbsPlain(a, n);
}

float SumSquaresAndPeak(const float* a, uint32_t n, float* peak) {
#if defined(__SSE2__)
    if (g_width != Width::Plain) return SumSquaresAndPeakSse2(a, n, peak);
#endif
    *peak = PeakAbsPlain(a, n);
    return SumSquaresPlain(a, n);
}

void AddScaled(float* c, const float* h, float g, uint32_t n) {
    switch (g_width) {
        case Width::Avx2:
            return AddScaledAvx2(c, h, g, n);
#if defined(__SSE2__)
        case Width::Sse2:
            return AddScaledSse2(c, h, g, n);
#endif
        default:
            return AddScaledPlain(c, h, g, n);
    }
}

NextWindow StepAndEstimate(float* c, const float* w, float g, bool adapt, const float* x,
                           uint32_t n, bool sums) {
    switch (g_width) {
        case Width::Avx2:
            return StepAndEstimateAvx2(c, w, g, adapt, x, n, sums);
#if defined(__SSE2__)
        case Width::Sse2:
            return StepAndEstimateSse2(c, w, g, adapt, x, n, sums);
#endif
        default:
            break;
    }
    if (adapt) AddScaledPlain(c, w, g, n);
    NextWindow next{DotPlain(c, x, n), 0.0f, 0.0f};
    if (sums) {
        next.sumSquares = SumSquaresPlain(x, n);
        next.peak = PeakAbsPlain(x, n);
    }
    return next;
}

}  // namespace echo_kernels
