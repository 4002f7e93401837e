/*
 * Checks the mapping from version numbers to classes, then how the result is kept between calls.
 * The second test feeds made-up versions through SetReportedVersion and clears the kept class
 * whenever a new computation is wanted. The kept values are global, so the order of its steps
 * matters.
 */
#include "common/windows_version.h"

#include <gtest/gtest.h>

#include "platform/win32/os_version.h"

namespace {

TEST(WindowsVersion, Classes) {
    struct Case {
        DWORD platform, major, minor, expected;
    } cases[] = {
        {VER_PLATFORM_WIN32_WINDOWS, 4, 0, WINVER_CLASS_95},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 10, WINVER_CLASS_98},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 90, WINVER_CLASS_ME},
        {VER_PLATFORM_WIN32_WINDOWS, 5, 0, WINVER_CLASS_98},
        {VER_PLATFORM_WIN32_WINDOWS, 3, 10, WINVER_CLASS_UNKNOWN},
        {VER_PLATFORM_WIN32_NT, 4, 0, WINVER_CLASS_NT4},
        {VER_PLATFORM_WIN32_NT, 5, 0, WINVER_CLASS_2000},
        {VER_PLATFORM_WIN32_NT, 5, 1, WINVER_CLASS_XP},
        {VER_PLATFORM_WIN32_NT, 5, 2, WINVER_CLASS_2003},
        {VER_PLATFORM_WIN32_NT, 5, 3, WINVER_CLASS_UNKNOWN},
        {VER_PLATFORM_WIN32_NT, 6, 1, WINVER_CLASS_VISTA},
        {VER_PLATFORM_WIN32_NT, 10, 0, WINVER_CLASS_UNKNOWN},
        {VER_PLATFORM_WIN32s, 4, 0, WINVER_CLASS_UNKNOWN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClassifyWindowsVersion(c.platform, c.major, c.minor), c.expected)
            << c.platform << " " << c.major << "." << c.minor;
    }
}

TEST(WindowsVersion, ReportedVersionIsKeptOnceKnown) {
    // Default: the XP family, as the drivers expect.
    mirel::win32::SetReportedVersion(nullptr);
    // Drops a class kept by earlier calls, so that the next one reads the reported version.
    SetWindowsVersionClass(WINVER_CLASS_UNKNOWN);
    EXPECT_EQ(GetWindowsVersionClass(), WINVER_CLASS_XP);
    EXPECT_EQ(GetServicePackMajor(), 2u);

    mirel::win32::ReportedVersion me;
    ASSERT_TRUE(mirel::win32::ParseReportedVersion("9x 4.90.3000", &me));
    mirel::win32::SetReportedVersion(&me);
    EXPECT_EQ(GetWindowsVersionClass(), WINVER_CLASS_XP);  // kept
    // Only after this reset does the new report count; 4.90 on the 9x platform then gives the ME
    // class.
    SetWindowsVersionClass(WINVER_CLASS_UNKNOWN);
    EXPECT_EQ(GetWindowsVersionClass(), WINVER_CLASS_ME);

    // An unknown system is classified again at each call.
    mirel::win32::ReportedVersion nt53;
    ASSERT_TRUE(mirel::win32::ParseReportedVersion("nt 5.3 sp1", &nt53));
    mirel::win32::SetReportedVersion(&nt53);
    SetWindowsVersionClass(WINVER_CLASS_UNKNOWN);
    EXPECT_EQ(GetWindowsVersionClass(), WINVER_CLASS_UNKNOWN);
    // The service pack is stored even though the class stayed unknown.
    EXPECT_EQ(GetServicePackMajor(), 1u);
    mirel::win32::ReportedVersion vista;
    ASSERT_TRUE(mirel::win32::ParseReportedVersion("nt 6.0.6000", &vista));
    mirel::win32::SetReportedVersion(&vista);
    // No reset is needed here: the unknown result for 5.3 was not kept, so this call computes
    // again.
    EXPECT_EQ(GetWindowsVersionClass(), WINVER_CLASS_VISTA);
    // The same computation replaced the 1 from the previous system with 0.
    EXPECT_EQ(GetServicePackMajor(), 0u);

    SetServicePackMajor(3);
    EXPECT_EQ(GetServicePackMajor(), 3u);
    // Puts back the default report and forgets the class, so that later tests compute from a known
    // start. The service pack stays 3 until that computation.
    mirel::win32::SetReportedVersion(nullptr);
    SetWindowsVersionClass(WINVER_CLASS_UNKNOWN);
}

}  // namespace
