// How long the process has not run: stopped (SIGSTOP, Ctrl-Z, a debugger)
// and let go on later. A thread of its own beats every kBeatNs on
// platform/clock; a gap between two beats longer than kBeatNs + kSlackNs
// counts, but for one beat, as time the process was stopped. A step of a
// stand-in's script that waits for the agent counts only the time it ran.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace mirel::sim {

class StoppedTime {
  public:
    static constexpr int64_t kBeatNs = 100'000'000;
    static constexpr int64_t kSlackNs = 400'000'000;

    StoppedTime();
    ~StoppedTime();
    StoppedTime(const StoppedTime&) = delete;
    StoppedTime& operator=(const StoppedTime&) = delete;

    // The time stopped so far, a gap since the last beat included (the beat
    // thread may not have run yet since the process went on).
    int64_t Ns() const;

  private:
    // What of a gap between beats counts as stopped.
    static int64_t Stopped(int64_t gap);
    void Beat();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool ending_ = false;
    int64_t last_ = 0;
    int64_t stopped_ = 0;
    std::thread thread_;
};

}  // namespace mirel::sim
