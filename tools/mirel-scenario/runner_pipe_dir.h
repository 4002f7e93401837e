// The runner's pipe folder: one for the process, made at first use and named
// by MIREL_PIPE_DIR from then on, since the desktop keeps its socket there
// for the life of the process. Targets with a desktop (the whole stack, the
// agent alone) and the programs they start all use it.
#pragma once

#include <string>

namespace mirel::scenario {

const std::string& RunnerPipeDir();

}  // namespace mirel::scenario
