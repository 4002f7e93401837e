#include "drivers/jxusbvip/base/fpu_guard.h"

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "drivers/jxusbvip/base/osdep.h"
#include "platform/kernel/cpu.h"

#if defined(__SSE__) && (defined(__x86_64__) || defined(__i386__))
#define MIREL_FPU_GUARD_X86 1
#include <xmmintrin.h>
#endif

namespace {

// Tests TS, EM and NE in turn, clearing each that is set; returns those set.
ULONG TakeCr0Bits() {
    ULONG taken = 0;
    if (Cr0TestTs()) {
        taken |= CR0_TS;
        Cr0ClearTs();
    }
    if (Cr0TestEm()) {
        taken |= CR0_EM;
        Cr0ClearEm();
    }
    if (Cr0TestNe()) {
        taken |= CR0_NE;
        Cr0ClearNe();
    }
    return taken;
}

#if defined(MIREL_FPU_GUARD_X86)

// x87: extended precision, rounding to nearest, every exception masked.
constexpr uint16_t kX87DefaultControl = 0x037F;
constexpr uint16_t kX87ExceptionFlags = 0x003F;

// What the guard keeps of the caller's state. The x87 register stack is empty
// across calls, so its control word and exception flags are all there is to
// keep of it; only when the caller has x87 exception flags raised is its
// whole environment saved (those flags cannot be raised again otherwise).
struct SavedState {
    uint32_t mxcsr;
    uint16_t x87Control;
    uint16_t whole;  // 1: env holds the whole environment
    fenv_t env;
};
static_assert(sizeof(SavedState) <= kFpuSaveAreaSize, "the save area holds the state");

uint16_t X87Status() {
    uint16_t status;
    asm volatile("fnstsw %0" : "=am"(status));
    return status;
}

uint16_t X87Control() {
    uint16_t control;
    asm volatile("fnstcw %0" : "=m"(control));
    return control;
}

void SetX87Control(uint16_t control) {
    asm volatile("fldcw %0" : : "m"(control));
}

void SaveAndReset(void* area) {
    SavedState saved{};
    saved.mxcsr = _mm_getcsr();
    saved.x87Control = X87Control();
    if (X87Status() & kX87ExceptionFlags) {
        saved.whole = 1;
        fegetenv(&saved.env);
        fesetenv(FE_DFL_ENV);
    } else {
        SetX87Control(kX87DefaultControl);
    }
    _mm_setcsr(kFpuGuardedMxcsr);
    std::memcpy(area, &saved, sizeof(saved));
}

void PutBack(const void* area) {
    SavedState saved;
    std::memcpy(&saved, area, sizeof(saved));
    if (saved.whole) {
        fesetenv(&saved.env);
        return;
    }
    // The guarded code's x87 flags go before the caller's masks come back (a
    // flag under an unmasked exception would fault at the next x87 step).
    if (X87Status() & kX87ExceptionFlags) asm volatile("fnclex");
    SetX87Control(saved.x87Control);
    _mm_setcsr(saved.mxcsr);
}

#else

static_assert(sizeof(fenv_t) <= kFpuSaveAreaSize, "the save area holds the environment");

void SaveAndReset(void* area) {
    fenv_t env;
    fegetenv(&env);
    std::memcpy(area, &env, sizeof(env));
    fesetenv(FE_DFL_ENV);
}

void PutBack(const void* area) {
    fenv_t env;
    std::memcpy(&env, area, sizeof(env));
    fesetenv(&env);
}

#endif

}  // namespace

ULONG SaveFpuState(void* area) {
    const ULONG mask = TakeCr0Bits();
    // The caller's settings and exception flags are saved, then the guarded
    // code starts from the defaults.
    SaveAndReset(area);
    return mask;
}

void RestoreFpuState(ULONG mask, void* area) {
    // A bit found set now was set while the guarded code ran: it stays set.
    const ULONG found = TakeCr0Bits();
    if (found & CR0_TS) SDPrint("TS IS ON !!!!");
    PutBack(area);
    const ULONG set = mask | found;
    if (set & CR0_TS) Cr0SetTs();
    if (set & CR0_EM) Cr0SetEm();
    if (set & CR0_NE) Cr0SetNe();
}

float Pow10f(float x) {
    if (!std::isfinite(x)) return std::numeric_limits<float>::quiet_NaN();
    // 10^x = 2^t with t = x * log2(10), split into an integer n (rounded in the
    // current rounding mode) and a fraction f with |f| <= 1/2.
    const long double t =
        static_cast<long double>(x) * 3.321928094887362347870319429489390175864831L;
    const long double n = std::nearbyintl(t);
    const long double f = t - n;
    const float r = static_cast<float>(std::exp2l(f));
    // Add n to r's biased exponent, modulo 256, keeping sign and mantissa.
    const int n_mod = static_cast<int>(std::fmod(n, 256.0L));
    uint32_t bits = std::bit_cast<uint32_t>(r);
    const uint32_t exponent = (((bits >> 23) & 0xFFu) + static_cast<uint32_t>(n_mod)) & 0xFFu;
    bits = (bits & ~(0xFFu << 23)) | (exponent << 23);
    return std::bit_cast<float>(bits);
}
