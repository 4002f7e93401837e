// Floating-point guard around every entry into the state machine and the
// signal-processing code: guarded code starts with default floating-point
// settings (all exceptions masked, rounding to nearest), and the caller's
// settings, exception flags included, are back afterwards.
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
