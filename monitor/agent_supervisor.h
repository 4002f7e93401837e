// CAgentSupervisor: the monitor's hold on the agent (MirelAgent). It starts
// the agent as SoftwareInstallationFolder\ApplicationName, and stops it with
// the application manager's quit request, waiting at most 81 pauses of
// 500 ms for its end; a restart is a stop and a start.
//
// An agent that outlives that wait (a debugger or SIGSTOP holds it) keeps
// the quit request in its queue and ends once it goes on. It is no agent to
// keep: a start asked while it is still there is kept, and made once it has
// ended, which the window's timer kAgentEndTimer looks for every 500 ms. A
// stop asked meanwhile drops the kept start. So every restart ends with one
// agent, for the settings of the last start, whenever the old one goes.
//
// While a stop waits, the window's thread answers what other threads and
// programs send to its windows (the application manager's pauses too), so
// the monitor does not look hung to them. A stop asked by such a message
// meanwhile is that stop; a start asked meanwhile is kept for its end.
//
// Threads: the window's thread only.
#pragma once

#include <cstdint>

#include "monitor/mirel_device.h"
#include "platform/desktop/window.h"

// The timer of the window given to the supervisor (the property sheet's:
// its other timers are 32 and 33).
constexpr uintptr_t kAgentEndTimer = 34;
constexpr UINT kAgentEndPeriodMs = 500;

class CAgentSupervisor {
  public:
    explicit CAgentSupervisor(CMirelDevice* device) : m_pDevice(device) {}
    CAgentSupervisor(const CAgentSupervisor&) = delete;
    CAgentSupervisor& operator=(const CAgentSupervisor&) = delete;

    // The window whose timer looks for the end of an agent asked to quit;
    // 0 while there is none (a start kept before then waits for a window).
    void SetWindow(HWND hwnd);
    // Starts the agent unless one runs; an agent asked to quit that is still
    // there keeps the start for its end.
    void Start();
    // Asks a running agent to quit and waits for its end, as long as the
    // application manager waits, then 1 s.
    void Stop();
    // The window's timer kAgentEndTimer came.
    void OnTimer();

    // The agent this monitor started is there (it may not have shown itself
    // yet).
    bool ProcessRuns() const;
    // A start waits for the end of an agent asked to quit.
    bool StartKept() const { return m_bStartKept; }

  private:
    void UpdateTimer();

    CMirelDevice* m_pDevice;
    HWND m_hWnd = 0;
    bool m_bTimerSet = false;
    DWORD m_Pid = 0;            // the agent this monitor started, until it is stopped
    bool m_bLeaving = false;    // asked to quit, and there after the wait
    bool m_bStartKept = false;  // to start once the leaving agent has ended
    bool m_bStopping = false;   // a stop waits for the agent
    // How long Stop waits for an agent it started to make its window.
    static constexpr int kShowTries = 405;
    static constexpr int64_t kShowPauseNs = 100'000'000;
};
