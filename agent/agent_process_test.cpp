// The agent as a program: its own process on a private registry and pipe
// directory, reached as the monitor reaches it, through window messages.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/app_manager.h"
#include "platform/clock/wait_test_support.h"
#include "platform/desktop/desktop_link.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/window.h"
#include "platform/win32/reg_file.h"
#include "platform/win32/registry.h"
#include "platform/win32/registry_test_support.h"
#include "platform/winbase/scoped_env_test_support.h"

namespace {

using mirel::desktop::Frame;
using mirel::desktop::FrameKind;
using mirel::desktop::testing::ChildProcess;
using mirel::desktop::testing::RawPeer;

std::string AgentProgram() {
    const char* bin = std::getenv("MIREL_BINARY_DIR");
    return std::string(bin != nullptr ? bin : ".") + "/bin/MirelAgent";
}

// The settings the agent needs to start: the shipped ones.
void ImportShippedSettings(mirel::registry::TempRegistry& registry) {
    const char* source = std::getenv("MIREL_SOURCE_DIR");
    std::ifstream in(std::string(source != nullptr ? source : ".") +
                     "/config/default-settings.reg");
    std::stringstream text;
    text << in.rdbuf();
    mirel::registry::RegFileError error;
    ASSERT_EQ(mirel::registry::ImportRegFile(registry.store(), text.str(), &error), 0u)
        << error.line << ": " << error.message;
}

void SetLogFile(const std::string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quarnel\\Ostrel", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD file = 3;
    RegSetValueExA(key, "DebugType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&file),
                   sizeof file);
    RegSetValueExA(key, "DebugFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>(path.size() + 1));
    RegCloseKey(key);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How often text appears in the file.
size_t Count(const std::string& path, const std::string& text) {
    const std::string all = ReadFile(path);
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

// A top-level window of the program by title, once it exists; 0 when the
// program ended first or the window did not come within the bound.
HWND WaitForWindow(const ChildProcess& program, const char* title) {
    HWND hwnd = 0;
    mirel::testing::WaitUntilWhileRunning(
        title, program.Pid(), [&] { return (hwnd = FindWindowA(nullptr, title)) != 0; });
    return hwnd;
}

// An agent of its own, logging to a file.
class AgentProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pipes_ = mirel::desktop::testing::PrivatePipeDir();
        log_ = registry_.dir() + "/agent.log";
        ImportShippedSettings(registry_);
        SetLogFile(log_);
        agent_ = std::make_unique<ChildProcess>(std::vector<std::string>{AgentProgram()});
        dialog_ = WaitForWindow(*agent_, "MirelAgent");
        ASSERT_NE(dialog_, 0u);
        recorder_ = RegisterWindowMessageA("MIREL_RECORDER_INTERFACE_MESSAGE");
        ASSERT_NE(recorder_, 0u);
    }
    void TearDown() override {
        if (agent_ == nullptr || !agent_->Alive()) return;
        const HWND manager = FindWindowA(nullptr, "MirelDeviceMessageReceiver:2");
        SendMessageA(manager, RegisterWindowMessageA(kAppMessageChannel), 1, APM_MIREL_QUITAPP);
        EXPECT_EQ(agent_->Wait(), 0);
    }

    mirel::registry::TempRegistry registry_;
    std::string pipes_;
    std::string log_;
    // The program's drive C (the language file's folder) is the test's own.
    mirel::win32::testing::ScopedEnv drive_{"MIREL_DRIVE_C", registry_.dir() + "/C"};
    std::unique_ptr<ChildProcess> agent_;
    HWND dialog_ = 0;
    UINT recorder_ = 0;
};

// A peer that writes frames to the agent's desktop socket by hand, lParam a
// number of its choosing, where a pointer would be in its own process: the
// agent takes none of them as a pointer and runs on. After each frame a
// recorder start posted behind it on the same connection shows in the log
// once the frame has been taken.
TEST_F(AgentProcessTest, APeersNumbersAreNeverTakenAsPointers) {
    const struct {
        FrameKind kind;
        UINT message;
        uint32_t wparam;
    } attacks[] = {
        {FrameKind::kSend, WM_GETTEXT, 64},   {FrameKind::kPost, WM_SETTEXT, 0},
        {FrameKind::kPost, WM_TIMER, 0x7777}, {FrameKind::kPost, WM_COPYDATA, 0},
        {FrameKind::kSend, WM_NCCREATE, 0},   {FrameKind::kPost, WM_NCCREATE, 0},
    };
    RawPeer raw(mirel::desktop::testing::PrivateDesktopDir(), dialog_ >> 16);
    ASSERT_TRUE(raw.Connected());
    const std::string started = "CallRecorder Message>>> SESSION_RECORDER_MESSAGE_START";
    size_t starts = Count(log_, started);
    for (const auto& a : attacks) {
        const Frame f = mirel::desktop::testing::ForgedFrame(a.kind, dialog_, a.message, a.wparam);
        const std::string what = mirel::desktop::testing::Describe(f);
        ASSERT_TRUE(raw.Write(f)) << what;
        ASSERT_TRUE(raw.Write(mirel::desktop::testing::PostedFrame(dialog_, recorder_, 1))) << what;
        ++starts;
        EXPECT_TRUE(mirel::testing::WaitUntilWhileRunning(what.c_str(), agent_->Pid(), [&] {
            return Count(log_, started) == starts;
        })) << what;
        ASSERT_TRUE(agent_->Alive()) << what << ": exit " << agent_->Wait();
    }
    char title[32];
    EXPECT_EQ(SendMessageA(dialog_, WM_GETTEXT, sizeof title, reinterpret_cast<LPARAM>(title)), 10);
    EXPECT_STREQ(title, "MirelAgent");
}

// A peer that asks for the agent's windows again and again and reads no
// answer: the agent drops its connection and goes on answering others.
TEST_F(AgentProcessTest, APeerThatNeverReadsItsAnswersHoldsUpNoOne) {
    RawPeer greedy(mirel::desktop::testing::PrivateDesktopDir(), dialog_ >> 16);
    ASSERT_TRUE(greedy.Connected());
    const size_t enough = 4 * mirel::desktop::kMaxQueuedBytes / mirel::desktop::kFrameHeaderSize;
    const auto running = [this] { return agent_->Alive(); };
    const size_t asked = greedy.AskForWindowsWithoutReading(enough, running);
    EXPECT_TRUE(mirel::testing::WaitUntil(
        "the greedy connection dropped", [&] { return greedy.Closed(); }, running))
        << asked << " requests written";
    EXPECT_EQ(FindWindowA(nullptr, "MirelAgent"), dialog_);
    EXPECT_EQ(SendMessageA(dialog_, recorder_, 32, 0), 0);
    EXPECT_TRUE(agent_->Alive());
}

TEST(AgentProcess, OneInstanceRecorderMessagesAndQuit) {
    mirel::registry::TempRegistry registry;
    const std::string pipes = mirel::desktop::testing::PrivatePipeDir();
    const std::string first_log = registry.dir() + "/first.log";
    const std::string second_log = registry.dir() + "/second.log";
    // The program's drive C (the language file's folder) is the test's own.
    mirel::win32::testing::ScopedEnv drive("MIREL_DRIVE_C", registry.dir() + "/C");
    ImportShippedSettings(registry);
    SetLogFile(first_log);
    ChildProcess first({AgentProgram()});
    const HWND dialog = WaitForWindow(first, "MirelAgent");
    const HWND manager = WaitForWindow(first, "MirelDeviceMessageReceiver:2");
    ASSERT_NE(dialog, 0u);
    ASSERT_NE(manager, 0u);

    // A second agent ends at once and leaves the first running.
    SetLogFile(second_log);
    ChildProcess second({AgentProgram()});
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_NE(ReadFile(second_log)
                  .find("An instance of MirelAgent is already running. InitInstance() Finished!"),
              std::string::npos);
    EXPECT_TRUE(IsWindow(dialog));

    // The recorder interface message from another program of the user: no
    // recorder in this agent, so the state query answers 0 and the
    // commands are acknowledged.
    const UINT recorder = RegisterWindowMessageA("MIREL_RECORDER_INTERFACE_MESSAGE");
    ASSERT_NE(recorder, 0u);
    const struct {
        WPARAM code;
        LRESULT result;
    } cases[] = {{32, 0}, {1, 1}, {2, 1}, {16, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(SendMessageA(dialog, recorder, c.code, 0), c.result) << c.code;

    // The monitor's quit request ends the first agent cleanly.
    SendMessageA(manager, RegisterWindowMessageA(kAppMessageChannel), 1, APM_MIREL_QUITAPP);
    EXPECT_EQ(first.Wait(), 0);
    const std::string log = ReadFile(first_log);
    for (const char* line : {"MirelAgent Application InitInstance() Started!",
                             "InitializeSoftPhone: SP = 11: NOT created",
                             "CallRecorder Message>>> SESSION_RECORDER_MESSAGE_START",
                             "OnMirelAppManagerNotication: Dialog's EndDialog(...) called",
                             "MirelAgent Application InitInstance() Finished!"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

}  // namespace
