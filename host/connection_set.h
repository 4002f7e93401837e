// The connections of one of the service's pipes: a listener (NPipeServer)
// hands each new client to a thread of its own that runs the pipe's
// handler; Stop ends the listener, asks every handler to stop (the stop
// event), waits for them and frees their pipes.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "common/npipe.h"
#include "common/npipe_server.h"

namespace mirel::host {

class ConnectionSet {
  public:
    // Runs on the connection's thread until the client goes or the stop
    // event is set; the pipe is freed afterwards.
    using Handler = std::function<void(NPipe* pipe, HANDLE stop)>;

    ConnectionSet(std::string pipe_name, Handler handler);
    ~ConnectionSet();
    ConnectionSet(const ConnectionSet&) = delete;
    ConnectionSet& operator=(const ConnectionSet&) = delete;

    // Serves \\.\PIPE\<pipe_name>; false when the name cannot be served
    // (another process serves it).
    bool Start();
    void Stop();
    // Waits until the handler of every connection made so far has returned
    // (its client went) and frees their pipes: nothing of a connection that
    // ended is left behind (tests and fuzz targets between cases).
    void WaitForEnded();

  private:
    struct Connection {
        NPipe* pipe = nullptr;
        std::thread thread;
        bool done = false;
    };
    static void OnConnect(NPipeServer* server, void* user);
    void Accept();
    // Joins the handlers that have finished.
    void ReapLocked();

    std::string name_;
    Handler handler_;
    NPipeServer* server_ = nullptr;
    HANDLE stop_ = nullptr;
    HANDLE keeper_ = INVALID_HANDLE_VALUE;  // an instance that never connects
    std::mutex mutex_;
    std::condition_variable ended_;
    std::list<Connection> connections_;
};

}  // namespace mirel::host
