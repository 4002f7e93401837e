/*
 * Formats trace lines on the stack and passes each finished line to the kernel debugger, the debug
 * device, the hook and the capture sink, in that order. Channel lines and DSP lines take separate
 * formatting paths that meet in Emit. The sinks and the OS flavour are process-wide state, kept in
 * atomics or behind a lock so that they can change while threads print. The first line also tries
 * to obtain the debug-device callback. The rest serves the debug query, channel levels and Plug
 * and Play names.
 */
#include "drivers/jxusbvip/base/trace.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/kernel/irql.h"

BOOLEAN g_bDebugSpacePrints = FALSE;
BOOLEAN g_bWin98 = FALSE;
cTraceChannel g_DriverChannel("UsbDriver");
cTraceChannel g_CardChannel("VoIPHWCard");

namespace {

constexpr int kFlavourUnknown = 0;
constexpr int kFlavourWin98 = 1;
constexpr int kFlavourNt = 2;

int NtFamily() {
    return kFlavourNt;
}

std::atomic<TraceHookFn> g_hook{nullptr};
std::atomic<mirel::trace::DebugDeviceCallback> g_debugCallback{nullptr};
std::atomic<mirel::trace::DebugDeviceProvider> g_debugProvider{nullptr};
std::atomic<mirel::trace::OsFlavourProbe> g_flavourProbe{NtFamily};
std::atomic<int> g_flavour{kFlavourUnknown};
std::atomic<bool> g_firstPrinted{false};

// Our own sinks (test capture, debugger redirection) are rare: a flag keeps
// the lock off the path of every line when they are not in use.
std::recursive_mutex g_sinkMutex;
std::atomic<bool> g_captureOn{false};
std::function<void(const char*)> g_capture;
std::atomic<bool> g_debuggerRedirected{false};
std::function<void(const char*)> g_debuggerOutput;

void KernelDebugger(const char* line) {
    if (g_debuggerRedirected.load(std::memory_order_acquire)) {
        std::lock_guard<std::recursive_mutex> lock(g_sinkMutex);
        // Checked again under the lock, since the redirection may have been removed after the flag
        // was read; the line then goes to standard error.
        if (g_debuggerOutput) {
            g_debuggerOutput(line);
            return;
        }
    }
    std::fputs(line, stderr);
}

// Hands one finished line to the sinks in their order.
void Emit(const char* line, bool toDebugger, bool toDebugDevice) {
    if (toDebugger) KernelDebugger(line);
    if (toDebugDevice) {
        if (auto callback = g_debugCallback.load(std::memory_order_acquire)) callback(line);
    }
    if (auto hook = g_hook.load(std::memory_order_acquire)) hook(line);
    if (g_captureOn.load(std::memory_order_acquire)) {
        // The lock stays held while the sink runs, so another thread cannot replace the sink in
        // mid-call. It is recursive because a sink may print a line itself.
        std::lock_guard<std::recursive_mutex> lock(g_sinkMutex);
        if (g_capture) g_capture(line);
    }
}

// The plain load spares later lines the exchange, and the exchange lets only one of several racing
// threads make the attempt.
void OnFirstLine() {
    if (!g_firstPrinted.load(std::memory_order_relaxed) &&
        !g_firstPrinted.exchange(true, std::memory_order_acq_rel)) {
        GetDebugDeviceCallback();
    }
}

// Appends the line feed behind at most kTraceLineMax characters of text.
void Terminate(char* line) {
    size_t n = std::strlen(line);
    // With a full 255 characters the line feed goes to index 255 and the NUL to 256, the last byte
    // of the 257-byte buffers.
    line[n] = '\n';
    line[n + 1] = 0;
}

}  // namespace

cTraceChannel::cTraceChannel(const char* name)
    : m_OutputFlags(6), m_Prefix(nullptr), m_PrefixLength(0), m_Level(0), m_PrefixStore{} {
    if (name == nullptr || name[0] == 0) return;
    int n = std::snprintf(m_PrefixStore, kPrefixStore, "%s: ", name);
    if (n <= 0) return;
    m_Prefix = m_PrefixStore;
    // Measured from the store, because snprintf returns the uncut length: a name of 80 characters
    // gives 82, while the store holds 63.
    m_PrefixLength = static_cast<ULONG>(std::strlen(m_PrefixStore));
}

void cTraceChannel::Print(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    PrintV(format, ap);
    va_end(ap);
}

void cTraceChannel::PrintV(const char* format, va_list ap) {
    OnFirstLine();
    char line[kTraceLineMax + 2];  // text, line feed, NUL
    size_t used = 0;
    if (format[0] == '?') {
        ++format;
    } else if (m_Prefix != nullptr) {
        used = m_PrefixLength < kTraceLineMax ? m_PrefixLength : kTraceLineMax;
        std::memcpy(line, m_Prefix, used);
    }
    line[used] = 0;
    // The prefix uses up part of the 255 characters. Behind the 11 of "UsbDriver: " the limit is
    // 245 including the NUL, which leaves 244 for the message.
    std::vsnprintf(line + used, kTraceLineMax + 1 - used, format, ap);
    if (!(m_OutputFlags & kTraceOutputPrint)) return;
    Terminate(line);
    // On Windows 98 the line goes to the debugger and not to the debug device; otherwise it goes
    // to the debug device, and to the debugger only when the option is set.
    Emit(line, g_bDebugSpacePrints || g_bWin98, !g_bWin98);
}

void DspTrace(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    DspTraceV(format, ap);
    va_end(ap);
}

void DspTraceV(const char* format, va_list ap) {
    char text[kTraceLineMax + 2];
    text[0] = 0;
    std::vsnprintf(text, kTraceLineMax + 1, format, ap);
    // The probe runs only at PASSIVE_LEVEL. Until then the flavour stays unknown and the line
    // skips the debug device, though the hook and the capture sink still get it.
    if (g_flavour.load(std::memory_order_relaxed) == kFlavourUnknown &&
        KeGetCurrentIrql() == PASSIVE_LEVEL) {
        g_flavour.store(g_flavourProbe.load()(), std::memory_order_relaxed);
    }
    OnFirstLine();
    // The test looks at the formatted text, so a question mark that came from an argument is
    // dropped as well, unlike in PrintV, which looks at the format.
    char* line = text[0] == '?' ? text + 1 : text;
    Terminate(line);
    const int flavour = g_flavour.load(std::memory_order_relaxed);
    Emit(line, g_bDebugSpacePrints || flavour == kFlavourWin98, flavour == kFlavourNt);
}

void SetTraceHook(TraceHookFn hook, int reset) {
    g_hook.store(hook, std::memory_order_release);
    if (reset == 1) g_debugCallback.store(nullptr, std::memory_order_release);
}

void GetDebugDeviceCallback() {
    if (g_bWin98 || g_debugCallback.load() != nullptr) return;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return;
    auto provider = g_debugProvider.load(std::memory_order_acquire);
    if (provider == nullptr) return;
    g_debugCallback.store(provider(), std::memory_order_release);
}

const char* IrpMinorName(ULONG code) {
    // The position in the table is the code, so the reserved entry at 14 must stay to keep
    // IRP_MN_READ_CONFIG at 15.
    static const char* const kNames[] = {
        "IRP_MN_START_DEVICE",
        "IRP_MN_QUERY_REMOVE_DEVICE",
        "IRP_MN_REMOVE_DEVICE",
        "IRP_MN_CANCEL_REMOVE_DEVICE",
        "IRP_MN_STOP_DEVICE",
        "IRP_MN_QUERY_STOP_DEVICE",
        "IRP_MN_CANCEL_STOP_DEVICE",
        "IRP_MN_QUERY_DEVICE_RELATIONS",
        "IRP_MN_QUERY_INTERFACE",
        "IRP_MN_QUERY_CAPABILITIES",
        "IRP_MN_QUERY_RESOURCES",
        "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
        "IRP_MN_QUERY_DEVICE_TEXT",
        "IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
        "IRP_MN_RESERVED_0Eh",
        "IRP_MN_READ_CONFIG",
        "IRP_MN_WRITE_CONFIG",
        "IRP_MN_EJECT",
        "IRP_MN_SET_LOCK",
        "IRP_MN_QUERY_ID",
        "IRP_MN_QUERY_PNP_DEVICE_STATE",
        "IRP_MN_QUERY_BUS_INFORMATION",
        "IRP_MN_DEVICE_USAGE_NOTIFICATION",
        "IRP_MN_SURPRISE_REMOVAL",
    };
    if (code < sizeof(kNames) / sizeof(kNames[0])) return kNames[code];
    return "<unknown minor function>";
}

namespace {

void StepLevel(cTraceChannel* channel) {
    if (channel == nullptr) return;
    // Steps run from 0 up to 6, then to -1, then to 0 again; a level of 7 to 9 set by digits also
    // goes to -1.
    channel->m_Level = channel->m_Level >= 6 ? -1 : channel->m_Level + 1;
}

}  // namespace

void DebugQuery(const DebugQueryTargets& targets, int key) {
    cTraceChannel* device = targets.Device;
    const bool on = device != nullptr && device->m_Level >= 0;
    switch (key) {
        case 0:
            if (!on) return;
            g_DriverChannel.Print("Query server:");
            g_DriverChannel.Print("?[V]ariables");
            g_DriverChannel.Print("?[I]O");
            g_DriverChannel.Print("?[D]ebug level = %ld", static_cast<long>(device->m_Level));
            g_DriverChannel.Print(
                "?IO deb[u]g level = %ld",
                static_cast<long>(targets.IoQueue ? targets.IoQueue->m_Level.load() : 0));
            return;
        case 'D':
        case 'd':
            StepLevel(device);
            return;
        case 'U':
        case 'u':
            StepLevel(targets.IoQueue);
            return;
        case 'I':
        case 'i':
            if (targets.DumpRegisters) targets.DumpRegisters(targets.Context);
            return;
        case 'L':
        case 'l':
            if (on)
                g_DriverChannel.Print("Current IRQL = %ld", static_cast<long>(KeGetCurrentIrql()));
            return;
        case 'V':
        case 'v':
            if (!on) return;
            g_DriverChannel.Print("?---------------------------------");
            g_DriverChannel.Print("?Link %lX, client %lX", static_cast<unsigned long>(targets.Link),
                                  static_cast<unsigned long>(targets.Client));
            g_DriverChannel.Print("?---------------------------------");
            return;
        default:
            return;
    }
}

// With n = 4321 the device gets 1, the register queue 2, IsoModem 3 and IsoVoice 4. A digit cannot
// express -1, so the lowest level set here is 0.
void SetDebugLevelDigits(ULONG n, cTraceChannel* device, cTraceChannel* ioQueue,
                         cTraceChannel* isoModem, cTraceChannel* isoVoice) {
    if (device) device->m_Level = static_cast<LONG>(n % 10);
    if (ioQueue) ioQueue->m_Level = static_cast<LONG>((n / 10) % 10);
    if (isoModem) isoModem->m_Level = static_cast<LONG>((n / 100) % 10);
    if (isoVoice) isoVoice->m_Level = static_cast<LONG>((n / 1000) % 10);
}

namespace mirel::trace {

void SetCaptureSink(std::function<void(const char* line)> sink) {
    std::lock_guard<std::recursive_mutex> lock(g_sinkMutex);
    g_capture = std::move(sink);
    g_captureOn.store(static_cast<bool>(g_capture), std::memory_order_release);
}

void SetKernelDebuggerOutput(std::function<void(const char* line)> output) {
    std::lock_guard<std::recursive_mutex> lock(g_sinkMutex);
    g_debuggerOutput = std::move(output);
    g_debuggerRedirected.store(static_cast<bool>(g_debuggerOutput), std::memory_order_release);
}

void SetDebugDeviceProvider(DebugDeviceProvider provider) {
    g_debugProvider.store(provider, std::memory_order_release);
}

void SetOsFlavourProbe(OsFlavourProbe probe) {
    // Null selects the default, so DspTraceV can call the probe without a check. A flavour already
    // decided stays as it is.
    g_flavourProbe.store(probe ? probe : NtFamily, std::memory_order_release);
}

int OsFlavour() {
    return g_flavour.load(std::memory_order_relaxed);
}

// Leaves the capture sink, the debugger redirection, the provider and the probe installed.
void ResetForLoad() {
    g_hook.store(nullptr);
    g_debugCallback.store(nullptr);
    g_flavour.store(kFlavourUnknown);
    g_firstPrinted.store(false);
}

}  // namespace mirel::trace
