/*
 * Checks the profile functions against one small file that mixes CRLF and LF line ends, a repeated
 * section, a repeated key, comments and lines without '='. ProfileFile keeps the text on disk for
 * the length of the test, a table of cases covers string look-ups, and the remaining checks cover
 * integers, buffers too small for the result and files that give no profile.
 */
#include "platform/win32/profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// Owns a temporary file from construction to destruction. The process id in the name keeps test
// processes running side by side apart; two objects alive in one process would share the path.
class ProfileFile {
  public:
    explicit ProfileFile(const std::string& text)
        : path_((std::filesystem::temp_directory_path() /
                 ("profile_test_" + std::to_string(getpid()) + ".cfg"))
                    .string()) {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    ~ProfileFile() { std::filesystem::remove(path_); }
    const char* Path() const { return path_.c_str(); }

  private:
    std::string path_;
};

TEST(Profile, ReadsKeysIntegersAndSectionsAsTheProfileFunctionsDo) {
    ProfileFile file(
        "; a comment\r\n"
        "[Main]\r\n"
        "  Type = DEFAULT  \r\n"
        "SelectionTimeout=4000ms\r\n"
        "Repeat=x3\n"
        "Quoted=\"a b\"\n"
        "Half=\"a\n"
        "type=second\n"
        "; Mask=1\n"
        "[  prompt  ]\n"
        "one.wav\n"
        "\n"
        "  two words.wav\t\n"
        "[Main]\n"
        "Mask=9\n");
    struct Case {
        const char* section;
        const char* key;
        const char* value;  // null: the default
    } cases[] = {
        {"main", "TYPE", "DEFAULT"},
        {"MAIN", "Quoted", "a b"},
        {"Main", "Half", "\"a"},
        {"Main", "Mask", nullptr},  // comment; 2nd [Main] unused
        {"Prompt", "one.wav", nullptr},
        {"Missing", "Type", nullptr},
        {"Main", "SelectionTimeout", "4000ms"},
    };
    for (const Case& c : cases) {
        char out[64];
        // The blanks after dflt must be gone from the result when the default is used.
        GetPrivateProfileStringA(c.section, c.key, "dflt  ", out, sizeof out, file.Path());
        EXPECT_STREQ(out, c.value != nullptr ? c.value : "dflt") << c.section << "/" << c.key;
    }
    EXPECT_EQ(GetPrivateProfileIntA("Main", "SelectionTimeout", 5000, file.Path()), 4000u);
    // The key exists but its value has no leading digit, so the result is 0 and not the default 3.
    EXPECT_EQ(GetPrivateProfileIntA("Main", "Repeat", 3, file.Path()), 0u);
    EXPECT_EQ(GetPrivateProfileIntA("Main", "Absent", 3, file.Path()), 3u);

    // A value cut to fit returns size - 1.
    char small[4];
    EXPECT_EQ(GetPrivateProfileStringA("Main", "Type", "", small, sizeof small, file.Path()), 3u);
    EXPECT_STREQ(small, "DEF");

    char lines[64];
    const DWORD n = GetPrivateProfileSectionA("PROMPT", lines, sizeof lines, file.Path());
    // The length is given because the text holds NULs: 7 + 1 + 13 + 1 = 22.
    EXPECT_EQ(std::string(lines, n), std::string("one.wav\0two words.wav\0", 22));
    EXPECT_EQ(GetPrivateProfileSectionA("Prompt", lines, 10, file.Path()), 8u);
    EXPECT_EQ(GetPrivateProfileSectionA("Prompt", lines, sizeof lines, "/nonexistent/x.cfg"), 0u);
    // A file without an end reads as no file, at once.
    EXPECT_EQ(GetPrivateProfileIntA("Main", "Repeat", 3, "/dev/zero"), 3u);
    EXPECT_EQ(GetPrivateProfileSectionA("Prompt", lines, sizeof lines, "/dev/zero"), 0u);
}

}  // namespace
