// What vadov checks before it loads a driver, beside the registry
// (common/start_checks.h): a pipe folder it alone serves, and a registry no
// other vadov uses. The check answers
// "" when all is well, else one line for a person: what is wrong, with the
// folder, and what to do about it.
#pragma once

#include <string>

namespace mirel::vadov {

// The pipe folder (MIREL_PIPE_DIR or its default; made when missing) must be
// a private folder of this user in which no other process serves the
// service's pipes: "" once it is claimed for the rest of the process, so
// that of vadovs started at the same moment on one folder, whatever their
// registries, one serves it and the others are told so; and no vadov may run
// on whose pipes there were removed (its PipeFolderMark). *dir receives the
// folder.
std::string PipeFolderProblem(std::string* dir);

// The registry at path (a file that is there) must be this vadov's alone:
// "" once it is claimed for the rest of the process, else that another vadov
// uses it (with a pipe folder of its own: one serving the same folder is
// PipeFolderProblem's).
std::string RegistryClaimProblem(const std::string& path);

}  // namespace mirel::vadov
