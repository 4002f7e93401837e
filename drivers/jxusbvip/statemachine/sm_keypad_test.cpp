// The keypad side of the state machine at unit level: the key setting, the
// release of delayed digits, commands that do not apply, and the IVR's
// forwarding and recording notifications.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/jxusbvip/statemachine/state_machine.h"
#include "platform/clock/clock.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"
#include "sim/card/sim_card.h"

namespace {

std::vector<uint32_t> g_controlEvents;

int CapturePost(const char* channel, const void* data, ULONG length) {
    if (std::strcmp(channel, "VCLCTRL") == 0 && length == 4) {
        uint32_t code = 0;
        std::memcpy(&code, data, 4);
        g_controlEvents.push_back(code);
    }
    return 1;
}

class SmKeypadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mirel::clock::UseVirtual();
        SDAllocMainPool();
        g_controlEvents.clear();
        SM_SetRecorderLink(nullptr, &CapturePost);
        card_.onAgentMessage = [this](const IMM& m) { out_.push_back(m); };
    }
    void TearDown() override {
        if (sm_) SM_Destroy(sm_);
        SM_SetRecorderLink(nullptr, nullptr);
    }
    void Create(uint32_t props = 1) {
        card_.SetProperty0to3(props);
        sm_ = SM_Create(card_.Interface());
        ASSERT_NE(sm_, nullptr);
        sm_->hardwareType = 2;
        out_.clear();
    }
    // Off hook on the VoIP side: every digit that is sent reaches the agent.
    void VoipOffHook() {
        sm_->phoneConnection = PC_VOIP;
        sm_->hookState = HS_OffHook;
    }
    void Keys(const std::string& keys) {
        for (char k : keys) {
            mirel::clock::Advance(200'000'000);
            sm_->P2SM_DTMF_Detected(k);
        }
    }
    // The digits the agent got as NOTIFY_DTMF_KEY since the last clear.
    std::string Digits() const {
        std::string s;
        for (const IMM& m : out_) {
            if (m.Type == MSG_TYPE_HW_EVENT && m.Message == NOTIFY_DTMF_KEY) {
                s += static_cast<char>(m.Info);
            }
        }
        return s;
    }
    bool Sent(uint32_t type, uint32_t message, uint32_t info) const {
        for (const IMM& m : out_) {
            if (m.Type == type && m.Message == message && m.Info == info) return true;
        }
        return false;
    }
    void Ivr(uint32_t message, uint32_t context = 0, const char* arg = "", const char* data = "") {
        IMM m = mirel::protocol::ImmZero();
        m.Type = MSG_TYPE_IVR_EVENT;
        m.Message = message;
        IvrParams params{};
        params.CallId = IVR_CALL_ID;
        params.Context = context;
        std::memcpy(params.Arg, arg, std::min(std::strlen(arg), sizeof(params.Arg)));
        mirel::protocol::IvrParamsEncode(params, m.Str1);
        std::memcpy(m.Data, data, std::min(std::strlen(data), sizeof(m.Data)));
        sm_->SM_GetIncomingEvent(&m, sizeof(m));
    }

    mirel::sim::SimCard card_;
    StateMachine* sm_ = nullptr;
    std::vector<IMM> out_;
};

TEST_F(SmKeypadTest, KeySettingReplacesTheConfigurableSequences) {
    Create();
    VoipOffHook();
    // Send "*" equal to the first key of the hold part "*1": the send key is
    // disabled. The conference part is empty: "#2" stays.
    const char setting[7] = {'*', '*', '1', '#', '#', 0, 0};
    sm_->SM_UpdateCommandKeySequence(setting);

    Keys("*");
    EXPECT_EQ(Digits(), "");  // held: it starts "*1"
    mirel::clock::Advance(1'000'000'000);
    sm_->CheckDelayedDTMFs();
    EXPECT_EQ(Digits(), "*");  // released as a digit, not sent as a command

    out_.clear();
    sm_->commandKeys.ResetAll();
    ULONG id = 0, length = 0;
    char matched[65];
    ULONG count = sizeof(matched);
    sm_->commandKeys.ProcessKey('#', &id, &length, matched, &count);
    count = sizeof(matched);
    EXPECT_EQ(sm_->commandKeys.ProcessKey('2', &id, &length, matched, &count),
              static_cast<ULONG>(DTMF_SEQUENCE_CONFERENCE));
    count = sizeof(matched);
    sm_->commandKeys.ProcessKey('*', &id, &length, matched, &count);
    count = sizeof(matched);
    EXPECT_EQ(sm_->commandKeys.ProcessKey('1', &id, &length, matched, &count),
              static_cast<ULONG>(DTMF_SEQUENCE_HOLD));

    // A reset brings the built-in table back but keeps the configured send key.
    sm_->resetSM();
    char keys[4] = {};
    EXPECT_EQ(sm_->commandKeys.GetSequenceKeys(DTMF_SEQUENCE_HOLD, keys, 4), 2u);
    EXPECT_EQ(std::string(keys, 2), "#1");
    EXPECT_EQ(sm_->commandKeys.GetSequenceKeys(DTMF_SEQUENCE_SEND, keys, 4), 1u);
    EXPECT_EQ(keys[0], '*');
}

TEST_F(SmKeypadTest, DelayedDigitsLeaveWhenTheyCanNoLongerMatch) {
    Create();
    VoipOffHook();
    // Five digits held back while the last two still start "459".
    sm_->commandKeys.AddSequence("459", 3, 20, 0, 0, CommandKeyMatcher::kNoTimeOut);
    sm_->commandKeys.ProcessKey('4', nullptr, nullptr, nullptr, nullptr);
    sm_->commandKeys.ProcessKey('5', nullptr, nullptr, nullptr, nullptr);
    std::memcpy(sm_->delayedDigits, "12345", 5);
    sm_->delayedDigitCount = 5;
    sm_->CheckDelayedDTMFs();
    EXPECT_EQ(Digits(), "123");
    EXPECT_EQ(sm_->delayedDigitCount, 2u);
    EXPECT_EQ(std::string(sm_->delayedDigits, 2), "45");

    // Typed keys: the sequence's first keys stay back until it completes, and a
    // completed command sends only what was typed before it.
    sm_->delayedDigitCount = 0;
    sm_->commandKeys.ResetAll();
    out_.clear();
    Keys("745");
    EXPECT_EQ(Digits(), "7");
    Keys("9");  // id 20 completes but is no command: its keys go on as digits
    EXPECT_EQ(Digits(), "7459");
    out_.clear();
    Keys("3#");
    EXPECT_EQ(Digits(), "3");
    Keys("5");
    EXPECT_EQ(Digits(), "3#5");
}

TEST_F(SmKeypadTest, CommandsThatDoNotApplyPassTheirKeysOn) {
    Create(0);  // the card permits no VoIP hold for PSTN calls, no split, no IVR
    VoipOffHook();
    sm_->callVoipState = CS_ActiveCall;
    Keys("#1");
    EXPECT_EQ(Digits(), "#1");
    EXPECT_EQ(sm_->callVoipState, static_cast<ULONG>(CS_ActiveCall));
    EXPECT_EQ(sm_->callPstnState, static_cast<ULONG>(CS_Idle));

    // "#3" holds and resumes the VoIP call only.
    out_.clear();
    Keys("#3");
    EXPECT_EQ(sm_->callVoipState, static_cast<ULONG>(CS_CallOnHold));
    Keys("#3");
    EXPECT_EQ(sm_->callVoipState, static_cast<ULONG>(CS_ActiveCall));
    EXPECT_TRUE(Sent(MSG_TYPE_CALL_EVENT, CALL_STATUS_OFFHOLD, 0));
    EXPECT_EQ(Digits(), "");
}

TEST_F(SmKeypadTest, SwitchDuringAForwardedConferenceHangsBothUp) {
    Create();
    VoipOffHook();
    sm_->callVoipState = CS_ConferenceCall;
    sm_->callPstnState = CS_ConferenceCall;
    sm_->bCallFwPstnToVoip = 1;
    Keys("##");
    EXPECT_EQ(sm_->callVoipState, static_cast<ULONG>(CS_Idle));
    EXPECT_EQ(sm_->callPstnState, static_cast<ULONG>(CS_Idle));
    EXPECT_TRUE(Sent(MSG_TYPE_CALL_EVENT, CALL_STATUS_FINISHED, 0));
    EXPECT_EQ(sm_->phoneConnection, static_cast<ULONG>(PC_PSTN));
}

TEST_F(SmKeypadTest, ConnectToForwardsPstnCallsToTheSoftphone) {
    Create();
    std::snprintf(sm_->oIVRTriggeredByPSTNParams.PhoneNumber,
                  sizeof(sm_->oIVRTriggeredByPSTNParams.PhoneNumber), "%s", "8800");
    for (const char* number : {"5551234", ""}) {
        SCOPED_TRACE(number);
        sm_->SM_SetIVRState(IVRS_PSTN_CALL);
        sm_->bCallFwPstnToVoip = 0;
        out_.clear();
        g_controlEvents.clear();
        Ivr(IVR_CM_CONNECT_TO, 0, number);
        // The number's digits, then the send key, reach the softphone.
        EXPECT_EQ(Digits(), std::string(*number ? number : "8800") + "*");
        EXPECT_EQ(sm_->eIVRState, static_cast<ULONG>(IVRS_IDLE));
        EXPECT_EQ(sm_->bCallFwPstnToVoip, 1u);
        EXPECT_TRUE(Sent(MSG_TYPE_IVR_EVENT, IVR_TERMINATE, 0));
        EXPECT_EQ(g_controlEvents, std::vector<uint32_t>{CET_PASS_THROUGH_CALL_STARTED});
    }
    // A 20-character number fills the whole argument field and is still read.
    sm_->SM_SetIVRState(IVRS_PSTN_CALL);
    out_.clear();
    Ivr(IVR_CM_CONNECT_TO, 0, "01234567890123456789");
    EXPECT_EQ(Digits(), "01234567890123456789*");
}

TEST_F(SmKeypadTest, ConnectToForwardsSoftphoneCallsToTheLine) {
    Create();
    // No line: the VoIP call is hung up.
    sm_->SM_SetIVRState(IVRS_VOIP_CALL);
    sm_->callVoipState = CS_ActiveCall;
    sm_->lineState = LS_PstnLineNotPresent;
    Ivr(IVR_CM_CONNECT_TO, 0, "5551234");
    EXPECT_EQ(sm_->callVoipState, static_cast<ULONG>(CS_Idle));
    EXPECT_EQ(sm_->bCallFwVoipToPstn, 0u);
    EXPECT_TRUE(Sent(MSG_TYPE_IVR_EVENT, IVR_TERMINATE, 0));

    // A line, attach without dialing (kind 7): the line is seized for the call.
    sm_->lineState = LS_PstnLinePresent;
    sm_->SM_SetIVRState(IVRS_VOIP_CALL);
    sm_->callVoipState = CS_ActiveCall;
    g_controlEvents.clear();
    Ivr(IVR_CM_CONNECT_TO, 7, "");
    EXPECT_EQ(sm_->bCallFwVoipToPstn, 1u);
    EXPECT_EQ(sm_->bAttachPstnLine, 1u);
    EXPECT_EQ(sm_->callPstnState, static_cast<ULONG>(CS_ActiveCall));
    EXPECT_TRUE(card_.DummyLoad());
    EXPECT_EQ(card_.PhoneConnection(), static_cast<uint32_t>(PC_PSTN_FULL_SAMPLING));
    EXPECT_EQ(g_controlEvents, std::vector<uint32_t>{CET_PASS_THROUGH_CALL_STARTED});

    // Outside those two IVR states the request changes nothing.
    out_.clear();
    Ivr(IVR_CM_CONNECT_TO, 0, "1");
    EXPECT_FALSE(Sent(MSG_TYPE_IVR_EVENT, IVR_TERMINATE, 0));
}

TEST_F(SmKeypadTest, ReminderRecordingKeepsAtMost255CharactersOfTheName) {
    Create();
    VoipOffHook();
    sm_->bReminderAvailable = 1;
    Keys("#9");
    ASSERT_EQ(sm_->eIVRState, static_cast<ULONG>(IVRS_RECORDING_REMINDER_MESSAGE));
    ASSERT_TRUE(Sent(MSG_TYPE_IVR_EVENT, IVR_START, 0));

    // Recorded before it began: nothing happens.
    Ivr(IVR_MESSAGE_RECORDED);
    EXPECT_EQ(sm_->eIVRState, static_cast<ULONG>(IVRS_RECORDING_REMINDER_MESSAGE));

    const std::string name(300, 'n');
    Ivr(IVR_MESSAGE_RECORDING_BEGAN, 0, "", name.c_str());
    EXPECT_EQ(std::string(sm_->recordedMessageFileName), name.substr(0, 255));
    out_.clear();
    Ivr(IVR_MESSAGE_RECORDED);
    EXPECT_EQ(sm_->eIVRState, static_cast<ULONG>(IVRS_IDLE));
    ASSERT_TRUE(Sent(MSG_TYPE_REMINDER_EVENT, 4, 0));
    for (const IMM& m : out_) {
        if (m.Type == MSG_TYPE_REMINDER_EVENT) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Data)), name.substr(0, 255));
        }
    }
}

TEST_F(SmKeypadTest, LeaveMessageModeOnlyWhileAnIvrRuns) {
    Create();
    Ivr(IVR_SET_TIMEOUT_FOR_LEAVE_MESSAGE_MODE);
    EXPECT_EQ(sm_->bLeaveMessageMode, 0u);
    sm_->SM_SetIVRState(IVRS_PSTN_CALL);
    Ivr(IVR_SET_TIMEOUT_FOR_LEAVE_MESSAGE_MODE);
    EXPECT_EQ(sm_->bLeaveMessageMode, 1u);
    // A terminate request ends the IVR's call and the mode.
    sm_->callPstnState = CS_ActiveCall;
    Ivr(IVR_TERMINATE_REQUEST);
    EXPECT_EQ(sm_->eIVRState, static_cast<ULONG>(IVRS_IDLE));
    EXPECT_EQ(sm_->bLeaveMessageMode, 0u);
    EXPECT_EQ(sm_->callPstnState, static_cast<ULONG>(CS_Idle));
    EXPECT_TRUE(Sent(MSG_TYPE_IVR_EVENT, IVR_TERMINATE, 0));
}

}  // namespace
