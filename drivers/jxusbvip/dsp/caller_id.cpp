/*
 * Turns a number, a name and a time text into FSK caller-ID audio, and also makes the call-waiting
 * alert tones. The update functions store texts and settings. A rendering then joins the three
 * parameters into one message, frames it into the encoded bytes and modulates those into the
 * samples. All renderings share one FSK generator, one sample buffer and one count, so the caller
 * must take one result before starting the next.
 */
#include "drivers/jxusbvip/dsp/caller_id.h"

#include <cstring>

#include "drivers/jxusbvip/base/osdep.h"

namespace {

constexpr int32_t kBellMark = 1200, kBellSpace = 2200;
constexpr int32_t kV23Mark = 1300, kV23Space = 2100;

void UseStandardFrequencies(CallerId* cid) {
    if (cid->standard == 0) {
        SetFskFrequencies(cid->fsk, kBellMark, kBellSpace);
    } else {
        SetFskFrequencies(cid->fsk, kV23Mark, kV23Space);
    }
}

// Keeps the stream's type and replaces its content. The bounded scan stops at the limit even when
// no terminator comes, so a 25-character number is stored as its first 20.
void SetParameter(PrmStream* p, const char* text, uint32_t bound) {
    const uint32_t length = text ? static_cast<uint32_t>(strnlen(text, bound)) : 0;
    ResetPrmStream(p, p->type, length, text);
}

// The product is widened to 64 bits before the division, which rounds down: 150 ms at 11025 Hz
// gives 1653 samples.
int32_t Samples(int32_t rate, int32_t ms) {
    return static_cast<int32_t>(static_cast<int64_t>(rate) * ms / 1000);
}

}  // namespace

CallerId* CreateCallerId(int32_t rate) {
    SD_TRACE(0, "CreateCallerId\n");
    CallerId* cid = SDNew<CallerId>();
    if (cid == nullptr) return nullptr;
    cid->numSamples = 0;
    cid->amplitude = kCallerIdDefaultAmplitude;
    cid->standard = 0;
    cid->fsk = InitializeFskGenerator(nullptr, rate, kCallerIdDefaultAmplitude);
    cid->streamGen = InitializeStreamGenerator(nullptr);
    cid->encoder = InitializeStartStopEncoder(nullptr);
    cid->number = InitializePrmStream(nullptr, PRM_NUMBER, 0, nullptr);
    cid->name = InitializePrmStream(nullptr, PRM_NAME, 0, nullptr);
    cid->dateTime =
        InitializePrmStream(nullptr, PRM_DATE_TIME, kCallerIdTimeLength, kCallerIdDefaultTime);
    // One check covers all six parts, so DestroyCallerId may run here on a partly built record
    // with some pointers null.
    if (!cid->fsk || !cid->streamGen || !cid->encoder || !cid->number || !cid->name ||
        !cid->dateTime) {
        SD_TRACE(0, "CallerId: Empty pointer received !!! Memory allocation failed.");
        DestroyCallerId(cid);
        return nullptr;
    }
    return cid;
}

void DestroyCallerId(CallerId* cid) {
    SD_TRACE(0, "DestroyCallerId\n");
    if (cid == nullptr) return;
    DestroyFskGenerator(cid->fsk);
    DestroyStreamGenerator(cid->streamGen);
    DestroyStartStopEncoder(cid->encoder);
    DestroyPrmStream(cid->number);
    DestroyPrmStream(cid->name);
    DestroyPrmStream(cid->dateTime);
    SDDelete(cid);
}

void UpdateCallerIdNumber(CallerId* cid, const char* text) {
    SD_TRACE(0, "UpdateCallerIdNumber\n");
    SetParameter(cid->number, text, kCallerIdMaxNumber);
}

void UpdateCallerIdName(CallerId* cid, const char* text) {
    SD_TRACE(0, "UpdateCallerIdName\n");
    SetParameter(cid->name, text, kCallerIdMaxName);
}

void UpdateCallerIdTime(CallerId* cid, const char* text) {
    SD_TRACE(0, "UpdateCallerIdTime\n");
    SetParameter(cid->dateTime, text, kCallerIdTimeLength);
}

// Only stored here; it reaches the generator with the next type 1 rendering. Type 2 uses fixed
// amplitudes.
void UpdateCallerIdAmplitude(CallerId* cid, int32_t amplitude) {
    cid->amplitude = amplitude;
}

void UpdateCallerIdStandard(CallerId* cid, uint32_t standard) {
    cid->standard = standard;
    UseStandardFrequencies(cid);
}

// Leaves the stored texts, standard and amplitude alone, so the same message can be rendered
// again.
void ResetCallerId(CallerId* cid, int32_t rate) {
    SD_TRACE(0, "ResetCallerId\n");
    ResetStreamGenerator(cid->streamGen);
    ResetStartStopEncoder(cid->encoder);
    ResetFskGenerator(cid->fsk, rate);
}

int32_t GenerateCallerIdSamples(CallerId* cid, int32_t rate, int mode) {
    ResetCallerId(cid, rate);
    // The alert tones leave their own frequencies in the shared generator, so mark and space are
    // set again for each message.
    UseStandardFrequencies(cid);
    cid->numSamples = 0;
    AddParamsToStream(cid->streamGen, cid->number, 1);
    AddParamsToStream(cid->streamGen, cid->name, 1);
    AddParamsToStream(cid->streamGen, cid->dateTime, 1);
    const uint8_t* message = GetStream(cid->streamGen);
    if (message == nullptr) {
        SD_TRACE(0, "CallerId: no parameter fits into the message, nothing to send");
        return 0;
    }
    const int bytes = cid->encoder->process(
        message, cid->encoded, static_cast<int>(GetStreamLength(cid->streamGen)), mode);
    const FskGenerator* fsk = cid->fsk;
    // Each encoded byte is 8 bits, so 100 bytes at 8000 Hz and 1200 baud need 5333 samples. The
    // rate is the one the generator holds after the reset.
    if (fsk->sampleRate <= 0 ||
        static_cast<int64_t>(bytes) * 8 * fsk->sampleRate / fsk->baudRate > kCallerIdMaxSamples) {
        SD_TRACE(0, "CallerId: %d bytes at %d Hz do not fit into the sample buffer", bytes,
                 static_cast<int>(fsk->sampleRate));
        return 0;
    }
    cid->numSamples = GenerateSamples(cid->fsk, cid->encoded, bytes, cid->samples);
    return cid->numSamples;
}

int32_t GenerateCallerIdType1Buffer(CallerId* cid, int32_t rate) {
    SetFskAmplitude(cid->fsk, cid->amplitude);
    return GenerateCallerIdSamples(cid, rate, CID_MODE_ON_HOOK);
}

int32_t GenerateCallerIdType2FirstBuffer(CallerId* cid, int32_t rate) {
    // Both parts at the rate asked for, from phase 0; the phases run on from
    // the first tone pair into the second.
    ResetFskGenerator(cid->fsk, rate);
    // At 8000 Hz the parts are 1200 and 640 samples, 1840 in all.
    const int32_t first = Samples(cid->fsk->sampleRate, 150);
    const int32_t second = Samples(cid->fsk->sampleRate, 80);
    cid->numSamples = 0;
    if (first < 0 || second < 0 || first + second > kCallerIdMaxSamples) return 0;
    SetFskAmplitude(cid->fsk, kCallerIdAlertAmplitude);
    SetFskFrequencies(cid->fsk, 425, 475);
    GenerateDualToneSamples(cid->fsk, cid->samples, first);
    SetFskAmplitude(cid->fsk, kCallerIdAlertAmplitude);
    SetFskFrequencies(cid->fsk, 2750, 2130);
    GenerateDualToneSamples(cid->fsk, cid->samples + first, second);
    cid->numSamples = first + second;
    return cid->numSamples;
}

int32_t GenerateCallerIdType2SecondBuffer(CallerId* cid, int32_t rate) {
    SetFskAmplitude(cid->fsk, kCallerIdType2Amplitude);
    return GenerateCallerIdSamples(cid, rate, CID_MODE_OFF_HOOK);
}

// The pointer leads into the record itself: it ends with DestroyCallerId, and only the first
// numSamples entries belong to the last rendering.
const int16_t* GetCallerIdSamplesBuffer(const CallerId* cid) {
    return cid->samples;
}

int32_t GetCallerIdNumOfSamples(const CallerId* cid) {
    return cid->numSamples;
}
