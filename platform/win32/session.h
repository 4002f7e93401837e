// Ending the user's session (log off, shut down, restart). The programs run
// here as processes of one user beside others, so a request is recorded and
// answered as accepted, never carried out; tests read the record.
#pragma once

#include <string>
#include <vector>

#include "platform/winbase/windows_types.h"

constexpr UINT EWX_LOGOFF = 0x0;
constexpr UINT EWX_SHUTDOWN = 0x1;
constexpr UINT EWX_REBOOT = 0x2;
constexpr UINT EWX_FORCE = 0x4;
constexpr UINT EWX_POWEROFF = 0x8;
constexpr const char* SE_SHUTDOWN_NAME = "SeShutdownPrivilege";

// Enables a privilege in the process's token; TRUE (recorded).
BOOL EnableTokenPrivilege(const char* name);
// TRUE (recorded).
BOOL ExitWindowsEx(UINT flags, DWORD reason);

namespace mirel::win32 {

struct SessionRecord {
    std::vector<std::string> privileges;  // enabled, in order
    std::vector<UINT> exit_requests;      // flags of each ExitWindowsEx
};
SessionRecord RecordedSessionRequests();
void ClearSessionRequests();

}  // namespace mirel::win32
