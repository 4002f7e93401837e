#include "monitor/agent_supervisor.h"

#include <string>

#include "common/app_manager.h"
#include "monitor/agent_start_problem.h"
#include "monitor/monitor_log.h"
#include "platform/desktop/window.h"
#include "platform/win32/create_process.h"

namespace {

constexpr UINT ERROR_INVALID_NAME = 123;

}  // namespace

void CAgentSupervisor::SetWindow(HWND hwnd) {
    if (m_hWnd != 0 && m_bTimerSet) KillTimer(m_hWnd, kAgentEndTimer);
    m_bTimerSet = false;
    m_hWnd = hwnd;
    UpdateTimer();
}

void CAgentSupervisor::UpdateTimer() {
    if (m_hWnd == 0 || m_bTimerSet == m_bLeaving) return;
    if (m_bLeaving) {
        m_bTimerSet = SetTimer(m_hWnd, kAgentEndTimer, kAgentEndPeriodMs, nullptr) != 0;
    } else {
        KillTimer(m_hWnd, kAgentEndTimer);
        m_bTimerSet = false;
    }
}

bool CAgentSupervisor::ProcessRuns() const {
    // Asked of the process started, not of its number: once it has ended,
    // the number may be another program's.
    return m_Pid != 0 && mirel::win32::ChildProcessRuns(m_Pid);
}

void CAgentSupervisor::Start() {
    if (m_bStopping) {
        // Asked while a stop waits for the agent (the window answers
        // meanwhile): made once that stop is over.
        m_bStartKept = true;
        return;
    }
    if (m_pDevice->IsAppRunning(APM_APP_ID_AGENT)) {
        // The agent there is the one asked to quit: the new one follows its end.
        if (m_bLeaving && !m_bStartKept) {
            m_bStartKept = true;
            MonitorLogMessage("Agent asked to quit still runs: started again once it has ended");
        }
        return;
    }
    m_bLeaving = false;
    UpdateTimer();
    // An agent started a moment ago may not have announced itself yet: a
    // second one would only find the first and show an error.
    if (ProcessRuns()) return;
    const std::string folder = m_pDevice->GetSoftwareInstallationFolder();
    const std::string name = m_pDevice->GetApplicationName();
    const std::string path = folder + "\\" + name;
    // The program is the folder and the name, on its own: a name naming
    // another folder is refused, and blanks in the folder are no words.
    if (name.empty() || name.find_first_of("\\/") != std::string::npos) {
        MonitorLogMessage("Failed to run Agent (%s). Error=%d", path.c_str(),
                          static_cast<int>(ERROR_INVALID_NAME));
        ReportAgentStartProblem(
            AgentStartProblem(folder, name, ERROR_INVALID_NAME, m_pDevice->GetAdapterKey()));
        return;
    }
    std::string command_line = "\"" + path + "\"";
    STARTUPINFOA startup{sizeof(STARTUPINFOA)};
    PROCESS_INFORMATION info{};
    if (CreateProcessA(path.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &startup, &info)) {
        MonitorLogMessage("Agent (%s) Started by Monitor", path.c_str());
        m_Pid = info.dwProcessId;
        ReportAgentStartProblem("");
    } else {
        const DWORD error = GetLastError();
        MonitorLogMessage("Failed to run Agent (%s). Error=%d", path.c_str(),
                          static_cast<int>(error));
        ReportAgentStartProblem(AgentStartProblem(folder, name, error, m_pDevice->GetAdapterKey()));
    }
}

void CAgentSupervisor::Stop() {
    // No agent is wanted any more: one asked to quit before is not followed
    // by a new one.
    m_bStartKept = false;
    // Asked while a stop waits for the agent: that one goes on.
    if (m_bStopping) return;
    m_bStopping = true;
    // An agent this monitor started a moment ago may not have made its
    // window yet: the shutdown would not find it, and it would go on without
    // a monitor. Its window is waited for, as long as its shutdown may take.
    const auto starting = [this] {
        return ProcessRuns() && !m_pDevice->IsAppRunning(APM_APP_ID_AGENT);
    };
    if (starting()) {
        MonitorLogMessage("Waiting for the agent started (process %u) to show itself",
                          static_cast<unsigned>(m_Pid));
        for (int i = 0; i < kShowTries && starting(); ++i)
            mirel::desktop::SleepAnswering(kShowPauseNs);
    }
    // The pause lets a stopped agent's process go; without one there is
    // nothing to wait for.
    const bool running = m_pDevice->IsAppRunning(APM_APP_ID_AGENT) || m_Pid != 0;
    // Still there after the wait: it holds the quit request and ends once it
    // goes on; its end is looked for from now on.
    m_bLeaving = !m_pDevice->ShutdownApps(APM_APP_ID_AGENT);
    m_Pid = 0;
    if (running) mirel::desktop::SleepAnswering(1'000'000'000);
    if (m_bLeaving) MonitorLogMessage("Agent asked to quit still runs: it ends once it goes on");
    m_bStopping = false;
    UpdateTimer();
    // A start asked meanwhile: made now, or once the agent asked to quit
    // has ended.
    if (m_bStartKept && !m_bLeaving) {
        m_bStartKept = false;
        Start();
    }
}

void CAgentSupervisor::OnTimer() {
    if (m_bLeaving && m_pDevice->IsAppRunning(APM_APP_ID_AGENT)) return;
    if (m_bLeaving) MonitorLogMessage("Agent asked to quit has ended");
    m_bLeaving = false;
    UpdateTimer();
    if (!m_bStartKept) return;
    m_bStartKept = false;
    Start();
}
