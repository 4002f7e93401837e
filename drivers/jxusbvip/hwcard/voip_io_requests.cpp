// The client requests of the application queues (codes 0xF000000A to
// 0xF0000011), the routing of the clients' messages and the card's answers
// to the monitor, tester and customer clients.
//
// Every request is checked against its buffer before anything is read or
// written: nothing goes past the header's 32 bytes and its Length data
// bytes, and a request whose data cannot hold what its code reads or writes
// is refused. The codes report failure when they fail.
#include <cstring>

#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/hwcard/voip_io_handler.h"
#include "drivers/jxusbvip/statemachine/sm_types.h"
#include "protocol/callmux.h"
#include "protocol/imm_codes.h"
#include "protocol/imm_names.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

namespace {

using mirel::protocol::kImmSize;

// The name of an event of the given type in the driver's trace, when it has one.
void TraceName(ULONG type, ULONG value) {
    // ImmEventNameOf gives null for a value without a name, and a null must not reach %s, so such
    // an event leaves no line.
    const char* name = mirel::protocol::ImmEventNameOf(type, value);
    if (name != nullptr) TRACE_CH(g_DriverChannel, 0, "%s", name);
}

// The n-th u32 of a text field of an IMM.
ULONG FieldWord(const char* field, size_t n) {
    // n counts words, not bytes: n = 1 reads bytes 4 to 7 of the field. The caller keeps n inside
    // the field.
    return mirel::le::Get32(reinterpret_cast<const uint8_t*>(field) + 4 * n);
}

// The writing counterpart of FieldWord. The card's answers fill words 0 to 3, so the field has to
// hold at least 16 bytes.
void SetFieldWord(char* field, size_t n, ULONG value) {
    mirel::le::Put32(reinterpret_cast<uint8_t*>(field) + 4 * n, value);
}

// Takes the bits as an integer and copies them into a float with memcpy, because reading through a
// cast pointer would break the aliasing and alignment rules. 0x40A00000 gives 5.0. NaN and
// infinity are not filtered here; a caller that cannot use them has to check.
float FloatAt(const uint8_t* p) {
    const uint32_t bits = mirel::le::Get32(p);
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// The reverse of FloatAt: the float's bits go out as a u32, so 0.5 is written as 0x3F000000.
void PutFloat(uint8_t* p, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    mirel::le::Put32(p, bits);
}

// The production-test thresholds that a MSG_TYPE_DEBUG_EVENT 20 carries from
// the start of Str1 (44 bytes, into Str2).
ProdTestThresholds ThresholdsFromWire(const uint8_t* imm) {
    // Works on the raw bytes, since the block runs across two text fields of the decoded IMM. The
    // words at 28 and 32 are integers and the other nine are floats; reading one kind as the other
    // would still compile and give wrong limits.
    const uint8_t* p = imm + mirel::protocol::kImmOffStr1;
    ProdTestThresholds t;
    t.PT_1st_Freq_Thd_Threshold = FloatAt(p + 0);
    t.PT_2nd_Freq_Thd_Threshold = FloatAt(p + 4);
    t.PT_3rd_Freq_Thd_Threshold = FloatAt(p + 8);
    t.PT_4th_Freq_Thd_Threshold = FloatAt(p + 12);
    t.PT_Silence_Energy = FloatAt(p + 16);
    t.PT_Echo_Response_High_Limit = FloatAt(p + 20);
    t.PT_Echo_Response_Low_Limit = FloatAt(p + 24);
    t.PT_Echo_Response_Start_Freq = mirel::le::Get32(p + 28);
    t.PT_Echo_Response_Max_Freq = mirel::le::Get32(p + 32);
    t.PT_Ring_Energy_Max_Decrease = FloatAt(p + 36);
    t.PT_Ring_Energy_Min_Decrease = FloatAt(p + 40);
    return t;
}
// Eleven fields of 4 bytes without padding. A field added to the struct stops the build here until
// ThresholdsFromWire reads it too.
static_assert(sizeof(ProdTestThresholds) == 44);
// Keeps the whole block in front of Str3, so a change of the IMM's layout cannot make the reader
// run into the next field unnoticed.
static_assert(mirel::protocol::kImmOffStr1 + 44 <= mirel::protocol::kImmOffStr3);

// Serves as the exact data length of a VOIPIO_SM_DEBUG request and as the size given to
// GetECCoeffs. The two converters below touch 8 + 4 * kMaxDebugCoeffs bytes, so this size must
// never be smaller than that.
constexpr ULONG kCoeffsMessageSize = sizeof(CoeffsDebugMessage);

// Reads every coefficient slot whatever count says, so a large count from the client cannot drive
// the loop past the record. p must hold a full record.
void CoeffsFromWire(const uint8_t* p, CoeffsDebugMessage& m) {
    m.request = mirel::le::Get32(p);
    m.count = mirel::le::Get32(p + 4);
    for (size_t i = 0; i < kMaxDebugCoeffs; ++i) m.coefficients[i] = FloatAt(p + 8 + 4 * i);
}

// Writes all the slots, not just the first count of them. The message was filled from the request
// beforehand, so slots that GetECCoeffs leaves alone carry the client's own values back.
void CoeffsToWire(const CoeffsDebugMessage& m, uint8_t* p) {
    mirel::le::Put32(p, m.request);
    mirel::le::Put32(p + 4, m.count);
    for (size_t i = 0; i < kMaxDebugCoeffs; ++i) PutFloat(p + 8 + 4 * i, m.coefficients[i]);
}

// Changes the Length in the client's buffer and leaves the rest of the header as sent. A decoded
// IoctlRequestHeader does not follow this change.
void PutLength(UCHAR* buffer, ULONG length) {
    mirel::le::Put32(buffer + mirel::protocol::kIoctlOffLength, length);
}

}  // namespace

// ---- The card's entry ----

NTSTATUS VoipIoHandler::HandleCardIoQuery(UCHAR* buffer, ULONG bufferLength,
                                          const VoipRequester& who) {
    // Decoded here for the code alone; HandleIoQuery decodes the header again and checks its
    // Length against the buffer.
    IoctlRequestHeader header;
    if (!mirel::protocol::IoctlHeaderDecode(buffer, bufferLength, header))
        return STATUS_UNSUCCESSFUL;
    if (header.Code < VOIPIO_SEND_MESSAGE || header.Code > NOTIFY_PARTIAL_REGISTRY_CHANGES)
        return STATUS_UNSUCCESSFUL;
    // Answered before HandleIoQuery, which has no case for this code and would fail it. No data is
    // read, so Length is not looked at, and without a card the request still succeeds.
    if (header.Code == NOTIFY_PARTIAL_REGISTRY_CHANGES) {
        if (m_pCard != nullptr) m_pCard->PartialyReloadRegistryVoipParams();
        return STATUS_SUCCESS;
    }
    // The clients hear of a settings change inside this call, before the card reloads below. A
    // request that is refused, for instance for its Length, reloads nothing.
    const NTSTATUS status = HandleIoQuery(buffer, bufferLength, who);
    if (header.Code == NOTIFY_REGISTRY_CHANGES && NT_SUCCESS(status) && m_pCard != nullptr)
        m_pCard->ReloadRegistryVoipParams();
    return status;
}

// ---- The queue's side ----

NTSTATUS VoipIoHandler::HandleIoQuery(UCHAR* buffer, ULONG bufferLength, const VoipRequester& who) {
    IoctlRequestHeader header;
    if (!mirel::protocol::IoctlHeaderDecode(buffer, bufferLength, header))
        return STATUS_UNSUCCESSFUL;
    TRACE_CH(g_DriverChannel, 1, "==>HandleIoQuery code = 0x%x\n",
             static_cast<unsigned>(header.Code));
    // The data that the request really carries.
    const ULONG room = bufferLength - static_cast<ULONG>(mirel::protocol::kIoctlHeaderSize);
    // A buffer shorter than the header has already failed to decode, so room cannot wrap below
    // zero. With a buffer of 132 bytes room is 100, and a Length of 620 is refused here. The cases
    // below may then rely on length bytes at data.
    if (header.Length > room) {
        TRACE_CH(g_DriverChannel, 0, "ERROR: request 0x%x: Length %u beyond its buffer",
                 static_cast<unsigned>(header.Code), static_cast<unsigned>(header.Length));
        return STATUS_BUFFER_TOO_SMALL;
    }
    UCHAR* data = buffer + mirel::protocol::kIoctlHeaderSize;
    const ULONG length = header.Length;

    switch (header.Code) {
        case VOIPIO_SEND_MESSAGE:
            // SendMessage gets no length of its own and decodes kImmSize bytes, so the size must
            // be settled here. Too short and too long get different statuses.
            if (length < kImmSize) return STATUS_BUFFER_TOO_SMALL;
            if (length > kImmSize) return STATUS_INVALID_PARAMETER;
            return SendMessage(data, header.Param1, who);

        case VOIPIO_NOP:
            return STATUS_SUCCESS;

        case VOIPIO_GET_MESSAGES: {
            // Length becomes 0 before anything can fail, so a refused read does not claim data.
            // The check below uses the local length, which still holds the size that the client
            // offered.
            PutLength(buffer, 0);
            if (length < kImmSize) return STATUS_BUFFER_TOO_SMALL;
            IMM msg;
            ULONG produced = 0;
            const NTSTATUS status = QueryDriverData(&msg, &produced, header.Param1, who);
            // An empty queue is a success with produced at 0. msg has no value then and must not
            // be encoded; the client's data bytes stay as they were and Length says 0.
            if (produced == kImmSize) mirel::protocol::ImmEncode(msg, data);
            PutLength(buffer, produced);
            return status;
        }

        case VOIPIO_UNREGISTER_CLIENT:
            return UnregisterIoClient(header.Param1, who);

        case NOTIFY_REGISTRY_CHANGES: {
            TRACE_CH(g_DriverChannel, 0, "NOTIFY_REGISTRY_CHANGES");
            // This case just tells the clients; the card's own reload follows in HandleCardIoQuery
            // after the success returned here.
            IMM msg = MakeMessage(MSG_TYPE_MONITOR_EVENT, 2, 0);
            NotifyVoipAppLayer(this, &msg, sizeof(IMM));
            return STATUS_SUCCESS;
        }

        case VOIPIO_REGISTER_CLIENT:
            // Both the data and Param2 go along, because Register decides by the length which of
            // them holds the event.
            return Register(header.Param1, length, data, header.Param2, who);

        case VOIPIO_SM_DEBUG: {
            if (length < kCoeffsMessageSize) return STATUS_BUFFER_TOO_SMALL;
            if (length > kCoeffsMessageSize) return STATUS_INVALID_PARAMETER;
            // Read once into a local, so that the null check and the call below use the same
            // pointer value.
            VoIPSMWrapper* wrapper = m_pWrapper;
            if (wrapper == nullptr) return STATUS_INVALID_DEVICE_STATE;
            CoeffsDebugMessage coeffs;
            CoeffsFromWire(data, coeffs);
            // The record is written back after a success alone; on a failure the client finds its
            // bytes as it sent them.
            if (!wrapper->GetECCoeffs(&coeffs, kCoeffsMessageSize))
                return STATUS_INVALID_DEVICE_STATE;
            CoeffsToWire(coeffs, data);
            return STATUS_SUCCESS;
        }

        default:
            return STATUS_UNSUCCESSFUL;
    }
}

// Puts the caller's handle in charge of slot id: the old registration goes, the new queue is made
// with its first message already in it, and the state machine's news comes after that. The range
// check must stay first, as id indexes m_AppClient right after it.
NTSTATUS VoipIoHandler::Register(ULONG id, ULONG length, const UCHAR* data, ULONG param2,
                                 const VoipRequester& who) {
    if (id >= kVoipClients) return STATUS_INVALID_PARAMETER;
    if (m_AppClient[id].OwnedByOther(who.FileObject)) {
        TRACE_CH(g_DriverChannel, 0, "ERROR: Client#%d is registered through another handle",
                 static_cast<int>(id));
        return STATUS_ACCESS_DENIED;
    }
    // A client that registers again gets a fresh queue and event.
    NTSTATUS status = UnregisterIoClient(id, who);
    if (!NT_SUCCESS(status)) return status;
    // The new queue starts with NOTIFY_OPEN_DEVICE: a broadcast of the
    // state machine's tick cannot come before it.
    const IMM opened = MakeMessage(MSG_TYPE_HW_EVENT, NOTIFY_OPEN_DEVICE, 0);
    // Exactly four data bytes are taken as the event's handle. With any other length, 0 included,
    // the data is ignored and Param2 names the event.
    if (length == 4) {
        const ULONG handle = mirel::le::Get32(data);
        TRACE_CH(g_DriverChannel, 0, "Registration for Client#%d: Event (HANDLE) = 0x%08x",
                 static_cast<int>(id), static_cast<unsigned>(handle));
        status = RegisterIoClient(id, handle, who, &opened);
    } else {
        TRACE_CH(g_DriverChannel, 0, "Registration for Client#%d: Event (DWORD) = %d",
                 static_cast<int>(id), static_cast<int>(param2));
        status = RegisterIoClient(id, param2, who, &opened);
    }
    // The earlier registration was already removed above, and nothing here brings it back when the
    // new one fails.
    if (!NT_SUCCESS(status)) return status;
    // The message entered the queue inside RegisterIoClient, so it is traced here, once the
    // registration is known to have succeeded.
    TraceSpecific(opened, id);
    // A client that registers while there is no state machine still succeeds, but gets neither
    // SM_INITIALIZED nor the snapshot.
    if (m_pWrapper != nullptr) {
        NotifySpecificClient(MSG_TYPE_HW_EVENT, SM_INITIALIZED, 0, id);
        ReportSnapshot(id);
    }
    return STATUS_SUCCESS;
}

// Routes by content first and by sender second: debug event 20 is treated alike for all ids, and
// the rest follows the switch on id. wire must hold kImmSize bytes, which HandleIoQuery has
// checked.
NTSTATUS VoipIoHandler::SendMessage(const UCHAR* wire, ULONG id, const VoipRequester& who) {
    // The range test comes first because ids from kVoipClients up have no slot to look into. Such
    // ids are not refused; they end in the default branch below.
    if (id < kVoipClients && m_AppClient[id].OwnedByOther(who.FileObject)) {
        TRACE_CH(g_DriverChannel, 0, "ERROR: message as Client#%d through another handle; refused",
                 static_cast<int>(id));
        return STATUS_ACCESS_DENIED;
    }
    IMM msg;
    mirel::protocol::ImmDecode(wire, kImmSize, msg);
    VoIPSMWrapper* wrapper = m_pWrapper;
    // Delivered to the state machine (when it is where the message goes).
    auto toMachine = [&]() -> NTSTATUS {
        // No state machine and a state machine that does not take the event give the sender the
        // same status.
        const BOOLEAN taken = wrapper != nullptr && wrapper->GetIncomingEvent(&msg, kImmSize);
        return taken ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
    };

    if (msg.Type == MSG_TYPE_DEBUG_EVENT && msg.Message == 20) {
        // Tested before the thresholds are read and before the card is touched, so without a state
        // machine the request changes nothing.
        if (wrapper == nullptr) return STATUS_INVALID_DEVICE_STATE;
        const ProdTestThresholds thresholds = ThresholdsFromWire(wire);
        // A test measured against limits that are no numbers would report
        // nonsense: the whole request is refused and nothing starts.
        if (!ProdTestThresholdsUsable(thresholds)) {
            TRACE_CH(g_DriverChannel, 0,
                     "ERROR: production test refused: a threshold is not a finite number");
            return STATUS_INVALID_PARAMETER;
        }
        // The order matters: the limits are in place and the card is back at its defaults before
        // the event that starts the test reaches the state machine.
        wrapper->InitProdTestExtFreqThreshold(&thresholds);
        if (m_pCard != nullptr) m_pCard->ReturnDefaultState();
        return toMachine();
    }

    switch (id) {
        case kAgentClient: {
            TRACE_CH(g_DriverChannel, 6, "HandleIoQuery AgentClient");
            // The status is kept while the customer and spare clients get their copies, so they
            // receive the message even when the state machine did not take it and the agent sees a
            // failure.
            const NTSTATUS status = toMachine();
            m_AppClient[kCustomerClient].SetData(&msg, kImmSize);
            m_AppClient[kSpareClient].SetData(&msg, kImmSize);
            return status;
        }
        case kMonitorClient:
            TRACE_CH(g_DriverChannel, 6, "HandleIoQuery MonitorClient");
            // The card's reply is queued before the state machine sees the message. The machine's
            // result is dropped, so the monitor gets success even when there is no machine.
            HandleClientMessage(&msg, kImmSize, kMonitorClient);
            toMachine();
            return STATUS_SUCCESS;
        case kTesterClient:
            TRACE_CH(g_DriverChannel, 6, "HandleIoQuery TesterCLient");
            // The tester's messages stop at the card, with one exception: HandleClientMessage
            // itself passes debug events on to the state machine.
            HandleClientMessage(&msg, kImmSize, kTesterClient);
            return STATUS_SUCCESS;
        case kCustomerClient:
            TRACE_CH(g_DriverChannel, 0, "HandleIoQuery CustomerClient");
            // Same path as the monitor's. A debug event is therefore delivered twice, once inside
            // HandleClientMessage and once by toMachine.
            HandleClientMessage(&msg, kImmSize, kCustomerClient);
            toMachine();
            return STATUS_SUCCESS;
        default:
            TRACE_CH(g_DriverChannel, 6, "HandleIoQuery default");
            // Reached by the spare client and by ids without a slot. No card handling takes place,
            // and the sender gets the state machine's own result.
            return toMachine();
    }
}

// ---- The card's answers ----

void VoipIoHandler::Reply(const IMM& reply, ULONG id) {
    // A reply to an id without a slot is dropped instead of indexing past m_AppClient.
    if (id < kVoipClients) m_AppClient[id].SetData(&reply, sizeof(IMM));
}

// Sends the message to the handler of its type. It returns nothing, so a type without a case, a
// missing card or an unknown command goes unreported to the sender. HandleMonitorEvent gets no id
// because it never replies.
void VoipIoHandler::HandleClientMessage(IMM* msg, ULONG length, ULONG id) {
    if (msg == nullptr) return;
    switch (msg->Type) {
        case MSG_TYPE_HW_EVENT:
            TRACE_CH(g_DriverChannel, 0, "MSG_TYPE_HW_EVENT");
            HandleHwEvent(*msg, id);
            break;
        case MSG_TYPE_MONITOR_EVENT:
            TRACE_CH(g_DriverChannel, 0, "MSG_TYPE_MONITOR_EVENT");
            HandleMonitorEvent(*msg);
            break;
        case MSG_TYPE_DEBUG_EVENT: {
            TRACE_CH(g_DriverChannel, 0, "MSG_TYPE_DEBUG_EVENT");
            VoIPSMWrapper* wrapper = m_pWrapper;
            if (wrapper != nullptr) wrapper->GetIncomingEvent(msg, length);
            break;
        }
        case MSG_TYPE_PT_EVENT:
            TRACE_CH(g_DriverChannel, 0, "MSG_TYPE_PT_EVENT");
            HandlePtEvent(*msg, id);
            break;
        case MSG_TYPE_API_SM:
            TRACE_CH(g_DriverChannel, 0, "MSG_TYPE_API_SM");
            HandleApiMessage(*msg, id);
            break;
        default:
            break;
    }
}

void VoipIoHandler::HandleHwEvent(const IMM& msg, ULONG id) {
    cVoIPCardOperations* card = m_pCard;
    // Traced before the card is checked, so the log shows the event even when no card can answer
    // it.
    TraceName(MSG_TYPE_HW_EVENT, msg.Message);
    if (card == nullptr) return;
    // The reply repeats the Message of the query, which lets the client match the two; Info is 0
    // until a case fills it.
    IMM reply = MakeMessage(MSG_TYPE_HW_EVENT, msg.Message, 0);
    switch (msg.Message) {
        case NOTIFY_HOOK_STATE:
            reply.Info = card->GetHookState();
            break;
        case NOTIFY_PSTN_INUSE:
            reply.Info = card->IsPstnInUse(1);
            break;
        case NOTIFY_VOIP_STATE:
            reply.Info = card->GetPhoneConnection();
            break;
        case NOTIFY_JACK_SWAP:
            reply.Info = card->GetSwapDetector(1);
            break;
        case NOTIFY_HW_CARD_PROPERTIES: {
            // The first word of Str1 names the property and Info chooses the direction. With Info
            // 1 the second word is the new value, so words 7 and 1 call SetProperty(7, 1) and no
            // reply follows. With any other Info the reply holds the property and its present
            // value.
            const ULONG property = FieldWord(msg.Str1, 0);
            if (msg.Info == 1) {
                card->SetProperty(property, FieldWord(msg.Str1, 1));
                return;
            }
            SetFieldWord(reply.Str1, 0, property);
            SetFieldWord(reply.Str1, 1, card->GetProperty(property));
            break;
        }
        case NOTIFY_CARD_CAPABILITIES:
            reply.Info = 16;
            // The order of these words is what the client reads: hardware type, capabilities,
            // mask, and a last word of 0.
            SetFieldWord(reply.Str1, 0, card->GetHWType());
            SetFieldWord(reply.Str1, 1, card->GetProperty(kHwPropCaps));
            SetFieldWord(reply.Str1, 2, card->GetProperty(kHwPropMask));
            SetFieldWord(reply.Str1, 3, 0);
            break;
        default:
            // Returns instead of breaking, so that an event without a case does not send an empty
            // reply.
            return;
    }
    Reply(reply, id);
}

void VoipIoHandler::HandleMonitorEvent(const IMM& msg) {
    cVoIPCardOperations* card = m_pCard;
    if (card == nullptr) return;
    // Message 0 starts a ring and 1 ends it; other values do nothing. The telephone is connected
    // to VOIP before the ring starts.
    if (msg.Message == 0) {
        TRACE_CH(g_DriverChannel, 0, "Set VOIP + PT_SEND_PSTN_START_RING");
        card->SetPhoneConnection(PC_VOIP);
        card->RingStart();
    } else if (msg.Message == 1) {
        TRACE_CH(g_DriverChannel, 0, "PT_SEND_PSTN_STOP_RING");
        // Stays 0 when there is no state machine, so the telephone is then handled as one that
        // does not default to VOIP and may go to PSTN below.
        ULONG voipModeIsDefault = 0;
        if (VoIPSMWrapper* wrapper = m_pWrapper; wrapper != nullptr)
            wrapper->GetVOIPModeAsDefault(&voipModeIsDefault);
        card->RingStop();
        ULONG lineExist = 0;
        if (!voipModeIsDefault) {
            // Holds the masked capability bit, not 0 or 1, and the trace below prints it that way.
            // When VOIP is the default it keeps its 0, which then says nothing about the card.
            lineExist = card->GetProperty(kHwPropCaps) & kHwCapLinePresenceSense;
            // A card that cannot sense the line goes to PSTN without being asked for the line
            // state, as there is no answer to wait for. A card that can sense it goes there when
            // the line is present and otherwise keeps its connection.
            if (!lineExist || card->GetLineState(1) == LS_PstnLinePresent) {
                TRACE_CH(g_DriverChannel, 0, "Set PSTN");
                card->SetPhoneConnection(PC_PSTN);
            }
        }
        TRACE_CH(g_DriverChannel, 0, "bLineExist=%d", static_cast<int>(lineExist));
        TRACE_CH(g_DriverChannel, 0, "bVOIPModeIsDefault=%d", static_cast<int>(voipModeIsDefault));
    }
}

// Commands act on the card and return no message; queries fill info and set answer, and the single
// Reply at the end repeats their Message with the result.
void VoipIoHandler::HandlePtEvent(const IMM& msg, ULONG id) {
    cVoIPCardOperations* card = m_pCard;
    TraceName(MSG_TYPE_PT_EVENT, msg.Message);
    if (card == nullptr) return;
    ULONG info = 0;
    // Kept apart from info, because 0 is a valid result that still has to be sent.
    bool answer = false;
    switch (msg.Message) {
        case PT_SEND_PSTN_START_RING:
            card->RingStart();
            break;
        case PT_SEND_PSTN_STOP_RING:
            card->RingStop();
            break;
        case PT_SEND_GET_RING_STATE:
            info = card->GetRingState();
            answer = true;
            break;
        case PT_SEND_SET_VOIP_STATE:
            card->SetPhoneConnection(PC_VOIP);
            break;
        case PT_SEND_SET_PSTN_STATE:
            card->SetPhoneConnection(PC_PSTN);
            break;
        case PT_SEND_SET_JACK_SWAP_ON:
            card->SetSwapSwitch(1);
            break;
        case PT_SEND_SET_JACK_SWAP_OFF:
            card->SetSwapSwitch(0);
            break;
        case PT_SEND_SET_DUMMY_DC_LOAD_ON:
            card->SimulateCentralOffice(1);
            break;
        case PT_SEND_SET_DUMMY_DC_LOAD_OFF:
            card->SimulateCentralOffice(0);
            break;
        case PT_SEND_SET_CID_TRANSMISSION_MODE_ON:
            card->SetCIDType1TransmissionMode(1);
            break;
        case PT_SEND_SET_CID_TRANSMISSION_MODE_OFF:
            card->SetCIDType1TransmissionMode(0);
            break;
        case PT_SEND_IS_PSTN_LINE_PRESENT:
            info = card->IsPstnLinePresent(1);
            answer = true;
            break;
        case PT_SEND_STOP_STATE_MACHINE:
            // The state machine is cleaned up before the card returns to its defaults. Without a
            // wrapper the card's part is still done.
            if (VoIPSMWrapper* wrapper = m_pWrapper; wrapper != nullptr) wrapper->Cleanup();
            card->ReturnDefaultState();
            break;
        case PT_SEND_START_STATE_MACHINE:
            // Closing first makes this a restart when the card is already open.
            card->VoipCardClose();
            card->VoipCardOpen();
            break;
        case PT_SEND_RETURN_DEFAULT_STATE:
            card->ReturnDefaultState();
            break;
        case PT_SEND_GET_HW_TYPE:
            info = card->GetHWType();
            answer = true;
            break;
        case PT_SEND_GET_HW_CAPABILITIES:
            // The capability word, as its sister queries answer.
            info = card->GetProperty(kHwPropCaps);
            answer = true;
            break;
        case PT_SEND_SET_PSTN_FULL_SAMPLING_STATE:
            card->SetPhoneConnection(PC_PSTN_FULL_SAMPLING);
            break;
        case PT_INIT_MEMORY_SPACE:
            card->InitMemorySpace();
            break;
        default:
            break;
    }
    if (answer) Reply(MakeMessage(MSG_TYPE_PT_EVENT, msg.Message, info), id);
}

void VoipIoHandler::HandleApiMessage(const IMM& msg, ULONG id) {
    using namespace mirel::protocol;
    cVoIPCardOperations* card = m_pCard;
    CallmuxHeader header;
    // A header that does not decode ends the handling without a reply, as does a missing card.
    if (card == nullptr || !CallmuxHeaderDecode(msg.Data, kImmDataSize, header)) return;
    // Only property 1 of a node is answered here; the state machine takes the rest.
    if (header.Cmd != CALLMUX_CMD_NODE_PROPERTY || header.P2 != 1) return;
    const uint8_t* block = msg.Data + kCallmuxHeaderSize;
    if (header.Kind == CALLMUX_KIND_REQUEST) {
        TRACE_CH(g_DriverChannel, 0, "RT_REQUEST");
        IMM reply = MakeMessage(MSG_TYPE_API_SM, 0, 0);
        // Cmd, Handle, P1 and P2 are copied from the request so that the client can match the
        // answer; Kind turns into a reply and DataLen gives the size of the block that follows.
        CallmuxHeader answer{header.Cmd,
                             header.Handle,
                             CALLMUX_KIND_REPLY,
                             header.P1,
                             header.P2,
                             0,
                             0,
                             static_cast<uint32_t>(kCallmuxNodeProperty1Size)};
        CallmuxHeaderEncode(answer, reply.Data);
        uint8_t* out = reply.Data + kCallmuxHeaderSize;
        // The block is 24 bytes: this word with the block's own size, then five property words.
        mirel::le::Put32(out, static_cast<uint32_t>(kCallmuxNodeProperty1Size));
        // Property 5 lands at byte 4 and property 9 at byte 20, by 4 * (property - 4).
        for (ULONG property = 5; property <= 9; ++property)
            mirel::le::Put32(out + 4 * (property - 4), card->GetProperty(property));
        Reply(reply, id);
    } else if (header.Kind == CALLMUX_KIND_NOTIFY) {
        // A set carries the block of a reply: properties 7, 8 and 9 in its
        // fourth to sixth words.
        if (header.DataLen < kCallmuxNodeProperty1Size) return;
        // The offsets follow the reply's formula: property 7 is at 4 * (7 - 4) = 12. The words of
        // properties 5 and 6 in the block are passed over, so a client may send back a reply it
        // has edited.
        card->SetProperty(kHwPropWakeOnRing, mirel::le::Get32(block + 12));
        card->SetProperty(kHwPropWakeOnOffHook, mirel::le::Get32(block + 16));
        card->SetProperty(kHwPropFlag9, mirel::le::Get32(block + 20));
    }
}
