/*
 * Links a softphone to the state machine behind the adapter connection. Records from the adapter
 * are sorted by type in DispatchAdapterMessage and go to handlers, several of them empty here; the
 * softphone's events go back through PostToStateMachine or SendToStateMachineData. A
 * CallSessionState holds the call that both sides speak of and remembers which call was ended
 * here, so that late word does not revive it. Messages that find no connection wait in m_Waiting
 * until OnConnected sends them in order. The bits in m_Status tell which parts are present and
 * steer attach, detach, ringing and the answer to a suspend query.
 */
#include "agent/mirel_api_client.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "agent/message_engine.h"
#include "common/app_manager.h"
#include "common/imm_names.h"
#include "common/log.h"
#include "platform/clock/clock.h"
#include "platform/desktop/window.h"
#include "platform/win32/registry.h"
#include "protocol/imm_codes.h"

namespace {

std::mutex g_time_mutex;
CMirelApiClient::LocalTimeSource g_time_source;

struct tm LocalTimeNow() {
    {
        // The source is called with this lock held, so it must not call SetLocalTimeSource itself:
        // the mutex is not recursive.
        std::lock_guard<std::mutex> lock(g_time_mutex);
        if (g_time_source) return g_time_source();
    }
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return local;
}

// AddLogLine uses the direction as the index, so the order here has to follow the values of the
// DIR_ constants.
const char* const kTags[] = {"[AG]==>", "[SF-->AG]==>", "[AG-->SF]==>", "[SM-->AG]==>",
                             "[AG-->SM]==>"};

// A text field: up to the first NUL, at most size - 1 bytes, the rest zero.
void CopyText(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    if (text == nullptr) return;
    // The size must be at least 1, as size - 1 would wrap around for 0. In a field of 8 bytes, a
    // text of 10 letters keeps 7 of them and a NUL.
    const size_t n = strnlen(text, size - 1);
    std::memcpy(field, text, n);
}

// For raw bytes: unlike CopyText it does not stop at a NUL, and a source that fills the field
// leaves no terminator. Longer input is cut, shorter or null input leaves zeros behind it.
void CopyBytes(void* field, size_t size, const void* bytes, size_t length) {
    std::memset(field, 0, size);
    if (bytes == nullptr) return;
    std::memcpy(field, bytes, length < size ? length : size);
}

}  // namespace

// ---- CallSessionState ----

namespace {

// The record's call is up on the telephone in these states.
bool CallUpState(uint32_t state) {
    // Ringing is left out on purpose: nobody has answered yet. Live adds it where a ringing call
    // counts too.
    return state == CALL_STATUS_ROUTING || state == CALL_STATUS_INPROGRESS ||
           state == CALL_STATUS_ONHOLD || state == CALL_STATUS_LOCALHOLD ||
           state == CALL_STATUS_REMOTEHOLD;
}

// Two ids name the same call; an id of 0 names none in particular (the
// state machine's or the record's call without an id) and matches any.
bool SameCall(uint32_t a, uint32_t b) {
    // The match does not carry over from one pair to the next: 0 matches both 5 and 7, but 5 does
    // not match 7.
    return a == 0 || b == 0 || a == b;
}

}  // namespace

// Each step below declares its line before it takes the lock: the step
// queues the line under the lock, and the line's end, after the lock is
// released, writes the queue.

void CallSessionState::StepLine::Switched(uint32_t old, uint32_t next) {
    m_Record.QueueLine(Line{false, old, next, 0});
}

void CallSessionState::StepLine::Refused(uint32_t old, uint32_t next, uint32_t ended_here) {
    m_Record.QueueLine(Line{true, old, next, ended_here});
}

// Reached with m_Mutex held, so the lines stand in the order of the steps. m_LineMutex is
// therefore the inner lock; code that holds it must not go on to take m_Mutex, or two threads
// could block each other.
void CallSessionState::QueueLine(const Line& line) {
    std::lock_guard<std::mutex> lock(m_LineMutex);
    m_Lines.push_back(line);
}

// One thread at a time writes. A step that finds another thread writing leaves its line in the
// queue and returns, so no step waits for the log on another's behalf.
void CallSessionState::WriteLines() {
    std::unique_lock<std::mutex> lock(m_LineMutex);
    // The thread writing now writes what this step queued after its own.
    if (m_Writing) return;
    m_Writing = true;
    while (!m_Lines.empty()) {
        const Line line = m_Lines.front();
        m_Lines.pop_front();
        // The line has been copied and removed before the lock is released, so other threads may
        // queue more while LogMessage runs.
        lock.unlock();
        if (line.refused) {
            LogMessage("Switch State: 0x%x-->0x%x refused: call %u was ended here\n", line.old,
                       line.next, line.ended_here);
        } else {
            LogMessage("Switch State: 0x%x-->0x%x\n", line.old, line.next);
        }
        lock.lock();
    }
    // Cleared under the same lock that saw the queue empty. A line queued after that finds no
    // writer, and its own thread writes it, so none is left lying.
    m_Writing = false;
}

// Changes the state and keeps the id. The id is read under the lock, so it cannot be replaced
// between the look and the change.
bool CallSessionState::SwitchState(uint32_t state, CallStep* step) {
    StepLine line(*this);
    std::lock_guard<std::mutex> lock(m_Mutex);
    return SwitchLocked(CallId.load(), state, &line, step);
}

// Sets id and state together for a call that may be new. If call 7 was ended here, word of call 8
// clears that memory, and so does an up state with id 0. A finish with id 0 keeps it, as it may
// still concern call 7.
bool CallSessionState::SwitchCall(uint32_t id, uint32_t state, CallStep* step) {
    StepLine line(*this);
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Another call, or one of the agent's own without an id (voice mail).
    if (id != m_EndedHere && (id != 0 || CallUpState(state))) m_EndedHere = 0;
    return SwitchLocked(id, state, &line, step);
}

bool CallSessionState::SwitchStateOf(uint32_t id, uint32_t state, CallStep* step) {
    return SwitchHeld(id, state, Held::kAny, step);
}

bool CallSessionState::SwitchLiveCall(uint32_t id, uint32_t state, CallStep* step) {
    return SwitchHeld(id, state, Held::kLive, step);
}

bool CallSessionState::SwitchUpCall(uint32_t id, uint32_t state, CallStep* step) {
    return SwitchHeld(id, state, Held::kUp, step);
}

// The common part of the three steps above, which change the state only if the record still holds
// the given call and that call is in the wanted condition. kAnyCall stands for whichever call is
// held. With call 5 held, a step for call 7 returns false and changes nothing.
bool CallSessionState::SwitchHeld(uint32_t id, uint32_t state, Held which, CallStep* step) {
    StepLine line(*this);
    std::lock_guard<std::mutex> lock(m_Mutex);
    const uint32_t held = CallId.load();
    const bool takes = which == Held::kAny || (which == Held::kLive && Live()) ||
                       (which == Held::kUp && CallUpState(State.load()));
    if ((id == kAnyCall || id == held) && takes) return SwitchLocked(held, state, &line, step);
    // Reports the held id as both old and new, with the unchanged state, so the caller can see
    // what stood in the way.
    if (step != nullptr) *step = CallStep{held, held, State.load()};
    return false;
}

void CallSessionState::SetCallId(uint32_t id) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    SetIdLocked(id);
}

// Looks and sets under one lock, so no call can start in between. While a call is live it returns
// false, and previous is not written.
bool CallSessionState::TakeIdIfOver(uint32_t id, uint32_t* previous) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (Live()) return false;
    if (previous != nullptr) *previous = CallId.load();
    SetIdLocked(id);
    return true;
}

// Leaves the state alone. A different, non-zero id means a new call, so the memory of the ended
// one goes; an id of 0 keeps it.
void CallSessionState::SetIdLocked(uint32_t id) {
    if (id != 0 && id != m_EndedHere) m_EndedHere = 0;
    CallId.store(id);
}

bool CallSessionState::Live() const {
    const uint32_t state = State.load();
    return state == CALL_STATUS_RINGING || CallUpState(state);
}

// Moves a call from another record into this one. The other record is read before this one's lock
// is taken and cleared after it is released, so the two mutexes are not held together and records
// taking from each other cannot deadlock. While this record's call is live it returns false and
// leaves both as they were.
bool CallSessionState::TakeCallOf(CallSessionState& other, uint32_t* previous) {
    const uint32_t id = other.CallId.load();
    const uint32_t state = other.State.load();
    const std::string handle = other.PartnerHandle();
    const std::string number = other.CallerNumber();
    {
        // The look and the take as one step: the adapter's thread may put
        // up a call of the agent's own meanwhile (voice mail).
        StepLine line(*this);
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (Live()) return false;
        if (previous != nullptr) *previous = CallId.load();
        if (id != m_EndedHere) m_EndedHere = 0;
        SwitchLocked(id, state, &line, nullptr);
        Kind = other.Kind.load();
        m_PartnerHandle = handle;
        m_CallerNumber = number;
    }
    other.SwitchCall(0, CALL_STATUS_FINISHED);
    other.Kind = 0;
    other.SetPartnerHandle("");
    other.SetCallerNumber("");
    return true;
}

// The one place that changes the state; the caller holds m_Mutex. It translates the state, refuses
// word of a call already ended here, then stores id and state together. line and step may be null.
// On refusal nothing is stored, and step gives the old values.
bool CallSessionState::SwitchLocked(uint32_t id, uint32_t state, StepLine* line, CallStep* step) {
    const uint32_t previous = CallId.load();
    const uint32_t old = State.load();
    uint32_t next = old;
    // States outside this range leave the old one standing, and so does ONHOLD; REFUSED and
    // CANCELLED are kept as FINISHED. The id is stored even then: with call 5 in progress, ONHOLD
    // for call 7 leaves INPROGRESS under id 7.
    if (state >= CALL_STATUS_ROUTING && state <= CALL_STATUS_CANCELLED) {
        if (state == CALL_STATUS_REFUSED || state == CALL_STATUS_CANCELLED) {
            next = CALL_STATUS_FINISHED;
        } else if (state != CALL_STATUS_ONHOLD) {
            next = state;
        }
    }
    // Ringing or routing begins a new call, even under an id used before, so it must clear the
    // memory ahead of the refusal below.
    if (next == CALL_STATUS_RINGING || next == CALL_STATUS_ROUTING) m_EndedHere = 0;
    // Refuses late word that would raise an ended call again. If call 7 was ended here and the
    // state is FINISHED, INPROGRESS for 7 is refused, while RINGING for 7 has cleared the memory
    // and passes. An id of 0 counts as the ended call too, since EndUpOnTheTelephone leaves the
    // record with id 0.
    if (m_EndedHere != 0 && CallUpState(next) && !CallUpState(old) &&
        (id == 0 || id == m_EndedHere)) {
        if (line != nullptr) line->Refused(old, next, m_EndedHere);
        if (step != nullptr) *step = CallStep{previous, previous, old};
        return false;
    }
    CallId.store(id);
    State.store(next);
    // The record's call is over: so is its answer.
    if (m_Answered && SameCall(m_AnsweredCall, id) && !CallUpState(next) &&
        next != CALL_STATUS_RINGING)
        m_Answered = false;
    if (line != nullptr) line->Switched(old, next);
    if (step != nullptr) *step = CallStep{previous, id, next};
    return true;
}

// Notes the answer apart from the state, which changes only with the softphone's own word. In the
// time between, UpLocked reports the call as up although the record still says ringing.
void CallSessionState::TelephoneAnswered(uint32_t id) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Answered = true;
    m_AnsweredCall = id;
}

void CallSessionState::TelephoneEnded(uint32_t id) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (SameCall(m_AnsweredCall, id)) m_Answered = false;
}

// Compares the ids exactly, not with SameCall: an answer without an id stays at 0, where it
// matches the new id anyway.
void CallSessionState::CallTakenOver(uint32_t old_id, uint32_t id) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Answered && m_AnsweredCall == old_id) m_AnsweredCall = id;
}

bool CallSessionState::UpOnTheTelephone() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return UpLocked();
}

// Besides the up states, an answer counts in two cases: the record is still ringing, or the answer
// belongs to another call. With call 7 answered and the record holding a finished call 9, the
// telephone is still in use.
bool CallSessionState::UpLocked() const {
    const uint32_t state = State.load();
    if (CallUpState(state)) return true;
    return m_Answered && (state == CALL_STATUS_RINGING || !SameCall(m_AnsweredCall, CallId.load()));
}

// Chooses one call to end and gives its id. An answered call that the record does not hold comes
// first, and the record then stays as it is. Otherwise the record's call ends if it is up, or if
// anyway says that a call is known outside the record; the id is read before the switch sets it to
// 0.
bool CallSessionState::EndUpOnTheTelephone(bool anyway, uint32_t* id) {
    StepLine line(*this);
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Answered && !SameCall(m_AnsweredCall, CallId.load())) {
        *id = m_AnsweredCall;
    } else if (UpLocked() || anyway) {
        *id = CallId.load();
        SwitchLocked(0, CALL_STATUS_FINISHED, &line, nullptr);
    } else {
        return false;
    }
    m_Answered = false;
    // From now on SwitchLocked refuses an up state for this call. With an id of 0 nothing is
    // remembered.
    m_EndedHere = *id;
    return true;
}

// Ends what the lost softphone leaves behind, ringing calls included, unlike EndUpOnTheTelephone.
// With call 7 answered and call 9 ringing in the record, ids becomes 7, 9 and the count 2, the
// most the array must hold. The record keeps its id, and the last call listed is the one
// remembered as ended here.
size_t CallSessionState::EndWithTheSoftphone(bool anyway, uint32_t ids[2]) {
    StepLine line(*this);
    std::lock_guard<std::mutex> lock(m_Mutex);
    size_t count = 0;
    const uint32_t held = CallId.load();
    if (m_Answered && !SameCall(m_AnsweredCall, held)) ids[count++] = m_AnsweredCall;
    if (Live() || (anyway && held != 0)) {
        ids[count++] = held;
        SwitchLocked(held, CALL_STATUS_FINISHED, &line, nullptr);
    }
    m_Answered = false;
    if (count > 0) m_EndedHere = ids[count - 1];
    return count;
}

void CallSessionState::SetPartnerHandle(const std::string& handle) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_PartnerHandle = handle;
}

void CallSessionState::SetCallerNumber(const std::string& number) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Drops one leading plus sign, so "+123" is kept as "123"; an empty number stays empty.
    m_CallerNumber = !number.empty() && number[0] == '+' ? number.substr(1) : number;
}

std::string CallSessionState::PartnerHandle() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_PartnerHandle;
}

std::string CallSessionState::CallerNumber() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_CallerNumber;
}

// ---- CMirelApiClient ----

CMirelApiClient::CMirelApiClient() {
    // Starts without a live call, so the first TakeIdIfOver or TakeCallOf can succeed.
    m_Call.SwitchState(CALL_STATUS_FINISHED);
}

CMirelApiClient::~CMirelApiClient() {
    // The connection's threads call into this object: they end first.
    CIomanClient::Stop();
    // The worker uses the device list and the adapter key of this object, so it has to end before
    // the members are destroyed.
    StopAudioDeviceWorker();
    // Deleted after the connection has stopped, because the connection's thread hands IVR records
    // to it.
    delete m_pIvrManager;
    m_pIvrManager = nullptr;
}

void CMirelApiClient::SetLocalTimeSource(LocalTimeSource source) {
    std::lock_guard<std::mutex> lock(g_time_mutex);
    g_time_source = std::move(source);
}

// The text is cut at 511 bytes, so a long argument shortens the line and cannot overrun the
// buffer.
std::string CMirelApiClient::FormatLog(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

void CMirelApiClient::SetLogText(const char* text) {
    std::lock_guard<std::mutex> lock(m_TextMutex);
    CopyText(m_LogText, sizeof m_LogText, text);
}

// This and the getters below return copies made under the lock, so a caller holds nothing that
// another thread may change.
std::string CMirelApiClient::GetLogText() const {
    std::lock_guard<std::mutex> lock(m_TextMutex);
    return std::string(m_LogText, strnlen(m_LogText, sizeof m_LogText));
}

std::string CMirelApiClient::GetSoftphoneName() const {
    std::lock_guard<std::mutex> lock(m_TextMutex);
    return m_SoftphoneName;
}

std::string CMirelApiClient::GetDialString() const {
    std::lock_guard<std::mutex> lock(m_TextMutex);
    return m_DialString;
}

void CMirelApiClient::AppendDialString(char key) {
    std::lock_guard<std::mutex> lock(m_TextMutex);
    m_DialString += key;
}

std::string CMirelApiClient::GetAdapterKey() const {
    std::lock_guard<std::mutex> lock(m_TextMutex);
    return m_AdapterKey;
}

// A transport, when set, takes the place of the adapter connection. The callers read 0 as not
// delivered and other values as delivered.
int CMirelApiClient::ToAdapter(uint32_t value, uint32_t code, const IMM* imm) {
    if (m_Transport) return m_Transport(value, code, imm);
    return CIomanClient::SendToAdapter(value, code, imm);
}

// The order counts: the dialog and the IVR manager are in place before the connection starts, as
// its thread may call in at once. The engine's window comes after that, so an adapter that
// attaches earlier has its search for the softphone put off by LookForSoftphone and made up for
// here.
void CMirelApiClient::Init(IAgentOwnerDialog* dialog, const char* adapter_key) {
    {
        std::lock_guard<std::mutex> lock(m_TextMutex);
        m_AdapterKey = adapter_key != nullptr ? adapter_key : "";
    }
    m_pOwnerDialog = dialog;
    m_ChannelMessage = RegisterWindowMessageA(kAppMessageChannel);
    if (dialog != nullptr) {
        dialog->SetApiClient(this);
        dialog->SetMessageEngine(m_pMessageEngine);
    }
    m_ContactList.SetOwner(this);
    m_Tokenizer.SetDelimiters(" ,");
    SetConnectionStatus(0, 0, 1);
    m_AudioDevices.LoadDeviceName(GetAdapterKey().c_str());
    // The IVR manager is there before the connection starts: the connection's
    // thread hands it the state machine's IVR records from the first one on,
    // and its start does not stretch the time in which the connection's
    // thread and this one both set up the softphone.
    if (IvrManagerFactory factory = GetIvrManagerFactory())
        m_pIvrManager = factory(this, GetAdapterKey().c_str());
    if (!m_Transport)
        CIomanClient::Start(&CMirelApiClient::OnAdapterMessage, IOMAN_CLIENT_AGENT, this);
    if (m_pMessageEngine != nullptr) m_pMessageEngine->CreateMessageWindow(this);
    bool owed = false;
    {
        // The window is marked as made and the owed search is taken in one step. An attach on the
        // other thread comes either before it, and leaves the search to this thread, or after it,
        // and searches itself.
        std::lock_guard<std::recursive_mutex> lock(m_StartupMutex);
        m_WindowMade = true;
        owed = std::exchange(m_LookOwed, false);
    }
    if (owed) Run();
    NotifyRegistryChanges();
    LogMessage("CMirelApiClient::Init()    NotifyAgentStatus, AgentAlive\n");
    SendAgentStatus(AgentAlive);
}

void CMirelApiClient::OnConnected() {
    NotifyRegistryChanges();
    LogMessage("CMirelApiClient::Init()    NotifyAgentStatus, AgentAlive\n");
    // Held for the whole replay. A Deliver on another thread waits here and cannot put its record
    // ahead of older ones.
    std::lock_guard<std::mutex> lock(m_ConnectionMutex);
    SendStatusLocked(AgentAlive);
    // What the softphone side last told an earlier connection: a restarted
    // vadov is a driver that never heard it.
    for (uint32_t info : {m_SoftphoneKindSent, m_SoftphoneConnectionSent})
        if (info != kNoStatus) SendStatusLocked(info);
    // What the softphone side reported while the connection was not up yet
    // (a call that rang meanwhile among it), in order. A connection lost
    // again meanwhile leaves the rest for the next one.
    while (!m_Waiting.empty()) {
        // Removed only after the send succeeds, so a record that fails stays at the front for the
        // next connection.
        const IMM imm = m_Waiting.front();
        if (ToAdapter(0, IOMAN_CODE_SEND, &imm) == 0) break;
        m_Waiting.pop_front();
        if (imm.Type == MSG_TYPE_AGENT_EVENT && imm.Message == NotifyAgentStatus)
            NoteStatusSent(imm.Info);
        LogMessage("CMirelApiClient: %s, info:%d sent now that the connection is up",
                   FormatImmEventName(imm.Type, imm.Message).c_str(), static_cast<int>(imm.Info));
    }
}

void CMirelApiClient::ReloadSettings() {
    if (IAgentApplication* app = GetAgentApplication()) app->LoadRegistryParameters();
}

void CMirelApiClient::SetOwnerDialog(IAgentOwnerDialog* dialog) {
    m_pOwnerDialog = dialog;
}

void CMirelApiClient::SetConfig(CAgentSettings* settings) {
    m_pSettings = settings;
}

// Empty here, so that the callers in this file need not ask whether a client has something to do
// for the event.
void CMirelApiClient::OnApiServerMessage(COPYDATASTRUCT*) {}
void CMirelApiClient::OnApiServerAttach() {}
void CMirelApiClient::OnApiServerDetach() {}
void CMirelApiClient::OnApiServerConnect() {}
void CMirelApiClient::OnApiServerDisconnect() {}

void CMirelApiClient::OnVoipAdapterAttach() {
    // The status before this attach decides what follows: it tells a newly arrived adapter from a
    // repeated report of one already present.
    const uint32_t before = m_Status.load();
    LogMessage("OnVoipAdapterAttach(Status=0x%08x)", before);
    AddLogLine("Mirel Adapter connected!", DIR_AGENT);
    SetConnectionStatus(STATUS_ADAPTER_PRESENT, 0, 0);
    // The adapter is reported twice as the agent starts (by the application
    // and by the driver once it has registered the connection) and again by
    // every new driver: the softphone is looked for once while the adapter
    // stays, and its start-up runs once per attach. A driver that registers
    // the connection anew hears the softphone's state from OnConnected.
    if (before & STATUS_SOFTPHONE_ATTACHED) {
        // An attach on the main thread may be starting the softphone now.
        std::lock_guard<std::recursive_mutex> lock(m_StartupMutex);
        // Asked again under the lock, since a start-up on the other thread may have finished while
        // this one waited.
        if (!(m_Status.load() & STATUS_SOFTPHONE_CONNECTED)) OnApiServerConnect();
    } else if (!(before & STATUS_ADAPTER_PRESENT)) {
        LookForSoftphone();
    }
}

// Searches now, or leaves the search to Init while the engine has no window yet. The question and
// the note share a lock with Init, so the search is not lost between them. Run is called after the
// lock is released.
void CMirelApiClient::LookForSoftphone() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_StartupMutex);
        if (m_pMessageEngine != nullptr && !m_WindowMade) {
            m_LookOwed = true;
            return;
        }
    }
    Run();
}

// The attached bit is set with the lock already held. An adapter attach that sees the bit then
// waits for this start-up to end and does not begin a second one. The mutex is recursive, so the
// same thread may enter again from within the start-up.
void CMirelApiClient::AttachAndConnect() {
    std::lock_guard<std::recursive_mutex> lock(m_StartupMutex);
    SetConnectionStatus(STATUS_SOFTPHONE_ATTACHED, 0, 0);
    OnApiServerConnect();
}

void CMirelApiClient::OnVoipAdapterDetach() {
    AddLogLine("Mirel Adapter disconnected!", DIR_AGENT);
    {
        std::lock_guard<std::recursive_mutex> lock(m_StartupMutex);
        // A search still owed to an adapter that has gone again must not run when the window is
        // made.
        m_LookOwed = false;
    }
    // Cleared before the call is ended and the softphone disconnected, so what runs from here on
    // already sees the adapter as absent.
    SetConnectionStatus(0, STATUS_ADAPTER_PRESENT, 0);
    if (m_Status.load() & STATUS_SOFTPHONE_ATTACHED) {
        // Comes before the disconnect: the record has then finished the call, and the disconnect
        // does not end it a second time.
        EndCallWithTheAdapter();
        OnApiServerDisconnect();
        SetConnectionStatus(0, STATUS_SOFTPHONE_ATTACHED, 0);
    }
    m_AudioDevices.Reset();
}

bool CMirelApiClient::CallUpOnTheTelephone() const {
    return CallUpOutsideTheRecord() || m_Call.UpOnTheTelephone();
}

void CMirelApiClient::EndCallWithTheAdapter() {
    // A call placed, answered or held on the telephone: with the adapter gone
    // nobody can hang it up, and the state machine that comes with the
    // adapter again never hears of it. It ends on the softphone as a hang-up
    // ends it there. A ringing call is left to the caller and the softphone.
    // The record ends it first, in the same step as it looks: the
    // softphone's own disconnect finds no call to end again, and its late
    // word of the call does not bring it back.
    uint32_t id = 0;
    if (!m_Call.EndUpOnTheTelephone(CallUpOutsideTheRecord(), &id)) return;
    const std::string line = FormatLog("The adapter is gone: call %u ended", id);
    AddLogLine(line.c_str(), DIR_AGENT);
    OnCallEvent(CALL_STATUS_FINISHED, id);
    ClearDialString();
}

// The counterpart for a lost softphone. The record yields up to two calls, and while the adapter
// is present the state machine is told the end of each, as the softphone can no longer report it.
// With no call to end it returns early and leaves the ring indication and the dialled digits
// alone.
void CMirelApiClient::EndCallsOfTheSoftphone() {
    uint32_t ids[2] = {};
    const size_t count = m_Call.EndWithTheSoftphone(CallUpOutsideTheRecord(), ids);
    if (count == 0) return;
    m_Call.Kind = 0;
    StopRingIndication();
    ClearDialString();
    // With the adapter gone its state machine went with it.
    const bool adapter = (m_Status.load() & STATUS_ADAPTER_PRESENT) != 0;
    for (size_t i = 0; i < count; ++i) {
        const std::string line = FormatLog("The softphone is gone: call %u ended", ids[i]);
        AddLogLine(line.c_str(), DIR_AGENT);
        if (adapter)
            SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_FINISHED, ids[i], nullptr, nullptr,
                               nullptr);
    }
}

// Repeats for a running client the part of Init that depends on the adapter: key, device names,
// registry notice and alive status. It does nothing without an adapter, unless a transport is set.
// The settings are reloaded before the audio device is taken, and the forced status call refreshes
// the dialog even when no bit has changed.
void CMirelApiClient::Reinitialize() {
    if (!m_Transport && !CIomanClient::IsAdapterPresent()) return;
    const std::string key = ReadAdapterSwKey();
    {
        std::lock_guard<std::mutex> lock(m_TextMutex);
        m_AdapterKey = key;
    }
    if (IAgentOwnerDialog* dialog = m_pOwnerDialog.load()) dialog->SetAdapterKey(key.c_str());
    if (!m_AudioDevices.AreDevicesFound()) m_AudioDevices.LoadDeviceName(key.c_str());
    NotifyRegistryChanges();
    LogMessage("CMirelApiClient::Init()    NotifyAgentStatus, AgentAlive\n");
    SendAgentStatus(AgentAlive);
    ReloadSettings();
    if (IAgentApplication* app = GetAgentApplication()) app->SignalStartupEvent();
    if (m_Status.load() & STATUS_SOFTPHONE_CONNECTED) SetAudioDevice(1);
    SetConnectionStatus(0, 0, 1);
}

// Only the suspend query can be denied; the other events get the answer 1. The query passes
// through the checks in order, and the first that settles it decides: connection, active call, IVR
// session, the general switch, then the four features.
LRESULT CMirelApiClient::OnPowerBroadcast(WPARAM event) {
    switch (event) {
        case PBT_APMQUERYSUSPEND: {
            const uint32_t status = m_Status.load();
            // The four low bits must be set together. A status of 0x07 lets the computer sleep,
            // whatever the call state.
            if ((status & 0x0F) != 0x0F) {
                LogMessage(
                    "WM_POWERBROADCAST:PBT_APMQUERYSUSPEND will NOT be denied (ConnStatus=0x%08x)",
                    status);
                return 1;
            }
            const uint32_t state = m_Call.State.load();
            // Relies on the numeric order of the states: everything from RINGING to LOCALHOLD
            // counts as an active call.
            if (state >= CALL_STATUS_RINGING && state <= CALL_STATUS_LOCALHOLD) {
                LogMessage("WM_POWERBROADCAST:PBT_APMQUERYSUSPEND will be denied (State=%d)",
                           static_cast<int>(state));
                return BROADCAST_QUERY_DENY;
            }
            if (m_pIvrManager != nullptr && m_pIvrManager->IsSessionActive()) {
                LogMessage(
                    "WM_POWERBROADCAST:PBT_APMQUERYSUSPEND will be denied (IVR session active)");
                return BROADCAST_QUERY_DENY;
            }
            const CAgentSettings* s = m_pSettings;
            // Missing settings count as prevention switched off.
            if (s == nullptr || s->DisableStandbyOnCFWActive.load() == 0) {
                LogMessage(
                    "WM_POWERBROADCAST:PBT_APMQUERYSUSPEND will NOT be denied (Prevention "
                    "Disabled)");
                return 1;
            }
            const struct {
                uint32_t value;
                const char* name;
            } rules[] = {
                {s->P2VTollBypassEnable.load(), "P2VTollBypassEnable"},
                {s->V2PTollBypassEnable.load(), "V2PTollBypassEnable"},
                {s->P2VCFWEnable.load(), "P2VCFWEnable"},
                {s->V2PCFWEnable.load(), "V2PCFWEnable"},
            };
            // One enabled feature is enough to deny, and the log names the first one found.
            for (const auto& rule : rules) {
                if (rule.value != 0) {
                    LogMessage("WM_POWERBROADCAST:PBT_APMQUERYSUSPEND will be denied (%s)",
                               rule.name);
                    return BROADCAST_QUERY_DENY;
                }
            }
            LogMessage(
                "WM_POWERBROADCAST:PBT_APMQUERYSUSPEND will NOT be denied (Prevention Enabled)");
            return 1;
        }
        case PBT_APMQUERYSUSPENDFAILED:
            LogMessage("WM_POWERBROADCAST:PBT_APMQUERYSUSPENDFAILED received");
            return 1;
        case PBT_APMSUSPEND: {
            LogMessage("WM_POWERBROADCAST:PBT_APMSUSPEND received");
            IAgentOwnerDialog* dialog = m_pOwnerDialog.load();
            ICallRecorder* recorder = dialog != nullptr ? dialog->GetCallRecorder() : nullptr;
            // Both the dialog and its recorder may be absent; a recording in progress is stopped
            // before the computer sleeps.
            if (recorder != nullptr && recorder->IsRecording()) {
                LogMessage(
                    "PBT_APMSUSPEND received during active logging session. The logging will be "
                    "stopped");
                recorder->OnControlEvent(RecorderControlRecord{1, 4, CET_STOP_RECORDING});
            }
            return 1;
        }
        case PBT_APMPOWERSTATUSCHANGE:
            LogMessage("WM_POWERBROADCAST:PBT_APMPOWERSTATUSCHANGE received");
            return 1;
        default:
            LogMessage("WM_POWERBROADCAST:[%d] received", static_cast<int>(event));
            return 1;
    }
}

void CMirelApiClient::ShowSoftphoneWindow(int) {}
uint32_t CMirelApiClient::MapCallStatus(uint32_t) {
    return CALL_STATUS_UNKNOWN;
}
void CMirelApiClient::SetAudioDevice(int) {}
void CMirelApiClient::SetAudioIn(const char*) {}
void CMirelApiClient::SetAudioOut(const char*) {}
void CMirelApiClient::OnCallEvent(uint32_t, uint32_t) {}
void CMirelApiClient::HandleDTMFKey(const IMM*) {}
void CMirelApiClient::OnKeypadEvent(const IMM*) {}

// The dialog receives the full text with the direction, while the log gets the tag and at most 128
// bytes. A null text becomes an empty line, and a direction outside 0 to 4 has no tag.
void CMirelApiClient::AddLogLine(const char* text, int direction) {
    if (text == nullptr) text = "";
    if (IAgentOwnerDialog* dialog = m_pOwnerDialog.load()) dialog->AddLogLine(text, direction);
    const char* tag = direction >= 0 && direction <= 4 ? kTags[direction] : "";
    LogMessage("%s%.128s\n", tag, text);
}

void CMirelApiClient::GoToVoiceMail() {}

void CMirelApiClient::SetVoiceMessageWaiting(uint32_t count) {
    if (m_pSettings != nullptr) m_pSettings->VoiceMessageWaiting = count;
}

void CMirelApiClient::Close() {}
void CMirelApiClient::SendPing() {}

// An info of 1 means on hook and 0 off hook. Another value is stored in m_HookState but changes
// neither the status nor the log. On hook also drops the dialled digits and stops the blinking, so
// the next call starts afresh.
void CMirelApiClient::OnHookState(const IMM* imm) {
    m_HookState = imm->Info;
    const std::string name = FormatImmEventName(imm->Type, imm->Message);
    if (imm->Info == 1) {
        SetLogText(FormatLog("HwEvent: %s, OnHook", name.c_str()).c_str());
        ClearDialString();
        StopRingIndication();
        ShowIdleIcon();
        SetConnectionStatus(0, STATUS_OFF_HOOK, 0);
    } else if (imm->Info == 0) {
        SetLogText(FormatLog("HwEvent: %s, OffHook", name.c_str()).c_str());
        SetConnectionStatus(STATUS_OFF_HOOK, 0, 0);
    } else {
        return;
    }
    AddLogLine(GetLogText().c_str(), DIR_FROM_SM);
}

// An info of 1 is the telephone line and 0 the softphone; another value is stored and otherwise
// ignored. The softphone's window follows, hidden for 1 and shown for 0, only if the setting asks
// for it.
void CMirelApiClient::OnVoipState(const IMM* imm) {
    m_PhoneConnection = imm->Info;
    const std::string name = FormatImmEventName(imm->Type, imm->Message);
    const bool control = m_pSettings != nullptr && m_pSettings->SFWindowContol.load() != 0;
    if (imm->Info == 1) {
        SetLogText(FormatLog("HwEvent: %s, PSTN", name.c_str()).c_str());
        ClearDialString();
        if (control) ShowSoftphoneWindow(0);
    } else if (imm->Info == 0) {
        if (control) ShowSoftphoneWindow(1);
        SetLogText(FormatLog("HwEvent: %s, VOIP", name.c_str()).c_str());
    } else {
        return;
    }
    AddLogLine(GetLogText().c_str(), DIR_FROM_SM);
}

void CMirelApiClient::NotifyRegistryChanges() {
    ToAdapter(0, IOMAN_CODE_NOTIFY_REGISTRY_CHANGES, nullptr);
}

// Goes to the monitor once its window is known and to the top-level windows until then. The
// message number is registered here if Init has not done so; registering the same name again gives
// the same number.
LRESULT CMirelApiClient::SendAppChannelMessage(LPARAM code, HWND window) {
    const HWND monitor = m_MonitorWindow.load();
    if (m_ChannelMessage == 0) m_ChannelMessage = RegisterWindowMessageA(kAppMessageChannel);
    return SendToProgram(monitor != 0 ? monitor : HWND_BROADCAST, m_ChannelMessage,
                         static_cast<WPARAM>(window), code);
}

void CMirelApiClient::SendToStateMachine(uint32_t type, uint32_t message, uint32_t info,
                                         const char* text1, const char* text2,
                                         const uint8_t* data) {
    PostToStateMachine(type, message, info, text1, text2, data);
}

// Builds the record, hands it to Deliver and then logs it, whether it was sent or has to wait.
// Returns 1 when it went out at once, else 0.
int CMirelApiClient::PostToStateMachine(uint32_t type, uint32_t message, uint32_t info,
                                        const char* text1, const char* text2, const uint8_t* data) {
    IMM imm = mirel::protocol::ImmZero();
    CopyText(imm.Str1, sizeof imm.Str1, text1);
    CopyText(imm.Str2, sizeof imm.Str2, text2);
    // The whole field is copied, so a data pointer that is not null must have at least that many
    // readable bytes.
    CopyBytes(imm.Data, sizeof imm.Data, data, data != nullptr ? sizeof imm.Data : 0);
    imm.Type = type;
    imm.Message = message;
    imm.Info = info;
    if (type == MSG_TYPE_CALL_EVENT && message == CALL_STATUS_RINGING) {
        const struct tm t = LocalTimeNow();
        // Month, day, hour and minute as eight digits: 5 March, 14:07 gives "03051407". tm_mon
        // counts from 0, hence the 1, and the remainders keep each part to two digits.
        std::snprintf(imm.Str3, sizeof imm.Str3, "%02d%02d%02d%02d", (t.tm_mon + 1) % 100,
                      t.tm_mday % 100, t.tm_hour % 100, t.tm_min % 100);
    }
    const int sent = Deliver(imm);
    LogToStateMachine(imm);
    return sent;
}

void CMirelApiClient::LogToStateMachine(const IMM& imm) {
    char line[128];
    std::snprintf(line, sizeof line, "%s, info:%d, buffer:%.32s",
                  FormatImmEventName(imm.Type, imm.Message).c_str(), static_cast<int>(imm.Info),
                  imm.Str1);
    SetLogText(line);
    AddLogLine(line, DIR_TO_SM);
}

int CMirelApiClient::Deliver(const IMM& imm) {
    std::lock_guard<std::mutex> lock(m_ConnectionMutex);
    return DeliverLocked(imm, false);
}

// Sends now or queues; the caller holds m_ConnectionMutex. The alive and closing statuses do not
// wait, as each speaks of the present connection. With ahead set, the record passes the queue and
// is not kept on failure; OnConnected needs this for what it sends before the waiting records.
int CMirelApiClient::DeliverLocked(const IMM& imm, bool ahead) {
    const bool status = imm.Type == MSG_TYPE_AGENT_EVENT && imm.Message == NotifyAgentStatus;
    // Nothing waits for a connection the closing agent has stopped.
    const bool may_wait =
        !(status && (imm.Info == AgentAlive || imm.Info == AgentClosing)) && m_Closing.load() == 0;
    // Behind those that wait: the connection sends them first, in order.
    if (may_wait && !ahead && !m_Waiting.empty()) {
        KeepForConnection(imm);
        return 0;
    }
    if (ToAdapter(0, IOMAN_CODE_SEND, &imm) != 0) {
        if (status) NoteStatusSent(imm.Info);
        return 1;
    }
    // The connection's own first messages are not kept: the next connection
    // sends them again.
    if (may_wait && !ahead) KeepForConnection(imm);
    return 0;
}

// Keeps at most kMaxWaiting records and drops the oldest for a new one. The warning is written
// before the pop, because oldest refers into the queue.
void CMirelApiClient::KeepForConnection(const IMM& imm) {
    if (m_Waiting.size() == kMaxWaiting) {
        const IMM& oldest = m_Waiting.front();
        LogMessage(
            "CMirelApiClient: WARNING: %s, info:%d dropped: no connection to the adapter for the "
            "last %d messages",
            FormatImmEventName(oldest.Type, oldest.Message).c_str(), static_cast<int>(oldest.Info),
            static_cast<int>(kMaxWaiting));
        m_Waiting.pop_front();
    }
    m_Waiting.push_back(imm);
    LogMessage("CMirelApiClient: %s, info:%d waits for the connection to the adapter (%d waiting)",
               FormatImmEventName(imm.Type, imm.Message).c_str(), static_cast<int>(imm.Info),
               static_cast<int>(m_Waiting.size()));
}

// For records with raw bytes in their fields, where a NUL is data and not an end. Longer input is
// cut to the field.
void CMirelApiClient::SendToStateMachineData(uint32_t type, uint32_t message, uint32_t info,
                                             const void* str1, size_t str1_len, const void* str2,
                                             size_t str2_len, const void* data, size_t data_len) {
    IMM imm = mirel::protocol::ImmZero();
    imm.Type = type;
    imm.Message = message;
    imm.Info = info;
    CopyBytes(imm.Str1, sizeof imm.Str1, str1, str1_len);
    CopyBytes(imm.Str2, sizeof imm.Str2, str2, str2_len);
    CopyBytes(imm.Data, sizeof imm.Data, data, data_len);
    if (type == MSG_TYPE_CALL_EVENT && message == CALL_STATUS_INPROGRESS) {
        // A call that takes over from another (its id in the second
        // string's first bytes): the state machine's call goes on under the
        // new id, and so does the telephone's answer of it.
        uint32_t old_id = 0;
        // Reads the id with its lowest byte first: the bytes 5, 1, 0, 0 give 1 * 256 + 5 = 261.
        // Zero means that no call is taken over.
        for (int i = 3; i >= 0; --i) old_id = (old_id << 8) | static_cast<uint8_t>(imm.Str2[i]);
        // Comes before Deliver, so that an answer of the state machine under the new id already
        // finds the telephone's answer moved to it.
        if (old_id != 0) m_Call.CallTakenOver(old_id, info);
    }
    Deliver(imm);
    const std::string name = FormatImmEventName(type, message);
    char line[128];
    std::snprintf(line, sizeof line, "%s, info:%d", name.c_str(), static_cast<int>(info));
    SetLogText(line);
    AddLogLine(line, DIR_TO_SM);
}

void CMirelApiClient::SendEventToSoftphone(uint32_t, const void*, uint32_t) {}
void CMirelApiClient::SendMessageToApiServer(const std::string&) {}
void CMirelApiClient::SendMessageToApiServer(const char*) {}

// Packs the four values into the first 16 of the 32 bytes, lowest byte first, so 0x0102 becomes 02
// 01 00 00. The other 16 bytes stay zero.
void CMirelApiClient::RequestPlaybackSignal(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    uint8_t str1[32] = {};
    const uint32_t values[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) str1[i * 4 + k] = static_cast<uint8_t>(values[i] >> (8 * k));
    }
    SendToStateMachineData(MSG_TYPE_AGENT_EVENT, PlaybackSignalRequest, 1, str1, sizeof str1,
                           nullptr, 0, nullptr, 0);
}

void CMirelApiClient::NotifyEndInitization() {
    LogMessage("CMirelApiClient::NotifyEndInitization()\n");
    LogMessage("CMirelApiClient::OnApiServerConnect() NotifyAgentStatus, AgentConnectedToVoip\n");
    SendAgentStatus(AgentConnectedToVoip);
    SetConnectionStatus(0, 0, 1);
}

void CMirelApiClient::SendAgentStatus(uint32_t info) {
    PostToStateMachine(MSG_TYPE_AGENT_EVENT, NotifyAgentStatus, info, nullptr, nullptr, nullptr);
}

// For use with m_ConnectionMutex already held; SendAgentStatus would take the same mutex again in
// Deliver and block.
void CMirelApiClient::SendStatusLocked(uint32_t info) {
    IMM imm = mirel::protocol::ImmZero();
    imm.Type = MSG_TYPE_AGENT_EVENT;
    imm.Message = NotifyAgentStatus;
    imm.Info = info;
    DeliverLocked(imm, true);
    LogToStateMachine(imm);
}

// Remembers the latest softphone kind and the latest connection status for OnConnected to repeat.
// It is called once a status has gone out, not when it is queued, so a status still waiting is not
// sent twice.
void CMirelApiClient::NoteStatusSent(uint32_t info) {
    if (info == AgentNoSoftPhone || info == AgentTransparentSoftPhone) m_SoftphoneKindSent = info;
    if (info == AgentConnectedToVoip || info == AgentDisconnectedFromVoip)
        m_SoftphoneConnectionSent = info;
}

// The closing status goes out first, while there is still a connection to carry it. The connection
// then stops, and after a pause of 200 ms Close is called.
void CMirelApiClient::PrepareForClosing() {
    LogMessage("CMirelApiClient: PrepareForClosing...");
    SendAgentStatus(AgentClosing);
    CIomanClient::Stop();
    mirel::clock::SleepNs(200'000'000);
    Close();
}

// The connection's plain callback; client is the object pointer that Init gave to Start.
void CMirelApiClient::OnAdapterMessage(IMM* imm, uint32_t, void* client) {
    if (imm == nullptr || client == nullptr) return;
    static_cast<CMirelApiClient*>(client)->DispatchAdapterMessage(imm);
}

// Sorts a record from the adapter by its type. Once closing has begun, records are logged and
// dropped, so no handler starts work on a client that is shutting down.
void CMirelApiClient::DispatchAdapterMessage(const IMM* imm) {
    if (imm == nullptr) return;
    const std::string name = FormatImmEventName(imm->Type, imm->Message);
    if (m_Closing.load() != 0) {
        LogMessage("WARNING: Application is shutting down. Message (%s) ignored!", name.c_str());
        return;
    }
    switch (imm->Type) {
        case MSG_TYPE_CALL_EVENT: {
            const std::string line =
                FormatLog("CallEvent: %s, %d", name.c_str(), static_cast<int>(imm->Info));
            SetLogText(line.c_str());
            AddLogLine(line.c_str(), DIR_FROM_SM);
            // Before the softphone is told: its word that the call is in
            // progress may come at once.
            if (imm->Message == CALL_STATUS_INPROGRESS) m_Call.TelephoneAnswered(imm->Info);
            if (imm->Message == CALL_STATUS_FINISHED || imm->Message == CALL_STATUS_UNPLACED ||
                imm->Message == CALL_STATUS_FAILED || imm->Message == CALL_STATUS_MISSED ||
                imm->Message == CALL_STATUS_REFUSED || imm->Message == CALL_STATUS_BUSY ||
                imm->Message == CALL_STATUS_CANCELLED)
                m_Call.TelephoneEnded(imm->Info);
            // The softphone hears of progress, end and holds. The other outcomes listed only clear
            // the dialled digits, so that the next number starts empty; a hold keeps them.
            switch (imm->Message) {
                case CALL_STATUS_INPROGRESS:
                case CALL_STATUS_FINISHED:
                case CALL_STATUS_OFFHOLD:
                    OnCallEvent(imm->Message, imm->Info);
                    ClearDialString();
                    break;
                case CALL_STATUS_LOCALHOLD:
                case CALL_STATUS_REMOTEHOLD:
                    OnCallEvent(imm->Message, imm->Info);
                    break;
                case CALL_STATUS_UNPLACED:
                case CALL_STATUS_FAILED:
                case CALL_STATUS_MISSED:
                case CALL_STATUS_REFUSED:
                case CALL_STATUS_BUSY:
                    ClearDialString();
                    break;
                default:
                    break;
            }
            break;
        }
        case MSG_TYPE_HW_EVENT:
            switch (imm->Message) {
                case NOTIFY_HOOK_STATE:
                    OnHookState(imm);
                    break;
                case NOTIFY_DTMF_KEY:
                    HandleDTMFKey(imm);
                    break;
                case NOTIFY_VOIP_STATE:
                    OnVoipState(imm);
                    break;
                case NOTIFY_JACK_SWAP:
                    HandleJackSwapNotification(imm);
                    break;
                case NOTIFY_OPEN_DEVICE:
                    // The attach comes first, so its status is set before the state machine is
                    // asked to check the cables.
                    OnVoipAdapterAttach();
                    SendToStateMachine(MSG_TYPE_HW_EVENT, NOTIFY_JACK_SWAP, 0, nullptr, nullptr,
                                       nullptr);
                    break;
                case NOTIFY_CLOSE_DEVICE:
                    OnVoipAdapterDetach();
                    break;
                case NOTIFY_KEYPAD_EVENT:
                    OnKeypadEvent(imm);
                    break;
                default: {
                    // A telephone digit keyed into an IVR's PIN entry is not logged.
                    const bool pinDigit = imm->Message == NOTIFY_PHONE_DTMF_KEY &&
                                          imm->Info >= '0' && imm->Info <= '9' &&
                                          m_pIvrManager != nullptr && m_pIvrManager->IsTakingPin();
                    const std::string line = pinDigit ? FormatLog("HwEvent: %s, x", name.c_str())
                                                      : FormatLog("HwEvent: %s, %d", name.c_str(),
                                                                  static_cast<int>(imm->Info));
                    SetLogText(line.c_str());
                    AddLogLine(line.c_str(), DIR_FROM_SM);
                    break;
                }
            }
            break;
        case MSG_TYPE_IVR_EVENT:
            if (m_pIvrManager != nullptr) m_pIvrManager->PostControlMsg(imm);
            break;
        case MSG_TYPE_SM2AGENT_REQUEST:
            if (imm->Message == 0) GoToVoiceMail();
            if (imm->Message == 1) SetVoiceMessageWaiting(imm->Info);
            break;
        default:
            break;
    }
}

// Changes the bits without a lock, trying again if another thread was quicker; a failed exchange
// puts the current value into old. The clear is applied before the set, so a bit in both ends up
// set: 0x5 with set 0x2 and clear 0x1 gives 0x6. Without force, an unchanged status is neither
// logged nor shown.
void CMirelApiClient::SetConnectionStatus(uint32_t set, uint32_t clear, int force) {
    uint32_t old = m_Status.load();
    uint32_t next;
    do {
        next = (old & ~clear) | set;
        if (next == old && !force) return;
    } while (!m_Status.compare_exchange_weak(old, next));
    LogMessage("Connection Status: 0x%08X=>0x%08X", old, next);
    if (IAgentOwnerDialog* dialog = m_pOwnerDialog.load()) dialog->UpdateStatus();
}

// Shows the warning with the translated text, or the English one if there is no translation.
// Nothing is sent from here; the client is passed along so that the box can send the new check.
void CMirelApiClient::HandleJackSwapNotification(const IMM* imm) {
    LogMessage("CMirelApiClient::HandleJackSwapNotification");
    const std::string line =
        FormatLog("HwEvent: %s, %d", FormatImmEventName(imm->Type, imm->Message).c_str(),
                  static_cast<int>(imm->Info));
    SetLogText(line.c_str());
    if (m_pOwnerDialog.load() != nullptr) AddLogLine(line.c_str(), DIR_FROM_SM);
    const char* text = AgentTranslation(41);
    if (IAgentApplication* app = GetAgentApplication())
        app->ShowErrorMessage(GetAdapterName(),
                              text != nullptr ? text : "Line and phone cables are reversed!", this);
}

void CMirelApiClient::ClearDialString() {
    std::lock_guard<std::mutex> lock(m_TextMutex);
    m_DialString.clear();
}

void CMirelApiClient::IndicateRinging() {
    IAgentOwnerDialog* dialog = m_pOwnerDialog.load();
    const uint32_t status = m_Status.load();
    // Blinks only with adapter and softphone both connected and a user status of 2.
    // StopRingIndication has no such conditions, so the blinking also ends when one of them has
    // changed meanwhile.
    if (dialog != nullptr && (status & STATUS_ADAPTER_PRESENT) &&
        (status & STATUS_SOFTPHONE_CONNECTED) && m_UserStatus.load() == 2)
        dialog->StartBlink();
}

void CMirelApiClient::StopRingIndication() {
    if (IAgentOwnerDialog* dialog = m_pOwnerDialog.load()) dialog->StopBlink();
}

void CMirelApiClient::ShowInCallIcon() {
    if (IAgentOwnerDialog* dialog = m_pOwnerDialog.load()) dialog->ShowOffHookIcon();
}

void CMirelApiClient::ShowIdleIcon() {
    if (IAgentOwnerDialog* dialog = m_pOwnerDialog.load()) dialog->ShowAttachedIcon();
}

void CMirelApiClient::SetSoftphoneName(const char* name) {
    std::lock_guard<std::mutex> lock(m_TextMutex);
    m_SoftphoneName = name != nullptr ? name : "";
}

// Translation is allowed unless the value is a DWORD other than 0. A missing key, a missing value,
// another type or a value too long for the buffer all give 1.
int CMirelApiClient::IsTranslationAllowed() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                      "SYSTEM\\CurrentControlSet\\Control\\Class\\"
                      "{55280429-413E-460F-A31A-E19314823119}\\0000",
                      0, KEY_READ, &key) != ERROR_SUCCESS)
        return 1;
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    const LONG_W r = RegQueryValueExA(key, "DoNotTranslate", nullptr, &type,
                                      reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS && type == REG_DWORD && value != 0 ? 0 : 1;
}

// ---- the audio-device worker ----

void CMirelApiClient::StartAudioDeviceWorker(std::function<void()> found) {
    std::lock_guard<std::mutex> lock(m_WorkerMutex);
    if (m_WorkerRunning.load()) return;
    // A thread that has finished must still be joined, as assigning over a joinable one ends the
    // program. Joining under the lock cannot block here: the loop clears the running flag last and
    // takes no lock after it.
    if (m_Worker.joinable()) m_Worker.join();
    m_WorkerStop = false;
    m_WorkerRunning = true;
    m_Worker = std::thread(&CMirelApiClient::AudioWorkerLoop, this, std::move(found));
}

void CMirelApiClient::StopAudioDeviceWorker() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(m_WorkerMutex);
        m_WorkerStop = true;
        // Moved out so that the join happens without the lock, which the loop needs in order to
        // see the stop flag.
        worker = std::move(m_Worker);
    }
    m_WorkerWake.notify_all();
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
    // Still joinable only if the worker itself called this, from its found callback. It cannot
    // join itself, so it is detached and leaves its loop on its own.
    if (worker.joinable()) worker.detach();
}

bool CMirelApiClient::IsAudioDeviceWorkerRunning() const {
    return m_WorkerRunning.load();
}

// Looks for the device once a second, the first time one second after the start, until a playback
// device has a name or the stop flag is set. The lock covers the wait alone, so neither the search
// nor found holds up a stop request.
void CMirelApiClient::AudioWorkerLoop(std::function<void()> found) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_WorkerMutex);
            const int64_t deadline = mirel::clock::NowNs() + 1'000'000'000;
            mirel::clock::WaitUntil(lock, m_WorkerWake, deadline, [this] { return m_WorkerStop; });
            if (m_WorkerStop) break;
        }
        m_AudioDevices.LoadDeviceName(GetAdapterKey().c_str());
        if (!m_AudioDevices.GetPlaybackDeviceName().empty()) {
            if (found) found();
            break;
        }
    }
    m_WorkerRunning = false;
}
