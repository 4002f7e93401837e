/*
 * Runs a softphone protocol behind a window on a thread of its own, which other threads can drive
 * and watch. Start waits until the window exists; ThreadMain then pumps messages into Proc, which
 * passes them to the protocol, and the protocol reports back through Discovered, Record and
 * Violation. Work from other threads is queued by Later and run by the window's thread, and
 * RunOnPeer also waits for its result. The mutex guards the queue, the window, the client and the
 * records, while queued functions and callbacks run without it, since they may take it themselves.
 */
#include "sim/softphones/scripted_softphone.h"

#include <cstdio>

#include "platform/clock/clock.h"
#include "platform/desktop/window.h"
#include "platform/win32/pipe_path.h"

namespace mirel::sim {

namespace {

// Private message of the peer's window: run the functions queued by Later.
constexpr const char* kRunMessage = "MirelScriptedSoftphone.Run";

}  // namespace

ScriptedSoftphone::~ScriptedSoftphone() {
    // A std::thread destroyed while still joinable would end the program.
    Stop();
}

bool ScriptedSoftphone::Start(const std::string& protocol, const PeerOptions& options,
                              std::string& error) {
    // A thread that has finished stays joinable until it is joined, so even a peer whose window
    // was closed needs Stop before the next Start.
    if (thread_.joinable()) {
        error = "the peer runs already";
        return false;
    }
    protocol_ = MakeSoftphoneProtocol(protocol);
    if (protocol_ == nullptr) {
        error = "no softphone protocol " + protocol;
        return false;
    }
    options_ = options;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The records of an earlier run can be read after Stop, up to this point.
        events_.clear();
        violations_.clear();
        client_ = 0;
        quit_ = false;
    }
    std::string thread_error;
    bool done = false;
    thread_ = std::thread(&ScriptedSoftphone::ThreadMain, this, &thread_error, &done);
    std::unique_lock<std::mutex> lock(mutex_);
    // The thread writes to thread_error and done, which live in this stack frame, so Start must
    // not return before done is set.
    cv_.wait(lock, [&] { return done; });
    if (window_ == 0) {
        lock.unlock();
        thread_.join();
        error = thread_error;
        return false;
    }
    return true;
}

void ScriptedSoftphone::ThreadMain(std::string* error, bool* done) {
    // Both registrations come before the window, because creating it already sends messages
    // through Proc, which compares against these numbers.
    protocol_->Setup();
    run_message_ = RegisterWindowMessageA(kRunMessage);
    WNDCLASSA wc{};
    wc.lpfnWndProc = StaticProc;
    wc.lpszClassName = protocol_->WindowClass();
    RegisterClassA(&wc);  // a second peer of the process finds it registered
    // The last argument carries this object to StaticProc, which receives it with WM_NCCREATE.
    const HWND hwnd = CreateWindowExA(0, protocol_->WindowClass(), options_.title.c_str(),
                                      WS_OVERLAPPED, 0, 0, 10, 10, 0, nullptr, nullptr, this);
    // Read at once, before another call can overwrite the thread's last error.
    const DWORD failure = hwnd == 0 ? GetLastError() : ERROR_SUCCESS;
    // What the protocol serves beside its window (TelTel's socket) is there
    // once Start returns: a program that says it is ready, and takes its
    // files away at an ending signal from then on, finds them there.
    if (hwnd != 0) protocol_->Started(*this);
    std::string why;
    if (hwnd == 0) {
        // Most often the folders the desktop lives in.
        why = win32::DesktopDirectoryProblem();
        why = why.empty() ? "error " + std::to_string(failure)
                          : why + ": name a folder of your own in MIREL_PIPE_DIR";
    }
    size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        window_ = hwnd;
        if (hwnd == 0) *error = "cannot create the peer's window: " + why;
        *done = true;
        // Counted under the same lock that publishes window_. A function queued earlier gets its
        // run message from the loop below, and a later one sees the window and posts its own, so
        // none is missed or posted twice.
        waiting = later_.size();
    }
    // Functions queued before the window was there get their run messages now.
    for (size_t i = 0; hwnd != 0 && i < waiting; ++i) PostMessageA(hwnd, run_message_, 0, 0);
    cv_.notify_all();
    if (hwnd == 0) return;
    // The loop ends on the WM_QUIT that Proc posts when the window is destroyed.
    MSG msg;
    while (GetMessageA(&msg, 0, 0, 0)) DispatchMessageA(&msg);
    protocol_->Stopped();
    std::deque<std::function<void()>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clearing the window and taking the queue in one step lets the leftover functions see
        // that the peer is gone when they run below.
        window_ = 0;
        left.swap(later_);
    }
    for (auto& fn : left) fn();  // waiters learn that the peer is gone
    cv_.notify_all();
}

// Closes by message because only the thread that created a window can destroy it. Run messages
// posted earlier are handled first. It must not be called on the peer's own thread, which would
// then join itself.
void ScriptedSoftphone::Stop() {
    if (!thread_.joinable()) return;
    const HWND hwnd = Window();
    if (hwnd != 0) PostMessageA(hwnd, WM_CLOSE, 0, 0);
    thread_.join();
}

LRESULT ScriptedSoftphone::StaticProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* cs = reinterpret_cast<const CREATESTRUCTA*>(lparam);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<intptr_t>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<ScriptedSoftphone*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    // Some messages, such as WM_GETMINMAXINFO, arrive before WM_NCCREATE, when no object is stored
    // yet.
    if (self == nullptr) return DefWindowProcA(hwnd, message, wparam, lparam);
    return self->Proc(hwnd, message, wparam, lparam);
}

LRESULT ScriptedSoftphone::Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_COPYDATA) {
        if (lparam == 0) return 0;
        return protocol_->OnCopyData(*this, static_cast<HWND>(wparam),
                                     *reinterpret_cast<const COPYDATASTRUCT*>(lparam));
    }
    // The test for 0 keeps a failed registration from turning WM_NULL into a run message.
    if (message == run_message_ && run_message_ != 0) {
        // One function per run message: each runs in its place among the
        // messages posted to the peer, never ahead of one posted before it.
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (later_.empty()) return 0;
            // Taken out under the lock but called after it: the function may call Record or
            // Client, and locking this mutex twice on one thread would hang.
            fn = std::move(later_.front());
            later_.pop_front();
        }
        fn();
        return 0;
    }
    if (message == WM_CLOSE) {
        // Destroying the window sends WM_DESTROY, which posts the quit message that lets
        // ThreadMain leave its loop and clean up.
        DestroyWindow(hwnd);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    LRESULT result = 0;
    // InSendMessage answers for the message being handled now, so it is asked here and passed
    // along as the sent flag.
    if (protocol_->OnMessage(*this, message, wparam, lparam, InSendMessage() != FALSE, &result)) {
        return result;
    }
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

// Functions run in the order they were queued. Without a window nothing is posted here; ThreadMain
// does it once the window is there.
void ScriptedSoftphone::Later(std::function<void()> fn) {
    HWND hwnd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        later_.push_back(std::move(fn));
        hwnd = window_;
    }
    if (hwnd != 0) PostMessageA(hwnd, run_message_, 0, 0);
}

void ScriptedSoftphone::Discovered(HWND client, bool sent,
                                   std::function<void(uint32_t status)> attach) {
    PeerEvent event;
    event.kind = PeerEvent::kDiscover;
    event.text = sent ? "sent" : "posted";
    event.from = client;
    // The client is stored before the answer is queued, because the protocol's Attach looks it up
    // to know whom to answer.
    SetClient(client);
    // The status is fixed now, so a SetAnswer that comes later does not change an answer already
    // queued. Without one the registration is only recorded.
    if (const std::optional<uint32_t> answer = Answer()) {
        // Answered after the handler, as a softphone does from its own loop.
        AnswerLater([attach, status = *answer] { attach(status); });
    }
    Record(event);
}

void ScriptedSoftphone::AnswerLater(std::function<void()> fn) {
    Later([this, fn = std::move(fn)] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Checked when the function runs, not when it is queued: the peer may have quit or
            // stopped in between, and then the answer is dropped.
            if (window_ == 0 || quit_) return;
        }
        fn();
    });
}

void ScriptedSoftphone::Answered(const std::string& text, bool keepAlive) {
    if (onAnswer) onAnswer(text, keepAlive);
}

// Blocks until the function has run on the peer's thread. Calling it from that thread, for
// instance in onEvent, would wait for a message that only the waiting thread can handle.
bool ScriptedSoftphone::RunOnPeer(const std::function<bool(std::string&)>& fn, std::string& error) {
    struct Outcome {
        bool done = false;
        bool ok = false;
        std::string error;
    };
    auto outcome = std::make_shared<Outcome>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (window_ == 0) {
            error = "the peer does not run";
            return false;
        }
    }
    Later([this, fn, outcome] {
        std::string e;
        bool ok = false;
        bool alive;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // False when ThreadMain runs the leftover functions at its end; fn is then skipped and
            // the caller gets an error.
            alive = window_ != 0;
        }
        if (alive) {
            ok = fn(e);
        } else {
            e = "the peer has stopped";
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            outcome->done = true;
            outcome->ok = ok;
            outcome->error = e;
        }
        cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return outcome->done; });
    if (!outcome->ok) error = outcome->error;
    return outcome->ok;
}

void ScriptedSoftphone::HandleArrived() {
    std::string error;
    // An empty function takes its place in the queue, so when it has run, the messages posted to
    // the peer before it have been handled.
    RunOnPeer([](std::string&) { return true; }, error);
}

bool ScriptedSoftphone::Running() const {
    return Window() != 0;
}

HWND ScriptedSoftphone::Window() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return window_;
}

HWND ScriptedSoftphone::Client() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_;
}

void ScriptedSoftphone::SetClient(HWND client) {
    std::lock_guard<std::mutex> lock(mutex_);
    client_ = client;
}

bool ScriptedSoftphone::Attach(uint32_t status, std::string& error) {
    return RunOnPeer([this, status](std::string& e) { return protocol_->Attach(*this, status, e); },
                     error);
}

bool ScriptedSoftphone::Announce() {
    std::string error;
    return RunOnPeer([this](std::string&) { return protocol_->Announce(*this); }, error);
}

bool ScriptedSoftphone::Send(const std::string& text, std::string& error) {
    return RunOnPeer([this, text](std::string& e) { return protocol_->Notify(*this, text, e); },
                     error);
}

// Returns kNone also when the peer does not run. The lambda may hold references to said and word
// because RunOnPeer waits for it.
QuitWord ScriptedSoftphone::Quit(std::string& said) {
    std::string error;
    QuitWord word = QuitWord::kNone;
    RunOnPeer(
        [this, &said, &word](std::string&) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Set before the protocol says its goodbye, so answers still queued by AnswerLater
                // are dropped. It stays set until the next Start.
                quit_ = true;
            }
            word = protocol_->Quit(*this, said);
            return true;
        },
        error);
    return word;
}

void ScriptedSoftphone::AttachLater(uint32_t status) {
    Later([this, status] {
        std::string error;
        // No caller waits for the result, so a failure becomes a violation. The Running test keeps
        // a function left over from a stopped peer from attaching.
        if (Running() && !protocol_->Attach(*this, status, error)) {
            Violation("attach failed: " + error);
        }
    });
}

void ScriptedSoftphone::SendLater(const std::string& text) {
    // The text is captured by copy, since the caller's string may be gone when this runs.
    Later([this, text] {
        std::string error;
        if (Running() && !protocol_->Notify(*this, text, error)) {
            Violation("send failed: " + error);
        }
    });
}

void ScriptedSoftphone::SetAnswer(std::optional<uint32_t> status) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.answer = status;
}

void ScriptedSoftphone::SetSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.silent = silent;
}

bool ScriptedSoftphone::Silent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_.silent;
}

bool ScriptedSoftphone::StartupAnswers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_.startupAnswers;
}

std::optional<uint32_t> ScriptedSoftphone::Answer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_.answer;
}

void ScriptedSoftphone::Record(PeerEvent event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        // Only commands go to the capture file, appended one after another. Writing under the lock
        // keeps the file in the order of the list.
        if (event.kind == PeerEvent::kCommand && !options_.capture.empty()) {
            if (std::FILE* f = std::fopen(options_.capture.c_str(), "ab")) {
                uint8_t head[8];
                const uint32_t size = static_cast<uint32_t>(event.bytes.size());
                for (int i = 0; i < 4; ++i) {
                    // Event code, then byte count, both little-endian: event 19 with 15 bytes
                    // starts 13 00 00 00 0F 00 00 00.
                    head[i] = static_cast<uint8_t>(event.data >> (8 * i));
                    head[4 + i] = static_cast<uint8_t>(size >> (8 * i));
                }
                std::fwrite(head, 1, sizeof head, f);
                std::fwrite(event.bytes.data(), 1, event.bytes.size(), f);
                std::fclose(f);
            }
        }
    }
    cv_.notify_all();
    // Called after the lock is released, so the handler may read Events or Violations.
    if (onEvent) onEvent(event);
}

// Waiters are not woken here, because WaitFor looks at events only.
void ScriptedSoftphone::Violation(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        violations_.push_back(text);
    }
    if (onViolation) onViolation(text);
}

std::vector<PeerEvent> ScriptedSoftphone::Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

size_t ScriptedSoftphone::EventCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

std::vector<std::string> ScriptedSoftphone::Violations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return violations_;
}

bool ScriptedSoftphone::Matches(const std::string& pattern, const std::string& text) {
    // Iterative glob with one backtracking point.
    size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string::npos) {
            // On a mismatch the last star takes one more character and matching resumes behind it.
            // For 1*5 against 1455 the star first takes nothing, then 4, then 45, and the final 5
            // matches.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // What is left of the pattern after its trailing stars would need more text.
    return p == pattern.size();
}

// The index counts from the start of the list, so a search for the next match starts at the result
// plus one. With from past the end the result is -1.
long ScriptedSoftphone::Find(PeerEvent::Kind kind, const std::string& pattern, size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = from; i < events_.size(); ++i) {
        if (events_[i].kind == kind && Matches(pattern, events_[i].text)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

long ScriptedSoftphone::WaitFor(PeerEvent::Kind kind, const std::string& pattern, size_t from,
                                int64_t deadline_ns) const {
    std::unique_lock<std::mutex> lock(mutex_);
    long found = -1;
    // Kept outside the predicate, so each wake-up looks only at events that were not compared
    // before.
    size_t next = from;
    mirel::clock::WaitUntil(lock, cv_, deadline_ns, [&] {
        for (; next < events_.size(); ++next) {
            if (events_[next].kind == kind && Matches(pattern, events_[next].text)) {
                // The index leaves through this variable; it stays -1 if the deadline passes
                // without a match.
                found = static_cast<long>(next);
                return true;
            }
        }
        return false;
    });
    return found;
}

}  // namespace mirel::sim
