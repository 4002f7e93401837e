/*
 * Checks the session exit and the common library lookups against a temporary registry, a reported
 * Windows version and real library files. The exit test reads back what the session layer
 * recorded. The library test installs copies of a real shared library under the names a case
 * needs, sets the option, and compares the name found. Its cases share one registry and one loader
 * folder, so each must set or delete the option and remove its files before the next.
 */
#include "common/system_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/os_version.h"
#include "platform/win32/registry.h"
#include "platform/win32/registry_test_support.h"
#include "platform/win32/session.h"
#include "platform/winbase/scoped_env_test_support.h"

namespace {

namespace fs = std::filesystem;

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
    // Null takes back the version set above, so that it does not reach later tests.
    mirel::win32::SetReportedVersion(nullptr);
    const auto record = mirel::win32::RecordedSessionRequests();
    // One privilege for two exits: the first call ran as NT and enabled it, the second ran as
    // VER_PLATFORM_WIN32_WINDOWS and skipped that step. Both exits are recorded, in the order of
    // the calls.
    EXPECT_EQ(record.privileges, std::vector<std::string>{"SeShutdownPrivilege"});
    EXPECT_EQ(record.exit_requests, (std::vector<UINT>{EWX_REBOOT | EWX_FORCE, EWX_SHUTDOWN}));
}

// The loader's own folders hold the libraries a case installs
// (MIREL_TEST_LIBRARY_DIR is in the test program's run path); drive C holds
// one more, at C:\lib\modem.dll.
class CommonDllTest : public ::testing::Test {
  protected:
    CommonDllTest() {
        // The drive lies inside the temporary registry's folder, so registry_ must be ready before
        // this body runs.
        drive_ = registry_.dir() + "/drive";
        fs::create_directories(drive_ + "/lib");
        fs::copy_file(kAnyLibrary, drive_ + "/lib/modem.so");
        drive_env_.emplace("MIREL_DRIVE_C", drive_);
    }
    ~CommonDllTest() override {
        // Needed here for a case that ends before its own clean-up, as when a later Install
        // throws: the loader's folder outlives the fixture.
        RemoveInstalled();
        // The variable is put back before the folder goes, so that MIREL_DRIVE_C does not name a
        // removed folder.
        drive_env_.reset();
        std::error_code ec;
        // The error_code form reports a failed removal without throwing, since an exception
        // leaving a destructor would end the test program.
        fs::remove_all(drive_, ec);
    }
    // Takes the file's own name: the cases ask for "modem.dll" and install "modem.so". The name is
    // noted only after the copy succeeds, so RemoveInstalled deals with finished copies.
    void Install(const std::string& so_name) {
        fs::copy_file(kAnyLibrary, std::string(kLoaderDir) + "/" + so_name,
                      fs::copy_options::overwrite_existing);
        installed_.push_back(so_name);
    }
    void RemoveInstalled() {
        for (const std::string& name : installed_) fs::remove(std::string(kLoaderDir) + "/" + name);
        installed_.clear();
    }
    // Null deletes the value, so that a case without a setting does not see the one left by an
    // earlier case. A failed ASSERT_EQ leaves only this helper, not the test that called it.
    void SetOption(const char* name, const char* value) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\MDMOptions", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        if (value != nullptr) {
            // The size counts the terminator: "modem.dll" is stored as 10 bytes.
            RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                           static_cast<DWORD>(std::strlen(value) + 1));
        } else {
            RegDeleteValueA(h, name);
        }
        RegCloseKey(h);
    }

    static constexpr const char* kLoaderDir = MIREL_TEST_LIBRARY_DIR;
    // Any shared library serves; zlib is one the platform links anyway.
    static constexpr const char* kAnyLibrary = "/usr/lib/x86_64-linux-gnu/libz.so.1";
    // Declared before the other members, so it is made first and destroyed last, after all that
    // relies on its folder.
    mirel::registry::TempRegistry registry_;
    std::string drive_;
    std::optional<mirel::win32::testing::ScopedEnv> drive_env_;
    std::vector<std::string> installed_;
};

TEST_F(CommonDllTest, TheFirstNameThatLoads) {
    // The build makes the folder before the program starts (the loader
    // passes over a run-path folder it found missing).
    ASSERT_TRUE(fs::is_directory(kLoaderDir));
    struct Case {
        const char* setting;  // CommonDLL, or null for none
        std::vector<std::string> installed;
        const char* expected;  // null: none loads
    } cases[] = {
        {nullptr, {}, nullptr},
        {nullptr, {"jxgen.so"}, "jxgen.dll"},
        {nullptr, {"jxvipgx.so", "jxgen.so"}, "jxvipgx.dll"},
        {"modem.dll", {"modem.so", "jxgen.so"}, "modem.dll"},
        {"missing.dll", {"jxgen.so"}, "jxgen.dll"},
        // A setting that names a path is never loaded, even where a library
        // lies there.
        {"C:\\lib\\modem.dll", {"jxgen.so"}, "jxgen.dll"},
        {"C:modem.dll", {}, nullptr},
        {"..\\lib\\modem.dll", {}, nullptr},
        {"/usr/lib/x86_64-linux-gnu/libz.so.1", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "no setting");
        SetOption("CommonDLL", c.setting);
        for (const std::string& name : c.installed) Install(name);
        // 260 bytes is the smallest size accepted. The old text shows that a search that finds
        // nothing empties the buffer and does not just leave it alone.
        char buffer[260] = "stale";
        EXPECT_EQ(GetCommonDllName(buffer, sizeof buffer) != FALSE, c.expected != nullptr);
        EXPECT_STREQ(buffer, c.expected != nullptr ? c.expected : "");
        // A buffer below 260 bytes is refused.
        char small[259] = "stale";
        // Refused before anything is written, so the old text stays, unlike after a search that
        // finds nothing.
        EXPECT_FALSE(GetCommonDllName(small, sizeof small));
        EXPECT_STREQ(small, "stale");
        // Without this, jxgen.so from an earlier case would still load in the "C:modem.dll" case,
        // which expects no library at all.
        RemoveInstalled();
    }
}

TEST(SystemUtilsTest, CommonDllLauncherAndEntries) {
    mirel::registry::TempRegistry registry;
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\MDMOptions", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    const char* value = "SetupEntry";
    RegSetValueExA(h, "CommonDLL.Setup", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                   static_cast<DWORD>(std::strlen(value) + 1));
    RegCloseKey(h);

    char buffer[260];
    EXPECT_TRUE(GetCommonDllLauncher(buffer, sizeof buffer));
    // No launcher was set in this registry, so the fallback comes back.
    EXPECT_STREQ(buffer, "rundll32.exe");
    EXPECT_TRUE(GetCommonDllEntry("Setup", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "SetupEntry");
    // Only "CommonDLL.Setup" was written, so "Other" finds no value and comes back as itself.
    EXPECT_TRUE(GetCommonDllEntry("Other", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "Other");
    // "Other" needs 6 bytes with its terminator, so 4 are too few and the call must fail without
    // cutting the name.
    char small[4];
    EXPECT_FALSE(GetCommonDllEntry("Other", small, sizeof small));
}

}  // namespace
