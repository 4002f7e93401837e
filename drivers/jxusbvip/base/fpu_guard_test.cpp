/*
 * Runs floating-point work between save and restore and checks both sides: default settings
 * inside, the caller's own settings and flags afterwards. RunGuarded takes its readings while
 * guarded and hands them back in a Seen, so the checks themselves run outside the guard. The CR0
 * test also captures trace lines, because the restore reports one of the bits by message. The
 * guard tests change the floating-point environment or the modelled CR0 and put them back before
 * they end. Pow10f is compared with known values and with double-precision std::pow.
 */
#include "drivers/jxusbvip/base/fpu_guard.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "drivers/jxusbvip/base/trace.h"
#include "platform/kernel/cpu.h"

namespace {

#if defined(__x86_64__) || defined(__i386__)
uint16_t X87ControlWord() {
    uint16_t cw;
    asm volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
uint32_t Mxcsr() {
    uint32_t v;
    asm volatile("stmxcsr %0" : "=m"(v));
    return v;
}
#endif

struct Seen {
    int rounding;
    int enabled;
    int flagsAfter;
    uint32_t x87;
    uint32_t mxcsr;
    bool infinite;
    float underflow;     // 1e-30f * 1e-10f, below the normal range
    float denormalRead;  // a denormal made outside the guard, times 1
};

// Made outside the guard: a value below the normal single-precision range.
volatile float g_denormal = 1e-40f;

// What the guarded code sees, and what the caller sees after the guard.
__attribute__((noinline)) Seen RunGuarded(bool divideByZero) {
    Seen inside{};
    alignas(16) unsigned char area[kFpuSaveAreaSize];
    ULONG mask = SaveFpuState(area);
    inside.rounding = fegetround();
    inside.enabled = fegetexcept();
#if defined(__x86_64__) || defined(__i386__)
    inside.x87 = X87ControlWord();
    inside.mxcsr = Mxcsr() & 0xFFC0;  // control bits only
#endif
    if (divideByZero) {
        // The volatile operand keeps the division at run time, where it raises a real
        // divide-by-zero flag; a folded constant would leave nothing for the restore to discard.
        volatile double zero = 0.0;
        volatile long double x87Zero = 0.0L;  // the x87 unit's flags as well as SSE's
        inside.infinite = std::isinf(1.0 / zero) && std::isinf(1.0L / x87Zero);
    }
    volatile float tiny = 1e-30f;
    // 1e-40 lies under the smallest normal float, about 1.18e-38, so flush to zero turns the
    // product into 0.
    inside.underflow = tiny * 1e-10f;
    volatile float one = 1.0f;
    inside.denormalRead = g_denormal * one;
    RestoreFpuState(mask, area);
    return inside;
}

TEST(FpuGuardTest, GuardedCodeRunsAtDefaultsAndCallerSettingsComeBack) {
    struct Case {
        int rounding;
        int enabled;
    } cases[] = {{FE_TONEAREST, 0},
                 {FE_UPWARD, 0},
                 {FE_DOWNWARD, FE_DIVBYZERO},
                 {FE_TOWARDZERO, FE_INVALID | FE_OVERFLOW}};
    for (const Case& c : cases) {
        // Old flags go before exceptions are unmasked: one still raised in the x87 unit would trap
        // at its next waiting instruction.
        feclearexcept(FE_ALL_EXCEPT);
        fesetround(c.rounding);
        feenableexcept(c.enabled);
        // Where the caller has FE_DIVBYZERO unmasked, the division inside would end the test with
        // a signal if the guard left that exception enabled.
        const Seen inside = RunGuarded(true);
        const int roundingAfter = fegetround();
        const int enabledAfter = fegetexcept();
        const int flagsAfter = fetestexcept(FE_ALL_EXCEPT);
        fesetenv(FE_DFL_ENV);  // back to defaults before the checks compute anything

        EXPECT_EQ(inside.rounding, FE_TONEAREST);
        EXPECT_EQ(inside.enabled, 0) << "all exceptions masked inside";
        EXPECT_TRUE(inside.infinite) << "division by zero gives infinity";
#if defined(__x86_64__) || defined(__i386__)
        EXPECT_EQ(inside.x87, 0x037Fu) << "extended precision, nearest, all masked";
        EXPECT_EQ(inside.mxcsr, kFpuGuardedMxcsr) << "all masked, nearest, denormals flushed";
        EXPECT_EQ(inside.underflow, 0.0f) << "a result below the normal range is flushed";
        EXPECT_EQ(inside.denormalRead, 0.0f) << "a denormal operand reads as zero";
#endif
        EXPECT_EQ(roundingAfter, c.rounding);
        EXPECT_EQ(enabledAfter, c.enabled);
        EXPECT_EQ(flagsAfter, 0) << "the guarded code's exception flags stay inside";
    }
}

TEST(FpuGuardTest, CallerExceptionFlagsAndDenormalsAreKept) {
    feclearexcept(FE_ALL_EXCEPT);
    feraiseexcept(FE_INEXACT);
    // On x86 the flushed product raises underflow inside, so finding exactly FE_INEXACT afterwards
    // shows that the caller's flag came back and the new one did not leak.
    RunGuarded(false);
    EXPECT_EQ(fetestexcept(FE_ALL_EXCEPT), FE_INEXACT);
    feclearexcept(FE_ALL_EXCEPT);
    // Outside the guard denormals are values again.
    volatile float tiny = 1e-30f;
    EXPECT_GT(tiny * 1e-10f, 0.0f);
    volatile float one = 1.0f;
    EXPECT_GT(g_denormal * one, 0.0f);
    feclearexcept(FE_ALL_EXCEPT);
}

TEST(FpuGuardTest, Cr0BitsAreClearedInsideAndSetAgainAfter) {
    struct Case {
        ULONG onEntry;
        ULONG setInside;
        ULONG mask;
        ULONG after;
        size_t tsMessages;
    } cases[] = {
        {0, 0, 0, 0, 0},
        {CR0_TS, 0, CR0_TS, CR0_TS, 0},
        {CR0_NE, 0, CR0_NE, CR0_NE, 0},
        {CR0_TS | CR0_EM | CR0_NE, 0, 0x2C, 0x2C, 0},
        {0, CR0_TS, 0, CR0_TS, 1},
        {CR0_EM, CR0_NE, CR0_EM, CR0_EM | CR0_NE, 0},
    };
    std::vector<std::string> lines;
    mirel::trace::SetCaptureSink([&](const char* line) { lines.emplace_back(line); });
    // In the fifth row the save finds nothing and returns 0; TS is then written inside, so the
    // restore finds it, traces one message and sets it again. In the last row EM comes back from
    // the mask and NE from what was found, without a message.
    for (const Case& c : cases) {
        lines.clear();
        KeWriteCr0(c.onEntry);
        alignas(16) unsigned char area[kFpuSaveAreaSize];
        const ULONG mask = SaveFpuState(area);
        EXPECT_EQ(mask, c.mask);
        EXPECT_EQ(KeReadCr0(), 0u) << "clear while the guarded code runs";
        KeWriteCr0(c.setInside);
        RestoreFpuState(mask, area);
        EXPECT_EQ(KeReadCr0(), c.after) << c.onEntry << " " << c.setInside;
        EXPECT_EQ(lines, std::vector<std::string>(c.tsMessages, "TS IS ON !!!!\n"));
    }
    // The sink refers to lines, so it is removed before that vector is destroyed.
    mirel::trace::SetCaptureSink({});
    KeWriteCr0(0);
}

TEST(FpuGuardTest, ScopedGuard) {
    fesetround(FE_UPWARD);
    {
        FpuGuard guard;
        EXPECT_EQ(fegetround(), FE_TONEAREST);
    }
    EXPECT_EQ(fegetround(), FE_UPWARD);
    fesetround(FE_TONEAREST);
}

TEST(Pow10fTest, PowersOfTen) {
    struct Case {
        float x;
        double expect;
    } cases[] = {{0.0f, 1.0},
                 {1.0f, 10.0},
                 {-0.2f, 0.6309573444801932},
                 {2.0f, 100.0},
                 {-3.0f, 0.001},
                 {0.5f, 3.1622776601683795},
                 {37.5f, 3.1622776601683795e37},
                 {-37.0f, 1e-37}};
    for (const Case& c : cases) {
        const double want = c.expect;
        // The tolerance is relative, about two float epsilons. For 37.5, t is about 124.57, so n
        // is 125 and the fraction -0.43; 2^f has biased exponent 126, and 126 + 125 = 251 is still
        // a normal float.
        EXPECT_NEAR(Pow10f(c.x), want, std::abs(want) * 2.5e-7) << c.x;
    }
    EXPECT_EQ(Pow10f(0.0f), 1.0f);
    EXPECT_EQ(Pow10f(1.0f), 10.0f);
    // Decibel-sized arguments across the range the generators use.
    for (int i = -3000; i <= 3000; ++i) {
        const float x = static_cast<float>(i) / 100.0f;
        const double want = std::pow(10.0, static_cast<double>(x));
        ASSERT_NEAR(Pow10f(x), want, want * 2.5e-7) << x;
    }
    EXPECT_TRUE(std::isnan(Pow10f(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_TRUE(std::isnan(Pow10f(std::numeric_limits<float>::infinity())));
}

}  // namespace
