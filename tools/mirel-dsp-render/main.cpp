// mirel-dsp-render: renders what the telephone hears from the adapter's
// signal generators into 16-bit mono WAV files at 9600 samples per second.
//
//   mirel-dsp-render tone dial|busy|callwaiting|threetone|callforward|sweep OUT.wav
//   mirel-dsp-render cid OUT.wav [--type 1|2] [--standard N] [--number TEXT]
//                    [--name TEXT] [--time MMDDhhmm]
//   mirel-dsp-render dtmf|dialer OUT.wav KEYS
//       the keys as the state machine plays them: each a digit of the DTMF
//       generator with its default settings (tone and the silence to its
//       period), or the sequence dialer's blocks with its default settings
//
// Tones are laid out as the state machine replays its pattern buffers. A
// type 1 caller ID is the on-hook FSK between silences; a type 2 caller ID is
// the call-waiting alert, 20 ms of silence (the acknowledgement) and the
// off-hook FSK.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/jxusbvip/dsp/caller_id.h"
#include "drivers/jxusbvip/dsp/dtmf_gen.h"
#include "drivers/jxusbvip/dsp/pattern_gen.h"
#include "drivers/jxusbvip/dsp/sequence_dialer.h"
#include "sim/card/wav_writer.h"

namespace {

constexpr int kRate = 9600;

// Writes the samples as a 16-bit mono WAV file at kRate.
bool WriteWav(const std::string& path, const std::vector<int16_t>& samples) {
    mirel::sim::WavWriter wav;
    if (!wav.Open(path, kRate)) {
        std::perror(path.c_str());
        return false;
    }
    wav.Write(samples.data(), static_cast<uint32_t>(samples.size()));
    const bool ok = wav.Close();
    if (!ok) std::perror(path.c_str());
    return ok;
}

void Append(std::vector<int16_t>& out, const int16_t* samples, int32_t n, int times = 1) {
    for (int t = 0; t < times; ++t) out.insert(out.end(), samples, samples + n);
}

void Silence(std::vector<int16_t>& out, int ms) {
    out.resize(out.size() + kRate * ms / 1000, 0);
}

bool RenderTone(const std::string& name, std::vector<int16_t>& out) {
    PatternGen* gen = InitializePatternGen(nullptr, kRate);
    if (gen == nullptr) return false;
    std::vector<int16_t> buffer(50000);
    bool known = true;
    if (name == "dial") {
        GenerateDialTonePattern(gen, buffer.data(), 384);  // the 4-block loop
        Append(out, buffer.data(), 384, 2 * kRate / 384);
    } else if (name == "busy") {
        GenerateBusyTonePattern(gen, buffer.data(), GetBusyTonePatternLength(gen));
        Append(out, buffer.data(), GetBusyTonePatternLength(gen), 3);
    } else if (name == "callwaiting") {
        // Played once per 4 s + 650 ms cycle.
        const int32_t n = GetCallWaitingPatternLength(gen);
        GenerateCallWaitingTonePattern(gen, buffer.data(), n);
        Append(out, buffer.data(), n);
        Silence(out, 4000);
        Append(out, buffer.data(), n);
        Silence(out, 500);
    } else if (name == "threetone") {
        // The unknown-number buffer, replayed every 2 s.
        GenerateThreeTonePattern(gen, buffer.data());
        Append(out, buffer.data(), GetThreeTonePatternLength(gen), 2);
    } else if (name == "callforward") {
        GenerateCallForwardTonePattern(gen, buffer.data());
        Append(out, buffer.data(), GetBusyTonePatternLength(gen), 2);
    } else if (name == "sweep") {
        ProdTestThresholds t{};
        t.PT_Echo_Response_Start_Freq = 675;
        t.PT_Echo_Response_Max_Freq = 4000;
        Append(out, buffer.data(), GenerateProductionTestBuffer(gen, buffer.data(), t, 50000));
    } else {
        known = false;
    }
    DestroyPatternGen(gen);
    return known;
}

// The usage text on out; 0 when asked for with --help (stdout), else 2.
int Usage(std::FILE* out = stderr) {
    std::fprintf(out,
                 "usage: mirel-dsp-render tone dial|busy|callwaiting|threetone|callforward|sweep "
                 "OUT.wav\n"
                 "       mirel-dsp-render cid OUT.wav [--type 1|2] [--standard N] "
                 "[--number TEXT] [--name TEXT] [--time MMDDhhmm]\n"
                 "       mirel-dsp-render dtmf|dialer OUT.wav KEYS\n");
    return out == stdout ? 0 : 2;
}

int RenderCallerId(int argc, char** argv) {
    const std::string path = argv[2];
    int type = 1;
    CallerId* cid = CreateCallerId(kRate);
    if (cid == nullptr) return 1;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--type") {
            type = std::atoi(value);
        } else if (option == "--standard") {
            UpdateCallerIdStandard(cid, static_cast<uint32_t>(std::atoi(value)));
        } else if (option == "--number") {
            UpdateCallerIdNumber(cid, value);
        } else if (option == "--name") {
            UpdateCallerIdName(cid, value);
        } else if (option == "--time") {
            UpdateCallerIdTime(cid, value);
        } else {
            DestroyCallerId(cid);
            return Usage();
        }
    }
    std::vector<int16_t> out;
    Silence(out, 300);
    if (type == 2) {
        GenerateCallerIdType2FirstBuffer(cid, kRate);
        Append(out, GetCallerIdSamplesBuffer(cid), GetCallerIdNumOfSamples(cid));
        Silence(out, 20);
        GenerateCallerIdType2SecondBuffer(cid, kRate);
    } else {
        GenerateCallerIdType1Buffer(cid, kRate);
    }
    const int32_t n = GetCallerIdNumOfSamples(cid);
    Append(out, GetCallerIdSamplesBuffer(cid), n);
    Silence(out, 300);
    DestroyCallerId(cid);
    if (n == 0) {
        std::fprintf(stderr, "nothing rendered\n");
        return 1;
    }
    return WriteWav(path, out) ? 0 : 1;
}

int RenderKeys(const std::string& kind, const std::string& path, const char* keys) {
    std::vector<int16_t> out;
    Silence(out, 200);
    if (kind == "dtmf") {
        DTMF_Gen* gen = DTMF_Gen::Create(nullptr, kRate);
        if (gen == nullptr) return 1;
        for (const char* k = keys; *k != 0; ++k) {
            gen->GenerateDigit(*k, kRate, 1);
            Append(out, gen->GetBuffer(), static_cast<int32_t>(gen->GetDigitLength()));
        }
        delete gen;
    } else {
        SequenceDialer dialer(DialerCfg{kRate, 150, 500, 500, 500, 500, 100, 6, 2}, nullptr,
                              nullptr, 0);
        if (!dialer.Start(keys, 0)) return 1;
        int16_t block[96];
        while (dialer.Process(block, 96) != kDialerEnded) Append(out, block, 96);
        Append(out, block, 96);
    }
    Silence(out, 200);
    return WriteWav(path, out) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return Usage(stdout);
    }
    if (argc >= 4 && std::strcmp(argv[1], "tone") == 0) {
        std::vector<int16_t> out;
        if (!RenderTone(argv[2], out)) return Usage();
        return WriteWav(argv[3], out) ? 0 : 1;
    }
    if (argc >= 3 && (argc - 3) % 2 == 0 && std::strcmp(argv[1], "cid") == 0)
        return RenderCallerId(argc, argv);
    if (argc == 4 && (std::strcmp(argv[1], "dtmf") == 0 || std::strcmp(argv[1], "dialer") == 0))
        return RenderKeys(argv[1], argv[2], argv[3]);
    return Usage();
}
