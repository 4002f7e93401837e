/*
 * Computes radix-2 Fourier transforms in place, with sines from a quarter-wave table that
 * InitSineTable must fill first. RealFFT treats N real samples as N/2 complex points, runs
 * ComplexFFT on them and separates the two interleaved spectra; the inverse does these steps in
 * the opposite order. PowerSpectrum then turns the packed result into squared magnitudes. The
 * table is shared by all calls and only read once filled.
 */
#include "drivers/jxusbvip/dsp/fft.h"

#include <cmath>
#include <utility>

namespace {

constexpr float kPiSingle = 3.1415927f;
constexpr double kTwoPi = 6.28318530717959;

float g_sineTable[kFftSineTableSize];

bool PowerOfTwo(int32_t n) {
    return n > 0 && (n & (n - 1)) == 0;
}

}  // namespace

void InitSineTable() {
    for (int32_t k = 0; k < kFftSineTableSize; ++k) {
        g_sineTable[k] = static_cast<float>(std::sin(k * 3.14159265358979323846 / 1024.0));
    }
}

// A full turn is 2048 steps, folded onto the quarter wave by symmetry. For x = -pi/2 the step is
// -512, which becomes 1536 and reads -g_sineTable[512] = -1.
float TableSine(float x) {
    const float quotient = x / kPiSingle;
    const float scaled = quotient * 1024.0f;
    int32_t i = static_cast<int32_t>(scaled) % 2048;
    // The remainder of a negative number is negative in C++, so it is moved up into 0..2047.
    if (i < 0) i += 2048;
    switch (i / 512) {
        case 0:
            return g_sineTable[i];
        case 1:
            return g_sineTable[1024 - i];
        case 2:
            return -g_sineTable[i - 1024];
        default:
            return -g_sineTable[2048 - i];
    }
}

int32_t ComplexFFT(float* data, int32_t n, int32_t direction) {
    if (!PowerOfTwo(n) || n > kFftMaxPoints || (direction != 1 && direction != -1)) return 0;
    const int32_t last = n << 1;
    int32_t j = 1;
    // Bit-reversal reordering: j counts in reversed bit order, its carry running from the top bit
    // down. Swapping only when j > i exchanges a pair once instead of swapping it back. With n = 4
    // only points 1 and 2 change places.
    for (int32_t i = 1; i < last; i += 2) {
        if (j > i) {
            std::swap(data[j], data[i]);
            std::swap(data[j + 1], data[i + 1]);
        }
        int32_t m = n;
        while (m >= 2 && j > m) {
            j -= m;
            m >>= 1;
        }
        j += m;
    }
    // Each pass joins pairs of transforms of mmax / 2 points into transforms of mmax points. In
    // the last pass for n = 1024, theta / 2 is pi / 1024, exactly one table step; a larger n would
    // need finer steps.
    for (int32_t mmax = 2; last > mmax; mmax <<= 1) {
        const int32_t step = mmax << 1;
        const double theta = direction * (-kTwoPi / mmax);
        const double wtemp = TableSine(static_cast<float>(theta / 2));
        // This is cos(theta) - 1 in half-angle form. The recurrence adds this small correction to
        // the factor, which loses less precision than multiplying by a cosine close to 1.
        const double wpr = -2.0 * wtemp * wtemp;
        const double wpi = TableSine(static_cast<float>(theta));
        double wr = 1.0;
        double wi = 0.0;
        for (int32_t m = 1; m < mmax; m += 2) {
            for (int32_t i = m; i <= last; i += step) {
                const int32_t k = i + mmax;
                const float tr = static_cast<float>(wr * data[k] - wi * data[k + 1]);
                const float ti = static_cast<float>(wr * data[k + 1] + wi * data[k]);
                data[k] = data[i] - tr;
                data[k + 1] = data[i + 1] - ti;
                data[i] += tr;
                data[i + 1] += ti;
            }
            // The update of wi needs the value wr had before this step.
            const double old = wr;
            wr = wr * wpr - wi * wpi + wr;
            wi = wi * wpr + old * wpi + wi;
        }
    }
    return 1;
}

int32_t RealFFT(float* data, int32_t n, int32_t direction) {
    if (!PowerOfTwo(n) || n < 4 || n > kFftMaxPoints || (direction != 1 && direction != -1)) {
        return 0;
    }
    const float c1 = 0.5f;
    float c2;
    double theta = 3.14159265358979323846 / (n >> 1);
    // Forward, the half-length transform must run before the split below; backward, the split
    // first rebuilds the half-length spectrum and the transform follows at the end.
    if (direction == 1) {
        ComplexFFT(data, n >> 1, 1);
        theta = -theta;
        c2 = -0.5f;
    } else {
        c2 = 0.5f;
    }
    const double wtemp = TableSine(static_cast<float>(0.5 * theta));
    const double wpr = -2.0 * wtemp * wtemp;
    const double wpi = TableSine(static_cast<float>(theta));
    double wr = 1.0 + wpr;
    double wi = wpi;
    const int32_t np3 = n + 3;
    // Handles bin k = i - 1 together with its mirror n/2 - k, since each result needs both. For n
    // = 8 this is elements 3, 4 with 7, 8; for n = 4 the loop does not run.
    for (int32_t i = 2; i <= (n >> 2); ++i) {
        const int32_t i1 = i + i - 1;
        const int32_t i2 = i1 + 1;
        const int32_t i3 = np3 - i2;
        const int32_t i4 = i3 + 1;
        const float h1r = c1 * (data[i1] + data[i3]);
        const float h1i = c1 * (data[i2] - data[i4]);
        const float h2r = -c2 * (data[i2] + data[i4]);
        const float h2i = c2 * (data[i1] - data[i3]);
        data[i1] = static_cast<float>(h1r + wr * h2r - wi * h2i);
        data[i2] = static_cast<float>(h1i + wr * h2i + wi * h2r);
        data[i3] = static_cast<float>(h1r - wr * h2r + wi * h2i);
        data[i4] = static_cast<float>(-h1i + wr * h2i + wi * h2r);
        const double old = wr;
        wr = wr * wpr - wi * wpi + wr;
        wi = wi * wpr + old * wpi + wi;
    }
    // Bin n/4 is its own mirror and was left out of the loop; there the split reduces to a change
    // of sign of the imaginary part.
    data[(n >> 1) + 2] = -data[(n >> 1) + 2];
    const float a1 = data[1];
    if (direction == 1) {
        data[1] = a1 + data[2];
        data[2] = a1 - data[2];
    } else {
        data[1] = c1 * (a1 + data[2]);
        data[2] = c1 * (a1 - data[2]);
        ComplexFFT(data, n >> 1, -1);
    }
    return 1;
}

void PowerSpectrum(const float* packed, float* output, int32_t n) {
    const int32_t half = n >> 1;
    const float nyquist = packed[2];  // read first: output may be packed itself
    output[0] = packed[1] * packed[1];
    // Working in place is possible because the write at k stays behind the reads at 2k + 1 and 2k
    // + 2.
    for (int32_t k = 1; k < half; ++k) {
        const float re = packed[2 * k + 1];
        const float im = packed[2 * k + 2];
        output[k] = re * re + im * im;
    }
    output[half] = nyquist * nyquist;
}
