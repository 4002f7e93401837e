// The caller-ID generator: on-hook caller ID (type 1, after the first ring)
// and, for a call waiting during a call, the alert tones and the off-hook
// caller ID (type 2). It keeps the three parameters (number, name, date and
// time), builds the multiple-data message, frames it and renders it as
// 1200-baud FSK into a sample buffer of its own.
//
// Standards: 0 is Bell 202 (mark 1200 Hz, space 2200 Hz), any other value
// V.23 (mark 1300 Hz, space 2100 Hz).
//
// The texts come from outside (the softphone through the agent, and the
// settings): each is cut to what the message format carries, so that all
// three parameters always fit into one message.
#pragma once

#include <cstdint>

#include "drivers/jxusbvip/dsp/fsk_generator.h"
#include "drivers/jxusbvip/dsp/prm_stream.h"
#include "drivers/jxusbvip/dsp/start_stop_encoder.h"
#include "drivers/jxusbvip/dsp/stream_generator.h"

// Field bounds, in characters: the calling line identity and name of the
// multiple-data message, and the date and time as MMDDhhmm.
constexpr uint32_t kCallerIdMaxNumber = 20;
constexpr uint32_t kCallerIdMaxName = 50;
constexpr uint32_t kCallerIdTimeLength = 8;

constexpr int32_t kCallerIdDefaultAmplitude = 5000;
constexpr int32_t kCallerIdType2Amplitude = 16000;
constexpr int32_t kCallerIdAlertAmplitude = 20000;
constexpr char kCallerIdDefaultTime[] = "04050906";

constexpr uint32_t kCallerIdEncodedSize = 5000;
constexpr int32_t kCallerIdMaxSamples = 100000;

// The largest message: three records of the bounded fields.
constexpr uint32_t kCallerIdMaxMessage =
    3 + (2 + kCallerIdMaxNumber) + (2 + kCallerIdMaxName) + (2 + kCallerIdTimeLength);
static_assert(kCallerIdMaxMessage <= kMdmfMaxLength + 3, "all three parameters fit");
static_assert(StartStopMaxOutput(kMdmfMaxLength + 3) <= kCallerIdEncodedSize);

struct CallerId {
    FskGenerator* fsk;
    StreamGenerator* streamGen;
    StartStopEncoder* encoder;
    PrmStream* number;    // type 2
    PrmStream* name;      // type 7
    PrmStream* dateTime;  // type 1
    int32_t amplitude;    // FSK peak for type 1
    int32_t numSamples;   // samples of the last rendering
    uint8_t encoded[kCallerIdEncodedSize];
    int16_t samples[kCallerIdMaxSamples];
    uint32_t standard;
};

CallerId* CreateCallerId(int32_t rate);
void DestroyCallerId(CallerId* cid);

// The texts are read up to their terminator or the field's bound, whichever
// comes first; null is an empty text.
void UpdateCallerIdNumber(CallerId* cid, const char* text);
void UpdateCallerIdName(CallerId* cid, const char* text);
void UpdateCallerIdTime(CallerId* cid, const char* text);
void UpdateCallerIdAmplitude(CallerId* cid, int32_t amplitude);
void UpdateCallerIdStandard(CallerId* cid, uint32_t standard);

void ResetCallerId(CallerId* cid, int32_t rate);

// Builds and renders the message in mode 1 (on hook) or 2 (off hook); returns
// and stores the sample count. Nothing is rendered (0) when no parameter fits
// into the message or the rendering would not fit into the sample buffer.
int32_t GenerateCallerIdSamples(CallerId* cid, int32_t rate, int mode);
int32_t GenerateCallerIdType1Buffer(CallerId* cid, int32_t rate);
// The call-waiting alert: 150 ms of 425 + 475 Hz, then 80 ms of 2130 + 2750 Hz.
int32_t GenerateCallerIdType2FirstBuffer(CallerId* cid, int32_t rate);
int32_t GenerateCallerIdType2SecondBuffer(CallerId* cid, int32_t rate);

const int16_t* GetCallerIdSamplesBuffer(const CallerId* cid);
int32_t GetCallerIdNumOfSamples(const CallerId* cid);
