// CDriverService: installs, starts, stops and removes a kernel-driver
// service through the service control manager. The binary lives at
// <Windows folder>\system32\drivers\<name>.sys.
#pragma once

#include <string>

#include "platform/winbase/windows_types.h"

class CDriverService {
  public:
    CDriverService(const char* name, const char* display_name, DWORD start_type,
                   DWORD error_control);
    virtual ~CDriverService() = default;

    BOOL Exists();
    // 0 when it exists already; 1 when created.
    BOOL Create();
    BOOL Delete();
    // Clears the read-only attribute of the binary and deletes it.
    BOOL DeleteSysFile();
    // 0 when it does not exist; 1 when running or started.
    BOOL Start();
    // Sends the stop control and queries the state up to 10 times, 100 ms
    // apart; 1 only when the service was seen stopped.
    BOOL Stop();
    BOOL IsRunning();
    // Copies <name>.sys from the current folder to the binary path.
    BOOL CopySys();
    // 1 when it exists or was created (the binary copied, its result not
    // counted); 0 when it cannot be created.
    BOOL Install();
    // 1 when the service and its binary were deleted.
    BOOL Uninstall();

    const std::string& BinaryPath() const { return m_binaryPath; }

  private:
    std::string m_name;
    std::string m_displayName;
    std::string m_binaryPath;
    DWORD m_startType;
    DWORD m_errorControl;
};
