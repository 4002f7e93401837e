/*
 * Opens a zero-size window and reports its traffic through the trace callback. The constructor
 * first registers two message names to get their numbers, then the class, then the window, whose
 * user data holds the object so that the static Proc can reach it. SendRecorder names this window
 * as the sender, and Pump dispatches what is queued.
 */
#include "tools/mirel-scenario/runner_window.h"

#include "common/app_manager.h"
#include "platform/desktop/window.h"
#include "protocol/recorder_interface.h"

namespace mirel::scenario {

namespace {

constexpr const char* kWindowClass = "MirelScenarioAgentTestWindow";

}  // namespace

RunnerWindow::RunnerWindow(Trace trace) : trace_(std::move(trace)) {
    channelMessage_ = RegisterWindowMessageA(kAppMessageChannel);
    recorderMessage_ = RegisterWindowMessageA(kRecorderInterfaceMessage);
    WNDCLASSA wc{};
    wc.lpfnWndProc = &RunnerWindow::Proc;
    wc.lpszClassName = kWindowClass;
    RegisterClassA(&wc);
    window_ =
        CreateWindowExA(0, kWindowClass, kWindowClass, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
    // Messages that arrive during CreateWindowExA find no user data yet, so Proc gives them to
    // DefWindowProcA.
    if (window_ != 0) SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<intptr_t>(this));
}

RunnerWindow::~RunnerWindow() {
    if (window_ != 0) DestroyWindow(window_);
}

void RunnerWindow::SendRecorder(HWND target, uint32_t code) {
    const LRESULT result =
        SendMessageA(target, recorderMessage_, code, static_cast<LPARAM>(window_));
    trace_("window: recorder " + std::to_string(code) + " answered " +
           std::to_string(static_cast<long long>(result)));
}

void RunnerWindow::Pump() {
    MSG msg;
    while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

LRESULT RunnerWindow::Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<RunnerWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    // RegisterWindowMessageA returns 0 on failure, which is also WM_NULL; the test for 0 keeps
    // such a message from matching.
    if (self != nullptr && message != 0 && message == self->channelMessage_) {
        self->trace_("window: got channel " + std::to_string(static_cast<long long>(lparam)));
        return 1;
    }
    if (self != nullptr && message != 0 && message == self->recorderMessage_ &&
        wparam == SESSION_RECORDER_STATE_CHANGED) {
        self->trace_("window: got recorder state " +
                     std::to_string(static_cast<long long>(lparam)));
        return 1;
    }
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

}  // namespace mirel::scenario
