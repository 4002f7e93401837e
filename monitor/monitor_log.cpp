/*
 * Formats a line, cutting it to the buffer, and passes it on through "%s" so that percent signs in
 * it stay text.
 */
#include "monitor/monitor_log.h"

#include <cstdarg>
#include <cstdio>

#include "common/log.h"

void MonitorLogMessage(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    LogMessage("%s", text);
}
