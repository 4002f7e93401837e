#include "host/pass_waker.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/event.h"

namespace mirel::host {

namespace {

struct Watched {
    const std::atomic<uint32_t>* signal;
    uint32_t seen;
    HANDLE event;
};

// The waker's thread lives as long as the process: it sleeps in
// WaitForPass while no stream runs.
struct Waker {
    std::mutex mutex;
    std::vector<Watched> watched;

    Waker() {
        std::thread([this] { Run(); }).detach();
    }
    void Run() {
        uint32_t passes = WaveStream::PassCount();
        for (;;) {
            passes = WaveStream::WaitForPass(passes);
            std::lock_guard<std::mutex> lock(mutex);
            for (Watched& w : watched) {
                const uint32_t now = w.signal->load();
                if (now == w.seen) continue;
                w.seen = now;
                SetEvent(w.event);
            }
        }
    }
};

Waker& TheWaker() {
    // Never destroyed: its thread may still run when the process ends.
    static Waker* waker = new Waker;
    return *waker;
}

}  // namespace

void PassWaker::Add(const WaveStream& stream, HANDLE event) {
    Waker& w = TheWaker();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.watched.push_back({&stream.Signal(), stream.Signal().load(), event});
}

void PassWaker::Remove(HANDLE event) {
    Waker& w = TheWaker();
    std::lock_guard<std::mutex> lock(w.mutex);
    std::erase_if(w.watched, [event](const Watched& x) { return x.event == event; });
}

}  // namespace mirel::host
