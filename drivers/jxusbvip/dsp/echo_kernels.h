// The inner loops of the line echo canceller and its voice-activity detector
// over contiguous float windows. Each loop has one plain form, whose order of
// operations defines the result, and a vectorised form that keeps it bit for
// bit (the same partial sums, added in the same order); the canceller uses
// the vectorised form where the processor has one.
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

// The plain forms, for tests and benchmarks.
float DotPlain(const float* a, const float* b, uint32_t n);
float SumSquaresPlain(const float* a, uint32_t n);
float PeakAbsPlain(const float* a, uint32_t n);
void AddScaledPlain(float* c, const float* h, float g, uint32_t n);

}  // namespace echo_kernels
