// Prints the figures of our DTMF detector beside spandsp's receiver as a
// Markdown page: the same keys (spandsp's transmitter at 8000 Hz) go to our
// detector at 9600 Hz (after libsoxr) and at 8000 Hz, and to spandsp's
// receiver at 8000 Hz; then speech from espeak-ng for talk-off.
//
// Usage: dtmf_figures <directory for the speech files>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "drivers/jxusbvip/dsp/dtmf_peer_signals.h"

using namespace dtmfcheck;

namespace {

struct Receiver {
    const char* name;
    std::function<std::string(const Samples& x8000, const Samples& x9600)> run;
};

const std::vector<Receiver>& Receivers() {
    static const std::vector<Receiver> receivers = {
        {"ours 9600 Hz", [](const Samples&, const Samples& x) { return OurKeys(x, kDriverRate); }},
        {"ours 8000 Hz", [](const Samples& x, const Samples&) { return OurKeys(x, kIvrRate); }},
        {"spandsp 8000 Hz", [](const Samples& x, const Samples&) { return SpandspKeys(x); }},
    };
    return receivers;
}

constexpr int kReceivers = 3;
using Scores = std::array<KeyScore, kReceivers>;

Scores Run(const std::string& sent, const Samples& x8000) {
    const Samples x9600 = To9600(x8000);
    Scores s;
    for (int r = 0; r < kReceivers; ++r) s[r] = Score(sent, Receivers()[r].run(x8000, x9600));
    return s;
}

std::string Cell(const KeyScore& s) {
    char text[48];
    if (s.extra == 0) {
        std::snprintf(text, sizeof(text), "%d/%d", s.found, s.sent);
    } else {
        std::snprintf(text, sizeof(text), "%d/%d (+%d wrong)", s.found, s.sent, s.extra);
    }
    return text;
}

void Header(const char* first) {
    std::printf("| %s |", first);
    for (const Receiver& r : Receivers()) std::printf(" %s |", r.name);
    std::printf("\n|---|");
    for (int r = 0; r < kReceivers; ++r) std::printf("---|");
    std::printf("\n");
}

void Row(const std::string& first, const Scores& s) {
    std::printf("| %s |", first.c_str());
    for (const KeyScore& k : s) std::printf(" %s |", Cell(k).c_str());
    std::printf("\n");
}

bool All(const KeyScore& s) {
    return s.found == s.sent && s.extra == 0;
}

// One swept parameter: its values, the scores, and the range where every
// receiver accepted all keys.
struct Sweep {
    std::vector<int> values;
    std::vector<Scores> scores;
};

// "from A to B" over the values where a receiver found every key (the
// widest run of consecutive values), or "none".
std::string AcceptedRange(const Sweep& sweep, int r, const char* unit) {
    int bestFrom = -1, bestTo = -1, from = -1;
    for (size_t i = 0; i <= sweep.values.size(); ++i) {
        const bool ok = i < sweep.values.size() && All(sweep.scores[i][r]);
        if (ok && from < 0) from = static_cast<int>(i);
        if (!ok && from >= 0) {
            if (bestFrom < 0 || static_cast<int>(i) - 1 - from > bestTo - bestFrom) {
                bestFrom = from;
                bestTo = static_cast<int>(i) - 1;
            }
            from = -1;
        }
    }
    if (bestFrom < 0) return "none";
    char text[64];
    std::snprintf(text, sizeof(text), "%+d to %+d %s", sweep.values[bestFrom], sweep.values[bestTo],
                  unit);
    return text;
}

void Summary(const Sweep& sweep, const char* what, const char* unit) {
    std::printf("\nAll keys accepted (%s):", what);
    for (int r = 0; r < kReceivers; ++r) {
        std::printf(" %s %s%s", Receivers()[r].name, AcceptedRange(sweep, r, unit).c_str(),
                    r + 1 < kReceivers ? ";" : ".\n");
    }
}

// Sends keys in the signal that make(value) builds, for every value, and
// prints a row for each (the value followed by unit).
Sweep RunSweep(const std::string& keys, const std::vector<int>& values, const char* unit,
               const std::function<Samples(int)>& make) {
    Sweep sweep;
    for (int v : values) {
        sweep.values.push_back(v);
        sweep.scores.push_back(Run(keys, make(v)));
        Row(std::to_string(v) + unit, sweep.scores.back());
    }
    return sweep;
}

std::vector<int> Steps(int from, int to, int step) {
    std::vector<int> values;
    for (int v = from; step > 0 ? v <= to : v >= to; v += step) values.push_back(v);
    return values;
}

const std::string kTrainKeys = Repeat(kAllKeys, 2);  // 32 keys, every alignment three times

void Nominal() {
    std::printf("\n## All keys at nominal level\n\n");
    std::printf("Each of the 16 keys, 50 ms on and 50 ms off, -10 dBm0 per tone, no twist.\n\n");
    Header("signal");
    Samples x = Silence(50);
    Append(x, KeysAt8000(kAllKeys, 50, 50, -10, 0));
    Append(x, Silence(100));
    Row("16 keys", Run(kAllKeys, x));
}

void Durations() {
    std::printf("\n## Tone duration\n\n");
    std::printf(
        "160 keys per duration (every key ten times), -10 dBm0 per tone; successive keys "
        "start 1 ms later within the 10 ms block, so every alignment occurs 16 times. "
        "Our detector needs four detecting blocks of 10 ms, and a block that the tone covers "
        "only in part detects when the tone fills about 60 %% of it or more: a 40 ms key "
        "whose edges fall near the middle of two blocks gets only three.\n\n");
    Header("on time");
    const std::string keys = Repeat(kAllKeys, 10);
    const Sweep sweep = RunSweep(keys, {20, 23, 25, 27, 30, 32, 35, 37, 40, 42, 45, 50, 60, 80},
                                 " ms", [&](int ms) { return KeyTrain(keys, ms, -10, 0); });
    std::printf(
        "\nShortest duration with every key accepted, and longest with every key rejected:\n\n");
    for (int r = 0; r < kReceivers; ++r) {
        int shortest = -1, longestRejected = -1;
        for (size_t i = 0; i < sweep.values.size(); ++i) {
            const KeyScore& s = sweep.scores[i][r];
            if (All(s) && shortest < 0) shortest = sweep.values[i];
            if (s.found == 0) longestRejected = sweep.values[i];
        }
        const std::string from =
            shortest < 0 ? "never" : "from " + std::to_string(shortest) + " ms";
        const std::string upTo =
            longestRejected < 0 ? "never" : "up to " + std::to_string(longestRejected) + " ms";
        std::printf("- %s: all accepted %s, all rejected %s\n", Receivers()[r].name, from.c_str(),
                    upTo.c_str());
    }
}

void Levels() {
    std::printf("\n## Level\n\n");
    std::printf(
        "32 keys, 50 ms on, both tones at the level shown (dBm0 per tone, spandsp's "
        "transmitter), no twist.\n\n");
    Header("dBm0 per tone");
    const Sweep sweep = RunSweep(kTrainKeys, Steps(-4, -50, -2), "",
                                 [](int dbm0) { return KeyTrain(kTrainKeys, 50, dbm0, 0); });
    Summary(sweep, "level per tone", "dBm0");
}

void Twist() {
    std::printf("\n## Twist\n\n");
    std::printf(
        "32 keys, 50 ms on; the stronger group at -10 dBm0, the other weaker by the "
        "twist. Positive twist: high group stronger (standard twist); negative: low "
        "group stronger (reverse twist).\n\n");
    Header("twist dB");
    const Sweep sweep = RunSweep(kTrainKeys, Steps(-12, 12, 1), "", [](int twist) {
        return KeyTrain(kTrainKeys, 50, twist > 0 ? -10 - twist : -10, twist);
    });
    Summary(sweep, "twist", "dB");
}

void FrequencyDeviation() {
    std::printf("\n## Frequency deviation\n\n");
    std::printf(
        "32 keys, 50 ms on, both tones at -10 dBm0, both off their nominal frequencies by the "
        "same relative deviation, as from a transmitter with a wrong clock (made by this "
        "program at 8000 Hz: spandsp's transmitter has no such setting). ITU-T Q.24 asks a "
        "receiver to accept keys within 1.5 %% of nominal and to reject them beyond 3.5 %%. "
        "Our detector's eight Goertzel filters look at 10 ms blocks, so each one's main lobe "
        "is 200 Hz wide; the dominance rules, not the filters, decide how far off a key may "
        "be. Rows and columns lie 9 to 11 %% apart, so far enough off, a tone comes near its "
        "neighbour's frequency and keys are found again, partly the neighbouring key.\n\n");
    Header("deviation %");
    std::vector<int> tenths;
    std::vector<Scores> scores;
    for (int v : Steps(-80, 80, 5)) {
        tenths.push_back(v);
        scores.push_back(Run(kTrainKeys, KeyTrainOffFrequency(kTrainKeys, 50, -10, v / 10.0)));
        char label[16];
        std::snprintf(label, sizeof(label), "%+.1f", v / 10.0);
        Row(label, scores.back());
    }
    std::printf(
        "\nWidest deviation with every key accepted, and smallest with every key rejected, "
        "on either side:\n\n");
    for (int r = 0; r < kReceivers; ++r) {
        // Accepted: the run around 0; rejected: the first value outwards with none found.
        const size_t zero =
            static_cast<size_t>(std::find(tenths.begin(), tenths.end(), 0) - tenths.begin());
        size_t lo = zero, hi = zero;
        while (lo > 0 && All(scores[lo - 1][r])) --lo;
        while (hi + 1 < tenths.size() && All(scores[hi + 1][r])) ++hi;
        auto rejectedFrom = [&](int step) -> std::string {
            const int count = static_cast<int>(tenths.size());
            for (int i = static_cast<int>(zero); i >= 0 && i < count; i += step) {
                if (scores[i][r].found == 0) {
                    char text[32];
                    std::snprintf(text, sizeof(text), "from %+.1f %%", tenths[i] / 10.0);
                    return text;
                }
            }
            return "nowhere in the sweep";
        };
        std::printf("- %s: all accepted from %+.1f to %+.1f %%, all rejected %s and %s\n",
                    Receivers()[r].name, tenths[lo] / 10.0, tenths[hi] / 10.0,
                    rejectedFrom(-1).c_str(), rejectedFrom(1).c_str());
    }
}

void Noise() {
    std::printf("\n## White noise\n\n");
    std::printf(
        "32 keys, 50 ms on, -10 dBm0 per tone, Gaussian white noise over the whole band "
        "at 8000 Hz, added before the conversion to 9600 Hz. Signal-to-noise ratio is "
        "one tone's power over the noise power.\n\n");
    Header("SNR dB");
    const Sweep sweep = RunSweep(kTrainKeys, Steps(30, -4, -2), "", [](int snr) {
        Samples x = KeyTrain(kTrainKeys, 50, -10, 0);
        AddWhiteNoise(x, -10 - snr, 1234u + static_cast<unsigned>(snr + 100));
        return x;
    });
    Summary(sweep, "signal-to-noise ratio", "dB");
}

void TalkOff(const std::string& speechDir) {
    std::printf("\n## Talk-off\n\n");
    std::printf(
        "Speech from espeak-ng (the same English text of about 280 words in each voice), "
        "converted from 22050 Hz with libsoxr at the level espeak-ng gives (RMS over the whole "
        "file, pauses included); keys reported, where none should be.\n\n");
    std::printf("| voice | speed wpm | pitch | seconds | level dBm0 |");
    for (const Receiver& r : Receivers()) std::printf(" %s |", r.name);
    std::printf("\n|---|---|---|---|---|---|---|---|\n");
    double seconds = 0;
    int totals[kReceivers] = {};
    for (const Voice& v : TalkOffVoices()) {
        int rate = 0;
        const Samples speech = Speak(speechDir, v, TalkOffText(), &rate);
        if (speech.empty()) {
            std::printf("| %s | espeak-ng failed |\n", v.name);
            continue;
        }
        const Samples x8000 = Resample(speech, rate, kPeerRate);
        const Samples x9600 = Resample(speech, rate, kDriverRate);
        const double s = static_cast<double>(speech.size()) / rate;
        seconds += s;
        double power = 0;
        for (int16_t x : speech) power += static_cast<double>(x) * x;
        const double dbm0 = 20 * std::log10(std::sqrt(power / speech.size()) / Dbm0ToRms(0));
        std::printf("| %s | %d | %d | %.1f | %.1f |", v.name, v.wordsPerMinute, v.pitch, s, dbm0);
        for (int r = 0; r < kReceivers; ++r) {
            const std::string keys = Receivers()[r].run(x8000, x9600);
            totals[r] += static_cast<int>(keys.size());
            std::printf(" %zu%s%s%s |", keys.size(), keys.empty() ? "" : " (", keys.c_str(),
                        keys.empty() ? "" : ")");
        }
        std::printf("\n");
    }
    std::printf("| all | | | %.1f | |", seconds);
    for (int t : totals) std::printf(" %d |", t);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* kUsage = "usage: dtmf_figures <directory for the speech files>\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 2 || argv[1][0] == '-') {
        std::fputs(kUsage, stderr);
        return 2;
    }
    QuietDspTrace quiet;
    std::printf("# DTMF detector: figures beside spandsp\n\n");
    std::printf(
        "Produced by `scripts/dtmf_figures.sh`; do not edit by hand.\n\n"
        "Keys come from spandsp's transmitter (`dtmf_tx`) at 8000 Hz. The same signal goes to "
        "our detector (`DTMFDetectorEnvelope`, 40 ms minimum duration, fed 10 ms blocks) at "
        "9600 Hz after streaming conversion with libsoxr (high quality, 10 ms chunks) as the "
        "driver uses it, to our detector at 8000 Hz as the agent's IVR capture uses it, and to "
        "spandsp's receiver (`dtmf_rx`, default settings) at 8000 Hz. A cell shows the keys "
        "reported of the keys sent, and reports of keys that were not sent. Levels are "
        "spandsp's dBm0 (0 dBm0 is 3.14 dB below a full-scale sine).\n");
    std::printf(
        "\n## How our detector decides\n\n"
        "Per block of 10 ms: a 450 Hz high-pass (the 9600 Hz design also serves 8000 Hz, where "
        "its corner falls near 375 Hz) and eight Goertzel filters. The block's mean-square "
        "energy must exceed 250000 (the strict setting; 8000 relaxed), about -33 dBm0 per "
        "tone. The strongest row and the strongest column must each exceed their group's "
        "runner-up 1.25 times, and each must carry about 17 %% of the block's energy (0.3 x "
        "0.283 in Goertzel power), which bounds the twist near 6 dB either way. A key needs "
        "four such blocks in a row, tolerates one block without detection, is dropped when "
        "more than 30 %% of its blocks missed, and is reported when it ends. "
        "`bench/bench_dtmf.cpp` measures its cost beside spandsp's.\n");
    Nominal();
    Durations();
    Levels();
    Twist();
    FrequencyDeviation();
    Noise();
    TalkOff(argv[1]);
    return 0;
}
