// The Windows version class, by which the library chooses device names and
// driver loading paths. Classes below WINVER_CLASS_NT4 are the 9x family.
#pragma once

#include "platform/winbase/windows_types.h"

constexpr DWORD WINVER_CLASS_UNKNOWN = 0;
constexpr DWORD WINVER_CLASS_95 = 1;
constexpr DWORD WINVER_CLASS_98 = 2;
constexpr DWORD WINVER_CLASS_ME = 3;
constexpr DWORD WINVER_CLASS_NT4 = 4;
constexpr DWORD WINVER_CLASS_2000 = 5;
constexpr DWORD WINVER_CLASS_XP = 6;
constexpr DWORD WINVER_CLASS_2003 = 8;
constexpr DWORD WINVER_CLASS_VISTA = 9;

// The class of a platform id and version (WINVER_CLASS_UNKNOWN for anything
// not listed).
DWORD ClassifyWindowsVersion(DWORD platformId, DWORD major, DWORD minor);

// The class, computed on the first call from GetVersionEx and kept once it is
// not WINVER_CLASS_UNKNOWN; an unknown system is classified again at each
// call. Each computation also keeps the service pack's major number.
DWORD GetWindowsVersionClass();
DWORD GetServicePackMajor();
// Override the kept values (WINVER_CLASS_UNKNOWN: compute again).
void SetWindowsVersionClass(DWORD versionClass);
void SetServicePackMajor(DWORD servicePack);
