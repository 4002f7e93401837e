// The runner's "sm", "window", "vadov" and "callmux" lines: the state
// machine's IMMs to the agent (target agent), the test window's messages to
// a program's windows, the stack's programs killed, started and stopped.
#include "tools/mirel-scenario/agent_target.h"
#include "tools/mirel-scenario/scenario_runner.h"

namespace mirel::scenario {

bool ScenarioRunner::CmdSm(const Words& w, std::string& error) {
    auto* agent = dynamic_cast<AgentTarget*>(&target_);
    if (agent == nullptr) {
        return error = std::string("target ") + target_.Name() +
                       " has no agent of its own to tell (target agent)",
               false;
    }
    IMM msg = mirel::protocol::ImmZero();
    std::vector<std::string> rest;
    if (!BuildImm(w, 1, msg, rest, error)) return error = "sm " + error, false;
    if (!rest.empty()) return error = "unknown option " + rest[0], false;
    return agent->FromStateMachine(msg, error);
}

bool ScenarioRunner::CmdWindow(const Words& w, std::string& error) {
    return target_.Window(w, error);
}

bool ScenarioRunner::CmdProcess(const Words& w, std::string& error) {
    return target_.Process(w, error);
}

}  // namespace mirel::scenario
