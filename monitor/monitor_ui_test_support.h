// Test helpers of the monitor's pages and dialogs: the monitor on a thread
// of its own as the program runs it (the sheet's modal loop), with the
// adapter's enumerator and I/O manager pipes served in the test binary, a
// private registry holding the shipped settings and a private drive C. A
// test works it as mirel-monitor-cli does, through inspection requests, and
// sees what the settings accessor stores and sends, and the message boxes.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/language_table.h"
#include "common/language_tables.h"
#include "host/ioman_service.h"
#include "monitor/drv_event_analyser.h"
#include "monitor/mirel_device.h"
#include "monitor/monitor_test_support.h"
#include "monitor/prop_sheet.h"
#include "platform/clock/wait_test_support.h"
#include "platform/desktop/common_dialogs.h"
#include "platform/win32/reg_file.h"
#include "platform/win32/registry.h"
#include "platform/win32/registry_test_support.h"
#include "platform/winbase/scoped_env_test_support.h"

namespace monitor_testing {

// The registry, drive C and adapter pipes of one monitor: the shipped
// settings, a recording folder C:\Recordings, and the settings given as
// lines of a registry file below the adapter key ("[Config\IVR]" starts a
// subkey, "[]" the key itself).
class MonitorWorld {
  public:
    explicit MonitorWorld(const std::string& settings = "", bool low_cost = false);
    ~MonitorWorld();
    // The adapter service goes: its enumerator and I/O manager pipes end.
    void StopService() {
        ioman_.Stop();
        adapter_.Stop();
    }
    // Imports lines of a registry file below the adapter key; false when
    // refused.
    bool Import(const std::string& settings);
    // The adapter key with its subkeys, as a registry file.
    std::string Export();
    // Writes a file on the private drive C (path below C:\, '\' or '/').
    void WriteFile(const std::string& path, const std::string& bytes);
    // A value below the adapter key as text: "dword:N" (decimal) for a
    // DWORD, the text for a string (without terminator), "hex:.." for
    // anything else, "absent" when there is none.
    std::string Value(const std::string& subkey, const std::string& name);

  private:
    mirel::registry::TempRegistry registry_;
    std::string drive_;
    std::unique_ptr<mirel::win32::testing::ScopedEnv> drive_env_;
    TestAdapter adapter_;
    mirel::host::IomanService ioman_;
};

class RunningMonitor {
  public:
    RunningMonitor();
    ~RunningMonitor();
    RunningMonitor(const RunningMonitor&) = delete;
    RunningMonitor& operator=(const RunningMonitor&) = delete;

    // Runs fn on the monitor's thread, behind what is queued there, and
    // waits for it.
    void Call(const std::function<void(CPropSheet&)>& fn);
    // Starts fn there and waits until it returns or opened a dialog (modal
    // ones do not return while they are open).
    void Begin(const std::function<void(CPropSheet&)>& fn);
    // Sends an inspection request to the newest visible dialog (or to
    // hwnd), as mirel-monitor-cli does; a request that opens a modal dialog
    // returns once it is open.
    std::string Ask(const std::string& request, HWND hwnd = 0);
    // A driver event, as the I/O manager client hands it over, handled;
    // then runs on the monitor's thread right after it, before any timer.
    void Feed(const IMM& imm, const std::function<void(CPropSheet&)>& then = {});

    HWND SheetWindow() const { return sheet_window_; }
    // The monitor's visible dialogs, oldest first.
    std::vector<HWND> Dialogs() const;
    // What the settings accessor did since the last call, and the message
    // boxes shown ("caption: text").
    std::vector<std::string> TakeTrace();
    std::vector<std::string> TakeBoxes();

  private:
    void Main();
    void WaitFor(std::shared_future<void> done, const std::vector<HWND>& before);

    std::thread ui_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false;
    HWND tasks_ = 0;
    HWND sheet_window_ = 0;
    std::unique_ptr<CMirelDevice> device_;
    std::unique_ptr<CPropSheet> sheet_;
    std::vector<std::string> trace_;
    std::vector<std::string> boxes_;
    std::vector<std::shared_future<void>> pending_;
    std::vector<std::shared_ptr<std::function<void()>>> begun_;
};

// ---- implementation -----------------------------------------------------------

inline MonitorWorld::MonitorWorld(const std::string& settings, bool low_cost) {
    char tmpl[] = "/tmp/mirel-monitor-c-XXXXXX";
    drive_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    drive_env_ = std::make_unique<mirel::win32::testing::ScopedEnv>("MIREL_DRIVE_C", drive_);
    mkdir((drive_ + "/Recordings").c_str(), 0700);
    const char* source = getenv("MIREL_SOURCE_DIR");
    std::ifstream in(std::string(source != nullptr ? source : ".") +
                     "/config/default-settings.reg");
    std::stringstream shipped;
    shipped << in.rdbuf();
    mirel::registry::RegFileError error;
    mirel::registry::ImportRegFile(registry_.store(), shipped.str(), &error);
    mirel::registry::ImportRegFile(
        registry_.store(),
        std::string("Windows Registry Editor Version 5.00\n\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Mirel\\VADOV]\n\"LowCost\"=dword:0000000") +
            (low_cost ? "1" : "0") + "\n",
        &error);
    Import("[Recorder]\n\"Directory\"=\"C:\\\\Recordings\"\n" + settings);
    adapter_.Start();
    ioman_.Start();
}

inline MonitorWorld::~MonitorWorld() {
    ioman_.Stop();
    std::filesystem::remove_all(drive_);
}

inline bool MonitorWorld::Import(const std::string& settings) {
    std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\";
    text += kAdapterKey;
    text += "]\n";
    std::istringstream in(settings);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() >= 2 && line[0] == '[') {
            const std::string sub = line.substr(1, line.size() - 2);
            text += "\n[HKEY_LOCAL_MACHINE\\" + std::string(kAdapterKey) +
                    (sub.empty() ? "" : "\\" + sub) + "]\n";
        } else {
            text += line + "\n";
        }
    }
    mirel::registry::RegFileError error;
    return mirel::registry::ImportRegFile(registry_.store(), text, &error) == 0;
}

inline std::string MonitorWorld::Export() {
    std::string out;
    mirel::registry::RegFileError error;
    mirel::registry::ExportRegFile(registry_.store(), std::string("HKLM\\") + kAdapterKey, &out,
                                   &error);
    return out;
}

inline void MonitorWorld::WriteFile(const std::string& path, const std::string& bytes) {
    std::string local = path;
    std::replace(local.begin(), local.end(), '\\', '/');
    const std::filesystem::path file = drive_ + "/" + local;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

inline std::string MonitorWorld::Value(const std::string& subkey, const std::string& name) {
    const std::string path = std::string(kAdapterKey) + (subkey.empty() ? "" : "\\" + subkey);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != 0) return "absent";
    DWORD type = 0;
    uint8_t data[1024];
    DWORD size = sizeof data;
    const auto rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, data, &size);
    RegCloseKey(key);
    if (rc != 0) return "absent";
    if (type == REG_DWORD && size == 4) {
        return "dword:" + std::to_string(static_cast<uint32_t>(data[0]) | data[1] << 8 |
                                         data[2] << 16 | static_cast<uint32_t>(data[3]) << 24);
    }
    if (type == REG_SZ) {
        std::string text(reinterpret_cast<const char*>(data), size);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        return text;
    }
    std::string hex = "hex:";
    for (DWORD i = 0; i < size; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, i == 0 ? "%02x" : ",%02x", data[i]);
        hex += b;
    }
    return hex;
}

namespace ui_detail {

inline UINT TaskMessage() {
    static const UINT message = RegisterWindowMessageA("MonitorTestTask");
    return message;
}

inline LRESULT TaskProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == TaskMessage()) {
        (*reinterpret_cast<std::function<void()>*>(lparam))();
        return 0;
    }
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

// Ends the process with a line naming the wait that passed its bound. A
// task posted to the monitor's thread that has not ended still refers to its
// caller's frame, so neither the test nor a benchmark can go on.
[[noreturn]] inline void GiveUp(const char* what) {
    std::fprintf(stderr, "gave up waiting for %s on the monitor's thread\n", what);
    std::abort();
}

// Waits for a task posted to the monitor's thread, within the bound.
inline void AwaitTask(const std::shared_future<void>& done, const char* what) {
    if (done.wait_for(mirel::testing::kWaitBound) != std::future_status::ready) GiveUp(what);
}

inline std::vector<HWND> g_windows;
inline BOOL Collect(HWND hwnd, LPARAM) {
    g_windows.push_back(hwnd);
    return TRUE;
}

}  // namespace ui_detail

inline RunningMonitor::RunningMonitor() {
    // The program's translation table, as CMirelMonitorApp installs it.
    CLanguageTable::DeleteInstance();
    CLanguageTable::UseBuiltInTable(kMonitorLanguageTable);
    mirel::desktop::SetResponder([this](const mirel::desktop::BoxRequest& r) {
        std::lock_guard<std::mutex> lock(mutex_);
        boxes_.push_back(r.caption + ": " + r.text);
        const bool yes_no = (r.buttons & 0xF) == MB_YESNO || (r.buttons & 0xF) == MB_YESNOCANCEL;
        return mirel::desktop::BoxAnswer{yes_no ? IDYES : IDOK, ""};
    });
    ui_ = std::thread([this] { Main(); });
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, mirel::testing::kWaitBound, [this] { return ready_; }))
        ui_detail::GiveUp("the monitor's thread to get ready");
}

inline RunningMonitor::~RunningMonitor() {
    Call([](CPropSheet& sheet) { sheet.OnExit(); });
    for (auto& f : pending_) ui_detail::AwaitTask(f, "a task that opened a dialog");
    ui_.join();
    mirel::desktop::SetResponder(nullptr);
}

inline void RunningMonitor::Main() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = ui_detail::TaskProc;
    wc.lpszClassName = "MonitorTestTasks";
    RegisterClassA(&wc);
    tasks_ = CreateWindowExA(0, "MonitorTestTasks", "tasks", 0, 0, 0, 0, 0, 0, nullptr, nullptr,
                             nullptr);
    device_ = std::make_unique<CMirelDevice>(0, APM_APP_ID_MONITOR);
    device_->SetTrace([this](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        trace_.push_back(what);
    });
    sheet_ = std::make_unique<CPropSheet>("Mirel Agent configuration", device_.get(), 7);
    device_->AttachLink(sheet_.get());
    // The first task runs once the sheet's modal loop takes messages.
    auto first = std::make_shared<std::function<void()>>([this] {
        std::lock_guard<std::mutex> lock(mutex_);
        sheet_window_ = sheet_->GetSafeHwnd();
        ready_ = true;
        cv_.notify_all();
    });
    PostMessageA(tasks_, ui_detail::TaskMessage(), 0, reinterpret_cast<LPARAM>(first.get()));
    sheet_->SetVisible(true);
    sheet_->DoModal();
    DestroyWindow(tasks_);
    sheet_.reset();
    device_.reset();
}

inline void RunningMonitor::Call(const std::function<void(CPropSheet&)>& fn) {
    std::promise<void> done;
    std::function<void()> task = [&] {
        fn(*sheet_);
        done.set_value();
    };
    PostMessageA(tasks_, ui_detail::TaskMessage(), 0, reinterpret_cast<LPARAM>(&task));
    ui_detail::AwaitTask(done.get_future().share(), "a call");
}

inline void RunningMonitor::Begin(const std::function<void(CPropSheet&)>& fn) {
    const std::vector<HWND> before = Dialogs();
    auto done = std::make_shared<std::promise<void>>();
    auto task = std::make_shared<std::function<void()>>([this, fn, done] {
        fn(*sheet_);
        done->set_value();
    });
    begun_.push_back(task);
    PostMessageA(tasks_, ui_detail::TaskMessage(), 0, reinterpret_cast<LPARAM>(task.get()));
    WaitFor(done->get_future().share(), before);
}

inline std::string RunningMonitor::Ask(const std::string& request, HWND hwnd) {
    if (hwnd == 0) {
        const std::vector<HWND> dialogs = Dialogs();
        if (dialogs.empty()) return "error: no dialog is open\n";
        hwnd = dialogs.back();
    }
    const std::vector<HWND> before = Dialogs();
    auto answer = std::make_shared<std::string>();
    std::shared_future<void> done = std::async(std::launch::async, [hwnd, request, answer] {
                                        if (!mirel::desktop::Inspect(hwnd, request, answer.get())) {
                                            *answer = "error: no answer\n";
                                        }
                                    }).share();
    WaitFor(done, before);
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return "opened\n";
    return *answer;
}

inline void RunningMonitor::WaitFor(std::shared_future<void> done,
                                    const std::vector<HWND>& before) {
    bool opened = false;
    const bool ended = mirel::testing::WaitUntil("the monitor's task, or a dialog it opened", [&] {
        if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
        for (HWND h : Dialogs()) {
            if (std::find(before.begin(), before.end(), h) == before.end()) opened = true;
        }
        return opened;
    });
    if (!ended) ui_detail::GiveUp("the monitor's task, or a dialog it opened");
    if (opened) pending_.push_back(done);
}

inline void RunningMonitor::Feed(const IMM& imm, const std::function<void(CPropSheet&)>& then) {
    IMM copy = imm;
    std::promise<void> done;
    std::function<void()> after = [&] {
        if (then) then(*sheet_);
        done.set_value();
    };
    // The event and what follows it are queued from the monitor's thread,
    // one behind the other: no timer message comes between them.
    std::function<void()> feed = [&] {
        DrvEventAnalayser::Card(&copy, sizeof copy, sheet_.get());
        PostMessageA(tasks_, ui_detail::TaskMessage(), 0, reinterpret_cast<LPARAM>(&after));
    };
    PostMessageA(tasks_, ui_detail::TaskMessage(), 0, reinterpret_cast<LPARAM>(&feed));
    ui_detail::AwaitTask(done.get_future().share(), "an event fed");
}

inline std::vector<HWND> RunningMonitor::Dialogs() const {
    ui_detail::g_windows.clear();
    EnumWindows(ui_detail::Collect, 0);
    std::vector<HWND> out;
    for (HWND h : ui_detail::g_windows) {
        char cls[16] = "";
        GetClassNameA(h, cls, sizeof cls);
        if (std::string(cls) == "#32770" && IsWindowVisible(h)) out.push_back(h);
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<std::string> RunningMonitor::TakeTrace() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(trace_, {});
}

inline std::vector<std::string> RunningMonitor::TakeBoxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(boxes_, {});
}

}  // namespace monitor_testing
