/*
 * Picks the object a scenario text runs against. Both TargetFor overloads read the declared name
 * through DeclaredTarget and then hand a name to MakeTarget, whose nullptr means there is no such
 * target. With no name declared, the first overload falls back to sm and the second to the name
 * the run asks for. The caller owns the result.
 */
#include "tools/mirel-scenario/target_for.h"

#include <sstream>
#include <vector>

#include "tools/mirel-scenario/agent_target.h"
#include "tools/mirel-scenario/drivers_target.h"
#include "tools/mirel-scenario/queue_target.h"
#include "tools/mirel-scenario/scenario_runner.h"
#include "tools/mirel-scenario/scenario_words.h"
#include "tools/mirel-scenario/sm_target.h"
#include "tools/mirel-scenario/stack_target.h"
#include "tools/mirel-scenario/usb_target.h"

namespace mirel::scenario {

std::string DeclaredTarget(const std::string& text) {
    std::istringstream in(WithoutByteOrderMark(text));
    // The first line that splits into words decides, so a target line after another command is not
    // seen, and a bare "target" counts as naming none.
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> words = ScenarioRunner::Split(line);
        if (words.empty()) continue;
        if (words[0] == "target" && words.size() > 1) return words[1];
        break;
    }
    return "";
}

namespace {

std::unique_ptr<ScenarioTarget> MakeTarget(const std::string& name) {
    if (name == "sm") return std::make_unique<StateMachineTarget>();
    if (name == "usb") return std::make_unique<UsbTarget>();
    if (name == "queues") return std::make_unique<QueueTarget>();
    if (name == "agent") return std::make_unique<AgentTarget>();
    if (name == "stack") return std::make_unique<StackTarget>();
    if (name == "drivers") return std::make_unique<DriversTarget>();
    return nullptr;
}

// Must list the same names as MakeTarget, since the unknown-target message shows it.
constexpr const char* kTargetNames = "sm, usb, queues, agent, stack, drivers";

}  // namespace

std::unique_ptr<ScenarioTarget> TargetFor(const std::string& text, std::string& error) {
    const std::string name = DeclaredTarget(text);
    std::unique_ptr<ScenarioTarget> target = MakeTarget(name.empty() ? "sm" : name);
    if (target == nullptr)
        error = "unknown target " + Shown(name) + " (targets: " + kTargetNames + ")";
    return target;
}

std::unique_ptr<ScenarioTarget> TargetFor(const std::string& text, const std::string& forced,
                                          std::string& skipped) {
    const std::string name = DeclaredTarget(text);
    if (!name.empty() && name != forced) {
        skipped = "written for target " + Shown(name) + ", not run on target " + forced;
        return nullptr;
    }
    // An unknown forced name also gives nullptr, but leaves skipped untouched.
    return MakeTarget(forced);
}

}  // namespace mirel::scenario
