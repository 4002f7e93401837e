/*
 * Formats a trace line on the stack and sends it through one process-wide interface pointer, held
 * in an atomic so that it can be replaced while other threads trace.
 */
#include "drivers/jxvad/vad_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kTraceBuffer = 512;
constexpr char kPrefix[] = "AUDIO: ";

std::atomic<AudioStreamInterface*> g_table{nullptr};

}  // namespace

void VadSetTraceInterface(AudioStreamInterface* table) {
    g_table.store(table);
}

AudioStreamInterface* VadTraceInterface() {
    return g_table.load();
}

void VadTrace(const char* format, ...) {
    AudioStreamInterface* table = g_table.load();
    if (table == nullptr) return;
    char buffer[kTraceBuffer];
    std::memcpy(buffer, kPrefix, sizeof(kPrefix));
    va_list args;
    va_start(args, format);
    // Text starts at offset 7, over the prefix's terminator, leaving 505 bytes: 504 characters and
    // a terminator.
    std::vsnprintf(buffer + sizeof(kPrefix) - 1, kTraceBuffer - (sizeof(kPrefix) - 1), format,
                   args);
    va_end(args);
    table->SendRecord("TRACE", buffer, static_cast<ULONG>(std::strlen(buffer)));
}
