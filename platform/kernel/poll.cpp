#include "platform/kernel/poll.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/ke_time.h"
#include "platform/kernel/timer_dpc.h"

namespace mirel::kernel {
namespace {

constexpr int64_t kPollStepNs = 1'000'000;
// A polling pass that could not advance waits at most this long (real time)
// for the advancing thread's next frame before it tries again.
constexpr auto kPollRetry = std::chrono::milliseconds(2);
// A woken thread that never reaches a blocking point the layer sees (it waits
// on something outside the kernel layer) holds a frame at most this long.
constexpr auto kWokenCap = std::chrono::seconds(2);

struct Runners {
    std::mutex mutex;
    std::condition_variable blocked;  // a counted thread blocked again
    std::condition_variable released;
    int counted = 0;
    // Counted threads waiting in RunWokenThreads for the others: they run
    // nothing meanwhile, so each waiter counts them as blocked. Two threads
    // that advance the clock one after the other would otherwise wait for
    // each other until kWokenCap.
    int waiting = 0;
    uint64_t generation = 0;  // bumped by RunWokenThreads
    std::vector<RunToken*> polling;
    // Tracked threads in a wait that ends at a deadline of the clock.
    std::vector<std::pair<RunToken*, int64_t>> timed;
    bool warned = false;
    int cap_expiries = 0;  // waits that ended at kWokenCap
};

Runners& R() {
    static Runners* r = new Runners;  // lives as long as the process
    return *r;
}

thread_local RunToken* t_token = nullptr;

// With r.mutex held: t's thread counts as running, or no longer.
void CountLocked(Runners& r, RunToken* t) {
    if (!t->counted.exchange(true)) ++r.counted;
}
void UncountLocked(Runners& r, RunToken* t) {
    if (!t->counted.exchange(false)) return;
    --r.counted;
    r.blocked.notify_all();
}
// With r.mutex held: t's thread stops running and waits for the next release,
// in one step, so no advance can pass between the two and miss it.
void BlockPollingLocked(Runners& r, RunToken* t) {
    UncountLocked(r, t);
    if (std::find(r.polling.begin(), r.polling.end(), t) == r.polling.end()) r.polling.push_back(t);
}

// After every advance of the virtual clock (after the listeners that were
// there before, such as the kernel timers), what it woke runs.
void ListenOnce() {
    static std::once_flag once;
    std::call_once(once,
                   [] { mirel::clock::AddAdvanceListener([](int64_t) { RunWokenThreads(); }); });
}

}  // namespace

RunToken* TrackCurrentThread(RunToken* token) {
    ListenOnce();
    // One per thread, kept for its life (a thread of the layer never ends
    // while a waker may still hold its token).
    if (t_token == nullptr) t_token = token != nullptr ? token : new RunToken;
    return t_token;
}

void ForgetCurrentThread() {
    BlockingPoint();
    delete t_token;
    t_token = nullptr;
}

RunToken* CurrentRunToken() {
    return t_token;
}

void CountWoken(RunToken* token) {
    if (token == nullptr || token->counted.exchange(true)) return;
    std::lock_guard<std::mutex> lock(R().mutex);
    ++R().counted;
}

void BlockingPoint() {
    if (t_token == nullptr || !t_token->counted.exchange(false)) return;
    Runners& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    --r.counted;
    r.blocked.notify_all();
}

void EnterTimedWait(int64_t deadline_ns) {
    if (t_token == nullptr || deadline_ns == mirel::clock::kForever) return;
    std::lock_guard<std::mutex> lock(R().mutex);
    R().timed.emplace_back(t_token, deadline_ns);
}

void LeaveTimedWait() {
    if (t_token == nullptr) return;
    std::lock_guard<std::mutex> lock(R().mutex);
    std::erase_if(R().timed,
                  [](const std::pair<RunToken*, int64_t>& w) { return w.first == t_token; });
}

int WokenThreads() {
    std::lock_guard<std::mutex> lock(R().mutex);
    return R().counted;
}

void RunWokenThreads() {
    if (!mirel::clock::IsVirtual() || KeGetCurrentIrql() > PASSIVE_LEVEL || IsDpcThread()) return;
    Runners& r = R();
    std::unique_lock<std::mutex> lock(r.mutex);
    for (RunToken* t : r.polling) CountLocked(r, t);
    r.polling.clear();
    const int64_t now = mirel::clock::NowNs();
    std::erase_if(r.timed, [&](const std::pair<RunToken*, int64_t>& w) {
        if (w.second > now) return false;
        CountLocked(r, w.first);
        return true;
    });
    ++r.generation;
    r.released.notify_all();
    const int self = (t_token != nullptr && t_token->counted.load()) ? 1 : 0;
    r.waiting += self;
    if (self != 0) r.blocked.notify_all();
    if (!r.blocked.wait_for(lock, kWokenCap, [&] { return r.counted <= r.waiting; })) {
        ++r.cap_expiries;
        if (!r.warned) {
            r.warned = true;
            std::fprintf(stderr, "kernel: a woken thread did not block again; frames go on\n");
        }
    }
    r.waiting -= self;
}

int WokenCapExpiries() {
    std::lock_guard<std::mutex> lock(R().mutex);
    return R().cap_expiries;
}

int64_t PollClockMs() {
    return mirel::clock::NowNs() / 1'000'000;
}

void PollPass() {
    if (!mirel::clock::IsVirtual()) {
        std::this_thread::yield();
        return;
    }
    if (mirel::clock::TryAdvance(kPollStepNs)) {
        // Nobody else moves time: what the advance woke has run (when the
        // caller may wait for it).
        RunWokenThreads();
        return;
    }
    // Another thread advances: wait for its next frame (as a blocked thread).
    // A thread that uncounted itself first and was preempted before it
    // listed itself would be neither running nor polling for the advancing
    // thread, which would run any number of frames past it.
    Runners& r = R();
    std::unique_lock<std::mutex> lock(r.mutex);
    const uint64_t seen = r.generation;
    if (t_token != nullptr) BlockPollingLocked(r, t_token);
    r.released.wait_for(lock, kPollRetry, [&] { return r.generation != seen; });
    if (t_token == nullptr) return;
    std::erase(r.polling, t_token);
    // Released by a frame or not, the thread runs from here until it blocks
    // again, and the advancing thread's next frames wait for that. A thread
    // that left uncounted when its retry ran out would let any number of
    // frames pass before it is scheduled again: its own waits would time out
    // on a clock that never waited for it.
    CountLocked(r, t_token);
}

void WatchPass() {
    if (!mirel::clock::IsVirtual() || t_token == nullptr) {
        std::this_thread::yield();
        return;
    }
    const int64_t start = mirel::clock::NowNs();
    Runners& r = R();
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        if (!mirel::clock::IsVirtual() || mirel::clock::NowNs() != start) break;
        BlockPollingLocked(r, t_token);
        const uint64_t seen = r.generation;
        r.released.wait_for(lock, kPollRetry, [&] { return r.generation != seen; });
    }
    // Released by an advance (counted by it), or the clock moved or turned
    // real without one: the thread runs from here until its next pass.
    std::erase(r.polling, t_token);
    if (mirel::clock::IsVirtual()) CountLocked(r, t_token);
}

NTSTATUS WaitLettingTimeRun(PVOID object, PLARGE_INTEGER timeout) {
    if (!mirel::clock::IsVirtual() || KeGetCurrentIrql() > APC_LEVEL)
        return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, timeout);
    const int64_t deadline = DeadlineFromDueTime(timeout);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    for (;;) {
        NTSTATUS status = KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
        if (status != STATUS_TIMEOUT) return status;
        if (mirel::clock::NowNs() >= deadline) return STATUS_TIMEOUT;
        PollPass();
    }
}

}  // namespace mirel::kernel
