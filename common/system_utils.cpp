#include "common/system_utils.h"

#include <cstring>
#include <string>

#include "common/registry.h"
#include "platform/win32/file_system.h"
#include "platform/win32/os_version.h"
#include "platform/win32/session.h"

namespace {

constexpr const char* kOptionsKey = "SOFTWARE\\MDMOptions";

// The REG_SZ value of the options key, else fallback, into buffer.
BOOL OptionOr(const std::string& value, const char* fallback, char* buffer, DWORD size) {
    if (buffer == nullptr || size == 0) return FALSE;
    char text[MAX_PATH + 1] = "";
    CRegistry reg(HKEY_LOCAL_MACHINE, kOptionsKey);
    const char* chosen =
        reg.ReadString(value.c_str(), text, sizeof text) > 0 && text[0] != '\0' ? text : fallback;
    const size_t length = std::strlen(chosen);
    if (length >= size) {
        buffer[0] = '\0';
        return FALSE;
    }
    std::memcpy(buffer, chosen, length + 1);
    return TRUE;
}

}  // namespace

BOOL ExitWindowsWithPrivilege(UINT flags) {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (GetVersionExA(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT)
        EnableTokenPrivilege(SE_SHUTDOWN_NAME);
    return ExitWindowsEx(flags, 0);
}

BOOL GetCommonDllName(char* buffer, DWORD size) {
    if (buffer != nullptr && size >= MAX_PATH) buffer[0] = '\0';
    return FALSE;
}

BOOL GetCommonDllLauncher(char* buffer, DWORD size) {
    return OptionOr("CommonDLLLauncher", "rundll32.exe", buffer, size);
}

BOOL GetCommonDllEntry(const char* name, char* buffer, DWORD size) {
    if (name == nullptr) return FALSE;
    return OptionOr(std::string("CommonDLL.") + name, name, buffer, size);
}
