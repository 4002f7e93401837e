// The VoIP card on a recording state machine: properties, wake events,
// streams (with the tick notifying while streams close), the ring edges and
// the registry readers.
#include "drivers/jxusbvip/hwcard/voip_hw_card.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "drivers/jxusbvip/dsp/test_trace_lines.h"
#include "drivers/jxusbvip/hwcard/recording_state_machine.h"
#include "platform/clock/clock.h"
#include "platform/kernel/unicode_string.h"
#include "platform/win32/reg_file.h"
#include "platform/win32/registry_test_support.h"

namespace {

using mirel::hwcard_test::RecordingMachine;

class Card : public ::testing::Test {
  protected:
    void SetUp() override {
        mirel::clock::UseVirtual(0);
        card_ = std::make_unique<cVoIPHWCard>(&RecordingMachine::Create);
        card_->pWrapper->SetProbeSend(nullptr);
        ASSERT_TRUE(card_->pWrapper->Create(&card_->HWCard));
        sm_ = RecordingMachine::Last();
        sm_->Clear();
    }
    void TearDown() override {
        card_.reset();
        mirel::clock::UseReal();
    }
    std::unique_ptr<cVoIPHWCard> card_;
    RecordingMachine* sm_ = nullptr;
};

TEST_F(Card, ConstructionFillsTheCallbackTable) {
    const HWCardInterface& hw = card_->HWCard;
    EXPECT_EQ(hw.pHWContext, HWCard_Context(card_.get()));
    EXPECT_EQ(hw.pIoContext, &card_->m_IoHandler);
    EXPECT_NE(hw.HW_GetProperty, nullptr);
    EXPECT_EQ(hw.dwCaps, kHwCapsUsbAdapter);
    EXPECT_EQ(hw.bEnableCallRecorder, 1u);
    EXPECT_EQ(hw.bDisableSwapDetection, 0u);
    // The state machine reads the properties through the table.
    EXPECT_EQ(hw.HW_GetProperty(hw.pHWContext, kHwPropMask), 0x0Fu);
    EXPECT_STREQ(card_->m_Registry.softwareVersion, "0.0.0");
    EXPECT_EQ(card_->m_Registry.directRing, 1u);
    EXPECT_EQ(card_->m_Registry.directRingHalfPeriodMs, 20u);
    // The audio stream interface is the card.
    AudioStreamInterface* streams = card_.get();
    EXPECT_EQ(streams->OpenStream(kAudioUnitSoftphone, 7, 8000, 1, 1, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(card_->StreamCount(), 1u);
}

TEST_F(Card, PropertiesAndWakeEvents) {
    TestTraceLines trace;
    struct Step {
        const char* what;
        ULONG caps;
        ULONG setId, setValue, setResult;  // setId 99: no SetProperty
        std::vector<ULONG> props;          // properties 0-11 afterwards
        const char* trace;
    };
    const Step steps[] = {
        {"defaults",
         kHwCapsUsbAdapter,
         99,
         0,
         0,
         {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0x6FE, 0x0F},
         nullptr},
        {"wake on ring not available",
         kHwCapsUsbAdapter,
         7,
         1,
         0,
         {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0x6FE, 0x0F},
         "WOR is not SUPPORTED. Could not set the state"},
        {"wake on off-hook not available",
         kHwCapsUsbAdapter,
         8,
         1,
         0,
         {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0x6FE, 0x0F},
         "WOOH is not SUPPORTED. Could not set the state"},
        {"property 9",
         kHwCapsUsbAdapter,
         9,
         5,
         1,
         {1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0x6FE, 0x20F},
         "SetProperty(type - 9, value - 0x5)"},
        {"unknown property",
         kHwCapsUsbAdapter,
         12,
         1,
         0,
         {1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0x6FE, 0x20F},
         nullptr},
        {"both wake events available",
         0x1EFE,
         99,
         0,
         0,
         {1, 1, 1, 1, 0, 1, 1, 0, 0, 1, 0x1EFE, 0x26F},
         nullptr},
        {"wake on ring allowed",
         0x1EFE,
         7,
         1,
         0,
         {1, 1, 1, 1, 0, 1, 1, 1, 0, 1, 0x1EFE, 0x2EF},
         "WOR is enable"},
        {"wake on off-hook allowed",
         0x1EFE,
         8,
         1,
         0,
         {1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0x1EFE, 0x3EF},
         "WOOH is enable"},
        {"wake on ring suppressed",
         0x1EFE,
         7,
         0,
         0,
         {1, 1, 1, 1, 0, 1, 1, 0, 1, 1, 0x1EFE, 0x36F},
         "Empty disabling WakeUp Event"},
        {"property 9 off", 0x1EFE, 9, 0, 1, {1, 1, 1, 1, 0, 1, 1, 0, 1, 0, 0x1EFE, 0x16F}, nullptr},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        trace.Clear();
        card_->HWCard.dwCaps = s.caps;
        if (s.setId != 99) {
            EXPECT_EQ(card_->SetProperty(s.setId, s.setValue), s.setResult);
        }
        std::vector<ULONG> props;
        for (ULONG id = 0; id < 12; ++id) props.push_back(card_->GetProperty(id));
        EXPECT_EQ(props, s.props);
        if (s.trace) {
            EXPECT_TRUE(trace.Has(s.trace));
        }
    }
    EXPECT_EQ(card_->IsWakeUpEventEnabled(3), 0u);
    EXPECT_FALSE(card_->SetWakeUpState(3, true));
    card_->PrintSoftwareVersion();
    EXPECT_TRUE(trace.Has("VoIPHWCard: SOFTWARE VERSION: 0.0.0"));
}

// A card whose pool refuses stream records.
class NoMemoryCard final : public cVoIPHWCard {
  public:
    NoMemoryCard() : cVoIPHWCard(&RecordingMachine::CreateFails) {}

  protected:
    VoIPStream* NewStream() override { return nullptr; }
};

TEST_F(Card, StreamsOpenOnceChangeAndClose) {
    TestTraceLines trace;
    int dummy = 0;
    EXPECT_EQ(card_->OpenStream(kAudioUnitSoftphone, 0x10, 8000, 1, 1, 0, nullptr, &dummy), 0u);
    EXPECT_EQ(card_->OpenStream(kAudioUnitSoftphone, 0x10, 44100, 0, 0, 1, nullptr, nullptr), 0u);
    EXPECT_EQ(card_->StreamCount(), 1u);
    VoIPStream* s = card_->FindStream(0x10);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->m_dwSampleRate, 8000u);  // the first stream's parameters stay
    EXPECT_EQ(s->m_bPlayback, 1u);
    EXPECT_EQ(s->m_pContext, &dummy);
    card_->ReleaseStream(s);
    EXPECT_TRUE(trace.Has("VoIPStream: Stream created with following parameters:"));
    // A format change reaches the state machine, with or without a stream.
    card_->SetStreamFormat(kAudioUnitSoftphone, 0x10, 16000, 1, 1, 0);
    card_->SetStreamFormat(kAudioUnitIvr, 0x20, 11025, 0, 1, 0);
    EXPECT_EQ(sm_->Calls(), (std::vector<std::string>{"SetStreamFormat 1001 16 16000 1",
                                                      "SetStreamFormat 2001 32 11025 0"}));
    card_->SetStreamNotificationInterval(kAudioUnitSoftphone, 0x10, 10);
    s = card_->FindStream(0x10);
    EXPECT_EQ(s->m_dwSampleRate, 16000u);
    EXPECT_EQ(s->m_NotificationInterval, 10u);
    card_->ReleaseStream(s);
    EXPECT_EQ(card_->CloseStream(kAudioUnitSoftphone, 0x10), 0u);
    EXPECT_EQ(card_->CloseStream(kAudioUnitSoftphone, 0x10), 0u);
    EXPECT_EQ(card_->StreamCount(), 0u);
    EXPECT_EQ(card_->FindStream(0x10), nullptr);
    EXPECT_TRUE(trace.Has("CloseStream(10)"));
    // A stream that cannot be allocated is reported to the caller.
    NoMemoryCard poor;
    EXPECT_EQ(poor.OpenStream(kAudioUnitSoftphone, 0x10, 8000, 1, 1, 0, nullptr, nullptr),
              0xC000009Au);
    EXPECT_EQ(poor.StreamCount(), 0u);
}

// What the streams' notifications do: each closes the streams listed for it.
struct Notified {
    cVoIPHWCard* card;
    ULONG_PTR id;
    std::vector<ULONG_PTR> closes;
    int calls = 0;
};
void Notify(PVOID context) {
    auto* n = static_cast<Notified*>(context);
    ++n->calls;
    for (ULONG_PTR id : n->closes) n->card->CloseStream(kAudioUnitSoftphone, id);
}

TEST_F(Card, TheTickNotifiesRunningStreamsAndSurvivesTheirClosing) {
    Notified a{card_.get(), 1, {}}, b{card_.get(), 2, {}}, c{card_.get(), 3, {}};
    for (Notified* n : {&a, &b, &c})
        card_->OpenStream(kAudioUnitSoftphone, n->id, 9600, 1, 1, 0, &Notify, n);
    auto run = [&](ULONG_PTR id) {
        VoIPStream* s = card_->FindStream(id);
        s->m_State = kAudioStreamRun;
        card_->ReleaseStream(s);
    };
    run(1);
    run(3);
    card_->NotifyRunningStreams();
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 0);  // not running
    EXPECT_EQ(c.calls, 1);
    // a's notification closes a itself and c: a is freed when the tick lets
    // go of it, c is not notified any more.
    a.closes = {1, 3};
    card_->NotifyRunningStreams();
    EXPECT_EQ(a.calls, 2);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(card_->StreamCount(), 1u);
    run(2);
    card_->NotifyRunningStreams();
    EXPECT_EQ(b.calls, 1);
    // The card closes what is left.
}

// The audio driver runs and pauses a stream on its own thread (as the
// device's SetStreamState gate does) while the tick walks the streams: the
// tick notifies it only while it runs, and after the last change to running
// the next tick notifies it.
TEST_F(Card, AStreamRunAndPausedWhileTheTickNotifiesIsNotifiedOnlyWhileRunning) {
    Notified a{card_.get(), 1, {}};
    card_->OpenStream(kAudioUnitSoftphone, a.id, 9600, 1, 1, 0, &Notify, &a);
    std::atomic<bool> done{false};
    std::thread control([&] {
        for (int i = 0; i < 2000; ++i) {
            VoIPStream* s = card_->FindStream(a.id);
            s->m_State = i % 2 == 0 ? kAudioStreamRun : kAudioStreamPause;
            card_->ReleaseStream(s);
        }
        done = true;
    });
    while (!done) card_->NotifyRunningStreams();  // the control thread ends by itself
    control.join();
    const int before = a.calls;
    card_->NotifyRunningStreams();  // the last change paused it
    EXPECT_EQ(a.calls, before);
    VoIPStream* s = card_->FindStream(a.id);
    s->m_State = kAudioStreamRun;
    card_->ReleaseStream(s);
    card_->NotifyRunningStreams();
    EXPECT_EQ(a.calls, before + 1);
}

TEST_F(Card, RingEdgesLatchTheRingOnceAndTellTheStateMachine) {
    TestTraceLines trace;
    g_CardChannel.m_Level = 3;
    EXPECT_EQ(card_->GetRingState(), 1u);
    // 50 edges a second: confirmed by the edge 220 ms after the first.
    for (int t = 0; t <= 300; t += 20) {
        card_->OnRingEdge(1);
        EXPECT_EQ(card_->InRing, 1u);
        EXPECT_EQ(card_->GetRingState(), t < 220 ? 1u : 0u) << t;
        mirel::clock::Advance(20'000'000);
    }
    EXPECT_EQ(sm_->Calls(), std::vector<std::string>{"RingDetected"});
    EXPECT_TRUE(trace.Has("VoIPHWCard: InRing"));
    g_CardChannel.m_Level = 0;
    // Without edges the ring goes on until the pause reaches 650 ms.
    mirel::clock::Advance(600'000'000);
    card_->OnRingEdge(0);
    EXPECT_EQ(card_->InRing, 1u);
    mirel::clock::Advance(40'000'000);
    card_->OnRingEdge(0);
    EXPECT_EQ(card_->InRing, 0u);
    // The latch stays until the device's RingStop clears it.
    EXPECT_EQ(card_->GetRingState(), 0u);
    card_->RingLatched = 0;
    EXPECT_EQ(card_->GetRingState(), 1u);
}

constexpr char16_t kRoot[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    u"{55280429-413E-460F-A31A-E19314823119}\\0000";
const std::string kGeneral =
    "Windows Registry Editor Version 5.00\n\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    "{55280429-413E-460F-A31A-E19314823119}\\0000\\Config\\General]\n";

TEST_F(Card, RegistryReadersOfConfigGeneral) {
    mirel::registry::TempRegistry reg;
    UNICODE_STRING root;
    RtlInitUnicodeString(&root, kRoot);
    TestTraceLines trace;
    // No key: nothing read.
    EXPECT_EQ(card_->EnableCallRecorder(&root), 0u);
    EXPECT_TRUE(trace.Has("RegKey->LastError() - "));
    VoipRecordButtonSettings record{7, 7, 7, 7};
    EXPECT_FALSE(card_->LoadRecordButtonSettings(&root, &record));
    EXPECT_EQ(record.ButtonPresent, 7u);
    struct Case {
        const char* values;
        ULONG swap, recorder;
        BOOLEAN all;
        VoipRecordButtonSettings record;
        const char* trace;
    };
    const Case cases[] = {
        {"\"DisableSwapDetection\"=dword:00000001\n\"EnableCallRecorder\"=dword:00000001\n"
         "\"RecordButtonIsImplemented\"=dword:00000001\n\"RecordLedIsImplemented\"=dword:00000001\n"
         "\"RecordLedBlinkOninMS\"=dword:00000300\n\"RecordLedBlinkOffinMS\"=dword:00000200\n",
         1,
         1,
         TRUE,
         {1, 1, 0x300, 0x200},
         "HKEY_VIP_GONFIG_GENERAL_REC_LED_BLINK_OFF - 512"},
        // A missing value stops the record where it is; a missing recorder value is 0.
        {"\"RecordButtonIsImplemented\"=dword:00000001\n\"RecordLedBlinkOninMS\"=dword:00000300\n",
         0,
         0,
         FALSE,
         {1, 7, 7, 7},
         "Could not read HKEY_VIP_GONFIG_GENERAL_REC_LED("},
        // Not a DWORD: not read.
        {"\"EnableCallRecorder\"=\"1\"\n",
         0,
         0,
         FALSE,
         {7, 7, 7, 7},
         "Could not read HKEY_VIP_GONFIG_GENERAL_REC_BUTTON("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        mirel::registry::TempRegistry fresh;
        mirel::registry::RegFileError error;
        ASSERT_EQ(mirel::registry::ImportRegFile(fresh.store(), kGeneral + c.values, &error), 0u)
            << error.message;
        trace.Clear();
        EXPECT_EQ(card_->DisableSwapDetection(&root), c.swap);
        EXPECT_EQ(card_->EnableCallRecorder(&root), c.recorder);
        VoipRecordButtonSettings r{7, 7, 7, 7};
        EXPECT_EQ(card_->LoadRecordButtonSettings(&root, &r), c.all);
        EXPECT_EQ(r.ButtonPresent, c.record.ButtonPresent);
        EXPECT_EQ(r.LedPresent, c.record.LedPresent);
        EXPECT_EQ(r.BlinkOnMs, c.record.BlinkOnMs);
        EXPECT_EQ(r.BlinkOffMs, c.record.BlinkOffMs);
        EXPECT_TRUE(trace.Has(c.trace));
    }
    EXPECT_FALSE(card_->LoadRecordButtonSettings(&root, nullptr));
    // A root too long for the path buffer: nothing is opened.
    std::u16string longRoot(300, u'x');
    UNICODE_STRING tooLong;
    RtlInitUnicodeString(&tooLong, longRoot.c_str());
    trace.Clear();
    EXPECT_EQ(card_->DisableSwapDetection(&tooLong), 0u);
    EXPECT_TRUE(trace.Has("does not fit"));
}

TEST_F(Card, SettingsLoadsRunOneAtATime) {
    // Two clients ask at once, one for a full load and one for a partial
    // load, again and again: each load writes the card's ring settings, and
    // one load runs whole before the next begins (each starts with its name
    // and ends with its key setting, full as characters, partial as numbers).
    mirel::registry::TempRegistry reg;
    mirel::registry::RegFileError error;
    ASSERT_EQ(mirel::registry::ImportRegFile(
                  reg.store(),
                  kGeneral + "\"RingGenFreq\"=dword:00000019\n\"RingGenBySLIC\"=dword:0\n"
                             "\"VoipSwitchSequence\"=\"##\"\n",
                  &error),
              0u)
        << error.message;
    UNICODE_STRING root;
    RtlInitUnicodeString(&root, kRoot);
    TestTraceLines trace;
    constexpr int kLoads = 25;
    std::latch start(2);
    auto loads = [&](bool full) {
        start.arrive_and_wait();
        for (int i = 0; i < kLoads; ++i) {
            if (full)
                card_->LoadRegistryVoipParams(&root);
            else
                card_->PartialyLoadRegistryVoipParams(&root);
        }
    };
    std::thread full(loads, true);
    std::thread partial(loads, false);
    full.join();
    partial.join();
    EXPECT_EQ(card_->m_Registry.directRing, 1u);
    EXPECT_EQ(card_->m_Registry.directRingHalfPeriodMs, 20u);
    std::string order;
    for (const std::string& line : trace.Lines()) {
        if (line.find("VoIPHWCard: LoadRegistryVoipParams()") != std::string::npos) order += 'F';
        if (line.find("VoIPHWCard: PartialyLoadRegistryVoipParams") != std::string::npos)
            order += 'P';
        if (line.find("VoIPHWCard: SwitchKey: ") != std::string::npos)
            order += line.find("SwitchKey: 35 35") != std::string::npos ? 'p' : 'f';
    }
    ASSERT_EQ(order.size(), 4u * kLoads) << order;
    for (size_t i = 0; i < order.size(); i += 2) {
        const std::string load = order.substr(i, 2);
        EXPECT_TRUE(load == "Ff" || load == "Pp") << "at " << i << ": " << order;
    }
}

}  // namespace
