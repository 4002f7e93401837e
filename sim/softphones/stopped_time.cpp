/*
 * A background thread notes the time at every beat and adds overlong gaps to a running total; a
 * reader adds the gap still open, under the same mutex.
 */
#include "sim/softphones/stopped_time.h"

#include "platform/clock/clock.h"

namespace mirel::sim {

StoppedTime::StoppedTime() : last_(mirel::clock::NowNs()) {
    thread_ = std::thread(&StoppedTime::Beat, this);
}

StoppedTime::~StoppedTime() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

int64_t StoppedTime::Stopped(int64_t gap) {
    // A gap of 500 ms gives 0, one of 700 ms gives 600 ms.
    return gap > kBeatNs + kSlackNs ? gap - kBeatNs : 0;
}

int64_t StoppedTime::Ns() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_ + Stopped(mirel::clock::NowNs() - last_);
}

void StoppedTime::Beat() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!mirel::clock::WaitUntil(lock, cv_, last_ + kBeatNs, [this] { return ending_; })) {
        const int64_t now = mirel::clock::NowNs();
        stopped_ += Stopped(now - last_);
        last_ = now;
    }
}

}  // namespace mirel::sim
