// mirel-supervision-probe: runs the driver's line-supervision blocks on raw
// 16-bit little-endian samples at 9600 Hz so that independent tools can
// judge them.
//
//   mirel-supervision-probe busy IN.s16 [weak]
//       the busy and dial-tone detector over 96-sample blocks; after each
//       detection it starts again (as the call it would end). Prints
//       "busy_at=S dialtone_at=S busy_count=N dialtone_count=N" (S the first
//       sample after which it was seen, -1: never).
//   mirel-supervision-probe level IN.s16
//       the energy detector's level of the whole file as one block, in dB of
//       full scale, found from its low / not-low answers (to 0.0005 dB).
//   mirel-supervision-probe thd IN.s16 MAINBIN
//       the AC energy of the first 128 samples and their harmonic level
//       against a silent background ("acenergy=E thd=DB").
//   mirel-supervision-probe signal sine|chirp|dtmf|noise|noise4k COUNT OUT.s16 [NAME=VALUE...]
//       COUNT samples of the test-signal injector's playback direction in
//       96-sample blocks; NAME is a field of the configuration (sinFreq,
//       sinAmp, chirpStart, chirpEnd, chirpCycles, chirpAmp, wnAmp) or digit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/jxusbvip/dsp/busy_detector.h"
#include "drivers/jxusbvip/dsp/debug_signals.h"
#include "drivers/jxusbvip/dsp/dtmf_gen.h"
#include "drivers/jxusbvip/dsp/en_detector.h"
#include "drivers/jxusbvip/dsp/fft.h"
#include "drivers/jxusbvip/dsp/hybrid_measurements.h"
#include "platform/win32/bounded_read.h"
#include "protocol/le.h"

namespace {

constexpr uint32_t kBlock = 96;

int Usage(FILE* out = stderr, int status = 2) {
    std::fprintf(out,
                 "usage: mirel-supervision-probe busy IN.s16 [weak]\n"
                 "       mirel-supervision-probe level IN.s16\n"
                 "       mirel-supervision-probe thd IN.s16 MAINBIN\n"
                 "       mirel-supervision-probe signal sine|chirp|dtmf|noise|noise4k COUNT "
                 "OUT.s16 [NAME=VALUE...]\n");
    return status;
}

// The most of a file of samples read: far more than any signal judged
// (an hour at 9600 Hz), so that an input without an end is refused.
constexpr size_t kMaxSamplesFile = size_t{64} << 20;

// The samples of path; false after saying why they cannot be had.
bool ReadSamples(const char* path, std::vector<int16_t>& out) {
    std::string bytes;
    const std::string problem =
        mirel::win32::ReadFileProblem(mirel::win32::ReadFileAtMost(path, kMaxSamplesFile, &bytes),
                                      path, kMaxSamplesFile, "signal it judges");
    if (!problem.empty()) {
        std::fprintf(stderr, "mirel-supervision-probe: %s\n", problem.c_str());
        return false;
    }
    out.resize(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<int16_t>(
            mirel::le::Get16(reinterpret_cast<const uint8_t*>(bytes.data()) + 2 * i));
    return true;
}

bool ParseNumber(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

int Busy(int argc, char** argv) {
    std::vector<int16_t> x;
    if ((argc != 3 && argc != 4) || !ReadSamples(argv[2], x)) return Usage();
    BusyDetector* det = CreateBusyDetector();
    if (det == nullptr) return 1;
    if (argc == 4) setBusyDetectorEnergyThresh(det, 1);
    long long busyAt = -1, dialAt = -1, busyCount = 0, dialCount = 0;
    for (size_t at = 0; at + kBlock <= x.size(); at += kBlock) {
        ProcessBusyDetector(det, x.data() + at, kBlock);
        const bool busy = getBusyDetectorBusyState(det) != 0;
        const bool dial = getBusyDetectorDialToneState(det) != 0;
        if (busy && busyAt < 0) busyAt = static_cast<long long>(at + kBlock);
        if (dial && dialAt < 0) dialAt = static_cast<long long>(at + kBlock);
        busyCount += busy;
        dialCount += dial;
        if (busy || dial) ResetBusyDetector(det);
    }
    DestroyBusyDetector(det);
    std::printf("busy_at=%lld dialtone_at=%lld busy_count=%lld dialtone_count=%lld\n", busyAt,
                dialAt, busyCount, dialCount);
    return 0;
}

int Level(int argc, char** argv) {
    std::vector<int16_t> x;
    if (argc != 3 || !ReadSamples(argv[2], x) || x.empty()) return Usage();
    EnDetector* det = EnDetector_Create(9600);
    if (det == nullptr) return 1;
    const auto n = static_cast<uint32_t>(x.size());
    if (EnDetector_TestEnergy(det, x.data(), n, 9600, -200.0f)) {
        std::printf("level=-inf\n");
    } else {
        // low below the level, not low at or above it.
        float lo = -200.0f, hi = 10.0f;
        while (hi - lo > 0.0005f) {
            const float mid = (lo + hi) / 2;
            if (EnDetector_TestEnergy(det, x.data(), n, 9600, mid)) {
                hi = mid;
            } else {
                lo = mid;
            }
        }
        std::printf("level=%.4f\n", static_cast<double>(lo));
    }
    EnDetector_Destroy(det);
    return 0;
}

int Thd(int argc, char** argv) {
    std::vector<int16_t> x;
    double bin;
    if (argc != 4 || !ReadSamples(argv[2], x) || x.size() < 128 || !ParseNumber(argv[3], bin)) {
        return Usage();
    }
    InitSineTable();
    std::vector<float> spectrum(129, 0.0f), silence(65, 0.0f);
    for (int i = 0; i < 128; ++i) spectrum[i + 1] = x[i];
    const float ac = calcACEnergy(x.data(), 128);
    const float thd =
        calcTHD(spectrum.data(), 128, static_cast<int32_t>(bin), silence.data(), 30000.0f);
    std::printf("acenergy=%.6f thd=%.6f\n", static_cast<double>(ac), static_cast<double>(thd));
    return 0;
}

int Signal(int argc, char** argv) {
    double count;
    if (argc < 5 || !ParseNumber(argv[3], count) || count < 0) return Usage();
    const std::string kind = argv[2];
    DebugSignalCfg cfg{1000, 1325, 1961, 0, 4.0f, 10000, 10000, 10000, 1};
    if (kind == "noise") {
        cfg.signalType = kDebugSignalNoise;
    } else if (kind == "sine") {
        cfg.signalType = kDebugSignalSine;
    } else if (kind == "chirp") {
        cfg.signalType = kDebugSignalChirp;
    } else if (kind == "dtmf") {
        cfg.signalType = kDebugSignalDtmf;
    } else if (kind == "noise4k") {
        cfg.signalType = kDebugSignalNoise4kHz;
    } else {
        return Usage();
    }
    uint32_t digit = '5';
    for (int i = 5; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        double v;
        if (eq == std::string::npos || !ParseNumber(arg.c_str() + eq + 1, v)) return Usage();
        const std::string name = arg.substr(0, eq);
        const auto u = static_cast<ULONG>(v);
        if (name == "sinFreq")
            cfg.sinFreq = u;
        else if (name == "sinAmp")
            cfg.sinAmp = u;
        else if (name == "chirpStart")
            cfg.chirpStart = u;
        else if (name == "chirpEnd")
            cfg.chirpEnd = u;
        else if (name == "chirpCycles")
            cfg.chirpCycles = static_cast<float>(v);
        else if (name == "chirpAmp")
            cfg.chirpAmp = u;
        else if (name == "wnAmp")
            cfg.wnAmp = u;
        else if (name == "digit")
            digit = u;
        else
            return Usage();
    }
    DebugSignals* ds = DebugSignals_Create(9600);
    DTMF_Gen* dtmf = DTMF_Gen::Create(nullptr, 9600);
    if (ds == nullptr || dtmf == nullptr) return 1;
    DebugSignalCfg off = cfg;
    off.enabled = 0;
    DebugSignals_SetCfg(ds, &off, &cfg, digit);
    std::vector<int16_t> out(static_cast<size_t>(count) / kBlock * kBlock);
    for (size_t at = 0; at < out.size(); at += kBlock) {
        DebugSignals_OverridePlayback(ds, out.data() + at, kBlock, dtmf);
    }
    delete dtmf;
    DebugSignals_Destroy(ds);
    FILE* f = std::fopen(argv[4], "wb");
    if (f == nullptr) return 1;
    const bool ok = std::fwrite(out.data(), sizeof(int16_t), out.size(), f) == out.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string what = argv[1];
    if (what == "--help" || what == "-h") return Usage(stdout, 0);
    if (what == "busy") return Busy(argc, argv);
    if (what == "level") return Level(argc, argv);
    if (what == "thd") return Thd(argc, argv);
    if (what == "signal") return Signal(argc, argv);
    return Usage();
}
