#include "tools/mirel-scenario/target_for.h"

#include <sstream>
#include <vector>

#include "tools/mirel-scenario/agent_target.h"
#include "tools/mirel-scenario/queue_target.h"
#include "tools/mirel-scenario/scenario_runner.h"
#include "tools/mirel-scenario/sm_target.h"
#include "tools/mirel-scenario/stack_target.h"

namespace mirel::scenario {

std::unique_ptr<ScenarioTarget> TargetFor(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> words = ScenarioRunner::Split(line);
        if (words.empty()) continue;
        if (words[0] == "target" && words.size() > 1 && words[1] == "queues") {
            return std::make_unique<QueueTarget>();
        }
        if (words[0] == "target" && words.size() > 1 && words[1] == "agent") {
            return std::make_unique<AgentTarget>();
        }
        if (words[0] == "target" && words.size() > 1 && words[1] == "stack") {
            return std::make_unique<StackTarget>();
        }
        break;
    }
    return std::make_unique<StateMachineTarget>();
}

}  // namespace mirel::scenario
