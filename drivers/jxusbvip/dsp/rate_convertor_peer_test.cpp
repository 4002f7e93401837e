// The converter's pairs of the telephone path against two independent
// resamplers: libsoxr streaming in 10 ms chunks (very high quality) and sox
// "rate -v" on files. On a grid of tones from 100 Hz to 3.4 kHz and on white
// noise our output must be flat within 0.5 dB, keep noise, aliases and images
// 70 dB below the signal in the band below 3.4 kHz (after aligning delay and
// response with the reference) and every alias or image 60 dB down.
#include <gtest/gtest.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "drivers/jxusbvip/dsp/rate_convertor.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kBandLowHz = 100;
constexpr double kBandHighHz = 3400;

using Signal = std::vector<double>;  // samples in 16-bit units
using Complex = std::complex<double>;

struct Pair {
    ULONG in, out;
};

// ---- the three converters -------------------------------------------------

Signal Ours(const std::vector<int16_t>& in, Pair pair) {
    RateConvertor* rc = RateConvertor_Create(RateConvertor_GetMode(pair.in, pair.out));
    EXPECT_NE(rc, nullptr);
    Signal out;
    if (rc == nullptr) return out;
    const size_t block = pair.in / 100;
    std::vector<int16_t> buf(pair.out / 100 + 8);
    for (size_t at = 0; at + block <= in.size(); at += block) {
        ULONG produced = static_cast<ULONG>(buf.size());
        RateConvertor_Process(rc, in.data() + at, static_cast<ULONG>(block), buf.data(), &produced);
        out.insert(out.end(), buf.begin(), buf.begin() + produced);
    }
    RateConvertor_Destroy(rc);
    return out;
}

Signal Soxr(const std::vector<int16_t>& in, Pair pair) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT64_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_error_t err = nullptr;
    soxr_t s = soxr_create(pair.in, pair.out, 1, &err, &io, &q, nullptr);
    EXPECT_EQ(err, nullptr) << err;
    Signal out;
    if (s == nullptr) return out;
    const size_t block = pair.in / 100;
    Signal buf(pair.out / 100 * 4 + 64);
    for (size_t at = 0; at < in.size(); at += block) {
        size_t n = std::min(block, in.size() - at), used = 0, made = 0;
        soxr_process(s, in.data() + at, n, &used, buf.data(), buf.size(), &made);
        EXPECT_EQ(used, n);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(made));
    }
    for (size_t made = 1; made > 0;) {  // end of input: the delayed tail
        soxr_process(s, nullptr, 0, nullptr, buf.data(), buf.size(), &made);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(made));
    }
    soxr_delete(s);
    for (double& v : out) v *= 32768.0;
    return out;
}

// sox's own rate effect at very high quality, through files; the output is
// 64-bit float, so no dither or rounding of sox enters the comparison.
Signal Sox(const std::vector<int16_t>& in, Pair pair) {
    char dir[] = "/tmp/mirel-rate-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        ADD_FAILURE() << "no temporary folder";
        return {};
    }
    const std::string in_path = std::string(dir) + "/in.raw";
    const std::string out_path = std::string(dir) + "/out.raw";
    FILE* f = std::fopen(in_path.c_str(), "wb");
    std::fwrite(in.data(), sizeof(int16_t), in.size(), f);
    std::fclose(f);
    const std::string cmd = "sox -q -D -t raw -r " + std::to_string(pair.in) +
                            " -e signed-integer -b 16 -c 1 " + in_path +
                            " -t raw -e floating-point -b 64 " + out_path + " rate -v " +
                            std::to_string(pair.out);
    Signal out;
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "sox failed (scripts/setup installs it): " << cmd;
    } else if ((f = std::fopen(out_path.c_str(), "rb")) != nullptr) {
        double v;
        while (std::fread(&v, sizeof v, 1, f) == 1) out.push_back(v * 32768.0);
        std::fclose(f);
    }
    std::remove(in_path.c_str());
    std::remove(out_path.c_str());
    rmdir(dir);
    return out;
}

// ---- analysis -------------------------------------------------------------

void Fft(std::vector<Complex>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const Complex w = std::polar(1.0, -2 * kPi / static_cast<double>(len));
        for (size_t i = 0; i < n; i += len) {
            Complex wk = 1;
            for (size_t k = 0; k < len / 2; ++k, wk *= w) {
                Complex u = a[i + k], v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// 4-term Blackman-Harris: side lobes 92 dB down.
std::vector<double> Window(size_t n) {
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) {
        double x = 2 * kPi * static_cast<double>(i) / static_cast<double>(n);
        w[i] =
            0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
    }
    return w;
}

std::vector<Complex> Spectrum(const Signal& x, size_t start, const std::vector<double>& w) {
    std::vector<Complex> a(w.size());
    for (size_t i = 0; i < w.size(); ++i) a[i] = x[start + i] * w[i];
    Fft(a);
    return a;
}

size_t PowerOfTwoAtMost(double n) {
    size_t p = 1;
    while (p * 2 <= n) p *= 2;
    return p;
}

double Db(double ratio) {
    return 10 * std::log10(std::max(ratio, 1e-30));
}

struct ToneFit {
    double amplitude, phase;
    double band_snr_db;  // tone against the residual below 3.4 kHz
    double spur_db;      // strongest residual component anywhere, against the tone
};

// Fits a cos(w n) + b sin(w n) + c over the window, n counted from the start
// of the signal, and measures the residual with a windowed spectrum.
ToneFit FitTone(const Signal& y, size_t start, size_t n, double freq, double rate) {
    const double w = 2 * kPi * freq / rate;
    double m[3][4] = {};
    for (size_t i = 0; i < n; ++i) {
        double t = w * static_cast<double>(start + i);
        double basis[3] = {std::cos(t), std::sin(t), 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
            m[r][3] += basis[r] * y[start + i];
        }
    }
    for (int p = 0; p < 3; ++p) {  // Gauss-Jordan on the normal equations
        for (int r = 0; r < 3; ++r) {
            if (r == p) continue;
            double f = m[r][p] / m[p][p];
            for (int c = p; c < 4; ++c) m[r][c] -= f * m[p][c];
        }
    }
    const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], c = m[2][3] / m[2][2];
    Signal residual(n);
    for (size_t i = 0; i < n; ++i) {
        double t = w * static_cast<double>(start + i);
        residual[i] = y[start + i] - a * std::cos(t) - b * std::sin(t) - c;
    }
    const auto win = Window(n);
    double sum_w = 0, sum_w2 = 0;
    for (double v : win) sum_w += v, sum_w2 += v * v;
    auto spectrum = Spectrum(residual, 0, win);
    ToneFit fit{std::hypot(a, b), std::atan2(-b, a), 0, -300};
    const double tone_power = fit.amplitude * fit.amplitude / 2;
    double band_power = 0;
    for (size_t k = 1; k <= n / 2; ++k) {
        double f = rate * static_cast<double>(k) / static_cast<double>(n);
        double p2 = std::norm(spectrum[k]);
        if (f <= kBandHighHz) band_power += 2 * p2 / (static_cast<double>(n) * sum_w2);
        fit.spur_db = std::max(fit.spur_db, Db(2 * p2 / (sum_w * sum_w) / tone_power));
    }
    fit.band_snr_db = Db(tone_power / band_power);
    return fit;
}

struct NoiseCompare {
    double snr_db;                    // below 3.4 kHz, against the reference's aligned response
    double gain_min_db, gain_max_db;  // our response over the reference's, 100 Hz to 3.4 kHz
    double delay;                     // our output lags the reference by this many samples
};

// Aligns y to the reference by the integer lag of the cross-correlation,
// and by the fractional delay of the phase slope, then compares spectra: the
// response (gain and what phase is left) is estimated over 33 neighbouring
// bins, and what it does not explain is noise.
NoiseCompare CompareNoise(const Signal& y, const Signal& ref, double rate) {
    const size_t n = PowerOfTwoAtMost(std::min(y.size(), ref.size()) * 0.6);
    const size_t start = (std::min(y.size(), ref.size()) - n) / 2;
    int lag = 0;
    double best = -1;
    for (int d = -300; d <= 300; ++d) {
        double acc = 0;
        for (size_t i = 0; i < n; i += 4) acc += y[start + i + d] * ref[start + i];
        if (acc > best) best = acc, lag = d;
    }
    const auto win = Window(n);
    auto Y = Spectrum(y, start + lag, win);
    auto X = Spectrum(ref, start, win);
    const int half = 16;
    // Response of y against ref at bin k: a + b (j - k) fitted to Y_j / X_j
    // over 33 bins by least squares, so that the slope of our response near
    // the band edge is not taken for noise.
    auto response = [&](size_t k) {
        Complex c0 = 0, c1 = 0;
        double s0 = 0, s1 = 0, s2 = 0;
        for (int u = -half; u <= half; ++u) {
            const size_t j = k + u;
            const double p = std::norm(X[j]);
            const Complex cross = Y[j] * std::conj(X[j]);
            s0 += p, s1 += u * p, s2 += u * u * p;
            c0 += cross, c1 += static_cast<double>(u) * cross;
        }
        return (c0 * s2 - c1 * s1) / (s0 * s2 - s1 * s1);
    };
    auto in_band = [&](size_t k) {
        double f = rate * static_cast<double>(k) / static_cast<double>(n);
        return k >= static_cast<size_t>(half) && f >= kBandLowHz && f <= kBandHighHz;
    };
    // The fractional part of the delay: the phase of the response is
    // -omega tau; least squares through the origin. It is taken out of Y
    // before the comparison, or its phase slope across the 33 bins would
    // count as noise.
    double slope_num = 0, slope_den = 0;
    for (size_t k = 0; k < n / 2; ++k) {
        if (!in_band(k)) continue;
        double omega = 2 * kPi * static_cast<double>(k) / static_cast<double>(n);
        slope_num += omega * std::arg(response(k));
        slope_den += omega * omega;
    }
    const double frac = -slope_num / slope_den;
    for (size_t k = 0; k < n; ++k) {
        double omega = 2 * kPi * static_cast<double>(k) / static_cast<double>(n);
        if (k > n / 2) omega -= 2 * kPi;
        Y[k] *= std::polar(1.0, omega * frac);
    }
    NoiseCompare out{0, 1e9, -1e9, lag + frac};
    double signal = 0, noise = 0;
    for (size_t k = 0; k < n / 2; ++k) {
        if (!in_band(k)) continue;
        Complex h = response(k);
        signal += std::norm(Y[k]);
        noise += std::norm(Y[k] - h * X[k]);
        double g = 20 * std::log10(std::abs(h));
        out.gain_min_db = std::min(out.gain_min_db, g);
        out.gain_max_db = std::max(out.gain_max_db, g);
    }
    out.snr_db = Db(signal / noise);
    return out;
}

// Mean power per bin of y in [f1, f2] against the band below 3.4 kHz.
double BandDensityDb(const Signal& y, double rate, double f1, double f2) {
    const size_t n = PowerOfTwoAtMost(y.size() * 0.6);
    auto spectrum = Spectrum(y, (y.size() - n) / 2, Window(n));
    double in_band = 0, out_band = 0;
    int n_in = 0, n_out = 0;
    for (size_t k = 1; k < n / 2; ++k) {
        double f = rate * static_cast<double>(k) / static_cast<double>(n);
        if (f >= kBandLowHz && f <= kBandHighHz) in_band += std::norm(spectrum[k]), ++n_in;
        if (f >= f1 && f <= f2) out_band += std::norm(spectrum[k]), ++n_out;
    }
    return Db((out_band / n_out) / (in_band / n_in));
}

double WrapPi(double x) {
    return std::remainder(x, 2 * kPi);
}

// ---- the checks -----------------------------------------------------------

class RatePeer : public ::testing::TestWithParam<Pair> {};

const double kTones[] = {100, 200, 300, 500, 700, 1000, 1400, 1800, 2200, 2600, 3000, 3200, 3400};
constexpr double kSegmentS = 0.6, kSkipS = 0.15;
constexpr double kToneAmplitude = 16384;  // -6 dBFS

TEST_P(RatePeer, ToneGrid) {
    const Pair pair = GetParam();
    std::vector<int16_t> in;
    const size_t seg_in = static_cast<size_t>(kSegmentS * pair.in);
    for (double f : kTones) {
        for (size_t i = 0; i < seg_in; ++i) {
            in.push_back(static_cast<int16_t>(std::lround(
                kToneAmplitude * std::sin(2 * kPi * f * static_cast<double>(i) / pair.in))));
        }
    }
    const Signal ours = Ours(in, pair), soxr = Soxr(in, pair), sox = Sox(in, pair);
    ASSERT_GE(ours.size(), in.size() * pair.out / pair.in - pair.out / 100);
    ASSERT_GE(soxr.size(), ours.size() - pair.out / 100);
    ASSERT_GE(sox.size(), ours.size() - pair.out / 100);

    const size_t n = PowerOfTwoAtMost((kSegmentS - kSkipS - 0.05) * pair.out);
    double worst_gain = 0, worst_rel = 0, worst_snr = 1e9, worst_spur = -1e9, worst_peer_snr = 1e9;
    std::vector<double> phase_diff;
    for (size_t t = 0; t < std::size(kTones); ++t) {
        const double f = kTones[t];
        const size_t start = static_cast<size_t>((t * kSegmentS + kSkipS) * pair.out);
        ToneFit o = FitTone(ours, start, n, f, pair.out);
        ToneFit r = FitTone(soxr, start, n, f, pair.out);
        ToneFit s = FitTone(sox, start, n, f, pair.out);
        const double gain = 20 * std::log10(o.amplitude / kToneAmplitude);
        const double rel = std::max(std::abs(20 * std::log10(o.amplitude / r.amplitude)),
                                    std::abs(20 * std::log10(o.amplitude / s.amplitude)));
        EXPECT_LE(std::abs(gain), 0.5) << f << " Hz";
        EXPECT_LE(rel, 0.5) << f << " Hz";
        EXPECT_GE(o.band_snr_db, 70) << f << " Hz";
        EXPECT_LE(o.spur_db, -60) << f << " Hz";
        // The references themselves are far cleaner: this checks the harness.
        EXPECT_GE(std::min(r.band_snr_db, s.band_snr_db), 85) << f << " Hz";
        EXPECT_NEAR(20 * std::log10(r.amplitude / kToneAmplitude), 0, 0.05) << f << " Hz";
        worst_gain = std::max(worst_gain, std::abs(gain));
        worst_rel = std::max(worst_rel, rel);
        worst_snr = std::min(worst_snr, o.band_snr_db);
        worst_spur = std::max(worst_spur, o.spur_db);
        worst_peer_snr = std::min({worst_peer_snr, r.band_snr_db, s.band_snr_db});
        phase_diff.push_back(WrapPi(r.phase - o.phase) / (2 * kPi * f / pair.out));
    }
    std::printf(
        "%u -> %u tones: gain within %.3f dB (%.3f dB of soxr and sox), SNR >= %.1f dB, "
        "spurs <= %.1f dB; references' SNR >= %.1f dB\n",
        pair.in, pair.out, worst_gain, worst_rel, worst_snr, worst_spur, worst_peer_snr);
    // A linear-phase converter delays every tone alike: the delay seen at
    // 100 Hz (where its phase cannot wrap) predicts the phase of every tone.
    for (size_t t = 1; t < std::size(kTones); ++t) {
        const double w = 2 * kPi * kTones[t] / pair.out;
        EXPECT_NEAR(WrapPi(w * (phase_diff[t] - phase_diff[0])), 0, 0.01) << kTones[t];
    }
}

TEST_P(RatePeer, WhiteNoise) {
    const Pair pair = GetParam();
    std::mt19937 rng(pair.in * 7 + pair.out);
    std::normal_distribution<double> gauss(0, 0.15 * 32768);
    std::vector<int16_t> in(pair.in * 5);
    for (auto& v : in)
        v = static_cast<int16_t>(std::clamp(std::lround(gauss(rng)), -32768L, 32767L));
    const Signal ours = Ours(in, pair), soxr = Soxr(in, pair), sox = Sox(in, pair);
    ASSERT_FALSE(soxr.empty());
    ASSERT_FALSE(sox.empty());

    NoiseCompare vs_soxr = CompareNoise(ours, soxr, pair.out);
    NoiseCompare vs_sox = CompareNoise(ours, sox, pair.out);
    NoiseCompare peers = CompareNoise(sox, soxr, pair.out);
    for (const auto& c : {vs_soxr, vs_sox}) {
        EXPECT_GE(c.snr_db, 70);
        EXPECT_GE(c.gain_min_db, -0.5);
        EXPECT_LE(c.gain_max_db, 0.5);
    }
    EXPECT_GE(peers.snr_db, 80);  // the two references agree: checks the harness
    EXPECT_NEAR(vs_soxr.delay, vs_sox.delay, 0.05);
    std::printf(
        "%u -> %u noise: SNR %.1f dB against soxr, %.1f dB against sox (sox against soxr "
        "%.1f dB); response %.3f..%.3f dB of soxr; delay %.2f samples\n",
        pair.in, pair.out, vs_soxr.snr_db, vs_sox.snr_db, peers.snr_db, vs_soxr.gain_min_db,
        vs_soxr.gain_max_db, vs_soxr.delay);
    // Images of the telephone band above the input's Nyquist frequency.
    if (pair.out > pair.in) {
        double images = BandDensityDb(ours, pair.out, pair.in - kBandHighHz, pair.out / 2.0);
        EXPECT_LE(images, -60);
        std::printf("%u -> %u noise: images %.1f dB\n", pair.in, pair.out, images);
    }
}

// Consecutive 10 ms blocks give exactly the output of one long block.
TEST_P(RatePeer, TenMillisecondBlocksJoinWithoutClicks) {
    const Pair pair = GetParam();
    std::mt19937 rng(pair.out);
    std::uniform_int_distribution<int> d(-20000, 20000);
    std::vector<int16_t> in(pair.in / 2);  // 0.5 s, 50 blocks
    for (auto& v : in) v = static_cast<int16_t>(d(rng));
    const Signal blocks = Ours(in, pair);
    RateConvertor* rc = RateConvertor_Create(RateConvertor_GetMode(pair.in, pair.out));
    std::vector<int16_t> whole(in.size() * pair.out / pair.in + 16);
    ULONG produced = static_cast<ULONG>(whole.size());
    RateConvertor_Process(rc, in.data(), static_cast<ULONG>(in.size()), whole.data(), &produced);
    RateConvertor_Destroy(rc);
    ASSERT_EQ(produced, blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) ASSERT_EQ(whole[i], blocks[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(TelephonePairs, RatePeer,
                         ::testing::Values(Pair{8000, 9600}, Pair{9600, 8000}, Pair{9600, 48000},
                                           Pair{48000, 9600}, Pair{16000, 9600}, Pair{9600, 16000}),
                         [](const auto& info) {
                             return std::to_string(info.param.in) + "to" +
                                    std::to_string(info.param.out);
                         });

}  // namespace
