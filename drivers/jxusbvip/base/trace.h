// The driver's trace: named channels with levels -1..6 and one printer that
// hands each line to the kernel debugger, the debug-device callback and the
// trace hook (the recorder-agent link).
#pragma once

#include <functional>

#include "platform/kernel/ntdef.h"

class cTraceChannel {
public:
    explicit cTraceChannel(const char* name);
    ~cTraceChannel();
    cTraceChannel(const cTraceChannel&) = delete;
    cTraceChannel& operator=(const cTraceChannel&) = delete;

    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool On(LONG level) const { return m_Level >= level; }

    ULONG m_OutputFlags;
    char* m_Prefix;
    ULONG m_PrefixLength;
    LONG m_Level;
};

// A trace statement at level n on a channel: formatted only when the
// channel's level is n or more.
#define TRACE_CH(channel, n, ...)                               \
    do {                                                        \
        if ((channel).m_Level >= (n)) (channel).Print(__VA_ARGS__); \
    } while (0)

// Global channels of the driver.
extern cTraceChannel g_DriverChannel;  // "UsbDriver"
extern cTraceChannel g_CardChannel;    // "VoIPHWCard"

void DspTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

using TraceHookFn = void (*)(const char* line);
void SetTraceHook(TraceHookFn hook, int reset);

extern BOOLEAN g_bDebugSpacePrints;
extern BOOLEAN g_bWin98;

namespace mirel::trace {

// Our own sink for tests and tools: receives every printed line (prefix and
// line feed included) after the system's sinks. Empty function removes it.
void SetCaptureSink(std::function<void(const char* line)> sink);

}  // namespace mirel::trace
