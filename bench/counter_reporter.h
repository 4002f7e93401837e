// A console reporter that also remembers one counter of every run (a single
// run, or the mean of repetitions) by run name, for the comparisons that a
// benchmark program prints at its end.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

class CounterReporter : public benchmark::ConsoleReporter {
  public:
    explicit CounterReporter(std::string counter) : counter_(std::move(counter)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const auto it = r.counters.find(counter_);
            if (it == r.counters.end() || r.error_occurred) continue;
            if (r.run_type == Run::RT_Iteration || r.aggregate_name == "mean") {
                values[r.run_name.str()] = it->second.value;
            }
        }
    }

    std::map<std::string, double> values;

  private:
    std::string counter_;
};
