/*
 * Builds real folders and symbolic links in a temporary directory and compares the exact messages
 * for paths that cannot be opened or made. Expected texts are put together from the directory's
 * name, as it differs from run to run.
 */
#include "platform/win32/path_problem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using mirel::win32::DanglingLinkTarget;
using mirel::win32::MakePathProblem;
using mirel::win32::OpenFailure;

class PathProblem : public ::testing::Test {
  protected:
    // Process id and test name keep tests running at once apart; the removal clears what an
    // earlier run with the same id may have left.
    void SetUp() override {
        dir_ = (fs::temp_directory_path() /
                ("path_problem_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                   .string();
        fs::remove_all(dir_);
        fs::create_directories(dir_ + "/there");
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

// A symbolic link whose target is not there is named with its target: a
// folder is never made through it, a file only where its target's folder is.
TEST_F(PathProblem, NamesALinkToNothingWithItsTarget) {
    // The target's folder is missing for "far" but present for "near", whose relative target
    // counts from the link's own folder. "good" leads to something that exists, so it is not
    // dangling.
    fs::create_symlink(dir_ + "/nowhere/x.wav", dir_ + "/far");
    fs::create_symlink("there/x.wav", dir_ + "/near");
    fs::create_symlink("there", dir_ + "/good");
    // Through a link to a link: the path missing at the end.
    fs::create_symlink("far", dir_ + "/via");

    EXPECT_EQ(DanglingLinkTarget(dir_ + "/far"), dir_ + "/nowhere/x.wav");
    EXPECT_EQ(DanglingLinkTarget(dir_ + "/near"), dir_ + "/there/x.wav");
    EXPECT_EQ(DanglingLinkTarget(dir_ + "/via"), dir_ + "/nowhere/x.wav");
    EXPECT_EQ(DanglingLinkTarget(dir_ + "/good"), "");
    EXPECT_EQ(DanglingLinkTarget(dir_ + "/there"), "");
    EXPECT_EQ(DanglingLinkTarget(dir_ + "/missing"), "");

    EXPECT_EQ(MakePathProblem(dir_ + "/far", false), dir_ + "/far is a symbolic link to " + dir_ +
                                                         "/nowhere/x.wav, which is not there: "
                                                         "no folder " +
                                                         dir_ + "/nowhere");
    EXPECT_EQ(MakePathProblem(dir_ + "/via", false), dir_ + "/via is a symbolic link to " + dir_ +
                                                         "/nowhere/x.wav, which is not there: "
                                                         "no folder " +
                                                         dir_ + "/nowhere");
    // A file would be made at there/x.wav, whose folder exists and is writable, so nothing stands
    // in the way; mkdir does not go through the link, so the folder case still fails.
    EXPECT_EQ(MakePathProblem(dir_ + "/near", false), "");
    EXPECT_EQ(MakePathProblem(dir_ + "/near", true),
              dir_ + "/near is a symbolic link to " + dir_ + "/there/x.wav, which is not there");
    // What an open through the link says, and what a mkdir on it says.
    EXPECT_EQ(OpenFailure(dir_ + "/far", false, ENOENT), MakePathProblem(dir_ + "/far", false));
    // EEXIST is what mkdir gives for a dangling link: the name is taken although its target is
    // missing.
    EXPECT_EQ(OpenFailure(dir_ + "/near", true, EEXIST), MakePathProblem(dir_ + "/near", true));
}

TEST_F(PathProblem, GivesTheSystemsReasonWhereItsOwnWordsSayNothing) {
    EXPECT_EQ(MakePathProblem(dir_ + "/no/x", false), "no folder " + dir_ + "/no");
    EXPECT_EQ(OpenFailure(dir_ + "/no/x", false, ENOENT), "no folder " + dir_ + "/no");
    // ENOSPC is not among the errors the path can explain, so the system's text is used directly.
    // EACCES below is among them, but the folder is there and writable, so the explanation comes
    // out empty and the system's text steps in.
    EXPECT_EQ(OpenFailure(dir_ + "/there/x", false, ENOSPC), "No space left on device");
    EXPECT_EQ(OpenFailure(dir_ + "/there/x", false, EACCES), "Permission denied");
}

}  // namespace
