// What vadov checks before it loads a driver, beside the registry
// (common/start_checks.h): a pipe folder it alone serves. The check answers
// "" when all is well, else one line for a person: what is wrong, with the
// folder, and what to do about it.
#pragma once

#include <string>

namespace mirel::vadov {

// The pipe folder (MIREL_PIPE_DIR or its default; made when missing) must be
// a private folder of this user in which no other process serves the
// service's pipes. *dir receives the folder.
std::string PipeFolderProblem(std::string* dir);

}  // namespace mirel::vadov
