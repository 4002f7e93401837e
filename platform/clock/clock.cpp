#include "platform/clock/clock.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace mirel::clock {
namespace {

// Lives on the waiting thread's stack while it waits. An advance that wakes
// it pins it first, so the waiter cannot return (and its mutex and condition
// variable cannot go) while the advance still holds their addresses.
struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    int pins = 0;  // guarded by VirtualState::mutex
};

struct VirtualState {
    // Held for a whole advance: advances run one at a time (a listener may
    // advance again on the same thread).
    std::recursive_mutex advancing;
    // The thread holding `advancing` (a default id when none), and how many
    // times over (touched by that thread only).
    std::atomic<std::thread::id> holder{};
    int holds = 0;
    std::mutex mutex;  // guards listeners, waiters and their pins, the loan
    std::condition_variable unpinned;
    // The thread the holder lent the advance to, and how many of its
    // advances run now.
    std::thread::id borrower{};
    int borrowed = 0;
    std::condition_variable returned;  // borrowed fell to 0
    std::vector<std::pair<int, AdvanceListener>> listeners;
    std::vector<Waiter*> waiters;
    int next_id = 1;
};

std::atomic<bool> g_virtual{false};
std::atomic<int64_t> g_virtual_ns{0};

// Never destroyed: a program's threads may still advance the clock, wait on
// it or be its listeners while the process ends, and exit waits for none of
// them.
VirtualState& State() {
    static VirtualState* state = new VirtualState;
    return *state;
}

int64_t RealNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// On the virtual clock a waiter also polls at this real interval, so a wait
// whose wake-up was missed never hangs.
constexpr auto kVirtualPoll = std::chrono::milliseconds(20);

}  // namespace

int64_t NowNs() {
    return g_virtual.load() ? g_virtual_ns.load() : RealNowNs();
}

int64_t PerformanceFrequency() {
    return 10'000'000;
}

int64_t PerformanceCounter() {
    return NowNs() / 100;
}

void UseVirtual(int64_t start_ns) {
    g_virtual_ns.store(start_ns);
    g_virtual.store(true);
}

void UseReal() {
    g_virtual.store(false);
}

bool IsVirtual() {
    return g_virtual.load();
}

namespace {

void AdvanceHeld(int64_t ns) {
    assert(g_virtual.load() && ns >= 0);
    int64_t now = g_virtual_ns.fetch_add(ns) + ns;
    VirtualState& s = State();
    std::vector<std::pair<int, AdvanceListener>> listeners;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        listeners = s.listeners;
    }
    for (auto& entry : listeners) entry.second(now);
    std::vector<Waiter*> waiters;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        waiters = s.waiters;
        for (Waiter* w : waiters) ++w->pins;
    }
    for (Waiter* w : waiters) {
        {
            // Taking the waiter's own mutex closes the gap between its check
            // of the time and its wait.
            std::lock_guard<std::mutex> lock(*w->mutex);
            w->cv->notify_all();
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        if (--w->pins == 0) s.unpinned.notify_all();
    }
}

// With `advancing` locked by the calling thread.
void AdvanceHolding(int64_t ns) {
    VirtualState& s = State();
    if (s.holds++ == 0) s.holder.store(std::this_thread::get_id());
    AdvanceHeld(ns);
    if (--s.holds == 0) s.holder.store(std::thread::id());
}

// Advances when the advance is lent to the calling thread; false otherwise.
// The holder blocks meanwhile, so the advances do not overlap.
bool AdvanceBorrowed(int64_t ns) {
    VirtualState& s = State();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.borrower != std::this_thread::get_id()) return false;
        ++s.borrowed;
    }
    AdvanceHeld(ns);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (--s.borrowed == 0) s.returned.notify_all();
    return true;
}

}  // namespace

void Advance(int64_t ns) {
    if (AdvanceBorrowed(ns)) return;
    std::lock_guard<std::recursive_mutex> lock(State().advancing);
    AdvanceHolding(ns);
}

bool TryAdvance(int64_t ns) {
    if (AdvanceBorrowed(ns)) return true;
    std::unique_lock<std::recursive_mutex> lock(State().advancing, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    AdvanceHolding(ns);
    return true;
}

AdvanceLoan::AdvanceLoan(std::thread::id borrower) {
    VirtualState& s = State();
    if (!g_virtual.load() || s.holder.load() != std::this_thread::get_id()) return;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.borrower != std::thread::id()) return;  // lent already
    s.borrower = borrower;
    lent_ = true;
}

AdvanceLoan::~AdvanceLoan() {
    if (!lent_) return;
    VirtualState& s = State();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.borrower = std::thread::id();
    s.returned.wait(lock, [&s] { return s.borrowed == 0; });
}

void AdvanceTo(int64_t t_ns) {
    int64_t now = g_virtual_ns.load();
    if (t_ns > now) Advance(t_ns - now);
}

int AddAdvanceListener(AdvanceListener listener) {
    VirtualState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    int id = s.next_id++;
    s.listeners.emplace_back(id, std::move(listener));
    return id;
}

void RemoveAdvanceListener(int id) {
    VirtualState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::erase_if(s.listeners, [id](const auto& e) { return e.first == id; });
}

bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_ns,
               const std::function<bool()>& pred) {
    if (!g_virtual.load()) {
        while (!pred()) {
            int64_t now = RealNowNs();
            if (now >= deadline_ns) return pred();
            if (deadline_ns == kForever) {
                cv.wait(lock);
            } else {
                cv.wait_for(lock, std::chrono::nanoseconds(deadline_ns - now));
            }
        }
        return true;
    }
    VirtualState& s = State();
    for (;;) {
        Waiter self{lock.mutex(), &cv};
        {
            std::lock_guard<std::mutex> g(s.mutex);
            s.waiters.push_back(&self);
        }
        bool result;
        for (;;) {
            if (pred()) {
                result = true;
                break;
            }
            if (g_virtual.load() ? g_virtual_ns.load() >= deadline_ns
                                 : RealNowNs() >= deadline_ns) {
                result = pred();
                break;
            }
            cv.wait_for(lock, kVirtualPoll);
        }
        {
            std::unique_lock<std::mutex> g(s.mutex);
            std::erase(s.waiters, &self);
            if (self.pins == 0) return result;
            // An advance is waking this waiter right now and needs its mutex:
            // let go of it until the advance is done with this waiter.
            lock.unlock();
            s.unpinned.wait(g, [&] { return self.pins == 0; });
        }
        lock.lock();
        // The mutex was let go: look again before answering.
        if (pred()) return true;
        if (NowNs() >= deadline_ns) return false;
    }
}

int VirtualWaiterCount() {
    VirtualState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.waiters.size());
}

void SleepNs(int64_t ns) {
    if (ns <= 0) return;
    if (!g_virtual.load()) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    int64_t deadline = NowNs() + ns;
    WaitUntil(lock, cv, deadline, [] { return false; });
}

}  // namespace mirel::clock
