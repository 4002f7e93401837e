// The library's restart operation and the names of the modem's common
// library (offered by the library, used by no program of this system).
#pragma once

#include "platform/winbase/windows_types.h"

// On the NT platform enables the shutdown privilege first; then
// ExitWindowsEx(flags) and its result (platform/win32/session.h: recorded,
// not carried out).
BOOL ExitWindowsWithPrivilege(UINT flags);

// Loads nothing and returns 0 (buffer, when it holds 260 bytes, becomes
// ""): no library named by a setting or a bare name is ever loaded.
BOOL GetCommonDllName(char* buffer, DWORD size);
// HKLM\SOFTWARE\MDMOptions "CommonDLLLauncher", else "rundll32.exe"; TRUE
// when it fit buffer.
BOOL GetCommonDllLauncher(char* buffer, DWORD size);
// HKLM\SOFTWARE\MDMOptions "CommonDLL." + name, else name itself; TRUE
// when it fit buffer.
BOOL GetCommonDllEntry(const char* name, char* buffer, DWORD size);
