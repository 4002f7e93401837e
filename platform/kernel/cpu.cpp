/*
 * Holds the calling thread's modelled CR0 bits in one thread-local word, which the routine for
 * each bit reads or changes through a shared helper taking that bit's mask.
 */
#include "platform/kernel/cpu.h"

namespace {

// The mask comes to 0x2C, so KeWriteCr0(0xFF) stores 0x2C.
constexpr ULONG kModelledBits = CR0_EM | CR0_TS | CR0_NE;
thread_local ULONG t_cr0 = 0;

bool Test(ULONG bit) {
    return (t_cr0 & bit) != 0;
}
void Clear(ULONG bit) {
    t_cr0 &= ~bit;
}
void Set(ULONG bit) {
    t_cr0 |= bit;
}

}  // namespace

ULONG KeReadCr0() {
    return t_cr0;
}
void KeWriteCr0(ULONG value) {
    t_cr0 = value & kModelledBits;
}

bool Cr0TestTs() {
    return Test(CR0_TS);
}
void Cr0ClearTs() {
    Clear(CR0_TS);
}
void Cr0SetTs() {
    Set(CR0_TS);
}
bool Cr0TestEm() {
    return Test(CR0_EM);
}
void Cr0ClearEm() {
    Clear(CR0_EM);
}
void Cr0SetEm() {
    Set(CR0_EM);
}
bool Cr0TestNe() {
    return Test(CR0_NE);
}
void Cr0ClearNe() {
    Clear(CR0_NE);
}
void Cr0SetNe() {
    Set(CR0_NE);
}
