/*
 * Reads the adapter's settings below a root registry key and hands them to the state machine
 * wrapper, the card and a set of fields. Load allocates a work area and runs a Loader, which takes
 * one subkey after another: a group opens its key, reads the values, passes them on and frees what
 * it allocated. Groups whose values must all be present are withheld when one fails, so the
 * receiver gets no partial set. GeneralGroup runs before the signal groups because they use the
 * ring frequency it reads. ReadVoipCardStartValues works apart from this and fills two card
 * fields.
 */
#include "drivers/jxusbvip/hwcard/voip_settings_loader.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/dsp/cid_params.h"
#include "drivers/jxusbvip/dsp/debug_signal_cfg.h"
#include "drivers/jxusbvip/dsp/dtmf_gen_prms.h"
#include "drivers/jxusbvip/dsp/en_detector_prm.h"
#include "drivers/jxusbvip/dsp/fdlec.h"
#include "drivers/jxusbvip/dsp/sw_hook_detector_params.h"
#include "drivers/jxusbvip/hwcard/voip_registry_reader.h"
#include "platform/kernel/unicode_string.h"

namespace {

constexpr USHORT kPathChars = kVoipPathChars;
constexpr ULONG kTriggerNumberBytes = 160;  // S 160
constexpr ULONG kPinBytes = 160;            // S 160
constexpr ULONG kKeyTextBytes = 256;        // S 256
constexpr ULONG kVersionBytes = 64;         // S 64
// Room for the longest text a query can return, 512 bytes or 256 characters, and its NUL: 257.
constexpr size_t kTextSize = kVoipRegMaxData / 2 + 1;

// One place for the send key and two each for hold, switch and conference; KeySetting fixes their
// order.
constexpr size_t kKeySettingLength = 7;

// The loader's work area, from the pool for the duration of one load.
struct LoaderWork {
    // Rebuilt by each OpenGroup, so a path is valid only until the next group is opened.
    WCHAR path[kPathChars];
    // The four key texts are filled and used within one KeySetting call.
    char switchKey[kTextSize];
    char holdKey[kTextSize];
    char conferenceKey[kTextSize];
    char sendKey[kTextSize];
};

// Copies the bits instead of casting a pointer, which would break the aliasing rules: 0x3F333333
// becomes 0.7.
float FloatFromBits(ULONG bits) {
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// "HKEY_VIP_CONFIG_GENERAL_" and "OffhookTime" -> "HKEY_VIP_CONFIG_GENERAL_OFFHOOK_TIME".
void ValueLabel(const char* prefix, const char* name, char* out, size_t outSize) {
    // snprintf returns the length the whole prefix needs, which may exceed outSize; the loop then
    // does not run and the last line puts the NUL at outSize - 1.
    size_t n = static_cast<size_t>(std::snprintf(out, outSize, "%s", prefix));
    // A round can add an underscore and a letter, so the limit leaves room for both and the NUL.
    for (size_t i = 0; name[i] != 0 && n + 2 < outSize; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const unsigned char prev = i > 0 ? static_cast<unsigned char>(name[i - 1]) : 0;
        const unsigned char next = static_cast<unsigned char>(name[i + 1]);
        // A capital starts a word after a small letter, or after another capital when a small
        // letter follows. ECEnable becomes EC_ENABLE: the C is followed by a capital, the second E
        // by a small n.
        const bool wordStart = i > 0 && std::isupper(c) &&
                               (std::islower(prev) || (std::isupper(prev) && std::islower(next)));
        if (wordStart) out[n++] = '_';
        out[n++] = static_cast<char>(std::toupper(c));
    }
    out[n < outSize ? n : outSize - 1] = 0;
}

// State of one load. It refers to the target and the work area without owning them, so both must
// outlive it. The groups pass information to each other through ringGenFreq_ and to the trace
// through prefix_.
class Loader {
  public:
    Loader(const VoipSettingsTarget& target, PCUNICODE_STRING root, bool full, ECParams* ecOut,
           LoaderWork& work)
        : t_(target), root_(root), full_(full), ecOut_(ecOut), work_(work) {}

    void Run();

  private:
    // Opens root\sub (built with bounded concatenation); false, traced, when
    // the path does not fit or the key cannot be opened.
    bool OpenGroup(VoipRegKey& key, const char* sub);
    // The reads, each traced with its status under the group's prefix.
    bool Dword(VoipRegKey& key, const char* name, ULONG* field);
    // A 4-byte float setting; an infinite, NaN or absurd value is refused,
    // traced, and false leaves the previous setting in force.
    bool Float(VoipRegKey& key, const char* name, float* field);
    VoipRegResult Text(VoipRegKey& key, const char* name, ULONG maxBytes, char* out,
                       size_t outSize);
    void TraceRead(const char* name, NTSTATUS status);

    void RootGroup();
    void TriggerGroup(bool pstn);
    void TollBypassGroup();
    void GeneralGroup();
    void KeySetting(VoipRegKey& key);
    void SignalGroup(VoipSpGroup group);
    void EcGroup();
    void EcTesterGroup();
    void DebugSigGroup();
    void CallerIdGroup();
    void SoftOffHookGroup();
    // R4 of a 32-bit value, taken whatever its type.
    bool Bits4(VoipRegKey& key, const char* name, ULONG* field);
    // One direction of Config\DebugSig (names beginning with Cap or Ply).
    bool DebugSignalDirection(VoipRegKey& key, const char* side, DebugSignalCfg* cfg);
    // An S 256 text of at most 127 characters into a caller-ID field.
    bool CallerIdText(VoipRegKey& key, const char* name, const char* label, char* field);

    const VoipSettingsTarget& t_;
    PCUNICODE_STRING root_;
    // Set for LoadRegistryVoipParams: adds the root group, moves SoftOffHook to the end and
    // changes some trace lines.
    bool full_;
    // May be null; written only after all echo canceller values were read.
    ECParams* ecOut_;
    LoaderWork& work_;
    // Label prefix of the group being read. A group sets it before its first read, or its trace
    // lines would carry the previous group's name.
    const char* prefix_ = "HKEY_VIP_";
    // Stays 0 until GeneralGroup reads RingGenFreq; SoftOffHookGroup and the signal callback take
    // it from here.
    ULONG ringGenFreq_ = 0;
};

bool Loader::OpenGroup(VoipRegKey& key, const char* sub) {
    return key.OpenBelow(root_, sub, work_.path, kPathChars);
}

// Leaves early when the channel is off, which saves building a label for a line that would not be
// printed.
void Loader::TraceRead(const char* name, NTSTATUS status) {
    if (!g_CardChannel.On(0)) return;
    char label[128];
    ValueLabel(prefix_, name, label, sizeof(label));
    g_CardChannel.Print("%s,  Status: %d\n", label, static_cast<int>(status));
}

// False means that the value is not to be used, not that field is unchanged: up to 4 bytes of
// another type have been copied into it by then.
bool Loader::Dword(VoipRegKey& key, const char* name, ULONG* field) {
    NTSTATUS status;
    const VoipRegResult result = key.ReadDword(name, field, &status);
    TraceRead(name, status);
    return result == VoipRegResult::kOk;
}

// Reads into a local word first, so field changes only for a value that was read and passes
// SDFloatSettingOk. The registry type plays no part.
bool Loader::Float(VoipRegKey& key, const char* name, float* field) {
    NTSTATUS status;
    ULONG bits = 0;
    const VoipRegResult result = key.Read4(name, &bits, &status);
    TraceRead(name, status);
    if (result != VoipRegResult::kOk) return false;
    const float value = FloatFromBits(bits);
    if (!SDFloatSettingOk(value)) {
        TRACE_CH(g_CardChannel, 0,
                 "ERROR: %s (bits %08x) is not a finite number up to 1000000; the previous "
                 "setting stays",
                 name, static_cast<unsigned>(bits));
        return false;
    }
    *field = value;
    return true;
}

// ReadString leaves out empty on any failure, so a caller needs the result itself to tell a text
// that did not fit from one that is absent.
VoipRegResult Loader::Text(VoipRegKey& key, const char* name, ULONG maxBytes, char* out,
                           size_t outSize) {
    NTSTATUS status;
    const VoipRegResult result = key.ReadString(name, maxBytes, out, outSize, &status);
    TraceRead(name, status);
    if (result == VoipRegResult::kTooLong) {
        TRACE_CH(g_CardChannel, 0, "ERROR: %s is longer than %u bytes; the previous setting stays",
                 name, static_cast<unsigned>(maxBytes));
    }
    return result;
}

void Loader::RootGroup() {
    // The key object carries a 512-byte data buffer, so it is taken from the pool rather than from
    // the small kernel stack.
    VoipRegKey* key = SDNew<VoipRegKey>();
    if (key == nullptr) return;
    prefix_ = "HKEY_VIP_";
    // An empty subkey opens the root itself.
    if (OpenGroup(*key, "")) {
        // Read into a local first, so that a failed read leaves the stored version in place.
        char version[kSoftwareVersionSize];
        if (Text(*key, "SWVersion", kVersionBytes, version, sizeof(version)) ==
            VoipRegResult::kOk) {
            if (t_.fields != nullptr)
                std::memcpy(t_.fields->softwareVersion, version, sizeof(version));
        } else {
            TRACE_CH(g_CardChannel, 0, "ERROR READING SOFTWARE VERSION\n");
        }
        // Runs once the key is open, whether or not the version could be read.
        if (t_.card != nullptr) t_.card->PrintSoftwareVersion();
    }
    SDDelete(key);
}

// Loads the trigger settings of one side. The results of Mode and Trigger are not checked: a
// missing one leaves the value that CFParams was constructed with, and the group is still handed
// over.
void Loader::TriggerGroup(bool pstn) {
    VoipRegKey* key = SDNew<VoipRegKey>();
    CFParams* prm = SDNew<CFParams>();
    const char* side = pstn ? "PSTN" : "VOIP";
    prefix_ = pstn ? "HKEY_VIP_CONFIG_IVR_PSTN_" : "HKEY_VIP_CONFIG_IVR_VOIP_";
    if (key != nullptr && prm != nullptr &&
        OpenGroup(*key, pstn ? "Config\\IVR\\Pstn" : "Config\\IVR\\Voip")) {
        Dword(*key, "Mode", &prm->eMode);
        Dword(*key, "Trigger", &prm->Trigger);
        const VoipRegResult number = Text(*key, "PhoneNumber", kTriggerNumberBytes,
                                          prm->PhoneNumber, sizeof(prm->PhoneNumber));
        TRACE_CH(g_CardChannel, 0, "%s CFParams.Mode: %d\n", side, static_cast<int>(prm->eMode));
        TRACE_CH(g_CardChannel, 0, "%s CFParams.Trigger: %d\n", side,
                 static_cast<int>(prm->Trigger));
        TRACE_CH(g_CardChannel, 0, "%s number: %s\n", side, prm->PhoneNumber);
        // A missing number is handed over as an empty text, but one that does not fit withholds
        // the whole group, so that it does not replace the wrapper's number with an empty one.
        if (number == VoipRegResult::kTooLong) {
            TRACE_CH(g_CardChannel, 0, "%s trigger settings not handed over", side);
        } else if (t_.wrapper != nullptr) {
            if (pstn)
                t_.wrapper->UpdateIVRTriggeredByPSTNParams(prm);
            else
                t_.wrapper->UpdateIVRTriggeredByVOIPParams(prm);
        }
    }
    SDDelete(prm);
    SDDelete(key);
}

// Follows TriggerGroup: a missing timeout or PIN does not stop the hand-over, while a PIN that
// does not fit withholds both.
void Loader::TollBypassGroup() {
    VoipRegKey* key = SDNew<VoipRegKey>();
    TBParams* prm = SDNew<TBParams>();
    prefix_ = "HKEY_VIP_CONFIG_IVR_";
    if (key != nullptr && prm != nullptr && OpenGroup(*key, "Config\\IVR")) {
        Dword(*key, "TimeOut", &prm->Timeout);
        const VoipRegResult pin = Text(*key, "Pin", kPinBytes, prm->Pin, sizeof(prm->Pin));
        // The PIN itself is never traced.
        TRACE_CH(g_CardChannel, 0, "Voip TBParams.Timeout: %d\n", static_cast<int>(prm->Timeout));
        if (pin == VoipRegResult::kTooLong) {
            TRACE_CH(g_CardChannel, 0, "Toll-bypass settings not handed over");
        } else if (t_.wrapper != nullptr) {
            t_.wrapper->UpdateTollBypassParams(prm);
        }
    }
    SDDelete(prm);
    SDDelete(key);
}

// Applies most settings one by one, so a missing value does not hold back the others; the
// parameter objects of f and g are all or nothing. When the key cannot be opened, nothing is
// applied and ringGenFreq_ keeps its 0.
void Loader::GeneralGroup() {
    VoipRegKey* key = SDNew<VoipRegKey>();
    prefix_ = "HKEY_VIP_CONFIG_GENERAL_";
    if (key == nullptr || !OpenGroup(*key, "Config\\General")) {
        SDDelete(key);
        return;
    }
    VoIPSMWrapper* sm = t_.wrapper;
    ULONG value = 0;

    if (Dword(*key, "VoipModeIsDefault", &value) && sm) sm->SetVOIPModeAsDefault(value);  // a
    // Cleared before the next read because a value shorter than 4 bytes replaces just the low
    // bytes and would otherwise mix with the previous setting.
    value = 0;
    if (Dword(*key, "ConnectDummyLoadDuringVOIPCalls", &value) && sm)  // b
        sm->SetDummyLoadPolicyDuringVOIPCalls(value);
    value = 0;
    // Unlike its neighbours, this flag is handed over even when the read fails, then as 0. The
    // reset is needed for a value of another type, whose bytes are already in value.
    if (!Dword(*key, "CIDCircuitControlledByDummyBitOnly", &value)) value = 0;  // c
    if (sm) sm->SetCIDCircuitControlledByDummyBitOnlyFlag(value);
    value = 0;
    if (Dword(*key, "LineStateConfirmationTime", &value) && sm)  // d
        sm->SetLineStateConfirmationTimeInMs(value);

    ULONG swapEnable = 0;  // e
    ULONG swapInterval = 0;
    // The result is not checked: with the enable value missing, the timer settings go out with 0
    // as long as the interval was read.
    Dword(*key, "SwapDetectorTimerEnable", &swapEnable);
    if (Dword(*key, "SwapDetectorTimerIntervalInMin", &swapInterval) && sm)
        sm->SetSwapDetectorTimer(swapEnable, swapInterval);

    if (CallFwEnDetectorPrm* prm = SDNew<CallFwEnDetectorPrm>(); prm != nullptr) {  // f
        bool all = Dword(*key, "IdleTimeoutForCallFw", &prm->IdleTimeout);
        // all stands on the right of && so that the read still runs, and is traced, after an
        // earlier failure; on the left it would skip the remaining reads.
        all = Float(*key, "EnergyThresholdForCaptureCallFw", &prm->CaptureEnergyThreshold) && all;
        all = Float(*key, "EnergyThresholdForPlaybackCallFw", &prm->PlaybackEnergyThreshold) && all;
        if (all && sm) sm->UpdateCallFwEnDetectorPrm(prm);
        SDDelete(prm);
    }

    if (DtmfGenPrms* prm = SDNew<DtmfGenPrms>(); prm != nullptr) {  // g
        bool all = Dword(*key, "DtmfGenCycle", &prm->dtmfLength);
        all = Dword(*key, "SilenceBetweenDtmfs", &prm->silencePeriod) && all;
        all = Dword(*key, "SilenceDtmfPeriod", &prm->silenceDtmfPeriod) && all;
        all = Dword(*key, "SilenceBeforeDtmfs", &prm->silenceBeforeDtmfs) && all;
        all = Dword(*key, "DtmfHighSinusAmp", &prm->highSinusAmp) && all;
        all = Float(*key, "DtmfLowSinusAmpRel", &prm->lowSinusAmpRel) && all;
        if (all && sm) sm->UpdateDtmfGenPrms(prm);
        SDDelete(prm);
    }

    ringGenFreq_ = 0;  // h
    // Half a ring period in whole milliseconds: 20 gives 1000 / 20 / 2 = 25, and 15 gives 66 / 2 =
    // 33. The lower limit also keeps 0 out of the division. Outside 15 to 50 the earlier half
    // period stays.
    if (Dword(*key, "RingGenFreq", &ringGenFreq_) && ringGenFreq_ >= 15 && ringGenFreq_ <= 50 &&
        t_.fields != nullptr) {
        t_.fields->directRingHalfPeriodMs = (1000 / ringGenFreq_) / 2;
    }

    value = 0;  // i
    if (Dword(*key, "RingGenBySLIC", &value) && t_.fields != nullptr) {
        if (value != 0) {
            TRACE_CH(g_CardChannel, 0, "Ring via SLIC");
            t_.fields->directRing = 0;
        } else {
            t_.fields->directRing = 1;
            // Relies on RingGenFreq having been read above, so the two reads must keep their
            // order.
            if (ringGenFreq_ == 0)
                TRACE_CH(g_CardChannel, 0, "Direct Ring (if supported) with default freq.");
            else
                TRACE_CH(g_CardChannel, 0, "Direct Ring (if supported) with %ld freq.",
                         static_cast<long>(ringGenFreq_));
        }
    }

    value = 0;  // j
    if (Dword(*key, "HardwareType", &value)) {
        if (full_) TRACE_CH(g_CardChannel, 0, "Set HW Type as %ld", static_cast<long>(value));
        if (sm) sm->UpdateHardwareType(value);
    }
    value = 0;
    if (Dword(*key, "OffhookTime", &value) && sm) sm->UpdateOffhookTimeLength(value);  // k
    value = 0;
    if (Dword(*key, "CallSoundsAmpPeak", &value) && sm) sm->UpdateAmpPeakForCallSounds(value);  // l
    float attenuation = 0;
    if (Float(*key, "PlaybackAttenuation", &attenuation) && sm)  // m
        sm->UpdatePlayBackAttenuation(attenuation);

    KeySetting(*key);  // n
    SDDelete(key);
}

// Builds the 7-place command string: send key at 0, hold at 1 and 2, switch at 3 and 4, conference
// at 5 and 6. With *1 for hold and # for switch, places 1 to 4 become *, 1, # and 0. Characters
// after the second of a sequence, or after the first of the send key, are ignored.
void Loader::KeySetting(VoipRegKey& key) {
    const VoipRegResult results[] = {
        Text(key, "VoipSwitchSequence", kKeyTextBytes, work_.switchKey, kTextSize),
        Text(key, "HoldKeySequence", kKeyTextBytes, work_.holdKey, kTextSize),
        Text(key, "ConferenceKeySequence", kKeyTextBytes, work_.conferenceKey, kTextSize),
        Text(key, "SendKey", kKeyTextBytes, work_.sendKey, kTextSize),
    };
    // The 7 places; a character past the end of a text stays 0.
    char keys[kKeySettingLength + 1] = {};
    // The second character is fetched only when the first is not the NUL, since whatever lies
    // behind an empty text does not belong to it.
    auto two = [&](const char* text, size_t at) {
        keys[at] = text[0];
        if (text[0] != 0) keys[at + 1] = text[1];
    };
    keys[0] = work_.sendKey[0];
    two(work_.holdKey, 1);
    two(work_.switchKey, 3);
    two(work_.conferenceKey, 5);
    // A missing text leaves its places 0 and the string is still handed over; one text that is too
    // long withholds all four, as its places would be 0 as well.
    bool fits = true;
    for (VoipRegResult result : results) fits = fits && result != VoipRegResult::kTooLong;
    if (!fits) {
        TRACE_CH(g_CardChannel, 0, "Key sequences not handed over");
    } else if (t_.wrapper != nullptr) {
        t_.wrapper->UpdateCommandKeySequence(keys);
    }
    if (full_) {
        TRACE_CH(g_CardChannel, 0, "SwitchKey: %c%c\n", keys[3], keys[4]);
        TRACE_CH(g_CardChannel, 0, "SendKey: %c\n", keys[0]);
        TRACE_CH(g_CardChannel, 0, "HoldKey: %c%c\n", keys[1], keys[2]);
        TRACE_CH(g_CardChannel, 0, "ConferenceKey: %c%c\n", keys[5], keys[6]);
    } else {
        TRACE_CH(g_CardChannel, 0, "SwitchKey: %d %d\n", keys[3], keys[4]);
        TRACE_CH(g_CardChannel, 0, "SendKey: %d\n", keys[0]);
        TRACE_CH(g_CardChannel, 0, "HoldKey: %d %d\n", keys[1], keys[2]);
        TRACE_CH(g_CardChannel, 0, "ConferenceKey: %d %d\n", keys[5], keys[6]);
    }
}

// Passes the caller's field straight to Read4, so a value shorter than 4 bytes keeps the field's
// upper bytes.
bool Loader::Bits4(VoipRegKey& key, const char* name, ULONG* field) {
    NTSTATUS status;
    const VoipRegResult result = key.Read4(name, field, &status);
    TraceRead(name, status);
    return result == VoipRegResult::kOk;
}

// All 15 values must be read; otherwise neither the wrapper nor ecOut_ is touched, since a mix of
// new values and constructed ones would not be a coherent set.
void Loader::EcGroup() {
    VoipRegKey* key = SDNew<VoipRegKey>();
    ECParams* prm = SDNew<ECParams>();
    prefix_ = "HKEY_VIP_CONFIG_EC_";
    if (key != nullptr && prm != nullptr && OpenGroup(*key, "Config\\EC")) {
        EchoCfg& e = prm->echo;
        VadParams& v = prm->vad;
        bool all = Dword(*key, "ECEnable", &e.enable);
        TRACE_CH(g_CardChannel, 0, "Echo canceller enable = %d\n", static_cast<int>(e.enable));
        // Taken whatever its registry type, unlike ECEnable, which must be REG_DWORD.
        all = Bits4(*key, "EnableWhiteNoiseTrain", &e.whiteNoiseTrain) && all;
        all = Float(*key, "FdTrackBetaFactor", &e.trackEchoBeta) && all;
        all = Dword(*key, "EchoDelay", &e.delay) && all;
        all = Dword(*key, "EchoLength", &e.length) && all;
        all = Float(*key, "FastBetaFactor", &e.fastEchoBeta) && all;
        all = Float(*key, "FastDecayFactor", &e.fastEchoBetaDecay) && all;
        all = Dword(*key, "FastUpdateDuration", &e.fastEchoBetaDuration) && all;
        all = Dword(*key, "SlowUpdateDuration", &e.slowEchoBetaDuration) && all;
        all = Float(*key, "SlowBetaFactor", &e.slowEchoBeta) && all;
        all = Float(*key, "SlowDecayFactor", &e.slowEchoBetaDecay) && all;
        all = Float(*key, "VadDoubleTalkThreshold", &v.doubleTalkThreshold) && all;
        all = Float(*key, "VadEnergyThreshold", &v.energyThreshold) && all;
        all = Dword(*key, "VadRxHistoryLen", &v.rxHistoryLength) && all;
        all = Dword(*key, "VadTxHistoryLen", &v.txHistoryLength) && all;
        if (!all) {
            TRACE_CH(g_CardChannel, 0, "Echo canceller settings not handed over");
        } else {
            if (t_.wrapper != nullptr) t_.wrapper->UpdateECParameters(prm);
            // A copy by value, because prm is deleted below.
            if (ecOut_ != nullptr) *ecOut_ = *prm;
        }
    }
    SDDelete(prm);
    SDDelete(key);
}

// All or nothing over 13 values, as in EcGroup, but the wrapper is the one receiver here.
void Loader::EcTesterGroup() {
    VoipRegKey* key = SDNew<VoipRegKey>();
    ECTesterParams* prm = SDNew<ECTesterParams>();
    prefix_ = "HKEY_VIP_CONFIG_ECTESTER_";
    if (key != nullptr && prm != nullptr && OpenGroup(*key, "Config\\ECTester")) {
        TesterConfig& c = prm->cfg;
        bool all = Dword(*key, "ShapeTestEnable", &c.shapeTest);
        all = Dword(*key, "WhiteNoiseTestEnable", &c.whiteNoiseTest) && all;
        all = Dword(*key, "mSecBetweenRetrains", &c.mSecBetweenRetrains) && all;
        all = Dword(*key, "numOfMaxRetrains", &c.numOfMaxRetrains) && all;
        all = Dword(*key, "EnergyMeasurementDuration", &c.EnergyMeasurementDuration) && all;
        all = Dword(*key, "NumOfFirstLeftTaps", &c.numOfFirstLeftTaps) && all;
        all = Dword(*key, "NumOfFirstRightTaps", &c.numOfFirstRightTaps) && all;
        all = Dword(*key, "NumOfSecondLeftTaps", &c.numOfSecondLeftTaps) && all;
        all = Dword(*key, "NumOfSecondRightTaps", &c.numOfSecondRightTaps) && all;
        all = Float(*key, "TapsFirstRatioThreshold", &c.firstRatioThreshold) && all;
        all = Float(*key, "TapsSecondRatioThreshold", &c.secondRatioThreshold) && all;
        all = Float(*key, "TapsAbsEnergyThreshold", &c.absEnergyThreshold) && all;
        all = Float(*key, "WhiteNoiseEnergyThreshold", &c.whiteNoiseThreshold) && all;
        if (!all) {
            TRACE_CH(g_CardChannel, 0, "Echo canceller tester settings not handed over");
        } else if (t_.wrapper != nullptr) {
            t_.wrapper->UpdateECTesterParameters(prm);
        }
    }
    SDDelete(prm);
    SDDelete(key);
}

// Reads the nine values of one direction. side goes in front of each name, so Ply and SinFreq give
// PlySinFreq. True only when all nine were read; cfg may be partly filled otherwise.
bool Loader::DebugSignalDirection(VoipRegKey& key, const char* side, DebugSignalCfg* cfg) {
    char name[32];
    // The calls share one name buffer, so a name must be used by its read before the next is
    // built. The longest names, such as CapChirpStart, take 14 of the 32 bytes with the NUL.
    auto named = [&](const char* what) {
        std::snprintf(name, sizeof(name), "%s%s", side, what);
        return name;
    };
    bool all = Dword(key, named("Enabled"), &cfg->enabled);
    all = Dword(key, named("Type"), &cfg->signalType) && all;
    all = Dword(key, named("WNAmp"), &cfg->wnAmp) && all;
    all = Dword(key, named("SinAmp"), &cfg->sinAmp) && all;
    all = Dword(key, named("SinFreq"), &cfg->sinFreq) && all;
    all = Dword(key, named("ChirpAmp"), &cfg->chirpAmp) && all;
    all = Dword(key, named("ChirpStart"), &cfg->chirpStart) && all;
    all = Dword(key, named("ChirpEnd"), &cfg->chirpEnd) && all;
    all = Float(key, named("ChirpCycle"), &cfg->chirpCycles) && all;
    return all;
}

// Hands over both directions, the test mode and the digit together, or nothing when one of the 20
// reads fails.
void Loader::DebugSigGroup() {
    VoipRegKey* key = SDNew<VoipRegKey>();
    DebugSignalCfg* capture = SDNew<DebugSignalCfg>();
    DebugSignalCfg* playback = SDNew<DebugSignalCfg>();
    prefix_ = "HKEY_VIP_CONFIG_DEBUGSIG_";
    if (key != nullptr && capture != nullptr && playback != nullptr &&
        OpenGroup(*key, "Config\\DebugSig")) {
        bool all = DebugSignalDirection(*key, "Cap", capture);
        all = DebugSignalDirection(*key, "Ply", playback) && all;
        ULONG testMode = 0;
        all = Dword(*key, "TestMode", &testMode) && all;
        // 4 bytes of UTF-16 are at most two characters, so 3 places hold them and the NUL.
        char digit[4 / 2 + 1];
        all = Text(*key, "DtmfDigit", 4, digit, sizeof(digit)) == VoipRegResult::kOk && all;
        TRACE_CH(g_CardChannel, 0, "bDebugSigReadStaus=%d", all ? 1 : 0);
        if (all && t_.wrapper != nullptr) {
            // The digit passes through unsigned char so that a byte above 127 does not become
            // negative when it is widened.
            t_.wrapper->UpdateDebugSignalsParameters(capture, playback, testMode,
                                                     static_cast<unsigned char>(digit[0]));
        }
    }
    SDDelete(playback);
    SDDelete(capture);
    SDDelete(key);
}

// field must have room for kCidParamsTextSize bytes. It is left as it was when the text is
// missing, too long or of another type, and false then makes CallerIdGroup withhold its settings.
bool Loader::CallerIdText(VoipRegKey& key, const char* name, const char* label, char* field) {
    // 256 bytes of UTF-16 narrow to at most 128 characters; the NUL makes 129.
    char text[kKeyTextBytes / 2 + 1];
    if (Text(key, name, kKeyTextBytes, text, sizeof(text)) != VoipRegResult::kOk) return false;
    // At most 127 characters and the NUL.
    size_t len = std::strlen(text);
    // Matters for a value whose 256 bytes hold 128 characters without a NUL: the last one is
    // dropped.
    if (len > kCidParamsTextSize - 1) len = kCidParamsTextSize - 1;
    std::memcpy(field, text, len);
    field[len] = 0;
    if (g_CardChannel.On(0)) {
        g_CardChannel.Print("len = %d", static_cast<int>(len));
        for (size_t i = 0; i < len; ++i) {
            g_CardChannel.Print("cidParams.%s[%d] = %c", label, static_cast<int>(i), field[i]);
        }
    }
    return true;
}

// Six values, all or none: a name or number that cannot be read also holds back the standard, the
// ringing periods and the amplitude.
void Loader::CallerIdGroup() {
    VoipRegKey* key = SDNew<VoipRegKey>();
    cidParams* prm = SDNew<cidParams>();
    prefix_ = "HKEY_VIP_CONFIG_CALLERID_";
    if (key != nullptr && prm != nullptr && OpenGroup(*key, "Config\\CallerID")) {
        bool all = Dword(*key, "Standard", &prm->Standard);
        all = Dword(*key, "RingingSilencePeriod", &prm->SilencePeriod) && all;
        all = Dword(*key, "RingingRingPeriod", &prm->RingPeriod) && all;
        all = Dword(*key, "CallerIDAmpPeak", &prm->AmplitudePeak) && all;
        all = CallerIdText(*key, "CallerIDNumber", "phoneNumber", prm->phoneNumber) && all;
        all = CallerIdText(*key, "CallerIDName", "name", prm->name) && all;
        if (!all) {
            TRACE_CH(g_CardChannel, 0, "Caller ID settings not handed over");
        } else if (t_.wrapper != nullptr) {
            t_.wrapper->UpdateCallerIDParams(prm);
        }
    }
    SDDelete(prm);
    SDDelete(key);
}

// Unlike the other signal groups, this one hands its settings over whenever the key opens, since
// missing values have defaults.
void Loader::SoftOffHookGroup() {
    VoipRegKey* key = SDNew<VoipRegKey>();
    SWHookDetectorParams* prm = SDNew<SWHookDetectorParams>();
    prefix_ = "HKEY_VIP_CONFIG_SOFTOFFHOOK_";
    if (key != nullptr && prm != nullptr && OpenGroup(*key, "Config\\SoftOffHook")) {
        // A value that is missing takes the detector's default rather than 0,
        // which would switch the detector off; 4-byte binary floats arrive bit
        // for bit although their reads count as failed.
        struct Field {
            const char* name;
            const char* label;
            ULONG* bits;
            float fallback;
        };
        ULONG spike = 0, threshold = 0, factor = 0;
        const Field fields[] = {
            {"SpikeBetaK", "HKEY_VIP_CONFIG_SOFTOFFHOOK_RING_SPIKE_BETA_K", &spike, 0.7f},
            {"ThresholdBetaK", "HKEY_VIP_CONFIG_SOFTOFFHOOK_RING_THRESHOLD_BETA_K", &threshold,
             0.85f},
            {"ThresholdFactor", "HKEY_VIP_CONFIG_SOFTOFFHOOK_RING_THRESHOLD_FACTOR", &factor,
             0.87f},
        };
        // Runs parallel to fields: the same index must mean the same setting in both, and the
        // loop's 3 is their common length.
        float* const targets[] = {&prm->spikeBetaK, &prm->thresholdBetaK, &prm->thresholdFactor};
        for (size_t i = 0; i < 3; ++i) {
            NTSTATUS status;
            // Calls ReadDword directly rather than Dword, because a missing value must be told
            // from one of another type. Binary data 33 33 33 3F gives kWrongType, yet its bits
            // 0x3F333333 are already in place and become 0.7.
            const VoipRegResult r = key->ReadDword(fields[i].name, fields[i].bits, &status);
            TRACE_CH(g_CardChannel, 0, "%s,  Status: 0x%x Threshold=%d\n", fields[i].label,
                     static_cast<unsigned>(status), static_cast<int>(*fields[i].bits));
            if (r == VoipRegResult::kMissing) {
                TRACE_CH(g_CardChannel, 0, "%s missing: the detector's default is kept",
                         fields[i].name);
                *targets[i] = fields[i].fallback;
            } else {
                *targets[i] = FloatFromBits(*fields[i].bits);
            }
        }
        NTSTATUS status;
        // The detector is on unless the registry says otherwise. A value of another type counts
        // too if it has at most 4 bytes, because only kMissing brings back the 1.
        prm->bEnableSoftRingDetector = 1;
        if (key->ReadDword("EnableSoftRingDetector", &prm->bEnableSoftRingDetector, &status) ==
            VoipRegResult::kMissing) {
            prm->bEnableSoftRingDetector = 1;
        }
        TRACE_CH(g_CardChannel, 0,
                 "HKEY_VIP_CONFIG_SOFTOFFHOOK_ENABLE_SOFT_RING_DETECTOR,  Status: 0x%x "
                 "Enable=%d\n",
                 static_cast<unsigned>(status), static_cast<int>(prm->bEnableSoftRingDetector));
        // Read by GeneralGroup in the same load, which therefore has to run first.
        prm->ringFreq = ringGenFreq_;
        if (t_.wrapper != nullptr) t_.wrapper->SWHookDetectorParams(prm);
    }
    SDDelete(prm);
    SDDelete(key);
}

// Loads one group, then calls the target's callback for it. The callback also runs when the
// group's key could not be opened or its values were withheld, so it is no sign of success.
void Loader::SignalGroup(VoipSpGroup group) {
    switch (group) {
        case VoipSpGroup::EC:
            EcGroup();
            break;
        case VoipSpGroup::ECTester:
            EcTesterGroup();
            break;
        case VoipSpGroup::DebugSig:
            DebugSigGroup();
            break;
        case VoipSpGroup::CallerID:
            CallerIdGroup();
            break;
        case VoipSpGroup::SoftOffHook:
            SoftOffHookGroup();
            break;
    }
    if (t_.spGroups != nullptr) t_.spGroups(t_.spContext, group, root_, ringGenFreq_, ecOut_);
}

// GeneralGroup must stay ahead of the signal groups, which use ringGenFreq_. In a partial load
// SoftOffHook comes before EC, so its callback receives ecOut_ before this load has written to it;
// in a full load it comes after.
void Loader::Run() {
    if (full_) RootGroup();
    TriggerGroup(true);
    TriggerGroup(false);
    TollBypassGroup();
    GeneralGroup();
    if (!full_) SignalGroup(VoipSpGroup::SoftOffHook);
    SignalGroup(VoipSpGroup::EC);
    SignalGroup(VoipSpGroup::ECTester);
    SignalGroup(VoipSpGroup::DebugSig);
    SignalGroup(VoipSpGroup::CallerID);
    if (full_) SignalGroup(VoipSpGroup::SoftOffHook);
}

// Shared body of both entry points. Without memory for the work area no setting is read or handed
// over, and the caller learns of it through the trace alone.
void Load(const VoipSettingsTarget& target, PCUNICODE_STRING root, bool full, ECParams* ecOut) {
    TRACE_CH(g_CardChannel, 0, "%s",
             full ? "LoadRegistryVoipParams()" : "PartialyLoadRegistryVoipParams");
    LoaderWork* work = SDNew<LoaderWork>();
    if (work == nullptr) {
        TRACE_CH(g_CardChannel, 0, "ERROR: no memory for the settings loader");
        return;
    }
    // The temporary Loader is gone when this statement ends, so the work area it refers to can be
    // freed next.
    Loader(target, root, full, ecOut, *work).Run();
    SDDelete(work);
}

}  // namespace

void LoadRegistryVoipParams(const VoipSettingsTarget& target, PCUNICODE_STRING root,
                            ECParams* ecOut) {
    Load(target, root, true, ecOut);
}

void PartialyLoadRegistryVoipParams(const VoipSettingsTarget& target, PCUNICODE_STRING root,
                                    ECParams* ecOut) {
    Load(target, root, false, ecOut);
}

// Opens the given path as it stands, with no subkey added, and returns silently if that fails. hw
// must not be null. A field keeps its contents when its value is missing, too long or not
// REG_DWORD.
void ReadVoipCardStartValues(PCUNICODE_STRING generalKey, HWCardInterface* hw) {
    VoipRegKey reader;
    if (!NT_SUCCESS(reader.Open(generalKey))) return;
    const struct {
        const char* name;
        ULONG* field;
    } values[] = {{"DisableSwapDetection", &hw->bDisableSwapDetection},
                  {"EnableCallRecorder", &hw->bEnableCallRecorder}};
    for (const auto& v : values) {
        // The local word keeps bytes of another type out of the card's field, and its 0 fills the
        // upper bytes of a short value.
        ULONG read = 0;
        NTSTATUS status;
        if (reader.ReadDword(v.name, &read, &status) == VoipRegResult::kOk) *v.field = read;
    }
}
