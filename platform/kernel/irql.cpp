#include "platform/kernel/irql.h"

#include <cstdio>
#include <cstdlib>

namespace {
thread_local KIRQL t_irql = PASSIVE_LEVEL;
}

KIRQL KeGetCurrentIrql() { return t_irql; }

void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql) {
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
void DefaultViolation(const char* what, KIRQL current, KIRQL max_irql) {
    std::fprintf(stderr, "IRQL violation: %s called at IRQL %u (at most %u allowed)\n", what,
                 current, max_irql);
    std::abort();
}
IrqlViolationHandler g_handler = DefaultViolation;
}  // namespace

void CheckIrqlAtMost(KIRQL max_irql, const char* what) {
    if (t_irql <= max_irql) return;
    g_handler(what, t_irql, max_irql);
}

IrqlViolationHandler SetIrqlViolationHandler(IrqlViolationHandler handler) {
    IrqlViolationHandler old = g_handler;
    g_handler = handler ? handler : DefaultViolation;
    return old;
}

}  // namespace mirel::kernel
