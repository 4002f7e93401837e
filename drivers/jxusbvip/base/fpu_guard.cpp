// Provisional guard until the full one lands: save and reset the environment.
#include "drivers/jxusbvip/base/fpu_guard.h"

#include <cfenv>
#include <cmath>
#include <cstring>

ULONG SaveFpuState(void* area) {
    fenv_t env;
    fegetenv(&env);
    static_assert(sizeof(fenv_t) <= kFpuSaveAreaSize);
    std::memcpy(area, &env, sizeof(env));
    fesetenv(FE_DFL_ENV);
    return 0;
}

void RestoreFpuState(ULONG, void* area) {
    fenv_t env;
    std::memcpy(&env, area, sizeof(env));
    fesetenv(&env);
}

float Pow10f(float x) { return std::pow(10.0f, x); }
