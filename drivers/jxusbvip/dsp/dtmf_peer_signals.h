// Signals for judging the DTMF detector beside spandsp's receiver: keys from
// spandsp's transmitter at 8000 Hz, white noise, speech spoken by espeak-ng,
// rate conversion with libsoxr, and runners that feed one signal to our
// detector and to spandsp's. Shared by the detector's tests, the figures
// program (tools/dtmf_figures) and the benchmark; it needs spandsp and
// libsoxr, which the driver library itself never links.
#pragma once

#include <soxr.h>
#include <spandsp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/dtmf_detector_envelope.h"

namespace dtmfcheck {

using Samples = std::vector<int16_t>;

constexpr int kPeerRate = 8000;  // spandsp's receiver and transmitter
constexpr int kDriverRate = 9600;
constexpr int kIvrRate = 8000;
constexpr char kAllKeys[] = "0123456789*#ABCD";

// RMS of a 0 dBm0 sine in 16-bit samples (0 dBm0 = 3.14 dB below a full-scale sine).
inline double Dbm0ToRms(double dbm0) {
    return 32767.0 / std::sqrt(2.0) * std::pow(10.0, (dbm0 - 3.14) / 20.0);
}

inline Samples Silence(int ms, int rate = kPeerRate) {
    return Samples(static_cast<size_t>(ms) * rate / 1000, 0);
}

inline void Append(Samples& to, const Samples& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// Keys from spandsp's transmitter at 8000 Hz: each on for onMs, then offMs of
// silence. lowDbm0 is the low-group level; the high group is twistDb above it.
inline Samples KeysAt8000(const std::string& keys, int onMs, int offMs, int lowDbm0, int twistDb) {
    dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
    dtmf_tx_set_level(tx, lowDbm0, twistDb);
    dtmf_tx_set_timing(tx, onMs, offMs);
    Samples out;
    int16_t chunk[160];
    // One key at a time: the transmitter's queue is short and refuses a
    // string that does not fit whole.
    for (char key : keys) {
        if (dtmf_tx_put(tx, &key, 1) != 0) break;
        for (int n; (n = dtmf_tx(tx, chunk, 160)) > 0;) out.insert(out.end(), chunk, chunk + n);
    }
    dtmf_tx_free(tx);
    return out;
}

// Keys repeated count times, for sweeps: 50 ms of silence, then each key on
// for onMs and off for 71-80 ms, chosen so that every key starts 1 ms later
// within a 10 ms block than the one before (ten keys cover every alignment),
// then 100 ms of silence.
inline int KeyTrainOffMs(int onMs) {
    return 71 + (10 - (onMs + 71) % 10 + 1) % 10;
}

inline Samples KeyTrain(const std::string& keys, int onMs, int lowDbm0, int twistDb) {
    Samples x = Silence(50);
    Append(x, KeysAt8000(keys, onMs, KeyTrainOffMs(onMs), lowDbm0, twistDb));
    Append(x, Silence(100));
    return x;
}

// The row and column frequencies of a key (Hz); false for a character that
// is no key.
inline bool KeyFrequencies(char key, double* row, double* column) {
    static const char kKeys[] = "123A456B789C*0#D";
    static const double kRows[] = {697, 770, 852, 941};
    static const double kColumns[] = {1209, 1336, 1477, 1633};
    const char* at = std::strchr(kKeys, key);
    if (key == 0 || at == nullptr) return false;
    const int i = static_cast<int>(at - kKeys);
    *row = kRows[i / 4];
    *column = kColumns[i % 4];
    return true;
}

// Keys of our own making at 8000 Hz with both tones off their nominal
// frequency by the same relative deviation (percent, either sign), as a
// transmitter with a wrong clock sends them: both tones at dbm0, each key on
// for onMs and off for offMs.
inline Samples KeysOffFrequency(const std::string& keys, int onMs, int offMs, double dbm0,
                                double deviationPercent) {
    const double amplitude = Dbm0ToRms(dbm0) * std::sqrt(2.0);
    const double scale = 1.0 + deviationPercent / 100.0;
    const double kTwoPi = 2.0 * std::acos(-1.0);
    Samples out;
    for (char key : keys) {
        double row = 0, column = 0;
        if (!KeyFrequencies(key, &row, &column)) continue;
        const int n = onMs * kPeerRate / 1000;
        for (int i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kPeerRate;
            const double v = amplitude * (std::sin(kTwoPi * row * scale * t) +
                                          std::sin(kTwoPi * column * scale * t));
            out.push_back(static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))));
        }
        Append(out, Silence(offMs));
    }
    return out;
}

// KeysOffFrequency in the timing of KeyTrain.
inline Samples KeyTrainOffFrequency(const std::string& keys, int onMs, double dbm0,
                                    double deviationPercent) {
    Samples x = Silence(50);
    Append(x, KeysOffFrequency(keys, onMs, KeyTrainOffMs(onMs), dbm0, deviationPercent));
    Append(x, Silence(100));
    return x;
}

inline std::string Repeat(const std::string& keys, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += keys;
    return out;
}

// Adds Gaussian white noise at the given level (dBm0, over the whole band),
// saturating at the 16-bit limits. The seed makes it repeatable.
inline void AddWhiteNoise(Samples& x, double dbm0, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, Dbm0ToRms(dbm0));
    for (int16_t& v : x) {
        const double s = v + noise(gen);
        v = static_cast<int16_t>(s > 32767.0 ? 32767 : s < -32768.0 ? -32768 : std::lround(s));
    }
}

// Streaming rate conversion with libsoxr (high quality, no dither), fed in
// chunks of 10 ms of input as a driver would; the output is flushed at the end.
inline Samples Resample(const Samples& x, double inRate, double outRate) {
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t soxr = soxr_create(inRate, outRate, 1, &error, &io, &quality, nullptr);
    Samples out;
    if (error != nullptr) return out;
    const size_t chunk = static_cast<size_t>(inRate / 100);
    int16_t buffer[4096];
    size_t at = 0;
    for (;;) {
        const bool end = at >= x.size();
        const size_t len = end ? 0 : std::min(chunk, x.size() - at);
        size_t used = 0, made = 0;
        soxr_process(soxr, end ? nullptr : x.data() + at, len, &used, buffer, std::size(buffer),
                     &made);
        out.insert(out.end(), buffer, buffer + made);
        at += used;
        if (end && made == 0) break;
    }
    soxr_delete(soxr);
    return out;
}

inline Samples To9600(const Samples& x8000) {
    return Resample(x8000, kPeerRate, kDriverRate);
}

// Keeps the DSP trace quiet while alive (the detector traces every detecting block).
struct QuietDspTrace {
    QuietDspTrace() : saved(g_DspTraceLevel) { g_DspTraceLevel = -1; }
    ~QuietDspTrace() { g_DspTraceLevel = saved; }
    LONG saved;
};

// Our detector as the driver and the IVR capture create it (40 ms minimum
// duration), fed in blocks of 10 ms at the given rate.
inline std::string OurKeys(const Samples& x, ULONG rate) {
    DTMFDetectorEnvelope detector(40, rate);
    const size_t block = rate / 100;
    std::string keys;
    char digits[8];
    for (size_t at = 0; at < x.size(); at += block) {
        const ULONG n = static_cast<ULONG>(std::min(block, x.size() - at));
        const ULONG got = detector.Process(x.data() + at, n, digits, sizeof(digits));
        keys.append(digits, got);
    }
    return keys;
}

// spandsp's receiver with its default settings, fed in blocks of 10 ms at 8000 Hz.
inline std::string SpandspKeys(const Samples& x8000) {
    std::string keys;
    auto collect = [](void* user, const char* digits, int len) {
        static_cast<std::string*>(user)->append(digits, static_cast<size_t>(len));
    };
    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, collect, &keys);
    for (size_t at = 0; at < x8000.size(); at += 80) {
        const int n = static_cast<int>(std::min<size_t>(80, x8000.size() - at));
        dtmf_rx(rx, x8000.data() + at, n);
    }
    dtmf_rx_free(rx);
    return keys;
}

// How a receiver did on a known sequence of keys.
struct KeyScore {
    int sent = 0;
    int found = 0;  // sent keys reported, in order
    int extra = 0;  // reports that match no sent key
};

// Matches the reports against the sent keys in order (a report may only
// skip sent keys, never reorder them).
inline KeyScore Score(const std::string& sent, const std::string& got) {
    KeyScore s;
    s.sent = static_cast<int>(sent.size());
    size_t at = 0;
    for (char c : got) {
        const size_t hit = sent.find(c, at);
        if (hit == std::string::npos) {
            ++s.extra;
        } else {
            ++s.found;
            at = hit + 1;
        }
    }
    return s;
}

// ---- speech from espeak-ng ----

// A voice of espeak-ng with its speed (words per minute) and pitch (0-99).
struct Voice {
    const char* name;
    int wordsPerMinute;
    int pitch;
};

// Reads a 16-bit mono PCM WAVE file; empty on any fault. rate receives its
// sample rate.
inline Samples ReadWav(const std::string& path, int* rate) {
    std::ifstream f(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
        return v;
    };
    auto u16 = [&](size_t at) {
        return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                                     static_cast<uint8_t>(bytes[at + 1]) << 8);
    };
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        return {};
    bool format = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const size_t size = u32(at + 4);
        const size_t body = at + 8;
        // espeak-ng writing to a pipe leaves the data size open: take what is there.
        const size_t avail = std::min(size, bytes.size() - body);
        if (id == "fmt " && avail >= 16) {
            if (u16(body) != 1 || u16(body + 2) != 1 || u16(body + 14) != 16) return {};
            *rate = static_cast<int>(u32(body + 4));
            format = true;
        } else if (id == "data" && format) {
            Samples x(avail / 2);
            for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(u16(body + 2 * i));
            return x;
        }
        at = body + avail + (avail & 1);
    }
    return {};
}

// Speaks text with espeak-ng into a WAVE file in dir (kept there and reused
// while the voice and the text stay the same) and returns its samples at
// their own rate; empty when espeak-ng is missing or fails.
inline Samples Speak(const std::string& dir, const Voice& voice, const std::string& text,
                     int* rate) {
    const std::string speed = std::to_string(voice.wordsPerMinute);
    const std::string pitch = std::to_string(voice.pitch);
    const size_t key =
        std::hash<std::string>{}(std::string(voice.name) + "/" + speed + "/" + pitch + "/" + text);
    char name[64];
    std::snprintf(name, sizeof(name), "/speech-%016zx.wav", key);
    const std::string path = dir + name;
    Samples x = ReadWav(path, rate);
    if (!x.empty()) return x;
    const std::string partial = path + "." + std::to_string(getpid());
    const char* argv[] = {"espeak-ng",   "-v", voice.name,      "-s",         speed.c_str(), "-p",
                          pitch.c_str(), "-w", partial.c_str(), text.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, const_cast<char* const*>(argv),
                     environ) != 0)
        return {};
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::remove(partial.c_str());
        return {};
    }
    std::rename(partial.c_str(), path.c_str());
    return ReadWav(path, rate);
}

// Voices for the talk-off check: men's and women's voices, slow and fast,
// low and high pitch.
inline const std::vector<Voice>& TalkOffVoices() {
    static const std::vector<Voice> voices = {
        {"en-us", 160, 50}, {"en-us+f3", 175, 70}, {"en-gb-x-rp+m3", 150, 35},
        {"en+f5", 190, 85}, {"en-us+m7", 140, 20}, {"en-gb+f2", 170, 60},
    };
    return voices;
}

// Ordinary talk, with numbers and names, read by every talk-off voice.
inline const char* TalkOffText() {
    return "Good morning, and thank you for calling. My name is Margaret, and I will be looking "
           "after your order today. Could you please tell me the reference printed on the top of "
           "your letter? It usually starts with two letters followed by seven numbers, for "
           "example, four, eight, one, five, nine, zero, two. Thank you. I can see that the "
           "parcel left our warehouse on Tuesday the fourteenth, at a quarter past three in the "
           "afternoon, and the driver expects to reach your street some time before six o'clock "
           "tomorrow evening. If nobody is at home, he will leave a card, and you can collect it "
           "from the post office on Church Road, which opens at half past eight. Is there "
           "anything else I can help you with? Oh, the weather? Yes, it has been dreadful all "
           "week: rain, wind, and a little hail on Thursday. My brother says the river near his "
           "farm rose nearly a metre overnight, and the sheep had to be moved up the hill. "
           "Anyway, where were we? Your account shows three payments this year: one hundred and "
           "twenty pounds in March, eighty six pounds fifty in June, and forty four pounds "
           "ninety nine last week. Should you wish to change your address, press nothing yet, "
           "simply tell me the new one and I will read it back to you, slowly and clearly. "
           "Seventy seven Willow Crescent, Northampton, postcode N N three, seven J Q. "
           "Wonderful. Please hold the line for a moment while I check the system. Sorry to keep "
           "you waiting. Everything is in order now, and you should receive a confirmation by "
           "email within the hour. Have a lovely day, and goodbye.";
}

}  // namespace dtmfcheck
