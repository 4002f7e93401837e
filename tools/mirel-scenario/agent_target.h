// The agent alone ("target agent"): the runner stands in for the adapter
// service and the state machine. The softphone client of the scenario's
// SoftPhoneType runs in the runner's process and on its thread, on the
// virtual clock; its requests to the adapter come to the runner (each IMM the
// agent sends is an agent event), `sm` lines hand it the state machine's
// IMMs, and a scripted softphone (`peer` lines) on the runner's own desktop
// plays the softphone. The agent's log lines are trace events.
//
// Order: after each line and each tick the client's window and the peer's
// thread run until neither has anything left to do, so what the agent sends
// in answer to a line is there before the next line runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_settings.h"
#include "platform/desktop/window_types.h"
#include "tools/mirel-scenario/peer_link.h"
#include "tools/mirel-scenario/registry_config.h"
#include "tools/mirel-scenario/scenario_target.h"

class CMirelApiClient;

namespace mirel::scenario {

class AgentAppStandIn;

class AgentTarget final : public ScenarioTarget {
  public:
    AgentTarget();
    ~AgentTarget() override;
    AgentTarget(const AgentTarget&) = delete;
    AgentTarget& operator=(const AgentTarget&) = delete;

    // The agent's own settings: SoftPhoneType as the client's index (0
    // Skype, 2 ThinkIt, 7 Fernwick, ...), LowCost as the service reports it,
    // MinSoftphoneVersion ("3.2.0.1"), VoiceMessageWaiting, SFWindowContol,
    // AudioDevices (the audio devices' names, comma-separated, or none),
    // MainDialog (1: the agent's main dialog makes the client, as in the
    // program, and tries again every 3000 ms while there is none);
    // any other name is a setting of the adapter's key as on the other
    // targets, read by the agent at start and again after each change.
    bool Configure(const std::string& name, const std::string& value, std::string& error) override;
    bool ConfigureCard(const std::string& name, uint32_t value, std::string& error) override;
    // Creates the client and initialises it as the agent does.
    bool Start(std::string& error) override;
    bool Started() const override { return started_; }
    // 10 ms of the virtual clock; then the client's window and the peer run
    // until both are idle.
    void Tick(int16_t* ear) override;
    uint32_t EarRate() const override { return 9600; }
    uint32_t EarSamplesPerTick() const override { return 96; }
    // The state machine's reports of the telephone: NOTIFY_HOOK_STATE and
    // one NOTIFY_DTMF_KEY per key.
    void SetHook(uint32_t hookState) override;
    void Dial(const std::string& digits, uint32_t onMs, uint32_t offMs) override;
    void SetLine(uint32_t) override {}
    void SetJacksSwapped(bool) override {}
    void Ring() override {}
    void FromAgent(IMM&) override {}
    void SetAgentRunning(bool) override {}
    PeerLink* Peers() override { return &peer_; }
    const char* Name() const override { return "agent"; }

    // An IMM of the state machine to the agent (the `sm` line).
    bool FromStateMachine(const IMM& imm, std::string& error);
    // The test window's messages to the agent, the error box.
    bool Window(const std::vector<std::string>& words, std::string& error) override;

  private:
    void Emit(Event e);
    void Settle();
    // What the agent reads of its settings, then the scenario's own values.
    void LoadSettings();
    static void LogSink(const char* line, void* user);
    void Trace(const std::string& line);
    // The application's InitializeSoftPhone: 1 when a client was made.
    int CreateClient();
    int PumpAll();

    RegistryConfig registry_;  // first: the settings outlive the client
    CAgentSettings settings_;
    std::unique_ptr<AgentAppStandIn> app_;  // before the client: it outlives it
    std::unique_ptr<CMirelApiClient> client_;
    bool mainDialog_ = false;
    bool started_ = false;
    PeerLink peer_;
    std::thread::id runnerThread_;
    std::string driveC_;  // the file's own drive C (MIREL_DRIVE_C)
    int64_t tick_ = 0;
    size_t emitted_ = 0;  // events emitted, and as many as the last settling round saw
    size_t settled_ = 0;
    uint32_t softphoneIndex_ = 0;
    uint32_t lowCost_ = 0;
    std::optional<uint32_t> voiceMessageWaiting_;
    std::optional<uint32_t> sfWindowControl_;
    std::optional<std::string> minSoftphoneVersion_;
    std::vector<std::string> audioDevices_;
    UINT syncMessage_ = 0;
    HWND syncWindow_ = 0;
};

}  // namespace mirel::scenario
