/*
 * Holds the scalar reference loops and the entry points that route each call to a loop of the
 * selected width. The width lives in g_width, which the entry points read on every call and which
 * only SelectWidth changes after start-up. Dot, SumSquares and PeakAbs have no 256-bit form and
 * use the 128-bit loop for Avx2 too; SumSquaresAndPeak, AddScaled and StepAndEstimate have one.
 * Where no vector loop applies, control falls through to the plain forms.
 */
#include "drivers/jxusbvip/dsp/echo_kernels.h"

#include <cmath>

#include "drivers/jxusbvip/dsp/echo_kernels_avx2.h"

#if defined(__SSE2__)
#include "drivers/jxusbvip/dsp/echo_kernels_vector.h"
#endif

namespace echo_kernels {

namespace {

float Combine(const float p[16]) {
    float q[4];
    for (int j = 0; j < 4; ++j) q[j] = (p[j] + p[j + 4]) + (p[j + 8] + p[j + 12]);
    return (q[0] + q[1]) + (q[2] + q[3]);
}

}  // namespace

// With n = 24 the first loop puts elements 0-15 into p[0] to p[15]; the second adds 16-19 and then
// 20-23 to p[0] to p[3]. Regrouping would change the roundings and break the match with the vector
// loops. Elements past the last whole group of four are not summed, hence the multiple-of-4 rule.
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
    // Needed before __builtin_cpu_supports because g_width is initialised during static
    // initialisation, possibly before the runtime has filled in its processor data.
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
        // Asks the processor again rather than looking at g_width, so Avx2 can be selected again
        // after a narrower width was chosen.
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

// Without adapting the filter is only read.
float DotSse2(const float* a, const float* b, uint32_t n) {
    return StepWith<Sse, false, true, false>(const_cast<float*>(a), nullptr, 0.0f, b, n);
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
    float peak = 0.0f;
    if (g_width != Width::Plain) return SumSquaresAndPeakWith<Sse>(a, n, &peak);
#endif
    return SumSquaresPlain(a, n);
}

float PeakAbs(const float* a, uint32_t n) {
#if defined(__SSE2__)
    float peak = 0.0f;
    if (g_width != Width::Plain) {
        // The sum is dropped; only the peak from the shared pass is wanted.
        SumSquaresAndPeakWith<Sse>(a, n, &peak);
        return peak;
    }
#endif
    return PeakAbsPlain(a, n);
}

float SumSquaresAndPeak(const float* a, uint32_t n, float* peak) {
    if (g_width == Width::Avx2) return SumSquaresAndPeakAvx2(a, n, peak);
#if defined(__SSE2__)
    if (g_width != Width::Plain) return SumSquaresAndPeakWith<Sse>(a, n, peak);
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
            return AddScaledWith<Sse>(c, h, g, n);
#endif
        default:
            return AddScaledPlain(c, h, g, n);
    }
}

float StepAndEstimate(float* c, const float* w, float g, bool adapt, const float* x, uint32_t n,
                      WindowSums* sums) {
    switch (g_width) {
        case Width::Avx2:
            return StepAndEstimateAvx2(c, w, g, adapt, x, n, sums);
#if defined(__SSE2__)
        case Width::Sse2:
            return StepAndEstimateWith<Sse>(c, w, g, adapt, x, n, sums);
#endif
        default:
            break;
    }
    // The update must come before the DotPlain below, which has to see the adapted filter. The
    // sums read only x, so their place does not matter.
    if (adapt) AddScaledPlain(c, w, g, n);
    if (sums != nullptr) {
        sums->sumSquares = SumSquaresPlain(x, n);
        sums->peak = PeakAbsPlain(x, n);
    }
    return DotPlain(c, x, n);
}

}  // namespace echo_kernels
