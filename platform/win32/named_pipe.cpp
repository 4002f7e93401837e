#include "platform/win32/named_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/clock/clock.h"
#include "platform/win32/accept_gate.h"
#include "platform/win32/event.h"
#include "platform/win32/file_limit.h"
#include "platform/win32/pipe_path.h"

namespace mirel::win32 {
namespace {

// How long a blocking call sleeps between looks at a closed or disconnected
// object.
constexpr int kBlockingSliceMs = 100;

bool FillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr->sun_path)) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// How the lines about a pipe name it: "pipe VADOV.IOMAN".
std::string PipeWhat(const PipePaths& paths) {
    return "pipe " + paths.socket.substr(paths.socket.rfind('/') + 1);
}

// The error of a client that could not make a descriptor for want of one
// (EMFILE, ENFILE) or of memory.
DWORD NoDescriptorError(int error) {
    return error == EMFILE || error == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_ENOUGH_MEMORY;
}

// Whether a lock file is held by a live server; the errno of its open in
// *open_error (0 when it opened).
bool LockHeld(const std::string& lock_path, int* open_error) {
    int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    *open_error = fd < 0 ? errno : 0;
    if (fd < 0) return false;
    const bool held = PipeLockHeld(fd);
    close(fd);
    return held;
}

// The listening socket shared by the instances of one pipe name. Its
// clients are taken through the gate: a client running as another user is
// closed unseen, and at the open-file limit the socket is left alone until
// a connection ends.
struct PipeListener {
    PipePaths paths;
    int fd = -1;
    int lock_fd = -1;
    DWORD max_instances = 0;
    std::mutex mutex;  // guards instances
    DWORD instances = 0;
    std::unique_ptr<AcceptGate> gate;
};

struct ListenerRegistry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<PipeListener>> by_path;
};

ListenerRegistry& Registry() {
    static ListenerRegistry* r = new ListenerRegistry;
    return *r;
}

// Ends a listener under the registry's lock, so that a listener made for the
// same name meanwhile keeps its socket.
void DestroyListener(PipeListener* l) {
    {
        ListenerRegistry& reg = Registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.by_path.find(l->paths.socket);
        bool replaced = it != reg.by_path.end() && !it->second.expired();
        if (!replaced) {
            if (it != reg.by_path.end()) reg.by_path.erase(it);
            if (l->fd >= 0) unlink(l->paths.socket.c_str());
        }
        if (l->fd >= 0) close(l->fd);
        // The lock file stays: removing it would let two servers lock two
        // different files of the same name.
        if (l->lock_fd >= 0) close(l->lock_fd);
    }
    delete l;
}

// A listener for paths with one more instance counted, or null with error.
std::shared_ptr<PipeListener> AcquireInstance(const PipePaths& paths, DWORD max_instances,
                                              bool first_instance, DWORD* error) {
    ListenerRegistry& reg = Registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    std::shared_ptr<PipeListener> l = reg.by_path[paths.socket].lock();
    if (l) {
        if (first_instance) {
            *error = ERROR_ACCESS_DENIED;
            return nullptr;
        }
        std::lock_guard<std::mutex> g(l->mutex);
        if (l->instances >= l->max_instances) {
            *error = ERROR_PIPE_BUSY;
            return nullptr;
        }
        ++l->instances;
        return l;
    }
    // Set up in a plain object; only a listener that serves the name gets the
    // deleter that gives the name up.
    std::unique_ptr<PipeListener> setup(new PipeListener);
    PipeListener* n = setup.get();
    n->paths = paths;
    n->max_instances = max_instances;
    // Pending connects wait on the I/O thread, which the gate wakes.
    n->gate = std::make_unique<AcceptGate>(PipeWhat(paths), [] { WakeIoThread(); });
    auto fail = [&](DWORD e) {
        if (n->fd >= 0) {
            close(n->fd);
            unlink(paths.socket.c_str());  // bound while we held the lock
        }
        if (n->lock_fd >= 0) close(n->lock_fd);
        *error = e;
        return nullptr;
    };
    n->lock_fd = open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (n->lock_fd < 0) return fail(ERROR_ACCESS_DENIED);
    if (!HoldPipeLock(n->lock_fd)) {  // another process serves the name
        return fail(ERROR_ACCESS_DENIED);
    }
    // The socket is bound and listening under a side name first and only
    // then renamed into place (which also replaces a socket left by a server
    // that died): a client that sees the name can always connect.
    const std::string side = paths.socket + "~";
    unlink(side.c_str());
    sockaddr_un addr;
    n->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (n->fd < 0 || !FillAddress(side, &addr) ||
        bind(n->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        return fail(ERROR_ACCESS_DENIED);
    }
    if (chmod(side.c_str(), 0600) != 0 || listen(n->fd, 64) != 0 ||
        rename(side.c_str(), paths.socket.c_str()) != 0) {
        unlink(side.c_str());
        return fail(ERROR_ACCESS_DENIED);
    }
    l = std::shared_ptr<PipeListener>(setup.release(), DestroyListener);
    l->instances = 1;
    reg.by_path[paths.socket] = l;
    return l;
}

// One end of a pipe connection: the socket I/O shared by server instances
// and client ends. The connection's generation changes whenever the socket
// goes; an operation of an older generation ends without touching the new
// socket.
class PipeEnd : public IoObject, public std::enable_shared_from_this<PipeEnd> {
  public:
    PipeEnd(bool overlapped, bool can_read, bool can_write)
        : overlapped_(overlapped), can_read_(can_read), can_write_(can_write) {}

    ~PipeEnd() override {
        if (fd_ >= 0) {
            close(fd_);
            ConnectionEnded();
        }
    }

    BOOL Read(void* buffer, DWORD n, DWORD* done, OVERLAPPED* ov) override {
        return Transfer(static_cast<uint8_t*>(buffer), n, done, ov, false);
    }

    BOOL Write(const void* buffer, DWORD n, DWORD* done, OVERLAPPED* ov) override {
        return Transfer(static_cast<uint8_t*>(const_cast<void*>(buffer)), n, done, ov, true);
    }

    BOOL Peek(void* buffer, DWORD size, DWORD* read, DWORD* available) {
        std::lock_guard<std::mutex> lock(mutex_);
        DWORD error = ERROR_SUCCESS;
        int n = 0;
        if (fd_ < 0) {
            error = NoConnectionErrorLocked();
        } else if (ioctl(fd_, FIONREAD, &n) != 0) {
            error = ERROR_BROKEN_PIPE;
        } else if (n == 0 && PeerGoneLocked()) {
            error = ERROR_BROKEN_PIPE;
        }
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return FALSE;
        }
        DWORD got = 0;
        if (buffer != nullptr && size > 0 && n > 0) {
            ssize_t r = recv(fd_, buffer, std::min<size_t>(size, static_cast<size_t>(n)),
                             MSG_PEEK | MSG_DONTWAIT);
            got = r > 0 ? static_cast<DWORD>(r) : 0;
        }
        if (read != nullptr) *read = got;
        if (available != nullptr) *available = static_cast<DWORD>(n);
        return TRUE;
    }

    // One try of an operation handed to the I/O thread.
    bool TryPending(uint64_t gen, bool is_write, uint8_t* buffer, DWORD n, DWORD* moved,
                    DWORD* error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (gen != gen_ || fd_ < 0) {
            *error = ERROR_PIPE_NOT_CONNECTED;
            return true;
        }
        return is_write ? TrySendLocked(buffer, n, moved, error)
                        : TryRecvLocked(buffer, n, moved, error);
    }

    DWORD WaitForData(DWORD count, const HANDLE* handles, DWORD milliseconds) {
        const DWORD data = WAIT_OBJECT_0 + count;
        int fd;
        uint64_t gen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (fd_ < 0) return data;
            // A descriptor of our own: the connection may close meanwhile.
            fd = mirel::clock::IsVirtual() ? -1 : fcntl(fd_, F_DUPFD_CLOEXEC, 0);
            gen = gen_;
        }
        if (fd >= 0) {
            DWORD r = WaitForObjectsOrFd(count, handles, fd, POLLIN, milliseconds);
            DWORD error = GetLastError();
            close(fd);
            if (r != WAIT_FAILED || error != ERROR_NOT_SUPPORTED) {
                SetLastError(error);
                return r;
            }
        }
        // Through the I/O thread: a zero-byte read that ends when data comes,
        // finished before we return. The objects come first, as above.
        DWORD r = WaitForMultipleObjects(count, handles, FALSE, 0);
        if (r != WAIT_TIMEOUT) return r;
        HANDLE all[MAXIMUM_WAIT_OBJECTS];
        std::copy(handles, handles + count, all);
        all[count] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (all[count] == nullptr) return WAIT_FAILED;
        OVERLAPPED ov{};
        ov.hEvent = all[count];
        DWORD moved = 0;
        DWORD error = ERROR_SUCCESS;
        bool ready;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ready = gen != gen_ || fd_ < 0 || TryRecvLocked(nullptr, 0, &moved, &error);
            fd = fd_;
        }
        r = data;
        if (!ready) {
            SubmitPendingIo(std::make_unique<TransferOp>(shared_from_this(), gen, fd, false,
                                                         nullptr, 0, 0, &ov));
            r = WaitForMultipleObjects(count + 1, all, FALSE, milliseconds);
            CancelPendingIo(static_cast<const HandleObject*>(this), &ov, ERROR_OPERATION_ABORTED);
        }
        CloseHandle(all[count]);
        return r;
    }

    void OnClose() override {
        DropConnection(ERROR_OPERATION_ABORTED, true);
        OnCloseExtra();
    }

  protected:
    virtual DWORD NoConnectionErrorLocked() const {
        return closed_ ? ERROR_INVALID_HANDLE : ERROR_PIPE_NOT_CONNECTED;
    }
    virtual void OnCloseExtra() {}

    // Under mutex_: a new socket for this end.
    void AttachLocked(int fd) {
        fd_ = fd;
        ++gen_;
    }

    // Ends the connection: pending operations finish with error, then the
    // socket closes.
    void DropConnection(DWORD error, bool closing) {
        int old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            old = fd_;
            fd_ = -1;
            ++gen_;
            if (closing) closed_ = true;
        }
        CancelPendingIo(static_cast<const HandleObject*>(this), nullptr, error);
        if (old >= 0) {
            shutdown(old, SHUT_RDWR);
            close(old);
            ConnectionEnded();
        }
    }

    // Under mutex_: true when the peer closed and nothing is left to read.
    bool PeerGoneLocked() const {
        char c;
        ssize_t r = recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    std::mutex mutex_;
    int fd_ = -1;
    uint64_t gen_ = 1;
    bool closed_ = false;
    const bool overlapped_;

  private:
    class TransferOp : public PendingIo {
      public:
        TransferOp(std::shared_ptr<PipeEnd> end, uint64_t gen, int fd, bool is_write,
                   uint8_t* buffer, DWORD n, DWORD moved, OVERLAPPED* ov)
            : PendingIo(static_cast<const HandleObject*>(end.get()), fd,
                        is_write ? POLLOUT : POLLIN, ov),
              end_(std::move(end)),
              gen_(gen),
              is_write_(is_write),
              buffer_(buffer),
              n_(n),
              moved_(moved) {}

        bool Try(DWORD* error, DWORD* bytes) override {
            bool done = end_->TryPending(gen_, is_write_, buffer_, n_, &moved_, error);
            *bytes = moved_;
            return done;
        }

      private:
        std::shared_ptr<PipeEnd> end_;  // keeps the object while the operation waits
        const uint64_t gen_;
        const bool is_write_;
        uint8_t* const buffer_;
        const DWORD n_;
        DWORD moved_;
    };

    // Under mutex_: one non-blocking receive. A read of 0 bytes waits for
    // data without taking any, as on the target.
    bool TryRecvLocked(uint8_t* buffer, DWORD n, DWORD* moved, DWORD* error) {
        *error = ERROR_SUCCESS;
        for (;;) {
            char probe;
            ssize_t r = n == 0 ? recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT)
                               : recv(fd_, buffer, n, MSG_DONTWAIT);
            if (r > 0) {
                *moved = n == 0 ? 0 : static_cast<DWORD>(r);
                return true;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            *moved = 0;
            *error = ERROR_BROKEN_PIPE;
            return true;
        }
    }

    // Under mutex_: sends what fits; finished when all n bytes went.
    bool TrySendLocked(const uint8_t* buffer, DWORD n, DWORD* moved, DWORD* error) {
        *error = ERROR_SUCCESS;
        while (*moved < n) {
            ssize_t r = send(fd_, buffer + *moved, n - *moved, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r > 0) {
                *moved += static_cast<DWORD>(r);
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            *error = ERROR_NO_DATA;
            return true;
        }
        return true;
    }

    BOOL Transfer(uint8_t* buffer, DWORD n, DWORD* done, OVERLAPPED* ov, bool is_write) {
        DWORD moved = 0;
        DWORD error = ERROR_SUCCESS;
        bool finished;
        uint64_t gen;
        int fd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!(is_write ? can_write_ : can_read_)) {
                SetLastError(ERROR_ACCESS_DENIED);
                return FALSE;
            }
            if (fd_ < 0) {
                SetLastError(NoConnectionErrorLocked());
                return FALSE;
            }
            finished = is_write ? TrySendLocked(buffer, n, &moved, &error)
                                : TryRecvLocked(buffer, n, &moved, &error);
            gen = gen_;
            fd = fd_;
        }
        if (!finished && overlapped_ && ov != nullptr) {
            SubmitPendingIo(std::make_unique<TransferOp>(shared_from_this(), gen, fd, is_write,
                                                         buffer, n, moved, ov));
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        // A handle without FILE_FLAG_OVERLAPPED blocks until the call is done.
        while (!finished) {
            pollfd p{fd, static_cast<short>(is_write ? POLLOUT : POLLIN), 0};
            poll(&p, 1, kBlockingSliceMs);
            finished = TryPending(gen, is_write, buffer, n, &moved, &error);
        }
        if (ov != nullptr) CompleteOverlapped(ov, error, moved);
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return FALSE;
        }
        *done = moved;
        return TRUE;
    }

    const bool can_read_;
    const bool can_write_;
};

class ClientEnd : public PipeEnd {
  public:
    ClientEnd(int fd, bool overlapped, bool can_read, bool can_write)
        : PipeEnd(overlapped, can_read, can_write) {
        fd_ = fd;
    }
};

class ServerInstance : public PipeEnd {
  public:
    ServerInstance(std::shared_ptr<PipeListener> listener, bool overlapped, bool can_read,
                   bool can_write, bool nowait)
        : PipeEnd(overlapped, can_read, can_write),
          listener_(std::move(listener)),
          nowait_(nowait) {}

    BOOL Connect(OVERLAPPED* ov) {
        uint64_t gen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (state_ == State::kConnected) {
                SetLastError(PeerGoneLocked() ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
                return FALSE;
            }
            if (state_ == State::kConnecting) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            if (TryAcceptLocked()) {
                SetLastError(ERROR_PIPE_CONNECTED);
                return FALSE;
            }
            if (nowait_) {
                SetLastError(ERROR_PIPE_LISTENING);
                return FALSE;
            }
            if (overlapped_ && ov != nullptr) state_ = State::kConnecting;
            gen = gen_;
        }
        if (overlapped_ && ov != nullptr) {
            SubmitPendingIo(std::make_unique<AcceptOp>(
                std::static_pointer_cast<ServerInstance>(shared_from_this()), gen, listener_->fd,
                ov));
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        for (;;) {
            pollfd p{listener_->gate->Watch(listener_->fd), POLLIN, 0};
            poll(&p, 1, kBlockingSliceMs);
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_ || gen != gen_) {
                SetLastError(ERROR_OPERATION_ABORTED);
                return FALSE;
            }
            if (TryAcceptLocked()) return TRUE;
        }
    }

    BOOL Disconnect() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = State::kListening;
        }
        DropConnection(ERROR_PIPE_NOT_CONNECTED, false);
        return TRUE;
    }

    BOOL ClientProcessId(DWORD* pid) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::kConnected) {
            SetLastError(ERROR_PIPE_NOT_CONNECTED);
            return FALSE;
        }
        *pid = static_cast<DWORD>(peer_.pid);
        return TRUE;
    }

  protected:
    DWORD NoConnectionErrorLocked() const override {
        if (closed_) return ERROR_INVALID_HANDLE;
        return ERROR_PIPE_LISTENING;
    }

    void OnCloseExtra() override {
        std::lock_guard<std::mutex> lock(listener_->mutex);
        --listener_->instances;
    }

  private:
    enum class State { kListening, kConnecting, kConnected };

    class AcceptOp : public PendingIo {
      public:
        AcceptOp(std::shared_ptr<ServerInstance> inst, uint64_t gen, int fd, OVERLAPPED* ov)
            : PendingIo(static_cast<const HandleObject*>(inst.get()), fd, POLLIN, ov),
              inst_(std::move(inst)),
              gen_(gen) {}

        bool Try(DWORD* error, DWORD* bytes) override {
            *bytes = 0;
            return inst_->TryPendingAccept(gen_, error);
        }
        int Watch() const override { return inst_->listener_->gate->Watch(fd); }

      private:
        std::shared_ptr<ServerInstance> inst_;
        const uint64_t gen_;
    };

    bool TryPendingAccept(uint64_t gen, DWORD* error) {
        std::lock_guard<std::mutex> lock(mutex_);
        *error = ERROR_SUCCESS;
        if (gen != gen_ || state_ != State::kConnecting) {
            *error = ERROR_PIPE_NOT_CONNECTED;
            return true;
        }
        return TryAcceptLocked();
    }

    bool TryAcceptLocked() {
        int c = listener_->gate->Accept(listener_->fd, &peer_);
        if (c < 0) return false;
        AttachLocked(c);
        state_ = State::kConnected;
        return true;
    }

    std::shared_ptr<PipeListener> listener_;
    const bool nowait_;
    State state_ = State::kListening;
    ucred peer_{};
};

}  // namespace
}  // namespace mirel::win32

using mirel::win32::ClientEnd;
using mirel::win32::LookupHandleAs;
using mirel::win32::PipeEnd;
using mirel::win32::ServerInstance;

HANDLE CreateNamedPipeA(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD /*out_buffer_size*/, DWORD /*in_buffer_size*/,
                        DWORD /*default_timeout*/, void* /*security*/) {
    if ((pipe_mode & (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE)) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    DWORD access = open_mode & PIPE_ACCESS_DUPLEX;
    if (max_instances == 0 || max_instances > PIPE_UNLIMITED_INSTANCES || access == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    mirel::win32::PipePaths paths;
    DWORD error = ERROR_SUCCESS;
    if (!mirel::win32::MapPipeName(name, &paths, &error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    auto listener = mirel::win32::AcquireInstance(
        paths, max_instances, (open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0, &error);
    if (!listener) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return mirel::win32::InsertHandle(std::make_shared<ServerInstance>(
        std::move(listener), (open_mode & FILE_FLAG_OVERLAPPED) != 0,
        (access & PIPE_ACCESS_INBOUND) != 0, (access & PIPE_ACCESS_OUTBOUND) != 0,
        (pipe_mode & PIPE_NOWAIT) != 0));
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED ov) {
    auto inst = LookupHandleAs<ServerInstance>(pipe);
    if (!inst) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return inst->Connect(ov);
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
    auto inst = LookupHandleAs<ServerInstance>(pipe);
    if (!inst) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return inst->Disconnect();
}

BOOL WaitNamedPipeA(LPCSTR name, DWORD /*timeout*/) {
    mirel::win32::PipePaths paths;
    DWORD error = ERROR_SUCCESS;
    if (!mirel::win32::MapPipeName(name, &paths, &error)) {
        SetLastError(error);
        return FALSE;
    }
    struct stat st;
    if (stat(paths.socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    int open_error = 0;
    const bool held = mirel::win32::LockHeld(paths.lock, &open_error);
    mirel::win32::NoteConnectTry(mirel::win32::PipeWhat(paths), open_error);
    if (!held) {
        SetLastError(mirel::win32::AtFileLimit(open_error)
                         ? mirel::win32::NoDescriptorError(open_error)
                         : ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD total_available,
                   LPDWORD left_this_message) {
    auto end = LookupHandleAs<PipeEnd>(pipe);
    if (!end) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (left_this_message != nullptr) *left_this_message = 0;  // byte mode
    return end->Peek(buffer, size, read, total_available);
}

DWORD WaitForPipeDataOrObjects(HANDLE pipe, DWORD count, const HANDLE* handles,
                               DWORD milliseconds) {
    auto end = LookupHandleAs<PipeEnd>(pipe);
    if (!end) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (count == 0 || count >= MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return end->WaitForData(count, handles, milliseconds);
}

BOOL GetNamedPipeClientProcessId(HANDLE pipe, DWORD* process_id) {
    auto inst = LookupHandleAs<ServerInstance>(pipe);
    if (!inst || process_id == nullptr) {
        SetLastError(inst ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return inst->ClientProcessId(process_id);
}

HANDLE OpenPipeClient(LPCSTR name, DWORD access, DWORD flags) {
    mirel::win32::PipePaths paths;
    DWORD error = ERROR_SUCCESS;
    if (!mirel::win32::MapPipeName(name, &paths, &error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    sockaddr_un addr;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int socket_error = fd < 0 ? errno : 0;
    mirel::win32::NoteConnectTry(mirel::win32::PipeWhat(paths), socket_error);
    if (fd < 0) {
        SetLastError(mirel::win32::NoDescriptorError(socket_error));
        return INVALID_HANDLE_VALUE;
    }
    if (!mirel::win32::FillAddress(paths.socket, &addr)) {  // too long for a socket
        close(fd);
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        int e = errno;
        close(fd);
        SetLastError(e == EACCES || e == EPERM ? ERROR_ACCESS_DENIED
                     : e == EAGAIN             ? ERROR_PIPE_BUSY
                                               : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return mirel::win32::InsertHandle(
        std::make_shared<ClientEnd>(fd, (flags & FILE_FLAG_OVERLAPPED) != 0,
                                    (access & GENERIC_READ) != 0, (access & GENERIC_WRITE) != 0));
}
