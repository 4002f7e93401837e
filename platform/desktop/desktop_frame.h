// One frame between the desktop sockets of two processes (see README.md).
//
// A frame is one SOCK_SEQPACKET record: a 56-byte header, little-endian,
// then data_len bytes of data. Every field but the life is 32 bits wide on
// the wire; window handles are desktop ids, wParam and lParam are cut to 32
// bits as they are between processes on the target, and the data of
// WM_COPYDATA and WM_SETTEXT travels in the frame.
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
constexpr size_t kFrameHeaderSize = 56;
// Where the header holds the life (64 bits), after the 32-bit fields.
constexpr size_t kFrameLifeAt = 48;
static_assert(kFrameLifeAt + 8 == kFrameHeaderSize);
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
    // The life of the process that asks (DesktopLink::Life): a send, post
    // or list request carries its sender's, an answer the one of the send
    // it answers, so that an answer reaches the process that asked and not
    // the next one in its slot.
    uint64_t life = 0;
    std::string data;
};

// Header and data as bytes; data longer than kMaxFrameData is refused.
bool EncodeFrame(const Frame& frame, std::vector<uint8_t>* out);
// False for a record that is short, has a wrong magic, an unknown kind, a
// nonzero reserved field, or a data length that is not the rest.
bool DecodeFrame(const uint8_t* bytes, size_t size, Frame* out);
// Puts life into an encoded frame's header (at least kFrameHeaderSize bytes).
void StampFrameLife(uint8_t* header, uint64_t life);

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

// The windows a process publishes in the desktop directory for the others
// to see while it cannot answer (stopped): the file s<slot>.windows,
// little-endian. A 24-byte header: magic "MWIN", the holder's pid, its
// start in clock ticks after boot (64 bits), then the generation and the
// number (0 or 1) of the copy that holds the windows now. Then two copies
// of kWindowCopySize bytes each: its generation, the length of its records
// and the records of a kWindowList (the rest of the copy unused). The
// holder writes a new list into the other copy and then names that copy in
// the header, in place, so that a process stopped at any moment leaves a
// whole list named. The pid and start are those of the slot's lock file,
// so that a file left by the slot's last holder is not taken for the
// windows of the next.
struct WindowFile {
    int32_t pid = 0;
    uint64_t start = 0;
    uint32_t generation = 0;  // of the copy named
    std::string records;
};
constexpr uint32_t kWindowFileMagic = 0x4E49574D;  // "MWIN"
constexpr size_t kWindowFileHeaderSize = 24;
// Where the header names the current copy: its generation, then its number.
constexpr size_t kWindowFileCurrentAt = 16;
// The most bytes of records a copy holds: those of a window list's answer.
constexpr size_t kMaxWindowFileRecords = kMaxFrameData;
constexpr size_t kWindowCopyHeaderSize = 8;
constexpr size_t kWindowCopySize = kWindowCopyHeaderSize + kMaxWindowFileRecords;
constexpr size_t kWindowFileSize = kWindowFileHeaderSize + 2 * kWindowCopySize;
static_assert(kWindowFileCurrentAt + 8 == kWindowFileHeaderSize);
// Where copy (0 or 1) starts in the file.
constexpr size_t WindowCopyAt(uint32_t copy) {
    return kWindowFileHeaderSize + copy * kWindowCopySize;
}

// The header naming copy at generation.
std::string EncodeWindowFileHeader(int32_t pid, uint64_t start, uint32_t generation, uint32_t copy);
// One copy's header and records; false for records longer than
// kMaxWindowFileRecords.
bool EncodeWindowCopy(uint32_t generation, const std::string& records, std::string* out);
// A file of kWindowFileSize bytes naming its copy 0, which holds the
// records; false for records longer than kMaxWindowFileRecords.
bool EncodeWindowFile(const WindowFile& file, std::string* out);
// The pid, start and copy named of a file's bytes (at most
// kWindowFileSize; they may end after the copy named). False for bytes
// that are short of the header or of the copy named, longer than
// kWindowFileSize, have a wrong magic, a pid that is no process id, name a
// copy other than 0 or 1, or a copy whose generation is not the one named
// or whose records are longer than kMaxWindowFileRecords. The records are
// not decoded.
bool DecodeWindowFile(const uint8_t* bytes, size_t size, WindowFile* out);

}  // namespace mirel::desktop
