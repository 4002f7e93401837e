/*
 * Runs the agent's softphone client inside the scenario runner on a virtual clock, without a card.
 * Configure collects settings, Start prepares the registry and device table and has the client
 * made, and then hook states, digits, window lines and ticks are fed in. After such an input
 * Settle pumps this thread's messages and waits for the peer's thread until both are idle, so
 * results land in the tick that caused them. Emit passes events to sink after draining what
 * reached the peer, which keeps their order. The object belongs to the thread that constructs it,
 * as its windows and message queue do.
 */
#include "tools/mirel-scenario/agent_target.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "agent/fernwick_api_client.h"
#include "agent/mirel_api_client.h"
#include "agent/qq_api_client.h"
#include "agent/skype_api_client.h"
#include "agent/softphone_clients.h"
#include "agent/teltel_api_client.h"
#include "common/log.h"
#include "platform/clock/clock.h"
#include "platform/desktop/window.h"
#include "platform/dsound/audio_device_table.h"
#include "protocol/imm.h"
#include "protocol/imm_codes.h"
#include "tools/mirel-scenario/agent_app_stand_in.h"
#include "tools/mirel-scenario/runner_pipe_dir.h"
#include "tools/mirel-scenario/scenario_words.h"

namespace mirel::scenario {

namespace {

constexpr const char* kSyncClass = "MirelScenarioAgentTarget";
// Ends Settle even when the client and the peer keep giving each other work.
constexpr int kMaxSettleRounds = 1000;
constexpr int64_t kTickNs = 10'000'000;
// The client the agent never creates, which the runner makes itself.
constexpr uint32_t kFernwickIndex = 7;

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The virtual clock when the scenario started: the runner's files share it.
std::atomic<int64_t> g_scenario_start_ns{0};

// The agent's local time: 15 March 2026, 08:30:00 when the scenario starts,
// then as the virtual clock runs.
struct tm LocalTime() {
    struct tm start {};
    start.tm_year = 2026 - 1900;
    start.tm_mon = 2;
    start.tm_mday = 15;
    start.tm_hour = 8;
    start.tm_min = 30;
    const int64_t since = mirel::clock::NowNs() - g_scenario_start_ns.load();
    // timegm and gmtime_r keep the host's time zone out of it. Whole seconds count: 90.5 virtual
    // seconds after the start give 08:31:30.
    const time_t t = timegm(&start) + static_cast<time_t>(since / 1'000'000'000);
    struct tm out {};
    gmtime_r(&t, &out);
    return out;
}

}  // namespace

AgentTarget::AgentTarget() : runnerThread_(std::this_thread::get_id()) {
    RunnerPipeDir();
    // The file's own drive C (where a softphone's library may be placed).
    char pattern[] = "/tmp/mirel-agent-c-XXXXXX";
    // mkdtemp writes the name into pattern, so it must be a writable array. On failure driveC_
    // stays empty, the variable is left alone and the destructor removes nothing.
    const char* made = mkdtemp(pattern);
    driveC_ = made != nullptr ? made : "";
    if (!driveC_.empty()) setenv("MIREL_DRIVE_C", driveC_.c_str(), 1);
    audioDevices_ = {"Mirel Virtual Audio Device", "Mirel IVR Audio Device"};
    peer_.SetAsync([this] { Settle(); });
    // The registered number is not shared with other message names, so a marker in Settle cannot
    // be taken for one of the agent's messages.
    syncMessage_ = RegisterWindowMessageA("MirelScenarioAgentTarget.Sync");
    WNDCLASSA wc{};
    wc.lpfnWndProc = &DefWindowProcA;
    wc.lpszClassName = kSyncClass;
    RegisterClassA(&wc);
    syncWindow_ =
        CreateWindowExA(0, kSyncClass, kSyncClass, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
    g_scenario_start_ns = mirel::clock::NowNs();
    CMirelApiClient::SetLocalTimeSource(&LocalTime);
    LogSetSink(&AgentTarget::LogSink, this);
    app_ = std::make_unique<AgentAppStandIn>([this](const std::string& line) { Trace(line); },
                                             [this] { LoadSettings(); },
                                             [this] { return client_.get(); });
}

void AgentTarget::Trace(const std::string& line) {
    Emit(Event{Event::kTrace, tick_, mirel::protocol::ImmZero(), line, {}});
}

// Every message queued for this thread, dispatched; how many there were.
int AgentTarget::PumpAll() {
    int n = 0;
    MSG msg;
    // PeekMessageA hands out WM_QUIT like other messages, so the loop goes on past it; GetMessageA
    // in Settle returns 0 for it instead.
    while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) Trace("agent target: quit message");
        DispatchMessageA(&msg);
        ++n;
    }
    return n;
}

AgentTarget::~AgentTarget() {
    // The sink holds a bare pointer to this object, so it goes first. The client goes before app_,
    // whose main dialog it was given in Init, and messages still queued are dispatched while the
    // sync window exists.
    LogSetSink(nullptr, nullptr);
    client_.reset();
    app_.reset();
    peer_.Stop();
    PumpAll();
    if (syncWindow_ != 0) DestroyWindow(syncWindow_);
    mirel::dsound::ClearAudioDeviceTable();
    CMirelApiClient::SetLocalTimeSource(nullptr);
    std::error_code ec;
    if (!driveC_.empty()) std::filesystem::remove_all(driveC_, ec);
}

void AgentTarget::Emit(Event e) {
    // What reached the peer before this comes first.
    peer_.Drain(tick_, sink);
    // Counted even with no sink set, because Settle compares this number to see whether a round
    // emitted something.
    ++emitted_;
    if (sink) sink(std::move(e));
}

void AgentTarget::LogSink(const char* line, void* user) {
    auto* self = static_cast<AgentTarget*>(user);
    // Lines of other threads (an audio-device search) come at no defined
    // place among the events: they are left out.
    if (std::this_thread::get_id() != self->runnerThread_) return;
    std::string text = line != nullptr ? line : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    self->Emit(Event{Event::kTrace, self->tick_, mirel::protocol::ImmZero(), text, {}});
}

bool AgentTarget::Configure(const std::string& name, const std::string& value, std::string& error) {
    // Only the lookup ignores case; a name not handled here goes to registry_ as it was written.
    const std::string key = Lower(name);
    if (key == "audiodevices") {
        if (client_ != nullptr) return error = "AudioDevices is set before start", false;
        audioDevices_.clear();
        if (Lower(value) == "none") return true;
        std::stringstream in(value);
        // Empty pieces are dropped and spaces kept: "A,,B" gives the two devices A and B.
        for (std::string device; std::getline(in, device, ',');) {
            if (!device.empty()) audioDevices_.push_back(device);
        }
        return true;
    }
    if (key == "maindialog") {
        if (started_) return error = "MainDialog is set before start", false;
        mainDialog_ = value == "1";
        return true;
    }
    if (key == "minsoftphoneversion") {
        // Kept apart from settings_, since LoadSettings fills that from the registry again and
        // puts this value on top.
        minSoftphoneVersion_ = value;
        if (client_ != nullptr) LoadSettings();
        return true;
    }
    if (key == "softphonetype" || key == "lowcost" || key == "voicemessagewaiting" ||
        key == "sfwindowcontol") {
        uint32_t number = 0;
        if (!ParseNumber(value, number) || value[0] == '-')
            return error = "setting " + name + " needs a number", false;
        if (key == "softphonetype") {
            // With the main dialog the client may still be made later.
            if (client_ != nullptr || (started_ && !mainDialog_))
                return error = "SoftPhoneType is set before start", false;
            softphoneIndex_ = number;
        } else if (key == "lowcost") {
            // Not laid over settings_: it goes to the client directly, and CreateClient passes the
            // kept value to one made later.
            lowCost_ = number;
            if (client_ != nullptr) client_->SetAdapterLowCost(number);
        } else if (key == "voicemessagewaiting") {
            voiceMessageWaiting_ = number;
            if (client_ != nullptr) LoadSettings();
        } else {
            sfWindowControl_ = number;
            if (client_ != nullptr) LoadSettings();
        }
        return true;
    }
    if (!registry_.Write(name, value, error)) return false;
    if (client_ != nullptr) LoadSettings();
    return true;
}

void AgentTarget::LoadSettings() {
    AgentRegistryValues values;
    // The registry is read first and the values kept by Configure are laid over it, so a reload
    // asked for by the application does not undo them.
    LoadAgentSettings(RegistryConfig::kAdapterKey, &settings_, &values);
    if (voiceMessageWaiting_) settings_.VoiceMessageWaiting = *voiceMessageWaiting_;
    if (sfWindowControl_) settings_.SFWindowContol = *sfWindowControl_;
    if (minSoftphoneVersion_) {
        int parts[4];
        SplitVersion(minSoftphoneVersion_->c_str(), parts);
        for (int i = 0; i < 4; ++i) settings_.MinSoftphoneVersion[i] = parts[i];
    }
}

bool AgentTarget::ConfigureCard(const std::string&, uint32_t, std::string& error) {
    error = "target agent has no card";
    return false;
}

bool AgentTarget::Start(std::string& error) {
    if (started_) return error = "already started", false;
    if (!registry_.Prepare(error)) return false;
    LoadSettings();

    std::vector<mirel::dsound::AudioDeviceRow> rows;
    for (const std::string& device : audioDevices_) {
        mirel::dsound::AudioDeviceRow row;
        row.name = device;
        row.wave_id = static_cast<uint32_t>(rows.size());
        rows.push_back(row);
    }
    mirel::dsound::SetAudioDeviceTable(rows);

    started_ = true;
    // With the main dialog a missing client is no error here: the dialog calls CreateClient itself
    // and may do so again.
    if (mainDialog_) {
        app_->CreateMainDialog(RegistryConfig::kAdapterKey, &settings_,
                               [this] { return CreateClient(); });
    } else if (CreateClient() == 0) {
        return error = "no softphone client for SoftPhoneType " + std::to_string(softphoneIndex_),
               false;
    }
    Settle();
    return true;
}

int AgentTarget::CreateClient() {
    if (softphoneIndex_ == kFernwickIndex) {
        client_ = std::make_unique<CFernwickApiClient>();
    } else {
        client_.reset(CreateBuiltInSoftphoneClient(softphoneIndex_));
    }
    Trace("agent target: SoftPhoneType " + std::to_string(softphoneIndex_) +
          (client_ != nullptr ? ": client made" : ": no client"));
    if (client_ == nullptr) return 0;
    client_->SetConfig(&settings_);
    client_->SetAdapterTransport([this](uint32_t, uint32_t, const IMM* imm) {
        if (imm != nullptr) Emit(Event{Event::kAgent, tick_, *imm, {}, {}});
        return 1;
    });
    client_->SetAdapterLowCost(lowCost_);
    // The pauses between repeated signals pass on the virtual clock, within
    // the tick, each shown as a trace line of the runner's.
    auto pause = [this](int64_t ns) {
        Trace("agent target: paused " + std::to_string(ns / 1'000'000) + " ms");
        mirel::clock::Advance(ns);
    };
    if (auto* skype = dynamic_cast<CSkypeApiClient*>(client_.get())) skype->SetSignalPause(pause);
    if (auto* qq = dynamic_cast<QQApiClient*>(client_.get())) qq->SetSignalPause(pause);
    if (auto* teltel = dynamic_cast<CTelTelApiClient*>(client_.get())) teltel->SetPause(pause);
    // Last, so that messages sent during Init already find the settings, transport and pauses in
    // place. MainDialog() is null when no dialog was asked for.
    client_->Init(app_->MainDialog(), RegistryConfig::kAdapterKey);
    return 1;
}

void AgentTarget::Settle() {
    // The client's window runs on this thread, the peer's on its own: both
    // run until a round passes in which neither does anything. A round ends
    // with a message the peer posts back after everything queued before it.
    for (int round = 0; round < kMaxSettleRounds; ++round) {
        const size_t before = peer_.Peer().EventCount();
        int work = PumpAll();
        if (peer_.Peer().Running() && syncWindow_ != 0) {
            const HWND window = syncWindow_;
            const UINT message = syncMessage_;
            // Numbered from 1 by round, so a marker with another round's number is dropped below
            // instead of ending this one.
            const auto marker = static_cast<WPARAM>(round + 1);
            // Runs on the peer's thread, so it holds copies of the values and does not touch this
            // object.
            peer_.Peer().Later(
                [window, message, marker] { PostMessageA(window, message, marker, 0); });
            MSG msg;
            for (;;) {
                if (!GetMessageA(&msg, 0, 0, 0)) {
                    Trace("agent target: quit message");  // the runner goes on
                    ++work;
                    continue;
                }
                // The marker is not counted as work; otherwise no round with a running peer could
                // be idle.
                if (msg.message == syncMessage_ && msg.hwnd == syncWindow_) {
                    if (msg.wParam == marker) break;
                    continue;
                }
                DispatchMessageA(&msg);
                ++work;
            }
        }
        work += PumpAll();
        // emitted_ is compared with its value after the previous round. If round 0 emits event 5
        // while settled_ is 4, the loop goes on, and a quiet round 1 with both at 5 ends it.
        if (work == 0 && peer_.Peer().EventCount() == before && settled_ == emitted_) break;
        settled_ = emitted_;
    }
    peer_.Drain(tick_, sink);
}

void AgentTarget::Tick(int16_t* ear) {
    // The number goes up first, so events of this tick carry it; the clock moves 10 ms before
    // Settle, so the work done there sees the new time.
    ++tick_;
    std::memset(ear, 0, EarSamplesPerTick() * sizeof(int16_t));
    mirel::clock::Advance(kTickNs);
    Settle();
}

bool AgentTarget::Window(const std::vector<std::string>& words, std::string& error) {
    if (!started_) return error = "the agent has not started (start)", false;
    if (!app_->Run(words, client_.get(), error)) return false;
    Settle();
    return true;
}

bool AgentTarget::FromStateMachine(const IMM& imm, std::string& error) {
    // Also true with the main dialog while no client has been made yet.
    if (client_ == nullptr) return error = "the agent has not started (start)", false;
    client_->DispatchAdapterMessage(&imm);
    Settle();
    return true;
}

void AgentTarget::SetHook(uint32_t hookState) {
    IMM imm = mirel::protocol::ImmZero();
    imm.Type = MSG_TYPE_HW_EVENT;
    imm.Message = NOTIFY_HOOK_STATE;
    imm.Info = hookState;
    std::string error;
    FromStateMachine(imm, error);
}

void AgentTarget::Dial(const std::string& digits, uint32_t, uint32_t) {
    // Each key is sent and settled before the next. The cast avoids sign extension; '5' goes out
    // as 53.
    for (char key : digits) {
        IMM imm = mirel::protocol::ImmEvent(MSG_TYPE_HW_EVENT, NOTIFY_DTMF_KEY,
                                            static_cast<uint8_t>(key));
        std::string error;
        FromStateMachine(imm, error);
    }
}

}  // namespace mirel::scenario
