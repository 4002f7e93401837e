// A bounded wait that counts only the time the process runs: a caller that
// gives something a few seconds (a stop waiting for its work) does not give
// up at once because the whole process was stopped longer than that.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace mirel::clock {

// Waits as WaitUntil (lock held on entry) until pred() holds, for at most ns
// of the clock while the process runs: the clock is looked at every
// kRunningSliceNs, and a look that finds it moved more than twice that (the
// process was stopped, by SIGSTOP or a debugger, or the virtual clock
// jumped) counts twice the slice. ns == kForever waits without end.
// Returns pred()'s final value.
bool WaitRunning(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t ns,
                 const std::function<bool()>& pred);
constexpr int64_t kRunningSliceNs = 100'000'000;

}  // namespace mirel::clock
