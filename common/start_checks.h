// What a program of the system checks as it starts, so that it can say what
// is missing instead of running on without it. Each check answers "" when all
// is well, else one line for a person: what is wrong, naming the file or
// folder, and what to do about it.
#pragma once

#include <string>

namespace mirel {

// The registry store at path must exist, be an intact store that can be read
// and written, and hold the adapter's settings (the shipped settings
// imported). Nothing is made or changed.
std::string RegistryProblem(const std::string& path);

// The registry store the programs use (MIREL_REGISTRY or its default).
std::string DefaultRegistryProblem();

// The adapter service (vadov) must serve its pipes in the pipe folder.
std::string AdapterServiceProblem();

// Says on standard error ("<program>: ...") what keeps a program of the
// system from working as it starts: false when the registry is not fit (the
// program cannot run); a missing vadov is said once and the program goes on
// (it connects when one serves).
bool ReportStartProblems(const char* program);

}  // namespace mirel
