// The line audio commands (line echo|noise|caller, phone echo|noise) as they
// act on a hybrid, for every target that has one.
#pragma once

#include <string>

#include "sim/line/line_hybrid.h"
#include "tools/mirel-scenario/scenario_target.h"

namespace mirel::scenario {

// Applies the command to the hybrid; false with the reason for a bad value,
// an unreadable caller file, or a verb that is not the hybrid's (kDcGain).
bool ApplyToHybrid(const ScenarioTarget::LineAudioCommand& command, mirel::sim::LineHybrid& hybrid,
                   std::string& error);

}  // namespace mirel::scenario
