/*
 * Carries message parameters between processes by copying what they point at. ParamKindOf sorts a
 * message by how its parameters travel, and the other functions act on that kind. On the sender's
 * side MarshalSent fills the frame, and UnmarshalAnswer later writes the reply into the caller's
 * own buffers. On the receiver's side RemoteParams::TakeSent rebuilds the parameters over its own
 * copies, the window procedure runs, and AnswerData collects what goes back. Both sides must agree
 * on the layout of the data for each kind.
 */
#include "platform/desktop/remote_message.h"

#include <algorithm>
#include <cstring>

#include "platform/desktop/dialog.h"
#include "protocol/le.h"

namespace mirel::desktop {
namespace {

// A WINDOWPOS and a HELPINFO between processes: seven 32-bit fields each,
// little-endian, in the order of their members.
constexpr size_t kRecordWords = 7;
using Record = uint32_t[kRecordWords];

// Writes byte by byte in a fixed order, so the layout depends neither on the compiler's padding
// nor on the machine's byte order; the result is 28 bytes.
std::string Words(const Record& words) {
    uint8_t bytes[4 * kRecordWords];
    for (size_t i = 0; i < kRecordWords; ++i) le::Put32(bytes + 4 * i, words[i]);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

bool TakeWords(const std::string& data, Record& words) {
    // Only exactly 28 bytes are taken; on any other length words is left unset, so callers must
    // check the result.
    if (data.size() != 4 * kRecordWords) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    for (size_t i = 0; i < kRecordWords; ++i) words[i] = le::Get32(p + 4 * i);
    return true;
}

std::string EncodeWindowPos(const WINDOWPOS& pos) {
    // Signed fields travel as their 32-bit pattern: an x of -10 goes as 0xFFFFFFF6 and is cast
    // back to -10 on decoding.
    return Words({pos.hwnd, pos.hwndInsertAfter, static_cast<uint32_t>(pos.x),
                  static_cast<uint32_t>(pos.y), static_cast<uint32_t>(pos.cx),
                  static_cast<uint32_t>(pos.cy), pos.flags});
}

bool DecodeWindowPos(const std::string& data, WINDOWPOS* pos) {
    Record w;
    if (!TakeWords(data, w)) return false;
    *pos = WINDOWPOS{w[0],
                     w[1],
                     static_cast<int>(w[2]),
                     static_cast<int>(w[3]),
                     static_cast<int>(w[4]),
                     static_cast<int>(w[5]),
                     w[6]};
    return true;
}

// The text of a data part: up to its first NUL.
std::string TextOf(const std::string& data) {
    // Without a NUL find gives npos, and the minimum turns that into the whole length.
    return data.substr(0, std::min(data.find('\0'), data.size()));
}

}  // namespace

// A new message whose lParam is a pointer needs a case here, and a new kind needs handling in
// MarshalSent, TakeSent and, if data comes back, AnswerData and UnmarshalAnswer.
ParamKind ParamKindOf(UINT message) {
    switch (message) {
        case WM_TIMER:
            return ParamKind::kTimerProc;
        case WM_SETTEXT:
        case CB_ADDSTRING:
        case LB_ADDSTRING:
        case LB_INSERTSTRING:
        case LB_DIR:
            return ParamKind::kTextIn;
        case WM_GETTEXT:
            return ParamKind::kTextOut;
        case WM_COPYDATA:
            return ParamKind::kCopyData;
        case WM_WINDOWPOSCHANGING:
        case WM_WINDOWPOSCHANGED:
            return ParamKind::kWindowPos;
        case WM_HELP:
            return ParamKind::kHelpInfo;
        case kInspectMessage:
            return ParamKind::kInspect;
        case WM_NCCREATE:
        case WM_CREATE:
        case LB_GETTEXT:  // a buffer of a size the message does not give
            return ParamKind::kLocal;
        default:
            return ParamKind::kNumbers;
    }
}

bool Postable(UINT message) {
    const ParamKind kind = ParamKindOf(message);
    return kind == ParamKind::kNumbers || kind == ParamKind::kTimerProc;
}

// The frame is overwritten step by step even when the answer is false, so it may be sent only
// after true.
bool MarshalSent(UINT message, WPARAM wparam, LPARAM lparam, Frame* frame) {
    frame->message = message;
    frame->wparam = static_cast<uint32_t>(wparam);
    frame->lparam = static_cast<uint32_t>(lparam);
    frame->data.clear();
    const ParamKind kind = ParamKindOf(message);
    if (kind == ParamKind::kNumbers) return true;
    // Cleared for every kind but kNumbers, so that no address of this process leaves it.
    frame->lparam = 0;  // a pointer here, nothing there
    switch (kind) {
        case ParamKind::kTimerProc:
            return true;
        case ParamKind::kTextIn: {
            const char* text = reinterpret_cast<const char*>(lparam);
            // A null text travels as empty data, and the receiver's window then gets a pointer to
            // an empty string, not null. Longer texts are cut at kMaxFrameData.
            if (text != nullptr) frame->data.assign(text, strnlen(text, kMaxFrameData));
            return true;
        }
        case ParamKind::kTextOut:
            // Only the size is sent; the text comes back with the answer. A null buffer is
            // accepted just when the size is 0 too.
            frame->wparam = static_cast<uint32_t>(std::min<WPARAM>(wparam, kMaxFrameData));
            return lparam != 0 || wparam == 0;
        case ParamKind::kCopyData: {
            const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
            if (cds == nullptr || cds->cbData > kMaxCopyData ||
                (cds->cbData != 0 && cds->lpData == nullptr)) {
                return false;
            }
            // The data is dwData in 4 bytes, then the block: a block of 6 bytes makes 10. The
            // block's length is not sent, since the receiver gets it from the total.
            uint8_t word[4];
            le::Put32(word, static_cast<uint32_t>(cds->dwData));
            frame->data.assign(reinterpret_cast<const char*>(word), 4);
            frame->data.append(static_cast<const char*>(cds->lpData), cds->cbData);
            return true;
        }
        case ParamKind::kWindowPos: {
            const auto* pos = reinterpret_cast<const WINDOWPOS*>(lparam);
            if (pos == nullptr) return false;
            frame->data = EncodeWindowPos(*pos);
            return true;
        }
        case ParamKind::kHelpInfo: {
            const auto* help = reinterpret_cast<const HELPINFO*>(lparam);
            if (help == nullptr) return false;
            frame->data = Words({help->cbSize, static_cast<uint32_t>(help->iContextType),
                                 static_cast<uint32_t>(help->iCtrlId), help->hItemHandle,
                                 static_cast<uint32_t>(help->dwContextId),
                                 static_cast<uint32_t>(help->MousePos.x),
                                 static_cast<uint32_t>(help->MousePos.y)});
            return true;
        }
        case ParamKind::kInspect: {
            const auto* request = reinterpret_cast<const std::string*>(lparam);
            if (request == nullptr || request->size() > kMaxFrameData) return false;
            frame->data = *request;
            return true;
        }
        default:
            return false;
    }
}

// Call it with the same parameters MarshalSent accepted: a null WINDOWPOS is refused there and not
// checked again here.
LRESULT UnmarshalAnswer(UINT message, WPARAM wparam, LPARAM lparam, LRESULT result,
                        std::string* data) {
    switch (ParamKindOf(message)) {
        case ParamKind::kTextOut: {
            char* out = reinterpret_cast<char*>(lparam);
            if (out == nullptr || wparam == 0) return 0;
            const std::string text = TextOf(*data);
            // Uses the caller's own size, not the capped one in the frame. With a buffer of 5 and
            // the reply "Cancel", n is 4, "Canc" is stored with its terminator, and a result of 6
            // is clamped to 4.
            const size_t n = std::min(text.size(), static_cast<size_t>(wparam) - 1);
            std::memcpy(out, text.data(), n);
            out[n] = '\0';
            data->clear();
            return std::clamp<LRESULT>(result, 0, static_cast<LRESULT>(n));
        }
        case ParamKind::kWindowPos:
            // A reply of the wrong length leaves the caller's structure as it was.
            DecodeWindowPos(*data, reinterpret_cast<WINDOWPOS*>(lparam));
            data->clear();
            return result;
        case ParamKind::kInspect:
            return result;  // the answer is the data
        default:
            data->clear();
            return result;
    }
}

bool RemoteParams::TakeSent(UINT message, uint32_t wparam, uint32_t lparam, std::string data) {
    kind_ = ParamKindOf(message);
    wparam_ = wparam;
    // Sign-extended, so that a -1 sent as 0xFFFFFFFF arrives as -1 and not as 4294967295; wparam
    // is widened without a sign.
    lparam_ = static_cast<LPARAM>(static_cast<int32_t>(lparam));
    data_ = std::move(data);
    switch (kind_) {
        case ParamKind::kNumbers:
            return true;
        case ParamKind::kTimerProc:
            lparam_ = 0;
            return true;
        case ParamKind::kTextIn:
            data_ = TextOf(data_);
            // Points into data_, so the object must outlive the window procedure's call and data_
            // must not change meanwhile.
            lparam_ = reinterpret_cast<LPARAM>(data_.c_str());
            return true;
        case ParamKind::kTextOut:
            // The window fills a buffer here, of the size asked (within a
            // frame), and its text goes back.
            data_.assign(std::min<size_t>(wparam, kMaxFrameData), '\0');
            // The size is capped again on this side, whatever the frame asked for, so the window
            // is told the true length of the buffer it fills.
            wparam_ = data_.size();
            lparam_ = data_.empty() ? 0 : reinterpret_cast<LPARAM>(data_.data());
            return true;
        case ParamKind::kCopyData:
            // The first 4 bytes are dwData and the rest is the block: 10 bytes give cbData 6,
            // exactly 4 give an empty block with a null pointer, and fewer are refused.
            if (data_.size() < 4) return false;
            copy_data_.dwData = le::Get32(reinterpret_cast<const uint8_t*>(data_.data()));
            copy_data_.cbData = static_cast<DWORD>(data_.size() - 4);
            copy_data_.lpData = copy_data_.cbData != 0 ? data_.data() + 4 : nullptr;
            lparam_ = reinterpret_cast<LPARAM>(&copy_data_);
            return true;
        case ParamKind::kWindowPos:
            if (!DecodeWindowPos(data_, &pos_)) return false;
            lparam_ = reinterpret_cast<LPARAM>(&pos_);
            return true;
        case ParamKind::kHelpInfo: {
            Record w;
            if (!TakeWords(data_, w)) return false;
            // The sender's cbSize in w[0] is ignored; the window gets the size of the structure as
            // this process lays it out.
            help_ = HELPINFO{sizeof(HELPINFO),
                             static_cast<int>(w[1]),
                             static_cast<int>(w[2]),
                             w[3],
                             w[4],
                             {static_cast<int32_t>(w[5]), static_cast<int32_t>(w[6])}};
            lparam_ = reinterpret_cast<LPARAM>(&help_);
            return true;
        }
        case ParamKind::kInspect:
            // Here lParam is the address of the std::string itself, not of its characters,
            // matching what MarshalSent reads.
            lparam_ = reinterpret_cast<LPARAM>(&data_);
            return true;
        default:
            return false;
    }
}

bool RemoteParams::TakePosted(UINT message, uint32_t wparam, uint32_t lparam) {
    kind_ = ParamKindOf(message);
    // Checked here as well as by whoever posts: a kind that needs data has none in a posted
    // message, so its lParam would be a foreign number used as a pointer.
    if (!Postable(message)) return false;
    wparam_ = wparam;
    lparam_ =
        kind_ == ParamKind::kTimerProc ? 0 : static_cast<LPARAM>(static_cast<int32_t>(lparam));
    return true;
}

// Call it after the window procedure has returned, since it reads the buffer or WINDOWPOS the
// procedure may have changed. Kinds that only carry data in answer with an empty string.
std::string RemoteParams::AnswerData(std::string&& reply_data) const {
    switch (kind_) {
        case ParamKind::kTextOut:
            return TextOf(data_);
        case ParamKind::kWindowPos:
            return EncodeWindowPos(pos_);
        case ParamKind::kInspect:
            // An inspection answer too large for a frame is replaced by an empty one, not cut.
            return reply_data.size() <= kMaxFrameData ? std::move(reply_data) : std::string();
        default:
            return std::string();
    }
}

}  // namespace mirel::desktop
