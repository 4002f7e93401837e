// The driver's trace: named channels with levels -1..6 and one printer that
// hands each line to up to three sinks, in this order: the kernel debugger
// (standard error here), the debug-device callback and the trace hook (the
// recorder-agent link).
//
// A trace statement names its level n and prints only when its channel's
// level is n or more; the test is made before anything is formatted
// (TRACE_CH), so a silent statement costs one compare. Level -1 silences a
// channel, 6 prints everything.
#pragma once

#include <atomic>
#include <cstdarg>
#include <functional>

#include "platform/kernel/ntdef.h"

// Prefix and message of one line are cut to this many characters; the line
// feed is added after the cut.
constexpr size_t kTraceLineMax = 255;
// Output flag that makes a channel print (every channel is created with 6).
constexpr ULONG kTraceOutputPrint = 2;

class cTraceChannel {
  public:
    // A channel named name prefixes its lines with "name: "; an empty or
    // null name gives no prefix.
    explicit cTraceChannel(const char* name);
    ~cTraceChannel() = default;
    cTraceChannel(const cTraceChannel&) = delete;
    cTraceChannel& operator=(const cTraceChannel&) = delete;

    // One line. A format beginning with '?' prints without the prefix (the
    // '?' is dropped). Callers test the level first (TRACE_CH).
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void PrintV(const char* format, va_list ap);
    bool On(LONG level) const { return m_Level >= level; }

    ULONG m_OutputFlags;
    char* m_Prefix;  // "name: " or null
    ULONG m_PrefixLength;
    // Set by the options (the worker) and the debug requests while every
    // thread tests it: a whole word.
    std::atomic<LONG> m_Level;

  private:
    static constexpr size_t kPrefixStore = 64;
    char m_PrefixStore[kPrefixStore];
};

// A trace statement at level n on a channel: formatted only when the
// channel's level is n or more.
#define TRACE_CH(channel, n, ...)                                   \
    do {                                                            \
        if ((channel).m_Level >= (n)) (channel).Print(__VA_ARGS__); \
    } while (0)

// Global channels of the driver.
extern cTraceChannel g_DriverChannel;  // "UsbDriver"
extern cTraceChannel g_CardChannel;    // "VoIPHWCard"

// The printer of the signal-processing and state-machine code (the DSP
// channel: no prefix; a leading '?' is dropped). The text is formatted once
// and printed as it comes out. Not gated: callers test the DSP trace level.
void DspTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DspTraceV(const char* format, va_list ap);

// The trace hook receives every printed line; reset = 1 also forgets the
// debug-device callback.
using TraceHookFn = void (*)(const char* line);
void SetTraceHook(TraceHookFn hook, int reset);

// Obtains the debug-device callback when none is held: only at PASSIVE_LEVEL
// and not on the Windows 98 family. A missing debug device leaves it absent;
// the next call tries again.
void GetDebugDeviceCallback();

// Name of a Plug and Play minor code ("IRP_MN_START_DEVICE" for 0 ...,
// "<unknown minor function>" above 23).
const char* IrpMinorName(ULONG code);

// The channels and helpers that the device's debug query acts on.
struct DebugQueryTargets {
    cTraceChannel* Device = nullptr;                 // the device's level: gates the lines, key D
    cTraceChannel* IoQueue = nullptr;                // the register queue's level: key U
    void (*DumpRegisters)(void* context) = nullptr;  // key I
    void* Context = nullptr;
    ULONG Link = 0;  // key V: the link layer's link and client
    ULONG Client = 0;
};

// The device's debug query, one key: 0 prints the summary, D and U step a
// level (-1 after 6), I dumps the registers, L prints the IRQL, V the link.
// Lines go through the driver channel at the device's level 0.
void DebugQuery(const DebugQueryTargets& targets, int key);

// Levels from decimal digits: device n mod 10, register queue (n / 10) mod 10,
// IsoModem (n / 100) mod 10, IsoVoice (n / 1000) mod 10. Absent channels are
// skipped.
void SetDebugLevelDigits(ULONG n, cTraceChannel* device, cTraceChannel* ioQueue,
                         cTraceChannel* isoModem, cTraceChannel* isoVoice);

// Kernel-debugger output is on when set (device option "DebugSpacePrints"),
// and always on the Windows 98 family.
extern BOOLEAN g_bDebugSpacePrints;
extern BOOLEAN g_bWin98;

namespace mirel::trace {

// Receives every printed line (prefix and line feed included) after the
// system's sinks, whichever of them took it. An empty function removes it.
void SetCaptureSink(std::function<void(const char* line)> sink);

// Where the kernel-debugger sink writes: standard error by default; tests may
// take its lines instead. An empty function restores standard error.
void SetKernelDebuggerOutput(std::function<void(const char* line)> output);

// The debug device: a provider returns the device's output callback, or null
// when the device is missing. Nothing registers one by default.
using DebugDeviceCallback = void (*)(const char* line);
using DebugDeviceProvider = DebugDeviceCallback (*)();
void SetDebugDeviceProvider(DebugDeviceProvider provider);

// The OS flavour of the DSP printer: 0 not yet known, 1 Windows 98 family,
// 2 NT family. It is decided once, at PASSIVE_LEVEL, by the probe; the
// default probe answers the NT family.
using OsFlavourProbe = int (*)();
void SetOsFlavourProbe(OsFlavourProbe probe);
int OsFlavour();

// The trace state as at image load: no hook, no callback, flavour unknown,
// no line printed yet.
void ResetForLoad();

}  // namespace mirel::trace
