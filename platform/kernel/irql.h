// The interrupt request level, emulated per thread.
//
// Code that the kernel would run at DISPATCH_LEVEL (DPCs, timer routines,
// code under a spin lock) runs here with the thread's level raised; the
// checks that the kernel makes on the level (no blocking at DISPATCH_LEVEL,
// some calls at PASSIVE_LEVEL only) are made against it.
#pragma once

#include "platform/kernel/ntdef.h"

// Levels above DISPATCH_LEVEL that drivers raise to by number.
constexpr KIRQL PROFILE_LEVEL = 27;
constexpr KIRQL CLOCK_LEVEL = 28;
constexpr KIRQL IPI_LEVEL = 29;
constexpr KIRQL POWER_LEVEL = 30;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql);
void KeLowerIrql(KIRQL new_irql);
KIRQL KeRaiseIrqlToDpcLevel();

namespace mirel::kernel {

// Fails when the current level is above max_irql: calls the violation
// handler, which by default prints the call and aborts. Tests install their
// own handler to see the violation; the check then returns false and the
// call that made it gives up without doing its work. what names the call for
// the message.
bool CheckIrqlAtMost(KIRQL max_irql, const char* what);
// The same for calls that need at least min_irql (the at-DPC-level forms).
bool CheckIrqlAtLeast(KIRQL min_irql, const char* what);
// limit is the level that the call allows at most (or needs at least).
using IrqlViolationHandler = void (*)(const char* what, KIRQL current, KIRQL limit);
// Returns the previous handler; nullptr restores the default.
IrqlViolationHandler SetIrqlViolationHandler(IrqlViolationHandler handler);

// While it lives, IRQL violations are counted instead of aborting the
// process (for tests; one at a time).
class IrqlViolationRecorder {
  public:
    IrqlViolationRecorder();
    ~IrqlViolationRecorder();
    IrqlViolationRecorder(const IrqlViolationRecorder&) = delete;
    IrqlViolationRecorder& operator=(const IrqlViolationRecorder&) = delete;

    int Count() const;
    // The call named by the last violation ("" when none).
    const char* LastCall() const;

  private:
    IrqlViolationHandler previous_;
};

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
