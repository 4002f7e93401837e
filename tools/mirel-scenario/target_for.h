// The target a scenario text asks for on its first command ("target
// queues"); the state machine on its own ("sm") otherwise.
#pragma once

#include <memory>
#include <string>

#include "tools/mirel-scenario/scenario_target.h"

namespace mirel::scenario {

// The name after "target" on the text's first command, or "" when it names none.
std::string DeclaredTarget(const std::string& text);

// The target the text names (the state machine when it names none); nullptr
// with the reason in error when it names one that does not exist.
std::unique_ptr<ScenarioTarget> TargetFor(const std::string& text, std::string& error);

// The target for a run that asks for one (--target sm|usb): a file naming
// no target runs on it; a file for another target is not run (nullptr, with
// the reason in skipped).
std::unique_ptr<ScenarioTarget> TargetFor(const std::string& text, const std::string& forced,
                                          std::string& skipped);

}  // namespace mirel::scenario
