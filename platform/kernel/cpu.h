// The processor's control register CR0, as far as the floating-point guard
// uses it: the TS, EM and NE bits, modelled per thread (each thread stands
// for a processor running one kernel path). Everything else of CR0 is absent.
//
// User space has no interrupts to disable around a change of CR0: each thread
// owns its own copy, so a change is never seen half made.
#pragma once

#include "platform/kernel/ntdef.h"

constexpr ULONG CR0_EM = 0x04;  // emulation
constexpr ULONG CR0_TS = 0x08;  // task switched
constexpr ULONG CR0_NE = 0x20;  // numeric error

// The modelled bits of the calling thread's CR0 (all clear on a new thread).
ULONG KeReadCr0();
// Sets the modelled bits; other bits of value are ignored.
void KeWriteCr0(ULONG value);

// One routine per bit and action.
bool Cr0TestTs();
void Cr0ClearTs();  // CLTS
void Cr0SetTs();
bool Cr0TestEm();
void Cr0ClearEm();
void Cr0SetEm();
bool Cr0TestNe();
void Cr0ClearNe();
void Cr0SetNe();
