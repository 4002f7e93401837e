// The vectorised loops of echo_kernels for any vector width, included by the
// units that build them for a width (echo_kernels.cpp: 128-bit SSE;
// echo_kernels_avx2.cpp, built for AVX2: 256-bit). A width is a struct of
// static operations on its vector type V of kLanes floats (4, 8 or 16) that
// also splits a vector into its 128-bit quarters, lowest lanes first.
//
// Every sum runs over the sixteen interleaved partial sums of echo_kernels.h:
// the sixteen lanes are 16 / kLanes vectors side by side, each lane adding its
// products in the plain loop's order; groups of four after the last whole
// sixteen join lanes 0-3. Multiplies and adds stay separate instructions (no
// unit including this is built for fused multiply-add): their
// single-precision roundings define the results.
#pragma once

#include <xmmintrin.h>

#include <cmath>
#include <cstdint>

#include "drivers/jxusbvip/dsp/echo_kernels.h"

namespace echo_kernels {
namespace {

// 128-bit vectors (SSE).
struct Sse {
    using V = __m128;
    static constexpr uint32_t kLanes = 4;
    static V Zero() { return _mm_setzero_ps(); }
    static V Fill(float v) { return _mm_set1_ps(v); }
    static V Load(const float* p) { return _mm_loadu_ps(p); }
    static void Store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V Add(V a, V b) { return _mm_add_ps(a, b); }
    static V Mul(V a, V b) { return _mm_mul_ps(a, b); }
    static V Max(V a, V b) { return _mm_max_ps(a, b); }
    static V Abs(V a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
    static void Quarters(V v, __m128* out) { out[0] = v; }
};

// (q0 + q1) + (q2 + q3) of s = (v0 + v1) + (v2 + v3), the four vectors being
// lanes 0-3, 4-7, 8-11 and 12-15; in registers, as the canceller's estimate
// is on the path from one sample to the next.
inline float CombineQuarters(const __m128 v[4]) {
    const __m128 s = _mm_add_ps(_mm_add_ps(v[0], v[1]), _mm_add_ps(v[2], v[3]));
    // q0 + q1 in lane 0, q2 + q3 in lane 2.
    const __m128 pairs = _mm_add_ps(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(3, 3, 1, 1)));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}

inline float LargestLane(__m128 m) {
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    return _mm_cvtss_f32(_mm_max_ss(m, _mm_shuffle_ps(m, m, 1)));
}

// kAdapt: c += g x w first; kDot: returns the estimate Dot(c, x); kSums: x's
// sum of squares and peak into *sumSquares and *peak. c is written only when
// adapting. (The estimate is returned alone, in a register: it is on the
// canceller's path from one sample to the next.)
template <class W, bool kAdapt, bool kDot, bool kSums>
float StepWith(float* c, const float* w, float g, const float* x, uint32_t n,
               float* sumSquares = nullptr, float* peakOut = nullptr) {
    static_assert(kDot || !kAdapt, "the filter is updated in the estimate's pass");
    using V = typename W::V;
    constexpr uint32_t kVectors = 16 / W::kLanes;
    const V gv = W::Fill(g);
    V d[kVectors], s[kVectors];
    for (uint32_t a = 0; a < kVectors; ++a) d[a] = s[a] = W::Zero();
    V peak = W::Zero();
    uint32_t k = 0;
    for (; k + 16 <= n; k += 16) {
        for (uint32_t a = 0; a < kVectors; ++a) {
            const uint32_t at = k + a * W::kLanes;
            const V xv = W::Load(x + at);
            if constexpr (kDot) {
                V cv = W::Load(c + at);
                if constexpr (kAdapt) {
                    cv = W::Add(cv, W::Mul(gv, W::Load(w + at)));
                    W::Store(c + at, cv);
                }
                d[a] = W::Add(d[a], W::Mul(cv, xv));
            }
            if constexpr (kSums) {
                s[a] = W::Add(s[a], W::Mul(xv, xv));
                peak = W::Max(peak, W::Abs(xv));
            }
        }
    }
    __m128 dq[4], sq[4], pq[4] = {};
    for (uint32_t a = 0; a < kVectors; ++a) {
        W::Quarters(d[a], dq + a * W::kLanes / 4);
        W::Quarters(s[a], sq + a * W::kLanes / 4);
    }
    W::Quarters(peak, pq);
    __m128 tailPeak = _mm_setzero_ps();
    for (; k + 4 <= n; k += 4) {
        const __m128 xv = Sse::Load(x + k);
        if constexpr (kDot) {
            __m128 cv = Sse::Load(c + k);
            if constexpr (kAdapt) {
                cv = Sse::Add(cv, Sse::Mul(_mm_set1_ps(g), Sse::Load(w + k)));
                Sse::Store(c + k, cv);
            }
            dq[0] = Sse::Add(dq[0], Sse::Mul(cv, xv));
        }
        if constexpr (kSums) {
            sq[0] = Sse::Add(sq[0], Sse::Mul(xv, xv));
            tailPeak = Sse::Max(tailPeak, Sse::Abs(xv));
        }
    }
    if constexpr (kSums) {
        *sumSquares = CombineQuarters(sq);
        for (uint32_t q = 1; q < W::kLanes / 4; ++q) pq[0] = _mm_max_ps(pq[0], pq[q]);
        float largest = LargestLane(_mm_max_ps(pq[0], tailPeak));
        for (uint32_t t = k; t < n; ++t) {
            const float v = std::fabs(x[t]);
            if (v > largest) largest = v;
        }
        *peakOut = largest;
    }
    if constexpr (kAdapt) {
        for (; k < n; ++k) c[k] += g * w[k];
    }
    return kDot ? CombineQuarters(dq) : 0.0f;
}

template <class W>
float StepAndEstimateWith(float* c, const float* w, float g, bool adapt, const float* x, uint32_t n,
                          WindowSums* sums) {
    if (sums != nullptr) {
        float* squares = &sums->sumSquares;
        float* peak = &sums->peak;
        return adapt ? StepWith<W, true, true, true>(c, w, g, x, n, squares, peak)
                     : StepWith<W, false, true, true>(c, w, g, x, n, squares, peak);
    }
    return adapt ? StepWith<W, true, true, false>(c, w, g, x, n)
                 : StepWith<W, false, true, false>(c, w, g, x, n);
}

template <class W>
float SumSquaresAndPeakWith(const float* a, uint32_t n, float* peak) {
    float sumSquares = 0.0f;
    StepWith<W, false, false, true>(nullptr, nullptr, 0.0f, a, n, &sumSquares, peak);
    return sumSquares;
}

template <class W>
void AddScaledWith(float* c, const float* h, float g, uint32_t n) {
    const typename W::V gv = W::Fill(g);
    uint32_t k = 0;
    for (; k + W::kLanes <= n; k += W::kLanes) {
        W::Store(c + k, W::Add(W::Load(c + k), W::Mul(gv, W::Load(h + k))));
    }
    for (; k < n; ++k) c[k] += g * h[k];
}

}  // namespace
}  // namespace echo_kernels
