/*
 * Answers GetVersionExA with a configurable Windows version. Each call takes the version set
 * through SetReportedVersion if there is one, else parses the MIREL_WINDOWS_VERSION environment
 * variable, else uses the defaults of ReportedVersion. The mutex guards only the override; the
 * environment is read afresh on each call that gets that far.
 */
#include "platform/win32/os_version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace mirel::win32 {

namespace {

std::mutex g_mutex;
std::optional<ReportedVersion> g_override;

// Takes up to nine leading digits off text, so the value (at most 999999999) cannot overflow a
// DWORD. A tenth digit stays in text and makes the caller's next check fail. Without a digit,
// neither argument changes.
bool Number(std::string_view* text, DWORD* value) {
    size_t n = 0;
    DWORD v = 0;
    while (n < text->size() && n < 9 && (*text)[n] >= '0' && (*text)[n] <= '9') {
        v = v * 10 + static_cast<DWORD>((*text)[n] - '0');
        ++n;
    }
    if (n == 0) return false;
    text->remove_prefix(n);
    *value = v;
    return true;
}

}  // namespace

// Accepts "nt " or "9x ", then major.minor, an optional .build and an optional " sp" number: "nt
// 5.1.2600 sp3" gives 5, 1, 2600 and 3. Anything left over is refused, and *version is written
// only on success.
bool ParseReportedVersion(std::string_view text, ReportedVersion* version) {
    ReportedVersion v;
    v.build = 0;
    v.service_pack = 0;
    if (text.substr(0, 3) == "nt ") {
        v.platform_id = VER_PLATFORM_WIN32_NT;
    } else if (text.substr(0, 3) == "9x ") {
        v.platform_id = VER_PLATFORM_WIN32_WINDOWS;
    } else {
        return false;
    }
    text.remove_prefix(3);
    if (!Number(&text, &v.major) || text.empty() || text.front() != '.') return false;
    text.remove_prefix(1);
    if (!Number(&text, &v.minor)) return false;
    if (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
        if (!Number(&text, &v.build)) return false;
    }
    if (text.substr(0, 3) == " sp") {
        text.remove_prefix(3);
        DWORD sp = 0;
        if (!Number(&text, &sp) || sp > 0xFFFF) return false;
        v.service_pack = static_cast<WORD>(sp);
    }
    if (!text.empty()) return false;
    *version = v;
    return true;
}

void SetReportedVersion(const ReportedVersion* version) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (version) {
        // Copied, so the caller's object need not outlive the call; null removes the override.
        g_override = *version;
    } else {
        g_override.reset();
    }
}

ReportedVersion CurrentReportedVersion() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_override) return *g_override;
    }
    ReportedVersion v;
    const char* env = getenv("MIREL_WINDOWS_VERSION");
    if (env != nullptr && ParseReportedVersion(env, &v)) return v;
    return ReportedVersion();
}

}  // namespace mirel::win32

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
    // The caller must set the size first: it tells which structure was passed, and so whether the
    // extended fields below may be written.
    if (info == nullptr || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) &&
                            info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    mirel::win32::ReportedVersion v = mirel::win32::CurrentReportedVersion();
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    // The 9x family keeps its version in the high word of the build number.
    info->dwBuildNumber = v.platform_id == VER_PLATFORM_WIN32_WINDOWS
                              ? (v.major << 24) | (v.minor << 16) | (v.build & 0xFFFF)
                              : v.build;
    info->dwPlatformId = v.platform_id;
    memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    if (v.service_pack != 0) {
        snprintf(info->szCSDVersion, sizeof info->szCSDVersion, "Service Pack %u",
                 static_cast<unsigned>(v.service_pack));
    }
    if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA)) {
        auto* ex = reinterpret_cast<OSVERSIONINFOEXA*>(info);
        ex->wServicePackMajor = v.service_pack;
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0;
        ex->wProductType = 1;  // a workstation
        ex->wReserved = 0;
    }
    return TRUE;
}
