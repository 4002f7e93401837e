// What a message's parameters become between processes (see README.md).
//
// Within a process wParam and lParam may point at data of the sender: a
// text, a buffer to fill, a COPYDATASTRUCT, a WINDOWPOS. Another process
// cannot read them, and a number that came from another process is never
// used as a pointer here. So every message whose parameters point at data is
// listed below with how it travels: the data pointed at is copied into the
// frame, the receiver hands its window procedure pointers at its own copies
// and sends back what the procedure filled in, and the sender copies that
// into its own buffer. Such messages cannot be posted (their data lives for
// a send only); one that cannot be carried at all is refused. Every other
// message travels as two 32-bit numbers.
//
// A window procedure that takes a pointer in a message not listed here
// would take another process's number as one: a new message of that kind
// must be listed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/desktop/desktop_frame.h"
#include "platform/desktop/keyboard.h"
#include "platform/desktop/window_types.h"

namespace mirel::desktop {

// Internal messages, below WM_USER: the visibility changes, inspection and
// activation asked of a window by another thread or process.
constexpr UINT kShowWindowMessage = 0x03F0;
constexpr UINT kSetWindowPosMessage = 0x03F1;
constexpr UINT kInspectMessage = 0x03F2;
constexpr UINT kActivateMessage = 0x03F3;  // SetForegroundWindow of another thread's window

enum class ParamKind : uint8_t {
    kNumbers,    // wParam and lParam are numbers (codes, sizes, handles)
    kTimerProc,  // WM_TIMER: lParam is a function of the sender; it arrives as 0
    kTextIn,     // lParam: a text the window reads (WM_SETTEXT, CB_ADDSTRING, LB_ADDSTRING,
                 // LB_INSERTSTRING, LB_DIR)
    kTextOut,    // lParam: a buffer of wParam bytes the window fills (WM_GETTEXT)
    kCopyData,   // lParam: a COPYDATASTRUCT and its block
    kWindowPos,  // lParam: a WINDOWPOS the window may change
    kHelpInfo,   // lParam: a HELPINFO
    kInspect,    // lParam: the inspection request; the answer comes back as data
    kLocal,      // lParam: what means something in the sender's process only
                 // (CREATESTRUCT of WM_NCCREATE, WM_CREATE; LB_GETTEXT's buffer):
                 // never carried
};
ParamKind ParamKindOf(UINT message);
// Whether the message can be posted: its parameters are numbers.
bool Postable(UINT message);

// The sender's side. The frame's wparam, lparam and data for a message sent
// to another process; false when it cannot be carried (a kLocal message, a
// null pointer where data is expected, a block over the limit).
bool MarshalSent(UINT message, WPARAM wparam, LPARAM lparam, Frame* frame);
// With the answer (result and data): copies what the window filled in into
// the sender's parameters (the WM_GETTEXT buffer, always terminated; the
// WINDOWPOS) and answers the result the caller gets. A result that counts
// the bytes copied is cut to what was copied.
LRESULT UnmarshalAnswer(UINT message, WPARAM wparam, LPARAM lparam, LRESULT result,
                        std::string* data);

// The receiver's side: the parameters a window procedure gets for a
// message from another process, pointing at copies held here.
class RemoteParams {
  public:
    RemoteParams() = default;
    RemoteParams(const RemoteParams&) = delete;  // the parameters point into it
    RemoteParams& operator=(const RemoteParams&) = delete;

    // A sent message and the data of its frame; false when it is refused
    // (kLocal, or data that does not match the message): the window is not
    // called and the answer is 0.
    bool TakeSent(UINT message, uint32_t wparam, uint32_t lparam, std::string data);
    // A posted message; false when it is refused (its parameters would
    // point at data).
    bool TakePosted(UINT message, uint32_t wparam, uint32_t lparam);

    WPARAM wparam() const { return wparam_; }
    LPARAM lparam() const { return lparam_; }
    // The data that goes back with the answer, after the window procedure
    // ran; reply_data is what the procedure left for it (an inspection's
    // answer).
    std::string AnswerData(std::string&& reply_data) const;

  private:
    ParamKind kind_ = ParamKind::kNumbers;
    WPARAM wparam_ = 0;
    LPARAM lparam_ = 0;
    std::string data_;  // the text, request, block or buffer pointed at
    COPYDATASTRUCT copy_data_{};
    WINDOWPOS pos_{};
    HELPINFO help_{};
};

}  // namespace mirel::desktop
