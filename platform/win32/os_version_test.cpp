/*
 * Drives the version query through MIREL_WINDOWS_VERSION and checks the parser's refusals. Its
 * single test depends on step order, because the override and the environment are process-wide:
 * the override is cleared first, then each variable value is set before the query that should see
 * it.
 */
#include "platform/win32/os_version.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

namespace {

TEST(OsVersion, GetVersionExAndItsEnvironment) {
    OSVERSIONINFOEXA ex;
    memset(&ex, 0, sizeof ex);
    ex.dwOSVersionInfoSize = sizeof ex;
    mirel::win32::SetReportedVersion(nullptr);
    setenv("MIREL_WINDOWS_VERSION", "nt 5.0.2195 sp4", 1);
    ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex)));
    EXPECT_EQ(ex.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(ex.dwMajorVersion, 5u);
    EXPECT_EQ(ex.dwMinorVersion, 0u);
    EXPECT_EQ(ex.dwBuildNumber, 2195u);
    EXPECT_EQ(ex.wServicePackMajor, 4);
    EXPECT_STREQ(ex.szCSDVersion, "Service Pack 4");
    setenv("MIREL_WINDOWS_VERSION", "windows 7", 1);  // not understood: the default
    OSVERSIONINFOA plain;
    plain.dwOSVersionInfoSize = sizeof plain;
    ASSERT_TRUE(GetVersionExA(&plain));
    EXPECT_EQ(plain.dwMinorVersion, 1u);
    EXPECT_EQ(plain.dwBuildNumber, 2600u);
    unsetenv("MIREL_WINDOWS_VERSION");
    // 10 is the size of neither record (148 plain, 156 extended), so the call has to refuse it.
    plain.dwOSVersionInfoSize = 10;
    EXPECT_FALSE(GetVersionExA(&plain));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    mirel::win32::ReportedVersion v;
    // Each text breaks the form at one place, such as a missing minor number, a dangling dot or
    // words left over.
    for (const char* bad : {"", "nt", "nt 5", "nt 5.", "nt 5.1.", "nt 5.1 sp", "nt 5.1x", "os2 5.1",
                            "nt 5.1 sp2 extra"}) {
        EXPECT_FALSE(mirel::win32::ParseReportedVersion(bad, &v)) << bad;
    }
}

}  // namespace
