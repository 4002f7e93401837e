#include "monitor/agent_start_problem.h"

#include <cstdio>
#include <mutex>

#include "common/registry.h"

std::string AgentStartProblem(const std::string& folder, const std::string& name, DWORD error,
                              const std::string& adapter_key) {
    // Without the adapter's key the settings cannot be read at all: the
    // monitor has said that no vadov serves it, and starts the agent when one
    // tells it the adapter is there.
    if (adapter_key.empty()) return "";
    const std::string where = " (HKEY_LOCAL_MACHINE\\" + adapter_key + ")";
    const std::string head = "cannot start the agent: ";
    // A folder stored as a number or as bytes reads as stray characters.
    DWORD type = REG_SZ;
    DWORD size = 0;
    if (CRegistry(HKEY_LOCAL_MACHINE, adapter_key.c_str())
            .QueryValueInfo("SoftwareInstallationFolder", &type, &size) &&
        type != REG_SZ && type != REG_EXPAND_SZ)
        return head + "SoftwareInstallationFolder" + where + " is " + RegistryTypeWords(type) +
               ", not text (REG_SZ): set it to the folder of MirelAgent";
    if (folder.empty())
        return head + "the registry holds no SoftwareInstallationFolder" + where +
               ": set it to the folder of MirelAgent";
    if (name.empty())
        return head + "the registry holds no ApplicationName" + where + ": set it to MirelAgent";
    if (name.find_first_of("\\/") != std::string::npos)
        return head + "ApplicationName " + name + where +
               " is not a file name: set it to MirelAgent";
    const std::string program = folder + "\\" + name;
    std::string why;
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            why = "there is no such program";
            break;
        case ERROR_ACCESS_DENIED:
            why = "it may not be run";
            break;
        default:
            why = "error " + std::to_string(error);
    }
    return head + program + " does not start (" + why +
           "): check SoftwareInstallationFolder and ApplicationName" + where;
}

void ReportAgentStartProblem(const std::string& problem) {
    static std::mutex mutex;
    static std::string last;
    std::lock_guard<std::mutex> lock(mutex);
    if (problem == last) return;
    last = problem;
    if (problem.empty()) return;
    std::fprintf(stderr, "MirelMonitor: %s\n", problem.c_str());
    std::fflush(stderr);
}
