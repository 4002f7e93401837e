#include "platform/desktop/desktop_link.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32/accept_gate.h"
#include "platform/win32/pipe_path.h"
#include "platform/win32/process_stat.h"
#include "platform/win32/write_at.h"

namespace mirel::desktop {
namespace {

bool FillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr->sun_path)) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The process at the other end of fd when it is the same user's, else 0.
pid_t SameUserPeer(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    const bool same = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                      len == sizeof(cred) && cred.uid == geteuid();
    return same ? std::max<pid_t>(cred.pid, 1) : 0;
}

std::string SocketPath(const std::string& dir, uint32_t slot) {
    return dir + "/s" + std::to_string(slot);
}

// A connected socket to slot's process, checked to be the same user, and
// that process; -1 when there is none, with errno EAGAIN when that process's
// queue of new connections is full. Connecting never waits: a process that
// does not accept its connections is not reached.
int ConnectSlot(const std::string& dir, uint32_t slot, pid_t* pid = nullptr) {
    sockaddr_un addr;
    if (!FillAddress(SocketPath(dir, slot), &addr)) return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    const pid_t peer = SameUserPeer(fd);
    if (peer == 0) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    if (pid != nullptr) *pid = peer;
    return fd;
}

// Writes one record without waiting: 1 written, 0 no room now, -1 failed.
int SendRecord(int fd, const std::vector<uint8_t>& record) {
    ssize_t n;
    do {
        n = send(fd, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(record.size())) return 1;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

// One record; 0 at the end of the connection, -1 on error or a record that
// is not a frame.
int ReceiveFrame(int fd, std::vector<uint8_t>* buffer, Frame* frame) {
    buffer->resize(kMaxFrameSize + 1);
    ssize_t n;
    do {
        n = recv(fd, buffer->data(), buffer->size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return 0;
    if (n < 0) return -1;
    return DecodeFrame(buffer->data(), static_cast<size_t>(n), frame) ? 1 : -1;
}

// Whether the process is stopped (by a signal, a debugger, or its shell's
// job control for reading its terminal in the background): it answers
// nothing until it is let go on.
bool Stopped(const win32::ProcessStat& stat) {
    return stat.state == 'T' || stat.state == 't';
}
bool Stopped(pid_t pid) {
    win32::ProcessStat stat;
    return win32::ReadProcessStat(static_cast<uint32_t>(pid), &stat) && Stopped(stat);
}

// The answer to a send: it goes to the life that asked.
bool IsAnswer(FrameKind kind) {
    return kind == FrameKind::kReply || kind == FrameKind::kNoWindow;
}

// A life for a link: random, never 0. Without the system's random numbers
// (never so on Linux since 3.17), the process and the moment.
uint64_t DrawLife() {
    uint64_t life = 0;
    if (getrandom(&life, sizeof life, 0) != static_cast<ssize_t>(sizeof life)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        life = static_cast<uint64_t>(getpid()) << 40 ^ static_cast<uint64_t>(now.tv_sec) << 20 ^
               static_cast<uint64_t>(now.tv_nsec);
    }
    return life != 0 ? life : 1;
}

bool ValidWindowNumber(unsigned long n) {
    return n >= 1 && n <= kMaxWindowNumber;
}

// The line of window numbers as it is written: always the same length, so
// that it is rewritten in place.
std::string WindowNumbersLine(uint32_t first, uint32_t next) {
    char line[32];
    std::snprintf(line, sizeof line, "%05u %05u\n", first & kMaxWindowNumber,
                  next & kMaxWindowNumber);
    return line;
}

// The record in the lock file fd as it stands (see ParseSlotLock).
bool ReadSlotLock(int fd, SlotLock* out) {
    char text[kMaxSlotLockSize];
    ssize_t n;
    do {
        n = pread(fd, text, sizeof text, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 && ParseSlotLock(text, static_cast<size_t>(n), out);
}

// Makes the process the holder in lock_fd (held by it), its window numbers
// starting at first; the offset of the window numbers' line. What it wrote
// goes to holder.
off_t RecordHolder(int lock_fd, uint32_t first, SlotLock* holder) {
    win32::ProcessStat stat;
    SlotLock lock;
    lock.pid = static_cast<int32_t>(getpid());
    lock.start = win32::ReadProcessStat(static_cast<uint32_t>(getpid()), &stat) ? stat.start : 0;
    const size_t numbers_at = FormatSlotLock(lock).size();
    *holder = lock;
    lock.first = lock.next = first;
    const std::string text = FormatSlotLock(lock);
    if (ftruncate(lock_fd, 0) != 0 ||
        pwrite(lock_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return -1;
    return static_cast<off_t>(numbers_at);
}

// The live process holding slot as its lock file names it, with its stat
// and record; 0 when the file names none (not written yet, or of a process
// that has ended).
pid_t SlotHolder(const std::string& dir, uint32_t slot, win32::ProcessStat* stat,
                 SlotLock* record = nullptr) {
    const int fd = open((SocketPath(dir, slot) + ".lock").c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return 0;
    SlotLock r;
    const bool read = ReadSlotLock(fd, &r);
    close(fd);
    if (!read) return 0;
    // A pid given back and taken by another process since is not the holder.
    if (!win32::ReadProcessStat(static_cast<uint32_t>(r.pid), stat) || stat->start != r.start ||
        stat->state == 'Z' || stat->state == 'X')
        return 0;
    if (record != nullptr) *record = r;
    return r.pid;
}

std::string WindowsPath(const std::string& dir, uint32_t slot) {
    return SocketPath(dir, slot) + ".windows";
}

// Writes all of bytes at offset of fd; false when it could not.
bool WriteAll(int fd, const std::string& bytes, size_t offset) {
    return win32::WriteAllAt(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
}

// Reads at most size bytes at offset of fd; what it read.
std::vector<uint8_t> ReadAt(int fd, size_t size, size_t offset) {
    std::vector<uint8_t> bytes(size);
    size_t got = 0;
    while (got < size) {
        const ssize_t n =
            pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// The windows the live holder of slot last published (s<slot>.windows),
// when that file reads whole, is that holder's (its pid and start, as the
// lock file names them), names windows of that slot only and still names
// the same copy once read (a holder that runs may be writing the other).
bool ReadPublished(const std::string& dir, uint32_t slot, std::vector<WindowRecord>* out) {
    win32::ProcessStat holder;
    const pid_t pid = SlotHolder(dir, slot, &holder);
    if (pid == 0) return false;
    // Not blocking: something else put in its place (a FIFO) holds up no look.
    const int fd =
        open(WindowsPath(dir, slot).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    std::vector<uint8_t> bytes, again;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // One byte more than a file holds: a longer one does not decode.
        bytes = ReadAt(fd, kWindowFileSize + 1, 0);
        again = ReadAt(fd, 8, kWindowFileCurrentAt);
    }
    close(fd);
    WindowFile file;
    std::vector<WindowRecord> windows;
    if (!DecodeWindowFile(bytes.data(), bytes.size(), &file) || file.pid != pid ||
        file.start != holder.start || again.size() != 8 ||
        !std::equal(again.begin(), again.end(), bytes.begin() + kWindowFileCurrentAt) ||
        !DecodeWindowList(file.records, &windows))
        return false;
    for (const WindowRecord& w : windows) {
        if ((w.hwnd >> 16) != slot || !ValidWindowNumber(w.hwnd & 0xFFFF)) return false;
    }
    *out = std::move(windows);
    return true;
}

// Listings a process has not answered yet, by its socket's path: the
// connection stays open for the answer. While a process owes one, listing
// it again does not wait: a stopped process (a debugger, SIGSTOP, a shell's
// job control) holds up a look at the desktop once, not every look.
std::mutex g_unanswered_mutex;
std::map<std::string, int> g_unanswered;

// The connection of a listing path's process still owes, taken out of the
// table; -1 when there is none.
int TakeUnanswered(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_unanswered_mutex);
    auto it = g_unanswered.find(path);
    if (it == g_unanswered.end()) return -1;
    const int fd = it->second;
    g_unanswered.erase(it);
    return fd;
}

// Keeps fd as the listing path's process owes (one per process: a second
// one, of a thread that asked meanwhile, is closed).
void KeepUnanswered(const std::string& path, int fd) {
    std::lock_guard<std::mutex> lock(g_unanswered_mutex);
    if (!g_unanswered.emplace(path, fd).second) close(fd);
}

}  // namespace

bool ParseSlotLock(const char* bytes, size_t size, SlotLock* out) {
    char text[kMaxSlotLockSize + 1];
    size = std::min(size, kMaxSlotLockSize);
    if (bytes == nullptr || size == 0) return false;
    std::memcpy(text, bytes, size);
    text[size] = '\0';
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != ' ' || pid <= 0 || pid > 0x3FFFFFFF) return false;
    const char* start_text = end + 1;
    const unsigned long long start = std::strtoull(start_text, &end, 10);
    if (errno != 0 || end == start_text || *end != '\n') return false;
    *out = SlotLock{};
    out->pid = static_cast<int32_t>(pid);
    out->start = start;
    const char* first_text = end + 1;
    const unsigned long first = std::strtoul(first_text, &end, 10);
    if (errno != 0 || end == first_text || *end != ' ') return true;
    const char* next_text = end + 1;
    const unsigned long next = std::strtoul(next_text, &end, 10);
    if (errno != 0 || end == next_text || *end != '\n' || !ValidWindowNumber(first) ||
        !ValidWindowNumber(next))
        return true;
    out->first = static_cast<uint32_t>(first);
    out->next = static_cast<uint32_t>(next);
    return true;
}

std::string FormatSlotLock(const SlotLock& lock) {
    char line[48];
    std::snprintf(line, sizeof line, "%d %llu\n", static_cast<int>(lock.pid),
                  static_cast<unsigned long long>(lock.start));
    std::string text = line;
    if (lock.first != 0) text += WindowNumbersLine(lock.first, lock.next);
    return text;
}

DesktopLink::~DesktopLink() {
    Stop();
}

bool DesktopLink::Start(FrameHandler on_frame, ListHandler on_list, PeerGone on_gone,
                        DWORD* error) {
    if (!win32::DesktopDirectory(&dir_, error)) return false;
    if (!win32::SocketPathProblem(dir_, "s" + std::to_string(kMaxSlots)).empty()) {
        *error = ERROR_INVALID_NAME;  // no slot's socket fits: the programs say why
        return false;
    }
    for (uint32_t s = 1; s <= kMaxSlots && slot_ == 0; ++s) {
        std::string lock_path = SocketPath(dir_, s) + ".lock";
        int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) break;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        lock_fd_ = fd;
        slot_ = s;
        // Window numbers go on after those of the slot's last holder.
        SlotLock last;
        first_window_ = ReadSlotLock(fd, &last) && last.next != 0 ? last.next : 1;
        windows_at_ = RecordHolder(fd, first_window_, &holder_);
    }
    sockaddr_un addr;
    if (slot_ == 0 || !FillAddress(SocketPath(dir_, slot_), &addr)) {
        *error = ERROR_ACCESS_DENIED;
        Stop();
        return false;
    }
    unlink(addr.sun_path);  // a socket left by the slot's last holder
    // Not blocking: at the open-file limit the reading thread tries the
    // listener without being told a connection waits.
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listen_fd_ < 0 || wake_fd_ < 0 ||
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        // As deep a queue as the system allows: a process stopped by its
        // shell or a debugger takes no connection until it goes on, and the
        // connection of each process that sends to it meanwhile (a
        // broadcast) waits in that queue. A look at the desktop does not
        // connect to a stopped process.
        listen(listen_fd_, SOMAXCONN) != 0) {
        *error = ERROR_ACCESS_DENIED;
        Stop();
        return false;
    }
    life_ = DrawLife();
    on_frame_ = std::move(on_frame);
    on_list_ = std::move(on_list);
    on_gone_ = std::move(on_gone);
    OpenWindowsFile();
    gate_ = std::make_unique<win32::AcceptGate>("desktop", [this] { Wake(); });
    thread_ = std::thread([this] { Run(); });
    return true;
}

void DesktopLink::Stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        Wake();
        thread_.join();
    }
    gate_.reset();  // no wake-up reaches the link from now on
    {
        // The windows published go with the slot.
        std::lock_guard<std::mutex> lock(publish_mutex_);
        if (windows_fd_ >= 0) {
            unlink(WindowsPath(dir_, slot_).c_str());
            close(windows_fd_);
        }
        windows_fd_ = -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [slot, peer] : outbound_) close(peer.fd);
    outbound_.clear();
    waiting_.clear();
    refusing_.clear();
    for (const Outbound& peer : doomed_) close(peer.fd);
    doomed_.clear();
    live_.clear();
    if (listen_fd_ >= 0) {
        unlink(SocketPath(dir_, slot_).c_str());
        close(listen_fd_);
    }
    if (wake_fd_ >= 0) close(wake_fd_);
    if (lock_fd_ >= 0) close(lock_fd_);
    listen_fd_ = wake_fd_ = lock_fd_ = -1;
    slot_ = 0;
}

void DesktopLink::Wake() {
    uint64_t one = 1;
    if (wake_fd_ >= 0) {
        ssize_t n = write(wake_fd_, &one, sizeof(one));
        (void)n;
    }
}

DesktopLink::Delivery DesktopLink::Deliver(int fd, Queue* queue, std::vector<uint8_t>&& record) {
    if (queue->records.empty()) {
        const int sent = SendRecord(fd, record);
        if (sent != 0) return sent > 0 ? Delivery::kDone : Delivery::kFailed;
    }
    if (queue->bytes + record.size() > kMaxQueuedBytes) return Delivery::kOverflow;
    queue->bytes += record.size();
    queue->records.push_back(std::move(record));
    return Delivery::kDone;
}

bool DesktopLink::Flush(int fd, Queue* queue) {
    while (!queue->records.empty()) {
        const int sent = SendRecord(fd, queue->records.front());
        if (sent <= 0) return sent == 0;
        queue->bytes -= queue->records.front().size();
        queue->records.pop_front();
    }
    return true;
}

uint64_t DesktopLink::SendTo(uint32_t slot, const Frame& frame, bool* refused) {
    if (refused != nullptr) *refused = false;
    std::vector<uint8_t> record;
    if (!EncodeFrame(frame, &record)) return 0;
    if (!IsAnswer(frame.kind)) StampFrameLife(record.data(), life_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || slot == 0 || slot > kMaxSlots) return 0;
    auto it = outbound_.find(slot);
    for (bool fresh = false; !fresh;) {
        if (it == outbound_.end()) {
            fresh = true;
            pid_t pid = 0;
            const int fd = ConnectSlot(dir_, slot, &pid);
            if (fd < 0) {
                if (errno == EAGAIN) {
                    SayQueueFull(slot);
                    if (refused != nullptr) *refused = true;
                }
                return 0;
            }
            full_.erase(slot);
            const uint64_t id = next_id_++;
            it = outbound_.emplace(slot, Outbound{slot, fd, id, pid}).first;
            live_.push_back(id);
            Wake();  // the reading thread watches it for the peer's end
        }
        Queue& queue = waiting_[it->second.id];
        const bool was_empty = queue.records.empty();
        switch (Deliver(it->second.fd, &queue, std::vector<uint8_t>(record))) {
            case Delivery::kDone:
                if (was_empty && !queue.records.empty()) Wake();  // to write it out
                refusing_.erase(it->second.id);
                return it->second.id;
            case Delivery::kOverflow:
                // What waits stays, in its order; this one is not taken.
                SayRefused(it->second, queue.bytes);
                if (refused != nullptr) *refused = true;
                return 0;
            case Delivery::kFailed:
                // The process we were connected to has ended and the reading
                // thread has not seen it yet; the slot may already be the
                // next process's: once more on a new connection.
                Retire(it);
                it = outbound_.end();
                break;
        }
    }
    return 0;
}

void DesktopLink::SayQueueFull(uint32_t slot) {
    if (!full_.insert(slot).second) return;  // said already
    win32::ProcessStat stat;
    const pid_t pid = SlotHolder(dir_, slot, &stat);
    std::fprintf(stderr,
                 "desktop: frames for slot %u (process %d) are lost: its queue of new "
                 "connections is full%s\n",
                 slot, static_cast<int>(pid),
                 pid != 0 && Stopped(stat) ? " (it is stopped and takes none)" : "");
}

void DesktopLink::SayRefused(const Outbound& peer, size_t bytes) {
    if (!refusing_.insert(peer.id).second) return;  // said already
    std::fprintf(stderr,
                 "desktop: frames for slot %u (process %d) are refused: %zu bytes wait for it "
                 "already (%s)\n",
                 peer.slot, static_cast<int>(peer.pid), bytes,
                 Stopped(peer.pid) ? "it is stopped" : "it takes none");
}

void DesktopLink::RecordWindows(uint32_t next) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lock_fd_ < 0 || windows_at_ < 0 || !ValidWindowNumber(next)) return;
    const std::string line = WindowNumbersLine(first_window_, next);
    const ssize_t n = pwrite(lock_fd_, line.data(), line.size(), windows_at_);
    (void)n;
}

void DesktopLink::OpenWindowsFile() {
    std::lock_guard<std::mutex> lock(publish_mutex_);
    // Made afresh over a file of the slot's last holder: no windows yet.
    const int fd = open(WindowsPath(dir_, slot_).c_str(),
                        O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    std::string empty;
    EncodeWindowCopy(0, "", &empty);
    if (ftruncate(fd, static_cast<off_t>(kWindowFileSize)) != 0 ||
        !WriteAll(fd, empty, WindowCopyAt(0)) ||
        !WriteAll(fd, EncodeWindowFileHeader(holder_.pid, holder_.start, 0, 0), 0)) {
        close(fd);
        return;
    }
    windows_fd_ = fd;
    windows_copy_ = 0;
    windows_generation_ = 0;
}

bool DesktopLink::PublishWindows(const std::string& records) {
    std::lock_guard<std::mutex> lock(publish_mutex_);
    const uint32_t generation = windows_generation_ + 1;
    const uint32_t copy = 1 - windows_copy_;
    std::string bytes;
    if (windows_fd_ < 0 || !EncodeWindowCopy(generation, records, &bytes)) return false;
    // Into the copy not named, and named once whole: a process stopped at
    // any moment leaves a whole list named.
    const std::string header = EncodeWindowFileHeader(holder_.pid, holder_.start, generation, copy);
    if (!WriteAll(windows_fd_, bytes, WindowCopyAt(copy)) ||
        !WriteAll(windows_fd_, header.substr(kWindowFileCurrentAt), kWindowFileCurrentAt))
        return false;
    windows_copy_ = copy;
    windows_generation_ = generation;
    return true;
}

bool DesktopLink::Connected(uint64_t connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(live_.begin(), live_.end(), connection) != live_.end();
}

void DesktopLink::Retire(std::map<uint32_t, Outbound>::iterator it) {
    shutdown(it->second.fd, SHUT_RDWR);
    waiting_.erase(it->second.id);
    refusing_.erase(it->second.id);
    doomed_.push_back(it->second);
    outbound_.erase(it);
    Wake();
}

void DesktopLink::FlushOutbound(const std::vector<uint64_t>& ready) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint64_t id : ready) {
        auto it = std::find_if(outbound_.begin(), outbound_.end(),
                               [id](const auto& entry) { return entry.second.id == id; });
        auto queue = waiting_.find(id);
        if (it == outbound_.end() || queue == waiting_.end()) continue;  // retired meanwhile
        if (!Flush(it->second.fd, &queue->second)) Retire(it);
    }
}

void DesktopLink::ClosePeer(const Outbound& peer) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = outbound_.find(peer.slot);
        if (it == outbound_.end() || it->second.id != peer.id) return;  // retired meanwhile
        waiting_.erase(peer.id);
        refusing_.erase(peer.id);
        outbound_.erase(it);
        close(peer.fd);
    }
    win32::ConnectionEnded();
    ReportGone({peer});
}

void DesktopLink::ReportGone(const std::vector<Outbound>& ended) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Outbound& peer : ended)
            live_.erase(std::remove(live_.begin(), live_.end(), peer.id), live_.end());
    }
    if (!on_gone_) return;
    for (const Outbound& peer : ended) on_gone_(peer.slot, peer.id);
}

// A connection another process made to ours, and the answers to its window
// list requests it has not yet taken.
struct DesktopLink::Inbound {
    int fd;
    pid_t pid;
    Queue answers;
};

void DesktopLink::Run() {
    std::vector<Inbound> inbound;
    std::vector<uint8_t> buffer;
    // Connections retired by a failed send, closed; reported ended like the
    // others, after the frames waiting with them have been read.
    std::vector<Outbound> retired;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Outbound> out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
            for (const Outbound& peer : doomed_) {
                close(peer.fd);
                win32::ConnectionEnded();
                retired.push_back(peer);
            }
            doomed_.clear();
            fds.push_back({wake_fd_, POLLIN, 0});
            // At the open-file limit the listener is left alone until a
            // connection ends (the gate wakes us) or a while has passed.
            fds.push_back({gate_->Watch(listen_fd_), POLLIN, 0});
            for (const Inbound& in : inbound) {
                fds.push_back(
                    {in.fd, static_cast<short>(POLLIN | (in.answers.records.empty() ? 0 : POLLOUT)),
                     0});
            }
            for (auto& [slot, peer] : outbound_) {
                // A peer never writes here: readable means gone. Writable
                // matters while frames wait.
                auto queue = waiting_.find(peer.id);
                const bool waits = queue != waiting_.end() && !queue->second.records.empty();
                fds.push_back({peer.fd, static_cast<short>(POLLIN | (waits ? POLLOUT : 0)), 0});
                out.push_back(peer);
            }
        }
        // Connections retired meanwhile are reported after one round that
        // reads what is waiting, without waiting for more.
        if (poll(fds.data(), fds.size(), retired.empty() ? gate_->TimeoutMs(-1) : 0) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) {
            uint64_t v;
            ssize_t n = read(wake_fd_, &v, sizeof(v));
            (void)n;
        }
        const size_t in_count = inbound.size();
        std::vector<Inbound> kept;
        for (size_t i = 0; i < in_count; ++i) {
            Inbound& in = inbound[i];
            const short revents = fds[2 + i].revents;
            bool keep = true;
            if (revents & POLLOUT) keep = Flush(in.fd, &in.answers);
            if (keep && (revents & (POLLIN | POLLHUP | POLLERR))) {
                Frame frame;
                // Ended, or not speaking our frames: closed.
                keep = ReceiveFrame(in.fd, &buffer, &frame) > 0;
                if (keep && frame.kind == FrameKind::kListWindows) {
                    Frame answer;
                    answer.kind = FrameKind::kWindowList;
                    answer.request_id = frame.request_id;
                    answer.data = on_list_ ? on_list_() : std::string();
                    std::vector<uint8_t> record;
                    if (EncodeFrame(answer, &record) &&
                        Deliver(in.fd, &in.answers, std::move(record)) != Delivery::kDone) {
                        std::fprintf(stderr,
                                     "desktop: dropped a connection of process %d: it reads "
                                     "none of its answers, %zu bytes wait\n",
                                     static_cast<int>(in.pid), in.answers.bytes);
                        keep = false;
                    }
                } else if (keep && frame.kind != FrameKind::kWindowList && on_frame_ &&
                           (!IsAnswer(frame.kind) || frame.life == life_)) {
                    // An answer for another life was asked by the process
                    // that held this slot before: it has ended.
                    on_frame_(std::move(frame));
                }
            }
            if (keep) {
                kept.push_back(std::move(in));
            } else {
                close(in.fd);
                win32::ConnectionEnded();
            }
        }
        inbound.swap(kept);
        if ((fds[1].revents & POLLIN) || gate_->Shut()) {
            // Another user's process is refused unseen.
            ucred peer{};
            const int c = gate_->Accept(listen_fd_, &peer);
            if (c >= 0) {
                inbound.push_back(Inbound{c, std::max<pid_t>(peer.pid, 1), {}});
                // A peer that answers and ends at once: its answer may wait
                // on the connection just accepted; read that before taking
                // the peer as gone.
                continue;
            }
        }
        std::vector<uint64_t> writable;
        for (size_t i = 0; i < out.size(); ++i) {
            const short revents = fds[2 + in_count + i].revents;
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                ClosePeer(out[i]);
            } else if (revents & POLLOUT) {
                writable.push_back(out[i].id);
            }
        }
        if (!writable.empty()) FlushOutbound(writable);
        if (!retired.empty()) ReportGone(retired);
        retired.clear();
    }
    for (const Inbound& in : inbound) close(in.fd);
}

DesktopLink::Listing DesktopLink::ListSlot(const std::string& dir, uint32_t slot,
                                           std::vector<WindowRecord>* out) {
    if (dir.empty()) return Listing::kUnreachable;
    const std::string path = SocketPath(dir, slot);
    // What a process that cannot answer now shows.
    const auto published = [&] {
        return ReadPublished(dir, slot, out) ? Listing::kPublished : Listing::kNotAnswering;
    };
    if (const int owed = TakeUnanswered(path); owed >= 0) {
        pollfd p{owed, POLLIN, 0};
        if (poll(&p, 1, 0) == 0) {
            KeepUnanswered(path, owed);
            return published();
        }
        // Answered late (that list is old now) or gone: asked afresh.
        close(owed);
    }
    // Asked before connecting: a stopped process takes no connection, and
    // each one left in its queue would take a place that a frame sent to it
    // meanwhile needs.
    win32::ProcessStat holder;
    if (SlotHolder(dir, slot, &holder) != 0 && Stopped(holder)) return published();
    pid_t pid = 0;
    int fd = ConnectSlot(dir, slot, &pid);
    if (fd < 0) return Listing::kUnreachable;
    if (Stopped(pid)) {
        close(fd);
        return published();
    }
    Frame ask;
    ask.kind = FrameKind::kListWindows;
    std::vector<uint8_t> record;
    bool ok = EncodeFrame(ask, &record) && SendRecord(fd, record) > 0;
    Frame answer;
    std::vector<uint8_t> buffer;
    if (ok) {
        // The peer's reading thread answers at once; a peer that is stopped
        // (debugger, SIGSTOP) is given up after a few seconds, and not
        // waited for again until it has answered.
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, 5000);
        if (ready == 0) {
            KeepUnanswered(path, fd);
            return published();
        }
        ok = ready == 1 && ReceiveFrame(fd, &buffer, &answer) == 1 &&
             answer.kind == FrameKind::kWindowList && DecodeWindowList(answer.data, out);
    }
    close(fd);
    return ok ? Listing::kListed : Listing::kUnreachable;
}

std::vector<uint32_t> DesktopLink::Slots(const std::string& dir) {
    std::vector<uint32_t> slots;
    if (dir.empty()) return slots;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return slots;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (n[0] != 's' || n[1] < '1' || n[1] > '9') continue;
        char* end = nullptr;
        unsigned long v = std::strtoul(n + 1, &end, 10);
        if (*end == '\0' && v <= kMaxSlots) slots.push_back(static_cast<uint32_t>(v));
    }
    closedir(d);
    std::sort(slots.begin(), slots.end());
    return slots;
}

bool DesktopLink::Held(const std::string& dir, uint32_t slot) {
    if (dir.empty() || slot == 0 || slot > kMaxSlots) return false;
    const int fd = open((SocketPath(dir, slot) + ".lock").c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    // Its holder keeps an exclusive lock on it for its life; the lock goes
    // with the process, however it ends.
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

bool DesktopLink::MayHaveWindow(const std::string& dir, uint32_t hwnd) {
    const uint32_t slot = hwnd >> 16, n = hwnd & 0xFFFF;
    if (dir.empty() || slot == 0 || slot > kMaxSlots || !ValidWindowNumber(n)) return false;
    win32::ProcessStat stat;
    SlotLock record;
    if (SlotHolder(dir, slot, &stat, &record) == 0 || record.first == 0) return false;
    // The numbers handed out run from first up to next, round past the last.
    if (record.first <= record.next) return n >= record.first && n < record.next;
    return n >= record.first || n < record.next;
}

}  // namespace mirel::desktop
