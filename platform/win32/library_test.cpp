#include "platform/win32/library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/win32/file_system.h"
#include "platform/winbase/scoped_env_test_support.h"

namespace {

namespace fs = std::filesystem;

class LibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirel-library-XXXXXX";
        drive_ = mkdtemp(tmpl);
        drive_env_.emplace("MIREL_DRIVE_C", drive_);
        fs::create_directories(drive_ + "/lib");
        // Any shared library serves; zlib is one the platform links anyway.
        fs::copy_file("/usr/lib/x86_64-linux-gnu/libz.so.1", drive_ + "/lib/Zlib.so");
    }
    void TearDown() override {
        drive_env_.reset();
        std::error_code ec;
        fs::remove_all(drive_, ec);
    }
    std::string drive_;
    std::optional<mirel::win32::testing::ScopedEnv> drive_env_;
};

// A Windows name ending ".DLL" loads the ".so" of the same name; its entry
// points are found by name, its file is known, and it is freed.
TEST_F(LibraryTest, DllNameLoadsTheSharedObject) {
    std::string mapped;
    ASSERT_TRUE(mirel::win32::MapLibraryPath("C:\\lib\\Zlib.DLL", &mapped));
    EXPECT_EQ(mapped, drive_ + "/lib/Zlib.so");
    ASSERT_TRUE(mirel::win32::MapLibraryPath("libc.so.6", &mapped));
    EXPECT_EQ(mapped, "libc.so.6");  // no folder: the loader's own search

    HMODULE module = LoadLibraryA("C:\\lib\\Zlib.dll");
    ASSERT_NE(module, nullptr);
    FARPROC version = GetProcAddress(module, "zlibVersion");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(GetProcAddress(module, "NoSuchEntryPoint"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    char file[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(module, file, sizeof file), 0u);
    EXPECT_EQ(fs::path(file).filename(), "Zlib.so");
    EXPECT_TRUE(FreeLibrary(module));

    EXPECT_EQ(LoadLibraryA("C:\\lib\\Missing.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryA("D:\\lib\\Zlib.DLL"), nullptr);
    EXPECT_EQ(LoadLibraryA(""), nullptr);
    EXPECT_EQ(GetProcAddress(nullptr, "zlibVersion"), nullptr);
    EXPECT_FALSE(FreeLibrary(nullptr));
}

// The program's own file, cut to the buffer and always terminated.
TEST_F(LibraryTest, ModuleFileNameOfTheProgram) {
    char file[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, file, sizeof file);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(file[0], '/');
    EXPECT_EQ(fs::path(file).filename(), "platform_win32_test");
    char small[5];
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 4u);
    EXPECT_EQ(small[4], '\0');
}

}  // namespace
