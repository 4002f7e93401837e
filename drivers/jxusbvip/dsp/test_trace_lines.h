// For tests: collects the driver's trace lines printed while alive. Every
// look may run while a driver thread prints: Lines hands over a copy.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "drivers/jxusbvip/base/trace.h"

struct TestTraceLines {
    TestTraceLines() {
        mirel::trace::SetCaptureSink([this](const char* line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~TestTraceLines() { mirel::trace::SetCaptureSink({}); }
    TestTraceLines(const TestTraceLines&) = delete;
    TestTraceLines& operator=(const TestTraceLines&) = delete;

    // Whether a line holds text.
    bool Has(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& l : lines_) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // How many lines hold text.
    size_t Count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const std::string& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    // The lines so far.
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

  private:
    std::vector<std::string> lines_;
    mutable std::mutex mutex_;
};
