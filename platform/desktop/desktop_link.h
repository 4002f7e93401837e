// The process's end of the desktop: one listening socket per process with
// windows, connections to the other processes' sockets, and the thread that
// reads them (see README.md).
//
// Every socket lives in the desktop directory as s<slot>; the slot (1 to
// kMaxSlots) is held by an flock on s<slot>.lock for the life of the
// process, so a dead process's slot and socket are taken over by the next
// one; the holder writes its pid and start time there, so that others can
// tell a stopped holder without connecting to it, and the window numbers it
// has handed out, after which the slot's next holder goes on. Window handles
// carry the slot in their upper 16 bits and that number in their lower 16,
// so a handle of a process that has ended names no window, even once its
// slot has been taken over. The holder also publishes its windows in
// s<slot>.windows, which the others list while it cannot answer (stopped).
// Only peers of the same user are served or connected to.
//
// No peer can hold up the reading thread or a sender: connecting and
// writing never wait. A frame that cannot be written at once waits in its
// connection's queue, which the reading thread writes out as the peer reads,
// in the order given; a frame that would make the queue pass
// kMaxQueuedBytes is refused to its sender (the peer is stopped, or reads
// nothing), with a line on standard error, and what waits is kept. A peer
// that asks for window lists and never reads the answers is dropped. At the
// open-file limit the reading thread leaves the listener alone until a
// connection ends, with one line on standard error (win32::AcceptGate):
// new peers wait, the others are served. A process whose queue of new
// connections is full (stopped that long) cannot be sent to: said once on
// standard error until it can again.
//
// Each link draws a life when it starts, a number no other process's link
// has: the answers to its sends carry it back, and an answer that does not
// carry it is not for this process (its asker has ended and this one took
// its slot): it is dropped unseen.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/desktop_frame.h"
#include "platform/win32/accept_gate.h"
#include "platform/winbase/windows_types.h"

namespace mirel::desktop {

constexpr uint32_t kMaxSlots = 0x7FFF;
// Window numbers (the lower 16 bits of a handle) run from 1 to this.
constexpr uint32_t kMaxWindowNumber = 0xFFFF;
// Most bytes of frames waiting for one connection (four of the largest);
// a frame past them is refused.
constexpr size_t kMaxQueuedBytes = 4 * kMaxFrameSize;

// What the holder of a slot writes into the slot's lock file s<slot>.lock:
// "<pid> <start>\n" (its start in clock ticks after boot, from /proc), so
// that another process can tell who is behind the slot without connecting
// (a connection to a stopped process waits in its queue until it goes on),
// and "<first> <next>\n", five digits each and rewritten in place, the
// window numbers it has handed out, after which the slot's next holder goes
// on.
struct SlotLock {
    int32_t pid = 0;
    uint64_t start = 0;
    uint32_t first = 0;  // 0: no window numbers recorded
    uint32_t next = 0;
};
// The most bytes of a lock file read: both lines of any record.
constexpr size_t kMaxSlotLockSize = 63;
// A lock file's first bytes (at most kMaxSlotLockSize are looked at) as a
// record: false when its first line does not read (not written yet); the
// window numbers stay 0 when their line does not read or holds a number
// outside 1 to kMaxWindowNumber.
bool ParseSlotLock(const char* bytes, size_t size, SlotLock* out);
// The record as its holder writes it (the second line only with numbers).
std::string FormatSlotLock(const SlotLock& lock);

class DesktopLink {
  public:
    // On the reading thread: a frame of kind send, post, reply or no
    // window; the answers only when they carry this link's life.
    using FrameHandler = std::function<void(Frame&& frame)>;
    // On the reading thread: the data of this process's kWindowList.
    using ListHandler = std::function<std::string()>;
    // On the reading thread: the connection to the process behind slot has
    // ended (the process went away), after every frame that process sent
    // before it was read. Each connection ends once.
    using PeerGone = std::function<void(uint32_t slot, uint64_t connection)>;

    DesktopLink() = default;
    ~DesktopLink();
    DesktopLink(const DesktopLink&) = delete;
    DesktopLink& operator=(const DesktopLink&) = delete;

    // Takes a slot, listens and starts the reading thread; false with the
    // Win32 error when the directory or the socket cannot be had.
    bool Start(FrameHandler on_frame, ListHandler on_list, PeerGone on_gone, DWORD* error);
    void Stop();
    uint32_t Slot() const { return slot_; }
    // This process's life on the desktop: drawn at Start, never 0, and
    // another for every link and process.
    uint64_t Life() const { return life_; }
    // The desktop directory the link was started in; the process stays on
    // that desktop for its life, whatever MIREL_PIPE_DIR says later.
    const std::string& Directory() const { return dir_; }

    // Sends one frame to the process behind slot, connecting on first use
    // and once more when the process last connected to has ended (its slot
    // taken over by another). A send, post or list request goes with this
    // link's life; an answer with the life it was given (its asker's).
    // Answers the connection the frame left on (a number never used again
    // in this process), 0 when no process behind slot can be reached (gone,
    // not the same user, not accepting) or the frame is refused: then
    // *refused (when given) tells the refusal, when that process is there
    // but cannot be given the frame now (its queue of new connections is
    // full, or kMaxQueuedBytes wait for it). The frames given before wait
    // in their order, a refused one is not sent later.
    uint64_t SendTo(uint32_t slot, const Frame& frame, bool* refused = nullptr);
    // The number of this process's first window: the one after the last
    // number the slot's last holder handed out (1 for a slot never held), so
    // that no handle of a process that has ended names one of ours.
    uint32_t FirstWindow() const { return first_window_; }
    // Records in the slot's lock file that the numbers up to next (not
    // included) have been handed out.
    void RecordWindows(uint32_t next);
    // Publishes records (a kWindowList's data, at most
    // kMaxWindowFileRecords) as this process's windows in s<slot>.windows,
    // whole or not at all (into the copy not named, then named): what the
    // others list while this process cannot answer. False when it could not
    // be written.
    bool PublishWindows(const std::string& records);
    // Whether a live process holds slot in the desktop directory dir: the
    // windows of a slot that none holds are gone with their process.
    static bool Held(const std::string& dir, uint32_t slot);
    // Whether the live process behind hwnd's slot has handed out hwnd's
    // number (it may have destroyed that window since): what can be said of
    // a window of a process that cannot answer now.
    static bool MayHaveWindow(const std::string& dir, uint32_t hwnd);
    // False once the reading thread has taken connection as ended (its
    // PeerGone has run or is running).
    bool Connected(uint64_t connection);

    // What a look at one process's windows found.
    enum class Listing {
        kListed,        // it answered: its windows are in out
        kPublished,     // it cannot answer now (below): the windows it last published are in out
        kNotAnswering,  // it cannot answer now, and has published no windows that read
        kUnreachable,   // no process behind the slot answers to it (gone, not accepting)
    };
    // The windows of the process behind slot in the desktop directory dir,
    // asked directly on a new connection (no slot of our own needed). A
    // process that cannot answer now is not waited for: a stopped process is
    // neither asked nor connected to, and one that leaves the question
    // unanswered for 5 s is not asked (nor waited for) again until it has
    // answered it; the windows it last published are taken instead.
    static Listing ListSlot(const std::string& dir, uint32_t slot, std::vector<WindowRecord>* out);
    // The slots whose socket exists in the desktop directory dir, in order.
    static std::vector<uint32_t> Slots(const std::string& dir);

  private:
    // Frames written to a connection but not yet taken by its peer.
    struct Queue {
        std::deque<std::vector<uint8_t>> records;
        size_t bytes = 0;
    };
    enum class Delivery { kDone, kOverflow, kFailed };
    // Writes a record to fd, or queues it behind those waiting; kOverflow
    // when the queue would pass its bound.
    static Delivery Deliver(int fd, Queue* queue, std::vector<uint8_t>&& record);
    // Writes out what the peer now has room for; false when fd has failed.
    static bool Flush(int fd, Queue* queue);
    struct Inbound;

    void Run();
    void Wake();
    // Makes s<slot>.windows, naming no windows; publishing stays off when
    // it cannot be made.
    void OpenWindowsFile();
    struct Outbound {
        uint32_t slot;
        int fd;
        uint64_t id;
        pid_t pid;
    };
    void ClosePeer(const Outbound& peer);
    // Says once, until a connection to slot is made again, that frames for
    // its process are lost: its queue of new connections is full. Called
    // with mutex_ held.
    void SayQueueFull(uint32_t slot);
    // Says once, until the connection has taken a frame again, that frames
    // for the peer are refused: bytes wait for it already. Called with
    // mutex_ held.
    void SayRefused(const Outbound& peer, size_t bytes);
    // Drops a connection whose send failed; the reading thread closes its
    // socket and reports it ended. Called with mutex_ held.
    void Retire(std::map<uint32_t, Outbound>::iterator it);
    // Writes out the queue of each connection in ready that has room;
    // retires those that failed.
    void FlushOutbound(const std::vector<uint64_t>& ready);
    // Runs PeerGone for connections that ended; called on the reading thread.
    void ReportGone(const std::vector<Outbound>& ended);

    FrameHandler on_frame_;
    ListHandler on_list_;
    PeerGone on_gone_;
    std::string dir_;
    uint32_t slot_ = 0;
    int lock_fd_ = -1;
    uint32_t first_window_ = 1;
    off_t windows_at_ = -1;  // where the window numbers' line is in the lock file
    SlotLock holder_;        // this process as the lock file names it
    // s<slot>.windows (see desktop_frame.h), the copy it names and its
    // generation; under publish_mutex_, the file open from Start to Stop.
    std::mutex publish_mutex_;
    int windows_fd_ = -1;
    uint32_t windows_copy_ = 0;
    uint32_t windows_generation_ = 0;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    // Takes the listener's connections; shut at the open-file limit.
    std::unique_ptr<win32::AcceptGate> gate_;
    bool stopping_ = false;
    std::thread thread_;

    std::mutex mutex_;
    std::map<uint32_t, Outbound> outbound_;  // by slot
    std::map<uint64_t, Queue> waiting_;      // by connection: frames not yet written
    std::vector<Outbound> doomed_;           // retired, for the reading thread
    std::vector<uint64_t> live_;             // connections not yet reported ended
    std::set<uint32_t> full_;                // slots said to have a full queue
    std::set<uint64_t> refusing_;            // connections said to refuse frames
    uint64_t next_id_ = 1;
    uint64_t life_ = 0;
};

}  // namespace mirel::desktop
