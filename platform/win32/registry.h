// The Win32 registry calls of the programs, over the shared store.
//
// The programs are narrow ('A') programs: names and string data are
// code-page-1252 text here and UTF-16LE in the store, so a string written
// here reads in the kernel calls with the byte counts Windows gives, and the
// other way round. The plain names (RegOpenKeyEx ...) are the narrow forms.
#pragma once

#include <cstdint>

#include "platform/winbase/registry_store.h"
#include "platform/winbase/windows_types.h"

// A key handle: the predefined root keys or a key opened by the calls below.
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000005u)))

// Each call returns a Win32 error code (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND
// for a missing key or value, ERROR_MORE_DATA for a short buffer,
// ERROR_ACCESS_DENIED for a handle opened without the right, ...).
//
// RegCreateKeyExA: lpClass and lpSecurityAttributes are ignored; volatile
// keys are kept like the others.
LONG_W RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                       REGSAM samDesired, void* lpSecurityAttributes, PHKEY phkResult,
                       LPDWORD lpdwDisposition);
LONG_W RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                     PHKEY phkResult);
// Data and size as Windows gives them: string data in code page 1252, its
// size in narrow bytes, the terminator counted only when it was stored. A
// buffer too short gives ERROR_MORE_DATA with the size needed and copies
// nothing; without a buffer only the type and size are returned.
LONG_W RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                        LPBYTE lpData, LPDWORD lpcbData);
// String data is converted byte for byte: cbData narrow bytes become
// 2 * cbData stored bytes, with a terminator only when cbData counts one.
LONG_W RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                      const BYTE* lpData, DWORD cbData);
// Name sizes count characters: on input the buffer's, terminator included;
// on success the name's, without it.
LONG_W RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                     LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// The class is always empty; the last-write time is not kept and left as given.
LONG_W RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                     LPSTR lpClass, LPDWORD lpcchClass, void* lpftLastWriteTime);
LONG_W RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
// A key without subkeys; one with subkeys gives ERROR_ACCESS_DENIED.
LONG_W RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
LONG_W RegCloseKey(HKEY hKey);

inline LONG_W RegCreateKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                             DWORD dwOptions, REGSAM samDesired, void* lpSecurityAttributes,
                             PHKEY phkResult, LPDWORD lpdwDisposition) {
    return RegCreateKeyExA(hKey, lpSubKey, Reserved, lpClass, dwOptions, samDesired,
                           lpSecurityAttributes, phkResult, lpdwDisposition);
}
inline LONG_W RegOpenKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                           PHKEY phkResult) {
    return RegOpenKeyExA(hKey, lpSubKey, ulOptions, samDesired, phkResult);
}
inline LONG_W RegQueryValueEx(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                              LPBYTE lpData, LPDWORD lpcbData) {
    return RegQueryValueExA(hKey, lpValueName, lpReserved, lpType, lpData, lpcbData);
}
inline LONG_W RegSetValueEx(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                            const BYTE* lpData, DWORD cbData) {
    return RegSetValueExA(hKey, lpValueName, Reserved, dwType, lpData, cbData);
}
inline LONG_W RegEnumValue(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                           LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    return RegEnumValueA(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData,
                         lpcbData);
}
inline LONG_W RegEnumKeyEx(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                           LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcchClass,
                           void* lpftLastWriteTime) {
    return RegEnumKeyExA(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass,
                         lpftLastWriteTime);
}
inline LONG_W RegDeleteValue(HKEY hKey, LPCSTR lpValueName) {
    return RegDeleteValueA(hKey, lpValueName);
}
inline LONG_W RegDeleteKey(HKEY hKey, LPCSTR lpSubKey) {
    return RegDeleteKeyA(hKey, lpSubKey);
}
