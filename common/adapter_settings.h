// The adapter's settings: every registry value below the adapter's software
// key (HKEY_LOCAL_MACHINE\<adapter key>, the key the hardware enumerator
// returns for an adapter), in one table.
//
// Each row says where a value lives (subkey below the adapter key, "" for the
// key itself), its name, the form it is stored and accessed in, its size, the
// monitor's accessor operations, which programs read and write it, and the
// value its readers take when it is absent. The monitor's CMirelDevice makes
// its Get/Set operations from the rows, the shipped config/default-settings.reg
// is checked against them, and every program reads its values through
// ReadSettingDword/ReadSettingText/... below, so a reader, a writer and the
// installation file cannot disagree on a name, a key or a type.
//
// Stored forms (Type):
//   kDword, kFlag, kFlag01  REG_DWORD, 4 bytes little-endian. A flag holds 0
//                           or 1; readers take any non-zero as set. The
//                           accessor's setter of a kFlag01 value stores 1 only
//                           for exactly 1, else 0; other setters store what
//                           they are given.
//   kString                 REG_SZ, 8-bit text. Writers store the characters
//                           without a terminating NUL (an empty text is a
//                           value of length 0); readers accept both. Size is
//                           the longest text every reader takes; a longer
//                           value reads as absent.
//   kFloat                  REG_BINARY of 4 bytes, an IEEE-754 single.
//   kFloatBits              4 bytes holding a single, REG_BINARY or REG_DWORD
//                           (the driver reads them with its DWORD reader).
//   kSoftPhoneType          REG_BINARY of 8 bytes (common/softphone_type.h).
//
// Reading: a missing key, a missing value or a value longer than its size
// gives the row's default. Writing creates the subkey when it is missing.
// Writers store every changed value first, then ask the driver for a partial
// reload (NOTIFY_PARTIAL_REGISTRY_CHANGES), then broadcast code 2 of
// WM_APP_MESSAGE_CHANNEL; no value travels in a message.
//
// Usage for a reader of its own values (the IVR, the recorder, the agent):
//
//   DWORD mode = ReadSettingDword(adapterKey, AdapterSettingId::PstnMode);
//   std::string dir;
//   ReadSettingText(adapterKey, AdapterSettingId::Directory, &dir);
//
// A reader with a default of its own that differs from the table's (the
// answering-machine dialog's Pstn Trigger 2) passes it to ReadSettingDwordOr.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/winbase/windows_types.h"

// Programs that read or write a value (Readers and Writers columns).
enum AdapterSettingProgram : uint16_t {
    kSettingNone = 0,
    kByDriver = 1 << 0,       // the driver's full and partial settings loads
    kByDriverFull = 1 << 1,   // the driver's full load only
    kByDriverStart = 1 << 2,  // read once when the adapter starts
    kByAgent = 1 << 3,
    kByIvr = 1 << 4,
    kByRecorder = 1 << 5,
    kByMonitor = 1 << 6,
};

enum class AdapterSettingType : uint8_t {
    kDword,
    kFlag,
    kFlag01,
    kString,
    kFloat,
    kFloatBits,
    kSoftPhoneType,
};

// The monitor's accessor operations (CMirelDevice Get<Id>/Set<Id>).
enum AdapterSettingAccess : uint8_t {
    kAccessNone = 0,
    kAccessGet = 1,
    kAccessSet = 2,
    kAccessGetSet = 3,
};

// Subkeys, relative to the adapter key.
#define MIREL_SK_ROOT ""
#define MIREL_SK_GENERAL "Config\\General"
#define MIREL_SK_UI "Config\\UI"
#define MIREL_SK_IVR "Config\\IVR"
#define MIREL_SK_VOIP "Config\\IVR\\Voip"
#define MIREL_SK_PSTN "Config\\IVR\\Pstn"
#define MIREL_SK_DEFAULTS "Config\\IVR\\Defaults"
#define MIREL_SK_DEFAULTS_VOIP "Config\\IVR\\Defaults\\Voip"
#define MIREL_SK_DEFAULTS_PSTN "Config\\IVR\\Defaults\\Pstn"
#define MIREL_SK_CALLERID "Config\\CallerID"
#define MIREL_SK_DEBUGSIG "Config\\DebugSig"
#define MIREL_SK_SOFTOFFHOOK "Config\\SoftOffHook"
#define MIREL_SK_EC "Config\\EC"
#define MIREL_SK_ECSAVED "Config\\EcSaved"
#define MIREL_SK_ECTESTER "Config\\ECTester"
#define MIREL_SK_RECORDER "Recorder"
#define MIREL_SK_TRANSLATION "HostBasedModemData\\AdditionalService\\General"

// X(Id, subkey, name, type, size, access, readers, writers, default DWORD,
//   default text). Id names the accessor operations: Get<Id>, Set<Id>.
// The access token is NONE, GET, SET or GETSET.
// clang-format off
#define MIREL_ADAPTER_SETTINGS(X)                                                                   \
    /* root: installation texts and the monitor's switches */                                      \
    X(SoftwareInstallationFolder, MIREL_SK_ROOT, "SoftwareInstallationFolder", kString, 260, GET, kByAgent | kByMonitor, kSettingNone, 0, "") \
    X(ApplicationName, MIREL_SK_ROOT, "ApplicationName", kString, 128, GET, kByAgent | kByMonitor, kSettingNone, 0, "") \
    X(ProductName, MIREL_SK_ROOT, "ProductName", kString, 260, GET, kByAgent | kByMonitor, kSettingNone, 0, "") \
    X(MonitorAppTitle, MIREL_SK_ROOT, "MonitorAppTitle", kString, 260, GET, kByMonitor, kSettingNone, 0, "") \
    X(SWVersion, MIREL_SK_ROOT, "SWVersion", kString, 260, GET, kByDriverFull | kByAgent | kByMonitor, kSettingNone, 0, "") \
    X(Alt, MIREL_SK_ROOT, "Alt", kDword, 4, NONE, kByDriverStart, kSettingNone, 0, "") \
    X(ProviderName, MIREL_SK_ROOT, "ProviderName", kString, 64, NONE, kByAgent | kByMonitor, kSettingNone, 0, "") \
    X(ProviderURL, MIREL_SK_ROOT, "ProviderURL", kString, 64, NONE, kByAgent | kByMonitor, kSettingNone, 0, "") \
    X(AppProviderName, MIREL_SK_ROOT, "AppProviderName", kString, 64, NONE, kByAgent | kByMonitor, kSettingNone, 0, "") \
    X(AboutTitle, MIREL_SK_ROOT, "AboutTitle", kString, 64, NONE, kByMonitor, kSettingNone, 0, "") \
    X(MonitorCustomerGUI, MIREL_SK_ROOT, "MonitorCustomerGUI", kFlag, 4, GET, kByMonitor, kSettingNone, 0, "") \
    X(ShowLogoBmp, MIREL_SK_ROOT, "ShowLogoBmp", kFlag, 4, GET, kByMonitor, kSettingNone, 0, "") \
    X(ShowLogoText, MIREL_SK_ROOT, "ShowLogoText", kFlag, 4, GET, kByMonitor, kSettingNone, 0, "") \
    X(EnableWakeCheck, MIREL_SK_ROOT, "EnableWakeCheck", kDword, 4, GET, kByMonitor, kSettingNone, 0, "") \
    X(AudioDeviceName, MIREL_SK_ROOT, "AudioDeviceName", kString, 260, NONE, kByAgent, kSettingNone, 0, "Mirel Virtual Audio Device") \
    X(MonitorExeName, MIREL_SK_ROOT, "MonitorExeName", kString, 260, NONE, kByAgent, kSettingNone, 0, "MirelMonitor") \
    X(DoNotTranslate, MIREL_SK_ROOT, "DoNotTranslate", kFlag, 4, NONE, kByAgent | kByMonitor, kByMonitor, 0, "") \
    /* Config\General: softphone, keypad sequences, ring generator, pages, telephony */            \
    X(SoftPhoneType, MIREL_SK_GENERAL, "SoftPhoneType", kSoftPhoneType, 8, GETSET, kByAgent | kByMonitor, kByMonitor, 0, "") \
    X(SendKey, MIREL_SK_GENERAL, "SendKey", kString, 128, GETSET, kByDriver | kByAgent | kByMonitor, kByMonitor, 0, "*") \
    X(VoipSwitchSequence, MIREL_SK_GENERAL, "VoipSwitchSequence", kString, 260, GETSET, kByDriver | kByMonitor, kByMonitor, 0, "") \
    X(HoldKeySequence, MIREL_SK_GENERAL, "HoldKeySequence", kString, 260, GETSET, kByDriver | kByMonitor, kByMonitor, 0, "") \
    X(ConferenceKeySequence, MIREL_SK_GENERAL, "ConferenceKeySequence", kString, 260, GETSET, kByDriver | kByMonitor, kByMonitor, 0, "") \
    X(MinSoftphoneVersion, MIREL_SK_GENERAL, "MinSoftphoneVersion", kString, 128, NONE, kByAgent, kSettingNone, 0, "") \
    X(VoipModeIsDefault, MIREL_SK_GENERAL, "VoipModeIsDefault", kFlag01, 4, GETSET, kByDriver | kByMonitor, kByMonitor, 0, "") \
    X(RingGenBySLIC, MIREL_SK_GENERAL, "RingGenBySLIC", kFlag01, 4, GETSET, kByDriver | kByMonitor, kByMonitor, 0, "") \
    X(RingGenFreq, MIREL_SK_GENERAL, "RingGenFreq", kDword, 4, GETSET, kByDriver | kByMonitor, kByMonitor, 0, "") \
    X(RingGenButtonEnable, MIREL_SK_GENERAL, "RingGenButtonEnable", kFlag, 4, GET, kByMonitor, kSettingNone, 0, "") \
    X(Enable, MIREL_SK_GENERAL, "Enable", kFlag, 4, GET, kByMonitor, kSettingNone, 0, "") \
    X(MonitorPages, MIREL_SK_GENERAL, "MonitorPages", kDword, 4, GET, kByMonitor, kSettingNone, 0, "") \
    X(DisplayRecorderHotKeyTips, MIREL_SK_GENERAL, "DisplayRecorderHotKeyTips", kFlag, 4, GET, kByMonitor, kSettingNone, 0, "") \
    X(HideConfigPages, MIREL_SK_GENERAL, "HideConfigPages", kDword, 4, GET, kSettingNone, kSettingNone, 0, "") \
    X(IVREnabled, MIREL_SK_GENERAL, "IVREnabled", kFlag, 4, GET, kSettingNone, kSettingNone, 0, "") \
    X(DisableSwapDetection, MIREL_SK_GENERAL, "DisableSwapDetection", kDword, 4, GETSET, kByDriverStart, kSettingNone, 0, "") \
    X(CallSoundsAmpPeak, MIREL_SK_GENERAL, "CallSoundsAmpPeak", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(OffhookTime, MIREL_SK_GENERAL, "OffhookTime", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(PlaybackAttenuation, MIREL_SK_GENERAL, "PlaybackAttenuation", kFloat, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(IdleTimeoutForCallFw, MIREL_SK_GENERAL, "IdleTimeoutForCallFw", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(EnergyThresholdForCaptureCallFw, MIREL_SK_GENERAL, "EnergyThresholdForCaptureCallFw", kFloat, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(EnergyThresholdForPlaybackCallFw, MIREL_SK_GENERAL, "EnergyThresholdForPlaybackCallFw", kFloat, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(HardwareType, MIREL_SK_GENERAL, "HardwareType", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(RingDetRingGap, MIREL_SK_GENERAL, "RingDetRingGap", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(RingDetMinFreq, MIREL_SK_GENERAL, "RingDetMinFreq", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(RingDetMaxFreq, MIREL_SK_GENERAL, "RingDetMaxFreq", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(RingDetMinRingTime, MIREL_SK_GENERAL, "RingDetMinRingTime", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(DtmfGenCycle, MIREL_SK_GENERAL, "DtmfGenCycle", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(SilenceBetweenDtmfs, MIREL_SK_GENERAL, "SilenceBetweenDtmfs", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(SilenceDtmfPeriod, MIREL_SK_GENERAL, "SilenceDtmfPeriod", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(SilenceBeforeDtmfs, MIREL_SK_GENERAL, "SilenceBeforeDtmfs", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(DtmfHighSinusAmp, MIREL_SK_GENERAL, "DtmfHighSinusAmp", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(DtmfLowSinusAmpRel, MIREL_SK_GENERAL, "DtmfLowSinusAmpRel", kFloat, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(LineStateConfirmationTime, MIREL_SK_GENERAL, "LineStateConfirmationTime", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(SwapDetectorTimerEnable, MIREL_SK_GENERAL, "SwapDetectorTimerEnable", kFlag, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(SwapDetectorTimerIntervalInMin, MIREL_SK_GENERAL, "SwapDetectorTimerIntervalInMin", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(CIDCircuitControlledByDummyBitOnly, MIREL_SK_GENERAL, "CIDCircuitControlledByDummyBitOnly", kFlag, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(ConnectDummyLoadDuringVOIPCalls, MIREL_SK_GENERAL, "ConnectDummyLoadDuringVOIPCalls", kFlag, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(EnableCallRecorder, MIREL_SK_GENERAL, "EnableCallRecorder", kFlag, 4, NONE, kByDriverStart, kSettingNone, 0, "") \
    X(RecordButtonIsImplemented, MIREL_SK_GENERAL, "RecordButtonIsImplemented", kFlag, 4, NONE, kByDriverStart, kSettingNone, 0, "") \
    X(RecordLedIsImplemented, MIREL_SK_GENERAL, "RecordLedIsImplemented", kFlag, 4, NONE, kByDriverStart, kSettingNone, 0, "") \
    X(RecordLedBlinkOninMS, MIREL_SK_GENERAL, "RecordLedBlinkOninMS", kDword, 4, NONE, kByDriverStart, kSettingNone, 0, "") \
    X(RecordLedBlinkOffinMS, MIREL_SK_GENERAL, "RecordLedBlinkOffinMS", kDword, 4, NONE, kByDriverStart, kSettingNone, 0, "") \
    /* Config\UI: the agent's display options */                                                   \
    X(UiEnable, MIREL_SK_UI, "Enable", kFlag, 4, NONE, kByAgent, kSettingNone, 0, "") \
    X(SFWindowContol, MIREL_SK_UI, "SFWindowContol", kDword, 4, NONE, kByAgent, kSettingNone, 0, "") \
    X(NoConfigure, MIREL_SK_UI, "NoConfigure", kFlag, 4, NONE, kByAgent, kSettingNone, 0, "") \
    /* Config\IVR: IVR, answering machine, toll bypass, power */                                   \
    X(Pin, MIREL_SK_IVR, "Pin", kString, 260, GETSET, kByDriver | kByIvr | kByMonitor, kByMonitor, 0, "") \
    X(TimeOut, MIREL_SK_IVR, "TimeOut", kDword, 4, SET, kByDriver, kByMonitor, 0, "") \
    X(SupportedLanguages, MIREL_SK_IVR, "SupportedLanguages", kString, 260, GET, kByIvr | kByMonitor, kSettingNone, 0, "") \
    X(UserDefinedLanguage, MIREL_SK_IVR, "UserDefinedLanguage", kString, 260, GETSET, kByIvr | kByMonitor, kByMonitor, 0, "") \
    X(DisableStandbyOnCFWActive, MIREL_SK_IVR, "DisableStandbyOnCFWActive", kDword, 4, GETSET, kByAgent | kByMonitor, kByMonitor, 1, "") \
    X(EnableWOR, MIREL_SK_IVR, "EnableWOR", kFlag01, 4, GETSET, kByDriverFull | kByMonitor, kByMonitor, 0, "") \
    X(VoiceMessageWaiting, MIREL_SK_IVR, "VoiceMessageWaiting", kDword, 4, NONE, kByAgent | kByIvr, kByIvr, 0, "") \
    X(VoiceMsgDurationSec, MIREL_SK_IVR, "VoiceMsgDurationSec", kDword, 4, NONE, kByIvr, kSettingNone, 0, "") \
    X(AMGreetingDurationSec, MIREL_SK_IVR, "AMGreetingDurationSec", kDword, 4, NONE, kByIvr, kSettingNone, 0, "") \
    X(RecordGreetingOnPound, MIREL_SK_IVR, "RecordGreetingOnPound", kFlag, 4, NONE, kByIvr, kSettingNone, 0, "") \
    X(AttachLineOnDCF, MIREL_SK_IVR, "AttachLineOnDCF", kFlag, 4, NONE, kByIvr, kSettingNone, 0, "") \
    /* Config\IVR\Voip and Config\IVR\Pstn: handling of incoming calls of each side */             \
    X(VoipMode, MIREL_SK_VOIP, "Mode", kDword, 4, GETSET, kByDriver | kByAgent | kByMonitor, kByMonitor, 0, "") \
    X(VoipTrigger, MIREL_SK_VOIP, "Trigger", kDword, 4, GETSET, kByDriver | kByMonitor, kByMonitor, 0, "") \
    X(VoipEnableAdminMode, MIREL_SK_VOIP, "EnableAdminMode", kFlag01, 4, GETSET, kByIvr | kByMonitor, kByMonitor, 0, "") \
    X(VoipPhoneNumber, MIREL_SK_VOIP, "PhoneNumber", kString, 260, GETSET, kByDriver | kByMonitor, kByMonitor, 0, "") \
    X(PstnMode, MIREL_SK_PSTN, "Mode", kDword, 4, GETSET, kByDriver | kByAgent | kByMonitor, kByMonitor, 0, "") \
    X(PstnTrigger, MIREL_SK_PSTN, "Trigger", kDword, 4, GETSET, kByDriver | kByMonitor, kByMonitor, 0, "") \
    X(PstnEnableAdminMode, MIREL_SK_PSTN, "EnableAdminMode", kFlag01, 4, GETSET, kByIvr | kByMonitor, kByMonitor, 0, "") \
    X(PstnPhoneNumber, MIREL_SK_PSTN, "PhoneNumber", kString, 260, GETSET, kByDriver | kByMonitor, kByMonitor, 0, "") \
    /* Config\IVR\Defaults: factory values for the customer dialog's restore */                     \
    X(DefaultsPin, MIREL_SK_DEFAULTS, "Pin", kString, 260, NONE, kByMonitor, kSettingNone, 0, "") \
    X(DefaultsVoipMode, MIREL_SK_DEFAULTS_VOIP, "Mode", kDword, 4, NONE, kByMonitor, kSettingNone, 0, "") \
    X(DefaultsVoipTrigger, MIREL_SK_DEFAULTS_VOIP, "Trigger", kDword, 4, NONE, kByMonitor, kSettingNone, 0, "") \
    X(DefaultsVoipPhoneNumber, MIREL_SK_DEFAULTS_VOIP, "PhoneNumber", kString, 260, NONE, kByMonitor, kSettingNone, 0, "") \
    X(DefaultsPstnMode, MIREL_SK_DEFAULTS_PSTN, "Mode", kDword, 4, NONE, kByMonitor, kSettingNone, 0, "") \
    X(DefaultsPstnTrigger, MIREL_SK_DEFAULTS_PSTN, "Trigger", kDword, 4, NONE, kByMonitor, kSettingNone, 0, "") \
    X(DefaultsPstnPhoneNumber, MIREL_SK_DEFAULTS_PSTN, "PhoneNumber", kString, 260, NONE, kByMonitor, kSettingNone, 0, "") \
    /* Config\CallerID: the caller-ID generator */                                                  \
    X(Standard, MIREL_SK_CALLERID, "Standard", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(RingingSilencePeriod, MIREL_SK_CALLERID, "RingingSilencePeriod", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(RingingRingPeriod, MIREL_SK_CALLERID, "RingingRingPeriod", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(CallerIDAmpPeak, MIREL_SK_CALLERID, "CallerIDAmpPeak", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(CallerIDName, MIREL_SK_CALLERID, "CallerIDName", kString, 260, GETSET, kByDriver, kSettingNone, 0, "") \
    X(CallerIDNumber, MIREL_SK_CALLERID, "CallerIDNumber", kString, 260, GETSET, kByDriver, kSettingNone, 0, "") \
    /* Config\DebugSig: test signals on the played (Ply) and captured (Cap) side */                 \
    X(TestMode, MIREL_SK_DEBUGSIG, "TestMode", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(DtmfDigit, MIREL_SK_DEBUGSIG, "DtmfDigit", kString, 260, GETSET, kByDriver, kSettingNone, 0, "") \
    X(PlyEnabled, MIREL_SK_DEBUGSIG, "PlyEnabled", kFlag, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(PlyType, MIREL_SK_DEBUGSIG, "PlyType", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(PlyWNAmp, MIREL_SK_DEBUGSIG, "PlyWNAmp", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(PlySinAmp, MIREL_SK_DEBUGSIG, "PlySinAmp", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(PlySinFreq, MIREL_SK_DEBUGSIG, "PlySinFreq", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(PlyChirpAmp, MIREL_SK_DEBUGSIG, "PlyChirpAmp", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(PlyChirpStart, MIREL_SK_DEBUGSIG, "PlyChirpStart", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(PlyChirpEnd, MIREL_SK_DEBUGSIG, "PlyChirpEnd", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(PlyChirpCycle, MIREL_SK_DEBUGSIG, "PlyChirpCycle", kFloat, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(CapEnabled, MIREL_SK_DEBUGSIG, "CapEnabled", kFlag, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(CapType, MIREL_SK_DEBUGSIG, "CapType", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(CapWNAmp, MIREL_SK_DEBUGSIG, "CapWNAmp", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(CapSinAmp, MIREL_SK_DEBUGSIG, "CapSinAmp", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(CapSinFreq, MIREL_SK_DEBUGSIG, "CapSinFreq", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(CapChirpAmp, MIREL_SK_DEBUGSIG, "CapChirpAmp", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(CapChirpStart, MIREL_SK_DEBUGSIG, "CapChirpStart", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(CapChirpEnd, MIREL_SK_DEBUGSIG, "CapChirpEnd", kDword, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(CapChirpCycle, MIREL_SK_DEBUGSIG, "CapChirpCycle", kFloat, 4, NONE, kByDriver, kSettingNone, 0, "") \
    /* Config\SoftOffHook: the off-hook-during-ring detector */                                     \
    X(SpikeBetaK, MIREL_SK_SOFTOFFHOOK, "SpikeBetaK", kFloatBits, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(ThresholdBetaK, MIREL_SK_SOFTOFFHOOK, "ThresholdBetaK", kFloatBits, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(ThresholdFactor, MIREL_SK_SOFTOFFHOOK, "ThresholdFactor", kFloatBits, 4, NONE, kByDriver, kSettingNone, 0, "") \
    X(EnableSoftRingDetector, MIREL_SK_SOFTOFFHOOK, "EnableSoftRingDetector", kFlag, 4, NONE, kByDriver, kSettingNone, 0, "") \
    /* Config\EC: the line echo canceller and its voice-activity detector */                       \
    MIREL_EC_SETTINGS(X, , MIREL_SK_EC, kByDriver)                                                  \
    /* Config\EcSaved: a saved copy of the same values; only the accessor uses it */               \
    MIREL_EC_SETTINGS(X, Saved, MIREL_SK_ECSAVED, kSettingNone)                                     \
    /* Config\ECTester: the echo canceller's quality tester */                                      \
    X(ShapeTestEnable, MIREL_SK_ECTESTER, "ShapeTestEnable", kFlag, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(WhiteNoiseTestEnable, MIREL_SK_ECTESTER, "WhiteNoiseTestEnable", kFlag, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(EnergyMeasurementDuration, MIREL_SK_ECTESTER, "EnergyMeasurementDuration", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(NumOfFirstLeftTaps, MIREL_SK_ECTESTER, "NumOfFirstLeftTaps", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(NumOfSecondLeftTaps, MIREL_SK_ECTESTER, "NumOfSecondLeftTaps", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(NumOfFirstRightTaps, MIREL_SK_ECTESTER, "NumOfFirstRightTaps", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(NumOfSecondRightTaps, MIREL_SK_ECTESTER, "NumOfSecondRightTaps", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(mSecBetweenRetrains, MIREL_SK_ECTESTER, "mSecBetweenRetrains", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(numOfMaxRetrains, MIREL_SK_ECTESTER, "numOfMaxRetrains", kDword, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(TapsFirstRatioThreshold, MIREL_SK_ECTESTER, "TapsFirstRatioThreshold", kFloat, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(TapsSecondRatioThreshold, MIREL_SK_ECTESTER, "TapsSecondRatioThreshold", kFloat, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(TapsAbsEnergyThreshold, MIREL_SK_ECTESTER, "TapsAbsEnergyThreshold", kFloat, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    X(WhiteNoiseEnergyThreshold, MIREL_SK_ECTESTER, "WhiteNoiseEnergyThreshold", kFloat, 4, GETSET, kByDriver, kSettingNone, 0, "") \
    /* Recorder: the call recorder */                                                               \
    X(Directory, MIREL_SK_RECORDER, "Directory", kString, 260, GETSET, kByRecorder | kByMonitor, kByMonitor, 0, "") \
    X(AutomationMode, MIREL_SK_RECORDER, "AutomationMode", kDword, 4, GETSET, kByRecorder | kByMonitor, kByMonitor, 0, "") \
    X(DontStartDiskSpaceThreshold, MIREL_SK_RECORDER, "DontStartDiskSpaceThreshold", kDword, 4, GETSET, kByRecorder | kByMonitor, kByMonitor, 20000000, "") \
    X(StopDiskSpaceThreshold, MIREL_SK_RECORDER, "StopDiskSpaceThreshold", kDword, 4, GETSET, kByRecorder | kByMonitor, kByMonitor, 10000000, "") \
    /* the translation switch of the translation module */                                         \
    X(DisableTranslation, MIREL_SK_TRANSLATION, "DisableTranslation", kFlag, 4, NONE, kByAgent | kByMonitor, kSettingNone, 0, "")

// The fifteen echo-canceller values, once for Config\EC and once for
// Config\EcSaved (whose accessor names take "Saved").
#define MIREL_EC_SETTINGS(X, P, SK, R)                                                              \
    X(P##ECEnable, SK, "ECEnable", kFlag, 4, GETSET, R, kSettingNone, 0, "")                      \
    X(P##EnableWhiteNoiseTrain, SK, "EnableWhiteNoiseTrain", kFlag, 4, GETSET, R, kSettingNone, 0, "") \
    X(P##EchoDelay, SK, "EchoDelay", kDword, 4, GETSET, R, kSettingNone, 0, "")                   \
    X(P##EchoLength, SK, "EchoLength", kDword, 4, GETSET, R, kSettingNone, 0, "")                 \
    X(P##FastUpdateDuration, SK, "FastUpdateDuration", kDword, 4, GETSET, R, kSettingNone, 0, "") \
    X(P##SlowUpdateDuration, SK, "SlowUpdateDuration", kDword, 4, GETSET, R, kSettingNone, 0, "") \
    X(P##FastBetaFactor, SK, "FastBetaFactor", kFloat, 4, GETSET, R, kSettingNone, 0, "")         \
    X(P##FastDecayFactor, SK, "FastDecayFactor", kFloat, 4, GETSET, R, kSettingNone, 0, "")       \
    X(P##SlowBetaFactor, SK, "SlowBetaFactor", kFloat, 4, GETSET, R, kSettingNone, 0, "")         \
    X(P##SlowDecayFactor, SK, "SlowDecayFactor", kFloat, 4, GETSET, R, kSettingNone, 0, "")       \
    X(P##FdTrackBetaFactor, SK, "FdTrackBetaFactor", kFloat, 4, GETSET, R, kSettingNone, 0, "")   \
    X(P##VadDoubleTalkThreshold, SK, "VadDoubleTalkThreshold", kFloat, 4, GETSET, R, kSettingNone, 0, "") \
    X(P##VadEnergyThreshold, SK, "VadEnergyThreshold", kFloat, 4, GETSET, R, kSettingNone, 0, "") \
    X(P##VadTxHistoryLen, SK, "VadTxHistoryLen", kDword, 4, GETSET, R, kSettingNone, 0, "")       \
    X(P##VadRxHistoryLen, SK, "VadRxHistoryLen", kDword, 4, GETSET, R, kSettingNone, 0, "")
// clang-format on

// One row of the table.
struct AdapterSetting {
    const char* subkey;  // "" for a value of the adapter key itself
    const char* name;
    AdapterSettingType type;
    uint32_t size;  // bytes of data (strings: the longest text every reader takes)
    uint8_t access;
    uint16_t readers;
    uint16_t writers;
    DWORD defaultDword;       // what readers take when a DWORD or flag is absent
    const char* defaultText;  // the same for a text
    const char* id;           // the accessor's name (Get<id>, Set<id>)
};

enum class AdapterSettingId : uint16_t {
#define MIREL_SETTING_ID(id, ...) id,
    MIREL_ADAPTER_SETTINGS(MIREL_SETTING_ID)
#undef MIREL_SETTING_ID
        Count
};

// Every row, in the table's order.
std::span<const AdapterSetting> AdapterSettings();
const AdapterSetting& GetAdapterSetting(AdapterSettingId id);
// The row of a value (subkey and name compared without regard to case, as
// the registry does), nullptr when the table has none.
const AdapterSetting* FindAdapterSetting(std::string_view subkey, std::string_view name);

// The registry type writers store; kFloatBits values may also be REG_DWORD.
DWORD AdapterSettingRegType(AdapterSettingType type);

// The path of a value's key relative to HKEY_LOCAL_MACHINE: the adapter key,
// "\" and the subkey (the adapter key alone for a root value).
std::string AdapterSettingPath(const char* adapterKey, const AdapterSetting& setting);

// Readers. An empty or null adapter key reads nothing and gives the default.
// DWORD (any type of at most 4 bytes, shorter ones zero-extended): the value,
// or the row's default.
DWORD ReadSettingDword(const char* adapterKey, AdapterSettingId id);
// The same with a default of the caller's own.
DWORD ReadSettingDwordOr(const char* adapterKey, AdapterSettingId id, DWORD defaultValue);
// A text of at most limit characters (0: the row's size; room is left for a
// stored terminator); false and the row's default text when it is absent or
// longer.
bool ReadSettingText(const char* adapterKey, AdapterSettingId id, std::string* text,
                     DWORD limit = 0);
// 4 bytes as a single; 0.0 when absent or of another size.
float ReadSettingFloat(const char* adapterKey, AdapterSettingId id);
// Up to size bytes into a zeroed buffer of size bytes; the bytes read (0 when
// absent or longer than size).
DWORD ReadSettingBytes(const char* adapterKey, AdapterSettingId id, BYTE* buffer, DWORD size);

// Writers (the subkey is created when missing); false when nothing was
// stored (no adapter key, a registry error).
bool WriteSettingDword(const char* adapterKey, AdapterSettingId id, DWORD value);
// REG_SZ of the text's characters without a terminator.
bool WriteSettingText(const char* adapterKey, AdapterSettingId id, std::string_view text);
bool WriteSettingFloat(const char* adapterKey, AdapterSettingId id, float value);
bool WriteSettingBytes(const char* adapterKey, AdapterSettingId id, const BYTE* data, DWORD size);

// What is wrong with the adapter's SoftPhoneType as its readers take it (at
// most 8 bytes of any type, zeros after what is stored), for a person: ""
// when it is absent or its check holds; else how it is stored ("is text
// (REG_SZ), not 8 bytes (REG_BINARY)", "holds 12 bytes, not 8") or that its
// check byte does not match, with its bytes.
std::string SoftPhoneTypeProblem(const char* adapterKey);
// Says it once (RegistrySayProblem) with where the value is, what the
// program does instead, and how to set it again; nothing when it is sound.
void SaySoftPhoneTypeProblem(const char* adapterKey, const std::string& instead);

// The adapter key of the first adapter of the class, where the General page
// writes DoNotTranslate and the agent's softphone client reads it.
inline constexpr const char* kFirstAdapterSoftwareKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{55280429-413E-460F-A31A-E19314823119}\\0000";
