#include "common/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/file_test_util.h"
#include "common/log_capture.h"
#include "common/registry.h"
#include "platform/win32/registry_test_support.h"

namespace {

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override { LogModuleName = "MirelAgent"; }
    void TearDown() override {
        LogClose();
        LogModuleName = "";
    }
    void Settings(DWORD type, const char* file) {
        CRegistry reg(HKEY_LOCAL_MACHINE, "Software\\Quarnel\\Ostrel");
        reg.WriteDword("DebugType", type);
        if (file != nullptr)
            reg.WriteString("DebugFile", file, static_cast<DWORD>(strlen(file) + 1));
    }
    std::string LogFile() { return reg_.dir() + "/agent.log"; }
    mirel::registry::TempRegistry reg_;
};

TEST_F(LogTest, FileSinkWritesPrefixedLinesEndedByCarriageReturnAndLineFeed) {
    Settings(3, LogFile().c_str());
    LogCapture capture;  // tests still see the message itself
    LogMessage("IOMAN: Phase: %d => %d", 1, 2);
    EXPECT_TRUE(capture.Has("IOMAN: Phase: 1 => 2"));
    EXPECT_EQ(ReadAll(LogFile()),
              "{MirelAgent} Log Started Succesfully!\r\n"
              "{MirelAgent} IOMAN: Phase: 1 => 2\n\r\n");

    // A 600-character message: the line with prefix and ending fits 512 bytes.
    LogMessage("%s", std::string(600, 'x').c_str());
    std::string all = ReadAll(LogFile());
    std::string last = all.substr(all.rfind("\r\n{") + 2);
    EXPECT_EQ(last.size(), 511u);  // and its terminator makes 512
    EXPECT_EQ(last.substr(0, 14), "{MirelAgent} x");
    EXPECT_EQ(last.substr(last.size() - 3), "x\r\n");

    // Closing and logging again starts an empty file.
    LogClose();
    LogMessage("again");
    EXPECT_EQ(ReadAll(LogFile()),
              "{MirelAgent} Log Started Succesfully!\r\n{MirelAgent} again\n\r\n");
}

TEST_F(LogTest, SettingsThatLogNothing) {
    struct Case {
        DWORD type;
        bool with_file;
    } cases[] = {{3, false}, {7, true}, {0, true}};  // no DebugFile value before the first
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        unlink(LogFile().c_str());
        Settings(c.type, c.with_file ? LogFile().c_str() : nullptr);
        LogMessage("nothing");
        EXPECT_NE(access(LogFile().c_str(), F_OK), 0);  // DebugFile not even looked at
        LogClose();
    }
}

TEST_F(LogTest, AFileThatCannotBeCreatedIsRetriedAtTheNextLine) {
    std::string dir = reg_.dir() + "/later";
    Settings(3, (dir + "/agent.log").c_str());
    LogMessage("lost");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    LogMessage("kept");
    EXPECT_EQ(ReadAll(dir + "/agent.log"),
              "{MirelAgent} Log Started Succesfully!\r\n{MirelAgent} kept\n\r\n");
    LogClose();
    unlink((dir + "/agent.log").c_str());
    rmdir(dir.c_str());
}

}  // namespace
