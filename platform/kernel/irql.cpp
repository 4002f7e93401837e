/*
 * Keeps an interrupt level for each thread and checks calls against it. Raising and lowering abort
 * when used in the wrong direction, while a failed check goes to one handler shared by all
 * threads. IrqlViolationRecorder swaps in a handler that counts and puts the previous one back
 * when destroyed.
 */
#include "platform/kernel/irql.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
thread_local KIRQL t_irql = PASSIVE_LEVEL;
}

KIRQL KeGetCurrentIrql() {
    return t_irql;
}

void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql) {
    // Raising to the level already held is allowed and changes nothing.
    if (new_irql < t_irql) {
        std::fprintf(stderr, "KeRaiseIrql: lowering from %u to %u\n", t_irql, new_irql);
        std::abort();
    }
    if (old_irql) *old_irql = t_irql;
    t_irql = new_irql;
}

void KeLowerIrql(KIRQL new_irql) {
    if (new_irql > t_irql) {
        std::fprintf(stderr, "KeLowerIrql: raising from %u to %u\n", t_irql, new_irql);
        std::abort();
    }
    t_irql = new_irql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

namespace mirel::kernel {

namespace {
void DefaultViolation(const char* what, KIRQL current, KIRQL limit) {
    std::fprintf(stderr, "IRQL violation: %s called at IRQL %u (limit %u)\n", what, current, limit);
    std::abort();
}
std::atomic<IrqlViolationHandler> g_handler{DefaultViolation};
}  // namespace

bool CheckIrqlAtMost(KIRQL max_irql, const char* what) {
    if (t_irql <= max_irql) return true;
    // The default handler aborts, so callers see false only when an installed handler returns.
    g_handler.load()(what, t_irql, max_irql);
    return false;
}

bool CheckIrqlAtLeast(KIRQL min_irql, const char* what) {
    if (t_irql >= min_irql) return true;
    g_handler.load()(what, t_irql, min_irql);
    return false;
}

IrqlViolationHandler SetIrqlViolationHandler(IrqlViolationHandler handler) {
    // Replacing nullptr with the default keeps g_handler callable without a test.
    return g_handler.exchange(handler ? handler : DefaultViolation);
}

}  // namespace mirel::kernel

namespace mirel::kernel {

namespace {
std::atomic<int> g_recorded{0};
std::atomic<const char*> g_last_call{""};
void Record(const char* what, KIRQL, KIRQL) {
    // Only the pointer is kept, so the name must stay valid as long as LastCall may be read.
    g_last_call = what;
    ++g_recorded;
}
}  // namespace

IrqlViolationRecorder::IrqlViolationRecorder() {
    // The counters are shared, so they are cleared before Record is installed and can count.
    g_recorded = 0;
    g_last_call = "";
    previous_ = SetIrqlViolationHandler(Record);
}

IrqlViolationRecorder::~IrqlViolationRecorder() {
    SetIrqlViolationHandler(previous_);
}

int IrqlViolationRecorder::Count() const {
    return g_recorded.load();
}

const char* IrqlViolationRecorder::LastCall() const {
    return g_last_call.load();
}

}  // namespace mirel::kernel
