// Libraries loaded at run time: LoadLibraryA, GetProcAddress and FreeLibrary
// over the dynamic loader (dlopen, dlsym, dlclose).
//
// Names: a name with a folder in it is a Windows path, mapped as the file
// layer maps paths (file_system.h: "C:\..." is drive C's folder, a path
// starting with "/" a Linux path); a name without one goes to the loader's
// own search. A name ending ".DLL" (any case) names the same file ending
// ".so": "C:\WINDOWS\SYSTEM32\TelTelAPI.DLL" loads
// <drive C>/WINDOWS/SYSTEM32/TelTelAPI.so. Libraries are bound at once
// (RTLD_NOW) and keep their symbols to themselves (RTLD_LOCAL). Each
// LoadLibraryA of a library counts one FreeLibrary, as on Windows.
#pragma once

#include <cstdint>
#include <string>

#include "platform/winbase/windows_types.h"

using HMODULE = void*;
using FARPROC = intptr_t (*)();

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

namespace mirel::win32 {

// The file a library name names here (the mapping above); false when it
// cannot exist (another drive, empty).
bool MapLibraryPath(const char* name, std::string* path);

}  // namespace mirel::win32

// Null with ERROR_MOD_NOT_FOUND when the file is missing or no library.
HMODULE LoadLibraryA(LPCSTR name);
// Null with ERROR_PROC_NOT_FOUND when the library has no such name.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);
