#include "platform/win32/create_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CreateProcess, CommandLineSplitsAsTheRunTimeDoes) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {"  prog  a\tb ", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\Mirel\\MirelAgent\" -x",
         {"C:\\Program Files\\Mirel\\MirelAgent", "-x"}},
        {"a\\\\b c\\d", {"a\\\\b", "c\\d"}},    // backslashes not before a quote stay
        {"say \\\"hi\\\"", {"say", "\"hi\""}},  // \" is a quote
        {"x\\\\\"y z\"", {"x\\y z"}},           // \\" is a backslash, then a quote opens
        {"\"\"", {""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mirel::win32::SplitCommandLine(c.line), c.words) << c.line;
    }
}

TEST(CreateProcess, RefusesWhatCannotRun) {
    PROCESS_INFORMATION info{};
    STARTUPINFOA startup{sizeof(STARTUPINFOA)};
    EXPECT_FALSE(CreateProcessA(nullptr, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    char line[] = "\"/nonexistent/prog\"";
    EXPECT_FALSE(CreateProcessA("/nonexistent/prog", line, nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    char etc[] = "/etc/hostname";
    EXPECT_FALSE(CreateProcessA(nullptr, etc, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    char ok[] = "true";
    ASSERT_TRUE(CreateProcessA("/bin/true", ok, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info));
    EXPECT_GT(info.dwProcessId, 0u);
}

}  // namespace
