// The call-manager responder: the model of nodes (telephone, PSTN line, IVR,
// softphone) and calls that other applications see through the call-manager
// API, computed from the state machine's fields at the time of each request,
// and the one-way notifications that follow every change of that model.
// Requests and answers travel as MSG_TYPE_API_SM records whose Data starts
// with a CallmuxHeader.
#include <cstring>

#include "drivers/jxusbvip/statemachine/state_machine.h"
#include "protocol/callmux.h"
#include "protocol/imm_codes.h"
#include "protocol/le.h"

namespace {

using mirel::protocol::kCallmuxHeaderSize;
using mirel::protocol::kImmDataSize;

constexpr ULONG kNodePhone = kApiNodePhone;
constexpr ULONG kNodePstn = kApiNodePstn;
constexpr ULONG kNodeIvr = kApiNodeIvr;
constexpr ULONG kNodeSoftphone = kApiNodeSoftphone;
// Node kinds in the node list.
constexpr ULONG kKindUsbPhone = 0;
constexpr ULONG kKindPhone = 1;
constexpr ULONG kKindPstn = 2;
constexpr ULONG kKindSoftphone = 4;
constexpr ULONG kKindIvr = 5;
// Availability.
constexpr ULONG kAvailable = 0;
constexpr ULONG kNotAvailable = 1;
constexpr ULONG kAvailabilityUnknown = 2;
// Call ids.
constexpr ULONG kCallPstn = 1;
// The call ids double as row numbers of kParties in the call-parties request, so renumbering a
// call means moving its row there as well.
constexpr ULONG kCallVoip = 2;
constexpr ULONG kCallLocalIvr = 3;
constexpr ULONG kCallConference = 4;
constexpr ULONG kCallForwarded = 5;
constexpr ULONG kCallIvrPstn = 6;
constexpr ULONG kCallIvrVoip = 7;
// States.
constexpr ULONG kNodeStateUnknown = 9;
constexpr ULONG kCallActive = 3;
// ApiCallState gives this value both for a call that does not exist and for an id it does not
// know. The call-list request leaves out the PSTN or VoIP call that has it, and the call-parties
// request answers it with an empty list.
constexpr ULONG kCallAbsent = 7;

// Every list holds at most 16 entries after its u32 count.
constexpr ULONG kListSlots = 16;
constexpr ULONG kNodeListSize = 4 + kListSlots * 16;  // 260
constexpr ULONG kCallListSize = 4 + kListSlots * 8;   // 132
constexpr ULONG kPartiesSize = 4 + kListSlots * 4;    // 68
// SendAPIMessage cuts a payload that exceeds this room without telling its caller, so a node list
// that outgrew the record would lose its tail. The check turns that into a build error.
static_assert(kNodeListSize <= kImmDataSize - kCallmuxHeaderSize);

// A reply payload: a u32 count followed by fixed-size entries of u32 words.
class ListPayload {
  public:
    // An entry may have at most four words, because bytes_ has room for 16 entries of that width.
    // Each Add must pass exactly this many words, since the entry's position is computed from this
    // number and not from the list it is given.
    explicit ListPayload(ULONG wordsPerEntry) : words_(wordsPerEntry) {}
    // The entry goes behind the count word and the entries already present. With two words per
    // entry the third one starts at byte 4 + 2 * 2 * 4 = 20. A seventeenth entry is dropped and
    // the count stays at 16.
    void Add(std::initializer_list<ULONG> entry) {
        if (count_ >= kListSlots) return;
        UCHAR* at = bytes_ + 4 + count_ * words_ * 4;
        for (ULONG word : entry) {
            mirel::le::Put32(at, word);
            at += 4;
        }
        // The count word is rewritten after each entry, so Bytes() can be sent at any point
        // between two calls. A list without entries needs no special case, as its count is the
        // initial zero.
        mirel::le::Put32(bytes_, ++count_);
    }
    const UCHAR* Bytes() const { return bytes_; }

  private:
    ULONG words_;
    ULONG count_ = 0;
    // Replies are sent at their full fixed length whatever the count, so the unused slots must be
    // zero rather than leftovers from the stack.
    UCHAR bytes_[kNodeListSize] = {};
};

// The two reminder states are left out on purpose: recording or playing a reminder is not a call,
// and the IVR node then reports the unknown state 9 instead of 5.
bool InIvr(ULONG ivr) {
    return ivr == IVRS_LOCAL_TAM || ivr == IVRS_PSTN_CALL || ivr == IVRS_VOIP_CALL;
}

}  // namespace

// Builds one record in the shared buffer pOutgoingImm and hands it over through
// setAPP_OutgoingEvent. Both replies and notifications pass through here. Without a buffer the
// message is dropped and the caller is not told.
void StateMachine::SendAPIMessage(ULONG cmd, ULONG kind, ULONG handle, const void* data,
                                  ULONG dataLen, ULONG p1, ULONG p2, ULONG p3, ULONG p4) {
    SD_TRACE(0, "STATE_MACHINE: SendAPIMessage, request code = %u, request type = %u", cmd, kind);
    IMM* msg = pOutgoingImm;
    if (msg == nullptr) return;
    // The buffer is reused for each message, so it is cleared first; otherwise a short payload
    // would be followed by bytes of the previous one.
    std::memset(msg, 0, sizeof(IMM));
    msg->Type = MSG_TYPE_API_SM;
    // The length is settled before the header is built, so that the length field and the number of
    // bytes copied agree even when data is null or too long.
    if (data == nullptr) dataLen = 0;
    if (dataLen > kImmDataSize - kCallmuxHeaderSize) dataLen = kImmDataSize - kCallmuxHeaderSize;
    const CallmuxHeader header{cmd, handle, kind, p1, p2, p3, p4, dataLen};
    mirel::protocol::CallmuxHeaderEncode(header, msg->Data);
    if (dataLen != 0) std::memcpy(msg->Data + kCallmuxHeaderSize, data, dataLen);
    setAPP_OutgoingEvent(msg);
}

// A notification answers no request, so it carries handle 0 and no payload, where a reply repeats
// the handle of its request.
void StateMachine::SendApiNotification(ULONG cmd, ULONG p1, ULONG p2) {
    SendAPIMessage(cmd, CALLMUX_KIND_NOTIFY, 0, nullptr, 0, p1, p2, 0, 0);
}

void StateMachine::NotifyCallManagerEvent() {
    SendApiNotification(CALLMUX_CMD_EVENT, 0, 0);
}

// Nothing is stored for a node: its state is worked out from the call, IVR and connection fields
// at the moment of the question. A combination that has no number of its own gives 9.
ULONG StateMachine::ApiNodeState(ULONG node) {
    switch (node) {
        case kNodePhone:
            // The telephone shows the state of the side it is connected to. With a VoIP call
            // active and a PSTN call on hold it reports 5 while connected to VoIP.
            if (phoneConnection == PC_VOIP) {
                switch (callVoipState) {
                    case CS_Idle:
                        return 0;
                    case CS_IncomingCall:
                        return 1;
                    case CS_OutgoingCall:
                        return 4;
                    case CS_ActiveCall:
                    case CS_ConferenceCall:
                        return 5;
                    default:
                        return kNodeStateUnknown;
                }
            }
            switch (callPstnState) {
                case CS_Idle:
                    return 0;
                case CS_Dialtone:
                    return 2;
                case CS_IncomingCall:
                    return 1;
                case CS_ActiveCall:
                case CS_ConferenceCall:
                    return 5;
                default:
                    return kNodeStateUnknown;
            }
        case kNodePstn:
            if (hardwareType > 2) return kNodeStateUnknown;
            switch (callPstnState) {
                case CS_Idle:
                // A dial tone is an event of the telephone, not of the line: the phone node
                // reports 2 for it while the PSTN node still reports 0.
                case CS_Dialtone:
                    return 0;
                case CS_IncomingCall:
                case CS_CallWaiting:
                    return 1;
                case CS_ActiveCall:
                    return 5;
                case CS_CallOnHold:
                    return 6;
                default:
                    return kNodeStateUnknown;
            }
        case kNodeIvr:
            if (!bIVRPermitted) return kNodeStateUnknown;
            if (eIVRState == IVRS_IDLE) return 0;
            return InIvr(eIVRState) ? 5 : kNodeStateUnknown;
        case kNodeSoftphone:
            if (bNoSoftPhoneConfiguration) return kNodeStateUnknown;
            // The IVR state is tested before callVoipState, so a VoIP call that the IVR has taken
            // gives 5 whatever callVoipState says. The other IVR states give 9.
            if (eIVRState == IVRS_VOIP_CALL) return 5;
            if (eIVRState != IVRS_IDLE) return kNodeStateUnknown;
            switch (callVoipState) {
                case CS_Idle:
                    return 0;
                case CS_IncomingCall:
                case CS_CallWaiting:
                    return 1;
                case CS_OutgoingCall:
                    return 4;
                case CS_ActiveCall:
                    return 5;
                case CS_CallOnHold:
                    return 6;
                default:
                    return kNodeStateUnknown;
            }
        default:
            return kNodeStateUnknown;
    }
}

// At most one group of calls exists at a time: an IVR session hides the PSTN, VoIP, conference and
// forwarded calls, and forwarding hides the separate PSTN and VoIP calls, which are then reported
// as the single call 5.
ULONG StateMachine::ApiCallState(ULONG call) {
    const bool idle = eIVRState == IVRS_IDLE;
    const bool forwarding = bCallFwVoipToPstn || bCallFwPstnToVoip;
    switch (call) {
        case kCallPstn:
            if (!idle || forwarding) return kCallAbsent;
            switch (callPstnState) {
                case CS_Dialtone:
                    return 0;
                case CS_IncomingCall:
                case CS_CallWaiting:
                    return 1;
                case CS_ActiveCall:
                    return 3;
                case CS_CallOnHold:
                    return 4;
                default:
                    return kCallAbsent;
            }
        case kCallVoip:
            if (!idle || forwarding) return kCallAbsent;
            switch (callVoipState) {
                case CS_Idle:
                    // An idle VoIP side still counts as a call in state 0 once the handset is
                    // lifted on it. This is the counterpart of CS_Dialtone on the PSTN side.
                    return phoneConnection == PC_VOIP && hookState == HS_OffHook ? 0 : kCallAbsent;
                case CS_IncomingCall:
                case CS_CallWaiting:
                    return 1;
                case CS_OutgoingCall:
                    return 2;
                case CS_ActiveCall:
                    return 3;
                case CS_CallOnHold:
                    return 4;
                default:
                    return kCallAbsent;
            }
        case kCallLocalIvr:
            return eIVRState == IVRS_LOCAL_TAM ? kCallActive : kCallAbsent;
        case kCallConference:
            // Both sides must be in the conference state. If one has already left it, the
            // conference is reported as absent.
            return idle && callVoipState == CS_ConferenceCall && callPstnState == CS_ConferenceCall
                       ? kCallActive
                       : kCallAbsent;
        case kCallForwarded:
            return idle && forwarding ? kCallActive : kCallAbsent;
        case kCallIvrPstn:
            return eIVRState == IVRS_PSTN_CALL ? kCallActive : kCallAbsent;
        case kCallIvrVoip:
            return eIVRState == IVRS_VOIP_CALL ? kCallActive : kCallAbsent;
        default:
            return kCallAbsent;
    }
}

// Answers one request with at most one reply. A record whose header cannot be decoded, or whose
// command is not handled here, gets no answer at all.
void StateMachine::SM_HandleApiRequest(const UCHAR* data, ULONG size) {
    CallmuxHeader request{};
    if (!mirel::protocol::CallmuxHeaderDecode(data, size, request)) return;
    const ULONG cmd = request.Cmd;
    // The command and handle of the request are copied into the reply, which lets the requester
    // match the two.
    auto reply = [&](const void* payload, ULONG length, ULONG p1, ULONG p2) {
        SendAPIMessage(cmd, CALLMUX_KIND_REPLY, request.Handle, payload, length, p1, p2, 0, 0);
    };
    switch (cmd) {
        case CALLMUX_CMD_NODE_LIST: {
            ListPayload list(4);
            const ULONG phoneKind = hardwareType == 4 ? kKindUsbPhone : kKindPhone;
            list.Add({kNodePhone, phoneKind, kAvailabilityUnknown, ApiNodeState(kNodePhone)});
            // On hardware types 3 and 4 the PSTN node is left out of the list. The entries
            // therefore have no fixed positions, and a reader has to go by the node id in the
            // first word.
            if (hardwareType != 3 && hardwareType != 4) {
                ULONG availability = kAvailabilityUnknown;
                // lineState says something about the presence of a line only on hardware that can
                // sense it. Without that capability the availability stays unknown instead of
                // being reported as available.
                if (Caps() & kHwCapLinePresenceSense) {
                    availability = (lineState == LS_Error || lineState == LS_PstnLineNotPresent)
                                       ? kNotAvailable
                                       : kAvailable;
                }
                list.Add({kNodePstn, kKindPstn, availability, ApiNodeState(kNodePstn)});
            }
            if (bIVRPermitted) list.Add({kNodeIvr, kKindIvr, kAvailable, ApiNodeState(kNodeIvr)});
            if (!bNoSoftPhoneConfiguration) {
                list.Add({kNodeSoftphone, kKindSoftphone,
                          bAgentConnectedToVoip ? kAvailable : kNotAvailable,
                          ApiNodeState(kNodeSoftphone)});
            }
            reply(list.Bytes(), kNodeListSize, 0, 0);
            break;
        }
        case CALLMUX_CMD_NODE_STATE:
            // The node asked for is returned in P1 and its state in P2, with no payload. An
            // unknown node id is answered too, with state 9.
            reply(nullptr, 0, request.P1, ApiNodeState(request.P1));
            break;
        case CALLMUX_CMD_CALL_LIST: {
            ListPayload list(2);
            switch (eIVRState) {
                case IVRS_IDLE:
                    // Forwarding is tested before the conference, and both before the separate
                    // calls, in line with the exclusions made by ApiCallState. Another order could
                    // list two calls where ApiCallState knows just one.
                    if (bCallFwVoipToPstn || bCallFwPstnToVoip) {
                        list.Add({kCallForwarded, ApiCallState(kCallForwarded)});
                    } else if (callVoipState == CS_ConferenceCall &&
                               callPstnState == CS_ConferenceCall) {
                        list.Add({kCallConference, ApiCallState(kCallConference)});
                    } else {
                        // The PSTN and VoIP calls that exist, as their call states say.
                        for (const ULONG call : {kCallPstn, kCallVoip}) {
                            const ULONG state = ApiCallState(call);
                            if (state != kCallAbsent) list.Add({call, state});
                        }
                    }
                    break;
                case IVRS_LOCAL_TAM:
                    list.Add({kCallLocalIvr, kCallActive});
                    break;
                case IVRS_PSTN_CALL:
                    list.Add({kCallIvrPstn, kCallActive});
                    break;
                case IVRS_VOIP_CALL:
                    list.Add({kCallIvrVoip, kCallActive});
                    break;
                default:  // reminder recording and playing: no call
                    break;
            }
            reply(list.Bytes(), kCallListSize, 0, 0);
            break;
        }
        case CALLMUX_CMD_CALL_STATE:
            reply(nullptr, 0, request.P1, ApiCallState(request.P1));
            break;
        case CALLMUX_CMD_CALL_PARTIES: {
            ListPayload list(1);
            // A call that does not exist has no parties, so the reply is a list with count zero
            // and not an error.
            if (ApiCallState(request.P1) != kCallAbsent) {
                // The row is the call id and row 0 is unused. Shorter rows are filled up with
                // zeros, which the loop below skips, so 0 cannot serve as a node id. Call 4, the
                // conference, gives three parties: telephone, PSTN line and softphone.
                static constexpr ULONG kParties[8][3] = {
                    {},
                    {kNodePhone, kNodePstn},
                    {kNodePhone, kNodeSoftphone},
                    {kNodePhone, kNodeIvr},
                    {kNodePhone, kNodePstn, kNodeSoftphone},
                    {kNodePstn, kNodeSoftphone},
                    {kNodePstn, kNodeIvr},
                    {kNodeSoftphone, kNodeIvr},
                };
                if (request.P1 < 8) {
                    for (ULONG node : kParties[request.P1]) {
                        if (node != 0) list.Add({node});
                    }
                }
            }
            reply(list.Bytes(), kPartiesSize, 0, 0);
            break;
        }
        default:
            // Node type and node property are answered by the call-manager
            // library from its own copy of the node list; later codes are not
            // requests to the state machine.
            break;
    }
}
