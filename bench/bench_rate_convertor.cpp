// Sample-rate conversion: our polyphase converter and libsoxr streaming on
// the same 10 ms blocks of the same audio (10 s of white noise per input
// rate), for each pair of the telephone path. soxr runs with 16-bit I/O and
// no dither, at four qualities: "matched" asks for what our converter gives
// (flat to 3.4 kHz, aliases only above 3.4 kHz; 15 bits, soxr's least
// precision, against our 12), MQ is soxr's cheapest standard recipe that
// covers it, HQ its default, VHQ the peer tests' reference. Reports each as a multiple of real time
// and the time per 10 ms block, and at the end the ratio of our cost to soxr's.
// Ours runs with the widest vectors the processor offers ("ours"), and again
// with SSE2 and with plain loops, which give the same samples.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/counter_reporter.h"
#include "drivers/jxusbvip/dsp/rate_convertor.h"

namespace {

constexpr double kSeconds = 10.0;

struct Pair {
    ULONG in, out;
};
const Pair kPairs[] = {{8000, 9600},  {9600, 8000},  {9600, 48000},
                       {48000, 9600}, {16000, 9600}, {9600, 16000}};

const char* const kQualities[] = {"matched", "mq", "hq", "vhq"};

std::string PairName(Pair p) {
    return std::to_string(p.in) + "to" + std::to_string(p.out);
}

const std::vector<int16_t>& Noise(ULONG rate) {
    static std::map<ULONG, std::vector<int16_t>> audio;
    auto& v = audio[rate];
    if (v.empty()) {
        std::mt19937 rng(rate);
        std::normal_distribution<double> gauss(0, 0.15 * 32768);
        v.resize(static_cast<size_t>(kSeconds * rate));
        for (auto& s : v) s = static_cast<int16_t>(std::clamp(gauss(rng), -32768.0, 32767.0));
    }
    return v;
}

void SetCounters(benchmark::State& state) {
    const double iterations = static_cast<double>(state.iterations());
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * iterations, benchmark::Counter::kIsRate);
    // Seconds per 10 ms block (shown with an SI prefix, for example 1.2u).
    state.counters["per_10ms"] = benchmark::Counter(
        kSeconds * 100 * iterations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Ours(benchmark::State& state, Pair pair, RateConvertorKernel kernel) {
    const auto& x = Noise(pair.in);
    const RateConvertorKernel widest = RateConvertor_GetKernel();
    if (!RateConvertor_SelectKernel(kernel)) {
        state.SkipWithError("the processor lacks this width");
        return;
    }
    RateConvertor* rc = RateConvertor_Create(RateConvertor_GetMode(pair.in, pair.out));
    if (rc == nullptr) {
        RateConvertor_SelectKernel(widest);
        state.SkipWithError("no converter");
        return;
    }
    const size_t block = pair.in / 100;
    std::vector<int16_t> out(pair.out / 100 + 8);
    for (auto _ : state) {
        for (size_t at = 0; at + block <= x.size(); at += block) {
            ULONG produced = static_cast<ULONG>(out.size());
            RateConvertor_Process(rc, x.data() + at, static_cast<ULONG>(block), out.data(),
                                  &produced);
            benchmark::DoNotOptimize(out.data());
        }
    }
    RateConvertor_Destroy(rc);
    RateConvertor_SelectKernel(widest);
    SetCounters(state);
}

soxr_quality_spec_t Quality(const std::string& name, Pair pair) {
    if (name == "mq") return soxr_quality_spec(SOXR_MQ, 0);
    if (name == "hq") return soxr_quality_spec(SOXR_HQ, 0);
    if (name == "vhq") return soxr_quality_spec(SOXR_VHQ, 0);
    // What our converter promises (about 72 dB, flat to 3.4 kHz, aliases
    // and images allowed only where they land above 3.4 kHz), as near as
    // soxr goes.
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_16_BITQ, SOXR_ROLLOFF_MEDIUM);
    const double nyquist = std::min(pair.in, pair.out) / 2.0;
    q.precision = 15;  // soxr's least precision above its cubic "quick" mode
    q.passband_end = 3400 / nyquist;
    // soxr takes a transition band of at most half the Nyquist frequency.
    q.stopband_begin = std::min(2 - q.passband_end, q.passband_end + 0.5);
    return q;
}

void Soxr(benchmark::State& state, Pair pair, std::string quality) {
    const auto& x = Noise(pair.in);
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;
    soxr_quality_spec_t q = Quality(quality, pair);
    soxr_error_t err = nullptr;
    soxr_t s = soxr_create(pair.in, pair.out, 1, &err, &io, &q, nullptr);
    if (s == nullptr || err != nullptr) {
        state.SkipWithError(err != nullptr ? err : "soxr_create failed");
        return;
    }
    const size_t block = pair.in / 100;
    std::vector<int16_t> out(pair.out / 100 * 4 + 64);
    for (auto _ : state) {
        for (size_t at = 0; at + block <= x.size(); at += block) {
            size_t used = 0, made = 0;
            soxr_process(s, x.data() + at, block, &used, out.data(), out.size(), &made);
            benchmark::DoNotOptimize(out.data());
        }
    }
    soxr_delete(s);
    SetCounters(state);
}

}  // namespace

int main(int argc, char** argv) {
    const RateConvertorKernel widest = RateConvertor_GetKernel();
    for (Pair p : kPairs) {
        benchmark::RegisterBenchmark(("rate/" + PairName(p) + "/ours").c_str(), Ours, p, widest)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("rate/" + PairName(p) + "/ours_sse2").c_str(), Ours, p,
                                     RateConvertorKernel::Sse2)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("rate/" + PairName(p) + "/ours_plain").c_str(), Ours, p,
                                     RateConvertorKernel::Plain)
            ->Unit(benchmark::kMillisecond);
        for (const char* q : kQualities) {
            benchmark::RegisterBenchmark(("rate/" + PairName(p) + "/soxr_" + q).c_str(), Soxr, p,
                                         std::string(q))
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    for (ULONG rate : {8000u, 9600u, 16000u, 48000u}) Noise(rate);
    CounterReporter reporter("per_10ms");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::map<std::string, double> us;  // microseconds per 10 ms block
    for (const auto& [name, seconds] : reporter.values) us[name] = seconds * 1e6;
    std::printf(
        "\nper 10 ms block (us); ratio = ours / soxr (goal <= 2 against soxr at our quality)\n");
    std::printf("%-14s %8s", "pair", "ours");
    for (const char* q : kQualities)
        std::printf(" %9s %6s", (std::string("soxr_") + q).c_str(), "ratio");
    std::printf("\n");
    for (Pair p : kPairs) {
        const std::string base = "rate/" + PairName(p) + "/";
        const auto ours = us.find(base + "ours");
        if (ours == us.end()) continue;
        std::printf("%-14s %8.3f", PairName(p).c_str(), ours->second);
        for (const char* q : kQualities) {
            const auto it = us.find(base + "soxr_" + q);
            if (it == us.end()) {
                std::printf(" %9s %6s", "-", "-");
            } else {
                std::printf(" %9.3f %6.2f", it->second, ours->second / it->second);
            }
        }
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
