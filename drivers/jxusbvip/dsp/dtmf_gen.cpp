/*
 * Turns a character into a row and column pair and has one two-tone oscillator render it, the
 * column tone at highAmplitude and the row tone at lowAmplitude. The digit calls both end in
 * Generate, which writes the tone or a pause and records in lastWasTone which length
 * GetDigitLength reports. Settings arrive in milliseconds and are kept as sample counts for the
 * rate passed in, so UpdatePrms and the digit calls must use the rate the generator was created
 * with.
 */
#include "drivers/jxusbvip/dsp/dtmf_gen.h"

#include <cmath>
#include <cstring>

namespace {

// KeyOf yields indexes into these two tables, so their order is tied to its cases: '8' is row 2,
// column 1, hence 852 and 1336 Hz.
constexpr int32_t kRowHz[4] = {697, 770, 852, 941};
constexpr int32_t kColumnHz[4] = {1209, 1336, 1477, 1633};
constexpr int32_t kDefaultHigh = 30000;
constexpr int32_t kDefaultLow = 18928;  // trunc(30000 x 10^(-0.2)): 4 dB below
constexpr ULONG kDefaultToneMs = 150;
constexpr ULONG kDefaultPeriodMs = 250;
constexpr ULONG kDefaultPauseMs = 2000;
constexpr ULONG kBufferSeconds = 4;

// The keypad's row and column of c; false for a pause character. A character
// outside the keypad plays the pair of 5.
bool KeyOf(char c, int& row, int& column) {
    // A pause returns before row and column are written, so the caller must not read them after
    // false.
    switch (c) {
        case ',':
        case 'P':
        case 'p':
            SD_TRACE(0, "DTMF_GEN: Digit P or p or comma\n");
            return false;
        case '1':
            row = 0, column = 0;
            break;
        case '2':
            row = 0, column = 1;
            break;
        case '3':
            row = 0, column = 2;
            break;
        case '4':
            row = 1, column = 0;
            break;
        case '5':
            row = 1, column = 1;
            break;
        case '6':
            row = 1, column = 2;
            break;
        case '7':
            row = 2, column = 0;
            break;
        case '8':
            row = 2, column = 1;
            break;
        case '9':
            row = 2, column = 2;
            break;
        case '*':
            row = 3, column = 0;
            break;
        case '0':
            row = 3, column = 1;
            break;
        case '#':
            row = 3, column = 2;
            break;
        case 'A':
        case 'a':
            row = 0, column = 3;
            break;
        case 'B':
        case 'b':
            row = 1, column = 3;
            break;
        case 'C':
        case 'c':
            row = 2, column = 3;
            break;
        case 'D':
        case 'd':
            row = 3, column = 3;
            break;
        default:
            // Returning here skips the common trace below, so an unknown character is traced once,
            // as the default.
            SD_TRACE(0, "DTMF_GEN: Digit **** Default ****\n");
            row = 1, column = 1;
            return true;
    }
    SD_TRACE(0, "DTMF_GEN: Digit %c\n", c);
    return true;
}

// The product is taken in 64 bits because a long setting would wrap 32: 9600 x 500000 is already
// 4.8 billion. The division truncates; 150 ms at 9600 Hz gives 1440.
ULONG Samples(ULONG rate, ULONG ms) {
    return static_cast<ULONG>(uint64_t{rate} * ms / 1000);
}

}  // namespace

// The rate matters only for a new generator; an existing one is returned with its lengths
// untouched. The caller owns the result.
DTMF_Gen* DTMF_Gen::Create(DTMF_Gen* existing, ULONG rate) {
    if (existing != nullptr) return existing;
    DTMF_Gen* gen = new DTMF_Gen(rate);
    if (gen != nullptr && !gen->Usable()) {
        delete gen;
        gen = nullptr;
    }
    return gen;
}

DTMF_Gen::DTMF_Gen(ULONG rate) {
    SD_TRACE(0, "DTMF_Gen::DTMF_Gen");
    bufferSamples = rate * kBufferSeconds;
    buffer = static_cast<int16_t*>(SDAllocMemory(size_t{bufferSamples} * sizeof(int16_t)));
    // A zero size makes Fit cut every length to nothing when there is no buffer.
    if (buffer == nullptr) bufferSamples = 0;
    // This must follow the buffer's allocation, since Fit reads bufferSamples, and precede the
    // oscillator's, which takes the amplitudes set here.
    SetDefaults(rate);
    osc = InitializeFskGenerator(nullptr, static_cast<int32_t>(rate), highAmplitude, lowAmplitude);
    lastWasTone = 1;
}

DTMF_Gen::~DTMF_Gen() {
    SD_TRACE(0, "DTMF_Gen::~DTMF_Gen");
    SDFreeMemory(buffer);
    DestroyFskGenerator(osc);
}

ULONG DTMF_Gen::Fit(const char* what, ULONG samples) const {
    if (samples <= bufferSamples) return samples;
    SD_TRACE(0, "DTMF_GEN: %s of %u samples cut to the buffer's %u\n", what, samples,
             bufferSamples);
    return bufferSamples;
}

// At 9600 Hz this gives a tone of 1440 samples, a period of 2400 and a pause of 19200.
void DTMF_Gen::SetDefaults(ULONG rate) {
    lowAmplitude = kDefaultLow;
    highAmplitude = kDefaultHigh;
    toneSamples = Fit("tone", Samples(rate, kDefaultToneMs));
    periodMs = kDefaultPeriodMs;
    periodSamples = Fit("period", Samples(rate, kDefaultPeriodMs));
    pauseSamples = Fit("pause", Samples(rate, kDefaultPauseMs));
}

void DTMF_Gen::UpdatePrms(ULONG rate, const DtmfGenPrms* prm) {
    if (prm == nullptr) return;
    highAmplitude = static_cast<int32_t>(prm->highSinusAmp);
    // The relative level is in dB of amplitude, hence the division by 20: 0 dB makes both tones
    // equal, -4 dB takes 30000 to about 18928.
    lowAmplitude = static_cast<int32_t>(std::pow(10.0f, prm->lowSinusAmpRel / 20.0f) *
                                        static_cast<float>(prm->highSinusAmp));
    periodMs = prm->dtmfLength + prm->silencePeriod;
    toneSamples = Fit("tone", Samples(rate, prm->dtmfLength));
    periodSamples = Fit("period", Samples(rate, periodMs));
    pauseSamples = Fit("pause", Samples(rate, prm->silenceDtmfPeriod));
    // Generate sets only frequencies and phases, so new levels must be handed to the oscillator
    // here.
    if (osc != nullptr) SetFskAmplitudes(osc, highAmplitude, lowAmplitude);
    const SDTraceFloat ratio(prm->lowSinusAmpRel);
    SD_TRACE(0, " ratio =  = %c%d.%06d\r\n", ratio.sign, ratio.whole, ratio.micro);
}

void DTMF_Gen::GenerateDigit(char c, ULONG rate, int addSilence) {
    Generate(c, buffer, toneSamples, rate, addSilence, 0, bufferSamples);
}

void DTMF_Gen::GenerateDigitToBuffer(char c, int16_t* out, ULONG count, ULONG rate,
                                     int addSilence) {
    // The block's size is also its capacity, so a pause longer than the block is cut to it.
    Generate(c, out, count, rate, addSilence, 0, count);
}

void DTMF_Gen::Generate(char c, int16_t* out, ULONG count, ULONG rate, int addSilence,
                        int keepPhase, ULONG capacity) {
    if (out == nullptr || osc == nullptr) return;
    int row = 0, column = 0;
    if (!KeyOf(c, row, column)) {
        // A pause takes its length from the settings, not from count, and leaves the oscillator
        // alone.
        const ULONG n = pauseSamples < capacity ? pauseSamples : capacity;
        std::memset(out, 0, size_t{n} * sizeof(int16_t));
        lastWasTone = 0;
        return;
    }
    if (!keepPhase) {
        ResetFskGenerator(osc, static_cast<int32_t>(rate));
        // The low group starts half a turn ahead of the high group.
        SetFskPhases(osc, 0, static_cast<int32_t>(rate / 2));
    }
    // This cut must come before the silence is worked out, or the unsigned capacity - count below
    // could wrap.
    if (count > capacity) count = capacity;
    SetFskFrequencies(osc, kColumnHz[column], kRowHz[row]);
    GenerateDualToneSamples(osc, out, static_cast<int32_t>(count));
    // The comparison keeps the unsigned difference from wrapping when the tone fills the whole
    // period. With the defaults at 9600 Hz, 2400 - 1440 leaves 960 silent samples.
    if (addSilence && periodSamples > toneSamples) {
        ULONG silence = periodSamples - toneSamples;
        if (silence > capacity - count) silence = capacity - count;
        std::memset(out + count, 0, size_t{silence} * sizeof(int16_t));
    }
    lastWasTone = 1;
}
