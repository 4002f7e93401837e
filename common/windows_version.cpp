/*
 * Maps the system's version numbers to a class and keeps the result in two atomics.
 * GetWindowsVersionClass answers from g_class when it can and otherwise queries the system, and
 * the setters replace the kept values directly.
 */
#include "common/windows_version.h"

#include <atomic>
#include <cstring>

#include "platform/win32/os_version.h"

namespace {

std::atomic<DWORD> g_class{WINVER_CLASS_UNKNOWN};
std::atomic<DWORD> g_service_pack{0};

}  // namespace

DWORD ClassifyWindowsVersion(DWORD platformId, DWORD major, DWORD minor) {
    if (platformId == VER_PLATFORM_WIN32_WINDOWS) {
        if (major == 4) {
            if (minor == 0) return WINVER_CLASS_95;
            if (minor == 90) return WINVER_CLASS_ME;
            // Any minor number except 0 and 90 lands here, for example 4.10.
            return WINVER_CLASS_98;
        }
        return major >= 5 ? WINVER_CLASS_98 : WINVER_CLASS_UNKNOWN;
    }
    if (platformId == VER_PLATFORM_WIN32_NT) {
        if (major == 4) return WINVER_CLASS_NT4;
        if (major == 5 && minor == 0) return WINVER_CLASS_2000;
        if (major == 5 && minor == 1) return WINVER_CLASS_XP;
        if (major == 5 && minor == 2) return WINVER_CLASS_2003;
        if (major == 6) return WINVER_CLASS_VISTA;
    }
    return WINVER_CLASS_UNKNOWN;
}

DWORD GetWindowsVersionClass() {
    DWORD kept = g_class.load();
    if (kept != WINVER_CLASS_UNKNOWN) return kept;
    OSVERSIONINFOEXA info;
    memset(&info, 0, sizeof info);
    // GetVersionExA tells from this size that it may fill the extended structure, which holds the
    // service pack.
    info.dwOSVersionInfoSize = sizeof info;
    // A failed query leaves both kept values as they were, so the next call tries again.
    if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&info))) return WINVER_CLASS_UNKNOWN;
    // Stored before the class, so that a thread that sees the class from this computation also
    // finds its service pack.
    g_service_pack.store(info.wServicePackMajor);
    DWORD versionClass =
        ClassifyWindowsVersion(info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion);
    if (versionClass != WINVER_CLASS_UNKNOWN) g_class.store(versionClass);
    return versionClass;
}

// Does not query the system: the result is 0 until GetWindowsVersionClass has computed a class or
// SetServicePackMajor has set a value.
DWORD GetServicePackMajor() {
    return g_service_pack.load();
}

void SetWindowsVersionClass(DWORD versionClass) {
    g_class.store(versionClass);
}

void SetServicePackMajor(DWORD servicePack) {
    g_service_pack.store(servicePack);
}
