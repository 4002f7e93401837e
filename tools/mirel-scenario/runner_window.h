// The runner's own window on the desktop, where the monitor's would be: it
// sends a program's window the recorder interface message with itself as
// the sender, and what programs send it becomes trace lines
// ("window: got channel N", "window: got recorder state N": the recorder's
// SESSION_RECORDER_STATE_CHANGED, 1 started and 2 stopped). Messages sent
// to it run while its thread waits in a send of its own or takes messages
// (Pump).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/desktop/window_types.h"

namespace mirel::scenario {

class RunnerWindow {
  public:
    using Trace = std::function<void(const std::string& line)>;
    explicit RunnerWindow(Trace trace);
    ~RunnerWindow();
    RunnerWindow(const RunnerWindow&) = delete;
    RunnerWindow& operator=(const RunnerWindow&) = delete;

    HWND Handle() const { return window_; }
    UINT ChannelMessage() const { return channelMessage_; }
    // "MIREL_RECORDER_INTERFACE_MESSAGE" with code to target, this window in
    // lParam; trace "window: recorder <code> answered <result>".
    void SendRecorder(HWND target, uint32_t code);
    // Runs what was sent or posted to the calling thread's windows.
    static void Pump();

  private:
    static LRESULT Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

    Trace trace_;
    HWND window_ = 0;
    UINT channelMessage_ = 0;
    UINT recorderMessage_ = 0;
};

}  // namespace mirel::scenario
