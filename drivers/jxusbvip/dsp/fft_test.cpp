/*
 * Checks the table sine and the transforms against known results: a constant, a round trip, a
 * cosine on an exact bin, and sizes that must be refused. The fixture fills the sine table before
 * each test, since the transforms depend on it. Data vectors have one element more than the data
 * because indexing starts at 1.
 */
#include "drivers/jxusbvip/dsp/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr float kPi = 3.14159265f;

struct Fft : ::testing::Test {
    void SetUp() override { InitSineTable(); }
};

TEST_F(Fft, TableSine) {
    EXPECT_EQ(TableSine(0.0f), 0.0f);
    EXPECT_FLOAT_EQ(TableSine(kPi / 2), 1.0f);
    EXPECT_FLOAT_EQ(TableSine(-kPi / 2), -1.0f);
    EXPECT_EQ(TableSine(0.001f), 0.0f);  // below one step
    // Covers more than a full turn in both directions. Cutting the angle loses less than one step,
    // and the sine's slope is at most 1, so the error stays below pi / 1024 plus rounding.
    for (float x = -7.0f; x < 7.0f; x += 0.0137f) {
        ASSERT_NEAR(TableSine(x), std::sin(x), kPi / 1024 + 1e-6f) << x;
    }
}

TEST_F(Fft, ConstantAndRoundTrip) {
    // The smallest and largest sizes RealFFT accepts, and one between.
    for (int n : {4, 64, 1024}) {
        std::vector<float> data(n + 1, 1.0f);
        ASSERT_EQ(RealFFT(data.data(), n, 1), 1);
        EXPECT_FLOAT_EQ(data[1], static_cast<float>(n));
        for (int i = 2; i <= n; ++i) ASSERT_NEAR(data[i], 0.0f, 1e-3f) << n << " " << i;

        std::vector<float> x(n + 1), y;
        for (int i = 1; i <= n; ++i) x[i] = std::sin(0.37f * i * i) * 1000.0f;
        y = x;
        ASSERT_EQ(RealFFT(y.data(), n, 1), 1);
        ASSERT_EQ(RealFFT(y.data(), n, -1), 1);
        // The inverse returns the samples times n / 2. The tolerance is 1e-4 of the largest scaled
        // value, 1000 x n / 2.
        for (int i = 1; i <= n; ++i) ASSERT_NEAR(y[i], x[i] * n / 2, n * 0.05f) << n << " " << i;
    }
}

TEST_F(Fft, PowerSpectrumPeaksAtTheCosineBin) {
    const int n = 512;
    std::vector<float> data(n + 1);
    for (int i = 0; i < n; ++i) data[i + 1] = std::cos(2 * kPi * 5 * i / n);
    ASSERT_EQ(RealFFT(data.data(), n, 1), 1);
    std::vector<float> power(n / 2 + 1);
    PowerSpectrum(data.data(), power.data(), n);
    int peak = 0;
    for (int k = 1; k <= n / 2; ++k) {
        if (power[k] > power[peak]) peak = k;
    }
    EXPECT_EQ(peak, 5);
    // A unit cosine on an exact bin has magnitude n / 2 = 256, so its power is 65536.
    EXPECT_NEAR(power[5], (n / 2.0f) * (n / 2.0f), 100.0f);
}

// The table cannot serve beyond 1024 points, nor sizes that are not powers
// of two: such calls are refused and leave the data alone.
TEST_F(Fft, RefusesSizesItCannotServe) {
    // Large enough for 2048 complex points, so even a transform that was wrongly carried out would
    // stay inside the buffer.
    std::vector<float> data(4097, 1.0f);
    EXPECT_EQ(ComplexFFT(data.data(), 2048, 1), 0);
    EXPECT_EQ(ComplexFFT(data.data(), 12, 1), 0);
    EXPECT_EQ(ComplexFFT(data.data(), 16, 0), 0);
    EXPECT_EQ(RealFFT(data.data(), 2048, 1), 0);
    EXPECT_EQ(RealFFT(data.data(), 2, 1), 0);
    EXPECT_EQ(RealFFT(data.data(), 100, -1), 0);
    for (float v : data) ASSERT_EQ(v, 1.0f);
    EXPECT_EQ(ComplexFFT(data.data(), 1024, -1), 1);
}

}  // namespace
