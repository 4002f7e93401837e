// The whole stack of processes ("target stack"): vadov on the simulated
// adapter with the scenario's own registry and the runner's pipe folder
// (where the desktop lives), the runner as the I/O manager's client 4, the
// agent (MirelAgent), a scripted softphone and a window in the runner (where
// the monitor's Call recorder page would be: `window recorder` lines), or
// with `config Monitor 1` the monitor (MirelMonitor), which starts the agent.
//
// Time is real: a tick is 10 ms of wall time, so within= counts 10 ms of
// wall time. Events: the IMMs client 4 receives (the state machine's and the
// copies of the agent's) as agent events, the lines vadov and the agent
// write as trace events, the telephone's ringing as hw events HW_RingStart
// and HW_RingStop, what reaches the softphone as peer events. The world
// verbs go to vadov's control socket (host/world_control.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/imm.h"
#include "tools/mirel-scenario/endpoint_audio.h"
#include "tools/mirel-scenario/imm_inbox.h"
#include "tools/mirel-scenario/peer_link.h"
#include "tools/mirel-scenario/registry_config.h"
#include "tools/mirel-scenario/runner_window.h"
#include "tools/mirel-scenario/scenario_target.h"

class CIomanClient;

namespace mirel::scenario {

// A program of the stack, its standard error read into lines.
class StackProcess {
  public:
    StackProcess() = default;
    ~StackProcess() { Stop(); }
    StackProcess(const StackProcess&) = delete;
    StackProcess& operator=(const StackProcess&) = delete;

    // Its standard error read into lines (with output, its standard output
    // too). A program started again adds to the lines of its last run.
    bool Start(const std::vector<std::string>& argv, std::string& error, bool output = false);
    // SIGTERM, then SIGKILL when it has not ended after a while.
    void Stop();
    // SIGKILL at once: it ends as a crash ends it.
    void Kill();
    // SIGSTOP: it runs no more until Stop.
    void Pause();
    bool Running() const { return pid_ > 0; }
    // Waits for a line containing text, from index from on, until the clock
    // reaches deadline_ns or the program's output ends (it has ended); its
    // index or -1.
    long WaitForLine(const std::string& text, int64_t deadline_ns, size_t from = 0);
    std::vector<std::string> LinesFrom(size_t from);
    size_t LineCount();

  private:
    void Reap(int signal);

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    bool ended_ = false;  // the run's output ended
};

class StackTarget final : public ScenarioTarget {
  public:
    StackTarget();
    ~StackTarget() override;

    bool Configure(const std::string& name, const std::string& value, std::string& error) override;
    bool ConfigureCard(const std::string& name, uint32_t value, std::string& error) override;
    bool Start(std::string& error) override;
    bool Started() const override { return started_; }
    void Tick(int16_t* ear) override;
    uint32_t EarRate() const override { return 9600; }
    uint32_t EarSamplesPerTick() const override { return 96; }

    void SetHook(uint32_t hookState) override;
    void SetLine(uint32_t lineState) override;
    void SetJacksSwapped(bool swapped) override;
    void Ring() override;
    void Dial(const std::string& digits, uint32_t onMs, uint32_t offMs) override;
    bool Talk(uint32_t hz, int32_t level) override;
    void FromAgent(IMM& msg) override;
    void SetAgentRunning(bool running) override;
    bool RecordAudio(const std::string& what, const std::string& path, std::string& error) override;
    bool EndpointAudio(const EndpointAudioCommand& command, std::string& error) override;
    bool RecAgent(const RecAgentCommand& command, std::string& error) override;
    bool Window(const std::vector<std::string>& words, std::string& error) override;
    bool Adapter(const std::vector<std::string>& words, std::string& error) override;
    bool AdapterValue(const std::string& what, int64_t& value, std::string& error) override;
    bool Process(const std::vector<std::string>& words, std::string& error) override;
    bool RecordsPhone() const override { return true; }
    PeerLink* Peers() override { return &peer_; }
    const char* Name() const override { return "stack"; }
    std::string Health() override;

  private:
    // One line to vadov's world socket; its answer ("" when it is gone).
    std::string World(const std::string& line);
    // Starts vadov and waits until it serves its pipes, then connects to
    // its world socket.
    bool StartVadov(std::string& error);
    // The program that runs the agent: the monitor (config Monitor 1), else
    // the agent itself.
    StackProcess& AgentsProgram() { return monitor_ ? monitorProcess_ : agent_; }
    void WorldOrTrace(const std::string& line);
    // Once a second: asks vadov for its figures and says in the trace when
    // its driver's tick stops while the bus runs, and when it moves again.
    void WatchTick();
    // What happened since the last call, as events of this tick.
    void Drain();
    void Emit(Event e);
    // A trace line as an event of this tick.
    void TraceLine(const std::string& line);
    static void OnImm(IMM* imm, uint32_t length, void* user);

    RegistryConfig registry_;
    std::string dir_;          // the scenario's own folder (drive C)
    bool keepDriveC_ = false;  // config DriveC: the file's folder, kept
    int softphoneType_ = -1;
    std::string installFolder_;  // config SoftwareInstallationFolder; empty: the programs'
    bool started_ = false;
    int64_t tick_ = 0;
    int64_t lastTickNs_ = 0;  // the clock when the last tick ended
    // WatchTick's last look: when, and the driver's ticks and bus frames.
    struct TickWatch {
        int64_t atNs = 0;
        uint64_t ticks = 0;
        uint64_t frames = 0;
        int64_t stoppedNs = 0;  // when a stop was seen; 0: moving
        int stops = 0;
        int64_t longestNs = 0;
    } tickWatch_;
    StackProcess vadov_;
    StackProcess agent_;
    // config Monitor 1: MirelMonitor runs (and starts and stops the agent,
    // whose lines come with its own).
    bool monitor_ = false;
    StackProcess monitorProcess_;
    size_t vadovLines_ = 0;
    size_t agentLines_ = 0;
    int world_ = -1;
    std::unique_ptr<CIomanClient> watcher_;
    ImmInbox imms_;  // what the watcher receives
    PeerLink peer_;
    bool ringing_ = false;
    bool ringReported_ = false;
    bool agentRingReported_ = false;
    bool recordingPhone_ = false;
    mirel::scenario::EndpointAudio endpointAudio_;
    // The runner's window, as the monitor's Call recorder page (made at start).
    std::unique_ptr<RunnerWindow> window_;
    // Recorder agent clients by label, with the lines of each already seen.
    std::map<std::string, std::pair<std::unique_ptr<StackProcess>, size_t>> recAgents_;
    // Call-manager applications (callmux-list) by label, likewise; their
    // lines are trace events "callmux <label>: <line>".
    std::map<std::string, std::pair<std::unique_ptr<StackProcess>, size_t>> callmuxes_;
};

}  // namespace mirel::scenario
