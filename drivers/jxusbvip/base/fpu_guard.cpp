#include "drivers/jxusbvip/base/fpu_guard.h"

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "drivers/jxusbvip/base/osdep.h"
#include "platform/kernel/cpu.h"

static_assert(sizeof(fenv_t) <= kFpuSaveAreaSize, "the save area holds the environment");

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

}  // namespace

ULONG SaveFpuState(void* area) {
    const ULONG mask = TakeCr0Bits();
    // Save the whole environment (control words, status and exception flags),
    // then start the guarded code from the defaults.
    fenv_t env;
    fegetenv(&env);
    std::memcpy(area, &env, sizeof(env));
    fesetenv(FE_DFL_ENV);
    return mask;
}

void RestoreFpuState(ULONG mask, void* area) {
    // A bit found set now was set while the guarded code ran: it stays set.
    const ULONG found = TakeCr0Bits();
    if (found & CR0_TS) SDPrint("TS IS ON !!!!");
    fenv_t env;
    std::memcpy(&env, area, sizeof(env));
    fesetenv(&env);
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
