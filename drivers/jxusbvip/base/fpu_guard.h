// Floating-point guard around every entry into the state machine and the
// signal-processing code: guarded code starts with default floating-point
// settings, and the caller's are back afterwards.
#pragma once

#include "platform/kernel/ntdef.h"

constexpr ULONG kFpuSaveAreaSize = 256;

ULONG SaveFpuState(void* area);
void RestoreFpuState(ULONG mask, void* area);
float Pow10f(float x);
