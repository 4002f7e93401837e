// mirel-dsp-probe: runs the driver's signal blocks on raw data so that
// independent tools can judge them.
//
//   mirel-dsp-probe noise plain|4k SEED AMPLITUDE COUNT OUT.s16
//       COUNT samples of white noise (16-bit little-endian).
//   mirel-dsp-probe fft complex|real N DIRECTION IN.f32 OUT.f32
//       one transform of the float32 values of IN (2N for complex, N for
//       real); the result as float32, same layout.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/jxusbvip/dsp/fft.h"
#include "drivers/jxusbvip/dsp/white_noise.h"

namespace {

// The usage text on out; 0 when asked for with --help (stdout), else 2.
int Usage(std::FILE* out = stderr) {
    std::fprintf(out,
                 "usage: mirel-dsp-probe noise plain|4k SEED AMPLITUDE COUNT OUT.s16\n"
                 "       mirel-dsp-probe fft complex|real N DIRECTION IN.f32 OUT.f32\n");
    return out == stdout ? 0 : 2;
}

template <class T>
bool ReadAll(const char* path, std::vector<T>& out, size_t count) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    out.resize(count);
    const size_t got = std::fread(out.data(), sizeof(T), count, f);
    std::fclose(f);
    return got == count;
}

template <class T>
bool WriteAll(const char* path, const T* data, size_t count) {
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, sizeof(T), count, f) == count;
    return std::fclose(f) == 0 && ok;
}

bool ParseInt(const char* text, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0';
}

int Noise(int argc, char** argv) {
    long seed, count;
    if (argc != 7 || !ParseInt(argv[3], seed) || !ParseInt(argv[5], count) || count < 0) {
        return Usage();
    }
    const std::string kind = argv[2];
    if (kind != "plain" && kind != "4k") return Usage();
    WhiteNoiseGen gen;
    std::memset(&gen, 0, sizeof gen);
    gen.seed = static_cast<int32_t>(seed);
    gen.amplitude = std::strtof(argv[4], nullptr);
    std::vector<int16_t> out(static_cast<size_t>(count));
    if (kind == "plain") {
        WhiteNoise_Generate(&gen, out.data(), static_cast<int32_t>(count));
    } else {
        WhiteNoise_Generate4kHz(&gen, out.data(), static_cast<int32_t>(count));
    }
    if (!WriteAll(argv[6], out.data(), out.size())) {
        std::perror(argv[6]);
        return 1;
    }
    return 0;
}

int Fft(int argc, char** argv) {
    long n, direction;
    if (argc != 7 || !ParseInt(argv[3], n) || !ParseInt(argv[4], direction) || n <= 0 ||
        n > kFftMaxPoints) {
        return Usage();
    }
    const bool complex = std::strcmp(argv[2], "complex") == 0;
    if (!complex && std::strcmp(argv[2], "real") != 0) return Usage();
    const size_t values = complex ? 2 * static_cast<size_t>(n) : static_cast<size_t>(n);
    std::vector<float> data;
    if (!ReadAll(argv[5], data, values)) {
        std::fprintf(stderr, "%s: cannot read %zu floats\n", argv[5], values);
        return 1;
    }
    data.insert(data.begin(), 0.0f);  // element 0 of the one-based array
    InitSineTable();
    const int32_t done = complex ? ComplexFFT(data.data(), static_cast<int32_t>(n), direction)
                                 : RealFFT(data.data(), static_cast<int32_t>(n), direction);
    if (!done) {
        std::fprintf(stderr, "size or direction refused\n");
        return 1;
    }
    if (!WriteAll(argv[6], data.data() + 1, values)) {
        std::perror(argv[6]);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return Usage(stdout);
    }
    if (argc < 2) return Usage();
    const std::string verb = argv[1];
    if (verb == "noise") return Noise(argc, argv);
    if (verb == "fft") return Fft(argc, argv);
    return Usage();
}
