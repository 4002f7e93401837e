// Floating-point guard around every entry into the state machine and the
// signal-processing code: guarded code starts with default floating-point
// settings (all exceptions masked, rounding to nearest), and the caller's
// settings, exception flags included, are back afterwards. On x86 the SSE
// unit also flushes denormals to zero while the guarded code runs: a silent
// signal's values (the echo canceller keeps its silent history at 1e-20,
// whose square is below the normal range) would otherwise send every
// operation on them down the processor's slow path, making a silent tick
// several times dearer than a loud one.
//
//     ULONG mask = SaveFpuState(area);
//     ... state machine or DSP call ...
//     RestoreFpuState(mask, area);
//
// The modelled CR0 bits TS, EM and NE (platform/kernel/cpu.h) are cleared for
// the guarded code; a bit set at save time, or set while the guarded code
// ran, is set again at restore.
#pragma once

#include "platform/kernel/ntdef.h"

// Size of the caller-owned save area.
constexpr ULONG kFpuSaveAreaSize = 256;
// The SSE control and status register while guarded code runs: every
// exception masked, rounding to nearest, flush to zero (0x8000) and
// denormal operands read as zero (0x0040).
constexpr unsigned kFpuGuardedMxcsr = 0x1F80 | 0x8000 | 0x0040;

// Saves the floating-point state into area and resets it to the defaults;
// returns the CR0 bits that were set and have been cleared.
ULONG SaveFpuState(void* area);
// Puts back the state saved in area and the CR0 bits of mask.
void RestoreFpuState(ULONG mask, void* area);

// Single-precision 10 to the power x, good to single precision while the
// result lies in the normal range (outside it the exponent wraps); NaN for a
// non-finite x.
float Pow10f(float x);

// Scoped form of the guard, with its own save area.
class FpuGuard {
  public:
    FpuGuard() : mask_(SaveFpuState(area_)) {}
    ~FpuGuard() { RestoreFpuState(mask_, area_); }
    FpuGuard(const FpuGuard&) = delete;
    FpuGuard& operator=(const FpuGuard&) = delete;

  private:
    alignas(16) unsigned char area_[kFpuSaveAreaSize];
    ULONG mask_;
};
