// The main of every GoogleTest program of the tree.
//
// ctest runs each case as a program of its own (--gtest_filter=Suite.Case)
// and names the program's scratch folder in MIREL_TEST_SCRATCH. The case
// then works in a folder of its own below it, made anew for each run: its
// temporary folder (TEST_TMPDIR, GoogleTest's TempDir()), its home and data
// folder (HOME, XDG_DATA_HOME) and a runtime folder (XDG_RUNTIME_DIR, in
// /tmp, where the pipe folder's socket paths stay short); ctest has dropped
// the user's MIREL_REGISTRY, MIREL_PIPE_DIR and MIREL_DRIVE_C from its
// environment (cmake/Mirel.cmake). Whatever a case leaves to the programs'
// defaults (the registry, drive C, the pipe folder) is then its own: never
// another case's, which may run at the same time, nor what an earlier case
// or run left, nor the user's. The runtime folder
// goes when the program ends; the rest stays for a look after a failure.
//
// Without MIREL_TEST_SCRATCH (a test program run by hand) nothing changes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// The case's folder name: its filter, with what is not a plain name
// character ('/' of a parameterised case, '*' of a pattern) as '_'.
std::string CaseFolderName(const std::string& filter) {
    if (filter.empty() || filter == "*") return "all";
    std::string name = filter;
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!plain) c = '_';
    }
    return name;
}

bool Fail(const std::string& what, const std::error_code& ec) {
    std::fprintf(stderr, "test main: %s: %s\n", what.c_str(), ec.message().c_str());
    return false;
}

// Makes the case's folders and points the environment at them; the runtime
// folder's path in *runtime.
bool GiveTheCaseItsFolders(const char* scratch, std::string* runtime) {
    const fs::path dir = fs::path(scratch) / CaseFolderName(GTEST_FLAG_GET(filter));
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return Fail("cannot empty " + dir.string(), ec);
    const fs::path tmp = dir / "tmp";
    const fs::path home = dir / "home";
    const fs::path data = home / ".local" / "share";
    for (const fs::path& p : {tmp, data}) {
        fs::create_directories(p, ec);
        if (ec) return Fail("cannot make " + p.string(), ec);
    }
    char pattern[] = "/tmp/mirel-test-run-XXXXXX";  // mode 0700, as a runtime folder is
    if (mkdtemp(pattern) == nullptr)
        return Fail("cannot make a runtime folder",
                    std::error_code(errno, std::generic_category()));
    *runtime = pattern;
    setenv("TEST_TMPDIR", tmp.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* scratch = std::getenv("MIREL_TEST_SCRATCH");
    std::string runtime;
    if (scratch != nullptr && *scratch != '\0' && !GTEST_FLAG_GET(list_tests) &&
        !GiveTheCaseItsFolders(scratch, &runtime))
        return 1;
    const int result = RUN_ALL_TESTS();
    if (!runtime.empty()) {
        std::error_code ec;
        fs::remove_all(runtime, ec);
    }
    return result;
}
