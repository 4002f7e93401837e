/*
 * Checks the dispatched loops against the plain ones by comparing result bits, then checks the
 * plain ones against sums worked out by hand. The first test selects each vector width in turn and
 * runs the same comparison under it, so the plain forms serve as the reference. The selected width
 * is global to the process, so that test puts it back when done.
 */
#include "drivers/jxusbvip/dsp/echo_kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

void CheckAgainstPlainLoops() {
    std::mt19937 rng(11);
    std::normal_distribution<float> dist(0.0f, 3000.0f);
    // Long enough for the furthest read: b from 3 + 7 with 260 elements ends at 270.
    std::vector<float> a(1100), b(1100);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = dist(rng);
        b[i] = dist(rng) * 1e-4f;
    }
    // Steps of 4 cover the empty window, windows with tail groups only (4 to 12), and whole
    // sixteens with zero to three tail groups.
    for (uint32_t n = 0; n <= 260; n += 4) {
        for (uint32_t offset : {0u, 1u, 3u}) {
            const float* x = a.data() + offset;
            const float* y = b.data() + offset + 7;
            const float d = echo_kernels::Dot(x, y, n), dp = echo_kernels::DotPlain(x, y, n);
            // Comparing bytes is stricter than ==, which would treat 0.0 and -0.0 as equal.
            ASSERT_EQ(std::memcmp(&d, &dp, sizeof d), 0) << n;
            const float s = echo_kernels::SumSquares(x, n);
            const float sp = echo_kernels::SumSquaresPlain(x, n);
            ASSERT_EQ(std::memcmp(&s, &sp, sizeof s), 0) << n;
            ASSERT_EQ(echo_kernels::PeakAbs(x, n), echo_kernels::PeakAbsPlain(x, n)) << n;
            // No peak can be negative, so a loop that failed to store one would show, even for n =
            // 0, where 0 is expected.
            float peak = -1;
            const float both = echo_kernels::SumSquaresAndPeak(x, n, &peak);
            ASSERT_EQ(std::memcmp(&both, &sp, sizeof both), 0) << n;
            ASSERT_EQ(peak, echo_kernels::PeakAbsPlain(x, n)) << n;
            std::vector<float> c1(b.begin(), b.begin() + n), c2 = c1;
            echo_kernels::AddScaled(c1.data(), x, 1.5e-9f, n);
            echo_kernels::AddScaledPlain(c2.data(), x, 1.5e-9f, n);
            // An empty vector's data() may be null, which memcmp must not be given, so n = 0 is
            // passed without the call.
            ASSERT_TRUE(n == 0 || std::memcmp(c1.data(), c2.data(), n * sizeof(float)) == 0) << n;
            // The canceller's step: update by one window, then the next
            // window's estimate and sums, as the separate plain loops give.
            const float* next = x + 1;
            for (bool adapt : {false, true}) {
                for (bool sums : {false, true}) {
                    std::vector<float> c3(b.begin() + 3, b.begin() + 3 + n), c4 = c3;
                    echo_kernels::WindowSums got{-1.0f, -1.0f};
                    const float estimate = echo_kernels::StepAndEstimate(
                        c3.data(), x, -2.5e-9f, adapt, next, n, sums ? &got : nullptr);
                    if (adapt) echo_kernels::AddScaledPlain(c4.data(), x, -2.5e-9f, n);
                    const float want = echo_kernels::DotPlain(c4.data(), next, n);
                    ASSERT_EQ(std::memcmp(&estimate, &want, sizeof want), 0) << n;
                    ASSERT_TRUE(n == 0 || std::memcmp(c3.data(), c4.data(), n * sizeof(float)) == 0)
                        << n;
                    // Without sums the -1 markers in got must survive, as the step was given no
                    // place to store.
                    const float squares = sums ? echo_kernels::SumSquaresPlain(next, n) : -1.0f;
                    ASSERT_EQ(std::memcmp(&got.sumSquares, &squares, sizeof squares), 0) << n;
                    ASSERT_EQ(got.peak, sums ? echo_kernels::PeakAbsPlain(next, n) : -1.0f) << n;
                }
            }
        }
    }
}

// The vectorised loops give the plain loops' results bit for bit, for every
// length the canceller can have, at every alignment and in every width the
// processor runs; so does the one-pass step of the canceller from one window
// to the next.
TEST(EchoKernels, VectorisedFormsMatchThePlainLoopsBitForBit) {
    const echo_kernels::Width widest = echo_kernels::SelectedWidth();
    for (echo_kernels::Width width : {echo_kernels::Width::Sse2, echo_kernels::Width::Avx2}) {
        if (!echo_kernels::SelectWidth(width)) continue;
        SCOPED_TRACE(static_cast<int>(width));
        CheckAgainstPlainLoops();
    }
    // Reached even after a failed ASSERT in the helper, since that returns only from the helper.
    echo_kernels::SelectWidth(widest);
}

TEST(EchoKernels, PlainFormsComputeWhatTheySay) {
    const float a[8] = {1, -2, 3, -4, 5, -6, 7, -8};
    const float b[8] = {1, 1, 1, 1, 2, 2, 2, 2};
    // The first four products add to -2 and the last four to -4. All values are small integers, so
    // float holds them exactly and == is fair.
    EXPECT_EQ(echo_kernels::DotPlain(a, b, 8), -6.0f);
    EXPECT_EQ(echo_kernels::SumSquaresPlain(a, 8), 204.0f);
    EXPECT_EQ(echo_kernels::PeakAbsPlain(a, 8), 8.0f);
    EXPECT_EQ(echo_kernels::PeakAbsPlain(a, 0), 0.0f);
}

}  // namespace
