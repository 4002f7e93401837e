// Test helper: collects the log lines written while it lives.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

// Collects messages by registering itself as the log's sink, with a mutex so that a test can query
// while other threads log. The destructor clears the sink rather than restoring an earlier one, so
// captures must not be nested.
class LogCapture {
  public:
    LogCapture() { LogSetSink(&LogCapture::Sink, this); }
    ~LogCapture() { LogSetSink(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns a copy, so the caller can walk it without the lock.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool Has(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    // Searching back from position 0 can match only at the line's start.
    bool HasPrefix(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

  private:
    // Static to fit the plain function pointer LogSink; user carries the object.
    static void Sink(const char* line, void* user) {
        LogCapture* self = static_cast<LogCapture*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(line);
    }

    std::mutex mutex_;
    std::vector<std::string> lines_;
};
