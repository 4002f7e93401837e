#include "host/pass_waker.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

// The ticks' period (the port asks every stream for a 10 ms notification
// interval). kRegularTicks: how many ticks in a row must come a period apart,
// within kEnterNs, before the waker takes them for the adapter's. kLeadNs:
// how long after a tick's expected time the waker looks. kWindowNs: how far
// from its expected time a tick then still counts as on schedule, and how
// long the waker keeps looking for a late one (every kStepNs). kSettleNs: how
// old a tick's latest pass must be before the waker takes the tick for
// finished (a tick passes its streams within microseconds).
constexpr int64_t kTickNs = 10'000'000;
constexpr int kRegularTicks = 4;
constexpr int64_t kEnterNs = 1'500'000;
constexpr int64_t kLeadNs = 500'000;
constexpr int64_t kWindowNs = 3'000'000;
constexpr int64_t kStepNs = 500'000;
constexpr int64_t kSettleNs = 100'000;

int64_t Now() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

void SleepUntil(int64_t ns) {
    const timespec at{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// The waker's thread lives as long as the process: it sleeps in
// WaitForPass while no stream runs.
//
// While the ticks come at random (the virtual clock, ticks that follow a
// client's answers) the waker sleeps in WaitForPass, so a tick's first pass
// wakes it. Once kRegularTicks came a period apart (the adapter's ticks on
// the real clock) it looks on its own schedule instead, kLeadNs after the
// next tick's expected time (one period after the last tick's passes), and
// again every kStepNs while the tick is late, up to kWindowNs: the passes of
// a tick on schedule wake nobody, since a wake-up costs the tick more than
// its four passes together. No tick within the window (no stream runs, the
// ticks stopped): back to WaitForPass. The hand-off to the connections thus
// comes kLeadNs (plus the timer's slack) after the passes of a tick on time,
// up to kStepNs after those of a late one, and otherwise as soon as the
// thread wakes after the passes.
struct Waker {
    std::mutex mutex;
    std::vector<Watched> watched;

    Waker() {
        std::thread([this] { Run(); }).detach();
    }
    void Run() {
        uint32_t seen = WaveStream::PassCount();
        int64_t tick_ns = 0;  // the latest pass of the tick looked at last
        int regular = 0;      // ticks in a row a period after the one before
        bool periodic = false;
        for (;;) {
            if (periodic) periodic = AwaitTick(tick_ns + kTickNs, seen);
            if (!periodic) WaveStream::WaitForPass(seen);
            seen = Look();
            const int64_t since = WaveStream::LastPassNs() - tick_ns;
            const int64_t slack = periodic ? kWindowNs : kEnterNs;
            regular = since >= kTickNs - slack && since <= kTickNs + slack ? regular + 1 : 0;
            periodic = regular >= kRegularTicks;
            if (periodic) seen = Settle(seen);
            tick_ns = WaveStream::LastPassNs();
        }
    }
    // Sleeps until kLeadNs after expected, then every kStepNs until a pass
    // came (true) or the window closed (false).
    static bool AwaitTick(int64_t expected, uint32_t seen) {
        for (int64_t at = expected + kLeadNs; at <= expected + kWindowNs; at += kStepNs) {
            SleepUntil(at);
            if (WaveStream::PassCount() != seen) return true;
        }
        return false;
    }
    // Sets the event of each connection whose stream passed, until no pass
    // came meanwhile; the pass count seen.
    uint32_t Look() {
        uint32_t seen = WaveStream::PassCount();
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (Watched& w : watched) {
                    const uint32_t now = w.signal->load();
                    if (now == w.seen) continue;
                    w.seen = now;
                    SetEvent(w.event);
                }
            }
            const uint32_t now = WaveStream::PassCount();
            if (now == seen) return seen;
            seen = now;
        }
    }
    // Looks again until the latest pass is kSettleNs old, so that no pass
    // of this tick waits for the next look.
    uint32_t Settle(uint32_t seen) {
        for (;;) {
            const int64_t quiet = WaveStream::LastPassNs() + kSettleNs;
            if (Now() >= quiet) return seen;
            SleepUntil(quiet);
            if (WaveStream::PassCount() != seen) seen = Look();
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
