// CMirelMonitorApp: the monitor's application. A second monitor only hands
// its request to the running one ("-reload": restart the agent; else: come
// to the front) and exits; the first builds the property sheet with the
// pages the command line names and runs it until Exit.
#pragma once

#include <string>

#include "platform/desktop/window_types.h"

class CMirelMonitorApp {
  public:
    // The whole run; returns when the sheet has ended (always false: the
    // program then exits).
    bool InitInstance(const std::string& command_line);
    // Releases the translation table.
    int ExitInstance();
    // The request handed to a monitor that runs already (MonitorNotifyReload
    // or MonitorNotifyBringToFront); 0 when this one ran itself.
    LPARAM HandedOver() const { return m_HandedOver; }

  private:
    LPARAM m_HandedOver = 0;
};
