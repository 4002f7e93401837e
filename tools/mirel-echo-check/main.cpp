// mirel-echo-check: one echo-cancelling run on a simulated line, with the
// driver's canceller and two reference cancellers (speexdsp's MDF, spandsp's
// echo_can) on the same signals; check_erle.py judges the results.
//
//   mirel-echo-check [--lag SAMPLES] FAR.wav NEAR.wav MODEL ERL_DB NOISE_RMS OUTDIR
//                    [DT_THRESHOLD]
//
// FAR.wav is what the adapter plays to the line, NEAR.wav the caller at the
// far end (both 16-bit mono at 9600 Hz; the shorter is padded with silence).
// The line's hybrid (model delay or d2 ... d9 at ERL_DB, behind a bulk delay
// that puts the path's start 5 samples into the canceller's window, or at lag
// SAMPLES with --lag) returns FAR, adds NEAR and noise of NOISE_RMS. Written
// to OUTDIR as 16-bit little-endian raw files: echo.s16 (the echo alone),
// near.s16 (what the capture holds besides the echo), ours.s16, speex.s16,
// spandsp.s16 (each canceller's output); taps.txt the echo path.
// DT_THRESHOLD replaces the default double-talk threshold of our canceller's
// detector (0.25: a capture above a quarter of the far end's peak is double
// talk). Prints the number of failed quality tests of our canceller and of
// the new trainings they started, with the canceller's settings for them: as
// in the state machine, a failed test stops the canceller (the capture passes
// unchanged) and starts a new training when the canceller's time between
// retrains has passed, at most its number of retrains in a run; after that
// it tracks on.
//
// The canceller weighs the far-end sample played delay + L/2 + 20 - k samples
// before the captured one with tap k, so with its default geometry its window
// spans lags 1043 ... 1138. The references have no bulk delay: they get the
// far end 1043 samples late, so their 96 taps span the same lags.
#include <fcntl.h>
#include <spandsp.h>
#include <speex/speex_echo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/fdlec.h"
#include "sim/card/wav_reader.h"
#include "sim/line/line_hybrid.h"

namespace {

constexpr uint32_t kBlock = 96;  // 10 ms at 9600 Hz
constexpr uint32_t kWindowStart =
    kFdlecDefaultDelay + kFdlecDefaultLength / 2 + 20 - (kFdlecDefaultLength - 1);  // 1043
constexpr uint32_t kEchoDelay = kWindowStart + 5;  // the path's start in the window

// The usage text on out; 0 when asked for with --help (stdout), else 2.
int Usage(std::FILE* out = stderr) {
    std::fprintf(out,
                 "usage: mirel-echo-check [--lag SAMPLES] FAR.wav NEAR.wav delay|d2..d9 ERL_DB "
                 "NOISE_RMS OUTDIR [DT_THRESHOLD]\n");
    return out == stdout ? 0 : 2;
}

bool Write(const std::string& path, const std::vector<int16_t>& samples) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(samples.data(), 2, samples.size(), f) == samples.size();
    return std::fclose(f) == 0 && ok;
}

bool Read9600(const char* path, std::vector<int16_t>& samples) {
    uint32_t rate = 0;
    std::string error;
    if (!mirel::sim::ReadWav(path, rate, samples, error)) {
        std::fprintf(stderr, "mirel-echo-check: %s\n", error.c_str());
        return false;
    }
    if (rate != mirel::sim::LineHybrid::kRate) {
        std::fprintf(stderr, "mirel-echo-check: %s: not at 9600 Hz\n", path);
        return false;
    }
    return true;
}

// What our canceller's quality tests did in a run, and its retrain settings.
struct Retraining {
    uint32_t failedTests = 0;
    uint32_t retrains = 0;  // new trainings started by failed tests
    uint32_t maxRetrains = 0;
    uint32_t msBetween = 0;
};

// The driver's canceller, started as the state machine starts it and
// trained again after a failed quality test as the state machine does;
// dtThreshold (when given) replaces its double-talk threshold. False when
// the canceller cannot be made.
bool RunOurs(const std::vector<int16_t>& far, const std::vector<int16_t>& capture,
             const char* dtThreshold, std::vector<int16_t>& ours, Retraining& r) {
    g_DspTraceLevel = -1;
    const size_t total = far.size();
    ours.assign(total, 0);
    FDLEC* ec = FDLEC_Create();
    if (ec == nullptr) return false;
    if (dtThreshold != nullptr) {
        VadParams vad{};
        vad.doubleTalkThreshold = static_cast<float>(std::strtod(dtThreshold, nullptr));
        vad.energyThreshold = ec->vad->energyThreshold;
        vad.txHistoryLength = ec->vad->txHistoryLength;
        vad.rxHistoryLength = ec->vad->rxHistoryLength;
        Vad_UpdateParams(ec->vad, &vad);
    }
    auto start = [ec] {
        FDLEC_Reset(ec);
        FDLEC_SetState(ec, EC_AHD_TRAINING);
    };
    start();
    r = Retraining{};
    r.maxRetrains = FDLEC_GetNumOfMaxRetrains(ec);
    r.msBetween = FDLEC_GetMSecBetweenRetrains(ec);
    // The state machine counts the wait in ticks from the one whose test
    // failed and starts the training at the end of the last: the canceller
    // is off (neither end fed, the capture passed on) for the ticks between.
    const uint32_t waitTicks = r.msBetween / 10;
    const uint32_t offBlocks = waitTicks == 0 ? 0 : waitTicks - 1;
    uint32_t off = 0;  // blocks left with the canceller off
    for (size_t at = 0; at < total; at += kBlock) {
        if (off != 0) {
            std::memcpy(&ours[at], &capture[at], kBlock * sizeof(int16_t));
            if (--off == 0) start();
            continue;
        }
        int16_t played[kBlock], captured[kBlock];
        std::memcpy(played, &far[at], sizeof played);
        std::memcpy(captured, &capture[at], sizeof captured);
        FDLEC_ProcessFarEnd(ec, played, kBlock);
        if (FDLEC_PROCESS(ec, captured, &ours[at], kBlock)) continue;
        ++r.failedTests;
        if (r.retrains == r.maxRetrains) continue;  // tracks on
        ++r.retrains;
        FDLEC_Reset(ec);  // stopped, as the state machine stops it
        FDLEC_SetState(ec, EC_BYPASS);
        off = offBlocks;
        if (off == 0) start();
    }
    FDLEC_Destroy(ec);
    return true;
}

// speexdsp's canceller on the far end as the references see it.
std::vector<int16_t> RunSpeex(const std::vector<int16_t>& farLate,
                              const std::vector<int16_t>& capture) {
    const size_t total = capture.size();
    std::vector<int16_t> speex(total);
    SpeexEchoState* st = speex_echo_state_init(kBlock, kFdlecDefaultLength);
    int rate = mirel::sim::LineHybrid::kRate;
    speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    for (size_t at = 0; at < total; at += kBlock) {
        speex_echo_cancellation(st, &capture[at], &farLate[at], &speex[at]);
    }
    speex_echo_state_destroy(st);
    return speex;
}

// spandsp's canceller, sample by sample. Debian's spandsp prints a line per
// sample: its output goes nowhere.
std::vector<int16_t> RunSpandsp(const std::vector<int16_t>& farLate,
                                const std::vector<int16_t>& capture) {
    const size_t total = capture.size();
    std::vector<int16_t> span(total);
    std::fflush(stdout);
    const int saved = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    echo_can_state_t* sp = echo_can_init(kFdlecDefaultLength, ECHO_CAN_USE_ADAPTION);
    for (size_t i = 0; i < total; ++i) span[i] = echo_can_update(sp, farLate[i], capture[i]);
    echo_can_free(sp);
    std::fflush(stdout);
    dup2(saved, 1);
    close(devnull);
    close(saved);
    return span;
}

// The echo path: its delay, then one tap a line.
bool WriteTaps(const std::string& path, const mirel::sim::LineHybrid& hybrid) {
    FILE* taps = std::fopen(path.c_str(), "w");
    if (taps == nullptr) return false;
    std::fprintf(taps, "%u\n", hybrid.Delay());
    for (double t : hybrid.Taps()) std::fprintf(taps, "%.9g\n", t);
    return std::fclose(taps) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return Usage(stdout);
    }
    uint32_t echoDelay = kEchoDelay;
    if (argc > 2 && std::strcmp(argv[1], "--lag") == 0) {
        char* end = nullptr;
        const unsigned long lag = std::strtoul(argv[2], &end, 10);
        if (argv[2][0] < '0' || argv[2][0] > '9' || *end != '\0' ||
            lag > mirel::sim::LineHybrid::kMaxDelay) {
            std::fprintf(stderr, "mirel-echo-check: --lag: a number of samples from 0 to %u\n",
                         mirel::sim::LineHybrid::kMaxDelay);
            return 2;
        }
        echoDelay = static_cast<uint32_t>(lag);
        argc -= 2;
        argv += 2;
    }
    if (argc != 7 && argc != 8) return Usage();
    std::vector<int16_t> far, nearTalk;
    if (!Read9600(argv[1], far) || !Read9600(argv[2], nearTalk)) return 1;
    const double erl = std::strtod(argv[4], nullptr);
    const double noise = std::strtod(argv[5], nullptr);
    const std::string out = argv[6];
    const size_t total = (std::max(far.size(), nearTalk.size()) / kBlock) * kBlock;
    far.resize(total);
    nearTalk.resize(total);

    mirel::sim::LineHybrid hybrid;
    std::string error;
    if (!hybrid.SetEcho(argv[3], erl, echoDelay, error)) {
        std::fprintf(stderr, "mirel-echo-check: %s\n", error.c_str());
        return 2;
    }
    hybrid.SetNoise(noise);
    hybrid.SetCaller(nearTalk);

    std::vector<int16_t> echo(total), capture(total), nearPart(total);
    for (size_t at = 0; at < total; at += kBlock) {
        std::memset(&capture[at], 0, kBlock * 2);
        hybrid.Process(&far[at], &capture[at], kBlock, &echo[at]);
        for (size_t i = at; i < at + kBlock; ++i) {
            nearPart[i] = static_cast<int16_t>(capture[i] - echo[i]);
        }
    }

    std::vector<int16_t> ours;
    Retraining retraining;
    if (!RunOurs(far, capture, argc == 8 ? argv[7] : nullptr, ours, retraining)) return 1;

    // The far end as the references see it: late by the window's start.
    std::vector<int16_t> farLate(total, 0);
    for (size_t i = kWindowStart; i < total; ++i) farLate[i] = far[i - kWindowStart];
    const std::vector<int16_t> speex = RunSpeex(farLate, capture);
    const std::vector<int16_t> span = RunSpandsp(farLate, capture);

    const bool ok = Write(out + "/echo.s16", echo) && Write(out + "/near.s16", nearPart) &&
                    Write(out + "/ours.s16", ours) && Write(out + "/speex.s16", speex) &&
                    Write(out + "/spandsp.s16", span);
    const bool tapsOk = WriteTaps(out + "/taps.txt", hybrid);
    if (!ok || !tapsOk) {
        std::fprintf(stderr, "mirel-echo-check: cannot write into %s\n", out.c_str());
        return 1;
    }
    std::printf("failed quality tests: %u, new trainings: %u (at most %u, %u ms apart)\n",
                retraining.failedTests, retraining.retrains, retraining.maxRetrains,
                retraining.msBetween);
    return 0;
}
