#include "common/system_utils.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/win32/os_version.h"
#include "platform/win32/registry.h"
#include "platform/win32/registry_test_support.h"
#include "platform/win32/session.h"

namespace {

TEST(SystemUtilsTest, ExitWindowsIsRecordedWithThePrivilegeOnNt) {
    using mirel::win32::ReportedVersion;
    mirel::win32::ClearSessionRequests();
    EXPECT_TRUE(ExitWindowsWithPrivilege(EWX_REBOOT | EWX_FORCE));
    ReportedVersion me;
    me.platform_id = VER_PLATFORM_WIN32_WINDOWS;
    me.major = 4;
    me.minor = 90;
    mirel::win32::SetReportedVersion(&me);
    EXPECT_TRUE(ExitWindowsWithPrivilege(EWX_SHUTDOWN));
    mirel::win32::SetReportedVersion(nullptr);
    const auto record = mirel::win32::RecordedSessionRequests();
    EXPECT_EQ(record.privileges, std::vector<std::string>{"SeShutdownPrivilege"});
    EXPECT_EQ(record.exit_requests, (std::vector<UINT>{EWX_REBOOT | EWX_FORCE, EWX_SHUTDOWN}));
}

TEST(SystemUtilsTest, CommonDllNamesLoadNothing) {
    mirel::registry::TempRegistry registry;
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\MDMOptions", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"CommonDLL", "/tmp/x.so"},
                                      {"CommonDLL.Setup", "SetupEntry"}}) {
        RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                       static_cast<DWORD>(std::strlen(value) + 1));
    }
    RegCloseKey(h);

    // A library named by a setting is never loaded.
    char buffer[260] = "stale";
    EXPECT_FALSE(GetCommonDllName(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");

    EXPECT_TRUE(GetCommonDllLauncher(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "rundll32.exe");
    EXPECT_TRUE(GetCommonDllEntry("Setup", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "SetupEntry");
    EXPECT_TRUE(GetCommonDllEntry("Other", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "Other");
    char small[4];
    EXPECT_FALSE(GetCommonDllEntry("Other", small, sizeof small));
}

}  // namespace
