#include "common/pipe_folder_mark.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

// A folder's mark is held by one holder at a time, seen by a look that does
// not take it, and gone once released; it names the path, however written,
// not the folder (which need not be there).
TEST(PipeFolderMark, OneHolderAtATimeSeenWithoutBeingTaken) {
    const std::string dir = std::filesystem::current_path().string() + "/gone/pipes";
    EXPECT_FALSE(mirel::PipeFolderMarked(dir));
    mirel::PipeFolderMark first;
    ASSERT_TRUE(first.Hold(dir));
    EXPECT_TRUE(mirel::PipeFolderMarked(dir));
    EXPECT_TRUE(mirel::PipeFolderMarked("gone/pipes"));
    EXPECT_TRUE(mirel::PipeFolderMarked(dir + "/"));
    EXPECT_TRUE(mirel::PipeFolderMarked(dir + "/../pipes"));
    EXPECT_FALSE(mirel::PipeFolderMarked(dir + "2"));
    mirel::PipeFolderMark second;
    EXPECT_FALSE(second.Hold("gone//pipes"));
    EXPECT_TRUE(mirel::PipeFolderMarked(dir));  // looking took nothing
    first.Release();
    EXPECT_FALSE(mirel::PipeFolderMarked(dir));
    EXPECT_TRUE(second.Hold(dir));
    EXPECT_EQ(mirel::PipeFolderMarkName("gone/pipes"), mirel::PipeFolderMarkName(dir));
    EXPECT_EQ(mirel::PipeFolderMarkName(dir).rfind(
                  "mirel-vadov-served-" + std::to_string(geteuid()) + "-", 0),
              0u);
}

}  // namespace
