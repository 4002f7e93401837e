// Desktop frames as a peer process writes them to a program's desktop
// socket (one SOCK_SEQPACKET record each), delivered to real windows of a
// running desktop: a window on DefWindowProc, a window whose procedure
// takes every pointer a message promises to its full size (as the
// programs' handlers do), a dialog with a control of every kind and a
// property sheet with a page, all on this thread, which runs their message
// loop. Also the window list inside a kWindowList.
//
// Input: byte 0, then the record. Byte 0: bits 0-1 how often the record is
// written (1, 4, 64 or 512 times), bit 2 the peer reads nothing that comes
// back on its connection, bit 3 the window field of a record that decodes
// stands as it is; without it, it picks one of the windows above (its value
// modulo their count), so every mutation reaches a real window.
//
// Checked: a record that decodes encodes back to the same bytes; a window
// list that decodes comes back the same through AppendWindowRecord; after
// the records, a message posted behind them on a connection of the peer is
// dispatched (the program took them and runs on), and a new connection's
// window-list request is answered (no peer holds up the reading thread).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/desktop/desktop_frame.h"
#include "platform/desktop/desktop_link.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/dialog.h"
#include "platform/desktop/remote_message.h"
#include "platform/desktop/window.h"

using namespace mirel::desktop;

namespace {

constexpr UINT kBarrier = WM_APP + 0x55;  // posted behind the fuzzed records, numbered
constexpr uintptr_t kWatchdog = 0x7E57;   // wakes the loop while it waits
WPARAM g_barrier = 0;                     // the number of the last barrier dispatched
volatile size_t g_touched = 0;            // keeps the reads of ContractProc

// Takes each pointer parameter of a message from another process to the
// size its message promises: a pointer at anything else is a finding.
LRESULT ContractProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    if (message == kBarrier) {
        g_barrier = w;
        return 0;
    }
    if (message == WM_TIMER && w == kWatchdog) return 0;
    if (message == WM_CLOSE || message == WM_DESTROY || message == WM_NCDESTROY) return 0;
    size_t touched = 0;
    LRESULT own = -1;  // the procedure's own answer; -1: DefWindowProc's
    switch (ParamKindOf(message)) {
        case ParamKind::kTextIn:
            if (l != 0) touched += std::strlen(reinterpret_cast<const char*>(l));
            break;
        case ParamKind::kTextOut:
            own = 0;
            if (l != 0 && w != 0) {
                std::memset(reinterpret_cast<char*>(l), 'g', w - 1);
                reinterpret_cast<char*>(l)[w - 1] = '\0';
                own = static_cast<LRESULT>(w - 1);
            }
            break;
        case ParamKind::kCopyData: {
            auto* cds = reinterpret_cast<COPYDATASTRUCT*>(l);
            const auto* bytes = static_cast<const unsigned char*>(cds->lpData);
            for (DWORD i = 0; i < cds->cbData; ++i) touched += bytes[i];
            cds->cbData = 0;  // as the agent's handler does
            own = 1;
            break;
        }
        case ParamKind::kWindowPos: {
            WINDOWPOS pos;
            std::memcpy(&pos, reinterpret_cast<const void*>(l), sizeof pos);
            pos.flags ^= SWP_NOZORDER;
            std::memcpy(reinterpret_cast<void*>(l), &pos, sizeof pos);
            break;
        }
        case ParamKind::kHelpInfo: {
            HELPINFO help;
            std::memcpy(&help, reinterpret_cast<const void*>(l), sizeof help);
            touched += help.cbSize + static_cast<size_t>(help.iCtrlId);
            own = 1;
            break;
        }
        case ParamKind::kInspect:
            touched += reinterpret_cast<const std::string*>(l)->size();
            break;
        default:
            break;
    }
    g_touched = touched;
    return own >= 0 ? own : DefWindowProcA(hwnd, message, w, l);
}

DialogTemplate EveryControl(const char* caption) {
    return DialogTemplate{caption,
                          {{100, ControlKind::kStatic, "static"},
                           {101, ControlKind::kGroupBox, "group"},
                           {102, ControlKind::kEdit, "edit"},
                           {103, ControlKind::kComboBox, ""},
                           {104, ControlKind::kCheckBox, "check"},
                           {105, ControlKind::kRadioButton, "radio", kCtlGroup},
                           {106, ControlKind::kPushButton, "button"},
                           {107, ControlKind::kSlider, ""},
                           {108, ControlKind::kListBox, ""},
                           {109, ControlKind::kPicture, "", 0, 138},
                           {110, ControlKind::kTooltip, "tip"},
                           {111, ControlKind::kEdit, "1234", kCtlDigitsOnly | kCtlMasked},
                           {IDOK, ControlKind::kPushButton, "OK"},
                           {IDCANCEL, ControlKind::kPushButton, "Cancel"}}};
}

// The running desktop of this process: its windows, made again when a
// record has destroyed one.
class Desktop {
  public:
    Desktop() {
        mirel::fuzz::UsePrivateEnvironment();
        WNDCLASSA wc{};
        wc.lpfnWndProc = DefWindowProcA;
        wc.lpszClassName = "FuzzPlain";
        RegisterClassA(&wc);
        wc.lpfnWndProc = ContractProc;
        wc.lpszClassName = "FuzzContract";
        RegisterClassA(&wc);
        slot_ = OwnSlot();
        MIREL_FUZZ_CHECK(slot_ != 0);
        Make();
    }

    // The windows a record's window field may name, in a fixed order.
    const std::vector<HWND>& Windows() {
        Make();
        return windows_;
    }
    HWND Contract() const { return contract_; }
    uint32_t Slot() const { return slot_; }

  private:
    void Make() {
        if (!IsWindow(plain_)) {
            plain_ = CreateWindowExA(0, "FuzzPlain", "plain", WS_OVERLAPPED, 0, 0, 10, 10, 0,
                                     nullptr, nullptr, nullptr);
        }
        if (!IsWindow(contract_)) {
            contract_ = CreateWindowExA(0, "FuzzContract", "contract", WS_OVERLAPPED, 0, 0, 10, 10,
                                        0, nullptr, nullptr, nullptr);
            SetTimer(contract_, kWatchdog, 20, nullptr);
        }
        if (dialog_ == nullptr || !IsWindow(dialog_->GetSafeHwnd())) {
            dialog_.reset();
            dialog_ = std::make_unique<Dialog>(EveryControl("Fuzz dialog"));
            dialog_->Create();
        }
        if (sheet_ == nullptr || !IsWindow(sheet_->GetSafeHwnd())) {
            sheet_.reset();
            page_ = std::make_unique<PropertyPage>(EveryControl("Fuzz page"));
            sheet_ = std::make_unique<PropertySheet>("Fuzz sheet");
            sheet_->AddPage(page_.get());
            sheet_->Create();
        }
        MIREL_FUZZ_CHECK(plain_ != 0 && contract_ != 0 && dialog_->GetSafeHwnd() != 0 &&
                         sheet_->GetSafeHwnd() != 0);
        windows_ = {plain_, contract_, dialog_->GetSafeHwnd(), sheet_->GetSafeHwnd()};
        for (const Control& c : dialog_->Controls()) windows_.push_back(c.hwnd);
        for (const Control& c : page_->Controls()) windows_.push_back(c.hwnd);
    }

    uint32_t slot_ = 0;
    HWND plain_ = 0;
    HWND contract_ = 0;
    std::unique_ptr<Dialog> dialog_;
    std::unique_ptr<PropertyPage> page_;
    std::unique_ptr<PropertySheet> sheet_;
    std::vector<HWND> windows_;
};

std::string DesktopDir() {
    return std::string(std::getenv("MIREL_PIPE_DIR")) + "/desktop";
}

// Runs this thread's message loop until done() holds; false when it does
// not within the patience.
template <typename Done>
bool Pump(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    MSG msg;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        // A peer's WM_QUIT ends no loop here: the fuzzed program runs on.
        if (GetMessageA(&msg, 0, 0, 0) || msg.message != WM_QUIT) RunMessage(&msg);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
    if (input_size < 1) return 0;
    const uint8_t mode = input[0];
    const uint8_t* data = input + 1;
    const size_t size = input_size - 1;

    Frame frame;
    const bool decodes = DecodeFrame(data, size, &frame);
    if (decodes) {
        std::vector<uint8_t> again;
        MIREL_FUZZ_CHECK(EncodeFrame(frame, &again));
        MIREL_FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data));
    }
    // Every record is also tried as the data of a window list, framed or not.
    const std::string list =
        decodes ? frame.data : std::string(reinterpret_cast<const char*>(data), size);
    std::vector<WindowRecord> records;
    if (DecodeWindowList(list, &records)) {
        std::string again;
        for (const WindowRecord& r : records) AppendWindowRecord(r, &again);
        MIREL_FUZZ_CHECK(again == list);
    }

    static Desktop* desktop = new Desktop;  // lives until the process ends
    std::vector<uint8_t> record(data, data + size);
    if (decodes) {
        const std::vector<HWND>& windows = desktop->Windows();
        if ((mode & 8) == 0) {
            frame.hwnd = windows[frame.hwnd % windows.size()];
            MIREL_FUZZ_CHECK(EncodeFrame(frame, &record));
        }
    }
    static const size_t kTimes[] = {1, 4, 64, 512};
    const size_t times = kTimes[mode & 3];
    const bool reads = (mode & 4) == 0;
    testing::RawPeer peer(DesktopDir(), desktop->Slot());
    MIREL_FUZZ_CHECK(peer.Connected());
    for (size_t i = 0; i < times && !peer.Closed(); ++i) {
        while (!peer.Write(record.data(), record.size()) && !peer.Closed()) {
            if (reads) peer.Drain();
            MIREL_FUZZ_CHECK(
                mirel::fuzz::WaitFor([&] { return peer.Writable() || peer.Closed(); }));
        }
        if (reads) peer.Drain();
    }
    // A numbered barrier posted behind the records on their connection is
    // dispatched once they were taken. The program closes the connection on
    // a record that does not decode, and may drop a peer that reads nothing,
    // losing what came after: then the barrier goes on a new connection, once
    // the old one is closed (all it took is with the windows by then).
    static WPARAM number = 0;
    const Frame barrier = testing::PostedFrame(desktop->Contract(), kBarrier, ++number);
    const auto arrived = [] { return g_barrier == number; };
    bool written = false;
    if (decodes) {
        MIREL_FUZZ_CHECK(mirel::fuzz::WaitFor([&] { return peer.Writable() || peer.Closed(); }));
        written = !peer.Closed() && peer.Write(barrier);
    }
    if (written) MIREL_FUZZ_CHECK(Pump([&] { return arrived() || peer.Closed(); }));
    if (!arrived()) {
        MIREL_FUZZ_CHECK(mirel::fuzz::WaitFor([&] { return peer.Closed(); }));
        testing::RawPeer next(DesktopDir(), desktop->Slot());
        MIREL_FUZZ_CHECK(next.Write(barrier));
    }
    MIREL_FUZZ_CHECK(Pump(arrived));
    std::vector<WindowRecord> windows;
    MIREL_FUZZ_CHECK(DesktopLink::ListSlot(DesktopDir(), desktop->Slot(), &windows) ==
                     DesktopLink::Listing::kListed);
    return 0;
}
