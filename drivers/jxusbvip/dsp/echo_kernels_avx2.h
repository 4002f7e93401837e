// The echo canceller's per-sample loops with 256-bit vectors, kept in a unit of
// its own (built with AVX2 enabled) so that nothing else in the driver needs
// the instruction set.
#pragma once

#include "drivers/jxusbvip/dsp/echo_kernels.h"

namespace echo_kernels {

// True when this build holds the AVX2 loops (x86-64 with a compiler that can
// target it); whether the processor runs them is asked separately.
bool Avx2Built();

// StepAndEstimate, SumSquaresAndPeak and AddScaled with 256-bit vectors, bit
// for bit the same results; call only where the processor has AVX2.
float StepAndEstimateAvx2(float* c, const float* w, float g, bool adapt, const float* x, uint32_t n,
                          WindowSums* sums);
float SumSquaresAndPeakAvx2(const float* a, uint32_t n, float* peak);
void AddScaledAvx2(float* c, const float* h, float g, uint32_t n);

}  // namespace echo_kernels
