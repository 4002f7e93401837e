/*
 * Drives both loads of the telephony settings against a temporary registry and checks what reaches
 * the state machine. A test imports .reg text, runs a load through a wrapper whose machine is a
 * RecordingMachine, and compares the recorded calls, one line of text per call, in order. Effects
 * outside the machine are checked separately: the card's fields, the calls on the card, the
 * observer's list of signal-processing groups and the captured trace lines. Imports add to what
 * the registry already holds, so a test that loads twice sees the earlier values unless it
 * overwrites or deletes them.
 */
#include "drivers/jxusbvip/hwcard/voip_settings_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/hwcard/recording_state_machine.h"
#include "platform/kernel/unicode_string.h"
#include "platform/win32/reg_file.h"
#include "platform/win32/registry_test_support.h"

namespace mirel::hwcard_test {
namespace {

// The native form of the key, as the loader takes it. It must name the same key as kKey, or the
// imports land where the load does not look.
constexpr char16_t kRoot[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    u"{55280429-413E-460F-A31A-E19314823119}\\0000";
// The same key in the form a .reg section header needs, with the hive spelled out.
const std::string kKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    "{55280429-413E-460F-A31A-E19314823119}\\0000";

// The section header of a key below the adapter's root ("" for the root).
std::string Key(const std::string& sub) {
    // The leading newline ends whatever value line came before, so sections can be joined with
    // plain +. An empty sub adds no backslash, since the root's path must not end in one.
    return "\n[" + kKey + (sub.empty() ? "" : "\\" + sub) + "]\n";
}

// Puts the text between quotes without escaping, so it must hold no quote or backslash of its own.
std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// A REG_SZ value of text stored without a terminating NUL.
std::string Unterminated(const std::string& text) {
    // hex(1) gives the raw bytes of a REG_SZ, which is the way to store one without the NUL that a
    // quoted value would get.
    std::string out = "hex(1):";
    // Each character becomes its code and a zero high byte, little-endian UTF-16: "7" gives 37,00,
    // so 80 characters give 160 bytes. That holds for ASCII text only.
    for (size_t i = 0; i < text.size(); ++i)
        out += Format("%s%02x,00", i ? "," : "", static_cast<unsigned char>(text[i]));
    return out;
}

// Filled by RecordSignalGroup, which ignores its context pointer and so needs a variable at
// namespace scope. SetUp empties it, so entries of one test do not show up in the next.
std::vector<std::string> SignalGroups;

void RecordSignalGroup(void*, VoipSpGroup group, PCUNICODE_STRING, ULONG ringGenFreq, ECParams*) {
    // Indexed by the enumerator's value, so the order must follow VoipSpGroup; a group added there
    // needs a name here, or the index runs past the end.
    static const char* const names[] = {"EC", "ECTester", "DebugSig", "CallerID", "SoftOffHook"};
    SignalGroups.push_back(Format("%s %u", names[static_cast<ULONG>(group)], ringGenFreq));
}

// Sets up a wrapper with a recording machine, a recording card and fresh card fields for each
// test. The registry starts without settings; a test imports what it needs before it loads.
class LoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wrapper.SetProbeSend(nullptr);
        // The machine is made inside Create, so Last() can be asked for it only afterwards. If the
        // assertion fails, gtest does not run the test body, which would use a null sm.
        ASSERT_TRUE(wrapper.Create(nullptr));
        sm = RecordingMachine::Last();
        target.wrapper = &wrapper;
        target.card = &card;
        target.fields = &fields;
        target.spGroups = &RecordSignalGroup;
        SignalGroups.clear();
        // The UNICODE_STRING points at kRoot and copies nothing; the array is static and outlives
        // it.
        RtlInitUnicodeString(&root, kRoot);
    }

    // Adds the header line that the format requires and merges the body into the store. A failed
    // assertion here ends only this helper: the test is marked as failed but carries on.
    void Import(const std::string& body) {
        mirel::registry::RegFileError error;
        ASSERT_EQ(mirel::registry::ImportRegFile(
                      reg.store(), "Windows Registry Editor Version 5.00\n" + body, &error),
                  0u)
            << error.line << ": " << error.message;
    }

    std::vector<std::string> Full() {
        // Dropping the earlier calls first means the returned list holds this load alone, so tests
        // may index it or compare it as a whole.
        sm->Clear();
        LoadRegistryVoipParams(target, &root, nullptr);
        return sm->Calls();
    }
    std::vector<std::string> Partial() {
        sm->Clear();
        PartialyLoadRegistryVoipParams(target, &root, nullptr);
        return sm->Calls();
    }

    // Declared first, so it is built before the wrapper and the card and destroyed after them.
    mirel::registry::TempRegistry reg;
    VoIPSMWrapper wrapper{&RecordingMachine::Create};
    RecordingMachine* sm = nullptr;
    RecordingCard card;
    VoipCardRegistryFields fields;
    VoipSettingsTarget target;
    UNICODE_STRING root{};
};

// The calls expected from the telephony groups with the default settings file, in the order of
// handing over. Floats are written as their IEEE 754 bits, so the comparison is exact: c25c0000 is
// -55, c0a00000 is -5 and 3f800000 is 1. Keys lists character codes: 42 is '*', 35 is '#', 49 is
// '1'.
const std::vector<std::string> kDefaults = {
    "PSTNParams mode=0 trigger=2 number=",
    "VOIPParams mode=0 trigger=2 number=",
    "TollBypass timeout=0 pin=",
    "VoipModeIsDefault 0",
    "DummyLoad 0",
    "CIDByDummyBit 0",
    "LineConfirm 150",
    "SwapTimer 1 10",
    "CallFwEnDetector 60 0 c25c0000 c0a00000",
    "DtmfGen 150 100 30000 2000 4000 c0800000",
    "HardwareType 99",
    "OffhookTime 100",
    "AmpPeak 4000",
    "Attenuation 3f800000",
    "Keys 42 35 49 35 35 35 50",
};
const char kDefaultEc[] =
    "EC 1 0 96 1070 9600 0 3e4ccccd 3f7ff972 2f71e47f 3f7fc505 2dafebff vad 3e800000 48742400 16 "
    "16";
const char kDefaultTester[] = "ECTester 1 0 c0200000 3fc00000 c2480000 40a00000 1000 2 0 8 7 16 15";
const char kDefaultDebugSig[] =
    "DebugSig cap 1000 1325 1961 2 40800000 10000 10000 10000 0 ply 1000 1325 1961 2 40800000 "
    "10000 10000 10000 0 mode 0 digit 49";
const char kDefaultCallerId[] = "CallerID 0 5000 3000 2000 number= name=";
// The first three numbers are the bits of 0.7, 0.85 and 0.87. The 25 is not from
// Config\SoftOffHook: it is RingGenFreq of Config\General.
const char kDefaultSoftOffHook[] = "SoftOffHook 3f333333 3f59999a 3f5eb852 25 1";

// Takes its first list by value, so kDefaults itself stays unchanged.
std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(LoaderTest, TheDefaultSettingsFileHandsOverEveryGroupInOrder) {
    // The test reads the real settings file from the source tree, so it fails at once when this
    // variable is not set.
    const char* source = std::getenv("MIREL_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::ifstream file(std::string(source) + "/config/default-settings.reg");
    ASSERT_TRUE(file.good());
    std::stringstream text;
    text << file.rdbuf();
    mirel::registry::RegFileError error;
    ASSERT_EQ(mirel::registry::ImportRegFile(reg.store(), text.str(), &error), 0u)
        << error.line << ": " << error.message;

    // Zeros differ both from the initial values and from the expected 1 and 20, so the checks
    // below pass only if the load wrote the fields.
    fields.directRing = 0;
    fields.directRingHalfPeriodMs = 0;
    std::vector<std::string> lines;
    // The sink writes into a local vector by reference, so it must be taken out before the vector
    // goes out of scope.
    mirel::trace::SetCaptureSink([&](const char* line) { lines.push_back(line); });
    EXPECT_EQ(Full(), Joined(kDefaults, {kDefaultEc, kDefaultTester, kDefaultDebugSig,
                                         kDefaultCallerId, kDefaultSoftOffHook}));
    mirel::trace::SetCaptureSink(nullptr);
    for (const char* expected :
         {"VoIPHWCard: LoadRegistryVoipParams()",
          "VoIPHWCard: HKEY_VIP_CONFIG_GENERAL_OFFHOOK_TIME,  Status: 0",
          "VoIPHWCard: HKEY_VIP_CONFIG_GENERAL_CID_CIRCUIT_CONTROLLED_BY_DUMMY_BIT_ONLY,  Status: "
          "0",
          "VoIPHWCard: Voip TBParams.Timeout: 0", "VoIPHWCard: Set HW Type as 99",
          "VoIPHWCard: Direct Ring (if supported) with 25 freq.", "VoIPHWCard: SwitchKey: ##"}) {
        // rfind with position 0 tests for a prefix. Neither the order of the trace lines nor
        // further lines among them matter here.
        EXPECT_NE(
            std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.rfind(expected, 0) == 0; }),
            lines.end())
            << expected;
    }
    EXPECT_EQ(SignalGroups, (std::vector<std::string>{"EC 25", "ECTester 25", "DebugSig 25",
                                                      "CallerID 25", "SoftOffHook 25"}));
    EXPECT_STREQ(fields.softwareVersion, "1.0.0");
    EXPECT_EQ(fields.directRing, 1u);
    // Half of one period at 25 Hz: 1000 / (2 * 25) = 20 ms.
    EXPECT_EQ(fields.directRingHalfPeriodMs, 20u);
    EXPECT_EQ(card.calls, std::vector<std::string>{"PrintSoftwareVersion"});

    // The partial load: the same groups without the root, Config\SoftOffHook
    // first of the signal-processing groups.
    SignalGroups.clear();
    // Emptied so that the check after the partial load shows that it does not print the version
    // again.
    card.calls.clear();
    EXPECT_EQ(Partial(), Joined(kDefaults, {kDefaultSoftOffHook, kDefaultEc, kDefaultTester,
                                            kDefaultDebugSig, kDefaultCallerId}));
    EXPECT_EQ(SignalGroups, (std::vector<std::string>{"SoftOffHook 25", "EC 25", "ECTester 25",
                                                      "DebugSig 25", "CallerID 25"}));
    EXPECT_TRUE(card.calls.empty());
}

TEST_F(LoaderTest, ReadKinds) {
    Import(Key("Config\\General") +
           // D: a 4-byte binary value is copied but counts as failed.
           "\"CIDCircuitControlledByDummyBitOnly\"=hex:01,00,00,00\n"
           // D: a DWORD of 8 bytes is refused.
           "\"VoipModeIsDefault\"=hex(4):01,00,00,00,00,00,00,00\n"
           // D: a 2-byte DWORD is taken.
           "\"OffhookTime\"=hex(4):2c,01\n"
           // R4: any 4-byte value; a DWORD will do.
           "\"PlaybackAttenuation\"=dword:3f000000\n"
           // S: only string values.
           "\"SendKey\"=hex:23,00\n"
           "\"HoldKeySequence\"=\"#3\"\n" +
           Key("Config\\IVR\\Pstn") +
           // 10 digits stored without a terminating NUL.
           "\"PhoneNumber\"=hex(1):30,00,31,00,32,00,33,00,34,00,35,00,36,00,37,00,38,00,39,00\n"
           "\"Mode\"=dword:00000002\n" +
           Key("Config\\IVR") + "\"Pin\"=\"4321\"\n\"TimeOut\"=dword:0000001e\n");
    // The 4 bytes of the binary flag do not count, so CIDByDummyBit is 0, and the 8-byte DWORD
    // leaves no VoipModeIsDefault call. The bytes 2c,01 are 0x012c, or 300. The binary SendKey
    // gives 0, while "#3" fills the next two places with 35 and 51. Config\IVR\Voip was not
    // imported, so there is no VOIPParams line.
    const std::vector<std::string> expected = {
        "PSTNParams mode=2 trigger=0 number=0123456789",
        "TollBypass timeout=30 pin=4321",
        "CIDByDummyBit 0",
        "OffhookTime 300",
        "Attenuation 3f000000",
        "Keys 0 35 51 0 0 0 0",
    };
    EXPECT_EQ(Full(), expected);
}

TEST_F(LoaderTest, GroupsAreHandedOverWholeOrNotAtAll) {
    Import(Key("Config\\General") +
           "\"IdleTimeoutForCallFw\"=dword:0000001e\n"
           "\"EnergyThresholdForCaptureCallFw\"=hex:00,00,5c,c2\n"
           "\"DtmfGenCycle\"=dword:00000064\n\"SilenceBetweenDtmfs\"=dword:00000064\n"
           "\"SilenceDtmfPeriod\"=dword:000003e8\n\"SilenceBeforeDtmfs\"=dword:000003e8\n"
           "\"DtmfHighSinusAmp\"=dword:00004e20\n"
           "\"SwapDetectorTimerIntervalInMin\"=dword:00000005\n"
           "\"HoldKeySequence\"=\"#1\"\n\"ConferenceKeySequence\"=\"\"\n" +
           Key("Config\\IVR\\Pstn") + "\"Trigger\"=dword:00000003\n");
    // No playback threshold: no energy-detector record; no low-group level:
    // no DTMF record; no VoIP key: no VoIP trigger record. Values that are
    // missing are not handed over, except the fixed ones.
    const std::vector<std::string> expected = {
        "PSTNParams mode=0 trigger=3 number=",
        "TollBypass timeout=0 pin=",  // Config\IVR exists as the parent of Pstn
        "CIDByDummyBit 0",
        "SwapTimer 0 5",
        "Keys 0 35 49 0 0 0 0",
    };
    EXPECT_EQ(Full(), expected);
    EXPECT_STREQ(fields.softwareVersion, "0.0.0");  // no root value: kept

    // With the last values present both records go.
    Import(Key("Config\\General") +
           "\"EnergyThresholdForPlaybackCallFw\"=hex:00,00,a0,c0\n"
           "\"DtmfLowSinusAmpRel\"=hex:00,00,00,00\n");
    // The partial load is enough, since both records come from Config\General. The import added to
    // that key, so the values from the first import still count.
    const std::vector<std::string> calls = Partial();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "CallFwEnDetector 30 0 c25c0000 c0a00000"),
              calls.end());
    // A level of 0 counts as present: the record goes out with 00000000 in its last place. What
    // holds a record back is a missing value, not a zero one.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "DtmfGen 100 100 20000 1000 1000 00000000"),
              calls.end());
}

TEST_F(LoaderTest, FloatsThatAreNotFiniteOrAbsurdKeepThePreviousSetting) {
    // Hands over 0.5 first, so that there is a previous setting to keep.
    Import(Key("Config\\General") + "\"PlaybackAttenuation\"=dword:3f000000\n");
    std::vector<std::string> calls = Full();
    ASSERT_NE(std::find(calls.begin(), calls.end(), "Attenuation 3f000000"), calls.end());
    // 2.1e38, +infinity, NaN, -1e7: each refused with a trace line, so the
    // state machine keeps 0.5; the energy-detector record is not handed over.
    const char* const refused[] = {"00,00,1f,7f", "00,00,80,7f", "00,00,c0,7f", "80,96,18,cb"};
    // Little-endian bytes of the floats: 80,96,18,cb is cb189680, or -10000000. The limit
    // therefore applies to the magnitude, while ordinary negative values such as -55 pass.
    for (const char* bytes : refused) {
        Import(Key("Config\\General") + "\"PlaybackAttenuation\"=hex:" + bytes +
               "\n\"IdleTimeoutForCallFw\"=dword:0000001e\n"
               "\"EnergyThresholdForCaptureCallFw\"=hex:" +
               bytes + "\n\"EnergyThresholdForPlaybackCallFw\"=hex:00,00,a0,c0\n");
        std::vector<std::string> lines;
        mirel::trace::SetCaptureSink([&](const char* line) { lines.push_back(line); });
        calls = Partial();
        mirel::trace::SetCaptureSink(nullptr);
        for (const std::string& call : calls) {
            EXPECT_EQ(call.rfind("Attenuation", 0), std::string::npos) << bytes << ": " << call;
            EXPECT_EQ(call.rfind("CallFwEnDetector", 0), std::string::npos)
                << bytes << ": " << call;
        }
        int reported = 0;
        for (const std::string& line : lines) {
            reported += line.find("is not a finite number up to 1000000") != std::string::npos;
        }
        // One report for PlaybackAttenuation and one for the capture threshold, which carry the
        // same bytes. The playback threshold is a valid -5, yet its record is held back with the
        // other.
        EXPECT_EQ(reported, 2) << bytes;
    }
}

TEST_F(LoaderTest, RingGenerator) {
    struct Case {
        const char* values;
        ULONG halfPeriod;
        ULONG directRing;
    };
    // The half period is 1000 / (2 * frequency), rounded down: 25 gives 20, 15 gives 33 and 50
    // gives 10. 14 and 51 lie just outside the accepted range and change nothing. RingGenBySLIC is
    // inverted: 0 gives directRing 1, and a nonzero value such as 7 gives 0. The 99 and 7 are the
    // marks set before each load, so they mean that the field was not written.
    const Case cases[] = {
        {"\"RingGenFreq\"=dword:00000019\n", 20, 7},
        {"\"RingGenFreq\"=dword:0000000f\n", 33, 7},
        {"\"RingGenFreq\"=dword:00000032\n", 10, 7},
        {"\"RingGenFreq\"=dword:0000000e\n", 99, 7},
        {"\"RingGenFreq\"=dword:00000033\n", 99, 7},
        {"\"RingGenBySLIC\"=dword:00000000\n", 99, 1},
        {"\"RingGenBySLIC\"=dword:00000007\n", 99, 0},
    };
    for (const Case& c : cases) {
        // The section with the minus sign deletes the adapter's key with everything below it;
        // otherwise the value of an earlier case would still be read in the later ones.
        Import("\n[-" + kKey + "]\n" + Key("Config\\General") + c.values);
        fields.directRingHalfPeriodMs = 99;
        fields.directRing = 7;
        Full();
        EXPECT_EQ(fields.directRingHalfPeriodMs, c.halfPeriod) << c.values;
        EXPECT_EQ(fields.directRing, c.directRing) << c.values;
    }
    // Without a state machine the card's fields are still written.
    wrapper.Cleanup();
    Import(Key("Config\\General") + "\"RingGenFreq\"=dword:00000014\n");
    // Called directly, because Full() would go through sm after the wrapper has given up its
    // machine.
    LoadRegistryVoipParams(target, &root, nullptr);
    EXPECT_EQ(fields.directRingHalfPeriodMs, 25u);
}

TEST_F(LoaderTest, TextsThatDoNotFitKeepThePreviousSettings) {
    const std::string number79(79, '7');
    const std::string number80(80, '8');
    Import(Key("") + "\"SWVersion\"=\"2.1.0\"\n" + Key("Config\\IVR\\Pstn") +
           "\"PhoneNumber\"=" + Quoted(number79) + "\n" + Key("Config\\IVR\\Voip") +
           "\"PhoneNumber\"=" + Unterminated(number80) + "\n" + Key("Config\\IVR") +
           "\"Pin\"=\"2468\"\n" + Key("Config\\General") + "\"SendKey\"=\"#\"\n");
    std::vector<std::string> calls = Full();
    // 79 characters and the NUL fill the 160 bytes exactly; 80 without one do
    // too (the same 80 with a NUL do not).
    EXPECT_EQ(calls[0], "PSTNParams mode=0 trigger=0 number=" + number79);
    EXPECT_EQ(calls[1], "VOIPParams mode=0 trigger=0 number=" + number80);
    EXPECT_EQ(calls[2], "TollBypass timeout=0 pin=2468");
    // Keys ends the list because the keys of the signal-processing groups do not exist here. Even
    // SoftOffHook, which fills in defaults for missing values, is skipped when its key cannot be
    // opened.
    EXPECT_EQ(calls.back(), "Keys 35 0 0 0 0 0 0");
    EXPECT_STREQ(fields.softwareVersion, "2.1.0");

    // Longer texts are reported and never handed over as empty ones.
    std::vector<std::string> lines;
    mirel::trace::SetCaptureSink([&](const char* line) { lines.push_back(line); });
    // Overwrites four of the five texts and leaves the VoIP number alone. Forty characters are
    // refused for SWVersion although the field has room for 64, so the text read from the registry
    // has a tighter limit than the field.
    Import(Key("") + "\"SWVersion\"=" + Quoted(std::string(40, 'v')) + "\n" +
           Key("Config\\IVR\\Pstn") + "\"PhoneNumber\"=" + Quoted(number80) + "\n" +
           Key("Config\\IVR") + "\"Pin\"=" + Quoted(std::string(100, '1')) + "\n" +
           Key("Config\\General") + "\"SendKey\"=" + Quoted(std::string(200, '*')) + "\n");
    calls = Full();
    mirel::trace::SetCaptureSink(nullptr);
    for (const std::string& call : calls) {
        EXPECT_EQ(call.rfind("PSTNParams", 0), std::string::npos) << call;
        EXPECT_EQ(call.rfind("TollBypass", 0), std::string::npos) << call;
        EXPECT_EQ(call.rfind("Keys", 0), std::string::npos) << call;
    }
    // The PSTN record is held back, so the VoIP record, which was second before, now comes first.
    EXPECT_EQ(calls[0], "VOIPParams mode=0 trigger=0 number=" + number80);
    EXPECT_STREQ(fields.softwareVersion, "2.1.0");
    int reported = 0;
    for (const std::string& line : lines) {
        reported += line.find("longer than") != std::string::npos;
        EXPECT_EQ(line.find("1111"), std::string::npos) << "the PIN is never traced: " << line;
    }
    // One report each for SWVersion, the PSTN PhoneNumber, Pin and SendKey.
    EXPECT_EQ(reported, 4);
}

TEST_F(LoaderTest, AGroupWhosePathDoesNotFitIsSkipped) {
    Import(Key("Config\\General") + "\"OffhookTime\"=dword:00000032\n");
    // A root of 250 characters: the root itself fits, its groups do not.
    std::u16string longRoot = std::u16string(kRoot) + u"\\";
    // Pads to exactly 250 characters. Even the shortest group path, \Config\EC, adds 10 more and
    // makes 260.
    longRoot.append(250 - longRoot.size(), u'x');
    UNICODE_STRING path;
    // The path points into longRoot, which must therefore stay alive and unchanged until the load
    // is done.
    RtlInitUnicodeString(&path, longRoot.c_str());
    std::vector<std::string> lines;
    mirel::trace::SetCaptureSink([&](const char* line) { lines.push_back(line); });
    sm->Clear();
    // Not run through Full(), which uses the fixture's own root.
    LoadRegistryVoipParams(target, &path, nullptr);
    mirel::trace::SetCaptureSink(nullptr);
    EXPECT_TRUE(sm->Calls().empty());
    int skipped = 0;
    for (const std::string& line : lines) skipped += line.find("does not fit") != std::string::npos;
    EXPECT_EQ(skipped, 9);  // four telephony groups and the five signal-processing groups
    // With the normal root the same registry does give calls, so the empty list above came from
    // the path and not from missing settings.
    EXPECT_EQ(Full(), (std::vector<std::string>{"CIDByDummyBit 0", "OffhookTime 50",
                                                "Keys 0 0 0 0 0 0 0"}));
}

// The signal-processing groups: all or nothing for the first four, the soft
// off-hook group always, with the detector's defaults for what is missing.
TEST_F(LoaderTest, SignalProcessingGroups) {
    const char* source = std::getenv("MIREL_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::ifstream file(std::string(source) + "/config/default-settings.reg");
    std::stringstream defaults;
    defaults << file.rdbuf();
    struct Case {
        const char* what;
        std::string regs;          // imported over the defaults
        std::string expectedCall;  // the group's call, "" for none
        const char* prefix;        // of the group's call
    };
    const std::string name127(127, 'n');
    // The entries are imported over the default file, where "=-" deletes a value, so a case
    // departs from the defaults only in what it names. The 200-character name drops the whole
    // group, while 128 characters without a NUL are cut to 127 to leave room for one; the final
    // 'm' makes the cut visible. In the SoftOffHook case with RingGenFreq 0x14 the fourth number
    // becomes 20.
    const Case cases[] = {
        {"VadTxHistoryLen stored as binary",
         Key("Config\\EC") + "\"VadTxHistoryLen\"=hex:10,00,00,00\n", "", "EC "},
        {"EchoLength missing", Key("Config\\EC") + "\"EchoLength\"=-\n", "", "EC "},
        {"EnableWhiteNoiseTrain read as any 4-byte value",
         Key("Config\\EC") + "\"EnableWhiteNoiseTrain\"=hex:01,00,00,00\n",
         "EC 1 1 96 1070 9600 0 3e4ccccd 3f7ff972 2f71e47f 3f7fc505 2dafebff vad 3e800000 48742400 "
         "16 16",
         "EC "},
        {"numOfMaxRetrains missing", Key("Config\\ECTester") + "\"numOfMaxRetrains\"=-\n", "",
         "ECTester "},
        {"name of 200 characters",
         Key("Config\\CallerID") + "\"CallerIDName\"=\"" + std::string(200, 'x') + "\"\n", "",
         "CallerID "},
        {"name of 127 characters",
         Key("Config\\CallerID") + "\"CallerIDName\"=\"" + name127 + "\"\n",
         "CallerID 0 5000 3000 2000 number= name=" + name127, "CallerID "},
        {"name of 128 characters (256 bytes, no NUL) cut to 127",
         Key("Config\\CallerID") + "\"CallerIDName\"=" + Unterminated(name127 + "m") + "\n",
         "CallerID 0 5000 3000 2000 number= name=" + name127, "CallerID "},
        {"DtmfDigit of two characters", Key("Config\\DebugSig") + "\"DtmfDigit\"=\"12\"\n", "",
         "DebugSig "},
        {"only EnableSoftRingDetector present",
         Key("Config\\SoftOffHook") +
             "\"SpikeBetaK\"=-\n\"ThresholdBetaK\"=-\n\"ThresholdFactor\"=-\n" +
             Key("Config\\General") + "\"RingGenFreq\"=dword:00000014\n",
         "SoftOffHook 3f333333 3f59999a 3f5eb852 20 1", "SoftOffHook "},
        {"zero factors stored as binary arrive bit for bit",
         Key("Config\\SoftOffHook") +
             "\"SpikeBetaK\"=hex:00,00,00,00\n\"EnableSoftRingDetector\"=-\n",
         "SoftOffHook 00000000 3f59999a 3f5eb852 25 1", "SoftOffHook "},
    };
    for (const Case& c : cases) {
        // A new registry for each case, so deletions and overwrites do not carry over. The load is
        // given no store: fresh stands in for the fixture's registry while it lives.
        mirel::registry::TempRegistry fresh;
        mirel::registry::RegFileError error;
        ASSERT_EQ(mirel::registry::ImportRegFile(fresh.store(), defaults.str(), &error), 0u);
        ASSERT_EQ(mirel::registry::ImportRegFile(
                      fresh.store(), "Windows Registry Editor Version 5.00\n" + c.regs, &error),
                  0u)
            << c.what << ": " << error.line << ": " << error.message;
        ECParams out;
        // Fills the record with a pattern so that a write by the load can be told from no write at
        // all.
        std::memset(&out, 0xA5, sizeof out);
        const ECParams untouched = out;
        sm->Clear();
        // Called directly because Full() passes no ECParams to fill.
        LoadRegistryVoipParams(target, &root, &out);
        std::string call;
        for (const std::string& line : sm->Calls()) {
            // The blank at the end of the prefix matters: "EC " does not match a line that starts
            // with "ECTester".
            if (line.rfind(c.prefix, 0) == 0) call = line;
        }
        EXPECT_EQ(call, c.expectedCall) << c.what;
        if (std::string(c.prefix) == "EC ") {
            // The caller's record must be changed exactly when the group was handed over, so a
            // refused EC group leaves the pattern intact.
            EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out) == 0, c.expectedCall.empty())
                << c.what;
        }
    }
}

}  // namespace
}  // namespace mirel::hwcard_test
