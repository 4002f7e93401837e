/*
 * Checks the path and folder helpers against a scratch folder mapped as drive C, so the Windows
 * paths in the tests reach real files. The first test builds small trees and checks what each
 * helper reports and leaves behind. The others cover how a relative drive folder is resolved, and
 * how the folder picker's arguments reach a scripted responder and its answer comes back.
 */
#include "common/file_utils.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/common_dialogs.h"
#include "platform/win32/create_file.h"
#include "platform/win32/file_system.h"
#include "platform/win32/named_pipe.h"
#include "platform/winbase/scoped_env_test_support.h"

namespace {

class FileUtilsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirel-drive-XXXXXX";
        drive_ = mkdtemp(tmpl);
        drive_env_.emplace("MIREL_DRIVE_C", drive_);
    }
    void TearDown() override {
        // The mapping is released before the folder it points to is deleted.
        drive_env_.reset();
        std::string cmd = "rm -rf " + drive_;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string drive_;
    std::optional<mirel::win32::testing::ScopedEnv> drive_env_;
};

// Stores a copy, as the prefix lives only during the call, and returns TRUE so that the walk is
// never cut short.
BOOL Collect(void* user, const char* prefix) {
    static_cast<std::vector<std::string>*>(user)->push_back(prefix);
    return TRUE;
}

TEST_F(FileUtilsTest, PathsAndFolders) {
    std::vector<std::string> prefixes;
    EXPECT_TRUE(ForEachPathPrefix("C:\\a\\b", Collect, &prefixes));
    EXPECT_EQ(prefixes, (std::vector<std::string>{"C:\\a", "C:\\a\\b"}));
    // Collect always returns TRUE, so FALSE can come only from the length test ahead of the walk.
    EXPECT_FALSE(ForEachPathPrefix("", Collect, &prefixes));

    EXPECT_TRUE(CreateDirectoryPath("C:\\x\\y\\z"));
    EXPECT_TRUE(PathExists("C:\\x\\y\\z"));
    EXPECT_TRUE(PathExists("c:/x/y"));
    EXPECT_FALSE(PathExists("C:\\X"));  // names are case-sensitive
    EXPECT_FALSE(PathExists("D:\\x"));
    EXPECT_TRUE(DirectoryHasEntries("C:\\x\\y\\z"));  // its "." entry
    BOOL removed = FALSE;
    // C:\x holds nothing but nested empty folders. They are removed from the innermost outwards,
    // so z, y and finally x can go.
    EXPECT_TRUE(IsDirectoryEmpty("C:\\x", TRUE, TRUE, &removed));
    EXPECT_TRUE(removed);
    EXPECT_FALSE(PathExists("C:\\x"));

    CreateDirectoryPath("C:\\r\\s");
    HANDLE f = CreateFileA("C:\\r\\s\\f.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // Opened with share mode 0, the file has to be closed before the deletions below.
    CloseHandle(f);
    // One file two levels down makes s, and through it r, count as not empty.
    EXPECT_FALSE(IsDirectoryEmpty("C:\\r", TRUE, FALSE, nullptr));
    EXPECT_FALSE(DeleteFilesInDirectory("C:\\r"));  // a subfolder counts as a failure
    // keep_root applies to the outermost folder alone: r stays, while s goes with its file.
    EXPECT_TRUE(RecursiveDelete("C:\\r", TRUE));
    EXPECT_TRUE(PathExists("C:\\r"));
    EXPECT_FALSE(PathExists("C:\\r\\s"));

    char buf[MAX_PATH];
    EXPECT_EQ(GetDriveAndDir("C:\\a\\b.txt", buf, sizeof(buf), FALSE), 4u);
    EXPECT_STREQ(buf, "C:\\a");
    // With its separator the folder is "C:\a\", 5 characters and a terminator, which does not fit
    // 4 bytes.
    EXPECT_EQ(GetDriveAndDir("C:\\a\\b.txt", buf, 4, TRUE), 0u);
    char folder[MAX_PATH], name[MAX_PATH];
    SplitPathParts("C:\\a\\b.txt", folder, name);
    EXPECT_STREQ(folder, "C:\\a\\");
    EXPECT_STREQ(name, "b.txt");
    EXPECT_TRUE(IsValidFileName("C:\\a\\b.txt"));
    EXPECT_FALSE(IsValidFileName("C:\\a\\b?.txt"));
    EXPECT_TRUE(MakeTempFileName("mrl", buf, 0));
    // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
    // name is not fixed.
    EXPECT_EQ(std::string(buf).rfind("C:\\WINDOWS\\Temp\\mrl", 0), 0u);
    EXPECT_FALSE(PathExists(buf));
}

// A relative MIREL_DRIVE_C is a folder of the current folder (each test
// runs in a scratch folder of its own), made on first use.
TEST_F(FileUtilsTest, ARelativeDriveCIsTakenFromTheCurrentFolder) {
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // Three spellings of one folder, with a leading dot, a final separator and a "..": all have to
    // map to the same full path.
    for (const char* relative : {"relC", "./relC/", "sub/../relC"}) {
        SCOPED_TRACE(relative);
        // Overrides the fixture's setting for one pass of the loop.
        mirel::win32::testing::ScopedEnv env("MIREL_DRIVE_C", relative);
        std::string mapped;
        ASSERT_TRUE(mirel::win32::MapPath("C:\\WINDOWS\\SYSTEM32", &mapped));
        EXPECT_EQ(mapped, std::string(here) + "/relC/WINDOWS/SYSTEM32");
        EXPECT_TRUE(PathExists((here + std::string("/relC")).c_str()));
        EXPECT_EQ(mirel::win32::DriveCFolderWords(std::string(here) + "/relC"),
                  "drive C's folder " + std::string(here) + "/relC (MIREL_DRIVE_C " + relative +
                      ", taken from the current folder)");
    }
    // After the loop the fixture's absolute folder applies again, and the wording then leaves out
    // the variable.
    EXPECT_EQ(mirel::win32::DriveCFolderWords(drive_), "drive C's folder " + drive_);
}

TEST_F(FileUtilsTest, FolderPickerGoesToTheResponder) {
    mirel::desktop::BoxRequest seen;
    // Accepts only the caption "Pick", so the second call below, titled "Other", is answered as
    // cancelled.
    mirel::desktop::SetResponder([&](const mirel::desktop::BoxRequest& r) {
        seen = r;
        return mirel::desktop::BoxAnswer{r.caption == "Pick" ? IDOK : IDCANCEL, "C:\\Rec"};
    });
    char path[MAX_PATH] = "";
    EXPECT_TRUE(BrowseForFolder(path, "C:\\Old", "Pick", TRUE, "status", 0));
    EXPECT_STREQ(path, "C:\\Rec");
    // The picker's arguments arrive under the general names of a box request: initial folder as
    // path, status text as text, flags as buttons.
    EXPECT_EQ(seen.kind, mirel::desktop::BoxRequest::kFolder);
    EXPECT_EQ(seen.path, "C:\\Old");
    EXPECT_EQ(seen.text, "status");
    EXPECT_EQ(seen.buttons, BIF_RETURNONLYFSDIRS | BIF_USENEWUI | BIF_STATUSTEXT);
    EXPECT_FALSE(BrowseForFolder(path, nullptr, "Other", FALSE, nullptr, 0));
    // The responder holds references to this test's locals, so it is removed before they go out of
    // scope.
    mirel::desktop::SetResponder(nullptr);
}

}  // namespace
