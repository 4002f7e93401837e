// CMirelApiClient: the base of every softphone client of the agent, and the
// agent's one connection to the telephony state machine (I/O manager client
// 0). It dispatches the state machine's IMMs to virtual operations that each
// softphone client overrides, builds and sends the agent's own IMMs, and
// keeps what all clients share: connection status bits, the current call,
// the dial string, the audio devices, the contacts, the power policy and
// the shutdown sequence.
//
// Threads: OnAdapterMessage and what it calls run on the I/O manager's
// dispatcher thread; the message engine and the dialog on the main thread.
// The status bits are atomic, and so are the call record's numbers to read
// (they change under the record's lock); the texts (dial string, command
// text, partner handle, caller number, log text) are kept under one mutex
// that is never held across a message, a send to the adapter or a dialog
// call. Dialog calls from the dispatcher thread are
// carried over to the main thread by the dialog.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "agent/agent_interfaces.h"
#include "agent/agent_settings.h"
#include "agent/audio_devices.h"
#include "agent/contact_list.h"
#include "agent/message_engine.h"
#include "agent/tokenizer.h"
#include "common/ioman_client.h"
#include "platform/desktop/window_types.h"
#include "protocol/imm.h"

// Connection status bits.
constexpr uint32_t STATUS_AGENT_ALIVE = 0x01;
constexpr uint32_t STATUS_ADAPTER_PRESENT = 0x02;
constexpr uint32_t STATUS_SOFTPHONE_ATTACHED = 0x04;
constexpr uint32_t STATUS_SOFTPHONE_CONNECTED = 0x08;
constexpr uint32_t STATUS_OFF_HOOK = 0x10;

// NotifyAgentStatus values.
constexpr uint32_t AgentAlive = 0;
constexpr uint32_t AgentConnectedToVoip = 1;
constexpr uint32_t AgentDisconnectedFromVoip = 2;
constexpr uint32_t AgentClosing = 3;
constexpr uint32_t AgentEnterVoicemailMode = 4;
constexpr uint32_t AgentNoSoftPhone = 6;
constexpr uint32_t AgentTransparentSoftPhone = 7;
constexpr uint32_t AgentRecording = 8;
constexpr uint32_t AgentNotRecording = 9;
constexpr uint32_t AgentPlaybackIsStartedAfterAnswer = 10;

// Log directions.
constexpr int DIR_AGENT = 0;
constexpr int DIR_FROM_SOFTPHONE = 1;
constexpr int DIR_TO_SOFTPHONE = 2;
constexpr int DIR_FROM_SM = 3;
constexpr int DIR_TO_SM = 4;

// A number of the call record: read at any time, written only by the
// record's own steps.
class CallNumber {
  public:
    uint32_t load() const { return m_Value.load(); }

  private:
    friend class CallSessionState;
    void store(uint32_t value) { m_Value.store(value); }
    std::atomic<uint32_t> m_Value{0};
};

// What one step of the call record did, as the step saw it under the
// record's lock: the call's id before it, and the call's id and state after
// it (as they were, when the step was refused). What another thread does to
// the record next changes nothing of it.
struct CallStep {
    uint32_t previous_id = 0;
    uint32_t id = 0;
    uint32_t state = 0;
};

// The softphone's current call, and the call the telephone answered. The
// softphone's word of its call comes on the window's thread, the state
// machine's on the adapter's: each change of the call's id, its state or the
// answer is one step under the record's lock, and so is the adapter's going
// that ends a call up on the telephone (EndUpOnTheTelephone). The record's
// log lines are written once its lock is released: a log line may be a
// request to another process, which no lock waits for. They are written in
// the order of the steps: a step's line is queued under the lock, and the
// thread that finds no other writing them writes the queue.
class CallSessionState {
  public:
    // SwitchStateOf's and SwitchLiveCall's id for whichever call the
    // record holds.
    static constexpr uint32_t kAnyCall = 0xFFFFFFFF;

    // 2..13 are taken, but 6 keeps the state and 11 and 13 become 9; 0, 1
    // and 14 on keep it. Always logged. A call the agent ended is not brought
    // back by a late word of it (in progress or held, until a new call
    // begins): false then, logged, and the state stays. step, when given,
    // tells what the step did.
    bool SwitchState(uint32_t state, CallStep* step = nullptr);
    // The call's id and its state as one step (SwitchState's rules). Ringing
    // or routing, an id other than that of the call the agent ended, or the
    // agent's own call without an id (0) put up, begin a new call.
    bool SwitchCall(uint32_t id, uint32_t state, CallStep* step = nullptr);
    // SwitchState, only while the record holds call id (kAnyCall: any), as
    // one step with the look: a call that took the record meanwhile is not
    // changed by another's word. False, and nothing logged, when it does not
    // hold it.
    bool SwitchStateOf(uint32_t id, uint32_t state, CallStep* step = nullptr);
    // The same, only while that call is live: a call over is not brought
    // back either.
    bool SwitchLiveCall(uint32_t id, uint32_t state, CallStep* step = nullptr);
    // The same, only while that call is up (placed, in progress or held): a
    // call ringing in is not.
    bool SwitchUpCall(uint32_t id, uint32_t state, CallStep* step = nullptr);
    void SetCallId(uint32_t id);
    // Unless the record's call is live: the record takes id for the next
    // call (its state stays), as one step with the look; previous, when
    // given, is the id it held. False when live.
    bool TakeIdIfOver(uint32_t id, uint32_t* previous = nullptr);
    // Whether the call is live: placed, ringing (or waiting to ring the
    // telephone), in progress or held.
    bool Live() const;
    // Unless this record's call is live: the other record's call (id,
    // state, kind, partner handle and caller number) becomes this record's,
    // and the other is left with none (id 0, finished, no kind, no texts).
    // Only the calling thread touches the other. previous, when given, is
    // the id this record held. False when this record's call was live.
    bool TakeCallOf(CallSessionState& other, uint32_t* previous = nullptr);
    void SetPartnerHandle(const std::string& handle);
    // Without its first character when that is '+' (only one is removed).
    void SetCallerNumber(const std::string& number);
    std::string PartnerHandle() const;
    std::string CallerNumber() const;

    // The state machine said that the telephone answered call id (it is in
    // progress there), or that call id ended. The answer stays until then:
    // a second call's ringing does not take it.
    void TelephoneAnswered(uint32_t id);
    void TelephoneEnded(uint32_t id);
    // The state machine's call goes on under a new id (a softphone's call
    // that takes over from another): the answer goes with it.
    void CallTakenOver(uint32_t old_id, uint32_t id);
    // Whether the telephone has a call up: the record's call placed, answered
    // or held; the record's ringing call the telephone answered before the
    // softphone's word of it came; or an answered call the record no longer
    // holds (a second call that rang on the softphone took its place).
    bool UpOnTheTelephone() const;
    // Such a call ends here, as one step with the look: the answered call
    // the record no longer holds, leaving the record's own to the softphone;
    // else the record's call, up or (with anyway) whatever it holds: the
    // record finishes with id 0. False when there was none; else id is the
    // call's.
    bool EndUpOnTheTelephone(bool anyway, uint32_t* id);
    // The softphone went away with its calls: the answered call the record
    // no longer holds, and the record's call while live (with anyway:
    // whatever it holds), end here as one step with the look; a late word
    // of the record's does not bring it back. The ids of those that ended go
    // to ids (at most two, the record's last); how many.
    size_t EndWithTheSoftphone(bool anyway, uint32_t ids[2]);

    CallNumber CallId;
    CallNumber State;
    std::atomic<uint32_t> Kind{0};

  private:
    // A step's log line: what it says.
    struct Line {
        bool refused = false;
        uint32_t old = 0;
        uint32_t next = 0;
        uint32_t ended_here = 0;
    };
    // Declared before a step takes the lock: the step queues its line
    // under the lock, and once the lock is released the queue is written.
    class StepLine {
      public:
        explicit StepLine(CallSessionState& record) : m_Record(record) {}
        ~StepLine() { m_Record.WriteLines(); }
        void Switched(uint32_t old, uint32_t next);
        void Refused(uint32_t old, uint32_t next, uint32_t ended_here);

      private:
        CallSessionState& m_Record;
    };
    // Which calls a step changes: any, a live one, one that is up.
    enum class Held { kAny, kLive, kUp };

    // The record's call id and state after the step, unless refused; the
    // line goes to line, the step's outcome to step (either may be null).
    bool SwitchLocked(uint32_t id, uint32_t state, StepLine* line, CallStep* step);
    bool SwitchHeld(uint32_t id, uint32_t state, Held which, CallStep* step);
    void SetIdLocked(uint32_t id);
    bool UpLocked() const;
    // m_Mutex held.
    void QueueLine(const Line& line);
    // Writes the queued lines in order, unless another thread writes them
    // now (it writes this one too); never with m_Mutex held.
    void WriteLines();

    mutable std::mutex m_Mutex;
    std::string m_PartnerHandle;
    std::string m_CallerNumber;
    // Under m_Mutex (with the writes of CallId and State).
    bool m_Answered = false;
    uint32_t m_AnsweredCall = 0;
    // The call the agent ended (not 0), until a new call begins.
    uint32_t m_EndedHere = 0;
    // The lines of the steps not yet written, in the order of the steps, and
    // whether a thread writes them now; under m_LineMutex, which is taken
    // after m_Mutex or alone and never held across a write.
    std::mutex m_LineMutex;
    std::deque<Line> m_Lines;
    bool m_Writing = false;
};

class CMirelApiClient : public CIomanClient, public IMessageEngineOwner, public IContactListOwner {
  public:
    CMirelApiClient();
    ~CMirelApiClient() override;

    // The 38 operations, in slot order.
    virtual void Init(IAgentOwnerDialog* dialog, const char* adapter_key);
    virtual void Run() = 0;
    void ReloadSettings() override;
    virtual void SetOwnerDialog(IAgentOwnerDialog* dialog);
    virtual void SetConfig(CAgentSettings* settings);
    void OnApiServerMessage(COPYDATASTRUCT* data) override;
    void OnApiServerAttach() override;
    void OnApiServerDetach() override;
    virtual void OnApiServerConnect();
    virtual void OnApiServerDisconnect();
    virtual void OnVoipAdapterAttach();
    virtual void OnVoipAdapterDetach();
    virtual void Reinitialize();
    LRESULT OnPowerBroadcast(WPARAM event) override;
    virtual void ShowSoftphoneWindow(int show);
    virtual uint32_t MapCallStatus(uint32_t status);
    void SetAudioDevice(int enable) override;
    virtual void SetAudioIn(const char* name);
    virtual void SetAudioOut(const char* name);
    virtual void OnCallEvent(uint32_t status, uint32_t info);
    virtual void HandleDTMFKey(const IMM* imm);
    virtual void OnKeypadEvent(const IMM* imm);
    virtual void AddLogLine(const char* text, int direction);
    virtual void GoToVoiceMail();
    virtual void SetVoiceMessageWaiting(uint32_t count);
    virtual void Close();
    void SendPing() override;
    // No timers of its own; the clients that start some take them.
    void OnEngineTimer(uintptr_t) override {}
    virtual void OnHookState(const IMM* imm);
    virtual void OnVoipState(const IMM* imm);
    virtual void NotifyRegistryChanges();
    LRESULT SendAppChannelMessage(LPARAM code, HWND window) override;
    // Texts: up to their first NUL, at most 31 bytes, the rest of the field
    // zero. Binary fields go through SendToStateMachineData.
    virtual void SendToStateMachine(uint32_t type, uint32_t message, uint32_t info,
                                    const char* text1, const char* text2, const uint8_t* data);
    virtual void SendEventToSoftphone(uint32_t event, const void* data, uint32_t size);
    virtual void SendMessageToApiServer(const std::string& text);
    void SendMessageToApiServer(const char* text) override;
    virtual void RequestPlaybackSignal(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
    void NotifyEndInitization() override;

    // Binary fields: each copied for its given length, at most the field's
    // size (32, 32, 512); the rest zero.
    void SendToStateMachineData(uint32_t type, uint32_t message, uint32_t info, const void* str1,
                                size_t str1_len, const void* str2, size_t str2_len,
                                const void* data, size_t data_len);
    // NotifyAgentStatus {3, 1, info}.
    void SendAgentStatus(uint32_t info);
    // An IMM for the state machine that the connection refuses (it is not up
    // yet, or lost) waits for it, and so does every later one while any
    // waits: once the connection is up they are sent in order, right after
    // its AgentAlive. AgentAlive and AgentClosing never wait (the connection
    // sends its own AgentAlive), nor anything once the agent is closing. At most kMaxWaiting wait:
    // beyond that the oldest is dropped with a line in the log.
    static constexpr size_t kMaxWaiting = 32;
    void PrepareForClosing();
    // The I/O manager's callback (user = the client).
    static void OnAdapterMessage(IMM* imm, uint32_t length, void* client);
    void DispatchAdapterMessage(const IMM* imm);
    void SetConnectionStatus(uint32_t set, uint32_t clear, int force);
    // The softphone attached: status bit 0x04, then its start-up
    // (OnApiServerConnect), as one step against OnVoipAdapterAttach on
    // another thread, which starts a softphone attached but not yet started:
    // the start-up runs once per attach.
    void AttachAndConnect();
    void HandleJackSwapNotification(const IMM* imm);
    void ClearDialString();
    void IndicateRinging();
    void StopRingIndication();
    void ShowInCallIcon();
    void ShowIdleIcon();
    void SetSoftphoneName(const char* name);
    static const char* GetAdapterName() { return kAgentAdapterName; }
    static int IsTranslationAllowed();

    uint32_t GetConnectionStatus() const { return m_Status.load(); }
    // Whether the telephone has a call placed, answered or held on the
    // softphone, which the adapter's going ends: by the call record
    // (CallSessionState::UpOnTheTelephone), or one the client keeps outside it.
    bool CallUpOnTheTelephone() const;
    std::string GetSoftphoneName() const;
    void SetClosing() { m_Closing = 1; }
    uint32_t IsClosing() const { return m_Closing.load(); }
    uint32_t GetHookState() const { return m_HookState.load(); }
    uint32_t GetPhoneConnection() const { return m_PhoneConnection.load(); }
    std::string GetDialString() const;
    void AppendDialString(char key);
    std::string GetLogText() const;
    std::string GetAdapterKey() const;
    HWND GetMonitorWindow() const { return m_MonitorWindow.load(); }
    void SetMonitorWindow(HWND hwnd) override { m_MonitorWindow = hwnd; }
    CAgentSettings* GetSettings() const { return m_pSettings; }
    CMessageEngine* GetMessageEngine() const { return m_pMessageEngine; }
    IAgentOwnerDialog* GetOwnerDialog() const { return m_pOwnerDialog.load(); }
    IIvrManager* GetIvrManager() const { return m_pIvrManager; }
    CAudioDevices& AudioDevices() { return m_AudioDevices; }
    CContactList& Contacts() { return m_ContactList; }
    CallSessionState& Call() { return m_Call; }
    uint32_t GetUserStatus() const { return m_UserStatus.load(); }
    void SetUserStatus(uint32_t status) { m_UserStatus = status; }

    // Where the client's requests to the adapter go instead of the I/O
    // manager (the scenario runner standing in for the service); with one
    // set, Init starts no I/O manager connection.
    using AdapterTransport = std::function<int(uint32_t value, uint32_t code, const IMM* imm)>;
    void SetAdapterTransport(AdapterTransport transport) { m_Transport = std::move(transport); }
    // With a transport set: the LowCost value that stands in for the one the
    // service reports on connection (1 until then, as from the service).
    void SetAdapterLowCost(uint32_t value) { SetLowCost(value); }
    // The local time stamped on ringing calls (the system's by default).
    using LocalTimeSource = std::function<struct tm()>;
    static void SetLocalTimeSource(LocalTimeSource source);

    // The audio-device worker shared by the clients that wait for the
    // adapter's devices: every 1000 ms it searches again, and calls found()
    // on its thread once the playback device is known. At most one runs per
    // client; StopAudioDeviceWorker ends it at once; the destructor joins it.
    void StartAudioDeviceWorker(std::function<void()> found);
    void StopAudioDeviceWorker();
    bool IsAudioDeviceWorkerRunning() const;

  protected:
    // I/O manager connection up (also after a reconnection): the full reload
    // and AgentAlive, which sent before the connection was up were lost; the
    // softphone's kind and connection statuses an earlier connection took;
    // then the IMMs that waited for it, in order.
    void OnConnected() override;
    int ToAdapter(uint32_t value, uint32_t code, const IMM* imm);
    std::string FormatLog(const char* format, ...) __attribute__((format(printf, 2, 3)));

    CAgentSettings* m_pSettings = nullptr;
    CMessageEngine* m_pMessageEngine = nullptr;
    std::atomic<IAgentOwnerDialog*> m_pOwnerDialog{nullptr};
    CTokenizer m_Tokenizer;
    CAudioDevices m_AudioDevices;
    CallSessionState m_Call;
    IIvrManager* m_pIvrManager = nullptr;
    std::atomic<uint32_t> m_UserStatus{0};
    int m_ProtocolVersion = 0;
    CContactList m_ContactList;
    std::atomic<uint32_t> m_HookState{1};
    std::atomic<uint32_t> m_PhoneConnection{1};
    std::atomic<int> m_PingCounter{0};
    std::atomic<HWND> m_SoftphoneWindow{0};
    std::atomic<HWND> m_MonitorWindow{0};
    UINT m_ChannelMessage = 0;
    std::atomic<uint32_t> m_Closing{0};

    // Guards the texts below.
    mutable std::mutex m_TextMutex;
    std::string m_SoftphoneName;
    std::string m_DialString;
    std::string m_CommandText;
    std::string m_AdapterKey;
    char m_LogText[128] = {};

    // A call placed on the telephone that the client keeps outside the call
    // record (TelTel's dialled call): up until the client says it is over.
    virtual bool CallUpOutsideTheRecord() const { return false; }
    // The softphone went away (disconnected, logged out, its program
    // ended): the calls the record follows for it are over, each with the
    // events a call's end sends (the state machine hears it finished while
    // the adapter is there, the ring indication stops, the dial string is
    // cleared). The clients call it on their softphone's detach.
    void EndCallsOfTheSoftphone();

  private:
    void SetLogText(const char* text);
    // Run, or left to Init while the message window is not there yet.
    void LookForSoftphone();
    // The adapter's going ends the call the telephone took part in on the
    // softphone (OnCallEvent with CALL_STATUS_FINISHED) and in the call record.
    void EndCallWithTheAdapter();
    // SendToStateMachine's work: 1 when the request went on its way.
    int PostToStateMachine(uint32_t type, uint32_t message, uint32_t info, const char* text1,
                           const char* text2, const uint8_t* data);
    // The IMM to the adapter, or kept for the connection (see kMaxWaiting):
    // 1 when it went on its way. Deliver takes m_ConnectionMutex;
    // DeliverLocked is called with it held; with ahead set (the connection's
    // own first messages) it sends even while others wait, and keeps nothing.
    int Deliver(const IMM& imm);
    int DeliverLocked(const IMM& imm, bool ahead);
    // The "[AG-->SM]==>" line of an IMM.
    void LogToStateMachine(const IMM& imm);
    void KeepForConnection(const IMM& imm);
    // A status a connection took: the softphone's kind and connection ones
    // are told again to the next connection.
    void NoteStatusSent(uint32_t info);
    // The connection's AgentAlive and statuses, with their log line;
    // m_ConnectionMutex held.
    void SendStatusLocked(uint32_t info);
    void AudioWorkerLoop(std::function<void()> found);

    std::atomic<uint32_t> m_Status{STATUS_AGENT_ALIVE};
    // Held while an attach starts the softphone, and while the adapter's
    // attach decides whether to (a start-up may send to the softphone and
    // take its messages meanwhile: recursive).
    std::recursive_mutex m_StartupMutex;
    // The look for the softphone (Run) goes through the message window (its
    // timers, its broadcasts and the answers to them): an adapter's attach
    // heard on the connection's thread before Init has made the window
    // leaves the look to Init, which makes it once the window is there.
    // Both under m_StartupMutex.
    bool m_WindowMade = false;
    bool m_LookOwed = false;
    // Orders the IMMs to the state machine and guards those that wait for
    // the connection, and the two statuses below.
    std::mutex m_ConnectionMutex;
    std::deque<IMM> m_Waiting;
    // The last softphone kind and connection statuses a connection took.
    static constexpr uint32_t kNoStatus = 0xFFFFFFFF;
    uint32_t m_SoftphoneKindSent = kNoStatus;
    uint32_t m_SoftphoneConnectionSent = kNoStatus;
    AdapterTransport m_Transport;

    mutable std::mutex m_WorkerMutex;
    std::condition_variable m_WorkerWake;
    std::thread m_Worker;
    bool m_WorkerStop = false;
    std::atomic<bool> m_WorkerRunning{false};
};
