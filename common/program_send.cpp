/*
 * Sends a message with a bounded wait and gives 0 for any failure, with a warning only for a
 * time-out, so callers cannot tell a failure from an answer of 0.
 */
#include "common/program_send.h"

#include "common/log.h"
#include "platform/desktop/window.h"

LRESULT SendToProgram(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    DWORD_PTR answer = 0;
    if (SendMessageTimeoutA(hwnd, message, wparam, lparam, SMTO_NORMAL | SMTO_ABORTIFHUNG,
                            kOtherProgramAnswerMs, &answer) != 0)
        return static_cast<LRESULT>(answer);
    if (GetLastError() == ERROR_TIMEOUT)
        LogMessage(
            "WARNING: window 0x%08x did not answer message 0x%04x: its program does not "
            "answer",
            static_cast<unsigned>(hwnd), message);
    return 0;
}
