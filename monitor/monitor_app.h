// CMirelMonitorApp: the monitor's application. A second monitor only hands
// its request to the running one ("-reload": restart the agent; else: come
// to the front) and exits; the first builds the property sheet with the
// pages the command line names and runs it until Exit.
#pragma once

#include <string>

class CMirelMonitorApp {
  public:
    // The whole run; returns when the sheet has ended (always false: the
    // program then exits).
    bool InitInstance(const std::string& command_line);
    // Releases the translation table.
    int ExitInstance();
};
