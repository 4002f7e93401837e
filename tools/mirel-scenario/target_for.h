// The target a scenario text asks for on its first command ("target
// queues"); the state machine on its own otherwise.
#pragma once

#include <memory>
#include <string>

#include "tools/mirel-scenario/scenario_target.h"

namespace mirel::scenario {

std::unique_ptr<ScenarioTarget> TargetFor(const std::string& text);

}  // namespace mirel::scenario
