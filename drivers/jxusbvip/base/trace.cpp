// Provisional trace printer until the full one lands.
#include "drivers/jxusbvip/base/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
TraceHookFn g_hook = nullptr;
std::function<void(const char*)> g_capture;

void Emit(const char* line) {
    if (g_bDebugSpacePrints) std::fputs(line, stderr);
    if (g_hook) g_hook(line);
    if (g_capture) g_capture(line);
}
}  // namespace

BOOLEAN g_bDebugSpacePrints = FALSE;
BOOLEAN g_bWin98 = FALSE;
cTraceChannel g_DriverChannel("UsbDriver");
cTraceChannel g_CardChannel("VoIPHWCard");

cTraceChannel::cTraceChannel(const char* name)
    : m_OutputFlags(6), m_Prefix(nullptr), m_PrefixLength(0), m_Level(0) {
    size_t n = name ? std::strlen(name) : 0;
    if (n) {
        m_Prefix = static_cast<char*>(std::malloc(n + 3));
        if (m_Prefix) {
            std::snprintf(m_Prefix, n + 3, "%s: ", name);
            m_PrefixLength = static_cast<ULONG>(n + 2);
        }
    }
}

cTraceChannel::~cTraceChannel() { std::free(m_Prefix); }

void cTraceChannel::Print(const char* format, ...) {
    char line[258];
    size_t used = 0;
    if (format[0] == '?') {
        ++format;
    } else if (m_Prefix) {
        used = std::snprintf(line, 256, "%s", m_Prefix);
    }
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line + used, 256 - used, format, ap);
    va_end(ap);
    line[255] = 0;
    if (!(m_OutputFlags & 2)) return;
    std::strcat(line, "\n");
    Emit(line);
}

void DspTrace(const char* format, ...) {
    char line[258];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, 256, format, ap);
    va_end(ap);
    const char* text = line[0] == '?' ? line + 1 : line;
    char out[260];
    std::snprintf(out, sizeof(out), "%s\n", text);
    Emit(out);
}

void SetTraceHook(TraceHookFn hook, int) { g_hook = hook; }

namespace mirel::trace {
void SetCaptureSink(std::function<void(const char* line)> sink) { g_capture = std::move(sink); }
}  // namespace mirel::trace
