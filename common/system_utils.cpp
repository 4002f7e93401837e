/*
 * Reads the common library's settings from one registry key, with built-in names to fall back on,
 * and asks for the end of the Windows session. The launcher and entry lookups share one helper
 * that copies a text whole or not at all. The library lookup instead tries its candidates in turn
 * and loads each to see whether it can be used.
 */
#include "common/system_utils.h"

#include <cstring>
#include <string>

#include "common/registry.h"
#include "platform/win32/file_system.h"
#include "platform/win32/library.h"
#include "platform/win32/os_version.h"
#include "platform/win32/session.h"

namespace {

constexpr const char* kOptionsKey = "SOFTWARE\\MDMOptions";

// The REG_SZ value of the options key, else fallback, into buffer.
BOOL OptionOr(const std::string& value, const char* fallback, char* buffer, DWORD size) {
    if (buffer == nullptr || size == 0) return FALSE;
    char text[MAX_PATH + 1] = "";
    CRegistry reg(HKEY_LOCAL_MACHINE, kOptionsKey);
    // A value that is there but empty counts as missing and gives way to the fallback.
    const char* chosen =
        reg.ReadString(value.c_str(), text, sizeof text) > 0 && text[0] != '\0' ? text : fallback;
    const size_t length = std::strlen(chosen);
    // length leaves out the terminator, so equal to size is already too long: "Other" has 5
    // characters and needs 6 bytes. A text that does not fit leaves an empty string, never a cut
    // one.
    if (length >= size) {
        buffer[0] = '\0';
        return FALSE;
    }
    std::memcpy(buffer, chosen, length + 1);
    return TRUE;
}

// A library name the loader looks up in its own folders: no folder, no
// drive, not "." or "..". A setting that names a path is not loaded.
bool IsBareLibraryName(const char* name) {
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    // The colon also catches a drive-relative name such as C:modem.dll, which has no slash.
    return std::strpbrk(name, "\\/:") == nullptr;
}

bool LibraryLoads(const char* name) {
    HMODULE module = LoadLibraryA(name);
    if (module == nullptr) return false;
    FreeLibrary(module);
    return true;
}

}  // namespace

BOOL ExitWindowsWithPrivilege(UINT flags) {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    // When the version query fails the privilege is skipped, but the exit is still asked for.
    if (GetVersionExA(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT)
        EnableTokenPrivilege(SE_SHUTDOWN_NAME);
    return ExitWindowsEx(flags, 0);
}

BOOL GetCommonDllName(char* buffer, DWORD size) {
    if (buffer == nullptr || size < MAX_PATH) return FALSE;
    char configured[MAX_PATH + 1] = "";
    CRegistry reg(HKEY_LOCAL_MACHINE, kOptionsKey);
    reg.ReadString("CommonDLL", configured, sizeof configured);
    // An empty setting is turned down by IsBareLibraryName, so the loop goes on to the built-in
    // names.
    for (const char* name : {static_cast<const char*>(configured), "jxvipgx.dll", "jxgen.dll"}) {
        if (!IsBareLibraryName(name) || std::strlen(name) >= size || !LibraryLoads(name)) continue;
        std::memcpy(buffer, name, std::strlen(name) + 1);
        return TRUE;
    }
    buffer[0] = '\0';
    return FALSE;
}

BOOL GetCommonDllLauncher(char* buffer, DWORD size) {
    return OptionOr("CommonDLLLauncher", "rundll32.exe", buffer, size);
}

BOOL GetCommonDllEntry(const char* name, char* buffer, DWORD size) {
    if (name == nullptr) return FALSE;
    // name is both the end of the value's name and the fallback: "Setup" reads "CommonDLL.Setup",
    // and gives "Setup" when that is not set.
    return OptionOr(std::string("CommonDLL.") + name, name, buffer, size);
}
