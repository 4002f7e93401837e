// GetVersionEx: the Windows version that this system reports to the
// programs. It is Windows XP with service pack 2 unless the environment
// variable MIREL_WINDOWS_VERSION names another, as "nt 5.0 sp4",
// "9x 4.90.3000" or "nt 6.0.6000": the platform (nt or 9x), major.minor and
// an optional build number, an optional service pack.
#pragma once

#include <string_view>

#include "platform/winbase/windows_types.h"

constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
};
using LPOSVERSIONINFOA = OSVERSIONINFOA*;

struct OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOA) == 148);
static_assert(sizeof(OSVERSIONINFOEXA) == 156);

// Fills the record whose dwOSVersionInfoSize names it (plain or extended);
// FALSE with ERROR_INSUFFICIENT_BUFFER for any other size.
BOOL GetVersionExA(LPOSVERSIONINFOA info);
inline BOOL GetVersionEx(LPOSVERSIONINFOA info) {
    return GetVersionExA(info);
}

namespace mirel::win32 {

struct ReportedVersion {
    DWORD platform_id = VER_PLATFORM_WIN32_NT;
    DWORD major = 5;
    DWORD minor = 1;
    DWORD build = 2600;
    WORD service_pack = 2;
};

// "nt 5.1.2600 sp2" and the like; false for anything else.
bool ParseReportedVersion(std::string_view text, ReportedVersion* version);
// Overrides the version for this process (tests); nullptr goes back to the
// environment or the default.
void SetReportedVersion(const ReportedVersion* version);
ReportedVersion CurrentReportedVersion();

}  // namespace mirel::win32
