// The interrupt request level, emulated per thread.
//
// Code that the kernel would run at DISPATCH_LEVEL (DPCs, timer routines,
// code under a spin lock) runs here with the thread's level raised; the
// checks that the kernel makes on the level (no blocking at DISPATCH_LEVEL,
// some calls at PASSIVE_LEVEL only) are made against it.
#pragma once

#include "platform/kernel/ntdef.h"

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql);
void KeLowerIrql(KIRQL new_irql);
KIRQL KeRaiseIrqlToDpcLevel();

namespace mirel::kernel {

// Fails when the current level is above max_irql: calls the violation
// handler, which by default prints the call and aborts. Tests install their
// own handler to see the violation. what names the call for the message.
void CheckIrqlAtMost(KIRQL max_irql, const char* what);
using IrqlViolationHandler = void (*)(const char* what, KIRQL current, KIRQL max_irql);
// Returns the previous handler; nullptr restores the default.
IrqlViolationHandler SetIrqlViolationHandler(IrqlViolationHandler handler);

// Scoped raise, for code that the kernel would run at a given level.
class ScopedIrql {
public:
    explicit ScopedIrql(KIRQL level) { KeRaiseIrql(level, &old_); }
    ~ScopedIrql() { KeLowerIrql(old_); }
    ScopedIrql(const ScopedIrql&) = delete;
    ScopedIrql& operator=(const ScopedIrql&) = delete;

private:
    KIRQL old_ = PASSIVE_LEVEL;
};

}  // namespace mirel::kernel
