// The library's restart operation and the names of the modem's common
// library (offered by the library, used by no program of this system).
#pragma once

#include "platform/winbase/windows_types.h"

// On the NT platform enables the shutdown privilege first; then
// ExitWindowsEx(flags) and its result (platform/win32/session.h: recorded,
// not carried out).
BOOL ExitWindowsWithPrivilege(UINT flags);

// The first of HKLM\SOFTWARE\MDMOptions "CommonDLL", "jxvipgx.dll" and
// "jxgen.dll" that loads (LoadLibraryA, freed again at once), into buffer;
// FALSE when none does or buffer holds fewer than 260 bytes. Only bare file
// names are tried, so that the loader looks in its own folders: a setting
// that names a folder, a drive, "." or ".." is passed over.
BOOL GetCommonDllName(char* buffer, DWORD size);
// HKLM\SOFTWARE\MDMOptions "CommonDLLLauncher", else "rundll32.exe"; TRUE
// when it fit buffer.
BOOL GetCommonDllLauncher(char* buffer, DWORD size);
// HKLM\SOFTWARE\MDMOptions "CommonDLL." + name, else name itself; TRUE
// when it fit buffer.
BOOL GetCommonDllEntry(const char* name, char* buffer, DWORD size);
