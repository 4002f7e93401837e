// The state machine's road to and from the programs: the call-manager
// responder's answers and notifications, the clients' requests, the texts
// read out of IMM fields, the reminder ring and the recorder control events.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/jxusbvip/dsp/caller_id.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"
#include "platform/clock/clock.h"
#include "protocol/callmux.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"
#include "protocol/le.h"
#include "sim/card/sim_card.h"

namespace {

using mirel::le::Get32;

// An answer or notification of the call-manager responder.
struct Api {
    CallmuxHeader header{};
    std::vector<uint32_t> words;  // the payload as u32 words
};

std::vector<std::pair<std::string, std::vector<uint8_t>>> g_posts;

int CapturePost(const char* channel, const void* data, ULONG length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    g_posts.emplace_back(channel, std::vector<uint8_t>(bytes, bytes + length));
    return 1;
}

class SmAgentLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mirel::clock::UseVirtual();
        SDAllocMainPool();
        g_posts.clear();
        SM_SetRecorderLink(nullptr, &CapturePost);
        card_.onAgentMessage = [this](const IMM& m) { out_.push_back(m); };
        card_.onCall = [this](const mirel::sim::CardCall& c) { calls_.push_back(c.name); };
        sm_ = SM_Create(card_.Interface());
        ASSERT_NE(sm_, nullptr);
        sm_->hookState = HS_OnHook;
        sm_->hardwareType = 2;  // a card with a PSTN line
        out_.clear();
        calls_.clear();
    }
    void TearDown() override {
        SM_Destroy(sm_);
        SM_SetRecorderLink(nullptr, nullptr);
    }

    static IMM Msg(ULONG type, ULONG message, ULONG info) {
        IMM m = mirel::protocol::ImmZero();
        m.Type = type;
        m.Message = message;
        m.Info = info;
        return m;
    }
    void Send(IMM m) { sm_->SM_GetIncomingEvent(&m, sizeof(m)); }
    void Send(ULONG type, ULONG message, ULONG info) { Send(Msg(type, message, info)); }

    static Api Decode(const IMM& m) {
        Api api;
        mirel::protocol::CallmuxHeaderDecode(m.Data, sizeof(m.Data), api.header);
        for (ULONG at = 0; at + 4 <= api.header.DataLen; at += 4) {
            api.words.push_back(Get32(m.Data + mirel::protocol::kCallmuxHeaderSize + at));
        }
        return api;
    }
    // The call-manager messages sent since the last clear.
    std::vector<Api> ApiMessages() const {
        std::vector<Api> api;
        for (const IMM& m : out_) {
            if (m.Type == MSG_TYPE_API_SM) api.push_back(Decode(m));
        }
        return api;
    }
    // One request; the replies it produced.
    std::vector<Api> Request(ULONG cmd, ULONG p1 = 0, ULONG handle = 0x5151) {
        IMM m = Msg(MSG_TYPE_API_SM, 0, 0);
        const CallmuxHeader h{cmd, handle, CALLMUX_KIND_REQUEST, p1, 0, 0, 0, 0};
        mirel::protocol::CallmuxHeaderEncode(h, m.Data);
        out_.clear();
        Send(m);
        return ApiMessages();
    }
    // The payload of the one reply to a list request.
    std::vector<uint32_t> List(ULONG cmd, ULONG p1 = 0) {
        const std::vector<Api> replies = Request(cmd, p1);
        EXPECT_EQ(replies.size(), 1u);
        if (replies.empty()) return {};
        EXPECT_EQ(replies[0].header.Cmd, cmd);
        EXPECT_EQ(replies[0].header.Kind, CALLMUX_KIND_REPLY);
        EXPECT_EQ(replies[0].header.Handle, 0x5151u);
        std::vector<uint32_t> words = replies[0].words;
        const size_t per = cmd == CALLMUX_CMD_NODE_LIST ? 4 : cmd == CALLMUX_CMD_CALL_LIST ? 2 : 1;
        EXPECT_EQ(words.size(), 1 + 16 * per);  // 260, 132 or 68 bytes
        // The count and the used entries; the unused slots are zero.
        const size_t used = 1 + words[0] * per;
        for (size_t i = used; i < words.size(); ++i) EXPECT_EQ(words[i], 0u) << "word " << i;
        words.resize(used);
        return words;
    }
    std::vector<std::string> Tmi() const {
        std::vector<std::string> s;
        for (const IMM& m : out_) {
            s.push_back(std::to_string(m.Type) + " " + std::to_string(m.Message) + " " +
                        std::to_string(m.Info));
        }
        return s;
    }

    mirel::sim::SimCard card_;
    StateMachine* sm_ = nullptr;
    std::vector<IMM> out_;
    std::vector<std::string> calls_;
};

using Words = std::vector<uint32_t>;

TEST_F(SmAgentLinkTest, NodeListFollowsTheCardAndTheConfiguration) {
    // The USB adapter senses the line: present line available; agent not connected.
    EXPECT_EQ(List(CALLMUX_CMD_NODE_LIST),
              (Words{4, 1, 1, 2, 0, 2, 2, 0, 0, 3, 5, 0, 0, 4, 4, 1, 0}));

    sm_->bAgentConnectedToVoip = 1;
    sm_->lineState = LS_PstnLineNotPresent;
    sm_->phoneConnection = PC_VOIP;
    sm_->callVoipState = CS_IncomingCall;
    EXPECT_EQ(List(CALLMUX_CMD_NODE_LIST),
              (Words{4, 1, 1, 2, 1, 2, 2, 1, 0, 3, 5, 0, 0, 4, 4, 0, 1}));

    // A USB telephone: kind 0 and no line node; no IVR and no softphone.
    sm_->hardwareType = 4;
    sm_->bIVRPermitted = 0;
    sm_->bNoSoftPhoneConfiguration = 1;
    EXPECT_EQ(List(CALLMUX_CMD_NODE_LIST), (Words{1, 1, 0, 2, 1}));

    // A card that cannot sense the line reports its availability as unknown.
    card_.Interface()->dwCaps &= ~kHwCapLinePresenceSense;
    sm_->hardwareType = 1;
    EXPECT_EQ(List(CALLMUX_CMD_NODE_LIST), (Words{2, 1, 1, 2, 1, 2, 2, 2, 0}));
}

TEST_F(SmAgentLinkTest, CallListStatesAndParties) {
    struct Case {
        const char* what;
        ULONG ivr, pc, hook, voip, pstn, fwd;
        Words calls;
        ULONG softphoneState;
    };
    const Case cases[] = {
        {"idle", IVRS_IDLE, PC_PSTN, HS_OnHook, CS_Idle, CS_Idle, 0, {0}, 0},
        {"VoIP dial tone", IVRS_IDLE, PC_VOIP, HS_OffHook, CS_Idle, CS_Idle, 0, {1, 2, 0}, 0},
        {"PSTN call, VoIP waiting",
         IVRS_IDLE,
         PC_PSTN,
         HS_OffHook,
         CS_CallWaiting,
         CS_ActiveCall,
         0,
         {2, 1, 3, 2, 1},
         1},
        {"held VoIP call",
         IVRS_IDLE,
         PC_PSTN,
         HS_OffHook,
         CS_CallOnHold,
         CS_Dialtone,
         0,
         {2, 1, 0, 2, 4},
         6},
        {"conference",
         IVRS_IDLE,
         PC_VOIP,
         HS_OffHook,
         CS_ConferenceCall,
         CS_ConferenceCall,
         0,
         {1, 4, 3},
         9},
        {"forwarded", IVRS_IDLE, PC_PSTN, HS_OnHook, CS_ActiveCall, CS_ActiveCall, 1, {1, 5, 3}, 5},
        {"local IVR", IVRS_LOCAL_TAM, PC_VOIP, HS_OffHook, CS_Idle, CS_Idle, 0, {1, 3, 3}, 9},
        {"IVR on a PSTN call",
         IVRS_PSTN_CALL,
         PC_PSTN,
         HS_OnHook,
         CS_Idle,
         CS_ActiveCall,
         0,
         {1, 6, 3},
         9},
        {"IVR on a VoIP call",
         IVRS_VOIP_CALL,
         PC_VOIP,
         HS_OnHook,
         CS_ActiveCall,
         CS_Idle,
         0,
         {1, 7, 3},
         5},
        {"reminder recording",
         IVRS_RECORDING_REMINDER_MESSAGE,
         PC_VOIP,
         HS_OffHook,
         CS_ActiveCall,
         CS_Idle,
         0,
         {0},
         9},
    };
    // Parties of each call id; absent calls have none.
    const Words parties[8] = {{}, {1, 2}, {1, 4}, {1, 3}, {1, 2, 4}, {2, 4}, {2, 3}, {4, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sm_->eIVRState = c.ivr;
        sm_->phoneConnection = c.pc;
        sm_->hookState = c.hook;
        sm_->callVoipState = c.voip;
        sm_->callPstnState = c.pstn;
        sm_->bCallFwPstnToVoip = c.fwd;
        EXPECT_EQ(List(CALLMUX_CMD_CALL_LIST), c.calls);
        for (ULONG call = 0; call <= 8; ++call) {
            bool listed = false;
            ULONG state = 7;
            for (size_t i = 1; i + 1 < c.calls.size(); i += 2) {
                if (c.calls[i] == call) listed = true, state = c.calls[i + 1];
            }
            const std::vector<Api> reply = Request(CALLMUX_CMD_CALL_STATE, call);
            ASSERT_EQ(reply.size(), 1u);
            EXPECT_EQ(reply[0].header.P1, call);
            EXPECT_EQ(reply[0].header.P2, state) << "call " << call;
            EXPECT_EQ(reply[0].header.DataLen, 0u);
            Words expected{0};
            if (listed) {
                expected = Words{static_cast<uint32_t>(parties[call].size())};
                expected.insert(expected.end(), parties[call].begin(), parties[call].end());
            }
            EXPECT_EQ(List(CALLMUX_CMD_CALL_PARTIES, call), expected) << "call " << call;
        }
        const std::vector<Api> node = Request(CALLMUX_CMD_NODE_STATE, kApiNodeSoftphone);
        ASSERT_EQ(node.size(), 1u);
        EXPECT_EQ(node[0].header.P2, c.softphoneState);
    }
}

TEST_F(SmAgentLinkTest, NodeStatesAndRequestsWithoutAnswer) {
    sm_->phoneConnection = PC_PSTN;
    sm_->callPstnState = CS_CallOnHold;
    auto state = [&](ULONG node) {
        const std::vector<Api> r = Request(CALLMUX_CMD_NODE_STATE, node);
        return r.size() == 1 ? r[0].header.P2 : 1000u;
    };
    EXPECT_EQ(state(kApiNodePhone), 9u);
    EXPECT_EQ(state(kApiNodePstn), 6u);
    EXPECT_EQ(state(kApiNodeIvr), 0u);
    EXPECT_EQ(state(5), 9u);
    sm_->hardwareType = 3;  // no PSTN line on this card
    EXPECT_EQ(state(kApiNodePstn), 9u);
    sm_->bIVRPermitted = 0;
    EXPECT_EQ(state(kApiNodeIvr), 9u);
    // Node type, node property and codes above 6 get no reply.
    for (ULONG cmd : {2u, 3u, 7u, 12u, 100u}) EXPECT_TRUE(Request(cmd).empty()) << cmd;
}

TEST_F(SmAgentLinkTest, NotificationsFollowTheChanges) {
    // A call event: its monitor copy first, the event notification last.
    IMM ringing = Msg(MSG_TYPE_CALL_EVENT, CALL_STATUS_RINGING, 77);
    Send(ringing);
    ASSERT_GE(out_.size(), 3u);
    EXPECT_EQ(Tmi().front(), "4 4 77");
    EXPECT_EQ(out_.back().Type, MSG_TYPE_API_SM);
    EXPECT_EQ(Decode(out_.back()).header.Cmd, CALLMUX_CMD_EVENT);
    EXPECT_EQ(Decode(out_.back()).header.Kind, CALLMUX_KIND_NOTIFY);
    size_t events = 0;
    for (const Api& a : ApiMessages()) events += a.header.Cmd == CALLMUX_CMD_EVENT;
    EXPECT_EQ(events, 1u);

    // The agent connects: notification 9 with the flag, then 12.
    out_.clear();
    Send(MSG_TYPE_AGENT_EVENT, NotifyAgentStatus, 1);
    std::vector<Api> api = ApiMessages();
    ASSERT_EQ(api.size(), 2u);
    EXPECT_EQ(api[0].header.Cmd, 9u);
    EXPECT_EQ(api[0].header.P1, kApiNodeSoftphone);
    EXPECT_EQ(api[0].header.P2, 1u);
    EXPECT_EQ(api[0].header.Handle, 0u);
    EXPECT_EQ(api[1].header.Cmd, CALLMUX_CMD_EVENT);

    // A hook change: 7 before the hook message, 12 after it.
    out_.clear();
    sm_->SM_SetHookState(HS_OffHook);
    const std::vector<std::string> seq = Tmi();
    ASSERT_EQ(seq.size(), 3u);
    EXPECT_EQ(Decode(out_[0]).header.Cmd, 7u);
    EXPECT_EQ(Decode(out_[0]).header.P2, static_cast<uint32_t>(HS_OffHook));
    EXPECT_EQ(seq[1], "1 0 0");
    EXPECT_EQ(Decode(out_[2]).header.Cmd, CALLMUX_CMD_EVENT);

    // A PSTN ring: 11 on the line node, and 12 since a call appeared.
    out_.clear();
    sm_->SM_RingDetected();
    api = ApiMessages();
    ASSERT_EQ(api.size(), 2u);
    EXPECT_EQ(api[0].header.Cmd, 11u);
    EXPECT_EQ(api[0].header.P1, kApiNodePstn);
    EXPECT_EQ(api[1].header.Cmd, CALLMUX_CMD_EVENT);
}

TEST_F(SmAgentLinkTest, TextsAreReadWithinTheirFields) {
    // A ringing call whose number, name and time fill their fields without a
    // terminator: the name stops at its 32 bytes instead of running on.
    IMM m = Msg(MSG_TYPE_CALL_EVENT, CALL_STATUS_RINGING, 5);
    std::memset(m.Str1, '5', sizeof(m.Str1));
    std::memset(m.Str2, 'N', sizeof(m.Str2));
    std::memcpy(m.Str3, "12312359", 8);
    std::memset(m.Str3 + 8, '7', sizeof(m.Str3) - 8);
    Send(m);
    const CallerId* cid = sm_->pCallerID;
    ASSERT_NE(cid, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cid->name->data), cid->name->length),
              std::string(32, 'N'));
    EXPECT_EQ(cid->number->length, kCallerIdMaxNumber);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(cid->dateTime->data), cid->dateTime->length),
        "12312359");

    // A reminder path that fills the whole Data: passed on cut and terminated.
    IMM path = Msg(MSG_TYPE_REMINDER_EVENT, 0, 0);
    std::memset(path.Data, 'p', sizeof(path.Data));
    out_.clear();
    Send(path);
    ASSERT_EQ(out_.size(), 1u);
    EXPECT_EQ(Tmi()[0], "7 4 0");  // IVR_STORE_REMINDER_PATH
    EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(out_[0].Str1) + 4), IVR_CX_NOTICE);
    EXPECT_EQ(strnlen(reinterpret_cast<const char*>(out_[0].Data), sizeof(out_[0].Data)), 511u);
    EXPECT_EQ(sm_->bReminderAvailable, 1u);

    // A dial string of the tester keeps at most 31 characters.
    IMM dial = Msg(MSG_TYPE_DEBUG_EVENT, 16, 0);
    std::memset(dial.Str1, '1', sizeof(dial.Str1));
    Send(dial);
    EXPECT_EQ(std::string(sm_->callForwardNumber), std::string(31, '1'));
    EXPECT_EQ(sm_->bCallFwDialing, 1u);
    EXPECT_EQ(sm_->bCallFwNextDigitMayStart, 1u);
}

TEST_F(SmAgentLinkTest, ReminderRingStartsOnlyWhenIdle) {
    IMM ring = Msg(MSG_TYPE_REMINDER_EVENT, 3, 0);
    const std::string name(300, 'r');
    std::memcpy(ring.Data, name.c_str(), name.size() + 1);

    Send(ring);  // no reminder set: nothing at all
    EXPECT_TRUE(out_.empty());
    EXPECT_EQ(sm_->bReminderRing, 0u);

    sm_->bReminderAvailable = 1;
    sm_->callPstnState = CS_IncomingCall;
    Send(ring);  // a line call rings: declined, the agent hears 7
    EXPECT_EQ(Tmi(), (std::vector<std::string>{"9 7 0"}));
    EXPECT_EQ(sm_->bReminderRing, 0u);

    sm_->callPstnState = CS_Idle;
    out_.clear();
    Send(ring);
    EXPECT_EQ(sm_->bReminderRing, 1u);
    EXPECT_EQ(sm_->callVoipState, CS_IncomingCall);
    EXPECT_EQ(sm_->phoneConnection, PC_VOIP);
    EXPECT_EQ(sm_->bRequestedRingTone, 1u);
    EXPECT_EQ(std::string(sm_->recordedMessageFileName), name.substr(0, 255));

    // Lifting the handset plays the message through the IVR.
    out_.clear();
    sm_->SM_SetHookState(HS_OffHook);
    bool started = false;
    for (const IMM& m : out_) {
        if (m.Type == MSG_TYPE_IVR_EVENT && m.Message == IVR_START) {
            started = true;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Data)), name.substr(0, 255));
        }
    }
    EXPECT_TRUE(started);
}

TEST_F(SmAgentLinkTest, ReminderRecordingNeedsAnIdleTelephone) {
    sm_->bReminderAvailable = 1;
    sm_->phoneConnection = PC_VOIP;
    sm_->hookState = HS_OffHook;
    sm_->callVoipState = CS_ActiveCall;  // a call is up: nothing happens
    Send(MSG_TYPE_REMINDER_EVENT, 2, 0);
    EXPECT_TRUE(out_.empty());
    EXPECT_EQ(sm_->eIVRState, IVRS_IDLE);

    // PSTN dial tone: the telephone goes to the VoIP side and the IVR records.
    sm_->phoneConnection = PC_PSTN;
    sm_->callVoipState = CS_Idle;
    sm_->callPstnState = CS_Dialtone;
    Send(MSG_TYPE_REMINDER_EVENT, 2, 0);
    EXPECT_EQ(sm_->eIVRState, IVRS_RECORDING_REMINDER_MESSAGE);
    EXPECT_EQ(sm_->phoneConnection, PC_VOIP);
    EXPECT_EQ(sm_->callPstnState, CS_Idle);
    EXPECT_EQ(sm_->callVoipState, CS_ActiveCall);
    ASSERT_FALSE(out_.empty());
    const IMM& start = out_.back();
    EXPECT_EQ(Tmi().back(), "7 0 0");
    EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(start.Str1)), IVR_CALL_ID);
    EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(start.Str1) + 4), IVR_CX_RECORD_REMINDER);

    // Cleared: the flags go.
    sm_->bReminderRing = 1;
    sm_->bRecordingBegan = 1;
    Send(MSG_TYPE_REMINDER_EVENT, 1, 0);
    EXPECT_EQ(sm_->bReminderAvailable + sm_->bReminderRing + sm_->bRecordingBegan, 0u);
}

TEST_F(SmAgentLinkTest, AgentStatusAndEvents) {
    // Recording: the line's audio is taken in full and the record LED lit.
    Send(MSG_TYPE_AGENT_EVENT, NotifyAgentStatus, 8);
    EXPECT_EQ(card_.PhoneConnection(), static_cast<uint32_t>(PC_PSTN_FULL_SAMPLING));
    EXPECT_EQ(calls_.back(), "HW_SetRecordState");
    Send(MSG_TYPE_AGENT_EVENT, NotifyAgentStatus, 9);
    EXPECT_EQ(card_.PhoneConnection(), static_cast<uint32_t>(PC_PSTN));

    // Voice-mail mode starts the local IVR once.
    out_.clear();
    Send(MSG_TYPE_AGENT_EVENT, NotifyAgentStatus, 4);
    EXPECT_EQ(sm_->eIVRState, IVRS_LOCAL_TAM);
    EXPECT_EQ(Tmi(), (std::vector<std::string>{"7 0 1"}));
    Send(MSG_TYPE_AGENT_EVENT, NotifyAgentStatus, 4);
    EXPECT_EQ(out_.size(), 1u);

    // An IVR message: its Info is the number of waiting voice messages.
    out_.clear();
    Send(MSG_TYPE_IVR_EVENT, 99, 3);
    EXPECT_EQ(Tmi(), (std::vector<std::string>{"8 1 3"}));
    EXPECT_EQ(sm_->lastIvrContext, 3u);

    // The softphone does not know the number: the unknown-number tone.
    Send(MSG_TYPE_ERROR, ERROR_UNKNOWN_USER, 0);
    EXPECT_EQ(sm_->bUnknownNumberToneOn, 1u);
    EXPECT_EQ(sm_->pauseAfterWrongOrOfflineNumberTimeOut, 520u);

    Send(MSG_TYPE_AGENT_EVENT, NotifyAgentStatus, 6);
    Send(MSG_TYPE_AGENT_EVENT, NotifyAgentStatus, 10);
    EXPECT_EQ(sm_->bNoSoftPhoneConfiguration, 1u);
    EXPECT_EQ(sm_->bPlaybackStartsAfterAnswer, 1u);
    EXPECT_EQ(sm_->bTransparentSoftPhoneConfiguration, 0u);
}

TEST_F(SmAgentLinkTest, DebugRequests) {
    // 18 answers in the caller's own message.
    sm_->pstnLineOnHold = 1;
    IMM ask = Msg(MSG_TYPE_DEBUG_EVENT, 18, 0);
    sm_->SM_GetIncomingEvent(&ask, sizeof(ask));
    EXPECT_EQ(ask.Info, 1u);

    // Ring lengths in ms become ticks; the caller-ID simulation rings handle 90212.
    Send(MSG_TYPE_DEBUG_EVENT, 10, 1500);
    Send(MSG_TYPE_DEBUG_EVENT, 11, 2500);
    EXPECT_EQ(sm_->numOfInterrupsPerRinging, 150u);
    EXPECT_EQ(sm_->numOfInterrupsBetweenRinging, 250u);
    out_.clear();
    Send(MSG_TYPE_DEBUG_EVENT, 9, 0);
    EXPECT_EQ(sm_->bCallerIdSimulation, 1u);
    EXPECT_EQ(sm_->currentVoipCallHandle, 90212u);
    EXPECT_EQ(sm_->callVoipState, CS_IncomingCall);
    EXPECT_EQ(sm_->bRequestedRingTone, 1u);

    // Production test: the connection is frozen on VoIP until the test stops.
    Send(MSG_TYPE_DEBUG_EVENT, 20, 0);
    EXPECT_EQ(sm_->bProductionTestRunning, 1u);
    EXPECT_EQ(sm_->productionTestResult, 1u);
    EXPECT_EQ(sm_->bFreezePhoneConnection, 1u);
    sm_->SM2P_SetPhoneConnection(PC_PSTN);
    EXPECT_EQ(sm_->phoneConnection, PC_VOIP);
    Send(MSG_TYPE_DEBUG_EVENT, 23, 0);
    EXPECT_EQ(sm_->bHybridTestRequested, 1u);
    Send(MSG_TYPE_DEBUG_EVENT, 21, 0);
    EXPECT_EQ(sm_->bProductionTestRunning + sm_->bHybridTestRequested, 0u);
    EXPECT_EQ(sm_->bFreezePhoneConnection, 0u);
    EXPECT_EQ(sm_->phoneConnection, PC_VOIP);  // unfreezing does not switch
}

TEST_F(SmAgentLinkTest, ControlEventsArePostedOnTheRecorderChannel) {
    IMM button = Msg(MSG_TYPE_HW_EVENT, NOTIFY_AUX_BUTTON_EVENT, 0);
    button.Str1[0] = AUX_BUTTON_START_RECORD;
    Send(button);
    button.Str1[0] = AUX_BUTTON_STOP_RECORD;
    Send(button);
    ASSERT_EQ(g_posts.size(), 2u);
    EXPECT_EQ(g_posts[0].first, "VCLCTRL");
    EXPECT_EQ(g_posts[0].second, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(g_posts[1].second, (std::vector<uint8_t>{2, 0, 0, 0}));
}

TEST_F(SmAgentLinkTest, WrongSizeAndUnknownTypesSendNothing) {
    IMM call = Msg(MSG_TYPE_CALL_EVENT, CALL_STATUS_RINGING, 9);
    sm_->SM_GetIncomingEvent(&call, sizeof(call) - 1);
    for (ULONG type : {4u, 6u, 8u, 11u, 200u}) Send(type, 0, 0);
    EXPECT_TRUE(out_.empty());
    EXPECT_EQ(sm_->callVoipState, CS_Idle);
    // Without an outgoing buffer nothing is sent, not even replies.
    IMM* buffer = sm_->pOutgoingImm;
    sm_->pOutgoingImm = nullptr;
    EXPECT_TRUE(Request(CALLMUX_CMD_NODE_LIST).empty());
    sm_->pOutgoingImm = buffer;
}

}  // namespace
