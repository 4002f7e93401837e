// The state machine on the simulated card, ticking on the virtual clock.
#pragma once

#include "drivers/jxusbvip/hwcard/voip_sm_wrapper.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"
#include "sim/card/sim_card.h"
#include "sim/card/sim_streams.h"
#include "tools/mirel-scenario/registry_config.h"
#include "tools/mirel-scenario/scenario_recordings.h"
#include "tools/mirel-scenario/scenario_target.h"

namespace mirel::scenario {

class StateMachineTarget : public ScenarioTarget {
  public:
    StateMachineTarget();
    ~StateMachineTarget() override;

    bool Configure(const std::string& name, const std::string& value, std::string& error) override;
    bool ConfigureCard(const std::string& name, uint32_t value, std::string& error) override;
    bool Start(std::string& error) override;
    bool Started() const override { return sm_ != nullptr; }
    void Tick(int16_t* ear) override;
    uint32_t EarRate() const override { return kHwSampleRate; }
    uint32_t EarSamplesPerTick() const override { return kHwSamplesPerTick; }
    void SetHook(uint32_t hookState) override { card_.SetHookPin(hookState); }
    void SetLine(uint32_t lineState) override { card_.SetLinePin(lineState); }
    void SetJacksSwapped(bool swapped) override { card_.SetJacksSwapped(swapped); }
    void Ring() override;
    void Dial(const std::string& digits, uint32_t onMs, uint32_t offMs) override {
        card_.Dial(digits, onMs, offMs);
    }
    bool Talk(uint32_t hz, int32_t level) override {
        card_.Talk(hz, level);
        return true;
    }
    void FromAgent(IMM& msg) override;
    void SetAgentRunning(bool running) override;

    int64_t PlaybackBytesLastTick() const override { return playbackBytes_; }
    bool SetSoftphoneTone(uint32_t freq) override;
    bool Stream(const StreamCommand& command, std::string& error) override;
    bool RecordAudio(const std::string& what, const std::string& path, std::string& error) override;
    bool LineAudio(const LineAudioCommand& command, std::string& error) override;

    StateMachine* Machine() { return sm_; }

  protected:
    // The driver's settings load from the scenario's registry through
    // wrapper: full when the card opens, partial after a change.
    bool LoadSettings(VoIPSMWrapper& wrapper, bool full, std::string& error);
    // The wrapper's way of creating the state machine (SM_Create), which
    // Start takes as sm_.
    static StateMachineOps* CreateMachine(const HWCardInterface* hw);
    void Emit(Event e);
    void SoftphoneBlock();

    RegistryConfig registry_;  // first: the scenario's settings outlive the machine
    mirel::sim::SimCard card_;
    VoIPSMWrapper machine_{&StateMachineTarget::CreateMachine};
    StateMachine* sm_ = nullptr;  // the wrapper's state machine, for the direct calls
    int64_t tick_ = 0;
    int64_t playbackBytes_ = -1;
    uint32_t softphoneFreq_ = 0;
    uint64_t softphonePhase_ = 0;
    mirel::sim::SimAudioStreams streams_;
    // Open recordings by what they record (line, echo, softphone, ivr, vclog).
    ScenarioRecordings recordings_;
};

}  // namespace mirel::scenario
