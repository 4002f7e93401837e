// The recorder interface message between the monitor's Call recorder page
// and the agent's main window: the registered message
// "MIREL_RECORDER_INTERFACE_MESSAGE", sent with the code in wParam (and the
// sender's window or the new state in lParam).
#pragma once

#include <cstdint>

constexpr const char* kRecorderInterfaceMessage = "MIREL_RECORDER_INTERFACE_MESSAGE";

constexpr uintptr_t SESSION_RECORDER_MESSAGE_START = 1;
constexpr uintptr_t SESSION_RECORDER_MESSAGE_STOP = 2;
constexpr uintptr_t SESSION_RECORDER_GUI_ALIVE = 4;
constexpr uintptr_t SESSION_RECORDER_STATE_CHANGED = 8;
constexpr uintptr_t SESSION_RECORDER_SETTINGS_UPDATE_MESSAGE = 16;
constexpr uintptr_t SESSION_RECORDER_QUERY_STATE = 32;
