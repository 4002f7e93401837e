// Times one tick's region on the real clock (the steady clock, read through
// the vDSO: no system call) and hands it to the library as the iteration's
// manual time; keeps every tick's time for the median. The room for the
// times is made before the loop, for state.max_iterations ticks: a benchmark
// using it sets its iteration count.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirel::bench {

class TickTimer {
  public:
    static constexpr int64_t kTickNs = 10'000'000;

    explicit TickTimer(benchmark::State& state) : state_(state) {
        ns_.reserve(static_cast<size_t>(state.max_iterations));
    }
    template <class F>
    void Time(F&& region) {
        const int64_t start = Now();
        region();
        const int64_t ns = Now() - start;
        state_.SetIterationTime(static_cast<double>(ns) / 1e9);
        if (ns_.size() < ns_.capacity()) ns_.push_back(ns);
    }
    // x_realtime (10 ms over the mean tick) and median_us over the ticks timed.
    void Report() {
        if (ns_.empty()) return;
        int64_t sum = 0;
        for (int64_t ns : ns_) sum += ns;
        state_.counters["x_realtime"] = static_cast<double>(kTickNs) *
                                        static_cast<double>(ns_.size()) /
                                        static_cast<double>(std::max<int64_t>(sum, 1));
        auto middle = ns_.begin() + static_cast<std::ptrdiff_t>(ns_.size() / 2);
        std::nth_element(ns_.begin(), middle, ns_.end());
        state_.counters["median_us"] = static_cast<double>(*middle) / 1e3;
    }

  private:
    static int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

    benchmark::State& state_;
    std::vector<int64_t> ns_;
};

}  // namespace mirel::bench
