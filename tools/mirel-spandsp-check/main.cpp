// mirel-spandsp-check: runs spandsp's receivers on a 16-bit mono WAV file,
// converted to 8000 samples per second with libsoxr.
//
//   mirel-spandsp-check adsi FILE.wav class|clip
//       prints each caller-ID message that passes spandsp's checks:
//       "MESSAGE <type> <length>", then "FIELD <type> <hex of the value>"
//   mirel-spandsp-check dtmf FILE.wav [REVERSE_TWIST_DB]
//       prints "KEYS <keys>" as spandsp's dtmf_rx hears them, with its default
//       twist limits or the given reverse twist (high group above low group)
//   mirel-spandsp-check tone FILE.wav ELEMENT...
//       one tone pattern of elements "F1:F2:MIN:MAX" (Hz, -1 for none; ms);
//       prints "SEGMENT <f1> <f2> <ms>" for each segment the detector
//       measures and "TONE <code> <level>" for each detection report
//
// Debian's spandsp 0.0.6 needs a receive callback and its adsi_next_field
// wraps round at the end of a message: stop when the position stops rising.
#include <soxr.h>
#include <spandsp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/card/wav_reader.h"

namespace {

// A 16-bit mono PCM WAV file: its rate and samples (an error is printed).
bool ReadWav(const char* path, int& rate, std::vector<int16_t>& samples) {
    uint32_t r = 0;
    std::string error;
    if (!mirel::sim::ReadWav(path, r, samples, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    rate = static_cast<int>(r);
    return true;
}

std::vector<int16_t> To8000(int rate, const std::vector<int16_t>& in) {
    if (rate == 8000) return in;
    std::vector<int16_t> out(in.size() * 8000 / rate + 16);
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t e = soxr_oneshot(rate, 8000, 1, in.data(), in.size(), nullptr, out.data(),
                                  out.size(), &done, &io, &q, nullptr);
    if (e) {
        std::fprintf(stderr, "soxr: %s\n", e);
        std::exit(1);
    }
    out.resize(done);
    return out;
}

struct AdsiContext {
    adsi_rx_state_t* rx;
};

void OnMessage(void* user, const uint8_t* msg, int len) {
    auto* ctx = static_cast<AdsiContext*>(user);
    if (len <= 0) return;
    std::printf("MESSAGE %d %d\n", msg[0], len);
    int pos = -1;
    for (;;) {
        uint8_t type = 0;
        const uint8_t* body = nullptr;
        int fieldLen = 0;
        const int next = adsi_next_field(ctx->rx, msg, len, pos, &type, &body, &fieldLen);
        if (fieldLen < 0 || next <= pos) {
            if (fieldLen == -2) std::printf("CORRUPT\n");
            break;
        }
        if (pos >= 0) {  // the first call returns the message type
            std::printf("FIELD %d ", type);
            for (int i = 0; i < fieldLen; ++i) std::printf("%02x", body[i]);
            std::printf("\n");
        }
        pos = next;
    }
}

int Adsi(const std::vector<int16_t>& audio, const char* standard) {
    AdsiContext ctx{};
    const int code = !std::strcmp(standard, "clip") ? ADSI_STANDARD_CLIP : ADSI_STANDARD_CLASS;
    ctx.rx = adsi_rx_init(nullptr, code, OnMessage, &ctx);
    if (ctx.rx == nullptr) return 1;
    for (size_t at = 0; at < audio.size(); at += 160) {
        const int n = static_cast<int>(std::min<size_t>(160, audio.size() - at));
        adsi_rx(ctx.rx, audio.data() + at, n);
    }
    adsi_rx_free(ctx.rx);
    return 0;
}

void OnTone(void*, int code, int level, int) {
    std::printf("TONE %d %d\n", code, level);
}
void OnSegment(void*, int f1, int f2, int duration) {
    std::printf("SEGMENT %d %d %d\n", f1, f2, duration);
}

void OnDigits(void* user, const char* digits, int n) {
    static_cast<std::string*>(user)->append(digits, static_cast<size_t>(n));
}

int Dtmf(const std::vector<int16_t>& audio, int reverseTwistDb) {
    std::string keys;
    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, OnDigits, &keys);
    if (rx == nullptr) return 1;
    if (reverseTwistDb >= 0) dtmf_rx_parms(rx, -1, -1, reverseTwistDb, -99);
    for (size_t at = 0; at < audio.size(); at += 160) {
        const int n = static_cast<int>(std::min<size_t>(160, audio.size() - at));
        dtmf_rx(rx, audio.data() + at, n);
    }
    dtmf_rx_free(rx);
    std::printf("KEYS %s\n", keys.c_str());
    return 0;
}

constexpr int kNeverPresentHz = 2950;

int Tone(const std::vector<int16_t>& audio, int count, char** elements) {
    super_tone_rx_descriptor_t* desc = super_tone_rx_make_descriptor(nullptr);
    const int tone = super_tone_rx_add_tone(desc);
    for (int i = 0; i < count; ++i) {
        int f1, f2, min, max;
        if (std::sscanf(elements[i], "%d:%d:%d:%d", &f1, &f2, &min, &max) != 4) return 2;
        super_tone_rx_add_element(desc, tone, f1, f2, min, max);
    }
    // spandsp's receiver reads uninitialised memory when its descriptor watches a
    // single frequency; a second tone on a frequency no checked signal holds keeps
    // its answers the same from run to run.
    const int guard = super_tone_rx_add_tone(desc);
    super_tone_rx_add_element(desc, guard, kNeverPresentHz, 0, 1000, 0);
    super_tone_rx_state_t* rx = super_tone_rx_init(nullptr, desc, OnTone, nullptr);
    super_tone_rx_segment_callback(rx, OnSegment);
    for (size_t at = 0; at < audio.size(); at += 160) {
        const int n = static_cast<int>(std::min<size_t>(160, audio.size() - at));
        super_tone_rx(rx, audio.data() + at, n);
    }
    super_tone_rx_free(rx);
    super_tone_rx_free_descriptor(desc);
    return 0;
}

// The usage text on out; 0 when asked for with --help (stdout), else 2.
int Usage(std::FILE* out = stderr) {
    std::fprintf(out,
                 "usage: mirel-spandsp-check adsi FILE.wav class|clip\n"
                 "       mirel-spandsp-check tone FILE.wav F1:F2:MIN:MAX...\n"
                 "       mirel-spandsp-check dtmf FILE.wav [REVERSE-TWIST-DB]\n");
    return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return Usage(stdout);
    }
    if (argc >= 3 && !std::strcmp(argv[1], "dtmf")) {
        int rate = 0;
        std::vector<int16_t> samples;
        if (!ReadWav(argv[2], rate, samples)) return 1;
        return Dtmf(To8000(rate, samples), argc >= 4 ? std::atoi(argv[3]) : -1);
    }
    if (argc < 4 || (std::strcmp(argv[1], "adsi") != 0 && std::strcmp(argv[1], "tone") != 0)) {
        return Usage();
    }
    int rate = 0;
    std::vector<int16_t> samples;
    if (!ReadWav(argv[2], rate, samples)) {
        std::fprintf(stderr, "%s: not a 16-bit mono PCM WAV file\n", argv[2]);
        return 1;
    }
    const std::vector<int16_t> audio = To8000(rate, samples);
    if (!std::strcmp(argv[1], "adsi")) return Adsi(audio, argv[3]);
    return Tone(audio, argc - 3, argv + 3);
}
