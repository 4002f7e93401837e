#include "common/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

int LogVerbosity = 0;

namespace {

struct SinkSlot {
    std::mutex mutex;
    LogSink sink = nullptr;
    void* user = nullptr;
};

SinkSlot& Slot() {
    static SinkSlot* slot = new SinkSlot;
    return *slot;
}

std::atomic<bool> g_has_sink{false};

}  // namespace

void LogSetSink(LogSink sink, void* user) {
    SinkSlot& s = Slot();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sink = sink;
    s.user = user;
    g_has_sink.store(sink != nullptr);
}

void LogMessage(const char* format, ...) {
    if (!g_has_sink.load(std::memory_order_relaxed)) return;
    char line[1040];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    SinkSlot& s = Slot();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.sink != nullptr) s.sink(line, s.user);
}
