/*
 * Drives a StateMachine against a simulated card and checks its states, its messages to the agent,
 * its hardware calls and its pool use. The fixture records messages, card calls and trace text,
 * and Create drops the messages and calls made during start-up, so a test sees the effects of its
 * own steps. The transition tests are tables: the starting state is written straight into the
 * object's public fields, one method is called, and the resulting state and outputs are compared
 * with the row. The slot test needs no object and reads table positions out of member function
 * pointers. Tests that destroy the state machine themselves must set sm_ to null afterwards.
 */
#include "drivers/jxusbvip/statemachine/state_machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "drivers/jxusbvip/base/trace.h"
#include "platform/clock/clock.h"
#include "protocol/imm_codes.h"
#include "sim/card/sim_card.h"

namespace {

using mirel::sim::SimCard;

// The three fields of an IMM that the tests compare. The defaulted comparison lets whole vectors
// of messages be checked at once, so both the order and the number of messages matter.
struct Msg {
    uint32_t type, message, info;
    bool operator==(const Msg&) const = default;
};

// Owns the card and the recordings, and holds the state machine by raw pointer. TearDown destroys
// the state machine before the members go, so the card interface it was given is still valid
// during its destruction.
class SmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The clock and the pool are set up before a test can create anything.
        mirel::clock::UseVirtual();
        SDAllocMainPool();
        card_.onAgentMessage = [this](const IMM& m) {
            msgs_.push_back({m.Type, m.Message, m.Info});
        };
        card_.onCall = [this](const mirel::sim::CardCall& c) { calls_.push_back(c); };
        // The sink is installed process-wide and captures this fixture, so it also hears state
        // machines created on other cards. TearDown must remove it, or later trace output would be
        // written to a dead object.
        mirel::trace::SetCaptureSink([this](const char* line) { traces_ += line; });
    }
    void TearDown() override {
        // The state machine goes first, while traces_ and the recording callbacks can still take
        // what its destruction emits.
        if (sm_) SM_Destroy(sm_);
        mirel::trace::SetCaptureSink({});
    }
    // Overwrites sm_ without destroying a previous object, so a test that calls it twice must call
    // SM_Destroy in between. The result is null if creation fails. The recorded traces are not
    // cleared here; a test that searches them for absent text clears them itself.
    StateMachine* Create() {
        sm_ = SM_Create(card_.Interface());
        msgs_.clear();
        calls_.clear();
        return sm_;
    }
    // An empty args list matches a call with any arguments, so Called("HW_RingStop") asks only
    // whether the call was made. With arguments given, the whole list must be equal.
    bool Called(const std::string& name, std::vector<uint32_t> args = {}) const {
        for (const auto& c : calls_) {
            if (c.name == name && (args.empty() || c.args == args)) return true;
        }
        return false;
    }

    SimCard card_;
    StateMachine* sm_ = nullptr;
    std::vector<Msg> msgs_;
    std::vector<mirel::sim::CardCall> calls_;
    std::string traces_;
};

// The operation table is the virtual table: slot n is the n-th virtual function.
template <class F>
size_t Slot(F f) {
    // The decoding relies on the Itanium C++ ABI, where a pointer to a member function is two
    // words: the function word and the adjustment of this. A compiler with another layout is
    // stopped here if the size differs.
    static_assert(sizeof(F) == 2 * sizeof(void*));
    uintptr_t words[2];
    std::memcpy(words, &f, sizeof(words));
    // With 8-byte pointers slot 3 lies at offset 24, so the word is 25 and (25 - 1) / 8 gives 3.
    // For a function that is not virtual the word holds a code address and the result means
    // nothing.
    return (words[0] - 1) / sizeof(void*);  // virtual: 1 + offset in the table
}

TEST(StateMachineOpsTest, SlotsAreInTheDocumentedOrder) {
    using O = StateMachineOps;
    // The position in this array is the expected slot. Inserting or moving a virtual function in
    // the interface shifts the ones behind it, and the loop below reports each slot that no longer
    // fits.
    const size_t slots[] = {Slot(&O::SM_OnInterrupt),
                            Slot(&O::SM_GetIncomingEvent),
                            Slot(&O::SM_GetECCoeffs),
                            Slot(&O::SM_RingDetected),
                            Slot(&O::SM_Reserved),
                            Slot(&O::SM_Reposition),
                            Slot(&O::SM_StartPlaybackStream),
                            Slot(&O::SM_StopPlaybackStream),
                            Slot(&O::SM_StopEchoCanceller),
                            Slot(&O::SM_RestartEchoCanceller),
                            Slot(&O::SM_UpdateIVRTriggeredByPSTNParams),
                            Slot(&O::SM_UpdateIVRTriggeredByVOIPParams),
                            Slot(&O::SM_UpdateTollBypassParams),
                            Slot(&O::SM_UpdateCommandKeySequence),
                            Slot(&O::SM_UpdateDtmfGenPrms),
                            Slot(&O::SM_UpdateOffhookTimeLength),
                            Slot(&O::SM_UpdateHardwareType),
                            Slot(&O::SM_SetVOIPModeAsDefault),
                            Slot(&O::SM_SetDummyLoadPolicyDuringVOIPCalls),
                            Slot(&O::SM_SetCIDCircuitControlledByDummyBitOnlyFlag),
                            Slot(&O::SM_SetLineStateConfirmationTimeInMs),
                            Slot(&O::SM_ReportAgentRunning),
                            Slot(&O::SM_SetSwapDetectorTimer),
                            Slot(&O::SM_UpdateCallFwEnDetectorPrm),
                            Slot(&O::SM_SWHookDetectorParams),
                            Slot(&O::SM_UpdateAmpPeakForCallSounds),
                            Slot(&O::SM_UpdateECParameters),
                            Slot(&O::SM_UpdateECTesterParameters),
                            Slot(&O::SM_UpdateCallerIDParams),
                            Slot(&O::SM_UpdateDebugSignalsParameters),
                            Slot(&O::SM_UpdatePlayBackAttenuation),
                            Slot(&O::SM_CaptureData),
                            Slot(&O::SM_PlaybackData),
                            Slot(&O::SM_InitProdTestExtFreqThreshold),
                            Slot(&O::SM_SetStreamFormat),
                            Slot(&O::SM_GetVOIPModeAsDefault),
                            Slot(&O::SM_GetSnapshot),
                            Slot(&O::SM_DestroyFinally)};
    for (size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i) << "slot " << i;
    // The array holds slots 0 to 37, which is 38 entries; the one added is the destructor slot,
    // giving 39.
    EXPECT_EQ(std::size(slots) + 1, static_cast<size_t>(kSmOpsSlots));
    // Slot 38, the deleting destructor, exists only in StateMachine.
    EXPECT_FALSE(std::has_virtual_destructor_v<StateMachineOps>);
    EXPECT_TRUE(std::has_virtual_destructor_v<StateMachine>);
}

TEST_F(SmTest, CreationOnTheSimulatedCardYieldsTheDefaults) {
    ASSERT_NE(Create(), nullptr);
    EXPECT_EQ(sm_->phoneConnection, PC_PSTN);
    EXPECT_EQ(sm_->reportedPhoneConnection, PC_UNKNOWN);
    EXPECT_EQ(sm_->hookState, HS_OffHook);
    EXPECT_EQ(sm_->lineState, LS_PstnLinePresent);
    EXPECT_EQ(sm_->callVoipState, CS_Idle);
    EXPECT_EQ(sm_->callPstnState, CS_Idle);
    EXPECT_EQ(sm_->eIVRState, IVRS_IDLE);
    EXPECT_EQ(sm_->hardwareType, 99u);
    // Hook debounce in ticks: 100 ticks of 10 ms are one second.
    EXPECT_EQ(sm_->globalHookTimeOut, 100u);
    EXPECT_EQ(sm_->globalHwPatchTimeOut, 10u);
    EXPECT_EQ(sm_->uLineStateConfirmationTime, 150u);
    EXPECT_EQ(sm_->uSwapDetectorTimerInterval, 60000u);
    EXPECT_EQ(sm_->bSwapDetectorTimerEnable, 1u);
    EXPECT_EQ(sm_->bSwapDetectionDone, 1u);
    EXPECT_EQ(sm_->silenceDtmfPeriod, 4000u);
    // Counted in 10 ms ticks: 200 are 2 seconds of ringing and 300 are 3 seconds of pause.
    EXPECT_EQ(sm_->numOfInterrupsPerRinging, 200u);
    EXPECT_EQ(sm_->numOfInterrupsBetweenRinging, 300u);
    EXPECT_EQ(sm_->ivrContextOnPlayback, 8u);
    EXPECT_FLOAT_EQ(sm_->playbackAttenuation, 1.0f);
    EXPECT_FLOAT_EQ(sm_->prodTestThresholds.PT_Silence_Energy, -40.0f);
    EXPECT_EQ(sm_->prodTestThresholds.PT_Echo_Response_Start_Freq, 675u);
    for (ULONG rate : sm_->streamRates) EXPECT_EQ(rate, 16000u);
    EXPECT_EQ(sm_->bIVRPermitted, 1u);  // card properties 0-3
    EXPECT_EQ(sm_->bConferenceSplit, 1u);
    EXPECT_EQ(sm_->pHWCardInterface, card_.Interface());
    EXPECT_NE(sm_->pOutgoingImm, nullptr);
    // 96 samples in a 10 ms tick make 9600 samples a second, which is separate from the 16000 that
    // the streams start with.
    EXPECT_EQ(sm_->samplesPerTick, 96u);
    EXPECT_EQ(sm_->audioSampleBufferSize, 19200u);
    EXPECT_EQ(sm_->silentBufferSize, 9600u);
    EXPECT_EQ(sm_->SM_GetVOIPModeAsDefault(), 0u);
    // The signal-processing objects that exist, and the tone buffers made with them.
    EXPECT_NE(sm_->pDtmfDetector, nullptr);
    EXPECT_NE(sm_->pPatternGenerator, nullptr);
    EXPECT_NE(sm_->pCallerID, nullptr);
    EXPECT_NE(sm_->pVoipDialToneBuffer, nullptr);
    EXPECT_NE(sm_->pVoipBusyToneBuffer, nullptr);
    EXPECT_NE(sm_->pUnknownNumberToneBuffer, nullptr);
}

// Every callback the initialisation requires; any one missing fails creation
// with the same trace, and nothing survives.
TEST_F(SmTest, MissingRequiredCallbackFailsCreationAndFreesEverything) {
    using F = HWCardInterface;
    // Each entry clears one pointer in the interface, and the name serves only to label a failure.
    // A callback that becomes a condition for creation needs an entry here.
    const std::vector<std::pair<const char*, void (*)(F&)>> cases = {
        {"HW_GetHookState", [](F& h) { h.HW_GetHookState = nullptr; }},
        {"HW_GetLineState", [](F& h) { h.HW_GetLineState = nullptr; }},
        {"HW_GetPhoneConnection", [](F& h) { h.HW_GetPhoneConnection = nullptr; }},
        {"HW_GetPlaybackPosition", [](F& h) { h.HW_GetPlaybackPosition = nullptr; }},
        {"HW_RingStart", [](F& h) { h.HW_RingStart = nullptr; }},
        {"HW_RingStop", [](F& h) { h.HW_RingStop = nullptr; }},
        {"HW_SetPhoneConnection", [](F& h) { h.HW_SetPhoneConnection = nullptr; }},
        {"HW_SimulateCentralOffice", [](F& h) { h.HW_SimulateCentralOffice = nullptr; }},
        {"HW_SetCIDType1TransmissionMode",
         [](F& h) { h.HW_SetCIDType1TransmissionMode = nullptr; }},
        {"HW_GetProperty", [](F& h) { h.HW_GetProperty = nullptr; }},
        {"HW_SetProperty", [](F& h) { h.HW_SetProperty = nullptr; }},
    };
    // Taken once before the loop, so a block left behind by one case would also show in the cases
    // after it.
    const ULONG poolBefore = SDPoolUse(0);
    const ULONG blocksBefore = SDCountUnfreedBlocks();
    for (const auto& [name, clear] : cases) {
        // A new card for each case, because the cleared pointer would otherwise stay cleared and
        // the next case would fail for the wrong reason.
        SimCard card;
        clear(*card.Interface());
        // Without this the trace of the previous case would satisfy the search below.
        traces_.clear();
        EXPECT_EQ(SM_Create(card.Interface()), nullptr) << name;
        EXPECT_NE(traces_.find("STATE_MACHINE: Empty pointer received !!! SM Init failed."),
                  std::string::npos)
            << name;
        // Creation may have allocated before it found the missing pointer, so both the amount in
        // use and the number of blocks must be back at the start.
        EXPECT_EQ(SDPoolUse(0), poolBefore) << name;
        EXPECT_EQ(SDCountUnfreedBlocks(), blocksBefore) << name;
    }
    // Callbacks the state machine may do without.
    SimCard card;
    // On a full card SM2P_StopRingTone calls HW_RingSequenceEnded even when nothing rings, so the
    // call below would go through a null pointer if the state machine did not test it first.
    card.Interface()->HW_RingSequenceEnded = nullptr;
    card.Interface()->HW_SetSwapSwitch = nullptr;
    StateMachine* sm = SM_Create(card.Interface());
    ASSERT_NE(sm, nullptr);
    sm->SM2P_StopRingTone();  // calls nothing that is missing
    SM_Destroy(sm);
    EXPECT_EQ(SM_Create(nullptr), nullptr);
    EXPECT_EQ(SDPoolUse(0), poolBefore);
}

TEST_F(SmTest, DestructionReturnsThePoolToWhereItWas) {
    const ULONG poolBefore = SDPoolUse(0);
    const ULONG blocksBefore = SDCountUnfreedBlocks();
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(Create(), nullptr);
        // Shows that the object really takes memory from the pool; otherwise the equality after
        // destruction would prove nothing.
        EXPECT_GT(SDPoolUse(0), poolBefore);
        // Half a second of ticks, so that memory taken while running is covered as well as that
        // taken by creation.
        for (int t = 0; t < 50; ++t) sm_->SM_OnInterrupt(HS_OnHook, LS_PstnLinePresent);
        SM_Destroy(sm_);
        sm_ = nullptr;
        EXPECT_EQ(SDPoolUse(0), poolBefore);
        EXPECT_EQ(SDCountUnfreedBlocks(), blocksBefore);
    }
}

TEST_F(SmTest, PlaybackRingIsPrimedWithTheSampleMask) {
    {
        auto* ring = static_cast<uint8_t*>(card_.Interface()->pDMAPlaybackBuffer);
        // A pattern that differs from the expected zeros, so the check proves that creation wrote
        // the whole ring.
        std::memset(ring, 0x55, kHwDmaBufferSize);
        ASSERT_NE(Create(), nullptr);
        for (ULONG i = 0; i < kHwDmaBufferSize; ++i) ASSERT_EQ(ring[i], 0) << i;
        SM_Destroy(sm_);
        sm_ = nullptr;
    }
    // A card whose playback samples travel as 32-bit words with a mask.
    HWCardInterface* hw = card_.Interface();
    // Each sample takes 4 bytes in the ring, of which 2 carry audio, so diffPlayBackByteSize is 4
    // - 2 = 2. The values must be set before Create, because the ring is primed during creation. A
    // silent sample then reads as the bare mask.
    hw->dwHWPlaybackSampleSize = 4;
    hw->dwHWActualPlaybackSampleSize = 2;
    hw->dwHWPlaybackSampleMask = 0x12340000;
    ASSERT_NE(Create(), nullptr);
    EXPECT_EQ(sm_->diffPlayBackByteSize, 2u);
    const auto* words = static_cast<const uint32_t*>(hw->pDMAPlaybackBuffer);
    for (ULONG i = 0; i < kHwDmaBufferSize / 4; ++i) ASSERT_EQ(words[i], 0x12340000u) << i;
}

// The name functions must accept values outside their tables, since states are plain ULONG values.
// PC_PSTN_FULL_SAMPLING is 3, so 4 is the first value beyond it.
TEST(SmNamesTest, ValuesOutsideATableGiveItsLastName) {
    EXPECT_STREQ(HookStateName(HS_OnHook), "HS_OnHook");
    EXPECT_STREQ(HookStateName(7), "HS_Unknown_Hook_State");
    EXPECT_STREQ(PhoneConnectionName(PC_PSTN_FULL_SAMPLING), "PC_PSTN_FULL_SAMPLING");
    EXPECT_STREQ(PhoneConnectionName(4), "Connection Status Unknown");
    EXPECT_STREQ(LineStateName(LS_PstnParallelPhoneActive), "LS_PstnParallelPhoneActive");
    EXPECT_STREQ(LineStateName(5), "LS_Unknown_State");
    EXPECT_STREQ(CallStateName(CS_ConferenceCall), "CS_ConferenceCall");
    EXPECT_STREQ(CallStateName(9), "CS_Unknown_Call_State");
    EXPECT_STREQ(CommandSequenceName(DTMF_SEQUENCE_HOLD_VOIP_ONLY), "DTMF_SEQUENCE_HOLD_VOIP_ONLY");
    EXPECT_STREQ(CommandSequenceName(9), "UNKNOWN");
}

// SM_SetCallVoipState: guards and announcements per transition.
TEST_F(SmTest, VoipCallStateTransitions) {
    struct Case {
        ULONG from, to, expectState;
        std::vector<Msg> expectMsgs;
    };
    const ULONG h = 42;
    // Hold and waiting need a call to act on, so from CS_Idle they are refused without a message.
    // CS_Dialtone and CS_OutgoingCall are refused from an active call, and setting the present
    // state again is silent. Joining a conference is announced by where the call came from:
    // OFFHOLD from hold, INPROGRESS from waiting. An empty list with a changed state, as in
    // IncomingCall to ActiveCall, means accepted but not announced. Info carries the call handle.
    const Case cases[] = {
        {CS_Idle, CS_CallOnHold, CS_Idle, {}},
        {CS_Idle, CS_CallWaiting, CS_Idle, {}},
        {CS_ActiveCall, CS_CallOnHold, CS_CallOnHold, {{0, CALL_STATUS_LOCALHOLD, h}}},
        {CS_ActiveCall, CS_CallWaiting, CS_CallWaiting, {}},
        {CS_Idle, CS_IncomingCall, CS_IncomingCall, {{0, CALL_STATUS_RINGING, h}}},
        {CS_IncomingCall, CS_Idle, CS_Idle, {{0, CALL_STATUS_FINISHED, h}}},
        {CS_IncomingCall, CS_ActiveCall, CS_ActiveCall, {}},
        {CS_CallOnHold, CS_ConferenceCall, CS_ConferenceCall, {{0, CALL_STATUS_OFFHOLD, h}}},
        {CS_CallWaiting, CS_ConferenceCall, CS_ConferenceCall, {{0, CALL_STATUS_INPROGRESS, h}}},
        {CS_ActiveCall, CS_Dialtone, CS_ActiveCall, {}},
        {CS_ActiveCall, CS_OutgoingCall, CS_ActiveCall, {}},
        {CS_ActiveCall, CS_ActiveCall, CS_ActiveCall, {}},
    };
    ASSERT_NE(Create(), nullptr);
    for (const Case& c : cases) {
        sm_->callVoipState = c.from;
        // Set anew for each row, so the expected 42 in Info does not depend on what the previous
        // transition did to the handle.
        sm_->currentVoipCallHandle = h;
        msgs_.clear();
        sm_->SM_SetCallVoipState(c.to);
        EXPECT_EQ(sm_->callVoipState, c.expectState) << c.from << "->" << c.to;
        EXPECT_EQ(msgs_, c.expectMsgs) << c.from << "->" << c.to;
    }
}

// SM_SetCallPstnState: what is stored and announced (the card has the dummy load).
TEST_F(SmTest, PstnCallStateTransitions) {
    struct Case {
        ULONG from, to, expectState;
        std::vector<Msg> expectMsgs;
    };
    // Here Info is a flag, not a handle. Going on hold sends NOTIFY_DUMMY_BIT twice, first 0 and
    // then 1, and the comparison insists on that order. CS_OutgoingCall and CS_CallTermination are
    // not stored in the rows that request them, and CS_IncomingCall is stored without a message.
    const Case cases[] = {
        {CS_ActiveCall, CS_Idle, CS_Idle, {{1, NOTIFY_PSTN_INUSE, 0}, {1, NOTIFY_DUMMY_BIT, 0}}},
        {CS_Idle, CS_Dialtone, CS_Dialtone, {{1, NOTIFY_PSTN_INUSE, 1}, {1, NOTIFY_DUMMY_BIT, 0}}},
        {CS_Idle, CS_IncomingCall, CS_IncomingCall, {}},
        {CS_ActiveCall,
         CS_CallOnHold,
         CS_CallOnHold,
         {{1, NOTIFY_DUMMY_BIT, 0}, {1, NOTIFY_DUMMY_BIT, 1}}},
        {CS_ActiveCall, CS_CallWaiting, CS_CallWaiting, {}},
        {CS_CallOnHold,
         CS_ConferenceCall,
         CS_ConferenceCall,
         {{1, NOTIFY_PSTN_INUSE, 1}, {1, NOTIFY_DUMMY_BIT, 0}}},
        {CS_ActiveCall, CS_ConferenceCall, CS_ConferenceCall, {}},
        {CS_Idle, CS_OutgoingCall, CS_Idle, {}},
        {CS_ActiveCall, CS_CallTermination, CS_ActiveCall, {}},
        {CS_Dialtone, CS_Dialtone, CS_Dialtone, {}},
    };
    ASSERT_NE(Create(), nullptr);
    for (const Case& c : cases) {
        sm_->callPstnState = c.from;
        // Cleared so that the hold row does not influence the rows after it.
        sm_->pstnLineOnHold = 0;
        msgs_.clear();
        sm_->SM_SetCallPstnState(c.to);
        EXPECT_EQ(sm_->callPstnState, c.expectState) << c.from << "->" << c.to;
        EXPECT_EQ(msgs_, c.expectMsgs) << c.from << "->" << c.to;
    }
}

// SM_UpdatePhoneState: the resulting call states and tone requests.
TEST_F(SmTest, UpdatePhoneStateRules) {
    // The first four columns are the state before the call, the next three the connection and call
    // states after it, and the last three which tones must be requested.
    struct Case {
        ULONG pc, hook, pstn, voip;
        ULONG expectPc, expectPstn, expectVoip;
        bool dialTone, ringTone, waitingTone;
    };
    // Going on-hook ends an active call, but a held VoIP call survives and rings: from PC_PSTN the
    // telephone moves to PC_VOIP and the call becomes CS_IncomingCall, while on PC_VOIP it stays
    // CS_CallOnHold. Off-hook answers or resumes the call on the connected side, and a call
    // waiting on the other side adds the waiting tone. An idle off-hook telephone goes to
    // CS_Dialtone on PSTN without a tone request; on VoIP the state stays CS_Idle and the tone is
    // requested.
    const Case cases[] = {
        // PSTN side.
        {PC_PSTN, HS_OffHook, CS_Idle, CS_Idle, PC_PSTN, CS_Dialtone, CS_Idle, 0, 0, 0},
        {PC_PSTN, HS_OffHook, CS_IncomingCall, CS_Idle, PC_PSTN, CS_ActiveCall, CS_Idle, 0, 0, 0},
        {PC_PSTN, HS_OffHook, CS_CallOnHold, CS_Idle, PC_PSTN, CS_ActiveCall, CS_Idle, 0, 0, 0},
        {PC_PSTN, HS_OffHook, CS_Idle, CS_CallWaiting, PC_PSTN, CS_Dialtone, CS_CallWaiting, 0, 0,
         1},
        {PC_PSTN, HS_OffHook, CS_ActiveCall, CS_Idle, PC_PSTN, CS_ActiveCall, CS_Idle, 0, 0, 0},
        {PC_PSTN, HS_OnHook, CS_ActiveCall, CS_Idle, PC_PSTN, CS_Idle, CS_Idle, 0, 0, 0},
        {PC_PSTN, HS_OnHook, CS_CallTermination, CS_Idle, PC_PSTN, CS_CallTermination, CS_Idle, 0,
         0, 0},
        {PC_PSTN, HS_OnHook, CS_ActiveCall, CS_CallOnHold, PC_VOIP, CS_Idle, CS_IncomingCall, 0, 1,
         0},
        {PC_PSTN, HS_OnHook, CS_ActiveCall, CS_ActiveCall, PC_PSTN, CS_Idle, CS_Idle, 0, 0, 0},
        // VoIP side.
        {PC_VOIP, HS_OffHook, CS_Idle, CS_Idle, PC_VOIP, CS_Idle, CS_Idle, 1, 0, 0},
        {PC_VOIP, HS_OffHook, CS_Idle, CS_IncomingCall, PC_VOIP, CS_Idle, CS_ActiveCall, 0, 0, 0},
        {PC_VOIP, HS_OffHook, CS_CallWaiting, CS_IncomingCall, PC_VOIP, CS_CallWaiting,
         CS_ActiveCall, 0, 0, 1},
        {PC_VOIP, HS_OffHook, CS_Idle, CS_CallOnHold, PC_VOIP, CS_Idle, CS_ActiveCall, 0, 0, 0},
        {PC_VOIP, HS_OffHook, CS_Idle, CS_ActiveCall, PC_VOIP, CS_Idle, CS_ActiveCall, 0, 0, 0},
        {PC_VOIP, HS_OnHook, CS_Idle, CS_IncomingCall, PC_VOIP, CS_Idle, CS_IncomingCall, 0, 1, 0},
        {PC_VOIP, HS_OnHook, CS_CallOnHold, CS_CallOnHold, PC_VOIP, CS_CallOnHold, CS_CallOnHold, 0,
         1, 0},
        {PC_VOIP, HS_OnHook, CS_ActiveCall, CS_CallOnHold, PC_VOIP, CS_Idle, CS_CallOnHold, 0, 1,
         0},
        {PC_VOIP, HS_OnHook, CS_Idle, CS_ActiveCall, PC_PSTN, CS_Idle, CS_Idle, 0, 0, 0},
        {PC_VOIP, HS_OnHook, CS_Idle, CS_Dialtone, PC_VOIP, CS_Idle, CS_Dialtone, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // A new object for each row, because the tone requests are flags that would carry over
        // from the row before.
        ASSERT_NE(Create(), nullptr);
        sm_->phoneConnection = c.pc;
        sm_->hookState = c.hook;
        sm_->callPstnState = c.pstn;
        sm_->callVoipState = c.voip;
        sm_->SM_UpdatePhoneState();
        const std::string row = std::string(PhoneConnectionName(c.pc)) + " " +
                                HookStateName(c.hook) + " " + CallStateName(c.pstn) + " " +
                                CallStateName(c.voip);
        EXPECT_EQ(sm_->phoneConnection, c.expectPc) << row;
        EXPECT_EQ(sm_->callPstnState, c.expectPstn) << row;
        EXPECT_EQ(sm_->callVoipState, c.expectVoip) << row;
        EXPECT_EQ(sm_->bRequestedDialTone != 0, c.dialTone) << row;
        EXPECT_EQ(sm_->bRequestedRingTone != 0, c.ringTone) << row;
        EXPECT_EQ(sm_->bRequestedCallWaitingTone != 0, c.waitingTone) << row;
        SM_Destroy(sm_);
        sm_ = nullptr;
    }
}

TEST_F(SmTest, PhoneConnectionRequests) {
    ASSERT_NE(Create(), nullptr);
    // PC_PSTN is carried out even when already there; PC_VOIP twice only once.
    sm_->SM_SetPhoneConnection(PC_PSTN);
    EXPECT_TRUE(Called("HW_SetPhoneConnection", {PC_PSTN}));
    EXPECT_EQ(msgs_.back(), (Msg{1, NOTIFY_VOIP_STATE, PC_PSTN}));
    sm_->SM_SetPhoneConnection(PC_VOIP);
    // The first change to PC_VOIP is recorded too, so it is cleared to leave only what the
    // repeated request causes.
    calls_.clear();
    msgs_.clear();
    sm_->SM_SetPhoneConnection(PC_VOIP);
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(msgs_.empty());
    // Full sampling reaches the hardware as 3 and is kept as PC_PSTN.
    sm_->SM2P_SetPhoneConnection(PC_PSTN_FULL_SAMPLING);
    EXPECT_TRUE(Called("HW_SetPhoneConnection", {PC_PSTN_FULL_SAMPLING}));
    EXPECT_EQ(sm_->phoneConnection, PC_PSTN);
    // With line sensing and no line, a PSTN request becomes VoIP.
    sm_->lineState = LS_PstnLineNotPresent;
    sm_->SM_SetPhoneConnection(PC_PSTN);
    EXPECT_EQ(sm_->phoneConnection, PC_VOIP);
    // While frozen nothing changes.
    sm_->bFreezePhoneConnection = 1;
    // Earlier requests left HW_SetPhoneConnection in the recording. The connection was already
    // PC_VOIP, so the absence of a new call is what shows that the request was dropped.
    calls_.clear();
    sm_->SM2P_SetPhoneConnection(PC_PSTN);
    EXPECT_EQ(sm_->phoneConnection, PC_VOIP);
    EXPECT_FALSE(Called("HW_SetPhoneConnection"));
}

TEST_F(SmTest, HardwareCommandsRepeatNothing) {
    ASSERT_NE(Create(), nullptr);
    sm_->SM2P_StartDialTone();
    sm_->SM2P_StartDialTone();
    EXPECT_EQ(sm_->bDialToneOn, 1u);
    sm_->SM2P_StopDialTone();
    // The first stop may leave its trace; only the second, with the tone already off, must leave
    // none.
    traces_.clear();
    sm_->SM2P_StopDialTone();
    EXPECT_EQ(traces_.find("SM2P_StopDialTone"), std::string::npos);
    // The ring sequence always ends, also when no ring was requested.
    sm_->SM2P_StopRingTone();
    EXPECT_TRUE(Called("HW_RingSequenceEnded"));
    EXPECT_FALSE(Called("HW_RingStop"));
    sm_->SM2P_StartRingTone();
    EXPECT_EQ(sm_->globalHookTimeOut, 0u);  // no debounce while ringing
    // The 0 is temporary: stopping the ring brings the debounce back to its 100 ticks, as checked
    // at the end.
    calls_.clear();
    sm_->SM2P_StopRingTone();
    EXPECT_TRUE(Called("HW_RingStop"));
    EXPECT_TRUE(Called("HW_SetCIDType1TransmissionMode", {0}));
    EXPECT_EQ(sm_->globalHookTimeOut, 100u);
}

TEST_F(SmTest, QuickOffHookConfirmationByADialledDigit) {
    ASSERT_NE(Create(), nullptr);
    sm_->hookState = HS_OnHook;
    sm_->hookTimeOut = 0;  // no off-hook being debounced: nothing
    sm_->CheckForPossibleQuickOffHookConfirmation();
    EXPECT_EQ(sm_->hookState, HS_OnHook);
    // Any nonzero count means a debounce is running. A dialled digit proves that the handset is
    // up, so the state changes without waiting for the rest, and the idle PSTN side goes on to
    // CS_Dialtone.
    sm_->hookTimeOut = 60;  // an off-hook report is being debounced
    sm_->CheckForPossibleQuickOffHookConfirmation();
    EXPECT_EQ(sm_->hookState, HS_OffHook);
    EXPECT_EQ(sm_->callPstnState, CS_Dialtone);
}

TEST_F(SmTest, SettersStoreWhatTheyAreGiven) {
    ASSERT_NE(Create(), nullptr);
    sm_->SM_SetSwapDetectorTimer(1, 10);
    // 10 minutes are 600 seconds, or 60000 ticks of 10 ms.
    EXPECT_EQ(sm_->uSwapDetectorTimerInterval, 60000u);
    sm_->SM_UpdateOffhookTimeLength(30);
    // The configured time is held apart from the working one, which ringing sets to 0.
    EXPECT_EQ(sm_->configuredHookTimeOut, 30u);
    EXPECT_EQ(sm_->globalHookTimeOut, 30u);

    ProdTestThresholds keep;
    ULONG k = kProdTestKeep;
    // Puts the keep marker into every 4-byte field, float or integer alike. The copy moves the bit
    // pattern unchanged, where an assignment to a float field would convert the number. It relies
    // on the structure having only 4-byte fields.
    for (size_t i = 0; i < sizeof(keep) / 4; ++i)
        std::memcpy(reinterpret_cast<char*>(&keep) + 4 * i, &k, 4);
    sm_->SM_InitProdTestExtFreqThreshold(&keep);
    EXPECT_FLOAT_EQ(sm_->prodTestThresholds.PT_1st_Freq_Thd_Threshold, -5.0f);
    EXPECT_EQ(sm_->prodTestThresholds.PT_Echo_Response_Max_Freq, 4000u);
    // The flag is set even though every field was marked to be kept.
    EXPECT_EQ(sm_->bProdTestThresholdsLoaded, 1u);
    // The other fields still hold the marker, so one threshold changes alone.
    keep.PT_Silence_Energy = -35.5f;
    sm_->SM_InitProdTestExtFreqThreshold(&keep);
    EXPECT_FLOAT_EQ(sm_->prodTestThresholds.PT_Silence_Energy, -35.5f);

    // A client's thresholds that are infinite, NaN or absurd are refused and
    // the previous value stays; the limit itself is taken.
    const float refused[] = {std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(), 2.1e38f, -1.0e7f};
    // One field already holds a client's value and the other still its default, so the refusal is
    // shown to keep whichever is present.
    for (float bad : refused) {
        keep.PT_Silence_Energy = bad;
        keep.PT_Ring_Energy_Max_Decrease = bad;
        sm_->SM_InitProdTestExtFreqThreshold(&keep);
        EXPECT_FLOAT_EQ(sm_->prodTestThresholds.PT_Silence_Energy, -35.5f) << bad;
        EXPECT_FLOAT_EQ(sm_->prodTestThresholds.PT_Ring_Energy_Max_Decrease, 0.0f) << bad;
    }
    // The bound is inclusive: a value exactly at the limit is accepted.
    keep.PT_Silence_Energy = -kSDFloatSettingLimit;
    sm_->SM_InitProdTestExtFreqThreshold(&keep);
    EXPECT_FLOAT_EQ(sm_->prodTestThresholds.PT_Silence_Energy, -kSDFloatSettingLimit);

    CoeffsDebugMessage request{};
    request.request = MSG_TYPE_GET_NUM_OF_COEFFS;
    request.count = 77;
    // One byte short of the structure, so the request must be ignored and count keeps its 77.
    sm_->SM_GetECCoeffs(&request, sizeof(request) - 1);
    EXPECT_EQ(request.count, 77u);

    // Over-long texts are cut and terminated.
    CFParams trigger{};
    // Fills the field to its last byte and leaves no terminator, so the copy must stop by size.
    // The stored text is one character shorter than kSmTextSize to make room for the zero.
    std::memset(trigger.PhoneNumber, '5', sizeof(trigger.PhoneNumber));
    trigger.eMode = 2;
    trigger.Trigger = 4;
    sm_->SM_UpdateIVRTriggeredByPSTNParams(&trigger);
    EXPECT_EQ(std::strlen(sm_->oIVRTriggeredByPSTNParams.PhoneNumber), kSmTextSize - 1);
    EXPECT_EQ(sm_->oIVRTriggeredByPSTNParams.Trigger, 4u);

    // VoIP as default moves an idle telephone with dial tone on the PSTN side.
    sm_->phoneConnection = PC_PSTN;
    sm_->hookState = HS_OffHook;
    sm_->callPstnState = CS_Dialtone;
    // The PSTN dial tone state is dropped to CS_Idle and, since the handset is up, a VoIP dial
    // tone is requested instead.
    sm_->SM_SetVOIPModeAsDefault(1);
    EXPECT_EQ(sm_->phoneConnection, PC_VOIP);
    EXPECT_EQ(sm_->callPstnState, CS_Idle);
    EXPECT_EQ(sm_->bRequestedDialTone, 1u);
}

TEST_F(SmTest, SnapshotCarriesTheStates) {
    ASSERT_NE(Create(), nullptr);
    sm_->SM_RingDetected();
    // The caller's 0x10 must survive: the detected ring adds bit 0, giving 0x11.
    SmSnapshot snap{0x10, 0, 0, 0};
    sm_->SM_GetSnapshot(&snap);
    EXPECT_EQ(snap.Flags, 0x11u);
    EXPECT_EQ(snap.HookState, sm_->hookState);
    EXPECT_EQ(snap.LineState, sm_->lineState);
    // VoipState carries the phone connection, not callVoipState.
    EXPECT_EQ(snap.VoipState, sm_->phoneConnection);
    // A null pointer must be ignored; returning at all is the check.
    sm_->SM_GetSnapshot(nullptr);
}

}  // namespace
