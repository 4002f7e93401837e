#include "common/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/debug_device_test_support.h"
#include "common/file_test_util.h"
#include "common/log_capture.h"
#include "common/registry.h"
#include "common/windows_version.h"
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

// A type that names no log, or the file type without a file named, is said
// once by a program that says its problems, with what the setting takes;
// DebugFile is not looked at for another type. A type stored as text is
// said to be text, and only that: its bytes are no number of it.
TEST_F(LogTest, SettingsThatLogNothing) {
    const std::string unknown =
        "MirelAgent: the registry's DebugType (HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel) "
        "is 7 (dword:00000007), which names no log: it takes 0 (no log), 1 (the debug device), "
        "2 (standard error), 3 (the file DebugFile names) or 4 (the recorder agent); nothing is "
        "logged\n";
    const auto no_file = [](const std::string& why) {
        return "MirelAgent: the registry's DebugType (HKEY_LOCAL_MACHINE\\Software\\Quarnel\\"
               "Ostrel) is 3 (the file DebugFile names), but DebugFile " +
               why + ": nothing is logged; name the log's file there as \"DebugFile\"=\"PATH\"\n";
    };
    const std::string text =
        "MirelAgent: the registry's DebugType (HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel) "
        "is text (REG_SZ), not a number (REG_DWORD): set it as \"DebugType\"=dword:N\n";
    enum File { kAbsent, kOurs, kEmpty, kNumber, kTooLong };
    struct Case {
        DWORD type;
        File file;
        std::string said;
        const char* as_text = nullptr;  // the type stored as this text instead
    } cases[] = {{3, kAbsent, no_file("is not there")},
                 {3, kEmpty, no_file("is empty")},
                 {3, kNumber, no_file("is a number (REG_DWORD), not text (REG_SZ)")},
                 {3, kTooLong, no_file("is longer than 260 characters")},
                 {7, kOurs, unknown},
                 {0, kOurs, ""},
                 {0, kOurs, text, "2"},
                 {0, kOurs, text, "abc"},
                 {0, kOurs, text, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type * 10 + c.file);
        SCOPED_TRACE(c.as_text != nullptr ? c.as_text : "");
        RegistrySayProblemsAs("MirelAgent");
        unlink(LogFile().c_str());
        CRegistry reg(HKEY_LOCAL_MACHINE, "Software\\Quarnel\\Ostrel");
        reg.DeleteValue("DebugFile");
        const std::string long_name = reg_.dir() + "/" + std::string(300, 'l');
        Settings(c.type, c.file == kOurs      ? LogFile().c_str()
                         : c.file == kEmpty   ? ""
                         : c.file == kTooLong ? long_name.c_str()
                                              : nullptr);
        if (c.file == kNumber) reg.WriteDword("DebugFile", 5);
        if (c.as_text != nullptr)
            reg.WriteString("DebugType", c.as_text, static_cast<DWORD>(std::strlen(c.as_text) + 1));
        testing::internal::CaptureStderr();
        LogMessage("nothing");
        LogMessage("nothing again");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
        EXPECT_NE(access(LogFile().c_str(), F_OK), 0);  // no file is made
        LogClose();
    }
    RegistrySayProblemsAs(nullptr);
}

// A file that opens but takes no line (a full disk) is said once while it
// stays open, with the system's reason; opened again, once more.
TEST_F(LogTest, AFileThatTakesNoLinesIsSaidOnce) {
    Settings(3, "/dev/full");
    const std::string said =
        "MirelAgent: cannot write the log file named by DebugFile, /dev/full (No space left on "
        "device): its lines are lost\n";
    RegistrySayProblemsAs("MirelAgent");
    testing::internal::CaptureStderr();
    LogMessage("lost");
    LogMessage("lost again");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
    LogClose();
    RegistrySayProblemsAs("MirelAgent");  // what it said before is forgotten
    testing::internal::CaptureStderr();
    LogMessage("lost once more");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
    RegistrySayProblemsAs(nullptr);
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

// Type 1: each line goes to the debug device of the system's family as
// request 12 carrying the line and its NUL; without that device the line is
// lost and nothing else happens.
TEST_F(LogTest, DebugDeviceSinkSendsEachLineWithItsNul) {
    struct Case {
        DWORD version_class;
        const char* device;  // the one present
        bool reached;
    } cases[] = {
        {WINVER_CLASS_XP, "WINDDX0", true},
        {WINVER_CLASS_NT4, "WINDDX0", true},
        {WINVER_CLASS_ME, "WINDD", true},
        {WINVER_CLASS_98, "WINDDX0", false},  // the 9x family looks for WINDD only
        {WINVER_CLASS_XP, "WINDD", false},
    };
    Settings(1, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " on class " + std::to_string(c.version_class));
        SetWindowsVersionClass(c.version_class);
        common_testing::RecordingDevice device(c.device);
        LogMessage("IOMAN: Phase: %d => %d", 1, 2);
        LogMessage("%s", std::string(600, 'x').c_str());
        LogClose();
        const std::vector<common_testing::DeviceRequest> sent = device.Requests();
        const std::string other = std::string(c.device) == "WINDD" ? "WINDDX0" : "WINDD";
        if (!c.reached) {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(device.Opened(), std::vector<std::string>(3, other));
            continue;
        }
        ASSERT_EQ(sent.size(), 3u);
        for (const auto& r : sent) {
            EXPECT_EQ(r.control, IOCTL_DEVICE_REQUEST);
            EXPECT_EQ(r.code, 12u);
        }
        EXPECT_EQ(sent[0].data, std::string("{MirelAgent} Log Started Succesfully!") + '\0');
        EXPECT_EQ(sent[1].data, std::string("{MirelAgent} IOMAN: Phase: 1 => 2\n") + '\0');
        // The line and its NUL fit 512 bytes.
        EXPECT_EQ(sent[2].data.size(), 512u);
        EXPECT_EQ(sent[2].data.substr(0, 14), "{MirelAgent} x");
        EXPECT_EQ(sent[2].data.back(), '\0');
    }
    SetWindowsVersionClass(WINVER_CLASS_UNKNOWN);
}

}  // namespace
