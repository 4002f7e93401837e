// The agent as a program: its own process on a private registry and pipe
// directory, reached as the monitor reaches it, through window messages.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/app_manager.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/window.h"
#include "platform/win32/registry.h"
#include "platform/win32/registry_test_support.h"
#include "platform/winbase/scoped_env_test_support.h"

namespace {

using mirel::desktop::testing::ChildProcess;

std::string AgentProgram() {
    const char* bin = std::getenv("MIREL_BINARY_DIR");
    return std::string(bin != nullptr ? bin : ".") + "/bin/MirelAgent";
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

// A top-level window by title, once it exists.
HWND WaitForWindow(const char* title) {
    for (;;) {
        if (HWND hwnd = FindWindowA(nullptr, title)) return hwnd;
        std::this_thread::yield();
    }
}

TEST(AgentProcess, OneInstanceRecorderMessagesAndQuit) {
    mirel::registry::TempRegistry registry;
    const std::string pipes = mirel::desktop::testing::PrivatePipeDir();
    const std::string first_log = registry.dir() + "/first.log";
    const std::string second_log = registry.dir() + "/second.log";
    // The program's drive C (the language file's folder) is the test's own.
    mirel::win32::testing::ScopedEnv drive("MIREL_DRIVE_C", registry.dir() + "/C");
    SetLogFile(first_log);
    ChildProcess first({AgentProgram()});
    const HWND dialog = WaitForWindow("MirelAgent");
    const HWND manager = WaitForWindow("MirelDeviceMessageReceiver:2");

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
