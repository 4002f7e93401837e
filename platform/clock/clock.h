// One time source for everything that waits, ticks or stamps.
//
// Programs run on the real (monotonic) clock. Tests switch to the virtual
// clock and advance it by hand: every sleep, wait, timer and tick that reads
// this clock then moves only when the test says so, deterministically.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace mirel::clock {

// Nanoseconds on the current clock; no fixed origin, only differences count.
int64_t NowNs();

// The performance counter and its frequency (10 MHz, as on the target).
int64_t PerformanceCounter();
int64_t PerformanceFrequency();

// Switch the process to the virtual clock, starting at start_ns. Its state
// lives as long as the process: threads still on it while the process ends
// (advancing, waiting, listening) find it there.
void UseVirtual(int64_t start_ns = 0);
// Back to the real clock.
void UseReal();
bool IsVirtual();

// Virtual clock only: move time forward by ns (>= 0), run the advance
// listeners in order with the new time, and wake every waiter.
void Advance(int64_t ns);
// Advances run one at a time; a listener may advance again on its own thread.
// Virtual clock only: Advance unless another thread is advancing now; false
// (and nothing done) then.
bool TryAdvance(int64_t ns);
// Virtual clock only: set the time to at least t_ns.
void AdvanceTo(int64_t t_ns);

// Virtual clock only: the thread advancing now lends the advance while it
// blocks on the work of one other thread (the borrower) that may itself move
// the clock, such as a stall busy-waiting on it: Advance and TryAdvance on the
// borrower then advance in its place, nested in the held advance, where they
// would wait for it or fail. Lends nothing unless the calling thread is
// advancing. When the loan goes, the borrower advances no longer, and any
// advance it began has returned.
class AdvanceLoan {
  public:
    explicit AdvanceLoan(std::thread::id borrower);
    ~AdvanceLoan();
    AdvanceLoan(const AdvanceLoan&) = delete;
    AdvanceLoan& operator=(const AdvanceLoan&) = delete;

  private:
    bool lent_ = false;
};

// Called on the advancing thread after each Advance, with the new time.
// Kernel timers and the simulated hardware hook in here.
using AdvanceListener = std::function<void(int64_t now_ns)>;
int AddAdvanceListener(AdvanceListener listener);
void RemoveAdvanceListener(int id);

// Sleep for ns on the current clock (on the virtual clock: until some other
// thread has advanced time far enough).
void SleepNs(int64_t ns);

// Wait on cv (with lock held on entry) until pred() holds or the clock
// reaches deadline_ns. Returns pred()'s final value. On the virtual clock the
// wait also wakes whenever time advances.
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_ns,
               const std::function<bool()>& pred);

// Virtual clock only: how many waits are blocked on the clock now. A test
// that must advance time only after a thread started its wait (so the wait's
// deadline is already counted from the current time) waits for this first.
int VirtualWaiterCount();

// A deadline that never comes.
constexpr int64_t kForever = INT64_MAX;

}  // namespace mirel::clock
