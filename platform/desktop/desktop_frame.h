// One frame between the desktop sockets of two processes (see README.md).
//
// A frame is one SOCK_SEQPACKET record: a 48-byte header, little-endian,
// then data_len bytes of data. Every field is 32 bits wide on the wire;
// window handles are desktop ids, wParam and lParam are cut to 32 bits as
// they are between processes on the target, and the data of WM_COPYDATA and
// WM_SETTEXT travels in the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mirel::desktop {

enum class FrameKind : uint16_t {
    kSend = 1,         // a sent message; the answer is a kReply
    kPost = 2,         // a posted message; no answer
    kReply = 3,        // result (and data) of a kSend
    kListWindows = 4,  // asks for the process's windows; answered on the same connection
    kWindowList = 5,   // the answer: window records as data
    kNoWindow = 6,     // the answer to a kSend whose window the process does not have
};

constexpr uint32_t kFrameMagic = 0x4B53444D;  // "MDSK"
constexpr size_t kFrameHeaderSize = 48;
// Largest WM_COPYDATA block between processes (64 KiB); larger ones fail.
constexpr size_t kMaxCopyData = 64 * 1024;
// Largest data part of any frame: a copy-data block and its dwData word.
constexpr size_t kMaxFrameData = kMaxCopyData + 4;
constexpr size_t kMaxFrameSize = kFrameHeaderSize + kMaxFrameData;

struct Frame {
    FrameKind kind = FrameKind::kSend;
    uint32_t hwnd = 0;
    uint32_t message = 0;
    uint32_t wparam = 0;
    uint32_t lparam = 0;
    uint32_t sender_slot = 0;
    uint32_t sender_thread = 0;
    uint32_t target_thread = 0;
    uint32_t request_id = 0;
    int32_t result = 0;
    std::string data;
};

// Header and data as bytes; data longer than kMaxFrameData is refused.
bool EncodeFrame(const Frame& frame, std::vector<uint8_t>* out);
// False for a record that is short, has a wrong magic, an unknown kind, a
// nonzero reserved field, or a data length that is not the rest.
bool DecodeFrame(const uint8_t* bytes, size_t size, Frame* out);

// One window in a kWindowList: 16 bytes (handle, parent, flags, owning
// thread), then class and title each as a 16-bit length and its bytes.
struct WindowRecord {
    uint32_t hwnd = 0;
    uint32_t parent = 0;
    uint32_t flags = 0;  // kWindowVisible, kWindowEnabled, kWindowIconic
    uint32_t thread = 0;
    std::string class_name;
    std::string title;
};
constexpr uint32_t kWindowVisible = 1;
constexpr uint32_t kWindowEnabled = 2;
constexpr uint32_t kWindowIconic = 4;
// Longest class name or title carried (longer ones are cut).
constexpr size_t kMaxRecordText = 1024;

void AppendWindowRecord(const WindowRecord& record, std::string* data);
// All records of a kWindowList's data; false when a record is cut short.
bool DecodeWindowList(const std::string& data, std::vector<WindowRecord>* out);

}  // namespace mirel::desktop
