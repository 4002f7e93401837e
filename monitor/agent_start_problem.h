// What the monitor says on its standard error, whatever its log setting,
// when it cannot start the agent: which setting keeps it from starting, or
// why the program named there does not run. Said once until the reason
// changes or the agent is started.
#pragma once

#include <string>

#include "platform/winbase/windows_types.h"

// The line (without the program's name) for a start that failed with error,
// the program being folder "\" name and the settings under the adapter's key
// (a SoftwareInstallationFolder stored other than as text is named with its
// type); "" while that key is unknown (no vadov has told it yet).
std::string AgentStartProblem(const std::string& folder, const std::string& name, DWORD error,
                              const std::string& adapter_key);

// Says problem on standard error as "MirelMonitor: PROBLEM" unless it was
// the last one said; "" (the agent started) forgets the last one.
void ReportAgentStartProblem(const std::string& problem);
