// The audio commands as they act on the simulated world, for every target
// that has it: line echo|noise|caller and phone echo|noise on a hybrid, the
// softphone's and the IVR's play|format|stop on the streams.
#pragma once

#include <string>

#include "sim/card/sim_streams.h"
#include "sim/line/line_hybrid.h"
#include "tools/mirel-scenario/scenario_target.h"

namespace mirel::scenario {

// Applies the command to the hybrid; false with the reason for a bad value,
// an unreadable caller file, or a verb that is not the hybrid's (kDcGain).
bool ApplyToHybrid(const ScenarioTarget::LineAudioCommand& command, mirel::sim::LineHybrid& hybrid,
                   std::string& error);

// Applies the command to the streams; false with the reason for a bad value
// or an unreadable file.
bool ApplyToStreams(const ScenarioTarget::StreamCommand& command,
                    mirel::sim::SimAudioStreams& streams, std::string& error);

}  // namespace mirel::scenario
