#include "host/connection_set.h"

#include "common/os_layer.h"
#include "host/pipe_stream.h"
#include "platform/win32/named_pipe.h"

namespace mirel::host {

ConnectionSet::ConnectionSet(std::string pipe_name, Handler handler)
    : name_(std::move(pipe_name)), handler_(std::move(handler)) {}

ConnectionSet::~ConnectionSet() {
    Stop();
}

bool ConnectionSet::Start() {
    if (server_ != nullptr) return false;
    stop_ = OsEventCreate();
    server_ = NPipeServerCreate();
    char* full = NPipeMakeName(nullptr, name_.c_str());
    // A name that another process serves already is not taken over.
    int served = 0;
    if (full != nullptr) NPipeIsAvailable(full, &served);
    const NPipeServerStartRecord start{0, 0, 0};
    bool ok = stop_ != nullptr && server_ != nullptr && full != nullptr && !served &&
              NPipeServerSetConnectCallback(server_, &ConnectionSet::OnConnect, this) == 0 &&
              NPipeServerStart(server_, full, &start) == 0;
    // The listener makes the first instance on its own thread: the name is
    // served once a client could connect.
    for (int i = 0; ok && !served && i < 2000; ++i) {
        NPipeIsAvailable(full, &served);
        if (!served) OsSleep(1);
    }
    // An instance that never connects keeps the name's socket while no
    // other instance exists (between a connection that ended at once and
    // the listener's next instance), so no client finds the name gone.
    if (ok && served) {
        keeper_ = CreateNamedPipeA(full, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE,
                                   PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
        ok = keeper_ != INVALID_HANDLE_VALUE;
    }
    OsFree(full);
    ok = ok && served;
    if (!ok) Stop();
    return ok;
}

void ConnectionSet::OnConnect(NPipeServer*, void* user) {
    static_cast<ConnectionSet*>(user)->Accept();
}

void ConnectionSet::Accept() {
    std::lock_guard<std::mutex> lock(mutex_);
    ReapLocked();
    while (NPipe* pipe = NPipeServerPopConnection(server_)) {
        Connection& c = connections_.emplace_back();
        c.pipe = pipe;
        c.thread = std::thread([this, &c] {
            handler_(c.pipe, stop_);
            // What the handler wrote last still reaches the client (a reply
            // to a refused record, say); then the client sees the end at once.
            PipeDrain(c.pipe, stop_, 1000);
            NPipeDisconnect(c.pipe);
            std::lock_guard<std::mutex> inner(mutex_);
            c.done = true;
            ended_.notify_all();
        });
    }
}

void ConnectionSet::ReapLocked() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        it->thread.join();
        NPipeDisconnect(it->pipe);
        NPipeFree(it->pipe);
        it = connections_.erase(it);
    }
}

void ConnectionSet::WaitForEnded() {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [this] {
        for (const Connection& c : connections_)
            if (!c.done) return false;
        return true;
    });
    ReapLocked();
}

void ConnectionSet::Stop() {
    if (server_ != nullptr) {
        NPipeServerStop(server_);
    }
    if (stop_ != nullptr) OsEventSet(stop_);
    std::list<Connection> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.splice(all.end(), connections_);
    }
    for (Connection& c : all) {
        if (c.thread.joinable()) c.thread.join();
        NPipeDisconnect(c.pipe);
        NPipeFree(c.pipe);
    }
    if (keeper_ != INVALID_HANDLE_VALUE) CloseHandle(keeper_);
    keeper_ = INVALID_HANDLE_VALUE;
    if (server_ != nullptr) NPipeServerFree(server_);
    server_ = nullptr;
    if (stop_ != nullptr) OsCloseHandle(stop_);
    stop_ = nullptr;
}

}  // namespace mirel::host
