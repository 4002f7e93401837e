// The converter's coefficient tables against their figures, computed from
// the committed integers: phase gains, pass band, 3 dB point, stop band.
#include "drivers/jxusbvip/dsp/rate_filter_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <vector>

#include "drivers/jxusbvip/dsp/rate_convertor.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Figures {
    int mode;
    double fin, fout;  // a rate pair of the mode (Hz)
    double pass_hz;    // flat within kRippleDb from 0 up to here
    double stop_hz;    // at least 65 dB down from here to half the up-sampled rate
    double f3_hz;      // 3 dB point, 0 when the table has no fixed one
};

constexpr double kRippleDb = 0.05;
constexpr double kStopDb = 65.0;
constexpr double kF3ToleranceHz = 30.0;

const Figures kFigures[] = {
    {2, 8000, 9600, 3200, 4400, 3650},   {3, 9600, 8000, 3320, 4600, 3740},
    {4, 8000, 48000, 3200, 4400, 3650},  {5, 48000, 8000, 2300, 5700, 0},
    {6, 9600, 48000, 3320, 4600, 3740},  {7, 48000, 9600, 3400, 6200, 0},
    {8, 12000, 48000, 5380, 6620, 0},    {9, 48000, 12000, 4320, 7680, 0},
    {10, 8000, 38400, 3530, 4470, 0},    {11, 38400, 8000, 2670, 5330, 0},
    {12, 8000, 10000, 3320, 4680, 0},    {13, 10000, 8000, 3590, 4410, 0},
    {14, 16000, 24000, 7100, 8900, 0},   {15, 24000, 16000, 6800, 9200, 0},
    {16, 14400, 48000, 6300, 8100, 0},   {17, 48000, 14400, 5540, 8860, 0},
    {18, 43200, 48000, 18930, 24270, 0}, {19, 48000, 43200, 18080, 25120, 0},
    {20, 16000, 9600, 3500, 5800, 4320}, {21, 9600, 16000, 3890, 5100, 4320},
    {22, 16000, 48000, 7050, 8950, 0},   {23, 48000, 16000, 7050, 8950, 0},
};

// The prototype back from the stored phases: stored phase p, tap k is
// prototype tap (L - 1 - p) + k L.
std::vector<double> Prototype(const RateConvertorMode& row) {
    std::vector<double> h(row.L * row.T);
    for (int p = 0; p < row.L; ++p) {
        for (int k = 0; k < row.T; ++k)
            h[(row.L - 1 - p) + k * row.L] = row.coefficients[p * row.T + k];
    }
    return h;
}

// |H(f)| relative to H(0), in dB, for the prototype running at fs.
double ResponseDb(const std::vector<double>& h, double fs, double f) {
    const std::complex<double> z = std::polar(1.0, -2 * kPi * f / fs);
    std::complex<double> p = 1, acc = 0;
    double dc = 0;
    for (double c : h) {
        acc += c * p;
        p *= z;
        dc += c;
    }
    return 20 * std::log10(std::max(std::abs(acc) / std::abs(dc), 1e-15));
}

double PhaseGain(int mode) {
    if (mode == 18 || mode == 19) return 8192;
    if (mode == 22) return 16384.0 / 3;
    return 16384;
}

TEST(RateFilterTables, PhaseSumsAreTheModeGainAndCannotOverflow) {
    for (const auto& fig : kFigures) {
        const RateConvertorMode& row = *RateConvertor_GetModeRow(fig.mode);
        for (int p = 0; p < row.L; ++p) {
            long sum = 0, sum_abs = 0;
            for (int k = 0; k < row.T; ++k) {
                sum += row.coefficients[p * row.T + k];
                sum_abs += std::abs(row.coefficients[p * row.T + k]);
            }
            EXPECT_NEAR(sum, PhaseGain(fig.mode), PhaseGain(fig.mode) / 100)
                << "mode " << fig.mode << " phase " << p;
            // No input can carry the 32-bit sum past its range.
            EXPECT_LT(32768L * sum_abs, 1L << 31) << "mode " << fig.mode << " phase " << p;
        }
    }
}

TEST(RateFilterTables, PrototypesAreSymmetricAndSharedWhereTheRatioTableSaysSo) {
    for (const auto& fig : kFigures) {
        auto h = Prototype(*RateConvertor_GetModeRow(fig.mode));
        for (size_t i = 0; i < h.size() / 2; ++i) {
            ASSERT_EQ(h[i], h[h.size() - 1 - i]) << "mode " << fig.mode << " tap " << i;
        }
    }
    EXPECT_EQ(RateConvertor_GetModeRow(4)->coefficients, RateConvertor_GetModeRow(2)->coefficients);
    EXPECT_EQ(RateConvertor_GetModeRow(6)->coefficients, RateConvertor_GetModeRow(3)->coefficients);
    // Mode 22 is mode 23's prototype, unscaled, cut into three phases.
    EXPECT_EQ(Prototype(*RateConvertor_GetModeRow(22)), Prototype(*RateConvertor_GetModeRow(23)));
}

TEST(RateFilterTables, ResponsesMeetTheirFigures) {
    for (const auto& fig : kFigures) {
        const RateConvertorMode& row = *RateConvertor_GetModeRow(fig.mode);
        auto h = Prototype(row);
        const double fs = fig.fin * row.L;  // the prototype's rate
        const double nyquist = std::min(fig.fin, fig.fout) / 2;
        ASSERT_EQ(fs, fig.fout * row.M) << fig.mode;
        SCOPED_TRACE("mode " + std::to_string(fig.mode));

        // Aliases and images of the pass band fall into the stop band.
        EXPECT_LE(fig.pass_hz + fig.stop_hz, 2 * nyquist * 1.01);

        double worst_pass = 0;
        for (double f = 0; f <= fig.pass_hz; f += fig.pass_hz / 400) {
            worst_pass = std::max(worst_pass, std::abs(ResponseDb(h, fs, f)));
        }
        EXPECT_LE(worst_pass, kRippleDb);

        double f3 = 0;
        while (ResponseDb(h, fs, f3) > -3.0103) f3 += 1;
        EXPECT_LT(f3, nyquist);
        if (fig.f3_hz > 0) {
            EXPECT_NEAR(f3, fig.f3_hz, kF3ToleranceHz);
        }

        const double step = fs / (16.0 * static_cast<double>(h.size()));
        double worst_stop = 0;
        double at = 0;
        for (double f = fig.stop_hz; f <= fs / 2; f += step) {
            double a = ResponseDb(h, fs, f);
            if (at == 0 || a > worst_stop) {
                worst_stop = a;
                at = f;
            }
        }
        EXPECT_LE(worst_stop, -kStopDb) << "at " << at << " Hz";
    }
}

// The pairs of the telephone path pass the telephone band: within 0.5 dB up
// to 3.4 kHz; 8000 to 9600 is 40 dB down near 4220 Hz.
TEST(RateFilterTables, TelephoneBandPairs) {
    for (int mode : {2, 3, 6, 7, 20, 21}) {
        const RateConvertorMode& row = *RateConvertor_GetModeRow(mode);
        const Figures& fig = *std::find_if(std::begin(kFigures), std::end(kFigures),
                                           [&](const Figures& f) { return f.mode == mode; });
        auto h = Prototype(row);
        for (double f = 100; f <= 3400; f += 50) {
            EXPECT_NEAR(ResponseDb(h, fig.fin * row.L, f), 0.0, 0.5) << mode << " at " << f;
        }
    }
    auto h2 = Prototype(*RateConvertor_GetModeRow(2));
    EXPECT_LE(ResponseDb(h2, 48000, 4220), -40.0);
}

}  // namespace
