// The inner loops of the line echo canceller and its voice-activity detector
// over contiguous float windows. Each loop has one plain form, whose order of
// operations defines the result, and vectorised forms (128-bit, and 256-bit
// for the canceller's per-sample step) that keep it bit for bit (the same
// partial sums, added in the same order); the canceller uses the widest form
// the processor runs.
//
// Sums run over 16 interleaved partial sums (lane j takes elements k with
// k mod 16 = j, a tail of 4-element groups joining lanes 0-3), combined as
// ((p0 + p4) + (p8 + p12)) ... then (q0 + q1) + (q2 + q3). Lengths are
// multiples of 4.
#pragma once

#include <cstdint>

namespace echo_kernels {

// sum of a[k] x b[k].
float Dot(const float* a, const float* b, uint32_t n);
// sum of a[k] squared.
float SumSquares(const float* a, uint32_t n);
// largest |a[k]| (0 for n 0).
float PeakAbs(const float* a, uint32_t n);
// SumSquares(a, n), and PeakAbs(a, n) in *peak, in one pass.
float SumSquaresAndPeak(const float* a, uint32_t n, float* peak);
// c[k] += g x h[k].
void AddScaled(float* c, const float* h, float g, uint32_t n);

// x's sum of squares and peak, for the canceller's detector.
struct WindowSums {
    float sumSquares;
    float peak;
};
// One step of the canceller from one sample's window w to the next one's x,
// in one pass over the filter c: when adapt, AddScaled(c, w, g, n); then
// returns Dot(c, x, n), the next sample's echo estimate, and when sums is
// given stores SumSquaresAndPeak(x, n) there. Bit for bit the results of
// those calls in that order. (From one estimate to the next runs the
// canceller's longest chain of dependent operations: the estimate comes back
// in a register, the sums fill the time the chain leaves.)
float StepAndEstimate(float* c, const float* w, float g, bool adapt, const float* x, uint32_t n,
                      WindowSums* sums);

// The vector width of the loops: by default the widest this build and
// processor run. Every width gives the same results bit for bit; benchmarks
// and tests select one to compare them.
enum class Width { Plain, Sse2, Avx2 };
// False, and the width kept, when the build or the processor lacks it.
bool SelectWidth(Width width);
Width SelectedWidth();

// The plain forms, for tests and benchmarks.
float DotPlain(const float* a, const float* b, uint32_t n);
float SumSquaresPlain(const float* a, uint32_t n);
float PeakAbsPlain(const float* a, uint32_t n);
void AddScaledPlain(float* c, const float* h, float g, uint32_t n);

}  // namespace echo_kernels
