#include "platform/desktop/window.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/desktop/desktop_link.h"
#include "platform/desktop/icon.h"
#include "platform/desktop/keyboard.h"
#include "platform/desktop/mouse.h"
#include "platform/desktop/remote_message.h"
#include "platform/win32/pipe_path.h"

namespace mirel::desktop {
namespace {

struct ThreadQueue;

// A sent message waiting for its window's thread.
struct Incoming {
    HWND hwnd = 0;
    UINT message = 0;
    WPARAM wparam = 0;
    LPARAM lparam = 0;
    bool remote = false;
    std::string data;                   // remote: the marshalled data
    std::shared_ptr<ThreadQueue> from;  // local: the waiting thread
    uint32_t reply_slot = 0;            // remote: where the answer goes; 0: nowhere
    uint32_t reply_thread = 0;
    uint32_t request_id = 0;
    uint64_t reply_life = 0;  // remote: the life of the process that asked
};

struct Reply {
    LRESULT result = 0;
    std::string data;
    bool no_window = false;  // the process has no such window
    bool ended = false;      // its connection ended first: no answer came
};

struct Timer {
    HWND hwnd;
    uintptr_t id;
    int64_t interval_ns;
    int64_t due_ns;
    TIMERPROC proc;
};

struct ThreadQueue {
    uint32_t id = 0;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<MSG> posted;
    std::deque<Incoming> sent;
    std::map<uint32_t, Reply> replies;
    std::map<uint32_t, uint64_t> pending_remote;  // request id -> connection, 0 until sent
    std::vector<Timer> timers;
    bool paint_due = false;  // a window of the thread may wait for a paint
    // The thread has ended: its windows are gone, and nothing is queued to
    // it any more (a message that comes is answered as for no window).
    bool closed = false;
    bool quit = false;
    int quit_code = 0;
};

struct Window {
    std::string class_name;
    std::string title;
    WNDPROC proc = nullptr;
    std::shared_ptr<ThreadQueue> owner;
    HWND parent = 0;
    DWORD style = 0;
    bool visible = false;
    bool iconic = false;
    bool enabled = true;
    int x = 0;  // in the parent's client area, or on the screen; as given
    int y = 0;
    int width = 0;  // as given at creation or by SetWindowPos
    int height = 0;
    HWND owner_window = 0;  // of a top-level window (GWLP_HWNDPARENT)
    intptr_t user_data = 0;
    intptr_t id = 0;
    bool needs_paint = false;
    bool erase = false;
    HICON icon_big = 0;
    HICON icon_small = 0;
    std::vector<std::string> drawn;  // since the background was last erased
};

struct ClassInfo {
    std::string name;
    WNDPROC proc;
    UINT style;
};

std::string Lower(const char* s) {
    std::string out = s != nullptr ? s : "";
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

class Desktop {
  public:
    static Desktop& Get() {
        static Desktop* d = new Desktop;  // lives until the process ends
        return *d;
    }

    std::mutex mutex;
    std::map<HWND, Window> windows;
    std::map<std::string, ClassInfo> classes;
    std::map<uint32_t, std::weak_ptr<ThreadQueue>> threads;
    std::map<std::string, UINT> messages;
    std::vector<HWND> order;   // creation order, for enumeration
    uint32_t next_window = 0;  // 0 until the first window: then the link's first
    uint32_t next_thread = 1;
    std::atomic<uint32_t> next_request{1};
    ATOM next_atom = 0xC000;
    Inspector inspector = nullptr;
    DesktopLink link;
    // Set once the link has started, under link_mutex_; read by any thread
    // without it (a thread that sees it set sees the link's slot and folder).
    std::atomic<bool> link_started{false};
    // Messages sent to another process whose answer was given up on, by
    // request id: that process is hung until it answers one or ends. Under
    // given_up_mutex, taken last (a thread's queue lock may be held).
    struct GivenUp {
        uint32_t slot;
        uint64_t connection;
    };
    std::mutex given_up_mutex;
    std::map<uint32_t, GivenUp> given_up;

    // Whether the process behind slot still owes an answer given up on.
    bool Hung(uint32_t slot) {
        std::lock_guard<std::mutex> lock(given_up_mutex);
        for (const auto& [request, g] : given_up)
            if (g.slot == slot) return true;
        return false;
    }
    void Owed(uint32_t request, const GivenUp& to) {
        std::lock_guard<std::mutex> lock(given_up_mutex);
        given_up[request] = to;
    }
    void Answered(uint32_t request) {
        std::lock_guard<std::mutex> lock(given_up_mutex);
        given_up.erase(request);
    }

    // The link, started on first need; 0 when the desktop is unusable.
    uint32_t EnsureSlot() {
        std::lock_guard<std::mutex> lock(link_mutex_);
        if (!link_started) {
            DWORD error = 0;
            link_started = link.Start(
                [this](Frame&& f) { OnFrame(std::move(f)); }, [this] { return ListData(); },
                [this](uint32_t, uint64_t connection) { OnPeerGone(connection); }, &error);
            if (!link_started) SetLastError(error);
        }
        return link_started ? link.Slot() : 0;
    }
    bool IsLocal(HWND hwnd) { return link_started && (hwnd >> 16) == link.Slot(); }

    std::shared_ptr<ThreadQueue> Thread(uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = threads.find(id);
        return it == threads.end() ? nullptr : it->second.lock();
    }

    // The window of this process, or for HWND_BROADCAST each of its
    // top-level windows, with the thread that owns it.
    std::vector<std::pair<HWND, std::shared_ptr<ThreadQueue>>> Targets(HWND hwnd);

    void OnFrame(Frame&& f);
    // This process's windows as window records, in creation order, as many
    // as a window list holds (kMaxWindowFileRecords bytes).
    std::string ListData();
    void OnPeerGone(uint64_t connection);
    // Publishes this process's windows as they stand now, for the others to
    // list while it cannot answer (stopped): called after each change a
    // listing shows, with no lock of the desktop held.
    void PublishWindows();

  private:
    std::mutex link_mutex_;
    // Taken around a publication, before the desktop's lock: the last one
    // written shows the windows as they stand.
    std::mutex publish_mutex_;
    std::string published_;  // what was last published
};

// Destroys the thread's windows when it ends, as the target does.
struct ThreadHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~ThreadHolder();
};

thread_local ThreadHolder t_thread;
// While a window procedure answers a sent message: where its answer data goes.
thread_local std::string* t_reply_data = nullptr;
// While a window procedure answers a message sent by another thread or process.
thread_local bool t_in_send = false;
// The thread's active window (one of its top-level windows), or 0.
thread_local HWND t_active = 0;

std::shared_ptr<ThreadQueue> Current() {
    if (t_thread.queue == nullptr) {
        auto q = std::make_shared<ThreadQueue>();
        Desktop& d = Desktop::Get();
        std::lock_guard<std::mutex> lock(d.mutex);
        q->id = d.next_thread++;
        d.threads[q->id] = q;
        t_thread.queue = q;
    }
    return t_thread.queue;
}

WNDPROC ProcOf(HWND hwnd) {
    Desktop& d = Desktop::Get();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.windows.find(hwnd);
    return it == d.windows.end() ? nullptr : it->second.proc;
}

LRESULT CallProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    WNDPROC proc = ProcOf(hwnd);
    return proc != nullptr ? proc(hwnd, message, wparam, lparam) : 0;
}

// Puts a posted message in a thread's queue and wakes the thread; false
// when the thread has ended.
bool QueuePosted(const std::shared_ptr<ThreadQueue>& q, const MSG& msg) {
    std::lock_guard<std::mutex> lock(q->mutex);
    if (q->closed) return false;
    q->posted.push_back(msg);
    q->cv.notify_all();
    return true;
}

// Puts a sent message in a thread's queue and wakes the thread; false,
// leaving in as it was, when the thread has ended (its windows are gone).
bool QueueSent(const std::shared_ptr<ThreadQueue>& q, Incoming& in) {
    std::lock_guard<std::mutex> lock(q->mutex);
    if (q->closed) return false;
    q->sent.push_back(std::move(in));
    q->cv.notify_all();
    return true;
}

// Runs a message sent to one of this thread's windows and answers it.
void RunIncoming(Incoming& in) {
    Reply reply;
    std::string* saved = t_reply_data;
    t_reply_data = &reply.data;
    const bool saved_in_send = t_in_send;
    t_in_send = true;
    RemoteParams remote;  // another process's message: its parameters, copied here
    if (!in.remote) {
        reply.result = CallProc(in.hwnd, in.message, in.wparam, in.lparam);
    } else if (remote.TakeSent(in.message, static_cast<uint32_t>(in.wparam),
                               static_cast<uint32_t>(in.lparam), std::move(in.data))) {
        reply.result = CallProc(in.hwnd, in.message, remote.wparam(), remote.lparam());
    }
    t_reply_data = saved;
    t_in_send = saved_in_send;
    if (in.remote) {
        if (in.reply_slot == 0) return;  // sent to every window: nobody waits for it
        Frame f;
        f.kind = FrameKind::kReply;
        f.target_thread = in.reply_thread;
        f.request_id = in.request_id;
        f.life = in.reply_life;
        f.result = static_cast<int32_t>(reply.result);
        f.data = remote.AnswerData(std::move(reply.data));
        Desktop::Get().link.SendTo(in.reply_slot, f);
        return;
    }
    std::lock_guard<std::mutex> lock(in.from->mutex);
    in.from->replies[in.request_id] = std::move(reply);
    in.from->cv.notify_all();
}

// Runs the first message sent to the thread of q, if one waits, with lock
// (q's, held on entry and on return) released meanwhile; false when none
// waits. Without tools, the tools' inspection requests are left waiting
// and the first other message is run.
bool RunNextSent(std::unique_lock<std::mutex>& lock, ThreadQueue& q, bool tools = true) {
    auto next = std::find_if(q.sent.begin(), q.sent.end(), [tools](const Incoming& in) {
        return tools || in.message != kInspectMessage;
    });
    if (next == q.sent.end()) return false;
    Incoming in = std::move(*next);
    q.sent.erase(next);
    lock.unlock();
    RunIncoming(in);
    lock.lock();
    return true;
}

// Waits for the answer to request, running sent messages meanwhile. With a
// deadline on platform/clock, false
// once it has passed: the request is given up (give_up runs under the
// queue's lock, so a late answer sees it given up), its answer dropped.
bool WaitReply(const std::shared_ptr<ThreadQueue>& q, uint32_t request, Reply* out,
               int64_t deadline_ns = mirel::clock::kForever,
               const std::function<void()>& give_up = nullptr) {
    std::unique_lock<std::mutex> lock(q->mutex);
    for (;;) {
        auto it = q->replies.find(request);
        if (it != q->replies.end()) {
            *out = std::move(it->second);
            q->replies.erase(it);
            q->pending_remote.erase(request);
            return true;
        }
        if (RunNextSent(lock, *q)) continue;
        if (deadline_ns == mirel::clock::kForever) {
            q->cv.wait(lock);
        } else if (!mirel::clock::WaitUntil(lock, q->cv, deadline_ns, [&] {
                       return q->replies.count(request) != 0 || !q->sent.empty();
                   })) {
            q->pending_remote.erase(request);
            if (give_up) give_up();
            return false;
        }
    }
}

// The windows of thread q that no other window of q holds (its top-level
// windows, and its children of other threads' windows), first made first:
// destroying them destroys all of q's windows.
std::vector<HWND> OutermostWindowsOf(const std::shared_ptr<ThreadQueue>& q) {
    Desktop& d = Desktop::Get();
    std::vector<HWND> outermost;
    std::lock_guard<std::mutex> lock(d.mutex);
    for (HWND h : d.order) {
        auto it = d.windows.find(h);
        if (it == d.windows.end() || it->second.owner != q) continue;
        auto parent = d.windows.find(it->second.parent);
        if (parent == d.windows.end() || parent->second.owner != q) outermost.push_back(h);
    }
    return outermost;
}

ThreadHolder::~ThreadHolder() {
    if (queue == nullptr) return;
    Desktop& d = Desktop::Get();
    // Every window the thread made goes with it, as on the target.
    for (HWND h : OutermostWindowsOf(queue)) DestroyWindow(h);
    std::deque<Incoming> left;
    {
        // From now on a message for the thread is answered at once, as one
        // for a window that is gone.
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->closed = true;
        left.swap(queue->sent);
    }
    for (Incoming& in : left) {  // their windows are gone: answered 0
        in.message = WM_NULL;
        RunIncoming(in);
    }
    // One that a window's end made meanwhile (a thread that ended makes no
    // more).
    for (HWND h : OutermostWindowsOf(queue)) DestroyWindow(h);
    std::lock_guard<std::mutex> lock(d.mutex);
    d.threads.erase(queue->id);
}

std::vector<std::pair<HWND, std::shared_ptr<ThreadQueue>>> Desktop::Targets(HWND hwnd) {
    std::vector<std::pair<HWND, std::shared_ptr<ThreadQueue>>> targets;
    std::lock_guard<std::mutex> lock(mutex);
    if (hwnd == HWND_BROADCAST) {
        for (HWND h : order) {
            auto it = windows.find(h);
            if (it != windows.end() && it->second.parent == 0)
                targets.emplace_back(h, it->second.owner);
        }
    } else if (auto it = windows.find(hwnd); it != windows.end()) {
        targets.emplace_back(hwnd, it->second.owner);
    }
    return targets;
}

void Desktop::OnFrame(Frame&& f) {
    if (f.kind == FrameKind::kReply || f.kind == FrameKind::kNoWindow) {
        auto q = Thread(f.target_thread);
        if (q == nullptr) {
            Answered(f.request_id);
            return;
        }
        std::lock_guard<std::mutex> lock(q->mutex);
        if (q->pending_remote.count(f.request_id) == 0) {  // not asked, or given up
            Answered(f.request_id);  // a late answer: its process answers again
            return;
        }
        q->replies[f.request_id] =
            Reply{f.result, std::move(f.data), f.kind == FrameKind::kNoWindow};
        q->cv.notify_all();
        return;
    }
    const auto targets = Targets(f.hwnd);
    if (f.kind == FrameKind::kPost) {
        RemoteParams remote;
        if (!remote.TakePosted(f.message, f.wparam, f.lparam)) return;
        for (const auto& [hwnd, owner] : targets)
            QueuePosted(owner, MSG{hwnd, f.message, remote.wparam(), remote.lparam(), 0, {0, 0}});
        return;
    }
    // A send to HWND_BROADCAST comes from a sender that does not wait for
    // this process (it could not answer then): it runs on each top-level
    // window, and no answer goes back.
    const bool answered = f.hwnd != HWND_BROADCAST;
    const auto no_window = [&] {  // said at once
        Frame r;
        r.kind = FrameKind::kNoWindow;
        r.target_thread = f.sender_thread;
        r.request_id = f.request_id;
        r.life = f.life;
        link.SendTo(f.sender_slot, r);
    };
    if (answered && targets.empty()) {
        no_window();
        return;
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        const auto& [hwnd, owner] = targets[i];
        Incoming in;
        in.hwnd = hwnd;
        in.message = f.message;
        in.wparam = f.wparam;
        in.lparam = static_cast<LPARAM>(static_cast<int32_t>(f.lparam));
        in.remote = true;
        in.data = i + 1 < targets.size() ? f.data : std::move(f.data);
        if (answered) {
            in.reply_slot = f.sender_slot;
            in.reply_thread = f.sender_thread;
            in.request_id = f.request_id;
            in.reply_life = f.life;
        }
        // Its thread ended after the window was found: the window is gone.
        if (!QueueSent(owner, in) && answered) no_window();
    }
}

std::string Desktop::ListData() {
    std::string data;
    std::lock_guard<std::mutex> lock(mutex);
    for (HWND h : order) {
        auto it = windows.find(h);
        if (it == windows.end()) continue;
        WindowRecord r;
        r.hwnd = h;
        r.parent = it->second.parent;
        r.flags = (it->second.visible ? kWindowVisible : 0) |
                  (it->second.enabled ? kWindowEnabled : 0) |
                  (it->second.iconic ? kWindowIconic : 0);
        r.thread = it->second.owner->id;
        r.class_name = it->second.class_name;
        r.title = it->second.title;
        const size_t before = data.size();
        AppendWindowRecord(r, &data);
        if (data.size() > kMaxWindowFileRecords) {
            data.resize(before);  // the windows that fit, the first made first
            break;
        }
    }
    return data;
}

void Desktop::PublishWindows() {
    if (!link_started) return;
    std::lock_guard<std::mutex> lock(publish_mutex_);
    std::string data = ListData();
    if (data == published_) return;
    if (link.PublishWindows(data)) published_ = std::move(data);
}

void Desktop::OnPeerGone(uint64_t connection) {
    std::vector<std::shared_ptr<ThreadQueue>> all;
    {
        std::lock_guard<std::mutex> lock(given_up_mutex);
        std::erase_if(given_up, [&](const auto& e) { return e.second.connection == connection; });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [id, w] : threads) {
            if (auto q = w.lock()) all.push_back(q);
        }
    }
    for (auto& q : all) {
        std::lock_guard<std::mutex> lock(q->mutex);
        for (auto& [request, c] : q->pending_remote) {
            if (c == connection && q->replies.count(request) == 0)
                q->replies[request] = Reply{0, {}, false, true};
        }
        q->cv.notify_all();
    }
}

// How long a send to another process may wait for its answer.
struct SendLimit {
    int64_t deadline_ns = mirel::clock::kForever;
    bool abort_if_hung = false;
};

// Why a message to a window of another process got no answer: the window
// has gone with its process (no live process holds its slot), or that
// process did not answer (it reads nothing).
DWORD NoAnswerError(HWND hwnd) {
    return DesktopLink::Held(Desktop::Get().link.Directory(), hwnd >> 16)
               ? ERROR_TIMEOUT
               : ERROR_INVALID_WINDOW_HANDLE;
}

// Sends a message carried as f (MarshalSent) to a window of another
// process. False with ERROR_INVALID_WINDOW_HANDLE when it is no window (its
// process has ended, before or while it was sent, or has no such window),
// with ERROR_TIMEOUT when the answer did not come within the limit, or the
// process is hung and the limit says not to wait for it. A message not
// waited for so is handed over all the same: it runs when that process
// takes its messages again, and its answer is dropped.
bool SendRemote(HWND hwnd, Frame& f, Reply* out, const SendLimit& limit = SendLimit{}) {
    *out = Reply{};
    Desktop& d = Desktop::Get();
    uint32_t own = d.EnsureSlot();
    if (own == 0) return true;
    auto q = Current();
    f.kind = FrameKind::kSend;
    f.hwnd = hwnd;
    f.sender_slot = own;
    f.sender_thread = q->id;
    f.request_id = d.next_request++;
    bool refused = false;
    if (limit.abort_if_hung && d.Hung(hwnd >> 16)) {
        // Asked by nobody, its answer is taken as a late one.
        const bool handed = d.link.SendTo(hwnd >> 16, f, &refused) != 0;
        SetLastError(handed    ? ERROR_TIMEOUT
                     : refused ? ERROR_NOT_ENOUGH_QUOTA
                               : NoAnswerError(hwnd));
        return false;
    }
    {
        // Asked before the frame leaves: the reply may come before SendTo
        // returns.
        std::lock_guard<std::mutex> lock(q->mutex);
        q->pending_remote[f.request_id] = 0;
    }
    const uint64_t connection = d.link.SendTo(hwnd >> 16, f, &refused);
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        if (connection == 0) {
            q->pending_remote.erase(f.request_id);
            if (refused) {  // it cannot be given more now (stopped that long)
                SetLastError(ERROR_NOT_ENOUGH_QUOTA);
                return false;
            }
            // Not reached: gone with its process, or not the same user's: 0
            // as before then.
            if (NoAnswerError(hwnd) != ERROR_INVALID_WINDOW_HANDLE) return true;
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        q->pending_remote[f.request_id] = connection;
    }
    // The answer is 0 once the connection the frame left on ends; it may
    // have ended already, before the request knew its connection.
    if (!d.link.Connected(connection)) {
        std::lock_guard<std::mutex> lock(q->mutex);
        if (q->replies.count(f.request_id) == 0)
            q->replies[f.request_id] = Reply{0, {}, false, true};
    }
    const uint32_t request = f.request_id;
    const auto owed = [&] { d.Owed(request, Desktop::GivenUp{hwnd >> 16, connection}); };
    if (WaitReply(q, request, out, limit.deadline_ns, owed)) {
        if (!out->no_window && !out->ended) return true;
        SetLastError(out->no_window ? ERROR_INVALID_WINDOW_HANDLE : NoAnswerError(hwnd));
        return false;
    }
    // The process may have ended meanwhile: nothing is owed then.
    if (!d.link.Connected(connection)) d.Answered(request);
    SetLastError(ERROR_TIMEOUT);
    return false;
}

// The thread that owns a window of this process; null for another
// process's window or one that is gone.
std::shared_ptr<ThreadQueue> LocalOwner(HWND hwnd) {
    Desktop& d = Desktop::Get();
    if (!d.IsLocal(hwnd)) return nullptr;
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.windows.find(hwnd);
    return it != d.windows.end() ? it->second.owner : nullptr;
}

bool SendLocal(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, Reply* out,
               int64_t deadline_ns);

// A message to a window: false (ERROR_TIMEOUT) when the answer of another
// process, or of another thread of this one, did not come within the limit.
bool Send(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, Reply* out,
          const SendLimit& limit) {
    Desktop& d = Desktop::Get();
    if (!d.IsLocal(hwnd)) {
        Frame f;
        if (!MarshalSent(message, wparam, lparam, &f)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            *out = Reply{};
            return true;
        }
        if (!SendRemote(hwnd, f, out, limit)) return false;
        out->result = UnmarshalAnswer(message, wparam, lparam, out->result, &out->data);
        return true;
    }
    return SendLocal(hwnd, message, wparam, lparam, out, limit.deadline_ns);
}

Reply Send(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    Reply r;
    Send(hwnd, message, wparam, lparam, &r, SendLimit{});
    return r;
}

// How long a window operation on another process's window (shown, placed,
// activated) waits for that process.
constexpr int64_t kOtherProcessOperationNs = 5'000'000'000;

// A window operation carried to the thread that owns hwnd, as a message:
// within this process as by SendMessage; another process is waited for
// kOtherProcessOperationNs at most, and not at all while it owes an answer
// (SMTO_ABORTIFHUNG): the operation is still done when it goes on.
LRESULT SendToOwner(HWND hwnd, UINT message, WPARAM wparam) {
    if (Desktop::Get().IsLocal(hwnd)) return SendMessageA(hwnd, message, wparam, 0);
    SendLimit limit;
    limit.deadline_ns = mirel::clock::NowNs() + kOtherProcessOperationNs;
    limit.abort_if_hung = true;
    Reply r;
    return Send(hwnd, message, wparam, 0, &r, limit) ? r.result : 0;
}

// A message to a window of this process; false with
// ERROR_INVALID_WINDOW_HANDLE when it has no such window. Another thread's
// answer is waited for until deadline_ns; a message it has not yet taken by
// then is taken back (false, ERROR_TIMEOUT), one it is handling is waited
// for to its end, as its parameters may point into this thread's memory.
bool SendLocal(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, Reply* out,
               int64_t deadline_ns) {
    *out = Reply{};
    const std::shared_ptr<ThreadQueue> owner = LocalOwner(hwnd);
    if (owner == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    auto q = Current();
    if (owner == q) {
        Reply& r = *out;
        std::string* saved = t_reply_data;
        t_reply_data = &r.data;
        const bool saved_in_send = t_in_send;
        t_in_send = false;
        r.result = CallProc(hwnd, message, wparam, lparam);
        t_in_send = saved_in_send;
        t_reply_data = saved;
        return true;
    }
    Incoming in;
    in.hwnd = hwnd;
    in.message = message;
    in.wparam = wparam;
    in.lparam = lparam;
    in.from = q;
    in.request_id = Desktop::Get().next_request++;
    uint32_t request = in.request_id;
    if (!QueueSent(owner, in)) {  // its thread ended after the window was found
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (WaitReply(q, request, out, deadline_ns)) return true;
    {
        std::lock_guard<std::mutex> lock(owner->mutex);
        for (auto it = owner->sent.begin(); it != owner->sent.end(); ++it) {
            if (!it->remote && it->from == q && it->request_id == request) {
                owner->sent.erase(it);
                SetLastError(ERROR_TIMEOUT);
                return false;
            }
        }
    }
    WaitReply(q, request, out);
    return true;
}

// The desktop directory: the link's once it is started, else the one the
// environment names now ("" and the error when there is none).
std::string DesktopDirectoryNow(DWORD* error = nullptr) {
    Desktop& d = Desktop::Get();
    if (d.link_started) return d.link.Directory();
    std::string dir;
    DWORD e = 0;
    if (win32::DesktopDirectory(&dir, &e)) return dir;
    if (error != nullptr) *error = e;
    return std::string();
}

// The windows of every process of the desktop, this one's first; those of a
// process that cannot answer now (stopped, or owing an earlier listing) as
// it last published them. With silent given, the slots of those processes
// go there instead, and their windows are left out: a broadcast reaches
// them with a frame of their own, and nobody waits for them.
std::vector<WindowRecord> AllWindows(std::vector<uint32_t>* silent = nullptr) {
    Desktop& d = Desktop::Get();
    std::vector<WindowRecord> all;
    uint32_t own = d.link_started ? d.link.Slot() : 0;
    if (own != 0) DecodeWindowList(d.ListData(), &all);
    const std::string dir = DesktopDirectoryNow();
    for (uint32_t slot : DesktopLink::Slots(dir)) {
        if (slot == own) continue;
        std::vector<WindowRecord> theirs;
        switch (DesktopLink::ListSlot(dir, slot, &theirs)) {
            case DesktopLink::Listing::kListed:
                all.insert(all.end(), theirs.begin(), theirs.end());
                break;
            case DesktopLink::Listing::kPublished:
            case DesktopLink::Listing::kNotAnswering:
                if (silent != nullptr) {
                    silent->push_back(slot);
                } else {
                    all.insert(all.end(), theirs.begin(), theirs.end());
                }
                break;
            case DesktopLink::Listing::kUnreachable:
                break;
        }
    }
    return all;
}

// Hands a message for HWND_BROADCAST to each process behind slots as one
// frame, which that process runs on each of its top-level windows once its
// reading thread takes it: a process that is stopped gets it too, and runs
// it when it goes on. Waits for none of them.
void ToEveryWindowOf(const std::vector<uint32_t>& slots, Frame& f) {
    Desktop& d = Desktop::Get();
    const uint32_t own = d.EnsureSlot();
    if (own == 0) return;
    f.hwnd = HWND_BROADCAST;
    f.sender_slot = own;
    for (uint32_t slot : slots) {
        if (slot != own) d.link.SendTo(slot, f);
    }
}

// A send to HWND_BROADCAST reaches the processes that cannot answer now as
// well, those that still owe an answer given up on too: nobody waits for
// them, and their answers are not asked for.
void SendToSilent(const std::vector<uint32_t>& slots, UINT message, WPARAM wparam, LPARAM lparam) {
    Frame f;
    if (slots.empty() || !MarshalSent(message, wparam, lparam, &f)) return;
    f.kind = FrameKind::kSend;
    ToEveryWindowOf(slots, f);
}

// A window of another process as its process reports it, or as it last
// published it when it cannot answer now.
bool RemoteRecord(HWND hwnd, WindowRecord* out) {
    std::vector<WindowRecord> theirs;
    if (hwnd == 0) return false;
    const DesktopLink::Listing listing =
        DesktopLink::ListSlot(DesktopDirectoryNow(), hwnd >> 16, &theirs);
    if (listing != DesktopLink::Listing::kListed && listing != DesktopLink::Listing::kPublished)
        return false;
    for (auto& r : theirs) {
        if (r.hwnd == hwnd) {
            *out = std::move(r);
            return true;
        }
    }
    return false;
}

// Called with the desktop's lock held: whether the window and every parent
// of it are visible.
bool SeenLocked(const Desktop& d, HWND hwnd) {
    for (int depth = 0; hwnd != 0 && depth < 64; ++depth) {
        auto it = d.windows.find(hwnd);
        if (it == d.windows.end() || !it->second.visible) return false;
        if (depth > 0 && it->second.iconic) return false;  // shows as its icon alone
        hwnd = it->second.parent;
    }
    return hwnd == 0;
}

// Called with the desktop's lock held: the window and its children that can
// be seen wait for a paint that erases.
void MarkForPaintLocked(Desktop& d, HWND hwnd) {
    for (HWND h : d.order) {
        HWND up = h;
        for (int depth = 0; up != 0 && up != hwnd && depth < 64; ++depth) {
            auto p = d.windows.find(up);
            up = p == d.windows.end() ? 0 : p->second.parent;
        }
        auto w = d.windows.find(h);
        if (up == hwnd && w != d.windows.end() && SeenLocked(d, h)) {
            w->second.needs_paint = true;
            w->second.erase = true;
        }
    }
}

void NotePaintDue(const std::shared_ptr<ThreadQueue>& q) {
    if (q == nullptr) return;
    std::lock_guard<std::mutex> lock(q->mutex);
    q->paint_due = true;
    q->cv.notify_all();
}

void SetVisibleLocked(HWND hwnd, bool visible) {
    Desktop& d = Desktop::Get();
    std::shared_ptr<ThreadQueue> owner;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.windows.find(hwnd);
        if (it == d.windows.end() || it->second.visible == visible) return;
        it->second.visible = visible;
        if (visible) {
            owner = it->second.owner;
            MarkForPaintLocked(d, hwnd);
        }
    }
    d.PublishWindows();
    if (owner != nullptr) NotePaintDue(owner);
}

void SetIconic(HWND hwnd, bool iconic) {
    Desktop& d = Desktop::Get();
    std::shared_ptr<ThreadQueue> owner;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.windows.find(hwnd);
        if (it == d.windows.end() || it->second.iconic == iconic) return;
        it->second.iconic = iconic;
        owner = it->second.owner;
        MarkForPaintLocked(d, hwnd);
    }
    d.PublishWindows();
    NotePaintDue(owner);
}

// A window of the thread that waits for a paint and can be seen (parents
// before children), or 0. Takes it off the waiting windows when take.
HWND NextPaint(const std::shared_ptr<ThreadQueue>& q, bool take) {
    Desktop& d = Desktop::Get();
    std::lock_guard<std::mutex> lock(d.mutex);
    for (HWND h : d.order) {
        auto it = d.windows.find(h);
        if (it == d.windows.end() || it->second.owner != q || !it->second.needs_paint) continue;
        if (!SeenLocked(d, h)) continue;
        if (take) it->second.needs_paint = false;
        return h;
    }
    return 0;
}

bool LocalVisible(HWND hwnd) {
    Desktop& d = Desktop::Get();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.windows.find(hwnd);
    return it != d.windows.end() && it->second.visible;
}

BOOL DoSetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) {
    WINDOWPOS pos{hwnd, insert_after, x, y, cx, cy, flags};
    CallProc(hwnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    if ((pos.flags & (SWP_NOSIZE | SWP_NOMOVE)) != (SWP_NOSIZE | SWP_NOMOVE)) {
        Desktop& d = Desktop::Get();
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.windows.find(hwnd);
        if (it != d.windows.end() && (pos.flags & SWP_NOSIZE) == 0) {
            it->second.width = std::max(pos.cx, 0);
            it->second.height = std::max(pos.cy, 0);
        }
        if (it != d.windows.end() && (pos.flags & SWP_NOMOVE) == 0) {
            it->second.x = pos.x;
            it->second.y = pos.y;
        }
    }
    if (pos.flags & SWP_SHOWWINDOW) SetVisibleLocked(hwnd, true);
    if (pos.flags & SWP_HIDEWINDOW) SetVisibleLocked(hwnd, false);
    CallProc(hwnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
    return TRUE;
}

bool TitleMatches(const std::string& have, const char* want) {
    return want == nullptr || strcasecmp(have.c_str(), want) == 0;
}

}  // namespace

void SetInspector(Inspector inspector) {
    Desktop& d = Desktop::Get();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.inspector = inspector;
}

bool Answers(HWND hwnd) {
    if (Desktop::Get().IsLocal(hwnd)) return IsWindow(hwnd) != FALSE;
    if (hwnd == 0 || hwnd == HWND_BROADCAST) return false;
    std::vector<WindowRecord> theirs;
    return DesktopLink::ListSlot(DesktopDirectoryNow(), hwnd >> 16, &theirs) ==
               DesktopLink::Listing::kListed &&
           std::any_of(theirs.begin(), theirs.end(),
                       [hwnd](const WindowRecord& r) { return r.hwnd == hwnd; });
}

bool Inspect(HWND hwnd, const std::string& request, std::string* answer) {
    if (!Answers(hwnd)) return false;
    Reply r = Send(hwnd, kInspectMessage, 0, reinterpret_cast<LPARAM>(&request));
    if (r.result == 0) return false;
    *answer = std::move(r.data);
    return true;
}

uint32_t OwnSlot() {
    return Desktop::Get().EnsureSlot();
}

void SleepAnswering(int64_t ns) {
    if (ns <= 0) return;
    const int64_t until = mirel::clock::NowNs() + ns;
    auto q = Current();
    std::unique_lock<std::mutex> lock(q->mutex);
    for (;;) {
        if (RunNextSent(lock, *q, false)) continue;
        const auto programs = [&] {  // a message that is not a tool's inspection request
            return std::any_of(q->sent.begin(), q->sent.end(),
                               [](const Incoming& in) { return in.message != kInspectMessage; });
        };
        if (!mirel::clock::WaitUntil(lock, q->cv, until, programs)) return;
    }
}

}  // namespace mirel::desktop

using namespace mirel::desktop;

UINT RegisterWindowMessageA(LPCSTR name) {
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > 255 || std::strchr(name, '\n')) {
        SetLastError(ERROR_INVALID_MESSAGE_NAME);
        return 0;
    }
    Desktop& d = Desktop::Get();
    std::string key = Lower(name);
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.messages.find(key);
        if (it != d.messages.end()) return it->second;
    }
    // The names live one per line in the desktop's "messages" file; a name's
    // number is 0xC000 + its line.
    DWORD error = 0;
    const std::string dir = DesktopDirectoryNow(&error);
    if (dir.empty()) {
        SetLastError(error);
        return 0;
    }
    int fd = open((dir + "/messages").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string content;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) content.append(buf, static_cast<size_t>(n));
    UINT number = 0;
    UINT line = 0;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        if (Lower(content.substr(pos, end - pos).c_str()) == key) {
            number = 0xC000 + line;
            break;
        }
        ++line;
        pos = end + 1;
    }
    if (number == 0 && line < 0x4000) {
        std::string entry = std::string(name) + "\n";
        if (!content.empty() && content.back() != '\n') entry = "\n" + entry;
        if (write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size())) {
            number = 0xC000 + line;
        }
    }
    close(fd);
    if (number != 0) {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.messages[key] = number;
    }
    return number;
}

ATOM RegisterClassA(const WNDCLASSA* wc) {
    if (wc == nullptr || wc->lpszClassName == nullptr || wc->lpfnWndProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Desktop& d = Desktop::Get();
    std::lock_guard<std::mutex> lock(d.mutex);
    std::string key = Lower(wc->lpszClassName);
    if (d.classes.count(key) != 0) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    d.classes[key] = ClassInfo{wc->lpszClassName, wc->lpfnWndProc, wc->style};
    return d.next_atom++;
}

BOOL UnregisterClassA(LPCSTR name, HINSTANCE) {
    Desktop& d = Desktop::Get();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.classes.erase(Lower(name)) != 0 ? TRUE : FALSE;
}

HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR title, DWORD style, int x, int y,
                     int width, int height, HWND parent, void* menu, HINSTANCE instance,
                     LPVOID param) {
    Desktop& d = Desktop::Get();
    uint32_t slot = d.EnsureSlot();
    if (slot == 0) return 0;
    auto q = Current();
    {
        // A thread that has ended (its windows gone with it) makes no more.
        std::lock_guard<std::mutex> lock(q->mutex);
        if (q->closed) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    }
    HWND hwnd = 0;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto c = d.classes.find(Lower(class_name));
        if (c == d.classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return 0;
        }
        if (parent != 0 && d.windows.count(parent) == 0) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // Numbered on from the slot's last holder: none of its handles names
        // a window of this process.
        if (d.next_window == 0) d.next_window = d.link.FirstWindow();
        for (uint32_t tries = 0; tries < kMaxWindowNumber && hwnd == 0; ++tries) {
            HWND candidate = (slot << 16) | d.next_window;
            d.next_window = d.next_window == kMaxWindowNumber ? 1 : d.next_window + 1;
            if (d.windows.count(candidate) == 0) hwnd = candidate;
        }
        if (hwnd != 0) d.link.RecordWindows(d.next_window);
        if (hwnd == 0) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        Window w;
        w.class_name = c->second.name;
        w.title = title != nullptr ? title : "";
        w.proc = c->second.proc;
        w.owner = q;
        w.parent = parent;
        w.style = style;
        w.enabled = (style & WS_DISABLED) == 0;
        w.iconic = (style & WS_MINIMIZE) != 0;
        w.x = x != CW_USEDEFAULT ? x : 0;
        w.y = x != CW_USEDEFAULT ? y : 0;
        w.width = width != CW_USEDEFAULT ? std::max(width, 0) : 0;
        w.height = height != CW_USEDEFAULT ? std::max(height, 0) : 0;
        w.id = (style & WS_CHILD) != 0 ? reinterpret_cast<intptr_t>(menu) : 0;
        d.windows[hwnd] = std::move(w);
        d.order.push_back(hwnd);
    }
    CREATESTRUCTA cs{
        param, instance,   menu,    parent, height, width, y, x, static_cast<LONG_W>(style),
        title, class_name, ex_style};
    if (CallProc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) == 0 ||
        CallProc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        return 0;
    }
    if (style & WS_VISIBLE) SetVisibleLocked(hwnd, true);
    d.PublishWindows();
    return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
    Desktop& d = Desktop::Get();
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.windows.count(hwnd) == 0) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        for (HWND h : d.order) {
            auto it = d.windows.find(h);
            if (it != d.windows.end() && it->second.parent == hwnd) children.push_back(h);
        }
    }
    for (HWND c : children) DestroyWindow(c);
    CallProc(hwnd, WM_DESTROY, 0, 0);
    CallProc(hwnd, WM_NCDESTROY, 0, 0);
    std::shared_ptr<ThreadQueue> owner;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.windows.find(hwnd);
        if (it == d.windows.end()) return TRUE;
        owner = it->second.owner;
        d.windows.erase(it);
        d.order.erase(std::remove(d.order.begin(), d.order.end(), hwnd), d.order.end());
    }
    d.PublishWindows();
    std::lock_guard<std::mutex> lock(owner->mutex);
    auto& t = owner->timers;
    t.erase(std::remove_if(t.begin(), t.end(), [&](const Timer& x) { return x.hwnd == hwnd; }),
            t.end());
    return TRUE;
}

BOOL IsWindow(HWND hwnd) {
    Desktop& d = Desktop::Get();
    if (d.IsLocal(hwnd)) {
        std::lock_guard<std::mutex> lock(d.mutex);
        return d.windows.count(hwnd) != 0 ? TRUE : FALSE;
    }
    if (hwnd == 0 || hwnd == HWND_BROADCAST) return FALSE;
    const std::string dir = DesktopDirectoryNow();
    std::vector<WindowRecord> theirs;
    switch (DesktopLink::ListSlot(dir, hwnd >> 16, &theirs)) {
        case DesktopLink::Listing::kListed:
        case DesktopLink::Listing::kPublished:
            return std::any_of(theirs.begin(), theirs.end(),
                               [hwnd](const WindowRecord& r) { return r.hwnd == hwnd; })
                       ? TRUE
                       : FALSE;
        case DesktopLink::Listing::kNotAnswering:
            // Stopped, or owing an answer, with no windows published that
            // read: its windows stay windows while it lives, as a hung
            // program's do.
            return DesktopLink::MayHaveWindow(dir, hwnd) ? TRUE : FALSE;
        case DesktopLink::Listing::kUnreachable:
            break;
    }
    return FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
    Desktop& d = Desktop::Get();
    if (d.IsLocal(hwnd)) return LocalVisible(hwnd) ? TRUE : FALSE;
    WindowRecord r;
    return RemoteRecord(hwnd, &r) && (r.flags & kWindowVisible) != 0 ? TRUE : FALSE;
}

BOOL IsIconic(HWND hwnd) {
    Desktop& d = Desktop::Get();
    if (d.IsLocal(hwnd)) {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.windows.find(hwnd);
        return it != d.windows.end() && it->second.iconic ? TRUE : FALSE;
    }
    WindowRecord r;
    return RemoteRecord(hwnd, &r) && (r.flags & kWindowIconic) != 0 ? TRUE : FALSE;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
    Desktop& d = Desktop::Get();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.windows.find(hwnd);
    if (it == d.windows.end() || rect == nullptr) return FALSE;
    const Window& w = it->second;
    *rect = RECT{0, 0, w.iconic ? GetSystemMetrics(SM_CXICON) : w.width,
                 w.iconic ? GetSystemMetrics(SM_CYICON) : w.height};
    return TRUE;
}

BOOL IsWindowEnabled(HWND hwnd) {
    Desktop& d = Desktop::Get();
    if (d.IsLocal(hwnd)) {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.windows.find(hwnd);
        return it != d.windows.end() && it->second.enabled ? TRUE : FALSE;
    }
    WindowRecord r;
    return RemoteRecord(hwnd, &r) && (r.flags & kWindowEnabled) != 0 ? TRUE : FALSE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
    Desktop& d = Desktop::Get();
    bool was_disabled;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.windows.find(hwnd);
        if (it == d.windows.end()) return FALSE;
        was_disabled = !it->second.enabled;
        it->second.enabled = enable != FALSE;
    }
    d.PublishWindows();
    return was_disabled ? TRUE : FALSE;
}

HWND GetParent(HWND hwnd) {
    Desktop& d = Desktop::Get();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.windows.find(hwnd);
    return it == d.windows.end() ? 0 : it->second.parent;
}

LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    Desktop& d = Desktop::Get();
    switch (message) {
        case WM_NCCREATE:
            return TRUE;
        case WM_SETTEXT: {
            {
                std::lock_guard<std::mutex> lock(d.mutex);
                auto it = d.windows.find(hwnd);
                if (it == d.windows.end()) return FALSE;
                const char* text = reinterpret_cast<const char*>(lparam);
                it->second.title = text != nullptr ? text : "";
            }
            d.PublishWindows();
            return TRUE;
        }
        case WM_GETTEXT: {
            std::string title = GetWindowTextString(hwnd);
            char* out = reinterpret_cast<char*>(lparam);
            if (out == nullptr || wparam == 0) return 0;
            size_t n = std::min(title.size(), static_cast<size_t>(wparam) - 1);
            std::memcpy(out, title.data(), n);
            out[n] = '\0';
            return static_cast<LRESULT>(n);
        }
        case WM_GETTEXTLENGTH:
            return static_cast<LRESULT>(GetWindowTextString(hwnd).size());
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT paint{};
            BeginPaint(hwnd, &paint);
            EndPaint(hwnd, &paint);
            return 0;
        }
        case WM_ERASEBKGND:
            return 1;
        case WM_SETICON:
        case WM_GETICON: {
            std::lock_guard<std::mutex> lock(d.mutex);
            auto it = d.windows.find(hwnd);
            if (it == d.windows.end()) return 0;
            HICON& icon = wparam == ICON_BIG ? it->second.icon_big : it->second.icon_small;
            const HICON old = icon;
            if (message == WM_SETICON) icon = static_cast<HICON>(lparam);
            return static_cast<LRESULT>(old);
        }
        case WM_KEYDOWN:
            if (wparam == VK_F1) {
                HELPINFO help{
                    sizeof(HELPINFO), HELPINFO_WINDOW, GetDlgCtrlID(hwnd), hwnd, 0, {0, 0}};
                SendMessageA(hwnd, WM_HELP, 0, reinterpret_cast<LPARAM>(&help));
            }
            return 0;
        case WM_HELP: {
            const HWND parent = GetParent(hwnd);
            return parent != 0 ? SendMessageA(parent, WM_HELP, wparam, lparam) : 0;
        }
        case WM_NCHITTEST: {
            RECT rect;
            POINT point{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
            return GetWindowRect(hwnd, &rect) && PtInRect(&rect, point) ? HTCLIENT : HTNOWHERE;
        }
        case WM_SETCURSOR: {
            // The parent decides first; else the client area shows the arrow.
            const HWND parent = GetParent(hwnd);
            if (parent != 0 && SendMessageA(parent, WM_SETCURSOR, wparam, lparam) != 0) return TRUE;
            if (static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lparam))) == HTCLIENT)
                SetCursor(LoadCursorA(nullptr, IDC_ARROW));
            return FALSE;
        }
        case WM_SYSCOMMAND:
            if ((wparam & 0xFFF0) == SC_MINIMIZE) ShowWindow(hwnd, SW_MINIMIZE);
            if ((wparam & 0xFFF0) == SC_RESTORE) ShowWindow(hwnd, SW_RESTORE);
            return 0;
        case kShowWindowMessage:
            return ShowWindow(hwnd, static_cast<int>(wparam));
        case kSetWindowPosMessage:
            return DoSetWindowPos(hwnd, 0, 0, 0, 0, 0, static_cast<UINT>(wparam));
        case kActivateMessage:
            SetActiveWindow(hwnd);
            return 1;
        case kInspectMessage: {
            Inspector inspector;
            {
                std::lock_guard<std::mutex> lock(d.mutex);
                inspector = d.inspector;
            }
            std::string answer;
            if (inspector != nullptr) {
                answer = inspector(hwnd, *reinterpret_cast<const std::string*>(lparam));
            }
            if (t_reply_data != nullptr) *t_reply_data = std::move(answer);
            return 1;
        }
        default:
            return 0;
    }
}

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    return proc != nullptr ? proc(hwnd, message, wparam, lparam) : 0;
}

intptr_t GetWindowLongPtrA(HWND hwnd, int index) {
    Desktop& d = Desktop::Get();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.windows.find(hwnd);
    if (it == d.windows.end()) return 0;
    switch (index) {
        case GWLP_USERDATA:
            return it->second.user_data;
        case GWLP_ID:
            return it->second.id;
        case GWL_STYLE: {
            const Window& w = it->second;
            return static_cast<intptr_t>((w.style & ~(WS_MINIMIZE | WS_VISIBLE | WS_DISABLED)) |
                                         (w.iconic ? WS_MINIMIZE : 0) |
                                         (w.visible ? WS_VISIBLE : 0) |
                                         (w.enabled ? 0 : WS_DISABLED));
        }
        case GWLP_WNDPROC:
            return reinterpret_cast<intptr_t>(it->second.proc);
        case GWLP_HWNDPARENT:
            return static_cast<intptr_t>(it->second.parent != 0 ? it->second.parent
                                                                : it->second.owner_window);
        default:
            return 0;
    }
}

intptr_t SetWindowLongPtrA(HWND hwnd, int index, intptr_t value) {
    if (index == GWL_STYLE) {
        const intptr_t old = GetWindowLongPtrA(hwnd, GWL_STYLE);
        Desktop& d = Desktop::Get();
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            auto it = d.windows.find(hwnd);
            if (it == d.windows.end()) return 0;
            it->second.style = static_cast<DWORD>(value) & ~WS_MINIMIZE;
            it->second.enabled = (value & WS_DISABLED) == 0;
        }
        d.PublishWindows();
        SetVisibleLocked(hwnd, (value & WS_VISIBLE) != 0);
        return old;
    }
    Desktop& d = Desktop::Get();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.windows.find(hwnd);
    if (it == d.windows.end()) return 0;
    if (index == GWLP_WNDPROC) {
        const WNDPROC old = it->second.proc;
        if (value != 0) it->second.proc = reinterpret_cast<WNDPROC>(value);
        return reinterpret_cast<intptr_t>(old);
    }
    if (index == GWLP_HWNDPARENT) {
        if (it->second.parent != 0) return 0;
        const HWND old = it->second.owner_window;
        it->second.owner_window = static_cast<HWND>(value);
        return static_cast<intptr_t>(old);
    }
    intptr_t* field = index == GWLP_USERDATA ? &it->second.user_data
                      : index == GWLP_ID     ? &it->second.id
                                             : nullptr;
    if (field == nullptr) return 0;
    intptr_t old = *field;
    *field = value;
    return old;
}

int GetDlgCtrlID(HWND hwnd) {
    return static_cast<int>(GetWindowLongPtrA(hwnd, GWLP_ID));
}

HWND GetDlgItem(HWND dialog, int id) {
    Desktop& d = Desktop::Get();
    std::lock_guard<std::mutex> lock(d.mutex);
    for (HWND h : d.order) {
        auto it = d.windows.find(h);
        if (it != d.windows.end() && it->second.parent == dialog && it->second.id == id) return h;
    }
    return 0;
}

int GetClassNameA(HWND hwnd, LPSTR buffer, int size) {
    std::string name;
    Desktop& d = Desktop::Get();
    if (d.IsLocal(hwnd)) {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.windows.find(hwnd);
        if (it == d.windows.end()) return 0;
        name = it->second.class_name;
    } else {
        WindowRecord r;
        if (!RemoteRecord(hwnd, &r)) return 0;
        name = r.class_name;
    }
    if (buffer == nullptr || size <= 0) return 0;
    size_t n = std::min(name.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

BOOL SetWindowTextA(HWND hwnd, LPCSTR text) {
    return SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text != nullptr ? text : ""))
               ? TRUE
               : FALSE;
}

std::string GetWindowTextString(HWND hwnd) {
    Desktop& d = Desktop::Get();
    if (d.IsLocal(hwnd)) {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.windows.find(hwnd);
        return it == d.windows.end() ? std::string() : it->second.title;
    }
    WindowRecord r;
    return RemoteRecord(hwnd, &r) ? r.title : std::string();
}

int GetWindowTextA(HWND hwnd, LPSTR buffer, int size) {
    if (buffer == nullptr || size <= 0) return 0;
    std::string title = GetWindowTextString(hwnd);
    size_t n = std::min(title.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, title.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

int GetWindowTextLengthA(HWND hwnd) {
    return static_cast<int>(GetWindowTextString(hwnd).size());
}

BOOL EnumWindows(WNDENUMPROC proc, LPARAM lparam) {
    for (const WindowRecord& r : AllWindows()) {
        if (r.parent != 0) continue;
        if (!proc(r.hwnd, lparam)) return FALSE;
    }
    return TRUE;
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lparam) {
    Desktop& d = Desktop::Get();
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        for (HWND h : d.order) {
            auto it = d.windows.find(h);
            if (it != d.windows.end() && it->second.parent == parent) children.push_back(h);
        }
    }
    for (HWND h : children) {
        if (!proc(h, lparam)) return FALSE;
    }
    return TRUE;
}

HWND FindWindowA(LPCSTR class_name, LPCSTR title) {
    for (const WindowRecord& r : AllWindows()) {
        if (r.parent == 0 && TitleMatches(r.class_name, class_name) &&
            TitleMatches(r.title, title)) {
            return r.hwnd;
        }
    }
    return 0;
}

BOOL ShowWindow(HWND hwnd, int command) {
    Desktop& d = Desktop::Get();
    std::shared_ptr<ThreadQueue> owner;
    if (d.IsLocal(hwnd)) {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.windows.find(hwnd);
        if (it == d.windows.end()) return FALSE;
        owner = it->second.owner;
    }
    if (owner == nullptr || owner != Current()) {
        return SendToOwner(hwnd, kShowWindowMessage, static_cast<WPARAM>(command)) ? TRUE : FALSE;
    }
    bool was = LocalVisible(hwnd);
    if (command == SW_MINIMIZE || command == SW_SHOWMINIMIZED || command == SW_SHOWMINNOACTIVE) {
        SetIconic(hwnd, true);
    } else if (command != SW_HIDE && command != SW_SHOW && command != SW_SHOWNA &&
               command != SW_SHOWNOACTIVATE) {
        SetIconic(hwnd, false);
    }
    DoSetWindowPos(hwnd, 0, 0, 0, 0, 0,
                   SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER |
                       (command == SW_HIDE ? SWP_HIDEWINDOW : SWP_SHOWWINDOW));
    if (GetParent(hwnd) == 0) {
        if (command == SW_SHOWNORMAL || command == SW_SHOWMINIMIZED || command == SW_SHOW ||
            command == SW_RESTORE) {
            SetActiveWindow(hwnd);
        } else if ((command == SW_HIDE || command == SW_MINIMIZE ||
                    command == SW_SHOWMINNOACTIVE) &&
                   GetActiveWindow() == hwnd) {
            SetActiveWindow(0);
        }
    }
    return was ? TRUE : FALSE;
}

BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) {
    Desktop& d = Desktop::Get();
    std::shared_ptr<ThreadQueue> owner;
    if (d.IsLocal(hwnd)) {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.windows.find(hwnd);
        if (it == d.windows.end()) return FALSE;
        owner = it->second.owner;
    }
    if (owner == nullptr || owner != Current()) {
        return SendToOwner(hwnd, kSetWindowPosMessage, flags) ? TRUE : FALSE;
    }
    return DoSetWindowPos(hwnd, insert_after, x, y, cx, cy, flags);
}

LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (hwnd == HWND_BROADCAST) {
        std::vector<uint32_t> silent;
        for (const WindowRecord& r : AllWindows(&silent)) {
            if (r.parent == 0) Send(r.hwnd, message, wparam, lparam);
        }
        SendToSilent(silent, message, wparam, lparam);
        return TRUE;
    }
    return Send(hwnd, message, wparam, lparam).result;
}

LRESULT SendMessageTimeoutA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT flags,
                            UINT timeout, DWORD_PTR* result) {
    SendLimit limit;
    limit.abort_if_hung = (flags & SMTO_ABORTIFHUNG) != 0;
    Reply r;
    if (hwnd == HWND_BROADCAST) {
        std::vector<uint32_t> silent;
        // A thread of this process that let the limit pass is not waited for
        // again: it takes no messages now.
        std::vector<std::shared_ptr<ThreadQueue>> hung;
        for (const WindowRecord& w : AllWindows(&silent)) {
            if (w.parent != 0) continue;
            const std::shared_ptr<ThreadQueue> owner = LocalOwner(w.hwnd);
            if (owner != nullptr && limit.abort_if_hung &&
                std::find(hung.begin(), hung.end(), owner) != hung.end())
                continue;
            limit.deadline_ns = mirel::clock::NowNs() + int64_t{timeout} * 1'000'000;
            if (!Send(w.hwnd, message, wparam, lparam, &r, limit) && owner != nullptr)
                hung.push_back(owner);
        }
        SendToSilent(silent, message, wparam, lparam);
        if (result != nullptr) *result = 0;
        return TRUE;
    }
    limit.deadline_ns = mirel::clock::NowNs() + int64_t{timeout} * 1'000'000;
    if (!Send(hwnd, message, wparam, lparam, &r, limit)) {
        if (result != nullptr) *result = 0;
        return 0;
    }
    if (result != nullptr) *result = static_cast<DWORD_PTR>(r.result);
    return TRUE;
}

BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (!Postable(message)) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);  // their data lives for a send only
        return FALSE;
    }
    if (hwnd == 0) return PostThreadMessageToSelf(message, wparam, lparam);
    Desktop& d = Desktop::Get();
    Frame f;
    f.kind = FrameKind::kPost;
    f.hwnd = hwnd;
    f.message = message;
    f.wparam = static_cast<uint32_t>(wparam);
    f.lparam = static_cast<uint32_t>(lparam);
    if (hwnd == HWND_BROADCAST) {
        // Every top-level window, without a look at the desktop: a post waits
        // for no process, and reaches those that answer nothing now as well.
        for (const auto& [own, owner] : d.Targets(HWND_BROADCAST))
            QueuePosted(owner, MSG{own, message, wparam, lparam, 0, {0, 0}});
        if (d.EnsureSlot() != 0) ToEveryWindowOf(DesktopLink::Slots(d.link.Directory()), f);
        return TRUE;
    }
    if (!d.IsLocal(hwnd)) {
        uint32_t own = d.EnsureSlot();
        f.sender_slot = own;
        if (own == 0) return FALSE;
        bool refused = false;
        if (d.link.SendTo(hwnd >> 16, f, &refused) != 0) return TRUE;
        if (refused) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);  // it cannot be given more now
        } else if (NoAnswerError(hwnd) == ERROR_INVALID_WINDOW_HANDLE) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);  // gone with its process
        }
        return FALSE;
    }
    const auto targets = d.Targets(hwnd);
    if (targets.empty() ||
        !QueuePosted(targets.front().second, MSG{hwnd, message, wparam, lparam, 0, {0, 0}})) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL PostThreadMessageToSelf(UINT message, WPARAM wparam, LPARAM lparam) {
    QueuePosted(Current(), MSG{0, message, wparam, lparam, 0, {0, 0}});
    return TRUE;
}

void PostQuitMessage(int exit_code) {
    auto q = Current();
    std::lock_guard<std::mutex> lock(q->mutex);
    q->quit = true;
    q->quit_code = exit_code;
    q->cv.notify_all();
}

namespace {

// The callback of the calling thread's timer (hwnd, id) when it is proc,
// else null.
TIMERPROC TimerProcOf(HWND hwnd, uintptr_t id, LPARAM proc) {
    auto q = Current();
    std::lock_guard<std::mutex> lock(q->mutex);
    for (const Timer& t : q->timers) {
        if (t.hwnd == hwnd && t.id == id && reinterpret_cast<LPARAM>(t.proc) == proc) return t.proc;
    }
    return nullptr;
}

// One step of the loop: runs sent messages, then takes a posted message, a
// quit or a due timer. wait: block until one comes.
bool TakeMessage(MSG* msg, bool wait, bool remove) {
    auto q = Current();
    std::unique_lock<std::mutex> lock(q->mutex);
    for (;;) {
        if (RunNextSent(lock, *q)) continue;
        if (!q->posted.empty()) {
            *msg = q->posted.front();
            if (remove) {
                q->posted.pop_front();
                NoteKeyMessage(*msg);
            }
            return true;
        }
        if (q->quit) {
            *msg = MSG{0, WM_QUIT, static_cast<WPARAM>(q->quit_code), 0, 0, {0, 0}};
            if (remove) q->quit = false;
            return true;
        }
        if (q->paint_due) {
            q->paint_due = false;
            lock.unlock();
            const HWND paint = NextPaint(q, remove);
            lock.lock();
            if (paint != 0) {
                q->paint_due = true;  // there may be more
                *msg = MSG{paint, WM_PAINT, 0, 0, 0, {0, 0}};
                return true;
            }
            continue;  // a message may have come meanwhile
        }
        int64_t now = mirel::clock::NowNs();
        int64_t next = mirel::clock::kForever;
        for (Timer& t : q->timers) {
            if (t.due_ns <= now) {
                *msg = MSG{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), 0, {0, 0}};
                if (remove) t.due_ns = now + t.interval_ns;
                return true;
            }
            next = std::min(next, t.due_ns);
        }
        if (!wait) return false;
        mirel::clock::WaitUntil(lock, q->cv, next, [&] {
            return !q->sent.empty() || !q->posted.empty() || q->quit || q->paint_due;
        });
    }
}

}  // namespace

BOOL GetMessageA(MSG* msg, HWND, UINT, UINT) {
    TakeMessage(msg, true, true);
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageA(MSG* msg, HWND, UINT, UINT, UINT remove) {
    return TakeMessage(msg, false, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) {
    return FALSE;
}

BOOL InSendMessage() {
    return t_in_send ? TRUE : FALSE;
}

LRESULT DispatchMessageA(const MSG* msg) {
    if (msg == nullptr) return 0;
    if (msg->message == WM_TIMER && msg->lParam != 0) {
        // Only the callback of one of the thread's own timers is called; a
        // WM_TIMER posted with any other number is dropped.
        const TIMERPROC proc = TimerProcOf(msg->hwnd, msg->wParam, msg->lParam);
        if (proc != nullptr)
            proc(msg->hwnd, WM_TIMER, msg->wParam,
                 static_cast<DWORD>(mirel::clock::NowNs() / 1000000));
        return 0;
    }
    if (msg->hwnd == 0) return 0;
    const bool saved_in_send = t_in_send;
    t_in_send = false;
    const LRESULT result = CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
    t_in_send = saved_in_send;
    return result;
}

uintptr_t SetTimer(HWND hwnd, uintptr_t id, UINT elapse, TIMERPROC proc) {
    Desktop& d = Desktop::Get();
    std::shared_ptr<ThreadQueue> owner;
    if (hwnd == 0) {
        owner = Current();
    } else {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.windows.find(hwnd);
        if (it == d.windows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        owner = it->second.owner;
    }
    int64_t interval = static_cast<int64_t>(std::max<UINT>(elapse, 10)) * 1000000;
    std::lock_guard<std::mutex> lock(owner->mutex);
    if (hwnd == 0) {
        uintptr_t next = 1;
        for (const Timer& t : owner->timers) {
            if (t.hwnd == 0) next = std::max(next, t.id + 1);
        }
        id = next;
    }
    for (Timer& t : owner->timers) {
        if (t.hwnd == hwnd && t.id == id) {
            t.interval_ns = interval;
            t.due_ns = mirel::clock::NowNs() + interval;
            t.proc = proc;
            owner->cv.notify_all();
            return hwnd == 0 ? id : 1;
        }
    }
    owner->timers.push_back(Timer{hwnd, id, interval, mirel::clock::NowNs() + interval, proc});
    owner->cv.notify_all();
    return hwnd == 0 ? id : 1;
}

BOOL KillTimer(HWND hwnd, uintptr_t id) {
    Desktop& d = Desktop::Get();
    std::shared_ptr<ThreadQueue> owner;
    if (hwnd == 0) {
        owner = Current();
    } else {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.windows.find(hwnd);
        if (it == d.windows.end()) return FALSE;
        owner = it->second.owner;
    }
    std::lock_guard<std::mutex> lock(owner->mutex);
    auto& t = owner->timers;
    auto it = std::find_if(t.begin(), t.end(),
                           [&](const Timer& x) { return x.hwnd == hwnd && x.id == id; });
    if (it == t.end()) return FALSE;
    t.erase(it);
    return TRUE;
}

BOOL InvalidateRect(HWND hwnd, const void*, BOOL erase) {
    Desktop& d = Desktop::Get();
    std::shared_ptr<ThreadQueue> owner;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.windows.find(hwnd);
        if (it == d.windows.end()) return FALSE;
        it->second.needs_paint = true;
        if (erase) it->second.erase = true;
        owner = it->second.owner;
    }
    NotePaintDue(owner);
    return TRUE;
}

BOOL UpdateWindow(HWND hwnd) {
    Desktop& d = Desktop::Get();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.windows.find(hwnd);
        if (it == d.windows.end()) return FALSE;
        if (!it->second.needs_paint || !SeenLocked(d, hwnd)) return TRUE;
        it->second.needs_paint = false;
    }
    SendMessageA(hwnd, WM_PAINT, 0, 0);
    return TRUE;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint) {
    Desktop& d = Desktop::Get();
    bool erase = false;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.windows.find(hwnd);
        if (it == d.windows.end()) return 0;
        it->second.needs_paint = false;
        erase = it->second.erase;
        it->second.erase = false;
        if (erase) it->second.drawn.clear();
    }
    const bool erased = erase && CallProc(hwnd, WM_ERASEBKGND, 0, 0) != 0;
    if (paint != nullptr) {
        paint->hdc = hwnd;
        paint->fErase = erase && !erased ? TRUE : FALSE;
    }
    return hwnd;
}

BOOL EndPaint(HWND, const PAINTSTRUCT*) {
    return TRUE;
}

namespace mirel::desktop {

std::vector<std::string> Drawing(HWND hwnd) {
    Desktop& d = Desktop::Get();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.windows.find(hwnd);
    return it != d.windows.end() ? it->second.drawn : std::vector<std::string>{};
}

bool RecordDrawing(HDC hdc, const std::string& line) {
    Desktop& d = Desktop::Get();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.windows.find(static_cast<HWND>(hdc));
    if (it == d.windows.end()) return false;
    it->second.drawn.push_back(line);
    return true;
}

void PaintPending() {
    auto q = Current();
    // A paint that makes more windows wait is followed, within bounds.
    for (int i = 0; i < 4096; ++i) {
        const HWND hwnd = NextPaint(q, true);
        if (hwnd == 0) return;
        MSG msg{hwnd, WM_PAINT, 0, 0, 0, {0, 0}};
        DispatchMessageA(&msg);
    }
}

}  // namespace mirel::desktop

// ---- geometry ----

namespace {

// The screen position of a window's client area's top-left corner.
bool ScreenOrigin(HWND hwnd, POINT* origin) {
    Desktop& d = Desktop::Get();
    std::lock_guard<std::mutex> lock(d.mutex);
    POINT at{0, 0};
    for (int depth = 0; hwnd != 0 && depth < 64; ++depth) {
        auto it = d.windows.find(hwnd);
        if (it == d.windows.end()) return false;
        at.x += it->second.x;
        at.y += it->second.y;
        hwnd = it->second.parent;
    }
    *origin = at;
    return hwnd == 0;
}

// The children of a window of this process (0: its top-level windows, the
// active one and then the newest first), in hit-testing order.
std::vector<HWND> HitOrder(HWND parent) {
    Desktop& d = Desktop::Get();
    std::vector<HWND> out;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        for (HWND h : d.order) {
            auto it = d.windows.find(h);
            if (it != d.windows.end() && it->second.parent == parent && it->second.visible)
                out.push_back(h);
        }
    }
    if (parent == 0) {
        std::reverse(out.begin(), out.end());
        const HWND active = GetActiveWindow();
        auto it = std::find(out.begin(), out.end(), active);
        if (it != out.end()) std::rotate(out.begin(), it, it + 1);
    }
    return out;
}

// The deepest window at point within hwnd (itself included), or 0.
HWND HitWindow(HWND hwnd, POINT point, int depth) {
    RECT rect;
    if (depth > 64 || !GetWindowRect(hwnd, &rect) || !PtInRect(&rect, point)) return 0;
    if (!IsIconic(hwnd)) {
        for (HWND child : HitOrder(hwnd)) {
            const HWND hit = HitWindow(child, point, depth + 1);
            if (hit != 0) return hit;
        }
    }
    const LRESULT test = SendMessageA(hwnd, WM_NCHITTEST, 0, PointToLParam(point));
    return test == HTTRANSPARENT ? 0 : hwnd;
}

std::mutex g_animation_mutex;
std::deque<std::string> g_animations;

std::string RectText(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
           "," + std::to_string(r.bottom);
}

// The desktop's foreground window lives in the file "foreground" of the
// desktop directory, as eight hex digits.
std::string ForegroundFile() {
    const std::string dir = DesktopDirectoryNow();
    return dir.empty() ? std::string() : dir + "/foreground";
}

}  // namespace

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
    POINT origin;
    RECT client;
    if (rect == nullptr || !ScreenOrigin(hwnd, &origin) || !GetClientRect(hwnd, &client))
        return FALSE;
    *rect = RECT{origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
    return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
    POINT origin;
    if (point == nullptr || !ScreenOrigin(hwnd, &origin)) return FALSE;
    point->x += origin.x;
    point->y += origin.y;
    return TRUE;
}

BOOL ScreenToClient(HWND hwnd, POINT* point) {
    POINT origin;
    if (point == nullptr || !ScreenOrigin(hwnd, &origin)) return FALSE;
    point->x -= origin.x;
    point->y -= origin.y;
    return TRUE;
}

BOOL PtInRect(const RECT* rect, POINT point) {
    return rect != nullptr && point.x >= rect->left && point.x < rect->right &&
                   point.y >= rect->top && point.y < rect->bottom
               ? TRUE
               : FALSE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
    if (!SetWindowPos(hwnd, 0, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE)) return FALSE;
    if (repaint) InvalidateRect(hwnd, nullptr, TRUE);
    return TRUE;
}

HWND WindowFromPoint(POINT point) {
    for (HWND top : HitOrder(0)) {
        const HWND hit = HitWindow(top, point, 0);
        if (hit != 0) return hit;
    }
    return 0;
}

HWND FindWindowExA(HWND parent, HWND after, LPCSTR class_name, LPCSTR title) {
    if (parent == 0) return after == 0 ? FindWindowA(class_name, title) : 0;
    Desktop& d = Desktop::Get();
    std::lock_guard<std::mutex> lock(d.mutex);
    bool passed = after == 0;
    for (HWND h : d.order) {
        auto it = d.windows.find(h);
        if (it == d.windows.end() || it->second.parent != parent) continue;
        if (!passed) {
            passed = h == after;
            continue;
        }
        if (TitleMatches(it->second.class_name, class_name) &&
            TitleMatches(it->second.title, title))
            return h;
    }
    return 0;
}

// ---- activation ----

HWND SetActiveWindow(HWND hwnd) {
    for (HWND up = GetParent(hwnd); up != 0; up = GetParent(up)) hwnd = up;
    const HWND before = GetActiveWindow();
    if (hwnd != 0 && !Desktop::Get().IsLocal(hwnd)) return 0;
    if (hwnd == before) return before;
    t_active = hwnd;
    if (before != 0) SendMessageA(before, WM_ACTIVATE, WA_INACTIVE, static_cast<LPARAM>(hwnd));
    if (hwnd != 0 && t_active == hwnd)
        SendMessageA(hwnd, WM_ACTIVATE, WA_ACTIVE, static_cast<LPARAM>(before));
    return before;
}

HWND GetActiveWindow() {
    if (t_active != 0 && !IsWindow(t_active)) t_active = 0;
    return t_active;
}

BOOL SetForegroundWindow(HWND hwnd) {
    for (HWND up = GetParent(hwnd); up != 0; up = GetParent(up)) hwnd = up;
    if (!IsWindow(hwnd)) return FALSE;
    // Activated by the thread that owns it, in its own process.
    if (SendToOwner(hwnd, kActivateMessage, 0) == 0) return FALSE;
    const std::string file = ForegroundFile();
    if (file.empty()) return FALSE;
    char text[16];
    std::snprintf(text, sizeof text, "%08x\n", hwnd);
    const std::string temporary = file + "." + std::to_string(getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return FALSE;
    const bool written = write(fd, text, 9) == 9;
    close(fd);
    if (!written || rename(temporary.c_str(), file.c_str()) != 0) {
        unlink(temporary.c_str());
        return FALSE;
    }
    return TRUE;
}

HWND GetForegroundWindow() {
    const std::string file = ForegroundFile();
    if (file.empty()) return 0;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[16] = {};
    const ssize_t n = read(fd, text, 8);
    close(fd);
    if (n != 8) return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 16);
    const HWND hwnd = end == text + 8 ? static_cast<HWND>(value) : 0;
    return hwnd != 0 && IsWindow(hwnd) ? hwnd : 0;
}

BOOL SystemParametersInfoA(UINT action, UINT, void* value, UINT) {
    if (value == nullptr) return FALSE;
    if (action == SPI_GETWORKAREA) {
        *static_cast<RECT*>(value) = RECT{0, 0, kScreenWidth, kScreenHeight};
        return TRUE;
    }
    if (action == SPI_GETANIMATION) {
        auto* info = static_cast<ANIMATIONINFO*>(value);
        if (info->cbSize != sizeof(ANIMATIONINFO)) return FALSE;
        info->iMinAnimate = 0;
        return TRUE;
    }
    return FALSE;
}

BOOL DrawAnimatedRects(HWND, int animation, const RECT* from, const RECT* to) {
    if (animation != IDANI_CAPTION || from == nullptr || to == nullptr) return FALSE;
    std::lock_guard<std::mutex> lock(g_animation_mutex);
    g_animations.push_back("caption " + RectText(*from) + " -> " + RectText(*to));
    while (g_animations.size() > 100) g_animations.pop_front();
    return TRUE;
}

namespace mirel::desktop {

std::vector<std::string> AnimatedRects() {
    std::lock_guard<std::mutex> lock(g_animation_mutex);
    return std::vector<std::string>(g_animations.begin(), g_animations.end());
}

}  // namespace mirel::desktop
