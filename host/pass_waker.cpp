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
// how long after the time a tick is due the waker looks; it looks again every
// kStepNs until the next is due. kWindowNs: how far from the time it was due
// a tick still counts as on time. kFollowNs: how much later than it was due a
// tick on time may move the schedule (the adapter's clock drifting against
// this one); an earlier one moves it all the way. kLateTicks: how many
// periods late a tick may come and keep the schedule (a preempted adapter
// thread that then catches up); kLateRun: after how many late ticks in a row
// the schedule follows them (the ticks moved). kSettleNs: how old a tick's
// latest pass must be before the waker takes the tick for finished (a tick
// passes its streams within microseconds).
constexpr int64_t kTickNs = 10'000'000;
constexpr int kRegularTicks = 4;
constexpr int64_t kEnterNs = 1'500'000;
constexpr int64_t kLeadNs = 500'000;
constexpr int64_t kStepNs = 500'000;
constexpr int64_t kWindowNs = 3'000'000;
constexpr int64_t kFollowNs = 100'000;
constexpr int64_t kLateTicks = 10;
constexpr int kLateRun = 4;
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
// the real clock) it looks on their schedule instead: kLeadNs after the time
// the next tick is due, and while the tick is late again every kStepNs until
// the one after it is due. The passes of the ticks it finds so wake nobody,
// since a wake-up costs the tick more than its four passes together (on a
// busy machine some tens of microseconds). A period without a tick (no
// stream runs, the ticks stopped): back to WaitForPass.
//
// The adapter's ticks keep their own schedule: a tick that comes late (its
// thread was preempted, and the ticks it owes follow at once) is followed by
// one on time. So the next tick is due a period after the one before was
// due, not after it came: a tick on time (within kWindowNs) moves the
// schedule by at most kFollowNs later, to its passes when earlier; a later
// one, up to kLateTicks periods, leaves it as it was (the next tick is the
// first due after it), until kLateRun came late in a row, which move it to
// the latest. A tick more than the window early (the ticks come faster or
// moved) or later still sends the waker back to counting kRegularTicks, each
// of which wakes it. The hand-off to the connections thus comes kLeadNs
// (plus the timer's slack) after the passes of a tick on time, up to kStepNs
// after those of a late one, and otherwise as soon as the thread wakes after
// the passes.
struct Waker {
    std::mutex mutex;
    std::vector<Watched> watched;

    // The count is taken here, before the first stream is watched: a pass
    // that comes before the thread first runs must still wake its stream's
    // connection.
    Waker() {
        std::thread([this, seen = WaveStream::PassCount()] { Run(seen); }).detach();
    }
    void Run(uint32_t seen) {
        int64_t tick_ns = 0;  // the latest pass of the tick looked at last
        int regular = 0;      // ticks in a row a period after the one before
        bool periodic = false;
        int64_t due = 0;   // periodic: when the next tick is due
        int late_run = 0;  // periodic: late ticks in a row
        for (;;) {
            const bool caught = periodic && AwaitTick(due, seen);
            if (!caught) WaveStream::WaitForPass(seen);
            seen = Look();
            if (periodic) {
                seen = Settle(seen);
                tick_ns = WaveStream::LastPassNs();
                periodic = OnSchedule(tick_ns, due, late_run);
                regular = 0;
                continue;
            }
            const int64_t since = WaveStream::LastPassNs() - tick_ns;
            regular = since >= kTickNs - kEnterNs && since <= kTickNs + kEnterNs ? regular + 1 : 0;
            periodic = regular >= kRegularTicks;
            if (periodic) seen = Settle(seen);
            tick_ns = WaveStream::LastPassNs();
            due = tick_ns + kTickNs;
            late_run = 0;
        }
    }
    // Whether the tick whose latest pass came at pass keeps the waker on the
    // schedule; if so, due becomes the time the next one is due.
    static bool OnSchedule(int64_t pass, int64_t& due, int& late_run) {
        const int64_t after = pass - due;
        if (after >= -kWindowNs && after <= kWindowNs) {
            due = std::min(pass, due + kFollowNs) + kTickNs;
            late_run = 0;
            return true;
        }
        if (after <= kWindowNs || after >= kLateTicks * kTickNs) return false;
        if (++late_run < kLateRun) {
            due += (after / kTickNs + 1) * kTickNs;
        } else {
            due = pass + kTickNs;
            late_run = 0;
        }
        return true;
    }
    // Sleeps until kLeadNs after due, then every kStepNs until a pass came
    // (true) or the next tick is due (false).
    static bool AwaitTick(int64_t due, uint32_t seen) {
        for (int64_t at = due + kLeadNs; at <= due + kTickNs; at += kStepNs) {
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
