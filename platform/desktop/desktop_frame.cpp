/*
 * Turns desktop frames, window lists and the published window file into little-endian bytes and
 * back. Each encoder writes at fixed offsets that its decoder reads again, so both must change
 * together. A window list is built by appending records to a string, which then travels either as
 * a frame's data or as the records of a window file copy; DecodeWindowList reads it in both cases.
 * The functions share no state, and the decoders check lengths before they read, since the bytes
 * come from another process.
 */
#include "platform/desktop/desktop_frame.h"

#include <algorithm>

#include "protocol/le.h"

namespace mirel::desktop {

bool EncodeFrame(const Frame& frame, std::vector<uint8_t>* out) {
    if (frame.data.size() > kMaxFrameData) return false;
    out->assign(kFrameHeaderSize + frame.data.size(), 0);
    uint8_t* p = out->data();
    le::Put32(p + 0, kFrameMagic);
    le::Put16(p + 4, static_cast<uint16_t>(frame.kind));
    // Reserved: DecodeFrame refuses a record where this is not 0.
    le::Put16(p + 6, 0);
    le::Put32(p + 8, frame.hwnd);
    le::Put32(p + 12, frame.message);
    le::Put32(p + 16, frame.wparam);
    le::Put32(p + 20, frame.lparam);
    le::Put32(p + 24, frame.sender_slot);
    le::Put32(p + 28, frame.sender_thread);
    le::Put32(p + 32, frame.target_thread);
    le::Put32(p + 36, frame.request_id);
    le::Put32(p + 40, static_cast<uint32_t>(frame.result));
    le::Put32(p + 44, static_cast<uint32_t>(frame.data.size()));
    StampFrameLife(p, frame.life);
    std::copy(frame.data.begin(), frame.data.end(), p + kFrameHeaderSize);
    return true;
}

// Low word first: life 0x0000000100000002 is stored as 2, then 1. It works on a finished record,
// so DesktopLink::SendTo can put its own life into a request without encoding it again.
void StampFrameLife(uint8_t* header, uint64_t life) {
    le::Put32(header + kFrameLifeAt, static_cast<uint32_t>(life));
    le::Put32(header + kFrameLifeAt + 4, static_cast<uint32_t>(life >> 32));
}

bool DecodeFrame(const uint8_t* p, size_t size, Frame* out) {
    if (p == nullptr || size < kFrameHeaderSize || size > kMaxFrameSize) return false;
    if (le::Get32(p) != kFrameMagic || le::Get16(p + 6) != 0) return false;
    uint16_t kind = le::Get16(p + 4);
    // Relies on the kinds being numbered without gaps; a kind added after kNoWindow is refused
    // until the upper bound moves.
    if (kind < static_cast<uint16_t>(FrameKind::kSend) ||
        kind > static_cast<uint16_t>(FrameKind::kNoWindow)) {
        return false;
    }
    uint32_t data_len = le::Get32(p + 44);
    // The size check above keeps this subtraction from wrapping. A 60-byte record must say 4.
    if (data_len != size - kFrameHeaderSize) return false;
    // Written only once every check has passed, so a refused record leaves out as it was.
    out->kind = static_cast<FrameKind>(kind);
    out->hwnd = le::Get32(p + 8);
    out->message = le::Get32(p + 12);
    out->wparam = le::Get32(p + 16);
    out->lparam = le::Get32(p + 20);
    out->sender_slot = le::Get32(p + 24);
    out->sender_thread = le::Get32(p + 28);
    out->target_thread = le::Get32(p + 32);
    out->request_id = le::Get32(p + 36);
    out->result = static_cast<int32_t>(le::Get32(p + 40));
    // The high word is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    out->life = le::Get32(p + kFrameLifeAt) | static_cast<uint64_t>(le::Get32(p + kFrameLifeAt + 4))
                                                  << 32;
    out->data.assign(reinterpret_cast<const char*>(p + kFrameHeaderSize), data_len);
    return true;
}

namespace {

void AppendText(const std::string& text, std::string* data) {
    // Cut by bytes, not characters; the limit also keeps the length within its 16 bits. A
    // 1500-byte title is written as 1024.
    size_t n = std::min(text.size(), kMaxRecordText);
    uint8_t len[2];
    le::Put16(len, static_cast<uint16_t>(n));
    data->append(reinterpret_cast<const char*>(len), 2);
    data->append(text, 0, n);
}

// Needs *pos to be at most data.size(), or the subtraction wraps. On false, *pos may already be
// past the length.
bool TakeText(const std::string& data, size_t* pos, std::string* text) {
    if (data.size() - *pos < 2) return false;
    size_t n = le::Get16(reinterpret_cast<const uint8_t*>(data.data()) + *pos);
    *pos += 2;
    if (n > kMaxRecordText || data.size() - *pos < n) return false;
    text->assign(data, *pos, n);
    *pos += n;
    return true;
}

}  // namespace

void AppendWindowRecord(const WindowRecord& record, std::string* data) {
    uint8_t head[16];
    le::Put32(head + 0, record.hwnd);
    le::Put32(head + 4, record.parent);
    le::Put32(head + 8, record.flags);
    le::Put32(head + 12, record.thread);
    data->append(reinterpret_cast<const char*>(head), sizeof(head));
    AppendText(record.class_name, data);
    AppendText(record.title, data);
}

// Records follow each other without a count, so the end of data ends the list and empty data is a
// valid empty list. On false, out keeps the records read before the bad one.
bool DecodeWindowList(const std::string& data, std::vector<WindowRecord>* out) {
    out->clear();
    size_t pos = 0;
    while (pos < data.size()) {
        if (data.size() - pos < 16) return false;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data()) + pos;
        WindowRecord r;
        r.hwnd = le::Get32(p);
        r.parent = le::Get32(p + 4);
        r.flags = le::Get32(p + 8);
        r.thread = le::Get32(p + 12);
        pos += 16;
        if (!TakeText(data, &pos, &r.class_name) || !TakeText(data, &pos, &r.title)) return false;
        out->push_back(std::move(r));
    }
    return true;
}

std::string EncodeWindowFileHeader(int32_t pid, uint64_t start, uint32_t generation,
                                   uint32_t copy) {
    uint8_t head[kWindowFileHeaderSize];
    le::Put32(head + 0, kWindowFileMagic);
    le::Put32(head + 4, static_cast<uint32_t>(pid));
    le::Put32(head + 8, static_cast<uint32_t>(start));
    le::Put32(head + 12, static_cast<uint32_t>(start >> 32));
    le::Put32(head + kWindowFileCurrentAt, generation);
    le::Put32(head + kWindowFileCurrentAt + 4, copy);
    return std::string(reinterpret_cast<const char*>(head), sizeof head);
}

bool EncodeWindowCopy(uint32_t generation, const std::string& records, std::string* out) {
    if (records.size() > kMaxWindowFileRecords) return false;
    uint8_t head[kWindowCopyHeaderSize];
    le::Put32(head + 0, generation);
    le::Put32(head + 4, static_cast<uint32_t>(records.size()));
    out->assign(reinterpret_cast<const char*>(head), sizeof head);
    out->append(records);
    return true;
}

bool EncodeWindowFile(const WindowFile& file, std::string* out) {
    std::string copy;
    if (!EncodeWindowCopy(file.generation, file.records, &copy)) return false;
    *out = EncodeWindowFileHeader(file.pid, file.start, file.generation, 0) + copy;
    // Zero-fills the rest of copy 0 and all of copy 1, which the header does not name.
    out->resize(kWindowFileSize, '\0');
    return true;
}

bool DecodeWindowFile(const uint8_t* p, size_t size, WindowFile* out) {
    if (p == nullptr || size < kWindowFileHeaderSize || size > kWindowFileSize) return false;
    const auto pid = static_cast<int32_t>(le::Get32(p + 4));
    const uint32_t generation = le::Get32(p + kWindowFileCurrentAt);
    const uint32_t copy = le::Get32(p + kWindowFileCurrentAt + 4);
    // The copy number is checked before WindowCopyAt turns it into an offset.
    if (le::Get32(p) != kWindowFileMagic || pid <= 0 || copy > 1) return false;
    const size_t at = WindowCopyAt(copy);
    // Compared in this order so that size - at cannot wrap. Copy 1 starts at 24 + 65548 = 65572,
    // so naming it takes at least 65580 bytes.
    if (size < at || size - at < kWindowCopyHeaderSize) return false;
    const uint32_t length = le::Get32(p + at + 4);
    // PublishWindows fills a copy before the header names it, so differing generations mean the
    // copy was being rewritten while it was read.
    if (le::Get32(p + at) != generation || length > kMaxWindowFileRecords ||
        size - at - kWindowCopyHeaderSize < length)
        return false;
    out->pid = pid;
    out->start = le::Get32(p + 8) | static_cast<uint64_t>(le::Get32(p + 12)) << 32;
    out->generation = generation;
    out->records.assign(reinterpret_cast<const char*>(p + at + kWindowCopyHeaderSize), length);
    return true;
}

}  // namespace mirel::desktop
